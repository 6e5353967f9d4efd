// Rescans a generated Mac tree through the simulated Mac client (macclientd, a
// separate program on loopback) into the Mac live tree, and in the same run the
// same folder into the PC live tree (as drive T:) and `find -printf` over it. After
// one first scan of each, rounds alternate which goes first; each figure is the
// median of its rounds, with the ratios. Not a test: run by hand, from a release
// build.
//   maclive_bench [--files N (100000)] [--seed N] [--rounds N (5)] [--tree FOLDER]
// --tree: an existing tree of `treegen --mac` (else one is generated in the
// temporary folder and deleted afterwards). The tree's folder must hold only it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/macgen.h"
#include "hfsdisk/maclive.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "windisk/livetree.h"
#include "windisk/tests/livetree_fixture.h"

namespace {

constexpr double kTarget = 2.0;  // the Mac rescan against the PC one

struct Options {
  unsigned files = 100000;
  uint64_t seed = 82;
  int rounds = 5;
  std::string tree;
};
Options gOptions;
int gExit = 1;

// CPU seconds (user and system) of this process.
double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// CPU seconds (user and system) of another process and of its children that
// ended, from /proc; 0 when unreadable.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks += std::stoull(f);  // its own and its ended children's
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}
// The same of a process and its descendants (the client serves each link in a child).
double TreeCpu(pid_t pid) {
  double sum = ProcessCpu(pid);
  std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (long kid = 0; kids >> kid;) sum += TreeCpu(pid_t(kid));
  return sum;
}

// The files and folders of a live tree, the root left out.
void CountNodes(ModuleData* tree, unsigned* files, unsigned* folders) {
  *files = *folders = 0;
  TreeNodes& t = *TreeNodeSpace(tree);
  const int32_t root = t.Root();
  t.Walk(0, [&](int32_t ref) {
    if (ref == root) return;
    if (ref < 0) ++*folders;
    else ++*files;
  });
}

class MacLiveBench : public MacVolumesTest {
 protected:
  ModuleData* pcProvider = nullptr;
  ModuleData* pcVolume = nullptr;
  ModuleData* pcTree = nullptr;
  ModuleData* macTree = nullptr;

  void TearDown() override {
    if (pcTree) pcTree->send("Dspo"_fc);
    if (pcVolume) {
      pcVolume->send("PDsP"_fc);
      pcVolume->send("Dspo"_fc);
    }
    if (pcProvider) pcProvider->send("Dspo"_fc);
    if (macTree) macTree->send("Dspo"_fc);
    WinSetStateFolder("");
    WinDrivesClear();
    MacVolumesTest::TearDown();
  }

  // The PC live tree of drive T: mapped onto folder.
  bool MakePcTree(const std::string& folder) {
    mkdir((dir + "/pcstate").c_str(), 0700);
    WinDrivesClear();
    WinDrive d;
    d.root = u"T:";
    d.folder = folder;
    if (!WinMapDrive(d)) return false;
    WinSetStateFolder(dir + "/pcstate");
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(u"T:\\"));
    uint32_t serial = 0;
    if (disk.GetSerialNo(&serial) != 0) return false;
    DbvData rec;
    rec.stationKind = 2;
    rec.serial = serial;
    rec.volume.SetRootPath(TPCString(u"T:\\"));
    TPCString top(u"T:");
    rec.folder.SetPath(&top);
    ::Records().clear();
    ::Records()[1] = rec;
    LP() = LiveProviderState{};
    pcProvider = FromWord<ModuleData*>(LiveProviderClass()->send("NwMU"_fc));
    pcVolume = NewOf(gVLocClass);
    if (pcVolume->send("Setu"_fc, pcProvider, 1, "bVLp"_fc, 0) != 0) return false;
    LP().volume = pcVolume;
    pcTree = FromWord<ModuleData*>(gNtFsLvTreeClass->send("NwMU"_fc));
    pcTree->send("Setu"_fc);
    return pcTree->send("Tnew"_fc, pcProvider, 1) == 0;
  }
};

