// The scan of a local volume's folders into a tree stand-in, and the fetch of its
// files into a consumer stand-in, on a real folder mapped as drive T:.
#include <fstream>
#include <functional>
#include <utility>

#include "hostio/backupio.h"
#include "pcvloc_fixture.h"
#include "windows/winfiles.h"

namespace {

// ---- The tree: what it hears, and what it does meanwhile ----

struct TreeState {
  ModuleData* volume = nullptr;
  std::vector<std::string> heard;
  std::vector<PcFsVolNodeScan> entries;
  std::vector<hostio::PcFsVolDirScan> queue;  // folders to ask for, one at each folder's end
  std::vector<int> queueAnswers;              // what each 'VDrS' answered
  int refuseEntry = 0;                        // entry number answered with refuseCode
  int refuseCode = 0;
  int endAnswer = 0;                          // answer to a folder's end
};
TreeState& T() {
  static TreeState t;
  return t;
}

intptr_t treeGetNode(ModuleData*, const PcFsVolNodeScan* node, const hostio::PcFsVolDirScan* done) {
  TreeState& t = T();
  if (node) {
    t.entries.push_back(*node);
    t.heard.push_back("entry " + TString(node->m_node.m_name.Data(), size_t(node->m_node.m_name.Length())).ToUtf8());
    return int(node->m_block[0]) == t.refuseEntry ? t.refuseCode : 0;
  }
  if (!done) {
    t.heard.push_back("start");
    return 0;
  }
  t.heard.push_back("end " + std::to_string(int32_t(done->m_block[0])));
  if (!t.queue.empty()) {
    hostio::PcFsVolDirScan next = t.queue.front();
    t.queue.erase(t.queue.begin());
    t.queueAnswers.push_back(int(t.volume->send("VDrS"_fc, &next)));
    t.queueAnswers.push_back(int(t.volume->send("VDrS"_fc, &next)));  // one at a time
  }
  return t.endAnswer;
}
ClassData* TreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGtN"_fc, Hnd<treeGetNode>);
    return c;
  }();
  return cls;
}

int gStopAt = 0;
int gPlayed = 0;
intptr_t progressPlay(ModuleData*, intptr_t n) {
  EXPECT_EQ(n, 1);
  return ++gPlayed == gStopAt ? -1201 : 0;
}
ClassData* ProgressClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PgPl"_fc, Hnd<progressPlay>);
    return c;
  }();
  return cls;
}

hostio::PcFsVolDirScan Request(const char16_t* folder, uint32_t w1, uint32_t w3, uint32_t w4) {
  hostio::PcFsVolDirScan r;
  r.m_block[0] = 99;  // cleared before the folder is listed
  r.m_block[1] = w1;
  r.m_block[2] = w1 + 1;
  r.m_block[3] = w3;
  r.m_block[4] = w4;
  TPCString p(folder);
  r.m_folder.SetPath(&p);
  return r;
}

class VLocScanTest : public VLocTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* tree = nullptr;
  void SetUp() override {
    VLocTest::SetUp();
    T() = TreeState{};
    v = Open(Record(u"T:"));
    ASSERT_NE(v, nullptr);
    T().volume = v;
    tree = NewOf(TreeClass());
  }
  void TearDown() override {
    tree->send("Dspo"_fc);
    Close(v);
    VLocTest::TearDown();
  }
};

TEST_F(VLocScanTest, AnEmptyFolderStartsAndEndsWithResultZero) {
  Mkdir("empty");
  hostio::PcFsVolDirScan r = Request(u"T:\\empty", 1, 3, 4);
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), 0);
  EXPECT_EQ(T().heard, (std::vector<std::string>{"start", "end 0"}));
}

// A folder that cannot be listed as the folder it was (gone, or a link in its
// place) ends with -1101 for the tree to count; an empty folder ends with 0.
TEST_F(VLocScanTest, AFolderGoneOrALinkNowEndsNotFound) {
  Mkdir("target");
  Put("target/f", "1");
  ASSERT_EQ(symlink("target", (vol_ + "/link").c_str()), 0);
  Put("file", "2");
  for (const char16_t* folder : {u"T:\\gone", u"T:\\link", u"T:\\file"}) {
    T().heard.clear();
    hostio::PcFsVolDirScan r = Request(folder, 1, 3, 4);
    EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), 0);
    EXPECT_EQ(T().heard, (std::vector<std::string>{"start", "end -1101"}));
  }
}

