// steward as a real process: its command lines, installing and re-pointing
// the service, stopping a pass's wait, a second instance, and the restore
// pass over hand-off files built here as an offline database restore leaves
// them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <string>
#include <vector>

#include "steward/service.h"
#include "stewardrun.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"
#include "windows/winsvc.h"

namespace {

// Drives the built program through its command line and checks what it leaves behind: exit codes,
// recorded boxes, event-log text, service configuration, files and the recorded calls to the
// restore libraries. The pass tests lay out work folders with Leave and then run a pass over them.
// To keep in step with the other process, tests watch two signs: the marker file that a pass
// deletes at its start, and the named stop event that exists while a pass runs or waits. Of
// steward's own code, only the option parser is called in this process.
constexpr char16_t kService[] = u"Kestrum Helper";
constexpr char16_t kStopEvent[] = u"KestHelper stop event";
// A recorded box starts with the caption and takes one line: line breaks and tabs from the string
// table appear as spaces, which is why the start error below ends in a space.
const std::string kBox = "Kestrum Helper: ";
const std::string kStartError = kBox + "An error occurred in starting the Kestrum Helper service: ";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Moves on by one character after a match, so overlapping matches count too: aa is found twice in
// aaa.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Enough for the ASCII texts compared here; each other unit becomes a question mark.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The kept services' configuration files.
int ServiceFiles(const std::string& state) {
  int n = 0;
  if (DIR* d = opendir((state + "/services").c_str())) {
    // The length check must come first: for a four-letter name, length - 5 wraps round to the
    // largest size_t, which equals npos, and a name without .conf would be counted.
    while (dirent* e = readdir(d)) n += std::string(e->d_name).size() > 5 &&
                                        std::string(e->d_name).rfind(".conf") == std::strlen(e->d_name) - 5;
    closedir(d);
  }
  return n;
}

// The service's configuration as the manager keeps it.
struct Installed {
  bool exists = false;
  DWORD type = 0, start = 0;
  std::u16string path, display, description;
};

// A missing service or a failed query leaves exists false and the other fields empty, so the tests
// use this to prove absence as well.
Installed Query() {
  Installed out;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceW(manager, kService, SERVICE_ALL_ACCESS) : nullptr;
  alignas(QUERY_SERVICE_CONFIGW) unsigned char buffer[2048];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  if (service && QueryServiceConfigW(service, config, sizeof buffer, &needed)) {
    out.exists = true;
    out.type = config->dwServiceType;
    out.start = config->dwStartType;
    out.path = config->lpBinaryPathName;
    out.display = config->lpDisplayName;
    out.description = WinServiceDescription(service);
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return out;
}

// Closes its handle at once, because an open one would keep the event alive and make a later pass
// believe that another is running.
bool StopEventExists() {
  HANDLE h = OpenEventW(0x00100000, 0, kStopEvent);
  if (h) CloseHandle(h);
  return h != nullptr;
}

// ---- The parser in this process ----

TEST(StewardOptionTest, ParsesOneOptionOnly) {
  // Covers blanks around the option, both lead characters, letter case and the three error codes.
  // The quoted -i fails on its first character, hence -2.
  struct Case {
    const char16_t* line;
    int option;
  } cases[] = {
      {u"", 0},        {u"   ", 0},    {u"-?", '?'},      {u"/a", 'a'},    {u"-d", 'd'},
      {u"-i", 'i'},    {u"  -s  ", 's'}, {u"-u\t", 'u'},   {u"-I", -3},     {u"-x", -3},
      {u"i", -2},      {u"\"-i\"", -2}, {u"-i x", -1},     {u"-i -s", -1},  {u"-ix", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(StwParseOption(c.line), c.option) << Utf8(c.line);
}

// ---- The command line as a process ----

using StewardCommandTest = StewardTest;

// The case without arguments stands for a start by hand: the dispatcher call fails, nothing is
// shown and the exit code is still 0.
TEST_F(StewardCommandTest, EachLineShowsItsBoxAndRunsNoPass) {
  struct Case {
    std::vector<std::string> args;
    std::string box;  // "" for none
  } cases[] = {
      {{"-I"}, kStartError + "An invalid command line argument was specified."},
      {{"i"}, kStartError + "Command line arguments were formatted incorrectly."},
      {{"-i", "x"}, kStartError + "Too many arguments were specified.  Only one command line option is allowed."},
      {{"-?"}, kBox + "Starts the Kestrum helper service, or interacts with the running service.  steward [-? | "
                      "-i | -u | -s | -a]  -? Displays this information. -i Installs the service. -u Uninstalls "
                      "the service. -s Stops the running service. -a Runs as an application, not a service."},
      {{}, ""},
  };
  const std::string marker = windows_ + "/KstRgRst.ini";
  for (const Case& c : cases) {
    std::string line = c.args.empty() ? "(none)" : c.args[0];
    // Put back for each case, and the recorded boxes are removed below, so that one command line
    // cannot pass on the result of another.
    Put(marker, "");
    unlink(messages_.c_str());
    EXPECT_EQ(Run(c.args), 0) << line;
    std::string shown = Slurp(messages_);
    if (c.box.empty()) EXPECT_EQ(shown, "") << line;
    else EXPECT_EQ(shown, c.box + "\n") << line;
    EXPECT_TRUE(Exists(marker)) << line << ": a pass ran";
    EXPECT_FALSE(Query().exists) << line;
  }
}

// The second -i finds the service at the same path, so it adds no file and writes no re-pointing
// event. Only the moved copy does, which makes the count of one below cover three runs.
TEST_F(StewardCommandTest, InstallTwiceKeepsOneServiceAndMovingRepoints) {
  ASSERT_EQ(Run({"-i"}), 0);
  ASSERT_EQ(Run({"-i"}), 0);
  EXPECT_EQ(ServiceFiles(state_), 1);
  Installed first = Query();
  ASSERT_TRUE(first.exists);
  EXPECT_EQ(first.type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(first.start, SERVICE_AUTO_START);
  EXPECT_EQ(first.path, u"\"" + Win(STEWARD_BIN) + u"\"");
  EXPECT_EQ(first.display, u"Kestrum Helper");
  EXPECT_EQ(first.description, u"Helps Kestrum with various tasks.");
  EXPECT_EQ(Slurp(messages_), "");  // installing shows nothing

  // The event-log source key.
  WinRegistryReload();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestrum Helper", 0,
                          KEY_READ, &key),
            0);
  char16_t file[1024];
  DWORD type = 0, size = sizeof file;
  ASSERT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, reinterpret_cast<uint8_t*>(file), &size), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // Unlike the service's program path, this value is stored without quotes.
  EXPECT_EQ(std::u16string(file), Win(STEWARD_BIN));
  DWORD types = 0;
  size = sizeof types;
  ASSERT_EQ(RegQueryValueExW(key, u"TypesSupported", nullptr, &type, reinterpret_cast<uint8_t*>(&types), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);

  // Moved elsewhere, -i points the one service at the new place, and says so.
  const std::string moved = dir_ + "/moved";
  ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("cp '" STEWARD_BIN "' '" + moved + "/steward'").c_str()), 0);
  ASSERT_EQ(Run({"-i"}, moved + "/steward"), 0);
  EXPECT_EQ(ServiceFiles(state_), 1);
  std::u16string now = u"\"" + Win(moved + "/steward") + u"\"";
  EXPECT_EQ(Query().path, now);
  std::string events = Slurp(events_);
  EXPECT_EQ(Count(events, "re-pointed"), 1u) << events;
  EXPECT_TRUE(Has(events, Utf8(now))) << events;
}

// Each case opens one write bit, on the file or on its folder, and keeps the other at 0755, so
// each bit alone must be enough for a refusal.
TEST_F(StewardCommandTest, InstallRefusesAProgramOthersCanWrite) {
  struct Case {
    const char* name;
    mode_t folder, file;
  } cases[] = {{"group-folder", 0775, 0755}, {"other-folder", 0757, 0755}, {"group-file", 0755, 0775},
               {"other-file", 0755, 0757}};
  for (const Case& c : cases) {
    const std::string folder = dir_ + "/" + c.name, program = folder + "/steward";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A copy is needed and not a link, because the check resolves links and would then look at the
    // original program and its folder.
    ASSERT_EQ(std::system(("cp '" STEWARD_BIN "' '" + program + "'").c_str()), 0);
    // chmod sets the exact mode. A mode given to mkdir is cut by the umask, so 0775 could turn
    // into 0755 and the case would test nothing.
    ASSERT_EQ(chmod(program.c_str(), c.file), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    // The -1 of a refused install reaches the parent process as exit code 255.
    EXPECT_EQ(Run({"-i"}, program), 255) << c.name;
    EXPECT_FALSE(Query().exists) << c.name;
    chmod(folder.c_str(), 0755);
  }
  EXPECT_EQ(Count(Slurp(events_), "can be written by group or others"), 4u) << Slurp(events_);
  // And an installed service is not re-pointed at such a program either.
  ASSERT_EQ(Run({"-i"}), 0);
  // The loop set this folder back to 0755, so its group write bit is opened again to bring back
  // the reason for refusal.
  chmod((dir_ + "/group-folder").c_str(), 0775);
  EXPECT_EQ(Run({"-i"}, dir_ + "/group-folder/steward"), 255);
  EXPECT_EQ(Query().path, u"\"" + Win(STEWARD_BIN) + u"\"");
}

TEST_F(StewardCommandTest, UninstallDeletesTheService) {
  ASSERT_EQ(Run({"-i"}), 0);
  ASSERT_TRUE(Query().exists);
  EXPECT_EQ(Run({"-u"}), 0);
  EXPECT_FALSE(Query().exists);
  EXPECT_EQ(ServiceFiles(state_), 0);
}

TEST_F(StewardCommandTest, StopEndsThePassWait) {
  pid_t pass = Start({"-a"});
  // Without this wait -s could run before the event exists and find nothing to set, and the pass
  // would sit out its full wait.
  ASSERT_TRUE(WaitUntil(StopEventExists));
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(Wait(pass), 0);
  // The pass waits 10 s for the event unless it is set.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(8));
  // A named event goes with its last handle, so none may be left once the pass has ended.
  EXPECT_FALSE(StopEventExists());
}

// The service must step aside for a pass that another process runs: it starts no second pass,
// leaves its message in the event log and still reports a normal stop.
TEST_F(StewardCommandTest, ServiceStartedWhilePassRunsShowsString200) {
  ASSERT_EQ(Run({"-i"}), 0);
  const std::string marker = windows_ + "/KstRgRst.ini";
  Put(marker, "");
  pid_t pass = Start({"-a"});
  // Its pass has begun (the marker is its first step) and holds the event.
  ASSERT_TRUE(WaitUntil([&] { return !Exists(marker); }));
  ASSERT_TRUE(WaitUntil(StopEventExists));
  Put(marker, "");  // a pass of the service would delete it

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return Has(Slurp(events_), "The service is already running."); }))
      << Slurp(events_);
  SERVICE_STATUS status{};
  EXPECT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  }));
  EXPECT_TRUE(Exists(marker));
  EXPECT_EQ(Slurp(messages_), "");  // the service's words go to the event log
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  // The service has stopped by now, so sending it a stop fails and -s falls back to the named
  // event, which ends the -a pass.
  EXPECT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(Wait(pass), 0);
}

