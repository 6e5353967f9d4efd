// Whole backups through the backup execution: a script's source, a real folder seen
// through the local volume, goes into a real file storage set, item steps and
// backup executor included; the item's event tells what was written.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devices/devices.h"
#include "foreman/scripts.h"
#include "foreman/xtoint.h"
#include "readback.h"
#include "tree/treeclass.h"
#include "vaults/arcrec.h"
#include "vaults/tests/arc_fixture.h"
#include "windisk/tests/livetree_fixture.h"

namespace {

// The script and what the run told it.
struct Script {
  std::map<uint32_t, int32_t> options;  // keys not there read as 0
  int32_t source = 0;
  std::vector<ScriptEvent> events;
  std::vector<std::string> errors;  // 'EnEf' texts
  std::vector<std::string> lines;   // 'EnLf' texts
  ModuleData* set = nullptr;        // opened for the destination
  ModuleData* providers = nullptr;
  ModuleData* scripts = nullptr;
};
Script* gS = nullptr;
std::mutex gEventsLock;  // guards gS->events, which an execution thread may fill

intptr_t scOption(ModuleData*, int32_t, uint32_t kind, uint32_t key, intptr_t out) {
  if (kind != kScrOptWord) return -1;
  auto it = gS->options.find(key);
  *FromWord<int32_t*>(out) = it == gS->options.end() ? 0 : it->second;
  return 0;
}
intptr_t scSources(ModuleData*, int32_t, RNList* l) { return l->Add(gS->source); }
intptr_t scSets(ModuleData*, int32_t, RNList* l) { return l->Add(kTrackerRefnum); }
intptr_t scEvent(ModuleData*, const ScriptEvent* e) {
  std::lock_guard<std::mutex> g(gEventsLock);
  gS->events.push_back(*e);
  return 0;
}
size_t EventCount() {
  std::lock_guard<std::mutex> g(gEventsLock);
  return gS->events.size();
}
intptr_t stType(ModuleData*, int32_t) { return intptr_t(kScrBackup); }
intptr_t scName(ModuleData*, int32_t, TString* out) { return *out = TString(u"Nightly"), 0; }
intptr_t one(ModuleData*) { return 1; }
intptr_t none(ModuleData*) { return 0; }

// The provider: the set's refnum opens the test's set, every other the volume;
// 'VRTM' makes the volume's live tree.
intptr_t prOpen(ModuleData* self, int32_t p, ModuleData** out, intptr_t mode) {
  if (p != kTrackerRefnum) return lprovOpen(self, p, out, mode);
  *out = gS->set;
  return 0;
}
intptr_t prClose(ModuleData* self, int32_t p) { return p == kTrackerRefnum ? 0 : lprovClose(self, p); }
intptr_t prRoute(ModuleData* self, uint32_t sel, int32_t rec, ModuleData** out) {
  if (sel != "VRTM"_fc) return 0;  // the set is neither locked nor in need of a device
  ModuleData* t = FromWord<ModuleData*>(gNtFsLvTreeClass->send("NwMU"_fc));
  t->send("Setu"_fc);
  if (const intptr_t r = t->send("Tnew"_fc, self, rec)) {
    t->send("Dspo"_fc);
    return r;
  }
  *out = t;
  return 0;
}
intptr_t prNoParent(ModuleData*, int32_t, uint32_t, uint32_t) { return -1; }

intptr_t runInfo(ModuleData*, const ExecInfo* info);

intptr_t stModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(gS->providers) : sig == "SCRS"_fc ? ToWord(gS->scripts) : 0;
}

// Runs once as the verify pass begins (its summary has pass kind 2), then clears.
std::function<void()>& BeforeVerify() {
  static std::function<void()> f;
  return f;
}

