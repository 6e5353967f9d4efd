// The snapshot file: its state block's bytes, a backup's writes read back by a
// recatalog, the failures it reports to the running execution and those it does not.
#include <sys/stat.h>

#include <cstring>

#include "almo/almo.h"
#include "mover/snapfile.h"
#include "mover/snapstate.h"
#include "tree/treeclass.h"
#include "vaults/tests/arc_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Add64(Bytes& b, uint64_t v) {
  Add32(b, uint32_t(v));
  Add32(b, uint32_t(v >> 32));
}

// What the running execution heard: 'EnEf' (class, text key's format, code) or 'ExSt'.
struct Report {
  uint32_t sel;
  intptr_t cls;
  intptr_t code;
  bool operator==(const Report&) const = default;
};
std::vector<Report>& Reports() {
  static std::vector<Report> r;
  return r;
}
intptr_t heardError(ModuleData*, intptr_t cls, const TString*, intptr_t code) {
  Reports().push_back({"EnEf"_fc, cls, code});
  return 0;
}
intptr_t heardStop(ModuleData*, intptr_t code) {
  Reports().push_back({"ExSt"_fc, 0, code});
  return 0;
}
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = ArcStandIn("EnEf"_fc, Hnd<heardError>);
    ModDefine(c, "ExSt"_fc, Hnd<heardStop>);
    return c;
  }();
  return cls;
}

// A tree class whose trees cannot be stored: the disk is full.
intptr_t failWrite(ModuleData*) { return kErrDiskFull; }
ClassData* FailingTrees() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gResultTreeClass);
    ModDefine(c, "Twri"_fc, Hnd<failWrite>);
    return c;
  }();
  return cls;
}

std::vector<Report> Failed(intptr_t code, bool stopped) {
  std::vector<Report> r = {{"EnEf"_fc, kSnapFileErrorClass, code}};
  if (stopped) r.push_back({"ExSt"_fc, 0, code});
  return r;
}

TTreeDate At(uint64_t n) { return TTreeDate{131000000000000000ull + n * 10000000ull}; }

SnapState State(uint32_t refnum, uint64_t day, const char16_t* owner, const char16_t* volume) {
  SnapState s;
  s.snapshotRefnum = refnum;
  s.snapshotDate = At(day);
  s.volumeDate = At(day - 1);
  s.volumeKind = "Disk"_fc;
  s.treeClass = "@gtr"_fc;
  s.ownerName = TString(owner);
  s.volumeName = TString(volume);
  return s;
}

class SnapFileTest : public ArcTest {
 protected:
  ModuleData* execution = nullptr;
  ModuleData* snap = nullptr;
  std::vector<ModuleData*> trees;
  TFileLoc file;
  std::string path;

