// Resolution beneath a drive: Windows paths split into their drive and the
// Linux path below its folder, opened through no symbolic link.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

bool Injected(const char* call) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.inject.find(call);
  if (it == s.inject.end() || it->second.second <= 0) return false;
  SetLastError(it->second.first);
  if (--it->second.second == 0) s.inject.erase(it);
  return true;
}

DWORD MapErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: case EDQUOT: return 112;
    case ENAMETOOLONG: return 206;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: case ENFILE: return 4;
    case ENOMEM: return kErrNoMemory;
    case EINVAL: return kErrInvalidParameter;
    case EBADF: return kErrInvalidHandle;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ELOOP: return ERROR_INVALID_NAME;
    case ENOTSUP: return 50;
    default: return 31;
  }
}

// Splits a Windows path into its drive and Linux path. Wildcards are allowed
// in the last component only when pattern is given (it receives that component).
bool Resolve(const char16_t* p, Resolved* r, DWORD* err, std::u16string* pattern) {
  if (!p) { *err = ERROR_PATH_NOT_FOUND; return false; }
  std::u16string s(p);
  if (s.rfind(u"\\\\?\\UNC\\", 0) == 0) s = u"\\\\" + s.substr(8);
  else if (s.rfind(u"\\\\?\\", 0) == 0) s = s.substr(4);
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  const std::u16string_view whole(s);
  std::u16string_view root;
  size_t rest;
  if (s.size() >= 2 && s[1] == u':' && s[0] < 128 && isalpha(s[0])) {
    root = whole.substr(0, 2);
    rest = 2;
  } else if (s.rfind(u"\\\\", 0) == 0) {
    size_t a = s.find(u'\\', 2);
    if (a == std::u16string::npos || a == 2) { *err = 53; return false; }
    size_t b = s.find(u'\\', a + 1);
    root = whole.substr(0, b);
    rest = b == std::u16string::npos ? s.size() : b;
  } else {
    *err = ERROR_PATH_NOT_FOUND;
    return false;
  }
  {
    FsState& st = Fs();
    std::lock_guard<std::mutex> g(st.mu);
    LoadDrivesLocked(st);
    auto it = std::find_if(st.drives.begin(), st.drives.end(),
                           [&](const WinDrive& d) { return SameRoot(d.root, root); });
    if (it == st.drives.end()) { *err = root.size() == 2 ? ERROR_PATH_NOT_FOUND : 67; return false; }
    Complete(*it);
    r->drive = *it;
    if (it->refusesAccess) { *err = ERROR_ACCESS_DENIED; return false; }
  }
  // The last name given: a pattern's place.
  size_t end = s.size();
  while (end > rest && s[end - 1] == u'\\') --end;
  size_t lastStart = end;
  while (lastStart > rest && s[lastStart - 1] != u'\\') --lastStart;
  std::vector<std::string> parts;
  std::u16string_view last;
  for (size_t i = rest; i < s.size();) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string::npos) j = s.size();
    const std::u16string_view c = whole.substr(i, j - i);
    const bool isLast = i == lastStart && j > i;
    i = j + 1;
    if (c.empty()) continue;
    if (isLast) last = c;
    if (c == u".") continue;
    if (c == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (pattern && isLast) {
      *pattern = c;
      break;
    }
    std::string name;
    // A stand-in unit decoding to "." or ".." would climb out of the drive.
    if (!WinNameToLinux(c, &name) || name == "." || name == "..") {
      *err = ERROR_INVALID_NAME;
      return false;
    }
    parts.push_back(std::move(name));
  }
  if (pattern && (last.empty() || last == u"." || last == u"..")) *pattern = u"*";
  size_t length = r->drive.folder.size();
  for (const std::string& part : parts) length += 1 + part.size();
  r->path.reserve(length);
  r->path = r->drive.folder;
  for (const std::string& part : parts) r->path.append(1, '/').append(part);
  r->parts = std::move(parts);
  r->isRoot = r->parts.empty();
  return true;
}

// The common start of a path call: an injected failure, then the path resolved.
// False with the last error set when the call must fail.
bool BeginPathCall(const char* call, const char16_t* path, Resolved* r) {
  if (Injected(call)) return false;
  DWORD err;
  if (!Resolve(path, r, &err)) {
    SetLastError(err);
    return false;
  }
  return true;
}

