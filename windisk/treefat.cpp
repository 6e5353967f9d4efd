// '@tft', the FAT catalog tree and the base of every PC tree: the root record with the
// next identity and the time zone, the PC data after each node, the persist tag on
// the root record and the abstract forms. Layout: PCTREE.md.
#include "windisk/treefat.h"

#include <cstring>
#include <new>

#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "tree/treeclass.h"

ClassData* gVFatTreeClass = nullptr;

using namespace pctree;
using namespace treefmt;

namespace {
// The class's data, guarded by the tree object's monitor (its owning thread).
struct VFatTreeData {
  uint32_t nextId;      // next identity 'Tnid' hands out
  TString rootPath;     // the root path, ending with '\' when not empty
  TString volumeLabel;  // the volume label
  TString rawRootPath;  // the root path as given ('TRpa')
  int32_t gmtOffset;    // minutes added to local time to give universal time
  int32_t timeZone;     // zone value
  uint32_t tag;         // persist tag of the root record and node forms
};

VFatTreeData* fd(ModuleData* self) { return SliceOf<VFatTreeData>(self, gVFatTreeClass); }
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }

void StampTop(ModuleData* self, uint32_t tag) {
  _initpersist(nodes(self).Space().LmGet(1), tag, kVersion, kVersion);
}
// Checks the persist header at the start of a block of len bytes: 0 or the check's code.
int CheckHeader(const void* block, size_t len, uint32_t tag) {
  if (!block || len < kPersistHeaderSize) return kErrPersistMalformed;
  return _checkpersist(block, tag, kVersion, kVersion);
}

// Where a packed record of len bytes has its PC data (after its file or folder
// part), or 0 when its parts do not fit.
uint64_t PcDataAt(const uint8_t* rec, uint64_t len) {
  if (len < kName + 2) return 0;
  const uint64_t head = TNSEndOfData(rec);
  if (GetLE32(rec + kKind) == kFormFile) return head + TFSPartSize(rec) <= len ? head + TFSPartSize(rec) : 0;
  if (head + kDirPart > len) return 0;
  const uint64_t at = head + kDirChildren + 4 * (uint64_t(GetLE32(rec + head + kDirCount)) + 1);
  return at <= len ? at : 0;
}
// The PC data of node ref for writing, the record grown to hold it: null when the
// reference is bad or the space cannot grow.
uint8_t* PcDataOf(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  if (!p) return nullptr;
  const int32_t n = ref < 0 ? -ref : ref;
  const uint32_t size = uint32_t(t.Space().LmSize(n)), at = uint32_t(PcDataAt(p, size));
  if (at == 0) return nullptr;
  if (size < at + kPcDataSize) {
    if (t.Space().LmSet(n, at + kPcDataSize) != 0) return nullptr;
    std::memset(t.Node(ref) + size, 0, at + kPcDataSize - size);
  }
  return t.Node(ref) + at;
}
void PutTimes(uint8_t* p, const PcNodeTimes& t) {
  PutLE64(p + kCreation, t.creation);
  PutLE64(p + kLastWrite, t.lastWrite);
  PutLE64(p + kLastAccess, t.lastAccess);
}
PcNodeTimes NodeTimes(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return p ? PcTimesOfRecord(p, size_t(t.Space().LmSize(ref < 0 ? -ref : ref))) : PcNodeTimes{};
}