TEST_F(VLocScanTest, EntriesAreNumberedAndCarryTheRequestWords) {
  Mkdir("d");
  Put("d/b", "bb");
  Put("d/a", "a");
  Mkdir("d/s");
  hostio::PcFsVolDirScan r = Request(u"T:\\d", 11, 0x33, 0x44);
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), 0);
  EXPECT_EQ(T().heard, (std::vector<std::string>{"start", "entry a", "entry b", "entry s", "end 0"}));
  ASSERT_EQ(T().entries.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const PcFsVolNodeScan& e = T().entries[i];
    EXPECT_EQ(e.m_block[0], i + 1);
    EXPECT_EQ(e.m_block[1], 11u);
    EXPECT_EQ(e.m_block[2], 12u);
    EXPECT_EQ(e.m_block[3], 0x33u);
    EXPECT_EQ(e.m_block[4], 0x44u);
    EXPECT_EQ(e.m_node.m_words7[0], 0x33u);
    EXPECT_EQ(e.m_node.m_words7[1], 0x44u);
    EXPECT_EQ(Path(e.m_parFolder.Path()), u"T:\\d");
  }
  EXPECT_EQ(T().entries[1].m_node.m_size1, 2u);
  EXPECT_TRUE(T().entries[2].m_node.m_attributes & 0x10);
}

// The tree asks for the next folder while it handles the end of one; a second
// request before the first is taken answers -1 and leaves the first queued.
TEST_F(VLocScanTest, FoldersQueuedByTheTreeAreListedOneAtATime) {
  Mkdir("p");
  Mkdir("p/q");
  Put("p/q/f", "x");
  T().queue = {Request(u"T:\\p\\q", 5, 6, 7), Request(u"T:\\missing", 1, 1, 1)};
  hostio::PcFsVolDirScan r = Request(u"T:\\p", 1, 2, 3);
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), 0);
  EXPECT_EQ(T().heard, (std::vector<std::string>{"start", "entry q", "end 0", "start", "entry f", "end 0", "start",
                                                 "end -1101"}));  // the missing folder
  EXPECT_EQ(T().queueAnswers, (std::vector<int>{0, -1, 0, -1}));
  EXPECT_EQ(T().entries[1].m_block[1], 5u);  // the first request stayed queued
}

TEST_F(VLocScanTest, AStopEndsTheFolderAndTheTreeDecides) {
  Mkdir("d");
  for (const char* n : {"a", "b", "c"}) Put(std::string("d/") + n, "1");
  // The tree refuses the second entry: the folder ends with its code.
  T().refuseEntry = 2;
  T().refuseCode = -1017;
  T().queue = {Request(u"T:\\d", 1, 1, 1)};
  hostio::PcFsVolDirScan r = Request(u"T:\\d", 1, 1, 1);
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), 0);
  EXPECT_EQ(T().heard[3], "end -1017");
  // The tree's answer to the end stops the scan, even with a folder queued.
  T() = TreeState{};
  T().volume = v;
  T().queue = {Request(u"T:\\d", 1, 1, 1)};
  T().endAnswer = -5;
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), -5);
  EXPECT_EQ(T().heard.back(), "end 0");
  EXPECT_EQ(std::count(T().heard.begin(), T().heard.end(), "start"), 1);
  // A progress object that stops ends the folder with its code.
  T() = TreeState{};
  T().volume = v;
  ModuleData* progress = NewOf(ProgressClass());
  gPlayed = 0;
  gStopAt = 3;
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, progress), 0);
  EXPECT_EQ(T().heard, (std::vector<std::string>{"start", "entry a", "entry b", "end -1201"}));
  progress->send("Dspo"_fc);
}

TEST_F(VLocScanTest, AVolumeThatFailedItsCheckIsNotScanned) {
  Remap(serial + 1);
  EXPECT_EQ(v->send("VChk"_fc, 0), -1102);
  hostio::PcFsVolDirScan r = Request(u"T:", 1, 1, 1);
  EXPECT_EQ(v->send("VScn"_fc, tree, &r, nullptr), -1102);
  EXPECT_TRUE(T().heard.empty());
}

// ---- Fetch ----

