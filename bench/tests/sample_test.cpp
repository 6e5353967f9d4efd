// The sample tree: the same seed builds the same tree, every kind of entry it
// promises is on the disk, and the incremental change does what it says, the
// same way for the same seed.
#include "bench/sample.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/treecmp.h"
#include "bench/treescan.h"

namespace {

// Each test gets a fresh temporary folder: SetUp makes it, Make builds sample trees side by side
// beneath it, Differences compares two of them, and TearDown removes it with all they built.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer; base_ takes
    // the path only once the folder exists.
    std::string t = ::testing::TempDir() + "sample-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base_ = t;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + base_ + "'").c_str()), 0); }

  // Builds a tree of the fixed 3 MiB spec under base_, so two calls differ only in name and seed.
  // It uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  std::string Make(const std::string& name, uint64_t seed, bench::SampleFacts* f) {
    bench::SampleSpec spec;
    spec.seed = seed;
    spec.mib = 3;
    std::string what, folder = base_ + "/" + name;
    EXPECT_EQ(bench::GenerateSample(folder, spec, f, &what), 0) << what;
    return folder;
  }

  // Result 2 means the comparison itself failed; equal and different trees both pass here, and the
  // caller judges the lines.
  std::vector<std::string> Differences(const std::string& a, const std::string& b) {
    std::vector<std::string> lines;
    std::string what;
    EXPECT_NE(bench::CompareTrees(a, b, {}, &lines, &what), 2) << what;
    return lines;
  }

  std::string base_;
};

std::string Lower(std::string s) {
  // The cast matters: tolower on a negative char is undefined, and the bytes of UTF-8 names are
  // negative where char is signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(SampleTest, SameSeedSameTree) {
  bench::SampleFacts f1, f2, f3;
  std::string a = Make("a", 7, &f1), b = Make("b", 7, &f2), c = Make("c", 8, &f3);
  EXPECT_EQ(Differences(a, b), std::vector<std::string>{});
  // Without this check a generator that ignored its seed would pass the test.
  EXPECT_FALSE(Differences(a, c).empty());
}

