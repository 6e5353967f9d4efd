// Backs up a generated tree with the kestrum program into a file storage set and
// restores it, uncompressed and compressed, next to tar cf / tar xf and tar czf /
// tar xzf (gzip, installed everywhere) on the same tree and disk in the same run.
// Each command is a child timed up to the end of a sync, with its peak memory;
// each restore is compared with the tree. Rounds alternate which of the two goes
// first, and each figure is the median of its rounds. The compressed passes run
// once more on 2 cores (taskset -c 0,1 on kestrum, tar as it is). Before the
// rounds, once and untimed, the system calls of each file: a backup and a restore
// (uncompressed), tar cf and tar xf under strace -f -c over a tree of 2000 files
// (as dense as --mib and --files make the timed tree) and over a tree of one of
// its files, the difference over 1999. Not a test: run by hand, from a Release
// build (its figures are the program's, not a sanitizer's).
//   backup_bench [--mib N] [--files N] [--seed N] [--rounds N (5)] [--work FOLDER] [--tree FOLDER]
//                [--baseline FOLDER] [--no-strace | --strace-only]
// --baseline: a folder holding another build's kestrum (an earlier version, say),
// run in the same rounds on the same tree (and counted the same way); its medians
// are compared with ours.
// --work: where the tree, the sets, the archives and the restores go (default: the
// temporary folder); deleted afterwards unless a step failed, an existing --tree
// is kept. kestrum, treecmp and peakrun are found beside this program.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"

namespace {

using bench::CallCounts;
using bench::Run;
using bench::Timed;

constexpr double kPeakTarget = 100;   // MiB, every kestrum run
constexpr double kCallTarget = 25;    // system calls a file, backup and restore
constexpr unsigned kCallFiles = 2000;  // files of the tree the calls are counted on
constexpr char kCores[] = "0,1";       // the cores of the 2-core passes
constexpr char kSetName[] = "Bench";
constexpr char kBackupName[] = "Back up bench";
constexpr char kRestoreName[] = "Restore bench";
// What a restore is not compared on: access times (reading the source moves
// them), and the tops' own metadata (a restore makes a new top folder).
constexpr char kIgnored[] = "atime,top";

int Fail(const std::string& what, int code = 0) { return bench::Fail("backup_bench", what, code); }

// The seed file text for one kestrum pass over tree in folder.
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

// The regular file of tree with one name whose length is nearest its files'
// mean (the first by path of equals): empty when it has none.
std::string MeanFile(const std::string& tree) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, uintmax_t>> files;
  uintmax_t bytes = 0;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->hard_link_count(ec) != 1) continue;
    files.emplace_back(it->path().string(), it->file_size(ec));
    bytes += files.back().second;
  }
  if (ec || files.empty()) return "";
  const uintmax_t mean = bytes / files.size();
  auto off = [mean](uintmax_t n) { return n > mean ? n - mean : mean - n; };
  std::sort(files.begin(), files.end());
  return std::min_element(files.begin(), files.end(), [&](const auto& a, const auto& b) {
           return off(a.second) < off(b.second);
         })->first;
}

// The calls a file: the count over the tree of kCallFiles files less that over
// the tree of one, over the files between.
double PerFile(long many, long one) { return double(many - one) / double(kCallFiles - 1); }

long CallsOf(const CallCounts& c, const std::string& name) {
  auto it = c.calls.find(name);
  return it == c.calls.end() ? 0 : it->second;
}

// Which kestrum a pass runs: ours, the baseline's, ours on 2 cores.
enum class Who { kOurs, kBaseline, kTwoCores };

struct Bench {
  std::string bin;   // where kestrum and treecmp are
  std::string baseline;  // where another kestrum is, run in the same rounds; empty for none
  std::string base;  // the working folder
  std::string tree;
  int round = 0;                                      // the round running, from 1
  std::map<std::string, std::vector<double>> times;  // each step's seconds, a round each
  std::map<std::string, long> peaks;                  // each step's highest peak, KiB
  std::vector<std::string> missed;                    // the targets missed, in order

