// Eight threads logging at once give whole lines with distinct numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "beaconcm/common.h"
#include "testutil.h"

namespace {

using LogThreadTest = BeaconTest;

TEST_F(LogThreadTest, EightThreadsGiveWholeNumberedLines) {
  // 3200 lines of under 100 bytes each stay well below the 1 MiB of the log file, so no line is
  // lost to its wrapping round.
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      char text[64];
      for (int i = 0; i < kLines; ++i) {
        snprintf(text, sizeof text, "thread %d line %d", t, i);
        // The thread number also goes in as the line number, so a line mixed from two threads
        // shows up as a mismatch.
        NetLog(text, 1, "BEACON/Worker", t);
      }
    });
  for (std::thread& th : threads) th.join();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::set<long> sequences;
  std::vector<int> next(kThreads, 0);  // each thread's lines keep their order
  long first = std::stol(lines[0]);
  for (const std::string& l : lines) {
    long seq = 0;
    int ticks = 0, line = 0, t = 0, i = 0;
    char tail[16] = {};
    ASSERT_EQ(sscanf(l.c_str(), "%ld, ticks: %d, %12[^,], line: %d, thread %d line %d", &seq,
                     &ticks, tail, &line, &t, &i),
              6)
        << l;
    EXPECT_STREQ(tail, "EACON/Worker");
    EXPECT_EQ(line, t);
    // Guards the index into next, since t was read from the file.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]++) << l;
    // sscanf ignores what follows the last number, so the whole line is built again and compared.
    EXPECT_EQ(l, std::to_string(seq) + ", ticks: " + std::to_string(ticks) +
                     ", EACON/Worker, line: " + std::to_string(t) + ", thread " + std::to_string(t) +
                     " line " + std::to_string(i));
    sequences.insert(seq);
  }
  // Numbered in file order without gaps or repeats.
  EXPECT_EQ(sequences.size(), lines.size());
  // The set drops repeats; with 3200 distinct numbers, a smallest of first and a largest of first
  // + 3199, none can be missing.
  EXPECT_EQ(*sequences.begin(), first);
  EXPECT_EQ(*sequences.rbegin(), first + long(lines.size()) - 1);
}

}  // namespace
