// The chunk manager: typed, numbered chunks in one file (layout: CHUNKFILE.md).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

constexpr unsigned char kMagic[8] = {0x4B, 0x63, 0x68, 0x66, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t kVersion = 3;  // 3 with a block-checked chunk, 2 with a compressed one, else 1
constexpr uint32_t kChunkCompressed = 0x1;  // chunk flag: the data is in MemComp's form
constexpr uint32_t kChunkBlocks = 0x2;      // chunk flag: the data is checked per block
// The chunk holding the block checks of the block-checked chunk of the same id.
constexpr uint32_t kCheckType = 0x4B62636B;  // 'Kbck'
constexpr uint32_t kCheckBlock = kChunkCheckBlock;
constexpr size_t kCheckHead = 16;
constexpr int64_t kFileHeaderSize = 48;
constexpr int64_t kChunkHeaderSize = 32;
constexpr int64_t kDirEntrySize = 32;
constexpr int64_t kCopyBlock = int64_t(1) << 20;

std::atomic<ChunkSaveFaultFn> gFault{nullptr};

// ---- little-endian fields ----

// One chunk as the file holds it.
struct DiskChunk {
  uint32_t type;
  int32_t id;
  uint64_t off;   // of the chunk header
  uint64_t size;  // of the data
  uint32_t crc;   // of the data
  uint32_t flags = 0;  // kChunkCompressed
};

struct FileHeader {
  uint64_t dirOff = 0;
  uint32_t count = 0;
  uint32_t dirCrc = 0;
  uint64_t fileLen = 0;
  uint16_t version = 1;
};

void EncodeFileHeader(const FileHeader& h, unsigned char* p) {
  std::memset(p, 0, kFileHeaderSize);
  std::memcpy(p, kMagic, 8);
  PutLE16(p + 8, h.version);
  PutLE16(p + 10, uint16_t(kFileHeaderSize));
  PutLE32(p + 12, 0);  // flags
  PutLE64(p + 16, h.dirOff);
  PutLE32(p + 24, h.count);
  PutLE32(p + 28, h.dirCrc);
  PutLE64(p + 32, h.fileLen);
  PutLE32(p + 40, 0);  // reserved
  PutLE32(p + 44, Crc32Update(0, p, 44));
}

void EncodeChunkHeader(const DiskChunk& c, unsigned char* p) {
  PutLE32(p, c.type);
  PutLE32(p + 4, uint32_t(c.id));
  PutLE64(p + 8, c.size);
  PutLE32(p + 16, c.crc);
  PutLE32(p + 20, c.flags);
  PutLE32(p + 24, 0);  // reserved
  PutLE32(p + 28, Crc32Update(0, p, 28));
}

void EncodeDirEntry(const DiskChunk& c, unsigned char* p) {
  PutLE32(p, c.type);
  PutLE32(p + 4, uint32_t(c.id));
  PutLE64(p + 8, c.off);
  PutLE64(p + 16, c.size);
  PutLE32(p + 24, c.crc);
  PutLE32(p + 28, c.flags);
}

bool KeyLess(const DiskChunk& a, const DiskChunk& b) {
  return a.type != b.type ? a.type < b.type : a.id < b.id;
}

// The block checks record (CHUNKFILE.md): block size, reserved, bytes covered, a
// CRC-32C per block.
void EncodeChecks(const ChunkBlockChecks& c, TMemory* m, bool* ok) {
  *ok = m->SetSize(kCheckHead + 4 * c.crcs.size());
  if (!*ok) return;
  auto* p = static_cast<unsigned char*>(m->MemPtr());
  PutLE32(p, c.blockSize);
  PutLE32(p + 4, 0);
  PutLE64(p + 8, c.covered);
  for (size_t i = 0; i < c.crcs.size(); ++i) PutLE32(p + kCheckHead + 4 * i, c.crcs[i]);
}

int DecodeChecks(const TMemory& m, ChunkBlockChecks* c) {
  const auto* p = static_cast<const unsigned char*>(m.MemPtr());
  if (m.GetSize() < kCheckHead) return kErrCorrupt;
  c->blockSize = GetLE32(p);
  c->covered = GetLE64(p + 8);
  if (c->blockSize < 512 || c->blockSize % 512 != 0 || GetLE32(p + 4) != 0) return kErrCorrupt;
  const uint64_t n = c->covered / c->blockSize + (c->covered % c->blockSize ? 1 : 0);
  if (n != (m.GetSize() - kCheckHead) / 4 || (m.GetSize() - kCheckHead) % 4 != 0) return kErrCorrupt;
  c->crcs.resize(size_t(n));
  for (size_t i = 0; i < n; ++i) c->crcs[i] = GetLE32(p + kCheckHead + 4 * i);
  return 0;
}

// Checks n bytes of data starting at byte `at` of the checked data against c: whole
// blocks and the covered part of the last one. 0 or kErrCorrupt.
int CheckBlocks(const ChunkBlockChecks& c, const unsigned char* data, uint64_t at, uint64_t n) {
  if (at % c.blockSize != 0 || at + n > c.covered) return kErrCorrupt;
  for (uint64_t done = 0; done < n;) {
    const uint64_t k = (at + done) / c.blockSize;
    const uint64_t len = std::min<uint64_t>(c.blockSize, n - done);
    if (Crc32cUpdate(0, data + done, size_t(len)) != c.crcs[size_t(k)]) return kErrCorrupt;
    done += len;
  }
  return 0;
}

}  // namespace

// ---- the manager ----------------------------------------------------------------

