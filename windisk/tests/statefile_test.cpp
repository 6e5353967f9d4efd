// The security state file: its chunk keys, a chunk against hand-built bytes, chunks
// past the 94th and records split across chunks (written, then joined by a restore
// through a stub volume), a backup's own streams, failed reads, folders without
// records, and folders' mode, owner, ACLs and attributes round-tripped through a
// real local volume; files taken as they are touched only when their security differs.
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

#include "almo/almo.h"
#include "mover/snapfile.h"
#include "pcstage_fixture.h"
#include "windisk/statefile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- a stub volume: serves one item's stream, keeps what its dump is given ----------

struct Written {
  int32_t item;
  uint32_t flags;
  std::u16string folder, name;
  uint64_t modified;
  Bytes bytes;
  bool closed;
};
struct Stub {
  Bytes serve;  // the stream of the item being fetched
  size_t served = 0;
  int32_t dataFails = 0;  // 'VFDa' fails with this code
  int dumps = 0;          // dumps begun
  std::vector<Written> written;
};
Stub& S() {
  static Stub s;
  return s;
}
intptr_t stubData(ModuleData*, unsigned char* buffer, int32_t* size) {
  if (!buffer) return 0;
  if (S().dataFails) {
    *size = 0;
    return S().dataFails;
  }
  const size_t n = std::min(size_t(*size), S().serve.size() - S().served);
  std::memcpy(buffer, S().serve.data() + S().served, n);
  S().served += n;
  *size = int32_t(n);
  return 0;
}
intptr_t stubDump(ModuleData*, ModuleData* consumer, int32_t) {
  if (consumer) ++S().dumps;
  return 0;
}
intptr_t stubRetrieve(ModuleData*, PcFsItem* item, const PcFsNode* info) {
  S().written.push_back({item->item, item->flags, Path(item->folder.Path()), Path(item->name),
                         info->file.m_info.m_modified, {}, false});
  return 0;
}
intptr_t stubWrite(ModuleData*, PcFsItem* item, const unsigned char* bytes, int32_t n) {
  Written& w = S().written.back();
  EXPECT_EQ(item->position, w.bytes.size());
  w.bytes.insert(w.bytes.end(), bytes, bytes + n);
  return 0;
}
intptr_t stubClose(ModuleData*, PcFsItem*) {
  S().written.back().closed = true;
  return 0;
}
ClassData* StubVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VFDa"_fc, Hnd<stubData>);
    ModDefine(c, "VDmp"_fc, Hnd<stubDump>);
    ModDefine(c, "VDRt"_fc, Hnd<stubRetrieve>);
    ModDefine(c, "VDDa"_fc, Hnd<stubWrite>);
    ModDefine(c, "VDCl"_fc, Hnd<stubClose>);
    return c;
  }();
  return cls;
}

// A stream of n bytes, each telling its place and the item's seed.
Bytes Stream(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 4099 + seed);
  return b;
}

// ---- the fixture -------------------------------------------------------------------

class StateFileTest : public PcStageTest {
 protected:
  void SetUp() override {
    PcStageTest::SetUp();
    S() = Stub();
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    stub = NewOf(StubVolumeClass());
    file = TFileLoc(TString::FromUtf8(base_ + "/KestSec.dat"));
  }
  void TearDown() override {
    Close();
    stub->send("Dspo"_fc);
    Undefine("TFrt"_fc, "DExc"_fc);
    PcStageTest::TearDown();
  }

