// The string formatter: conversions over argument slots, locale digit
// grouping, sanitising, and templates that place converted texts in any order.
#include <string>
#include <utility>
#include <vector>

#include "hostio/internal.h"
#include "hostio/pcstring.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

using Text = std::u16string;

// One parsed directive. ParseDirective fills it, Format replaces width and prec by argument values
// where the star flags are set, and Convert may still change the precision before Place reads it.
struct Directive {
  bool left = false;
  char16_t pad = u' ';
  bool widthStar = false;
  int width = 0;
  bool hasPrec = false;
  bool precStar = false;
  int prec = 0;
  bool tilde = false;     // no digit grouping; upper-case byte dumps
  bool ellipsis = false;  // "..." after a cut
  char16_t conv = 0;
};

// The clamp at 32767 keeps v * 10 + 9 far inside an int however many digits follow. With no digit
// at *i the answer is 0 and *i stays put, so a missing width reads as 0.
int Digits(const char16_t* f, int len, int* i) {
  int v = 0;
  while (*i < len && f[*i] >= u'0' && f[*i] <= u'9') {
    v = v * 10 + (f[*i] - u'0');
    if (v > 32767) v = 32767;
    ++*i;
  }
  return v;
}

// Reads the directive after "%" at i; answers the index after its
// conversion unit, or -1 when the format ends first.
int ParseDirective(const char16_t* f, int len, int i, Directive* s) {
  // "-" then "0"; "~" and ";" may also come here, before the width ("%~4$").
  for (bool more = true; more && i < len;) {
    // A leading "0" is taken here as the pad unit, not as part of the width: "%08x" gives pad '0'
    // and width 8.
    switch (f[i]) {
      case u'-': s->left = true, ++i; break;
      case u'0': s->pad = u'0', ++i; break;
      case u'~': s->tilde = true, ++i; break;
      case u';': s->ellipsis = true, ++i; break;
      default: more = false;
    }
  }
  if (i < len && f[i] == u'*')
    s->widthStar = true, ++i;
  else
    s->width = Digits(f, len, &i);
  // A bare "." sets hasPrec with prec 0. Place then cuts nothing, and for 'S' it turns off the
  // default cut.
  if (i < len && f[i] == u'.') {
    ++i;
    s->hasPrec = true;
    if (i < len && f[i] == u'*')
      s->precStar = true, ++i;
    else
      s->prec = Digits(f, len, &i);
  }
  if (i < len && f[i] == u'~') s->tilde = true, ++i;
  if (i < len && f[i] == u';') s->ellipsis = true, ++i;
  if (i >= len) return -1;
  s->conv = f[i];
  return i + 1;
}

// The locale's separators, read once per formatting.
struct Separators {
  // Set before the two reads, so a locale read that fails is not tried again and its separator
  // stays empty.
  bool loaded = false;
  Text thousands, decimal;

  void Load() {
    if (loaded) return;
    loaded = true;
    thousands = Read(LOCALE_STHOUSAND);
    decimal = Read(LOCALE_SDECIMAL);
  }
  static Text Read(LCTYPE type) {
    char buf[16] = {};
    // An empty answer makes Decimal run the digits together, as the separator appended there has
    // no units.
    if (!GetLocaleInfoA(GetDefaultLCID(), type, buf, sizeof buf)) return Text();
    TPCString w;
    w.AssignAnsi(buf, -1);
    return Text(w.Data(), size_t(w.Length()));
  }
};

// Digits come out lowest first, so the whole text is built backwards and turned at the end. The
// separator goes in backwards too, or one of several units would come out reversed. 1234567 with
// "," is built as "765,432,1" and becomes "1,234,567"; 0 still yields one digit because the test
// comes last.
Text Decimal(uint64_t magnitude, bool negative, const Text* groupSep) {
  Text rev;
  int digits = 0;
  do {
    if (groupSep && digits > 0 && digits % 3 == 0) rev.append(groupSep->rbegin(), groupSep->rend());
    rev += char16_t(u'0' + magnitude % 10);
    magnitude /= 10;
    ++digits;
  } while (magnitude);
  if (negative) rev += u'-';
  return Text(rev.rbegin(), rev.rend());
}

Text Signed(int64_t v, const Text* groupSep) {
  // Negating in unsigned arithmetic gives the lowest 64-bit value its magnitude 2^63, where
  // negating the signed value would overflow.
  uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  return Decimal(mag, v < 0, groupSep);
}

