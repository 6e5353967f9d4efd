// The run log read from outside (runlogtext.h).
#include "bench/runlogtext.h"

#include <fstream>
#include <iterator>

#include "footing/footing.h"
#include "windows/winfiles.h"

namespace bench {

namespace {

// Whether c may stand next to a name in a sentence without being part of it.
bool Beside(char16_t c) {
  // The full stop is not listed, since names contain it too; NamedInLog judges one by the
  // character after it.
  return c == u' ' || c == u'"' || c == u'\'' || c == u',' || c == u';' || c == u'(' || c == u')' || c == u'\r' ||
         c == u'\n' || c == u'\t';
}

}  // namespace

std::string Utf8(std::u16string_view s) { return TString(std::u16string(s)).ToUtf8(); }

std::u16string ReadRunLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Joins two bytes at a time, low byte first: 0x45 0x00 becomes 'E'. An odd byte at the end is
  // dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += char16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8);
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
  return text;
}

std::string FirstError(const std::u16string& log) {
  size_t at = log.find(u"Error:");
  if (at == std::u16string::npos) return "no error in the run log";
  // The message is on the line below "Error:", so whatever follows the word on its own line is
  // skipped: "Error:\r\n  Disk full. \r\n" gives "Disk full.".
  at = log.find(u'\n', at);
  if (at == std::u16string::npos) return "an empty error in the run log";
  const size_t end = log.find(u'\n', at + 1);
  std::u16string line = log.substr(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at - 1);
  while (!line.empty() && (line.back() == u'\r' || line.back() == u' ' || line.back() == u'\t')) line.pop_back();
  const size_t start = line.find_first_not_of(u" \t");
  return Utf8(start == std::u16string::npos ? u"" : std::u16string_view(line).substr(start));
}

bool NamedInLog(const std::u16string& log, const std::string& path) {
  for (char16_t separator : {u'\\', u'/'}) {
    std::u16string wanted;
    // Converts the path name by name, so "a/b" becomes "a\b" in the first pass and "a/b" in the
    // second.
    for (size_t from = 0; from <= path.size();) {
      size_t slash = path.find('/', from);
      if (slash == std::string::npos) slash = path.size();
      if (from > 0) wanted += separator;
      wanted += WinNameToWide(path.substr(from, slash - from));
      from = slash + 1;
    }
    // A hit inside a longer name does not settle it, so the search goes on one character later.
    for (size_t at = log.find(wanted); at != std::u16string::npos; at = log.find(wanted, at + 1)) {
      const size_t end = at + wanted.size();
      const char16_t before = at == 0 ? u'\n' : log[at - 1];
      const char16_t after = end == log.size() ? u'\n' : log[end];
      const bool starts = before == u'\\' || before == u'/' || Beside(before);
      // For the entry "notes", "notes.txt" is turned down because 't' follows the stop, while
      // "notes. " counts.
      const bool ends = Beside(after) || (after == u'.' && (end + 1 == log.size() || Beside(log[end + 1])));
      if (starts && ends) return true;
    }
  }
  return false;
}

}  // namespace bench
