// SCSI drive letters, volumes and rescans: the PC drive number under ASPI, the
// drive letter of a user's volume, volume locks, eject and the rescan of the
// buses and Plug-and-Play devices.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "spine/debuglog.h"
#include "spine/fourchar.h"
#include "spine/scsiusers.h"

namespace {

// Finds which Windows drive letter belongs to a SCSI user and then works on that volume: locking
// it, ejecting its medium and bringing the user records up to date after devices change. Users
// with a nonzero pnpKind are matched by host ID against DOS device names, while the others are
// matched by asking each volume for its SCSI address. Open handles live in each user's
// sinfo->ntDevHandle, and unclaimed users on one port can share a handle. A rescan therefore swaps
// handles through scsiReplaceHandle, which parks the new one in nextHandle while a transaction
// runs, and scsiTakeNextHandle installs it afterwards.
constexpr uint32_t kPollMs = 20;      // pause between polls of a pending request
// volumeControl sleeps after each failed try, the last included, so a volume that stays busy holds
// its caller for about 5 * 400 = 2000 ms.
constexpr int kLockTries = 5;
constexpr uint32_t kLockPauseMs = 400;
// Separate bits, so callers can test several kinds with one mask.
constexpr uint32_t kVolCd = 8, kVolRemovable = 1, kVolFixed = 2;

// A local volume: a drive-table letter that is not a floppy.
struct LocalVol {
  TString path;   // "E:\"
  TString drive;  // "E:"
  // One kVol bit, or 0 for other drive types such as network drives.
  uint32_t flags;
  WinDrive record;
};

// Rebuilt from the drive table on each call, so callers see the letters as they stand now and own
// the copy.
std::vector<LocalVol> localVolumes() {
  std::vector<LocalVol> out;
  for (const WinDrive& d : WinDrivesList()) {
    if (d.root.size() != 2 || d.root[1] != u':') continue;
    // Clearing bit 0x20 makes an ASCII letter upper case, 'e' (0x65) becoming 'E' (0x45). The
    // floppy test below and the drive arithmetic in ScsiGetCDDriveLetter depend on it.
    char16_t letter = d.root[0] & ~0x20;
    if (d.type == DRIVE_REMOVABLE && (letter == u'A' || letter == u'B')) continue;  // floppies
    uint32_t flags = d.type == DRIVE_CDROM ? kVolCd : d.type == DRIVE_REMOVABLE ? kVolRemovable
                     : d.type == DRIVE_FIXED ? kVolFixed : 0;
    std::u16string drive{letter, u':'};
    out.push_back({TString(drive + u"\\"), TString(drive), flags, d});
  }
  return out;
}

// Failure is reported as INVALID_HANDLE_VALUE, not null, and the caller closes whatever else comes
// back.
HANDLE openVolume(const LocalVol& v) {
  TString name = scsiText("SNTv"_fc, reinterpret_cast<intptr_t>(&v.drive));
  return ScsiNtCreateFile(name.GetBuffer());
}

// The address is meaningful only on true; on false the callers read the reason from GetLastError.
bool volumeAddress(HANDLE h, SCSI_ADDRESS* a) {
  DWORD got = 0;
  return ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, a, sizeof *a, &got);
}

void give(const LocalVol& v, TString* path, WinDrive* vol) {
  if (path) *path = v.path;
  if (vol) *vol = v.record;
}

bool isPnpUser(const ScsiUser& u) { return u.pnpKind != 0; }

