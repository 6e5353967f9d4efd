// A seeded tree of files for the benchmarks. The same seed, size and file
// count build the same tree, byte for byte and name for name, on any machine:
// folders several deep, files from 0 bytes to a quarter of the total, a few
// sparse files, hard links and symbolic links, names with spaces and
// non-ASCII characters, half of the files random bytes, half text.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct TreeSpec {
  uint64_t seed = 1;
  uint64_t bytes = uint64_t(1) << 30;  // regular files' lengths, holes included
  unsigned files = 20000;              // regular files, links not counted
};

// The options of the benchmarks over a generated tree.
struct TreeBenchOptions {
  TreeSpec spec;
  int rounds = 5;
  std::string work, tree;  // where to work; an existing tree to use instead
};
// Takes option k with value v when it is --mib, --files, --seed, --rounds, --work
// or --tree: true, else false and nothing taken.
bool TakeTreeBenchOption(const std::string& k, const std::string& v, TreeBenchOptions* o);

// What a generated tree holds.
struct TreeFacts {
  unsigned folders = 0, files = 0, empty = 0, sparse = 0, hardLinks = 0, symlinks = 0;
  uint64_t bytes = 0;    // lengths of the regular files
  uint64_t largest = 0;  // the longest file's length
};

// Builds the tree described by spec in folder, which must not exist (its
// parent must). 0, or the errno of the failed step, named in *what.
int GenerateTree(const std::string& folder, const TreeSpec& spec, TreeFacts* facts,
                 std::string* what);

}  // namespace bench
