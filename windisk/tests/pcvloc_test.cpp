// The local volume on a real folder mapped as drive T:, with a provider stand-in
// that answers 'VpFc' from the test's records: set-up, check and information.
#include "pcvloc_fixture.h"

namespace {

TEST_F(VLocTest, SetUpOnAWholeVolume) {
  ModuleData* v = Open(Record(u"T:"));
  ASSERT_NE(v, nullptr);
  PcFsVolInfo info;
  ASSERT_EQ(v->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(info.m_serial, serial);
  EXPECT_EQ(Path(info.m_rootFolder.Path()), u"T:");
  EXPECT_EQ(v->send("VFSy"_fc), 1);  // a Linux volume says NTFS
  EXPECT_EQ(v->send("VChk"_fc, 0), 0);
  EXPECT_EQ(ModCntPool(poolKey), 1);
  Close(v);
  EXPECT_EQ(ModCntPool(poolKey), 0);
}

TEST_F(VLocTest, SetUpOnASubvolumeTakesItsFolderAsTheRoot) {
  Mkdir("sub");
  ModuleData* v = Open(Record(u"T:\\sub"));
  ASSERT_NE(v, nullptr);
  PcFsVolInfo info;
  ASSERT_EQ(v->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(Path(info.m_rootFolder.Path()), u"T:\\sub");
  EXPECT_EQ(info.m_volKind, 2u);
  EXPECT_EQ(std::u16string(info.m_name.Data(), size_t(info.m_name.Length())), u"sub");
  Close(v);
}

TEST_F(VLocTest, SetUpFailsForAMissingSubvolumeFolderOrRecord) {
  ModuleData* v = NewOf(gVLocClass);
  Records()[7] = Record(u"T:\\gone");
  EXPECT_EQ(v->send("Setu"_fc, provider, 7, poolKey, 1), -1101);
  EXPECT_EQ(VLocStatus(v), -1101);
  Close(v);
  v = NewOf(gVLocClass);
  EXPECT_EQ(v->send("Setu"_fc, provider, 99, poolKey, 0), -1101);
  Close(v);
}

// A volume whose serial number changed since set-up answers -1102 everywhere
// from then on, and says so once in the log.
TEST_F(VLocTest, AChangedSerialNumberFailsEverythingForGoodAndIsLoggedOnce) {
  ModuleData* v = Open(Record(u"T:"));
  ASSERT_NE(v, nullptr);
  Remap(serial + 1);
  Logged().clear();
  EXPECT_EQ(v->send("VChk"_fc, 1), 0);  // a nonzero flag checks nothing
  EXPECT_EQ(v->send("VChk"_fc, 0), -1102);
  Remap(serial);  // even back again
  PcFsVolInfo info;
  EXPECT_EQ(v->send("VGIn"_fc, &info), -1102);
  EXPECT_EQ(v->send("VChk"_fc, 0), -1102);
  int64_t free = -1;
  EXPECT_EQ(v->send("Gfre"_fc, &free), 0);
  EXPECT_EQ(free, 0);
  EXPECT_EQ(std::count(Logged().begin(), Logged().end(), "vlocPoll: not our volume"), 1);
  Close(v);
}

// The registry and database controllers the volume makes for the system-state items:
// a new set-up object of the local controller classes (here doubles), the kind given
// to a database controller; none without the class or when set-up fails.
std::vector<intptr_t> gControllerSetups;
intptr_t controllerSetup(ModuleData*, intptr_t kind) {
  gControllerSetups.push_back(kind);
  return kind == 2 ? -625 : 0;
}

TEST_F(VLocTest, TheSystemStateControllersAreMadeSetUp) {
  ModuleData* v = Open(Record(u"T:"));
  ASSERT_NE(v, nullptr);
  ClassData* const realReg = SpineLookup(kRegLocalSig);
  ClassData* const realDb = SpineLookup(kDbLocalSig);
  Undefine("TRot"_fc, kRegLocalSig);
  EXPECT_EQ(v->send("vRCo"_fc, 0), 0);  // no class
  ClassData* c = Subclass(Root());
  ModDefine(c, "Setu"_fc, Hnd<controllerSetup>);
  Define("TRot"_fc, kRegLocalSig, ToWord(c));
  Define("TRot"_fc, kDbLocalSig, ToWord(c));
  gControllerSetups.clear();
  auto* reg = FromWord<ModuleData*>(v->send("vRCo"_fc, 0));
  auto* db = FromWord<ModuleData*>(v->send("vACo"_fc, 0, 4));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(reg, db);
  EXPECT_EQ(v->send("vACo"_fc, 0, 2), 0);  // its set-up fails
  EXPECT_EQ(gControllerSetups, (std::vector<intptr_t>{0, 4, 2}));
  reg->send("Dspo"_fc);
  db->send("Dspo"_fc);
  Define("TRot"_fc, kRegLocalSig, ToWord(realReg));
  Define("TRot"_fc, kDbLocalSig, ToWord(realDb));
  Close(v);
}

}  // namespace