TEST_F(MacLiveBench, Rescans) {
  std::string folder = gOptions.tree;
  bench::MacTreeFacts facts;
  if (folder.empty()) {
    folder = dir + "/vols/Bench";
    bench::MacTreeSpec spec;
    spec.seed = gOptions.seed;
    spec.files = gOptions.files;
    spec.bytes = uint64_t(gOptions.files) * 16;
    std::string what;
    const double t = bench::Now();
    ASSERT_EQ(bench::GenerateMacTree(folder, spec, &facts, &what), 0) << what;
    std::printf("generated %u files in %u folders (seed %llu) in %.1f s\n", facts.files, facts.folders,
                (unsigned long long)spec.seed, bench::Now() - t);
  }
  Start({"--volume", "Bench=" + folder});
  Tracker()->send("Dspo"_fc);
  ASSERT_EQ(ctl->send("VRTM"_fc, Records()["Bench"], &macTree), 0);
  ASSERT_NE(macTree, nullptr);
  ASSERT_TRUE(MakePcTree(folder));

  std::vector<double> serverCpu, clientCpu;
  const auto macScan = [&] {
    int32_t problems = -1;
    const double c0 = TreeCpu(client->pid()), s0 = SelfCpu();
    const double t = bench::Now();
    const intptr_t r = macTree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems);
    const double s = bench::Now() - t;
    serverCpu.push_back(SelfCpu() - s0);
    clientCpu.push_back(TreeCpu(client->pid()) - c0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(problems, 0);
    return s;
  };
  const auto pcScan = [&] {
    const double t = bench::Now();
    const intptr_t r = pcTree->send("Tscn"_fc, lvtr::kScanAlways | lvtr::kScanNoProgress, nullptr);
    const double s = bench::Now() - t;
    EXPECT_EQ(r, 0);
    return s;
  };
  const std::string listing = dir + "/find.txt";
  const auto findScan = [&] {
    const double t = bench::Now();
    const bool ok = bench::Spawn({"find", folder, "-printf", "%i %y %s %T@ %C@ %m %U %G %P\n"}, listing);
    const double s = bench::Now() - t;
    EXPECT_TRUE(ok);
    return s;
  };

  // The first scans build the trees; what follows are rescans.
  const double macFirst = macScan(), pcFirst = pcScan();
  findScan();
  serverCpu.clear();
  clientCpu.clear();
  unsigned macFiles = 0, macFolders = 0, pcFiles = 0, pcFolders = 0;
  CountNodes(macTree, &macFiles, &macFolders);
  CountNodes(pcTree, &pcFiles, &pcFolders);
  std::printf("first scans: Mac %.3f s (%u files, %u folders), PC %.3f s (%u files, %u folders)\n", macFirst,
              macFiles, macFolders, pcFirst, pcFiles, pcFolders);
  if (!facts.files) facts.files = macFiles;
  EXPECT_EQ(macFiles, facts.files);

  std::vector<double> mac, pc, find;
  for (int round = 0; round < gOptions.rounds; ++round) {
    // Each round starts with another of the three.
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: mac.push_back(macScan()); break;
        case 1: pc.push_back(pcScan()); break;
        default: find.push_back(findScan()); break;
      }
    }
    std::printf("round %d: Mac %.3f s, PC %.3f s, find %.3f s\n", round + 1, mac.back(), pc.back(), find.back());
  }
  const double m = bench::Median(mac), p = bench::Median(pc), f = bench::Median(find);
  std::printf("medians of %d rounds over %u files (load %s):\n", gOptions.rounds, macFiles, bench::Load().c_str());
  std::printf("  Mac live tree rescan through the client  %8.3f s\n", m);
  std::printf("    CPU of the server's side %8.3f s, of the client %8.3f s\n", bench::Median(serverCpu),
              bench::Median(clientCpu));
  std::printf("  PC live tree rescan                      %8.3f s\n", p);
  std::printf("  find -printf                             %8.3f s\n", f);
  std::printf("  Mac / PC   %6.2f  (target at most %.1f)\n", p > 0 ? m / p : 0, kTarget);
  std::printf("  Mac / find %6.2f,  PC / find %6.2f\n", f > 0 ? m / f : 0, f > 0 ? p / f : 0);
  if (!HasFailure()) gExit = p > 0 && m / p <= kTarget ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "maclive_bench: %s wants a value\n", k.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (k == "--files") gOptions.files = unsigned(std::stoul(v));
    else if (k == "--seed") gOptions.seed = std::stoull(v);
    else if (k == "--rounds") gOptions.rounds = std::max(1, std::stoi(v));
    else if (k == "--tree") gOptions.tree = v;
    else {
      std::fprintf(stderr, "usage: maclive_bench [--files N] [--seed N] [--rounds N] [--tree FOLDER]\n");
      return 2;
    }
  }
  int gtestArgc = 1;
  ::testing::InitGoogleTest(&gtestArgc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  return gExit;
}
