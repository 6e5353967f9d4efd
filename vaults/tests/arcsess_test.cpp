// Sessions and snapshots of a storage set: their elements, their trees stored as chunk
// values of the catalog, lending and giving back, and what a failed store leaves.
#include <signal.h>
#include <sys/resource.h>

#include <vector>

#include "almo/almo.h"
#include "arc_fixture.h"
#include "tree/treeclass.h"
#include "vaults/arc.h"

namespace {

constexpr uint32_t kGeneric = "@gtr"_fc;
constexpr uint32_t kFailingSig = "TFal"_fc;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// A tree class whose trees cannot be stored: the disk is full.
intptr_t failWrite(ModuleData*) { return kErrDiskFull; }
ClassData* FailingTrees() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gResultTreeClass, 0, 0, kFailingSig);
    ModDefine(c, "Twri"_fc, Hnd<failWrite>);
    return c;
  }();
  return cls;
}

std::vector<uint8_t> Image(ModuleData* tree) { return TreeNodeSpace(tree)->Save(); }

// A file of the tree under folder at an archive span.
int32_t AddFile(ModuleData* tree, int32_t folder, const char16_t* name, uint64_t at, uint64_t length) {
  TreeNodes* t = TreeNodeSpace(tree);
  int32_t f = t->Add(folder, name, false, t->NextIdentity());
  t->SetWide(f, treefmt::kPosition, at);
  t->SetWide(f, treefmt::kLength, length);
  return f;
}

// While it lives, no file of this process grows past a few bytes: every save of a
// catalog fails as on a full disk.
struct FailingSaves {
  rlimit old{};
  void (*oldHandler)(int) = nullptr;
  FailingSaves() {
    getrlimit(RLIMIT_FSIZE, &old);
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    tiny.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FailingSaves() {
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
  }
};

class ArcSessTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    ArcTest::TearDown();
  }
  ModuleData* Store() { return Data()->store; }
  int32_t SessionRef(int32_t raw) { return int32_t(Data()->sessCon->send("rsen"_fc, raw, 1)); }
  // A volume's tree as a backup scans it: a root, a folder and two files.
  ModuleData* VolumeTree(const char16_t* volume, uint64_t snapshot, ClassData* cls = nullptr) {
    ModuleData* t = Make(cls ? cls : gResultTreeClass);
    trees.push_back(t);
    const TTreeDate when = TTreeDate::FromTDate(At(snapshot)), made = TTreeDate::FromTDate(At(1));
    t->send("Tnew"_fc, "Disk"_fc, &when);
    const TString name(volume), owner(u"host");
    t->send("Tset"_fc, &name, &made, 7, 0);
    t->send("TSBk"_fc, &when);
    t->send("Tsre"_fc, &owner);
    TreeNodes* n = TreeNodeSpace(t);
    const int32_t root = n->Add(0, volume, true, n->NextIdentity());
    AddFile(t, root, u"a.txt", 0, 100);
    AddFile(t, n->Add(root, u"docs", true, n->NextIdentity()), u"b.txt", 100, 50);
    return t;
  }
  ModuleData* Lend(const TDate& date, intptr_t tag) {
    ModuleData* t = nullptr;
    EXPECT_EQ(set->send("RSRq"_fc, &date, tag, &t, 0), 0);
    return t;
  }
  ModuleData* Live(const TDate& date) {
    const TTreeDate td = TTreeDate::FromTDate(date);
    ModuleData* found = nullptr;
    TransBlock(Store(), "Tssc"_fc, &td, &found);
    return found;
  }
  ModuleData* LiveSnapshot(int32_t refnum) {
    ModuleData* found = nullptr;
    TransBlock(Store(), "Tstc"_fc, refnum, &found);
    return found;
  }
  std::vector<ModuleData*> trees;  // made by the test, disposed at its end
};

