// The local database controller under the item, over the stand-in backup
// libraries: Active Directory saved and restored offline, COM+ restored live, an
// offline service, a restore that cannot start, a second request and a gap.
#include <string>
#include <vector>

#include "hostio/fsnode.h"
#include "hostio/regrecords.h"
#include "hostio/tests/fakedb.h"
#include "hostio/w2db.h"
#include "pcvloc_fixture.h"
#include "windisk/w2kdb.h"

namespace {

using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;

// The list is a function-local static because the message handlers are plain functions with no
// fixture to write to. It outlives a test, so SetUp clears it.
std::vector<std::string>& Errors() {
  static std::vector<std::string> e;
  return e;
}
// Formats the text at once, while the format and its arguments are at hand, and keeps the UTF-8
// result for the tests to search. The array has kMsgWords entries, so those past a, b and c are
// zero. It answers 0 to the sender.
intptr_t lxError(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b, intptr_t c) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b, c};
  text.SPrintf(*format, words);
  Errors().push_back(text.ToUtf8());
  return 0;
}
intptr_t lxQuiet(ModuleData*) { return 0; }
// The class is built on the first call and shared by every later test, while each test makes its
// own instance. EnEf is recorded; EnLf and EnPb are answered with 0 and leave no trace, so an
// empty Errors() says nothing about them.
ClassData* LocExecClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<lxError>);
    ModDefine(c, "EnLf"_fc, Hnd<lxQuiet>);
    ModDefine(c, "EnPb"_fc, Hnd<lxQuiet>);
    return c;
  }();
  return cls;
}

// Puts a NUL after each entry and nothing more at the end: {u"ab", u"c"} becomes a, b, NUL, c,
// NUL, five units, and an empty list becomes an empty string. The NUL is built by count because a
// literal holding just a NUL would append nothing.
std::u16string List(std::initializer_list<std::u16string> entries) {
  std::u16string out;
  for (const std::u16string& e : entries) out += e + std::u16string(1, u'\0');
  return out;
}

// The module handle goes to the caller even when the function is not found, so that TearDown can
// still release the library. The null result is left for SetUp to check.
FakeDb* State(const char* library, HMODULE* module) {
  *module = LoadLibraryA(library);
  auto fn = reinterpret_cast<FakeDbStateFn>(GetProcAddress(*module, "FakeDbState"));
  return fn ? fn() : nullptr;
}

