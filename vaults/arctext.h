// Host texts of the storage sets, formatted with footing's SPrintf.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "footing/footing.h"

// The text (group, key) filled with up to ten words.
inline TString ArcText(int group, uint32_t key, std::initializer_list<intptr_t> args) {
  intptr_t words[10] = {};
  size_t i = 0;
  for (intptr_t a : args) {
    if (i < 10) words[i++] = a;
  }
  TString t;
  t.SPrintf(LoadKString(group, key), words);
  return t;
}

// A date as a text argument: its file time in one word.
inline intptr_t ArcDateWord(const TDate& d) { return intptr_t(d.ToFileTime()); }
