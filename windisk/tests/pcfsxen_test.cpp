// The PC source stage over the local volume T:: a tree of its files backed up through
// the whole chain onto a file set's data file, then recorded; and the fetch records
// it fills.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/tests/filesizelimit.h"
#include "devices/tests/setdouble.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "mover/bench/chainexec.h"
#include "mover/blocks.h"
#include "pcvloc_fixture.h"
#include "tree/tests/object_fixture.h"
#include "windisk/pcfsitem.h"
#include "windisk/pcfsxen.h"
#include "windisk/statefile.h"

namespace {

// ---- the execution: script options and what it is told --------------------------------

struct Told {
  uint32_t sel;
  intptr_t cls;
  std::string text;
};
struct ExecState {
  std::map<uint32_t, int32_t> options;
  std::vector<Told> told;
};
ExecState& Exec() {
  static ExecState e;
  return e;
}
intptr_t exOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  if (kind != "OSht"_fc || !Exec().options.count(key)) return -1;
  *out = Exec().options[key];
  return 0;
}
template <uint32_t Sel>
intptr_t exTell(ModuleData*, intptr_t cls, const TString* format, intptr_t a) {
  TString text;
  const intptr_t words[kMsgWords] = {a};
  text.SPrintf(*format, words);
  Exec().told.push_back({Sel, cls, text.ToUtf8()});
  return 0;
}
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExGO"_fc, Hnd<exOption>);
    ModDefine(c, "EnEf"_fc, Hnd<exTell<"EnEf"_fc>>);
    ModDefine(c, "EnLf"_fc, Hnd<exTell<"EnLf"_fc>>);
    return c;
  }();
  return cls;
}

// An NTFS tree that takes a file's current information, as a live tree does.
intptr_t treeUpdate(ModuleData* self, const hostio::VPcFsNodeInfo* info, int32_t node) {
  TreeOf(self)->SetFileSize(node, info->m_size1);
  return 0;
}
ClassData* TreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SpineLookup("@tnt"_fc));
    ModDefine(c, "Tupi"_fc, Hnd<treeUpdate>);
    return c;
  }();
  return cls;
}

// A volume whose information cannot be read.
intptr_t volGone(ModuleData*, hostio::PcFsVolInfo*) { return -1102; }
ClassData* GoneVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGIn"_fc, Hnd<volGone>);
    return c;
  }();
  return cls;
}

// The local volume, keeping the paths whose archive attribute it is asked to clear.
std::vector<std::u16string>& Cleared() {
  static std::vector<std::u16string> c;
  return c;
}
ClassData* SpyVolumeClass();
intptr_t volClear(ModuleData*, const TPCFileLoc* loc) {
  Cleared().push_back(Path(loc->Path()));
  return SpyVolumeClass()->pass("VCAA"_fc, loc);
}
ClassData* SpyVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gVLocClass);
    ModDefine(c, "VCAA"_fc, Hnd<volClear>);
    return c;
  }();
  return cls;
}

constexpr uint32_t kTaken = 0x2;

class PcSourceTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    HostTextsInstall();
    Exec() = ExecState();
    Mkdir("sub");
    Mkdir("sub/deep");
    Mkdir("skip");
    for (const char* f : {"a.txt", "keep.txt", "sub/b.txt", "sub/deep/d.txt", "skip/e.txt"})
      Put(f, std::string(f) + " holds some bytes");
    tree = std::make_unique<TreeObject>(
        std::vector<std::u16string>{u"a.txt", u"keep.txt", u"sub\\", u"sub\\b.txt", u"sub\\deep\\",
                                    u"sub\\deep\\d.txt", u"skip\\", u"skip\\e.txt"},
        TreeClass());
    TString root(u"T:\\"), empty;
    tree->obj->send("Tsrp"_fc, &root, &empty, &empty, 0);
    for (const char16_t* f : {u"a.txt", u"sub\\b.txt"}) tree->t().SetFlags((*tree)[f], kTaken, 0);
    Records()[1] = Record(u"T:\\");
    volume = NewOf(SpyVolumeClass());
    ASSERT_EQ(volume->send("Setu"_fc, provider, 1, poolKey, 0), 0);
    Cleared().clear();
    execution = NewOf(ExecutionClass());
    request.execution = execution;
    request.source = volume;
    request.tree = tree->obj;
    request.operation = kOpBackup;
    request.fetchMode = 1;
    request.quiet = 1;
  }
  void TearDown() override {
    if (stage) Dispose(stage);
    execution->send("Dspo"_fc);
    Close(volume);
    tree.reset();
    VLocTest::TearDown();
  }
  static void Dispose(ModuleData* o) {
    o->send("PDsP"_fc);
    o->send("Dspo"_fc);
  }
  // A stage set up for the request: its answer.
  intptr_t SetUpStage() {
    stage = NewOf(gPcFsXenClass);
    return stage->send("Setu"_fc, static_cast<ModuleData*>(nullptr), &request);
  }

  // Backs up the taken files through the chain onto a data file, records them and
  // tells the stage ('ArDR'): the number of files accepted. With a first member's
  // size, the data file ends there and the backup goes on in a second member.
  intptr_t Backup(uint64_t firstMember = 0) {
    const std::string data = base_ + "/set.dat";
    const int fd = open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    SetDouble set;
    TFileLoc loc(TString::FromUtf8(data));
    EXPECT_EQ(set.file.Open(&loc, kFileReadWrite), 0);
    ModuleData* setObj = SetDouble::New(&set);
    Chain x;
    ModuleData* executor = NewChainExecutor(&x);
    request.executor = executor;
    x.header.sessionDate.value = 0x01D0000000000002;
    x.header.blockSize = kDevBlockSize;
    archive::FASegment::SetName(x.header.volumeName, u"T:");
    ModuleData *driver = nullptr, *device = nullptr;
    TString name(u"Set");
    EXPECT_EQ(RunRequest(setObj, &driver, &device, setObj, "KTPf"_fc, &name, 0), 0);
    intptr_t accepted = -1;
    if (x.Begin(gPcFsXenClass, &request) >= 0 && x.Member(driver, 0, 1u << 20, &request) == 0) {
      if (firstMember) {
        {
          FileSizeLimit limit(rlim_t(kDevFileDataOffset + firstMember));
          EXPECT_EQ(x.Pass(), 1);
        }
        x.EndMember();
        EXPECT_EQ(x.Member(driver, 0, 1u << 20, &request), 0);
      }
      EXPECT_EQ(x.Pass(), 0);
      x.EndMember();
      accepted = 0;
      for (intptr_t n : x.accepted) accepted += n;
      TreeObject session({});
      EXPECT_EQ(x.source->send("ArRc"_fc, session.obj, nullptr), 0);
      TDate date;
      EXPECT_EQ(x.source->send("ArDR"_fc, &date), 0);
    }
    if (x.source) x.Stop();
    EXPECT_EQ(RunRelease(setObj, device, "KTPf"_fc), 0);
    executor->send("Dspo"_fc);
    setObj->send("Dspo"_fc);
    set.file.Close();
    return accepted;
  }

  // The files below T: whose archive attribute is set (folders have none here).
  std::set<std::u16string> Archived() {
    std::set<std::u16string> out;
    for (const char16_t* p : {u"a.txt", u"keep.txt", u"sub\\b.txt", u"sub\\deep\\d.txt", u"skip\\e.txt"}) {
      const std::u16string text = std::u16string(u"T:\\") + p;
      const TPCString path(text.data(), short(text.size()));
      TPCFileLoc loc;
      loc.SetPath(&path);
      unsigned attributes = 0;
      EXPECT_EQ(loc.GetAttributes(&attributes), 0);
      if (attributes & 0x20) out.insert(p);
    }
    return out;
  }

  std::unique_ptr<TreeObject> tree;
  ModuleData* volume = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* stage = nullptr;
  EngineStoreBlock request;
};

const std::set<std::u16string> kAll = {u"a.txt", u"keep.txt", u"sub\\b.txt", u"sub\\deep\\d.txt", u"skip\\e.txt"};

