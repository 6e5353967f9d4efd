// The Mac client volume provider over a keyed store: the stored record against its
// bytes, storing, finding, sub-volume lists, a restart, and what lists and the
// information window show. Stations are records of a test module with the station
// attribute; a keeper in the provider's pool stands for the scripts.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "hfsdisk/macpro.h"
#include "texts.h"
#include "tree/dbvinfo.h"

namespace {

// Settings that the stub handlers read while a test runs. They are plain functions and get no
// pointer to the fixture, so a test talks to them through this one shared object. SetUp empties it
// before each test, but a Stop and Start leave it alone, so station names and script marks still
// hold over a reopened store.
struct World {
  std::map<int32_t, std::string> stationNames;
  std::set<int32_t> scriptNamed;
};
World& W() {
  static World w;
  return w;
}

ClassData* StationClass();
intptr_t stSetup(ModuleData*, ModuleData* store) { return StationClass()->pass("Setu"_fc, store, kModSig, 0); }
intptr_t stFlags(ModuleData*, int32_t) { return 0x200 | kProExpandable; }
// operator[] adds an empty entry for a record with no name, so an unnamed station gives an empty
// text and no error.
intptr_t stName(ModuleData*, int32_t p, TString* out) {
  *out = TString::FromUtf8(W().stationNames[p]);
  return 0;
}
ClassData* StationClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<stSetup>);
    ModDefine(c, "PGAb"_fc, Hnd<stFlags>);
    ModDefine(c, "PGNm"_fc, Hnd<stName>);
    return c;
  }();
  return cls;
}

ClassData* ScriptsClass();
intptr_t scriptsSetup(ModuleData*, ModuleData* store) { return ScriptsClass()->pass("Setu"_fc, store, "SCRS"_fc, 0); }
ClassData* ScriptsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<scriptsSetup>);
    return c;
  }();
  return cls;
}

// Answers for the scripts: raises the flag when the record is in scriptNamed and otherwise leaves
// it alone. It never writes 0, so the asker has to clear the flag first.
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  if (W().scriptNamed.count(rec)) *flag = 1;
  return 0;
}
ClassData* KeeperClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VxKp"_fc, Hnd<keepVolume>);
    return c;
  }();
  return cls;
}

class MacProTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  int32_t station = 0;

  // The order matters: Start needs a store to create its modules on, and the station record comes
  // after Start because pro must be there to show it.
  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    W() = World{};
    Create();
    Start();
    station = NewDL("MStn"_fc);
    store->send("TSSS"_fc, station);
    pro->send("PmSh"_fc, 0, station);
    W().stationNames[station] = "Studio Mac";
  }
  void TearDown() override {
    Stop();
    StoreTest::TearDown();
  }
  // Runs at first and again after Reopen, when pro, ctl and keeper must all be replaced. The
  // provider comes first because the keeper joins its pool. An ASSERT that fails here ends only
  // Start; the calling test carries on.
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(StationClass()->send("SdNw"_fc, store), 0);
    ASSERT_NE(ScriptsClass()->send("SdNw"_fc, store), 0);
    ctl = FromWord<ModuleData*>(gMacProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    keeper = NewOf(KeeperClass());
    keeper->send("poAd"_fc, ToWord(pro));
  }
  // Clears the pointer after disposing, because a restart test calls Stop itself and TearDown
  // calls it once more. It also copes with a Start that gave up before making a keeper.
  void Stop() {
    if (keeper) keeper->send("Dspo"_fc);
    keeper = nullptr;
  }

  static MacVData Vol(const char16_t* name, uint32_t identity, uint32_t created) {
    MacVData v;
    v.classMask = kMacClassClient;
    v.identity = identity;
    v.created = created;
    v.volCreated = created;
    v.topFolder = kMacRootFolder;
    v.kind = 2;
    v.glyphKind = 1;
    v.name = name;
    v.volName = name;
    return v;
  }
  int32_t Add(const MacVData& v, uint32_t type = kMacVolType, int show = 0) {
    auto rec = int32_t(ctl->send("VpCr"_fc, &v, type, show));
    EXPECT_GT(rec, 0);
    return rec;
  }
  // Starts from the parent's stored record, so identity, dates and volume name are the parent's.
  // Add does not tie the two together; VpSS does that afterwards.
  int32_t AddSub(int32_t parent, int64_t folder, const char16_t* name) {
    MacVData v = Get(parent);
    v.topFolder = folder;
    v.flags |= kMacVolSub;
    v.glyphKind = kMacSubGlyph;
    v.name = name;
    const int32_t sub = Add(v, kMacSubType);
    ctl->send("VpSS"_fc, sub, parent);
    return sub;
  }
  MacVData Get(int32_t rec) {
    MacVData v;
    EXPECT_EQ(ctl->send("VpFc"_fc, rec, &v), 0);
    return v;
  }
  // Asks the store itself and not the module, so a test sees the keyed list as it is kept, even
  // where VpSP answers differently.
  std::vector<int32_t> Keys(int32_t dl, uint32_t key) {
    RNList l;
    store->send("TSLt"_fc, dl, key, static_cast<TMemory*>(&l));
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  std::vector<int32_t> Subs(int32_t rec) {
    RNList l;
    EXPECT_EQ(ctl->send("VpSE"_fc, &l, rec), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  bool Shown(int32_t rec) { return pro->send("PmS?"_fc, rec) != 0; }
};

// ---- The stored record ----

MacVData FixtureRecord() {
  // The values differ from field to field, so two fields written in each other's place change the
  // bytes. The 64-bit fields have a non-zero upper half, so losing it shows too.
  MacVData v;
  v.flags = 0x20D;
  v.volRef = 0x8001;
  v.classMask = 4;
  v.identity = 0x11223344;
  v.created = 0xA0000001;
  v.modified = 0xA0000002;
  v.backup = 0xA0000003;
  v.freeBytes = 0x0000000123456789;
  v.usedBytes = 0x00000002AABBCCDD;
  v.reservedWord = 7;
  v.reservedStamp = 8;
  v.topFolder = 0x100000010;
  v.volCreated = 0xB0000000;
  v.glyphKind = 22;
  v.gmtOffset = -3600;
  v.timeZone = 2;
  v.kind = 5;
  return v;
}

// Written out by hand and not through MacVolExport, so a mistake made alike in export and import
// cannot hide. Wide values go low word first: usedBytes 0x00000002AABBCCDD becomes 0xAABBCCDD,
// then 2.
Bytes FixtureBytes() {
  Bytes b = {'.', 's', 'v', 'M', 0x00, 0x01, 0x01, 0x01};  // tag 'Mvs.' as a word, versions 256 and 257
  // The 8 bytes above and these eight words make 40. The closing 0 is filler that puts freeBytes
  // at offset 40, a multiple of 8.
  for (uint32_t w : {0x20Du, 0x8001u, 4u, 0x11223344u, 0xA0000001u, 0xA0000002u, 0xA0000003u, 0u}) Add32(b, w);
  for (uint32_t w : {0x23456789u, 0x1u, 0xAABBCCDDu, 0x2u, 7u, 8u, 0x10u, 0x1u, 0xB0000000u, 22u}) Add32(b, w);
  for (uint32_t w : {uint32_t(-3600), 2u, 5u}) Add32(b, w);
  // The fields end at 8 + 32 + 40 + 12 = 92 bytes; the other 28 are zero.
  b.resize(120, 0);
  return b;
}

TEST(MacVolRecord, TheStoredBytesMatchTheFixtureBothWays) {
  uint8_t out[kMacVolRecordSize];
  MacVolExport(FixtureRecord(), out);
  const Bytes want = FixtureBytes();
  ASSERT_EQ(want.size(), size_t(kMacVolRecordSize));
  EXPECT_EQ(Bytes(out, out + kMacVolRecordSize), want);
  MacVData back;
  // Import is checked by exporting again: a field it skipped would keep its default and change the
  // bytes.
  MacVolImport(want.data(), &back);
  uint8_t again[kMacVolRecordSize];
  MacVolExport(back, again);
  EXPECT_EQ(Bytes(again, again + kMacVolRecordSize), want);
  EXPECT_EQ(back.topFolder, 0x100000010);
  EXPECT_EQ(back.gmtOffset, -3600);
}

TEST_F(MacProTest, ACreatedRecordHoldsTheFixtureAndItsNamesAndIsListed) {
  MacVData v = FixtureRecord();
  v.name = u"Photos";
  v.volName = u"Macintosh HD";
  const int32_t rec = Add(v, kMacSubType);
  EXPECT_EQ(store->send("TSDT"_fc, rec), intptr_t(kMacSubType));
  uint8_t data[kMacVolRecordSize] = {};
  store->send("TSRD"_fc, rec, data, kMacVolRecordSize);
  EXPECT_EQ(Bytes(data, data + kMacVolRecordSize), FixtureBytes());
  EXPECT_EQ(Keys(int32_t(ctl->send("SdRR"_fc)), kMacVolList), std::vector<int32_t>{rec});
  const MacVData got = Get(rec);
  EXPECT_EQ(got.name.Str(), u"Photos");
  EXPECT_EQ(got.volName.Str(), u"Macintosh HD");
  EXPECT_EQ(got.usedBytes, 0x00000002AABBCCDDu);
}

// VpSt writes all of these changes, but answers 1 and shows the record only for those that count.
// Sizes going from 4096 and 8192 to 0 answer 0 and show nothing, yet the zeros are read back.
TEST_F(MacProTest, StoringCountsOnlyRealChangesAndShowsOnlyThen) {
  struct Case {
    const char* what;
    void (*change)(MacVData*);
    intptr_t want;
  } cases[] = {
      {"same", [](MacVData*) {}, 0},
      {"sizes only", [](MacVData* v) { v->freeBytes = 0, v->usedBytes = 0; }, 0},
      {"later dates and reserved word", [](MacVData* v) { v->modified = 9, v->backup = 10, v->reservedWord = 3; }, 0},
      {"flags 0x440", [](MacVData* v) { v->flags |= kMacVolKept | kMacVolLinked; }, 0},
      {"a new name", [](MacVData* v) { v->name = u"Renamed"; }, 1},
      {"a new volume name", [](MacVData* v) { v->volName = u"Other"; }, 1},
      {"online", [](MacVData* v) { v->flags |= kMacVolOnline; }, 1},
      {"kind", [](MacVData* v) { v->kind = 3; }, 1},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh record: once one has been shown, Shown could not tell whether the
    // next change did it.
    MacVData v = Vol(u"Work", 5, 1000);
    v.freeBytes = 4096;
    v.usedBytes = 8192;
    const int32_t rec = Add(v);
    ASSERT_FALSE(Shown(rec)) << c.what;
    c.change(&v);
    EXPECT_EQ(ctl->send("VpSt"_fc, rec, &v), c.want) << c.what;
    EXPECT_EQ(Shown(rec), c.want == 1) << c.what;
    uint8_t want[kMacVolRecordSize], have[kMacVolRecordSize];
    MacVolExport(v, want);
    MacVolExport(Get(rec), have);
    EXPECT_EQ(Bytes(have, have + kMacVolRecordSize), Bytes(want, want + kMacVolRecordSize)) << c.what;
  }
}

TEST_F(MacProTest, ADeletedRecordIsNeitherListedNorStoredAgain) {
  const int32_t rec = Add(Vol(u"Old", 1, 1));
  ASSERT_EQ(ctl->send("VpDt"_fc, rec), 0);
  EXPECT_TRUE(Keys(int32_t(ctl->send("SdRR"_fc)), kMacVolList).empty());
  MacVData v = Get(rec);
  EXPECT_EQ(v.flags, kMacVolDeleted);
  // On a live record a new name counts as a change and answers 1. Here the answer is 0 and the old
  // name stays readable.
  MacVData changed = Vol(u"New name", 1, 1);
  EXPECT_EQ(ctl->send("VpSt"_fc, rec, &changed), 0);
  EXPECT_EQ(Get(rec).name.Str(), u"Old");
  EXPECT_EQ(Get(rec).flags, kMacVolDeleted);
  TString name(u"x");
  ctl->send("PGNm"_fc, rec, &name, 3);
  EXPECT_EQ(name.Str(), u"");
}

// A zero identity, a null name or a zero date matches anything. VpLt gives the first match, VpLU
// only a sole one. Identity 7 with the name "Mac HD" fits a and b, so the answers are a and 0;
// adding the date 200 leaves b for both.
TEST_F(MacProTest, LocateTable) {
  const int32_t a = Add(Vol(u"Mac HD", 7, 100));
  const int32_t b = Add(Vol(u"Mac HD", 7, 200));
  const int32_t c = Add(Vol(u"Backup", 8, 100));
  // Differs from c in its class mask alone. If the mask were ignored, VpLU would find two records
  // called Backup and answer 0.
  MacVData other = Vol(u"Backup", 8, 100);
  other.classMask = kMacClassOther;
  Add(other);
  const TString hd(u"Mac HD"), backup(u"Backup"), none(u"None");
  struct Case {
    const char* what;
    uint32_t mask, identity;
    const TString* name;
    uint32_t created;
    intptr_t first, unique;
  } cases[] = {
      {"identity and name: two", 4, 7, &hd, 0, a, 0},
      {"identity, name and date", 4, 7, &hd, 200, b, b},
      {"identity and date", 4, 8, nullptr, 100, c, c},
      {"name only", 4, 0, &backup, 0, c, c},
      {"date only", 4, 0, nullptr, 100, a, 0},
      {"no such name", 4, 7, &none, 0, 0, 0},
      {"another class mask", 1, 8, nullptr, 0, 0, 0},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(ctl->send("VpLt"_fc, t.mask, t.identity, t.name, t.created), t.first) << t.what;
    EXPECT_EQ(ctl->send("VpLU"_fc, t.mask, t.identity, t.name, t.created), t.unique) << t.what;
  }
}

TEST_F(MacProTest, SubVolumeListsAndFinding) {
  const int32_t lonely = Add(Vol(u"Lonely", 1, 1));
  const int32_t vol = Add(Vol(u"Disk", 2, 2));
  const int32_t s1 = AddSub(vol, 100, u"Docs");
  const int32_t s2 = AddSub(vol, 200, u"Music");
  EXPECT_TRUE(Subs(lonely).empty());
  EXPECT_EQ(Subs(vol), (std::vector<int32_t>{s1, s2}));
  // Record 0 stands for no particular volume, so sub-volumes are listed whatever their parent. In
  // the same way folder 0 makes VpSF take the first one.
  EXPECT_EQ(Subs(0), (std::vector<int32_t>{s1, s2}));
  EXPECT_EQ(ctl->send("VpSF"_fc, vol, 200), s2);
  EXPECT_EQ(ctl->send("VpSF"_fc, vol, 0), s1);
  EXPECT_EQ(ctl->send("VpSF"_fc, vol, 300), 0);
  EXPECT_EQ(ctl->send("VpSC"_fc, vol, 100), s1);  // there already: the tracker is not asked
  EXPECT_EQ(ctl->send("VpST"_fc, s1), 1);
  EXPECT_EQ(ctl->send("VpST"_fc, vol), 0);
  EXPECT_EQ(ctl->send("VpSP"_fc, s2), vol);
  // Moving onto a folder that has a sub-volume changes nothing.
  EXPECT_EQ(ctl->send("VpSD"_fc, vol, s1, 200), s2);
  EXPECT_EQ(Get(s1).topFolder, 100);
  EXPECT_EQ(ctl->send("VpSD"_fc, vol, s1, 300), s1);
  EXPECT_EQ(Get(s1).topFolder, 300);
  // An orphan finds its parent by identity, volume date and volume name.
  MacVData orphan = Get(s1);
  orphan.topFolder = 400;
  orphan.volName = u"Disk";
  orphan.volCreated = 2;
  // Added without VpSS, so VpMP has to search; the VpSP after it shows that the parent found was
  // also stored.
  const int32_t o = Add(orphan, kMacSubType);
  EXPECT_EQ(ctl->send("VpMP"_fc, o), vol);
  EXPECT_EQ(ctl->send("VpSP"_fc, o), vol);
}

TEST_F(MacProTest, ASecondParentLeavesTheSubVolumeOutOfBothListsUntilTheNextLoad) {
  const int32_t first = Add(Vol(u"First", 1, 1));
  const int32_t second = Add(Vol(u"Second", 2, 2));
  const int32_t sub = AddSub(first, 50, u"Folder");
  ASSERT_EQ(Keys(first, kMacSubList), std::vector<int32_t>{sub});
  // From here VpSP names the second parent while the keyed lists hold the sub-volume under
  // neither. The two agree again only after a load.
  ctl->send("VpSS"_fc, sub, second);
  EXPECT_TRUE(Keys(first, kMacSubList).empty());
  EXPECT_TRUE(Keys(second, kMacSubList).empty());
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), second);
  // Save comes first so that the new link is on disk, and the keeper goes before the store is
  // reopened under its pool. Start then builds the modules anew.
  ASSERT_EQ(Save(), 0);
  Stop();
  ASSERT_EQ(Reopen(), 0);
  Start();
  EXPECT_TRUE(Keys(first, kMacSubList).empty());
  EXPECT_EQ(Keys(second, kMacSubList), std::vector<int32_t>{sub});
}

