// The volume-to-volume executors over test volumes: the source stage of the test
// volume feeds the file-writer sink of a volume that keeps its files in memory
// ('@DUX'), or the compare sink of one that compares with them ('@CMX'); the
// destination tree is a copy of the source tree, as the duplicate makes it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "exec_heard.h"
#include "mover/blocks.h"
#include "mover/dcx.h"
#include "test_volume.h"
#include "texts.h"
#include "tree/tests/object_fixture.h"
#include "tree/treeclass.h"

namespace {

constexpr uint32_t kTaken = 0x02, kRecorded = 0x08, kMissing = 0x40, kOther = 0x100;

// Sinks set up, by the sink classes the volumes below name.
int gSinksSetUp = 0;
intptr_t countedWriterSetup(ModuleData*, EngineRetrieveBlock* request) {
  ++gSinksSetUp;
  return SinkSubclass()->pass("Setu"_fc, request, gChosen, 0);
}
ClassData* CountedWriterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SinkSubclass());
    ModDefine(c, "Setu"_fc, Hnd<countedWriterSetup>);
    return c;
  }();
  return cls;
}
intptr_t countedCompareSetup(ModuleData*, EngineCompareBlock* request) {
  ++gSinksSetUp;
  gCompareExecution = request->execution;
  return CompareSubclass()->pass("Setu"_fc, request, kRootRef, static_cast<XfiFileSpec*>(gCompareSpec));
}
ClassData* CountedCompareClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(CompareSubclass());
    ModDefine(c, "Setu"_fc, Hnd<countedCompareSetup>);
    return c;
  }();
  return cls;
}

// What the destination volumes answer: the sink class they name (null: none) and
// the code their registration fails with.
ClassData* gNamedSink = nullptr;
intptr_t gRegisterCode = 0;
intptr_t volNamedSink(ModuleData*) { return ToWord(gNamedSink); }
intptr_t volWriterRegister(ModuleData* self, ModuleData* consumer, intptr_t mode) {
  return gRegisterCode ? gRegisterCode : diskRegister(self, consumer, mode);
}
intptr_t volCompareRegister(ModuleData* self, ModuleData* consumer, intptr_t mode) {
  return gRegisterCode ? gRegisterCode : cmpRegister(self, consumer, mode);
}
ClassData* WriterVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(DiskClass());
    ModDefine(c, "VFiC"_fc, Hnd<volNamedSink>);
    ModDefine(c, "VDmp"_fc, Hnd<volWriterRegister>);
    return c;
  }();
  return cls;
}
ClassData* ComparedVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(CompareDiskClass());
    ModDefine(c, "VEqC"_fc, Hnd<volNamedSink>);
    ModDefine(c, "VDmp"_fc, Hnd<volCompareRegister>);
    return c;
  }();
  return cls;
}

// A source stage whose set-up answers gSourceCode after its base's, when it is set.
intptr_t gSourceCode = 0;
intptr_t failingSourceSetup(ModuleData* self, ModuleData* executor, EngineStoreBlock* request);
ClassData* FailingSourceClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SourceClass());
    ModDefine(c, "Setu"_fc, Hnd<failingSourceSetup>);
    return c;
  }();
  return cls;
}
intptr_t failingSourceSetup(ModuleData*, ModuleData* executor, EngineStoreBlock* request) {
  const intptr_t r = FailingSourceClass()->pass("Setu"_fc, executor, request);
  return gSourceCode ? gSourceCode : r;
}
intptr_t volFailingSource(ModuleData*) { return ToWord(FailingSourceClass()); }
ClassData* SourceVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(BackupVolumeClass());
    ModDefine(c, "VEnC"_fc, Hnd<volFailingSource>);
    return c;
  }();
  return cls;
}

using Files = std::vector<std::pair<std::u16string, uint64_t>>;
const Files kFiles = {{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}, {u"d", 70000}};

class DcxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    HostTextsInstall();
    HeardLog().clear();
    gDisk = &disk_;
    gCompareSpec = &spec_;
    gSinksSetUp = 0;
    gRegisterCode = gSourceCode = 0;
    execution_ = NewOf(HearingExecutionClass());
    source_ = NewOf(SourceVolumeClass());
    writer_ = NewOf(WriterVolumeClass());
    compared_ = NewOf(ComparedVolumeClass());
  }
  void TearDown() override {
    for (ModuleData* o : {source_, writer_, compared_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(source_);
    gDisk = nullptr;
    gCompareSpec = nullptr;
    gNamedSink = nullptr;
    RMSetTextSource(nullptr);
  }

  // The source tree of files (each marked taken) and its copy, the destination tree.
  void Trees(const Files& files) {
    tree_ = SizedFilesTree(files);
    copy_ = std::make_unique<TreeObject>(std::vector<std::u16string>{});
    ASSERT_EQ(TreeCopyWhole(tree_->obj, copy_->obj), 0);
  }
  // The counted sink class of the executor class cls.
  static ClassData* SinkOf(ClassData* cls) { return cls == gCmxClass ? CountedCompareClass() : CountedWriterClass(); }
  // Runs the block through cls ('@DUX' writes into the disk, '@CMX' compares with
  // it): the executor's answer.
  intptr_t Run(ClassData* cls, EngineDupeBlock* req) {
    const bool compare = cls == gCmxClass;
    req->execution = execution_;
    req->source = source_;
    req->destination = compare ? compared_ : writer_;
    req->tree = tree_->obj;
    req->destinationTree = copy_->obj;
    req->sourceName = req->sourceDisplayName = TString(u"Vol");
    req->destinationName = req->destinationDisplayName = TString(u"Disk");
    req->fetchMode = 1;
    req->writerMode = 1;
    req->writerWordD = 1;
    req->compareWordA = 1;
    return cls->send("EnBk"_fc, req);
  }
  // The source files' paths and data.
  std::map<std::u16string, Bytes> Contents() const {
    std::map<std::u16string, Bytes> out;
    for (const auto& [path, ref] : tree_->refs)
      if (!path.empty() && path.back() != u'\\') out[path] = ContentOf(ref, 0, tree_->t().FileSize(ref));
    return out;
  }
  int32_t Ref(const std::u16string& path) const {
    for (const auto& [p, r] : tree_->refs)
      if (p == path) return r;
    return 0;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> said;
    for (const Heard& h : HeardOf("EnEf"_fc)) said.push_back(std::to_string(h.word) + " " + h.text);
    return said;
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> said;
    for (const Heard& h : HeardOf("EnSf"_fc)) said.push_back(h.text);
    return said;
  }

  ModuleData* execution_ = nullptr;
  ModuleData* source_ = nullptr;
  ModuleData* writer_ = nullptr;
  ModuleData* compared_ = nullptr;
  std::unique_ptr<TreeObject> tree_, copy_;
  Disk disk_;
  CompareSpec spec_;
};

// A duplicate writes every marked file with its data and tells the source's name.
// The compares that follow: equal files keep their mark in both trees; a changed
// file and a missing one lose it in the destination tree (the missing one gets 64)
// and keep it in the source tree; a file the source cannot read loses it in the
// source tree (and gets 0x80) and keeps it in the destination tree, never compared.
TEST_F(DcxTest, DuplicatesThenCompares) {
  Trees(kFiles);
  {
    EngineDupeBlock req;
    gNamedSink = SinkOf(gDuxClass);
    EXPECT_EQ(Run(gDuxClass, &req), 0);
    EXPECT_EQ(req.result, 0);
    EXPECT_EQ(req.completed, 1u);
    EXPECT_EQ(req.sourceFailed, 0u);
    EXPECT_EQ(req.destinationState, 0);
    EXPECT_EQ(disk_.files, Contents());
    EXPECT_EQ(Errors(), std::vector<std::string>{});
    EXPECT_EQ(Statuses().front(), "Duplicating Vol");
  }
  const std::u16string none;
  const struct Case {
    const char* what;
    std::u16string changed, missing, unreadable;  // on the disk, off it, failing to read
    std::vector<std::string> said;
  } cases[] = {
      {"equal", none, none, none, {}},
      {"changed and missing",
       u"docs\\b",
       u"d",
       none,
       {"1 Can't compare d (error -1101); it is deselected.", "1 data differs at 1000: b"}},
      {"unreadable", none, none, u"a", {"1 Can't read a (error -1010); it was not backed up and is deselected."}},
  };
  constexpr uint32_t kReadFailed = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_.files = Contents();
    if (!c.changed.empty()) disk_.files[c.changed][1000] ^= 0x10;
    if (!c.missing.empty()) disk_.files.erase(c.missing);
    Volumes()[source_].failAt.clear();
    if (!c.unreadable.empty()) Volumes()[source_].failAt[Ref(c.unreadable)] = 0;
    TreeAll(tree_->t(), kTaken, kReadFailed);
    TreeAll(copy_->t(), kTaken, kMissing);
    HeardLog().clear();
    EngineDupeBlock req;
    gNamedSink = SinkOf(gCmxClass);
    EXPECT_EQ(Run(gCmxClass, &req), 0);
    EXPECT_EQ(req.completed, 1u);
    EXPECT_EQ(Errors(), c.said);
    EXPECT_EQ(Statuses().front(), "Comparing with Disk");
    for (const auto& [path, size] : kFiles) {
      SCOPED_TRACE(TString(path).ToUtf8());
      const uint32_t copyFlags = copy_->t().Flags(Ref(path)) & (kTaken | kMissing);
      const uint32_t sourceFlags = tree_->t().Flags(Ref(path)) & (kTaken | kReadFailed);
      EXPECT_EQ(copyFlags, path == c.changed ? 0u : path == c.missing ? kMissing : kTaken);
      EXPECT_EQ(sourceFlags, path == c.unreadable ? kReadFailed : kTaken);
    }
  }
  Volumes()[source_].failAt.clear();
}

