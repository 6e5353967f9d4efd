// Compares two trees of files and lists every difference, one line each:
//   missing P | extra P                      P only in A | only in B
//   kind P: file in A, fifo in B              and likewise size, mtime, atime,
//   mode, owner (uid:gid), target (a link's), device (major,minor)
//   data P: contents differ                   SHA-256 of equal-length files
//   xattr P: NAME only in A|only in B|differs user and other attributes
//   acl P: NAME ...                           system.posix_acl_* attributes
//   hardlink P, Q: linked in A, not in B      (or in B, not in A)
//   name P: restored as N                     flat: N is not P's name or a numbered form of it
//   rsrc P: resource forks differ             --mac: user.AFP_Resource (absent = empty)
//   finder P: Finder information differs      --mac: user.AFP_AfpInfo but bytes 8-11
//   created, locked P: X in A, Y in B         --mac-client: user.kestrum.mac
// Folders' own mode, owner, ACLs (access and default) and attributes are
// compared as files' are. Ignoring the kind "top" leaves out the tops' own
// metadata (never compared when flat); ignoring "folder" the folders' modes,
// owners, ACLs and attributes.
// Paths are relative to the trees' tops, "." the top itself; bytes below
// 0x20 show as \xNN. Access times are compared for files and folders only.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace bench {

struct TreeEntry;

struct CompareOptions {
  // B holds every non-folder entry of A in its top folder, matched by
  // contents and metadata; same names may carry "-N" or "_N" before the extension.
  bool flat = false;
  std::set<std::string> ignore;  // kind words of the lines above not to compare
  // Times are equal when they agree down to a multiple of this many nanoseconds
  // (100: a store that keeps tenths of a microsecond).
  long timeStep = 1;
  // A Mac folder against its restore: folders and files by name (a name the
  // Mac cannot hold matches its long form "<start>#<HEX><extension>"), and of
  // each only the data, the resource fork (user.AFP_Resource), the Finder
  // information (user.AFP_AfpInfo but its bytes 8-11) and the mtime in whole
  // seconds. macClient adds the creation date and lock bit (user.kestrum.mac)
  // and the privileges (permission bits, owner, group); the other two leave
  // out the icon location and the Finder flag bits 0 and 8.
  bool mac = false, macClient = false, macNoLocation = false, macNoFlagBits = false;
};

// Adds the kind words in list (comma-separated) to *kinds: false, naming
// the unknown word in *bad, when one is not a kind.
bool ParseKinds(const std::string& list, std::set<std::string>* kinds, std::string* bad);

// Compares tree a with tree b: 0 when equal, 1 when lines were added to
// *lines, 2 when a tree could not be read (the step and error in *what).
int CompareTrees(const std::string& a, const std::string& b, const CompareOptions& options,
                 std::vector<std::string>* lines, std::string* what);

// Adds to *lines how entry y (from B) differs from entry x (from A) on its own,
// under x's path: the lines CompareTrees gives for that pair, hard links aside.
void CompareEntries(const TreeEntry& x, const TreeEntry& y, const CompareOptions& options,
                    std::vector<std::string>* lines);

}  // namespace bench
