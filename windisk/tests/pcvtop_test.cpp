// The PC volume base class over a test subclass that answers 'VGIn' with a
// record the test sets (or fails): the generic answers, paths, names, stage
// classes and privilege checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostio/fsnode.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "windisk/pcvtop.h"

using hostio::PcFsVolInfo;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

// The record and switches that the 'VGIn' and 'VGPN' handlers below work from. A nonzero infoError
// wins over info, and pathAsks counts the folder path requests that reach the volume's class.
struct TestVol {
  PcFsVolInfo info;
  int infoError = 0;
  int pathAsks = 0;
};
// One state for the whole process, so two volumes of the test class answer from the same record.
// SetUp has to reset it, or an error or count would carry over into the next test.
TestVol& V() {
  static TestVol v;
  return v;
}

intptr_t volInfo(ModuleData*, PcFsVolInfo* out) {
  // The error leaves before the copy, so on failure the caller's record stays as it was.
  if (V().infoError) return V().infoError;
  *out = V().info;
  return 0;
}
// Declared ahead because volPath passes on to the class, while the class's construction registers
// volPath.
ClassData* VolumeClass();
// Counts the request and hands it to the inherited 'VGPN', so the tests still see the base class's
// real path.
intptr_t volPath(ModuleData*, const TPCFolderLoc* folder, TPCString* out, intptr_t flag) {
  ++V().pathAsks;
  return VolumeClass()->pass("VGPN"_fc, folder, out, flag);
}
ClassData* VolumeClass() {
  static ClassData* cls = nullptr;
  // Built on the first call and kept in a static; the null check keeps later calls from making a
  // second subclass with its own handlers.
  if (!cls) {
    cls = Subclass(gPcVTopClass);
    ModDefine(cls, "VGIn"_fc, Hnd<volInfo>);
    ModDefine(cls, "VGPN"_fc, Hnd<volPath>);
  }
  return cls;
}

std::vector<std::u16string>& Logged() {
  static std::vector<std::u16string> l;
  return l;
}
intptr_t execLog(ModuleData*, intptr_t kind, const TString* text) {
  EXPECT_EQ(kind, 3);
  Logged().push_back(text->Str());
  return 0;
}

std::vector<std::u16string>& Asked() {
  static std::vector<std::u16string> a;
  return a;
}
// The third word is read as the pointer to the question's text. The text is stored as a string, so
// the tests can look at it after the query has ended.
int answerQuery(int kind, const intptr_t* words) {
  EXPECT_EQ(kind, kQueryChoice);
  Asked().push_back(reinterpret_cast<const TString*>(words[2])->Str());
  return kQueryAccepted;
}

class PcVTopTest : public KernelTest {
 protected:
  ModuleData* server = nullptr;
  ModuleData* vol = nullptr;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    Logged().clear();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    V() = TestVol{};
    V().info.m_nt = 1;
    V().info.m_maxNameLength = 255;
    V().info.m_volFlags = kVolFlagNtfs | kVolFlagBackupPriv | kVolFlagRestorePriv;
    // Both byte counts need more than 32 bits: cut to 32, the free count would come back as
    // 0x23456789.
    V().info.m_freeBytes = 0x123456789ull;
    V().info.m_usedBytes = 0x987654321ull;
    V().info.m_serial = 0xCAFEF00D;
    // File times count 100-nanosecond ticks, so the three dates lie 10 seconds apart and an answer
    // that mixes them up fails.
    V().info.m_created = 130000000000000000ull;
    V().info.m_modified = 130000000100000000ull;
    V().info.m_thirdDate = 130000000200000000ull;
    V().info.m_name = TPCString(u"Work");
    V().info.m_username = TPCString(u"alice");
    TPCString root(u"T:");
    V().info.m_rootFolder.SetPath(&root);
    vol = NewOf(VolumeClass());
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(vol->send("Setu"_fc), 0);
    ASSERT_EQ(vol->send("vSpD"_fc, &V().info), 0);
  }
  // The volume goes first, while the server is still registered; the 'ObSv' entry is then removed
  // before the server it names is disposed.
  void TearDown() override {
    vol->send("PDsP"_fc);
    vol->send("Dspo"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    SetQueryAnswerer(nullptr);
  }
};

TEST_F(PcVTopTest, GenericAnswersComeFromTheVolumeInformation) {
  int64_t n = 0;
  EXPECT_EQ(vol->send("Gfre"_fc, &n), 0);
  EXPECT_EQ(n, 0x123456789ll);
  EXPECT_EQ(vol->send("Gusd"_fc, &n), 0);
  EXPECT_EQ(n, 0x987654321ll);
  EXPECT_EQ(vol->send("VGud"_fc, &n), 0);
  // The serial has its top bit set; widened as a signed 32-bit number it would turn negative and
  // fail here.
  EXPECT_EQ(n, 0xCAFEF00Dll);
  TDate date;
  EXPECT_EQ(vol->send("Gcrt"_fc, &date), 0);
  EXPECT_EQ(date.ToFileTime(), V().info.m_created);
  EXPECT_EQ(vol->send("Gmfd"_fc, &date), 0);
  EXPECT_EQ(date.ToFileTime(), V().info.m_modified);
  EXPECT_EQ(vol->send("Gbkd"_fc, &date), 0);
  EXPECT_EQ(date.ToFileTime(), V().info.m_thirdDate);
  TString name;
  EXPECT_EQ(vol->send("Gnam"_fc, &name), 0);
  EXPECT_EQ(name.Str(), u"Work");
  TPCString root;
  EXPECT_EQ(vol->send("Vgrp"_fc, &root), 0);
  EXPECT_EQ(std::u16string(root.Data(), size_t(root.Length())), u"T:");
}

