// '@MXF' MacXfi: the Mac volumes' restore stage.
#include <memory>
#include <new>
#include <set>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/mactree.h"
#include "hfsdisk/macxstage.h"
#include "mover/blocks.h"
#include "mover/xfile.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "tree/tree.h"

// Carries out a restore to a Mac volume: makes folders, sets file and folder information and makes
// links, on top of the generic '@XFI' sink. Set-up stores the executor's request, and later
// handlers reach the destination volume through it. A folder made on the volume is matched with a
// node of the destination tree. mxfiDirDone may then note that node, and mxfiVolDmpDSet looks it
// up to decide whether the Finder layout survives. The build handlers copy a tree node's
// information into the records that the volume calls take.
ClassData* gMacXfiClass = nullptr;

namespace {

constexpr unsigned kLogEngine5 = 0x505;
constexpr uint32_t kNodeLocked = 0x100;       // node information flag
constexpr uint16_t kFinderLayoutBits = 0x0101;  // Finder flags cleared with the location
constexpr uint64_t kRootId = 2;

// The stage's state. Used on the execution thread only.
struct MacXfiData {
  EngineRetrieveBlock* request = nullptr;  // the executor's, for the stage's life
  ModuleData* tree = nullptr;              // the destination tree, or none
  uint64_t top = 0;                        // the volume's top folder
  int32_t resetIcons = 0;
  std::set<int32_t> keepLayout;  // nodes of folders made with their parent in this run
};

MacXfiData* fd(ModuleData* self) { return SliceOf<MacXfiData>(self, gMacXfiClass); }
ModuleData* Volume(MacXfiData* d) { return d->request->destination; }
// The identity travels as two 32-bit words, low half first: 0x100000005 goes as 5 and 1. An answer
// of 0 covers both a missing tree and an identity that was not found.
int32_t ByIdentity(ModuleData* tree, uint64_t id) {
  return tree ? int32_t(tree->send("Tdrf"_fc, uint32_t(id), uint32_t(id >> 32))) : 0;
}
int32_t Option(ModuleData* execution, uint32_t key) {
  int32_t value = 0;
  if (!execution || execution->send("ExGO"_fc, key, "OSht"_fc, &value) != 0) return 0;
  return value;
}

intptr_t mxfiSetup(ModuleData* self, EngineRetrieveBlock* request) {
  // The data is constructed and marked before anything can fail, so mxfiDispose destroys it even
  // after a failed set-up.
  MacXfiData* d = new (fd(self)) MacXfiData();
  SliceState(self, gMacXfiClass) = kSliceSetUp;
  d->request = request;
  d->tree = request->destinationTree;
  HfsDiskInfo info;
  const int got = int(Volume(d)->send("VGIn"_fc, &info));
  int32_t topNode = 0;
  if (got == 0) {
    d->top = MacTopFolder(info);
    topNode = ByIdentity(d->tree, d->top);
    if (!topNode && d->tree) DebugLogf(kLogEngine5, "mxfiSetup: the top folder is not in the destination tree");
  }
  // The base is set up even when the volume gave no information; top and topNode are then 0. Its
  // failure is answered ahead of the volume's.
  if (const int base = int(gMacXfiClass->pass("Setu"_fc, request, d->top, topNode))) return base;
  if (got) return got;
  d->resetIcons = Option(request->execution, "RIcn"_fc);
  return 0;
}

intptr_t mxfiDispose(ModuleData* self) {
  if (SliceState(self, gMacXfiClass) & kSliceSetUp) {
    fd(self)->~MacXfiData();
    SliceState(self, gMacXfiClass) |= kSliceTornDown;
  }
  return gMacXfiClass->pass("Dspo"_fc);
}

// One body serves three volume selectors that take the same arguments. outId and outNode must be
// valid pointers, while made may be null.
template <uint32_t Sel>
intptr_t mxfiVolDmpDo(ModuleData* self, intptr_t hasParent, uint64_t parent, const TString* name, uint64_t* outId,
                      int32_t* made, int32_t* outNode) {
  MacXfiData* d = fd(self);
  *outId = 0;
  int32_t word = 0;
  const int r = int(Volume(d)->send(Sel, uint32_t(parent), uint32_t(parent >> 32), name, outId, &word));
  // For VDDU the volume's word tells whether the folder was made; the other two count as made
  // whatever the word holds.
  if (made) *made = Sel == "VDDU"_fc ? word : 1;
  if (r) {
    *outId = 0;
    *outNode = 0;
    if (made) *made = 0;
    return r;
  }
  *outNode = ByIdentity(d->tree, *outId);
  if (*outNode || !d->tree) return 0;
  const int32_t above = hasParent ? ByIdentity(d->tree, parent) : int32_t(d->tree->send("Troo"_fc));
  *outNode = int32_t(d->tree->send("Tadd"_fc, above, name, uint32_t(*outId), uint32_t(*outId >> 32)));
  // The folder exists on the volume by now, so a failed addition is only logged and the call
  // answers 0 with node 0.
  if (!*outNode) DebugLogf(kLogEngine5, "mxfiVolDmpDo: can't add the folder to the tree");
  return 0;
}

intptr_t mxfiVolDmpDSet(ModuleData* self, int32_t node, uint64_t id, MacFsNode* info) {
  MacXfiData* d = fd(self);
  VMacDirBody& dir = info->node.dir;
  // resetIcons needs no test here: mxfiDirDone notes no nodes while it is on. For a folder to keep
  // its layout, mxfiDirDone must have run for its node first.
  const bool keep = id != kRootId && d->keepLayout.count(node) != 0;
  if (!keep) {
    std::memset(dir.data.location, 0, sizeof dir.data.location);
    // Flags of 0x0501 become 0x0400: the two layout bits go and the others stay.
    dir.data.finderFlags &= uint16_t(~kFinderLayoutBits);
  }
  const int32_t set = id == kRootId || id == d->top ? 0 : 1;
  info->result = int32_t(Volume(d)->send("VDDS"_fc, uint32_t(id), uint32_t(id >> 32), info, set));
  // A failure that does not end the run is left in info->result, where the caller has to look for
  // it.
  return mvolFileFatal(info->result) ? info->result : 0;
}

intptr_t mxfiVolDmpDInfo(ModuleData* self, int32_t, uint64_t id, MacFsNode* info) {
  info->reference = id;
  return Volume(fd(self))->send("VDDI"_fc, uint32_t(id), uint32_t(id >> 32), info);
}

intptr_t mxfiVolDmpDClear(ModuleData* self, int32_t, uint64_t id) {
  return Volume(fd(self))->send("VDDC"_fc, uint32_t(id), uint32_t(id >> 32));
}

intptr_t mxfiVolDmpFSet(ModuleData* self, int32_t, uint64_t parent, MacFsNode* info, intptr_t) {
  ModuleData* volume = Volume(fd(self));
  // The volume is asked first whether it has this selector; without it the call succeeds with
  // nothing set.
  if (!volume->send("LkUp"_fc, "VDFS"_fc)) return 0;
  return volume->send("VDFS"_fc, uint32_t(parent), uint32_t(parent >> 32), info, 0);
}

intptr_t mxfiVolDmpLink(ModuleData* self, MacFsItem* source, MacFsNode* info) {
  ModuleData* volume = Volume(fd(self));
  if (!volume->send("LkUp"_fc, "VuLk"_fc)) return 0;
  return volume->send("VuLk"_fc, source, info);
}

// Fills the record as a file when word 8 is above 0, otherwise as a folder. When the node has no
// Hfs information, the fields copied from it keep what the record held, so a reused record must be
// reset first.
intptr_t mxfiBuildNI(ModuleData* self, MacFsNode* n, TreeNodeInfo* c, intptr_t) {
  MacXfiData* d = fd(self);
  VMacNodeInfo& out = n->node;
  const int32_t ref = int32_t(c->words[8]);
  if (ref > 0) {
    VMacFileBody& f = out.file;
    const HfsFileInfo* h = HfsFileOf(c);
    f.attributes = (c->words[2] & kNodeLocked) ? 1 : 0;
    if (h) {
      HfsFileNodeData& x = f.data;
      x.created = h->created;
      x.extra = h->extra;
      x.accessed = h->accessed;
      x.rsrcSize = h->rsrcSize;
      x.owner = h->owner;
      x.group = h->group;
      x.mode = h->mode;
      x.device = h->device;
      x.creator = h->creator;
      x.type = h->type;
      x.finderFlags = h->finderFlags;
      std::memcpy(x.location, h->location, sizeof x.location);
      std::memcpy(x.extFinder, h->extFinder, sizeof x.extFinder);
      // A nonzero word2 gives files the session date as their modification date; folders below
      // keep their own.
      x.modified = d->request->word2 ? d->request->sessionDate.ToMacDateTime() : h->modified;
      f.dataSize = h->size;
    }
    // This comes after the copies, which would bring the location and flags back. Folders are
    // cleared in mxfiVolDmpDSet instead.
    if (d->resetIcons) {
      std::memset(f.data.location, 0, sizeof f.data.location);
      f.data.finderFlags &= uint16_t(~kFinderLayoutBits);
    }
  } else {
    VMacDirBody& f = out.dir;
    f.attributes = int32_t(c->words[1]) | macwire::kAttrFolder;
    if (const HfsDirInfo* h = HfsDirOf(c)) {
      HfsDirNodeData& x = f.data;
      x.created = h->created;
      x.extra = h->extra;
      x.modified = h->modified;
      x.accessed = h->accessed;
      x.owner = h->owner;
      x.group = h->group;
      x.mode = h->mode;
      x.device = h->device;
      std::memcpy(x.window, h->window, sizeof x.window);
      x.finderFlags = h->finderFlags;
      std::memcpy(x.location, h->location, sizeof x.location);
      x.view = h->view;
      std::memcpy(x.extFinder, h->extFinder, sizeof x.extFinder);
    }
  }
  out.name = c->name;
  return 0;
}

intptr_t mxfiGetNIName(ModuleData*, const MacFsNode* n, TString* out) {
  *out = n->node.name;
  return 0;
}
intptr_t mxfiGetFSName(ModuleData*, const MacFsItem* item, TString* out) {
  *out = item->file.name;
  return 0;
}
intptr_t mxfiResetNI(ModuleData*, MacFsNode* n) {
  *n = MacFsNode();
  return 0;
}
intptr_t mxfiResetFS(ModuleData*, MacFsItem* item) {
  *item = MacFsItem();
  return 0;
}
// Answers 0 when memory runs out. The cast comes before the pointer turns into a word, because
// mxfiFreeNI takes that word back as an XfiFolderInfo pointer.
intptr_t mxfiAllocNI(ModuleData*) { return ToWord(static_cast<XfiFolderInfo*>(new (std::nothrow) MacFsNode)); }
intptr_t mxfiAllocFS(ModuleData*) { return ToWord(static_cast<XfiFileSpec*>(new (std::nothrow) MacFsItem)); }
intptr_t mxfiFreeNI(ModuleData*, XfiFolderInfo* n) {
  delete n;
  return 0;
}
intptr_t mxfiFreeFS(ModuleData*, XfiFileSpec* item) {
  delete item;
  return 0;
}

// A node without Hfs information yields mode 0 and resource length 0. item->flags must be set
// before this call: flags 3 gives byte10 1, flags 2 gives 0.
intptr_t mxfiBuildFS(ModuleData*, MacFsItem* item, intptr_t, TreeNodeInfo* c) {
  VMacFileData& f = item->file;
  const HfsFileInfo* h = HfsFileOf(c);
  f.mode = uint16_t(h ? h->mode : 0);
  f.w18 = 0;
  f.byte10 = (item->flags & 1) ? 1 : 0;
  f.rsrcLength = h ? h->rsrcSize : 0;
  f.name = c->name;
  return 0;
}

intptr_t mxfiDirDone(ModuleData* self, intptr_t made, intptr_t parentMade, XfiDirSessPair* pair) {
  MacXfiData* d = fd(self);
  // A new folder inside one that already existed is not noted, so its layout is cleared later.
  if (made && parentMade && !d->resetIcons && pair) d->keepLayout.insert(pair->node);
  return 0;
}

void MacXfiClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mxfiSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mxfiDispose>);
  ModDefine(cls, "Xfdn"_fc, Hnd<mxfiVolDmpDo<"VDDN"_fc>>);
  ModDefine(cls, "Xfdr"_fc, Hnd<mxfiVolDmpDo<"VDDR"_fc>>);
  ModDefine(cls, "Xfdu"_fc, Hnd<mxfiVolDmpDo<"VDDU"_fc>>);
  ModDefine(cls, "Xfds"_fc, Hnd<mxfiVolDmpDSet>);
  ModDefine(cls, "Xfdi"_fc, Hnd<mxfiVolDmpDInfo>);
  ModDefine(cls, "Xfdc"_fc, Hnd<mxfiVolDmpDClear>);
  ModDefine(cls, "Xfdf"_fc, Hnd<mxfiVolDmpFSet>);
  ModDefine(cls, "Xfdl"_fc, Hnd<mxfiVolDmpLink>);
  ModDefine(cls, "Xfbn"_fc, Hnd<mxfiBuildNI>);
  ModDefine(cls, "Xfnn"_fc, Hnd<mxfiGetNIName>);
  ModDefine(cls, "Xfna"_fc, Hnd<mxfiGetFSName>);
  ModDefine(cls, "Xfrn"_fc, Hnd<mxfiResetNI>);
  ModDefine(cls, "Xfrf"_fc, Hnd<mxfiResetFS>);
  ModDefine(cls, "Xfan"_fc, Hnd<mxfiAllocNI>);
  ModDefine(cls, "Xfaf"_fc, Hnd<mxfiAllocFS>);
  ModDefine(cls, "Xffn"_fc, Hnd<mxfiFreeNI>);
  ModDefine(cls, "Xfff"_fc, Hnd<mxfiFreeFS>);
  ModDefine(cls, "Xfbf"_fc, Hnd<mxfiBuildFS>);
  ModDefine(cls, "Xfdd"_fc, Hnd<mxfiDirDone>);
}

void MacXfiBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kMacFileStageSig, 0, sizeof(MacXfiData), MacXfiClassBuild, &gMacXfiClass);
}

ModuleData* gMacXfiBoot = MakeBoot("@XFI"_fc, MacXfiBootProc);

}  // namespace
