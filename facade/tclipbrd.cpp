// The clipboard object and ClipRef, the store controller that keeps cut or copied
// store references.
#include "facade/tclipbrd.h"

#include <cstring>
#include <string>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

namespace {

// Puts text, signed records and store references on a clipboard and reads them back. Text and
// records go through Windows between Open and Close; where Unicode text is not used directly, the
// text is stored both as ANSI and as a signed record. Records share one block in a private format,
// which putData rebuilds with the new record at its end. Store references do not pass through
// Windows: they are sent to the store's ClipRef object, which keeps them in the store itself.
// Failures of the Windows part are left in lastErr as well as returned.
#define CLIP_FAIL() ::Debug("facade/tclipbrd", __LINE__)

constexpr unsigned kClipLog = 261;

// Test override of the environment; written by tests before use, read on the
// user-interface thread.
const TEnvironment* gEnvOverride = nullptr;
// Chooses the text format: true means CF_UNICODETEXT alone, false means CF_TEXT plus a Unicode
// record.
bool isNT() { return (gEnvOverride ? *gEnvOverride : GetEnvironment()).windowsNT; }

// Fixes the byte order whatever the processor: 0x01020304 is written as 04 03 02 01. getLE32 reads
// it back.
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// LF (and lone CR) to CR LF for the clipboard; CR LF back to LF.
std::u16string toClipLines(const std::u16string& s) {
  std::u16string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'\r') {
      out += u"\r\n";
      // Skips the LF of an existing pair, which would otherwise become a second line break.
      if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
    } else if (c == u'\n') {
      out += u"\r\n";
    } else {
      out += c;
    }
  }
  return out;
}
std::u16string fromClipLines(const std::u16string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a CR just when an LF follows; a lone CR stays in the text.
    if (s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') continue;
    out += s[i];
  }
  return out;
}

