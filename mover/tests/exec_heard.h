// A stand-in execution for the executor tests: what it hears ('EnEf', 'EnLf',
// 'EnSf', 'EnAf'), in turn, as UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "tree/tests/object_fixture.h"

struct Heard {
  uint32_t sel;
  intptr_t word;
  std::string text;
};
inline std::vector<Heard>& HeardLog() {
  static std::vector<Heard> log;
  return log;
}
inline intptr_t execError(ModuleData*, int cls, const TString* text) {
  HeardLog().push_back({"EnEf"_fc, cls, text->ToUtf8()});
  return 0;
}
inline intptr_t execLog(ModuleData*, int level, const TString* text) {
  HeardLog().push_back({"EnLf"_fc, level, text->ToUtf8()});
  return 0;
}
inline intptr_t execStatus(ModuleData*, const TString* text) {
  HeardLog().push_back({"EnSf"_fc, 0, text->ToUtf8()});
  return 0;
}
inline intptr_t execAlert(ModuleData*, intptr_t code, int, const TString* text) {
  HeardLog().push_back({"EnAf"_fc, code, text->ToUtf8()});
  return 0;
}
// A class of execution that hears the four; a test adds what else it answers.
inline ClassData* HearingExecutionClass() {
  ClassData* c = Subclass(Root());
  ModDefine(c, "EnEf"_fc, Hnd<execError>);
  ModDefine(c, "EnLf"_fc, Hnd<execLog>);
  ModDefine(c, "EnSf"_fc, Hnd<execStatus>);
  ModDefine(c, "EnAf"_fc, Hnd<execAlert>);
  return c;
}
inline std::vector<Heard> HeardOf(uint32_t sel) {
  std::vector<Heard> out;
  for (const Heard& h : HeardLog())
    if (h.sel == sel) out.push_back(h);
  return out;
}
