// The system state through the program: a backup with every system-state option over
// the system drive (a tmpfs whose root is the settings' stand-in folder, so its root
// holds the Windows folder) and over a data drive, read back from the set; a restore
// that puts back the registry after the simulated reboot and the files' security.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "footing/footing.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "spine/fourchar.h"
#include "windisk/pcvtop.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr char16_t kKest[] = u"SOFTWARE\\Kest";

// What the catalog keeps of a snapshot's system state.
struct StateRecord {
  bool found = false;
  PcVolStateInfo info;
  std::vector<std::string> volumes;  // each 'PVTr' entry's name
  std::vector<uint32_t> drives;      // and its drive, A = 0
  bool hasCode = false;
  std::string code;  // 'PVWC'
};

// The latest snapshot's state record in the set at path.
StateRecord LatestState(const std::string& path) {
  StateRecord out;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  int32_t latest = 0;
  TDate latestDate;
  for (int32_t i = 0, n = int32_t(set->send("KTCt"_fc)); i < n; ++i) {
    const int32_t refnum = int32_t(set->send("KTEn"_fc, i));
    ArcState st;
    EXPECT_EQ(set->send("KTIn"_fc, refnum, &st), 0);
    if (!latest || st.snapshotDate > latestDate) latest = refnum, latestDate = st.snapshotDate;
  }
  if (!latest) return out;
  const intptr_t meta = set->send("KTGM"_fc, latest, 0);
  auto* catalog = meta > 0 ? FromWord<ModuleData*>(set->send("RGTy"_fc)) : nullptr;
  if (!catalog) return out;
  uint8_t bytes[kVolStateSize] = {};
  out.found = catalog->send("TSBR"_fc, int32_t(meta), kVolStateKey, bytes, kVolStateSize) == 0 &&
              out.info.Import(bytes, kVolStateSize) == 0;
  RNList list;
  if (catalog->send("TSLt"_fc, int32_t(meta), kVolListKey, static_cast<TMemory*>(&list)) == 0) {
    for (int32_t i = 0; i < list.Count(); ++i) {
      TString name;
      catalog->send("TSSg"_fc, list.Enum(i), kVolNameKey, &name);
      out.volumes.push_back(name.ToUtf8());
      uint8_t entry[kVolEntrySize] = {};
      EXPECT_EQ(catalog->send("TSBR"_fc, list.Enum(i), kVolInfoKey, entry, kVolEntrySize), 0);
      out.drives.push_back(uint32_t(entry[8]) | uint32_t(entry[9]) << 8);
    }
  }
  TString code;
  out.hasCode = catalog->send("TSSg"_fc, int32_t(meta), kWinCodeKey, &code) == 0;
  out.code = code.ToUtf8();
  return out;
}

// Takes the state record out of the latest snapshot's catalog entry, as a snapshot
// made without one would be.
void DropStateRecord(const std::string& path) {
  SetCalls calls(path);
  ASSERT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  int32_t latest = 0;
  TDate latestDate;
  for (int32_t i = 0, n = int32_t(set->send("KTCt"_fc)); i < n; ++i) {
    const int32_t refnum = int32_t(set->send("KTEn"_fc, i));
    ArcState st;
    ASSERT_EQ(set->send("KTIn"_fc, refnum, &st), 0);
    if (!latest || st.snapshotDate > latestDate) latest = refnum, latestDate = st.snapshotDate;
  }
  const intptr_t meta = set->send("KTGM"_fc, latest, 0);
  ASSERT_GT(meta, 0);
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  ASSERT_NE(catalog, nullptr);
  catalog->send("TSUk"_fc, int32_t(meta), kVolStateKey);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
}

// The files of the set's latest state session ("/a/b" from the state folder): the
// session of the latest volume session's state date.
std::set<std::string> StateSessionFiles(const std::string& path) {
  Catalog c;
  ReadCatalog(path, &c);
  std::set<std::string> out;
  TDate latest, state;
  for (size_t i = 0; i < c.sessions.size(); ++i)
    if (c.sessions[i] > latest) latest = c.sessions[i], state = c.states[i];
  if (state == TDate()) return out;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* tree = nullptr;
  EXPECT_EQ(calls.set->send("RSRq"_fc, &state, intptr_t(1), &tree, 1), 0);
  if (const TreeNodes* t = tree ? TreeOf(tree) : nullptr)
    t->Walk(0, [&](int32_t f) {
      if (f > 0) out.insert(NodeLinuxPath(t, f));
    });
  calls.set->send("RSRe"_fc, &state, intptr_t(1));
  return out;
}