struct ConsumerState {
  ModuleData* volume = nullptr;
  std::vector<std::string> heard;
  std::string data;              // bytes read by the last 'VRdA'
  int32_t chunk = 7;             // bytes asked for at each 'VFDa'
  std::map<std::string, int> refuse;  // selector name -> code answered
  bool informed = false;
  uint64_t sizeAtBegin = 0;
  uint64_t position = 0;         // the item's position after the last 'VRdA'
  std::function<void()> afterFirstPiece;  // run once, after 'VRdA' read its first piece
};
ConsumerState& C() {
  static ConsumerState c;
  return c;
}
int Refusal(const char* sel) {
  auto it = C().refuse.find(sel);
  return it == C().refuse.end() ? 0 : it->second;
}
intptr_t conBegin(ModuleData*, PcFsItem* item, const hostio::VPcFsNodeInfo* info) {
  C().heard.push_back("VRdB " + std::to_string(item->result));
  C().informed = info != nullptr;
  C().sizeAtBegin = item->size;
  return Refusal("VRdB");
}
intptr_t conAvail(ModuleData*, PcFsItem* item, uint64_t count) {
  EXPECT_EQ(count, ~uint64_t(0));
  C().heard.push_back("VRdA");
  C().data.clear();
  for (;;) {
    std::string piece(size_t(C().chunk), '\0');
    int32_t n = C().chunk;
    if (int r = int(C().volume->send("VFDa"_fc, piece.data(), &n))) {
      C().heard.push_back("read " + std::to_string(r));
      break;
    }
    if (n == 0) break;
    C().data.append(piece, 0, size_t(n));
    if (C().afterFirstPiece) std::exchange(C().afterFirstPiece, nullptr)();
  }
  C().position = item->position;
  return Refusal("VRdA");
}
intptr_t conEnd(ModuleData*, PcFsItem* item) {
  C().heard.push_back("VRdE " + std::to_string(item->result));
  return Refusal("VRdE");
}
ClassData* ConsumerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VRdB"_fc, Hnd<conBegin>);
    ModDefine(c, "VRdA"_fc, Hnd<conAvail>);
    ModDefine(c, "VRdE"_fc, Hnd<conEnd>);
    return c;
  }();
  return cls;
}

// The stored stream of a file read in one go, with the choice given.
std::string WholeStream(const char16_t* path, int choice) {
  hostio::TPCFile f;
  TPCFileLoc loc;
  TPCString p(path);
  loc.SetPath(&p);
  f.Set(&loc);
  std::string buffer(65536, '\0'), out(1 << 20, '\0');
  hostio::BackupReadData r;
  hostio::StreamParseData parser;
  r.buffer = reinterpret_cast<unsigned char*>(buffer.data());
  r.bufferSize = uint32_t(buffer.size());
  r.choice = choice;
  EXPECT_EQ(f.BackupReadOpen(1), 0);
  size_t total = 0;
  for (;;) {
    r.output = reinterpret_cast<unsigned char*>(out.data() + total);
    r.outputRoom = uint32_t(out.size() - total);
    EXPECT_EQ(f.BackupRead(&r, &parser), 0);
    if (r.deliveredThisCall == 0) break;
    total += r.deliveredThisCall;
  }
  f.BackupReadClose(nullptr);
  out.resize(total);
  return out;
}

PcFsItem Item(const char16_t* folder, const char16_t* name, uint32_t flags = 0) {
  PcFsItem it;
  TPCString f(folder);
  it.folder.SetPath(&f);
  it.name = TPCString(name);
  it.flags = flags;
  it.result = 55;  // cleared when served
  return it;
}

class VLocFetchTest : public VLocScanTest {
 protected:
  ModuleData* consumer = nullptr;
  void SetUp() override {
    VLocScanTest::SetUp();
    C() = ConsumerState{};
    C().volume = v;
    consumer = NewOf(ConsumerClass());
    ASSERT_EQ(v->send("VFet"_fc, consumer), 0);
  }
  void TearDown() override {
    EXPECT_EQ(v->send("VFet"_fc, nullptr), 0);
    consumer->send("Dspo"_fc);
    VLocScanTest::TearDown();
  }
  intptr_t Serve(const PcFsItem& it) {
    if (intptr_t r = v->send("VFFi"_fc, &it)) return r;
    return v->send("VFPo"_fc);
  }
};

