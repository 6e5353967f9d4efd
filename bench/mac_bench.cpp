// Backs up a generated Mac tree (treegen --mac) with the kestrum program and
// restores it three ways, rounds rotating which goes first: through the
// simulated Mac client (macclientd on a loopback address of its own, 127.0.0.2
// by default, serving the tree as the volume "Tree" and restoring onto the volume
// "Restore", a new folder each pass, over TLS; started for each pass), from the same tree as a local folder into a local folder,
// and with tar cf / tar xf (forks and Finder information as extended
// attributes). Each kestrum pass seeds a fresh settings folder and set (every
// backup a full one). Each figure is the median of its rounds; the Mac's steps
// are set against the local ones. The peak memory of kestrum is peakrun's; that
// of macclientd and its link processes is read from /proc (VmHWM) while each
// Mac step runs. Each restore is compared with the tree (as treecmp --mac) and
// its differences counted. Not a test: run by hand, from a Release build.
//   mac_bench [--mib N (1024)] [--files N (20000)] [--seed N] [--rounds N (5)]
//             [--work FOLDER] [--tree FOLDER] [--address A] [--keep]
// --work: where the sets and the settings go (default: the temporary folder); the
// tree and the restores go in a folder of /dev/shm (forks of any size fit a
// memory file system's attributes). Both are deleted afterwards unless a step
// failed or --keep is given. --tree: an existing Mac tree, copied (cp -a).
// kestrum, macclientd, treecmp and peakrun are found beside this program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/macgen.h"
#include "bench/treecmp.h"
#include "bench/treegen.h"

namespace {

using bench::FirstLine;
using bench::ReadAll;
using bench::Run;

constexpr double kPeakTarget = 100;  // MiB, kestrum and every macclientd process
constexpr double kTimeTarget = 1.5;  // the Mac's step against the local one
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
constexpr char kMacRestoreName[] = "Restore bench onto the Mac";
constexpr char kMacName[] = "benchmac";
constexpr char kTreeVolume[] = "Tree";
constexpr char kRestoreVolume[] = "Restore";
constexpr int kStartSeconds = 30;  // macclientd's start, bounded

int Fail(const std::string& what, int code = 0) { return bench::Fail("mac_bench", what, code); }

// The entries of a folder, full paths.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().string());
  return out;
}

struct Bench {
  std::string bin;   // where kestrum, macclientd, treecmp are
  std::string base;  // the working folder
  std::string shm;   // a folder of /dev/shm: the tree, the restores
  std::string tree;  // in shm, the volume "Tree"
  std::string onMac; // in shm, the volume "Restore"
  std::string address = "127.0.0.2";
  std::string state;  // macclientd's state folder
  std::string macKey; // its fingerprint
  int port = 0;
  pid_t macclientd = -1;
  int told = 0;  // macclientd's first start is told
  bench::PeakSampler sampler;
  int round = 0;
  int pass = 0;                                       // seeds a fresh folder each
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                  // each process's highest peak, KiB
  std::map<std::string, int> differences;            // each restore's treecmp count, the last round's
  std::set<std::string> errors;                       // steps that ended with errors
  std::vector<std::string> missed;

  // Makes macclientd's state: false, the failure printed, when it cannot.
  bool MakeMac() {
    state = base + "/macclientd";
    if (mkdir(state.c_str(), 0700) != 0) return Fail("cannot make " + state, errno), false;
    const std::string id = base + "/macclientd-id.txt";
    if (!bench::Spawn({bin + "/macclientd", "--state", state, "--id"}, id)) return Fail("macclientd --id failed"), false;
    macKey = FirstLine(ReadAll(id));
    return true;
  }