// A session's tree is stored under 'TREE' and a snapshot's under 'DISK', each in a 'TVhd'
// chunk from id 1000; after a reload both are found by date and refnum, and the trees
// lent out answer the catalog's pool broadcasts.
TEST_F(ArcSessTest, SessionAndSnapshotTreesComeBackAfterAReload) {
  const TDate when = At(10);
  ASSERT_EQ(set->send("RSNw"_fc, &when, kGeneric, 0), 0);
  EXPECT_EQ(Data()->modified, when);
  ModuleData* session = Lend(when, 1);
  ASSERT_NE(session, nullptr);
  TreeNodes* n = TreeNodeSpace(session);
  const int32_t root = n->Add(0, u"C", true, n->NextIdentity());
  AddFile(session, root, u"one", 0, 300);
  session->send("Tchg"_fc);
  ASSERT_EQ(set->send("RSRe"_fc, &when, 1), 0);
  const std::vector<uint8_t> sessionImage = Image(session);

  ModuleData* volume = VolumeTree(u"Data", 10);
  uint32_t snap = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &snap, 0), 0);
  ASSERT_GT(snap, 0u);
  ASSERT_EQ(set->send("KTSD"_fc, snap, &when), 0);
  const std::vector<uint8_t> snapImage = Image(volume);

  const int32_t treeChunk = ChunkOf(SessionRef(0), "TREE"_fc), diskChunk = ChunkOf(int32_t(snap), "DISK"_fc);
  EXPECT_GE(treeChunk, kChunkValueHint);
  EXPECT_GE(diskChunk, kChunkValueHint);
  EXPECT_NE(treeChunk, diskChunk);
  EXPECT_GT(Data()->catalogFile->send("HSiz"_fc, kChunkValueType, diskChunk), 0);
  EXPECT_EQ(set->send("KTSz"_fc, snap), intptr_t(snapImage.size()));
  ASSERT_EQ(set->send("FUpd"_fc), 0);

  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("RSFd"_fc, &when), 0);
  TDate first;
  EXPECT_EQ(set->send("RSEn"_fc, 0, &first), 0);
  EXPECT_EQ(first, when);
  ModuleData* back = Lend(when, 2);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Image(back), sessionImage);
  EXPECT_EQ(Live(when), back);

  ModuleData* snapBack = nullptr;
  ASSERT_EQ(set->send("KTRq"_fc, snap, 3, &snapBack, 0), 0);
  ASSERT_NE(snapBack, nullptr);
  EXPECT_EQ(LiveSnapshot(int32_t(snap)), snapBack);
  EXPECT_EQ(snapBack->send("TCnt"_fc, 0, 2, 2, 1), snapBack->send("TCnt"_fc, 0, 0, 0, 1));  // all lent with 2
  snapBack->send("Tall"_fc, 0, 2);
  EXPECT_EQ(Image(snapBack), snapImage);
  EXPECT_EQ(set->send("KTFd"_fc, snapBack), intptr_t(snap));
  ArcState state;
  ASSERT_EQ(set->send("KTIn"_fc, snap, &state), 0);
  EXPECT_EQ(state.volumeName, TString(u"Data"));
  EXPECT_EQ(state.ownerName, TString(u"host"));
  EXPECT_EQ(state.volumeUIName, TString(u"Data"));
  EXPECT_EQ(state.volumeKind, "Disk"_fc);
  EXPECT_EQ(state.volumeId, 7u);
  EXPECT_EQ(state.snapshotDate, At(10));
  EXPECT_EQ(state.volumeDate, At(1));
  TDate sessionOfSnap;
  EXPECT_EQ(set->send("KTGD"_fc, snap, &sessionOfSnap), 0);
  EXPECT_EQ(sessionOfSnap, when);
}