TEST_F(StewardCommandTest, ServiceRunsOnePassAndStopEndsItsWait) {
  ASSERT_EQ(Run({"-i"}), 0);
  const std::string marker = windows_ + "/KstRgRst.ini";
  Put(marker, "");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status{};
  // The running state alone is not enough, since the service reports it before its pass starts;
  // the deleted marker shows that the pass is under way.
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING && !Exists(marker);
  }));
  // The service has not stopped, as its pass still waits for the event, so the manager must turn
  // down a second start.
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  auto stopped = std::chrono::steady_clock::now();
  // Here -s reaches the service itself, and its control handler sets the event that the wrapper
  // waits for.
  EXPECT_EQ(Run({"-s"}), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  }));
  // The limit lies below the ten seconds of an undisturbed wait, so a stop that had no effect
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(8));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// ---- The restore pass ----

class StewardPassTest : public StewardTest {
 protected:
  // A work folder and its info file as an offline restore leaves them: the
  // restored files under their own names, the info file naming each target.
  void Leave(const std::string& work, const std::string& info, const std::vector<std::u16string>& targets,
             const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    const std::string folder = windows_ + "/" + work;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::u16string infoPath = Win(folder) + u"\\" + std::u16string(info.begin(), info.end());
    for (size_t i = 0; i < targets.size(); ++i) {
      // The work folder is flat, so the file name alone is used: a target ending in
      // \ntds\logs\edb00001.log is left as edb00001.log.
      std::u16string name = targets[i].substr(targets[i].rfind(u'\\') + 1);
      // The content names the file, so a test can tell a restored file from an older one at the
      // same target.
      Put(folder + "/" + Utf8(name), "restored " + Utf8(name));
      char key[32];
      // Keys count from zero with four digits: File0000, File0001 and so on, in the order of
      // targets.
      std::snprintf(key, sizeof key, "File%04d", int(i));
      std::u16string k(key, key + std::strlen(key));
      ASSERT_TRUE(WritePrivateProfileStringW(u"Kestrum", k.c_str(), targets[i].c_str(), infoPath.c_str()));
    }
    // A value that a test does not pass stays missing from the info file, which is how an
    // incomplete restore is set up.
    for (const auto& [k, v] : values)
      ASSERT_TRUE(WritePrivateProfileStringW(u"Kestrum", k.c_str(), v.c_str(), infoPath.c_str()));
  }

