// Reading and checking a seed file.
#include "seed.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "readfile.h"

namespace {

// Yes or no keys, the schedule, the selector's name and its conditions are optional.
enum class Kind {
  Name, Path, YesNo, Schedule, Selector, Include, Exclude, RestoreMode, DupMode,
  ServerSource, Hours, Minutes, Window, SetKind, Address, Fingerprint, ClientPath, Speed, MacVolume
};

// The optional scripts: each key of one needs its head key (its name), and the head
// the keys marked needed.
enum Group { kNoGroup, kDuplicate, kTransfer, kServer, kClient, kEither, kMac };

// One row of the key table. SeedParse stores a value through flag or, failing that, through field;
// a row with neither is told apart by its kind, so a new kind without a member pointer needs its
// own branch there or in checkValue.
struct Key {
  const char* key;
  Kind kind;
  std::string SeedPlan::*field;  // for a name or path
  bool SeedPlan::*flag;          // for yes or no
  // Decides which of SeedParse's later checks look at the key; kClient, kEither and kMac have no
  // head row and are checked by hand.
  Group group = kNoGroup;
  bool head = false;    // the group's name
  bool needed = false;  // given whenever its head is
};

// The order matters only for the five rows from "client name" to "client restore folder":
// clientField counts from the first of them. A row with a string field and no group is a key every
// seed must give, such as "set file" or "documents".
constexpr Key kKeys[] = {
    {"set name", Kind::Name, &SeedPlan::setName, nullptr},
    {"set file", Kind::Path, &SeedPlan::setFile, nullptr},
    {"set kind", Kind::SetKind, nullptr, nullptr},
    {"source folder", Kind::Path, &SeedPlan::sourceFolder, nullptr, kEither},
    {"backup name", Kind::Name, &SeedPlan::backupName, nullptr},
    {"restore name", Kind::Name, &SeedPlan::restoreName, nullptr},
    {"restore folder", Kind::Path, &SeedPlan::restoreFolder, nullptr, kEither},
    {"documents", Kind::Path, &SeedPlan::documents, nullptr},
    {"compression", Kind::YesNo, nullptr, &SeedPlan::compression},
    {"verify", Kind::YesNo, nullptr, &SeedPlan::verify},
    {"link speed", Kind::Speed, nullptr, nullptr},
    {"flat restore", Kind::YesNo, nullptr, &SeedPlan::flatRestore},
    {"backup move", Kind::YesNo, nullptr, &SeedPlan::backupMove},
    {"system state", Kind::YesNo, nullptr, &SeedPlan::systemState},
    {"restore mode", Kind::RestoreMode, nullptr, nullptr},
    {"schedule", Kind::Schedule, nullptr, nullptr},
    {"selector name", Kind::Selector, nullptr, nullptr},
    {"include", Kind::Include, nullptr, nullptr},
    {"exclude", Kind::Exclude, nullptr, nullptr},
    {"duplicate name", Kind::Name, &SeedPlan::duplicateName, nullptr, kDuplicate, true},
    {"duplicate folder", Kind::Path, &SeedPlan::duplicateFolder, nullptr, kDuplicate, false, true},
    {"duplicate mode", Kind::DupMode, nullptr, nullptr, kDuplicate},
    {"duplicate verify", Kind::YesNo, nullptr, &SeedPlan::duplicateVerify, kDuplicate},
    {"duplicate move", Kind::YesNo, nullptr, &SeedPlan::duplicateMove, kDuplicate},
    {"transfer name", Kind::Name, &SeedPlan::transferName, nullptr, kTransfer, true},
    {"transfer set name", Kind::Name, &SeedPlan::transferSetName, nullptr, kTransfer, false, true},
    {"transfer set file", Kind::Path, &SeedPlan::transferSetFile, nullptr, kTransfer, false, true},
    {"copy snapshots", Kind::YesNo, nullptr, &SeedPlan::copySnapshots, kTransfer},
    {"server name", Kind::Name, &SeedPlan::serverName, nullptr, kServer, true},
    {"server source", Kind::ServerSource, nullptr, nullptr, kServer},
    {"server interval", Kind::Hours, nullptr, nullptr, kServer},
    {"server retry", Kind::Minutes, nullptr, nullptr, kServer},
    {"server window", Kind::Window, nullptr, nullptr, kServer},
    {"client name", Kind::Name, &SeedPlan::clientName, nullptr, kClient},
    {"client address", Kind::Address, &SeedPlan::clientAddress, nullptr, kClient},
    {"client key", Kind::Fingerprint, &SeedPlan::clientKey, nullptr, kClient},
    {"client folder", Kind::ClientPath, &SeedPlan::clientFolder, nullptr, kEither},
    {"client restore folder", Kind::ClientPath, &SeedPlan::clientRestoreFolder, nullptr, kEither},
    {"client volume", Kind::MacVolume, &SeedPlan::clientVolume, nullptr, kEither},
    {"client restore name", Kind::Name, &SeedPlan::clientRestoreName, nullptr, kMac},
    {"client restore volume", Kind::MacVolume, &SeedPlan::clientRestoreVolume, nullptr, kMac},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The index of the key named name.
constexpr size_t key(std::string_view name) {
  // An unknown name gives kKeyCount, one past the table. The result is used as an index without a
  // test, so callers must spell the name as kKeys does.
  size_t k = 0;
  while (k < kKeyCount && name != kKeys[k].key) ++k;
  return k;
}

// A key of a client's block: given again, it starts the next client.
bool clientKey(const Key& k) { return k.group == kClient || k.kind == Kind::ClientPath; }

// A further client's field for the key of index k.
std::string* clientField(SeedPlan::Client* c, size_t k) {
  // In the order of the rows in kKeys from "client name" on: "client folder" is three rows further
  // and so picks fields[3]. The key must be one that clientKey accepts; moving or inserting rows
  // there means changing this list too.
  std::string* const fields[] = {&c->name, &c->address, &c->key, &c->folder, &c->restoreFolder};
  return fields[k - key("client name")];
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Characters of valid UTF-8 text without control characters, or -1.
long characters(const std::string& s) {
  // Counts code points, not bytes, so a name's limit is the same in every script. Each turn
  // decodes one sequence and refuses the whole text at the first bad one.
  long count = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length. 0 stands for a byte that cannot lead: a continuation byte,
    // or 0xF8 and above.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (n == 0 || i + n > s.size()) return -1;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. So C3 A9 starts with 3 and becomes 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return -1;
      cp = cp << 6 | (d & 0x3F);
    }
    // The least code point that needs n bytes. A smaller one is an overlong form: C0 80 decodes to
    // 0, below 0x80, and is refused. Surrogates and values past U+10FFFF go the same way.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Control characters: those below the blank, DEL, and the range 0x80 to 0x9F. A tab inside a
    // value is refused here too.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return -1;
    i += n;
    ++count;
  }
  return count;
}

// The words of text, split at blanks, tabs and commas.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  // Runs of separators count as one, so "mon, wed" gives two words and text of separators alone
  // gives none.
  for (size_t at = 0; (at = text.find_first_not_of(" \t,", at)) != std::string::npos;) {
    // The last word has no separator after it; npos is brought down to the text's end.
    const size_t end = std::min(text.find_first_of(" \t,", at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// A whole decimal number from lo to hi, or -1.
long number(const std::string& s, long lo, long hi) {
  // Six digits at most keep std::stol from overflowing and throwing, and the digit test keeps out
  // signs and blanks. Leading zeros pass: "007" is 7. As -1 means failure, lo must not be
  // negative.
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  const long n = std::stol(s);
  return n < lo || n > hi ? -1 : n;
}

// A client's address: a numeric IPv4 address, or an IPv6 one in brackets, then
// optionally ':' and a port from 1 to 65535: empty with *address and *port (when
// given), else why not.
std::string readAddress(const std::string& value, std::string* address, int* port) {
  static const char kWhy[] = "not a numeric address with an optional port (e.g. 192.0.2.7:24580)";
  std::string host = value, digits;
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string::npos) return kWhy;
    host = value.substr(1, close - 1);
    // After the bracket comes either nothing or ':' and a port: "[::1]" and "[::1]:24580" pass,
    // "[::1]x" and "[::1]:" do not.
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return kWhy;
      digits = value.substr(close + 2);
      if (digits.empty()) return kWhy;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return kWhy;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host, which inet_pton refuses.
    const size_t colon = value.find(':');
    if (colon != std::string::npos) {
      host = value.substr(0, colon);
      digits = value.substr(colon + 1);
      if (digits.empty()) return kWhy;
    }
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return kWhy;
  }
  // Without a port the default one is taken. An empty digits can only mean that none was written,
  // as a bare ':' was refused above.
  const long n = digits.empty() ? kSeedClientPort : number(digits, 1, 65535);
  if (n < 0) return kWhy;
  // The address is stored without its brackets. SeedParse passes the same string as value and
  // address, so this must come after the last use of value.
  if (address) *address = host;
  if (port) *port = int(n);
  return {};
}

// "HH:MM", then day names or "every N days" ("every day"): empty and *out, else why not.
std::string readSchedule(const std::string& value, SeedSchedule* out) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const std::vector<std::string> w = words(value);
  // check lets through a value of commas alone, which holds no words; w[0] below needs at least
  // one.
  if (w.empty()) return "'" + value + "' is not a time of day (HH:MM, 00:00 to 23:59)";
  std::vector<std::string> lower = w;  // day names and "every" in any case
  for (std::string& l : lower)
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  const size_t colon = w[0].find(':');
  // One or two digits for the hour and exactly two for the minute: "7:30" has its colon at 1 and a
  // size of 4. A colon at 0 passes here, but number then refuses the empty hour.
  const bool form = colon != std::string::npos && colon <= 2 && w[0].size() == colon + 3;
  const long hour = form ? number(w[0].substr(0, colon), 0, 23) : -1;
  const long minute = form ? number(w[0].substr(colon + 1), 0, 59) : -1;
  if (hour < 0 || minute < 0) return "'" + w[0] + "' is not a time of day (HH:MM, 00:00 to 23:59)";
  // Built apart, so *out keeps its old value when the days turn out wrong.
  SeedSchedule s;
  // Minutes after midnight: "07:30" gives 450.
  s.minute = int(hour * 60 + minute);
  if (w.size() >= 2 && lower[1] == "every") {
    if (w.size() == 3 && lower[2] == "day") {
      s.every = 1;
    } else {
      // "22:00 every 3 days" is four words with the count in w[2]. Any other number of words, or
      // another last word, gives -1 and the same message.
      const long n = w.size() == 4 && lower[3] == "days" ? number(w[2], 1, kSeedEveryMax) : -1;
      if (n < 0) return "not 'every N days' with N from 1 to " + std::to_string(kSeedEveryMax);
      s.every = uint16_t(n);
    }
    *out = s;
    return {};
  }
  if (w.size() < 2) return "no days of the week (sun mon tue wed thu fri sat) or 'every N days' after the time";
  // Each day sets the bit of its place in kDays, with sun as bit 0: "mon wed fri" gives 2 + 8 + 32
  // = 42. s.every keeps its default in this form.
  for (size_t i = 1; i < w.size(); ++i) {
    int d = 0;
    while (d < 7 && lower[i] != kDays[d]) ++d;
    if (d == 7) return "'" + w[i] + "' is not a day of the week (sun mon tue wed thu fri sat)";
    if (s.days & (1 << d)) return "'" + w[i] + "' given twice";
    s.days = uint8_t(s.days | 1 << d);
  }
  *out = s;
  return {};
}

// "HH:MM" from 00:00 to 24:00: minutes after midnight, or -1.
int clockMinutes(const std::string& t) {
  const size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return -1;
  // Hour 24 is let in only as 24:00, the end of the day (1440); the next line refuses 24:01 and
  // later.
  const long h = number(t.substr(0, colon), 0, 24), m = number(t.substr(colon + 1), 0, 59);
  if (h < 0 || m < 0 || (h == 24 && m != 0)) return -1;
  return int(h * 60 + m);
}

// `always`, or "HH:MM-HH:MM" with the start before the end: empty and the minutes
// (start -1 for always), else why not.
std::string readWindow(const std::string& value, int* start, int* stop) {
  // Compared as written: unlike the schedule's words, "Always" is refused.
  if (value == "always") {
    *start = *stop = -1;
    return {};
  }
  const size_t dash = value.find('-');
  // Blanks around the dash are dropped, so "08:00 - 18:00" reads as 480 and 1080.
  const int a = dash == std::string::npos ? -1 : clockMinutes(trim(value.substr(0, dash)));
  const int b = dash == std::string::npos ? -1 : clockMinutes(trim(value.substr(dash + 1)));
  // 24:00 may end a window but not start one, as no minute of the day follows it.
  if (a < 0 || b < 0 || a >= 24 * 60) return "neither always nor a window HH:MM-HH:MM (00:00 to 24:00)";
  // A window lies within one day: "22:00-06:00" would be 1320 to 360 and is refused, not taken
  // across midnight.
  if (b <= a) return "the window's end is not after its start";
  *start = a;
  *stop = b;
  return {};
}

// The restore modes by their words, in mode order: the mode, or -1.
int restoreMode(const std::string& value) {
  // The index is the number stored in the plan, so the order must stay. SeedParse gives "duplicate
  // mode" the same numbers for the same words: 0 for replace, 1 for update.
  static const char* const kModes[] = {"replace", "update", "new folder", "flat"};
  for (int m = 0; m < 4; ++m)
    if (value == kModes[m]) return m;
  return -1;
}

// Empty when value suits kind, else why not.
std::string check(Kind kind, const std::string& value) {
  // Everything below may count on at least one byte, as value[0] does. Kinds with a rule of their
  // own return before the general text test; names and paths are left for the end.
  if (value.empty()) return "empty value";
  // Checked only: with null results nothing is stored. SeedParse reads the address again once it
  // knows which client it belongs to.
  if (kind == Kind::Address) return readAddress(value, nullptr, nullptr);
  if (kind == Kind::Fingerprint)
    return value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos
               ? ""
               : "not a fingerprint (64 lowercase hex digits, as 'clientd --id' prints it)";
  if (kind == Kind::ClientPath) {
    // std::isalpha depends on the locale, so the test against 0x80 holds the drive to an ASCII
    // letter.
    const bool drive = value.size() >= 3 && std::isalpha(static_cast<unsigned char>(value[0])) &&
                       static_cast<unsigned char>(value[0]) < 0x80 && value[1] == ':' && value[2] == '\\';
    if (!drive) return "not a client path (a drive letter, ':' and '\\', e.g. D:\\data)";
    // A slash or a doubled backslash is refused anywhere in the path; a single backslash at the
    // end passes, so "D:\" alone is a client path.
    if (value.find('/') != std::string::npos || value.find("\\\\") != std::string::npos)
      return "not a client path (a drive letter, ':' and '\\', e.g. D:\\data)";
    if (value.size() > kSeedPathMax) return "a path longer than " + std::to_string(kSeedPathMax) + " bytes";
    return characters(value) < 0 ? "not UTF-8 text, or a control character" : "";
  }
  if (kind == Kind::MacVolume) {
    const long chars = characters(value);
    if (chars < 0) return "not UTF-8 text, or a control character";
    // The limit counts characters, not bytes. The lower bound of 1 needs no test, as an empty
    // value was refused at the top.
    if (size_t(chars) > kSeedVolumeMax || value.find(':') != std::string::npos)
      return "not a Mac volume's name (1 to " + std::to_string(kSeedVolumeMax) + " characters, no ':')";
    return {};
  }
  if (kind == Kind::RestoreMode)
    return restoreMode(value) >= 0 ? "" : "not one of new folder, flat, update and replace";
  if (kind == Kind::DupMode) return value == "update" || value == "replace" ? "" : "neither update nor replace";
  if (kind == Kind::SetKind)
    return value == "file" || value == "removable disk" || value == "tape" ? ""
                                                                            : "not one of file, removable disk and tape";
  // Only a bad number returns here; a good one goes on and leaves by the "read on their own"
  // return. SeedParse then converts it again with the same bounds, so both places must change
  // together.
  if (kind == Kind::Hours && number(value, 1, kSeedIntervalMax) < 0)
    return "not a whole number of hours from 1 to " + std::to_string(kSeedIntervalMax);
  if (kind == Kind::Minutes && number(value, 1, kSeedRetryMax) < 0)
    return "not a whole number of minutes from 1 to " + std::to_string(kSeedRetryMax);
  if (kind == Kind::Speed && number(value, 1, kSeedSpeedMax) < 0)
    return "not a whole number of KB per second from 1 to " + std::to_string(kSeedSpeedMax);
  const long chars = characters(value);
  if (chars < 0) return "not UTF-8 text, or a control character";
  if (kind == Kind::YesNo) return value == "yes" || value == "no" ? "" : "neither yes nor no";
  // An empty answer for the schedule, the window and the conditions only means clean text;
  // checkValue in SeedParse then reads their form.
  if (kind == Kind::Schedule || kind == Kind::Include || kind == Kind::Exclude || kind == Kind::Hours ||
      kind == Kind::Minutes || kind == Kind::Window || kind == Kind::Speed)
    return {};  // read on their own
  if (kind == Kind::Name || kind == Kind::Selector) {
    // Names are limited in characters, paths further down in bytes: a name of accented letters may
    // take twice as many bytes as its limit says.
    if (size_t(chars) > kSeedNameMax) return "a name longer than " + std::to_string(kSeedNameMax) + " characters";
    if (!SeedPlainName(value)) return "a name holding '/' or '\\', or one of '.' and '..'";
    return {};
  }
  // Only Path and ServerSource values get this far.
  if (value.size() > kSeedPathMax) return "a path longer than " + std::to_string(kSeedPathMax) + " bytes";
  if (value[0] != '/') return "not an absolute path";
  return {};
}

// Works byte by byte and serves only to compare keywords; texts to be kept are stored as they were
// written.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first word of text (up to a blank or tab) and the rest, blanks dropped before it.
std::pair<std::string, std::string> firstWord(const std::string& text) {
  // Text without a blank is all first word and leaves an empty rest, which the callers report as
  // something missing.
  const size_t end = std::min(text.find_first_of(" \t"), text.size());
  return {text.substr(0, end), trim(text.substr(end))};
}

// "YYYY-MM-DD", a day of the calendar from 1601 to 9999: empty, else why not.
std::string readDay(const std::string& text, SeedCondition* c) {
  const std::string why = "'" + text + "' is not a date (YYYY-MM-DD)";
  // The fixed places of the dashes give each number its full width, so "2024-2-9" is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return why;
  const long y = number(text.substr(0, 4), 1601, 9999), m = number(text.substr(5, 2), 1, 12);
  if (y < 0 || m < 0) return why;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its 29th day in leap years only: 2024-02-29 passes, 2100-02-29 fails because
  // 2100 divides by 100 but not by 400. m is known to be 1 to 12 here, so the index holds.
  const long d = number(text.substr(8, 2), 1, kDays[m - 1] + (m == 2 && leap ? 1 : 0));
  if (d < 0) return why;
  c->year = int(y);
  c->month = int(m);
  c->day = int(d);
  return {};
}

}  // namespace

