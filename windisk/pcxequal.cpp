// '@PXE': the PC volumes' compare stage.
#include "windisk/pcxequal.h"

#include <memory>
#include <new>

#include "hostio/fsnode.h"
#include "hostio/runtime.h"
#include "mover/blocks.h"
#include "mover/xequal.h"
#include "spine/debuglog.h"
#include "tree/tree.h"
#include "windisk/pcfsitem.h"
#include "windisk/pcstage.h"
#include "windisk/pcvtop.h"

// Compares catalog nodes with what stands on a PC volume by answering the selectors of the base
// stage. Setup builds the slice data, learns whether the volume is remote, and gives the base a
// root identity and a transfer item; the other handlers rely on the request, flags and node buffer
// it stored. Folder searches and item fills turn a catalog node into a volume path, dates are
// judged before the size goes to the base, and a stream found different is reported with its
// offset. The node buffer is shared, so a successful fetch replaces the node held before.
ClassData* gPcFsXeqClass = nullptr;

using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::VPcFsFileInfo;

namespace {

constexpr int kNoMemory = -625;
constexpr unsigned kLogVols5 = 0x605;
constexpr int kDifferenceClass = 1;
constexpr uint32_t kDifferent = 1;  // the item's state: its data differs
constexpr int32_t kNamedStream = 4;
constexpr int32_t kWholeFile = -1;

// The stage's options and its record of the node compared. Used on the execution thread only.
struct PcFsXeqData {
  EngineCompareBlock* request = nullptr;  // the executor's, for the stage's life
  int32_t noSecurity = 0;
  int32_t network = 0;
  int32_t ignoreEncrypted = 0;
  int32_t noSecurityWrite = 0;
  std::unique_ptr<TreeNodeInfo> node;
  std::unique_ptr<PcFsItem> item;  // the base's transfer item
};

PcFsXeqData* pd(ModuleData* self) { return SliceOf<PcFsXeqData>(self, gPcFsXeqClass); }

bool Duplicate(const PcFsXeqData* d) { return d->request->operation == kOpVolumeToVolume; }
// The second tree that names the volume's folders, when the request has one.
ModuleData* Second(const PcFsXeqData* d) { return d->request->object; }
// The volume's path of catalog node ref: from the second tree through the node map
// when the request has one.
TString PathOf(const PcFsXeqData* d, int32_t ref) {
  if (ModuleData* second = Second(d)) return PcStagePath(second, int32_t(d->request->items.Lookup(ref)));
  return PcStagePath(d->request->tree, ref);
}
TPCFolderLoc FolderOf(const PcFsXeqData* d, int32_t ref) {
  const TPCString text = PcText(PathOf(d, ref));
  TPCFolderLoc folder;
  folder.SetPath(&text);
  return folder;
}
// Word 4 is the low half and word 5 the high half: words 2 and 1 give 0x100000002. The cast must
// come before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t IdentityOf(const TreeNodeInfo& n) { return n.words[4] | uint64_t(n.words[5]) << 32; }

// Sends a difference to the execution: class 1, text (17535, key), the words.
template <class... A>
void Difference(const PcFsXeqData* d, uint32_t key, A... words) {
  // Without an execution the report is dropped, but JudgeDates and pxeqFileResult still answer 1,
  // so the difference counts.
  if (!d->request->execution) return;
  const TString text(kPcStageTextGroup, key);
  d->request->execution->send("EnEf"_fc, kDifferenceClass, &text, words...);
}

intptr_t pxeqSetup(ModuleData* self, EngineCompareBlock* request) {
  // The slice is raw memory, so the object is built in place and pxeqDispose has to call its
  // destructor by hand.
  PcFsXeqData* d = new (pd(self)) PcFsXeqData();
  SliceState(self, gPcFsXeqClass) = kSliceSetUp;
  d->request = request;
  hostio::PcFsVolInfo info;
  // A failure here does not end the setup. It is kept in r while the base is set up as well.
  int r = int(request->destination->send("VGIn"_fc, &info));
  d->network = (info.m_volFlags & kVolFlagRemote) ? 1 : 0;
  if (Duplicate(d)) {
    d->noSecurity = PcStageOption(request->execution, "NT5 "_fc);
    d->ignoreEncrypted = PcStageOption(request->execution, "NT8 "_fc);
    d->noSecurityWrite = PcStageOption(request->execution, "NT9 "_fc);
  }
  ModuleData* tree = request->tree;
  uint64_t rootId = 0;
  d->node.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  if (!d->node) {
    // The volume's failure, if there was one, is kept in preference to the memory code.
    if (!r) r = kNoMemory;
  } else if (!tree->send("Tfet"_fc, tree->send("Troo"_fc), d->node.get())) {
    rootId = IdentityOf(*d->node);
  }
  if (!rootId) DebugLogf(kLogVols5, "Assertion failed: windisk/pc_xequal: the root has no identity");
  d->item.reset(new (std::nothrow) PcFsItem);
  XfiFileSpec* item = d->item.get();
  const int base = int(gPcFsXeqClass->pass("Setu"_fc, request, rootId, item));
  // The base's failure replaces an earlier one: volume -5 and base -7 answer -7, volume -5 and
  // base 0 answer -5.
  if (base) r = base;
  if (r) request->destinationState = 1;
  return r;
}

intptr_t pxeqDispose(ModuleData* self) {
  // If pxeqSetup never ran there is no object to destroy, yet the base must still get its 'Dspo'.
  if (SliceState(self, gPcFsXeqClass) & kSliceSetUp) {
    pd(self)->~PcFsXeqData();
    SliceState(self, gPcFsXeqClass) |= kSliceTornDown;
  }
  return gPcFsXeqClass->pass("Dspo"_fc);
}

intptr_t pxeqVolDmpDFind(ModuleData* self, int32_t folder, uint64_t, const TString* name, uint64_t* outId) {
  PcFsXeqData* d = pd(self);
  const TPCFolderLoc at = FolderOf(d, folder);
  const TPCString wanted = PcText(*name);
  TPCFolderLoc found;
  const intptr_t r = d->request->destination->send("VDDF"_fc, &at, &wanted, &found);
  *outId = 0;
  // A volume can answer 0 and still name no folder. The caller then sees success with identity 0,
  // so it has to look at both.
  if (r || !found.IsValid()) return r;
  ModuleData* tree = d->request->tree;
  const int32_t child = int32_t(tree->send("Tpth"_fc, folder, name->GetBuffer(), int32_t(name->Length()), 0, 0));
  // The identity also stays 0 when the catalog has no child of that name or the child cannot be
  // fetched.
  if (child && !tree->send("Tfet"_fc, child, d->node.get())) *outId = IdentityOf(*d->node);
  return r;
}

intptr_t pxeqResetFS(ModuleData*, PcFsItem* item) {
  *item = PcFsItem();
  return 0;
}

intptr_t pxeqBuildFS(ModuleData* self, PcFsItem* item, const TreeNodeInfo* node) {
  PcFsXeqData* d = pd(self);
  // Flags are only added in this method, so those set earlier stay until 'Xqrf' resets the item.
  // Items holding only data or Mac streams never get the security flag here.
  if (d->noSecurity && !(item->flags & (kPcItemDataOnly | kPcItemMacStreams))) item->flags |= kPcItemNoSecurity;
  if (d->ignoreEncrypted) item->flags |= kPcItemIgnoreEncrypted;
  if (d->noSecurityWrite) item->flags |= kPcItemNoSecurityWrite;
  // A positive reference is an item inside folder words[3], looked up by its own name. Zero or a
  // negative one is a folder compared as itself: the name becomes "." and the folder is the path
  // of that reference.
  const int32_t ref = int32_t(node->words[8]);
  if (ref > 0) {
    item->name = PcText(node->name);
    item->folder = FolderOf(d, int32_t(node->words[3]));
  } else {
    item->flags |= kPcItemFolder;
    item->name = TPCString(u".");
    item->folder = FolderOf(d, ref);
  }
  return 0;
}

// Judges the dates of catalog node ref against the volume's: 1 when they differ (reported).
int JudgeDates(PcFsXeqData* d, const hostio::VPcFsNodeInfo& v, int32_t ref) {
  ModuleData* tree = d->request->tree;
  // A node that cannot be fetched is logged and counts as no difference in dates.
  if (int r = int(tree->send("Tfet"_fc, ref, d->node.get()))) {
    DebugLogf(kLogVols5, "pxeqFileInfo: node %d, %E", intptr_t(ref), intptr_t(r));
    return 0;
  }
  const PcNodeTimes c = PcStageTimes(*d->node);
  uint64_t cCreate = PcTruncToSecs(c.creation), vCreate = PcTruncToSecs(v.m_created);
  // Both sides lose the odd second, so creation times ending in :07 and :06 both become :06 and
  // match.
  if (d->network && !hostio::IsNT()) {
    cCreate = PcTruncToEvenSecs(cCreate);
    vCreate = PcTruncToEvenSecs(vCreate);
  }
  const bool dup = Duplicate(d);
  // Creation is truncated but the last write is not, so a file created at 10.6 s and written at
  // 10.4 s still qualifies, as 10 <= 10.4. If either side fails this test, only the last write is
  // judged.
  const bool creation = cCreate != 0 && (!dup || (cCreate <= c.lastWrite && vCreate <= v.m_modified));
  uint32_t key = 0;
  uint64_t ours = 0, theirs = 0;
  // At most one date is reported for a node, and a creation difference hides a last-write one. The
  // report carries the full times, not the truncated ones compared here.
  if (creation && cCreate != vCreate) {
    key = dup ? "EdO2"_fc : "EdO1"_fc;
    ours = c.creation, theirs = v.m_created;
  } else if (c.lastWrite != v.m_modified) {
    key = dup ? "EdM2"_fc : "EdM1"_fc;
    ours = c.lastWrite, theirs = v.m_modified;
  } else {
    return 0;
  }
  const TString path = PcStagePath(tree, ref);
  const TString catalogDate = PcStageDateText(tree, ours);
  const TString volumeDate = PcStageDateText(Second(d) ? Second(d) : tree, theirs);
  Difference(d, key, &path, &catalogDate, &volumeDate);
  return 1;
}

intptr_t pxeqFileInfo(ModuleData* self, const VPcFsFileInfo* info, int32_t ref) {
  PcFsXeqData* d = pd(self);
  const int verdict = JudgeDates(d, info->m_info, ref);
  const uint64_t size = info->m_info.m_size1;
  return gPcFsXeqClass->pass("VDFI"_fc, &size, ref, verdict);
}

intptr_t pxeqFileResult(ModuleData* self, const PcFsItem* item) {
  if (!(item->state & kDifferent)) return 0;
  PcFsXeqData* d = pd(self);
  const TString path = PcStagePath(d->request->tree, item->item);
  // Id -1 gives 'ECm2'; 0, or 4 without a name, gives 'ECm1'; the rest give 'ECmp'. For 'ECmp', id
  // 4 shows the item's own stream name, while another id is added to the text key, so 2 turns
  // 'StN0' into 'StN2'.
  const int32_t id = int32_t(item->streamId);
  const bool named = item->streamName.Length() > 0;
  const uint32_t key = id == kWholeFile                 ? "ECm2"_fc
                       : id == 0                        ? "ECm1"_fc
                       : id == kNamedStream && !named   ? "ECm1"_fc
                                                        : "ECmp"_fc;
  // Only 'ECmp' names the stream.
  TString stream;
  if (key == "ECmp"_fc)
    stream = id == kNamedStream ? Text(item->streamName) : TString(kPcStageTextGroup, "StN0"_fc + uint32_t(id));
  Difference(d, key, &path, intptr_t(item->position), &stream);
  return 1;
}

void PcFsXeqClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pxeqSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pxeqDispose>);
  ModDefine(cls, "Xqdf"_fc, Hnd<pxeqVolDmpDFind>);
  ModDefine(cls, "Xqrf"_fc, Hnd<pxeqResetFS>);
  ModDefine(cls, "Xqbf"_fc, Hnd<pxeqBuildFS>);
  ModDefine(cls, "Xqfr"_fc, Hnd<pxeqFileResult>);
  ModDefine(cls, "VDFI"_fc, Hnd<pxeqFileInfo>);
}

void PcFsXeqBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size given here must be that of PcFsXeqData, because pxeqSetup builds that type in
  // the slice.
  ModBootClass(boot, parent, kPcCompareStageSig, 0, sizeof(PcFsXeqData), PcFsXeqClassBuild, &gPcFsXeqClass);
}

ModuleData* gPcFsXeqBoot = MakeBoot("@XEQ"_fc, PcFsXeqBootProc);

}  // namespace
