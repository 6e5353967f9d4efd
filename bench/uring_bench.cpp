// Times the calls behind one attribute read of the file layer (GetFileAttributesW):
// the entry pinned beneath its drive's folder by openat2 (O_PATH, beneath, no
// symbolic link), stat'ed and its stored attribute word read through that pin,
// then closed. Variants, each over every file of a seeded tree:
//   plain     openat2 + fstat + getxattr("/proc/self/fd/N") + close, as the layer does
//   xattrat   openat2 + fstat + getxattrat(N, "", AT_EMPTY_PATH) + close (Linux 6.13+)
//   ring      openat2 through the ring, then statx + getxattr + close linked: the
//             same work in two submissions (a linked chain cannot learn the new
//             descriptor, and statx takes no direct one)
//   direct    openat2 into a direct descriptor, fgetxattr on it, its close: one
//             linked submission, no stat (none can reach a direct descriptor), so
//             only a floor for what a ring could do
//   install   the direct chain with the descriptor then put in the process's table
//             (FIXED_FD_INSTALL), fstat and close on it: the same work, one submission
//   nostat    the plain chain less its fstat, to set direct against
// It first probes what the kernel's ring accepts (direct and path-only descriptors,
// links) and prints it. Figures, medians of the rounds a chain: wall ns on any core
// and pinned to one (core 2), CPU ns and context switches (the ring runs statx and
// the xattr calls on a worker thread: two switches each); then each variant's
// system calls a chain under strace -f -c. Not a test: run by hand, from a Release
// build.
//   uring_bench [--files N (20000)] [--rounds N (5)] [--work FOLDER] [--no-strace]
// --work: where the tree goes (default: the temporary folder); deleted afterwards
// unless a count failed. strace cannot follow a sanitized build (its leak check
// stops under ptrace): counts need a build without sanitizers.
// Without liburing's headers at build time the ring variants are left out.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef KESTRUM_HAVE_URING
#include <liburing.h>
#endif

#include "bench/benchrun.h"

namespace {

constexpr const char* kAttrName = "user.kestrum.attr";
constexpr int kPinCore = 2;
constexpr int kFilesPerFolder = 100;

int Fail(const std::string& what, int code = 0) { return bench::Fail("uring_bench", what, code); }

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

struct XattrArgs {  // struct xattr_args of getxattrat(2)
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

int OpenPin(int root, const char* rel) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return int(syscall(SYS_openat2, root, rel, &how, sizeof how));
}

long GetXattrAt(int fd, void* value, size_t size) {
  XattrArgs args{uint64_t(uintptr_t(value)), uint32_t(size), 0};
  return syscall(SYS_getxattrat, fd, "", AT_EMPTY_PATH, kAttrName, &args, sizeof args);
}

std::string ErrName(int e) {
  if (e == 0) return "ok";
  const char* n = strerrorname_np(e);
  return n ? n : std::to_string(e);
}

// The tree: folders of kFilesPerFolder files, every other one with a stored word.
bool MakeTree(const std::string& top, int files, std::vector<std::string>* rels) {
  if (mkdir(top.c_str(), 0755) != 0) return false;
  for (int i = 0; i < files; ++i) {
    char rel[64];
    snprintf(rel, sizeof rel, "d%03d", i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0 && mkdir((top + "/" + rel).c_str(), 0755) != 0) return false;
    snprintf(rel + 4, sizeof rel - 4, "/f%05d", i);
    const std::string path = top + "/" + rel;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, rel, 8) == 8;
    uint32_t word = 2;
    if (i % 2 == 0) ok = ok && fsetxattr(fd, kAttrName, &word, sizeof word, 0) == 0;
    close(fd);
    if (!ok) return false;
    rels->push_back(rel);
  }
  return true;
}

// What each chain answers, summed, so no variant can skip its work unseen.
struct Tally {
  long files = 0, words = 0, failed = 0;
  uint64_t sizes = 0;
  bool operator==(const Tally&) const = default;
};

// One chain each: 0 on success, else the errno of the step that failed.
using Chain = int (*)(void* ctx, int root, const char* rel, Tally* t);

int PlainChain(void*, int root, const char* rel, Tally* t) {
  int fd = OpenPin(root, rel);
  if (fd < 0) return errno;
  struct stat st;
  int e = fstat(fd, &st) == 0 ? 0 : errno;
  uint32_t v = 0;
  if (!e) {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = getxattr(proc, kAttrName, &v, sizeof v);
    if (n == sizeof v) t->words += v;
    else if (n < 0 && errno != ENODATA) e = errno;
    t->sizes += uint64_t(st.st_size);
  }
  close(fd);
  return e;
}