namespace {

using Key = std::pair<uint32_t, int32_t>;

struct Entry {
  bool onDisk = false;  // the saved version, in the open file
  DiskChunk disk{};
  std::unique_ptr<TMemory> pending;  // stored content not saved yet
  uint32_t pendingCrc = 0;
  uint32_t pendingFlags = 0;
  TMemory* dirty = nullptr;  // read at the next save, newest of all
};

// One chunk of a new layout and where its bytes come from.
struct Item {
  DiskChunk chunk;
  const TMemory* mem;  // the bytes, or null to copy from the old file
  uint64_t oldData;    // where the old file holds them
};

// The directory of items, sorted by key, to be written at dirOff, and the file
// header that names it.
void EncodeDirectory(std::vector<Item> items, uint64_t dirOff, std::vector<unsigned char>* dir,
                     unsigned char head[kFileHeaderSize]) {
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return KeyLess(a.chunk, b.chunk); });
  dir->assign(items.size() * kDirEntrySize, 0);
  for (size_t i = 0; i < items.size(); ++i) EncodeDirEntry(items[i].chunk, dir->data() + i * kDirEntrySize);
  FileHeader fh;
  fh.dirOff = dirOff;
  fh.count = uint32_t(items.size());
  fh.dirCrc = Crc32Update(0, dir->data(), dir->size());
  fh.fileLen = dirOff + dir->size();
  fh.version = 1;
  for (const Item& i : items) {
    if (i.chunk.flags & kChunkBlocks) fh.version = 3;
    else if ((i.chunk.flags & kChunkCompressed) && fh.version < 2) fh.version = 2;
  }
  EncodeFileHeader(fh, head);
}

}  // namespace

struct ChunkManager::Impl {
  TFile* file = nullptr;
  std::map<Key, Entry> chunks;
  // The lead chunk: written first, its data at leadAt (0: no lead).
  Key lead{0, 0};
  int64_t leadAt = 0;
  std::unordered_map<TMemory*, Key> tracked;
  bool modified = false;
  // Enumeration caches, dropped when a chunk is added or removed.
  bool typesValid = false;
  std::vector<uint32_t> types;
  bool idsValid = false;
  uint32_t idsType = 0;
  std::vector<int32_t> ids;

  void Changed() {
    modified = true;
    typesValid = idsValid = false;
  }

  Entry* Find(uint32_t type, int32_t id) {
    auto it = chunks.find({type, id});
    return it == chunks.end() ? nullptr : &it->second;
  }

  Entry* FindTracked(TMemory* m, Key* key) {
    auto it = m ? tracked.find(m) : tracked.end();
    if (it == tracked.end()) return nullptr;
    if (key) *key = it->second;
    return Find(it->second.first, it->second.second);
  }

  // Fills m with e's current content, not counting m itself as a source.
  int Fill(Entry& e, TMemory* m) {
    m->SetFlags(0, kMemCompressed);
    const TMemory* src = e.dirty && e.dirty != m ? e.dirty : e.pending.get();
    if (src) {
      if (!m->SetSize(src->GetSize())) return kErrNoMemory;
      BlockMove(src->MemPtr(), m->MemPtr(), src->GetSize());
      const bool compressed = src == e.dirty ? (src->GetFlags() & kMemCompressed) : (e.pendingFlags & kChunkCompressed);
      return compressed ? Expand(m) : 0;
    }
    if (!e.onDisk) return m->SetSize(0) ? 0 : kErrNoMemory;
    if (int r = CheckChunkHeader(*file, e.disk)) return r;
    if (e.disk.size > SIZE_MAX || !m->SetSize(size_t(e.disk.size))) return kErrNoMemory;
    int r = file->ReadAt(int64_t(e.disk.off + kChunkHeaderSize), m->MemPtr(), int64_t(e.disk.size));
    if (r == kErrReadPastEnd) r = kErrCorrupt;
    if (!r && (e.disk.flags & kChunkBlocks)) {
      ChunkBlockChecks c;
      r = Checks(e.disk.id, &c);
      if (r == kErrNoChunk || (!r && c.covered != e.disk.size)) r = kErrCorrupt;
      if (!r) r = CheckBlocks(c, static_cast<const unsigned char*>(m->MemPtr()), 0, e.disk.size);
    } else if (!r && Crc32Update(0, m->MemPtr(), m->GetSize()) != e.disk.crc) {
      r = kErrCorrupt;
    }
    if (!r && (e.disk.flags & kChunkCompressed)) r = Expand(m);
    if (r) m->SetSize(0);
    return r;
  }

  // The block checks kept for the block-checked chunk of id: 0, kErrNoChunk, kErrCorrupt.
  int Checks(int32_t id, ChunkBlockChecks* out) {
    Entry* e = Find(kCheckType, id);
    if (!e) return kErrNoChunk;
    TMemory m;
    if (int r = Fill(*e, &m)) return r;
    return DecodeChecks(m, out);
  }

  // Adds or replaces chunk key with the bytes of m (taken), written at the next save.
  void Put(const Key& key, std::unique_ptr<TMemory> m) {
    Entry& e = chunks[key];
    e.pendingCrc = Crc32Update(0, m->MemPtr(), m->GetSize());
    e.pendingFlags = 0;
    e.pending = std::move(m);
    e.dirty = nullptr;
    Changed();
  }

  // The flags of e's current content: a dirty memory's own, else the stored ones.
  static uint32_t FlagsOf(const Entry& e) {
    if (e.dirty) return (e.dirty->GetFlags() & kMemCompressed) ? kChunkCompressed : 0;
    return e.pending ? e.pendingFlags : e.disk.flags;
  }
  // A compressed chunk's bytes made plain; damage in them is damage of the file.
  static int Expand(TMemory* m) {
    const int r = MemExpand(m);
    if (r) m->SetSize(0);
    return r;
  }

  const std::vector<int32_t>& IdsOf(uint32_t type) {
    if (!idsValid || idsType != type) {
      ids.clear();
      for (auto it = chunks.lower_bound({type, INT32_MIN});
           type != kCheckType && it != chunks.end() && it->first.first == type; ++it)
        ids.push_back(it->first.second);
      idsType = type;
      idsValid = true;
    }
    return ids;
  }

  const std::vector<uint32_t>& Types() {
    if (!typesValid) {
      types.clear();
      for (auto it = chunks.begin(); it != chunks.end();) {
        if (it->first.first != kCheckType) types.push_back(it->first.first);
        if (it->first.first == UINT32_MAX) break;
        it = chunks.lower_bound({it->first.first + 1, INT32_MIN});
      }
      typesValid = true;
    }
    return types;
  }

  int Save();
  // Lays out every chunk but those skipped from off on, the lead first at its place
  // when there is one and it is not skipped; *end = the end of the last chunk.
  int Layout(uint64_t off, const std::vector<Key>& skip, std::vector<Item>* items, uint64_t* end);
  // Writes each item's header and data at its offset in fd; 0 or an error.
  int WriteItems(int fd, const std::vector<Item>& items, int* writeNo);
  // The lead's entry when it is saved in the file as it stands, else null.
  Entry* SavedLead();

