// Word tokens, raw resources, byte swaps, TPreserve, cursors and shut-down requests.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "footing/footing.h"

namespace {

TEST(TokenToStringTest, DayNamesAndRegionalSettings) {
  struct {
    int token;
    const char16_t* want;
  } cases[] = {
      {8, u"Sunday"}, {14, u"Saturday"}, {29, u"Sun"}, {35, u"Sat"}, {16, u"Today"}, {6, u"AM"},
      {7, u"PM"},     {23, u"/"},        {25, u"0"},   {61, u"0"},
      {24, u":"},     {36, u"January"},  {40, u"May"}, {47, u"December"},
  };
  // The wanted texts cover both the first and the last token of each run: 8 to 14 for the long day
  // names, 29 to 35 for the short ones and 36 to 47 for the months.
  for (const auto& c : cases) EXPECT_EQ(TokenToString(c.token, 0), TString(c.want)) << c.token;
  // Every day has both forms, the short one 21 tokens higher and a prefix of the long one.
  for (int day = 0; day < 7; ++day) {
    std::u16string full = TokenToString(8 + day, 0).Str(), shrt = TokenToString(29 + day, 0).Str();
    EXPECT_FALSE(shrt.empty());
    // rfind with position 0 can match only at the start, so the result 0 means that the short name
    // is a prefix.
    EXPECT_EQ(full.rfind(shrt, 0), 0u) << day;
  }
  // Settings read by their first characters are there.
  EXPECT_GE(TokenToString(18, 0).Length(), 1u);
  EXPECT_GE(TokenToString(22, 0).Length(), 2u);
  for (int t : {27, 28, 60, 62}) EXPECT_EQ(TokenToString(t, 0).Length(), 1u) << t;
}

TEST(TokenToStringTest, Ordinals) {
  struct {
    int n;
    const char16_t* want;
  } cases[] = {{1, u"1st"},   {2, u"2nd"},   {3, u"3rd"},   {4, u"4th"},     {11, u"11th"},
               {12, u"12th"}, {13, u"13th"}, {21, u"21st"}, {22, u"22nd"},   {31, u"31st"},
               {111, u"111th"}, {0, u"0th"}};
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3, and 111 shows that the last two
  // digits decide, not the whole number; 21 and 22 go back to "st" and "nd".
  for (const auto& c : cases) EXPECT_EQ(TString::FormatOrdinal(c.n), TString(c.want)) << c.n;
}

TEST(TokenToStringTest, AnUnknownTokenIsReportedAndEmpty) {
  DebugSetQuiet(true);
  // The count is read first and compared as a difference, so reports made by earlier tests in the
  // process do not matter.
  long before = DebugCount();
  EXPECT_EQ(TokenToString(15, 0).Length(), 0u);
  EXPECT_EQ(TokenToString(-1, 0).Length(), 0u);
  EXPECT_EQ(DebugCount(), before + 2);
  DebugSetQuiet(false);
}

bool FakeRaw(int32_t type, int32_t id, std::string* out) {
  // The length 5 is passed with the literal because its bytes include zeros, at which a plain C
  // string would end.
  if (type == kRawDefault && id == 18470) {
    *out = std::string("\x01\x00\x00\x00\xAB", 5);
    return true;
  }
  if (type == 261 && id == 18470) {
    out->clear();  // an empty resource is still one
    return true;
  }
  return false;
}

TEST(RawResourceTest, FilledFromTheHostOrLeftAlone) {
  TMemory m;
  ASSERT_TRUE(m.SetSize(3));
  // A known pattern in the block lets the failed loads below show that they left the content
  // alone, not just the size.
  std::memset(m.MemPtr(), 0x5A, 3);
  RMSetRawSource(nullptr);
  EXPECT_EQ(RMGetRawResource(&m, 18470, kRawDefault), kErrNoResource);
  EXPECT_EQ(m.GetSize(), 3u);

  RMSetRawSource(FakeRaw);
  EXPECT_EQ(RMGetRawResource(&m, 18471, kRawDefault), kErrNoResource);
  EXPECT_EQ(RMGetRawResource(&m, 18470, 262), kErrNoResource);  // the type counts
  EXPECT_EQ(static_cast<uint8_t*>(m.MemPtr())[2], 0x5A);

  ASSERT_EQ(RMGetRawResource(&m, 18470, kRawDefault), 0);
  ASSERT_EQ(m.GetSize(), 5u);
  EXPECT_EQ(std::memcmp(m.MemPtr(), "\x01\x00\x00\x00\xAB", 5), 0);
  // A list takes a resource as its block.
  RNList l;
  // The first four bytes read as the little-endian entry 1; the fifth byte is too little for
  // another entry, so the count is 1.
  ASSERT_EQ(RMGetRawResource(&l, 18470, kRawDefault), 0);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Enum(0), 1);
  // An empty resource answers 0 and empties the block, unlike a missing one, which answers
  // kErrNoResource and keeps it.
  EXPECT_EQ(RMGetRawResource(&m, 18470, 261), 0);
  EXPECT_EQ(m.GetSize(), 0u);
  EXPECT_EQ(RMGetRawResource(nullptr, 18470, kRawDefault), kErrBadArgument);
  RMSetRawSource(nullptr);
}

