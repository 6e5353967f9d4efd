// Set-up shared by the input tests: a probe item class that records and answers what the
// routing offers it, a window stand-in that converts points, and the host's key names.
#pragma once

#include <map>
#include <utility>

#include "facade/rootin.h"
#include "facade/tooltip.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace ft {

// Where the stand-in window's client origin lies on the screen.
constexpr int32_t kWinX = 100, kWinY = 50;

// Answers a probe gives, by (item, selector); 0 when not set.
inline std::map<std::pair<ModuleData*, uint32_t>, intptr_t>& Answers() {
  // Being static inside an inline function, this one map serves every source that includes the
  // header. Its keys are raw item addresses, so entries left over could answer for a later item at
  // the same address; InputTest::TearDown empties it.
  static std::map<std::pair<ModuleData*, uint32_t>, intptr_t> a;
  return a;
}
// Looks up with find rather than the index operator, so asking never adds an entry.
inline intptr_t answer(ModuleData* self, uint32_t sel) {
  auto it = Answers().find({self, sel});
  return it == Answers().end() ? 0 : it->second;
}

// The selector arrives as an argument, so one body can serve several selectors. Both w[0] and w[1]
// are read every time, so the caller must supply at least two words.
inline intptr_t probeKey(ModuleData* self, uint32_t sel, const intptr_t* w) {
  rec(self, sel, w[0], w[1]);
  return answer(self, sel);
}
inline intptr_t probeOpK(ModuleData* self, uint32_t f, int32_t k) {
  rec(self, "IOpK"_fc, f, k);
  return answer(self, "IOpK"_fc);
}
inline intptr_t probeOpA(ModuleData* self, uint32_t f, int32_t k) {
  rec(self, "IOpA"_fc, f, k);
  return answer(self, "IOpA"_fc);
}
inline intptr_t probeKeyCh(ModuleData* self, uint32_t f, int32_t k) {
  rec(self, "IKey"_fc, f, k);
  return answer(self, "IKey"_fc);
}
inline intptr_t probeCxM(ModuleData* self, const TPoint* p, uint32_t f, ModuleData* item) {
  rec(self, "ICxM"_fc, p->x, f, ToWord(item));
  return answer(self, "ICxM"_fc);
}
// The result is the fixed 7, so an entry for 'IWhl' in Answers() has no effect.
inline intptr_t probeWhl(ModuleData* self, const TPoint* p, int32_t n) {
  rec(self, "IWhl"_fc, p->x, n);
  return 7;
}
// The point may be null here. Only its presence is logged, as 1 or 0, not its coordinates.
inline void probeMMv(ModuleData* self, const TPoint* p, int stayed, int32_t, uint32_t f) {
  rec(self, "IMMv"_fc, p ? 1 : 0, stayed, f);
}
// Logged before the send, so this entry precedes whatever 'IMRl' causes to be logged.
inline void probeCCp(ModuleData* self) {
  rec(self, "ICCp"_fc);
  self->send("IMRl"_fc);
}
inline void probeSAl(ModuleData* self) { rec(self, "ISAl"_fc); }
// Answers without logging, so these queries don't show up in Sels().
inline intptr_t probeCBB(ModuleData* self) { return answer(self, "ICBB"_fc); }
inline void probeNt(ModuleData* self, uint32_t sel, intptr_t a, intptr_t b) { rec(self, "IUNt"_fc, sel, a, b); }
// A null point is logged as -1, which a real x of -1 would match.
inline void probeHID(ModuleData* self, intptr_t id, const TPoint* p, ModuleData* who) {
  rec(self, "HID "_fc, id, p ? p->x : -1, ToWord(who));
}
// The answer for 'ITHk' is the address of a TString, which must still be alive when the probe is
// asked. With no answer set, *out is left untouched.
inline void probeTHk(ModuleData* self, const TPoint*, TString* out) {
  rec(self, "ITHk"_fc);
  if (const intptr_t t = answer(self, "ITHk"_fc)) *out = *FromWord<const TString*>(t);
}

