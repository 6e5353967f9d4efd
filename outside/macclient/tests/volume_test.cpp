// The volume service "RfsVol1" over an in-memory channel: the list, a volume's
// information, a folder's record and the find, with folders and a state folder
// of the test's own and a clock of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "macclient/macfolder.h"
#include "macclient/macvolume.h"
#include "macclient/tests/memchannel.h"
#include "macclient/tests/testconf.h"
#include "macclient/tests/testlog.h"

namespace {

using namespace macclient_test;

int64_t gNow = 1000000000;  // the test's wall clock, Unix seconds
int64_t TestClock() { return gNow; }

// A transaction's command with its parameter block: words 0 and 1, and the
// volume reference in word 9.
std::string Request(uint32_t call, uint32_t first = 0, uint32_t second = 0, uint32_t reference = 0) {
  std::string body = LE(first) + LE(second);
  for (int i = 2; i < 9; ++i) body += LE(0);
  return Cmd(call, body + LE(reference));
}

// The 'VSpc' record: two words and a counted name in 28 bytes.
std::string Spec(uint32_t created, const std::string& name) {
  std::string s = BE(0) + BE(created) + char(name.size()) + name;
  s.resize(36, '\0');
  return s;
}

struct Reply {
  int32_t open = 1, exit = 1;
  std::string data;
  int frames = 0;
};

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macvolume-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    gNow = 1000000000;
    Lines().clear();
    ASSERT_NO_FATAL_FAILURE(MakeTestConf(&conf, base, {"RfsVol1"},
                                         {"Alpha=a,startup", "Beta=b,locked", "Gamma=c", "Delta=d"}, TestClock));
    Prepare();
    // Sizes of their own, so stamps stay: the machine's disk changes under the test.
    for (const char* v : {"Alpha", "Beta", "Gamma", "Delta"})
      ASSERT_TRUE(MacParseInfo(std::string(v) + ":free=1000,used=2000", &conf.test));
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  void Prepare() {
    std::string why;
    ASSERT_EQ(MacPrepareVolumes(&conf, Keep, &why), 0) << why;
  }
  // One transaction on "RfsVol1": its answer, the stream data and the exit.
  Reply Run(const std::string& frames) {
    MemChannel ch(Open("RfsVol1") + frames);
    MacServe(ch, conf, Keep);
    Reply r;
    for (const Out& o : Parse(ch.out)) {
      if (o.kind == Out::Answer) r.open = o.result;
      else if (o.frame == 4) r.data += o.body, ++r.frames;
      else if (o.frame == 7) r.exit = o.result;
    }
    return r;
  }
  std::string Info(uint32_t reference) {
    const Reply r = Run(Request("VGet"_fc, reference));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.data.size(), 224u);
    return r.data.size() == 224 ? r.data.substr(12) : std::string(212, '\0');
  }

  std::string base;
  MacConfig conf;
};

TEST_F(VolumeTest, TheListNamesEachVolumeWithItsReferenceAndStamp) {
  const Reply r = Run(Request("VLst"_fc));
  ASSERT_EQ(r.open, 0);
  ASSERT_EQ(r.exit, 0);
  ASSERT_EQ(r.data.size(), 4 * 12u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Be32(r.data, i * 12), 0u);
    EXPECT_EQ(Be32(r.data, i * 12 + 4), i + 1);  // the numbers given in turn
    EXPECT_EQ(Be32(r.data, i * 12 + 8), MacDiskStamp(Info(uint32_t(i + 1)))) << i;
  }
  // The stamp stays while only the time moves, and moves with any other field.
  const uint32_t stamp = Be32(r.data, 8);
  gNow += 100;
  EXPECT_EQ(Be32(Run(Request("VLst"_fc)).data, 8), stamp);
  conf.test.disk["Alpha"].freeBytes = 12345;
  EXPECT_NE(Be32(Run(Request("VLst"_fc)).data, 8), stamp);
  // A volume whose folder went is left out, and its information is refused.
  ASSERT_EQ(rmdir(conf.volumes[3].folder.c_str()), 0);
  EXPECT_EQ(Run(Request("VLst"_fc)).data.size(), 3 * 12u);
  const Reply gone = Run(Request("VGet"_fc, 4));
  EXPECT_EQ(gone.exit, kMacNoVolume);
  EXPECT_EQ(gone.data, "");
  EXPECT_TRUE(Logged("volume \"Delta\": the folder"));
}

