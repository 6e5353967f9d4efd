// Shared set-up of the facade tests: the object system, a stand-in window object that
// records what items ask of it, and item classes that record what they are told.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "facade/items.h"
#include "spine/threads.h"

namespace ft {

// ---- The user-interface thread ----------------------------------------------------------
// Started once, as the main frame does: it tells pool 'PKfS' it runs ('MKfS') and serves its
// loop until its anchor gets 'Quit'. Items made by the tests belong to it; the tests' sends
// are queued to it and wait.
inline void uiQuit(ModuleData* self) {
  // Runs on the user-interface thread as the anchor's 'Quit' handler. It names the same pool that
  // uiThreadMain told 'MKfS', this time with 'MKfE', before the anchor goes and the loop ends.
  TransThread("PKfS"_fc, "MKfE"_fc);
  self->send("Dspo"_fc);
  // 'LopT' is the name uiThreadMain passed to MsgLoop, so this exit ends that loop and lets the
  // thread function return.
  Thread()->TaskExit("LopT"_fc, 1);
}
inline ClassData* anchorClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "Fqan"_fc, 1, 0));
    ModDefine(c, "Quit"_fc, Hnd<uiQuit>);
  }
  return c;
}
// The anchor is made on this thread so that a 'Quit' posted to it arrives in the loop below.
// ReleaseFork hands the anchor's word to the ForkUI call in Start, so the anchor must exist and
// the pool must be told before that line.
inline intptr_t uiThreadMain(const intptr_t*) {
  auto* anchor = FromWord<ModuleData*>(anchorClass()->send("New "_fc));
  TransBlock("PKfS"_fc, "MKfS"_fc);
  ReleaseFork(ToWord(anchor));
  return Thread()->MsgLoop("LopT"_fc);
}

class UIThreadEnv : public ::testing::Environment {
 public:
  // Posts 'Quit' instead of waiting on a send, then polls until the thread count is back at base_.
  // With a base of 1 and the forked thread counted as 2, the loop runs until the count is 1 again.
  // Does nothing if Start never ran.
  void TearDown() override {
    if (!anchor_) return;
    anchor_->post("Quit"_fc);
    while (thdCountThreads() > base_) {
      Thread()->MsgPoll(0);
      Delay(0);
    }
    anchor_ = nullptr;
  }
  // The static's initializer registers the environment once, on the first call. Googletest takes
  // ownership of it, so nothing here deletes it.
  static UIThreadEnv* Get() {
    static UIThreadEnv* env = [] {
      auto* e = new UIThreadEnv;
      ::testing::AddGlobalTestEnvironment(e);
      return e;
    }();
    return env;
  }
  void Start() {
    if (anchor_) return;
    // Counted before the fork, so that the new thread lifts the count above base_ and TearDown has
    // something to wait for.
    base_ = thdCountThreads();
    anchor_ = FromWord<ModuleData*>(ForkUI(nullptr, uiThreadMain));
  }
  // Null before Start and again after TearDown.
  TThread* UIThread() const { return anchor_ ? anchor_->ownerThread() : nullptr; }

 private:
  ModuleData* anchor_ = nullptr;
  int base_ = 0;
};

// ModMain has to come first: the thread that Start forks looks up '@roo' and makes a class from it
// at once. Later calls return without doing anything.
inline void EnsureKernel() {
  static std::once_flag once;
  std::call_once(once, [] {
    ModMain();
    UIThreadEnv::Get()->Start();
  });
}

// Gives each test class its own signature: 'Fq' stays in the high half and two letters count in
// base 26. The first call gives 'Fqab', the 25th 'Fqaz' and the 26th 'Fqba'; the letters repeat
// after 676 calls.
inline uint32_t NextSig() {
  static uint32_t n = 0;
  ++n;
  return ("Fq00"_fc & 0xFFFF0000u) | (uint32_t('a' + n / 26 % 26) << 8) | uint32_t('a' + n % 26);
}

// One message an object of the test classes received.
struct Rec {
  uint32_t sel;
  ModuleData* self;
  // The meaning depends on sel: 'ICDw' stores x, y and the flags, 'WIRg' stores the erase flag in
  // a. Words a handler does not set stay 0.
  intptr_t a, b, c;
  TRect box;  // region or rectangle argument, where one is given
};

// No lock guards the log. Handlers append on the thread that runs them, and a test relies on its
// send having returned before it reads.
inline std::vector<Rec>& Log() {
  static std::vector<Rec> log;
  return log;
}
// Answers copies in order of arrival, so later records do not disturb the result. A null self
// matches every receiver.
inline std::vector<Rec> Of(uint32_t sel, ModuleData* self = nullptr) {
  std::vector<Rec> out;
  for (const Rec& r : Log())
    if (r.sel == sel && (!self || r.self == self)) out.push_back(r);
  return out;
}

inline void rec(ModuleData* self, uint32_t sel, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0, TRect box = {}) {
  Log().push_back(Rec{sel, self, a, b, c, box});
}