// Sizes the root record to 140 bytes; the new words are 0. 0 or kTreeNoRoom.
int SizeRoot(TreeNodes& t) {
  const uint32_t size = uint32_t(t.Space().LmSize(1));
  if (size >= kRootSize) return 0;
  if (t.SetTopSize(kRootSize) != 0) return kTreeNoRoom;
  std::memset(static_cast<uint8_t*>(t.Space().LmGet(1)) + size, 0, kRootSize - size);
  return 0;
}
void SetRootPaths(VFatTreeData* d, const TString& raw) {
  d->rawRootPath = raw;
  d->rootPath = raw;
  if (raw.Length() > 0 && raw.Str().back() != u'\\') d->rootPath.Append(u'\\');
}
// Loads the root record after a read: 0 or kTreeNoRoom.
int LoadRoot(ModuleData* self) {
  TreeNodes& t = nodes(self);
  if (int e = SizeRoot(t)) return e;
  VFatTreeData* d = fd(self);
  d->nextId = t.TopWord(kRootNextId);
  if (d->nextId == 0) d->nextId = kFirstIdentity;
  d->gmtOffset = int32_t(t.TopWord(kRootGmtOffset));
  d->timeZone = int32_t(t.TopWord(kRootTimeZone));
  TString raw;
  self->send("TRpa"_fc, &raw);
  SetRootPaths(d, raw);
  self->send("TGVL"_fc, &d->volumeLabel);
  return 0;
}

intptr_t tfatSetup(ModuleData* self) {
  new (fd(self)) VFatTreeData{0, {}, {}, {}, 0, 0, kFatTag};
  SliceState(self, gVFatTreeClass) |= kSliceSetUp;
  const intptr_t r = gVFatTreeClass->pass("Setu"_fc);
  StampTop(self, kFatTag);
  return r;
}
intptr_t tfatDispose(ModuleData* self) {
  fd(self)->~VFatTreeData();
  SliceState(self, gVFatTreeClass) |= kSliceTornDown;
  return gVFatTreeClass->pass("Dspo"_fc);
}
uint32_t tfatGetClassSig(ModuleData*) { return "@tft"_fc; }
int tfatXFindClass(ModuleData* cls, uint32_t sig, ClassData** out) {
  if (sig == "@tft"_fc && out) *out = static_cast<ClassData*>(cls);
  return 0;
}