  // A state file on the test's file: created, or opened as it was left.
  ModuleData* Open(bool create) {
    Close();
    sf = FromWord<ModuleData*>(SpineLookup(kStateFileSig)->send("New "_fc));
    EXPECT_EQ(sf->send("Setu"_fc), 0);
    EXPECT_EQ(sf->send(create ? "SFiC"_fc : "SFiO"_fc, &file), 0);
    return sf;
  }
  // Saves and closes it.
  void Close() {
    if (!sf) return;
    EXPECT_EQ(sf->send("SFiS"_fc, 1), 0);
    sf->send("Dspo"_fc);
    sf = nullptr;
  }
  ModuleData* Store() const { return SnapFileDataOf(sf)->store; }
  int32_t RootModule() const { return SnapFileDataOf(sf)->root; }
  // The store record of the folder at position i of the folder list.
  int32_t FolderRecord(int i) const {
    return int32_t(Store()->send("TSLE"_fc, RootModule(), kStateKeyFolders, i));
  }
  int ChunkCount(int32_t record) const {
    int n = -1;
    EXPECT_EQ(Store()->send("TSVG"_fc, record, kStateKeyChunkCount, &n), 0);
    return n;
  }
  Bytes Chunk(int32_t record, uint32_t n) const {
    TMemory* raw = nullptr;
    EXPECT_EQ(Store()->send("TSRR"_fc, record, StateChunkKey(n), &raw, 1), 0);
    std::unique_ptr<TMemory> m(raw);
    if (!m) return {};
    const auto* p = static_cast<const unsigned char*>(m->MemPtr());
    return Bytes(p, p + m->GetSize());
  }
  Bytes FolderList() const {
    TMemory m;
    EXPECT_EQ(Store()->send("TSBT"_fc, RootModule(), kStateKeyFolderList, &m), 0);
    const auto* p = static_cast<const unsigned char*>(m.MemPtr());
    return Bytes(p, p + m.GetSize());
  }
  // One item through the fetch receiver, its stream served by the stub: 'VRdE''s answer.
  intptr_t Item(int32_t ref, const Bytes& stream) {
    S().serve = stream;
    S().served = 0;
    PcFsItem item;
    item.item = ref;
    item.flags = ref < 0 ? kPcItemFolder : kPcItemSecurityOnly;
    const TPCString folder(u"T:\\src\\");
    item.folder.SetPath(&folder);
    item.name = TPCString(ref < 0 ? u"." : u"x");
    hostio::VPcFsNodeInfo info;
    EXPECT_EQ(sf->send("VRdB"_fc, &item, &info), 0);
    EXPECT_EQ(sf->send("VRdA"_fc, &item, ~uint64_t(0)), 0);
    return sf->send("VRdE"_fc, &item);
  }
  // The records of a chunk: (reference, kind, stream bytes).
  struct Record {
    int32_t ref;
    uint32_t kind;
    size_t size;
  };
  static std::vector<Record> Records(const Bytes& chunk) {
    std::vector<Record> out;
    for (size_t at = 0; at + kStateRecordHeader <= chunk.size();) {
      const uint64_t length = GetLE64(chunk.data() + at + 8);
      if (length < kStateRecordHeader) break;
      out.push_back({int32_t(GetLE32(chunk.data() + at + 16)), GetLE32(chunk.data() + at + 20),
                     size_t(length - kStateRecordHeader)});
      at += size_t(length);
    }
    return out;
  }
  // Restores through volume with the request's trees and dictionary: 'SFRe''s answer.
  intptr_t Restore(ModuleData* volume, ModuleData* tree, ModuleData* destinationTree, TDict* dictionary) {
    StateData q;
    q.destination = volume;
    q.sourceTree = tree;
    q.destinationTree = destinationTree;
    q.dictionary = dictionary;
    request = q;
    return sf->send("SFRe"_fc, &request);
  }

  ModuleData* stub = nullptr;
  ModuleData* sf = nullptr;
  TFileLoc file;
  StateData request;
};

// ---- chunk keys and one chunk ------------------------------------------------------

TEST(StateChunkKeyTest, KeysCountOverPrintableCharacters) {
  const struct {
    uint32_t n, key;
  } cases[] = {
      {1, 0x20202021},          {94, 0x2020207E},          {95, 0x20202120}, {96, 0x20202121},
      {95 * 95, 0x20212020},    {95u * 95 * 95 * 95 - 1, 0x7E7E7E7E},
      {95u * 95 * 95 * 95, 0},  // a carry out of the first character
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StateChunkKey(c.n), c.key) << c.n;
}

