// Debug log.
#include "spine/debuglog.h"

#include <atomic>

#include "spine/fourchar.h"
#include "spine/runlog.h"
#include "spine/threads.h"

namespace {

// Sends debug lines to the debugger output, the run log and an optional writer, depending on a
// code that packs an area and a level. Each area's threshold is kept in the shared definition
// tables, where DebugLogTest looks it up. A static object hooks these functions into footing at
// load time.
std::atomic<RunLogWriter> gWriter{nullptr};

constexpr uint32_t kAreaKeys[] = {"UsIn"_fc, "Foun"_fc, "ApLo"_fc, "Devs"_fc,
                                  "Engi"_fc, "Vols"_fc, "Sets"_fc, "Nets"_fc};

unsigned levelOf(unsigned code) { return code & 0x0F; }

// The footing hooks take the word forms.
void hookLogf(unsigned code, const TString* format, const intptr_t* words) {
  DebugLogfV(code, nullptr, format, words);
}
void hookLogfChar(unsigned code, const char* format, const intptr_t* words) {
  DebugLogfV(code, nullptr, format, words);
}

// Installs spine's debug log in footing's hooks when the library loads.
struct LoadDummy {
  LoadDummy() {
    HookDebugLogf(hookLogf);
    HookDebugLogfChar(hookLogfChar);
    HookDebugLogGet(DebugLogGet);
    HookDebugLogSet(DebugLogSet);
    HookDebugLogTest(DebugLogTest);
  }
} gLoadDummy;

}  // namespace

uint32_t logAreaToKey(unsigned code) {
  // Code 0x0305 gives area 3 and level 5, hence key 'ApLo'.
  unsigned area = (code >> 8) & 0x0F;
  if (area < 1 || area > 8) {
    DEBUG_FAIL();
    return 0;
  }
  return kAreaKeys[area - 1];
}

void DebugLogSet(unsigned code, unsigned table) { Define(table, logAreaToKey(code), levelOf(code)); }

unsigned DebugLogGet(unsigned code) { return static_cast<unsigned>(Lookup(logAreaToKey(code))); }

// With a threshold of 5, level 5 passes and level 6 does not. Level 0 passes even where no
// threshold is defined.
int DebugLogTest(unsigned code) { return DebugLogGet(code) >= levelOf(code) ? 1 : 0; }

void DebugLogfV(unsigned code, ModuleData* log, const TString* format, const intptr_t* words) {
  // The two outputs are independent: a level 2 line can reach both, and code 0 reaches only the
  // debugger.
  if (code == 0 || levelOf(code) <= 3) {
    TString out;
    intptr_t level[kMsgWords] = {static_cast<intptr_t>(levelOf(code))};
    out.SPrintf(TString(u"#%d> "), level);
    DebuggerString(out);
    TString text;
    if (format) text.SPrintf(*format, words);
    text.Append(u'\n');
    DebuggerString(text);
  }
  if (code != 0 && DebugLogTest(code)) {
    // The run log formats the line itself; the installed writer hears it too.
    if (format) LogfV(log, format, words);
    // The pointer is loaded once, so the null test and the call see the same writer even if
    // another thread changes it.
    if (RunLogWriter w = gWriter.load()) w(log, format, words);
  }
}

void DebugLogfV(unsigned code, ModuleData* log, const char* format, const intptr_t* words) {
  // Skips converting the format when neither output would take the line, so this test must stay in
  // step with the conditions in the TString form.
  if (levelOf(code) > 3 && !(code != 0 && DebugLogTest(code))) return;
  TString f;
  f.AssignAnsi(format, -1, 0);
  DebugLogfV(code, log, &f, words);
}

void DebugLogSetWriter(RunLogWriter writer) { gWriter.store(writer); }
