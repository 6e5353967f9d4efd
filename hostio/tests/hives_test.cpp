// Registry keys and hives: the pattern walk, REG file names, textual SIDs,
// hive files from the hive and profile lists, saving and restoring hives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/internal.h"
#include "hostio/pcreg.h"
#include "hostio/regrecords.h"
#include "voltemp.h"
#include "windows/winreg.h"

using namespace hostio;

namespace {

// Uses the string's own length instead of looking for a terminator, and gives a type that gtest
// can compare directly.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// Every callback: "name=value" or "name" for a key without a default value.
int Collect(void* user, TPCReg*, TPCString* name, TPCString* value) {
  // The user pointer is passed through Traverse untouched, so it must point to the vector type
  // that Walk hands in.
  auto* seen = static_cast<std::vector<std::u16string>*>(user);
  seen->push_back(U(*name) + (value ? u"=" + U(*value) : u""));
  return 0;
}

// Counts before comparing, so the counter includes the call that stops the walk.
int StopAtSecond(void* user, TPCReg*, TPCString*, TPCString*) {
  return ++*static_cast<int*>(user) == 2 ? 7 : 0;
}

// Fixture for a volume whose host directory vol_ is seen by the code under test as T:\, so "save"
// on the host is T:\save. The registry and the Windows folders live outside the fixture object,
// which is why both SetUp and TearDown reset them.
class HivesTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    WinRegistryReload();
    // The expected paths below depend on these folders: T:\WINNT is also what %SystemRoot% expands
    // to.
    WinSetFolders(u"T:\\WINNT", u"T:\\WINNT\\system32", u"T:\\");
    ASSERT_EQ(mkdir((vol_ + "/WINNT").c_str(), 0755), 0);
  }
  void TearDown() override {
    WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
    VolumeTest::TearDown();
    WinRegistryReload();
  }
  // A null name sets the key's default value. The size is in bytes and includes the terminator:
  // "da" gives 2 * 2 + 2 = 6.
  static void SetText(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(root, path, name, REG_SZ, text.c_str(), DWORD(text.size() * 2 + 2)), 0);
  }
  // Relative patterns start at HKEY_LOCAL_MACHINE, while a leading backslash means the pattern
  // names the root itself. The walk must return 0 even when nothing matches, so an empty result is
  // not an error.
  static std::vector<std::u16string> Walk(const char16_t* pattern, const char16_t* substitute = u"") {
    std::vector<std::u16string> seen;
    TPCReg root(HKEY_LOCAL_MACHINE);
    TPCString p(pattern), s(substitute);
    EXPECT_EQ(root.Traverse(&p, Collect, &seen, &s), 0);
    return seen;
  }
  static std::u16string Read(HKEY root, const char16_t* path, const char16_t* name) {
    TPCString p(path), n(name), text;
    EXPECT_EQ(RegReadText(root, &p, &n, &text, 256), 0);
    return U(text);
  }
  static TPCFileLoc File(const char16_t* path) {
    TPCFileLoc f;
    TPCString p(path);
    f.SetPath(&p);
    return f;
  }
  static TPCFolderLoc Folder(const char16_t* path) {
    TPCFolderLoc f;
    TPCString p(path);
    f.SetPath(&p);
    return f;
  }
  // Takes a host path relative to vol_, with forward slashes. Parents are created as needed, and a
  // directory that already exists is accepted.
  void MakeDirs(const std::string& rel) {
    std::string cmd = "mkdir -p '" + vol_ + "/" + rel + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
};

