// Information windows in a real MDI frame: one window per subject, the open limit, closing
// with the subject, sizing to the text, printing to PDF through the menu command, and the
// window's golden after an injected click.
#include <cairo.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "facade/mdi.h"
#include "facade/menu.h"
#include "facade/pinf.h"
#include "facade/tests/facade_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace {

using Obj = ModuleData;

// ---- Subjects and the information class of the tests --------------------------------------
std::map<Obj*, std::u16string>& Texts() {
  // Keyed by the subject's address; Subject() fills it before a window opens, and TearDown empties
  // it after the subjects are gone.
  static std::map<Obj*, std::u16string> m;
  return m;
}
std::u16string& Sample() {
  // The sample line is shared by the windows of a test. SetUp clears it, so a width set by one
  // test does not carry over to the next.
  static std::u16string s;
  return s;
}
// Filled once by buildClasses and kept for the whole run, as is the frame.
ClassData* gSubject = nullptr;
ClassData* gInfo = nullptr;
ClassData* gFrame = nullptr;
ClassData* gHelpSubject = nullptr;  // answers help id 501
ClassData* gInfoMany = nullptr;     // finds no open window: every 'PINw' opens one

void infoTitle(Obj*, TString* out, intptr_t n) { *out = TString(u"Info " + TString::FromUtf8(std::to_string(n)).Str()); }
// The count is of windows already open: at 29 the answer is 0 and the thirtieth opens, at 30 it is
// 1 and the next is refused.
intptr_t infoLimit(Obj*, intptr_t open) { return open >= 30 ? 1 : 0; }
// Reads the map afresh on each call, so a test can change a subject's text under an open window
// and then send 'PIRc'.
void infoText(Obj* self, TString* out) { *out = TString(Texts()[PinfDataOf(self)->subject]); }
void infoSample(Obj*, TString* out) { *out = TString(Sample()); }
intptr_t infoTextItem(Obj* self) { return ToWord(PinfDataOf(self)->textItem); }
intptr_t frameTop(Obj* self) { return self->send("WTCh"_fc); }
// The print command's answers, in order (the print runs while the user-interface thread serves).
std::atomic<int> gPrinted{0};
// Starts at -1, so the 0 expected after printing can only come from a print that has run.
std::atomic<intptr_t> gPrintResult{-1};
// Stores the result before raising the counter. The test thread waits on gPrinted, so when it sees
// 1 the result is already there.
intptr_t infoPrint(Obj* self) {
  // This handler is defined on gInfo, so the pass goes through gInfo to reach the inherited print.
  const intptr_t r = gInfo->pass("Prnt"_fc);
  gPrintResult = r;
  ++gPrinted;
  return r;
}
// Does nothing itself; TurnUntil sends it only for the round trip.
intptr_t nop(Obj*) { return 0; }
intptr_t helpId(Obj*) { return 501; }
void findNone(Obj*) {}
// SetActiveWindow acts on windows of the calling thread, so the activation is a handler of the
// frame and not a direct call from the test.
void frameActivate(Obj* self) { SetActiveWindow(FromWord<HWND>(self->send("Ighn"_fc))); }

ClassData* sub(ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, ft::NextSig(), 1, 0)); }
void buildClasses() {
  // gInfo doubles as the mark that the classes exist; SetUp calls this before each test.
  if (gInfo) return;
  gSubject = sub(gModuleUIClass);
  gInfo = sub(gPinfClass);
  // Title and limit are defined with ModDefineClass, on the class itself, unlike the handlers
  // below, which answer for a single window or pane.
  ModDefineClass(gInfo, "PIGW"_fc, Hnd<infoTitle>);
  ModDefineClass(gInfo, "PICM"_fc, Hnd<infoLimit>);
  ModDefine(gInfo, "PIGN"_fc, Hnd<infoText>);
  ModDefine(gInfo, "PIGF"_fc, Hnd<infoSample>);
  ModDefine(gInfo, "Ttxt"_fc, Hnd<infoTextItem>);
  ModDefine(gInfo, "Prnt"_fc, Hnd<infoPrint>);
  ModDefine(gSubject, "Tnop"_fc, Hnd<nop>);
  gHelpSubject = sub(gSubject);
  ModDefine(gHelpSubject, "PIGH"_fc, Hnd<helpId>);
  // A subclass with its own signature, so its windows are counted apart from those of gInfo.
  gInfoMany = sub(gInfo);
  ModDefine(gInfoMany, "PIFW"_fc, Hnd<findNone>);
  gFrame = sub(gFrameClass);
  ModDefine(gFrame, "Ttop"_fc, Hnd<frameTop>);
  ModDefine(gFrame, "Tact"_fc, Hnd<frameActivate>);
}