// A folder's own record and a file's, each its header and stream bytes, in one
// chunk under K(1), byte for byte; the folder list and its record beside it.
TEST_F(StateFileTest, OneChunkIsStoredByteForByte) {
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, -5, stub), 0);
  const std::string own = "FOLDER-STREAM";
  EXPECT_EQ(Item(-5, Bytes(own.begin(), own.end())), 0);
  EXPECT_EQ(Item(7, Bytes(20, 0xAA)), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const unsigned char zero32[32] = {};
  Bytes want = {0x2E, 0x73, 0x73, 0x44, 0x00, 0x01, 0x00, 0x01,  // 'Dss.' 256 256
                0x45, 0, 0, 0, 0, 0, 0, 0,                       // 69 bytes
                0xFB, 0xFF, 0xFF, 0xFF,                          // folder -5
                0x72, 0x61, 0x74, 0x53};                         // 'Star'
  want.insert(want.end(), zero32, zero32 + 32);
  want.insert(want.end(), own.begin(), own.end());
  const Bytes second = {0x2E, 0x73, 0x73, 0x44, 0x00, 0x01, 0x00, 0x01,  //
                        0x4C, 0, 0, 0, 0, 0, 0, 0,                       // 76 bytes
                        0x07, 0, 0, 0,                                   // file 7
                        0x72, 0x61, 0x74, 0x53};
  want.insert(want.end(), second.begin(), second.end());
  want.insert(want.end(), zero32, zero32 + 32);
  want.insert(want.end(), 20, 0xAA);
  EXPECT_EQ(FolderList(), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Store()->send("TSLC"_fc, RootModule(), kStateKeyFolders), 1);
  const int32_t record = FolderRecord(0);
  EXPECT_EQ(Store()->send("TSDT"_fc, record), intptr_t(kStateKeyFolders));
  EXPECT_EQ(ChunkCount(record), 1);
  EXPECT_EQ(Chunk(record, 1), want);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
}

// ---- many chunks, large records ------------------------------------------------------

class StateFileTreeTest : public StateFileTest {
 protected:
  // A tree of T:\src holding files, each marked as the restore leaves a file it wrote;
  // its root maps to itself.
  void MakeTree(const std::vector<std::u16string>& files) {
    tree = NtfsTree(u"T:\\src", files);
    for (const std::u16string& f : files) tree->t().SetFlags((*tree)[f], 2, 0);
    dictionary.Define((*tree)[u""], (*tree)[u""]);
  }
  int32_t Root() const { return (*tree)[u""]; }
  std::unique_ptr<TreeObject> tree;
  TDict dictionary;
};

// A folder whose records need 96 chunks takes the keys after K(94) ("   ~"):
// "  ! " and "  !!"; the restore writes every one of them.
TEST_F(StateFileTreeTest, AFolderPastNinetyFourChunksRestoresThemAll) {
  constexpr size_t kHalf = kStateChunkSize / 2 - kStateRecordHeader + 1;  // one record per chunk
  std::vector<std::u16string> names;
  for (int i = 0; i < 96; ++i) names.push_back(u"f" + std::u16string(1, char16_t(u'A' + i / 26)) +
                                               std::u16string(1, char16_t(u'a' + i % 26)));
  MakeTree(names);
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, Root(), stub), 0);
  for (int i = 0; i < 96; ++i) ASSERT_EQ(Item((*tree)[names[i]], Stream(kHalf, unsigned(i))), 0) << i;
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const int32_t record = FolderRecord(0);
  ASSERT_EQ(ChunkCount(record), 96);
  for (uint32_t k : {1u, 94u, 95u, 96u}) {
    const std::vector<Record> records = Records(Chunk(record, k));
    ASSERT_EQ(records.size(), 1u) << k;
    EXPECT_EQ(records[0].ref, (*tree)[names[k - 1]]) << k;
    EXPECT_EQ(records[0].kind, kStateRecordStart) << k;
  }
  EXPECT_EQ(StateChunkKey(95), 0x20202120u);
  EXPECT_EQ(Restore(stub, tree->obj, tree->obj, &dictionary), 0);
  ASSERT_EQ(S().written.size(), 96u);
  for (int i = 0; i < 96; ++i) {
    const Written& w = S().written[size_t(i)];
    EXPECT_EQ(w.item, (*tree)[names[size_t(i)]]) << i;
    EXPECT_EQ(w.flags, kPcItemSecurityOnly) << i;
    EXPECT_EQ(w.folder, u"T:\\src") << i;
    EXPECT_EQ(w.name, names[size_t(i)]) << i;
    EXPECT_TRUE(w.bytes == Stream(kHalf, unsigned(i))) << i;
    EXPECT_TRUE(w.closed) << i;
  }
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
}

