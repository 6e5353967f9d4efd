// Alerts and queries asked by an operation thread through footing's Alertf and Queryf: each
// kind of request against its golden and answered by injected clicks and keys; the answers
// written back; prefix codes; the timers on the injected clock; the text entry's button and
// caps-lock notice; radio double clicks; a long list choice; and a text query on a private
// Xvfb answered by xdotool.
#include <cairo.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "facade/alert.h"
#include "facade/controls.h"
#include "facade/mdi.h"
#include "facade/refbox.h"
#include "facade/simbox.h"
#include "facade/te.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/tests/xserver.h"
#include "windows/winui_test.h"
#include "x11display.h"

namespace ft {
namespace {

using Obj = ModuleData;

// The tests' clock in milliseconds, installed by SetUp and moved only by Advance and Settle. It is
// not reset between tests, so time never runs backwards. It is atomic because the test thread
// moves it while other threads may read it.
std::atomic<uint64_t> gNow{9000000};
uint64_t testClock() { return gNow.load(); }

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

// ---- The asking thread ---------------------------------------------------------------------

// One request made on an operation thread of its own; the result once it answered.
struct Ask {
  std::function<int()> fn;
  // Starts at 1, a value that no test expects: the answers are 0 or lie between -1201 and -1206. A
  // request that never answered therefore cannot pass for one that did.
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
};
intptr_t askMain(const intptr_t* w) {
  Ask* a = reinterpret_cast<Ask*>(w[0]);
  ReleaseFork(0);
  // The result is stored before done is set. Answer waits for done and then reads result, so the
  // other order could hand it the initial 1.
  a->result = a->fn();
  a->done = true;
  return 0;
}

// ---- Classes of the tests ------------------------------------------------------------------

ClassData* gRunner = nullptr;    // runs a function on the user-interface thread
ClassData* gListener = nullptr;  // counts 'NofR' on pool 'Nofy'
std::atomic<int> gNofR{0};

// The message carries the address of OnUI's own parameter, and callers pass lambdas that capture
// their locals by reference. This works because send returns only after the function has run on
// the user-interface thread.
void runnerRun(Obj*, std::function<void()>* fn) { (*fn)(); }
void listenerNofR(Obj*) { ++gNofR; }

ClassData* sub(ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); }
void buildClasses() {
  // The classes are made once per process and shared by the later tests; gRunner doubles as the
  // mark that this has been done.
  if (gRunner) return;
  gRunner = sub(gModuleUIClass);
  ModDefine(gRunner, "Trun"_fc, Hnd<runnerRun>);
  gListener = sub(gModuleUIClass);
  ModDefine(gListener, "NofR"_fc, Hnd<listenerNofR>);
}

// The alert window that is up: its window, handle, root pane and content.
struct Up {
  Obj* window = nullptr;
  HWND hwnd = nullptr;
  Obj* root = nullptr;
  Obj* alt = nullptr;
  // A shallow copy taken when Seen ran. Its item pointers lead to the live items, but fields that
  // change while the window is up, such as the icon or the current choice, must be read again
  // through AltDataOf(alt) on the user-interface thread.
  AltData d;
};

class AlertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    for (ClassData* c : {gFrameClass, gChildClass, gAlertClass, gAltClass, gTEClass, gSimBoxClass})
      ASSERT_NE(c, nullptr);
    buildClasses();
    WinSetClock(testClock);
    SPSetAppName(TString(u"Kestrum"));
    ui = UIThreadEnv::Get()->UIThread();
    runner = FromWord<Obj*>(gRunner->send("New "_fc));
    frame = FromWord<Obj*>(gFrameClass->send("New "_fc));
    TString title(u"Kestrum");
    frame->send("Setu"_fc, &title, nullptr, 720, 520, 400, 300);
    frame->send("Open"_fc, 0);
    OnUI([&] { SetActiveWindow(WindowDataOf(frame)->hwnd); });
    Idle();
    // Counted last, when the frame is up and no request has been made yet, so that TearDown can
    // tell the asking threads from those that were already there.
    threadsBefore = thdCountThreads();
  }
  void TearDown() override {
    // A request left open is cancelled so that its thread ends.
    for (int i = 0; i < 20 && AlertUp(); ++i) {
      // gWindModal is tested again here because the window may have closed since AlertUp looked.
      // Each round cancels one request, and the limit of 20 keeps a window that refuses to close
      // from hanging the run.
      OnUI([&] {
        if (gWindModal) gWindModal->send("ClRe"_fc, kAlertCancel, 0);
      });
      Idle();
    }
    // Every asking thread must be gone before asks is cleared, because askMain writes its result
    // and its done mark into an Ask that the vector owns.
    while (thdCountThreads() > threadsBefore) {
      Thread()->MsgPoll(0);
      Delay(0);
    }
    asks.clear();
    // TearDown also runs when an assertion in SetUp has failed, so the frame and the runner may
    // still be null here.
    if (frame) {
      EXPECT_EQ(WindAllClose(-1201, acForce), 0);
      Idle();
      frame->send("Clos"_fc, 0);
      Idle();
    }
    if (runner) runner->send("Dspo"_fc);
    SPSetExecution(0);
    WinSetClock(nullptr);
  }

  void OnUI(std::function<void()> fn) { runner->send("Trun"_fc, &fn); }
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  // Lets a key's simulated click (which pauses on the clock) run to its end.
  void Settle() {
    // Each round moves the clock by 50 ms until the thread is idle, so one key can use up to 5,000
    // ms of test time. If 100 rounds are not enough, the closing Idle reports the failure.
    for (int i = 0; i < 100; ++i) {
      if (WinTestIdle(ui->GetID(), 100)) return;
      gNow += 50;
      WinClockChanged();
    }
    Idle();
  }
  // Waits for cond with a generous bound in real time: the asking thread runs on its own and
  // may be slow to reach the user-interface thread.
  template <class F>
  bool WaitFor(F cond) {
    // The bound uses the steady clock because the injected one stands still unless a test moves
    // it. The condition is tried once more at the end, so a success at the last moment still
    // counts.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < bound) {
      Idle();
      std::this_thread::yield();
    }
    return cond();
  }
  void Advance(uint64_t ms) {
    // The time is changed first, then the window system is told, then the thread is left to become
    // idle. Timers that have come due have thus been handled when Advance returns, and tests can
    // check their effects at once.
    gNow += ms;
    WinClockChanged();
    Idle();
  }

  // Asks fn on a new operation thread and waits until its window is up.
  Ask* Start(std::function<int()> fn, bool keys = true) {
    // Each Ask has its own heap block, so its address holds when the vector grows; the asking
    // thread keeps that raw pointer for as long as it runs.
    asks.push_back(std::make_unique<Ask>());
    Ask* a = asks.back().get();
    a->fn = std::move(fn);
    TString name(u"asker");
    Fork(kThOperation, &name, askMain, ToWord(a));
    // The wait also ends when the request is already done, so one that answers without opening a
    // window does not use up the whole bound.
    EXPECT_TRUE(WaitFor([&] { return AlertUp() || a->done; })) << "no alert window opened";
    // Keys go to it once the focus is in it; a click on its message brings the focus, as a
    // user's would, when the window system has not moved it yet.
    if (keys && !WaitFor([&] { return a->done || Focused(); })) {
      const Up u = Seen();
      // This click moves the injected clock on by a second, as Click does every time.
      if (u.d.messageItem) Click(u, u.d.messageItem);
      EXPECT_TRUE(WaitFor([&] { return a->done || Focused(); })) << "the alert window did not take the focus";
    }
    return a;
  }
  bool Focused() {
    bool in = false;
    OnUI([&] {
      HWND h = gWindModal ? WindowDataOf(gWindModal)->hwnd : nullptr;
      // The focus is normally in an item inside the alert, so the search climbs from the focused
      // window through its parents until it meets the modal window. Without a modal window or a
      // focus the answer is false.
      for (HWND f = GetFocus(); h && f && !in; f = GetParent(f)) in = f == h;
    });
    return in;
  }
  bool AlertUp() {
    bool up = false;
    OnUI([&] {
      Obj* w = gWindModal;
      Obj* pane = w ? WindowDataOf(w)->workPane : nullptr;
      // A modal window alone is not enough: its work pane must be an alert and must have its
      // content already, since Seen and the tests go straight to the items in that content.
      up = pane && IsKindOf(pane, gAlertClass) && AlertDataOf(pane)->content;
    });
    return up;
  }
  Up Seen() {
    Up u;
    OnUI([&] {
      u.window = gWindModal;
      // Without a modal window the caller gets an Up full of nulls, so tests check the items they
      // need before using them.
      if (!u.window) return;
      u.hwnd = WindowDataOf(u.window)->hwnd;
      u.root = WindowDataOf(u.window)->rootPane;
      Obj* pane = WindowDataOf(u.window)->workPane;
      u.alt = pane && IsKindOf(pane, gAlertClass) ? AlertDataOf(pane)->content : nullptr;
      if (u.alt) u.d = *AltDataOf(u.alt);
    });
    return u;
  }
  int Answer(Ask* a) {
    EXPECT_TRUE(WaitFor([&] { return a->done.load(); })) << "no answer";
    // If the wait ran out, the failure is recorded and this is still the initial 1, so the
    // caller's own comparison fails too.
    return a->result;
  }

  // Pointer and keys.
  POINT Centre(const Up& u, Obj* item) {
    TRect r;
    OnUI([&] { r = itemRect(item); });
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    // itemRect answers in the window's client coordinates while the injected clicks take screen
    // coordinates, so the centre is converted before use.
    OnUI([&] { ClientToScreen(u.hwnd, &p); });
    return p;
  }
  void Click(const Up& u, Obj* item) {
    Advance(1000);  // never the second click of a double click
    const POINT p = Centre(u, item);
    WinTestClick(p.x, p.y);
    Idle();
  }
  void DoubleClick(const Up& u, Obj* item) {
    Advance(2000);  // apart from any click before
    const POINT p = Centre(u, item);
    // Both clicks are injected without moving the clock, so they are no time apart on it and count
    // as a double click.
    WinTestClick(p.x, p.y);
    WinTestClick(p.x, p.y);
    Idle();
  }
  void Key(int vk) {
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    Settle();
  }
  void Type(const char16_t* text) {
    WinTestType(text);
    Idle();
  }
  std::u16string TextOf(Obj* item) {
    TString t;
    OnUI([&] { item->send("SGet"_fc, &t); });
    return t.Str();
  }
  bool Enabled(Obj* item) {
    bool on = false;
    OnUI([&] { on = itemEnabled(item); });
    return on;
  }
  Obj* Bold(const Up& u) {
    Obj* b = nullptr;
    OnUI([&] { b = RootPaneDataOf(u.root)->bold; });
    return b;
  }
  TRect WindowRect(const Up& u) {
    TRect r;
    OnUI([&] { u.window->send("WGRt"_fc, &r); });
    return r;
  }
  void ExpectGolden(const Up& u, const char* name) {
    OnUI([&] { u.window->send("WIRg"_fc, 0, 1); });
    Idle();
    cairo_surface_t* img = WinTestCaptureWindow(u.hwnd);
    ASSERT_NE(img, nullptr);
    WinGolden g = WinTestCompareGolden(img, Golden(name), KESTRUM_TEST_OUT);
    cairo_surface_destroy(img);
    EXPECT_TRUE(g.matched) << g.message;
  }

  TThread* ui = nullptr;
  Obj* runner = nullptr;
  Obj* frame = nullptr;
  intptr_t threadsBefore = 0;
  std::vector<std::unique_ptr<Ask>> asks;
};

