// The client volume's maintenance against a real clientd and courier: erase,
// folder creation, rename and relabel, deletes, identity and containment, and
// the one-shot calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spine/progress.h"
#include "windows/winreg.h"
#include "windisk/tests/vrem_fixture.h"

using namespace vrem_test;

namespace {

// ---- The erase's progress: stops at once when asked to ----
intptr_t gStopCode = 0;
// Counts the polls since the last StopErases, to show that an erase asked its progress at all.
int gPolls = 0;
std::vector<std::string> gProgressNames;
// Made by the first StopErases and then kept for the whole process. Tests only add it to the
// progress classes and take it out again.
ClassData* gStoppingProgress = nullptr;
// A stop code other than 0 is answered at once, without the wait; 0 hands the poll on to the
// generic class, so the erase runs on as usual.
intptr_t stoppingPoll(ModuleData*, intptr_t wait) {
  ++gPolls;
  return gStopCode ? gStopCode : gStoppingProgress->pass("PgPl"_fc, wait);
}
// Claims only the erase's kind. For other kinds it leaves found as it is, so those fall to
// whichever class claims them.
void claimErase(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("VEra"_fc) && found) *found = self;
}

// ---- A deleter: every answer the volume hands it ----
struct Answer {
  // Tells the two kinds of answer apart: Vdcr for a check, Vdre for a delete.
  uint32_t tag;
  std::u16string name;
  int32_t result;
};
// One list shared by all tests and filled by the handlers below, which have no access to the
// fixture; SetUp empties it.
std::vector<Answer>& Answers() {
  static std::vector<Answer> a;
  return a;
}
// Copies the name and result out during the call instead of keeping the pointer, so the list does
// not depend on how long the item lives.
intptr_t deleterCheck(ModuleData*, const PcFsItem* item) {
  Answers().push_back({"Vdcr"_fc, Path(item->name), item->result});
  return 0;
}
intptr_t deleterDone(ModuleData*, const PcFsItem* item) {
  Answers().push_back({"Vdre"_fc, Path(item->name), item->result});
  return 0;
}
// Built on the first call and reused after it, so the two handlers are defined once however many
// deleters are made.
ClassData* DeleterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "Vdcr"_fc, Hnd<deleterCheck>);
    ModDefine(c, "Vdre"_fc, Hnd<deleterDone>);
    return c;
  }();
  return cls;
}

// ---- Queries: the words of the last one, and the answer given ----
int gQueryAnswer = kQueryCancelled;
int gQueryKind = 0;
// Taken from the second word of whatever query came last, so it means a length limit only after a
// text entry.
int32_t gQueryLimit = 0;
std::u16string gEntry;  // typed into a text entry
// Stands in for the user. For a text entry the first word points to the caller's string, which is
// filled only when the answer is acceptance; a cancelled entry leaves it alone.
int answerQuery(int kind, const intptr_t* words) {
  gQueryKind = kind;
  gQueryLimit = int32_t(words[1]);
  if (kind == kQueryTextEntry && gQueryAnswer == kQueryAccepted)
    *FromWord<TString*>(words[0]) = TString(gEntry.data(), gEntry.size());
  return gQueryAnswer;
}
std::vector<std::string>& Alerts() {
  static std::vector<std::string> a;
  return a;
}
void keepAlert(int, const TString& text) { Alerts().push_back(text.ToUtf8()); }

