// The verify and recatalog execution over a file storage set the backup executor
// wrote, started as the storage-set tracker starts it ('AtSc' on the pool 'PAtr')
// and run through the real scan executor: a verify of an intact and of a damaged
// set (the files not read reach the host's hook as one tree), a recatalog of an
// emptied catalog with a state session, and the set's bad mark after a clean and
// after a failed recatalog; an unattended verify of a removable-disk set whose second
// member's medium is gone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/tests/filesizelimit.h"
#include "foreman/xsv.h"
#include "mover/arx.h"
#include "mover/scx.h"
#include "mover/snapfile.h"
#include "mover/snapstate.h"
#include "mover/tests/disk_drive.h"
#include "mover/tests/scan_set.h"
#include "mover/tests/test_volume.h"
#include "spine/progstate.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "vaults/arcpro.h"
#include "vaults/atra.h"
#include "vaults/tests/arc_fixture.h"
#include "windows/winfiles.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

constexpr int32_t kSetRef = kTrackerRefnum;  // the set's provider refnum
constexpr int32_t kStateRef = 700;           // the state folder's subvolume

// What the stand-ins heard; the execution's thread reaches them through messages
// served on the test's thread, the run log directly: guarded by mu.
struct Offer {
  int32_t n = 0;
  std::set<std::u16string> files;
  std::string title, item;
};
struct World {
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<int32_t> closed;  // 'PInC' refnums
  uint32_t setFlags = 0;        // the set's provider flags
  std::vector<Offer> offers;
  ModuleData* stateVolume = nullptr;
  std::string stateDir;  // where the state volume's saves go
};
World* gW = nullptr;

intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(line.ToUtf8());
  return 0;
}

// ---- the provider, the store and the local station ----
intptr_t proOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  *out = ref == kStateRef ? gW->stateVolume : nullptr;
  return *out ? 0 : kErrNotFound;
}
intptr_t proClose(ModuleData*, int32_t ref) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->closed.push_back(ref);
  return 0;
}
intptr_t proName(ModuleData*, int32_t ref, TString* out, int32_t kind) {
  *out = TString(ref == kSetRef ? (kind == 0 ? u"Weekly" : u"Weekly (file set)") : u"State");
  return 0;
}
intptr_t proRouted(ModuleData*, uint32_t sel, int32_t ref, uint32_t set, uint32_t clear) {
  if (ref != kSetRef) return kErrNotFound;
  std::lock_guard<std::mutex> g(gW->mu);
  if (sel == "ApGF"_fc) return gW->setFlags;
  if (sel == "ApSF"_fc) gW->setFlags = (gW->setFlags | set) & ~clear;
  return 0;
}
intptr_t proModified(ModuleData*, int32_t) { return 0; }
ModuleData *gProvider = nullptr, *gLocal = nullptr;
intptr_t storeModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(gProvider) : sig == "PPR1"_fc ? ToWord(gLocal) : 0;
}
intptr_t localSubvolume(ModuleData*, const hostio::TPCFolderLoc*) { return kStateRef; }

// The state folder's volume: no data header; a block saved as a file of the folder.
intptr_t stateHeaderSize(ModuleData*) { return 0; }
intptr_t stateSave(ModuleData*, const TString* name, const TMemory* block) {
  std::ofstream out(gW->stateDir + "/" + name->ToUtf8(), std::ios::binary);
  out.write(static_cast<const char*>(block->MemPtr()), std::streamsize(block->GetSize()));
  return out ? 0 : -1;
}

// The host's hook: keeps the tree it is offered, as the browser would, and lets it go.
intptr_t hookBrowser(ModuleData*, int32_t n, ModuleData* tree, int* handled, const TString* title,
                     const TString* item) {
  Offer o;
  o.n = n;
  const TreeNodes& t = *TreeNodeSpace(tree);
  t.Walk(0, [&](int32_t r) {
    if (r > 0) o.files.insert(t.Name(r));
  });
  o.title = title ? title->ToUtf8() : "";
  o.item = item ? item->ToUtf8() : "";
  *handled = 1;
  tree->send("Dspo"_fc);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->offers.push_back(o);
  return 0;
}