// ---- Requests made through footing -------------------------------------------------------------

int Question(uint32_t flags, const char16_t* message) {
  TString m(message);
  // The arguments go by position, and each kind of request has its own order: here only the
  // message, in Choose the choice, the lines and the message, in Text the length, the text and the
  // message. Unused slots are zero. The addresses of locals stay valid because Queryf returns only
  // once it has an answer.
  const intptr_t w[10] = {ToWord(&m)};
  return Queryf(int(kQueryQuestion | flags), w);
}
int Choose(uint32_t flags, int32_t* choice, TString* lines, const char16_t* message) {
  TString m(message);
  const intptr_t w[10] = {ToWord(choice), ToWord(lines), ToWord(&m)};
  return Queryf(int(kQueryChoose | flags), w);
}
int Text(uint32_t flags, int length, TString* text, const char16_t* message) {
  TString m(message);
  const intptr_t w[10] = {length, ToWord(text), ToWord(&m)};
  return Queryf(int(kQueryText | flags), w);
}
int AlertOf(int kind, const char16_t* message, intptr_t a = 0) {
  TString m(message);
  // The slot feeds the format in the message: with a = 7, "The disk of %d is full." shows 7.
  // Alertf gives no answer to pass on, so the helper returns 0, and a 0 from Answer means only
  // that the alert has closed.
  const intptr_t w[10] = {a};
  Alertf(kind, &m, w);
  return 0;
}

