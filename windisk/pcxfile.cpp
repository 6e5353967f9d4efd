// '@PXF': the PC volumes' restore stage.
#include "windisk/pcxfile.h"

#include <memory>
#include <new>

#include "hostio/errmap.h"
#include "hostio/fsnode.h"
#include "hostio/runtime.h"
#include "mover/blocks.h"
#include "mover/sinkstream.h"
#include "mover/xfile.h"
#include "spine/debuglog.h"
#include "tree/tree.h"
#include "windisk/pcfsitem.h"
#include "windisk/pcstage.h"
#include "windisk/pcvtop.h"
#include "windisk/windisk.h"

// Turns the base stage's restore decisions into requests to a PC volume and keeps the destination
// tree matching the folders made. Setup has to succeed first: it finds the volume's root folder in
// that tree and leaves the tree pointer, options and node buffer that later handlers use. Folder
// handlers resolve an identity through the tree to a folder on the volume and send the volume's
// own selector; a folder newly made is added to the tree so that items below it can be resolved
// later. The remaining handlers allocate, fill, name, reset and free the records the base passes
// in. The node buffer is shared, so a successful fetch replaces its contents.
ClassData* gPcFsXfiClass = nullptr;

using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

constexpr int kNoMemory = -625;
constexpr int kNotFound = -1101;
constexpr unsigned kLogEngine5 = 0x505;
constexpr uint32_t kAttrArchive = 0x20, kAttrDirectory = 0x10;
constexpr uint32_t kSelected = 0x02;

// The stage's options and records. Used on the execution thread only.
struct PcFsXfiData {
  EngineRetrieveBlock* request = nullptr;  // the executor's, for the stage's life
  ModuleData* tree = nullptr;              // the destination tree
  int32_t keepArchive = 1;
  int32_t noSecurity = 0;
  int32_t network = 0;
  std::unique_ptr<TreeNodeInfo> node;  // the destination root, then any folder fetched
};

PcFsXfiData* pd(ModuleData* self) { return SliceOf<PcFsXfiData>(self, gPcFsXfiClass); }

uint64_t IdentityOf(const TreeNodeInfo& n) { return n.words[4] | uint64_t(n.words[5]) << 32; }
// The reverse of IdentityOf: the 64-bit identity goes out as its low and then its high 32 bits, so
// 0x100000002 is sent as 2 and 1.
int32_t ByIdentity(ModuleData* tree, uint64_t id) {
  return int32_t(tree->send("Tdrf"_fc, uint32_t(id), uint32_t(id >> 32)));
}
// The child of folder named name in tree, or 0.
int32_t ChildNamed(ModuleData* tree, int32_t folder, const TString& name) {
  return int32_t(tree->send("Tpth"_fc, folder, name.GetBuffer(), int32_t(name.Length()), 0, 0));
}

// The volume's folder of a (node, identity) pair: node 0 is the destination's root.
TPCFolderLoc FolderOf(PcFsXfiData* d, int32_t node, uint64_t id) {
  // The node is tested only for zero; the place itself comes from the identity.
  return PcStageFolder(d->tree, node ? ByIdentity(d->tree, id) : 0);
}

