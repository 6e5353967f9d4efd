// Operation documents through the program, over a seeded file set backed up twice (a
// small generated tree, 5% of its files rewritten and a few added between): a verify
// of the intact set; verifies of damaged copies, listing exactly the files the damage
// hits; a recreate of a set whose catalog is destroyed; the retrieve of a snapshot
// dropped from the catalog; the list of a snapshot's files.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "bench/treegen.h"
#include "footing/footing.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"
#include "spine/fourchar.h"
#include "tree/treeclass.h"
#include "vaults/tests/arc_fixture.h"
#include "windows/winfiles.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr char kSet[] = "Ops";

// Drops the latest snapshot from the catalog of the file set at path.
void DropLatestSnapshot(const std::string& path) {
  SetCalls calls(path);
  ASSERT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  int32_t latest = 0;
  TDate when;
  for (int32_t i = 0, n = int32_t(set->send("KTCt"_fc)); i < n; ++i) {
    const auto r = int32_t(set->send("KTEn"_fc, i));
    ArcState st;
    ASSERT_EQ(set->send("KTIn"_fc, r, &st), 0);
    if (st.snapshotDate > when) when = st.snapshotDate, latest = r;
  }
  ASSERT_GT(latest, 0);
  ASSERT_EQ(set->send("KTDe"_fc, latest, 1), 0);
}

// Writes bytes over the file at path from at.
void Overwrite(const std::string& path, uint64_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
  close(fd);
}

// The folder a run's summary says the restore made.
std::string MadeFolder(const std::string& out) {
  std::smatch m;
  static const std::regex made(": done, into ([^\n]*)\n|: [0-9]+ errors, into ([^\n]*)\n");
  if (!std::regex_search(out, m, made)) return "";
  return m[1].matched ? m[1].str() : m[2].str();
}

// The paths missing from restored that are in src, as "/a/b".
std::set<std::string> Missing(const std::string& src, const std::string& restored) {
  std::set<std::string> out;
  for (const std::string& line : Differences(src, restored))
    if (line.rfind("missing ", 0) == 0) out.insert("/" + line.substr(8));
  return out;
}

