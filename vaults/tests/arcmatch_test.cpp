// The long tree operations of a storage set: matching a tree against the sessions,
// searching the sessions into a result tree, compressing the stored trees, and marking
// a tree against one session.
#include <cstring>

#include "almo/almo.h"
#include "arc_fixture.h"
#include "tree/selector.h"
#include "tree/treeclass.h"
#include "vaults/arcmatch.h"

namespace {

constexpr uint32_t kDatedSig = "TDtd"_fc;
constexpr uint32_t kBrokenSig = "TBrk"_fc;
constexpr uint32_t kGeneric = "@gtr"_fc;
constexpr uint64_t kOld = 100, kNew = 300, kLimit = 200;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// A tree class that keeps each file's modification date in its date field: a pair of
// files agrees only when their dates are equal, as a live volume's tree would tell.
ClassData* DatedTrees();
int datedPair(ModuleData* self, int32_t a, ModuleData* other, int32_t b, uint32_t type, const uint8_t* pa,
              const uint8_t* pb) {
  if (TreeOf(self)->Wide(a, treefmt::kDate) != TreeOf(other)->Wide(b, treefmt::kDate)) return 0;
  return int(DatedTrees()->pass("TnHf"_fc, a, other, b, type, pa, pb));
}
ClassData* DatedTrees() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gResultTreeClass, 0, 0, kDatedSig);
    ModDefine(c, "TnHf"_fc, Hnd<datedPair>);
    return c;
  }();
  return cls;
}
// Dated trees whose hash lists cannot be made: out of memory.
intptr_t failHashes(ModuleData*) { return kErrNoMemory; }
ClassData* BrokenTrees() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(DatedTrees(), 0, 0, kBrokenSig);
    ModDefine(c, "Thsv"_fc, Hnd<failHashes>);
    return c;
  }();
  return cls;
}

// A file of a tree: its folder path under the root, name, size, date and archive position.
struct FileSpec {
  const char16_t* folder;  // null: the root
  const char16_t* name;
  uint64_t size;
  uint64_t date;
  uint64_t position;
};

// The provider of the searched volume's trees: plain result trees.
intptr_t makeVolumeTree(ModuleData*, uint32_t sel, intptr_t, ModuleData** out, intptr_t) {
  if (sel != "VRTM"_fc || !out) return -1;
  *out = NewOf(gResultTreeClass);
  (*out)->send("Setu"_fc);
  return (*out)->send("Tnew"_fc, "Disk"_fc, nullptr);
}

class ArcMatchTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    DatedTrees();
    BrokenTrees();
    ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    for (ModuleData* o : {sels, names, dates, fsuc, provider, store, storeFile})
      if (o) o->send("Dspo"_fc);
    ArcTest::TearDown();
  }

  // Fills a tree: a root "C:" with the files and their folders, owner "host", raw root "C:".
  static void Fill(ModuleData* t, std::initializer_list<FileSpec> files) {
    TreeNodes* n = TreeNodeSpace(t);
    const TString owner(u"host"), raw(u"C:");
    t->send("Tsre"_fc, &owner);
    t->send("tRSS"_fc, &raw, kTreeRawRootPath);
    int32_t root = n->Root();
    if (root == 0) root = n->Add(0, u"C:", true, n->NextIdentity());
    for (const FileSpec& f : files) {
      int32_t in = root;
      if (f.folder) {
        in = n->Find(root, f.folder, true);
        if (!in) in = n->Add(root, f.folder, true, n->NextIdentity());
      }
      const int32_t a = n->Add(in, f.name, false, n->NextIdentity());
      n->SetWide(a, treefmt::kDate, f.date);
      n->SetWide(a, treefmt::kPosition, f.position);
      n->SetWide(a, treefmt::kLength, f.size);
      n->SetFileSize(a, f.size);
    }
  }
  // A tree of the class with the volume's name and the files.
  ModuleData* Tree(ClassData* cls, std::initializer_list<FileSpec> files) {
    ModuleData* t = Make(cls);
    trees.push_back(t);
    t->send("Tnew"_fc, "Disk"_fc, nullptr);
    const TString volume(u"Data");
    t->send("Tset"_fc, &volume, nullptr, 0, 0);
    Fill(t, files);
    return t;
  }
  // A dated volume tree as a backup finds it: same.txt as recorded, changed.txt with a
  // new date, new.txt not recorded, sub/deep.txt, and one more file.
  ModuleData* Volume(const FileSpec& more) {
    ModuleData* t = Tree(DatedTrees(), {{nullptr, u"same.txt", 100, kOld, 0},
                                        {nullptr, u"changed.txt", 50, kNew, 0},
                                        {nullptr, u"new.txt", 30, kOld, 0},
                                        {u"sub", u"deep.txt", 20, kOld, 0}});
    Fill(t, {more});
    return t;
  }
  // A new session of the tree class holding the files.
  void Session(const TDate& when, uint32_t sig, std::initializer_list<FileSpec> files,
               const TDate* state = nullptr) {
    ASSERT_EQ(set->send("RSNw"_fc, &when, sig, state), 0);
    ModuleData* t = nullptr;
    ASSERT_EQ(set->send("RSRq"_fc, &when, 1, &t, 0), 0);
    const TString volume(u"Data");
    t->send("Tset"_fc, &volume, nullptr, 0, 0);
    Fill(t, files);
    t->send("Tchg"_fc);
    ASSERT_EQ(set->send("RSRe"_fc, &when, 1), 0);
  }
  // The files of a tree as "folder/name" paths, with the mark when given.
  static std::vector<std::u16string> Files(ModuleData* t, uint32_t mark = 0) {
    std::vector<std::u16string> out;
    TreeNodes& n = *TreeNodeSpace(t);
    n.Walk(0, [&](int32_t r) {
      if (r <= 0 || (mark && !(n.Flags(r) & mark))) return;
      TString path;
      t->send("Tmph"_fc, r, &path, 0);
      out.push_back(path.Str());
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  static uint32_t Marked(ModuleData* t, uint32_t mark) { return uint32_t(t->send("TCnt"_fc, 0, mark, mark, 1)); }

  // A keyed store with the selectors, the name and date kinds, the tree conversion and
  // a provider of the searched volume's trees.
  void MakeSearchStore() {
    TFileLoc at(TString::FromUtf8(dir + "/main.kst"));
    storeFile = Make(gVStoreClass);
    ASSERT_EQ(storeFile->send("FCrt"_fc, &at), 0);
    store = Make(gAlmoClass);
    ASSERT_EQ(store->send("HNew"_fc, nullptr, 3), 0);
    ASSERT_EQ(store->send("HCrt"_fc, storeFile, "Test"_fc, 256), 0);
    ASSERT_EQ(store->send("TSIn"_fc, store, 3, 0), 0);
    sels = NewOf(gSelectorsClass);
    ASSERT_EQ(sels->send("Setu"_fc, store), 0);
    names = NewOf(gCondNameClass);
    ASSERT_EQ(names->send("Setu"_fc, store), 0);
    dates = NewOf(gCondDateClass);
    ASSERT_EQ(dates->send("Setu"_fc, store, "TDat"_fc, 0, 0, 0), 0);
    fsuc = NewOf(gTreeConvertClass);
    ASSERT_EQ(fsuc->send("Setu"_fc, store), 0);
    static ClassData* pro = ArcStandIn("PoMg"_fc, Hnd<makeVolumeTree>);
    provider = NewOf(pro);
    store->send("TSRM"_fc, "PRO1"_fc, provider);
  }
  template <class Data>
  int32_t Cond(ModuleData* kind, const Data& data) {
    const int32_t c = int32_t(kind->send("ciCC"_fc, 0, 0));
    EXPECT_GT(c, 0);
    EXPECT_EQ(kind->send("ciSD"_fc, c, &data), 0);
    return c;
  }
  // A selector of one group: names ending in ".txt" dated on or after kLimit.
  int32_t TextsSince() {
    const int32_t sel = int32_t(store->send("TSDN"_fc, kSelectorType, 0, sels->send("SdRR"_fc)));
    for (int32_t c : {Cond(names, CndName{kCndEnds, 0, TString(u".txt")}),
                      Cond(dates, CndDate{kCndNotBefore, 0, TTreeDate{kLimit}})})
      EXPECT_EQ(sels->send("CndI"_fc, kIncludeList, sel, c, -1, 0), 0);
    return sel;
  }

  std::vector<ModuleData*> trees;  // made by the test, disposed at its end
  ModuleData *storeFile = nullptr, *store = nullptr, *sels = nullptr, *names = nullptr, *dates = nullptr,
             *fsuc = nullptr, *provider = nullptr;
};

// One pass marks with 0x40 the files a session holds with the same name, size and date
// (by name, or by path with 0x01), in this thread or the matching thread; a changed
// file, a new one and the files of an empty session are not marked.
TEST_F(ArcMatchTest, OnePassMarksTheFilesHeld) {
  const TDate d2 = At(2);
  Session(At(1), kDatedSig, {{nullptr, u"same.txt", 100, kOld, 0}, {nullptr, u"changed.txt", 50, kOld, 100},
                             {u"sub", u"deep.txt", 20, kOld, 150}, {nullptr, u"gone.txt", 10, kOld, 170}});
  ASSERT_EQ(set->send("RSNw"_fc, &d2, kDatedSig, nullptr), 0);  // no files
  for (uint32_t flags : {0u, kArcMatchPaths, kArcMatchThread, kArcMatchPaths | kArcMatchThread | kArcMatchClass}) {
    ModuleData* live = Volume({u"other", u"deep.txt", 20, kOld, 0});
    ASSERT_EQ(set->send("RMat"_fc, live, flags), 0) << flags;
    std::vector<std::u16string> want = {u"C:\\same.txt", u"C:\\sub\\deep.txt"};
    if (!(flags & kArcMatchPaths)) want.push_back(u"C:\\other\\deep.txt");  // by name and size alone
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Files(live, kArcMatchMark), want) << flags;
    EXPECT_EQ(Files(live).size(), 5u) << flags;  // nothing removed
  }
}

// Two passes give the tree the positions the sessions hold, remove the files found in
// no session and leave no mark 0x40; a changed file is still found by its path.
TEST_F(ArcMatchTest, TwoPassesKeepOnlyTheFilesHeld) {
  Session(At(1), kDatedSig, {{nullptr, u"same.txt", 100, kOld, 1000}, {nullptr, u"changed.txt", 50, kOld, 1100}});
  Session(At(2), kDatedSig, {{u"sub", u"deep.txt", 20, kOld, 2000}});
  for (uint32_t flags : {kArcMatchTwoPass, kArcMatchTwoPass | kArcMatchThread}) {
    ModuleData* tree = Volume({u"lost", u"x.txt", 5, kOld, 0});
    ASSERT_EQ(set->send("RMat"_fc, tree, flags), 0) << flags;
    EXPECT_EQ(Files(tree), (std::vector<std::u16string>{u"C:\\changed.txt", u"C:\\same.txt", u"C:\\sub\\deep.txt"}))
        << flags;
    EXPECT_EQ(Marked(tree, kArcMatchMark), 0u) << flags;
    TreeNodes& n = *TreeNodeSpace(tree);
    n.Walk(0, [&](int32_t r) {
      if (r > 0 && n.Name(r) == u"deep.txt") {
        EXPECT_EQ(n.Wide(r, treefmt::kPosition), 2000u);
      }
      if (r > 0 && n.Name(r) == u"same.txt") {
        EXPECT_EQ(n.Wide(r, treefmt::kPosition), 1000u);
      }
    });
  }
}

// Kept, the files found in no session stay in the tree without the mark, the others
// carry it with the sessions' positions; a failure still leaves no mark.
TEST_F(ArcMatchTest, TwoPassesKeepingLeaveTheFilesNotHeldUnmarked) {
  Session(At(1), kDatedSig, {{nullptr, u"same.txt", 100, kOld, 1000}, {nullptr, u"changed.txt", 50, kOld, 1100}});
  Session(At(2), kDatedSig, {{u"sub", u"deep.txt", 20, kOld, 2000}});
  for (uint32_t flags : {kArcMatchTwoPass | kArcMatchKeep, kArcMatchTwoPass | kArcMatchKeep | kArcMatchThread}) {
    ModuleData* tree = Volume({u"lost", u"x.txt", 5, kOld, 0});
    ASSERT_EQ(set->send("RMat"_fc, tree, flags), 0) << flags;
    EXPECT_EQ(Files(tree).size(), 5u) << flags;  // nothing removed
    EXPECT_EQ(Files(tree, kArcMatchMark),
              (std::vector<std::u16string>{u"C:\\changed.txt", u"C:\\same.txt", u"C:\\sub\\deep.txt"}))
        << flags;
    RNList notHeld;
    EXPECT_EQ(tree->send("Tghs"_fc, &notHeld, kArcMatchMark, 0, 0, 0), 0);
    EXPECT_EQ(notHeld.Count(), 2) << flags;  // new.txt and lost/x.txt
    TreeNodes& n = *TreeNodeSpace(tree);
    n.Walk(0, [&](int32_t r) {
      if (r > 0 && n.Name(r) == u"deep.txt") {
        EXPECT_EQ(n.Wide(r, treefmt::kPosition), 2000u);
      }
    });
  }
}

// A match that fails leaves the tree whole and unmarked, in either mode.
TEST_F(ArcMatchTest, AFailedMatchMarksAndRemovesNothing) {
  Session(At(1), kBrokenSig, {{nullptr, u"same.txt", 100, kOld, 0}});
  for (uint32_t flags : {0u, kArcMatchTwoPass, kArcMatchTwoPass | kArcMatchKeep}) {
    ModuleData* tree = Tree(DatedTrees(), {{nullptr, u"same.txt", 100, kOld, 0}, {nullptr, u"new.txt", 1, kOld, 0}});
    tree->send("Tall"_fc, kArcMatchMark, 0);
    EXPECT_EQ(set->send("RMat"_fc, tree, flags), kErrNoMemory) << flags;
    EXPECT_EQ(Files(tree).size(), 2u) << flags;
    EXPECT_EQ(Marked(tree, kArcMatchMark), 0u) << flags;
  }
}

// A search by name and date over three sessions collects into the result tree the files
// that the selector takes, each session's under the set when asked; a session with state
// information is searched only when asked, and then whole.
TEST_F(ArcMatchTest, SearchByNameAndDate) {
  MakeSearchStore();
  const TDate state = At(50);
  Session(At(1), kGeneric, {{nullptr, u"a.txt", 1, kOld, 0}, {nullptr, u"b.doc", 1, kNew, 0}});
  Session(At(2), kGeneric, {{u"docs", u"c.txt", 1, kNew, 0}, {nullptr, u"d.txt", 1, kOld, 0}});
  Session(At(3), kGeneric, {{nullptr, u"a.txt", 1, kNew, 0}, {nullptr, u"e.tmp", 1, kNew, 0}});
  Session(At(4), kGeneric, {{nullptr, u"sys.bin", 1, kOld, 0}}, &state);
  const int32_t sel = TextsSince();
  const struct {
    uint32_t flags;
    std::vector<std::u16string> want;
  } cases[] = {
      {0, {u"C:\\a.txt", u"C:\\docs\\c.txt"}},
      {kArcSearchThread, {u"C:\\a.txt", u"C:\\docs\\c.txt"}},
      {kArcSearchStates, {u"C:\\a.txt", u"C:\\docs\\c.txt", u"C:\\sys.bin"}},
      {kArcSearchSetRoot, {u"Weekly\\a.txt", u"Weekly\\docs\\c.txt"}},  // the set takes the root's place
      {kArcSearchSetRoot | kArcSearchNoSetRoot, {u"C:\\a.txt", u"C:\\docs\\c.txt"}},
  };
  for (const auto& c : cases) {
    ModuleData* result = Make(gResultTreeClass);
    trees.push_back(result);
    result->send("Tnew"_fc, "Rslt"_fc, nullptr);
    ASSERT_EQ(set->send("RSrh"_fc, store, 5, result, sel, c.flags), 0) << c.flags;
    EXPECT_EQ(Files(result), c.want) << c.flags;
  }
  // Narrowing applies the selector to the result alone: no session is lent.
  ModuleData* result = Tree(gResultTreeClass, {{nullptr, u"a.txt", 1, kNew, 0}, {nullptr, u"f.txt", 1, kOld, 0}});
  ASSERT_EQ(set->send("RSrh"_fc, store, 5, result, sel, kArcSearchNarrow), 0);
  EXPECT_EQ(Files(result), std::vector<std::u16string>{u"C:\\a.txt"});
  const TTreeDate first = TTreeDate::FromTDate(At(1));
  ModuleData* live = nullptr;
  TransBlock(Data()->store, "Tssc"_fc, &first, &live);
  EXPECT_NE(live, nullptr);  // lent by the searches above, still alive
}

// Without the selectors module the search fails with -1 and touches nothing.
TEST_F(ArcMatchTest, SearchWithoutSelectors) {
  MakeSearchStore();
  sels->send("Dspo"_fc);
  sels = nullptr;
  ModuleData* result = Tree(gResultTreeClass, {{nullptr, u"a.txt", 1, kNew, 0}});
  EXPECT_EQ(set->send("RSrh"_fc, store, 5, result, 1, kArcSearchReset), -1);
  EXPECT_EQ(Files(result).size(), 1u);
}

// Compression rewrites each session tree once and each snapshot tree, flags them and
// saves; the trees are stored compressed and read back equal, and one that does not
// shrink is stored plain; a second run and a set without the flag do nothing.
TEST_F(ArcMatchTest, CompressionRewritesEachTreeOnce) {
  const TDate d1 = At(1);
  Session(At(1), kGeneric, {{nullptr, u"a.txt", 100, kOld, 0}});
  Session(At(2), kGeneric, {});
  std::string noise(3000, '\0');
  unsigned seed = 3;
  for (char& c : noise) c = char((seed = seed * 1103515245u + 12345u) >> 16);
  TMemory noisy;
  ASSERT_TRUE(noisy.SetSize(noise.size()));
  std::memcpy(noisy.MemPtr(), noise.data(), noise.size());
  const int32_t noisyRef = int32_t(Data()->sessCon->send("rsen"_fc, 1, 1));
  ASSERT_EQ(Data()->store->send("TSRW"_fc, noisyRef, "TREE"_fc, &noisy, 0), 0);
  ModuleData* volume = Tree(gResultTreeClass, {{nullptr, u"v.txt", 7, kOld, 0}});
  const TTreeDate snapDate = TTreeDate::FromTDate(At(1));
  volume->send("TSBk"_fc, &snapDate);
  uint32_t snap = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &snap, 0), 0);
  const std::vector<uint8_t> snapImage = TreeNodeSpace(volume)->Save();
  ModuleData* lent = nullptr;
  ASSERT_EQ(set->send("RSRq"_fc, &d1, 9, &lent, 0), 0);
  const std::vector<uint8_t> sessionImage = TreeNodeSpace(lent)->Save();
  ASSERT_EQ(set->send("RSRe"_fc, &d1, 9), 0);
  // Two segments of the first session, one of the second.
  for (const auto& [length, session] : {std::pair{100u, At(1)}, std::pair{50u, At(1)}, std::pair{70u, At(2)}}) {
    TString name(u"tape"), second;
    ArcLast member;
    member.index = 0;
    member.memberId = 5;
    member.capacity = 1000000;
    member.spaceLeft = 1000000;
    member.memberDate = At(1);
    set->send("RVSt"_fc, &member, 0, &name, &second);
    ArcSeg s;
    ASSERT_GE(set->send("RGSA"_fc, &s, 1), 0);
    s.memberId = 5;
    s.memberDate = At(1);
    s.sessionDate = session;
    ASSERT_EQ(set->send("RGNw"_fc, &s, s.startAddress + length), 0);
  }
  auto segFlags = [&](int i) {
    ArcSeg s;
    set->send("RGGt"_fc, i, &s);
    return s.flags & 1;
  };
  auto saves = [&] {
    return std::count_if(ArcHeardLog().begin(), ArcHeardLog().end(), [](const ArcHeard& h) { return h.sel == "XCtM"_fc; });
  };

  set->send("RStF"_fc, 0, kArcFlagCompressCat);
  auto before = saves();
  EXPECT_EQ(set->send("RCmp"_fc), 0);
  EXPECT_EQ(segFlags(0) + segFlags(1), 0u);
  EXPECT_EQ(saves(), before);

  set->send("RStF"_fc, kArcFlagCompressCat, 0);
  EXPECT_EQ(set->send("RCmp"_fc), 0);
  EXPECT_EQ(segFlags(0), 1u);
  EXPECT_EQ(segFlags(1), 1u);
  EXPECT_EQ(segFlags(2), 1u);
  ArcState st;
  ASSERT_EQ(set->send("KTIn"_fc, snap, &st), 0);
  EXPECT_EQ(st.flags & 1, 1u);
  EXPECT_EQ(saves(), before + 1);
  before = saves();
  EXPECT_EQ(set->send("RCmp"_fc), 0);  // all flagged: nothing rewritten, nothing saved
  EXPECT_EQ(saves(), before);

  ASSERT_EQ(set->send("FUpd"_fc), 0);
  // Bytes on disk against bytes read, by the chunks the keys name now.
  const int32_t chunks[] = {ChunkOf(int32_t(Data()->sessCon->send("rsen"_fc, 0, 1)), "TREE"_fc),
                            ChunkOf(int32_t(snap), "DISK"_fc), ChunkOf(noisyRef, "TREE"_fc)};
  {
    TFile f;
    ChunkManager cm;
    ASSERT_EQ(f.Open(&loc, kFileRead), 0);
    ASSERT_EQ(cm.CHOpenRef(&f), 0);
    for (int32_t id : chunks) {
      int64_t pos = 0, stored = 0;
      ASSERT_EQ(cm.CHPhysInfo(kChunkValueType, id, &pos, &stored), 0);
      const int64_t plain = cm.CHChunkSize(kChunkValueType, id);
      if (id == chunks[2]) {
        EXPECT_EQ(stored, int64_t(noise.size()));
        EXPECT_EQ(plain, int64_t(noise.size()));
      } else {
        EXPECT_LT(stored, plain) << id;
      }
    }
  }
  ASSERT_EQ(OpenSet(), 0);
  TMemory* read = nullptr;
  ASSERT_EQ(Data()->store->send("TSRR"_fc, noisyRef, "TREE"_fc, &read, 1), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(read->MemPtr()), read->GetSize()), noise);
  delete read;
  ModuleData* back = nullptr;
  ASSERT_EQ(set->send("RSRq"_fc, &d1, 9, &back, 0), 0);
  EXPECT_EQ(TreeNodeSpace(back)->Save(), sessionImage);
  ModuleData* snapBack = nullptr;
  ASSERT_EQ(set->send("KTRq"_fc, snap, 9, &snapBack, 0), 0);
  snapBack->send("Tall"_fc, 0, 2);
  EXPECT_EQ(TreeNodeSpace(snapBack)->Save(), snapImage);
}

