// Run log: file format, notices, size limit and cut-back, reading back damaged and
// foreign files, full disks.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "windows/windows.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileTime = 133000000000000000ULL;
constexpr char16_t kStamp[] = u"$[133000000000000000]";
uint64_t fakeDate() { return kFileTime; }

uint64_t gMs = 1000000;
uint64_t fakeMs() { return gMs; }

std::u16string gBadF = u"Damaged copy of %s";
bool texts(int group, uint32_t key, std::u16string* out) {
  if (group != 16950) return false;
  if (key == "BadF"_fc) *out = gBadF;
  else if (key == "LogB"_fc) *out = u"LogB %s|%s|%~H|%s";
  else if (key == "Crpt"_fc) *out = u"Crpt %s|%s";
  else return false;
  return true;
}

std::vector<std::pair<int, std::u16string>> gAlerts;
void alertSink(int kind, const TString& text) { gAlerts.emplace_back(kind, text.Str()); }
void quiet(const TString&) {}

// Notices heard by a member of a log's pool: (selector, first word, second word).
struct Heard {
  uint32_t sel;
  intptr_t log, word;
  bool operator==(const Heard&) const = default;
};
std::vector<Heard> gHeard;
ClassData* gListener;
void heardChange(ModuleData*, intptr_t log, intptr_t w) { gHeard.push_back({"XLgC"_fc, log, w}); }
void heardSection(ModuleData*, intptr_t log, intptr_t w) { gHeard.push_back({"XLgS"_fc, log, w}); }

std::string bytesOf(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) b += char(c & 0xFF), b += char(c >> 8);
  return b;
}

std::string swappedBytes(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) b += char(c >> 8), b += char(c & 0xFF);
  return b;
}

std::u16string textOf(const std::string& b, size_t from) {
  std::u16string s;
  for (size_t i = from; i + 1 < b.size(); i += 2) s += char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8);
  return s;
}

struct RunLogTest : KernelTest {
  fs::path dir;
  std::vector<ModuleData*> logs;

