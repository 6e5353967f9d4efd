// The storage-set object: a catalog made and opened again in a real catalog file, what
// an open refuses and with which code, saves, reopens and the plain accessors.
#include <cstring>
#include <functional>

#include "vaults/tests/arc_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Rewrites the catalog chunk of the file at loc through fn.
void EditCatalogChunk(const TFileLoc& loc, const std::function<void(TMemory*)>& fn) {
  // The chunk manager is used on the raw file, without a store object, so fn can spoil bytes that
  // no store would write. A failed ASSERT here returns from this helper only; the calling test
  // runs on.
  TFile f;
  ASSERT_EQ(f.Open(&loc, kFileReadWrite), 0);
  ChunkManager cm;
  ASSERT_EQ(cm.CHOpenRef(&f), 0);
  TMemory* m = nullptr;
  ASSERT_EQ(cm.CHGetChunk(kArcCatalogChunk, kArcCatalogId, &m), 0);
  fn(m);
  // The chunk must be marked as changed before the save, after fn has written into its memory.
  ASSERT_EQ(cm.CHChangedChunk(m), 0);
  ASSERT_EQ(cm.CHSave(), 0);
  // After the detach the memory belongs to this function, so it is deleted here, while the chunk
  // manager is still alive but no longer refers to it.
  cm.CHDetachChunk(m);
  delete m;
}

// Opens the catalog of the file at loc as a bare store and hands its root module to fn.
void EditStore(const TFileLoc& loc, const std::function<void(ModuleData*, int32_t)>& fn) {
  // The set that uses this file must be closed before this runs, because the file is opened here a
  // second time for writing.
  auto* file = ArcTest::Make(gVStoreClass);
  ASSERT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
  auto* st = ArcTest::Make(gAlmoClass);
  ASSERT_EQ(st->send("HRed"_fc, file, kArcCatalogChunk, kArcCatalogId, 0), 0);
  ASSERT_EQ(st->send("TSIn"_fc, st, kArcStoreVersion), 0);
  // The root module is looked up by the same signature as the catalog chunk. Its refnum is what fn
  // needs to reach the root block and the blocks beside it.
  int32_t mod = int32_t(st->send("TSDM"_fc, kArcCatalogChunk));
  ASSERT_GT(mod, 0);
  fn(st, mod);
  // The store is told of the change first, then the file is updated; what fn did reaches the disk
  // only through both steps. The store is disposed before the file it was read from.
  ASSERT_EQ(st->send("HChg"_fc), 0);
  ASSERT_EQ(file->send("FUpd"_fc), 0);
  st->send("Dspo"_fc);
  file->send("Dspo"_fc);
}

// Each field gets a value of its own, such as 99, 42 and 0 at the end of the three dates, so that
// two fields swapped in writing or reading would show up as a mismatch.
TEST_F(ArcTest, ACreatedSetReadsBackWholeFromItsFile) {
  ArcMakeParms p = NewParms(kArcKindTape);
  p.deviceCompression = 1;
  p.catalogCompression = 1;
  ASSERT_EQ(CreateSet(p), 0);
  ArcData* d = Data();
  EXPECT_EQ(d->flags, kArcFlagFresh | kArcFlagDeviceComp | kArcFlagCompressCat);
  EXPECT_EQ(d->providerRefnum, kTrackerRefnum);
  // Creating a set already counts as a save, while a set that was only opened again has 0 here, as
  // checked below.
  EXPECT_EQ(d->saved, 1u);
  d->memberCount = 3;
  d->spare = 0xABCD;
  d->modified = TDate::FromFileTime(130000000000000099ull);
  d->last.memberId = 0x0102030405060708ull;
  d->last.index = 2;
  d->last.spaceLeft = 5000;
  d->last.capacity = 1 << 30;
  d->last.deviceValue = 9;
  d->last.memberDate = TDate::FromFileTime(130000000000000042ull);
  d->cipher = TCipher(kCipherTypePassword);
  ASSERT_EQ(set->send("FUpd"_fc), 0);

  ASSERT_EQ(OpenSet(u"ignored for tape sets"), 0);
  // The slice must be fetched again: OpenSet disposes the old set object and makes another, so the
  // earlier pointer is dead.
  d = Data();
  EXPECT_EQ(d->kind, kArcKindTape);
  EXPECT_EQ(d->currentKind, kArcKindTape);
  EXPECT_EQ(d->uniqueId, 0x1122334455667788ull);
  EXPECT_EQ(d->created, TDate::FromFileTime(130000000000000000ull));
  EXPECT_EQ(d->modified, TDate::FromFileTime(130000000000000099ull));
  EXPECT_EQ(d->flags, kArcFlagFresh | kArcFlagDeviceComp | kArcFlagCompressCat);
  EXPECT_EQ(d->memberCount, 3u);
  EXPECT_EQ(d->spare, 0xABCDu);
  EXPECT_EQ(d->last.memberId, 0x0102030405060708ull);
  EXPECT_EQ(d->last.index, 2u);
  EXPECT_EQ(d->last.spaceLeft, 5000u);
  EXPECT_EQ(d->last.capacity, uint64_t(1) << 30);
  EXPECT_EQ(d->last.deviceValue, 9u);
  EXPECT_EQ(d->last.memberDate, TDate::FromFileTime(130000000000000042ull));
  EXPECT_EQ(d->cipher.Type(), kCipherTypePassword);
  EXPECT_EQ(d->name, TString(u"Weekly"));
  EXPECT_EQ(d->saved, 0u);
  EXPECT_TRUE(d->segCon && d->stateCon && d->sessCon && d->memCon && d->provider);
  EXPECT_EQ(set->send("RGTy"_fc), ToWord(d->store));
}