// The lines of a verify's list.
std::set<std::string> Listed(const std::string& file) {
  std::set<std::string> out;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The verify lists in the settings folder.
std::vector<std::string> Lists(const std::string& settings) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(settings))
    if (e.path().filename().string().rfind("verify-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// A generated tree of a few hundred files in a temporary folder, seeded into the set
// "Ops" and backed up twice, and kestrum run on a settings folder there.
class OperationEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings", setFile = t.path + "/set/Ops.kbf";
  std::string first;  // the first snapshot restored, before the change
  std::vector<std::string> changed;  // the files the change rewrote or added, as "/a/b"

  RunResult Kestrum(std::vector<std::string> args, const std::string& clock = "") {
    args.insert(args.begin(), {"--settings", settings});
    std::vector<std::string> env = {"TZ=NPT-5:45"};
    if (!clock.empty()) env.push_back(clock);
    return RunKestrum(args, t.path, env, kRunMs);
  }
  RunResult Run(const std::string& document) { return Kestrum({"--run", document}); }
  std::string Doc(const std::string& name) const { return t.path + "/docs/" + name + ".krun"; }
  // An operation document in the temporary folder: its path.
  std::string Operation(const std::string& name, const std::string& keys) {
    const std::string path = t.path + "/" + name + ".krun";
    WriteFile(path, "kestrum operation 1\n" + keys);
    return path;
  }
  // A restore of the latest snapshot: the folder it made. status: its exit status,
  // checked when not null.
  std::string Restore(int* status = nullptr) {
    const RunResult r = Run(Doc("Restore"));
    if (status) *status = r.status;
    else EXPECT_EQ(r.status, 0) << r.out;
    const std::string made = MadeFolder(r.out);
    EXPECT_FALSE(made.empty()) << r.out;
    return made;
  }
  // The files of tree that a restore of the latest snapshot does not give back; the
  // restore ends with 2 when there are any.
  std::set<std::string> NotRestored(const std::string& tree) {
    int status = -1;
    const std::set<std::string> missing = Missing(tree, Restore(&status));
    if (!missing.empty()) {
      EXPECT_EQ(status, 2);
    }
    return missing;
  }

  // Retrieves the snapshot of the set's first session by its local time, drops the
  // latest, and restores the first: the tree as it was then.
  void RetrieveFirstAndRestore() {
    ASSERT_NO_FATAL_FAILURE(RetrieveFirst());
    ASSERT_NO_FATAL_FAILURE(DropLatestSnapshot(setFile));
    EXPECT_EQ(Differences(first, Restore()), std::vector<std::string>{});
  }
  // Brings the snapshot of the set's first session back into the catalog; *when
  // takes that session's date.
  void RetrieveFirst(TDate* when = nullptr) {
    Catalog c;
    ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &c));
    TDate earliest;
    for (size_t i = 0; i < c.sessions.size(); ++i)
      if (std::find(c.states.begin(), c.states.end(), c.sessions[i]) == c.states.end() &&
          (earliest.IsDefault() || c.sessions[i] < earliest))
        earliest = c.sessions[i];
    const RunResult r =
        Run(Operation("first", "operation = retrieve snapshot\nset = Ops\nsession = " + LocalText(earliest) + "\n"));
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    if (when) *when = earliest;
  }

  void SetUp() override {
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    bench::TreeSpec spec;
    spec.seed = 53;
    spec.bytes = 3u << 20;
    spec.files = 300;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed.txt", std::string("set name = ") + kSet + "\nset file = " + setFile +
                                        "\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        t.path + "/restored\ndocuments = " + t.path + "/docs\n");
    RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The two backups on clocks of their own: their sessions never share a second.
    r = Kestrum({"--run", Doc("Back up")}, PastClock(0));
    ASSERT_EQ(r.status, 0) << r.out;
    first = Restore();
    ASSERT_EQ(Differences(src, first), std::vector<std::string>{});
    // Every twentieth regular file rewritten, a few added.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size(); i += 20) {
      // Written anew rather than in place: a hard link's other names keep the old bytes.
      const std::string bytes = "rewritten " + std::to_string(i) + std::string(3000 + i, char('a' + i % 26));
      fs::remove(files[i]);
      WriteFile(files[i], bytes);
      changed.push_back(files[i].substr(src.size()));
    }
    for (int i = 0; i < 5; ++i) {
      WriteFile(src + "/added/new " + std::to_string(i) + ".txt", std::string(5000 + i, char('k' + i)));
      changed.push_back("/added/new " + std::to_string(i) + ".txt");
    }
    r = Kestrum({"--run", Doc("Back up")}, PastClock(1));
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

// A verify of the intact set ends with 0, lists nothing and leaves the
// catalog as it was, byte for byte.
TEST_F(OperationEndToEnd, AVerifyOfAnIntactSetListsNothing) {
  const std::string before = ReadFile(setFile);
  const RunResult r = Run(Doc(std::string(kSet) + " verify"));
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: started verify of Ops\nkestrum: verify of Ops: done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(Lists(settings), std::vector<std::string>{});
  EXPECT_TRUE(ReadFile(setFile) == before);
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &c));
  EXPECT_EQ(c.sessions.size(), 2u);  // each backup's session of the volume; state sessions are hidden
  EXPECT_EQ(c.snapshots.size(), 1u);  // the volume's latest
  EXPECT_EQ(c.members, 1);
}