// Splits off the subject and reads the rest by it; keywords match in any case. "name ends .tmp"
// gives the subject name, the verb ends (match 1) and the text ".tmp". *out is written only when
// the whole condition reads well.
std::string SeedReadCondition(const std::string& value, SeedCondition* out) {
  static const char* const kMatches[] = {"begins", "ends", "contains", "is", "matches"};
  static const char* const kAttributes[] = {"archive", "system", "encrypted", "offline"};
  SeedCondition c;
  const auto [subject, rest] = firstWord(value);
  const std::string what = lower(subject);
  if (what == "name" || what == "path") {
    c.what = what == "name" ? SeedWhat::Name : SeedWhat::Path;
    const auto [verb, text] = firstWord(rest);
    // The verb's place in kMatches becomes the condition's match, so the order of that list is
    // part of the result.
    uint32_t m = 0;
    while (m < 5 && lower(verb) != kMatches[m]) ++m;
    if (m == 5) return "'" + what + "' takes is, begins, ends, contains or matches, then a text";
    if (text.empty()) return "no text after '" + what + " " + lower(verb) + "'";
    c.match = m;
    // The text is all that follows the verb, inner blanks included and its case kept: "name is My
    // File.txt" looks for "My File.txt".
    c.text = text;
  } else if (what == "attribute") {
    c.what = SeedWhat::Attribute;
    // The whole rest is compared, so one condition names one attribute; "archive system" is
    // refused.
    uint32_t a = 0;
    while (a < 4 && lower(rest) != kAttributes[a]) ++a;
    if (a == 4) return "'" + rest + "' is not an attribute (archive, system, encrypted or offline)";
    c.attribute = a;
  } else if (what == "accessed") {
    c.what = SeedWhat::Accessed;
    const auto [verb, day] = firstWord(rest);
    if (lower(verb) != "before" && lower(verb) != "since")
      return "'accessed' takes before or since, then a date (YYYY-MM-DD)";
    // The same member as the text verbs use, with other values: match can only be read together
    // with what.
    c.match = lower(verb) == "before" ? kSeedBefore : kSeedSince;
    if (std::string why = readDay(day, &c); !why.empty()) return why;
  } else if (what == "drive") {
    c.what = SeedWhat::Drive;
    // Both "d" and "D:" are taken, and either gives drive 3, as A counts as 0.
    const std::string d = rest.size() == 2 && rest[1] == ':' ? rest.substr(0, 1) : rest;
    const char letter = d.size() == 1 ? char(std::toupper(static_cast<unsigned char>(d[0]))) : 0;
    if (letter < 'A' || letter > 'Z') return "'" + rest + "' is not a drive letter (A to Z)";
    c.drive = uint32_t(letter - 'A');
  } else {
    return "'" + subject + "' is not a condition (name, path, attribute, accessed or drive)";
  }
  *out = std::move(c);
  return {};
}

