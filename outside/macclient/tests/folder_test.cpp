// The folder layer: Mac names, catalog ids, the three attributes, Mac dates and
// a folder's record, in a folder of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "macclient/macfolder.h"
#include "macclient/macsession.h"
#include "macclient/tests/testlog.h"

namespace {

using macclient_test::Hex;
using macclient_test::Keep;
using macclient_test::Lines;

// Makes a string of raw bytes, zeros included, which a string built from a plain literal would end
// at.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// Each test has a temporary folder of its own: "vol" is the folder served, and "state" beside it
// is where the id table is kept. Tests also move things out of "vol" into the base, which TearDown
// removes as a whole. Log lines go through Keep to Lines(), emptied for each test.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macfolder-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    root = base + "/vol";
    // Only the path is set. The first save makes the folder, so a test that wants its own table
    // there must create it itself.
    state = base + "/state";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    Lines().clear();
    // Mac dates are local time, so the zone is fixed. This also undoes the zone that the date test
    // leaves behind.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }
  // Without O_TRUNC an existing file keeps its contents. A failed ASSERT returns from Touch only,
  // and the calling test goes on.
  void Touch(const std::string& rel) {
    const int fd = open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    close(fd);
  }
  std::string base, root, state;
};

TEST_F(FolderTest, MacNamesOfLinuxNames) {
  // One byte over the 31 that a Mac name may have, so it has to be shortened.
  const std::string longName = std::string(28, 'y') + ".txt";  // 32 bytes
  for (const char* name : {"a:b", "README", "Readme", "caf\xC3\xA9", "\xCE\xBB.txt"}) Touch(name);
  Touch(std::string(31, 'x'));
  Touch(longName);
  MacFolder folder(root, state, "Vol", Keep);
  std::vector<MacEntry> entries;
  // The listing gives every item its id; the lookups through idOf then return those same ids,
  // which the expected names are built from.
  ASSERT_EQ(folder.List("", &entries), 0);
  ASSERT_EQ(entries.size(), 7u);
  auto idOf = [&](const std::string& name) {
    uint32_t id = 0;
    EXPECT_EQ(folder.IdOf(name, &id), 0);
    return id;
  };
  // The id appears in a name as upper-case hex without leading zeros: 17 gives "Readme#11".
  auto hex = [](uint32_t v) {
    char t[12];
    std::snprintf(t, sizeof t, "%X", v);
    return std::string(t);
  };
  const struct {
    std::string linuxName, mac;
  } table[] = {
      {"a:b", "a/b"},
      {"README", "README"},  // the first of a pair equal but for case keeps its name
      {"Readme", "Readme#" + hex(idOf("Readme"))},
      {"caf\xC3\xA9", "caf\x8E"},  // é is one Mac Roman byte
      {"\xCE\xBB.txt", "_#" + hex(idOf("\xCE\xBB.txt")) + ".txt"},  // λ is not Mac Roman
      {std::string(31, 'x'), std::string(31, 'x')},
      {longName, std::string(31 - 5 - hex(idOf(longName)).size(), 'y') + "#" + hex(idOf(longName)) + ".txt"},
  };
  // The table is searched by Linux name, so the order of the listing doesn't matter here. For the
  // long name, an id of two hex digits leaves 31 - 5 - 2 = 24 letters, then "#", the id and
  // ".txt": 31 bytes, with the ending kept.
  for (const auto& c : table) {
    bool found = false;
    for (const MacEntry& e : entries)
      if (e.linuxName == c.linuxName) {
        found = true;
        EXPECT_EQ(e.macName, c.mac) << c.linuxName;
        EXPECT_LE(e.macName.size(), 31u);
        EXPECT_EQ(e.id, idOf(c.linuxName));
        EXPECT_GE(e.id, kMacFirstId);
      }
    EXPECT_TRUE(found) << c.linuxName;
  }
  // Names compare ignoring case, accented letters too.
  EXPECT_EQ(MacFoldCase("caf\x8E"), MacFoldCase("CAF\x83"));
  // Case is ignored but accents are not: "e" and "é" stay different letters.
  EXPECT_NE(MacFoldCase("cafe"), MacFoldCase("caf\x8E"));
  std::string mac;
  EXPECT_FALSE(MacRomanOfUtf8("\xFF", &mac));  // not UTF-8
  EXPECT_EQ(Utf8OfMacRoman("caf\x8E"), "caf\xC3\xA9");
}

