// Crash trials: a backup killed or stopped by a full disk must never cost the last
// good snapshot. Each lane seeds a file set through the kestrum program and backs up
// a small tree twice (v1, v2); every trial copies that state, backs up a changed tree
// (v3) and disturbs the backup:
// - kills it with SIGKILL after a random delay within an undisturbed v3 backup's time;
// - kills it just before one rename, truncate, sync or write of the set's files
//   (a preloaded library of ours, crashhook.c, counts the calls and kills);
// - (as root, in a private mount namespace) puts the set on a 20 MB tmpfs and gives
//   it a v3 too large for the room left: refused before writing, or failing mid-file.
// Then the latest snapshot, restored by the restore script's run document, must give
// exactly v2 or v3 (exactly v2 after a full disk) with exit 0, and a new backup of v3
// must go into the set and restore exactly v3.
// And it kills a transfer of the set's sessions (v1, v2) into a second file set, empty
// or holding one earlier transfer, after a random delay: the second set must then
// verify clean, take the next transfer, verify clean again and restore exactly v2.
// Not a unit test: tools/test.sh runs it after the damage trials.
//   crash_trials [--trials N (200)] [--seed S] [--only random|calls|disk|transfer] [--jobs N] [--work FOLDER]
// Prints one line per failing trial, one per kind, and closes with "N passed, N
// failed"; exits 0 when every trial passed, 1 when one failed, 2 on a usage error,
// 3 when the base could not be made (the lanes' sets, an undisturbed v3 backup, a
// hook that counts and kills). kestrum and libcrashhook.so are found beside this
// program.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/crashtree.h"
#include "bench/runlogtext.h"
#include "bench/treecmp.h"
#include "bench/trialrun.h"