// A file's security as the security state keeps it: owner, group, mode and access ACL.
struct Security {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl;
  bool operator==(const Security&) const = default;
};

Security SecurityOf(const std::string& path) {
  Security s;
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mode = st.st_mode & 07777;
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n > 0) s.acl.assign(buf, size_t(n));
  return s;
}

std::ostream& operator<<(std::ostream& o, const Security& s) {
  return o << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec << " acl "
           << s.acl.size() << " bytes";
}

// An access ACL in the kernel's form: the owner's, a named user's, the group's,
// the mask and the others' entries.
std::string Acl(uint32_t user, uint16_t userPerm, uint16_t namedPerm, uint16_t groupPerm, uint16_t otherPerm) {
  std::string b;
  auto u16 = [&](uint16_t v) { b += char(v & 0xFF), b += char(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
  u32(2);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, userPerm, 0xFFFFFFFF}, {0x02, namedPerm, user}, {0x04, groupPerm, 0xFFFFFFFF},
                 {0x10, uint16_t(namedPerm | groupPerm), 0xFFFFFFFF}, {0x20, otherPerm, 0xFFFFFFFF}};
  for (const auto& e : entries) u16(e.tag), u16(e.perm), u32(e.id);
  return b;
}

// Gives path an owner, a group and an access ACL (which sets the mode's bits too):
// false when the file system keeps no ACL.
bool SetSecurity(const std::string& path, uid_t uid, gid_t gid, const std::string& acl) {
  EXPECT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

class SystemStateEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  TmpfsMounts mounts;
  const std::string settings = t.path + "/settings", layer = settings + "/windows", data = t.path + "/data";
  // The system drive is backed up from its root (the volume is then the drive's).
  const std::string sysSource = layer, dataSource = data;

  void SetUp() override {
    fs::create_directories(layer);
    if (std::string why = mounts.Mount(layer, "size=64m,mode=0700"); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = mounts.Mount(data, "size=16m,mode=0755"); !why.empty()) GTEST_SKIP() << why;
    for (const std::string& s : {layer + "/Data", data + "/Data"}) {
      WriteFile(s + "/a.txt", "alpha");
      WriteFile(s + "/sub/b.txt", std::string(5000, 'b'));
    }
    fs::create_directories(t.path + "/set");
    // The machine's registry as the program will find it: its hive list, a product
    // id and a value the restore must put back.
    Use(layer);
    const char16_t* list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
    SetText(HKEY_LOCAL_MACHINE, list, u"\\REGISTRY\\MACHINE\\SOFTWARE",
            u"\\Device\\HarddiskVolume1\\windows\\System32\\Config\\SOFTWARE");
    SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductId",
            u"55274-640-1011873-23081");
    SetText(HKEY_LOCAL_MACHINE, kKest, u"V", u"before");
    Use("");
  }
  void TearDown() override {
    Use("");
    gKestrumBin = KESTRUM_BIN;
  }

  // Points this process's stand-in at a state folder (or none), as a start would.
  static void Use(const std::string& folder) {
    WinSetStateFolder(folder);
    WinDrivesReload();
    WinRegistryReload();
  }
  static void SetText(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(root, path, name, REG_SZ, text.c_str(), DWORD(text.size() * 2 + 2)), 0);
  }
  static std::u16string ReadText(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != 0) return u"<no key>";
    char16_t buf[256] = {};
    DWORD type = 0, size = sizeof buf - 2;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buf), &size);
    RegCloseKey(key);
    return r == 0 ? std::u16string(buf) : u"<no value>";
  }

  // "Volume X" of the drive whose root is folder, as the settings' table gives it.
  std::string VolumeName(const std::string& folder) {
    Use(layer);
    const std::u16string path = WinPathOfLinux(folder);
    Use("");
    return path.size() >= 2 ? std::string("Volume ") + char(path[0]) : "<no drive>";
  }
  RunResult Kestrum(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--settings", settings});
    env.push_back("TZ=UTC");
    return RunKestrum(args, t.path, env, kRunMs);
  }
  // Seeds set name over source with the system-state options, restoring into the
  // source itself (the system drive in place) when inPlace, else into "restored".
  void Seed(const std::string& name, const std::string& source, bool inPlace = false) {
    const std::string restore = inPlace ? source + "\nrestore mode = update" : t.path + "/restored";
    WriteFile(t.path + "/" + name + ".seed",
              "set name = " + name + "\nset file = " + t.path + "/set/" + name + ".kbf\nsource folder = " + source +
                  "\nbackup name = Back up " + name + "\nrestore name = Restore " + name + "\nrestore folder = " +
                  restore + "\ndocuments = " + t.path + "/docs\nsystem state = yes\n" +
                  // Only the user's files: the stand-in's own (its registry store among
                  // them) stay as the program leaves them.
                  "selector name = Data " + name + "\ninclude = path contains \\Data\\\n");
    fs::create_directories(t.path + "/restored");
    const RunResult r = Kestrum({"--seed", t.path + "/" + name + ".seed"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  RunResult Run(const std::string& script, std::vector<std::string> env = {}) {
    return Kestrum({"--run", t.path + "/docs/" + script + ".krun"}, env);
  }
  // Every file named name below the settings folder.
  std::vector<std::string> Found(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(settings))
      if (e.path().filename() == name) out.push_back(e.path().string());
    return out;
  }
  std::string SetFile(const std::string& name) const { return t.path + "/set/" + name + ".kbf"; }
  // The runs that follow start kestrum from a program folder of the test's own, where
  // the account list is the tests' (it kills the process when asked for it under
  // $KESTRUM_FAKE_USERS_KILL) beside the build's other libraries.
  void UseTestAccountList() {
    const std::string prog = t.path + "/prog";
    fs::create_directories(prog);
    for (const auto& e : fs::directory_iterator(KESTRUM_DIR)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".so") && name != "libnetapi32.so") fs::create_symlink(e.path(), prog + "/" + name);
    }
    fs::create_symlink(FAKE_USERS_DIR "/libnetapi32.so", prog + "/libnetapi32.so");
    // A link or copy of its own: the program looks for its libraries beside its own path.
    if (link(KESTRUM_BIN, (prog + "/kestrum").c_str()) != 0) fs::copy_file(KESTRUM_BIN, prog + "/kestrum");
    gKestrumBin = prog + "/kestrum";
  }
};

}  // namespace

