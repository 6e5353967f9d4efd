// The Mac client tracker against the simulated Mac client (macclientd, a child on
// 127.0.0.1 paired with this process's server key, ended by its pid): a station of
// the Mac responder, the provider's records made from the client's folders served
// as volumes, refreshes over restarts of the client, opened volumes and short
// replies. The tracker's clock is the test's; the network's is the machine's.
#include <sys/xattr.h>

#include <atomic>
#include <mutex>

#include "bench/macgen.h"
#include "hfsdisk/maclive.h"
#include "hfsdisk/mactree.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "tree/treeclass.h"

namespace {

TEST_F(MacVolumesTest, TheClientsFoldersBecomeRecordsAndTheTwinIsRefusedOnce) {
  Start(Serving({"HD", "Locked", "TwinA", "TwinB"}, kBigFree));
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  ASSERT_TRUE(recs.count("HD") && recs.count("Locked") && recs.count("Twin"));
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t number;
    uint64_t freeBytes, usedBytes;
    uint32_t glyph, kind;
  } cases[] = {
      // The new station's startup volume was chosen when the station came: kept, not collectable.
      {"HD", kMacVolOnline | kMacVolSeen | kMacVolStartup, Number("HD"), kBigFree, 2048, 2, 1},
      {"Locked", kMacVolOnline | kMacVolSeen | kMacVolLocked | kMacVolCollectable, Number("Locked"), 4096, 2048, 5,
       3},
      {"Twin", kMacVolOnline | kMacVolSeen | kMacVolCollectable, kTwinNumber, 4096, 2048, 2, 1},
  };
  for (const auto& c : cases) {
    const MacVData v = Get(recs[c.name]);
    EXPECT_EQ(v.flags, c.flags) << c.name;
    EXPECT_EQ(v.identity, c.number ^ 0x10u) << c.name;
    EXPECT_EQ(v.freeBytes, c.freeBytes) << c.name;
    EXPECT_EQ(v.usedBytes, c.usedBytes) << c.name;
    EXPECT_EQ(v.glyphKind, c.glyph) << c.name;
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.volName.ToUtf8(), c.name) << c.name;
    EXPECT_EQ(v.topFolder, kMacRootFolder) << c.name;
  }
  // The record of the twins is the first's: its reference is the first's own number.
  EXPECT_EQ(Get(recs["Twin"]).volRef, Number("TwinA"));
  EXPECT_EQ(Get(recs["Twin"]).created, kCreated);
  EXPECT_EQ(Get(recs["HD"]).volRef, Number("HD"));
  // The second twin was refused (-1102): the tracker knows three volumes.
  EXPECT_EQ(MacTrackOf(t)->known.size(), 3u);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find("mac1"), std::string::npos);
  EXPECT_NE(Alerts()[0].find("Twin"), std::string::npos);
  // Another refresh of the same tracker alerts no more.
  EXPECT_EQ(Refresh(t), 0);
  EXPECT_EQ(Alerts().size(), 1u);
  t->send("Dspo"_fc);

  // Lists by type: 1 the desktop volumes, 3 the chosen ones (0: the station's
  // type), 2 the startup volume. Locked is chosen as the station's hook
  // chooses its startup volume: kept from collection.
  ctl->send("VpSY"_fc, station, 3);
  RNList chosen;
  chosen.Add(recs["Locked"]);
  ctl->send("VSLt"_fc, station, &chosen);
  ctl->send("VpSl"_fc, recs["Locked"], 0, kMacVolCollectable);
  const struct {
    int32_t type;
    std::set<std::string> want;
  } lists[] = {{1, {"HD", "Locked", "Twin"}}, {3, {"Locked"}}, {0, {"Locked"}}, {2, {"HD"}}};
  for (const auto& c : lists) {
    RNList list;
    ASSERT_EQ(tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), c.type, -1), 0);
    EXPECT_EQ(NamesOf(list), c.want) << c.type;
  }
  EXPECT_EQ(Alerts().size(), 1u);  // alert mode -1
  // The startup list collected the rest that nothing keeps.
  EXPECT_EQ(Get(recs["Twin"]).flags & kMacVolDeleted, kMacVolDeleted);
  EXPECT_EQ(Get(recs["Locked"]).flags & kMacVolDeleted, 0u);
}

