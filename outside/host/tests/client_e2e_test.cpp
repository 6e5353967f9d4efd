// A client's folder through the program: clientd on a loopback address of its own,
// paired both ways, and seeded; backed up from the client and restored onto it (the
// restored tree equals the source). An unreachable client refuses the seed.
#include <cstring>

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