// A duplicate between local volumes: each selected file the run leaves as it stands
// (in the selection, not in the source stage's tree) is held for the links of its
// source that the run writes ('VDHl'). 0, or the code of a selection not listed.
int HoldKeptFiles(PcFsXfiData* d) {
  EngineRetrieveBlock* q = d->request;
  ModuleData* source = q->source;
  // These are conditions for having anything to do, not errors. 'LkUp' asks whether the
  // destination handles 'VDHl' before any file is listed.
  if (q->operation != kOpVolumeToVolume || !q->markedTree || !d->tree || !source ||
      !q->destination->send("LkUp"_fc, "VDHl"_fc))
    return 0;
  hostio::PcFsVolInfo info;
  // A remote source, or one that gives no information, also means that nothing is held, and the
  // run goes on.
  if (source->send("VGIn"_fc, &info) || (info.m_volFlags & kVolFlagRemote)) return 0;
  RNList files;
  // Failing to list the selection is the one failure passed back, and it makes pxfiSetup fail.
  if (const int r = int(q->tree->send("Tghs"_fc, &files, kSelected, kSelected, 0, 0))) return r;
  for (int32_t i = 0; i < files.Count(); ++i) {
    const int32_t node = files.Enum(i);
    const int32_t held = int32_t(q->items.Lookup(node));
    // Lookup turns the source node into its destination node, with 0 for none. A file marked as
    // selected in markedTree is skipped because the run writes it itself.
    if (!held || (q->markedTree->send("Tgfg"_fc, node) & kSelected)) continue;
    const TPCString fromPath = PcText(PcStagePath(q->tree, node)), toPath = PcText(PcStagePath(d->tree, held));
    hostio::TPCFileLoc from, to;
    from.SetPath(&fromPath);
    to.SetPath(&toPath);
    // One that cannot be held leaves its source's other links copies.
    if (const int r = int(q->destination->send("VDHl"_fc, &from, &to)))
      DebugLogf(kLogEngine5, "pxfiSetup: %s not held, %E", &toPath, intptr_t(r));
  }
  return 0;
}

intptr_t pxfiSetup(ModuleData* self, EngineRetrieveBlock* request) {
  PcFsXfiData* d = new (pd(self)) PcFsXfiData();
  SliceState(self, gPcFsXfiClass) = kSliceSetUp;
  d->request = request;
  d->tree = request->destinationTree;
  ModuleData* volume = request->destination;
  hostio::PcFsVolInfo info;
  int r = int(volume->send("VGIn"_fc, &info));
  d->network = (info.m_volFlags & kVolFlagRemote) ? 1 : 0;
  ModuleData* execution = request->execution;
  d->keepArchive = request->operation == kOpRestore ? PcStageOption(execution, "NT7 "_fc) : 1;
  d->noSecurity = request->operation == kOpVolumeToVolume ? PcStageOption(execution, "NT5 "_fc) : 0;
  int32_t root = 0;
  uint64_t rootId = 0;
  if (!r && d->tree) {
    d->node.reset(FromWord<TreeNodeInfo*>(d->tree->send("TnAl"_fc)));
    const TString path = Text(info.m_rootFolder.Path());
    // An answer of 0 can mean the tree's own root or a path not found. Comparing the path with
    // that of node 0 below tells the two apart.
    root = int32_t(d->tree->send("Tpth"_fc, 0, path.GetBuffer(), int32_t(path.Length()), 0, 0));
    if (!d->node) {
      r = kNoMemory;
    } else if (!root && !(path == PcStagePath(d->tree, 0))) {
      // Every file would go nowhere: the run cannot go on.
      r = kNotFound;
      // The report needs an execution, but the failure code is returned with or without one.
      const TString text(kPcStageTextGroup, "DrNF"_fc);
      if (execution) execution->send("EnEf"_fc, 3, &text, &path);
    } else if ((r = int(d->tree->send("Tfet"_fc, root, d->node.get()))) == 0) {
      rootId = IdentityOf(*d->node);
    }
  } else if (!r) {
    // With no destination tree no folder could be resolved, so this is answered like a missing
    // root.
    r = kNotFound;
  }
  // The base is set up only when the volume answered and its root was found; a failure up to here
  // returns before 'Setu' is passed on.
  if (r) {
    request->destinationState = 1;
    return r;
  }
  if (const int base = int(gPcFsXfiClass->pass("Setu"_fc, request, rootId, root))) {
    request->destinationState = 1;
    return base;
  }
  // This comes last so that a setup which fails earlier leaves no file held on the volume.
  if (const int r = HoldKeptFiles(d)) {
    request->destinationState = 1;
    return r;
  }
  return 0;
}

