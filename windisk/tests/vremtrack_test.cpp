// The client transaction layer over a fake connection and transaction: what goes
// to the connection, what the client is sent, and how answers come back.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "hostio/fsnode.h"
#include "network/network.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "windisk/nqdrec.h"
#include "windisk/vremtrack.h"

using hostio::PcFsVolInfo;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using hostio::VPcFsNodeInfo;
using Bytes = std::vector<uint8_t>;

namespace {

// A client behind a fake connection: it logs what reaches it and answers each
// tagged message with the notices answer() queues.
struct FakeClient {
  std::vector<std::string> log;
  // Either code, when not zero, makes the fake connection refuse. A failing commandResult is
  // returned before any transaction exists, so the caller's out pointer is left unset.
  intptr_t reserveResult = 0, commandResult = 0;
  // A copy, because tranWait reads target and user from it long after 'nCmd' has returned.
  NetTranSpec spec;  // of the last 'nCmd'
  // Tag 0 marks stream data: the body is moved to stream and just its length is announced. With
  // another tag the body travels inside the notice itself.
  std::deque<std::pair<uint32_t, Bytes>> notices;
  Bytes stream;             // stream data announced and not read
  std::vector<Bytes> sent;  // stream data and message bodies the client got, in order
  // Runs inside tranSend, so whatever it queues is already there when the code under test starts
  // to wait.
  std::function<void(uint32_t tag, const Bytes& body)> answer;
  int exitAfter = -1;  // with no notice left: 'nTRt' with this result (-1: none)
};
// One instance serves the whole program, since the handlers are plain functions with no test
// object to reach. SetUp assigns a fresh one, so no script or log carries over into the next test.
FakeClient& C() {
  static FakeClient c;
  return c;
}

// Takes the high byte first, which is where the first letter of a tag sits: 0x56476574 gives
// "VGet".
std::string Tag(uint32_t t) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += char(t >> (8 * i));
  return s;
}

// Logs before it answers, so a refused reservation shows in the log too. The owner is part of the
// entry, which lets the tests check who reserved.
intptr_t connReserve(ModuleData*, intptr_t owner, TString*, intptr_t) {
  C().log.push_back("nRsv " + std::to_string(owner));
  return C().reserveResult;
}
intptr_t connRelease(ModuleData*, intptr_t owner) {
  C().log.push_back("nRel " + std::to_string(owner));
  return 0;
}
// Declared ahead because connCommand creates transactions of a class whose handlers come further
// down.
ClassData* TranClass();
intptr_t connCommand(ModuleData*, NetTranSpec* spec, ModuleData** out) {
  C().log.push_back("nCmd " + Tag(spec->command));
  C().spec = *spec;
  if (C().commandResult) return C().commandResult;
  *out = NewOf(TranClass());
  return 0;
}
// Built once, on first use, and then shared by every connection the tests make.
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

