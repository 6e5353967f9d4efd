// Backs up a generated tree with the kestrum program into a tape set on a tape drive
// of a tgtd of its own (tgtdtape.h: the tape image on the same disk as the tree,
// reached over iSCSI on 127.0.0.1) and restores it, next to tar cf of the tree into
// a file on that disk and tar xf of it, in the same run. Uncompressed, without the
// backup's compare pass, as tar. Each command is a child timed up to the end of a
// sync, with its peak memory (the kestrum process's maximum resident set, through
// peakrun); each restore is compared with the tree. Each round seeds a fresh
// settings folder and tape set onto a fresh blank tape; rounds alternate which of
// the two goes first, and each figure is the median of its rounds. tgtd is ended by
// its pid at the end, whether or not a step failed. Not a test: run by hand, from a
// Release build.
//   tape_bench [--mib N (1024)] [--files N] [--seed N] [--rounds N (3)] [--work FOLDER] [--tree FOLDER]
// --work: where the tree, the tape image, the archive and the restores go (default:
// the temporary folder); deleted afterwards unless a step failed, an existing --tree
// is kept. kestrum, treecmp and peakrun are found beside this program.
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
#include "bench/tgtdtape.h"
#include "bench/treegen.h"

namespace {

constexpr double kTarget = 2.0;      // backup and restore, times tar cf and tar xf
constexpr double kPeakTarget = 100;  // MiB, every kestrum run
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
// What a restore is not compared on: access times (reading the source moves
// them), and the tops' own metadata (a restore makes a new top folder).
constexpr char kIgnored[] = "atime,top";
const std::vector<std::string> kTarMeta = {"--xattrs", "--acls"};

int Fail(const std::string& what, int code = 0) { return bench::Fail("tape_bench", what, code); }

// The tape's capacity for a tree of bytes: its data, an eighth more for the
// archive's own records, and 64 MiB.
unsigned TapeMiB(uint64_t bytes) { return unsigned((bytes + bytes / 8) >> 20) + 64; }

struct Bench {
  std::string bin;   // where kestrum and treecmp are
  std::string base;  // the working folder
  std::string tree;
  bench::TapeTarget tape;
  int round = 0;                                     // the round running, from 1
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                 // each step's highest peak, KiB
  std::vector<std::string> missed;                   // the targets missed, in order

  // Times args as the step named name, its output into out when given: false, the
  // failure and the output's first lines printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out = "") {
    bench::Run run;
    if (!bench::Timed(args, &run, out)) {
      Fail(name + " failed" + (out.empty() ? "" : " (" + out + ")"));
      if (!out.empty()) bench::PrintHead(out, 20);
      return false;
    }
    std::printf("%d: %-24s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }

  // Compares the restore in copy with the tree: false, with the first differences
  // printed, when they differ.
  bool Check(const std::string& what, const std::string& copy) {
    const std::string out = base + "/treecmp.txt";
    if (bench::Spawn({bin + "/treecmp", tree, copy, "--time-step", "100", "--ignore", kIgnored}, out)) {
      std::printf("%-27s checked: as the tree\n", what.c_str());
      return true;
    }
    Fail(what + " does not match the tree (" + copy + "); first differences:");
    bench::PrintHead(out, 20);
    return false;
  }

  // A fresh settings folder (the target's scsi.txt in it) and tape set on a fresh
  // tape, backed up and restored, the restore checked.
  bool Kestrum() {
    std::string why;
    if (round > 1 && !bench::TapeTargetNewTape(&tape, &why)) {
      Fail(why);
      return false;
    }
    const std::string folder = base + "/kestrum", settings = folder + "/settings", seed = folder + "/seed.txt";
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0 ||
        !bench::Spawn({"cp", tape.folder + "/settings/scsi.txt", settings + "/"})) {
      Fail("cannot make " + folder, errno);
      return false;
    }
    std::ofstream(seed) << "set name = " << kSetName << "\n"
                        << "set kind = tape\n"
                        << "set file = " << folder << "/sets/" << kSetName << ".kbc\n"
                        << "source folder = " << tree << "\n"
                        << "backup name = " << kBackupName << "\n"
                        << "restore name = " << kRestoreName << "\n"
                        << "restore folder = " << folder << "/restored\n"
                        << "documents = " << folder << "/runs\n"
                        << "compression = no\n"
                        << "verify = no\n";
    const std::vector<std::string> kestrum = {bin + "/kestrum", "--settings", settings};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    if (!bench::Spawn(with({"--seed", seed}), folder + "/seed.out")) {
      Fail("the seed was refused (" + folder + "/seed.out)");
      bench::PrintHead(folder + "/seed.out", 20);
      return false;
    }
    const std::string runs = folder + "/runs/";
    if (!Time("kestrum backup", with({"--run", runs + kBackupName + ".krun"}), folder + "/backup.out") ||
        !Time("kestrum restore", with({"--run", runs + kRestoreName + ".krun"}), folder + "/restore.out") ||
        !Check("kestrum restore", folder + "/restored/" + kSetName))
      return false;
    std::printf("%-27s tape written: %.1f MiB\n", "kestrum backup", double(bench::FileBytes(tape.image)) / (1 << 20));
    return bench::RemoveAll(folder);
  }