// The volume names this stage.
TEST_F(PcSourceTest, TheVolumesStage) { EXPECT_EQ(volume->send("VEnC"_fc), ToWord(gPcFsXenClass)); }

// After a backup is recorded, the archive attribute goes from the recorded files and
// the folders holding them, and from nothing else; 'NT6 ' keeps every one.
TEST_F(PcSourceTest, ArchiveAttributesOfRecordedFiles) {
  ASSERT_EQ(Archived(), kAll);
  Exec().options["NT6 "_fc] = 1;
  EXPECT_EQ(Backup(), 2);
  EXPECT_EQ(Archived(), kAll);
  EXPECT_TRUE(Cleared().empty());
  Exec().options["NT6 "_fc] = 0;
  EXPECT_EQ(Backup(), 2);
  EXPECT_EQ(Archived(), (std::set<std::u16string>{u"keep.txt", u"sub\\deep\\d.txt", u"skip\\e.txt"}));
  EXPECT_EQ(std::set<std::u16string>(Cleared().begin(), Cleared().end()),
            (std::set<std::u16string>{u"T:\\a.txt", u"T:\\", u"T:\\sub\\b.txt", u"T:\\sub"}));
  EXPECT_EQ(Cleared().size(), 4u);
}

// A duplicate keeps archive attributes whatever the options say.
TEST_F(PcSourceTest, DuplicateKeepsArchiveAttributes) {
  request.operation = kOpVolumeToVolume;
  ASSERT_EQ(SetUpStage(), 2);
  const int32_t root = int32_t(tree->obj->send("Troo"_fc));
  const TString name(u"a.txt");
  EXPECT_EQ(stage->send("Xefr"_fc, root, 0, &name, nullptr), 0);
  EXPECT_EQ(stage->send("Xedr"_fc, root, 0, nullptr), 0);
  EXPECT_EQ(Archived(), kAll);
  EXPECT_TRUE(Cleared().empty());
}

// The fetch records: the root item is ".", in the root's own folder; a file's folder
// is its parent's path; a duplicate with 'NT5 ' leaves out security unless the item
// asks for data only or for the Macintosh streams.
TEST_F(PcSourceTest, FetchRecords) {
  const TPCString rootPath(u"T:\\"), subPath(u"T:\\sub");
  TPCFolderLoc rootFolder, subFolder;
  rootFolder.SetPath(&rootPath);
  subFolder.SetPath(&subPath);
  struct Case {
    uint32_t operation;
    int32_t nt5;
    uint32_t flagsIn, flagsOut;
  } cases[] = {
      {kOpBackup, 1, 0, 0},
      {kOpVolumeToVolume, 0, 0, 0},
      {kOpVolumeToVolume, 1, 0, kXenFetchNoSecurity},
      {kOpVolumeToVolume, 1, kXenFetchDataOnly, kXenFetchDataOnly},
      {kOpVolumeToVolume, 1, kXenFetchMacStreams, kXenFetchMacStreams},
  };
  for (const Case& c : cases) {
    request.operation = c.operation;
    Exec().options["NT5 "_fc] = c.nt5;
    ASSERT_GE(SetUpStage(), 0);
    auto* item = FromWord<PcFsItem*>(stage->send("Xeaf"_fc));
    ASSERT_NE(item, nullptr);
    std::unique_ptr<TreeNodeInfo> node(FromWord<TreeNodeInfo*>(tree->obj->send("TnAl"_fc)));
    std::unique_ptr<TreeNodeInfo> folder(FromWord<TreeNodeInfo*>(tree->obj->send("TnAl"_fc)));
    const struct {
      const char16_t* path;
      const char16_t* name;
      const TPCFolderLoc& folder;
    } nodes[] = {{u"", u".", rootFolder}, {u"a.txt", u"a.txt", rootFolder},
                 {u"sub\\", u".", subFolder}, {u"sub\\b.txt", u"b.txt", subFolder}};
    for (const auto& n : nodes) {
      stage->send("Xerf"_fc, item);
      item->flags = c.flagsIn;
      ASSERT_EQ(tree->obj->send("Tfet"_fc, (*tree)[n.path], node.get()), 0);
      ASSERT_EQ(tree->obj->send("Tfet"_fc, int32_t(node->words[3]), folder.get()), 0);
      EXPECT_EQ(stage->send("Xebf"_fc, item, folder.get(), node.get()), 0);
      EXPECT_EQ(Path(item->name), n.name);
      EXPECT_EQ(Path(item->folder.Path()), Path(n.folder.Path()));
      EXPECT_EQ(item->flags, c.flagsOut) << c.operation << " " << c.nt5;
    }
    delete item;
    Dispose(stage);
    stage = nullptr;
  }
}