TEST_F(PcVTopTest, AFailingInformationGivesZerosAndDefaults) {
  V().infoError = -1102;
  int64_t n = -5;
  for (uint32_t sel : {"Gfre"_fc, "Gusd"_fc, "VGud"_fc}) {
    // Reset before each request, so the zero has to be written by the handler and can't be left
    // over from the last one.
    n = -5;
    EXPECT_EQ(vol->send(sel, &n), 0);
    EXPECT_EQ(n, 0);
  }
  TDate date = TDate::FromFileTime(77);
  EXPECT_EQ(vol->send("Gcrt"_fc, &date), 0);
  EXPECT_TRUE(date.IsDefault());
  TString name(u"stale");
  EXPECT_EQ(vol->send("Gnam"_fc, &name), 0);
  EXPECT_TRUE(name.Str().empty());
  TPCString root;
  // The root folder has no default to fall back on: here the error itself comes back.
  EXPECT_EQ(vol->send("Vgrp"_fc, &root), -1102);
}

TEST_F(PcVTopTest, FileSystemSupportAndSnapshotClasses) {
  struct Case {
    uint32_t flags;
    intptr_t support;
  };
  for (Case c : {Case{kVolFlagNtfs, 1}, Case{kVolFlagNtfs | 4, 1}, Case{kVolFlagFat, 2}, Case{kVolFlagFat32, 2},
                 Case{4, 2}, Case{0x10000000, 2}}) {
    // Only this copy changes; 'VGIn' would still answer NTFS. The expected 2 therefore shows that
    // 'VFSy' goes by the record given with 'vSpD'.
    PcFsVolInfo info = V().info;
    info.m_volFlags = c.flags;
    vol->send("vSpD"_fc, &info);
    EXPECT_EQ(vol->send("VFSy"_fc), c.support) << std::hex << c.flags;
  }
  for (uint32_t sig : {"@tf3"_fc, "@tft"_fc, "@tnt"_fc}) EXPECT_EQ(vol->send("VSnC"_fc, sig), 1);
  for (uint32_t sig : {"@gtr"_fc, "@NLT"_fc, 0u}) EXPECT_EQ(vol->send("VSnC"_fc, sig), 0);
}

TEST_F(PcVTopTest, StageClassesAreLookedUpEachTime) {
  for (auto [sel, sig] : {std::pair{"VEnC"_fc, kPcSourceStageSig}, std::pair{"VEqC"_fc, kPcCompareStageSig},
                          std::pair{"VFiC"_fc, kPcRestoreStageSig}}) {
    // Checked apart from the comparison, since two failed lookups would both be 0 and compare
    // equal.
    EXPECT_NE(vol->send(sel), 0);
    EXPECT_EQ(vol->send(sel), ToWord(SpineLookup(sig)));
  }
}

TEST_F(PcVTopTest, EveryInstanceHasAMonitorOfItsOwn) {
  // Never sent 'Setu', so its monitor has to exist from creation on.
  ModuleData* other = NewOf(VolumeClass());
  ASSERT_NE(vol->monitor, nullptr);
  ASSERT_NE(other->monitor, nullptr);
  EXPECT_NE(vol->monitor, other->monitor);
  other->send("Dspo"_fc);
}

TEST_F(PcVTopTest, MakePathAsksForTheFolderPathOnlyWhenTheFolderChanges) {
  TPCString p1(u"T:\\docs"), p2(u"T:\\music"), name(u"a.txt");
  TPCFolderLoc f1, f2;
  f1.SetPath(&p1);
  f2.SetPath(&p2);
  TPCString out;
  EXPECT_EQ(vol->send("VMkP"_fc, &f1, &name, &out), 0);
  EXPECT_EQ(std::u16string(out.Data(), size_t(out.Length())), u"T:\\docs\\a.txt");
  // A null result is accepted. The folder is the same as before, so the count stays at 1; f2 then
  // raises it to 2.
  EXPECT_EQ(vol->send("VMkP"_fc, &f1, &name, nullptr), 0);
  EXPECT_EQ(V().pathAsks, 1);
  EXPECT_EQ(vol->send("VMkP"_fc, &f2, &name, &out), 0);
  EXPECT_EQ(std::u16string(out.Data(), size_t(out.Length())), u"T:\\music\\a.txt");
  EXPECT_EQ(V().pathAsks, 2);
}

