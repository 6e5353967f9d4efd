// Pools and broadcasts on one thread, and posts to the thread's own queue.
#include <vector>

#include "kernel_fixture.h"

namespace {

std::vector<ModuleData*> gHeard;
ClassData* gMember;
ModuleData* gVictim;

void memberHear(ModuleData* self, intptr_t) { gHeard.push_back(self); }
void memberKill(ModuleData* self) {
  gHeard.push_back(self);
  if (gVictim) {
    ModuleData* v = gVictim;
    gVictim = nullptr;
    v->send("Dspo"_fc);
  }
}

struct PoolTest : KernelTest {
  void SetUp() override {
    KernelTest::SetUp();
    if (!gMember) {
      gMember = Subclass(Root());
      ModDefine(gMember, "Hear"_fc, Hnd<memberHear>);
      ModDefine(gMember, "Kill"_fc, Hnd<memberKill>);
    }
    gHeard.clear();
  }
  std::vector<ModuleData*> Join(intptr_t pool, int n) {
    std::vector<ModuleData*> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(NewOf(gMember));
      v.back()->send("poAd"_fc, pool);
    }
    return v;
  }
  static void DisposeAll(const std::vector<ModuleData*>& v) {
    for (ModuleData* m : v) m->send("Dspo"_fc);
  }
};

TEST_F(PoolTest, BroadcastsReachMembersNewestFirst) {
  const intptr_t pool = "Tbc1"_fc;
  auto m = Join(pool, 3);
  TransThread(pool, "Hear"_fc, 1);
  EXPECT_EQ(gHeard, (std::vector<ModuleData*>{m[2], m[1], m[0]}));
  gHeard.clear();
  TransBlock(pool, "Hear"_fc, 1);
  EXPECT_EQ(gHeard, (std::vector<ModuleData*>{m[2], m[1], m[0]}));

  // 'Enum' picks the n-th member in delivery order.
  int n = 2;
  ModuleData* out = nullptr;
  TransBlock(pool, "Enum"_fc, &n, &out);
  EXPECT_EQ(out, m[1]);

  // TransPost runs nothing until the thread's queue is served.
  gHeard.clear();
  TransPost(pool, "Hear"_fc, 1);
  EXPECT_TRUE(gHeard.empty());
  Thread()->spineQFlush();
  EXPECT_EQ(gHeard.size(), 3u);

  // The pool disappears with its last member and comes back anew.
  for (ModuleData* x : m) x->send("poRm"_fc, pool);
  EXPECT_EQ(ModCntPool(pool), 0);
  m[0]->send("poAd"_fc, pool);
  EXPECT_EQ(ModCntPool(pool), 1);
  DisposeAll(m);
}

TEST_F(PoolTest, MemberDisposedDuringBroadcastIsSkipped) {
  const intptr_t pool = "Tbc2"_fc;
  auto m = Join(pool, 3);
  gVictim = m[1];  // the first member visited (m[2]) disposes the next one
  TransBlock(pool, "Kill"_fc);
  EXPECT_EQ(gHeard, (std::vector<ModuleData*>{m[2], m[0]}));
  DisposeAll({m[0], m[2]});
}

TEST_F(PoolTest, LargePoolSnapshotAllocates) {
  const intptr_t pool = "Tbc3"_fc;
  for (int n : {199, 201}) {
    auto m = Join(pool, n);
    gHeard.clear();
    TransThread(pool, "Hear"_fc, 0);
    EXPECT_EQ(gHeard.size(), size_t(n));
    DisposeAll(m);
    EXPECT_EQ(ModCntPool(pool), 0);
  }
}

TEST_F(PoolTest, CoalescedAndReplacedPosts) {
  ModuleData* o = NewOf(gMember);
  TThread* t = Thread();
  o->post("Hear"_fc, 1, 2);
  o->post(PostTypes{kPostCoalesce | 2}, "Hear"_fc, 1, 2);  // equal first two words: nothing added
  EXPECT_EQ(t->spineQCount(), 1u);
  o->post(PostTypes{kPostCoalesce | 2}, "Hear"_fc, 1, 3);  // differs: added
  EXPECT_EQ(t->spineQCount(), 2u);
  o->post(PostTypes{kPostCoalesce | kPostReplace | 1}, "Hear"_fc, 1, 9);  // replaces the first match
  EXPECT_EQ(t->spineQCount(), 2u);
  auto* front = static_cast<TSpineMsg*>(t->spineQ_.At(0));
  EXPECT_EQ(front->words[1], 9);
  t->spineQFlush();
  EXPECT_EQ(gHeard.size(), 2u);
  // A post to a disposed object is dropped.
  o->send("Dspo"_fc);
  o = NewOf(gMember);
  o->post("Hear"_fc, 1);
  o->send("Dspo"_fc);  // voids the queued message
  gHeard.clear();
  t->spineQFlush();
  EXPECT_TRUE(gHeard.empty());
}

}  // namespace
