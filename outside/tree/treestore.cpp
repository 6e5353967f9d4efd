// Writing and reading trees in a keyed store, and lending them to borrowers.
#include <algorithm>
#include <cstring>

#include "tree/treeclass.h"

namespace {
constexpr uint32_t kSessionKey = "TREE"_fc;
constexpr uint32_t kSnapshotKey = "DISK"_fc;

void Bind(ModuleData* self, ModuleData* store, int32_t dl, uint32_t key, int readOnly) {
  TreeData* d = TreeDataOf(self);
  if (d->store != store) {
    if (d->store) self->send("poRm"_fc, d->store);
    self->send("poAd"_fc, store);
  }
  d->store = store;
  d->dl = dl;
  d->key = key;
  d->readOnly = readOnly;
}

// 'Twri': the whole node space as one value under key of record dl.
int treWrite(ModuleData* self, ModuleData* store, int32_t dl, uint32_t key) {
  if (!store) return kTreeBadRef;
  TMemory m;
  if (TreeDataOf(self)->nodes->Image(&m) != 0) return kErrNoMemory;
  if (int r = int(store->send("TSRW"_fc, dl, key, &m, 0))) return r;
  TreeDataOf(self)->changed = 0;
  Bind(self, store, dl, key, 0);
  return 0;
}

// 'Tred': the tree stored under key of record dl; a damaged value is refused.
int treRead(ModuleData* self, ModuleData* store, int32_t dl, uint32_t key, int, int readOnly) {
  if (!store) return kTreeBadRef;
  TMemory* m = nullptr;
  int r = int(store->send("TSRR"_fc, dl, key, &m, readOnly));
  if (r == 0 && !m) r = kTreeDamaged;
  if (r == 0) r = TreeDataOf(self)->nodes->Load(std::unique_ptr<TMemory>(m));
  else delete m;
  if (r != 0) return r;
  TreeDataOf(self)->changed = 0;
  Bind(self, store, dl, key, readOnly);
  return 0;
}

int treReadMemory(ModuleData* self) { return TreeDataOf(self)->nodes->Reload(); }

// 'Treg' (and 'HDet'): leaves the store's pool; nothing done to the tree after
// this is written back, and it answers no search.
int treUnbind(ModuleData* self) {
  TreeData* d = TreeDataOf(self);
  if (d->store) self->send("poRm"_fc, d->store);
  d->store = nullptr;
  d->dl = 0;
  d->key = 0;
  d->readOnly = 0;
  return 0;
}

// 'Tssc': a session tree of that tree date stores itself in out.
int treFindSession(ModuleData* self, const TTreeDate* date, ModuleData** out) {
  const TreeData* d = TreeDataOf(self);
  if (d->store && d->key == kSessionKey && date && out &&
      d->nodes->TopWide(treefmt::kTopTreeDate) == date->value)
    *out = self;
  return 0;
}

// 'Tstc': the snapshot tree of that record stores itself in out.
int treFindSnapshot(ModuleData* self, int32_t refnum, ModuleData** out) {
  const TreeData* d = TreeDataOf(self);
  if (d->store && d->key == kSnapshotKey && d->dl == refnum && out) *out = self;
  return 0;
}

// 'Turg' / 'TDet': a borrower comes or goes; the number of borrowers left.
int treBorrow(ModuleData* self, intptr_t tag) {
  std::vector<intptr_t>& b = *TreeDataOf(self)->borrowers;
  b.push_back(tag);
  return int(b.size());
}
int treGiveBack(ModuleData* self, intptr_t tag) {
  std::vector<intptr_t>& b = *TreeDataOf(self)->borrowers;
  auto it = std::find(b.begin(), b.end(), tag);
  if (it != b.end()) b.erase(it);
  return int(b.size());
}

int treDisposeBroadcast(ModuleData* self) {
  self->send("Dspo"_fc);
  return 0;
}

int treCollect(ModuleData* self) {
  TreeDataOf(self)->nodes->Compact();
  return 0;
}
}  // namespace

void TreeStoreDefine(ClassData* cls) {
  ModDefine(cls, "Twri"_fc, Hnd<treWrite>);
  ModDefine(cls, "Tred"_fc, Hnd<treRead>);
  ModDefine(cls, "Trdm"_fc, Hnd<treReadMemory>);
  ModDefine(cls, "Treg"_fc, Hnd<treUnbind>);
  ModDefine(cls, "HDet"_fc, Hnd<treUnbind>);
  ModDefine(cls, "Tssc"_fc, Hnd<treFindSession>);
  ModDefine(cls, "Tstc"_fc, Hnd<treFindSnapshot>);
  ModDefine(cls, "Turg"_fc, Hnd<treBorrow>);
  ModDefine(cls, "TDet"_fc, Hnd<treGiveBack>);
  ModDefine(cls, "Tdsp"_fc, Hnd<treDisposeBroadcast>);
  ModDefine(cls, "Tgc "_fc, Hnd<treCollect>);
}