  // Runs "steward -a" until its last box, then ends its wait.
  void Pass(const std::string& lastBox, const std::vector<std::string>& env = {}) {
    StewardPass(place_, lastBox, env);
  }

  // Gives the Windows form of a path below the test folder: ntds/logs becomes that folder's
  // Windows path followed by \ntds\logs.
  std::u16string W(const std::string& path) {
    std::u16string w = Win(dir_);
    std::u16string rest(path.begin(), path.end());
    for (char16_t& c : rest)
      if (c == u'/') c = u'\\';
    return w + u"\\" + rest;
  }
};

// No locations are given here: the target is this database's own hand-off file in the Windows
// folder, which is accepted without them.
TEST_F(StewardPassTest, ComRegistrationDatabaseGoesToRestoreREGDB) {
  Put(windows_ + "/KstRgRst.ini", "");
  std::u16string target = Win(windows_) + u"\\KstRegDb.dat";
  Leave("ComRegBk", "KstComRg.ini", {target}, {});
  Pass("System configuration restored, please reboot the computer.");
  std::string work = windows_ + "/ComRegBk";
  // The restore call gets the file where it was left, in the work folder, not the target path from
  // the info file.
  EXPECT_EQ(Slurp(calls_), "RestoreREGDB\t" + Utf8(Win(windows_)) + "\\ComRegBk\\KstRegDb.dat\n");
  EXPECT_EQ(Slurp(messages_), kBox + "COM+ Class Registration database was successfully restored\n" + kBox +
                                  "System configuration restored, please reboot the computer.\n");
  EXPECT_FALSE(Exists(work + "/KstComRg.ini"));
  // A finished restore must leave nothing behind that a later pass would take for pending work.
  EXPECT_FALSE(Exists(work));
  EXPECT_FALSE(Exists(windows_ + "/KstRgRst.ini"));
}

