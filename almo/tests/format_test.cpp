// The stored bytes of records: the root of a new store, records and items, and
// the install checks of the root.
#include "store_fixture.h"

namespace {

TEST_F(StoreTest, NewRootMatchesItsFortyBytes) {
  store = Make(gAlmoClass);
  ASSERT_EQ(store->send("HNew"_fc, nullptr, 3), 0);
  Bytes root;
  AddHeader(root, "root"_fc, 0, 0, 8, 1);
  Add16(root, 3);                            // version
  for (int i = 0; i < 6; ++i) root.push_back(0);
  AddItem(root, 2, kKindKeyList, "mods"_fc);  // the empty module list is element 2
  ASSERT_EQ(root.size(), 40u);
  EXPECT_EQ(Element(1), root);
  EXPECT_EQ(Element(2), Bytes());
  // Four-char codes are stored as little-endian numbers.
  EXPECT_EQ(Bytes(root.begin(), root.begin() + 4), (Bytes{0x74, 0x6F, 0x6F, 0x72}));
}

TEST_F(StoreTest, RecordsAndItemsAreLaidOutFieldByField) {
  Create();
  int32_t dl = NewDL("Abcd"_fc, 6);  // data rounded up to 8 bytes
  int32_t child = NewDL();
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  store->send("TSWD"_fc, dl, data, 8);
  store->send("TSVS"_fc, dl, "valu"_fc, -2);
  store->send("TSHS"_fc, dl, "kid "_fc, child);
  store->send("TSSS"_fc, dl);
  Bytes want;
  AddHeader(want, "Abcd"_fc, kDLShared | kDLKept, uint32_t(mod), 8, 2);
  want.insert(want.end(), data, data + 8);
  AddItem(want, child, kKindThread, "kid "_fc);  // 'kid ' < 'valu'
  AddItem(want, kRefImmediate, -2, "valu"_fc);
  EXPECT_EQ(Element(dl), want);
}

// A store whose root is spoilt after it was made: what install answers and records.
struct RootCase {
  const char* name;
  void (*spoil)(TMemory* space);
  int install;
  int damage;
};

const RootCase kRootCases[] = {
    {"root of 39 bytes", [](TMemory* m) { ElementSpace(m).LmSet(1, 39); }, kAlmoDamaged, kAlmoDamaged},
    {"no root", [](TMemory* m) { ElementSpace(m).LmRemove(1); }, kAlmoDamaged, kErrBadArgument},
    {"item count past the end",
     [](TMemory* m) { static_cast<uint8_t*>(ElementSpace(m).LmGet(1))[16] = 9; }, kAlmoDamaged, kAlmoDamaged},
    {"spoilt space header", [](TMemory* m) { static_cast<uint8_t*>(m->MemPtr())[0] = 'X'; }, kAlmoDamaged,
     kErrCorrupt},
    {"wrong version", [](TMemory* m) { static_cast<uint8_t*>(ElementSpace(m).LmGet(1))[20] = 7; },
     kAlmoWrongVersion, 7},
    {"negative version", [](TMemory* m) { static_cast<uint8_t*>(ElementSpace(m).LmGet(1))[21] = 0xFF; },
     kAlmoWrongVersion, int16_t(0xFF03)},
};

TEST_F(StoreTest, InstallRefusesABadRoot) {
  for (const RootCase& c : kRootCases) {
    SCOPED_TRACE(c.name);
    ModuleData* s = Make(gAlmoClass);
    ASSERT_EQ(s->send("HNew"_fc, nullptr, 3), 0);
    TMemory* m = nullptr;
    s->send("HGtH"_fc, &m);
    c.spoil(m);
    EXPECT_EQ(s->send("TSIn"_fc, s, 3, 0), c.install);
    EXPECT_EQ(s->send("TSEC"_fc), c.damage);
    EXPECT_EQ(s->send("TSGC"_fc), kAlmoDamaged);
    EXPECT_EQ(s->send("TSDM"_fc, kModSig), kAlmoNotInstalled);
    s->send("Dspo"_fc);
  }
}

TEST_F(StoreTest, InstallTellsControllersAndRefusesTwice) {
  Create();
  ModuleData* ctl = Make(ControllerClass());
  ctl->send("poAd"_fc, store);
  ASSERT_EQ(Save(), 0);
  // The pool is keyed by the store object: the controller joins the new one's.
  CloseAll();
  file = Make(gVStoreClass);
  ASSERT_EQ(file->send("FOpn"_fc, &loc, kFileReadWrite), 0);
  store = Make(gAlmoClass);
  ASSERT_EQ(store->send("HRed"_fc, file, kStoreChunk, kStoreId, 0), 0);
  ctl->send("poAd"_fc, store);
  HeardLog().clear();
  ASSERT_EQ(store->send("TSIn"_fc, store, kVersion, 0), 0);
  mod = int32_t(store->send("TSDM"_fc, kModSig));
  std::vector<Heard> want = {{"XTSL"_fc, ToWord(store), kModSig, mod},
                             {"XTSD"_fc, ToWord(store), 0, 0},
                             {"XTSI"_fc, ToWord(store), 0, 0}};
  EXPECT_EQ(HeardLog(), want);
  EXPECT_EQ(store->send("TSIn"_fc, store, kVersion, 0), kAlmoInstalled);
  EXPECT_EQ(store->send("TSCk"_fc), 1);  // sound, nothing unsaved
  ctl->send("Dspo"_fc);
}

}  // namespace
