// What the client volume sends, over a transaction double that logs each call:
// folders only when they change, and the limit of files in flight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network.h"
#include "spine/tests/kernel_fixture.h"
#include "windisk/vrem.h"

using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

// Shared by the handlers, which have no test object to write to; SetUp empties it.
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}
std::string Tag(uint32_t t) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += char(t >> (8 * i));
  return s;
}

// The bodies are ignored: these tests check which messages go out and in what order.
intptr_t tranSend(ModuleData*, uint32_t tag, const void*, int32_t) {
  Log().push_back(Tag(tag));
  return 0;
}
intptr_t tranStream(ModuleData*, const void*, int32_t) {
  Log().push_back("stream");
  return 0;
}
intptr_t tranFlush(ModuleData*) {
  Log().push_back("nFsh");
  return 0;
}
// Stands in for both the stop and the wait for the end. Neither is logged, so the expected lists
// hold just what is sent or flushed.
intptr_t tranQuiet(ModuleData*) { return 0; }
ClassData* TranClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nTSd"_fc, Hnd<tranSend>);
    ModDefine(c, "nTSm"_fc, Hnd<tranStream>);
    ModDefine(c, "nFsh"_fc, Hnd<tranFlush>);
    ModDefine(c, "nTSp"_fc, Hnd<tranQuiet>);
    ModDefine(c, "nTWD"_fc, Hnd<tranQuiet>);
    return c;
  }();
  return cls;
}
intptr_t connReserve(ModuleData*, intptr_t, TString*, intptr_t) { return 0; }
intptr_t connRelease(ModuleData*, intptr_t) { return 0; }
// "open" and the command go into the same log as the messages, so a test can check that the
// command comes first.
intptr_t connCommand(ModuleData*, NetTranSpec* spec, ModuleData** out) {
  Log().push_back("open " + Tag(spec->command));
  *out = NewOf(TranClass());
  return 0;
}
ClassData* ConnClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nRsv"_fc, Hnd<connReserve>);
    ModDefine(c, "nRel"_fc, Hnd<connRelease>);
    ModDefine(c, "nCmd"_fc, Hnd<connCommand>);
    return c;
  }();
  return cls;
}

class VRemWireTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Log().clear();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    conn = NewOf(ConnClass());
    other = NewOf(Root());
    v = NewOf(gVRemClass);
    TWinDisk disk;
    disk.SetRootPath(TPCString(u"C:\\"));
    ASSERT_EQ(v->send("Setu"_fc, conn, nullptr, 0, 5, &disk, nullptr), 0);
  }
  void TearDown() override {
    // The volume goes before the connection it was set up with, since its disposal may still end a
    // transaction or release a reservation there.
    v->send("Dspo"_fc);
    other->send("Dspo"_fc);
    conn->send("Dspo"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
  }
  static PcFsItem Item(const char16_t* folder, const char16_t* name) {
    PcFsItem item;
    TPCString f(folder);
    item.folder.SetPath(&f);
    item.name = TPCString(name);
    return item;
  }
  ModuleData* server = nullptr;
  ModuleData* conn = nullptr;
  ModuleData* other = nullptr;  // consumer or sink; never called here
  ModuleData* v = nullptr;
};

// Two folders for four files give two "stream" entries: C:\d goes out before a and is reused for
// b, and C:\e does the same for c and d.
TEST_F(VRemWireTest, AFetchSendsEachFolderOnceAndHoldsFourFilesInFlight) {
  ASSERT_EQ(v->send("VFet"_fc, other), 0);
  const PcFsItem items[] = {Item(u"C:\\d", u"a"), Item(u"C:\\d", u"b"), Item(u"C:\\e", u"c"),
                            Item(u"C:\\e", u"d")};
  for (const PcFsItem& item : items) EXPECT_EQ(v->send("VFFi"_fc, &item), 0);
  // This file lies in a third folder, yet the log below has no third "stream": the limit is
  // checked before the folder is sent, so a refused file leaves no trace on the wire.
  const PcFsItem fifth = Item(u"C:\\f", u"e");
  EXPECT_EQ(v->send("VFFi"_fc, &fifth), -1);
  const std::vector<std::string> want = {"open FFet", "ChkV", "stream", "FDat", "FDat", "stream", "FDat", "FDat",
                                         "nFsh"};
  EXPECT_EQ(Log(), want);
  EXPECT_EQ(VRemOf(v)->outstanding, 4);
  // A null consumer ends the fetch. The four files still in flight are dropped with it and the
  // transaction is closed.
  EXPECT_EQ(v->send("VFet"_fc, 0), 0);
  EXPECT_EQ(VRemTrackOf(v)->transaction, nullptr);
  EXPECT_TRUE(VRemOf(v)->items.empty());
}