TEST_F(FolderTest, IdsStayOverARestartAndARename) {
  ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
  Touch("docs/a");
  uint32_t docs = 0, a = 0;
  {
    // The inner block ends this folder's life, so the one made after the renames knows the ids
    // only from the saved table.
    MacFolder folder(root, state, "Vol", Keep);
    uint32_t top = 0;
    ASSERT_EQ(folder.IdOf("", &top), 0);
    EXPECT_EQ(top, kMacRootId);
    ASSERT_EQ(folder.IdOf("docs/a", &a), 0);
    ASSERT_EQ(folder.IdOf("docs", &docs), 0);
    EXPECT_NE(a, docs);
  }
  // Both moves happen while no MacFolder exists. "a" leaves its folder and that folder then
  // changes its name, so neither recorded path is right any longer and the items must be
  // recognized by themselves.
  ASSERT_EQ(rename((root + "/docs/a").c_str(), (root + "/b").c_str()), 0);
  ASSERT_EQ(rename((root + "/docs").c_str(), (root + "/papers").c_str()), 0);
  MacFolder again(root, state, "Vol", Keep);
  std::string rel;
  ASSERT_EQ(again.PathOf(a, &rel), 0);
  EXPECT_EQ(rel, "b");
  ASSERT_EQ(again.PathOf(docs, &rel), 0);
  EXPECT_EQ(rel, "papers");
  uint32_t id = 0;
  ASSERT_EQ(again.IdOf("papers", &id), 0);
  EXPECT_EQ(id, docs);
  // A new item takes a new id; a deleted one is not found.
  Touch("c");
  ASSERT_EQ(again.IdOf("c", &id), 0);
  // The new id lies above both old ones; ids go upwards and are not filled in from below.
  EXPECT_GT(id, std::max(a, docs));
  ASSERT_EQ(unlink((root + "/b").c_str()), 0);
  // A deleted item and an id never given answer alike.
  EXPECT_EQ(again.PathOf(a, &rel), ENOENT);
  EXPECT_EQ(again.PathOf(9999, &rel), ENOENT);
}

TEST_F(FolderTest, TheIdTableIsKeptByteForByte) {
  const std::vector<MacIdEntry> entries = {{0x0102030405060708ull, 0xA1B2C3D4, 16, 2, "ab"}};
  // Numbers are stored with the high byte first, and a name follows its 2-byte length: "ab" is
  // 0002 6162. The next id to give, 17, is stored ahead of the entries.
  const std::string bytes = MacIdTableBytes(17, entries);
  EXPECT_EQ(Hex(bytes),
            "4b4d6369" "00000001" "00000011" "00000001"
            "0102030405060708" "a1b2c3d4" "00000010" "00000002" "0002" "6162");
  uint32_t next = 0;
  std::vector<MacIdEntry> back;
  ASSERT_TRUE(MacIdTableParse(bytes, &next, &back));
  EXPECT_EQ(next, 17u);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].inode, entries[0].inode);
  EXPECT_EQ(back[0].generation, entries[0].generation);
  EXPECT_EQ(back[0].name, "ab");
  // A table is taken only if it ends exactly after its last entry, so one byte less or more is
  // refused. The next id must also be above every id in use: with 16 as the next, the entry that
  // has 16 would soon share it.
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 1), bytes + "x", std::string("KMci"),
                                 MacIdTableBytes(16, entries) /* an id past the next */})
    EXPECT_FALSE(MacIdTableParse(bad, &next, &back)) << Hex(bad);
  // A damaged table is told, not taken as empty.
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(MacSaveFile(state + "/ids", "junk"), 0);
  MacFolder folder(root, state, "Vol", Keep);
  Touch("x");
  uint32_t id = 0;
  // Starting an empty table instead would give the items new ids, and ids that clients remember
  // would point to something else.
  EXPECT_EQ(folder.IdOf("x", &id), EIO);
  std::string record;
  // The same failure as a Mac result code: -36 is the Mac's I/O error.
  EXPECT_EQ(folder.DirInfo(kMacRootId, &record), -36);
}

