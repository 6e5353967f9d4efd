// Store clients: counted instances per key, the module record a controller owns,
// and the modeler's routing to responders.
#include <atomic>

#include "almo/almodb.h"
#include "store_fixture.h"

namespace {

// Exercises store controllers through messages: opening and closing keys, setting their records,
// taking or making a module, and routing by a modeler. Test classes derived from gDbClass and
// gModelerClass put handlers in front of the inherited ones; those for make, destroy and dispose
// note the call in the shared Log() before passing it on. The fixture resets that log and the
// module sig before each test. The last part opens one key from two threads, with the maker held
// at a TSynch so that the second opener has to wait.
constexpr uint32_t kNewSig = "NMod"_fc;

// What the test controller's makers did, and what its next make answers.
struct ClientLog {
  int makes = 0;
  int destroys = 0;
  int disposed = 0;
  // When nonzero, testMake returns this before the base class gets to make an instance.
  intptr_t failWith = 0;
  intptr_t seenWhileMaking = -1;  // 'PInG' of the key while its instance is made
  intptr_t busyWhileMaking = -1;  // 'PInB' of the key meanwhile
  intptr_t extra = 0;             // the first further word 'PmIM' received
  intptr_t destroyedWord = 0;     // word 2 of the record 'PmID' received
};
ClientLog& Log() {
  static ClientLog log;
  return log;
}

// A variable because the classes are built once while a test may want a second module; testSetup
// reads it whenever a controller is set up.
uint32_t& TestSig() {
  static uint32_t sig = kModSig;
  return sig;
}

ClassData* TestDbClass();
ClassData* ModelerTestClass();

// 'Setu' of a controller class: passes its module sig and data size on.
template <ClassData* (*Cls)()>
intptr_t testSetup(ModuleData*, ModuleData* store) {
  // The accessor is a template argument so that pass starts from the class the handler is defined
  // on.
  return Cls()->pass("Setu"_fc, store, TestSig(), 8);
}

intptr_t testMake(ModuleData* self, intptr_t key, DbInstance* rec, intptr_t extra) {
  ClientLog& l = Log();
  ++l.makes;
  l.extra = extra;
  // Asked from inside the make, when the key is already busy but has no instance to give.
  l.seenWhileMaking = self->send("PInG"_fc, key);
  l.busyWhileMaking = self->send("PInB"_fc, key);
  if (l.failWith) return l.failWith;
  return TestDbClass()->pass("PmIM"_fc, key, rec);
}

void testDestroy(ModuleData*, intptr_t key, DbInstance* rec) {
  ++Log().destroys;
  Log().destroyedWord = rec->w[2];
  TestDbClass()->pass("PmID"_fc, key, rec);
}

intptr_t testDispose(ModuleData*) {
  ++Log().disposed;
  return TestDbClass()->pass("Dspo"_fc);
}

ClassData* TestDbClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gDbClass);
    ModDefine(cls, "Setu"_fc, Hnd<testSetup<TestDbClass>>);
    ModDefine(cls, "PmIM"_fc, Hnd<testMake>);
    ModDefine(cls, "PmID"_fc, Hnd<testDestroy>);
    ModDefine(cls, "Dspo"_fc, Hnd<testDispose>);
  }
  return cls;
}

class ClientTest : public StoreTest {
 protected:
  ModuleData* db = nullptr;

