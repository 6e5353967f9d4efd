// Objects, classes, sends, pass, clone and disposal on one thread.
#include <vector>

#include "kernel_fixture.h"

namespace {

int32_t sliceOf(int32_t size) { return kSliceStateSize + (size + kSliceAlign - 1) / kSliceAlign * kSliceAlign; }

TEST_F(KernelTest, SubclassLayoutAndMetaclass) {
  struct Case {
    int cd, id;
  };
  const Case cases[] = {{1, 1}, {0, 0}, {8, 8}, {9, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cd " << c.cd << " id " << c.id);
    ClassData* k = Subclass(Root(), c.cd, c.id);
    EXPECT_EQ(k->instanceSize, kModHeaderSize + sliceOf(c.id));
    EXPECT_EQ(k->cls->instanceSize, kClassObjectSize + sliceOf(c.cd));
    EXPECT_EQ(k->sliceOffset, kModHeaderSize + kSliceStateSize);
    EXPECT_EQ(k->cls->sliceOffset, kClassObjectSize + kSliceStateSize);
    EXPECT_EQ(k->sliceOffset % 8, 0);
    // A grandchild's slice follows the child's.
    ClassData* g = Subclass(k, 4, 4);
    EXPECT_EQ(g->sliceOffset, k->instanceSize + kSliceStateSize);
    EXPECT_EQ(g->instanceSize, k->instanceSize + sliceOf(4));
    EXPECT_EQ(g->cls->sliceOffset, k->cls->instanceSize + kSliceStateSize);
  }
  ClassData* arx = Subclass(Root(), 0, 0, "@ARX"_fc);
  EXPECT_EQ(arx->cls->sig, "?ARX"_fc);
  EXPECT_EQ(SpineLookup("@ARX"_fc), arx);
  EXPECT_EQ(FromWord<ClassData*>(arx->send("GScs"_fc)), Root());
  EXPECT_EQ(arx->send("GCSg"_fc), "@ARX"_fc);
  EXPECT_EQ(Root()->cls->sig, "?roo"_fc);
}

intptr_t sum10(ModuleData*, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
               intptr_t h, intptr_t i, intptr_t j) {
  return 1000 + a + b + c + d + e + f + g + h + i + j;
}

ClassData* gPassChild;
intptr_t childSum(ModuleData*, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
                  intptr_t h, intptr_t i, intptr_t j) {
  return gPassChild->pass("Sum "_fc, a, b, c, d, e, f, g, h, i, j) + 1;
}

uint32_t gDefaultSel;
std::vector<intptr_t> gDefaultWords;
intptr_t defaultHandler(ModuleData*, uint32_t sel, intptr_t* words) {
  gDefaultSel = sel;
  gDefaultWords.assign(words, words + kMsgWords);
  return 77;
}

intptr_t seven(ModuleData*) { return 7; }

TEST_F(KernelTest, SendsLookupsAndPass) {
  ClassData* p = Subclass(Root());
  ClassData* c = Subclass(p);
  ModDefine(p, "Ping"_fc, Hnd<seven>);
  ModDefine(p, "Sum "_fc, sum10);
  ModuleData* po = NewOf(p);
  ModuleData* co = NewOf(c);

  // Undefined anywhere, no default: 0 and nothing runs.
  EXPECT_EQ(po->send("Nope"_fc, 1, 2), 0);
  // Inherited through the parent's table.
  EXPECT_EQ(co->send("Ping"_fc), 7);
  EXPECT_NE(co->send("LkUp"_fc, "Ping"_fc), 0);

  // A null handler hides the inherited one.
  c->send("Defn"_fc, "Ping"_fc, nullptr);
  EXPECT_EQ(co->send("Ping"_fc), 0);
  EXPECT_EQ(co->send("LkUp"_fc, "Ping"_fc), 0);
  EXPECT_EQ(c->send("FdKy"_fc, "Ping"_fc), 0);
  EXPECT_EQ(po->send("Ping"_fc), 7);
  EXPECT_EQ(p->send("FdKy"_fc, "Ping"_fc), ToWord(Hnd<seven>));

  // pass reaches the superclass's handler with the same words.
  gPassChild = c;
  ModDefine(c, "Sum "_fc, childSum);
  EXPECT_EQ(co->send("Sum "_fc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 1000 + 55 + 1);

  // '----' gets the selector and all ten words.
  ModDefine(p, "----"_fc, Hnd<defaultHandler>);
  EXPECT_EQ(co->send("Zzzz"_fc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 77);
  EXPECT_EQ(gDefaultSel, "Zzzz"_fc);
  EXPECT_EQ(gDefaultWords, (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // An instance's own method table still inherits from its class.
  {
    DebugExpect quiet;
    co->send("Defn"_fc, "Own "_fc, Hnd<seven>);
  }
  EXPECT_EQ(co->send("Own "_fc), 7);
  EXPECT_EQ(co->send("Sum "_fc), 1000 + 1);
  ModuleData* other = NewOf(c);
  EXPECT_EQ(other->send("Own "_fc), 77);  // other instances reach the default handler
  other->send("Dspo"_fc);

  co->send("Dspo"_fc);
  po->send("Dspo"_fc);
}

// A class whose instances count their teardowns and may refuse clones.
struct Counted {
  int value;
  int refuse;
};
ClassData* gCounted;
int gDisposed;
intptr_t countedSetu(ModuleData* self, int value, int refuse) {
  auto* d = SliceOf<Counted>(self, gCounted);
  d->value = value;
  d->refuse = refuse;
  SliceState(self, gCounted) |= kSliceSetUp;
  return 0;
}
intptr_t countedDspo(ModuleData* self) {
  ++gDisposed;
  SliceState(self, gCounted) |= kSliceTornDown;
  return gCounted->pass("Dspo"_fc);
}
intptr_t countedClone(ModuleData*, ModuleData* source) { return SliceOf<Counted>(source, gCounted)->refuse; }

TEST_F(KernelTest, CloneAndDisposal) {
  gCounted = Subclass(Root(), 0, sizeof(Counted));
  ModDefine(gCounted, "Setu"_fc, Hnd<countedSetu>);
  ModDefine(gCounted, "Dspo"_fc, Hnd<countedDspo>);
  ModDefine(gCounted, "ClFu"_fc, Hnd<countedClone>);

  ModuleData* a = NewOf(gCounted);
  a->send("Setu"_fc, 42, 0);
  ModuleData* copy = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(a->send("Clne"_fc, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SliceOf<Counted>(copy, gCounted)->value, 42);
  EXPECT_EQ(copy->flags & kModAllocated, kModAllocated);

  // A refused clone: the copy is disposed and the out-pointer stays null.
  ModuleData* b = NewOf(gCounted);
  b->send("Setu"_fc, 5, 1);
  gDisposed = 0;
  ModuleData* refused = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(b->send("Clne"_fc, &refused), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(gDisposed, 1);

  // A second 'Dspo' is one report and tears nothing down again.
  ModuleData* embedded = NewOf(gCounted);
  embedded->send("MdFl"_fc, 0, kModAllocated);  // not freed by its disposal
  embedded->send("Setu"_fc, 1, 0);
  gDisposed = 0;
  embedded->send("Dspo"_fc);
  EXPECT_EQ(gDisposed, 1);
  EXPECT_TRUE(embedded->flags & kModDisposed);
  {
    DebugExpect expect;
    EXPECT_EQ(embedded->send("Dspo"_fc), 0);
    EXPECT_EQ(expect.Count(), 1);
  }
  EXPECT_EQ(gDisposed, 1);
  EXPECT_EQ(embedded->send("Setu"_fc, 9, 9), 0);  // sends to a disposed object run nothing
  MemFree(embedded);

  // A slice set up but never torn down is reported at final disposal.
  ClassData* sloppy = Subclass(Root(), 0, 4);
  ModuleData* s = NewOf(sloppy);
  SliceState(s, sloppy) |= kSliceSetUp;
  {
    DebugExpect expect;
    s->send("Dspo"_fc);
    EXPECT_EQ(expect.Count(), 1);
  }

  a->send("Dspo"_fc);
  copy->send("Dspo"_fc);
  b->send("Dspo"_fc);
}

intptr_t gWarned;
void watcherWarn(ModuleData*, ModuleData* gone) { gWarned = ToWord(gone); }

TEST_F(KernelTest, PoolsOnOneObjectAndWatchers) {
  ClassData* k = Subclass(Root());
  ModuleData* o = NewOf(k);
  const intptr_t pool = "Tpl1"_fc;
  EXPECT_EQ(ModCntPool(pool), 0);
  o->send("poAd"_fc, pool);
  EXPECT_EQ(o->send("poTs"_fc, pool), pool);
  EXPECT_EQ(ModCntPool(pool), 1);
  o->send("poSt"_fc, pool, 0);
  EXPECT_EQ(o->send("poTs"_fc, pool), 0);
  EXPECT_EQ(ModCntPool(pool), 0);
  o->send("poAd"_fc, pool);
  EXPECT_EQ(ModCntPool(pool), 1);

  // A watcher joins the pool keyed by the object's address and hears 'DWrn'.
  ClassData* wk = Subclass(Root());
  ModDefine(wk, "DWrn"_fc, Hnd<watcherWarn>);
  ModuleData* w = NewOf(wk);
  w->send("poAd"_fc, o);
  gWarned = 0;
  o->send("Dspo"_fc);
  EXPECT_EQ(gWarned, ToWord(o));
  EXPECT_EQ(ModCntPool(pool), 0);    // disposal leaves every pool
  EXPECT_EQ(ModCntPool(ToWord(o)), 0);  // and its watcher pool is gone
  w->send("Dspo"_fc);
}

}  // namespace