intptr_t tranSend(ModuleData*, uint32_t tag, const uint8_t* body, int32_t length) {
  C().log.push_back("nTSd " + Tag(tag));
  // A null body gives an empty vector whatever the length says, so no pointer arithmetic is done
  // on null.
  Bytes b(body, body + (body ? length : 0));
  C().sent.push_back(b);
  if (C().answer) C().answer(tag, b);
  return 0;
}
// Stream data is recorded but triggers no answer; a reply is queued when the tagged message that
// follows it arrives.
intptr_t tranStream(ModuleData*, const uint8_t* p, int32_t length) {
  C().log.push_back("nTSm");
  C().sent.emplace_back(p, p + length);
  return 0;
}
// One call delivers at most one notice, straight into the track's 'nTAv' handler on the same
// thread. A caller that needs two notices has to wait twice. With the queue empty it either ends
// the command through 'nTRt' or fails, so a test can't hang.
intptr_t tranWait(ModuleData* self) {
  FakeClient& c = C();
  ModuleData* target = c.spec.target;
  if (c.notices.empty()) {
    if (c.exitAfter < 0) return kNetNoClient;
    target->send("nTRt"_fc, c.exitAfter);
    return 0;
  }
  // The notice is copied out and removed before it is delivered. The handler may then queue more
  // without invalidating body, and the same notice can't be delivered twice.
  auto [tag, body] = c.notices.front();
  c.notices.pop_front();
  if (tag == 0) {
    c.stream = body;
    // The data pointer is null here: the receiver learns the size and has to fetch the bytes with
    // 'nTRd' while handling the notice.
    target->send("nTAv"_fc, self, c.spec.user, 0, nullptr, int32_t(body.size()));
  } else {
    target->send("nTAv"_fc, self, c.spec.user, tag, body.data(), int32_t(body.size()));
  }
  return 0;
}
intptr_t tranRead(ModuleData*, uint8_t* buffer, int32_t length) {
  // Refuses to read past what was announced. A negative length turns into a huge size_t and is
  // refused as well.
  if (size_t(length) > C().stream.size()) return -1;
  // Reading doesn't consume: the bytes stay until the next stream notice replaces them. A null
  // buffer skips the copy and still succeeds.
  if (buffer) std::copy(C().stream.begin(), C().stream.begin() + length, buffer);
  return 0;
}
intptr_t tranStop(ModuleData*, intptr_t code) {
  C().log.push_back("nTSp " + std::to_string(code));
  return 0;
}
intptr_t tranWaitDone(ModuleData*) {
  C().log.push_back("nTWD");
  return 0;
}
// Logs the disposal, then passes the message on so that the inherited handling still runs. The log
// can thus show that the transaction goes away before the reservation is released.
intptr_t tranDispose(ModuleData*) {
  C().log.push_back("Dspo");
  return TranClass()->pass("Dspo"_fc);
}
ClassData* TranClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nTSd"_fc, Hnd<tranSend>);
    ModDefine(c, "nTSm"_fc, Hnd<tranStream>);
    ModDefine(c, "nTWR"_fc, Hnd<tranWait>);
    ModDefine(c, "nTRd"_fc, Hnd<tranRead>);
    ModDefine(c, "nTSp"_fc, Hnd<tranStop>);
    ModDefine(c, "nTWD"_fc, Hnd<tranWaitDone>);
    ModDefine(c, "Dspo"_fc, Hnd<tranDispose>);
    return c;
  }();
  return cls;
}

// The provider tree's answer to 'PoMg' 'nGSt'.
intptr_t treeMessage(ModuleData*, uint32_t sel, int32_t client, NetStatus* out) {
  // Client 9 is the one Track() passes to 'Setu'; another selector or client gets -1, so a wrong
  // request can't pass for a right one.
  if (sel != "nGSt"_fc || client != 9) return -1;
  out->platform = kNetPlatformWin;
  // Sixteen different bytes, 1 to 16, so checking the first and the last shows that the whole
  // identity was copied.
  for (int i = 0; i < 16; ++i) out->identity[i] = uint8_t(i + 1);
  out->name = TString(u"desk");
  return 0;
}
ClassData* TreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PoMg"_fc, Hnd<treeMessage>);
    return c;
  }();
  return cls;
}

// A record's bytes as the client would send them. The check ties the two size reports together: an
// export that writes fewer or more bytes than NetStoreSize() promised fails here and not later as
// a puzzling parse error.
template <class R>
Bytes Wire(const R& rec) {
  Bytes b(size_t(rec.NetStoreSize()));
  EXPECT_EQ(rec.NetExport(b.data(), int(b.size())), int(b.size()));
  return b;
}

TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  d.SetRootPath(TPCString(root));
  return d;
}

TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

class VRemTrackTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    C() = FakeClient();
    server = NewOf(Root());
    // Published under 'ObSv' for the time of the test. TearDown removes the entry before it
    // disposes the object, so the name never points at something freed.
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    conn = NewOf(ConnClass());
    tree = NewOf(TreeClass());
  }
  void TearDown() override {
    // The tracks go first because they were set up with the connection and the tree and may still
    // send to them while being disposed.
    for (ModuleData* o : made) o->send("Dspo"_fc);
    conn->send("Dspo"_fc);
    tree->send("Dspo"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
  }
  // A null root sets up a track with no volume. The default refnum 31 is the owner that the
  // expected logs show in "nRsv 31" and "nRel 31".
  ModuleData* Track(const char16_t* root, int32_t refnum = 31, const TPCFolderLoc* folder = nullptr) {
    ModuleData* t = NewOf(gVRemTrackClass);
    TWinDisk disk = Disk(root);
    EXPECT_EQ(t->send("Setu"_fc, conn, tree, 9, refnum, root ? &disk : nullptr, folder), 0);
    made.push_back(t);
    return t;
  }
  ModuleData* conn = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* server = nullptr;
  std::vector<ModuleData*> made;
};

using Log = std::vector<std::string>;

TEST_F(VRemTrackTest, AStartReservesForTheVolumeAndOpensTheCommandOnTheDaemonsService) {
  ModuleData* t = Track(u"C:\\");
  EXPECT_EQ(t->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
  EXPECT_EQ(C().log, (Log{"nRsv 31", "nCmd VAcc"}));
  EXPECT_EQ(C().spec.target, t);
  EXPECT_EQ(C().spec.user, &VRemTrackOf(t)->volume);
  EXPECT_EQ(C().spec.service, TString(u"clientd"));
  ModuleData* open = VRemTrackOf(t)->transaction;
  ASSERT_NE(open, nullptr);
  // A second start leaves the open transaction as it is.
  EXPECT_EQ(t->send("vSTr"_fc, "Scan"_fc, 0, &VRemAccessNotice), kVRemBusy);
  EXPECT_EQ(VRemTrackOf(t)->transaction, open);
  // Still two entries: the refused start neither reserved again nor opened a command, so there is
  // no second reservation to give back.
  EXPECT_EQ(C().log.size(), 2u);
  EXPECT_EQ(VRemTrackOf(t)->startGuard, 0);
  // Ends without a stop, hence no 'nTSp' in the log. The transaction is disposed before the
  // reservation that covers it is released.
  t->send("vDTr"_fc, 0);
  EXPECT_EQ(C().log, (Log{"nRsv 31", "nCmd VAcc", "Dspo", "nRel 31"}));
  EXPECT_EQ(VRemTrackOf(t)->reservations, 0);
}

TEST_F(VRemTrackTest, TheOwnerIsTheRunningExecutionThenTheVolumeThenTheObject) {
  ModuleData* t = Track(u"C:\\", 0);
  EXPECT_EQ(VRemOwner(t), ToWord(t));
  ModuleData* exec = NewOf(Root());
  Define("TFrt"_fc, "DExc"_fc, ToWord(exec));
  EXPECT_EQ(VRemOwner(t), ToWord(exec));
  // Withdrawn before the object is disposed. Left in place, it would also win over refnum 7 in the
  // last check.
  Undefine("TFrt"_fc, "DExc"_fc);
  exec->send("Dspo"_fc);
  EXPECT_EQ(VRemOwner(Track(u"D:\\", 7)), 7);
}

// Stopping and waiting are separate steps. Once the result has arrived through 'nTRt' there is
// nothing left to wait for, so the third case has 'nTSp' but no 'nTWD'. Disposal and release
// follow in all three cases.
TEST_F(VRemTrackTest, EndingStopsAndWaitsOnlyWhenAskedAndNotYetDone) {
  struct Case {
    const char* what;
    int stop;
    bool resultFirst;
    Log tail;
  } cases[] = {
      {"no stop", 0, false, {"Dspo", "nRel 31"}},
      {"stop", 1, false, {"nTSp 0", "nTWD", "Dspo", "nRel 31"}},
      {"stop after the result", 1, true, {"nTSp 0", "Dspo", "nRel 31"}},
  };
  for (const Case& c : cases) {
    C().log.clear();
    ModuleData* t = Track(u"C:\\");
    ASSERT_EQ(t->send("vSTr"_fc, "FFet"_fc, 0, &VRemAccessNotice), 0) << c.what;
    if (c.resultFirst) t->send("nTRt"_fc, 0);
    // Drops the start's entries, so the comparison sees the ending alone.
    C().log.clear();
    t->send("vDTr"_fc, c.stop);
    EXPECT_EQ(C().log, c.tail) << c.what;
    EXPECT_EQ(VRemTrackOf(t)->transaction, nullptr);
    // Ending again with nothing open sends nothing.
    C().log.clear();
    t->send("vDTr"_fc, 1);
    EXPECT_TRUE(C().log.empty()) << c.what;
  }
}

// What is undone depends on how far the start got. A failed reservation took nothing, so no 'nRel'
// may follow; a failed command comes after a good reservation, which has to be given back. The
// caller gets the failing step's own code.
TEST_F(VRemTrackTest, ARefusedStartLeavesNothingReserved) {
  struct Case {
    const char* what;
    intptr_t reserve, command;
    Log log;
    intptr_t want;
  } cases[] = {
      {"reservation", -1201, 0, {"nRsv 31"}, -1201},
      {"command", 0, -509, {"nRsv 31", "nCmd VAcc", "nRel 31"}, -509},
  };
  for (const Case& c : cases) {
    C().log.clear();
    C().reserveResult = c.reserve;
    C().commandResult = c.command;
    ModuleData* t = Track(u"C:\\");
    EXPECT_EQ(t->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), c.want) << c.what;
    EXPECT_EQ(C().log, c.log) << c.what;
    EXPECT_EQ(VRemTrackOf(t)->reservations, 0) << c.what;
    EXPECT_EQ(VRemTrackOf(t)->transaction, nullptr) << c.what;
  }
}