HWND Hwnd(Obj* w) { return FromWord<HWND>(w->send("Ighn"_fc)); }

// Runs cmd through the shell and collects its standard output. A tool that is not installed makes
// the shell exit with a nonzero status, so the answer is false just as for a tool that fails.
bool RunTool(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0;
}

// The frame is built by the first test and reused by the later ones; subjects, texts and the print
// folder belong to one test. Tests open windows with Open, let the queue settle with Idle, and
// then look at counts, rectangles or the top window.
class InfoWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
    UserLoggedIn = 1;  // the client area passes clicks on to the children only then
  }
  static void TearDownTestSuite() { UserLoggedIn = 0; }
  void SetUp() override {
    ft::EnsureKernel();
    ASSERT_NE(gPinfClass, nullptr);
    buildClasses();
    ui = ft::UIThreadEnv::Get()->UIThread();
    if (!frame) {
      frame = FromWord<Obj*>(gFrame->send("New "_fc));
      TString title(u"Kestrum");
      frame->send("Setu"_fc, &title, nullptr, 800, 600, 400, 300);
      frame->send("Open"_fc, 0);
      Obj* file = FromWord<Obj*>(gMenuClass->send("New "_fc));
      // The shortcut in the Print item is what the printing test presses; 'GREY' makes the
      // separator.
      TString name(u"&File"), items(u"Prnt&Print...\tCtrl+P\nGREY\nQuit&Quit");
      file->send("Setu"_fc, "File"_fc, 7, &name, kMenuPopup);
      file->send("Mafx"_fc, &items, 0);
      frame->send("Mapo"_fc, file);
      frame->send("WDMe"_fc, 1);
    }
    // Repeated for each test because the frame is shared and injected keys need an active window.
    frame->send("Tact"_fc);
    sig = uint32_t(gInfo->send("GCSg"_fc));
    Sample().clear();
    // mkdtemp writes the final name into the array, so it cannot be a constant string.
    char tmpl[] = "/tmp/kestrum-pinf-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    WinSetPrintFolder(dir.c_str());
    WinTestSetPrintAnswer(nullptr);
    Idle();
  }
  void TearDown() override {
    // Windows go before their subjects. Disposing a subject closes its window too, so the other
    // order would leave this close and the count below with nothing to check.
    EXPECT_EQ(WindAllClose(-1201, acForce), 0);
    Idle();
    EXPECT_EQ(PinfOpenCount(sig), 0);
    for (Obj* s : subjects) s->send("Dspo"_fc);
    subjects.clear();
    Texts().clear();
    WinSetPrintFolder(nullptr);
    std::error_code ec;
    // The error_code form does not throw if the folder cannot be removed.
    std::filesystem::remove_all(dir, ec);
  }
  // A failed ASSERT here leaves only Idle; the calling test records the failure and goes on.
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  // Turns the user-interface thread's queue until cond holds, with a generous bound.
  template <class F>
  bool TurnUntil(F cond) {
    // The helper subject is tracked like any other, so TearDown disposes it. Running out of rounds
    // is no failure by itself: the last look at cond gives false.
    Obj* s = Subject(u"");
    for (int i = 0; i < 200000 && !cond(); ++i) s->send("Tnop"_fc);
    return cond();
  }
  Obj* Subject(const std::u16string& text) {
    Obj* s = FromWord<Obj*>(gSubject->send("New "_fc));
    Texts()[s] = text;
    // Kept in order of creation, which tests rely on when they use subjects[3] or erase the first
    // entry.
    subjects.push_back(s);
    return s;
  }
  // Gives the open window if the subject has one, a new one otherwise, or null when the limit
  // refuses. The number n ends up in the title.
  static Obj* Open(Obj* subject, int n = 1) { return FromWord<Obj*>(gInfo->send("PINw"_fc, subject, n)); }
  static Obj* PaneOf(Obj* window) { return FromWord<Obj*>(window->send("WGWP"_fc)); }
  static TRect Rect(Obj* window) {
    TRect r;
    window->send("WGRt"_fc, &r);
    return r;
  }
  // Goes from the window to its pane, and from the pane to the item that draws the text.
  static TRect TextRect(Obj* window) { return itemRect(FromWord<Obj*>(PaneOf(window)->send("Ttxt"_fc))); }
  // The size of text in style 1 within width (no limit at 0), as the window measures it.
  static TPoint Measure(const std::u16string& text, int32_t style, int32_t width = 0) {
    TGraf g(10, 10);
    g.TextSetDrawstyle(style, 0);
    TRect in = MaxRect;
    if (width > 0) in.right = in.left + width;
    TPoint size{};
    g.TextDimen(TString(text), in, 0, &size);
    return size;
  }

  static inline Obj* frame = nullptr;
  TThread* ui = nullptr;
  uint32_t sig = 0;
  std::string dir;
  std::vector<Obj*> subjects;
};