  void SetUp() override {
    KernelTest::SetUp();
    // ctest runs each case in its own process: a folder per case and process.
    dir = fs::path(testing::TempDir()) /
          ("kst-runlog-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    dir /= "in";
    DateSetClock(fakeDate);
    WinSetClock(fakeMs);
    RMSetTextSource(texts);
    AlertSetSink(alertSink);
    SetDebuggerSink(quiet);
    gBadF = u"Damaged copy of %s";
    gAlerts.clear();
    gHeard.clear();
  }
  void TearDown() override {
    Undefine("TRot"_fc, "ThLg"_fc);
    for (ModuleData* l : logs) l->send("Dspo"_fc);
    DateSetClock(nullptr);
    WinSetClock(nullptr);
    RMSetTextSource(nullptr);
    AlertSetSink(nullptr);
    SetDebuggerSink(nullptr);
    fs::remove_all(dir.parent_path());
  }

  TFileLoc Loc(const std::string& name) { return TFileLoc(TString::FromUtf8((dir / name).string())); }
  ModuleData* Open(const std::string& name, int mode = kFileReadWriteShared | kFileWrite) {
    ModuleData* log = nullptr;
    TFileLoc loc = Loc(name);
    EXPECT_EQ(LogCreate(&log, &loc, mode), 0) << name;
    if (log) logs.push_back(log);
    return log;
  }
  void Close(ModuleData* log) {
    std::erase(logs, log);
    log->send("Dspo"_fc);
  }
  std::string Bytes(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  int64_t DiskSize(const std::string& name) { return int64_t(fs::file_size(dir / name)); }
  int Files() { return int(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

  static void Say(ModuleData* log, const std::u16string& text, intptr_t word = 0) {
    TString f(text);
    Logf(log, &f, word);
  }
  // The whole log, file and pending text, as 'LgRd' gives it.
  static std::u16string ReadAll(ModuleData* log, intptr_t* result = nullptr) {
    int n = int(log->send("LgSz"_fc));
    std::u16string b(size_t(n), u'\0');
    int count = n;
    intptr_t r = log->send("LgRd"_fc, 0, &count, b.data());
    if (result) *result = r;
    b.resize(size_t(count));
    return b;
  }
};

TEST_F(RunLogTest, WritesUtf16LinesIndentsStampsAndSections) {
  const std::u16string stamp = kStamp;
  struct Case {
    int indent;
    std::vector<const char16_t*> steps;  // null: a stamp
    std::u16string expect;
  } cases[] = {
      {1, {u"abc %d"}, u"\tabc 42\r\n"},
      {2, {u"a\nb"}, u"\t\ta\r\n\t\tb\r\n"},
      {2, {u"\tx\ny"}, u"x\r\n\t\ty\r\n"},
      {0, {u"\n\nabc"}, u"\r\n\r\nabc\r\n"},
      {0, {u"end\f", u"next"}, u"endnext\r\n"},
      {0, {u"abc", nullptr}, u"abc" + stamp + u"\r\n"},
      {0, {u"abc\n", nullptr}, u"abc" + stamp + u"\r\n\r\n"},
      {1, {nullptr, u"x"}, stamp + u"\r\n\tx\r\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string name = "fmt" + std::to_string(i++) + ".log";
    ModuleData* log = Open(name);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->send("LgIn"_fc, 0, c.indent), 1);  // one tab once the file is open
    TDate date;
    date.SetToCurrent();
    for (const char16_t* s : c.steps) {
      if (s)
        Say(log, s, 42);
      else
        log->send("LgSt"_fc, &date);
    }
    EXPECT_EQ(ReadAll(log), c.expect);  // still pending
    EXPECT_EQ(DiskSize(name), 0);
    ASSERT_EQ(LogSave(log), 0);
    const std::string b = Bytes(name);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(textOf(b, 2), c.expect);
    EXPECT_EQ(log->send("LgSz"_fc), intptr_t(c.expect.size()));  // the mark is not counted
    EXPECT_EQ(ReadAll(log), c.expect);
    Close(log);
  }
}

TEST_F(RunLogTest, ALogThatWillNotOpenIsNeverReplaced) {
  const std::string text("\xFF\xFE" "o\0l\0d\0", 8);
  Write("kept.log", text);
  fs::permissions(dir / "kept.log", fs::perms::owner_read | fs::perms::group_read);
  ModuleData* log = nullptr;
  TFileLoc loc = Loc("kept.log");
  EXPECT_NE(LogCreate(&log, &loc, kFileReadWriteShared | kFileWrite), 0);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(Bytes("kept.log"), text);
  ModuleData* made = Open("new.log");  // a missing one is still created
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(fs::exists(dir / "new.log"));
}

TEST_F(RunLogTest, PostsChangeAndSectionNotices) {
  if (!gListener) {
    gListener = Subclass(Root());
    ModDefine(gListener, "XLgC"_fc, Hnd<heardChange>);
    ModDefine(gListener, "XLgS"_fc, Hnd<heardSection>);
  }
  ModuleData* log = Open("notice.log");
  ModuleData* pane = NewOf(gListener);
  pane->send("poAd"_fc, ToWord(log));
  Thread()->spineQFlush();
  gHeard.clear();

  Say(log, u"a");
  Say(log, u"b");
  Say(log, u"c\f");  // these three coalesce into one queued 'XLgC'(log, 0)
  const intptr_t atSection = log->send("LgSz"_fc);
  Say(log, u"d");  // the first message of a section
  const intptr_t atStamp = log->send("LgSz"_fc);
  log->send("LgSt"_fc, nullptr);
  log->send("LgCl"_fc);  // replaces the queued 'XLgC'(log, 0)
  Thread()->spineQFlush();
  const intptr_t l = ToWord(log);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{"XLgC"_fc, l, 1}, {"XLgS"_fc, l, atSection}, {"XLgS"_fc, l, atStamp}}));
  EXPECT_EQ(log->send("LgSz"_fc), 0);
  pane->send("Dspo"_fc);
}

TEST_F(RunLogTest, CutsBackToNineTenthsOfTheLimit) {
  struct Case {
    intptr_t option;  // 'LgSO' size, 0: the default limit
    int64_t limit, kept;
  } cases[] = {{0, 307200, 276480}, {100000, 131072, 117964}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string name = "cut" + std::to_string(c.option) + ".log";
    ModuleData* log = Open(name);
    log->send("LgSO"_fc, 0, c.option);
    log->send("LgIn"_fc, 0, 0);
    // 64-character lines: "line 000001 xxx...x" CR LF.
    const std::u16string line = u"line %06d " + std::u16string(50, u'x');
    int64_t largest = 0, size = 0;
    int n = 0;
    for (int64_t prev = 0; n < 20000; prev = size) {
      Say(log, line, ++n);
      size = DiskSize(name);
      largest = std::max(largest, size);
      if (size < prev) break;
    }
    EXPECT_LE(largest, 2 * c.limit);
    EXPECT_GT(largest, 2 * c.limit - 4096 - 128);  // cut only when it had to be
    ASSERT_EQ(size, c.kept);
    std::u16string text = textOf(Bytes(name), 2);
    // The first surviving line is blanked up to its line end; the newest text is whole.
    size_t eol = text.find(u"\r\n");
    ASSERT_NE(eol, std::u16string::npos);
    EXPECT_EQ(text.find_first_not_of(u' '), eol);
    EXPECT_EQ(text.compare(eol + 2, 5, u"line "), 0);
    TString last;
    const intptr_t w[kMsgWords] = {n};
    last.SPrintf(TString(line + u"\r\n"), w);
    EXPECT_EQ(text.substr(text.size() - 64), last.Str());
    // Past the limit itself, closing cuts back too.
    while (DiskSize(name) <= c.limit) {
      Say(log, line, ++n);
      LogSave(log);
    }
    Close(log);
    EXPECT_EQ(DiskSize(name), c.kept);
  }
}

TEST_F(RunLogTest, CutNeverOvergrowsNorWipesTheLog) {
  const int64_t limit = 32768, kept = 29490;
  // Pending text that alone passes nine tenths of the limit, on a file near twice it.
  ModuleData* log = Open("big.log");
  log->send("LgSO"_fc, 0, limit);
  log->send("LgIn"_fc, 0, 0);
  const std::u16string line(62, u'o');
  while (DiskSize("big.log") + 128 + 4096 < 2 * limit) {
    Say(log, line);
    LogSave(log);
  }
  TString big(std::u16string(16000, u'y') + u"\nEND");
  Say(log, u"%s", ToWord(&big));
  EXPECT_EQ(DiskSize("big.log"), kept);
  std::u16string text = textOf(Bytes("big.log"), 2);
  EXPECT_EQ(text.substr(text.size() - 5), u"END\r\n");
  EXPECT_EQ(text.find_first_not_of(u' '), text.find(u"\r\nEND"));  // the partial line blanked

  // Sizes that would make the limit 0 or negative leave it; a huge one is capped.
  struct Case {
    intptr_t size;
    bool cuts;
  } cases[] = {{-100000, true}, {-1, true}, {INTPTR_MAX, false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "bad" + std::to_string(i++) + ".log";
    ModuleData* l = Open(name);
    l->send("LgSO"_fc, 0, limit);
    l->send("LgSO"_fc, 0, c.size);
    l->send("LgIn"_fc, 0, 0);
    for (int k = 0; k < 600; ++k) Say(l, line);
    Say(l, u"kept");
    ASSERT_EQ(LogSave(l), 0);
    std::u16string t = textOf(Bytes(name), 2);
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t.substr(t.size() - 6), u"kept\r\n");
    if (c.cuts)
      EXPECT_LE(DiskSize(name), 2 * limit);
    else
      EXPECT_EQ(DiskSize(name), 2 + 600 * 128 + 12);
  }
}

TEST_F(RunLogTest, FullDiskKeepsTextAndLimit) {
  ModuleData* log = Open("full.log");
  log->send("LgIn"_fc, 0, 0);
  Say(log, u"old line");
  ASSERT_EQ(LogSave(log), 0);
  const int64_t before = DiskSize("full.log");
  const std::u16string msg(300, u'm');
  Say(log, msg);

  // The file may grow by only 100 bytes: the write comes out short.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = rlim_t(before + 100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const intptr_t r = LogSave(log);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_NE(r, 0);
  EXPECT_EQ(DiskSize("full.log"), before);  // no partial text left in the file
  const std::u16string all = u"old line\r\n" + msg + u"\r\n";
  EXPECT_EQ(ReadAll(log), all);  // the text waits in memory
  ASSERT_EQ(LogSave(log), 0);
  EXPECT_EQ(textOf(Bytes("full.log"), 2), all);
  // The limit is what it was: far more than the file held then fits uncut.
  for (int k = 0; k < 40; ++k) Say(log, msg);
  ASSERT_EQ(LogSave(log), 0);
  EXPECT_EQ(textOf(Bytes("full.log"), 2).substr(0, 10), u"old line\r\n");
}

TEST_F(RunLogTest, ForeignFormsReadAndTurnUtf16WhenWritten) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"ansi.log", "old ansi \xE9t\xE9\r\nsecond\r\n", u"old ansi \u00E9t\u00E9\r\nsecond\r\n"},
      {"swapped.log", "\xFE\xFF" + swappedBytes(u"old swap\r\n"), u"old swap\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.bytes);
    ModuleData* log = Open(c.name, 0);
    ASSERT_TRUE(log);
    EXPECT_EQ(ReadAll(log), c.text);
    Say(log, u"appended in the log's own text");
    ASSERT_EQ(LogSave(log), 0);
    const std::u16string all = c.text + u"\tappended in the log's own text\r\n";
    const std::string b = Bytes(c.name);
    EXPECT_EQ(b.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(textOf(b, 2), all);
    Close(log);
    log = Open(c.name, 0);
    EXPECT_EQ(ReadAll(log), all);
    Close(log);
  }
  EXPECT_EQ(Files(), 2);  // no damaged copies
}

