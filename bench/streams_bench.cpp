// Reads a generated tree through the backup-stream calls into one file, and
// writes that file back into an empty folder, next to tar cf and tar xf on the
// same tree and disk. Rounds alternate which tool goes first; each run is a
// child process timed up to the end of a sync, and its peak memory is kept.
// Not a test: run by hand.
//   streams_bench [--only read|write] [--mib N] [--files N] [--seed N] [--rounds N]
//                 [--work FOLDER] [--tree FOLDER]
// --only: one of the two benchmarks (both by default). --work: where the tree,
// the two archives and the restores go (default: the temporary folder); it is
// deleted afterwards, an existing --tree is kept.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/streamfile.h"
#include "bench/treegen.h"
#include "hostio/backupio.h"
#include "hostio/fileloc.h"
#include "windows/winfiles.h"

namespace {

using bench::EntryHead;
using bench::EntryKind;

constexpr size_t kChunk = 1 << 20;  // file and stream buffers
const char16_t kDrive[] = u"B:";
// hostio's access words: read data, security, attributes and extended
// attributes; write data, owner, DACL, attributes and extended attributes.
constexpr unsigned kReadAccess = 0x171;
constexpr unsigned kWriteAccess = 0x28E;

using bench::Now;
using bench::Run;

int Fail(const std::string& what, int code = 0) { return bench::Fail("streams_bench", what, code); }

// Each child process maps one folder to B:, so the same relative path names an entry of the tree
// when reading and its copy when writing.
bool MapDrive(const std::string& folder) {
  WinDrivesClear();
  WinDrive d;
  d.root = kDrive;
  d.folder = folder;
  return WinMapDrive(d);
}

// Only gives f its path under B:; the opening is left to BackupReadOpen or BackupWriteOpen. The
// result is 0 in every case, and the callers ignore it.
int OpenAt(hostio::TPCFile* f, const std::u16string& rel) {
  hostio::TPCFileLoc loc;
  hostio::TPCString p((std::u16string(kDrive) + u"\\" + rel).c_str());
  loc.SetPath(&p);
  f->Set(&loc);
  return 0;
}

// write may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
// failure, which keeps the loop from spinning.
bool WriteFully(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= size_t(w);
  }
  return true;
}

// ---- Reading a tree into the file of stored streams ----

struct Reader {
  int out = -1;
  std::unique_ptr<unsigned char[]> pending{new unsigned char[kChunk]};  // not yet written to out
  size_t used = 0;                                                      // bytes in pending
  // flushed + used is the file offset of the next byte. This holds because out starts empty and
  // grows only through Flush; Entry relies on it to find a length field again.
  uint64_t flushed = 0;                                                 // bytes written to out
  std::vector<unsigned char> streamBuffer = std::vector<unsigned char>(kChunk);
  std::vector<unsigned char> head;
  hostio::StreamParseData parser;
  hostio::BackupReadData read;

  bool Flush() {
    if (!WriteFully(out, pending.get(), used)) return false;
    flushed += used;
    used = 0;
    return true;
  }

  // One entry: its head, its stream, then its length in the head.
  int Entry(EntryKind kind, const std::u16string& rel) {
    head.clear();
    // The stream's length is not known until it has been read, so the head goes out with 0 and is
    // corrected at the end.
    bench::PutEntryHead(EntryHead{kind, 0, rel}, &head);
    // A head is kept in one piece: if it does not fit behind the used bytes, they are flushed
    // first. Its length field is then either wholly in pending or wholly in the file, which the
    // correction below depends on.
    if (used + head.size() > kChunk && !Flush()) return Fail("write failed", errno);
    uint64_t lengthAt = flushed + used + bench::kEntryLengthAt;
    std::memcpy(pending.get() + used, head.data(), head.size());
    used += head.size();
    hostio::TPCFile f;
    OpenAt(&f, rel);
    if (int rc = f.BackupReadOpen(kReadAccess)) return rc;
    read.DoneFile();
    read.buffer = streamBuffer.data();
    read.bufferSize = uint32_t(streamBuffer.size());
    read.choice = 1;
    parser.Reset();
    uint64_t length = 0;
    int rc = 0;
    for (;;) {
      // Makes sure the call below has room to deliver into. With no room it could deliver nothing,
      // and the loop takes an empty delivery for the end of the stream.
      if (used == kChunk && !Flush()) return Fail("write failed", errno);
      read.output = pending.get() + used;
      read.outputRoom = uint32_t(kChunk - used);
      rc = f.BackupRead(&read, &parser);
      used += read.deliveredThisCall;
      length += read.deliveredThisCall;
      if (rc || read.deliveredThisCall == 0) break;
    }
    // Closed before rc is looked at, so a failed read closes the file too; the read's error is
    // reported ahead of the close's.
    int closed = f.BackupReadClose(nullptr);
    if (rc || closed) return rc ? rc : closed;
    unsigned char field[8];
    hostio::PutLE64(field, length);
    // For a first entry lengthAt is 1. If its stream is short, flushed is still 0 and the field is
    // changed in pending; after a flush of 1 MiB the field is in the file. pwrite leaves the file
    // position alone, so the next Flush still appends.
    if (lengthAt >= flushed) {
      std::memcpy(pending.get() + (lengthAt - flushed), field, 8);
    } else if (pwrite(out, field, 8, off_t(lengthAt)) != 8) {
      return Fail("length not written", errno);
    }
    return 0;
  }