// ---- The window stand-in ------------------------------------------------------------
inline TRect boxOf(const TRgn* r) {
  TRect b;
  // A null region leaves the default rectangle, so the record is still written.
  if (r) r->GetBox(&b);
  return b;
}
// Keeps only the region's bounds, because the region belongs to the caller and may be gone when
// the test looks.
inline intptr_t winInval(ModuleData* self, TRgn* r, int erase) {
  rec(self, "WIRg"_fc, erase, 0, 0, boxOf(r));
  return 1;
}
inline void winValid(ModuleData* self, TRgn* r) { rec(self, "WVRg"_fc, 0, 0, 0, boxOf(r)); }
inline void winGetRgn(ModuleData*, TRgn*) {}
// Builds the TGraf in place in the caller's storage, which must be large enough and aligned for
// one.
inline intptr_t winCreateGraf(ModuleData*, TGraf* storage) {
  new (storage) TGraf(320, 240);
  return 1;
}
inline intptr_t winReleaseGraf(ModuleData* self, TGraf*) {
  rec(self, "WRGr"_fc);
  return 1;
}
// A real top-level of the user-interface thread behind the stand-in, made on demand ('Fmkw').
inline HWND& StandInHwnd() {
  static HWND h = nullptr;
  return h;
}
inline LRESULT standInProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }
inline intptr_t winMakeHwnd(ModuleData*) {
  static bool registered = false;
  if (!registered) {
    WNDCLASS wc{0, standInProc, u"FacadeStandIn"};
    registered = RegisterClass(&wc) != 0;
  }
  // Overwrites the stored handle, so send 'Fdrw' before asking for a second window.
  StandInHwnd() = CreateWindow(u"FacadeStandIn", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr);
  return ToWord(StandInHwnd());
}
inline intptr_t winHwnd(ModuleData*) { return ToWord(StandInHwnd()); }
// Answers what GetCapture reports afterwards, so the caller sees the resulting state and not just
// that the request was made.
inline intptr_t winCapture(ModuleData*) {
  SetCapture(StandInHwnd());
  return ToWord(GetCapture());
}
inline intptr_t winGetCapture(ModuleData*) { return ToWord(GetCapture()); }
// DestroyWindow works only on the creating thread, which is why this is a message too. Without a
// window it does nothing, so TearDown can send it after every test.
inline void winDropHwnd(ModuleData*) {
  if (StandInHwnd()) DestroyWindow(StandInHwnd());
  StandInHwnd() = nullptr;
}
// Bound to '----', it receives the selector along with the argument words and logs the first
// three. 'Answ' gets 42, so a test can tell a passed-back answer from the default 0.
inline intptr_t winUndef(ModuleData* self, uint32_t sel, const intptr_t* w) {
  rec(self, sel, w[0], w[1], w[2]);
  return sel == "Answ"_fc ? 42 : 0;
}

// ---- Item classes ------------------------------------------------------------------------
inline void plainIVat(ModuleData* self, int on) { rec(self, "IVat"_fc, on); }
inline void plainINBd(ModuleData* self, ModuleData* n, ModuleData* o) { rec(self, "INBd"_fc, ToWord(n), ToWord(o)); }
inline void plainIAdB(ModuleData* self, const TRect* k) { rec(self, "IAdB"_fc, 0, 0, 0, *k); }
// Texts given with 'SSet', kept until the test ends.
inline std::deque<TString>& Texts() {
  // A deque keeps the addresses of its elements when more are appended, so the pointers that
  // plainSSet logs stay good until the texts are cleared.
  static std::deque<TString> texts;
  return texts;
}
inline void plainSSet(ModuleData* self, const TString* s) {
  Texts().push_back(*s);
  rec(self, "SSet"_fc, ToWord(&Texts().back()));
}
inline void plainIUpd(ModuleData* self, TGraf*, TRgn*) { rec(self, "IUpd"_fc); }
inline void plainICDw(ModuleData* self, const TPoint* p, uint32_t f) { rec(self, "ICDw"_fc, p->x, p->y, f); }
inline void plainICUp(ModuleData* self, const TPoint* p, uint32_t f) { rec(self, "ICUp"_fc, p->x, p->y, f); }
inline void ksIKVt(ModuleData* self, ModuleData* n, ModuleData* o, intptr_t f) {
  rec(self, "IKVt"_fc, ToWord(n), ToWord(o), f);
}
inline intptr_t boldICBB(ModuleData*) { return 1; }
struct Classes;
inline Classes& TestClasses();
// Declared ahead because TestClasses binds this handler while its body needs the complete Classes.
intptr_t tintITnt(ModuleData* self, int mode);

struct Classes {
  ClassData* window = nullptr;
  ClassData* plain = nullptr;    // records notices, never the keysink
  ClassData* keysink = nullptr;  // answers 'IKVt'
  ClassData* bold = nullptr;     // can be the default button
  ClassData* tint = nullptr;     // records each 'ITnt' step
};
inline Classes& TestClasses();