ClassData* Cls(ClassData* parent, std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(parent);
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

using Files = ScanFiles;
using Entry = ScanEntry;
const Files& kFirst = kScanFirst;
const Files& kSecond = kScanSecond;

class XsvTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HostTextsInstall();
    // The execution's library loads with its class (the tests reach it by messages only).
    ASSERT_NE(gExsvClass, nullptr);
    gW = &world_;
    threads_ = thdCountThreads();
    static ClassData* proC = Cls(Root(), {{"PInO"_fc, Hnd<proOpen>},
                                          {"PInC"_fc, Hnd<proClose>},
                                          {"PGNm"_fc, Hnd<proName>},
                                          {"PoMg"_fc, Hnd<proRouted>},
                                          {"PmMd"_fc, Hnd<proModified>}});
    static ClassData* storeC = Cls(Root(), {{"TSGM"_fc, Hnd<storeModule>}});
    static ClassData* localC = Cls(Root(), {{"VpCS"_fc, Hnd<localSubvolume>}});
    static ClassData* logC = Cls(Root(), {{"LogP"_fc, Hnd<logPut>}});
    static ClassData* hookC = Cls(Root(), {{"ExBO"_fc, Hnd<hookBrowser>}});
    static ClassData* stateC = Cls(Root(), {{"VGDH"_fc, Hnd<stateHeaderSize>}, {"VSvH"_fc, Hnd<stateSave>}});
    // The set reaches the same provider through its main store (its truncation
    // clears the bad mark there).
    arc_detail::MainProvider()->send("Dspo"_fc);
    arc_detail::MainProvider() = gProvider = NewOf(proC);
    store_ = NewOf(storeC);
    gLocal = NewOf(localC);
    log_ = NewOf(logC);
    hook_ = NewOf(hookC);
    hook_->send("poAd"_fc, "EnHk"_fc);
    world_.stateVolume = NewOf(stateC);
    Define("TRot"_fc, "ThLg"_fc, ToWord(log_));
    source_ = NewOf(BackupVolumeClass());

    // The application's folder on a drive, for the state folder.
    base_ = dir + "/drive";
    std::filesystem::create_directories(base_ + "/app");
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = base_;
    ASSERT_TRUE(WinMapDrive(t));
    SPSetAppFolder(TString::FromUtf8(base_ + "/app"), TString(u"T:\\app"));
    world_.stateDir = base_ + "/app/KstExec.dir/Exec";

    doc_ = dir + "/Weekly.kbf";
    CreateFileSetAt(doc_);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads_; }, 30000));
    CloseSet();
    SPSetAppFolder(TString(), TString());
    WinDrivesClear();
    Undefine("TRot"_fc, "ThLg"_fc);
    for (ModuleData* o : {source_, world_.stateVolume, hook_, log_, gLocal, store_}) o->send("Dspo"_fc);
    Volumes().erase(source_);
    gProvider = gLocal = nullptr;  // the provider goes with the arc fixture
    gW = nullptr;
    DevDriveClearAll();
    ArcTest::TearDown();
  }

  static std::unique_ptr<TreeObject> Tree(const Files& files) { return SizedFilesTree(files); }
  // Backs the tree up in a session of date, from the source given or the test's.
  void Backup(TreeObject& tree, const TDate& date, ModuleData* source = nullptr, const TDate& linked = TDate()) {
    EXPECT_EQ(ScanBackup(set, source_, source ? source : source_, tree, date, linked), 0);
  }
  void Backup(const Files& files, const TDate& date) { Backup(*Tree(files), date); }
  std::vector<Entry> SessionFiles(const TDate& date) { return ScanSessionFiles(set, date); }
  std::map<uint64_t, std::vector<Entry>> Sessions() {
    std::map<uint64_t, std::vector<Entry>> out;
    for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
      TDate d;
      set->send("RSEn"_fc, i, &d);
      out[d.ToFileTime()] = SessionFiles(d);
    }
    return out;
  }
  void Zero(uint64_t at, size_t n) { ScanZero(doc_, at, n); }
  // Starts the execution as the tracker does and waits until it has closed the set,
  // its last step, and its thread has gone: the answer the tracker got.
  intptr_t Run(int recatalog) {
    {
      std::lock_guard<std::mutex> g(world_.mu);
      world_.log.clear();
      world_.closed.clear();
      world_.offers.clear();
    }
    intptr_t slot = kAtraNotTaken;
    TransBlock("PAtr"_fc, "AtSc"_fc, recatalog, store_, kSetRef, set, &slot);
    EXPECT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world_.mu);
          return std::count(world_.closed.begin(), world_.closed.end(), kSetRef) > 0;
        },
        60000));
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads_; }, 60000));
    return slot;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(world_.mu);
    return std::any_of(world_.log.begin(), world_.log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<Offer> Offers() {
    std::lock_guard<std::mutex> g(world_.mu);
    return world_.offers;
  }
  std::vector<int32_t> Closed() {
    std::lock_guard<std::mutex> g(world_.mu);
    return world_.closed;
  }
  uint32_t SetFlags() {
    std::lock_guard<std::mutex> g(world_.mu);
    return world_.setFlags;
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(world_.mu);
    return testing::PrintToString(world_.log);
  }

  World world_;
  ModuleData* store_ = nullptr;
  ModuleData* log_ = nullptr;
  ModuleData* hook_ = nullptr;
  ModuleData* source_ = nullptr;
  std::string base_, doc_;
  int threads_ = 0;
};