TEST_F(MacProTest, AfterARestartNoRecordIsOnline) {
  MacVData v = Vol(u"Live", 3, 3);
  // Online, seen and both browsed flags must be gone after the load, and volRef with them. Locked,
  // collectable and the station link are kept.
  v.flags = kMacVolOnline | kMacVolSeen | kMacVolBrowsed | kMacVolOtherBrowsed | kMacVolLocked | kMacVolCollectable;
  v.volRef = 0x8001;
  const int32_t rec = Add(v);
  ctl->send("VpSR"_fc, rec, station);
  ASSERT_EQ(Save(), 0);
  Stop();
  ASSERT_EQ(Reopen(), 0);
  Start();
  const MacVData got = Get(rec);
  EXPECT_EQ(got.flags, kMacVolLocked | kMacVolCollectable);
  EXPECT_EQ(got.volRef, 0u);
  EXPECT_EQ(ctl->send("VpGR"_fc, rec), station);
}

TEST_F(MacProTest, ForgettingSparesWhatIsStillNeeded) {
  const int32_t named = Add(Vol(u"Named", 1, 1));
  const int32_t plain = Add(Vol(u"Plain", 2, 2));
  const int32_t sub = AddSub(plain, 9, u"Sub");
  W().scriptNamed.insert(named);
  EXPECT_EQ(ctl->send("VpFg"_fc, named), -1);
  // Forgetting a volume takes its sub-volumes along, so sub ends up deleted although only plain
  // was passed.
  EXPECT_EQ(ctl->send("VpFg"_fc, plain), 0);
  EXPECT_EQ(ctl->send("VpGF"_fc, sub) & kMacVolDeleted, kMacVolDeleted);
  EXPECT_EQ(ctl->send("VpGF"_fc, plain) & kMacVolDeleted, kMacVolDeleted);
}

