// The transfer through the program, from the seeded transfer script, over a file set
// backed up three times (a generated tree, then two rounds of rewritten, added and
// deleted files) whose three snapshots are all in its catalog: into an empty second
// set, every session with its own date and its snapshot on that date, each snapshot
// restoring as the source's does, compressed runs copied as they are, a clean verify;
// a second transfer appends a second later and verifies clean. A zeroed block of the
// source loses only the files it hits; a destination that fills keeps what it holds,
// and nothing else. A transfer killed while appending leaves a set that verifies clean.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "bench/sample.h"
#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr uint64_t kMemberData = 1536;  // a data file's byte of member data address 0
constexpr int64_t kOneSecond = 10000000;  // in file-time units

TDate SecondLater(const TDate& d) { return TDate::FromFileTime(d.ToFileTime() + kOneSecond); }

bool Holds(const std::vector<TDate>& dates, const TDate& d) {
  return std::find(dates.begin(), dates.end(), d) != dates.end();
}

// Whether a date of dates lies in the second of d (sessions are named to the second).
bool HoldsSecond(const std::vector<TDate>& dates, const TDate& d) {
  return std::any_of(dates.begin(), dates.end(),
                     [&](const TDate& x) { return x.ToFileTime() / kOneSecond == d.ToFileTime() / kOneSecond; });
}

// What a holds and b does not.
std::set<std::string> Less(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The bytes [from, to) of the data file at path that the segments of the sessions of
// dates span.
std::pair<uint64_t, uint64_t> SegmentSpan(const std::string& path, const std::vector<TDate>& dates) {
  uint64_t from = UINT64_MAX, to = 0;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  for (int32_t i = 0, n = int32_t(calls.set->send("RGCt"_fc)); i < n; ++i) {
    ArcSeg g;
    EXPECT_EQ(calls.set->send("RGGt"_fc, i, &g), 0);
    if (!Holds(dates, g.sessionDate)) continue;
    from = std::min(from, kMemberData + g.startAddress);
    to = std::max(to, kMemberData + g.startAddress + g.length);
  }
  EXPECT_LT(from, to);
  return {from, to};
}

// Writes bytes over the file at path from at.
void Overwrite(const std::string& path, uint64_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
  close(fd);
}

// Every snapshot dated as a session of the catalog and naming that session's state.
void ExpectFixedSnapshots(const Catalog& c) {
  for (const Snapshot& s : c.snapshots) {
    const auto at = std::find(c.sessions.begin(), c.sessions.end(), s.date);
    ASSERT_NE(at, c.sessions.end()) << "a snapshot of " << LocalText(s.date) << " names no session";
    const TDate& state = c.states[size_t(at - c.sessions.begin())];
    EXPECT_FALSE(state.IsDefault()) << LocalText(s.date);
    EXPECT_TRUE(s.session == state) << LocalText(s.date);
  }
}

// A generated tree backed up into set "Src" three times, changed between, all three
// snapshots in its catalog; the seed's transfer script "Send off" copies it into set
// "Off" in folder "copy".
class TransferEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings", setFile = t.path + "/set/Src.kbf",
                    copyFolder = t.path + "/copy", copyFile = copyFolder + "/Off.kbf";
  int restores = 0, backups = 0;

  RunResult Kestrum(std::vector<std::string> args, const std::string& clock = "") {
    args.insert(args.begin(), {"--settings", settings});
    std::vector<std::string> env = {"TZ=NPT-5:45"};
    if (!clock.empty()) env.push_back(clock);
    return RunKestrum(args, t.path, env, kRunMs);
  }
  RunResult Run(const std::string& document) { return Kestrum({"--run", document}); }
  RunResult Transfer() { return Run(t.path + "/docs/Send off.krun"); }
  // Runs an operation document of the keys given.
  RunResult Operation(const std::string& keys) {
    const std::string path = t.path + "/operation.krun";
    WriteFile(path, "kestrum operation 1\n" + keys);
    return Run(path);
  }
  // The snapshot of set made by the session of date, restored into a new folder: its path.
  std::string RestoreOf(const std::string& set, const TDate& date) {
    const std::string into = t.path + "/restores/" + std::to_string(++restores);
    fs::create_directories(into);
    const RunResult r = Operation("operation = restore\nset = " + set + "\nsnapshot = " + LocalText(date) +
                                  "\ndestination = " + into + "\nmode = new folder\n");
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    return into + "/" + set;
  }
  RunResult Verify(const std::string& set) { return Operation("operation = verify\nset = " + set + "\n"); }
  // Each backup on a clock of its own, so no two sessions share a second.
  void BackUp() {
    const RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"}, PastClock(backups++));
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  }

  void SetUp() override {
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    bench::TreeSpec spec;
    spec.seed = 83;
    spec.bytes = 6u << 20;
    spec.files = 1500;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
    fs::create_directories(copyFolder);
    WriteFile(t.path + "/seed.txt", "set name = Src\nset file = " + setFile + "\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        t.path + "/restored\ndocuments = " + t.path +
                                        "/docs\ntransfer name = Send off\ntransfer set name = Off\n"
                                        "transfer set file = " + copyFile + "\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NO_FATAL_FAILURE(BackUp());
    for (const uint64_t round : {84, 85}) {
      bench::ChangeFacts change;
      ASSERT_EQ(bench::ChangeSample(src, round, &change, &what), 0) << what;
      // And a file of 2 MiB that does not compress.
      std::string noise(2u << 20, '\0');
      std::mt19937_64 random(round);
      for (char& c : noise) c = char(random());
      WriteFile(src + "/noise " + std::to_string(round) + ".bin", noise);
      ASSERT_NO_FATAL_FAILURE(BackUp());
    }
    // The set keeps the latest snapshot: the two older ones are brought back.
    Catalog c;
    ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &c));
    ASSERT_EQ(c.sessions.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      const RunResult back =
          Operation("operation = retrieve snapshot\nset = Src\nsession = " + LocalText(c.sessions[i]) + "\n");
      ASSERT_EQ(back.status, 0) << back.out << RunLog(settings);
    }
  }
};