ClassData*& RunCls() {
  static ClassData* c = nullptr;
  return c;
}
intptr_t runError(ModuleData* self, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2,
                  intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  gS->errors.push_back(text.ToUtf8());
  (void)self;
  return RunCls()->pass("EnEf"_fc, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}
intptr_t runLine(ModuleData*, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                 intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  gS->lines.push_back(text.ToUtf8());
  return RunCls()->pass("EnLf"_fc, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}
intptr_t runInfo(ModuleData*, const ExecInfo* info) {
  if (info->passKind == 2 && BeforeVerify()) std::exchange(BeforeVerify(), nullptr)();
  return RunCls()->pass("ExIn"_fc, info);
}

ClassData* With(ClassData* parent, std::initializer_list<std::pair<uint32_t, Handler>> hs) {
  ClassData* c = Subclass(parent);
  for (auto& [s, h] : hs) ModDefine(c, s, h);
  return c;
}

struct SetFixture : ArcTest {
  void TestBody() override {}
};

class XtoRunTest : public LiveTreeTest {
 protected:
  Script s;
  SetFixture sets;
  ModuleData* store = nullptr;

  void SetUp() override {
    LiveTreeTest::SetUp();
    gS = &s;
    static ClassData* proCls = With(LiveProviderClass(), {{"PInO"_fc, Hnd<prOpen>},
                                                          {"PInC"_fc, Hnd<prClose>},
                                                          {"PoMg"_fc, Hnd<prRoute>},
                                                          {"PoMP"_fc, Hnd<prNoParent>},
                                                          {"PoGG"_fc, Hnd<none>},
                                                          {"PGAb"_fc, Hnd<none>}});
    static ClassData* scriptsCls = With(Root(), {{"SGtO"_fc, Hnd<scOption>},
                                                 {"SGSV"_fc, Hnd<scSources>},
                                                 {"SGDA"_fc, Hnd<scSets>},
                                                 {"SAEv"_fc, Hnd<scEvent>},
                                                 {"CSNm"_fc, Hnd<scName>},
                                                 {"CSTN"_fc, Hnd<scName>},
                                                 {"STIn"_fc, Hnd<one>},
                                                 {"SRRf"_fc, Hnd<none>}});
    static ClassData* storeCls = With(Root(), {{"TSGM"_fc, Hnd<stModule>}, {"TSDT"_fc, Hnd<stType>}});
    if (!RunCls())
      RunCls() = With(gExtoClass, {{"EnEf"_fc, Hnd<runError>}, {"EnLf"_fc, Hnd<runLine>}, {"ExIn"_fc, Hnd<runInfo>}});
    provider->send("Dspo"_fc);
    provider = FromWord<ModuleData*>(proCls->send("NwMU"_fc));
    s.providers = provider;
    s.scripts = NewOf(scriptsCls);
    store = NewOf(storeCls);
    sets.SetUp();
    s.options["Snap"_fc] = 1;  // no state folder outside the application
    s.options["Very"_fc] = 1;  // no verify
  }
  void TearDown() override {
    sets.TearDown();
    store->send("Dspo"_fc);
    s.scripts->send("Dspo"_fc);
    gS = nullptr;
    LiveTreeTest::TearDown();
  }
  // The set's data file at path; T: shows the whole test volume.
  void MakeSet(const std::string& path) {
    sets.CreateFileSetAt(path);
    ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    s.set = sets.set;
    if (!volume) {
      volume = Open(Record(u"T:"));
      ASSERT_NE(volume, nullptr);
      LP().volume = volume;
      s.source = int32_t(Records().size());
    }
  }
  // Opens the file set whose data file is at path again, as its provider does.
  intptr_t OpenSetAt(const std::string& path) {
    sets.CloseSet();
    TFileLoc at(TString::FromUtf8(path));
    ModuleData* file = SetFixture::Make(gArcFileClass);
    if (const intptr_t r = file->send("FOpn"_fc, &at, kFileReadWrite, 1)) {
      file->send("Dspo"_fc);
      return r;
    }
    ArcMakeParms p;
    p.catalogFile = file;
    p.dataFileDocument = 1;
    p.checkDataFile = 1;
    p.name = TString(u"Weekly");
    intptr_t r = sets.SetUpSet(&p);
    if (!r) r = sets.set->send("RWrO"_fc);
    s.set = sets.set;
    return r;
  }
  // One execution of the script run by hand: its result.
  intptr_t Run() {
    ModuleData* x = NewOf(RunCls());
    EXPECT_EQ(x->send("Setu"_fc, store, 7, 0), 0);
    Define("TRot"_fc, "DExc"_fc, ToWord(x));
    const intptr_t r = x->send("ExBg"_fc);
    x->send("Esnx"_fc, 1);
    Undefine("TRot"_fc, "DExc"_fc);
    x->send("Dspo"_fc);
    return r;
  }
  int Sessions() { return int(sets.set->send("RSCt"_fc, 1)); }
  // The contents of the files of session i, read back from the data file by the
  // archive format's rules over the segments the catalog records for it.
  std::multiset<std::string> ReadSession(int i, const std::string& path) {
    TDate date;
    EXPECT_EQ(sets.set->send("RSEn"_fc, i, &date), 0);
    std::vector<readback::Segment> segs;
    for (int32_t k = 0, n = int32_t(sets.set->send("RGCt"_fc)); k < n; ++k) {
      ArcSeg seg;
      sets.set->send("RGGt"_fc, k, &seg);
      if (seg.sessionDate == date)
        segs.push_back({seg.startAddress, seg.memberPosition * kDevBlockSize, seg.startAddress + seg.length});
    }
    EXPECT_FALSE(segs.empty());
    Bytes image;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      fseek(f, long(kDevFileDataOffset), SEEK_SET);
      for (int c; (c = fgetc(f)) != EOF;) image.push_back(uint8_t(c));
      fclose(f);
    }
    const auto recs = readback::ReadBack(image, segs, TTreeDate::FromTDate(date).value);
    std::multiset<std::string> out;
    for (const auto& [node, runs] : readback::Runs(recs)) {
      std::string whole;
      for (const auto& [at, bytes] : runs) whole.append(bytes.begin(), bytes.end());
      out.insert(DataOf(whole));
    }
    return out;
  }
  // The data stream of a file's stored backup stream (hostio/STREAMFORMAT.md): the
  // records, each a 60-byte head, the name and the bytes, up to the end record.
  static std::string DataOf(const std::string& stream) {
    std::string data;
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    for (size_t at = 0; at + 60 <= stream.size();) {
      const uint64_t size = GetLE64(p + at + 48);
      const size_t body = at + 60 + GetLE32(p + at + 56);
      if (GetLE32(p + at + 8) == 1 || body + size > stream.size()) break;
      if (GetLE32(p + at + 40) == 1) data.assign(stream, body, size_t(size));
      at = body + size_t(size);
    }
    return data;
  }
  // n files of a few hundred bytes in folders of fifty: their contents.
  std::multiset<std::string> Files(int n, const std::string& tag) {
    std::multiset<std::string> put;
    for (int i = 0; i < n; ++i) {
      const std::string folder = "f" + std::to_string(i / 50);
      if (i % 50 == 0 && !Exists(folder)) Mkdir(folder);
      const std::string bytes = tag + std::to_string(i) + std::string(200 + i % 300, char('a' + i % 26));
      Put(folder + "/" + std::to_string(i) + ".dat", bytes);
      put.insert(bytes);
    }
    return put;
  }
};

// Two runs of a script: everything the first time, then only what changed; each
// item records its event with the files it wrote.
TEST_F(XtoRunTest, ABackupAndAnIncrementalOne) {
  const std::multiset<std::string> first = Files(1000, "one");
  const std::string data = sets.dir + "/Weekly.kbf";
  MakeSet(data);
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  EXPECT_TRUE(s.errors.empty()) << testing::PrintToString(s.errors);
  EXPECT_EQ(Sessions(), 1);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].result, 0);
  EXPECT_EQ(s.events[0].volume, s.source);
  EXPECT_EQ(s.events[0].storageSet, kTrackerRefnum);
  EXPECT_GE(s.events[0].filesDone, 1000);
  EXPECT_GT(s.events[0].kbDone, 0u);
  EXPECT_TRUE(ReadSession(0, data) == first);

  // 5% changed, 20 added, 20 deleted.
  std::multiset<std::string> second;
  for (int i = 0; i < 1000; i += 20) {
    const std::string bytes = "changed " + std::to_string(i);
    Put("f" + std::to_string(i / 50) + "/" + std::to_string(i) + ".dat", bytes);
    second.insert(bytes);
  }
  Mkdir("new");
  for (int i = 0; i < 20; ++i) {
    Put("new/" + std::to_string(i), "added " + std::to_string(i));
    second.insert("added " + std::to_string(i));
  }
  for (int i = 1; i < 1000; i += 50) ASSERT_EQ(unlink((vol_ + "/f" + std::to_string(i / 50) + "/" +
                                                      std::to_string(i) + ".dat").c_str()), 0);
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  EXPECT_EQ(Sessions(), 2);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].result, 0);
  EXPECT_GE(s.events[1].filesDone, 70);
  EXPECT_LT(s.events[1].filesDone, 100);
  // Only what changed was written; the first session still reads back.
  EXPECT_EQ(ReadSession(1, data), second);
  EXPECT_TRUE(ReadSession(0, data) == first);
}

