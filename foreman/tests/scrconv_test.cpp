// Immediate scripts saved as scheduled scripts, and a planned run's selection copied
// into another script.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "almo/almocsp.h"
#include "foreman/tests/script_fixture.h"
#include "vaults/arcrec.h"

namespace {

constexpr intptr_t kRefused = -5001;
// The part module and selector that refuse, set by a test; 0 none.
uint32_t gRefusingModule = 0;
uint32_t gRefusedSel = 0;
bool refuses(uint32_t sig, uint32_t sel) { return gRefusingModule == sig && gRefusedSel == sel; }

// What the stand-in list modules keep beside the provider's lists.
std::map<int32_t, std::array<int32_t, 2>> gDestinations;  // volume list -> mode, volume
std::map<int32_t, SnapBlock> gSnapshots;                  // storage-set list -> snapshot

template <uint32_t Sig>
intptr_t setShown(ModuleData*, int32_t part, RNList* list) {
  if (refuses(Sig, "CSSH"_fc)) return kRefused;
  std::vector<int32_t>& shown = CurrentProvider()->lists[part];
  shown.clear();
  for (int32_t i = 0; i < list->Count(); ++i) shown.push_back(list->Enum(i));
  return 0;
}
// The last selector record the stand-in selectors module made.
int32_t gSelectorMade = 0;
intptr_t makeSelector(ModuleData* self, uint32_t kind) {
  return gSelectorMade = int32_t(PartModule<"SELS"_fc>::Create(self, kind));
}
template <uint32_t Sig>
intptr_t duplicate(ModuleData* self, int32_t item) {
  if (refuses(Sig, "CSDp"_fc)) return kRefused;
  return DbDataOf(self)->store->send("TSDD"_fc, item);
}
intptr_t getDest(ModuleData*, int32_t part, uint8_t* out) {
  auto it = gDestinations.find(part);
  if (it == gDestinations.end()) return -1;
  std::memcpy(out, it->second.data(), kCslDestSize);
  return 0;
}
intptr_t setDest(ModuleData*, int32_t part, const uint8_t* rec) {
  if (refuses("VOL#"_fc, "VSDs"_fc)) return -1;
  std::memcpy(gDestinations[part].data(), rec, kCslDestSize);
  return 0;
}
intptr_t getSnap(ModuleData*, int32_t part, SnapBlock* out) {
  out->Reset();
  auto it = gSnapshots.find(part);
  if (it == gSnapshots.end()) return -1;
  *out = it->second;
  return 0;
}
intptr_t setSnap(ModuleData*, int32_t part, const SnapBlock* snap) {
  if (refuses("ARC#"_fc, "ASSn"_fc)) return kRefused;
  gSnapshots[part] = *snap;
  return 0;
}

// The scripts' set-up with list modules that also take lists, destination records and
// snapshots, and a selectors module that copies its records.
class ScrConvTest : public ScriptTest {
 protected:
  void SetUp() override {
    gRefusingModule = gRefusedSel = 0;
    gDestinations.clear();
    gSnapshots.clear();
    EnsureKernel();
    ClassData* volumes = PartModule<"VOL#"_fc>::Class();
    ClassData* sets = PartModule<"ARC#"_fc>::Class();
    ClassData* selectors = PartModule<"SELS"_fc>::Class();
    ModDefine(volumes, "CSSH"_fc, Hnd<setShown<"VOL#"_fc>>);
    ModDefine(volumes, "VGDs"_fc, Hnd<getDest>);
    ModDefine(volumes, "VSDs"_fc, Hnd<setDest>);
    ModDefine(sets, "CSSH"_fc, Hnd<setShown<"ARC#"_fc>>);
    ModDefine(sets, "AGSn"_fc, Hnd<getSnap>);
    ModDefine(sets, "ASSn"_fc, Hnd<setSnap>);
    ModDefine(selectors, "CSDp"_fc, Hnd<duplicate<"SELS"_fc>>);
    ModDefine(selectors, "CSCr"_fc, Hnd<makeSelector>);
    ScriptTest::SetUp();
  }

