// The execution report: a line per stored event, a line per volume without one, the
// header alone when there is nothing, and a report that cannot be written whole.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "foreman/rxp.h"
#include "foreman/tests/script_fixture.h"
#include "host/tests/hosttest.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "tree/dbvinfo.h"

namespace {

// The ability bit the tests set in provider.abilities to make a node a client.
constexpr int32_t kClient = 0x200;

// The provider tree as the report asks it, on top of what the scripts ask.
struct Tree {
  std::map<int32_t, DbvInfo> infos;  // volumes whose information can be read
  // Node numbers by four-character key; the tests set 'PVol' and 'PDsk' here, and a key left out
  // means the tree has no such node.
  std::map<uint32_t, int32_t> globals;
  std::vector<int32_t> volumes;      // the descendants of 'PVol' with attribute 0x100
};
// The handlers below are plain functions without a fixture to reach into, so the running test's
// tree is found through this pointer. It is null outside SetUp and TearDown, and the handlers that
// read it don't check, so they may be sent only in between.
Tree*& CurrentTree() {
  static Tree* t = nullptr;
  return t;
}
// An unset key answers 0, which the volumes and machine nodes of the tests never use as a number.
intptr_t tGlobal(ModuleData*, uint32_t key) {
  auto it = CurrentTree()->globals.find(key);
  return it == CurrentTree()->globals.end() ? 0 : it->second;
}
intptr_t tDescendants(ModuleData*, int32_t p, RNList* out, uint32_t mask, uint32_t value, int32_t) {
  // Just one question is answered: the nodes below 'PVol' with bit 0x100 set. Another parent, mask
  // or value leaves the list as it was, and the answer is 0 either way, so the caller must look at
  // the list.
  if (p != tGlobal(nullptr, "PVol"_fc) || mask != 0x100 || value != 0x100) return 0;
  for (int32_t v : CurrentTree()->volumes) out->Add(v);
  return 0;
}
intptr_t tMatchingParent(ModuleData*, int32_t p, uint32_t mask, uint32_t value) {
  // The walk starts at the parent, so p itself is never the answer, and a parent of 0 or below
  // ends it with -1. With client 300 above volume 102, mask and value 0x200 give 300.
  for (int32_t q = int32_t(script_fixture::getParent(nullptr, p)); q > 0;
       q = int32_t(script_fixture::getParent(nullptr, q))) {
    if ((uint32_t(script_fixture::getAbles(nullptr, q)) & mask) == value) return q;
  }
  return -1;
}
intptr_t tRouted(ModuleData*, uint32_t sel, int32_t p, DbvInfo* out) {
  auto it = CurrentTree()->infos.find(p);
  // Other routed selectors, and volumes the test gave no information for, answer -1 and leave *out
  // untouched.
  if (sel != "VpGI"_fc || it == CurrentTree()->infos.end()) return -1;
  *out = it->second;
  return 0;
}

// Kept outside TreeClass so that tSetup can pass its message on through the class it belongs to.
ClassData* gTreeCls = nullptr;
intptr_t tSetup(ModuleData*, ModuleData* store) { return gTreeCls->pass("Setu"_fc, store, "PRO1"_fc, 0); }

// The provider tree: the store's module 'PRO1'.
ClassData* TreeClass() {
  // A reference to the global, so the assignment below also fills gTreeCls. The class is built on
  // the first call and shared by all later tests; whatever differs between tests therefore has to
  // live in Tree or provider.
  ClassData*& cls = gTreeCls;
  if (!cls) {
    using namespace script_fixture;
    cls = Subclass(gDbClass);
    ModDefine(cls, "Setu"_fc, Hnd<tSetup>);
    // Names, parents and abilities come from the script fixture's own handlers, so a test sets
    // them in provider and not in Tree.
    ModDefine(cls, "PGNm"_fc, Hnd<getName>);
    ModDefine(cls, "PoGP"_fc, Hnd<getParent>);
    ModDefine(cls, "PGAb"_fc, Hnd<getAbles>);
    ModDefine(cls, "PmSv"_fc, Hnd<saved>);
    ModDefine(cls, "PUBy"_fc, Hnd<usedBy>);
    ModDefine(cls, "PGID"_fc, Hnd<insideDepth>);
    // The handlers for globals, descendants and routed questions read CurrentTree(), while
    // tMatchingParent climbs by the script fixture's parents and abilities.
    ModDefine(cls, "PoGG"_fc, Hnd<tGlobal>);
    ModDefine(cls, "PoDL"_fc, Hnd<tDescendants>);
    ModDefine(cls, "PoMP"_fc, Hnd<tMatchingParent>);
    ModDefine(cls, "PoMg"_fc, Hnd<tRouted>);
  }
  return cls;
}

DbvInfo Info(const char16_t* name, uint32_t stationKind, const char16_t* holder = nullptr) {
  DbvInfo i;
  i.name = TString(name);
  i.stationKind = stationKind;
  // Flag 0x10 and the holder's name are set together; without a holder both keep their defaults.
  if (holder) {
    i.flags = 0x10;
    i.volumeName = TString(holder);
  }
  return i;
}

// The file's UTF-16 text after its byte-order mark, as UTF-8 lines.
std::vector<std::string> Lines(const std::string& path) {
  const std::string bytes = ReadFile(path);
  // A file without the FF FE mark gives one telling line instead of wrongly decoded text, so the
  // comparison in the test fails with a readable message.
  if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) return {"no byte-order mark"};
  std::u16string text;
  // The low byte comes first: 41 00 gives 0x0041. A single byte left over at the end is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
  std::vector<std::string> lines;
  // Text that ends with CR LF leaves the position at the end of the text, so no empty last line is
  // added.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find(u"\r\n", at);
    if (end == std::u16string::npos) {
      // A last line without CR LF is marked, so a report that lacks the final line end can't pass
      // for a whole one.
      lines.push_back("unended: " + TString(text.substr(at).c_str()).ToUtf8());
      break;
    }
    lines.push_back(TString(text.substr(at, end - at).c_str()).ToUtf8());
    at = end + 2;
  }
  return lines;
}

