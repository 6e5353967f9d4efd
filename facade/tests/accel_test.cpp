// Key combinations: parsing captions' key text, showing records, the caption step,
// and key-name blocks read against byte fixtures.
#include "facade/accel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rawres.h"
#include "texts.h"

namespace {

// Runs tables of cases, with SCOPED_TRACE naming the row that fails. The AccelTest cases use the
// host's texts and raw resources, installed once for the suite, while the KeyNames cases supply
// their own bytes, directly or through a replaced raw source. Faults are counted as the difference
// in DebugCount around a call, so reports from earlier tests do not matter.
std::u16string u16(const std::string& s) { return TString::FromUtf8(s).Str(); }

class AccelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
};

TEST_F(AccelTest, ParsesKeyText) {
  // Starts from values no successful row expects together, so a failing row shows which fields
  // were touched: "Ctrl+Foo" changes the flags but keeps key 0x41, and empty text leaves both.
  const Accel preset{kAccelShift, 0x41};
  const struct {
    const char* text;
    int16_t length, start;
    int answer;
    uint32_t flags;
    uint16_t key;
  } cases[] = {
      {"Ctrl+S", -1, 0, 1, kAccelCtrl, 'S'},
      {"Shift+Ctrl+F5", -1, 0, 1, kAccelCtrl | kAccelShift, 0x74},
      {"ctrl+ALT+del", -1, 0, 1, kAccelCtrl | kAccelAlt, 0x2E},   // case ignored
      {"Alt+Page Up", -1, 0, 1, kAccelAlt, 0x21},                 // a name with a blank
      {"F12", -1, 0, 1, 0, 0x7B},
      {"Open\tCtrl+O", -1, 5, 1, kAccelCtrl, 'O'},
      {"Shift+X\tO", -1, 8, 1, 0, 'O'},                           // a word before start
      {"Alt+X Shift+", 5, 0, 1, kAccelAlt, 'X'},                  // a word past the span
      {"Ctrl+F12", 7, 0, 1, kAccelCtrl, 0x70},                    // the span cuts F12 to F1
      {"Ctrl+S", 3, 0, 0, 0, 0x41},                               // a word cut by the span
      {"Ctrl+Foo", -1, 0, 0, kAccelCtrl, 0x41},                   // no such key: bits kept
      {"Ctrl+", -1, 0, 0, kAccelCtrl, 0x41},                      // unnamed codes never match
      {"", -1, 0, 0, kAccelShift, 0x41},                          // empty: untouched
      {"Open\t", -1, 5, 0, kAccelShift, 0x41},                    //
      {"Ctrl+S", -1, -1, 0, kAccelShift, 0x41},                   //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Accel rec = preset;
    EXPECT_EQ(CreateAccelEntry(TString(u16(c.text)), &rec, c.length, c.start), c.answer);
    EXPECT_EQ(rec.flags, c.flags);
    EXPECT_EQ(rec.key, c.key);
  }
}

TEST_F(AccelTest, ShowsCtrlAltShiftThenKey) {
  const struct {
    uint32_t flags;
    uint16_t key;
    const char* text;
  } cases[] = {
      {kAccelShift | kAccelAlt | kAccelCtrl, 'A', "Ctrl+Alt+Shift+A"},
      {kAccelShift | kAccelCtrl, 0x74, "Ctrl+Shift+F5"},
      {0, 0x22, "Page Down"},
      {kAccelAlt, 0x2E, "Alt+Del"},
      {kAccelCtrl, 0, "Ctrl+"},       // a code without a name
      {kAccelShift, 254, "Shift+"},   //
      {0, 300, ""},                   // past the table
      {0, 0, ""},                     // a cleared record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with text, so the rows expecting "" prove that the output is cleared and not merely
    // left alone.
    TString out(u"old");
    AccelToText(Accel{c.flags, c.key}, &out);
    EXPECT_EQ(out.ToUtf8(), c.text);
  }
}

// Every shown name parses back to its key, with every modifier.
TEST_F(AccelTest, ShownTextsParseBack) {
  int named = 0;
  for (uint16_t key = 0; key < kKeyNameCount; ++key) {
    Accel rec{kAccelShift | kAccelCtrl | kAccelAlt, key};
    TString text;
    AccelToText(rec, &text);
    // Text no longer than the three modifiers means the code has no name, and such text would not
    // parse back.
    if (text.Length() == TString(u"Ctrl+Alt+Shift+").Length()) continue;  // unnamed
    ++named;
    SCOPED_TRACE(text.ToUtf8());
    Accel back;
    EXPECT_EQ(CreateAccelEntry(text, &back, -1, 0), 1);
    EXPECT_EQ(back.flags, rec.flags);
    EXPECT_EQ(back.key, rec.key);
  }
  // Without this the test would pass even if every code were skipped as unnamed.
  EXPECT_GT(named, 90);
}

