// Hash lists: their bytes, matching by each kind the callers send, and damage.
#include <algorithm>
#include <cstring>
#include <random>

#include "object_fixture.h"

using namespace treefmt;

namespace {
struct List {
  TMemory* m = nullptr;
  ~List() { delete m; }
  Bytes bytes() const {
    const auto* p = static_cast<const uint8_t*>(m->MemPtr());
    return Bytes(p, p + m->GetSize());
  }
};

int Save(TreeObject& t, uint32_t mask, uint32_t value, List& out, uint32_t type) {
  return int(t.obj->send("Thsv"_fc, mask, value, &out.m, type));
}
// Lists both trees (all files) and matches r against o: r's answer to 'Thld'.
int Match(TreeObject& r, TreeObject& o, uint32_t set, uint32_t type, uint32_t rMask = 0, uint32_t rValue = 0) {
  List a, b;
  EXPECT_EQ(Save(r, rMask, rValue, a, type), 0);
  EXPECT_EQ(Save(o, 0, 0, b, type), 0);
  return int(r.obj->send("Thld"_fc, a.m, o.obj, b.m, set, type));
}

class TreeHash : public ::testing::Test {
 protected:
  void SetUp() override { EnsureKernel(); }
};
}  // namespace

// The bytes of a mode-1 list against hand-built keys.
TEST_F(TreeHash, ListBytes) {
  TreeObject t({u"a", u"D\\", u"D\\bc"});
  t.t().SetFileSize(t[u"a"], 5);
  t.t().SetFileSize(t[u"D\\bc"], 0x100000002ULL);
  Bytes nameA, nameBc, keyA, keyBc;
  Add16(nameA, u'a');
  Add16(nameBc, u'b');
  Add16(nameBc, u'c');
  Add32(keyA, 0);
  Add32(keyA, HashBlock(nameA.data(), nameA.size()));
  Add64(keyA, 5);
  AddZeros(keyA, 16);
  Add32(keyBc, 0);
  Add32(keyBc, HashBlock(nameBc.data(), nameBc.size()));
  Add64(keyBc, 0x100000002ULL);
  AddZeros(keyBc, 16);
  ASSERT_EQ(keyA.size(), 32u);
  uint32_t ha = HashBlock(keyA.data(), 32), hb = HashBlock(keyBc.data(), 32);
  int32_t ra = t[u"a"], rb = t[u"D\\bc"];
  if (hb < ha) {
    std::swap(ha, hb);
    std::swap(ra, rb);
  }
  Bytes want = {0x65, 0x72, 0x74, 0x40, 0, 0, 0, 0};
  Add32(want, ha);
  Add32(want, uint32_t(ra));
  Add32(want, hb);
  Add32(want, uint32_t(rb));
  List l;
  ASSERT_EQ(Save(t, 0, 0, l, 1), 0);
  EXPECT_EQ(l.bytes(), want);
  // Only the files whose flags match; an empty tree gives the head alone.
  t.t().SetFlags(t[u"a"], 64, 0);
  List m;
  ASSERT_EQ(Save(t, 64, 0, m, 1), 0);
  EXPECT_EQ(m.bytes().size(), 16u);
  ASSERT_EQ(t.obj->send("Trst"_fc), 0);
  List e;
  ASSERT_EQ(Save(t, 0, 0, e, 1), 0);
  EXPECT_EQ(e.bytes(), (Bytes{0x65, 0x72, 0x74, 0x40, 0, 0, 0, 0}));
}