// 'Tnew' (kind, tree date or null): a new empty tree, identities from 16.
int tfatNew(ModuleData* self, uint32_t kind, const TTreeDate* date) {
  int r = int(gVFatTreeClass->pass("Tnew"_fc, kind, date));
  if (r != 0) return r;
  r = SizeRoot(nodes(self));
  StampTop(self, fd(self)->tag);
  fd(self)->nextId = kFirstIdentity;
  return r;
}
int tfatReset(ModuleData* self) {
  const int r = int(gVFatTreeClass->pass("Trst"_fc));
  return r != 0 ? r : SizeRoot(nodes(self));
}
// 'Tred' (store, record, key, keep flag, read-only): the library reads and binds the
// tree (joining the store's pool); then backup dates and the root record.
int tfatRead(ModuleData* self, ModuleData* store, int32_t dl, uint32_t key, int32_t keep, int32_t readOnly) {
  const int r = int(gVFatTreeClass->pass("Tred"_fc, store, dl, key, keep, readOnly));
  if (r != 0) return r;
  self->send("Tsba"_fc);
  return LoadRoot(self);
}
int tfatReadMem(ModuleData* self) {
  const int r = int(gVFatTreeClass->pass("Trdm"_fc));
  return r != 0 ? r : LoadRoot(self);
}
// 'Tchg': the root record takes the tag and the three words, then the space is packed.
intptr_t tfatChanged(ModuleData* self) {
  TreeNodes& t = nodes(self);
  const VFatTreeData* d = fd(self);
  if (SizeRoot(t) == 0) {
    StampTop(self, d->tag);
    t.SetTopWord(kRootNextId, d->nextId);
    t.SetTopWord(kRootGmtOffset, uint32_t(d->gmtOffset));
    t.SetTopWord(kRootTimeZone, uint32_t(d->timeZone));
  }
  self->send("Tgc "_fc);
  return gVFatTreeClass->pass("Tchg"_fc);
}
// 'Tsba': every folder and file takes the tree date as its backup date; the folders'
// head values are cleared.
int tfatTreeSetBack(ModuleData* self) {
  TreeNodes& t = nodes(self);
  const uint64_t date = t.TopWide(kTopTreeDate);
  for (uint32_t i = 0; int32_t folder = t.FolderAt(i); ++i) {
    t.SetWide(folder, kDate, date);
    uint8_t* p = t.Node(folder);
    PutLE64(p + TNSEndOfData(p) + kDirHead, 0);
    for (uint32_t j = 0; int32_t file = t.FileAt(folder, j); ++j) t.SetWide(file, kDate, date);
  }
  return 0;
}
intptr_t tfatNextIdentity(ModuleData* self) { return intptr_t(fd(self)->nextId++); }
intptr_t tfatNodeAlloc(ModuleData*) {
  auto* info = new TreeNodeInfo;
  info->file = new VFatFileInfo;
  info->dir = new VFatDirInfo;
  info->freeParts = [](TreeNodeInfo* i) {
    delete static_cast<VFatFileInfo*>(i->file);
    delete static_cast<VFatDirInfo*>(i->dir);
  };
  return ToWord(info);
}
// 'TnSz' (size flag, name, kind): a new record's size, 0 when the flag is set: the
// library's record with its file part of the second layout (change time) or its
// empty folder part, then the PC data.
int tfatNodeSize(ModuleData*, int32_t flag, const TString* name, int32_t kind) {
  if (flag) return 0;
  const int units = int((name ? name->Length() : 0) | 1);
  return units * 2 + (kind > 0 ? 114 : kind < 0 ? 134 : 66);
}
// 'TnGD' (node, creation, last write, backup; each TDate* or null). Our TDate holds a
// universal moment: local times of FAT trees are moved by the GMT offset.
int tfatNodeGetDates(ModuleData* self, int32_t ref, TDate* creation, TDate* write, TDate* backup) {
  for (TDate* d : {creation, write, backup})
    if (d) d->Reset();
  TreeNodes& t = nodes(self);
  if (!t.Valid(ref)) return kTreeBadRef;
  if (backup) *backup = TTreeDate{t.Wide(ref, kDate)}.ToTDate();
  int32_t gmt = 0, zone = 0, universal = 0;
  self->send("TGZI"_fc, &gmt, &zone, &universal);
  const int64_t shift = universal ? 0 : int64_t(gmt) * 60 * 10000000;
  const PcNodeTimes times = NodeTimes(t, ref);
  const auto give = [&](TDate* d, uint64_t ft) {
    if (d && ft != 0) *d = TDate::FromFileTime(uint64_t(int64_t(ft) + shift));
  };
  give(creation, times.creation);
  give(write, times.lastWrite);
  return 0;
}
int tfatSetTZInfo(ModuleData* self, int32_t gmt, int32_t zone) {
  fd(self)->gmtOffset = gmt;
  fd(self)->timeZone = zone;
  return 0;
}
int tfatGetTZInfo(ModuleData* self, int32_t* gmt, int32_t* zone, int32_t* universal) {
  if (gmt) *gmt = fd(self)->gmtOffset;
  if (zone) *zone = fd(self)->timeZone;
  if (universal) *universal = 0;
  return 0;
}
int tfatSetRootPath(ModuleData* self, const TString* root, intptr_t system, intptr_t parent, intptr_t prefix) {
  const int r = int(gVFatTreeClass->pass("Tsrp"_fc, root, system, parent, prefix));
  SetRootPaths(fd(self), root ? *root : TString());
  return r;
}
int tfatSetVolLabel(ModuleData* self, const TString* label) {
  fd(self)->volumeLabel = label ? *label : TString();
  return int(self->send("tRSS"_fc, &fd(self)->volumeLabel, "Rvll"_fc, 0));
}
int tfatGetVolLabel(ModuleData* self, TString* out) { return int(self->send("tRGS"_fc, out, "Rvll"_fc, 0)); }