// ---- 1. Every kind of request, its look and its answers -------------------------------------------

TEST_F(AlertTest, EveryKindLooksAsItsGoldenAndAnswersByButton) {
  struct Case {
    const char* name;
    std::function<int()> ask;
    const char* golden;
    // The expected result, which also picks the button to click: -1202 is button 2 and -1201 the
    // cancel button. The plain alert has 0, which is what AlertOf returns, and is closed by button
    // 1.
    int escape;
  };
  TString text(u"Nightly"), password(u""), lines(u"Full\nIncremental\nMirror\n");
  TString several(u"Catalog\n-Files\n*Every file of the set, as it was at the end.\fSettings\n*Options and schedules.\f");
  TString list(u"Drive A\nDrive B\nDrive C\nDrive D\n");
  int32_t one = 1, many = 0x5, pick = 2;
  const std::vector<Case> cases = {
      {"alert", [] { return AlertOf(0x11, u"!The disk of %d is full.", 7); }, "alert_alert.png", 0},
      {"two", [] { return Question(0x212, u"?Replace the older copy?"); }, "alert_two.png", -1202},
      {"three", [] { return Question(0x233, u"#Save the changes to the set?"); }, "alert_three.png", -1201},
      {"five", [] { return Question(0x315, u"?Erase the tape in drive 2?"); }, "alert_five.png", -1201},
      {"text", [&] { return Text(0x12, 40, &text, u"Name of the backup set:"); }, "alert_text.png", -1201},
      {"password", [&] { return Text(0x12 | afPassword, -20, &password, u"Password:"); }, "alert_password.png", -1201},
      {"one choice", [&] { return Choose(0x12, &one, &lines, u"*Kind of backup:"); }, "alert_one.png", -1201},
      {"several", [&] { return Choose(0x12 | afMultiple, &many, &several, u"Restore:"); }, "alert_several.png", -1201},
      {"list", [&] { return Choose(0x12 | afList, &pick, &list, u"Choose a drive:"); }, "alert_list.png", -1201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clicks need no focus, so the wait for it is left out; this also keeps the extra click on the
    // message from happening before the picture is compared.
    Ask* a = Start(c.ask, false);
    ASSERT_TRUE(AlertUp());
    const Up u = Seen();
    ExpectGolden(u, c.golden);
    // Answered by a click on the button Escape is bound to.
    Click(u, c.escape == -1202 ? u.d.button2 : c.escape == -1201 ? u.d.cancelButton : u.d.button1);
    EXPECT_EQ(Answer(a), c.escape);
  }
}

TEST_F(AlertTest, EachButtonAnswersItsResultAndFiveStandFromTheRight) {
  struct Case {
    const char* button;
    int result;
  };
  const Case cases[] = {{"button1", -1203}, {"button2", -1202}, {"cancel", -1201}, {"button4", -1205}, {"button5", -1206}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Ask* a = Start([] { return Question(0x315, u"Erase the tape in drive 2?"); }, false);
    const Up u = Seen();
    // From the right: Cancel, No to All, No, Yes to All, Yes.
    std::vector<std::pair<int32_t, std::u16string>> row;
    for (Obj* b : {u.d.cancelButton, u.d.button5, u.d.button2, u.d.button4, u.d.button1}) {
      ASSERT_NE(b, nullptr);
      TRect r;
      OnUI([&] { r = itemRect(b); });
      row.push_back({r.left, TextOf(b)});
    }
    const std::vector<std::u16string> names = {u"Cancel", u"No to All", u"No", u"Yes to All", u"Yes"};
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(row[i].second, names[i]);
      // The buttons were collected from the right, so each left edge must be smaller than the one
      // before it.
      if (i) EXPECT_LT(row[i].first, row[i - 1].first);
    }
    Obj* b = std::string(c.button) == "button1" ? u.d.button1
             : std::string(c.button) == "button2" ? u.d.button2
             : std::string(c.button) == "cancel"  ? u.d.cancelButton
             : std::string(c.button) == "button4" ? u.d.button4
                                                  : u.d.button5;
    Click(u, b);
    EXPECT_EQ(Answer(a), c.result);
  }
}