TEST_F(SampleTest, EveryKindIsOnTheDisk) {
  bench::SampleFacts f;
  std::string top = Make("a", 1, &f);
  for (const std::string& note : f.notes) std::printf("note: %s\n", note.c_str());
  std::vector<bench::TreeEntry> all;
  std::string what;
  ASSERT_EQ(bench::ScanTree(top, {false, true}, &all, &what), 0) << what;

  std::set<uint64_t> sizes;
  std::set<std::string> extensions, xattrNames, parents;
  // A count above 1 means that two names in one folder differ only in case.
  std::map<std::string, int> folded;  // folder/lowercased name: how many names
  unsigned sparse = 0, linked = 0, fifos = 0, readOnly = 0, longNames = 0, nonAscii = 0, owned = 0,
           symlinkKinds = 0, regular = 0;
  // Both start values lie beyond what the tree should reach, so the first entry replaces them; the
  // checks below want exactly 0 for the earliest.
  time_t earliest = 0x7fffffff, latest = 0;
  std::string forbidden;
  for (const bench::TreeEntry& e : all) {
    const struct stat& st = e.st;
    // At the top level rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // "meta/private folder" splits into the name "private folder" and the folder "meta/", slash
    // kept.
    std::string name = e.path.substr(e.path.rfind('/') + 1);
    std::string folder = e.path.substr(0, e.path.size() - name.size());
    // Parents are stored without their trailing slash so that they can be looked up by an entry's
    // path later on.
    parents.insert(folder.empty() ? "." : folder.substr(0, folder.size() - 1));
    folded[folder + Lower(name)]++;
    // The length is in bytes, not characters; 255 is the longest name common Linux file systems
    // take.
    longNames += name.size() == 255;
    nonAscii += std::any_of(name.begin(), name.end(), [](char ch) { return ch & 0x80; });
    for (char ch : name)
      if (std::string(":\\*?\"<>|").find(ch) != std::string::npos) forbidden += ch;
    // Windows drops a dot or space at the end of a name, so these two count only in last place,
    // unlike the characters above.
    if (name.back() == '.' || name.back() == ' ') forbidden += name.back();
    earliest = std::min(earliest, st.st_mtim.tv_sec);
    latest = std::max(latest, st.st_mtim.tv_sec);
    owned += st.st_uid != getuid();
    for (const auto& [key, value] : e.xattrs) xattrNames.insert(key);
    if (S_ISREG(st.st_mode)) {
      ++regular;
      sizes.insert(uint64_t(st.st_size));
      extensions.insert(name.substr(name.rfind('.') + 1));
      // st_blocks counts units of 512 bytes whatever the file system's block size. A 1 MiB file
      // with 8 blocks holds 4096 bytes on disk, fewer than its size, so it has holes.
      sparse += uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size);
      // This counts names, not files: a file with two names is seen twice and adds 2.
      linked += st.st_nlink > 1;
      readOnly += (st.st_mode & 0222) == 0;
    }
    fifos += S_ISFIFO(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      struct stat to;
      std::string from = top + "/" + folder;
      // A relative target is resolved from the link's own folder, which already ends in a slash.
      // stat follows the link, so failure means that it leads nowhere.
      if (stat((from + e.target).c_str(), &to) != 0)
        symlinkKinds |= 1;  // dangling
      else
        symlinkKinds |= S_ISDIR(to.st_mode) ? 2 : 4;
    }
  }
  // This needs a second pass, since a folder is known to be empty only when no entry has named it
  // as parent.
  unsigned emptyFolders = 0;
  for (const bench::TreeEntry& e : all)
    emptyFolders += S_ISDIR(e.st.st_mode) && !parents.count(e.path);

  // Each boundary is tried one byte below, on and one byte above it, which makes 27 sizes that
  // must all occur.
  for (uint64_t b : {512u, 4096u, 8232u, 32728u, 32760u, 32768u, 65488u, 65536u, 2097152u})
    for (uint64_t s : {b - 1, b, b + 1}) EXPECT_TRUE(sizes.count(s)) << s;
  EXPECT_TRUE(sizes.count(0));
  // The set is ordered, so its last element is the largest size: 3145728 bytes, the 3 MiB that
  // Make asks for.
  EXPECT_EQ(*sizes.rbegin(), uint64_t(3) << 20);
  EXPECT_EQ(f.largest, uint64_t(3) << 20);
  for (const char* ext : {"txt", "bin", "rep", "zero"}) EXPECT_TRUE(extensions.count(ext)) << ext;
  EXPECT_EQ(regular, f.files + f.hardLinks);
  EXPECT_EQ(sparse, f.sparse);
  EXPECT_GE(sparse, 3u);
  // A file with two names adds 1 to hardLinks and 2 to linked; the one with three names adds 2 and
  // 3. The sum is therefore twice the links, less one.
  EXPECT_GE(linked, 2 * f.hardLinks - 1);  // one file has three names
  EXPECT_EQ(fifos, 2u);
  EXPECT_EQ(readOnly, f.readOnly);
  EXPECT_GE(readOnly, 2u);
  EXPECT_EQ(longNames, f.longNames);
  EXPECT_GE(longNames, 3u);
  EXPECT_GT(nonAscii, 10u);
  for (char ch : std::string(":\\*?\"<>|. "))
    EXPECT_NE(forbidden.find(ch), std::string::npos) << ch;
  EXPECT_TRUE(
      std::any_of(folded.begin(), folded.end(), [](const auto& p) { return p.second > 1; }));
  EXPECT_EQ(emptyFolders, f.emptyFolders);
  EXPECT_GE(emptyFolders, 3u);
  EXPECT_EQ(symlinkKinds, 7u);  // to files, to folders, dangling
  EXPECT_EQ(earliest, 0);
  // This is the start of 2100 in UTC, past what a signed 32-bit time can hold.
  EXPECT_GE(latest, 4102444800);
  if (f.xattrs) {
    EXPECT_TRUE(xattrNames.count("user.binary"));
  }
  if (f.acls) {
    EXPECT_TRUE(xattrNames.count("system.posix_acl_access"));
    EXPECT_TRUE(xattrNames.count("system.posix_acl_default"));
  }
  // A note must be there exactly when attributes, ACLs or foreign owners could not all be made.
  EXPECT_EQ(f.notes.empty(), f.xattrs && f.acls && f.owned);
  if (geteuid() == 0) {
    EXPECT_EQ(owned, 5u);
  }

  // Folders' own security: a private folder, a sticky one anyone may write, and one
  // of another user with an attribute and a default ACL its file inherits.
  std::map<std::string, const bench::TreeEntry*> at;
  // The map points into all, which must not change from here on.
  for (const bench::TreeEntry& e : all) at[e.path] = &e;
  // The lookup by count comes first because at[] on an absent path would insert a null pointer,
  // which the checks below would follow.
  for (const char* folder : {"meta/private folder", "meta/shared folder", "meta/their folder"})
    ASSERT_TRUE(at.count(folder) && S_ISDIR(at[folder]->st.st_mode)) << folder;
  EXPECT_EQ(at["meta/private folder"]->st.st_mode & 07777, 0700u);
  EXPECT_EQ(at["meta/shared folder"]->st.st_mode & 07777, 01777u);
  const bench::TreeEntry& theirs = *at["meta/their folder"];
  EXPECT_EQ(theirs.st.st_mode & 07777, 0750u);
  if (f.xattrs) {
    EXPECT_EQ(theirs.xattrs.count("user.owner"), 1u);
  }
  if (f.acls) {
    EXPECT_EQ(theirs.xattrs.count("system.posix_acl_default"), 1u);
    // A file created in a folder with a default ACL receives it as its access ACL, hence the other
    // attribute name here.
    EXPECT_EQ(at["meta/their folder/theirs.txt"]->xattrs.count("system.posix_acl_access"), 1u);
  }
  if (geteuid() == 0) {
    EXPECT_EQ(theirs.st.st_uid, 4245u);
    EXPECT_EQ(theirs.st.st_gid, 4246u);
  }
}