  void SetUp() override {
    ArcTest::SetUp();
    ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
    path = dir + "/KestSnp.dat";
    file = TFileLoc(TString::FromUtf8(path));
    execution = NewOf(ExecutionClass());
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    Reports().clear();
  }
  void TearDown() override {
    Close();
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    Undefine("TFrt"_fc, "DExc"_fc);
    execution->send("Dspo"_fc);
    ArcTest::TearDown();
  }
  ModuleData* NewSnap() {
    Close();
    snap = Make(SpineLookup(kSnapFileSig));
    return snap;
  }
  void Close() {
    if (snap) snap->send("Dspo"_fc);
    snap = nullptr;
  }
  ModuleData* Keep(ModuleData* t) {
    trees.push_back(t);
    return t;
  }
  // A volume's tree as a backup scans it: a root, a folder and files.
  ModuleData* VolumeTree(ClassData* cls = gResultTreeClass) {
    ModuleData* t = Keep(Make(cls));
    const TTreeDate when = At(10);
    t->send("Tnew"_fc, "Disk"_fc, &when);
    const TString name(u"Data"), owner(u"host");
    t->send("Tset"_fc, &name, &when, 7, 0);
    t->send("Tsre"_fc, &owner);
    TreeNodes* n = TreeNodeSpace(t);
    const int32_t root = n->Add(0, u"Data", true, n->NextIdentity());
    n->Add(root, u"a.txt", false, n->NextIdentity());
    const int32_t docs = n->Add(root, u"docs", true, n->NextIdentity());
    n->Add(docs, u"b.txt", false, n->NextIdentity());
    n->Add(docs, u"B.txt", false, n->NextIdentity());
    return t;
  }
  ModuleData* Catalog() { return FromWord<ModuleData*>(set->send("RGTy"_fc)); }
  Bytes StateBlock() {
    Bytes b(kSnapStateSpecSize + 8, 0xEE);
    SnapFileData* d = SnapFileDataOf(snap);
    EXPECT_EQ(d->store->send("TSBz"_fc, d->root, kSnapKeyState), intptr_t(kSnapStateSpecSize));
    EXPECT_EQ(d->store->send("TSBR"_fc, d->root, kSnapKeyState, b.data(), int(b.size())), 0);
    b.resize(kSnapStateSpecSize);
    return b;
  }
  bool OnDisk() {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
};

TEST(SnapStateSpec, BlockIsBuiltFieldByField) {
  const SnapState s = State(0x11223344, 20, u"host", u"Data");
  uint8_t got[kSnapStateSpecSize];
  std::memset(got, 0xEE, sizeof got);
  SnapStateSpecWrite(s, got);
  Bytes want = {'.', 't', 'S', 'S', 0x00, 0x01, 0x00, 0x01};  // 'SSt.', versions 256 and 256
  Add32(want, 0x11223344);
  Add32(want, 0);
  Add64(want, 131000000000000000ull + 20 * 10000000ull);
  Add64(want, 131000000000000000ull + 19 * 10000000ull);
  Add32(want, "Disk"_fc);
  Add32(want, "@gtr"_fc);
  want.resize(kSnapStateSpecSize, 0);
  EXPECT_EQ(Bytes(got, got + sizeof got), want);
}

// A backup writes the tree, the state of each segment, the metadata and saves; a
// recatalog opens the file and reads everything back; nothing is reported.
TEST_F(SnapFileTest, WhatABackupWritesIsReadBack) {
  ModuleData* volume = VolumeTree();
  uint32_t ref = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &ref, 0), 0);
  const TString note(u"system state");
  ASSERT_EQ(Catalog()->send("TSSs"_fc, int32_t(set->send("KTGM"_fc, ref, 1)), "Note"_fc, &note), 0);

  NewSnap();
  ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
  ASSERT_EQ(snap->send("STrW"_fc, volume), 0);
  const SnapState first = State(ref, 20, u"host", u"Data 1"), second = State(ref + 1, 30, u"other", u"Data 2");
  EXPECT_EQ(snap->send("SFSI"_fc, &first), 0);
  EXPECT_EQ(snap->send("SFSI"_fc, &second), 0);
  ASSERT_EQ(snap->send("SFSM"_fc, set, ref), 0);
  ASSERT_EQ(snap->send("SFiS"_fc, 1), 0);
  Close();

  NewSnap();
  ASSERT_EQ(snap->send("SFiO"_fc, &file), 0);
  // The second segment's values stand.
  uint8_t want[kSnapStateSpecSize];
  SnapStateSpecWrite(second, want);
  EXPECT_EQ(StateBlock(), Bytes(want, want + sizeof want));
  ModuleData* read = nullptr;
  ASSERT_EQ(snap->send("STrR"_fc, &read), 0);
  ASSERT_NE(read, nullptr);
  Keep(read);
  EXPECT_EQ(read->send("Tgcs"_fc), intptr_t("@gtr"_fc));
  EXPECT_EQ(TreeNodeSpace(read)->Save(), TreeNodeSpace(volume)->Save());
  ArcState state;
  state.volumeUIName = TString(u"kept");
  uint32_t sig = 0;
  ASSERT_EQ(snap->send("SFGI"_fc, &state, &sig), 0);
  EXPECT_EQ(sig, "@gtr"_fc);
  EXPECT_EQ(state.volumeKind, "Disk"_fc);
  EXPECT_EQ(state.snapshotDate, second.snapshotDate.ToTDate());
  EXPECT_EQ(state.volumeDate, second.volumeDate.ToTDate());
  EXPECT_EQ(state.ownerName, TString(u"other"));
  EXPECT_EQ(state.volumeName, TString(u"Data 2"));
  EXPECT_EQ(state.refnum, 0u);  // the backup's refnum is not read back
  EXPECT_EQ(state.volumeUIName, TString(u"kept"));

  // The metadata reaches the recatalogued snapshot.
  ModuleData* again = VolumeTree();
  TTreeDate other = At(40);
  again->send("Tnew"_fc, "Disk"_fc, &other);
  uint32_t made = 0;
  ASSERT_EQ(set->send("KTNw"_fc, again, &made, 0), 0);
  ASSERT_NE(made, ref);
  ASSERT_EQ(snap->send("SFLM"_fc, set, made), 0);
  TString got;
  EXPECT_EQ(Catalog()->send("TSSg"_fc, int32_t(set->send("KTGM"_fc, made, 0)), "Note"_fc, &got), 0);
  EXPECT_EQ(got, note);
  EXPECT_EQ(Reports(), std::vector<Report>{});
}

