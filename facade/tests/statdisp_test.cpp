// Status displays over real progress and status objects that an execution thread of its own
// makes and drives: the show delay and the minimum time on screen (injected clock), Pause,
// Continue and Stop, a cancel that reaches statuses attached after Stop, the window growing
// and shrinking, one default container shared by two statuses, the pane class chosen by the
// status class, goldens; and a Stop clicked with xdotool on a private X server.
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/mdi.h"
#include "facade/statdisp.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/tests/xserver.h"
#include "windows/winui_test.h"
#include "x11display.h"

namespace ft {
namespace {

using Obj = ModuleData;

// Runs real progress objects on an execution thread and checks the status windows that the
// user-interface thread shows for them. OnExec queues a step for the worker and waits for it, OnUI
// runs a function through the runner object, and Advance moves this clock, which stands still
// otherwise. Start joins these: it makes a progress on the worker, finds its status and container,
// and returns all three for the tests to follow. TearDown closes leftover progresses, ends the
// worker and closes the windows before it removes the hooks.
std::atomic<uint64_t> gNow{9000000};
uint64_t testClock() { return gNow.load(); }

// Blocks stored through the host hook (any thread).
std::mutex gBlocksLock;
std::map<int, std::string> gBlocks;  // guarded by gBlocksLock
// Copies the bytes, so the caller's buffer is not needed afterwards; a later block with the same
// id replaces the earlier one.
int saveBlock(int id, const void* buffer, int size) {
  std::lock_guard<std::mutex> g(gBlocksLock);
  gBlocks[id].assign(static_cast<const char*>(buffer), size_t(size));
  return 0;
}
bool BlockStored(int id) {
  std::lock_guard<std::mutex> g(gBlocksLock);
  return gBlocks.count(id) != 0;
}

// ---- The execution thread ------------------------------------------------------------------
// Runs the test's steps in its operation task, one after the other, as an operation does: its
// progress objects find their display through the default discovery object, which that task
// keeps until it ends.
struct Made {
  // The status and container stay null when the new progress has no watcher.
  Obj* progress = nullptr;
  Obj* status = nullptr;
  Obj* container = nullptr;
};

// The number lets a waiting caller tell when its own step has run, or find it in the queue to
// withdraw it.
struct Step {
  long seq = 0;
  std::function<void()> fn;
};
// Shared by the test thread, which adds steps, and the worker, which takes them. The condition
// variable signals a change of lastDone; the worker itself is woken by a posted message.
struct Steps {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Step> queue;  // guarded by lock
  long queued = 0;         // steps ever queued; guarded by lock
  long lastDone = 0;       // the last step run (they run in order); guarded by lock
  bool quit = false;       // guarded by lock
};
Steps gSteps;

// How long the test waits for the execution thread: generous for a loaded machine.
constexpr std::chrono::seconds kThreadBound{60};

// Has nothing to do: the message only brings the worker out of MsgBlock so that it looks at the
// queue.
void workerWake(Obj*) {}
ClassData* workerClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "Xwak"_fc, Hnd<workerWake>);
  }
  return c;
}
// Each wake empties the whole queue, so several posts may be served by one pass and a late wake
// just finds nothing. Quit is looked at only when the queue is empty, so steps queued before it
// still run.
intptr_t workerTask(const intptr_t*) {
  for (;;) {
    Thread()->MsgBlock(0);
    for (;;) {
      Step step;
      {
        std::lock_guard<std::mutex> g(gSteps.lock);
        if (gSteps.queue.empty()) {
          if (gSteps.quit) return 0;
          break;
        }
        step = std::move(gSteps.queue.front());
        gSteps.queue.pop_front();
      }
      // Runs without the lock, so the queue stays open to the test thread during a long step.
      step.fn();
      {
        std::lock_guard<std::mutex> g(gSteps.lock);
        // Set under the lock, so a waiter cannot test the old value and then miss the
        // notification.
        gSteps.lastDone = step.seq;
      }
      gSteps.cv.notify_all();
    }
  }
}
// ReleaseFork hands the object to the forking thread, where Fork returns it as the worker. The
// thread then stays in the task until quit and disposes of its object itself.
intptr_t workerMain(const intptr_t*) {
  auto* w = FromWord<Obj*>(workerClass()->send("New "_fc));
  ReleaseFork(ToWord(w));
  Thread()->TaskCall("Task"_fc, workerTask);
  w->send("Dspo"_fc);
  return 0;
}

