// What the benches built over the tests' window fixtures share: their command line, the
// fonts they draw with and the process's peak memory. Header-only: they link GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/benchrun.h"

namespace bench {

// The peak resident memory of this whole process, in KiB.
inline long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Reads "program [--rounds N] [--work FOLDER]" into *rounds and *work and the program's own
// path into *self, then runs the program's tests with the fonts of fontsConf (unless
// FONTCONFIG_FILE names others); 2, with the usage, for any other command line.
inline int WindowBenchMain(int argc, char** argv, const char* program, const char* fontsConf, int* rounds,
                           std::string* work, std::string* self) {
  *self = SelfPath(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) *rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--work" && i + 1 < argc) *work = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--work FOLDER]\n", program);
      return 2;
    }
  }
  if (!getenv("FONTCONFIG_FILE")) setenv("FONTCONFIG_FILE", fontsConf, 1);
  int gargc = 1;
  ::testing::InitGoogleTest(&gargc, argv);
  ::testing::GTEST_FLAG(brief) = true;
  return RUN_ALL_TESTS();
}

}  // namespace bench
