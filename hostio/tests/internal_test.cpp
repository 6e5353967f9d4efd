// Internals of hostio, reached through its static copy.
#include <gtest/gtest.h>

#include <string>

#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "logsink.h"

using namespace hostio;

namespace {

// Builds the copy from Length rather than from a terminating zero, so a zero inside the text or a
// wrong length would show in a comparison.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

TEST(HIOForkTest, WithoutAHookRunsAThread) {
  // The hook slot outlives a single test, so it is emptied first; with no hook HIOFork has to
  // start the thread itself.
  HIOHookFork(nullptr);
  TPCSynch ran;
  TPCString name(u"Worker");
  EXPECT_EQ(HIOFork(&name, [](void* p) -> unsigned {
    static_cast<TPCSynch*>(p)->Signal();
    return 0;
  }, &ran), 0);
  // ran lives on this stack and the thread writes to it, so the test must not leave before the
  // signal has come.
  EXPECT_EQ(ran.Block(10000), 0);
}

struct Seen {
  const TPCString* name = nullptr;
  HIOThreadProc start = nullptr;
  void* parameter = nullptr;
  // Starts at -1 so that the 0 passed to HIOReleaseFork below can be told from a hook that never
  // ran.
  int released = -1;
} gSeen;

unsigned Nothing(void*) { return 0; }

TEST(HIOForkTest, HooksTakeOver) {
  // A lambda without captures converts to a plain function pointer; it has nowhere to keep
  // results, hence gSeen.
  HIOHookFork([](const TPCString* name, HIOThreadProc start, void* parameter) {
    gSeen.name = name, gSeen.start = start, gSeen.parameter = parameter;
    return -1201;
  });
  HIOHookReleaseFork([](int value) {
    gSeen.released = value;
    return 0;
  });
  TPCString name(u"Encryption handler");
  int param = 0;
  EXPECT_EQ(HIOFork(&name, Nothing, &param), -1201);
  // Compares addresses, not text: the hook must receive the caller's own pointers.
  EXPECT_EQ(gSeen.name, &name);
  EXPECT_EQ(gSeen.start, &Nothing);
  EXPECT_EQ(gSeen.parameter, &param);
  HIOReleaseFork(0);
  EXPECT_EQ(gSeen.released, 0);
  HIOHookFork(nullptr);
  HIOHookReleaseFork(nullptr);
  gSeen.released = -1;
  HIOReleaseFork(5);  // no hook: nothing happens
  EXPECT_EQ(gSeen.released, -1);
}

TEST(DebugLogfTest, FormatsTenSlotsOnlyWithASink) {
  // Without a sink the arguments are not even looked at.
  logsink::Remove();
  // Address 16 holds no readable string, so formatting this argument would crash the test.
  DebugLogf(2, "%s", reinterpret_cast<const TPCString*>(uintptr_t(16)));

  ScopedLogSink sink;
  TPCString path(u"D:\\x");
  DebugLogf(5, "%h %s %d %d %d %d %d %d %d", int64_t(-3), &path, 1, 2, 3, 4, 5, 6, 7);
  DebugLogf(5, "[%d%d]", 9);  // unused slots read 0
  EXPECT_EQ(logsink::Lines(), (std::vector<LogLine>{{5, "-3 D:\\x 1 2 3 4 5 6 7"}, {5, "[90]"}}));
}

TEST(FormatterTest, HexDigits) {
  EXPECT_EQ(U(numToHexString(0, 0)), u"0");
  // The second argument picks the case of the digits: 0 gives abc0, 1 gives FFFFFFFF.
  EXPECT_EQ(U(numToHexString(0xABC0, 0)), u"abc0");
  EXPECT_EQ(U(numToHexString(0xFFFFFFFF, 1)), u"FFFFFFFF");
  EXPECT_EQ(GetDefaultLCID(), 1033u);
}

}  // namespace
