#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "tempdir.h"

namespace {

using Key = std::pair<uint32_t, int32_t>;
using Chunks = std::map<Key, std::string>;

std::string Bytes(const TMemory* m) {
  return m->GetSize() ? std::string(static_cast<const char*>(m->MemPtr()), m->GetSize()) : std::string();
}

void SetBytes(TMemory* m, const std::string& s) {
  ASSERT_TRUE(m->SetSize(s.size()));
  if (!s.empty()) std::memcpy(m->MemPtr(), s.data(), s.size());
}

// A chunk file open on a TFile.
struct Store {
  TFile file;
  ChunkManager mgr;
  int Open(const TFileLoc& loc, int mode = kFileReadWrite) {
    if (int r = file.Open(&loc, mode)) return r;
    return mgr.CHOpenRef(&file);
  }
  int Create(const TFileLoc& loc) {
    if (int r = file.Create(&loc, kFileReadWrite)) return r;
    return mgr.CHOpenRef(&file);
  }
  // Adds a chunk and hands its memory back at once.
  void Add(uint32_t type, int32_t id, const std::string& bytes) {
    TMemory m;
    SetBytes(&m, bytes);
    ASSERT_EQ(mgr.CHAddChunk(&m, type, id), 0);
    ASSERT_EQ(mgr.CHDetachChunk(&m), 0);
  }
  // Every chunk, found through the enumeration.
  Chunks All() {
    Chunks all;
    for (int t = 1; t <= mgr.CHCountTypes(); ++t) {
      uint32_t type = mgr.CHGetIndType(t);
      for (int i = 1; i <= mgr.CHCountIDs(type); ++i) {
        int32_t id = mgr.CHGetIndID(type, i);
        TMemory* m = nullptr;
        EXPECT_EQ(mgr.CHGetChunk(type, id, &m), 0);
        if (!m) continue;
        all[{type, id}] = Bytes(m);
        EXPECT_EQ(mgr.CHDetachChunk(m), 0);
        delete m;
      }
    }
    return all;
  }
};

// The chunks of the file at loc, read by a fresh manager.
Chunks FileChunks(const TFileLoc& loc) {
  Store s;
  EXPECT_EQ(s.Open(loc, kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  return s.All();
}

// A new chunk file at loc holding chunks, saved.
void SaveNew(const TFileLoc& loc, const Chunks& chunks) {
  Store s;
  ASSERT_EQ(s.Create(loc), 0);
  for (const auto& [key, bytes] : chunks) s.Add(key.first, key.second, bytes);
  ASSERT_EQ(s.mgr.CHSave(), 0);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 16);
  }
  return s;
}

TEST(ChunkManagerTest, ChunksRoundTripAcrossReopen) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  std::string binary;
  for (int i = 0; i < 512; ++i) binary += char(i);
  const Chunks want = {
      {{"RSav"_fc, 256}, binary},
      {{"TVhd"_fc, 1000}, ""},
      {{"TVhd"_fc, 1001}, Pattern(300000, 7)},
      {{"DATA"_fc, 1001}, std::string(480, '\0')},
  };
  {
    Store s;
    ASSERT_EQ(s.Create(loc), 0);
    EXPECT_TRUE(s.All().empty());
    for (const auto& [key, bytes] : want) s.Add(key.first, key.second, bytes);
    EXPECT_EQ(s.All(), want);  // before the save
    ASSERT_EQ(s.mgr.CHSave(), 0);
    EXPECT_EQ(s.All(), want);  // from the new file
    EXPECT_EQ(s.mgr.CHChunkSize("TVhd"_fc, 1001), 300000);
    EXPECT_EQ(s.mgr.CHChunkSize("TVhd"_fc, 1002), kErrNoChunk);
  }
  EXPECT_EQ(FileChunks(loc), want);
}

TEST(ChunkManagerTest, EnumeratesTypesAndIdsInOrder) {
  TempDir dir;
  Store s;
  ASSERT_EQ(s.Create(dir.Loc("store")), 0);
  for (auto [type, id] : {Key{"Bbbb"_fc, 5}, Key{"Aaaa"_fc, 9}, Key{"Bbbb"_fc, 2}, Key{"Aaaa"_fc, 1},
                          Key{"Bbbb"_fc, 7}})
    s.Add(type, id, "x");

  ASSERT_EQ(s.mgr.CHCountTypes(), 2);
  EXPECT_EQ(s.mgr.CHGetIndType(1), "Aaaa"_fc);
  EXPECT_EQ(s.mgr.CHGetIndType(2), "Bbbb"_fc);
  EXPECT_EQ(s.mgr.CHGetIndType(0), 0u);
  EXPECT_EQ(s.mgr.CHGetIndType(3), 0u);
  ASSERT_EQ(s.mgr.CHCountIDs("Bbbb"_fc), 3);
  EXPECT_EQ(s.mgr.CHGetIndID("Bbbb"_fc, 1), 2);
  EXPECT_EQ(s.mgr.CHGetIndID("Bbbb"_fc, 2), 5);
  EXPECT_EQ(s.mgr.CHGetIndID("Bbbb"_fc, 3), 7);
  EXPECT_EQ(s.mgr.CHGetIndID("Bbbb"_fc, 4), 0);
  EXPECT_EQ(s.mgr.CHCountIDs("None"_fc), 0);

  // Removing chunks shows in the enumeration at once.
  for (auto [type, id] : {Key{"Bbbb"_fc, 5}, Key{"Aaaa"_fc, 9}, Key{"Aaaa"_fc, 1}}) {
    TMemory* m = nullptr;
    ASSERT_EQ(s.mgr.CHGetChunk(type, id, &m), 0);
    ASSERT_EQ(s.mgr.CHRemoveChunk(m), 0);
    delete m;
  }
  ASSERT_EQ(s.mgr.CHCountTypes(), 1);
  EXPECT_EQ(s.mgr.CHGetIndType(1), "Bbbb"_fc);
  ASSERT_EQ(s.mgr.CHCountIDs("Bbbb"_fc), 2);
  EXPECT_EQ(s.mgr.CHGetIndID("Bbbb"_fc, 2), 7);
}

TEST(ChunkManagerTest, UniqueIdsSkipUsedOnes) {
  TempDir dir;
  Store s;
  ASSERT_EQ(s.Create(dir.Loc("store")), 0);
  for (int32_t id : {1, 2, 3, 128, 129, 1000}) s.Add("TVhd"_fc, id, "");
  s.Add("TVhd"_fc, INT32_MAX, "");

  struct Case {
    uint32_t type;
    int32_t hint, want;
  };
  const Case cases[] = {
      {"TVhd"_fc, 0, 4},     {"TVhd"_fc, -5, 4},    {"TVhd"_fc, 1, 4},
      {"TVhd"_fc, 128, 130}, {"TVhd"_fc, 500, 500}, {"TVhd"_fc, 1000, 1001},
      {"Othr"_fc, 128, 128}, {"TVhd"_fc, INT32_MAX, kErrExists},
  };
  for (const Case& c : cases) EXPECT_EQ(s.mgr.CHUniqueID(c.type, c.hint), c.want) << c.hint;
}

