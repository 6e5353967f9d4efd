// SCSI Plug-and-Play discovery: the CD drives, tape drives and changers on USB
// and FireWire, their class device numbers checked by INQUIRY, appended as users
// behind those of the ASPI or NT build.
#include <algorithm>
#include <cstring>
#include <vector>

#include "spine/debuglog.h"
#include "spine/fourchar.h"
#include "spine/scsiusers.h"

namespace {

// Finds CD drives, tape drives and changers on USB and FireWire and appends them to gScsi.users.
// scsiPvNTScanUSBFW is the way in: it scans the three classes in turn into one array of records,
// sorts each class's share and turns the records into users. To pair an interface with its
// numbered class device, the scan opens both and compares their INQUIRY data, trying the number
// from the driver's registry key before it searches others. The ASPI or NT users have to be in the
// table already, since new users go behind them and first is their count.
constexpr int kMaxRecords = 512;
constexpr int kInquiryCopy = 68;

// One device found by a scan.
struct PnPDevRec {
  uint8_t busKind = 0;  // 3 FireWire, 4 USB
  // Port, target and LUN stand in bytes 1 to 3; byte 0 stays 0.
  uint8_t address[4] = {};
  int32_t pnpKind = 0;  // 1 CD drive, 2 tape drive, 3 changer
  // The number in the class device's name; a user keeps only its low eight bits, in hostId.
  int32_t driverID = 0;
  uint32_t devIDhash = 0;
  char16_t devID[64] = {};
};

struct PnPClass {
  int pnpKind;
  int classKind;
  uint32_t nameKey;  // device name of class device %d
  const char* scanLine;
  const char* foundLine;
  // Makes scsiPvNTCheckDriver try to lock and unlock the volume; the outcome is logged and decides
  // nothing.
  bool lockTest;
};
// The loops and arrays of scsiPvNTScanUSBFW are fixed at three, one for each row here, and go by
// the same order.
const PnPClass kClasses[] = {
    {1, kScsiClassCd, "SNTd"_fc, "\nscsiPvNTDoScanUSBFW: cdrom device scan, initial scsicnt %d",
     "scsiPvNTScanUSBFW: found %d USBFW cdroms, scsicnt %d, userCount %d", true},
    {2, kScsiClassTape, "SNTt"_fc, "\nscsiPvNTDoScanUSBFW: tape device scan, initial scsicnt %d",
     "scsiPvNTScanUSBFW: found %d USBFW tapes, scsicnt %d, userCount %d", false},
    {3, kScsiClassChanger, "SNTc"_fc, "\nscsiPvNTDoScanUSBFW: changer device scan, initial scsicnt %d",
     "scsiPvNTScanUSBFW: found %d USBFW loaders, scsicnt %d, userCount %d", false},
};

TString ansi(const uint8_t* p, int n) {
  TString t;
  t.AssignAnsi(reinterpret_cast<const char*>(p), n);
  return t;
}

// INQUIRY for 36 bytes through the handle; when the device does not answer, the
// data its driver kept.
bool inquiry(HANDLE h, uint8_t target, uint8_t* out) {
  static const uint8_t kInquiry[6] = {0x12, 0, 0, 0, 36, 0};
  std::memset(out, 0, kInquiryCopy);
  if (scsiNTPassThrough(h, target, kInquiry, 6, out, 36)) return true;
  // Saved because the fallback below can overwrite it; put back before the last return so that
  // callers log why the command itself failed.
  DWORD err = GetLastError();
  alignas(8) uint8_t buf[512] = {};
  DWORD got = 0;
  if (ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got)) {
    const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf);
    uint32_t at = info->NumberOfBuses ? info->BusData[0].InquiryDataOffset : 0;
    if (at && at + sizeof(SCSI_INQUIRY_DATA) <= sizeof buf) {
      const auto* rec = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + at);
      size_t n = std::min<size_t>({rec->InquiryDataLength, size_t(kInquiryCopy),
                                   sizeof buf - at - offsetof(SCSI_INQUIRY_DATA, InquiryData)});
      std::memcpy(out, rec->InquiryData, n);
      return n > 0;
    }
  }
  SetLastError(err);
  return false;
}

