// SCSI users and discovery: the choice of transport, the ASPI and NT builds of
// the user table, the run-time links and the logging switch.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "spine/debuglog.h"
#include "spine/fourchar.h"
#include "spine/progstate.h"
#include "spine/scsiusers.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

// Brings the SCSI layer up: chooses the transport, fills the user table and keeps the shared state
// in gScsi. ScsiInit is the way in. It binds the ASPI entry points, tries NT first if an option
// asks for it, then ASPI if allowed, then NT as the last resort; a build that finds no bus clears
// its own transport flag, which lets the next one be tried. The Plug-and-Play scan follows,
// because its users go behind these. gInitted is set at the end and makes later calls return at
// once, until scsiForget releases the table and clears it.
ScsiModule gScsi;

namespace {

TMonitor& scsiLock() {  // guards gInitted and gLogging
  static TMonitor m;
  return m;
}
int gInitted = 0;
int gLogging = 0;

int updateVar(int* var, int value) {
  scsiLock().Enter();
  int old = *var;
  *var = value;
  scsiLock().Exit();
  return old;
}

int getVar(const int* var) {
  scsiLock().Enter();
  int v = *var;
  scsiLock().Exit();
  return v;
}

void scsiInittedSet(int v) { updateVar(&gInitted, v); }

// The outside libraries' entry points, bound at the first start-up.
class TScsiRunTimeLinking {
 public:
  ~TScsiRunTimeLinking() {
    if (aspi_) FreeLibrary(aspi_);
  }
  void Reset() {
    aspi_ = nullptr;
    gScsi.getAspiSupport = nullptr;
    gScsi.sendAspi = nullptr;
  }
  void Bind() {
    if (bound_) return;
    // Set before the load, so a missing library is looked for once and not at each ScsiInit.
    bound_ = true;
    Reset();
    aspi_ = LoadLibraryA("wnaspi32.dll");
    if (!aspi_) return;
    gScsi.getAspiSupport = reinterpret_cast<GetASPI32SupportInfoFn>(GetProcAddress(aspi_, "GetASPI32SupportInfo"));
    gScsi.sendAspi = reinterpret_cast<SendASPI32CommandFn>(GetProcAddress(aspi_, "SendASPI32Command"));
    if (!gScsi.getAspiSupport || !gScsi.sendAspi)
      DebugLogf(kScsiLogFault, "TScsiRunTimeLinking: ASPI loaded but functions not available!");
  }