std::string Stamp(const TDate& d) { return "$[" + std::to_string(d.ToFileTime()) + "]"; }

// Puts the tree above under the script fixture and makes the store known as 'TRot'/'ALMO'. Export
// passes no store, so the report has to find it by that name.
class RxpTest : public ScriptTest {
 protected:
  TempFolder t;
  Tree tree;
  ModuleData* treeObj = nullptr;
  // The script and storage set that Event puts into each event; a test that needs events of
  // another script assigns a new one to script first.
  int32_t script = 0, set = 0;
  std::string header;

  void SetUp() override {
    ScriptTest::SetUp();
    // Taken from the host texts, so the tests don't depend on the header's wording.
    header = TString(kRxpTextGroup, "hd00"_fc).ToUtf8();
    // Set before the tree object is made, so the handlers have data from its first message on.
    CurrentTree() = &tree;
    treeObj = New(TreeClass());
    scr->send("PmSt"_fc, store, treeObj);
    Define("TRot"_fc, "ALMO"_fc, ToWord(store));
    script = NewScript(u"Nightly");
    set = NewSet(u"Offsite");
  }
  void TearDown() override {
    // The store's name is withdrawn first and CurrentTree() is cleared last, so the tree's
    // handlers can still answer while the base fixture is taken down.
    Undefine("TRot"_fc, "ALMO"_fc);
    ScriptTest::TearDown();
    CurrentTree() = nullptr;
  }
  // A volume v shown as name, with its information when info is given.
  void Volume(int32_t v, const char16_t* name, std::optional<DbvInfo> info, int32_t parent = 0) {
    provider.names[v] = name;
    // Without information the volume has a name but no entry in tree.infos, so 'VpGI' answers -1
    // for it.
    if (info) tree.infos[v] = *info;
    if (parent) provider.parents[v] = parent;
  }
  // An event with distinct values, so that swapped columns show: begin is 1:30 and executionStart
  // 1:00, and 2048 KB are done of 4096 processed. Ninety seconds less thirty idle make the 60
  // seconds the lines expect. Any result but 0 brings one error.
  ScriptEvent Event(int32_t volume, int32_t result) {
    ScriptEvent e;
    e.script = script;
    e.storageSet = set;
    e.volume = volume;
    e.result = result;
    e.begin = Local(2027, 1, 10, 1, 30);
    e.executionStart = Local(2027, 1, 10, 1, 0);
    e.kbDone = 2048;
    e.kbProcessed = 4096;
    e.filesDone = 12;
    e.errorCount = result ? 1 : 0;
    e.duration = TInterval::FromMilliseconds(90000);
    e.idleTime = TInterval::FromMilliseconds(30000);
    return e;
  }
  // A failed assertion leaves only this helper; the test goes on, and its line count then shows
  // the missing event.
  void Record(const ScriptEvent& e) { ASSERT_GT(scr->send("SAEv"_fc, &e), 0); }
  // Writes the report into file of the temporary folder: the answer, also in *result.
  intptr_t Export(const std::string& file, int* result = nullptr) {
    const TFileLoc at(TString::FromUtf8(file));
    return gRxpClass->send("ExRp"_fc, &at, result);
  }
  std::vector<std::string> Report() {
    const std::string file = t.path + "/report.txt";
    // An expectation rather than an assertion, as this function returns a value, which a fatal
    // assertion doesn't allow.
    EXPECT_EQ(Export(file), 0);
    return Lines(file);
  }
};