namespace {

namespace fs = std::filesystem;
using bench::Exit;
using bench::FileSpec;
using bench::kFirstTime;
using bench::Pool;
using bench::RunProgram;
using bench::TreeSpec;
using bench::Version;
using bench::WriteFile;
using bench::WriteTree;

constexpr uint64_t kDefaultTrials = 200;  // random kills
constexpr double kRunSeconds = 300;  // one kestrum run's bound: a run that takes longer hangs
constexpr char kSetName[] = "Crash";
constexpr char kBackupName[] = "Back up";
constexpr char kRestoreName[] = "Restore";
constexpr char kTransferName[] = "Send off";
constexpr char kOffName[] = "Off";
constexpr int kKilledStatus = 128 + SIGKILL;
// The full-disk trials: the set's folder a tmpfs of this size, and how many of each shape.
constexpr uint64_t kDiskBytes = 20 << 20;
constexpr int kRefusedTrials = 3, kMidFileTrials = 6;
// The backup's room check counts compressed data at 6/10 of its size.
constexpr double kCompressedShare = 0.6;
// Kept from the source only approximately or not at all: access times, folders' own
// modes, owners and attributes, the top's metadata.
const std::set<std::string> kIgnored = {"atime", "folder", "top"};

uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
double Unit(uint64_t* state) { return double(SplitMix(state) >> 11) / double(uint64_t(1) << 53); }

std::string Grouped(uint64_t v) {
  std::string s = std::to_string(v);
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

// ---- the lanes -------------------------------------------------------------------

struct Run {
  std::string bin;   // kestrum's folder
  std::string base;  // the working folder, links resolved
  int lanes = 1;

  std::string Kestrum() const { return bin + "/kestrum"; }
  std::string Hook() const { return bin + "/libcrashhook.so"; }
  std::string Ref(int v) const { return base + "/refs/v" + std::to_string(v); }
  std::string Lane(int lane) const { return base + "/lanes/" + std::to_string(lane); }
};

// A lane's folders: "cur" links to the folder of the trial running there, which
// holds settings/ and set/ (at first "home", the base every trial copies); src is
// the source folder, the other trees wait in trees/, src.name names src's tree.
struct Lane {
  std::string folder;
  std::string Home() const { return folder + "/home"; }
  // The base of the appending transfers: home after one transfer.
  std::string Sent() const { return folder + "/sent"; }
  std::string Src() const { return folder + "/src"; }
  std::string Tree(const std::string& name) const { return folder + "/trees/" + name; }
  std::string Restored() const { return folder + "/restored"; }
  std::string RestoredSet(const char* set = kSetName) const { return Restored() + "/" + set; }
  std::string Document(const char* script) const { return folder + "/docs/" + script + ".krun"; }
  std::string SetFile(const std::string& under) const { return under + "/set/" + kSetName + ".kbf"; }
  std::string OffFile(const std::string& under) const { return under + "/off/" + kOffName + ".kbf"; }
};

// Makes tree name the lane's source folder, the one there going back to trees/.
bool UseSource(const Lane& lane, const std::string& name, std::string* why) {
  std::string now;
  if (!ReadWhole(lane.folder + "/src.name", &now)) return *why = "cannot read " + lane.folder + "/src.name", false;
  if (now == name) return true;
  if (rename(lane.Src().c_str(), lane.Tree(now).c_str()) != 0 || rename(lane.Tree(name).c_str(), lane.Src().c_str()) != 0 ||
      !WriteWhole(lane.folder + "/src.name", name))
    return *why = "cannot switch the source to " + name + ": " + std::strerror(errno), false;
  return true;
}

// Points the lane's "cur" at folder.
bool PointAt(const Lane& lane, const std::string& folder) {
  const std::string link = lane.folder + "/cur", aside = link + ".new";
  unlink(aside.c_str());
  return symlink(folder.c_str(), aside.c_str()) == 0 && rename(aside.c_str(), link.c_str()) == 0;
}

// Copies a base of the lane (settings, the second set and, with set, the set; home
// unless given) into folder, a new one.
bool CopyBase(const Lane& lane, const std::string& folder, bool set, std::string* why, std::string base = "") {
  if (base.empty()) base = lane.Home();
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (!ec) fs::copy(base + "/settings", folder + "/settings", fs::copy_options::recursive, ec);
  if (!ec) fs::copy(base + "/off", folder + "/off", fs::copy_options::recursive, ec);
  if (!ec && set) fs::copy(base + "/set", folder + "/set", fs::copy_options::recursive, ec);
  if (ec || chmod((folder + "/settings").c_str(), 0700) != 0)
    return *why = "cannot copy the base into " + folder + ": " + ec.message(), false;
  return true;
}

// One folder's kestrum runs: its settings, its output files, the run log's new lines.
class Runner {
 public:
  Runner(const Run& run, const Lane& lane, std::string folder) : run_(run), lane_(lane), folder_(std::move(folder)) {}

  Exit Backup(const std::string& tag, double seconds = kRunSeconds, const std::vector<std::string>& env = {}) {
    return Go(tag, lane_.Document(kBackupName), seconds, env);
  }
  // Restores the latest snapshot into a fresh restore folder (of the second set:
  // by an operation document).
  Exit Restore(const std::string& tag, bool off = false) {
    std::error_code ec;
    fs::remove_all(lane_.Restored(), ec);
    fs::create_directories(lane_.Restored(), ec);
    if (!off) return Go(tag, lane_.Document(kRestoreName), kRunSeconds, {});
    return Operation(tag, std::string("operation = restore\nset = ") + kOffName +
                              "\nsnapshot = latest\ndestination = " + lane_.Restored() + "\nmode = new folder\n");
  }
  Exit Transfer(const std::string& tag, double seconds = kRunSeconds) {
    return Go(tag, lane_.Document(kTransferName), seconds, {});
  }
  Exit VerifyOff(const std::string& tag) { return Operation(tag, std::string("operation = verify\nset = ") + kOffName + "\n"); }
  // The last run's output.
  std::string Output(const std::string& tag) const {
    std::string text;
    ReadWhole(folder_ + "/" + tag + ".out", &text);
    return text;
  }
  // The first error of the last run's lines in the run log.
  std::string LastError() const {
    const std::u16string log = bench::ReadRunLog(folder_ + "/settings/run.log");
    return bench::FirstError(log.substr(std::min(logMark_, log.size())));
  }

 private:
  Exit Go(const std::string& tag, const std::string& document, double seconds, const std::vector<std::string>& env) {
    logMark_ = bench::ReadRunLog(folder_ + "/settings/run.log").size();
    return RunProgram({run_.Kestrum(), "--settings", folder_ + "/settings", "--run", document}, folder_,
                      folder_ + "/" + tag + ".out", seconds, env);
  }
  // Runs an operation document of the keys given.
  Exit Operation(const std::string& tag, const std::string& keys) {
    const std::string document = folder_ + "/" + tag + ".krun";
    if (!WriteWhole(document, "kestrum operation 1\n" + keys)) return Exit{};
    return Go(tag, document, kRunSeconds, {});
  }

  const Run& run_;
  const Lane& lane_;
  std::string folder_;
  size_t logMark_ = 0;
};

// What the restored folder (of the set named) equals: "v2", "v3", or "neither" with
// each first difference.
std::string Which(const Run& run, const Lane& lane, std::string* differences, const char* set = kSetName) {
  bench::CompareOptions options;
  options.ignore = kIgnored;
  options.timeStep = 100;
  std::error_code ec;
  if (!fs::is_directory(lane.RestoredSet(set), ec)) return *differences = "nothing restored", "neither";
  std::string shown;
  for (int v : {2, 3}) {
    std::vector<std::string> lines;
    std::string what;
    const int r = bench::CompareTrees(run.Ref(v), lane.RestoredSet(set), options, &lines, &what);
    if (r == 0) return "v" + std::to_string(v);
    shown += std::string(shown.empty() ? "" : ", ") + "v" + std::to_string(v) + ": " +
             (r == 1 && !lines.empty() ? lines[0] + (lines.size() > 1 ? " (and " + std::to_string(lines.size() - 1) + " more)" : "")
                                       : "cannot compare: " + what);
  }
  *differences = shown;
  return "neither";
}

std::string Status(const Exit& e) { return e.ended ? "exit " + std::to_string(e.status) : "no end within the bound"; }

// Seeds the lane's set (and the second set, empty) and backs up v1 then v2; leaves v3
// waiting in trees/ and checks that the base restores v2. Then the appending
// transfers' base: a copy after one transfer, which verifies clean. 0, or 1 with the
// reason in the file why.
int MakeLane(const Run& run, const Lane& lane, const std::string& why) {
  std::error_code ec;
  for (const std::string& f :
       {lane.Home() + "/set", lane.Home() + "/off", lane.Home() + "/settings", lane.Restored(), lane.folder + "/trees"})
    fs::create_directories(f, ec);
  std::string what;
  if (ec || chmod((lane.Home() + "/settings").c_str(), 0700) != 0 || !PointAt(lane, lane.Home()))
    return WriteWhole(why, "cannot make " + lane.folder), 1;
  std::ostringstream seed;
  seed << "set name = " << kSetName << "\nset file = " << lane.SetFile(lane.folder + "/cur")
       << "\nsource folder = " << lane.Src() << "\nbackup name = " << kBackupName << "\nrestore name = " << kRestoreName
       << "\nrestore folder = " << lane.Restored() << "\ndocuments = " << lane.folder << "/docs\ntransfer name = "
       << kTransferName << "\ntransfer set name = " << kOffName << "\ntransfer set file = " << lane.OffFile(lane.folder + "/cur")
       << "\n";
  if (!WriteWhole(lane.folder + "/seed.txt", seed.str()) || !WriteTree(lane.Src(), Version(1), &what) ||
      !WriteWhole(lane.folder + "/src.name", "v1") || !WriteTree(lane.Tree("v2"), Version(2), &what) ||
      !WriteTree(lane.Tree("v3"), Version(3), &what))
    return WriteWhole(why, what.empty() ? "cannot write the seed file" : what), 1;
  const std::string home = lane.Home();
  Exit e = RunProgram({run.Kestrum(), "--settings", home + "/settings", "--seed", lane.folder + "/seed.txt"}, home,
                      home + "/seed.out", kRunSeconds);
  if (!e.ended || e.status) return WriteWhole(why, "the seed: " + Status(e) + " (" + home + "/seed.out)"), 1;
  Runner runner(run, lane, home);
  for (const char* v : {"v1", "v2"}) {
    if (!UseSource(lane, v, &what)) return WriteWhole(why, what), 1;
    e = runner.Backup(std::string("backup-") + v);
    if (!e.ended || e.status)
      return WriteWhole(why, std::string("the backup of ") + v + ": " + Status(e) + ": " + runner.LastError()), 1;
  }
  e = runner.Restore("restore-v2");
  std::string differences;
  const std::string which = Which(run, lane, &differences);
  if (!e.ended || e.status || which != "v2")
    return WriteWhole(why, "the base's restore: " + Status(e) + ", " + which + (which == "v2" ? "" : " (" + differences + ")")), 1;
  if (!CopyBase(lane, lane.Sent(), true, &what) || !PointAt(lane, lane.Sent())) return WriteWhole(why, what), 1;
  Runner sent(run, lane, lane.Sent());
  e = sent.Transfer("transfer");
  if (!e.ended || e.status) return WriteWhole(why, "the base's transfer: " + Status(e) + ": " + sent.LastError()), 1;
  e = sent.VerifyOff("verify-off");
  PointAt(lane, lane.Home());
  if (!e.ended || e.status) return WriteWhole(why, "the base's transfer's verify: " + Status(e) + ": " + sent.LastError()), 1;
  return 0;
}

// ---- the trials ------------------------------------------------------------------

enum class Kind { kRandom, kRename, kTruncate, kSync, kWrite, kRefused, kMidFile, kTransfer };
struct KindName {
  Kind kind;
  const char* words;   // in the printed lines
  char hook;           // the hook's letter for the call kinds
};
constexpr KindName kKinds[] = {
    {Kind::kRandom, "random kill", 0},     {Kind::kRename, "kill at rename", 'r'},
    {Kind::kTruncate, "kill at truncate", 't'}, {Kind::kSync, "kill at sync", 's'},
    {Kind::kWrite, "kill at write", 'w'},  {Kind::kRefused, "full disk, refused", 0},
    {Kind::kMidFile, "full disk, mid-file", 0}, {Kind::kTransfer, "transfer kill", 0}};
const KindName& NameOf(Kind k) { return kKinds[int(k)]; }

struct Trial {
  Kind kind = Kind::kRandom;
  uint64_t index = 0;  // the call's number (from 1), or the trial's (from 0); a transfer
                       // kill's: odd ones append to a second set holding one transfer
  uint64_t of = 0;     // the calls of that kind in an undisturbed backup
  double delay = 0;    // random kills: seconds
  uint64_t state = 0;  // full disk: the random source of its room and sizes
};

// A trial's findings, written by its child to a file, a line each: "shown X" (what
// the restore after the disturbance gave), "ended" (the backup ended undisturbed),
// "wrote N" (bytes the failed backup left in the set file), "note X", or a problem.
struct Findings {
  std::string shown = "-";
  bool ended = false;
  int64_t wrote = -1;
  std::string note;
  std::string exits;  // each run's name and how it ended
  std::vector<std::string> problems;

  void Ran(const char* what, const Exit& e) {
    exits += std::string(exits.empty() ? "" : ", ") + what + " " + (e.ended ? std::to_string(e.status) : "-");
  }

  std::string Text() const {
    std::string t = "shown " + shown + "\n";
    if (ended) t += "ended\n";
    if (wrote >= 0) t += "wrote " + std::to_string(wrote) + "\n";
    if (!note.empty()) t += "note " + note + "\n";
    if (!exits.empty()) t += "exits " + exits + "\n";
    for (const std::string& p : problems) t += p + "\n";
    return t;
  }
  static Findings Parse(const std::string& text) {
    Findings f;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("shown ")) f.shown = line.substr(6);
      else if (line == "ended") f.ended = true;
      else if (line.starts_with("wrote ")) f.wrote = std::atoll(line.c_str() + 6);
      else if (line.starts_with("note ")) f.note = line.substr(5);
      else if (line.starts_with("exits ")) f.exits = line.substr(6);
      else if (!line.empty()) f.problems.push_back(line);
    }
    return f;
  }
};