  // Readers of the file, checked against the layout.
  static int ParseFile(const TFile& f, std::vector<DiskChunk>* out);
  static int CheckChunkHeader(const TFile& f, const DiskChunk& c);
  static int DataCrc(const TFile& f, const DiskChunk& c, uint32_t* crc);
  // Checks c's block checks (the chunk of c's id in disk) and, with data, c's data
  // against them.
  static int DataBlocks(const TFile& f, const DiskChunk& c, const std::vector<DiskChunk>& disk, bool data);
  // Adds to c the checks of the data bytes from c->covered (a block's start) to end,
  // read from f where the data starts at dataAt.
  static int AddChecks(const TFile& f, uint64_t dataAt, uint64_t end, ChunkBlockChecks* c);
  static int LeadHeader(TFile* own, TFile* to, int64_t dataAt, unsigned char* h);
  // Checks headers, directory and every chunk's data; the lead's and a block-checked
  // chunk's data only when whole.
  int Verify(bool whole);
  // The path of the file itself that f names, past any symbolic link.
  static std::string RealPathOf(const TFile& f);
};

std::string ChunkManager::Impl::RealPathOf(const TFile& f) {
  std::string path = PathOf(f.loc_);
  if (char* real = realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

// Reads and checks the header and directory of f into *out (empty for an empty file).
int ChunkManager::Impl::ParseFile(const TFile& f, std::vector<DiskChunk>* out) {
  out->clear();
  int64_t eof;
  if (int r = f.GetEOF(&eof)) return r;
  if (eof == 0) return 0;
  unsigned char h[kFileHeaderSize];
  if (eof < kFileHeaderSize) {
    int64_t n = std::min<int64_t>(eof, 8);
    if (int r = f.ReadAt(0, h, n)) return r;
    return std::memcmp(h, kMagic, size_t(n)) == 0 ? kErrCorrupt : kErrNotChunkFile;
  }
  if (int r = f.ReadAt(0, h, kFileHeaderSize)) return r;
  if (std::memcmp(h, kMagic, 8) != 0) return kErrNotChunkFile;
  const uint16_t version = GetLE16(h + 8);
  if (version < 1 || version > kVersion) return kErrNotSupported;
  if (GetLE16(h + 10) != kFileHeaderSize || GetLE32(h + 44) != Crc32Update(0, h, 44)) return kErrCorrupt;
  if (GetLE32(h + 12) != 0) return kErrNotSupported;
  FileHeader fh{GetLE64(h + 16), GetLE32(h + 24), GetLE32(h + 28), GetLE64(h + 32)};
  const uint64_t dirLen = uint64_t(fh.count) * kDirEntrySize;
  if (GetLE32(h + 40) != 0 || fh.fileLen != uint64_t(eof) || fh.dirOff < uint64_t(kFileHeaderSize) ||
      fh.dirOff > uint64_t(eof) || uint64_t(eof) - fh.dirOff != dirLen)
    return kErrCorrupt;

  std::vector<unsigned char> dir(dirLen);
  if (dirLen) {
    if (int r = f.ReadAt(int64_t(fh.dirOff), dir.data(), int64_t(dirLen))) return r;
  }
  if (Crc32Update(0, dir.data(), dir.size()) != fh.dirCrc) return kErrCorrupt;

  out->reserve(fh.count);
  for (uint32_t i = 0; i < fh.count; ++i) {
    const unsigned char* p = dir.data() + size_t(i) * kDirEntrySize;
    DiskChunk c{GetLE32(p), int32_t(GetLE32(p + 4)), GetLE64(p + 8), GetLE64(p + 16), GetLE32(p + 24), GetLE32(p + 28)};
    const uint32_t allowed = (version >= 2 ? kChunkCompressed : 0) | (version >= 3 ? kChunkBlocks : 0);
    // Each chunk lies between the file header and the directory.
    bool inside = c.off >= uint64_t(kFileHeaderSize) && c.off <= fh.dirOff &&
                  fh.dirOff - c.off >= uint64_t(kChunkHeaderSize) &&
                  c.size <= fh.dirOff - c.off - kChunkHeaderSize;
    const bool blocks = (c.flags & kChunkBlocks) != 0;
    if (c.id <= 0 || (c.flags & ~allowed) != 0 || !inside || (i > 0 && !KeyLess(out->back(), c)) ||
        (blocks && (c.flags != kChunkBlocks || c.crc != 0))) {
      out->clear();
      return kErrCorrupt;
    }
    out->push_back(c);
  }
  // A block-checked chunk has its checks, and one id names one such chunk.
  std::vector<int32_t> checked;
  for (const DiskChunk& c : *out)
    if (c.flags & kChunkBlocks) checked.push_back(c.id);
  std::sort(checked.begin(), checked.end());
  for (size_t i = 0; i < checked.size(); ++i) {
    const bool has = std::any_of(out->begin(), out->end(), [&](const DiskChunk& c) {
      return c.type == kCheckType && c.id == checked[i];
    });
    if (!has || (i > 0 && checked[i] == checked[i - 1])) {
      out->clear();
      return kErrCorrupt;
    }
  }
  // No two chunks overlap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(out->size());
  for (const DiskChunk& c : *out) spans.emplace_back(c.off, c.off + kChunkHeaderSize + c.size);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i - 1].second > spans[i].first) {
      out->clear();
      return kErrCorrupt;
    }
  }
  return 0;
}

// Checks the chunk header of c in f against the directory's record of it.
int ChunkManager::Impl::CheckChunkHeader(const TFile& f, const DiskChunk& c) {
  unsigned char h[kChunkHeaderSize];
  int r = f.ReadAt(int64_t(c.off), h, kChunkHeaderSize);
  if (r) return r == kErrReadPastEnd ? kErrCorrupt : r;
  if (GetLE32(h + 28) != Crc32Update(0, h, 28) || GetLE32(h) != c.type || int32_t(GetLE32(h + 4)) != c.id ||
      GetLE64(h + 8) != c.size || GetLE32(h + 16) != c.crc || GetLE32(h + 20) != c.flags || GetLE32(h + 24) != 0)
    return kErrCorrupt;
  return 0;
}