TEST_F(AlertTest, ChoiceTextAndListAreWrittenBackOnlyOnButtonOne) {
  struct Case {
    const char* name;
    bool button1;
  };
  for (const Case& c : {Case{"no", false}, Case{"yes", true}}) {
    SCOPED_TRACE(c.name);
    // One choice: the third line chosen by a click.
    TString lines(u"Full\nIncremental\nMirror\n");
    int32_t choice = 0;
    Ask* a = Start([&] { return Choose(0x12, &choice, &lines, u"Kind of backup:"); });
    Up u = Seen();
    ASSERT_NE(u.d.choiceItems, nullptr);
    Obj* third = nullptr;
    // The items of a line are two entries apart, so line n is at index 2n: the third line, number
    // 2, is at 4, and 2 is the choice expected back.
    OnUI([&] { third = AltDataOf(u.alt)->choiceItems[4]; });
    Click(u, third);
    Click(u, c.button1 ? u.d.button1 : u.d.cancelButton);
    EXPECT_EQ(Answer(a), c.button1 ? -1203 : -1201);
    EXPECT_EQ(choice, c.button1 ? 2 : 0);

    // A text typed.
    TString text(u"old");
    a = Start([&] { return Text(0x12, 30, &text, u"Name:"); });
    u = Seen();
    Type(u"new name");
    // The field opened with "old" in it. Typing replaces that text instead of adding to it, which
    // shows that it starts out selected.
    EXPECT_EQ(TextOf(u.d.textField), u"new name");
    Click(u, c.button1 ? u.d.button1 : u.d.cancelButton);
    EXPECT_EQ(Answer(a), c.button1 ? -1203 : -1201);
    EXPECT_EQ(text.Str(), c.button1 ? u"new name" : u"old");

    // A list choice answered by button 2 or 1.
    TString list(u"Drive A\nDrive B\nDrive C\n");
    int32_t pick = 0;
    a = Start([&] { return Choose(0x212 | afList, &pick, &list, u"Choose a drive:"); });
    u = Seen();
    // The list knows a line by its entry in lineStarts plus one, not by its number, yet the value
    // written back is the line number, here 1.
    OnUI([&] { u.d.listItem->send("RbSt"_fc, uint32_t(AltDataOf(u.alt)->lineStarts[1] + 1)); });
    Idle();
    Click(u, c.button1 ? u.d.button1 : u.d.button2);
    EXPECT_EQ(Answer(a), c.button1 ? -1203 : -1202);
    EXPECT_EQ(pick, c.button1 ? 1 : 0);
  }
}