// 'Tfet' (node, information): the library's fields, then the PC data into the PC
// folder or file information ('TnAl' records), and a file's kind.
int tfatFetch(ModuleData* self, int32_t ref, TreeNodeInfo* info) {
  const int r = int(gVFatTreeClass->pass("Tfet"_fc, ref, info));
  if (r != 0 || !info) return r;
  const PcNodeTimes times = NodeTimes(nodes(self), ref);
  if (ref <= 0) {
    if (info->dir) static_cast<VFatDirInfo*>(info->dir)->times = times;
  } else if (info->file) {
    auto* f = static_cast<VFatFileInfo*>(info->file);
    f->times = times;
    f->kind = PcFileKind(info->name.Str());
  }
  return 0;
}
// 'Tstf' / 'Tstd' (information): the library stores the node, then the PC data of the
// PC file or folder information goes into it. The reference, or 0.
int32_t StorePcData(ModuleData* self, uint32_t sel, const TreeNodeInfo* info, const PcNodeTimes* times) {
  const int32_t r = int32_t(gVFatTreeClass->pass(sel, info));
  if (r == 0 || !times) return r;
  uint8_t* p = PcDataOf(nodes(self), r);
  if (!p) return 0;
  PutTimes(p, *times);
  return r;
}
int32_t tfatStoreFile(ModuleData* self, const TreeNodeInfo* info) {
  const auto* f = info ? static_cast<const VFatFileInfo*>(info->file) : nullptr;
  return StorePcData(self, "Tstf"_fc, info, f ? &f->times : nullptr);
}
int32_t tfatStoreDir(ModuleData* self, const TreeNodeInfo* info) {
  const auto* d = info ? static_cast<const VFatDirInfo*>(info->dir) : nullptr;
  return StorePcData(self, "Tstd"_fc, info, d ? &d->times : nullptr);
}

// 'Tfxf' / 'Tdxd' (other tree, its node, this tree's node): the library's fields, then
// the PC data verbatim.
int XferPcData(ModuleData* self, uint32_t sel, ModuleData* other, int32_t from, int32_t to) {
  const int r = int(gVFatTreeClass->pass(sel, other, from, to));
  if (!other || !IsKindOf(other->cls, gTreeClass)) return r;
  const PcNodeTimes times = NodeTimes(*TreeNodeSpace(other), from);
  uint8_t* p = PcDataOf(nodes(self), to);
  if (!p) return r != 0 ? r : kTreeNoRoom;
  PutTimes(p, times);
  return r;
}
int tfatFileXfer(ModuleData* self, ModuleData* other, int32_t from, int32_t to) {
  return XferPcData(self, "Tfxf"_fc, other, from, to);
}
int tfatDirXfer(ModuleData* self, ModuleData* other, int32_t from, int32_t to) {
  return XferPcData(self, "Tdxd"_fc, other, from, to);
}
int tfatUpdateBack(ModuleData*, int32_t, ModuleData*, int32_t) { return 0; }

// 'Tgrn' (text): the root folder's name; on a volume root, an all upper-case name
// is made readable (not in universal-time trees) and the drive follows: Data (C:).
int tfatGetRootUIName(ModuleData* self, TString* out) {
  TreeNodes& t = nodes(self);
  if (!out || t.Root() == 0) return 0;
  std::u16string name = t.Name(t.Root());
  const std::u16string& rootPath = fd(self)->rootPath.Str();
  hostio::TPCFolderLoc loc;
  const hostio::TPCString path(rootPath.c_str(), short(rootPath.size()));
  loc.SetPath(&path);
  if (loc.IsRoot()) {
    int32_t universal = 0;
    self->send("TGZI"_fc, nullptr, nullptr, &universal);
    std::u16string upper = name;
    for (char16_t& c : upper) c = hostio::ToUpper(c);
    if (!name.empty() && name == upper && !universal) {
      for (size_t i = 1; i < name.size(); ++i) name[i] = hostio::ToLower(name[i]);
    }
    if (rootPath.size() == 2 || rootPath.size() == 3) name += u" (" + rootPath.substr(0, 2) + u")";
  }
  *out = TString(std::move(name));
  return 0;
}

