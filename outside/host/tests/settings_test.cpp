// Settings store: options, option blocks, blocks, atomic saves and login.
#include "settings.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <regex>
#include <vector>

#include "hosttest.h"
#include "spine/fourchar.h"
#include "spine/progstate.h"

namespace {

// Gives each test a new settings folder inside its own temporary folder and opens the store on it.
// The store is reached through free functions and keeps its folder, writer and password reader
// between calls, so whatever a test installs there outlives the test unless it is taken out again.
struct SettingsStore : ::testing::Test {
  TempFolder tmp;
  std::string dir;
  void SetUp() override {
    dir = tmp.path + "/settings";
    ASSERT_EQ(StoreMakeFolder(dir), 0);
    ASSERT_EQ(StoreOpen(dir), 0);
  }
  void TearDown() override {
    // An empty path leaves the store without a folder, and the null pointers remove the hooks a
    // test installed, so the next test does not meet a failing writer or a typed password.
    StoreOpen("");
    StoreSetWriter(nullptr);
    StoreSetPasswordReader(nullptr);
  }
  // Asks for the size first and then loads exactly that many bytes, so the two calls must agree. A
  // negative size comes back as text in angle brackets, so a failed comparison shows the store's
  // error code.
  std::string LoadBlock(int id) {
    int n = StoreSizeBlock(id);
    if (n < 0) return "<" + std::to_string(n) + ">";
    std::string s(size_t(n), '\0');
    EXPECT_EQ(StoreLoadBlock(id, s.data(), n), n);
    return s;
  }
};

TEST_F(SettingsStore, OptionsComeFromTheTextFile) {
  EXPECT_EQ(StoreGetOption("Abcd"_fc), 0) << "no options.txt";
  EXPECT_EQ(StoreGetOption("LAhd"_fc), 24) << "the host's default";
  // The store is already open here, so the values expected below also show that a file written
  // later is picked up. Keys are four characters, padded with spaces: "Sp   5" is the key "Sp  ",
  // a separator and 5. "Bad45" has no separator after its four characters, and 99999999999 does
  // not fit an int. The last line has no newline and must still count.
  WriteFile(dir + "/options.txt",
            "# options\n"
            "Abcd 12\n"
            "Neg1 -7\n"
            "Tab1\t\t33  \n"
            "Sp   5\n"
            "CRlf 4\r\n"
            "Bad1 12x\n"
            "Bad2\n"
            "Bad3 99999999999\n"
            "Bad45\n"
            "Twic 1\n"
            "Twic 2\n"
            "\n"
            "LAhd 0\n"
            "Last 9");
  const struct {
    uint32_t key;
    int value;
  } cases[] = {
      {"Abcd"_fc, 12}, {"Neg1"_fc, -7}, {"Tab1"_fc, 33}, {"Sp  "_fc, 5}, {"CRlf"_fc, 4},
      {"Bad1"_fc, 0},  {"Bad2"_fc, 0},  {"Bad3"_fc, 0},  {"Bad4"_fc, 0}, {"Twic"_fc, 2},
      {"Last"_fc, 9},  {"Miss"_fc, 0},  {"LAhd"_fc, 0},
  };
  // Malformed lines answer 0, the same as a missing key, and do not stop the lines after them from
  // being read. Of two lines with one key the later wins, and an explicit 0 for LAhd replaces the
  // default of 24.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(StoreGetOption(c.key), c.value);
  }
  StoreOpen("");
  EXPECT_EQ(StoreGetOption("Abcd"_fc), 0) << "no folder";
  EXPECT_EQ(StoreGetOptRef(0), 0);
}

TEST_F(SettingsStore, BlocksRoundTrip) {
  const int ids[] = {0, 1, -1, 123456, INT_MAX, INT_MIN};
  for (int id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StoreSizeBlock(id), kStoreNotFound);
    char c;
    EXPECT_EQ(StoreLoadBlock(id, &c, 1), kStoreNotFound);
    // The explicit length 2 keeps the NUL byte in the string, so the round trip shows that blocks
    // are binary and not cut at a zero.
    std::string data = "block " + std::to_string(id) + std::string("\0\xff", 2);
    ASSERT_EQ(StoreSaveBlock(id, data.data(), int(data.size())), 0);
    EXPECT_EQ(LoadBlock(id), data);
  }
  // Shorter contents replace longer ones whole; an empty block is a block.
  ASSERT_EQ(StoreSaveBlock(1, "ab", 2), 0);
  EXPECT_EQ(LoadBlock(1), "ab");
  // A null pointer is accepted only with size 0. The size then reads as 0, which callers must tell
  // apart from kStoreNotFound.
  ASSERT_EQ(StoreSaveBlock(1, nullptr, 0), 0);
  EXPECT_EQ(StoreSizeBlock(1), 0);
  EXPECT_EQ(StoreSaveBlock(2, "x", -1), kStoreBadParam);
  EXPECT_EQ(StoreSaveBlock(2, nullptr, 1), kStoreBadParam);
  EXPECT_EQ(StoreSizeBlock(2), kStoreNotFound);
}

