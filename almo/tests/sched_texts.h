// Test texts of the schedule classes: each key's text shows its arguments plainly.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "footing/footing.h"

// A text source for RMSetTextSource. An unknown group and key answer false and leave out as it
// was.
inline bool schedText(int group, uint32_t key, std::u16string* out) {
  // Keyed by group as well as name, since names such as "SmDs" occur in both groups. The key is
  // kept as a string so that the table can be read, and the map is built once, on the first call.
  static const std::map<std::pair<int, std::string>, std::u16string> kTexts = {
      {{18140, "SmPx"}, u"[%s]"},       {{18140, "SmDs"}, u"after %~H"},    {{18140, "SmNv"}, u"never"},
      {{18140, "SmAw"}, u"always"},     {{18140, "SumM"}, u"%1{M|N|%2$~H}"}, {{18140, "SumT"}, u"%s %s-%s %s;"},
      {{18140, "NxWk"}, u"%s %s~%s %s;"},
      {{18130, "DsPx"}, u"off:"},       {{18130, "@Now"}, u"now"},          {{18130, "@Doc"}, u"doc"},
      {{18130, "Nevr"}, u"never"},      {{18130, "Once"}, u"once %~H"},     {{18130, "DwTp"}, u"%1$d weeks %3$s"},
      {{18130, "DowP"}, u"<"},          {{18130, "DowS"}, u","},            {{18130, "DowT"}, u">"},
      {{18130, "Dowp"}, u"("},          {{18130, "Dows"}, u"+"},            {{18130, "Dowt"}, u")"},
      {{18130, "DowN"}, u"."},          {{18130, "DowC"}, u"2"},            {{18130, "MODL"}, u"last %s"},
      {{18130, "Rei3"}, u"every %1$d days"},                                {{18130, "Rei4"}, u"every %1$d weeks"},
      {{18130, "Rei5"}, u"every %1$d months on the %4$s"},
      {{18130, "Rei6"}, u"every %1$d months on the %2$s %3$s"},
      {{18130, "Rei7"}, u"every %1$d months on the last %3$s"},
      {{18130, "Runt"}, u" at %~H"},    {{18130, "SmWg"}, u"waiting"},      {{18130, "SmDQ"}, u"queued"},
      {{18130, "SmTd"}, u"today"},      {{18130, "SmFD"}, u"day %~H"},      {{18130, "SmFT"}, u"time"},
      {{18130, "SmPx"}, u"[%s]"},       {{18130, "SmDs"}, u"after %~H"},    {{18130, "SmTI"}, u"%s %s %s;"},
      {{18130, "SmHN"}, u"%d runs, none due"},
  };
  std::string k;
  // Takes the key apart from its highest byte down: 0x536D5078 gives 'S', 'm', 'P', 'x'. The cast
  // to char drops the bits above the wanted byte.
  for (int shift = 24; shift >= 0; shift -= 8) k += char(key >> shift);
  auto it = kTexts.find({group, k});
  if (it == kTexts.end()) return false;
  *out = it->second;
  return true;
}

// Installs the test texts for a scope.
struct ScopedSchedTexts {
  ScopedSchedTexts() { RMSetTextSource(schedText); }
  // Clears the source and does not bring back an earlier one, so two of these must not be nested.
  ~ScopedSchedTexts() { RMSetTextSource(nullptr); }
};
