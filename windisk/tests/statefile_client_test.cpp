// The security state file through a client volume (a real clientd and courier):
// a file that fails to read is marked and passed over by the next pass, a file
// cut off mid-stream resumes into the same record, and records past the 94th
// chunk and a record split over chunks are written back onto the client's files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mover/snapfile.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "pcstage_fixture.h"
#include "windisk/statefile.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/vrem.h"

namespace {

using Bytes = std::vector<unsigned char>;

int& WaitOption() {
  static int ms = 0;
  return ms;
}
int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

// ---- a stub volume: serves one item's stream to the fetch receiver ----------------

struct Stub {
  Bytes serve;
  size_t served = 0;
};
Stub& S() {
  static Stub s;
  return s;
}
intptr_t stubData(ModuleData*, unsigned char* buffer, int32_t* size) {
  if (!buffer) return 0;
  const size_t n = std::min(size_t(*size), S().serve.size() - S().served);
  std::memcpy(buffer, S().serve.data() + S().served, n);
  S().served += n;
  *size = int32_t(n);
  return 0;
}
ClassData* StubVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VFDa"_fc, Hnd<stubData>);
    return c;
  }();
  return cls;
}

// ---- a fetch consumer that hands everything to the state file, cutting the first
// item's data short and stopping the fetch there --------------------------------------

struct Cut {
  ModuleData* to = nullptr;
  uint64_t keep = 0;  // bytes of the first piece the state file takes; 0: no cut
  bool cut = false;
  bool dropEnd = false;  // the cut item's end, which a broken link never delivers
};
Cut& C() {
  static Cut c;
  return c;
}
intptr_t cutBegin(ModuleData*, PcFsItem* item, hostio::VPcFsNodeInfo* info) {
  C().dropEnd = false;
  return C().to->send("VRdB"_fc, item, info);
}
intptr_t cutAvail(ModuleData*, PcFsItem* item, uint64_t count) {
  if (C().keep && !C().cut) {
    C().cut = true;
    C().dropEnd = true;
    EXPECT_EQ(C().to->send("VRdA"_fc, item, std::min(count, C().keep)), 0);
    return -1;  // the link "breaks" here
  }
  return C().to->send("VRdA"_fc, item, count);
}
intptr_t cutEnd(ModuleData*, PcFsItem* item) { return C().dropEnd ? 0 : C().to->send("VRdE"_fc, item); }
ClassData* CutterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VRdB"_fc, Hnd<cutBegin>);
    ModDefine(c, "VRdA"_fc, Hnd<cutAvail>);
    ModDefine(c, "VRdE"_fc, Hnd<cutEnd>);
    return c;
  }();
  return cls;
}

// A stored backup stream (hostio/STREAMFORMAT.md) holding only a security record:
// owner and group this process's, the mode, and an unknown record of padding
// bytes, which a reader skips; then the end record.
Bytes SecurityStream(uint32_t mode, uint32_t padding) {
  auto le32 = [](Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
  };
  Bytes rec = {'K', 'S', 1, uint8_t(padding ? 2 : 1), 0, 0, 0, 0};
  rec.push_back(1);
  le32(&rec, 12);
  le32(&rec, uint32_t(getuid()));
  le32(&rec, uint32_t(getgid()));
  le32(&rec, mode);
  if (padding) {
    rec.push_back(99);
    le32(&rec, padding);
    for (uint32_t i = 0; i < padding; ++i) rec.push_back(uint8_t(i * 7 + i / 509));
  }
  const uint32_t total = uint32_t(rec.size());
  for (int i = 0; i < 4; ++i) rec[4 + i] = uint8_t(total >> (8 * i));
  const auto header = [&](Bytes* out, uint32_t flags, uint32_t id, uint32_t size) {
    const Bytes tag = {0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01};
    out->insert(out->end(), tag.begin(), tag.end());
    le32(out, flags);
    out->insert(out->end(), 28, 0);
    le32(out, id);
    le32(out, 0);     // attributes
    le32(out, size);  // size, low and high
    le32(out, 0);
    le32(out, 0);  // no name
  };
  Bytes out;
  header(&out, 0, 3, total);  // security data
  out.insert(out.end(), rec.begin(), rec.end());
  header(&out, 1, 0, 0);
  return out;
}

