// The scan executor over storage sets the backup executor wrote: a verify of an
// intact and of a damaged file set, a recatalog of a file set from an empty catalog
// compared with the catalog the backups made, and a verify of a removable-disk set
// whose second member the user gives up.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/tests/filesizelimit.h"
#include "disk_drive.h"
#include "exec_heard.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/scx.h"
#include "mover/snapfile.h"
#include "mover/snapstate.h"
#include "scan_set.h"
#include "test_volume.h"
#include "texts.h"
#include "tree/tests/object_fixture.h"
#include "vaults/tests/arc_fixture.h"
#include "windows/windows.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

constexpr int kQueryNo = -1202;  // the user's no: no more members
EngineProgress gLastProgress;
uint64_t gClockStep = 0;  // ms the test clock moves at each progress report
intptr_t execProgress(ModuleData*, const EngineProgress* p) {
  gLastProgress = *p;
  gNow += gClockStep;
  return 0;
}
intptr_t execItem(ModuleData*, const TString*) { return 0; }
intptr_t execGoOn(ModuleData*) { return 0; }
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = HearingExecutionClass();
    ModDefine(c, "EnCQ"_fc, Hnd<execGoOn>);
    ModDefine(c, "EnPr"_fc, Hnd<execProgress>);
    ModDefine(c, "EnPb"_fc, Hnd<execItem>);
    return c;
  }();
  return cls;
}

using Files = ScanFiles;
using Entry = ScanEntry;

// The scan folder's volume: no data header; a block saved as a file of the folder.
std::string gScanFolder;
intptr_t scanHeaderSize(ModuleData*) { return 0; }
intptr_t scanSave(ModuleData*, const TString* name, const TMemory* block) {
  std::ofstream out(gScanFolder + "/" + name->ToUtf8(), std::ios::binary);
  out.write(static_cast<const char*>(block->MemPtr()), std::streamsize(block->GetSize()));
  return out ? 0 : -1;
}
ClassData* ScanVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGDH"_fc, Hnd<scanHeaderSize>);
    ModDefine(c, "VSvH"_fc, Hnd<scanSave>);
    return c;
  }();
  return cls;
}

class ScxTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HeardLog().clear();
    HostTextsInstall();
    execution_ = NewOf(ExecutionClass());
    source_ = NewOf(BackupVolumeClass());
    doc_ = dir + "/Weekly.kbf";
    CreateFileSetAt(doc_);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* o : {source_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(source_);
    RMSetTextSource(nullptr);
    DevDriveClearAll();
    SetQueryAnswerer(nullptr);
    ArcTest::TearDown();
  }

  static std::unique_ptr<TreeObject> Tree(const Files& files) { return SizedFilesTree(files); }
  intptr_t Backup(TreeObject& tree, const TDate& date, ModuleData* source = nullptr, const TDate& linked = TDate()) {
    return ScanBackup(set, execution_, source ? source : source_, tree, date, linked);
  }
  // Runs the scan executor: its answer; a verify's result tree in result.
  intptr_t Scan(bool recatalog, ModuleData* result = nullptr, ModuleData* scanVolume = nullptr,
               const std::string& scanFolder = "") {
    EngineScavBlock req;
    req.scanVolume = scanVolume;
    req.scanFolder = TFolderLoc(TString::FromUtf8(scanFolder));
    req.execution = execution_;
    req.source = set;
    req.sourceName = req.sourceDisplayName = TString(u"Weekly");
    req.recatalog = recatalog ? 1 : 0;
    req.resultTree = result;
    return gScxClass->send("EnBk"_fc, &req);
  }
  std::vector<Entry> SessionFiles(const TDate& date) { return ScanSessionFiles(set, date); }
  // The file names a verify's result tree lists.
  static std::set<std::u16string> Listed(const TreeObject& result) {
    std::set<std::u16string> out;
    for (const auto& [path, flags] : result.Remaining())
      if (!path.empty() && path.back() != u'\\') out.insert(path.substr(path.rfind(u'\\') + 1));
    return out;
  }
  struct Catalog {
    std::vector<ArcSeg> segments;
    std::vector<ArcVol> members;
    std::vector<TDate> sessions;
    std::map<uint64_t, std::vector<Entry>> files;  // by session date
  };
  Catalog Read() {
    Catalog c;
    for (int32_t i = 0, n = int32_t(set->send("RGCt"_fc)); i < n; ++i) {
      ArcSeg s;
      set->send("RGGt"_fc, i, &s);
      c.segments.push_back(s);
    }
    for (int32_t i = 0, n = int32_t(set->send("RVCt"_fc, 1)); i < n; ++i) {
      ArcVol v;
      set->send("RVIn"_fc, i, &v);
      c.members.push_back(v);
    }
    for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
      TDate d;
      set->send("RSEn"_fc, i, &d);
      c.sessions.push_back(d);
      c.files[d.ToFileTime()] = SessionFiles(d);
    }
    return c;
  }
  void Zero(uint64_t at, size_t n) { ScanZero(doc_, at, n); }

  ModuleData* execution_ = nullptr;
  ModuleData* source_ = nullptr;
  std::string doc_;
};