  // Starts macclientd, the tree served shared (so its privileges are backed up),
  // its volume "Restore" a new folder (so that its catalog
  // starts empty, as a fresh disk's): false, the failure printed, when it cannot.
  bool StartMac() {
    onMac = shm + "/on-mac-" + std::to_string(pass);
    if (mkdir(onMac.c_str(), 0755) != 0) return Fail("cannot make " + onMac, errno), false;
    const std::string out = base + "/macclientd.out", err = base + "/macclientd.err";
    const std::string treeVolume = std::string(kTreeVolume) + "=" + tree + ",shared",
                      restoreVolume = std::string(kRestoreVolume) + "=" + onMac;
    port = bench::StartDaemon({bin + "/macclientd", "--state", state, "--listen", address + ":0", "--name", kMacName,
                               "--volume", treeVolume, "--volume", restoreVolume},
                              out, err, &macclientd, kStartSeconds);
    if (port <= 0) return Fail("macclientd did not start (" + err + ")"), false;
    if (!told++)
      std::printf("macclientd on %s:%d, volumes %s (%s) and %s (%s)\n", address.c_str(), port, kTreeVolume,
                  tree.c_str(), kRestoreVolume, onMac.c_str());
    return true;
  }

  void StopMac() {
    bench::StopDaemon(macclientd);
    macclientd = -1;
  }

  void Missed(const std::string& what) {
    if (std::find(missed.begin(), missed.end(), what) == missed.end()) missed.push_back(what);
  }