TEST(ChunkManagerTest, TrackedMemoriesStoreChangeLoadAndRemove) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  const uint32_t kT = "Test"_fc;
  Store s;
  ASSERT_EQ(s.Create(loc), 0);
  s.Add(kT, 1, "one");
  s.Add(kT, 2, "two");
  ASSERT_EQ(s.mgr.CHSave(), 0);

  TMemory* m = nullptr;
  EXPECT_EQ(s.mgr.CHGetChunk(kT, 9, &m), kErrNoChunk);
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(s.mgr.CHGetChunk(kT, 1, &m), 0);
  EXPECT_EQ(Bytes(m), "one");

  // A changed memory is read when the save runs.
  SetBytes(m, "ONE");
  ASSERT_EQ(s.mgr.CHChangedChunk(m), 0);
  SetBytes(m, "ONE!");
  EXPECT_EQ(s.mgr.CHChunkSize(kT, 1), 4);
  ASSERT_EQ(s.mgr.CHSave(), 0);
  EXPECT_EQ(FileChunks(loc)[Key(kT, 1)], "ONE!");

  // A store copies at once; detaching forgets an unstored change.
  SetBytes(m, "x");
  ASSERT_EQ(s.mgr.CHStoreChunk(m), 0);
  SetBytes(m, "yy");
  ASSERT_EQ(s.mgr.CHChangedChunk(m), 0);
  ASSERT_EQ(s.mgr.CHDetachChunk(m), 0);
  EXPECT_EQ(s.mgr.CHDetachChunk(m), kErrBadArgument);
  EXPECT_EQ(s.mgr.CHChunkSize(kT, 1), 1);
  ASSERT_EQ(s.mgr.CHSave(), 0);
  EXPECT_EQ(FileChunks(loc)[Key(kT, 1)], "x");

  // Loading off hands out empty memories; CHLoadChunk fills them, also once purged.
  s.mgr.CHSetLoad(false);
  TMemory* a = nullptr;
  ASSERT_EQ(s.mgr.CHGetChunk(kT, 1, &a), 0);
  s.mgr.CHSetLoad(true);
  EXPECT_EQ(a->GetSize(), 0u);
  ASSERT_EQ(s.mgr.CHLoadChunk(a), 0);
  EXPECT_EQ(Bytes(a), "x");
  a->SetFlags(kMemPurgeable, 0);
  ASSERT_TRUE(a->Purge());
  ASSERT_EQ(s.mgr.CHLoadChunk(a), 0);
  EXPECT_EQ(Bytes(a), "x");
  EXPECT_EQ(s.mgr.CHLoadChunk(m), kErrBadArgument);

  // Adding needs a new key, an id above 0 and an untracked memory.
  EXPECT_EQ(s.mgr.CHAddChunk(m, kT, 2), kErrExists);
  EXPECT_EQ(s.mgr.CHAddChunk(m, kT, 0), kErrBadArgument);
  EXPECT_EQ(s.mgr.CHAddChunk(a, kT, 3), kErrBadArgument);
  delete m;

  // Removing hands back every memory of the chunk.
  TMemory* b = nullptr;
  ASSERT_EQ(s.mgr.CHGetChunk(kT, 1, &b), 0);
  ASSERT_EQ(s.mgr.CHRemoveChunk(a), 0);
  EXPECT_EQ(s.mgr.CHDetachChunk(b), kErrBadArgument);
  delete a;
  delete b;
  EXPECT_EQ(s.mgr.CHGetChunk(kT, 1, &m), kErrNoChunk);
  ASSERT_EQ(s.mgr.CHSave(), 0);
  EXPECT_EQ(FileChunks(loc), (Chunks{{{kT, 2}, "two"}}));

  // The manager deletes memories it still tracks (the sanitizer checks for leaks).
  ASSERT_EQ(s.mgr.CHGetChunk(kT, 2, &m), 0);
}

TEST(ChunkManagerTest, PhysInfoPointsAtTheChunkBytes) {
  TempDir dir;
  Store s;
  ASSERT_EQ(s.Create(dir.Loc("store")), 0);
  s.Add("Aaaa"_fc, 1, "first chunk");
  s.Add("Aaaa"_fc, 2, Pattern(5000, 3));
  ASSERT_EQ(s.mgr.CHSave(), 0);
  s.Add("Aaaa"_fc, 3, "not saved yet");

  for (int32_t id : {1, 2}) {
    int64_t pos = 0, size = 0;
    ASSERT_EQ(s.mgr.CHPhysInfo("Aaaa"_fc, id, &pos, &size), 0);
    std::string raw(size_t(size), '\0');
    ASSERT_EQ(s.file.SetPosFromBegin(pos), 0);
    ASSERT_EQ(s.file.Read(raw.data(), size), 0);
    EXPECT_EQ(raw, id == 1 ? "first chunk" : Pattern(5000, 3));
  }
  int64_t pos = 1, size = 1;
  EXPECT_EQ(s.mgr.CHPhysInfo("Aaaa"_fc, 3, &pos, &size), kErrNoChunk);
  EXPECT_EQ(s.mgr.CHPhysInfo("Aaaa"_fc, 4, &pos, &size), kErrNoChunk);
  EXPECT_EQ(pos, 0);
}

// A tiny file built by hand, field by field (layout in CHUNKFILE.md).
std::string Fixture() {
  const unsigned char bytes[] = {
      // File header: magic, version 1, header size 48, flags 0.
      0x4B, 0x63, 0x68, 0x66, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,
      // Directory offset 83, chunk count 1, directory CRC.
      0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x6F, 0x5E, 0xDF,
      // File length 115, reserved 0, header CRC.
      0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB3, 0xD4, 0x07, 0x50,
      // Chunk header at 48: type 'Test', id 7, size 3,
      0x74, 0x73, 0x65, 0x54, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // data CRC, flags 0, reserved 0, header CRC.
      0xC2, 0x41, 0x24, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x6B, 0xBC,
      // Data at 80.
      0x61, 0x62, 0x63,
      // Directory at 83: type, id, chunk header offset 48,
      0x74, 0x73, 0x65, 0x54, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // size 3, data CRC, flags 0.
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x41, 0x24, 0x35, 0x00, 0x00, 0x00, 0x00,
  };
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(ChunkManagerTest, LayoutMatchesAHandBuiltFile) {
  TempDir dir;
  // Reading the fixture.
  Spit(dir.Path("fixture"), Fixture());
  {
    Store s;
    ASSERT_EQ(s.Open(dir.Loc("fixture"), kFileRead), 0);
    EXPECT_EQ(s.mgr.CHVerify(), 0);
    EXPECT_EQ(s.All(), (Chunks{{{"Test"_fc, 7}, "abc"}}));
    int64_t pos = 0, size = 0;
    ASSERT_EQ(s.mgr.CHPhysInfo("Test"_fc, 7, &pos, &size), 0);
    EXPECT_EQ(pos, 80);
    EXPECT_EQ(size, 3);
  }
  // Writing it.
  {
    Store s;
    ASSERT_EQ(s.Create(dir.Loc("written")), 0);
    s.Add("Test"_fc, 7, "abc");
    ASSERT_EQ(s.mgr.CHSave(), 0);
  }
  EXPECT_EQ(Slurp(dir.Path("written")), Fixture());
  // A save of no chunks makes a valid empty file: the header alone.
  {
    Store s;
    ASSERT_EQ(s.Create(dir.Loc("empty")), 0);
    ASSERT_EQ(s.mgr.CHSave(), 0);
  }
  std::string empty = Fixture().substr(0, 48);
  const unsigned char tail[] = {0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDC, 0xB8, 0x4E, 0x82};
  empty.replace(16, 32, reinterpret_cast<const char*>(tail), sizeof tail);
  EXPECT_EQ(Slurp(dir.Path("empty")), empty);
}

TEST(ChunkManagerTest, DamageIsDetectedNotMisread) {
  TempDir dir;
  const std::string good = Fixture();
  struct Case {
    const char* name;
    std::string bytes;
    int open, get, phys;  // get, phys and verify only when the open succeeds
  };
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  std::string zeroed = good;
  zeroed.replace(0, 4, 4, '\0');
  const Case cases[] = {
      {"magic", flip(0), kErrNotChunkFile, 0, 0},
      {"first four bytes zeroed", zeroed, kErrNotChunkFile, 0, 0},
      {"version", flip(8), kErrNotSupported, 0, 0},
      {"header size", flip(10), kErrCorrupt, 0, 0},
      {"directory offset", flip(16), kErrCorrupt, 0, 0},
      {"header check", flip(44), kErrCorrupt, 0, 0},
      {"chunk type in its header", flip(48), 0, kErrCorrupt, kErrCorrupt},
      {"chunk size in its header", flip(56), 0, kErrCorrupt, kErrCorrupt},
      {"chunk header check", flip(76), 0, kErrCorrupt, kErrCorrupt},
      {"chunk data", flip(81), 0, kErrCorrupt, 0},
      {"directory entry offset", flip(91), kErrCorrupt, 0, 0},
      {"directory entry data CRC", flip(107), kErrCorrupt, 0, 0},
      {"cut short", good.substr(0, good.size() - 1), kErrCorrupt, 0, 0},
      {"a byte too many", good + "!", kErrCorrupt, 0, 0},
      {"only the start of a header", good.substr(0, 20), kErrCorrupt, 0, 0},
      {"plain text", "hello, world", kErrNotChunkFile, 0, 0},
  };
  for (const Case& c : cases) {
    Spit(dir.Path("f"), c.bytes);
    Store s;
    TFileLoc loc = dir.Loc("f");
    ASSERT_EQ(s.file.Open(&loc, kFileRead), 0);
    ASSERT_EQ(s.mgr.CHOpenRef(&s.file), c.open) << c.name;
    if (c.open) continue;
    TMemory* m = nullptr;
    EXPECT_EQ(s.mgr.CHGetChunk("Test"_fc, 7, &m), c.get) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    int64_t pos, size;
    EXPECT_EQ(s.mgr.CHPhysInfo("Test"_fc, 7, &pos, &size), c.phys) << c.name;
    EXPECT_EQ(s.mgr.CHVerify(), kErrCorrupt) << c.name;
  }
}

void Put64At(std::string* s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*s)[at + size_t(i)] = char(v >> (8 * i));
}
void Put32At(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char(v >> (8 * i));
}

