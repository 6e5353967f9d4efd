// Ordering of texts, with or without regard to case.
#include "footing.h"

namespace {

// The lower-case partner of an upper-case letter of ASCII, Latin-1, Greek or
// Cyrillic; any other unit as it is.
char16_t foldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 0x20);
  if (c < 0xC0) return c;
  if (c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return char16_t(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return char16_t(c + 0x50);
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 0x20);
  return c;
}

}  // namespace

int TString::Compare(const TString& other, int caseFlag) const {
  const std::u16string& a = s_;
  const std::u16string& b = other.s_;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (caseFlag == 0) {
      x = foldCase(x);
      y = foldCase(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