  // Times args as the step named name, macclientd's processes sampled when mac:
  // false, the failure printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out, bool mac) {
    Run run;
    if (mac) sampler.Start(macclientd);
    const bool ok = bench::Timed(args, &run, out);
    std::map<std::string, long> sampled;
    if (mac) {
      sampler.Stop();
      sampled = sampler.Take();
    }
    const bool kestrum = args[0] == bin + "/kestrum";
    // A run that ended with errors (kestrum's code 2) is timed all the same; its
    // errors are told and count as a target missed.
    const std::string said = kestrum && !ok ? ReadAll(out) : std::string();
    const bool withErrors = said.find("stopped (code 2)") != std::string::npos;
    if (!ok && !withErrors) return Fail(name + " failed (" + out + ")"), false;
    if (withErrors) {
      if (!errors.count(name)) {
        std::printf("%s ended with errors (%s); the first:\n", name.c_str(), out.c_str());
        std::istringstream lines(said);
        int shown = 0;
        for (std::string line; shown < 6 && std::getline(lines, line);)
          if (line.find("error") != std::string::npos) std::printf("    %s\n", line.c_str()), ++shown;
      }
      errors.insert(name);
      Missed(name + " without errors");
    }
    std::printf("%d: %-12s %8.3f s   %s %6.1f MiB", round, name.c_str(), run.seconds, kestrum ? "kestrum" : "peak",
                run.peakKiB / 1024.0);
    if (kestrum) peaks["kestrum"] = std::max(peaks["kestrum"], run.peakKiB);
    for (const auto& [kind, kib] : sampled) {
      std::printf("   %s %6.1f MiB", kind.c_str(), kib / 1024.0);
      peaks[kind] = std::max(peaks[kind], kib);
    }
    std::printf("\n");
    times[name].push_back(run.seconds);
    return true;
  }

  // Compares a restore with the tree as treecmp --mac does, options added, and
  // counts the differences (printing the first ones at their first sight): false
  // only when a tree could not be read.
  bool Check(const std::string& what, const std::string& copy, bench::CompareOptions options) {
    options.mac = true;
    options.ignore.insert("top");
    std::vector<std::string> lines;
    std::string why;
    const int status = bench::CompareTrees(tree, copy, options, &lines, &why);
    if (status != 0 && status != 1) return Fail("cannot compare " + what + " with the tree: " + why), false;
    const int count = int(lines.size());
    if (status == 1 && !differences.count(what)) {
      std::printf("%s differs from the tree in %d ways; the first:\n", what.c_str(), count);
      for (size_t i = 0; i < lines.size() && i < 8; ++i) std::printf("    %s\n", lines[i].c_str());
    }
    differences[what] = count;
    return true;
  }

  // A kestrum pass: a fresh settings folder and set, seeded over the tree as a
  // local folder or as the Mac's volume; back up, restore, check.
  bool Pass(bool mac) {
    const std::string label = mac ? "mac" : "local";
    const std::string folder = base + "/" + label + "-" + std::to_string(++pass);
    const std::string settings = folder + "/settings";
    // The server's restore folder (the Mac pass names one too, unused).
    const std::string restored = shm + "/" + label + "-restored-" + std::to_string(pass);
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0 || mkdir(restored.c_str(), 0755) != 0)
      return Fail("cannot make " + folder, errno), false;
    if (mac && !StartMac()) return false;
    const std::vector<std::string> kestrum = {bin + "/kestrum", "--settings", settings};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    std::ostringstream seed;
    seed << "set name = " << kSetName << "\nset file = " << folder << "/sets/" << kSetName << ".kbf\n"
         << "backup name = " << kBackupName << "\nrestore name = " << kRestoreName << "\n"
         << "documents = " << folder << "/runs\ncompression = no\nverify = no\n"
         << "restore folder = " << restored << "\n";
    if (mac) {
      // This server's fresh keys, pinned by the Mac.
      if (!bench::Spawn(with({"--id"}), folder + "/id.txt")) return Fail("kestrum --id failed"), false;
      const std::string fp = FirstLine(ReadAll(folder + "/id.txt"));
      if (!bench::Spawn({bin + "/macclientd", "--state", state, "--pair", fp}, folder + "/pair.txt"))
        return Fail("macclientd --pair failed"), false;
      seed << "client name = " << kMacName << "\nclient address = " << address << ":" << port
           << "\nclient key = " << macKey << "\nclient volume = " << kTreeVolume
           << "\nclient restore name = " << kMacRestoreName << "\nclient restore volume = " << kRestoreVolume << "\n";
    } else {
      seed << "source folder = " << tree << "\n";
    }
    std::ofstream(folder + "/seed.txt") << seed.str();
    if (!bench::Spawn(with({"--seed", folder + "/seed.txt"}), folder + "/seed.out"))
      return Fail("the seed was refused (" + folder + "/seed.out, " + settings + "/debug.log)"), false;
    const std::string runs = folder + "/runs/";
    const std::string restore = mac ? kMacRestoreName : kRestoreName;
    if (!Time(label + " backup", with({"--run", runs + kBackupName + ".krun"}), folder + "/backup.out", mac) ||
        !Time(label + " restore", with({"--run", runs + restore + ".krun"}), folder + "/restore.out", mac))
      return false;
    // The restore makes one folder in the restore folder (the Mac's: its volume's root).
    const std::vector<std::string> made = Entries(mac ? onMac : restored);
    if (made.size() != 1) return Fail(label + " restore made " + std::to_string(made.size()) + " entries"), false;
    bench::CompareOptions options;
    options.macClient = options.macNoLocation = options.macNoFlagBits = mac;
    if (!Check(label + " restore", made[0], options)) return false;
    if (mac) StopMac();
    return bench::RemoveAll(folder) && bench::RemoveAll(restored) && (!mac || bench::RemoveAll(onMac));
  }

  // tar cf of the tree and tar xf of the archive, forks and Finder information
  // as extended attributes.
  bool Tar() {
    const std::string folder = base + "/tar-" + std::to_string(++pass);
    const std::string restored = shm + "/tar-restored-" + std::to_string(pass);
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(restored.c_str(), 0755) != 0)
      return Fail("cannot make " + folder, errno), false;
    const std::string archive = folder + "/tree.tar";
    const size_t slash = tree.rfind('/');
    if (!Time("tar cf", {"tar", "--xattrs", "--xattrs-include=user.*", "-cf", archive, "-C", tree.substr(0, slash),
                         tree.substr(slash + 1)},
              folder + "/tar-c.out", false) ||
        !Time("tar xf", {"tar", "--warning=no-timestamp", "--xattrs", "--xattrs-include=user.*", "-xf", archive, "-C", restored},
              folder + "/tar-x.out", false))
      return false;
    bench::CompareOptions options;
    options.macClient = true;
    if (!Check("tar xf", restored + "/" + tree.substr(slash + 1), options)) return false;
    return bench::RemoveAll(folder) && bench::RemoveAll(restored);
  }

  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  void Compare(const std::string& step, const std::string& tar) {
    const double m = Seconds("mac " + step), l = Seconds("local " + step), t = Seconds(tar);
    const double ratio = l > 0 ? m / l : 0;
    std::printf("mac %-8s %8.3f s against local %8.3f s: %.3fx (target %.2fx: %s); %s %8.3f s\n", step.c_str(), m, l,
                ratio, kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED", tar.c_str(), t);
    if (ratio > kTimeTarget) Missed("mac " + step);
  }

  void PrintPeaks() {
    for (const char* kind : {"kestrum", "macclientd", "macclientd link"}) {
      auto it = peaks.find(kind);
      if (it == peaks.end()) {
        std::printf("peak %-16s not seen\n", kind);
        continue;
      }
      const double mib = it->second / 1024.0;
      std::printf("peak %-16s %7.1f MiB (target %.0f: %s)\n", kind, mib, kPeakTarget,
                  mib <= kPeakTarget ? "met" : "MISSED");
      if (mib > kPeakTarget) Missed(std::string(kind) + " peak");
    }
  }

  void PrintDifferences() {
    for (const auto& [what, count] : differences) {
      std::printf("%-14s %s\n", what.c_str(),
                  count ? (std::to_string(count) + " differences from the tree").c_str() : "equal to the tree");
      if (count) Missed(what + " equal");
    }
  }
};