// The line an event gives, filled as the host texts lay it out.
std::string EventLine(const ScriptEvent& e, const std::string& info, const std::string& machine,
                      const std::string& volume, uint32_t kind, int64_t seconds, const std::string& holder = "") {
  const TString i = TString::FromUtf8(info), m = TString::FromUtf8(machine), v = TString::FromUtf8(volume),
                k(kRxpTextGroup, kind), s(u"Nightly"), h = TString::FromUtf8(holder);
  // The order is that of the arguments in the host layouts, so it must change together with them.
  // The words are addresses of the strings above, which have to stay alive until SPrintf has run.
  // Begin, result and executionStart are each passed twice, and a 0 follows each of the two sizes.
  const intptr_t w[19] = {intptr_t(e.begin.ToFileTime()),
                          intptr_t(e.begin.ToFileTime()),
                          ToWord(&i),
                          ToWord(&m),
                          ToWord(&v),
                          ToWord(&k),
                          e.errorCount,
                          e.result,
                          e.result,
                          intptr_t(e.kbDone),
                          0,
                          intptr_t(e.kbProcessed),
                          0,
                          e.filesDone,
                          intptr_t(seconds),
                          ToWord(&s),
                          intptr_t(e.executionStart.ToFileTime()),
                          intptr_t(e.executionStart.ToFileTime()),
                          ToWord(&h)};
  TString line;
  // The result alone picks the layout: 'expt' for 0, 'expe' for anything else.
  line.SPrintf(TString(kRxpTextGroup, e.result ? "expe"_fc : "expt"_fc), w, 19);
  return line.ToUtf8();
}

// The expected line is spelled out here because EventLine uses the same host texts as the report
// and would agree with a wrong layout.
TEST_F(RxpTest, TheLayoutShowsEveryField) {
  // The host texts themselves: the dates as the run log's stamps, the counters, the
  // kind and the result.
  Volume(101, u"Data", Info(u"DATA", 2, u"System"));
  // A local volume, station kind 2, has no client above it and shows the name of the 'PDsk' node
  // as its machine.
  tree.globals["PDsk"_fc] = 500;
  provider.names[500] = u"Local disks";
  ScriptEvent e = Event(101, -36);
  // Action 2 is the kind 'BNew', shown as "New media set".
  e.mediaAction = 2;
  Record(e);
  const std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], header);
  EXPECT_EQ(lines[1], Stamp(e.begin) + "\tDATA\tLocal disks\tData\tNew media set\t1\tfailed (-36)\t2048\t4096\t12\t60\t"
                          "Nightly\t" + Stamp(e.executionStart) + "\tSystem");
}