// Sizes and offsets that pass every check value must still lie inside the file,
// compared in 64 bits so that no sum can wrap round.
TEST(ChunkManagerTest, ChunkBoundsAreCheckedIn64Bits) {
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t size, offset;
    int open;
  };
  const Case cases[] = {
      {"as written", 3, 48, 0},
      {"one byte into the directory", 4, 48, kErrCorrupt},
      {"size wraps in 32 bits", 0x100000003, 48, kErrCorrupt},
      {"size wraps in 64 bits", UINT64_MAX - 20, 48, kErrCorrupt},
      {"offset wraps in 64 bits", 3, UINT64_MAX - 16, kErrCorrupt},
      {"offset inside the file header", 3, 40, kErrCorrupt},
  };
  for (const Case& c : cases) {
    std::string f = Fixture();
    Put64At(&f, 56, c.size);  // chunk header
    Put32At(&f, 76, HashBlock(f.data() + 48, 28));
    Put64At(&f, 83 + 8, c.offset);  // directory entry
    Put64At(&f, 83 + 16, c.size);
    Put32At(&f, 28, HashBlock(f.data() + 83, 32));
    Put32At(&f, 44, HashBlock(f.data(), 44));
    Spit(dir.Path("f"), f);
    Store s;
    EXPECT_EQ(s.Open(dir.Loc("f"), kFileRead), c.open) << c.name;
  }
}

TEST(ChunkManagerTest, SaveReplacesTheFileAndFollowsIt) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  SaveNew(loc, {{{"Aaaa"_fc, 1}, "a"}});
  ASSERT_EQ(chmod(dir.Path("store").c_str(), 0640), 0);
  struct stat before, after;
  ASSERT_EQ(stat(dir.Path("store").c_str(), &before), 0);

  {
    Store s;
    ASSERT_EQ(s.Open(loc), 0);
    s.Add("Aaaa"_fc, 2, "b");
    ASSERT_EQ(s.mgr.CHSave(), 0);
    ASSERT_EQ(stat(dir.Path("store").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(s.file.RSame(&loc));  // the TFile now holds the new file
    EXPECT_EQ(s.All(), (Chunks{{{"Aaaa"_fc, 1}, "a"}, {{"Aaaa"_fc, 2}, "b"}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // The new file is held as the old one was: a second writer is refused.
    TFile second;
    EXPECT_EQ(second.Open(&loc, kFileReadWrite), kErrBusy);
  }

  // Saving through a symbolic link replaces the file it leads to.
  ASSERT_EQ(symlink("store", dir.Path("link").c_str()), 0);
  {
    Store l;
    ASSERT_EQ(l.Open(dir.Loc("link")), 0);
    l.Add("Aaaa"_fc, 9, "via link");
    ASSERT_EQ(l.mgr.CHSave(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("link")));
  EXPECT_EQ(FileChunks(loc).size(), 3u);

  // A file opened for reading saves nothing; with changes the save is refused.
  Store r;
  ASSERT_EQ(r.Open(loc, kFileRead), 0);
  EXPECT_EQ(r.mgr.CHSave(), 0);
  r.Add("Aaaa"_fc, 3, "c");
  EXPECT_EQ(r.mgr.CHSave(), kErrLocked);
}

// The save fails at one step; the file must then hold the old or the new chunks.
ChunkSaveStep gFailStep;
int gFailN;
bool gFailHit;
int FailOne(ChunkSaveStep step, int n) {
  if (step != gFailStep || n != gFailN) return 0;
  gFailHit = true;
  return kErrDiskFull;
}

TEST(ChunkManagerTest, SaveIsAtomicWhateverStepFails) {
  const std::string big = Pattern((5u << 20) / 2, 11);  // copied from the old file in blocks
  const Chunks oldChunks = {{{"Aaaa"_fc, 1}, "old a"}, {{"Bbbb"_fc, 2}, "old b"}, {{"Uuuu"_fc, 4}, big}};
  const Chunks newChunks = {{{"Aaaa"_fc, 1}, "new a, longer"}, {{"Cccc"_fc, 3}, "new c"}, {{"Uuuu"_fc, 4}, big}};

  struct Case {
    ChunkSaveStep step;
    bool keepsOld;
  };
  const Case cases[] = {
      {ChunkSaveStep::kCreate, true},     {ChunkSaveStep::kWrite, true},
      {ChunkSaveStep::kSync, true},       {ChunkSaveStep::kRename, true},
      {ChunkSaveStep::kSyncFolder, false}, {ChunkSaveStep::kReopen, false},
  };
  int writes = 0;
  for (const Case& c : cases) {
    for (int n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << "step " << int(c.step) << " n " << n);
      TempDir dir;
      TFileLoc loc = dir.Loc("store");
      SaveNew(loc, oldChunks);
      Store s;
      ASSERT_EQ(s.Open(loc), 0);
      TMemory* a = nullptr;
      ASSERT_EQ(s.mgr.CHGetChunk("Aaaa"_fc, 1, &a), 0);
      SetBytes(a, "new a, longer");
      ASSERT_EQ(s.mgr.CHChangedChunk(a), 0);
      TMemory* b = nullptr;
      ASSERT_EQ(s.mgr.CHGetChunk("Bbbb"_fc, 2, &b), 0);
      ASSERT_EQ(s.mgr.CHRemoveChunk(b), 0);
      delete b;
      s.Add("Cccc"_fc, 3, "new c");

      gFailStep = c.step;
      gFailN = n;
      gFailHit = false;
      CHSetSaveFault(FailOne);
      int r = s.mgr.CHSave();
      CHSetSaveFault(nullptr);
      if (!gFailHit) {  // past the last write: the save went through
        ASSERT_EQ(r, 0);
        EXPECT_EQ(FileChunks(loc), newChunks);
        writes = n;
        break;
      }
      EXPECT_EQ(r, kErrDiskFull);
      EXPECT_EQ(FileChunks(loc), c.keepsOld ? oldChunks : newChunks);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
      // The manager still holds the new content, and a second save writes it.
      EXPECT_EQ(s.All(), newChunks);
      ASSERT_EQ(s.mgr.CHSave(), 0);
      EXPECT_EQ(FileChunks(loc), newChunks);
      if (c.step != ChunkSaveStep::kWrite) break;
    }
  }
  // Header, three chunk headers and datas (the big one in three blocks), directory.
  EXPECT_EQ(writes, 10);
}

// The names in a folder that start with prefix.
std::vector<std::string> NamesStarting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Opening a chunk file removes the aside files of that file that no save holds,
// and nothing else.
TEST(ChunkManagerTest, OpeningRemovesAsideFilesNoSaveHolds) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  SaveNew(loc, {{{"Aaaa"_fc, 1}, "a"}});
  struct Case {
    const char* name;
    bool held;  // locked by a descriptor of its own
    bool removed;
  };
  const Case cases[] = {
      {".store.kchunk-a1B2c3", false, true},   // left by a save that ended part-way
      {".store.kchunk-Held01", true, false},   // a live save's
      {".store.kchunk-a1B2c3d", false, false}, // not a name a save makes
      {".other.kchunk-a1B2c3", false, false},  // another file's
      {".store.kchunk", false, false},
  };
  std::vector<int> holders;
  for (const Case& c : cases) {
    int fd = open(dir.Path(c.name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "part", 4), 4);
    if (c.held) {
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      holders.push_back(fd);
    } else {
      close(fd);
    }
  }
  ASSERT_EQ(mkdir(dir.Path(".store.kchunk-Folder").c_str(), 0700), 0);
  {
    Store s;
    ASSERT_EQ(s.Open(loc, kFileRead), 0);
    EXPECT_EQ(s.All(), (Chunks{{{"Aaaa"_fc, 1}, "a"}}));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir.Path(c.name)), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path(".store.kchunk-Folder")));
  // Once its save is gone, the held one goes at the next open.
  for (int fd : holders) close(fd);
  Store s;
  ASSERT_EQ(s.Open(loc), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Path(".store.kchunk-Held01")));
}