// The plain chain less its fstat: what the direct chain is to be set against.
int NoStatChain(void*, int root, const char* rel, Tally* t) {
  int fd = OpenPin(root, rel);
  if (fd < 0) return errno;
  int e = 0;
  uint32_t v = 0;
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = getxattr(proc, kAttrName, &v, sizeof v);
  if (n == sizeof v) t->words += v;
  else if (n < 0 && errno != ENODATA) e = errno;
  t->sizes += 8;
  close(fd);
  return e;
}

int XattrAtChain(void*, int root, const char* rel, Tally* t) {
  int fd = OpenPin(root, rel);
  if (fd < 0) return errno;
  struct stat st;
  int e = fstat(fd, &st) == 0 ? 0 : errno;
  uint32_t v = 0;
  if (!e) {
    long n = GetXattrAt(fd, &v, sizeof v);
    if (n == sizeof v) t->words += v;
    else if (n < 0 && errno != ENODATA) e = errno;
    t->sizes += uint64_t(st.st_size);
  }
  close(fd);
  return e;
}

#ifdef KESTRUM_HAVE_URING

struct Ring {
  io_uring ring{};
  bool up = false;
  int err = 0;
  Ring() {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int rc = io_uring_queue_init_params(8, &ring, &p);
    if (rc < 0) {  // an older kernel: without the flags
      p = io_uring_params{};
      rc = io_uring_queue_init_params(8, &ring, &p);
    }
    if (rc < 0) { err = -rc; return; }
    rc = io_uring_register_files_sparse(&ring, 4);
    if (rc < 0) { err = -rc; io_uring_queue_exit(&ring); return; }
    up = true;
  }
  ~Ring() {
    if (up) io_uring_queue_exit(&ring);
  }
  io_uring_sqe* Sqe(uint64_t tag) {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    io_uring_sqe_set_data64(s, tag);
    return s;
  }
  // Submits what is queued, waits for n completions; res[tag] gets each result.
  int Run(unsigned n, int* res) {
    int rc = io_uring_submit_and_wait(&ring, n);
    if (rc < 0) return -rc;
    for (unsigned i = 0; i < n; ++i) {
      io_uring_cqe* c;
      rc = io_uring_wait_cqe(&ring, &c);
      if (rc < 0) return -rc;
      res[io_uring_cqe_get_data64(c)] = c->res;
      io_uring_cqe_seen(&ring, c);
    }
    return 0;
  }
};

// direct: for a direct descriptor, which takes no O_CLOEXEC (it is never in the
// process's table).
open_how PinHow(bool direct = false) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | (direct ? 0 : O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return how;
}

int RingChain(void* ctx, int root, const char* rel, Tally* t) {
  Ring& r = *static_cast<Ring*>(ctx);
  open_how how = PinHow();
  int res[3] = {};
  io_uring_prep_openat2(r.Sqe(0), root, rel, &how);
  if (int e = r.Run(1, res)) return e;
  if (res[0] < 0) return -res[0];
  const int fd = res[0];
  struct statx sx;
  uint32_t v = 0;
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  io_uring_sqe* s = r.Sqe(0);
  io_uring_prep_statx(s, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx);
  s->flags |= IOSQE_IO_HARDLINK;
  s = r.Sqe(1);
  io_uring_prep_getxattr(s, kAttrName, reinterpret_cast<char*>(&v), proc, sizeof v);
  s->flags |= IOSQE_IO_HARDLINK;
  io_uring_prep_close(r.Sqe(2), fd);
  if (int e = r.Run(3, res)) return e;
  if (res[0] < 0) return -res[0];
  if (res[1] == sizeof v) t->words += v;
  else if (res[1] < 0 && res[1] != -ENODATA) return -res[1];
  t->sizes += sx.stx_size;
  return res[2] < 0 ? -res[2] : 0;
}