TEST_F(InfoWindowTest, OpeningTwiceForOneSubjectOpensOneWindowAndBringsItUp) {
  Obj* a = Subject(u"Volume A");
  Obj* b = Subject(u"Volume B");
  Obj* wa = Open(a);
  ASSERT_NE(wa, nullptr);
  EXPECT_EQ(PinfOpenCount(sig), 1);
  Obj* wb = Open(b, 2);
  ASSERT_NE(wb, nullptr);
  EXPECT_NE(wa, wb);
  EXPECT_EQ(FromWord<Obj*>(frame->send("Ttop"_fc)), wb);
  // The second request for a returns the same window, so the count stays at 2.
  EXPECT_EQ(Open(a), wa);
  EXPECT_EQ(PinfOpenCount(sig), 2);
  Idle();
  EXPECT_EQ(FromWord<Obj*>(frame->send("Ttop"_fc)), wa);
  TString title;
  wa->send("WGNa"_fc, &title);
  EXPECT_EQ(title.Str(), u"Info 1");
}

TEST_F(InfoWindowTest, TheThirtyFirstWindowIsRefused) {
  for (int i = 0; i < 30; ++i) ASSERT_NE(Open(Subject(u"Subject"), i), nullptr) << i;
  EXPECT_EQ(PinfOpenCount(sig), 30);
  EXPECT_EQ(Open(Subject(u"One too many"), 31), nullptr);
  EXPECT_EQ(PinfOpenCount(sig), 30);
  // An open subject is still found.
  EXPECT_NE(Open(subjects[3]), nullptr);
  EXPECT_EQ(PinfOpenCount(sig), 30);
}

TEST_F(InfoWindowTest, TheWindowClosesWithItsSubject) {
  Obj* a = Subject(u"Client A");
  Obj* b = Subject(u"Client B");
  ASSERT_NE(Open(a), nullptr);
  ASSERT_NE(Open(b), nullptr);
  ASSERT_EQ(PinfOpenCount(sig), 2);
  a->send("Dspo"_fc);
  // Subject a was created first and is already disposed; left in the list, it would be disposed
  // again by TearDown.
  subjects.erase(subjects.begin());
  Idle();
  EXPECT_EQ(PinfOpenCount(sig), 1);
  // Closing by subject through the class.
  gInfo->send("PICl"_fc, b, sig);
  Idle();
  EXPECT_EQ(PinfOpenCount(sig), 0);
}

TEST_F(InfoWindowTest, ClosingByTheUserClosesTheOtherWindowsOfTheSubject) {
  // Made by hand because Subject() creates from gSubject; text and tracking must be set up the
  // same way.
  Obj* s = FromWord<Obj*>(gHelpSubject->send("New "_fc));
  Texts()[s] = u"Device";
  subjects.push_back(s);
  const uint32_t many = uint32_t(gInfoMany->send("GCSg"_fc));
  Obj* w1 = FromWord<Obj*>(gInfoMany->send("PINw"_fc, s, 1));
  Obj* w2 = FromWord<Obj*>(gInfoMany->send("PINw"_fc, s, 2));
  Obj* other = FromWord<Obj*>(gInfoMany->send("PINw"_fc, Subject(u"Other"), 3));
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(w1, w2);
  EXPECT_EQ(PinfOpenCount(many), 3);
  EXPECT_EQ(PaneOf(w1)->send("IGHp"_fc), 501);  // the subject's help id
  // A close with bit 0x100 takes the sibling along, not the other subject's window.
  w1->send("Clos"_fc, kPinfCloseSiblings);
  Idle();
  EXPECT_EQ(PinfOpenCount(many), 1);
  // A plain close closes only itself.
  Obj* w3 = FromWord<Obj*>(gInfoMany->send("PINw"_fc, s, 4));
  Obj* w4 = FromWord<Obj*>(gInfoMany->send("PINw"_fc, s, 5));
  ASSERT_NE(w4, nullptr);
  w3->send("Clos"_fc, 0);
  Idle();
  // One window was left, w3 and w4 made three, and closing w3 alone leaves two.
  EXPECT_EQ(PinfOpenCount(many), 2);
}

