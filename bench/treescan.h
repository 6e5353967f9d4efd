// Lists a tree of files with what the tree tools compare: kind, length,
// times, mode, owner, extended attributes, link targets and contents' SHA-256.
// Reads go through O_NOATIME where allowed, so a scan leaves access times be.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct TreeEntry {
  std::string path;  // relative to the root, "." for the root itself
  struct stat st {};
  std::string target;                         // a symbolic link's
  std::map<std::string, std::string> xattrs;  // name to value, when asked for
  std::string sha;                            // regular files' SHA-256 in hex, when asked for
};

struct ScanOptions {
  bool hash = false;    // take each regular file's SHA-256
  bool xattrs = false;  // take the extended attributes
};

// Lists root and everything beneath it without following links, sorted by
// path (bytes). 0, or the errno of the failed step, named in *what.
int ScanTree(const std::string& root, const ScanOptions& options, std::vector<TreeEntry>* out,
             std::string* what);

// One of the kind words of the tree tools: "folder", "file", "symlink",
// "fifo", "chardev", "blockdev", "socket".
const char* KindName(mode_t mode);

}  // namespace bench