 private:
  bool bound_ = false;
  HMODULE aspi_ = nullptr;
};
TScsiRunTimeLinking gLinks;

// Allocates (or zeroes) the table and sets its reserved entry 0.
void freshTable() {
  if (!gScsi.users) gScsi.users = new ScsiUser[kScsiMaxUsers];
  std::set<HANDLE> handles;  // a port's handle is shared by its users
  for (int i = 0; i < kScsiMaxUsers; ++i) {
    ScsiUser& u = gScsi.users[i];
    if (u.sinfo) {
      if (u.sinfo->nt && u.sinfo->ntDevHandle) handles.insert(u.sinfo->ntDevHandle);
      if (u.sinfo->nextHandle) handles.insert(u.sinfo->nextHandle);
      delete u.sinfo;
    }
    // Rebuilding in place puts each entry back to its defaults while gScsi.users keeps pointing to
    // the same array.
    u.~ScsiUser();
    new (&u) ScsiUser();
  }
  for (HANDLE h : handles) ScsiNtCloseHandle(h);
  // Entry 0 carries the same mark as an ignored user and an address of 0xFF bytes; userCount then
  // starts at 1, so the first real user lands behind it.
  gScsi.users[0].state = 'f';
  std::memset(gScsi.users[0].address, 0xFF, 4);
  gScsi.userCount = 1;
  gScsi.scsiBusCount = 0;
}

// A field that is full has no ending zero, so max bounds the read.
TString ansiText(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  TString t;
  t.AssignAnsi(s, int(n));
  return t;
}

bool scsiAspiCheck() {
  DWORD info = gScsi.getAspiSupport ? gScsi.getAspiSupport() : 0;
  // The status is in bits 8 to 15 and the adapter count in the low byte: 0x0102 is status 1 with
  // two adapters. Without the library info is 0.
  if (((info >> 8) & 0xFF) != kAspiCompleted) {
    DebugLogf(kScsiLogInfo, "scsiAspiCheck: ASPI is not initialized!");
    return false;
  }
  if (ScsiLogGet()) DebugLogf(kScsiLogInfo, "scsiAspiCheck: ASPI is available with %d HAs!", int(info & 0xFF));
  return true;
}

void scsiBuildAspiUsers() {
  if (scsiInittedGet()) return;
  freshTable();
  int haCount = -1;
  for (int ha = 0; gScsi.userCount < kScsiMaxUsers && ha <= 255; ++ha) {
    SRB_HAInquiry inq{};
    inq.h.command = kAspiHaInquiry;
    inq.h.haId = uint8_t(ha);
    gScsi.sendAspi(&inq);
    if (inq.h.status == kAspiCompleted) {
      haCount = inq.HA_Count;
      if (haCount < 1) break;
      int targets = inq.HA_Unique[3];
      // A zero here is taken as 2 targets; 2, 8 and 16 are kept and other values become 8.
      if (targets == 0) targets = 2;
      else if (targets != 2 && targets != 8 && targets != 16) targets = 8;
      TString ident = ansiText(inq.HA_Identifier, sizeof inq.HA_Identifier);
      TString mark3 = scsiText("SEsd"_fc);
      bool atapi = ident == scsiText("SAtP"_fc) || ident == scsiText("SAtp"_fc) ||
                   (mark3.Length() && ident.Str().compare(0, mark3.Length(), mark3.Str()) == 0);
      int added = 0;
      for (int t = 0; t < targets && gScsi.userCount < kScsiMaxUsers; ++t) {
        // This id is the adapter's own, not a device's.
        if (t == inq.HA_SCSI_ID) continue;
        ScsiUser& u = gScsi.users[gScsi.userCount++];
        u.maxTransfer = GetLE32(inq.HA_Unique + 4);
        u.residual = (inq.HA_Unique[2] >> 1) & 1;
        u.hostId = inq.HA_SCSI_ID;
        u.busType = atapi ? 1 : 2;
        u.address[1] = uint8_t(ha);
        u.address[2] = uint8_t(t);
        ++added;
      }
      if (added) ++gScsi.scsiBusCount;
    } else if (haCount >= 0 && ha != haCount) {
      DebugLogf(kScsiLogFault, "ASPI error@HA_INQUIRY: invalid HA num 0x%x", ha);
    }
    // haCount is -1 until an adapter answers, so a failure at adapter 0 ends the loop. With
    // HA_Count 2 the numbers 0 to 2 are asked; the last is one past the end, so its failure is not
    // logged.
    if (haCount < 0 || ha + 1 > haCount) break;
  }
  if (gScsi.scsiBusCount == 0) {
    gScsi.aspi = false;
    gScsi.userCount = 0;
  }
}

void scsiBuildNTUsers() {
  if (scsiInittedGet()) return;
  freshTable();
  alignas(8) static thread_local uint8_t buf[kScsiInquiryRoom];
  for (int port = 0; port < kScsiMaxUsers && gScsi.userCount < kScsiMaxUsers; ++port) {
    TString name = scsiText("SNTp"_fc, port);
    HANDLE ph = ScsiNtCreateFile(name.GetBuffer());
    if (ph == INVALID_HANDLE_VALUE) {
      DebugLogf(kScsiLogDetail, "scsiNTBuildUsers: err %d no more scsi ports left, failed port %d",
                int(GetLastError()), port);
      break;
    }
    IO_SCSI_CAPABILITIES caps{};
    DWORD got = 0;
    if (!ScsiNtDeviceIoControl(ph, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &got)) {
      DebugLogf(kScsiLogDetail, "scsiNTBuildUsers: bus %d capabilities failed, err %d", port, int(GetLastError()));
      ScsiNtCloseHandle(ph);
      break;
    }
    std::memset(buf, 0, sizeof buf);
    if (!ScsiNtDeviceIoControl(ph, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got)) {
      DebugLogf(kScsiLogDetail, "scsiNTBuildUsers: bus %d inquiry failed, err %d", port, int(GetLastError()));
      ScsiNtCloseHandle(ph);
      break;
    }
    const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf);
    if (info->NumberOfBuses == 0) {
      ScsiNtCloseHandle(ph);
      continue;
    }
    bool atapi = scsiPvNTIsAtapiPort(port);
    bool shared = false;  // the port handle went to a user
    int added = 0;
    scsiNTWalkSlots(
        buf, atapi,
        [&](const ScsiNTSlot& slot) {
          if (gScsi.userCount >= kScsiMaxUsers) return false;
          const SCSI_INQUIRY_DATA* dev = slot.device;
          HANDLE classHandle = nullptr;
          // A device claimed by a class driver gets that driver's handle, which is looked up for
          // tapes and changers; other claimed types keep null and scsiDoIdent finds a handle when
          // needed. Unclaimed slots use the port's handle.
          bool claimed = dev && dev->DeviceClaimed;
          if (claimed) {
            const uint8_t address[4] = {0, uint8_t(port), uint8_t(slot.target), 0};
            classHandle = scsiPvNTFindDeviceByType(dev->InquiryData[0] & 0x1F, address);
            if (!classHandle)
              DebugLogf(kScsiLogDetail, "scsiNTBuildUsers: handle not found for claimed device at bus:id %d:%d",
                        port, slot.target);
          }
          ScsiUser& u = gScsi.users[gScsi.userCount++];
          scsiNTFillUser(u, caps.MaximumTransferLength, slot, port, atapi, claimed, claimed ? classHandle : ph);
          if (!claimed) shared = true;
          ++added;
          return true;
        },
        [&] {
          if (added) ++gScsi.scsiBusCount;
          // The count is per bus, and a port can have several; only buses that gained users are
          // counted.
          added = 0;
        });
    // Unclaimed users now own ph; if there are none, nobody would close it later.
    if (!shared) ScsiNtCloseHandle(ph);
  }
  if (gScsi.scsiBusCount == 0) {
    gScsi.nt = false;
    gScsi.userCount = 0;
  }
}

