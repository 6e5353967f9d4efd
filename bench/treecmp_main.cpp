// Compares two trees and prints every difference (treecmp.h lists the lines).
//   treecmp A B [--flat] [--ignore KIND[,KIND...]] [--time-step NS] [--quiet]
//   treecmp A B --mac [--mac-client] [--mac-no-location] [--mac-no-flag-bits] ...
// Exit status: 0 equal, 1 different, 2 error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/treecmp.h"

namespace {

// Returns the error status, so a caller can print the help and leave main in one statement.
int Usage() {
  std::fprintf(stderr,
               "usage: treecmp A B [--flat] [--ignore KIND[,KIND...]] [--time-step NS] [--quiet]\n"
               "       treecmp A B --mac [--mac-client] [--mac-no-location] [--mac-no-flag-bits]\n"
               "               [--ignore KIND[,KIND...]] [--quiet]\n"
               "kinds: missing extra kind size data mtime atime mode owner xattr acl target "
               "device hardlink name top folder rsrc finder created locked\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> trees;
  bench::CompareOptions options;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--flat") {
      options.flat = true;
    } else if (arg == "--mac") {
      options.mac = true;
    } else if (arg == "--mac-client") {
      // Turns on the Mac comparison too, so --mac need not be given with it.
      options.mac = options.macClient = true;
    } else if (arg == "--mac-no-location") {
      options.macNoLocation = true;
    } else if (arg == "--mac-no-flag-bits") {
      options.macNoFlagBits = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--time-step" && i + 1 < argc) {
      char* end = nullptr;
      options.timeStep = std::strtol(argv[++i], &end, 10);
      // Rejects trailing characters ("10x") and, as strtol gives 0 for it, an empty value. The
      // upper limit is one second: at that step the nanoseconds no longer count.
      if (!end || *end || options.timeStep < 1 || options.timeStep > 1000000000) return Usage();
    } else if (arg == "--ignore" && i + 1 < argc) {
      std::string bad;
      // The kinds gather in one set, so a repeated --ignore adds to the earlier ones.
      if (!bench::ParseKinds(argv[++i], &options.ignore, &bad)) {
        std::fprintf(stderr, "treecmp: unknown kind '%s'\n", bad.c_str());
        return Usage();
      }
    } else if (arg.rfind("--", 0) == 0 || trees.size() == 2) {
      // Also reached by a --time-step or --ignore that comes last without its value, and by a
      // third path.
      return Usage();
    } else {
      trees.push_back(arg);
    }
  }
  // Checked after the loop so that the options may come in any order.
  if (trees.size() != 2 || (options.mac && options.flat) ||
      (!options.mac && (options.macNoLocation || options.macNoFlagBits)))
    return Usage();
  std::vector<std::string> lines;
  std::string what;
  int result = bench::CompareTrees(trees[0], trees[1], options, &lines, &what);
  if (result == 2) {
    std::fprintf(stderr, "treecmp: %s\n", what.c_str());
    return 2;
  }
  // Quiet drops the lines and the count; errors have already been printed above.
  if (quiet) return result;
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  // The count goes to stderr, which leaves stdout with the difference lines alone.
  if (result) std::fprintf(stderr, "treecmp: %zu differences\n", lines.size());
  return result;
}