// While a save writes, an opener of the same file leaves its aside file alone.
std::string gOpenDuring;
std::vector<std::string> gAsidesDuring;
int OpenMidSave(ChunkSaveStep step, int n) {
  if (step != ChunkSaveStep::kWrite || n != 1) return 0;
  Store other;
  EXPECT_EQ(other.Open(TFileLoc(TString::FromUtf8(gOpenDuring + "/store")), kFileRead), 0);
  gAsidesDuring = NamesStarting(gOpenDuring, ".store.kchunk-");
  return 0;
}

TEST(ChunkManagerTest, OpenDuringASaveLeavesItsAsideFile) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  Store s;
  ASSERT_EQ(s.Create(loc), 0);
  s.Add("Aaaa"_fc, 1, "a");
  gOpenDuring = dir.path();
  gAsidesDuring.clear();
  CHSetSaveFault(OpenMidSave);
  int r = s.mgr.CHSave();
  CHSetSaveFault(nullptr);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(gAsidesDuring.size(), 1u);
  EXPECT_TRUE(NamesStarting(dir.path(), ".store.kchunk-").empty());
  EXPECT_EQ(FileChunks(loc), (Chunks{{{"Aaaa"_fc, 1}, "a"}}));
}

// A save killed part-way: its aside file stays while the saving process lives
// and goes at the first open after it died.
int gMidSave[2];  // the child tells the test it is in the middle of a save
int HangMidSave(ChunkSaveStep step, int n) {
  if (step != ChunkSaveStep::kWrite || n != 1) return 0;
  char c = 'w';
  if (write(gMidSave[1], &c, 1) != 1) _exit(2);
  for (;;) pause();  // until killed
}

TEST(ChunkManagerTest, SaveKilledPartWayLeavesNothingAfterTheNextOpen) {
  TempDir dir;
  TFileLoc loc = dir.Loc("store");
  SaveNew(loc, {{{"Aaaa"_fc, 1}, "old"}});
  ASSERT_EQ(pipe(gMidSave), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(gMidSave[0]);
    Store s;
    if (s.Open(loc) != 0) _exit(1);
    TMemory m;
    m.SetSize(3);
    std::memcpy(m.MemPtr(), "new", 3);
    if (s.mgr.CHAddChunk(&m, "Bbbb"_fc, 2) != 0) _exit(1);
    CHSetSaveFault(HangMidSave);
    s.mgr.CHSave();
    _exit(1);
  }
  close(gMidSave[1]);
  char c = 0;
  ASSERT_EQ(read(gMidSave[0], &c, 1), 1);  // the child is writing its aside file
  close(gMidSave[0]);
  EXPECT_EQ(NamesStarting(dir.path(), ".store.kchunk-").size(), 1u);
  EXPECT_EQ(FileChunks(loc), (Chunks{{{"Aaaa"_fc, 1}, "old"}}));
  EXPECT_EQ(NamesStarting(dir.path(), ".store.kchunk-").size(), 1u);  // its save lives

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(NamesStarting(dir.path(), ".store.kchunk-").size(), 1u);
  EXPECT_EQ(FileChunks(loc), (Chunks{{{"Aaaa"_fc, 1}, "old"}}));
  EXPECT_TRUE(NamesStarting(dir.path(), ".store.kchunk-").empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace

namespace {

// Little-endian fields for fixtures built field by field.
void Le(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s->push_back(char(v >> (8 * i)));
}
uint32_t Crc(const std::string& s, size_t at, size_t n) { return HashBlock(s.data() + at, n); }

// Writes f's file header: the version, the directory of count entries at dirAt, the
// length and both check values.
void PutHeader(std::string* f, uint16_t version, size_t dirAt, uint32_t count) {
  std::string h;
  Le(&h, version, 2), Le(&h, 48, 2), Le(&h, 0, 4), Le(&h, dirAt, 8), Le(&h, count, 4);
  Le(&h, Crc(*f, dirAt, size_t(count) * 32), 4), Le(&h, f->size(), 8), Le(&h, 0, 4);
  f->replace(8, h.size(), h);
  std::string crc;
  Le(&crc, Crc(*f, 0, 44), 4);
  f->replace(44, 4, crc);
}

// A file with a lead chunk 'Test' 7 "abc" whose data is at byte 96 and 'Aaaa' 1 "x"
// after it, built by hand: header, 16 zero bytes, lead, other chunk, directory.
std::string LeadFixture() {
  std::string f(48, '\0');
  f.replace(0, 8, "Kchf\r\n\x1A\n");
  f.append(16, '\0');
  const size_t leadAt = f.size();  // 64
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, 3, 8), Le(&f, HashBlock("abc", 3), 4), Le(&f, 0, 8);
  Le(&f, Crc(f, leadAt, 28), 4);
  f += "abc";
  const size_t otherAt = f.size();  // 99
  Le(&f, "Aaaa"_fc, 4), Le(&f, 1, 4), Le(&f, 1, 8), Le(&f, HashBlock("x", 1), 4), Le(&f, 0, 8);
  Le(&f, Crc(f, otherAt, 28), 4);
  f += "x";
  const size_t dirAt = f.size();  // 132, entries sorted by key
  Le(&f, "Aaaa"_fc, 4), Le(&f, 1, 4), Le(&f, otherAt, 8), Le(&f, 1, 8), Le(&f, HashBlock("x", 1), 4), Le(&f, 0, 4);
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, leadAt, 8), Le(&f, 3, 8), Le(&f, HashBlock("abc", 3), 4), Le(&f, 0, 4);
  PutHeader(&f, 1, dirAt, 2);
  return f;
}

}  // namespace