// A restore document takes the snapshot it names: an older one, brought back, gives the
// tree as it was in each mode (replace over today's tree leaves exactly that tree);
// a destination that is no folder, or a time no snapshot has, fails with its line.
TEST_F(OperationEndToEnd, ARestoreDocumentRestoresTheSnapshotItNames) {
  TDate firstSession;
  ASSERT_NO_FATAL_FAILURE(RetrieveFirst(&firstSession));
  const std::string when = LocalText(firstSession);
  const auto restore = [&](const std::string& name, const std::string& folder, const std::string& mode,
                           const std::string& snapshot) {
    return Run(Operation(name, "operation = restore\nset = Ops\nsnapshot = " + snapshot + "\ndestination = " +
                                   folder + "\nmode = " + mode + "\n"));
  };
  const struct {
    const char* mode;
    bool intoSource;  // over a copy of today's tree, else into an empty folder
    bool flat;
  } cases[] = {{"new folder", false, false}, {"flat", false, true}, {"replace", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string folder = t.path + "/into " + c.mode;
    if (c.intoSource) {
      // As it is, hard links too.
      ASSERT_EQ(std::system(("cp -a '" + src + "' '" + folder + "'").c_str()), 0);
    } else {
      fs::create_directories(folder);
    }
    const RunResult r = restore(c.mode, folder, c.mode, when);
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_NE(r.out.find("kestrum: restore of Ops: done\n"), std::string::npos) << r.out;
    const std::string made = c.intoSource ? folder : folder + "/" + kSet;
    EXPECT_EQ(Differences(first, made, c.flat), std::vector<std::string>{});
  }
  // The latest, by the word.
  fs::create_directories(t.path + "/latest");
  RunResult r = restore("latest", t.path + "/latest", "new folder", "latest");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(src, t.path + "/latest/" + kSet), std::vector<std::string>{});

  r = restore("nowhere", t.path + "/no such folder", "new folder", "latest");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("restore of Ops: the destination " + t.path + "/no such folder is not a folder\n"),
            std::string::npos)
      << r.out;
  r = restore("never", t.path + "/latest", "new folder", "2001-01-01 00:00:00");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the storage set Ops holds no snapshot of the session of 2001-01-01 00:00:00\n"),
            std::string::npos)
      << r.out;
}

// The regular files below folder whose name ends with suffix, as paths below it ("a/b.txt").
std::set<std::string> FilesEnding(const std::string& folder, const std::string& suffix) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.insert(e.path().string().substr(folder.size() + 1));
  }
  return out;
}