// Fixed point: v / 10^p, then the decimal separator and p digits.
Text Fixed(uint32_t v, int p, bool tilde, Separators* seps) {
  uint64_t scale = 1;  // past 10^10 every 32-bit value is all fraction
  for (int i = 0; i < p && i < 10; ++i) scale *= 10;
  seps->Load();
  Text t = Decimal(v / scale, false, tilde ? nullptr : &seps->thousands);
  if (p > 0) {
    t += seps->decimal;
    // The remainder loses its leading zeros, so they are put back up to p digits: v 1205 with p 2
    // gives "12", the separator, then "5" padded to "05".
    Text frac = Decimal(v % scale, false, nullptr);
    t += Text(size_t(p) - (frac.size() < size_t(p) ? frac.size() : size_t(p)), u'0') + frac;
  }
  return t;
}

char16_t HexDigit(unsigned d, bool upper) {
  return char16_t(d < 10 ? u'0' + d : (upper ? u'A' : u'a') + d - 10);
}

// Appends text placed as its directive says.
void Place(Text* out, Text text, const Directive& s, bool sanitise, bool ellipsis) {
  // A precision of zero or below, as a star argument can give, cuts nothing. The dots are added
  // just where text was really cut, and come on top of the precision.
  if (s.hasPrec && s.prec > 0 && text.size() > size_t(s.prec))
    text.resize(size_t(s.prec));
  else
    ellipsis = false;
  // A negative star width counts as no width; it does not switch to left alignment.
  size_t width = s.width > 0 ? size_t(s.width) : 0;
  if (!s.left && text.size() < width) out->append(width - text.size(), s.pad);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (sanitise) {
      // Control units and a "$[" that could forge a log time stamp.
      if (u < 0x20) u = 0x0007;
      else if (u == u'$' && i + 1 < text.size() && text[i + 1] == u'[') u = u'?';
    }
    *out += u;
  }
  if (ellipsis && !text.empty()) *out += u"...";
  if (s.left && text.size() < width) out->append(width - text.size(), s.pad);
}

// The converted text of one directive (not 'i').
Text Convert(Directive* s, ArgCursor& args, Separators* seps, bool* sanitise, bool* ellipsis) {
  // Zero padding turns grouping off just as "~" does, so "%010u" of 1234567 gives 0001234567 with
  // no separators among the zeros.
  bool group = !s->tilde && s->pad == u' ';
  const Text* sep = nullptr;
  if (group && (s->conv == u'd' || s->conv == u'u' || s->conv == u'h' || s->conv == u'H')) {
    seps->Load();
    sep = &seps->thousands;
  }
  *sanitise = s->conv == u'C' || s->conv == u'S' || s->conv == u'Y';
  *ellipsis = s->ellipsis;
  switch (s->conv) {
    case u'd': return Signed(int32_t(args.Word()), sep);
    case u'E': return Signed(int32_t(args.Word()), nullptr);
    case u'u': return Decimal(args.Word(), false, sep);
    case u'h': return Signed(int64_t(args.Long()), sep);
    case u'H': return Decimal(args.Long(), false, sep);
    case u'x':
    case u'X': {
      TPCString h = numToHexString(args.Word(), s->conv == u'X');
      return Text(h.Data(), size_t(h.Length()));
    }
    case u'c':
    case u'C': return Text(1, char16_t(args.Word()));
    case u's':
    case u'S': {
      auto* str = reinterpret_cast<const TPCString*>(args.Pointer());
      if (s->conv == u'S') {
        *ellipsis = true;
        // Without a precision, 'S' is cut to 31 units and then gets the dots. An explicit "%.0S"
        // keeps the text whole, since hasPrec is already set and Place ignores a zero precision.
        if (!s->hasPrec) s->hasPrec = true, s->prec = 31;
      }
      // A null string converts to empty text, which Place still pads to the width.
      return str ? Text(str->Data(), size_t(str->Length())) : Text();
    }
    case u'y':
    case u'Y': {
      uint32_t w = args.Word();
      Text t;
      // Takes the four bytes from the highest down, so 0x54455854 reads "TEXT". A zero byte
      // becomes 0x0007 to keep a zero unit out of the text.
      for (int shift = 24; shift >= 0; shift -= 8) {
        char16_t b = char16_t((w >> shift) & 0xFF);
        t += b ? b : char16_t(0x0007);
      }
      return t;
    }
    case u'$': {
      auto* bytes = reinterpret_cast<const unsigned char*>(args.Pointer());
      // Here the width counts bytes, which the argument must have readable, while the precision
      // counts units of text. Width 4 makes n 11, room for four pairs and three spaces; a
      // precision of 5 lowers it to two whole bytes. Without a width n is -1 and no byte is read.
      int n = 3 * s->width - 1;
      if (s->hasPrec && s->prec > 0 && s->prec < n) n = s->prec;
      Text t;
      for (int i = 0; bytes && i < (n + 1) / 3; ++i) {
        if (i) t += u' ';
        t += HexDigit(bytes[i] >> 4, s->tilde);
        t += HexDigit(bytes[i] & 0xF, s->tilde);
      }
      return t;
    }
    case u'#':
    case u'F': {
      uint32_t v;
      if (s->conv == u'#') {
        uint32_t part = args.Word(), whole = args.Word();
        // Keeps part * 100 within 32 bits: 21474835 * 100 still fits, and any larger part is
        // divided by 100 first, along with the whole. The zero test comes after this, so a whole
        // that was zero or has shrunk to zero answers 100 and is never divided by.
        if (part > 21474835u) part /= 100, whole /= 100;
        v = whole == 0 ? 100 : part == 0 ? 0 : part * 100 / whole;
      } else {
        v = args.Word();
      }
      Text t = Fixed(v, s->hasPrec ? s->prec : 0, s->tilde, seps);
      s->hasPrec = false;  // the precision is used up and cuts nothing
      return t;
    }
    // These give the unit itself and take no argument, which is how a format writes a brace or
    // percent sign that must not act as syntax.
    case u'%':
    case u'^':
    case u'{':
    case u'}': return Text(1, s->conv);
    // An unknown conversion takes no argument and gives empty text, though its width still pads.
    default: return Text();
  }
}

