// Verifies and recatalogs a file storage set holding a generated tree with the
// kestrum program, from operation documents, next to tar xOf of a tar of the same
// tree into /dev/null (tar reads every byte of it) on the same disk in the same
// run. Each command is a child timed up to the end of a sync, with its peak memory.
// The set is made once by an untimed backup (uncompressed) and saved aside. The
// verify reads it as it is. A recatalog of a file set goes on from where its
// catalog ends (or from its last segments cut short), so on an intact set it reads
// nothing: the recatalog timed is a recreate from the set's data file, whose
// catalog is emptied and then rebuilt from the data read from its start. Before
// any kestrum run that follows a recreate the set and the settings folder are put
// back from the saved copy, so that each round starts equal. A recreate must leave
// the set's data as it was; once, after the first, the rebuilt catalog is restored
// and compared with the tree (when it differs the figures are still printed, and
// the program ends with 1). Rounds alternate which goes first; each figure is the
// median of its rounds.
// The page cache is treated the same for each timed command: after the sync its
// input (the set's folder and the settings folder, or the tar) is read once whole,
// untimed (warm; the default), or with --cold its pages are dropped from the cache
// (posix_fadvise, those files only), so that it is read from the disk.
// Not a test: run by hand, from a Release build.
//   verify_bench [--mib N] [--files N] [--seed N] [--rounds N (5)] [--work FOLDER] [--tree FOLDER]
//                [--cold]
// --work: where the tree, the set, its saved copy and the tar go (default: the
// temporary folder); deleted afterwards unless a step failed, an existing --tree is
// kept. kestrum, treecmp and peakrun are found beside this program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"

namespace {

using bench::DataBytes;
using bench::FileBytes;
using bench::PrintHead;
using bench::Run;
using bench::Timed;

constexpr double kPeakTarget = 100;     // MiB, every kestrum run
constexpr double kVerifyTarget = 1.25;  // verify against tar xOf
constexpr double kRecatTarget = 1.5;    // recatalog against tar xOf
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
constexpr char kTarStep[] = "tar xOf";
constexpr char kVerifyStep[] = "kestrum verify";
constexpr char kRecatStep[] = "kestrum recatalog (recreate)";
// What the restore of the rebuilt catalog is not compared on: access times
// (reading the source moves them), and the tops' own metadata.
constexpr char kIgnored[] = "atime,top";

int Fail(const std::string& what, int code = 0) { return bench::Fail("verify_bench", what, code); }

bool SetCache(const std::vector<std::string>& paths, bool cold) {
  std::string why;
  if (bench::SetCache(paths, cold, &why)) return true;
  Fail(why);
  return false;
}

// The seed file text: a file set over tree in folder, backed up uncompressed.
std::string SeedText(const std::string& folder, const std::string& tree) {
  std::ostringstream s;
  s << "set name = " << kSetName << "\n"
    << "set file = " << folder << "/sets/" << kSetName << ".kbf\n"
    << "source folder = " << tree << "\n"
    << "backup name = " << kBackupName << "\n"
    << "restore name = " << kRestoreName << "\n"
    << "restore folder = " << folder << "/restored\n"
    << "documents = " << folder << "/runs\n"
    << "compression = no\n"
    << "verify = no\n";
  return s.str();
}

struct Bench {
  std::string bin;   // where kestrum and treecmp are
  std::string base;  // the working folder
  std::string tree;
  bool cold = false;
  std::string settings, sets, saved, runs, setFile, tarFile;
  std::vector<std::string> kestrum;  // the command line, up to its job
  long long dataBytes = 0;           // the set's archive data
  bool setChanged = false;           // a recreate ran since the set was put back
  bool restoreChecked = false;
  std::string rebuiltWrong;  // why the rebuilt catalog's restore is not the tree; empty when it is
  int round = 0;                                      // the round running, from 1
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                  // each step's highest peak, KiB
  std::vector<std::string> missed;                    // the targets missed, in order

