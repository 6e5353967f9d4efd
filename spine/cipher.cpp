// Cipher records, 'Cytp' (making cipher objects, password dialogs) and 'Cyno'.
#include "spine/cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/runlog.h"

// Keeps the password hash and hint that protect a storage set, and makes the cipher objects that
// check a password against them. Locking and unlocking run through class methods that pick a type,
// find the class serving it by broadcast, then build an object that takes its password from the
// caller or a dialog. Handlers call each other by selector, so a subclass can replace single steps
// such as hashing or length limits. A failure count per key hash is shared by the whole class
// under a lock. Key state can also be written to and read from owner-only files.
ClassData* gCipherTopClass = nullptr;
ClassData* gCipherNoneClass = nullptr;

// ---- TCipher and its stored form ----

namespace {

constexpr size_t kHintOffset = 16;



bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

void TCipher::Reset() {
  type_ = kCipherTypeNone;
  keyHash_ = 0;
  extra_[0] = extra_[1] = 0;
  hint_.Clear();
}

// The hint ends at the first zero character or after 40, so a full-length hint has no terminator.
// Characters are built from two bytes, low byte first, whatever the host's byte order.
void TCipher::Read(const CipherSpec* record) {
  const uint8_t* b = record->bytes;
  uint32_t type = GetLE32(b);
  if (type == 0) {
    Reset();
    return;
  }
  type_ = type;
  keyHash_ = GetLE32(b + 4);
  extra_[0] = GetLE32(b + 8);
  extra_[1] = GetLE32(b + 12);
  std::u16string hint;
  for (int i = 0; i < kCipherHintMax; ++i) {
    auto c = static_cast<char16_t>(b[kHintOffset + 2 * i] | b[kHintOffset + 2 * i + 1] << 8);
    if (c == 0) break;
    hint += c;
  }
  hint_ = TString(std::move(hint));
}

// Read finds the end of a short hint by its zero character, so the caller must hand in a record
// whose hint area is already zeroed, or old characters would follow the new hint.
void TCipher::Write(CipherSpec* record) const {
  uint8_t* b = record->bytes;
  PutLE32(b, type_);
  PutLE32(b + 4, keyHash_);
  PutLE32(b + 8, extra_[0]);
  PutLE32(b + 12, extra_[1]);
  const std::u16string& h = hint_.Str();
  size_t n = std::min(h.size(), size_t(kCipherHintMax));
  for (size_t i = 0; i < n; ++i) {
    b[kHintOffset + 2 * i] = uint8_t(h[i]);
    b[kHintOffset + 2 * i + 1] = uint8_t(h[i] >> 8);
  }
}

void TCipher::SetHint(const TString* hint) {
  if (!hint) {
    hint_.Clear();
    return;
  }
  const std::u16string& h = hint->Str();
  size_t n = std::min(h.size(), size_t(kCipherHintMax));
  // A cut between two surrogates would leave an invalid half. With 39 plain characters and then a
  // pair, the length is 41, n starts at 40, h[39] is a high surrogate, and 39 characters are kept.
  if (n < h.size() && n > 0 && isHighSurrogate(h[n - 1])) --n;
  hint_ = TString(h.substr(0, n));
}

// Words are reversed in fours, so 11 22 33 44 becomes 44 33 22 11, and hint characters in twos.
// Applying it twice restores the record. Read and Write expect the little-endian form.
void CipherSwap(CipherSpec* record) {
  uint8_t* b = record->bytes;
  for (size_t i = 0; i < kHintOffset; i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  for (size_t i = kHintOffset; i < CipherSpec::kSize; i += 2) std::swap(b[i], b[i + 1]);
}

// The limit keeps count at 16 or below, which ciphAskType relies on for its arrays of the same
// size. A type that no longer fits is dropped silently.
void CipherTypeList::Add(uint32_t type) {
  if (count >= kMax) return;
  for (int i = 0; i < count; ++i)
    if (types[i] == type) return;
  types[count++] = type;
}

size_t CipherAnsiBytes(const TString& text, uint8_t* out, size_t max) {
  const std::u16string& s = text.Str();
  size_t n = std::min(s.size(), max);
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    // Folding mixes the high byte into the low one and sets the top bit: U+0141 gives 0x41 ^ 0x01
    // = 0x40, then 0xC0. U+00C0 gives the same byte, so different passwords can produce equal
    // bytes and equal hashes.
    out[i] = c < 0x100 ? uint8_t(c) : uint8_t((c ^ (c >> 8)) | 0x80);
  }
  return n;
}

uint32_t CipherHashCurrent(const uint8_t* bytes, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    // Rotates left by 5, which makes the hash depend on byte order. Bytes 1, 2 give 1, then 32 ^ 4
    // = 36; bytes 2, 1 give 4, then 128 ^ 1 = 129.
    h = (h << 5) ^ (h >> 27);
    h ^= uint32_t(bytes[i]) * uint32_t(bytes[i]);
  }
  // Zero is reserved: ciphIsPlain reads a key hash of 0 as no password. Empty input therefore
  // hashes to 1.
  return h ? h : 1;
}