TEST_F(PcVTopTest, NamesAreFixedAndSuffixedWithinTheVolumeLimits) {
  TPCString bad(u"a?b"), good(u"ab");
  EXPECT_EQ(vol->send("VFBN"_fc, &bad, 0), 1);
  EXPECT_EQ(vol->send("VFBN"_fc, &good, 0), 0);
  PcFsVolInfo info = V().info;
  // With a limit of 8, "-3.txt" takes 6 characters and leaves 2 for the stem, so "report" must be
  // shortened while suffix and extension stay whole.
  info.m_maxNameLength = 8;
  vol->send("vSpD"_fc, &info);
  TPCString folder(u"T:\\d"), name(u"report.txt");
  TPCFolderLoc f;
  f.SetPath(&folder);
  TPCFileLoc loc;
  loc.Set(&f, &name);
  EXPECT_EQ(vol->send("VASu"_fc, &loc, &name, u'-', 3), 0);
  const std::u16string made(loc.Path().Data(), size_t(loc.Path().Length()));
  EXPECT_EQ(made.rfind(u"T:\\d\\", 0), 0u);
  EXPECT_NE(made.find(u"-3.txt"), std::u16string::npos) << std::string(made.begin(), made.end());
  // The 5 is the length of "T:\d\"; the limit applies to the name alone, without its folder.
  EXPECT_LE(made.size() - 5, 8u);
}

// Privilege checks: kinds 0 and 2 need the backup privilege, 1 and 3 the restore
// privilege; only NTFS volumes are checked; 'VAcA' asks once per run, 'VAcL' logs
// every time.
TEST_F(PcVTopTest, PrivilegeChecksLogEveryTimeAndAskOncePerRun) {
  ClassData* execClass = Subclass(Root());
  ModDefine(execClass, "EnLf"_fc, Hnd<execLog>);
  ModuleData* exec = NewOf(execClass);
  SetQueryAnswerer(answerQuery);
  TString what(u"C:\\data");
  struct Case {
    uint32_t flags;
    int kind;
    // Serves both as the expected answer of 'VAcL' and as the number of texts it logs.
    intptr_t logged;
  };
  const uint32_t ntfs = kVolFlagNtfs;
  for (Case c : {Case{ntfs | kVolFlagBackupPriv | kVolFlagRestorePriv, 0, 0},
                 Case{ntfs | kVolFlagRestorePriv, 0, 1}, Case{ntfs | kVolFlagRestorePriv, 2, 1},
                 Case{ntfs | kVolFlagRestorePriv, 1, 0}, Case{ntfs | kVolFlagBackupPriv, 1, 1},
                 Case{ntfs | kVolFlagBackupPriv, 3, 1}, Case{ntfs, 4, 0}, Case{kVolFlagFat32, 0, 0}}) {
    V().info.m_volFlags = c.flags;
    vol->send("vSpD"_fc, &V().info);
    const size_t before = Logged().size();
    EXPECT_EQ(vol->send("VAcL"_fc, &what, c.kind, exec), c.logged) << std::hex << c.flags << " " << c.kind;
    EXPECT_EQ(Logged().size() - before, size_t(c.logged));
  }
  // Four of the eight cases lack the privilege they need. Asserted, because the lines below index
  // the list.
  ASSERT_EQ(Logged().size(), 4u);
  EXPECT_NE(Logged()[0].find(u"alice"), std::u16string::npos);
  EXPECT_NE(Logged()[0].find(u"C:\\data"), std::u16string::npos);

  // The first missing privilege asks; no later one does, on any volume.
  V().info.m_volFlags = ntfs | kVolFlagBackupPriv;
  vol->send("vSpD"_fc, &V().info);
  // A check that finds its privilege doesn't use up the run's one question, which is still asked
  // next.
  EXPECT_EQ(vol->send("VAcA"_fc, &what, 0), 0);  // held: no question
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(vol->send("VAcA"_fc, &what, 1), kQueryAccepted);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_NE(Asked()[0].find(u"alice"), std::u16string::npos);
  ModuleData* other = NewOf(VolumeClass());
  other->send("Setu"_fc);
  other->send("vSpD"_fc, &V().info);
  // The question was spent by the first volume, so this one gets 0 although it lacks the privilege
  // too, and the null text does no harm.
  EXPECT_EQ(other->send("VAcA"_fc, nullptr, 1), 0);
  EXPECT_EQ(vol->send("VAcA"_fc, &what, 3), 0);
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_EQ(vol->send("VAcL"_fc, &what, 1, exec), 1);  // still logged
  // Without volume information the two checks part: 'VAcA' returns the error, while 'VAcL' answers
  // 0 as if nothing were missing.
  V().infoError = -1102;
  EXPECT_EQ(vol->send("VAcA"_fc, &what, 1), -1102);
  EXPECT_EQ(vol->send("VAcL"_fc, &what, 1, exec), 0);
  other->send("Dspo"_fc);
  exec->send("Dspo"_fc);
}

}  // namespace