// Visible and hidden sessions, found by date, index and refnum, with their state dates.
TEST_F(ArcSessTest, SessionsByDateIndexAndRefnum) {
  const TDate d1 = At(1), d2 = At(2), d3 = At(3), none = At(9), state = At(20);
  ASSERT_EQ(set->send("RSNw"_fc, &d1, kGeneric, 0), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &d2, kGeneric, &state), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &d3, kGeneric, 0), 0);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 2);
  EXPECT_EQ(set->send("RSCt"_fc, 0), 0);  // no session holds files yet
  ModuleData* t = Lend(d3, 1);
  AddFile(t, TreeNodeSpace(t)->Add(0, u"R", true, 1), u"f", 0, 1);
  t->send("Tchg"_fc);
  ASSERT_EQ(set->send("RSRe"_fc, &d3, 1), 0);
  EXPECT_EQ(set->send("RSCt"_fc, 0), 1);

  const struct {
    int32_t index;
    intptr_t result;
    TDate date;
  } visible[] = {{0, 0, d1}, {1, 0, d3}, {2, kErrArcNoSession, TDate()}, {-1, kErrArcNoSession, TDate()}};
  for (const auto& v : visible) {
    TDate out = none;
    EXPECT_EQ(set->send("RSEn"_fc, v.index, &out), v.result) << v.index;
    EXPECT_EQ(out, v.date) << v.index;
  }
  EXPECT_EQ(set->send("RSFd"_fc, &d2), 1);
  EXPECT_EQ(set->send("RSFd"_fc, &none), kErrArcNoSession);
  EXPECT_EQ(set->send("RSIn"_fc, SessionRef(2)), 1);
  EXPECT_EQ(set->send("RSIn"_fc, 99999), kErrArcNoSession);

  TDate out;
  EXPECT_EQ(set->send("RSSI"_fc, &d2, &out), 1);
  EXPECT_EQ(out, state);
  EXPECT_EQ(set->send("RSSI"_fc, &d1, &out), 0);
  EXPECT_EQ(set->send("RSSI"_fc, &none, &out), kErrArcNoSession);
  EXPECT_EQ(set->send("RSSS"_fc, &d1, &state), 0);
  EXPECT_EQ(set->send("RSGS"_fc, &d1, &out), 0);
  EXPECT_EQ(out, state);
  EXPECT_NE(set->send("RSGS"_fc, &d3, &out), 0);  // none stored
  EXPECT_TRUE(out.IsDefault());
  EXPECT_EQ(set->send("RSSS"_fc, &none, &state), kErrArcNoSession);

  // Deleting a session disposes its live tree.
  ModuleData* lent = Lend(d1, 1);
  ASSERT_NE(lent, nullptr);
  ASSERT_EQ(set->send("RSsD"_fc, &d1), 0);
  EXPECT_EQ(Live(d1), nullptr);
  EXPECT_EQ(set->send("RSFd"_fc, &d1), kErrArcNoSession);
  EXPECT_EQ(set->send("RSsD"_fc, &d1), kErrArcNoSession);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 1);
}

// A free second passes the second of every session, one holding another's state (which
// the list hides, linked or not) included; the fraction of the second is kept.
TEST_F(ArcSessTest, AFreeSecondPassesHiddenSessionsToo) {
  const auto plus = [](const TDate& d, uint64_t ticks) { return TDate::FromFileTime(d.ToFileTime() + ticks); };
  const TDate data = At(1), state = plus(At(4), 5000000), orphan = At(7);
  ASSERT_EQ(set->send("RSNw"_fc, &data, kGeneric, 0), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &state, kGeneric, &data), 0);
  ASSERT_EQ(set->send("RSSS"_fc, &data, &state), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &orphan, kGeneric, &data), 0);
  ASSERT_EQ(set->send("RSCt"_fc, 1), 1);
  const struct {
    TDate from, expected;
  } cases[] = {
      {At(0), At(0)},
      {At(1), At(2)},
      {plus(At(1), 3000000), plus(At(2), 3000000)},
      {At(3), At(3)},
      {At(4), At(5)},                                // the linked state's second
      {plus(At(4), 9000000), plus(At(5), 9000000)},  // its second, not its moment
      {At(7), At(8)},                                // a state session no session links
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArcFreeSessionSecond(set, c.from), c.expected) << c.from.ToFileTime();
  EXPECT_EQ(ArcFreeSessionSecond(nullptr, At(1)), At(1));
}

// The session read 'rsgt' of the set's catalog, failing for raw index gFailRaw.
Handler gRealRead = nullptr;
intptr_t gFailRaw = -1;
intptr_t failingRead(ModuleData* self, intptr_t index, intptr_t w1, intptr_t w2, intptr_t raw, intptr_t w4,
                     intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8, intptr_t w9) {
  if (raw && index == gFailRaw) return kErrArcUnusable;
  return gRealRead(self, index, w1, w2, raw, w4, w5, w6, w7, w8, w9);
}