TEST_F(StewardPassTest, ActiveDirectoryFilesPlacedAndRegistered) {
  // The logs folder below ntds is not made here, so the pass has to create it before it can place
  // the log file.
  ASSERT_EQ(mkdir((dir_ + "/ntds").c_str(), 0755), 0);
  Put(dir_ + "/ntds/ntds.dit", "old database");
  Put(windows_ + "/KstExpTk.dat", "TOKEN-1");
  Leave("ActDirBk", "KstActDr.ini", {W("ntds/ntds.dit"), W("ntds/logs/edb00001.log")},
        {{u"DbLocation", W("ntds")}, {u"LogLocation", W("ntds/logs")}, {u"LowLog", u"1"}, {u"HighLog", u"1"}});
  Pass("System configuration restored", {"KESTRUM_FAKEDB_ONLINE=0"});
  EXPECT_EQ(Slurp(dir_ + "/ntds/ntds.dit"), "restored ntds.dit");
  // The database that was replaced is kept in OldDb beside the new one.
  EXPECT_EQ(Slurp(dir_ + "/ntds/OldDb/ntds.dit"), "old database");
  EXPECT_EQ(Slurp(dir_ + "/ntds/logs/edb00001.log"), "restored edb00001.log");
  std::string logs = Utf8(W("ntds/logs")), db = Utf8(W("ntds")) + "\\ntds.dit";
  char16_t host[64];
  DWORD hostSize = 64;
  // On success hostSize holds the length without the terminator, so the expected text takes
  // exactly that many units.
  ASSERT_TRUE(GetComputerNameW(host, &hostSize));
  // The order of the calls is part of the check: prepare with the token, register, complete, end.
  // The last two fields of the register line are LowLog and HighLog.
  EXPECT_EQ(Slurp(calls_), "DsRestorePrepareW\t" + Utf8(std::u16string(host, hostSize)) + "\t4\tTOKEN-1\n" +
                               "DsRestoreRegisterW\t" + logs + "\t" + logs + "\t" + db + "\t" + db + "\t1\t" +
                               logs + "\t1\t1\nDsRestoreRegisterComplete\t0\nDsRestoreEnd\n");
  EXPECT_TRUE(Has(Slurp(messages_), kBox + "Active Directory database was successfully restored\n"));
  EXPECT_FALSE(Exists(windows_ + "/ActDirBk"));
}