class VRemMaintTest : public VRemTest {
 protected:
  void SetUp() override {
    VRemTest::SetUp();
    // These lists and answers outlive a test, so each test has to start by resetting them.
    Answers().clear();
    Alerts().clear();
    gQueryAnswer = kQueryCancelled;
    gQueryLimit = 0;
    SetQueryAnswerer(answerQuery);
    AlertSetSink(keepAlert);
  }
  void TearDown() override {
    // Once one test has made the class, this is sent after every later test too, also when that
    // test did not add it. Left in, it would go on claiming erases with the last stop code.
    if (gStoppingProgress) gStoppingProgress->send("poRm"_fc, "PCla"_fc);
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    VRemTest::TearDown();
  }
  // A client volume over a folder of the client's drive C:, client refnum client.
  ModuleData* Folder(const char16_t* path, int32_t clientRefnum = 0, const char16_t* root = u"C:\\") {
    // Does what Remote does not: the volume sits on a chosen folder, root and client refnum. The
    // folder must lie on the drive given as root.
    ModuleData* v = NewOf(gVRemClass);
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(root));
    TPCString p(path);
    TPCFolderLoc folder;
    folder.SetPath(&p);
    EXPECT_EQ(v->send("Setu"_fc, conn, nullptr, clientRefnum, 5, &disk, &folder), 0);
    made.push_back(v);
    return v;
  }
  // With a code, the next poll of an erase answers it; with 0 the erase is only watched. Either
  // way the count of polls starts again, and TearDown takes the class out.
  void StopErases(intptr_t code) {
    if (!gStoppingProgress) {
      gStoppingProgress = Subclass(gProgGenericClass);
      ModDefine(gStoppingProgress, "PgPl"_fc, Hnd<stoppingPoll>);
      // Defined on the class, not on its objects, since the class is asked whether it wants the
      // erase before any progress object exists.
      ModDefineClass(gStoppingProgress, "PgFi"_fc, Hnd<claimErase>);
    }
    gStopCode = code;
    gPolls = 0;
    gStoppingProgress->send("poAd"_fc, "PCla"_fc);
  }
  PcFsItem Item(const char16_t* folder, const char16_t* name) {
    PcFsItem item;
    TPCString f(folder);
    item.folder.SetPath(&f);
    item.name = TPCString(name);
    return item;
  }
  std::string Settings() const { return client->folder(); }
  // Gives the client these drives besides S: (its own folder), and this process T: again.
  void ClientDrives(std::vector<WinDrive> drives) {
    // S: goes in front, over the client's own folder, so a test need not name it. The list is a
    // copy, so the caller's stays as it was.
    drives.insert(drives.begin(), windisk_test::ClientDrive(u"S:", Settings()));
    ASSERT_TRUE(windisk_test::SetClientDrives(Settings(), drives));
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = vol_;
    ASSERT_TRUE(WinMapDrive(t));
    // Also undoes a state folder that a test had pointed at the client's settings.
    WinSetStateFolder(base_ + "/state");
  }
};

// ---- Erase ----