  // The folder rel ("" the root) and everything below it, each folder
  // before what it holds.
  int Walk(const std::u16string& rel) {
    // Gives B:\* for the root and B:\a\* for a folder a. The listed folder gets no entry here: a
    // subfolder's was written by the calling Walk, and the root has none, so a restore needs its
    // top folder to exist.
    std::u16string pattern = std::u16string(kDrive) + u"\\" + rel + (rel.empty() ? u"*" : u"\\*");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return Fail("cannot list a folder", int(GetLastError()));
    // Names are collected and the search closed before any entry is read, so the recursion holds
    // no search handle open per level.
    std::vector<std::pair<std::u16string, bool>> names;
    do {
      std::u16string n = data.cFileName;
      if (n == u"." || n == u"..") continue;
      // A folder that is a reparse point is stored as a file entry and not walked into, so a link
      // cannot lead the walk out of the tree or round in a circle.
      bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      names.emplace_back(n, folder);
    } while (FindNextFileW(h, &data));
    // Fetched before FindClose, which may replace the last error. Only ERROR_NO_MORE_FILES means
    // that the listing is complete.
    DWORD end = GetLastError();
    FindClose(h);
    if (end != ERROR_NO_MORE_FILES) return Fail("folder listing failed", int(end));
    for (const auto& [name, folder] : names) {
      std::u16string child = rel.empty() ? name : rel + u"\\" + name;
      // The folder's entry must come before its contents, since WriteEntry makes folders one at a
      // time and CreateDirectoryW needs the parent to exist.
      if (int rc = Entry(folder ? EntryKind::kFolder : EntryKind::kFile, child))
        return Fail("cannot read an entry", rc);
      if (folder)
        if (int rc = Walk(child)) return rc;
    }
    return 0;
  }
};

int ReadTree(const std::string& tree, const std::string& archive) {
  if (!MapDrive(tree)) return Fail("cannot map the tree");
  Reader r;
  r.out = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (r.out < 0) return Fail("cannot make " + archive, errno);
  int rc = r.Walk(u"");
  // The last bytes are still in pending after the walk. A failed close counts as well, as a write
  // error may show up only there.
  if (rc == 0 && !r.Flush()) rc = Fail("write failed", errno);
  if (close(r.out) != 0 && rc == 0) rc = Fail("close failed", errno);
  return rc;
}

// ---- Writing the file of stored streams back ----

struct Source {
  int in = -1;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk);
  // The unread bytes are buf[begin, end). Consumers advance begin; Refill moves the bytes, so a
  // pointer from Data() does not outlive it.
  size_t begin = 0, end = 0;
  bool eof = false;

  size_t Have() const { return end - begin; }
  const unsigned char* Data() const { return buf.data() + begin; }
  // Moves what is left to the front and reads more; false on a read error.
  bool Refill() {
    std::memmove(buf.data(), buf.data() + begin, Have());
    end -= begin;
    begin = 0;
    // Reads until the buffer is full or the file ends, not just once. WriteTree needs this to tell
    // a head that was merely cut by the buffer from one cut by the end of the file.
    while (end < buf.size() && !eof) {
      ssize_t n = read(in, buf.data() + end, buf.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof = true;
      end += size_t(n);
    }
    return true;
  }
};