TEST_F(RxpTest, EachEventGivesALine) {
  const int32_t client = 300;
  provider.names[client] = u"Workstation";
  provider.abilities[client] = kClient;
  tree.globals["PDsk"_fc] = 500;
  provider.names[500] = u"Local disks";
  Volume(101, u"Local C", Info(u"C", 2));
  // Volume 102 hangs below the client, so its machine is "Workstation" instead of the local disks.
  Volume(102, u"Remote D", Info(u"D", 4), client);
  Volume(103, u"Sub", Info(u"Projects", 2, u"C"));
  Volume(104, u"Lone", Info(u"E", 4));  // a client's volume without its station
  struct Case {
    const char* what;
    int32_t volume;
    int32_t result;
    // Actions 1 and 2 have kinds of their own, 'BFul' and 'BNew'; the others tried here, 0, 20 and
    // -1, fall back to 'BNrm'.
    int32_t mediaAction;
    uint64_t kbDone;
    int64_t durationMs, idleMs;
    std::string info, machine, volume_, holder;
    uint32_t kind;
    // Duration less idle time in whole seconds, 90000 - 30000 giving 60, but 0 when no KB were
    // done or the idle time takes up the whole duration.
    int64_t seconds;
  } cases[] = {
      {"a success on a local volume", 101, 0, 0, 10, 90000, 30000, "C", "Local disks", "Local C", "", "BNrm"_fc, 60},
      {"a failure on a client's volume", 102, -5, 1, 10, 90000, 30000, "D", "Workstation", "Remote D", "",
       "BFul"_fc, 60},
      {"a cancelled run is a failure", 103, kQueryCancelled, 2, 10, 90000, 30000, "Projects", "Local disks", "Sub",
       "C", "BNew"_fc, 60},
      {"nothing done: no time", 101, 0, 20, 0, 90000, 30000, "C", "Local disks", "Local C", "", "BNrm"_fc, 0},
      {"idle the whole time", 102, 0, -1, 10, 30000, 30000, "D", "Workstation", "Remote D", "", "BNrm"_fc, 0},
      {"no station above", 104, 0, 0, 10, 5000, 0, "E", "", "Lone", "", "BNrm"_fc, 5},
  };
  std::vector<std::string> want{header};
  int32_t n = 0;
  for (const Case& c : cases) {
    ScriptEvent e = Event(c.volume, c.result);
    e.script = script = NewScript(u"Nightly");  // a script each, so no event replaces another
    e.mediaAction = c.mediaAction;
    e.kbDone = c.kbDone;
    e.duration = TInterval::FromMilliseconds(c.durationMs);
    e.idleTime = TInterval::FromMilliseconds(c.idleMs);
    // Begins run from 2:01 to 2:06, so the order of recording and the order in time agree.
    e.begin = Local(2027, 1, 10, 2, ++n);
    Record(e);
    want.push_back(EventLine(e, c.info, c.machine, c.volume_, c.kind, c.seconds, c.holder));
  }
  const std::vector<std::string> lines = Report();
  // Must hold before the loop, which uses the line's index for want and, less one for the header,
  // for cases.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i ? cases[i - 1].what : "header");
    EXPECT_EQ(lines[i], want[i]);
    // Checks the layout apart from EventLine: the word "failed" must stand in exactly the lines
    // whose result isn't 0.
    if (i) EXPECT_EQ(lines[i].find("failed") != std::string::npos, cases[i - 1].result != 0);
  }
}

TEST_F(RxpTest, AnEventWithoutInformationHasALineOnlyForAClient) {
  const int32_t client = 300;
  provider.names[client] = u"Workstation";
  provider.abilities[client] = kClient;
  Volume(101, u"Gone", std::nullopt);
  // Volume 101 can't be read and isn't a client, so this event must leave no trace in the report.
  Record(Event(101, 0));
  script = NewScript(u"Nightly");
  const ScriptEvent e = Event(client, 0);
  Record(e);
  const std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 2u);
  // The client's own name stands in for both the information and the volume, and the machine stays
  // empty.
  EXPECT_EQ(lines[1], EventLine(e, "Workstation", "", "Workstation", "BNrm"_fc, 60));
}

