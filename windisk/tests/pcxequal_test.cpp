// The PC compare stage over the local volume T:: the stream of a catalog of T:\src
// compared with the folder through the compare sink, after the folder is left alone,
// a byte is flipped, a file is deleted or a time is touched; and the stage's
// judgement of dates and its naming of streams.
#include "pcstage_fixture.h"
#include "windisk/pcxequal.h"

namespace {

constexpr uint64_t kThen = kStageThen;
constexpr uint64_t kSecond = kStageSecond;

class PcCompareTest : public PcStageTest {
 protected:
  void SetUp() override {
    PcStageTest::SetUp();
    MakeSource();
    Catalog(u"T:\\src", {u"a.txt", u"empty", u"sub\\", u"sub\\big"});
    files = Files(u"T:\\src");
    volume = Volume(u"T:\\src");
    request.execution = execution;
    request.destination = volume;
    request.tree = catalog->obj;
    request.fetchMode = 1;
    request.quiet = 1;
  }
  // Compares the stream taken at set-up with the folder: the run's code.
  intptr_t Compare() {
    EXPECT_EQ(SetUpStage(gPcFsXeqClass, &request, &stage), 0);
    return Feed(stage, files);
  }
  uint32_t Flags(const char16_t* path) const { return catalog->t().Flags((*catalog)[path]); }

  std::vector<StageFile> files;
  ModuleData* volume = nullptr;
  ModuleData* stage = nullptr;
  EngineCompareBlock request;
};

TEST_F(PcCompareTest, TheVolumesStage) { EXPECT_EQ(volume->send("VEqC"_fc), ToWord(gPcFsXeqClass)); }

// What the folder went through since the catalog was made, and what the compare
// says of it, with and without the thorough option: a clean folder, nothing; one
// flipped byte, that file alone with its stream and the offset; a deleted file and
// a touched time, as such.
TEST_F(PcCompareTest, DifferencesOfAFolderAreReportedFileByFile) {
  const std::vector<unsigned char> before = StreamOf(u"T:\\src\\sub\\big");
  const struct Case {
    const char* name;
    char change;              // 'f' flip a byte, 'd' delete, 't' touch the time, else none
    const char16_t* changed;  // the file that loses its mark, or none
    uint32_t missing;         // the tree flag it gets besides
    std::string said;         // what the execution is told; "" nothing
  } cases[] = {
      {"clean", '-', nullptr, 0, ""},
      {"flipped", 'f', u"sub\\big", 0, "flip"},
      {"deleted", 'd', u"a.txt", 0x40,
       "Can't compare T:\\src\\a.txt (error -1101); it is deselected."},
      {"touched", 't', u"a.txt", 0,
       "T:\\src\\a.txt has changed: it was modified 2012-12-14 23:06:40.0000003 in the backup and "
       "2012-12-14 23:06:42.0000000 on the volume."},
  };
  for (uint32_t thorough : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (thorough ? " thorough" : ""));
      Put("src/a.txt", "alpha bytes");
      SetModified("src/a.txt", kThen + 3);
      Flip("src/sub/big", 200000);
      if (StreamOf(u"T:\\src\\sub\\big") != before) Flip("src/sub/big", 200000);
      SetModified("src/sub/big", kThen + 5 * kSecond);
      ASSERT_TRUE(StreamOf(u"T:\\src\\sub\\big") == before);
      catalog->obj->send("Tall"_fc, 0, 0x42);
      for (const StageFile& f : files) catalog->t().SetFlags(f.node, 2, 0);
      Exec().told.clear();
      if (c.change == 'f') Flip("src/sub/big", 200000), SetModified("src/sub/big", kThen + 5 * kSecond);
      if (c.change == 'd') std::remove((vol_ + "/src/a.txt").c_str());
      if (c.change == 't') SetModified("src/a.txt", kThen + 2 * kSecond);
      std::string said = c.said;
      if (said == "flip") {
        const std::vector<unsigned char> after = StreamOf(u"T:\\src\\sub\\big");
        size_t at = 0;
        while (at < after.size() && after[at] == before[at]) ++at;
        ASSERT_GE(at, 200000u);
        said = "T:\\src\\sub\\big has changed: it differs from byte " + std::to_string(at) + " on, in its data.";
      }
      request.thorough = thorough;
      EXPECT_EQ(Compare(), 0);
      const std::vector<StageTold> want = said.empty() ? std::vector<StageTold>{} : std::vector<StageTold>{{1, said}};
      EXPECT_EQ(Exec().told, want);
      for (const StageFile& f : files) {
        const std::u16string path = catalog->t().Name(f.node);
        const bool changed = c.changed && TString(c.changed).Str().ends_with(path);
        EXPECT_EQ(catalog->t().Flags(f.node) & 0x42, changed ? c.missing : 2u) << TString(path).ToUtf8();
      }
      stage->send("PDsP"_fc);
      stage->send("Dspo"_fc);
      stages.clear();
    }
  }
}

