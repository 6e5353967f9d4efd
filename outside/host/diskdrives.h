// The removable-disk drives the settings folder's drives.txt declares (DRIVES.md):
// `disk NAME = MEDIA FOLDER` and `medium NAME = MEDIUM`. Read at start and again at
// every poll of the device list ('DVVP'), so a medium put in or taken out, or a drive
// declared or dropped, reaches the running program.
#pragma once

#include <string>

// Reads dir/drives.txt's disk lines and brings the device library's drives in line:
// a drive declared anew is added, one no longer declared taken away, one whose media
// folder changed replaced, and each drive's medium set as its `medium` line says
// (none: empty). True, or false and *why ("drives.txt: line N: ...") with nothing
// changed; no file declares no disk.
bool HostReadDiskDrives(const std::string& dir, std::string* why);
// Makes every 'DVVP' read them first (HostReadDiskDrivesAgain, with dir).
void HostWatchDiskDrives(const std::string& dir);
// Reads the watched folder's drives.txt again; a fault leaves the drives as they were
// and, the first time it is met after a good read or another fault, is written to
// standard error and the debug log.
void HostReadDiskDrivesAgain();
// At the program's end, once the executions have ended: the polls stop reading
// drives.txt, and the drives go with the device objects made for them.
void HostDropDiskDrives();
// Adds the SCSI tape drives the transport finds (DevScsiAddDrives: a changer that names
// its drive is paired with it) and pairs each of dir/drives.txt's `changer ADDRESS = DRIVE`
// lines: true, or false and *why ("drives.txt: line N: ..."). Once, at start.
bool HostAddScsiDrives(const std::string& dir, std::string* why);
// True for a line's key that names a disk, a medium or a changer ("disk ...", "medium ..."
// or "changer ..."), which the file-system declarations leave to the drives.
inline bool HostDiskDriveKey(const std::string& key) {
  return key.starts_with("disk ") || key.starts_with("medium ") || key.starts_with("changer ");
}