TEST_F(ArcTest, TheCatalogHoldsItsModulesAndTheProviderContainers) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindCDR)), 0);
  ModuleData* st = Data()->store;
  for (uint32_t sig : {"RSav"_fc, "PRO1"_fc, "SegM"_fc, "SttM"_fc, "SesM"_fc, "MemM"_fc})
    EXPECT_GT(st->send("TSDM"_fc, sig), 0) << sig;
  // The root record has exactly the fixed block size, which the raw reads in the tests below rely
  // on.
  EXPECT_EQ(st->send("TSSD"_fc, Data()->recordRefnum), intptr_t(kArcSaveBlockSize));
  for (uint32_t key : {"segC"_fc, "sttC"_fc, "sesC"_fc, "memC"_fc})
    EXPECT_GT(Data()->provider->send("PoGG"_fc, key), 0) << key;
  // The same containers serve again after a reopen.
  const intptr_t seg = Data()->provider->send("PoGG"_fc, "segC"_fc);
  ASSERT_EQ(OpenSet(), 0);
  // Equal refnums show that the reopen found the stored container instead of making a second one.
  EXPECT_EQ(Data()->provider->send("PoGG"_fc, "segC"_fc), seg);
}

// These offsets are the stored format. A change that breaks this test also breaks the reading of
// catalogs already on disk, even if a round trip through the same code still works.
TEST_F(ArcTest, TheRootBlockAndLastMemberBlockAreStoredByteForByte) {
  ArcMakeParms p = NewParms(kArcKindTape);
  ASSERT_EQ(CreateSet(p), 0);
  Data()->memberCount = 2;
  Data()->last.index = 1;
  Data()->last.spaceLeft = 0x10;
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  ModuleData* st = Data()->store;
  const int32_t ref = Data()->recordRefnum;
  Bytes root(kArcSaveBlockSize);
  st->send("TSRD"_fc, ref, root.data(), int(root.size()));
  // The tag is stored low byte first, then two 16-bit values of 256, each as the bytes 0, 1.
  const Bytes head = {'.', 'c', 's', 'A', 0, 1, 0, 1};
  EXPECT_EQ(Bytes(root.begin(), root.begin() + 8), head);
  // From offset 12 come the kind and, at 16, the 8-byte id 0x1122334455667788, both low byte
  // first; the member count of 2 set above stands at 28.
  EXPECT_EQ(Bytes(root.begin() + 12, root.begin() + 32),
            (Bytes{'p', 'T', 'T', 'K', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(root.begin() + 56, root.begin() + 60), (Bytes{'o', 'n', 'y', 'c'}));
  TMemory last;
  ASSERT_GE(st->send("TSBT"_fc, ref, "RLst"_fc, &last), 0);
  ASSERT_EQ(last.GetSize(), kArcLastBlockSize);
  const auto* l = static_cast<const uint8_t*>(last.MemPtr());
  EXPECT_EQ(Bytes(l, l + 8), (Bytes{'.', 'c', 'l', 'A', 0, 1, 0, 1}));
  // The index 1 takes four bytes at offset 20, and the space left, 0x10, takes eight bytes at
  // offset 24.
  EXPECT_EQ(Bytes(l + 20, l + 32), (Bytes{1, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}));
}

// Each damage of a catalog and the code its open gives.
struct OpenCase {
  const char* what;
  // Runs while the freshly created set is still open, so each damage closes it, directly or
  // through CreateSet, before it changes the file. A failed ASSERT inside ends only the damage,
  // not the loop.
  std::function<void(ArcTest*)> damage;
  intptr_t code;
};

TEST_F(ArcTest, AnOpenRefusesEachDamageWithItsCode) {
  const uint32_t kBadTag = "Bad."_fc;
  const std::vector<OpenCase> cases = {
      {"no catalog chunk",
       [](ArcTest* t) {
         t->CloseSet();
         t->loc.Delete(0);
         auto* f = ArcTest::Make(gVStoreClass);
         // A file created and updated with nothing put in it is a valid chunk file that lacks only
         // the catalog.
         ASSERT_EQ(f->send("FCrt"_fc, &t->loc), 0);
         ASSERT_EQ(f->send("FUpd"_fc), 0);
         f->send("Dspo"_fc);
       },
       kErrArcUnusable},
      {"structure check fails",
       [](ArcTest* t) {
         t->CloseSet();
         Bytes b = t->FileBytes();
         // Keeps the flipped byte at offset 100 inside the file and well away from its end.
         ASSERT_GT(b.size(), 200u);
         b[100] ^= 0xFF;  // chunk data under a check value
         FILE* f = fopen((t->dir + "/set.kbc").c_str(), "wb");
         fwrite(b.data(), 1, b.size(), f);
         fclose(f);
       },
       kErrArcUnusable},
      {"damaged store",
       [](ArcTest* t) {
         t->CloseSet();
         EditCatalogChunk(t->loc, [](TMemory* m) {
           // The first 8 bytes stay as they were. Unlike the case above, the chunk is saved
           // through the chunk manager, so the file itself still opens and it is the store that
           // reports the damage.
           std::memset(static_cast<uint8_t*>(m->MemPtr()) + 8, 0xEE, m->GetSize() - 8);
         });
       },
       kAlmoDamaged},
      {"root version 2",
       [](ArcTest* t) {
         t->CloseSet();
         t->loc.Delete(0);
         auto* file = ArcTest::Make(gVStoreClass);
         ASSERT_EQ(file->send("FCrt"_fc, &t->loc), 0);
         auto* st = ArcTest::Make(gAlmoClass);
         // EditStore cannot make this case, since it opens the store with kArcStoreVersion. The
         // store is therefore built from nothing with version 2, both when it is made and when it
         // is initialised.
         ASSERT_EQ(st->send("HNew"_fc, nullptr, 2), 0);
         ASSERT_EQ(st->send("HCrt"_fc, file, kArcCatalogChunk, kArcCatalogId), 0);
         ASSERT_EQ(st->send("TSIn"_fc, st, 2), 0);
         ASSERT_EQ(st->send("HChg"_fc), 0);
         ASSERT_EQ(file->send("FUpd"_fc), 0);
         st->send("Dspo"_fc);
         file->send("Dspo"_fc);
       },
       kAlmoWrongVersion},
      {"unknown kind", [](ArcTest* t) { ASSERT_EQ(t->CreateSet(t->NewParms("KTXx"_fc)), 0); }, kErrArcBadKind},
      {"root block of another tag",
       [kBadTag](ArcTest* t) {
         t->CloseSet();
         EditStore(t->loc, [kBadTag](ModuleData* st, int32_t mod) {
           uint8_t b[kArcSaveBlockSize];
           st->send("TSRD"_fc, mod, b, int(sizeof b));
           // Only the four tag bytes change; the rest of the block is read and written back as it
           // was, so the refusal can come from nothing else.
           PutLE32(b, kBadTag);
           st->send("TSWD"_fc, mod, b, int(sizeof b));
         });
       },
       kErrArcBadRecord},
      {"root block of version 257",
       [](ArcTest* t) {
         t->CloseSet();
         EditStore(t->loc, [](ModuleData* st, int32_t mod) {
           uint8_t b[kArcSaveBlockSize];
           st->send("TSRD"_fc, mod, b, int(sizeof b));
           // The stored version is 256, so 257 is the nearest higher one, and even that is
           // refused.
           PutLE16(b + 4, 257);
           st->send("TSWD"_fc, mod, b, int(sizeof b));
         });
       },
       kErrArcBadRecord},
      {"last-member block of another tag",
       [kBadTag](ArcTest* t) {
         t->CloseSet();
         EditStore(t->loc, [kBadTag](ModuleData* st, int32_t mod) {
           // The block is replaced by zeros, but with both version fields at the accepted 256,
           // which leaves the tag as the reason for the refusal.
           uint8_t b[kArcLastBlockSize] = {};
           PutLE32(b, kBadTag);
           PutLE16(b + 4, 256);
           PutLE16(b + 6, 256);
           st->send("TSBW"_fc, mod, "RLst"_fc, b, int(sizeof b));
         });
       },
       kErrArcBadRecord},
      {"no root module",
       [](ArcTest* t) {
         t->CloseSet();
         // Only the entry in the root's module list goes. The catalog then has no root module to
         // start from, which counts as unusable and not as a bad record.
         EditStore(t->loc, [](ModuleData* st, int32_t mod) { st->send("TSLD"_fc, kRootRefnum, "mods"_fc, mod); });
       },
       kErrArcUnusable},
      {"no last-member block",
       [](ArcTest* t) {
         t->CloseSet();
         // The root module stays but its last-member block is gone, and this gives the bad-record
         // code: the block is required, not optional.
         EditStore(t->loc, [](ModuleData* st, int32_t mod) { st->send("TSUk"_fc, mod, "RLst"_fc); });
       },
       kErrArcBadRecord},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a new, whole catalog, so no damage carries over to the next.
    ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
    c.damage(this);
    // The unknown-kind case leaves its set open. Closing also sends notices, so the log is cleared
    // only after it.
    CloseSet();
    ArcHeardLog().clear();
    EXPECT_EQ(OpenSet(), c.code);
    // The set object exists even after a failed open and remembers the code, which the save below
    // returns again.
    EXPECT_EQ(Data()->openResult, c.code);
    // A failed open tells the tracker nothing and saves nothing.
    EXPECT_EQ(ArcHeardLog(), std::vector<ArcHeard>{});
    // Taken after the failed open and compared after both a refused save and the closing, so
    // neither may write to the damaged file.
    const Bytes before = FileBytes();
    EXPECT_EQ(set->send("FUpd"_fc), c.code);
    CloseSet();
    EXPECT_EQ(FileBytes(), before);
  }
}

// The ending is dropped once from a plain name. A name that is nothing but the ending, one that
// has it twice, and one where more letters follow are kept whole.
TEST_F(ArcTest, AFileSetTakesItsMakersNameWithoutTheDataEnding) {
  const struct {
    const char16_t* given;
    const char16_t* kept;
  } cases[] = {
      {u"Nightly.kbf", u"Nightly"}, {u"a.kbf.kbf", u"a.kbf.kbf"}, {u".kbf", u".kbf"},
      {u"x.kbfz", u"x.kbfz"},       {u"plain", u"plain"},
  };
  ASSERT_EQ(CreateSet(NewParms(kArcKindFile, u"stored")), 0);
  for (const auto& c : cases) {
    // One stored catalog serves all the cases: for a file set the name given at the open wins over
    // the stored one, and each open starts afresh.
    ASSERT_EQ(OpenSet(c.given), 0);
    EXPECT_EQ(Data()->name, TString(c.kept));
  }
  // For a disk set the given name is ignored and the stored one returns.
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"stored")), 0);
  ASSERT_EQ(OpenSet(u"Nightly.kbf"), 0);
  EXPECT_EQ(Data()->name, TString(u"stored"));
}

