// Times a backup of a one-file folder with the kestrum program into a file set that
// already holds 64 MiB and into one that holds 4 GiB: opening a set should cost its
// catalog, not its data, so the two times should be close (target: within 1.3x).
// Each set is filled by an untimed backup of one large file; the file is then taken
// out of the folder and a small one put in, changed before every timed backup.
// Rounds alternate which set goes first; the figures are the medians. Not a test:
// run by hand, from a Release build.
//   openset_bench [--small-mib N (64)] [--large-mib N (4096)] [--rounds N (5)] [--work FOLDER]
// --work: where the trees and sets go (default: the temporary folder); deleted
// afterwards unless a step failed. kestrum and peakrun are found beside this program.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"

namespace {

constexpr double kTarget = 1.3;  // the large set's backup against the small one's
constexpr char kSetName[] = "Open";
constexpr char kBackupName[] = "Back up one file";

int Fail(const std::string& what, int code = 0) { return bench::Fail("openset_bench", what, code); }

// Writes mib MiB of incompressible bytes to path: false on failure.
bool WriteData(const std::string& path, uint64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf((1u << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t m = 0; m < mib && out; ++m) {
    for (uint64_t& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * 8));
  }
  out.close();
  return bool(out);
}

struct Set {
  std::string name;    // "64 MiB", "4096 MiB"
  std::string folder;  // its settings, set, source folder and seed
  std::vector<std::string> kestrum;
  std::vector<double> times;
};

// Seeds a settings folder for a set in folder backing up folder/src, and fills the
// set by backing up a file of mib MiB; then leaves one small file in the source.
bool Prepare(const std::string& bin, Set* s, uint64_t mib) {
  const std::string& f = s->folder;
  for (const std::string& d : {f, f + "/settings", f + "/sets", f + "/src"}) {
    if (mkdir(d.c_str(), 0755) != 0) {
      Fail("cannot make " + d, errno);
      return false;
    }
  }
  std::ostringstream seed;
  seed << "set name = " << kSetName << "\n"
       << "set file = " << f << "/sets/" << kSetName << ".kbf\n"
       << "source folder = " << f << "/src\n"
       << "backup name = " << kBackupName << "\n"
       << "restore name = Restore\n"
       << "restore folder = " << f << "/restored\n"
       << "documents = " << f << "/runs\n"
       << "compression = no\n"
       << "verify = no\n";
  std::ofstream(f + "/seed.txt") << seed.str();
  s->kestrum = {bin + "/kestrum", "--settings", f + "/settings"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = s->kestrum;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  if (!WriteData(f + "/src/data.bin", mib)) {
    Fail("cannot write " + f + "/src/data.bin", errno);
    return false;
  }
  if (!bench::Spawn(with({"--seed", f + "/seed.txt"}), f + "/seed.out")) {
    Fail("the seed was refused (" + f + "/seed.out)");
    return false;
  }
  if (!bench::Spawn(with({"--run", f + "/runs/" + kBackupName + ".krun"}), f + "/fill.out")) {
    Fail("the backup that fills the set failed (" + f + "/fill.out)");
    return false;
  }
  if (unlink((f + "/src/data.bin").c_str()) != 0) {
    Fail("cannot remove " + f + "/src/data.bin", errno);
    return false;
  }
  std::printf("%-9s set of %.1f MiB\n", s->name.c_str(), double(bench::FileBytes(f + "/sets/" + kSetName + ".kbf")) / (1 << 20));
  return true;
}

// One timed backup of the one-file folder, its file changed first.
bool Backup(Set* s, int round) {
  std::ofstream(s->folder + "/src/one.txt") << "round " << round << " of the one-file backup\n";
  std::vector<std::string> args = s->kestrum;
  args.insert(args.end(), {"--run", s->folder + "/runs/" + kBackupName + ".krun"});
  bench::Run run;
  if (!bench::Timed(args, &run, s->folder + "/backup.out")) {
    Fail("the backup into the " + s->name + " set failed (" + s->folder + "/backup.out)");
    return false;
  }
  std::printf("%d: backup into the %-9s set %8.3f s   peak %7.1f MiB\n", round, s->name.c_str(), run.seconds,
              run.peakKiB / 1024.0);
  s->times.push_back(run.seconds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t smallMib = 64, largeMib = 4096;
  int rounds = 5;
  std::string work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  if (argc % 2 == 0) return Fail("an option without its value");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--small-mib") smallMib = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--large-mib") largeMib = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--rounds") rounds = std::atoi(v.c_str());
    else if (k == "--work") work = v;
    else return Fail("unknown option " + k);
  }
  if (smallMib == 0 || largeMib == 0 || rounds < 1) return Fail("sizes and rounds must be above 0");
  std::string base = work + "/openset-bench-XXXXXX";
  if (!mkdtemp(base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  const std::string bin = self.substr(0, self.rfind('/'));
  bench::TimedSetUp(self, base);
  std::printf("openset_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), bench::Load().c_str());

  Set small{std::to_string(smallMib) + " MiB", base + "/small", {}, {}};
  Set large{std::to_string(largeMib) + " MiB", base + "/large", {}, {}};
  bool ok = Prepare(bin, &small, smallMib) && Prepare(bin, &large, largeMib);
  for (int round = 1; ok && round <= rounds; ++round) {
    ok = round % 2 ? Backup(&small, round) && Backup(&large, round) : Backup(&large, round) && Backup(&small, round);
  }
  if (ok) {
    const double s = bench::Median(small.times), l = bench::Median(large.times);
    const double ratio = s > 0 ? l / s : 0;
    std::printf("medians of %d rounds: %s set %.3f s, %s set %.3f s: %.3fx (target %.1fx: %s)\n", rounds,
                small.name.c_str(), s, large.name.c_str(), l, ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
  }
  std::printf("load at the end %s\n", bench::Load().c_str());
  if (!ok) {
    std::printf("kept %s for a look\n", base.c_str());
    return 1;
  }
  return bench::RemoveAll(base) ? 0 : Fail("cannot remove " + base);
}
