// Lists, spin locks and the word stack.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "beaconcm/stack.h"
#include "footing/footing.h"
#include "testutil.h"
#include "windows/windows.h"

namespace {

using StackTest = BeaconTest;

struct Item {
  // Must stay the first member: Walk casts a list element straight to its Item.
  NetListElem link;
  int id;
};

// The ids of the list walked forward, checked against the walk backward.
std::vector<int> Walk(NetListElem* list) {
  std::vector<int> forward, backward;
  // Value 0 marks the sentinel and ends both walks, so an inserted element with value 0 would cut
  // them short.
  for (NetListElem* e = list->next; e->value != 0; e = e->next)
    forward.push_back(reinterpret_cast<Item*>(e)->id);
  for (NetListElem* e = list->prev; e->value != 0; e = e->prev)
    backward.insert(backward.begin(), reinterpret_cast<Item*>(e)->id);
  EXPECT_EQ(forward, backward);
  return forward;
}

TEST_F(StackTest, ListsInsertAndRemove) {
  // Each case: items inserted first (after the sentinel) or last (after its
  // previous), then items removed by id; the walk that follows.
  struct Case {
    const char* name;
    std::vector<int> first, last, removed, walk;
  } cases[] = {
      {"one after the sentinel", {1}, {}, {}, {1}},
      {"only element removed", {1}, {}, {1}, {}},
      {"first puts in front", {1, 2, 3}, {}, {}, {3, 2, 1}},
      {"last puts at the end", {}, {1, 2, 3}, {}, {1, 2, 3}},
      {"middle removed", {}, {1, 2, 3}, {2}, {1, 3}},
      {"ends removed", {}, {1, 2, 3}, {1, 3}, {2}},
      {"mixed", {2}, {3, 4}, {4}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetListElem list;
    ListInit(&list);
    Item items[8] = {};
    for (int id : c.first) {
      items[id].id = id;
      ListInsert(&list, &items[id].link, -1, "Test", __LINE__);
    }
    for (int id : c.last) {
      items[id].id = id;
      // In an empty list the sentinel's prev is the sentinel itself, so the first insert works the
      // same way. For "mixed", 2 goes in after the sentinel, then 3 and 4 each after the last
      // element, and removing 4 leaves 2, 3.
      ListInsert(list.prev, &items[id].link, -1, "Test", __LINE__);
    }
    for (int id : c.removed) ListRemove(&items[id].link, "Test", __LINE__);
    EXPECT_EQ(Walk(&list), c.walk);
    if (c.walk.empty()) {
      EXPECT_EQ(list.next, &list);
      EXPECT_EQ(list.prev, &list);
    }
    // Removal leaves the value in place: in "only element removed" item 1 is already out of the
    // list and still holds -1.
    for (int id : c.first) EXPECT_EQ(items[id].link.value, -1);
  }
}

TEST_F(StackTest, ListMisuseEndsTheProcessWith253) {
  struct Case {
    const char* name;
    std::function<void()> run;
    int line;
  } cases[] = {
      {"insert of null", [] { ListInsert(nullptr, nullptr, -1, "BEACON/Server", 11); }, 11},
      {"insert after null",
       [] {
         Item item{};
         ListInsert(nullptr, &item.link, -1, "BEACON/Server", 12);
       },
       12},
      {"remove of null", [] { ListRemove(nullptr, "BEACON/Server", 13); }, 13},
      {"remove of a sentinel",
       [] {
         NetListElem list;
         ListInit(&list);
         ListRemove(&list, "BEACON/Server", 14);
       },
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects a single line, so the one left by the case before is removed first.
    std::remove(Path("messages.log").c_str());
    // The call ends its process, so it runs in a child; the message it writes to the fixture's
    // folder is read back here.
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(253), "");
    auto lines = Lines(Path("messages.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Assert Failure!: Assert failed- source file of caller is: "),
              std::string::npos);
    EXPECT_NE(lines[0].find("BEACON/Server, line " + std::to_string(c.line)), std::string::npos);
  }
}

// The back-off sleeps a waiting thread asks for; the hook frees the lock once
// it has slept a given number of times.
std::vector<uint32_t> gSleeps;
NetSpinLock* gFreeLock = nullptr;
size_t gFreeAfter = 0;
// Runs on the waiting thread, not the holder's; SpinUnlock gives back the hold all the same.
// gSleeps needs no lock, as the main thread touches it only before the other thread starts and
// after the join.
void RecordSleep(uint32_t ms) {
  gSleeps.push_back(ms);
  if (gSleeps.size() == gFreeAfter) SpinUnlock(gFreeLock);
}

TEST_F(StackTest, SpinLockBacksOffAndReentryNeedsTwoUnlocks) {
  // The sleeps are one less than a step that starts at 1 and doubles: 1, 2, 4, 8 give 0, 1, 3, 7.
  // The eleventh step is 1024 and stays there, so sleeps 11 to 13 are all 1023.
  struct Case {
    const char* name;
    size_t freeAfter;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {"freed after the first try", 1, {0}},
      {"freed after four", 4, {0, 1, 3, 7}},
      {"the step stops doubling at 1024", 13,
       {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 1023, 1023}},
  };
  SpinSetSleep(&RecordSleep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main thread takes it twice and gives back one hold: another thread
    // must still wait, until the hook gives back the second.
    NetSpinLock lock;
    SpinLock(&lock);
    SpinLock(&lock);
    // count is -1 when free, 0 for one hold and 1 for two. The unlock below leaves it at 0, the
    // hook's unlock makes it -1, and the other thread brings it back to 0.
    EXPECT_EQ(lock.count, 1);
    EXPECT_EQ(lock.holder, GetCurrentThreadId());
    SpinUnlock(&lock);
    gSleeps.clear();
    gFreeLock = &lock;
    gFreeAfter = c.freeAfter;
    DWORD other = 0;
    std::thread t([&] {
      SpinLock(&lock);
      other = GetCurrentThreadId();
    });
    t.join();
    EXPECT_EQ(gSleeps, c.sleeps);
    EXPECT_EQ(lock.count, 0);  // held once, by the other thread
    EXPECT_EQ(lock.holder, other);
  }
  // gFreeLock still points at a lock whose scope has ended, so the hook is taken out before
  // another test can wait.
  SpinSetSleep(nullptr);
}

TEST_F(StackTest, HandedOffLockIsFreedByAnotherThreadsUnlock) {
  NetSpinLock lock;
  lock.holder = 0;
  lock.count = 0;  // held by nobody in particular
  std::thread([&] { SpinUnlock(&lock); }).join();
  EXPECT_EQ(lock.count, -1);
  SpinLock(&lock);
  EXPECT_EQ(lock.holder, GetCurrentThreadId());
  SpinUnlock(&lock);
  EXPECT_EQ(lock.count, -1);
}

TEST_F(StackTest, NullLockIsLoggedAndNothingTaken) {
  SpinLock(nullptr);
  SpinUnlock(nullptr);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Exception Error!", "Exception Error!"}));
}

TEST_F(StackTest, WordStackHolds256Words) {
  struct Case {
    const char* name;
    uint32_t pushes;
    uint32_t pops;
    long reports;         // Debug reports
    uint32_t firstPopped;  // the first word popped (words pushed are 1, 2, ...)
    uint32_t lastPopped;
  } cases[] = {
      {"empty pop", 0, 1, 1, 0, 0},
      {"one", 1, 1, 0, 1, 1},
      {"last in first out", 3, 3, 0, 3, 1},
      {"full", 256, 256, 0, 256, 1},
      {"the 257th push stores nothing", 257, 256, 1, 256, 1},
      {"popped past empty", 2, 3, 1, 2, 0},
  };
  DebugSetQuiet(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackPush(99);
    StackInit();
    EXPECT_EQ(StackCount(), 0);
    long before = DebugCount();
    for (uint32_t i = 1; i <= c.pushes; ++i) StackPush(i);
    std::vector<uint32_t> popped;
    // With 257 pushes the last is refused with one report, so the first pop gives 256. A pop from
    // an empty stack reports, returns 0 and leaves the count at 0: two pushes and three pops give
    // 2, 1, 0.
    for (uint32_t i = 0; i < c.pops; ++i) popped.push_back(StackPop());
    EXPECT_EQ(DebugCount() - before, c.reports);
    EXPECT_EQ(popped.front(), c.firstPopped);
    EXPECT_EQ(popped.back(), c.lastPopped);
    EXPECT_EQ(StackCount(), 0);
  }
  DebugSetQuiet(false);
}

}  // namespace
