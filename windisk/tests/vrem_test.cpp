// The client volume's scan and fetch against a real clientd and courier, checked
// against the local volume over the same folder.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "windisk/tests/vrem_fixture.h"

using hostio::PcFsVolDirScan;
using hostio::PcFsVolNodeScan;
using hostio::VPcFsNodeInfo;
using namespace vrem_test;
using Bytes = std::vector<unsigned char>;

namespace {

// The path below the volume's root ("T:\\a\\b" and "C:\\a\\b" give "a\\b").
std::u16string Below(const TPCFolderLoc& f) {
  const std::u16string p = Path(f.Path());
  return p.size() > 3 ? p.substr(3) : u"";
}

// A scan's tree: keeps every entry by its path and asks for each folder listed.
struct ScanTree {
  ModuleData* volume = nullptr;
  std::map<std::u16string, std::tuple<uint64_t, uint32_t, uint64_t>> entries;  // size, attributes, modified
  std::deque<PcFsVolDirScan> queue;
  std::vector<int32_t> results;  // of each listing, in order
  int begun = 0;
  int refused = 0;  // 'VDrS' answers -1
  int inFlight = 0, maxInFlight = 0;
};
ScanTree& Tree() {
  static ScanTree t;
  return t;
}
intptr_t treeGot(ModuleData*, const PcFsVolNodeScan* entry, const PcFsVolDirScan* done) {
  ScanTree& t = Tree();
  if (entry) {
    const VPcFsNodeInfo& n = entry->m_node;
    std::u16string key = Below(entry->m_parFolder);
    if (!key.empty()) key += u"\\";
    key += Path(n.m_name);
    t.entries[key] = {n.m_size1, n.m_attributes, n.m_modified};
    if (n.m_attributes & 0x10) {
      PcFsVolDirScan next;
      next.m_folder.Set(&entry->m_parFolder, &n.m_name);
      t.queue.push_back(next);
    }
    return 0;
  }
  if (!done) {
    ++t.begun;
    return 0;
  }
  t.results.push_back(int32_t(done->m_block[0]));
  --t.inFlight;
  while (!t.queue.empty()) {
    const intptr_t r = t.volume->send("VDrS"_fc, &t.queue.front());
    if (r == -1) {
      ++t.refused;
      break;
    }
    if (r) return r;
    t.queue.pop_front();
    t.maxInFlight = std::max(t.maxInFlight, ++t.inFlight);
  }
  return 0;
}
ClassData* TreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGtN"_fc, Hnd<treeGot>);
    return c;
  }();
  return cls;
}

// Scans the volume from its root into a fresh tree: the scan's result.
intptr_t ScanAll(ModuleData* volume, const char16_t* root) {
  Tree() = ScanTree();
  Tree().volume = volume;
  Tree().inFlight = 1;
  ModuleData* tree = NewOf(TreeClass());
  PcFsVolDirScan first;
  TPCString r(root);
  first.m_folder.SetPath(&r);
  const intptr_t result = volume->send("VScn"_fc, tree, &first, 0);
  tree->send("Dspo"_fc);
  return result;
}

// A fetch's consumer: the bytes and the end of each item, by name.
struct Read {
  Bytes bytes;
  int begins = 0;
  bool informed = false;
  uint32_t attributes = 0;  // of the information given
  int32_t result = 1;  // until 'VRdE'
  uint64_t position = 0;
};
struct Consumer {
  ModuleData* volume = nullptr;
  std::map<std::u16string, Read> items;
  int32_t readChunk = 7000;  // room offered to each 'VFDa'
};
Consumer& Eat() {
  static Consumer c;
  return c;
}
intptr_t eatBegin(ModuleData*, PcFsItem* item, VPcFsNodeInfo* info) {
  Read& r = Eat().items[Path(item->name)];
  ++r.begins;
  r.informed = info != nullptr;
  if (info) r.attributes = info->m_attributes;
  return 0;
}
intptr_t eatAvail(ModuleData*, PcFsItem* item, uint64_t length) {
  Read& r = Eat().items[Path(item->name)];
  while (length > 0) {
    int32_t n = int32_t(std::min<uint64_t>(length, uint64_t(Eat().readChunk)));
    Bytes piece(static_cast<size_t>(n));
    if (const intptr_t e = Eat().volume->send("VFDa"_fc, piece.data(), &n)) return e;
    if (n <= 0) return -1;
    r.bytes.insert(r.bytes.end(), piece.begin(), piece.begin() + n);
    length -= uint64_t(n);
  }
  return 0;
}
intptr_t eatEnd(ModuleData*, PcFsItem* item) {
  Read& r = Eat().items[Path(item->name)];
  r.result = item->result;
  r.position = item->position;
  return 0;
}
ClassData* ConsumerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VRdB"_fc, Hnd<eatBegin>);
    ModDefine(c, "VRdA"_fc, Hnd<eatAvail>);
    ModDefine(c, "VRdE"_fc, Hnd<eatEnd>);
    return c;
  }();
  return cls;
}