// ---- the fixture: drive C: of the client is T: of this process ---------------------

class StateFileClientTest : public PcStageTest {
 protected:
  void SetUp() override {
    PcStageTest::SetUp();
    S() = Stub();
    C() = Cut();
    signal(SIGPIPE, SIG_IGN);
    const std::string keys = base_ + "/server";
    mkdir(keys.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(keys), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    client = std::make_unique<windisk_test::ClientDaemon>(base_ + "/client", "127.0.0.3");
    ASSERT_TRUE(windisk_test::SetClientDrives(
        client->folder(), {windisk_test::ClientDrive(u"S:", client->folder()), windisk_test::ClientDrive(u"C:", vol_)}));
    WinDrivesClear();
    for (const char16_t* root : {u"T:", u"C:"}) {
      WinDrive d;
      d.root = root;
      d.folder = vol_;
      ASSERT_TRUE(WinMapDrive(d));
    }
    WinSetStateFolder(base_ + "/state");
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    stub = NewOf(StubVolumeClass());
    remote = NewOf(gVRemClass);
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(u"C:\\"));
    ASSERT_EQ(remote->send("Setu"_fc, conn, nullptr, 0, 5, &disk, nullptr), 0);
    file = TFileLoc(TString::FromUtf8(base_ + "/KestSec.dat"));
  }
  void TearDown() override {
    Close();
    if (remote) remote->send("Dspo"_fc);
    if (stub) stub->send("Dspo"_fc);
    Undefine("TFrt"_fc, "DExc"_fc);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    PcStageTest::TearDown();
  }

