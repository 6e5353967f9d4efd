// UTF-16 text and its UTF-8 conversions.
#include "footing.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Splits the 20 bits left after the subtraction into a surrogate pair. U+1F600 leaves 0xF600:
    // the top ten bits are 0x3D, giving 0xD83D, and the low ten are 0x200, giving 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes n bytes of UTF-8. A byte that cannot start a sequence, or a
// sequence cut short, gives one U+FFFD; overlong forms, surrogates and
// values past U+10FFFF are refused by the bounds on the second byte.
std::u16string DecodeUtf8(const unsigned char* s, size_t n) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes, as four bytes
  // give two units and a bad byte gives one.
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int more;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms; like stray continuation
    // bytes, they fall through to the final branch.
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, cp = b & 0x0F;
      // After E0, a second byte below A0 would encode less than U+0800, which fits in two bytes.
      // After ED, one above 9F would land in the surrogates. F0 and F4 are bounded the same way,
      // at U+10000 and U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    ++i;
    bool ok = true;
    for (int k = 0; k < more; ++k, ++i) {
      unsigned char c = i < n ? s[i] : 0;
      bool inRange = k == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // The break skips ++i, so the byte that failed is read again as a possible start: E2 82 41
      // gives one U+FFFD and then "A".
      if (i >= n || !inRange) {
        ok = false;  // the offending byte starts afresh
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok)
      AppendCodePoint(out, cp);
    else
      out += kReplacement;
  }
  return out;
}

// The lead byte holds the length mark and the top bits, and each later byte holds six more: 0x20AC
// becomes E2 82 AC. Surrogates are not checked here; ToUtf8 replaces them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

TString::TString(const char16_t* s) {
  if (s) s_ = s;
}

TString::TString(const char16_t* s, size_t n) {
  if (s) s_.assign(s, n);
}

// A negative len means s ends at a NUL; a null s empties the text. The bytes are decoded as UTF-8.
void TString::AssignAnsi(const char* s, int len, int flags) {
  (void)flags;
  if (!s) {
    s_.clear();
    return;
  }
  size_t n = len < 0 ? std::strlen(s) : static_cast<size_t>(len);
  s_ = DecodeUtf8(reinterpret_cast<const unsigned char*>(s), n);
}

// Unlike AssignAnsi, a null s leaves the text alone. Each call decodes by itself, so a UTF-8
// sequence must not be split between two calls.
void TString::AppendAnsi(const char* s, int len) {
  if (!s || len == 0) return;
  size_t n = len < 0 ? std::strlen(s) : static_cast<size_t>(len);
  s_ += DecodeUtf8(reinterpret_cast<const unsigned char*>(s), n);
}

// An index outside the text reads as 0, so callers may probe past either end.
char16_t TString::GetAt(intptr_t index) const {
  return index >= 0 && size_t(index) < s_.size() ? s_[size_t(index)] : char16_t(0);
}

TString TString::Left(intptr_t n) const {
  if (n <= 0) return TString();
  // substr stops at the end of the text, so an n that is too large returns all of it.
  return TString(s_.substr(0, size_t(n)));
}

TString TString::Right(intptr_t n) const {
  if (n <= 0) return TString();
  size_t k = std::min(size_t(n), s_.size());
  return TString(s_.substr(s_.size() - k));
}

TString TString::Mid(intptr_t start, intptr_t n) const {
  // The start is checked first because substr throws when it lies beyond the end.
  if (start < 0 || size_t(start) >= s_.size() || n <= 0) return TString();
  return TString(s_.substr(size_t(start), size_t(n)));
}

// A negative step searches backwards from start. A start outside the text ends the loop at once
// with -1, and a zero step is refused because it would never move on.
intptr_t TString::FindChar(char16_t ch, intptr_t start, intptr_t step) const {
  if (step == 0) return -1;
  const intptr_t len = intptr_t(s_.size());
  for (intptr_t i = start; i >= 0 && i < len; i += step)
    if (s_[size_t(i)] == ch) return i;
  return -1;
}

TString TString::FromUtf8(const std::string& s) {
  return TString(DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

std::string TString::ToUtf8() const {
  std::string out;
  out.reserve(s_.size());
  for (size_t i = 0; i < s_.size(); ++i) {
    char32_t c = s_[i];
    // A high surrogate is joined only when a low one follows; D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600, and the extra ++i steps over the second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s_.size() && s_[i + 1] >= 0xDC00 &&
        s_[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s_[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // an unpaired surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

void VolMapName(TString* name) {
  constexpr std::u16string_view kRefused = u"\"*+,./:;<=>?[\\]|";
  // Each refused or control character becomes one underscore, so the length stays the same:
  // "a:b.txt" becomes "a_b_txt".
  std::u16string s = name->Str();
  for (char16_t& c : s)
    if (c < 0x20 || c == 0x7F || kRefused.find(c) != std::u16string_view::npos) c = u'_';
  *name = TString(std::move(s));
}