namespace {

// Bytes of path handed to one openat2 at most, well below PATH_MAX, so depth
// has no limit.
constexpr size_t kChunk = 2048;

// The entry parts[from, to) beneath dir, through no symbolic link and never
// above dir: the folders on the way as path-only folders, the last one opened
// with flags (and mode, when they create it); -1 with errno set.
int OpenPartsBeneath(int dir, const std::vector<std::string>& parts, size_t from, size_t to, int flags,
                     mode_t mode) {
  std::string rel;
  for (size_t k = from; k < to; ++k) rel += (rel.empty() ? "" : "/") + parts[k];
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = int(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // An older kernel: one component at a time, none of them a link.
  int at = dir;
  for (size_t k = from; k < to; ++k) {
    const int each = k + 1 == to ? flags : O_PATH | O_DIRECTORY;
    int next = openat(at, parts[k].c_str(), each | O_NOFOLLOW | O_CLOEXEC, mode);
    int e = errno;
    if (at != dir) close(at);
    if (next < 0) return errno = e, -1;
    at = next;
  }
  return at;
}

// The descriptor of "/", opened once for the process (nothing replaces the root
// folder); -1 with errno set when it cannot be opened yet. Never closed.
int RootFolder() {
  static std::atomic<int> root{-1};
  int fd = root.load();
  if (fd >= 0) return fd;
  fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (!root.compare_exchange_strong(none, fd)) {
    close(fd);
    fd = none;
  }
  return fd;
}

}  // namespace

int OpenBeneath(const WinDrive& d, const std::vector<std::string>& parts, size_t count, int flags,
                mode_t mode) {
  // Below "/" the walk starts at the descriptor kept open; the drive's own
  // folder, handed out, is always a descriptor of its own.
  const int root = count > 0 && d.folder == "/" ? RootFolder() : -1;
  int at = root >= 0 ? root : open(d.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  for (size_t from = 0; from < count;) {
    size_t to = from, bytes = 0;
    while (to < count && (to == from || bytes + parts[to].size() + 1 <= kChunk))
      bytes += parts[to++].size() + 1;
    int next = OpenPartsBeneath(at, parts, from, to, to == count ? flags : O_PATH | O_DIRECTORY, mode);
    int e = errno;
    if (at != root) close(at);
    if (next < 0) return errno = e, -1;
    at = next;
    from = to;
  }
  return at;
}

Beneath::~Beneath() {
  if (dir >= 0) close(dir);
}

bool OpenParent(const Resolved& r, Beneath* b) {
  const size_t last = r.parts.empty() ? 0 : r.parts.size() - 1;
  const int at = OpenBeneath(r.drive, r.parts, last, O_PATH | O_DIRECTORY);
  if (at < 0) return false;
  b->dir = at;
  b->name = r.parts.empty() ? "." : r.parts.back();
  return true;
}

DWORD ParentErr(int e) {
  return e == ENOENT || e == ENOTDIR || e == ELOOP ? ERROR_PATH_NOT_FOUND : MapErrno(e);
}

std::string ProcPath(int fd, const std::string& name) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  return name.empty() ? p : p + "/" + name;
}

bool Pinned::Take(int opened) {
  const int e = errno;  // the open's
  if (fd >= 0) close(fd);
  errno = e;
  fd = opened;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    fd = -1;
    errno = e;
  }
  return fd >= 0;
}

bool Pinned::Pin(int dir, const std::string& name) {
  return Take(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool Pinned::Pin(const WinDrive& d, const std::vector<std::string>& parts) {
  return Take(parts.empty() ? -1 : OpenBeneath(d, parts, parts.size(), O_PATH | O_NOFOLLOW));
}

Pinned::~Pinned() {
  if (fd >= 0) close(fd);
}

bool PinEntry(const Resolved& r, Pinned* e) {
  if (e->Pin(r.drive, r.parts)) return true;
  // Missing: the folder's walk alone tells whether the folder or the entry is.
  const int first = errno;
  Beneath b;
  if (!OpenParent(r, &b)) return Err(ParentErr(errno), false);
  if (!r.isRoot && first == ENOENT) return Err(ERROR_FILE_NOT_FOUND, false);
  // Else again a step at a time, so the failure is the entry's own.
  return e->Pin(b.dir, b.name) ? true : Err(MapErrno(errno), false);
}

bool BeginEntryCall(const char* call, const char16_t* path, Resolved* r, Beneath* b) {
  if (!BeginPathCall(call, path, r)) return false;
  if (!OpenParent(*r, b)) return Err(ParentErr(errno), false);
  return true;
}

}  // namespace winimpl

using namespace winimpl;

bool WinPathToLinux(const char16_t* path, std::string* out, DWORD* err) {
  Resolved r;
  if (!Resolve(path, &r, err)) return false;
  // No folder on the way is a link now; the caller's path calls take it from here.
  Beneath b;
  if (!OpenParent(r, &b) && errno == ELOOP) {
    *err = ERROR_PATH_NOT_FOUND;
    return false;
  }
  *out = r.path;
  return true;
}


namespace {

// The path with no link or dot on its way; "" when it does not exist.
std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

bool sameRoot(const std::u16string& a, const char16_t* b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return i == a.size() && !b[i];
}

}  // namespace

std::u16string WinPathOfLinux(const std::string& linuxPath, const char16_t* root) {
  const std::string path = realPath(linuxPath);
  if (path.empty()) return {};
  std::u16string best;
  size_t bestLength = 0;
  bool found = false;
  for (const WinDrive& d : WinDrivesList()) {
    if (root && !sameRoot(d.root, root)) continue;
    const std::string folder = realPath(d.folder);
    if (folder.empty()) continue;
    const bool holds = folder == "/" || path == folder || path.starts_with(folder + "/");
    const size_t length = folder == "/" ? 0 : folder.size();
    if (holds && (!found || length > bestLength)) {
      found = true;
      best = d.root;
      bestLength = length;
    }
  }
  if (!found) return {};
  for (size_t at = bestLength; at < path.size();) {
    const size_t next = path.find('/', at + 1);
    const std::string name = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!name.empty()) best += u'\\' + WinNameToWide(name);
    if (next == std::string::npos) break;
    at = next;
  }
  return best;
}