// Runs a function on the user-interface thread.
void runnerRun(Obj*, std::function<void()>* fn) { (*fn)(); }
ClassData* runnerClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "Trun"_fc, Hnd<runnerRun>);
  }
  return c;
}

// A container subclass, as the console's execution container is.
ClassData* subContainerClass() {
  static ClassData* c = nullptr;
  if (!c) c = FromWord<ClassData*>(gSDContClass->send("SubC"_fc, NextSig(), 1, 0));
  return c;
}

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

std::u16string Txt(int group, uint32_t key) { return TString(group, key).Str(); }

class StatusDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gSDContClass, nullptr);
    ASSERT_NE(gDefDiscClass, nullptr);
    ASSERT_NE(gFrameClass, nullptr);
    ui = UIThreadEnv::Get()->UIThread();
    WinSetClock(testClock);
    HookProgSaveBlock(saveBlock);
    runner = FromWord<Obj*>(runnerClass()->send("New "_fc));
    frame = FromWord<Obj*>(gFrameClass->send("New "_fc));
    TString title(u"Kestrum");
    frame->send("Setu"_fc, &title, nullptr, 640, 480, 400, 300);
    frame->send("Open"_fc, 0);
    // Counted before the fork, so TearDown can tell that the worker is gone when the number falls
    // back to this.
    threadsBefore = thdCountThreads();
    {
      std::lock_guard<std::mutex> g(gSteps.lock);
      // The queue and quit are reset, but queued and lastDone run on across tests. A new step is
      // therefore numbered above any finished one, and a wait cannot be satisfied by an earlier
      // test's step.
      gSteps.queue.clear();
      gSteps.quit = false;
    }
    TString name(u"execution");
    worker = FromWord<Obj*>(Fork(kThUtility, &name, workerMain));
    ASSERT_NE(worker, nullptr);
    // The count of internal check reports so far; TearDown expects it unchanged.
    reports = DebugCount();
    Idle();
  }
  void TearDown() override {
    // Closes what the test left open; Finish takes its progress off this list, so none is closed
    // twice.
    for (Obj* p : open) p->send("PgCl"_fc);
    open.clear();
    Idle();
    if (worker) {
      {
        std::lock_guard<std::mutex> g(gSteps.lock);
        // Set before the wake is posted. In the other order the worker could find an empty queue
        // without quit and go back to sleep.
        gSteps.quit = true;
      }
      worker->post("Xwak"_fc);
    }
    const auto end = std::chrono::steady_clock::now() + kThreadBound;
    while (thdCountThreads() > threadsBefore) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the execution thread did not end within " << kThreadBound.count() << " s of its quit";
        break;
      }
      // Keeps handling this thread's messages while it waits and does not simply block until the
      // worker ends.
      Thread()->MsgPoll(0);
      Delay(0);
    }
    Idle();
    if (frame) {
      EXPECT_EQ(WindAllClose(-1201, acForce), 0);
      Idle();
      frame->send("Clos"_fc, 0);
      Idle();
    }
    if (runner) runner->send("Dspo"_fc);
    // The hook and the clock go only after the windows have closed, because a window that hides
    // stores its place through the hook.
    HookProgSaveBlock(nullptr);
    WinSetClock(nullptr);
    EXPECT_EQ(DebugCount(), reports) << "no internal check failed";
  }

  void OnUI(std::function<void()> fn) { runner->send("Trun"_fc, &fn); }
  // Runs fn on the execution thread, in its operation task, and waits until it ran. A step
  // the thread does not take in time is withdrawn and fails the test; one it took and does
  // not finish ends the program, as fn holds the caller's locals.
  void OnExec(std::function<void()> fn) {
    std::unique_lock<std::mutex> g(gSteps.lock);
    // Numbered under the same lock that guards the push, so numbers follow the queue's order. That
    // is why lastDone >= seq means this step has run.
    const long seq = ++gSteps.queued;
    gSteps.queue.push_back(Step{seq, std::move(fn)});
    // Released before the post so that the woken worker can take the step at once.
    g.unlock();
    worker->post("Xwak"_fc);
    g.lock();
    if (gSteps.cv.wait_for(g, kThreadBound, [&] { return gSteps.lastDone >= seq; })) return;
    auto& q = gSteps.queue;
    // Still in the queue means the worker has not started it. It is erased under the lock, so it
    // cannot run later with references to locals that are gone.
    if (auto it = std::find_if(q.begin(), q.end(), [&](const Step& s) { return s.seq == seq; }); it != q.end()) {
      q.erase(it);
      ADD_FAILURE() << "the execution thread did not take step " << seq << " within " << kThreadBound.count() << " s";
      return;
    }
    std::fprintf(stderr, "the execution thread took step %ld and did not finish it within %lld s\n", seq,
                 static_cast<long long>(kThreadBound.count()));
    std::abort();
  }
  // A failed ASSERT leaves only this helper: the calling test carries on with the failure
  // recorded.
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  void Advance(uint32_t ms) {
    // Lets work pending at the old time finish first. After the jump the window layer is told of
    // the new time, and the second Idle lets what has come due run.
    Idle();
    gNow += ms;
    WinClockChanged();
    Idle();
  }

  // A progress of the execution thread, shown (its status asks for a display) with a text.
  Made Start(const char16_t* name, uint32_t flags, int32_t kind = 0, const char16_t* text = u"Reading") {
    Made m;
    TString n(name);
    OnExec([&] {
      m.progress = NewProgress(nullptr, kind, flags, &n, nullptr);
      ProgBaseData* p = ProgBaseOf(m.progress);
      if (!p) return;
      // The watcher list is read under the progress's monitor, and the first entry is taken as the
      // status.
      p->monitor.Enter();
      if (p->shared.watchers.Count() > 0) m.status = FromWord<Obj*>(p->shared.watchers.KeyAt(0));
      p->monitor.Exit();
      if (m.status) m.container = SliceOf<StatBaseData>(m.status, gStatBaseClass)->watcher;
    });
    EXPECT_NE(m.progress, nullptr);
    EXPECT_NE(m.container, nullptr) << "the default discovery object opened a container";
    if (!m.progress) return m;
    open.push_back(m.progress);
    TString t(text);
    // The text and the amount are set before the progress is shown, so the display has its content
    // when it appears.
    m.progress->send("PgTx"_fc, &t);
    m.progress->send("PgPr"_fc, 40, 100);
    m.progress->send("PgSH"_fc, 1);
    Idle();
    return m;
  }
  void Finish(const Made& m) {
    m.progress->send("PgCl"_fc);
    std::erase(open, m.progress);
    Idle();
  }
  // What the operation's own poll answers, on its thread.
  intptr_t Poll(const Made& m) {
    // The tests meet three answers: 0 while running, 1 while paused and -1201 once stopped.
    intptr_t code = 0;
    OnExec([&] { code = m.progress->send("PgPl"_fc, 0); });
    return code;
  }

  int32_t State(const Made& m) {
    int32_t s = 0;
    OnUI([&] {
      // The container may have closed and been freed, so it is looked up among the windows before
      // it is used. A result of 0 stands for a container that is gone as well as for a status no
      // longer attached.
      AttachRec* r = Alive(m.container) ? SDContFind(m.container, m.status) : nullptr;
      s = r ? r->state : 0;
    });
    return s;
  }
  // Whether cont is still a container window of ours.
  bool Alive(Obj* cont) {
    // Compares the pointer with the root pane of each window in the list and does not follow it,
    // so a freed container may be passed. It must run on the user-interface thread; AliveOnUI is
    // the form for test bodies.
    bool alive = false;
    const TList& l = WindList();
    for (int i = 0, n = l.Count(); i < n; ++i) {
      Obj* w = FromWord<Obj*>(l.At(i));
      if (w && WindowDataOf(w)->rootPane && w->send("WGWP"_fc) == ToWord(cont)) alive = true;
    }
    return alive;
  }
  bool AliveOnUI(Obj* cont) {
    bool a = false;
    OnUI([&] { a = Alive(cont); });
    return a;
  }
  HWND Hwnd(Obj* cont) {
    HWND h = nullptr;
    OnUI([&] {
      if (Obj* w = itemWindow(cont)) h = WindowDataOf(w)->hwnd;
    });
    return h;
  }
  bool Visible(Obj* cont) {
    HWND h = Hwnd(cont);
    bool v = false;
    OnUI([&] { v = h && IsWindowVisible(h); });
    return v;
  }
  TRect Client(Obj* cont) {
    TRect r;
    OnUI([&] {
      if (Obj* w = itemWindow(cont)) w->send("WGRt"_fc, &r);
    });
    return r;
  }
  POINT Centre(Obj* item) {
    TPoint p{};
    OnUI([&] {
      TRect r;
      item->send("IGRt"_fc, &r);
      // The middle is first in the window's own coordinates; 'GbPt' turns it into the global point
      // that the clicks take.
      p = TPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      itemWindow(item)->send("GbPt"_fc, &p);
    });
    return POINT{p.x, p.y};
  }
  Obj* Button(Obj* cont, bool stop) {
    Obj* b = nullptr;
    OnUI([&] { b = stop ? SDContDataOf(cont)->stopButton : SDContDataOf(cont)->pauseButton; });
    return b;
  }
  std::u16string Label(Obj* item) {
    TString s;
    OnUI([&] { item->send("SGet"_fc, &s); });
    return s.Str();
  }
  // Null when the container has no record of the status. The container itself must still be alive.
  Obj* PaneOf(const Made& m) {
    Obj* p = nullptr;
    OnUI([&] {
      if (AttachRec* r = SDContFind(m.container, m.status)) p = r->pane;
    });
    return p;
  }
  void ExpectGolden(Obj* cont, const char* name) {
    Idle();
    HWND h = Hwnd(cont);
    // The whole window is painted afresh, so the picture does not depend on which parts earlier
    // steps happened to redraw.
    OnUI([&] { InvalidateRect(h, nullptr, 1); });
    Idle();
    cairo_surface_t* img = nullptr;
    OnUI([&] { img = WinTestCaptureWindow(h); });
    ASSERT_NE(img, nullptr);
    const WinGolden g = WinTestCompareGolden(img, Golden(name), KESTRUM_TEST_OUT);
    cairo_surface_destroy(img);
    EXPECT_TRUE(g.matched) << g.message;
  }

  // One pausable display; its golden; Stop clicked with click; the operation sees the cancel.
  void PlayStop(const std::function<::testing::AssertionResult(POINT)>& click) {
    const Made m = Start(u"Copy", sdfBar | sdfPausable);
    Advance(200);
    ASSERT_EQ(State(m), sdsShown);
    ExpectGolden(m.container, "statdisp_one.png");
    // Proves that the operation is not stopped yet, so the later -1201 comes from the click.
    EXPECT_EQ(Poll(m), 0);
    ASSERT_TRUE(click(Centre(Button(m.container, true))));
    intptr_t code = 0;
    // A click through a real server arrives some time after the call, so the poll is repeated
    // until it answers something other than 0, at most 2000 times.
    for (int i = 0; i < 2000 && code == 0; ++i) {
      Idle();
      code = Poll(m);
    }
    EXPECT_EQ(code, -1201) << "the execution thread sees the stop";
  }

  TThread* ui = nullptr;
  Obj* runner = nullptr;
  Obj* frame = nullptr;
  Obj* worker = nullptr;
  std::vector<Obj*> open;
  intptr_t threadsBefore = 0;
  long reports = 0;
};

