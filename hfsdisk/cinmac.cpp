// The Mac selector conditions '@CMA', '@CMP', '@CMC', '@CMF', '@CMS' and the Mac
// condition list '@CnM' (cinmac.h).
#include "hfsdisk/cinmac.h"

#include <cstring>

#include "almo/almo.h"
#include "hfsdisk/mactree.h"
#include "hostio/pcstring.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"

using namespace hfstree;

// Implements conditions that test nodes of a Mac catalog tree by Finder flags, path, label colour
// and type or creator, and a condition list that offers them. Each boot object at the end runs a
// proc that builds a class from its handlers and sets one of these pointers; the Setu handlers
// then pass the message on through that pointer with the condition's kind and text group. Colour
// and file kind settings live as little-endian blocks in the owner's store, so both keep that
// owner in their own slice. The ciTs handlers get the raw block instead and answer 1 or 0, with 0
// for a node that has no Mac record.
ClassData* gCinMAttrClass = nullptr;
ClassData* gCinMPathClass = nullptr;
ClassData* gCinMColorClass = nullptr;
ClassData* gCinMFileKindClass = nullptr;
ClassData* gCinMSpFolderClass = nullptr;
ClassData* gCndMacClass = nullptr;

// The stored index is a position in this table, so reordering entries changes what saved
// conditions mean. The first entry is a bit of the node word, the others are Finder flags; camTest
// picks the word to match. An index of 5 or more gives 0, which camTest takes as no match.
uint32_t CinMAttrBit(uint32_t index) {
  static constexpr uint32_t kBits[] = {kMacNodeOpen, kFinderAlias, kFinderNameLocked, kFinderStationery,
                                       kFinderCustomIcon};
  return index < 5 ? kBits[index] : 0;
}

// Fields go to fixed offsets 0, 4, 6, 8 and 12, 16 bytes in all, so the stored form does not
// depend on struct padding or byte order. CndColorSpecRead must use the same offsets.
void CndColorSpecWrite(const CndColorSpec& spec, uint8_t* out) {
  PutLE32(out, spec.tag);
  PutLE16(out + 4, spec.version);
  PutLE16(out + 6, spec.oldest);
  PutLE32(out + 8, spec.mask);
  PutLE32(out + 12, spec.spare);
}

CndColorSpec CndColorSpecRead(const uint8_t* in) {
  return CndColorSpec{GetLE32(in), GetLE16(in + 4), GetLE16(in + 6), GetLE32(in + 8), GetLE32(in + 12)};
}

void CndFileKindSpecWrite(const CndFileKindSpec& spec, uint8_t* out) {
  // The caller's buffer is uninitialised stack memory; clearing it first keeps any byte past the
  // 20 written below at zero in the store.
  std::memset(out, 0, kCndFileKindSpecSize);
  PutLE32(out, spec.tag);
  PutLE16(out + 4, spec.version);
  PutLE16(out + 6, spec.oldest);
  PutLE32(out + 8, spec.type);
  PutLE32(out + 12, spec.creator);
  PutLE32(out + 16, spec.flags);
}

CndFileKindSpec CndFileKindSpecRead(const uint8_t* in) {
  return CndFileKindSpec{GetLE32(in), GetLE16(in + 4), GetLE16(in + 6), GetLE32(in + 8), GetLE32(in + 12),
                         GetLE32(in + 16)};
}

TString MacSigText(uint32_t code) {
  char bytes[4];
  int n = 0;
  // Takes bytes from the highest down and stops at the first zero byte: 0x54455854 gives "TEXT",
  // 0x41420043 gives only "AB", and 0 gives an empty string.
  for (int shift = 24; shift >= 0 && (code >> shift & 0xFF) != 0; shift -= 8) bytes[n++] = char(code >> shift & 0xFF);
  // Five zeroed units with a limit of 4 passed to the conversion leave a terminator for the
  // TString constructor.
  char16_t wide[5] = {};
  if (n == 0 || hostio::AnsiToWide(bytes, n, wide, 4) == 0) return TString();
  return TString(wide);
}