intptr_t pxfiDispose(ModuleData* self) {
  // The destructor may run only on an object that pxfiSetup built; the base gets 'Dspo' either
  // way.
  if (SliceState(self, gPcFsXfiClass) & kSliceSetUp) {
    pd(self)->~PcFsXfiData();
    SliceState(self, gPcFsXfiClass) |= kSliceTornDown;
  }
  return gPcFsXfiClass->pass("Dspo"_fc);
}

// Makes, replaces or reuses a folder with the volume's selector sel.
template <uint32_t Sel>
intptr_t pxfiDmpDo(ModuleData* self, intptr_t hasParent, uint64_t parentId, const TString* name, uint64_t* outId,
                   int32_t* created, int32_t* outNode) {
  PcFsXfiData* d = pd(self);
  // Without a known parent the folder is made under the tree's root and parentId is ignored.
  const int32_t parent = hasParent ? ByIdentity(d->tree, parentId) : int32_t(d->tree->send("Troo"_fc));
  const TPCFolderLoc folder = PcStageFolder(d->tree, parent);
  const TPCString wanted = PcText(*name);
  TPCFolderLoc made;
  *created = 1;  // a new or replaced folder; 'VDDU' says
  const int r = int(d->request->destination->send(Sel, &folder, &wanted, &made, created));
  *outId = 0;
  *outNode = 0;
  if (r) {
    *created = 0;
    return r;
  }
  // The volume may have made it under another name.
  TPCString madeName;
  // The tree is searched by the name the volume answered with. If "Reports" was asked for and
  // "REPORTS" was made, the tree must hold "REPORTS" or later paths would not fit the volume.
  made.GetName(&madeName);
  const TString got = Text(madeName);
  // A folder already in the tree keeps its node and identity; adding it again would give one
  // folder two nodes.
  if (const int32_t child = ChildNamed(d->tree, parent, got)) {
    if (int f = int(d->tree->send("Tfet"_fc, child, d->node.get()))) return f;
    *outNode = child;
    *outId = IdentityOf(*d->node);
    return 0;
  }
  // The new number is widened with its sign, the same on 32-bit and 64-bit builds: -2 becomes
  // 0xFFFFFFFFFFFFFFFE and is added as the words 0xFFFFFFFE and 0xFFFFFFFF.
  const uint64_t id = uint64_t(int64_t(intptr_t(d->tree->send("Tnid"_fc))));
  const int32_t added = int32_t(d->tree->send("Tadd"_fc, parent, &got, uint32_t(id), uint32_t(id >> 32)));
  if (!added) {
    DebugLogf(kLogEngine5, "pxfiDmpDo: can't add directory to the tree");
    return kNoMemory;
  }
  *outNode = added;
  *outId = id;
  return 0;
}

intptr_t pxfiDSet(ModuleData* self, int32_t node, uint64_t id, PcFsNode* info) {
  PcFsXfiData* d = pd(self);
  TPCFolderLoc folder = FolderOf(d, node, id);
  // The volume's answer is always kept in the record. Only a fatal one is returned, so a lesser
  // failure does not stop the caller but can still be read there.
  info->result = int32_t(d->request->destination->send("VDDS"_fc, &folder, &info->file.m_info));
  return hostio::FileFatal(info->result) ? info->result : 0;
}

intptr_t pxfiDInfo(ModuleData* self, int32_t node, uint64_t id, PcFsNode* info) {
  PcFsXfiData* d = pd(self);
  const TPCFolderLoc folder = FolderOf(d, node, id);
  info->reference = id;
  // The parent identity stays 0 for the root, for a folder with no parent node, and when the
  // parent cannot be fetched.
  info->parent = 0;
  const int32_t at = node ? ByIdentity(d->tree, id) : 0;
  const int32_t above = at ? SinkParent(d->tree, at) : 0;
  if (above && !d->tree->send("Tfet"_fc, above, d->node.get())) info->parent = IdentityOf(*d->node);
  return d->request->destination->send("VDDI"_fc, &folder, &info->file.m_info);
}