  ModuleData* Open(bool create) {
    Close();
    sf = FromWord<ModuleData*>(SpineLookup(kStateFileSig)->send("New "_fc));
    EXPECT_EQ(sf->send("Setu"_fc), 0);
    EXPECT_EQ(sf->send(create ? "SFiC"_fc : "SFiO"_fc, &file), 0);
    return sf;
  }
  void Close() {
    if (!sf) return;
    EXPECT_EQ(sf->send("SFiS"_fc, 1), 0);
    sf->send("Dspo"_fc);
    sf = nullptr;
  }
  ModuleData* Store() const { return SnapFileDataOf(sf)->store; }
  int32_t FolderRecord(int i) const {
    return int32_t(Store()->send("TSLE"_fc, SnapFileDataOf(sf)->root, kStateKeyFolders, i));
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
  struct Record {
    int32_t ref;
    uint32_t kind;
    Bytes bytes;
  };
  static std::vector<Record> Records(const Bytes& chunk) {
    std::vector<Record> out;
    for (size_t at = 0; at + kStateRecordHeader <= chunk.size();) {
      const uint64_t length = GetLE64(chunk.data() + at + 8);
      if (length < kStateRecordHeader || at + length > chunk.size()) break;
      out.push_back({int32_t(GetLE32(chunk.data() + at + 16)), GetLE32(chunk.data() + at + 20),
                     Bytes(chunk.begin() + long(at + kStateRecordHeader), chunk.begin() + long(at + length))});
      at += size_t(length);
    }
    return out;
  }
  // One item through the fetch receiver, its stream served by the stub.
  intptr_t Item(int32_t ref, const Bytes& stream) {
    S().serve = stream;
    S().served = 0;
    PcFsItem item;
    item.item = ref;
    item.flags = kPcItemSecurityOnly;
    const TPCString folder(u"C:\\src\\");
    item.folder.SetPath(&folder);
    item.name = TPCString(u"x");
    hostio::VPcFsNodeInfo info;
    EXPECT_EQ(sf->send("VRdB"_fc, &item, &info), 0);
    EXPECT_EQ(sf->send("VRdA"_fc, &item, ~uint64_t(0)), 0);
    return sf->send("VRdE"_fc, &item);
  }
  intptr_t Restore(ModuleData* volume, ModuleData* tree, TDict* dictionary) {
    StateData q;
    q.destination = volume;
    q.sourceTree = tree;
    q.destinationTree = tree;
    q.dictionary = dictionary;
    request = q;
    return sf->send("SFRe"_fc, &request);
  }
  uint32_t ModeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(stat((vol_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::unique_ptr<windisk_test::ClientDaemon> client;
  ModuleData* conn = nullptr;
  ModuleData* remote = nullptr;
  ModuleData* stub = nullptr;
  ModuleData* sf = nullptr;
  TFileLoc file;
  StateData request;
};

// A file gone before the pass through the client: reported once, no record, its
// node marked 0x80; the next pass passes it over; the folder's others are kept.
TEST_F(StateFileClientTest, AFileThatFailsToReadIsMarkedAndPassedOver) {
  Mkdir("src");
  Put("src/gone", "soon gone");
  Put("src/kept", "kept");
  Catalog(u"C:\\src", {u"gone", u"kept"});
  ASSERT_EQ(std::remove((vol_ + "/src/gone").c_str()), 0);
  Open(true);
  ASSERT_EQ(sf->send("SFBa"_fc, remote, catalog->obj, 0), 0);
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].cls, 1);
  EXPECT_EQ(Exec().told[0].text.rfind("The security of C:\\src\\gone could not be read", 0), 0u)
      << Exec().told[0].text;
  EXPECT_EQ(catalog->Flags(u"gone") & 0x80, 0x80u);
  EXPECT_EQ(catalog->Flags(u"kept") & 0x80, 0u);
  ASSERT_EQ(sf->send("SFBa"_fc, remote, catalog->obj, 0), 0);
  EXPECT_EQ(Exec().told.size(), 1u);
  Close();
  Open(false);
  const int32_t record = FolderRecord(0);
  ASSERT_EQ(ChunkCount(record), 2);
  for (uint32_t k : {1u, 2u}) {
    std::vector<int32_t> refs;
    for (const Record& r : Records(Chunk(record, k))) refs.push_back(r.ref);
    EXPECT_EQ(refs, (std::vector<int32_t>{(*catalog)[u""], (*catalog)[u"kept"]})) << k;
  }
}

// A file whose fetch breaks off after 20 bytes of its security streams is asked for
// again from there: the client resumes it ('RdRs'), and its one record holds the
// whole stream, as a fetch that never broke gives it.
TEST_F(StateFileClientTest, AResumedFileGoesOnInItsRecord) {
  Mkdir("src");
  Put("src/f", "some bytes");
  ASSERT_EQ(chmod((vol_ + "/src/f").c_str(), 0640), 0);
  Catalog(u"C:\\src", {u"f"});
  const int32_t f = (*catalog)[u"f"];
  PcFsItem item;
  item.item = f;
  item.flags = kPcItemSecurityOnly;
  const TPCString folder(u"C:\\src");
  item.folder.SetPath(&folder);
  item.name = TPCString(u"f");
  ModuleData* cutter = NewOf(CutterClass());
  C().to = nullptr;
  // Each fetch: the state file's record of f, resumed or not.
  const auto fetch = [&](uint64_t keep) {
    Open(true);
    C().to = sf;
    C().keep = keep;
    C().cut = false;
    EXPECT_EQ(sf->send("SFSC"_fc, (*catalog)[u""], remote), 0);
    EXPECT_EQ(remote->send("VFet"_fc, cutter), 0);
    PcFsItem ask = item;
    EXPECT_EQ(remote->send("VFFi"_fc, &ask), 0);
    while (remote->send("VFPo"_fc) == 1) {
    }
    if (keep) {
      EXPECT_TRUE(C().cut);
      EXPECT_EQ(remote->send("VFet"_fc, nullptr), 0);
      EXPECT_EQ(remote->send("VFet"_fc, cutter), 0);
      ask.position = keep;
      EXPECT_EQ(remote->send("VFFi"_fc, &ask), 0);
      int r = 1;
      while ((r = int(remote->send("VFPo"_fc))) == 1) {
      }
      EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(remote->send("VFet"_fc, nullptr), 0);
    EXPECT_EQ(sf->send("SFEC"_fc), 0);
    Close();
    Open(false);
    const std::vector<Record> records = Records(Chunk(FolderRecord(0), 1));
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Record{} : records[0];
  };
  const Record whole = fetch(0);
  ASSERT_GT(whole.bytes.size(), 40u);
  EXPECT_EQ(whole.ref, f);
  const Record resumed = fetch(20);
  EXPECT_EQ(resumed.ref, f);
  EXPECT_EQ(resumed.kind, kStateRecordStart);
  EXPECT_TRUE(resumed.bytes == whole.bytes) << resumed.bytes.size() << " " << whole.bytes.size();
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  cutter->send("Dspo"_fc);
}

// 96 files whose records take a chunk each (keys past "   ~") and one whose record
// of 2.5 MB is split into 'Star' and 'Cont' records: the restore through the client
// puts every file's recorded mode back.
TEST_F(StateFileClientTest, ChunksPastTheNinetyFourthAndSplitRecordsAreWrittenBack) {
  constexpr uint32_t kHalf = kStateChunkSize / 2;  // a record over half a chunk: one per chunk
  Mkdir("src");
  std::vector<std::u16string> names;
  for (int i = 0; i < 96; ++i) {
    const std::string n = "f" + std::to_string(i);
    names.push_back(TString::FromUtf8(n).Str());
    Put("src/" + n, n);
  }
  Put("src/big", "big");
  names.push_back(u"big");
  Catalog(u"C:\\src", names);
  TDict same;
  same.Define((*catalog)[u""], (*catalog)[u""]);
  const auto modeOf = [](size_t i) { return uint32_t(0600 | (i % 8) << 3); };
  Open(true);
  ASSERT_EQ(sf->send("SFSC"_fc, (*catalog)[u""], stub), 0);
  for (size_t i = 0; i < 96; ++i) ASSERT_EQ(Item((*catalog)[names[i]], SecurityStream(modeOf(i), kHalf)), 0) << i;
  const Bytes big = SecurityStream(0604, 2621440);
  ASSERT_EQ(Item((*catalog)[u"big"], big), 0);
  ASSERT_EQ(sf->send("SFEC"_fc), 0);
  Close();
  Open(false);
  const int32_t record = FolderRecord(0);
  ASSERT_EQ(ChunkCount(record), 99);
  const std::vector<Record> last = Records(Chunk(record, 96));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].ref, (*catalog)[names[95]]);
  const uint32_t kinds[] = {kStateRecordStart, kStateRecordCont, kStateRecordCont};
  for (uint32_t k = 97; k <= 99; ++k) {
    const std::vector<Record> r = Records(Chunk(record, k));
    ASSERT_EQ(r.size(), 1u) << k;
    EXPECT_EQ(r[0].ref, (*catalog)[u"big"]) << k;
    EXPECT_EQ(r[0].kind, kinds[k - 97]) << k;
  }
  for (const std::u16string& n : names) ASSERT_EQ(chmod((vol_ + "/src/" + TString(n).ToUtf8()).c_str(), 0777), 0);
  EXPECT_EQ(Restore(remote, catalog->obj, &same), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (size_t i = 0; i < 96; ++i) EXPECT_EQ(ModeOf("src/f" + std::to_string(i)), modeOf(i)) << i;
  EXPECT_EQ(ModeOf("src/big"), 0604u);
}

}  // namespace
