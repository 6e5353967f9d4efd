// Host resource texts.
#include "texts.h"

#include <charconv>

#include "embedded.h"
#include "footing/footing.h"

namespace {

// Undoes \n \t \\ escapes; false on any other backslash.
bool unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      default: return false;
    }
  }
  return true;
}

// Splits by position: "12 ABCD Hi" gives group 12, key 0x41424344 with the first character in the
// top byte, and text "Hi". On false the outputs may already be partly set, so the caller must not
// use them.
bool parseLine(std::string_view line, int* group, uint32_t* key, std::string* text) {
  size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, *group);
  if (ec != std::errc() || end != line.data() + space || *group < 0) return false;
  std::string_view rest = line.substr(space + 1);
  // The four key characters may themselves be spaces, so only the fifth is tested as a separator;
  // a line that ends right after its key gives an empty text.
  if (rest.size() < 4 || (rest.size() > 4 && rest[4] != ' ')) return false;
  *key = (uint32_t(uint8_t(rest[0])) << 24) | (uint32_t(uint8_t(rest[1])) << 16) |
         (uint32_t(uint8_t(rest[2])) << 8) | uint32_t(uint8_t(rest[3]));
  return unescape(rest.size() > 4 ? rest.substr(5) : std::string_view(), text);
}

}  // namespace

int ParseTexts(std::string_view data, TextTable* out) {
  int bad = 0;
  ForEachLine(data, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    int group;
    uint32_t key;
    std::string text;
    // emplace leaves an existing entry alone, so the first line for a group and key wins and a
    // later one only raises the count.
    if (!parseLine(line, &group, &key, &text) ||
        !out->emplace(std::make_pair(group, key), TString::FromUtf8(text).Str()).second)
      ++bad;
  });
  return bad;
}

bool HostText(int group, uint32_t key, std::u16string* out) {
  // The first call parses the table; later calls reuse it.
  static const TextTable table = ParseEmbedded(kHostTextData, ParseTexts, "Host texts: %d bad lines skipped");
  return LookupEmbedded(table, {group, key}, out);
}

void HostTextsInstall() { RMSetTextSource(HostText); }