namespace {
// The store object a data kind keeps: its conditions' store.
struct KeptStore {
  // Set in Setu; the data handlers check it for null before use.
  ModuleData* owner;
};
KeptStore* colorOf(ModuleData* self) { return SliceOf<KeptStore>(self, gCinMColorClass); }
KeptStore* kindOf(ModuleData* self) { return SliceOf<KeptStore>(self, gCinMFileKindClass); }

// The Finder flags of the node a test is about: the file's when given, else the folder's.
// False for a record that no Mac tree filled.
bool FinderFlags(TreeNodeInfo* folder, TreeNodeInfo* file, uint32_t* flags, uint32_t* nodeFlags) {
  // A file without a Mac record fails here and does not fall back to its folder. On false the
  // outputs are left as they were, so callers check the result first.
  if (file) {
    const HfsFileInfo* f = HfsFileOf(file);
    if (!f) return false;
    *flags = f->finderFlags;
    *nodeFlags = file->words[2];
    return true;
  }
  const HfsDirInfo* d = HfsDirOf(folder);
  if (!d) return false;
  *flags = d->finderFlags;
  *nodeFlags = folder->words[2];
  return true;
}

// A copy of the block stored for condition ref when it is at least size bytes.
bool ReadBlock(ModuleData* st, int32_t ref, uint8_t* out, size_t size) {
  // The block's pointer is used only between TSLk and TSUl, hence the copy. Any new early exit
  // must still send TSUl.
  st->send("TSLk"_fc);
  const auto* p = FromWord<const uint8_t*>(st->send("TSBP"_fc, ref, kCondDataKey));
  // The size is compared as a signed number, so a negative answer counts as too short instead of
  // as a huge size.
  const bool whole = p && st->send("TSBz"_fc, ref, kCondDataKey) >= intptr_t(size);
  if (whole) std::memcpy(out, p, size);
  st->send("TSUl"_fc);
  return whole;
}

// The template (group, key) filled with words. 1, or 0 with out empty.
int Fill(int32_t group, uint32_t key, const intptr_t* words, TString* out) {
  TString tmpl;
  // out is not touched on this path; it is empty because both callers clear it beforehand.
  if (!FindKString(group, key, &tmpl)) return 0;
  out->ParseTemplate(tmpl, words);
  return 1;
}

// '@CMA'.
intptr_t camSetup(ModuleData*, ModuleData* owner) {
  return gCinMAttrClass->pass("Setu"_fc, owner, kCinMAttrKind, 0, kCinMAttrTexts, 0);
}
int camTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  uint32_t finder = 0, node = 0;
  if (!data || !FinderFlags(folder, file, &finder, &node)) return 0;
  const uint32_t index = GetLE32(data);
  const uint32_t bit = CinMAttrBit(index);
  // The open state is looked up in the node word and every other index in the Finder flags. The
  // leading check on bit makes an unknown index fail.
  return bit && ((index == kCinMOpen ? node : finder) & bit) != 0 ? 1 : 0;
}

// '@CMP'.
intptr_t cpmSetup(ModuleData*, ModuleData* owner) {
  return gCinMPathClass->pass("Setu"_fc, owner, kCinMPathKind, 0, kCinMPathTexts, 0);
}
int cpmTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  const TreeNodeInfo* n = file ? file : folder;
  TString path;
  // The path is built by the tree from the node's words[8]; a negative answer means there is no
  // path to test, so the condition does not match.
  if (!data || !n || !tree || tree->send("Tmph"_fc, int32_t(n->words[8]), &path, 2) < 0) return 0;
  // The base's match data follows the text block: u32 kind, u32 word, u32 n, n units padded.
  const size_t text = 12 + ((2 * size_t(GetLE32(data + 8)) + 3) & ~size_t(3));
  // With n = 5 the text takes 10 bytes, padded to 12, so the match data starts at offset 24; with
  // n = 4 it takes 8 and starts at 20.
  return self->send("cnmT"_fc, data + text, data, &path) ? 1 : 0;
}