// Kinds 10 and 11 (a fresh scan against a session): name and size; 11 also the path.
// With 0x2000 files already marked are left alone; 0x40000000 tells which changed.
TEST_F(TreeHash, BackupMatchByNameSizeAndPath) {
  const std::vector<std::u16string> live = {u"a", u"b", u"D\\", u"D\\c", u"E\\", u"E\\c"};
  const std::vector<std::u16string> ses = {u"a", u"b", u"D\\", u"D\\c", u"D\\C"};
  struct Case {
    uint32_t type;
    std::vector<uint32_t> want;  // a b D\c E\c
  } cases[] = {
      {10 | 0x100, {64 | kMatchChanged, 0, 64 | kMatchChanged, 64 | kMatchChanged}},
      {11 | 0x100, {64 | kMatchChanged, 0, 64 | kMatchChanged, 0}},
      {10 | 0x2000, {64, 0, 64 | kMatchChanged, 64 | kMatchChanged}},
  };
  for (const Case& c : cases) {
    TreeObject l(live), s(ses);
    for (TreeObject* t : {&l, &s}) {
      TString root(u"C:\\");
      ASSERT_EQ(t->obj->send("Tsrp"_fc, &root, nullptr, nullptr, 0), 0);
      for (const char16_t* p : {u"a", u"D\\c"}) t->t().SetFileSize((*t)[p], 5);
    }
    l.t().SetFileSize(l[u"E\\c"], 5);
    l.t().SetFileSize(l[u"b"], 6);
    s.t().SetFileSize(s[u"b"], 9);
    if (c.type & 0x2000) l.t().SetFlags(l[u"a"], 64, 0);
    ASSERT_EQ(Match(l, s, 64, c.type), 0);
    EXPECT_EQ((std::vector<uint32_t>{l.Flags(u"a"), l.Flags(u"b"), l.Flags(u"D\\c"), l.Flags(u"E\\c")}), c.want)
        << c.type;
  }
  // Without raw root paths no path is equal.
  TreeObject l(live), s(ses);
  ASSERT_EQ(Match(l, s, 64, 11), 0);
  EXPECT_EQ(l.Flags(u"a"), 0u);
}

// Change times: a file whose change time moved since the session recorded it (a chmod,
// a chown, an ACL or an attribute set) is not that session's file, in the backup's
// kinds and in the restore's; a time unknown on either side keeps the name, size and
// time rule.
TEST_F(TreeHash, ChangedMetadataIsNotMatched) {
  constexpr uint64_t kThen = 0x01DA000000000001ULL, kNow = 0x01DA000000000002ULL;
  struct Case {
    uint64_t live, session;
    bool matched;
  } cases[] = {{kThen, kThen, true}, {kNow, kThen, false}, {0, kThen, true}, {kNow, 0, true}};
  for (uint32_t type : {10u | 0x100, 11u | 0x100, 12u | 0x8000, 13u | 0x8000}) {
    for (const Case& c : cases) {
      TreeObject l({u"D\\", u"D\\f"}), s({u"D\\", u"D\\f"});
      for (TreeObject* t : {&l, &s}) {
        TString root(u"C:\\");
        ASSERT_EQ(t->obj->send("Tsrp"_fc, &root, nullptr, nullptr, 0), 0);
        t->t().SetFileSize((*t)[u"D\\f"], 5);
      }
      ASSERT_EQ(l.t().SetFileChange(l[u"D\\f"], c.live), 0);
      ASSERT_EQ(s.t().SetFileChange(s[u"D\\f"], c.session), 0);
      s.t().SetWide(s[u"D\\f"], kPosition, 0x5000);
      ASSERT_EQ(Match(l, s, 64, type), 0);
      EXPECT_EQ((l.Flags(u"D\\f") & 64) != 0, c.matched) << type << " " << c.live << " " << c.session;
      EXPECT_EQ(l.t().Wide(l[u"D\\f"], kPosition), c.matched && (type & 0x8000) ? 0x5000u : 0u) << type;
      EXPECT_EQ(l.t().FileChange(l[u"D\\f"]), c.live);  // a taken place keeps the file's own time
    }
  }
}

// Kinds 12|0x8000 and 13|0x8000 (the two-pass restore match): the snapshot's files
// take the session's place (position, length, date, flag 0x4); 12 wants the path.
TEST_F(TreeHash, RestoreMatchTakesPlaces) {
  for (uint32_t type : {12u | 0x8000, 13u | 0x8000}) {
    TreeObject snap({u"D\\", u"D\\c", u"E\\", u"E\\c"}), ses({u"D\\", u"D\\c"});
    for (TreeObject* t : {&snap, &ses}) {
      TString root(u"D:\\");
      ASSERT_EQ(t->obj->send("Tsrp"_fc, &root, nullptr, nullptr, 0), 0);
    }
    TreeNodes& s = ses.t();
    s.SetWide(ses[u"D\\c"], kPosition, 0x5000);
    s.SetWide(ses[u"D\\c"], kLength, 77);
    s.SetWide(ses[u"D\\c"], kDate, 1234);
    s.SetFlags(ses[u"D\\c"], 0x4 | 0x8, 0);
    snap.t().SetFlags(snap[u"E\\c"], 0x4, 0);
    ASSERT_EQ(Match(snap, ses, 2, type), 0);
    const int32_t dc = snap[u"D\\c"], ec = snap[u"E\\c"];
    EXPECT_EQ(snap.t().Wide(dc, kPosition), 0x5000u);
    EXPECT_EQ(snap.t().Wide(dc, kLength), 77u);
    EXPECT_EQ(snap.t().Wide(dc, kDate), 1234u);
    EXPECT_EQ(snap.t().Flags(dc), 0x4 | 0x2 | kMatchChanged);
    const bool byName = (type & 0xFF) == 13;
    EXPECT_EQ(snap.t().Wide(ec, kPosition), byName ? 0x5000u : 0u) << type;
    EXPECT_EQ(snap.t().Flags(ec), byName ? 0x4 | 0x2 | kMatchChanged : 0x4u) << type;
  }
}