TEST_F(VRemMaintTest, EraseEmptiesTheFolderAndKeepsIt) {
  Mkdir("sub");
  Mkdir("sub/inner");
  Put("sub/inner/f", "f");
  Put("sub/g", "g");
  Put("outside", "o");
  StopErases(0);
  ModuleData* v = Folder(u"C:\\sub");
  EXPECT_EQ(v->send("VZro"_fc), 0);
  EXPECT_GT(gPolls, 0);  // its progress was asked
  EXPECT_TRUE(Exists("sub"));
  EXPECT_FALSE(Exists("sub/g"));
  EXPECT_FALSE(Exists("sub/inner"));
  // A file beside the volume's folder shows that the erase did not climb to the drive's root.
  EXPECT_TRUE(Exists("outside"));
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// The user's stop goes to the client, which ends the erase with it.
TEST_F(VRemMaintTest, AStopDuringAnEraseReachesTheClient) {
  Mkdir("many");
  // Enough files that the erase is still running when the stop reaches the client; with a few it
  // could finish first.
  for (int i = 0; i < 3000; ++i) Put("many/f" + std::to_string(i), "x");
  StopErases(-1201);
  ModuleData* v = Folder(u"C:\\many");
  EXPECT_EQ(v->send("VZro"_fc), -1201);
  int left = 0;
  for (int i = 0; i < 3000; ++i) left += Exists("many/f" + std::to_string(i));
  // How many are left depends on timing, so the test asks only that the erase ended early.
  EXPECT_GT(left, 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// A folder on the client's privacy list ends the erase with -1017 and stays whole.
TEST_F(VRemMaintTest, APrivateSubfolderEndsTheEraseWithRefused) {
  Mkdir("sub");
  Mkdir("sub/Private");
  Put("sub/Private/secret", "s");
  // The list names folders by the client's path, C:\sub\Private, one to a line ended by CR and LF.
  std::ofstream(Settings() + "/windows/kstclient.dat") << "C:\\sub\\Private\r\nx\r\n";
  ModuleData* v = Folder(u"C:\\sub");
  EXPECT_EQ(v->send("VZro"_fc), -1017);
  EXPECT_TRUE(Exists("sub/Private/secret"));
}

// 'VUZo' asks first: refused, nothing goes; agreed, the folder is emptied.
TEST_F(VRemMaintTest, EraseWithAQuestionErasesOnlyWhenTheUserAgrees) {
  Mkdir("sub");
  Put("sub/g", "g");
  ModuleData* v = Folder(u"C:\\sub");
  // The answer to the question comes back from the call unchanged, so a caller can tell a refusal
  // from a failed erase.
  gQueryAnswer = -1202;
  EXPECT_EQ(v->send("VUZo"_fc), -1202);
  EXPECT_EQ(gQueryKind, kQueryChoice);
  EXPECT_TRUE(Exists("sub/g"));
  gQueryAnswer = kQueryAccepted;
  EXPECT_EQ(v->send("VUZo"_fc), 0);
  EXPECT_FALSE(Exists("sub/g"));
  // A read-only client: an alert and -1103.
  std::ofstream(Settings() + "/clientd.conf", std::ios::app) << "read-only = yes\n";
  Put("sub/h", "h");
  // Made after the setting was added. The question would still be answered with acceptance, so the
  // -1103 comes from the read-only client and not from the user.
  ModuleData* locked = Folder(u"C:\\sub");
  EXPECT_EQ(locked->send("VUZo"_fc), -1103);
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_TRUE(Exists("sub/h"));
}

// ---- Folders, rename and relabel ----

TEST_F(VRemMaintTest, AFolderOfATakenNameIsMadeBesideIt) {
  Mkdir("docs");
  ModuleData* v = Remote();
  const TPCString name(u"docs"), fresh(u"new");
  TPCString root(u"C:\\");
  // The parent is used both ways: it goes in as the folder to create in and comes back as the
  // folder made.
  TPCFolderLoc parent;
  parent.SetPath(&root);
  EXPECT_EQ(v->send("VDCr"_fc, &fresh, &parent), 0);
  EXPECT_EQ(Path(parent.Path()), u"C:\\new");
  EXPECT_TRUE(Exists("new"));
  // Set again, because the call before left C:\new in it and the next folder would be made in
  // there.
  parent.SetPath(&root);
  EXPECT_EQ(v->send("VDCr"_fc, &name, &parent), 0);
  // The taken name gets a number, and the existing folder is neither reused nor an error.
  EXPECT_TRUE(Exists("docs-1"));
  // Without a valid volume nothing is sent.
  ModuleData* none = Remote(nullptr);
  EXPECT_EQ(none->send("VDCr"_fc, &fresh, &parent), -1102);
}

TEST_F(VRemMaintTest, RenamingAFolderMovesTheVolumeOntoTheNewName) {
  Mkdir("old");
  Put("old/f", "f");
  ModuleData* v = Folder(u"C:\\old");
  const TString name(u"renamed");
  EXPECT_EQ(v->send("VRen"_fc, &name), 0);
  EXPECT_TRUE(Exists("renamed/f"));
  EXPECT_FALSE(Exists("old"));
  TPCFolderLoc folder;
  // The outputs a caller does not want may be null.
  EXPECT_EQ(v->send("VPhI"_fc, nullptr, &folder, nullptr), 0);
  EXPECT_EQ(Path(folder.Path()), u"C:\\renamed");
}

TEST_F(VRemMaintTest, RenamingARootRelabelsTheVolumeAndKeepsItsFolder) {
  ModuleData* v = Remote();
  TPCFolderLoc before, folder;
  ASSERT_EQ(v->send("VPhI"_fc, nullptr, &before, nullptr), 0);
  const TString label(u"NEWLABEL");
  EXPECT_EQ(v->send("VRen"_fc, &label), 0);
  EXPECT_EQ(v->send("VPhI"_fc, nullptr, &folder, nullptr), 0);
  // On a root only the label changes. The path must be the same as before, not C:\NEWLABEL, or
  // later calls would look for a folder that does not exist.
  EXPECT_TRUE(folder.Path().Identical(before.Path()));
  EXPECT_TRUE(folder.IsRoot());
  PcFsVolInfo info;
  ASSERT_EQ(v->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(Path(info.m_vname), u"NEWLABEL");
}

// 'VURn' offers 11 characters on a FAT root, 32 on an NTFS root and the file
// system's name limit (negative) for a folder.
TEST_F(VRemMaintTest, RenameWithAQuestionOffersTheFileSystemsLimit) {
  // An ordinary folder; the client calls it FAT only because of the name set on the drive below.
  const std::string fat = base_ + "/fat";
  mkdir(fat.c_str(), 0755);
  WinDrive c = windisk_test::ClientDrive(u"C:", vol_);
  c.fsName = u"NTFS";
  WinDrive f = windisk_test::ClientDrive(u"F:", fat);
  f.fsName = u"FAT";
  ClientDrives({c, f});
  struct Case {
    const char16_t* root;
    const char16_t* folder;
    int32_t limit;
  };
  Mkdir("sub");
  // The sign tells the two kinds apart: 11 and 32 are lengths for a label, -255 is the limit for a
  // folder's name.
  for (const Case& k : {Case{u"F:\\", u"F:\\", 11}, Case{u"C:\\", u"C:\\", 32}, Case{u"C:\\", u"C:\\sub", -255}}) {
    SCOPED_TRACE(Path(TPCString(k.folder)).size());
    ModuleData* v = Folder(k.folder, 0, k.root);
    // Cancelling keeps the names as they are from case to case, and the code must come back from
    // the call.
    gQueryAnswer = kQueryCancelled;
    EXPECT_EQ(v->send("VURn"_fc), kQueryCancelled);
    EXPECT_EQ(gQueryKind, kQueryTextEntry);
    EXPECT_EQ(gQueryLimit, k.limit);
  }
  // Accepted, the folder is renamed.
  ModuleData* v = Folder(u"C:\\sub");
  gQueryAnswer = kQueryAccepted;
  gEntry = u"other";
  EXPECT_EQ(v->send("VURn"_fc), 0);
  EXPECT_TRUE(Exists("other"));
}

// ---- Deletes ----

TEST_F(VRemMaintTest, DeletesAreCheckedQueuedAndCarriedOut) {
  Mkdir("d");
  Mkdir("d/full");
  Put("d/full/inside", "i");
  Put("d/plain", "p");
  Put("d/readonly", "r");
  chmod((vol_ + "/d/readonly").c_str(), 0444);
  // One more file than the eight deletes that may be under way at once.
  for (int i = 0; i < 9; ++i) Put("d/q" + std::to_string(i), "q");
  ModuleData* v = Remote();
  ModuleData* deleter = NewOf(DeleterClass());
  // Opens the deletes and names the object that gets the answers; the same call with 0 closes them
  // at the end.
  ASSERT_EQ(v->send("Vdel"_fc, deleter), 0);

  // Checks: a read-only file answers -1017, a plain one 0.
  PcFsItem plain = Item(u"C:\\d", u"plain"), readonly = Item(u"C:\\d", u"readonly");
  EXPECT_EQ(v->send("Vdch"_fc, &plain), 0);
  // The call itself answers 0 even for a file that may not be deleted. The verdict is only in what
  // the deleter is told.
  EXPECT_EQ(v->send("Vdch"_fc, &readonly), 0);
  ASSERT_EQ(Answers().size(), 2u);
  EXPECT_EQ(Answers()[0].tag, "Vdcr"_fc);
  EXPECT_EQ(Answers()[0].result, 0);
  EXPECT_EQ(Answers()[1].name, u"readonly");
  EXPECT_EQ(Answers()[1].result, -1017);
  // The checks' answers must go, or the counts of queued deletes below would include them.
  Answers().clear();

  // Queued: eight go out unanswered; the ninth first waits for an answer.
  for (int i = 0; i < 8; ++i) {
    const std::u16string name = u"q" + std::u16string(1, char16_t(u'0' + i));
    PcFsItem item = Item(u"C:\\d", name.c_str());
    ASSERT_EQ(v->send("VdeF"_fc, &item), 0);
  }
  // All eight are still counted and the deleter has heard nothing, so sending does not wait while
  // there is room.
  EXPECT_EQ(VRemOf(v)->outstanding, 8);
  EXPECT_TRUE(Answers().empty());
  PcFsItem ninth = Item(u"C:\\d", u"q8");
  ASSERT_EQ(v->send("VdeF"_fc, &ninth), 0);
  EXPECT_FALSE(Answers().empty());
  // More than one answer may have been taken in while waiting, so the count can lie below eight
  // but not above.
  EXPECT_LE(VRemOf(v)->outstanding, 8);
  // Waits for every delete still under way. The nine answers checked below include those that came
  // in for the ninth file.
  EXPECT_EQ(v->send("Vofh"_fc), 0);
  EXPECT_EQ(VRemOf(v)->outstanding, 0);
  ASSERT_EQ(Answers().size(), 9u);
  for (const Answer& a : Answers()) {
    EXPECT_EQ(a.tag, "Vdre"_fc);
    EXPECT_EQ(a.result, 0);
  }
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(Exists("d/q" + std::to_string(i)));

  // Immediate: a read-only file goes; a folder that holds something stays.
  PcFsItem full = Item(u"C:\\d", u"full");
  // Here the result is written into the item itself. The read-only file is deleted although its
  // check answered -1017, so the check is a warning that the caller has to heed.
  EXPECT_EQ(v->send("Vdnw"_fc, &readonly), 0);
  EXPECT_EQ(readonly.result, 0);
  EXPECT_FALSE(Exists("d/readonly"));
  EXPECT_EQ(v->send("Vdnw"_fc, &full), 0);
  EXPECT_NE(full.result, 0);
  EXPECT_EQ(Path(full.name), u"full");
  EXPECT_TRUE(Exists("d/full/inside"));

  EXPECT_EQ(v->send("Vdel"_fc, 0), 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
  // Freed only after the volume has let go of it; until then the volume may still hand it answers.
  deleter->send("Dspo"_fc);
}

// ---- Identity and containment ----

TEST_F(VRemMaintTest, ContainmentAsksTheClientUpToTheVolumesFolder) {
  Mkdir("a");
  Mkdir("a/b");
  Mkdir("a/b/c");
  Mkdir("x");
  ModuleData* root = Remote();
  ModuleData* a = Folder(u"C:\\a");
  ModuleData* deep = Folder(u"C:\\a\\b\\c");
  ModuleData* x = Folder(u"C:\\x");
  // By its path this lies inside C:\a, but it belongs to client 7, and that alone must make it a
  // stranger.
  ModuleData* otherClient = Folder(u"C:\\a\\b", 7);
  ModuleData* otherDrive = Folder(u"S:\\", 0, u"S:\\");
  ModuleData* none = Remote(nullptr);
  // The wanted answers are 0 for the same folder, 1 for inside, -1 for not inside and -1102 when
  // the outer volume is not valid.
  struct Case {
    ModuleData* outer;
    ModuleData* inner;
    intptr_t want;
  };
  // C:\a\b\c is found inside C:\a through its parent C:\a\b, so more than one step up is tried.
  // Containment goes one way: with the same two swapped round, the answer is -1.
  for (const Case& k : {Case{root, root, 0}, Case{root, a, 1}, Case{a, deep, 1}, Case{root, deep, 1},
                        Case{a, x, -1}, Case{deep, a, -1}, Case{a, otherClient, -1}, Case{root, otherDrive, -1},
                        Case{none, a, -1102}}) {
    EXPECT_EQ(k.outer->send("VCon"_fc, k.inner), k.want);
  }
  // Another class of volume is never inside.
  ModuleData* stranger = NewOf(Subclass(Root()));
  EXPECT_EQ(root->send("VCon"_fc, stranger), -1);
  stranger->send("Dspo"_fc);
  // Identity: the drive, the folder and the client.
  hostio::TWinDisk disk;
  TPCFolderLoc folder;
  int32_t clientRef = -1;
  EXPECT_EQ(otherClient->send("VPhI"_fc, &disk, &folder, &clientRef), 0);
  EXPECT_EQ(Path(folder.Path()), u"C:\\a\\b");
  EXPECT_EQ(clientRef, 7);
  EXPECT_EQ(none->send("VPhI"_fc, &disk, &folder, &clientRef), -1102);
}

// ---- One-shot calls ----

TEST_F(VRemMaintTest, OneShotCallsAnswerFromTheClient) {
  // Points this process's registry at the client's folder for a moment, so the values set below
  // are the ones clientd reads.
  WinSetStateFolder(Settings());
  WinRegistryReload();
  const std::u16string id = u"55274-640-1234567-23456";
  const std::u16string ntds = u"C:\\ntds";
  // The size is in bytes and counts the closing zero: 23 characters give (23 + 1) * 2 = 48.
  ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"ProductId",
                           REG_SZ, id.c_str(), DWORD(id.size() + 1) * 2),
            0);
  ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters",
                           u"DSA Working Directory", REG_SZ, ntds.c_str(), DWORD(ntds.size() + 1) * 2),
            0);
  WinRegistryReload();
  ClientDrives({windisk_test::ClientDrive(u"C:", vol_)});
  // ClientDrives has moved the state folder back, so this process reads its own registry again and
  // the values below have to come from the client.
  WinRegistryReload();
  ModuleData* v = Remote();

  TString code;
  EXPECT_EQ(v->send("vGWC"_fc, &code), 0);
  EXPECT_EQ(code.ToUtf8(), "55274-640-1234567-23456");

  TPCString locations;
  EXPECT_EQ(v->send("vDbL"_fc, &locations), 0);
  // Searched for, not compared, since the answer may list other locations as well.
  EXPECT_NE(Path(locations).find(ntds), std::u16string::npos);

  // 99 has bits above the lowest three, so the check below fails if the call leaves the value
  // alone.
  uint32_t flags = 99;
  EXPECT_EQ(v->send("vDbf"_fc, &flags), 0);
  EXPECT_EQ(flags & ~7u, 0u);
  EXPECT_NE(flags & 4u, 0u);

  TPCFolderLoc program;
  EXPECT_EQ(v->send("VGRF"_fc, &program), 0);
  // The daemon's program folder (the build's) lies on none of the client's drives: no folder.
  TString path;
  const TString name(u"interv.txt");
  EXPECT_EQ(v->send("VBIF"_fc, &path, &name), 0);
  // Whether a folder comes back depends on where clientd was built, so both outcomes are accepted.
  // Without a folder the call still answers 0, but with an empty path.
  if (program.IsValid()) {
    // A root's path already ends in a backslash, so none is added there.
    EXPECT_EQ(path.ToUtf8(), TString(Path(program.Path()).data(), Path(program.Path()).size()).ToUtf8() +
                                 (program.IsRoot() ? "" : "\\") + "interv.txt");
  } else {
    EXPECT_EQ(path.Length(), 0);
  }
  // Only a plain file name is placed in the folder.
  for (const char16_t* bad : {u"..\\x", u"a\\b", u"C:x", u"..", u"a/b", u""}) {
    // Each of these could lead out of the folder or names nothing: a separator of either kind, a
    // drive, the parent folder, an empty name.
    const TString b(bad);
    // Filled beforehand to show that a refusal empties the path, so a caller cannot go on with an
    // old one.
    path = TString(u"left");
    EXPECT_EQ(v->send("VBIF"_fc, &path, &b), -1017);
    EXPECT_EQ(path.Length(), 0);
  }
  // Without a client every call answers the network library's code.
  ModuleData* lone = NewOf(gVRemClass);
  // Setting up without a connection succeeds; the missing client is reported only by the calls
  // that need it.
  ASSERT_EQ(lone->send("Setu"_fc, nullptr, nullptr, 0, 5, nullptr, nullptr), 0);
  made.push_back(lone);
  flags = 5;
  EXPECT_EQ(lone->send("vDbf"_fc, &flags), kNetNoClient);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(lone->send("VGRF"_fc, &program), kNetNoClient);
  EXPECT_FALSE(program.IsValid());
}

// 'VBIF' places the name in the folder 'VGRF' gives.
intptr_t knownFolder(ModuleData*, TPCFolderLoc* out) {
  // A fixed folder makes the result independent of where clientd was built.
  TPCString p(u"C:\\Kest\\Client");
  out->SetPath(&p);
  return 0;
}
TEST_F(VRemMaintTest, TheInterventionFileLiesInTheClientSoftwaresFolder) {
  ClassData* cls = Subclass(gVRemClass);
  // VBIF asks for the folder by a message to the volume itself, so a subclass that answers VGRF
  // decides where the file lies.
  ModDefine(cls, "VGRF"_fc, Hnd<knownFolder>);
  ModuleData* v = NewOf(cls);
  ASSERT_EQ(v->send("Setu"_fc, conn, nullptr, 0, 5, nullptr, nullptr), 0);
  made.push_back(v);
  TString path;
  const TString name(u"interv.txt"), bad(u"..\\interv.txt");
  EXPECT_EQ(v->send("VBIF"_fc, &path, &name), 0);
  EXPECT_EQ(path.ToUtf8(), "C:\\Kest\\Client\\interv.txt");
  EXPECT_EQ(v->send("VBIF"_fc, &path, &bad), -1017);
  EXPECT_EQ(path.Length(), 0);
}

// ---- The client's event script ----

TEST(VRemScriptTest, ArgumentsJoinForTheClientsSplitting) {
  // An argument with a space or tab is quoted. An empty one is written as "" when others follow
  // it, while empty ones at the end are dropped. An argument of nothing but double quotes becomes
  // "" even at the end, because it was not empty.
  struct Case {
    std::vector<std::u16string> args;
    std::u16string joined;
  } cases[] = {
      {{}, u""},
      {{u"12", u"7"}, u"12 7"},
      {{u"a b", u"", u"c\td"}, u"\"a b\" \"\" \"c\td\""},
      {{u"x;$(y)", u"", u""}, u"x;$(y)"},
      // The client has no escape for a double quote: dropped, the argument kept whole.
      {{u"say \"hi\" 'x'", u"a\"b", u"\"\""}, u"\"say hi 'x'\" ab \"\""},
  };
  for (const Case& c : cases) {
    // The function takes a full array of kScriptArgsMax strings; those not filled stay empty and
    // count as empty arguments at the end.
    TString args[kScriptArgsMax];
    for (size_t i = 0; i < c.args.size(); ++i) args[i] = TString(c.args[i].data(), c.args[i].size());
    const TString joined = VRemJoinScriptArgs(args);
    EXPECT_EQ(std::u16string(joined.GetBuffer(), size_t(joined.Length())), c.joined);
  }
  EXPECT_EQ(VRemJoinScriptArgs(nullptr).Length(), 0);
}

TEST(VRemScriptTest, TheAnswerReadsAsTheServersOwn) {
  // Exit code 0 is success, 1 a refusal, and others, negative ones too, a failure. The text is the
  // file's contents if there was a file, whatever the exit code.
  struct Case {
    int32_t exitCode;
    uint32_t filePresent;
    int want;
    const char* text;
  } cases[] = {{0, 0, 0, ""}, {1, 1, kErrScriptRefused, "not now"}, {3, 0, kErrScriptFailed, ""},
               {-5, 1, kErrScriptFailed, "not now"}};
  for (const Case& c : cases) {
    NqdTrigResult result;
    result.result = c.exitCode;
    result.filePresent = c.filePresent;
    // Set in every case, so an empty text shows that filePresent decides and not the contents. The
    // old text has to go as well.
    result.fileContents = TPCString(u"not now");
    TString text(u"old");
    EXPECT_EQ(VRemScriptAnswer(result, &text), c.want);
    EXPECT_EQ(text.ToUtf8(), c.text);
  }
}

// ---- The client software's folder: clientd's program folder ----

// Appends a line per run to "runs", each argument between < and >; "refuse"
// leaves an intervention file of 10,000 bytes and exits 1, "fail" exits 3.
constexpr char kHandler[] =
    "#!/bin/sh\n"
    "d=@PROG@\n"
    "line=\n"
    "for a in \"$@\"; do line=\"$line<$a>\"; done\n"
    "echo \"$line\" >> \"$d/runs\"\n"
    "case \"$1\" in\n"
    "  refuse) i=0; : > \"$d/iv.txt\"\n"
    "    while [ $i -lt 100 ]; do printf '%099d\\n' $i >> \"$d/iv.txt\"; i=$((i+1)); done\n"
    "    exit 1;;\n"
    "  fail) exit 3;;\n"
    "esac\n"
    "exit 0\n";

// A client whose program folder is C:\prog, holding courier and the event handler.
class VRemSoftwareTest : public VRemMaintTest {
 protected:
  // Fills the program folder and returns the line that makes the client use it. The folder must
  // not exist yet.
  std::string ClientConf() override {
    const std::string folder = Prog("");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(symlink(COURIER_BIN, Prog("courier").c_str()), 0);
    std::string text = kHandler;
    // The six characters of the mark give way to the folder in single quotes, so a space in its
    // path does not split it in the shell.
    text.replace(text.find("@PROG@"), 6, "'" + folder + "'");
    std::ofstream(Prog("KestEventHandler.exe"), std::ios::binary) << text;
    // A file written by a stream is not executable, and the client could not run the handler.
    chmod(Prog("KestEventHandler.exe").c_str(), 0755);
    return "programs = " + folder + "\n";
  }
  std::string Prog(const std::string& name) const { return vol_ + "/prog" + (name.empty() ? "" : "/" + name); }
  // A file that does not exist reads as empty, so Runs gives an empty list before the handler has
  // run.
  std::string Read(const std::string& name) const {
    std::ifstream in(Prog(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::istringstream in(Read("runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Looks in the program folder and hides the fixture's own Exists, which looks from the drive's
  // root.
  bool Exists(const std::string& name) const { return access(Prog(name).c_str(), F_OK) == 0; }
  // Fills from the front and leaves the rest as they were, so an array used again must be cleared
  // first. At most kScriptArgsMax may be given.
  static void Args(TString* args, std::initializer_list<const char16_t*> given) {
    int i = 0;
    for (const char16_t* a : given) args[i++] = TString(a);
  }
};

TEST_F(VRemSoftwareTest, TheClientSoftwaresFolderIsTheProgramFolder) {
  ModuleData* v = Remote();
  TPCFolderLoc program;
  ASSERT_EQ(v->send("VGRF"_fc, &program), 0);
  EXPECT_EQ(Path(program.Path()), u"C:\\prog");
  TString path;
  const TString name(u"interv.txt");
  EXPECT_EQ(v->send("VBIF"_fc, &path, &name), 0);
  EXPECT_EQ(path.ToUtf8(), "C:\\prog\\interv.txt");
}

TEST_F(VRemSoftwareTest, TheEventScriptRunsOnTheClientThroughTheServersCall) {
  ModuleData* v = Remote();
  TString path, text, args[kScriptArgsMax];
  const TString name(u"iv.txt");
  ASSERT_EQ(v->send("VBIF"_fc, &path, &name), 0);

  // Shell syntax and quotes arrive as one argument, its double quotes dropped.
  const std::string pwned = Prog("pwned");
  const std::u16string odd = u"a; $(touch " + std::u16string(pwned.begin(), pwned.end()) + u") \"q\" 'r'";
  Args(args, {u"refuse", odd.c_str()});
  EXPECT_EQ(v->send("VScT"_fc, &text, "StSo"_fc, "test", args, 0, nullptr, &path), kErrScriptRefused);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    // 99 digits and a line feed make 100 bytes, as the handler writes them; the 101st is for the
    // closing zero.
    char line[101];
    snprintf(line, sizeof line, "%099d\n", i);
    want += line;
  }
  // Of the file's 10,000 bytes only the first 4096 come back: 40 whole lines and 96 characters of
  // the next.
  EXPECT_EQ(text.ToUtf8(), want.substr(0, 4096));
  // The intervention file is gone after it was read, so a later run cannot take it for its own.
  EXPECT_FALSE(Exists("iv.txt"));
  EXPECT_FALSE(Exists("pwned"));
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0], "<refuse><a; $(touch " + pwned + ") q 'r'>");

  struct Case {
    const char16_t* arg;
    int want;
  } cases[] = {{u"fine", 0}, {u"fail", kErrScriptFailed}};
  for (const Case& c : cases) {
    // Without this the long second argument of the run above would be sent again.
    for (TString& a : args) a.Clear();
    Args(args, {c.arg});
    text = TString(u"old");
    EXPECT_EQ(v->send("VScT"_fc, &text, "StSo"_fc, "test", args, 0, nullptr, nullptr), c.want);
    EXPECT_EQ(text.Length(), 0);
  }

  // An intervention file outside the client software's folder: refused, nothing runs.
  for (const char16_t* at : {u"C:\\iv.txt", u"C:\\prog\\..\\iv.txt"}) {
    const TString outside(at);
    EXPECT_EQ(v->send("VScT"_fc, &text, "StSo"_fc, "test", args, 0, nullptr, &outside), -1017);
  }
  // One run for the refusal and two for the cases; the calls with a file outside added none.
  EXPECT_EQ(Runs().size(), 3u);
}

TEST_F(VRemSoftwareTest, TheEndEventRunsWhenTheClientIsLetGo) {
  ModuleData* v = Remote();
  TString text, args[kScriptArgsMax], endArgs[kScriptArgsMax];
  Args(args, {u"start"});
  Args(endArgs, {u"end", u"x y"});
  // The end event and its arguments are given with the start, but only the start runs now. The
  // client keeps the other until its connection goes.
  EXPECT_EQ(v->send("VScT"_fc, &text, "StSo"_fc, "test", args, "EnSo"_fc, endArgs, nullptr), 0);
  EXPECT_EQ(Runs(), std::vector<std::string>{"<start>"});
  // Each write of the handler's log wakes the wait below.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Set before the connection is let go, so that a write which follows at once is not missed.
  ASSERT_GE(inotify_add_watch(watch, Prog("").c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  // The volumes go before the connection they use. The list is then emptied and the pointer
  // cleared, so that nothing is freed again at the end of the test.
  for (ModuleData* o : made) o->send("Dspo"_fc);
  made.clear();
  conn->send("Dspo"_fc);
  conn = nullptr;
  // Only a limit for a run that does not come; the loop ends as soon as the second line is in the
  // log.
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (Runs().size() < 2 && Clock::now() < bound) {
    pollfd p{watch, POLLIN, 0};
    char events[4096];
    // The events must be read, though their content does not matter: left waiting, they would make
    // every later poll return at once. The poll's own limit of a second has the log looked at
    // again even without an event.
    if (poll(&p, 1, 1000) > 0) (void)!read(watch, events, sizeof events);
  }
  close(watch);
  // "x y" arrives as one argument, so the end event's arguments are joined and split like those of
  // the start.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"<start>", "<end><x y>"}));
}

TEST_F(VRemMaintTest, TheEventScriptCallWithoutAClientAnswersTheNetworkCode) {
  ModuleData* lone = NewOf(gVRemClass);
  ASSERT_EQ(lone->send("Setu"_fc, nullptr, nullptr, 0, 5, nullptr, nullptr), 0);
  made.push_back(lone);
  TString text(u"old"), args[kScriptArgsMax];
  // The call fails before anything is sent, and the text checked next must not keep its old value.
  EXPECT_EQ(lone->send("VScT"_fc, &text, "StSo"_fc, "test", args, 0, nullptr, nullptr), kNetNoClient);
  EXPECT_EQ(text.Length(), 0);
}

}  // namespace
