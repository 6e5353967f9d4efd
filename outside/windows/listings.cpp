// Folder listings: FindFirstFile and FindNextFile over a Linux folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {
namespace {

struct FindObj : Object {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
  FindObj() : Object(kFind) {}
};

// The entry named wname (name on Linux); with no stat (st null) it has
// attributes 0 and no size or times, so whatever fetches it next fails.
void FillFind(WIN32_FIND_DATAW* f, const WinDrive& d, int pinned, const std::string& name,
              const std::u16string& wname, const struct stat* st, dev_t parentDev) {
  memset(f, 0, sizeof *f);
  size_t n = std::min<size_t>(wname.size(), 259);
  std::copy(wname.begin(), wname.begin() + n, f->cFileName);
  if (!st) return;
  f->dwFileAttributes = AttributesOf(d, pinned, name, *st, parentDev);
  f->ftLastAccessTime = ToFileTime(st->st_atim);
  f->ftLastWriteTime = ToFileTime(st->st_mtim);
  uint64_t size = S_ISREG(st->st_mode) ? uint64_t(st->st_size) : 0;
  f->nFileSizeHigh = DWORD(size >> 32);
  f->nFileSizeLow = DWORD(size);
}

// Windows wildcard match by UTF-16 unit: * any run, ? one unit.
bool Match(const char16_t* p, const char16_t* pe, const char16_t* s, const char16_t* se) {
  while (p < pe) {
    if (*p == u'*') {
      for (const char16_t* t = se; t >= s; --t)
        if (Match(p + 1, pe, t, se)) return true;
      return false;
    }
    if (s == se || (*p != u'?' && *p != *s)) return false;
    ++p, ++s;
  }
  return s == se;
}

// The entry pat names (no wildcards) in the folder dir, into f.
void FindOne(const Resolved& r, int dir, const struct stat& dirSt, const std::u16string& pat, FindObj* f) {
  std::string name;
  if (!WinNameToLinux(pat, &name)) return;  // no Linux name has that form
  Pinned e(dir, name);
  if (!e.ok() && errno == ENOENT) return;
  f->entries.emplace_back();
  FillFind(&f->entries.back(), r.drive, e.fd, name, pat, e.ok() ? &e.st : nullptr, dirSt.st_dev);
}

// Every entry of dir that matches pat, by name, into f: 0, or the errno of a
// listing cut short (a failed one, never a shorter one).
int FindAll(const Resolved& r, DIR* dir, const struct stat& dirSt, const std::u16string& pat, FindObj* f) {
  std::vector<std::pair<std::u16string, std::string>> names;
  for (;;) {
    errno = 0;
    dirent* e = readdir(dir);
    if (!e) break;
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back({WinNameToWide(n), n});
  }
  if (errno) return errno;
  std::sort(names.begin(), names.end());
  auto matches = [&](const std::u16string& w) {
    return Match(pat.data(), pat.data() + pat.size(), w.data(), w.data() + w.size());
  };
  if (!r.isRoot) {
    for (const char16_t* dot : {u".", u".."}) {
      std::u16string w = dot;
      if (!matches(w)) continue;
      WIN32_FIND_DATAW fd;
      FillFind(&fd, r.drive, dirfd(dir), "", w, &dirSt, dirSt.st_dev);
      fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      f->entries.push_back(fd);
    }
  }
  for (auto& [w, n] : names) {
    if (!matches(w)) continue;
    Pinned e(dirfd(dir), n);
    if (!e.ok() && errno == ENOENT) continue;  // vanished
    WIN32_FIND_DATAW fd;
    FillFind(&fd, r.drive, e.fd, n, w, e.ok() ? &e.st : nullptr, dirSt.st_dev);
    f->entries.push_back(fd);
  }
  return 0;
}

}  // namespace
}  // namespace winimpl

using namespace winimpl;

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  if (Injected("FindFirstFileW")) return INVALID_HANDLE_VALUE;
  Resolved r;
  DWORD err;
  std::u16string pat;
  if (!Resolve(pattern, &r, &err, &pat)) return Err(err, INVALID_HANDLE_VALUE);
  if (pat == u"*.*") pat = u"*";
  // The folder is read through its descriptor, and each entry stat'ed
  // relative to it: no path walk, so no limit on depth.
  Beneath b;
  if (!OpenParent(r, &b)) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
  // A pattern without wildcards names one entry: it is looked up, not listed.
  const bool one = pat.find_first_of(u"*?") == std::u16string::npos && pat != u"." && pat != u"..";
  int fd = openat(b.dir, b.name.c_str(), (one ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
  struct stat dirSt;
  auto f = std::make_shared<FindObj>();
  int e = 0;
  DIR* dir = nullptr;
  if (fstat(fd, &dirSt) != 0) {
    e = errno;
  } else if (one) {
    FindOne(r, fd, dirSt, pat, f.get());
  } else if ((dir = fdopendir(fd)) != nullptr) {
    e = FindAll(r, dir, dirSt, pat, f.get());
  } else {
    e = errno;
  }
  if (dir)
    closedir(dir);
  else
    close(fd);
  if (e) return Err(MapErrno(e), INVALID_HANDLE_VALUE);
  if (f->entries.empty()) return Err(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *data = f->entries[0];
  f->next = 1;
  Guard g(St().mu);
  return AddHandle(f);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  if (Injected("FindNextFileW")) return 0;
  std::shared_ptr<Object> obj;
  {
    Guard g(St().mu);
    obj = LookupHandle(find);
  }
  if (!obj || obj->kind != Object::kFind) return Err<BOOL>(kErrInvalidHandle, 0);
  auto* f = static_cast<FindObj*>(obj.get());
  if (f->next >= f->entries.size()) return Err<BOOL>(ERROR_NO_MORE_FILES, 0);
  *data = f->entries[f->next++];
  return 1;
}

BOOL FindClose(HANDLE find) {
  {
    Guard g(St().mu);
    auto obj = LookupHandle(find);
    if (!obj || obj->kind != Object::kFind) return Err<BOOL>(kErrInvalidHandle, 0);
  }
  return CloseHandle(find);
}