// Bytes 8 to 35 are vendor, product and revision, so two drives of the same model compare equal;
// telling them apart is left to the list of numbers already taken.
bool sameIdent(const uint8_t* a, const uint8_t* b) { return std::memcmp(a + 8, b + 8, 28) == 0; }

// Opens name, reads its address and INQUIRY data: 0, or the Windows error.
DWORD scsiPvNTCheckDriver(const TString& name, uint8_t* inq, uint8_t* address, bool lockTest) {
  HANDLE h = ScsiNtCreateFile(name.Str().c_str());
  if (h == INVALID_HANDLE_VALUE) {
    // Read before the log call, which could change it.
    DWORD err = GetLastError();
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: can't open driver handle, err %d", int(err));
    return err ? err : kNtErrFileNotFound;
  }
  DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s got handle 0x%x", &name,
            int(reinterpret_cast<uintptr_t>(h)));
  DWORD got = 0;
  if (lockTest) {
    bool locked = false;
    DWORD err = 0;
    for (int i = 0; i < 5 && !locked; ++i) {
      locked = ScsiNtDeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got);
      if (!locked) {
        err = GetLastError();
        ScsiClockSleep(400);
      }
    }
    // The lock is given back at once and is not held while the commands below run.
    if (locked) {
      DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s lock passed", &name);
      if (ScsiNtDeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got))
        DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s unlock passed", &name);
      else
        DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s unlock failed, err %d", &name,
                  int(GetLastError()));
    } else {
      DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s lock failed, err %d", &name, int(err));
    }
  }
  // Stays zero when the address query fails, and the commands below then go to target 0.
  SCSI_ADDRESS a{};
  if (ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got)) {
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s has bus:id %d:%d", &name, int(a.PortNumber),
              int(a.TargetId));
    address[1] = a.PortNumber;
    address[2] = a.TargetId;
    address[3] = a.Lun;
  } else {
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s SCSI_GET_ADDRESS failed, err %d", &name,
              int(GetLastError()));
  }
  // Six zero bytes are TEST UNIT READY. Like the lock test it is only logged; once the driver
  // opens, INQUIRY alone decides the result.
  static const uint8_t kTur[6] = {};
  if (scsiNTPassThrough(h, a.TargetId, kTur, 6, nullptr, 0))
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s TUR passed", &name);
  else
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s TUR failed, err %d", &name, int(GetLastError()));
  DWORD result = 0;
  if (inquiry(h, a.TargetId, inq)) {
    TString ven = ansi(inq + 8, 8), prod = ansi(inq + 16, 16), rev = ansi(inq + 32, 4);
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s Inquiry passed", &name);
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: ven %s, prod %s, rev %s", &ven, &prod, &rev);
  } else {
    result = GetLastError();
    // A failure without an error code still has to return something other than 0, since 0 tells
    // the caller the device answered.
    if (!result) result = kNtErrIoDevice;
    DebugLogf(kScsiLogDetail, "scsiPvNTCheckDriver: driver %s Inquiry failed, err %d", &name, int(result));
  }
  ScsiNtCloseHandle(h);
  return result;
}