TEST_F(VLocFetchTest, AFileIsServedWithItsInformationAndItsWholeStream) {
  std::string content(20000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 13);
  Put("f", content);
  for (auto [flags, choice] : {std::pair<uint32_t, int>{0, 1}, {kPcItemNoSecurity, 0}, {kPcItemDataOnly, -3},
                               {kPcItemSecurityOnly, -1}}) {
    C().heard.clear();
    EXPECT_EQ(Serve(Item(u"T:", u"f", flags)), 1);
    EXPECT_EQ(C().heard, (std::vector<std::string>{"VRdB 0", "VRdA", "VRdE 0"}));
    EXPECT_TRUE(C().informed);
    EXPECT_EQ(C().sizeAtBegin, 20000u);
    EXPECT_EQ(C().data, WholeStream(u"T:\\f", choice)) << choice;
    EXPECT_EQ(C().position, C().data.size());
  }
}

TEST_F(VLocFetchTest, AResumedItemGetsNoInformationAndStartsAtItsPosition) {
  Put("f", std::string(5000, 'z') + "tail");
  const std::string whole = WholeStream(u"T:\\f", 1);
  PcFsItem it = Item(u"T:", u"f");
  it.position = 100;
  it.size = 3;  // not refreshed
  EXPECT_EQ(Serve(it), 1);
  EXPECT_FALSE(C().informed);
  EXPECT_EQ(C().sizeAtBegin, 3u);
  EXPECT_EQ(C().data, whole.substr(100));
  EXPECT_EQ(C().position, whole.size());
}

TEST_F(VLocFetchTest, AFolderItemAndAMissingFile) {
  Mkdir("s");
  PcFsItem folder = Item(u"T:\\s", u"", kPcItemFolder | kPcItemSecurityOnly);
  EXPECT_EQ(Serve(folder), 1);
  EXPECT_EQ(C().heard, (std::vector<std::string>{"VRdB 0", "VRdA", "VRdE 0"}));
  EXPECT_FALSE(C().data.empty());
  C().heard.clear();
  EXPECT_EQ(Serve(Item(u"T:", u"gone")), 1);  // the file's error goes to the stage; the fetch goes on
  EXPECT_EQ(C().heard, (std::vector<std::string>{"VRdB -1101", "VRdE -1101"}));
  C().heard.clear();
  EXPECT_EQ(Serve(folder), 1);
  EXPECT_EQ(C().heard.back(), "VRdE 0");
}

// A file whose name a folder took after the scan is reported as a missing file is,
// fresh or resumed: never read as an empty file.
TEST_F(VLocFetchTest, AFileThatBecameAFolderIsReportedMissing) {
  Mkdir("was_file");
  Put("was_file/inside", "x");
  const struct {
    uint64_t position;
    std::vector<std::string> heard;
  } cases[] = {{0, {"VRdB -1101", "VRdE -1101"}}, {100, {"VRdB 0", "VRdE -1101"}}};
  for (const auto& c : cases) {
    C().heard.clear();
    PcFsItem it = Item(u"T:", u"was_file");
    it.position = c.position;
    EXPECT_EQ(Serve(it), 1);
    EXPECT_EQ(C().heard, c.heard) << c.position;
  }
}

// A file that grows while it is read gives the stream it had when opened, and its
// end says it changed while read; an unchanged file ends with 0.
TEST_F(VLocFetchTest, AFileThatGrowsWhileReadIsDeliveredAndMarked) {
  const std::string content(20000, 'a');
  for (auto [flags, choice] : {std::pair<uint32_t, int>{0, 1}, {kPcItemDataOnly, -3}}) {
    for (bool grows : {false, true}) {
      SCOPED_TRACE(testing::Message() << "choice " << choice << (grows ? " grows" : " stays"));
      Put("f", content);
      const std::string whole = WholeStream(u"T:\\f", choice);
      C() = ConsumerState{};
      C().volume = v;
      C().chunk = 4096;
      if (grows) C().afterFirstPiece = [this] { Put("f", std::string(30000, 'b')); };
      EXPECT_EQ(Serve(Item(u"T:", u"f", flags)), 1);
      const std::string end = "VRdE " + std::to_string(grows ? kXenChangedWhileRead : 0);
      EXPECT_EQ(C().heard, (std::vector<std::string>{"VRdB 0", "VRdA", end}));
      EXPECT_EQ(C().data.size(), whole.size());
    }
  }
}