// The file on disk, read as a plain store: chunk 'SSaT' 100 of version 1, whose shared
// module 'SRoo' holds the keys.
TEST_F(SnapFileTest, TheFileIsAStoreWithOneModule) {
  ModuleData* volume = VolumeTree();
  NewSnap();
  ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
  ASSERT_EQ(snap->send("STrW"_fc, volume), 0);
  const SnapState s = State(3, 20, u"host", u"Data 1");
  EXPECT_EQ(snap->send("SFSI"_fc, &s), 0);
  ASSERT_EQ(snap->send("SFiS"_fc, 0), 0);
  Close();

  ModuleData* f = Make(gVStoreClass);
  ModuleData* store = Make(gAlmoClass);
  ASSERT_EQ(f->send("FOpn"_fc, &file, 1), 0);
  ASSERT_EQ(store->send("HRed"_fc, f, "SSaT"_fc, 100, 1), 0);
  ASSERT_EQ(store->send("TSIn"_fc, store, 1, 0), 0);
  const int32_t root = int32_t(store->send("TSDM"_fc, "SRoo"_fc));
  ASSERT_GT(root, 0);
  int sig = 0;
  EXPECT_EQ(store->send("TSVG"_fc, root, "STSi"_fc, &sig), 0);
  EXPECT_EQ(uint32_t(sig), "@gtr"_fc);
  TString owner, name;
  EXPECT_EQ(store->send("TSSg"_fc, root, "SLnm"_fc, &owner), 0);
  EXPECT_EQ(store->send("TSSg"_fc, root, "SVnm"_fc, &name), 0);
  EXPECT_EQ(owner, TString(u"host"));
  EXPECT_EQ(name, TString(u"Data 1"));
  EXPECT_EQ(store->send("TSBz"_fc, root, "SISi"_fc), 80);
  EXPECT_GT(store->send("TSRS"_fc, root, "SStT"_fc), 0);
  store->send("Dspo"_fc);
  f->send("Dspo"_fc);
}

// A snapshot without metadata: nothing is written, and loading creates nothing.
// A file without state or names answers the store's code and leaves the names.
TEST_F(SnapFileTest, AbsentKeysAreNoFailureOrAreAnsweredUnreported) {
  ModuleData* volume = VolumeTree();
  uint32_t ref = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &ref, 0), 0);
  NewSnap();
  ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
  EXPECT_EQ(snap->send("SFSM"_fc, set, ref), 0);
  EXPECT_EQ(snap->send("SFLM"_fc, set, ref), 0);
  EXPECT_EQ(set->send("KTGM"_fc, ref, 0), 0);
  ArcState state;
  state.ownerName = TString(u"as it was");
  uint32_t sig = 7;
  EXPECT_EQ(snap->send("SFGI"_fc, &state, &sig), kAlmoNoKey);
  EXPECT_EQ(state.ownerName, TString(u"as it was"));
  EXPECT_EQ(sig, 7u);
  ModuleData* read = snap;  // no tree stored: the slot is emptied
  EXPECT_EQ(snap->send("STrR"_fc, &read), 0);
  EXPECT_EQ(read, nullptr);
  // A short or foreign state block is refused.
  SnapFileData* d = SnapFileDataOf(snap);
  uint8_t block[kSnapStateSpecSize] = {};
  ASSERT_EQ(d->store->send("TSBW"_fc, d->root, kSnapKeyState, block, 40), 0);
  EXPECT_EQ(snap->send("SFGI"_fc, &state, &sig), kErrStoreShort);
  ASSERT_EQ(d->store->send("TSBW"_fc, d->root, kSnapKeyState, block, int(sizeof block)), 0);
  EXPECT_EQ(snap->send("SFGI"_fc, &state, &sig), kErrPersistMalformed);
  EXPECT_EQ(Reports(), std::vector<Report>{});
}