// Every session's date by raw index, a state session linked or not included; a read
// that fails is answered with its code, its date left reset and the others read; no
// catalog answers -2249.
TEST_F(ArcSessTest, EverySessionDateStateSessionsIncluded) {
  const TDate data = At(1), state = At(4), orphan = At(7);
  ASSERT_EQ(set->send("RSNw"_fc, &data, kGeneric, 0), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &state, kGeneric, &data), 0);
  ASSERT_EQ(set->send("RSSS"_fc, &data, &state), 0);
  ASSERT_EQ(set->send("RSNw"_fc, &orphan, kGeneric, &data), 0);
  std::vector<TDate> dates{At(9)};
  EXPECT_EQ(ArcSessionDates(set, &dates), 0);
  EXPECT_EQ(dates, (std::vector<TDate>{data, state, orphan}));

  ModuleData* con = Data()->sessCon;
  gRealRead = FromWord<Handler>(con->send("LkUp"_fc, "rsgt"_fc));
  ASSERT_NE(gRealRead, nullptr);
  con->send("Defn"_fc, "rsgt"_fc, &failingRead);
  gFailRaw = 1;
  EXPECT_EQ(ArcSessionDates(set, &dates), kErrArcUnusable);
  EXPECT_EQ(dates, (std::vector<TDate>{data, TDate(), orphan}));
  EXPECT_EQ(set->send("RSFd"_fc, &orphan), 2);
  EXPECT_EQ(set->send("RSFd"_fc, &state), kErrArcNoSession);
  con->send("UnDf"_fc, "rsgt"_fc);
  gFailRaw = -1;

  Data()->sessCon = nullptr;
  EXPECT_EQ(ArcSessionDates(set, &dates), kErrArcNoSession);
  EXPECT_TRUE(dates.empty());
  Data()->sessCon = con;
  EXPECT_EQ(ArcSessionDates(nullptr, &dates), kErrArcNoSession);
}

// A session tree lent twice is one object; it is written back only when it changed, and
// files on missing members come lent with mark 64.
TEST_F(ArcSessTest, LentTreesAreSharedAndWrittenBackWhenChanged) {
  const TDate when = At(5);
  ASSERT_EQ(set->send("RSNw"_fc, &when, kGeneric, 0), 0);
  EXPECT_EQ(set->send("RSRe"_fc, &when, 9), 0);  // not lent: nothing happens
  ModuleData* a = Lend(when, 1);
  ModuleData* b = Lend(when, 2);
  EXPECT_EQ(a, b);
  const int32_t before = ChunkOf(SessionRef(0), "TREE"_fc);
  ASSERT_EQ(set->send("RSRe"_fc, &when, 1), 0);
  EXPECT_EQ(Live(when), a);  // the other borrower keeps it
  EXPECT_EQ(ChunkOf(SessionRef(0), "TREE"_fc), before);  // unchanged: not written
  const int32_t root = TreeNodeSpace(a)->Add(0, u"R", true, 1);
  const int32_t near = AddFile(a, root, u"near", 100, 10), far = AddFile(a, root, u"far", 5000, 10);
  a->send("Tchg"_fc);
  ASSERT_EQ(set->send("RSRe"_fc, &when, 2), 0);
  EXPECT_NE(ChunkOf(SessionRef(0), "TREE"_fc), before);

  // Member 1 is missing: its span comes marked.
  ArcSeg seg;
  seg.sessionDate = when;
  seg.memberIndex = 0;
  ASSERT_EQ(set->send("RGNw"_fc, &seg, uint64_t(4000)), 0);
  seg.memberIndex = 1;
  seg.startAddress = 4000;
  ASSERT_EQ(set->send("RGNw"_fc, &seg, uint64_t(8000)), 0);
  set->send("RVMg"_fc, 1, 1);
  a->send("Tdsp"_fc);
  ModuleData* c = Lend(when, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->send("Tgfg"_fc, near) & 0x40, 0);
  EXPECT_EQ(c->send("Tgfg"_fc, far) & 0x40, 0x40);
  const TDate none = At(77);
  EXPECT_EQ(set->send("RSRq"_fc, &none, 1, &c, 0), kErrArcNoSession);
  EXPECT_EQ(c, nullptr);
}