// The system drive's backup keeps the registry, the security state and the COM+
// database in its state session and records the machine with the snapshot; a data
// drive's keeps the security state alone.
TEST_F(SystemStateEndToEnd, TheSystemDriveKeepsItsStateAndADataDriveOnlyItsSecurity) {
  ASSERT_NO_FATAL_FAILURE(Seed("Sys", sysSource));
  const RunResult sys = Run("Back up Sys");
  ASSERT_EQ(sys.status, 0) << sys.out << RunLog(settings);
  const std::set<std::string> files = StateSessionFiles(SetFile("Sys"));
  for (const char* f : {"/KestReg.dat", "/KestSec.dat"}) EXPECT_EQ(files.count(f), 1u) << f << testing::PrintToString(files);
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("/KstComRg/"); }))
      << testing::PrintToString(files);
  const StateRecord s = LatestState(SetFile("Sys"));
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.info.systemVolume, 1u);
  EXPECT_EQ(s.info.registryTried, 1u);
  EXPECT_EQ(s.info.securityTried, 1u);
  EXPECT_NE(s.info.dbSaved & 4u, 0u);
  EXPECT_TRUE(s.hasCode);
  EXPECT_EQ(s.code, "55274-640-1011873-23081");
  // Every local drive of the table is listed under its letter, the two of the test's among them.
  std::set<std::string> listed;
  for (size_t i = 0; i < s.volumes.size(); ++i) {
    listed.insert(s.volumes[i]);
    EXPECT_EQ(s.volumes[i], std::string("Volume ") + char('A' + s.drives[i])) << i;
  }
  EXPECT_EQ(listed.size(), s.volumes.size());
  for (const std::string& folder : {layer, data}) EXPECT_EQ(listed.count(VolumeName(folder)), 1u) << folder;

  ASSERT_NO_FATAL_FAILURE(Seed("Dat", dataSource));
  const RunResult dat = Run("Back up Dat");
  ASSERT_EQ(dat.status, 0) << dat.out << RunLog(settings);
  EXPECT_EQ(StateSessionFiles(SetFile("Dat")), (std::set<std::string>{"/KestSec.dat", "/KestSnp.dat"}));
  const StateRecord d = LatestState(SetFile("Dat"));
  ASSERT_TRUE(d.found);
  EXPECT_EQ(d.info.systemVolume, 0u);
  EXPECT_EQ(d.info.registryTried, 0u);
  EXPECT_EQ(d.info.securityTried, 1u);
  EXPECT_EQ(d.info.dbSaved, 0u);
  EXPECT_TRUE(d.volumes.empty());
  EXPECT_FALSE(d.hasCode);
}

