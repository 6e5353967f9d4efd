// Entries by name: folders made and removed, files deleted, moved and copied.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "windows/backupfmt.h"
#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

int RenameEntry(int fromDir, const std::string& from, int toDir, const std::string& to,
                bool noReplace) {
  const char *f = from.c_str(), *t = to.c_str();
  if (!noReplace) return renameat(fromDir, f, toDir, t);
  int rc = renameat2(fromDir, f, toDir, t, RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {  // a file system without it (or a folder into itself)
    struct stat st;
    if (fstatat(toDir, t, &st, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, -1;
    if (linkat(fromDir, f, toDir, t, 0) == 0) return unlinkat(fromDir, f, 0), 0;
    if (errno == EEXIST) return -1;
    return renameat(fromDir, f, toDir, t);  // a folder, which takes no link
  }
  return rc;
}

namespace {

// Copies a regular file's bytes. The copy is made beside to, synced, and
// renamed into place only when whole, so a failure leaves to as it was and
// a file copied onto itself (or a link of itself) keeps its bytes.
bool CopyBytes(const Beneath& from, const Beneath& to, bool failIfExists, DWORD* err) {
  int in = openat(from.dir, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) { *err = MapErrno(errno); return false; }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) { close(in); *err = ERROR_ACCESS_DENIED; return false; }
  // Made in the target's folder through its descriptor, never by a path walk.
  std::string tmp = ProcPath(to.dir, ".kestrum-copy-XXXXXX");
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    *err = MapErrno(errno);
    close(in);
    return false;
  }
  tmp = tmp.substr(tmp.rfind('/') + 1);
  // Data regions only: holes stay holes (the size is set at the end).
  char buf[65536];
  bool ok = true;
  for (off_t pos = 0; ok && pos < st.st_size;) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = data < 0 ? st.st_size : lseek(in, data, SEEK_HOLE);
    if (data < 0) data = pos;  // the file system cannot tell: copy all
    if (hole < 0 || hole > st.st_size) hole = st.st_size;
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = pread(in, buf, size_t(std::min<off_t>(off_t(sizeof buf), hole - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        *err = n < 0 ? MapErrno(errno) : ERROR_HANDLE_EOF;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = pwrite(out, buf + done, size_t(n - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) { ok = false; *err = w < 0 ? MapErrno(errno) : 112; }
        else done += w;
      }
      at += n;
    }
    pos = hole;
  }
  if (ok && ftruncate(out, st.st_size) != 0) {
    ok = false;
    *err = MapErrno(errno);
  }
  close(in);
  // A target that exists keeps its owner and mode, as it did when written in place.
  struct stat old;
  mode_t mode = st.st_mode & 07777 & ~ProcessUmask();
  if (fstatat(to.dir, to.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(out, old.st_uid, old.st_gid) != 0) {}  // not ours to give: stays the caller's
    mode = old.st_mode & 07777;
  }
  if (ok && (fchmod(out, mode) != 0 || fsync(out) != 0)) {
    ok = false;
    *err = MapErrno(errno);
  }
  if (close(out) != 0 && ok) {
    ok = false;
    *err = MapErrno(errno);
  }
  if (ok && RenameEntry(to.dir, tmp, to.dir, to.name, failIfExists) != 0) {
    ok = false;
    *err = errno == EEXIST ? ERROR_FILE_EXISTS : MapErrno(errno);
  }
  if (!ok) unlinkat(to.dir, tmp.c_str(), 0);
  return ok;
}

}  // namespace
}  // namespace winimpl

using namespace winimpl;

BOOL CreateDirectoryW(const char16_t* path, void*) {
  Resolved r;
  Beneath b;
  if (!BeginEntryCall("CreateDirectoryW", path, &r, &b)) return 0;
  if (r.isRoot) return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
  if (mkdirat(b.dir, b.name.c_str(), 0777) != 0)
    return Err<BOOL>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : MapErrno(errno), 0);
  return 1;
}

