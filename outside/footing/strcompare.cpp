// Ordering and searching of texts, with or without regard to case.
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

namespace {

// True when what's units match text at pos (pos + what's length within text).
bool matchesAt(const std::u16string& text, size_t pos, const std::u16string& what, int caseFlag) {
  for (size_t k = 0; k < what.size(); ++k) {
    char16_t x = text[pos + k], y = what[k];
    if (caseFlag == 0) x = foldCase(x), y = foldCase(y);
    if (x != y) return false;
  }
  return true;
}

// The first match of what at or after from, or npos.
size_t findFrom(const std::u16string& text, size_t from, const std::u16string& what, int caseFlag) {
  if (what.empty() || what.size() > text.size()) return std::u16string::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i)
    if (matchesAt(text, i, what, caseFlag)) return i;
  return std::u16string::npos;
}

}  // namespace

intptr_t TString::FindSubstring(const TString& what, intptr_t start, int caseFlag) const {
  if (start < 0) start = 0;
  if (size_t(start) > s_.size()) return -1;
  size_t at = findFrom(s_, size_t(start), what.s_, caseFlag);
  return at == std::u16string::npos ? -1 : intptr_t(at);
}

intptr_t TString::ReplaceSubstring(const TString& what, const TString& with, int caseFlag, intptr_t start,
                                   intptr_t end) {
  if (what.s_.empty()) return 0;
  const size_t len = s_.size();
  size_t from = start < 0 ? 0 : size_t(start);
  size_t last = end < 0 || size_t(end) > len ? len : size_t(end);
  if (from > len) return 0;
  std::u16string out = s_.substr(0, from);
  intptr_t count = 0;
  for (;;) {
    size_t at = findFrom(s_, from, what.s_, caseFlag);
    if (at == std::u16string::npos || at > last) break;
    out.append(s_, from, at - from);
    out += with.s_;
    from = at + what.s_.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(s_, from, std::u16string::npos);
  s_ = std::move(out);
  return count;
}