TEST_F(VolumeTest, AVolumesInformationIsKeptByteForByte) {
  MacDiskOverride& o = conf.test.disk["Alpha"];
  o.hasNumber = o.hasCreated = o.hasName = o.hasFree = o.hasUsed = true;
  o.number = 7;
  o.created = 0xC0000000;
  o.name = "Twin";
  o.freeBytes = 1000;
  o.usedBytes = 5000000000ull;  // over 2^31: -(9,765,625 blocks)
  o.glyph = 3;
  o.fsKind = 2;
  conf.volumes[0].locked = true;
  const Reply r = Run(Request("VGet"_fc, 1));
  ASSERT_EQ(r.exit, 0);
  ASSERT_EQ(r.data.size(), 224u);
  const std::string fixture =
      "00000000" "00000001" + Hex(r.data.substr(8, 4)) +  // the item: 0, reference, stamp
      "c0000000" "b7c07a80" "00000000"                    // created, modified (the clock), backup
      "000003e8" "ff6afd07" "00000007"                    // free bytes, used blocks, number
      "01000001" "00000000" "00000000" "00000100" "00000003"  // locked, startup, desktop, glyph (+24 to +43)
      "00000000" "00000000" "00000002" "00000000"         // +44 to +59: top folder 2 at +52
      "5477696e" + std::string(56, '0') +                 // +60 the top folder's name
      std::string(72, '0') +                              // +92 to +127
      "c0000000" "5477696e" + std::string(48, '0') +      // +128 volume created, +132 name
      std::string(24, '0') + "00000002" + std::string(72, '0');  // +160, fs kind at +172, to +211
  EXPECT_EQ(Hex(r.data), fixture);
  EXPECT_EQ(Be32(r.data, 8), MacDiskStamp(r.data.substr(12)));
  // Without overrides: its own number and date, the file system's sizes, the
  // volume's flags; locked also when the folder is read-only.
  conf.test.disk.erase("Beta");
  const std::string beta = Info(2);
  EXPECT_EQ(Be32(beta, 20), 2u);
  EXPECT_EQ(Be32(beta, 128), conf.volumes[1].created);
  EXPECT_EQ(Be32(beta, 0), conf.volumes[1].created);
  EXPECT_EQ(beta[24], 1);
  EXPECT_EQ(beta[27], 0);
  EXPECT_EQ(beta.substr(132, 5), std::string("Beta\0", 5));
  EXPECT_NE(Be32(beta, 12), 0u);
  const std::string gamma = Info(3);
  EXPECT_EQ(gamma[24], 0);
  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(chmod(conf.volumes[2].folder.c_str(), 0555), 0);
    EXPECT_EQ(Info(3)[24], 1);
    EXPECT_NE(MacDiskStamp(Info(3)), MacDiskStamp(gamma));
  }
  // The root's own dates stand for the top folder's.
  const std::string dates = MacDatesBytes(MacDates{0xB1000000, 0xB2000000, 0});
  ASSERT_EQ(setxattr(conf.volumes[3].folder.c_str(), kMacXattrDates, dates.data(), dates.size(), 0), 0);
  const std::string delta = Info(4);
  EXPECT_EQ(Hex(delta.substr(0, 12)), "b1000000b7c07a80b2000000");
  EXPECT_EQ(Be32(delta, 128), conf.volumes[3].created);
}