TEST_F(MacVolumesTest, ARefreshFollowsTheClientOverARestart) {
  Start(Serving({"HD", "Drop", "Named"}));
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  ScriptNamed().insert(recs["Named"]);
  // An unchanged stamp fetches no information: the record keeps what it was given.
  MacVData hd = Get(recs["HD"]);
  hd.modified = 1;
  ctl->send("VpSt"_fc, recs["HD"], &hd);
  EXPECT_EQ(Refresh(t), 0);
  EXPECT_EQ(Get(recs["HD"]).modified, 1u);
  EXPECT_EQ(Get(recs["HD"]).flags & kMacVolOnline, kMacVolOnline);

  // The client comes back without two volumes, and HD with other free space.
  Restart(Serving({"HD"}, 8192));
  EXPECT_EQ(Refresh(t), 0);
  hd = Get(recs["HD"]);
  EXPECT_NE(hd.modified, 1u);
  EXPECT_EQ(hd.freeBytes, 8192u);
  EXPECT_EQ(hd.flags & kMacVolOnline, kMacVolOnline);
  // Dropped: the collectable, unlinked one is forgotten, the one a script names stays offline.
  EXPECT_EQ(Get(recs["Drop"]).flags & kMacVolDeleted, kMacVolDeleted);
  const MacVData named = Get(recs["Named"]);
  EXPECT_EQ(named.flags & (kMacVolDeleted | kMacVolOnline), 0u);
  EXPECT_EQ(named.volRef, 0u);
  t->send("Dspo"_fc);
}

TEST_F(MacVolumesTest, AnOpenedVolumeIsFoundAndAnswersQueries) {
  Start(Serving({"HD", "Locked"}));
  ModuleData* t = Tracker();
  t->send("Dspo"_fc);
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  const uint32_t docs = IdOf("HD", "Docs"), letters = IdOf("HD", "Docs/Letters");
  ASSERT_NE(docs, 0u);
  ASSERT_NE(letters, 0u);
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(MacTrackOf(v)->volRef, Number("HD"));
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, kMacVolOnline);
  uint64_t size = 0;
  EXPECT_EQ(v->send("Gfre"_fc, &size), 0);
  EXPECT_EQ(size, 1048576u);
  TString text;
  EXPECT_EQ(v->send("Gnam"_fc, &text), 0);
  EXPECT_EQ(text.Str(), u"HD");
  EXPECT_EQ(v->send("VGPN"_fc, letters, 0, &text, 0), 0);
  EXPECT_EQ(text.Str(), u"HD:Docs:Letters:");
  EXPECT_EQ(v->send("Vgrp"_fc, &text), 0);
  EXPECT_EQ(text.Str(), u"HD:");
  VMacDirInfo info;
  EXPECT_EQ(v->send("VDGI"_fc, 999999, 0, &info), kMacNoFolder);

  // A second transaction start is refused and reserves nothing.
  const TString svc(kMacVolService);
  ASSERT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), 0);
  EXPECT_EQ(MacTrackOf(v)->reservations, 1);
  EXPECT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), kMacBusy);
  EXPECT_EQ(MacTrackOf(v)->reservations, 1);
  v->send("vDTr"_fc, 1);
  EXPECT_EQ(MacTrackOf(v)->reservations, 0);
  // The link still serves a request after the stopped one.
  EXPECT_EQ(v->send("Gnam"_fc, &text), 0);
  v->send("Dspo"_fc);
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, 0u);  // closing marks it offline

  // Sub-volumes: one of a folder, none of a folder that cannot be opened.
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, docs));
  ASSERT_GT(sub, 0);
  const MacVData s = Get(sub);
  EXPECT_EQ(s.topFolder, int64_t(docs));
  EXPECT_EQ(s.flags & kMacVolSub, kMacVolSub);
  EXPECT_EQ(s.name.Str(), u"Docs");
  EXPECT_EQ(s.volName.Str(), u"HD");
  EXPECT_EQ(s.glyphKind, kMacSubGlyph);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), hd);
  EXPECT_EQ(ctl->send("VpMP"_fc, sub), hd);     // the provider answers its parent
  EXPECT_EQ(tracker->send("VpMP"_fc, sub), 0);  // the tracker makes none for it
  const size_t before = Records().size();
  EXPECT_EQ(ctl->send("VpSC"_fc, hd, 999999), 0);
  EXPECT_EQ(Records().size(), before);
  // An orphan sub-volume gets a parent made from it.
  MacVData orphan = Get(sub);
  orphan.identity = 77;
  orphan.volName = u"Elsewhere";
  const auto o = int32_t(ctl->send("VpCr"_fc, &orphan, kMacSubType, 0));
  ctl->send("VpSR"_fc, o, station);
  const auto parent = int32_t(ctl->send("VpMP"_fc, o));
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Get(parent).name.Str(), u"Elsewhere");
  EXPECT_EQ(ctl->send("VpSP"_fc, o), parent);
  // The sub-volume's folder gone: without a folder picker the open fails, unalerted.
  ASSERT_EQ(rmdir((dir + "/vols/HD/Docs/Letters").c_str()), 0);
  ASSERT_EQ(rmdir((dir + "/vols/HD/Docs").c_str()), 0);
  Alerts().clear();
  intptr_t r = 0;
  EXPECT_EQ(Open(sub, 0, &r), nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(Alerts().empty());
  // A volume the client no longer serves: -1102, alerted with mode 0.
  Restart(Serving({"Locked"}));
  EXPECT_EQ(Open(hd, 0, &r), nullptr);
  EXPECT_EQ(r, kMacNoVolume);
  EXPECT_EQ(Alerts().size(), 1u);
}

