// '@tre' and '@gtr': the tree library's messages over the node space.
#include "tree/treeclass.h"

#include "spine/kernel.h"

// Answers a tree object's messages. Each handler joins the message's words into full values, then
// calls the object's TreeNodes or the mark and path functions that work over it. The state lives
// in the object's TreeData slice: 'Setu' makes the node space the other handlers reach through it,
// and 'Dspo' frees it. Files and folders are both added through TreeAddNode, which asks the class
// how large a record it wants, and a failed add leaves its code for 'Tfre'. The table in
// TreeClassBuild binds selectors to handlers.
ClassData* gTreeClass = nullptr;
ClassData* gResultTreeClass = nullptr;

namespace {
TreeData* trd(ModuleData* self) { return TreeDataOf(self); }
TreeNodes& nodes(ModuleData* self) { return *trd(self)->nodes; }
// Messages carry a 64-bit value as two 32-bit words, low word first: lo 1 and hi 2 give
// 0x200000001. The high word is widened before the shift, as shifting a 32-bit value by 32 is
// undefined.
uint64_t Wide(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }
// Records why an add failed, for 'Tfre'.
int32_t Added(ModuleData* self, int32_t r, int code) {
  // A successful add leaves the stored code alone, so 'Tfre' tells something only right after an
  // add that answered 0.
  if (r == 0) trd(self)->failure = code;
  return r;
}

intptr_t treSetup(ModuleData* self) {
  // The superclass sets up first, and its answer is the one returned even when the node space
  // cannot start.
  intptr_t r = gTreeClass->pass("Setu"_fc);
  // The slice is assigned whole, by position, so the values depend on the field order of TreeData.
  // The held-back notice kind starts at -1, below any real kind.
  TreeData* d = trd(self);
  *d = TreeData{new TreeNodes, 0, 0, nullptr, 0, 0, 0, new std::vector<intptr_t>, 0, -1, nullptr, nullptr};
  // Lack of room does not change the answer of 'Setu'; it shows only through 'Tfre'.
  if (d->nodes->Init(0, TTreeDate{}) != 0) d->failure = kTreeNoRoom;
  SliceState(self, gTreeClass) |= kSliceSetUp;
  return r;
}

intptr_t treDispose(ModuleData* self) {
  TreeData* d = trd(self);
  // Sent before anything is freed, so that whatever answers it can still reach the node space and
  // the borrower list.
  if (d->store) self->send("Treg"_fc);
  delete d->nodes;
  delete d->borrowers;
  *d = TreeData{};
  SliceState(self, gTreeClass) |= kSliceTornDown;
  // The superclass goes last, the reverse of treSetup.
  return gTreeClass->pass("Dspo"_fc);
}

// Life.
int treNew(ModuleData* self, uint32_t kind, const TTreeDate* date) {
  // The changed mark is cleared even if Init then fails. The top record gets the library's default
  // size, so a class with words of its own there has to enlarge it afterwards.
  trd(self)->changed = 0;
  return nodes(self).Init(kind, date ? *date : TTreeDate{});
}
int treReset(ModuleData* self) {
  TreeNodes& t = nodes(self);
  // Removing the root takes every node with it. A tree without a root answers 0 at once, so a
  // second reset is no error.
  return t.Root() == 0 ? 0 : t.Remove(t.Root());
}
int treChanged(ModuleData* self) {
  trd(self)->changed = 1;
  return 0;
}
int treHasChanged(ModuleData* self) { return trd(self)->changed; }
int treSize(ModuleData* self, uint64_t* out) {
  // This is the memory of the node space, not the sum of the file sizes, which 'TSiz' gives.
  if (out) *out = nodes(self).Space().Memory()->GetSize();
  return 0;
}
// Taken from the object's own class, so an object of a subclass answers the subclass's signature.
uint32_t treClassSig(ModuleData* self) { return self->cls->sig; }

// Change notices: 'TMdH' holds them back; the 'TMdS' that ends the outermost hold
// (or comes with none) tells the pool keyed by the tree: 'XTMd'(tree, the highest
// kind held back, sender).
int treHold(ModuleData* self) {
  ++trd(self)->holds;
  return 0;
}
int treRelease(ModuleData* self, intptr_t kind, ModuleData* sender) {
  TreeData* d = trd(self);
  // The highest kind wins over the whole hold. With two holds, a release of kind 5 and then one of
  // kind 2 send a single notice of kind 5, at the second release.
  if (kind > d->pendingKind) d->pendingKind = kind;
  // With no hold open the count is not touched and the notice goes out at once, so a stray release
  // cannot drive the count below 0.
  if (d->holds > 0 && --d->holds > 0) return 0;
  const intptr_t k = d->pendingKind;
  // Reset before the notice goes out, so that a release made while it is being handled starts from
  // a clear state and does not repeat this kind.
  d->pendingKind = -1;
  TransBlock(self, "XTMd"_fc, self, k, sender);
  return 0;
}

// Nodes and walking.
int32_t treRoot(ModuleData* self) { return nodes(self).Root(); }
// The root is counted too: it is entry 0 of the folder list that 'Taen' indexes. Adding or
// removing folders may shift the later indexes.
uint32_t treFolderCount(ModuleData* self) { return nodes(self).FolderCount(); }
int32_t treFolderAt(ModuleData* self, uint32_t i) { return nodes(self).FolderAt(i); }
int32_t treFileAt(ModuleData* self, int32_t folder, uint32_t i) { return nodes(self).FileAt(folder, i); }
// The index runs over files first, then subfolders: in a folder with 3 files, index 3 here is the
// same node as index 0 of 'Tden'.
int32_t treChildAt(ModuleData* self, int32_t folder, uint32_t i) { return nodes(self).Child(folder, i); }
// 'Tden'(folder, i): the i-th subfolder of folder (0: the root) in name order, 0 past the end.
int32_t treSubfolderAt(ModuleData* self, int32_t folder, uint32_t i) {
  TreeNodes& t = nodes(self);
  return t.SubfolderAt(folder != 0 ? folder : t.Root(), i);
}
// The pointer leads into the node space, so it must be fetched again after any call that can grow
// or shrink the space, such as an add.
uint8_t* treNodeBytes(ModuleData* self, int32_t ref) { return nodes(self).Node(ref); }
uint32_t treGetFlags(ModuleData* self, int32_t ref) { return nodes(self).Flags(ref); }
int treSetFlags(ModuleData* self, int32_t ref, uint32_t set, uint32_t clear) {
  // Checked here because SetFlags returns nothing by which a bad reference could be reported.
  if (!nodes(self).Valid(ref)) return kTreeBadRef;
  nodes(self).SetFlags(ref, set, clear);
  return 0;
}
int treFetch(ModuleData* self, int32_t ref, TreeNodeInfo* info) { return nodes(self).Fetch(ref, info); }
int32_t treAddFolder(ModuleData* self, int32_t parent, const TString* name, uint32_t idLo, uint32_t idHi) {
  if (!name) return Added(self, 0, kTreeBadRef);
  return TreeAddNode(self, parent, name->Str(), true, Wide(idLo, idHi));
}
uint64_t treNextId(ModuleData* self) { return nodes(self).NextIdentity(); }
// The handler of sel for the object, looked up once into *slot.
Handler Cached(ModuleData* self, Handler* slot, uint32_t sel) {
  // The slot is filled once and not refreshed, so a handler replaced after the first use goes
  // unnoticed. The slots belong to the object, so each object finds its own class's override.
  if (!*slot) *slot = FromWord<Handler>(self->send("LkUp"_fc, sel));
  return *slot;
}
// 'tadf' with -1 appends: the folder's files are sorted when next read.
int32_t treAddFile(ModuleData* self, int32_t parent, const TString* name, intptr_t mode) {
  if (!name) return Added(self, 0, kTreeBadRef);
  const Handler h = Cached(self, &trd(self)->idHandler, "Tnid"_fc);
  // When 'Tnid' is not overridden, the tree's counter is used directly without a call through the
  // handler. The identity is drawn before the add, so a failed add still uses one up.
  const uint64_t id = h == Hnd<treNextId> ? nodes(self).NextIdentity() : uint64_t(CallHandler(h, self, MsgWords().w));
  return TreeAddNode(self, parent, name->Str(), false, id, mode == -1);
}
// 'TnSz': a node's initial record size; a class with platform data answers more.
uint32_t treNodeSize(ModuleData*, int32_t sizeFlag, const TString* name, int32_t kind) {
  if (sizeFlag) return 0;
  // A name of 3 units takes 2 * (3 | 1) = 6 bytes, so the head is 66 + 6 = 72; a file then answers
  // 72 + 24 = 96 and a folder 72 + 44 = 116. A name of 2 units is padded to the same sizes. Kind 0
  // answers the head alone.
  const uint32_t head = treefmt::kName + TNSNameBytes(name ? uint32_t(name->Length()) : 0);
  return head + (kind > 0 ? treefmt::kFilePart : kind < 0 ? treefmt::kDirPart : 0);
}
// 'TSeX'(1) starts a batch: adds append and sorting waits; 'TSeX'(0) ends it.
int treBatch(ModuleData* self, int32_t on) {
  TreeNodes& t = nodes(self);
  const uint32_t flags = t.TopWord(treefmt::kTopFlags);
  // Only the batch bit changes; the other tree flags share this word and must be kept. The bit
  // does not count, so a single 'TSeX'(0) ends the batch however many times it was started.
  t.SetTopWord(treefmt::kTopFlags, on ? flags | treefmt::kTreeBatch : flags & ~treefmt::kTreeBatch);
  if (!on) t.SortPending();
  return 0;
}
// 'Tvtm': from now on appends keep same-named files of other storage positions.
int treVersions(ModuleData* self) {
  nodes(self).SetTopWord(treefmt::kTopFlags, nodes(self).TopWord(treefmt::kTopFlags) | treefmt::kTreeVersions);
  return 0;
}
// 'Tdds' / 'Tdfs': puts a folder's children back in name order.
int treSortFolder(ModuleData* self, int32_t folder) {
  // Folder references are below 0, so this turns away both 0 and files before the lookup.
  if (folder >= 0 || !nodes(self).Valid(folder)) return kTreeBadRef;
  nodes(self).SortFolder(folder);
  return 0;
}
int treFailure(ModuleData* self) { return trd(self)->failure; }
int treDelete(ModuleData* self, int32_t ref) { return nodes(self).Remove(ref); }
int32_t treByIdentity(ModuleData* self, uint32_t lo, uint32_t hi) { return nodes(self).ByIdentity(Wide(lo, hi)); }
int32_t treParentOfTop(ModuleData*) { return 0; }
// The 32-bit read at offset 76 also covers the 16-bit parent step at 78; the mask leaves just the
// separator.
uint32_t treSeparator(ModuleData* self) { return nodes(self).TopWord(treefmt::kTopSeparator) & 0xFFFF; }

int treRename(ModuleData* self, int32_t ref, const TString* name) {
  return name ? nodes(self).Rename(ref, name->Str()) : kTreeBadRef;
}
int treMove(ModuleData* self, int32_t ref, int32_t parent) { return nodes(self).Move(ref, parent); }
int32_t treAddRoot(ModuleData* self, const TString* name, const TTreeDate* date, uint32_t identity, uint32_t idLo,
                   uint32_t idHi) {
  // Preset so that a null name, which never reaches NewRoot, is reported as a bad reference.
  int code = kTreeBadRef;
  const int32_t r = name ? nodes(self).NewRoot(name->Str(), identity, &code) : 0;
  if (r != 0) {
    // The 32-bit identity argument became the node's identity; the pair idLo and idHi is its match
    // identity, a separate field.
    nodes(self).SetWide(r, treefmt::kMatchId, Wide(idLo, idHi));
    nodes(self).SetWide(r, treefmt::kDate, date ? date->value : 0);
  }
  return Added(self, r, code);
}

// Top and names.
int treTopFetch(ModuleData* self, TreeTopInfo** out) {
  if (!out) return kTreeBadRef;
  // A record is made only when the caller brings none, and then the caller owns it. This lets a
  // subclass pass in a larger record of its own and have the common fields filled here.
  if (!*out) *out = new TreeTopInfo;
  const TreeNodes& t = nodes(self);
  TreeTopInfo& top = **out;
  top.kind = t.TopWord(treefmt::kTopKind);
  top.volumeValue = t.TopWord(treefmt::kTopVolumeValue);
  top.volumeDate.value = t.TopWide(treefmt::kTopVolumeDate);
  top.snapshotDate.value = t.TopWide(treefmt::kTopSnapshotDate);
  top.volumeName = TString(t.GetString(kTreeVolumeName));
  return 0;
}
int treSetBackDate(ModuleData* self, const TTreeDate* date) {
  const uint64_t v = date ? date->value : 0;
  // One date serves as both the tree date and the snapshot date; null clears both. The volume date
  // is left as it is.
  nodes(self).SetTopWide(treefmt::kTopTreeDate, v);
  nodes(self).SetTopWide(treefmt::kTopSnapshotDate, v);
  return 0;
}
int treSetVolume(ModuleData* self, const TString* name, const TTreeDate* date, uint32_t valueLo, uint32_t) {
  // The date and value are written before the name, so kTreeNoRoom from here concerns the name
  // alone. A null name stores an empty one.
  nodes(self).SetTopWide(treefmt::kTopVolumeDate, date ? date->value : 0);
  nodes(self).SetTopWord(treefmt::kTopVolumeValue, valueLo);
  return nodes(self).SetString(kTreeVolumeName, name ? name->Str() : std::u16string());
}
// The keyed strings: get into a text, or set from one.
int treGetString(ModuleData* self, TString* out, uint32_t key) {
  // An absent key gives an empty text and still answers 0, so a caller cannot tell it from an
  // empty string.
  if (out) *out = TString(nodes(self).GetString(key));
  return 0;
}
int treSetString(ModuleData* self, const TString* text, uint32_t key) {
  return nodes(self).SetString(key, text ? text->Str() : std::u16string());
}
// Messages for one fixed string carry no key, so each key gets a handler of its own from this
// template.
template <uint32_t Key>
int treGetKeyed(ModuleData* self, TString* out) {
  return treGetString(self, out, Key);
}
template <uint32_t Key>
int treSetKeyed(ModuleData* self, const TString* text) {
  return treSetString(self, text, Key);
}
int treRootName(ModuleData* self, TString* out) {
  if (out) *out = TString(nodes(self).Name(nodes(self).Root()));
  return 0;
}
int treUIName(ModuleData* self, int32_t ref, TString* out) {
  // Sent as a message, not called directly, so that a class with its own 'Tgrn' also decides the
  // root's name here. Reference 0 stands for the root.
  if (ref == 0 || ref == nodes(self).Root()) return int(self->send("Tgrn"_fc, out));
  if (out) *out = TString(nodes(self).Name(ref));
  return 0;
}
int treSetRootPaths(ModuleData* self, const TString* root, const TString* system, const TString* parent, int32_t) {
  const std::u16string r = root ? root->Str() : std::u16string();
  // The root path is stored under two keys, because paths are built from either one depending on
  // their flags. The first failure stops the rest, and strings set before it stay set.
  int e = nodes(self).SetString(kTreeRootPath, r);
  if (e == 0) e = nodes(self).SetString(kTreeRawRootPath, r);
  if (e == 0) e = nodes(self).SetString("SysF"_fc, system ? system->Str() : std::u16string());
  if (e == 0) e = nodes(self).SetString("Prnt"_fc, parent ? parent->Str() : std::u16string());
  return e;
}

// Paths.
int32_t treFindPath(ModuleData* self, int32_t start, const char16_t* text, int32_t len, uint32_t lo, uint32_t hi) {
  // A negative length would turn into a huge size_t in the cast below. The answer 0 is the same as
  // for a path that is not found.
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
  // Without out no walk is made. With unit 4096, files of 1 and 5000 bytes count as 4096 + 8192 =
  // 12288.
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
  // A negative result is an error code; the number of removed subtrees is reduced to 0, so the
  // message answers only success or failure.
  return r < 0 ? r : 0;
}
int treTrim(ModuleData* self, uint32_t mask, uint32_t value) {
  TreeTrim(nodes(self), mask, value);
  return 0;
}
int treMarkRange(ModuleData* self, uint32_t startLo, uint32_t startHi, uint32_t endLo, uint32_t endHi, uint32_t set,
                 uint32_t clear) {
  // The end is exclusive: a file at position 100 with length 50 is marked by the range 149 to 200
  // but not by 150 to 200.
  TreeMarkRange(nodes(self), Wide(startLo, startHi), Wide(endLo, endHi), set, clear);
  return 0;
}

// Fills list (emptied first) with the nodes gathered: 0 or kErrNoMemory.
int FillList(RNList* list, const std::vector<int32_t>& refs) {
  // A missing list, or one that cannot be emptied, answers kTreeBadRef. When an entry cannot be
  // added later on, the list keeps those already put in.
  if (!list || !list->SetSize(0)) return kTreeBadRef;
  for (int32_t r : refs)
    if (list->Add(r) != 0) return kErrNoMemory;
  return 0;
}
int treGatherFiles(ModuleData* self, RNList* list, uint32_t mask, uint32_t value, uint32_t keyLo, uint32_t keyHi) {
  // The two key words form the storage position the files must have, 0 accepting any.
  return FillList(list, TreeGather(nodes(self), mask, value, kTreeFiles, Wide(keyLo, keyHi)));
}
int treGatherNodes(ModuleData* self, RNList* list, uint32_t mask, uint32_t value) {
  return FillList(list, TreeGather(nodes(self), mask, value, kTreeBoth, 0));
}
int treMarkBelow(ModuleData* self, int32_t folder, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear) {
  if (folder >= 0 || !nodes(self).Valid(folder)) return kTreeBadRef;
  TreeMarkBelow(nodes(self), folder, mask, value, set, clear);
  return 0;
}

void TreeClassBuild(ClassData* cls) {
  // A new message needs just a row here. One handler may serve several selectors, as treSortFolder
  // does for 'Tdds' and 'Tdfs', since it sorts files and subfolders alike.
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"Setu"_fc, Hnd<treSetup>},        {"Dspo"_fc, Hnd<treDispose>},      {"Tnew"_fc, Hnd<treNew>},
      {"Trst"_fc, Hnd<treReset>},        {"Tchg"_fc, Hnd<treChanged>},      {"Thcg"_fc, Hnd<treHasChanged>},
      {"Gsiz"_fc, Hnd<treSize>},         {"Tgcs"_fc, Hnd<treClassSig>},     {"Troo"_fc, Hnd<treRoot>},
      {"Tact"_fc, Hnd<treFolderCount>},  {"Taen"_fc, Hnd<treFolderAt>},     {"Tfen"_fc, Hnd<treFileAt>},
      {"Tcen"_fc, Hnd<treChildAt>},      {"Tden"_fc, Hnd<treSubfolderAt>},      {"Tgno"_fc, Hnd<treNodeBytes>},    {"Tgfg"_fc, Hnd<treGetFlags>},
      {"Tsfg"_fc, Hnd<treSetFlags>},     {"Tfet"_fc, Hnd<treFetch>},        {"Tadd"_fc, Hnd<treAddFolder>},
      {"tadf"_fc, Hnd<treAddFile>},      {"Tnid"_fc, Hnd<treNextId>},       {"Tfre"_fc, Hnd<treFailure>},
      {"Tdln"_fc, Hnd<treDelete>},       {"Tdrf"_fc, Hnd<treByIdentity>},   {"TGpp"_fc, Hnd<treParentOfTop>},
      {"TGps"_fc, Hnd<treSeparator>},    {"Tpth"_fc, Hnd<treFindPath>},     {"Tmph"_fc, Hnd<treMakePath>},
      {"Tall"_fc, Hnd<treAll>},          {"TCnt"_fc, Hnd<treCount>},        {"TSiz"_fc, Hnd<treSizeSum>},
      {"TCpy"_fc, Hnd<treCondCopy>},     {"TFCy"_fc, Hnd<treFileCopy>},     {"TFiF"_fc, Hnd<treFill>},
      {"Tsep"_fc, Hnd<treSpread>},       {"Tmrm"_fc, Hnd<treRemoveMarked>}, {"tdco"_fc, Hnd<treRemoveUnmarked>},
      {"Ttrm"_fc, Hnd<treTrim>},         {"Trmk"_fc, Hnd<treMarkRange>},    {"tndr"_fc, Hnd<treRename>},
      {"tmvn"_fc, Hnd<treMove>},         {"Tadr"_fc, Hnd<treAddRoot>},      {"Tpft"_fc, Hnd<treTopFetch>},
      {"TSBk"_fc, Hnd<treSetBackDate>},  {"Tset"_fc, Hnd<treSetVolume>},    {"tRGS"_fc, Hnd<treGetString>},
      {"tRSS"_fc, Hnd<treSetString>},    {"Tgrn"_fc, Hnd<treRootName>},     {"Tuin"_fc, Hnd<treUIName>},
      {"Tsrp"_fc, Hnd<treSetRootPaths>}, {"Tgre"_fc, Hnd<treGetKeyed<"Ownr"_fc>>},
      {"Tsre"_fc, Hnd<treSetKeyed<"Ownr"_fc>>}, {"Tgun"_fc, Hnd<treGetKeyed<"User"_fc>>},
      {"Tsun"_fc, Hnd<treSetKeyed<"User"_fc>>}, {"TRpa"_fc, Hnd<treGetKeyed<kTreeRawRootPath>>},
      {"TMdH"_fc, Hnd<treHold>},         {"TMdS"_fc, Hnd<treRelease>},
      {"Tghs"_fc, Hnd<treGatherFiles>},  {"TMLi"_fc, Hnd<treGatherNodes>},  {"TPFg"_fc, Hnd<treMarkBelow>},
      {"TnSz"_fc, Hnd<treNodeSize>},     {"TSeX"_fc, Hnd<treBatch>},        {"Tvtm"_fc, Hnd<treVersions>},
      {"Tdds"_fc, Hnd<treSortFolder>},   {"Tdfs"_fc, Hnd<treSortFolder>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
  TreeStoreDefine(cls);
  TreeFormsDefine(cls);
  TreeSelectDefine(cls);
  TreeExportDefine(cls);
  TreeFlaggedDefine(cls);
  TreeBrowseDefine(cls);
  TreePairsDefine(cls);
  TreeHashDefine(cls);
  TreeInfoDefine(cls);
}

void TreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tre"_fc, 0, sizeof(TreeData), TreeClassBuild, &gTreeClass);
}
void ResultTreeBootProc(ModuleData* boot, ClassData* parent) {
  // No slice and no build function: this class adds neither state nor handlers and works through
  // those of '@tre'.
  ModBootClass(boot, parent, "@gtr"_fc, 0, 0, nullptr, &gResultTreeClass);
}

