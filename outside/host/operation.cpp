// Reading and checking an operation document (operation.h).
#include "operation.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "seed.h"

namespace {

// Turns the text that asks for one operation into a checked plan, or into a single error message.
// The first line decides whether a text is such a document at all, and parsing then holds it to
// the exact magic. The `key = value` lines go through SeedLines with a callback that judges each
// value and puts some straight into the plan; a second pass copies the rest and notes line
// numbers. A table then settles which keys the operation needs, allows or refuses. Key's values
// index the key tables and the line-number arrays, so their orders must agree.
enum Key : size_t {
  kOperation, kSet, kSetFile, kSession, kSnapshot, kOutput, kFiles, kDestination, kMode, kMinimal, kKeyCount
};
const std::vector<std::string> kKeys = {"operation", "set",  "set file", "session", "snapshot",
                                        "output",    "files", "destination", "mode", "minimal folders"};
// Whether a repeat is right depends on the operation, which this table cannot express: `set` and
// `files` pass here, and OperationParse refuses their repeats afterwards for all but a retrieve.
const std::vector<bool> kRepeatable = {false, true, false, false, false, false, true, false, false, false};

// In the order of OperationKind, since an index here is cast to a kind when parsing and a kind to
// an index in OperationName.
constexpr const char* kKinds[] = {"verify", "recatalog", "recreate", "retrieve snapshot", "list", "restore", "retrieve"};
// The modes by their words, each the restore mode it stands for.
constexpr struct {
  const char* word;
  int32_t mode;
} kModes[] = {{"replace", 0}, {"update", 1}, {"new folder", 2}, {"flat", 3}};
constexpr char kLatest[] = "latest";
constexpr char kFirstLineMark[] = "kestrum operation";

// The first line, without its line feed, a carriage return before it, or blanks around it.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t a = line.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return line.substr(a, line.find_last_not_of(" \t") - a + 1);
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD HH:MM:SS", a real day of the calendar: empty and *out, else why not.
std::string readTime(const std::string& value, OperationTime* out) {
  OperationTime t;
  int end = 0;
  // The length test comes first, so the fixed positions can be indexed. %n stores how many
  // characters were read; end == 19 turns down a value that sscanf left partly unread.
  const bool form = value.size() == 19 && value[4] == '-' && value[7] == '-' && value[10] == ' ' &&
                    value[13] == ':' && value[16] == ':' &&
                    std::sscanf(value.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &t.year, &t.month, &t.day, &t.hour,
                                &t.minute, &t.second, &end) == 6 &&
                    end == 19 && value.find_first_not_of("0123456789-: ") == std::string::npos;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. In February 2024 the limit is 28 + 1, in February
  // 2023 it stays 28.
  const bool valid = form && t.year >= 1990 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                     t.day <= kDays[t.month - 1] + (t.month == 2 && leapYear(t.year) ? 1 : 0) && t.hour <= 23 &&
                     t.minute <= 59 && t.second <= 59;
  if (!valid) return "'" + value + "' is neither 'latest' nor a local time YYYY-MM-DD HH:MM:SS";
  *out = t;
  return {};
}

}  // namespace

bool OperationDocument(const std::string& text) {
  const std::string first = firstLine(text);
  // A prefix match that must end at a word: "kestrum operation 2" counts as an operation document,
  // so OperationParse gets to report its version, while "kestrum operations" does not. The - 1
  // leaves out the literal's closing null.
  return first.rfind(kFirstLineMark, 0) == 0 &&
         (first.size() == sizeof kFirstLineMark - 1 || first[sizeof kFirstLineMark - 1] == ' ');
}

std::string OperationName(OperationKind kind) { return kKinds[size_t(kind)]; }