TEST_F(VRemTrackTest, TheVolumeInformationComesFromVGetWithTheClientKind) {
  ModuleData* t = Track(u"E:\\");
  NqdVolInfo answer;
  answer.vol = Disk(u"E:\\");
  answer.v.m_volKind = 1;
  answer.v.m_serial = 0xABCD;
  answer.v.m_vname = TPCString(u"DATA");
  answer.v.m_rootFolder = Folder(u"E:");
  C().answer = [&](uint32_t tag, const Bytes& body) {
    ASSERT_EQ(tag, "VGet"_fc);
    NqdVolParm parm;
    ASSERT_GT(parm.NetImport(body.data(), int(body.size())), 0);
    EXPECT_EQ(parm.vol.Root(), TPCString(u"E:\\"));
    C().notices.push_back({"VInf"_fc, Wire(answer)});
  };
  PcFsVolInfo info;
  EXPECT_EQ(t->send("VGIn"_fc, &info), 0);
  // The kind is shifted by 20 on arrival: 1 on the wire becomes 21 here, and in the next test 0
  // becomes 20.
  EXPECT_EQ(info.m_volKind, 21u);
  EXPECT_EQ(info.m_serial, 0xABCDu);
  EXPECT_EQ(info.m_vname, TPCString(u"DATA"));
  // The request opens and closes its own command. No 'nTRt' came in this run, so the ending both
  // stops and waits.
  EXPECT_EQ(C().log, (Log{"nRsv 31", "nCmd VAcc", "nTSd VGet", "nTSp 0", "nTWD", "Dspo", "nRel 31"}));
  // The client's status was taken on the way.
  EXPECT_EQ(VRemTrackOf(t)->identity[0], 1);
  EXPECT_EQ(VRemTrackOf(t)->identity[15], 16);
  EXPECT_EQ(VRemTrackOf(t)->clientName, TString(u"desk"));
}