int DirectChain(void* ctx, int root, const char* rel, Tally* t) {
  Ring& r = *static_cast<Ring*>(ctx);
  open_how how = PinHow(true);
  uint32_t v = 0;
  int res[3] = {};
  io_uring_sqe* s = r.Sqe(0);
  io_uring_prep_openat2_direct(s, root, rel, &how, 0);
  s->flags |= IOSQE_IO_LINK;
  s = r.Sqe(1);
  io_uring_prep_fgetxattr(s, 0, kAttrName, reinterpret_cast<char*>(&v), sizeof v);
  s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(r.Sqe(2), 0);
  if (int e = r.Run(3, res)) return e;
  if (res[0] < 0) return -res[0];
  if (res[1] == sizeof v) t->words += v;
  else if (res[1] < 0 && res[1] != -ENODATA) return -res[1];
  t->sizes += 8;  // no stat reaches a direct descriptor: the tree's size, for the tally
  return res[2] < 0 ? -res[2] : 0;
}

// IORING_OP_FIXED_FD_INSTALL (Linux 6.8+), newer than liburing 2.3's headers:
// a direct descriptor put in the process's table, its number the result.
constexpr uint8_t kOpFixedFdInstall = 54;

void PrepInstall(io_uring_sqe* s, int slot) {
  io_uring_prep_rw(kOpFixedFdInstall, s, slot, nullptr, 0, 0);
  s->flags |= IOSQE_FIXED_FILE;
  s->rw_flags = 0;  // the new descriptor closes on exec
}

// The full chain with one submission: the direct open, its getxattr, the
// descriptor installed and the direct one closed, linked; then fstat and close
// on the installed one.
int InstallChain(void* ctx, int root, const char* rel, Tally* t) {
  Ring& r = *static_cast<Ring*>(ctx);
  open_how how = PinHow(true);
  uint32_t v = 0;
  int res[4] = {};
  io_uring_sqe* s = r.Sqe(0);
  io_uring_prep_openat2_direct(s, root, rel, &how, 0);
  s->flags |= IOSQE_IO_LINK;
  s = r.Sqe(1);
  io_uring_prep_fgetxattr(s, 0, kAttrName, reinterpret_cast<char*>(&v), sizeof v);
  s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  s = r.Sqe(2);
  PrepInstall(s, 0);
  s->user_data = 2;
  s->flags |= IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(r.Sqe(3), 0);
  if (int e = r.Run(4, res)) return e;
  if (res[0] < 0) return -res[0];
  int e = res[2] < 0 ? -res[2] : 0;
  if (res[2] >= 0) {
    struct stat st;
    if (fstat(res[2], &st) == 0) t->sizes += uint64_t(st.st_size);
    else e = errno;
    close(res[2]);
  }
  if (res[1] == sizeof v) t->words += v;
  else if (res[1] < 0 && res[1] != -ENODATA && !e) e = -res[1];
  return e ? e : res[3] < 0 ? -res[3] : 0;
}

// One probe: a single operation prepared by prep, run alone; its result.
template <typename Prep>
int ProbeOne(Ring& r, Prep prep) {
  int res[3] = {};
  prep(r.Sqe(0));
  if (int e = r.Run(1, res)) return -e;
  return res[0];
}

std::string Res(int res) { return res >= 0 ? "ok" : ErrName(-res); }