TEST_F(MacVolumesTest, ShortRepliesFail) {
  Start(Serving({"HD"}));
  ModuleData* t = Tracker();
  t->send("Dspo"_fc);
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  const uint32_t docs = IdOf("HD", "Docs");
  ASSERT_NE(docs, 0u);
  const struct {
    const char* damaged;
    bool opens;  // the open needs 'VFnd' and 'VGet' only
  } cases[] = {{"VFnd", false}, {"VGet", false}, {"DInf", true}};
  for (const auto& c : cases) {
    auto options = Serving({"HD"});
    options.insert(options.end(), {"--damage", c.damaged});
    Restart(options);
    intptr_t r = 0;
    ModuleData* v = Open(hd, -1, &r);
    if (!c.opens) {
      EXPECT_EQ(r, kMacShortReply) << c.damaged;
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr) << c.damaged;
    VMacDirInfo info;
    EXPECT_EQ(v->send("VDGI"_fc, docs, 0, &info), kMacShortReply);
    TString path;
    EXPECT_EQ(v->send("VGPN"_fc, docs, 0, &path, 0), kMacShortReply);
    EXPECT_EQ(path.Str(), u"");
    v->send("Dspo"_fc);
  }
  // A short volume list is no whole number of items: the refresh fails and keeps the records.
  auto options = Serving({"HD"});
  options.insert(options.end(), {"--damage", "VLst"});
  Restart(options);
  t = nullptr;
  EXPECT_EQ(ctl->send("VpRT"_fc, station, &t, 0, 0), -1);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace

namespace {

// The live tree of a served folder: scanned through the remote volume, folder by
// folder, with the files' sizes and the folders' catalog ids; a file deleted on the
// client is gone after the next rescan.
std::set<std::u16string> LiveNodes(ModuleData* tree) {
  std::set<std::u16string> out;
  TreeNodes& n = *TreeNodeSpace(tree);
  n.Walk(0, [&](int32_t ref) {
    if (ref == n.Root()) return;
    std::u16string p = n.Name(ref);
    for (int32_t up = n.Parent(ref); up && up != n.Root(); up = n.Parent(up)) p = n.Name(up) + u"/" + p;
    out.insert(ref < 0 ? p + u"/" : p);
  });
  return out;
}

TEST_F(MacVolumesTest, TheLiveTreeScansTheServedFolderThroughTheRemoteVolume) {
  Folder("HD/Docs/Letters/Old");
  std::ofstream(dir + "/vols/HD/Read Me") << "12345";
  std::ofstream(dir + "/vols/HD/Docs/Letters/note") << "abc";
  Start(Serving({"HD"}));
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  ModuleData* tree = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &tree), 0);
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(LiveNodes(tree), (std::set<std::u16string>{u"Docs/", u"Docs/Letters/", u"Docs/Letters/Old/",
                                                       u"Docs/Letters/note", u"Read Me"}));
  TreeNodes& t = *TreeNodeSpace(tree);
  int32_t letters = 0, note = 0;
  t.Walk(0, [&](int32_t ref) {
    if (t.Name(ref) == u"Letters") letters = ref;
    if (t.Name(ref) == u"note") note = ref;
  });
  ASSERT_LT(letters, 0);
  EXPECT_EQ(t.Identity(letters), IdOf("HD", "Docs/Letters"));
  EXPECT_EQ(t.FileSize(note), 3u);
  // A file deleted on the client vanishes at the next rescan.
  ASSERT_EQ(unlink((dir + "/vols/HD/Read Me").c_str()), 0);
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(LiveNodes(tree).count(u"Read Me"), 0u);
  // A seek on a fresh tree lists the folders above, and the folder is there.
  ModuleData* fresh = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &fresh), 0);
  const auto old = int32_t(fresh->send("Tskd"_fc, IdOf("HD", "Docs/Letters/Old")));
  ASSERT_LT(old, 0);
  EXPECT_EQ(TreeNodeSpace(fresh)->Name(old), u"Old");
  // A folder made through the tree is on the client and in the tree.
  const TString name(u"Made");
  int32_t made = 0;
  ASSERT_EQ(fresh->send("TDcr"_fc, old, &name, &made), 0);
  EXPECT_LT(made, 0);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/vols/HD/Docs/Letters/Old/Made").c_str(), &st), 0);
  // The remote volume makes no name legal: a preflight leaves the name as it is.
  TString asked(u"Made");
  EXPECT_EQ(fresh->send("Tpfn"_fc, old, &asked), 0);
  EXPECT_EQ(asked.Str(), u"Made");
  EXPECT_EQ(TreeNodeSpace(fresh)->Flags(made) & mltr::kFlagReserved, 0u);
  fresh->send("Dspo"_fc);
  tree->send("Dspo"_fc);
}

}  // namespace

