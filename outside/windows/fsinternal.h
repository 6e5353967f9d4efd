// Shared state of the file layer: the drive table, the open-file table and
// the calls its parts (drives, resolution, opens, entries, listings,
// attributes and times) use from one another. Lock not held unless named.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "windows/internal.h"
#include "windows/winfiles.h"

namespace winimpl {

constexpr const char* kAttrName = "user.kestrum.attr";
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns

struct OpenEntry {
  uintptr_t id;
  DWORD access, share;
};

struct Lock {
  uintptr_t owner;
  uint64_t off, len;
};

struct FileObj : Object {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  DWORD access = 0;
  DWORD serial = 0;
  uint64_t pos = 0;  // where ReadFile and WriteFile go next (the descriptor's own is not used)
  std::string path;
  bool deleteOnClose = false, isDir = false;
  bool pipe = false;  // one end of an anonymous pipe
  bool created = false;  // this open made the file
  // The file's status as the open saw it, for the first use that asks while
  // nothing through the handle has changed it since (fresh).
  struct stat seen {};
  bool seenFresh = false;
  bool modePending = false;  // made at 0600 for a restore: the usual mode at close
  bool pathOnly = false;  // a link or special file: the entry itself, never its data
  // A file or folder opened for its attributes only: fd is its path-only pin,
  // opened for reading when a call needs more (OpenFileOf).
  bool attrOnly = false;
  bool unnamed = false;   // made without a name; name is where it is meant to go
  // For a path-only or delete-on-close handle: its folder and its name there.
  int dir = -1;
  int shareFd = -1;  // a write-only handle's readable twin, holding its share locks
  std::string name;
  FileObj() : Object(kFile) {}
  ~FileObj() override;
};

struct FsState {
  std::mutex mu;
  bool loaded = false;
  std::vector<WinDrive> drives;
  std::set<std::u16string> noMedia;  // folded roots of letters without media
  std::string stateFolder;
  int biasMinutes = 0;
  std::map<std::pair<dev_t, ino_t>, std::vector<OpenEntry>> open;
  std::map<std::pair<dev_t, ino_t>, std::vector<Lock>> locks;
  std::map<std::string, std::pair<DWORD, int>> inject;
  struct RebootMove {
    std::string from, to;  // to empty: delete
    bool replace;
  };
  std::vector<RebootMove> rebootMoves;
};

// The file layer's state (drives.cpp); never destroyed.
FsState& Fs();

template <typename T>
T Err(DWORD code, T fail) {
  SetLastError(code);
  return fail;
}

// ---- Drives (drives.cpp) ----

// The root of a drive, folded for lookups: letters upper-case, shares lower.
std::u16string FoldRoot(std::u16string r);
// Whether two roots name one volume (FoldRoot of each is the same).
bool SameRoot(std::u16string_view a, std::u16string_view b);
// Loads the drive table once: the saved one, else one drive per mount. Fs().mu held.
void LoadDrivesLocked(FsState& s);
// Fills the computed facts of a drive once: file-system name and serial.
void Complete(WinDrive& d);
// True when the letter root has no media. Fs().mu held.
bool NoMediaLocked(const FsState& s, const std::u16string& root);
// The drive letter of a root ("X:"), or 0 for a share.
char16_t LetterOf(const std::u16string& root);
// Replaces file with bytes: written to a new file, synced, then renamed over
// it, so a crash or a full disk leaves the old contents or the new, whole.
// False with errno set.
bool SaveAtomically(const std::string& file, const std::string& bytes);
// The state folder, empty for none.
std::string StateFolder();
// Bytes as the state files' hex: two lower-case digits a byte, "-" for none.
std::string Hex(const void* data, size_t n);
// The bytes of a Hex text; false for anything else.
bool Unhex(const std::string& h, std::string* out);

// ---- Resolution beneath a drive (resolve.cpp) ----

// True (with the last error set) when a failure was injected for call.
bool Injected(const char* call);
// The Windows error for an errno.
DWORD MapErrno(int e);

struct Resolved {
  WinDrive drive;
  std::string path;                // the Linux path
  std::vector<std::string> parts;  // its names below the drive's folder
  bool isRoot = false;
};

// An entry beneath a drive, named in its folder: every name call acts on it
// through dir with the *at calls, never by re-walking a path.
struct Beneath {
  int dir = -1;      // the parent folder (for the drive's folder: itself)
  std::string name;  // "." for the drive's folder
  Beneath() = default;
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;
  ~Beneath();
};

// Splits a Windows path into its drive and Linux path. Wildcards are allowed
// in the last component only when pattern is given (it receives that component).
bool Resolve(const char16_t* p, Resolved* r, DWORD* err, std::u16string* pattern = nullptr);
// The common start of a path call: an injected failure, then the path resolved.
// False with the last error set when the call must fail.
bool BeginPathCall(const char* call, const char16_t* path, Resolved* r);
// Opens the folder holding r's entry, component by component beneath the
// drive's folder (openat2, never through a symbolic link, nor above the
// drive), with no limit on depth. False with errno set.
bool OpenParent(const Resolved& r, Beneath* b);
// The entry parts[0, count) beneath the drive's folder (with none, that
// folder), through no symbolic link, the last one opened with flags (and
// mode, when they create it), in as few walks as the length of its path
// allows; -1 with errno set.
int OpenBeneath(const WinDrive& d, const std::vector<std::string>& parts, size_t count, int flags,
                mode_t mode = 0);
// The Windows error for a parent folder that could not be opened: 3 when it
// is missing, not a folder or a link.
DWORD ParentErr(int e);
// BeginPathCall, then OpenParent; false with the last error set.
bool BeginEntryCall(const char* call, const char16_t* path, Resolved* r, Beneath* b);
// An entry held by a path-only descriptor (never through a link) and stat'ed
// through it; ok() false with errno set when it cannot be.
struct Pinned {
  int fd = -1;
  struct stat st {};
  Pinned() = default;
  // The entry name in folder dir.
  Pinned(int dir, const std::string& name) { Pin(dir, name); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned();
  bool ok() const { return fd >= 0; }
  // Holds the entry name in folder dir instead; false with errno set.
  bool Pin(int dir, const std::string& name);
  // Holds the entry parts (at least one) beneath the drive's folder instead,
  // walked as OpenParent walks; false with errno set.
  bool Pin(const WinDrive& d, const std::vector<std::string>& parts);
  // Holds the path-only descriptor opened (-1: none) instead; false with errno set.
  bool Take(int opened);
};
// Pins r's entry, in one walk when it can; when that fails, its folder is
// walked to, so the error is the failing step's (3 for the folder; 2 for a
// missing entry in a folder that is there; else the entry's own, pinned again
// through its folder). False with the last error set.
bool PinEntry(const Resolved& r, Pinned* e);
// The path of descriptor fd through /proc, with name below it when given:
// reaches the entry fd pins, or name in the folder fd pins, whatever has
// moved since.
std::string ProcPath(int fd, const std::string& name = "");

// ---- Opens (files.cpp) ----

// The open file behind h, or null.
std::shared_ptr<FileObj> FileOf(HANDLE h);
// The descriptor of f to read or change it through: for a handle opened for
// attributes only, the file opened for reading now in place of its pin. -1
// with the last error set.
int ReadableFd(FileObj& f);
// True when the file st may be deleted or renamed: every open handle shares delete.
bool DeleteAllowed(const struct stat& st);
// Takes the share locks of an open with (access, share) on fd (open for reading) and
// checks them against every other open of the file, in any process: 0, or
// ERROR_SHARING_VIOLATION (no lock kept) or another error.
DWORD TakeShareLocks(int fd, DWORD access, DWORD share);

// ---- Entries (entries.cpp) ----

// Renames from (in fromDir) to to (in toDir); with noReplace, fails (EEXIST)
// rather than replace. AT_FDCWD takes paths.
int RenameEntry(int fromDir, const std::string& from, int toDir, const std::string& to,
                bool noReplace);

// ---- Attributes and times (attributes.cpp) ----

FILETIME ToFileTime(const timespec& t);
// The attributes of a stat'ed entry named name, whose stored bits (its layer
// attribute, 0 for none) are stored.
DWORD AttributesOf(const WinDrive& d, DWORD stored, const std::string& name,
                   const struct stat& st, dev_t parentDev);
// Writes every changed ledger (only this process's changes when ownOnly).
// drop: then forgets the written ones, so the next use reads the file, and
// those whose state folder is gone. False with errno of the first failure.
bool FlushLedgers(bool drop, bool ownOnly = false);

// ---- Calls on held entries (heldcalls.cpp) ----
// None of these walks the entry's path again. pathOnly: fd is a path-only
// descriptor (O_PATH), which the f*xattr calls refuse; it is then reached by
// its /proc name, which leads to the entry it holds and nowhere else.

// The extended-attribute calls on the entry fd holds, answering as fgetxattr,
// fsetxattr, fremovexattr and flistxattr do (-1 with errno set).
ssize_t HeldGetXattr(int fd, bool pathOnly, const char* key, void* value, size_t size);
int HeldSetXattr(int fd, bool pathOnly, const char* key, const void* value, size_t size, int flags);
int HeldRemoveXattr(int fd, bool pathOnly, const char* key);
ssize_t HeldListXattr(int fd, bool pathOnly, char* list, size_t size);
// Sets the access and modification times (as utimensat: UTIME_OMIT leaves one)
// of the entry fd holds, of any kind of descriptor, itself and never a link's
// target; 0, or -1 with errno set.
int HeldSetTimes(int fd, const timespec times[2]);
// The stored attribute bits of the entry fd holds; 0 when it has none or they
// cannot be read.
DWORD HeldStoredBits(int fd, bool pathOnly);
// The status and stored bits of entry name in folder dir, without opening it:
// a stat, the bits read by name, a second stat; when the two disagree (another
// file took the name, or the file changed) the look is made again, and after a
// few tries the entry is pinned and read through the pin. A link has no bits.
// False with errno set (ENOENT: no such entry).
bool StatAndBitsByName(int dir, const std::string& name, struct stat* st, DWORD* bits);

}  // namespace winimpl