// Placeholders run from '1' to '9' and go on with 'A' for the tenth text.
char16_t PlaceholderDigit(int k) { return char16_t(k < 10 ? u'0' + k : u'A' + (k - 10)); }

// The units of text, escaped so that formatting gives them back unchanged.
void AppendLiteral(Text* out, const Text& text) {
  for (char16_t u : text) {
    if (u == u'%' || u == u'{' || u == u'}') *out += u'%';
    *out += u;
  }
}

// The tail with its placeholders "^k" filled by the texts given for them.
Text FillTail(const char16_t* tail, int len, const std::vector<std::pair<int, Text>>& filled) {
  Text t;
  for (int j = 0; j < len;) {
    if (tail[j] == u'%') {
      Directive s;
      // Directives in the tail are copied as they stand, because Format converts them in its next
      // pass. This also keeps the caret of "%^" from being read as a placeholder.
      int next = ParseDirective(tail, len, j + 1, &s);
      if (next < 0) next = len;
      t.append(tail + j, tail + next);
      j = next;
      continue;
    }
    if (tail[j] == u'^' && j + 1 < len) {
      const Text* text = nullptr;
      for (const auto& f : filled)
        if (PlaceholderDigit(f.first) == tail[j + 1]) text = &f.second;
      // A caret whose digit names no filled text falls through and stays in the tail as written.
      if (text) {
        AppendLiteral(&t, *text);
        j += 2;
        continue;
      }
    }
    t += tail[j++];
  }
  return t;
}

// The index of the brace closing the one at format[0], or -1.
int MatchingBrace(const char16_t* f, int len) {
  // Directives are stepped over whole, so the braces of "%{" and "%}" do not count towards the
  // depth.
  int depth = 0;
  for (int i = 0; i < len;) {
    char16_t c = f[i++];
    if (c == u'%') {
      Directive s;
      i = ParseDirective(f, len, i, &s);
      if (i < 0) return -1;
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}' && --depth == 0) {
      return i - 1;
    }
  }
  return -1;
}