const Files& kFirst = kScanFirst;
const Files& kSecond = kScanSecond;

// A verify of an intact set meets every catalogued file and lists none; with a block
// zeroed it lists exactly the files whose records the block held, and reads on to
// find those after it. The catalog is not changed.
TEST_F(ScxTest, VerifyListsExactlyTheFilesNotMet) {
  auto first = Tree(kFirst), second = Tree(kSecond);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  const Catalog before = Read();
  ASSERT_EQ(before.sessions.size(), 2u);
  const Entry b = *std::find_if(before.files.at(At(1).ToFileTime()).begin(), before.files.at(At(1).ToFileTime()).end(),
                                [](const Entry& e) { return e.name == u"b"; });
  const Entry f = *std::find_if(before.files.at(At(2).ToFileTime()).begin(), before.files.at(At(2).ToFileTime()).end(),
                                [](const Entry& e) { return e.name == u"f"; });
  const struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> zeroed;  // ranges of the member data
  } cases[] = {
      {"intact", {}},
      {"a block over b's record", {{b.position / 512 * 512, 512}}},
      {"64 KiB over f's record and b's start", {{f.position, 65536}, {b.position, 700}}},
  };
  std::vector<std::pair<uint64_t, size_t>> zeroed;  // so far: the damage stays
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [at, n] : c.zeroed) Zero(at, n);
    zeroed.insert(zeroed.end(), c.zeroed.begin(), c.zeroed.end());
    // The files hit: those whose span meets a zeroed range.
    std::set<std::u16string> hit;
    for (const auto& [date, files] : before.files)
      for (const Entry& e : files)
        for (const auto& [at, n] : zeroed)
          if (e.position < at + n && at < e.position + std::max<uint64_t>(e.length, 1)) hit.insert(e.name);
    HeardLog().clear();
    ArcHeardLog().clear();
    TreeObject result(std::vector<std::u16string>{});
    EXPECT_EQ(Scan(false, result.obj), 0);
    EXPECT_EQ(Listed(result), hit);
    for (const ArcHeard& h : ArcHeardLog()) EXPECT_NE(h.sel, "XCtM"_fc);  // not saved
    if (c.zeroed.empty()) {
      EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
      EXPECT_EQ(gLastProgress.itemsDone, 7);
      EXPECT_EQ(gLastProgress.itemsLeft, 0);
    } else {
      EXPECT_FALSE(HeardOf("EnEf"_fc).empty());
    }
    const Catalog after = Read();
    EXPECT_EQ(after.sessions, before.sessions);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.segments.size(), before.segments.size());
  }
}

// A data file cut short: the files whose records are lost with its tail are listed,
// those before the cut are met, and the loss is reported.
TEST_F(ScxTest, VerifyOfADataFileCutShortListsWhatWasLost) {
  auto first = Tree(kFirst), second = Tree(kSecond);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  const Catalog before = Read();
  ASSERT_EQ(before.segments.size(), 2u);
  for (const uint64_t cut : {before.segments[1].startAddress + 100, before.segments[1].startAddress}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(doc_.c_str(), off_t(kDevFileDataOffset + cut)), 0);
    std::set<std::u16string> lost;
    for (const Entry& e : before.files.at(At(2).ToFileTime())) lost.insert(e.name);
    HeardLog().clear();
    TreeObject result(std::vector<std::u16string>{});
    Scan(false, result.obj);
    EXPECT_EQ(Listed(result), lost);
    const auto said = HeardOf("EnEf"_fc);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].word, 8);
    EXPECT_NE(said[0].text.find("No data of the session of"), std::string::npos) << said[0].text;
    EXPECT_EQ(Read().files, before.files);
  }
}

