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

}  // namespace
