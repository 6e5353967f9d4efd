// Builds a seeded tree in a new folder and prints what it holds, or changes one.
//   treegen FOLDER [--mib N] [--files N] [--seed N]   the benchmarks' tree
//                                                     (default: 1024 MiB, 20000 files, seed 1)
//   treegen --sample FOLDER [--seed N] [--mib N]      the sample tree (largest file N MiB, default
//   8) treegen --change FOLDER --seed N                  the incremental change of a tree
//   treegen --mac FOLDER [--files N] [--mib N] [--seed N]  a tree a Mac volume can hold
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/macgen.h"
#include "bench/sample.h"
#include "bench/treegen.h"

namespace {

// Returns the exit status for a usage error, 2, so that a caller can tell it from the 1 of Failed.
// Returning it lets main print the text and leave in one expression.
int Usage() {
  std::fprintf(stderr,
               "usage: treegen FOLDER [--mib N] [--files N] [--seed N]\n"
               "       treegen --sample FOLDER [--seed N] [--mib N]\n"
               "       treegen --change FOLDER --seed N\n"
               "       treegen --mac FOLDER [--files N] [--mib N] [--seed N]\n");
  return 2;
}

// err must be an errno value, because strerror turns it into words; what names the step that
// failed. The message goes to stderr, so stdout carries nothing but the summary of a run that
// succeeded.
int Failed(int err, const std::string& what) {
  std::fprintf(stderr, "treegen: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

// uint64_t is unsigned long on some 64-bit platforms and unsigned long long on others. The cast
// gives %llu the exact type it needs on both, since printf does not convert its arguments.
unsigned long long Llu(uint64_t v) { return static_cast<unsigned long long>(v); }

// Like Change and Mac, turns the library's answer into an exit status: 0 from the generator means
// success, and a nonzero errno goes to Failed together with the step in what. The facts are
// printed only after success.
int Sample(const char* folder, const bench::SampleSpec& spec) {
  bench::SampleFacts f;
  std::string what;
  if (int err = bench::GenerateSample(folder, spec, &f, &what)) return Failed(err, what);
  std::printf(
      "%s: %llu bytes in %u files (largest %llu, %u at record-size boundaries, %u sparse, "
      "%u read-only), %u folders (%u empty), %u hard links, %u symbolic links, %u FIFOs, "
      "%u long, %u forbidden and %u case-only names, %u extended attributes, %u ACLs, "
      "%u other owners\n",
      folder, Llu(f.bytes), f.files, Llu(f.largest), f.boundaryFiles, f.sparse, f.readOnly,
      f.folders, f.emptyFolders, f.hardLinks, f.symlinks, f.fifos, f.longNames, f.forbiddenNames,
      f.caseSiblings, f.xattrs, f.acls, f.owned);
  // Notes follow the summary one to a line and do not change the exit status, which stays 0.
  for (const std::string& note : f.notes) std::printf("note: %s\n", note.c_str());
  return 0;
}

// The facts cover this one change, not the whole tree. Both names of the renamed folder are
// printed, so the line alone tells what moved.
int Change(const char* folder, uint64_t seed) {
  bench::ChangeFacts f;
  std::string what;
  if (int err = bench::ChangeSample(folder, seed, &f, &what)) return Failed(err, what);
  std::printf(
      "%s: %u files rewritten at the same length, %u resized, %u with a new time only; "
      "%u added, %u deleted; folder '%s' renamed '%s'\n",
      folder, f.rewritten, f.resized, f.touched, f.added, f.deleted, f.renamedFrom.c_str(),
      f.renamedTo.c_str());
  return 0;
}

// Takes the spec whole, as Sample does, because main has already put the options into it.
int Mac(const char* folder, const bench::MacTreeSpec& spec) {
  bench::MacTreeFacts f;
  std::string what;
  if (int err = bench::GenerateMacTree(folder, spec, &f, &what)) return Failed(err, what);
  std::printf(
      "%s: %llu bytes of data forks in %u files (%u resource forks, %u locked, %u aliases, "
      "%u invisible, %u custom icons), %u folders (%u of other owners), %u names with a Mac '/', "
      "%u with trailing spaces\n",
      folder, Llu(f.bytes), f.files, f.resourceForks, f.locked, f.aliases, f.invisible, f.icons, f.folders,
      f.owned, f.colonNames, f.spaceNames);
  for (const std::string& note : f.notes) std::printf("note: %s\n", note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // In the plain form this first argument is the folder itself; only the three exact words below
  // make it a mode.
  std::string mode = argv[1];
  bool sample = mode == "--sample", change = mode == "--change", mac = mode == "--mac";
  int first = sample || change || mac ? 3 : 2;  // the first option
  // Options come in pairs, so an odd number of arguments after the folder is an error. With
  // "--sample DIR --seed 7", argc is 5 and first is 3, which leaves 2: one pair. "DIR --seed"
  // leaves 3 - 2 = 1 and is refused. The test of argc also guarantees that argv[first - 1] exists.
  if (argc < first || (argc - first) % 2 != 0) return Usage();
  const char* folder = argv[first - 1];
  // This also catches an unknown mode: "--help" alone is taken for the plain form's folder and
  // ends here, before anything is created.
  if (folder[0] == '-') return Usage();  // an option where the folder goes
  bench::TreeSpec spec;
  bench::SampleSpec sampleSpec;
  bench::MacTreeSpec macSpec;
  // Records that --seed was given, which the value cannot show, since the specs have a seed of
  // their own by default.
  bool seeded = false;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    // Each value goes into every spec that has such a field, and the mode later picks the one spec
    // it uses. The byte counts take MiB shifted by 20, so --mib 8 becomes 8388608, while the
    // sample's spec keeps the plain 8. An option that the mode does not use falls through to the
    // error instead of being ignored.
    if (k == "--seed")
      spec.seed = sampleSpec.seed = macSpec.seed = v, seeded = true;
    else if (k == "--mib" && !change)
      spec.bytes = macSpec.bytes = v << 20, sampleSpec.mib = unsigned(v);
    else if (k == "--files" && !sample && !change)
      spec.files = macSpec.files = unsigned(v);
    else
      return std::fprintf(stderr, "treegen: unknown option %s\n", k.c_str()), Usage();
  }
  if (sample) return Sample(folder, sampleSpec);
  if (mac) return Mac(folder, macSpec);
  // A change has no default seed: without --seed this is a usage error, and the tree is left
  // untouched.
  if (change) return seeded ? Change(folder, sampleSpec.seed) : Usage();
  bench::TreeFacts f;
  std::string what;
  if (int err = bench::GenerateTree(folder, spec, &f, &what)) return Failed(err, what);
  std::printf(
      "%s: %llu bytes in %u files (largest %llu, %u empty, %u sparse), %u folders, "
      "%u hard links, %u symbolic links\n",
      folder, Llu(f.bytes), f.files, Llu(f.largest), f.empty, f.sparse, f.folders, f.hardLinks,
      f.symlinks);
  return 0;
}
