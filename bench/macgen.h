// A seeded tree that a Mac volume can hold, for the simulated Mac client: names
// of at most 31 Mac Roman characters, forks and Finder information of every
// kind kept in the folder layer's extended attributes, dates in the Mac range,
// locked files and folders of other owners (TREETOOLS.md, treegen --mac).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct MacTreeSpec {
  uint64_t seed = 1;
  unsigned files = 20000;  // files in all, the folders' "Icon\r" files among them
  uint64_t bytes = 0;      // data forks in all; 0: 4 KiB a file
};

struct MacTreeFacts {
  unsigned folders = 0, files = 0, resourceForks = 0, locked = 0, aliases = 0, invisible = 0, icons = 0;
  unsigned colonNames = 0, spaceNames = 0, owned = 0;
  uint64_t bytes = 0;               // data forks
  std::vector<std::string> notes;   // what the file system or the user refused
};

// Builds the tree in folder, which must not exist (its parent must): 0, or the
// errno of the failed step, named in *what.
int GenerateMacTree(const std::string& folder, const MacTreeSpec& spec, MacTreeFacts* facts, std::string* what);

}  // namespace bench