  void Missed(const std::string& what) {
    if (std::find(missed.begin(), missed.end(), what) == missed.end()) missed.push_back(what);
  }

  // Times args as the step named name, its output into out when given: false, the
  // failure printed, when it failed.
  bool Time(const std::string& name, const std::vector<std::string>& args, const std::string& out = "") {
    Run run;
    if (!Timed(args, &run, out)) {
      Fail(name + " failed" + (out.empty() ? "" : " (" + out + ")"));
      return false;
    }
    std::printf("%d: %-34s %8.3f s   peak %7.1f MiB\n", round, name.c_str(), run.seconds, run.peakKiB / 1024.0);
    times[name].push_back(run.seconds);
    peaks[name] = std::max(peaks[name], run.peakKiB);
    return true;
  }

  // Compares the restore in copy with source (the tree when empty): false, with the
  // first differences printed, when they differ.
  bool Check(const std::string& what, const std::string& copy, const std::string& source = "") {
    const std::string out = base + "/treecmp.txt";
    if (bench::Spawn({bin + "/treecmp", source.empty() ? tree : source, copy, "--time-step", "100", "--ignore",
                      kIgnored},
                     out)) {
      std::printf("%-34s checked: as the tree\n", what.c_str());
      return true;
    }
    Fail(what + " does not match the tree (" + copy + "); first differences:");
    bench::PrintHead(out, 20);
    return false;
  }