// The drive letter of an address: 0 with path and vol, else -1.
int scsiPvNTVolGetDriveLetter(int user, const uint8_t* address, TString* path, WinDrive* vol) {
  const ScsiUser& u = gScsi.users[user];
  // Cleared first so a failed search can't leave an earlier path behind. vol is left as it was on
  // failure.
  if (path) path->Clear();
  // These users are found by host ID; the address argument plays no part.
  if (isPnpUser(u)) return scsiPvNTPnpVolGetDriveLetter(u.hostId, path, vol, nullptr);
  if (!scsiIsNT()) return -1;
  for (const LocalVol& v : localVolumes()) {
    if (!(v.flags & (kVolCd | kVolRemovable | kVolFixed))) continue;
    for (int attempt = 0; attempt < 2; ++attempt) {  // read only, then read and write
      HANDLE h = openVolume(v);
      if (h == INVALID_HANDLE_VALUE) {
        DebugLogf(kScsiLogDetail, "scsiPvNTVolGetDriveLetter: drive %s err %d, can't open driver for bus:id %d:%d",
                  &v.path, int(GetLastError()), int(address[1]), int(address[2]));
        // A volume that can't be opened is given up at once. Only a failed address query goes on
        // to the second attempt.
        break;
      }
      SCSI_ADDRESS a{};
      bool asked = volumeAddress(h, &a);
      // Read before the handle is closed, because closing may change the last error.
      DWORD err = asked ? 0 : GetLastError();
      ScsiNtCloseHandle(h);
      if (!asked) {
        DebugLogf(kScsiLogDetail, "scsiPvNTVolGetDriveLetter: drive %s SCSI_GET_ADDRESS failed, err %d", &v.path,
                  int(err));
        continue;
      }
      // With address {0, 2, 5, 0} this matches the volume that reports port 2, target 5 and LUN 0.
      if (a.PortNumber == address[1] && a.TargetId == address[2] && a.Lun == address[3]) {
        DebugLogf(kScsiLogDetail, "scsiPvNTVolGetDriveLetter: drive %s is driver for bus:id %d:%d", &v.path,
                  int(address[1]), int(address[2]));
        give(v, path, vol);
        return 0;
      }
      DebugLogf(kScsiLogDetail, "scsiPvNTVolGetDriveLetter: drive %s not driver for bus:id %d:%d", &v.path,
                int(address[1]), int(address[2]));
      break;
    }
  }
  return -1;
}

// TEST UNIT READY through a volume handle, at the user's target.
bool volumeAnswers(HANDLE h, const ScsiUser& u) {
  // Operation code 0 with all other bytes 0 is the entire command. It moves no data, hence the
  // null buffer and length 0 below.
  static const uint8_t kTur[6] = {};
  return scsiNTPassThrough(h, u.address[2], kTur, 6, nullptr, 0);
}

// FSCTL_LOCK_VOLUME or FSCTL_UNLOCK_VOLUME, tried up to 5 times 400 ms apart; 0
// or the last error.
DWORD volumeControl(HANDLE h, DWORD code) {
  DWORD err = 0;
  for (int i = 0; i < kLockTries; ++i) {
    DWORD got = 0;
    if (ScsiNtDeviceIoControl(h, code, nullptr, 0, nullptr, 0, &got)) return 0;
    err = GetLastError();
    ScsiClockSleep(kLockPauseMs);
  }
  // A failure that left no error code still returns 1, so 0 can only mean success.
  return err ? err : 1;
}

// Closes a handle no user record holds any more. Under scsiHandleLock.
void retire(HANDLE old) {
  // The record that gave up the handle must already hold its new one; otherwise the scan below
  // finds the old handle there and leaves it open.
  if (!old) return;
  // rescanPort can give one port handle to several unclaimed users, so it is closed only once the
  // last of them has moved off it.
  for (int i = 1; i < gScsi.userCount; ++i) {
    const ScsiSinfo* si = gScsi.users[i].sinfo;
    if (si && si->nt && si->ntDevHandle == old) return;
  }
  ScsiNtCloseHandle(old);
}

}  // namespace