TEST_F(ArcTest, ASetMadeWithoutAnIdTakesItsCreationDateInTheLowWord) {
  ArcMakeParms p = NewParms(kArcKindTape);
  p.uniqueId = 0;
  // 1904-01-01 plus 1000 seconds, as a file time.
  p.created = TDate::FromFileTime((9561628800ull + 1000) * 10000000ull);
  ASSERT_EQ(CreateSet(p), 0);
  uint64_t id = 0;
  set->send("RGud"_fc, &id);
  EXPECT_EQ(id, 1000u);
  // A recatalog with value 0 derives it from the new created date; the flag keeps modified.
  TDate created = TDate::FromFileTime((9561628800ull + 7) * 10000000ull), modified = TDate::FromFileTime(5);
  Data()->modified = TDate::FromFileTime(3);
  // The id comes out as 7, the seconds of the new created date after 1904-01-01, and modified
  // stays 3 although 5 is passed.
  set->send("RRec"_fc, &created, &modified, 0, 1);
  set->send("RGud"_fc, &id);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(Data()->modified, TDate::FromFileTime(3));
  // A value other than 0 becomes the id as it is, whatever the created date, and a flag of 0 lets
  // the passed modified date replace the 3.
  set->send("RRec"_fc, &created, &modified, 0x99, 0);
  set->send("RGud"_fc, &id);
  EXPECT_EQ(id, 0x99u);
  EXPECT_EQ(Data()->modified, modified);
}