int WriteEntry(Source* s, const EntryHead& h, std::vector<unsigned char>* writeBuffer) {
  hostio::TPCFile f;
  OpenAt(&f, h.path);
  if (h.kind == EntryKind::kFolder) {
    std::u16string path = std::u16string(kDrive) + u"\\" + h.path;
    if (!CreateDirectoryW(path.c_str(), nullptr))
      return Fail("no folder made", int(GetLastError()));
  }
  if (int rc = f.BackupWriteOpen(kWriteAccess, h.kind == EntryKind::kFolder, nullptr)) return rc;
  hostio::StreamParseData parser;
  hostio::BackupWriteData w;
  w.buffer = writeBuffer->data();
  w.bufferSize = uint32_t(writeBuffer->size());
  w.choice = 1;
  int rc = 0;
  for (uint64_t left = h.streamLength; rc == 0 && left > 0;) {
    if (s->Have() == 0 && (!s->Refill() || s->Have() == 0))
      return Fail("the file ends inside a stream");
    w.input = s->Data();
    // Limited to this entry's stream: with 100 bytes left and 5000 in the buffer, 100 are offered,
    // and the next entry's head stays unread.
    w.inputLength = uint32_t(std::min<uint64_t>(s->Have(), left));
    unsigned taken = 0;
    rc = f.BackupWrite(&w, &parser, &taken);
    // Without this, a call that succeeds but takes nothing would be repeated forever. Taking only
    // a part is fine: the rest stays in the buffer for the next turn.
    if (rc == 0 && taken == 0) rc = Fail("a stream stopped being taken");
    s->begin += taken;
    left -= taken;
  }
  if (rc == 0 && !w.endReached) rc = Fail("a stream without its end");
  int closed = f.BackupWriteClose(nullptr);
  return rc ? rc : closed;
}

int WriteTree(const std::string& archive, const std::string& dest) {
  if (!MapDrive(dest)) return Fail("cannot map the restore folder");
  Source s;
  s.in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.in < 0) return Fail("cannot open " + archive, errno);
  std::vector<unsigned char> writeBuffer(kChunk);
  // One scope spans all entries of the restore. The loop leaves by rc or break and not by return,
  // so the scope is ended after a failure too.
  WinBackupLinkScopeBegin();
  int rc = 0;
  while (rc == 0) {
    EntryHead h;
    long n = bench::GetEntryHead(s.Data(), s.Have(), &h);
    // 0 means that the buffer ends inside a head. A head has at most 11 + 65534 bytes, far below
    // the 1 MiB buffer, so after a Refill it is either whole or cut by the end of the file.
    if (n == 0 && !s.eof) {
      if (!s.Refill()) rc = Fail("read failed", errno);
      continue;
    }
    // At the end of the file, an empty buffer is the regular finish; leftover bytes are a cut head
    // and fall to the error below.
    if (n == 0 && s.Have() == 0) break;
    if (n <= 0) {
      rc = Fail("damaged entry head");
      break;
    }
    s.begin += size_t(n);
    if ((rc = WriteEntry(&s, h, &writeBuffer)) != 0) Fail("cannot restore an entry", rc);
  }
  WinBackupLinkScopeEnd();
  close(s.in);
  return rc;
}

// ---- Timing ----

using bench::Median;
using bench::RemoveAll;
using bench::Timed;

// ---- Checking a restore ----

std::string gOriginal, gCopy;
// These are globals because nftw hands its callback no pointer of the caller's. SameTree resets
// them, so only one comparison can run at a time.
bool gSame = true;
unsigned gCompared = 0;

// Reads both files in step. Differing counts mean differing lengths; the loop ends with same still
// true only when both reach their end together. A file that cannot be opened counts as different.
bool SameBytes(const std::string& a, const std::string& b) {
  int x = open(a.c_str(), O_RDONLY | O_CLOEXEC), y = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = x >= 0 && y >= 0;
  std::vector<char> p(kChunk), q(kChunk);
  while (same) {
    ssize_t n = read(x, p.data(), p.size()), m = read(y, q.data(), q.size());
    same = n >= 0 && n == m && std::memcmp(p.data(), q.data(), size_t(n)) == 0;
    if (n <= 0) break;
  }
  if (x >= 0) close(x);
  if (y >= 0) close(y);
  return same;
}