TEST_F(VLocFetchTest, OneItemWaitsAtATime) {
  Put("f", "x");
  EXPECT_EQ(v->send("VFPo"_fc), 0);  // nothing queued
  PcFsItem a = Item(u"T:", u"f"), b = Item(u"T:", u"other");
  EXPECT_EQ(v->send("VFFi"_fc, &a), 0);
  EXPECT_EQ(v->send("VFFi"_fc, &b), -1);
  EXPECT_EQ(v->send("VFPo"_fc), 1);
  EXPECT_EQ(C().heard.back(), "VRdE 0");  // the first, not the refused one
  EXPECT_EQ(v->send("VFPo"_fc), 0);
}

// A stage error freezes the fetch: every later poll answers it until the fetch ends.
TEST_F(VLocFetchTest, AfterAStageErrorEveryFetchAnswersThatError) {
  Put("f", "x");
  for (const char* sel : {"VRdB", "VRdA", "VRdE"}) {
    C().refuse = {{sel, -2001}};
    Logged().clear();
    EXPECT_EQ(Serve(Item(u"T:", u"f")), -2001) << sel;
    C().refuse.clear();
    EXPECT_EQ(v->send("VFPo"_fc), -2001);
    EXPECT_EQ(v->send("VFFi"_fc, nullptr), -1);  // the item still waits
    EXPECT_EQ(v->send("VFPo"_fc), -2001);
    ASSERT_EQ(Logged().size(), 1u) << sel;
    EXPECT_NE(Logged()[0].find("T:\\f"), std::string::npos) << Logged()[0];
    EXPECT_NE(Logged()[0].find("-2001"), std::string::npos) << Logged()[0];
    EXPECT_EQ(v->send("VFet"_fc, nullptr), 0);
    EXPECT_EQ(v->send("VFet"_fc, consumer), 0);
    C().heard.clear();
    EXPECT_EQ(Serve(Item(u"T:", u"f")), 1);
    EXPECT_EQ(C().heard.back(), "VRdE 0");
  }
}

TEST_F(VLocFetchTest, ReadsAfterTheVolumeFailedAnswerIt) {
  Put("f", "x");
  Remap(serial + 1);
  EXPECT_EQ(v->send("VChk"_fc, 0), -1102);
  PcFsItem it = Item(u"T:", u"f");
  EXPECT_EQ(v->send("VFFi"_fc, &it), 0);
  EXPECT_EQ(v->send("VFPo"_fc), -1102);
  EXPECT_EQ(v->send("VFet"_fc, consumer), -1102);
  TPCFileLoc loc;
  TPCString p(u"T:\\f");
  loc.SetPath(&p);
  EXPECT_EQ(v->send("VCAA"_fc, &loc), -1102);
  EXPECT_TRUE(C().heard.empty());
}

TEST_F(VLocFetchTest, EncryptedFilesAreReadRawUnlessTheItemWantsPlainData) {
  Put("e", std::string(3000, 'e'));
  ASSERT_TRUE(EncryptFileW(u"T:\\e"));
  EXPECT_EQ(Serve(Item(u"T:", u"e")), 1);
  const std::string raw = C().data;
  EXPECT_EQ(Serve(Item(u"T:", u"e", kPcItemDataOnly)), 1);
  const std::string plain = C().data;
  EXPECT_EQ(plain, WholeStream(u"T:\\e", -3));
  EXPECT_NE(raw, WholeStream(u"T:\\e", 1));
  EXPECT_EQ(raw.find(std::string(3000, 'e')), std::string::npos);  // the bytes are not read as plain data
  EXPECT_EQ(Serve(Item(u"T:", u"e", kPcItemMacStreams)), 1);  // choice -2 on a raw file
  EXPECT_EQ(C().heard.back(), "VRdE -2351");
}

TEST_F(VLocFetchTest, ClearingTheArchiveAttribute) {
  Put("f", "x");
  TPCFileLoc loc;
  TPCString p(u"T:\\f");
  loc.SetPath(&p);
  unsigned attributes = 0;
  ASSERT_EQ(loc.GetAttributes(&attributes), 0);
  ASSERT_TRUE(attributes & 0x20);
  EXPECT_EQ(v->send("VCAA"_fc, &loc), 0);
  ASSERT_EQ(loc.GetAttributes(&attributes), 0);
  EXPECT_FALSE(attributes & 0x20);
  TPCString gone(u"T:\\gone");
  loc.SetPath(&gone);
  EXPECT_EQ(v->send("VCAA"_fc, &loc), -1101);
}

}  // namespace
