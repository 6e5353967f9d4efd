// The Windows API layer's registry and security-identifier members: wide
// calls on NT, ANSI calls on 95/98. Members answer Windows error codes.
#include <cstring>

#include "hostio/fileloc.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace hostio {

namespace {


// Room for a text output of capacity units, within what a TPCString holds.
short Room(uint32_t capacity) {
  // Clamped before narrowing, because a plain cast to short would turn a capacity of 70000 into
  // 4464.
  return short(capacity > uint32_t(TPCString::kMaxUnits) ? TPCString::kMaxUnits : capacity);
}

// A text output of one wide call: the string's own buffer (a scratch one for
// none) with room for capacity units.
class WideOut {
 public:
  // s_ may point at scratch_, which works because scratch_ is declared first and so is constructed
  // first.
  WideOut(TPCString* s, uint32_t capacity) : s_(s ? s : &scratch_), room_(Room(capacity)) {
    buf_ = s_->GetBuffer(room_);
    // If the string came back shorter than asked, the room shrinks to match, so Windows is never
    // told of more units than there are.
    if (s_->Length() < room_) room_ = s_->Length();
  }
  // A copy would keep s_ pointing at the other object's scratch_, so copying is ruled out.
  WideOut(const WideOut&) = delete;
  WideOut& operator=(const WideOut&) = delete;
  char16_t* buf() const { return buf_; }
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(buf_); }
  DWORD room() const { return DWORD(room_); }
  // Keeps the first n units, cut before a null among them; empty after a failure.
  void Finish(int err, DWORD n) {
    // Registry counts may include the closing null: for "abc" stored with its null n is 4 and len
    // stops at 3. A count above the room means nothing usable was written, so the text ends up
    // empty.
    short len = 0;
    if (!err && n <= DWORD(room_))
      while (len < short(n) && buf_[len]) ++len;
    if (len == 0) buf_[0] = 0;
    s_->ReleaseBuffer(len);
  }

 private:
  TPCString scratch_;
  TPCString* s_;
  short room_;
  char16_t* buf_;
};

// The same through an ANSI buffer of capacity bytes, converted back.
class AnsiOut {
 public:
  // The buffer can be null here, unlike in WideOut's use, so callers test ok() before passing
  // buf() to Windows.
  AnsiOut(TPCString* s, uint32_t capacity) : s_(s ? s : &scratch_), room_(Room(capacity)) {
    buf_ = s_->GetBufferAnsi(room_);
  }
  AnsiOut(const AnsiOut&) = delete;
  AnsiOut& operator=(const AnsiOut&) = delete;
  bool ok() const { return buf_ != nullptr; }
  char* buf() const { return buf_; }
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(buf_); }
  DWORD room() const { return DWORD(room_); }
  // Keeps the first n bytes up to a null; empty after a failure.
  void Finish(int err, DWORD n) {
    if (!buf_) return;
    // The null goes right after the n bytes, or at the start after a failure, and the conversion
    // back stops there. As n may equal room_, this needs one byte beyond the room in the buffer.
    buf_[err || n > DWORD(room_) ? 0 : n] = 0;
    s_->ReleaseBufferAnsi();
  }

 private:
  TPCString scratch_;
  TPCString* s_;
  short room_;
  char* buf_;
};

// ERROR_NOT_ENOUGH_MEMORY, answered when an AnsiOut got no buffer.
constexpr int kNoMemory = 8;

// The size reported back: the count Windows gave on success or when more is needed.
uint32_t Reported(int err, DWORD n) { return err == 0 || err == int(ERROR_MORE_DATA) ? n : 0; }

}  // namespace

// On success the caller owns the key in result and must close it with URegCloseKey.
int URegOpenKeyEx(HKEY key, const TPCString* subkey, uint32_t options, uint32_t access,
                  HKEY* result) {
  if (IsNT()) return int(RegOpenKeyExW(key, WideOrNull(subkey), options, access, result));
  return int(RegOpenKeyExA(key, Ansi(subkey).get(), options, access, result));
}

int URegCreateKeyEx(HKEY key, const TPCString* subkey, uint32_t reserved,
                    const TPCString* keyClass, uint32_t options, uint32_t access, void* security,
                    HKEY* result, uint32_t* disposition) {
  // Starts at 0, which is neither "created new" nor "opened existing", for a call that fails
  // before setting it.
  DWORD d = 0;
  int err;
  if (IsNT()) {
    err = int(RegCreateKeyExW(key, WideOrNull(subkey), reserved, WideOrNull(keyClass), options, access,
                              security, result, &d));
  } else {
    Ansi s(subkey), c(keyClass);
    err = int(RegCreateKeyExA(key, s.get(), reserved, c.get(), options, access, security, result,
                              &d));
  }
  if (disposition) *disposition = d;
  return err;
}

int URegCloseKey(HKEY key) { return int(RegCloseKey(key)); }