// Kind 14|0x1000 (the update pass): same path, same owner; the session's record is
// copied whatever the size.
TEST_F(TreeHash, UpdatePassCopiesTheRecord) {
  for (bool sameOwner : {true, false}) {
    TreeObject req({u"D\\", u"D\\c", u"x"}), ses({u"D\\", u"D\\c", u"x\\"});
    TString root(u"C:\\"), owner(u"host"), other(u"guest");
    for (TreeObject* t : {&req, &ses}) ASSERT_EQ(t->obj->send("Tsrp"_fc, &root, nullptr, nullptr, 0), 0);
    ASSERT_EQ(req.obj->send("Tsre"_fc, &owner), 0);
    ASSERT_EQ(ses.obj->send("Tsre"_fc, sameOwner ? &owner : &other), 0);
    ses.t().SetFileSize(ses[u"D\\c"], 40);
    ses.t().SetWide(ses[u"D\\c"], kPosition, 0x900);
    ses.t().SetWide(ses[u"D\\c"], kMatchId, 3);
    req.t().SetFileSize(req[u"D\\c"], 10);
    ASSERT_EQ(Match(req, ses, 8, 14 | 0x1000), 0);
    const int32_t c = req[u"D\\c"];
    EXPECT_EQ(req.t().FileSize(c), sameOwner ? 40u : 10u);
    EXPECT_EQ(req.t().Wide(c, kPosition), sameOwner ? 0x900u : 0u);
    EXPECT_EQ(req.t().Wide(c, kMatchId), sameOwner ? 3u : 0u);
    EXPECT_EQ(req.t().Flags(c), sameOwner ? 8 | kMatchChanged : 0u);
    EXPECT_EQ(req.Flags(u"x"), 0u);  // a folder of the name is no counterpart
  }
}

// Kind 9 within one tree: a mark spreads over the files sharing a match identity;
// identity 0 shares with nobody. 9|0x8000 takes the place of the marked file.
TEST_F(TreeHash, MatchIdentityWithinATree) {
  TreeObject t({u"a", u"b", u"D\\", u"D\\c", u"D\\d", u"e", u"f"});
  TreeNodes& n = t.t();
  const std::pair<const char16_t*, uint64_t> ids[] = {
      {u"a", 0x100000001ULL}, {u"D\\c", 0x100000001ULL}, {u"b", 2}, {u"D\\d", 2}};
  for (const auto& [p, id] : ids) n.SetWide(t[p], kMatchId, id);
  n.SetFlags(t[u"D\\c"], 32, 0);
  n.SetFlags(t[u"e"], 32, 0);  // identity 0
  n.SetWide(t[u"D\\c"], kPosition, 0x777);
  List all, marked;
  ASSERT_EQ(Save(t, 0, 0, all, 9), 0);
  ASSERT_EQ(Save(t, 32, 32, marked, 9), 0);
  ASSERT_EQ(t.obj->send("Thld"_fc, all.m, t.obj, marked.m, 32, 9 | 0x8000), 0);
  EXPECT_EQ(t.Flags(u"a"), 32 | kMatchChanged);
  EXPECT_EQ(n.Wide(t[u"a"], kPosition), 0x777u);
  EXPECT_EQ(t.Flags(u"D\\c"), 32u);
  for (const char16_t* p : {u"b", u"D\\d", u"f"}) EXPECT_EQ(t.Flags(p), 0u) << std::string(p, p + 1);
  EXPECT_EQ(t.Flags(u"e"), 32u);
}

