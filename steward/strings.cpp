// steward's own string table.
#include "steward/strings.h"

#include <map>

namespace {

// Keeps steward's message texts by number and turns them into finished messages: StwString fetches
// a text, StwFormat fills its placeholders and StwUtf8 encodes a text as bytes. The table is built
// on first use and then only read.
const std::map<int, const char16_t*>& Table() {
  static const std::map<int, const char16_t*> table = {
      {100, u"Kestrum Helper"},
      {101, u"Kestrum Helper"},
      {102, u"An invalid command line argument was specified."},
      {103, u"Command line arguments were formatted incorrectly."},
      {104, u"Too many arguments were specified.  Only one command line option is allowed."},
      {105, u"An error occurred in starting the %s service:\n%s"},
      {108, u"steward [-? | -i | -u | -s | -a]"},
      {109, u"Starts the Kestrum helper service, or interacts with the running service."},
      {110, u"-?\tDisplays this information.\n-i\tInstalls the service.\n-u\tUninstalls the "
            u"service.\n-s\tStops the running service.\n-a\tRuns as an application, not a service."},
      {111, u"%s\n\n%s\n\n%s"},
      {200, u"The service is already running."},
      {201, u"Helps Kestrum with various tasks."},
      {400, u"Active Directory database"},
      {401, u"Certificate Services database"},
      {402, u"COM+ Class Registration database"},
      {413, u"Please reboot into the Directory Services Restore Mode to restore Active Directory "
            u"database."},
      {415, u"%s was successfully restored"},
      {416, u"Can't restore %s, (%s)"},
      {417, u"Can't restore %s, (%x)"},
      {418, u"Certificate Services needs to be started using Administrative Tools>Certification "
            u"Authority."},
      {419, u"System configuration restored, please reboot the computer."},
  };
  return table;
}

}  // namespace

// An unknown id gives an empty text. The limit counts UTF-16 units, not characters.
std::u16string StwString(int id, size_t maxUnits) {
  auto it = Table().find(id);
  std::u16string text = it == Table().end() ? u"" : it->second;
  if (text.size() > maxUnits) text.resize(maxUnits);
  return text;
}

// Texts and numbers come from two separate lists, each used in its own order. Inserted text is not
// scanned again, so a percent sign in an argument stays as it is. A placeholder with no value left
// is copied unchanged.
std::u16string StwFormat(const std::u16string& text, std::initializer_list<std::u16string> args,
                         std::initializer_list<uint32_t> numbers) {
  std::u16string out;
  auto arg = args.begin();
  auto number = numbers.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t next = i + 1 < text.size() ? text[i + 1] : 0;
    if (text[i] == u'%' && next == u's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else if (text[i] == u'%' && next == u'x' && number != numbers.end()) {
      static const char16_t kDigits[] = u"0123456789abcdef";
      std::u16string hex;
      uint32_t v = *number++;
      // Runs at least once, so that 0 prints as 0. For 87, 87 & 15 gives 7, then 87 >> 4 leaves 5,
      // and inserting in front makes 57.
      do {
        hex.insert(hex.begin(), kDigits[v & 15]);
        v >>= 4;
      } while (v);
      out += hex;
      ++i;
    } else if (text[i] == u'%' && next == u'%') {
      out += u'%';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string StwUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half. In hexadecimal, D83D DE00 gives
      // 10000 + F400 + 200 = 1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair on its own has no valid UTF-8 form, so the replacement character takes its
      // place.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // For example, E9 becomes C3 A9: the upper bits first, then the lower six.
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
  return out;
}