// A clock that stands still: every backup begins at the same moment.
uint64_t gStillAt = 0;
uint64_t stillClock() { return gStillAt; }

// Sessions are named to the second: a backup that begins within the second of an
// earlier session's is dated at the next free second, and each reads back as itself.
TEST_F(XtoRunTest, BackupsWithinOneSecondGetSessionsOfTheirOwnSecond) {
  const std::multiset<std::string> first = Files(30, "one");
  const std::string data = sets.dir + "/Weekly.kbf";
  MakeSet(data);
  gStillAt = 134'000'000'000'000'000ull + 4'000'000;  // 0.4 s into a second
  DateSetClock(stillClock);
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  Put("f0/0.dat", "changed");
  const intptr_t second = Run();
  Put("f0/1.dat", "changed again");
  const intptr_t third = Run();
  DateSetClock(nullptr);
  ASSERT_EQ(second, 0) << testing::PrintToString(s.errors);
  ASSERT_EQ(third, 0) << testing::PrintToString(s.errors);
  ASSERT_EQ(Sessions(), 3);
  std::set<uint64_t> seconds;
  for (int i = 0; i < 3; ++i) {
    TDate at;
    ASSERT_EQ(sets.set->send("RSEn"_fc, i, &at), 0);
    seconds.insert(at.ToFileTime() / 10'000'000);
  }
  EXPECT_EQ(seconds, (std::set<uint64_t>{gStillAt / 10'000'000, gStillAt / 10'000'000 + 1, gStillAt / 10'000'000 + 2}));
  EXPECT_TRUE(ReadSession(0, data) == first);
  EXPECT_EQ(ReadSession(1, data), std::multiset<std::string>{"changed"});
  EXPECT_EQ(ReadSession(2, data), std::multiset<std::string>{"changed again"});
}

