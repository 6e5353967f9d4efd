// Host raw resources.
#include "rawres.h"

#include <algorithm>
#include <charconv>

#include "embedded.h"
#include "footing/footing.h"

namespace {

// The whole word must be the number, since from_chars stops at the first character it can't use:
// "12a" fails on the end check and an out-of-range value on ec. A minus sign is accepted, a plus
// sign is not.
bool parseNumber(std::string_view s, int32_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// A four-char code in single quotes, such as 'MNdL'.
bool parseCode(std::string_view s, int32_t* v) {
  if (s.size() != 6 || s.front() != '\'' || s.back() != '\'') return false;
  uint32_t code = 0;
  // The first letter ends up in the highest byte, so 'PVol' gives 0x50566F6C.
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
    // A false from fn ends the walk at once; a line without words answers true without calling fn.
    if (!fn(line.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// How the lines under a resource's header give its bytes.
enum class Form { kHex, kKeys };

bool parseHeader(std::string_view line, std::pair<int32_t, int32_t>* key, Form* form) {
  std::string_view words[4];
  int n = 0;
  bool ok = eachWord(line, [&](std::string_view w) {
    // A fifth word refuses the header.
    if (n == 4) return false;
    words[n++] = w;
    return true;
  });
  if (!ok || n < 3 || words[0] != "@") return false;
  *form = Form::kHex;
  if (n == 4) {
    if (words[3] != "keys") return false;
    *form = Form::kKeys;
  }
  // A numeric type must not be negative, while the id below has no such limit.
  if (words[1] == "default")
    key->first = kRawDefault;
  else if (!parseCode(words[1], &key->first) && (!parseNumber(words[1], &key->first) || key->first < 0))
    return false;
  return parseNumber(words[2], &key->second);
}

// Bytes gather in a local string and reach out only when the whole line parses, so "12 zz" adds
// nothing, not even 0x12.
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

// The end of a key-name table: the end mark (code 255) and its final byte.
constexpr char kKeysEnd[] = {'\xff', '\0', '\0'};

// One "code name" line of a key-name table: code (decimal or 0x hex) above the
// previous one (-1 before the first) and below 255, the name the rest of the line.
bool parseKeyLine(std::string_view line, int* last, std::string* out) {
  // Needs a line that isn't blank; ParseRawResources skips blank ones before calling.
  size_t i = line.find_first_not_of(" \t");
  size_t end = line.find_first_of(" \t", i);
  if (end == std::string_view::npos) return false;
  std::string_view word = line.substr(i, end - i);
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  int code;
  auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), code, base);
  // Codes must rise strictly, which also refuses duplicates and negative codes; 255 is kept for
  // the end mark.
  if (ec != std::errc() || stop != word.data() + word.size() || code <= *last || code >= 255) return false;
  std::string_view name = line.substr(end);
  // With only blanks left the search gives npos, which min cuts to the size, leaving an empty name
  // to be refused below.
  name.remove_prefix(std::min(name.size(), name.find_first_not_of(" \t")));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // Every check comes before last and out change, so a refused line leaves the table and its order
  // as they were.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  *last = code;
  // An entry is the code low byte first, the name and a zero byte: "65 A" becomes 41 00 41 00.
  out->push_back(static_cast<char>(code & 0xFF));
  out->push_back(static_cast<char>(code >> 8));
  out->append(name);
  out->push_back('\0');
  return true;
}

bool hostRaw(int32_t type, int32_t id, std::string* out) {
  // Parsed once, at the first request, and kept for the later ones.
  static const RawTable table =
      ParseEmbedded(kHostRawData, ParseRawResources, "Host raw resources: %d bad lines skipped");
  return LookupEmbedded(table, {type, id}, out);
}

}  // namespace

// Walks the lines with current pointing at the resource being filled, or null when lines have no
// valid header above them. The pointer stays good while resources are added because map entries
// don't move.
int ParseRawResources(std::string_view data, RawTable* out) {
  int bad = 0;
  std::string* current = nullptr;
  Form form = Form::kHex;
  int lastCode = -1;
  auto close = [&] {
    // The length is passed because the mark contains zero bytes. A key table without entries still
    // gets its mark.
    if (current && form == Form::kKeys) current->append(kKeysEnd, sizeof kKeysEnd);
    current = nullptr;
  };
  ForEachLine(data, [&](std::string_view line) {
    // '#' and '@' count only in the first column; after a blank they are parsed as data.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') return;
    if (line[0] == '@') {
      std::pair<int32_t, int32_t> key;
      close();
      if (parseHeader(line, &key, &form)) {
        // A repeated key keeps its first bytes and leaves current null, so a repeated header with
        // three data lines under it counts as four bad lines.
        auto [it, added] = out->emplace(key, std::string());
        if (added) current = &it->second;
        lastCode = -1;
      }
      if (!current) ++bad;
    } else if (!current) {
      ++bad;
    } else if (form == Form::kKeys ? !parseKeyLine(line, &lastCode, current) : !parseBytes(line, current)) {
      ++bad;
    }
  });
  // The last resource has no '@' line after it to finish its key table.
  close();
  return bad;
}

void HostRawInstall() { RMSetRawSource(hostRaw); }
