// The benchmarks' seeded tree: the same seed builds the same tree, and the
// tree holds every kind of entry it promises.
#include "bench/treegen.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

// Per relative path: kind, length and contents (or link target).
std::map<std::string, std::string> gSeen;
// Cut off the front of each path so that trees under different roots get equal keys. It is a
// global because nftw passes its callback no argument of the caller's.
size_t gRootLength = 0;

int Note(const char* path, const struct stat* st, int, FTW*) {
  std::string what = std::to_string(st->st_mode & S_IFMT) + " " + std::to_string(st->st_size) + " ";
  if (S_ISREG(st->st_mode)) {
    std::ifstream in(path, std::ios::binary);
    what += std::string(std::istreambuf_iterator<char>(in), {});
  } else if (S_ISLNK(st->st_mode)) {
    char b[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure (-1) gives an empty target.
    ssize_t n = readlink(path, b, sizeof b);
    what += std::string(b, size_t(n > 0 ? n : 0));
  }
  // With root "/t/a", the path "/t/a/d/f" becomes "/d/f" and the root itself becomes "".
  gSeen[path + gRootLength] = what;
  // Anything but 0 would end the walk early and become nftw's result.
  return 0;
}

std::map<std::string, std::string> Contents(const std::string& root) {
  gSeen.clear();
  gRootLength = root.size();
  // FTW_PHYS keeps nftw from following symlinks, so Note sees the links themselves.
  EXPECT_EQ(nftw(root.c_str(), Note, 16, FTW_PHYS), 0);
  return gSeen;
}

class TreeGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "treegen-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    // mkdtemp has replaced the X's in t by now, so base_ holds the real name.
    base_ = t;
  }
  void TearDown() override {
    EXPECT_EQ(std::system(("rm -rf '" + base_ + "'").c_str()), 0);
  }
  std::string base_;
};

TEST_F(TreeGenTest, SameSeedSameTreeWithEveryKindOfEntry) {
  bench::TreeSpec spec;
  spec.bytes = 4 << 20;
  spec.files = 20;
  bench::TreeFacts a, b, c;
  std::string what;
  ASSERT_EQ(bench::GenerateTree(base_ + "/a", spec, &a, &what), 0) << what;
  ASSERT_EQ(bench::GenerateTree(base_ + "/b", spec, &b, &what), 0) << what;
  spec.seed = 2;
  ASSERT_EQ(bench::GenerateTree(base_ + "/c", spec, &c, &what), 0) << what;

  auto first = Contents(base_ + "/a");
  EXPECT_EQ(first, Contents(base_ + "/b"));
  EXPECT_NE(first, Contents(base_ + "/c"));

  EXPECT_EQ(a.bytes, spec.bytes);
  EXPECT_EQ(a.files, 20u);
  EXPECT_GE(a.largest, spec.bytes / 4);
  EXPECT_GE(a.empty, 1u);
  EXPECT_EQ(a.sparse, 4u);
  EXPECT_EQ(a.hardLinks, 1u);
  EXPECT_EQ(a.symlinks, 2u);

  // On the disk: holes, second names, links, spaces and non-ASCII names.
  std::set<ino_t> sparse;
  unsigned linked = 0, symlinks = 0, spaced = 0, wide = 0, regular = 0;
  for (const auto& [rel, what] : first) {
    struct stat st;
    ASSERT_EQ(lstat((base_ + "/a" + rel).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      ++regular;
      // st_blocks counts 512-byte units: 8 blocks under a 1 MiB file are 4096 bytes, so it has
      // holes. The set of inodes counts a file with two names once.
      if (uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) sparse.insert(st.st_ino);
      // Both names of a hard-linked file report 2 links, so one pair adds 2.
      if (st.st_nlink == 2) ++linked;
    }
    if (S_ISLNK(st.st_mode)) ++symlinks;
    if (rel.find(' ') != std::string::npos) ++spaced;
    // Counts bytes, not names: a UTF-8 "é" adds 2. With a signed char the comparison would never
    // hold.
    for (unsigned char ch : rel) wide += ch >= 0x80;
  }
  EXPECT_EQ(regular, 21u);  // 20 files and one second name
  EXPECT_EQ(sparse.size(), 4u);
  EXPECT_EQ(linked, 2u);
  EXPECT_EQ(symlinks, 2u);
  EXPECT_GT(spaced, 0u);
  EXPECT_GT(wide, 0u);
}

TEST_F(TreeGenTest, TooSmallATreeIsRefused) {
  bench::TreeFacts f;
  std::string what;
  bench::TreeSpec spec;
  spec.files = 15;
  // The refusal is an errno value as the result, with its reason in what.
  EXPECT_EQ(bench::GenerateTree(base_ + "/a", spec, &f, &what), EINVAL);
  EXPECT_FALSE(what.empty());
}

}  // namespace