TEST_F(HivesTest, TraversePatterns) {
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", nullptr, u"da");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B", u"v", u"1");
  // A value really named "$" tells the substitute mark apart from its escaped form "&$".
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B", u"$", u"dollar");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B", u"w", u"2");
  // The data is itself a key path, which the patterns in braces pull in.
  SetText(HKEY_LOCAL_MACHINE, u"X", u"Path", u"SOFTWARE\\B");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Sub", u"deep", u"3");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\B\\Sub\\Leaf", nullptr, u"leaf");
  using V = std::vector<std::u16string>;
  // A trailing backslash asks for keys, otherwise values are reported, in the order they were
  // written. "$" takes the substitute: SOFTWARE\B\$ with "w" finds w=2, while &$ finds the value
  // named "$". Braces are replaced by the text of the value they name: X\Path holds SOFTWARE\B, so
  // {...}\Sub\deep reads SOFTWARE\B\Sub\deep and gives 3. A missing value in braces yields
  // nothing, and so does a root name in lower case.
  struct Case {
    const char16_t* pattern;
    const char16_t* substitute;
    V want;
  } cases[] = {
      // One call per subkey, with its default value or none.
      {u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\*\\", u"", {u"A=da", u"B"}},
      {u"\\hkey_local_machine\\SOFTWARE\\*\\", u"", {}},
      {u"SOFTWARE\\B\\*", u"", {u"v=1", u"$=dollar", u"w=2"}},
      {u"SOFTWARE\\B\\$", u"w", {u"w=2"}},
      {u"SOFTWARE\\B\\&$", u"w", {u"$=dollar"}},
      {u"SOFTWARE\\$\\Sub\\", u"B", {u"Sub"}},
      {u"{\\HKEY_LOCAL_MACHINE\\X\\Path}\\Sub\\deep", u"", {u"deep=3"}},
      {u"{\\HKEY_LOCAL_MACHINE\\X\\Path}\\Sub\\*\\", u"", {u"Leaf=leaf"}},
      {u"{\\HKEY_LOCAL_MACHINE\\X\\Missing}\\Sub", u"", {}},
      {u"\\*\\SOFTWARE\\A\\", u"", {u"A=da"}},
      {u"SOFTWARE\\Nothing\\*", u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern)));
    EXPECT_EQ(Walk(c.pattern, c.substitute), c.want);
  }
  // A non-zero answer stops the walk and comes back.
  int calls = 0;
  TPCReg root(HKEY_LOCAL_MACHINE);
  TPCString all(u"SOFTWARE\\B\\*");
  EXPECT_EQ(root.Traverse(&all, StopAtSecond, &calls), 7);
  // SOFTWARE\B holds three values, so a count of 2 shows that the third was not visited.
  EXPECT_EQ(calls, 2);
  // A value that names itself ends instead of nesting for ever.
  SetText(HKEY_LOCAL_MACHINE, u"Loop", u"P", u"{\\HKEY_LOCAL_MACHINE\\Loop\\P}");
  // Walk also checks for a result of 0, so the self-reference ends quietly and not as an error.
  EXPECT_EQ(Walk(u"{\\HKEY_LOCAL_MACHINE\\Loop\\P}"), V{});
}

TEST_F(HivesTest, NextFreeHiveName) {
  MakeDirs("save");
  TPCFolderLoc folder = Folder(u"T:\\save");
  TPCFileLoc file;
  ASSERT_EQ(RegGetUniqueFile(&folder, &file), 0);
  EXPECT_EQ(U(file.Path()), u"T:\\save\\REG00000");
  Put("save/REG00000", "");
  Put("save/REG00001", "");
  ASSERT_EQ(RegGetUniqueFile(&folder, &file), 0);
  EXPECT_EQ(U(file.Path()), u"T:\\save\\REG00002");
  // With the two files above, this takes REG00000 to REG00999. The search then gives up with -3110
  // and does not go on to REG01000.
  for (int i = 2; i < 1000; ++i) {
    char name[16];
    snprintf(name, sizeof name, "save/REG%05d", i);
    Put(name, "");
  }
  EXPECT_EQ(RegGetUniqueFile(&folder, &file), -3110);
}