// A verify of an intact set ends with 0, lists nothing and offers no tree; with a
// block zeroed over records it lists exactly the files whose records the block held
// as error 7 and offers them in one tree titled with the set's name. The catalog
// stays as it was and the set is closed at the end.
TEST_F(XsvTest, AVerifyOffersExactlyTheFilesItCouldNotRead) {
  Backup(kFirst, At(1));
  Backup(kSecond, At(2));
  const auto before = Sessions();
  ASSERT_EQ(before.size(), 2u);
  const auto find = [&](int day, const char16_t* name) {
    const auto& files = before.at(At(day).ToFileTime());
    return *std::find_if(files.begin(), files.end(), [&](const Entry& e) { return e.name == name; });
  };
  const Entry b = find(1, u"b"), f = find(2, u"f");
  const struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> zeroed;  // ranges of the member data
  } cases[] = {
      {"intact", {}},
      {"a block over b's record", {{b.position / 512 * 512, 512}}},
      {"64 KiB over f's record", {{f.position, 65536}}},
  };
  std::vector<std::pair<uint64_t, size_t>> zeroed;  // so far: the damage stays
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, n] : c.zeroed) Zero(at, n);
    zeroed.insert(zeroed.end(), c.zeroed.begin(), c.zeroed.end());
    std::set<std::u16string> hit;
    for (const auto& [date, files] : before)
      for (const Entry& e : files)
        for (const auto& [at, n] : zeroed)
          if (e.position < at + n && at < e.position + std::max<uint64_t>(e.length, 1)) hit.insert(e.name);

    EXPECT_EQ(Run(0), 0);
    EXPECT_TRUE(Logged("Start:  \"Verify\" by hand")) << Log();
    EXPECT_TRUE(Logged("To the storage set Weekly (file set)")) << Log();
    const std::vector<Offer> offers = Offers();
    if (hit.empty()) {
      EXPECT_TRUE(offers.empty());
      EXPECT_FALSE(Logged("could not be verified")) << Log();
      EXPECT_TRUE(Logged("Completed successfully.")) << Log();
    } else {
      ASSERT_EQ(offers.size(), 1u);
      const Offer& o = offers[0];
      EXPECT_EQ(o.files, hit);
      EXPECT_EQ(o.title, "Files with errors: Weekly (file set)");
      EXPECT_EQ(o.item, "Weekly");
      const std::string line = std::to_string(hit.size()) + " file(s) could not be verified";
      EXPECT_TRUE(Logged(line)) << Log();
      EXPECT_TRUE(Logged("Completed with")) << Log();
    }
    EXPECT_EQ(Closed(), std::vector<int32_t>{kSetRef});
  }
  EXPECT_EQ(Sessions(), before);
}

