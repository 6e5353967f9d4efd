// SCSI identification, short addresses and locations, the transport's name,
// and the ignored devices (block 'ScIG', SCSIIGNORES.md).
#include <algorithm>
#include <cstring>

#include "spine/debuglog.h"
#include "spine/fourchar.h"
#include "spine/progstate.h"
#include "spine/scsiusers.h"

namespace {

// Identifies devices, writes their addresses as text and marks or lists the ignored ones, for the
// most part by index into the shared table gScsi.users. ScsiGetIdent drives identification:
// scsiDoIdent gets INQUIRY data from the device or from what the port kept, and the outcome lands
// in the user's identified flag, which ScsiUsed, ScsiUIEnum and ScsiAddrInfo read afterwards. The
// table must be built first, and real users start at 1. The ignore list is kept apart from the
// table, in a saved block with its own header.
constexpr uint32_t kIgnoresKey = "ScIG"_fc;
constexpr uint32_t kIgnoresTag = "SCI."_fc;
constexpr int16_t kIgnoresVersion = 256;
// Persist header, then a 4-byte count, then the flags: ScsiIgnoresGet and ScsiIgnoresSet each work
// out these offsets for themselves, so the layout has to change in both.
constexpr int kIgnoresBlock = 80;

bool inRange(int user) { return gScsi.users && user >= 1 && user < gScsi.userCount; }

bool isPnpUser(const ScsiUser& u) { return u.pnpKind != 0; }

// INQUIRY for length bytes, asked up to five times while busy or checking.
int inquire(int user, ScsiIdentData* out, uint32_t length) {
  // The allocation length is a single byte of the command, so length has to stay below 256; the
  // callers here ask for 68 at most.
  uint8_t cdb[6] = {0x12, 0, 0, 0, uint8_t(length), 0};
  int r = 0;
  for (int i = 0; i < 5; ++i) {
    r = ScsiInput(user, 30000, cdb, length, out->bytes);
    if (r != 8 && r != kScsiCheckCondition) break;
  }
  return r;
}

// The INQUIRY data the port kept for the user's target.
int scsiPvNTRegCheckIdent(int user, HANDLE port, ScsiIdentData* out) {
  const ScsiUser& u = gScsi.users[user];
  alignas(8) static thread_local uint8_t buf[4096];
  std::memset(buf, 0, sizeof buf);
  DWORD got = 0;
  if (!ScsiNtDeviceIoControl(port, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got)) {
    DebugLogf(kScsiLogDetail, "scsiPvNTRegCheckIdent: bus %d inquiry failed, err %d", int(u.address[1]),
              int(GetLastError()));
    return kScsiNothingThere;
  }
  const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf);
  if (info->NumberOfBuses == 0) {
    DebugLogf(kScsiLogDetail, "scsiPvNTRegCheckIdent: bus %d inquiry failed, no bus available", int(u.address[1]));
    return kScsiNothingThere;
  }
  std::memset(out->bytes, 0, sizeof out->bytes);
  for (int b = 0; b < info->NumberOfBuses && b < 64; ++b) {
    uint32_t at = info->BusData[b].InquiryDataOffset;
    // Offset 0 ends the chain, a record that would run past buf stops it, and guard ends one that
    // loops back on itself.
    for (int guard = 0; at && at + sizeof(SCSI_INQUIRY_DATA) <= sizeof buf && guard < 4096; ++guard) {
      const auto* rec = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + at);
      if (rec->Lun == 0 && rec->TargetId == u.address[2]) {
        size_t n = std::min<size_t>({rec->InquiryDataLength, sizeof out->bytes,
                                     sizeof buf - at - offsetof(SCSI_INQUIRY_DATA, InquiryData)});
        std::memcpy(out->bytes, rec->InquiryData, n);
        return 0;
      }
      at = rec->NextInquiryDataOffset;
    }
  }
  return 0;
}