uint32_t CipherHashOlder(const uint8_t* bytes, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 3) | (h >> 29);
    // The byte is added as a signed value and only to the low 8 bits, with no carry upward: 0xF8
    // plus 0x10 leaves 0x08 there. Stored hashes made this way match only if both details stay.
    uint32_t low = (h + uint32_t(int32_t(int8_t(bytes[i])))) & 0xFF;
    h = (h & ~0xFFu) | low;
  }
  return h ? h : 1;
}

// ---- Key-state files ----

namespace {

// Errors without a mapping take the caller's fallback, which names the stage that failed: opening,
// reading or writing.
int fileError(int err, int fallback) {
  switch (err) {
    case ENOENT: return kErrNotFound;
    case EACCES:
    case EPERM: return kErrAccess;
    case ENOSPC: return kErrDiskFull;
    case ENAMETOOLONG: return kErrBadName;
    case EMFILE:
    case ENFILE: return kErrTooManyFiles;
    default: return fallback;
  }
}

std::string pathOf(const TFileLoc* loc) {
  TString p;
  loc->GetPath(&p, 0);
  return p.ToUtf8();
}

}  // namespace

int CipherKeyStateWrite(const TMemory* state, const TFileLoc* loc) {
  if (!state || !loc) return kErrBadArgument;
  std::string path = pathOf(loc);
  // The temporary file sits in the target's own directory because rename replaces atomically only
  // within one file system. mkstemp writes the final name into tmp, which the rename and the
  // unlink then use.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600 from the start
  if (fd < 0) return fileError(errno, kErrOpenFailed);
  int r = 0;
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) r = fileError(errno, kErrWriteFault);
  auto* p = static_cast<const uint8_t*>(state->MemPtr());
  size_t left = state->GetSize();
  // write may take fewer bytes than asked, so p and left move on by what was taken. An interrupted
  // call is repeated; any other error ends the loop through r.
  while (!r && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = fileError(errno, kErrWriteFault);
    } else {
      p += n;
      left -= size_t(n);
    }
  }
  // Data is flushed before the rename, so that after a crash the target name does not stand for
  // contents that never reached the disk. Each later step runs or reports only if r is still 0,
  // which keeps the first error.
  if (!r && fsync(fd) != 0) r = fileError(errno, kErrWriteFault);
  if (close(fd) != 0 && !r) r = fileError(errno, kErrWriteFault);
  if (!r && rename(tmp.c_str(), path.c_str()) != 0) r = fileError(errno, kErrWriteFault);
  // On any failure the target keeps its old contents and the temporary copy of the key state is
  // removed.
  if (r) unlink(tmp.c_str());
  return r;
}

