// The PC selector conditions '@CWA', '@CWD', '@CWP', '@CWr' and '@CWS' (cinwin.h).
#include "windisk/cinwin.h"

#include <cstring>

#include "almo/almo.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"
#include "windisk/windisk.h"

// Tests files and folders against conditions of PC trees: an attribute bit, the last-access date,
// the path, the drive or a special folder. The boot objects at the end make the classes and fill
// these pointers, through which each set-up passes its kind and text group to the base. The tests
// here judge the file when one is given, else the folder, and answer 0 when the data or the path
// is missing. The drive class alone keeps instance data, its owner store, and converts between a
// 4-byte record and a 16-byte stored block.
ClassData* gCinWAttrClass = nullptr;
ClassData* gCinWDateClass = nullptr;
ClassData* gCinWPathClass = nullptr;
ClassData* gCinWDriveClass = nullptr;
ClassData* gCinWSpFolderClass = nullptr;

// An entry of 4 or more gives 0, which makes the AND in cawTest zero, so an unknown entry matches
// no node. Entry 2 gives 0x4000.
uint32_t CinWAttrBit(uint32_t entry) {
  static constexpr uint32_t kBits[] = {0x20, 0x4, 0x4000, 0x1000};
  return entry < 4 ? kBits[entry] : 0;
}

// The offsets 0, 4, 6, 8 and 12 fill exactly kCndDriveSpecSize bytes, so out needs that room
// whatever the struct's own padding.
void CndDriveSpecWrite(const CndDriveSpec& spec, uint8_t* out) {
  PutLE32(out, spec.tag);
  PutLE16(out + 4, spec.version);
  PutLE16(out + 6, spec.oldest);
  PutLE32(out + 8, spec.drive);
  PutLE32(out + 12, spec.spare);
}

// The values fill the struct in declaration order, so its fields must not be reordered; in must
// hold 16 readable bytes.
CndDriveSpec CndDriveSpecRead(const uint8_t* in) {
  return CndDriveSpec{GetLE32(in), GetLE16(in + 4), GetLE16(in + 6), GetLE32(in + 8), GetLE32(in + 12)};
}

namespace {
// CinWDrive's instance data: the store that holds its conditions.
struct DriveData {
  ModuleData* owner;
};
DriveData* driveOf(ModuleData* self) { return SliceOf<DriveData>(self, gCinWDriveClass); }

// The node a test is about: the file when given, else the folder.
const TreeNodeInfo* subject(const TreeNodeInfo* folder, const TreeNodeInfo* file) { return file ? file : folder; }

// The node's full path, the tree's root path in front: false when the tree cannot make it.
bool fullPath(const TreeNodeInfo* n, ModuleData* tree, TString* out) {
  return n && tree && tree->send("Tmph"_fc, int32_t(n->words[8]), out, 2) >= 0;
}

// '@CWA'.
intptr_t cawSetup(ModuleData*, ModuleData* owner) {
  return gCinWAttrClass->pass("Setu"_fc, owner, kCinWAttrKind, 0, kCinWAttrTexts, 0);
}
int cawTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  const TreeNodeInfo* n = subject(folder, file);
  return data && n && (n->words[1] & CinWAttrBit(GetLE32(data))) != 0 ? 1 : 0;
}

// '@CWD'.
intptr_t cdwSetup(ModuleData*, ModuleData* owner) {
  return gCinWDateClass->pass("Setu"_fc, owner, kCinWDateKind, 0, kCinWDateTexts, 0);
}
int cdwGetTestDate(ModuleData*, const uint8_t*, TreeNodeInfo* folder, TreeNodeInfo* file, TDate* out,
                   ModuleData* tree) {
  // The class check must come first: the casts below are valid only for the nodes of a PC tree.
  if (!out || !tree || !IsKindOf(tree->cls, gVFatTreeClass)) return kErrBadArgument;
  uint64_t ft = 0;
  if (file) {
    if (!file->file) return kErrBadArgument;
    ft = static_cast<const VFatFileInfo*>(file->file)->times.lastAccess;
  } else {
    if (!folder || !folder->dir) return kErrBadArgument;
    ft = static_cast<const VFatDirInfo*>(folder->dir)->times.lastAccess;
  }
  int32_t gmt = 0, zone = 0, universal = 0;
  // gmt counts minutes, each 600,000,000 ticks of 100 ns: 300 gives a shift of 180,000,000,000,
  // five hours. The product is taken in 64 bits because it would overflow 32.
  tree->send("TGZI"_fc, &gmt, &zone, &universal);
  // A local time becomes the moment it names by the tree's offset; an unknown time stays 0.
  const int64_t shift = universal || ft == 0 ? 0 : int64_t(gmt) * 60 * 10000000;
  *out = TDate::FromFileTime(uint64_t(int64_t(ft) + shift));
  return 0;
}

