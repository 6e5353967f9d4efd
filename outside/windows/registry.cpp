// The registry: keys in memory, kept in the state folder, and the hive files
// of RegSaveKey, RegRestoreKey and RegReplaceKey. Formats: REGISTRY.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "windows/internal.h"
#include "windows/sockinternal.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace winimpl {
namespace {

// Win32 error codes kept under local names. SplitPath answers 161 for an empty path component, and
// 1010 means a new key would lie deeper than kMaxDepth.
constexpr LONG kErrBadPath = 161;
constexpr LONG kErrNotSupported = 50;
constexpr LONG kErrBadKey = 1010;
constexpr LONG kErrIoFailed = 1016;
// Limits in UTF-16 units. They are checked when a call makes a name and again when a file is read,
// so the two sides must agree or a saved store would be refused at the next load.
constexpr size_t kMaxKeyName = 255;
// Also the limit for key classes. It must stay below 65536, because Writer::Text stores lengths in
// 16 bits.
constexpr size_t kMaxValueName = 16383;
// A root has depth 0. The limit also bounds the recursion of PutBody, GetBody, Forget and PathOf,
// which go one call deeper per key level.
constexpr int kMaxDepth = 512;
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns
// Four bytes without a terminator, so they are copied and compared with an explicit length of 4.
constexpr char kStoreMagic[4] = {'K', 'R', 'E', 'G'};
constexpr char kHiveMagic[4] = {'K', 'H', 'I', 'V'};
constexpr char kPendingMagic[4] = {'K', 'R', 'P', 'N'};
constexpr uint32_t kFormatVersion = 1;

// An empty name is the key's default value. The data is the caller's raw bytes, and for texts that
// means UTF-16 in little-endian order with any terminator counted in.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct Key;
using KeyPtr = std::shared_ptr<Key>;

// Shared ownership lets a key outlive its removal from the tree while a handle or a pending swap
// still holds it. The deleted flag is how such a holder learns that the key is gone.
struct Key {
  std::u16string name, keyClass;
  uint64_t written = 0;
  int depth = 0;
  bool isVolatile = false, deleted = false;
  std::vector<Value> values;              // in the order they were made
  // Folding makes lookups ignore ASCII case while Key::name keeps the spelling. The map's order is
  // also the order of enumeration and of saving.
  std::map<std::u16string, KeyPtr> subkeys;  // by folded name
};

// The access is what was granted when this handle was opened, so two handles to one key can have
// different rights.
struct OpenKey {
  KeyPtr key;
  REGSAM access;
};

// The content is the hive already parsed for the target's depth. The raw bytes stay beside it so
// that the pending file can be rewritten without building the hive again.
struct Replacement {
  KeyPtr target, content;
  uint32_t root = 0;                 // 0 HKEY_LOCAL_MACHINE, 1 HKEY_USERS
  std::vector<std::u16string> path;  // the target's names below its root
  std::string hive;                  // the hive file's bytes
};

// One registry for the whole process. All fields are guarded by mu, and the functions ending in
// Locked expect the caller to hold it.
struct RegState {
  std::mutex mu;
  bool loaded = false;
  std::string store;  // the store the tree came from and is saved to
  KeyPtr machine, users;
  std::map<uintptr_t, OpenKey> handles;
  // Grows by 4 for each handle and is not wound back, so the number of a closed handle does not
  // come to mean another key.
  uintptr_t nextHandle = 0x1000;
  std::vector<Replacement> pending;  // applied at the next start
  bool keepStore = false;  // a damaged store that could not be set aside: never written
};

// Allocated once and not freed, so calls made while static objects are being destroyed at exit
// still find a live registry.
RegState& Reg() {
  static RegState* r = new RegState;
  return *r;
}

// Only a to z change, so "Software" and "SOFTWARE" are one key, while names that differ in the
// case of an accented letter are two.
std::u16string Fold(const std::u16string& s) {
  std::u16string f = s;
  for (auto& c : f)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return f;
}

// Time in the units of FILETIME, 100 ns since 1601. One second after the start of 1970 gives
// 10000000 + 116444736000000000 = 116444736010000000.
uint64_t Now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + kEpochDiff;
}

// Turns the generic bits into the specific key rights that KeyOf compares. The generic bits stay
// set beside them and do no harm there, because the test only looks for the needed bits.
REGSAM Rights(REGSAM access) {
  if (access & (0x10000000u | 0x02000000u)) access |= KEY_ALL_ACCESS;  // generic all, maximum
  if (access & 0x80000000u) access |= KEY_READ;
  if (access & 0x40000000u) access |= KEY_WRITE;
  return access;
}

// For names read from a file. A name with a backslash could not be reached through a path, and one
// with a zero would be cut short by calls that take zero-terminated text.
bool ValidKeyName(const std::u16string& n) {
  if (n.empty() || n.size() > kMaxKeyName) return false;
  for (char16_t c : n)
    if (c == 0 || c == u'\\') return false;
  return true;
}

// ---- Formats ------------------------------------------------------------------

struct Writer {
  // Integers go in low byte first whatever the host's order, so 0x1234 becomes the bytes 34 12.
  // Reader takes them back in the same order.
  std::string b;
  void U16(uint16_t v) {
    b += char(v & 0xFF);
    b += char(v >> 8);
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
  }
  void U64(uint64_t v) {
    U32(uint32_t(v));
    U32(uint32_t(v >> 32));
  }
  // A 16-bit count of units, then the units, with no terminator.
  void Text(const std::u16string& s) {
    U16(uint16_t(s.size()));
    for (char16_t c : s) U16(c);
  }
};