  uint32_t Type(int32_t r) { return uint32_t(store->send("TSDT"_fc, r)); }
  intptr_t Convert(int32_t s, const char16_t* name) {
    TString n(name);
    return scr->send("SCvt"_fc, s, &n);
  }
  std::vector<int32_t> Shown(int32_t s, uint32_t key) { return provider.lists[Part(s, key)]; }
  // The records left after a collection.
  int LiveRecords() {
    EXPECT_EQ(store->send("TSGC"_fc), 0);
    ElementSpace es(Space());
    int n = 0;
    for (int32_t i = 1; i <= es.LmCount(); ++i) n += es.LmTest(i) == 0;
    return n;
  }
  int32_t Scripts() { return int32_t(store->send("TSLC"_fc, DbDataOf(scr)->rootRef, kCspAll)); }
  // An immediate backup with two sources, a set with a snapshot chosen, a selector
  // holding a condition and options of its own.
  int32_t ImmediateBackup() {
    const int32_t s = NewScript(u"Backup Now", "IBAK"_fc);
    const int32_t set = NewSet(u"Offsite");
    Fill(s, kScrSourceVols, {9001, 9003}, u"Documents");
    Fill(s, kScrDestSets, {set}, u"Offsite");
    SnapBlock snap;
    snap.snapRefnum = 41;
    snap.setRefnum = set;
    snap.volumeName = TString(u"Documents");
    gSnapshots[Part(s, kScrDestSets)] = snap;
    store->send("TSBW"_fc, Part(s, kScrSelector), "Cond"_fc, "all*", 4);
    EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptWord, "Very"_fc, 1), 0);
    EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptWord, "Comp"_fc, 1), 0);
    return s;
  }
};

TEST_F(ScrConvTest, OnlyTheImmediateTypesWithAScheduledCounterpartConvert) {
  const struct {
    uint32_t type;
    intptr_t converts;
  } types[] = {
      {"BACK"_fc, 0}, {"STOR"_fc, 0}, {"ARCP"_fc, 0}, {"DUPE"_fc, 0}, {"REST"_fc, 0},
      {"TRIG"_fc, 0}, {"UTIL"_fc, 0}, {"RTRV"_fc, 0}, {"IBAK"_fc, 1}, {"ISTO"_fc, 1},
      {"IACP"_fc, 1}, {"IDUP"_fc, 1}, {"IRST"_fc, 1}, {"IRTV"_fc, 0}, {"IFST"_fc, 0},
      {"XXXX"_fc, 0},
  };
  for (const auto& t : types) {
    const int32_t s = int32_t(store->send("TSDN"_fc, t.type, 0, DbDataOf(scr)->rootRef));
    ASSERT_GT(s, 0);
    EXPECT_EQ(scr->send("SCv?"_fc, s), t.converts) << std::hex << t.type;
  }
  EXPECT_EQ(scr->send("SCv?"_fc, 0), 0);
}