PcFsItem Item(const char16_t* folder, const char16_t* name) {
  PcFsItem item;
  TPCString f(folder);
  item.folder.SetPath(&f);
  item.name = TPCString(name);
  return item;
}

// Hands each item over as the source stage does, then waits for them all: 0 or the error.
intptr_t FetchAll(ModuleData* volume, const std::vector<PcFsItem>& items, int* busy) {
  for (const PcFsItem& item : items) {
    while (const intptr_t r = volume->send("VFFi"_fc, &item)) {
      if (r != -1) return r;
      ++*busy;
      const intptr_t p = volume->send("VFPo"_fc);
      if (p != 0 && p != 1) return p;
    }
  }
  intptr_t p;
  while ((p = volume->send("VFPo"_fc)) == 1) {
  }
  return p;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7 + i / 251) & 0xff);
  return s;
}

using VRemScanTest = VRemTest;

TEST_F(VRemScanTest, AClientFolderScansIntoTheTreeTheLocalScanMakes) {
  // More folders than may be asked for at once.
  Put("top.txt", "top");
  for (int i = 0; i < 20; ++i) {
    const std::string dir = "d" + std::to_string(i);
    Mkdir(dir);
    Put(dir + "/f.bin", Pattern(size_t(100 * i), i));
    if (i % 5 == 0) {
      Mkdir(dir + "/sub");
      Put(dir + "/sub/deep.txt", "deep");
    }
  }
  Mkdir("empty");
  ModuleData* local = Open(Record(u"T:\\"));
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(ScanAll(local, u"T:\\"), 0);
  const ScanTree want = Tree();
  Close(local);

  ModuleData* remote = Remote();
  ASSERT_EQ(ScanAll(remote, u"C:\\"), 0);
  const ScanTree& got = Tree();
  EXPECT_EQ(got.entries.size(), 20u + 20 + 4 + 4 + 1 + 1);
  EXPECT_EQ(got.entries, want.entries);
  EXPECT_EQ(got.results.size(), want.results.size());
  EXPECT_EQ(got.begun, int(got.results.size()));
  for (int32_t r : got.results) EXPECT_EQ(r, 0);
  EXPECT_EQ(got.maxInFlight, kVRemMaxFolders);
  EXPECT_GT(got.refused, 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
  // The connection serves the next command.
  ASSERT_EQ(ScanAll(remote, u"C:\\"), 0);
  EXPECT_EQ(Tree().entries, want.entries);
}

TEST_F(VRemScanTest, AVolumeThatIsNotValidIsRefusedBeforeAnythingIsSent) {
  ModuleData* none = Remote(nullptr);
  EXPECT_EQ(ScanAll(none, u"C:\\"), kVRemNoVolume);
  ModuleData* consumer = NewOf(ConsumerClass());
  EXPECT_EQ(none->send("VFet"_fc, consumer), kVRemNoVolume);
  TPCFileLoc loc;
  TPCString p(u"C:\\a.txt");
  loc.SetPath(&p);
  EXPECT_EQ(none->send("VCAA"_fc, &loc), kVRemNoVolume);
  EXPECT_EQ(none->send("VFet"_fc, 0), 0);
  consumer->send("Dspo"_fc);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// Packed entries that end inside a record: the whole ones reach the tree and the
// rest is a protocol error, logged, that ends the scan.
TEST_F(VRemScanTest, ACutScanRecordEndsTheScanWithABadReplyAndIsLogged) {
  ModuleData* v = Remote();
  Tree() = ScanTree();
  ModuleData* tree = NewOf(TreeClass());
  VRemOf(v)->target = tree;
  Bytes packed;
  for (const char16_t* name : {u"one", u"two", u"three"}) {
    PcFsVolNodeScan e;
    TPCString root(u"C:\\");
    e.m_parFolder.SetPath(&root);
    e.m_node.m_name = TPCString(name);
    Bytes b(size_t(e.NetStoreSize()));
    ASSERT_EQ(e.NetExport(b.data(), int(b.size())), int(b.size()));
    packed.insert(packed.end(), b.begin(), b.end());
  }
  struct Case {
    const char* what;
    size_t cut;  // bytes dropped from the end
    size_t whole;
    int want;
  } cases[] = {{"whole", 0, 3, 0}, {"cut in the last record", 9, 2, kVRemBadReply},
               {"cut in the size word", packed.size() - 2, 0, kVRemBadReply}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree().entries.clear();
    Logged().clear();
    EXPECT_EQ(VRemScanEntries(v, packed.data(), int32_t(packed.size() - c.cut)), c.want);
    EXPECT_EQ(Tree().entries.size(), c.whole);
    const bool logged = std::any_of(Logged().begin(), Logged().end(),
                                    [](const std::string& l) { return l.find("bad scan entry") != std::string::npos; });
    EXPECT_EQ(logged, c.want != 0);
  }
  // A size word of 0 is no record either.
  Bytes zero(8, 0);
  EXPECT_EQ(VRemScanEntries(v, zero.data(), 8), kVRemBadReply);
  VRemOf(v)->target = nullptr;
  tree->send("Dspo"_fc);
}

TEST_F(VRemScanTest, AFetchReadsEachFilesBackupStreamAsTheLocalVolumeDoes) {
  Mkdir("docs");
  const std::vector<std::pair<std::u16string, size_t>> files = {
      {u"empty.txt", 0}, {u"small.txt", 10}, {u"big.bin", 100000}, {u"b.bin", 40000}, {u"c.bin", 5}, {u"d.bin", 70000}};
  for (size_t i = 0; i < files.size(); ++i)
    Put("docs/" + TString(files[i].first.c_str()).ToUtf8(), Pattern(files[i].second, int(i)));
  Put("top.bin", Pattern(33000, 9));
  ModuleData* v = Remote();
  Eat() = Consumer();
  Eat().volume = v;
  ModuleData* consumer = NewOf(ConsumerClass());
  ASSERT_EQ(v->send("VFet"_fc, consumer), 0);
  std::vector<PcFsItem> items;
  for (const auto& f : files) items.push_back(Item(u"C:\\docs", f.first.c_str()));
  items.push_back(Item(u"C:\\docs", u"missing.txt"));
  items.push_back(Item(u"C:\\", u"top.bin"));
  int busy = 0;
  EXPECT_EQ(FetchAll(v, items, &busy), 0);
  EXPECT_GT(busy, 0);  // more than four were asked for
  EXPECT_EQ(VRemOf(v)->outstanding, 0);
  uint64_t total = 0;
  for (const auto& f : files) {
    const std::u16string& name = f.first;
    SCOPED_TRACE(TString(name.c_str()).ToUtf8());
    const Read& r = Eat().items[name];
    EXPECT_EQ(r.begins, 1);
    EXPECT_TRUE(r.informed);
    EXPECT_EQ(r.result, 0);
    const Bytes want = BackupStreamOf(u"T:\\docs\\" + name);
    EXPECT_EQ(r.bytes, want);
    EXPECT_EQ(r.position, want.size());
    total += want.size();
  }
  const Read& top = Eat().items[u"top.bin"];
  EXPECT_EQ(top.bytes, BackupStreamOf(u"T:\\top.bin"));
  total += top.bytes.size();
  EXPECT_EQ(VRemOf(v)->byteCount, total);
  const Read& missing = Eat().items[u"missing.txt"];
  EXPECT_NE(missing.result, 0);
  EXPECT_NE(missing.result, 1);
  EXPECT_TRUE(missing.bytes.empty());
  // Ending the fetch ends the command and frees the connection.
  EXPECT_EQ(v->send("VFet"_fc, 0), 0);
  EXPECT_EQ(VRemTrackOf(v)->transaction, nullptr);
  EXPECT_EQ(NetReservationDepth(conn), 0);
  consumer->send("Dspo"_fc);
}

// A scan ends with an abort of its command; the fetch that follows on the same
// link (the connection kept reserved, as a backup keeps it) reads every file all
// the same.
TEST_F(VRemScanTest, AFetchAfterAScanOnTheSameLinkReadsEveryFile) {
  Mkdir("docs");
  Put("docs/a.bin", Pattern(40000, 1));
  Put("docs/b.txt", Pattern(10, 2));
  ModuleData* v = Remote();
  const intptr_t owner = VRemOwner(v);
  TString text;
  ASSERT_EQ(conn->send("nRsv"_fc, owner, &text, 0), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ScanAll(v, u"C:\\"), 0);
    EXPECT_EQ(Tree().entries.size(), 3u);
    Eat() = Consumer();
    Eat().volume = v;
    ModuleData* consumer = NewOf(ConsumerClass());
    ASSERT_EQ(v->send("VFet"_fc, consumer), 0);
    int busy = 0;
    EXPECT_EQ(FetchAll(v, {Item(u"C:\\docs", u"a.bin"), Item(u"C:\\docs", u"b.txt")}, &busy), 0);
    for (const char16_t* name : {u"a.bin", u"b.txt"}) {
      const Read& r = Eat().items[name];
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.bytes, BackupStreamOf(u"T:\\docs\\" + std::u16string(name)));
    }
    EXPECT_EQ(v->send("VFet"_fc, 0), 0);
    consumer->send("Dspo"_fc);
  }
  EXPECT_EQ(conn->send("nRel"_fc, owner), 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

TEST_F(VRemScanTest, AResumedFetchStartsAtItsOffset) {
  Put("r.bin", Pattern(50000, 3));
  const Bytes whole = BackupStreamOf(u"T:\\r.bin");
  ModuleData* v = Remote();
  Eat() = Consumer();
  Eat().volume = v;
  ModuleData* consumer = NewOf(ConsumerClass());
  ASSERT_EQ(v->send("VFet"_fc, consumer), 0);
  PcFsItem item = Item(u"C:\\", u"r.bin");
  item.position = 12345;
  int busy = 0;
  EXPECT_EQ(FetchAll(v, {item}, &busy), 0);
  const Read& r = Eat().items[u"r.bin"];
  EXPECT_FALSE(r.informed);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.bytes, Bytes(whole.begin() + 12345, whole.end()));
  EXPECT_EQ(r.position, whole.size());
  EXPECT_EQ(v->send("VFet"_fc, 0), 0);
  consumer->send("Dspo"_fc);
}

// The client's archive attributes are its own: they show in what it reads.
TEST_F(VRemScanTest, ClearingAnArchiveAttributeAsksTheClient) {
  Put("a.txt", "x");
  ModuleData* v = Remote();
  Eat() = Consumer();
  Eat().volume = v;
  ModuleData* consumer = NewOf(ConsumerClass());
  ASSERT_EQ(v->send("VFet"_fc, consumer), 0);
  int busy = 0;
  ASSERT_EQ(FetchAll(v, {Item(u"C:\\", u"a.txt")}, &busy), 0);
  EXPECT_EQ(Eat().items[u"a.txt"].attributes & 0x20, 0x20u);
  TPCFileLoc loc;
  TPCString p(u"C:\\a.txt");
  loc.SetPath(&p);
  EXPECT_EQ(v->send("VCAA"_fc, &loc), 0);
  // The client takes it before the next item.
  ASSERT_EQ(FetchAll(v, {Item(u"C:\\", u"a.txt")}, &busy), 0);
  EXPECT_EQ(Eat().items[u"a.txt"].begins, 2);
  EXPECT_EQ(Eat().items[u"a.txt"].attributes & 0x20, 0u);
  EXPECT_EQ(v->send("VFet"_fc, 0), 0);
  consumer->send("Dspo"_fc);
}

// The client's registry and database controllers: new objects of the client
// controller classes (here doubles) set up on the volume's connection, client and
// volume refnums and volume, the kind last for a database controller.
struct ControllerSetup {
  ModuleData* connection;
  int32_t volumeRefnum;
  bool volume;
  intptr_t kind;
};
std::vector<ControllerSetup> gSetups;
intptr_t remControllerSetup(ModuleData*, ModuleData* connection, ModuleData*, int32_t, int32_t volumeRefnum,
                            const hostio::TWinDisk* volume, const hostio::TPCFolderLoc*, intptr_t kind) {
  gSetups.push_back({connection, volumeRefnum, volume != nullptr, kind});
  return 0;
}

TEST_F(VRemTest, TheSystemStateControllersAreMadeOnTheVolumesConnection) {
  ModuleData* v = Remote();
  ClassData* const realReg = SpineLookup(kRegClientSig);
  ClassData* const realDb = SpineLookup(kDbClientSig);
  Undefine("TRot"_fc, kRegClientSig);
  EXPECT_EQ(v->send("vRCo"_fc, 0), 0);  // no class
  ClassData* c = Subclass(Root());
  ModDefine(c, "Setu"_fc, Hnd<remControllerSetup>);
  Define("TRot"_fc, kRegClientSig, ToWord(c));
  Define("TRot"_fc, kDbClientSig, ToWord(c));
  gSetups.clear();
  auto* reg = FromWord<ModuleData*>(v->send("vRCo"_fc, 0));
  auto* db = FromWord<ModuleData*>(v->send("vACo"_fc, 0, 4));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(gSetups.size(), 2u);
  for (const ControllerSetup& s : gSetups) {
    EXPECT_EQ(s.connection, conn);
    EXPECT_EQ(s.volumeRefnum, 5);
    EXPECT_TRUE(s.volume);
  }
  EXPECT_EQ(gSetups[1].kind, 4);
  reg->send("Dspo"_fc);
  db->send("Dspo"_fc);
  Define("TRot"_fc, kRegClientSig, ToWord(realReg));
  Define("TRot"_fc, kDbClientSig, ToWord(realDb));
}

}  // namespace