TEST_F(VolumeTest, NumbersAndDatesAreKeptInTheStateFolder) {
  std::vector<uint32_t> created;
  for (const MacVolume& v : conf.volumes) {
    EXPECT_TRUE(v.ready);
    created.push_back(v.created);
  }
  // Unique even when made in one second.
  EXPECT_EQ(created[1], created[0] + 1);
  EXPECT_EQ(created[0], 3082844800u);
  gNow += 5000;
  std::swap(conf.volumes[0], conf.volumes[2]);  // another order, later
  Prepare();
  EXPECT_EQ(conf.volumes[0].number, 3u);
  EXPECT_EQ(conf.volumes[2].number, 1u);
  EXPECT_EQ(conf.volumes[2].created, created[0]);
  std::string bytes;
  ASSERT_TRUE(MacReadFile(conf.volumes[1].state + "/volume", &bytes));
  EXPECT_EQ(Hex(bytes), "b7c07a8100000002");
  // A new volume takes the first number free; a missing folder is offline; a
  // folder given twice is refused.
  MacVolume extra;
  ASSERT_TRUE(MacParseVolume("Extra=" + base + "/e", &extra));
  ASSERT_EQ(mkdir(extra.folder.c_str(), 0755), 0);
  MacVolume missing;
  ASSERT_TRUE(MacParseVolume("Missing=" + base + "/none", &missing));
  conf.volumes = {extra, missing, conf.volumes[1]};
  Prepare();
  EXPECT_EQ(conf.volumes[0].number, 5u);
  EXPECT_FALSE(conf.volumes[1].ready);
  EXPECT_TRUE(Logged("volume \"Missing\": the folder " + base + "/none is not there"));
  EXPECT_EQ(MacVolumeOf(conf, 1), nullptr);
  conf.volumes.push_back(extra);
  std::string why;
  EXPECT_EQ(MacPrepareVolumes(&conf, Keep, &why), EINVAL);
  EXPECT_NE(why.find("is given for two volumes"), std::string::npos) << why;
}

TEST_F(VolumeTest, TwinsTellOneNumberNameAndDateUnderTheirOwnReferences) {
  ASSERT_TRUE(MacParseInfo("Gamma:number=9,created=3000000000,name=Same", &conf.test));
  ASSERT_TRUE(MacParseInfo("Delta:number=9,created=3000000000,name=Same", &conf.test));
  const std::string c = Info(3), d = Info(4);
  EXPECT_EQ(c.substr(0, 4), d.substr(0, 4));
  EXPECT_EQ(Be32(c, 20), 9u);
  EXPECT_EQ(Be32(d, 20), 9u);
  EXPECT_EQ(Be32(c, 128), 3000000000u);
  EXPECT_EQ(c.substr(132, 28), d.substr(132, 28));
  EXPECT_EQ(c.substr(60, 5), std::string("Same\0", 5));
  const Reply list = Run(Request("VLst"_fc));
  EXPECT_EQ(Be32(list.data, 28), 3u);
  EXPECT_EQ(Be32(list.data, 40), 4u);
  // The find takes the first.
  const Reply found = Run(Request("VFnd"_fc) + Msg("VSpc"_fc, Spec(3000000000u, "same")));
  EXPECT_EQ(found.exit, 0);
  EXPECT_EQ(Be32(found.data, 4), 3u);
  // The root's record is named as the volume is told.
  const Reply root = Run(Request("DInf"_fc, 2, 0, 4));
  EXPECT_EQ(root.data.substr(104, 5), "\x04Same");
}

TEST_F(VolumeTest, TheFindTakesDateAndNameElseTheOnlyOneOfTheDate) {
  const uint32_t beta = conf.volumes[1].created;
  const struct {
    const char* what;
    std::string frames;
    int32_t exit;
    uint32_t reference;
  } table[] = {
      {"date and name, any case", Msg("VSpc"_fc, Spec(beta, "BETA")), 0, 2},
      {"date alone", Msg("VSpc"_fc, Spec(beta, "Renamed")), 0, 2},
      {"unknown date", Msg("VSpc"_fc, Spec(12345, "Beta")), 0, 0},
      {"short record", Msg("VSpc"_fc, Spec(beta, "Beta").substr(0, 35)), -50, 0},
      {"another message", Msg("VSpx"_fc, Spec(beta, "Beta")), -50, 0},
      {"stream data", Data(Spec(beta, "Beta")), -50, 0},
  };
  for (const auto& c : table) {
    const Reply r = Run(Request("VFnd"_fc) + c.frames);
    EXPECT_EQ(r.exit, c.exit) << c.what;
    if (c.exit != 0) {
      EXPECT_EQ(r.data, "") << c.what;
      continue;
    }
    ASSERT_EQ(r.data.size(), 12u) << c.what;
    EXPECT_EQ(Be32(r.data, 4), c.reference) << c.what;
    EXPECT_EQ(Be32(r.data, 8), c.reference ? MacDiskStamp(Info(c.reference)) : 0u) << c.what;
  }
}

