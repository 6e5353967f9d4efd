// Operation documents: a small text of the host's own asking for one operation on a
// storage set (a verify, a recatalog, a recreate from a data file whose catalog is
// lost, a snapshot retrieve, a snapshot's list of files, a restore of a snapshot) or on
// several (a retrieve of picked files), read by `kestrum --run` beside run documents.
// Its form: OPERATION.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char kOperationMagic[] = "kestrum operation 1";  // the first line

enum class OperationKind { Verify, Recatalog, Recreate, RetrieveSnapshot, List, Restore, Retrieve };

// A session's local time, to the second.
struct OperationTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct OperationPlan {
  OperationKind kind = OperationKind::Verify;
  std::string set;         // the storage set's name (all but recreate)
  std::string setFile;     // recreate: the file set's data file (absolute)
  bool latest = false;     // retrieve snapshot, list: the set's latest session
  OperationTime session;   // retrieve snapshot, list, when not latest: the session's local time
  std::string output;      // list: the file the lines go to (absolute)
  // restore, retrieve
  std::vector<std::string> sets;   // retrieve: the storage sets, in the order given (restore: set alone)
  std::vector<std::string> files;  // retrieve: the patterns picking the files (a name, or a path with '/')
  std::string destination;         // the folder written into (absolute)
  int32_t mode = 2;                // 0 replace, 1 update, 2 new folder, 3 flat
  bool minimalFolders = false;     // retrieve: only the folders that lead to a picked file
};

// True when text's first line makes it an operation document: "kestrum operation"
// and a version (which OperationParse checks).
bool OperationDocument(const std::string& text);
// Reads text as an operation document: true and *out, or false and *error ("line N:
// why", "missing key 'K'", or the seed file's whole-file errors). The first line is
// kOperationMagic; then the seed file's `key = value` lines (SEED.md), each key at
// most once (a retrieve's `set` and `files` may repeat), only those the operation takes.
bool OperationParse(const std::string& text, OperationPlan* out, std::string* error);
// The operation's name as the document gives it ("verify" ...).
std::string OperationName(OperationKind kind);
