// A client's system state through the program: clientd on 127.0.0.2 whose system
// drive S: (its state folder, the Windows folder at its root) is backed up with every
// system-state option, then restored in place: the hives come back at the client's
// next start, COM+ is completed by the helper service's pass, and the security of the
// client's files is put back.

#include <sys/stat.h>
#include <unistd.h>

#include "clientrun.h"
#include "steward/tests/stewardrun.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

namespace {

using client_e2e::KestrumClient;

class ClientSystemState : public KestrumClient {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KestrumClient::SetUp());
    state = daemon->folder();
    calls = t.path + "/dbcalls.log";
    // The client lists a drive only at a mount's root: S:, its state folder with the
    // Windows folder, is a tmpfs of its own, its drive table and settings made again.
    if (const std::string why = mounts.Mount(state, "size=64m,mode=0755"); !why.empty()) GTEST_SKIP() << why;
    courier_test::MakeClientState(t.path, {{u"D:", "/dev/shm"}});
    // Its program folder: courier, the user list of the tests (none), which the
    // registry's user hives are found through, and the COM+ catalog.
    const std::string prog = t.path + "/prog";
    fs::create_directories(prog);
    if (link(COURIER_BIN, (prog + "/courier").c_str()) != 0) fs::copy_file(COURIER_BIN, prog + "/courier");
    ASSERT_EQ(symlink(FAKE_USERS_DIR "/libnetapi32.so", (prog + "/libnetapi32.so").c_str()), 0);
    ASSERT_EQ(symlink(FAKE_DB_DIR "/libole32.so", (prog + "/libole32.so").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(daemon->WriteConf("name = pc1\nprograms = " + prog + "\n"));
    // Its hives (named in the hive list under its Windows folder) and a value to
    // change after the backup.
    WinSetStateFolder(state);
    WinRegistryReload();
    const std::u16string list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
    for (const auto& [name, file] : {std::pair{u"\\REGISTRY\\MACHINE\\SOFTWARE", u"software"},
                                     std::pair{u"\\REGISTRY\\MACHINE\\SYSTEM", u"system"},
                                     std::pair{u"\\REGISTRY\\USER\\.DEFAULT", u"default"}})
      SetText(HKEY_LOCAL_MACHINE, list.c_str(), name,
              std::u16string(u"\\Device\\HarddiskVolume1\\WINDOWS\\System32\\config\\") + file);
    SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"before");
    SetText(HKEY_USERS, u".DEFAULT\\Kest", u"U", u"before");
    WinSetStateFolder("");
    fs::create_directories(state + "/windows/system32/config");
    // The client's files, each with a mode of its own.
    fs::create_directories(state + "/data/sub");
    for (const auto& [name, mode] : kFiles) {
      WriteFile(state + "/data/" + name, std::string("contents of ") + name + "\n");
      ASSERT_EQ(chmod((state + "/data/" + name).c_str(), mode), 0) << name;
    }
    ASSERT_EQ(chmod((state + "/data/sub").c_str(), 0750), 0);
    // Run as root, one file has another owner.
    if (geteuid() == 0) {
      ASSERT_EQ(chown((state + "/data/sub/c.txt").c_str(), 1, 1), 0);
    }
  }
  static void SetText(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(root, key, name, REG_SZ, text.c_str(), DWORD(text.size() + 1) * 2), 0);
  }
  // A text value of the client's registry as its store holds it, "" when missing.
  std::u16string ClientText(HKEY root, const char16_t* key, const char16_t* name) {
    WinSetStateFolder(state);
    WinRegistryReload();
    char16_t text[64] = {};
    DWORD size = sizeof text - 2, type = 0;
    HKEY k = nullptr;
    std::u16string out;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &k) == 0) {
      if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<uint8_t*>(text), &size) == 0 && type == REG_SZ)
        out = text;
      RegCloseKey(k);
    }
    WinSetStateFolder("");
    return out;
  }
  void SetClientText(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& text) {
    WinSetStateFolder(state);
    WinRegistryReload();
    SetText(root, key, name, text);
    WinSetStateFolder("");
  }
  // The client's next start, as the stand-in simulates it over its state folder.
  void RebootClient() {
    WinSetStateFolder(state);
    WinRegistryReload();
    WinSimulateReboot();
    WinSetStateFolder("");
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
  }

  // Paired and started with the database libraries recording their calls, and seeded:
  // the backup takes the client's files of S:\data with the whole system state, the
  // restore puts them back in place on S:.
  void SeedSystemDrive() {
    ASSERT_NO_FATAL_FAILURE(Pair());
    ASSERT_TRUE(daemon->Start({"KESTRUM_FAKEDB_CALLS=" + calls, "KESTRUM_FAKE_USERS="}));
    WriteFile(t.path + "/seed.txt", "set name = Client\nset file = " + t.path +
                                        "/set/Client.kbf\nbackup name = Back up\nrestore name = Restore\n"
                                        "documents = " + t.path + "/docs\nclient name = pc1\nclient address = " +
                                        daemon->address() + ":" + std::to_string(daemon->port()) +
                                        "\nclient key = " + daemon->Id() +
                                        "\nclient folder = S:\\\nclient restore folder = S:\\\n"
                                        "restore mode = update\nsystem state = yes\n"
                                        "selector name = Data\ninclude = path begins S:\\data\\\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out << ReadFile(settings + "/debug.log");
  }

  static constexpr std::pair<const char*, mode_t> kFiles[] = {
      {"a.txt", 0640}, {"b.txt", 0604}, {"sub/c.txt", 0600}};
  TmpfsMounts mounts;
  std::string state, calls;
};