// With verify on, each item is compared against the local folder after its backup:
// a clean run reports nothing and leaves the catalog as the backup wrote it; a file
// changed between the backup and its verify is reported, by its name, and only it.
TEST_F(XtoRunTest, TheVerifyComparesTheLocalFolder) {
  Files(120, "v");
  const std::string data = sets.dir + "/Weekly.kbf";
  MakeSet(data);
  s.options["Very"_fc] = 0;
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  EXPECT_TRUE(s.errors.empty()) << testing::PrintToString(s.errors);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].result, 0);
  EXPECT_EQ(s.events[0].verified, 1);

  Put("f1/60.dat", "a new text for file sixty");
  Put("f1/61.dat", "a new text for file sixty-one");
  BeforeVerify() = [this] { Put("f1/61.dat", "changed after its backup, before its verify"); };
  Run();
  BeforeVerify() = nullptr;
  ASSERT_EQ(s.events.size(), 2u);
  std::vector<std::string> about61;
  for (const std::string& e : s.errors) {
    EXPECT_EQ(e.find("60.dat"), std::string::npos) << e;
    if (e.find("61.dat") != std::string::npos) about61.push_back(e);
  }
  EXPECT_FALSE(about61.empty()) << testing::PrintToString(s.errors);
  EXPECT_GT(s.events[1].errorCount, 0);
}