int CipherKeyStateRead(const TFileLoc* loc, TMemory* out) {
  if (!loc || !out) return kErrBadArgument;
  std::string path = pathOf(loc);
  int fd;
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
  do fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError(errno, kErrOpenFailed);
  struct stat st {};
  int r = 0;
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // even if the name is replaced meanwhile. A mode of 0640, for example, fails the group test.
  if (fstat(fd, &st) != 0) {
    r = fileError(errno, kErrReadFault);
  } else if (!S_ISREG(st.st_mode)) {
    r = kErrAccess;
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    r = kErrAccess;  // others could have read it: not trusted
  } else if (st.st_size > 4096) {
    r = kErrCorrupt;
  } else if (!out->SetSize(size_t(st.st_size))) {
    r = kErrNoMemory;
  }
  auto* p = static_cast<uint8_t*>(out->MemPtr());
  // After a failed check nothing is left to read, so control falls through to the shared close and
  // cleanup.
  size_t left = r ? 0 : out->GetSize();
  while (left > 0) {
    ssize_t n = read(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file became shorter than fstat reported, which counts as an error
    // rather than a short key state.
    if (n <= 0) {
      r = n < 0 ? fileError(errno, kErrReadFault) : kErrReadPastEnd;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  close(fd);
  // A partly read key state is wiped before its memory is released. Once the file has been opened,
  // any failure also empties whatever out held before.
  if (r && out->GetSize()) {
    ZeroFill(out->MemPtr(), out->GetSize());
    out->SetSize(0);
  }
  return r;
}

// ---- 'Cytp' ----

namespace {

std::mutex gCountLock;  // guards the failure counts

TString text(uint32_t key) { return TString(kCipherTextGroup, key); }

template <class... A>
TString textf(uint32_t key, A... a) {
  MsgWords m(a...);
  TString out;
  out.SPrintf(text(key), m.w);
  return out;
}

// The text of key, when the host has one.
bool haveText(uint32_t key, TString* out) {
  *out = text(key);
  // Rebuilds the placeholder for this group and key and treats the text as absent when it equals
  // that. out then holds the placeholder, not an empty string.
  intptr_t w[kMsgWords] = {kCipherTextGroup, static_cast<intptr_t>(key)};
  TString missing;
  missing.SPrintf(TString(u"[%~d:%y]"), w);
  return !(*out == missing);
}

// An alert of the text of key filled with the words.
template <class... A>
void alert(uint32_t key, A... a) {
  MsgWords m(a...);
  TString format = text(key);
  Alertf(17, &format, m.w);
}

// The TCipher is constructed in place on first use, so a getter called before 'Setu' finds type
// 'cyno' and hash 0. After ciphDispose the set-up flag stays on and nothing is rebuilt, so the
// slice must not be used again.
TCipher* cipherOf(ModuleData* self) {
  auto* c = SliceOf<TCipher>(self, gCipherTopClass);
  int32_t& state = SliceState(self, gCipherTopClass);
  if (!(state & kSliceSetUp)) {
    new (c) TCipher();
    state |= kSliceSetUp;
  }
  return c;
}

// The table lives in the class's own slice and exists only after CipherTopClassBuild has run.
// Callers need gCountLock.
TDict* failCounts() { return *SliceOf<TDict*>(gCipherTopClass, gCipherTopClass->cls); }

uint32_t keyHashOf(ModuleData* obj, const TString* password) {
  return static_cast<uint32_t>(obj->send("cykh"_fc, password));
}

// -- instance methods --

intptr_t ciphSetup(ModuleData* self, uint32_t type) {
  *cipherOf(self) = TCipher(type);
  return 0;
}

// The torn-down flag keeps a repeated 'Dspo' from destroying the TCipher twice; the message is
// passed on to the parent either way.
intptr_t ciphDispose(ModuleData* self) {
  int32_t& state = SliceState(self, gCipherTopClass);
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    SliceOf<TCipher>(self, gCipherTopClass)->~TCipher();
    state |= kSliceTornDown;
  }
  return gCipherTopClass->pass("Dspo"_fc);
}

intptr_t ciphGetName(ModuleData* self, TString* out) {
  return self->cls->send("CYif"_fc, cipherOf(self), out, 0);
}

intptr_t ciphAskf(ModuleData*, TString* out, int maxLength, const TString* prompt, int hide) {
  intptr_t w[kMsgWords] = {ToWord(out), maxLength, ToWord(prompt)};
  return Queryf(hide ? (kQueryTextEntry | kQueryHidden) : kQueryTextEntry, w);
}

intptr_t ciphKeyHash(ModuleData* self, const TString* password) {
  size_t length = password ? password->Length() : 0;
  // The extra byte keeps data() valid for an empty or null password. The buffer holds the password
  // in plain form, so it is zeroed before it is freed.
  std::vector<uint8_t> bytes(length + 1);
  size_t n = length ? CipherAnsiBytes(*password, bytes.data(), length) : 0;
  // Hashing goes through the selector, so a subclass that redefines 'cyh2' changes the hash for
  // dialogs and caller-supplied passwords alike.
  intptr_t h = self->send("cyh2"_fc, bytes.data(), static_cast<intptr_t>(n));
  ZeroFill(bytes.data(), bytes.size());
  return h;
}

intptr_t ciphHashBlock(ModuleData*, const uint8_t* bytes, int n) {
  return CipherHashCurrent(bytes, n > 0 ? size_t(n) : 0);
}

intptr_t ciphOldBadHashBlock(ModuleData*, const uint8_t* bytes, int n) {
  return CipherHashOlder(bytes, n > 0 ? size_t(n) : 0);
}

intptr_t ciphGetKeyHash(ModuleData* self) { return cipherOf(self)->KeyHash(); }

intptr_t ciphSetKeyHash(ModuleData* self, uint32_t hash) {
  cipherOf(self)->SetKeyHash(hash);
  return 0;
}

intptr_t ciphGetTCipher(ModuleData* self, TCipher* out) {
  *out = *cipherOf(self);
  return 0;
}

intptr_t ciphClear(ModuleData* self) {
  cipherOf(self)->SetKeyHash(0);
  return 0;
}

intptr_t ciphIsPlain(ModuleData* self) { return cipherOf(self)->KeyHash() == 0 ? 1 : 0; }

intptr_t ciphBlockSize(ModuleData*) { return 1; }

intptr_t ciphPWInfo(ModuleData*, int* minimum, int* maximum, int* attempts) {
  if (minimum) *minimum = kCipherPasswordMin;
  if (maximum) *maximum = kCipherPasswordMax;
  if (attempts) *attempts = kCipherAttempts;
  return 0;
}

intptr_t ciphPWCheck(ModuleData* self, const TString* password, TString* message) {
  int minimum = 0, maximum = 0;
  self->send("CYpi"_fc, &minimum, &maximum, nullptr);
  // A null password counts as length -1 and so fails any minimum from 0 up. With the limits of
  // ciphPWInfo, 4 to 31 characters pass, while 3 or 32 give kErrCipherPassword.
  auto n = password ? static_cast<int>(password->Length()) : -1;
  if (n >= minimum && n <= maximum) return 0;
  if (message) *message = textf("KBLF"_fc, minimum, maximum);
  return kErrCipherPassword;
}

// Asks twice and loops until both entries agree or the user leaves a query; there is no attempt
// limit. On 0 the password stays in out for the caller to clear, and on any other result out is
// empty.
intptr_t ciphPWLock(ModuleData* self, TString* out, const TString* title) {
  int maximum = 0;
  self->send("CYpi"_fc, nullptr, &maximum, nullptr);
  TString prompt = textf("KeLF"_fc, title);
  TString again;
  for (;;) {
    out->Clear();
    again.Clear();
    // A new password is never shown while it is typed.
    intptr_t r = self->send("cyaf"_fc, out, maximum, &prompt, 1);
    if (r != kQueryAccepted) {
      out->Clear();
      return r;
    }
    TString message;
    if (self->send("CYpc"_fc, out, &message) != 0) {
      // The reason from 'CYpc' becomes part of the next prompt, so the user sees why the entry was
      // refused.
      prompt = textf("KeBF"_fc, &message);
      continue;
    }
    TString repeat = textf("ReKF"_fc, title);
    r = self->send("cyaf"_fc, &again, maximum, &repeat, 1);
    if (r != kQueryAccepted) {
      out->Clear();
      return r;
    }
    if (*out == again) return 0;
    alert("KeMt"_fc);
    prompt = textf("KeLF"_fc, title);
  }
}

// The user's event script hears how an unlock went; what it answers goes to the run log.
void unlockEventScript(const TString* title, int count, intptr_t result) {
  TString script = title ? *title : TString();
  AlertParse(&script);
  TString message;
  int r = TriggerScript(TString(16910, "PsEv"_fc), "ciphPWUnlock", &message, "sie", &script, count,
                        static_cast<int>(result));
  // A result of 0 or kErrScriptRefused leaves the run log untouched.
  if (r != 0 && r != kErrScriptRefused) Logf(&message);
}

// Each entry must first match the stored key hash, then satisfy the checker if there is one. On 0
// the accepted password stays in out; every other return clears it.
intptr_t ciphPWUnlock(ModuleData* self, TString* out, const TString* title, const TCipher* stored, uint32_t flags,
                      ModuleData* checker) {
  int minimum = 0, maximum = 0, attempts = 0;
  self->send("CYpi"_fc, &minimum, &maximum, &attempts);
  const uint32_t want = stored ? stored->KeyHash() : 0;
  TString prompt = textf("KeUF"_fc, title);
  intptr_t result = 0;
  int attempt = 1;
  for (;; ++attempt) {
    out->Clear();
    intptr_t r = self->send("cyaf"_fc, out, maximum, &prompt, (flags & kCipherHideEntry) ? 1 : 0);
    if (r != kQueryAccepted) {
      out->Clear();
      return r;
    }
    if (keyHashOf(self, out) == want) {
      result = checker ? checker->send("CYpw"_fc, self, out) : 0;
      // Hashes can collide, so the checker may still call the password wrong; that uses up an
      // attempt like a hash mismatch. Its other results end the loop.
      if (result != kErrCipherPassword) break;
    }
    // With three attempts, the first two failures ask again and the third gives up.
    if (attempt < attempts) {
      prompt = textf("KeEF"_fc, title);
      continue;
    }
    out->Clear();
    // Counts one more abandoned dialog for this key hash. The wording of the alert varies with
    // that count: 2 and 8 give 'KeWM', 5 gives 'KeWL', and 1, 3 and 4 give 'KeWg'.
    int n = static_cast<int>(gCipherTopClass->send("cycr"_fc, want, 1));
    uint32_t key = n % 6 == 2 ? "KeWM"_fc : n % 6 == 5 ? "KeWL"_fc : "KeWg"_fc;
    alert(key, attempts, n * attempts);
    unlockEventScript(title, n * attempts, kErrCipherPassword);
    return kErrCipherGaveUp;
  }
  // Accepted by the key hash; a checker's failure other than a wrong password is returned.
  int n = static_cast<int>(gCipherTopClass->send("cycr"_fc, want, 0));
  if (result == 0) gCipherTopClass->send("cycr"_fc, want, -1);
  unlockEventScript(title, n * attempts + attempt, result);
  if (result < 0) {
    out->Clear();
    return result;
  }
  return 0;
}

intptr_t ciphLoad(ModuleData* self, const TMemory* state) {
  intptr_t r = self->send("Impt"_fc, state->MemPtr(), static_cast<intptr_t>(state->GetSize()));
  // 'Impt' may answer a positive number on success; callers treat any nonzero as failure, so it is
  // turned into 0.
  return r > 0 ? 0 : r;
}

// Sizes the buffer by 'StSz' and lets the subclass fill it through 'Expt'. A positive answer from
// 'Expt' is returned unchanged, so only a negative result means failure.
intptr_t ciphSave(ModuleData* self, TMemory* out) {
  intptr_t size = self->send("StSz"_fc);
  if (size < 0) {
    out->SetSize(0);
    return size;
  }
  if (!out->SetSize(size_t(size))) return kErrNoMemory;
  intptr_t r = self->send("Expt"_fc, out->MemPtr(), size);
  if (r < 0) {
    ZeroFill(out->MemPtr(), out->GetSize());
    out->SetSize(0);
  }
  return r;
}

// -- class methods --

ClassData* typeClass(uint32_t type) {
  // Broadcasts the type, and a class that serves it writes itself into found, as noneFind does.
  // found stays null if no class answers.
  ClassData* found = nullptr;
  TransBlock("PCys"_fc, "cyfd"_fc, type, &found);
  return found;
}

intptr_t ciphTypeClass(ClassData*, uint32_t type) { return ToWord(typeClass(type)); }

intptr_t ciphCounter(ClassData*, uint32_t hash, int delta) {
  // Lookup and Define must happen under one lock, or two threads failing at once could lose a
  // count. A delta of 1 adds, 0 just reads, and a negative one resets to 0.
  std::lock_guard<std::mutex> lock(gCountLock);
  TDict* d = failCounts();
  intptr_t n = delta < 0 ? 0 : d->Lookup(hash) + delta;
  d->Define(hash, n);
  return n;
}

intptr_t ciphClass(ClassData*, const TCipher* cipher) { return ToWord(typeClass(cipher->Type())); }

intptr_t ciphAskType(ClassData*, uint32_t* type, const TString* title, uint32_t flags) {
  if (flags & kCipherNoDialogs) return kErrCipherNoClass;
  CipherTypeList list;
  TransBlock("PCys"_fc, "cyay"_fc, flags, &list);
  *type = 0;
  if (list.count == 0) return 0;
  intptr_t order[CipherTypeList::kMax] = {};
  ClassData* owner[CipherTypeList::kMax] = {};
  for (int i = 0; i < list.count; ++i) {
    owner[i] = typeClass(list.types[i]);
    order[i] = owner[i] ? owner[i]->send("cyso"_fc, list.types[i]) : 0;
  }
  int idx[CipherTypeList::kMax];
  for (int i = 0; i < list.count; ++i) idx[i] = i;
  // Sorting indices leaves types, owner and order aligned. Orders 30, 10, 20 give idx 1, 2, 0, so
  // choosing the last line (index 2) selects types[0]. Equal orders keep the sequence in which the
  // types were added.
  std::stable_sort(idx, idx + list.count, [&](int a, int b) { return order[a] < order[b]; });
  TString lines;
  for (int i = 0; i < list.count; ++i) {
    int k = idx[i];
    TCipher c(list.types[k]);
    TString label;
    if (owner[k]) owner[k]->send("CYif"_fc, &c, &label, 2);
    if (i) lines.Append(u'\n');
    lines.Append(textf("TyLI"_fc, &label));
  }
  TString prompt = text("TyPF"_fc);
  int index = -1;
  intptr_t w[kMsgWords] = {ToWord(&index), ToWord(&lines), ToWord(&prompt), ToWord(title)};
  int r = Queryf(kQueryChoice, w);
  if (r != kQueryAccepted) return r;
  // An index outside the list is handled as a cancelled query, with the type left at 0.
  if (index < 0 || index >= list.count) return kQueryCancelled;
  *type = list.types[idx[index]];
  return 0;
}

// The class serving type, or null after the alert (unless dialogs are off).
ClassData* classForType(uint32_t type, uint32_t flags) {
  ClassData* c = typeClass(type);
  if (c || (flags & kCipherNoDialogs)) return c;
  TString name;
  // The alert names the type if the host has a text for it, and otherwise shows the raw type code.
  if (haveText(type, &name)) {
    alert("NCyF"_fc, &name);
  } else {
    alert("NCTF"_fc, type);
  }
  return nullptr;
}

// Makes the object and gives it its password: from the caller (checked against
// stored when there is one) or from the dialog.
intptr_t makeCipher(ModuleData** out, ClassData* c, uint32_t type, const TString* title, uint32_t flags,
                    const TString* password, const TCipher* stored) {
  auto* obj = FromWord<ModuleData*>(c->send("New "_fc));
  if (!obj) return kErrNoMemory;
  // 'Setu' has to come before the password steps, since it replaces the whole TCipher and would
  // wipe a key hash set earlier.
  obj->send("Setu"_fc, type);
  intptr_t r = 0;
  TString entered;
  if (!password) {
    DEBUG_CHECK(!(flags & kCipherNoDialogs));
    r = stored ? obj->send("CYpu"_fc, &entered, title, stored, flags, nullptr)
               : obj->send("CYpl"_fc, &entered, title);
    password = &entered;
  }
  // Runs for typed and supplied passwords alike. Only a supplied one still needs comparing with
  // stored, because the unlock dialog has already done that for a typed one.
  if (!r) r = obj->send("CYpc"_fc, password, nullptr);
  if (!r && stored && password != &entered && keyHashOf(obj, password) != stored->KeyHash())
    r = kErrCipherPassword;
  if (!r) r = obj->send("CYps"_fc, password);
  entered.Clear();
  // Every failure after creation disposes the object here, so the caller owns an object only when
  // the result is 0.
  if (r) {
    obj->send("Dspo"_fc);
    return r;
  }
  *out = obj;
  return 0;
}

intptr_t ciphLock(ClassData* self, ModuleData** out, const TString* title, uint32_t flags, uint32_t type,
                  const TString* password) {
  *out = nullptr;
  TString t = title ? *title : text("LkOb"_fc);
  if (!type) {
    if (flags & kCipherNoDialogs) return kErrCipherNoClass;
    // Any nonzero answer, including a cancelled query, goes back to the caller as it is, with *out
    // still null.
    if (intptr_t r = self->send("cyat"_fc, &type, &t, flags)) return r;
  }
  ClassData* c = classForType(type, flags);
  if (!c) return kErrCipherNoClass;
  return makeCipher(out, c, type, &t, flags, password, nullptr);
}

intptr_t ciphUnlock(ClassData* self, ModuleData** out, const TString* title, uint32_t flags,
                    const TCipher* stored, const TString* password) {
  *out = nullptr;
  TString t = title ? *title : text("UlOb"_fc);
  TCipher copy;
  if (stored) {
    copy = *stored;
  } else {
    if (flags & kCipherNoDialogs) return kErrCipherNoClass;
    uint32_t type = 0;
    if (intptr_t r = self->send("cyat"_fc, &type, &t, flags)) return r;
    copy = TCipher(type);
  }
  ClassData* c = classForType(copy.Type(), flags);
  if (!c) return kErrCipherNoClass;
  return makeCipher(out, c, copy.Type(), &t, flags, password, &copy);
}

// Restores a cipher without a password or any dialog; an unserved type gives an error code but no
// alert. stored must not be null.
intptr_t ciphUnlockLoad(ClassData*, ModuleData** out, const TCipher* stored, const TMemory* state) {
  *out = nullptr;
  ClassData* c = typeClass(stored->Type());
  if (!c) return kErrCipherNoClass;
  auto* obj = FromWord<ModuleData*>(c->send("New "_fc));
  if (!obj) return kErrNoMemory;
  obj->send("Setu"_fc, stored->Type());
  // 'Setu' leaves the key hash at 0, so the comparison that follows depends on the subclass's
  // 'Impt' restoring the hash along with the key.
  intptr_t r = obj->send("CYkl"_fc, state);
  // Key state of another password would decipher to garbage.
  if (!r && static_cast<uint32_t>(obj->send("cygk"_fc)) != stored->KeyHash()) r = kErrCipherPassword;
  if (r) {
    obj->send("Dspo"_fc);
    return r;
  }
  *out = obj;
  return 0;
}

// Creates the failure table before any handler can use it. 'CYps', 'StSz', 'Expt' and 'Impt' are
// sent by these handlers but not defined here, so a subclass has to supply those it needs.
void CipherTopClassBuild(ClassData* cls) {
  *SliceOf<TDict*>(cls, cls->cls) = new TDict();
  ModDefine(cls, "Setu"_fc, Hnd<ciphSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<ciphDispose>);
  ModDefine(cls, "Gnam"_fc, Hnd<ciphGetName>);
  ModDefine(cls, "cyaf"_fc, Hnd<ciphAskf>);
  ModDefine(cls, "cykh"_fc, Hnd<ciphKeyHash>);
  ModDefine(cls, "cyh2"_fc, Hnd<ciphHashBlock>);
  ModDefine(cls, "cyh1"_fc, Hnd<ciphOldBadHashBlock>);
  ModDefine(cls, "cygk"_fc, Hnd<ciphGetKeyHash>);
  ModDefine(cls, "cysk"_fc, Hnd<ciphSetKeyHash>);
  ModDefine(cls, "CYgt"_fc, Hnd<ciphGetTCipher>);
  ModDefine(cls, "CYcl"_fc, Hnd<ciphClear>);
  ModDefine(cls, "CYip"_fc, Hnd<ciphIsPlain>);
  ModDefine(cls, "CYbs"_fc, Hnd<ciphBlockSize>);
  ModDefine(cls, "CYpi"_fc, Hnd<ciphPWInfo>);
  ModDefine(cls, "CYpc"_fc, Hnd<ciphPWCheck>);
  ModDefine(cls, "CYpl"_fc, Hnd<ciphPWLock>);
  ModDefine(cls, "CYpu"_fc, Hnd<ciphPWUnlock>);
  ModDefine(cls, "CYkl"_fc, Hnd<ciphLoad>);
  ModDefine(cls, "CYks"_fc, Hnd<ciphSave>);
  ModDefineClass(cls, "cyat"_fc, Hnd<ciphAskType>);
  ModDefineClass(cls, "cytc"_fc, Hnd<ciphTypeClass>);
  ModDefineClass(cls, "cycr"_fc, Hnd<ciphCounter>);
  ModDefineClass(cls, "CYgc"_fc, Hnd<ciphClass>);
  ModDefineClass(cls, "CYlk"_fc, Hnd<ciphLock>);
  ModDefineClass(cls, "CYul"_fc, Hnd<ciphUnlock>);
  ModDefineClass(cls, "CYud"_fc, Hnd<ciphUnlockLoad>);
}

void CipherTopBootProc(ModuleData* boot, ClassData* parent) {
  // The two sizes reserve the class slice for the table pointer and the instance slice for one
  // TCipher; failCounts and cipherOf depend on them.
  ModBootClass(boot, parent, "Cytp"_fc, sizeof(TDict*), sizeof(TCipher), CipherTopClassBuild, &gCipherTopClass);
}

ModuleData* gCipherTopBoot = MakeBoot("@roo"_fc, CipherTopBootProc);

// ---- 'Cyno' ----

intptr_t noneSetPassword(ModuleData*, const TString*) { return kErrCipherNoPassword; }
// Answers 1 whatever key hash the object holds, unlike the inherited ciphIsPlain.
intptr_t noneIsPlain(ModuleData*) { return 1; }

// index selects one of the texts that follow 'NoN0': ciphGetName asks for 0 and the type list for
// 2.
intptr_t noneInfo(ClassData*, const TCipher*, TString* out, int index) {
  *out = text("NoN0"_fc + static_cast<uint32_t>(index));
  return 0;
}

void noneFind(ClassData* self, uint32_t type, ClassData** out) {
  if (type == kCipherTypeNone) *out = self;
}

void CipherNoneClassBuild(ClassData* cls) {
  // Since setting a password always fails here, makeCipher never returns a 'Cyno' object; it
  // disposes it and reports an error.
  ModDefine(cls, "CYps"_fc, Hnd<noneSetPassword>);
  ModDefine(cls, "CYip"_fc, Hnd<noneIsPlain>);
  ModDefineClass(cls, "CYif"_fc, Hnd<noneInfo>);
  ModDefineClass(cls, "cyfd"_fc, Hnd<noneFind>);
}

void CipherNoneBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "Cyno"_fc, 0, 0, CipherNoneClassBuild, &gCipherNoneClass);
}

ModuleData* gCipherNoneBoot = MakeBoot("Cytp"_fc, CipherNoneBootProc);

}  // namespace