// time, values, then the lasting subkeys in folded-name order.
void PutBody(Writer& w, const Key& k) {
  // The order here must match GetBody step for step, since the format has no field tags. The key's
  // own name and class are not written here: the parent writes them for its subkeys, and a root
  // has none.
  w.U64(k.written);
  w.U32(uint32_t(k.values.size()));
  for (const Value& v : k.values) {
    w.Text(v.name);
    w.U32(v.type);
    w.U32(uint32_t(v.data.size()));
    w.b += v.data;
  }
  // The count comes before the subkeys in the format, so the lasting ones are counted in a pass of
  // their own. A volatile key is left out with everything below it.
  uint32_t lasting = 0;
  for (auto& [f, c] : k.subkeys) lasting += !c->isVolatile;
  w.U32(lasting);
  for (auto& [f, c] : k.subkeys) {
    if (c->isVolatile) continue;
    w.Text(c->name);
    w.Text(c->keyClass);
    PutBody(w, *c);
  }
}

struct Reader {
  // A reference, not a copy: the bytes must outlive the Reader.
  const std::string& b;
  size_t at = 0;
  bool ok = true;
  explicit Reader(const std::string& bytes) : b(bytes) {}
  // The first short read clears ok for good, and later reads then return zero or empty without
  // moving. Callers can thus read several fields and check once. The test subtracts from the size
  // because at + n could wrap.
  bool Need(size_t n) {
    if (ok && b.size() - at < n) ok = false;
    return ok;
  }
  uint8_t Byte(size_t i) const { return static_cast<uint8_t>(b[i]); }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = uint16_t(Byte(at) | (Byte(at + 1) << 8));
    at += 2;
    return v;
  }
  // The low half is read in a statement of its own, since the order in which the two operands of |
  // are evaluated is not fixed.
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
  }
  uint64_t U64() {
    uint64_t lo = U32();
    return lo | (uint64_t(U32()) << 32);
  }
  // A length over max fails the whole read instead of being cut, because the bytes after it could
  // no longer be lined up.
  std::u16string Text(size_t max) {
    size_t n = U16();
    if (n > max || !Need(n * 2)) {
      ok = false;
      return {};
    }
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i) s[i] = U16();
    return s;
  }
  std::string Bytes() {
    uint32_t n = U32();
    if (!Need(n)) return {};
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

// Reads what PutBody wrote into an empty key. On false the key may be half filled, so callers
// parse into a fresh one and discard it. Keys read here are all lasting, the default of
// isVolatile.
bool GetBody(Reader& r, Key* k, int depth) {
  k->written = r.U64();
  uint32_t count = r.U32();
  std::set<std::u16string> seen;
  // Testing r.ok ends the loop at the first short read, so a count larger than the data does not
  // keep it running.
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    Value v;
    v.name = r.Text(kMaxValueName);
    v.type = r.U32();
    v.data = r.Bytes();
    // Two names that fold alike, such as "Path" and "PATH", make the data malformed, since a
    // lookup could only ever find the first.
    if (v.name.find(u'\0') != std::u16string::npos || !seen.insert(Fold(v.name)).second)
      return false;
    k->values.push_back(std::move(v));
  }
  count = r.U32();
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    auto c = std::make_shared<Key>();
    c->name = r.Text(kMaxKeyName);
    c->keyClass = r.Text(kMaxValueName);
    c->depth = depth + 1;
    // Checked before going down a level, so that nesting in the data cannot drive the recursion
    // past kMaxDepth.
    if (!r.ok || !ValidKeyName(c->name) || c->depth > kMaxDepth) return false;
    if (!GetBody(r, c.get(), c->depth)) return false;
    if (!k->subkeys.emplace(Fold(c->name), c).second) return false;
  }
  return r.ok;
}

// Must be the first read, as it compares from the start of the bytes and not from the current
// position. A different format version is refused as well.
bool HasMagic(Reader& r, const char* magic) {
  if (!r.Need(4) || std::memcmp(r.b.data(), magic, 4) != 0) return false;
  r.at = 4;
  return r.U32() == kFormatVersion;
}

// A hive read for a key at depth; null when malformed.
KeyPtr ParseHive(const std::string& bytes, int depth) {
  // Depths count from the key that will receive the content: for a target at depth 510 the hive
  // may hold two more levels, 511 and 512. Bytes left over after the body also make it malformed.
  Reader r(bytes);
  auto k = std::make_shared<Key>();
  if (!HasMagic(r, kHiveMagic) || !GetBody(r, k.get(), depth) || r.at != bytes.size())
    return nullptr;
  return k;
}

// The saved key's own name and class are not in the hive, so it can be restored into a key of
// another name.
std::string HiveBytes(const Key& k) {
  Writer w;
  w.b.assign(kHiveMagic, 4);
  w.U32(kFormatVersion);
  PutBody(w, k);
  return w.b;
}

// ---- Files --------------------------------------------------------------------

LONG ErrnoCode(int e) {
  // Anything not listed becomes a write fault, also when the failed call was an open for reading.
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT: return 112;
    default: return 29;  // write fault
  }
}

// Loops because write may take only part of the bytes or be interrupted by a signal. The fsync
// puts the contents on disk before the caller gives the file its final name.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return fsync(fd) == 0;
}

// A new or changed name lasts through a power loss only once its folder is synced too. This is a
// best effort, since the file itself is already in place.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string FolderOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

// Writes a new file whole or not at all: a synced temporary file linked to
// the name, so an existing file is never touched (183).
LONG WriteNewFile(const std::string& path, const std::string& bytes) {
  std::string folder = FolderOf(path);
  // In the target's own folder because a hard link cannot cross file systems. mkstemp replaces the
  // six X in place to make the name unique.
  std::string tmp = folder + "/.kreg-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return ErrnoCode(errno);
  bool ok = WriteAll(fd, bytes);
  // Saved at once, because close may change errno.
  int e = errno;
  close(fd);
  LONG err = 0;
  if (!ok) err = ErrnoCode(e);
  else if (link(tmp.c_str(), path.c_str()) != 0) err = ErrnoCode(errno);
  // Done on success too: the contents then live on under the linked name.
  unlink(tmp.c_str());
  if (!err) SyncFolder(folder);
  return err;
}

