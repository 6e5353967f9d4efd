/*
 * Checks the growing byte buffer TPCMemory and the ordered key table TPCDict. The buffer tests
 * walk one object through inline storage, heap storage, shrinking and copying, and compare its
 * bytes after each step. Allocation failures are provoked through HIOSetAllocFault, whose hook
 * refuses a request by returning nonzero and has to be cleared again at the end. The table tests
 * cover index order, lookup by key and by value, and the fallback to a parent table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hostio/errmap.h"
#include "hostio/pcmemory.h"

using namespace hostio;

namespace {

// Tests the half-open range from up to but not including to; an empty range counts as matching.
bool AllBytes(const void* p, size_t from, size_t to, unsigned char v) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = from; i < to; ++i)
    if (b[i] != v) return false;
  return true;
}

TEST(PCMemoryTest, GrowsInlineThenOnTheHeapAndStaysThere) {
  TPCMemory m;
  EXPECT_EQ(m.GetPriority(), 2);
  EXPECT_EQ(m.SetSize(0), 0);
  EXPECT_EQ(m.GetSize(), 0u);
  EXPECT_TRUE(m.IsInline());
  EXPECT_TRUE(AllBytes(m.MemPtr(), 0, 8, 0));

  ASSERT_EQ(m.SetSize(1000), 0);
  EXPECT_TRUE(m.IsInline());
  std::memset(m.MemPtr(), 0xAB, 1000);
  // One step past the inline capacity: the 1000 bytes written above must move along and the 25 new
  // ones read zero.
  ASSERT_EQ(m.SetSize(1025), 0);
  EXPECT_FALSE(m.IsInline());
  EXPECT_TRUE(AllBytes(m.MemPtr(), 0, 1000, 0xAB));
  EXPECT_TRUE(AllBytes(m.MemPtr(), 1000, 1025, 0));

  ASSERT_EQ(m.SetSize(10, 5), 0);
  // Shrinking to 10 bytes does not bring the data back inline.
  EXPECT_FALSE(m.IsInline());
  EXPECT_EQ(m.GetSize(), 10u);
  EXPECT_EQ(m.GetPriority(), 5);
  ASSERT_EQ(m.SetSize(3000), 0);  // all growth is zero, also inside the 16-byte block
  EXPECT_TRUE(AllBytes(m.MemPtr(), 0, 10, 0xAB));
  // Bytes 10 to 999 held 0xAB before the shrink, so zeros here prove that regrowth does not
  // uncover old contents.
  EXPECT_TRUE(AllBytes(m.MemPtr(), 10, 3000, 0));

  TPCMemory copy(m);
  EXPECT_EQ(copy.GetSize(), 3000u);
  EXPECT_EQ(copy.GetPriority(), 5);
  EXPECT_TRUE(AllBytes(copy.MemPtr(), 0, 10, 0xAB));
  copy.Zero();
  EXPECT_TRUE(AllBytes(copy.MemPtr(), 0, 3000, 0));
  copy.Reset();
  EXPECT_EQ(copy.GetSize(), 0u);

  EXPECT_EQ(m.SetFlags(0x5, 0), 0x5);
  // The first argument is set and the second cleared: 5 with 2 added is 7, less 1 is 6.
  EXPECT_EQ(m.SetFlags(0x2, 0x1), 0x6);
}

TEST(PCMemoryTest, AllocBufferTakesTheLargestSizeItCanGet) {
  TPCMemory m;
  // The two bounds may come in either order; the larger one is tried first.
  EXPECT_EQ(m.AllocBuffer(4096, 65536, 4096), 65536u);
  EXPECT_EQ(m.CheckError(), 0);
  EXPECT_TRUE(AllBytes(m.MemPtr(), 0, 65536, 0));

  EXPECT_EQ(m.AllocBuffer(5000, 4097, 4096), 0u);  // 5000 lowers to 4096 < 4097
  EXPECT_EQ(m.CheckError(), -3101);
  EXPECT_EQ(m.AllocBuffer(1, 100, 0), 0u);
  EXPECT_EQ(m.CheckError(), -3101);

  HIOSetAllocFault([](size_t size) { return int(size > 8192); });
  // Requests above 8192 fail here, so the size comes down from 65536 in steps of 4096 until 8192
  // is granted.
  EXPECT_EQ(m.AllocBuffer(65536, 4096, 4096), 8192u);
  EXPECT_EQ(m.CheckError(), 0);
  EXPECT_EQ(m.SetSize(100000), -3100);
  EXPECT_EQ(m.GetSize(), 8192u);  // unchanged by the failure
  HIOSetAllocFault([](size_t size) { return int(size > 100); });
  // Even the smallest size, 4096, is above 100, so this is an allocation failure, -3100, not the
  // -3101 of unusable arguments.
  EXPECT_EQ(m.AllocBuffer(4096, 65536, 4096), 0u);
  EXPECT_EQ(m.CheckError(), -3100);
  HIOSetAllocFault(nullptr);
}

TEST(PCDictTest, DefineUndefineAndOrder) {
  TPCDict d;
  d.Define(5, 50);
  d.Define(6, 60);
  d.Undefine(5);
  EXPECT_EQ(d.GetCount(), 1);
  EXPECT_EQ(d.GetIndKey(0), 6);
  EXPECT_EQ(d.GetIndData(0), 60);
  // An index past the last entry reads 0 rather than failing.
  EXPECT_EQ(d.GetIndKey(1), 0);

  d.Define(5, 50);
  // Defining an existing key replaces its data in place: the count stays 2 and the key keeps index
  // 1.
  d.Define(5, 70);
  EXPECT_EQ(d.GetCount(), 2);
  EXPECT_EQ(d.Lookup(5), 70);
  EXPECT_EQ(d.LookupKeydex(5), 1);
  EXPECT_EQ(d.Find(60), 6);
  EXPECT_EQ(d.Find(99), 0);
  d.Define(8, 60);
  EXPECT_EQ(d.Find(60), 8);  // the last defined
  d.Undefine(42);
  EXPECT_EQ(d.GetCount(), 3);

  for (int i = 100; i < 300; ++i) d.Define(i, i * 2);
  EXPECT_EQ(d.GetCount(), 203);
  EXPECT_EQ(d.Lookup(299), 598);
  for (int i = 100; i < 300; ++i) d.Undefine(i);
  EXPECT_EQ(d.GetCount(), 3);
  EXPECT_EQ(d.Lookup(6), 60);

  d.Reset();
  EXPECT_EQ(d.GetCount(), 0);
  EXPECT_EQ(d.Lookup(6), 0);
}

TEST(PCDictTest, ParentsAndPointerValues) {
  TPCDict parent, child;
  parent.Define(7, 70);
  child.SetParent(&parent);
  EXPECT_EQ(child.Lookup(7), 70);
  EXPECT_EQ(child.LookupKeydex(7), -1);
  EXPECT_EQ(child.Find(70), 0);  // this table only

  auto obj = std::make_unique<int>(3);
  // The value has to exceed 32 bits, or a table that cut pointers short would still pass.
  ASSERT_GT(reinterpret_cast<uintptr_t>(obj.get()), 0xFFFFFFFFull);
  auto key = reinterpret_cast<intptr_t>(&parent);
  child.Define(key, reinterpret_cast<intptr_t>(obj.get()));
  EXPECT_EQ(reinterpret_cast<int*>(child.Lookup(key)), obj.get());
  EXPECT_EQ(child.Find(reinterpret_cast<intptr_t>(obj.get())), key);

  TPCDict copy(child);
  // A copy points to the same parent, so key 7 is still found through it below.
  EXPECT_EQ(copy.GetParent(), &parent);
  EXPECT_EQ(reinterpret_cast<int*>(copy.Lookup(key)), obj.get());
  EXPECT_EQ(copy.Lookup(7), 70);
  TPCDict assigned;
  assigned = copy;
  EXPECT_EQ(assigned.GetCount(), 1);
}

}  // namespace