intptr_t pxfiDClear(ModuleData* self, int32_t node, uint64_t id) {
  PcFsXfiData* d = pd(self);
  TPCFolderLoc folder = FolderOf(d, node, id);
  return d->request->destination->send("VDDC"_fc, &folder);
}

intptr_t pxfiFSet(ModuleData* self, int32_t node, uint64_t id, PcFsNode* info, intptr_t flag) {
  PcFsXfiData* d = pd(self);
  const TPCFolderLoc folder = FolderOf(d, node, id);
  // Unlike pxfiDSet, this returns the volume's answer unfiltered and does not store it in the
  // record.
  return d->request->destination->send("VDFS"_fc, &folder, &info->file, flag);
}

intptr_t pxfiLink(ModuleData* self, PcFsItem* source, PcFsNode* info) {
  ModuleData* volume = pd(self)->request->destination;
  if (!volume->send("LkUp"_fc, "VuLk"_fc)) return 0;
  return volume->send("VuLk"_fc, source, info);
}

// A null file part gives a null pointer, so pxfiBuildNI tests c->file before it reads the times
// through this.
const VFatFileInfo* FileTimes(const TreeNodeInfo* c) { return static_cast<const VFatFileInfo*>(c->file); }

intptr_t pxfiBuildNI(ModuleData* self, PcFsNode* n, const TreeNodeInfo* c, intptr_t file) {
  PcFsXfiData* d = pd(self);
  hostio::VPcFsNodeInfo& info = n->file.m_info;
  info.m_name = PcText(c->name);
  // With keepArchive 0, a read-only file with attributes 0x01 is written with 0x21; otherwise the
  // catalog's bits go through unchanged.
  info.m_attributes = c->words[1] | (d->keepArchive ? 0 : kAttrArchive);
  // A folder's times are its folder part's: a folder converted from another platform's
  // tree may carry no directory attribute.
  if (!file || (info.m_attributes & kAttrDirectory) || !c->file) {
    const PcNodeTimes t = c->dir ? static_cast<const VFatDirInfo*>(c->dir)->times : PcNodeTimes{};
    info.m_created = t.creation, info.m_modified = t.lastWrite, info.m_accessed = t.lastAccess;
  } else {
    const PcNodeTimes& t = FileTimes(c)->times;
    info.m_created = t.creation;
    // A nonzero word2 replaces only the last-write time with the session date; creation and access
    // times still come from the catalog.
    info.m_modified = d->request->word2 ? d->request->sessionDate.ToFileTime() : t.lastWrite;
    info.m_accessed = t.lastAccess;
    info.m_size1 = info.m_size2 = c->file->size;
  }
  // The compare stage rounds creation times down the same way under the same conditions, so a time
  // ending in :13 and stored as :12 does not show up there as a difference.
  if (d->network && !hostio::IsNT()) info.m_created = PcTruncToEvenSecs(info.m_created);
  // The record's reference must already hold the identity of the folder the item goes into.
  info.m_parFolder = PcStageFolder(d->tree, ByIdentity(d->tree, n->reference));
  return 0;
}

intptr_t pxfiGetNIName(ModuleData*, const PcFsNode* n, TString* out) {
  *out = Text(n->file.m_info.m_name);
  return 0;
}
intptr_t pxfiResetNI(ModuleData*, PcFsNode* n) {
  *n = PcFsNode();
  return 0;
}
// The pointer is converted to its base type before it becomes a word, because pxfiFreeNI takes the
// word back as that base type.
intptr_t pxfiAllocNI(ModuleData*) { return ToWord(static_cast<XfiFolderInfo*>(new (std::nothrow) PcFsNode)); }
intptr_t pxfiFreeNI(ModuleData*, XfiFolderInfo* n) {
  // Deleting through the base type relies on its virtual destructor to destroy the whole PcFsNode;
  // a null pointer is allowed.
  delete n;
  return 0;
}

