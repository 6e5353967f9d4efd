// Backs up a generated tree through the whole chain (the host volume's backup
// streams, the source stage, the archive writer, the device output stage and the
// file device) into a file set's data file, uncompressed, next to tar cf of the
// same tree into a file. Rounds alternate which goes first; each run is a child
// process timed up to the end of a sync, and its peak memory is kept. The chain's
// figure starts once the child has built the tree of the drive (the scanner's
// work, timed too: the whole child is the "scan + chain" figure). Not a test:
// run by hand.
//   archive_bench [--mib N] [--files N] [--seed N] [--rounds N] [--work FOLDER] [--tree FOLDER]
// --work: where the tree and the two archives go (default: the temporary folder);
// what the benchmark made is deleted afterwards, an existing --tree is kept.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/treegen.h"
#include "mover/bench/drivebackup.h"
#include "spine/kernel.h"
#include "texts.h"
#include "windows/winfiles.h"

namespace {

constexpr char kName[] = "archive_bench";
const char16_t kDrive[] = u"B:";
constexpr uint64_t kSessionDate = 0x01DB000000000001;

int Fail(const std::string& what, int code = 0) { return bench::Fail(kName, what, code); }

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// The child: the tree's backup into the data file; the seconds from the built tree
// to the end of a sync go to chainFile.
int Backup(const std::string& tree, const std::string& dataFile, const std::string& chainFile) {
  ModMain();
  HostTextsInstall();
  WinDrivesClear();
  WinDrive d;
  d.root = kDrive;
  d.folder = tree;
  if (!WinMapDrive(d)) return Fail("cannot map the tree");
  DriveBackup run;
  run.sessionDate = kSessionDate;
  const int r = BackupDrive(kDrive, dataFile, &run);
  for (const std::u16string& text : run.reports) Fail(TString(text).ToUtf8());
  if (r) return Fail("the backup failed", r);
  if (!run.reports.empty()) return Fail("files were not backed up");
  sync();
  const double chain = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.treeBuilt).count();
  std::FILE* f = std::fopen(chainFile.c_str(), "w");
  if (!f || std::fprintf(f, "%.6f\n", chain) < 0 || std::fclose(f) != 0) return Fail("cannot write " + chainFile);
  if (std::getenv("ARCHIVE_BENCH_FACTS"))
    std::printf("chain: %u files, %u folders, %.1f MiB, %zu segment(s)\n", run.facts.files, run.facts.folders,
                double(run.facts.bytes) / (1 << 20), run.segments.size());
  return 0;
}

int Bench(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::TreeBenchOptions options;
  bench::TreeSpec& spec = options.spec;
  int& rounds = options.rounds;
  std::string &work = options.work, &tree = options.tree;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (!bench::TakeTreeBenchOption(k, v, &options)) return Fail("unknown option " + k);
  }
  if (argc % 2 == 0) return Fail("an option without its value");
  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string base = work + "/archive-bench-XXXXXX";
  if (!mkdtemp(base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  bench::TimedSetUp(self, base);
  int rc = 0;
  std::printf("%s: %ld cores, load %s\n", kName, sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());
  if (tree.empty()) {
    tree = base + "/tree";
    bench::TreeFacts facts;
    std::string what;
    const double t = bench::Now();
    if (int err = bench::GenerateTree(tree, spec, &facts, &what)) {
      rc = Fail("tree not made: " + what + ": " + std::strerror(err));
    } else {
      std::printf("tree: %.1f MiB in %u files (largest %.1f MiB, %u empty, %u sparse), %u folders, "
                  "%u hard links, %u symbolic links, seed %llu, made in %.1f s\n",
                  double(facts.bytes) / (1 << 20), facts.files, double(facts.largest) / (1 << 20), facts.empty,
                  facts.sparse, facts.folders, facts.hardLinks, facts.symlinks,
                  static_cast<unsigned long long>(spec.seed), bench::Now() - t);
    }
  }
  const std::string tarFile = base + "/tree.tar", ourFile = base + "/tree.kbf";
  const std::vector<std::string> tarArgs = {"tar", "cf", tarFile, "-C", tree, "."};
  const std::string chainFile = base + "/chain";
  const std::vector<std::string> ourArgs = {self, "backup", tree, ourFile, chainFile};
  auto chainSeconds = [&] {
    double v = -1;
    std::FILE* f = std::fopen(chainFile.c_str(), "r");
    if (f && std::fscanf(f, "%lf", &v) != 1) v = -1;
    if (f) std::fclose(f);
    return v;
  };

  // A first, untimed pass warms the cache and tells what each run writes.
  bench::Run r;
  setenv("ARCHIVE_BENCH_FACTS", "1", 1);
  if (rc == 0 && !(bench::Timed(tarArgs, &r) && bench::Timed(ourArgs, &r))) rc = Fail("the first pass failed");
  unsetenv("ARCHIVE_BENCH_FACTS");
  if (rc == 0)
    std::printf("archives: tar %.1f MiB, chain %.1f MiB\n", double(FileSize(tarFile)) / (1 << 20),
                double(FileSize(ourFile)) / (1 << 20));

  std::vector<double> tarTimes, ourTimes, chainTimes;
  long tarPeak = 0, ourPeak = 0;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    const bool tarFirst = round % 2 == 0;
    for (int k = 0; k < 2 && rc == 0; ++k) {
      const bool ours = (k == 0) != tarFirst;
      if (!bench::Timed(ours ? ourArgs : tarArgs, &r)) {
        rc = Fail(ours ? "the chain failed" : "tar cf failed");
        break;
      }
      (ours ? ourTimes : tarTimes).push_back(r.seconds);
      if (ours && (chainTimes.push_back(chainSeconds()), chainTimes.back() < 0)) {
        rc = Fail("no chain time");
        break;
      }
      long& peak = ours ? ourPeak : tarPeak;
      peak = std::max(peak, r.peakKiB);
    }
    if (rc == 0)
      std::printf("round %d: tar cf %.3f  chain %.3f  scan + chain %.3f  (load %s)\n", round + 1, tarTimes.back(),
                  chainTimes.back(), ourTimes.back(), bench::Load().c_str());
  }
  if (rc == 0) {
    const double t = bench::Median(tarTimes), c = bench::Median(chainTimes), o = bench::Median(ourTimes);
    std::printf("%-14s median %7.3f s   peak %6.1f MiB\n", "tar cf", t, tarPeak / 1024.0);
    std::printf("%-14s median %7.3f s   %.3fx\n", "chain", c, c / t);
    std::printf("%-14s median %7.3f s   peak %6.1f MiB   %.3fx\n", "scan + chain", o, ourPeak / 1024.0, o / t);
    std::printf("load at the end %s\n", bench::Load().c_str());
  }
  if (!bench::RemoveAll(base)) rc = Fail("cannot remove " + base);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "backup") return Backup(argv[2], argv[3], argv[4]);
  return Bench(argc, argv);
}