// Whether class device n answers with the INQUIRY data wanted.
bool scsiPvNTDoIdentMatch(const PnPClass& c, int n, const uint8_t* wanted) {
  TString name = scsiText(c.nameKey, n);
  HANDLE h = ScsiNtCreateFile(name.Str().c_str());
  // A number that does not open counts as no match; the search goes on to the next one, so a gap
  // in the numbering does not end it.
  if (h == INVALID_HANDLE_VALUE) {
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: can't open driver handle err %d, none or no more left index %d",
              int(GetLastError()), n);
    return false;
  }
  DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: driver %s got handle 0x%x", &name,
            int(reinterpret_cast<uintptr_t>(h)));
  SCSI_ADDRESS a{};
  DWORD got = 0;
  if (ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got))
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: driver %s has bus:id %d:%d", &name, int(a.PortNumber),
              int(a.TargetId));
  else
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: driver %s SCSI_GET_ADDRESS failed, err %d", &name,
              int(GetLastError()));
  uint8_t inq[kInquiryCopy];
  bool match = false;
  if (!inquiry(h, a.TargetId, inq)) {
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: driver %s Inquiry failed, err %d", &name, int(GetLastError()));
  } else {
    TString ven = ansi(inq + 8, 8), prod = ansi(inq + 16, 16), rev = ansi(inq + 32, 4);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: driver %s Inquiry passed", &name);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoIdentMatch: ven %s, prod %s, rev %s", &ven, &prod, &rev);
    match = sameIdent(inq, wanted);
    DebugLogf(kScsiLogDetail, match ? "scsiPvNTDoIdentMatch: driver %s Inquiry match passed"
                                    : "scsiPvNTDoIdentMatch: driver %s Inquiry match failed",
              &name);
  }
  ScsiNtCloseHandle(h);
  return match;
}

// The class device number answering with wanted that no record of the class has
// yet: downward from start to 0, then upward to count + 1; -1 when none.
int scsiPvNTGetDriverIDByIdentMatch(const PnPClass& c, const uint8_t* wanted, int start, int count,
                                    const PnPDevRec* records, int n) {
  // Skips numbers that earlier records of this class hold, so that two identical drives do not end
  // up with the same one.
  auto taken = [&](int id) {
    for (int i = 0; i < n; ++i)
      if (records[i].driverID == id) return true;
    return false;
  };
  // With start 1 and count 3 the numbers asked are 1 and 0, then 0 to 4 in the second loop.
  for (int id = std::min(start, kMaxRecords); id >= 0; --id)
    if (!taken(id) && scsiPvNTDoIdentMatch(c, id, wanted)) return id;
  for (int id = 0; id <= count + 1; ++id)
    if (!taken(id) && scsiPvNTDoIdentMatch(c, id, wanted)) return id;
  return -1;
}

// The part of a device instance id after its second backslash; false with fewer.
bool scsiPvNTGetCFMgrGetDevID(const std::u16string& id, std::u16string* parsed, uint32_t* hash) {
  TString whole(id);
  DebugLogf(kScsiLogDetail, "scsiPvNTGetCFMgrGetDevID: devInst 0x%x devID %s", 0, &whole);
  // USB\X\Y&0 gives Y&0, and backslashes after the second stay in the result. With fewer than two,
  // second ends up as npos and the caller drops the interface.
  size_t first = id.find(u'\\');
  size_t second = first == std::u16string::npos ? first : id.find(u'\\', first + 1);
  if (second == std::u16string::npos) {
    DebugLogf(kScsiLogDetail, "scsiPvNTGetCFMgrGetDevID: couldn't parse devID: %s", &whole);
    return false;
  }
  *parsed = id.substr(second + 1);
  *hash = HashBlock(parsed->data(), parsed->size() * sizeof(char16_t));
  TString p(*parsed);
  DebugLogf(kScsiLogDetail, "scsiPvNTGetCFMgrGetDevID: parsed devID: %s", &p);
  DebugLogf(kScsiLogDetail, "scsiPvNTGetCFMgrGetDevID: devIDhash: 0x%x", int(*hash));
  return true;
}