namespace {

// What the run log and the scanning thread's notice brought.
struct LiveLog {
  std::mutex mu;  // the scanning thread writes, the test reads
  std::vector<std::string> lines;
  std::atomic<int> notices{0};
  std::atomic<intptr_t> result{0};
  std::string thread;
};
LiveLog& LL() {
  static LiveLog* l = new LiveLog();
  return *l;
}
intptr_t liveLogPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(LL().mu);
  LL().lines.push_back(line.ToUtf8());
  return 0;
}
intptr_t liveNotice(ModuleData*, intptr_t, intptr_t, ModuleData*, intptr_t result, intptr_t) {
  {
    std::lock_guard<std::mutex> g(LL().mu);
    LL().thread = Thread() ? Thread()->GetName().ToUtf8() : "";
  }
  LL().result = result;
  ++LL().notices;
  return 0;
}
ClassData* LiveLogClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "LogP"_fc, Hnd<liveLogPut>);
    ModDefine(c, "TsnD"_fc, Hnd<liveNotice>);
    return c;
  }();
  return cls;
}
size_t LiveLogCount(const std::string& needle) {
  std::lock_guard<std::mutex> g(LL().mu);
  size_t n = 0;
  for (const std::string& l : LL().lines) n += l.find(needle) != std::string::npos;
  return n;
}

class MacLiveRemoteTest : public MacVolumesTest {
 protected:
  ModuleData* logger = nullptr;
  void SetUp() override {
    MacVolumesTest::SetUp();
    {
      std::lock_guard<std::mutex> g(LL().mu);
      LL().lines.clear();
      LL().thread.clear();
    }
    LL().notices = 0;
    logger = FromWord<ModuleData*>(LiveLogClass()->send("NwMU"_fc));
    Define("TRot"_fc, "ThLg"_fc, ToWord(logger));
  }
  void TearDown() override {
    Undefine("TRot"_fc, "ThLg"_fc);
    logger->send("Dspo"_fc);
    MacVolumesTest::TearDown();
  }
  // The live tree of the client's volume of that name, its record made first.
  ModuleData* LiveTree(const std::string& name) {
    Tracker()->send("Dspo"_fc);
    ModuleData* tree = nullptr;
    EXPECT_EQ(ctl->send("VRTM"_fc, Records()[name], &tree), 0);
    return tree;
  }
};