  // Makes folder and seeds a settings folder and set in it for the kestrum in
  // programs over source: false, the failure printed, when it cannot; *kestrum the
  // command line to run it.
  bool Seed(const std::string& folder, const std::string& programs, const std::string& source, bool compression,
            std::vector<std::string>* kestrum) {
    const std::string settings = folder + "/settings", seed = folder + "/seed.txt";
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir(settings.c_str(), 0755) != 0 ||
        mkdir((folder + "/sets").c_str(), 0755) != 0) {
      Fail("cannot make " + folder, errno);
      return false;
    }
    std::ofstream(seed) << SeedText(folder, source, compression);
    *kestrum = {programs + "/kestrum", "--settings", settings};
    std::vector<std::string> seeding = *kestrum;
    seeding.insert(seeding.end(), {"--seed", seed});
    if (!bench::Spawn(seeding, folder + "/seed.out")) {
      Fail("the seed was refused (" + folder + "/seed.out)");
      return false;
    }
    return true;
  }

  // One kestrum pass: seed a fresh settings folder and set, back up, restore, check.
  bool Kestrum(bool compression, Who who = Who::kOurs) {
    const std::string kind = compression ? "compressed" : "uncompressed";
    const std::string label = who == Who::kBaseline ? "baseline" : "kestrum";
    const std::string cores = who == Who::kTwoCores ? " 2 cores" : "";
    const std::string folder = base + "/" + label + (who == Who::kTwoCores ? "2" : "") + "-" + kind;
    std::vector<std::string> kestrum;
    if (!Seed(folder, who == Who::kBaseline ? baseline : bin, tree, compression, &kestrum)) return false;
    if (who == Who::kTwoCores) kestrum.insert(kestrum.begin(), {"taskset", "-c", kCores});
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    const std::string runs = folder + "/runs/";
    if (!Time(label + " backup " + kind + cores, with({"--run", runs + kBackupName + ".krun"}),
              folder + "/backup.out") ||
        !Time(label + " restore " + kind + cores, with({"--run", runs + kRestoreName + ".krun"}),
              folder + "/restore.out") ||
        !Check(label + " restore " + kind + cores, folder + "/restored/" + kSetName))
      return false;
    std::printf("%-34s set of %.1f MiB\n", (label + " " + kind + cores).c_str(),
                double(bench::FileBytes(folder + "/sets/" + kSetName + ".kbf")) / (1 << 20));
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
    std::printf("%-34s archive of %.1f MiB\n", ("tar " + c).c_str(), double(bench::FileBytes(archive)) / (1 << 20));
    return bench::RemoveAll(dest) && bench::RemoveAll(archive);
  }

  // Counts args as the step named name into *counts: false, the failure printed,
  // when it failed.
  bool Count(const std::string& name, const std::vector<std::string>& args, CallCounts* counts,
             const std::string& out = "") {
    const std::string summary = base + "/calls.txt";
    if (bench::Counted(args, summary, counts, out)) return true;
    Fail(name + " failed under strace (" + summary + (out.empty() ? "" : ", " + out) + ")");
    return false;
  }

  // A kestrum backup and restore (uncompressed) of source under strace, the
  // restore checked: false, the failure printed, when a step failed.
  bool CountKestrum(const std::string& label, const std::string& programs, const std::string& source,
                    CallCounts* backup, CallCounts* restore) {
    const std::string folder = base + "/calls-kestrum";
    std::vector<std::string> kestrum;
    if (!Seed(folder, programs, source, false, &kestrum)) return false;
    auto with = [&](const std::string& run) {
      std::vector<std::string> all = kestrum;
      all.insert(all.end(), {"--run", folder + "/runs/" + run + ".krun"});
      return all;
    };
    return Count(label + " backup", with(kBackupName), backup, folder + "/backup.out") &&
           Count(label + " restore", with(kRestoreName), restore, folder + "/restore.out") &&
           Check(label + " restore (counted)", folder + "/restored/" + kSetName, source) &&
           bench::RemoveAll(folder);
  }

  // tar cf and tar xf of source under strace, the extract checked.
  bool CountTar(const std::string& source, CallCounts* create, CallCounts* extract) {
    const std::string archive = base + "/calls.tar", dest = base + "/calls-tar";
    if (mkdir(dest.c_str(), 0755) != 0) {
      Fail("cannot make " + dest, errno);
      return false;
    }
    return Count("tar cf", {"tar", "cf", archive, "--xattrs", "--acls", "-C", source, "."}, create) &&
           Count("tar xf", {"tar", "xf", archive, "--xattrs", "--acls", "-C", dest}, extract) &&
           Check("tar xf (counted)", dest, source) && bench::RemoveAll(dest) && bench::RemoveAll(archive);
  }

  // One command's calls a file: in all, without futex, and its ten most frequent
  // calls; against the target when it has one.
  void PrintPerFile(const std::string& name, const CallCounts& many, const CallCounts& one, bool target) {
    const double all = PerFile(many.total, one.total);
    const double futex = PerFile(CallsOf(many, "futex"), CallsOf(one, "futex"));
    std::printf("%-34s %6.1f calls a file, %6.1f without futex", name.c_str(), all, all - futex);
    if (target) {
      std::printf(" (target %.0f: %s)", kCallTarget, all <= kCallTarget ? "met" : "MISSED");
      if (all > kCallTarget) Missed(name + " calls a file");
    }
    std::vector<std::pair<double, std::string>> calls;
    std::set<std::string> names;
    for (const auto& c : many.calls) names.insert(c.first);
    for (const auto& c : one.calls) names.insert(c.first);
    for (const auto& n : names) calls.emplace_back(PerFile(CallsOf(many, n), CallsOf(one, n)), n);
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::printf("\n    top 10:");
    for (size_t i = 0; i < calls.size() && i < 10; ++i)
      std::printf("%s %s %.2f", i ? "," : "", calls[i].second.c_str(), calls[i].first);
    std::printf("\n");
  }

  // The system calls a file of a backup and a restore, ours (and the baseline's)
  // and tar's, over a tree of kCallFiles files as dense as spec's and a tree of
  // one of its files: false, the failure printed, when a step failed.
  bool Calls(const bench::TreeSpec& spec) {
    bench::TreeSpec calls = spec;
    calls.files = kCallFiles;
    calls.bytes = std::max<uint64_t>(uint64_t(kCallFiles) << 10, spec.bytes / spec.files * kCallFiles);
    std::printf("system calls a file (strace -f -c; uncompressed; the tree of %u files less the tree of one "
                "of its files, over %u):\n",
                kCallFiles, kCallFiles - 1);
    const std::string many = base + "/calls-tree", one = base + "/calls-one";
    if (bench::MakeTree("backup_bench", many, calls) != 0) return false;
    const std::string file = MeanFile(many);
    if (file.empty() || mkdir(one.c_str(), 0755) != 0 || !bench::Spawn({"cp", "-p", file, one + "/"})) {
      Fail("cannot copy a file of " + many + " into " + one);
      return false;
    }
    std::printf("tree of one: %s, %.1f KiB\n", file.substr(many.size() + 1).c_str(),
                double(bench::FileBytes(file)) / 1024);
    struct Counts {
      CallCounts backup, restore;
    };
    std::vector<std::pair<std::string, std::string>> kestrums = {{"kestrum", bin}};
    if (!baseline.empty()) kestrums.emplace_back("baseline", baseline);
    std::vector<std::pair<Counts, Counts>> counts(kestrums.size());  // many, one
    Counts tarMany, tarOne;
    for (size_t i = 0; i < kestrums.size(); ++i)
      if (!CountKestrum(kestrums[i].first, kestrums[i].second, many, &counts[i].first.backup,
                        &counts[i].first.restore) ||
          !CountKestrum(kestrums[i].first, kestrums[i].second, one, &counts[i].second.backup,
                        &counts[i].second.restore))
        return false;
    if (!CountTar(many, &tarMany.backup, &tarMany.restore) || !CountTar(one, &tarOne.backup, &tarOne.restore))
      return false;
    for (size_t i = 0; i < kestrums.size(); ++i) {
      const bool ours = i == 0;
      PrintPerFile(kestrums[i].first + " backup", counts[i].first.backup, counts[i].second.backup, ours);
      PrintPerFile(kestrums[i].first + " restore", counts[i].first.restore, counts[i].second.restore, ours);
    }
    PrintPerFile("tar cf", tarMany.backup, tarOne.backup, false);
    PrintPerFile("tar xf", tarMany.restore, tarOne.restore, false);
    return bench::RemoveAll(many) && bench::RemoveAll(one);
  }

  // The median seconds of a step's rounds.
  double Seconds(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : bench::Median(it->second);
  }

  // Ours next to tar's (medians), the ratio, and against its target when it has
  // one (above 0).
  void Compare(const std::string& ours, const std::string& tar, double target) {
    const double o = Seconds(ours), t = Seconds(tar);
    const double ratio = t > 0 ? o / t : 0;
    auto peakOf = peaks.find(ours);
    const double peak = peakOf == peaks.end() ? 0 : peakOf->second / 1024.0;
    std::printf("%-34s %8.3f s against %-7s %8.3f s: %.3fx", ours.c_str(), o, tar.c_str(), t, ratio);
    if (target > 0) {
      std::printf(" (target %.2fx: %s)", target, ratio <= target ? "met" : "MISSED");
      if (ratio > target) Missed(ours + " against " + tar);
    }
    std::printf("   peak %.1f MiB (target %.0f: %s)\n", peak, kPeakTarget, peak <= kPeakTarget ? "met" : "MISSED");
    if (peak > kPeakTarget) Missed(ours + " peak");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  bench::TreeBenchOptions options;
  std::string baseline;
  bool strace = true, straceOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--no-strace") {
      strace = false;
      continue;
    }
    if (k == "--strace-only") {
      straceOnly = true;
      continue;
    }
    if (i + 1 == argc) return Fail("an option without its value");
    const std::string v = argv[++i];
    if (k == "--baseline") {
      baseline = v;
      continue;
    }
    if (!bench::TakeTreeBenchOption(k, v, &options)) return Fail("unknown option " + k);
  }
  if (!strace && straceOnly) return Fail("--no-strace and --strace-only together");
  if (!baseline.empty() && access((baseline + "/kestrum").c_str(), X_OK) != 0)
    return Fail("no kestrum program in " + baseline, errno);
  std::string work = options.work;
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  Bench b;
  b.baseline = baseline;
  b.base = work + "/backup-bench-XXXXXX";
  if (!mkdtemp(b.base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  b.bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, b.base);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("backup_bench: %ld cores, load %s\n", cores, bench::Load().c_str());
  std::printf("restores compared on everything but: %s (times to 100 ns)\n", kIgnored);
  bool ok = true;
  if (strace && bench::FindProgram("strace").empty()) {
    std::printf("system calls a file: not counted, strace is not on the PATH\n");
    if (straceOnly) {
      Fail("--strace-only without strace");
      ok = false;
    }
  } else if (strace) {
    ok = b.Calls(options.spec);
  }
  // The 2-core passes: taskset on the PATH and cores 0 and 1 this process may use.
  bool twoCores = !straceOnly;
  if (twoCores && bench::FindProgram("taskset").empty()) {
    std::printf("2 cores: not run, taskset is not on the PATH\n");
    twoCores = false;
  } else if (twoCores && !bench::Spawn({"taskset", "-c", kCores, "true"})) {
    std::printf("2 cores: not run, taskset -c %s refused\n", kCores);
    twoCores = false;
  }
  b.tree = options.tree;
  int rc = 0;
  if (ok && !straceOnly && b.tree.empty()) {
    b.tree = b.base + "/tree";
    rc = bench::MakeTree("backup_bench", b.tree, options.spec);
  }
  // An untimed read of the whole tree warms the cache for both.
  if (ok && !straceOnly) {
    ok = rc == 0 && bench::Spawn({b.bin + "/treecmp", b.tree, b.tree}, b.base + "/warm.txt");
    if (rc == 0 && !ok) Fail("cannot read the tree " + b.tree);
  }
  const int rounds = straceOnly ? 0 : options.rounds;
  for (int round = 1; ok && round <= rounds; ++round) {
    b.round = round;
    const bool tarFirst = round % 2 == 1;
    for (bool compression : {false, true}) {
      // On 2 cores after ours when tar goes first, else before, so that it changes
      // places with tar too.
      const bool two = compression && twoCores;
      ok = ok && (tarFirst ? b.Tar(compression) && b.Kestrum(compression) && (!two || b.Kestrum(true, Who::kTwoCores))
                           : (!two || b.Kestrum(true, Who::kTwoCores)) && b.Kestrum(compression) && b.Tar(compression));
      // The baseline between the two, so that each round changes who runs first.
      if (ok && !baseline.empty()) ok = b.Kestrum(compression, Who::kBaseline);
    }
    if (ok) std::printf("round %d done, load %s\n", round, bench::Load().c_str());
  }
  if (ok && rounds > 0) {
    std::printf("medians of %d rounds%s:\n", rounds, twoCores ? " (\"2 cores\": kestrum under taskset -c 0,1)" : "");
    b.Compare("kestrum backup uncompressed", "tar cf", 1.2);
    b.Compare("kestrum restore uncompressed", "tar xf", 1.4);
    const struct {
      const char *ours, *tar;
      double target;
    } kCompressed[] = {
        {"kestrum backup compressed", "tar czf", 0.5},
        {"kestrum backup compressed", "tar cf", 2.0},
        {"kestrum restore compressed", "tar xzf", 0},
        {"kestrum restore compressed", "tar xf", 1.8},
    };
    for (const auto& c : kCompressed) {
      b.Compare(c.ours, c.tar, c.target);
      if (twoCores) b.Compare(std::string(c.ours) + " 2 cores", c.tar, 0);
    }
    if (!baseline.empty()) {
      std::printf("against the baseline kestrum in %s:\n", baseline.c_str());
      for (const char* step : {"backup uncompressed", "restore uncompressed", "backup compressed", "restore compressed"})
        b.Compare(std::string("kestrum ") + step, std::string("baseline ") + step, 0);
    }
  }
  if (ok) {
    std::string list;
    for (const auto& m : b.missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("targets: %s\n", list.empty() ? "every one met" : ("MISSED: " + list).c_str());
  }
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", b.base.c_str());
    return 1;
  }
  return bench::RemoveAll(b.base) ? 0 : Fail("cannot remove " + b.base);
}