TEST_F(SettingsStore, OptionBlocksAreReadByHexKey) {
  // The name is the key's four bytes in hex: T is 54, b is 62, l is 6C and 1 is 31.
  EXPECT_EQ(StoreOptionBlockPath("Tbl1"_fc), dir + "/options/54626C31.bin");
  EXPECT_EQ(StoreSizeOptionBlock("Tbl1"_fc), kStoreNotFound);
  WriteFile(dir + "/options/54626C31.bin", "table one");
  ASSERT_EQ(StoreSizeOptionBlock("Tbl1"_fc), 9);
  char buf[16] = {};
  EXPECT_EQ(StoreGetOptionBlock("Tbl1"_fc, buf, sizeof buf), 9);
  // The nine bytes carry no terminator; the string ends because buf was zeroed and is longer than
  // the block.
  EXPECT_STREQ(buf, "table one");
  EXPECT_EQ(StoreGetOptionBlock("Tbl2"_fc, buf, sizeof buf), kStoreNotFound);
}

TEST_F(SettingsStore, TooSmallBufferCopiesNothing) {
  WriteFile(dir + "/options/54626C31.bin", "0123456789");
  ASSERT_EQ(StoreSaveBlock(7, "0123456789", 10), 0);
  const struct {
    const char* what;
    int (*get)(void* buffer, int size);
  } kinds[] = {
      {"option block", [](void* b, int n) { return StoreGetOptionBlock("Tbl1"_fc, b, n); }},
      {"block", [](void* b, int n) { return StoreLoadBlock(7, b, n); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const struct {
      int size;
      int answer;
    } cases[] = {{9, kStoreBadParam}, {0, kStoreBadParam}, {-1, kStoreBadParam}, {10, 10}, {12, 10}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      char buf[12];
      // The fill makes stray writes visible: with size 12 the ten bytes are copied and the last
      // two stay 'x', while a refused size must leave all twelve.
      std::memset(buf, 'x', sizeof buf);
      EXPECT_EQ(k.get(buf, c.size), c.answer);
      std::string expected = c.answer > 0 ? "0123456789xx" : "xxxxxxxxxxxx";
      EXPECT_EQ(std::string(buf, sizeof buf), expected);
    }
  }
}

// Write steps that fail in different ways, and one that succeeds in small pieces.
int gWrites = 0;
ssize_t failAtOnce(int, const void*, size_t) {
  errno = EIO;
  return -1;
}
// Lets one short write of at most three bytes through and fails the next, so the error arrives
// when part of the data is already written. It depends on gWrites being zero before each save.
ssize_t failAfterSome(int fd, const void* p, size_t n) {
  if (++gWrites > 1) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, p, n > 3 ? 3 : n);
}
// Reports no progress and no error; a save that simply tried again would never return.
ssize_t writeNothing(int, const void*, size_t) { return 0; }
ssize_t oneByteAtATime(int fd, const void* p, size_t n) { return write(fd, p, n ? 1 : 0); }

TEST_F(SettingsStore, SaveIsAtomic) {
  ASSERT_EQ(StoreSaveBlock(5, "old contents", 12), 0);
  const struct {
    const char* what;
    StoreWriteFn fn;
    bool saves;
  } cases[] = {
      {"fails at once", failAtOnce, false},
      {"fails part way", failAfterSome, false},
      {"writes nothing", writeNothing, false},
      {"one byte at a time", oneByteAtATime, true},
  };
  std::string next = "new contents, longer than the old";
  // The succeeding writer has to stay last, because each failing case expects block 5 to hold the
  // contents saved before the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gWrites = 0;
    StoreSetWriter(c.fn);
    int r = StoreSaveBlock(5, next.data(), int(next.size()));
    StoreSetWriter(nullptr);
    if (c.saves) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(LoadBlock(5), next);
    } else {
      EXPECT_LT(r, 0);
      EXPECT_EQ(LoadBlock(5), "old contents");
    }
    EXPECT_EQ(ListTree(dir + "/blocks"), std::set<std::string>{"5.bin"}) << "a temporary file was left";
  }
}

TEST_F(SettingsStore, FileNamesComeFromNumbersOnly) {
  const int ids[] = {0, -1, 42, INT_MAX, INT_MIN};
  for (int id : ids) {
    EXPECT_EQ(StoreBlockPath(id), dir + "/blocks/" + std::to_string(id) + ".bin");
    ASSERT_EQ(StoreSaveBlock(id, "x", 1), 0);
  }
  // Keys made of path characters still give hex names.
  const uint32_t slashes = ('.' << 24) | ('.' << 16) | ('/' << 8) | 'x';
  EXPECT_EQ(StoreOptionBlockPath(slashes), dir + "/options/2E2E2F78.bin");
  EXPECT_EQ(StoreSizeOptionBlock(slashes), kStoreNotFound);
  std::regex name(R"(settings(/blocks(/-?[0-9]+\.bin)?)?)");
  // The listing starts above the settings folder, so a file that escaped from it would fail the
  // pattern too.
  for (const std::string& p : ListTree(tmp.path)) EXPECT_TRUE(std::regex_match(p, name)) << p;
}