// Too little free memory for the input stage's buffer stops the run before a member
// is asked for.
TEST_F(ScxTest, TooLittleMemoryStopsTheRun) {
  auto first = Tree(kFirst);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  MemAvailOverride(2 * kScxMinMemory - 1);
  HeardLog().clear();
  TreeObject result(std::vector<std::u16string>{});
  EXPECT_EQ(Scan(false, result.obj), -1);
  MemAvailOverride(-1);
  const auto said = HeardOf("EnEf"_fc);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].word, 11);
  EXPECT_EQ(said[0].text, "Not enough memory to go on.");
  EXPECT_TRUE(HeardOf("EnSf"_fc).empty());
}

// A recatalog of a file set whose catalog was emptied rebuilds its member, segments,
// sessions and their trees as the backups recorded them.
TEST_F(ScxTest, RecatalogRebuildsAnEmptiedCatalog) {
  auto first = Tree(kFirst), second = Tree(kSecond);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  const Catalog before = Read();
  ASSERT_EQ(before.segments.size(), 2u);
  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 0);
  ASSERT_EQ(set->send("RSCt"_fc, 1), 0);
  HeardLog().clear();
  EXPECT_EQ(Scan(true), 0);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  const Catalog after = Read();
  EXPECT_EQ(after.sessions, before.sessions);
  EXPECT_EQ(after.files, before.files);
  ASSERT_EQ(after.segments.size(), before.segments.size());
  for (size_t i = 0; i < before.segments.size(); ++i) {
    SCOPED_TRACE(i);
    const ArcSeg &x = before.segments[i], &y = after.segments[i];
    EXPECT_EQ(y.flags, x.flags);
    EXPECT_EQ(y.missing, x.missing);
    EXPECT_EQ(y.memberIndex, x.memberIndex);
    EXPECT_EQ(y.memberId, x.memberId);
    EXPECT_EQ(y.memberDate, x.memberDate);
    EXPECT_EQ(y.sessionDate, x.sessionDate);
    EXPECT_EQ(y.startAddress, x.startAddress);
    EXPECT_EQ(y.length, x.length);
    EXPECT_EQ(y.memberPosition, x.memberPosition);
    EXPECT_EQ(y.indexOnMember, x.indexOnMember);
  }
  ASSERT_EQ(after.members.size(), before.members.size());
  for (size_t i = 0; i < before.members.size(); ++i) {
    SCOPED_TRACE(i);
    const ArcVol &x = before.members[i], &y = after.members[i];
    EXPECT_EQ(y.state, x.state);
    EXPECT_EQ(y.memberId, x.memberId);
    EXPECT_EQ(y.memberDate, x.memberDate);
    EXPECT_EQ(y.startAddress, x.startAddress);
    EXPECT_EQ(y.segmentBytes, x.segmentBytes);
    EXPECT_EQ(y.mediaName, x.mediaName);
  }
  // The rebuilt set takes the next backup and verifies whole.
  auto third = Tree({{u"h", 9000}});
  ASSERT_EQ(Backup(*third, At(3)), 0);
  TreeObject result(std::vector<std::u16string>{});
  EXPECT_EQ(Scan(false, result.obj), 0);
  EXPECT_TRUE(Listed(result).empty());
}

// A recatalog saves the catalog at each session end and at the end, and in between
// once ten minutes have passed since the last save (the clock here moves at each
// progress report); a save that fails is reported and ends the run with its code.
TEST_F(ScxTest, RecatalogSavesOnTimeAndStopsWhenASaveFails) {
  auto first = Tree(kFirst), second = Tree(kSecond);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  const Catalog before = Read();
  WinSetClock(testClock);
  std::map<uint64_t, size_t> saves;  // by clock step
  for (const uint64_t step : {uint64_t(0), uint64_t(kScxSaveInterval)}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
    gClockStep = step;
    ArcHeardLog().clear();
    EXPECT_EQ(Scan(true), 0);
    for (const ArcHeard& h : ArcHeardLog()) saves[step] += h.sel == "XCtM"_fc ? 1 : 0;
    EXPECT_EQ(Read().files, before.files);
  }
  gClockStep = 0;
  WinSetClock(nullptr);
  EXPECT_GT(saves[0], 0u);
  EXPECT_GT(saves[kScxSaveInterval], saves[0]);

  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  CHSetSaveFault([](ChunkSaveStep step, int) { return step == ChunkSaveStep::kWrite ? -1115 : 0; });
  HeardLog().clear();
  EXPECT_EQ(Scan(true), -1115);
  CHSetSaveFault(nullptr);
  const auto said = HeardOf("EnEf"_fc);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].word, 9);
  EXPECT_EQ(said[0].text, "The catalog could not be saved (error -1115).");
}