TEST(SwapTest, BytesReversed) {
  EXPECT_EQ(SwapUint32(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapUint16(0xABCD), 0xCDAB);
  EXPECT_EQ(SwapSint32(1), 0x01000000);
  // 0x80 in the lowest byte moves to the highest and becomes the sign bit, giving 0x80000000.
  EXPECT_EQ(SwapSint32(int32_t(0x80)), INT32_MIN);
  // A four-char code stored as its characters in reading order reads back whole.
  const uint8_t stored[4] = {'O', 'P', 'T', 'S'};
  // The bytes O, P, T, S load as 0x5354504F in little-endian order, and the swap turns that into
  // 0x4F505453.
  EXPECT_EQ(SwapSint32(static_cast<int32_t>(GetLE32(stored))), int32_t(0x4F505453));
}

TEST(TPreserveTest, RestoresTheWordAtScopeEnd) {
  int guard = 0;
  {
    // Each TPreserve notes the value at its own construction, so the inner one puts back 1 and the
    // outer one 0.
    TPreserve<int> keep(&guard);
    guard = 1;
    {
      TPreserve<int> inner(&guard);
      guard = 2;
    }
    EXPECT_EQ(guard, 1);
  }
  EXPECT_EQ(guard, 0);
}

TEST(TCursorTest, OverrideThenWatchThenSelected) {
  // The cursor state outlives a TCursor object, so this expects that no earlier test left a cursor
  // selected; the arrow is selected again at the end for the same reason.
  EXPECT_EQ(TCursor::Shown(), TCursor::kArrow);
  TCursor(9).Select();
  EXPECT_EQ(TCursor::Shown(), 9);
  TCursor::_setwatch();
  EXPECT_EQ(TCursor::Shown(), TCursor::kWatch);
  TCursor(3).SetOverride();
  TCursor(12).SetOverride();  // the last override counts
  EXPECT_EQ(TCursor::Shown(), 12);
  TCursor::ClearOverride();
  // Clearing the override uncovers the watch, and clearing the watch uncovers cursor 9, which
  // stayed selected underneath the whole time.
  EXPECT_EQ(TCursor::Shown(), TCursor::kWatch);
  TCursor::_clearwatch();
  EXPECT_EQ(TCursor::Shown(), 9);
  TCursor(TCursor::kArrow).Select();
  EXPECT_EQ(TPoint{}, (TPoint{0, 0}));
}

std::vector<std::string> gLogged;
// Keeps the format as it was given, without filling in its words, so the checks below compare only
// the code and the start of the format.
void Capture(unsigned code, const char* format, const intptr_t*) {
  gLogged.push_back(std::to_string(code) + " " + format);
}

TEST(ShutDownTest, RequestsAreLoggedAndRefused) {
  gLogged.clear();
  HookDebugLogfChar(Capture);
  EXPECT_EQ(ShutDwnStart(), kErrNotSupported);
  EXPECT_EQ(ShutDwnPower(), kErrNotSupported);
  EXPECT_EQ(ShutDwnLogoff(), kErrNotSupported);
  // The hook is taken out before the first ASSERT, since a failed ASSERT returns at once and would
  // leave Capture hooked for later tests.
  HookDebugLogfChar(nullptr);
  ASSERT_EQ(gLogged.size(), 3u);
  EXPECT_EQ(gLogged[0].rfind("515 ShutDwnStart:", 0), 0u) << gLogged[0];
  EXPECT_EQ(gLogged[1].rfind("515 ShutDwnPower:", 0), 0u) << gLogged[1];
  EXPECT_EQ(gLogged[2].rfind("515 ShutDwnLogoff:", 0), 0u) << gLogged[2];
}

std::vector<std::string> gQuestions;
// The words here belong to the log call, not to Queryf: words[0] must point to a TString, while
// the test passes its prompt to Queryf in slot 2.
void CaptureQuestion(unsigned code, const char* format, const intptr_t* words) {
  gQuestions.push_back(std::to_string(code) + " " + format + " " +
                       reinterpret_cast<const TString*>(words[0])->ToUtf8());
}
int Accept(int, const intptr_t*) { return kQueryAccepted; }

TEST(QueryTest, WithoutAnAnswererTheQuestionIsLoggedAndCancelled) {
  gQuestions.clear();
  HookDebugLogfChar(CaptureQuestion);
  TString prompt(u"Replace it?");
  int chosen = 0;
  const intptr_t words[10] = {reinterpret_cast<intptr_t>(&chosen), 0, reinterpret_cast<intptr_t>(&prompt)};
  EXPECT_EQ(Queryf(kQueryChoice, words), kQueryCancelled);
  EXPECT_EQ(Queryf(kQueryTextEntry | kQueryHidden, words), kQueryCancelled);
  // With no words at all there is no prompt to read, and the logged question ends in an empty
  // text.
  EXPECT_EQ(Queryf(547, nullptr), kQueryCancelled);
  SetQueryAnswerer(Accept);
  EXPECT_EQ(Queryf(kQueryChoice, words), kQueryAccepted);  // answered: not logged
  SetQueryAnswerer(nullptr);
  HookDebugLogfChar(nullptr);
  // Four queries were made with words or without, but the one that Accept answered left no entry.
  ASSERT_EQ(gQuestions.size(), 3u);
  EXPECT_EQ(gQuestions[0], "515 Queryf: no one to answer, cancelled: %s Replace it?");
  EXPECT_EQ(gQuestions[1], gQuestions[0]);
  EXPECT_EQ(gQuestions[2], "515 Queryf: no one to answer, cancelled: %s ");
}

// The key 0x41424344 is the characters ABCD, high byte first. On a miss out is not touched.
bool oneText(int group, uint32_t key, std::u16string* out) {
  if (group != 5 || key != 0x41424344) return false;
  *out = u"here";
  return true;
}

TEST(ResourceTextTest, FindTellsAMissingTextAndLoadGivesItsPlaceholder) {
  RMSetTextSource(oneText);
  TString t(u"kept");
  EXPECT_TRUE(FindKString(5, 0x41424344, &t));
  EXPECT_EQ(t.ToUtf8(), "here");
  // Setting the text again makes a miss visible: had FindKString cleared or filled it, "kept"
  // would be gone.
  t = TString(u"kept");
  EXPECT_FALSE(FindKString(5, 0x41424345, &t));
  EXPECT_EQ(t.ToUtf8(), "kept");
  EXPECT_EQ(LoadKString(5, 0x41424344).ToUtf8(), "here");
  // The placeholder holds the group and then the key as its four characters, so 6 and 0x41424344
  // give [6:ABCD].
  EXPECT_EQ(LoadKString(6, 0x41424344).ToUtf8(), "[6:ABCD]");
  RMSetTextSource(nullptr);
  EXPECT_FALSE(FindKString(5, 0x41424344, &t));
}

}  // namespace