TEST(ChunkManagerTest, LeadChunkKeepsItsPlaceAcrossSaves) {
  TempDir dir;
  {
    Store s;
    ASSERT_EQ(s.Create(dir.Loc("lead")), 0);
    EXPECT_EQ(s.mgr.CHSetLead("Test"_fc, 7, 79), kErrBadArgument);  // would overlap the header
    ASSERT_EQ(s.mgr.CHSetLead("Test"_fc, 7, 96), 0);
    s.Add("Test"_fc, 7, "abc");
    s.Add("Aaaa"_fc, 1, "x");
    ASSERT_EQ(s.mgr.CHSave(), 0);
  }
  EXPECT_EQ(Slurp(dir.Path("lead")), LeadFixture());
  // A manager that opens the file keeps the lead where it is.
  {
    Store s;
    ASSERT_EQ(s.Open(dir.Loc("lead")), 0);
    s.Add("Bbbb"_fc, 2, "more");
    ASSERT_EQ(s.mgr.CHSave(), 0);
  }
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("lead"), kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  int64_t pos = 0, size = 0;
  ASSERT_EQ(s.mgr.CHPhysInfo("Test"_fc, 7, &pos, &size), 0);
  EXPECT_EQ(pos, 96);
  EXPECT_EQ(s.All(), (Chunks{{{"Test"_fc, 7}, "abc"}, {{"Aaaa"_fc, 1}, "x"}, {{"Bbbb"_fc, 2}, "more"}}));
}

TEST(ChunkManagerTest, TruncateMovesTheOthersOutAndAppendBringsThemBack) {
  TempDir dir;
  Spit(dir.Path("doc"), LeadFixture());
  {
    Store doc;
    ASSERT_EQ(doc.Open(dir.Loc("doc")), 0);
    TFile fork;
    ASSERT_EQ(fork.Create(&static_cast<const TFileLoc&>(dir.Loc("fork")), kFileReadWrite), 0);
    ASSERT_EQ(doc.mgr.CHTruncate(&fork), 0);
  }
  // The fork holds the catalog; the document only its data, failing the check.
  EXPECT_EQ(FileChunks(dir.Loc("fork")), (Chunks{{{"Aaaa"_fc, 1}, "x"}}));
  EXPECT_EQ(Slurp(dir.Path("doc")), LeadFixture().substr(0, 99));
  {
    Store doc;
    EXPECT_EQ(doc.Open(dir.Loc("doc"), kFileRead), kErrCorrupt);
  }
  // Data written after the lead's end belongs to the lead once appended; a chunk
  // of the lead's key in the fork is left out.
  Spit(dir.Path("doc"), Slurp(dir.Path("doc")) + "defg");
  {
    Store fork;
    ASSERT_EQ(fork.Open(dir.Loc("fork")), 0);
    fork.Add("Test"_fc, 7, "not data");
    fork.Add("Cccc"_fc, 3, "unsaved");
    TFile doc;
    ASSERT_EQ(doc.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileReadWrite), 0);
    ASSERT_EQ(fork.mgr.CHAppend(&doc, 96), 0);
  }
  EXPECT_EQ(FileChunks(dir.Loc("doc")),
            (Chunks{{{"Test"_fc, 7}, "abcdefg"}, {{"Aaaa"_fc, 1}, "x"}, {{"Cccc"_fc, 3}, "unsaved"}}));
  Store doc;
  ASSERT_EQ(doc.Open(dir.Loc("doc"), kFileRead), 0);
  int64_t pos = 0, size = 0;
  ASSERT_EQ(doc.mgr.CHPhysInfo("Test"_fc, 7, &pos, &size), 0);
  EXPECT_EQ(pos, 96);
}

TEST(ChunkManagerTest, TruncateAndAppendRefuseWhatTheyCannotDoSafely) {
  TempDir dir;
  SaveNew(dir.Loc("plain"), {{{"Aaaa"_fc, 1}, "x"}});
  Spit(dir.Path("doc"), LeadFixture());
  {
    Store s;  // no lead
    ASSERT_EQ(s.Open(dir.Loc("plain")), 0);
    EXPECT_EQ(s.mgr.CHTruncate(nullptr), kErrBadArgument);
  }
  {
    Store s;  // read-only
    ASSERT_EQ(s.Open(dir.Loc("doc"), kFileRead), 0);
    EXPECT_EQ(s.mgr.CHTruncate(nullptr), kErrLocked);
    TFile doc;
    ASSERT_EQ(doc.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileRead), 0);
    EXPECT_EQ(s.mgr.CHAppend(&doc, 96), kErrLocked);
  }
  EXPECT_EQ(Slurp(dir.Path("doc")), LeadFixture());
  // A damaged lead header: nothing is written.
  std::string bad = LeadFixture().substr(0, 99);
  bad[70] ^= 1;
  Spit(dir.Path("bad"), bad);
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("plain")), 0);
  TFile doc;
  ASSERT_EQ(doc.Open(&static_cast<const TFileLoc&>(dir.Loc("bad")), kFileReadWrite), 0);
  EXPECT_EQ(s.mgr.CHAppend(&doc, 96), kErrCorrupt);
  EXPECT_EQ(s.mgr.CHAppend(&doc, 2000), kErrCorrupt);  // past the end
  EXPECT_EQ(Slurp(dir.Path("bad")), bad);
}

TEST(ChunkManagerTest, AppendFailingAtAnyWriteNeverLeavesAFileThatChecks) {
  TempDir dir;
  const std::string cut = LeadFixture().substr(0, 99) + "defg";
  SaveNew(dir.Loc("fork"), {{{"Aaaa"_fc, 1}, "x"}, {{"Bbbb"_fc, 2}, "yy"}});
  for (int n = 0;; ++n) {
    Spit(dir.Path("doc"), cut);
    gFailStep = ChunkSaveStep::kWrite;
    gFailN = n;
    gFailHit = false;
    CHSetSaveFault(FailOne);
    int r;
    {
      Store fork;
      ASSERT_EQ(fork.Open(dir.Loc("fork"), kFileRead), 0);
      TFile doc;
      ASSERT_EQ(doc.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileReadWrite), 0);
      r = fork.mgr.CHAppend(&doc, 96);
    }
    CHSetSaveFault(nullptr);
    if (!gFailHit) {
      EXPECT_EQ(r, 0);
      EXPECT_GE(n, 5);  // two chunks, a directory and two headers
      break;
    }
    EXPECT_EQ(r, kErrDiskFull) << n;
    Store doc;
    EXPECT_NE(doc.Open(dir.Loc("doc"), kFileRead), 0) << n;
  }
  EXPECT_EQ(FileChunks(dir.Loc("doc")),
            (Chunks{{{"Test"_fc, 7}, "abcdefg"}, {{"Aaaa"_fc, 1}, "x"}, {{"Bbbb"_fc, 2}, "yy"}}));
}

TEST(ChunkManagerTest, TruncateChangesNothingUntilTheOtherFileIsSavedAndSynced) {
  TempDir dir;
  const ChunkSaveStep steps[] = {ChunkSaveStep::kCreate, ChunkSaveStep::kWrite, ChunkSaveStep::kSync,
                                 ChunkSaveStep::kRename, ChunkSaveStep::kSyncFolder};
  for (ChunkSaveStep step : steps) {
    Spit(dir.Path("doc"), LeadFixture());
    gFailStep = step;
    gFailN = 0;
    gFailHit = false;
    CHSetSaveFault(FailOne);
    int r;
    {
      Store doc;
      ASSERT_EQ(doc.Open(dir.Loc("doc")), 0);
      TFile fork;
      ASSERT_EQ(fork.Create(&static_cast<const TFileLoc&>(dir.Loc("fork")), kFileReadWrite), 0);
      r = doc.mgr.CHTruncate(&fork);
    }
    CHSetSaveFault(nullptr);
    EXPECT_TRUE(gFailHit) << int(step);
    EXPECT_EQ(r, kErrDiskFull) << int(step);
    EXPECT_EQ(Slurp(dir.Path("doc")), LeadFixture()) << int(step);
  }
}