// ---- the security state file: a stand-in published as '@SFI' ----
struct StateTold {
  std::vector<std::string> calls;
  std::string path;                  // 'SFiC''s
  std::map<int32_t, uint64_t> bytes;  // each item's stream bytes, by node
  int32_t current = 0;
  uint64_t next = 0;  // where the current item's next piece should start
  bool gap = false;
  bool open = false;                // the current item began and has not ended
  std::set<int32_t> ended;
  std::vector<std::string> faults;  // calls a state file cannot take
};
StateTold& ST() {
  static StateTold s;
  return s;
}
intptr_t sfSetup(ModuleData*) { return ST().calls.push_back("Setu"), 0; }
intptr_t sfCreate(ModuleData*, const TFileLoc* loc) {
  TString p;
  loc->GetPath(&p, 0);
  ST().path = p.ToUtf8();
  return ST().calls.push_back("SFiC"), 0;
}
intptr_t sfStart(ModuleData*, int32_t folder, ModuleData*) {
  return ST().calls.push_back("SFSC " + std::to_string(folder)), 0;
}
intptr_t sfEnd(ModuleData*) {
  if (ST().open) ST().faults.push_back("SFEC with " + std::to_string(ST().current) + " open");
  return ST().calls.push_back("SFEC"), 0;
}
intptr_t sfBegin(ModuleData*, PcFsItem* item, const hostio::VPcFsNodeInfo* info) {
  if (ST().open && ST().current == item->item) return ST().calls.push_back("VRdB resumed"), 0;
  if (ST().open) ST().faults.push_back("VRdB with " + std::to_string(ST().current) + " open");
  if (ST().ended.count(item->item)) ST().faults.push_back("VRdB again " + std::to_string(item->item));
  ST().open = true;
  ST().current = item->item;
  ST().next = 0;
  return ST().calls.push_back("VRdB " + std::to_string(item->item) + (info ? " info" : "")), 0;
}
// A piece may go back over what the item had (a resumed item is sent again from
// a chunk start); bytes counts what it adds.
intptr_t sfPiece(ModuleData*, uint32_t low, uint32_t high, const uint8_t*, uint32_t n) {
  const uint64_t at = uint64_t(high) << 32 | low;
  if (!ST().open) ST().faults.push_back("SFPS with no item");
  if (at > ST().next) ST().gap = true;
  if (at + n > ST().next) {
    ST().bytes[ST().current] += at + n - ST().next;
    ST().next = at + n;
  }
  return 0;
}
intptr_t sfEndItem(ModuleData*, PcFsItem* item) {
  ST().open = false;
  ST().ended.insert(item->item);
  return ST().calls.push_back("VRdE " + std::to_string(item->item)), 0;
}
intptr_t sfSave(ModuleData*, intptr_t flag) { return ST().calls.push_back("SFiS " + std::to_string(flag)), 0; }
ClassData* StateFileClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    for (auto [sel, h] : std::initializer_list<std::pair<uint32_t, Handler>>{
             {"Setu"_fc, Hnd<sfSetup>}, {"SFiC"_fc, Hnd<sfCreate>},   {"SFSC"_fc, Hnd<sfStart>},
             {"SFEC"_fc, Hnd<sfEnd>},   {"VRdB"_fc, Hnd<sfBegin>},    {"SFPS"_fc, Hnd<sfPiece>},
             {"VRdE"_fc, Hnd<sfEndItem>}, {"SFiS"_fc, Hnd<sfSave>}})
      ModDefine(c, sel, h);
    return c;
  }();
  return cls;
}
struct StateFileStandIn {
  intptr_t old = Lookup(kStateFileSig, "TRot"_fc);
  StateFileStandIn() {
    ST() = StateTold{};
    Define("TRot"_fc, kStateFileSig, ToWord(StateFileClass()));
  }
  ~StateFileStandIn() {
    if (old)
      Define("TRot"_fc, kStateFileSig, old);
    else
      Undefine("TRot"_fc, kStateFileSig);
  }
};

