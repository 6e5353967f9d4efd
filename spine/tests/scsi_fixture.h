// Shared set-up of the SCSI transport tests: a fake backend, the texts, the
// options and block hooks, a test clock and a capture of the command log.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "scsi/scsibackend.h"
#include "spine/fourchar.h"
#include "spine/progstate.h"
#include "spine/scsiusers.h"
#include "windows/winsys.h"

namespace scsitest {

// Puts the transport under test on substitutes: text, option, block and log hooks that work on the
// globals below, and a fake backend owned by the test object. SetUp installs the hooks and empties
// the globals; a test then sets gNTpt and the fake before ScsiInit builds the user table, and
// userAt turns a bus and target into a table index. TearDown drops the table and takes the hooks
// and the backend out again, since both are registered globally and would outlast the test object.
inline int gNTpt = 0;
inline std::map<int, std::vector<uint8_t>> gBlocks;
inline std::vector<std::string> gLines;

inline bool texts(int group, uint32_t key, std::u16string* out) {
  static const std::map<uint32_t, std::u16string> kTexts = {
      {"SAsp"_fc, u"ASPI"},         {"SNTs"_fc, u"NT SCSI pass-through"}, {"SNon"_fc, u"None"},
      {"SAtP"_fc, u"ATAPI"},        {"SAtp"_fc, u"Atapi"},                {"Satp"_fc, u"atapi"},
      {"SEsd"_fc, u"ESDI"},         {"SNTp"_fc, u"\\\\.\\Scsi%~d:"},      {"SNTt"_fc, u"\\\\.\\Tape%~d"},
      {"SNTc"_fc, u"\\\\.\\Changer%~d"}, {"Frwr"_fc, u"FireWire %s"},     {"USBi"_fc, u"USB %s"},
      {"Scsi"_fc, u"SCSI %s"},      {"Atpi"_fc, u"ATAPI %s"},             {"ScsL"_fc, u"Bus %~d, ID %~d"},
      {"SNTv"_fc, u"\\\\.\\%s"},     {"SCDD"_fc, u"\\Device\\CdRom"},    {"SNTd"_fc, u"\\\\.\\CdRom%~d"},
      {"SUEN"_fc, u"USBSTOR"},      {"S1EN"_fc, u"SBP2"}};
  auto it = kTexts.find(key);
  if (group != kScsiGroup || it == kTexts.end()) return false;
  *out = it->second;
  return true;
}
inline int option(unsigned key) { return key == "NTpt"_fc ? gNTpt : 0; }
// A block never saved gives -1 and leaves the buffer untouched. Otherwise the smaller of the two
// sizes is copied: 8 saved bytes read into 12 leave the last 4 as the caller had them.
inline int loadBlock(int id, void* buffer, int size) {
  auto it = gBlocks.find(id);
  if (it == gBlocks.end()) return -1;
  std::memcpy(buffer, it->second.data(), std::min<size_t>(size_t(size), it->second.size()));
  return 0;
}
inline int saveBlock(int id, const void* buffer, int size) {
  auto* p = static_cast<const uint8_t*>(buffer);
  gBlocks[id].assign(p, p + size);
  return 0;
}
inline void writer(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  gLines.push_back(line.ToUtf8());
}

inline ScsiDeviceSpec device(int port, int target, uint8_t type, const char* product) {
  ScsiDeviceSpec d;
  d.port = port;
  d.target = target;
  d.inquiry = ScsiMakeInquiry(type, "KESTRUM", product, "0100");
  return d;
}

// Log lines holding needle.
inline int countLines(const char* needle) {
  int n = 0;
  // Counts lines, not hits: a line holding needle twice adds one.
  for (const std::string& l : gLines) n += l.find(needle) != std::string::npos;
  return n;
}

// INQUIRY pads its text fields with spaces, so the end is trimmed: from 8 and n 8 over "IET" and
// five spaces give "IET". The n bytes at from must lie inside id.bytes.
inline std::string identText(const ScsiIdentData& id, int from, int n) {
  std::string s(reinterpret_cast<const char*>(id.bytes) + from, size_t(n));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace scsitest

// Every test starts with no table; the fake has one port of a SCSI adapter.
class ScsiTest : public KernelTest {
 protected:
  ScsiFakeBackend fake;

  void SetUp() override {
    KernelTest::SetUp();
    scsiForget();
    RMSetTextSource(scsitest::texts);
    HookProgGetOption(scsitest::option);
    HookProgLoadBlock(scsitest::loadBlock);
    HookProgSaveBlock(scsitest::saveBlock);
    DebugLogSetWriter(scsitest::writer);
    scsitest::gNTpt = 0;
    scsitest::gBlocks.clear();
    scsitest::gLines.clear();
    WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    ScsiClockSetVirtual(true);
    ScsiPortSpec port;
    port.identifier = "KESTRUM HBA";
    port.driver = u"kscsi";
    fake.ports = {port};
    ScsiSetBackend(&fake);
  }
  void TearDown() override {
    scsiForget();
    ScsiSetBackend(nullptr);
    ScsiClockSetVirtual(false);
    DebugLogSetWriter(nullptr);
    // Takes back what logOn raised: 0x406 and 0x400 differ only in the low digit, the level.
    DebugLogSet(0x400, "TRot"_fc);
    HookProgGetOption(nullptr);
    HookProgLoadBlock(nullptr);
    HookProgSaveBlock(nullptr);
    RMSetTextSource(nullptr);
  }
  // The user at bus:target, or 0.
  static int userAt(int bus, int target) {
    // Starts at 1 because 0 is the answer for no match.
    for (int i = 1; i < gScsi.userCount; ++i)
      if (gScsi.users[i].address[1] == bus && gScsi.users[i].address[2] == target) return i;
    return 0;
  }
  // Starts on ASPI (aspi) or the NT pass-through and opens the user at 0:target.
  int openAt(bool aspi, int target) {
    // Both settings must be in place before ScsiInit, which builds the table on the chosen
    // transport. The checks are EXPECT because ASSERT needs a void function, so a missing target
    // still goes on to ScsiOpen as user 0.
    fake.aspi = aspi;
    scsitest::gNTpt = aspi ? 0 : 1;
    EXPECT_EQ(ScsiInit(1), 0);
    int user = userAt(0, target);
    EXPECT_NE(user, 0);
    EXPECT_EQ(ScsiOpen(user, 0), 0);
    return user;
  }
  void logOn() {
    DebugLogSet(0x406, "TRot"_fc);
    ScsiLogSet();
  }
};