TEST_F(StatusDisplayTest, AStatusFinishedWithinItsShowDelayNeverShows) {
  const Made m = Start(u"Quick copy", sdfBar);
  EXPECT_EQ(State(m), sdsShowPending);
  Advance(150);
  EXPECT_EQ(State(m), sdsShowPending);
  EXPECT_FALSE(Visible(m.container));
  bool opened = true;
  // A zero firstShow would mean that the container had already been opened.
  OnUI([&] { opened = SDContDataOf(m.container)->firstShow == 0; });
  EXPECT_FALSE(opened);
  Finish(m);
  // Takes the clock to 250 ms, past the 200 ms at which the other tests find a display shown.
  Advance(100);
  Advance(2000);
  EXPECT_FALSE(AliveOnUI(m.container)) << "its only display freed, the container closed unseen";
}

TEST_F(StatusDisplayTest, AShownStatusStaysAtLeastOneAndAHalfSeconds) {
  const Made m = Start(u"Copy", sdfBar);
  Advance(200);
  ASSERT_EQ(State(m), sdsShown);
  EXPECT_TRUE(Visible(m.container));
  Advance(300);
  Finish(m);
  EXPECT_EQ(State(m), sdsHidePending) << "shown 300 ms when it finished";
  EXPECT_TRUE(Visible(m.container));
  // Of the 1500 ms on screen 300 have passed, so 1200 remain. One millisecond less keeps the
  // window, and the next one closes it.
  Advance(1199);
  EXPECT_EQ(State(m), sdsHidePending);
  EXPECT_TRUE(Visible(m.container));
  Advance(1);
  EXPECT_FALSE(AliveOnUI(m.container)) << "hidden after 1500 ms, freed, and the container closed";
  EXPECT_TRUE(BlockStored(int("@SDC"_fc))) << "the window's place is stored when it hides";
}

