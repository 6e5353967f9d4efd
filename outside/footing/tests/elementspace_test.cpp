// Element spaces: the stored layout byte for byte, the element operations, and
// spaces whose bytes are damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "footing/spaceimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const TMemory& m) {
  auto* p = static_cast<const uint8_t*>(m.MemPtr());
  return Bytes(p, p + m.GetSize());
}

void Load(TMemory* m, const Bytes& b) {
  ASSERT_TRUE(m->SetSize(b.size()));
  std::memcpy(m->MemPtr(), b.data(), b.size());
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// "hello" as element 1 and an empty element 2, compressed.
const Bytes kTwoElements = {
    'L', 'm', 'S', 'p', 1, 0, 0, 0,  // magic, version 1, mode 0
    0, 4, 0, 0,                      // quantum 1024
    2, 0, 0, 0, 2, 0, 0, 0,          // count 2, capacity 2
    64, 0, 0, 0, 72, 0, 0, 0,        // data start, data end
    3, 0, 0, 0,                      // first free number
    64, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0,  // slot 1: offset, size, room, in use
    72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // slot 2: empty element at the end
    'h', 'e', 'l', 'l', 'o', 0, 0, 0,
};

TEST(ElementSpaceTest, CompressedSpaceMatchesFixture) {
  TMemory m;
  ASSERT_EQ(ElementSpace::LmInit(&m, 1024, 0), 0);
  ElementSpace es(&m);
  const Bytes empty = {'L', 'm', 'S', 'p', 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(BytesOf(m), empty);
  ASSERT_EQ(es.LmAdd(5), 1);
  std::memcpy(es.LmGet(1), "hello", 5);
  ASSERT_EQ(es.LmAdd(0), 2);
  EXPECT_EQ(m.GetSize(), 1024u);  // grown by the quantum
  ASSERT_EQ(es.LmCompress(), 0);
  EXPECT_EQ(BytesOf(m), kTwoElements);

  TMemory read;
  Load(&read, kTwoElements);
  ElementSpace back(&read);
  EXPECT_EQ(back.LmValid(), 0);
  EXPECT_EQ(back.LmCount(), 2);
  EXPECT_EQ(back.LmSize(1), 5);
  EXPECT_EQ(std::memcmp(back.LmGet(1), "hello", 5), 0);
  EXPECT_EQ(back.LmSize(2), 0);
  EXPECT_EQ(back.LmTest(3), kErrBadArgument);
}

TEST(ElementSpaceTest, ElementsGrowMoveAndKeepTheirBytes) {
  TMemory m;
  ASSERT_EQ(ElementSpace::LmInit(&m, 64, 1), 0);
  ElementSpace es(&m);
  std::vector<int32_t> n;
  for (int i = 0; i < 20; ++i) {
    n.push_back(es.LmAdd(4));
    ASSERT_EQ(n.back(), i + 1);
    std::memcpy(es.LmGet(n.back()), &i, 4);
  }
  // Element 3 outgrows its room and moves; the others stay put.
  ASSERT_EQ(es.LmSet(3, 100), 0);
  EXPECT_EQ(es.LmSize(3), 100);
  auto* p = static_cast<uint8_t*>(es.LmGet(3));
  int v = 0;
  std::memcpy(&v, p, 4);
  EXPECT_EQ(v, 2);
  for (int i = 4; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
  ASSERT_EQ(es.LmSet(3, 2), 0);
  EXPECT_EQ(es.LmSize(3), 2);
  for (int i = 0; i < 20; ++i) {
    if (i == 2) continue;
    std::memcpy(&v, es.LmGet(n[i]), 4);
    EXPECT_EQ(v, i);
  }
  // Freed numbers are reused lowest first; a duplicate copies the bytes.
  EXPECT_EQ(es.LmRemove(5), 0);
  EXPECT_EQ(es.LmRemove(2), 0);
  EXPECT_EQ(es.LmTest(2), kErrBadArgument);
  EXPECT_EQ(es.LmDupe(4), 2);
  std::memcpy(&v, es.LmGet(2), 4);
  EXPECT_EQ(v, 3);
  // Swap exchanges contents under the two numbers.
  EXPECT_EQ(es.LmSwap(1, 4), 0);
  std::memcpy(&v, es.LmGet(1), 4);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(es.LmValid(), 0);
  // The packed image is what packing in place leaves, and the space stays as it was.
  const std::vector<uint8_t> before(static_cast<uint8_t*>(m.MemPtr()), static_cast<uint8_t*>(m.MemPtr()) + m.GetSize());
  TMemory image;
  ASSERT_EQ(LmImage(es, &image), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(m.MemPtr()), static_cast<uint8_t*>(m.MemPtr()) + m.GetSize()),
            before);
  ASSERT_EQ(es.LmCompress(), 0);
  ASSERT_EQ(image.GetSize(), m.GetSize());
  EXPECT_EQ(std::memcmp(image.MemPtr(), m.MemPtr(), m.GetSize()), 0);
  EXPECT_EQ(LmImage(es, nullptr), kErrBadArgument);
  EXPECT_EQ(es.LmValid(), 0);
  std::memcpy(&v, es.LmGet(20), 4);
  EXPECT_EQ(v, 19);
  EXPECT_EQ(es.LmSetParms(1024, 0), 0);
  EXPECT_EQ(es.LmSetParms(0, 0), kErrBadArgument);
}

// The slot table grows over the start of the data area: the elements in its way
// move, the space stays valid and every element keeps its bytes.
TEST(ElementSpaceTest, SlotTableGrowsOverMovedElements) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;  // added in turn, cycling, until 40 elements
    int32_t removed;              // freed after the first 10 (0: none)
  };
  const Case cases[] = {
      {"small", {4}, 0},
      {"empty elements", {0, 4, 0}, 0},
      {"one straddles the new table", {40, 300, 8}, 0},
      {"large", {1000}, 0},
      {"with a hole", {12, 0, 200}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemory m;
    ASSERT_EQ(ElementSpace::LmInit(&m, 64, 0), 0);
    ElementSpace es(&m);
    auto fill = [](int32_t n, uint32_t size) { return Bytes(size, uint8_t(n * 7 + 1)); };
    std::vector<uint32_t> sizeOf(41, 0);
    for (int32_t n = 1; n <= 40; ++n) {
      const uint32_t size = c.sizes[size_t(n - 1) % c.sizes.size()];
      ASSERT_EQ(es.LmAdd(size), n);
      sizeOf[size_t(n)] = size;
      if (size) std::memcpy(es.LmGet(n), fill(n, size).data(), size);
      if (n == 10 && c.removed) {
        ASSERT_EQ(es.LmRemove(c.removed), 0);
        ASSERT_EQ(es.LmAdd(sizeOf[size_t(c.removed)]), c.removed);
        if (sizeOf[size_t(c.removed)])
          std::memcpy(es.LmGet(c.removed), fill(c.removed, sizeOf[size_t(c.removed)]).data(), sizeOf[size_t(c.removed)]);
      }
      ASSERT_EQ(es.LmValid(), 0) << n;
      for (int32_t k = 1; k <= n; ++k) {
        uint32_t size = 0;
        const auto* p = static_cast<const uint8_t*>(es.LmGet(k, &size));
        ASSERT_NE(p, nullptr) << k;
        ASSERT_EQ(size, sizeOf[size_t(k)]) << k;
        EXPECT_EQ(Bytes(p, p + size), fill(k, size)) << n << " " << k;
      }
    }
    ASSERT_EQ(es.LmCompress(), 0);
    EXPECT_EQ(es.LmValid(), 0);
  }
}

// An empty element may sit at the data end; freeing the element before it
// must not leave it past the end (where every read would call it damaged).
TEST(ElementSpaceTest, EmptyElementsOutliveTheirNeighbours) {
  struct Case {
    const char* name;
    bool fromFixture;  // start from the stored form, else build it
    bool grow;         // element 1 grows in place first
    bool collect;      // free element 1 by collecting, else by removing
  };
  const Case cases[] = {
      {"built, removed", false, false, false},
      {"built, grown, removed", false, true, false},
      {"built, collected", false, false, true},
      {"stored, removed", true, false, false},
      {"stored, collected", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemory m;
    ElementSpace es(&m);
    if (c.fromFixture) {
      Load(&m, kTwoElements);
    } else {
      ASSERT_EQ(ElementSpace::LmInit(&m, 1024, 0), 0);
      ASSERT_EQ(es.LmAdd(8), 1);
      ASSERT_EQ(es.LmAdd(0), 2);
    }
    if (c.grow) {
      ASSERT_EQ(es.LmSet(1, 100), 0);
    }
    if (c.collect) {
      ASSERT_EQ(es.LmUnmark(), 0);
      ASSERT_EQ(es.LmMark(2), 1);
      EXPECT_EQ(es.LmCollect(), 1);
    } else {
      ASSERT_EQ(es.LmRemove(1), 0);
    }
    EXPECT_EQ(es.LmTest(2), 0);
    EXPECT_EQ(es.LmSize(2), 0);
    EXPECT_EQ(es.LmValid(), 0);
    // The space stays usable: a new element takes number 1 and keeps its bytes.
    ASSERT_EQ(es.LmAdd(4), 1);
    std::memcpy(es.LmGet(1), "abcd", 4);
    EXPECT_EQ(es.LmValid(), 0);
    EXPECT_EQ(es.LmTest(2), 0);
    EXPECT_EQ(std::memcmp(es.LmGet(1), "abcd", 4), 0);
  }
}

TEST(ElementSpaceTest, MarkAndCollectFreeTheUnmarked) {
  TMemory m;
  ASSERT_EQ(ElementSpace::LmInit(&m, 1024, 0), 0);
  ElementSpace es(&m);
  for (int i = 0; i < 5; ++i) ASSERT_GT(es.LmAdd(8), 0);
  EXPECT_EQ(es.LmMark(1), 1);
  EXPECT_EQ(es.LmMark(1), 0);
  EXPECT_EQ(es.LmMark(4), 1);
  EXPECT_EQ(es.LmMark(9), kErrBadArgument);
  EXPECT_EQ(es.LmCollect(), 3);
  EXPECT_EQ(es.LmTest(1), 0);
  EXPECT_EQ(es.LmTest(2), kErrBadArgument);
  EXPECT_EQ(es.LmCount(), 4);  // the free tail is trimmed
  EXPECT_EQ(es.LmUnmark(), 0);
  EXPECT_EQ(es.LmMark(4), 1);
  EXPECT_EQ(es.LmValid(), 0);
}

TEST(ElementSpaceTest, LockedSpaceNeverMoves) {
  TMemory m;
  ASSERT_EQ(ElementSpace::LmInit(&m, 16, 0), 0);
  ElementSpace es(&m);
  ASSERT_EQ(es.LmAdd(8), 1);
  ASSERT_EQ(es.LmLock(), 0);
  ASSERT_EQ(es.LmLock(), 0);
  EXPECT_EQ(es.LmLockCount(), 2);
  void* before = m.MemPtr();
  EXPECT_EQ(es.LmAdd(4096), kErrLocked);
  EXPECT_EQ(es.LmSet(1, 4096), kErrLocked);
  EXPECT_EQ(es.LmCompress(), kErrLocked);
  EXPECT_EQ(es.LmSet(1, 4), 0);  // shrinking stays in place
  EXPECT_EQ(m.MemPtr(), before);
  EXPECT_EQ(es.LmValid(), 0);
  EXPECT_EQ(es.LmUnlock(), 0);
  EXPECT_EQ(es.LmUnlock(), 0);
  EXPECT_EQ(es.LmUnlock(), kErrBadArgument);
  EXPECT_EQ(es.LmAdd(4096), 2);
}

// Damaged bytes: each case spoils the fixture and states what the checks and the
// repair make of it. No call may read outside the block.
struct Damage {
  const char* name;
  void (*spoil)(Bytes&);
  int valid;    // LmValid before repair
  int repair;   // LmRepair
  int test1;    // LmTest(1) after repair
};

const Damage kDamage[] = {
    {"short header", [](Bytes& b) { b.resize(31); }, kErrCorrupt, kErrCorrupt, kErrCorrupt},
    {"wrong magic", [](Bytes& b) { b[0] = 'X'; }, kErrCorrupt, kErrCorrupt, kErrCorrupt},
    {"newer version", [](Bytes& b) { b[4] = 2; }, kErrNotSupported, kErrNotSupported, kErrNotSupported},
    {"slot past the end", [](Bytes& b) { Put32(b, 32, 0x7FFFFFF0); }, kErrCorrupt, 0, kErrBadArgument},
    {"size over room", [](Bytes& b) { Put32(b, 36, 9); }, kErrCorrupt, 0, kErrBadArgument},
    {"unknown slot flag", [](Bytes& b) { Put32(b, 44, 0x11); }, kErrCorrupt, 0, kErrBadArgument},
    {"overlap", [](Bytes& b) { Put32(b, 48, 64); Put32(b, 56, 4); }, kErrCorrupt, 0, 0},
    {"count over capacity", [](Bytes& b) { Put32(b, 12, 9); }, kErrCorrupt, 0, 0},
    {"data end past block", [](Bytes& b) { Put32(b, 24, 4000); }, kErrCorrupt, 0, 0},
    {"capacity past block", [](Bytes& b) { Put32(b, 16, 0x10000000); }, kErrCorrupt, kErrCorrupt, kErrCorrupt},
    {"first free past the count", [](Bytes& b) { Put32(b, 28, 9); }, kErrCorrupt, 0, 0},
    {"first free over a free number", [](Bytes& b) { Put32(b, 44, 0); Put32(b, 32, 0); Put32(b, 36, 0);
                                                      Put32(b, 40, 0); }, kErrCorrupt, 0, kErrBadArgument},
    {"empty", [](Bytes& b) { b.clear(); }, kErrCorrupt, kErrCorrupt, kErrCorrupt},
};

TEST(ElementSpaceTest, DamagedBytesAreFoundAndRepaired) {
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    Bytes b = kTwoElements;
    d.spoil(b);
    TMemory m;
    if (!b.empty()) Load(&m, b);
    ElementSpace es(&m);
    EXPECT_EQ(es.LmValid(), d.valid);
    es.LmSize(1);
    es.LmGet(2);
    EXPECT_EQ(es.LmRepair(), d.repair);
    EXPECT_EQ(es.LmTest(1), d.test1);
    if (d.repair == 0) {
      EXPECT_EQ(es.LmValid(), 0);
      EXPECT_GT(es.LmAdd(12), 0);
      EXPECT_EQ(es.LmCompress(), 0);
      EXPECT_EQ(es.LmValid(), 0);
    }
  }
}

}  // namespace