// A recatalog meets the snapshot file of a state session: it is written to the scan
// folder and its snapshot added with the volume session's date as snapshot date and
// the state session's as session date; the state session stays linked and hidden.
TEST_F(ScxTest, RecatalogAddsTheSnapshotOfAStateSession) {
  auto volume = Tree(kFirst);
  ASSERT_EQ(Backup(*volume, At(1)), 0);
  const std::string snapPath = dir + "/made.dat";
  {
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
  }
  std::ifstream in(snapPath, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto stateTree = Tree({{u"KestSnp.dat", bytes.size()}});
  Served()[(*stateTree)[u"KestSnp.dat"]] = bytes;
  ModuleData* serving = NewOf(ServingVolumeClass());
  ASSERT_EQ(Backup(*stateTree, At(2), serving, At(1)), 0);
  serving->send("Dspo"_fc);
  Volumes().erase(serving);
  Served().clear();

  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  ASSERT_EQ(set->send("KTCt"_fc), 0);
  gScanFolder = dir + "/scan";
  ASSERT_EQ(mkdir(gScanFolder.c_str(), 0700), 0);
  ModuleData* scanVolume = NewOf(ScanVolumeClass());
  HeardLog().clear();
  EXPECT_EQ(Scan(true, nullptr, scanVolume, gScanFolder), 0);
  scanVolume->send("Dspo"_fc);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  std::ifstream written(gScanFolder + "/KestSnp.dat", std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>()), bytes);
  ASSERT_EQ(set->send("KTCt"_fc), 1);
  const int32_t ref = int32_t(set->send("KTEn"_fc, 0));
  ArcState state;
  ASSERT_EQ(set->send("KTIn"_fc, ref, &state), 0);
  EXPECT_EQ(state.snapshotDate, At(1));
  EXPECT_EQ(state.volumeKind, "Disk"_fc);
  TDate got;
  ASSERT_EQ(set->send("KTGD"_fc, ref, &got), 0);
  EXPECT_EQ(got, At(2));
  const TDate one = At(1), two = At(2);
  ASSERT_EQ(set->send("RSGS"_fc, &one, &got), 0);
  EXPECT_EQ(got, At(2));
  TDate linked;
  set->send("RSSI"_fc, &two, &linked);
  EXPECT_EQ(linked, At(1));
  // The snapshot's tree is the volume's.
  ModuleData* tree = nullptr;
  ASSERT_EQ(set->send("KTRq"_fc, ref, 5, &tree, 0), 0);
  ASSERT_NE(tree, nullptr);
  const auto names = [](ModuleData* t) {
    std::vector<std::u16string> out;
    TreeNodeSpace(t)->Walk(0, [&](int32_t r) { out.push_back(TreeNodeSpace(t)->Name(r)); });
    return out;
  };
  EXPECT_EQ(names(tree), names(volume->obj));
  EXPECT_EQ(names(tree).size(), 6u);
  set->send("KTRe"_fc, ref, 5);
}