// A set kept inside the folder it backs up never backs up its own files.
TEST_F(XtoRunTest, TheSetInsideItsSourceIsLeftOut) {
  Files(10, "x");
  MakeSet(vol_ + "/Weekly.kbf");
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].filesDone, 10);
}

// 'Move': the files the item's compare found equal leave the source, a read-only one
// too; one changed between its backup and the compare stays. The compare runs also
// with the verify option off (said once). The folders emptied go when 'MvDF' is 0;
// a folder empty before, and the scanned folder, stay.
TEST_F(XtoRunTest, AMoveDeletesWhatTheCompareFoundEqual) {
  const struct {
    int32_t noVerify;   // option 'Very'
    int32_t keepFolders;  // option 'MvDF'
  } cases[] = {{0, 0}, {1, 0}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.noVerify) + " " + std::to_string(c.keepFolders));
    Files(3, "m");
    ASSERT_EQ(chmod((vol_ + "/f0/2.dat").c_str(), 0444), 0);
    Mkdir("keep");
    Put("keep/x", "as backed up");
    Mkdir("empty");
    MakeSet(sets.dir + "/Weekly.kbf");
    s.options = {{"Snap"_fc, 1}, {"Very"_fc, c.noVerify}, {"Move"_fc, 1}, {"MvDF"_fc, c.keepFolders}};
    s.errors.clear(), s.lines.clear(), s.events.clear();
    BeforeVerify() = [this] { Put("keep/x", "changed after its backup, before the compare"); };
    EXPECT_EQ(Run(), 0);
    BeforeVerify() = nullptr;
    for (const char* gone : {"f0/0.dat", "f0/1.dat", "f0/2.dat"}) EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_EQ(Exists("f0"), c.keepFolders != 0);
    EXPECT_TRUE(Exists("keep/x"));
    EXPECT_TRUE(Exists("empty"));
    ASSERT_EQ(s.errors.size(), 1u) << testing::PrintToString(s.errors);  // the difference
    EXPECT_NE(s.errors[0].find("x"), std::string::npos) << s.errors[0];
    const auto said = [&](const std::string& part) {
      return std::count_if(s.lines.begin(), s.lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(said("3 file(s) deleted."), 1) << testing::PrintToString(s.lines);
    EXPECT_EQ(said("though the script does not ask for a verify"), c.noVerify ? 1 : 0);
    sets.TearDown();
    std::filesystem::remove_all(vol_ + "/keep");
    std::filesystem::remove_all(vol_ + "/empty");
    std::filesystem::remove_all(vol_ + "/f0");
    sets.SetUp();
  }
}

}  // namespace

