// A client's folder through the program: clientd on a loopback address of its own,
// paired both ways, and seeded; backed up from the client and restored onto it (the
// restored tree equals the source); the whole sample tree, then an incremental of it
// after a change. An unreachable client refuses the seed.

#include <cstring>
#include <set>

#include "clientrun.h"
#include "treediff.h"

namespace {

using client_e2e::KestrumClient;

// The seed adds the station, lists its drives and makes the client's folders the
// scripts' volumes: the set and the run documents are written.
TEST_F(KestrumClient, AClientsFoldersAreSeeded) {
  ASSERT_NO_FATAL_FAILURE(SeedSample());
  EXPECT_TRUE(fs::exists(t.path + "/set/Client.kbf"));
  for (const char* doc : {"Back up.krun", "Restore.krun", "Client verify.krun"})
    EXPECT_TRUE(fs::exists(t.path + "/docs/" + doc)) << doc;
  // A second seed naming the same client is refused: the station exists.
  std::string second = ReadFile(t.path + "/seed.txt");
  for (const char* key : {"backup name = Back up", "restore name = Restore", "/docs"})
    second.insert(second.find(key) + std::strlen(key), " 2");
  second.replace(second.find("set name = Client"), 17, "set name = Other");
  second.replace(second.find("/Client.kbf"), 11, "/Other.kbf");
  WriteFile(t.path + "/seed.txt", second);
  const RunResult again = Kestrum({"--seed", t.path + "/seed.txt"});
  EXPECT_NE(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("a client station named 'pc1' exists already"), std::string::npos) << again.out;
  EXPECT_FALSE(fs::exists(t.path + "/set/Other.kbf"));
  EXPECT_FALSE(fs::exists(t.path + "/docs 2"));
}

// The station takes the identity the client's daemon made at its first start.
TEST_F(KestrumClient, TheStationHasTheClientsOwnIdentity) {
  ASSERT_NO_FATAL_FAILURE(SeedSample());
  const std::string id = ReadFile(daemon->folder() + "/client-id");
  ASSERT_EQ(id.size(), 16u);
  std::string hex;
  for (const unsigned char b : id) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  const std::string log = ReadFile(settings + "/debug.log");
  EXPECT_NE(log.find("the seed's client pc1 has the identity " + hex), std::string::npos) << log;
}

// A client restore folder the client lacks refuses the seed, naming it.
TEST_F(KestrumClient, AMissingClientRestoreFolderRefusesTheSeed) {
  fs::create_directories(drive + "/data");
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_TRUE(daemon->Start());
  fs::remove(drive + "/back");
  Seed("127.0.0.2:" + std::to_string(daemon->port()), daemon->Id());
  const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("D:\\" + base + "\\back"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("make it on the client"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t.path + "/docs/Back up.krun"));
}

// A seed that fails after the station is added and its drives listed (a client
// folder on a drive the client lacks) leaves no instance open when the store's
// changes are dropped: no debug report, and no leak under the leak checker.
TEST_F(KestrumClient, ASeedFailingAfterTheStationLeavesNothingOpen) {
  fs::create_directories(drive + "/data");
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_TRUE(daemon->Start());
  Seed("127.0.0.2:" + std::to_string(daemon->port()), daemon->Id());
  std::string text = ReadFile(t.path + "/seed.txt");
  const std::string from = "client folder = D:";
  text.replace(text.find(from), from.size(), "client folder = E:");
  WriteFile(t.path + "/seed.txt", text);
  const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the client has no drive E:"), std::string::npos) << r.out;
  // The message names the drives the server holds of the client, and which the listing took.
  EXPECT_NE(r.out.find("the drives this server holds of it: D:\\ (flags 0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", listed)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Debug:"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t.path + "/docs/Back up.krun"));
}

// A client whose program folder is empty gets courier from the server at the
// backup's first transaction: the program ('Dowl'), then its service file ('_gl_').
// The next backup uploads nothing; with uploads off the backup fails and the run
// log names the setting.
TEST_F(KestrumClient, ABackupUploadsCourierToAClientThatLacksIt) {
  ASSERT_NO_FATAL_FAILURE(SeedSample());
  const std::string progs = t.path + "/progs", backup = t.path + "/docs/Back up.krun";
  const auto restart = [&](const std::string& conf) {
    daemon->KeepPort();
    daemon->Stop();
    std::error_code ec;
    fs::remove_all(progs, ec);
    ASSERT_EQ(mkdir(progs.c_str(), 0700), 0);
    daemon->WriteConf("name = pc1\nprograms = " + progs + "\n" + conf);
    ASSERT_TRUE(daemon->Start());
  };
  ASSERT_NO_FATAL_FAILURE(restart("accept-uploads = yes\n"));
  size_t mark = daemon->Mark();
  RunResult r = Kestrum({"--run", backup});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  const std::vector<std::string> lines = daemon->Lines();
  size_t installed = 0, received = 0;
  for (size_t i = lines.size(); i-- > mark;) {
    if (lines[i].find("installed the program courier") != std::string::npos) installed = i;
    if (lines[i].find("received the file cdservice.txt") != std::string::npos) received = i;
  }
  EXPECT_GT(installed, 0u);
  EXPECT_GT(received, installed);
  EXPECT_EQ(ReadFile(progs + "/courier"), ReadFile(COURIER_BIN));

  mark = daemon->Mark();
  r = Kestrum({"--run", backup});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_TRUE(daemon->NoLineSince(mark, "installed the program"));
  EXPECT_TRUE(daemon->NoLineSince(mark, "received the file"));

  ASSERT_NO_FATAL_FAILURE(restart(""));
  r = Kestrum({"--run", backup});
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("accept-uploads is off"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(progs + "/courier"));
}

// The backup keeps its link to the client from the scan to the fetch, and the
// restore puts back the security of links and special files too.
TEST_F(KestrumClient, AClientFolderIsBackedUpAndRestoredOntoTheClient) {
  ASSERT_NO_FATAL_FAILURE(SeedSample());
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  EXPECT_GT(FilesDone(r.out), 0) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(drive + "/back")) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u) << testing::PrintToString(made);
  EXPECT_EQ(Differences(drive + "/data", drive + "/back/" + made[0]), std::vector<std::string>{});
}

