// The Windows stand-in's settings the program takes at start: the time zone of the
// process (TZ) and the file systems the settings folder's drives.txt declares
// (layout: DRIVES.md).
#pragma once

#include <string>

// Sets the stand-in's time-zone bias to the process's current offset from UTC, its
// drive table to this start's mounts, its state folder to dir/windows and its Windows
// folder to dir/windows/windows and its temporary folder to dir/windows/temp (each
// made when missing), then gives
// each drive whose folder dir/drives.txt names the file system it declares.
// True, or false and *why naming the file and line ("drives.txt: line N: ..."); no
// file declares nothing.
bool HostSetUpWindows(const std::string& dir, std::string* why);