// The CRC of c's data in f; 0 or an error.
int ChunkManager::Impl::DataCrc(const TFile& f, const DiskChunk& c, uint32_t* crc) {
  std::vector<unsigned char> buf(size_t(std::min<uint64_t>(c.size, kCopyBlock)));
  uint32_t v = 0;
  for (uint64_t done = 0; done < c.size;) {
    int64_t n = int64_t(std::min<uint64_t>(c.size - done, kCopyBlock));
    if (int r = f.ReadAt(int64_t(c.off + kChunkHeaderSize + done), buf.data(), n)) return r;
    v = Crc32Update(v, buf.data(), size_t(n));
    done += uint64_t(n);
  }
  *crc = v;
  return 0;
}

int ChunkManager::Impl::DataBlocks(const TFile& f, const DiskChunk& c, const std::vector<DiskChunk>& disk, bool data) {
  auto it = std::find_if(disk.begin(), disk.end(), [&](const DiskChunk& d) { return d.type == kCheckType && d.id == c.id; });
  if (it == disk.end()) return kErrCorrupt;
  if (int r = CheckChunkHeader(f, *it)) return r;
  if (it->size > (uint64_t(1) << 31)) return kErrCorrupt;
  TMemory m;
  if (!m.SetSize(size_t(it->size))) return kErrNoMemory;
  int r = f.ReadAt(int64_t(it->off + kChunkHeaderSize), m.MemPtr(), int64_t(it->size));
  if (r) return r == kErrReadPastEnd ? kErrCorrupt : r;
  if (Crc32Update(0, m.MemPtr(), m.GetSize()) != it->crc) return kErrCorrupt;
  ChunkBlockChecks checks;
  if ((r = DecodeChecks(m, &checks))) return r;
  if (checks.covered != c.size) return kErrCorrupt;
  if (!data) return 0;
  const uint64_t piece = uint64_t(checks.blockSize) * std::max<uint64_t>(1, kCopyBlock / checks.blockSize);
  std::vector<unsigned char> buf(size_t(std::min<uint64_t>(c.size, piece)));
  for (uint64_t done = 0; done < c.size;) {
    const uint64_t n = std::min<uint64_t>(c.size - done, piece);
    if ((r = f.ReadAt(int64_t(c.off + kChunkHeaderSize + done), buf.data(), int64_t(n))))
      return r == kErrReadPastEnd ? kErrCorrupt : r;
    if ((r = CheckBlocks(checks, buf.data(), done, n))) return r;
    done += n;
  }
  return 0;
}

int ChunkManager::Impl::AddChecks(const TFile& f, uint64_t dataAt, uint64_t end, ChunkBlockChecks* c) {
  const uint64_t bs = c->blockSize;
  const uint64_t piece = bs * std::max<uint64_t>(1, kCopyBlock / bs);
  std::vector<unsigned char> buf(size_t(std::min<uint64_t>(end - c->covered, piece)));
  while (c->covered < end) {
    const uint64_t n = std::min<uint64_t>(end - c->covered, piece);
    if (int r = f.ReadAt(int64_t(dataAt + c->covered), buf.data(), int64_t(n)))
      return r == kErrReadPastEnd ? kErrCorrupt : r;
    ChunkChecksAdd(c, buf.data(), size_t(n));
  }
  return 0;
}