// After the disturbance: the restore gives one of what may be there (exit 0); a new
// backup of v3 goes into the same set; its restore gives v3.
void Recover(const Run& run, const Lane& lane, const std::string& folder, Runner* runner, bool fullDisk,
             Findings* f) {
  Exit e = runner->Restore("restore-after");
  f->Ran("restore", e);
  std::string differences;
  f->shown = Which(run, lane, &differences);
  const bool allowed = f->shown == "v3" ? !fullDisk : f->shown == "v2" ? !f->ended : false;
  if (!e.ended || e.status)
    f->problems.push_back("the restore after it: " + Status(e) + " (" + runner->LastError() + "), gave " + f->shown);
  if (f->shown == "neither") f->problems.push_back("the restore after it gave neither v2 nor v3: " + differences);
  else if (!allowed)
    f->problems.push_back("the restore after it gave " + f->shown +
                          (fullDisk ? ", not v2, after the backup failed" : ", not v3, after the backup had ended"));
  std::string why;
  if (!UseSource(lane, "v3", &why)) return f->problems.push_back(why);
  e = runner->Backup("backup-again");
  f->Ran("backup again", e);
  if (!e.ended || e.status) f->problems.push_back("the backup again: " + Status(e) + ": " + runner->LastError());
  // Into the same set: its data file, and nothing else left beside it.
  std::error_code ec;
  std::string others;
  bool setFile = false;
  for (const auto& entry : fs::directory_iterator(folder + "/set", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == std::string(kSetName) + ".kbf") setFile = true;
    else if (name != "filler" && name != "lost+found") others += " " + name;
  }
  if (!setFile) f->problems.push_back("after the backup again the set file is gone");
  if (!others.empty()) f->problems.push_back("after the backup again the set's folder also holds" + others);
  e = runner->Restore("restore-again");
  f->Ran("restore again", e);
  const std::string again = Which(run, lane, &differences);
  if (!e.ended || e.status || again != "v3")
    f->problems.push_back("the restore again: " + Status(e) + ", gave " + again +
                          (again == "v3" ? "" : " (" + differences + ")") + (e.ended && e.status == 0 ? "" : ": " + runner->LastError()));
}