const SCSI_INQUIRY_DATA* inquiryAt(const uint8_t* buf, uint32_t offset) {
  // Assumes buf holds kScsiInquiryRoom bytes. Offset 0 ends a list, and a record not fully inside
  // the buffer is treated the same.
  if (offset == 0 || offset + sizeof(SCSI_INQUIRY_DATA) > kScsiInquiryRoom) return nullptr;
  return reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + offset);
}

bool scsiPvNTRegCheckBusType(int port, TString* driver) {
  if (!scsiIsNT()) return false;
  TString key;
  MsgWords w(port);
  key.SPrintf(TString(u"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port %~d"), w.w);
  char16_t buf[257];
  DWORD chars = 256;
  if (ScsiNtRegQueryString(key.GetBuffer(), u"Driver", buf, &chars) != 0) return false;
  *driver = TString(buf, chars);
  return true;
}

bool isAtapiDriver(const TString& name) {
  for (uint32_t key : {"SAtP"_fc, "SAtp"_fc, "Satp"_fc, "SEsd"_fc})
    if (name == scsiText(key)) return true;
  TString mark = scsiText("Satp"_fc);
  size_t at = mark.Length() ? name.Str().find(mark.Str()) : std::u16string::npos;
  return at != std::u16string::npos && at > 0;
}

// The log lines of the class-driver lookup, tape and changer.
struct ClassTexts {
  uint32_t key;
  // The log calls pass the device number and the error to end and failed, and the number, bus and
  // target to is and isNot, so the formats have to keep those arguments.
  const char* end;
  const char* failed;
  const char* is;
  const char* isNot;
};
const ClassTexts kTapeTexts = {"SNTt"_fc, "scsiPvNTFindDeviceByType: tape%d err %d, no more tape drvrs left",
                               "scsiPvNTFindDeviceByType: tape%d SCSI_GET_ADDRESS failed, err %d",
                               "scsiPvNTFindDeviceByType: tape%d is driver for bus:id %d:%d",
                               "scsiPvNTFindDeviceByType: tape%d not driver for bus:id %d:%d"};