// An empty name passes here; check refuses it before asking.
bool SeedPlainName(const std::string& name) {
  return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// Splits text into key and value lines for any list of keys. Each line's key is given as its index
// in keys. The check is called in line order as the lines are read, so it may gather values
// itself; a later bad line still fails the whole text, and *out then stays as it was.
bool SeedLines(const std::string& text, const std::vector<std::string>& keys, const SeedValueCheck& check,
               std::vector<SeedLine>* out, std::string* error, const std::vector<bool>& repeatable) {
  if (text.size() > kSeedFileMax) {
    *error = "larger than " + std::to_string(kSeedFileMax) + " bytes";
    return false;
  }
  std::vector<SeedLine> lines;
  std::vector<size_t> given(keys.size(), 0);  // the line of each key, 0 when not given
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // The last line may lack its line feed; at then passes the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    // Measured before the carriage return is dropped, so that byte counts towards the limit.
    if (line.size() > kSeedLineMax) {
      *error = where + "longer than " + std::to_string(kSeedLineMax) + " bytes";
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = trim(line);
    // Only a '#' that starts the line makes a comment; further on it belongs to the key or value.
    if (t.empty() || t[0] == '#') continue;
    // The first '=' divides the line, so a value may hold more of them: "a = b=c" gives "b=c".
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      *error = where + "no '=' between key and value";
      return false;
    }
    const std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    size_t k = 0;
    while (k < keys.size() && key != keys[k]) ++k;
    // A key that is not proper text is shown as '?', so the message stays printable.
    if (k == keys.size()) {
      *error = where + "unknown key '" + (characters(key) < 0 ? std::string("?") : key) + "'";
      return false;
    }
    // repeatable may be shorter than keys, or empty: the keys it does not reach can be given once.
    if (given[k] && !(k < repeatable.size() && repeatable[k])) {
      *error = where + "'" + key + "' given twice (first on line " + std::to_string(given[k]) + ")";
      return false;
    }
    if (const std::string why = check(k, value); !why.empty()) {
      *error = where + "'" + key + "': " + why;
      return false;
    }
    // Keeps the first line of a repeated key; as lines count from 1, 0 stays free for "not given".
    if (!given[k]) given[k] = lineNo;
    lines.push_back(SeedLine{lineNo, k, value});
  }
  *out = std::move(lines);
  return true;
}