// Snapshots: found again, not doubled, their chunk read in parts, their metadata made on
// demand, their dates fixed, and deleted with their live tree.
TEST_F(ArcSessTest, SnapshotsAreFoundReadAndDeleted) {
  ModuleData* volume = VolumeTree(u"Data", 10);
  uint32_t snap = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &snap, 0), 0);
  const std::vector<uint8_t> image = Image(volume);
  // The caller's tree stays the caller's: no search finds it.
  EXPECT_EQ(LiveSnapshot(int32_t(snap)), nullptr);
  uint32_t again = 99;
  EXPECT_EQ(set->send("KTNw"_fc, volume, &again, 0), 0);  // recorded already
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(set->send("KTCt"_fc), 1);
  EXPECT_EQ(set->send("KTEn"_fc, 0), intptr_t(snap));
  EXPECT_EQ(set->send("KTEn"_fc, 1), 0);
  EXPECT_EQ(set->send("KTFd"_fc, volume), intptr_t(snap));
  EXPECT_EQ(set->send("KTFd"_fc, VolumeTree(u"Other", 10)), 0);

  ArcState s;
  s.volumeKind = 5;
  EXPECT_EQ(set->send("KTIn"_fc, snap + 1000, &s), kErrArcNoState);
  EXPECT_EQ(s.volumeKind, 0u);
  EXPECT_EQ(set->send("KTSz"_fc, snap + 1000), kErrArcNoState);
  uint8_t part[16] = {};
  ASSERT_EQ(set->send("KTRP"_fc, snap, uint64_t(8), part, 16), 0);
  EXPECT_TRUE(std::equal(part, part + 16, image.begin() + 8));
  EXPECT_EQ(set->send("KTRP"_fc, snap, uint64_t(image.size() - 4), part, 8), kErrReadPastEnd);

  EXPECT_EQ(set->send("KTGM"_fc, snap, 0), 0);
  const intptr_t meta = set->send("KTGM"_fc, snap, 1);
  EXPECT_GT(meta, 0);
  EXPECT_EQ(set->send("KTGM"_fc, snap, 0), meta);

  const TDate session = At(30), newSession = At(31);
  set->send("KTSD"_fc, snap, &session);
  RNList refs;
  refs.Add(int32_t(snap));
  const TDate oldSnap = At(10), newSnap = At(11);
  set->send("KTFD"_fc, &refs, &session, &newSession, &oldSnap, &newSnap);
  ASSERT_EQ(set->send("KTIn"_fc, snap, &s), 0);
  EXPECT_EQ(s.snapshotDate, newSnap);
  TDate got;
  set->send("KTGD"_fc, snap, &got);
  EXPECT_EQ(got, newSession);

  // A new date of the same volume is another snapshot; replacing takes the old one's place.
  uint32_t second = 0;
  ASSERT_EQ(set->send("KTNw"_fc, VolumeTree(u"Data", 12), &second, 0), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 2);
  uint32_t third = 0;
  ASSERT_EQ(set->send("KTNw"_fc, VolumeTree(u"Data", 13), &third, 1), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 2);
  EXPECT_NE(third, 0u);

  ModuleData* lent = nullptr;
  ASSERT_EQ(set->send("KTRq"_fc, third, 1, &lent, 0), 0);
  ASSERT_EQ(LiveSnapshot(int32_t(third)), lent);
  ASSERT_EQ(set->send("KTDe"_fc, third, 1), 0);
  EXPECT_EQ(LiveSnapshot(int32_t(third)), nullptr);
  EXPECT_EQ(set->send("KTCt"_fc), 1);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 1);
  // Closing the catalog left the caller's tree alone (disposed at the test's end).
  EXPECT_EQ(volume->send("Tgcs"_fc), intptr_t(kGeneric));
}