// What this kernel's ring takes, printed one line each.
void Probe(int root, const char* rel) {
  Ring r;
  if (!r.up) {
    printf("  ring refused: %s\n", ErrName(r.err).c_str());
    return;
  }
  open_how how = PinHow(), direct = PinHow(true);
  uint32_t v = 0;
  struct statx sx;
  auto line = [](const char* what, const std::string& got) { printf("  %-62s %s\n", what, got.c_str()); };
  // A path-only entry opened into direct slot 0.
  int res = ProbeOne(r, [&](io_uring_sqe* s) { io_uring_prep_openat2_direct(s, root, rel, &direct, 0); });
  line("OPENAT2 O_PATH beneath, into a direct descriptor", Res(res));
  line("STATX on the direct descriptor (fixed file)", Res(ProbeOne(r, [&](io_uring_sqe* s) {
         io_uring_prep_statx(s, 0, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
         s->flags |= IOSQE_FIXED_FILE;
       })));
  line("FGETXATTR on the direct O_PATH descriptor", Res(ProbeOne(r, [&](io_uring_sqe* s) {
         io_uring_prep_fgetxattr(s, 0, kAttrName, reinterpret_cast<char*>(&v), sizeof v);
         s->flags |= IOSQE_FIXED_FILE;
       })));
  line("OPENAT2 with the direct descriptor as its folder", Res(ProbeOne(r, [&](io_uring_sqe* s) {
         io_uring_prep_openat2(s, 0, ".", &how);
         s->flags |= IOSQE_FIXED_FILE;
       })));
  res = ProbeOne(r, [&](io_uring_sqe* s) { PrepInstall(s, 0); });
  line("FIXED_FD_INSTALL of the direct descriptor", Res(res));
  if (res >= 0) close(res);
  line("CLOSE of the direct descriptor", Res(ProbeOne(r, [&](io_uring_sqe* s) { io_uring_prep_close_direct(s, 0); })));
  // A plain path-only descriptor.
  res = ProbeOne(r, [&](io_uring_sqe* s) { io_uring_prep_openat2(s, root, rel, &how); });
  line("OPENAT2 O_PATH beneath, plain descriptor", Res(res));
  if (res >= 0) {
    const int fd = res;
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    line("STATX on the plain O_PATH descriptor (AT_EMPTY_PATH)", Res(ProbeOne(r, [&](io_uring_sqe* s) {
           io_uring_prep_statx(s, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
         })));
    line("FGETXATTR on the plain O_PATH descriptor", Res(ProbeOne(r, [&](io_uring_sqe* s) {
           io_uring_prep_fgetxattr(s, fd, kAttrName, reinterpret_cast<char*>(&v), sizeof v);
         })));
    line("GETXATTR on its /proc/self/fd path", Res(ProbeOne(r, [&](io_uring_sqe* s) {
           io_uring_prep_getxattr(s, kAttrName, reinterpret_cast<char*>(&v), proc, sizeof v);
         })));
    errno = 0;
    line("fgetxattr(2) on the O_PATH descriptor (no ring)",
         ErrName(fgetxattr(fd, kAttrName, &v, sizeof v) >= 0 ? 0 : errno));
    line("getxattrat(2) on it with AT_EMPTY_PATH (no ring)", ErrName(GetXattrAt(fd, &v, sizeof v) >= 0 ? 0 : errno));
    line("CLOSE of the plain descriptor", Res(ProbeOne(r, [&](io_uring_sqe* s) { io_uring_prep_close(s, fd); })));
  }
  // Links: a direct open, its getxattr, its close, as one submission.
  Tally t;
  line("OPENAT2 direct -> FGETXATTR fixed -> CLOSE direct, linked",
       ErrName(DirectChain(&r, root, rel, &t)));
  // A failing open ends the chain: the later steps are cancelled.
  {
    int got[3] = {};
    io_uring_sqe* s = r.Sqe(0);
    io_uring_prep_openat2_direct(s, root, "missing", &direct, 0);
    s->flags |= IOSQE_IO_LINK;
    s = r.Sqe(1);
    io_uring_prep_fgetxattr(s, 0, kAttrName, reinterpret_cast<char*>(&v), sizeof v);
    s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
    io_uring_prep_close_direct(r.Sqe(2), 0);
    int e = r.Run(3, got);
    line("the same chain on a missing name: open, getxattr, close",
         e ? ErrName(e) : Res(got[0]) + ", " + Res(got[1]) + ", " + Res(got[2]));
  }
}

#endif  // KESTRUM_HAVE_URING

struct Variant {
  Variant(const char* n, Chain c, bool r) : name(n), chain(c), ring(r) {}
  const char* name;
  Chain chain;
  bool ring;
  std::vector<double> nsAny, nsPinned, cpuAny;  // wall ns a chain; CPU ns a chain, ring workers included
  std::vector<double> switches;  // context switches a chain (a step run by a ring worker costs two)
  double callsPerChain = -1;
  std::string calls;  // the commonest calls per chain, "name n, ..."
  bool skipped = false;
  std::string why;
};

// Seconds of CPU the process has used and its context switches, its ring
// workers (threads of it) included.
struct Usage {
  double cpu;
  long switches;
};
Usage UsageNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          u.ru_nvcsw + u.ru_nivcsw};
}

// Every chain of one variant over the tree: wall seconds (*used: what the
// process used), *err the first failure.
double Pass(Variant& v, void* ctx, int root, const std::vector<std::string>& rels, Tally* t, int* err,
            Usage* used = nullptr) {
  const double start = bench::Now();
  const Usage before = UsageNow();
  for (const std::string& rel : rels) {
    if (int e = v.chain(ctx, root, rel.c_str(), t)) {
      ++t->failed;
      if (!*err) *err = e;
    }
    ++t->files;
  }
  if (used) {
    const Usage after = UsageNow();
    *used = {after.cpu - before.cpu, after.switches - before.switches};
  }
  return bench::Now() - start;
}

