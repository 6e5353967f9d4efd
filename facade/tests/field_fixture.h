// A real floating top-level of the user-interface thread for the text field and pop-up tests:
// injected input through the window procedure, an owner pane that records what it hears, and
// the window system's clipboard read and written from the test thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/menu.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/threads.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace ft {

// What the owner pane heard, in order.
struct Heard {
  uint32_t sel;
  // Null for 'teUI' and 'Mlst', which name no item.
  ModuleData* from;
  // The kind for 'teUI' and the command's signature for 'Mlst'; 0 for the others.
  intptr_t arg;
};
inline std::vector<Heard>& HeardLog() {
  static std::vector<Heard> h;
  return h;
}
inline int HeardCount(uint32_t sel) {
  int n = 0;
  for (const Heard& h : HeardLog()) n += h.sel == sel ? 1 : 0;
  return n;
}
inline void ownerMdif(ModuleData*, ModuleData* item) { HeardLog().push_back(Heard{"Mdif"_fc, item, 0}); }
inline void ownerUI(ModuleData*, intptr_t kind) { HeardLog().push_back(Heard{"teUI"_fc, nullptr, kind}); }
inline void ownerCtlH(ModuleData*, ModuleData* b, uint32_t) { HeardLog().push_back(Heard{"CtlH"_fc, b, 0}); }
// Tests' hooks into the owner's menu commands and the window procedure (user-interface thread).
inline std::function<void(uint32_t)>& MlstHook() {
  static std::function<void(uint32_t)> f;
  return f;
}
inline std::function<void(UINT, WPARAM, LPARAM)>& ProcHook() {
  static std::function<void(UINT, WPARAM, LPARAM)> f;
  return f;
}
// The owner's vetting of typed and pasted characters: (character, length) -> 1 refuses.
inline std::function<intptr_t(int32_t, int32_t)>& TeckHook() {
  static std::function<intptr_t(int32_t, int32_t)> f;
  return f;
}
// Accepts the character (0) when no hook is set or no record is given. Otherwise rec[0] is the
// character and rec[1] the length.
inline intptr_t ownerTeck(ModuleData*, ModuleData*, const int32_t* rec) {
  return TeckHook() && rec ? TeckHook()(rec[0], rec[1]) : 0;
}
inline void ownerMlst(ModuleData*, uint32_t sig, intptr_t) {
  // Logged before the hook runs, so a hook that reads the log finds its own command there.
  HeardLog().push_back(Heard{"Mlst"_fc, nullptr, intptr_t(sig)});
  if (MlstHook()) MlstHook()(sig);
}

// EN_CHANGE notices the window procedure saw.
inline int& ChangeNotices() {
  static int n = 0;
  return n;
}