TEST_F(HivesTest, TextualSids) {
  // The authority is stored high byte first: 0, 0, 1, 2, 3, 4 is 0x01020304, printed as decimal
  // 16909060. Once one of its two top bytes is set, as with 0x1A, the text switches to twelve hex
  // digits.
  struct Case {
    uint8_t authority[6];
    std::vector<uint32_t> subs;
    std::u16string want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 500}, u"S-1-5-21-1-2-3-500"},
      {{0, 0, 1, 2, 3, 4}, {}, u"S-1-16909060"},
      {{0, 0x1A, 0, 0, 0, 0xFF}, {7}, u"S-1-0x001a000000ff-7"},
  };
  for (const Case& c : cases) {
    // A binary SID starts with revision 1 and the number of sub-authorities, followed by the six
    // authority bytes.
    std::vector<uint8_t> sid = {1, uint8_t(c.subs.size())};
    sid.insert(sid.end(), c.authority, c.authority + 6);
    // Sub-authorities are stored low byte first, unlike the authority: 500 becomes F4 01 00 00.
    for (uint32_t s : c.subs)
      for (int b = 0; b < 4; ++b) sid.push_back(uint8_t(s >> (8 * b)));
    TPCString text;
    ASSERT_EQ(RegGetTextualSid(sid.data(), &text), 0);
    EXPECT_EQ(U(text), c.want);
  }
  // Revision 2 must be refused, although the header is otherwise complete with no sub-authorities.
  uint8_t bad[8] = {2, 0};
  TPCString text;
  EXPECT_LT(RegGetTextualSid(bad, &text), 0);
  // An account's SID: a Linux user is S-1-22-1-<uid>.
  TPCString root(u"root"), sid;
  ASSERT_EQ(RegGetUserTextualSid(&root, &sid), 0);
  EXPECT_EQ(U(sid), u"S-1-22-1-0");
  TPCString nobody(u"no such account here");
  EXPECT_LT(RegGetUserTextualSid(&nobody, &sid), 0);
}

TEST_F(HivesTest, HiveFilesFromTheHiveAndProfileLists) {
  const char16_t* list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\MACHINE\\SYSTEM",
          u"\\Device\\HarddiskVolume1\\WINNT\\System32\\Config\\SYSTEM");
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\USER\\S-1-5-21-7",
          u"\\Device\\HarddiskVolume1\\WINNT\\Profiles\\u\\NTUSER.DAT");
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\MACHINE\\ELSEWHERE", u"\\Device\\X\\Other\\hive");
  SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\MACHINE\\EMPTY", u"");
  // The user argument chooses between the \REGISTRY\USER and \REGISTRY\MACHINE entries, so the
  // same SID is found with 1 and gives -1101 with 0. The device path comes back as a drive path
  // below the Windows folder, with the rest in lower case. Data that is empty or does not lie
  // below that folder gives -1.
  struct Case {
    const char16_t* name;
    int user;
    int result;
    const char16_t* want;
  } cases[] = {
      {u"SYSTEM", 0, 0, u"T:\\WINNT\\system32\\config\\system"},
      {u"S-1-5-21-7", 1, 0, u"T:\\WINNT\\profiles\\u\\ntuser.dat"},
      {u"S-1-5-21-7", 0, -1101, u""},
      {u"ELSEWHERE", 0, -1, u""},
      {u"EMPTY", 0, -1, u""},
  };
  for (const Case& c : cases) {
    TPCString name(c.name);
    TPCFileLoc file;
    EXPECT_EQ(RegGetSystemRegPath(&name, &file, c.user), c.result);
    if (!c.result) {
      EXPECT_EQ(U(file.Path()), c.want);
    }
  }
  // The value is stored as plain REG_SZ, yet %SystemRoot% must still be expanded to T:\WINNT in
  // the results below.
  SetText(HKEY_LOCAL_MACHINE,
          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-7",
          u"ProfileImagePath", u"%SystemRoot%\\Profiles\\u");
  TPCString sid(u"S-1-5-21-7");
  TPCFileLoc file;
  ASSERT_EQ(RegGetUserRegPath(&sid, &file), 0);
  EXPECT_EQ(U(file.Path()), u"T:\\WINNT\\Profiles\\u\\NTUser.Dat");
  ASSERT_EQ(RegGetUserClassRegPath(&sid, &file), 0);
  EXPECT_EQ(U(file.Path()),
            u"T:\\WINNT\\Profiles\\u\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.Dat");
  TPCString unknown(u"S-1-5-21-8");
  EXPECT_LT(RegGetUserRegPath(&unknown, &file), 0);
}

