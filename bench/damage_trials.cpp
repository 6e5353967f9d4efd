// Damage trials: what one damaged spot in a file set's data file costs. The sample
// tree is backed up by the kestrum program into a plain and a compressed file set;
// then each trial copies a set, damages the copy (one byte flipped, or 4 KiB
// overwritten with random bytes, anywhere in the file) and restores it from a run
// document into a new folder. A trial passes when:
// - damage in the archive data costs only the files it hits: every entry restores
//   as it was (data and metadata), or is named in the run log and absent; the
//   files failed are no more than the damaged check blocks can hold; the exit
//   status is 2 when a file failed or the log names a file of the state session
//   or the snapshot's state (the folders' own security) lost, 0 when neither;
// - damage in the catalog (the chunk file's header, the lead chunk's header, or
//   anything from the end of the archive data on) fails the open, whose run-log
//   line says the catalog is damaged, and leaves the set's folder as it was.
// Not a unit test: tools/test.sh runs it after the test programs.
//   damage_trials [--trials N (200)] [--seed S] [--only flip|block|hidden] [--jobs N] [--work FOLDER]
// Prints one line per failing trial and closes with "N passed, N failed"; exits 0
// when every trial passed, 1 when one failed, 2 on a usage error, 3 when the sets
// could not be made. kestrum is found beside this program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchrun.h"
#include "bench/chunklayout.h"
#include "bench/runlogtext.h"
#include "bench/sample.h"
#include "bench/treecmp.h"
#include "bench/treescan.h"
#include "bench/trialrun.h"

