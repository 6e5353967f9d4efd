// The device library: finds the medium of a storage-set member in a drive, logs a
// device in for a set while telling the requester, and hands out driver and device
// objects whose queue moves the member's data.
//
// Devices here: the file device (kind 'KTPf': the member is the set's data file,
// reached through the set's selectors 'Rgdf', 'Rgds', 'Rgbc', 'Rswr' and 'KTdf'), simulated
// removable-disk drives (kind 'KTPd': one folder per medium in the drive's media
// folder) and simulated tape drives (kind 'KTTp': one image file per tape), and tape
// drives reached through the SCSI transport (DevDriveAddScsi). Which medium is in a
// simulated drive is a setting (DevDriveLoad); a SCSI drive tells it. Layouts: DEVICES.md.
//
// Requester callbacks, sent on the caller's thread while RunRequest waits:
//   'RDNx'(RunDevSpData*)            describe the member wanted (member -1: none)
//   'RDCh'(member, TString* name)    the medium is absent: -1 gives up, 0 waits
//   'RDCn'                           kErrCancelled (-1201) stops the wait
//
// Device selectors ('@DVD'):
//   'DVGF' flags  'DVGS'(DevStatus*)  'DVPS'(0, 1)  'DVIn'(0, 0, DevMediaCreateData*)
//   'DVSg' set kind  'Gnam'(TString*) medium name  'DVGY'(TCipher*) cipher description
//   'Guid'(uint64_t*) the medium's member id, 0 without a named medium
// Device list ('@DVL', class level):
//   'DVVS'(on) removable disks read afresh at each search: the previous setting.
//   'DVVP' reads the drive settings afresh (DevSetDriveReader) and every drive's
//          medium, then broadcasts in the pool 'PDev' 'DVAD' (device) for each drive
//          that came, 'DVDL' for each that went and 'DVMD' for each whose medium
//          setting changed since the last 'DVVP' (the first tells of every drive): 0.
// Driver selectors ('@DVR'):
//   'DVOp'(mode, count, TDeviceQueue** out)  'DVSk'(position, index on member, argument)
//   'DVRS'(block)  'DVSC'  'DVTl'(uint32_t* position, uint32_t* block)  'DVCr'
//   'DVSt'(mode, TSynch*, int* result), posted  'DVGf' free blocks  'DVSL'(uint64_t*)
//   'DVEF' pending error  'DVCl'  'DVEj'(0)  'DVPL'  'DSpn'(0, 0, 3, 1)  'DVCs'(on)
//   'Guid'(uint64_t*)  'Gcrt'(TDate*)  'DVGS'(DevStatus*)  'DVGF' the device's flags
// Positions on a member are counted in blocks from the member's first data byte;
// 'DVTl' answers the block on the member where the device stands and the blocks
// moved since the segment began (the last 'DVOp', 'DVSk' or 'DVSC'). 'DVSk' on a tape
// goes to the segment with the given index on the member. 'DVCr' stops a reading queue
// (closes it) with the medium where the reader stands; 'DVRS' opens it again. 'DVPS',
// 'DVPL', 'DSpn' and 'DVCs' answer 0: there is nothing to prepare, spin down or
// compress. 'DVEj' takes the medium out of its drive. A SCSI drive's device flags add
// kDevFlagNoFreeCount: it cannot tell the room left on its tape.
#pragma once

#include <cstdint>

#include "devices/devqueue.h"
#include "devices/mediaheader.h"
#include "spine/cipher.h"
#include "spine/objects.h"

// Device flags ('DVGF').
constexpr uint32_t kDevFlagLargeBuffers = 0x1;
constexpr uint32_t kDevFlagNoFreeCount = 0x2;
constexpr uint32_t kDevFlagForwardOnly = 0x4;
constexpr uint32_t kDevFlagCompression = 0x1000;
constexpr uint32_t kDevFlagPausedSeek = 0x100000;

// Medium states in DevStatus::code.
constexpr int kDevMediumReady = 0;      // a named medium holding member data
constexpr int kDevNoMedium = -210;      // the drive is empty
constexpr int kDevBlankMedium = -211;   // a medium with no header
constexpr int kDevEmptyMember = -212;   // a named medium that holds no data yet

// Why a set's data file cannot serve a login (the file device does not wait: the set
// has that one medium).
constexpr int kDevWrongSet = -213;       // its header names another set or kind
constexpr int kDevWrongMember = -214;    // it holds another member than the one asked for
constexpr int kDevDamagedHeader = -215;  // its data covers the header's place, which does not read
// An unattended run waited for a medium as long as the host lets it.
constexpr int kDevNoMediumInTime = -216;

// The host option of how long an unattended run waits for a medium, in minutes, and
// the wait when the option is 0 (or less).
constexpr uint32_t kDevUnattendedWaitOption = "MdWt"_fc;
constexpr int64_t kDevUnattendedWaitDefault = 60;

// DevStatus::kindByte.
constexpr uint8_t kDevKindFile = 1;
constexpr uint8_t kDevKindDisk = 2;
constexpr uint8_t kDevKindTape = 3;

// DevFind flags.
constexpr uint32_t kDevFindByName = 0x01;  // the medium's id is not compared
constexpr uint32_t kDevFindWait = 0x02;    // wait for the medium up to the given seconds

constexpr uint32_t kDevBlockSize = 512;
constexpr uint32_t kDevTransferSize = 1024 * 1024;
constexpr uint64_t kDevFileDataOffset = kDevDataFileHeaderOffset + kDevHeaderSize;  // a data file's member data