// A retrieve document takes the files its patterns pick from the snapshots of each
// set given, each set into its own folder (flat; only the folders leading to a file
// with minimal folders); a pattern nothing matches fails before anything runs.
TEST_F(OperationEndToEnd, ARetrieveDocumentTakesThePickedFilesOfEachSet) {
  // A second set of its own source.
  const std::string two = t.path + "/two";
  bench::TreeSpec spec;
  spec.seed = 77;
  spec.bytes = 1u << 20;
  spec.files = 80;
  bench::TreeFacts facts;
  std::string what;
  ASSERT_EQ(bench::GenerateTree(two, spec, &facts, &what), 0) << what;
  WriteFile(t.path + "/seed2.txt", "set name = Two\nset file = " + t.path + "/set/Two.kbf\nsource folder = " + two +
                                       "\nbackup name = Back up two\nrestore name = Restore two\nrestore folder = " +
                                       t.path + "/restored2\ndocuments = " + t.path + "/docs\n");
  RunResult r = Kestrum({"--seed", t.path + "/seed2.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Run(Doc("Back up two"));
  ASSERT_EQ(r.status, 0) << r.out;

  const auto retrieve = [&](const std::string& name, const std::string& keys) {
    const std::string into = t.path + "/" + name;
    fs::create_directories(into);
    return Run(Operation(name, "operation = retrieve\nset = Ops\nset = Two\nsnapshot = latest\ndestination = " +
                                   into + "\n" + keys));
  };
  r = retrieve("txt", "files = *.txt\nmode = new folder\n");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: retrieve from Ops, Two: done\n"), std::string::npos) << r.out;
  EXPECT_EQ(FilesEnding(t.path + "/txt/Ops", ""), FilesEnding(src, ".txt"));
  EXPECT_EQ(FilesEnding(t.path + "/txt/Two", ""), FilesEnding(two, ".txt"));
  for (const std::string& f : FilesEnding(two, ".txt"))
    EXPECT_EQ(ReadFile(t.path + "/txt/Two/" + f), ReadFile(two + "/" + f)) << f;

  // Flat: every file in the set's one folder.
  r = retrieve("flat", "files = *.txt\nmode = flat\n");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::set<std::string> names;
  for (const std::string& f : FilesEnding(two, ".txt")) names.insert(fs::path(f).filename().string());
  std::set<std::string> flat;
  for (const auto& e : fs::directory_iterator(t.path + "/flat/Two")) flat.insert(e.path().filename().string());
  EXPECT_EQ(flat.size(), FilesEnding(two, ".txt").size());
  for (const std::string& n : names) EXPECT_EQ(flat.count(n), 1u) << n;

  // A path: one folder's files, below only the folders that lead to them.
  std::string folder;
  for (const auto& e : fs::directory_iterator(two))
    if (e.is_directory() && !e.is_symlink() && !FilesEnding(e.path().string(), "").empty())
      folder = e.path().filename().string();
  ASSERT_FALSE(folder.empty());
  r = retrieve("path", "files = /" + folder + "/*\nmode = new folder\nminimal folders = yes\n");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::set<std::string> direct;
  for (const auto& e : fs::directory_iterator(two + "/" + folder))
    if (e.is_regular_file() && !e.is_symlink()) direct.insert(folder + "/" + e.path().filename().string());
  EXPECT_EQ(FilesEnding(t.path + "/path/Two", ""), direct);
  std::set<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(t.path + "/path/Two"))
    if (e.is_directory()) folders.insert(e.path().filename().string());
  EXPECT_EQ(folders, std::set<std::string>{folder});
  EXPECT_FALSE(fs::exists(t.path + "/path/Ops"));

  r = retrieve("none", "files = *.nothing-has-this\nmode = new folder\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("retrieve from Ops, Two: no file of the snapshots matches\n"), std::string::npos) << r.out;
}

// The data file's byte where the segment of the session dated date starts, and the
// paths of the files whose records lie in that segment.
uint64_t SegmentOf(const std::string& path, const TDate& date, std::set<std::string>* files) {
  constexpr uint64_t kMemberData = 1536;
  uint64_t start = 0, end = 0;
  {
    SetCalls calls(path);
    EXPECT_EQ(calls.opened, 0);
    for (int32_t i = 0, n = int32_t(calls.set->send("RGCt"_fc)); i < n; ++i) {
      ArcSeg g;
      EXPECT_EQ(calls.set->send("RGGt"_fc, i, &g), 0);
      if (g.sessionDate == date) {
        start = g.startAddress;
        end = g.startAddress + g.length;
        break;
      }
    }
  }
  EXPECT_GT(end, start);
  *files = FilesAt(path, kMemberData + start, kMemberData + end);
  return kMemberData + start;
}

// The data file's byte where the first file record at or after byte from begins.
uint64_t FileRecordFrom(const std::string& path, uint64_t from) {
  constexpr uint64_t kMemberData = 1536;
  uint64_t best = UINT64_MAX;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
    TDate date;
    ModuleData* tree = nullptr;
    EXPECT_EQ(set->send("RSEn"_fc, i, &date), 0);
    EXPECT_EQ(set->send("RSRq"_fc, &date, intptr_t(1), &tree, 1), 0);
    const TreeNodes* t = tree ? TreeOf(tree) : nullptr;
    if (!t) continue;
    t->Walk(0, [&](int32_t f) {
      if (f < 0 || t->Wide(f, treefmt::kLength) == 0) return;
      const uint64_t at = kMemberData + t->Wide(f, treefmt::kPosition);
      if (at >= from && at < best) best = at;
    });
    set->send("RSRe"_fc, &date, intptr_t(1));
  }
  EXPECT_NE(best, UINT64_MAX);
  return best;
}

// Damage on copies of the set (a zeroed 64 KiB block over record heads, a record's
// head magic flipped, the second backup's segment header zeroed, 4 KiB of random
// bytes): the verify ends with 2 and lists exactly the catalogued files whose records
// lie in the 64 KiB blocks of checked data the damage meets, and, for the segment
// header, the files of that segment, which the scan cannot place in their session;
// the latest snapshot's files among them are those its restore cannot give back.
TEST_F(OperationEndToEnd, AVerifyListsExactlyTheFilesADamagedBlockHits) {
  const std::string good = ReadFile(setFile);
  const uint64_t data = 1536, end = DataEnd(setFile);
  ASSERT_GT(end, data + (1u << 20));
  Catalog catalog;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &catalog));
  std::set<std::string> secondFiles;
  const uint64_t secondHeader = SegmentOf(setFile, catalog.LatestOfVolume(), &secondFiles);
  ASSERT_FALSE(secondFiles.empty());
  const uint64_t head = FileRecordFrom(setFile, data + (end - data) / 2);
  std::string noise(4096, '\0');
  std::mt19937 random(53);
  for (char& c : noise) c = char(random());
  const auto near = [&](double f) { return std::min(data + uint64_t(double(end - data) * f), end - 65536); };

  const struct {
    const char* what;
    uint64_t at;
    std::string bytes;  // written over the data file from at; empty: the head's magic flipped
    const std::set<std::string>* unplaced;  // the files the scan cannot place, or none
  } cases[] = {
      {"64 KiB zeroed early in the first session", near(0.3), std::string(65536, '\0'), nullptr},
      {"64 KiB zeroed late in the first session", near(0.8), std::string(65536, '\0'), nullptr},
      {"64 KiB zeroed near the end", near(0.985), std::string(65536, '\0'), nullptr},
      {"a file record's head magic flipped", head, "", nullptr},
      {"the second backup's segment header zeroed", secondHeader, std::string(1200, '\0'), &secondFiles},
      {"4 KiB of random bytes", near(0.6), noise, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(setFile, good);
    for (const std::string& list : Lists(settings)) fs::remove(list);
    std::string bytes = c.bytes;
    if (bytes.empty()) {
      bytes = good.substr(size_t(c.at), 1);
      bytes[0] = char(bytes[0] ^ 0x80);
    }
    Overwrite(setFile, c.at, bytes);

    const RunResult r = Run(Doc(std::string(kSet) + " verify"));
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> lists = Lists(settings);
    ASSERT_EQ(lists.size(), 1u) << r.out;
    EXPECT_NE(r.out.find(" errors, the files that failed are listed in " + lists[0] + "\n"), std::string::npos)
        << r.out;
    const std::set<std::string> listed = Listed(lists[0]);
    EXPECT_FALSE(listed.empty());

    // The files hit: those whose records meet the checked blocks the damage meets
    // (64 KiB each from byte 1024).
    const uint64_t from = 1024 + (c.at - 1024) / 65536 * 65536,
                   to = 1024 + ((c.at + bytes.size() - 1024 + 65535) / 65536) * 65536;
    std::set<std::string> hit = FilesAt(setFile, from, std::min(to, end));
    if (c.unplaced) hit.insert(c.unplaced->begin(), c.unplaced->end());
    EXPECT_EQ(listed, hit);
    const std::set<std::string> missing = NotRestored(src);
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), missing.begin(), missing.end()))
        << testing::PrintToString(missing);
  }
}