// Into the empty set: the same sessions, dates and files, three snapshots on their
// sessions' dates, each restoring as the source's; the data file about as large as the
// source's; a clean verify. Again: three more sessions, each a second after a date
// already there (or more seconds, should that be taken too), their snapshots on them,
// each with a state session of its own; a clean verify.
TEST_F(TransferEndToEnd, CopiesEverySessionWithItsSnapshotThenAppends) {
  RunResult r = Transfer();
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog from, to;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &from));
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &to));
  ASSERT_EQ(from.snapshots.size(), 3u);
  EXPECT_EQ(to.sessions, from.sessions);
  EXPECT_EQ(to.files, from.files);
  EXPECT_EQ(to.snapshots.size(), 3u);
  ExpectFixedSnapshots(to);
  // Compressed runs are copied as they are.
  const double ratio = double(fs::file_size(copyFile)) / double(fs::file_size(setFile));
  EXPECT_NEAR(ratio, 1.0, 0.05) << fs::file_size(copyFile) << " bytes from " << fs::file_size(setFile);
  std::string latest;
  for (size_t i = 0; i < to.sessions.size(); ++i) {
    SCOPED_TRACE(LocalText(to.sessions[i]));
    const std::string before = RestoreOf("Src", from.sessions[i]);
    latest = RestoreOf("Off", to.sessions[i]);
    EXPECT_EQ(Differences(before, latest), std::vector<std::string>{});
  }
  EXPECT_EQ(Differences(src, latest), std::vector<std::string>{});
  r = Verify("Off");
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: verify of Off: done\n"), std::string::npos) << r.out;

  r = Transfer();
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog again;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &again));
  // Each session, then its state, takes the first second after its own date that no
  // session, nor a session's state, began in.
  std::vector<TDate> taken = to.sessions, expected = to.sessions;
  taken.insert(taken.end(), to.states.begin(), to.states.end());
  for (size_t i = 0; i < from.sessions.size(); ++i) {
    for (const bool state : {false, true}) {
      TDate d = SecondLater(state ? from.states[i] : from.sessions[i]);
      while (HoldsSecond(taken, d)) d = SecondLater(d);
      taken.push_back(d);
      if (!state) expected.push_back(d);
    }
  }
  std::sort(expected.begin(), expected.end());
  std::vector<TDate> sessions = again.sessions;
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, expected);
  // The destination holds those snapshots already: they stay on the first copies.
  ASSERT_EQ(again.snapshots.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(again.snapshots[i].date == to.snapshots[i].date);
  ExpectFixedSnapshots(again);
  // Each appended session names its own state session, and all verify clean.
  for (size_t i = 0; i < again.states.size(); ++i)
    for (size_t k = 0; k < i; ++k) EXPECT_FALSE(again.states[i] == again.states[k]) << LocalText(again.sessions[i]);
  r = Verify("Off");
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: verify of Off: done\n"), std::string::npos) << r.out;
}