// A record larger than a chunk: after the folder's own record it moves whole into
// the next chunk, fills it as 'Star' and goes on in 'Cont' records; the restore
// writes it as one item.
TEST_F(StateFileTreeTest, ARecordOverAChunkIsSplitAndJoinedAgain) {
  MakeTree({u"big"});
  const int32_t big = (*tree)[u"big"];
  const Bytes own = Stream(13, 99), large = Stream(2621440, 5);
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, Root(), stub), 0);
  ASSERT_EQ(Item(Root(), own), 0);
  ASSERT_EQ(Item(big, large), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const int32_t record = FolderRecord(0);
  ASSERT_EQ(ChunkCount(record), 4);
  constexpr size_t kFull = kStateChunkSize - kStateRecordHeader;
  const struct {
    int32_t ref;
    uint32_t kind;
    size_t size;
  } want[] = {{Root(), kStateRecordStart, 13},
              {big, kStateRecordStart, kFull},
              {big, kStateRecordCont, kFull},
              {big, kStateRecordCont, large.size() - 2 * kFull}};
  for (uint32_t k = 1; k <= 4; ++k) {
    const Bytes chunk = Chunk(record, k);
    const std::vector<Record> records = Records(chunk);
    ASSERT_EQ(records.size(), 1u) << k;
    EXPECT_EQ(records[0].ref, want[k - 1].ref) << k;
    EXPECT_EQ(records[0].kind, want[k - 1].kind) << k;
    EXPECT_EQ(records[0].size, want[k - 1].size) << k;
    EXPECT_EQ(chunk.size(), want[k - 1].size + kStateRecordHeader) << k;
  }
  EXPECT_EQ(Restore(stub, tree->obj, tree->obj, &dictionary), 0);
  ASSERT_EQ(S().written.size(), 2u);
  EXPECT_EQ(S().written[0].item, Root());
  EXPECT_EQ(S().written[0].flags, kPcItemFolder);
  EXPECT_EQ(S().written[0].name, u".");
  EXPECT_TRUE(S().written[0].bytes == own);
  EXPECT_EQ(S().written[1].item, big);
  EXPECT_TRUE(S().written[1].bytes == large);
  EXPECT_TRUE(S().written[1].closed);
  EXPECT_EQ(S().dumps, 1);
}

// ---- failures and warnings -------------------------------------------------------------

// A read that fails leaves no record, is reported once, and does not stop the folder.
TEST_F(StateFileTreeTest, AFailedReadLeavesNoRecord) {
  MakeTree({u"bad", u"good"});
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, Root(), stub), 0);
  S().dataFails = -1107;
  EXPECT_EQ(Item((*tree)[u"bad"], Stream(100, 1)), 0);
  S().dataFails = 0;
  EXPECT_EQ(Item((*tree)[u"good"], Stream(100, 2)), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  const std::vector<StageTold> told = Exec().told;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].cls, 1);
  EXPECT_EQ(told[0].text.rfind("The security of T:\\src\\x could not be read", 0), 0u) << told[0].text;
  Close();
  Open(false);
  const std::vector<Record> records = Records(Chunk(FolderRecord(0), 1));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ref, (*tree)[u"good"]);
}

// A file gone before the pass: reported once, no record, its node marked 0x80, so
// the next pass passes it over; the folder's other items are kept.
TEST_F(StateFileTest, AFileThatFailsToReadIsPassedOverNextTime) {
  Mkdir("src");
  Put("src/gone", "soon gone");
  Put("src/kept", "kept");
  Catalog(u"T:\\src", {u"gone", u"kept"});
  ASSERT_EQ(std::remove((vol_ + "/src/gone").c_str()), 0);
  ModuleData* volume = Volume(u"T:\\src");
  ASSERT_NE(volume, nullptr);
  Open(true);
  ASSERT_EQ(sf->send("SFBa"_fc, volume, catalog->obj, 0), 0);
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].cls, 1);
  EXPECT_EQ(Exec().told[0].text.rfind("The security of T:\\src\\gone could not be read", 0), 0u)
      << Exec().told[0].text;
  EXPECT_EQ(catalog->Flags(u"gone") & 0x80, 0x80u);
  EXPECT_EQ(catalog->Flags(u"kept") & 0x80, 0u);
  ASSERT_EQ(sf->send("SFBa"_fc, volume, catalog->obj, 0), 0);
  EXPECT_EQ(Exec().told.size(), 1u);
  Close();
  Open(false);
  ASSERT_EQ(Store()->send("TSLC"_fc, RootModule(), kStateKeyFolders), 1);
  const int32_t record = FolderRecord(0);
  ASSERT_EQ(ChunkCount(record), 2);
  for (uint32_t k : {1u, 2u}) {
    std::vector<int32_t> refs;
    for (const Record& r : Records(Chunk(record, k))) refs.push_back(r.ref);
    EXPECT_EQ(refs, (std::vector<int32_t>{(*catalog)[u""], (*catalog)[u"kept"]})) << k;
  }
}

