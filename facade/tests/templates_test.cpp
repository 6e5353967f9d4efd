// Layout templates against hand-built byte fixtures: good blocks, bad blocks reported
// and read no further than their bytes, and items made from entries.
#include <cstring>
#include <map>
#include <string>

#include "facade_fixture.h"

namespace ft {
namespace {

// Writes the low byte first, whatever the host's byte order. The cast makes the shifts work on an
// unsigned value: -1 gives four FF bytes, and 0x3000C gives 0C 00 03 00.
void put32(std::string* s, int32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char(uint32_t(v) >> (8 * i) & 0xFF));
}

struct Entry {
  TRect rect;
  TRect sizes;
  int32_t h = 0, v = 0, extra = 0;
  uint32_t styleHelp = 0;
  std::string name;
};

// Twelve 32-bit values make 48 bytes, followed by the name and its NUL with no padding, so entries
// have varying lengths and can start at odd offsets. "first" takes 54 bytes.
std::string entryBytes(const Entry& e) {
  std::string s;
  for (int32_t x : {e.rect.left, e.rect.top, e.rect.right, e.rect.bottom, e.sizes.left, e.sizes.top,
                    e.sizes.right, e.sizes.bottom, e.h, e.v, e.extra, int32_t(e.styleHelp)})
    put32(&s, x);
  s += e.name;
  s.push_back('\0');
  return s;
}

// The count is written as given and not derived from the entries, so a test can make it lie.
std::string block(int32_t count, std::initializer_list<Entry> entries) {
  std::string s;
  put32(&s, count);
  for (const Entry& e : entries) s += entryBytes(e);
  return s;
}

// Resources served to the template loader while a test runs, by id.
std::map<int32_t, std::string>& Served() {
  static std::map<int32_t, std::string> m;
  return m;
}
// Returning false is how a missing resource is signalled. The first argument is ignored, so only
// the id selects the bytes.
bool serve(int32_t, int32_t id, std::string* out) {
  auto it = Served().find(id);
  if (it == Served().end()) return false;
  *out = it->second;
  return true;
}

struct TemplateTest : FacadeTest {
  void SetUp() override {
    FacadeTest::SetUp();
    RMSetRawSource(serve);
  }
  void TearDown() override {
    // The loader goes back to its normal source before the served bytes are cleared.
    RMSetRawSource(nullptr);
    Served().clear();
    FacadeTest::TearDown();
  }
  // Loads bytes as a template in an exact-size heap block, so ASan sees any read past it.
  long Load(TDimenList* list, const std::string& bytes) {
    Served()[1] = bytes;
    DebugExpect d;
    list->Load(1);
    return d.Count();
  }
  // Counts reports as the difference from the number at construction, so earlier reports do not
  // matter. Output is silenced only while the object lives.
  struct DebugExpect {
    long start = DebugCount();
    DebugExpect() { DebugSetQuiet(true); }
    ~DebugExpect() { DebugSetQuiet(false); }
    long Count() const { return DebugCount() - start; }
  };
};

TEST_F(TemplateTest, ByteFixtureOfOneEntry) {
  // Entry (1, 2, 30, 40), limits (5, 6, 0, 0), h 1, v -1, extra 7, style 12 help 3, "Ok".
  const unsigned char fixture[] = {
      0x01, 0, 0, 0,                                                   // count
      0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x1E, 0, 0, 0, 0x28, 0, 0, 0,      // rect
      0x05, 0, 0, 0, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,            // sizes
      0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0, 0, 0,            // h, v, extra
      0x0C, 0, 0x03, 0,                                                // style, help
      'O', 'k', 0};
  // The size is passed explicitly because the fixture is full of zero bytes, at which a C string
  // would end.
  const std::string bytes(reinterpret_cast<const char*>(fixture), sizeof fixture);
  // Ties block() to bytes written by hand, so the other tests can rely on it for their fixtures.
  ASSERT_EQ(bytes, block(1, {{TRect(1, 2, 30, 40), TRect(5, 6, 0, 0), 1, -1, 7, 0x3000C, "Ok"}}));
  TDimenList list;
  EXPECT_EQ(Load(&list, bytes), 0);
  EXPECT_EQ(list.GetCount(), 1);
  TDimen d;
  list.Lookup(0, &d);
  EXPECT_EQ(d.rect, TRect(1, 2, 30, 40));
  EXPECT_EQ(d.sizes, TRect(5, 6, 0, 0));
  EXPECT_EQ(d.hResize, 1);
  EXPECT_EQ(d.vResize, -1);
  EXPECT_EQ(d.extra, 7);
  EXPECT_EQ(d.styleHelp, 0x3000Cu);
  EXPECT_EQ(d.name, TString(u"Ok"));

  // An item made from it: stretches in width, moves with the bottom, style and help set.
  ModuleData* item = ItemLoad(cls->plain, &list, 0, root);
  EXPECT_EQ(RectOf(item), TRect(1, 2, 30, 40));
  EXPECT_EQ(uint32_t(item->send("IGRz"_fc)), iflStretchWidth | iflMoveDown);
  // The packed value 0x3000C splits into its low 16 bits, style 12, and its high 16 bits, help 3.
  EXPECT_EQ(ItemDataOf(item)->styleNr, 12);
  EXPECT_EQ(ItemDataOf(item)->helpID, 3);
  // With both maximums zero the item gets the MaxRect bounds, meaning no upper limit; the minimums
  // 5 and 6 are taken as they are.
  EXPECT_EQ(ItemDataOf(item)->sizeLimits, TRect(5, 6, MaxRect.right, MaxRect.bottom));
  EXPECT_EQ(item->send("IGVs"_fc), 0);
  ASSERT_EQ(Of("SSet"_fc, item).size(), 1u);
  // A hidden item answers -1 to 'IGVs' where the normal one answers 0, and sending 'ITnt' with 1
  // brings it to the normal answer.
  ModuleData* hidden = ItemLoadHidden(cls->plain, &list, 0, root);
  EXPECT_EQ(hidden->send("IGVs"_fc), -1);
  EXPECT_EQ(hidden->send("IGEn"_fc), 0);
  hidden->send("ITnt"_fc, 1);
  EXPECT_EQ(hidden->send("IGVs"_fc), 0);
}

TEST_F(TemplateTest, MaximumWidthAloneLimitsTheHeightToZero) {
  TDimenList list;
  // The maximums are 80 wide and 0 high. As one of them is set, the zero is taken literally: width
  // 50 fits within 80, but height 50 is cut to 0.
  Load(&list, block(1, {{TRect(0, 0, 50, 50), TRect(0, 0, 80, 0), 0, 0, 0, 0, "x"}}));
  ModuleData* item = ItemLoad(cls->plain, &list, 0, root);
  EXPECT_EQ(RectOf(item), TRect(0, 0, 50, 0));
}

TEST_F(TemplateTest, BadTemplatesAreReportedAndReadNothingBeyondTheirBlocks) {
  const Entry a{TRect(0, 0, 10, 10), {}, 0, 0, 0, 0, "first"};
  const Entry b{TRect(0, 20, 10, 30), {}, 0, 0, 0, 0, "second"};
  std::string good = block(2, {a, b});
  // Removes the NUL after "second", so the name of the last entry has no end within the block.
  std::string noNul = good.substr(0, good.size() - 1);
  std::string trailing = good + "zz";
  // Load and Lookup report separately. With a count of 3 over two entries, Load reports once and
  // looking up index 2 reports again. Trailing bytes are reported by Load, yet entry 1 can still
  // be read without a report.
  struct Case {
    const char* what;
    std::string bytes;
    long loadReports;
    int32_t lookup;     // entry to look up afterwards
    long lookupReports;
  } cases[] = {
      {"good", good, 0, 1, 0},
      {"one entry with an empty name: 53 bytes, too short", block(1, {{}}), 1, 0, 0},
      {"shorter than a count", std::string("\x01\x00", 2), 1, 0, 1},
      {"count too large", block(3, {a, b}), 1, 2, 1},
      {"count too large, index past the entries", block(9, {a, b}), 1, 5, 1},
      {"last entry runs past the end", noNul, 2, 1, 1},
      {"bytes after the entries", trailing, 1, 1, 0},
      {"index equal to count", good, 0, 2, 1},
      {"negative index", good, 0, -1, 1},
      {"negative count", block(-1, {a}), 1, 0, 1},
  };
  for (const Case& c : cases) {
    TDimenList list;
    EXPECT_EQ(Load(&list, c.bytes), c.loadReports) << c.what;
    // Load keeps even a bad block, so Lookup has to check bounds for itself.
    EXPECT_EQ(list.Memory().GetSize(), c.bytes.size()) << c.what;  // the bytes are kept
    TDimen d;
    // A marker value: after a reported lookup it must have become 0, so the caller gets an empty
    // entry and not its old content.
    d.extra = 99;
    // Created after Load has returned, so it counts only what Lookup reports.
    DebugExpect e;
    list.Lookup(c.lookup, &d);
    EXPECT_EQ(e.Count(), c.lookupReports) << c.what;
    if (c.lookupReports) {
      EXPECT_EQ(d.extra, 0) << c.what;  // an empty entry
      EXPECT_EQ(d.name.Length(), 0u) << c.what;
    }
  }
}

TEST_F(TemplateTest, AMissingResourceIsReported) {
  TDimenList list;
  DebugExpect d;
  // Nothing is served under this id, so serve returns false; that gives one report and leaves the
  // list with no entries.
  list.Load(424242);
  EXPECT_EQ(d.Count(), 1);
  EXPECT_EQ(list.GetCount(), 0);
}

}  // namespace
}  // namespace ft