const ClassTexts kChangerTexts = {"SNTc"_fc, "scsiPvNTFindDeviceByType: changer%d err %d, no more changer drvrs left",
                                  "scsiPvNTFindDeviceByType: changer%d SCSI_GET_ADDRESS failed, err %d",
                                  "scsiPvNTFindDeviceByType: changer%d is driver for bus:id %d:%d",
                                  "scsiPvNTFindDeviceByType: changer%d not driver for bus:id %d:%d"};

}  // namespace

HANDLE scsiPvNTFindDeviceByType(int type, const uint8_t* address) {
  if (type != 1 && type != 8) return nullptr;
  const ClassTexts& t = type == 1 ? kTapeTexts : kChangerTexts;
  for (int n = 0; n < kScsiMaxUsers; ++n) {
    TString name = scsiText(t.key, n);
    HANDLE h = ScsiNtCreateFile(name.GetBuffer());
    if (h == INVALID_HANDLE_VALUE) {
      DebugLogf(kScsiLogDetail, t.end, n, int(GetLastError()));
      return nullptr;
    }
    SCSI_ADDRESS a{};
    DWORD got = 0;
    if (!ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got)) {
      DebugLogf(kScsiLogDetail, t.failed, n, int(GetLastError()));
    } else if (a.PortNumber == address[1] && a.TargetId == address[2] && a.Lun == address[3]) {
      DebugLogf(kScsiLogDetail, t.is, n, int(address[1]), int(address[2]));
      // The handle is returned open and the caller takes it over; those that did not match are
      // closed.
      return h;
    } else {
      DebugLogf(kScsiLogDetail, t.isNot, n, int(address[1]), int(address[2]));
    }
    ScsiNtCloseHandle(h);
  }
  return nullptr;
}

bool scsiPvNTIsAtapiPort(int port) {
  TString driver;
  return scsiPvNTRegCheckBusType(port, &driver) && isAtapiDriver(driver);
}

void scsiNTFillUser(ScsiUser& u, uint32_t maxTransfer, const ScsiNTSlot& slot, int port, bool atapi, bool claimed,
                    HANDLE handle) {
  u.maxTransfer = std::min<uint32_t>(maxTransfer, 65536);
  u.residual = 1;
  u.hostId = uint8_t(slot.initiator);
  u.busType = atapi ? 1 : 2;
  u.address[1] = uint8_t(port);
  u.address[2] = uint8_t(slot.target);
  auto* si = new ScsiSinfo;
  si->nt = true;
  si->claimed = claimed ? 1 : 0;
  // The entry keeps this handle until freshTable closes it. Unclaimed users of one port hold the
  // same handle, and for a claimed user it may be null.
  si->ntDevHandle = handle;
  u.sinfo = si;
}

void scsiNTWalkSlots(const uint8_t* buf, bool atapi, const std::function<bool(const ScsiNTSlot&)>& visit,
                     const std::function<void()>& busDone) {
  const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf);
  // NumberOfBuses comes from the driver; the limit keeps BusData within the buffer.
  int buses = std::min<int>(info->NumberOfBuses,
                            int((kScsiInquiryRoom - offsetof(SCSI_ADAPTER_BUS_INFO, BusData)) / sizeof(SCSI_BUS_DATA)));
  bool going = true;
  for (int b = 0; b < buses && going; ++b) {
    const SCSI_BUS_DATA& bus = info->BusData[b];
    // An initiator id of 255 is read as 7, and that slot is skipped because it is the adapter
    // itself.
    int initiator = bus.InitiatorBusId == 255 ? 7 : bus.InitiatorBusId;
    int width = atapi ? 8 : 32;
    for (int k = 0; k < width && going; ++k) {
      if (k == initiator) continue;
      const SCSI_INQUIRY_DATA* rec = inquiryAt(buf, bus.InquiryDataOffset);
      const SCSI_INQUIRY_DATA* stop = nullptr;
      for (int guard = 0; rec && guard < 4096; ++guard) {
        stop = rec;
        if (rec->TargetId >= width) {
          // A record beyond the current width widens the bus: on ATAPI, target 9 turns 8 slots
          // into 16, and slots 8 to 15 are then walked as well.
          if (rec->TargetId < 16) width = 16;
          else if (rec->TargetId < 32) width = 32;
          else DEBUG_FAIL();
        }
        if (rec->Lun == 0 && rec->TargetId == k) break;
        rec = inquiryAt(buf, rec->NextInquiryDataOffset);
      }
      // If no record matched, stop is the last in the chain and may belong to another target,
      // hence the second comparison. An empty slot is visited with a null device.
      bool present = stop && stop->TargetId == k;
      if (present && stop->Lun != 0) continue;
      going = visit(ScsiNTSlot{b, k, initiator, present ? stop : nullptr});
    }
    // Also runs when visit has ended the walk, so users already added on this bus are counted.
    busDone();
  }
}

