// kestrum: the host program. Opens the settings folder and the debug log, sets
// the host's texts and hooks, makes the host object and runs the program and the
// job its arguments name.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "footing/footing.h"
#include "diskdrives.h"
#include "evrunner.h"
#include "hostclass.h"
#include "hostlog.h"
#include "instance.h"
#include "network/network.h"
#include "rawres.h"
#include "seed.h"
#include "settings.h"
#include "testclock.h"
#include "scsi/scsibackend.h"
#include "spine/program.h"
#include "spine/progstate.h"
#include "texts.h"
#include "winsetup.h"

namespace {

constexpr int kExitTaken = 3;  // another instance runs with the settings folder

constexpr char kUsage[] =
    "usage: kestrum [--settings DIR] [--plugins DIR] [--id | --quit-after-start | --run FILE... | --serve | --seed FILE]\n";

struct Args {
  std::string settings;
  std::string plugins;
  HostJob job = HostJob::Stay;
  std::vector<std::string> documents;  // --run
  std::string seedFile;                // --seed
  bool id = false;                     // --id: print the link fingerprint
};

// At most one job; --run takes the arguments up to the next one starting "--".
bool parseArgs(int argc, char** argv, Args* a) {
  auto setJob = [a](HostJob job) {
    if (a->job != HostJob::Stay || a->id) return false;
    a->job = job;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    const bool valued = s == "--settings" || s == "--plugins" || s == "--seed";
    if (valued && (i + 1 >= argc || argv[i + 1][0] == '\0')) return false;
    if (s == "--settings" || s == "--plugins") {
      (s == "--settings" ? a->settings : a->plugins) = argv[++i];
    } else if (s == "--seed") {
      if (!setJob(HostJob::Seed)) return false;
      a->seedFile = argv[++i];
    } else if (s == "--id") {
      if (a->id || a->job != HostJob::Stay) return false;
      a->id = true;
    } else if (s == "--quit-after-start" || s == "--serve") {
      if (a->id) return false;
      if (!setJob(s == "--serve" ? HostJob::Serve : HostJob::QuitAfterStart)) return false;
    } else if (s == "--run") {
      if (!setJob(HostJob::Run)) return false;
      for (; i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"); ++i) {
        if (argv[i + 1][0] == '\0') return false;
        a->documents.emplace_back(argv[i + 1]);
      }
      if (a->documents.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::atomic<int> gTerminations{0};  // counted by the SIGTERM handler
static_assert(std::atomic<int>::is_always_lock_free);

void onTerminate(int) { gTerminations.fetch_add(1); }

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string exeFolder(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return folderOf(n > 0 ? std::string(buf, size_t(n)) : std::string(argv0));
}

// --settings, else $KESTRUM_SETTINGS, else ~/.kestrum; "" when there is none.
std::string settingsFolder(const Args& a) {
  if (!a.settings.empty()) return a.settings;
  const char* env = std::getenv("KESTRUM_SETTINGS");
  if (env && *env) return env;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.kestrum";
  return {};
}

void installHooks() {
  HookProgAskLogin(StoreAskLogin);
  HookProgGetOption(StoreGetOption);
  HookProgGetOptionBlock(StoreGetOptionBlock);
  HookProgSizeOptionBlock(StoreSizeOptionBlock);
  HookProgGetOptRef(StoreGetOptRef);
  HookProgLoadBlock(StoreLoadBlock);
  HookProgSaveBlock(StoreSaveBlock);
  HookProgSizeBlock(StoreSizeBlock);
  HostInstallEventRunner();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: one would take a closed standard descriptor's number.
  if (TestFootingEnvirons()) {
    std::fputs("kestrum: a standard input or output is closed\n", stderr);
    return 1;
  }
  // A write to a lost client's link answers an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Args args;
  if (!parseArgs(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::string why; HostTestClockFromEnvironment(&why) != 0) {
    std::fprintf(stderr, "kestrum: %s\n", why.c_str());
    return 1;
  }
  SeedPlan seed;
  if (args.job == HostJob::Seed) {
    std::string why;
    if (!SeedRead(args.seedFile, &seed, &why)) {
      std::fprintf(stderr, "kestrum: %s: %s\n", args.seedFile.c_str(), why.c_str());
      return 1;
    }
  }
  std::string dir = settingsFolder(args);
  if (dir.empty()) {
    std::fputs("kestrum: no settings folder: give --settings, KESTRUM_SETTINGS or HOME\n", stderr);
    return 1;
  }
  if (StoreMakeFolder(dir) != 0 || StoreOpen(dir) != 0) {
    std::fprintf(stderr, "kestrum: cannot use the settings folder %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // The key and certificate of the server's links, made at the first start.
  if (std::string why; NetKeysLoad(dir, &why) != 0) {
    std::fprintf(stderr, "kestrum: %s/%s\n", dir.c_str(), why.c_str());
    return 1;
  }
  if (args.id) {
    printLine(NetServerFingerprint());
    return 0;
  }
  // Held until the process ends; the program's working folders in the settings
  // folder are this instance's alone.
  const int lock = HostLockInstance(dir);
  if (lock == kInstanceTaken) {
    std::fprintf(stderr, "kestrum: another kestrum is running with the settings folder %s\n", dir.c_str());
    return kExitTaken;
  }
  if (lock < 0) {
    std::fprintf(stderr, "kestrum: cannot lock the settings folder %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (std::string why; !HostSetUpWindows(dir, &why) || !HostReadDiskDrives(dir, &why) ||
                       !ScsiCheckSettings(dir, &why)) {
    std::fprintf(stderr, "kestrum: %s/%s\n", dir.c_str(), why.c_str());
    return 1;
  }
  HostWatchDiskDrives(dir);
  ScsiSetSettingsFolder(dir);  // its scsi.txt names the iSCSI targets
  const std::u16string appFolder = HostWindowsPath(dir);
  SPSetAppFolder(TString::FromUtf8(dir), TString(appFolder.data(), appFolder.size()));
  // The user's event handler, when there is one, is the settings folder's.
  if (const int r = HostSetEventHandlerFolder(appFolder); r != 0) {
    std::fprintf(stderr, "kestrum: the settings folder %s cannot hold the event handler (error %d)\n", dir.c_str(), r);
    return 1;
  }
  std::string logPath = dir + "/debug.log";
  if (HostLogOpen(logPath) != 0) {
    std::fprintf(stderr, "kestrum: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
    return 1;
  }
  HostTextsInstall();
  HostRawInstall();
  installHooks();
  // The options and the Windows stand-in the transport asks for are in place.
  if (std::string why; !HostAddScsiDrives(dir, &why)) {
    std::fprintf(stderr, "kestrum: %s/%s\n", dir.c_str(), why.c_str());
    HostLogClose();
    return 1;
  }
  HostConfig config;
  config.settingsDir = dir;
  config.pluginDir = args.plugins.empty() ? exeFolder(argv[0]) : args.plugins;
  config.job = args.job;
  config.documents = args.documents;
  config.seed = seed;
  config.stops = [] { return gTerminations.load(); };
  config.out = printLine;
  if (args.job == HostJob::Serve || args.job == HostJob::Run) {
    // Counted, the runs stop in order; system calls it breaks into are restarted.
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
  }
  HostMake(config);

  const int code = Spine(0);

  HostLogClose();
  const int status = code == 0 ? HostJobCode() : 1;
  std::printf("kestrum: stopped (code %d)\n", status);
  return status;
}
