// The Mac compare and restore stages over a Mac catalog tree and a stand-in volume:
// the comparer's judgement of a file's information and of the forks the volume found
// different, and the restore stage's records, folders and Finder layouts.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/macxstage.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "mover/blocks.h"
#include "spine/threads.h"
#include "texts.h"

namespace {

// ---- The execution: options and what it is told ----

struct Told {
  // A key that is missing here is refused with -1 by exOption, which is not the same as a key set
  // to 0.
  std::map<uint32_t, int32_t> options;
  std::vector<std::string> texts;
};
// Shared by the handlers and the tests; SetUp replaces it, and the tests clear texts before each
// step whose messages they count.
Told& T() {
  static Told t;
  return t;
}
intptr_t exOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  if (kind != "OSht"_fc || !T().options.count(key)) return -1;
  *out = T().options[key];
  return 0;
}
// Takes up to three arguments for the format, since a message can name the path and both the old
// and the new value. The class of the message is not kept.
intptr_t exError(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b, intptr_t c) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b, c};
  text.SPrintf(*format, words);
  T().texts.push_back(text.ToUtf8());
  return 0;
}
// Used for selectors whose content does not matter here. They are answered with 0 and leave texts
// alone, so the counts of messages cover 'EnEf' only.
intptr_t exQuiet(ModuleData*) { return 0; }
ClassData* ExecClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExGO"_fc, Hnd<exOption>);
    ModDefine(c, "EnEf"_fc, Hnd<exError>);
    for (uint32_t sel : {"EnLf"_fc, "EnPb"_fc, "EnPr"_fc, "EnSf"_fc}) ModDefine(c, sel, Hnd<exQuiet>);
    return c;
  }();
  return cls;
}

// ---- The volume: what the stages ask of it ----

struct VolLog {
  // The id volNew hands out for every folder it is asked to make; the restore test then looks for
  // it in the destination tree.
  uint64_t madeId = 0x500;
  std::vector<std::pair<uint64_t, int32_t>> sets;  // folder, set attributes
  // Filled together with sets, so an index means the same call in both.
  std::vector<MacFsNode> setInfo;
};
VolLog& V() {
  static VolLog v;
  return v;
}
// Resets the whole record before naming folder 2 as the top one. That is why the restore test
// gives 2 as the parent of a new folder and treats id 2 as the root.
intptr_t volInfo(ModuleData*, HfsDiskInfo* i) {
  i->Reset();
  MacTopFolder(*i) = 2;
  return 0;
}
intptr_t volOk(ModuleData*) { return 0; }
intptr_t volNew(ModuleData*, intptr_t, intptr_t, const TString*, uint64_t* out, int32_t* word) {
  *out = V().madeId;
  // The caller may pass no place for this word, but out must always be there.
  if (word) *word = 1;
  return 0;
}
intptr_t volSet(ModuleData*, intptr_t low, intptr_t high, const MacFsNode* n, int32_t set) {
  // The id arrives as two words. Each is cut to 32 bits first, so a sign-extended low half cannot
  // spill into the high one: low 0x500 and high 0 give 0x500.
  V().sets.emplace_back(uint32_t(low) | uint64_t(uint32_t(high)) << 32, set);
  // A copy, because the stage's record may change or go once the call returns.
  V().setInfo.push_back(*n);
  return 0;
}
ClassData* VolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGIn"_fc, Hnd<volInfo>);
    ModDefine(c, "VDmp"_fc, Hnd<volOk>);
    ModDefine(c, "VDDN"_fc, Hnd<volNew>);
    ModDefine(c, "VDDS"_fc, Hnd<volSet>);
    return c;
  }();
  return cls;
}

class MacStageTest : public KernelTest {
 protected:
  MacTrees trees;
  ModuleData* catalog = nullptr;
  ModuleData* exec = nullptr;
  ModuleData* volume = nullptr;
  // Every stage that Stage made, including one whose set-up failed; TearDown disposes of them all
  // before the volume and the execution they refer to.
  std::vector<ModuleData*> stages;
  int32_t file = 0;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    T() = Told{};
    V() = VolLog{};
    catalog = trees.New();
    // The dates are seconds of the Mac's clock: 3,000,000,000 reads as 1999-01-24 05:20:00 in the
    // messages, and the modification, 100 seconds later, as 05:21:40.
    file = AddFile(catalog, RootOf(catalog), u"Letter",
                   MacFileSpec{10, 300, 3'000'000'000u, 3'000'000'100u, 0, "TEXT"_fc, "ttxt"_fc, 0x0101});
    exec = NewOf(ExecClass());
    volume = NewOf(VolumeClass());
  }
  void TearDown() override {
    for (ModuleData* s : stages) {
      s->send("PDsP"_fc);
      s->send("Dspo"_fc);
    }
    volume->send("Dspo"_fc);
    exec->send("Dspo"_fc);
  }
  // The stage is listed before it is set up, so it is disposed of even when the set-up fails. The
  // check is an EXPECT because a function that returns a value cannot use ASSERT. The request is
  // passed by pointer and stays the caller's.
  ModuleData* Stage(ClassData* cls, ENGINE_HDR* request) {
    ModuleData* s = NewOf(cls);
    stages.push_back(s);
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, s, "Setu"_fc, request), 0);
    return s;
  }
  // The volume's information of the file as the catalog has it.
  VMacFileInfo AsCataloged() {
    VMacFileInfo v;
    v.dataSize = 10;
    v.data.rsrcSize = 300;
    v.data.created = 3'000'000'000u;
    v.data.modified = 3'000'000'100u;
    v.data.type = "TEXT"_fc;
    v.data.creator = "ttxt"_fc;
    return v;
  }
};