// The database is online in this test, so control call 1 must come before the restore calls and
// control call 3 after them.
TEST_F(StewardPassTest, OnlineCertificateServicesStoppedRestoredAndRestarted) {
  // The info file names certdb for the logs too, while the list written below names certlogs; the
  // register call must use the folder from the list.
  Leave("CertSvBk", "KstCertS.ini", {W("certdb/ca.edb")},
        {{u"DbLocation", W("certdb")}, {u"LogLocation", W("certdb")}, {u"LowLog", u"2"}, {u"HighLog", u"5"}});
  // The locations list: the last database entry wins, other kinds are passed over.
  std::u16string list;
  // An entry is one kind character followed by a path, and ends in a null.
  for (const std::u16string& e : std::vector<std::u16string>{u"D" + W("old/first.edb"), u"D" + W("certdb/ca.edb"),
                                  std::u16string(1, char16_t(0x82)) + W("certlogs"), std::u16string(u"Xignored")})
    list += e + std::u16string(1, u'\0');
  // One more null closes the list, as in a Windows multi-string.
  list += std::u16string(1, u'\0');
  std::string bytes;
  // Each unit is written low byte first, so D becomes the bytes 44 00.
  for (char16_t c : list) bytes += char(c & 0xFF), bytes += char(c >> 8);
  Put(windows_ + "/KstDbLoc.dat", bytes);
  Pass("Certificate Services database was successfully restored");
  char16_t host[64];
  DWORD hostSize = 64;
  ASSERT_TRUE(GetComputerNameW(host, &hostSize));
  std::string logs = Utf8(W("certlogs")), db = Utf8(W("certdb")) + "\\ca.edb";
  EXPECT_EQ(Slurp(calls_), "CertSrvServerControlW\t1\nCertSrvRestorePrepareW\t" +
                               Utf8(std::u16string(host, hostSize)) + "\t1\nCertSrvRestoreRegisterW\t" + logs +
                               "\t" + logs + "\t" + db + "\t" + db + "\t1\t" + logs +
                               "\t2\t5\nCertSrvRestoreRegisterComplete\t0\nCertSrvRestoreEnd\n"
                               "CertSrvServerControlW\t3\n");
  EXPECT_EQ(Slurp(dir_ + "/certdb/ca.edb"), "restored ca.edb");
  EXPECT_EQ(Slurp(messages_), kBox + "Certificate Services database was successfully restored\n");  // no reboot box
  EXPECT_FALSE(Exists(windows_ + "/CertSvBk"));
}