TEST_F(RunLogTest, AnsiDamageIsCutCopiedAndReported) {
  gBadF = u"../Damaged copy of %s";  // a text naming another folder
  const std::string good = "line one\r\nline two\r\n";
  const std::string damaged = good + std::string(40, '\0') + "junk\r\n";
  Write("dmg.log", damaged);
  ModuleData* current = Open("current.log");
  Define("TRot"_fc, "ThLg"_fc, ToWord(current));
  ModuleData* log = Open("dmg.log", 0);

  intptr_t r = 0;
  EXPECT_EQ(ReadAll(log, &r), u"line one\r\nline two\r\n");
  EXPECT_EQ(r, kErrLogEnd);
  EXPECT_EQ(DiskSize("dmg.log"), int64_t(good.size()));
  EXPECT_EQ(Bytes("..Damaged copy of dmg.log"), damaged);
  EXPECT_FALSE(fs::exists(dir.parent_path() / "Damaged copy of dmg.log"));
  // Not the current log: the report goes to the current one at once.
  const std::u16string report = u"\tLogB " + SPGetAppName().Str() + u"|dmg.log|133000000000000000|..Damaged copy of dmg.log\r\n";
  EXPECT_EQ(ReadAll(current), report);

  // Damaged again: the first copy stays, the second gets a name of its own.
  Close(log);
  const std::string again = good + "more\r\n" + std::string(30, '\0') + "x";
  Write("dmg.log", again);
  log = Open("dmg.log", 0);
  EXPECT_EQ(ReadAll(log), u"line one\r\nline two\r\nmore\r\n");
  EXPECT_EQ(Bytes("..Damaged copy of dmg.log"), damaged);
  EXPECT_EQ(Bytes("..Damaged copy of dmg.log.2"), again);

  // A link planted under the next name is never written through.
  Close(log);
  fs::create_symlink(dir.parent_path() / "elsewhere", dir / "..Damaged copy of dmg.log.3");
  Write("dmg.log", again);
  log = Open("dmg.log", 0);
  ReadAll(log);
  EXPECT_FALSE(fs::exists(dir.parent_path() / "elsewhere"));
  EXPECT_EQ(Bytes("..Damaged copy of dmg.log.4"), again);
}