std::string AsanOptions() {
  const char* now = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (now && *now ? std::string(now) + ":" : "") + "verify_asan_link_order=0";
}

// The environment that loads the hook over folder: killing at call n of kind letter
// (0: none), counting into the file count (empty: none).
std::vector<std::string> HookEnv(const Run& run, const std::string& folder, char letter, uint64_t n,
                                 const std::string& count) {
  std::vector<std::string> env = {"LD_PRELOAD=" + run.Hook(), "KESTRUM_HOOK_FOLDER=" + folder, AsanOptions()};
  if (letter) env.push_back(std::string("KESTRUM_HOOK_KILL=") + letter + " " + std::to_string(n));
  if (!count.empty()) env.push_back("KESTRUM_HOOK_COUNT=" + count);
  return env;
}

// A kill trial in its own copy of the lane's base.
void KillTrial(const Run& run, const Lane& lane, const Trial& t, const std::string& folder, Findings* f) {
  std::string why;
  if (!CopyBase(lane, folder, true, &why) || !PointAt(lane, folder) || !UseSource(lane, "v3", &why))
    return f->problems.push_back(why.empty() ? "cannot point the lane at " + folder : why);
  Runner runner(run, lane, folder);
  Exit e;
  if (t.kind == Kind::kRandom) {
    e = runner.Backup("backup-killed", t.delay);
    f->ended = e.ended;
  } else {
    e = runner.Backup("backup-killed", kRunSeconds, HookEnv(run, folder + "/set", NameOf(t.kind).hook, t.index, ""));
    if (!e.ended) return f->problems.push_back("the backup did not end within " + std::to_string(int(kRunSeconds)) + " s");
    f->ended = e.status != kKilledStatus;
  }
  f->Ran("backup", e);
  if (f->ended && e.status != 0)
    f->problems.push_back("the backup ended by itself before the kill: " + Status(e) + ": " + runner.LastError());
  Recover(run, lane, folder, &runner, false, f);
}

