// Mac client wire records: byte-order templates, the hand swaps of the connection
// records and the Mac OS error map.
#include "hfsdisk/macwire.h"

#include <cstring>

#include "hostio/endian.h"
#include "spine/debuglog.h"
#include "windows/winsys.h"

using hostio::ChangeEndian;

// Turns the Mac client's records between wire and host byte order, in place, and translates Mac OS
// error codes into the program's own. Swapping is its own inverse, so one routine serves both
// directions, but it must run exactly once per crossing: a second call puts the record back in the
// order it came from. The templates and hand swaps go by field position and width, so these
// assertions hold the structs to the wire layout and stop the build when a field moves or padding
// appears.
static_assert(sizeof(KiteRsrcHdr) == 8 && sizeof(KiteServInfo) == 36 && sizeof(KiteRsrcInfo) == 12);
static_assert(sizeof(RFXferTiming) == 16 && sizeof(KiteCountdownSpec) == 256);
static_assert(sizeof(MacFInfo) == 16 && sizeof(MacFXInfo) == 16 && sizeof(RFDataHash) == 8);
static_assert(sizeof(MacBootInfo) == 1088 && sizeof(RFFileData) == 40 && sizeof(RFStampData) == 40);
static_assert(sizeof(MacFileData) == 68 && sizeof(MacFileInfo) == 136 && sizeof(MacDirInfo) == 136);
static_assert(sizeof(RFFileBegin) == 204 && sizeof(RFDumpInfo) == 140 && sizeof(RFDirSet) == 140);
static_assert(sizeof(RFDirResult) == 8 && sizeof(HfsDiskDirScan) == 16 && sizeof(HfsDiskNodeScan) == 12);
static_assert(sizeof(MacAccessInfo) == 280 && sizeof(MacPrivInfo) == 48 && sizeof(RFVolItem) == 12);
static_assert(sizeof(HfsDiskData) == 36 && sizeof(HfsDiskInfo) == 212 && sizeof(RFVolInfo) == 224);
// The templates count bytes from the start of the record. For a file record 4w, 5l and 2w take 8 +
// 20 + 4 = 32 bytes, which puts nodeWord3 at 32; the next five longs end at 52, where extFlags
// begins.
static_assert(offsetof(MacFileInfo, nodeWord3) == 32 && offsetof(MacFileInfo, extFlags) == 52);
static_assert(offsetof(MacFileInfo, extFinder) == 72 && offsetof(MacFileInfo, name) == 104);
static_assert(offsetof(MacDirInfo, access) == 32 && offsetof(MacDirInfo, folderWord) == 46);
static_assert(offsetof(MacDirInfo, mode) == 54 && offsetof(MacDirInfo, extFinder) == 72);
static_assert(offsetof(MacFileData, position) == 28 && offsetof(MacFileData, name) == 36);
static_assert(offsetof(MacPrivInfo, result) == 10 && offsetof(MacPrivInfo, name) == 12);
// In the disk record the fields before l128 add up to 24 + 20 + 12 + 2 + 2 + 32 + 34 + 2 = 128
// bytes. The creation date and the 28-byte name then lead to tail at 160.
static_assert(offsetof(HfsDiskInfo, topName) == 60 && offsetof(HfsDiskInfo, l128) == 128);
static_assert(offsetof(HfsDiskInfo, tail) == 160);

// ---- Connection records ----

KiteRsrcHdr::KiteRsrcHdr() { std::memset(this, 0, sizeof *this); }
void KiteRsrcHdr::netimport() {
  tag = hostio::SwapUint32(tag);
  unpacked = hostio::SwapUint32(unpacked);
}
void KiteRsrcHdr::netexport() { netimport(); }

KiteServInfo::KiteServInfo() { std::memset(this, 0, sizeof *this); }
// Only the two words are swapped. The service text is single bytes, which have no byte order.
void KiteServInfo::netimport() {
  setWord = hostio::SwapUint16(setWord);
  setVersion = hostio::SwapUint16(setVersion);
}
void KiteServInfo::netexport() { netimport(); }

KiteRsrcInfo::KiteRsrcInfo() { std::memset(this, 0, sizeof *this); }
void KiteRsrcInfo::netimport() {
  type = hostio::SwapUint32(type);
  id = hostio::SwapUint16(id);
  size = hostio::SwapUint16(size);
  length = hostio::SwapUint16(length);
  zero = hostio::SwapUint16(zero);
}
void KiteRsrcInfo::netexport() { netimport(); }

RFXferTiming::RFXferTiming() { std::memset(this, 0, sizeof *this); }
void RFXferTiming::netimport() {
  micros = hostio::SwapUint32(micros);
  for (uint32_t& w : other) w = hostio::SwapUint32(w);
}
void RFXferTiming::netexport() { netimport(); }

