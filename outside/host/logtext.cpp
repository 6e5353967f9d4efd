// Run-log text as a console shows it (logtext.h).
#include "logtext.h"

#include <ctime>

namespace {

constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a file time
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr size_t kFileTimeDigits = 12;  // fewer digits: a drawing code such as "$[13]"

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The file time as local time, or "" before 1970.
std::string localTime(uint64_t ft) {
  if (ft < kUnixEpoch) return "";
  const time_t secs = time_t((ft - kUnixEpoch) / kTicksPerSecond);
  tm t{};
  if (!localtime_r(&secs, &t)) return "";
  char buf[32];
  return strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t) ? buf : "";
}

// At s[i], "$[...]": its end (past ']') and in *out what it shows; npos when unclosed.
size_t dollarCode(const std::u16string& s, size_t i, std::u16string* out) {
  const size_t close = s.find(u']', i + 2);
  if (close == std::u16string::npos) return close;
  const std::u16string body = s.substr(i + 2, close - i - 2);
  bool number = body.size() >= kFileTimeDigits && body.size() <= 20;
  uint64_t ft = 0;
  for (char16_t c : body) {
    if (!digit(c) || ft > (UINT64_MAX - 9) / 10) {
      number = false;
      break;
    }
    ft = ft * 10 + (c - u'0');
  }
  if (number) {
    const std::string when = localTime(ft);
    out->assign(when.begin(), when.end());
  }
  return close + 1;
}

// At s[i], "\g" and an optional '-', digits and ';': its end, else npos.
size_t iconCode(const std::u16string& s, size_t i) {
  size_t k = i + 2;
  if (k < s.size() && s[k] == u'-') ++k;
  const size_t first = k;
  while (k < s.size() && digit(s[k])) ++k;
  return k > first && k < s.size() && s[k] == u';' ? k + 1 : std::u16string::npos;
}

void trimLine(std::u16string* out, size_t lineStart) {
  while (out->size() > lineStart && (out->back() == u' ' || out->back() == u'\t')) out->pop_back();
}

}  // namespace

std::string HostLogText(const TString& text) {
  const std::u16string& s = text.Str();
  std::u16string out;
  size_t lineStart = 0;
  bool leading = true;  // no character of the line kept yet
  for (size_t i = 0; i < s.size();) {
    const char16_t c = s[i];
    if (c == u'\r' || c == u'\n') {
      trimLine(&out, lineStart);
      out += u'\n';
      lineStart = out.size();
      leading = true;
      i += c == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n' ? 2 : 1;
      continue;
    }
    if (leading && (c == u' ' || c == u'\t')) {
      ++i;
      continue;
    }
    size_t end = std::u16string::npos;
    std::u16string shown;
    if (c == u'$' && i + 1 < s.size() && s[i + 1] == u'[') end = dollarCode(s, i, &shown);
    if (c == u'\\' && i + 1 < s.size() && s[i + 1] == u'g') end = iconCode(s, i);
    if (end == std::u16string::npos) {
      out += c;
      leading = false;
      ++i;
      continue;
    }
    out += shown;
    leading = leading && shown.empty();
    i = end;
  }
  trimLine(&out, lineStart);
  return TString(std::move(out)).ToUtf8();
}