// Sends one command straight to a target and succeeds only if both the control call and the
// device's SCSI status are good. The same block serves as input and output, so status and sense
// data come back in it. cdbLength must not exceed the block's Cdb array, as it is copied without a
// check.
bool scsiNTPassThrough(HANDLE h, uint8_t target, const uint8_t* cdb, uint8_t cdbLength, uint8_t* data,
                       uint32_t length) {
  ScsiNtBlock b{};
  b.sptd.Length = sizeof b.sptd;
  b.sptd.TargetId = target;
  b.sptd.CdbLength = cdbLength;
  std::memcpy(b.sptd.Cdb, cdb, cdbLength);
  b.sptd.SenseInfoLength = 14;
  // The driver writes sense data at this distance from the start of the block, so it has to be an
  // offset and not a pointer.
  b.sptd.SenseInfoOffset = uint32_t(offsetof(ScsiNtBlock, sense));
  // Data can only travel from the device to the caller; a command that sends data out doesn't fit
  // here.
  b.sptd.DataIn = length ? kNtDataIn : kNtDataNone;
  b.sptd.DataTransferLength = length;
  b.sptd.DataBuffer = data;
  // The driver takes seconds, while kScsiDefaultWait is in milliseconds.
  b.sptd.TimeOutValue = kScsiDefaultWait / 1000;
  DWORD got = 0;
  if (!ScsiNtDeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b, &b, sizeof b, &got)) return false;
  if (b.sptd.ScsiStatus == 0) return true;
  // The control call itself worked, so the last error says nothing about the device's refusal;
  // this gives callers a code to log.
  SetLastError(kNtErrIoDevice);
  return false;
}

// Held by scsiReplaceHandle and scsiTakeNextHandle while they swap handles and scan the users. It
// isn't recursive, so neither may be called with it already held.
std::mutex& scsiHandleLock() {
  static std::mutex m;
  return m;
}

// Passes a handle to the user's record, at once if the user is idle and otherwise when its
// transaction ends. With no sinfo, or if the record already has this handle, nothing is taken
// over.
void scsiReplaceHandle(int user, HANDLE handle) {
  ScsiUser& u = gScsi.users[user];
  ScsiSinfo* si = u.sinfo;
  if (!si || si->ntDevHandle == handle) return;
  std::lock_guard<std::mutex> lock(scsiHandleLock());
  // Claims the user just as a transaction would, so none can start on the old handle during the
  // swap.
  if (u.inTransaction.exchange(1) == 0) {
    HANDLE old = si->ntDevHandle;
    si->ntDevHandle = handle;
    u.inTransaction.store(0);
    retire(old);
    return;
  }
  // A transaction holds the old handle: it takes the new one when it ends.
  HANDLE superseded = si->nextHandle;
  // Only the latest replacement counts. If A is in use, B is parked and C arrives, C is parked, B
  // is retired here, and A stays until the transaction is over.
  si->nextHandle = handle;
  if (superseded && superseded != handle) retire(superseded);
}

// Doesn't look at inTransaction: the caller must be done with the old handle, because retire may
// close it here.
void scsiTakeNextHandle(ScsiUser& u) {
  ScsiSinfo* si = u.sinfo;
  if (!si) return;
  std::lock_guard<std::mutex> lock(scsiHandleLock());
  HANDLE next = si->nextHandle;
  if (!next) return;
  // Emptied so that a later call doesn't install the same handle again.
  si->nextHandle = nullptr;
  HANDLE old = si->ntDevHandle;
  si->ntDevHandle = next;
  retire(old);
}