namespace {

int Fault(ChunkSaveStep step, int n) {
  ChunkSaveFaultFn fn = gFault.load();
  return fn ? fn(step, n) : 0;
}

// Writes all n bytes to fd, asking the seam first; 0 or an error.
int WriteAll(int fd, const void* p, size_t n, int* writeNo) {
  if (int r = Fault(ChunkSaveStep::kWrite, (*writeNo)++)) return r;
  auto* b = static_cast<const unsigned char*>(p);
  while (n) {
    ssize_t k = write(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? FileErrFromErrno(errno, kErrWriteFault) : kErrWriteFault;
    b += k;
    n -= size_t(k);
  }
  return 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The names of the aside files of the chunk file at path start with
// ".<name>.kchunk-" and end in six characters of mkostemp's. A long name is cut
// (at a character's start) so that the whole stays within a file name's limit.
constexpr size_t kAsideRandom = 6;
std::string AsidePrefix(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  constexpr size_t kMaxName = 200;
  if (name.size() > kMaxName) {
    size_t n = kMaxName;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  return "." + name + ".kchunk-";
}

// Creates the aside file of a save in folder and locks it (flock) until the
// descriptor closes: the lock tells openers of the chunk file that a live save
// holds it. 0 with *fd and *name, or an error.
int CreateAside(const std::string& folder, const std::string& prefix, std::string* name, int* fd) {
  for (int tries = 0; tries < 8; ++tries) {
    *name = folder + "/" + prefix + std::string(kAsideRandom, 'X');
    int f = mkostemp(name->data(), O_CLOEXEC);
    if (f < 0) return FileErrFromErrno(errno, kErrWriteFault);
    int locked;
    while ((locked = flock(f, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Where the file system keeps no locks the file goes unguarded. An opener
    // may have found it unlocked and removed it before the lock: make another.
    struct stat st;
    if (locked != 0 || fstat(f, &st) != 0 || st.st_nlink > 0) {
      *fd = f;
      return 0;
    }
    close(f);
  }
  return kErrWriteFault;
}

// Removes the aside files of the chunk file at path that no save holds: one
// whose lock can be taken was left by a save that ended part-way. Best effort:
// a file that cannot be opened, locked or removed stays.
void RemoveStaleAsides(const std::string& path) {
  const std::string prefix = AsidePrefix(path);
  int dfd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::vector<std::string> names;
  int lfd = dup(dfd);
  if (DIR* dir = lfd >= 0 ? fdopendir(lfd) : nullptr) {
    while (const dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n.size() == prefix.size() + kAsideRandom && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    closedir(dir);
  } else if (lfd >= 0) {
    close(lfd);
  }
  for (const std::string& n : names) {
    int fd = openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Removed only while locked, and only the file that was locked: a save
    // renames its aside file away before it lets go of the lock.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dfd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      unlinkat(dfd, n.c_str(), 0);
    }
    close(fd);
  }
  close(dfd);
}


}  // namespace

void CHSetSaveFault(ChunkSaveFaultFn fn) { gFault.store(fn); }

ChunkManager::ChunkManager() : impl_(new Impl) {}

ChunkManager::~ChunkManager() {
  for (auto& [m, key] : impl_->tracked) delete m;
  delete impl_;
}

int ChunkManager::CHOpenRef(TFile* file) {
  if (!file || !file->IsValid()) return kErrInvalidFile;
  if (impl_->file) return kErrBusy;
  std::vector<DiskChunk> disk;
  if (int r = Impl::ParseFile(*file, &disk)) return r;
  const DiskChunk* first = nullptr;
  for (const DiskChunk& c : disk) {
    Entry& e = impl_->chunks[{c.type, c.id}];
    e.onDisk = true;
    e.disk = c;
    if (!first || c.off < first->off) first = &c;
  }
  // A first chunk placed beyond the file header is a lead: saves keep it there.
  if (first && first->off > uint64_t(kFileHeaderSize)) {
    impl_->lead = {first->type, first->id};
    impl_->leadAt = int64_t(first->off + kChunkHeaderSize);
  }
  impl_->file = file;
  impl_->modified = false;
  RemoveStaleAsides(Impl::RealPathOf(*file));
  return 0;
}

int ChunkManager::Impl::Verify(bool whole) {
  if (!file || !file->IsValid()) return kErrInvalidFile;
  std::vector<DiskChunk> disk;
  if (int r = ParseFile(*file, &disk)) return r;
  // The lead is the chunk placed first, beyond the file header.
  const DiskChunk* lead = nullptr;
  for (const DiskChunk& c : disk)
    if (!lead || c.off < lead->off) lead = &c;
  if (lead && lead->off == uint64_t(kFileHeaderSize)) lead = nullptr;
  for (const DiskChunk& c : disk) {
    if (int r = CheckChunkHeader(*file, c)) return r;
    const bool blocks = (c.flags & kChunkBlocks) != 0;
    if (!whole && (&c == lead || blocks)) {
      // Checked as it is read; its block checks are checked here.
      if (blocks) {
        if (int r = DataBlocks(*file, c, disk, false)) return r;
      }
      continue;
    }
    if (blocks) {
      if (int r = DataBlocks(*file, c, disk, true)) return r;
      continue;
    }
    uint32_t crc;
    if (int r = DataCrc(*file, c, &crc)) return r == kErrReadPastEnd ? kErrCorrupt : r;
    if (crc != c.crc) return kErrCorrupt;
  }
  return 0;
}

int ChunkManager::CHVerify() { return impl_->Verify(false); }

int ChunkManager::CHVerifyWhole() { return impl_->Verify(true); }

int ChunkManager::CHBlockChecks(int32_t id, ChunkBlockChecks* out) {
  *out = ChunkBlockChecks{};
  if (!impl_->file) return kErrInvalidFile;
  int r = impl_->Checks(id, out);
  if (r) *out = ChunkBlockChecks{};
  return r;
}

int ChunkManager::CHGetChunk(uint32_t type, int32_t id, TMemory** out) {
  *out = nullptr;
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = type == kCheckType ? nullptr : impl_->Find(type, id);
  if (!e) return kErrNoChunk;
  auto m = std::make_unique<TMemory>();
  if (load_) {
    if (int r = impl_->Fill(*e, m.get())) return r;
  }
  *out = m.release();
  impl_->tracked[*out] = {type, id};
  return 0;
}

int ChunkManager::CHLoadChunk(TMemory* m) {
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = impl_->FindTracked(m, nullptr);
  if (!e) return kErrBadArgument;
  if (e->dirty == m) e->dirty = nullptr;
  return impl_->Fill(*e, m);
}

int64_t ChunkManager::CHChunkSize(uint32_t type, int32_t id) {
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = impl_->Find(type, id);
  if (!e) return kErrNoChunk;
  const TMemory* held = e->dirty ? e->dirty : e->pending.get();
  if (!(Impl::FlagsOf(*e) & kChunkCompressed)) return held ? int64_t(held->GetSize()) : e->onDisk ? int64_t(e->disk.size) : 0;
  // A compressed chunk: the size it expands to, from its head.
  uint8_t head[8] = {};
  if (held) {
    if (held->GetSize() >= sizeof head) std::memcpy(head, held->MemPtr(), sizeof head);
  } else if (int r = impl_->file->ReadAt(int64_t(e->disk.off + kChunkHeaderSize), head, sizeof head)) {
    return r == kErrReadPastEnd ? kErrCorrupt : r;
  }
  const uint64_t plain = MemExpandedSize(head, sizeof head);
  return plain > uint64_t(INT64_MAX) ? kErrCorrupt : int64_t(plain);
}

int ChunkManager::CHStoreChunk(TMemory* m) {
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = impl_->FindTracked(m, nullptr);
  if (!e) return kErrBadArgument;
  auto copy = std::make_unique<TMemory>();
  if (!copy->SetSize(m->GetSize())) return kErrNoMemory;
  BlockMove(m->MemPtr(), copy->MemPtr(), m->GetSize());
  e->pendingCrc = Crc32Update(0, copy->MemPtr(), copy->GetSize());
  e->pendingFlags = (m->GetFlags() & kMemCompressed) ? kChunkCompressed : 0;
  e->pending = std::move(copy);
  e->dirty = nullptr;
  impl_->modified = true;
  return 0;
}

int ChunkManager::CHChangedChunk(TMemory* m) {
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = impl_->FindTracked(m, nullptr);
  if (!e) return kErrBadArgument;
  e->dirty = m;
  impl_->modified = true;
  return 0;
}

int ChunkManager::CHAddChunk(TMemory* m, uint32_t type, int32_t id) {
  if (!impl_->file) return kErrInvalidFile;
  if (!m || id <= 0 || type == kCheckType || impl_->tracked.count(m)) return kErrBadArgument;
  if (impl_->Find(type, id)) return kErrExists;
  auto copy = std::make_unique<TMemory>();
  if (!copy->SetSize(m->GetSize())) return kErrNoMemory;
  BlockMove(m->MemPtr(), copy->MemPtr(), m->GetSize());
  Entry& e = impl_->chunks[{type, id}];
  e.pendingCrc = Crc32Update(0, copy->MemPtr(), copy->GetSize());
  e.pendingFlags = (m->GetFlags() & kMemCompressed) ? kChunkCompressed : 0;
  e.pending = std::move(copy);
  impl_->tracked[m] = {type, id};
  impl_->Changed();
  return 0;
}

int ChunkManager::CHRemoveChunk(TMemory* m) {
  if (!impl_->file) return kErrInvalidFile;
  Key key;
  if (!impl_->FindTracked(m, &key)) return kErrBadArgument;
  std::erase_if(impl_->tracked, [&](const auto& t) { return t.second == key; });
  impl_->chunks.erase(key);
  impl_->Changed();
  return 0;
}

int ChunkManager::CHDetachChunk(TMemory* m) {
  Entry* e = impl_->FindTracked(m, nullptr);
  if (!e) return kErrBadArgument;
  if (e->dirty == m) e->dirty = nullptr;
  impl_->tracked.erase(m);
  return 0;
}

int32_t ChunkManager::CHUniqueID(uint32_t type, int32_t hint) {
  if (!impl_->file) return kErrInvalidFile;
  int64_t id = hint < 1 ? 1 : hint;
  for (auto it = impl_->chunks.lower_bound({type, int32_t(id)});
       it != impl_->chunks.end() && it->first.first == type && it->first.second == id; ++it)
    ++id;
  return id > INT32_MAX ? kErrExists : int32_t(id);
}

int ChunkManager::CHCountTypes() { return int(impl_->Types().size()); }

uint32_t ChunkManager::CHGetIndType(int n) {
  const auto& t = impl_->Types();
  return n >= 1 && size_t(n) <= t.size() ? t[size_t(n) - 1] : 0;
}

int ChunkManager::CHCountIDs(uint32_t type) { return int(impl_->IdsOf(type).size()); }

int32_t ChunkManager::CHGetIndID(uint32_t type, int n) {
  const auto& ids = impl_->IdsOf(type);
  return n >= 1 && size_t(n) <= ids.size() ? ids[size_t(n) - 1] : 0;
}

int ChunkManager::CHPhysInfo(uint32_t type, int32_t id, int64_t* pos, int64_t* size) {
  *pos = *size = 0;
  if (!impl_->file) return kErrInvalidFile;
  Entry* e = impl_->Find(type, id);
  if (!e || !e->onDisk) return kErrNoChunk;
  if (int r = Impl::CheckChunkHeader(*impl_->file, e->disk)) return r;
  *pos = int64_t(e->disk.off + kChunkHeaderSize);
  *size = int64_t(e->disk.size);
  return 0;
}

int ChunkManager::CHSave() { return impl_->Save(); }

int ChunkManager::Impl::Layout(uint64_t off, const std::vector<Key>& skip, std::vector<Item>* items, uint64_t* end) {
  auto skipped = [&](const Key& k) { return std::find(skip.begin(), skip.end(), k) != skip.end(); };
  items->clear();
  items->reserve(chunks.size());
  auto place = [&](const Key& key, Entry& e) {
    Item it{{key.first, key.second, off, 0, 0, Impl::FlagsOf(e)}, nullptr, 0};
    if (e.dirty) {
      it.mem = e.dirty;
      it.chunk.size = e.dirty->GetSize();
      it.chunk.crc = Crc32Update(0, e.dirty->MemPtr(), e.dirty->GetSize());
    } else if (e.pending) {
      it.mem = e.pending.get();
      it.chunk.size = e.pending->GetSize();
      it.chunk.crc = e.pendingCrc;
    } else if (e.onDisk) {
      it.chunk.size = e.disk.size;
      it.chunk.crc = e.disk.crc;
      it.oldData = e.disk.off + kChunkHeaderSize;
    }  // else an added chunk that lost its content: empty
    if (it.chunk.size > uint64_t(INT64_MAX) - off - kChunkHeaderSize) return false;
    off += kChunkHeaderSize + it.chunk.size;
    items->push_back(it);
    return true;
  };
  auto leadIt = leadAt ? chunks.find(lead) : chunks.end();
  const bool leadFirst = leadIt != chunks.end() && !skipped(lead);
  if (leadFirst) {
    if (uint64_t(leadAt) < off + kChunkHeaderSize) return kErrBadArgument;
    off = uint64_t(leadAt) - kChunkHeaderSize;
    if (!place(lead, leadIt->second)) return kErrBadArgument;
  }
  for (auto& [key, e] : chunks) {
    if ((leadFirst && key == lead) || skipped(key)) continue;
    if (!place(key, e)) return kErrBadArgument;
  }
  if (items->size() > UINT32_MAX) return kErrBadArgument;
  *end = off;
  return 0;
}

int ChunkManager::Impl::WriteItems(int fd, const std::vector<Item>& items, int* writeNo) {
  std::vector<unsigned char> buf;
  for (const Item& it : items) {
    unsigned char ch[kChunkHeaderSize];
    EncodeChunkHeader(it.chunk, ch);
    if (lseek(fd, off_t(it.chunk.off), SEEK_SET) < 0) return FileErrFromErrno(errno, kErrWriteFault);
    if (int r = WriteAll(fd, ch, sizeof ch, writeNo)) return r;
    if (it.chunk.size == 0) continue;
    if (it.mem) {
      if (int r = WriteAll(fd, it.mem->MemPtr(), it.mem->GetSize(), writeNo)) return r;
      continue;
    }
    buf.resize(size_t(std::min<uint64_t>(it.chunk.size, kCopyBlock)));
    for (uint64_t done = 0; done < it.chunk.size;) {
      int64_t n = int64_t(std::min<uint64_t>(it.chunk.size - done, kCopyBlock));
      int r = file->ReadAt(int64_t(it.oldData + done), buf.data(), n);
      if (r == kErrReadPastEnd) r = kErrCorrupt;
      if (!r) r = WriteAll(fd, buf.data(), size_t(n), writeNo);
      if (r) return r;
      done += uint64_t(n);
    }
  }
  return 0;
}

Entry* ChunkManager::Impl::SavedLead() {
  Entry* e = leadAt ? Find(lead.first, lead.second) : nullptr;
  return e && e->onDisk && !e->pending && !e->dirty ? e : nullptr;
}

int ChunkManager::CHSetLead(uint32_t type, int32_t id, int64_t dataAt) {
  if (id <= 0 || dataAt < kFileHeaderSize + kChunkHeaderSize) return kErrBadArgument;
  impl_->lead = {type, id};
  impl_->leadAt = dataAt;
  impl_->modified = true;
  return 0;
}

int ChunkManager::CHTruncate(TFile* to) {
  TFile* f = impl_->file;
  if (!f || !f->IsValid()) return kErrInvalidFile;
  if (!(f->mode_ & (kFileWrite | kFileWriteShared))) return kErrLocked;
  Entry* lead = impl_->SavedLead();
  if (!lead) return kErrBadArgument;
  if (to) {
    // The other chunks go to a new chunk file, saved and synced before this one changes.
    ChunkManager aside;
    if (int r = aside.CHOpenRef(to)) return r;
    if (aside.CHCountTypes() != 0) return kErrExists;
    for (auto& [key, e] : impl_->chunks) {
      if (key == impl_->lead) continue;
      auto m = std::make_unique<TMemory>();
      if (int r = impl_->Fill(e, m.get())) return r;
      aside.impl_->Put(key, std::move(m));
    }
    aside.impl_->modified = true;  // an empty catalog is saved too
    if (int r = aside.CHSave()) return r;
  }
  if (int r = f->SetEOF(int64_t(lead->disk.off + kChunkHeaderSize + lead->disk.size))) return r;
  if (int r = f->Flush()) return r;
  std::erase_if(impl_->tracked, [&](const auto& t) { return t.second != impl_->lead; });
  std::erase_if(impl_->chunks, [&](const auto& c) { return c.first != impl_->lead; });
  impl_->Changed();
  impl_->modified = false;
  return 0;
}

// Reads and checks the lead chunk header of to, which lies just before dataAt, for
// CHAppend and CHCutLead (the manager's own file must be open, to writable).
int ChunkManager::Impl::LeadHeader(TFile* own, TFile* to, int64_t dataAt, unsigned char* h) {
  if (!own || !own->IsValid() || !to || !to->IsValid()) return kErrInvalidFile;
  if (!(to->mode_ & (kFileWrite | kFileWriteShared))) return kErrLocked;
  if (dataAt < kFileHeaderSize + kChunkHeaderSize) return kErrBadArgument;
  int r = to->ReadAt(dataAt - kChunkHeaderSize, h, kChunkHeaderSize);
  if (r) return r == kErrReadPastEnd ? kErrCorrupt : r;
  const uint32_t flags = GetLE32(h + 20);
  if (GetLE32(h + 28) != Crc32Update(0, h, 28) || (flags != 0 && flags != kChunkBlocks) ||
      GetLE32(h + 24) != 0 || int32_t(GetLE32(h + 4)) <= 0)
    return kErrCorrupt;
  return 0;
}

int ChunkManager::CHCutLead(TFile* to, int64_t dataAt, uint64_t size) {
  unsigned char h[kChunkHeaderSize];
  if (int r = Impl::LeadHeader(impl_->file, to, dataAt, h)) return r;
  int64_t eof;
  if (int r = to->GetEOF(&eof)) return r;
  if (eof < dataAt || size > uint64_t(eof - dataAt)) return kErrBadArgument;
  const int32_t id = int32_t(GetLE32(h + 4));
  ChunkBlockChecks checks;
  int r = impl_->Checks(id, &checks);
  if (r && r != kErrNoChunk) return r;
  if (r == 0 && checks.covered > size) {
    // The checks go first: a crash after this save leaves checks that stop short of
    // the data, which the next append extends; never checks of bytes since replaced.
    const uint64_t keep = size / checks.blockSize;
    checks.crcs.resize(size_t(keep));
    checks.covered = keep * checks.blockSize;
    auto m = std::make_unique<TMemory>();
    bool ok = false;
    EncodeChecks(checks, m.get(), &ok);
    if (!ok) return kErrNoMemory;
    impl_->Put({kCheckType, id}, std::move(m));
    if ((r = CHSave())) return r;
  }
  if ((r = to->SetEOF(dataAt + int64_t(size)))) return r;
  return to->Flush();
}

void ChunkChecksAdd(ChunkBlockChecks* c, const void* p, size_t n) {
  const uint64_t bs = c->blockSize;
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const uint64_t inBlock = c->covered % bs;
    const size_t k = size_t(std::min<uint64_t>(n, bs - inBlock));
    if (inBlock == 0)
      c->crcs.push_back(Crc32cUpdate(0, b, k));
    else
      c->crcs.back() = Crc32cUpdate(c->crcs.back(), b, k);
    c->covered += k;
    b += k;
    n -= k;
  }
}

int ChunkManager::CHAppend(TFile* to, int64_t dataAt, const ChunkBlockChecks* written) {
  // The lead chunk's header names it; its data runs to the end of the file.
  unsigned char h[kChunkHeaderSize];
  int r = Impl::LeadHeader(impl_->file, to, dataAt, h);
  if (r) return r;
  int64_t eof;
  if (int e = to->GetEOF(&eof)) return e;
  if (eof < dataAt) return kErrCorrupt;
  const uint64_t size = uint64_t(eof - dataAt);
  DiskChunk lead{GetLE32(h), int32_t(GetLE32(h + 4)), uint64_t(dataAt - kChunkHeaderSize), size, 0, kChunkBlocks};

  // The block checks: those kept here, extended over the bytes past the last whole
  // block they cover; made afresh when none are kept.
  ChunkBlockChecks checks;
  r = impl_->Checks(lead.id, &checks);
  if (r && r != kErrNoChunk) return r;
  if (r == kErrNoChunk) checks = ChunkBlockChecks{kCheckBlock, 0, {}};
  if (written && written->blockSize == checks.blockSize && written->covered > checks.covered &&
      written->crcs.size() == (written->covered + written->blockSize - 1) / written->blockSize)
    checks = *written;
  const uint64_t keep = std::min<uint64_t>(checks.covered, size) / checks.blockSize;
  checks.crcs.resize(size_t(keep));
  checks.covered = keep * checks.blockSize;
  if (int e = Impl::AddChecks(*to, uint64_t(dataAt), size, &checks)) return e;
  TMemory checkMem;
  bool ok = false;
  EncodeChecks(checks, &checkMem, &ok);
  if (!ok) return kErrNoMemory;

  // This manager's chunks after the data, then the checks and the directory, made
  // durable; only then the headers that make the file check again.
  const Key leadKey{lead.type, lead.id};
  const Key checkKey{kCheckType, lead.id};
  std::vector<Item> items;
  uint64_t off = 0;
  if (int e = impl_->Layout(uint64_t(eof), {leadKey, checkKey}, &items, &off)) return e;
  DiskChunk check{kCheckType, lead.id, off, checkMem.GetSize(), Crc32Update(0, checkMem.MemPtr(), checkMem.GetSize())};
  items.push_back(Item{check, &checkMem, 0});
  off += kChunkHeaderSize + check.size;
  int writeNo = 0;
  if ((r = impl_->WriteItems(to->fd_, items, &writeNo))) return r;
  items.push_back(Item{lead, nullptr, 0});
  std::vector<unsigned char> dir;
  unsigned char head[kFileHeaderSize];
  EncodeDirectory(items, off, &dir, head);
  if (lseek(to->fd_, off_t(off), SEEK_SET) < 0) return FileErrFromErrno(errno, kErrWriteFault);
  if ((r = WriteAll(to->fd_, dir.data(), dir.size(), &writeNo))) return r;
  if ((r = to->SetEOF(int64_t(off + dir.size())))) return r;
  if ((r = to->Flush())) return r;
  EncodeChunkHeader(lead, h);
  if (lseek(to->fd_, off_t(lead.off), SEEK_SET) < 0) return FileErrFromErrno(errno, kErrWriteFault);
  if ((r = WriteAll(to->fd_, h, sizeof h, &writeNo))) return r;
  if (lseek(to->fd_, 0, SEEK_SET) < 0) return FileErrFromErrno(errno, kErrWriteFault);
  if ((r = WriteAll(to->fd_, head, sizeof head, &writeNo))) return r;
  return to->Flush();
}

// Writes the whole new file aside in the same folder, syncs it, renames it over
// the old one, syncs the folder and reopens the TFile. Until the rename the old
// file is untouched; after it the new one is complete. On any failure the
// manager keeps its state (the next save writes the same content again).
int ChunkManager::Impl::Save() {
  if (!file || !file->IsValid()) return kErrInvalidFile;
  int64_t eof;
  if (int r = file->GetEOF(&eof)) return r;
  const bool writable = file->mode_ & (kFileWrite | kFileWriteShared);
  if (!modified && (eof > 0 || !writable)) return 0;  // an empty file is valid too
  if (!writable) return kErrLocked;

  // Lay out the new file: the lead, the other chunks in key order, the directory.
  // A lead written from memory gets one CRC; checks kept for its old data go.
  std::vector<Key> skip;
  if (Entry* l = leadAt ? Find(lead.first, lead.second) : nullptr; l && !(FlagsOf(*l) & kChunkBlocks))
    skip.push_back({kCheckType, lead.second});
  std::vector<Item> items;
  uint64_t off = 0;
  if (int r = Layout(kFileHeaderSize, skip, &items, &off)) return r;
  if (items.size() > UINT32_MAX) return kErrBadArgument;
  std::vector<unsigned char> dir;
  unsigned char head[kFileHeaderSize];
  EncodeDirectory(items, off, &dir, head);

  // Replace the file itself, not a symbolic link that leads to it.
  const std::string path = RealPathOf(*file);
  const std::string folder = FolderOf(path);
  std::string aside;
  int fd = -1;
  int r = Fault(ChunkSaveStep::kCreate, 0);
  if (!r) r = CreateAside(folder, AsidePrefix(path), &aside, &fd);
  int writeNo = 0;
  if (!r) r = WriteAll(fd, head, sizeof head, &writeNo);
  if (!r) r = WriteItems(fd, items, &writeNo);
  if (!r && lseek(fd, off_t(off), SEEK_SET) < 0) r = FileErrFromErrno(errno, kErrWriteFault);
  if (!r) r = WriteAll(fd, dir.data(), dir.size(), &writeNo);
  if (!r) {
    struct stat st;
    if (fstat(file->fd_, &st) == 0) {  // keep owner and permissions where allowed
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      }
      fchmod(fd, st.st_mode & 07777);
    }
    r = Fault(ChunkSaveStep::kSync, 0);
    if (!r && fsync(fd) != 0) r = FileErrFromErrno(errno, kErrWriteFault);
  }
  if (!r) r = Fault(ChunkSaveStep::kRename, 0);
  if (!r && rename(aside.c_str(), path.c_str()) != 0) r = FileErrFromErrno(errno, kErrWriteFault);
  if (r && fd >= 0) unlink(aside.c_str());
  // The lock goes with the descriptor, once the aside file is renamed or gone.
  if (fd >= 0 && close(fd) != 0 && !r) r = FileErrFromErrno(errno, kErrWriteFault);
  if (r) return r;

  // The new file is in place. Make the rename durable, then follow it.
  if (int f = Fault(ChunkSaveStep::kSyncFolder, 0)) return f;
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FileErrFromErrno(errno, kErrWriteFault);
  r = fsync(dfd) == 0 ? 0 : FileErrFromErrno(errno, kErrWriteFault);
  close(dfd);
  if (r) return r;
  if (int f = Fault(ChunkSaveStep::kReopen, 0)) return f;
  if (int f = file->Reopen()) return f;

  for (const Key& k : skip) {
    std::erase_if(tracked, [&](const auto& t) { return t.second == k; });
    chunks.erase(k);
    Changed();
  }
  for (const Item& it : items) {
    Entry& e = chunks[{it.chunk.type, it.chunk.id}];
    e.onDisk = true;
    e.disk = it.chunk;
    e.pending.reset();
    e.dirty = nullptr;
  }
  modified = false;
  return 0;
}