// Scans one class into records[base...]; the number of records made.
int scsiPvNTDoScanUSBFW(PnPDevRec* records, int base, const PnPClass& c, int first) {
  DebugLogf(kScsiLogDetail, c.scanLine, first);
  std::vector<ScsiPnpInterface> interfaces;
  int count = ScsiPnpListInterfaces(c.classKind, &interfaces);
  int highestCd = -2;  // asked at the first number found wrong
  const TString usb = scsiText("SUEN"_fc), firewire = scsiText("S1EN"_fc);
  int made = 0;
  for (const ScsiPnpInterface& itf : interfaces) {
    // The classes share one array, so the room already used by earlier ones counts too.
    if (base + made >= kMaxRecords) break;
    TString path(itf.path);
    DebugLogf(kScsiLogDetail, "\nscsiPvNTDoScanUSBFW: device name: %s", &path);
    std::u16string devID;
    uint32_t hash = 0;
    if (!scsiPvNTGetCFMgrGetDevID(itf.instanceId, &devID, &hash)) {
      DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: devID check failed, err %d", -1);
      continue;
    }
    TString shown(devID);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: devID: %s", &shown);
    TString enumerator(itf.enumerator);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: reg prop enumname %s", &enumerator);
    uint8_t busKind = enumerator == usb ? 4 : enumerator == firewire ? 3 : 0;
    if (!busKind) continue;
    TString guid(itf.classGuid), key(itf.driverKey);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: reg prop classguid %s", &guid);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: reg prop driver %s", &key);
    std::u16string rest = itf.driverKey;
    // The driver key is expected as the class GUID, a backslash and a number: {guid}\0003 loses
    // its first two parts and the digits give 3.
    if (rest.compare(0, itf.classGuid.size(), itf.classGuid) == 0) rest.erase(0, itf.classGuid.size());
    if (!rest.empty() && rest[0] == u'\\') rest.erase(0, 1);
    int regID = 0;
    // Stopping at 100000 keeps a long run of digits from overflowing regID: 99999 can still take
    // one more digit.
    for (size_t i = 0; i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9' && regID < 100000; ++i)
      regID = regID * 10 + (rest[i] - u'0');
    TString restText(rest);
    DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: registry's idea of drvr id %s, %d", &restText, regID);

    uint8_t ident[kInquiryCopy], address[4] = {};
    if (scsiPvNTCheckDriver(path, ident, address, c.lockTest) != 0) continue;
    uint8_t classIdent[kInquiryCopy], classAddress[4] = {};
    int driverID = regID;
    // The number from the registry is kept only if the class device of that number opens and shows
    // the same vendor, product and revision as the interface.
    if (scsiPvNTCheckDriver(scsiText(c.nameKey, regID), classIdent, classAddress, false) == 0 &&
        sameIdent(ident, classIdent)) {
      DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: registry's idea of drvr id %d is correct", regID);
    } else {
      DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: registry's idea of drvr id %d is incorrect", regID);
      // A value of -2 means not asked yet, so the query runs once per class scan at most; -1 is
      // what stays when it sets nothing.
      if (highestCd == -2) {
        highestCd = -1;
        scsiPvNTPnpVolGetDriveLetter(-1, nullptr, nullptr, &highestCd);
      }
      // Starting from the higher of the two numbers lets the downward search pass both.
      driverID = scsiPvNTGetDriverIDByIdentMatch(c, ident, std::max(regID, highestCd), count, records + base, made);
      if (driverID < 0) {
        DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW: couldn't find inquiry match");
        continue;
      }
    }
    // A record is taken only after the checks above have passed, so skipped interfaces leave no
    // gaps. At most 63 characters of devID are copied, leaving its last element 0.
    PnPDevRec& r = records[base + made++];
    r.busKind = busKind;
    std::memcpy(r.address, address, 4);
    r.address[0] = 0;
    r.pnpKind = c.pnpKind;
    r.driverID = driverID;
    r.devIDhash = hash;
    size_t n = std::min<size_t>(devID.size(), 63);
    std::memcpy(r.devID, devID.data(), n * sizeof(char16_t));
  }
  DebugLogf(kScsiLogDetail, "scsiPvNTDoScanUSBFW:enum interface: no more interface items, %d", int(interfaces.size()));
  return made;
}