TEST_F(StatusDisplayTest, PauseContinueAndStopSendTheirCodes) {
  const Made m = Start(u"Copy", sdfBar | sdfPausable);
  Advance(200);
  ASSERT_EQ(State(m), sdsShown);
  Obj* pause = Button(m.container, false);
  Obj* stop = Button(m.container, true);
  EXPECT_EQ(Label(pause), Txt(kGroupStatDisp, "SDPa"_fc));
  EXPECT_EQ(Label(stop), Txt(kGroupStatDisp, "SDCn"_fc));
  EXPECT_EQ(Poll(m), 0);

  // Hides the queue's Step within this test. The rows depend on their order: the first click
  // pauses, the second on the same button continues, and the third stops.
  struct Step {
    Obj* button;
    intptr_t code;   // what the operation's poll answers afterwards
    int32_t paused;  // the container's 'SCUP'
  };
  for (const Step& s : {Step{pause, 1, 1}, Step{pause, 0, 0}, Step{stop, -1201, 0}}) {
    const POINT p = Centre(s.button);
    WinTestClick(p.x, p.y);
    Idle();
    EXPECT_EQ(Poll(m), s.code);
    intptr_t paused = -1;
    OnUI([&] { paused = m.container->send("SCUP"_fc); });
    EXPECT_EQ(paused, s.paused);
  }
  bool enabled = true;
  // Either button still enabled makes this true, so the check fails unless both are off.
  OnUI([&] { enabled = itemEnabled(stop) || itemEnabled(pause); });
  EXPECT_FALSE(enabled) << "both buttons are disabled once Stop was pressed";
}