// Appends the driver number to a device name prefix and compares the result with the DOS device
// name behind each CD letter. If highest is given, it is raised to the largest number seen after
// that prefix; it is never reset here, so the caller must set its starting value.
int scsiPvNTPnpVolGetDriveLetter(int driverID, TString* path, WinDrive* vol, int* highest) {
  TString prefix = scsiText("SCDD"_fc);
  TString wanted = prefix;
  MsgWords w(driverID);
  TString number;
  number.SPrintf(TString(u"%~d"), w.w);
  wanted.Append(number);
  bool found = false;
  if (scsiIsNT()) {
    for (const LocalVol& v : localVolumes()) {
      if (!(v.flags & kVolCd)) continue;
      char16_t buf[256] = {};
      if (!ScsiNtQueryDosDevice(v.drive.Str().c_str(), buf, 256)) {
        DebugLogf(kScsiLogDetail, "scsiPvNTFindDriveLetterID: driverID %d err %d on QueryDosDevice %s", driverID,
                  int(GetLastError()), &v.drive);
        continue;
      }
      TString device(buf);
      const std::u16string& d = device.Str();
      // At least one character must follow the prefix, or there would be no number to read.
      if (highest && d.compare(0, prefix.Length(), prefix.Str()) == 0 && d.size() > size_t(prefix.Length())) {
        int n = 0;
        size_t i = prefix.Length();
        // The bound on n ends the loop well before an int could overflow: n is at most 99999
        // before a step and 999999 after it.
        for (; i < d.size() && d[i] >= u'0' && d[i] <= u'9' && n < 100000; ++i) n = n * 10 + (d[i] - u'0');
        // Only a suffix read to its end counts. "12" gives 12, but "12a" stops at the letter and
        // "1234567" stops after six digits, so both are ignored.
        if (i == d.size()) *highest = std::max(*highest, n);
      }
      if (device == wanted && !found) {
        give(v, path, vol);
        DebugLogf(kScsiLogDetail, "scsiPvNTFindDriveLetterID: driverID %d has driveLetter %s", driverID, &v.path);
        found = true;
        // Without highest the first match ends the search; with it, the remaining letters must
        // still be looked at for their numbers.
        if (!highest) break;
      } else {
        DebugLogf(kScsiLogDetail, "scsiPvNTFindDriveLetterID: driveLetter %s has path %s", &v.path, &device);
      }
    }
  }
  if (!found) DebugLogf(kScsiLogDetail, "scsiPvNTFindDriveLetterID: driveID %d driveLetter not found", driverID);
  return found ? 0 : -1;
}

// Finds the user's drive letter, opens that volume and has it answer TEST UNIT READY. Returns an
// open handle that the caller must close or store, or nullptr; INVALID_HANDLE_VALUE never gets
// out.
HANDLE scsiPvNTFindVolDeviceByAddr(int user) {
  const ScsiUser& u = gScsi.users[user];
  TString path;
  if (scsiPvNTVolGetDriveLetter(user, u.address, &path, nullptr) != 0) {
    DebugLogf(kScsiLogDetail,
              "scsiPvNTFindVolDeviceByAddr: couldn't find drive letter for vol_t:id %d:%d, bus:id %d:%d",
              int(u.pnpKind), int(u.hostId), int(u.address[1]), int(u.address[2]));
    return nullptr;
  }
  // openVolume uses only the drive member, so "E:\" is cut to "E:" and the other fields stay
  // empty.
  LocalVol v{path, TString(path.Str().substr(0, 2)), 0, {}};
  for (int attempt = 0; attempt < 2; ++attempt) {  // read only, then read and write
    HANDLE h = openVolume(v);
    if (h == INVALID_HANDLE_VALUE) {
      DebugLogf(kScsiLogDetail, "scsiPvNTFindVolDeviceByAddr: drive %s err %d, can't open driver for bus:id %d:%d",
                &path, int(GetLastError()), int(u.address[1]), int(u.address[2]));
      return nullptr;
    }
    // A drive that isn't ready answers with a nonzero status, so a matching letter alone doesn't
    // yield a handle.
    if (volumeAnswers(h, u)) {
      DebugLogf(kScsiLogDetail, "scsiPvNTFindVolDeviceByAddr: drive %s is driver for bus:id %d:%d", &path,
                int(u.address[1]), int(u.address[2]));
      return h;
    }
    DebugLogf(kScsiLogDetail, "scsiPvNTFindVolDeviceByAddr: drive %s TUR failed, err %d", &path,
              int(GetLastError()));
    ScsiNtCloseHandle(h);
  }
  return nullptr;
}

