// Test texts of the schedule classes: each key's text shows its arguments plainly.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "footing/footing.h"

inline bool schedText(int group, uint32_t key, std::u16string* out) {
  static const std::map<std::pair<int, std::string>, std::u16string> kTexts = {
      {{18140, "SmPx"}, u"[%s]"},       {{18140, "SmDs"}, u"after %~H"},    {{18140, "SmNv"}, u"never"},
      {{18140, "SmAw"}, u"always"},     {{18140, "SumM"}, u"%1{M|N|%2$~H}"}, {{18140, "SumT"}, u"%s %s-%s %s;"},
      {{18140, "NxWk"}, u"%s %s~%s %s;"},
  };
  std::string k;
  for (int shift = 24; shift >= 0; shift -= 8) k += char(key >> shift);
  auto it = kTexts.find({group, k});
  if (it == kTexts.end()) return false;
  *out = it->second;
  return true;
}

// Installs the test texts for a scope.
struct ScopedSchedTexts {
  ScopedSchedTexts() { RMSetTextSource(schedText); }
  ~ScopedSchedTexts() { RMSetTextSource(nullptr); }
};