TEST_F(StatusDisplayTest, StopBeforeANewStatusCancelsItUnlessItIsNotStoppable) {
  const Made a = Start(u"Copy", sdfBar);
  Advance(200);
  const POINT p = Centre(Button(a.container, true));
  WinTestClick(p.x, p.y);
  Idle();
  EXPECT_EQ(Poll(a), -1201);

  // The container remembers the stop, so a status attached to it afterwards polls -1201 at once.
  // One with sdfNoStop is exempt and polls 0.
  struct Case {
    uint32_t flags;
    intptr_t code;
  };
  for (const Case& c : {Case{sdfBar, -1201}, Case{sdfBar | sdfNoStop, 0}}) {
    const Made b = Start(u"Verify", c.flags);
    EXPECT_EQ(b.container, a.container);
    EXPECT_EQ(Poll(b), c.code) << "flags " << c.flags;
  }
}

TEST_F(StatusDisplayTest, TheWindowGrowsAndShrinksWithItsDisplaysAndTwoShareOneContainer) {
  const Made a = Start(u"Copy", sdfBar);
  Advance(200);
  const TRect one = Client(a.container);
  int32_t paneA = 0;
  OnUI([&] {
    TRect r;
    PaneOf(a)->send("IGRt"_fc, &r);
    paneA = r.Height();
  });
  int32_t row = 0;
  OnUI([&] { row = SDContDataOf(a.container)->buttonRowHeight; });
  // A display takes its pane's height plus 4 pixels, above or below the button row; the second one
  // adds the same amount for its own pane.
  EXPECT_EQ(one.Height(), row + paneA + 4);

  const Made b = Start(u"Scan", sdfBar, int32_t("Pgsc"_fc));
  EXPECT_EQ(b.container, a.container) << "one default discovery object, one container";
  Advance(200);
  ASSERT_EQ(State(b), sdsShown);
  const TRect two = Client(a.container);
  int32_t paneB = 0;
  OnUI([&] {
    TRect r;
    PaneOf(b)->send("IGRt"_fc, &r);
    paneB = r.Height();
  });
  EXPECT_EQ(two.Height(), one.Height() + paneB + 4);
  EXPECT_EQ(two.bottom, one.bottom) << "the window grows upwards";
  ExpectGolden(a.container, "statdisp_two.png");

  // Both displays have now been on screen for at least 1500 ms, so each can go as soon as its
  // status finishes, with no hide delay.
  Advance(1500);
  Finish(a);
  Idle();
  EXPECT_TRUE(AliveOnUI(a.container)) << "one display remains";
  EXPECT_EQ(State(b), sdsShown);
  EXPECT_EQ(Client(a.container).Height(), row + paneB + 4);
  Finish(b);
  Advance(10);
  EXPECT_FALSE(AliveOnUI(a.container)) << "closed after both displays were freed";
}

