// Backs up a generated tree with the kestrum program and restores it, once from a
// local folder and once from a client: clientd on a loopback address of its own
// (127.0.0.2 by default) whose drive D: is the memory file system (/dev/shm, where
// the tree and the restores lie for both), paired and seeded with the client keys. Each pass seeds a fresh settings folder and set
// (so every backup is a full one); rounds alternate which of the two goes first;
// each figure is the median of its rounds, the client's next to the local one. The
// peak memory of kestrum is peakrun's; that of clientd, its link processes and
// their couriers is read from /proc (VmHWM) while each client step runs. Each
// restore is compared with the tree. Not a test: run by hand, from a Release build.
//   client_bench [--mib N] [--files N] [--seed N] [--rounds N (5)] [--work FOLDER]
//                [--tree FOLDER] [--address A] [--compression] [--keep]
// --work: where the sets and the settings go (default: the temporary folder); the
// tree and the restores go in a folder of /dev/shm (a client lists a drive over a
// file system's top, not over a folder inside one). Both are deleted afterwards
// unless a step failed or --keep is given. --tree: an existing tree, copied (cp -a)
// onto the client's drive.
// kestrum, clientd, courier, treecmp and peakrun are found beside this program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"
#include "windows/winfiles.h"

namespace {

using bench::FirstLine;
using bench::ReadAll;
using bench::Run;

constexpr double kPeakTarget = 100;  // MiB, every process
constexpr double kTimeTarget = 1.3;  // the client's step against the local one
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
constexpr char kClientName[] = "benchpc";
// What a restore is not compared on: access times (reading the source moves
// them), and the tops' own metadata (a restore makes a new top folder).
constexpr char kIgnored[] = "atime,top";
constexpr int kStartSeconds = 30;  // clientd's start, bounded

int Fail(const std::string& what, int code = 0) { return bench::Fail("client_bench", what, code); }

// A path of the client's drive (/dev/shm) as the client names it, after "D:".
std::string Windows(const std::string& path) {
  std::string out = path.substr(std::strlen("/dev/shm"));
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

struct Bench {
  std::string bin;     // where kestrum, clientd, treecmp are
  std::string base;    // the working folder
  std::string drive = "/dev/shm";  // the client's D:
  std::string shm;     // a folder of the drive: the tree, the restores
  std::string tree;    // in shm
  std::string address = "127.0.0.2";
  bool compression = false;
  std::string clientSettings;
  std::string clientKey;  // clientd's fingerprint
  int port = 0;
  pid_t clientd = -1;
  bench::PeakSampler sampler;
  int round = 0;
  int pass = 0;                                       // seeds a fresh folder each
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                  // each process's highest peak, KiB
  std::vector<std::string> missed;

  // Makes clientd's settings (its drive D: over drive) and starts it: false, the
  // failure printed, when it cannot.
  bool StartClient() {
    clientSettings = base + "/clientd";
    if (mkdir(clientSettings.c_str(), 0700) != 0) return Fail("cannot make " + clientSettings, errno), false;
    std::ofstream(clientSettings + "/clientd.conf")
        << "address = " << address << "\nport = 0\nname = " << kClientName << "\n";
    // courier keeps its state on a drive of its own (S:, over the settings).
    if (mkdir((clientSettings + "/windows").c_str(), 0755) != 0)
      return Fail("cannot make " + clientSettings + "/windows", errno), false;
    WinSetStateFolder(clientSettings);
    WinDrivesClear();
    bool mapped = true;
    for (const auto& [root, folder] : {std::pair<std::u16string, std::string>{u"S:", clientSettings}, {u"D:", drive}}) {
      WinDrive d;
      d.root = root;
      d.folder = folder;
      mapped = WinMapDrive(d) && mapped;
    }
    WinSetStateFolder("");
    if (!mapped) return Fail("cannot map S: and D: over " + clientSettings + " and " + drive), false;
    const std::string id = base + "/clientd-id.txt";
    if (!bench::Spawn({bin + "/clientd", "--settings", clientSettings, "--id"}, id))
      return Fail("clientd --id failed"), false;
    clientKey = FirstLine(ReadAll(id));
    const std::string out = base + "/clientd.out", err = base + "/clientd.err";
    port = bench::StartDaemon({bin + "/clientd", "--settings", clientSettings}, out, err, &clientd, kStartSeconds);
    if (port <= 0) return Fail("clientd did not start (" + err + ")"), false;
    std::printf("clientd on %s:%d, its D: %s\n", address.c_str(), port, drive.c_str());
    return true;
  }

  void StopClient() {
    bench::StopDaemon(clientd);
    clientd = -1;
  }

  void Missed(const std::string& what) {
    if (std::find(missed.begin(), missed.end(), what) == missed.end()) missed.push_back(what);
  }

  // Times args as the step named name, the client's processes sampled when
  // client: false, the failure printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out, bool client) {
    Run run;
    if (client) sampler.Start(clientd);
    const bool ok = bench::Timed(args, &run, out);
    std::map<std::string, long> sampled;
    if (client) {
      sampler.Stop();
      sampled = sampler.Take();
    }
    if (!ok) return Fail(name + " failed (" + out + ")"), false;
    std::printf("%d: %-24s %8.3f s   kestrum %6.1f MiB", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    peaks["kestrum"] = std::max(peaks["kestrum"], run.peakKiB);
    for (const auto& [kind, kib] : sampled) {
      std::printf("   %s %6.1f MiB", kind.c_str(), kib / 1024.0);
      peaks[kind] = std::max(peaks[kind], kib);
    }
    std::printf("\n");
    times[name].push_back(run.seconds);
    return true;
  }

  bool Check(const std::string& what, const std::string& copy) {
    const std::string out = base + "/treecmp.txt";
    if (bench::Spawn({bin + "/treecmp", tree, copy, "--time-step", "100", "--ignore", kIgnored}, out)) return true;
    Fail(what + " does not match the tree (" + copy + "); first differences:");
    bench::PrintHead(out, 20);
    return false;
  }

  // One pass: a fresh settings folder and set, seeded over the local tree or the
  // client's; back up, restore, check.
  bool Pass(bool client) {
    const std::string label = client ? "client" : "local";
    const std::string folder = base + "/" + label + "-" + std::to_string(++pass);
    const std::string settings = folder + "/settings";
    // The client's restore folder must exist on it: one on its drive per pass, and
    // the local one beside it.
    const std::string restored = shm + "/" + label + "-restored-" + std::to_string(pass);
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0 || mkdir(restored.c_str(), 0755) != 0)
      return Fail("cannot make " + folder, errno), false;
    const std::vector<std::string> kestrum = {bin + "/kestrum", "--settings", settings};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    std::ostringstream seed;
    seed << "set name = " << kSetName << "\nset file = " << folder << "/sets/" << kSetName << ".kbf\n"
         << "backup name = " << kBackupName << "\nrestore name = " << kRestoreName << "\n"
         << "documents = " << folder << "/runs\n"
         << "compression = " << (compression ? "yes" : "no") << "\nverify = no\n";
    if (client) {
      // This server's fresh keys, pinned by the client.
      if (!bench::Spawn(with({"--id"}), folder + "/id.txt")) return Fail("kestrum --id failed"), false;
      const std::string fp = FirstLine(ReadAll(folder + "/id.txt"));
      if (!bench::Spawn({bin + "/clientd", "--settings", clientSettings, "--pair", fp}, folder + "/pair.txt"))
        return Fail("clientd --pair failed"), false;
      seed << "client name = " << kClientName << "\nclient address = " << address << ":" << port
           << "\nclient key = " << clientKey << "\nclient folder = D:" << Windows(tree)
           << "\nclient restore folder = D:" << Windows(restored) << "\nlink speed = 1\n";
    } else {
      seed << "source folder = " << tree << "\nrestore folder = " << restored << "\n";
    }
    std::ofstream(folder + "/seed.txt") << seed.str();
    if (!bench::Spawn(with({"--seed", folder + "/seed.txt"}), folder + "/seed.out"))
      return Fail("the seed was refused (" + folder + "/seed.out, " + settings + "/debug.log)"), false;
    const std::string runs = folder + "/runs/";
    if (!Time(label + " backup", with({"--run", runs + kBackupName + ".krun"}), folder + "/backup.out", client) ||
        !Time(label + " restore", with({"--run", runs + kRestoreName + ".krun"}), folder + "/restore.out", client))
      return false;
    if (client) PrintLinkSpeed(settings + "/debug.log");
    // The restore makes one folder in the restore folder.
    std::vector<std::string> made;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(restored, ec)) made.push_back(e.path().string());
    if (made.size() != 1) return Fail(label + " restore made " + std::to_string(made.size()) + " entries in " + restored), false;
    if (!Check(label + " restore", made[0])) return false;
    return bench::RemoveAll(folder) && bench::RemoveAll(restored);
  }

