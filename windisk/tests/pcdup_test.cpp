// The volume-to-volume executors over two local volumes of drive T:: a real folder
// duplicated into an empty one through the PC source stage and the PC file writer,
// then compared with it through the PC compare stage, as the duplicate runs them.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mover/blocks.h"
#include "mover/dcx.h"
#include "pcstage_fixture.h"
#include "tree/treeclass.h"

namespace {

constexpr uint32_t kTaken = 0x02, kMissing = 0x40;

class PcDupTest : public PcStageTest {
 protected:
  void SetUp() override {
    PcStageTest::SetUp();
    MakeSource();
    SetModified("src/empty", kStageThen + 7 * kStageSecond);
    Mkdir("dst");
    src = Volume(u"T:\\src");
    dst = Volume(u"T:\\dst");
    // The source's tree as its scan lists it, every node selected; the copy tree made
    // from it; the destination's own tree, its root alone.
    source = NtfsTree(u"T:\\src", kPaths, LiveNtfsClass());
    FillFromVolume(*source, u"T:\\src");
    source->obj->send("Tall"_fc, kTaken, 0);
    copy = NtfsTree(u"T:\\dst", {});
    ASSERT_EQ(TreeCopyWhole(source->obj, copy->obj), 0);
    there = NtfsTree(u"T:\\dst", {});
  }

  // Sends the block to cls as the duplicate fills it (update mode): the answer.
  intptr_t Run(ClassData* cls) {
    req.execution = execution;
    req.source = src;
    req.destination = dst;
    req.tree = source->obj;
    req.destinationTree = copy->obj;
    req.auxiliaryTree = there->obj;
    req.sourceName = req.sourceDisplayName = TString(u"T:\\src");
    req.destinationName = req.destinationDisplayName = TString(u"T:\\dst");
    req.fetchMode = 1;
    req.writerMode = 1;
    req.writerWordA = 3;
    req.writerWordB = 1;
    req.writerWordD = 1;
    req.compareWordA = 1;
    Exec().told.clear();
    return cls->send("EnBk"_fc, &req);
  }
  std::string Read(const std::string& rel) {
    std::string s;
    FILE* f = fopen((vol_ + "/" + rel).c_str(), "rb");
    if (!f) return "<none>";
    char b[65536];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
    fclose(f);
    return s;
  }
  int32_t Node(const TreeObject& tree, const std::u16string& path) const {
    for (const auto& [p, r] : tree.refs)
      if (p == path) return r;
    return 0;
  }

  const std::vector<std::u16string> kPaths = {u"sub\\", u"a.txt", u"empty", u"sub\\big"};
  ModuleData* src = nullptr;
  ModuleData* dst = nullptr;
  std::unique_ptr<TreeObject> source, copy, there;
  EngineDupeBlock req;
};

// The copy holds every file with its bytes and last-write time; the compare finds it
// equal. A changed file, and one gone from the destination, are then reported; they
// lose their mark in the copy tree (the gone one gets 64) and keep it in the source tree.
TEST_F(PcDupTest, DuplicatesARealFolderAndComparesIt) {
  ASSERT_EQ(Run(gDuxClass), 0);
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (const char* rel : {"a.txt", "empty", "sub/big"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(Read(std::string("dst/") + rel) == Read(std::string("src/") + rel));
    struct stat a, b;
    ASSERT_EQ(stat((vol_ + "/src/" + rel).c_str(), &a), 0);
    ASSERT_EQ(stat((vol_ + "/dst/" + rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  }

  ASSERT_EQ(Run(gCmxClass), 0);
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (const char16_t* p : {u"a.txt", u"empty", u"sub\\big"}) {
    EXPECT_EQ(TreeNodeSpace(copy->obj)->Flags(Node(*source, p)) & (kTaken | kMissing), kTaken);
  }

  // The copy of big changed at one byte, its time kept; the copy of a.txt gone.
  Flip("dst/sub/big", 123456);
  SetModified("dst/sub/big", kStageThen + 5 * kStageSecond);
  ASSERT_EQ(std::remove((vol_ + "/dst/a.txt").c_str()), 0);
  ASSERT_EQ(Run(gCmxClass), 0);
  ASSERT_EQ(Exec().told.size(), 2u);
  for (const StageTold& t : Exec().told) EXPECT_EQ(t.cls, 1);
  EXPECT_NE(Exec().told[0].text.find("a.txt (error -1101)"), std::string::npos) << Exec().told[0].text;
  EXPECT_NE(Exec().told[1].text.find("big has changed: it differs from byte"), std::string::npos)
      << Exec().told[1].text;
  const struct {
    const char16_t* path;
    uint32_t copyFlags;
  } marks[] = {{u"a.txt", kMissing}, {u"empty", kTaken}, {u"sub\\big", 0}};
  for (const auto& m : marks) {
    SCOPED_TRACE(TString(m.path).ToUtf8());
    const int32_t node = Node(*source, m.path);
    EXPECT_EQ(TreeNodeSpace(copy->obj)->Flags(node) & (kTaken | kMissing), m.copyFlags);
    EXPECT_EQ(TreeNodeSpace(source->obj)->Flags(node) & kTaken, kTaken);
  }
}

}  // namespace