TEST_F(StatusDisplayTest, ThePaneClassFollowsTheStatusClass) {
  // The classes' own answer, for plain and subclassed containers.
  struct Case {
    // A subclassed container still gets the general pane for '@SGn', but no pane class for a scan
    // or a match status.
    const char* status;
    ClassData* container;
    ClassData* pane;
  };
  const Case cases[] = {
      {"@SGn", gSDContClass, gPrgPaneClass},        {"@SSc", gSDContClass, gScnPaneClass},
      {"@SMc", gSDContClass, gMtchPaneClass},       {"@SGn", subContainerClass(), gPrgPaneClass},
      {"@SSc", subContainerClass(), nullptr},       {"@SMc", subContainerClass(), nullptr},
  };
  for (const Case& c : cases) {
    ClassData* found = nullptr;
    // Packs the four characters with the first in the highest byte, the form SpineLookup takes:
    // "@SGn" becomes 0x4053476E.
    const uint32_t sig = uint32_t(c.status[0]) << 24 | uint32_t(c.status[1]) << 16 | uint32_t(c.status[2]) << 8 |
                         uint32_t(c.status[3]);
    OnUI([&] { TransBlock("PDpP"_fc, "SDFP"_fc, &found, SpineLookup(sig), c.container); });
    EXPECT_EQ(found, c.pane) << c.status;
  }

  // Through the default container: each status shown by its class's pane, with its texts.
  struct Shown {
    int32_t kind;
    ClassData* pane;
  };
  for (const Shown& s : {Shown{0, gPrgPaneClass}, Shown{int32_t("Pgsc"_fc), gScnPaneClass},
                         Shown{int32_t("Pgmc"_fc), gMtchPaneClass}}) {
    const Made m = Start(u"Docs", sdfBar, s.kind);
    // The pane exists as soon as the status is attached. The clock has not moved since Start, so
    // the display is still waiting to be shown.
    Obj* pane = PaneOf(m);
    ASSERT_NE(pane, nullptr);
    ClassData* cls = nullptr;
    OnUI([&] { cls = FromWord<ClassData*>(pane->send("GCls"_fc)); });
    EXPECT_EQ(cls, s.pane);
    Finish(m);
    Advance(10);
  }

  // A scan's texts.
  const Made scan = Start(u"Docs", sdfBar, int32_t("Pgsc"_fc));
  // The first two numbers, 12 and 345, are the ones expected in the pane's text.
  scan.progress->send("PgSI"_fc, 12, 345, 0, 0, 1);
  Advance(200);
  TString name, text;
  OnUI([&] {
    PaneOf(scan)->send("SDGN"_fc, &name);
    PaneOf(scan)->send("SDGT"_fc, &text);
  });
  TString docs(u"Docs"), wantName, counts;
  // The format call is given ten words; those not listed are zero.
  const intptr_t wn[10] = {ToWord(&docs)};
  wantName.SPrintf(TString(kGroupStatPanes, "SNSc"_fc), wn);
  const intptr_t wc[10] = {12, 345};
  counts.SPrintf(TString(kGroupStatPanes, "SNSn"_fc), wc);
  TString wantText(kGroupStatPanes, "SNTt"_fc);
  // The expected text is a fixed beginning with the formatted counts added to it.
  wantText.Append(counts);
  EXPECT_EQ(name.Str(), wantName.Str());
  EXPECT_EQ(text.Str(), wantText.Str());
  ExpectGolden(scan.container, "statdisp_scan.png");
}

