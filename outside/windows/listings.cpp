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

// The entry named wname (name on Linux) with its stored bits; with no stat (st
// null) it has attributes 0 and no size or times, so whatever fetches it next fails.
void FillFind(WIN32_FIND_DATAW* f, const WinDrive& d, DWORD stored, const std::string& name,
              const std::u16string& wname, const struct stat* st, dev_t parentDev) {
  memset(f, 0, sizeof *f);
  size_t n = std::min<size_t>(wname.size(), 259);
  std::copy(wname.begin(), wname.begin() + n, f->cFileName);
  if (!st) return;
  f->dwFileAttributes = AttributesOf(d, stored, name, *st, parentDev);
  f->ftLastAccessTime = ToFileTime(st->st_atim);
  f->ftLastWriteTime = ToFileTime(st->st_mtim);
  f->ftChangeTime = ToFileTime(st->st_ctim);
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

// A pattern without wildcards that names no dot entry: it matches one name at most.
bool IsLiteral(const std::u16string& pat) {
  return !pat.empty() && pat != u"." && pat != u".." && pat.find_first_of(u"*?") == std::u16string::npos;
}

// The names in the folder open at dir, with their wide forms, "." and ".."
// left out; false with errno set when the folder cannot be read to its end.
bool ReadNames(int dir, std::vector<std::pair<std::u16string, std::string>>* names) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t got = getdents64(dir, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::u16string w = WinNameToWide(n);
      names->emplace_back(std::move(w), std::move(n));
    }
  }
}

// A new find handle on f's entries, the first given in data; none: 2.
HANDLE FirstOf(const std::shared_ptr<FindObj>& f, WIN32_FIND_DATAW* data) {
  if (f->entries.empty()) return Err(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *data = f->entries[0];
  f->next = 1;
  Guard g(St().mu);
  return AddHandle(f);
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
  // relative to it: no path walk, so no limit on depth. It is opened in one
  // walk; when that fails, again a step at a time, for the failing step's error.
  Beneath folder;
  folder.dir = r.isRoot ? -1 : OpenBeneath(r.drive, r.parts, r.parts.size(), O_RDONLY | O_DIRECTORY);
  if (folder.dir < 0) {
    Beneath b;
    if (!OpenParent(r, &b)) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
    folder.dir = openat(b.dir, b.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.dir < 0) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
  }
  const int dir = folder.dir;
  auto f = std::make_shared<FindObj>();
  // One name can match only the entry it maps to: looked up alone when it plainly
  // is there or not (no Linux name maps to it, or it is too long to be one). A
  // name that spells a dot entry is no entry of the folder.
  if (IsLiteral(pat)) {
    std::string n;
    bool known = !WinNameToLinux(pat, &n) || n == "." || n == "..";
    if (!known) {
      struct stat st;
      DWORD stored = 0;
      const bool ok = StatAndBitsByName(dir, n, &st, &stored);
      known = ok || errno == ENOENT || errno == ENAMETOOLONG;
      // A folder's own device is told from the one holding it.
      struct stat dirSt;
      if (ok && S_ISDIR(st.st_mode) && fstat(dir, &dirSt) != 0)
        return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
      if (ok) {
        WIN32_FIND_DATAW fd;
        FillFind(&fd, r.drive, stored, n, pat, &st, S_ISDIR(st.st_mode) ? dirSt.st_dev : st.st_dev);
        f->entries.push_back(fd);
      }
    }
    if (known) return FirstOf(f, data);
  }
  struct stat dirSt;
  if (fstat(dir, &dirSt) != 0) return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
  std::vector<std::pair<std::u16string, std::string>> names;
  // A listing cut short is a failed one, never a shorter one.
  if (!ReadNames(dir, &names)) return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
  std::sort(names.begin(), names.end());
  auto matches = [&](const std::u16string& w) {
    return Match(pat.data(), pat.data() + pat.size(), w.data(), w.data() + w.size());
  };
  if (!r.isRoot) {
    for (const char16_t* dot : {u".", u".."}) {
      std::u16string w = dot;
      if (!matches(w)) continue;
      WIN32_FIND_DATAW fd;
      FillFind(&fd, r.drive, 0, "", w, &dirSt, dirSt.st_dev);
      fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      f->entries.push_back(fd);
    }
  }
  for (auto& [w, n] : names) {
    if (!matches(w)) continue;
    struct stat st;
    DWORD stored = 0;
    const bool ok = StatAndBitsByName(dir, n, &st, &stored);
    if (!ok && errno == ENOENT) continue;  // vanished
    WIN32_FIND_DATAW fd;
    FillFind(&fd, r.drive, stored, n, w, ok ? &st : nullptr, dirSt.st_dev);
    f->entries.push_back(fd);
  }
  return FirstOf(f, data);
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