  // The speed the backup measured of its link to the client (its debug log's line).
  static void PrintLinkSpeed(const std::string& debugLog) {
    const std::string log = ReadAll(debugLog), mark = " measures ";
    const size_t at = log.rfind(mark);
    if (at == std::string::npos) {
      std::printf("link speed: not measured (no line in %s)\n", debugLog.c_str());
      return;
    }
    std::string digits;  // the log groups its digits with commas
    for (size_t i = at + mark.size(); i < log.size() && (std::isdigit(uint8_t(log[i])) || log[i] == ','); ++i)
      if (log[i] != ',') digits += log[i];
    std::printf("link speed to the client: %s KB/s\n", digits.c_str());
  }

  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  void Compare(const std::string& step) {
    const double c = Seconds("client " + step), l = Seconds("local " + step);
    const double ratio = l > 0 ? c / l : 0;
    std::printf("client %-8s %8.3f s against local %8.3f s: %.3fx (target %.2fx: %s)\n", step.c_str(), c, l, ratio,
                kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED");
    if (ratio > kTimeTarget) Missed("client " + step);
  }

  void PrintPeaks() {
    for (const char* kind : {"kestrum", "clientd", "clientd link", "courier"}) {
      auto it = peaks.find(kind);
      if (it == peaks.end()) {
        std::printf("peak %-13s not seen\n", kind);
        continue;
      }
      const double mib = it->second / 1024.0;
      std::printf("peak %-13s %7.1f MiB (target %.0f: %s)\n", kind, mib, kPeakTarget,
                  mib <= kPeakTarget ? "met" : "MISSED");
      if (mib > kPeakTarget) Missed(std::string(kind) + " peak");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  bench::TreeBenchOptions options;
  Bench b;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--compression") {
      b.compression = true;
      continue;
    }
    if (k == "--keep") {
      keep = true;
      continue;
    }
    if (i + 1 == argc) return Fail("an option without its value");
    const std::string v = argv[++i];
    if (k == "--address") {
      b.address = v;
      continue;
    }
    if (!bench::TakeTreeBenchOption(k, v, &options)) return Fail("unknown option " + k);
  }
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  b.base = work + "/client-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  chmod(b.base.c_str(), 0755);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  b.shm = "/dev/shm/client-bench-XXXXXX";
  if (!mkdtemp(b.shm.data())) return Fail("cannot make a folder in /dev/shm", errno);
  b.tree = b.shm + "/tree";
  std::printf("client_bench: %ld cores, load %s; %s, verify off\n", sysconf(_SC_NPROCESSORS_ONLN),
              bench::Load().c_str(), b.compression ? "compressed" : "uncompressed");
  std::printf("restores compared on everything but: %s (times to 100 ns)\n", kIgnored);
  bool ok = true;
  if (options.tree.empty()) {
    ok = bench::MakeTree("client_bench", b.tree, options.spec) == 0;
  } else if (ok) {
    ok = bench::Spawn({"cp", "-a", options.tree, b.tree});
    if (!ok) Fail("cannot copy " + options.tree + " into " + b.tree);
  }
  // An untimed read of the whole tree warms the cache for both.
  if (ok) {
    ok = bench::Spawn({b.bin + "/treecmp", b.tree, b.tree}, b.base + "/warm.txt");
    if (!ok) Fail("cannot read the tree " + b.tree);
  }
  ok = ok && b.StartClient();
  for (int round = 1; ok && round <= options.rounds; ++round) {
    b.round = round;
    const bool localFirst = round % 2 == 1;
    ok = localFirst ? b.Pass(false) && b.Pass(true) : b.Pass(true) && b.Pass(false);
    if (ok) std::printf("round %d done, load %s\n", round, bench::Load().c_str());
  }
  if (ok) {
    std::printf("medians of %d rounds:\n", options.rounds);
    b.Compare("backup");
    b.Compare("restore");
    b.PrintPeaks();
    std::string list;
    for (const auto& m : b.missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
  }
  b.StopClient();
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok || keep) {
    std::printf("kept %s and %s for a look\n", b.base.c_str(), b.shm.c_str());
    return ok ? 0 : 1;
  }
  return bench::RemoveAll(b.base) && bench::RemoveAll(b.shm) ? 0 : Fail("cannot remove " + b.base);
}