TEST_F(FolderTest, MacDatesAreLocalSecondsSince1904AndOutOfRangeGivesTheEnd) {
  // 1904 to 1970 is 2082844800 seconds. In a POSIX zone string the sign is reversed, so "CET-1" is
  // one hour east and adds 3600. The last two rows miss the 32-bit range by one: -2082844801 would
  // give -1 and becomes 0, and 2212122496 would give 4294967296 and becomes 0xFFFFFFFF.
  const struct {
    const char* tz;
    int64_t unix;
    uint32_t mac;
    bool logged;
  } table[] = {
      {"UTC", 0, 2082844800u, false},
      {"UTC", 1000000000, 3082844800u, false},
      {"CET-1", 0, 2082848400u, false},  // an hour east
      {"UTC", -2082844801, 0, true},
      {"UTC", 2212122496, 0xFFFFFFFFu, true},
  };
  for (const auto& c : table) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ before the conversion.
    tzset();
    // Emptied for each row, so that a line found afterwards belongs to this conversion.
    Lines().clear();
    EXPECT_EQ(MacSecondsOfUnix(c.unix, Keep), c.mac) << c.unix;
    EXPECT_EQ(!Lines().empty(), c.logged) << c.unix;
  }
}

TEST_F(FolderTest, AFoldersRecordCarriesItsAttributes) {
  const std::string docs = root + "/Docs";
  ASSERT_EQ(mkdir(docs.c_str(), 0750), 0);
  // The umask may have taken bits from mkdir's mode; the record below expects exactly 040750,
  // which is 0x41e8.
  ASSERT_EQ(chmod(docs.c_str(), 0750), 0);
  // Finder information: rectangle (1,2,3,4), flags 0x0400, location (5,6),
  // view 0x0100; extended information 16 bytes of 0xA0..0xAF.
  std::string info = std::string("AFP\0", 4) + Bytes({0, 0, 1, 0}) + std::string(8, '\0') +
                     Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0x04, 0x00, 0, 5, 0, 6, 0x01, 0x00});
  // The attribute is 32 bytes up to here, then 16 of extended information and 12 of zero: 60 in
  // all, as the size check demands.
  for (int i = 0; i < 16; ++i) info += char(0xA0 + i);
  info += std::string(12, '\0');
  ASSERT_EQ(info.size(), kMacInfoSize);
  const std::string dates = MacDatesBytes(MacDates{0xB0000001, 0xB0000002, kMacDatesLocked});
  EXPECT_EQ(Hex(dates), "b0000001b000000200000001");
  ASSERT_EQ(setxattr(docs.c_str(), kMacXattrInfo, info.data(), info.size(), 0), 0);
  ASSERT_EQ(setxattr(docs.c_str(), kMacXattrDates, dates.data(), dates.size(), 0), 0);
  ASSERT_EQ(setxattr(docs.c_str(), kMacXattrResource, "rsrc", 4, 0), 0);
  // Only the modification time is set; UTIME_OMIT leaves the access time as it is. In UTC,
  // 1000000000 + 2082844800 = 3082844800.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};  // 3082844800 = 0xB7C0_7A80
  ASSERT_EQ(utimensat(AT_FDCWD, docs.c_str(), times, 0), 0);

  MacFolder folder(root, state, "Vol", Keep);
  uint32_t id = 0;
  ASSERT_EQ(folder.IdOf("Docs", &id), 0);
  // The first item given an id gets 16, which the expected record holds as a fixed 00000010.
  ASSERT_EQ(id, 16u);
  std::string record;
  ASSERT_EQ(folder.DirInfo(id, &record), 0);
  // Owner and group depend on who runs the test, so their low 16 bits are put in at run time.
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x%04x", unsigned(getuid() & 0xFFFF), unsigned(getgid() & 0xFFFF));
  // The fields add up to 136 bytes. The result is at 0, the dates at 8, the id and its parent at
  // 20, and the counted name at 104; the shorter checks below use these offsets.
  EXPECT_EQ(Hex(record),
            std::string("0000" "0011" "0400" "0000"      // result, attributes (folder, locked), flags
                        "b0000001" "b7c07a80" "b0000002"  // created, modified, backup
                        "00000010" "00000002"             // id 16 in the root
                        "00050006" "00000000"             // location, access
                        "0001000200030004" "0100" "0000"  // window, view, folder word
                        "00000000" "0000" "41e8") +       // 2 words, u16, mode 040750
                ids + std::string(24, '0') +              // owner, group; +60 to +71
                "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" + std::string(32, '0') +
                "04446f6373" + std::string(54, '0'));     // the name "Docs"
  // The root is named after the volume; its parent is 1.
  ASSERT_EQ(folder.DirInfo(kMacRootId, &record), 0);
  EXPECT_EQ(Hex(record.substr(20, 8)), "0000000200000001");
  EXPECT_EQ(record.substr(104, 4), std::string("\x03Vol", 4));
  // Without attributes the record tells the modification date as the creation date.
  ASSERT_EQ(removexattr(docs.c_str(), kMacXattrDates), 0);
  ASSERT_EQ(folder.DirInfo(id, &record), 0);
  EXPECT_EQ(Hex(record.substr(0, 20)), "0000001004000000b7c07a80b7c07a8000000000");
  // A file or an unknown id is no folder (-120), in the record and in the answer.
  Touch("f");
  ASSERT_EQ(folder.IdOf("f", &id), 0);
  for (uint32_t bad : {id, 4242u}) {
    EXPECT_EQ(folder.DirInfo(bad, &record), -120);
    // -120 as a 16-bit number is ff88. A failed record still has its full size, with the result at
    // its front.
    EXPECT_EQ(Hex(record.substr(0, 4)), "ff880000");
    EXPECT_EQ(record.size(), kMacDirInfoSize);
  }
}