namespace {

// A version 2 file built by hand: 'Test' 7 stored compressed (24 bytes 'a' in MemComp's
// form, 13 bytes, flag 1), then 'Test' 8 "abc" plain, then the directory.
const std::string kPacked("\x18\0\0\0\0\0\0\0\x02"
                          "a\x01\0\x13",
                          13);
std::string CompressedFixture() {
  std::string f(48, '\0');
  f.replace(0, 8, "Kchf\r\n\x1A\n");
  const size_t firstAt = f.size();  // 48
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, kPacked.size(), 8), Le(&f, HashBlock(kPacked.data(), 13), 4);
  Le(&f, 1, 4), Le(&f, 0, 4), Le(&f, Crc(f, firstAt, 28), 4);
  f += kPacked;
  const size_t secondAt = f.size();  // 93
  Le(&f, "Test"_fc, 4), Le(&f, 8, 4), Le(&f, 3, 8), Le(&f, HashBlock("abc", 3), 4), Le(&f, 0, 8);
  Le(&f, Crc(f, secondAt, 28), 4);
  f += "abc";
  const size_t dirAt = f.size();  // 128
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, firstAt, 8), Le(&f, 13, 8), Le(&f, HashBlock(kPacked.data(), 13), 4);
  Le(&f, 1, 4);
  Le(&f, "Test"_fc, 4), Le(&f, 8, 4), Le(&f, secondAt, 8), Le(&f, 3, 8), Le(&f, HashBlock("abc", 3), 4), Le(&f, 0, 4);
  PutHeader(&f, 2, dirAt, 2);
  return f;
}

// The compressed fixture claiming another version.
std::string WithVersion(uint16_t version) {
  std::string f = CompressedFixture();
  PutHeader(&f, version, 128, 2);
  return f;
}

}  // namespace

// A memory compressed in place is stored with the compressed flag and read back plain,
// its size the plain size, before and after the save; the file is version 2 only while
// it holds such a chunk, and a version 1 file may not carry the flag.
TEST(ChunkManagerTest, CompressedChunksReadBackPlain) {
  TempDir dir;
  const std::string plain(24, 'a');
  {
    Store s;
    ASSERT_EQ(s.Create(dir.Loc("packed")), 0);
    TMemory m;
    SetBytes(&m, plain);
    ASSERT_EQ(s.mgr.CHAddChunk(&m, "Test"_fc, 7), 0);
    ASSERT_EQ(MemComp(&m), 0);
    EXPECT_EQ(Bytes(&m), kPacked);
    ASSERT_EQ(s.mgr.CHStoreChunk(&m), 0);
    ASSERT_EQ(s.mgr.CHDetachChunk(&m), 0);
    s.Add("Test"_fc, 8, "abc");
    EXPECT_EQ(s.mgr.CHChunkSize("Test"_fc, 7), 24);
    EXPECT_EQ(s.All(), (Chunks{{{"Test"_fc, 7}, plain}, {{"Test"_fc, 8}, "abc"}}));
    ASSERT_EQ(s.mgr.CHSave(), 0);
    EXPECT_EQ(s.mgr.CHChunkSize("Test"_fc, 7), 24);
  }
  EXPECT_EQ(Slurp(dir.Path("packed")), CompressedFixture());
  EXPECT_EQ(FileChunks(dir.Loc("packed")), (Chunks{{{"Test"_fc, 7}, plain}, {{"Test"_fc, 8}, "abc"}}));
  {
    // Stored plain again, the chunk leaves the file at version 1.
    Store s;
    ASSERT_EQ(s.Open(dir.Loc("packed")), 0);
    TMemory* m = nullptr;
    ASSERT_EQ(s.mgr.CHGetChunk("Test"_fc, 7, &m), 0);
    ASSERT_EQ(s.mgr.CHStoreChunk(m), 0);
    ASSERT_EQ(s.mgr.CHSave(), 0);
  }
  EXPECT_EQ(Slurp(dir.Path("packed"))[8], 1);
  EXPECT_EQ((FileChunks(dir.Loc("packed"))[{"Test"_fc, 7}]), plain);

  Spit(dir.Path("old"), WithVersion(1));
  Spit(dir.Path("new"), WithVersion(4));
  for (const auto& [name, code] : {std::pair{"old", kErrCorrupt}, std::pair{"new", kErrNotSupported}}) {
    Store s;
    EXPECT_EQ(s.Open(dir.Loc(name), kFileRead), code) << name;
  }
}

namespace {

uint32_t C32c(const std::string& s) { return Crc32cUpdate(0, s.data(), s.size()); }

// The lead fixture cut after its data, "defg" added and its catalog ('Aaaa' 1 "x")
// appended back, built by hand as version 3: the lead "abcdefg" block-checked (flag 2,
// CRC field 0), 'Aaaa' 1, the checks 'Kbck' 7 (block size 65,536, 7 bytes covered,
// one CRC-32C), then the directory.
std::string BlockFixture() {
  std::string f = LeadFixture().substr(0, 64);
  const size_t leadAt = 64;
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, 7, 8), Le(&f, 0, 4), Le(&f, 2, 4), Le(&f, 0, 4);
  Le(&f, Crc(f, leadAt, 28), 4);
  f += "abcdefg";
  const size_t otherAt = f.size();  // 103
  Le(&f, "Aaaa"_fc, 4), Le(&f, 1, 4), Le(&f, 1, 8), Le(&f, HashBlock("x", 1), 4), Le(&f, 0, 8);
  Le(&f, Crc(f, otherAt, 28), 4);
  f += "x";
  std::string checks;
  Le(&checks, 65536, 4), Le(&checks, 0, 4), Le(&checks, 7, 8), Le(&checks, C32c("abcdefg"), 4);
  const size_t checksAt = f.size();  // 136
  Le(&f, "Kbck"_fc, 4), Le(&f, 7, 4), Le(&f, 20, 8), Le(&f, HashBlock(checks.data(), 20), 4), Le(&f, 0, 8);
  Le(&f, Crc(f, checksAt, 28), 4);
  f += checks;
  const size_t dirAt = f.size();  // 188
  Le(&f, "Aaaa"_fc, 4), Le(&f, 1, 4), Le(&f, otherAt, 8), Le(&f, 1, 8), Le(&f, HashBlock("x", 1), 4), Le(&f, 0, 4);
  Le(&f, "Kbck"_fc, 4), Le(&f, 7, 4), Le(&f, checksAt, 8), Le(&f, 20, 8), Le(&f, HashBlock(checks.data(), 20), 4);
  Le(&f, 0, 4);
  Le(&f, "Test"_fc, 4), Le(&f, 7, 4), Le(&f, leadAt, 8), Le(&f, 7, 8), Le(&f, 0, 4), Le(&f, 2, 4);
  PutHeader(&f, 3, dirAt, 3);
  return f;
}

// Cuts the chunk file at doc after its lead (its catalog going to the file at
// fork), adds bytes to the lead, and appends the fork's catalog back.
void CutAddAppend(const TempDir& dir, const std::string& doc, const std::string& more, int64_t dataAt,
                  const ChunkBlockChecks* written = nullptr) {
  {
    Store d;
    ASSERT_EQ(d.Open(dir.Loc(doc)), 0);
    std::filesystem::remove(dir.Path(doc + ".fork"));
    TFile fork;
    ASSERT_EQ(fork.Create(&static_cast<const TFileLoc&>(dir.Loc(doc + ".fork")), kFileReadWrite), 0);
    ASSERT_EQ(d.mgr.CHTruncate(&fork), 0);
  }
  Spit(dir.Path(doc), Slurp(dir.Path(doc)) + more);
  Store fork;
  ASSERT_EQ(fork.Open(dir.Loc(doc + ".fork"), kFileRead), 0);
  TFile d;
  ASSERT_EQ(d.Open(&static_cast<const TFileLoc&>(dir.Loc(doc)), kFileReadWrite), 0);
  ASSERT_EQ(fork.mgr.CHAppend(&d, dataAt, written), 0);
}