TEST_F(ScrConvTest, EachImmediateTypeBecomesItsScheduledTypeWithItsOptions) {
  const struct {
    uint32_t from, to, options;
    const char16_t* name;
  } cases[] = {
      {"IACP"_fc, "ARCP"_fc, "OPSA"_fc, u"Saved transfer"}, {"IBAK"_fc, "BACK"_fc, "OPSB"_fc, u"Saved backup"},
      {"IDUP"_fc, "DUPE"_fc, "OPSD"_fc, u"Saved duplicate"}, {"IRST"_fc, "REST"_fc, "OPSR"_fc, u"Saved restore"},
      {"ISTO"_fc, "STOR"_fc, "OPSS"_fc, u"Saved archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const int32_t a = NewScript(u"Immediate", c.from);
    const int32_t s = int32_t(Convert(a, c.name));
    ASSERT_GT(s, 0);
    EXPECT_EQ(Type(s), c.to);
    EXPECT_EQ(Type(Part(s, kScrOptions)), c.options);
    EXPECT_EQ(Type(Part(a, kScrOptions)), ScriptTypeOf(c.from)->optionType);  // the immediate's stay
    EXPECT_EQ(scr->send("STIn"_fc, s), 0);
    TString name(c.name);
    EXPECT_EQ(scr->send("CSFd"_fc, &name), s);
    EXPECT_EQ(scr->send("CSGS"_fc, s), 1);
  }
  // A type without a counterpart makes nothing.
  const int32_t retrieve = NewScript(u"Retrieve Now", "IRTV"_fc);
  const int scripts = Scripts();
  EXPECT_EQ(Convert(retrieve, u"Saved retrieve"), -1);
  EXPECT_EQ(Scripts(), scripts);
}

TEST_F(ScrConvTest, AnImmediateBackupBecomesABackupWithCopiesOfItsParts) {
  const int32_t a = ImmediateBackup();
  const std::vector<int32_t> keptBefore = *AlmoDataOf(store)->keepList;
  gSelectorMade = 0;
  const int32_t s = int32_t(Convert(a, u"Nightly"));
  ASSERT_GT(s, 0);
  const int32_t replaced = gSelectorMade;  // the new script's own, from its template
  EXPECT_EQ(Type(s), kScrBackup);
  EXPECT_GT(Part(s, kScrSchedule), 0);
  EXPECT_EQ(Part(s, kScrDestVols), 0);  // the immediate had none: the backup has none
  // Lists: the same entries and snapshot in records of the new script's own.
  for (uint32_t key : {kScrSourceVols, kScrDestSets}) {
    EXPECT_NE(Part(s, key), Part(a, key));
    EXPECT_EQ(Shown(s, key), Shown(a, key));
  }
  ASSERT_EQ(gSnapshots.count(Part(s, kScrDestSets)), 1u);
  EXPECT_EQ(gSnapshots[Part(s, kScrDestSets)].snapRefnum, 41);
  EXPECT_EQ(gSnapshots[Part(s, kScrDestSets)].setRefnum, Shown(a, kScrDestSets)[0]);
  // Selector and options: new items equal to the old, the options on the backup's type.
  const int32_t selector = Part(s, kScrSelector), options = Part(s, kScrOptions);
  EXPECT_NE(selector, Part(a, kScrSelector));
  EXPECT_EQ(store->send("TSDC"_fc, selector, Part(a, kScrSelector)), 0);
  EXPECT_NE(options, Part(a, kScrOptions));
  EXPECT_EQ(Type(options), "OPSB"_fc);
  for (uint32_t key : {"Very"_fc, "Comp"_fc}) {
    int32_t v = 0;
    EXPECT_EQ(scr->send("SGtO"_fc, s, kScrOptWord, key, &v), 0);
    EXPECT_EQ(v, 1) << std::hex << key;
  }
  // Changing the copy leaves the immediate's options alone.
  EXPECT_EQ(scr->send("SStO"_fc, s, kScrOptWord, "Comp"_fc, 0), 0);
  int32_t v = 0;
  scr->send("SGtO"_fc, a, kScrOptWord, "Comp"_fc, &v);
  EXPECT_EQ(v, 1);
  // Nothing made on the way stays kept: the enlisted script is held by its module.
  EXPECT_EQ(*AlmoDataOf(store)->keepList, keptBefore);
  EXPECT_NE(store->send("TSCk"_fc), kAlmoDamaged);
  ASSERT_GT(replaced, 0);
  EXPECT_NE(replaced, selector);
  int32_t first = 0;
  EXPECT_EQ(store->send("TSFR"_fc, replaced, 0, &first), 0);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_NE(ElementSpace(Space()).LmTest(replaced), 0);
}

TEST_F(ScrConvTest, AnImmediateRestoreKeepsItsSnapshotAndDestination) {
  const int32_t a = NewScript(u"Restore Now", "IRST"_fc);
  const int32_t set = NewSet(u"Offsite");
  Fill(a, kScrSourceSets, {set}, u"Offsite");
  SnapBlock snap;
  snap.snapRefnum = 7;
  snap.setRefnum = set;
  gSnapshots[Part(a, kScrSourceSets)] = snap;
  gDestinations[Part(a, kScrDestVols)] = {2, 9005};
  const int32_t s = int32_t(Convert(a, u"Restore"));
  ASSERT_GT(s, 0);
  EXPECT_EQ(Shown(s, kScrSourceSets), std::vector<int32_t>{set});
  EXPECT_EQ(gSnapshots[Part(s, kScrSourceSets)].snapRefnum, 7);
  EXPECT_EQ(gDestinations[Part(s, kScrDestVols)], (std::array<int32_t, 2>{2, 9005}));

  // Without a destination part the conversion still succeeds; the restore keeps its
  // template's empty one.
  const int32_t b = NewScript(u"Restore Again", "IRST"_fc);
  store->send("TSUk"_fc, b, kScrDestVols);
  const int32_t t = int32_t(Convert(b, u"Restore 2"));
  ASSERT_GT(t, 0);
  EXPECT_TRUE(Shown(t, kScrDestVols).empty());
  EXPECT_EQ(gDestinations.count(Part(t, kScrDestVols)), 0u);
}

TEST_F(ScrConvTest, AFailingConversionLeavesTheStoreAsItWas) {
  // A backup made first brings the option and schedule defaults every later one shares.
  NewScript(u"Earlier");
  const struct {
    uint32_t module, sel;
    intptr_t want;
  } refusals[] = {
      {"VOL#"_fc, "CSSH"_fc, kRefused},  // the sources
      {"ARC#"_fc, "CSSH"_fc, kRefused},  // the destination sets
      {"ARC#"_fc, "ASSn"_fc, kRefused},  // their snapshot
      {"SELS"_fc, "CSDp"_fc, kRefused},  // the selector's copy
  };
  const int32_t a = ImmediateBackup();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.sel);
    const int records = LiveRecords(), scripts = Scripts();
    const std::vector<int32_t> kept = *AlmoDataOf(store)->keepList;
    gRefusingModule = r.module;
    gRefusedSel = r.sel;
    EXPECT_EQ(Convert(a, u"Nightly"), r.want);
    gRefusingModule = gRefusedSel = 0;
    EXPECT_EQ(*AlmoDataOf(store)->keepList, kept);
    EXPECT_EQ(LiveRecords(), records);
    EXPECT_EQ(Scripts(), scripts);
    TString name(u"Nightly");
    EXPECT_EQ(scr->send("CSFd"_fc, &name), 0);
  }
  EXPECT_GT(Convert(a, u"Nightly"), 0);  // nothing refusing: it converts
}