namespace {
// Carries data both ways: recordRunner fills event and args from the call, while a test sets
// exitCode and error beforehand to choose what the runner answers.
struct RunnerSeen {
  TString event;
  std::vector<std::u16string> args;
  int exitCode = 0;
  int error = 0;
};
RunnerSeen gSeen;
int recordRunner(const TString& event, const TString* args, int count, int* exitCode, TString* message) {
  gSeen.event = event;
  gSeen.args.clear();
  for (int i = 0; i < count; ++i) gSeen.args.push_back(args[i].Str());
  *exitCode = gSeen.exitCode;
  *message = TString(u"handler said");
  return gSeen.error;
}
}  // namespace

TEST(EventScriptTest, AnswersFollowTheHandler) {
  TString message(u"old");
  SetScriptRunner(nullptr);
  // With no runner the answer is success, and the old message is cleared instead of being left to
  // look like a reply.
  EXPECT_EQ(TriggerScript(TString(u"Ev"), "test", &message, "i", 5), 0);
  EXPECT_TRUE(message.Str().empty());
  // Exit codes 0, 1 and 2 become success, refused and failed, while an error from the runner
  // itself, here -5, comes back unchanged.
  struct Case {
    int exitCode, error, answer;
  } cases[] = {{0, 0, 0}, {1, 0, kErrScriptRefused}, {2, 0, kErrScriptFailed}, {0, -5, -5}};
  SetScriptRunner(recordRunner);
  for (const Case& c : cases) {
    gSeen.exitCode = c.exitCode;
    gSeen.error = c.error;
    EXPECT_EQ(TriggerScript(TString(u"Ev"), "test", &message, "i", 5), c.answer) << c.exitCode << c.error;
    EXPECT_EQ(message.Str(), u"handler said");
  }
  SetScriptRunner(nullptr);
}