std::string SeedCheckName(const std::string& value) { return check(Kind::Name, value); }

std::string SeedCheckPath(const std::string& value) { return check(Kind::Path, value); }

// No limit of its own on the length: beyond being text and not empty, the value is free.
std::string SeedCheckText(const std::string& value) {
  if (value.empty()) return "empty value";
  return characters(value) < 0 ? "not UTF-8 text, or a control character" : "";
}

// Works in stages: SeedLines checks each value alone, a loop then puts the values into the plan
// and notes in given where each key stood, and the checks after it compare keys with each other.
// The first rule broken ends it with *error set.
bool SeedParse(const std::string& text, SeedPlan* out, std::string* error) {
  std::vector<std::string> keys;
  // Same order as kKeys, so a line's key index is also its row in the table.
  for (const Key& k : kKeys) keys.emplace_back(k.key);
  std::vector<bool> repeatable;
  for (const Key& k : kKeys)
    repeatable.push_back(k.kind == Kind::Include || k.kind == Kind::Exclude || k.kind == Kind::ServerSource ||
                         clientKey(k));
  // Filled apart and moved to *out at the very end, so a refused seed leaves the caller's plan
  // alone.
  SeedPlan plan;
  // Besides checking, stores the schedule, the window and the conditions straight into the plan.
  // The loop over the lines has no branch for these kinds; adding one would store conditions
  // twice.
  const auto checkValue = [&plan](size_t k, const std::string& value) {
    std::string why = check(kKeys[k].kind, value);
    SeedCondition c;
    if (why.empty() && kKeys[k].kind == Kind::Schedule) why = readSchedule(value, &plan.schedule);
    if (why.empty() && kKeys[k].kind == Kind::Window) why = readWindow(value, &plan.windowStart, &plan.windowStop);
    if (why.empty() && (kKeys[k].kind == Kind::Include || kKeys[k].kind == Kind::Exclude)) {
      why = SeedReadCondition(value, &c);
      if (why.empty()) (kKeys[k].kind == Kind::Include ? plan.includes : plan.excludes).push_back(c);
    }
    return why;
  };
  std::vector<SeedLine> lines;
  if (!SeedLines(text, keys, checkValue, &lines, error, repeatable)) return false;
  size_t given[kKeyCount] = {};  // the first line of each key, 0 when not given
  // A client's keys given again start the next client: its keys and its first line.
  std::vector<std::pair<std::vector<const SeedLine*>, size_t>> more;
  std::vector<bool> inBlock(kKeyCount);
  for (const SeedLine& l : lines) {
    const Key& k = kKeys[l.key];
    if (clientKey(k)) {
      // A repeated key, not the name as such, opens the next block: name, key, folder, name starts
      // a second client at the second name. A block must therefore open with a key that the block
      // before it also gave, or that line still counts to the earlier client.
      if (inBlock[l.key]) {
        more.push_back({{}, l.line});
        inBlock.assign(kKeyCount, false);
      }
      inBlock[l.key] = true;
      // Lines of further clients go neither into the plan's fields nor into given, so all the
      // checks on given below speak of the first client alone.
      if (!more.empty()) {
        more.back().first.push_back(&l);
        continue;
      }
    }
    // For a key that may repeat, the first line is the one that messages name.
    if (!given[l.key]) given[l.key] = l.line;
    if (k.flag) plan.*k.flag = l.value == "yes";
    else if (k.field) plan.*k.field = l.value;
    else if (k.kind == Kind::Selector) plan.selectorName = l.value;
    else if (k.kind == Kind::RestoreMode) plan.restoreMode = restoreMode(l.value);
    else if (k.kind == Kind::DupMode) plan.duplicateMode = l.value == "replace" ? 0 : 1;
    else if (k.kind == Kind::SetKind) plan.diskSet = l.value == "removable disk", plan.tapeSet = l.value == "tape";
    else if (k.kind == Kind::ServerSource) plan.serverSources.push_back(l.value);
    else if (k.kind == Kind::Hours) plan.serverInterval = int(number(l.value, 1, kSeedIntervalMax));
    else if (k.kind == Kind::Minutes) plan.serverRetry = int(number(l.value, 1, kSeedRetryMax));
    else if (k.kind == Kind::Speed) plan.linkSpeed = int(number(l.value, 1, kSeedSpeedMax));
  }
  for (size_t k = 0; k < kKeyCount; ++k) {
    // Applies to the keys with a string field and no group; the folders are in kEither because a
    // client's folder or volume may stand in for them.
    if (!given[k] && kKeys[k].field && kKeys[k].group == kNoGroup) {
      *error = std::string("missing key '") + kKeys[k].key + "'";
      return false;
    }
  }
  // A selector needs a name and something to take; its conditions need the selector.
  const auto at = [&given](Kind kind) {
    // Finds the first row of a kind, so it serves only kinds with a single row, like the four
    // asked for here; YesNo would give "compression".
    for (size_t k = 0; k < kKeyCount; ++k)
      if (kKeys[k].kind == kind) return given[k];
    return size_t(0);
  };
  const size_t named = at(Kind::Selector), include = at(Kind::Include), exclude = at(Kind::Exclude);
  if (!named && (include || exclude)) {
    const size_t first = include && (!exclude || include < exclude) ? include : exclude;
    *error = "line " + std::to_string(first) + ": '" + (first == include ? "include" : "exclude") +
             "' without 'selector name'";
    return false;
  }
  if (named && !include) {
    *error = "line " + std::to_string(named) + ": 'selector name' without any 'include'";
    return false;
  }
  // The restore's mode is said once: by `restore mode` or by `flat restore`.
  const size_t mode = at(Kind::RestoreMode);
  // Many keys are YesNo, so this one is found by its member. What counts is that the key was
  // given: "flat restore = no" beside a restore mode is refused as well.
  size_t flat = 0;
  for (size_t k = 0; k < kKeyCount; ++k)
    if (kKeys[k].flag == &SeedPlan::flatRestore) flat = given[k];
  if (mode && flat) {
    *error = "line " + std::to_string(std::max(mode, flat)) + ": 'restore mode' and 'flat restore' both given";
    return false;
  }
  // An optional script's keys need its name, and its name the keys it cannot do without.
  for (const Group g : {kDuplicate, kTransfer, kServer}) {
    // The loop has no bound: it ends because each group listed has a row marked head. A group
    // added to the list needs one too.
    size_t head = 0;
    while (!(kKeys[head].group == g && kKeys[head].head)) ++head;
    for (size_t k = 0; k < kKeyCount; ++k) {
      if (kKeys[k].group == g && k != head && given[k] && !given[head]) {
        *error = "line " + std::to_string(given[k]) + ": '" + kKeys[k].key + "' without '" + kKeys[head].key + "'";
        return false;
      }
    }
    for (size_t k = 0; k < kKeyCount; ++k) {
      // The reverse check, on rows marked needed: "duplicate name" without "duplicate folder"
      // fails. The server group has no such row, so its name can stand alone.
      if (kKeys[k].group == g && kKeys[k].needed && given[head] && !given[k]) {
        *error = "line " + std::to_string(given[head]) + ": '" + kKeys[head].key + "' without '" + kKeys[k].key + "'";
        return false;
      }
    }
  }
  // The folder backed up and the one restored into: each a local or a client folder;
  // a client folder needs the client's name and key (its address optional), and they a client folder.
  const size_t firstClient = std::min({key("client name"), key("client address"), key("client key")},
                                      [&given](size_t a, size_t b) { return given[a] && (!given[b] || given[a] < given[b]); });
  // Two keys that exclude each other: false with *error when both are given.
  const auto apart = [&given, error](const char* a, const char* b) {
    // The message names the later line, the one that brought the conflict.
    const size_t la = given[key(a)], lb = given[key(b)];
    if (!la || !lb) return true;
    *error = "line " + std::to_string(std::max(la, lb)) + ": '" + a + "' and '" + b + "' both given";
    return false;
  };
  for (const auto& [local, client] : {std::pair{"source folder", "client folder"},
                                      std::pair{"restore folder", "client restore folder"}}) {
    if (!apart(local, client)) return false;
    // A Mac volume stands in for the source folder only. The restore side still needs its own
    // folder, and with a Mac volume that must be "restore folder", as "client restore folder" is
    // refused further down.
    const bool mac = std::string_view(local) == "source folder" && given[key("client volume")];
    if (!given[key(local)] && !given[key(client)] && !mac) {
      *error = std::string("missing key '") + local + "'";
      return false;
    }
  }
  // A Mac client's volume is backed up in place of a folder; the station is a PC's or a Mac's.
  if (!apart("source folder", "client volume")) return false;
  for (const char* pc : {"client folder", "client restore folder"})
    for (const char* mac : {"client volume", "client restore volume"})
      if (!apart(pc, mac)) return false;
  // Run in both directions, so the Mac restore's name and volume come together or not at all.
  for (const auto& [a, b] : {std::pair{"client restore name", "client restore volume"},
                             std::pair{"client restore volume", "client restore name"}}) {
    if (given[key(a)] && !given[key(b)]) {
      *error = "line " + std::to_string(given[key(a)]) + ": '" + a + "' without '" + b + "'";
      return false;
    }
  }
  // The line itself does not matter, only that it is not 0: some client folder or volume was
  // given.
  const size_t clientFolder = std::max({given[key("client folder")], given[key("client restore folder")],
                                        given[key("client volume")], given[key("client restore volume")]});
  if (clientFolder) {
    // The address is not asked for: without one the port is set to 0. With one, the stored text is
    // replaced by the bare host and the port goes into clientPort.
    for (const char* k : {"client name", "client key"}) {
      if (!given[key(k)]) {
        *error = std::string("missing key '") + k + "'";
        return false;
      }
    }
    // Without an address the client is found by its name on the local network.
    if (given[key("client address")]) readAddress(plan.clientAddress, &plan.clientAddress, &plan.clientPort);
    else plan.clientPort = 0;
  } else if (given[firstClient]) {
    *error = "line " + std::to_string(given[firstClient]) + ": '" + kKeys[firstClient].key +
             "' without 'client folder', 'client restore folder', 'client volume' or 'client restore volume'";
    return false;
  }
  // Further clients: each with all its keys, backed up with the first client's folder.
  for (const auto& [keys, first] : more) {
    SeedPlan::Client c;
    // A block holds each key at most once, since a repeat would have opened the next block;
    // nothing is overwritten here.
    for (const SeedLine* l : keys) *clientField(&c, l->key) = l->value;
    const std::string where = "line " + std::to_string(first) + ": ";
    // A first client that only restores, or one with a Mac volume, cannot be followed by others.
    if (plan.clientFolder.empty()) {
      *error = where + "a further client without 'client folder' for the first";
      return false;
    }
    // Stricter than for the first client: the address and the restore folder are required here as
    // well.
    for (const char* k : {"client name", "client address", "client key", "client folder", "client restore folder"}) {
      if (clientField(&c, key(k))->empty()) {
        *error = where + "a further client without '" + k + "'";
        return false;
      }
    }
    // Names are compared exactly as written, with the first client and with the further ones
    // already taken.
    bool twice = c.name == plan.clientName;
    for (const SeedPlan::Client& o : plan.moreClients) twice = twice || c.name == o.name;
    if (twice) {
      *error = where + "a second client named '" + c.name + "'";
      return false;
    }
    // The answer can be dropped, as check has already read this same value without complaint; the
    // call splits it into host and port.
    readAddress(c.address, &c.address, &c.port);
    plan.moreClients.push_back(std::move(c));
  }
  *out = std::move(plan);
  return true;
}

bool SeedRead(const std::string& path, SeedPlan* out, std::string* error) {
  std::string text;
  // The file reader gets the same limit that SeedLines tests, and the caller's error string to
  // fill.
  if (!HostReadFile(path, kSeedFileMax, &text, error)) return false;
  return SeedParse(text, out, error);
}
