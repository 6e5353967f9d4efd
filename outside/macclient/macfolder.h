// A folder served as a Mac volume (MACFOLDER.md): catalog ids kept in the state
// folder by inode and generation, Mac names of at most 31 Mac Roman bytes, the
// Finder information, resource fork and Mac dates kept in extended attributes,
// and a folder's MacDirInfo record as it travels.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "macclient/macsession.h"

// Seconds between 1904-01-01 and 1970-01-01.
constexpr int64_t kMacEpochOffset = 2082844800;
constexpr uint32_t kMacRootId = 2;        // the volume's root folder
constexpr uint32_t kMacRootParentId = 1;  // the root's parent
constexpr uint32_t kMacFirstId = 16;      // the first id given to an item
constexpr size_t kMacNameMax = 31;        // bytes of a Mac name

// The extended attributes of the folder layer.
constexpr char kMacXattrResource[] = "user.AFP_Resource";
constexpr char kMacXattrInfo[] = "user.AFP_AfpInfo";
constexpr char kMacXattrDates[] = "user.kestrum.mac";
constexpr size_t kMacInfoSize = 60;   // the Finder information stream
constexpr size_t kMacDatesSize = 12;  // creation date, backup date, flags
constexpr uint32_t kMacDatesLocked = 0x1;

// Mac seconds (local time, since 1904) of a Unix time; a time out of the 32-bit
// range gives the nearest end and a log line when log is given.
uint32_t MacSecondsOfUnix(int64_t unixSeconds, MacLogFn log);

// Mac Roman bytes of UTF-8 text: false when a character is outside Mac Roman or
// the text is not UTF-8 (then *out holds '_' for each such character).
bool MacRomanOfUtf8(const std::string& utf8, std::string* out);
// UTF-8 text of Mac Roman bytes.
std::string Utf8OfMacRoman(const std::string& mac);
// Mac Roman bytes folded for a comparison that ignores case.
std::string MacFoldCase(const std::string& mac);

// The Mac name of a Linux name (':' shows as '/'): true when it fits as it is;
// false when it needs the long form (too long or outside Mac Roman).
bool MacNameOf(const std::string& linuxName, std::string* mac);
// The long form `<start>#<hex id><extension>`, at most 31 Mac Roman bytes.
std::string MacLongForm(const std::string& linuxName, uint32_t id);

// user.kestrum.mac as fields.
struct MacDates {
  uint32_t created = 0, backup = 0, flags = 0;
};
// The 12 bytes of user.kestrum.mac and back (false for another size).
std::string MacDatesBytes(const MacDates& d);
bool MacDatesParse(const std::string& bytes, MacDates* d);

// One entry of a folder as the Mac sees it.
struct MacEntry {
  std::string linuxName, macName;  // macName in Mac Roman
  uint32_t id = 0;
  bool folder = false;
  struct stat st {};  // the entry itself (a symbolic link is not followed)
};

// Whether a Linux name may be taken beneath a folder: not empty, ".", ".." and
// without '/' or byte 0.
bool MacNameSafe(const std::string& name);
// The folder at rel ("" the root, else "a/b") beneath root, opened component by
// component without following a symbolic link: a descriptor, or -errno
// (-ELOOP or -ENOTDIR where a link or a file stands, -EINVAL for a bad name).
int MacOpenFolder(const std::string& root, const std::string& rel);
// The names of an open folder but "." and "..", sorted: 0 or errno.
int MacReadNames(int dirfd, std::vector<std::string>* names);

// Size of MacDirInfo on the wire.
constexpr size_t kMacDirInfoSize = 136;

// One volume's folder and its id table. Each call takes the table's lock (an
// flock on `lock` in the volume's state folder) for its whole length, so the
// links' processes share the table; an object is used by one thread.
class MacFolder {
 public:
  // root: the served folder; state: the volume's state folder (made when
  // missing); volumeName: the root's Mac name (Mac Roman).
  MacFolder(std::string root, std::string state, std::string volumeName, MacLogFn log);
  ~MacFolder();
  MacFolder(const MacFolder&) = delete;
  MacFolder& operator=(const MacFolder&) = delete;

  // Takes the table's lock until Release, so that the calls between share one
  // load and one save (other processes wait meanwhile): 0 or errno.
  int Hold();
  // Saves a changed table and lets the lock go: 0 or errno.
  int Release();