// Window stand-in additions, run on the user-interface thread.
inline void winLocal(ModuleData*, TPoint* p, int32_t* inside) {
  p->x -= kWinX;
  p->y -= kWinY;
  if (inside) *inside = 1;
}
// The inverse of winLocal: client (30, 20) becomes screen (130, 70), and winLocal takes it back to
// (30, 20).
inline intptr_t winGlobal(ModuleData*, TPoint* p) {
  p->x += kWinX;
  p->y += kWinY;
  return 1;
}
inline intptr_t winTipWindow(ModuleData*) { return ToWord(TooltipWindow()); }
inline intptr_t winTipShowing(ModuleData*) { return TooltipShowing() ? 1 : 0; }
inline intptr_t winTipShow(ModuleData*, const TString* text, ModuleData* item, const TPoint* p) {
  return ShowTooltip(text, item, p);
}
inline intptr_t winTipText(ModuleData*, TString* out) {
  *out = TooltipText();
  return 1;
}

struct InputClasses {
  ClassData* window = nullptr;
  ClassData* probe = nullptr;
};
inline InputClasses& Input() {
  // The classes are built on the first call and kept for later tests; a null window marks them as
  // not yet built.
  static InputClasses c;
  if (!c.window) {
    Classes& base = TestClasses();
    c.window = FromWord<ClassData*>(base.window->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c.window, "LcPt"_fc, Hnd<winLocal>);
    ModDefine(c.window, "GbPt"_fc, Hnd<winGlobal>);
    ModDefine(c.window, "Ftip"_fc, Hnd<winTipWindow>);
    ModDefine(c.window, "Fton"_fc, Hnd<winTipShowing>);
    ModDefine(c.window, "Ftsh"_fc, Hnd<winTipShow>);
    ModDefine(c.window, "Fttx"_fc, Hnd<winTipText>);
    c.probe = FromWord<ClassData*>(gItemClass->send("SubC"_fc, NextSig(), 1, 0));
    defPlain(c.probe);
    ModDefine(c.probe, "IKVt"_fc, Hnd<ksIKVt>);
    ModDefine(c.probe, "IOpK"_fc, Hnd<probeOpK>);
    ModDefine(c.probe, "IOpA"_fc, Hnd<probeOpA>);
    ModDefine(c.probe, "IKey"_fc, Hnd<probeKeyCh>);
    ModDefine(c.probe, "ICxM"_fc, Hnd<probeCxM>);
    ModDefine(c.probe, "IWhl"_fc, Hnd<probeWhl>);
    ModDefine(c.probe, "IMMv"_fc, Hnd<probeMMv>);
    ModDefine(c.probe, "ICCp"_fc, Hnd<probeCCp>);
    ModDefine(c.probe, "ISAl"_fc, Hnd<probeSAl>);
    ModDefine(c.probe, "ICBB"_fc, Hnd<probeCBB>);
    ModDefine(c.probe, "IUNt"_fc, Hnd<probeNt>);
    ModDefine(c.probe, "HID "_fc, Hnd<probeHID>);
    ModDefine(c.probe, "ITHk"_fc, Hnd<probeTHk>);
  }
  return c;
}

// A root pane of 400 x 300 in a window stand-in whose client origin is at (kWinX, kWinY).
class InputTest : public FacadeTest {
 protected:
  // Runs once before the first test of a suite, not before each test.
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    // The base fixture's window is replaced by one of the input window class.
    FacadeTest::SetUp();
    // The root goes before the window it stands in, and both go before Attach sets up their
    // replacements.
    root->send("Dspo"_fc);
    window->send("Dspo"_fc);
    in = &Input();
    Attach(in->window);
    // Drops what set-up itself logged, so a test sees only its own entries.
    Log().clear();
  }
  void TearDown() override {
    root->send("iHTl"_fc);
    FacadeTest::TearDown();
    // Cleared after the base teardown, so probes called during it still find their answers.
    Answers().clear();
  }
  ModuleData* Probe(TRect r, ModuleData* owner = nullptr) { return Make(in->probe, r, owner); }
  // Gives the selectors one item received, oldest first and with repeats kept, so a test can
  // compare the order of routing.
  static std::vector<uint32_t> Sels(ModuleData* self) {
    std::vector<uint32_t> out;
    for (const Rec& x : Log())
      if (x.self == self) out.push_back(x.sel);
    return out;
  }
  InputClasses* in = nullptr;
};

}  // namespace ft