// Replaces a file atomically: temporary file, sync, rename.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  // Beside the target so the rename stays within one file system. The name is fixed, and O_TRUNC
  // clears what an interrupted run may have left there.
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  close(fd);
  // After a failure the old file is still complete under its name, since only the rename touches
  // it.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  SyncFolder(FolderOf(path));
  return true;
}

// The whole file, or its error (2 when missing).
LONG ReadFileBytes(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing file gives 2 here, where ErrnoCode would give 3. LoadLocked relies on this to tell a
  // first start from a store that cannot be read.
  if (fd < 0) return errno == ENOENT ? LONG(ERROR_FILE_NOT_FOUND) : ErrnoCode(errno);
  struct stat st;
  // Folders, devices and pipes are refused with access denied.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return 30;  // read fault
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return 0;
}

LONG LinuxPath(const char16_t* path, std::string* out) {
  if (!path) return kErrInvalidParameter;
  DWORD err = 0;
  return WinPathToLinux(path, out, &err) ? 0 : LONG(err);
}

// ---- The tree -------------------------------------------------------------------

std::string StorePath() {
  // An empty path means there is no state folder. The registry then lives in memory only, and the
  // save functions report success without writing.
  std::string folder = CurrentStateFolder();
  return folder.empty() ? std::string() : folder + "/registry";
}

std::string PendingPath(const std::string& store) { return store + ".pending"; }

