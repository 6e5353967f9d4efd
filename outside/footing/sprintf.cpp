// TString::SPrintf: formatting from an array of word arguments.
#include "footing.h"

#include <climits>

namespace {

// Builds the output in one pass over the format, in a local string that replaces s_ only at the
// end, so the format or a text argument may be the target itself. A conversion is read in a fixed
// order: -, 0, width, precision, ~, ; and the letter. The letter's case makes a text, then one
// shared tail cuts, cleans and pads it. Words are taken left to right, a * taking its word before
// the value does.
constexpr int kMaxWords = 10;
constexpr int kDefaultSanitisedPrecision = 31;
constexpr char16_t kBell = 0x0007;

// Digits come out lowest first, with a comma after each full group of three when more follow, and
// are then reversed: 1234567 builds 765,432,1 and returns 1,234,567. The do loop makes 0 print as
// one digit.
std::u16string Decimal(unsigned long long v, bool group) {
  std::u16string rev;
  int digits = 0;
  do {
    if (group && digits > 0 && digits % 3 == 0) rev += u',';
    rev += static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
    ++digits;
  } while (v);
  return {rev.rbegin(), rev.rend()};
}

std::u16string SignedDecimal(long long v, bool group) {
  if (v >= 0) return Decimal(static_cast<unsigned long long>(v), group);
  // Negating in unsigned arithmetic keeps LLONG_MIN exact.
  return u"-" + Decimal(0ULL - static_cast<unsigned long long>(v), group);
}

std::u16string Hex(unsigned long long v, bool upper) {
  const char16_t* digits = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
  std::u16string rev;
  do {
    rev += digits[v & 0xF];
    v >>= 4;
  } while (v);
  return {rev.rbegin(), rev.rend()};
}

std::u16string FourCharCode(intptr_t word) {
  auto code = static_cast<uint32_t>(word);
  std::u16string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The highest byte comes first, and a zero byte shows as the bell character, so the result is
    // four units long whatever the code.
    auto byte = static_cast<unsigned char>(code >> shift);
    out += byte ? static_cast<char16_t>(byte) : kBell;
  }
  return out;
}

}  // namespace

void TString::SPrintf(const TString& format, const intptr_t* words) { SPrintf(format, words, kMaxWords); }

void TString::SPrintf(const TString& format, const intptr_t* words, int count) {
  const std::u16string& f = format.s_;
  const size_t n = f.size();
  std::u16string out;
  int taken = 0;
  auto nextWord = [&]() -> intptr_t {
    // A null array or a used-up one yields 0, so a format with too many conversions does not read
    // past count.
    if (!words || taken >= count) return 0;
    return words[taken++];
  };
  auto readCount = [&](size_t& i) -> int {  // "*" or digits; i is in range
    if (f[i] == u'*') {
      ++i;
      intptr_t w = nextWord();
      return w < 0 ? 0 : (w > INT_MAX ? INT_MAX : static_cast<int>(w));
    }
    int v = 0;
    while (i < n && f[i] >= u'0' && f[i] <= u'9') {
      // Past 214748363 further digits are consumed but not added, which keeps v within int.
      if (v <= (INT_MAX - 9) / 10) v = v * 10 + (f[i] - u'0');
      ++i;
    }
    return v;
  };

  size_t i = 0;
  while (i < n) {
    if (f[i] != u'%') {
      out += f[i++];
      continue;
    }
    ++i;
    bool left = false, noGroup = false, ellipsis = false, sanitise = false;
    char16_t pad = u' ';
    int width = 0, precision = 0;
    if (i < n && f[i] == u'-') left = true, ++i;
    if (i < n && f[i] == u'0') pad = u'0', ++i;
    if (i < n) width = readCount(i);
    if (i < n && f[i] == u'.') {
      ++i;
      if (i < n) precision = readCount(i);
    }
    if (i < n && f[i] == u'~') noGroup = true, ++i;
    if (i < n && f[i] == u';') ellipsis = true, ++i;
    if (i >= n) break;  // the format ends inside a conversion
    const char16_t unit = f[i++];
    // Zero padding turns grouping off: 1234 gives 1,234 under %d but 01234 under %05d.
    const bool group = !noGroup && pad == u' ';

    std::u16string text;
    switch (unit) {
      case u'd': text = SignedDecimal(static_cast<long long>(nextWord()), group); break;
      case u'E': text = SignedDecimal(static_cast<long long>(nextWord()), false); break;
      case u'h': text = SignedDecimal(static_cast<long long>(nextWord()), group); break;
      case u'u':
      case u'H':
        text = Decimal(static_cast<unsigned long long>(nextWord()), group);
        break;
      case u'x':
      case u'X':
        text = Hex(static_cast<unsigned long long>(static_cast<uintptr_t>(nextWord())),
                   unit == u'X');
        break;
      case u'C': sanitise = true; [[fallthrough]];
      case u'c': text = static_cast<char16_t>(nextWord()); break;
      case u'S':
        sanitise = ellipsis = true;
        if (precision <= 0) precision = kDefaultSanitisedPrecision;
        [[fallthrough]];
      case u's': {
        auto* t = reinterpret_cast<const TString*>(nextWord());
        if (t) text = t->s_;
        break;
      }
      case u'Y': sanitise = true; [[fallthrough]];
      case u'y': text = FourCharCode(nextWord()); break;
      case u'%': text = u"%"; break;
      case u'$': {  // byte dump: width bytes of the memory the word points to
        const auto* p = reinterpret_cast<const unsigned char*>(nextWord());
        // A byte takes two digits and a space, less the last space, so width 4 makes 11 units. A
        // precision of 5 lowers that to (5 + 1) / 3 = 2 bytes.
        long long units = 3LL * width - 1;
        if (precision > 0 && precision < units) units = precision;
        const long long bytes = units > 0 ? (units + 1) / 3 : 0;
        const char16_t* digits = noGroup ? u"0123456789ABCDEF" : u"0123456789abcdef";
        for (long long k = 0; p && k < bytes; ++k) {
          if (k) text += u' ';
          text += digits[p[k] >> 4];
          text += digits[p[k] & 0xF];
        }
        break;
      }
      default: break;  // unknown: empty text, no word taken
    }

    size_t used = text.size();
    // The ellipsis survives only if text was really cut. Its dots come on top of precision and
    // width: %.3;s turns abcdef into abc... with six units.
    if (precision > 0 && used > static_cast<size_t>(precision))
      used = static_cast<size_t>(precision);
    else
      ellipsis = false;
    size_t padding = static_cast<size_t>(width) > used ? static_cast<size_t>(width) - used : 0;
    if (!left) out.append(padding, pad);
    for (size_t k = 0; k < used; ++k) {
      char16_t c = text[k];
      if (sanitise) {
        // Replacements are one unit for one, so the padding worked out above stays right. For
        // example, $[ becomes ?[ while $5 is kept.
        if (c < 0x20)
          c = kBell;
        else if (c == u'$' && k + 1 < used && text[k + 1] == u'[')
          c = u'?';  // defuses escape sequences
      }
      out += c;
    }
    if (ellipsis && used > 0) out += u"...";
    if (left) out.append(padding, pad);
  }
  s_ = std::move(out);
}