TEST_F(RxpTest, VolumesWithoutEventsHaveANoEventLine) {
  tree.globals["PVol"_fc] = 400;
  tree.globals["PDsk"_fc] = 500;
  provider.names[500] = u"Local disks";
  Volume(101, u"Backed up", Info(u"C", 2));
  Volume(102, u"Idle", Info(u"D", 2));
  Volume(103, u"Sub", Info(u"Projects", 2, u"D"));
  Volume(104, u"Unread", std::nullopt);
  // Each takes a different way: 101 has an event and must not come twice, 102 and 103 get a line
  // without event, and 104 can't be read and is left out.
  tree.volumes = {101, 102, 103, 104};
  const ScriptEvent e = Event(101, 0);
  Record(e);
  // Fills the 'noEv' layout with its three words: information, machine, holder. The machine is
  // fixed, as these volumes are all local.
  auto noEvent = [](const char16_t* info, const char16_t* holder) {
    const TString i(info), m(u"Local disks"), h(holder);
    const intptr_t w[3] = {ToWord(&i), ToWord(&m), ToWord(&h)};
    TString line;
    line.SPrintf(TString(kRxpTextGroup, "noEv"_fc), w);
    return line.ToUtf8();
  };
  // Event lines come before the lines of volumes without events, which keep the tree's order.
  EXPECT_EQ(Report(), (std::vector<std::string>{header, EventLine(e, "C", "Local disks", "Backed up", "BNrm"_fc, 60),
                                                noEvent(u"D", u""), noEvent(u"Projects", u"D")}));
}