// Marking: the session's counterparts of the tree's marked files get 2, with their
// folders; re-marking brings the session's marked files into the tree.
TEST_F(ArcMatchTest, MarkAndReMarkAgainstOneSession) {
  const TDate d1 = At(1), d9 = At(9);
  Session(At(1), kGeneric, {{nullptr, u"a.txt", 1, kOld, 0}, {u"sub", u"b.txt", 1, kOld, 10}});
  ModuleData* tree = Tree(gResultTreeClass, {{u"sub", u"b.txt", 1, kOld, 10}, {nullptr, u"z.txt", 1, kOld, 0}});
  tree->send("Tall"_fc, 2, 0);
  ASSERT_EQ(set->send("RMrk"_fc, tree, &d1), 0);
  const TTreeDate when = TTreeDate::FromTDate(At(1));
  ModuleData* session = nullptr;
  TransBlock(Data()->store, "Tssc"_fc, &when, &session);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Files(session, 2), std::vector<std::u16string>{u"C:\\sub\\b.txt"});
  EXPECT_EQ(set->send("RMrk"_fc, tree, &d9), kErrArcNoSession);

  ModuleData* empty = Make(gResultTreeClass);
  trees.push_back(empty);
  empty->send("Tnew"_fc, "Rslt"_fc, nullptr);
  ASSERT_EQ(set->send("ReMk"_fc, empty, &d1), 0);
  EXPECT_EQ(Files(empty), std::vector<std::u16string>{u"C:\\sub\\b.txt"});
}

}  // namespace