  void SetUp() override {
    StoreTest::SetUp();
    Log() = ClientLog{};
    // One test switches the sig, so it is put back before a controller is made.
    TestSig() = kModSig;
    Create();
  }
  void TearDown() override {
    // The controller goes before its store. A test that closes the store itself must null both
    // pointers, or the controller would be disposed twice.
    if (db && store) db->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  ModuleData* NewController(ClassData* cls) {
    return FromWord<ModuleData*>(cls->send("SdNw"_fc, store));
  }
  ModuleData* Open(intptr_t key, intptr_t* r = nullptr) {
    // Starts nonnull, so a null result proves that a failing 'PInO' wrote it. The 77 is the
    // further word testMake records in extra.
    ModuleData* out = reinterpret_cast<ModuleData*>(1);
    intptr_t res = db->send("PInO"_fc, key, &out, 77);
    if (r) *r = res;
    return out;
  }
};

// Two opens run the maker once; the first close leaves the instance in place and the second runs
// the destroyer.
TEST_F(ClientTest, TwoOpensShareOneInstanceUntilTheSecondClose) {
  db = NewController(TestDbClass());
  ASSERT_NE(db, nullptr);
  ModuleData* a = Open(5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->cls, gInstClass);
  EXPECT_EQ(Open(5), a);
  EXPECT_EQ(Log().makes, 1);
  EXPECT_EQ(Log().extra, 77);
  EXPECT_EQ(Log().seenWhileMaking, 0);
  EXPECT_EQ(Log().busyWhileMaking, 1);
  EXPECT_EQ(db->send("PInG"_fc, 5), ToWord(a));
  EXPECT_EQ(db->send("PInB"_fc, 5), 1);

  db->send("PInC"_fc, 5);
  EXPECT_EQ(Log().destroys, 0);
  EXPECT_EQ(db->send("PInG"_fc, 5), ToWord(a));
  db->send("PInC"_fc, 5);
  EXPECT_EQ(Log().destroys, 1);
  EXPECT_EQ(db->send("PInG"_fc, 5), 0);
  EXPECT_EQ(db->send("PInB"_fc, 5), 0);

  // Opened again, the key gets a new instance.
  EXPECT_NE(Open(5), nullptr);
  EXPECT_EQ(Log().makes, 2);
  db->send("PInC"_fc, 5);
}

TEST_F(ClientTest, AFailingMakeLeavesNothingAndTheNextOpenTriesAgain) {
  db = NewController(TestDbClass());
  Log().failWith = -5;
  intptr_t r = 0;
  EXPECT_EQ(Open(9, &r), nullptr);
  EXPECT_EQ(r, -5);
  EXPECT_EQ(db->send("PInB"_fc, 9), 0);
  EXPECT_EQ(db->send("PInG"_fc, 9), 0);

  Log().failWith = 0;
  EXPECT_NE(Open(9, &r), nullptr);
  EXPECT_EQ(r, 0);
  // The failed attempt counts as well, yet the destroyer runs once: a failed make leaves nothing
  // to destroy.
  EXPECT_EQ(Log().makes, 2);
  db->send("PInC"_fc, 9);
  EXPECT_EQ(Log().destroys, 1);
}

TEST_F(ClientTest, ClosingAKeyNotOpenIsAnInternalErrorAndChangesNothing) {
  db = NewController(TestDbClass());
  DebugSetQuiet(true);
  long before = DebugCount();
  db->send("PInC"_fc, 3);
  EXPECT_EQ(DebugCount(), before + 1);
  EXPECT_EQ(db->send("PInB"_fc, 3), 0);
  EXPECT_EQ(Log().destroys, 0);
  DebugSetQuiet(false);
}

TEST_F(ClientTest, SetRecordKeepsTheControllersWordsAndNeedsAnOpenCount) {
  db = NewController(TestDbClass());
  ModuleData* a = Open(4);
  DbInstance rec{};
  // The record carries the present instance and the count of the single open, so storing it alters
  // just word 2.
  rec.w[kDbInstObject] = ToWord(a);
  rec.w[kDbInstCount] = 1;
  rec.w[2] = 42;
  db->send("PmIS"_fc, 4, &rec);
  EXPECT_EQ(db->send("PInG"_fc, 4), ToWord(a));

  DebugSetQuiet(true);
  long before = DebugCount();
  // Its count is 0, so the set must report an error and leave key 8 closed.
  DbInstance none{};
  none.w[2] = 43;
  db->send("PmIS"_fc, 8, &none);
  EXPECT_EQ(DebugCount(), before + 1);
  EXPECT_EQ(db->send("PInB"_fc, 8), 0);
  DebugSetQuiet(false);

  // The destroyer gets the record as last set.
  db->send("PInC"_fc, 4);
  EXPECT_EQ(Log().destroyedWord, 42);
}

TEST_F(ClientTest, AControllerTakesItsModuleOrMakesIt) {
  db = NewController(TestDbClass());
  EXPECT_EQ(db->send("SdRR"_fc), mod);
  EXPECT_EQ(db->send("SdMS"_fc), intptr_t(kModSig));
  EXPECT_EQ(db->send("PGTy"_fc), ToWord(store));
  EXPECT_EQ(store->send("TSGM"_fc, kModSig), ToWord(db));
  EXPECT_EQ(store->send("TSDM"_fc, kModSig), mod);

  // The store has no module under this sig, so setting up the second controller has to create one.
  TestSig() = kNewSig;
  EXPECT_EQ(store->send("TSDM"_fc, kNewSig), kAlmoNoKey);
  ModuleData* other = NewController(TestDbClass());
  int32_t made = int32_t(other->send("SdRR"_fc));
  EXPECT_GT(made, 0);
  EXPECT_EQ(store->send("TSDM"_fc, kNewSig), made);
  EXPECT_EQ(store->send("TSGM"_fc, kNewSig), ToWord(other));

  // A controller that goes leaves the sig free for another.
  other->send("Dspo"_fc);
  EXPECT_EQ(store->send("TSGM"_fc, kNewSig), 0);
  other = NewController(TestDbClass());
  // The module outlives its controller: the next one gets the same refnum instead of a new module.
  EXPECT_EQ(other->send("SdRR"_fc), made);
  other->send("Dspo"_fc);
}

TEST_F(ClientTest, AnOpenKeyKeepsItsRecordBusyAndTheStoreClosingDisposesTheController) {
  db = NewController(TestDbClass());
  int32_t dl = NewDL();
  EXPECT_EQ(store->send("TSTB"_fc, dl), 0);
  // The key is the record's own refnum, so 'TSTB' on that record answers kAlmoBusy until the
  // close.
  Open(dl);
  EXPECT_EQ(store->send("TSTB"_fc, dl), kAlmoBusy);
  db->send("PInC"_fc, dl);
  EXPECT_EQ(store->send("TSTB"_fc, dl), 0);

  EXPECT_EQ(Log().disposed, 0);
  store->send("Dspo"_fc);
  // Closing the store disposed the controller too, so both pointers are cleared to keep TearDown
  // from using them.
  store = nullptr;
  EXPECT_EQ(Log().disposed, 1);
  db = nullptr;
}

// ---- Modeler ----

constexpr uint32_t kClaimed = "Qury"_fc;

// A responder of the module's pool: claims kClaimed and answers p plus its first further word.
struct Responder {
  static void findResponder(ModuleData* self, ModuleData*, ModuleData*, ModuleData** responder, int* found,
                            uint32_t sel) {
    // A responder already found is left in place, so the first to claim the selector wins.
    if (sel != kClaimed || *responder) return;
    *responder = self;
    *found = 1;
  }
  static intptr_t query(ModuleData*, ModuleData* store, ModuleData* modeler, intptr_t p, intptr_t a0) {
    // Answers -1 when either object is missing, so the 42 expected below (40 + 2) also shows that
    // both were passed.
    return store && modeler ? p + a0 : -1;
  }
};

ClassData* ModelerTestClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gModelerClass);
    ModDefine(cls, "Setu"_fc, Hnd<testSetup<ModelerTestClass>>);
  }
  return cls;
}