TEST_F(ArcTest, SavesTellTheTrackerAndTheSetsPool) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  // The first two entries are those of an ordinary save, as the next check shows; the creation
  // then updates the tracker once more and tells the provider. The order is part of the check.
  const std::vector<ArcHeard> created = {
      {"KTUp"_fc, 1, 0}, {"XCtM"_fc, ToWord(set), kTrackerRefnum}, {"KTUp"_fc, 1, 0}, {"PmMd"_fc, kTrackerRefnum, 0}};
  EXPECT_EQ(ArcHeardLog(), created);
  ArcHeardLog().clear();
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  EXPECT_EQ(ArcHeardLog(), (std::vector<ArcHeard>{{"KTUp"_fc, 1, 0}, {"XCtM"_fc, ToWord(set), kTrackerRefnum}}));
  ArcHeardLog().clear();
  CloseSet();
  // Closing reports to the tracker with open as 0 and sends no saved notice to the listener,
  // because nothing is saved.
  EXPECT_EQ(ArcHeardLog(), (std::vector<ArcHeard>{{"KTUp"_fc, 0, 0}, {"PmMd"_fc, kTrackerRefnum, 0}}));
}

TEST_F(ArcTest, ALockedCatalogFileRefusesTheSave) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  Data()->memberCount = 5;
  namespace fs = std::filesystem;
  const fs::path path = dir + "/set.kbc";
  // The file is already open for writing, and on POSIX systems an open descriptor keeps that
  // right. The save must therefore look at the file's present permissions to refuse.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(set->send("FUpd"_fc), kErrLocked);
  // Writing is allowed again before the reopen, which asks for read and write access. The count is
  // 0 afterwards, so closing the set did not save the refused change either.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(Data()->memberCount, 0u);
}