TEST_F(AlertTest, EscapeUsesTheRightButton) {
  struct Case {
    const char* name;
    uint32_t flags;
    int result;
  };
  const Case cases[] = {{"one button", 0x11, -1203}, {"set 0x200", 0x212, -1202}, {"set 0x000", 0x012, -1201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ask* a = Start([f = c.flags] { return Question(f, u"Go on?"); });
    Key(27);
    EXPECT_EQ(Answer(a), c.result);
  }
  // The alert itself.
  Ask* a = Start([] { return AlertOf(0x11, u"Done."); });
  Key(27);
  // AlertOf returns 0 whichever way the alert ends, so the only thing to check is that Escape
  // closed it.
  EXPECT_TRUE(WaitFor([&] { return a->done.load(); }));
}

TEST_F(AlertTest, BeforeTheHooksFootingAnswersItself) {
  // Hooks removed as at the end of the user-interface thread: footing cancels on its own.
  OnUI([&] { gAlertClass->send("MKfE"_fc); });
  // Asked straight from the test's thread: with the hooks gone no window opens and the call
  // returns by itself. The hooks are put back right after, as the request below and the later
  // tests need them.
  EXPECT_EQ(Question(0x212, u"Anyone?"), kQueryCancelled);
  OnUI([&] { gAlertClass->send("MKfS"_fc); });
  Ask* a = Start([] { return Question(0x212, u"Anyone?"); });
  EXPECT_TRUE(AlertUp());
  Click(Seen(), Seen().d.button1);
  EXPECT_EQ(Answer(a), -1203);
}

TEST_F(AlertTest, ADateIsWrittenBackOnlyOnButtonOne) {
  if (!SpineLookup("@dtm"_fc)) GTEST_SKIP() << "the date field is not built into this facade";
  // The value divides evenly by the 10,000,000 ticks of a second. The dates are compared to the
  // tick below, so a fraction of a second lost in the fields would fail the test.
  const TDate start = TDate::FromFileTime(132000000000000000ULL);  // a whole second
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    TDate date = start;
    Ask* a = Start([&] {
      TString m(u"Run the job next on:");
      const intptr_t w[10] = {ToWord(&date), ToWord(&m)};
      return Queryf(int(kQueryDate | 0x12), w);
    });
    const Up u = Seen();
    ASSERT_NE(u.d.dateField, nullptr);
    ASSERT_NE(u.d.timeField, nullptr);
    OnUI([&] {
      // One day is 86,400 seconds of 10,000,000 ticks, or 864,000,000,000 ticks. Only the date
      // field is changed, so the time of day must come back as it was.
      TDate later = TDate::FromFileTime(start.ToFileTime() + 86400ULL * 10000000ULL);
      u.d.dateField->send("DtSv"_fc, &later);
    });
    Click(u, ok ? u.d.button1 : u.d.cancelButton);
    EXPECT_EQ(Answer(a), ok ? -1203 : -1201);
    EXPECT_EQ(date.ToFileTime(), start.ToFileTime() + (ok ? 86400ULL * 10000000ULL : 0));
  }
}