TEST_F(ClientTest, ModelerRoutesToTheResponderThatClaimsTheSelector) {
  db = NewController(ModelerTestClass());
  ASSERT_NE(db, nullptr);
  ClassData* rc = Subclass(Root());
  ModDefine(rc, "FdRs"_fc, Hnd<Responder::findResponder>);
  ModDefine(rc, kClaimed, Hnd<Responder::query>);
  ModuleData* responder = NewOf(rc);
  responder->send("poAd"_fc, intptr_t(kModSig));

  EXPECT_EQ(db->send("PmFR"_fc, 40, kClaimed, 2), 42);
  EXPECT_EQ(db->send("PmFR"_fc, 40, "Othr"_fc, 2), kDbNoResponder);
  responder->send("Dspo"_fc);
  // Disposing the responder takes it out of the pool, so the same question now finds none.
  EXPECT_EQ(db->send("PmFR"_fc, 40, kClaimed, 2), kDbNoResponder);

  // The provider object it follows.
  ModuleData* provider = NewOf(Root());
  EXPECT_EQ(db->send("PmGP"_fc), 0);
  db->send("PmSt"_fc, store, provider);
  EXPECT_EQ(db->send("PmGP"_fc), ToWord(provider));
  // 'PmEd' with an object other than the provider changes nothing; naming the provider clears it.
  db->send("PmEd"_fc, db);
  EXPECT_EQ(db->send("PmGP"_fc), ToWord(provider));
  db->send("PmEd"_fc, provider);
  EXPECT_EQ(db->send("PmGP"_fc), 0);
  provider->send("Dspo"_fc);
}

}  // namespace

