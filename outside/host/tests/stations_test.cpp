// The station object 'TSTO' over a real provider tree: volumes are kept, stations
// are kept or expanded into the volumes shown in them, other containers and
// providers that are not shown are refused with a line in the execution's log.
#include <map>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "stations.h"
#include "texts.h"

namespace {

constexpr uint32_t kVolumeAttrs = 0x01400101;   // as the PC volume records answer
constexpr uint32_t kDesktopAttrs = 0x41000202;  // the local desktop container
constexpr uint32_t kStationAttrs = 0x00000202;  // a client station
constexpr uint32_t kFolderAttrs = 0x40000002;   // a container that is no station

// Provider fills this map and modAttrs reads it. It is a function static, so it outlives a test
// and SetUp must clear it. An id that was never recorded answers 0, because operator[] adds a zero
// entry.
std::map<int32_t, uint32_t>& Attrs() {
  static std::map<int32_t, uint32_t> m;
  return m;
}
// Declared ahead because modSetup calls it, while its definition below names modSetup.
ClassData* ModuleClass();
intptr_t modSetup(ModuleData*, ModuleData* store) { return ModuleClass()->pass("Setu"_fc, store, kModSig, 0); }
intptr_t modAttrs(ModuleData*, int32_t p) { return Attrs()[p]; }
// Answers both PGNm and PGSN with "P" and the id, so provider 7 is "P7" and a log line can be
// matched to its provider.
void modName(ModuleData*, int32_t p, TString* out) { *out = TString::FromUtf8("P" + std::to_string(p)); }
ClassData* ModuleClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<modSetup>);
    ModDefine(c, "PGAb"_fc, Hnd<modAttrs>);
    ModDefine(c, "PGNm"_fc, Hnd<modName>);
    ModDefine(c, "PGSN"_fc, Hnd<modName>);
    return c;
  }();
  return cls;
}

// The running execution: the log lines it was given.
std::vector<std::string>& Lines() {
  static std::vector<std::string> l;
  return l;
}
intptr_t execLog(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b) {
  TString line;
  // Only the first two words carry arguments; the other eight are zero.
  const intptr_t w[10] = {a, b};
  line.SPrintf(*format, w);
  Lines().push_back(line.ToUtf8());
  return 0;
}
ClassData* ExecClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnLf"_fc, Hnd<execLog>);
    return c;
  }();
  return cls;
}

class StationsTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* exec = nullptr;
  ModuleData* stations = nullptr;

  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    Attrs().clear();
    Lines().clear();
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(FromWord<ModuleData*>(ModuleClass()->send("SdNw"_fc, store)), nullptr);
    Define("TRot"_fc, "ALMO"_fc, ToWord(store));
    exec = NewOf(ExecClass());
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    stations = HostStationsMake();
  }
  // Takes the stations and both TRot names away before exec is disposed, so that no name is left
  // leading to a disposed object.
  void TearDown() override {
    HostStationsDrop();
    Undefine("TRot"_fc, "DExc"_fc);
    Undefine("TRot"_fc, "ALMO"_fc);
    exec->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  // A provider of the attributes, shown under parent (-1: not shown).
  int32_t Provider(uint32_t attrs, int32_t parent) {
    const int32_t p = NewDL("Prov"_fc);
    store->send("TSSS"_fc, p);
    // Recorded before the provider is shown, so a question about its attributes during PmSh would
    // already find them.
    Attrs()[p] = attrs;
    if (parent >= 0) pro->send("PmSh"_fc, parent, p);
    return p;
  }
  // Returns what SgVR leaves of the list, which it edits in place. The call must answer 0 even
  // when entries are refused. With expand 0 a station gives way to its volumes; with -1 it stays
  // itself.
  std::vector<int32_t> Check(std::vector<int32_t> in, int32_t expand) {
    RNList list;
    for (int32_t p : in) list.Add(p);
    EXPECT_EQ(Lookup(kHostStationsKey), ToWord(stations));
    EXPECT_EQ(stations->send("SgVR"_fc, &list, expand, -1, 1), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
    return out;
  }
};

TEST_F(StationsTest, VolumesStayAndStationsExpandIntoTheirVolumes) {
  const int32_t desk = Provider(kDesktopAttrs, 0);
  const int32_t v1 = Provider(kVolumeAttrs, desk), v2 = Provider(kVolumeAttrs, desk);
  const int32_t client = Provider(kStationAttrs, 0);
  const int32_t v3 = Provider(kVolumeAttrs, client);
  const int32_t inner = Provider(kFolderAttrs, client);  // a container in a station is left out
  // Its id is not kept because no case may return it: expanding client yields v3 alone and does
  // not descend into inner.
  Provider(kVolumeAttrs, inner);
  const int32_t lone = Provider(kVolumeAttrs, 0);
  pro->send("PoSG"_fc, kHostDesktopGlobal, desk);
  struct Case {
    std::vector<int32_t> in;
    int32_t expand;
    std::vector<int32_t> want;
  } cases[] = {
      {{lone, v2}, 0, {lone, v2}},
      {{desk, lone}, 0, {v1, v2, lone}},
      {{desk, lone}, -1, {desk, lone}},
      {{client}, 0, {v3}},
      {{client, desk}, -1, {client, desk}},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.in, c.expand), c.want);
  // Leaving inner out of an expansion is no refusal, so it writes no line.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(StationsTest, TheDesktopIsAStationWithoutTheStationAttribute) {
  // These attributes lack the 0x200 that kStationAttrs and kDesktopAttrs share, and the next test
  // sees them refused. Only the global set below makes this container a station.
  const int32_t desk = Provider(kFolderAttrs, 0);
  const int32_t v = Provider(kVolumeAttrs, desk);
  pro->send("PoSG"_fc, kHostDesktopGlobal, desk);
  EXPECT_EQ(Check({desk}, 0), std::vector<int32_t>{v});
}

TEST_F(StationsTest, OtherContainersAndUnshownProvidersAreRefusedWithALogLine) {
  const int32_t folder = Provider(kFolderAttrs, 0);
  Provider(kVolumeAttrs, folder);
  // It has a volume's attributes, so being unshown is the only ground for refusing it.
  const int32_t hidden = Provider(kVolumeAttrs, -1);
  const int32_t lone = Provider(kVolumeAttrs, 0);
  EXPECT_EQ(Check({folder, hidden, lone}, 0), std::vector<int32_t>{lone});
  EXPECT_EQ(Check({folder}, -1), std::vector<int32_t>{});
  // Two lines come from the first check and one from the second, where keeping stations unexpanded
  // does not let a folder through. It is an ASSERT because the lines are indexed next.
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_NE(Lines()[0].find("P" + std::to_string(folder)), std::string::npos) << Lines()[0];
  EXPECT_NE(Lines()[1].find("P" + std::to_string(hidden)), std::string::npos) << Lines()[1];
}

TEST_F(StationsTest, WithoutAMainStoreTheListIsNotChecked) {
  // The stations object already exists here, so the -1 below shows that the main store is looked
  // up at the call.
  Undefine("TRot"_fc, "ALMO"_fc);
  RNList list;
  list.Add(5);
  EXPECT_EQ(stations->send("SgVR"_fc, &list, 0, -1, 1), -1);
  EXPECT_EQ(list.Count(), 1);
  // Put back for TearDown, which undefines the name itself.
  Define("TRot"_fc, "ALMO"_fc, ToWord(store));
}

}  // namespace