// A volume goes only if it is collectable and nothing else holds it. The linked and script rows
// are collectable too, so the link or the script must be what saves them.
TEST_F(MacProTest, CollectingKeepsChosenLinkedAndScriptNamedVolumes) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool named, kept;
  } cases[] = {
      {"collectable", kMacVolCollectable, false, false},
      {"chosen by the user", 0, false, true},
      {"linked", kMacVolCollectable | kMacVolLinked, false, true},
      {"named by a script", kMacVolCollectable, true, true},
  };
  for (const Case& c : cases) {
    MacVData v = Vol(u"V", 1, 1);
    v.flags = c.flags;
    const int32_t rec = Add(v);
    ctl->send("VpSR"_fc, rec, station);
    if (c.named) W().scriptNamed.insert(rec);
    RNList list;
    list.Add(rec);
    ctl->send("VpRC"_fc, &list);
    EXPECT_EQ((ctl->send("VpGF"_fc, rec) & kMacVolDeleted) == 0, c.kept) << c.what;
  }
}

TEST_F(MacProTest, StationListsAndTheirType) {
  EXPECT_EQ(ctl->send("VpGY"_fc, station), 0);
  ASSERT_EQ(ctl->send("VpSY"_fc, station, 3), 0);
  EXPECT_EQ(ctl->send("VpGY"_fc, station), 3);
  const int32_t a = Add(Vol(u"A", 1, 1)), b = Add(Vol(u"B", 2, 2));
  RNList chosen;
  // b goes in before a, so a list put back into order of creation would fail the checks below.
  chosen.Add(b);
  chosen.Add(a);
  ASSERT_EQ(ctl->send("VSLt"_fc, station, &chosen), 0);
  RNList got;
  ASSERT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&got)), 0);
  ASSERT_EQ(got.Count(), 2);
  EXPECT_EQ(got.Enum(0), b);
  EXPECT_EQ(got.Enum(1), a);
  const int32_t bare = NewDL("MStn"_fc);
  // got still holds the two entries from before, so a count of 0 shows that a station with no list
  // empties the caller's.
  ASSERT_EQ(ctl->send("VGLt"_fc, bare, static_cast<TMemory*>(&got)), 0);
  EXPECT_EQ(got.Count(), 0);
}