TEST_F(ScrConvTest, CopyingASelectionSetsThePartsAndAddsAOneShotRun) {
  const int32_t planned = Complete(u"Server");
  const int32_t offsite = Shown(planned, kScrDestSets)[0];
  const int32_t s = NewScript(u"Target");
  ScriptExecBlock block;
  block.script = planned;
  block.when = Local(2027, 1, 10, 21);
  RNList sources;
  sources.Add(9001);
  sources.Add(9004);
  ASSERT_EQ(scr->send("SCyS"_fc, &block, s, &sources, offsite, 1), 0);
  EXPECT_EQ(Shown(s, kScrSourceVols), (std::vector<int32_t>{9001, 9004}));
  EXPECT_EQ(Shown(s, kScrDestSets), std::vector<int32_t>{offsite});
  EXPECT_EQ(Part(s, kScrSelector), Part(planned, kScrSelector));  // shared, not copied
  EXPECT_EQ(Part(s, kScrOptions), Part(planned, kScrOptions));
  EXPECT_EQ(block.script, s);
  RunInfo info;
  ASSERT_EQ(scr->send("SGAR"_fc, s, block.runEntry, &info), 0);
  EXPECT_EQ(info.kind, kRunOnce);
  EXPECT_EQ(info.thread, offsite);
  EXPECT_EQ(info.action, 1u);
  EXPECT_EQ(info.date, Local(2027, 1, 10, 21));

  // A refused list answers its module's code; a planned script without options, -1.
  block.script = planned;
  gRefusingModule = "VOL#"_fc;
  gRefusedSel = "CSSH"_fc;
  EXPECT_EQ(scr->send("SCyS"_fc, &block, s, &sources, offsite, 1), kRefused);
  gRefusingModule = gRefusedSel = 0;
  store->send("TSUk"_fc, planned, kScrOptions);
  EXPECT_EQ(scr->send("SCyS"_fc, &block, s, &sources, offsite, 1), -1);
  EXPECT_EQ(block.script, planned);
}

}  // namespace
