// Duplicates a generated tree with the kestrum program into an empty folder next to
// cp -a, then, after a 5% change of the tree (treegen --change: rewritten, resized
// and touched files, 200 added, 200 deleted, a folder renamed), updates that
// duplicate next to rsync -a updating a copy of its own; same tree, disk and run.
// Each command is a child timed up to the end of a sync, with its peak memory; every
// result is compared with the tree. The duplicate runs in update mode without its
// compare pass (cp -a and rsync -a do not read back either). Rounds alternate which
// goes first; each figure is the median of its rounds. Not a test: run by hand, from
// a Release build.
//   dupe_bench [--mib N (1024)] [--files N] [--seed N] [--rounds N (3)] [--work FOLDER] [--tree FOLDER]
// --work: where the tree and the copies go (default: the temporary folder); deleted
// afterwards unless a step failed; an existing --tree is copied first, not changed.
// kestrum, treegen, treecmp and peakrun are found beside this program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"

namespace {

constexpr double kCopyTarget = 1.25;    // the first duplicate, times cp -a
constexpr double kUpdateTarget = 1.5;   // the update, times rsync -a
constexpr double kPeakTarget = 100;     // MiB, every kestrum run
constexpr char kName[] = "Dupe bench";  // the duplicate script
// What a copy is not compared on: access times (reading the source moves them).
constexpr char kIgnored[] = "atime";

int Fail(const std::string& what, int code = 0) { return bench::Fail("dupe_bench", what, code); }

struct Bench {
  std::string base, bin, tree;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, long> peaks;
  int round = 0;

  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out = "") {
    bench::Run run;
    if (!bench::Timed(args, &run, out)) {
      Fail(name + " failed" + (out.empty() ? "" : " (" + out + ")"));
      return false;
    }
    std::printf("%d: %-22s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }
  // Compares copy with the tree; update: files only the copy holds are allowed (an
  // update deletes nothing); links false: hard links the copy lacks too (rsync -a keeps none).
  bool Check(const std::string& what, const std::string& copy, bool update, bool links = true) {
    const std::string out = base + "/treecmp.txt";
    const bool same = bench::Spawn({bin + "/treecmp", tree, copy, "--time-step", "100", "--ignore", kIgnored}, out);
    if (!same) {
      std::ifstream in(out);
      std::string line;
      int shown = 0;
      bool only = update || !links;
      while (std::getline(in, line)) {
        // An update leaves what the source lost, and its folders' times move with it.
        if (update && (line.rfind("extra ", 0) == 0 || line.rfind("mtime ", 0) == 0)) continue;
        if (!links && line.rfind("hardlink ", 0) == 0) continue;
        only = false;
        if (shown++ < 20) std::printf("    %s\n", line.c_str());
      }
      if (!only) return Fail(what + " does not match the tree (" + copy + ")") == 0;
    }
    std::printf("%-24s checked: as the tree\n", what.c_str());
    return true;
  }
  // Seeds a settings folder in folder whose duplicate writes into target.
  bool Seed(const std::string& folder, const std::string& target, std::vector<std::string>* run) {
    const std::string settings = folder + "/settings";
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0)
      return Fail("cannot make " + folder, errno) == 0;
    std::ofstream(folder + "/seed.txt") << "set name = Bench\nset file = " << folder
                                        << "/sets/Bench.kbf\nsource folder = " << tree
                                        << "\nbackup name = Back up\nrestore name = Restore\nrestore folder = "
                                        << folder << "/restored\ndocuments = " << folder
                                        << "/runs\nduplicate name = " << kName << "\nduplicate folder = " << target
                                        << "\nduplicate verify = no\n";
    if (!bench::Spawn({bin + "/kestrum", "--settings", settings, "--seed", folder + "/seed.txt"}, folder + "/seed.out"))
      return Fail("the seed was refused (" + folder + "/seed.out)") == 0;
    *run = {bin + "/kestrum", "--settings", settings, "--run", folder + "/runs/" + kName + ".krun"};
    return true;
  }
  // One round: both first copies, the change, both updates; alternating who goes first.
  bool Round(uint64_t seed) {
    const std::string r = base + "/round" + std::to_string(round);
    const std::string dup = r + "-dup", cp = r + "-cp";
    std::vector<std::string> kestrum;
    if (!Seed(r, dup, &kestrum)) return false;
    const bool oursFirst = round % 2 == 0;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == oursFirst) {
        if (!Time("kestrum duplicate", kestrum, r + "/dup.out")) return false;
      } else if (!Time("cp -a", {"cp", "-a", tree, cp})) {
        return false;
      }
    }
    if (!Check("duplicate", dup, false) || !Check("cp -a", cp, false)) return false;
    if (!bench::Spawn({bin + "/treegen", "--change", tree, "--seed", std::to_string(seed)}, r + "/change.out"))
      return Fail("the change failed (" + r + "/change.out)") == 0;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == oursFirst) {
        if (!Time("kestrum update", kestrum, r + "/update.out")) return false;
      } else if (!Time("rsync -a", {"rsync", "-a", tree + "/", cp + "/"})) {
        return false;
      }
    }
    if (!Check("update", dup, true) || !Check("rsync -a", cp, true, false)) return false;
    return bench::RemoveAll(dup) && bench::RemoveAll(cp);
  }
  // The medians against the targets: true when every target is met.
  bool Summary() {
    std::printf("\nmedians of %d round(s):\n", round);
    for (const auto& [name, v] : times)
      std::printf("  %-22s %8.3f s   peak %7.1f MiB\n", name.c_str(), bench::Median(v), peaks[name] / 1024.0);
    bool met = true;
    auto ratio = [&](const char* ours, const char* theirs, double target) {
      const double x = bench::Median(times[ours]) / bench::Median(times[theirs]);
      std::printf("  %s / %s: %.2f (target %.2f)%s\n", ours, theirs, x, target, x <= target ? "" : "  MISSED");
      met = met && x <= target;
    };
    ratio("kestrum duplicate", "cp -a", kCopyTarget);
    ratio("kestrum update", "rsync -a", kUpdateTarget);
    for (const char* name : {"kestrum duplicate", "kestrum update"}) {
      const double mib = peaks[name] / 1024.0;
      std::printf("  %s peak: %.1f MiB (target %.0f)%s\n", name, mib, kPeakTarget,
                  mib <= kPeakTarget ? "" : "  MISSED");
      met = met && mib <= kPeakTarget;
    }
    return met;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::TreeBenchOptions options;
  options.rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 == argc) return Fail("an option without its value");
    if (!bench::TakeTreeBenchOption(k, argv[++i], &options)) return Fail("unknown option " + k);
  }
  if (bench::FindProgram("rsync").empty()) return Fail("rsync is not on the PATH (tools/deps.sh installs it)");
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  Bench b;
  b.base = work + "/dupe-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  std::printf("dupe_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  b.tree = b.base + "/tree";
  // The rounds change the tree: a given one is copied first.
  if (!options.tree.empty() ? !bench::Spawn({"cp", "-a", options.tree, b.tree})
                            : bench::MakeTree("dupe_bench", b.tree, options.spec) != 0)
    return Fail("no tree in " + b.tree);
  bool ok = true;
  for (b.round = 0; ok && b.round < options.rounds; ++b.round) ok = b.Round(options.spec.seed + 1000 + b.round);
  if (!ok) {
    std::printf("kept for a look: %s\n", b.base.c_str());
    return 1;
  }
  const bool met = b.Summary();
  bench::RemoveAll(b.base);
  return met ? 0 : 3;
}