// With the client's volume date frozen an unforced rescan asks nothing and keeps
// the tree; the force flag rescans. On the scanning thread the notice comes there.
TEST_F(MacLiveRemoteTest, AFrozenDateSkipsTheRescanOnTheScanningThreadUnlessForced) {
  std::ofstream(dir + "/vols/HD/one") << "1";
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--info", "HD:modified=3100000000"});
  Start(options);
  ModuleData* tree = LiveTree("HD");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->send("TTsn"_fc, mltr::kScanNoProgress, nullptr, logger, 1, 2), 0);
  ASSERT_TRUE(ServeUntil([] { return LL().notices.load() == 1; }, 60000));
  EXPECT_EQ(LL().result.load(), 0);
  {
    std::lock_guard<std::mutex> g(LL().mu);
    EXPECT_EQ(LL().thread, "Scanning thread");
  }
  const std::set<std::u16string> first{u"Docs/", u"Docs/Letters/", u"one"};
  EXPECT_EQ(LiveNodes(tree), first);
  std::ofstream(dir + "/vols/HD/two") << "2";
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress, nullptr), 0);
  EXPECT_EQ(LiveNodes(tree), first);
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, nullptr), 0);
  EXPECT_EQ(LiveNodes(tree), (std::set<std::u16string>{u"Docs/", u"Docs/Letters/", u"one", u"two"}));
  tree->send("Dspo"_fc);
}

// Problems met on the client go to the run log under the heading with their paths.
TEST_F(MacLiveRemoteTest, ProblemsOfTheClientsCatalogAreReportedWithTheirPaths) {
  std::string deep = "HD/Deep";
  Folder(deep);
  for (int i = 0; i < 100; ++i) Folder(deep += "/d");
  std::ofstream(dir + "/vols/HD/Docs/nameless") << "x";
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--no-name", "HD:Docs/nameless"});
  Start(options);
  ModuleData* tree = LiveTree("HD");
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(problems, 1);  // the deep folder; the nameless item is not counted
  EXPECT_EQ(LiveLogCount("Problems while scanning HD"), 1u);
  EXPECT_EQ(LiveLogCount("lies too deep"), 1u);
  EXPECT_EQ(LiveLogCount("a name of 0 characters"), 1u);
  EXPECT_EQ(LiveLogCount("The folder Docs:"), 1u);  // the nameless item's folder
  EXPECT_EQ(LiveLogCount("The folder Deep:d:"), 1u);
  tree->send("Dspo"_fc);
}

TEST_F(MacLiveRemoteTest, AFolderIdMetTwiceEndsTheRescan) {
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--twin-id", "HD:Docs/Letters"});
  Start(options);
  ModuleData* tree = LiveTree("HD");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, nullptr), mltr::kErrLoop);
  EXPECT_EQ(LiveLogCount("met twice"), 1u);
  tree->send("Dspo"_fc);
}

}  // namespace

