// The host's texts filled in, for the PC volume classes.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "hostio/pcstring.h"
#include "spine/objects.h"

// The host's text (group, key) filled by SPrintf with words (at most kMsgWords).
inline TString FormatText(int group, uint32_t key, std::initializer_list<intptr_t> words) {
  intptr_t w[kMsgWords] = {};
  int i = 0;
  for (intptr_t v : words) w[i++] = v;
  TString out;
  out.SPrintf(LoadKString(group, key), w);
  return out;
}
// hostio's string as a text.
inline TString Text(const hostio::TPCString& s) { return TString(s.Data(), size_t(s.Length())); }
// A text as hostio's string.
inline hostio::TPCString PcText(const TString& s) { return hostio::TPCString(s.GetBuffer(), short(s.Length())); }
