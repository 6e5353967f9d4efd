// The crash trials' trees: each version differs from the one before as a backup
// must notice (new contents at the same length with a new time, new lengths,
// files and folders added and deleted), and a tree written twice is the same.
#include "bench/crashtree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/treecmp.h"

namespace {

struct Changes {
  int sameLength = 0, newLength = 0, added = 0, deleted = 0, foldersAdded = 0, foldersDeleted = 0;
};

Changes Between(const bench::TreeSpec& before, const bench::TreeSpec& after) {
  Changes c;
  for (const auto& [path, f] : after.files) {
    auto it = before.files.find(path);
    if (it == before.files.end()) {
      ++c.added;
      continue;
    }
    const bench::FileSpec& old = it->second;
    if (old.size == f.size && old.content != f.content) ++c.sameLength;
    if (old.size != f.size) ++c.newLength;
    // A changed file always has a new time; an unchanged one keeps its own.
    EXPECT_EQ(old.size == f.size && old.content == f.content, old.mtime == f.mtime) << path;
  }
  for (const auto& [path, f] : before.files) c.deleted += !after.files.count(path);
  for (const std::string& d : after.folders) c.foldersAdded += !before.folders.count(d);
  for (const std::string& d : before.folders) c.foldersDeleted += !after.folders.count(d);
  return c;
}

TEST(CrashTreeTest, EachVersionChangesAddsAndDeletes) {
  const bench::TreeSpec v1 = bench::Version(1), v2 = bench::Version(2), v3 = bench::Version(3);
  EXPECT_EQ(v1.files.size(), 44u);
  int large = 0;
  for (const auto& [path, f] : v1.files) large += f.size >= (300u << 10);
  EXPECT_EQ(large, 3);
  const struct {
    const bench::TreeSpec &before, &after;
    Changes want;
  } kCases[] = {{v1, v2, {3, 2, 5, 4, 1, 0}}, {v2, v3, {3, 2, 6, 7, 1, 1}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("v" + std::to_string(c.after.version));
    const Changes got = Between(c.before, c.after);
    EXPECT_EQ(got.sameLength, c.want.sameLength);
    EXPECT_EQ(got.newLength, c.want.newLength);
    EXPECT_EQ(got.added, c.want.added);
    EXPECT_EQ(got.deleted, c.want.deleted);
    EXPECT_EQ(got.foldersAdded, c.want.foldersAdded);
    EXPECT_EQ(got.foldersDeleted, c.want.foldersDeleted);
  }
}

TEST(CrashTreeTest, WrittenTwiceTheSameAndUnlikeTheVersionBefore) {
  std::string top = ::testing::TempDir() + "crashtree-XXXXXX";
  ASSERT_NE(mkdtemp(top.data()), nullptr);
  std::string why;
  ASSERT_TRUE(bench::WriteTree(top + "/a", bench::Version(3), &why)) << why;
  ASSERT_TRUE(bench::WriteTree(top + "/b", bench::Version(3), &why)) << why;
  ASSERT_TRUE(bench::WriteTree(top + "/c", bench::Version(2), &why)) << why;
  EXPECT_FALSE(bench::WriteTree(top + "/a", bench::Version(3), &why));  // it exists
  bench::CompareOptions options;
  options.ignore = {"atime", "top"};
  std::vector<std::string> lines;
  std::string what;
  EXPECT_EQ(bench::CompareTrees(top + "/a", top + "/b", options, &lines, &what), 0) << what;
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(bench::CompareTrees(top + "/c", top + "/a", options, &lines, &what), 1) << what;
  // A file of v1 has v1's time.
  struct stat st {};
  ASSERT_EQ(stat((top + "/a/docs/note-1.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, bench::kFirstTime + 86400 + 37);
  std::filesystem::remove_all(top);
}

}  // namespace