TEST_F(SampleTest, ChangeDoesWhatItSaysTheSameWayForTheSameSeed) {
  bench::SampleFacts f;
  // Tree a stays as it was, while b and c get the same change. All three share a seed, so f holds
  // the same facts whichever call filled it last.
  std::string a = Make("a", 1, &f), b = Make("b", 1, &f), c = Make("c", 1, &f);
  bench::ChangeFacts cb, cc;
  std::string what;
  ASSERT_EQ(bench::ChangeSample(b, 5, &cb, &what), 0) << what;
  ASSERT_EQ(bench::ChangeSample(c, 5, &cc, &what), 0) << what;
  EXPECT_EQ(Differences(b, c), std::vector<std::string>{});

  // The share is one in twenty of all file names, extra hard links included, rounded down: 419
  // names would give 20 changes.
  EXPECT_EQ(cb.rewritten + cb.resized + cb.touched, (f.files + f.hardLinks) / 20);
  EXPECT_GT(cb.rewritten, 0u);
  EXPECT_GT(cb.resized, 0u);
  EXPECT_GT(cb.touched, 0u);
  EXPECT_EQ(cb.added, 200u);
  EXPECT_EQ(cb.deleted, 200u);
  struct stat st;
  EXPECT_NE(lstat((b + "/" + cb.renamedFrom).c_str(), &st), 0);
  // This lstat must come after the one for the old name, as it fills st for the folder check
  // below.
  EXPECT_EQ(lstat((b + "/" + cb.renamedTo).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Against the tree before: files of the renamed folder are missing and
  // extra; outside it each change shows as its own kind of line.
  std::map<std::string, unsigned> kinds;
  for (const std::string& line : Differences(a, b))
    if (line.find(cb.renamedFrom) == std::string::npos &&
        line.find(cb.renamedTo) == std::string::npos)
      kinds[line.substr(0, line.find(' '))]++;
  EXPECT_GT(kinds["data"], 0u);
  EXPECT_GT(kinds["size"], 0u);
  EXPECT_GT(kinds["mtime"], kinds["data"] + kinds["size"]);  // the time-only ones too
  // Fewer than the 200 deleted and added files may be left here, because lines that name the
  // renamed folder were filtered out.
  EXPECT_GT(kinds["missing"], 150u);
  EXPECT_GT(kinds["extra"], 150u);
}

TEST_F(SampleTest, ChangeRefusesATreeTooSmall) {
  std::string top = base_ + "/small";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  bench::ChangeFacts c;
  std::string what;
  // An empty folder has nothing to change; the refusal is an errno value with a message in what.
  EXPECT_EQ(bench::ChangeSample(top, 1, &c, &what), EINVAL);
  EXPECT_FALSE(what.empty());
}

}  // namespace
