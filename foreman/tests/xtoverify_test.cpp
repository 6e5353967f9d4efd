// The backup execution's verify step: a session backed up into a real file set is
// compared with '@EQX' against a volume holding the source's files. A clean compare
// leaves the catalog as it was; a changed file is reported, recorded in the session's
// tree in the catalog, and handed to the source tree. A move then deletes from the
// source only the files the compare found equal.
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "disk_fixture.h"
#include "foreman/xtoint.h"
#include "mover/arx.h"
#include "test_volume.h"
#include "texts.h"
#include "delete_fake.h"
#include "tree/tests/object_fixture.h"
#include "vaults/tests/arc_fixture.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// The errors the execution was given, as texts.
std::vector<std::string>& Errors() {
  static std::vector<std::string> e;
  return e;
}
ClassData*& ExecCls() {
  static ClassData* c = nullptr;
  return c;
}
intptr_t execError(ModuleData*, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                   intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  Errors().push_back(std::to_string(c) + " " + text.ToUtf8());
  return ExecCls()->pass("EnEf"_fc, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}
// The lines it logged, as texts.
std::vector<std::string>& Lines() {
  static std::vector<std::string> l;
  return l;
}
intptr_t execLine(ModuleData*, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  Lines().push_back(text.ToUtf8());
  return ExecCls()->pass("EnLf"_fc, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}
ClassData* ExecutionClass() {
  if (!ExecCls()) {
    ExecCls() = Subclass(gExtoClass);
    ModDefine(ExecCls(), "EnEf"_fc, Hnd<execError>);
    ModDefine(ExecCls(), "EnLf"_fc, Hnd<execLine>);
  }
  return ExecCls();
}

// The script's options: 'Move' on, 'MvDF' as the test sets it.
int32_t gKeepFolders = 0;
intptr_t scrOption(ModuleData*, int32_t, uint32_t, uint32_t key, int32_t* out) {
  *out = key == "Move"_fc ? 1 : key == "MvDF"_fc ? gKeepFolders : 0;
  return 0;
}

// A source tree whose 'Tdlf' acts as the live tree's on its nodes alone: the files
// matching go (with force, read-only ones too), then the matching folders left empty,
// never the root. What it was asked is kept.
struct DeleteCall {
  uint32_t mask = 0, value = 0;
  int32_t mode = -1, force = -1;
};
DeleteCall gDelete;
intptr_t treeDelete(ModuleData* self, ModuleData* target, uint32_t mask, uint32_t value, int32_t mode, int32_t force) {
  gDelete = {mask, value, mode, force};
  FakeLiveDelete(*TreeNodeSpace(target), mask, value, force);
  (void)self;
  return 0;
}
ClassData* MoveTreeClass() {
  static ClassData* c = [] {
    ClassData* cls = Subclass(SpineLookup("@gtr"_fc));
    ModDefine(cls, "Tdlf"_fc, Hnd<treeDelete>);
    return cls;
  }();
  return c;
}

// The verified volume, whose compare sink compares with the in-memory disk.
intptr_t volCompareClass(ModuleData*) { return ToWord(CompareSubclass()); }
ClassData* CompareVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(CompareDiskClass());
    ModDefine(c, "VEqC"_fc, Hnd<volCompareClass>);
    return c;
  }();
  return cls;
}

const std::vector<std::pair<std::u16string, uint64_t>> kFiles = {
    {u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}};

class XtoVerifyTest : public ArcTest {
 protected:
  ModuleData* exec = nullptr;
  ModuleData* source = nullptr;
  ModuleData* compared = nullptr;
  std::unique_ptr<TreeObject> tree;
  Disk disk;
  CompareSpec spec;

  void SetUp() override {
    ArcTest::SetUp();
    HostTextsInstall();
    Errors().clear();
    gDisk = &disk;
    gCompareSpec = &spec;
    source = NewOf(BackupVolumeClass());
    compared = NewOf(CompareVolumeClass());
    CreateFileSetAt(dir + "/Weekly.kbf");
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    exec = NewOf(ExecutionClass());
    ASSERT_EQ(exec->send("Setu"_fc, nullptr, 0, 0), 0);
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    ExtoData* x = ExtoDataOf(exec);
    x->destination = set;
    x->destinationRefnum = kTrackerRefnum;
    x->sourceVolume = compared;
    x->sourceRefnum = 5;
    x->sourceCount = 1;
    x->sourceName = TString(u"Vol");
    x->destinationName = TString(u"Weekly");
    x->verify = 1;
  }
  void TearDown() override {
    Undefine("TRot"_fc, "DExc"_fc);
    ExtoData* x = ExtoDataOf(exec);
    if (x->sourceTree) x->sourceTree->send("Dspo"_fc);
    x->sourceTree = nullptr;
    exec->send("Dspo"_fc);
    CloseSet();
    tree.reset();
    for (ModuleData* o : {source, compared}) o->send("Dspo"_fc);
    Volumes().erase(source);
    gDisk = nullptr;
    gCompareSpec = nullptr;
    RMSetTextSource(nullptr);
    DevDriveClearAll();
    ArcTest::TearDown();
  }