// A value changed after the backup comes back once the machine restarts, and the run
// log says a restart is needed; the databases wait, restored, for the helper service.
// A snapshot whose state record was taken out of the catalog restores every part the
// script selects all the same.
TEST_F(SystemStateEndToEnd, TheRegistryComesBackAfterTheRestart) {
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "with the state record" : "without it");
    const std::string name = record ? "Sys" : "Bare";
    ASSERT_NO_FATAL_FAILURE(Seed(name, sysSource, true));
    Use(layer);
    SetText(HKEY_LOCAL_MACHINE, kKest, u"V", u"before");
    Use("");
    const RunResult backup = Run("Back up " + name);
    ASSERT_EQ(backup.status, 0) << backup.out << RunLog(settings);
    if (!record) { ASSERT_NO_FATAL_FAILURE(DropStateRecord(SetFile(name))); }
    EXPECT_EQ(LatestState(SetFile(name)).found, record);
    Use(layer);
    SetText(HKEY_LOCAL_MACHINE, kKest, u"V", u"after");
    Use("");
    fs::remove_all(layer + "/windows");
    fs::create_directories(layer + "/windows");

    const RunResult restore = Run("Restore " + name);
    EXPECT_EQ(restore.status, 0) << restore.out << RunLog(settings);
    const std::string log = RunLog(settings);
    EXPECT_NE(log.find("The system state was restored: restart the computer for it to take effect."),
              std::string::npos)
        << log;
    for (const char* db : {"ComRegBk/KstComRg.ini", "ActDirBk/KstActDr.ini", "CertSvBk/KstCertS.ini"})
      EXPECT_TRUE(fs::exists(layer + "/windows/" + db)) << db;
    Use(layer);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kKest, u"V"), u"after");  // until the restart
    WinSimulateReboot();
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kKest, u"V"), u"before");
    Use("");
  }
}

// The accounts are the machine's own (the users with a profile in its registry): a
// user's hive and class hive are saved with the machine's, and come back once the
// machine restarts.
TEST_F(SystemStateEndToEnd, TheAccountsHivesAreSavedAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(Seed("Sys", sysSource, true));
  const std::string volume = VolumeName(layer);
  ASSERT_EQ(volume.size(), 8u) << volume;
  const std::u16string profile = std::u16string(1, char16_t(volume[7])) + u":\\Profiles\\root";
  const char16_t* user = u"S-1-22-1-0\\Kest";
  const char16_t* classes = u"S-1-22-1-0_Classes\\Kest";
  Use(layer);
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-22-1-0",
          u"ProfileImagePath", profile);
  SetText(HKEY_USERS, user, u"U", u"before");
  SetText(HKEY_USERS, classes, u"C", u"before");
  Use("");
  const RunResult backup = Run("Back up Sys");
  ASSERT_EQ(backup.status, 0) << backup.out << RunLog(settings);
  EXPECT_NE(backup.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << backup.out;
  EXPECT_EQ(StateSessionFiles(SetFile("Sys")).count("/KestReg.dat"), 1u);

  Use(layer);
  SetText(HKEY_USERS, user, u"U", u"after");
  SetText(HKEY_USERS, classes, u"C", u"after");
  Use("");
  const RunResult restore = Run("Restore Sys");
  EXPECT_EQ(restore.status, 0) << restore.out << RunLog(settings);
  Use(layer);
  WinSimulateReboot();
  EXPECT_EQ(ReadText(HKEY_USERS, user, u"U"), u"before");
  EXPECT_EQ(ReadText(HKEY_USERS, classes, u"C"), u"before");
  Use("");
}