KiteCountdownSpec::KiteCountdownSpec() { std::memset(this, 0, sizeof *this); }
void KiteCountdownSpec::SetMessage(const TString& text) {
  // Clearing the whole field first keeps the tail of an earlier, longer message off the wire.
  std::memset(message, 0, sizeof message);
  char work[kMaxMessage + 1] = {};
  int n = 0;
  // The cap is applied to the size_t length before the cast, so a huge length cannot turn negative
  // as an int.
  const int units = int(text.Length() > size_t(kMaxMessage) ? kMaxMessage : text.Length());
  // An empty text skips the call, because WideCharToMultiByte treats a count of 0 as an error; n
  // stays 0 and an empty counted string results.
  if (units > 0)
    n = WideCharToMultiByte(CP_ACP, 0, text.GetBuffer(), units, work, kMaxMessage, nullptr, nullptr);
  if (n < 0) n = 0;
  if (n > kMaxMessage) n = kMaxMessage;
  // With a single-byte code page a text of 300 characters gives units 250 and n 250. The length
  // byte holds 250, bytes 1 to 250 hold the text, and message[251] stays zero.
  message[0] = uint8_t(n);
  std::memcpy(message + 1, work, size_t(n));
}
void KiteCountdownSpec::netimport() { value = hostio::SwapUint32(value); }
void KiteCountdownSpec::netexport() { netimport(); }

// ---- Volume-operation records ----

void MacFInfo::Marshall() { ChangeEndian(this, "2lw2ww"); }
void MacFXInfo::Marshall() { ChangeEndian(this, "4w2bwl"); }
void RFDataHash::Marshall() { ChangeEndian(this, "2l"); }
// The boot blocks pass as raw bytes; only the sixteen longs after them are turned.
void MacBootInfo::Marshall() { ChangeEndian(this, "1024b8l8l"); }
void RFFileData::Marshall() { ChangeEndian(this, "2l32b"); }
void RFStampData::Marshall() { ChangeEndian(this, "2l32b"); }
void MacFileData::Marshall() { ChangeEndian(this, macwire::kFileData); }
void MacFileInfo::Marshall() { ChangeEndian(this, macwire::kFileInfo); }
// Files and folders both keep extFinder at 72 with 16 bytes, but the shapes differ: "2wl2wl" here
// against "4w2bwl" for a file. Running the wrong template over a record scrambles those bytes
// although the sizes agree.
void MacDirInfo::Marshall() { ChangeEndian(this, macwire::kDirInfo); }
// The parts convert themselves one after the other. This works because 68 + 136 is the asserted
// 204, so no padding lies between them.
void RFFileBegin::Marshall() {
  data.Marshall();
  info.Marshall();
}
void RFDumpInfo::Marshall() {
  // The template covers just the leading long; info follows at offset 4 and brings its own
  // template.
  ChangeEndian(this, "l");
  info.Marshall();
}
void RFDirSet::Marshall() {
  ChangeEndian(this, "2w");
  info.Marshall();
}
void RFDirResult::Marshall() { ChangeEndian(this, "2wl"); }
void HfsDiskDirScan::Marshall() { ChangeEndian(this, "2wl2wl"); }
void HfsDiskNodeScan::Marshall() { ChangeEndian(this, "2l2w"); }
void MacAccessInfo::Marshall() { ChangeEndian(this, "2w5l256b"); }
// The template ends after 8 + 4 + 34 = 46 bytes, so the two tail bytes of the 48 are not touched.
void MacPrivInfo::Marshall() { ChangeEndian(this, "2l2w34b"); }
void RFVolItem::Marshall() { ChangeEndian(this, "3l"); }
void HfsDiskData::Marshall() { ChangeEndian(this, "2l28b"); }
void HfsDiskInfo::Reset() { std::memset(this, 0, sizeof *this); }
void HfsDiskInfo::Marshall() { ChangeEndian(this, macwire::kDiskInfo); }
void RFVolInfo::Marshall() {
  item.Marshall();
  info.Marshall();
}

// ---- Mac OS errors ----

