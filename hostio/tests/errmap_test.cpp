/*
 * Checks how system errors become the library's own codes and which log lines that leaves, then
 * the fatal-code test, the block hash and the allocator. MapError returns a code and a flag, and
 * logs the mapping; MapAndLogErr goes on to log the caller's message at a level that follows from
 * the flag. The tests compare whole lists of recorded lines, so a missing, extra or reordered line
 * fails. The log sink and the allocation fault are shared state that a test has to put back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostio/errmap.h"
#include "hostio/pcstring.h"
#include "logsink.h"
#include "windows/windows.h"

using namespace hostio;

namespace {

struct Mapping {
  int winErr;
  int code;
  int flag;  // 0 logs at level 2, 1 at level 6, -1 not at all
};

// Every mapped Windows error with its system code and log flag.
const Mapping kMapped[] = {
    {24, -1010, 0}, {87, -1010, 1}, {160, -1010, 0}, {17, -1011, 0}, {144, -1011, 0},
    {1, -1012, 1}, {50, -1012, 1}, {174, -1012, 0}, {123, -1013, 1}, {154, -1013, 0},
    {206, -1013, 1}, {267, -1013, 0}, {1214, -1013, 0}, {1215, -1013, 0}, {1216, -1013, 0},
    {1217, -1013, 0}, {1218, -1013, 0}, {1315, -1013, 0}, {52, -1014, 0}, {995, -1015, 0},
    {1235, -1015, 0}, {1236, -1015, 0}, {1001, -1016, 0}, {5, -1017, 1}, {12, -1017, 0},
    {65, -1017, 0}, {86, -1017, 0}, {288, -1017, 0}, {1219, -1017, 1}, {1244, -1017, 1},
    {1245, -1017, 0}, {1312, -1017, 1}, {1323, -1017, 0}, {1324, -1017, 0}, {1325, -1017, 0},
    {1326, -1017, 1}, {1327, -1017, 0}, {1328, -1017, 0}, {1329, -1017, 0}, {1330, -1017, 0},
    {1331, -1017, 0}, {1793, -1017, 0}, {1909, -1017, 0}, {1917, -1017, 1},
    {int(0x80070005u), -1017, 1}, {1727, -1017, 1}, {8, -1018, 0}, {14, -1018, 0},
    {1130, -1018, 0}, {16, -1020, 0}, {32, -1020, 1}, {108, -1020, 0}, {142, -1020, 0},
    {170, -1020, 0}, {2404, -1020, 0}, {1230, -1020, 0}, {111, -1021, 0}, {232, -1022, 0},
    {80, -1023, 1}, {183, -1023, 1}, {1316, -1023, 0}, {18, -1024, -1}, {259, -1024, -1},
    {234, -1025, 1}, {1814, -1026, 1}, {28, -1050, 0}, {61, -1051, 0}, {62, -1051, 0},
    {1797, -1052, 0}, {1798, -1052, 0}, {1801, -1052, 0}, {1905, -1052, 0}, {6, -1100, 0},
    {2, -1101, 1}, {3, -1101, 1}, {161, -1101, 1}, {15, -1102, 0}, {20, -1102, 0},
    {55, -1102, 0}, {107, -1102, 0}, {1200, -1102, 1}, {19, -1103, 1}, {21, -1104, 1},
    {25, -1105, 0}, {131, -1105, 0}, {132, -1105, 0}, {27, -1106, 0}, {30, -1107, 0},
    {1012, -1107, 0}, {29, -1108, 0}, {1013, -1108, 0}, {110, -1109, 0}, {1011, -1109, 0},
    {31, -1110, 1}, {1122, -1110, 0}, {1123, -1110, 0}, {1124, -1110, 0}, {1125, -1110, 0},
    {1126, -1110, 0}, {1127, -1110, 0}, {1128, -1110, 0}, {33, -1111, 0}, {167, -1111, 0},
    {4, -1112, 0}, {36, -1112, 0}, {34, -1113, 0}, {38, -1114, 0}, {39, -1115, 0},
    {112, -1115, 1}, {53, -1116, 1}, {58, -1116, 0}, {59, -1116, 1}, {64, -1116, 0},
    {67, -1116, 1}, {70, -1116, 0}, {71, -1116, 0}, {72, -1116, 0}, {2250, -1116, 0},
    {1201, -1116, 0}, {1203, -1116, 1}, {1222, -1116, 1}, {1229, -1116, 0}, {1231, -1116, 0},
    {1232, -1116, 0}, {1233, -1116, 0}, {1234, -1116, 0}, {82, -1118, 0}, {145, -1119, 1},
    {266, -1120, 0}, {1005, -1121, 1}, {1392, -1123, 1}, {1393, -1123, 0}, {13, -1124, 1},
};

// n with "," between groups of three digits, as "%d" prints it.
std::string Grouped(int n) {
  // Widened before the minus sign, since negating the smallest int would overflow. The table's
  // 0x80070005 is negative as an int and comes out as -2,147,024,891.
  std::string digits = std::to_string(n < 0 ? -(long long)n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The Windows error is grouped but the code is not: 1214 appears as "1,214" beside a plain -1013.
std::string MappedLine(int winErr, int code) {
  return "MapError: mapped Windows error " + Grouped(winErr) + " to " +
         std::to_string(code) + "\n";
}

TEST(ErrMapTest, EveryMappedErrorAndTheLinesItLogs) {
  ScopedLogSink sink;
  for (const Mapping& m : kMapped) {
    SCOPED_TRACE(m.winErr);
    // Installing again starts an empty record, so each comparison sees the lines of one call.
    logsink::Install();
    // 99 is no valid flag, so a call that fails to set it is noticed.
    int flag = 99;
    EXPECT_EQ(MapError(m.winErr, 0, &flag), m.code);
    EXPECT_EQ(flag, m.flag);
    EXPECT_EQ(logsink::Lines(), (std::vector<LogLine>{{7, MappedLine(m.winErr, m.code)}}));

    logsink::Install();
    EXPECT_EQ(MapAndLogErr(nullptr, "Copy failed", m.winErr), m.code);
    std::vector<LogLine> want = {{7, MappedLine(m.winErr, m.code)}};
    // Errors 18 and 259 carry flag -1: the mapping line is still logged, the caller's message is
    // not.
    if (m.flag != -1)
      want.push_back({m.flag == 1 ? 6 : 2, "Copy failed, winerr " + std::to_string(m.winErr) +
                                               ", error " + std::to_string(m.code)});
    EXPECT_EQ(logsink::Lines(), want);
  }
}

TEST(ErrMapTest, UnmappedErrorsGiveMinus1001AtTheirLevel) {
  ScopedLogSink sink;
  const struct {
    int winErr, level;
  } cases[] = {{40, 6}, {1017, 6}, {1117, 6}, {1208, 6}, {2392, 6}, {99999, 2}, {7, 2}};
  // For an unmapped error the level applies to MapError's own line, which for mapped ones is
  // logged at 7. Level 6 goes with flag 1 and level 2 with flag 0.
  for (const auto& c : cases) {
    logsink::Install();
    int flag = 99;
    EXPECT_EQ(MapError(c.winErr, 0, &flag), -1001) << c.winErr;
    EXPECT_EQ(flag, c.level == 6 ? 1 : 0);
    EXPECT_EQ(logsink::Lines(),
              (std::vector<LogLine>{
                  {c.level, "MapError: unknown Windows error " + Grouped(c.winErr) + "\n"}}));
  }
}

TEST(ErrMapTest, ZeroMeansTheLastErrorAndOtherKinds) {
  ScopedLogSink sink;
  SetLastError(18);
  EXPECT_EQ(MapWindowsError(0), -1024);
  SetLastError(112);
  EXPECT_EQ(MapAndLogErr(nullptr, "Write", 0), -1115);
  // The line shows the error that was fetched, 112, not the 0 passed in. Its flag is 1, hence
  // level 6.
  EXPECT_EQ(logsink::Lines().back(), (LogLine{6, "Write, winerr 112, error -1115"}));

  logsink::Install();
  int flag = 99;
  // The second argument selects the kind of error. As kind 0, 5 would map to -1017; kind 1 has no
  // mapping for it and logs at level 2, and kind 2 gives 0 without a line.
  EXPECT_EQ(MapError(5, 1, &flag), -1001);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(logsink::Lines(), (std::vector<LogLine>{{2, "MapError: unknown CDL error 5\n"}}));
  logsink::Install();
  EXPECT_EQ(MapError(5, 2, &flag), 0);
  EXPECT_TRUE(logsink::Lines().empty());
}

TEST(ErrMapTest, MapAndLogErrNamesTheObject) {
  ScopedLogSink sink;
  // The accented letter is logged as the single byte E9.
  TPCString path(u"C:\\data\\caf\u00e9.txt");
  EXPECT_EQ(MapAndLogErr(&path, "Open failed", 1234567), -1001);
  EXPECT_EQ(logsink::Lines().back(),
            (LogLine{2, "Open failed, C:\\data\\caf\xe9.txt, winerr 1234567, error -1001"}));
}

TEST(ErrMapTest, NoSinkNoLines) {
  // Installing first empties the record, so lines left by an earlier test cannot spoil the check
  // after the sink is removed.
  logsink::Install();
  logsink::Remove();
  EXPECT_EQ(MapAndLogErr(nullptr, "quiet", 2), -1101);
  EXPECT_TRUE(logsink::Lines().empty());
}

TEST(ErrMapTest, FileFatalCodes) {
  for (int code : {-3100, -1122, -1121, -1115, -1113, -1112, -1108, -1103, -1102, -1018, -1010})
    EXPECT_EQ(FileFatal(code), 1) << code;
  // Several of these sit right beside fatal codes, such as -1114 between -1113 and -1115, so a
  // test by range would fail here.
  for (int code : {0, -1, -1001, -1101, -1114, -1116, -1017, -3101})
    EXPECT_EQ(FileFatal(code), 0) << code;
}

TEST(ErrMapTest, HashIsTheMsbFirstCrc) {
  const char* digits = "123456789";
  // These nine digits are the customary check input for CRCs; the result pins down polynomial, bit
  // order and start value together.
  EXPECT_EQ(PCHashBlock(reinterpret_cast<const unsigned char*>(digits), 9), 0x89A1897Fu);
  unsigned char none = 0;
  EXPECT_EQ(PCHashBlock(&none, 0), 1u);  // 0 is never answered
  const unsigned char a[] = {'a'};
  EXPECT_NE(PCHashBlock(a, 1), PCHashBlock(reinterpret_cast<const unsigned char*>("b"), 1));
}

TEST(ErrMapTest, AllocationIsZeroFilledAndGrowthToo) {
  auto* p = static_cast<unsigned char*>(MemAlloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  // Marks the whole block, so bytes 8 to 63, given up by the shrink, would show 0xCD if the growth
  // did not clear them.
  std::memset(p, 0xCD, 64);
  p = static_cast<unsigned char*>(MemRealloc(p, 8));  // shrink, then grow over the
  p = static_cast<unsigned char*>(MemRealloc(p, 4096));  // bytes given up
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0xCD);
  for (int i = 8; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  MemFree(p);
  MemFree(nullptr);
  EXPECT_EQ(MemAlloc(-1), nullptr);

  // The hook sees the requested size and a non-zero answer makes the allocation fail: 101 fails,
  // 100 passes. It stays in force until reset, so it is cleared before the test ends.
  HIOSetAllocFault([](size_t size) { return int(size > 100); });
  EXPECT_EQ(MemAlloc(101), nullptr);
  void* q = MemAlloc(100);
  EXPECT_NE(q, nullptr);
  // A failed growth leaves the old block with the caller, who still has to free it.
  EXPECT_EQ(MemRealloc(q, 200), nullptr);  // q is kept
  HIOSetAllocFault(nullptr);
  MemFree(q);
}

}  // namespace