// Which files the pass takes by their marks: not one that failed before, nor one
// the backup both selected and recorded; for a duplicate, those taken for it.
TEST_F(StateFileTest, ThePassChoosesFilesByTheirMarks) {
  Mkdir("src");
  const std::vector<std::pair<std::u16string, uint32_t>> files = {
      {u"plain", 0}, {u"selected", 0x02}, {u"recorded", 0x0A}, {u"taken", 0x40}, {u"failed", 0xC0}};
  for (const auto& [name, flags] : files) Put("src/" + TString(name).ToUtf8(), "x");
  Catalog(u"T:\\src", {u"plain", u"selected", u"recorded", u"taken", u"failed"});
  ModuleData* volume = Volume(u"T:\\src");
  ASSERT_NE(volume, nullptr);
  const struct {
    intptr_t second;
    std::vector<std::u16string> kept;
  } cases[] = {{0, {u"", u"plain", u"selected", u"taken"}}, {1, {u"", u"taken"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    for (const auto& [name, flags] : files) catalog->t().SetFlags((*catalog)[name], flags, 0xFF);
    Open(true);
    ASSERT_EQ(sf->send("SFBa"_fc, volume, catalog->obj, c.second), 0);
    Close();
    Open(false);
    std::vector<int32_t> refs, want;
    for (const Record& r : Records(Chunk(FolderRecord(0), 1))) refs.push_back(r.ref);
    for (const std::u16string& k : c.kept) want.push_back((*catalog)[k]);
    std::sort(refs.begin(), refs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(refs, want);
  }
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
}

// Restoring a folder the file has no records of warns once and writes nothing there.
TEST_F(StateFileTreeTest, AFolderWithoutRecordsWarnsOnce) {
  tree = NtfsTree(u"T:\\src", {u"sub\\", u"sub\\a", u"b"});
  for (const char16_t* f : {u"sub\\a", u"b"}) tree->t().SetFlags((*tree)[f], 2, 0);
  for (const char16_t* f : {u"", u"sub\\"}) dictionary.Define((*tree)[f], (*tree)[f]);
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, Root(), stub), 0);
  ASSERT_EQ(Item(Root(), Stream(30, 1)), 0);
  ASSERT_EQ(Item((*tree)[u"b"], Stream(40, 2)), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  EXPECT_EQ(Restore(stub, tree->obj, tree->obj, &dictionary), 0);
  EXPECT_EQ(Exec().told,
            (std::vector<StageTold>{{2, "The security state file holds no security information for T:\\src\\sub (error -1)."}}));
  ASSERT_EQ(S().written.size(), 2u);
  EXPECT_EQ(S().written[0].item, Root());
  EXPECT_EQ(S().written[1].item, (*tree)[u"b"]);
  EXPECT_EQ(S().dumps, 1);
}

// Records of files the restore did not write (their mark gone), and the folder's
// own under a flat restore, are left out; a damaged header ends the restore.
TEST_F(StateFileTreeTest, RestoreWritesOnlyWhatTheRestorePlaced) {
  MakeTree({u"kept", u"failed"});
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, Root(), stub), 0);
  for (const char16_t* f : {u"", u"kept", u"failed"}) ASSERT_EQ(Item((*tree)[f], Stream(64, 3)), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  tree->t().SetFlags((*tree)[u"failed"], 0, 2);
  StateData q;
  q.destination = stub;
  q.sourceTree = tree->obj;
  q.destinationTree = tree->obj;
  q.dictionary = &dictionary;
  q.flat = 1;
  q.requestValue = 1;
  q.date = TDate::FromFileTime(kStageThen);
  EXPECT_EQ(sf->send("SFRe"_fc, &q), 0);
  ASSERT_EQ(S().written.size(), 1u);
  EXPECT_EQ(S().written[0].item, (*tree)[u"kept"]);
  EXPECT_EQ(S().written[0].modified, kStageThen);  // the restore's date rule
  // A record whose header is not one ends the restore.
  Open(false);
  const int32_t record = FolderRecord(0);
  Bytes chunk = Chunk(record, 1);
  chunk[0] = 'X';
  TMemory m;
  m.SetSize(chunk.size());
  std::memcpy(m.MemPtr(), chunk.data(), chunk.size());
  ASSERT_EQ(Store()->send("TSRW"_fc, record, StateChunkKey(1), &m, 0), 0);
  S().written.clear();
  Exec().told.clear();
  EXPECT_LT(Restore(stub, tree->obj, tree->obj, &dictionary), 0);
  EXPECT_EQ(S().written.size(), 0u);
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].cls, 1);
  EXPECT_EQ(Exec().told[0].text.rfind("The security information of T:\\src is damaged", 0), 0u)
      << Exec().told[0].text;
}