bool scsiInittedGet() { return getVar(&gInitted) != 0; }

bool scsiIsNT() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

int scsiOSMajor() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) ? int(v.dwMajorVersion) : 0;
}

bool scsiMgrAssert(int user) {
  if (user >= 1 && user < gScsi.userCount && gScsi.users) return true;
  DEBUG_FAIL();
  return false;
}

TString scsiText(uint32_t key, intptr_t a, intptr_t b) {
  // The loaded text is the format; a and b may be numbers or, as in ScsiUIAddrLocation, the
  // address of a TString that outlives the call.
  TString format = LoadKString(kScsiGroup, key);
  MsgWords w(a, b);
  TString out;
  out.SPrintf(format, w.w);
  return out;
}

HANDLE scsiPvNTFindPortHandle(int bus) {
  for (int i = 1; i < gScsi.userCount; ++i) {
    const ScsiUser& u = gScsi.users[i];
    // Unclaimed users hold the port's own handle; claimed ones hold a class driver's or none. The
    // caller borrows it and must not close it.
    if (u.sinfo && u.sinfo->nt && !u.sinfo->claimed && u.address[1] == bus && u.sinfo->ntDevHandle)
      return u.sinfo->ntDevHandle;
  }
  return nullptr;
}

int ScsiInit(int allowAspi) {
  if (scsiInittedGet()) return 0;
  gLinks.Bind();
  bool nt = scsiIsNT();
  if (nt && ProgGetOption("NTpt"_fc)) {
    gScsi.nt = true;
    scsiBuildNTUsers();
  }
  // gScsi.nt is false here also when the first NT build found no bus, so ASPI gets its turn then.
  if (!gScsi.nt && allowAspi && scsiAspiCheck()) {
    gScsi.aspi = true;
    scsiBuildAspiUsers();
  }
  if (!gScsi.aspi && !gScsi.nt) {
    if (nt) {
      gScsi.nt = true;
      scsiBuildNTUsers();
    }
    if (!gScsi.aspi && !gScsi.nt) return -1;
  }
  // Taken before the Plug-and-Play scan, so it marks where the transport's own users end.
  gScsi.scsiuserCount = gScsi.userCount;
  if (nt && scsiOSMajor() >= 5) {
    gScsi.pnpusers = scsiPvNTScanUSBFW(gScsi.scsiuserCount);
    DebugLogf(kScsiLogInfo, "ScsiInit: pnpusers %d, scsiusers %d, users %d", gScsi.pnpusers, gScsi.scsiuserCount,
              gScsi.userCount);
  }
  if (!gScsi.log) gScsi.log = new ScsiLogState[kScsiMaxUsers];
  for (int i = 0; i < kScsiMaxUsers; ++i) gScsi.log[i] = ScsiLogState();
  // Set last, since both builds return at once when it is already set.
  scsiInittedSet(1);
  return 0;
}

int ScsiLogSet() { return updateVar(&gLogging, DebugLogTest(kScsiLogInfo) ? 1 : 0); }

int ScsiLogGet() { return getVar(&gLogging); }

void scsiForget() {
  if (gScsi.users) {
    // Closes the handles and frees each ScsiSinfo, which has to happen before the array goes.
    freshTable();
    delete[] gScsi.users;
  }
  delete[] gScsi.log;
  ScsiModule fresh;
  // gLinks binds only once, so the entry points have to survive the reset, or a later ScsiInit
  // would find no ASPI.
  fresh.getAspiSupport = gScsi.getAspiSupport;
  fresh.sendAspi = gScsi.sendAspi;
  gScsi = fresh;
  scsiInittedSet(0);
  updateVar(&gLogging, 0);
}