// 'Tmph' (node, text, flags): the tree library's walk with the volume label for a
// drive-letter component (bit 4); the number of components.
int tfatMakePath(ModuleData* self, int32_t ref, TString* out, uint32_t flags) {
  std::u16string path;
  const int n = TreeMakePath(nodes(self), ref, flags, &path, &fd(self)->volumeLabel.Str());
  if (out) *out = TString(std::move(path));
  return n;
}

// Abstract forms: node forms carry the tree's tag, the top form 'vft.' in every class.
int tfatAbstract2Info(ModuleData* self, const uint8_t* form, uint32_t len, TreeNodeInfo* info) {
  if (int e = CheckHeader(form, len, fd(self)->tag)) return e;
  if (int e = int(gVFatTreeClass->pass("Ta2i"_fc, form, len, info))) return e;
  if (!info) return 0;
  const PcNodeTimes times = PcTimesOfRecord(form + kFormBody, len - kFormBody);
  if (GetLE32(form + kFormKind) == kFormFile) {
    if (info->file) static_cast<VFatFileInfo*>(info->file)->times = times;
  } else if (info->dir) {
    static_cast<VFatDirInfo*>(info->dir)->times = times;
  }
  return 0;
}
int tfatAddAbstractFile(ModuleData* self, int32_t parent, const uint8_t* form, uint32_t len, uint32_t posLo,
                        uint32_t posHi, uint32_t lenLo, uint32_t lenHi, int32_t* out) {
  if (int e = CheckHeader(form, len, fd(self)->tag)) return e;
  return int(gVFatTreeClass->pass("Taaf"_fc, parent, form, len, posLo, posHi, lenLo, lenHi, out));
}
int tfatAddAbstractDir(ModuleData* self, int32_t parent, const uint8_t* form, uint32_t len, int32_t* out) {
  if (int e = CheckHeader(form, len, fd(self)->tag)) return e;
  return int(gVFatTreeClass->pass("Taad"_fc, parent, form, len, out));
}
int Stamped(int r, TMemory* mem, uint32_t tag) {
  if (r == 0 && mem && mem->GetSize() >= kPersistHeaderSize) _initpersist(mem->MemPtr(), tag, kVersion, kVersion);
  return r;
}
int tfatGetAbstractFile(ModuleData* self, int32_t ref, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gVFatTreeClass->pass("Tgaf"_fc, ref, mem, outLen)), mem, fd(self)->tag);
}
int tfatGetAbstractDir(ModuleData* self, int32_t ref, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gVFatTreeClass->pass("Tgad"_fc, ref, mem, outLen)), mem, fd(self)->tag);
}
int tfatGetAbstractTopInfo(ModuleData*, TMemory* mem, uint32_t* outLen) {
  return Stamped(int(gVFatTreeClass->pass("Tgat"_fc, mem, outLen)), mem, kFatTag);
}
int tfatSetAbstractTopInfo(ModuleData* self, const TMemory* mem, uint32_t flags) {
  if (!mem) return kTreeBadRef;
  if (int e = CheckHeader(mem->MemPtr(), mem->GetSize(), kFatTag)) return e;
  if (int e = int(gVFatTreeClass->pass("Tsat"_fc, mem, flags))) return e;
  return LoadRoot(self);
}

void VFatTreeClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<tfatSetup>},           {"Dspo"_fc, Hnd<tfatDispose>},
      {"Tgcs"_fc, Hnd<tfatGetClassSig>},     {"Tnew"_fc, Hnd<tfatNew>},
      {"Trst"_fc, Hnd<tfatReset>},           {"Tred"_fc, Hnd<tfatRead>},
      {"Trdm"_fc, Hnd<tfatReadMem>},         {"Tchg"_fc, Hnd<tfatChanged>},
      {"Tsba"_fc, Hnd<tfatTreeSetBack>},     {"Tnid"_fc, Hnd<tfatNextIdentity>},
      {"TnAl"_fc, Hnd<tfatNodeAlloc>},       {"TnSz"_fc, Hnd<tfatNodeSize>},
      {"TnGD"_fc, Hnd<tfatNodeGetDates>},    {"TSZI"_fc, Hnd<tfatSetTZInfo>},
      {"TGZI"_fc, Hnd<tfatGetTZInfo>},       {"Tsrp"_fc, Hnd<tfatSetRootPath>},
      {"TSVL"_fc, Hnd<tfatSetVolLabel>},     {"TGVL"_fc, Hnd<tfatGetVolLabel>},
      {"Tfet"_fc, Hnd<tfatFetch>},           {"Tstf"_fc, Hnd<tfatStoreFile>},
      {"Tstd"_fc, Hnd<tfatStoreDir>},        {"Tfxf"_fc, Hnd<tfatFileXfer>},
      {"Tdxd"_fc, Hnd<tfatDirXfer>},         {"TnUB"_fc, Hnd<tfatUpdateBack>},
      {"Ta2i"_fc, Hnd<tfatAbstract2Info>},   {"Taaf"_fc, Hnd<tfatAddAbstractFile>},
      {"Taad"_fc, Hnd<tfatAddAbstractDir>},  {"Tgaf"_fc, Hnd<tfatGetAbstractFile>},
      {"Tgad"_fc, Hnd<tfatGetAbstractDir>},  {"Tgat"_fc, Hnd<tfatGetAbstractTopInfo>},
      {"Tsat"_fc, Hnd<tfatSetAbstractTopInfo>},  {"Tmph"_fc, Hnd<tfatMakePath>},
      {"Tgrn"_fc, Hnd<tfatGetRootUIName>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
  VFatTreeHashDefine(cls);
  VFatTreeFolderDefine(cls);
  VFatTreeBrowseDefine(cls);
  VFatTreeInfoDefine(cls);
  ModDefineClass(cls, "Txfc"_fc, Hnd<tfatXFindClass>);
  cls->send("poAd"_fc, intptr_t("Main"_fc));
  cls->send("poAd"_fc, intptr_t("Tree"_fc));
}
void VFatTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tft"_fc, 0, sizeof(VFatTreeData), VFatTreeClassBuild, &gVFatTreeClass);
}
ModuleData* gVFatTreeBoot = MakeBoot("@tre"_fc, VFatTreeBootProc);
}  // namespace

PcNodeTimes PcTimesOfRecord(const uint8_t* rec, size_t len) {
  PcNodeTimes t;
  const uint64_t at = rec ? PcDataAt(rec, len) : 0;
  if (at == 0 || at + kPcDataSize > len) return t;
  t.creation = GetLE64(rec + at + kCreation);
  t.lastWrite = GetLE64(rec + at + kLastWrite);
  t.lastAccess = GetLE64(rec + at + kLastAccess);
  return t;
}

void VFatTreeSetTag(ModuleData* tree, uint32_t tag) {
  fd(tree)->tag = tag;
  StampTop(tree, tag);
}

uint32_t PcFileKind(const std::u16string& name) {
  if (name.size() <= 4) return 0;
  char16_t ext[4];
  for (size_t i = 0; i < 4; ++i) {
    const char16_t c = name[name.size() - 4 + i];
    ext[i] = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
  }
  const std::u16string e(ext, 4);
  if (e == u".exe" || e == u".com") return 1;
  if (e == u".dll") return 2;
  if (e == u".txt") return 3;
  return 0;
}

int VFatTreeSetTimes(ModuleData* tree, int32_t ref, const PcNodeTimes& times) {
  uint8_t* p = PcDataOf(nodes(tree), ref);
  if (!p) return kTreeNoRoom;
  PutTimes(p, times);
  return 0;
}