// Two questions go out within one command: 'VGet' for the volume, then 'DGet' for the folder. The
// name and root folder come from the folder, while the kind still derives from the volume's
// answer.
TEST_F(VRemTrackTest, AFolderServingAsVolumeTakesTheFoldersInformation) {
  const TPCFolderLoc sub = Folder(u"E:\\users\\ann");
  ModuleData* t = Track(u"E:\\", 31, &sub);
  NqdVolInfo answer;
  answer.vol = Disk(u"E:\\");
  answer.v.m_volKind = 0;
  answer.v.m_rootFolder = Folder(u"E:");
  VPcFsNodeInfo node;
  node.m_name = TPCString(u"ann");
  node.m_kind = 1;
  C().answer = [&](uint32_t tag, const Bytes&) {
    if (tag == "VGet"_fc) C().notices.push_back({"VInf"_fc, Wire(answer)});
    if (tag == "DGet"_fc) C().notices.push_back({0, Wire(node)});
  };
  PcFsVolInfo info;
  ASSERT_EQ(t->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(info.m_rootFolder, sub);
  EXPECT_EQ(info.m_name, TPCString(u"ann"));
  EXPECT_EQ(info.m_volKind, 20u);
  // The folder went as stream data just before 'DGet', whose record has no folder.
  ASSERT_EQ(C().sent.size(), 3u);
  TPCFolderLoc got;
  ASSERT_GT(got.NetImport(C().sent[1].data(), int(C().sent[1].size())), 0);
  EXPECT_EQ(got, sub);
  NqdVolFolderParm parm;
  ASSERT_GT(parm.NetImport(C().sent[2].data(), int(C().sent[2].size())), 0);
  EXPECT_TRUE(parm.folderLoc.Path().IsEmpty());
}

// The two answers carry their result in different places: the volume's in result, the folder's in
// m_word0. Either failure is returned as it is, clears the track's root and releases the
// reservation.
TEST_F(VRemTrackTest, AFailureEmptiesTheVolume) {
  struct Case {
    const char* what;
    int32_t volResult;
    int32_t folderResult;
    int want;
  } cases[] = {
      {"volume on the privacy list", -1102, 0, -1102},
      {"folder on the privacy list", 0, -1017, -1017},
  };
  for (const Case& c : cases) {
    C().log.clear();
    const TPCFolderLoc sub = Folder(u"F:\\x");
    ModuleData* t = Track(u"F:\\", 31, &sub);
    NqdVolInfo answer;
    answer.result = c.volResult;
    VPcFsNodeInfo node;
    node.m_word0 = uint32_t(c.folderResult);
    C().answer = [&](uint32_t tag, const Bytes&) {
      if (tag == "VGet"_fc) C().notices.push_back({"VInf"_fc, Wire(answer)});
      if (tag == "DGet"_fc) C().notices.push_back({0, Wire(node)});
    };
    PcFsVolInfo info;
    // A marker: finding 77 afterwards shows that a failed request leaves the caller's record
    // alone.
    info.m_serial = 77;
    EXPECT_EQ(t->send("VGIn"_fc, &info), c.want) << c.what;
    EXPECT_EQ(info.m_serial, 77u) << c.what;
    EXPECT_TRUE(VRemTrackOf(t)->volume.Root().IsEmpty()) << c.what;
    EXPECT_EQ(VRemTrackOf(t)->reservations, 0) << c.what;
  }
}

TEST_F(VRemTrackTest, AFoldersInformationOnAnEmptyVolumeSendsNothing) {
  ModuleData* t = Track(nullptr);
  const TPCFolderLoc f = Folder(u"C:\\x");
  VPcFsNodeInfo node;
  EXPECT_EQ(t->send("VDGI"_fc, &f, &node), kVRemNoVolume);
  // The command is opened and closed as usual, but nothing is sent between the two steps.
  EXPECT_EQ(C().log, (Log{"nRsv 31", "nCmd VAcc", "nTSp 0", "nTWD", "Dspo", "nRel 31"}));
  EXPECT_TRUE(C().sent.empty());
}

TEST_F(VRemTrackTest, AFoldersInformationComesAsStreamData) {
  ModuleData* t = Track(u"C:\\");
  const TPCFolderLoc f = Folder(u"C:\\docs");
  VPcFsNodeInfo answer;
  answer.m_name = TPCString(u"docs");
  answer.m_size1 = 4096;
  C().answer = [&](uint32_t tag, const Bytes&) {
    if (tag == "DGet"_fc) C().notices.push_back({0, Wire(answer)});
  };
  VPcFsNodeInfo node;
  EXPECT_EQ(t->send("VDGI"_fc, &f, &node), 0);
  EXPECT_EQ(node.m_name, TPCString(u"docs"));
  EXPECT_EQ(node.m_size1, 4096u);
  // 'nTSm' must come before 'nTSd DGet': the client needs the folder at hand when the request for
  // it arrives.
  EXPECT_EQ(C().log, (Log{"nRsv 31", "nCmd VAcc", "nTSm", "nTSd DGet", "nTSp 0", "nTWD", "Dspo", "nRel 31"}));
}

// The unknown tag makes the track stop the command with -511 and go on waiting. The queue is empty
// by then, so the fake ends the command with 511, which becomes the request's result. The later
// ending finds the command done: it logs 'nTSp 0' but no 'nTWD'.
TEST_F(VRemTrackTest, AnUnexpectedNoticeStopsTheCommand) {
  ModuleData* t = Track(u"C:\\");
  C().answer = [&](uint32_t, const Bytes&) { C().notices.push_back({"Junk"_fc, Bytes{1, 2}}); };
  C().exitAfter = 511;
  PcFsVolInfo info;
  EXPECT_EQ(t->send("VGIn"_fc, &info), 511);
  const Log want{"nRsv 31", "nCmd VAcc", "nTSd VGet", "nTSp -511", "nTSp 0", "Dspo", "nRel 31"};
  EXPECT_EQ(C().log, want);
}

// No answer is scripted, so the first wait fails with kNetNoClient. The reservation must be
// released on this path too.
TEST_F(VRemTrackTest, AWaitThatFailsEndsTheRequestWithItsCode) {
  ModuleData* t = Track(u"C:\\");
  PcFsVolInfo info;
  EXPECT_EQ(t->send("VGIn"_fc, &info), kNetNoClient);
  EXPECT_EQ(VRemTrackOf(t)->reservations, 0);
}

// The items carry no count and no separator, so the reader finds the second one by the size of the
// first. An empty body is a valid list of no volumes, not an error.
TEST_F(VRemTrackTest, TheVolumeListIsTheItemsBackToBack) {
  ModuleData* t = Track(nullptr, 0);
  NqdVolItem a, b;
  a.vol = Disk(u"C:\\");
  b.vol = Disk(u"D:\\");
  struct Case {
    const char* what;
    Bytes body;
    std::vector<std::u16string> roots;
  } cases[] = {
      {"none", {}, {}},
      {"two", [&] {
         Bytes x = Wire(a), y = Wire(b);
         x.insert(x.end(), y.begin(), y.end());
         return x;
       }(), {u"C:\\", u"D:\\"}},
  };
  for (const Case& c : cases) {
    C().answer = [&](uint32_t tag, const Bytes&) {
      ASSERT_EQ(tag, "LVol"_fc);
      C().notices.push_back({"VLst"_fc, c.body});
    };
    // Unlike 'VGIn', the list call works inside a command its caller has opened, so the test
    // starts and ends it around the call.
    ASSERT_EQ(t->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
    std::vector<NqdVolItem> list;
    EXPECT_EQ(VRemListVolumes(t, &list), 0) << c.what;
    t->send("vDTr"_fc, 1);
    ASSERT_EQ(list.size(), c.roots.size()) << c.what;
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].vol.Root(), TPCString(c.roots[i].c_str()));
  }
  EXPECT_EQ(t->send("vGRf"_fc), 0);
}

}  // namespace