// A backup with a state volume feeds every file it reads to "KestSec.dat" in that
// volume's root: one chunk per run of files of a folder, each file's record under
// its node, every piece of its stream in order; the file is saved as the stage ends.
TEST_F(PcSourceTest, EveryFileReadGoesToTheStateFile) {
  StateFileStandIn standIn;
  request.stateVolume = volume;
  EXPECT_EQ(Backup(), 2);
  const int32_t root = int32_t(tree->obj->send("Troo"_fc)), sub = (*tree)[u"sub\\"];
  const int32_t a = (*tree)[u"a.txt"], b = (*tree)[u"sub\\b.txt"];
  const std::vector<std::string> want = {"Setu",
                                         "SFiC",
                                         "SFSC " + std::to_string(root),
                                         "VRdB " + std::to_string(a) + " info",
                                         "VRdE " + std::to_string(a),
                                         "SFEC",
                                         "SFSC " + std::to_string(sub),
                                         "VRdB " + std::to_string(b) + " info",
                                         "VRdE " + std::to_string(b),
                                         "SFEC",
                                         "SFiS 0"};
  EXPECT_EQ(ST().calls, want);
  EXPECT_EQ(ST().path, vol_ + "/KestSec.dat");
  EXPECT_FALSE(ST().gap);
  // Each stream holds at least the file's own bytes.
  EXPECT_GT(ST().bytes[a], std::string("a.txt holds some bytes").size());
  EXPECT_GT(ST().bytes[b], std::string("sub/b.txt holds some bytes").size());
  EXPECT_EQ(request.stateFileResult, 0);
  EXPECT_TRUE(Exec().told.empty());
}

// A backup that goes on in a second member sends again the files after the last
// one the first member took whole, the file it was reading among them, from an
// earlier folder on: the state file keeps the records it ended, resumes the one
// it holds open, and never ends a chunk over it.
TEST_F(PcSourceTest, TheStateFileFollowsABackupOverAMemberChange) {
  const char16_t* folders[] = {u"p", u"q", u"r", u"s"};
  std::vector<std::u16string> paths;
  for (const char16_t* f : folders) {
    const std::string name = TString(f).ToUtf8();
    Mkdir(name);
    paths.push_back(std::u16string(f) + u"\\");
    for (int i = 0; i < 4; ++i) {
      std::string data(96 * 1024, 0);
      for (size_t k = 0; k < data.size(); ++k) data[k] = char((k * 2654435761u + unsigned(i)) >> 13);
      Put(name + "/" + std::to_string(i), data);
      paths.push_back(std::u16string(f) + u"\\" + char16_t(u'0' + i));
    }
  }
  for (const uint64_t member : {uint64_t(400) << 10, uint64_t(700) << 10, uint64_t(1100) << 10}) {
    SCOPED_TRACE(member);
    ST() = StateTold{};
    tree = std::make_unique<TreeObject>(paths, TreeClass());
    TString root(u"T:\\"), empty;
    tree->obj->send("Tsrp"_fc, &root, &empty, &empty, 0);
    std::set<int32_t> files;
    for (const std::u16string& p : paths)
      if (p.back() != u'\\') files.insert((*tree)[p]), tree->t().SetFlags((*tree)[p], kTaken, 0);
    request.tree = tree->obj;
    StateFileStandIn standIn;
    request.stateVolume = volume;
    EXPECT_EQ(Backup(member), 16);
    EXPECT_EQ(ST().faults, std::vector<std::string>{});
    EXPECT_FALSE(ST().gap);
    EXPECT_EQ(ST().ended, files);
    for (int32_t f : files) EXPECT_GT(ST().bytes[f], 96u * 1024) << f;
    EXPECT_EQ(ST().calls.back(), "SFiS 0");
    EXPECT_EQ(request.stateFileResult, 0);
  }
}