namespace {
// Program code, Mac OS code, 0; a program code of 0 counts as not found.
struct MacErrorRow {
  int32_t program, mac;
  int32_t unused = 0;
};
// The rows are not sorted, and their order matters only where a Mac code appears more than once:
// the first row with a nonzero program code wins. Several Mac codes may share one program code, as
// -43, -120, -5012 and -5029 all give -1101, so the mapping cannot be reversed.
constexpr MacErrorRow kMacErrors[] = {
    {0, -27}, {-1107, -19}, {-1108, -20}, {-1109, -23}, {-1017, -25}, {-1015, -27}, {-1015, -27},
    {-1104, -28}, {-1018, -29}, {-1118, -33}, {-1115, -34}, {-1102, -35}, {-1110, -36},
    {-1013, -37}, {-1100, -38}, {-1114, -39}, {-1105, -40}, {-1018, -41}, {-1112, -42},
    {-1101, -43}, {-1103, -44}, {-1017, -45}, {-1103, -46}, {-1020, -47}, {-1014, -48},
    {-1108, -49}, {-1010, -50}, {-1109, -51}, {-1102, -53}, {-1017, -54}, {-1102, -56},
    {-1102, -57}, {-1017, -61}, {-1105, -80}, {-1106, -81}, {-1018, -108}, {-1101, -120},
    {-1102, -124}, {-1123, -127}, {-1018, -620}, {-1020, -1071}, {-1015, -1072}, {-1109, -1277},
    {-1017, -5000}, {-1119, -5007}, {-1115, -5008}, {-1114, -5009}, {-1020, -5010},
    {-1101, -5012}, {-1017, -5013}, {-1010, -5019}, {-1112, -5026}, {-1101, -5029},
    {-1020, -5031}, {-1017, -5042}, {0, -200}, {0, -201}, {0, -128}, {0, -1}, {0, -2}, {0, -3},
    {0, -4}, {0, -5}, {0, -8}, {0, -17}, {0, -18}, {0, -21}, {0, -22}, {0, -24}, {0, -26},
    {0, -30}, {0, -360}, {0, -400}, {0, -52}, {0, -55}, {0, -58}, {0, -59}, {0, -60}, {0, -64},
    {0, -65}, {0, -66}, {0, -67}, {0, -68}, {0, -69}, {0, -70}, {0, -71}, {0, -72}, {0, -73},
    {0, -74}, {0, -75}, {0, -76}, {0, -77}, {0, -78}, {0, -79}, {0, -82}, {0, -83}, {0, -84},
    {0, -85}, {0, -86}, {0, -87}, {0, -88}, {0, -89}, {0, -90}, {0, -100}, {0, -102}, {0, -109},
    {0, -117}, {0, -121}, {0, -122}, {0, -123}, {0, -185}, {0, -186}, {0, -188}, {0, -189},
    {0, -190}, {0, -192}, {0, -193}, {0, -194}, {0, -195}, {0, -196}, {0, -197}, {0, -198},
    {0, -199}, {0, -1027}, {0, -1028}, {0, -1029}, {0, -1066}, {0, -1067}, {0, -1068}, {0, -1069},
    {0, -1070}, {0, -1073}, {0, -1074}, {0, -1075}, {0, -1096}, {0, -1097}, {0, -1098},
    {0, -1099}, {0, -1300}, {0, -1301}, {0, -1302}, {0, -1303}, {0, -1304}, {0, -1305},
    {0, -1306}, {0, -1307}, {0, -3102}, {0, -5001}, {0, -5002}, {0, -5003}, {0, -5004},
    {0, -5005}, {0, -5006}, {0, -5011}, {0, -5014}, {0, -5015}, {0, -5016}, {0, -5017},
    {0, -5018}, {0, -5020}, {0, -5021}, {0, -5022}, {0, -5023}, {0, -5024}, {0, -5025},
    {0, -5027}, {0, -5028}, {0, -5030}, {0, -5032}, {0, -5033}, {0, -5034}, {0, -5035},
    {0, -5036}, {0, -5037}, {0, -5038}, {0, -5039}, {0, -5040}, {0, -5041}, {0, -5043},
    {0, -5044}, {0, -5500}, {0, -5501}, {0, -5502}, {0, -32615},
};
constexpr unsigned kLogMapped = 0x607;   // 'Vols', level 7
constexpr unsigned kLogUnknown = 0x602;  // 'Vols', level 2
}  // namespace

int32_t MapMacError(int32_t macCode) {
  if (macCode == 0) return 0;
  for (const MacErrorRow& row : kMacErrors) {
    // Rows with program 0 are passed over and do not end the search. For -27 the first row holds
    // 0, so the scan goes on and returns -1015; for -128 the only row holds 0, so the scan runs
    // out and the answer is -1002.
    if (row.mac != macCode || row.program == 0) continue;
    DebugLogf(kLogMapped, "MapError: mapped macintosh error %d to %E\n", intptr_t(macCode),
              intptr_t(row.program));
    return row.program;
  }
  // A nonzero Mac code therefore never comes back as 0, which a caller would take for success.
  DebugLogf(kLogUnknown, "MapMacError: unknown macintosh error %d\n", intptr_t(macCode));
  return -1002;
}