// The checks of blocks of 65,536 bytes over data, made afresh.
std::vector<uint32_t> FreshChecks(const std::string& data) {
  std::vector<uint32_t> v;
  for (size_t at = 0; at < data.size(); at += 65536) v.push_back(C32c(data.substr(at, 65536)));
  return v;
}

}  // namespace

// An append gives the lead block checks, kept in a chunk of their own that no
// enumeration shows and no caller may add; the file is then version 3.
TEST(ChunkManagerTest, AppendWritesBlockChecksAsTheHandBuiltFile) {
  TempDir dir;
  Spit(dir.Path("doc"), LeadFixture());
  CutAddAppend(dir, "doc", "defg", 96);
  EXPECT_EQ(Slurp(dir.Path("doc")), BlockFixture());
  // The fork holds the checks now, as the catalog's chunks; a save keeps them.
  Spit(dir.Path("doc"), BlockFixture());
  CutAddAppend(dir, "doc", "", 96);
  EXPECT_EQ(Slurp(dir.Path("doc")), BlockFixture());
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("doc")), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  EXPECT_EQ(s.mgr.CHVerifyWhole(), 0);
  EXPECT_EQ(s.All(), (Chunks{{{"Test"_fc, 7}, "abcdefg"}, {{"Aaaa"_fc, 1}, "x"}}));
  TMemory* m = nullptr;
  EXPECT_EQ(s.mgr.CHGetChunk("Kbck"_fc, 7, &m), kErrNoChunk);
  TMemory add;
  EXPECT_EQ(s.mgr.CHAddChunk(&add, "Kbck"_fc, 9), kErrBadArgument);
  ChunkBlockChecks checks;
  ASSERT_EQ(s.mgr.CHBlockChecks(7, &checks), 0);
  EXPECT_EQ(checks.blockSize, 65536u);
  EXPECT_EQ(checks.covered, 7u);
  EXPECT_EQ(checks.crcs, std::vector<uint32_t>{C32c("abcdefg")});
  EXPECT_EQ(s.mgr.CHBlockChecks(8, &checks), kErrNoChunk);
  s.Add("Bbbb"_fc, 2, "more");
  ASSERT_EQ(s.mgr.CHSave(), 0);
  Store again;
  ASSERT_EQ(again.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(again.mgr.CHVerifyWhole(), 0);
  ASSERT_EQ(again.mgr.CHBlockChecks(7, &checks), 0);
  EXPECT_EQ(checks.covered, 7u);
}

// Checks made in pieces as data is written are those made afresh over the whole.
// An append takes such checks in place of reading the data back where they reach
// further than those kept, as they are (a wrong one shows in the whole verify), but
// only their whole blocks within the data; checks of another block size, or whose
// count does not fit what they cover, are left alone.
TEST(ChunkManagerTest, AppendTakesChecksMadeAsTheDataWasWritten) {
  const std::string more = Pattern(2 * 65536 + 50, 9);
  const std::string data = "abc" + more;
  ChunkBlockChecks right{65536, 0, {}};
  ChunkChecksAdd(&right, data.data(), 70000);  // in pieces, one across a block's end
  ChunkChecksAdd(&right, data.data() + 70000, 10);
  ChunkChecksAdd(&right, data.data() + 70010, data.size() - 70010);
  EXPECT_EQ(right.covered, data.size());
  EXPECT_EQ(right.crcs, FreshChecks(data));

  auto with = [&](uint64_t covered, size_t bad, uint32_t blockSize = 65536) {
    ChunkBlockChecks c{blockSize, 0, {}};
    const std::string bytes = data + std::string(size_t(std::max<uint64_t>(covered, data.size()) - data.size()), 'z');
    ChunkChecksAdd(&c, bytes.data(), size_t(covered));
    if (bad < c.crcs.size()) c.crcs[bad] ^= 1;
    return c;
  };
  ChunkBlockChecks miscounted = right;
  miscounted.crcs.pop_back();
  miscounted.crcs[0] ^= 1;
  const struct {
    const char* name;
    ChunkBlockChecks written;
    int verify;
  } cases[] = {
      {"right", right, 0},
      {"a wrong block is taken", with(data.size(), 1), kErrCorrupt},
      {"past the data: its last block made afresh", with(data.size() + 100000, 2), 0},
      {"short of the data: its partial block made afresh", with(65536 + 10, 1), 0},
      {"another block size", with(data.size(), 0, 4096), 0},
      {"a count that does not fit", miscounted, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Spit(dir.Path("doc"), LeadFixture());
    CutAddAppend(dir, "doc", more, 96, &c.written);
    Store s;
    ASSERT_EQ(s.Open(dir.Loc("doc"), kFileRead), 0) << c.name;
    EXPECT_EQ(s.mgr.CHVerify(), 0) << c.name;
    EXPECT_EQ(s.mgr.CHVerifyWhole(), c.verify) << c.name;
  }
}

// A flipped byte in block-checked lead data: the open and CHVerify pass (they read
// no lead data), reading the lead or a whole verify finds it, and only the block it
// lies in fails its check.
TEST(ChunkManagerTest, DamagedLeadDataIsFoundOnlyWhereItIsRead) {
  TempDir dir;
  Spit(dir.Path("doc"), LeadFixture());
  const std::string more = Pattern(3 * 65536 + 100, 5);
  CutAddAppend(dir, "doc", more, 96);
  const std::string data = "abc" + more;
  std::string bytes = Slurp(dir.Path("doc"));
  bytes[96 + 2 * 65536 + 17] ^= 0x20;
  Spit(dir.Path("doc"), bytes);
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  EXPECT_EQ(s.mgr.CHVerifyWhole(), kErrCorrupt);
  TMemory* m = nullptr;
  EXPECT_EQ(s.mgr.CHGetChunk("Test"_fc, 7, &m), kErrCorrupt);
  ChunkBlockChecks checks;
  ASSERT_EQ(s.mgr.CHBlockChecks(7, &checks), 0);
  ASSERT_EQ(checks.crcs.size(), 4u);
  const std::string onDisk = bytes.substr(96, data.size());
  for (size_t k = 0; k < 4; ++k)
    EXPECT_EQ(C32c(onDisk.substr(k * 65536, 65536)) == checks.crcs[k], k != 2) << k;
  // Damage in the checks themselves is damage of the file's structure.
  int64_t pos = 0, size = 0;
  bytes = Slurp(dir.Path("doc"));
  std::string fixed = bytes;
  fixed[96 + 2 * 65536 + 17] ^= 0x20;
  Spit(dir.Path("doc"), fixed);
  Store ok;
  ASSERT_EQ(ok.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(ok.mgr.CHVerifyWhole(), 0);
  ASSERT_EQ(ok.mgr.CHPhysInfo("Aaaa"_fc, 1, &pos, &size), 0);
  fixed[size_t(pos + size + 32 + 20)] ^= 1;  // a CRC in 'Kbck' 7, just after 'Aaaa' 1
  Spit(dir.Path("doc"), fixed);
  Store bad;
  ASSERT_EQ(bad.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(bad.mgr.CHVerify(), kErrCorrupt);
  EXPECT_EQ(bad.mgr.CHBlockChecks(7, &checks), kErrCorrupt);
}

// A second append extends the checks over the new bytes and the last partial block
// only: damage in a whole block before them stays found, and the checks equal
// those made afresh over undamaged data.
TEST(ChunkManagerTest, AppendExtendsTheChecksOverTheNewBytesOnly) {
  TempDir dir;
  Spit(dir.Path("doc"), LeadFixture());
  const std::string first = Pattern(65536 + 1000, 6), second = Pattern(2 * 65536 + 7, 7);
  CutAddAppend(dir, "doc", first, 96);
  // The cut leaves the checks in the fork; damage the first whole block meanwhile.
  {
    Store d;
    ASSERT_EQ(d.Open(dir.Loc("doc")), 0);
    std::filesystem::remove(dir.Path("doc.fork"));
    TFile fork;
    ASSERT_EQ(fork.Create(&static_cast<const TFileLoc&>(dir.Loc("doc.fork")), kFileReadWrite), 0);
    ASSERT_EQ(d.mgr.CHTruncate(&fork), 0);
  }
  std::string bytes = Slurp(dir.Path("doc"));
  bytes[96 + 500] ^= 1;
  Spit(dir.Path("doc"), bytes + second);
  {
    Store fork;
    ASSERT_EQ(fork.Open(dir.Loc("doc.fork"), kFileRead), 0);
    EXPECT_EQ(FileChunks(dir.Loc("doc.fork")), (Chunks{{{"Aaaa"_fc, 1}, "x"}}));
    TFile d;
    ASSERT_EQ(d.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileReadWrite), 0);
    ASSERT_EQ(fork.mgr.CHAppend(&d, 96), 0);
  }
  const std::string data = "abc" + first + second;
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  EXPECT_EQ(s.mgr.CHVerifyWhole(), kErrCorrupt);
  ChunkBlockChecks checks;
  ASSERT_EQ(s.mgr.CHBlockChecks(7, &checks), 0);
  EXPECT_EQ(checks.covered, data.size());
  EXPECT_EQ(checks.crcs, FreshChecks(data));
}

// Data cut back inside the checked blocks and written again: the checks of the
// dropped bytes go with the cut (CHCutLead), so the next append checks the new
// bytes, never the old ones; a plain cut would leave checks that fail good data.
TEST(ChunkManagerTest, CutLeadDropsTheChecksOfTheBytesItCuts) {
  TempDir dir;
  Spit(dir.Path("doc"), LeadFixture());
  const std::string first = Pattern(3 * 65536 + 100, 8), again = Pattern(2 * 65536 + 9, 9);
  CutAddAppend(dir, "doc", first, 96);
  {
    Store d;
    ASSERT_EQ(d.Open(dir.Loc("doc")), 0);
    std::filesystem::remove(dir.Path("doc.fork"));
    TFile fork;
    ASSERT_EQ(fork.Create(&static_cast<const TFileLoc&>(dir.Loc("doc.fork")), kFileReadWrite), 0);
    ASSERT_EQ(d.mgr.CHTruncate(&fork), 0);
  }
  const uint64_t cutTo = 65536 + 4000;  // inside the second block
  {
    Store fork;
    ASSERT_EQ(fork.Open(dir.Loc("doc.fork")), 0);
    TFile d;
    ASSERT_EQ(d.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileReadWrite), 0);
    EXPECT_EQ(fork.mgr.CHCutLead(&d, 96, 4 * 65536), kErrBadArgument);  // past the data
    ASSERT_EQ(fork.mgr.CHCutLead(&d, 96, cutTo), 0);
  }
  EXPECT_EQ(Slurp(dir.Path("doc")).size(), 96 + cutTo);
  // The cut checks are in the fork on disk: a crash now loses nothing.
  {
    Store fork;
    ASSERT_EQ(fork.Open(dir.Loc("doc.fork"), kFileRead), 0);
    ChunkBlockChecks checks;
    ASSERT_EQ(fork.mgr.CHBlockChecks(7, &checks), 0);
    EXPECT_EQ(checks.covered, 65536u);
  }
  Spit(dir.Path("doc"), Slurp(dir.Path("doc")) + again);
  {
    Store fork;
    ASSERT_EQ(fork.Open(dir.Loc("doc.fork"), kFileRead), 0);
    TFile d;
    ASSERT_EQ(d.Open(&static_cast<const TFileLoc&>(dir.Loc("doc")), kFileReadWrite), 0);
    ASSERT_EQ(fork.mgr.CHAppend(&d, 96), 0);
  }
  const std::string data = ("abc" + first).substr(0, cutTo) + again;
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("doc"), kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerifyWhole(), 0);
  ChunkBlockChecks checks;
  ASSERT_EQ(s.mgr.CHBlockChecks(7, &checks), 0);
  EXPECT_EQ(checks.crcs, FreshChecks(data));
}