// Starts each test with a saved hive that holds "before" and a running registry that holds
// "after", so a later read shows which of the two is in force.
class HiveRestoreTest : public HivesTest {
 protected:
  void SetUp() override {
    HivesTest::SetUp();
    MakeDirs("WINNT/system32/config");
    MakeDirs("save");
    // Stands for the hive file on disk, which a restore moves aside into OLDREG.
    Put("WINNT/system32/config/software", "running hive");
    SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"before");
    item_.m_hiveKind = kHiveMachine;
    item_.m_aSubkey = u"SOFTWARE";
    item_.m_aOrigFileloc = File(u"T:\\WINNT\\system32\\config\\software");
    TPCFolderLoc save = Folder(u"T:\\save");
    ASSERT_EQ(RegSaveKeyToFile(&item_, &save, &saved_), 0);
    EXPECT_EQ(U(saved_.Path()), u"T:\\save\\REG00000");
    // Must come after the save, or the saved hive would hold this value too.
    SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"after");
  }
  // The defaults describe the running system, which leads to a swap at the next boot. A different
  // root such as T:\other leads to a plain file copy.
  int Restore(const char16_t* root = u"T:", const char16_t* system = u"T:\\WINNT") {
    TPCFolderLoc r = Folder(root), s = Folder(system);
    return RegRestoreKeyFromFile(&item_, &saved_, &r, &s, 1);
  }
  RegFData item_;
  TPCFileLoc saved_;
};

TEST_F(HiveRestoreTest, LiveRestoreSwapsAtTheNextBoot) {
  ASSERT_EQ(Restore(), 0);
  EXPECT_EQ(item_.m_flags, kItemAtNextBoot);
  EXPECT_TRUE(Exists("WINNT/KstRgRst.ini"));
  EXPECT_TRUE(Exists("WINNT/system32/config/OLDREG/software"));
  // Until the reboot the running registry keeps its value; the restore has only prepared the swap.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"after");
  WinSimulateReboot();
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"before");
}