// A state session whose segment header is lost is never met: a verify lists its
// files too, though the catalog's list of sessions hides it.
TEST_F(ScxTest, AVerifyListsTheFilesOfAStateSessionNeverMet) {
  auto volume = Tree(kFirst);
  ASSERT_EQ(Backup(*volume, At(1)), 0);
  auto stateTree = Tree({{u"KestSnp.dat", 5000}});
  Served()[(*stateTree)[u"KestSnp.dat"]] = Bytes(5000, 7);
  ModuleData* serving = NewOf(ServingVolumeClass());
  ASSERT_EQ(Backup(*stateTree, At(2), serving, At(1)), 0);
  serving->send("Dspo"_fc);
  Volumes().erase(serving);
  Served().clear();
  const TDate one = At(1), two = At(2);
  ASSERT_EQ(set->send("RSSS"_fc, &one, &two), 0);  // as the backup execution links them
  ASSERT_EQ(set->send("RSCt"_fc, 1), 1);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg state;
  ASSERT_EQ(set->send("RGGt"_fc, 1, &state), 0);

  const struct {
    const char* what;
    bool zeroed;
    std::set<std::u16string> listed;
  } cases[] = {{"intact", false, {}}, {"state header zeroed", true, {u"KestSnp.dat"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.zeroed) Zero(state.startAddress, 1200);
    TreeObject result(std::vector<std::u16string>{});
    EXPECT_EQ(Scan(false, result.obj), 0);
    EXPECT_EQ(Listed(result), c.listed);
  }
}

// Two sessions on one tape, a file mark after each: a verify steps from the first
// segment to the second on the member loaded and meets every file; a recatalog of
// the set truncated after the first session reads on past the file mark.
TEST_F(ScxTest, ATapeIsReadOnPastAFileMark) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  const std::string media = dir + "/tapes";
  ASSERT_EQ(mkdir(media.c_str(), 0700), 0);
  const int drive = DevDriveAdd(kArcKindTape, TString(u"T1"), TString::FromUtf8(media));
  ASSERT_GE(drive, 0);
  {  // a blank tape image: its header and no records
    const uint8_t header[16] = {0x70, 0x61, 0x74, 0x4B, 1, 0, 0, 0, 0, 0, 0, 4};  // 'Ktap', version 1, 64 MiB
    FILE* f = fopen((media + "/t1").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(header, 1, sizeof header, f), sizeof header);
    fclose(f);
  }
  ASSERT_EQ(DevDriveLoad(drive, TString(u"t1")), 0);
  auto first = Tree(kFirst), second = Tree(kSecond);
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  const Catalog before = Read();
  HeardLog().clear();
  TreeObject result(std::vector<std::u16string>{});
  EXPECT_EQ(Scan(false, result.obj), 0);
  EXPECT_TRUE(Listed(result).empty());
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  EXPECT_EQ(gLastProgress.itemsDone, 7);
  EXPECT_EQ(Read().files, before.files);

  // Cut after the first session, recataloged: the second comes back; the user says
  // no to a member the catalog does not know.
  ASSERT_EQ(set->send("KTrn"_fc, before.segments[1].startAddress, 2, -1), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 1);
  static std::vector<int> asked;
  asked.clear();
  SetQueryAnswerer([](int kind, const intptr_t*) {
    asked.push_back(kind);
    return kind == 531 ? -1202 : kQueryCancelled;
  });
  HeardLog().clear();
  EXPECT_EQ(Scan(true), 0);
  SetQueryAnswerer(nullptr);
  EXPECT_EQ(asked, std::vector<int>{531});
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  const Catalog after = Read();
  EXPECT_EQ(after.sessions, before.sessions);
  EXPECT_EQ(after.files, before.files);
  ASSERT_EQ(after.segments.size(), 2u);
  EXPECT_EQ(after.segments[1].startAddress, before.segments[1].startAddress);
  EXPECT_EQ(after.segments[1].length, before.segments[1].length);
  EXPECT_EQ(after.segments[1].indexOnMember, 1);
  EXPECT_EQ(after.segments[1].memberId, before.segments[1].memberId);
}

// The drive of a removable-disk set and the user: each time a member is wanted the
// next medium of the list goes in; with none left the member is given up.
struct DiskDrive {
  int drive = -1;
  std::string media;
  std::optional<FileSizeLimit> limit;  // lifted at the first request
  std::vector<std::string> load;
  std::vector<std::string> prompts;
};
DiskDrive& Drive() {
  static DiskDrive d;
  return d;
}
int answerWanted(int kind, const intptr_t* words) {
  if (kind != kQueryChoice) return kQueryCancelled;
  DiskDrive& d = Drive();
  d.prompts.push_back(reinterpret_cast<const TString*>(words[2])->ToUtf8());
  d.limit.reset();
  if (d.load.empty()) return kQueryAccepted;
  const std::string medium = d.load.front();
  d.load.erase(d.load.begin());
  mkdir((d.media + "/" + medium).c_str(), 0700);
  EXPECT_EQ(DevDriveLoad(d.drive, TString::FromUtf8(medium)), 0);
  return kQueryCancelled;
}