// Existing users matching the records; when none do, 1 while Plug-and-Play users exist.
int scsiPvNTComparePnPUsers(const PnPDevRec* records, int n, int kind) {
  int matches = 0;
  for (int i = 1; i < gScsi.userCount; ++i) {
    const ScsiUser& u = gScsi.users[i];
    if (u.pnpKind != kind) continue;
    // Both have to agree: the hash of the instance id, and the class device number, which is cut
    // to a byte as hostId is, so 257 compares as 1.
    for (int k = 0; k < n; ++k)
      if (u.devIDhash == records[k].devIDhash && u.hostId == uint8_t(records[k].driverID)) ++matches;
  }
  if (matches) return matches;
  // A nonzero answer makes the rescan leave this class alone.
  return gScsi.pnpusers && gScsi.userCount != gScsi.scsiuserCount ? 1 : 0;
}

// Appends a user per record whose class device opens; the number added.
int scsiPvNTAddPnPUsers(const PnPClass& c, const PnPDevRec* records, int n) {
  int added = 0;
  for (int k = 0; k < n && gScsi.userCount < kScsiMaxUsers; ++k) {
    const PnPDevRec& r = records[k];
    TString name = scsiText(c.nameKey, r.driverID);
    HANDLE h = ScsiNtCreateFile(name.Str().c_str());
    if (h == INVALID_HANDLE_VALUE) {
      DebugLogf(kScsiLogDetail, "scsiPvNTAddPnPUsers: dev %s err %d, can't open handle", &name, int(GetLastError()));
      continue;
    }
    if (c.pnpKind == 1) {  // a CD drive is reached through its volume
      // The open was only a test. With no handle and claimed set, scsiDoIdent looks for the
      // volume's handle each time it identifies the drive.
      ScsiNtCloseHandle(h);
      h = nullptr;
    }
    ScsiUser& u = gScsi.users[gScsi.userCount++];
    u.residual = 1;
    u.busType = r.busKind;
    std::memcpy(u.address, r.address, 4);
    u.hostId = uint8_t(r.driverID);
    u.maxTransfer = 65536;
    u.pnpKind = uint8_t(r.pnpKind);
    u.devIDhash = r.devIDhash;
    u.sinfo = new ScsiSinfo;
    u.sinfo->nt = true;
    // Keeps scsiPvNTFindPortHandle from handing this handle out as a port's.
    u.sinfo->claimed = 1;
    // Tape and changer handles stay open from here on and belong to the user; freshTable closes
    // them.
    u.sinfo->ntDevHandle = h;
    ++added;
  }
  return added;
}

}  // namespace

int scsiPvNTScanUSBFW(int first) {
  std::vector<PnPDevRec> records(kMaxRecords);
  // Users beyond first are left from an earlier scan, so each class found is compared with them
  // before anything is added.
  bool rescan = gScsi.userCount > first;
  int found[3] = {}, starts[3] = {};
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    starts[i] = total;
    found[i] = scsiPvNTDoScanUSBFW(records.data(), total, kClasses[i], first);
    // Only this class's share is sorted, so starts and found still mark it out, and its users are
    // added in order of class device number.
    std::sort(records.begin() + total, records.begin() + total + found[i],
              [](const PnPDevRec& a, const PnPDevRec& b) { return a.driverID < b.driverID; });
    total += found[i];
  }
  int added = 0;
  if (total) {
    DebugLogf(kScsiLogDetail, "scsiPvNTScanUSBFW: found %d pnp devices, scsicnt %d, userCount %d", total, first,
              gScsi.userCount);
    for (int i = 0; i < 3; ++i) {
      if (!found[i]) continue;
      DebugLogf(kScsiLogDetail, kClasses[i].foundLine, found[i], first, gScsi.userCount);
      const PnPDevRec* recs = records.data() + starts[i];
      if (rescan && scsiPvNTComparePnPUsers(recs, found[i], kClasses[i].pnpKind)) continue;
      added += scsiPvNTAddPnPUsers(kClasses[i], recs, found[i]);
    }
  }
  DebugLogf(kScsiLogDetail, "scsiPvNTScanUSBFW: newpnp %d, pnpusers %d, scsiusers %d, allusers %d", added,
            gScsi.pnpusers, first, gScsi.userCount);
  // With nothing new the old count is returned, so a caller can store the result in pnpusers
  // without losing it.
  return added ? added : gScsi.pnpusers;
}