int scsiDoIdent(int user, ScsiIdentData* out) {
  ScsiUser& u = gScsi.users[user];
  // A claimed NT user without its own handle borrows one for this call: the volume's, through
  // which the normal INQUIRY path then runs, or else the port's, which only yields kept data.
  if (scsiIsNT() && (gScsi.nt || isPnpUser(u)) && u.sinfo && u.sinfo->claimed && !u.sinfo->ntDevHandle) {
    if (HANDLE vol = scsiPvNTFindVolDeviceByAddr(user)) {  // the device's volume, for this identification
      // With the handle set, the nested call fails the test above and goes straight to INQUIRY. It
      // is cleared again before vol is closed, so no stale handle stays in the table.
      u.sinfo->ntDevHandle = vol;
      int r = scsiDoIdent(user, out);
      u.sinfo->ntDevHandle = nullptr;
      ScsiNtCloseHandle(vol);
      return r;
    }
    // This handle still belongs to an unclaimed user on the same bus, so unlike vol it must not be
    // closed here.
    HANDLE port = scsiPvNTFindPortHandle(u.address[1]);
    if (!port) return kScsiNothingThere;
    u.sinfo->ntDevHandle = port;
    int r = scsiPvNTRegCheckIdent(user, port, out);
    u.sinfo->ntDevHandle = nullptr;
    return r;
  }
  std::memset(out->bytes, 0, sizeof out->bytes);
  int r = inquire(user, out, 6);
  if (r == 0 && out->bytes[4] == 0) {
    if (out->bytes[0] == 0xA5 || out->bytes[1] == 0xFA) return kScsiNothingThere;
    out->bytes[4] = 31;
  }
  if (r == 0 && out->bytes[4] > 0) {
    uint32_t additional = out->bytes[4];
    ScsiClockSleep(67);
    // Byte 4 does not count the first five bytes: 31 makes 36 in all, while 91 would make 96 and
    // is cut to 68. Bus type 1 gets 36 whatever it reports.
    uint32_t length = u.busType == 1 ? 36 : std::min<uint32_t>(additional + 5, 68);
    r = inquire(user, out, length);
    if (r != 0) r = inquire(user, out, 36);
  }
  return r;
}

}  // namespace

TString scsiShortAddress(int user) {
  TString text;
  ScsiAddrToStr(user, &text);
  return text;
}

int ScsiEnum(int user) {
  if (user >= 0 && user + 1 < gScsi.userCount) return user + 1;
  return 0;
}

int ScsiUIEnum(int user) {
  int n = ScsiEnum(user);
  if (n == 0) return 0;
  // Targets up to 7 are shown at first; an identified device at target 9 on the same bus widens
  // that to 15, so its unidentified neighbours up to 15 can appear too.
  int width = 7;
  uint8_t bus = gScsi.users[n].address[1];
  for (int i = 1; i < gScsi.userCount; ++i) {
    const ScsiUser& u = gScsi.users[i];
    if (u.address[1] > bus) break;
    if (u.address[1] != bus || !u.identified || u.address[2] <= width) continue;
    if (u.address[2] <= 15) width = 15;
    else if (u.address[2] <= 31) width = 31;
    else DEBUG_FAIL();
  }
  return gScsi.users[n].address[2] <= width ? n : 0;
}

int ScsiUsed(int user) {
  if (!scsiMgrAssert(user)) return 0;
  const ScsiUser& u = gScsi.users[user];
  if (u.state == 'f') return 'f';
  if (u.state == 0 && !u.identified) return 1;
  return u.state;
}

int ScsiGetIdent(int user, ScsiIdentData* out) {
  if (!out || !scsiMgrAssert(user)) return kScsiNoTransport;
  ScsiUser& u = gScsi.users[user];
  int r = scsiDoIdent(user, out);
  if (r == 0) {
    u.identified = 1;
    return 0;
  }
  std::memset(out->bytes, 0, sizeof out->bytes);
  if (r == kScsiNothingThere) u.identified = 0;
  // These results count as a device being present, so the caller gets success with zeroed data.
  // Errors other than these and kScsiNothingThere leave identified as it was.
  if (r == 2 || r == 8 || r == kScsiCheckCondition || r == kScsiTargetStatus || r == -323 || r == -328) {
    u.identified = 1;
    return 0;
  }
  return r;
}