bool OperationParse(const std::string& text, OperationPlan* out, std::string* error) {
  if (text.size() > kSeedFileMax) {
    *error = "larger than " + std::to_string(kSeedFileMax) + " bytes";
    return false;
  }
  const size_t eol = text.find('\n');
  if (eol != std::string::npos ? eol > kSeedLineMax : text.size() > kSeedLineMax) {
    *error = "line 1: longer than " + std::to_string(kSeedLineMax) + " bytes";
    return false;
  }
  if (firstLine(text) != kOperationMagic) {
    *error = std::string("line 1: not '") + kOperationMagic + "'";
    return false;
  }
  // Filled locally and moved to *out only at the end, so a failed parse leaves *out as it was.
  OperationPlan plan;
  // Returns an empty string for a good value, else the reason. Kind, mode, minimal folders and
  // session are stored here; the other values are only checked and are copied from the lines
  // later.
  const auto check = [&plan](size_t k, const std::string& value) -> std::string {
    switch (k) {
      case kOperation:
        for (size_t i = 0; i < std::size(kKinds); ++i) {
          if (value == kKinds[i]) {
            plan.kind = OperationKind(i);
            return {};
          }
        }
        return value.empty() ? "empty value"
                             : "not verify, recatalog, recreate, retrieve snapshot, list, restore or retrieve";
      case kSet:
        return SeedCheckName(value);
      case kSetFile:
      case kOutput:
      case kDestination:
        return SeedCheckPath(value);
      case kFiles:
        return SeedCheckText(value);
      case kMode:
        for (const auto& m : kModes) {
          if (value == m.word) {
            plan.mode = m.mode;
            return {};
          }
        }
        return value.empty() ? "empty value" : "not new folder, flat, update or replace";
      case kMinimal:
        if (value == "yes" || value == "no") {
          plan.minimalFolders = value == "yes";
          return {};
        }
        return value.empty() ? "empty value" : "not yes or no";
      default:
        // Reached by both `session` and `snapshot`. They can share the plan's fields because no
        // operation takes both keys.
        if (value == kLatest) {
          plan.latest = true;
          return {};
        }
        if (std::string why = SeedCheckText(value); !why.empty()) return why;
        return readTime(value, &plan.session);
    }
  };
  std::vector<SeedLine> lines;
  // The first line is read above; blanked, it keeps the others' numbers.
  if (!SeedLines(text.substr(eol == std::string::npos ? text.size() : eol), kKeys, check, &lines, error, kRepeatable))
    return false;
  // Zero can mean "not given" because line numbers start at 1.
  size_t at[kKeyCount] = {};     // the line of each key given, 0 when not
  size_t again[kKeyCount] = {};  // the line of its second, 0 when none
  for (const SeedLine& l : lines) {
    if (at[l.key] && !again[l.key]) again[l.key] = l.line;
    if (!at[l.key]) at[l.key] = l.line;
    if (l.key == kSet) {
      // The first set stays in plan.set, while plan.sets collects them all in order.
      plan.set = plan.set.empty() ? l.value : plan.set;
      plan.sets.push_back(l.value);
    }
    if (l.key == kSetFile) plan.setFile = l.value;
    if (l.key == kOutput) plan.output = l.value;
    if (l.key == kFiles) plan.files.push_back(l.value);
    if (l.key == kDestination) plan.destination = l.value;
  }
  // Must come before plan.kind is used, which would otherwise still hold its default, Verify.
  if (!at[kOperation]) {
    *error = "missing key 'operation'";
    return false;
  }
  // What each operation takes: the set by its name, or (recreate) by its data file;
  // a retrieve the session; a list the snapshot's session and its output file.
  const bool recreate = plan.kind == OperationKind::Recreate;
  const bool retrieve = plan.kind == OperationKind::RetrieveSnapshot;
  const bool list = plan.kind == OperationKind::List;
  const bool files = plan.kind == OperationKind::Retrieve;
  // A retrieve counts as a restore too, so it also needs the snapshot, destination and mode.
  const bool restore = plan.kind == OperationKind::Restore || files;
  const struct {
    Key key;
    bool wanted, optional;
  } takes[] = {{kSet, !recreate, false},        {kSetFile, recreate, false},     {kSession, retrieve, false},
               {kSnapshot, list || restore, false}, {kOutput, list, false},     {kFiles, files, false},
               {kDestination, restore, false},  {kMode, restore, false},        {kMinimal, files, true}};
  for (const auto& t : takes) {
    if (t.wanted && !t.optional && !at[t.key]) {
      *error = "missing key '" + kKeys[t.key] + "'";
      return false;
    }
    if (!t.wanted && at[t.key]) {
      *error = "line " + std::to_string(at[t.key]) + ": '" + kKeys[t.key] + "' is not given for the operation " +
               OperationName(plan.kind);
      return false;
    }
    if (again[t.key] && !(files && (t.key == kSet || t.key == kFiles))) {
      *error = "line " + std::to_string(again[t.key]) + ": '" + kKeys[t.key] + "' given twice (first on line " +
               std::to_string(at[t.key]) + ")";
      return false;
    }
  }
  *out = std::move(plan);
  return true;
}