class Win2DbLocTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    // The lists below name their files under \\SRV\T$, so this root has to lead to vol_, where the
    // files are put.
    WinDrive share;
    share.root = u"\\\\SRV\\T$";
    share.folder = vol_;
    ASSERT_TRUE(WinMapDrive(share));
    // Puts the Windows folders on T:, so a restore to T: is one to the running system while
    // T:\other is some other place. This setting is global, and TearDown replaces it.
    WinSetFolders(u"T:\\WINNT", u"T:\\WINNT\\system32", u"T:\\");
    // The order matters: mkdir makes no parents, so ntds has to come before ntds/logs.
    for (const char* d : {"WINNT", "ntds", "ntds/logs", "certdb", "dest", "other"})
      ASSERT_EQ(mkdir((vol_ + "/" + d).c_str(), 0755), 0);
    Put("ntds/ntds.dit", std::string(200000, 'D'));
    Put("ntds/logs/edb0001f.log", "LOG1F");
    Put("certdb/cert.edb", "CERTDB");
    ds_ = State("ntdsbcli.dll", &modules_[0]);
    cert_ = State("certadm.dll", &modules_[1]);
    com_ = State("ole32.dll", &modules_[2]);
    // Must pass before the three states are reset, since the resets go through these pointers.
    // Resetting drops what an earlier test set, such as online = 0, if a library kept its state.
    ASSERT_TRUE(ds_ && cert_ && com_);
    *ds_ = FakeDb();
    *cert_ = FakeDb();
    *com_ = FakeDb();
    // The hex escape ends at the backslash, so the entry is the single unit 0x40 followed directly
    // by the path \\SRV\T$\ntds\ntds.dit. The log entry starts with 0x41 in the same way.
    ds_->names = List({u"\x40\\\\SRV\\T$\\ntds\\ntds.dit"});
    ds_->logs = List({u"\x41\\\\SRV\\T$\\ntds\\logs\\edb0001f.log"});
    cert_->names = List({u"\x40\\\\SRV\\T$\\certdb\\cert.edb"});
    cert_->logs = List({});
    cert_->locations = List({u"DT:\\certdb\\cert.edb"});
    Errors().clear();
    execution = NewOf(LocExecClass());
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
  }
  void TearDown() override {
    // The definition goes before the object, so the pair TFrt, DExc does not lead to a disposed
    // execution.
    Undefine("TFrt"_fc, "DExc"_fc);
    execution->send("Dspo"_fc);
    for (HMODULE m : modules_)
      if (m) FreeLibrary(m);
    WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
    VLocTest::TearDown();
  }
  static TPCFolderLoc Folder(const char16_t* path) {
    TPCFolderLoc f;
    TPCString p(path);
    f.SetPath(&p);
    return f;
  }
  // A negative kind sends Setu without an argument, as the item wants it; a controller gets its
  // kind. A failed setup is reported but the object is still returned, and the caller has to
  // dispose of it.
  static ModuleData* Make(uint32_t sig, intptr_t kind = -1) {
    auto* obj = FromWord<ModuleData*>(SpineLookup(sig)->send("New "_fc));
    EXPECT_EQ(kind < 0 ? obj->send("Setu"_fc) : obj->send("Setu"_fc, kind), 0);
    return obj;
  }
  // One item and a fresh controller: the answer of 'WdBa'.
  intptr_t Backup(int kind) {
    ModuleData* controller = Make(kWin2DbLocSig, kind);
    ModuleData* item = Make(kWin2DbSig);
    const TPCFolderLoc dest = Folder(u"T:\\dest");
    const intptr_t r = item->send("WdBa"_fc, kind, controller, &dest);
    item->send("Dspo"_fc);
    controller->send("Dspo"_fc);
    return r;
  }
  // Reads T:\dest, so a Backup of the same kind has to come first. Item and controller are new,
  // which means that everything the restore knows comes from the saved files.
  intptr_t Restore(int kind, const char16_t* to, int32_t* restart) {
    ModuleData* controller = Make(kWin2DbLocSig, kind);
    ModuleData* item = Make(kWin2DbSig);
    const TPCFolderLoc from = Folder(u"T:\\dest"), target = Folder(to);
    const intptr_t r = item->send("WdRe"_fc, kind, 3, controller, &from, &target, restart, 0);
    item->send("Dspo"_fc);
    controller->send("Dspo"_fc);
    return r;
  }

  FakeDb *ds_ = nullptr, *cert_ = nullptr, *com_ = nullptr;
  HMODULE modules_[3] = {};
  ModuleData* execution = nullptr;
};