// With asText, data must be a TPCString (or null) and *size counts text units on NT and bytes on
// 95/98, going in as the room and coming out as the count, closing null included if stored.
// Without it, data and size go to Windows untouched as raw bytes. The value's type is not checked,
// so a text caller has to look at *type.
int URegQueryValueEx(HKEY key, const TPCString* name, uint32_t* reserved, uint32_t* type,
                     void* data, uint32_t* size, int asText) {
  // In text mode the size gives the buffer's room, so it cannot be left out; 87 is
  // ERROR_INVALID_PARAMETER.
  if (asText && !size) return 87;
  DWORD t = 0;
  int err;
  if (!asText) {
    err = IsNT() ? int(RegQueryValueExW(key, WideOrNull(name), reserved, &t,
                                        static_cast<uint8_t*>(data), size))
                 : int(RegQueryValueExA(key, Ansi(name).get(), reserved, &t,
                                        static_cast<uint8_t*>(data), size));
  } else if (IsNT()) {
    WideOut out(static_cast<TPCString*>(data), *size);
    // Windows counts bytes here: room for 260 units is announced as 520.
    DWORD bytes = out.room() * 2;
    err = int(RegQueryValueExW(key, WideOrNull(name), reserved, &t, out.bytes(), &bytes));
    // Converted back for the caller: if a value needs 600 bytes, the call fails with
    // ERROR_MORE_DATA, the text is empty and *size becomes 300, the room to retry with.
    DWORD units = bytes < 2 ? 1 : bytes / 2;
    out.Finish(err, units);
    *size = Reported(err, units);
  } else {
    AnsiOut out(static_cast<TPCString*>(data), *size);
    if (!out.ok()) return kNoMemory;
    DWORD bytes = out.room();
    err = int(RegQueryValueExA(key, Ansi(name).get(), reserved, &t, out.bytes(), &bytes));
    out.Finish(err, bytes);
    *size = Reported(err, bytes);
  }
  if (type) *type = t;
  return err;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. The lengths go in as room including the
// null and come out without it. On any failure they become 0, so unlike the value functions this
// one does not report the room needed.
int URegEnumKeyEx(HKEY key, uint32_t index, TPCString* name, uint32_t* nameLength,
                  uint32_t* reserved, TPCString* keyClass, uint32_t* classLength,
                  FILETIME* lastWrite) {
  if (!nameLength) return 87;
  // The class is fetched only when both its string and its length are given; otherwise Windows
  // gets null for both.
  bool wantClass = keyClass && classLength;
  uint32_t classCapacity = wantClass ? *classLength : 0;
  int err;
  if (IsNT()) {
    WideOut n(name, *nameLength), c(keyClass, classCapacity);
    DWORD nn = n.room(), cn = c.room();
    err = int(RegEnumKeyExW(key, index, n.buf(), &nn, reserved, wantClass ? c.buf() : nullptr,
                            wantClass ? &cn : nullptr, lastWrite));
    n.Finish(err, nn);
    // Also runs when the class was not wanted: a keyClass passed without a length has room 0 and
    // comes back empty.
    c.Finish(err, cn);
    *nameLength = err ? 0 : nn;
    if (wantClass) *classLength = err ? 0 : cn;
    return err;
  }
  AnsiOut n(name, *nameLength), c(keyClass, classCapacity);
  if (!n.ok() || !c.ok()) return kNoMemory;
  DWORD nn = n.room(), cn = c.room();
  err = int(RegEnumKeyExA(key, index, n.buf(), &nn, reserved, wantClass ? c.buf() : nullptr,
                          wantClass ? &cn : nullptr, lastWrite));
  n.Finish(err, nn);
  c.Finish(err, cn);
  *nameLength = err ? 0 : nn;
  if (wantClass) *classLength = err ? 0 : cn;
  return err;
}

// Name and data share one error code: if either is too small, ERROR_MORE_DATA empties both texts,
// and the same index must be asked again with more room. The meaning of data, size and asText is
// that of URegQueryValueEx.
int URegEnumValue(HKEY key, uint32_t index, TPCString* name, uint32_t* nameLength,
                  uint32_t* reserved, uint32_t* type, void* data, uint32_t* size, int asText) {
  if (!nameLength || (asText && !size)) return 87;
  DWORD t = 0;
  int err;
  if (IsNT()) {
    WideOut n(name, *nameLength);
    DWORD nn = n.room();
    if (!asText) {
      err = int(RegEnumValueW(key, index, n.buf(), &nn, reserved, &t, static_cast<uint8_t*>(data),
                              size));
    } else {
      WideOut d(static_cast<TPCString*>(data), *size);
      DWORD bytes = d.room() * 2;  // units doubled into bytes, halved afterwards
      err = int(RegEnumValueW(key, index, n.buf(), &nn, reserved, &t, d.bytes(), &bytes));
      DWORD units = bytes < 2 ? 1 : bytes / 2;
      d.Finish(err, units);
      *size = Reported(err, units);
    }
    n.Finish(err, nn);
    *nameLength = Reported(err, nn);
  } else {
    AnsiOut n(name, *nameLength);
    if (!n.ok()) return kNoMemory;
    DWORD nn = n.room();
    if (!asText) {
      err = int(RegEnumValueA(key, index, n.buf(), &nn, reserved, &t, static_cast<uint8_t*>(data),
                              size));
    } else {
      AnsiOut d(static_cast<TPCString*>(data), *size);
      if (!d.ok()) {
        // The name's buffer is already taken at this point; finishing it with an error code gives
        // it back as an empty string before leaving.
        n.Finish(1, 0);
        return kNoMemory;
      }
      DWORD bytes = d.room();
      err = int(RegEnumValueA(key, index, n.buf(), &nn, reserved, &t, d.bytes(), &bytes));
      d.Finish(err, bytes);
      *size = Reported(err, bytes);
    }
    n.Finish(err, nn);
    *nameLength = Reported(err, nn);
  }
  if (type) *type = t;
  return err;
}

// Windows demands the backup privilege for this and refuses a file that already exists.
int URegSaveKey(HKEY key, const TPCFileLoc* file, void* security) {
  if (IsNT()) return int(RegSaveKeyW(key, file->Path().Data(), security));
  return int(RegSaveKeyA(key, Ansi(&file->Path()).get(), security));
}

// Overwrites the key's whole content with the file's; the restore privilege must be enabled
// beforehand.
int URegRestoreKey(HKEY key, const TPCFileLoc* file, uint32_t flags) {
  if (IsNT()) return int(RegRestoreKeyW(key, file->Path().Data(), flags));
  return int(RegRestoreKeyA(key, Ansi(&file->Path()).get(), flags));
}

// Windows puts the new file into effect only at the next system start and keeps the old content in
// oldFile.
int URegReplaceKey(HKEY key, const TPCString* subkey, const TPCFileLoc* newFile,
                   const TPCFileLoc* oldFile) {
  if (IsNT())
    return int(RegReplaceKeyW(key, WideOrNull(subkey), newFile->Path().Data(), oldFile->Path().Data()));
  // Named objects keep all three converted texts alive until the call returns.
  Ansi s(subkey), n(&newFile->Path()), o(&oldFile->Path());
  return int(RegReplaceKeyA(key, s.get(), n.get(), o.get()));
}

// Not a boolean despite its name: 0 means valid, 1 is the answer on 95/98, anything else is an
// error code.
int UIsValidSid(void* sid) {
  if (!IsNT()) return 1;
  if (IsValidSid(sid)) return 0;
  DWORD e = GetLastError();
  // A last error of 0 is replaced, as it would otherwise read as "valid".
  return e ? int(e) : int(ERROR_INVALID_SID);
}

// The pointer leads into the SID itself, so it is good only as long as sid is. Windows does not
// check the SID, so it must be known to be valid; the same holds for the two functions below.
SID_IDENTIFIER_AUTHORITY* UGetSidIdentifierAuthority(void* sid) {
  return IsNT() ? GetSidIdentifierAuthority(sid) : nullptr;
}

uint8_t* UGetSidSubAuthorityCount(void* sid) {
  return IsNT() ? GetSidSubAuthorityCount(sid) : nullptr;
}

// index must be below the count that UGetSidSubAuthorityCount points to.
uint32_t* UGetSidSubAuthority(void* sid, uint32_t index) {
  return IsNT() ? GetSidSubAuthority(sid, index) : nullptr;
}

// *sidSize is the room in bytes on entry and what Windows reported on return, also after a
// failure, so a call with too small a buffer tells the size for a second one.
int ULookupAccountName(const TPCString* system, const TPCString* account, void* sid,
                       uint32_t* sidSize, TPCString* domain, int* use) {
  if (!IsNT()) return 1;
  if (!sidSize) return 87;
  WideOut d(domain, MAX_PATH);
  DWORD room = d.room(), sidRoom = *sidSize;
  int u = 0;
  int err = 0;
  if (!LookupAccountNameW(WideOrNull(system), WideOrNull(account), sid, &sidRoom, d.buf(), &room, &u)) {
    DWORD e = GetLastError();
    // ERROR_GEN_FAILURE stands in when Windows gave no code, so that a failed lookup cannot be
    // taken for success.
    err = e ? int(e) : 31;
  }
  d.Finish(err, room);
  *sidSize = sidRoom;
  if (use) *use = u;
  return err;
}

// If the key cannot be opened, text keeps its old content; every later failure clears it. A value
// longer than maxUnits is an error, not a shortened text.
int RegReadText(HKEY root, const TPCString* subkey, const TPCString* name, TPCString* text,
                uint32_t maxUnits) {
  HKEY key = nullptr;
  int err = URegOpenKeyEx(root, subkey, 0, KEY_QUERY_VALUE, &key);
  if (err) return err;
  uint32_t type = 0, size = maxUnits;
  err = URegQueryValueEx(key, name, nullptr, &type, text, &size, 1);
  // Closed before the error is examined, so that the key is released on both outcomes.
  URegCloseKey(key);
  // Data of another type was read as if it were text: a four-byte number would pass as up to two
  // characters. REG_EXPAND_SZ is accepted, but its %variables% stay unexpanded.
  if (!err && type != REG_SZ && type != REG_EXPAND_SZ) err = int(ERROR_INVALID_DATA);
  if (err) text->Clear();
  return err;
}

}  // namespace hostio