// Scans of a session written over two removable disks, the second asked for by name.
class ScxDiskTest : public ScxTest {
 protected:
  void BackUpOverTwoDisks() {
    ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
    DiskDrive& d = Drive();
    d.limit.reset();
    d.prompts.clear();
    d.media = dir + "/media";
    d.drive = AddDiskDrive(d.media);
    ASSERT_GE(d.drive, 0);
    SetQueryAnswerer(answerWanted);
    auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}});
    d.load = {"m2"};
    d.limit.emplace(4 * (1u << 20));
    ASSERT_EQ(Backup(*tree, At(1)), 0);
    d.limit.reset();
  }
};

// A verify of a session written over two removable disks whose second the user gives
// up: the member is marked missing and logged, the files on it (and the one cut at
// its start) are listed, those on the first are met; the catalog keeps the mark.
TEST_F(ScxDiskTest, AMemberGivenUpIsMarkedMissing) {
  ASSERT_NO_FATAL_FAILURE(BackUpOverTwoDisks());
  DiskDrive& d = Drive();
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg second;
  set->send("RGGt"_fc, 1, &second);
  ASSERT_EQ(second.memberIndex, 1);
  std::set<std::u16string> onSecond;
  for (const Entry& e : SessionFiles(At(1)))
    if (e.position + e.length > second.startAddress) onSecond.insert(e.name);
  ASSERT_FALSE(onSecond.empty());
  ASSERT_LT(onSecond.size(), 4u);

  ASSERT_EQ(DevDriveLoad(d.drive, TString()), 0);
  d.load = {"m1"};
  d.prompts.clear();
  HeardLog().clear();
  TreeObject result(std::vector<std::u16string>{});
  EXPECT_EQ(Scan(false, result.obj), 0);
  EXPECT_EQ(d.prompts.size(), 2u);
  EXPECT_EQ(Listed(result), onSecond);
  ArcVol member;
  ASSERT_EQ(set->send("RVIn"_fc, 1, &member), 0);
  EXPECT_EQ(member.state, 1);
  ASSERT_EQ(set->send("RVIn"_fc, 0, &member), 0);
  EXPECT_EQ(member.state, 0);
  const auto logged = HeardOf("EnLf"_fc);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].text.find("was marked missing"), std::string::npos);
  SetQueryAnswerer(nullptr);
}

// A recatalog of a removable-disk set from an empty catalog: member 1 is asked for by
// the name the catalog gave it, the second, not known yet, is read after the user's
// yes, and the members, sessions and files come back as the backup recorded them.
TEST_F(ScxDiskTest, ARemovableDiskSetIsRecatalogedFromAnEmptyCatalog) {
  ASSERT_NO_FATAL_FAILURE(BackUpOverTwoDisks());
  DiskDrive& d = Drive();
  const Catalog before = Read();
  ASSERT_EQ(before.members.size(), 2u);

  ASSERT_EQ(DevDriveLoad(d.drive, TString()), 0);
  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  ASSERT_EQ(set->send("RVCt"_fc, 1), 0);
  d.load = {"m1", "m2"};
  d.prompts.clear();
  static std::vector<int> asked;
  asked.clear();
  // The user reads what the catalog does not know while media are left, and says
  // there are no more after the last.
  SetQueryAnswerer([](int kind, const intptr_t* words) {
    asked.push_back(kind);
    DiskDrive& dd = Drive();
    if (dd.load.empty()) return kQueryNo;
    if (kind != 547) return kQueryAccepted;
    dd.prompts.push_back(reinterpret_cast<const TString*>(words[2])->ToUtf8());
    EXPECT_EQ(DevDriveLoad(dd.drive, TString::FromUtf8(dd.load.front())), 0);
    dd.load.erase(dd.load.begin());
    return kQueryCancelled;
  });
  HeardLog().clear();
  EXPECT_EQ(Scan(true), 0);
  SetQueryAnswerer(nullptr);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  ASSERT_FALSE(d.prompts.empty());
  EXPECT_NE(d.prompts[0].find(before.members[0].mediaName.ToUtf8()), std::string::npos) << d.prompts[0];
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 531), 2);  // member 2 read, no member 3
  const Catalog after = Read();
  EXPECT_EQ(after.sessions, before.sessions);
  EXPECT_EQ(after.files, before.files);
  ASSERT_EQ(after.members.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.members[i].memberId, before.members[i].memberId);
    EXPECT_EQ(after.members[i].mediaName, before.members[i].mediaName);
  }
}

}  // namespace
