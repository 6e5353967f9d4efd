// The Mac source stage over an HFS tree: the fetch records it fills, the backup
// stamps it sends the volume by the script's switches, and its recording error.
#include <map>
#include <string>
#include <vector>

#include "hfsdisk/macfetch.h"
#include "hfsdisk/macxen.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "mover/blocks.h"
#include "spine/debuglog.h"
#include "texts.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Told {
  intptr_t cls;
  std::string text;
};
struct World {
  std::map<uint32_t, int32_t> options;
  std::vector<Told> told;
  std::vector<std::string> stamps;  // what the volume was asked, as text
};
// The handlers are free functions with no way to reach the fixture, so what they answer and record
// lives in this one static. SetUp assigns a new World to it, which keeps one test's options and
// stamps out of the next.
World& X() {
  static World w;
  return w;
}

// Answers only for a key the test has put in options and only when it is asked as 'OSht'.
// Otherwise it returns -1 and leaves *out untouched, so a test that sets no options shows the
// stage with every option refused.
intptr_t exOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  if (kind != "OSht"_fc || !X().options.count(key)) return -1;
  *out = X().options[key];
  return 0;
}
// Formats at once, with the one argument in the first word and the rest zero, so the test compares
// finished text and no pointer has to outlive the call.
intptr_t exTell(ModuleData*, intptr_t cls, const TString* format, intptr_t a) {
  TString text;
  const intptr_t words[kMsgWords] = {a};
  text.SPrintf(*format, words);
  X().told.push_back({cls, text.ToUtf8()});
  return 0;
}
// Built on the first call and then shared by all tests of the process, so the selectors are
// defined only once on the subclass.
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExGO"_fc, Hnd<exOption>);
    ModDefine(c, "EnEf"_fc, Hnd<exTell>);
    return c;
  }();
  return cls;
}

// The three stamp handlers write one line each, led by V, D or F, so a single comparison of the
// list covers the kind, the arguments and the order.
intptr_t volStampVolume(ModuleData*, uint32_t date) {
  X().stamps.push_back("V " + std::to_string(date));
  return -5000;  // a stamp the client refuses is not the stage's failure
}
intptr_t volStampFolder(ModuleData*, uint64_t id, uint32_t date) {
  X().stamps.push_back("D " + std::to_string(id) + " " + std::to_string(date));
  return -5000;
}
intptr_t volStampFile(ModuleData*, uint64_t id, const TString* name, uint32_t date) {
  X().stamps.push_back("F " + std::to_string(id) + " " + name->ToUtf8() + " " + std::to_string(date));
  return -5000;
}
ClassData* VolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VSVo"_fc, Hnd<volStampVolume>);
    ModDefine(c, "VSDy"_fc, Hnd<volStampFolder>);
    ModDefine(c, "VSFi"_fc, Hnd<volStampFile>);
    return c;
  }();
  return cls;
}

class MacXenTest : public KernelTest {
 protected:
  MacTrees trees;
  ModuleData* tree = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* stage = nullptr;
  EngineStoreBlock request;
  int32_t file = 0;
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    X() = World{};
    tree = trees.New();
    const int32_t folder = AddFolder(tree, RootOf(tree), u"Docs", 100);
    MacFileSpec spec;
    spec.data = 10;
    spec.rsrc = 3;
    // Wider than 16 bits on purpose: the fetch record must hold 0x81a4, with the 0x10000 bit gone.
    spec.mode = 0x181a4;
    spec.type = "TEXT"_fc;
    spec.creator = "ttxt"_fc;
    // The two bytes differ so that their order shows: the information stream must carry them as 1,
    // 4.
    spec.finder = 0x0104;
    file = AddFile(tree, folder, u"Letter", spec);
    // Location (3, 4) and extended flags 0x08 with put-away folder 0x1234, in host
    // order as the catalog keeps them.
    uint8_t* p = MacDataFor(Nodes(tree), file);
    const uint16_t where[2] = {3, 4};
    std::memcpy(p + hfstree::kFileLocation, where, 4);
    p[hfstree::kFileExtFinder + 9] = 0x08;
    const uint32_t putAway = 0x1234;
    // Copied as a 32-bit host value. In the stream it must come out big-endian, with 0x12 and 0x34
    // as the last two of its four bytes.
    std::memcpy(p + hfstree::kFileExtFinder + 12, &putAway, 4);
    Nodes(tree).SetFlags(file, 0x02, 0);
    execution = NewOf(ExecutionClass());
    volume = NewOf(VolumeClass());
    request.execution = execution;
    request.source = volume;
    request.tree = tree;
    request.operation = kOpBackup;
    request.quiet = 1;
  }
  // The stage goes before the execution and the volume it was given in the request. It is null
  // when a test has disposed of it already, and 'PDsP' comes before 'Dspo'.
  void TearDown() override {
    if (stage) {
      stage->send("PDsP"_fc);
      stage->send("Dspo"_fc);
    }
    execution->send("Dspo"_fc);
    volume->send("Dspo"_fc);
  }
  // Overwrites the fixture's stage, so a test that wants a second one must first dispose of the
  // one it has. The answer is handed back for the caller to judge; zero or more is success.
  intptr_t SetUpStage() {
    stage = NewOf(gMacXenClass);
    return stage->send("Setu"_fc, static_cast<ModuleData*>(nullptr), &request);
  }
};