// Returns 0 on every path, so success shows only in path and vol, which stay untouched when
// nothing matches. Callers should clear them beforehand.
int ScsiGetCDDriveLetter(int user, ScsiTransData* request, TString* path, WinDrive* vol) {
  if (!scsiMgrAssert(user)) return 0;
  const ScsiUser& u = gScsi.users[user];
  if (isPnpUser(u)) {
    TString found;
    WinDrive record;
    if (scsiPvNTPnpVolGetDriveLetter(u.hostId, &found, &record, nullptr) == 0) {
      if (path) *path = found;
      if (vol) *vol = record;
    }
    return 0;
  }
  std::vector<LocalVol> cds;
  for (const LocalVol& v : localVolumes())
    if (v.flags & kVolCd) cds.push_back(v);
  if (cds.empty()) return 0;
  bool nt = scsiIsNT();
  int pcDrive = -1;
  if (!nt) {
    // Without NT the letter comes from the ASPI drive number, so a null request ends the search
    // here.
    int r = request ? ScsiGetPCDriveNum(user, request) : kScsiNoTransport;
    if (r) {
      DebugLogf(kScsiLogDetail, "ScsiGetCDDriveLetter: result %d getting PC drive number", r);
      return 0;
    }
    pcDrive = request->pcDrive;
  }
  for (const LocalVol& v : cds) {
    bool match;
    if (nt) {
      HANDLE h = openVolume(v);
      SCSI_ADDRESS a{};
      // The order matters: the address is compared only after the open and the query have both
      // succeeded. Only a volume at LUN 0 can match.
      match = h != INVALID_HANDLE_VALUE && volumeAddress(h, &a) && a.PortNumber == u.address[1] &&
              a.TargetId == u.address[2] && a.Lun == 0;
      if (h != INVALID_HANDLE_VALUE) ScsiNtCloseHandle(h);
    } else {
      // Letter 'E' (0x45) minus 'A' (0x41) gives 4, to be compared with the number ASPI reported.
      match = v.drive.Str()[0] - u'A' == pcDrive;  // the drive's number counts from A: as 0
    }
    if (match) {
      give(v, path, vol);
      break;
    }
  }
  return 0;
}

// On success *handle is the locked volume, to be given back through ScsiNTVolUnlock, which also
// closes it. On failure it is null, and a handle opened by this call is closed again.
int ScsiNTVolLock(int user, HANDLE* handle) {
  if (!handle) return -1;
  *handle = nullptr;
  if (!scsiMgrAssert(user) || !scsiIsNT()) return -1;
  ScsiUser& u = gScsi.users[user];
  // For these users the handle also stays in the user's record; for the rest the caller has the
  // only copy.
  bool kept = gScsi.nt || isPnpUser(u);
  bool openedHere = false;
  HANDLE h = nullptr;
  if (kept) {
    if (!u.sinfo) return -1;
    // A handle already in the record is reused and openedHere stays false, so a failed lock
    // doesn't close something this call didn't open.
    if (!u.sinfo->ntDevHandle) {
      u.sinfo->ntDevHandle = scsiPvNTFindVolDeviceByAddr(user);
      openedHere = true;
    }
    h = u.sinfo->ntDevHandle;
  } else {
    h = scsiPvNTFindVolDeviceByAddr(user);
    openedHere = true;
  }
  if (!h || h == INVALID_HANDLE_VALUE) return -1;
  if (volumeControl(h, FSCTL_LOCK_VOLUME) != 0) {
    if (openedHere) {
      // Taken out of the record before closing, so the record doesn't keep a closed handle.
      if (kept) u.sinfo->ntDevHandle = nullptr;
      ScsiNtCloseHandle(h);
    }
    return -1;
  }
  *handle = h;
  return 0;
}

// Returns -1 if the handle is refused, else the result of the unlock, 0 meaning success. Once
// accepted, the handle is closed even when unlocking fails, so the caller must not use it again.
int ScsiNTVolUnlock(int user, HANDLE handle) {
  if (!scsiMgrAssert(user) || !scsiIsNT()) return -1;
  ScsiUser& u = gScsi.users[user];
  if (gScsi.nt || isPnpUser(u)) {
    HANDLE mine = u.sinfo ? u.sinfo->ntDevHandle : nullptr;
    // For users that keep their handle, only the very one stored in the record is accepted.
    if (!handle || handle == INVALID_HANDLE_VALUE || handle != mine) {
      DebugLogf(kScsiLogInfo, "ScsiNTVolUnlock: wrong handle! addr %d ntDevHandle 0x%x handle 0x%x",
                int(u.address[2]), int(reinterpret_cast<uintptr_t>(mine)), int(reinterpret_cast<uintptr_t>(handle)));
      return -1;
    }
    u.sinfo->ntDevHandle = nullptr;
  } else if (!handle || handle == INVALID_HANDLE_VALUE) {
    DebugLogf(kScsiLogInfo, "ScsiNTVolUnlock: bad handle! addr %d handle 0x%x", int(u.address[2]),
              int(reinterpret_cast<uintptr_t>(handle)));
    return -1;
  }
  int result = int(volumeControl(handle, FSCTL_UNLOCK_VOLUME));
  ScsiNtCloseHandle(handle);
  return result;
}