// A new snapshot takes its volume's old one's place in one save. When that save fails
// the old one stays listed and readable and the new one is nowhere, in the open set and
// after a reload; a snapshot kept apart is listed by no enumeration until it is put in
// place, and a failed put drops it.
TEST_F(ArcSessTest, AFailedSaveKeepsTheReplacedSnapshot) {
  uint32_t first = 0;
  ASSERT_EQ(set->send("KTNw"_fc, VolumeTree(u"Data", 10), &first, 1), 0);
  auto listedAlone = [&](uint32_t ref) {
    ArcState s;
    ModuleData* tree = nullptr;
    const bool readable = set->send("KTRq"_fc, ref, 9, &tree, 0) == 0 && tree &&
                          tree->send("TCnt"_fc, 0, 0, 0, 0) == 2;
    if (tree) set->send("KTRe"_fc, ref, 9);
    return set->send("KTCt"_fc) == 1 && set->send("KTEn"_fc, 0) == intptr_t(ref) &&
           set->send("KTIn"_fc, ref, &s) == 0 && readable;
  };
  uint32_t second = 77;
  {
    FailingSaves full;
    EXPECT_NE(set->send("KTNw"_fc, VolumeTree(u"Data", 11), &second, 1), 0);
  }
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(listedAlone(first));

  uint32_t apart = 0;
  ASSERT_EQ(set->send("KTNp"_fc, VolumeTree(u"Data", 12), &apart), 0);
  ASSERT_NE(apart, 0u);
  EXPECT_TRUE(listedAlone(first));
  {
    FailingSaves full;
    EXPECT_NE(set->send("KTPt"_fc, apart), 0);
  }
  EXPECT_TRUE(listedAlone(first));
  EXPECT_EQ(set->send("KTPt"_fc, apart), kErrArcNoState);  // dropped
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_TRUE(listedAlone(first));

  // A snapshot kept apart that the set saves along is no snapshot after a reload.
  ASSERT_EQ(set->send("KTNp"_fc, VolumeTree(u"Data", 13), &apart), 0);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_TRUE(listedAlone(first));
  EXPECT_EQ(set->send("KTPt"_fc, apart), kErrArcNoState);

  // Put in place with a save that works, it replaces the old one for good.
  ASSERT_EQ(set->send("KTNp"_fc, VolumeTree(u"Data", 14), &apart), 0);
  ASSERT_EQ(set->send("KTPt"_fc, apart), 0);
  EXPECT_TRUE(listedAlone(apart));
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_TRUE(listedAlone(apart));
  ArcState s;
  ASSERT_EQ(set->send("KTIn"_fc, apart, &s), 0);
  EXPECT_EQ(s.snapshotDate, At(14));
}

// A snapshot kept apart in a set that has never listed one (a first backup that was
// stopped) is dropped without a failed internal check, and the set stays empty.
TEST_F(ArcSessTest, ASnapshotKeptApartInAnEmptySetIsDropped) {
  const long before = DebugCount();
  uint32_t apart = 0;
  ASSERT_EQ(set->send("KTNp"_fc, VolumeTree(u"Data", 10), &apart), 0);
  ASSERT_NE(apart, 0u);
  EXPECT_EQ(set->send("KTDe"_fc, apart, 1), 0);
  EXPECT_EQ(DebugCount(), before);
  EXPECT_EQ(set->send("KTCt"_fc), 0);
  EXPECT_EQ(set->send("KTPt"_fc, apart), kErrArcNoState);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 0);
}

// A set whose document is its data file holds at most 240 snapshots; replacing one of
// them still works.
TEST_F(ArcSessTest, ADataFileSetHoldsAtMost240Snapshots) {
  Data()->dataFileDocument = 1;
  ModuleData* volume = VolumeTree(u"Data", 10);
  ArcState s;
  for (int i = 0; i < 240; ++i) {
    s.volumeKind = "Disk"_fc;
    s.volumeId = 7;
    s.ownerName = TString(u"host");
    s.volumeName = TString(i == 0 ? u"Data" : u"Else");
    s.volumeDate = At(1);
    s.snapshotDate = At(uint64_t(100 + i));
    ASSERT_EQ(Data()->stateCon->send("rtad"_fc, &s, kGeneric), 0);
  }
  uint32_t ref = 0;
  EXPECT_EQ(set->send("KTNw"_fc, VolumeTree(u"New", 10), &ref, 0), kErrArcMaxReached);
  EXPECT_EQ(ref, 0u);
  ArcState fresh;
  fresh.volumeName = TString(u"New");
  EXPECT_EQ(set->send("KTAd"_fc, volume, &fresh, kGeneric), kErrArcMaxReached);
  EXPECT_EQ(set->send("KTNw"_fc, volume, &ref, 1), 0);
  EXPECT_NE(ref, 0u);
  EXPECT_EQ(set->send("KTCt"_fc), 240);
}