void ScsiAddrToStr(int user, TString* text) {
  if (!text || !scsiMgrAssert(user)) return;
  const ScsiUser& u = gScsi.users[user];
  MsgWords w;
  if (isPnpUser(u)) {
    if (u.busType != 3 && u.busType != 4) return;
    static const char16_t* const kForms[] = {u"?:%~d", u"CD:%~d", u"T:%~d", u"L:%~d"};
    // For Plug-and-Play users hostId holds the class device number, so a CD drive with number 2
    // reads CD:2.
    w = MsgWords(int(u.hostId));
    text->SPrintf(TString(kForms[u.pnpKind <= 3 ? u.pnpKind : 0]), w.w);
  } else if (gScsi.scsiBusCount < 2) {
    w = MsgWords(int(u.address[2]));
    text->SPrintf(TString(u"%~d"), w.w);
  } else {
    w = MsgWords(int(u.address[1]), int(u.address[2]));
    text->SPrintf(TString(u"%~d:%~d"), w.w);
  }
}

int ScsiAddrInfo(int user, ScsiInfo* info) {
  if (!info || !inRange(user)) return -1;
  const ScsiUser& u = gScsi.users[user];
  *info = ScsiInfo{};
  info->bus = u.address[1];
  info->target = u.address[2];
  info->identified = u.identified;
  info->transport = u.transport;
  info->openArg = u.openArg;
  info->state = u.state;
  info->busType = u.busType;
  if (u.sinfo) {
    info->hostId = uint8_t(u.sinfo->hostId);
    info->maxTransfer = u.sinfo->maxTransfer;
  }
  return 0;
}

void ScsiUIAddrLocation(int user, TString* text, int driveForm) {
  if (!text || !scsiMgrAssert(user)) return;
  const ScsiUser& u = gScsi.users[user];
  // Its address is passed as a format argument below, so addr has to live until scsiText returns.
  TString addr = scsiShortAddress(user);
  uint32_t key = 0;
  switch (u.busType) {
    case 3:
    case 4:
      if (driveForm && u.pnpKind == 1) return;  // drive letters come with the volume services
      key = u.busType == 3 ? "Frwr"_fc : "USBi"_fc;
      break;
    case 1:
    case 2:
      if (driveForm) {
        *text = scsiText("ScsL"_fc, u.address[1], u.address[2]);
        return;
      }
      key = u.busType == 2 ? "Scsi"_fc : "Atpi"_fc;
      break;
    default:
      return;
  }
  *text = scsiText(key, reinterpret_cast<intptr_t>(&addr));
}

int ScsiGetName(int user, TString* text) {
  if (user < 0) {
    if (text) *text = scsiText(gScsi.aspi ? "SAsp"_fc : gScsi.nt ? "SNTs"_fc : "SNon"_fc);
    return 0;
  }
  if (!scsiMgrAssert(user)) return 0;
  if (text) text->Clear();
  return gScsi.users[user].state == 'd' ? 1 : 0;
}

void ScsiIgnore(int user) {
  if (scsiMgrAssert(user)) gScsi.users[user].state = 'f';
}

int ScsiIgnoresGet(ScsiIgnores* list, int size) {
  if (!list || size < kScsiIgnoresSize) return -1;
  uint8_t block[kIgnoresBlock] = {};
  int r = ProgLoadBlock(int(kIgnoresKey), block, kIgnoresBlock);
  if (r) return r;
  // The list is written only after the block passes this check, so on a failure the caller's
  // values stay as they were.
  r = _checkpersist(block, kIgnoresTag, uint16_t(kIgnoresVersion), uint16_t(kIgnoresVersion));
  if (r == 0) {
    list->count = int32_t(GetLE32(block + kPersistHeaderSize));
    std::memcpy(list->flags, block + kPersistHeaderSize + 4, sizeof list->flags);
  }
  return r;
}

int ScsiIgnoresSet(const ScsiIgnores* list, int size) {
  if (!list || size < kScsiIgnoresSize) return -1;
  uint8_t block[kIgnoresBlock] = {};
  _initpersist(block, kIgnoresTag, kIgnoresVersion, kIgnoresVersion);
  PutLE32(block + kPersistHeaderSize, uint32_t(list->count));
  std::memcpy(block + kPersistHeaderSize + 4, list->flags, sizeof list->flags);
  ProgSaveBlock(int(kIgnoresKey), block, kIgnoresBlock);
  return 0;
}