  // Backs the files up under date, the disk then holding what was backed up.
  void Backup(const TDate& date, EngineStoreBlock* block) {
    std::vector<std::u16string> folders{u"docs\\"};
    tree = std::make_unique<TreeObject>(folders);
    disk = Disk{};
    for (const auto& [path, size] : kFiles) {
      const int32_t r = tree->Add(path);
      tree->t().SetFileSize(r, size);
      tree->t().SetFlags(r, 2, 0);
      const size_t cut = path.rfind(u'\\');
      const uint64_t folder = cut == std::u16string::npos ? kRootRef : disk.Folders(path.substr(0, cut + 1));
      disk.files[disk.Path(folder, path.substr(cut + 1))] = ContentOf(r, 0, size);
    }
    block->execution = exec;
    block->source = source;
    block->destination = set;
    block->tree = tree->obj;
    block->sessionDate = date;
    block->fetchMode = 1;
    block->sourceName = block->sourceDisplayName = TString(u"Vol");
    block->destinationName = block->destinationDisplayName = TString(u"Weekly");
    ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, block), 0);
  }
  // The catalog as it stands on disk (the fork while the set is open for writing).
  std::string Catalog() {
    std::ifstream in(dir + "/Weekly.kbf.kfc", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The flags of the session's file named name, read from the catalog.
  uint32_t SessionFlags(const TDate& date, const std::u16string& name) {
    ModuleData* t = nullptr;
    EXPECT_EQ(set->send("RSRq"_fc, &date, 5, &t, 1), 0);
    if (!t) return 0;
    uint32_t flags = 0;
    TreeNodes& n = *TreeNodeSpace(t);
    n.Walk(0, [&](int32_t r) {
      if (r > 0 && n.Name(r) == name) flags = n.Flags(r);
    });
    set->send("RSRe"_fc, &date, 5);
    t->send("Dspo"_fc);
    return flags;
  }
  // The verify step over the session of date: its answer; outcome in *outcome. The
  // source tree is an empty one unless given.
  int32_t Verify(EngineStoreBlock* block, int* outcome, int32_t* pending, ModuleData* sourceTree = nullptr) {
    ExtoData* x = ExtoDataOf(exec);
    EXPECT_EQ(set->send("RSRq"_fc, &block->sessionDate, intptr_t(kExtoSnapOwner), &x->sessionSnapshot, 0), 0);
    x->sourceTree = sourceTree;
    if (!x->sourceTree) {
      x->sourceTree = FromWord<ModuleData*>(SpineLookup("@gtr"_fc)->send("New "_fc));
      x->sourceTree->send("Setu"_fc);
      x->sourceTree->send("Tnew"_fc, "Rslt"_fc, nullptr);
    }
    ExecInfo summary("@XTO"_fc);
    return extoDoVerify(exec, block, &summary, pending, outcome);
  }
  std::vector<std::u16string> SourceFiles() {
    std::vector<std::u16string> out;
    TreeNodes& n = *TreeNodeSpace(ExtoDataOf(exec)->sourceTree);
    n.Walk(0, [&](int32_t r) {
      if (r > 0) out.push_back(n.Name(r));
    });
    return out;
  }
};

TEST_F(XtoVerifyTest, ACleanVerifyLeavesTheCatalogAsItWas) {
  EngineStoreBlock block;
  Backup(At(1), &block);
  const std::string before = Catalog();
  ASSERT_FALSE(before.empty());
  Errors().clear();
  int outcome = -5;
  int32_t pending = 0;
  EXPECT_EQ(Verify(&block, &outcome, &pending), 0);
  EXPECT_EQ(outcome, kExtoGoOn);
  EXPECT_EQ(pending, 0);
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Errors());
  EXPECT_EQ(ExtoDataOf(exec)->sessionSnapshot, nullptr);  // given back
  EXPECT_EQ(Catalog(), before);
  EXPECT_EQ(SessionFlags(At(1), u"b") & 0x20, 0u);
  EXPECT_TRUE(SourceFiles().empty());
}

TEST_F(XtoVerifyTest, AFileChangedAfterTheBackupIsReportedAndRecorded) {
  EngineStoreBlock block;
  Backup(At(1), &block);
  const std::string before = Catalog();
  disk.files[u"docs\\b"][1000] ^= 0x10;
  Errors().clear();
  int outcome = -5;
  int32_t pending = 0;
  EXPECT_EQ(Verify(&block, &outcome, &pending), 0);
  EXPECT_EQ(outcome, kExtoGoOn);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find(" b"), std::string::npos) << Errors()[0];
  EXPECT_NE(Catalog(), before);
  EXPECT_EQ(SessionFlags(At(1), u"b") & 0x20, 0x20u);
  EXPECT_EQ(SessionFlags(At(1), u"a") & 0x20, 0u);
  EXPECT_EQ(SourceFiles(), std::vector<std::u16string>{u"b"});
}

}  // namespace

