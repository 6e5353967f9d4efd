// Open-file objects, chunk files and chunk handles.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel_fixture.h"
#include "spine/dork.h"
#include "spine/vstore.h"

namespace {

// Unique to the process too: two runs of the suite may share the folder.
std::string tempPath(const char* name) {
  return testing::TempDir() + "kst-files-" + std::to_string(getpid()) + "-" + name;
}
TFileLoc locOf(const std::string& p) { return TFileLoc(TString::FromUtf8(p)); }

ModuleData* newOf(ClassData* cls) {
  auto* o = NewOf(cls);
  o->send("Setu"_fc);
  return o;
}

int gCreatedSeen = -1;
intptr_t recordDidOpen(ModuleData*, int created) {
  gCreatedSeen = created;
  return 0;
}

TEST_F(KernelTest, OpenFileObjectsShareAndFindFiles) {
  std::string path = tempPath("shared.dat");
  TFileLoc loc = locOf(path);
  ClassData* watched = Subclass(gDorkClass);
  ModDefine(watched, "FDop"_fc, Hnd<recordDidOpen>);

  // Creating over an old file replaces it; 'FDop' hears created = 1.
  { FILE* f = std::fopen(path.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
  ModuleData* a = newOf(watched);
  ASSERT_EQ(a->send("FCrt"_fc, &loc), 0);
  EXPECT_EQ(gCreatedSeen, 1);
  TFile* file = FromWord<TFile*>(a->send("FGRf"_fc));
  int64_t eof = -1;
  file->GetEOF(&eof);
  EXPECT_EQ(eof, 0);

  EXPECT_EQ(DorkFind(&loc), a);
  // A second holder of the same TFile: only the last close closes it.
  ModuleData* b = newOf(gDorkClass);
  ASSERT_EQ(b->send("FOpR"_fc, file, 1), 0);
  EXPECT_EQ(ToWord(DorkFind(&loc)), kDorkMany);
  EXPECT_EQ(a->send("FClo"_fc), 0);
  EXPECT_TRUE(file->IsValid());
  EXPECT_EQ(DorkFind(&loc), b);
  EXPECT_EQ(b->send("FClo"_fc), 0);
  EXPECT_EQ(DorkFind(&loc), nullptr);

  // A borrowed file is never closed by its holder.
  TFile own;
  ASSERT_EQ(own.Open(&loc, kFileRead), 0);
  ASSERT_EQ(b->send("FOpR"_fc, &own, 0), 0);
  EXPECT_EQ(b->send("FClo"_fc), 0);
  EXPECT_TRUE(own.IsValid());

  // Two objects with TFiles of their own on one file: each close closes its own.
  ModuleData* c = newOf(gDorkClass);
  ASSERT_EQ(a->send("FOpn"_fc, &loc, kFileRead), 0);
  ASSERT_EQ(c->send("FOpn"_fc, &loc, kFileRead), 0);
  TFile* first = FromWord<TFile*>(a->send("FGRf"_fc));
  EXPECT_NE(first, FromWord<TFile*>(c->send("FGRf"_fc)));
  EXPECT_EQ(a->send("FClo"_fc), 0);  // freed here, or the leak check at exit fails
  EXPECT_EQ(DorkFind(&loc), c);
  EXPECT_EQ(c->send("FClo"_fc), 0);
  c->send("Dspo"_fc);

  // Opening while a file is held is refused; 'Recm' closes every open file.
  ASSERT_EQ(a->send("FOpn"_fc, &loc, kFileRead), 0);
  {
    DebugExpect quiet;
    EXPECT_EQ(a->send("FOpn"_fc, &loc, kFileRead), -1);
    EXPECT_EQ(b->send("FGSp"_fc, &loc), kErrInvalidFile);
  }
  gDorkClass->send("Recm"_fc);
  EXPECT_EQ(DorkFind(&loc), nullptr);
  a->send("Dspo"_fc);
  b->send("Dspo"_fc);
  std::remove(path.c_str());
}

TEST_F(KernelTest, CreatingAFileAnotherObjectHoldsIsRefused) {
  std::string path = tempPath("held.dat");
  TFileLoc loc = locOf(path);
  { FILE* f = std::fopen(path.c_str(), "w"); std::fputs("kept", f); std::fclose(f); }
  ModuleData* a = newOf(gDorkClass);
  ModuleData* b = newOf(gDorkClass);
  ASSERT_EQ(a->send("FOpn"_fc, &loc, kFileReadWrite), 0);
  EXPECT_EQ(b->send("FCrt"_fc, &loc), kErrBusy);
  EXPECT_EQ(b->send("FGRf"_fc), 0);
  // The holder's file is still the one at the location, with its bytes.
  TFile* file = FromWord<TFile*>(a->send("FGRf"_fc));
  EXPECT_TRUE(file->RSame(&loc));
  int64_t eof = -1;
  file->GetEOF(&eof);
  EXPECT_EQ(eof, 4);
  EXPECT_EQ(a->send("FClo"_fc), 0);
  ASSERT_EQ(b->send("FCrt"_fc, &loc), 0);  // nobody holds it now
  EXPECT_EQ(b->send("FClo"_fc), 0);
  a->send("Dspo"_fc);
  b->send("Dspo"_fc);
  std::remove(path.c_str());
}

// A handle subclass whose change handling fails, for the save protocol.
intptr_t failingChange(ModuleData*) { return -5; }

struct ChunkFixture : KernelTest {
  // ctest runs the cases in parallel processes: each gets its own file.
  std::string path = tempPath((std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".kbc").c_str());
  TFileLoc loc = locOf(path);
  ModuleData* store = nullptr;
  void SetUp() override {
    KernelTest::SetUp();
    std::remove(path.c_str());
    store = newOf(gVStoreClass);
    ASSERT_EQ(store->send("FCrt"_fc, &loc), 0);
  }
  void TearDown() override {
    if (store) store->send("Dspo"_fc);
    std::remove(path.c_str());
  }
  ModuleData* Handle(const char* text, ClassData* cls = nullptr) {
    ModuleData* h = newOf(cls ? cls : gVHandleClass);
    auto* m = new TMemory();
    m->SetSize(std::strlen(text));
    std::memcpy(m->MemPtr(), text, std::strlen(text));
    h->send("HNew"_fc, m);
    return h;
  }
  static std::string Content(ModuleData* h) {
    TMemory* m = nullptr;
    h->send("HGtH"_fc, &m);
    return m ? std::string(static_cast<char*>(m->MemPtr()), m->GetSize()) : "";
  }
  void Reopen() {
    store->send("Dspo"_fc);
    store = newOf(gVStoreClass);
    ASSERT_EQ(store->send("FOpn"_fc, &loc, kFileReadWrite), 0);
  }
};

TEST_F(ChunkFixture, ChunksSurviveReopenByteForByte) {
  ModuleData* h = Handle("hello chunk");
  int32_t id = 0;
  ASSERT_EQ(h->send("HSvA"_fc, store, "TEST"_fc, &id), 0);
  EXPECT_GE(id, 128);  // an unused id from the handles' range
  ModuleData* k = Handle("kept");
  ASSERT_EQ(k->send("HCrt"_fc, store, "TEST"_fc, 7), 0);
  ASSERT_EQ(store->send("FUpd"_fc), 0);
  EXPECT_EQ(store->send("HCId"_fc, "TEST"_fc), 2);
  k->send("Dspo"_fc);
  h->send("Dspo"_fc);
  Reopen();

  ModuleData* r = newOf(gVHandleClass);
  ASSERT_EQ(r->send("HRed"_fc, store, "TEST"_fc, id, 0), 0);
  EXPECT_EQ(Content(r), "hello chunk");
  EXPECT_EQ(r->send("HTsv"_fc), 0);  // unchanged since read
  TMemory* m = nullptr;
  r->send("HGtH"_fc, &m);
  static_cast<char*>(m->MemPtr())[0] = 'J';
  EXPECT_NE(r->send("HTsv"_fc), 0);
  EXPECT_EQ(r->send("HRvt"_fc), 0);  // back to the file's bytes
  EXPECT_EQ(Content(r), "hello chunk");
  r->send("Dspo"_fc);

  // A partial read past the chunk's end, also with an offset that would wrap.
  TMemory into;
  EXPECT_EQ(store->send("HRdP"_fc, "TEST"_fc, id, 6, &into, 5), 0);
  EXPECT_EQ(std::string(static_cast<char*>(into.MemPtr()), 5), "chunk");
  EXPECT_EQ(store->send("HRdP"_fc, "TEST"_fc, id, 8, &into, 5), kErrReadPastEnd);
  EXPECT_EQ(store->send("HRdP"_fc, "TEST"_fc, id, 0xFFFFFFF0u, &into, 0x20), kErrReadPastEnd);
}

TEST_F(ChunkFixture, FailedFirstSavePhaseStillSavesTheOthers) {
  ClassData* failing = Subclass(gVHandleClass);
  ModuleData* good = Handle("good");
  ModuleData* bad = Handle("bad");
  int32_t goodId = 0, badId = 0;
  ASSERT_EQ(good->send("HSvA"_fc, store, "TEST"_fc, &goodId), 0);
  ASSERT_EQ(store->send("FUpd"_fc), 0);
  good->send("Dspo"_fc);
  bad->send("Dspo"_fc);
  (void)badId;

  good = newOf(gVHandleClass);
  ASSERT_EQ(good->send("HRed"_fc, store, "TEST"_fc, goodId, 0), 0);
  TMemory* m = nullptr;
  good->send("HGtH"_fc, &m);
  std::memcpy(m->MemPtr(), "GOOD", 4);
  // The failing handle holds a chunk of its own and changes it.
  bad = newOf(failing);
  ModuleData* seed = Handle("seed");
  int32_t seedId = 0;
  ASSERT_EQ(seed->send("HSvA"_fc, store, "TEST"_fc, &seedId), 0);
  seed->send("Dspo"_fc);
  ASSERT_EQ(bad->send("HRed"_fc, store, "TEST"_fc, seedId, 0), 0);
  bad->send("HGtH"_fc, &m);
  std::memcpy(m->MemPtr(), "SEED", 4);
  ModDefine(failing, "HChg"_fc, Hnd<failingChange>);

  {
    DebugExpect quiet;
    EXPECT_EQ(store->send("FUpd"_fc), -5);
  }
  EXPECT_NE(bad->send("HTsv"_fc), 0);  // still unsaved
  bad->send("Dspo"_fc);
  good->send("Dspo"_fc);
  Reopen();
  ModuleData* r = newOf(gVHandleClass);
  ASSERT_EQ(r->send("HRed"_fc, store, "TEST"_fc, goodId, 0), 0);
  EXPECT_EQ(Content(r), "GOOD");
  r->send("Dspo"_fc);
}

// A saved handle has nothing to save: a change marked before the save is not
// marked again by it, and a save with nothing changed leaves the file as it is.
TEST_F(ChunkFixture, SavedHandleHasNothingToSave) {
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  ModuleData* h = Handle("abc");
  ASSERT_EQ(h->send("HCrt"_fc, store, "TEST"_fc, 5), 0);
  ASSERT_EQ(store->send("FUpd"_fc), 0);
  EXPECT_EQ(h->send("HTsv"_fc), 0);
  TMemory* m = nullptr;
  h->send("HGtH"_fc, &m);
  static_cast<char*>(m->MemPtr())[0] = 'x';
  EXPECT_NE(h->send("HTsv"_fc), 0);
  ASSERT_EQ(h->send("HChg"_fc), 0);
  EXPECT_NE(h->send("HTsv"_fc), 0);  // marked, not saved yet
  ASSERT_EQ(store->send("FUpd"_fc), 0);
  EXPECT_EQ(h->send("HTsv"_fc), 0);
  const ino_t saved = inode();
  ASSERT_EQ(store->send("FUpd"_fc), 0);
  EXPECT_EQ(inode(), saved);
  h->send("Dspo"_fc);
  Reopen();
  ModuleData* r = newOf(gVHandleClass);
  ASSERT_EQ(r->send("HRed"_fc, store, "TEST"_fc, 5, 0), 0);
  EXPECT_EQ(Content(r), "xbc");
  r->send("Dspo"_fc);
}

// Footing may drop a purgeable memory and bring it back only from the file: a
// memory the file does not hold stays unpurgeable whatever its users do.
TEST_F(ChunkFixture, OnlyStoredMemoriesBecomePurgeable) {
  struct Case {
    const char* name;
    uint32_t after;  // selector sent after the handle is stored, or 0
    bool purgeable;
  };
  const Case cases[] = {
      {"stored", 0, true},
      {"removed from the file", "HRmv"_fc, false},
      {"given a new memory", "HNew"_fc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleData* h = Handle("only copy");
    ASSERT_EQ(h->send("HCrt"_fc, store, "TEST"_fc, 0), 0);
    if (c.after) h->send(c.after, 0);
    TMemory* m = nullptr;
    h->send("HGtH"_fc, &m);
    ASSERT_NE(m, nullptr);
    const std::string before = Content(h);
    h->send("HReg"_fc, 1);
    h->send("HUrg"_fc, 1);
    EXPECT_EQ((m->GetFlags() & kMemPurgeable) != 0, c.purgeable);
    if (m->Purge()) {
      // Dropped, and brought back from the file.
      EXPECT_EQ(Content(h), before);
    }
    EXPECT_EQ(Content(h), before);
    h->send("Dspo"_fc);
  }
}

TEST_F(ChunkFixture, ReadOnlyHandleKeepsNoCheckpointUntilWritable) {
  ModuleData* h = Handle("abc");
  int32_t id = 0;
  ASSERT_EQ(h->send("HSvA"_fc, store, "TEST"_fc, &id), 0);
  h->send("Dspo"_fc);
  ModuleData* r = newOf(gVHandleClass);
  ASSERT_EQ(r->send("HRed"_fc, store, "TEST"_fc, id, 1), 0);
  TMemory* m = nullptr;
  r->send("HGtH"_fc, &m);
  static_cast<char*>(m->MemPtr())[0] = 'x';
  EXPECT_EQ(r->send("HTsv"_fc), 0);
  r->send("HMkW"_fc);
  EXPECT_EQ(r->send("HTsv"_fc), 0);  // the checkpoint is taken now
  static_cast<char*>(m->MemPtr())[1] = 'y';
  EXPECT_NE(r->send("HTsv"_fc), 0);
  r->send("Dspo"_fc);
  // A closed store answers 0 to 'HDet' and 'HEId', -1100 to the rest.
  store->send("FClo"_fc);
  DebugExpect quiet;
  EXPECT_EQ(store->send("HEId"_fc, "TEST"_fc, 1), 0);
  EXPECT_EQ(store->send("HCId"_fc, "TEST"_fc), kErrInvalidFile);
}

}  // namespace