TEST_F(RunLogTest, Utf16DamageSparesIdeographsAndIsReportedOnTheTick) {
  // A path of ideographs whose neighbours differ in both bytes.
  std::u16string path = u"D:\\";
  for (int k = 0; k < 40; ++k) path += char16_t(0x4E00 + k * 0x101);
  ModuleData* log = Open("cjk.log");
  TString p(path);
  Say(log, u"saved %s", ToWord(&p));
  ASSERT_EQ(LogSave(log), 0);
  Close(log);
  log = Open("cjk.log", 0);
  EXPECT_EQ(ReadAll(log), u"\tsaved " + path + u"\r\n");
  Close(log);
  EXPECT_EQ(Files(), 1);

  // Zeros after the text, as a crash leaves them: cut after the last whole line.
  Write("zero.log", "\xFF\xFE" + bytesOf(u"good one\r\ngood two\r\npartial") + std::string(64, '\0'));
  log = Open("zero.log", 0);
  Define("TRot"_fc, "ThLg"_fc, ToWord(log));
  EXPECT_EQ(ReadAll(log), u"good one\r\ngood two\r\n");
  EXPECT_EQ(DiskSize("zero.log"), 2 + 2 * 20);
  EXPECT_TRUE(fs::exists(dir / "Damaged copy of zero.log"));
  EXPECT_EQ(log->send("LgSz"_fc), 20);  // the current log reports on its tick
  gMs += 300000;
  WinClockChanged();
  for (int k = 0; k < 100 && Thread()->MsgPoll(0); ++k) {
  }
  EXPECT_EQ(textOf(Bytes("zero.log"), 2),
            u"good one\r\ngood two\r\n\tLogB " + SPGetAppName().Str() +
                u"|zero.log|133000000000000000|Damaged copy of zero.log\r\n");
}