// A Mac tree of spec in folder, what it holds printed: 0, or 1 with the failure printed.
int MakeMacTree(const std::string& folder, const bench::TreeSpec& spec) {
  bench::MacTreeSpec mac;
  mac.seed = spec.seed;
  mac.files = spec.files;
  mac.bytes = spec.bytes;
  bench::MacTreeFacts facts;
  std::string what;
  const double t = bench::Now();
  if (const int e = bench::GenerateMacTree(folder, mac, &facts, &what))
    return Fail("tree not made: " + what + ": " + std::strerror(e));
  std::printf("Mac tree: %.1f MiB of data forks in %u files (%u resource forks, %u locked), %u folders, seed %llu, "
              "made in %.1f s\n",
              double(facts.bytes) / (1 << 20), facts.files, facts.resourceForks, facts.locked, facts.folders,
              static_cast<unsigned long long>(mac.seed), bench::Now() - t);
  for (const std::string& note : facts.notes) std::printf("  %s\n", note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  bench::TreeBenchOptions options;
  Bench b;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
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
  b.base = work + "/mac-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  chmod(b.base.c_str(), 0755);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  b.shm = "/dev/shm/mac-bench-XXXXXX";
  if (!mkdtemp(b.shm.data())) return Fail("cannot make a folder in /dev/shm", errno);
  chmod(b.shm.c_str(), 0755);
  b.tree = b.shm + "/tree";
  std::printf("mac_bench: %ld cores, load %s; uncompressed, verify off\n", sysconf(_SC_NPROCESSORS_ONLN),
              bench::Load().c_str());
  bool ok = true;
  if (options.tree.empty()) {
    ok = MakeMacTree(b.tree, options.spec) == 0;
  } else {
    ok = bench::Spawn({"cp", "-a", options.tree, b.tree});
    if (!ok) Fail("cannot copy " + options.tree + " into " + b.tree);
  }
  // An untimed read of the whole tree warms the cache for every step.
  if (ok) {
    ok = bench::Spawn({b.bin + "/treecmp", b.tree, b.tree, "--mac"}, b.base + "/warm.txt");
    if (!ok) Fail("cannot read the tree " + b.tree);
  }
  ok = ok && b.MakeMac();
  for (int round = 1; ok && round <= options.rounds; ++round) {
    b.round = round;
    // Each of the three goes first in turn.
    for (int i = 0; ok && i < 3; ++i) {
      const int which = (round - 1 + i) % 3;
      ok = which == 0 ? b.Pass(false) : which == 1 ? b.Pass(true) : b.Tar();
    }
    if (ok) std::printf("round %d done, load %s\n", round, bench::Load().c_str());
  }
  if (ok) {
    std::printf("medians of %d rounds:\n", options.rounds);
    b.Compare("backup", "tar cf");
    b.Compare("restore", "tar xf");
    b.PrintPeaks();
    b.PrintDifferences();
    std::string list;
    for (const auto& m : b.missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
  }
  b.StopMac();
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok || keep) {
    std::printf("kept %s and %s for a look\n", b.base.c_str(), b.shm.c_str());
    return ok ? 0 : 1;
  }
  return bench::RemoveAll(b.base) && bench::RemoveAll(b.shm) ? 0 : Fail("cannot remove " + b.base);
}