namespace {

// Removes the entry at path, a folder when folder is set, with the answers
// of RemoveDirectoryW and DeleteFileW.
BOOL RemoveEntry(const char* call, const char16_t* path, bool folder) {
  Resolved r;
  Beneath b;
  if (!BeginEntryCall(call, path, &r, &b)) return 0;
  struct stat st;
  if (fstatat(b.dir, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err<BOOL>(MapErrno(errno), 0);
  if (folder && !S_ISDIR(st.st_mode)) return Err<BOOL>(267u, 0);  // not a folder
  if (folder && r.isRoot) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);  // a drive's folder stays
  if (!folder && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))))
    return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  if (!DeleteAllowed(st)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  if (unlinkat(b.dir, b.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return Err<BOOL>(MapErrno(errno), 0);
  return 1;
}

}  // namespace

BOOL RemoveDirectoryW(const char16_t* path) { return RemoveEntry("RemoveDirectoryW", path, true); }

BOOL DeleteFileW(const char16_t* path) { return RemoveEntry("DeleteFileW", path, false); }

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (Injected("MoveFileExW")) return 0;
  Resolved a, b;
  DWORD err;
  if (!Resolve(from, &a, &err)) return Err<BOOL>(err, 0);
  if (to && !Resolve(to, &b, &err)) return Err<BOOL>(err, 0);
  if (a.isRoot || (to && b.isRoot)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);  // a drive's folder stays
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    s.rebootMoves.push_back({a.path, to ? b.path : std::string(),
                             (flags & MOVEFILE_REPLACE_EXISTING) != 0});
    return 1;
  }
  if (!to) return Err<BOOL>(kErrInvalidParameter, 0);
  Beneath src, dst;
  // A rename within one folder walks to it once.
  const bool oneFolder = a.drive.folder == b.drive.folder && !a.parts.empty() && !b.parts.empty() &&
                         std::equal(a.parts.begin(), a.parts.end() - 1, b.parts.begin(), b.parts.end() - 1);
  if (!OpenParent(a, &src)) return Err<BOOL>(ParentErr(errno), 0);
  if (oneFolder) dst.name = b.parts.back();
  else if (!OpenParent(b, &dst)) return Err<BOOL>(ParentErr(errno), 0);
  const int dstDir = oneFolder ? src.dir : dst.dir;  // the one folder is held once
  struct stat st;
  if (fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Err<BOOL>(MapErrno(errno), 0);
  if (!DeleteAllowed(st)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  // A target kept when there is one is the rename's to find (EEXIST below).
  struct stat old;
  const bool keep = !(flags & MOVEFILE_REPLACE_EXISTING);
  bool exists = !keep && fstatat(dstDir, dst.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(old.st_mode))
      return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
    if (!DeleteAllowed(old)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
    if (S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  if (RenameEntry(src.dir, src.name, dstDir, dst.name, keep) == 0) {
    // A file restored under a temporary name and named at its end stays known to the
    // restore's links and end passes.
    if (!S_ISDIR(st.st_mode)) BackupScopeMoved(st.st_dev, st.st_ino, b.path);
    return 1;
  }
  if (errno == EEXIST) return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
    if (oneFolder && (dst.dir = fcntl(src.dir, F_DUPFD_CLOEXEC, 0)) < 0) return Err<BOOL>(MapErrno(errno), 0);
    if (!CopyBytes(src, dst, keep, &err))
      return Err<BOOL>(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err, 0);
    unlinkat(src.dir, src.name.c_str(), 0);
    return 1;
  }
  return Err<BOOL>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : MapErrno(errno), 0);
}

BOOL MoveFileW(const char16_t* from, const char16_t* to) {
  if (Injected("MoveFileW")) return 0;
  return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(const char16_t* from, const char16_t* to, BOOL failIfExists) {
  if (Injected("CopyFileW")) return 0;
  Resolved a, b;
  DWORD err;
  if (!Resolve(from, &a, &err) || !Resolve(to, &b, &err)) return Err<BOOL>(err, 0);
  Beneath src, dst;
  if (!OpenParent(a, &src) || !OpenParent(b, &dst)) return Err<BOOL>(ParentErr(errno), 0);
  struct stat old;
  if (fstatat(dst.dir, dst.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (failIfExists) return Err<BOOL>(ERROR_FILE_EXISTS, 0);
    if (!S_ISREG(old.st_mode) || !(old.st_mode & S_IWUSR)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  if (!CopyBytes(src, dst, failIfExists, &err)) return Err<BOOL>(err, 0);
  return 1;
}
