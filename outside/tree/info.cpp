// Node information records: made for callers ('TnAl'), stored back into nodes
// ('Tstf', 'Tstd') and taken as a node's current state ('Tupi').
#include "tree/treeclass.h"

using namespace treefmt;

namespace {
void FreeBaseParts(TreeNodeInfo* info) {
  delete info->file;
  delete info->dir;
  info->file = nullptr;
  info->dir = nullptr;
}

// 'TnAl': a new record with a file and a folder part; the caller deletes it. A class
// with larger parts makes its own and sets freeParts to match.
TreeNodeInfo* treNodeAlloc(ModuleData*) {
  auto* info = new TreeNodeInfo;
  info->file = new TreeFileInfo;
  info->dir = new TreeDirInfo;
  info->freeParts = FreeBaseParts;
  return info;
}

// Writes the record's fields into node ref (named by its node reference word):
// attributes, flags (not the library's own), identity, match identity, storage
// position, physical length, backup date, and a file's size, check value and change time. The name, parent and
// a folder's children stay. The reference, or 0 when it names no node of the kind
// or the record cannot grow.
int32_t StoreInfo(ModuleData* self, const TreeNodeInfo* info, bool file) {
  if (!info) return 0;
  TreeNodes& t = *TreeOf(self);
  const int32_t ref = int32_t(info->words[8]);
  if ((ref > 0) != file || !t.Valid(ref)) return 0;
  const uint32_t* w = info->words;
  auto wide = [&](int i) { return uint64_t(w[i]) | uint64_t(w[i + 1]) << 32; };
  PutLE32(t.Node(ref) + kAttributes, w[1]);
  t.SetFlags(ref, w[2], ~0u);
  t.SetWide(ref, kIdentity, wide(4));
  t.SetWide(ref, kMatchId, wide(6));
  t.SetWide(ref, kPosition, wide(9));
  t.SetWide(ref, kLength, wide(11));
  t.SetWide(ref, kDate, info->date.value);
  if (file && info->file) {
    t.SetFileSize(ref, info->file->size);
    t.SetFileCheck(ref, info->file->check);
    if (t.SetFileChange(ref, info->file->change) != 0) return 0;
  }
  return ref;
}
// 'Tstf' / 'Tstd'(record): a file's or a folder's record into its node; the
// reference, or 0. A class with platform data passes these on, then copies its part.
int32_t treStoreFile(ModuleData* self, const TreeNodeInfo* info) { return StoreInfo(self, info, true); }
int32_t treStoreDir(ModuleData* self, const TreeNodeInfo* info) { return StoreInfo(self, info, false); }

// 'Tupi'(record, node): the node brought up to date from the record of what the
// volume finds now: attributes, date, a file's size and change time, then the name
// when the record has one ('tndr'). Marks, identities, storage place and check
// value stay. 0; kTreeBadRef for no record or no such node; kTreeNoRoom when the
// record cannot grow (a failed rename leaves the fields already written).
intptr_t treUpdateInfo(ModuleData* self, const TreeNodeInfo* info, int32_t ref) {
  TreeNodes& t = *TreeOf(self);
  if (!info || !t.Valid(ref)) return kTreeBadRef;
  if (ref > 0 && info->file) {
    if (int err = t.SetFileChange(ref, info->file->change)) return err;
    t.SetFileSize(ref, info->file->size);
  }
  PutLE32(t.Node(ref) + kAttributes, info->words[1]);
  t.SetWide(ref, kDate, info->date.value);
  if (info->name.Length() == 0) return 0;
  TString name = info->name;
  return self->send("tndr"_fc, ref, &name);
}
}  // namespace

void TreeInfoDefine(ClassData* cls) {
  ModDefine(cls, "TnAl"_fc, Hnd<treNodeAlloc>);
  ModDefine(cls, "Tstf"_fc, Hnd<treStoreFile>);
  ModDefine(cls, "Tstd"_fc, Hnd<treStoreDir>);
  ModDefine(cls, "Tupi"_fc, Hnd<treUpdateInfo>);
  TreeListDefine(cls);
}
