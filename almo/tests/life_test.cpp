// The life of a store: the broadcasts controllers hear, save and reopen, close,
// pack, chunk values from another file, and stores damaged on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "store_fixture.h"

namespace {

// Every element of the store's space, by number.
std::vector<Bytes> Elements(TMemory* space) {
  std::vector<Bytes> out;
  ElementSpace es(space);
  for (int32_t i = 1; i <= es.LmCount(); ++i) {
    auto* p = static_cast<uint8_t*>(es.LmGet(i));
    out.push_back(p ? Bytes(p, p + es.LmSize(i)) : Bytes{0xEE});
  }
  return out;
}

struct LifeTest : StoreTest {
  // A store with some of everything.
  void Fill() {
    Create();
    int32_t a = NewDL("Aaaa"_fc, 12), b = NewDL("Bbbb"_fc);
    store->send("TSHS"_fc, mod, "a   "_fc, a);
    store->send("TSLA"_fc, a, "kids"_fc, b);
    store->send("TSBW"_fc, b, "Name"_fc, "name", 4);
    store->send("TSVS"_fc, b, "imm "_fc, -5);
    store->send("TSSS"_fc, b);
    TMemory big;
    big.SetSize(3000);
    std::memset(big.MemPtr(), 0x42, 3000);
    ASSERT_EQ(store->send("TSRW"_fc, a, "big "_fc, &big, 0), 0);
  }
};

TEST_F(LifeTest, ControllersHearTheStoresLifeInOrder) {
  Create();
  ModuleData* ctl = Make(ControllerClass());
  ctl->send("poAd"_fc, store);
  int32_t dl = NewDL();
  store->send("TSHS"_fc, mod, "kid "_fc, dl);
  HeardLog().clear();
  ASSERT_EQ(store->send("TSTM"_fc), 0);
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(store->send("TSTB"_fc, dl), 0);
  ControllerBusy() = 1;
  EXPECT_EQ(store->send("TSTB"_fc, dl), kAlmoBusy);
  uint8_t out = 9;
  EXPECT_EQ(store->send("TSCl"_fc, &out), kAlmoBusy);
  ControllerBusy() = 0;
  EXPECT_GE(store->send("TSCk"_fc), 0);
  intptr_t s = ToWord(store);
  ASSERT_EQ(store->send("TSCl"_fc, &out), 0);  // closes and disposes
  store = nullptr;
  std::vector<Heard> want = {
      {"XTSI"_fc, s, 0, 0},
      {"XTSS"_fc, s, 1, 0},        // the owner's change step; the file's save does not ask again
      {"XTTB"_fc, s, dl, 0},
      {"XTTB"_fc, s, dl, 0},
      {"XTSU"_fc, s, 0, 0},        // refused
      {"XTSH"_fc, s, 0, 0},
      {"XTSU"_fc, s, 0, 0},
      {"XTSC"_fc, s, 0, 0},
  };
  auto& log = HeardLog();
  for (auto& h : log) {
    if (h.sel == "XTTB"_fc) h.c = 0;                         // the busy flag's address
    if (h.sel == "XTSU"_fc) h.b = h.c = 0;
  }
  EXPECT_EQ(log, want);
  EXPECT_EQ(out, 0);
  ctl->send("Dspo"_fc);
}

TEST_F(LifeTest, SavedStoreReopensWithTheSameContents) {
  Fill();
  ASSERT_EQ(Save(), 0);
  std::vector<Bytes> before = Elements(Space());
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(Elements(Space()), before);
  EXPECT_EQ(store->send("TSCk"_fc), 1);
  int32_t a = int32_t(store->send("TSLU"_fc, mod, "a   "_fc));
  EXPECT_EQ(a, mod);
  int v = 0;
  store->send("TSHG"_fc, mod, "a   "_fc, &v);
  EXPECT_EQ(store->send("TSRS"_fc, v, "big "_fc), 3000);
  // An unchanged store saves to the same bytes.
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(Elements(Space()), before);
  // The owner's version must match.
  EXPECT_EQ(Reopen(kVersion + 1), kAlmoWrongVersion);
  EXPECT_EQ(store->send("TSEC"_fc), kVersion);
}

// A saved store has no unsaved changes: saving it again tells nobody and leaves
// the file as it is, until the store changes.
TEST_F(LifeTest, SavedStoreHasNoChangesUntilChanged) {
  Fill();
  ModuleData* ctl = Make(ControllerClass());
  ctl->send("poAd"_fc, store);
  const std::string path = dir + "/store.kbc";
  auto saves = [] {
    return std::count_if(HeardLog().begin(), HeardLog().end(), [](const Heard& h) { return h.sel == "XTSS"_fc; });
  };
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  EXPECT_EQ(store->send("TSCk"_fc), 0);  // unsaved changes
  HeardLog().clear();
  ASSERT_EQ(Save(), 0);
  EXPECT_EQ(saves(), 1);
  EXPECT_EQ(store->send("TSCk"_fc), 1);
  const ino_t saved = inode();
  HeardLog().clear();
  ASSERT_EQ(Save(), 0);
  EXPECT_EQ(saves(), 0);
  EXPECT_EQ(inode(), saved);  // not written again
  EXPECT_EQ(store->send("TSCk"_fc), 1);

  store->send("TSVS"_fc, mod, "new "_fc, 7);
  EXPECT_EQ(store->send("TSCk"_fc), 0);
  HeardLog().clear();
  ASSERT_EQ(Save(), 0);
  EXPECT_EQ(saves(), 1);
  EXPECT_NE(inode(), saved);
  EXPECT_EQ(store->send("TSCk"_fc), 1);
  ctl->send("Dspo"_fc);
  ASSERT_EQ(Reopen(), 0);
  int v = 0;
  EXPECT_EQ(store->send("TSVG"_fc, mod, "new "_fc, &v), 0);
  EXPECT_EQ(v, 7);
}

TEST_F(LifeTest, PackDropsOtherModules) {
  Fill();
  int32_t other = int32_t(store->send("TSNM"_fc, "Othr"_fc, 4));
  int32_t odl = NewDL();
  store->send("TSDU"_fc, odl);
  store->send("TSHS"_fc, other, "kid "_fc, odl);
  const uint32_t keep[] = {kModSig, 0};
  ASSERT_EQ(store->send("TSPk"_fc, keep), 0);
  EXPECT_EQ(store->send("TSDM"_fc, "Othr"_fc), kAlmoNoKey);
  EXPECT_EQ(store->send("TSDM"_fc, kModSig), mod);
  EXPECT_NE(ElementSpace(Space()).LmTest(odl), 0);
  ASSERT_EQ(file->send("FUpd"_fc), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(store->send("TSDM"_fc, "Othr"_fc), kAlmoNoKey);
}

TEST_F(LifeTest, ChunkValuesComeOverFromAnotherFile) {
  Fill();
  ASSERT_EQ(Save(), 0);
  // A second file with the same store, its chunk values left behind.
  TFileLoc copyLoc(TString::FromUtf8(dir + "/copy.kbc"));
  ModuleData* copyFile = Make(gVStoreClass);
  ASSERT_EQ(copyFile->send("FCrt"_fc, &copyLoc), 0);
  ModuleData* copy = Make(gAlmoClass);
  TMemory* space = new TMemory();
  space->SetSize(Space()->GetSize());
  std::memcpy(space->MemPtr(), Space()->MemPtr(), space->GetSize());
  ASSERT_EQ(copy->send("HNew"_fc, space, kVersion), 0);
  ASSERT_EQ(copy->send("HCrt"_fc, copyFile, kStoreChunk, kStoreId), 0);
  ASSERT_EQ(copy->send("TSIn"_fc, copy, kVersion, 0), 0);
  int32_t cmod = int32_t(copy->send("TSDM"_fc, kModSig));
  int v = 0;
  copy->send("TSHG"_fc, cmod, "a   "_fc, &v);
  EXPECT_LT(copy->send("TSRS"_fc, v, "big "_fc), 0);
  EXPECT_EQ(copy->send("TSHX"_fc, file), 0);
  EXPECT_EQ(copy->send("TSRS"_fc, v, "big "_fc), 3000);
  copy->send("Dspo"_fc);
  copyFile->send("Dspo"_fc);
}

Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void Spit(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Writes the store's chunk with spoilt bytes, through a plain chunk handle, so
// that the chunk file itself stays sound.
void WriteSpoilt(ModuleData* file, void (*spoil)(TMemory*)) {
  ModuleData* h = StoreTest::Make(gVHandleClass);
  ASSERT_EQ(h->send("HRed"_fc, file, kStoreChunk, kStoreId, 0), 0);
  TMemory* m = nullptr;
  h->send("HGtH"_fc, &m);
  spoil(m);
  ASSERT_EQ(h->send("HWrt"_fc), 0);
  ASSERT_EQ(file->send("FUpd"_fc), 0);
  h->send("Dspo"_fc);
}

uint8_t* Record(TMemory* m, int32_t n) { return static_cast<uint8_t*>(ElementSpace(m).LmGet(n)); }

// Damage on disk: what opening, checking and saving make of it.
struct DiskDamage {
  const char* name;
  void (*spoil)(TMemory*);
  int install;  // TSIn
  int check;    // TSCk after a successful install
};

const DiskDamage kDiskDamage[] = {
    // Element 3 (the module's record) gets an item kind nobody knows.
    {"bad item kind", [](TMemory* m) { Record(m, 3)[20 + 5] = 0x09; }, 0, kAlmoDamaged},
    {"key byte out of range", [](TMemory* m) { Record(m, 3)[20 + 8] = 0x01; }, 0, kAlmoDamaged},
    {"item count past the record", [](TMemory* m) { Record(m, 3)[16] = 0x30; }, kAlmoDamaged, 0},
    {"thread to nothing", [](TMemory* m) { Record(m, 3)[20] = 0x70; }, 0, kAlmoDamaged},
    {"module list names nothing", [](TMemory* m) { Record(m, 2)[0] = 0x70; }, kAlmoDamaged, 0},
    // A slot past the block: install's repair drops the element, the check finds it missing.
    {"slot past the block", [](TMemory* m) { static_cast<uint8_t*>(m->MemPtr())[32 + 16 * 3 + 3] = 0x40; }, 0,
     kAlmoDamaged},
    // An element nothing refers to, spoilt: dropped by the repair, and the store is sound.
    {"spoilt loose element",
     [](TMemory* m) {
       ElementSpace es(m);
       int32_t n = es.LmAdd(8);
       es.LmCompress();
       static_cast<uint8_t*>(m->MemPtr())[32 + 16 * (n - 1) + 4] = 0x40;  // size past its room
     },
     0, 0},
    {"root too small", [](TMemory* m) { ElementSpace(m).LmSet(1, 39); }, kAlmoDamaged, 0},
    {"space header", [](TMemory* m) { static_cast<uint8_t*>(m->MemPtr())[1] = 0; }, kAlmoDamaged, 0},
};

TEST_F(LifeTest, DamageOnDiskIsFoundReportedAndRepaired) {
  for (const DiskDamage& c : kDiskDamage) {
    SCOPED_TRACE(c.name);
    Create();
    int32_t kid = NewDL();
    store->send("TSHS"_fc, mod, "kid "_fc, kid);
    ASSERT_EQ(Save(), 0);
    ASSERT_EQ(mod, 3);
    CloseAll();
    file = Make(gVStoreClass);
    ASSERT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
    WriteSpoilt(file, c.spoil);
    DebugExpect quiet;
    EXPECT_EQ(Reopen(), c.install);
    if (c.install != 0) {
      EXPECT_NE(store->send("TSEC"_fc), 0);
    } else {
      EXPECT_EQ(store->send("TSCk"_fc), c.check == 0 ? 1 : c.check);
      if (c.check) {
        // Reported, and kept from being saved over the file.
        EXPECT_NE(store->send("TSEC"_fc), 0);
        EXPECT_EQ(store->send("HChg"_fc), kAlmoDamaged);
        EXPECT_EQ(store->send("TSGC"_fc), kAlmoDamaged);
      } else {
        EXPECT_EQ(Save(), 0);
      }
    }
    CloseAll();
  }
}

TEST_F(LifeTest, SpoiltChunkFileIsRefused) {
  Create();
  store->send("TSHS"_fc, mod, "kid "_fc, NewDL());
  ASSERT_EQ(Save(), 0);
  CloseAll();
  std::string path = dir + "/store.kbc";
  Bytes b = Slurp(path);
  ASSERT_GT(b.size(), 120u);
  b[100] ^= 0xFF;  // inside the store's chunk: its check value no longer fits
  Spit(path, b);
  DebugExpect quiet;
  EXPECT_LT(Reopen(), 0);
}

}  // namespace
