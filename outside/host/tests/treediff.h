// The differences between a tree and its restored copy, as the tests judge them.
#pragma once

#include <filesystem>
#include <set>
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

// A restore of only the files kept ("/a/b" below a's top) into b: each of them is
// there as in a, and every other difference is an entry of a missing from b.
inline void ExpectRestoredOnly(const std::string& a, const std::string& b, const std::set<std::string>& kept) {
  for (const std::string& f : kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(b + f))) << f;
  for (const std::string& l : Differences(a, b)) {
    EXPECT_TRUE(l.starts_with("missing ")) << l;
    EXPECT_EQ(kept.count("/" + l.substr(8)), 0u) << l;
  }
}