std::string toAnsi(const std::u16string& s) {
  // The first call measures and the second converts. As the length is passed explicitly, no
  // terminator is counted; callers add it by copying size() + 1 bytes.
  const int n = WideCharToMultiByte(1252, 0, s.c_str(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(1252, 0, s.c_str(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}
std::u16string fromAnsi(const char* s, size_t len) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty input is answered here.
  if (!len) return {};
  const int n = MultiByteToWideChar(1252, 0, s, int(len), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(1252, 0, s, int(len), out.data(), n);
  return out;
}

// Appends bytes to a collecting buffer after dropping its terminator (zeroBytes long).
bool collect(TMemory* m, const void* data, size_t size, size_t zeroBytes) {
  size_t have = m->GetSize();
  // Appending "c" to a stored "ab" in UTF-16 takes 6 - 2 = 4 bytes, adds 4 and leaves 8 with a
  // single terminator. An empty buffer has none to drop.
  if (have >= zeroBytes) have -= zeroBytes;
  if (!m->SetSize(have + size)) return false;
  std::memcpy(static_cast<uint8_t*>(m->MemPtr()) + have, data, size);
  return true;
}

bool copyMemory(TMemory* to, const TMemory* from) {
  // A null source counts as success and leaves the target unchanged.
  if (!from) return true;
  if (!to->SetSize(from->GetSize())) return false;
  if (from->GetSize()) std::memcpy(to->MemPtr(), from->MemPtr(), from->GetSize());
  return true;
}

HWND frameWindow() {
  auto* frame = FromWord<ModuleData*>(Lookup("AFrm"_fc));
  return frame ? FromWord<HWND>(frame->send("Ighn"_fc)) : nullptr;
}

// A missing ClipRef is reported here, so the callers just skip their send.
ModuleData* clipRefOf(ModuleData* store) {
  auto* c = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kClipRefSig)) : nullptr;
  if (!c) CLIP_FAIL();
  return c;
}

}  // namespace

// The pointer is kept, not the contents, so env must outlive its use; null returns to the real
// environment.
void ClipSetEnvironment(const TEnvironment* env) { gEnvOverride = env; }

// A block is the magic and the total length, then records of signature, length and data, each
// length including its own header. Three bytes of data make a record of 11 and a block of 19. True
// means the block is well formed, even if no record matches; data is then null and length 0.
// Signature 0 returns all the records together, and the results point into the caller's block.
bool ClipFindRecord(const uint8_t* block, size_t size, uint32_t sig, const uint8_t** data, size_t* length) {
  *data = nullptr;
  *length = 0;
  if (!block || size < 8 || getLE32(block) != kClipRecordsMagic) return false;
  const size_t total = getLE32(block + 4);
  // The total may be smaller than size, because a global memory block can be larger than was
  // requested.
  if (total < 8 || total > size) return false;
  if (sig == 0) {
    *data = block + 8;
    *length = total - 8;
    return true;
  }
  for (size_t at = 8; at + 8 <= total;) {
    const size_t len = getLE32(block + at + 4);
    // A length below 8 would stall or misread the walk, and one beyond the total would leave the
    // block. The subtraction cannot wrap, as at stays below total.
    if (len < 8 || len > total - at) break;
    if (getLE32(block + at) == sig) {
      *data = block + at + 8;
      *length = len - 8;
      break;
    }
    at += len;
  }
  return true;
}

TClipboard::TClipboard() = default;

TClipboard::~TClipboard() {
  // A clipboard left open would stay blocked for other programs.
  if (isOpen) {
    DebugLogf(kClipLog, "TClipboard::~TClipboard: clipboard still open");
    Close();
  }
  delete unicodeText;
  delete ansiText;
}

TClipboard::TClipboard(const TClipboard& other) { *this = other; }

TClipboard& TClipboard::operator=(const TClipboard& other) {
  if (this == &other) return *this;
  isOpen = other.isOpen;
  lastErr = other.lastErr;
  // The buffers are copied in depth, so both objects can delete their own. lastErr is copied
  // beforehand, so a failed allocation here is what remains in it.
  auto copyBuffer = [this](TMemory*& mine, const TMemory* theirs) {
    if (!theirs) {
      delete mine;
      mine = nullptr;
      return;
    }
    if (!mine) mine = new TMemory;
    if (!copyMemory(mine, theirs)) lastErr = kClipErrNoMemory;
  };
  copyBuffer(unicodeText, other.unicodeText);
  copyBuffer(ansiText, other.ansiText);
  return *this;
}

// Opening twice on the same object is an error, not a nested open. If emptying fails the clipboard
// is closed again, so a result of -1 from that step leaves nothing for the caller to close.
int TClipboard::Open(int empty) {
  if (isOpen || !OpenClipboard(frameWindow())) return lastErr = -1;
  isOpen = 1;
  if (empty && !EmptyClipboard()) {
    Close();
    return lastErr = -1;
  }
  return 0;
}

int TClipboard::Close() {
  if (!isOpen) return lastErr = -1;
  // Cleared before the call, so the destructor does not try again after a failed close.
  isOpen = 0;
  if (!CloseClipboard()) return lastErr = -1;
  return 0;
}

// With append the text is just collected in the members; a later call with null text puts the
// collected text on the clipboard and empties the buffers, even if that fails. Without append the
// text goes out at once and the collection stays untouched.
int TClipboard::Put(const TString* text, int append) {
  if (!text) {
    const int r = putText(unicodeText, isNT() ? nullptr : ansiText);
    if (unicodeText) unicodeText->SetSize(0);
    if (ansiText) ansiText->SetSize(0);
    return r;
  }
  const std::u16string s = toClipLines(text->Str());
  // Counts the terminator: "ab" needs 6 bytes.
  const size_t unicodeBytes = (s.size() + 1) * 2;
  const std::string a = isNT() ? std::string() : toAnsi(s);
  if (append) {
    if (!unicodeText) unicodeText = new TMemory;
    if (!collect(unicodeText, s.c_str(), unicodeBytes, 2)) return lastErr = kClipErrNoMemory;
    if (!isNT()) {
      if (!ansiText) ansiText = new TMemory;
      if (!collect(ansiText, a.c_str(), a.size() + 1, 1)) return lastErr = kClipErrNoMemory;
    }
    return 0;
  }
  TMemory u, n;
  if (!collect(&u, s.c_str(), unicodeBytes, 0)) return lastErr = kClipErrNoMemory;
  if (!isNT() && !collect(&n, a.c_str(), a.size() + 1, 0)) return lastErr = kClipErrNoMemory;
  return putText(&u, isNT() ? nullptr : &n);
}

int TClipboard::putText(const TMemory* unicode, const TMemory* ansi) {
  static const char16_t kEmpty = 0;
  // With nothing collected, a lone terminator is put, so the clipboard receives an empty text.
  const void* u = unicode && unicode->GetSize() ? unicode->MemPtr() : &kEmpty;
  const size_t uSize = unicode && unicode->GetSize() ? unicode->GetSize() : 2;
  if (isNT()) return putData(CF_UNICODETEXT, u, uSize, 0);
  static const char kEmptyAnsi = 0;
  const void* a = ansi && ansi->GetSize() ? ansi->MemPtr() : &kEmptyAnsi;
  const size_t aSize = ansi && ansi->GetSize() ? ansi->GetSize() : 1;
  // Both forms are attempted even if the first fails, and running out of memory takes precedence
  // over other errors in the result.
  const int r1 = putData(CF_TEXT, a, aSize, 0);
  const int r2 = putData(kClipRecordsFormat, u, uSize, kClipTextSig);
  if (r1 == kClipErrNoMemory || r2 == kClipErrNoMemory) return lastErr = kClipErrNoMemory;
  return r1 || r2 ? (lastErr = -1) : 0;
}

int TClipboard::Put(const TMemory& block, uint32_t sig) {
  // ClipFindRecord takes signature 0 to mean all records, so it cannot name a single one.
  if (sig == 0) {
    CLIP_FAIL();
    return lastErr = -1;
  }
  return putData(kClipRecordsFormat, block.MemPtr(), block.GetSize(), sig);
}

// Returns 0 in every case; a store without a ClipRef shows up just in the report from clipRefOf.
int TClipboard::Put(const RNList* refs, ModuleData* store) {
  if (ModuleData* c = clipRefOf(store)) c->send("CRPt"_fc, refs);
  return 0;
}

// Setting a clipboard format replaces its former data, so for records the existing ones are read
// first and copied ahead of the new one. With 11 bytes of old records and 5 of data, the block is
// 11 + 16 + 5 = 32 bytes: 8 for the block header and 8 for the new record's.
int TClipboard::putData(UINT format, const void* data, size_t size, uint32_t sig) {
  TMemory old;
  const bool records = format == kClipRecordsFormat;
  if (records) {
    // Finding no earlier records is normal, so the error that getData leaves is undone.
    const int32_t keep = lastErr;
    getData(kClipRecordsFormat, 0, SIZE_MAX, &old);
    lastErr = keep;
  }
  const size_t length = records ? old.GetSize() + 16 + size : size;
  // The block stores its length in 32 bits.
  if (records && length > UINT32_MAX) return lastErr = kClipErrNoMemory;
  // The clipboard requires movable memory.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, length);
  if (!h) return lastErr = kClipErrNoMemory;
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  if (!p) {
    GlobalFree(h);
    return lastErr = -1;
  }
  if (records) {
    putLE32(p, kClipRecordsMagic);
    putLE32(p + 4, uint32_t(length));
    if (old.GetSize()) std::memcpy(p + 8, old.MemPtr(), old.GetSize());
    uint8_t* r = p + 8 + old.GetSize();
    putLE32(r, sig);
    putLE32(r + 4, uint32_t(size + 8));
    if (size) std::memcpy(r + 8, data, size);
  } else if (size) {
    std::memcpy(p, data, size);
  }
  GlobalUnlock(h);
  // On success Windows owns the memory and it must not be freed; on failure it is still ours.
  if (!SetClipboardData(format, h)) {
    GlobalFree(h);
    return lastErr = -1;
  }
  return 0;
}

// Copies the data out, because the handle belongs to the clipboard: it is unlocked but not freed.
// The result is cut at limit bytes without an error. A record missing from a valid block gives 0
// with out empty, so callers must check the size to tell it from a failure.
int TClipboard::getData(UINT format, uint32_t sig, size_t limit, TMemory* out) {
  out->SetSize(0);
  HANDLE h = GetClipboardData(format);
  if (!h) return lastErr = -1;
  auto* p = static_cast<const uint8_t*>(GlobalLock(h));
  if (!p) return lastErr = -1;
  const size_t size = GlobalSize(h);
  const uint8_t* from = p;
  size_t n = 0;
  int r = 0;
  if (format == CF_TEXT) {
    while (n < size && p[n]) ++n;
    if (n < size) ++n;
  } else if (format == CF_UNICODETEXT) {
    while (n + 1 < size && (p[n] | p[n + 1])) n += 2;
    if (n + 1 < size) n += 2;
  } else if (format == kClipRecordsFormat) {
    if (!ClipFindRecord(p, size, sig, &from, &n)) r = -1;
  } else {
    n = size;
  }
  if (n > limit) n = limit;
  if (r == 0 && !out->SetSize(n)) r = -1;
  if (r == 0 && n) std::memcpy(out->MemPtr(), from, n);
  GlobalUnlock(h);
  if (r) lastErr = r;
  return r;
}

int TClipboard::Get(TString* text) {
  TMemory m;
  std::u16string s;
  bool unicode = true;
  if (isNT()) {
    if (getData(CF_UNICODETEXT, 0, kClipTextLimitUnicode, &m)) return -1;
  } else if (getData(kClipRecordsFormat, kClipTextSig, kClipTextLimitUnicode, &m) || m.GetSize() == 0) {
    // Only the ANSI form is there; the failure above is forgotten.
    if (getData(CF_TEXT, 0, kClipTextLimitAnsi, &m)) return -1;
    lastErr = 0;
    unicode = false;
  }
  if (unicode) {
    // A text cut at the limit gets its zero in its last character.
    const size_t units = m.GetSize() / 2;
    s.assign(static_cast<const char16_t*>(m.MemPtr()), units);
    if (m.GetSize() == kClipTextLimitUnicode && units) s[units - 1] = 0;
  } else {
    std::string a(static_cast<const char*>(m.MemPtr()), m.GetSize());
    if (m.GetSize() == kClipTextLimitAnsi && !a.empty()) a.back() = 0;
    s = fromAnsi(a.c_str(), a.size());
  }
  // Everything from the first zero on is dropped, including the terminator that getData copied.
  const size_t zero = s.find(u'\0');
  if (zero != std::u16string::npos) s.resize(zero);
  *text = TString(fromClipLines(s));
  return 0;
}

int TClipboard::Get(TMemory* block, uint32_t sig) {
  if (sig == 0) {
    CLIP_FAIL();
    block->SetSize(0);
    return lastErr = -1;
  }
  return getData(kClipRecordsFormat, sig, SIZE_MAX, block);
}

int TClipboard::Get(RNList* refs, ModuleData* store) {
  if (ModuleData* c = clipRefOf(store)) c->send("CRGt"_fc, refs);
  return 0;
}

// ---- ClipRef ----------------------------------------------------------------------

namespace {

ClassData* gClipRefClass = nullptr;

// The ClipRef slice; used on the store's thread, under its monitor.
struct ClipRefData {
  int32_t moduleRef;  // the module element in the store, 0 until the install is done
  ModuleData* store;
};
ClipRefData* crd(ModuleData* self) { return SliceOf<ClipRefData>(self, gClipRefClass); }

// The slice is filled before the base class runs, so handlers called meanwhile see moduleRef 0 and
// do nothing. The signature passed on is the one clipRefOf searches for.
intptr_t crSetup(ModuleData* self, ModuleData* store) {
  *crd(self) = ClipRefData{0, store};
  self->send("poAd"_fc, "Main"_fc);
  self->send("poAd"_fc, "PClp"_fc);
  return gClipRefClass->pass("Setu"_fc, store, kClipRefSig, 0);
}

// 'TSUk' goes first, so the new references replace the kept ones and do not join them; null refs
// sends nothing more. Before the install is done the call has no effect.
intptr_t crPut(ModuleData* self, const RNList* refs) {
  ClipRefData* d = crd(self);
  if (!d->store || d->moduleRef <= 0) return 0;
  d->store->send("TSUk"_fc, d->moduleRef, kClipRefKey);
  for (int32_t i = 0; refs && i < refs->Count(); ++i) d->store->send("TSLA"_fc, d->moduleRef, kClipRefKey, refs->Enum(i));
  return 0;
}

intptr_t crGet(ModuleData* self, RNList* refs) {
  ClipRefData* d = crd(self);
  if (!refs) return 0;
  // Emptied before the readiness test, so a store that is not installed yet yields an empty list,
  // not old contents.
  refs->SetSize(0);
  if (!d->store || d->moduleRef <= 0) return 0;
  for (int32_t n = 0;; ++n) {
    const auto ref = int32_t(d->store->send("TSLE"_fc, d->moduleRef, kClipRefKey, n));
    // A 0 marks the end of the list, so the count need not be known beforehand. A failed Add also
    // ends the loop, keeping what was read so far.
    if (ref == 0) break;
    if (refs->Add(ref)) break;
  }
  return 0;
}

intptr_t crInstallDone(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2) {
  const intptr_t mod = gClipRefClass->pass("XTSD"_fc, a0, a1, a2);
  if (mod > 0) {
    // Must be stored before crPut, which ignores the call while moduleRef is 0. The list is then
    // cleared, so references left from before the install do not reappear.
    crd(self)->moduleRef = int32_t(mod);
    crPut(self, nullptr);
  }
  return mod;
}

intptr_t crTaken(ModuleData* self) { return crPut(self, nullptr); }

void ClipRefClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<crSetup>);
  ModDefine(c, "XTSD"_fc, Hnd<crInstallDone>);
  ModDefine(c, "CRPt"_fc, Hnd<crPut>);
  ModDefine(c, "CRGt"_fc, Hnd<crGet>);
  ModDefine(c, "DtCl"_fc, Hnd<crTaken>);
}

void ClipRefBootProc(ModuleData* boot, ClassData* parent) {
  // Fills gClipRefClass, which crd and the pass calls need; until then ClipRefClass returns null.
  ModBootClass(boot, parent, "@ClR"_fc, 1, sizeof(ClipRefData), ClipRefClassBuild, &gClipRefClass);
}

ModuleData* gClipRefBoot = MakeBoot("@DMD"_fc, ClipRefBootProc);

}  // namespace

ClassData* ClipRefClass() { return gClipRefClass; }