// Backed up with every system-state option, then changed: the restore puts the
// files' modes back (on the file already there and on the one it writes again), the
// hives come back at the client's next start with the run log asking for a restart,
// and COM+, left for the helper service while the hives wait, is restored by its pass.
TEST_F(ClientSystemState, TheSystemDriveComesBackAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(SeedSystemDrive());
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  std::string log = RunLog(settings);
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;
  EXPECT_EQ(log.find("\tError:"), std::string::npos) << log;
  // The set, state information included, reads back.
  r = Kestrum({"--run", t.path + "/docs/Client verify.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);

  // Changed after the backup.
  SetClientText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V", u"after");
  SetClientText(HKEY_USERS, u".DEFAULT\\Kest", u"U", u"after");
  ASSERT_EQ(chmod((state + "/data/a.txt").c_str(), 0777), 0);
  ASSERT_EQ(chmod((state + "/data/sub").c_str(), 0700), 0);
  ASSERT_TRUE(fs::remove(state + "/data/b.txt"));
  if (geteuid() == 0) {
    ASSERT_EQ(chown((state + "/data/sub/c.txt").c_str(), 0, 0), 0);
  }

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  log = RunLog(settings);
  EXPECT_NE(log.find("The system state was restored: restart the computer for it to take effect."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\tError:"), std::string::npos) << log;
  for (const auto& [name, mode] : kFiles) {
    EXPECT_EQ(ReadFile(state + "/data/" + name), std::string("contents of ") + name + "\n") << name;
    EXPECT_EQ(ModeOf(state + "/data/" + name), mode) << name;
  }
  EXPECT_EQ(ModeOf(state + "/data/sub"), mode_t(0750));
  if (geteuid() == 0) {
    struct stat st;
    ASSERT_EQ(stat((state + "/data/sub/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 1u);
  }

  // The hives wait for the next start; COM+ waits in the Windows folder for the pass.
  EXPECT_EQ(ClientText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"after");
  EXPECT_TRUE(fs::exists(state + "/windows/KstRgRst.ini"));
  EXPECT_EQ(StewardSlurp(state + "/windows/ComRegBk/KstRegDb.dat"), "COM+ REGDB");
  EXPECT_EQ(ReadFile(calls), "");
  RebootClient();
  EXPECT_EQ(ClientText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kest", u"V"), u"before");
  EXPECT_EQ(ClientText(HKEY_USERS, u".DEFAULT\\Kest", u"U"), u"before");

  const std::string dir = t.path + "/steward";
  ASSERT_TRUE(fs::create_directories(dir));
  StewardPass({dir, state, calls}, "System configuration restored, please reboot the computer.");
  EXPECT_EQ(ReadFile(calls), "RestoreREGDB\tS:\\windows\\ComRegBk\\KstRegDb.dat\n");
  EXPECT_FALSE(fs::exists(state + "/windows/ComRegBk"));
}

}  // namespace
