// A progress object for the Windows client connection tests, whose polls the test scripts.
#pragma once

#include <atomic>

#include "spine/tests/kernel_fixture.h"

namespace windisk_test {

// What the progress object's polls answer: 0 before the from'th poll, code from it on.
struct PollScript {
  std::atomic<int> polls{0};
  int from = 0;
  intptr_t code = 0;
};
inline PollScript& Polling() {
  static PollScript s;
  return s;
}
inline intptr_t progressPoll(ModuleData*, intptr_t) {
  PollScript& s = Polling();
  return ++s.polls >= s.from ? s.code : 0;
}
// A progress object's class: 'PgPl' answers as Polling() says.
inline ClassData* ProgressClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PgPl"_fc, Hnd<progressPoll>);
    return c;
  }();
  return cls;
}

}  // namespace windisk_test