namespace {

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A backup killed while it writes leaves a set that opens, whose catalog lists only
// what its data file holds; the next backup goes into it and reads back whole.
TEST_F(XtoRunTest, AfterAKilledBackupTheNextOneSucceeds) {
  std::multiset<std::string> put;
  Mkdir("big");
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = std::to_string(i) + std::string(20000 + i, char('a' + i % 26));
    Put("big/" + std::to_string(i), bytes);
    put.insert(bytes);
  }
  // A fast build may finish the backup between the size check and the kill: then
  // the try is made again on a set of its own.
  std::string data;
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    data = sets.dir + "/Weekly" + std::to_string(attempt) + ".kbf";
    MakeSet(data);
    sets.CloseSet();
    const off_t empty = SizeOf(data);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child backs up until it is killed.
      if (OpenSetAt(data) == 0) Run();
      _exit(0);
    }
    // Killed once half a megabyte is written (or when it is done first): woken by each
    // write into the set's folder and by the child's end.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, sets.dir.c_str(), IN_MODIFY), 0);
    const int child = int(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(child, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && SizeOf(data) < empty + (512 << 10)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{watch, POLLIN, 0}, {child, POLLIN, 0}};
      if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
      ended = fds[1].revents & POLLIN;
    }
    close(watch);
    close(child);
    int status = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) continue;
    // Killed after it recorded its session (while it closed): a set holding one
    // whole session, which is not the case tried here.
    ASSERT_EQ(OpenSetAt(data), 0);
    if (Sessions() == 1 && ReadSession(0, data) == put) continue;
    killed = true;
  }
  ASSERT_TRUE(killed) << "no try was killed while it wrote";

  // The killed session was never recorded: the catalog holds nothing of it.
  EXPECT_EQ(Sessions(), 0);
  EXPECT_EQ(sets.set->send("RGCt"_fc), 0);
  ASSERT_EQ(Run(), 0) << testing::PrintToString(s.errors);
  ASSERT_EQ(Sessions(), 1);
  EXPECT_TRUE(ReadSession(0, data) == put);
  // And the set opens once more with that session.
  ASSERT_EQ(OpenSetAt(data), 0);
  EXPECT_EQ(Sessions(), 1);
  EXPECT_TRUE(ReadSession(0, data) == put);
}

}  // namespace

namespace {

// A backup script made into an execution by the execution base runs on a thread of
// its own and records its item.
TEST_F(XtoRunTest, ABackupOnItsOwnExecutionThread) {
  const std::multiset<std::string> put = Files(30, "t");
  const std::string data = sets.dir + "/Weekly.kbf";
  MakeSet(data);
  const int threads = thdCountThreads();
  ModuleData* x = nullptr;
  ASSERT_EQ(gExecClass->send("ExMk"_fc, &x, store, 7, 0, 1), 0);
  ASSERT_NE(x, nullptr);
  x->post("ExRu"_fc, 0);
  ASSERT_TRUE(ServeUntil([] { return EventCount() == 1; }, 60000));
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  EXPECT_EQ(s.events[0].result, 0);
  EXPECT_EQ(s.events[0].filesDone, 30);
  EXPECT_EQ(Sessions(), 1);
  EXPECT_TRUE(ReadSession(0, data) == put);
}


// A backup run to its end with a file it cannot read ends with errors and hands
// the source tree it kept for display to the browser once: it is disposed of once,
// and no internal check fails.
TEST_F(XtoRunTest, AFailedItemsTreeIsDisposedOfOnce) {
  Files(3, "k");
  Put("f0/locked", "secret");
  ASSERT_EQ(chmod((vol_ + "/f0/locked").c_str(), 0), 0);
  MakeSet(sets.dir + "/Weekly.kbf");
  const long checks = DebugCount();
  const int threads = thdCountThreads();
  {
    WithoutCaps caps({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});  // threads made meanwhile start without them
    ASSERT_TRUE(caps.ok());
    ModuleData* x = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &x, store, 7, 0, 1), 0);
    ASSERT_NE(x, nullptr);
    x->post("ExRu"_fc, 0);
    ASSERT_TRUE(ServeUntil([] { return EventCount() == 1; }, 60000));
    ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  }
  EXPECT_EQ(DebugCount(), checks);
  EXPECT_GT(s.events[0].errorCount, 0);
  EXPECT_EQ(s.events[0].filesDone, 3);
}

}  // namespace