intptr_t pxfiBuildFS(ModuleData* self, PcFsItem* item, intptr_t, const TreeNodeInfo* c) {
  PcFsXfiData* d = pd(self);
  if (d->noSecurity && !(item->flags & (kPcItemDataOnly | kPcItemMacStreams))) item->flags |= kPcItemNoSecurity;
  item->name = PcText(c->name);
  // The base's two raw replace words are copied into the fields that the PC item has for them.
  item->replaceAction = int32_t(item->replaceWordA);
  item->dateRule = int32_t(item->replaceWordB);
  const int32_t folder = ByIdentity(d->tree, item->folderId);
  if (!folder && item->folderId != IdentityOf(*d->node)) {
    // The volume is given no folder: it fails the item, which the base reports.
    DebugLogf(kLogEngine5, "Assertion failed: windisk/pc_xfile: no folder of identity %d", intptr_t(item->folderId));
    item->folder.Reset();
    return 0;
  }
  // A negative item number stands for the folder itself, so "." replaces the catalog name set
  // above.
  if (item->item < 0) item->name = TPCString(u".");
  item->folder = PcStageFolder(d->tree, folder);
  return 0;
}

intptr_t pxfiGetFSName(ModuleData*, const PcFsItem* item, TString* out) {
  *out = Text(item->name);
  return 0;
}
intptr_t pxfiResetFS(ModuleData*, PcFsItem* item) {
  *item = PcFsItem();
  return 0;
}
intptr_t pxfiAllocFS(ModuleData*) { return ToWord(static_cast<XfiFileSpec*>(new (std::nothrow) PcFsItem)); }
intptr_t pxfiFreeFS(ModuleData*, XfiFileSpec* item) {
  delete item;
  return 0;
}

void PcFsXfiClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pxfiSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pxfiDispose>);
  // The three folder selectors share one body and differ only in the selector sent to the volume.
  ModDefine(cls, "Xfdn"_fc, Hnd<pxfiDmpDo<"VDDN"_fc>>);
  ModDefine(cls, "Xfdr"_fc, Hnd<pxfiDmpDo<"VDDR"_fc>>);
  ModDefine(cls, "Xfdu"_fc, Hnd<pxfiDmpDo<"VDDU"_fc>>);
  ModDefine(cls, "Xfds"_fc, Hnd<pxfiDSet>);
  ModDefine(cls, "Xfdi"_fc, Hnd<pxfiDInfo>);
  ModDefine(cls, "Xfdc"_fc, Hnd<pxfiDClear>);
  ModDefine(cls, "Xfdf"_fc, Hnd<pxfiFSet>);
  ModDefine(cls, "Xfdl"_fc, Hnd<pxfiLink>);
  ModDefine(cls, "Xfbn"_fc, Hnd<pxfiBuildNI>);
  ModDefine(cls, "Xfnn"_fc, Hnd<pxfiGetNIName>);
  ModDefine(cls, "Xfrn"_fc, Hnd<pxfiResetNI>);
  ModDefine(cls, "Xfan"_fc, Hnd<pxfiAllocNI>);
  ModDefine(cls, "Xffn"_fc, Hnd<pxfiFreeNI>);
  ModDefine(cls, "Xfbf"_fc, Hnd<pxfiBuildFS>);
  ModDefine(cls, "Xfna"_fc, Hnd<pxfiGetFSName>);
  ModDefine(cls, "Xfrf"_fc, Hnd<pxfiResetFS>);
  ModDefine(cls, "Xfaf"_fc, Hnd<pxfiAllocFS>);
  ModDefine(cls, "Xfff"_fc, Hnd<pxfiFreeFS>);
}

void PcFsXfiBootProc(ModuleData* boot, ClassData* parent) {
  // The slice must be as large as PcFsXfiData, the type pxfiSetup builds in it.
  ModBootClass(boot, parent, kPcRestoreStageSig, 0, sizeof(PcFsXfiData), PcFsXfiClassBuild, &gPcFsXfiClass);
}

ModuleData* gPcFsXfiBoot = MakeBoot("@XFI"_fc, PcFsXfiBootProc);

}  // namespace
