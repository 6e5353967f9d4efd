// TString::SScanf: reading fields out of a text by a format.
#include "footing.h"

#include <string>
#include <vector>

namespace {

constexpr int kMaxWords = 10;

// One field read: its conversion and where its text lies in the text read, so
// that trying a long text's many lengths copies nothing.
struct Field {
  char16_t conv;
  size_t from, end;
};

class Scanner {
 public:
  Scanner(const std::u16string& f, const std::u16string& t) : f_(f), t_(t) {}

  // True when the text from ti matches the format from fi; fields_ then holds the
  // fields read, in order.
  bool match(size_t fi, size_t ti) {
    if (fi == f_.size()) return ti == t_.size();
    char16_t c = f_[fi];
    if (c != u'%') return ti < t_.size() && t_[ti] == c && match(fi + 1, ti + 1);
    if (fi + 1 >= f_.size()) return false;
    char16_t conv = f_[fi + 1];
    switch (conv) {
      case u'%': return ti < t_.size() && t_[ti] == u'%' && match(fi + 2, ti + 1);
      case u's':
      case u'S':
        for (size_t end = t_.size() + 1; end-- > ti;) {
          if (take(conv, ti, end, fi + 2)) return true;
        }
        return false;
      case u'd':
      case u'u': {
        size_t end = ti;
        if (conv == u'd' && end < t_.size() && (t_[end] == u'-' || t_[end] == u'+')) ++end;
        size_t digits = end;
        while (end < t_.size() && t_[end] >= u'0' && t_[end] <= u'9') ++end;
        if (end == digits) return false;
        // Fewer digits may let the rest match (a number right before digits).
        for (; end > digits; --end) {
          if (fits(conv, ti, end) && take(conv, ti, end, fi + 2)) return true;
        }
        return false;
      }
      default: return false;
    }
  }

  std::vector<Field> fields;

 private:
  bool take(char16_t conv, size_t from, size_t end, size_t next) {
    fields.push_back(Field{conv, from, end});
    if (match(next, end)) return true;
    fields.pop_back();
    return false;
  }

  // Whether the number in [from, end) fits its 32-bit target: a field that does not
  // is no match, never a wrapped value.
  bool fits(char16_t conv, size_t from, size_t end) const {
    bool negative = false;
    if (t_[from] == u'-' || t_[from] == u'+') negative = t_[from++] == u'-';
    uint64_t v = 0;
    for (size_t i = from; i < end; ++i) {
      v = v * 10 + uint64_t(t_[i] - u'0');
      if (v > 0xFFFFFFFFull) return false;
    }
    if (conv == u'u') return true;
    return negative ? v <= 0x80000000ull : v <= 0x7FFFFFFFull;
  }

  const std::u16string& f_;
  const std::u16string& t_;
};

// The value of a field of digits (it fits 32 bits).
long long numberOf(const std::u16string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  unsigned long long v = 0;
  for (; i < s.size(); ++i) v = v * 10 + (s[i] - u'0');
  return static_cast<long long>(neg ? 0ULL - v : v);
}

}  // namespace

int TString::SScanf(const TString& format, const intptr_t* words) const {
  Scanner sc(format.s_, s_);
  if (!sc.match(0, 0) || static_cast<int>(sc.fields.size()) > kMaxWords) return 0;
  for (size_t i = 0; i < sc.fields.size(); ++i) {
    const Field& f = sc.fields[i];
    intptr_t w = words ? words[i] : 0;
    if (!w) continue;
    const std::u16string text = s_.substr(f.from, f.end - f.from);
    if (f.conv == u's' || f.conv == u'S') {
      *reinterpret_cast<TString*>(w) = TString(text);
    } else if (f.conv == u'd') {
      *reinterpret_cast<int32_t*>(w) = static_cast<int32_t>(numberOf(text));
    } else {
      *reinterpret_cast<uint32_t*>(w) = static_cast<uint32_t>(numberOf(text));
    }
  }
  return static_cast<int>(sc.fields.size());
}