// ---- What is shown ----

std::u16string Info(ModuleData* ctl, int32_t rec) {
  TString s;
  EXPECT_EQ(ctl->send("VpGX"_fc, rec, &s), 0);
  return s.Str();
}

TEST_F(MacProTest, TheInformationTextTellsSizesKindsAndPlace) {
  // With both sizes 0 the percentage must come out as 0 and not divide by a zero capacity. With no
  // station set, the place is told by the volume's name.
  MacVData empty = Vol(u"Empty", 1, 1);
  empty.kind = 7;
  const int32_t e = Add(empty);
  const std::u16string t = Info(ctl, e);
  EXPECT_NE(t.find(u"Unknown file system"), std::u16string::npos) << TString(t).ToUtf8();
  EXPECT_NE(t.find(u"Used: 0 KB  Free: 0 KB (0%)"), std::u16string::npos) << TString(t).ToUtf8();
  EXPECT_NE(t.find(u"In Empty"), std::u16string::npos) << TString(t).ToUtf8();

  MacVData full = Vol(u"Full", 2, 2);
  full.usedBytes = 1025;  // 2 KB upwards
  full.freeBytes = 2048;
  full.flags = kMacVolLocked;
  const int32_t f = Add(full);
  ctl->send("VpSR"_fc, f, station);
  pro->send("PmSR"_fc, station, f);
  const std::u16string u = Info(ctl, f);
  EXPECT_NE(u.find(u"Mac OS Extended"), std::u16string::npos) << TString(u).ToUtf8();
  // Used and free are 2 KB each after rounding, and the capacity is 4 KB. The 50% fits these
  // rounded sizes; the raw bytes, 2048 of 3073, would give about two thirds.
  EXPECT_NE(u.find(u"Used: 2 KB  Free: 2 KB (50%)  Capacity: 4 KB"), std::u16string::npos) << TString(u).ToUtf8();
  EXPECT_NE(u.find(u"On Studio Mac"), std::u16string::npos) << TString(u).ToUtf8();
  EXPECT_NE(u.find(u"Attributes: Locked"), std::u16string::npos) << TString(u).ToUtf8();
}

