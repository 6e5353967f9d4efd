/*
 * Walks a folder tree depth first and records each entry's stat data, with link targets and, on
 * request, hashes and extended attributes. ScanTree opens and describes the root, then hands its
 * descriptor to Scan::Folder, which describes each child and recurses into the subfolders. Entries
 * are reached through the descriptor of their folder, except for the attributes, which are read by
 * full path. The first failure ends the walk: its errno travels up through the return values and
 * its step is left in *what. Sorting comes last, so after a failure the list may be partial and
 * unsorted.
 */
#include "bench/treescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bench/sha256.h"

namespace bench {

namespace {

// Opens name beneath dir for reading without moving its access time when
// the caller may ask that. A descriptor, or -1 with errno set.
int OpenQuiet(int dir, const char* name, int flags) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, even if it became one after
  // its stat.
  int fd = openat(dir, name, flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  // Linux answers O_NOATIME with EPERM when the caller neither owns the file nor has the privilege
  // for it, so the open is tried again without that flag.
  if (fd < 0 && errno == EPERM) fd = openat(dir, name, flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Reads to the end through the caller's buffer, which must not be empty. *sha is set only when the
// whole file was read; an empty file gets the digest of zero bytes.
int HashFile(int dir, const char* name, std::vector<char>* buf, std::string* sha) {
  int fd = OpenQuiet(dir, name, 0);
  if (fd < 0) return errno;
  Sha256 h;
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf->data(), buf->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    h.Add(buf->data(), size_t(n));
  }
  // The read's error is already in err, since close may change errno.
  close(fd);
  if (err == 0) *sha = HexDigest(h.Finish());
  return err;
}

// The l calls read the attributes of a symbolic link itself, not those of its target. A file
// system without attributes counts as having none, so the scan goes on.
int ReadXattrs(const std::string& path, std::map<std::string, std::string>* out) {
  std::vector<char> names;
  // Asks for the size first, then reads. If the list grew in between, the second call fails with
  // ERANGE and both are repeated.
  for (;;) {
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : errno;
    names.resize(size_t(n));
    n = llistxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(size_t(n));
      break;
    }
    if (errno != ERANGE) return errno;
  }
  // The list holds names that each end in a zero byte. For "user.a" and "user.b" it is 14 bytes
  // long, and at goes 0, 7, 14.
  for (size_t at = 0; at < names.size();) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    std::string value;
    for (;;) {
      ssize_t n = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (n < 0) return errno;
      value.resize(size_t(n));
      n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        // The value may have shrunk since its size was asked, so the string is cut to what was
        // read.
        value.resize(size_t(n));
        break;
      }
      if (errno != ERANGE) return errno;
    }
    (*out)[name] = value;
  }
  return 0;
}

// The state shared by the whole recursion. It holds references and pointers to ScanTree's
// arguments, so it must not outlive that call.
struct Scan {
  const std::string& root;
  const ScanOptions& options;
  std::vector<TreeEntry>* out;
  std::string* what;
  std::vector<char> buf = std::vector<char>(1 << 20);  // reads of the files hashed

  int Fail(int err, const std::string& step) {
    *what = step;
    return err;
  }

  // Fills in e (path and st set) from its folder dir and name.
  int Describe(int dir, const char* name, TreeEntry* e) {
    std::string full = root + "/" + e->path;
    if (S_ISLNK(e->st.st_mode)) {
      // readlinkat adds no terminating zero, so the target is taken by the returned length.
      std::vector<char> b(size_t(e->st.st_size) + 1);
      ssize_t n = readlinkat(dir, name, b.data(), b.size());
      if (n < 0) return Fail(errno, "readlink " + e->path);
      e->target.assign(b.data(), size_t(n));
    }
    // Only regular files are opened: opening a FIFO for reading would block until a writer came.
    if (options.hash && S_ISREG(e->st.st_mode))
      if (int err = HashFile(dir, name, &buf, &e->sha)) return Fail(err, "read " + e->path);
    if (options.xattrs)
      if (int err = ReadXattrs(full, &e->xattrs)) return Fail(err, "xattrs of " + e->path);
    return 0;
  }

  // Lists the folder open as fd (taken over) whose relative path is rel.
  int Folder(int fd, const std::string& rel) {
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* d = fdopendir(fd);
    if (!d) {
      int err = errno;
      close(fd);
      return Fail(err, "list " + rel);
    }
    int err = 0;
    std::vector<std::string> subfolders;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry, because Describe can succeed and still leave errno set.
    errno = 0;
    while (dirent* ent = readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      TreeEntry e;
      e.path = rel == "." ? name : rel + "/" + name;
      if (fstatat(dirfd(d), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = Fail(errno, "stat " + e.path);
        break;
      }
      if ((err = Describe(dirfd(d), name.c_str(), &e))) break;
      if (S_ISDIR(e.st.st_mode)) subfolders.push_back(name);
      out->push_back(std::move(e));
      errno = 0;
    }
    if (err == 0 && errno) err = Fail(errno, "list " + rel);
    // Subfolders wait until the listing is done. The stream stays open meanwhile, as they are
    // opened relative to it, so a walk holds one descriptor for each level of depth.
    for (size_t i = 0; err == 0 && i < subfolders.size(); ++i) {
      std::string sub = rel == "." ? subfolders[i] : rel + "/" + subfolders[i];
      int f = OpenQuiet(dirfd(d), subfolders[i].c_str(), O_DIRECTORY);
      err = f < 0 ? Fail(errno, "open " + sub) : Folder(f, sub);
    }
    closedir(d);
    return err;
  }
};

}  // namespace

int ScanTree(const std::string& root, const ScanOptions& options, std::vector<TreeEntry>* out,
             std::string* what) {
  out->clear();
  Scan scan{root, options, out, what};
  TreeEntry top;
  top.path = ".";
  int fd = OpenQuiet(AT_FDCWD, root.c_str(), O_DIRECTORY);
  if (fd < 0) return scan.Fail(errno, "open " + root);
  if (fstat(fd, &top.st) != 0) {
    close(fd);
    return scan.Fail(errno, "stat " + root);
  }
  if (int err = scan.Describe(AT_FDCWD, root.c_str(), &top)) {
    close(fd);
    return err;
  }
  out->push_back(std::move(top));
  // Folder closes fd whatever happens, so there is no close here.
  if (int err = scan.Folder(fd, ".")) return err;
  // The root stays first by being left out of the sort: a name such as "-x" would sort before ".".
  // In byte order "a-b" comes before "a/b", so a folder's contents need not follow it directly.
  std::sort(out->begin() + 1, out->end(),
            [](const TreeEntry& x, const TreeEntry& y) { return x.path < y.path; });
  return 0;
}

// The mask drops the permission bits, so 0100644 becomes 0100000, "file". Whatever matches no case
// is called a socket.
const char* KindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "folder";
    case S_IFREG: return "file";
    case S_IFLNK: return "symlink";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "chardev";
    case S_IFBLK: return "blockdev";
    default: return "socket";
  }
}

}  // namespace bench