TEST_F(MacXenTest, FetchRecordsCarryTheNodesModeForksAndName) {
  ASSERT_GE(SetUpStage(), 0);
  auto* rec = FromWord<MacFetchItem*>(stage->send("Xeaf"_fc));
  ASSERT_NE(rec, nullptr);
  std::unique_ptr<TreeNodeInfo> node(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  ASSERT_EQ(tree->send("Tfet"_fc, file, node.get()), 0);
  // 0x11 shows that only the lowest bit reaches byte10: the record gets 1, not 0x11.
  for (uint32_t flags : {0u, 1u, 0x11u}) {
    // The same record serves all three rounds, so it is dirtied here to prove that 'Xerf' clears
    // both fields before 'Xebf' fills it again.
    rec->mac.w18 = 7;
    rec->mac.byte10 = 9;
    ASSERT_EQ(stage->send("Xerf"_fc, rec), 0);
    EXPECT_EQ(rec->mac.byte10, 0u);
    EXPECT_EQ(rec->mac.w18, 0u);
    rec->flags = flags;
    EXPECT_EQ(stage->send("Xebf"_fc, rec, nullptr, node.get()), 0);
    EXPECT_EQ(rec->mac.mode, 0x81a4);  // the low 16 bits
    EXPECT_EQ(rec->mac.byte10, flags & 1);
    EXPECT_EQ(rec->mac.rsrcLength, 3u);
    EXPECT_EQ(rec->mac.dataLength, 10u);
    EXPECT_EQ(rec->mac.name.ToUtf8(), "Letter");
    // The information stream a resume takes, big-endian as the client sends it.
    const uint32_t id = node->words[4];
    Bytes want(60, 0);
    std::memcpy(want.data(), "AFP\0\0\0\1\0", 8);
    // Highest byte first: i = 0 shifts by 24, i = 3 by 0, so an id of 0x64 ends up as 0, 0, 0,
    // 0x64.
    for (int i = 0; i < 4; ++i) want[8 + i] = uint8_t(id >> (24 - 8 * i));
    // Fourteen bytes: type, creator, then the flags 0x0104 and the location 3, 4 as big-endian
    // pairs. The length is given because the text holds zero bytes.
    std::memcpy(want.data() + 16, "TEXTttxt\1\4\0\3\0\4", 14);
    want[32 + 9] = 0x08;
    want[32 + 14] = 0x12;
    want[32 + 15] = 0x34;
    EXPECT_EQ(rec->hasInfo, 1);
    EXPECT_EQ(Bytes(rec->info, rec->info + 60), want);
  }
  // The record that 'Xeaf' answered belongs to the caller.
  delete rec;
}

std::vector<std::string>& Logged() {
  static std::vector<std::string> lines;
  return lines;
}
void keepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

TEST_F(MacXenTest, StampsGoToTheVolumeOnlyWhenTheScriptAsks) {
  // Kept so that the last line of the test can put the old level back under the same 0x600 group;
  // the log settings outlive the fixture.
  const unsigned level = DebugLogGet(0x600);
  DebugLogSet(0x605, "TRot"_fc);
  DebugLogSetWriter(keepLine);
  // 0xB0000000 is 2952790016 in decimal, the number all the wanted stamps below end in.
  const TDate date = TDate::FromMacDateTime(0xB0000000u);
  const TString name(u"Letter");
  struct Case {
    int32_t volume, folders, files;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, 0, {}},
      {1, 0, 0, {"V 2952790016"}},
      {0, 1, 0, {"D 100 2952790016"}},
      {0, 0, 1, {"F 100 Letter 2952790016"}},
      {1, 1, 1, {"V 2952790016", "D 100 2952790016", "F 100 Letter 2952790016"}},
  };
  for (const Case& c : cases) {
    // The options are in place before the stage is set up, and each case gets a stage of its own,
    // so no switch carries over from the case before.
    X().options = {{"StpV"_fc, c.volume}, {"StpD"_fc, c.folders}, {"StpF"_fc, c.files}};
    X().stamps.clear();
    Logged().clear();
    ASSERT_GE(SetUpStage(), 0);
    stage->send("Xevr"_fc, &date);
    // The volume's refusal is not the stage's failure: both answer 0; each is logged.
    EXPECT_EQ(stage->send("Xedr"_fc, 0, uint64_t(100), &date), 0);
    EXPECT_EQ(stage->send("Xefr"_fc, 0, uint64_t(100), &name, &date), 0);
    EXPECT_EQ(X().stamps, c.want);
    EXPECT_EQ(Logged().size(), c.want.size());
    // The handlers' -5000 appears with a thousands separator, since the log format groups digits.
    for (const std::string& line : Logged()) EXPECT_NE(line.find("stamp failed, -5,000"), std::string::npos) << line;
    // Disposed of here because the next round's SetUpStage replaces the pointer; the null then
    // keeps TearDown from doing it a second time.
    stage->send("PDsP"_fc);
    stage->send("Dspo"_fc);
    stage = nullptr;
  }
  DebugLogSetWriter(nullptr);
  DebugLogSet(0x600 | level, "TRot"_fc);
}

TEST_F(MacXenTest, ARecordingErrorIsReportedWithItsCode) {
  ASSERT_GE(SetUpStage(), 0);
  EXPECT_EQ(stage->send("Xere"_fc, -625), 0);
  ASSERT_EQ(X().told.size(), 1u);
  EXPECT_EQ(X().told[0].cls, 3);
  EXPECT_NE(X().told[0].text.find("could not be recorded"), std::string::npos) << X().told[0].text;
  // Looked up without its sign, so the check holds however the text writes a negative code.
  EXPECT_NE(X().told[0].text.find("625"), std::string::npos) << X().told[0].text;
}

}  // namespace