// With the catalog at the end of the data file destroyed, a recreate
// rebuilds the member and all four sessions from the data, which it keeps whole; a
// verify then finds every file the rebuilt sessions list.
TEST_F(OperationEndToEnd, ARecreateRebuildsADestroyedCatalog) {
  Catalog before;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &before));
  const uint64_t end = DataEnd(setFile), size = fs::file_size(setFile);
  ASSERT_NO_FATAL_FAILURE(Overwrite(setFile, end, std::string(size - end, '\0')));

  RunResult r = Run(Operation("recreate", "operation = recreate\nset file = " + setFile + "\n"));
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: recreate from " + setFile + ": done\n"), std::string::npos) << r.out;
  EXPECT_GE(DataEnd(setFile), end);
  Catalog after;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &after));
  EXPECT_EQ(after.sessions, before.sessions);
  EXPECT_EQ(after.members, before.members);

  r = Run(Doc(std::string(kSet) + " verify"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Lists(settings), std::vector<std::string>{});
}

// A recreate links each session to its state session again and brings back the
// snapshot from it, which restores.
TEST_F(OperationEndToEnd, ARecreateRebuildsTheSnapshotsFromTheStateSessions) {
  Catalog before;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &before));
  const uint64_t end = DataEnd(setFile), size = fs::file_size(setFile);
  ASSERT_NO_FATAL_FAILURE(Overwrite(setFile, end, std::string(size - end, '\0')));
  const RunResult r = Run(Operation("recreate", "operation = recreate\nset file = " + setFile + "\n"));
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog after;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &after));
  EXPECT_EQ(after.states, before.states);
  ASSERT_EQ(after.snapshots.size(), before.snapshots.size());
  for (size_t i = 0; i < after.snapshots.size(); ++i) EXPECT_TRUE(after.snapshots[i].date == before.snapshots[i].date);
  EXPECT_EQ(Differences(src, Restore()), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(RetrieveFirstAndRestore());
}