TEST(EventScriptTest, ArgumentsArriveSeparateAndLiteral) {
  SetScriptRunner(recordRunner);
  // Starts from a fresh record: the last case of the test before leaves error at -5, which would
  // make this call answer -5 instead of 0.
  gSeen = RunnerSeen();
  const TString odd(u"a b; $(rm -rf x) \"q\"");
  const TDate date = TDate::FromFileTime(1234567);
  // The format has one letter for each value that follows, so the letters and the five values must
  // stay in step. A null message is accepted.
  EXPECT_EQ(TriggerScript(TString(u"Ev"), "test", nullptr, "psdie", 7, &odd, &date, -1063, 0), 0);
  SetScriptRunner(nullptr);
  EXPECT_EQ(gSeen.event.Str(), u"Ev");
  // The text with spaces, quotes and shell signs stays one argument, and the date arrives as its
  // file time in decimal.
  EXPECT_EQ(gSeen.args, (std::vector<std::u16string>{u"7", odd.Str(), u"1234567", u"-1063", u"0"}));
}

namespace {
// Recurses until the stack is nearly used: the depth reached. The frame is
// written after the call returns, so an optimiser cannot turn the call into a loop.
int Descend(int depth) {
  // Gives each level at least 1024 bytes of stack; volatile keeps the writes from being dropped.
  volatile char frame[1024];
  frame[0] = char(depth);
  if (StackOverflow()) return depth;
  const int reached = Descend(depth + 1);
  frame[1] = frame[0];
  return reached;
}
}  // namespace

// A walk on a thread of a known stack is stopped before the stack ends, and not at once.
TEST(StackTest, OverflowIsReportedBelowTheMargin) {
  EXPECT_FALSE(StackOverflow());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 2 MiB stack has room for at most 2048 frames of 1024 bytes, which is where the upper bound
  // on depth below comes from.
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_t t;
  // Static, because the thread function must be a lambda without captures to convert to the plain
  // function pointer that pthread_create takes. The join makes the value ready to read.
  static int depth = 0;
  ASSERT_EQ(pthread_create(&t, &attr, [](void*) -> void* {
    depth = Descend(0);
    return nullptr;
  }, nullptr), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GT(depth, 100);
  EXPECT_LT(depth, 2048);
}

// The environment's size limit is the least of the address-space and data limits
// set; a child process sets them, so this one keeps its own.
TEST(EnvSizeLimitTest, TheLeastLimitSetOrNone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changes only the soft limit and keeps the hard one. Asking for more than the hard limit
    // fails, and the child then exits with 2, which the parent turns into a skip.
    auto setSoft = [](int resource, rlim_t v) {
      rlimit l{};
      getrlimit(resource, &l);
      l.rlim_cur = v;
      return setrlimit(resource, &l) == 0;
    };
    const uint64_t tb = uint64_t(1) << 40;
    int failed = 0;
    if (!setSoft(RLIMIT_AS, RLIM_INFINITY) || !setSoft(RLIMIT_DATA, RLIM_INFINITY)) _exit(2);  // hard limits set
    // Each failed check sets its own bit, 1, 2 or 4, and the exit status adds 10: a failure of the
    // third check alone gives 14, clear of the 2 used for a skip.
    failed |= FootEnvSizeLimit() != 0;
    if (!setSoft(RLIMIT_DATA, rlim_t(3 * tb)) || !setSoft(RLIMIT_AS, rlim_t(5 * tb))) _exit(2);
    failed |= (FootEnvSizeLimit() != 3 * tb) << 1;
    // The address-space limit drops from 5 to 2 TiB and so falls below the data limit of 3 TiB:
    // now the other of the two must be chosen.
    if (!setSoft(RLIMIT_AS, rlim_t(2 * tb))) _exit(2);
    failed |= (FootEnvSizeLimit() != 2 * tb) << 2;
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test process.
    _exit(failed ? 10 + failed : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the hard limits are set";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  FootEnvSizeLimitOverride(1 << 20);
  EXPECT_EQ(FootEnvSizeLimit(), uint64_t(1) << 20);
  FootEnvSizeLimitOverride(-1);
}