TEST_F(InfoWindowTest, ALongerTextGrowsTheWindowByExactlyTheDifference) {
  const std::u16string one = u"Capacity 120 GB";
  const std::u16string three = u"Capacity 120 GB\nFree 40 GB\nLast backup yesterday";
  Obj* s = Subject(one);
  Obj* w = Open(s);
  ASSERT_NE(w, nullptr);
  Idle();
  const TRect r1 = Rect(w), t1 = TextRect(w);
  EXPECT_EQ(t1.Height(), Measure(one, 1).y);
  Texts()[s] = three;
  PaneOf(w)->send("PIRc"_fc);
  Idle();
  const TRect r2 = Rect(w), t2 = TextRect(w);
  EXPECT_EQ(r2.Height() - r1.Height(), Measure(three, 1).y - Measure(one, 1).y);
  EXPECT_EQ(t2.Height(), Measure(three, 1).y);
  EXPECT_EQ(r2.Width(), r1.Width());
  // Without a real difference in height the checks above would hold for a window that never grew.
  EXPECT_GT(Measure(three, 1).y, Measure(one, 1).y);

  // A sample line sets the text's width.
  Sample() = u"A sample line of the widest kind, wider than the window";
  PaneOf(w)->send("PIRc"_fc);
  Idle();
  const TRect t3 = TextRect(w);
  // The sample is measured in style 0, while the text itself is measured in style 1.
  EXPECT_EQ(t3.Width(), Measure(Sample(), 0).x);
  EXPECT_EQ(Rect(w).Width() - r2.Width(), Measure(Sample(), 0).x - t2.Width());
}

TEST_F(InfoWindowTest, ThePrintCommandWritesAPdfOfTheText) {
  // The number 7 gives the title "Info 7", which names the PDF and is looked for in its text.
  Obj* w = Open(Subject(u"Snapshot of Monday\nSize 2 GB"), 7);
  ASSERT_NE(w, nullptr);
  Idle();
  // Active, the window takes the menu's print command: Ctrl+P.
  gPrinted = 0;
  // Control goes down before P and up after it, so that P arrives as the shortcut.
  WinTestKey(VK_CONTROL, true);
  WinTestKey('P', true);
  WinTestKey('P', false);
  WinTestKey(VK_CONTROL, false);
  ASSERT_TRUE(TurnUntil([] { return gPrinted.load() == 1; }));
  EXPECT_EQ(gPrintResult.load(), 0);
  Idle();
  const std::string pdf = dir + "/Info 7.pdf";
  // Checked before the tool runs, so a missing pdftotext skips only the look at the contents.
  ASSERT_TRUE(std::filesystem::exists(pdf));
  std::string text;
  // The quotes keep the path whole; the file name has a space in it.
  if (!RunTool("pdftotext '" + pdf + "' -", &text)) GTEST_SKIP() << "pdftotext is not installed (tools/deps.sh installs it)";
  EXPECT_NE(text.find("Snapshot of Monday"), std::string::npos) << text;
  EXPECT_NE(text.find("Size 2 GB"), std::string::npos) << text;
  EXPECT_NE(text.find("Info 7"), std::string::npos) << text;
}

TEST_F(InfoWindowTest, AWindowBroughtUpByAClickMatchesItsGolden) {
  Obj* a = Open(Subject(u"Volume Alpha\nFormat NTFS\nCapacity 120 GB"), 1);
  Obj* b = Open(Subject(u"Volume Beta\nFormat FAT32"), 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Side by side, b in front.
  TRect rb;
  b->send("WGRt"_fc, &rb);
  // Moves b to the right so that the click at 100 across lands on a's caption and not on b.
  rb.Offset(330, 0);
  b->send("WSRt"_fc, &rb);
  Idle();
  ASSERT_EQ(FromWord<Obj*>(frame->send("Ttop"_fc)), b);
  // A click on the caption of the window behind brings it up.
  TPoint p{100, -8};
  // Converts p in place from a's coordinates to those the click uses; the negative height lies
  // above the content, in the caption.
  a->send("GbPt"_fc, &p);
  WinTestClick(p.x, p.y);
  Idle();
  EXPECT_EQ(FromWord<Obj*>(frame->send("Ttop"_fc)), a);
  cairo_surface_t* img = WinTestCaptureWindow(Hwnd(frame));
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, std::string(KESTRUM_GOLDEN_DIR) + "/pinf_window.png", KESTRUM_TEST_OUT);
  cairo_surface_destroy(img);
  EXPECT_TRUE(g.matched) << g.message;
}

}  // namespace
