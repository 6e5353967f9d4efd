// Ciphers: the cipher record of a storage set and the cipher classes.
//
// 'Cytp' (CipherTop) holds one TCipher per object and makes cipher objects; its
// subclasses serve the cipher types: '@Smp' (pwcipher.cpp) serves 'cysp', 'cypw',
// 'Simp' and 'Pswd'; 'Cyno' (CipherNone) stands for no cipher. Stored layouts are
// in CIPHERSPEC.md.
//
// Instance selectors of 'Cytp':
//   'Setu'(type)  'Dspo'  'Gnam'(TString* out)
//   'cyaf'(TString* entry, max, TString* prompt, hide)  asks for a text: the query's result
//   'cykh'(TString* pw)  'cyh2'(bytes, n)  'cyh1'(bytes, n)  key hashes
//   'cygk'  'cysk'(hash)  'CYgt'(TCipher* out)  'CYcl'  'CYip'  'CYbs'
//   'CYpi'(int* min, int* max, int* attempts)  'CYpc'(TString* pw, TString* message or null)
//   'CYpl'(TString* out, TString* title)  new-password dialog
//   'CYpu'(TString* out, TString* title, TCipher* stored, flags, checker or null)  unlock dialog
//   'CYkl'(TMemory* state)  'CYks'(TMemory* out)  load and save the key state
// Answered by subclasses: 'CYps'(TString* pw), 'CYec' and 'CYdc'(bytes, count),
//   'StSz', 'Expt'(bytes, size), 'Impt'(bytes, size).
// Class selectors of 'Cytp':
//   'cyat'(uint32_t* type, TString* title, flags)  'cytc'(type)  'cycr'(hash, delta)
//   'CYgc'(TCipher*)
//   'CYlk'(ModuleData** out, TString* title, flags, type, TString* password)
//   'CYul'(ModuleData** out, TString* title, flags, TCipher* stored, TString* password)
//   'CYud'(ModuleData** out, TCipher* stored, TMemory* state)
// Class selectors of the type classes: 'cyfd'(type, ClassData** out),
//   'cyay'(flags, CipherTypeList*), 'cyso'(type), 'CYif'(TCipher*, TString* out, index).
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// Result codes.
constexpr int kErrCipherNoPassword = -701;  // the cipher takes no password
constexpr int kErrCipherPassword = -704;    // a password of the wrong length, or a wrong password
constexpr int kErrCipherNoClass = -705;     // no cipher class serves the type
constexpr int kErrCipherGaveUp = -1201;     // the unlock dialog gave up after its attempts
constexpr int kErrKeyStateRoom = -695;      // no room for the key state
constexpr int kErrKeyStateShort = -696;     // a key state too short

// Flags of 'cyat', 'CYlk', 'CYul' and 'CYpu'.
constexpr uint32_t kCipherNoDialogs = 0x1;      // -705 instead of asking for a type or alerting
constexpr uint32_t kCipherHideEntry = 0x2;      // the unlock dialog hides the typing
constexpr uint32_t kCipherOfferCurrent = 0x10000;
constexpr uint32_t kCipherOfferOlder = 0x20000;

// Cipher types.
constexpr uint32_t kCipherTypeNone = "cyno"_fc;
constexpr uint32_t kCipherTypeSimple = "cysp"_fc;    // enciphers
constexpr uint32_t kCipherTypePassword = "cypw"_fc;  // password only
constexpr uint32_t kCipherTypeOldSimple = "Simp"_fc;
constexpr uint32_t kCipherTypeOldPassword = "Pswd"_fc;

constexpr int kCipherTextGroup = 16910;  // the cipher texts of the host
constexpr int kCipherHintMax = 40;       // characters of a hint
constexpr int kCipherPasswordMin = 4;
constexpr int kCipherPasswordMax = 31;
constexpr int kCipherAttempts = 3;       // wrong passwords per unlock dialog
constexpr int kCipherKeyStateSize = 32;  // the key state of '@Smp'

// The stored form of a TCipher: 96 bytes, laid out in CIPHERSPEC.md.
struct CipherSpec {
  static constexpr size_t kSize = 96;
  uint8_t bytes[kSize];
};
static_assert(sizeof(CipherSpec) == CipherSpec::kSize);

// How a storage set is protected: cipher type, key hash of the password, two
// further words carried along, and a hint.
class TCipher {
 public:
  // No cipher.
  TCipher() { Reset(); }
  // Read from a stored record.
  explicit TCipher(const CipherSpec* record) { Read(record); }
  // Reset, then of that type.
  explicit TCipher(uint32_t type) {
    Reset();
    type_ = type;
  }

  // Type 'cyno', key hash 0, further words 0, hint empty.
  void Reset();
  // Nonzero unless the type is 'cyno'.
  int IsValid() const { return type_ != kCipherTypeNone; }
  // A stored type of 0 resets; otherwise the four words and the hint up to its first 0 (at most 40).
  void Read(const CipherSpec* record);
  // Stores the four words and the hint's characters; bytes after a shorter hint are left as they are.
  void Write(CipherSpec* record) const;

  uint32_t Type() const { return type_; }
  uint32_t KeyHash() const { return keyHash_; }
  TString Hint() const { return hint_; }
  void SetType(uint32_t type) { type_ = type; }
  void SetKeyHash(uint32_t hash) { keyHash_ = hash; }
  // Keeps at most the first 40 characters (never half of a surrogate pair).
  void SetHint(const TString* hint);

 private:
  uint32_t type_;
  uint32_t keyHash_;
  uint32_t extra_[2];
  TString hint_;
};

// Reverses the byte order of the record's four words and forty characters.
void CipherSwap(CipherSpec* record);

// The types a class offers, filled by 'cyay'.
struct CipherTypeList {
  static constexpr int kMax = 16;
  uint32_t types[kMax] = {};
  int count = 0;
  // Adds type unless it is listed already or the list is full.
  void Add(uint32_t type);
};

// One byte per character of text, at most max: characters below 256 as they are,
// others folded to one byte. Answers the bytes written.
size_t CipherAnsiBytes(const TString& text, uint8_t* out, size_t max);
// The current and the older key-hash functions; neither answers 0.
uint32_t CipherHashCurrent(const uint8_t* bytes, size_t n);
uint32_t CipherHashOlder(const uint8_t* bytes, size_t n);

// Key state deciphers without the password. Writes it to the file, replacing it
// atomically, readable and writable by its owner only; 0 or a file error.
int CipherKeyStateWrite(const TMemory* state, const TFileLoc* loc);
// Reads a key-state file into out; kErrAccess (nothing read) when others may read it.
int CipherKeyStateRead(const TFileLoc* loc, TMemory* out);

extern ClassData* gCipherTopClass;   // 'Cytp'
extern ClassData* gCipherNoneClass;  // 'Cyno'
extern ClassData* gSimpCipherClass;  // '@Smp'