// A recatalog of a set whose catalog was emptied rebuilds the session, its state
// session and the snapshot the state session holds, from its snapshot file written in the run's
// state folder; the folder is gone at the end and the set loses its bad mark.
TEST_F(XsvTest, ARecatalogRebuildsAnEmptiedCatalogWithItsSnapshot) {
  auto volume = Tree(kFirst);
  Backup(*volume, At(1));
  // The state session: the snapshot file of the first session.
  Bytes bytes;
  {
    const std::string snapPath = dir + "/made.dat";
    ModuleData* snap = NewOf(gSnapFileClass);
    snap->send("Setu"_fc);
    const TFileLoc file(TString::FromUtf8(snapPath));
    ASSERT_EQ(snap->send("SFiC"_fc, &file), 0);
    ASSERT_EQ(snap->send("STrW"_fc, volume->obj), 0);
    SnapState state;
    state.snapshotDate = TTreeDate::FromTDate(At(1));
    state.volumeKind = "Disk"_fc;
    state.treeClass = "@gtr"_fc;
    state.volumeName = TString(u"Vol");
    snap->send("SFSI"_fc, &state);
    ASSERT_EQ(snap->send("SFiS"_fc, 1), 0);
    snap->send("Dspo"_fc);
    std::ifstream in(snapPath, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
  }
  static ClassData* servingC = ServingVolumeClass();
  ModuleData* serving = NewOf(servingC);
  auto stateTree = Tree({{u"KestSnp.dat", bytes.size()}});
  Served()[(*stateTree)[u"KestSnp.dat"]] = bytes;
  Backup(*stateTree, At(2), serving, At(1));
  serving->send("Dspo"_fc);
  Volumes().erase(serving);
  Served().clear();
  // The state session is hidden from the list, reached by its date.
  const auto before = Sessions();
  ASSERT_EQ(before.size(), 1u);
  const std::vector<Entry> stateBefore = SessionFiles(At(2));
  ASSERT_EQ(stateBefore.size(), 1u);

  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  ASSERT_EQ(set->send("RSCt"_fc, 1), 0);
  ASSERT_EQ(set->send("KTCt"_fc), 0);
  world_.setFlags = kApMarkedBad;
  EXPECT_EQ(Run(1), 0);
  EXPECT_TRUE(Logged("Start:  \"Recatalog\" by hand")) << Log();
  EXPECT_TRUE(Logged("Completed successfully.")) << Log();
  EXPECT_EQ(Sessions(), before);
  EXPECT_EQ(SessionFiles(At(2)), stateBefore);
  const TDate one = At(1);
  TDate linked;
  ASSERT_EQ(set->send("RSGS"_fc, &one, &linked), 0);
  EXPECT_EQ(linked, At(2));
  ASSERT_EQ(set->send("KTCt"_fc), 1);
  ArcState state;
  ASSERT_EQ(set->send("KTIn"_fc, int32_t(set->send("KTEn"_fc, 0)), &state), 0);
  EXPECT_EQ(state.snapshotDate, At(1));
  EXPECT_EQ(SetFlags() & kApMarkedBad, 0u);
  EXPECT_TRUE(Offers().empty());
  EXPECT_EQ(Closed(), (std::vector<int32_t>{kStateRef, kSetRef}));
  EXPECT_FALSE(std::filesystem::exists(world_.stateDir));
}

// The set's bad mark after a recatalog: a clean one clears it; one whose scan fails
// (too little memory, after the scan has cut the set back) leaves it set, and one
// that fails on a set without the mark does not add it.
TEST_F(XsvTest, OnlyACleanRecatalogClearsTheBadMark) {
  Backup(kFirst, At(1));
  const struct Case {
    const char* name;
    uint32_t flags;    // before
    int64_t memory;    // the scan's free memory, -1 the machine's
    uint32_t after;
    const char* ending;
  } cases[] = {
      {"clean", kApMarkedBad, -1, 0, "Completed successfully."},
      {"failed, marked", kApMarkedBad, 2 * kScxMinMemory - 1, kApMarkedBad, "Ended with a failure."},
      {"failed, unmarked", 0, 2 * kScxMinMemory - 1, 0, "Ended with a failure."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.setFlags = c.flags;
    MemAvailOverride(c.memory);
    EXPECT_EQ(Run(1), 0);
    MemAvailOverride(-1);
    EXPECT_TRUE(Logged(c.ending)) << Log();
    EXPECT_EQ(SetFlags(), c.after);
    EXPECT_FALSE(std::filesystem::exists(world_.stateDir));
  }
}

// The removable-disk drive of the test below: each time the backup asks for a member,
// the next medium of the list goes in.
struct Media {
  int drive = -1;
  std::string folder;
  std::vector<std::string> next;
};
Media& TheMedia() {
  static Media m;
  return m;
}
int loadNext(int kind, const intptr_t*) {
  Media& m = TheMedia();
  if (kind != kQueryChoice || m.next.empty()) return kQueryCancelled;
  const std::string medium = m.next.front();
  m.next.erase(m.next.begin());
  std::filesystem::create_directory(m.folder + "/" + medium);
  EXPECT_EQ(DevDriveLoad(m.drive, TString::FromUtf8(medium)), 0);
  return kQueryCancelled;
}
// The host's medium wait of one minute; a date clock that moves on half a minute at
// each reading, so that the wait runs out after a few looks at the drive.
int oneMinuteWait(unsigned key) { return key == kDevUnattendedWaitOption ? 1 : 0; }
std::atomic<uint64_t> gClockAdvance{0};
uint64_t hurriedClock() {
  const uint64_t now =
      uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) * 10000000ull + 116444736000000000ull;
  return now + (gClockAdvance += 30ull * 10000000ull);
}

// A verify of a session over three removable disks whose second medium is gone, run
// with no one there: the wait for it runs out, the run ends with a failure whose
// device error names member 2, and the catalog keeps its members (none marked
// missing), segments and sessions.
TEST_F(XsvTest, AnUnattendedVerifyFailsOnAGoneMemberAndNamesIt) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  Media& m = TheMedia();
  m.folder = dir + "/media";
  m.drive = AddDiskDrive(m.folder);
  ASSERT_GE(m.drive, 0);
  m.next = {"m2", "m3"};
  SetQueryAnswerer(loadNext);
  {
    const FileSizeLimit limit(4u << 20);  // each medium full at 4 MiB
    Backup({{u"a", 100000}, {u"b", 3000000}, {u"c", 3000000}, {u"d", 3000000}, {u"e", 10}}, At(1));
  }
  SetQueryAnswerer(nullptr);
  ASSERT_TRUE(m.next.empty());
  ASSERT_EQ(set->send("RVCt"_fc, 1), 3);

  // The catalog as a text: members with their missing marks, segments, sessions.
  const auto catalog = [&] {
    std::string out;
    for (int32_t i = 0, n = int32_t(set->send("RVCt"_fc, 1)); i < n; ++i) {
      ArcVol v;
      set->send("RVIn"_fc, i, &v);
      out += "member " + std::to_string(v.index) + " " + std::to_string(v.memberId) + " " + std::to_string(v.state) +
             "\n";
    }
    for (int32_t i = 0, n = int32_t(set->send("RGCt"_fc)); i < n; ++i) {
      ArcSeg g;
      set->send("RGGt"_fc, i, &g);
      out += "segment " + std::to_string(g.memberIndex) + " " + std::to_string(g.startAddress) + " " +
             std::to_string(g.length) + " " + std::to_string(g.flags) + " " + std::to_string(g.missing) + "\n";
    }
    for (const auto& [date, files] : Sessions()) {
      out += "session " + std::to_string(date) + "\n";
      for (const Entry& e : files)
        out += "  " + TString(e.name.c_str()).ToUtf8() + " " + std::to_string(e.position) + "\n";
    }
    return out;
  };
  const std::string before = catalog();
  // The files not verified: those with data on the second member or after.
  ArcSeg second;
  ASSERT_EQ(set->send("RGGt"_fc, 1, &second), 0);
  ASSERT_EQ(second.memberIndex, 1);
  std::set<std::u16string> unread;
  for (const auto& [date, files] : Sessions())
    for (const Entry& e : files)
      if (e.position + e.length > second.startAddress) unread.insert(e.name);
  ASSERT_FALSE(unread.empty());

  std::filesystem::remove_all(m.folder + "/m2");
  ASSERT_EQ(DevDriveLoad(m.drive, TString(u"m1")), 0);
  DevSetNoUser(true);
  HookProgGetOption(oneMinuteWait);
  DateSetClock(hurriedClock);
  EXPECT_EQ(Run(0), 0);
  DateSetClock(nullptr);
  HookProgGetOption(nullptr);
  DevSetNoUser(false);

  EXPECT_TRUE(Logged("Device error on member 2 of Weekly (error -216)")) << Log();
  EXPECT_TRUE(Logged("Ended with a failure.")) << Log();
  EXPECT_FALSE(Logged("was marked missing")) << Log();
  const std::vector<Offer> offers = Offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].files, unread);
  EXPECT_EQ(catalog(), before);
  EXPECT_EQ(Closed(), std::vector<int32_t>{kSetRef});
}

}  // namespace