namespace {

namespace fs = std::filesystem;
using bench::ChunkEntry;
using bench::ChunkLayout;
using bench::CompareOptions;
using bench::Exit;
using bench::Pool;
using bench::RunProgram;
using bench::ScanOptions;
using bench::TreeEntry;
using bench::kChunkFileHeaderBytes;
using bench::kChunkHeaderBytes;

constexpr int kDefaultTrials = 200;  // of each kind of damage on each set
// The data file keeps a check per block of this many bytes of its archive data,
// counted from the lead's data; a read error fails what meets the block.
constexpr uint64_t kCheckBlockBytes = 64 << 10;
// The most files of the sample whose archived records meet one check block,
// whichever way the blocks are aligned (measured: 32 in the plain set, 46 in the
// compressed one); a trial may fail this many files for each check block its
// damage touches.
constexpr unsigned kFilesPerCheckBlock = 48;
constexpr uint64_t kBlockDamageBytes = 4096;
constexpr unsigned kSampleMib = 3;  // the sample's largest file
constexpr uint64_t kSampleSeed = 1;
constexpr int kRunSeconds = 900;  // one kestrum run's bound, for a sanitized build on a busy machine
// An open refused for a damaged catalog says so in its run-log line; -1101 ("not
// found") is never the answer to damage.
constexpr char16_t kDamagedWord[] = u"damaged";
constexpr char16_t kNotFound[] = u"(-1,101)";
// Kept from the source only approximately or not at all: access times (the backup
// reads the source), folders' own modes, owners and attributes, the top's metadata.
const std::set<std::string> kIgnored = {"atime", "folder", "top"};
constexpr char kBackupName[] = "Back up";
constexpr char kRestoreName[] = "Restore";

struct SetKind {
  const char* word;  // in the printed lines
  const char* name;  // the set's name
  bool compression;
};
constexpr SetKind kSets[] = {{"plain", "Plain", false}, {"compressed", "Compressed", true}};

enum class Damage { kFlip, kBlock, kHidden };
struct DamageKind {
  const char* word;
  Damage damage;
};
// kHidden: a byte of the archive data past the media header changed and its block's
// check rewritten to match, so that only the file's check value can find it.
constexpr DamageKind kKinds[] = {
    {"flip", Damage::kFlip}, {"block", Damage::kBlock}, {"hidden", Damage::kHidden}};
constexpr uint32_t kChecksType = 0x4B62636B;  // 'Kbck', the lead's block checks
constexpr uint64_t kMediaHeaderBytes = 512;     // at the start of the archive data

// ---- small helpers ---------------------------------------------------------------

uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Grouped(uint64_t v) {
  std::string s = std::to_string(v);
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out->resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(out->data(), std::streamsize(out->size()));
  return bool(in);
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

// ---- the sets --------------------------------------------------------------------

// One set of one lane: a settings folder seeded once and backed up once, whose set
// file is <folder>/cur/set/<name>.kbf; "cur" is a link to the folder of the trial
// running there (at first "home", which keeps the set as backed up).
struct Slot {
  std::string folder;
  ChunkLayout layout;
  uint64_t dataEnd = 0;

  std::string SetFile(const SetKind& s, const std::string& under) const { return under + "/set/" + s.name + ".kbf"; }
  std::string Home() const { return folder + "/home"; }
  std::string Settings() const { return folder + "/settings"; }
  std::string Restored() const { return folder + "/restored"; }
  std::string Document(const char* script) const { return folder + "/docs/" + script + ".krun"; }
};

struct Run {
  std::string bin;   // kestrum's folder
  std::string base;  // the working folder
  std::string sample;
  int lanes = 1;
  std::vector<TreeEntry> source;          // the sample as scanned after the backups
  std::vector<std::vector<Slot>> slots;  // [set][lane]

  std::string Kestrum() const { return bin + "/kestrum"; }
};

// Seeds and backs up the slot (in a child): 0, or 1 with the reason in the file why.
int MakeSlot(const Run& run, const SetKind& set, const Slot& slot, const std::string& why) {
  std::error_code ec;
  for (const std::string& f : {slot.Home() + "/set", slot.Settings(), slot.Restored()}) fs::create_directories(f, ec);
  if (ec || chmod(slot.Settings().c_str(), 0700) != 0 || symlink(slot.Home().c_str(), (slot.folder + "/cur").c_str()) != 0)
    return WriteWhole(why, "cannot make " + slot.folder), 1;
  std::ostringstream seed;
  seed << "set name = " << set.name << "\nset file = " << slot.SetFile(set, slot.folder + "/cur")
       << "\nsource folder = " << run.sample << "\nbackup name = " << kBackupName
       << "\nrestore name = " << kRestoreName << "\nrestore folder = " << slot.Restored()
       << "\ndocuments = " << slot.folder << "/docs\ncompression = " << (set.compression ? "yes" : "no")
       << "\nverify = no\n";
  if (!WriteWhole(slot.folder + "/seed.txt", seed.str())) return WriteWhole(why, "cannot write the seed file"), 1;
  const std::vector<std::string> kestrum = {run.Kestrum(), "--settings", slot.Settings()};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = kestrum;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string out = slot.folder + "/make.out";
  Exit e = RunProgram(with({"--seed", slot.folder + "/seed.txt"}), slot.folder, out, kRunSeconds);
  if (e.ended && e.status == 0) e = RunProgram(with({"--run", slot.Document(kBackupName)}), slot.folder, out, kRunSeconds);
  if (!e.ended || e.status != 0)
    return WriteWhole(why, std::string(e.ended ? "failed with status " + std::to_string(e.status) : "did not end") +
                        " (" + out + ")"),
           1;
  return 0;
}

// ---- one trial -------------------------------------------------------------------

struct Trial {
  size_t set = 0;   // in kSets
  size_t kind = 0;  // in kKinds
  int index = 0;
  uint64_t offset = 0, length = 0;  // the bytes damaged
  uint64_t state = 0;               // the random source of its bytes
};

// CRC-32C (Castagnoli, reflected 0x82F63B78), the data file's block checks.
uint32_t Crc32c(const char* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ uint8_t(p[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutLe32(std::string* s, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}
uint32_t GetLe32(const std::string& s, uint64_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// Rewrites the checks of the data file's blocks that hold bytes from..to so that
// they match the bytes now there, and every CRC above them (the checks chunk's data
// CRC in its header and directory entry, the directory's CRC, the file header's):
// the damage is then seen by nothing but the files' own check values.
bool HideFromBlockChecks(int fd, uint64_t from, uint64_t to, std::string* why) {
  std::string file;
  struct stat st;
  if (fstat(fd, &st) != 0) return *why = std::string("cannot stat the copy: ") + std::strerror(errno), false;
  file.resize(size_t(st.st_size));
  if (pread(fd, file.data(), file.size(), 0) != ssize_t(file.size()))
    return *why = std::string("cannot read the copy: ") + std::strerror(errno), false;
  ChunkLayout layout;
  if (!bench::ParseChunkLayout(file, &layout, why)) return false;
  const ChunkEntry* lead = layout.Lead();
  size_t checks = layout.entries.size();
  for (size_t i = 0; i < layout.entries.size(); ++i)
    if (lead && layout.entries[i].type == kChecksType && layout.entries[i].id == lead->id) checks = i;
  if (!lead || checks == layout.entries.size())
    return *why = "the data file holds no block checks of its data", false;
  const ChunkEntry& c = layout.entries[checks];
  const uint64_t data = lead->offset + kChunkHeaderBytes, at = c.offset + kChunkHeaderBytes;
  const uint32_t blockSize = GetLe32(file, at);
  if (blockSize == 0 || from < data || to > data + lead->size)
    return *why = "the damage is not inside the checked data", false;
  for (uint64_t b = (from - data) / blockSize; b <= (to - 1 - data) / blockSize; ++b) {
    const uint64_t start = data + b * blockSize, n = std::min<uint64_t>(blockSize, data + lead->size - start);
    PutLe32(&file, at + 16 + 4 * b, Crc32c(file.data() + start, n));
  }
  const uint32_t dataCrc = bench::Crc32(file.data() + at, c.size);
  PutLe32(&file, c.offset + 16, dataCrc);
  PutLe32(&file, c.offset + 28, bench::Crc32(file.data() + c.offset, 28));
  PutLe32(&file, layout.directoryOffset + checks * bench::kDirectoryEntryBytes + 24, dataCrc);
  PutLe32(&file, 28, bench::Crc32(file.data() + layout.directoryOffset, file.size() - layout.directoryOffset));
  PutLe32(&file, 44, bench::Crc32(file.data(), 44));
  if (pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size()))
    return *why = std::string("cannot write the copy: ") + std::strerror(errno), false;
  return true;
}

// Damages the copy open as fd: false with *why when it cannot.
bool Damage(Trial* t, int fd, std::string* why) {
  std::string bytes(t->length, '\0');
  if (pread(fd, bytes.data(), bytes.size(), off_t(t->offset)) != ssize_t(bytes.size())) {
    *why = std::string("cannot read the copy: ") + std::strerror(errno);
    return false;
  }
  if (kKinds[t->kind].damage == Damage::kBlock) {
    for (char& c : bytes) c = char(SplitMix(&t->state));
  } else {
    bytes[0] = char(uint8_t(bytes[0]) ^ uint8_t(1 + SplitMix(&t->state) % 255));
  }
  if (pwrite(fd, bytes.data(), bytes.size(), off_t(t->offset)) != ssize_t(bytes.size())) {
    *why = std::string("cannot damage the copy: ") + std::strerror(errno);
    return false;
  }
  return kKinds[t->kind].damage != Damage::kHidden || HideFromBlockChecks(fd, t->offset, t->offset + t->length, why);
}

// Whether the damage meets the catalog: the chunk file's header, the lead's chunk
// header, or the bytes from the end of the archive data on.
bool HitsCatalog(const Trial& t, const Slot& slot) {
  const ChunkEntry* lead = slot.layout.Lead();
  const uint64_t end = t.offset + t.length;
  auto meets = [&](uint64_t from, uint64_t to) { return t.offset < to && end > from; };
  return meets(0, kChunkFileHeaderBytes) || (lead && meets(lead->offset, lead->offset + kChunkHeaderBytes)) ||
         meets(slot.dataEnd, UINT64_MAX);
}

// The check blocks the damage touches (none when it lies outside the archive data).
uint64_t BlocksTouched(const Trial& t, const Slot& slot) {
  const ChunkEntry* lead = slot.layout.Lead();
  if (!lead) return 0;
  const uint64_t data = lead->offset + kChunkHeaderBytes;
  const uint64_t from = std::max(t.offset, data), to = std::min(t.offset + t.length, slot.dataEnd);
  if (from >= to) return 0;
  return (to - 1 - data) / kCheckBlockBytes - (from - data) / kCheckBlockBytes + 1;
}

// Every file of the folder (by name) with its bytes.
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) ReadWhole(e.path().string(), &all[e.path().filename().string()]);
  return all;
}

// Whether the two files hold the same bytes: 1 yes, 0 no, -1 when one cannot be read.
int SameBytes(const std::string& a, const std::string& b) {
  const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  int same = fa >= 0 && fb >= 0 ? 1 : -1;
  static char x[1 << 16], y[1 << 16];
  while (same == 1) {
    const ssize_t n = read(fa, x, sizeof x);
    if (n < 0) {
      same = -1;
      break;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = read(fb, y + got, size_t(n - got));
      if (m <= 0) break;
      got += m;
    }
    if (got != n || std::memcmp(x, y, size_t(n)) != 0) same = 0;
    if (n == 0) {
      // b must end here too.
      if (same == 1 && read(fb, y, 1) != 0) same = 0;
      break;
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

class Judge {
 public:
  std::vector<std::string> problems;

  void Add(std::string p) { problems.push_back(std::move(p)); }

  // The catalog was hit: the open fails, says the catalog is damaged, and the set's
  // folder stays as it was.
  void CatalogHit(const Exit& e, const std::u16string& log, const std::map<std::string, std::string>& before,
                  const std::map<std::string, std::string>& after) {
    if (!e.ended) Add("the restore did not end within " + std::to_string(kRunSeconds) + " s");
    else if (e.status != 1) Add("exit " + std::to_string(e.status) + ", not 1, with the catalog damaged");
    const std::u16string lower = Lower(log);
    if (lower.find(kDamagedWord) == std::u16string::npos || log.find(kNotFound) != std::u16string::npos)
      Add("the open does not say the catalog is damaged: " + bench::FirstError(log));
    if (before != after) {
      std::string what;
      for (const auto& [name, digest] : after) {
        auto it = before.find(name);
        if (it == before.end()) what += " " + name + " made;";
        else if (it->second != digest) what += " " + name + " changed;";
      }
      for (const auto& [name, digest] : before)
        if (!after.count(name)) what += " " + name + " gone;";
      Add("the set's folder changed:" + what);
    }
  }

  // The archive data was hit: every entry as it was, or named and absent; few failed.
  void DataHit(const Run& run, const Exit& e, const std::u16string& log, const std::string& restored,
               uint64_t blocks) {
    std::vector<TreeEntry> back;
    std::string what;
    ScanOptions scan;
    scan.xattrs = true;
    std::error_code ec;
    if (fs::exists(restored, ec)) {
      if (int err = ScanTree(restored, scan, &back, &what)) {
        Add("cannot read the restored folder: " + what + ": " + std::strerror(err));
        return;
      }
    }
    CompareOptions options;
    options.ignore = kIgnored;
    options.timeStep = 100;
    std::vector<const TreeEntry*> missing;
    std::set<std::string> missingPaths;
    size_t foldersFailed = 0;  // present, named, their own information not as it was
    std::map<std::string, const TreeEntry*> present;  // source path to restored entry
    size_t i = 1, j = back.empty() ? 0 : 1;
    const std::vector<TreeEntry>& src = run.source;
    while (i < src.size() || j < back.size()) {
      if (j == back.size() || (i < src.size() && src[i].path < back[j].path)) {
        missing.push_back(&src[i]);
        missingPaths.insert(src[i++].path);
      } else if (i == src.size() || back[j].path < src[i].path) {
        Add("left in the destination, not in the source: " + back[j++].path);
      } else {
        std::vector<std::string> lines;
        bench::CompareEntries(src[i], back[j], options, &lines);
        // The scans take no digests: equal lengths are compared byte for byte.
        if (S_ISREG(src[i].st.st_mode) && S_ISREG(back[j].st.st_mode) && src[i].st.st_size == back[j].st.st_size) {
          const int same = SameBytes(run.sample + "/" + src[i].path, restored + "/" + back[j].path);
          if (same <= 0) lines.insert(lines.begin(), "data " + src[i].path + (same ? ": cannot be read" : ": contents differ"));
        }
        present[src[i].path] = &back[j];
        // A folder whose own information could not be set is named in the log.
        const bool namedFolder = S_ISDIR(src[i].st.st_mode) && bench::NamedInLog(log, src[i].path);
        if (!lines.empty() && namedFolder) ++foldersFailed;
        if (!lines.empty() && !namedFolder) {
          std::string all;
          for (const std::string& l : lines) all += (all.empty() ? "" : ", ") + l;
          Add("restored wrong: " + all);
        }
        ++i, ++j;
      }
    }
    const size_t entries = src.size() - 1;
    if (missing.size() == entries) {
      Add("the whole set was lost (exit " + std::to_string(e.status) + "): " + bench::FirstError(log));
      return;
    }
    HardLinks(src, present);
    // A missing entry is named itself or under a missing folder that is named.
    std::set<std::pair<dev_t, ino_t>> failed;
    for (const TreeEntry* m : missing) {
      bool named = bench::NamedInLog(log, m->path);
      for (size_t slash = m->path.rfind('/'); !named && slash != std::string::npos && slash > 0;
           slash = m->path.rfind('/', slash - 1)) {
        const std::string folder = m->path.substr(0, slash);
        named = missingPaths.count(folder) && bench::NamedInLog(log, folder);
      }
      if (!named) Add("missing and not named in the run log: " + m->path);
      if (!S_ISDIR(m->st.st_mode)) failed.insert({m->st.st_dev, m->st.st_ino});
    }
    const uint64_t bound = blocks * kFilesPerCheckBlock;
    if (failed.size() > bound)
      Add(std::to_string(failed.size()) + " files failed, more than the " + std::to_string(bound) + " that " +
          std::to_string(blocks) + " damaged check block" + (blocks == 1 ? "" : "s") + " can hold");
    // Damage in the state session costs a file of the state folder the restore
    // brings back (KstExec.dir), or the snapshot's state (the folders' own security):
    // the log names either.
    const bool stateLost = log.find(u"The snapshot's system state") != std::u16string::npos ||
                           log.find(u"\\KstExec.dir\\") != std::u16string::npos;
    const int expected = missing.empty() && !foldersFailed && !stateLost ? 0 : 2;
    if (!e.ended) Add("the restore did not end within " + std::to_string(kRunSeconds) + " s");
    else if (e.status != expected)
      Add("exit " + std::to_string(e.status) + ", not " + std::to_string(expected) + " with " +
          std::to_string(missing.size() + foldersFailed) + " entries failed" +
          (e.status == 1 ? ": " + bench::FirstError(log) : ""));
  }

 private:
  // The names of one file restored must be one file again.
  void HardLinks(const std::vector<TreeEntry>& src, const std::map<std::string, const TreeEntry*>& present) {
    std::map<std::pair<dev_t, ino_t>, std::vector<const TreeEntry*>> groups;
    for (const TreeEntry& e : src)
      if (S_ISREG(e.st.st_mode) && e.st.st_nlink > 1) groups[{e.st.st_dev, e.st.st_ino}].push_back(&e);
    for (const auto& [inode, names] : groups) {
      std::set<std::pair<dev_t, ino_t>> back;
      std::string shown;
      for (const TreeEntry* n : names) {
        auto it = present.find(n->path);
        if (it == present.end()) continue;
        back.insert({it->second->st.st_dev, it->second->st.st_ino});
        shown += (shown.empty() ? "" : ", ") + n->path;
      }
      if (back.size() > 1) Add("restored as separate files, not one: " + shown);
    }
  }
};

// Runs one trial in its own folder on the lane's slot: 0 when it passed, 1 when not,
// the problems written to the file result.
int RunTrial(const Run& run, Trial t, int lane, const std::string& result) {
  const SetKind& set = kSets[t.set];
  const Slot& slot = run.slots[t.set][size_t(lane)];
  const std::string folder = run.base + "/trials/" + set.word + "-" + kKinds[t.kind].word + "-" +
                             std::to_string(t.index);
  std::error_code ec;
  fs::remove_all(folder, ec);
  const bool made = fs::create_directories(folder + "/set", ec) && fs::create_directories(folder + "/settings", ec);
  Judge judge;
  std::string why;
  const std::string copy = slot.SetFile(set, folder);
  int fd = -1;
  if (!made || chmod((folder + "/settings").c_str(), 0700) != 0 ||
      !fs::copy_file(slot.Settings() + "/main.kbc", folder + "/settings/main.kbc", ec) ||
      !fs::copy_file(slot.SetFile(set, slot.Home()), copy, ec) || (fd = open(copy.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
    judge.Add("cannot set up " + folder);
  } else if (!Damage(&t, fd, &why) || close(std::exchange(fd, -1)) != 0) {
    judge.Add(why.empty() ? "cannot write " + copy : why);
  } else {
    const std::string link = slot.folder + "/cur", aside = link + ".new";
    fs::remove_all(slot.Restored(), ec);
    fs::create_directories(slot.Restored(), ec);
    unlink(aside.c_str());
    if (ec || symlink(folder.c_str(), aside.c_str()) != 0 || rename(aside.c_str(), link.c_str()) != 0) {
      judge.Add("cannot point " + link + " at " + folder);
    } else {
      const bool catalog = HitsCatalog(t, slot);
      const auto before = catalog ? Contents(folder + "/set") : std::map<std::string, std::string>();
      const Exit e = RunProgram({run.Kestrum(), "--settings", folder + "/settings", "--run", slot.Document(kRestoreName)},
                                folder, folder + "/restore.out", kRunSeconds);
      const std::u16string log = bench::ReadRunLog(folder + "/settings/run.log");
      if (catalog)
        judge.CatalogHit(e, log, before, Contents(folder + "/set"));
      else
        judge.DataHit(run, e, log, slot.Restored() + "/" + set.name, BlocksTouched(t, slot));
    }
  }
  if (fd >= 0) close(fd);
  std::string text;
  for (const std::string& p : judge.problems) text += p + "\n";
  WriteWhole(result, text);
  fs::remove_all(folder, ec);
  fs::remove_all(slot.Restored(), ec);
  fs::create_directories(slot.Restored(), ec);
  return judge.problems.empty() ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: damage_trials [--trials N] [--seed S] [--only flip|block|hidden] [--jobs N] [--work FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> kinds;
  for (const DamageKind& d : kKinds) kinds.push_back(d.word);
  bench::TrialOptions o;
  o.trials = kDefaultTrials;
  if (!bench::ParseTrialOptions(argc, argv, kinds, &o)) return Usage();
  const uint64_t trials = o.trials, seed = o.seed, jobs = o.jobs;
  const std::string& only = o.only;
  const std::string& work = o.work;

  Run run;
  run.lanes = int(jobs);
  const std::string self = bench::SelfPath(argv[0]);
  run.bin = self.substr(0, self.rfind('/'));
  run.base = work + "/damage-trials-XXXXXX";
  if (!mkdtemp(run.base.data())) return bench::Fail("damage_trials", "cannot make a folder in " + work, errno), 3;
  run.sample = run.base + "/sample";
  std::printf("damage_trials: seed %llu (--seed %llu replays it), %llu trials of each kind on each set, %d at a time, in %s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(trials), run.lanes, run.base.c_str());

  // The sample, and each lane's slot of each set, seeded and backed up.
  bench::SampleSpec spec;
  spec.seed = kSampleSeed;
  spec.mib = kSampleMib;
  bench::SampleFacts facts;
  std::string what;
  if (int err = bench::GenerateSample(run.sample, spec, &facts, &what))
    return bench::Fail("damage_trials", "the sample was not made: " + what, err), 3;
  run.slots.assign(std::size(kSets), std::vector<Slot>(size_t(run.lanes)));
  bool made = true;
  {
    Pool pool(run.lanes, "damage_trials");
    for (size_t s = 0; s < std::size(kSets); ++s)
      for (size_t l = 0; l < size_t(run.lanes); ++l) {
        Slot& slot = run.slots[s][l];
        slot.folder = run.base + "/lanes/" + std::to_string(l) + "-" + kSets[s].word;
        const std::string why = slot.folder + ".why";
        pool.Start([&run, s, &slot, why](int) { return MakeSlot(run, kSets[s], slot, why); },
                   [&made, why, s](int, int status) {
                     if (status == 0) return;
                     std::string text;
                     ReadWhole(why, &text);
                     std::printf("the %s set was not made: %s\n", kSets[s].word, text.c_str());
                     made = false;
                   });
      }
    pool.Finish();
  }
  for (size_t s = 0; made && s < std::size(kSets); ++s)
    for (Slot& slot : run.slots[s]) {
      if (!bench::ReadChunkLayout(slot.SetFile(kSets[s], slot.Home()), &slot.layout, &what) ||
          !(slot.dataEnd = bench::DataEnd(slot.layout))) {
        std::printf("the %s set's data file cannot be read: %s\n", kSets[s].word,
                    what.empty() ? "no 'DATA' lead" : what.c_str());
        made = false;
        break;
      }
    }
  if (!made) {
    std::printf("kept %s for a look\n", run.base.c_str());
    return 3;
  }
  ScanOptions scan;
  scan.xattrs = true;
  if (int err = bench::ScanTree(run.sample, scan, &run.source, &what))
    return bench::Fail("damage_trials", "cannot read the sample: " + what, err), 3;
  std::printf("sample: %llu bytes in %u files, %u folders, %u hard links, %u symbolic links, %u FIFOs\n",
              static_cast<unsigned long long>(facts.bytes), facts.files, facts.folders, facts.hardLinks,
              facts.symlinks, facts.fifos);

  // The trials; each set's offsets range over its shortest copy, so that the same
  // seed damages the same bytes whichever lane runs a trial.
  std::vector<Trial> all;
  std::vector<uint64_t> shortest(std::size(kSets), UINT64_MAX), shortestData(std::size(kSets), UINT64_MAX);
  for (size_t s = 0; s < std::size(kSets); ++s) {
    for (const Slot& slot : run.slots[s]) {
      shortest[s] = std::min(shortest[s], slot.layout.fileLength);
      shortestData[s] = std::min(shortestData[s], slot.dataEnd);
    }
    const Slot& first = run.slots[s][0];
    std::printf("%s set: %s bytes; archive data %s to %s, catalog to the end\n", kSets[s].word,
                Grouped(first.layout.fileLength).c_str(),
                Grouped(first.layout.Lead()->offset + kChunkHeaderBytes).c_str(), Grouped(first.dataEnd).c_str());
  }
  for (uint64_t i = 0; i < trials; ++i)
    for (size_t s = 0; s < std::size(kSets); ++s)
      for (size_t k = 0; k < std::size(kKinds); ++k) {
        if (!only.empty() && only != kKinds[k].word) continue;
        Trial t;
        t.set = s, t.kind = k, t.index = int(i);
        t.state = seed ^ (uint64_t(s) << 60) ^ (uint64_t(k) << 56) ^ (i * 0xD1B54A32D192ED03ull);
        SplitMix(&t.state);
        t.length = kKinds[k].damage == Damage::kBlock ? kBlockDamageBytes : 1;
        if (kKinds[k].damage == Damage::kHidden) {
          const uint64_t from = run.slots[s][0].layout.Lead()->offset + kChunkHeaderBytes + kMediaHeaderBytes;
          t.offset = from + SplitMix(&t.state) % (shortestData[s] - from);
        } else {
          t.offset = SplitMix(&t.state) % (shortest[s] - t.length + 1);
        }
        all.push_back(t);
      }

  std::error_code ec;
  if (!fs::create_directories(run.base + "/results", ec))
    return bench::Fail("damage_trials", "cannot make " + run.base + "/results"), 3;
  std::map<std::string, std::pair<int, int>> tally;  // "set kind" to passed, failed
  int passed = 0, failed = 0;
  {
    Pool pool(run.lanes, "damage_trials");
    for (size_t n = 0; n < all.size(); ++n) {
      const Trial t = all[n];
      const std::string result = run.base + "/results/" + std::to_string(n);
      pool.Start([&run, t, result](int lane) { return RunTrial(run, t, lane, result); },
                 [&, t, result, seed](int, int status) {
                   const std::string group = std::string(kSets[t.set].word) + " " + kKinds[t.kind].word;
                   std::string text;
                   const bool read = ReadWhole(result, &text);
                   if (status == 0 && read && text.empty()) {
                     ++passed, ++tally[group].first;
                     return;
                   }
                   ++failed, ++tally[group].second;
                   std::vector<std::string> problems;
                   std::istringstream lines(text);
                   for (std::string line; std::getline(lines, line);) problems.push_back(line);
                   if (problems.empty()) problems.push_back("the trial ended with status " + std::to_string(status));
                   std::string shown = problems[0];
                   for (size_t p = 1; p < problems.size() && p < 3; ++p) shown += "; " + problems[p];
                   if (problems.size() > 3) shown += "; and " + std::to_string(problems.size() - 3) + " more";
                   std::printf("FAIL %s set, %s at %s (trial %d, seed %llu): %s\n", kSets[t.set].word,
                               kKinds[t.kind].word, Grouped(t.offset).c_str(), t.index,
                               static_cast<unsigned long long>(seed), shown.c_str());
                 });
    }
    pool.Finish();
  }
  for (const auto& [group, counts] : tally)
    std::printf("%s: %d passed, %d failed\n", group.c_str(), counts.first, counts.second);
  fs::remove_all(run.base, ec);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