TEST_F(Win2DbLocTest, ActiveDirectorySavedWholeAndRestoredOffline) {
  ASSERT_EQ(Backup(1), 0);
  EXPECT_EQ(Get("dest/KstActDr/KstExpTk.dat"), "TOKEN");
  EXPECT_EQ(Get("dest/KstActDr/ntds.dit"), std::string(200000, 'D'));
  EXPECT_EQ(Get("dest/KstActDr/edb0001f.log"), "LOG1F");
  EXPECT_TRUE(Exists("dest/KstActDr/KstActDr.dat"));
  // Every file went: the logs are cut and the backup ended.
  EXPECT_EQ(ds_->truncated, 1);
  EXPECT_EQ(ds_->ended, 1);
  int32_t restart = 0;
  ASSERT_EQ(Restore(1, u"T:\\other", &restart), 0);
  // The saved Windows folder T:\WINNT is looked for beneath the target, so the files wait in
  // other/WINNT/ActDirBk and not at the paths they were saved from.
  EXPECT_EQ(Get("other/WINNT/ActDirBk/ntds.dit"), std::string(200000, 'D'));
  EXPECT_EQ(Get("other/WINNT/ActDirBk/edb0001f.log"), "LOG1F");
  EXPECT_TRUE(Exists("other/WINNT/ActDirBk/KstActDr.ini"));
  EXPECT_EQ(restart, 1);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Win2DbLocTest, ComRegistrationRestoredLive) {
  ASSERT_EQ(Backup(4), 0);
  EXPECT_EQ(Get("dest/KstComRg/KstRegDb.dat"), "COM+ REGDB");
  int32_t restart = 0;
  ASSERT_EQ(Restore(4, u"T:", &restart), 0);
  EXPECT_EQ(com_->comRestored, "COM+ REGDB");
  EXPECT_EQ(restart, 1);
}

TEST_F(Win2DbLocTest, AnOfflineDirectoryIsReported) {
  ds_->online = 0;
  EXPECT_EQ(Backup(1), kW2dbOffline);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("Active Directory is offline"), std::string::npos) << Errors()[0];
  EXPECT_FALSE(Exists("dest/KstActDr"));
  // A backup that never started is not ended.
  EXPECT_EQ(ds_->ended, 0);
  EXPECT_EQ(ds_->truncated, 0);
}

TEST_F(Win2DbLocTest, ARestoreThatCannotStartIsAnswered) {
  // The backup has to succeed first, so the failure is set after it. 0x80070005 is the Windows
  // code for access denied.
  ASSERT_EQ(Backup(2), 0);
  // Certificate Services, live and running: its server control fails.
  cert_->controlResult = int32_t(0x80070005);
  int32_t restart = 0;
  EXPECT_NE(Restore(2, u"T:", &restart), 0);
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(Win2DbLocTest, ASecondRequestAndAGapAreRefused) {
  ModuleData* controller = Make(kWin2DbLocSig, 4);
  Win2DbFData fd;
  fd.m_filePath = u"T:\\WINNT\\KstRegDb.dat";
  EXPECT_EQ(controller->send("WFFi"_fc, &fd), 0);
  // No WFPo came between the two, so the first request is still open and the second gets -1.
  EXPECT_EQ(controller->send("WFFi"_fc, &fd), -1);
  controller->send("Dspo"_fc);

  // A restore whose bytes would leave a gap: the file fails and is deleted.
  controller = Make(kWin2DbLocSig, 4);
  ModuleData* item = Make(kWin2DbSig);
  const TPCFolderLoc system = Folder(u"T:\\WINNT"), to = Folder(u"T:\\other");
  ASSERT_EQ(controller->send("WDmp"_fc, item), 0);
  ASSERT_EQ(controller->send("WSOS"_fc, &system, &to), 0);
  fd.m_fileKind = hostio::kDbComPlus;
  fd.m_size = 8;
  Win2DbFileInfo info;
  ASSERT_EQ(controller->send("WDRt"_fc, &fd, &info), 0);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  // m_transferred counts the bytes that came before this piece. Nothing was written yet, so 4
  // would place the piece at offset 4 and leave bytes 0 to 3 of the 8 unfilled.
  fd.m_transferred = 4;
  EXPECT_EQ(controller->send("WDDa"_fc, &fd, bytes, 4u), kW2dbBadFile);
  EXPECT_EQ(fd.m_flags, 4u);
  EXPECT_FALSE(Exists("other/WINNT/ComRegBk/KstRegDb.dat"));
  // Every later file answers the failure.
  EXPECT_EQ(controller->send("WDRt"_fc, &fd, &info), kW2dbBadFile);
  // Takes the item back from the controller before either is disposed of.
  controller->send("WDmp"_fc, 0);
  item->send("Dspo"_fc);
  controller->send("Dspo"_fc);
}

}  // namespace