// What a transfer killed while appending to the set of path leaves: the catalog in the
// fork beside the data file, the data file cut after its data, its first four bytes
// zeroed, and tail written past the data, which no catalog names.
void KilledAppend(const std::string& path, const std::string& tail) {
  const std::string fork = path + ".kfc";
  std::string data, catalog;
  {
    SetCalls calls(path);  // a writing open: the catalog goes to the fork, the data file is cut
    ASSERT_EQ(calls.opened, 0);
    data = ReadFile(path);
    catalog = ReadFile(fork);
  }
  ASSERT_GT(data.size(), 4u);
  ASSERT_FALSE(catalog.empty());
  data.replace(0, 4, 4, '\0');
  WriteFile(path, data + tail);
  WriteFile(fork, catalog);
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 random(seed);
  for (char& c : out) c = char(random());
  return out;
}

// A transfer killed while appending leaves bytes past the data the saved catalog
// knows; each of its sessions is whole, so a verify right after reads only those and
// ends clean, and the next transfer appends over the tail and verifies clean.
TEST_F(TransferEndToEnd, AVerifyAfterAKilledAppendReadsOnlyTheCatalogsSessions) {
  RunResult r = Transfer();
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog from, to;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &from));
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &to));
  const std::string data = ReadFile(copyFile);
  const struct {
    const char* what;
    std::string tail;
  } tails[] = {
      {"random bytes", "vaSR" + RandomBytes(20000, 7)},
      {"a record head cut short", std::string("File\0\0", 6)},
      {"a head no record has", std::string("File\0\xff\xff\xff", 8) + RandomBytes(5000, 8)},
      {"a segment head then random bytes", std::string("Sgmt\0\0\x01\0", 8) + RandomBytes(70000, 9)},
  };
  for (const auto& c : tails) {
    SCOPED_TRACE(c.what);
    fs::remove(copyFile + ".kfc");
    WriteFile(copyFile, data);
    ASSERT_NO_FATAL_FAILURE(KilledAppend(copyFile, c.tail));
    r = Verify("Off");
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_NE(r.out.find("kestrum: verify of Off: done\n"), std::string::npos) << r.out;
    Catalog still;
    ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &still));
    EXPECT_EQ(still.sessions, to.sessions);
  }

  r = Transfer();
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog again;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &again));
  EXPECT_EQ(again.sessions.size(), 2 * from.sessions.size());
  EXPECT_LE(kMemberData + again.reach, DataEnd(copyFile));
  r = Verify("Off");
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: verify of Off: done\n"), std::string::npos) << r.out;
}