struct DevStatus {
  uint32_t blockSize = 0;
  uint32_t transferSize = 0;
  uint64_t capacityBlocks = 0;  // what the medium holds, used and free
  uint64_t usedBlocks = 0;      // member data on it
  int32_t code = 0;             // the medium's state (kDevMediumReady ...)
  uint8_t kindByte = 0;
  TString name;       // the medium's name
  TString driveName;  // the drive's name
};

// Whether the status ('DVGS') finds a medium in the drive, blank or named.
inline bool DevMediumIn(const DevStatus& s) { return s.code != kDevNoMedium; }

// The medium a search or an initialisation is about.
struct DevMediaCreateData {
  TString name;       // the medium's name (empty: a blank medium)
  TString setName;    // the set's name
  uint64_t memberId = 0;
  uint32_t kind = 0;         // the set's kind
  int32_t memberIndex = 0;   // for an initialisation
  TCipher cipher;            // for an initialisation
};

// The request record, filled by the requester's 'RDNx'.
struct RunDevSpData {
  int32_t filled = 0;    // set by the requester when it described the member
  int32_t member = 0;    // member index wanted, -1 none
  uint64_t mediumId = 0; // the medium's id, 0: a new member (a blank medium will do)
  TDate date;            // the member's date
  int32_t append = 0;    // 1: the member holds data (with no id: one not known yet, read
                         // from the medium of its name that holds data)
  uint64_t kept = 0;     // the requester's own
  TString text;          // what the request tells the user
  TString packedName;    // the medium's name
  TString mediaName;     // the media's name for the user
  TString memberName;
  TString secondName;
  TString last;
};

// Logs a device in for the set: 0 with both objects when the member is in place; 0
// and no device when the requester wanted none, gave up or stopped; else a code. In
// an unattended run (the running execution, 'DExc', answers 'EnII' 0, or the program
// has no user: DevSetNoUser) the wait for an
// absent medium ends after the host's kDevUnattendedWaitOption minutes with
// kDevNoMediumInTime: no one is there to put it in or to stop the wait. A
// file set's data file that does not serve the request fails at once, touching
// nothing: kDevWrongSet, kDevWrongMember or kDevDamagedHeader. value is not used.
int RunRequest(ModuleData* set, ModuleData** driver, ModuleData** device, ModuleData* requester, uint32_t kind,
               const TString* setName, intptr_t value);
// Frees a device logged in by RunRequest ('DVCl': a queue still open is closed, dropping
// what was not flushed, and what was written is made durable): 0, the close's code, or
// kErrBadArgument for an object that is not a logged-in device.
int RunRelease(ModuleData* set, ModuleData* device, uint32_t kind);

// Looks for the described medium in the drives of its kind (a blank medium for an
// empty name): 0 with the device (the drive's, kept by the library), kErrNotFound, or
// kErrNotSupported for a kind without drives. The discoverer is not asked.
int DevFind(const DevMediaCreateData* desc, intptr_t, ModuleData** device, uint32_t flags, ModuleData* discoverer,
            int seconds);
// Reads the media of the drives (DevScan: every drive but removable disks;
// DevVolScan: the removable disks): 0.
int DevScan(intptr_t);
int DevVolScan(intptr_t);
// The name of a kind's media: 0, or kErrNotSupported for an unknown kind.
int DevMediaName(uint32_t kind, TString* out);
// Whether a new set of the kind may take the name: 0, kErrBadName (empty or too
// long for a media header), kErrNotSupported for an unknown kind.
int DevPreflight(uint32_t kind, const TString* name);

// Simulated drives, settings of this machine.
// Adds a drive whose media are the folders in mediaFolder: the drive's number.
int DevDriveAdd(uint32_t kind, const TString& name, const TString& mediaFolder);
// Adds the tape drive that is the SCSI transport's user (kind 'KTTp'; its tape is read
// through SSC commands, TAPE.md): the drive's number, the same again for a user added
// before; kErrBadArgument for a user below 1.
int DevDriveAddScsi(int user, const TString& name);
// Adds the tape drives the SCSI transport finds (INQUIRY peripheral type 1) that are no
// drive yet, named "Tape " and their address: the count added (0 without a transport).
// Each medium changer (type 8) whose drive element names the SCSI target of a tape drive
// on its port (READ ELEMENT STATUS) becomes that drive's changer (DevChangerAdd).
int DevScsiAddDrives();
// Makes a SCSI tape drive the drive at element of the changer that is the SCSI user
// changerUser: a request whose medium is not in the drive has the changer load it, or a
// blank tape for a new member (TAPE.md). 0 or kErrBadArgument.
int DevChangerAdd(int changerUser, int drive, int element);
// Puts the named medium in the drive (empty: takes it out) and wakes the requests
// that wait: 0, kErrBadArgument, or kErrNotSupported for a SCSI drive.
int DevDriveLoad(int drive, const TString& medium);
// Forgets every drive (their devices must be logged out).
void DevDriveClearAll();
// The number of the drive of that name still present, or -1.
int DevDriveFind(const TString& name);
// Takes the drive away (its number is not given again): 0 or kErrBadArgument. The
// next 'DVVP' tells of it ('DVDL').
int DevDriveRemove(int drive);
// The medium the drive's setting puts in it, empty for none or a drive taken away.
TString DevDriveMedium(int drive);
// Called first by every 'DVVP' to bring the drive settings up to date (the host's
// setting file read afresh); null: none.
void DevSetDriveReader(void (*reader)());
// How long a waiting request sleeps between its 'RDCn' questions.
void DevSetRequestInterval(int ms);
// A program with no user at all (on): every wait for a medium is then unattended, also
// that of an execution started by hand ('EnII' 1). Off at start.
void DevSetNoUser(bool on);

extern ClassData* gDevListClass;    // '@DVL'
extern ClassData* gDeviceClass;     // '@DVD'
extern ClassData* gDevDriverClass;  // '@DVR'