// The sink's dictionary comes back in the block: what the block held, and the
// folders the sink mapped.
TEST_F(DcxTest, TheSinksDictionaryComesBack) {
  Trees(kFiles);
  EngineDupeBlock req;
  req.items.Define(77777, 5);
  gNamedSink = SinkOf(gDuxClass);
  ASSERT_EQ(Run(gDuxClass, &req), 0);
  intptr_t v = 0;
  EXPECT_TRUE(req.items.LookupOwn(77777, &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(req.items.LookupOwn(Ref(u"docs\\"), &v));
  EXPECT_TRUE(req.items.LookupOwn(Ref(u""), &v));
  EXPECT_EQ(req.items.Count(), 3);
}

// Before a run the source tree loses flag 8, and in a compare flag 64 too; nothing
// selected, the run answers 0, completed, with no sink set up.
TEST_F(DcxTest, NothingSelectedClearsTheModesFlagsAndMakesNoSink) {
  const struct Case {
    ClassData** cls;
    uint32_t left;
  } cases[] = {{&gDuxClass, kMissing | kOther}, {&gCmxClass, kOther}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.cls == gDuxClass ? "duplicate" : "compare");
    HeardLog().clear();
    gSinksSetUp = 0;
    gNamedSink = SinkOf(*c.cls);
    Trees(kFiles);
    TreeAll(tree_->t(), kRecorded | kMissing | kOther, kTaken);
    EngineDupeBlock req;
    EXPECT_EQ(Run(*c.cls, &req), 0);
    EXPECT_EQ(req.completed, 1u);
    EXPECT_EQ(gSinksSetUp, 0);
    EXPECT_EQ(disk_.consumer, nullptr);
    EXPECT_TRUE(HeardLog().empty());
    for (const auto& [path, ref] : tree_->refs) EXPECT_EQ(tree_->t().Flags(ref), c.left);
  }
}

// Failures: the source stage's set-up code, returned without a report and without a
// sink; the sink's, reported as the destination's; a source failing mid-run ends it.
TEST_F(DcxTest, FailuresEndTheRunWithTheirCode) {
  const struct Case {
    const char* what;
    intptr_t source, registration, poll;
    bool noSink;
    intptr_t result;
    std::vector<std::string> said;
    int sinks;
    uint32_t sourceFailed;
    int32_t destinationState;
  } cases[] = {
      {"source set-up", -33, 0, 0, false, -33, {}, 0, 0, 0},
      {"sink set-up", 0, -39, 0, false, -39,
       {"11 The destination of the data could not be set up (error -39)."}, 1, 0, 1},
      {"no sink class", 0, 0, 0, true, -1012,
       {"11 The destination of the data could not be set up (error -1012)."}, 0, 0, 1},
      {"source mid-run", 0, 0, -41, false, -41, {"3 The source failed (error -41); the run ends."}, 1, 1, 0},
  };
  for (ClassData** cls : {&gDuxClass, &gCmxClass}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (*cls == gDuxClass ? " duplicate" : " compare"));
      HeardLog().clear();
      disk_ = Disk{};
      Trees(kFiles);
      gSinksSetUp = 0;
      gSourceCode = c.source;
      gRegisterCode = c.registration;
      Volumes()[source_].pollError = int32_t(c.poll);
      gNamedSink = c.noSink ? nullptr : SinkOf(*cls);
      EngineDupeBlock req;
      EXPECT_EQ(Run(*cls, &req), c.result);
      EXPECT_EQ(req.result, c.result);
      EXPECT_EQ(req.completed, 0u);
      EXPECT_EQ(Errors(), c.said);
      EXPECT_EQ(gSinksSetUp, c.sinks);
      EXPECT_EQ(req.sourceFailed, c.sourceFailed);
      EXPECT_EQ(req.destinationState, c.destinationState);
    }
  }
  Volumes()[source_].pollError = 0;
}

}  // namespace