  // Times args as the step named name, its output into out: false, the failure
  // printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out) {
    Run run;
    if (!Timed(args, &run, out)) {
      Fail(name + " failed (" + out + ")");
      PrintHead(out, 20);
      return false;
    }
    std::printf("%d: %-34s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }

  std::vector<std::string> With(const std::vector<std::string>& tail) const {
    std::vector<std::string> all = kestrum;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }

  // Seeds the settings folder and the set, backs the tree up into it (untimed),
  // writes the operation documents, and saves the set and settings aside.
  bool Make() {
    settings = base + "/settings", sets = base + "/sets", saved = base + "/saved", runs = base + "/runs";
    setFile = sets + "/" + kSetName + ".kbf";
    for (const std::string& d : {settings, sets, saved}) {
      if (mkdir(d.c_str(), 0755) != 0) {
        Fail("cannot make " + d, errno);
        return false;
      }
    }
    const std::string seed = base + "/seed.txt";
    std::ofstream(seed) << SeedText(base, tree);
    kestrum = {bin + "/kestrum", "--settings", settings};
    if (!bench::Spawn(With({"--seed", seed}), base + "/seed.out")) {
      Fail("the seed was refused (" + base + "/seed.out)");
      return false;
    }
    const double t = bench::Now();
    if (!bench::Spawn(With({"--run", runs + "/" + kBackupName + ".krun"}), base + "/backup.out")) {
      Fail("the backup failed (" + base + "/backup.out)");
      PrintHead(base + "/backup.out", 20);
      return false;
    }
    if ((dataBytes = DataBytes(setFile)) <= 0) {
      Fail("cannot read the data's size in " + setFile);
      return false;
    }
    std::printf("set: %.1f MiB (%.1f MiB of data), backed up in %.1f s (uncompressed)\n",
                double(FileBytes(setFile)) / (1 << 20), double(dataBytes) / (1 << 20), bench::Now() - t);
    if (!bench::WriteOperation(base + "/verify.krun", {{"operation", "verify"}, {"set", kSetName}}) ||
        !bench::WriteOperation(base + "/recreate.krun", {{"operation", "recreate"}, {"set file", setFile}})) {
      Fail("cannot write the operation documents in " + base);
      return false;
    }
    if (!bench::Spawn({"cp", "-a", settings, sets, saved + "/"})) {
      Fail("cannot save the set and settings into " + saved);
      return false;
    }
    tarFile = base + "/tree.tar";
    const double t2 = bench::Now();
    if (!bench::Spawn({"tar", "cf", tarFile, "-C", tree, "."})) {
      Fail("tar cf of the tree failed");
      return false;
    }
    std::printf("tar:  %.1f MiB, made in %.1f s\n", double(FileBytes(tarFile)) / (1 << 20), bench::Now() - t2);
    return true;
  }

  // Puts the saved set and settings back when a recreate changed them.
  bool PutBack() {
    if (!setChanged) return true;
    if (!bench::RemoveAll(settings) || !bench::RemoveAll(sets) ||
        !bench::Spawn({"cp", "-a", saved + "/settings", saved + "/sets", base + "/"})) {
      Fail("cannot put the saved set back from " + saved);
      return false;
    }
    setChanged = false;
    return true;
  }

  bool TarStep() {
    return SetCache({tarFile}, cold) && Time(kTarStep, {"tar", "xOf", tarFile}, "/dev/null");
  }

  bool VerifyStep() {
    const std::string out = base + "/verify.out";
    if (!PutBack() || !SetCache({sets, settings}, cold) || !Time(kVerifyStep, With({"--run", base + "/verify.krun"}), out))
      return false;
    if (round == 1) PrintHead(out, 6);
    return true;
  }

  bool RecatalogStep() {
    const std::string out = base + "/recreate.out";
    if (!PutBack() || !SetCache({sets, settings}, cold)) return false;
    setChanged = true;
    if (!Time(kRecatStep, With({"--run", base + "/recreate.krun"}), out)) return false;
    if (round == 1) PrintHead(out, 6);
    if (const long long kept = DataBytes(setFile); kept != dataBytes) {
      Fail("the recreate left " + std::to_string(kept) + " of the set's " + std::to_string(dataBytes) +
           " bytes of data");
      return false;
    }
    return restoreChecked || CheckRebuilt();
  }

  // Restores the latest snapshot of the rebuilt catalog and compares it with the
  // tree: a mismatch is printed and kept (the timing goes on); false only when the
  // restored folder cannot be removed.
  bool CheckRebuilt() {
    restoreChecked = true;
    const std::string restored = base + "/restored", out = base + "/restore.out", cmp = base + "/treecmp.txt";
    if (!bench::Spawn(With({"--run", runs + "/" + kRestoreName + ".krun"}), out)) {
      rebuiltWrong = "its restore failed";
      std::printf("%-34s NOT as the tree: the restore failed (%s):\n", kRecatStep, out.c_str());
      PrintHead(out, 10);
    } else if (!bench::Spawn({bin + "/treecmp", tree, restored + "/" + kSetName, "--time-step", "100", "--ignore",
                              kIgnored},
                             cmp)) {
      rebuiltWrong = "its restore differs from the tree";
      std::printf("%-34s NOT as the tree; first differences:\n", kRecatStep);
      PrintHead(cmp, 10);
    } else {
      std::printf("%-34s checked: restored as the tree\n", kRecatStep);
    }
    return bench::RemoveAll(restored);
  }

  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  // Ours next to tar's (medians), the ratio against its target, and the peak.
  void Compare(const std::string& ours, double target) {
    const double o = Seconds(ours), t = Seconds(kTarStep);
    const double ratio = t > 0 ? o / t : 0;
    auto peakOf = peaks.find(ours);
    const double peak = peakOf == peaks.end() ? 0 : peakOf->second / 1024.0;
    std::printf("%-34s %8.3f s against %s %8.3f s: %.3fx (target %.2fx: %s)", ours.c_str(), o, kTarStep, t, ratio,
                target, ratio <= target ? "met" : "MISSED");
    if (ratio > target) missed.push_back(ours + " against " + kTarStep);
    std::printf("   peak %.1f MiB (target %.0f: %s)\n", peak, kPeakTarget, peak <= kPeakTarget ? "met" : "MISSED");
    if (peak > kPeakTarget) missed.push_back(ours + " peak");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  bench::TreeBenchOptions options;
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--cold") {
      cold = true;
      continue;
    }
    if (i + 1 == argc) return Fail("an option without its value");
    if (!bench::TakeTreeBenchOption(k, argv[++i], &options)) return Fail("unknown option " + k);
  }
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  Bench b;
  b.cold = cold;
  b.base = work + "/verify-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  std::printf("verify_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  std::printf("page cache: %s\n", cold ? "cold (each input dropped from the cache before its timed run)"
                                         : "warm (each input read whole before its timed run)");
  b.tree = options.tree;
  bool ok = true;
  if (b.tree.empty()) {
    b.tree = b.base + "/tree";
    ok = bench::MakeTree("verify_bench", b.tree, options.spec) == 0;
  }
  ok = ok && b.Make();
  for (int round = 1; ok && round <= options.rounds; ++round) {
    b.round = round;
    ok = round % 2 == 1 ? b.TarStep() && b.VerifyStep() && b.RecatalogStep()
                        : b.RecatalogStep() && b.VerifyStep() && b.TarStep();
    if (ok) std::printf("round %d done, load %s\n", round, bench::Load().c_str());
  }
  if (ok) {
    std::printf("medians of %d rounds (%s cache):\n", options.rounds, cold ? "cold" : "warm");
    b.Compare(kVerifyStep, kVerifyTarget);
    b.Compare(kRecatStep, kRecatTarget);
    std::string list;
    for (const auto& m : b.missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
    if (!b.rebuiltWrong.empty()) {
      Fail("the recreate's catalog is wrong: " + b.rebuiltWrong);
      ok = false;
    }
  }
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", b.base.c_str());
    return 1;
  }
  return bench::RemoveAll(b.base) ? 0 : Fail("cannot remove " + b.base);
}