  // tar cf of the tree into a file beside the tape, tar xf into a fresh folder, checked.
  bool Tar() {
    const std::string archive = base + "/tree.tar", dest = base + "/tar-restore";
    std::vector<std::string> create = {"tar", "cf", archive}, extract = {"tar", "xf", archive};
    create.insert(create.end(), kTarMeta.begin(), kTarMeta.end());
    extract.insert(extract.end(), kTarMeta.begin(), kTarMeta.end());
    create.insert(create.end(), {"-C", tree, "."});
    extract.insert(extract.end(), {"-C", dest});
    if (mkdir(dest.c_str(), 0755) != 0) {
      Fail("cannot make " + dest, errno);
      return false;
    }
    if (!Time("tar cf", create) || !Time("tar xf", extract) || !Check("tar xf", dest)) return false;
    std::printf("%-27s archive of %.1f MiB\n", "tar cf", double(bench::FileBytes(archive)) / (1 << 20));
    return bench::RemoveAll(dest) && bench::RemoveAll(archive);
  }

  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  // Ours next to tar's (medians), the ratio against the target, and the peak.
  void Compare(const std::string& ours, const std::string& tar) {
    const double o = Seconds(ours), t = Seconds(tar);
    const double ratio = t > 0 ? o / t : 0;
    const double peak = peaks[ours] / 1024.0;
    std::printf("%-16s %8.3f s against %-6s %8.3f s: %.2fx (target %.1fx: %s)", ours.c_str(), o, tar.c_str(), t,
                ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
    if (ratio > kTarget) missed.push_back(ours + " against " + tar);
    std::printf("   peak %.1f MiB (target %.0f: %s; %s %.1f MiB)\n", peak, kPeakTarget,
                peak <= kPeakTarget ? "met" : "MISSED", tar.c_str(), peaks[tar] / 1024.0);
    if (peak > kPeakTarget) missed.push_back(ours + " peak");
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
  b.base = work + "/tape-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  std::printf("tape_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  std::printf("restores compared on everything but: %s (times to 100 ns)\n", kIgnored);
  b.tree = options.tree;
  bool ok = true;
  if (b.tree.empty()) {
    b.tree = b.base + "/tree";
    ok = bench::MakeTree("tape_bench", b.tree, options.spec) == 0;
  }
  // An untimed read of the whole tree warms the cache for both.
  if (ok && !bench::Spawn({b.bin + "/treecmp", b.tree, b.tree}, b.base + "/warm.txt")) {
    Fail("cannot read the tree " + b.tree);
    ok = false;
  }
  std::string why;
  const unsigned mib = TapeMiB(options.spec.bytes);
  if (ok && !bench::TapeTargetStart(b.base + "/tgtd", mib, &b.tape, &why)) {
    Fail(why);
    ok = false;
  }
  if (ok)
    std::printf("tgtd %d on 127.0.0.1:%d: a tape drive, a blank tape of %u MiB in %s\n", int(b.tape.pid),
                b.tape.port, mib, b.tape.image.c_str());
  for (b.round = 1; ok && b.round <= options.rounds; ++b.round) {
    ok = b.round % 2 == 1 ? b.Tar() && b.Kestrum() : b.Kestrum() && b.Tar();
    if (ok) std::printf("round %d done, load %s\n", b.round, bench::Load().c_str());
  }
  --b.round;
  bench::TapeTargetStop(&b.tape);
  if (ok) {
    std::printf("medians of %d round(s):\n", b.round);
    b.Compare("kestrum backup", "tar cf");
    b.Compare("kestrum restore", "tar xf");
    std::string list;
    for (const auto& m : b.missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
  }
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", b.base.c_str());
    return 1;
  }
  if (!bench::RemoveAll(b.base)) return Fail("cannot remove " + b.base);
  return b.missed.empty() ? 0 : 3;
}