// Called for the plain, keysink, bold and tint classes alike, because each derives directly from
// gItemClass and inherits nothing from plain.
inline void defPlain(ClassData* c) {
  ModDefine(c, "IVat"_fc, Hnd<plainIVat>);
  ModDefine(c, "INBd"_fc, Hnd<plainINBd>);
  ModDefine(c, "IAdB"_fc, Hnd<plainIAdB>);
  ModDefine(c, "SSet"_fc, Hnd<plainSSet>);
  ModDefine(c, "IUpd"_fc, Hnd<plainIUpd>);
  ModDefine(c, "ICDw"_fc, Hnd<plainICDw>);
  ModDefine(c, "ICUp"_fc, Hnd<plainICUp>);
}

inline Classes& TestClasses() {
  static Classes c;
  // A non-null window marks the whole set as built. The parent classes must exist by then, so
  // EnsureKernel has to run before the first call.
  if (!c.window) {
    auto sub = [](ClassData* parent) {
      return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0));
    };
    c.window = sub(gModuleUIClass);
    ModDefine(c.window, "WIRg"_fc, Hnd<winInval>);
    ModDefine(c.window, "WVRg"_fc, Hnd<winValid>);
    ModDefine(c.window, "WGRg"_fc, Hnd<winGetRgn>);
    ModDefine(c.window, "WCGr"_fc, Hnd<winCreateGraf>);
    ModDefine(c.window, "WRGr"_fc, Hnd<winReleaseGraf>);
    ModDefine(c.window, "----"_fc, Hnd<winUndef>);
    ModDefine(c.window, "Fmkw"_fc, Hnd<winMakeHwnd>);
    ModDefine(c.window, "Ighn"_fc, Hnd<winHwnd>);
    ModDefine(c.window, "Fcap"_fc, Hnd<winCapture>);
    ModDefine(c.window, "Fgcp"_fc, Hnd<winGetCapture>);
    ModDefine(c.window, "Fdrw"_fc, Hnd<winDropHwnd>);
    c.plain = sub(gItemClass);
    defPlain(c.plain);
    c.keysink = sub(gItemClass);
    defPlain(c.keysink);
    ModDefine(c.keysink, "IKVt"_fc, Hnd<ksIKVt>);
    c.bold = sub(gItemClass);
    defPlain(c.bold);
    ModDefine(c.bold, "ICBB"_fc, Hnd<boldICBB>);
    c.tint = sub(gItemClass);
    defPlain(c.tint);
    ModDefine(c.tint, "ITnt"_fc, Hnd<tintITnt>);
  }
  return c;
}

// Logs the step, then passes it on from the tint class so that the inherited 'ITnt' still does its
// work.
inline intptr_t tintITnt(ModuleData* self, int mode) {
  rec(self, "ITnt"_fc, mode);
  return TestClasses().tint->pass("ITnt"_fc, mode);
}

// A window stand-in with a shown, enabled and active root pane of rect.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gItemClass, nullptr);
    ASSERT_NE(gRootPaneClass, nullptr);
    ASSERT_NE(UIThreadEnv::Get()->UIThread(), nullptr);
    cls = &TestClasses();
    Attach(cls->window);
    ASSERT_EQ(root->ownerThread(), UIThreadEnv::Get()->UIThread());
    // Cleared last, so a test starts without the records that attaching the window caused.
    Log().clear();
  }
  // A new window of windowClass with a shown, enabled, active root pane of 400 x 300.
  void Attach(ClassData* windowClass) {
    // Replaces window and root without disposing of the old pair; a test that calls this again
    // must dispose of them first.
    window = FromWord<ModuleData*>(windowClass->send("New "_fc));
    root = FromWord<ModuleData*>(gRootPaneClass->send("New "_fc));
    root->send("Setu"_fc, window);
    TRect r(0, 0, 400, 300);
    // The address of a local can be passed because the send waits until the user-interface thread
    // has handled it.
    root->send("ISRt"_fc, &r);
    root->send("IEnl"_fc, 1);
    root->send("ITnt"_fc, 1);
    root->send("ISAt"_fc, 1);
  }
  void TearDown() override {
    // The root pane goes before the window it was set up with, and 'Fdrw' must precede the
    // window's own 'Dspo', since the window object handles it.
    root->send("Dspo"_fc);
    window->send("Fdrw"_fc);
    window->send("Dspo"_fc);
    // The log goes before the texts, as 'SSet' records hold addresses into them.
    Log().clear();
    Texts().clear();
  }
  ModuleData* Make(ClassData* c, TRect r, ModuleData* owner = nullptr) {
    return ItemNew(c, &r, owner ? owner : root);
  }
  ModuleData* MakePane(TRect r, ModuleData* owner = nullptr) {
    return ItemNew(gPaneClass, &r, owner ? owner : root);
  }
  static TRect RectOf(ModuleData* item) {
    TRect r;
    item->send("IGRt"_fc, &r);
    return r;
  }
  Classes* cls = nullptr;
  ModuleData* window = nullptr;
  ModuleData* root = nullptr;
};

}  // namespace ft