TEST_F(StatusDisplayTest, AMatchPaneWordsItsCountsByTheirRelation) {
  const Made m = Start(u"Docs", sdfBar, int32_t("Pgmc"_fc));
  Obj* pane = PaneOf(m);
  ASSERT_NE(pane, nullptr);
  // The first two counts choose the wording and words lists what it is filled with. With 5 and 3
  // the second is below the first and only the last two counts, 7 and 9, appear; with 1 and 1 only
  // 10 and 20 do.
  struct Case {
    uint32_t v[6];  // the status's six counts in order
    uint32_t key;
    std::vector<intptr_t> words;
  };
  const Case cases[] = {
      {{5, 3, 0, 0, 7, 9}, "MTMl"_fc, {7, 9}},              // second below first
      {{2, 4, 10, 20, 7, 9}, "MTMP"_fc, {2, 10, 20, 7, 9}},  // second not 1
      {{1, 1, 10, 20, 7, 9}, "MTMd"_fc, {10, 20}},           // second 1
  };
  for (const Case& c : cases) {
    const uint32_t* v = c.v;
    m.progress->send("PgMI"_fc, v[0], v[1], v[2], v[3], v[4], v[5], 0, 0, 0, 0);
    TString text;
    OnUI([&] { pane->send("SDGT"_fc, &text); });
    intptr_t w[10] = {};
    // Copied into a zeroed array of ten, so the unused places are defined.
    for (size_t i = 0; i < c.words.size(); ++i) w[i] = c.words[i];
    TString want;
    want.SPrintf(TString(kGroupStatPanes, c.key), w);
    EXPECT_EQ(text.Str(), want.Str()) << v[0] << " " << v[1];
  }
  TString name, docs(u"Docs"), want;
  OnUI([&] { pane->send("SDGN"_fc, &name); });
  const intptr_t wn[10] = {ToWord(&docs)};
  want.SPrintf(TString(kGroupStatPanes, "MTMt"_fc), wn);
  EXPECT_EQ(name.Str(), want.Str());
}