// A folder of very many small files: the client's answers to each one reach the
// server between its waits, and the restore still ends with every file back.
TEST_F(KestrumClient, AFolderOfTwentyThousandFilesComesBackWhole) {
  constexpr int kFiles = 20000;
  const std::string many = drive + "/data/many";
  fs::create_directories(many);
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    WriteFile(many + "/" + name, "file " + std::to_string(i) + "\n");
  }
  ASSERT_NO_FATAL_FAILURE(SeedData());
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(drive + "/back")) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u) << testing::PrintToString(made);
  const std::string back = drive + "/back/" + made[0] + "/many";
  long files = 0;
  for (const auto& e : fs::directory_iterator(back)) files += fs::is_regular_file(e.path());
  EXPECT_EQ(files, kFiles);
  EXPECT_EQ(Differences(drive + "/data", drive + "/back/" + made[0]), std::vector<std::string>{});
}

// The folder restored last into the client's restore folder (the one not in before).
std::string NewFolder(const std::string& folder, const std::set<std::string>& before) {
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(folder))
    if (!before.count(e.path().filename().string())) made.push_back(e.path().filename().string());
  EXPECT_EQ(made.size(), 1u) << testing::PrintToString(made);
  return made.empty() ? std::string() : folder + "/" + made[0];
}

// The entries (not folders) below folder, at any depth.
long EntriesBelow(const std::string& folder) {
  long n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    n += !fs::is_directory(fs::symlink_status(e.path()));
  return n;
}

// The whole sample of a local run (owners, attributes, ACLs, links, special files,
// empty folders) comes back from the client equal; after a change the incremental
// takes the changed and added files alone, and its snapshot restores whole.
TEST_F(KestrumClient, TheSampleTreeAndItsIncrementalComeBackWhole) {
  ASSERT_NO_FATAL_FAILURE(SeedSample(bench::SampleSpec{}));
  EXPECT_GT(facts.xattrs, 0u) << testing::PrintToString(facts.notes);
  EXPECT_GT(facts.acls, 0u) << testing::PrintToString(facts.notes);
  EXPECT_GT(facts.fifos + facts.symlinks + facts.hardLinks + facts.emptyFolders, 0u);
  if (geteuid() == 0) {
    EXPECT_GT(facts.owned, 0u) << testing::PrintToString(facts.notes);
  }
  const std::string back = drive + "/back";
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  const long all = FilesDone(r.out);
  EXPECT_EQ(all, long(facts.files + facts.hardLinks + facts.symlinks + facts.fifos)) << r.out;
  std::string log = RunLog(settings);
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::string first = NewFolder(back, {});
  EXPECT_EQ(Differences(drive + "/data", first), std::vector<std::string>{});

  std::string what;
  bench::ChangeFacts change;
  ASSERT_EQ(bench::ChangeSample(drive + "/data", 64, &change, &what), 0) << what;
  ASSERT_FALSE(change.renamedTo.empty());
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  // What changed (contents or times) and what was added, nothing else: the files of the
  // renamed folder match their earlier copies by name, size and time.
  EXPECT_GT(EntriesBelow(drive + "/data/" + change.renamedTo), 0);
  EXPECT_EQ(FilesDone(r.out), long(change.rewritten + change.resized + change.touched + change.added)) << r.out;
  log = RunLog(settings);
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::string second = NewFolder(back, {fs::path(first).filename().string()});
  EXPECT_EQ(Differences(drive + "/data", second), std::vector<std::string>{});
}

// A client nothing answers, or one whose certificate is not the key given: the seed
// is refused with what to do, and nothing is made.
TEST_F(KestrumClient, AnUnreachableClientRefusesTheSeed) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_TRUE(daemon->Start());
  const std::string port = std::to_string(daemon->port());
  const struct {
    std::string address, key;
  } cases[] = {{"127.0.0.3:1", daemon->Id()}, {"127.0.0.2:" + port, std::string(64, '0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Seed(c.address, c.key);
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cannot reach the client 'pc1'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clientd --pair"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(t.path + "/set/Client.kbf"));
    EXPECT_FALSE(fs::exists(t.path + "/docs/Back up.krun"));
  }
}

}  // namespace
