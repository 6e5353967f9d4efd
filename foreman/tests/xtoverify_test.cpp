// The backup execution's verify step: a session backed up into a real file set is
// compared with '@EQX' against a volume holding the source's files. A clean compare
// leaves the catalog as it was; a changed file is reported, recorded in the session's
// tree in the catalog, and handed to the source tree.
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "disk_fixture.h"
#include "foreman/xtoint.h"
#include "mover/arx.h"
#include "test_volume.h"
#include "texts.h"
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
ClassData* ExecutionClass() {
  if (!ExecCls()) {
    ExecCls() = Subclass(gExtoClass);
    ModDefine(ExecCls(), "EnEf"_fc, Hnd<execError>);
  }
  return ExecCls();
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
  // The verify step over the session of date: its answer; outcome in *outcome.
  int32_t Verify(EngineStoreBlock* block, int* outcome, int32_t* pending) {
    ExtoData* x = ExtoDataOf(exec);
    EXPECT_EQ(set->send("RSRq"_fc, &block->sessionDate, intptr_t(kExtoSnapOwner), &x->sessionSnapshot, 0), 0);
    x->sourceTree = FromWord<ModuleData*>(SpineLookup("@gtr"_fc)->send("New "_fc));
    x->sourceTree->send("Setu"_fc);
    x->sourceTree->send("Tnew"_fc, "Rslt"_fc, nullptr);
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