TEST_F(MacProTest, GlyphsByKind) {
  struct Case {
    uint32_t glyphKind;
    const char16_t* want;
  } cases[] = {{2, u"\\g20603;"}, {22, u"\\g20608;"}, {7, u"\\g-1;"}, {24, u"\\g20618;"}};
  for (const Case& c : cases) {
    MacVData v = Vol(u"G", 1, 1);
    v.glyphKind = c.glyphKind;
    // All cases are online, so the glyph kind is the only thing that varies. Kind 7 gives -1 as
    // the glyph number, not an empty text.
    v.flags = kMacVolOnline;
    const int32_t rec = Add(v);
    TString s;
    ctl->send("VpGS"_fc, rec, &s, 1);
    EXPECT_EQ(s.Str(), c.want) << c.glyphKind;
  }
}

// The flags take bits away from a mask: idle has 0x3F, browsed elsewhere 0x3D without 0x02,
// browsed 0x39 without 0x02 and 0x04. The 'VAbl' query adds high bits and leaves the low ones as
// they are.
TEST_F(MacProTest, AbilitiesTable) {
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t query;
    intptr_t want;
  } cases[] = {
      {"browsed", kMacVolBrowsed, 0, 0x39},
      {"browsed, 'VAbl'", kMacVolBrowsed, "VAbl"_fc, 0x39 | 0x200000},
      {"another browsed", kMacVolOtherBrowsed, 0, 0x3D},
      {"idle", 0, 0, 0x3F},
      {"idle, 'VAbl'", 0, "VAbl"_fc, 0x3F | 0x300000 | 0xC0000},
  };
  for (const Case& c : cases) {
    MacVData v = Vol(u"A", 1, 1);
    v.flags = c.flags;
    const int32_t rec = Add(v);
    intptr_t got = 0;
    ASSERT_EQ(ctl->send("PAbl"_fc, rec, &got, c.query), 0);
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(ctl->send("PGAb"_fc, 0), 0x00400101);
}