// ---- 2. Prefix codes ------------------------------------------------------------------------------

TEST(AlertParseTest, PrefixCodes) {
  struct Case {
    const char16_t* in;
    const char16_t* rest;
    int16_t icon, altIcon;
    bool danger;
    // An empty list means that the row does not check captions.
    std::vector<std::u16string> captions;  // ok, no, cancel, yes to all, no to all
  };
  // Codes are read from the front until the first ordinary character, so the mark at the end of
  // "Done!" stays. A later icon code wins: "#" alone gives 16001, "#*" gives 16003. A slash opens
  // five captions, each ending at the next slash, and the message follows them; captions missing
  // at the end are empty, as in "/One/Two".
  const Case cases[] = {
      {u"!Disk full", u"Disk full", 16002, 0, false, {}},
      {u"#*Which one?", u"Which one?", 16003, 0, false, {}},
      {u"?<>Sure?", u"Sure?", 16003, 0, false, {}},
      {u"#Note", u"Note", 16001, 0, false, {}},
      {u"+/Erase/Keep//Erase all/Keep all/Erase the tape?", u"Erase the tape?", 16002, 20531, true,
       {u"Erase", u"Keep", u"", u"Erase all", u"Keep all"}},
      {u"Done!", u"Done!", -1, 0, false, {}},
      {u"/One/Two", u"", -1, 0, false, {u"One", u"Two", u"", u"", u""}},
      {u"/", u"", -1, 0, false, {u"", u"", u"", u"", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TString(c.in).ToUtf8());
    AlertVars v;
    // Set to a value that no code produces, so that rows without an icon code can show that the
    // parser left the field alone.
    v.icon = -1;
    // A heap copy of exactly the text's characters: a read past it is caught.
    TString text(c.in);
    spineUIAlertParse(&text, &v);
    EXPECT_EQ(text.Str(), c.rest);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.altIcon, c.altIcon);
    EXPECT_EQ((v.flags & afDanger) != 0, c.danger);
    if (!c.captions.empty()) {
      const TString* got[] = {&v.okText, &v.noText, &v.cancelText, &v.yesAllText, &v.noAllText};
      for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i]->Str(), c.captions[size_t(i)]) << i;
    }
    // Without a request the same codes are only removed.
    TString plain(c.in);
    spineUIAlertParse(&plain, nullptr);
    EXPECT_EQ(plain.Str(), c.rest);
  }
}

TEST_F(AlertTest, AnEmptyCaptionKeepsTheStandardOne) {
  Ask* a = Start([] { return Question(0x315, u"+/Erase/Keep//Erase all/Keep all/Erase the tape?"); });
  const Up u = Seen();
  EXPECT_EQ(TextOf(u.d.button1), u"Erase");
  EXPECT_EQ(TextOf(u.d.button2), u"Keep");
  // The third caption is the empty one between the two slashes after "Keep", so this button keeps
  // its standard text.
  EXPECT_EQ(TextOf(u.d.cancelButton), u"Cancel");
  EXPECT_EQ(TextOf(u.d.button4), u"Erase all");
  EXPECT_EQ(TextOf(u.d.button5), u"Keep all");
  EXPECT_EQ(TextOf(u.d.messageItem), u"Erase the tape?");
  EXPECT_NE(u.d.dangerTimer, nullptr);
  Click(u, u.d.button5);
  EXPECT_EQ(Answer(a), -1206);
  // footing's AlertParse goes through the hook while it is installed.
  TString s(u"!#Text!");
  AlertParse(&s);
  EXPECT_EQ(s.Str(), u"Text!");
}

// ---- 3. The injected clock -------------------------------------------------------------------------

TEST_F(AlertTest, ATimedAlertClosesAfterAMinuteAndTypingRestartsTheWait) {
  Ask* a = Start([] { return AlertOf(0x11 | afTimeout, u"Going on by itself in a minute."); });
  Advance(59000);
  EXPECT_FALSE(a->done);
  Advance(1000);
  EXPECT_EQ(Answer(a), 0);
  // A timed text query: typing restarts the minute.
  TString text;
  a = Start([&] { return Text(0x12 | afTimeout, 20, &text, u"Name:"); });
  // Typing at 40 s restarts the minute. At 80 s after opening only 40 s have passed since the key,
  // so the request is still open; 20 s more complete the minute and it answers -1204. The typed
  // "x" is not written back.
  Advance(40000);
  Type(u"x");
  Advance(40000);
  EXPECT_FALSE(a->done);
  Advance(20000);
  EXPECT_EQ(Answer(a), -1204);
  EXPECT_EQ(text.Str(), u"");
}