  // The catalog id of the item at rel ("" the root, else "a/b"): 0 or errno.
  int IdOf(const std::string& rel, uint32_t* id);
  // The relative path of an id: 0, ENOENT when no item has it any more, or errno.
  int PathOf(uint32_t id, std::string* rel);
  // As PathOf, and the folder there opened as MacOpenFolder opens it: its
  // descriptor (the caller's to close), or -errno (-ENOENT: no item has the id).
  int OpenFolderOf(uint32_t id, std::string* rel);
  // The entries of the folder at rel, sorted by Linux name, with their Mac
  // names: the first of names equal but for case keeps its name, the others
  // and names the Mac cannot hold take the long form. 0 or errno.
  int List(const std::string& rel, std::vector<MacEntry>* out);
  // As List, for the folder at rel already open as dirfd; id, when not 0, is
  // the folder's id as PathOf found it.
  int ListAt(int dirfd, const std::string& rel, std::vector<MacEntry>* out, uint32_t id = 0);
  // The entry named mac (ignoring case, the long form too) of the folder at rel,
  // open as dirfd, whose id is id: the first List would show under that name.
  // 0, ENOENT when none has it, or errno.
  int Find(int dirfd, const std::string& rel, uint32_t id, const std::string& mac, MacEntry* out);
  // Likewise the entry whose Linux name is linuxName.
  int FindLinux(int dirfd, const std::string& rel, uint32_t id, const std::string& linuxName, MacEntry* out);
  // The MacDirInfo (136 bytes, big-endian) of the folder with id: a Mac OS code
  // (0, -120 no such folder, or the code of the system's error); the record's
  // result field holds the same code.
  int32_t DirInfo(uint32_t id, std::string* record);

  const std::string& root() const { return root_; }

 private:
  struct Key {
    uint64_t inode;
    uint32_t generation;
    bool operator<(const Key& o) const { return std::tie(inode, generation) < std::tie(o.inode, o.generation); }
  };
  struct Item {
    Key key;
    uint32_t parent;
    std::string name;  // the Linux name last seen
  };
  class Locked;

  // A folder's entries as its last listing found them, kept while an inotify
  // watch tells of no change to its names; what changed is read again before
  // the next use.
  struct Indexed {
    std::string linuxName;
    Key key;
    uint32_t id;
    bool folder;
    bool plain;           // the Linux name fits as a Mac name
    std::string mac;      // the Linux name in Mac Roman (plain only)
    std::string fold;     // mac folded
    std::string macName;  // as List names it
  };
  struct FolderIndex {
    uint64_t dev = 0, inode = 0;  // the folder itself
    int watch = -1;
    bool stale = false;             // to be listed again whole
    std::vector<Indexed> entries;   // sorted by Linux name
    std::set<std::string> touched;  // names changed since
    std::unordered_map<std::string, size_t> byFold;  // folded Mac name: the first entry of it
    uint64_t used = 0;
  };
  static constexpr size_t kMaxIndexes = 64;

  int Load();
  int Save();
  int KeyOf(const std::string& rel, Key* key, bool* folder);
  int KeyAt(int dirfd, const std::string& name, Key* key, struct stat* st);
  int IdChild(const Key& key, uint32_t parent, const std::string& name, uint32_t* id);
  int ListAtLocked(int dirfd, const std::string& rel, std::vector<MacEntry>* out, uint32_t id = 0);
  int IdLocked(const std::string& rel, uint32_t* id);
  // The path of id: where the table last saw it when every item on it is
  // there (Direct), else as Traced finds it. 0 or errno.
  int PathLocked(uint32_t id, std::string* rel);
  // Its parent's path and its name when the item is there, else a walk.
  int Traced(uint32_t id, std::string* rel, int depth);
  int Walk(uint32_t id, std::string* rel);
  bool Direct(uint32_t id, std::string* rel, int* dirfd = nullptr);
  int ListLocked(const std::string& rel, std::vector<MacEntry>* out);
  int FindLocked(int dirfd, const std::string& rel, uint32_t id, const std::string& name, bool byMac, MacEntry* out);
  int Refresh(int dirfd, uint32_t parent, FolderIndex* index);
  int Lookup(int dirfd, uint32_t parent, const FolderIndex& index, const std::string& name, bool byMac, MacEntry* out);
  FolderIndex* Watch(int dirfd, uint32_t id);
  static Indexed MakeIndexed(const std::string& linuxName, const Key& key, uint32_t id, bool folder);
  static void NameAll(std::vector<Indexed>* entries, std::unordered_map<std::string, size_t>* byFold);
  void Drain();
  void DropIndex(uint32_t id);
  void DropIndexes();

  std::string root_, state_, volumeName_;
  MacLogFn log_;
  uint32_t next_ = kMacFirstId;
  std::map<uint32_t, Item> items_;  // by id; guarded by the table's flock
  std::map<Key, uint32_t> ids_;
  bool dirty_ = false;
  std::unique_ptr<Locked> held_;  // the lock between Hold and Release
  std::string loaded_;  // the stamp of the id file the table was read from or saved to; empty: none
  bool Stamp(std::string* out) const;
  // The folder indexes, by folder id; each is reached by its inotify watch.
  // Guarded like the table (one thread, under the table's flock).
  int notify_ = -1;  // the inotify instance; -1 none yet, -2 none to be had
  std::map<uint32_t, FolderIndex> indexes_;
  std::map<int, uint32_t> watches_;  // watch: folder id
  uint64_t uses_ = 0;
};

// The id table's bytes (MACFOLDER.md) and back: false for another form.
struct MacIdEntry {
  uint64_t inode;
  uint32_t generation, id, parent;
  std::string name;
};
std::string MacIdTableBytes(uint32_t next, const std::vector<MacIdEntry>& entries);
bool MacIdTableParse(const std::string& bytes, uint32_t* next, std::vector<MacIdEntry>* entries);
