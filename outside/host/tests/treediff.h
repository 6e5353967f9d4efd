// The differences between a tree and its restored copy, as the tests judge them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/treecmp.h"

// Every difference between the two trees (times as the archive keeps them); flat:
// b holds every entry of a in its top folder; folders false: folders' own modes,
// owners, ACLs and attributes left out. A tree that cannot be read fails the test.
inline std::vector<std::string> Differences(const std::string& a, const std::string& b, bool flat = false,
                                            bool folders = true) {
  bench::CompareOptions o;
  o.flat = flat;
  o.timeStep = 100;
  o.ignore = {"atime"};  // the backup reads the source
  if (!folders) o.ignore.insert("folder");
  std::vector<std::string> lines;
  std::string what;
  EXPECT_NE(bench::CompareTrees(a, b, o, &lines, &what), 2) << what;
  return lines;
}