// ---- Opens from several threads ----

namespace threaded {

std::atomic<int> making{0};
TSynch* release = nullptr;
std::atomic<ModuleData*> opened[2];
std::atomic<int> done{0};

intptr_t slowMake(ModuleData*, intptr_t key, DbInstance* rec) {
  // Counted before blocking, so the test can tell that a make is under way.
  ++making;
  release->Block();
  // This pass goes to the handler above testMake, so Log().makes stays unchanged and the test
  // counts with making. The destroyer is inherited and still logs.
  return TestDbClass()->pass("PmIM"_fc, key, rec);
}

// The users of key's gate: 2 once a second opener waits at it.
intptr_t gateUsers(ModuleData* self, intptr_t key) {
  intptr_t state = 0;
  if (!DbDataOf(self)->blockStates->LookupOwn(key, &state)) return 0;
  return FromWord<TBlockState*>(state)->Usage();
}

ClassData* SlowDbClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(TestDbClass());
    ModDefine(cls, "PmIM"_fc, Hnd<slowMake>);
    ModDefine(cls, "Usrs"_fc, Hnd<gateUsers>);
  }
  return cls;
}

// Opens key 6 of the controller from a thread of its own.
intptr_t opener(const intptr_t* w) {
  auto* db = FromWord<ModuleData*>(w[0]);
  int slot = int(w[1]);
  ReleaseFork(0);
  ModuleData* out = nullptr;
  // A slot left null means the open failed. It is filled before done rises, so done == 2 means
  // both slots are final.
  if (db->send("PInO"_fc, 6, &out) == 0) opened[slot] = out;
  ++done;
  return 0;
}

}  // namespace threaded

TEST_F(ClientTest, AnOpenFromAnotherThreadWaitsForTheMakeAndSharesItsInstance) {
  using namespace threaded;
  TSynch gate;
  release = &gate;
  making = 0;
  done = 0;
  opened[0] = opened[1] = nullptr;
  db = NewController(SlowDbClass());
  // Taken before the forks; waiting for the count to fall back to it keeps gate alive until both
  // openers have left.
  int base = thdCountThreads();

  Fork(kThUtility, nullptr, opener, db, 0);
  ASSERT_TRUE(ServeUntil([] { return making.load() == 1; }));
  EXPECT_EQ(db->send("PInG"_fc, 6), 0);
  EXPECT_EQ(db->send("PInB"_fc, 6), 1);
  Fork(kThUtility, nullptr, opener, db, 1);
  // The make is held until the second opener is at the gate. Released sooner, that open could
  // arrive after the make, and the wait would go untested.
  ASSERT_TRUE(ServeUntil([&] { return db->send("Usrs"_fc, 6) == 2; }));
  EXPECT_EQ(making.load(), 1);
  gate.SignalAll();
  ASSERT_TRUE(ServeUntil([&] { return done.load() == 2 && thdCountThreads() == base; }));

  EXPECT_EQ(making.load(), 1);
  ASSERT_NE(opened[0].load(), nullptr);
  EXPECT_EQ(opened[1].load(), opened[0].load());
  EXPECT_EQ(db->send("PInG"_fc, 6), ToWord(opened[0].load()));
  // Both opens were counted, so it takes two closes to reach the destroyer.
  db->send("PInC"_fc, 6);
  db->send("PInC"_fc, 6);
  EXPECT_EQ(Log().destroys, 1);
  // gate ends with this function, so the global must not go on pointing at it.
  release = nullptr;
}
