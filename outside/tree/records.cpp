// Node names and their order.
#include "tree/tree.h"

// Reads a node's name from its record and gives names their order. The name is a 16-bit length and
// that many little-endian 16-bit units. TreeEqualName with flag 0 compares folded names first and
// lets the exact units break ties, so it returns 0 only for identical names.
std::u16string TNSGetName(const TreeNodeSpec* n) {
  const uint32_t len = GetLE16(n + treefmt::kNameLength);
  std::u16string s(len, u'\0');
  for (uint32_t i = 0; i < len; ++i) s[i] = char16_t(GetLE16(n + treefmt::kName + 2 * i));
  return s;
}

namespace {
// Upper and lower case of ASCII, Latin-1, Greek and Cyrillic fold to lower case.
char16_t Fold(char16_t c) {
  // 0xD7 is the multiplication sign; adding 0x20 would make it the division sign.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 0x20);
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return char16_t(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return char16_t(c + 0x50);
  return c;
}
int Exact(const char16_t* a, size_t alen, const char16_t* b, size_t blen) {
  const size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}
}  // namespace

void TreeFoldName(std::u16string* s) {
  for (char16_t& c : *s) c = Fold(c);
}

int TreeEqualName(const char16_t* a, size_t alen, const char16_t* b, size_t blen, int flag) {
  if (flag == 0) {
    const size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; ++i) {
      const char16_t x = Fold(a[i]), y = Fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    // A folded prefix sorts first: ab comes before ABC, though exact order would put ABC first.
    if (alen != blen) return alen < blen ? -1 : 1;
  }
  return Exact(a, alen, b, blen);
}