// A plain TEST, as the choice depends on the flags alone and needs neither thread nor window. A
// bar wins over a pie, side and pie share their layouts, and sdfPausable and sdfNoStop have no
// influence.
TEST(StatusDisplayLayout, TheTemplateFollowsTheDisplayFlags) {
  struct Case {
    uint32_t flags;
    int32_t layout;
  };
  const Case cases[] = {
      {sdfBar | sdfNoName, kSDLayoutGaugeNoName}, {sdfBar, kSDLayoutGauge},
      {sdfSide | sdfNoName, kSDLayoutSideNoName}, {sdfPie | sdfNoName, kSDLayoutSideNoName},
      {sdfSide, kSDLayoutSide},                   {sdfPie, kSDLayoutSide},
      {sdfNoName, kSDLayoutTextNoName},           {0, kSDLayoutText},
      {sdfBar | sdfPie, kSDLayoutGauge},          {sdfPausable | sdfNoStop, kSDLayoutText},
  };
  for (const Case& c : cases) EXPECT_EQ(SDPaneLayoutFor(c.flags), c.layout) << c.flags;
}

TEST_F(StatusDisplayTest, ASideGaugeAndItsTextsAreCentredOnEachOther) {
  // The line break in the text makes it two lines high, which the centring check needs.
  const Made m = Start(u"Copy", sdfPie, 0, u"Reading\nthe second volume");
  Advance(200);
  ASSERT_EQ(State(m), sdsShown);
  TRect name, value, gauge, pane;
  OnUI([&] {
    Obj* p = PaneOf(m);
    const SDPaneData* d = SDPaneDataOf(p);
    EXPECT_EQ(d->layoutId, kSDLayoutSide);
    d->nameText->send("IGRt"_fc, &name);
    d->valueText->send("IGRt"_fc, &value);
    d->gauge->send("IGRt"_fc, &gauge);
    p->send("IGRt"_fc, &pane);
  });
  EXPECT_EQ(value.top, name.bottom) << "the progress text right below the name";
  const int32_t texts = value.bottom - name.top;
  // Centring can go either way, so this makes sure that the texts are the taller part before the
  // gauge's place is checked. Texts of 60 and a gauge of 32 would put it (60 - 32) / 2 = 14 below
  // the name's top.
  ASSERT_GT(texts, gauge.Height()) << "two lines of progress text are taller than the gauge";
  EXPECT_EQ(gauge.top - name.top, (texts - gauge.Height()) / 2) << "the gauge centred on the texts";
  EXPECT_GE(pane.bottom, value.bottom);
  EXPECT_TRUE(Visible(m.container));
}

TEST_F(StatusDisplayTest, StopClickedReachesTheOperation) {
  PlayStop([](POINT p) {
    WinTestClick(p.x, p.y);
    return ::testing::AssertionSuccess();
  });
}

// ---- On a private X server -----------------------------------------------------------------

struct X11StatusDisplayTest : StatusDisplayTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    // The base SetUp opens the frame window, so the display has to be open first.
    StatusDisplayTest::SetUp();
  }
  void TearDown() override {
    // The test framework calls TearDown even when SetUp stopped early. Without an open display the
    // base SetUp has not run, and there is nothing to take down.
    if (!x11.IsOpen()) return;
    // The windows are closed while the display is still open.
    StatusDisplayTest::TearDown();
    x11.Close();
  }
  X11Display x11;
};

TEST_F(X11StatusDisplayTest, StopClickedOnTheServerReachesTheOperation) {
  // xdotool clicks on the private server, so the window layer must really be drawing there for the
  // click to arrive.
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  PlayStop([](POINT p) {
    return xtest::Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
  });
}

}  // namespace
}  // namespace ft