class FieldTest : public ::testing::Test {
 protected:
  // Screen position of the window's top left corner. With the 400 by 260 size used in SetUp, the
  // window covers (120, 90) to (520, 350).
  static constexpr int32_t kX = 120, kY = 90;
  static ClassData*& WinClass() {
    static ClassData* c = nullptr;
    return c;
  }
  static ClassData*& OwnerClass() {
    static ClassData* c = nullptr;
    return c;
  }
  // Messages that arrive before the window has an object, such as those during creation, go to
  // DefWindowProc. So do those for which 'wPrc' answers 0; otherwise res is the result.
  static LRESULT winProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    Thread()->CurActive();
    if (ModuleData* o = GetSpineObject(h)) {
      LRESULT res = 0;
      if (o->send("wPrc"_fc, m, w, l, &res)) return res;
    }
    return DefWindowProc(h, m, w, l);
  }
  static void twSetup(ModuleData* self, uint32_t flags, const TRect* client) {
    static bool registered = false;
    if (!registered) {
      WNDCLASS wc{CS_HREDRAW | CS_VREDRAW, winProc, u"FacadeFieldWin"};
      registered = RegisterClass(&wc) != 0;
    }
    HWND h = CreateWindow(u"FacadeFieldWin", u"Fields", WS_POPUP | WS_VISIBLE, client->left, client->top,
                          client->Width(), client->Height(), nullptr, nullptr);
    // The handle is stored before the inherited 'Setu' runs, so that one finds the window already
    // in place. It gets the flags but not the rectangle, which was used up above.
    WindowDataOf(self)->hwnd = h;
    WinClass()->pass("Setu"_fc, flags | WS_POPUP | WS_VISIBLE);
    self->send("ShHd"_fc, 1);
  }
  // Carries a function to the window's own thread; OnUI is its sender.
  static void twRun(ModuleData*, std::function<void()>* fn) { (*fn)(); }
  // SetActiveWindow and SetFocus act on windows of the calling thread's queue, so the test thread
  // has to ask for this by message.
  static void twFocus(ModuleData* self) {
    HWND h = WindowDataOf(self)->hwnd;
    SetActiveWindow(h);
    SetFocus(h);
  }
  // Converts in place: with the window at (120, 90), screen point (130, 100) becomes (10, 10). It
  // reports every point as inside, even one beyond the edges.
  static void twLocalPt(ModuleData* self, TPoint* p, int32_t* inside) {
    POINT q{p->x, p->y};
    ScreenToClient(WindowDataOf(self)->hwnd, &q);
    if (inside) *inside = 1;
    *p = TPoint{q.x, q.y};
  }
  static intptr_t twProc(ModuleData*, UINT m, WPARAM w, LPARAM l, LRESULT* res) {
    // A non-zero l means that the notice comes from a control; menu and accelerator commands carry
    // 0 there. The notice code is in the high word of w.
    if (m == WM_COMMAND && l && HIWORD(w) == EN_CHANGE) ++ChangeNotices();
    // The hook sees the message before the window class acts on it.
    if (ProcHook()) ProcHook()(m, w, l);
    return WinClass()->pass("wPrc"_fc, m, w, l, res);
  }
  static void defineClasses() {
    if (WinClass()) return;
    WinClass() = FromWord<ClassData*>(gWindowClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(WinClass(), "Setu"_fc, Hnd<twSetup>);
    ModDefine(WinClass(), "Frun"_fc, Hnd<twRun>);
    ModDefine(WinClass(), "Tfoc"_fc, Hnd<twFocus>);
    ModDefine(WinClass(), "LcPt"_fc, Hnd<twLocalPt>);
    ModDefine(WinClass(), "wPrc"_fc, Hnd<twProc>);
    OwnerClass() = FromWord<ClassData*>(gPaneClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(OwnerClass(), "Mdif"_fc, Hnd<ownerMdif>);
    ModDefine(OwnerClass(), "teUI"_fc, Hnd<ownerUI>);
    ModDefine(OwnerClass(), "CtlH"_fc, Hnd<ownerCtlH>);
    ModDefine(OwnerClass(), "Mlst"_fc, Hnd<ownerMlst>);
    ModDefine(OwnerClass(), "teck"_fc, Hnd<ownerTeck>);
  }

  static void SetUpTestSuite() {
    // Runs once, ahead of the suite's first SetUp, so texts and raw data are installed before
    // these tests make a window.
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gWindowClass, nullptr);
    defineClasses();
    ui = UIThreadEnv::Get()->UIThread();
    HeardLog().clear();
    ChangeNotices() = 0;
    const TRect client(kX, kY, kX + 400, kY + 260);
    win = FromWord<ModuleData*>(WinClass()->send("New "_fc));
    win->send("Setu"_fc, wfClosable | wfMovable, &client);
    hwnd = WindowDataOf(win)->hwnd;
    ASSERT_NE(hwnd, nullptr);
    root = WindowDataOf(win)->rootPane;
    OnUI([&] {
      TRect r(0, 0, 400, 260);
      owner = ItemNew(OwnerClass(), &r, root);
    });
    // Puts the window at the expected rectangle whatever the set-up did to it, so tests can work
    // out screen points from kX and kY.
    MoveWindow(hwnd, client.left, client.top, client.Width(), client.Height(), 1);
    win->send("Tfoc"_fc);
    OnUI([&] { root->send("ISAt"_fc, 1); });
    TypingOn();
    // Lets the messages and paints of the set-up finish before the test body starts.
    Idle();
  }
  void TearDown() override {
    // The hooks are cleared on the thread that calls them, and before the window closes, so
    // closing messages cannot reach a lambda whose captured locals are gone.
    OnUI([] {
      MlstHook() = nullptr;
      TeckHook() = nullptr;
      ProcHook() = nullptr;
    });
    // gWindFrame still names win, so the saved values go back before the window closes.
    TypingOff();
    if (win) win->send("Clos"_fc, 0);
    Idle();
    // Takes and drops what is left, so the next test does not see this one's paints and beeps.
    WinTestTakePaints();
    WinTestTakeBeeps();
    HeardLog().clear();
  }
  // A failed assertion leaves only this helper; the calling function goes on with the failure
  // recorded.
  void Idle() { ASSERT_TRUE(WinTestIdle(DWORD(ui->GetID()), 10000)); }
  // The send waits until fn has run, so fn may capture the caller's locals by reference. It needs
  // a live win.
  void OnUI(std::function<void()> fn) { win->send("Frun"_fc, &fn); }
  template <class... A>
  ModuleData* Make(ClassData* cls, TRect r, A... a) {
    // Written on the user-interface thread and read here after OnUI has returned.
    ModuleData* o = nullptr;
    OnUI([&] { o = ItemNew(cls, &r, owner, a...); });
    return o;
  }
  // Lets the screen settle, runs reset here and fn on the user-interface thread, and answers
  // what the window system painted in the test window (not its child controls) until the
  // screen settled again.
  std::vector<WinTestPaint> PaintsOf(const std::function<void()>& fn, const std::function<void()>& reset = {}) {
    Idle();
    // Drops earlier paints, so the answer covers only what reset and fn cause.
    WinTestTakePaints();
    if (reset) reset();
    OnUI(fn);
    Idle();
    std::vector<WinTestPaint> out;
    // Paints of other windows are taken from the record too, and are lost here.
    for (WinTestPaint& p : WinTestTakePaints())
      if (p.hwnd == hwnd) out.push_back(std::move(p));
    return out;
  }
  // The bounds of paint p's rectangles.
  static TRect PaintBound(const WinTestPaint& p) {
    TRect b;
    for (const RECT& r : p.rects) {
      const TRect t(r.left, r.top, r.right, r.bottom);
      // The first rectangle replaces the empty start value and the others widen it: (10, 10, 20,
      // 20) and (30, 5, 40, 15) give (10, 5, 40, 20).
      if (b.IsEmpty()) b = t;
      else b.Union(t);
    }
    return b;
  }
  void Focus(ModuleData* item) {
    // The window takes the focus first and settles, so that its own focus messages do not arrive
    // after the switch to item.
    win->send("Tfoc"_fc);
    Idle();
    OnUI([&] { root->send("RSwK"_fc, item); });
    Idle();
  }
  // GetFocus answers for the calling thread's queue, so it has to be asked on the user-interface
  // thread.
  HWND FocusOnUI() {
    HWND h = nullptr;
    OnUI([&] { h = GetFocus(); });
    return h;
  }
  void Key(int vk, bool down) {
    WinTestKey(vk, down);
    Idle();
  }
  void Press(int vk) {
    Key(vk, true);
    Key(vk, false);
  }
  // The modifier stays down around the whole press: modifier down, key down, key up, modifier up,
  // with a wait after each step.
  void Chord(int mod, int vk) {
    Key(mod, true);
    Press(vk);
    Key(mod, false);
  }
  // Typed characters reach items once a frame with its client exists: a stand-in pair.
  void TypingOn() {
    if (typing_) return;
    OnUI([&] {
      static bool registered = false;
      if (!registered) {
        WNDCLASS wc{0, DefWindowProc, u"FacadeFieldClient"};
        registered = RegisterClass(&wc) != 0;
      }
      client_ = CreateWindow(u"FacadeFieldClient", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
      savedFrame_ = gWindFrame;
      savedClient_ = gWindClientHwnd;
      gWindFrame = win;
      gWindClientHwnd = client_;
    });
    typing_ = true;
  }
  void TypingOff() {
    if (!typing_) return;
    OnUI([&] {
      // The globals are restored before the client is destroyed, so gWindClientHwnd does not name
      // a dead window.
      gWindFrame = savedFrame_;
      gWindClientHwnd = savedClient_;
      DestroyWindow(client_);
    });
    typing_ = false;
  }
  void Type(const char16_t* text) {
    TypingOn();
    WinTestType(text);
    Idle();
  }

  // The clipboard's text, and setting it, from the test thread.
  static std::u16string ClipText() {
    std::u16string s;
    // A marker and not an empty string, so a clipboard that would not open can be told from one
    // without text.
    if (!OpenClipboard(nullptr)) return u"<busy>";
    if (HANDLE b = GetClipboardData(CF_UNICODETEXT)) {
      // The block may be larger than the text, so n only bounds the search for the terminator. A
      // 16-byte block holding "ab" gives n = 8 and len = 2.
      const size_t n = GlobalSize(b) / sizeof(char16_t);
      if (const auto* p = static_cast<const char16_t*>(GlobalLock(b))) {
        size_t len = 0;
        while (len < n && p[len]) ++len;
        s.assign(p, len);
        GlobalUnlock(b);
      }
    }
    CloseClipboard();
    return s;
  }
  static void SetClip(const std::u16string& s) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // An empty string leaves the clipboard with no text format at all.
    if (!s.empty()) {
      // One extra unit holds the terminator, so "ab" takes 6 bytes. SetClipboardData expects a
      // moveable block.
      HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(char16_t));
      auto* p = static_cast<char16_t*>(GlobalLock(b));
      std::copy(s.begin(), s.end(), p);
      p[s.size()] = 0;
      GlobalUnlock(b);
      // Once this succeeds the system owns the block, so it is not freed here.
      SetClipboardData(CF_UNICODETEXT, b);
    }
    CloseClipboard();
  }

  TThread* ui = nullptr;
  ModuleData* win = nullptr;
  ModuleData* root = nullptr;
  ModuleData* owner = nullptr;
  HWND hwnd = nullptr;

 private:
  bool typing_ = false;
  HWND client_ = nullptr;
  ModuleData* savedFrame_ = nullptr;
  HWND savedClient_ = nullptr;
};

}  // namespace ft
