// Transfers the session of a generated tree from one file set into a second, empty
// one with the kestrum program (the seeded transfer script, by its run document),
// next to cp of the first set's data file into the same folder; uncompressed and
// compressed (each its own settings folder and pair of sets, both backed up once,
// untimed, without their compare pass). Each command is a child timed up to the end
// of a sync, with its peak memory; same tree, disk and run. Before each transfer the
// second set and the settings folder are put back from a copy saved after the
// backup, so that each round starts from an empty second set. After every transfer
// the second set is verified by an operation document; after each kind's first, its
// latest snapshot is restored from it by an operation document and compared with the
// tree. The first set's data file is read whole (untimed) before each timed command,
// so that each starts with it in the page cache. Rounds alternate which goes first;
// each figure is the median of its rounds.
// Not a test: run by hand, from a Release build.
//   transfer_bench [--mib N (1024)] [--files N] [--seed N] [--rounds N (3)] [--work FOLDER] [--tree FOLDER]
// --work: where the tree, the sets and the copies go (default: the temporary folder);
// deleted afterwards unless a step failed, an existing --tree is kept. kestrum,
// treecmp and peakrun are found beside this program.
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

constexpr double kTarget = 1.5;      // a transfer, times cp of the data file
constexpr double kPeakTarget = 100;  // MiB, every transfer
constexpr char kSetName[] = "Bench";
constexpr char kCopyName[] = "Bench copy";  // the second set
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
constexpr char kTransferName[] = "Transfer bench";
// What the restore from the second set is not compared on: access times (reading
// the source moves them), and the tops' own metadata.
constexpr char kIgnored[] = "atime,top";

int Fail(const std::string& what, int code = 0) { return bench::Fail("transfer_bench", what, code); }

// One pair of sets: the first backed up with or without compression.
struct Kind {
  std::string label;  // "plain" or "compressed"
  bool compressed = false;
  std::string folder, settings, setFile, copies, copyFile, saved, runs;
  long long dataBytes = 0;  // the first set's archive data
  bool restoreChecked = false;
  std::string transferStep() const { return "kestrum transfer " + label; }
  std::string cpStep() const { return "cp + sync " + label; }
};

// The seed file text of kind over tree: the set, its scripts and the transfer
// into the second set.
std::string SeedText(const Kind& k, const std::string& tree) {
  std::ostringstream s;
  s << "set name = " << kSetName << "\n"
    << "set file = " << k.setFile << "\n"
    << "source folder = " << tree << "\n"
    << "backup name = " << kBackupName << "\n"
    << "restore name = " << kRestoreName << "\n"
    << "restore folder = " << k.folder << "/restored\n"
    << "documents = " << k.runs << "\n"
    << "compression = " << (k.compressed ? "yes" : "no") << "\n"
    << "verify = no\n"
    << "transfer name = " << kTransferName << "\n"
    << "transfer set name = " << kCopyName << "\n"
    << "transfer set file = " << k.copyFile << "\n";
  return s.str();
}

struct Bench {
  std::string bin;   // where kestrum and treecmp are
  std::string base;  // the working folder
  std::string tree;
  std::vector<Kind> kinds;
  int round = 0;                                     // the round running, from 1
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                 // each step's highest peak, KiB
  std::vector<std::string> missed;                   // the targets missed, in order

  std::vector<std::string> Kestrum(const Kind& k, const std::string& document) const {
    return {bin + "/kestrum", "--settings", k.settings, "--run", document};
  }

  // Prints that what failed and the first lines of its output out: false.
  static bool Failed(const std::string& what, const std::string& out) {
    Fail(what + " failed (" + out + ")");
    bench::PrintHead(out, 20);
    return false;
  }

  // Runs args untimed, its output into out: false, the failure printed, when it failed.
  bool Step(const std::string& what, const std::vector<std::string>& args, const std::string& out) {
    return bench::Spawn(args, out) || Failed(what, out);
  }

