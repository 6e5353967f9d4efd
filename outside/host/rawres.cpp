// Host raw resources.
#include "rawres.h"

#include <charconv>

#include "embedded.h"
#include "footing/footing.h"

namespace {

bool parseNumber(std::string_view s, int32_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// A four-char code in single quotes, such as 'MNdL'.
bool parseCode(std::string_view s, int32_t* v) {
  if (s.size() != 6 || s.front() != '\'' || s.back() != '\'') return false;
  uint32_t code = 0;
  for (size_t i = 1; i < 5; ++i) code = code << 8 | static_cast<uint8_t>(s[i]);
  *v = static_cast<int32_t>(code);
  return true;
}

// Splits at blanks.
template <class Fn>
bool eachWord(std::string_view line, Fn fn) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    if (!fn(line.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

bool parseHeader(std::string_view line, std::pair<int32_t, int32_t>* key) {
  std::string_view words[3];
  int n = 0;
  bool ok = eachWord(line, [&](std::string_view w) {
    if (n == 3) return false;
    words[n++] = w;
    return true;
  });
  if (!ok || n != 3 || words[0] != "@") return false;
  if (words[1] == "default")
    key->first = kRawDefault;
  else if (!parseCode(words[1], &key->first) && (!parseNumber(words[1], &key->first) || key->first < 0))
    return false;
  return parseNumber(words[2], &key->second);
}

bool parseBytes(std::string_view line, std::string* out) {
  std::string bytes;
  bool ok = eachWord(line, [&](std::string_view w) {
    uint8_t b;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), b, 16);
    if (w.size() != 2 || ec != std::errc() || end != w.data() + w.size()) return false;
    bytes.push_back(static_cast<char>(b));
    return true;
  });
  if (ok) *out += bytes;
  return ok;
}

bool hostRaw(int32_t type, int32_t id, std::string* out) {
  static const RawTable table =
      ParseEmbedded(kHostRawData, ParseRawResources, "Host raw resources: %d bad lines skipped");
  return LookupEmbedded(table, {type, id}, out);
}

}  // namespace

int ParseRawResources(std::string_view data, RawTable* out) {
  int bad = 0;
  std::string* current = nullptr;
  ForEachLine(data, [&](std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') return;
    if (line[0] == '@') {
      std::pair<int32_t, int32_t> key;
      current = nullptr;
      if (parseHeader(line, &key)) {
        auto [it, added] = out->emplace(key, std::string());
        if (added) current = &it->second;
      }
      if (!current) ++bad;
    } else if (!current || !parseBytes(line, current)) {
      ++bad;
    }
  });
  return bad;
}

void HostRawInstall() { RMSetRawSource(hostRaw); }