int ScsiNTUnload(int user) {
  if (!scsiMgrAssert(user)) return kScsiNoTransport;
  ScsiUser& u = gScsi.users[user];
  bool openedHere = false;
  // A claimed device with no stored handle gets one just for this eject; other users go straight
  // to ScsiInput.
  if (scsiIsNT() && (gScsi.nt || isPnpUser(u)) && u.sinfo && u.sinfo->claimed && !u.sinfo->ntDevHandle) {
    HANDLE h = scsiPvNTFindVolDeviceByAddr(user);
    if (!h) return kScsiNothingThere;
    u.sinfo->ntDevHandle = h;
    openedHere = true;
  }
  // START STOP UNIT (0x1B) with byte 4 set to 2: the load/eject bit is on and the start bit off,
  // which ejects the medium.
  static const uint8_t kEject[6] = {0x1B, 0, 0, 0, 0x02, 0};
  int r = 0;
  for (int i = 0; i < 5; ++i) {
    r = ScsiInput(user, 1200000, kEject, 0, nullptr);
    // Only these two results are tried again, without a pause. Anything else, success included,
    // ends the loop, and after five tries the last result is returned.
    if (r != 8 && r != kScsiCheckCondition) break;
  }
  if (openedHere) {
    HANDLE h = u.sinfo->ntDevHandle;
    u.sinfo->ntDevHandle = nullptr;
    ScsiNtCloseHandle(h);
  }
  return r;
}