TEST_F(VolumeTest, AFoldersRecordByIdOnTheTransactionsVolume) {
  const std::string docs = conf.volumes[1].folder + "/Docs";
  ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
  MacFolder folder(conf.volumes[1].folder, conf.volumes[1].state, "Beta", Keep);
  uint32_t id = 0;
  ASSERT_EQ(folder.IdOf("Docs", &id), 0);
  const Reply r = Run(Request("DInf"_fc, id, 0, 2));
  ASSERT_EQ(r.exit, 0);
  ASSERT_EQ(r.data.size(), 136u);
  EXPECT_EQ(Be32(r.data, 20), id);
  EXPECT_EQ(Be32(r.data, 24), 2u);
  EXPECT_EQ(r.data.substr(104, 5), "\x04" "Docs");
  // Folder 0 is the top folder.
  EXPECT_EQ(Be32(Run(Request("DInf"_fc, 0, 0, 2)).data, 20), 2u);
  // The id is the volume's own: on another volume it is no folder.
  const Reply other = Run(Request("DInf"_fc, id, 0, 3));
  EXPECT_EQ(other.exit, -120);
  ASSERT_EQ(other.data.size(), 136u);
  EXPECT_EQ(Hex(other.data.substr(0, 2)), "ff88");
  EXPECT_EQ(Run(Request("DInf"_fc, id, 0, 0)).exit, kMacNoVolume);
  EXPECT_EQ(Run(Request("DInf"_fc, id, 0, 99)).exit, kMacNoVolume);
}

TEST_F(VolumeTest, ShortRepliesParametersOfAnotherFormAndOtherCommands) {
  conf.test.damaged = {"VGet"_fc, "DInf"_fc, "VFnd"_fc, "VLst"_fc};
  EXPECT_EQ(Run(Request("VGet"_fc, 1)).data.size(), 112u);
  EXPECT_EQ(Run(Request("DInf"_fc, 2, 0, 1)).data.size(), 68u);
  EXPECT_EQ(Run(Request("VFnd"_fc) + Msg("VSpc"_fc, Spec(1, "x"))).data.size(), 6u);
  EXPECT_EQ(Run(Request("VLst"_fc)).data.size(), 24u);
  conf.test.damaged.clear();
  // No parameter block: every parameter 0; another size: -50.
  EXPECT_EQ(Run(Cmd("VLst"_fc)).data.size(), 48u);
  EXPECT_EQ(Run(Cmd("VGet"_fc)).exit, kMacNoVolume);
  EXPECT_EQ(Run(Cmd("VGet"_fc, LE(1) + LE(0))).exit, -50);
  EXPECT_EQ(Run(Request("VDel"_fc)).exit, -4);
  // Without the set the service is absent.
  ASSERT_EQ(unlink((conf.state + "/sets/RfsVol1.set").c_str()), 0);
  EXPECT_EQ(Run(Request("VLst"_fc)).open, -509);
}

TEST_F(VolumeTest, OptionsAndSizes) {
  MacTestOptions test;
  for (const char* good : {"A:number=1", "A:created=0,name=B\xC3\xA9", "Vol X:free=1,used=2,glyph=22,fs=5"})
    EXPECT_TRUE(MacParseInfo(good, &test)) << good;
  EXPECT_EQ(test.disk["A"].name, "B\x8E");
  EXPECT_TRUE(test.disk["A"].hasNumber);  // options add up
  EXPECT_EQ(test.disk["Vol X"].glyph, 22);
  for (const char* bad : {"", "A", ":number=1", "A:", "A:number", "A:number=0", "A:number=x", "A:size=1",
                          "A:glyph=256", "A:name=", "A:name=\xCE\xBB", "A:name=a:b", "A:created=4294967296",
                          "A:name=" "abcdefghijklmnopqrstuvwxyz01"})
    EXPECT_FALSE(MacParseInfo(bad, &test)) << bad;
  const struct {
    uint64_t bytes;
    uint32_t blocks;
  } table[] = {{0, 0}, {2147483647u, 2147483647u}, {2147483648u, uint32_t(-4194304)},
               {2147483649u, uint32_t(-4194305)}, {~0ull, uint32_t(-2147483647)}};
  for (const auto& c : table) EXPECT_EQ(MacLongBlocks(c.bytes), c.blocks) << c.bytes;
  MacVolume v;
  EXPECT_TRUE(MacParseVolume("Caf\xC3\xA9=/x", &v));
  EXPECT_EQ(v.macName, "Caf\x8E");
  EXPECT_FALSE(MacParseVolume("\xCE\xBB=/x", &v));
}

}  // namespace
