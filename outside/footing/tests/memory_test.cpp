#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "footing/internal.h"
#include "tempdir.h"

namespace {

bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(MemoryTest, AllocIsZeroedAlignedAndSized) {
  void* p = MemAlloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(MemSize(p), 100u);
  EXPECT_TRUE(AllZero(p, 100));
  EXPECT_EQ(MemSize(nullptr), 0u);
  MemFree(p);
  MemFree(nullptr);
}

TEST(MemoryTest, ReallocZeroesOnlyTheGrownBytes) {
  auto* p = static_cast<unsigned char*>(MemAlloc(8));
  std::memset(p, 0xAB, 8);
  p = static_cast<unsigned char*>(MemRealloc(p, 4));  // shrink, then grow over
  p = static_cast<unsigned char*>(MemRealloc(p, 4096));  // the dropped bytes
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemSize(p), 4096u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0xAB);
  EXPECT_TRUE(AllZero(p + 4, 4096 - 4));
  MemFree(p);

  void* q = MemRealloc(nullptr, 12);
  EXPECT_EQ(MemSize(q), 12u);
  EXPECT_TRUE(AllZero(q, 12));
  MemFree(q);
}

// Large blocks live in mappings of their own: each resize keeps the bytes that fit and
// shows zero past them, across the heap/mapping border both ways and after shrinking.
TEST(MemoryTest, LargeBlocksKeepTheirBytesAndZeroTheRest) {
  constexpr size_t kMB = size_t(1) << 20;
  const size_t sizes[] = {100, 5 * kMB, 9 * kMB, 5 * kMB + 3, 40 * kMB, 7 * kMB, 6 * kMB, 3 * kMB, 1 * kMB,
                          100, 12 * kMB, 0, 6 * kMB};
  auto* p = static_cast<unsigned char*>(MemAlloc(0));
  ASSERT_NE(p, nullptr);
  size_t size = 0;
  for (size_t next : sizes) {
    SCOPED_TRACE(next);
    p = static_cast<unsigned char*>(MemRealloc(p, next));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(MemSize(p), next);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    const size_t kept = std::min(size, next);
    for (size_t i = 0; i < kept; i += 4093) ASSERT_EQ(p[i], uint8_t(i * 7 + 1)) << i;
    if (kept) {
      ASSERT_EQ(p[kept - 1], uint8_t((kept - 1) * 7 + 1));
    }
    ASSERT_TRUE(AllZero(p + kept, next - kept));
    // Every byte written: what a shrink drops must read as zero when the block grows again.
    for (size_t i = 0; i < next; ++i) p[i] = uint8_t(i * 7 + 1);
    size = next;
  }
  MemFree(p);

  void* big = MemAlloc(20 * kMB);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(MemSize(big), 20 * kMB);
  EXPECT_TRUE(AllZero(big, 20 * kMB));
  // A size past any memory fails, and the block stays as it was.
  EXPECT_EQ(MemRealloc(big, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(MemRealloc(big, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(MemRealloc(big, SIZE_MAX - 100), nullptr);
  EXPECT_EQ(MemSize(big), 20 * kMB);
  MemFree(big);
}

TEST(MemoryTest, BlockMoveHandlesOverlapBothWays) {
  char buf[] = "abcdefgh";
  BlockMove(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  BlockMove(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "abcdedeh");
  ZeroFill(buf + 1, 3);
  EXPECT_TRUE(AllZero(buf + 1, 3));
  EXPECT_EQ(buf[4], 'e');
}

TEST(MemoryTest, PurgeDropsOnlyPurgeableMemory) {
  TMemory m;
  ASSERT_TRUE(m.SetSize(10));
  EXPECT_FALSE(m.Purge());
  EXPECT_EQ(m.GetSize(), 10u);

  m.SetFlags(kMemPurgeable | 0x8, 0);
  EXPECT_EQ(m.GetFlags(), kMemPurgeable | 0x8);
  m.SetFlags(0, 0x8);
  EXPECT_EQ(m.GetFlags(), kMemPurgeable);
  EXPECT_TRUE(m.Purge());
  EXPECT_EQ(m.GetSize(), 0u);
  EXPECT_EQ(m.MemPtr(), nullptr);
  EXPECT_EQ(MemComp(&m), kErrNotSupported);  // nothing to shrink
}

TEST(MemoryTest, HashBlockIsTheZlibCrc) {
  EXPECT_EQ(HashBlock("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(HashBlock("", 0), 0u);
  EXPECT_NE(HashBlock("abc", 3), HashBlock("abd", 3));
  // Eight bytes are folded at a time: every length and start against the bitwise CRC.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::vector<uint8_t> data(80);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; start + n <= data.size(); ++n)
      ASSERT_EQ(HashBlock(&data[start], n), bitwise(&data[start], n)) << start << " " << n;
}

// The memory the process may use: the system's available memory, or the least
// room under the cgroup limits from the process's group up, capped at 2^31 - 1.
TEST(MemoryTest, AvailableMemoryHeedsTheCgroupLimits) {
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string proc = dir.Path("proc"), cg = dir.Path("cg");
  fs::create_directories(proc + "/self");
  fs::create_directories(cg + "/a/b");
  auto put = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  put(proc + "/meminfo", "MemTotal:  8000000 kB\nMemFree:  10 kB\nMemAvailable:  1000 kB\n");
  put(proc + "/self/cgroup", "0::/a/b\n");
  const struct {
    const char* top;  // memory.max of the root cgroup ("" none)
    const char* a;    // of /a
    const char* b;    // of /a/b
    int64_t expected;
  } rows[] = {
      {"", "", "", 1024000},                  // no limits: the system's figure
      {"", "max", "max", 1024000},            // unlimited groups
      {"", "600000", "max", 600000 - 1000},   // a group above: its limit less its use
      {"900000", "max", "500000", 500000 - 2000},
      {"", "100", "", 0},                     // over its limit: nothing, never negative
  };
  for (const auto& row : rows) {
    std::error_code ec;
    for (const char* sub : {"", "/a", "/a/b"}) fs::remove(cg + sub + "/memory.max", ec);
    if (*row.top) put(cg + "/memory.max", row.top);
    if (*row.a) put(cg + "/a/memory.max", row.a);
    if (*row.b) put(cg + "/a/b/memory.max", row.b);
    put(cg + "/memory.current", "3000");
    put(cg + "/a/memory.current", "1000");
    put(cg + "/a/b/memory.current", "2000");
    EXPECT_EQ(MemAvailIn(proc.c_str(), cg.c_str()), row.expected) << row.top << "/" << row.a << "/" << row.b;
  }
  // Without meminfo nor limits: the cap for 32-bit callers.
  EXPECT_EQ(MemAvailIn(dir.Path("none").c_str(), cg.c_str()), 0x7FFFFFFF);
  put(proc + "/meminfo", "MemAvailable:  99999999999 kB\n");
  fs::remove(cg + "/a/memory.max");
  fs::remove(cg + "/a/b/memory.max");
  EXPECT_EQ(MemAvailIn(proc.c_str(), cg.c_str()), 0x7FFFFFFF);
  // The machine's own figure lies in range; an override replaces it.
  const int64_t real = MemAvail(1, 100);
  EXPECT_GT(real, 0);
  EXPECT_LE(real, 0x7FFFFFFF);
  MemAvailOverride(5000);
  EXPECT_EQ(MemAvail(1, 100), 5000);
  MemAvailOverride(-1);
  EXPECT_GT(MemAvail(1, 100), 0);
}

}  // namespace

namespace {
std::string Content(const TMemory& m) {
  return m.GetSize() ? std::string(static_cast<const char*>(m.MemPtr()), m.GetSize()) : std::string();
}
void Put(TMemory* m, const std::string& s) {
  ASSERT_TRUE(m->SetSize(s.size()));
  if (!s.empty()) std::memcpy(m->MemPtr(), s.data(), s.size());
}
}  // namespace

// What shrinks is compressed in place and expands back equal; what does not shrink is
// left as it was.
TEST(MemoryTest, CompressionRoundTripsOrLeavesAlone) {
  std::string tree(70000, '\0');
  for (size_t i = 0; i < tree.size(); i += 97) tree.replace(i, 12, "node record ");
  std::string noise(5000, '\0');
  unsigned seed = 7;
  for (char& c : noise) c = char((seed = seed * 1103515245u + 12345u) >> 16);
  const struct {
    const char* what;
    std::string bytes;
    bool shrinks;
  } cases[] = {
      {"a run", std::string(24, 'a'), true},
      {"a sparse image", tree, true},
      {"a long run, longer than a match", std::string(100000, 'x'), true},
      {"noise", noise, false},
      {"too short to gain", "abcdefgh", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    TMemory m;
    Put(&m, c.bytes);
    const int r = MemComp(&m);
    if (!c.shrinks) {
      EXPECT_EQ(r, kErrNotSupported) << c.what;
      EXPECT_EQ(Content(m), c.bytes) << c.what;
      EXPECT_EQ(m.GetFlags() & kMemCompressed, 0u) << c.what;
      continue;
    }
    ASSERT_EQ(r, 0) << c.what;
    EXPECT_LT(m.GetSize(), c.bytes.size()) << c.what;
    EXPECT_NE(m.GetFlags() & kMemCompressed, 0u) << c.what;
    ASSERT_EQ(MemExpand(&m), 0) << c.what;
    EXPECT_EQ(Content(m), c.bytes) << c.what;
    EXPECT_EQ(m.GetFlags() & kMemCompressed, 0u) << c.what;
  }
}

// A damaged form is refused whole, never expanded past its stated size or before its start.
TEST(MemoryTest, DamagedCompressedFormsAreRefused) {
  const std::string good("\x18\0\0\0\0\0\0\0\x02"
                         "a\x01\0\x13",
                         13);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than its head", good.substr(0, 7)},
      {"cut off", good.substr(0, 12)},
      {"bytes after the end", good + "z"},
      {"a match before the start", std::string("\x18\0\0\0\0\0\0\0\x02"
                                               "a\x02\0\x13",
                                               13)},
      {"offset 0", std::string("\x18\0\0\0\0\0\0\0\x02"
                               "a\0\0\x13",
                               13)},
      {"a match past the size", std::string("\x18\0\0\0\0\0\0\0\x02"
                                            "a\x01\0\x14",
                                            13)},
      {"a size no form reaches", std::string("\xFF\xFF\xFF\xFF\0\0\0\0\x02"
                                             "a\x01\0\x13",
                                             13)},
  };
  TMemory ok;
  Put(&ok, good);
  ASSERT_EQ(MemExpand(&ok), 0);
  EXPECT_EQ(Content(ok), std::string(24, 'a'));
  for (const auto& c : cases) {
    TMemory m;
    Put(&m, c.bytes);
    EXPECT_EQ(MemExpand(&m), kErrCorrupt) << c.what;
  }
}