// Asks ASPI for the disk information of the user's device and polls until it is answered. The
// result is both returned and stored in the request; pcDrive is written only when it is 0.
int ScsiGetPCDriveNum(int user, ScsiTransData* request) {
  if (!request) return kScsiNoTransport;
  if (!scsiMgrAssert(user)) {
    request->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  ScsiUser& u = gScsi.users[user];
  if (u.state != 'd' || !u.sinfo) DEBUG_FAIL();
  if (u.transport != kScsiAspi || !u.sinfo || !gScsi.sendAspi) {
    if (u.transport != kScsiAspi) DEBUG_FAIL();
    request->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  // Claims the user. Each later exit from the polling loop must reach the end of the method, where
  // the claim is given up.
  if (u.inTransaction.exchange(1)) {
    request->result = kScsiUserBusy;
    return kScsiUserBusy;
  }
  request->result = 0;
  u.sinfo->trans = request;
  SRB_GetDiskInfo srb{};
  srb.h.command = kAspiDiskInfo;
  srb.h.haId = u.address[1];
  srb.target = u.address[2];
  srb.lun = u.address[3];
  gScsi.sendAspi(&srb);
  // The request has no event: its status is polled, within the wait a
  // transaction of this request would be given.
  const uint32_t wait = std::max<uint32_t>(uint32_t(std::max(request->timeout, 0)), kScsiDefaultWait);
  // The wait is never shorter than kScsiDefaultWait. A negative timeout is raised to 0 before the
  // cast, as it would otherwise turn into a huge unsigned number.
  uint64_t start = ScsiClockNow();
  int result = 0;
  for (;;) {
    if (srb.h.status == kAspiPending) {
      if (ScsiClockNow() - start >= wait) {
        result = kScsiTimeout;
        break;
      }
      ScsiClockSleep(kPollMs);
      continue;
    }
    if (srb.h.status == kAspiCompleted) break;
    if (srb.h.status == kAspiNoDevice) {
      result = kScsiNoDevice;
      break;
    }
    if (srb.h.status != kAspiBusy) {
      result = srb.h.status;
      break;
    }
    const uint64_t busyStart = ScsiClockNow();
    int retries = 0;
    // Sends the request again every 20 ms until the manager stops reporting busy or
    // kScsiDefaultWait has passed. The outer loop then judges the new status.
    while (srb.h.status == kAspiBusy && ScsiClockNow() - busyStart < kScsiDefaultWait) {
      ScsiClockSleep(20);
      // Wiped so that the old busy status can't be taken for the answer to the new send.
      srb.h.status = 0;
      gScsi.sendAspi(&srb);
      ++retries;
    }
    if (srb.h.status == kAspiBusy) {
      DebugLogf(kScsiLogFault, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported even after retries");
      result = kScsiAspiStillBusy;
      break;
    }
    DebugLogf(kScsiLogInfo, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported, retried %d times before success", retries);
    // The request was only now accepted, so it gets the full wait again.
    start = ScsiClockNow();
  }
  request->srbStatus = srb.h.status;
  if (result == 0) request->pcDrive = srb.drive;
  request->result = result;
  // Cleared while the user is still claimed; the other way round, it could wipe the request of a
  // transaction that had just started.
  u.sinfo->trans = nullptr;
  u.inTransaction.store(0);
  return result;
}

namespace {

// One NT port walked again: its users from *j on take what the port reports now.
// False when the port cannot be reached (the walk of the ports ends).
bool rescanPort(int port, int* j, int* walked) {
  // A handle found here already belongs to others, so own stays false and this method won't close
  // it.
  HANDLE ph = scsiPvNTFindPortHandle(port);
  bool own = false;  // opened here: closed unless a user takes it
  if (!ph) {
    TString name = scsiText("SNTp"_fc, port);
    ph = ScsiNtCreateFile(name.GetBuffer());
    if (ph == INVALID_HANDLE_VALUE) {
      DebugLogf(kScsiLogDetail, "ScsiNTRescan: err %d no more scsi ports left, failed port %d", int(GetLastError()),
                port);
      return false;
    }
    own = true;
  }
  // Logs before closing, because closing may change the last error.
  auto failed = [&](const char* line) {
    DebugLogf(kScsiLogDetail, line, port, int(GetLastError()));
    if (own) ScsiNtCloseHandle(ph);
    return false;
  };
  DWORD got = 0;
  // Has to come before the inquiry query below, which should list the devices as they are after
  // the rescan.
  if (!ScsiNtDeviceIoControl(ph, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &got))
    return failed("ScsiNTRescan: bus %d rescan failed, err 0%d");
  IO_SCSI_CAPABILITIES caps{};
  if (!ScsiNtDeviceIoControl(ph, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &got))
    return failed("ScsiNTRescan: bus %d capabilities failed, err %d");
  // One buffer per thread, kept off the stack and aligned for the structures read through it. It
  // still holds the previous port's data, hence the clearing.
  alignas(8) static thread_local uint8_t buf[kScsiInquiryRoom];
  std::memset(buf, 0, sizeof buf);
  if (!ScsiNtDeviceIoControl(ph, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got))
    return failed("ScsiNTRescan: bus %d inquiry failed, err %d");
  // The port was reached but has nothing to walk: true lets the caller go on to the next one, and
  // *walked stays as it is.
  if (reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf)->NumberOfBuses == 0) {
    if (own) ScsiNtCloseHandle(ph);
    return true;
  }
  bool atapi = scsiPvNTIsAtapiPort(port);
  bool taken = false;
  int before = *j;
  scsiNTWalkSlots(
      buf, atapi,
      [&](const ScsiNTSlot& slot) {
        // Slots and users are paired purely by order: each slot takes the next user record,
        // whether or not it has a device.
        if (*j >= gScsi.scsiuserCount) return false;  // Plug-and-Play users follow
        ScsiUser& u = gScsi.users[*j];
        const SCSI_INQUIRY_DATA* dev = slot.device;
        bool claimed = dev && dev->DeviceClaimed;
        HANDLE classHandle = nullptr;
        // A user that already has a handle other than the port's is left alone; the search is for
        // users with none or with the port handle.
        if (claimed && (!u.sinfo || !u.sinfo->ntDevHandle || u.sinfo->ntDevHandle == ph)) {
          const uint8_t address[4] = {0, uint8_t(port), uint8_t(slot.target), 0};
          // The low five bits of the first inquiry byte are the device type: 0x25 & 0x1F gives 5,
          // a CD/DVD drive.
          classHandle = scsiPvNTFindDeviceByType(dev->InquiryData[0] & 0x1F, address);
          const char* line = !classHandle      ? "ScsiNTRescan: handle not found for claimed device at bus:id %d:%d"
                             : classHandle == ph ? "ScsiNTRescan: port handle for claimed device at bus:id %d:%d"
                                                 : "ScsiNTRescan: class handle for claimed device at bus:id %d:%d";
          DebugLogf(kScsiLogDetail, line, port, slot.target);
        }
        bool used = false;
        if (!u.sinfo) {
          // A claimed device gets the class handle, which may be null, and an unclaimed one shares
          // the port handle; used and taken record which of the two was handed over.
          scsiNTFillUser(u, caps.MaximumTransferLength, slot, port, atapi, claimed, claimed ? classHandle : ph);
          used = claimed;
          taken = taken || !claimed;
        } else if (dev && bool(u.sinfo->claimed) != claimed) {
          HANDLE old = u.sinfo->ntDevHandle;
          if (claimed && classHandle && classHandle != ph) {
            DebugLogf(kScsiLogDetail, "ScsiNTRescan: hclass %x unclaimed to claimed device at bus:id %d:%d",
                      int(reinterpret_cast<uintptr_t>(classHandle)), port, slot.target);
            scsiReplaceHandle(*j, classHandle);
            used = true;
          } else if (!claimed && old) {
            if (old != ph)
              DebugLogf(kScsiLogDetail, "ScsiNTRescan: hclass %x claimed to unclaimed device at bus:id %d:%d",
                        int(reinterpret_cast<uintptr_t>(old)), port, slot.target);
            // The device is no longer claimed, so its user goes back to the port handle, which
            // must then stay open.
            scsiReplaceHandle(*j, ph);
            taken = true;
          }
          // Follows the port's report even when no handle was swapped.
          u.sinfo->claimed = claimed ? 1 : 0;
        } else if (claimed && classHandle && classHandle != u.sinfo->ntDevHandle) {
          scsiReplaceHandle(*j, classHandle);
          used = true;
        }
        if (classHandle && !used) ScsiNtCloseHandle(classHandle);
        ++*j;
        return true;
      },
      [] {});
  if (*j > before) ++*walked;
  // A port handle opened here stays open only if some user now holds it.
  if (own && !taken) ScsiNtCloseHandle(ph);
  return true;
}

}  // namespace

// Walks the ports upward from 0, carrying the next user's index in j from port to port, and then
// scans for Plug-and-Play users. The first port that fails ends the walk, and a differing user
// count is only logged.
void ScsiNTRescan() {
  if (!gScsi.users) return;
  if (gScsi.nt) {
    int j = 1, walked = 0;
    for (int port = 0; port < kScsiMaxUsers && j < gScsi.scsiuserCount; ++port)
      if (!rescanPort(port, &j, &walked)) break;
    if (!walked) DEBUG_FAIL();
    if (j != gScsi.scsiuserCount)
      DebugLogf(kScsiLogInfo, "ScsiNTRescan: rescan found different scsi counts, ucnt %d scsiuserCount %d userCount %d",
                j, gScsi.scsiuserCount, gScsi.userCount);
  }
  if (scsiIsNT() && scsiOSMajor() >= 5) {
    int found = scsiPvNTScanUSBFW(gScsi.scsiuserCount);
    // A scan that finds nothing doesn't wipe a known count: with 2 users known, finding 0 keeps 2,
    // while finding 3 stores 3.
    if (gScsi.pnpusers == 0 || (found && found != gScsi.pnpusers)) gScsi.pnpusers = found;
    DebugLogf(kScsiLogInfo, "ScsiNTRescan: pnpusers %d, scsiusers %d, allusers %d", gScsi.pnpusers,
              gScsi.scsiuserCount, gScsi.userCount);
  }
}