// ---- a backup's own streams ('SFPS') -----------------------------------------------------

// The pieces of a file's whole stream, overlapping, keep what a security-only read
// gives; a piece past what was parsed fails the item.
TEST_F(StateFileTest, ABackupsStreamKeepsItsSecuritySections) {
  Mkdir("src");
  Put("src/f", "data that is not kept");
  ASSERT_EQ(setxattr((vol_ + "/src/f").c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(chmod((vol_ + "/src/f").c_str(), 0640), 0);
  const Bytes whole = BackupStreamOf(u"T:\\src\\f"), security = BackupStreamOf(u"T:\\src\\f", -1);
  ASSERT_GT(whole.size(), security.size());
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, -1, stub), 0);
  PcFsItem item;
  item.item = 4;
  const TPCString folder(u"T:\\src\\");
  item.folder.SetPath(&folder);
  item.name = TPCString(u"f");
  hostio::VPcFsNodeInfo info;
  ASSERT_EQ(sf->send("VRdB"_fc, &item, &info), 0);
  const size_t cut = whole.size() / 2;
  const struct {
    size_t from, to;
  } pieces[] = {{0, 70}, {30, cut}, {10, 20}, {cut, whole.size()}};
  for (const auto& p : pieces)
    EXPECT_EQ(sf->send("SFPS"_fc, uint32_t(p.from), 0, whole.data() + p.from, uint32_t(p.to - p.from)), 0);
  EXPECT_EQ(sf->send("VRdE"_fc, &item), 0);
  item.item = 5;
  ASSERT_EQ(sf->send("VRdB"_fc, &item, &info), 0);
  EXPECT_EQ(sf->send("SFPS"_fc, 40, 0, whole.data() + 40, 10), -3021);
  EXPECT_EQ(sf->send("VRdE"_fc, &item), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const Bytes chunk = Chunk(FolderRecord(0), 1);
  ASSERT_EQ(Records(chunk).size(), 1u);
  EXPECT_EQ(Records(chunk)[0].ref, 4);
  EXPECT_TRUE(Bytes(chunk.begin() + kStateRecordHeader, chunk.end()) == security);
  // The gap is told once.
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].text.rfind("The security of T:\\src\\f could not be read (error -3021", 0), 0u)
      << Exec().told[0].text;
}

// A chunk ended while an item's record is still open (a run that stops, a stream
// that goes back) keeps the records before it and leaves that one out; the folder
// still restores.
TEST_F(StateFileTest, ARecordNotEndedIsNotStored) {
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, -1, stub), 0);
  EXPECT_EQ(Item(7, Bytes(20, 0xAA)), 0);
  PcFsItem item;
  item.item = 8;
  const TPCString folder(u"T:\\src\\");
  item.folder.SetPath(&folder);
  item.name = TPCString(u"y");
  hostio::VPcFsNodeInfo info;
  ASSERT_EQ(sf->send("VRdB"_fc, &item, &info), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const Bytes chunk = Chunk(FolderRecord(0), 1);
  ASSERT_EQ(chunk.size(), kStateRecordHeader + 20);
  ASSERT_EQ(Records(chunk).size(), 1u);
  EXPECT_EQ(Records(chunk)[0].ref, 7);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
}

// ---- the round trip through a local volume ------------------------------------------------