TEST_F(SnapFileTest, AMissingFileIsAnsweredUnreported) {
  NewSnap();
  EXPECT_EQ(snap->send("SFiO"_fc, &file), kErrNotFound);
  EXPECT_EQ(SnapFileDataOf(snap)->error, kErrNotFound);
  EXPECT_EQ(SnapFileDataOf(snap)->file, nullptr);
  EXPECT_EQ(snap->send("SFiS"_fc, 1), 0);
  EXPECT_FALSE(OnDisk());
  EXPECT_EQ(Reports(), std::vector<Report>{});
}

// A store another program version wrote: the open fails and stops the execution.
TEST_F(SnapFileTest, AStoreOfAnotherVersionStopsTheExecution) {
  {
    ModuleData* f = Make(gVStoreClass);
    ASSERT_EQ(f->send("FCrt"_fc, &file), 0);
    ModuleData* store = Make(gAlmoClass);
    ASSERT_EQ(store->send("HNew"_fc, nullptr, kSnapStoreVersion + 1), 0);
    ASSERT_EQ(store->send("HCrt"_fc, f, kSnapStoreChunk, kSnapStoreId), 0);
    ASSERT_EQ(store->send("TSIn"_fc, store, kSnapStoreVersion + 1, 0), 0);
    ASSERT_EQ(store->send("HChg"_fc), 0);
    ASSERT_EQ(f->send("FUpd"_fc), 0);
    store->send("Dspo"_fc);
    f->send("Dspo"_fc);
  }
  NewSnap();
  EXPECT_EQ(snap->send("SFiO"_fc, &file), kAlmoWrongVersion);
  EXPECT_EQ(Reports(), Failed(kAlmoWrongVersion, true));
  EXPECT_EQ(SnapFileDataOf(snap)->file, nullptr);
  EXPECT_TRUE(OnDisk());  // another version's file is left alone
}

// A create that fails is reported; the object then writes nothing.
TEST_F(SnapFileTest, AFailedCreateIsReportedAndSavesNothing) {
  const TFileLoc nowhere(TString::FromUtf8(dir + "/missing/KestSnp.dat"));
  NewSnap();
  const intptr_t r = snap->send("SFiC"_fc, &nowhere);
  ASSERT_LT(r, 0);
  EXPECT_EQ(Reports(), Failed(r, true));
  Reports().clear();
  EXPECT_EQ(snap->send("SFiS"_fc, 1), 0);
  EXPECT_EQ(Reports(), std::vector<Report>{});
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

// A tree that cannot store itself stops the execution.
TEST_F(SnapFileTest, ATreeThatFailsToStoreStopsTheExecution) {
  NewSnap();
  ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
  EXPECT_EQ(snap->send("STrW"_fc, VolumeTree(FailingTrees())), kErrDiskFull);
  EXPECT_EQ(Reports(), Failed(kErrDiskFull, true));
}

// The state that cannot be stored is reported; the backup goes on.
TEST_F(SnapFileTest, AStateThatFailsToStoreIsReportedAndTheRunGoesOn) {
  NewSnap();
  ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
  SnapFileData* d = SnapFileDataOf(snap);
  const int32_t root = d->root;
  d->root = root + 1000;  // names no record
  DebugExpect quiet;
  const SnapState s = State(1, 20, u"host", u"Data");
  EXPECT_EQ(snap->send("SFSI"_fc, &s), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].sel, "EnEf"_fc);
  EXPECT_EQ(Reports()[0].cls, kSnapFileErrorClass);
  EXPECT_LT(Reports()[0].code, 0);
  d->root = root;
}

}  // namespace