// Both signatures must lead to the Mac classes, and each of these must sit directly on the general
// stage class of its kind.
TEST_F(MacStageTest, TheVolumesNameTheStages) {
  EXPECT_EQ(SpineLookup(kMacCompareStageSig), gMacXeqClass);
  EXPECT_EQ(SpineLookup(kMacFileStageSig), gMacXfiClass);
  EXPECT_EQ(gMacXeqClass->superclass, SpineLookup("@XEQ"_fc));
  EXPECT_EQ(gMacXfiClass->superclass, SpineLookup("@XFI"_fc));
}

// ---- The comparer ----

TEST_F(MacStageTest, TheComparerJudgesAttributesThenDatesOfPlainFiles) {
  const struct Case {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas captures anything. Each one
    // alters a volume record that starts out equal to the catalog's.
    void (*change)(VMacFileInfo*);
    // attributeCheck goes into the request's word5, where 0 has type, creator and resource size
    // compared and 1 leaves them out. The dates are compared in both cases.
    uint32_t attributeCheck, operation, mode;
    const char* said;  // what the execution is told after the path; "" nothing
  } cases[] = {
      {"same", [](VMacFileInfo*) {}, 0, kOpRestore, 0, ""},
      {"type", [](VMacFileInfo* v) { v->data.type = "APPL"_fc; }, 0, kOpRestore, 0,
       " has changed: its type was TEXT in the backup and is APPL on the volume."},
      {"type in a duplicate", [](VMacFileInfo* v) { v->data.type = "APPL"_fc; }, 0, kOpVolumeToVolume, 0,
       " differs: its type is TEXT in the source and APPL in the copy."},
      {"creator", [](VMacFileInfo* v) { v->data.creator = "MSWD"_fc; }, 0, kOpRestore, 0,
       " has changed: its creator was ttxt in the backup and is MSWD on the volume."},
      {"resource fork size", [](VMacFileInfo* v) { v->data.rsrcSize = 301; }, 0, kOpRestore, 0,
       " has changed: its resource fork was 300 bytes in the backup and is 301 bytes on the volume."},
      {"type, attributes not checked", [](VMacFileInfo* v) { v->data.type = "APPL"_fc; }, 1, kOpRestore, 0, ""},
      {"dates still checked", [](VMacFileInfo* v) { v->data.modified += 5; }, 1, kOpRestore, 0,
       " has changed: it was modified 1999-01-24 05:21:40 in the backup and 1999-01-24 05:21:45 on the volume."},
      {"creation before modification",
       [](VMacFileInfo* v) {
         // Both dates are off, yet only one message is wanted: the creation date is judged first
         // and ends the comparison.
         v->data.created += 1;
         v->data.modified += 1;
       },
       0, kOpRestore, 0, " has changed: it was created 1999-01-24 05:20:00 in the backup and 1999-01-24 05:20:01 on the volume."},
      {"a special file's dates", [](VMacFileInfo* v) { v->data.modified += 5; }, 0, kOpRestore, 0x1000, ""},
      {"a rounded date within a second",
       [](VMacFileInfo* v) {
         // With 0x80 in this byte, a modification date one second off passes, and the creation
         // date is not compared at all, which the absurd value 7 proves.
         v->data.extFinder[9] = 0x80;
         v->data.modified += 1;
         v->data.created = 7;
       },
       0, kOpRestore, 0, ""},
      {"a rounded date two seconds apart",
       [](VMacFileInfo* v) {
         v->data.extFinder[9] = 0x80;
         // Two seconds is already too much: 05:21:40 against 05:21:38 is reported even with the
         // 0x80 mark set.
         v->data.modified -= 2;
       },
       0, kOpRestore, 0, " has changed: it was modified 1999-01-24 05:21:40 in the backup and 1999-01-24 05:21:38 on the volume."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for each case, including the zeros, because the catalog is shared by the whole loop
    // and the special file's 0x1000 would otherwise stay for the cases after it.
    PutLE32(MacDataFor(Nodes(catalog), file) + hfstree::kFileMode, c.mode);
    EngineCompareBlock request;
    request.execution = exec;
    request.destination = volume;
    request.tree = catalog;
    request.operation = c.operation;
    request.word5 = c.attributeCheck;
    request.quiet = 1;
    ModuleData* stage = Stage(gMacXeqClass, &request);
    VMacFileInfo v = AsCataloged();
    c.change(&v);
    // Cleared after the set-up, so that only what the judgement says is counted.
    T().texts.clear();
    // The answer is 0 even for a file that differs; the difference is only told to the execution.
    // 'Xqfr' in the next test, by contrast, answers 1.
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, stage, "VDFI"_fc, &v, file), 0);
    if (*c.said) {
      // An ASSERT, since the lines after it index the first text. One message at most is told per
      // file, however many fields differ.
      ASSERT_EQ(T().texts.size(), 1u);
      // Only the end is compared, because the message begins with the file's path.
      EXPECT_TRUE(T().texts[0].ends_with(c.said)) << T().texts[0];
      EXPECT_NE(T().texts[0].find("Letter"), std::string::npos);
    } else {
      EXPECT_TRUE(T().texts.empty()) << (T().texts.empty() ? "" : T().texts[0]);
    }
  }
}