namespace {

// A generated Mac tree of 20,000 files served by the client and rescanned: every
// file with both forks, its Finder information, dates and catalog id.
TEST_F(MacLiveRemoteTest, ARescanOfAGeneratedTreeHoldsEveryFileWithItsForksFinderInformationDatesAndIds) {
  bench::MacTreeSpec spec;
  spec.seed = 82;
  spec.files = 20000;
  spec.bytes = 20000 * 16;
  bench::MacTreeFacts facts;
  std::string what;
  ASSERT_EQ(bench::GenerateMacTree(dir + "/vols/Big", spec, &facts, &what), 0) << what;
  Start({"--volume", "Big=" + dir + "/vols/Big"});
  ModuleData* tree = LiveTree("Big");
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(problems, 0);
  TreeNodes& t = *TreeNodeSpace(tree);
  struct Sums {
    unsigned files = 0, folders = 0, rsrc = 0, locked = 0, invisible = 0, aliases = 0, undated = 0;
    uint64_t bytes = 0;
    std::set<uint64_t> ids;
  };
  const auto sum = [&t] {
    Sums s;
    t.Walk(0, [&](int32_t ref) {
      s.ids.insert(t.Identity(ref));
      if (ref < 0) {
        ++s.folders;
        return;
      }
      ++s.files;
      s.bytes += t.FileSize(ref);
      s.rsrc += MacRsrcSize(t, ref) > 0;
      s.locked += (t.Flags(ref) & mltr::kFlagLocked) != 0;
      const uint16_t finder = GetLE16(MacDataOf(t, ref) + hfstree::kFileFinderFlags);
      s.invisible += (finder & 0x4000) != 0;
      s.aliases += (finder & 0x8000) != 0;
      s.undated += MacWord(t, ref, hfstree::kFileCreated) == 0 || MacWord(t, ref, hfstree::kFileModified) == 0 ||
                   MacWord(t, ref, hfstree::kType) == 0;
    });
    return s;
  };
  const Sums first = sum();
  EXPECT_EQ(first.files, facts.files);
  EXPECT_EQ(first.folders, facts.folders + 1);  // and the root
  EXPECT_EQ(first.bytes, facts.bytes);
  EXPECT_EQ(first.rsrc, facts.resourceForks);
  EXPECT_EQ(first.locked, facts.locked);
  EXPECT_EQ(first.invisible, facts.invisible);
  EXPECT_EQ(first.aliases, facts.aliases);
  EXPECT_EQ(first.ids.size(), size_t(first.files + first.folders));  // one catalog id each
  EXPECT_EQ(first.ids.count(0), 0u);
  EXPECT_LE(first.undated, facts.files / 8);  // files of no type ("none") only
  // A rescan keeps every node where it was.
  std::vector<int32_t> before;
  t.Walk(0, [&](int32_t ref) { before.push_back(ref); });
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  std::vector<int32_t> after;
  t.Walk(0, [&](int32_t ref) { after.push_back(ref); });
  EXPECT_EQ(after, before);
  tree->send("Dspo"_fc);
}

}  // namespace

namespace {

// A root named otherwise than the volume, and the system folder as the root: the
// first is counted at once, the second written by the next full rescan (with the
// wrapper file, as such), and a one-folder scan drops it.
TEST_F(MacLiveRemoteTest, ARootNamedOtherwiseAndTheSystemFolderAsRootAreReported) {
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--root-name", "HD:Root", "--info", "HD:system=2"});
  Start(options);
  ModuleData* tree = LiveTree("Root");  // the record takes the root's name
  ASSERT_NE(tree, nullptr);
  const uint32_t all = mltr::kScanNoProgress | mltr::kScanForce;
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, all, &problems), 0);
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(LiveLogCount("The top folder is named Root, the volume HD."), 1u);
  EXPECT_EQ(LiveLogCount("The system folder is the top folder."), 0u);
  ASSERT_EQ(tree->send("Tscn"_fc, all, &problems), 0);
  EXPECT_EQ(LiveLogCount("The system folder is the top folder."), 1u);
  EXPECT_EQ(LiveLogCount("The volume's top folder "), 1u);
  // The wrapper file: Finder type 'FNDR', creator 'MACS', both forks empty.
  const std::string wrapper = dir + "/vols/HD/Where_have_all_my_files_gone?";
  std::ofstream(wrapper).close();
  std::string info(60, '\0');
  info.replace(0, 8, std::string("AFP\0\0\0\1\0", 8));
  info.replace(16, 8, "FNDRMACS");
  ASSERT_EQ(setxattr(wrapper.c_str(), "user.AFP_AfpInfo", info.data(), info.size(), 0), 0);
  ASSERT_EQ(tree->send("Tscn"_fc, all, &problems), 0);
  ASSERT_EQ(tree->send("Tscn"_fc, all, &problems), 0);
  EXPECT_EQ(LiveLogCount("holding the HFS Plus wrapper file"), 1u);
  EXPECT_EQ(LiveLogCount("(the wrapper of an HFS Plus volume)"), 1u);
  const size_t lines = [] {
    std::lock_guard<std::mutex> g(LL().mu);
    return LL().lines.size();
  }();
  EXPECT_EQ(tree->send("Tdsc"_fc, 0), 0);
  std::lock_guard<std::mutex> g(LL().mu);
  EXPECT_EQ(LL().lines.size(), lines);
  tree->send("Dspo"_fc);
}

}  // namespace
