// Class building at load: module libraries loaded in either order.
#include "kernel_fixture.h"

namespace {

// Makes an object of the class, asks its name number and disposes it; -1 means no such class,
// which cannot be mistaken for the 1 and 2 the modules answer.
intptr_t nameOf(uint32_t sig) {
  ClassData* k = SpineLookup(sig);
  if (!k) return -1;
  ModuleData* o = NewOf(k);
  intptr_t r = o->send("Name"_fc);
  o->send("Dspo"_fc);
  return r;
}

TEST_F(KernelTest, BuiltInClassesExist) {
  for (uint32_t sig : {"@roo"_fc, "@cde"_fc, "@cls"_fc, "@mcl"_fc, "@boo"_fc, "@ ui"_fc, "@cat"_fc, "@Qit"_fc})
    EXPECT_NE(SpineLookup(sig), nullptr) << std::hex << sig;
  EXPECT_EQ(gModuleUIClass, SpineLookup("@ ui"_fc));
  EXPECT_EQ(ModCntPool("boot"_fc), 0);  // every boot object has run and gone
}

TEST_F(KernelTest, ChildLoadedBeforeParentIsBuiltWhenParentAppears) {
  ASSERT_EQ(DLLoadLib(TMOD_CHILD_A), 0);
  EXPECT_EQ(SpineLookup("TCa1"_fc), nullptr);
  EXPECT_EQ(ModCntPool("boot"_fc), 1);  // the child's boot object waits
  ASSERT_EQ(DLLoadLib(TMOD_PARENT_A), 0);
  // Loading the parent also ran the waiting child boot, so both classes can be looked up with no
  // further call.
  ClassData* p = SpineLookup("TPa1"_fc);
  ClassData* c = SpineLookup("TCa1"_fc);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->superclass, p);
  EXPECT_EQ(nameOf("TPa1"_fc), 1);
  EXPECT_EQ(nameOf("TCa1"_fc), 2);
  EXPECT_EQ(ModCntPool("boot"_fc), 0);
}

// The parent is loaded first here, so the child's class is there right after its load and no boot
// object is left waiting.
TEST_F(KernelTest, MakeBootAfterParentExistsRunsAtOnce) {
  ASSERT_EQ(DLLoadLib(TMOD_PARENT_B), 0);
  ASSERT_NE(SpineLookup("TPb1"_fc), nullptr);
  ASSERT_EQ(DLLoadLib(TMOD_CHILD_B), 0);
  ClassData* c = SpineLookup("TCb1"_fc);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->superclass, SpineLookup("TPb1"_fc));
  EXPECT_EQ(nameOf("TCb1"_fc), 2);
  EXPECT_EQ(ModCntPool("boot"_fc), 0);
}

TEST_F(KernelTest, ClassDisposalTakesSubclassesAlong) {
  // Class objects outlive their disposal, as module globals hold them.
  static ClassData* p = Subclass(Root());
  static ClassData* c = Subclass(p);
  // Read before the disposal, as the lookups below need the codes afterwards.
  uint32_t ps = p->sig, cs = c->sig;
  DebugExpect expect;
  p->send("Dspo"_fc);
  EXPECT_EQ(expect.Count(), 0);
  EXPECT_EQ(SpineLookup(ps), nullptr);
  EXPECT_EQ(SpineLookup(cs), nullptr);
}

}  // namespace