// A zeroed checked block (64 KiB) in the first session's data: the run ends with 2 and
// names the files it hits; every other file of every session is copied, and the
// destination verifies clean.
TEST_F(TransferEndToEnd, AZeroedBlockLosesOnlyTheFilesItHits) {
  Catalog from;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &from));
  const auto [first, firstEnd] = SegmentSpan(setFile, {from.sessions[0]});
  ASSERT_GT(firstEnd - first, 1u << 20);
  const uint64_t at = 1024 + ((first + firstEnd) / 2 - 1024) / 65536 * 65536;
  const std::set<std::string> hit = FilesAt(setFile, at, at + 65536);
  ASSERT_FALSE(hit.empty());
  ASSERT_NO_FATAL_FAILURE(Overwrite(setFile, at, std::string(65536, '\0')));

  RunResult r = Transfer();
  EXPECT_EQ(r.status, 2) << r.out << RunLog(settings);
  const std::string log = RunLog(settings);
  for (const std::string& f : hit) EXPECT_NE(log.find(fs::path(f).filename().string()), std::string::npos) << f;
  Catalog to;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &to));
  ASSERT_EQ(to.sessions, from.sessions);
  // The first session without the files hit; the later ones whole.
  ASSERT_EQ(to.files.size(), from.files.size());
  const std::set<std::string> kept = Less(from.files[0], hit);
  EXPECT_EQ(Less(kept, to.files[0]), std::set<std::string>{}) << "lost, not hit";
  EXPECT_EQ(Less(to.files[0], kept), std::set<std::string>{}) << "copied, though hit";
  for (size_t i = 1; i < from.files.size(); ++i) EXPECT_EQ(to.files[i], from.files[i]) << LocalText(from.sessions[i]);
  r = Verify("Off");
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
}

// The destination's folder a tmpfs with room for the first session, its state and a
// catalog, not for the second session's file of noise.
class TransferFullDisk : public TransferEndToEnd {
 protected:
  TmpfsMounts mounts;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_NO_FATAL_FAILURE(TransferEndToEnd::SetUp());
    Catalog from;
    ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &from));
    const uint64_t end = SegmentSpan(setFile, {from.sessions[0], from.states[0]}).second;
    const std::string empty = ReadFile(copyFile);
    const std::string size = "size=" + std::to_string((end + (3u << 20) + 4095) / 4096 * 4096);
    if (const std::string why = mounts.Mount(copyFolder, size.c_str()); !why.empty()) GTEST_SKIP() << why;
    WriteFile(copyFile, empty);
  }
};

// A nonzero exit with the line saying so; the destination opens and lists only files
// its data holds: the first session whole, no file of the third; only the first
// session's snapshot; it verifies clean, and the first session restores as the source's.
TEST_F(TransferFullDisk, AFullDestinationKeepsWhatItHolds) {
  RunResult r = Transfer();
  EXPECT_NE(r.status, 0) << r.out << RunLog(settings);
  // The room left is found too small for the second session before it is written
  // (or, should the disk fill while writing, it is full).
  const bool refused = r.out.find("kestrum:   Not enough space for the storage set's data file and catalog") !=
                       std::string::npos;
  EXPECT_TRUE(refused || r.out.find("kestrum:   Off is full at ") != std::string::npos) << r.out;
  Catalog from, to;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &from));
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &to));
  ASSERT_GE(to.sessions.size(), 1u);
  ASSERT_LE(to.sessions.size(), 2u);
  EXPECT_TRUE(to.sessions[0] == from.sessions[0]);
  EXPECT_EQ(to.files[0], from.files[0]);
  if (to.sessions.size() == 2) {
    EXPECT_TRUE(to.sessions[1] == from.sessions[1]);
    EXPECT_TRUE(std::includes(from.files[1].begin(), from.files[1].end(), to.files[1].begin(), to.files[1].end()));
  }
  EXPECT_LE(kMemberData + to.reach, DataEnd(copyFile));
  ASSERT_EQ(to.snapshots.size(), 1u);
  EXPECT_TRUE(to.snapshots[0].date == from.sessions[0]);
  ExpectFixedSnapshots(to);
  r = Verify("Off");
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::string before = RestoreOf("Src", from.sessions[0]);
  EXPECT_EQ(Differences(before, RestoreOf("Off", to.sessions[0])), std::vector<std::string>{});
}

}  // namespace