// A format that starts with "{" is a template: the texts converted inside the braces are numbered
// from 1, put into the tail at their "^k", and the tail is formatted in turn. "{%d%s}^2: ^1" with
// 5 and "abc" gives "abc: 5". Literal units inside the braces join the text of the directive after
// them.
Text Format(const char16_t* f, int len, ArgCursor& args, int nesting) {
  Text out;
  if (!f || len <= 0) return out;
  Separators seps;
  // The limit ends the recursion when each tail is itself a template; beyond it an opening brace
  // no longer starts one.
  bool tmpl = f[0] == u'{' && nesting < 64;
  const char16_t* tail = nullptr;
  int tailLen = 0, depth = 0, k = 1, i = 0;
  std::vector<std::pair<int, Text>> filled;
  if (tmpl) {
    int close = MatchingBrace(f, len);
    if (close >= 0) {
      tail = f + close + 1;
      tailLen = len - close - 1;
    }
    i = 1;
    depth = 1;
  }
  auto fill = [&] {
    filled.emplace_back(k++, std::move(out));
    // A string that was moved from has unspecified content, so it is emptied before the next text
    // is gathered.
    out.clear();
  };
  while (i < len) {
    char16_t c = f[i++];
    if (c == u'%') {
      Directive s;
      i = ParseDirective(f, len, i, &s);
      if (i < 0) break;
      // Star arguments are fetched before the value, width first. Just the low 16 bits count, read
      // as signed, so 0xFFFE means -2.
      if (s.widthStar) s.width = int16_t(args.Word());
      if (s.precStar) s.prec = int16_t(args.Word());
      if (s.conv == u'i') {
        int step = s.width > 0 ? s.width : 1;
        args.Move(s.left ? -step : step);
        // Skipping forward also skips placeholder numbers, to keep them in step with the
        // arguments: "{%d%i%d}" fills "^1" and "^3". Moving back leaves the numbering alone.
        if (tmpl && depth >= 1 && !s.left) k += step;
        continue;
      }
      bool sanitise, ellipsis;
      // Must come before Place, since Convert may set a default precision or use one up.
      Text text = Convert(&s, args, &seps, &sanitise, &ellipsis);
      Place(&out, std::move(text), s, sanitise, ellipsis);
      // At depth 1 each directive makes its own text; in a deeper group the pieces gather until
      // the group's closing brace fills one text.
      if (tmpl && depth == 1) fill();
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}') {
      if (tmpl) {
        fill();
        if (--depth == 0) {
          Text next = FillTail(tail, tailLen, filled);
          // The same cursor goes on, so directives in the tail take the arguments after those used
          // inside the braces.
          return Format(next.data(), int(next.size()), args, nesting + 1);
        }
      } else {
        out.clear();
        if (depth > 0 && --depth == 0) return Text();
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Lays the arguments out as consecutive slots, a two-slot one as lo then hi. What does not fit in
// maxSlots is dropped, and the answer is the number of slots filled.
int FlattenArgs(const HIOArg* args, int count, uint64_t* slots, int maxSlots) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (n < maxSlots) slots[n++] = args[i].lo;
    if (args[i].slots == 2 && n < maxSlots) slots[n++] = args[i].hi;
  }
  return n;
}

TPCString doConversions(const char16_t* format, int length, ArgCursor& args) {
  Text t = Format(format, length, args, 0);
  // The length is capped before the cast, which could otherwise turn a long result into a wrong
  // short value.
  return TPCString(t.data(), short(t.size() > size_t(TPCString::kMaxUnits) ? TPCString::kMaxUnits
                                                                          : t.size()));
}

// Gives no leading zeros, and "0" for zero. Eight units suffice for the eight hex digits of 32
// bits, gathered lowest first and then appended in reverse.
TPCString numToHexString(uint32_t value, int upper) {
  char16_t rev[8];
  int n = 0;
  do {
    rev[n++] = HexDigit(value & 0xF, upper != 0);
    value >>= 4;
  } while (value);
  TPCString s;
  for (int i = n - 1; i >= 0; --i) s += rev[i];
  return s;
}

void TPCString::SPrintfArgs(const TPCString* format, const HIOArg* args, int count) {
  uint64_t slots[64];
  ArgCursor cursor{slots, FlattenArgs(args, count, slots, 64)};
  // The result is built apart from this string, because the format or an argument may be this very
  // string. A null format gives an empty result.
  TPCString result = format ? doConversions(format->Data(), format->Length(), cursor) : TPCString();
  Assign(result.Data(), result.Length());
}

void TPCString::SPrintfArgs(const char16_t* format, const HIOArg* args, int count) {
  uint64_t slots[64];
  ArgCursor cursor{slots, FlattenArgs(args, count, slots, 64)};
  TPCString result = doConversions(format, WideCharCount(format), cursor);
  Assign(result.Data(), result.Length());
}

}  // namespace hostio