// '@CMC'.
intptr_t ccmSetup(ModuleData* self, ModuleData* owner) {
  // The owner is kept before the message is passed on, so a ciGD or ciSD sent during the rest of
  // the setup already finds the store.
  colorOf(self)->owner = owner;
  return gCinMColorClass->pass("Setu"_fc, owner, kCinMColorKind, 0, kCinMColorTexts, 0);
}
// Returns 1 when a block was read. On 0 a non-null out still holds defaults, which ccmParseMsg
// relies on because it ignores the result.
int ccmGetData(ModuleData* self, int32_t ref, CndColor* out) {
  if (!out) return 0;
  *out = CndColor{};
  ModuleData* st = colorOf(self)->owner;
  uint8_t b[kCndColorSpecSize];
  if (!st || !ReadBlock(st, ref, b, sizeof b)) return 0;
  const CndColorSpec spec = CndColorSpecRead(b);
  // A tag or version mismatch is reported through Debug but does not turn the result into 0.
  if (spec.tag != kCndColorTag || spec.version != kCndMacVersion || spec.oldest != kCndMacVersion)
    ::Debug("cinMac", __LINE__);
  out->mask = spec.mask;
  return 1;
}
// Unlike the getter, this returns an error code: kErrBadArgument, or whatever the store answers to
// the write.
int ccmSetData(ModuleData* self, int32_t ref, const CndColor* in) {
  ModuleData* st = colorOf(self)->owner;
  if (!in || !st) return kErrBadArgument;
  uint8_t b[kCndColorSpecSize];
  CndColorSpecWrite(CndColorSpec{kCndColorTag, kCndMacVersion, kCndMacVersion, in->mask, 0}, b);
  return int(st->send("TSBW"_fc, ref, kCondDataKey, b, int(sizeof b)));
}
// This is the size of the mask alone, not of the stored block, which ccmFits checks.
int ccmDataSize(ModuleData*) { return int(sizeof(uint32_t)); }
int ccmFits(ModuleData*, const uint8_t*, size_t size) { return size == kCndColorSpecSize ? 1 : 0; }
// Bits 1 and 2 must both be set for the high cost: flags 0x6 or 0x16 give 200, while 0x2, 0x4 or a
// null c give 5.
int ccmGetCost(ModuleData*, int32_t, intptr_t, const CndCommon* c) {
  return c && (c->flags & 0x6) == 0x6 ? 200 : 5;
}
int ccmTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  uint32_t finder = 0, node = 0;
  if (!data || !FinderFlags(folder, file, &finder, &node)) return 0;
  // The label is bits 1 to 3 of the Finder flags, and the mask holds labels in reverse order.
  // Flags of 0x000C give label 6, which is tested against mask bit 7 - 6 = 1.
  const uint32_t label = (finder >> 1) & 7;
  return (CndColorSpecRead(data).mask >> (7 - label) & 1) != 0 ? 1 : 0;
}
int ccmParseMsg(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  if (!out) return 0;
  out->Clear();
  CndCommon c;
  // A nonzero answer from ciGC is a failure and leaves the text empty.
  if (self->send("ciGC"_fc, ref, &c) != 0) return 0;
  CndColor color;
  self->send("ciGD"_fc, ref, &color);
  const TString sep(kCinMColorTexts, "CLSp"_fc);
  TString list;
  intptr_t count = 0;
  // Joins the names of the set bits in rising bit order: mask 0x05 gives CLR0, the separator,
  // CLR2, and a count of 2. These are mask bits, not label numbers, so CLR0 names label 7.
  for (uint32_t j = 0; j < 32; ++j) {
    if (!(color.mask >> j & 1)) continue;
    if (count++) list.Append(sep);
    list.Append(TString(kCinMColorTexts, "CLR0"_fc + j));
  }
  const uint32_t f = c.flags;
  // The template sees these by position, so their order must agree with the texts in
  // kCinMColorTexts; the last two stay 0. Flags of 0x16 give 0, 1, 1, 1 for the four flag words.
  // list goes in by address and must live until Fill returns.
  const intptr_t words[10] = {intptr_t(c.popup),  intptr_t(c.word),      intptr_t(f & 1),
                              intptr_t(f >> 1 & 1), (f & 0x6) == 0x6,   intptr_t(f >> 4 & 1),
                              count,              ToWord(&list)};
  return Fill(kCinMColorTexts, key, words, out);
}