TEST_F(AlertTest, ADangerAlertBlinksAndMovesTheDefaultToButtonTwo) {
  TString text;
  Ask* a = Start([&] { return Text(0x212 | afEmptyOk, 20, &text, u"+Type ERASE to erase the tape:"); });
  Up u = Seen();
  EXPECT_EQ(Bold(u), u.d.button2);
  int16_t icons[4];
  for (int16_t& i : icons) {
    // Read before the clock moves, so the four samples fall at 0, 500, 1,000 and 1,500 ms and the
    // two icons must alternate, beginning with the first.
    OnUI([&] { i = AltDataOf(u.alt)->vars->icon; });
    Advance(500);
  }
  EXPECT_EQ(icons[0], 16002);
  EXPECT_EQ(icons[1], 20531);
  EXPECT_EQ(icons[2], 16002);
  EXPECT_EQ(icons[3], 20531);
  Click(u, u.d.button2);
  EXPECT_EQ(Answer(a), -1202);
}

TEST_F(AlertTest, WhileAnExecutionRunsTheAttentionSoundIsPostedAt1And11And21Minutes) {
  // TearDown sets this back to 0, even when the test stops early.
  SPSetExecution(1);
  Obj* listener = nullptr;
  OnUI([&] {
    listener = FromWord<Obj*>(gListener->send("New "_fc));
    listener->send("poAd"_fc, "Nofy"_fc);
  });
  gNofR = 0;
  Ask* a = Start([] { return AlertOf(0x11, u"Insert the next tape."); });
  std::vector<int> at;
  for (int minute = 1; minute <= 21; ++minute) {
    const int before = gNofR;
    Advance(60000);
    Idle();
    // Records the minute once however many notices came in it. The expected minutes are the first
    // one and then every tenth after it.
    if (gNofR > before) at.push_back(minute);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 11, 21}));
  Key(13);
  Answer(a);
  OnUI([&] { listener->send("Dspo"_fc); });
}

// ---- 4. Text entry, caps lock and radio double clicks -----------------------------------------------

TEST_F(AlertTest, ButtonOneWaitsForTheFirstCharacter) {
  TString text;
  Ask* a = Start([&] { return Text(0x12, 20, &text, u"Name:"); });
  const Up u = Seen();
  // This request does not pass afEmptyOk, so button 1 is off while the field is empty; deleting
  // the only character below turns it off again.
  EXPECT_FALSE(Enabled(u.d.button1));
  Type(u"a");
  EXPECT_TRUE(Enabled(u.d.button1));
  EXPECT_EQ(Bold(u), u.d.button1);
  Key(8);
  EXPECT_FALSE(Enabled(u.d.button1));
  Type(u"b");
  Key(13);
  EXPECT_EQ(Answer(a), -1203);
  EXPECT_EQ(text.Str(), u"b");
}

TEST_F(AlertTest, CapsLockChangesTheNoticeAndTheWindowsHeight) {
  // The low bit is the key's toggle state. Caps lock left on from earlier is switched off before
  // the window opens, because the test expects the first notice to be the one for off.
  if (GetKeyState(VK_CAPITAL) & 1) Key(VK_CAPITAL);
  TString password;
  Ask* a = Start([&] { return Text(0x12 | afPassword, -16, &password, u"Password:"); });
  const Up u = Seen();
  ASSERT_NE(u.d.capsNotice, nullptr);
  const std::u16string off = LoadKString(kCapsTextGroup, "ClOf"_fc).Str(), on = LoadKString(kCapsTextGroup, "ClOn"_fc).Str();
  EXPECT_EQ(TextOf(u.d.capsNotice), off);
  const TRect before = WindowRect(u);
  Key(VK_CAPITAL);
  EXPECT_EQ(TextOf(u.d.capsNotice), on);
  const TRect during = WindowRect(u);
  EXPECT_GT(during.Height(), before.Height());
  Key(VK_CAPITAL);
  EXPECT_EQ(TextOf(u.d.capsNotice), off);
  EXPECT_EQ(WindowRect(u).Height(), before.Height());
  Type(u"Secret");
  Key(13);
  EXPECT_EQ(Answer(a), -1203);
  EXPECT_EQ(password.Str(), u"Secret");
}