  // Times args as the step named name, its output into out, the first set's data
  // file read whole first (untimed).
  bool Time(const Kind& k, const std::string& name, const std::vector<std::string>& args, const std::string& out) {
    std::string why;
    if (!bench::SetCache({k.setFile}, false, &why)) {
      Fail(why);
      return false;
    }
    bench::Run run;
    if (!bench::Timed(args, &run, out)) return Failed(name, out);
    std::printf("%d: %-28s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }

  // Seeds kind's settings folder and sets, backs the tree up into the first set
  // (untimed), writes the operation documents on the second, and saves the second
  // set and the settings aside.
  bool Make(Kind* k) {
    k->folder = base + "/" + k->label;
    k->settings = k->folder + "/settings", k->copies = k->folder + "/copies", k->saved = k->folder + "/saved";
    k->runs = k->folder + "/runs";
    k->setFile = k->folder + "/sets/" + kSetName + ".kbf";
    k->copyFile = k->copies + "/" + kCopyName + ".kbf";
    for (const std::string& d : {k->folder, k->settings, k->folder + "/sets", k->copies, k->saved}) {
      if (mkdir(d.c_str(), 0755) != 0) {
        Fail("cannot make " + d, errno);
        return false;
      }
    }
    const std::string seed = k->folder + "/seed.txt";
    std::ofstream(seed) << SeedText(*k, tree);
    if (!Step("the seed", {bin + "/kestrum", "--settings", k->settings, "--seed", seed}, k->folder + "/seed.out"))
      return false;
    const double t = bench::Now();
    if (!Step("the backup", Kestrum(*k, k->runs + "/" + kBackupName + ".krun"), k->folder + "/backup.out"))
      return false;
    if ((k->dataBytes = bench::DataBytes(k->setFile)) <= 0) {
      Fail("cannot read the data's size in " + k->setFile);
      return false;
    }
    std::printf("%-10s set: %.1f MiB (%.1f MiB of data), backed up in %.1f s\n", k->label.c_str(),
                double(bench::FileBytes(k->setFile)) / (1 << 20), double(k->dataBytes) / (1 << 20),
                bench::Now() - t);
    if (!bench::WriteOperation(k->folder + "/verify.krun", {{"operation", "verify"}, {"set", kCopyName}}) ||
        !bench::WriteOperation(k->folder + "/restore.krun", {{"operation", "restore"},
                                                             {"set", kCopyName},
                                                             {"snapshot", "latest"},
                                                             {"destination", k->folder + "/restored"},
                                                             {"mode", "new folder"}})) {
      Fail("cannot write the operation documents in " + k->folder);
      return false;
    }
    if (!bench::Spawn({"cp", "-a", k->settings, k->copies, k->saved + "/"})) {
      Fail("cannot save the second set and the settings into " + k->saved);
      return false;
    }
    return true;
  }

  // Puts the empty second set and the settings back from the saved copy.
  bool PutBack(const Kind& k) {
    if (bench::RemoveAll(k.settings) && bench::RemoveAll(k.copies) &&
        bench::Spawn({"cp", "-a", k.saved + "/settings", k.saved + "/copies", k.folder + "/"}))
      return true;
    Fail("cannot put the second set back from " + k.saved);
    return false;
  }

  bool CpStep(const Kind& k) {
    const std::string copy = k.folder + "/sets/cp.kbf";
    return Time(k, k.cpStep(), {"cp", k.setFile, copy}, "/dev/null") && bench::RemoveAll(copy);
  }

  // The transfer, then the second set's verify (and once its restore), untimed.
  bool TransferStep(Kind* k) {
    const std::string out = k->folder + "/transfer.out";
    if (!PutBack(*k) || !Time(*k, k->transferStep(), Kestrum(*k, k->runs + "/" + kTransferName + ".krun"), out))
      return false;
    if (round == 1) bench::PrintHead(out, 6);
    const long long copied = bench::DataBytes(k->copyFile);
    std::printf("   %s: %.1f MiB of data in the second set (the first's %.1f MiB)\n", k->label.c_str(),
                double(copied) / (1 << 20), double(k->dataBytes) / (1 << 20));
    if (copied <= 0) {
      Fail("the transfer left no data in " + k->copyFile);
      return false;
    }
    if (!Step("the second set's verify", Kestrum(*k, k->folder + "/verify.krun"), k->folder + "/verify.out"))
      return false;
    std::printf("   %s: the second set verified\n", k->label.c_str());
    return k->restoreChecked || CheckRestore(k);
  }

  // Restores the second set's latest snapshot and compares it with the tree.
  bool CheckRestore(Kind* k) {
    k->restoreChecked = true;
    const std::string restored = k->folder + "/restored", cmp = k->folder + "/treecmp.txt";
    if (!Step("the restore from the second set", Kestrum(*k, k->folder + "/restore.krun"), k->folder + "/restore.out"))
      return false;
    if (!bench::Spawn({bin + "/treecmp", tree, restored + "/" + kCopyName, "--time-step", "100", "--ignore",
                       kIgnored},
                      cmp)) {
      Fail("the restore from the second set differs from the tree (" + cmp + "); first differences:");
      bench::PrintHead(cmp, 20);
      return false;
    }
    std::printf("   %s: restored from the second set as the tree\n", k->label.c_str());
    return bench::RemoveAll(restored + "/" + kCopyName);
  }

  bool Round() {
    const bool oursFirst = round % 2 == 1;
    for (Kind& k : kinds) {
      const bool ok = oursFirst ? TransferStep(&k) && CpStep(k) : CpStep(k) && TransferStep(&k);
      if (!ok) return false;
    }
    return true;
  }

  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  // Each transfer next to its cp (medians), the ratio against its target, and the peak.
  void Summary() {
    std::printf("medians of %d round(s):\n", round);
    for (const Kind& k : kinds) {
      const std::string ours = k.transferStep();
      const double o = Seconds(ours), c = Seconds(k.cpStep());
      const double ratio = c > 0 ? o / c : 0;
      const double peak = peaks[ours] / 1024.0;
      std::printf("%-28s %8.3f s against %s %8.3f s: %.2fx (target %.2fx: %s)", ours.c_str(), o,
                  k.cpStep().c_str(), c, ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
      if (ratio > kTarget) missed.push_back(ours + " against cp");
      std::printf("   peak %.1f MiB (target %.0f: %s)\n", peak, kPeakTarget, peak <= kPeakTarget ? "met" : "MISSED");
      if (peak > kPeakTarget) missed.push_back(ours + " peak");
    }
    std::string list;
    for (const auto& m : missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  bench::TreeBenchOptions options;
  options.rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 == argc) return Fail("an option without its value");
    if (!bench::TakeTreeBenchOption(k, argv[++i], &options)) return Fail("unknown option " + k);
  }
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  Bench b;
  b.base = work + "/transfer-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  std::printf("transfer_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  b.tree = options.tree;
  bool ok = true;
  if (b.tree.empty()) {
    b.tree = b.base + "/tree";
    ok = bench::MakeTree("transfer_bench", b.tree, options.spec) == 0;
  }
  b.kinds.resize(2);
  b.kinds[0].label = "plain";
  b.kinds[1].label = "compressed", b.kinds[1].compressed = true;
  for (Kind& k : b.kinds) ok = ok && b.Make(&k);
  for (b.round = 1; ok && b.round <= options.rounds; ++b.round) {
    ok = b.Round();
    if (ok) std::printf("round %d done, load %s\n", b.round, bench::Load().c_str());
  }
  --b.round;
  if (ok) b.Summary();
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", b.base.c_str());
    return 1;
  }
  if (!bench::RemoveAll(b.base)) return Fail("cannot remove " + b.base);
  return b.missed.empty() ? 0 : 3;
}