// '@CMF'.
intptr_t cfmSetup(ModuleData* self, ModuleData* owner) {
  kindOf(self)->owner = owner;
  return gCinMFileKindClass->pass("Setu"_fc, owner, kCinMFileKindKind, 0, kCinMFileKindTexts, 0);
}
int cfmGetData(ModuleData* self, int32_t ref, CndFileKind* out) {
  if (!out) return 0;
  *out = CndFileKind{};
  ModuleData* st = kindOf(self)->owner;
  uint8_t b[kCndFileKindSpecSize];
  if (!st || !ReadBlock(st, ref, b, sizeof b)) return 0;
  const CndFileKindSpec spec = CndFileKindSpecRead(b);
  if (spec.tag != kCndFileKindTag || spec.version != kCndMacVersion || spec.oldest != kCndMacVersion)
    ::Debug("cinMac", __LINE__);
  out->type = spec.type;
  out->creator = spec.creator;
  out->flags = spec.flags;
  // The name is a separate string beside the block. Its fetch does not affect the result, which
  // depends on the block alone.
  st->send("TSSg"_fc, ref, kCndFileKindNameKey, &out->name);
  return 1;
}
int cfmSetData(ModuleData* self, int32_t ref, const CndFileKind* in) {
  ModuleData* st = kindOf(self)->owner;
  if (!in || !st) return kErrBadArgument;
  // The name is stored first, so an error here returns before the block is changed.
  if (int e = int(st->send("TSSs"_fc, ref, kCndFileKindNameKey, &in->name))) return e;
  uint8_t b[kCndFileKindSpecSize];
  CndFileKindSpecWrite(
      CndFileKindSpec{kCndFileKindTag, kCndMacVersion, kCndMacVersion, in->type, in->creator, in->flags}, b);
  return int(st->send("TSBW"_fc, ref, kCondDataKey, b, int(sizeof b)));
}
int cfmDataSize(ModuleData*) { return int(sizeof(CndFileKind)); }
// The size must be exact here, whereas ReadBlock also accepts a longer block and copies its front
// part.
int cfmFits(ModuleData*, const uint8_t*, size_t size) { return size == kCndFileKindSpecSize ? 1 : 0; }
int cfmGetCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 10; }
// Only the file's record is consulted; the folder is ignored. Each flag switches on one comparison
// and both must hold when both are set. With neither set, every file that has a Mac record
// matches.
int cfmTest(ModuleData*, const uint8_t* data, TreeNodeInfo*, TreeNodeInfo* file, ModuleData*) {
  const HfsFileInfo* f = HfsFileOf(file);
  if (!data || !f) return 0;
  const CndFileKindSpec k = CndFileKindSpecRead(data);
  if ((k.flags & kCndKindCreator) && f->creator != k.creator) return 0;
  if ((k.flags & kCndKindType) && f->type != k.type) return 0;
  return 1;
}
int cfmParseMsg(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  if (!out) return 0;
  out->Clear();
  CndCommon c;
  if (self->send("ciGC"_fc, ref, &c) != 0) return 0;
  CndFileKind k;
  self->send("ciGD"_fc, ref, &k);
  // Named variables are needed because words below holds their addresses until Fill has run.
  TString creator = MacSigText(k.creator), type = MacSigText(k.type);
  const uint32_t tested = k.flags & (kCndKindType | kCndKindCreator);
  // Tells the template which fields count: 1 for creator only, 2 for type only, 3 for both, 0 for
  // neither. Other flag bits are masked off first so they cannot disturb the comparison.
  const intptr_t which = tested == kCndKindCreator ? 1 : tested == kCndKindType ? 2 : tested ? 3 : 0;
  const uint32_t f = c.flags;
  const intptr_t words[10] = {intptr_t(c.popup),  intptr_t(c.word), intptr_t(f >> 1 & 1), (f & 0x6) == 0x6,
                              ToWord(&creator),   ToWord(&type),    ToWord(&k.name),      which,
                              k.name.Length() != 0};
  return Fill(kCinMFileKindTexts, key, words, out);
}

// '@CMS'.
intptr_t csmSetup(ModuleData*, ModuleData* owner) {
  return gCinMSpFolderClass->pass("Setu"_fc, owner, kCinMSpFolderKind, 0, kMacPlatform, kCinMSpFolderTexts, 0);
}

