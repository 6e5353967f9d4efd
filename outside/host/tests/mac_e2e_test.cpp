// A Mac client's volume through the program: the simulated Mac client on a loopback
// address of its own, paired and seeded by its volumes' names; the volume backed up
// with a snapshot and verified, its state kept, then restored onto the client and
// into a folder of the server, each compared with the volume as a Mac keeps it. A
// PC snapshot restored onto the Mac gets names the Mac can hold.

#include <sys/xattr.h>

#include <algorithm>
#include <map>
#include <set>

#include "bench/macgen.h"
#include "macrun.h"
#include "setcalls.h"

namespace {

using mac_e2e::KestrumMac;

constexpr size_t kBigFork = 60 * 1024;  // the largest resource fork of the volume
// A Linux name longer than a Mac name may be: the Mac shows it in its long form.
const std::string kLongName = std::string(36, 'L') + ".txt";

// What the state information block of a snapshot ('MTIn') says was saved.
struct StateSaved {
  bool found = false, bootBlocks = false, privileges = false;
};
StateSaved SavedState(ModuleData* set, int32_t snapshot) {
  StateSaved s;
  const auto element = int32_t(set->send("KTGM"_fc, snapshot, 0));
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  uint8_t b[56] = {};
  if (element <= 0 || !catalog || catalog->send("TSBR"_fc, element, "MTIn"_fc, b, sizeof b) != 0) return s;
  const auto word = [&b](int at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24); };
  s.found = std::string(reinterpret_cast<const char*>(b), 4) == ".STM";
  s.bootBlocks = word(8) != 0;
  s.privileges = word(12) != 0;
  return s;
}

