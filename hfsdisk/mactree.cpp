// MacTree '@tms': the Mac platform part of every node, the Mac dates, the top record's
// extension words (login type, time-zone words, volume creation date), the info
// records, sizes and the class lookup 'Txfc'. Layout: HFSTREE.md.
#include "hfsdisk/mactree.h"

#include <cstring>
#include <new>

#include "tree/treeclass.h"

ClassData* gMacTreeClass = nullptr;

using namespace hfstree;
using namespace treefmt;

namespace {
// The class's instance data, guarded by the tree object's monitor: the extension
// words between a read and the next 'Tchg'.
struct MacTreeData {
  uint32_t loginType;
  int32_t zone1, zone2;
  uint32_t volCreated;  // Mac seconds, 0 none
};
MacTreeData* md(ModuleData* self) { return SliceOf<MacTreeData>(self, gMacTreeClass); }
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }

void FreeMacParts(TreeNodeInfo* info) {
  delete static_cast<HfsFileInfo*>(info->file);
  delete static_cast<HfsDirInfo*>(info->dir);
  info->file = nullptr;
  info->dir = nullptr;
}

uint32_t PlatformSize(const uint8_t* rec) { return GetLE32(rec + kKind) == kFormFile ? kFileData : kDirData; }
// Where the platform part of a record of len bytes begins, or 0 when the parts before
// it do not fit.
uint64_t DataAt(const uint8_t* rec, uint64_t len) {
  if (!rec || len < kName + 2) return 0;
  const uint64_t head = TNSEndOfData(rec);
  const uint32_t kind = GetLE32(rec + kKind);
  if (kind == kFormFile) return head + TFSPartSize(rec) <= len ? head + TFSPartSize(rec) : 0;
  if (kind != kFormFolder || head + kDirPart > len) return 0;
  const uint64_t at = head + kDirChildren + 4 * (uint64_t(GetLE32(rec + head + kDirCount)) + 1);
  return at <= len ? at : 0;
}

// Sizes the top record to 160 bytes, the new words 0: 0 or kTreeNoRoom.
int SizeTop(TreeNodes& t) {
  const uint32_t size = uint32_t(t.Space().LmSize(1));
  if (size >= kMacTopSize) return 0;
  if (t.SetTopSize(kMacTopSize) != 0) return kTreeNoRoom;
  std::memset(static_cast<uint8_t*>(t.Space().LmGet(1)) + size, 0, kMacTopSize - size);
  return 0;
}
// Loads the extension words: the creation date only from a writer of version 272 on.
int LoadWords(ModuleData* self) {
  TreeNodes& t = nodes(self);
  if (int e = SizeTop(t)) return e;
  MacTreeData* d = md(self);
  d->loginType = t.TopWord(kTopLoginType);
  d->zone1 = int32_t(t.TopWord(kTopZone1));
  d->zone2 = int32_t(t.TopWord(kTopZone2));
  const auto* top = static_cast<const uint8_t*>(t.Space().LmGet(1));
  d->volCreated = GetLE16(top + kTopVersionWord) >= kVersion2 ? t.TopWord(kTopVolCreated) : 0;
  return 0;
}
// Stores them: the creation date only when it is set.
void StoreWords(ModuleData* self) {
  TreeNodes& t = nodes(self);
  if (SizeTop(t) != 0) return;
  const MacTreeData* d = md(self);
  t.SetTopWord(kTopLoginType, d->loginType);
  t.SetTopWord(kTopZone1, uint32_t(d->zone1));
  t.SetTopWord(kTopZone2, uint32_t(d->zone2));
  if (d->volCreated != 0) t.SetTopWord(kTopVolCreated, d->volCreated);
}

// The separator and parent-step characters of the tree's paths: both the first
// character of the host's time separator (':').
void SetPathChars(TreeNodes& t) {
  const TString sep = TokenToString(18, 0);
  const uint32_t c = sep.Length() > 0 ? sep.Str()[0] : u':';
  t.SetTopWord(kTopSeparator, c | c << 16);
}