// A session or snapshot whose tree cannot be stored is not recorded at all.
TEST_F(ArcSessTest, WhatCannotBeStoredWholeIsNotRecorded) {
  FailingTrees();
  const TDate when = At(3);
  EXPECT_EQ(set->send("RSNw"_fc, &when, kFailingSig, 0), kErrDiskFull);
  EXPECT_EQ(set->send("RSFd"_fc, &when), kErrArcNoSession);
  EXPECT_EQ(Data()->sessCon->send("rscn"_fc, 1), 0);
  EXPECT_TRUE(Data()->modified.IsDefault());

  ModuleData* failing = VolumeTree(u"Data", 10, FailingTrees());
  uint32_t ref = 77;
  EXPECT_EQ(set->send("KTNw"_fc, failing, &ref, 0), kErrDiskFull);
  EXPECT_EQ(ref, 0u);
  ArcState s;
  s.volumeName = TString(u"Data");
  EXPECT_EQ(set->send("KTAd"_fc, failing, &s, kFailingSig), kErrDiskFull);
  EXPECT_EQ(set->send("KTCt"_fc), 0);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 0);
  EXPECT_EQ(Data()->sessCon->send("rscn"_fc, 1), 0);
}

bool InfoTexts(int group, uint32_t key, std::u16string* out) {
  if (group != 17720) return false;
  switch (key) {
    case "Par1"_fc: *out = u"[%~d %s]"; return true;
    case "Par2"_fc: *out = u"[%s %s %s]"; return true;
    case "VTy1"_fc: *out = u"volume"; return true;
    case "VTy2"_fc: *out = u"subvolume"; return true;
    case "VTy3"_fc: *out = u"client"; return true;
    case "VTy4"_fc: *out = u"client subvolume"; return true;
    default: return false;
  }
}
// A volume plug-in adding its line to the information text.
intptr_t addSystemState(ModuleData*, ModuleData*, int32_t, TString* text) {
  text->Append(TString(u"+state"));
  return 0;
}

// The information text names the volume with its kind's picture, the set, the kind and
// the owner, and takes what the volume plug-ins add.
TEST_F(ArcSessTest, SnapshotInformationText) {
  ModuleData* volume = VolumeTree(u"Data", 10);
  uint32_t snap = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &snap, 0), 0);
  ClassData* plugin = Subclass(Root());
  ModDefine(plugin, "FSSI"_fc, Hnd<addSystemState>);
  ModuleData* p = NewOf(plugin);
  p->send("poAd"_fc, "PFSy"_fc);
  RMSetTextSource(InfoTexts);
  const struct {
    uint32_t kind;
    const char* text;
  } cases[] = {
      {"Disk"_fc, "[20958 Data][Weekly volume host]+state"},
      {"Subv"_fc, "[20957 Data][Weekly subvolume host]+state"},
      {"Flop"_fc, "[20626 Data][Weekly volume host]+state"},
      {"RDsk"_fc, "[20615 Data][Weekly client host]+state"},
      {"RSub"_fc, "[20632 Data][Weekly client subvolume host]+state"},
  };
  for (const auto& c : cases) {
    ArcState s;
    ASSERT_EQ(set->send("KTIn"_fc, snap, &s), 0);
    s.volumeKind = c.kind;
    Data()->stateCon->send("rtsr"_fc, snap, &s, 0);
    TString text(u"old");
    EXPECT_EQ(set->send("KTIT"_fc, snap, &text), 0);
    EXPECT_EQ(text.ToUtf8(), c.text);
  }
  TString format;
  EXPECT_EQ(set->send("KTIF"_fc, 0, 0, &format), 0);
  EXPECT_EQ(format.ToUtf8(), "[%~d %s]");
  RMSetTextSource(nullptr);
  p->send("Dspo"_fc);
}

// What the tracker was asked to retrieve: refnum, session date and description.
struct Retrieval {
  int32_t refnum;
  TDate date;
  std::u16string text;
  bool operator==(const Retrieval&) const = default;
};
std::vector<Retrieval>& Retrievals() {
  static std::vector<Retrieval> v;
  return v;
}
intptr_t retrieve(ModuleData*, int32_t refnum, const TDate* date, const TString* text) {
  Retrievals().push_back({refnum, *date, text->Str()});
  return *date == At(2) ? -1201 : 0;  // the user stops the second
}
bool RetrieveTexts(int group, uint32_t key, std::u16string* out) {
  if (group != 17720) return false;
  if (key == "RPm1"_fc) *out = u"%s on %s";
  else if (key == "RPmt"_fc) *out = u"Snapshot of %s";
  else return false;
  return true;
}