TEST_F(VRemWireTest, TwoFilesRestoredIntoOneFolderSendItOnce) {
  ASSERT_EQ(v->send("VDmp"_fc, other, 0), 0);
  PcFsNode node;
  for (const char16_t* name : {u"a", u"b"}) {
    PcFsItem item = Item(u"C:\\d", name);
    EXPECT_EQ(v->send("VDRt"_fc, &item, &node), 0);
    EXPECT_EQ(v->send("VDCl"_fc, &item), 0);
  }
  // A compare request shares the folder tracking with the restores, so the change from C:\d to
  // C:\e sends 'StDr' and the folder again before 'FCmp'.
  PcFsItem elsewhere = Item(u"C:\\e", u"c");
  EXPECT_EQ(v->send("VDEq"_fc, &elsewhere), 0);
  const std::vector<std::string> want = {"open FWrt", "ChkV", "StDr", "stream", "FRtv", "DFCl",
                                         "FRtv",      "DFCl", "StDr", "stream", "FCmp"};
  EXPECT_EQ(Log(), want);
  // Closing a file with 'VDCl' doesn't settle it. The two restored files and the compared one
  // count until the client answers, which this double never does.
  EXPECT_EQ(VRemOf(v)->outstanding, 3);
  Log().clear();
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"DFSp"});
}

// A file the client refused at its begin is answered at once: the data the
// sink still sends for it is dropped, and the dump goes on.
TEST_F(VRemWireTest, DataForAFileAnsweredAlreadyIsDropped) {
  ASSERT_EQ(v->send("VDmp"_fc, other, 0), 0);
  PcFsNode node;
  PcFsItem item = Item(u"C:\\d", u"a");
  ASSERT_EQ(v->send("VDRt"_fc, &item, &node), 0);
  hostio::VPcFsFileData wire;
  // Builds the client's answer from the same item and the key it was sent under, so that the
  // volume can match the answer to the file.
  VRemToWire(item, VRemOf(v)->currentKey, &wire);
  wire.m_block[0] = uint32_t(-1017);
  std::vector<uint8_t> body(size_t(wire.NetStoreSize()));
  ASSERT_EQ(wire.NetExport(body.data(), int(body.size())), int(body.size()));
  Log().clear();
  // Handed to the volume directly, as a transaction would do it, between the file's begin and its
  // first data.
  v->send("nTAv"_fc, VRemTrackOf(v)->transaction, 0, "DFRt"_fc, body.data(), int32_t(body.size()));
  EXPECT_EQ(VRemOf(v)->outstanding, 0);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  // Returns 0 although nothing is sent, so the sink carries on as if the data had been taken.
  EXPECT_EQ(v->send("VDDa"_fc, &item, bytes, 4), 0);
  EXPECT_EQ(v->send("VDCl"_fc, &item), 0);
  // The refusal concerns this one file and isn't kept as a fatal error, which would end the whole
  // dump.
  EXPECT_EQ(VRemOf(v)->firstFatal, 0);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
}

// Mode 0 writes and the others compare; a negative mode compares the fast way with a command of
// its own. So 1 and 3 both open 'FCmp' with fastCompare off, while -1 opens 'FstC' with both flags
// on.
TEST_F(VRemWireTest, EachModeOpensItsCommand) {
  struct Case {
    int32_t mode;
    const char* command;
  } cases[] = {{0, "open FWrt"}, {1, "open FCmp"}, {3, "open FCmp"}, {-1, "open FstC"}};
  for (const Case& c : cases) {
    Log().clear();
    ASSERT_EQ(v->send("VDmp"_fc, other, c.mode), 0);
    EXPECT_EQ(Log().front(), c.command);
    EXPECT_EQ(VRemOf(v)->compare, c.mode != 0);
    EXPECT_EQ(VRemOf(v)->fastCompare, c.mode < 0);
    // Ends the dump before the next mode begins, so that the next case can open a command of its
    // own.
    EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  }
}

}  // namespace
