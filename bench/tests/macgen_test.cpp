// treegen --mac: every name is one a Mac holds as it is, every item carries the
// folder layer's attributes, dates stay in the Mac range, and a seed means one tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/macgen.h"
#include "macclient/macfolder.h"

namespace {

std::string Attr(const std::string& path, const char* name) {
  std::string v(4096, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, v.data(), v.size());
  return n < 0 ? std::string("<none>") : v.substr(0, size_t(n));
}

// Each item by its path: kind, size, mtime and attributes.
void Walk(const std::string& top, const std::string& rel, MacFolder& f, std::map<std::string, std::string>* out,
          std::vector<MacEntry>* all) {
  // A failed ASSERT returns from this call only: the test is marked failed, but the folders above
  // are still walked to their end.
  std::vector<MacEntry> entries;
  ASSERT_EQ(f.List(rel, &entries), 0) << rel;
  for (const MacEntry& e : entries) {
    const std::string path = rel.empty() ? e.linuxName : rel + "/" + e.linuxName;
    const std::string full = top + "/" + path;
    (*out)[path] = std::to_string(e.st.st_mode) + " " + std::to_string(e.st.st_size) + " " +
                   std::to_string(e.st.st_mtim.tv_sec) + " " + Attr(full, kMacXattrInfo) +
                   Attr(full, kMacXattrDates) + Attr(full, kMacXattrResource);
    // A folder comes before what it holds, and entries are added to those the caller already has
    // in all.
    all->push_back(e);
    if (e.folder) Walk(top, path, f, out, all);
  }
}

class MacGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macgen-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    // Set only once the folder exists: TearDown runs even after a failed SetUp, and then finds an
    // empty name.
    base = t;
    // Makes local time UTC whatever the machine's zone; tzset has the C library take up the
    // change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  std::map<std::string, std::string> Make(const std::string& name, uint64_t seed, std::vector<MacEntry>* all,
                                          bench::MacTreeFacts* facts) {
    bench::MacTreeSpec spec;
    spec.seed = seed;
    spec.files = 400;
    std::string what;
    EXPECT_EQ(bench::GenerateMacTree(base + "/" + name, spec, facts, &what), 0) << what;
    // The state path lies beside the tree, not in it, so the walk does not meet it.
    MacFolder f(base + "/" + name, base + "/state-" + name, "Gen", nullptr);
    std::map<std::string, std::string> items;
    Walk(base + "/" + name, "", f, &items, all);
    return items;
  }

  std::string base;
};

TEST_F(MacGenTest, ATreeAMacHoldsAsItIs) {
  std::vector<MacEntry> all;
  bench::MacTreeFacts facts;
  const auto items = Make("a", 3, &all, &facts);
  EXPECT_EQ(facts.files, 400u);
  EXPECT_EQ(facts.folders, 10u);
  EXPECT_EQ(facts.icons, 2u);
  EXPECT_GT(facts.locked, 0u);
  EXPECT_GT(facts.aliases, 0u);
  EXPECT_GT(facts.resourceForks, 100u);
  EXPECT_GT(facts.colonNames, 0u);
  EXPECT_GT(facts.spaceNames, 0u);
  EXPECT_TRUE(facts.notes.empty()) << facts.notes[0];
  // 400 files and 10 folders; the two icon files are among the 400.
  ASSERT_EQ(all.size(), 410u);
  unsigned icons = 0, colons = 0, spaces = 0;
  for (const MacEntry& e : all) {
    std::string mac;
    EXPECT_TRUE(MacNameOf(e.linuxName, &mac)) << e.linuxName;  // Mac Roman, 1 to 31 bytes
    EXPECT_EQ(e.macName, mac) << e.linuxName;                    // unique ignoring case: no long form
    icons += e.linuxName == "Icon\r";
    // No Linux name can hold a slash, so a Mac name that has one must be stored under another
    // spelling.
    colons += mac.find('/') != std::string::npos;
    spaces += e.linuxName.back() == ' ';
    const uint32_t modified = MacSecondsOfUnix(e.st.st_mtim.tv_sec, nullptr);
    // The bounds keep each time more than 365 days (31536000 s) above zero and more than a day
    // below the 32-bit maximum.
    EXPECT_GT(modified, 31536000u) << e.linuxName;
    EXPECT_LT(modified, 4294967295u - 86400) << e.linuxName;
  }
  EXPECT_EQ(icons, 2u);
  EXPECT_GT(colons, 0u);
  EXPECT_GT(spaces, 0u);
  // Inside this loop facts is an item's text and hides the generator's counts, which are in view
  // again after it.
  for (const auto& [path, facts] : items) {
    const std::string full = base + "/a/" + path;
    // The length 4 keeps the zero byte in the comparison; without it the literal would end at
    // three letters.
    EXPECT_EQ(Attr(full, kMacXattrInfo).substr(0, 4), std::string("AFP\0", 4)) << path;
    MacDates d;
    EXPECT_TRUE(MacDatesParse(Attr(full, kMacXattrDates), &d)) << path;
  }
  // Folders of other owners, as root.
  if (geteuid() == 0) {
    EXPECT_EQ(facts.owned, 3u);
    std::map<mode_t, uid_t> modes;
    for (const MacEntry& e : all)
      if (e.folder && e.st.st_uid != 0) modes[e.st.st_mode & 0777] = e.st.st_uid;
    // The map is keyed by mode, so the three folders need three different modes, or one would
    // overwrite another.
    EXPECT_EQ(modes, (std::map<mode_t, uid_t>{{0750, 1}, {0705, 2}, {0777, 3}}));
  }
}

TEST_F(MacGenTest, ASeedMeansOneTree) {
  std::vector<MacEntry> all;
  bench::MacTreeFacts facts;
  const auto a = Make("a", 5, &all, &facts);
  const auto b = Make("b", 5, &all, &facts);
  const auto c = Make("c", 6, &all, &facts);
  // Items are keyed by their path below each tree's top, so trees in different folders can compare
  // equal. The third tree shows that the seed does make a difference.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::string what;
  EXPECT_NE(bench::GenerateMacTree(base + "/a", bench::MacTreeSpec{}, &facts, &what), 0);  // it exists
}

}  // namespace