TEST_F(ArcTest, AFileSetReopensItsCatalogForReadingAndWriting) {
  loc = TFileLoc(TString::FromUtf8(dir + "/Nightly.kbf"));
  auto openFile = [this](bool create) {
    auto* file = Make(gArcFileClass);
    EXPECT_EQ(create ? file->send("FCrt"_fc, &loc) : file->send("FOpn"_fc, &loc, kFileReadWrite, 1), 0);
    return file;
  };
  // Closes the open set before the same file is opened again. The check flag decides whether the
  // catalog is measured against the data file.
  auto openSet = [&](uint32_t check) {
    CloseSet();
    ArcMakeParms p;
    p.catalogFile = openFile(false);
    p.dataFileDocument = 1;
    p.checkDataFile = check;
    p.name = TString(u"Nightly.kbf");
    return SetUpSet(&p);
  };
  ArcMakeParms p = NewParms(kArcKindFile, u"Nightly.kbf");
  p.dataFileDocument = 1;
  p.catalogFile = openFile(true);
  ASSERT_EQ(SetUpSet(&p), 0);
  Data()->memberCount = 1;
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  // The count was saved just before, so the value read back below comes from the catalog on disk.
  ASSERT_EQ(set->send("RRdO"_fc), 0);
  EXPECT_EQ(Data()->memberCount, 1u);
  EXPECT_EQ(Data()->openResult, 0);
  ASSERT_EQ(set->send("RWrO"_fc), 0);
  Data()->memberCount = 2;
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  TFileLoc data;
  ASSERT_EQ(set->send("RDGS"_fc, &data), 0);
  EXPECT_EQ(data, loc);

  ASSERT_EQ(openSet(1), 0);
  EXPECT_EQ(Data()->memberCount, 2u);
  EXPECT_EQ(Data()->name, TString(u"Nightly"));
  // A catalog that records more data than the data file holds is refused on a checked open.
  ArcSeg s;
  // Records 10 shifted left by 20, that is 10485760 bytes, while no data has been written to the
  // file at all. The unchecked open accepts this and the checked one does not.
  ASSERT_EQ(set->send("RGNw"_fc, &s, uint64_t(10) << 20), 0);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  EXPECT_EQ(openSet(0), 0);
  EXPECT_EQ(openSet(1), kErrArcUnusable);

  // A reopen that finds no document leaves the set closed: a reading one keeps the open
  // result, a writing one (after its fallback) makes the failure the open result.
  ASSERT_EQ(openSet(0), 0);
  const auto takeAway = [&] {  // kept under another link only: not a rename, which the open file follows
    std::filesystem::create_hard_link(dir + "/Nightly.kbf", dir + "/moved");
    std::filesystem::remove(dir + "/Nightly.kbf");
  };
  takeAway();
  // The code is kept to compare with the writing reopen below, which must fail with the same one.
  const intptr_t gone = set->send("RRdO"_fc);
  EXPECT_LT(gone, 0);
  EXPECT_EQ(Data()->catalogFile, nullptr);
  EXPECT_EQ(Data()->openResult, 0);
  // The open result is still 0 here, so the save fails for want of a catalog file. After a failed
  // writing reopen it gives the stored failure instead.
  EXPECT_EQ(set->send("FUpd"_fc), kErrInvalidFile);
  std::filesystem::rename(dir + "/moved", dir + "/Nightly.kbf");
  ASSERT_EQ(openSet(0), 0);
  takeAway();
  EXPECT_EQ(set->send("RWrO"_fc), gone);
  EXPECT_EQ(Data()->openResult, gone);
  EXPECT_EQ(set->send("FUpd"_fc), gone);
}