// '@CWP'.
intptr_t cpwSetup(ModuleData*, ModuleData* owner) {
  return gCinWPathClass->pass("Setu"_fc, owner, kCinWPathKind, 0, kCinWPathTexts, 0);
}
int cpwTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  TString path;
  if (!data || !fullPath(subject(folder, file), tree, &path)) return 0;
  // The base's match data follows the text block: u32 kind, u32 word, u32 n, n units padded.
  const size_t text = 12 + ((2 * size_t(GetLE32(data + 8)) + 3) & ~size_t(3));
  // A text of 5 units takes 10 bytes, padded to 12, so with the 12 bytes in front the match data
  // begins at 24; a text of 4 units puts it at 20.
  return self->send("cnmT"_fc, data + text, data, &path) ? 1 : 0;
}

// '@CWr'.
intptr_t cdrwSetup(ModuleData* self, ModuleData* owner) {
  // Kept for cdrwGetData and cdrwSetData, which reach the stored block through it.
  driveOf(self)->owner = owner;
  gCinWDriveClass->pass("Setu"_fc, owner, kCinWDriveKind, 0, kCinWDriveTexts);
  return self->send("ciOp"_fc, 1);
}
int cdrwGetData(ModuleData* self, int32_t ref, uint32_t* drive) {
  if (!drive) return 0;
  *drive = 0;
  ModuleData* st = driveOf(self)->owner;
  if (!st) return 0;
  uint8_t b[kCndDriveSpecSize];
  // 'TSBP' gives a pointer into the store, so the block is copied to b before 'TSUl' and decoded
  // afterwards. The test of whole also waits until then, so a missing or short block still gets
  // its 'TSUl'.
  st->send("TSLk"_fc);
  const auto* p = FromWord<const uint8_t*>(st->send("TSBP"_fc, ref, kCondDataKey));
  const bool whole = p && st->send("TSBz"_fc, ref, kCondDataKey) >= intptr_t(kCndDriveSpecSize);
  if (whole) std::memcpy(b, p, sizeof b);
  st->send("TSUl"_fc);
  if (!whole) return 0;
  const CndDriveSpec spec = CndDriveSpecRead(b);
  if (spec.tag != kCndDriveTag || spec.version != kCndDriveVersion || spec.oldest != kCndDriveVersion)
    ::Debug("cinWin", __LINE__);
  *drive = spec.drive;
  return 1;
}
int cdrwSetData(ModuleData* self, int32_t ref, const uint32_t* drive) {
  ModuleData* st = driveOf(self)->owner;
  if (!drive || !st) return kErrBadArgument;
  uint8_t b[kCndDriveSpecSize];
  CndDriveSpecWrite(CndDriveSpec{kCndDriveTag, kCndDriveVersion, kCndDriveVersion, *drive, 0}, b);
  return int(st->send("TSBW"_fc, ref, kCondDataKey, b, int(sizeof b)));
}
// The size of the caller's record, the bare drive number, not of the 16-byte stored block.
int cdrwGetDataSize(ModuleData*) { return 4; }
int cdrwGetCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 5; }
// A stored block is read only when it holds the whole record.
int cdrwFits(ModuleData*, const uint8_t*, size_t size) { return size == kCndDriveSpecSize ? 1 : 0; }
int cdrwParseMsg(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  if (!out) return 0;
  out->Clear();
  CndCommon c;
  uint32_t drive = 0;
  TString tmpl;
  if (self->send("ciGC"_fc, ref, &c) != 0 || !FindKString(kCinWDriveTexts, key, &tmpl)) return 0;
  self->send("ciGD"_fc, ref, &drive);
  // Drive 2 gives "C"; a condition without a block leaves drive 0 and gives "A".
  TString letter(std::u16string(1, char16_t(u'A' + drive)));
  // letter goes in by address, so it must outlive ParseTemplate.
  const intptr_t words[10] = {intptr_t(c.popup), intptr_t(c.flags), 0, 0, ToWord(&letter)};  // a template reads ten
  out->ParseTemplate(tmpl, words);
  return 1;
}
// The drive of the path is its first character, an upper-case letter.
int cdrwTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  TString path;
  if (!data || !fullPath(subject(folder, file), tree, &path) || path.Length() == 0) return 0;
  const char16_t first = path.Str()[0];
  // For "C:\x" the first character gives 2, which matches drive 2. The letter range is tested as
  // well because a share's backslash would give 27 and match a stored 27.
  return first >= u'A' && first <= u'Z' && uint32_t(first - u'A') == CndDriveSpecRead(data).drive ? 1 : 0;
}