TEST_F(HiveRestoreTest, AFailedStepIsReportedAndTheFlagAndMarkerKept) {
  const std::string saved = Get("save/REG00000");
  // Ways to make a step fail: delete the source, put a file where a folder is needed, or put a
  // folder where a file is needed.
  enum Spoil { kRemove, kFile, kFolder };
  struct Case {
    const char* name;
    Spoil spoil;
    std::string rel;
  } cases[] = {
      {"the saved hive is gone", kRemove, "save/REG00000"},
      {"a file stands where OLDREG goes", kFile, "WINNT/system32/config/OLDREG"},
      {"the marker cannot be made", kFolder, "WINNT/KstRgRst.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string at = vol_ + "/" + c.rel;
    if (c.spoil == kRemove) unlink(at.c_str());
    else if (c.spoil == kFile) Put(c.rel, "x");
    else mkdir(at.c_str(), 0755);
    // Cleared so that the check below proves this very call set the flag.
    item_.m_flags = 0;
    EXPECT_LT(Restore(), 0);
    EXPECT_EQ(item_.m_flags, kItemAtNextBoot);
    EXPECT_TRUE(Exists("WINNT/KstRgRst.ini"));
    // Removes what this round left, whether file or folder, so that the next case meets just its
    // own obstacle.
    std::string cmd = "rm -rf '" + vol_ + "/WINNT/KstRgRst.ini' '" + vol_ +
                      "/WINNT/system32/config/OLDREG'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The first case deleted the saved hive, and the later ones need it back.
    Put("save/REG00000", saved);
  }
}

TEST_F(HiveRestoreTest, AUserNotLoggedOnIsRestoredAsAFile) {
  MakeDirs("Docs/u");
  Put("Docs/u/NTUSER.DAT", "logged-off hive");
  RegFData user;
  user.m_hiveKind = kHiveUser;
  // No key for this SID is loaded, so saving and restoring work on the file and its content need
  // not be a real hive.
  user.m_aSubkey = u"S-1-5-21-9";
  user.m_aOrigFileloc = File(u"T:\\Docs\\u\\NTUSER.DAT");
  TPCFolderLoc save = Folder(u"T:\\save");
  TPCFileLoc saved;
  ASSERT_EQ(RegSaveKeyToFile(&user, &save, &saved), 0);  // the file itself is copied
  // SetUp already took REG00000, so this save gets the next number.
  EXPECT_EQ(Get("save/REG00001"), "logged-off hive");
  Put("Docs/u/NTUSER.DAT", "changed since");
  TPCFolderLoc root = Folder(u"T:"), system = Folder(u"T:\\WINNT");
  ASSERT_EQ(RegRestoreKeyFromFile(&user, &saved, &root, &system, 1), 0);
  // A file that is not in use can be replaced at once, so neither flag nor marker is needed, even
  // though the root is that of the running system.
  EXPECT_EQ(user.m_flags, 0u);
  EXPECT_FALSE(Exists("WINNT/KstRgRst.ini"));
  EXPECT_EQ(Get("Docs/u/NTUSER.DAT"), "logged-off hive");
  EXPECT_EQ(Get("Docs/u/OLDREG/NTUSER.DAT"), "changed since");
  // A completed file restore uses up the saved hive.
  EXPECT_FALSE(Exists("save/REG00001"));
}

TEST_F(HiveRestoreTest, AnotherSystemGetsAFileCopyBelowItsRoot) {
  MakeDirs("other");
  ASSERT_EQ(Restore(u"T:\\other"), 0);
  EXPECT_EQ(item_.m_flags, 0u);
  EXPECT_FALSE(Exists("WINNT/KstRgRst.ini"));
  // The recorded path loses its drive and is put below the new root. Just "other" existed before,
  // so the restore also creates the folders in between.
  EXPECT_TRUE(Exists("other/WINNT/system32/config/software"));
  EXPECT_FALSE(Exists("save/REG00000"));
}

TEST_F(HiveRestoreTest, AFailedFileCopyKeepsTheSavedHiveAndTheTarget) {
  const std::string saved = Get("save/REG00000");
  const std::string target = "other/WINNT/system32/config/software";
  MakeDirs("other/WINNT/system32/config");
  // The first case fails the copy of the old file to OLDREG. In the second the one-byte old file
  // still fits, but the limit is one byte short of the saved hive, so that copy is the one to
  // fail.
  struct Case {
    const char* name;
    int injected;  // failing copies, the first onto OLDREG
    bool fullTarget;
  } cases[] = {
      {"the old file's copy fails", 1, false},
      {"the saved hive's copy fails", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(target, "x");
    int rc;
    {
      // The limit ends with this block, before the checks and the next Put, which must be able to
      // write normally.
      std::optional<FileSizeLimit> limit;
      if (c.fullTarget) limit.emplace(saved.size() - 1);
      if (c.injected) WinInjectFailure("CopyFileW", 112, c.injected);  // disk full
      rc = Restore(u"T:\\other");
    }
    EXPECT_LT(rc, 0);
    // Even when the second copy breaks off, the old content must be in place again.
    EXPECT_EQ(Get(target), "x");
    EXPECT_EQ(Get("save/REG00000"), saved);
  }
  // With nothing in the way the same restore succeeds, and now the saved hive may go.
  ASSERT_EQ(Restore(u"T:\\other"), 0);
  EXPECT_EQ(Get(target), saved);
  EXPECT_EQ(Get("other/WINNT/system32/config/OLDREG/software"), "x");
  EXPECT_FALSE(Exists("save/REG00000"));
}

TEST_F(HiveRestoreTest, RecordedPathsStayBelowTheTarget) {
  MakeDirs("other");
  // Joined to T:\other, the first path would end up at T:\escape. Also refused are a "." part, an
  // empty part, a path without a drive and a bare drive.
  for (const char16_t* path : {u"T:\\WINNT\\..\\..\\escape", u"T:\\WINNT\\.\\software", u"T:\\WINNT\\\\x",
                               u"relative\\software", u"T:"}) {
    item_.m_aOrigFileloc = File(path);
    EXPECT_EQ(Restore(u"T:\\other"), -1101);
    EXPECT_EQ(Restore(), -1101);
  }
  // The refusal comes before any work starts: unlike a step that fails midway, it leaves no flag
  // and no marker.
  EXPECT_EQ(item_.m_flags, 0u);
  EXPECT_FALSE(Exists("WINNT/KstRgRst.ini"));
  EXPECT_TRUE(Exists("save/REG00000"));
}

}  // namespace