TEST_F(RxpTest, NothingToReportIsTheHeaderAlone) {
  const struct {
    const char* what;
    bool volumesNode;
  } cases[] = {{"no volumes node", false}, {"an empty volumes node", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The node stays set once added, so the case without it has to run first.
    if (c.volumesNode) tree.globals["PVol"_fc] = 400;
    EXPECT_EQ(Report(), std::vector<std::string>{header});
  }
}

TEST_F(RxpTest, AnOlderReportIsReplaced) {
  const std::string file = t.path + "/report.txt";
  // Longer than the new report, so writing over it without cutting it off would leave a tail of x
  // behind.
  WriteFile(file, std::string(5000, 'x'));
  EXPECT_EQ(Export(file), 0);
  EXPECT_EQ(Lines(file), std::vector<std::string>{header});
}

TEST_F(RxpTest, WithoutTheStoreNoFileIsWritten) {
  Undefine("TRot"_fc, "ALMO"_fc);
  int result = 0;
  const std::string file = t.path + "/report.txt";
  // The error comes back twice, as the answer and in *result, and the missing store must be
  // noticed before the file is created.
  EXPECT_EQ(Export(file, &result), kErrNotFound);
  EXPECT_EQ(result, kErrNotFound);
  EXPECT_FALSE(fs::exists(file));
  // Put back because TearDown withdraws the name again.
  Define("TRot"_fc, "ALMO"_fc, ToWord(store));
}

// ---- A disk that fills ----

int gAskReport = 0;
// The hook is a plain function, so the test switches it through gAskReport. Options other than
// 'ExBR' answer 0.
int askReport(unsigned key) { return key == "ExBR"_fc ? gAskReport : 0; }

class RxpFullDiskTest : public RxpTest {
 protected:
  // A member of the derived class, so it is destroyed before the base's temporary folder, inside
  // which the disk is mounted.
  TmpfsMounts mounts;
  std::string disk;
  // A tmpfs of one page with room for `room` bytes; the test is skipped without one.
  void Mount(size_t room) {
    disk = t.path + "/disk";
    // An empty string means mounted, otherwise it is the reason. GTEST_SKIP returns from this
    // helper only, so each caller has to ask IsSkipped() afterwards.
    if (const std::string why = mounts.Mount(disk, "size=4k"); !why.empty()) GTEST_SKIP() << why;
    // Room 0 makes a filler of 4096 bytes that takes the only page; room 4096 makes an empty one
    // and leaves the page to the report.
    WriteFile(disk + "/filler", std::string(4096 - room, 'f'));
    ASSERT_EQ(fs::file_size(disk + "/filler"), 4096 - room);
  }
  // Events enough for a report of more than a page.
  void ManyEvents() {
    tree.globals["PDsk"_fc] = 500;
    provider.names[500] = u"Local disks";
    // One script will do, since the volumes differ. Forty lines in 4096 bytes would leave some 51
    // UTF-16 characters each, and the four texts take 6 + 11 + 23 + 7 = 47 of them before stamps
    // and counters.
    for (int32_t v = 101; v <= 140; ++v) {
      Volume(v, u"Volume with a long name", Info(u"VOLUME", 2));
      Record(Event(v, 0));
    }
  }
};

TEST_F(RxpFullDiskTest, AReportCutShortAnswersTheWriteFailure) {
  const struct {
    const char* what;
    size_t room;  // bytes left on the disk
    bool many;    // more than a page of report
  } cases[] = {{"no room for the header", 0, false}, {"room for part of it", 4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops the test when Mount fails an assertion, which by itself would only end Mount.
    ASSERT_NO_FATAL_FAILURE(Mount(c.room));
    if (IsSkipped()) return;
    if (c.many) ManyEvents();
    int result = 0;
    EXPECT_EQ(Export(disk + "/report.txt", &result), kErrDiskFull);
    EXPECT_EQ(result, kErrDiskFull);
    // Clears the disk before the next case mounts on the same path. A report that was never
    // created is no error for fs::remove.
    fs::remove(disk + "/filler");
    fs::remove(disk + "/report.txt");
  }
}

TEST_F(RxpFullDiskTest, TheExecutionLogsAReportItCouldNotWrite) {
  ASSERT_NO_FATAL_FAILURE(Mount(0));
  if (IsSkipped()) return;
  // The execution's log, as its run has one.
  ModuleData* log = nullptr;
  // Lies beside the full disk, not on it, so the line about the failure can still be written.
  const TFileLoc logFile(TString::FromUtf8(t.path + "/run.log"));
  ASSERT_EQ(LogCreate(&log, &logFile, 2), 0);
  Define("TRot"_fc, "ThLg"_fc, ToWord(log));
  gAskReport = 1;
  HookProgGetOption(askReport);
  // The report goes to the application folder, so this sends it to the full disk.
  SPSetAppFolder(TString::FromUtf8(disk), u"T:\\kst");

  auto* e = FromWord<ModuleData*>(gExecClass->send("New "_fc));
  e->send("Setu"_fc, store, 0, 0);
  // Only the report step is sent; no script runs.
  e->send("ExER"_fc);
  EXPECT_EQ(ExecDataOf(e)->errorClasses, 1u);  // a class-0 line
  // A report that can't be written is logged but doesn't count as an error of the execution.
  EXPECT_EQ(ExecDataOf(e)->errors, 0);
  e->send("Dspo"_fc);

  // These settings are global to the process and would reach the tests that follow.
  SPSetAppFolder(TString(), TString());
  HookProgGetOption(nullptr);
  gAskReport = 0;
  // Closed before the file is read back below.
  log->send("FClo"_fc);
  log->send("Dspo"_fc);
  const TString path = TString::FromUtf8(disk + "/" + TString(kExecTextGroup, "ExRN"_fc).ToUtf8());
  // The elements not given are 0.
  const intptr_t w[10] = {ToWord(&path), kErrDiskFull};
  TString expected;
  expected.SPrintf(TString(kExecTextGroup, "NExR"_fc), w);
  const std::vector<std::string> lines = Lines(t.path + "/run.log");
  // Searched for as part of a line, since a log line holds more than the message.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(expected.ToUtf8()) != std::string::npos; }),
            lines.end())
      << testing::PrintToString(lines);
}

}  // namespace