// The swaps waiting for the next start, beside the store (REGISTRY.md): rewritten
// whole at each change, removed when none is left. False when it cannot be written.
bool SavePendingLocked(RegState& s) {
  if (s.store.empty()) return true;
  const std::string path = PendingPath(s.store);
  // A file that is already absent counts as removed.
  if (s.pending.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  Writer w;
  w.b.assign(kPendingMagic, 4);
  w.U32(kFormatVersion);
  w.U32(uint32_t(s.pending.size()));
  // Each record holds the root, the number of names, the names, then the hive with its length.
  // LoadPendingLocked reads the same order.
  for (const Replacement& r : s.pending) {
    w.U32(r.root);
    w.U32(uint32_t(r.path.size()));
    for (const std::u16string& n : r.path) w.Text(n);
    w.U32(uint32_t(r.hive.size()));
    w.b += r.hive;
  }
  return ReplaceFile(path, w.b);
}

// The key at names below root, or null.
KeyPtr KeyAt(KeyPtr k, const std::vector<std::u16string>& names);

// Reads the swaps a process left for the next start; a file that does not parse
// to its last byte is kept aside as registry.pending.bad and none is taken.
void LoadPendingLocked(RegState& s) {
  // The tree must be loaded first, because each swap is matched to a key in it by path.
  const std::string path = PendingPath(s.store);
  std::string bytes;
  if (s.store.empty() || ReadFileBytes(path, &bytes) != 0) return;
  Reader r(bytes);
  std::vector<Replacement> read;
  bool ok = HasMagic(r, kPendingMagic);
  for (uint32_t i = 0, n = ok ? r.U32() : 0; ok && r.ok && i < n; ++i) {
    Replacement e;
    e.root = r.U32();
    const uint32_t names = r.U32();
    // The loop stops at kMaxDepth names whatever the count says, and the check below then refuses
    // a larger count.
    for (uint32_t j = 0; r.ok && j < names && j < uint32_t(kMaxDepth); ++j) e.path.push_back(r.Text(kMaxKeyName));
    e.hive = r.Bytes();
    ok = r.ok && e.root <= 1 && names <= uint32_t(kMaxDepth);
    if (ok) read.push_back(std::move(e));
  }
  // Nothing has reached s.pending yet, so one bad record discards the whole list and not just the
  // tail.
  if (!ok || !r.ok || r.at != bytes.size()) {
    rename(path.c_str(), (path + ".bad").c_str());
    return;
  }
  // A swap whose key no longer exists, or whose hive does not fit at that depth, is skipped
  // without spoiling the others.
  for (Replacement& e : read) {
    e.target = KeyAt(e.root ? s.users : s.machine, e.path);
    if (e.target) e.content = ParseHive(e.hive, e.target->depth);
    if (e.target && e.content) s.pending.push_back(std::move(e));
  }
}

// Writes the whole tree at each call. The machine's part comes before the users' part, the order
// LoadStore reads. With keepStore set it reports failure, so callers learn that their change is
// not on disk.
bool SaveLocked(RegState& s) {
  const std::string& path = s.store;
  if (path.empty()) return true;
  if (s.keepStore) return false;
  Writer w;
  w.b.assign(kStoreMagic, 4);
  w.U32(kFormatVersion);
  PutBody(w, *s.machine);
  PutBody(w, *s.users);
  return ReplaceFile(path, w.b);
}

KeyPtr Child(const KeyPtr& k, const std::u16string& name) {
  auto it = k->subkeys.find(Fold(name));
  return it == k->subkeys.end() ? nullptr : it->second;
}

// With no names the answer is the starting key itself.
KeyPtr KeyAt(KeyPtr k, const std::vector<std::u16string>& names) {
  for (const std::u16string& n : names)
    if (!k || !(k = Child(k, n))) return nullptr;
  return k;
}

// The names of target below k, when it is there.
bool PathOf(const KeyPtr& k, const KeyPtr& target, std::vector<std::u16string>* names) {
  // A depth-first search that compares key objects, not names. The list works as a stack: a branch
  // without the target pops what it pushed, so on failure the list is as it was before.
  if (k == target) return true;
  for (auto& [f, c] : k->subkeys) {
    names->push_back(c->name);
    if (PathOf(c, target, names)) return true;
    names->pop_back();
  }
  return false;
}

// The key's child of that name, made when missing (*made set).
KeyPtr MakeChild(const KeyPtr& k, const std::u16string& name, bool isVolatile, bool* made) {
  // An existing child is returned as it is, even if its volatility differs from the one asked for,
  // and *made is left alone. The flag is only ever set to true, so a chain of calls can share one
  // to learn whether any of them made a key.
  if (KeyPtr c = Child(k, name)) return c;
  auto c = std::make_shared<Key>();
  c->name = name;
  c->depth = k->depth + 1;
  c->isVolatile = isVolatile;
  c->written = Now();
  k->subkeys.emplace(Fold(name), c);
  // A new subkey counts as a change of the parent, so both get the same time.
  k->written = c->written;
  *made = true;
  return c;
}

// A value that exists keeps its place and the spelling of its name, so enumeration order does not
// shift when it is set again. A new one goes to the end.
void SetValueIn(Key& k, const std::u16string& name, DWORD type, std::string data) {
  k.written = Now();
  for (Value& v : k.values) {
    if (Fold(v.name) == Fold(name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  k.values.push_back(Value{name, type, std::move(data)});
}

// The two zero bytes at the end are the UTF-16 terminator, which counts as part of a text value:
// "WinNT" gives 5 * 2 + 2 = 12 bytes.
std::string TextData(const std::u16string& s) {
  std::string d;
  for (char16_t c : s) {
    d += char(c & 0xFF);
    d += char(c >> 8);
  }
  return d + std::string(2, '\0');
}

// The tree a registry starts with when there is no usable store: both roots, and one value that
// gives the product type.
void Seed(RegState& s) {
  s.machine = std::make_shared<Key>();
  s.users = std::make_shared<Key>();
  s.machine->written = s.users->written = Now();
  bool made = false;
  KeyPtr k = s.machine;
  for (const char16_t* n : {u"SYSTEM", u"CurrentControlSet", u"Control", u"ProductOptions"})
    k = MakeChild(k, n, false, &made);
  SetValueIn(*k, u"ProductType", REG_SZ, TextData(u"WinNT"));
}

// Parses into new roots and puts them in place only when all of it was good, so a failure leaves
// the state untouched.
bool LoadStore(RegState& s, const std::string& bytes) {
  Reader r(bytes);
  auto machine = std::make_shared<Key>(), users = std::make_shared<Key>();
  if (!HasMagic(r, kStoreMagic) || !GetBody(r, machine.get(), 0) || !GetBody(r, users.get(), 0) ||
      r.at != bytes.size())
    return false;
  s.machine = machine;
  s.users = users;
  return true;
}

// Marks everything below k but not k itself. Restore depends on this, since handles to the
// restored key must stay usable; other callers mark the key themselves.
void Forget(const KeyPtr& k) {
  for (auto& [f, c] : k->subkeys) {
    c->deleted = true;
    Forget(c);
  }
}

// Forgets the tree: keys held open answer that they were deleted.
void DropLocked(RegState& s) {
  // The roots are null until the first load. The handle table is kept, so an old handle answers
  // ERROR_KEY_DELETED instead of passing for one that never existed, and it can still be closed.
  if (s.machine) {
    s.machine->deleted = s.users->deleted = true;
    Forget(s.machine);
    Forget(s.users);
  }
  // Only the list in memory goes. The pending file stays and is read again by the next load.
  s.pending.clear();
  s.loaded = false;
}

// Drops the subkey name of k and everything below it.
bool DropChild(const KeyPtr& k, const std::u16string& name) {
  auto it = k->subkeys.find(Fold(name));
  if (it == k->subkeys.end()) return false;
  // Marked before the erase, which may release the last reference to the key.
  it->second->deleted = true;
  Forget(it->second);
  k->subkeys.erase(it);
  k->written = Now();
  return true;
}

// The network adapters' keys, made afresh from the machine's interfaces and
// never stored: one numbered subkey per interface that is not loopback, with
// its name as the description, under both families' paths. The keys on the
// way are lasting ones; true when one of them was made.
bool FillAdapters(RegState& s) {
  // With two interfaces the first path gets the subkeys 1 and 2, and the second gets 0000 and
  // 0001.
  struct Path {
    std::vector<const char16_t*> keys;
    const char16_t* value;
    int width;  // digits of the subkey numbers
    int first;
  };
  const Path paths[] = {
      {{u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"NetworkCards"},
       u"Description", 1, 1},
      {{u"SYSTEM", u"CurrentControlSet", u"Services", u"Class", u"Net"}, u"DriverDesc", 4, 0}};
  std::vector<std::string> names = bsd::AdapterNames();
  bool made = false;
  for (const Path& p : paths) {
    KeyPtr k = s.machine;
    // Stops one short of the last name, so k is the parent of the key that gets rebuilt.
    for (size_t i = 0; i + 1 < p.keys.size(); ++i) k = MakeChild(k, p.keys[i], false, &made);
    uint64_t written = k->written;  // the machine's facts are no change of the tree
    bool volatileMade = false;
    // Starting from nothing removes interfaces that have gone. Handles still open on the old keys
    // answer that they were deleted.
    DropChild(k, p.keys.back());
    // Its own flag, because volatile keys are not stored and must not make the caller save.
    KeyPtr adapters = MakeChild(k, p.keys.back(), true, &volatileMade);
    k->written = written;
    k = adapters;
    int n = p.first;
    for (const std::string& name : names) {
      char number[16];
      snprintf(number, sizeof number, "%0*d", p.width, n++);
      KeyPtr card = MakeChild(k, WinNameToWide(number), true, &volatileMade);
      SetValueIn(*card, p.value, REG_SZ, TextData(WinNameToWide(name)));
    }
  }
  return made;
}

// Loads the store of the state folder, again when the folder has changed, so
// another folder's tree is never saved over it.
void LoadLocked(RegState& s) {
  std::string path = StorePath(), bytes;
  // The usual way out: each call comes through here, but the files are read only on the first use
  // or after the folder changed.
  if (s.loaded && path == s.store) return;
  if (s.loaded) DropLocked(s);
  s.loaded = true;
  s.keepStore = false;
  s.store = path;
  if (!path.empty()) {
    LONG err = ReadFileBytes(path, &bytes);
    if (!err && LoadStore(s, bytes)) return LoadPendingLocked(s);
    // Kept aside, never overwritten: a store that cannot be read or parsed.
    if (err != LONG(ERROR_FILE_NOT_FOUND) && rename(path.c_str(), (path + ".bad").c_str()) != 0)
      s.keepStore = true;
  }
  // Reached when there is no state folder, no store yet, or a store that was not accepted.
  Seed(s);
  // The result is not needed here: the tree in memory serves either way, and later calls that
  // change it report their own save.
  SaveLocked(s);
  LoadPendingLocked(s);
}

// The key behind a handle, with the rights asked for. Lock held.
KeyPtr KeyOf(RegState& s, HKEY h, REGSAM need, LONG* err) {
  // The four predefined keys below skip the rights check, which applies only to handles from the
  // table. Whenever null is returned, *err has been set.
  LoadLocked(s);
  uintptr_t id = reinterpret_cast<uintptr_t>(h);
  bool made = false;
  KeyPtr k;
  if (h == HKEY_LOCAL_MACHINE) {
    k = s.machine;
  } else if (h == HKEY_USERS) {
    k = s.users;
  } else if (h == HKEY_CURRENT_USER) {
    // Each user's key is a subkey of the users root named by the effective user id, so id 1000
    // gets S-1-22-1-1000. It is made on first use.
    k = MakeChild(s.users, u"S-1-22-1-" + WinNameToWide(std::to_string(geteuid())), false, &made);
  } else if (h == HKEY_CLASSES_ROOT) {
    // Not a tree of its own but another name for SOFTWARE\Classes under the machine root, so a
    // change through one shows in the other.
    k = MakeChild(MakeChild(s.machine, u"SOFTWARE", false, &made), u"Classes", false, &made);
  } else {
    auto it = s.handles.find(id);
    if (it == s.handles.end()) {
      *err = kErrInvalidHandle;
      return nullptr;
    }
    // Tested before the rights, so a deleted key is reported as such whatever access the handle
    // has.
    if (it->second.key->deleted) {
      *err = ERROR_KEY_DELETED;
      return nullptr;
    }
    if ((it->second.access & need) != need) {
      *err = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    return it->second.key;
  }
  // A predefined key may have just been made on the way, and it is a lasting one.
  if (made) SaveLocked(s);
  return k;
}

bool IsRoot(HKEY h) {
  uintptr_t id = reinterpret_cast<uintptr_t>(h);
  return id >= 0x80000000u && id <= 0x80000006u;
}

// The names of a subkey path; a final backslash is allowed.
LONG SplitPath(const char16_t* path, std::vector<std::u16string>* names) {
  // Null and "" give no names, meaning the key itself. "a\b\" gives a and b, while "\a" and "a\\b"
  // fail with 161 because a component is empty.
  names->clear();
  if (!path) return 0;
  std::u16string p(path);
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string::npos) j = p.size();
    if (j == i) return kErrBadPath;
    if (j - i > kMaxKeyName) return kErrInvalidParameter;
    names->push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return 0;
}

// Stores the rights already expanded, so KeyOf can compare bits directly. The entry shares
// ownership of the key until RegCloseKey.
HKEY NewHandle(RegState& s, const KeyPtr& k, REGSAM access) {
  uintptr_t id = s.nextHandle;
  s.nextHandle += 4;
  s.handles[id] = OpenKey{k, Rights(access)};
  return reinterpret_cast<HKEY>(id);
}

// Replaces a key's values and subkeys by a hive's.
void Restore(const KeyPtr& target, const KeyPtr& content) {
  // Handles to the old subkeys now answer that they were deleted, while those to the target itself
  // stay good. The target also keeps its name, class, depth and volatility, as only values,
  // subkeys and time are taken over.
  Forget(target);
  target->values = content->values;
  target->subkeys = content->subkeys;
  target->written = content->written;
}

// On entry *room counts units with the terminator, on success without it: "Net" needs 4 and
// returns 3. When the room is too small it is left unchanged, unlike the size in PutData.
LONG PutName(const std::u16string& name, char16_t* out, DWORD* room) {
  if (!room || !out) return kErrInvalidParameter;
  if (name.size() + 1 > *room) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  *room = DWORD(name.size());
  return 0;
}

// With null data this only reports the size. If the buffer is too small, *size gets the size
// needed and no data is copied, but the type has already been given.
LONG PutData(const Value& v, DWORD* type, uint8_t* data, DWORD* size) {
  if (type) *type = v.type;
  if (data && !size) return kErrInvalidParameter;
  if (!size) return 0;
  DWORD n = DWORD(v.data.size());
  if (data && *size < n) {
    *size = n;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, v.data.data(), n);
  *size = n;
  return 0;
}

// Null and "" both mean the default value. The pointer leads into the key's list, so it holds only
// under the lock and until the values change.
const Value* FindValue(const Key& k, const char16_t* name) {
  std::u16string f = Fold(name ? name : u"");
  for (const Value& v : k.values)
    if (Fold(v.name) == f) return &v;
  return nullptr;
}

// Runs f(state, key) with the registry locked, once the handle's key is found
// with the rights asked for; else answers why it was not.
template <class F>
LONG WithKey(HKEY h, REGSAM need, F f) {
  // The lock is held through f as well, so the key cannot be changed or dropped by another thread
  // meanwhile. The mutex is not recursive: f must not call a registry function that locks again.
  RegState& s = Reg();
  std::lock_guard<std::mutex> g(s.mu);
  LONG err = 0;
  KeyPtr k = KeyOf(s, h, need, &err);
  return k ? f(s, std::move(k)) : err;
}

// ---- ANSI forms ----------------------------------------------------------------


std::string Narrow(const char16_t* s, size_t n) {
  // One byte per unit is enough for a single-byte code page. Passing the length keeps zeros inside
  // the text, which REG_MULTI_SZ uses between its strings.
  std::string out(n, '\0');
  if (n) WideCharToMultiByte(CP_ACP, 0, s, int(n), out.data(), int(n), nullptr, nullptr);
  return out;
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A value as the ANSI calls give it: texts in code page 1252.
Value AnsiValue(const Value& v) {
  // Binary and numeric data pass through unchanged, since converting them would destroy them.
  if (!IsText(v.type)) return v;
  Value a = v;
  // An odd last byte is dropped, as it is half a unit. The 12 bytes of "WinNT" with its terminator
  // become 6.
  std::u16string units(v.data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = char16_t(uint8_t(v.data[2 * i]) | (uint8_t(v.data[2 * i + 1]) << 8));
  a.data = Narrow(units.data(), units.size());
  return a;
}

// The ANSI form of PutName: the name in code page 1252.
LONG PutName(const std::u16string& name, char* out, DWORD* room) {
  if (!room || !out) return kErrInvalidParameter;
  std::string n = Narrow(name.data(), name.size());
  if (n.size() + 1 > *room) return ERROR_MORE_DATA;
  std::memcpy(out, n.c_str(), n.size() + 1);
  *room = DWORD(n.size());
  return 0;
}

// A value's data as the calls of character type Ch give it: the ANSI calls
// get their texts in code page 1252.
template <class Ch>
LONG PutDataAs(const Value& v, DWORD* type, uint8_t* data, DWORD* size) {
  // Converted before it is measured, so the size reported, also when the buffer is too small, is
  // that of the ANSI text.
  if constexpr (std::is_same_v<Ch, char>) return PutData(AnsiValue(v), type, data, size);
  else return PutData(v, type, data, size);
}

// The query, key and value enumerations of both forms; the name asked for is wide.
template <class Ch>
LONG QueryValue(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, uint8_t* data,
                DWORD* size) {
  if (reserved) return kErrInvalidParameter;
  return WithKey(key, KEY_QUERY_VALUE, [&](RegState&, KeyPtr k) -> LONG {
    const Value* v = FindValue(*k, name);
    return v ? PutDataAs<Ch>(*v, type, data, size) : LONG(ERROR_FILE_NOT_FOUND);
  });
}

template <class Ch>
LONG EnumKey(HKEY key, DWORD index, Ch* name, DWORD* nameLength, DWORD* reserved, Ch* keyClass,
             DWORD* classLength, FILETIME* lastWrite) {
  if (reserved || (keyClass && !classLength)) return kErrInvalidParameter;
  return WithKey(key, KEY_ENUMERATE_SUB_KEYS, [&](RegState&, KeyPtr k) -> LONG {
    // The index is a position in folded-name order, so making or deleting a subkey between calls
    // can shift the ones that follow.
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const Key& c = *std::next(k->subkeys.begin(), index)->second;
    if (LONG err = PutName(c.name, name, nameLength)) return err;
    if (keyClass)
      if (LONG err = PutName(c.keyClass, keyClass, classLength)) return err;
    // A length without a buffer asks only for the size of the class, in wide units without a
    // terminator.
    if (!keyClass && classLength) *classLength = DWORD(c.keyClass.size());
    if (lastWrite) *lastWrite = FILETIME{DWORD(c.written), DWORD(c.written >> 32)};
    return 0;
  });
}

template <class Ch>
LONG EnumValue(HKEY key, DWORD index, Ch* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
               uint8_t* data, DWORD* size) {
  if (reserved) return kErrInvalidParameter;
  return WithKey(key, KEY_QUERY_VALUE, [&](RegState&, KeyPtr k) -> LONG {
    // Values come in the order they were made, not sorted as the subkeys are.
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    if (LONG err = PutName(v.name, name, nameLength)) return err;
    return PutDataAs<Ch>(v, type, data, size);
  });
}

}  // namespace

void ApplyRegistryReplacements() {
  RegState& s = Reg();
  std::lock_guard<std::mutex> g(s.mu);
  // The swaps another process of the state folder left; a registry never used and
  // with none waiting is not loaded for nothing.
  if (!s.loaded) {
    // Looks for the pending file without loading anything, so a process that does not use the
    // registry pays only for a stat.
    const std::string store = StorePath();
    struct stat st;
    if (store.empty() || stat(PendingPath(store).c_str(), &st) != 0) return;
  }
  LoadLocked(s);
  if (s.pending.empty()) return;
  // A target can have been deleted since its swap was queued. An earlier swap in this loop can
  // also do it: replacing a key marks everything below it, so a later swap for one of those old
  // subkeys is skipped.
  for (Replacement& r : s.pending)
    if (!r.target->deleted) Restore(r.target, r.content);
  s.pending.clear();
  // The tree is saved before the pending file is removed. If the process ends between the two, the
  // swaps are applied again at the next start with the same content, whereas the other order could
  // lose them.
  SaveLocked(s);
  SavePendingLocked(s);
}

}  // namespace winimpl

using namespace winimpl;

// ---- Keys -----------------------------------------------------------------------

LONG RegOpenKeyExW(HKEY key, const char16_t* subkey, DWORD, REGSAM access, HKEY* result) {
  if (!result) return kErrInvalidParameter;
  *result = nullptr;
  // No right is needed on the starting handle, only that it is valid and its key not deleted.
  return WithKey(key, 0, [&](RegState& s, KeyPtr k) -> LONG {
    std::vector<std::u16string> names;
    if (LONG err = SplitPath(subkey, &names)) return err;
    // A predefined key opened without a subkey is returned as itself, and RegCloseKey does nothing
    // for it, so no table entry is used up.
    if (names.empty() && IsRoot(key)) {
      *result = key;
      return 0;
    }
    for (const auto& n : names)
      if (!(k = Child(k, n))) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(s, k, access);
    return 0;
  });
}

LONG RegCreateKeyExW(HKEY key, const char16_t* subkey, DWORD reserved, const char16_t* keyClass,
                     DWORD options, REGSAM access, void*, HKEY* result, DWORD* disposition) {
  if (!result || reserved) return kErrInvalidParameter;
  *result = nullptr;
  // The store keeps no longer class (a longer one would spoil the whole store).
  if (keyClass && std::char_traits<char16_t>::length(keyClass) > kMaxValueName)
    return kErrInvalidParameter;
  return WithKey(key, KEY_CREATE_SUB_KEY, [&](RegState& s, KeyPtr k) -> LONG {
    std::vector<std::u16string> names;
    if (LONG err = SplitPath(subkey, &names)) return err;
    bool isVolatile = options & REG_OPTION_VOLATILE;
    // Check the whole path before making anything.
    KeyPtr at = k;
    // Counts the names that exist already, and at ends on the deepest of them. Opening an existing
    // key then makes nothing and saves nothing.
    size_t found = 0;
    while (found < names.size())
      if (KeyPtr c = Child(at, names[found])) at = c, ++found;
      else break;
    if (found < names.size()) {
      // A lasting key below a volatile one would be lost at the next load, since PutBody skips the
      // whole volatile branch.
      if (at->isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      // With the deepest existing key at depth 510 and three names missing, the last would be at
      // 513, so the call is refused.
      if (at->depth + int(names.size() - found) > kMaxDepth) return kErrBadKey;
    }
    bool made = false;
    for (size_t i = found; i < names.size(); ++i) {
      at = MakeChild(at, names[i], isVolatile, &made);
      // Only the last key of the path gets the class, and only when it is new. Keys made on the
      // way have none.
      if (i + 1 == names.size() && keyClass) at->keyClass = keyClass;
    }
    // A failed save hands out no handle (the caller would never close it).
    if (made && !isVolatile && !SaveLocked(s)) return kErrIoFailed;
    if (disposition) *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (names.empty() && IsRoot(key)) *result = key;
    else *result = NewHandle(s, at, access);
    return 0;
  });
}

LONG RegCloseKey(HKEY key) {
  if (IsRoot(key)) return 0;
  RegState& s = Reg();
  std::lock_guard<std::mutex> g(s.mu);
  // Does not go through KeyOf, so a handle to a deleted key can still be closed. A second close
  // finds nothing and answers that the handle is invalid.
  return s.handles.erase(reinterpret_cast<uintptr_t>(key)) ? 0 : LONG(kErrInvalidHandle);
}

// ---- Values ---------------------------------------------------------------------

LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size) {
  return QueryValue<char16_t>(key, name, reserved, type, data, size);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* reserved,
                   char16_t* keyClass, DWORD* classLength, FILETIME* lastWrite) {
  return EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* size) {
  return EnumValue(key, index, name, nameLength, reserved, type, data, size);
}

// ---- Hive files ----------------------------------------------------------------

LONG RegSaveKeyW(HKEY key, const char16_t* file, void*) {
  std::string path;
  if (LONG err = LinuxPath(file, &path)) return err;
  // The file is written with the lock held, so it shows one consistent state of the key. A file
  // that exists already is not overwritten.
  return WithKey(key, 0, [&](RegState&, KeyPtr k) { return WriteNewFile(path, HiveBytes(*k)); });
}

LONG RegRestoreKeyW(HKEY key, const char16_t* file, DWORD flags) {
  // Tested before the other flags so that this one gets the answer "not supported" and not
  // "invalid parameter".
  if (flags & REG_WHOLE_HIVE_VOLATILE) return kErrNotSupported;
  if (flags & ~REG_FORCE_RESTORE) return kErrInvalidParameter;
  std::string path, bytes;
  if (LONG err = LinuxPath(file, &path)) return err;
  if (LONG err = ReadFileBytes(path, &bytes)) return err;
  return WithKey(key, 0, [&](RegState& s, KeyPtr k) -> LONG {
    // Parsed completely before the key is touched, so a malformed hive leaves the key as it was.
    KeyPtr content = ParseHive(bytes, k->depth);
    if (!content) return ERROR_BADDB;
    Restore(k, content);
    return SaveLocked(s) ? 0 : kErrIoFailed;
  });
}

LONG RegReplaceKeyW(HKEY key, const char16_t* subkey, const char16_t* newFile,
                    const char16_t* oldFile) {
  std::string newPath, oldPath, bytes;
  if (LONG err = LinuxPath(newFile, &newPath)) return err;
  if (LONG err = LinuxPath(oldFile, &oldPath)) return err;
  if (LONG err = ReadFileBytes(newPath, &bytes)) return err;
  return WithKey(key, 0, [&](RegState& s, KeyPtr k) -> LONG {
    std::vector<std::u16string> names;
    if (LONG err = SplitPath(subkey, &names)) return err;
    for (const auto& n : names)
      if (!(k = Child(k, n))) return ERROR_FILE_NOT_FOUND;
    KeyPtr content = ParseHive(bytes, k->depth);
    if (!content) return ERROR_BADDB;
    Replacement r{k, content, 0, {}, bytes};
    // The path is taken from the root and not from the caller's handle, because after a restart
    // the handle is gone and only root and names can find the key again.
    if (!PathOf(s.machine, k, &r.path)) {
      r.root = 1;
      r.path.clear();
      if (!PathOf(s.users, k, &r.path)) return ERROR_FILE_NOT_FOUND;
    }
    // The backup holds the key as it is now, although the swap itself waits. It comes first so
    // that a failure here leaves nothing queued.
    if (LONG err = WriteNewFile(oldPath, HiveBytes(*k))) return err;
    s.pending.push_back(std::move(r));
    // Kept beside the store, so the swap waits for the next start whichever process ends.
    if (!SavePendingLocked(s)) {
      // Undoes both steps, the queue entry and the backup file, so that the call can be repeated
      // with the same names.
      s.pending.pop_back();
      unlink(oldPath.c_str());
      return kErrIoFailed;
    }
    return 0;
  });
}

LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const uint8_t* data,
                    DWORD size) {
  if (reserved || (!data && size)) return kErrInvalidParameter;
  if (name && std::char_traits<char16_t>::length(name) > kMaxValueName) return kErrInvalidParameter;
  return WithKey(key, KEY_SET_VALUE, [&](RegState& s, KeyPtr k) -> LONG {
    SetValueIn(*k, name ? name : u"", type,
               std::string(reinterpret_cast<const char*>(data), data ? size : 0));
    // A volatile key is not in the store, so a change to it needs no save.
    return k->isVolatile || SaveLocked(s) ? 0 : kErrIoFailed;
  });
}

// ---- Settings and test hooks ------------------------------------------------------

LONG WinRegSetValue(HKEY key, const char16_t* path, const char16_t* name, DWORD type,
                    const void* data, DWORD size) {
  if (!data && size) return kErrInvalidParameter;
  if (name && std::char_traits<char16_t>::length(name) > kMaxValueName) return kErrInvalidParameter;
  // Asks for no right, so a handle opened only for reading will do as the starting point.
  return WithKey(key, 0, [&](RegState& s, KeyPtr k) -> LONG {
    std::vector<std::u16string> names;
    if (LONG err = SplitPath(path, &names)) return err;
    if (k->depth + int(names.size()) > kMaxDepth) return kErrBadKey;
    bool made = false;
    // A new key takes over its parent's volatility, which keeps lasting keys out of volatile
    // branches without an error.
    for (const auto& n : names) k = MakeChild(k, n, k->isVolatile, &made);
    SetValueIn(*k, name ? name : u"", type,
               std::string(static_cast<const char*>(data), data ? size : 0));
    return SaveLocked(s) ? 0 : kErrIoFailed;
  });
}

void winimpl::FillNetworkAdapterKeys() {
  RegState& s = Reg();
  std::lock_guard<std::mutex> g(s.mu);
  LoadLocked(s);
  // The adapter keys themselves are not stored. A save is needed only when a lasting key on the
  // way to them was new.
  if (FillAdapters(s)) SaveLocked(s);
}

LONG WinRegDeleteTree(HKEY key, const char16_t* path) {
  return WithKey(key, 0, [&](RegState& s, KeyPtr k) -> LONG {
    std::vector<std::u16string> names;
    if (LONG err = SplitPath(path, &names)) return err;
    // The starting key itself cannot be deleted this way, as the deletion is made through its
    // parent.
    if (names.empty()) return kErrInvalidParameter;
    for (size_t i = 0; i + 1 < names.size(); ++i)
      if (!(k = Child(k, names[i]))) return ERROR_FILE_NOT_FOUND;
    if (!DropChild(k, names.back())) return ERROR_FILE_NOT_FOUND;
    return SaveLocked(s) ? 0 : kErrIoFailed;
  });
}

void WinRegistryReload() {
  RegState& s = Reg();
  std::lock_guard<std::mutex> g(s.mu);
  // This also clears loaded, without which LoadLocked would return at once for an unchanged
  // folder. Changes that did not reach the store are lost, as are all volatile keys.
  DropLocked(s);
  LoadLocked(s);
}

// ---- ANSI forms ----------------------------------------------------------------

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result) {
  // The converted text is a temporary that lives until the end of the full expression, so the
  // pointer from get() is good for the whole call. The other ANSI forms rely on this too.
  return RegOpenKeyExW(key, WideText(subkey).get(), options, access, result);
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition) {
  return RegCreateKeyExW(key, WideText(subkey).get(), reserved, WideText(keyClass).get(), options,
                         access, security, result, disposition);
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size) {
  // The name is looked up in wide form, as the tree keeps it. Only the data that comes back is
  // converted.
  return QueryValue<char>(key, WideText(name).get(), reserved, type, data, size);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   char* keyClass, DWORD* classLength, FILETIME* lastWrite) {
  // The char buffers select the ANSI overload of PutName, so lengths count bytes.
  return EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
}

LONG RegOpenKeyA(HKEY key, const char* subkey, HKEY* result) {
  // Asks for the maximum access, which Rights turns into KEY_ALL_ACCESS.
  return RegOpenKeyExA(key, subkey, 0, 0x02000000u, result);
}

LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD size) {
  // A local copy, because the length is written back on success and this form has no way to hand
  // it to the caller.
  DWORD length = size;
  return RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* size) {
  return EnumValue(key, index, name, nameLength, reserved, type, data, size);
}

LONG RegSaveKeyA(HKEY key, const char* file, void* security) {
  // A null name is answered here, before any conversion.
  return file ? RegSaveKeyW(key, WideText(file).get(), security) : LONG(kErrInvalidParameter);
}

LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags) {
  return file ? RegRestoreKeyW(key, WideText(file).get(), flags) : LONG(kErrInvalidParameter);
}

LONG RegReplaceKeyA(HKEY key, const char* subkey, const char* newFile, const char* oldFile) {
  return RegReplaceKeyW(key, WideText(subkey).get(), WideText(newFile).get(),
                        WideText(oldFile).get());
}
