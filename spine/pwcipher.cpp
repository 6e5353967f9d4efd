// '@Smp': the password cipher. A 512-byte key table built from the password
// enciphers data in place; the key state (32 bytes) reopens it without the password.
#include <cstring>

#include "spine/cipher.h"
#include "spine/kernel.h"

// Enciphers data with a 512-byte table that is fully determined by a 32-bit seed. Setting a
// password hashes it to a first seed, enciphers the padded password under that table, and hashes
// the result to the final seed. Encrypting and decrypting then run over the caller's buffer with
// the table, while export saves the seed and import rebuilds the table from it. The type given at
// set-up picks the hash and decides whether data is enciphered at all, so it must be in place
// before a password is set. The functions are reached through the message codes registered when
// the class is built.
ClassData* gSimpCipherClass = nullptr;

namespace {

constexpr int kBlock = 512;
// Four passes over 512 positions take 2048 generator outputs. Another count gives another table
// for the same seed, so data enciphered before could no longer be read.
constexpr int kKeyPasses = 4;
constexpr uint32_t kStateTag = "Scy."_fc;
constexpr int16_t kStateVersion = 256;

// The table always belongs to the seed: simpSetKey changes both together, and simpClear and
// simpDispose zero both.
struct SimpData {
  uint32_t type;
  uint32_t seed;  // 0: no key
  uint8_t key[kBlock];
  uint32_t spare;
};

SimpData* simp(ModuleData* self) { return SliceOf<SimpData>(self, gSimpCipherClass); }

// ---- Little-endian fields of the key state ----



// ---- Key table ----

// The example generator of the C standard: the next output, 0 to 32767.
int simpSeq(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  // The state wraps at 32 bits, which the unsigned type guarantees. From state 1 the new state is
  // 1103527590, and its upper half gives 16838.
  return static_cast<int>((*state >> 16) & 0x7FFF);
}

void simpSetKey(SimpData* d, uint32_t seed) {
  if (TThread* t = Thread()) t->CurSetWatch();
  d->seed = seed;
  // The passes below XOR into the table, so remains of an earlier key would change the result.
  // Seed 0 stops here with an all-zero table.
  ZeroFill(d->key, sizeof d->key);
  if (!seed) return;
  uint32_t state = seed;
  for (int pass = 0; pass < kKeyPasses; ++pass) {
    for (int p = 0; p < kBlock; ++p) {
      auto v = static_cast<uint32_t>(simpSeq(&state));
      int pos = p;
      // An output touches as many bytes as it has one bits. For v = 5, with two one bits, position
      // p is XORed with 5 and the next with 2; v = 0 touches nothing. A run that starts near 511
      // wraps to position 0.
      for (int n = __builtin_popcount(v); n > 0; --n) {
        d->key[pos] ^= uint8_t(v);
        v >>= 1;
        pos = (pos + 1) % kBlock;
      }
    }
  }
}

// This test and the next split the four types two ways: whether data stays plain, and which hash
// is used.
bool guardsOnly(uint32_t type) { return type == kCipherTypePassword || type == kCipherTypeOldPassword; }
bool olderHash(uint32_t type) { return type == kCipherTypeOldSimple || type == kCipherTypeOldPassword; }

void encipher(const SimpData* d, uint8_t* bytes, intptr_t count);

// ---- Instance methods ----

intptr_t simpSetup(ModuleData* self, uint32_t type) {
  gSimpCipherClass->pass("Setu"_fc, type);
  simp(self)->type = type;
  SliceState(self, gSimpCipherClass) |= kSliceSetUp;
  return 0;
}

intptr_t simpDispose(ModuleData* self) {
  ZeroFill(simp(self), sizeof(SimpData));  // the key goes with the object
  int32_t& state = SliceState(self, gSimpCipherClass);
  // Only a slice that finished its set-up is marked as torn down. The pass comes last, when the
  // slice is no longer needed here.
  if (state & kSliceSetUp) state |= kSliceTornDown;
  return gSimpCipherClass->pass("Dspo"_fc);
}

intptr_t simpHash(ModuleData* self, const uint8_t* bytes, int n) {
  // A negative length would turn into a huge size_t, so it is hashed as empty.
  size_t count = n > 0 ? size_t(n) : 0;
  return olderHash(simp(self)->type) ? CipherHashOlder(bytes, count) : CipherHashCurrent(bytes, count);
}

intptr_t simpImport(ModuleData* self, const uint8_t* bytes, intptr_t size) {
  if (!bytes || size < kCipherKeyStateSize) return kErrKeyStateShort;
  if (int r = _checkpersist(bytes, kStateTag, kStateVersion, kStateVersion)) return r;
  SimpData* d = simp(self);
  // A state saved under another type is refused, since the type also governs hash and enciphering.
  // All checks come before simpSetKey, so a refused import leaves the present key in place.
  if (GetLE32(bytes + 8) != d->type) return kErrPersistWrongTag;
  simpSetKey(d, GetLE32(bytes + 12));
  self->send("cysk"_fc, GetLE32(bytes + 16));
  return kCipherKeyStateSize;
}

// Offset 8 holds the type, 12 the seed and 16 the answer of 'cygk'. The loop zeroes the words at
// 20, 24 and 28, so no old buffer content gets into the state.
intptr_t simpExport(ModuleData* self, uint8_t* bytes, intptr_t size) {
  if (!bytes || size < kCipherKeyStateSize) return kErrKeyStateRoom;
  SimpData* d = simp(self);
  _initpersist(bytes, kStateTag, kStateVersion, kStateVersion);
  PutLE32(bytes + 8, d->type);
  PutLE32(bytes + 12, d->seed);
  PutLE32(bytes + 16, static_cast<uint32_t>(self->send("cygk"_fc)));
  for (int off = 20; off < kCipherKeyStateSize; off += 4) PutLE32(bytes + off, 0);
  return kCipherKeyStateSize;
}

intptr_t simpStoreSize(ModuleData*) { return kCipherKeyStateSize; }

intptr_t simpClear(ModuleData* self) {
  SimpData* d = simp(self);
  d->seed = 0;
  ZeroFill(d->key, sizeof d->key);
  return gSimpCipherClass->pass("CYcl"_fc);
}

intptr_t simpIsPlain(ModuleData* self) {
  if (guardsOnly(simp(self)->type)) return 1;
  return self->send("cygk"_fc) == 0 ? 1 : 0;
}

intptr_t simpPWSet(ModuleData* self, const TString* password) {
  // A nonzero answer refuses the password. The object is then cleared, so an earlier key does not
  // stay in use.
  if (intptr_t r = self->send("CYpc"_fc, password, nullptr)) {
    self->send("CYcl"_fc);
    return r;
  }
  // The zero fill matters: the first hash covers only the n password bytes, but the whole block is
  // enciphered and hashed afterwards.
  uint8_t block[kBlock] = {};
  size_t n = CipherAnsiBytes(*password, block, kBlock);
  auto hash = static_cast<uint32_t>(self->send("cyh2"_fc, block, static_cast<intptr_t>(n)));
  SimpData* d = simp(self);
  simpSetKey(d, hash);
  // Called directly because 'CYec' would leave the block unchanged for the types that only guard.
  encipher(d, block, kBlock);
  // Replaces the interim table; this seed is the one that export writes.
  simpSetKey(d, static_cast<uint32_t>(self->send("cyh2"_fc, block, kBlock)));
  ZeroFill(block, sizeof block);
  // Passes on the first hash, not the seed of the final table.
  self->send("cysk"_fc, hash);
  return 0;
}

intptr_t simpBlockSize(ModuleData*) { return kBlock; }

// Each 512-byte block alone, chained from 0; a shorter tail by the same rule.
void encipher(const SimpData* d, uint8_t* bytes, intptr_t count) {
  for (intptr_t at = 0; at < count; at += kBlock) {
    intptr_t len = count - at < kBlock ? count - at : kBlock;
    uint8_t* p = bytes + at;
    // The chain restarts in each block, so a block can be deciphered alone, but pieces must be cut
    // at multiples of 512. With key bytes 0x10, 0x20 and data 0x01, 0x02, the results are 0x11 and
    // 0x11 ^ 0x20 ^ 0x02 = 0x33.
    uint8_t c = 0;
    for (intptr_t i = 0; i < len; ++i) {
      c = uint8_t(c ^ d->key[i] ^ p[i]);
      p[i] = c;
    }
  }
}

void decipher(const SimpData* d, uint8_t* bytes, intptr_t count) {
  for (intptr_t at = 0; at < count; at += kBlock) {
    intptr_t len = count - at < kBlock ? count - at : kBlock;
    uint8_t* p = bytes + at;
    uint8_t c = 0;
    for (intptr_t i = 0; i < len; ++i) {
      // The next byte is chained to the enciphered value, which the line below overwrites, so it
      // is kept first. 0x11, 0x33 from the example above give 0x01, 0x02 again.
      uint8_t b = p[i];
      p[i] = uint8_t(c ^ d->key[i] ^ b);
      c = b;
    }
  }
}

// Without a key, and for the types that only guard with a password, data stays as it is.
bool leavesPlain(const SimpData* d, const uint8_t* bytes, intptr_t count) {
  return !d->seed || guardsOnly(d->type) || !bytes || count <= 0;
}

intptr_t simpEncrypt(ModuleData* self, uint8_t* bytes, intptr_t count) {
  SimpData* d = simp(self);
  if (!leavesPlain(d, bytes, count)) encipher(d, bytes, count);
  return 0;
}

intptr_t simpDecrypt(ModuleData* self, uint8_t* bytes, intptr_t count) {
  SimpData* d = simp(self);
  if (!leavesPlain(d, bytes, count)) decipher(d, bytes, count);
  return 0;
}

// ---- Class methods ----

bool served(uint32_t type) {
  return type == kCipherTypeSimple || type == kCipherTypePassword || type == kCipherTypeOldSimple ||
         type == kCipherTypeOldPassword;
}

void simpFind(ClassData*, uint32_t type, ClassData** out) {
  // For other types *out stays untouched, so an answer already there survives.
  if (served(type)) *out = gSimpCipherClass;
}

void simpAddTypes(ClassData*, uint32_t flags, CipherTypeList* list) {
  if (flags & kCipherOfferCurrent) {
    list->Add(kCipherTypeSimple);
    list->Add(kCipherTypePassword);
  }
  if (flags & kCipherOfferOlder) {
    list->Add(kCipherTypeOldSimple);
    list->Add(kCipherTypeOldPassword);
  }
}

// The guarding types get 0, like types this class does not serve.
intptr_t simpOrder(ClassData*, uint32_t type) {
  if (type == kCipherTypeSimple) return 100;
  if (type == kCipherTypeOldSimple) return 110;
  return 0;
}

intptr_t simpInfo(ClassData*, const TCipher* cipher, TString* out, int index) {
  uint32_t base = 0;
  switch (cipher->Type()) {
    case kCipherTypeSimple: base = "Smp0"_fc; break;
    case kCipherTypePassword: base = "Pwd0"_fc; break;
    case kCipherTypeOldSimple: base = "Sol0"_fc; break;
    case kCipherTypeOldPassword: base = "Pol0"_fc; break;
    default: return kErrCipherNoClass;
  }
  *out = TString(kCipherTextGroup, base + static_cast<uint32_t>(index));
  return 0;
}

void SimpClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<simpSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<simpDispose>);
  ModDefine(cls, "cyh2"_fc, Hnd<simpHash>);
  ModDefine(cls, "Impt"_fc, Hnd<simpImport>);
  ModDefine(cls, "Expt"_fc, Hnd<simpExport>);
  ModDefine(cls, "StSz"_fc, Hnd<simpStoreSize>);
  ModDefine(cls, "CYcl"_fc, Hnd<simpClear>);
  ModDefine(cls, "CYip"_fc, Hnd<simpIsPlain>);
  ModDefine(cls, "CYps"_fc, Hnd<simpPWSet>);
  ModDefine(cls, "CYbs"_fc, Hnd<simpBlockSize>);
  ModDefine(cls, "CYec"_fc, Hnd<simpEncrypt>);
  ModDefine(cls, "CYdc"_fc, Hnd<simpDecrypt>);
  ModDefineClass(cls, "cyfd"_fc, Hnd<simpFind>);
  ModDefineClass(cls, "cyay"_fc, Hnd<simpAddTypes>);
  ModDefineClass(cls, "cyso"_fc, Hnd<simpOrder>);
  ModDefineClass(cls, "CYif"_fc, Hnd<simpInfo>);
  cls->send("poAd"_fc, "PCys"_fc);
}

void SimpBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Smp"_fc, 0, sizeof(SimpData), SimpClassBuild, &gSimpCipherClass);
}

// The initialiser registers the boot procedure during static initialisation, so no other code has
// to name this class to get it built.
ModuleData* gSimpBoot = MakeBoot("Cytp"_fc, SimpBootProc);

}  // namespace