// '@CnM'.
intptr_t cnmSetup(ModuleData* self, ModuleData* owner) {
  // The message is passed on before the texts are set and the kinds added. Its result is returned
  // unchanged and does not stop those steps.
  const intptr_t r = gCndMacClass->pass("Setu"_fc, owner, kCndMacModule, 0, kMacPlatform);
  CondSetTexts(self, kCndMacTexts);
  // Pairs each condition kind with its key for CondListAdd. A new Mac condition needs a row here
  // as well as its own class and boot object to be added to this list.
  const struct {
    uint32_t kind, key;
  } kinds[] = {{kCinMAttrKind, "AtB0"_fc},
               {kCinMColorKind, "ClB0"_fc},
               {kCinMFileKindKind, "FKB0"_fc},
               {kCinMPathKind, "PtB0"_fc},
               {kCinMSpFolderKind, "SFB0"_fc}};
  for (const auto& k : kinds) CondListAdd(self, k.kind, k.key);
  return r;
}

// Only setup and test are defined here and in the path class; other messages are left to the class
// they build on.
void CinMAttrClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<camSetup>);
  ModDefine(cls, "ciTs"_fc, Hnd<camTest>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CinMPathClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cpmSetup>);
  ModDefine(cls, "ciTs"_fc, Hnd<cpmTest>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
// The colour and file kind classes have block formats of their own, so they also define the get,
// set, size, fit, text and cost handlers. A change of format has to be carried through all of
// those that read or write the block.
void CinMColorClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<ccmSetup>);
  ModDefine(cls, "ciGD"_fc, Hnd<ccmGetData>);
  ModDefine(cls, "ciSD"_fc, Hnd<ccmSetData>);
  ModDefine(cls, "ciDS"_fc, Hnd<ccmDataSize>);
  ModDefine(cls, "ciBF"_fc, Hnd<ccmFits>);
  ModDefine(cls, "ciPM"_fc, Hnd<ccmParseMsg>);
  ModDefine(cls, "ciTs"_fc, Hnd<ccmTest>);
  ModDefine(cls, "ciCs"_fc, Hnd<ccmGetCost>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CinMFileKindClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cfmSetup>);
  ModDefine(cls, "ciGD"_fc, Hnd<cfmGetData>);
  ModDefine(cls, "ciSD"_fc, Hnd<cfmSetData>);
  ModDefine(cls, "ciDS"_fc, Hnd<cfmDataSize>);
  ModDefine(cls, "ciBF"_fc, Hnd<cfmFits>);
  ModDefine(cls, "ciPM"_fc, Hnd<cfmParseMsg>);
  ModDefine(cls, "ciTs"_fc, Hnd<cfmTest>);
  ModDefine(cls, "ciCs"_fc, Hnd<cfmGetCost>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
// Has no test handler of its own; what sets it apart here is the kind, platform and text group
// passed in csmSetup.
void CinMSpFolderClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<csmSetup>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CndMacClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cnmSetup>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void CinMAttrBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMA"_fc, 0, 0, CinMAttrClassBuild, &gCinMAttrClass);
}
void CinMPathBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMP"_fc, 0, 0, CinMPathClassBuild, &gCinMPathClass);
}
// The instance size reserves the slice that colorOf returns. Classes that keep no owner pass 0, so
// a handler there must not use a KeptStore.
void CinMColorBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMC"_fc, 0, sizeof(KeptStore), CinMColorClassBuild, &gCinMColorClass);
}
void CinMFileKindBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMF"_fc, 0, sizeof(KeptStore), CinMFileKindClassBuild, &gCinMFileKindClass);
}
void CinMSpFolderBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CMS"_fc, 0, 0, CinMSpFolderClassBuild, &gCinMSpFolderClass);
}
void CndMacBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CnM"_fc, 0, 0, CndMacClassBuild, &gCndMacClass);
}

// These initialisers run in the order written. The class pointers at the top are set to null at
// compile time, so no later initialiser can wipe a pointer that a proc has filled. The colour and
// file kind procs are both registered under '@Cin'.
ModuleData* gCinMAttrBoot = MakeBoot("@CiA"_fc, CinMAttrBootProc);
ModuleData* gCinMPathBoot = MakeBoot("@CiP"_fc, CinMPathBootProc);
ModuleData* gCinMColorBoot = MakeBoot("@Cin"_fc, CinMColorBootProc);
ModuleData* gCinMFileKindBoot = MakeBoot("@Cin"_fc, CinMFileKindBootProc);
ModuleData* gCinMSpFolderBoot = MakeBoot("@CiS"_fc, CinMSpFolderBootProc);
ModuleData* gCndMacBoot = MakeBoot("@Cnd"_fc, CndMacBootProc);
}  // namespace