TEST_F(AccelTest, CaptionKeyTextIsRewritten) {
  const struct {
    const char* caption;
    const char* after;
    uint32_t flags;
    uint16_t key;
  } cases[] = {
      {"Open\tShift+Ctrl+O", "Open\tCtrl+Shift+O", kAccelCtrl | kAccelShift, 'O'},
      {"Open\talt+f4", "Open\tAlt+F4", kAccelAlt, 0x73},
      {"Open", "Open", 0, 0},                 // no tab: left alone, record stays cleared
      {"Open\t", "Open\t", 0, 0},             // empty key text: record untouched
      {"A\tB\tCtrl+X", "A\tCtrl+X", kAccelCtrl, 'X'},  // from the first tab on
      {"Find\tCtrl+Foo", "Find\tCtrl+", kAccelCtrl, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    TString caption(u16(c.caption));
    // Starts cleared, so zero flags and key in a row mean nothing was stored. In the row with two
    // tabs, everything after the first tab is parsed, gives Ctrl+X, and is replaced by that shown
    // text.
    Accel rec;
    MenuCaptionAccel(&caption, &rec);
    EXPECT_EQ(caption.ToUtf8(), c.after);
    EXPECT_EQ(rec.flags, c.flags);
    EXPECT_EQ(rec.key, c.key);
  }
}

// Reads a fixture from a heap block of exactly its size, so a read past it is caught.
int readFixture(const std::string& bytes, KeyNameTable* names) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  return ReadKeyNames(block.get(), bytes.size(), names, "test");
}

TEST(KeyNames, BlocksAgainstByteFixtures) {
  DebugSetQuiet(true);
  // A record is a two-byte code, low byte first, then a name ending in zero; the end mark is code
  // 255 with an empty name. Lengths are given because the bytes contain zeros, and the literals
  // are split because a hex escape would otherwise take in a following letter such as the B of
  // "Back".
  const std::string end("\xff\x00\x00", 3);
  const std::string back("\x08\x00" "Back\0", 7);
  const std::string a("\x41\x00" "A\0", 4);
  const std::string b("\x42\x00" "B\0", 4);
  const struct {
    const char* what;
    std::string bytes;
    int faults;
    std::vector<std::pair<int, const char*>> names;
  } cases[] = {
      {"two records", back + a + end, 0, {{8, "Back"}, {0x41, "A"}}},
      {"only the end mark", end, 0, {}},
      {"code 254, an empty name", std::string("\xfe\x00\x00", 3) + end, 0, {{254, ""}}},
      {"empty", "", 1, {}},
      {"short", std::string("\x08", 1), 1, {}},
      {"no end mark", back, 1, {{8, "Back"}}},
      {"code cut by the end", back + std::string("\x41", 1), 1, {{8, "Back"}}},
      {"name running past the end", back + std::string("\x41\x00" "AB", 4), 1, {{8, "Back"}}},
      {"end mark without its final byte", back + std::string("\xff\x00", 2), 1, {{8, "Back"}}},
      {"bytes after the end", back + end + std::string("\x41\x00", 2), 1, {{8, "Back"}}},
      {"code out of order", a + back + b + end, 1, {{0x41, "A"}, {0x42, "B"}}},
      {"code repeated", a + a + b + end, 1, {{0x41, "A"}, {0x42, "B"}}},
      {"code out of range", back + std::string("\x00\x01" "Big\0", 6) + a + end, 1,
       {{8, "Back"}, {0x41, "A"}}},
  };
  // A misplaced record costs one fault and is skipped: codes 0x41, 0x08, 0x42 still yield "A" and
  // "B". A record cut off by the end is one fault too, and the names before it are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyNameTable names;
    long before = DebugCount();
    EXPECT_EQ(readFixture(c.bytes, &names), c.faults);
    // Each fault must also be reported exactly once.
    EXPECT_EQ(DebugCount() - before, c.faults);
    KeyNameTable want;
    for (const auto& [code, name] : c.names) want[code] = TString(u16(name));
    // Compares the whole table, so a name stored under a wrong code fails as well.
    for (int code = 0; code < kKeyNameCount; ++code) EXPECT_EQ(names[code], want[code]) << code;
  }
  DebugSetQuiet(false);
}

std::string gServed;
bool gServe = false;
bool testRaw(int32_t type, int32_t id, std::string* out) {
  // Answers only for resource 7 of the default type, and only while gServe is set; false stands
  // for a failed fetch.
  if (!gServe || type != kRawDefault || id != 7) return false;
  *out = gServed;
  return true;
}

TEST(KeyNames, LoadedThroughTheHostsResources) {
  DebugSetQuiet(true);
  RMSetRawSource(testRaw);
  KeyNameTable names;
  // Seeded to show that a failed fetch leaves the caller's table as it was.
  names[3] = TString(u"kept");
  gServe = false;
  long before = DebugCount();
  EXPECT_EQ(LoadKeyNames(7, &names, "test"), 1);  // a failed fetch
  EXPECT_EQ(DebugCount() - before, 1);
  EXPECT_EQ(names[3], TString(u"kept"));
  gServe = true;
  // Seven bytes: a complete record for "A", then a "B" without its terminating zero. That is one
  // fault, with "A" kept and "B" not stored.
  gServed = std::string("\x41\x00" "A\0" "\x42\x00" "B", 7);
  EXPECT_EQ(LoadKeyNames(7, &names, "test"), 1);
  EXPECT_EQ(names[0x41], TString(u"A"));
  EXPECT_EQ(names[0x42], TString());
  // Both settings are global, so they are put back for the tests that follow.
  RMSetRawSource(nullptr);
  DebugSetQuiet(false);
}

// The host's own blocks read without a fault.
TEST_F(AccelTest, HostBlocksAreSound) {
  // Parsing and showing use separate blocks, so each is loaded into a fresh table and checked by
  // itself.
  for (int32_t id : {kResKeyNamesParse, kResKeyNamesShow}) {
    KeyNameTable names;
    EXPECT_EQ(LoadKeyNames(id, &names, "test"), 0) << id;
    EXPECT_EQ(names['A'], TString(u"A"));
  }
}

}  // namespace
