// Backs up a generated tree with the kestrum program into a file storage set and
// restores it, uncompressed and compressed, next to tar cf / tar xf and tar czf /
// tar xzf (gzip, installed everywhere) on the same tree and disk in the same run.
// Each command is a child timed up to the end of a sync, with its peak memory;
// each restore is compared with the tree. Rounds alternate which of the two goes
// first, and each figure is the median of its rounds. Not a test: run by hand,
// from a Release build (its figures are the program's, not a sanitizer's).
//   backup_bench [--mib N] [--files N] [--seed N] [--rounds N (3)] [--work FOLDER] [--tree FOLDER]
//                [--baseline FOLDER]
// --baseline: a folder holding another build's kestrum (an earlier version, say),
// run in the same rounds on the same tree; its medians are compared with ours.
// --work: where the tree, the sets, the archives and the restores go (default: the
// temporary folder); deleted afterwards unless a step failed, an existing --tree
// is kept. kestrum, treecmp and peakrun are found beside this program.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"

namespace {

using bench::Run;
using bench::Timed;

constexpr double kTimeTarget = 1.25;  // uncompressed backup and restore against tar
constexpr double kPeakTarget = 100;   // MiB, every kestrum run
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
// What a restore is not compared on: access times (reading the source moves
// them), and the tops' own metadata (a restore makes a new top folder).
constexpr char kIgnored[] = "atime,top";

int Fail(const std::string& what, int code = 0) { return bench::Fail("backup_bench", what, code); }

long long FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The first lines of a file, each indented.
void PrintHead(const std::string& path, int lines) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < lines && std::getline(in, line); ++i) std::printf("    %s\n", line.c_str());
}

// The seed file text for one kestrum pass in folder.
std::string SeedText(const std::string& folder, const std::string& tree, bool compression) {
  std::ostringstream s;
  s << "set name = " << kSetName << "\n"
    << "set file = " << folder << "/sets/" << kSetName << ".kbf\n"
    << "source folder = " << tree << "\n"
    << "backup name = " << kBackupName << "\n"
    << "restore name = " << kRestoreName << "\n"
    << "restore folder = " << folder << "/restored\n"
    << "documents = " << folder << "/runs\n"
    << "compression = " << (compression ? "yes" : "no") << "\n"
    << "verify = no\n";
  return s.str();
}

struct Bench {
  std::string bin;   // where kestrum and treecmp are
  std::string baseline;  // where another kestrum is, run in the same rounds; empty for none
  std::string base;  // the working folder
  std::string tree;
  int round = 0;                                      // the round running, from 1
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                  // each step's highest peak, KiB

  // Times args as the step named name, its output into out when given: false, the
  // failure printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out = "") {
    Run run;
    if (!Timed(args, &run, out)) {
      Fail(name + " failed" + (out.empty() ? "" : " (" + out + ")"));
      return false;
    }
    std::printf("%d: %-29s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }

  // Compares the restore in copy with the tree: false, with the first differences
  // printed, when they differ.
  bool Check(const std::string& what, const std::string& copy) {
    const std::string out = base + "/treecmp.txt";
    if (bench::Spawn({bin + "/treecmp", tree, copy, "--time-step", "100", "--ignore", kIgnored}, out)) {
      std::printf("%-29s checked: as the tree\n", what.c_str());
      return true;
    }
    Fail(what + " does not match the tree (" + copy + "); first differences:");
    PrintHead(out, 20);
    return false;
  }

  // One kestrum pass: seed a fresh settings folder and set, back up, restore, check;
  // with `other`, the baseline's kestrum under its name.
  bool Kestrum(bool compression, bool other = false) {
    const std::string kind = compression ? "compressed" : "uncompressed";
    const std::string who = other ? "baseline" : "kestrum";
    const std::string folder = base + "/" + who + "-" + kind;
    const std::string settings = folder + "/settings", seed = folder + "/seed.txt";
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0) {
      Fail("cannot make " + folder, errno);
      return false;
    }
    std::ofstream(seed) << SeedText(folder, tree, compression);
    const std::vector<std::string> kestrum = {(other ? baseline : bin) + "/kestrum", "--settings", settings};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    if (!bench::Spawn(with({"--seed", seed}), folder + "/seed.out")) {
      Fail("the seed was refused (" + folder + "/seed.out)");
      return false;
    }
    const std::string runs = folder + "/runs/";
    if (!Time(who + " backup " + kind, with({"--run", runs + kBackupName + ".krun"}), folder + "/backup.out") ||
        !Time(who + " restore " + kind, with({"--run", runs + kRestoreName + ".krun"}), folder + "/restore.out") ||
        !Check(who + " restore " + kind, folder + "/restored/" + kSetName))
      return false;
    std::printf("%-29s set of %.1f MiB\n", (who + " " + kind).c_str(),
                double(FileBytes(folder + "/sets/" + kSetName + ".kbf")) / (1 << 20));
    return bench::RemoveAll(folder);
  }