ModuleData* gTreeBoot = MakeBoot("@roo"_fc, TreeBootProc);
ModuleData* gResultTreeBoot = MakeBoot("@tre"_fc, ResultTreeBootProc);
}  // namespace

// The slice is found by the tree class, not by the object's own, so it serves subclass objects as
// well. The object must be a tree; TreeOf is the one to use when that is not known.
TreeData* TreeDataOf(ModuleData* tree) { return SliceOf<TreeData>(tree, gTreeClass); }

TreeNodes* TreeOf(ModuleData* obj) {
  if (!obj) return nullptr;
  // Climbing the superclasses lets an object of any class derived from '@tre' pass; null and
  // objects of other classes give null.
  for (const ClassData* c = obj->cls; c; c = c->superclass)
    if (c == gTreeClass) return trd(obj)->nodes;
  return nullptr;
}

int32_t TreeAddNode(ModuleData* tree, int32_t parent, const std::u16string& name, bool folder, uint64_t identity,
                    bool append) {
  // Platform data: what the class's 'TnSz' asks beyond the library's record.
  uint32_t platform = 0;
  const Handler h = Cached(tree, &trd(tree)->sizeHandler, "TnSz"_fc);
  // With the library's own handler there is no platform data to ask for, so the call is skipped
  // and platform stays 0.
  if (h != Hnd<treNodeSize>) {
    TString text(name);
    const uint32_t size = uint32_t(CallHandler(h, tree, MsgWords(0, &text, folder ? -1 : 1).w));
    // The file part follows the layout the space now gives new records, so the difference below is
    // purely what the class wants on top.
    const uint32_t base = treefmt::kName + TNSNameBytes(uint32_t(name.size())) +
                          (folder ? treefmt::kDirPart : nodes(tree).NewFilePart());
    // For a file named with 3 units in the second layout the base is 66 + 6 + 24 = 96: an answer
    // of 120 gives 24 bytes of platform data. An answer at or below the base gives 0, where the
    // unsigned subtraction would otherwise wrap.
    platform = size > base ? size - base : 0;
  }
  int code = kTreeBadRef;
  const int32_t r = nodes(tree).Add(parent, name, folder, identity, platform, &code, append);
  return Added(tree, r, code);
}
TreeNodes* TreeNodeSpace(ModuleData* tree) { return trd(tree)->nodes; }