std::string gTyped;
bool gTypes = true;
int gAsked = 0;
// Stands in for the password prompt: hands over gTyped, answers gTypes for whether anything was
// entered, and counts its calls.
bool typedPassword(std::string* out) {
  ++gAsked;
  *out = gTyped;
  return gTypes;
}

// Mode 1 only reports whether a login is needed; mode 0 calls the reader and checks what it
// returns. With protection on but no password stored, both refuse without asking. The typed
// "s3cret " fails because its trailing space counts.
TEST_F(SettingsStore, LoginAsksOnlyWhenProtected) {
  StoreSetPasswordReader(typedPassword);
  const struct {
    const char* what;
    bool protect;
    const char* stored;  // null: no password stored
    const char* typed;
    bool types;
    int mode1, mode0;
    int asked;
  } cases[] = {
      {"unprotected", false, "s3cret", "wrong", true, 0, 0, 0},
      {"nothing stored", true, nullptr, "s3cret", true, kErrLoginNeeded, kErrLoginNeeded, 0},
      {"right password", true, "s3cret", "s3cret", true, kErrLoginNeeded, 0, 1},
      {"wrong password", true, "s3cret", "s3cret ", true, kErrLoginNeeded, kErrLoginNeeded, 1},
      {"nothing typed", true, "s3cret", "", false, kErrLoginNeeded, kErrLoginNeeded, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir + "/options.txt", c.protect ? "LogP 1\n" : "LogP 0\n");
    // Removes the hash of the case before, which "nothing stored" would otherwise find.
    fs::remove(dir + "/password.hash");
    if (c.stored) {
      ASSERT_EQ(StoreSetPassword(c.stored), 0);
    }
    gTyped = c.typed;
    gTypes = c.types;
    gAsked = 0;
    EXPECT_EQ(StoreAskLogin(1), c.mode1);
    EXPECT_EQ(StoreAskLogin(0), c.mode0);
    EXPECT_EQ(gAsked, c.asked);
  }
}

// An options file that cannot be read gives 0 for LogP, yet login stays required. The oversized
// file even begins with "LogP 0", which must not switch the protection off.
TEST_F(SettingsStore, UnreadableOptionsKeepTheLoginOn) {
  StoreSetPasswordReader(typedPassword);
  ASSERT_EQ(StoreSetPassword("s3cret"), 0);
  gTyped = "s3cret";
  gTypes = true;
  const std::string options = dir + "/options.txt";
  const struct {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"over the size bound", [](const std::string& p) { WriteFile(p, "LogP 0\n" + std::string(2 << 20, '#')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a folder at this path, which has to go before a file can be written
    // there.
    fs::remove_all(options);
    c.make(options);
    EXPECT_EQ(StoreGetOption("LogP"_fc), 0);
    EXPECT_EQ(StoreAskLogin(1), kErrLoginNeeded);
    EXPECT_EQ(StoreAskLogin(0), 0);  // the right password still opens it
  }
}

TEST_F(SettingsStore, FolderOthersCanWriteIsRefused) {
  // Covers write permission for the group (0770), for others (0757) and for everyone with the
  // sticky bit (01777), which does not make the folder acceptable.
  for (mode_t mode : {0770, 0757, 01777}) {
    SCOPED_TRACE(mode);
    const std::string open = tmp.path + "/open";
    fs::create_directory(open);
    // Set by chmod because the umask may narrow the mode at creation, and from the second pass on
    // the folder already exists.
    ASSERT_EQ(chmod(open.c_str(), mode), 0);
    EXPECT_EQ(StoreOpen(open), kStoreBadParam);
    EXPECT_EQ(StoreFolder(), dir);  // the folder served before stays
  }
  EXPECT_EQ(StoreOpen(tmp.path + "/settings"), 0);
}

TEST_F(SettingsStore, PasswordIsStoredSaltedAndHashed) {
  ASSERT_EQ(StoreSetPassword("s3cret"), 0);
  std::string first = ReadFile(dir + "/password.hash");
  ASSERT_EQ(StoreSetPassword("s3cret"), 0);
  std::string second = ReadFile(dir + "/password.hash");
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  // Equal passwords must give different files, so a stored hash can't be checked by hashing the
  // password again without its salt.
  EXPECT_NE(first, second) << "same hash twice: no salt";
}

}  // namespace
