// What the device library's modules share: the drives, the device and driver objects'
// data, and the member file of a login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devices/devices.h"
#include "devices/devtape.h"

// A medium's member file as a device reads it.
struct DevMediumInfo {
  int state = kDevNoMedium;  // kDevMediumReady, kDevEmptyMember, kDevBlankMedium, kDevNoMedium
  DevMediaHeader header;     // when named (ready or empty member)
  uint64_t used = 0;         // bytes of member data
  uint64_t capacity = 0;     // a tape: the data bytes it holds
  bool damaged = false;      // a data file: blank, but its data covers the header's place

  bool Named() const { return state == kDevMediumReady || state == kDevEmptyMember; }
};

// The data of a device object ('@DVD'). Guarded by the object's monitor (list devices
// have one of their own); the drive settings it copies are read under the drives' lock.
struct DevDeviceData {
  uint32_t kind = 0;
  int drive = -1;               // the drive, -1 for the file device
  int scsiUser = 0;             // a SCSI tape drive: its user in the SCSI transport, else 0
  int changerUser = 0;          // a changer's drive: the changer's user, else 0
  int element = 0;              // and the drive's element address in the changer
  ModuleData* set = nullptr;    // the file device: the set whose data file is the member
  ModuleData* driver = nullptr; // while logged in
  bool listed = false;          // kept by the list (DevFind), not by a login
  std::string path;             // the member file, empty when no medium is in the drive
  uint64_t headerAt = 0;        // byte offsets of the header and the member data
  uint64_t dataAt = 0;
  TString driveName;
  DevMediumInfo info;           // as last read
};

// The data of a driver object ('@DVR'): the member file opened for a login, its medium
// (a DevFileMedium, a DevTapeMedium for a tape image, a DevScsiTape in a SCSI drive) and queue. Used by the login's thread;
// the queue's own thread moves the medium while transfers run.
struct DevSession {
  ModuleData* device = nullptr;
  int fd = -1;                  // -1 for a SCSI drive's tape
  bool writable = false;
  bool started = false;         // the file device: the set was told that data is written
  bool checksAsked = false;     // the file device: the set's block checks were asked for
  bool keepAsked = false;       // the file device: checks of what it writes are kept for the set
  std::unique_ptr<DevMedium> medium;
  std::unique_ptr<TDeviceQueue> queue;
  int lastMode = -1;            // the mode of the last 'DVOp'
  bool reopen = false;          // 'DVCr' closed a reading queue: 'DVRS' opens it again
  bool tapeAhead = false;       // a tape stands past where its closed reader stopped, at readerAt
  uint64_t readerAt = 0;        // (moved back there only when next used: DevSettleReader)
  uint64_t segStart = 0;        // member data bytes before the segment's start
  uint32_t segIndex = 0;        // a tape: the segment's index on the member
  int error = 0;                // the last queue error at a close
  DevMediaCreateData naming;    // how a blank medium is named at the first write
};

DevDeviceData* DevDataOf(ModuleData* device);
DevSession* DevSessionOf(ModuleData* driver);

// The path (none for a SCSI drive), SCSI user, offsets and kind of a drive's medium into d (drives' lock taken): 0, or
// kErrBadArgument for an unknown drive.
int DevDriveDescribe(int drive, DevDeviceData* d);
// Marks a drive logged in (1) or free (0): 0, or kErrBusy when it is logged in already.
int DevDriveReserve(int drive, int on);
// The count of changes to the drive settings, and a wait of at most ms for the next: true
// when the settings changed since generation.
uint64_t DevDriveGeneration();
bool DevDriveWait(uint64_t generation, int ms);
int DevRequestInterval();
// Whether the program has no user (DevSetNoUser).
bool DevNoUser();

// Reads the member file's header: the medium's state into info (no file: kDevBlankMedium for a
// drive with a medium, kDevNoMedium without; a data file whose data covers the header's
// place with bytes that are no header, nor all zero: blank and damaged). 0, or a read code.
int DevProbe(DevDeviceData* d, DevMediumInfo* info);
// Opens the member file for a login (writable when it can be; a SCSI drive has none: fd -1).
// 0 or an open code.
int DevOpenMember(const DevDeviceData* d, int* fd, bool* writable);
// Whether a medium is the one described: by kind and name, and by id unless byName.
bool DevMatches(const DevMediumInfo& info, uint32_t kind, const TString& name, uint64_t id, bool byName);
// A new device object for a kind and drive (or the set's file device); null when out of memory.
ModuleData* DevNewDevice(uint32_t kind, int drive, ModuleData* set, bool ownMonitor);
// A new driver over a device, with the member file open (kept by the caller on failure): 0 or a
// code.
int DevNewDriver(ModuleData* device, int fd, bool writable, ModuleData** out);
// The file device's data end: 'Rgds' when the set answers one, else the file's size.
uint64_t DevDataEnd(DevDeviceData* d, int fd);
bool DevIsTape(const DevDeviceData* d);
// Makes what a login wrote durable: the file's data, or what a SCSI drive buffers.
int DevMakeDurable(DevSession* s);
// Takes a login's medium out of its drive: 0 or a code.
int DevUnload(DevDeviceData* d, DevSession* s);
// Whether a login may write its medium: 0, or kErrLocked for a file opened read-only and for
// a file device whose set keeps its catalog after the data ('Rgds' nonzero).
int DevWritableHere(DevDeviceData* d, const DevSession* s);

// Where a login's medium stands and how it moves (devmember.cpp). Positions are member data
// bytes; codes as the driver's selectors answer them.
// The medium of a new login, standing at the member's first data byte: 0 or a code.
int DevAttachMedium(DevDeviceData* d, DevSession* s);
uint64_t DevWhere(DevDeviceData* d, DevSession* s);
// To the start of a segment: at a member position in blocks, or a tape's index-th segment.
int DevSeekSegment(DevDeviceData* d, DevSession* s, uint32_t position, uint32_t index);
// To a byte of the current segment.
int DevSeekInSegment(DevDeviceData* d, DevSession* s, uint64_t offset);
// Moves a tape left ahead by a closed reader back to where the reader stopped: 0 or the
// tape's code; nothing when it is not ahead.
int DevSettleReader(DevDeviceData* d, DevSession* s);
// Past the end of the current segment: 0, or kDevEndOfData when no segment follows.
int DevNextSegment(DevDeviceData* d, DevSession* s);
// Ends the segment written since the last 'DVOp' (a tape writes a file mark): 0 or a code.
int DevEndSegment(DevDeviceData* d, DevSession* s);
// The blocks the medium still takes: a tape that cannot tell its capacity (a SCSI
// tape, kDevFlagNoFreeCount) answers kDevUnknownFreeBlocks, its end of medium
// telling when it is full.
constexpr uint64_t kDevUnknownFreeBlocks = uint64_t(INT64_MAX) / kDevBlockSize;
uint64_t DevFreeBlocks(DevDeviceData* d, DevSession* s);
// Names a medium (writes its header and drops its member data) on a login's open file.
int DevInitialise(ModuleData* device, DevSession* s, const DevMediaCreateData* desc);