namespace {
uint32_t OtherSig(ModuleData*) { return "@tnt"_fc; }
}  // namespace

// Lists of trees that answer 'Tghc' differently never match.
TEST_F(TreeHash, IncompatibleListsMatchNothing) {
  ClassData* cls = Subclass(SpineLookup("@gtr"_fc));
  ModDefine(cls, "Tghc"_fc, Hnd<OtherSig>);
  TreeObject a({u"x"}), b({u"x"}, cls);
  ASSERT_EQ(Match(a, b, 1, 6), 0);
  EXPECT_EQ(a.Flags(u"x"), 0u);
  ASSERT_EQ(Match(a, a, 1, 6), 0);
  EXPECT_EQ(a.Flags(u"x"), 1 | kMatchChanged);
}

// Damaged lists are refused and nothing is marked: short, ragged, out of order,
// naming no file. KESTRUM_TREE_FUZZ=n runs n rounds of mutations instead of 2000.
TEST_F(TreeHash, DamagedListsAreRefused) {
  TreeObject t({u"a", u"b", u"c", u"D\\", u"D\\e"});
  List good;
  ASSERT_EQ(Save(t, 0, 0, good, 6), 0);
  const Bytes img = good.bytes();
  ASSERT_EQ(img.size(), 8u + 4 * 8);
  auto tryList = [&](const Bytes& b) {
    TMemory m;
    EXPECT_TRUE(m.SetSize(b.size()));
    if (!b.empty()) std::memcpy(m.MemPtr(), b.data(), b.size());
    return int(t.obj->send("Thld"_fc, &m, t.obj, good.m, 1, 6));
  };
  Bytes shortHead(img.begin(), img.begin() + 7), ragged(img.begin(), img.end() - 3), swapped = img, folder = img,
      stray = img;
  std::swap_ranges(swapped.begin() + 8, swapped.begin() + 16, swapped.begin() + 16);
  PutLE32(folder.data() + 12, uint32_t(t[u"D\\"]));
  PutLE32(stray.data() + 12, 999);
  for (const Bytes& b : {shortHead, ragged, swapped, folder, stray}) {
    EXPECT_EQ(tryList(b), kTreeDamaged);
    EXPECT_EQ(TreeCount(t.t(), 0, 1, 1, kTreeBoth), 0u);
  }
  EXPECT_EQ(t.obj->send("Thld"_fc, nullptr, t.obj, good.m, 1, 6), kTreeDamaged);
  const char* env = getenv("KESTRUM_TREE_FUZZ");
  const int rounds = env ? atoi(env) : 2000;
  std::mt19937 rng(9);
  for (int i = 0; i < rounds; ++i) {
    Bytes m = img;
    if (i % 3 == 0) {
      m.resize(rng() % m.size());
    } else {
      for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
    }
    const int r = tryList(m);
    EXPECT_TRUE(r == 0 || r == kTreeDamaged) << r;
  }
}

// The library's order: by the first word, up or down, equal words in their order,
// for short lists and for long ones (sorted another way), with many equal words.
TEST_F(TreeHash, SortKeepsTheOrderOfEqualWords) {
  TreeObject t({});
  std::mt19937 random(7);
  for (const int32_t count : {2, 100, 5000, 70000}) {
    for (const int order : {1, -1}) {
      SCOPED_TRACE(testing::Message() << count << " entries, order " << order);
      struct Entry {
        uint32_t word, place;
      };
      std::vector<Entry> entries(static_cast<size_t>(count));
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t w = uint32_t(random());
        entries[i] = {i % 3 ? w : w % 16, uint32_t(i)};  // a third of the words repeat much
      }
      std::vector<uint8_t> bytes(8 * entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        PutLE32(&bytes[8 * i], entries[i].word);
        PutLE32(&bytes[8 * i + 4], entries[i].place);
      }
      std::stable_sort(entries.begin(), entries.end(), [order](const Entry& a, const Entry& b) {
        return order > 0 ? a.word < b.word : a.word > b.word;
      });
      ASSERT_EQ(TreeSort(order, bytes.data(), count, 8, t.obj, "Thco"_fc), 0);
      for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(GetLE32(&bytes[8 * i]), entries[i].word) << i;
        ASSERT_EQ(GetLE32(&bytes[8 * i + 4]), entries[i].place) << i;
      }
    }
  }
}