// The latest snapshot dropped from the catalog is not restored from its session alone;
// it comes back from its state session, dated as its session, with flag 0x2; no state folder is left; it
// restores the tree it was taken of. So does the first session's, named by its time.
TEST_F(OperationEndToEnd, ARetrieveBringsBackADroppedSnapshot) {
  Catalog before;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &before));
  ASSERT_NO_FATAL_FAILURE(DropLatestSnapshot(setFile));
  {  // Its session, which keeps its state session, does not stand in for it.
    const std::string when = LocalText(before.LatestOfVolume());
    fs::create_directories(t.path + "/early");
    const RunResult r = Run(Operation("early", "operation = restore\nset = Ops\nsnapshot = " + when +
                                                   "\ndestination = " + t.path + "/early\nmode = new folder\n"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("holds no snapshot of the session of " + when + "\n"), std::string::npos) << r.out;
  }
  const std::string doc = Operation("retrieve", "operation = retrieve snapshot\nset = Ops\nsession = latest\n");
  const RunResult r = Run(doc);
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: retrieve snapshot of Ops: done\n"), std::string::npos) << r.out;
  Catalog after;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &after));
  ASSERT_EQ(after.snapshots.size(), before.snapshots.size());
  const TDate session = after.LatestOfVolume();
  const auto back = std::find_if(after.snapshots.begin(), after.snapshots.end(),
                                 [&](const Snapshot& s) { return s.date == session; });
  ASSERT_NE(back, after.snapshots.end());
  EXPECT_EQ(back->flags & 0x2, 0x2u);
  const size_t at = size_t(std::find(after.sessions.begin(), after.sessions.end(), session) - after.sessions.begin());
  EXPECT_TRUE(back->session == after.states[at]);
  EXPECT_FALSE(back->session.IsDefault());
  // The execution's state folder and its snapshot file are gone.
  for (const auto& e : fs::recursive_directory_iterator(settings)) {
    EXPECT_NE(e.path().filename().string(), "KestSnp.dat") << e.path();
    if (e.is_directory()) {
      EXPECT_NE(e.path().parent_path().filename().string(), "KstExec.dir") << e.path();
    }
  }
  EXPECT_EQ(Differences(src, Restore()), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(RetrieveFirstAndRestore());

  // A session linked to no state session has no snapshot to bring back.
  {
    SetCalls calls(setFile);
    ASSERT_EQ(calls.opened, 0);
    const TDate none;
    ASSERT_EQ(calls.set->send("RSSS"_fc, &session, &none), 0);
    ASSERT_EQ(calls.set->send("FUpd"_fc), 0);
  }
  const RunResult lost = Run(Operation("lost", "operation = retrieve snapshot\nset = Ops\nsession = " +
                                                   LocalText(session) + "\n"));
  EXPECT_EQ(lost.status, 1) << lost.out;
  EXPECT_NE(lost.out.find("kestrum: retrieve snapshot of Ops: failed (error -2247)\n"), std::string::npos) << lost.out;
}