intptr_t tmacSetup(ModuleData* self) {
  new (md(self)) MacTreeData{};
  SliceState(self, gMacTreeClass) |= kSliceSetUp;
  const intptr_t r = gMacTreeClass->pass("Setu"_fc);
  // Mac records keep no change time: their file part is the 16-byte first layout.
  nodes(self).SetFileLayout(0);
  SetPathChars(nodes(self));
  return r;
}
intptr_t tmacDispose(ModuleData* self) {
  SliceState(self, gMacTreeClass) |= kSliceTornDown;
  return gMacTreeClass->pass("Dspo"_fc);
}
intptr_t tmacNodeAlloc(ModuleData*) {
  auto* info = new TreeNodeInfo;
  info->file = new HfsFileInfo;
  info->dir = new HfsDirInfo;
  info->freeParts = FreeMacParts;
  return ToWord(info);
}
intptr_t tmacNodeNew(ModuleData*) { return 0; }
// 'TnSz' (size flag, name, kind): 0 when the flag is set; else the generic part with
// its padded name, plus 16 + 96 for a file, 44 + 88 for a folder.
int tmacNodeSize(ModuleData*, int32_t flag, const TString* name, int32_t kind) {
  if (flag) return 0;
  const int units = int((name ? name->Length() : 0) | 1);
  return 66 + units * 2 + (kind > 0 ? int(kFilePartFirst + kFileData) : kind < 0 ? int(kDirPart + kDirData) : 0);
}
// 'TnGD' (node, creation, modification, backup; each TDate* or null): a date of 0
// leaves its TDate reset.
int tmacNodeGetDates(ModuleData* self, int32_t ref, TDate* created, TDate* modified, TDate* backup) {
  const TreeNodes& t = nodes(self);
  const struct {
    TDate* d;
    uint32_t at;
  } dates[] = {{created, MacCreatedAt(ref)}, {modified, MacModifiedAt(ref)}, {backup, MacBackupAt(ref)}};
  for (const auto& x : dates)
    if (x.d) *x.d = TDate::FromMacDateTime(MacWord(t, ref, x.at));
  return t.Valid(ref) ? 0 : kTreeBadRef;
}
// 'TnUB' (file, other tree, other file): the file takes the other's backup date.
int tmacUpdateBack(ModuleData* self, int32_t ref, ModuleData* other, int32_t from) {
  TreeNodes* o = TreeOf(other);
  if (!o || !o->Valid(from)) return kTreeBadRef;
  uint8_t* p = MacDataFor(nodes(self), ref);
  if (!p) return kTreeBadRef;
  PutLE32(p + MacBackupAt(ref), MacWord(*o, from, MacBackupAt(from)));
  return 0;
}
int tmacSetTZInfo(ModuleData* self, int32_t a, int32_t b) {
  md(self)->zone1 = a;
  md(self)->zone2 = b;
  return 0;
}
int tmacGetTZInfo(ModuleData* self, int32_t* a, int32_t* b, int32_t* c) {
  if (a) *a = md(self)->zone1;
  if (b) *b = md(self)->zone2;
  if (c) *c = 0;
  return 0;
}
int tmacSetLoginType(ModuleData* self, uint32_t w) {
  md(self)->loginType = w;
  return 0;
}
int tmacSetVolCreated(ModuleData* self, uint32_t date) {
  md(self)->volCreated = date;
  return 0;
}