TEST_F(MacStageTest, TheComparerNamesTheForkAVolumeFoundDifferentAndBuildsItsItems) {
  EngineCompareBlock request;
  request.execution = exec;
  request.destination = volume;
  request.tree = catalog;
  request.operation = kOpRestore;
  ModuleData* stage = Stage(gMacXeqClass, &request);
  MacFsItem item;
  item.item = file;
  // byte11 works as bits: 1 for the data fork, 2 for the resource fork. With both set, 3, a single
  // message names the resource fork.
  const struct {
    uint32_t byte11;
    intptr_t answer;
    const char* said;
  } cases[] = {{0, 0, ""},
               {1, 1, " has changed: its data fork differs from byte 4100 on."},
               {2, 1, " has changed: its resource fork differs from byte 4100 on."},
               {3, 1, " has changed: its resource fork differs from byte 4100 on."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte11);
    T().texts.clear();
    item.file.byte11 = c.byte11;
    // Set in the first case too, where it must have no effect: without a bit in byte11 nothing is
    // told.
    item.file.position = 4100;
    EXPECT_EQ(stage->send("Xqfr"_fc, &item), c.answer);
    if (*c.said) {
      ASSERT_EQ(T().texts.size(), 1u);
      EXPECT_TRUE(T().texts[0].ends_with(c.said)) << T().texts[0];
    } else {
      EXPECT_TRUE(T().texts.empty());
    }
  }
  // An item built from the node: its name, the compare kind in byte 12, its resource fork.
  std::unique_ptr<TreeNodeInfo> node(FromWord<TreeNodeInfo*>(catalog->send("TnAl"_fc)));
  ASSERT_EQ(catalog->send("Tfet"_fc, file, node.get()), 0);
  // The item still holds byte11 = 3 from the last case, so the zero below can only come from this
  // reset.
  EXPECT_EQ(stage->send("Xqrf"_fc, &item), 0);
  EXPECT_EQ(item.file.byte11, 0u);
  EXPECT_EQ(stage->send("Xqbf"_fc, &item, node.get()), 0);
  EXPECT_EQ(item.file.name.Str(), u"Letter");
  EXPECT_EQ(item.file.byte12, 1u);
  // The resource size of the file in the catalog, not anything left from the cases above.
  EXPECT_EQ(item.file.rsrcLength, 300u);
}

// ---- The restore stage ----

class MacRestoreStageTest : public MacStageTest {
 protected:
  ModuleData* dest = nullptr;
  // A member rather than a local, so it is still there when TearDown disposes of the stages that
  // were set up with it.
  EngineRetrieveBlock request;
  void SetUp() override {
    MacStageTest::SetUp();
    dest = trees.New();
    request.execution = exec;
    request.destination = volume;
    request.tree = catalog;
    request.destinationTree = dest;
    request.operation = kOpRestore;
    request.quiet = 1;
  }
  // Fetches the node anew from the catalog and has the stage turn it into a volume record. The
  // node is freed on return, and the record goes back by value.
  MacFsNode Built(ModuleData* stage, int32_t ref) {
    std::unique_ptr<TreeNodeInfo> node(FromWord<TreeNodeInfo*>(catalog->send("TnAl"_fc)));
    EXPECT_EQ(catalog->send("Tfet"_fc, ref, node.get()), 0);
    MacFsNode n;
    EXPECT_EQ(stage->send("Xfbn"_fc, &n, node.get(), 1), 0);
    return n;
  }
};

