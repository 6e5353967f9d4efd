// Resolution beneath a drive: Windows paths split into their drive and the
// Linux path below its folder, opened through no symbolic link.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  std::u16string root;
  size_t rest;
  if (s.size() >= 2 && s[1] == u':' && s[0] < 128 && isalpha(s[0])) {
    root = s.substr(0, 2);
    rest = 2;
  } else if (s.rfind(u"\\\\", 0) == 0) {
    size_t a = s.find(u'\\', 2);
    if (a == std::u16string::npos || a == 2) { *err = 53; return false; }
    size_t b = s.find(u'\\', a + 1);
    root = s.substr(0, b);
    rest = b == std::u16string::npos ? s.size() : b;
  } else {
    *err = ERROR_PATH_NOT_FOUND;
    return false;
  }
  {
    FsState& st = Fs();
    std::lock_guard<std::mutex> g(st.mu);
    LoadDrivesLocked(st);
    std::u16string key = FoldRoot(root);
    auto it = std::find_if(st.drives.begin(), st.drives.end(),
                           [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
    if (it == st.drives.end()) { *err = root.size() == 2 ? ERROR_PATH_NOT_FOUND : 67; return false; }
    Complete(*it);
    r->drive = *it;
  }
  std::vector<std::string> parts;
  size_t i = rest;
  std::vector<std::u16string> comps;
  while (i < s.size()) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string::npos) j = s.size();
    if (j > i) comps.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k < comps.size(); ++k) {
    const std::u16string& c = comps[k];
    if (c == u".") continue;
    if (c == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (pattern && k + 1 == comps.size()) {
      *pattern = c;
      break;
    }
    std::string name;
    // A stand-in unit decoding to "." or ".." would climb out of the drive.
    if (!WinNameToLinux(c, &name) || name == "." || name == "..") {
      *err = ERROR_INVALID_NAME;
      return false;
    }
    parts.push_back(name);
  }
  if (pattern && (comps.empty() || comps.back() == u"." || comps.back() == u"..")) *pattern = u"*";
  r->path = r->drive.folder;
  // Never pass through a link on the way down.
  for (size_t k = 0; k < parts.size(); ++k) {
    r->path += "/" + parts[k];
    struct stat st;
    if ((k + 1 < parts.size() || pattern) && lstat(r->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *err = ERROR_PATH_NOT_FOUND;
      return false;
    }
  }
  r->isRoot = parts.empty();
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

// ENOENT means 3 when the parent folder is missing too.
DWORD MissingErr(const std::string& path, int e) {
  if (e != ENOENT) return MapErrno(e);
  std::string parent = path.substr(0, path.rfind('/'));
  struct stat st;
  return lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND;
}


// Opens r's path through no symbolic link below the drive's folder, so a link
// swapped in on the way since the path was checked is refused (ELOOP).
int OpenBelowDrive(const Resolved& r, int oflags, mode_t mode) {
  const std::string& top = r.drive.folder;
  const char* rel = r.path.c_str() + top.size();
  if (top.empty() || r.path.compare(0, top.size(), top) != 0 ||
      (*rel && *rel != '/' && top.back() != '/'))
    return open(r.path.c_str(), oflags, mode);
  while (*rel == '/') ++rel;
  if (!*rel) return open(r.path.c_str(), oflags, mode);  // the folder itself
  int dir = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = uint64_t(unsigned(oflags));
  how.mode = (oflags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = int(syscall(SYS_openat2, dir, rel, &how, sizeof how));
  int e = errno;
  close(dir);
  if (fd < 0 && e == ENOSYS) return open(r.path.c_str(), oflags, mode);
  errno = e;
  return fd;
}

}  // namespace winimpl

using namespace winimpl;

bool WinPathToLinux(const char16_t* path, std::string* out, DWORD* err) {
  Resolved r;
  if (!Resolve(path, &r, err)) return false;
  *out = r.path;
  return true;
}