  // One tar pass: archive, extract into a fresh folder, check.
  bool Tar(bool compression) {
    const std::string c = compression ? "czf" : "cf", x = compression ? "xzf" : "xf";
    const std::string archive = base + (compression ? "/tree.tar.gz" : "/tree.tar");
    const std::string dest = base + "/tar-restore";
    const std::vector<std::string> meta = {"--xattrs", "--acls"};
    std::vector<std::string> create = {"tar", c, archive}, extract = {"tar", x, archive};
    create.insert(create.end(), meta.begin(), meta.end());
    extract.insert(extract.end(), meta.begin(), meta.end());
    create.insert(create.end(), {"-C", tree, "."});
    extract.insert(extract.end(), {"-C", dest});
    if (mkdir(dest.c_str(), 0755) != 0) {
      Fail("cannot make " + dest, errno);
      return false;
    }
    if (!Time("tar " + c, create) || !Time("tar " + x, extract) || !Check("tar " + x, dest)) return false;
    std::printf("%-29s archive of %.1f MiB\n", ("tar " + c).c_str(), double(FileBytes(archive)) / (1 << 20));
    return bench::RemoveAll(dest) && bench::RemoveAll(archive);
  }

  // The median seconds of a step's rounds.
  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  // Ours next to tar's (medians), the ratio, and against its target when it has one.
  void Compare(const std::string& ours, const std::string& tar, bool timeTarget) const {
    const double o = Seconds(ours), t = Seconds(tar);
    const double ratio = t > 0 ? o / t : 0;
    auto peakOf = peaks.find(ours);
    const double peak = peakOf == peaks.end() ? 0 : peakOf->second / 1024.0;
    std::printf("%-29s %8.3f s against %-7s %8.3f s: %.3fx", ours.c_str(), o, tar.c_str(), t, ratio);
    if (timeTarget) std::printf(" (target %.2fx: %s)", kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED");
    std::printf("   peak %.1f MiB (target %.0f: %s)\n", peak, kPeakTarget, peak <= kPeakTarget ? "met" : "MISSED");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  bench::TreeBenchOptions options;
  options.rounds = 3;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--baseline") {
      baseline = v;
      continue;
    }
    if (!bench::TakeTreeBenchOption(k, v, &options)) return Fail("unknown option " + k);
  }
  if (!baseline.empty() && access((baseline + "/kestrum").c_str(), X_OK) != 0)
    return Fail("no kestrum program in " + baseline, errno);
  if (argc % 2 == 0) return Fail("an option without its value");
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  Bench b;
  b.baseline = baseline;
  b.base = work + "/backup-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  std::printf("backup_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  b.tree = options.tree;
  int rc = 0;
  if (b.tree.empty()) {
    b.tree = b.base + "/tree";
    rc = bench::MakeTree("backup_bench", b.tree, options.spec);
  }
  std::printf("restores compared on everything but: %s (times to 100 ns)\n", kIgnored);
  // An untimed read of the whole tree warms the cache for both.
  bool ok = rc == 0 && bench::Spawn({b.bin + "/treecmp", b.tree, b.tree}, b.base + "/warm.txt");
  if (rc == 0 && !ok) Fail("cannot read the tree " + b.tree);
  for (int round = 1; ok && round <= options.rounds; ++round) {
    b.round = round;
    const bool tarFirst = round % 2 == 1;
    for (bool compression : {false, true}) {
      ok = ok && (tarFirst ? b.Tar(compression) && b.Kestrum(compression)
                           : b.Kestrum(compression) && b.Tar(compression));
      // The baseline between the two, so that each round changes who runs first.
      if (ok && !baseline.empty()) ok = b.Kestrum(compression, true);
    }
    if (ok) std::printf("round %d done, load %s\n", round, bench::Load().c_str());
  }
  if (ok) {
    std::printf("medians of %d rounds:\n", options.rounds);
    b.Compare("kestrum backup uncompressed", "tar cf", true);
    b.Compare("kestrum restore uncompressed", "tar xf", true);
    b.Compare("kestrum backup compressed", "tar czf", false);
    b.Compare("kestrum restore compressed", "tar xzf", false);
    if (!baseline.empty()) {
      std::printf("against the baseline kestrum in %s:\n", baseline.c_str());
      for (const char* step : {"backup uncompressed", "restore uncompressed", "backup compressed", "restore compressed"})
        b.Compare(std::string("kestrum ") + step, std::string("baseline ") + step, false);
    }
  }
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", b.base.c_str());
    return 1;
  }
  return bench::RemoveAll(b.base) ? 0 : Fail("cannot remove " + b.base);
}
