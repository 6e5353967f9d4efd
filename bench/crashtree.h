// The trees of the crash trials: three versions of a small tree of files, each
// the one before with files changed, added and deleted, made byte for byte and
// time for time the same on every run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace bench {

struct FileSpec {
  uint64_t size = 0;
  uint64_t content = 0;  // the seed of its bytes
  int64_t mtime = 0;     // seconds
};

struct TreeSpec {
  std::set<std::string> folders;          // relative paths
  std::map<std::string, FileSpec> files;  // by relative path
  int version = 0;                        // folders' times follow it
};

constexpr int64_t kFirstTime = 1700000000;  // v1's times; each later version's a day on

// Tree version 1, 2 or 3: v1 44 files in six folders, three of them 300 KiB to
// 1 MiB; v2 and v3 each give files new contents of the same length and new lengths,
// add a folder and files and delete files; v3 deletes a folder with its files.
// Every new or changed file gets its version's times.
TreeSpec Version(int v);

// Writes the file path of spec (O_EXCL): text for ".txt", random bytes otherwise;
// its modification time spec's. False with *why when a step failed.
bool WriteFile(const std::string& path, const FileSpec& f, std::string* why);

// Makes folder (which must not exist, its parent must) holding the tree of spec,
// folders' times set last. False with *why when a step failed.
bool WriteTree(const std::string& folder, const TreeSpec& spec, std::string* why);

}  // namespace bench
