// Linux names to Windows names and back, one-to-one.
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

// ASCII characters Windows refuses, by their private-use slot (U+F020 + index);
// ':' takes the slot of '/'.
constexpr char kSlots[] = "\"*:<>?\\|";
constexpr char16_t kTrailSpace = 0xF028, kTrailDot = 0xF029;

int SlotOf(char32_t c) {
  for (int i = 0; kSlots[i]; ++i)
    if (char32_t(kSlots[i]) == c) return i;
  return -1;
}

// The printable ASCII characters a name holds as they are in both forms: none of
// the refused ones, nor '/'.
constexpr bool IsPlainAscii(char32_t c) {
  if (c < 0x20 || c >= 0x7F || c == '/') return false;
  for (int i = 0; kSlots[i]; ++i)
    if (char32_t(kSlots[i]) == c) return false;
  return true;
}

struct PlainTable {
  bool plain[128] = {};
  constexpr PlainTable() {
    for (int c = 0; c < 128; ++c) plain[c] = IsPlainAscii(char32_t(c));
  }
};
constexpr PlainTable kPlain;

bool Plain(char32_t c) { return c < 128 && kPlain.plain[c]; }

// Units the layer itself produces; a Linux name holding one is escaped byte by byte.
bool IsOurs(char32_t c) { return (c >= 0xF001 && c <= 0xF029) || (c >= 0xF080 && c <= 0xF0FF); }

void PutUnit(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at s[i]; answers its length, or 0 when invalid.
int DecodeUtf8(const std::string& s, size_t i, char32_t* c) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  int n;
  char32_t v;
  if (c0 < 0x80) { *c = c0; return 1; }
  if (c0 >= 0xC2 && c0 <= 0xDF) { n = 2; v = c0 & 0x1F; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { n = 3; v = c0 & 0x0F; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { n = 4; v = c0 & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *c = v;
  return n;
}


}  // namespace

// Appends c to out as UTF-8.
void winimpl::PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::u16string WinNameToWide(const std::string& name) {
  std::u16string out;
  out.reserve(name.size());
  size_t keep = name.size();  // trailing spaces and dots start here
  while (keep > 0 && (name[keep - 1] == ' ' || name[keep - 1] == '.')) --keep;
  for (size_t i = 0; i < keep;) {
    if (Plain(static_cast<unsigned char>(name[i]))) {
      out += char16_t(static_cast<unsigned char>(name[i++]));
      continue;
    }
    char32_t c;
    int n = DecodeUtf8(name, i, &c);
    if (n == 0 || IsOurs(c)) {
      int count = n ? n : 1;
      for (int k = 0; k < count; ++k)
        out += char16_t(0xF080 + (static_cast<unsigned char>(name[i + k]) - 0x80));
      i += count;
      continue;
    }
    if (c >= 0x01 && c <= 0x1F) out += char16_t(0xF000 + c);
    else if (int slot = SlotOf(c); slot >= 0) out += char16_t(0xF020 + slot);
    else PutUnit(out, c);
    i += n;
  }
  for (size_t i = keep; i < name.size(); ++i) out += name[i] == ' ' ? kTrailSpace : kTrailDot;
  return out;
}

bool WinNameToLinux(std::u16string_view name, std::string* out) {
  out->clear();
  size_t n = name.size();
  if (name == u"." || name == u"..") {
    out->assign(name.begin(), name.end());
    return true;
  }
  if (n > 0 && (name[n - 1] == u' ' || name[n - 1] == u'.')) return false;
  bool ours = false;  // a unit the layer makes: checked by making the name again
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char16_t u = name[i];
    if (Plain(u)) {
      out->push_back(char(u));
      continue;
    }
    if (u == 0 || u < 0x20 || SlotOf(u) >= 0 || u == u'/') return false;
    if (u >= 0xF001 && u <= 0xF0FF) ours = true;
    if (u >= 0xF001 && u <= 0xF01F) out->push_back(char(u - 0xF000));
    else if (u >= 0xF020 && u <= 0xF027) out->push_back(kSlots[u - 0xF020]);
    else if (u == kTrailSpace) out->push_back(' ');
    else if (u == kTrailDot) out->push_back('.');
    else if (u >= 0xF080 && u <= 0xF0FF) out->push_back(char(0x80 + (u - 0xF080)));
    else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      winimpl::PutUtf8(*out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      winimpl::PutUtf8(*out, u);
    }
  }
  // Only the form WinNameToWide makes is taken, so no two names reach one file.
  // Without units of the layer's own the UTF-8 is that form already: it holds
  // no control, refused or escaped character and does not end in a space or dot.
  return !ours || WinNameToWide(*out) == name;
}
