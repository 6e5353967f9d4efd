// '@tre' and '@gtr': the tree library's messages over the node space.
#include "tree/treeclass.h"

#include "spine/kernel.h"

ClassData* gTreeClass = nullptr;
ClassData* gResultTreeClass = nullptr;

namespace {
TreeData* trd(ModuleData* self) { return SliceOf<TreeData>(self, gTreeClass); }
TreeNodes& nodes(ModuleData* self) { return *trd(self)->nodes; }
uint64_t Wide(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }
// Records why an add failed, for 'Tfre'.
int32_t Added(ModuleData* self, int32_t r, int code) {
  if (r == 0) trd(self)->failure = code;
  return r;
}

intptr_t treSetup(ModuleData* self) {
  intptr_t r = gTreeClass->pass("Setu"_fc);
  TreeData* d = trd(self);
  *d = TreeData{new TreeNodes, 0, 0};
  if (d->nodes->Init(0, TTreeDate{}) != 0) d->failure = kTreeNoRoom;
  SliceState(self, gTreeClass) |= kSliceSetUp;
  return r;
}

intptr_t treDispose(ModuleData* self) {
  TreeData* d = trd(self);
  delete d->nodes;
  *d = TreeData{};
  SliceState(self, gTreeClass) |= kSliceTornDown;
  return gTreeClass->pass("Dspo"_fc);
}

// Life.
int treNew(ModuleData* self, uint32_t kind, const TTreeDate* date) {
  trd(self)->changed = 0;
  return nodes(self).Init(kind, date ? *date : TTreeDate{});
}
int treReset(ModuleData* self) {
  TreeNodes& t = nodes(self);
  return t.Root() == 0 ? 0 : t.Remove(t.Root());
}
int treChanged(ModuleData* self) {
  trd(self)->changed = 1;
  return 0;
}
int treHasChanged(ModuleData* self) { return trd(self)->changed; }
int treSize(ModuleData* self, uint64_t* out) {
  if (out) *out = nodes(self).Space().Memory()->GetSize();
  return 0;
}
uint32_t treClassSig(ModuleData* self) { return self->cls->sig; }

// Nodes and walking.
int32_t treRoot(ModuleData* self) { return nodes(self).Root(); }
uint32_t treFolderCount(ModuleData* self) { return nodes(self).FolderCount(); }
int32_t treFolderAt(ModuleData* self, uint32_t i) { return nodes(self).FolderAt(i); }
int32_t treFileAt(ModuleData* self, int32_t folder, uint32_t i) { return nodes(self).FileAt(folder, i); }
int32_t treChildAt(ModuleData* self, int32_t folder, uint32_t i) { return nodes(self).Child(folder, i); }
uint8_t* treNodeBytes(ModuleData* self, int32_t ref) { return nodes(self).Node(ref); }
uint32_t treGetFlags(ModuleData* self, int32_t ref) { return nodes(self).Flags(ref); }
int treSetFlags(ModuleData* self, int32_t ref, uint32_t set, uint32_t clear) {
  if (!nodes(self).Valid(ref)) return kTreeBadRef;
  nodes(self).SetFlags(ref, set, clear);
  return 0;
}
int treFetch(ModuleData* self, int32_t ref, TreeNodeInfo* info) { return nodes(self).Fetch(ref, info); }
int32_t treAddFolder(ModuleData* self, int32_t parent, const TString* name, uint32_t idLo, uint32_t idHi) {
  int code = kTreeBadRef;
  const int32_t r = name ? nodes(self).Add(parent, name->Str(), true, Wide(idLo, idHi), 0, &code) : 0;
  return Added(self, r, code);
}
int32_t treAddFile(ModuleData* self, int32_t parent, const TString* name, intptr_t) {
  int code = kTreeBadRef;
  const int32_t r = name ? nodes(self).Add(parent, name->Str(), false, uint64_t(self->send("Tnid"_fc)), 0, &code) : 0;
  return Added(self, r, code);
}
uint64_t treNextId(ModuleData* self) { return nodes(self).NextIdentity(); }
int treFailure(ModuleData* self) { return trd(self)->failure; }
int treDelete(ModuleData* self, int32_t ref) { return nodes(self).Remove(ref); }
int32_t treByIdentity(ModuleData* self, uint32_t lo, uint32_t hi) { return nodes(self).ByIdentity(Wide(lo, hi)); }
int32_t treParentOfTop(ModuleData*) { return 0; }
uint32_t treSeparator(ModuleData* self) { return nodes(self).TopWord(treefmt::kTopSeparator) & 0xFFFF; }

// Paths.
int32_t treFindPath(ModuleData* self, int32_t start, const char16_t* text, int32_t len, uint32_t lo, uint32_t hi) {
  if (!text || len < 0) return 0;
  return TreeFindPath(nodes(self), start, std::u16string(text, size_t(len)), Wide(lo, hi));
}
int treMakePath(ModuleData* self, int32_t ref, TString* out, uint32_t flags) {
  std::u16string path;
  const int n = TreeMakePath(nodes(self), ref, flags, &path);
  if (out) *out = TString(std::move(path));
  return n;
}

// Marks.
int treAll(ModuleData* self, uint32_t set, uint32_t clear) {
  TreeAll(nodes(self), set, clear);
  return 0;
}
uint32_t treCount(ModuleData* self, int32_t ref, uint32_t mask, uint32_t value, int32_t kind) {
  return TreeCount(nodes(self), ref, mask, value, kind);
}
int treSizeSum(ModuleData* self, int32_t ref, uint32_t mask, uint32_t value, uint32_t unit, uint64_t* out) {
  if (out) *out = TreeSize(nodes(self), ref, mask, value, unit);
  return 0;
}
int treCondCopy(ModuleData* self, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear, int32_t kind) {
  TreeCondCopy(nodes(self), mask, value, set, clear, kind);
  return 0;
}
int treFileCopy(ModuleData* self, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear) {
  return treCondCopy(self, mask, value, set, clear, kTreeFiles);
}
int treFill(ModuleData* self, uint32_t m) {
  TreeFillFolders(nodes(self), m);
  return 0;
}
int treSpread(ModuleData* self, uint32_t m, int32_t down, int32_t up, int32_t) {
  TreeSpread(nodes(self), m, down, up);
  return 0;
}
int treRemoveMarked(ModuleData* self, uint32_t mask, uint32_t value) {
  TreeRemoveMarked(nodes(self), mask, value);
  return 0;
}
int treRemoveUnmarked(ModuleData* self, int32_t folder, uint32_t m) {
  const int r = TreeRemoveUnmarked(nodes(self), folder, m);
  return r < 0 ? r : 0;
}
int treTrim(ModuleData* self, uint32_t mask, uint32_t value) {
  TreeTrim(nodes(self), mask, value);
  return 0;
}
int treMarkRange(ModuleData* self, uint32_t startLo, uint32_t startHi, uint32_t endLo, uint32_t endHi, uint32_t set,
                 uint32_t clear) {
  TreeMarkRange(nodes(self), Wide(startLo, startHi), Wide(endLo, endHi), set, clear);
  return 0;
}

void TreeClassBuild(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<treSetup>},        {"Dspo"_fc, Hnd<treDispose>},      {"Tnew"_fc, Hnd<treNew>},
      {"Trst"_fc, Hnd<treReset>},        {"Tchg"_fc, Hnd<treChanged>},      {"Thcg"_fc, Hnd<treHasChanged>},
      {"Gsiz"_fc, Hnd<treSize>},         {"Tgcs"_fc, Hnd<treClassSig>},     {"Troo"_fc, Hnd<treRoot>},
      {"Tact"_fc, Hnd<treFolderCount>},  {"Taen"_fc, Hnd<treFolderAt>},     {"Tfen"_fc, Hnd<treFileAt>},
      {"Tcen"_fc, Hnd<treChildAt>},      {"Tgno"_fc, Hnd<treNodeBytes>},    {"Tgfg"_fc, Hnd<treGetFlags>},
      {"Tsfg"_fc, Hnd<treSetFlags>},     {"Tfet"_fc, Hnd<treFetch>},        {"Tadd"_fc, Hnd<treAddFolder>},
      {"tadf"_fc, Hnd<treAddFile>},      {"Tnid"_fc, Hnd<treNextId>},       {"Tfre"_fc, Hnd<treFailure>},
      {"Tdln"_fc, Hnd<treDelete>},       {"Tdrf"_fc, Hnd<treByIdentity>},   {"TGpp"_fc, Hnd<treParentOfTop>},
      {"TGps"_fc, Hnd<treSeparator>},    {"Tpth"_fc, Hnd<treFindPath>},     {"Tmph"_fc, Hnd<treMakePath>},
      {"Tall"_fc, Hnd<treAll>},          {"TCnt"_fc, Hnd<treCount>},        {"TSiz"_fc, Hnd<treSizeSum>},
      {"TCpy"_fc, Hnd<treCondCopy>},     {"TFCy"_fc, Hnd<treFileCopy>},     {"TFiF"_fc, Hnd<treFill>},
      {"Tsep"_fc, Hnd<treSpread>},       {"Tmrm"_fc, Hnd<treRemoveMarked>}, {"tdco"_fc, Hnd<treRemoveUnmarked>},
      {"Ttrm"_fc, Hnd<treTrim>},         {"Trmk"_fc, Hnd<treMarkRange>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}

void TreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tre"_fc, 0, sizeof(TreeData), TreeClassBuild, &gTreeClass);
}
void ResultTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@gtr"_fc, 0, 0, nullptr, &gResultTreeClass);
}

ModuleData* gTreeBoot = MakeBoot("@roo"_fc, TreeBootProc);
ModuleData* gResultTreeBoot = MakeBoot("@tre"_fc, ResultTreeBootProc);
}  // namespace

TreeNodes* TreeNodeSpace(ModuleData* tree) { return trd(tree)->nodes; }