// Files of versions 1 and 2 keep one CRC over the whole lead: they open and read,
// CHVerify passes over damaged lead data, and only the whole verify finds it.
TEST(ChunkManagerTest, OlderLeadsAreCheckedWholeOnlyByTheWholeVerify) {
  TempDir dir;
  Spit(dir.Path("v1"), LeadFixture());
  {
    Store s;
    ASSERT_EQ(s.Open(dir.Loc("v1"), kFileRead), 0);
    EXPECT_EQ(s.mgr.CHVerify(), 0);
    EXPECT_EQ(s.mgr.CHVerifyWhole(), 0);
    ChunkBlockChecks checks;
    EXPECT_EQ(s.mgr.CHBlockChecks(7, &checks), kErrNoChunk);
    EXPECT_EQ(s.All(), (Chunks{{{"Test"_fc, 7}, "abc"}, {{"Aaaa"_fc, 1}, "x"}}));
  }
  std::string bad = LeadFixture();
  bad[97] = 'x';
  Spit(dir.Path("v1"), bad);
  Store s;
  ASSERT_EQ(s.Open(dir.Loc("v1"), kFileRead), 0);
  EXPECT_EQ(s.mgr.CHVerify(), 0);
  EXPECT_EQ(s.mgr.CHVerifyWhole(), kErrCorrupt);
  // A version 2 file with a damaged compressed chunk that is no lead fails either verify.
  std::string packed = CompressedFixture();
  packed[60] ^= 1;
  Spit(dir.Path("v2"), packed);
  Store p;
  ASSERT_EQ(p.Open(dir.Loc("v2"), kFileRead), 0);
  EXPECT_EQ(p.mgr.CHVerify(), kErrCorrupt);
  EXPECT_EQ(p.mgr.CHVerifyWhole(), kErrCorrupt);
}

// Version 3 rules: the block flag only with its checks, alone, with CRC field 0.
TEST(ChunkManagerTest, BlockCheckedChunksNeedTheirChecks) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(std::string*)> change;
    int want;
  };
  const Case cases[] = {
      {"as built", [](std::string*) {}, 0},
      {"claims version 2", [](std::string* f) { PutHeader(f, 2, 188, 3); }, kErrCorrupt},
      {"claims version 4", [](std::string* f) { PutHeader(f, 4, 188, 3); }, kErrNotSupported},
      {"checks missing",
       [](std::string* f) {
         // The 'Kbck' entry renamed 'Kbcl': the lead has no checks.
         (*f)[188 + 32] = 'l';
         PutHeader(f, 3, 188, 3);
       },
       kErrCorrupt},
      {"lead flags 3",
       [](std::string* f) {
         (*f)[188 + 64 + 28] = 3;
         PutHeader(f, 3, 188, 3);
       },
       kErrCorrupt},
  };
  for (const Case& c : cases) {
    std::string f = BlockFixture();
    c.change(&f);
    Spit(dir.Path("doc"), f);
    Store s;
    int r = s.Open(dir.Loc("doc"), kFileRead);
    EXPECT_EQ(r ? r : s.mgr.CHVerify(), c.want) << c.name;
  }
}