TEST_F(FolderTest, ATableKeptInMemoryTakesWhatAnotherSavedSince) {
  for (const char* n : {"a", "b", "c", "d"}) Touch(n);
  // "one" has its table in memory, with 16 given, when "two" gives 17 and 18. If "one" went on
  // from its own copy, "c" would get 17, which is already the id of "b". The last lookup checks
  // the other direction.
  MacFolder one(root, state, "Vol", Keep), two(root, state, "Vol", Keep);
  uint32_t id = 0;
  ASSERT_EQ(one.IdOf("a", &id), 0);
  EXPECT_EQ(id, 16u);
  ASSERT_EQ(two.IdOf("b", &id), 0);
  ASSERT_EQ(two.IdOf("c", &id), 0);
  EXPECT_EQ(id, 18u);
  ASSERT_EQ(one.IdOf("c", &id), 0);  // read again, not given a second id
  EXPECT_EQ(id, 18u);
  ASSERT_EQ(one.IdOf("d", &id), 0);
  EXPECT_EQ(id, 19u);
  ASSERT_EQ(two.IdOf("d", &id), 0);
  EXPECT_EQ(id, 19u);
}

TEST_F(FolderTest, AHoldSavesTheTableOnceAtItsRelease) {
  for (const char* n : {"a", "b"}) Touch(n);
  MacFolder one(root, state, "Vol", Keep);
  // While held, the folder gives ids in memory alone; Release writes them all in one save.
  ASSERT_EQ(one.Hold(), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(one.IdOf("a", &a), 0);
  ASSERT_EQ(one.IdOf("b", &b), 0);
  std::string bytes;
  EXPECT_FALSE(MacReadFile(state + "/ids", &bytes));  // not yet
  macclient_test::Lines().clear();
  ASSERT_EQ(one.Release(), 0);
  EXPECT_TRUE(MacReadFile(state + "/ids", &bytes));
  EXPECT_FALSE(macclient_test::Logged("cannot keep the catalog id table"));  // a save that worked is not a failure
  // A second folder can know the id of "b" only from the file, so this shows that the ids given
  // under the hold were written.
  MacFolder two(root, state, "Vol", Keep);
  uint32_t id = 0;
  ASSERT_EQ(two.IdOf("b", &id), 0);
  EXPECT_EQ(id, b);
}

// A saved table is logged only when it cannot be kept, with the system's reason.
TEST_F(FolderTest, OnlyATableThatCannotBeKeptIsLogged) {
  Touch("a");
  const struct {
    bool blocked;  // a folder where the table is written aside
    int result;
  } cases[] = {{false, 0}, {true, EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    // Each case starts without a table, so "a" needs a new id and Release has something to save.
    std::system(("rm -rf '" + state + "'").c_str());
    if (c.blocked) {
      ASSERT_EQ(mkdir(state.c_str(), 0700) | mkdir((state + "/ids.new").c_str(), 0700), 0);
    }
    Lines().clear();
    MacFolder f(root, state, "Vol", Keep);
    ASSERT_EQ(f.Hold(), 0);
    uint32_t id = 0;
    ASSERT_EQ(f.IdOf("a", &id), 0);
    // The lookup under the hold succeeds even when the table can't be written; the failure comes
    // out at Release, as the system's error code.
    EXPECT_EQ(f.Release(), c.result);
    EXPECT_EQ(macclient_test::Logged("cannot keep the catalog id table"), c.blocked);
    if (c.blocked) {
      EXPECT_TRUE(macclient_test::Logged(std::strerror(EISDIR)));
    }
  }
}

// A link where a folder is due is never walked through, whatever the table says.
TEST_F(FolderTest, ALinkOnThePathIsNotFollowed) {
  ASSERT_EQ(mkdir((base + "/outside").c_str(), 0755), 0);
  const int fd = open((base + "/outside/secret").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
  Touch("docs/a");
  MacFolder folder(root, state, "Vol", Keep);
  uint32_t docs = 0;
  // The id is learned while "docs" is still a real folder, so the table goes on naming that path
  // after the link has taken its place.
  ASSERT_EQ(folder.IdOf("docs", &docs), 0);
  ASSERT_EQ(rename((root + "/docs").c_str(), (base + "/docs").c_str()), 0);
  ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/docs").c_str()), 0);
  std::string record;
  // By its id the folder is gone: its old path is now a link, and the real folder lies outside the
  // root.
  EXPECT_EQ(folder.DirInfo(docs, &record), -120);
  std::vector<MacEntry> entries;
  // Only a failure is asked for here, not a particular error code.
  EXPECT_NE(folder.List("docs", &entries), 0);
  uint32_t id = 0;
  EXPECT_NE(folder.IdOf("docs/secret", &id), 0);
}

// A lookup by name answers as a fresh listing would, whatever changed in the
// folder since the last one: each step changes the folder, looks every name up
// (the Mac names of the step before, the new ones, other cases), and only then
// lists it for the answers due.
TEST_F(FolderTest, ALookupAnswersAsAFreshListingAfterEachChange) {
  const auto path = [&](const std::string& n) { return root + "/" + n; };
  const auto write = [&](const std::string& n, const std::string& data) {
    const int fd = open(path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << n;
    // The qualified name is needed because the local lambda hides the system call.
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
  };
  const struct {
    const char* what;
    // The steps run in the order given, each on the folder that the one before it left.
    std::function<void()> change;
  } steps[] = {
      {"a name equal but for case comes first", [&] { write("README", "1"); }},
      {"it goes: the other keeps its name again", [&] { unlink(path("README").c_str()); }},
      {"one comes after it", [&] { write("readmE", "22"); }},
      {"a rename over a file", [&] { rename(path("readmE").c_str(), path("readme").c_str()); }},
      {"a file replaced by a folder", [&] {
         unlink(path("b").c_str());
         mkdir(path("b").c_str(), 0755);
       }},
      {"data and mode alone", [&] {
         // No name changes here, so the directory itself is untouched; the size and mode found
         // must still be the new ones.
         write("a", "longer data");
         chmod(path("a").c_str(), 0600);
       }},
      {"a long name and one outside Mac Roman", [&] {
         write(std::string(40, 'z') + ".txt", "");
         write("\xCE\xBB", "");
       }},
      {"renamed away and back", [&] {
         // The same names are there afterwards, though the directory has changed twice.
         rename(path("a").c_str(), path("a2").c_str());
         rename(path("a2").c_str(), path("a").c_str());
       }},
      {"many at once", [&] {
         for (int i = 0; i < 4200; ++i) write("m" + std::to_string(i), "");
       }},
      {"many gone", [&] {
         for (int i = 0; i < 4200; ++i) unlink(path("m" + std::to_string(i)).c_str());
       }},
  };
  write("a", "x");
  write("b", "x");
  write("readme", "x");
  MacFolder folder(root, state, "Vol", Keep);
  std::vector<MacEntry> before;
  // This first listing gives the lookups something remembered that the steps can then make out of
  // date.
  ASSERT_EQ(folder.List("", &before), 0);
  // The descriptor stays good through all the steps because they change what is in the root, never
  // the root itself.
  const int dirfd = MacOpenFolder(root, "");
  ASSERT_GE(dirfd, 0);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> names;
    // Of the many alike, a few are looked up.
    const auto few = [](const std::string& n) { return n[0] != 'm' || n.size() < 3 || n.compare(n.size() - 2, 2, "00") == 0; };
    // few keeps every name outside the "m" series, and of that series m0 to m9 and those ending in
    // "00", such as m100 and m4100. Names that the step has just removed are asked for too, and
    // must not be found unless another item now answers to them.
    for (const MacEntry& e : before)
      if (few(e.linuxName)) names.push_back(e.macName);
    std::vector<std::string> linuxNames;
    // Reads the directory itself rather than asking the folder, so that the lookups below are the
    // first to meet the change.
    ASSERT_EQ(MacReadNames(dirfd, &linuxNames), 0);
    linuxNames.erase(std::remove_if(linuxNames.begin(), linuxNames.end(), [&](const std::string& n) { return !few(n); }),
                     linuxNames.end());
    for (const std::string& n : linuxNames) {
      std::string mac;
      // The result isn't checked: whatever name comes out is looked up, and the listing decides
      // what it should find. A name without its "#" and id may well belong to another item.
      MacRomanOfUtf8(n, &mac);
      names.push_back(mac);
      names.push_back(MacFoldCase(mac));
    }
    names.push_back("nothing");
    std::vector<std::pair<int, MacEntry>> found;
    // Answers are only collected here and judged after the listing, since a listing in between
    // could bring up to date what the lookups are meant to handle themselves.
    for (const std::string& n : names) {
      MacEntry e;
      const int r = folder.Find(dirfd, "", kMacRootId, n, &e);
      found.emplace_back(r, e);
    }
    std::vector<std::pair<int, MacEntry>> byLinux;
    for (const std::string& n : linuxNames) {
      MacEntry e;
      const int r = folder.FindLinux(dirfd, "", kMacRootId, n, &e);
      byLinux.emplace_back(r, e);
    }
    std::vector<MacEntry> now;
    ASSERT_EQ(folder.List("", &now), 0);
    for (size_t i = 0; i < names.size(); ++i) {
      // The entry due is the first in the listing whose name is equal but for case; none means
      // that the lookup had to answer ENOENT.
      const MacEntry* due = nullptr;
      for (const MacEntry& e : now)
        if (!due && MacFoldCase(e.macName) == MacFoldCase(names[i])) due = &e;
      const auto& [r, e] = found[i];
      if (!due) {
        EXPECT_EQ(r, ENOENT) << names[i] << " found as " << e.linuxName;
        continue;
      }
      ASSERT_EQ(r, 0) << names[i];
      EXPECT_EQ(e.linuxName, due->linuxName) << names[i];
      EXPECT_EQ(e.macName, due->macName) << names[i];
      EXPECT_EQ(e.id, due->id) << names[i];
      EXPECT_EQ(e.folder, due->folder) << names[i];
      EXPECT_EQ(e.st.st_size, due->st.st_size) << names[i];
      EXPECT_EQ(e.st.st_mode, due->st.st_mode) << names[i];
    }
    now.erase(std::remove_if(now.begin(), now.end(), [&](const MacEntry& e) { return !few(e.linuxName); }), now.end());
    // The two lists are compared place by place, so this also relies on MacReadNames and List
    // giving the same order.
    ASSERT_EQ(byLinux.size(), now.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(byLinux[i].first, 0) << now[i].linuxName;
      EXPECT_EQ(byLinux[i].second.macName, now[i].macName) << now[i].linuxName;
      EXPECT_EQ(byLinux[i].second.id, now[i].id) << now[i].linuxName;
    }
    // The Mac names of this step become the old names asked for after the next one.
    before = now;
  }
  close(dirfd);
  // A save that worked is not told as failed.
  EXPECT_FALSE(macclient_test::Logged("cannot keep"));
}

// Ids are given in Linux name order to the items a lookup meets first, as a
// listing gives them.
TEST_F(FolderTest, ItemsMetByALookupTakeIdsInNameOrder) {
  Touch("a");
  MacFolder folder(root, state, "Vol", Keep);
  const int dirfd = MacOpenFolder(root, "");
  ASSERT_GE(dirfd, 0);
  MacEntry e;
  ASSERT_EQ(folder.Find(dirfd, "", kMacRootId, "A", &e), 0);
  EXPECT_EQ(e.id, 16u);
  for (const char* n : {"d", "c", "b"}) Touch(n);
  // The lookup of "d" meets three new items at once. They get ids by name, not by creation or by
  // which was asked for: b 17, c 18, d 19.
  ASSERT_EQ(folder.Find(dirfd, "", kMacRootId, "d", &e), 0);
  EXPECT_EQ(e.id, 19u);
  ASSERT_EQ(folder.FindLinux(dirfd, "", kMacRootId, "b", &e), 0);
  EXPECT_EQ(e.id, 17u);
  close(dirfd);
}

// A lookup that fails halfway through what changed leaves no index that
// answers with another entry afterwards.
TEST_F(FolderTest, ALookupThatFailsLeavesNoHalfChangedIndex) {
  for (const char* n : {"a", "b", "d"}) Touch(n);
  {
    MacFolder first(root, state, "Vol", Keep);
    uint32_t id = 0;
    // Gives all three files their ids and saves them, so they need no new id once the table is
    // changed below.
    for (const char* n : {"a", "b", "d"}) ASSERT_EQ(first.IdOf(n, &id), 0);
  }
  // Every id given: a new item cannot take one.
  std::string bytes;
  ASSERT_TRUE(MacReadFile(state + "/ids", &bytes));
  uint32_t next = 0;
  std::vector<MacIdEntry> entries;
  ASSERT_TRUE(MacIdTableParse(bytes, &next, &entries));
  // The same entries, but with the next id at the top of the range, so that a new item fails with
  // EOVERFLOW.
  const std::string table = MacIdTableBytes(UINT32_MAX, entries);
  FILE* out = std::fopen((state + "/ids.test").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(table.data(), 1, table.size(), out), table.size());
  ASSERT_EQ(std::fclose(out), 0);
  ASSERT_EQ(rename((state + "/ids.test").c_str(), (state + "/ids").c_str()), 0);
  MacFolder folder(root, state, "Vol", Keep);
  const int dirfd = MacOpenFolder(root, "");
  ASSERT_GE(dirfd, 0);
  MacEntry e;
  // Builds the index while "a", "b" and "d" are there and known.
  ASSERT_EQ(folder.Find(dirfd, "", kMacRootId, "B", &e), 0);
  // One item goes and one comes before the next lookup, so the change has a part that can be
  // applied and a part, the id for "c", that can't.
  ASSERT_EQ(unlink((root + "/a").c_str()), 0);
  Touch("c");
  EXPECT_EQ(folder.Find(dirfd, "", kMacRootId, "B", &e), EOVERFLOW);
  // With "c" gone nobody needs a new id, and lookups must work again. An index left half changed
  // could answer "B" or "D" with its neighbour, so the name found is checked as well as the
  // result.
  ASSERT_EQ(unlink((root + "/c").c_str()), 0);
  for (const char* n : {"B", "D"}) {
    ASSERT_EQ(folder.Find(dirfd, "", kMacRootId, n, &e), 0) << n;
    EXPECT_EQ(MacFoldCase(e.linuxName), MacFoldCase(n));
  }
  close(dirfd);
}

// A folder opened by its id: where the table last saw it, or where it went;
// never through a link, and never a file.
TEST_F(FolderTest, AFolderOpenedByItsIdIsTheOneOfThatId) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  Touch("a/b/f");
  MacFolder folder(root, state, "Vol", Keep);
  uint32_t a = 0, b = 0, f = 0;
  // The ids are fetched before the table of cases is made, because the table copies their values.
  ASSERT_EQ(folder.IdOf("a/b", &b), 0);
  ASSERT_EQ(folder.IdOf("a", &a), 0);
  ASSERT_EQ(folder.IdOf("a/b/f", &f), 0);
  const auto inode = [](int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
  };
  const auto inodeOf = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(lstat((root + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  };
  // The cases depend on each other and on their order: "a" becomes "c", then "c/b" moves up to
  // "b", then "b" leaves the root and a link takes its name. The id stays the same all the while.
  const struct {
    const char* what;
    std::function<void()> change;
    uint32_t id;
    int error;         // 0: opened
    const char* rel;   // where
  } cases[] = {
      {"in place", [] {}, b, 0, "a/b"},
      {"the root", [] {}, kMacRootId, 0, ""},
      {"a file", [] {}, f, -ENOTDIR, nullptr},
      {"no such id", [] {}, 4242, -ENOENT, nullptr},
      {"its folder renamed", [&] { rename((root + "/a").c_str(), (root + "/c").c_str()); }, b, 0, "c/b"},
      {"moved to the top", [&] { rename((root + "/c/b").c_str(), (root + "/b").c_str()); }, b, 0, "b"},
      {"a link where it was",
       [&] {
         rename((root + "/b").c_str(), (base + "/b").c_str());
         symlink((base + "/b").c_str(), (root + "/b").c_str());
       },
       b, -ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    std::string rel;
    const int fd = folder.OpenFolderOf(c.id, &rel);
    if (c.error) {
      // A failure comes back in place of the descriptor, as the negative error code.
      EXPECT_EQ(fd, c.error);
      if (fd >= 0) close(fd);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rel, c.rel);
    // The path alone could be right while another folder was opened, so the inodes are compared
    // too. The root's empty path is given to lstat as ".".
    EXPECT_EQ(inode(fd), inodeOf(c.rel[0] ? c.rel : "."));
    close(fd);
  }
}

}  // namespace