// '@CWS'.
intptr_t csfwSetup(ModuleData*, ModuleData* owner) {
  return gCinWSpFolderClass->pass("Setu"_fc, owner, kCinWSpFolderKind, 0, kCinWPlatform, kCinWSpFolderTexts, 0);
}

void CinWAttrClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cawSetup>);
  ModDefine(cls, "ciTs"_fc, Hnd<cawTest>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
// No 'ciTs' here: the class only supplies the date, and the comparison stays with the base.
void CinWDateClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cdwSetup>);
  ModDefine(cls, "cTDt"_fc, Hnd<cdwGetTestDate>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CinWPathClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cpwSetup>);
  ModDefine(cls, "ciTs"_fc, Hnd<cpwTest>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
// 'ciGD' and 'ciTs' read the layout that 'ciSD' writes, and 'ciBF' must accept the size it stores,
// so these handlers change together.
void CinWDriveClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cdrwSetup>);
  ModDefine(cls, "ciGD"_fc, Hnd<cdrwGetData>);
  ModDefine(cls, "ciSD"_fc, Hnd<cdrwSetData>);
  ModDefine(cls, "ciDS"_fc, Hnd<cdrwGetDataSize>);
  ModDefine(cls, "ciBF"_fc, Hnd<cdrwFits>);
  ModDefine(cls, "ciPM"_fc, Hnd<cdrwParseMsg>);
  ModDefine(cls, "ciTs"_fc, Hnd<cdrwTest>);
  ModDefine(cls, "ciCs"_fc, Hnd<cdrwGetCost>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CinWSpFolderClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<csfwSetup>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void CinWAttrBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CWA"_fc, 0, 0, CinWAttrClassBuild, &gCinWAttrClass);
}
void CinWDateBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CWD"_fc, 0, 0, CinWDateClassBuild, &gCinWDateClass);
}
void CinWPathBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CWP"_fc, 0, 0, CinWPathClassBuild, &gCinWPathClass);
}
void CinWDriveBootProc(ModuleData* boot, ClassData* parent) {
  // The nonzero size reserves the DriveData slice that driveOf reads; the other four classes have
  // no data of their own.
  ModBootClass(boot, parent, "@CWr"_fc, 0, sizeof(DriveData), CinWDriveClassBuild, &gCinWDriveClass);
}
void CinWSpFolderBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CWS"_fc, 0, 0, CinWSpFolderClassBuild, &gCinWSpFolderClass);
}

// These run at load. The class pointers at the top are constant-initialised before that, so their
// null initialisers cannot wipe what a boot stores.
ModuleData* gCinWAttrBoot = MakeBoot("@CiA"_fc, CinWAttrBootProc);
ModuleData* gCinWDateBoot = MakeBoot("@CiD"_fc, CinWDateBootProc);
ModuleData* gCinWPathBoot = MakeBoot("@CiP"_fc, CinWPathBootProc);
ModuleData* gCinWDriveBoot = MakeBoot("@Cin"_fc, CinWDriveBootProc);
ModuleData* gCinWSpFolderBoot = MakeBoot("@CiS"_fc, CinWSpFolderBootProc);
}  // namespace
