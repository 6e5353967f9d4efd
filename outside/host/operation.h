// Operation documents: a small text of the host's own asking for one operation on a
// storage set (a verify, a recatalog, a recreate from a data file whose catalog is
// lost, a snapshot retrieve, a snapshot's list of files), read by `kestrum --run` beside run documents. Its form:
// OPERATION.md.
#pragma once

#include <string>

constexpr char kOperationMagic[] = "kestrum operation 1";  // the first line

enum class OperationKind { Verify, Recatalog, Recreate, RetrieveSnapshot, List };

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
};

// True when text's first line makes it an operation document: "kestrum operation"
// and a version (which OperationParse checks).
bool OperationDocument(const std::string& text);
// Reads text as an operation document: true and *out, or false and *error ("line N:
// why", "missing key 'K'", or the seed file's whole-file errors). The first line is
// kOperationMagic; then the seed file's `key = value` lines (SEED.md), each key at
// most once, only those the operation takes.
bool OperationParse(const std::string& text, OperationPlan* out, std::string* error);
// The operation's name as the document gives it ("verify" ...).
std::string OperationName(OperationKind kind);