// A transfer killed after a random delay, in a copy of a lane's base (the second set
// empty, or for odd trials holding one transfer): the second set verifies clean, the
// next transfer goes in, the set verifies clean again, its folder holds its file
// alone and its latest snapshot restores exactly v2 (the source's latest).
void TransferTrial(const Run& run, const Lane& lane, const Trial& t, const std::string& folder, Findings* f) {
  std::string why;
  if (!CopyBase(lane, folder, true, &why, t.index % 2 ? lane.Sent() : lane.Home()) || !PointAt(lane, folder))
    return f->problems.push_back(why.empty() ? "cannot point the lane at " + folder : why);
  Runner runner(run, lane, folder);
  Exit e = runner.Transfer("transfer-killed", t.delay);
  f->ended = e.ended;
  f->Ran("transfer", e);
  if (e.ended && e.status != 0)
    f->problems.push_back("the transfer ended by itself before the kill: " + Status(e) + ": " + runner.LastError());
  const auto clean = [&](const char* what, const std::string& tag) {
    const Exit v = runner.VerifyOff(tag);
    f->Ran(what, v);
    if (!v.ended || v.status || runner.Output(tag).find(std::string("verify of ") + kOffName + ": done") == std::string::npos)
      f->problems.push_back(std::string("the ") + what + ": " + Status(v) + ": " + runner.LastError());
  };
  clean("verify after it", "verify-after");
  e = runner.Transfer("transfer-again");
  f->Ran("transfer again", e);
  if (!e.ended || e.status) f->problems.push_back("the transfer again: " + Status(e) + ": " + runner.LastError());
  clean("verify again", "verify-again");
  std::error_code ec;
  std::string others;
  for (const auto& entry : fs::directory_iterator(folder + "/off", ec))
    if (entry.path().filename().string() != std::string(kOffName) + ".kbf") others += " " + entry.path().filename().string();
  if (!others.empty()) f->problems.push_back("after the transfer again the second set's folder also holds" + others);
  e = runner.Restore("restore-off", true);
  f->Ran("restore", e);
  std::string differences;
  f->shown = Which(run, lane, &differences, kOffName);
  if (!e.ended || e.status || f->shown != "v2")
    f->problems.push_back("the second set's restore: " + Status(e) + ", gave " + f->shown +
                          (f->shown == "v2" ? "" : " (" + differences + ")") + (e.ended && e.status == 0 ? "" : ": " + runner.LastError()));
}

// Writes bytes of filler into path (on the tmpfs: a file the set does not know).
bool WriteFiller(const std::string& path, uint64_t bytes) {
  FileSpec f;
  f.size = bytes;
  f.content = bytes;
  f.mtime = kFirstTime;
  std::string why;
  return WriteFile(path, f, &why);
}

// A full-disk trial: the set's folder on a tmpfs of kDiskBytes in a mount
// namespace of this process (the trial's child), and a v3 too large.
void DiskTrial(const Run& run, const Lane& lane, Trial t, const std::string& folder, Findings* f) {
  std::string why;
  std::error_code ec;
  if (!CopyBase(lane, folder, false, &why)) return f->problems.push_back(why);
  const std::string set = folder + "/set";
  fs::create_directories(set, ec);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", set.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + std::to_string(kDiskBytes)).c_str()) != 0)
    return f->problems.push_back(std::string("cannot mount a tmpfs on the set's folder: ") + std::strerror(errno));
  fs::copy(lane.Home() + "/set", set, fs::copy_options::recursive, ec);
  struct statvfs sv;
  if (ec || statvfs(set.c_str(), &sv) != 0) return f->problems.push_back("cannot copy the set onto the tmpfs");
  const uint64_t free = uint64_t(sv.f_bavail) * sv.f_frsize;
  // Up to 40% of the room taken by filler; then a v3 whose new file is too large
  // for the rest: refused by the room check (its compressed estimate too large), or
  // within the estimate but not the disk.
  const uint64_t filler = uint64_t(double(free) * 0.4 * Unit(&t.state)) & ~uint64_t(4095);
  const uint64_t room = free - filler;
  const double u = Unit(&t.state);
  const uint64_t big = t.kind == Kind::kRefused ? uint64_t(double(room) / kCompressedShare * (1.25 + 0.5 * u))
                                                : uint64_t(double(room) * (1.08 + 0.3 * u));
  char note[160];
  std::snprintf(note, sizeof note, "free %s bytes, filler %s, new file %s", Grouped(free).c_str(), Grouped(filler).c_str(),
                Grouped(big).c_str());
  f->note = note;
  if (filler && !WriteFiller(set + "/filler", filler)) return f->problems.push_back("cannot write the filler");
  TreeSpec large = Version(3);
  large.files["media/huge.raw"] = {big, t.state, kFirstTime + 3 * 86400 + 11};
  fs::remove_all(lane.Tree("large"), ec);
  if (!WriteTree(lane.Tree("large"), large, &why) || !PointAt(lane, folder) || !UseSource(lane, "large", &why))
    return f->problems.push_back(why.empty() ? "cannot point the lane at " + folder : why);
  const uint64_t before = fs::file_size(lane.SetFile(folder), ec);
  Runner runner(run, lane, folder);
  const Exit e = runner.Backup("backup-full");
  f->Ran("backup", e);
  f->note += ", the backup said: " + runner.LastError();
  const uint64_t after = fs::file_size(lane.SetFile(folder), ec);
  f->wrote = ec ? -1 : int64_t(after) - int64_t(before);
  if (!e.ended) f->problems.push_back("the backup too large did not end within " + std::to_string(int(kRunSeconds)) + " s");
  else if (e.status == 0) f->problems.push_back("the backup too large for the disk ended with exit 0");
  unlink((set + "/filler").c_str());
  Recover(run, lane, folder, &runner, true, f);
  fs::remove_all(lane.Tree("large"), ec);
  umount2(set.c_str(), MNT_DETACH);
}