// No state file without a state volume, with 'NT1 ', or for a duplicate.
TEST_F(PcSourceTest, NoStateFileWhereNoneIsKept) {
  StateFileStandIn standIn;
  struct Case {
    uint32_t operation;
    int32_t nt1;
    bool stateVolume;
  } cases[] = {{kOpBackup, 0, false}, {kOpBackup, 1, true}, {kOpVolumeToVolume, 0, true}};
  for (const Case& c : cases) {
    request.operation = c.operation;
    request.stateVolume = c.stateVolume ? volume : nullptr;
    Exec().options["NT1 "_fc] = c.nt1;
    ASSERT_EQ(SetUpStage(), 2);
    Dispose(stage);
    stage = nullptr;
    EXPECT_TRUE(ST().calls.empty()) << c.operation << " " << c.nt1;
    EXPECT_TRUE(Exec().told.empty());
  }
}

// A source volume whose information cannot be read fails the set-up, reported.
TEST_F(PcSourceTest, SourceInformationFails) {
  ModuleData* gone = NewOf(GoneVolumeClass());
  request.source = gone;
  EXPECT_EQ(SetUpStage(), -1102);
  EXPECT_EQ(request.sourceFailed, 1u);
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].sel, "EnEf"_fc);
  EXPECT_EQ(Exec().told[0].cls, 3);
  EXPECT_EQ(Exec().told[0].text, "The information of the source volume could not be read (error -1102).");
  Dispose(stage);
  stage = nullptr;
  gone->send("Dspo"_fc);
}

}  // namespace

namespace {

// A read that fails for the whole volume stops the run; one that fails for the file does not.
TEST_F(PcSourceTest, FatalReadEnds) {
  for (const auto& [code, answer] :
       std::vector<std::pair<int32_t, intptr_t>>{{-1101, 0}, {-1102, -1102}, {-1115, -1115}}) {
    tree->t().SetFlags((*tree)[u"a.txt"], kTaken, 0);  // the failure deselected it
    ASSERT_EQ(SetUpStage(), 2);
    PcFsItem item;
    item.item = 0;
    item.result = code;
    EXPECT_EQ(stage->send("VRdE"_fc, &item), answer) << code;
    Dispose(stage);
    stage = nullptr;
  }
}

}  // namespace

// Recording keeps every taken folder that holds nothing, with the folders above it;
// not a folder left out by the exclusion mark, an unselected one, or one that
// holds untaken files.
TEST_F(PcSourceTest, EmptyFoldersAreRecorded) {
  for (const char16_t* p : {u"empty\\", u"sub\\none\\", u"sub\\deep\\inner\\", u"left\\", u"unselected\\"}) tree->Add(p);
  for (const char16_t* p : {u"empty\\", u"sub\\none\\", u"sub\\deep\\inner\\", u"left\\", u"skip\\"})
    tree->t().SetFlags((*tree)[p], kTaken, 0);
  tree->t().SetFlags((*tree)[u"left\\"], 0x40, 0);
  request.exclusionMark = 1;
  ASSERT_EQ(SetUpStage(), 2);
  TreeObject session({});
  EXPECT_EQ(stage->send("ArRc"_fc, session.obj, nullptr), 0);
  std::set<std::u16string> recorded;
  for (const auto& [path, flags] : session.Remaining()) recorded.insert(path);
  EXPECT_EQ(recorded, (std::set<std::u16string>{u"", u"empty\\", u"sub\\", u"sub\\none\\", u"sub\\deep\\",
                                                u"sub\\deep\\inner\\"}));
}