// The kinds build on one another: 0 is the name alone, 1 puts a glyph in front, 2 also adds the
// state at the end. Bit 18 on top of kind 2 changes nothing for this record.
TEST_F(MacProTest, NamesForLists) {
  MacVData v = Vol(u"Locked HD", 1, 1);
  v.flags = kMacVolLocked | kMacVolOnline;
  const int32_t rec = Add(v);
  struct Case {
    intptr_t kind;
    const char16_t* want;
  } cases[] = {{0, u"Locked HD"},
               {1, u"\\g20612;Locked HD"},
               {2, u"\\g20612;Locked HD (locked)"},
               {2 | (1 << 18), u"\\g20612;Locked HD (locked)"}};
  for (const Case& c : cases) {
    TString s;
    ctl->send("PGNm"_fc, rec, &s, c.kind);
    EXPECT_EQ(s.Str(), c.want) << c.kind;
  }
}

TEST_F(MacProTest, WithoutPickerOrTreeNothingIsPickedOrMade) {
  const int32_t rec = Add(Vol(u"Disk", 1, 1));
  // Starts at 77 so that the 0 afterwards proves the out value is cleared even when the call
  // answers -1. resp below starts as ctl for the same reason.
  int32_t out = 77;
  EXPECT_EQ(ctl->send("VRSV"_fc, rec, &out), -1);
  EXPECT_EQ(out, 0);
  ModuleData* tree = nullptr;
  EXPECT_EQ(ctl->send("VRTM"_fc, rec, &tree), -1);
  EXPECT_EQ(tree, nullptr);
  MacVData other = Vol(u"Other", 1, 1);
  other.classMask = kMacClassOther;
  const int32_t o = Add(other);
  int32_t st = 0;
  ModuleData* resp = ctl;
  EXPECT_EQ(ctl->send("VpGT"_fc, o, &st, &resp), -1);
  EXPECT_EQ(resp, nullptr);
}

}  // namespace