// Runs trial t on lane (in a child): 0 passed, 1 not; the findings into result.
int RunTrial(const Run& run, const Trial& t, int laneNumber, const std::string& tag, const std::string& result) {
  Lane lane{run.Lane(laneNumber)};
  const std::string folder = run.base + "/trials/" + tag;
  Findings f;
  if (t.kind == Kind::kRefused || t.kind == Kind::kMidFile) DiskTrial(run, lane, t, folder, &f);
  else if (t.kind == Kind::kTransfer) TransferTrial(run, lane, t, folder, &f);
  else KillTrial(run, lane, t, folder, &f);
  WriteWhole(result, f.Text());
  std::error_code ec;
  PointAt(lane, lane.Home());
  fs::remove_all(folder, ec);
  return f.problems.empty() ? 0 : 1;
}

// Whether this process may mount a tmpfs in a mount namespace of its own (tried in
// a child): empty, or why not.
std::string CanMount(const std::string& folder) {
  if (geteuid() != 0) return "not root";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(1);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "cannot start a child";
  fs::remove_all(folder, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return WIFEXITED(status) ? "" : "the mount probe was killed";
  const char* step[] = {"", "unshare(CLONE_NEWNS) failed", "the root cannot be made private", "a tmpfs cannot be mounted"};
  return step[std::min(WEXITSTATUS(status), 3)];
}

int Usage() {
  std::fprintf(stderr, "usage: crash_trials [--trials N] [--seed S] [--only random|calls|disk|transfer] [--jobs N] [--work FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::TrialOptions o;
  o.trials = kDefaultTrials;
  if (!bench::ParseTrialOptions(argc, argv, {"random", "calls", "disk", "transfer"}, &o)) return Usage();
  const uint64_t trials = o.trials, seed = o.seed, jobs = o.jobs;
  const std::string& only = o.only;
  const std::string& work = o.work;
  const double started = bench::Now();

  Run run;
  run.lanes = int(jobs);
  const std::string self = bench::SelfPath(argv[0]);
  run.bin = self.substr(0, self.rfind('/'));
  std::string made = work + "/crash-trials-XXXXXX";
  if (!mkdtemp(made.data())) return bench::Fail("crash_trials", "cannot make a folder in " + work, errno), 3;
  std::error_code ec;
  run.base = fs::canonical(made, ec).string();
  std::printf("crash_trials: seed %" PRIu64 " (--seed %" PRIu64 " replays it), %" PRIu64
              " random kills (of backups, and of transfers), %d at a time, in %s\n",
              seed, seed, trials, run.lanes, run.base.c_str());
  auto giveUp = [&](const std::string& what) {
    std::printf("%s; kept %s for a look\n", what.c_str(), run.base.c_str());
    return 3;
  };
  if (access(run.Hook().c_str(), R_OK) != 0) return giveUp("no " + run.Hook());

  // The reference trees, and each lane's base.
  std::string what;
  fs::create_directories(run.base + "/refs", ec);
  if (!WriteTree(run.Ref(2), Version(2), &what) || !WriteTree(run.Ref(3), Version(3), &what)) return giveUp(what);
  bool ready = true;
  {
    Pool pool(run.lanes, "crash_trials");
    for (int l = 0; l < run.lanes; ++l) {
      const std::string why = run.Lane(l) + ".why";
      pool.Start([&run](int lane) { return MakeLane(run, Lane{run.Lane(lane)}, run.Lane(lane) + ".why"); },
                 [&ready, &run](int lane, int status) {
                   if (status == 0) return;
                   std::string text;
                   ReadWhole(run.Lane(lane) + ".why", &text);
                   std::printf("lane %d's set was not made: %s\n", lane, text.empty() ? "its child failed" : text.c_str());
                   ready = false;
                 });
    }
    pool.Finish();
  }
  if (!ready) return giveUp("the lanes' sets were not made");

  // An undisturbed v3 backup on every lane at once (the time the random kills
  // range over, under the trials' load), then a transfer from each transfer base;
  // lane 0 then counts the calls under the set's folder through the hook, and checks
  // that a kill at the first write kills.
  std::vector<double> seconds(size_t(run.lanes), -1);
  std::vector<double> transferSeconds[2] = {std::vector<double>(size_t(run.lanes), -1),
                                            std::vector<double>(size_t(run.lanes), -1)};
  uint64_t counts[4] = {};
  int firstWrite = -1;
  fs::create_directories(run.base + "/results", ec);
  {
    Pool pool(run.lanes, "crash_trials");
    for (int l = 0; l < run.lanes; ++l)
      pool.Start(
          [&run](int number) {
            Lane lane{run.Lane(number)};
            const std::string folder = run.base + "/trials/measure-" + std::to_string(number);
            std::string why;
            if (!CopyBase(lane, folder, true, &why) || !PointAt(lane, folder) || !UseSource(lane, "v3", &why)) return 1;
            Runner runner(run, lane, folder);
            const double t0 = bench::Now();
            const Exit e = runner.Backup("backup-v3");
            const double took = bench::Now() - t0;
            std::string out = std::to_string(e.ended && e.status == 0 ? took : -1) + "\n";
            for (const std::string& base : {lane.Home(), lane.Sent()}) {
              const double t1 = bench::Now();
              const Exit x = CopyBase(lane, folder, true, &why, base) && PointAt(lane, folder)
                                 ? Runner(run, lane, folder).Transfer("transfer") : Exit{};
              out += std::to_string(x.ended && x.status == 0 ? bench::Now() - t1 : -1) + "\n";
            }
            if (number == 0) {
              const std::string count = run.base + "/counts";
              WriteWhole(count, std::string(32, '\0'));
              std::string why2;
              const Exit c = CopyBase(lane, folder, true, &why2) && PointAt(lane, folder)
                                 ? runner.Backup("backup-counted", kRunSeconds, HookEnv(run, folder + "/set", 0, 0, count))
                                 : Exit{};
              const Exit k = CopyBase(lane, folder, true, &why2) && PointAt(lane, folder)
                                 ? runner.Backup("backup-first-write", kRunSeconds, HookEnv(run, folder + "/set", 'w', 1, ""))
                                 : Exit{};
              out += std::to_string(c.ended && c.status == 0 ? 0 : 1) + " " + std::to_string(k.ended ? k.status : -1) + "\n";
            }
            WriteWhole(run.base + "/results/measure-" + std::to_string(number), out);
            PointAt(lane, lane.Home());
            std::error_code ec2;
            fs::remove_all(folder, ec2);
            return 0;
          },
          [&](int number, int) {
            std::string text;
            ReadWhole(run.base + "/results/measure-" + std::to_string(number), &text);
            std::istringstream in(text);
            in >> seconds[size_t(number)] >> transferSeconds[0][size_t(number)] >> transferSeconds[1][size_t(number)];
            if (number == 0) {
              int countFailed = 1;
              in >> countFailed >> firstWrite;
              std::string bytes;
              if (!countFailed && ReadWhole(run.base + "/counts", &bytes) && bytes.size() >= 32)
                for (int k = 0; k < 4; ++k)
                  for (int b = 0; b < 8; ++b) counts[k] |= uint64_t(uint8_t(bytes[size_t(k * 8 + b)])) << (8 * b);
            }
          });
    pool.Finish();
  }
  std::vector<double> took = seconds;
  std::sort(took.begin(), took.end());
  if (took.front() < 0) return giveUp("an undisturbed backup of v3 failed");
  const double span = took[took.size() / 2];
  double transferSpan[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::vector<double> t = transferSeconds[k];
    std::sort(t.begin(), t.end());
    if (t.front() < 0) return giveUp(k ? "an undisturbed appending transfer failed" : "an undisturbed transfer failed");
    transferSpan[k] = t[t.size() / 2];
  }
  std::printf("an undisturbed transfer: %.2f s into the empty second set, %.2f s appending (medians)\n", transferSpan[0],
              transferSpan[1]);
  if (!counts[3]) return giveUp("the hook counted no write under the set's folder");
  if (firstWrite != kKilledStatus)
    return giveUp("the hook does not kill: a kill at the first write gave " +
                  (firstWrite < 0 ? std::string("no end") : "exit " + std::to_string(firstWrite)));
  std::printf("an undisturbed v3 backup: %.2f s (median of %d at once); under the set's folder it makes %" PRIu64
              " renames, %" PRIu64 " truncates, %" PRIu64 " syncs, %" PRIu64 " writes; a kill at the first write killed it\n",
              span, run.lanes, counts[0], counts[1], counts[2], counts[3]);

  // The trials: the full-disk ones first (the longest), then the calls, then the
  // random kills.
  std::vector<Trial> all;
  const std::string mountable = CanMount(run.base + "/probe");
  if (only.empty() || only == "disk") {
    if (!mountable.empty()) {
      std::printf("full-disk trials skipped: %s\n", mountable.c_str());
    } else {
      for (int i = 0; i < kRefusedTrials + kMidFileTrials; ++i) {
        Trial t;
        t.kind = i < kRefusedTrials ? Kind::kRefused : Kind::kMidFile;
        t.index = uint64_t(i < kRefusedTrials ? i : i - kRefusedTrials);
        t.state = seed ^ (uint64_t(t.kind) << 56) ^ (t.index * 0xD1B54A32D192ED03ull);
        SplitMix(&t.state);
        all.push_back(t);
      }
    }
  }
  if (only.empty() || only == "calls") {
    const Kind callKinds[] = {Kind::kRename, Kind::kTruncate, Kind::kSync, Kind::kWrite};
    for (int k = 0; k < 4; ++k) {
      std::vector<uint64_t> points;
      for (uint64_t n = 1; n <= counts[k]; ++n) points.push_back(n);
      for (uint64_t n : points) {
        Trial t;
        t.kind = callKinds[k];
        t.index = n;
        t.of = counts[k];
        all.push_back(t);
      }
    }
  }
  if (only.empty() || only == "random")
    for (uint64_t i = 0; i < trials; ++i) {
      Trial t;
      t.index = i;
      uint64_t state = seed ^ (i * 0x9E3779B97F4A7C15ull);
      SplitMix(&state);
      t.delay = span * Unit(&state);
      all.push_back(t);
    }
  if (only.empty() || only == "transfer")
    for (uint64_t i = 0; i < trials; ++i) {
      Trial t;
      t.kind = Kind::kTransfer;
      t.index = i;
      uint64_t state = seed ^ (i * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t(t.kind) << 56);
      SplitMix(&state);
      t.delay = transferSpan[i % 2] * Unit(&state);
      all.push_back(t);
    }

  struct Tally {
    int passed = 0, failed = 0, ended = 0, wrote = 0;
    std::map<std::string, int> shown;
  };
  std::map<int, Tally> tally;  // by kind
  int passed = 0, failed = 0;
  {
    Pool pool(run.lanes, "crash_trials");
    for (size_t n = 0; n < all.size(); ++n) {
      const Trial t = all[n];
      const std::string result = run.base + "/results/" + std::to_string(n);
      const std::string tag = std::to_string(n);
      pool.Start([&run, t, tag, result](int lane) { return RunTrial(run, t, lane, tag, result); },
                 [&, t, result](int, int status) {
                   std::string text;
                   const bool read = ReadWhole(result, &text);
                   Findings f = Findings::Parse(text);
                   Tally& k = tally[int(t.kind)];
                   ++k.shown[f.shown];
                   k.ended += f.ended;
                   k.wrote += f.wrote > int64_t(1 << 20);
                   if (status == 0 && read && f.problems.empty()) {
                     ++passed, ++k.passed;
                     return;
                   }
                   ++failed, ++k.failed;
                   if (f.problems.empty()) f.problems.push_back("the trial ended with status " + std::to_string(status));
                   std::string where;
                   char buf[96];
                   if (t.kind == Kind::kRandom) std::snprintf(buf, sizeof buf, "%" PRIu64 " at %.3f s of %.2f", t.index, t.delay, span);
                   else if (t.kind == Kind::kTransfer)
                     std::snprintf(buf, sizeof buf, "%" PRIu64 " at %.3f s of %.2f, %s", t.index, t.delay, transferSpan[t.index % 2],
                                   t.index % 2 ? "appending" : "into the empty set");
                   else if (t.kind == Kind::kRefused || t.kind == Kind::kMidFile) std::snprintf(buf, sizeof buf, "%" PRIu64, t.index);
                   else std::snprintf(buf, sizeof buf, "%" PRIu64 " of %" PRIu64, t.index, t.of);
                   where = buf;
                   if (!f.note.empty()) where += ", " + f.note;
                   if (f.ended)
                     where += t.kind == Kind::kRandom     ? ", the backup ended before the kill"
                              : t.kind == Kind::kTransfer ? ", the transfer ended before the kill"
                                                          : ", the call was not reached";
                   std::string shown;
                   for (const std::string& p : f.problems) shown += (shown.empty() ? "" : "; ") + p;
                   std::printf("FAIL %s %s (seed %" PRIu64 "): %s [exits: %s]\n", NameOf(t.kind).words, where.c_str(), seed,
                               shown.c_str(), f.exits.c_str());
                 });
    }
    pool.Finish();
  }
  for (const auto& [kind, k] : tally) {
    std::string gave;
    for (const auto& [what, n] : k.shown) gave += (gave.empty() ? "" : ", ") + what + " " + std::to_string(n);
    std::string extra;
    const Kind kk = Kind(kind);
    if (k.ended)
      extra += ", " + std::to_string(k.ended) +
               (kk == Kind::kRandom || kk == Kind::kTransfer ? " ended before the kill" : " not reached");
    if (kk == Kind::kRefused || kk == Kind::kMidFile) extra += ", " + std::to_string(k.wrote) + " wrote data before failing";
    std::printf("%s: %d passed, %d failed (restored after it: %s%s)\n", NameOf(kk).words, k.passed, k.failed, gave.c_str(),
                extra.c_str());
  }
  std::printf("took %.0f s\n", bench::Now() - started);
  fs::remove_all(run.base, ec);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