// The lines of what a move deleted, or why it deleted nothing.
TEST(XtoMoveTexts, TheMoveTextsTakeTheirWords) {
  HostTextsInstall();
  const TString vol(u"Vol");
  const struct {
    uint32_t key;
    std::vector<intptr_t> words;
    const char* want;
  } cases[] = {
      {"DDel"_fc, {2}, "2 file(s) deleted."},
      {"ADel"_fc, {1, 3}, "1 of 3 file(s) were deleted; the others stay where they are."},
      {"NDel"_fc,
       {intptr_t(&vol), -1201, 0},
       "Nothing was deleted on Vol: the run did not end cleanly (error -1201, 0 error(s) counted)."},
  };
  for (const auto& c : cases) {
    intptr_t words[10] = {};
    std::copy(c.words.begin(), c.words.end(), words);
    TString text;
    text.SPrintf(TString(kExecTextGroup, c.key), words);
    EXPECT_EQ(text.ToUtf8(), c.want);
  }
}

// A move: the verify marks on the source tree the files it found equal, and the
// move deletes those alone (with force), the folders they leave empty as 'MvDF'
// says (0: they go), never the scanned root nor a folder that was empty before; a
// backup that was not clean, or a stopped run, deletes nothing.
TEST_F(XtoVerifyTest, AMoveDeletesOnlyTheFilesTheVerifyFoundEqual) {
  const struct {
    const char* name;
    bool changeB;
    int32_t keepFolders;
    bool copyClean;
    int32_t result;
    std::set<std::u16string> left;
    const char* line;
  } cases[] = {
      {"changed file stays", true, 0, true, 0, {u"docs\\", u"docs\\b", u"empty\\"}, "2 file(s) deleted."},
      {"emptied folder goes", false, 0, true, 0, {u"empty\\"}, "3 file(s) deleted."},
      {"folders kept", false, 1, true, 0, {u"docs\\", u"empty\\"}, "3 file(s) deleted."},
      {"backup not clean", false, 0, false, 0, {u"a", u"docs\\", u"docs\\b", u"docs\\c", u"empty\\"},
       "Nothing was deleted on Vol"},
      {"stopped", false, 0, true, kExecStopped, {u"a", u"docs\\", u"docs\\b", u"docs\\c", u"empty\\"},
       "Nothing was deleted on Vol"},
  };
  ModuleData* scripts = NewOf(Subclass(Root()));
  ModDefine(scripts->cls, "SGtO"_fc, Hnd<scrOption>);
  uint64_t day = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStoreBlock block;
    Backup(At(++day), &block);
    if (c.changeB) disk.files[u"docs\\b"][1000] ^= 0x10;
    // The source as scanned: the files backed up, read-only "a", a folder already empty.
    std::vector<std::u16string> folders{u"docs\\", u"empty\\"};
    auto* source = new TreeObject(folders, MoveTreeClass());
    for (const auto& [path, size] : kFiles) source->t().SetFileSize(source->Add(path), size);
    source->t().SetFlags(source->operator[](u"a"), 0x100, 0);
    ExtoData* x = ExtoDataOf(exec);
    ExecData* e = ExecDataOf(exec);
    e->scripts = scripts;
    x->destinationCount = 1;
    gKeepFolders = c.keepFolders;
    gDelete = {};
    Errors().clear(), Lines().clear();
    int outcome = -5;
    int32_t pending = 0;
    ASSERT_EQ(Verify(&block, &outcome, &pending, source->obj), 0);
    x->copyClean = c.copyClean ? 1 : 0;
    e->result = c.result;
    e->sourceResult = 0;
    const int32_t moved = extoMoveFiles(exec, &block.sessionDate, source->obj);
    EXPECT_EQ(moved, 0);
    std::set<std::u16string> left;
    const TreeNodes& t = source->t();
    t.Walk(0, [&](int32_t r) {
      std::u16string path;
      TreeMakePath(t, r, 0, &path);
      if (r != t.Root()) left.insert(path.substr(2));  // below "R\\"
    });
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(source->t().Root() != 0, true);  // the scanned root stays
    bool logged = false;
    for (const std::string& l : Lines()) logged |= l.find(c.line) != std::string::npos;
    EXPECT_TRUE(logged) << testing::PrintToString(Lines());
    if (c.copyClean && c.result == 0) {
      EXPECT_EQ(gDelete.force, 1);
      EXPECT_EQ(gDelete.mode, 0);
    } else {
      EXPECT_EQ(gDelete.force, -1);  // not asked
    }
    e->result = 0;
    e->errors = 0;
    e->scripts = nullptr;
    x->sourceTree = nullptr;
    delete source;
  }
  scripts->send("Dspo"_fc);
}