// The security state puts back owners, modes and ACLs changed after the backup, on a
// file the restore writes again and on one it finds already there.
TEST_F(SystemStateEndToEnd, TheSecurityStateIsPutBackOnRestoredFilesAndOnFilesThere) {
  const std::string kept = data + "/Data/a.txt", gone = data + "/Data/sub/b.txt";
  if (!SetSecurity(kept, 1234, 2345, Acl(4321, 6, 4, 4, 0))) GTEST_SKIP() << "no ACLs on tmpfs here";
  ASSERT_TRUE(SetSecurity(gone, 1235, 2346, Acl(4322, 6, 6, 0, 4)));
  const Security keptBefore = SecurityOf(kept), goneBefore = SecurityOf(gone);
  ASSERT_FALSE(keptBefore.acl.empty());
  ASSERT_NO_FATAL_FAILURE(Seed("Dat", dataSource, true));
  const RunResult backup = Run("Back up Dat");
  ASSERT_EQ(backup.status, 0) << backup.out << RunLog(settings);

  // Changed after the backup: another owner, mode and ACL; the other file gone.
  ASSERT_TRUE(SetSecurity(kept, 77, 78, Acl(99, 7, 7, 5, 5)));
  ASSERT_EQ(removexattr(kept.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
  ASSERT_NE(SecurityOf(kept), keptBefore);
  fs::remove(gone);

  const RunResult restore = Run("Restore Dat");
  EXPECT_EQ(restore.status, 0) << restore.out << RunLog(settings);
  EXPECT_EQ(ReadFile(gone), std::string(5000, 'b'));
  EXPECT_EQ(SecurityOf(kept), keptBefore);
  EXPECT_EQ(SecurityOf(gone), goneBefore);
}

// Killed (SIGKILL, by the account list the registry's build asks for) while the
// registry state file is built: the file is left begun in the run's own state folder,
// which the next start clears; the next backup succeeds, its state session holds
// whole state files only, and the registry it kept comes back.
TEST_F(SystemStateEndToEnd, AKillWhileTheStateFilesAreBuiltLeavesTheNextBackupWhole) {
  ASSERT_NO_FATAL_FAILURE(Seed("Sys", sysSource, true));
  UseTestAccountList();
  const RunResult killed = Run("Back up Sys", {"KESTRUM_FAKE_USERS_KILL=1"});
  gKestrumBin = KESTRUM_BIN;
  ASSERT_TRUE(killed.finished) << killed.out;
  EXPECT_EQ(killed.status, -1) << killed.out;  // ended by the signal
  EXPECT_EQ(Found("KestReg.dat").size(), 1u);

  const RunResult again = Run("Back up Sys");
  ASSERT_EQ(again.status, 0) << again.out << RunLog(settings);
  EXPECT_NE(again.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << again.out;
  EXPECT_EQ(StateSessionFiles(SetFile("Sys")),
            (std::set<std::string>{"/KestReg.dat", "/KestSec.dat", "/KestSnp.dat", "/KstActDr/KstActDr.dat",
                                    "/KstActDr/KstExpTk.dat", "/KstCertS/KstCertS.dat", "/KstCertS/KstDbLoc.dat",
                                    "/KstComRg/KstComRg.dat", "/KstComRg/KstRegDb.dat"}));
  EXPECT_TRUE(Found("KestReg.dat").empty());  // the killed run's state folder is gone

  Use(layer);
  SetText(HKEY_LOCAL_MACHINE, kKest, u"V", u"after");
  Use("");
  const RunResult restore = Run("Restore Sys");
  EXPECT_EQ(restore.status, 0) << restore.out << RunLog(settings);
  Use(layer);
  WinSimulateReboot();
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kKest, u"V"), u"before");
  Use("");
}

// The registry's save fails (its work files have nowhere to go) before the security
// state's succeeds: the run still ends with the failure, and keeps no registry file.
TEST_F(SystemStateEndToEnd, AFailedRegistrySaveBeforeAGoodSecuritySaveFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(Seed("Sys", sysSource));
  fs::remove_all(layer + "/temp");
  WriteFile(layer + "/temp", "a file where the temporary folder belongs");
  const RunResult r = Run("Back up Sys");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("The registry could not be saved"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: 0 items done, 1 with errors, 0 failed"), std::string::npos) << r.out;
  const std::set<std::string> files = StateSessionFiles(SetFile("Sys"));
  EXPECT_EQ(files.count("/KestReg.dat"), 0u) << testing::PrintToString(files);
  EXPECT_EQ(files.count("/KestSec.dat"), 1u) << testing::PrintToString(files);
  const StateRecord s = LatestState(SetFile("Sys"));
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.info.registryTried, 1u);
  EXPECT_EQ(s.info.securityTried, 1u);
}
