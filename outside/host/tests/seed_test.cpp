// Seed files: a whole one read, and each fault refused with its line and reason.
#include "hosttest.h"
#include "seed.h"

namespace {

const std::string kGood =
    "# what to make\n"
    "set name = Sample set\n"
    "set file = /tmp/k/sample.kbs\n"
    "\n"
    "source folder = /tmp/k/sample\n"
    "backup name=Back up sample\r\n"
    "  restore name =  Restore sample  \n"
    "restore folder = /tmp/k/restored\n"
    "documents = /tmp/k/docs";

TEST(SeedFile, AWholeFileIsRead) {
  SeedPlan plan;
  std::string error;
  ASSERT_TRUE(SeedParse(kGood, &plan, &error)) << error;
  EXPECT_EQ(plan.setName, "Sample set");
  EXPECT_EQ(plan.setFile, "/tmp/k/sample.kbs");
  EXPECT_EQ(plan.sourceFolder, "/tmp/k/sample");
  EXPECT_EQ(plan.backupName, "Back up sample");
  EXPECT_EQ(plan.restoreName, "Restore sample");
  EXPECT_EQ(plan.restoreFolder, "/tmp/k/restored");
  EXPECT_EQ(plan.documents, "/tmp/k/docs");
  EXPECT_TRUE(plan.compression);  // the optional keys' defaults
  EXPECT_TRUE(plan.verify);
  EXPECT_FALSE(plan.flatRestore);
}

TEST(SeedFile, OptionalYesOrNoKeys) {
  // Each row lists the state of all three flags, not just the one it sets, so a key that disturbs
  // a neighbour fails. Compression and verify start as true and flat as false, so "verify = no"
  // alone gives true, false, false.
  const struct {
    const char* lines;
    bool compression, verify, flat;
  } cases[] = {
      {"compression = no\n", false, true, false},
      {"verify = no\n", true, false, false},
      {"compression = yes\nverify = no\n", true, false, false},
      {"verify=yes\ncompression  =  no\n", false, true, false},
      {"flat restore = yes\n", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    // The "\n" closes kGood's unfinished last line. Without it the first added key would become
    // part of the documents path.
    ASSERT_TRUE(SeedParse(kGood + "\n" + c.lines, &plan, &error)) << error;
    EXPECT_EQ(plan.compression, c.compression);
    EXPECT_EQ(plan.verify, c.verify);
    EXPECT_EQ(plan.flatRestore, c.flat);
  }
}

// The duplicate's keys: its name and folder together, its mode, verify and move.
TEST(SeedFile, TheLinkSpeedABackupNeeds) {
  SeedPlan plan;
  std::string error;
  ASSERT_TRUE(SeedParse(kGood, &plan, &error)) << error;
  // Zero can stand for "not measured" because a seed cannot ask for it: "link speed = 0" is
  // refused in FaultsAreRefusedWithTheirLine, where the range starts at 1.
  EXPECT_EQ(plan.linkSpeed, 0);  // not measured
  ASSERT_TRUE(SeedParse(kGood + "\nlink speed = 12207", &plan, &error)) << error;
  EXPECT_EQ(plan.linkSpeed, 12207);
}

TEST(SeedFile, TheDuplicatesKeys) {
  const std::string dup = kGood + "\nduplicate name = Copy sample\nduplicate folder = /tmp/k/copy\n";
  const struct {
    std::string text;
    int mode;
    bool verify, move;
    const char* error;
  } cases[] = {
      {dup, 1, true, false, ""},
      {dup + "duplicate mode = replace\nduplicate verify = no\nduplicate move = yes", 0, false, true, ""},
      {dup + "duplicate mode = update", 1, true, false, ""},
      {dup + "duplicate mode = mirror", 1, true, false, "line 12: 'duplicate mode': neither update nor replace"},
      {dup + "duplicate move = maybe", 1, true, false, "line 12: 'duplicate move': neither yes nor no"},
      {kGood + "\nduplicate name = Copy sample", 1, true, false,
       "line 10: 'duplicate name' without 'duplicate folder'"},
      {kGood + "\nduplicate folder = /tmp/k/copy", 1, true, false,
       "line 10: 'duplicate folder' without 'duplicate name'"},
      {kGood + "\n\nduplicate verify = no", 1, true, false, "line 11: 'duplicate verify' without 'duplicate name'"},
      {kGood + "\nduplicate name = a/b\nduplicate folder = /x", 1, true, false,
       "line 10: 'duplicate name': a name holding '/' or '\\', or one of '.' and '..'"},
      {kGood + "\nduplicate name = c\nduplicate folder = x", 1, true, false,
       "line 11: 'duplicate folder': not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SeedPlan plan;
    std::string error;
    // The expected result is derived from the expected error: an empty string means SeedParse must
    // return true. ASSERT ends the whole test at the first mismatch, so later rows do not run
    // after one.
    ASSERT_EQ(SeedParse(c.text, &plan, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    // A refused seed is judged by its error alone; nothing is expected of the plan's contents.
    if (*c.error) continue;
    EXPECT_EQ(plan.duplicateName, "Copy sample");
    EXPECT_EQ(plan.duplicateFolder, "/tmp/k/copy");
    EXPECT_EQ(plan.duplicateMode, c.mode);
    EXPECT_EQ(plan.duplicateVerify, c.verify);
    EXPECT_EQ(plan.duplicateMove, c.move);
  }
  // A seed without duplicate keys must still parse and leave the name empty, which is how a plan
  // shows that no duplicate was asked for.
  SeedPlan plan;
  std::string error;
  ASSERT_TRUE(SeedParse(kGood, &plan, &error));
  EXPECT_TRUE(plan.duplicateName.empty());
}

// The transfer's keys: its name with the second set's name and file, and whether the
// snapshots go too.
TEST(SeedFile, TheTransfersKeys) {
  const std::string xfer =
      kGood + "\ntransfer name = Off site\ntransfer set name = Copy\ntransfer set file = /tmp/k/Copy.kbf\n";
  const struct {
    std::string text;
    bool snapshots;
    const char* error;
  } cases[] = {
      {xfer, true, ""},
      {xfer + "copy snapshots = no", false, ""},
      {xfer + "copy snapshots = yes", true, ""},
      {xfer + "copy snapshots = some", true, "line 13: 'copy snapshots': neither yes nor no"},
      {kGood + "\ntransfer name = Off site\ntransfer set name = Copy", true,
       "line 10: 'transfer name' without 'transfer set file'"},
      {kGood + "\ntransfer name = Off site\ntransfer set file = /tmp/k/Copy.kbf", true,
       "line 10: 'transfer name' without 'transfer set name'"},
      {kGood + "\ntransfer set name = Copy", true, "line 10: 'transfer set name' without 'transfer name'"},
      {kGood + "\n\ncopy snapshots = no", true, "line 11: 'copy snapshots' without 'transfer name'"},
      {kGood + "\ntransfer name = Off site\ntransfer set name = a/b", true,
       "line 11: 'transfer set name': a name holding '/' or '\\', or one of '.' and '..'"},
      {kGood + "\ntransfer name = Off site\ntransfer set file = Copy.kbf", true,
       "line 11: 'transfer set file': not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SeedPlan plan;
    std::string error;
    // As with the duplicate's rows, an empty expected error means the parse must succeed.
    ASSERT_EQ(SeedParse(c.text, &plan, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    if (*c.error) continue;
    EXPECT_EQ(plan.transferName, "Off site");
    EXPECT_EQ(plan.transferSetName, "Copy");
    EXPECT_EQ(plan.transferSetFile, "/tmp/k/Copy.kbf");
    EXPECT_EQ(plan.copySnapshots, c.snapshots);
  }
  // Without a transfer the name is empty, yet copySnapshots is still true: that is its default, so
  // the flag alone does not tell whether a transfer was asked for.
  SeedPlan plan;
  std::string error;
  ASSERT_TRUE(SeedParse(kGood, &plan, &error));
  EXPECT_TRUE(plan.transferName.empty());
  EXPECT_TRUE(plan.copySnapshots);
}

// The backup-server keys: each value read, each fault refused with its line.
TEST(SeedFile, TheServersKeys) {
  const std::string server = kGood + "\nserver name = Watch\n";
  // Start and stop are minutes from midnight, and -1 for both means no window, which is also what
  // "always" gives. So 22:00-24:00 becomes 1320 and 1440, and 0:30 - 6:15 becomes 30 and 375.
  // 24:00 is accepted as an end but not as a start, which is why 24:00-24:00 fails as a malformed
  // window rather than for its order. "server source" may be repeated and adds to a list, while a
  // second "server window" is refused.
  const struct {
    std::string lines;
    std::vector<std::string> sources;
    int interval, retry, start, stop;
    const char* error;
  } cases[] = {
      {"", {}, 0, 0, -1, -1, ""},
      {"server source = /tmp/k/a\nserver source = /tmp/k/b", {"/tmp/k/a", "/tmp/k/b"}, 0, 0, -1, -1, ""},
      {"server interval = 24\nserver retry = 10", {}, 24, 10, -1, -1, ""},
      {"server window = always", {}, 0, 0, -1, -1, ""},
      {"server window = 22:00-24:00", {}, 0, 0, 22 * 60, 24 * 60, ""},
      {"server window = 0:30 - 6:15", {}, 0, 0, 30, 6 * 60 + 15, ""},
      {"server interval = 0", {}, 0, 0, -1, -1,
       "line 11: 'server interval': not a whole number of hours from 1 to 8760"},
      {"server interval = 8761", {}, 0, 0, -1, -1,
       "line 11: 'server interval': not a whole number of hours from 1 to 8760"},
      {"server retry = ten", {}, 0, 0, -1, -1,
       "line 11: 'server retry': not a whole number of minutes from 1 to 10080"},
      {"server window = never", {}, 0, 0, -1, -1,
       "line 11: 'server window': neither always nor a window HH:MM-HH:MM (00:00 to 24:00)"},
      {"server window = 24:00-24:00", {}, 0, 0, -1, -1,
       "line 11: 'server window': neither always nor a window HH:MM-HH:MM (00:00 to 24:00)"},
      {"server window = 08:00-07:00", {}, 0, 0, -1, -1, "line 11: 'server window': the window's end is not after its start"},
      {"server source = here", {}, 0, 0, -1, -1, "line 11: 'server source': not an absolute path"},
      {"server window = always\nserver window = always", {}, 0, 0, -1, -1,
       "line 12: 'server window' given twice (first on line 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    // The row with no lines is accepted: a server name alone is enough, leaving no sources, zero
    // for interval and retry, and an open window.
    ASSERT_EQ(SeedParse(server + c.lines, &plan, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    if (*c.error) continue;
    EXPECT_EQ(plan.serverName, "Watch");
    // Compares the whole list, so both the number of sources and the order they were given in
    // count.
    EXPECT_EQ(plan.serverSources, c.sources);
    EXPECT_EQ(plan.serverInterval, c.interval);
    EXPECT_EQ(plan.serverRetry, c.retry);
    EXPECT_EQ(plan.windowStart, c.start);
    EXPECT_EQ(plan.windowStop, c.stop);
  }
  // Each of the other server keys, on its own and with a valid value, must be refused when no
  // server is named.
  for (const char* key : {"server source = /tmp/k/a", "server interval = 2", "server retry = 5", "server window = always"}) {
    SeedPlan plan;
    std::string error;
    EXPECT_FALSE(SeedParse(kGood + "\n" + key, &plan, &error));
    // Cuts the key out of the row's own text: "server retry = 5" up to " =" gives "server retry".
    // A row added here must therefore keep a blank before its '='.
    EXPECT_EQ(error, "line 10: '" + std::string(key).substr(0, std::string(key).find(" =")) + "' without 'server name'");
  }
}

// The backup's move, the restore's mode and the system state: not given, the backup
// copies, keeps no system state and the restore's mode is left to `flat restore` (-1).
TEST(SeedFile, MoveAndRestoreMode) {
  // The modes are numbered replace 0, update 1, new folder 2 and flat 3, the first two matching
  // the duplicate's numbers. The last member has a default, so rows that expect no system state
  // can leave it out.
  const struct {
    const char* lines;
    bool move;
    int mode;
    bool state = false;
  } cases[] = {
      {"", false, -1},
      {"system state = yes\n", false, -1, true},
      {"system state = no\n", false, -1},
      {"backup move = yes\n", true, -1},
      {"backup move = no\n", false, -1},
      {"restore mode = replace\n", false, 0},
      {"restore mode = update\n", false, 1},
      {"restore mode =  new folder \n", false, 2},
      {"restore mode = flat\nbackup move = yes\n", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    ASSERT_TRUE(SeedParse(kGood + "\n" + c.lines, &plan, &error)) << error;
    EXPECT_EQ(plan.backupMove, c.move);
    // A mode of -1 has to stay distinct from 0, which is replace; reading "not given" as 0 would
    // turn silence into replacing.
    EXPECT_EQ(plan.restoreMode, c.mode);
    EXPECT_EQ(plan.systemState, c.state);
  }
}

// The set's kind: a file set unless a removable-disk or tape set is asked for.
TEST(SeedFile, TheSetKind) {
  // Two flags describe three kinds: both false is a file set, so not giving the key and giving
  // "file" look the same in the plan. The value is trimmed but its case matters, hence the refusal
  // of "Removable Disk".
  const struct {
    const char* lines;
    bool disk, tape;
    std::string error;
  } cases[] = {
      {"", false, false, ""},
      {"set kind = file\n", false, false, ""},
      {"set kind =  removable disk \n", true, false, ""},
      {"set kind = tape\n", false, true, ""},
      {"set kind = disk\n", false, false, "line 10: 'set kind': not one of file, removable disk and tape"},
      {"set kind = Removable Disk\n", false, false, "line 10: 'set kind': not one of file, removable disk and tape"},
      {"set kind = tape\nset kind = file\n", false, false, "line 11: 'set kind' given twice (first on line 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    // EXPECT lets the remaining rows run after a mismatch, so the flags are compared below only
    // for rows that should parse.
    EXPECT_EQ(SeedParse(kGood + "\n" + c.lines, &plan, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(plan.diskSet, c.disk);
      EXPECT_EQ(plan.tapeSet, c.tape);
    }
  }
}

// A schedule: a time of day on days of the week, or every N days.
TEST(SeedFile, Schedules) {
  // Minute counts from midnight, so 7:05 is 425. Days has one bit for each weekday, with Sunday as
  // bit 0: Monday to Friday are bits 1 to 5, or 0x3E, and Sunday with Saturday is bits 0 and 6, or
  // 0x41. Exactly one of days and every is nonzero in each row, and "every day" is stored as an
  // interval of 1. Day names and "every" are read in any case, and a comma separates days as a
  // blank does.
  const struct {
    const char* value;
    int minute;
    uint8_t days;
    uint16_t every;
  } cases[] = {
      {"22:00 mon tue wed thu fri", 22 * 60, 0x3E, 0},
      {"7:05 Sun,SAT", 7 * 60 + 5, 0x41, 0},
      {"00:00 wed", 0, 0x08, 0},
      {"23:59 every day", 23 * 60 + 59, 0, 1},
      {"06:30  Every 3 Days", 6 * 60 + 30, 0, 3},
      {"12:00 every 365 days", 12 * 60, 0, 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SeedPlan plan;
    std::string error;
    ASSERT_TRUE(SeedParse(kGood + "\nschedule = " + c.value, &plan, &error)) << error;
    EXPECT_EQ(plan.schedule.minute, c.minute);
    EXPECT_EQ(plan.schedule.days, c.days);
    EXPECT_EQ(plan.schedule.every, c.every);
  }
  SeedPlan plan;
  std::string error;
  ASSERT_TRUE(SeedParse(kGood, &plan, &error)) << error;
  // Zero could not mark a missing schedule, as it is midnight ("00:00 wed" above), so -1 does.
  EXPECT_EQ(plan.schedule.minute, -1);  // none
}

// kGood with its line n (from 1) replaced by line.
std::string WithLine(int n, const std::string& line) {
  // Replacing a line rather than adding one keeps the other lines' numbers as they are in kGood,
  // so n is also the line number to expect in the error. An n outside 1 to 9 replaces nothing.
  std::string out;
  size_t at = 0;
  for (int i = 1; at <= kGood.size(); ++i) {
    size_t end = kGood.find('\n', at);
    // The last line has no newline to find, so it runs to the end of the text.
    if (end == std::string::npos) end = kGood.size();
    out += (i == n ? line : kGood.substr(at, end - at)) + "\n";
    // Steps past the newline. After the last line this is one more than the size, which ends the
    // loop.
    at = end + 1;
  }
  return out;
}

// Most rows break one thing in an otherwise good seed, so the error can be traced to that one
// fault. A few rows with an empty error sit just inside a limit, to show that the rule refuses no
// more than it should.
TEST(SeedFile, FaultsAreRefusedWithTheirLine) {
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"no equals sign", WithLine(2, "set name Sample"), "line 2: no '=' between key and value"},
      {"unknown key", WithLine(3, "set path = /x"), "line 3: unknown key 'set path'"},
      {"unknown key not text", WithLine(3, "se\xff = /x"), "line 3: unknown key '?'"},
      {"key twice", kGood + "\nset name = Again", "line 10: 'set name' given twice (first on line 2)"},
      {"empty value", WithLine(5, "source folder ="), "line 5: 'source folder': empty value"},
      {"relative path", WithLine(8, "restore folder = restored"), "line 8: 'restore folder': not an absolute path"},
      {"name too long", WithLine(2, "set name = " + std::string(32, 'n')),
       "line 2: 'set name': a name longer than 31 characters"},
      {"name of 31 non-ASCII characters", WithLine(2, "set name = " + [] {
         // Each of these characters takes two bytes, so the name is 62 bytes long but 31
         // characters. It must be accepted, which shows that the limit on names counts characters
         // and not bytes.
         std::string s;
         for (int i = 0; i < 31; ++i) s += "\xc3\xa9";
         return s;
       }()),
       ""},
      {"control character", WithLine(6, "backup name = a\tb"),
       "line 6: 'backup name': not UTF-8 text, or a control character"},
      {"bad UTF-8", WithLine(6, "backup name = a\xc3("), "line 6: 'backup name': not UTF-8 text, or a control character"},
      {"overlong UTF-8", WithLine(6, "backup name = \xc0\xaf"),
       "line 6: 'backup name': not UTF-8 text, or a control character"},
      {"path too long", WithLine(9, "documents = /" + std::string(4095, 'd')),
       "line 9: 'documents': a path longer than 4095 bytes"},
      {"line too long", WithLine(1, "#" + std::string(8192, 'c')), "line 1: longer than 8192 bytes"},
      {"missing key", WithLine(7, "# no restore name"), "missing key 'restore name'"},
      {"yes or no not given", kGood + "\nverify = off", "line 10: 'verify': neither yes nor no"},
      {"yes or no in capitals", kGood + "\ncompression = Yes", "line 10: 'compression': neither yes nor no"},
      {"link speed of none", kGood + "\nlink speed = 0",
       "line 10: 'link speed': not a whole number of KB per second from 1 to 1073741824"},
      {"link speed not a number", kGood + "\nlink speed = fast",
       "line 10: 'link speed': not a whole number of KB per second from 1 to 1073741824"},
      {"yes or no empty", kGood + "\ncompression =", "line 10: 'compression': empty value"},
      {"yes or no twice", kGood + "\nverify = no\n\nverify = no",
       "line 12: 'verify' given twice (first on line 10)"},
      {"file too large", kGood + "\n#" + std::string(kSeedFileMax, 'c'), "larger than 65536 bytes"},
      {"name climbing out", WithLine(6, "backup name = ../escape"),
       "line 6: 'backup name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"name with a folder", WithLine(7, "restore name = sub/dir"),
       "line 7: 'restore name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"name with a backslash", WithLine(2, "set name = a\\b"),
       "line 2: 'set name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"name of a dot", WithLine(2, "set name = ."),
       "line 2: 'set name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"name of two dots", WithLine(6, "backup name = .."),
       "line 6: 'backup name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"name of three dots", WithLine(6, "backup name = ..."), ""},
      {"schedule without a time", kGood + "\nschedule = mon",
       "line 10: 'schedule': 'mon' is not a time of day (HH:MM, 00:00 to 23:59)"},
      {"schedule at 24:00", kGood + "\nschedule = 24:00 mon",
       "line 10: 'schedule': '24:00' is not a time of day (HH:MM, 00:00 to 23:59)"},
      {"schedule at 7:5", kGood + "\nschedule = 7:5 mon",
       "line 10: 'schedule': '7:5' is not a time of day (HH:MM, 00:00 to 23:59)"},
      {"schedule of commas", kGood + "\nschedule = ,,",
       "line 10: 'schedule': ',,' is not a time of day (HH:MM, 00:00 to 23:59)"},
      {"schedule of a time alone", kGood + "\nschedule = 22:00",
       "line 10: 'schedule': no days of the week (sun mon tue wed thu fri sat) or 'every N days' after the time"},
      {"schedule on no day", kGood + "\nschedule = 22:00 mon funday",
       "line 10: 'schedule': 'funday' is not a day of the week (sun mon tue wed thu fri sat)"},
      {"schedule on a day twice", kGood + "\nschedule = 22:00 mon Mon", "line 10: 'schedule': 'Mon' given twice"},
      {"schedule every 0 days", kGood + "\nschedule = 22:00 every 0 days",
       "line 10: 'schedule': not 'every N days' with N from 1 to 365"},
      {"schedule every 366 days", kGood + "\nschedule = 22:00 every 366 days",
       "line 10: 'schedule': not 'every N days' with N from 1 to 365"},
      {"schedule every hour", kGood + "\nschedule = 22:00 every 2 hours",
       "line 10: 'schedule': not 'every N days' with N from 1 to 365"},
      {"schedule twice", kGood + "\nschedule = 22:00 mon\nschedule = 22:00 tue",
       "line 11: 'schedule' given twice (first on line 10)"},
      {"restore mode unknown", kGood + "\nrestore mode = Replace",
       "line 10: 'restore mode': not one of new folder, flat, update and replace"},
      {"restore mode and flat restore", kGood + "\nflat restore = no\nrestore mode = update",
       "line 11: 'restore mode' and 'flat restore' both given"},
      {"flat restore after restore mode", kGood + "\nrestore mode = flat\n#\nflat restore = yes",
       "line 12: 'restore mode' and 'flat restore' both given"},
      {"backup move not yes or no", kGood + "\nbackup move = 1", "line 10: 'backup move': neither yes nor no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SeedPlan plan;
    std::string error;
    // The row for a file too large also has a line far over 8192 bytes, and the error expected is
    // the one for the size, so the size must be judged before the lines.
    EXPECT_EQ(SeedParse(c.text, &plan, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
  }
}

// SeedRead adds the faults of opening a file to those of the text. One plan and one error string
// serve the four calls, so each call must replace the previous message for the comparisons to
// hold.
TEST(SeedFile, ReadFromAFile) {
  TempFolder tmp;
  SeedPlan plan;
  std::string error;
  // The reason is the system's own text for a missing file, with no path in it.
  EXPECT_FALSE(SeedRead(tmp.path + "/none", &plan, &error));
  EXPECT_EQ(error, "No such file or directory");
  // A folder exists and has to be told apart from a missing file, with a message of its own.
  EXPECT_FALSE(SeedRead(tmp.path, &plan, &error));
  EXPECT_EQ(error, "not a file");
  // The comment's filler alone is as long as the limit, so with kGood before it the file is over.
  // The message is the same one SeedParse gives for a text that is too large.
  WriteFile(tmp.path + "/big", kGood + "\n#" + std::string(kSeedFileMax, 'c'));
  EXPECT_FALSE(SeedRead(tmp.path + "/big", &plan, &error));
  EXPECT_EQ(error, "larger than 65536 bytes");
  WriteFile(tmp.path + "/seed", kGood);
  // The good file is read last, into the plan that the three failed calls were given, so an
  // earlier failure must not spoil a later read.
  EXPECT_TRUE(SeedRead(tmp.path + "/seed", &plan, &error)) << error;
  EXPECT_EQ(plan.documents, "/tmp/k/docs");
}

}  // namespace

namespace {
// Builds an expected condition with unused fields at zero, so that whole conditions can be
// compared. The optional values go by position: attribute, year, month, day, drive. A drive
// condition therefore passes four zeros before its drive number.
SeedCondition Cond(SeedWhat what, uint32_t match, const char* text, uint32_t attribute = 0, int y = 0, int m = 0,
                   int d = 0, uint32_t drive = 0) {
  SeedCondition c;
  c.what = what;
  c.match = match;
  c.text = text;
  c.attribute = attribute;
  c.year = y, c.month = m, c.day = d;
  c.drive = drive;
  return c;
}
}  // namespace

// A selector: its name, its includes and excludes in their order, each condition read.
TEST(SeedFile, ASelectorAndItsConditions) {
  SeedPlan plan;
  std::string error;
  // Includes and excludes alternate here on purpose: each must land in its own list, in the order
  // it had among its own kind. The date is a leap day that exists, and "Name Matches" shows that
  // the condition's words are read in any case.
  ASSERT_TRUE(SeedParse(kGood +
                            "\nselector name = Recent\n"
                            "include = accessed since 2024-02-29\n"
                            "exclude = path contains \\cache\\\n"
                            "include = Name Matches  *.tx?  \n"
                            "exclude = attribute OFFLINE\n"
                            "exclude = drive d:\n",
                        &plan, &error))
      << error;
  EXPECT_EQ(plan.selectorName, "Recent");
  // The pattern is stored as written, wildcards included, with the blanks around it trimmed.
  EXPECT_EQ(plan.includes, (std::vector<SeedCondition>{Cond(SeedWhat::Accessed, kSeedSince, "", 0, 2024, 2, 29),
                                                      Cond(SeedWhat::Name, kSeedMatches, "*.tx?")}));
  // Attribute and drive conditions have no match word in the seed and are stored with kSeedIs.
  // Drives count from A as 0, so "d:" is 3.
  EXPECT_EQ(plan.excludes, (std::vector<SeedCondition>{Cond(SeedWhat::Path, kSeedContains, "\\cache\\"),
                                                      Cond(SeedWhat::Attribute, kSeedIs, "", kSeedOffline),
                                                      Cond(SeedWhat::Drive, kSeedIs, "", 0, 0, 0, 0, 3)}));
  // Without one, none.
  ASSERT_TRUE(SeedParse(kGood, &plan, &error)) << error;
  // The plan still held the selector of the first parse, so empty fields here also show that
  // SeedParse starts afresh and does not add to what it is given.
  EXPECT_EQ(plan.selectorName, "");
  EXPECT_TRUE(plan.includes.empty() && plan.excludes.empty());
}

// Goes straight to SeedReadCondition, with no seed around the condition. A text runs to the end of
// the value, so "name is a b.txt" keeps its inner blank, and its case is kept as well. A drive may
// be given in either case, with or without the colon: "C" is 2 and "z:" is 25.
TEST(SeedFile, EachConditionForm) {
  const struct {
    const char* value;
    SeedCondition want;
  } cases[] = {
      {"name is a b.txt", Cond(SeedWhat::Name, kSeedIs, "a b.txt")},
      {"name begins x", Cond(SeedWhat::Name, kSeedBegins, "x")},
      {"name ends .doc", Cond(SeedWhat::Name, kSeedEnds, ".doc")},
      {"path contains \\Docs\\", Cond(SeedWhat::Path, kSeedContains, "\\Docs\\")},
      {"path is C:\\a\\b", Cond(SeedWhat::Path, kSeedIs, "C:\\a\\b")},
      {"attribute archive", Cond(SeedWhat::Attribute, kSeedIs, "", kSeedArchive)},
      {"attribute system", Cond(SeedWhat::Attribute, kSeedIs, "", kSeedSystem)},
      {"attribute encrypted", Cond(SeedWhat::Attribute, kSeedIs, "", kSeedEncrypted)},
      {"accessed before 1999-12-31", Cond(SeedWhat::Accessed, kSeedBefore, "", 0, 1999, 12, 31)},
      {"drive C", Cond(SeedWhat::Drive, kSeedIs, "", 0, 0, 0, 0, 2)},
      {"drive z:", Cond(SeedWhat::Drive, kSeedIs, "", 0, 0, 0, 0, 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SeedCondition got;
    // This function returns the reason for a failure, so an empty string is success, unlike
    // SeedParse with its bool and separate error.
    EXPECT_EQ(SeedReadCondition(c.value, &got), "");
    EXPECT_EQ(got, c.want);
  }
}

// Faults of a selector, each with its line.
TEST(SeedFile, SelectorFaults) {
  const struct {
    const char* lines;
    const char* error;
  } cases[] = {
      {"selector name = S\ninclude = size above 3\n",
       "line 11: 'include': 'size' is not a condition (name, path, attribute, accessed or drive)"},
      {"selector name = S\ninclude = name like x\n",
       "line 11: 'include': 'name' takes is, begins, ends, contains or matches, then a text"},
      {"selector name = S\ninclude = path is\n", "line 11: 'include': no text after 'path is'"},
      {"selector name = S\nexclude = attribute hidden\ninclude = name is x\n",
       "line 11: 'exclude': 'hidden' is not an attribute (archive, system, encrypted or offline)"},
      {"selector name = S\ninclude = accessed after 2020-01-01\n",
       "line 11: 'include': 'accessed' takes before or since, then a date (YYYY-MM-DD)"},
      {"selector name = S\ninclude = accessed since 2023-02-29\n",
       "line 11: 'include': '2023-02-29' is not a date (YYYY-MM-DD)"},
      {"selector name = S\ninclude = accessed since 2023-1-5\n",
       "line 11: 'include': '2023-1-5' is not a date (YYYY-MM-DD)"},
      {"selector name = S\ninclude = drive CD\n", "line 11: 'include': 'CD' is not a drive letter (A to Z)"},
      {"selector name = S\ninclude =\n", "line 11: 'include': empty value"},
      {"exclude = drive C\ninclude = drive D\n", "line 10: 'exclude' without 'selector name'"},
      {"include = drive C\n", "line 10: 'include' without 'selector name'"},
      {"selector name = S\nexclude = drive C\n", "line 10: 'selector name' without any 'include'"},
      {"selector name = S\nselector name = T\ninclude = drive C\n",
       "line 11: 'selector name' given twice (first on line 10)"},
      {"selector name = a/b\ninclude = drive C\n",
       "line 10: 'selector name': a name holding '/' or '\\', or one of '.' and '..'"},
  };
  // Every row here must fail, so the plan is not looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    EXPECT_FALSE(SeedParse(kGood + "\n" + c.lines, &plan, &error));
    EXPECT_EQ(error, c.error);
  }
}

namespace {

// A seed backing up a client's folder and restoring into another of its folders.
const std::string kClient =
    "set name = S\n"
    "set file = /tmp/k/S.kbf\n"
    "backup name = B\n"
    "restore name = R\n"
    "documents = /tmp/k/docs\n"
    "client name = pc1\n"
    "client key = " + std::string(64, 'a') + "\n";

// The folder backed up and the folder restored into are chosen separately, each on the server or
// on the client, and the rows mix the two.
TEST(SeedFile, AClientsFolders) {
  // The source column is the client's folder, so it is empty in the row that backs up a server
  // folder. The port is the one given, kSeedClientPort when the address has none, and 0 when there
  // is no address at all. Square brackets let an IPv6 address carry a port: "[::1]:9" is stored as
  // "::1" and 9.
  const struct {
    std::string lines;
    std::string address, source, restoreFolder, restoreClient;
    int port;
  } cases[] = {
      {"client address = 127.0.0.2:4000\nclient folder = D:\\data\nclient restore folder = D:\\back\n",
       "127.0.0.2", "D:\\data", "", "D:\\back", 4000},
      {"client address = 192.0.2.7\nclient folder = c:\\\nrestore folder = /tmp/k/r\n", "192.0.2.7", "c:\\",
       "/tmp/k/r", "", kSeedClientPort},
      {"client address = [::1]:9\nsource folder = /tmp/k/s\nclient restore folder = E:\\x y\\z\n", "::1", "",
       "", "E:\\x y\\z", 9},
      // Found by its name: no address, no port.
      {"client folder = D:\\data\nrestore folder = /tmp/k/r\n", "", "D:\\data", "/tmp/k/r", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    ASSERT_TRUE(SeedParse(kClient + c.lines, &plan, &error)) << error;
    EXPECT_EQ(plan.clientName, "pc1");
    EXPECT_EQ(plan.clientKey, std::string(64, 'a'));
    EXPECT_EQ(plan.clientAddress, c.address);
    EXPECT_EQ(plan.clientPort, c.port);
    EXPECT_EQ(plan.clientFolder, c.source);
    EXPECT_EQ(plan.restoreFolder, c.restoreFolder);
    EXPECT_EQ(plan.clientRestoreFolder, c.restoreClient);
  }
}

// A client's keys given again start a further client: each of its keys once, in any
// order, both its folders; its name not another client's.
TEST(SeedFile, FurtherClients) {
  const std::string first = kClient + "client address = 127.0.0.2\nclient folder = D:\\data\n"
                                      "client restore folder = D:\\back\n";  // lines 1 to 10
  const auto client = [](const std::string& name, const std::string& at) {
    return "client name = " + name + "\nclient address = " + at + "\nclient key = " + std::string(64, 'b') +
           "\nclient folder = D:\\" + name + "\nclient restore folder = D:\\back\n";
  };
  SeedPlan plan;
  std::string error;
  // No separator marks a new client; the repeated "client name" does. The first client stays in
  // the plan's own fields, and the later ones go to moreClients in the order they were given.
  ASSERT_TRUE(SeedParse(first + client("pc2", "127.0.0.3:5") + client("pc3", "127.0.0.4"), &plan, &error)) << error;
  EXPECT_EQ(plan.clientName, "pc1");
  EXPECT_EQ(plan.clientFolder, "D:\\data");
  // ASSERT, because the lines below index the list and would read past its end if it were shorter.
  ASSERT_EQ(plan.moreClients.size(), 2u);
  EXPECT_EQ(plan.moreClients[0].name, "pc2");
  EXPECT_EQ(plan.moreClients[0].address, "127.0.0.3");
  EXPECT_EQ(plan.moreClients[0].port, 5);
  EXPECT_EQ(plan.moreClients[0].key, std::string(64, 'b'));
  EXPECT_EQ(plan.moreClients[0].folder, "D:\\pc2");
  EXPECT_EQ(plan.moreClients[0].restoreFolder, "D:\\back");
  EXPECT_EQ(plan.moreClients[1].name, "pc3");
  // The default port is applied to each client by itself: pc3 gives none and must not take over
  // the 5 of pc2.
  EXPECT_EQ(plan.moreClients[1].port, kSeedClientPort);

  // Here the first client is restored to, but the backup's source is a server folder. That is
  // valid for one client, but a further client needs the first to have a client folder too, which
  // the last row checks.
  const std::string local = "set name = S\nset file = /tmp/k/S.kbf\nbackup name = B\nrestore name = R\n"
                            "documents = /tmp/k/docs\nsource folder = /s\nclient restore folder = D:\\r\n"
                            "client name = pc1\nclient address = 127.0.0.2\nclient key = " +
                            std::string(64, 'a') + "\n";  // lines 1 to 10
  // Cut off before "client folder" in the first row below, leaving the name, address and key of a
  // further client. The fault is then reported on the line where that client starts.
  const std::string partial = client("pc2", "127.0.0.3");
  const struct {
    std::string text, error;
  } cases[] = {
      {first + partial.substr(0, partial.find("client folder")), "line 11: a further client without 'client folder'"},
      {first + client("pc1", "127.0.0.3"), "line 11: a second client named 'pc1'"},
      {first + client("pc2", "127.0.0.3") + client("pc2", "127.0.0.4"), "line 16: a second client named 'pc2'"},
      {local + client("pc2", "127.0.0.3"), "line 11: a further client without 'client folder' for the first"},
  };
  // The plan and error of the successful parse are used again, so each failure has to overwrite
  // the error of the row before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(SeedParse(c.text, &plan, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(SeedFile, ClientFaults) {
  const std::string both = "client address = 127.0.0.2\nclient folder = D:\\data\nclient restore folder = D:\\r\n";
  const std::string key = "client key = " + std::string(64, 'a') + "\n";
  const std::string base = "set name = S\nset file = /tmp/k/S.kbf\nbackup name = B\nrestore name = R\n"
                           "documents = /tmp/k/docs\n";  // lines 1 to 5
  // A client path needs a drive letter, a colon and a backslash, so "D:data" is refused, as is a
  // path with '/' in it. An address must be numeric, its port not 0 and its bracket closed. A
  // client key without any client folder or volume is refused too, as nothing would use it.
  const struct {
    std::string text, error;
  } cases[] = {
      {base + "client name = pc1\n" + key + both + "source folder = /tmp/s\n",
       "line 11: 'source folder' and 'client folder' both given"},
      {base + "client name = pc1\n" + key + both + "restore folder = /tmp/r\n",
       "line 11: 'restore folder' and 'client restore folder' both given"},
      {base + "client name = pc1\n" + key + "client address = 127.0.0.2\nclient folder = D:\\d\n",
       "missing key 'restore folder'"},
      {base + key + both, "missing key 'client name'"},
      {base + "client name = pc1\n" + both, "missing key 'client key'"},
      {base + "source folder = /s\nrestore folder = /r\nclient key = " + std::string(64, 'a') + "\n",
       "line 8: 'client key' without 'client folder', 'client restore folder', 'client volume' or 'client "
       "restore volume'"},
      {base + "client key = ABC\n", "line 6: 'client key': not a fingerprint (64 lowercase hex digits, as "
                                    "'clientd --id' prints it)"},
      {base + "client address = pc1.example\n",
       "line 6: 'client address': not a numeric address with an optional port (e.g. 192.0.2.7:24580)"},
      {base + "client address = 127.0.0.2:0\n",
       "line 6: 'client address': not a numeric address with an optional port (e.g. 192.0.2.7:24580)"},
      {base + "client address = [::1\n",
       "line 6: 'client address': not a numeric address with an optional port (e.g. 192.0.2.7:24580)"},
      {base + "client folder = /home/d\n",
       "line 6: 'client folder': not a client path (a drive letter, ':' and '\\', e.g. D:\\data)"},
      {base + "client restore folder = D:data\n",
       "line 6: 'client restore folder': not a client path (a drive letter, ':' and '\\', e.g. D:\\data)"},
      {base + "client folder = D:\\a/b\n",
       "line 6: 'client folder': not a client path (a drive letter, ':' and '\\', e.g. D:\\data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SeedPlan plan;
    std::string error;
    EXPECT_FALSE(SeedParse(c.text, &plan, &error));
    EXPECT_EQ(error, c.error);
  }
}

// A Mac client's volumes: the one backed up in place of a source folder, and the one
// a second restore script restores onto; the server folder restore stays.
TEST(SeedFile, AMacClientsVolumes) {
  // The source and volume columns exclude each other: the backup reads either a server folder or a
  // Mac volume. Restoring onto the Mac is a separate pair of keys, a script name and a volume, and
  // either backup can have it.
  const struct {
    std::string lines;
    std::string source, volume, restoreName, restoreVolume;
  } cases[] = {
      {"client volume = Macintosh HD\nrestore folder = /tmp/k/r\nclient restore name = RM\n"
       "client restore volume = Spare\n",
       "", "Macintosh HD", "RM", "Spare"},
      {"client volume = HD\nrestore folder = /tmp/k/r\n", "", "HD", "", ""},
      // A server folder backed up, restored onto the Mac too.
      {"source folder = /tmp/k/s\nrestore folder = /tmp/k/r\nclient restore name = RM\n"
       "client restore volume = Disque \u00e9t\u00e9\n",
       "/tmp/k/s", "", "RM", "Disque \u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SeedPlan plan;
    std::string error;
    ASSERT_TRUE(SeedParse(kClient + "client address = 127.0.0.2\n" + c.lines, &plan, &error)) << error;
    EXPECT_EQ(plan.clientName, "pc1");
    EXPECT_EQ(plan.clientAddress, "127.0.0.2");
    EXPECT_EQ(plan.clientPort, kSeedClientPort);
    EXPECT_EQ(plan.sourceFolder, c.source);
    EXPECT_EQ(plan.clientVolume, c.volume);
    // The same in every row: a volume to restore onto is added to the server's restore folder and
    // does not replace it, unlike "client restore folder".
    EXPECT_EQ(plan.restoreFolder, "/tmp/k/r");
    EXPECT_EQ(plan.clientRestoreName, c.restoreName);
    EXPECT_EQ(plan.clientRestoreVolume, c.restoreVolume);
    // The folder keys with drive letters must stay empty, as a client has either folders or
    // volumes.
    EXPECT_TRUE(plan.clientFolder.empty());
    EXPECT_TRUE(plan.clientRestoreFolder.empty());
  }
}

TEST(SeedFile, MacClientFaults) {
  const std::string key = "client key = " + std::string(64, 'a') + "\n";
  const std::string base = "set name = S\nset file = /tmp/k/S.kbf\nbackup name = B\nrestore name = R\n"
                           "documents = /tmp/k/docs\n";  // lines 1 to 5
  const std::string mac = base + "client name = m1\n" + key;  // lines 6 and 7
  // Mixing folder and volume keys is refused across directions too, for instance a client folder
  // to back up with a volume to restore onto. Repeating "client volume" is an ordinary duplicate
  // and does not start a further client as a repeated "client name" does. Volume names stop at 27
  // characters, so 28 fail, and a colon is refused. The script's name follows the same rule
  // against '/' as the other names.
  const struct {
    std::string text, error;
  } cases[] = {
      {mac + "client volume = HD\nsource folder = /s\nrestore folder = /r\n",
       "line 9: 'source folder' and 'client volume' both given"},
      {mac + "client folder = D:\\d\nrestore folder = /r\nclient volume = HD\n",
       "line 10: 'client folder' and 'client volume' both given"},
      {mac + "client volume = HD\nclient restore folder = D:\\r\n",
       "line 9: 'client restore folder' and 'client volume' both given"},
      {mac + "client folder = D:\\d\nrestore folder = /r\nclient restore name = RM\nclient restore volume = HD\n",
       "line 11: 'client folder' and 'client restore volume' both given"},
      {mac + "client volume = HD\n", "missing key 'restore folder'"},
      {mac + "restore folder = /r\n", "missing key 'source folder'"},
      {mac + "client volume = HD\nrestore folder = /r\nclient restore name = RM\n",
       "line 10: 'client restore name' without 'client restore volume'"},
      {mac + "client volume = HD\nrestore folder = /r\nclient restore volume = HD\n",
       "line 10: 'client restore volume' without 'client restore name'"},
      {base + key + "client volume = HD\nrestore folder = /r\n", "missing key 'client name'"},
      {base + "client name = m1\nclient volume = HD\nrestore folder = /r\n", "missing key 'client key'"},
      {mac + "client volume = HD\nclient volume = HD2\nrestore folder = /r\n",
       "line 9: 'client volume' given twice (first on line 8)"},
      {mac + "client volume = Disk:1\n", "line 8: 'client volume': not a Mac volume's name (1 to 27 "
                                          "characters, no ':')"},
      {mac + "client restore volume = " + std::string(28, 'v') + "\n",
       "line 8: 'client restore volume': not a Mac volume's name (1 to 27 characters, no ':')"},
      {mac + "client restore name = a/b\n",
       "line 8: 'client restore name': a name holding '/' or '\\', or one of '.' and '..'"},
      {mac + "client volume =\n", "line 8: 'client volume': empty value"},
  };
  // A failure is expected throughout, with the whole message compared, so rewording an error in
  // the parser means changing it in these tables as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SeedPlan plan;
    std::string error;
    EXPECT_FALSE(SeedParse(c.text, &plan, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