TEST_F(StewardPassTest, TargetOutsideItsFoldersCopiesNothing) {
  ASSERT_EQ(mkdir((dir_ + "/ntds").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/ntds/link").c_str()), 0);
  Put(windows_ + "/KstExpTk.dat", "TOKEN");
  // Each outside path breaks the folder rule in its own way. The one under ntdsx begins with the
  // same letters as ntds, so a comparison of text that ignores the separator would let it in.
  struct Case {
    const char* name;
    std::u16string outside;
  } cases[] = {
      {"another folder", W("elsewhere/ntds.dit")},
      {"climbs out", W("ntds/../elsewhere/ntds.dit")},
      {"through a link", W("ntds/link/ntds.dit")},
      {"the location's parent", W("ntdsx/ntds.dit")},
      {"a relative path", u"ntds\\ntds.dit"},
      {"another database's hand-off file", Win(windows_) + u"\\KstDbLoc.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused restore stays pending, so its work folder must go before the next case, or mkdir
    // in Leave would fail. The event log is kept for the count at the end.
    std::system(("rm -rf '" + windows_ + "/ActDirBk' '" + calls_ + "' '" + messages_ + "'").c_str());
    // The permitted file comes first in the list and must not be copied either, which shows that
    // the targets are checked before a file is placed.
    Leave("ActDirBk", "KstActDr.ini", {W("ntds/edb00001.log"), c.outside},
          {{u"DbLocation", W("ntds")}, {u"LogLocation", W("ntds")}, {u"LowLog", u"1"}, {u"HighLog", u"1"}});
    Pass("Can't restore Active Directory database, (5)", {"KESTRUM_FAKEDB_ONLINE=0"});
    EXPECT_FALSE(Exists(dir_ + "/ntds/edb00001.log"));
    EXPECT_FALSE(Exists(dir_ + "/elsewhere/ntds.dit"));
    EXPECT_EQ(Slurp(calls_), "");
    EXPECT_FALSE(Exists(windows_ + "/KstDbLoc.dat"));
    EXPECT_TRUE(Exists(windows_ + "/ActDirBk/KstActDr.ini"));  // left pending
    EXPECT_TRUE(Exists(windows_ + "/ActDirBk/" + Utf8(c.outside.substr(c.outside.rfind(u'\\') + 1))));
    EXPECT_FALSE(Has(Slurp(messages_), "reboot"));
  }
  // The log has gathered one entry from each of the six cases.
  EXPECT_EQ(Count(Slurp(events_), "outside the database and log folders"), std::size(cases));
}

TEST_F(StewardPassTest, MissingValueAndOnlineDirectoryStayPending) {
  Put(windows_ + "/KstExpTk.dat", "TOKEN");
  Leave("ActDirBk", "KstActDr.ini", {W("ntds/ntds.dit")},
        {{u"DbLocation", W("ntds")}, {u"LogLocation", W("ntds")}, {u"LowLog", u"1"}});
  // HighLog is the value left out. The box shows the code in hexadecimal: 57 is 87 in decimal, the
  // Windows error for an invalid parameter.
  Pass("Can't restore Active Directory database, (57)", {"KESTRUM_FAKEDB_ONLINE=0"});
  EXPECT_TRUE(Exists(windows_ + "/ActDirBk/KstActDr.ini"));
  // Online, the directory is left for a later pass with its own box.
  unlink(messages_.c_str());
  // Runs over the same leftovers, this time without the variable, so the directory counts as
  // online.
  Pass("Please reboot into the Directory Services Restore Mode to restore Active Directory database.");
  EXPECT_EQ(Slurp(messages_), kBox +
                                  "Please reboot into the Directory Services Restore Mode to restore Active "
                                  "Directory database.\n");
  EXPECT_TRUE(Exists(windows_ + "/ActDirBk/KstActDr.ini"));
  // Neither of the two passes may have reached the restore library.
  EXPECT_EQ(Slurp(calls_), "");
}

TEST_F(StewardPassTest, NothingPendingShowsNoBox) {
  Put(windows_ + "/KstRgRst.ini", "");
  // Started directly and not through Pass, because there is no last box to wait for.
  pid_t pass = Start({"-d"});
  ASSERT_TRUE(WaitUntil([&] { return !Exists(windows_ + "/KstRgRst.ini"); }));
  ASSERT_TRUE(WaitUntil(StopEventExists));
  // The event stays set once signalled, so a stop that comes before the restore work is done is
  // not lost: the pass finishes, and its wait then ends at once.
  EXPECT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(Wait(pass), 0);
  EXPECT_EQ(Slurp(messages_), "");
  EXPECT_EQ(Slurp(calls_), "");
  // -d kept the log of what it looked for.
  EXPECT_TRUE(Has(Slurp(dir_ + "/steward.log"), "hsvcWin2kDbRestore: GetFileAttributes(")) << Slurp(dir_ + "/steward.log");
}

}  // namespace