// 'Ta2i' (form, length, info): the library's fields, then the form's platform part
// into the Mac parts of the record.
int tmacAbstract2Info(ModuleData*, const uint8_t* form, uint32_t len, TreeNodeInfo* info) {
  if (int e = int(gMacTreeClass->pass("Ta2i"_fc, form, len, info))) return e;
  const uint8_t* p = len > kFormBody ? MacDataOfRecord(form + kFormBody, len - kFormBody) : nullptr;
  if (!p || !info) return 0;
  if (GetLE32(form + kFormKind) == kFormFile) {
    if (HfsFileInfo* f = HfsFileOf(info)) HfsFileInfoFromBytes(p, f);
  } else if (HfsDirInfo* d = HfsDirOf(info)) {
    HfsDirInfoFromBytes(p, d);
  }
  return 0;
}
// 'TFSz' (file, unit, u64* out): both forks rounded up to unit; stored and answered.
intptr_t tmacFileSize(ModuleData* self, int32_t ref, uint32_t unit, uint64_t* out) {
  const uint64_t size = MacFileSize(nodes(self), ref, unit);
  if (out) *out = size;
  return intptr_t(size);
}
// 'TSiz' (folder, mask, value, unit, u64* out): the matching files at and below folder
// (0: the root), both forks each rounded up to unit (0: 1024). 0.
int tmacTotalSize(ModuleData* self, int32_t folder, uint32_t mask, uint32_t value, uint32_t unit, uint64_t* out) {
  TreeNodes& t = nodes(self);
  const uint64_t u = unit == 0 ? 1024 : unit;
  uint64_t sum = 0;
  if (folder == 0) folder = t.Root();
  std::vector<int32_t> todo;
  if (folder < 0 && t.Valid(folder)) todo.push_back(folder);
  while (!todo.empty()) {
    const int32_t f = todo.back();
    todo.pop_back();
    for (uint32_t i = 0; int32_t file = t.FileAt(f, i); ++i)
      if ((t.Flags(file) & mask) == value) sum += MacFileSize(t, file, u);
    for (uint32_t i = 0; int32_t sub = int32_t(self->send("Tden"_fc, f, i)); ++i) todo.push_back(sub);
  }
  if (out) *out = sum;
  return 0;
}
// 'Tfet' (node, info): the library's fields, then the Mac parts; a file's size counts
// both forks and its kind is 1 for an application, 3 for a text.
int tmacFetch(ModuleData* self, int32_t ref, TreeNodeInfo* info) {
  const int r = int(gMacTreeClass->pass("Tfet"_fc, ref, info));
  if (r != 0 || !info) return r;
  const TreeNodes& t = nodes(self);
  const uint8_t* p = MacDataOf(t, ref);
  if (ref > 0) {
    const uint64_t rsrc = MacRsrcSize(t, ref);
    if (info->file) info->file->size += rsrc;
    if (HfsFileInfo* f = HfsFileOf(info)) {
      f->Reset();
      if (p) HfsFileInfoFromBytes(p, f);
      f->allocated = Ceiling64(t.FileSize(ref), 1024) + Ceiling64(rsrc, 1024);
      f->kind = f->type == "APPL"_fc ? 1 : f->type == "TEXT"_fc || f->type == "ttro"_fc ? 3 : 0;
    }
  } else if (HfsDirInfo* d = HfsDirOf(info)) {
    d->Reset();
    if (p) HfsDirInfoFromBytes(p, d);
  }
  return 0;
}
// 'Tstf' / 'Tstd' (info): the library stores the node; then the three dates of the
// Mac part go into it. The node, or 0. A file's size is the data fork's, as a record
// made from a form carries it ('Taaf'), not both forks as 'Tfet' answers.
int32_t StoreDates(ModuleData* self, uint32_t sel, TreeNodeInfo* info) {
  const int32_t r = int32_t(gMacTreeClass->pass(sel, info));
  if (r == 0) return 0;
  uint32_t created = 0, modified = 0, backup = 0;
  if (const HfsFileInfo* f = r > 0 ? HfsFileOf(info) : nullptr) {
    created = f->created, modified = f->modified, backup = f->backup;
  } else if (const HfsDirInfo* d = r < 0 ? HfsDirOf(info) : nullptr) {
    created = d->created, modified = d->modified, backup = d->backup;
  } else {
    return r;
  }
  uint8_t* p = MacDataFor(nodes(self), r);
  if (!p) return 0;
  PutLE32(p + MacCreatedAt(r), created);
  PutLE32(p + MacModifiedAt(r), modified);
  PutLE32(p + MacBackupAt(r), backup);
  return r;
}
int32_t tmacStoreFile(ModuleData* self, TreeNodeInfo* info) { return StoreDates(self, "Tstf"_fc, info); }
int32_t tmacStoreDir(ModuleData* self, TreeNodeInfo* info) { return StoreDates(self, "Tstd"_fc, info); }
// 'Tfxf' / 'Tdxd' (other tree, its node, this tree's node): the library's fields, then
// the first 80 (72) bytes of the other node's platform part.
int XferData(ModuleData* self, uint32_t sel, ModuleData* other, int32_t from, int32_t to) {
  const int r = int(gMacTreeClass->pass(sel, other, from, to));
  TreeNodes* o = TreeOf(other);
  const uint8_t* src = o ? MacDataOf(*o, from) : nullptr;
  if (!src) return r;
  uint8_t* dst = MacDataFor(nodes(self), to);
  if (!dst) return r != 0 ? r : kTreeNoRoom;
  std::memmove(dst, src, to > 0 ? kFileInfoBytes : kDirInfoBytes);
  return r;
}
int tmacFileXfer(ModuleData* self, ModuleData* other, int32_t from, int32_t to) {
  return XferData(self, "Tfxf"_fc, other, from, to);
}
int tmacDirXfer(ModuleData* self, ModuleData* other, int32_t from, int32_t to) {
  return XferData(self, "Tdxd"_fc, other, from, to);
}
// 'Tpft' (TreeTopInfo**): an HfsTreeTopInfo is made when the pointer is null; the
// library's fields, then the extension words when the record is an HfsTreeTopInfo
// (a caller's own TreeTopInfo takes only the library's).
int tmacTopFetch(ModuleData* self, TreeTopInfo** out) {
  if (!out) return kTreeBadRef;
  if (!*out) *out = new HfsTreeTopInfo;
  TreeTopInfo* base = *out;
  if (int e = int(gMacTreeClass->pass("Tpft"_fc, &base))) return e;
  auto* ext = dynamic_cast<HfsTreeTopInfo*>(*out);
  if (!ext) return 0;
  const MacTreeData* d = md(self);
  ext->loginType = d->loginType;
  ext->zone1 = uint32_t(d->zone1);
  ext->zone2 = uint32_t(d->zone2);
  ext->volCreated = d->volCreated;
  return 0;
}
// 'Tnew' (kind, tree date or null): the top record of 160 bytes.
int tmacNew(ModuleData* self, uint32_t kind, const TTreeDate* date) {
  if (int e = int(gMacTreeClass->pass("Tnew"_fc, kind, date))) return e;
  *md(self) = MacTreeData{};
  SetPathChars(nodes(self));
  return SizeTop(nodes(self));
}
// 'Tred' (store, record, key, keep flag, read-only): the library reads and binds the
// tree; then backup dates and the extension words.
int tmacRead(ModuleData* self, ModuleData* store, int32_t dl, uint32_t key, int32_t keep, int32_t readOnly) {
  if (int e = int(gMacTreeClass->pass("Tred"_fc, store, dl, key, keep, readOnly))) return e;
  self->send("Tsba"_fc);
  return LoadWords(self);
}
int tmacReadMem(ModuleData* self) {
  const int r = int(gMacTreeClass->pass("Trdm"_fc));
  return r != 0 ? r : LoadWords(self);
}
// 'Tsba': every folder and file takes the tree date as its tree date and, in Mac
// seconds, as its backup date; the folders' head values are cleared.
int tmacTreeSetBack(ModuleData* self) {
  TreeNodes& t = nodes(self);
  const uint64_t date = t.TopWide(kTopTreeDate);
  const uint32_t mac = TTreeDate{date}.ToTDate().ToMacDateTime();
  auto stamp = [&](int32_t ref) {
    t.SetWide(ref, kDate, date);
    if (uint8_t* p = MacDataFor(t, ref)) PutLE32(p + MacBackupAt(ref), mac);
  };
  for (uint32_t i = 0; int32_t folder = t.FolderAt(i); ++i) {
    stamp(folder);
    uint8_t* p = t.Node(folder);
    PutLE64(p + TNSEndOfData(p) + kDirHead, 0);
    for (uint32_t j = 0; int32_t file = t.FileAt(folder, j); ++j) stamp(file);
  }
  return 0;
}
// 'Tchg': the extension words into the top record, the space packed, then the library.
intptr_t tmacChanged(ModuleData* self) {
  StoreWords(self);
  self->send("Tgc "_fc);
  return gMacTreeClass->pass("Tchg"_fc);
}
int tmacReset(ModuleData* self) {
  if (int e = int(gMacTreeClass->pass("Trst"_fc))) return e;
  *md(self) = MacTreeData{};
  TreeNodes& t = nodes(self);
  if (int e = SizeTop(t)) return e;
  for (uint32_t off : {kTopLoginType, kTopZone1, kTopZone2, kTopVolCreated}) t.SetTopWord(off, 0);
  return 0;
}
int tmacSetAbsTopInfo(ModuleData* self, const TMemory* mem, uint32_t flags) {
  const int r = int(gMacTreeClass->pass("Tsat"_fc, mem, flags));
  return r != 0 ? r : LoadWords(self);
}
uint32_t tmacGetClassSig(ModuleData*) { return "@ths"_fc; }
uint32_t tmacGetHashCompatibleSig(ModuleData*) { return "@ths"_fc; }
// 'Tgrn' (text): the root folder's name; unchanged without a root.
int tmacGetRootUIName(ModuleData* self, TString* out) {
  const TreeNodes& t = nodes(self);
  if (out && t.Root() != 0) *out = TString(t.Name(t.Root()));
  return 0;
}
// 'Txfc' (sig, ClassData** out), class-level: '@ths' finds the receiving class.
int tmacXFindClass(ModuleData* cls, uint32_t sig, ClassData** out) {
  if (sig == "@ths"_fc && out) *out = static_cast<ClassData*>(cls);
  return 0;
}

void MacTreeClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<tmacSetup>},           {"Dspo"_fc, Hnd<tmacDispose>},
      {"TnAl"_fc, Hnd<tmacNodeAlloc>},       {"TnNw"_fc, Hnd<tmacNodeNew>},
      {"TnSz"_fc, Hnd<tmacNodeSize>},        {"TnGD"_fc, Hnd<tmacNodeGetDates>},
      {"TnUB"_fc, Hnd<tmacUpdateBack>},      {"TSZI"_fc, Hnd<tmacSetTZInfo>},
      {"TGZI"_fc, Hnd<tmacGetTZInfo>},       {"Ta2i"_fc, Hnd<tmacAbstract2Info>},
      {"TFSz"_fc, Hnd<tmacFileSize>},        {"TSiz"_fc, Hnd<tmacTotalSize>},
      {"Tfet"_fc, Hnd<tmacFetch>},           {"Tfxf"_fc, Hnd<tmacFileXfer>},
      {"Tdxd"_fc, Hnd<tmacDirXfer>},         {"Tpft"_fc, Hnd<tmacTopFetch>},
      {"Tnew"_fc, Hnd<tmacNew>},             {"Tred"_fc, Hnd<tmacRead>},
      {"Trdm"_fc, Hnd<tmacReadMem>},         {"Tsba"_fc, Hnd<tmacTreeSetBack>},
      {"Tchg"_fc, Hnd<tmacChanged>},         {"Trst"_fc, Hnd<tmacReset>},
      {"Tgcs"_fc, Hnd<tmacGetClassSig>},     {"Tghc"_fc, Hnd<tmacGetHashCompatibleSig>},
      {"Tgrn"_fc, Hnd<tmacGetRootUIName>},   {"Tstf"_fc, Hnd<tmacStoreFile>},
      {"Tstd"_fc, Hnd<tmacStoreDir>},        {"TSLT"_fc, Hnd<tmacSetLoginType>},
      {"TSVc"_fc, Hnd<tmacSetVolCreated>},   {"Tsat"_fc, Hnd<tmacSetAbsTopInfo>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
  MacTreeHashDefine(cls);
  MacTreeInfoDefine(cls);
  MacTreeExcludeDefine(cls);
  MacTreeBrowseDefine(cls);
  ModDefineClass(cls, "Txfc"_fc, Hnd<tmacXFindClass>);
  cls->send("poAd"_fc, intptr_t("Main"_fc));
  cls->send("poAd"_fc, intptr_t("Tree"_fc));
}
ModuleData* gMacTreeBoot = MakeBoot("@tre"_fc, MacTreeBootProc);
}  // namespace

void MacTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tms"_fc, 1, sizeof(MacTreeData), MacTreeClassBuild, &gMacTreeClass);
}

uint32_t MacVolCreated(ModuleData* tree) { return md(tree)->volCreated; }

void HfsFileInfo::Reset() {
  rsrcSize = 0;
  reserved = created = extra = modified = accessed = backup = owner = group = mode = device = 0;
  creator = type = 0;
  finderFlags = pad = 0;
  std::memset(location, 0, sizeof location);
  std::memset(extFinder, 0, sizeof extFinder);
  allocated = 0;
}
void HfsDirInfo::Reset() {
  created = extra = modified = accessed = backup = access = owner = group = mode = device = 0;
  std::memset(window, 0, sizeof window);
  finderFlags = view = 0;
  std::memset(location, 0, sizeof location);
  std::memset(extFinder, 0, sizeof extFinder);
}

void HfsFileInfoFromBytes(const uint8_t* p, HfsFileInfo* f) {
  f->rsrcSize = GetLE64(p + kRsrcSize);
  f->reserved = GetLE32(p + 8);
  uint32_t* words[] = {&f->created, &f->extra, &f->modified, &f->accessed, &f->backup,
                       &f->owner,   &f->group, &f->mode,     &f->device,   &f->creator, &f->type};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = GetLE32(p + kFileCreated + 4 * i);
  f->finderFlags = GetLE16(p + kFileFinderFlags);
  std::memcpy(f->location, p + kFileLocation, 4);
  f->pad = GetLE16(p + kFileLocation + 4);
  std::memcpy(f->extFinder, p + kFileExtFinder, 16);
}
void HfsFileInfoToBytes(const HfsFileInfo& f, uint8_t* p) {
  PutLE64(p + kRsrcSize, f.rsrcSize);
  PutLE32(p + 8, f.reserved);
  const uint32_t words[] = {f.created, f.extra, f.modified, f.accessed, f.backup, f.owner,
                            f.group,   f.mode,  f.device,   f.creator,  f.type};
  for (size_t i = 0; i < std::size(words); ++i) PutLE32(p + kFileCreated + 4 * i, words[i]);
  PutLE16(p + kFileFinderFlags, f.finderFlags);
  std::memcpy(p + kFileLocation, f.location, 4);
  PutLE16(p + kFileLocation + 4, f.pad);
  std::memcpy(p + kFileExtFinder, f.extFinder, 16);
}
void HfsDirInfoFromBytes(const uint8_t* p, HfsDirInfo* d) {
  uint32_t* words[] = {&d->created, &d->extra, &d->modified, &d->accessed, &d->backup,
                       &d->access,  &d->owner, &d->group,    &d->mode,     &d->device};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = GetLE32(p + kDirCreated + 4 * i);
  std::memcpy(d->window, p + kDirWindow, 8);
  d->finderFlags = GetLE16(p + kDirFinderFlags);
  std::memcpy(d->location, p + kDirLocation, 4);
  d->view = GetLE16(p + kDirView);
  std::memcpy(d->extFinder, p + kDirExtFinder, 16);
}
void HfsDirInfoToBytes(const HfsDirInfo& d, uint8_t* p) {
  const uint32_t words[] = {d.created, d.extra, d.modified, d.accessed, d.backup,
                            d.access,  d.owner, d.group,    d.mode,     d.device};
  for (size_t i = 0; i < std::size(words); ++i) PutLE32(p + kDirCreated + 4 * i, words[i]);
  std::memcpy(p + kDirWindow, d.window, 8);
  PutLE16(p + kDirFinderFlags, d.finderFlags);
  std::memcpy(p + kDirLocation, d.location, 4);
  PutLE16(p + kDirView, d.view);
  std::memcpy(p + kDirExtFinder, d.extFinder, 16);
}
HfsFileInfo* HfsFileOf(TreeNodeInfo* info) {
  return info && info->freeParts == FreeMacParts ? static_cast<HfsFileInfo*>(info->file) : nullptr;
}
HfsDirInfo* HfsDirOf(TreeNodeInfo* info) {
  return info && info->freeParts == FreeMacParts ? static_cast<HfsDirInfo*>(info->dir) : nullptr;
}