// A list file's lines: UTF-16 with a byte-order mark, CR LF line ends.
std::vector<std::u16string> ExportLines(const std::string& path) {
  const std::string b = ReadFile(path);
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8);
  std::vector<std::u16string> out;
  if (s.empty() || s[0] != 0xFEFF) return out;
  for (size_t at = 1; at < s.size();) {
    const size_t end = s.find(u"\r\n", at);
    if (end == std::u16string::npos) break;
    out.push_back(s.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The files of a list's lines, "/a/b" from the volume's root with their sizes: the
// file lines are those with a tab; the root folder's line (the first after the title)
// is cut from the front of each.
std::map<std::string, uint64_t> ListedFiles(const std::vector<std::u16string>& lines) {
  std::map<std::string, uint64_t> out;
  if (lines.size() < 2) return out;
  const std::u16string& root = lines[1];
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::u16string& l = lines[i];
    const size_t tab = l.find(u'\t');
    if (tab == std::u16string::npos) continue;
    EXPECT_EQ(l.substr(0, root.size()), root);
    std::string path;
    const std::u16string rel = l.substr(root.size(), tab - root.size());
    for (size_t at = 0; at <= rel.size();) {
      const size_t cut = std::min(rel.find(u'\\', at), rel.size());
      std::string name;
      EXPECT_TRUE(WinNameToLinux(rel.substr(at, cut - at), &name));
      path += "/" + name;
      at = cut + 1;
    }
    const size_t tab2 = l.find(u'\t', tab + 1);
    const std::u16string size = l.substr(tab + 1, tab2 == std::u16string::npos ? std::u16string::npos : tab2 - tab - 1);
    EXPECT_FALSE(out.count(path)) << path;
    out[path] = std::stoull(std::string(size.begin(), size.end()));
  }
  return out;
}

// A list of the latest snapshot, and of its session by its local time, give one line
// per file of the snapshot, with its size: every regular file of the tree backed up.
// A session without a snapshot fails and leaves the output as it was.
TEST_F(OperationEndToEnd, AListWritesALinePerFileOfTheSnapshot) {
  const std::string out = t.path + "/lists/latest.txt";
  fs::create_directories(t.path + "/lists");
  RunResult r = Run(Operation("list", "operation = list\nset = Ops\nsnapshot = latest\noutput = " + out + "\n"));
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::vector<std::u16string> lines = ExportLines(out);
  const std::map<std::string, uint64_t> listed = ListedFiles(lines);
  EXPECT_NE(r.out.find("kestrum: list of Ops: done, " + std::to_string(listed.size()) + " files of the session of "),
            std::string::npos)
      << r.out;
  // Every regular file of the source, by its path and size.
  size_t regular = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    ++regular;
    const std::string path = e.path().string().substr(src.size());
    const auto at = listed.find(path);
    ASSERT_NE(at, listed.end()) << path;
    EXPECT_EQ(at->second, fs::file_size(e.path())) << path;
  }
  EXPECT_GE(regular, 300u);
  // Exactly the snapshot's files.
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(setFile, &c));
  ASSERT_EQ(c.snapshots.size(), 1u);
  size_t files = 0;
  {
    SetCalls calls(setFile);
    ASSERT_EQ(calls.opened, 0);
    ModuleData* tree = nullptr;
    ASSERT_EQ(calls.set->send("KTRq"_fc, c.snapshots[0].refnum, intptr_t(1), &tree, 0), 0);
    TreeOf(tree)->Walk(0, [&](int32_t n) { files += n > 0; });
    calls.set->send("KTRe"_fc, c.snapshots[0].refnum, intptr_t(1));
    if (TreeDataOf(tree)->borrowers->empty()) tree->send("Dspo"_fc);
  }
  EXPECT_EQ(listed.size(), files);

  // The same session by its local time: the same lines, the old file replaced.
  WriteFile(out, "old");
  r = Run(Operation("dated", "operation = list\nset = Ops\nsnapshot = " + LocalText(c.snapshots[0].date) +
                                 "\noutput = " + out + "\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ExportLines(out), lines);
  // A session that has no snapshot.
  const std::string before = ReadFile(out);
  r = Run(Operation("none", "operation = list\nset = Ops\nsnapshot = 2001-01-01 00:00:00\noutput = " + out + "\n"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("list of Ops: the storage set Ops holds no snapshot of the session of 2001-01-01 00:00:00\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(out), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path + "/lists"), fs::directory_iterator()), 1);
  // A list never replaces the set's own data file.
  const std::string set = ReadFile(setFile);
  r = Run(Operation("onset", "operation = list\nset = Ops\nsnapshot = latest\noutput = " + setFile + "\n"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("it holds Kestrum's own data"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(setFile), set);
}

}  // namespace