// The path below the top is what follows gOriginal: /w/tree/a becomes /a, looked up under gCopy.
// Link counts of folders are left out because file systems keep them differently. Returns 0 even
// on a difference, so the walk goes on and names every one.
int CompareOne(const char* path, const struct stat* a, int, FTW*) {
  std::string rel = path + gOriginal.size();
  std::string other = gCopy + rel;
  struct stat b;
  bool same = lstat(other.c_str(), &b) == 0 && (a->st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
              (a->st_mode & 07777) == (b.st_mode & 07777) && a->st_size == b.st_size &&
              (S_ISDIR(a->st_mode) || a->st_nlink == b.st_nlink) && a->st_uid == b.st_uid;
  if (same && S_ISREG(a->st_mode)) same = SameBytes(path, other);
  if (same && S_ISLNK(a->st_mode)) {
    char x[4096], y[4096];
    ssize_t n = readlink(path, x, sizeof x), m = readlink(other.c_str(), y, sizeof y);
    same = n >= 0 && n == m && std::memcmp(x, y, size_t(n)) == 0;
  }
  if (!same) std::fprintf(stderr, "streams_bench: restored differently: %s\n", rel.c_str());
  gSame = gSame && same;
  ++gCompared;
  return 0;
}

int CountOne(const char*, const struct stat*, int, FTW*) {
  ++gCompared;
  return 0;
}

// True when copy holds what original holds: kinds, modes, owners, lengths,
// bytes, link targets and hard-link counts.
bool SameTree(const std::string& original, const std::string& copy) {
  gOriginal = original, gCopy = copy, gSame = true, gCompared = 0;
  if (nftw(original.c_str(), CompareOne, 64, FTW_PHYS) != 0) return false;
  // The first walk finds entries that are absent or different in the copy, but not extra ones.
  // Counting the copy does: 100 entries against 101 fail even if all 100 match. gCompared is left
  // holding the copy's count, which Bench prints.
  unsigned compared = gCompared;
  gCompared = 0;
  if (nftw(copy.c_str(), CountOne, 64, FTW_PHYS) != 0) return false;
  return gSame && gCompared == compared;
}

using bench::Load;

// One benchmark: the reference tool's command and ours, each with the folder
// it restores into (empty for none), and their figures.
struct Pair {
  const char* tool;
  const char* ours;
  std::vector<std::string> toolArgs, ourArgs;
  std::string toolDest, ourDest;
  std::vector<double> toolTimes, ourTimes;
  // The highest peak of all rounds, in KiB; Report divides by 1024 for MiB.
  long toolPeak = 0, ourPeak = 0;
};

// The last figure is our median over the tool's: 3.0 s against 2.0 s prints 1.500x, so above 1
// means slower than tar.
void Report(const Pair& p) {
  double t = Median(p.toolTimes), o = Median(p.ourTimes);
  std::printf("%-12s median %7.3f s   peak %6.1f MiB\n", p.tool, t, p.toolPeak / 1024.0);
  std::printf("%-12s median %7.3f s   peak %6.1f MiB   %.3fx\n", p.ours, o, p.ourPeak / 1024.0,
              o / t);
}

int Bench(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  bench::TreeBenchOptions options;
  bench::TreeSpec& spec = options.spec;
  int& rounds = options.rounds;
  // work and tree refer into options, so what TakeTreeBenchOption stores there is seen here; only
  // is a string of its own.
  std::string &work = options.work, &tree = options.tree, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (bench::TakeTreeBenchOption(k, v, &options)) continue;
    if (k == "--only" && (v == "read" || v == "write")) only = v;
    else return Fail("unknown option " + k);
  }
  // argc counts the program name, so complete pairs make it odd. The loop above stops short of a
  // lone last option, which is caught here.
  if (argc % 2 == 0) return Fail("an option without its value");
  if (work.empty()) work = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string base = work + "/streams-bench-XXXXXX";
  // mkdtemp writes the unique name into base. Only this new folder is removed at the end, so other
  // contents of the work folder stay.
  if (!mkdtemp(base.data())) return Fail("cannot make a folder in " + work, errno);
  const std::string self = bench::SelfPath(argv[0]);
  bench::TimedSetUp(self, base);
  // Must be noted before tree is given its default below, which also has to happen before the
  // commands are built from it.
  bool ownTree = tree.empty();
  int rc = 0;
  std::printf("streams_bench: %ld cores, load %s\n", sysconf(_SC_NPROCESSORS_ONLN), Load().c_str());
  if (ownTree) {
    tree = base + "/tree";
    rc = bench::MakeTree("streams_bench", tree, spec);
  }
  const std::string tarFile = base + "/tree.tar", ourFile = base + "/tree.streams";
  const std::string tarDest = base + "/tar-restore", ourDest = base + "/stream-restore";
  const std::vector<std::string> tarRead = {"tar", "cf", tarFile, "-C", tree, "."};
  const std::vector<std::string> ourRead = {self, "read", tree, ourFile};
  const std::vector<std::string> tarWrite = {"tar", "xf", tarFile, "-C", tarDest};
  const std::vector<std::string> ourWrite = {self, "write", ourFile, ourDest};
  // Each restore starts in an empty folder that exists: tar -C needs it, and the stream file has
  // no entry for the root. The clearing happens before the timed run.
  auto fresh = [&](const std::string& dest) {
    return RemoveAll(dest) && mkdir(dest.c_str(), 0755) == 0;
  };

  // A first, untimed pass warms the cache and checks the restore.
  Run r;
  // Both reads run even with --only write, because they make the archives that the write commands
  // restore from.
  if (rc == 0 && !(Timed(tarRead, &r) && Timed(ourRead, &r)))
    rc = Fail("the first read failed");
  if (rc == 0 && !(fresh(ourDest) && Timed(ourWrite, &r) && SameTree(tree, ourDest)))
    rc = Fail("the stream restore does not match the tree");
  if (rc == 0) std::printf("stream restore checked: %u entries as in the tree\n", gCompared);

  std::vector<Pair> pairs;
  if (only != "write")
    pairs.push_back({"tar cf", "stream read", tarRead, ourRead, "", "", {}, {}});
  if (only != "read")
    pairs.push_back({"tar xf", "stream write", tarWrite, ourWrite, tarDest, ourDest, {}, {}});
  // Runs one side of a pair and records its figures. Once rc is set, further calls do nothing, so
  // a failed run leaves no time behind.
  auto one = [&](Pair* p, bool ours) {
    const std::string& dest = ours ? p->ourDest : p->toolDest;
    const std::vector<std::string>& args = ours ? p->ourArgs : p->toolArgs;
    if (rc) return;
    if (!dest.empty() && !fresh(dest)) rc = Fail("cannot empty " + dest);
    if (rc == 0 && !Timed(args, &r)) rc = Fail(args[0] + " " + args[1] + " failed");
    if (rc) return;
    (ours ? p->ourTimes : p->toolTimes).push_back(r.seconds);
    long& peak = ours ? p->ourPeak : p->toolPeak;
    peak = std::max(peak, r.peakKiB);
  };
  for (int round = 0; round < rounds && rc == 0; ++round) {
    bool toolFirst = round % 2 == 0;
    std::string line;
    for (Pair& p : pairs) {
      // In round 0 toolFirst is true, so k = 0 gives false, the tool, and k = 1 gives ours; in
      // round 1 the order is reversed. Neither side thus keeps the advantage of a fixed place.
      for (int k = 0; k < 2; ++k) one(&p, (k == 0) != toolFirst);
      // Has to come before the back() calls, since after a failure a list of times may be empty.
      if (rc) break;
      char figures[96];
      std::snprintf(figures, sizeof figures, "%s %.3f  %s %.3f  ", p.tool, p.toolTimes.back(),
                    p.ours, p.ourTimes.back());
      line += figures;
    }
    if (rc == 0) std::printf("round %d: %s(load %s)\n", round + 1, line.c_str(), Load().c_str());
  }
  if (rc == 0) {
    for (const Pair& p : pairs) Report(p);
    std::printf("load at the end %s\n", Load().c_str());
  }
  // Reached after failed runs too, so the archives and restores do not stay behind.
  if (!RemoveAll(base)) rc = Fail("cannot remove " + base);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Bench starts this same program again with these forms to time it. They cannot hide a valid set
  // of options: those come in pairs and make argc odd, while here it is 4.
  if (argc == 4 && std::string(argv[1]) == "read") return ReadTree(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "write") return WriteTree(argv[2], argv[3]);
  return Bench(argc, argv);
}