// A default ACL: owner rwx, user 1000 r-x, group r-x, mask r-x, others none.
const Bytes kDefaultAcl = {2,    0, 0, 0, 1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 5, 0, 0xE8, 3, 0, 0,
                           4,    0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

std::string XattrOf(const std::string& path, const char* key) {
  char buffer[4096];
  const ssize_t n = lgetxattr(path.c_str(), key, buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, size_t(n));
}

// What a restore must give back of a folder or file.
struct Meta {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string acl, defaultAcl, colour;
  struct timespec modified;
  bool operator==(const Meta& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && acl == o.acl && defaultAcl == o.defaultAcl &&
           colour == o.colour && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec / 100 == o.modified.tv_nsec / 100;  // file times keep 100 ns
  }
};
std::ostream& operator<<(std::ostream& os, const Meta& m) {
  return os << std::oct << m.mode << std::dec << " " << m.uid << ":" << m.gid << " acl " << m.acl.size()
            << " default " << m.defaultAcl.size() << " colour " << m.colour << " mtime " << m.modified.tv_sec << "."
            << m.modified.tv_nsec;
}
Meta MetaOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode, st.st_uid, st.st_gid, XattrOf(path, "system.posix_acl_access"),
          XattrOf(path, "system.posix_acl_default"), XattrOf(path, "user.colour"), st.st_mtim};
}

class StateFileRoundTripTest : public StateFileTest {
 protected:
  const std::vector<std::string> kPaths = {"", "private", "shared", "acl", "locked", "private/f"};