TEST_F(RunLogTest, TornAndClosedLogsKeepTextInStepAndBounded) {
  // A torn write left a stray byte: new text still lands on a character boundary.
  Write("odd.log", "\xFF\xFE" + bytesOf(u"old\r\n") + "A");
  ModuleData* log = Open("odd.log", 0);
  log->send("LgIn"_fc, 0, 0);
  Say(log, u"new");
  ASSERT_EQ(LogSave(log), 0);
  Close(log);
  log = Open("odd.log", 0);
  EXPECT_EQ(ReadAll(log), u"old\r\nnew\r\n");
  Close(log);
  EXPECT_EQ(Files(), 1);  // no damage found

  // Messages to a closed log are kept only up to the limit.
  log = Open("closed.log");
  log->send("LgSO"_fc, 0, 32768);
  log->send("FClo"_fc);
  const std::u16string line(500, u'z');
  for (int k = 0; k < 200; ++k) Say(log, line);
  EXPECT_LE(log->send("LgSz"_fc), 32768 / 2 + 4096);
}

TEST_F(RunLogTest, AnsiFileThatCannotGrowStaysWholeAndTextBounded) {
  const std::string old = "old ansi line\r\n" + std::string(80, 'a') + "\r\n";
  Write("grow.log", old);
  ModuleData* log = Open("grow.log", 0);
  log->send("LgSO"_fc, 0, 32768);
  log->send("LgIn"_fc, 0, 0);

  // The file may not reach its UTF-16 size: the conversion cannot start.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = rlim_t(old.size() + 50);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::u16string line(500, u'q');
  for (int k = 0; k < 200; ++k) Say(log, line);
  const intptr_t r = LogSave(log);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_NE(r, 0);
  EXPECT_EQ(Bytes("grow.log"), old);
  EXPECT_LE(log->send("LgSz"_fc), intptr_t(old.size()) + 32768 / 2 + 4096);
  // Once it may grow, the old text and the newest messages are all there.
  ASSERT_EQ(LogSave(log), 0);
  const std::u16string text = ReadAll(log);
  EXPECT_EQ(text.substr(0, 15), u"old ansi line\r\n");
  EXPECT_EQ(text.substr(text.size() - 4), u"qq\r\n");
}

TEST_F(RunLogTest, FailedDamageCopyIsReportedAsNoCopy) {
  const std::string good = "line one\r\nline two\r\n";
  const std::string damaged = good + std::string(40, '\0') + "junk\r\n";
  Write("dmg.log", damaged);
  ModuleData* current = Open("current.log");
  Define("TRot"_fc, "ThLg"_fc, ToWord(current));
  ModuleData* log = Open("dmg.log", 0);

  // No file may pass 30 bytes: the copy comes out short.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 30;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::u16string read = ReadAll(log);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(read, u"line one\r\nline two\r\n");
  EXPECT_EQ(ReadAll(current), u"\tCrpt " + SPGetAppName().Str() + u"|dmg.log\r\n");
}

TEST_F(RunLogTest, FreeFunctionsActOnTheCurrentLog) {
  TFileLoc missing = Loc("missing.log");
  ModuleData* none = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(LogCreate(&none, &missing, kFileReadWriteShared), kErrNotFound);
  EXPECT_EQ(none, nullptr);

  // Without a current log nothing happens, but the alert is raised.
  TString err(u"error %d");
  EXPECT_EQ(LogIndent(1, 0), 0);
  Logf(&err, 1);
  LogError(&err, 2);
  EXPECT_EQ(LogSave(), 0);

  ModuleData* log = Open("cur.log");
  Define("TRot"_fc, "ThLg"_fc, ToWord(log));
  EXPECT_EQ(LogIndent(1, 0), 1);
  EXPECT_EQ(LogIndent(0, 0), 2);
  Logf(&err, 3);
  LogError(&err, 4);
  DebugLogf(0x500, "debug %d", 5);  // level 0 always reaches the run log
  DebugLogf(0x505, "hidden");
  TDate date;
  date.SetToCurrent();
  LogSetStamp(&date);
  EXPECT_EQ(gAlerts, (std::vector<std::pair<int, std::u16string>>{{17, u"error 2"}, {17, u"error 4"}}));
  EXPECT_EQ(ReadAll(log), u"error 3\r\nerror 4\r\ndebug 5" + std::u16string(kStamp) + u"\r\n");

  // Write-through saves each message at once; closing undefines the current log.
  log->send("LgSO"_fc, 1, 0);
  Logf(&err, 6);
  EXPECT_EQ(textOf(Bytes("cur.log"), 2), ReadAll(log));
  log->send("LgCl"_fc);
  EXPECT_EQ(DiskSize("cur.log"), 0);
  Logf(&err, 7);
  Close(log);
  EXPECT_EQ(Lookup("ThLg"_fc), 0);
  EXPECT_EQ(textOf(Bytes("cur.log"), 2), u"error 7\r\n");
}

}  // namespace
