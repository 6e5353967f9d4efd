// Debug log: lines carry (area << 8) | level; areas 1..8 are 'UsIn' 'Foun' 'ApLo'
// 'Devs' 'Engi' 'Vols' 'Sets' 'Nets'. Levels 0..3 always reach the debugger output.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/words.h"

struct ModuleData;

// Formats with up to ten words; log, when given, receives the run-log line.
void DebugLogfV(unsigned code, ModuleData* log, const TString* format, const intptr_t* words);
void DebugLogfV(unsigned code, ModuleData* log, const char* format, const intptr_t* words);

template <class... A>
void DebugLogf(unsigned code, const TString* format, A... a) {
  MsgWords m(a...);
  DebugLogfV(code, nullptr, format, m.w);
}
template <class... A>
void DebugLogf(unsigned code, const char* format, A... a) {
  MsgWords m(a...);
  DebugLogfV(code, nullptr, format, m.w);
}
template <class... A>
void DebugLogf(unsigned code, ModuleData* log, const TString* format, A... a) {
  MsgWords m(a...);
  DebugLogfV(code, log, format, m.w);
}
template <class... A>
void DebugLogf(unsigned code, ModuleData* log, const char* format, A... a) {
  MsgWords m(a...);
  DebugLogfV(code, log, format, m.w);
}

// Sets the threshold of code's area to code's level in the named table.
void DebugLogSet(unsigned code, unsigned table);
// The threshold of code's area (0 when not defined).
unsigned DebugLogGet(unsigned code);
// 1 when the area's threshold admits code's level.
int DebugLogTest(unsigned code);
// The table key of code's area; an area outside 1..8 is reported and gives 0.
uint32_t logAreaToKey(unsigned code);

// Also receives every admitted line (log, format, words), beside the run log.
using RunLogWriter = void (*)(ModuleData* log, const TString* format, const intptr_t* words);
void DebugLogSetWriter(RunLogWriter writer);