  // The folder src: private 0700 holding f 0600, shared 1777, locked 0555, acl with
  // a default ACL, a user attribute and (as root) another owner.
  void MakeSource(const std::string& top) {
    Mkdir(top);
    Mkdir(top + "/private");
    Mkdir(top + "/shared");
    Mkdir(top + "/acl");
    Mkdir(top + "/locked");
    Put(top + "/private/f", "private bytes");
    const std::string at = vol_ + "/" + top;
    ASSERT_EQ(chmod((at + "/private").c_str(), 0700), 0);
    ASSERT_EQ(chmod((at + "/private/f").c_str(), 0600), 0);
    ASSERT_EQ(chmod((at + "/shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((at + "/acl").c_str(), 0750), 0);
    ASSERT_EQ(chmod((at + "/locked").c_str(), 0555), 0);
    ASSERT_EQ(setxattr((at + "/acl").c_str(), "system.posix_acl_default", kDefaultAcl.data(), kDefaultAcl.size(), 0),
              0);
    ASSERT_EQ(setxattr((at + "/acl").c_str(), "user.colour", "blue", 4, 0), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown((at + "/acl").c_str(), 1234, 4321), 0);
    }
  }
  // Everything MakeSource set, changed.
  void Spoil(const std::string& top) {
    const std::string at = vol_ + "/" + top;
    for (const char* f : {"/private", "/shared", "/acl", "/locked", "/private/f"})
      ASSERT_EQ(chmod((at + f).c_str(), 0755), 0);
    ASSERT_EQ(removexattr((at + "/acl").c_str(), "system.posix_acl_default"), 0);
    ASSERT_EQ(setxattr((at + "/acl").c_str(), "user.colour", "red", 3, 0), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown((at + "/acl").c_str(), 0, 0), 0);
    }
  }
  std::map<std::string, Meta> Metas(const std::string& top) {
    std::map<std::string, Meta> out;
    for (const std::string& p : kPaths) out[p] = MetaOf(vol_ + "/" + top + (p.empty() ? "" : "/" + p));
    return out;
  }
};

// The security pass through a real local volume, the folders' metadata changed,
// then the security restore: in place, and into another folder where the restore
// put the file under another name (found through the dictionary); no file made.
TEST_F(StateFileRoundTripTest, FoldersSecurityComesBackExact) {
  MakeSource("src");
  const std::map<std::string, Meta> before = Metas("src");
  Catalog(u"T:\\src", {u"private\\", u"shared\\", u"acl\\", u"locked\\", u"private\\f"});
  ModuleData* volume = Volume(u"T:\\src");
  ASSERT_NE(volume, nullptr);
  Open(true);
  ASSERT_EQ(sf->send("SFBa"_fc, volume, catalog->obj, 0), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  Close();

  Spoil("src");
  ASSERT_NE(Metas("src"), before);
  TDict same;
  for (const char16_t* f : {u"", u"private\\", u"shared\\", u"acl\\", u"locked\\"}) same.Define((*catalog)[f], (*catalog)[f]);
  Open(false);
  EXPECT_EQ(Restore(volume, catalog->obj, catalog->obj, &same), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  const std::map<std::string, Meta> after = Metas("src");
  for (const std::string& p : kPaths) EXPECT_EQ(after.at(p), before.at(p)) << p;

  // Into T:\dst, whose folders the restore made and where it wrote f as g.
  Mkdir("dst");
  for (const char* f : {"dst/private", "dst/shared", "dst/acl", "dst/locked"}) Mkdir(f);
  Put("dst/private/g", "private bytes");
  std::unique_ptr<TreeObject> there =
      NtfsTree(u"T:\\dst", {u"private\\", u"shared\\", u"acl\\", u"locked\\", u"private\\g"});
  TDict moved;
  for (const char16_t* f : {u"", u"private\\", u"shared\\", u"acl\\", u"locked\\"}) moved.Define((*catalog)[f], (*there)[f]);
  moved.Define((*catalog)[u"private\\f"], (*there)[u"private\\g"]);
  Spoil("src");
  const std::map<std::string, Meta> spoiled = Metas("src");
  EXPECT_EQ(Restore(volume, catalog->obj, there->obj, &moved), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  EXPECT_EQ(Metas("src"), spoiled);
  EXPECT_FALSE(Exists("dst/private/f"));
  for (const std::string& p : kPaths) {
    const std::string rel = p == "private/f" ? "private/g" : p;
    Meta got = MetaOf(vol_ + "/dst" + (rel.empty() ? "" : "/" + rel)), want = before.at(p);
    EXPECT_EQ(got, want) << p;
  }
}

// The names under folder whose metadata changed since watch began (inotify's
// IN_ATTRIB: any chmod, chown, time or attribute write, even one that changes nothing).
std::set<std::string> Touched(int watch) {
  std::set<std::string> out;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if ((e->mask & IN_ATTRIB) && e->len) out.insert(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  return out;
}

// Files the run took as they are (marks 0x40 and 0x02): the restore writes the
// security of those whose mode, owner or ACL changed since the pass, and leaves a
// file whose security is still the recorded one untouched.
TEST_F(StateFileRoundTripTest, FilesTakenAsTheyAreAreWrittenOnlyWhenTheirSecurityDiffers) {
  const std::vector<std::string> names = {"same", "mode", "owner", "acl"};
  Mkdir("src");
  std::vector<std::u16string> paths;
  for (const std::string& f : names) {
    Put("src/" + f, "bytes");
    paths.push_back(std::u16string(f.begin(), f.end()));
  }
  const std::string at = vol_ + "/src/";
  ASSERT_EQ(chmod((at + "mode").c_str(), 0640), 0);
  ASSERT_EQ(setxattr((at + "acl").c_str(), "system.posix_acl_access", kDefaultAcl.data(), kDefaultAcl.size(), 0), 0);
  Catalog(u"T:\\src", paths);
  TDict placed;
  placed.Define((*catalog)[u""], (*catalog)[u""]);
  for (const std::u16string& f : paths) {
    catalog->t().SetFlags((*catalog)[f], 0x40, 0);
    placed.Define((*catalog)[f], (*catalog)[f]);
  }
  ModuleData* volume = Volume(u"T:\\src");
  ASSERT_NE(volume, nullptr);
  Open(true);
  ASSERT_EQ(sf->send("SFBa"_fc, volume, catalog->obj, 1), 0);
  Close();
  std::map<std::string, Meta> before;
  for (const std::string& f : names) before[f] = MetaOf(at + f);

  ASSERT_EQ(chmod((at + "mode").c_str(), 0600), 0);
  ASSERT_EQ(removexattr((at + "acl").c_str(), "system.posix_acl_access"), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((at + "owner").c_str(), 1234, 4321), 0);
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, at.c_str(), IN_ATTRIB), 0);
  Open(false);
  EXPECT_EQ(Restore(volume, catalog->obj, catalog->obj, &placed), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  const std::set<std::string> touched = Touched(watch);
  close(watch);
  EXPECT_EQ(touched.count("same"), 0u);
  for (const std::string& f : names) {
    EXPECT_EQ(MetaOf(at + f), before[f]) << f;
    if (f != "same" && (f != "owner" || root)) EXPECT_EQ(touched.count(f), 1u) << f;
  }
}

}  // namespace