// A set class that records what its closing sends to the set itself.
template <uint32_t Sel>
intptr_t heardSel(ModuleData*) {
  // The selector is a template argument because the handler is not told which message it answers;
  // each instance logs its own.
  ArcHeardLog().push_back(ArcHeard{Sel, 0, 0});
  return 0;
}

TEST_F(ArcTest, ClosingCompressesOnlyASetSavedWhileOpenAndLogsTheDeviceOut) {
  // Built once, on the first run, and kept for good. The two handlers replace the set's own, so
  // neither the compression nor the device logout really happens.
  static ClassData* cls = [] {
    ClassData* c = Subclass(gArcClass);
    ModDefine(c, "RCmp"_fc, Hnd<heardSel<"RCmp"_fc>>);
    ModDefine(c, "RDLo"_fc, Hnd<heardSel<"RDLo"_fc>>);
    return c;
  }();
  auto closing = [this](bool save) {
    auto* file = Make(gVStoreClass);
    EXPECT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
    ArcMakeParms p;
    p.catalogFile = file;
    ModuleData* own = NewOf(cls);
    // With no tracker and no main store, only the two replaced selectors can reach the log.
    EXPECT_EQ(own->send("Setu"_fc, &p, nullptr, nullptr), 0);
    if (save) {
      EXPECT_EQ(own->send("FUpd"_fc), 0);
    }
    // Drops what the open and the save logged, so that the list holds the closing alone.
    ArcHeardLog().clear();
    own->send("Dspo"_fc);
    std::vector<uint32_t> sels;
    for (const ArcHeard& h : ArcHeardLog()) sels.push_back(h.sel);
    return sels;
  };
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  CloseSet();
  EXPECT_EQ(closing(false), std::vector<uint32_t>{"RDLo"_fc});
  // Compression comes before the device logout; the comparison fixes that order as well.
  EXPECT_EQ(closing(true), (std::vector<uint32_t>{"RCmp"_fc, "RDLo"_fc}));
}