bool PinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, rounds = 5;
  std::string work, only, tree;
  bool strace = true;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--no-strace") { strace = false; continue; }
    if (i + 1 >= argc) return Fail("usage: uring_bench [--files N] [--rounds N] [--work FOLDER] [--no-strace]");
    const std::string v = argv[++i];
    if (k == "--files") files = std::atoi(v.c_str());
    else if (k == "--rounds") rounds = std::atoi(v.c_str());
    else if (k == "--work") work = v;
    else if (k == "--only") only = v;  // one pass of one variant ("none": none) over --tree
    else if (k == "--tree") tree = v;
    else return Fail("unknown option " + k);
  }
  if (files <= 0 || rounds <= 0) return Fail("--files and --rounds must be positive");

  // plain first, xattrat second: the rest is measured against them.
  std::vector<Variant> variants = {Variant("plain", PlainChain, false), Variant("xattrat", XattrAtChain, false),
                                   Variant("nostat", NoStatChain, false)};
#ifdef KESTRUM_HAVE_URING
  variants.emplace_back("ring", RingChain, true);
  variants.emplace_back("direct", DirectChain, true);
  variants.emplace_back("install", InstallChain, true);
#endif

  std::vector<std::string> rels;
  if (!only.empty()) {  // a child counted under strace
    for (int i = 0; i < files; ++i) {
      char rel[64];
      snprintf(rel, sizeof rel, "d%03d/f%05d", i / kFilesPerFolder, i);
      rels.push_back(rel);
    }
    int root = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Fail("cannot open " + tree, errno);
    if (only == "none") return 0;
    for (Variant& v : variants) {
      if (only != v.name) continue;
      void* ctx = nullptr;
#ifdef KESTRUM_HAVE_URING
      std::optional<Ring> ring;  // only for a ring variant, so the others' counts hold none of it
      if (v.ring) {
        ring.emplace();
        if (!ring->up) return Fail("ring refused", ring->err);
        ctx = &*ring;
      }
#endif
      Tally t;
      int err = 0;
      Pass(v, ctx, root, rels, &t, &err);
      return t.failed ? Fail(std::string(v.name) + " failed", err) : 0;
    }
    return Fail("no variant " + only);
  }

  if (work.empty()) work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  char folder[] = "uring_bench.XXXXXX";
  const std::string base = work + "/" + folder;
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back(0);
  if (!mkdtemp(tmpl.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string top = tmpl.data();
  tree = top + "/tree";
  printf("uring_bench: %d files in %s, %d rounds; kernel ", files, tree.c_str(), rounds);
  fflush(stdout);
  bench::Spawn({"uname", "-r"});
  if (!MakeTree(tree, files, &rels)) {
    int e = errno;
    bench::RemoveAll(top);
    return Fail("cannot make the tree (user xattrs needed)", e);
  }
  int root = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail("cannot open " + tree, errno);

#ifdef KESTRUM_HAVE_URING
  printf("What the ring takes:\n");
  Probe(root, rels[0].c_str());
#else
  printf("Ring variants not built (no liburing headers).\n");
#endif

  // Variants that cannot run here are left out, with why.
  Tally want;
  {
    int err = 0;
    Pass(variants[0], nullptr, root, rels, &want, &err);
    if (want.failed) return Fail("the plain chain failed", err);
  }
  {
    uint32_t v;
    int fd = OpenPin(root, rels[0].c_str());
    if (GetXattrAt(fd, &v, sizeof v) < 0 && (errno == ENOSYS || errno == EINVAL || errno == EBADF))
      variants[1].skipped = true, variants[1].why = "getxattrat: " + ErrName(errno);
    close(fd);
  }

  int rc = 0;
  for (int pinned = 0; pinned < 2 && rc == 0; ++pinned) {
    if (pinned && !PinTo(kPinCore)) {
      printf("cannot pin to core %d: %s\n", kPinCore, ErrName(errno).c_str());
      break;
    }
#ifdef KESTRUM_HAVE_URING
    Ring ring;  // made on the thread (and core) that submits
#endif
    for (int round = 0; round < rounds + 1 && rc == 0; ++round) {
      // Round 0 warms; the order alternates between rounds.
      for (size_t k = 0; k < variants.size(); ++k) {
        Variant& v = variants[round % 2 ? variants.size() - 1 - k : k];
        if (v.skipped) continue;
        void* ctx = nullptr;
#ifdef KESTRUM_HAVE_URING
        if (v.ring && !ring.up) {
          v.skipped = true, v.why = "ring refused: " + ErrName(ring.err);
          continue;
        }
        ctx = &ring;
#endif
        Tally t;
        int err = 0;
        Usage used{};
        const double s = Pass(v, ctx, root, rels, &t, &err, &used);
        // The direct chain reads no stat: its sizes are the tree's own.
        const bool direct = std::string(v.name) == "direct" || std::string(v.name) == "nostat";
        if (direct ? t.words != want.words || t.failed : !(t == want)) {
          rc = Fail(std::string(v.name) + " answered otherwise than plain", err);
          break;
        }
        if (round > 0) (pinned ? v.nsPinned : v.nsAny).push_back(s * 1e9 / files);
        if (round > 0 && !pinned) {
          v.cpuAny.push_back(used.cpu * 1e9 / files);
          v.switches.push_back(double(used.switches) / files);
        }
      }
    }
  }

  bool keep = false;  // the work folder, when a count failed
  if (strace && rc == 0 && bench::FindProgram("strace").empty()) {
    printf("strace missing: no call counts\n");
    strace = false;
  }
  if (strace && rc == 0) {
    const std::string self = bench::SelfPath(argv[0]);
    auto count = [&](const std::string& which, bench::CallCounts* c) {
      return bench::Counted({self, "--only", which, "--tree", tree, "--files", std::to_string(files)},
                            top + "/strace-" + which + ".txt", c, top + "/strace-" + which + ".out");
    };
    bench::CallCounts none;
    if (!count("none", &none)) {
      printf("strace failed: no call counts (see %s/strace-none.out)\n", top.c_str());
    keep = true;
    } else {
      for (Variant& v : variants) {
        bench::CallCounts c;
        if (v.skipped) continue;
        if (!count(v.name, &c)) {
          printf("strace failed for %s (see %s/strace-%s.out)\n", v.name, top.c_str(), v.name);
          keep = true;
          continue;
        }
        v.callsPerChain = double(c.total - none.total) / files;
        std::vector<std::pair<double, std::string>> by;
        for (auto& [name, n] : c.calls) {
          auto base = none.calls.find(name);
          double per = double(n - (base == none.calls.end() ? 0 : base->second)) / files;
          if (per >= 0.05) by.push_back({per, name});
        }
        std::sort(by.rbegin(), by.rend());
        for (auto& [per, name] : by) {
          char one[64];
          snprintf(one, sizeof one, "%s%s %.2f", v.calls.empty() ? "" : ", ", name.c_str(), per);
          v.calls += one;
        }
      }
    }
  }

  if (rc == 0) {
    const double plainAny = bench::Median(variants[0].nsAny), plainPinned = bench::Median(variants[0].nsPinned),
                 plainCpu = bench::Median(variants[0].cpuAny);
    printf("\nMedians a chain: wall ns on any core, on core %d; CPU ns and context switches on any core\n"
           "(ring workers in)\n", kPinCore);
    printf("%-8s %8s %6s %8s %6s %8s %6s %6s %6s  %s\n", "variant", "any", "x", "core 2", "x", "CPU", "x",
           "switch", "calls", "calls per chain");
    for (Variant& v : variants) {
      if (v.skipped) {
        printf("%-8s left out: %s\n", v.name, v.why.c_str());
        continue;
      }
      const double any = bench::Median(v.nsAny);
      const double pin = v.nsPinned.empty() ? 0 : bench::Median(v.nsPinned);
      const double cpu = bench::Median(v.cpuAny);
      char calls[16] = "-";
      if (v.callsPerChain >= 0) snprintf(calls, sizeof calls, "%.2f", v.callsPerChain);
      printf("%-8s %8.0f %6.2f %8.0f %6.2f %8.0f %6.2f %6.2f %6s  %s\n", v.name, any, any / plainAny, pin,
             plainPinned > 0 ? pin / plainPinned : 0.0, cpu, plainCpu > 0 ? cpu / plainCpu : 0.0,
             bench::Median(v.switches), calls, v.calls.c_str());
    }
    printf("load %s\n(nostat and direct do no stat: direct is a floor for the ring, set against nostat)\n",
           bench::Load().c_str());
  }
  close(root);
  if (!keep) bench::RemoveAll(top);
  return rc;
}