// ---- the dates and the streams, one file at a time ----------------------------------

class PcCompareCaseTest : public PcCompareTest {
 protected:
  // The stage's answer to the volume's information of a.txt with those times, its
  // catalog times set first: what the execution is told, as the text's first words.
  std::vector<std::string> Judge(const PcNodeTimes& catalogTimes, uint64_t created, uint64_t modified) {
    const int32_t a = (*catalog)[u"a.txt"];
    EXPECT_EQ(VFatTreeSetTimes(catalog->obj, a, catalogTimes), 0);
    catalog->t().SetFlags(a, 2, 0);
    hostio::VPcFsFileInfo info;
    info.m_info.m_created = created;
    info.m_info.m_modified = modified;
    info.m_info.m_size1 = catalog->t().FileSize(a);
    Exec().told.clear();
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, stage, "VDFI"_fc, &info, a), 0);
    std::vector<std::string> out;
    for (const StageTold& t : Exec().told) out.push_back(t.text.substr(0, t.text.find(" 20")));
    return out;
  }
};

const std::string kCreated = "T:\\src\\a.txt has changed: it was created";
const std::string kModified = "T:\\src\\a.txt has changed: it was modified";
const std::string kCreatedCopy = "T:\\src\\a.txt differs: it was created";

TEST_F(PcCompareCaseTest, DatesAreJudgedCreationToTheSecondModificationExactly) {
  const uint64_t t0 = kThen;  // a whole second
  const struct Case {
    const char* name;
    uint32_t operation;
    PcNodeTimes catalog;  // creation, last write
    uint64_t created, modified;
    std::vector<std::string> said;
  } cases[] = {
      {"no catalog creation: same modification", kOpBackup, {0, t0}, t0 + 5 * kSecond, t0, {}},
      {"no catalog creation: modification differs", kOpBackup, {0, t0}, t0, t0 + 1, {kModified}},
      {"creation in the same second", kOpBackup, {t0 + 2000000, t0}, t0 + 9000000, t0, {}},
      {"creation in neighbouring seconds", kOpBackup, {t0 + 9000000, t0}, t0 + 11000000, t0, {kCreated}},
      {"modification by one tick", kOpBackup, {t0, t0}, t0, t0 + 1, {kModified}},
      {"creation reported before modification", kOpBackup, {t0, t0}, t0 + kSecond, t0 + 1, {kCreated}},
      {"a copied file's later creation", kOpVolumeToVolume, {t0 + 9 * kSecond, t0}, t0 + 9 * kSecond + kSecond,
       t0, {}},
      {"a copy's creation", kOpVolumeToVolume, {t0, t0 + 5 * kSecond}, t0 + 3 * kSecond, t0 + 5 * kSecond,
       {kCreatedCopy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request.operation = c.operation;
    ASSERT_EQ(SetUpStage(gPcFsXeqClass, &request, &stage), 0);
    EXPECT_EQ(Judge(c.catalog, c.created, c.modified), c.said);
    // A file whose dates differ loses its mark without a size report.
    EXPECT_EQ(catalog->t().Flags((*catalog)[u"a.txt"]) & 2, c.said.empty() ? 2u : 0u);
  }
}

// The stream of the first difference names the text and is named in it; offsets
// past 4 GiB are printed whole.
TEST_F(PcCompareCaseTest, AStreamDifferenceIsNamedWithItsOffset) {
  ASSERT_EQ(SetUpStage(gPcFsXeqClass, &request, &stage), 0);
  const uint64_t far = (uint64_t(5) << 30) + 3;  // 5368709123
  const std::string at = "T:\\src\\a.txt has changed: it differs from byte 5368709123 on";
  const struct Case {
    int32_t id;
    const char16_t* name;
    std::string said;
  } cases[] = {
      {-1, u"", at + "."},
      {0, u"", "T:\\src\\a.txt has changed: its data differs from byte 5368709123 on."},
      {4, u"", "T:\\src\\a.txt has changed: its data differs from byte 5368709123 on."},
      {4, u"user.note", at + ", in user.note."},
      {1, u"", at + ", in its data."},
      {3, u"", at + ", in its security."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    PcFsItem item;
    item.item = (*catalog)[u"a.txt"];
    item.state = kPcItemDifferent;
    item.position = far;
    item.streamId = uint32_t(c.id);
    item.streamName = TPCString(c.name);
    Exec().told.clear();
    EXPECT_EQ(stage->send("Xqfr"_fc, &item), 1);
    EXPECT_EQ(Exec().told, (std::vector<StageTold>{{1, c.said}}));
  }
  PcFsItem same;
  same.item = (*catalog)[u"a.txt"];
  Exec().told.clear();
  EXPECT_EQ(stage->send("Xqfr"_fc, &same), 0);
  EXPECT_TRUE(Exec().told.empty());
}

}  // namespace