TEST_F(AlertTest, ADoubleClickConfirmsOnlyOnTheChosenLine) {
  TString lines(u"Full\nIncremental\nMirror\n");
  int32_t choice = 0;
  Ask* a = Start([&] { return Choose(0x12, &choice, &lines, u"Kind of backup:"); });
  const Up u = Seen();
  Obj* second = nullptr;
  OnUI([&] { second = AltDataOf(u.alt)->choiceItems[2]; });
  DoubleClick(u, second);
  // The first double click lands on a line that was not chosen, so it only chooses it. The alert
  // keeps the new choice in its own variables, and the caller's value changes only when the second
  // double click confirms.
  EXPECT_FALSE(a->done);
  int32_t now = -1;
  OnUI([&] { now = AltDataOf(u.alt)->vars->choice; });
  EXPECT_EQ(now, 1);
  DoubleClick(u, second);
  EXPECT_EQ(Answer(a), -1203);
  EXPECT_EQ(choice, 1);
}

// ---- 5. A long list choice --------------------------------------------------------------------------

TEST_F(AlertTest, AListOf3000LinesAnd100000CharactersReadsEachLineRight) {
  std::u16string all;
  std::vector<std::u16string> want;
  for (int i = 0; i < 3000; ++i) {
    std::u16string line = u"Line ";
    for (char ch : std::to_string(i)) line += char16_t(ch);
    line += u' ';
    const size_t length = 32 - (i % 7);  // 26 to 32 characters with the line feed
    while (line.size() + 1 < length) line += char16_t(u'a' + i % 26);
    want.push_back(line);
    all += line;
    all += u'\n';
  }
  while (all.size() < 100000) {
    // The lines made so far hold 87,006 characters, so the last one grows by 12,994. Each new
    // character goes in before the final line feed, and the expected text grows with it.
    want.back() += u'z';
    all.insert(all.size() - 1, 1, u'z');
  }
  ASSERT_EQ(all.size(), 100000u);
  TString lines(all);
  int32_t pick = 0;
  Ask* a = Start([&] { return Choose(0x12 | afList, &pick, &lines, u"Choose a line:"); });
  const Up u = Seen();
  std::vector<std::u16string> shown;
  std::vector<uint32_t> refs;
  OnUI([&] {
    RNList l;
    u.d.listItem->send("RbGL"_fc, &l, 0, 1, 0, 0);
    for (int32_t i = 0; i < l.Count(); ++i) {
      TString t;
      u.d.listItem->send("RcGN"_fc, uint32_t(l.Enum(i)), &t, 0);
      shown.push_back(t.Str());
      refs.push_back(uint32_t(l.Enum(i)));
    }
  });
  ASSERT_EQ(shown.size(), 3000u);
  for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], want[i]) << i;
  // A line that starts past 32,767 characters is chosen and written back.
  for (int line : {1200, 2999}) {
    OnUI([&] { u.d.listItem->send("RbSt"_fc, refs[size_t(line)]); });
    Idle();
    int32_t now = -1;
    OnUI([&] { now = AltDataOf(u.alt)->vars->choice; });
    EXPECT_EQ(now, line);
  }
  Click(u, u.d.button1);
  EXPECT_EQ(Answer(a), -1203);
  EXPECT_EQ(pick, 2999);
}

// ---- 9. X11 under Xvfb --------------------------------------------------------------------------------

struct X11AlertTest : AlertTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    std::string why;
    // The display must be open before the base class builds the frame, or the windows would not be
    // made on this server.
    ASSERT_TRUE(x11.Open(&why)) << why;
    AlertTest::SetUp();
  }
  void TearDown() override {
    // When the display never opened, the base SetUp did not run, so there is nothing to take down.
    // Otherwise the windows go first, while their display is still open.
    if (!x11.IsOpen()) return;
    AlertTest::TearDown();
    x11.Close();
  }
  X11Display x11;
};

TEST_F(X11AlertTest, ATextQueryAnsweredOnTheServer) {
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  TString text(u"Nightly");
  Ask* a = Start([&] { return Text(0x12, 40, &text, u"Name of the backup set:"); });
  const Up u = Seen();
  ExpectGolden(u, "alert_text.png");
  const POINT p = Centre(u, u.d.textField);
  ASSERT_TRUE(xtest::Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}));
  Idle();
  // End puts the caret behind the existing text, so " run" is added to "Nightly" and does not
  // replace it.
  ASSERT_TRUE(xtest::Xdotool({"key", "End"}));
  ASSERT_TRUE(xtest::Xdotool({"type", " run"}));
  // The keys come from another process through the server, so the text is waited for and not read
  // at once.
  EXPECT_TRUE(WaitFor([&] { return TextOf(u.d.textField) == u"Nightly run"; }));
  ASSERT_TRUE(xtest::Xdotool({"key", "Return"}));
  Settle();
  EXPECT_EQ(Answer(a), -1203);
  EXPECT_EQ(text.Str(), u"Nightly run");
}

}  // namespace
}  // namespace ft