// A volume of Mac names, forks up to 60 KiB and a name the Mac cannot hold, shared and
// holding boot blocks (the startup volume), backed up with its state and verified;
// restored onto the client's second volume and into a server folder in a new folder.
TEST_F(KestrumMac, AVolumeIsBackedUpVerifiedAndRestoredOntoTheClientAndIntoAServerFolder) {
  const std::string volume = shm + "/HD", back = shm + "/Back", served = shm + "/restored";
  bench::MacTreeSpec spec;
  spec.seed = 5;
  spec.files = 300;
  spec.bytes = 2 << 20;
  bench::MacTreeFacts facts;
  std::string what;
  ASSERT_EQ(bench::GenerateMacTree(volume, spec, &facts, &what), 0) << what;
  ASSERT_GT(facts.colonNames, 0u);
  ASSERT_GT(facts.resourceForks, 0u);
  WriteFile(volume + "/Big fork", "");
  const std::string fork(kBigFork, 'F');
  ASSERT_EQ(setxattr((volume + "/Big fork").c_str(), "user.AFP_Resource", fork.data(), fork.size(), 0), 0);
  WriteFile(volume + "/" + kLongName, "a name the Mac cannot hold\n");
  fs::create_directories(back);

  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(StartClient({"HD=" + volume + ",startup,shared", "Back=" + back}));
  ASSERT_NO_FATAL_FAILURE(Seed("set name = Mac\nset file = " + t.path + "/set/Mac.kbf\nbackup name = Back up\n"
                               "restore name = Restore\nrestore folder = " + served + "\ndocuments = " + t.path +
                               "/docs\n" + StationLines() + "client volume = HD\nclient restore name = Restore Mac\n"
                               "client restore volume = Back\n"));
  for (const char* doc : {"Back up.krun", "Restore.krun", "Restore Mac.krun", "Mac verify.krun"})
    EXPECT_TRUE(fs::exists(t.path + "/docs/" + doc)) << doc;

  // Backed up with its snapshot and verified.
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  std::string log = RunLog(settings);
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;
  EXPECT_NE(log.find("Verifying State Information"), std::string::npos) << log;

  // The state session holds the volume's state file; the snapshot says boot blocks and
  // privileges were saved.
  {
    SetCalls calls(t.path + "/set/Mac.kbf");
    ASSERT_EQ(calls.opened, 0);
    ModuleData* set = calls.set;
    std::vector<std::string> stateFiles;
    for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
      TDate date, stateDate;
      ASSERT_EQ(set->send("RSEn"_fc, i, &date), 0);
      if (set->send("RSGS"_fc, &date, &stateDate) != 0 || stateDate.IsDefault()) continue;
      ModuleData* tree = nullptr;
      ASSERT_EQ(set->send("RSRq"_fc, &stateDate, intptr_t(1), &tree, 1), 0);
      if (const TreeNodes* nodes = tree ? TreeOf(tree) : nullptr)
        nodes->Walk(0, [&](int32_t f) {
          if (f > 0) stateFiles.push_back(TString(nodes->Name(f)).ToUtf8());
        });
      set->send("RSRe"_fc, &stateDate, intptr_t(1));
    }
    EXPECT_NE(std::find(stateFiles.begin(), stateFiles.end(), "KstPriv.Dat"), stateFiles.end())
        << testing::PrintToString(stateFiles);
    ASSERT_EQ(set->send("KTCt"_fc), 1);
    const StateSaved saved = SavedState(set, int32_t(set->send("KTEn"_fc, 0)));
    EXPECT_TRUE(saved.found);
    EXPECT_TRUE(saved.bootBlocks);
    EXPECT_TRUE(saved.privileges);
  }
  // The set reads back.
  r = Kestrum({"--run", t.path + "/docs/Mac verify.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);

  // Onto the client, in a new folder of its second volume: what a Mac keeps comes
  // back, the privileges and the boot blocks with it.
  const size_t mark = client->Mark();
  r = Kestrum({"--run", t.path + "/docs/Restore Mac.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  EXPECT_FALSE(client->NoLineSince(mark, "boot blocks of \"Back\" are written: 0"));
  EXPECT_FALSE(client->NoLineSince(mark, "privileges of \"Report 2\" set: 0"));
  std::vector<std::string> lines = MacDifferences(volume, back + "/Mac", true);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  // Again: the folder's name is taken, so the client gives a free one, and the
  // run names the folder it restored into.
  r = Kestrum({"--run", t.path + "/docs/Restore Mac.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("Mac-1"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(back + "/Mac-1"));

  // Into a new folder of the server's restore folder: what a server folder keeps of it.
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("into " + served + "/Mac"), std::string::npos) << r.out;
  lines = MacDifferences(volume, served + "/Mac", false);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  std::string got;
  got.resize(kBigFork + 1);
  bool longForm = false;
  for (const auto& e : fs::directory_iterator(served + "/Mac")) {
    const std::string name = e.path().filename().string();
    if (name == "Big fork") {
      EXPECT_EQ(getxattr(e.path().c_str(), "user.AFP_Resource", got.data(), got.size()), ssize_t(kBigFork));
    }
    longForm = longForm || (name.size() <= 31 && name.starts_with("LLLL") && name.find('#') != std::string::npos);
  }
  EXPECT_TRUE(longForm);  // the long name comes back in the form the Mac showed
}

// A PC snapshot restored onto the Mac: a name of 40 characters is cut to what a Mac
// name holds and, where another file already took the cut name, takes a free one.
TEST_F(KestrumMac, APcSnapshotRestoredOntoTheMacGetsNamesItCanHold) {
  const std::string pc = t.path + "/pc", back = shm + "/Back";
  const std::string base = "Quarterly figures, north region";  // 31 characters
  const std::string one = base + " 2026 one", two = base + " 2026 two";  // 40 each
  ASSERT_EQ(one.size(), 40u);
  fs::create_directories(pc);
  fs::create_directories(back);
  WriteFile(pc + "/" + one, "first\n");
  WriteFile(pc + "/" + two, "second\n");
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(StartClient({"Back=" + back}));
  ASSERT_NO_FATAL_FAILURE(Seed("set name = PC\nset file = " + t.path + "/set/PC.kbf\nbackup name = Back up\n"
                               "restore name = Restore\nsource folder = " + pc + "\nrestore folder = " + t.path +
                               "/served\ndocuments = " + t.path + "/docs\n" + StationLines() +
                               "client restore name = Restore Mac\nclient restore volume = Back\n"));
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  r = Kestrum({"--run", t.path + "/docs/Restore Mac.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::map<std::string, std::string> restored;  // name, contents
  for (const auto& e : fs::recursive_directory_iterator(back))
    if (e.is_regular_file()) restored[e.path().filename().string()] = ReadFile(e.path().string());
  ASSERT_EQ(restored.size(), 2u) << testing::PrintToString(restored);
  std::set<std::string> contents;
  for (const auto& [name, data] : restored) {
    EXPECT_LE(name.size(), 31u) << name;
    EXPECT_TRUE(name.starts_with("Quarterly figures")) << name;
    contents.insert(data);
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first\n", "second\n"}));
  // Both cut to the same 31 characters: the second took a free name.
  EXPECT_EQ(std::count_if(restored.begin(), restored.end(),
                          [](const auto& f) { return f.first.find("-1") != std::string::npos; }),
            1)
      << testing::PrintToString(restored);
}

}  // namespace

namespace {

// A seed naming a volume the Mac does not show, or the Mac by a PC's folders, is
// refused with the reason; nothing is made.
TEST_F(KestrumMac, ASeedNamingWhatTheMacLacksIsRefused) {
  const std::string back = shm + "/Back";
  fs::create_directories(back);
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(StartClient({"Back=" + back}));
  const std::string head = "set name = M\nset file = " + t.path + "/set/M.kbf\nbackup name = B\nrestore name = R\n"
                           "restore folder = " + t.path + "/r\ndocuments = " + t.path + "/docs\n" + StationLines();
  const struct {
    std::string lines, why;
  } cases[] = {
      {"client volume = Gone\n", "the Mac client 'mac1' has no volume named 'Gone' (the volumes on its desktop: Back)"},
      {"client folder = D:\\data\n", "the client 'mac1' is a Mac: name its volumes with 'client volume'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteFile(t.path + "/seed.txt", head + c.lines);
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(t.path + "/set/M.kbf"));
    EXPECT_FALSE(fs::exists(t.path + "/docs/B.krun"));
  }
}

}  // namespace