TEST_F(MacRestoreStageTest, AFileKeepsItsFinderLayoutUnlessIconsAreReset) {
  uint8_t* p = MacDataFor(Nodes(catalog), file);
  const uint8_t location[4] = {0, 40, 0, 80};
  std::memcpy(p + hfstree::kFileLocation, location, 4);
  for (int32_t reset : {0, 1}) {
    SCOPED_TRACE(reset);
    // Set before the stage is made, and a new stage is made for each value, so the second round
    // cannot run on the option of the first.
    T().options["RIcn"_fc] = reset;
    ModuleData* stage = Stage(gMacXfiClass, &request);
    const MacFsNode n = Built(stage, file);
    EXPECT_FALSE(n.node.IsFolder());
    EXPECT_EQ(n.node.name.Str(), u"Letter");
    EXPECT_EQ(n.node.file.data.type, "TEXT"_fc);
    EXPECT_EQ(n.node.file.data.rsrcSize, 300u);
    EXPECT_EQ(n.node.file.data.modified, 3'000'000'100u);
    // A reset takes the Finder flags and the location to zero, while the type, size and date
    // checked above it stay as the catalog has them.
    EXPECT_EQ(n.node.file.data.finderFlags, reset ? 0 : 0x0101);
    // Index 1 is the second byte of the location written above, the one that holds 40.
    EXPECT_EQ(n.node.file.data.location[1], reset ? 0 : 40);
  }
  // The stamp-modification switch gives the request's date.
  T().options.clear();
  request.word2 = 1;
  // A Windows file time, well after the file's own date, so the result tells which of the two the
  // stage used.
  request.sessionDate = TDate::FromFileTime(130000000000000000ull);
  ModuleData* stage = Stage(gMacXfiClass, &request);
  EXPECT_EQ(Built(stage, file).node.file.data.modified, request.sessionDate.ToMacDateTime());
}

TEST_F(MacRestoreStageTest, FoldersAreMadeIntoTheTreeAndTheirLayoutKeptOnlyWhenMadeWithTheirParent) {
  ModuleData* stage = Stage(gMacXfiClass, &request);
  // A folder the volume made under the root: added to the destination tree.
  const TString name(u"Made");
  uint64_t id = 0;
  int32_t made = 0, node = 0;
  // Makes the folder under id 2, the volume's top folder. The id comes from volNew, and the node
  // is the stage's own new entry in the destination tree.
  ASSERT_EQ(stage->send("Xfdn"_fc, 1, uint64_t(2), &name, &id, &made, &node), 0);
  EXPECT_EQ(id, 0x500u);
  EXPECT_LT(node, 0);  // a folder
  // Looking the id up in the destination tree gives the same node, so the folder was really added
  // and not just numbered.
  EXPECT_EQ(dest->send("Tdrf"_fc, 0x500, 0), node);
  // Layouts: kept for a folder noted made with its parent, never for the root.
  XfiDirSessPair pair{node, 0, 0, {0x500, 0}};
  // This note has to come before the 'Xfds' calls below: it is what lets the first case keep its
  // layout.
  EXPECT_EQ(stage->send("Xfdd"_fc, 1, 1, &pair), 0);
  // The folder noted above keeps its layout and is set with 1. The root loses its layout and is
  // set with 0. Folder 0x600, not noted, loses its layout but is still set with 1.
  const struct {
    int32_t node;
    uint64_t id;
    bool kept;
    int32_t set;
  } cases[] = {{node, 0x500, true, 1}, {0, 2, false, 0}, {77, 0x600, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MacFsNode info;
    info.node.dir.attributes = macwire::kAttrFolder;
    // Three bits: 0x0100, 0x0002 and 0x0001. When the layout is not kept, 0x0002 alone must arrive
    // at the volume.
    info.node.dir.data.finderFlags = 0x0103;
    info.node.dir.data.location[1] = 9;
    // Both lists are emptied so that index 0 below is the call of this case.
    V().setInfo.clear();
    V().sets.clear();
    EXPECT_EQ(stage->send("Xfds"_fc, c.node, c.id, &info), 0);
    ASSERT_EQ(V().sets.size(), 1u);
    EXPECT_EQ(V().sets[0].first, c.id);
    EXPECT_EQ(V().sets[0].second, c.set);
    EXPECT_EQ(V().setInfo[0].node.dir.data.finderFlags, c.kept ? 0x0103 : 0x0002);
    EXPECT_EQ(V().setInfo[0].node.dir.data.location[1], c.kept ? 9 : 0);
  }
}

}  // namespace
