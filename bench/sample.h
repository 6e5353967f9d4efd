// The sample tree of the end-to-end runs: a seeded tree that holds every kind
// of entry a backup and restore must carry, and a seeded change of it for an
// incremental run. The same seed builds the same tree, name for name and byte
// for byte, with the same times, modes and attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct SampleSpec {
  uint64_t seed = 1;
  unsigned mib = 8;  // the big files: the largest is this many MiB (from 3 up, the largest of all)
};

// What a sample tree holds.
struct SampleFacts {
  unsigned folders = 0, emptyFolders = 0, files = 0, boundaryFiles = 0, hardLinks = 0, symlinks = 0,
           fifos = 0, sparse = 0, readOnly = 0, forbiddenNames = 0, caseSiblings = 0, longNames = 0,
           xattrs = 0, acls = 0, owned = 0;
  uint64_t bytes = 0, largest = 0;  // regular files' lengths, holes included
  std::vector<std::string> notes;   // kinds left out, and why
};

// Builds the sample tree in folder, which must not exist (its parent must).
// Kinds the file system or the user's rights refuse (attributes, ACLs,
// owners) are left out with a note. 0, or the errno of the failed step,
// named in *what.
int GenerateSample(const std::string& folder, const SampleSpec& spec, SampleFacts* facts,
                   std::string* what);

// What a change did.
struct ChangeFacts {
  unsigned rewritten = 0;  // same length, new contents and time
  unsigned resized = 0;    // new length, contents and time
  unsigned touched = 0;    // new time only
  unsigned added = 0, deleted = 0;
  std::string renamedFrom, renamedTo;  // the folder renamed, relative to the top
};

// Changes the tree in folder as an incremental backup must notice: 5% of the
// regular files get new contents or times, 200 files are added and 200
// deleted, and one folder is renamed. The same seed on the same tree makes
// the same change. 0, or the errno of the failed step, named in *what
// (EINVAL when the tree has too few files).
int ChangeSample(const std::string& folder, uint64_t seed, ChangeFacts* facts, std::string* what);

}  // namespace bench