TEST_F(ArcTest, AccessorsAndFlags) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"Disks")), 0);
  TString name;
  set->send("Gnam"_fc, &name);
  EXPECT_EQ(name, TString(u"Disks"));
  TDate created, modified;
  set->send("Gcrt"_fc, &created);
  EXPECT_EQ(created, TDate::FromFileTime(130000000000000000ull));
  Data()->modified = TDate::FromFileTime(1234);
  set->send("Gmfd"_fc, &modified);
  EXPECT_TRUE(modified.IsDefault());  // no segment yet
  EXPECT_EQ(set->send("RGTS"_fc), intptr_t(kArcKindDisk));
  EXPECT_EQ(set->send("RGRf"_fc), kTrackerRefnum);
  // The same bit in both masks is set.
  set->send("RStF"_fc, 0x40 | 0x02, 0x02 | 0x01);
  // Clearing 0x03 and then setting 0x42 leaves 0x42: bit 0x02, named in both masks, survives and
  // bit 0x01 goes.
  EXPECT_EQ(set->send("RGtF"_fc), 0x42);
  EXPECT_EQ(set->send("RCry"_fc), 0);
  EXPECT_EQ(set->send("RDGS"_fc, &loc), kErrArcNoDataFile);
  TFileLoc spec;
  ASSERT_EQ(set->send("FGSp"_fc, &spec), 0);
  EXPECT_EQ(set->send("FTLk"_fc), 0);
  EXPECT_EQ(set->send("RRnw"_fc, 1, 2), 5);
  EXPECT_EQ(ArcHeardLog().back(), (ArcHeard{"KTRA"_fc, kTrackerRefnum, 1}));
  // A tape or disk set is never reopened.
  ModuleData* file = Data()->catalogFile;
  EXPECT_EQ(set->send("RRdO"_fc), 0);
  EXPECT_EQ(set->send("RWrO"_fc), 0);
  // The same pointer shows that the calls returned 0 without closing and opening the file.
  EXPECT_EQ(Data()->catalogFile, file);
}

TEST_F(ArcTest, SwappedSetsExchangeTheirProviderRefnums) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ModuleData* first = set;
  // Without this, CreateSet would dispose the first set, since it closes whatever the fixture
  // holds. The second set also needs its own path, because CreateSet deletes the file at loc.
  set = nullptr;
  loc = TFileLoc(TString::FromUtf8(dir + "/other.kbc"));
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  SliceOf<ArcData>(first, gArcClass)->providerRefnum = 12;
  EXPECT_EQ(set->send("RSWP"_fc, first), 0);
  EXPECT_EQ(Data()->providerRefnum, 12);
  EXPECT_EQ(SliceOf<ArcData>(first, gArcClass)->providerRefnum, kTrackerRefnum);
  // The fixture closes only the set it holds, so this one must be disposed here.
  first->send("Dspo"_fc);
}

TEST_F(ArcTest, AnEncipheredSetAsksForItsKeyOnlyWhereAllowed) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  int out = 0;
  // Not enciphered: nothing to do.
  EXPECT_EQ(set->send("RACr"_fc, 0, 0, nullptr, &out), 0);
  EXPECT_EQ(set->send("RCry"_fc), 0);
  // Only the description is set, with no cipher object behind it, which is the state of an
  // enciphered set before it is unlocked.
  Data()->cipher = TCipher(kCipherTypeSimple);
  EXPECT_EQ(set->send("RACr"_fc, -1, 0, nullptr, &out), kErrArcNoPrompt);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(set->send("RCry"_fc), 0);
}

TEST_F(ArcTest, AnEncipheredSetKeepsItsDescriptionAndUnlocksFromKeyData) {
  ModuleData* cipher = nullptr;
  TString password(u"secret1"), title(u"new set");
  ASSERT_EQ(gCipherTopClass->send("CYlk"_fc, &cipher, &title, kCipherNoDialogs, kCipherTypeSimple, &password), 0);
  TMemory keyData;
  // The key data is taken before the set receives the cipher, because the reopen below closes that
  // set and the test then needs another way to unlock.
  ASSERT_EQ(cipher->send("CYks"_fc, &keyData), kCipherKeyStateSize);
  ArcMakeParms p = NewParms(kArcKindTape);
  p.cipherObject = cipher;  // the set keeps it
  ASSERT_EQ(CreateSet(p), 0);
  EXPECT_EQ(set->send("RCry"_fc), ToWord(cipher));
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(Data()->cipher.Type(), kCipherTypeSimple);
  EXPECT_NE(Data()->cipher.KeyHash(), 0u);
  // The type and key hash come back from the catalog, but they do not bring back a working cipher;
  // that takes the unlocking below.
  EXPECT_EQ(set->send("RCry"_fc), 0);
  int out = 0;
  // Key data is used only when asked to.
  EXPECT_EQ(set->send("RACr"_fc, -1, 0, &keyData, &out), kErrArcNoPrompt);
  // The same call with the third word at 1 instead of 0 unlocks the set from the key data, still
  // without a prompt.
  EXPECT_EQ(set->send("RACr"_fc, -1, 1, &keyData, &out), 0);
  EXPECT_NE(set->send("RCry"_fc), 0);
  EXPECT_EQ(out, 0);
}

}  // namespace