// Retrieving the snapshots of listed sessions: the tracker is asked for each session found
// with a text naming its volume; the dates of those retrieved come back; a session that is
// not found is skipped with its code.
TEST_F(ArcSessTest, SnapshotsOfSessionsAreRetrievedThroughTheTracker) {
  ModDefine(tracker->cls, "KTRS"_fc, Hnd<retrieve>);
  Retrievals().clear();
  const TDate dates[] = {At(1), At(2), At(3)};
  const char16_t* owners[] = {u"host", u"", u"pc"};
  RNList list;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(set->send("RSNw"_fc, &dates[i], kGeneric, 0), 0);
    ModuleData* t = Lend(dates[i], 1);
    ASSERT_NE(t, nullptr);
    const TTreeDate when = TTreeDate::FromTDate(dates[i]);
    const TString volume(u"Data"), owner(owners[i]);
    t->send("Tnew"_fc, "Disk"_fc, &when);
    t->send("Tset"_fc, &volume, &when, 7, 0);
    t->send("Tsre"_fc, &owner);
    t->send("Tchg"_fc);
    ASSERT_EQ(set->send("RSRe"_fc, &dates[i], 1), 0);
    list.Add(SessionRef(i));
  }
  RMSetTextSource(RetrieveTexts);
  TDateList got;
  EXPECT_EQ(set->send("KTRt"_fc, &list, &got), 0);
  RMSetTextSource(nullptr);
  EXPECT_EQ(Retrievals(), (std::vector<Retrieval>{{kTrackerRefnum, dates[0], u"Snapshot of host on Data"},
                                                  {kTrackerRefnum, dates[1], u"Snapshot of Data"},
                                                  {kTrackerRefnum, dates[2], u"Snapshot of pc on Data"}}));
  ASSERT_EQ(got.Count(), 2);
  EXPECT_EQ(got[0], dates[0]);
  EXPECT_EQ(got[1], dates[2]);

  RNList missing;
  missing.Add(SessionRef(0) + 1000);
  Retrievals().clear();
  EXPECT_EQ(set->send("KTRt"_fc, &missing, &got), kErrArcNoSession);
  EXPECT_TRUE(Retrievals().empty());
}

// Copying the snapshots of another set: each comes with its metadata and session date
// (none for a snapshot that records none, as a backup's own); a second copy finds them
// recorded already.
TEST_F(ArcSessTest, SnapshotsAreCopiedFromAnotherSet) {
  const TDate session = At(40);
  for (uint64_t day : {10, 11, 12}) {
    uint32_t ref = 0;
    ASSERT_EQ(set->send("KTNw"_fc, VolumeTree(u"Data", day), &ref, 0), 0);
    if (day != 12) set->send("KTSD"_fc, ref, &session);
    if (day == 11) {
      const TString note(u"system state");
      Store()->send("TSSs"_fc, int32_t(set->send("KTGM"_fc, ref, 1)), "Note"_fc, &note);
    }
  }
  ModuleData* source = set;
  set = nullptr;
  loc = TFileLoc(TString::FromUtf8(dir + "/copy.kbc"));
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"Copy")), 0);
  RNList made;
  ASSERT_EQ(set->send("KTTf"_fc, source, &made), 0);
  ASSERT_EQ(made.Count(), 3);
  EXPECT_EQ(set->send("KTCt"_fc), 3);
  for (int32_t i = 0; i < 3; ++i) {
    TDate got;
    EXPECT_EQ(set->send("KTGD"_fc, made.Enum(i), &got), i == 2 ? kAlmoNoKey : 0) << i;
    EXPECT_EQ(got, i == 2 ? TDate() : session) << i;
  }
  EXPECT_EQ(set->send("KTGM"_fc, made.Enum(0), 0), 0);
  TString note;
  Store()->send("TSSg"_fc, int32_t(set->send("KTGM"_fc, made.Enum(1), 0)), "Note"_fc, &note);
  EXPECT_EQ(note, TString(u"system state"));
  RNList again;
  ASSERT_EQ(set->send("KTTf"_fc, source, &again), 0);
  EXPECT_EQ(again.Count(), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 3);
  source->send("Dspo"_fc);
}

}  // namespace