const uint8_t* MacDataOfRecord(const uint8_t* rec, size_t len) {
  const uint64_t at = DataAt(rec, len);
  return at != 0 && at + PlatformSize(rec) <= len ? rec + at : nullptr;
}
const uint8_t* MacDataOf(const TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return p ? MacDataOfRecord(p, size_t(t.Space().LmSize(ref < 0 ? -ref : ref))) : nullptr;
}
uint8_t* MacDataFor(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  if (!p) return nullptr;
  const int32_t n = ref < 0 ? -ref : ref;
  const uint32_t size = uint32_t(t.Space().LmSize(n)), at = uint32_t(DataAt(p, size)), need = PlatformSize(p);
  if (at == 0) return nullptr;
  if (size < at + need) {
    if (t.Space().LmSet(n, at + need) != 0) return nullptr;
    std::memset(t.Node(ref) + size, 0, at + need - size);
  }
  return t.Node(ref) + at;
}
uint32_t MacWord(const TreeNodes& t, int32_t ref, uint32_t off) {
  const uint8_t* p = MacDataOf(t, ref);
  return p ? GetLE32(p + off) : 0;
}
uint64_t MacRsrcSize(const TreeNodes& t, int32_t ref) {
  const uint8_t* p = ref > 0 ? MacDataOf(t, ref) : nullptr;
  return p ? GetLE64(p + kRsrcSize) : 0;
}
uint64_t MacFileSize(const TreeNodes& t, int32_t ref, uint64_t unit) {
  return Ceiling64(t.FileSize(ref), unit) + Ceiling64(MacRsrcSize(t, ref), unit);
}
