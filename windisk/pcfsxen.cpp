// '@PEN': the PC volumes' source stage.
#include "windisk/pcfsxen.h"

#include <new>
#include <string>
#include <vector>

#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "mover/blocks.h"
#include "mover/sinkstream.h"
#include "mover/xen.h"
#include "tree/tree.h"
#include "windisk/pcfsitem.h"
#include "windisk/pcstage.h"
#include "windisk/pcvlocint.h"
#include "windisk/statefile.h"
#include "windisk/textformat.h"
#include "windows/winfiles.h"

ClassData* gPcFsXenClass = nullptr;

using hostio::PcFsVolInfo;
using hostio::TPCFileLoc;

namespace {

constexpr int kNoMemory = -625;
constexpr uint32_t kTaken = 0x02;     // tree flag: selected
constexpr uint32_t kExcluded = 0x40;  // tree flag: left out when the request honours it

// The stage's options. Used on the execution thread only.
struct PcFsXenData {
  EngineStoreBlock* request = nullptr;  // the executor's, for the stage's life
  int32_t keepArchive = 0;  // leave the archive attributes of recorded items alone
  int32_t noSecurity = 0;   // duplicate: fetch every stream but security
  ModuleData* stateFile = nullptr;  // backup: "KestSec.dat" in the state volume's root, or none
  int32_t chunkFolder = 0;          // the folder whose state-file chunk is open, 0 for none
  // Items come again after a going back (a member change): the state file keeps
  // the records of those it ended and resumes the one it holds open.
  int32_t stateOpen = -1;   // the item whose record is open in the state file, -1 for none
  int32_t stateEnded = -1;  // the last item the state file ended
  bool following = false;   // the item being read goes to the state file
};

PcFsXenData* pd(ModuleData* self) { return SliceOf<PcFsXenData>(self, gPcFsXenClass); }

int32_t Option(ModuleData* execution, uint32_t key) { return PcStageOption(execution, key); }

void Report(ModuleData* execution, uint32_t key, intptr_t code) {
  if (!execution) return;
  const TString text(kPcFsXenTextGroup, key);
  execution->send("EnEf"_fc, 3, &text, code);
}

// A new security state file "KestSec.dat" in the root of the state volume: 0 or the
// failure (the file reports its own).
int OpenStateFile(PcFsXenData* d, ModuleData* stateVolume) {
  PcFsVolInfo info;
  if (const int r = int(stateVolume->send("VGIn"_fc, &info))) return r;
  TPCFileLoc loc;
  const hostio::TPCString name(kStateFileName);
  if (const int r = loc.Set(&info.m_rootFolder, &name)) return r;
  std::string path;
  DWORD err = 0;
  if (!WinPathToLinux(loc.Path().Data(), &path, &err)) return hostio::MapWindowsError(int(err));
  ClassData* cls = SpineLookup(kStateFileSig);
  auto* file = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (!file) return kNoMemory;
  const TFileLoc at(TString::FromUtf8(path));
  int r = int(file->send("Setu"_fc));
  if (r == 0) r = int(file->send("SFiC"_fc, &at));
  if (r != 0) {
    file->send("Dspo"_fc);
    return r;
  }
  d->stateFile = file;
  return 0;
}

// Ends the state file's open chunk.
void EndChunk(PcFsXenData* d) {
  if (d->stateFile && d->chunkFolder) d->stateFile->send("SFEC"_fc);
  d->chunkFolder = 0;
}

intptr_t pxenSetup(ModuleData* self, ModuleData* executor, EngineStoreBlock* request) {
  PcFsXenData* d = new (pd(self)) PcFsXenData();
  SliceState(self, gPcFsXenClass) = kSliceSetUp;
  d->request = request;
  const intptr_t base = gPcFsXenClass->pass("Setu"_fc, executor, request);
  ModuleData* execution = request->execution;
  int32_t noStateFile = 1;
  if (request->operation == kOpBackup) {
    noStateFile = Option(execution, "NT1 "_fc);
    d->keepArchive = Option(execution, "NT6 "_fc);
  } else if (request->operation == kOpVolumeToVolume) {
    d->noSecurity = Option(execution, "NT5 "_fc);
    d->keepArchive = 1;
  }
  PcFsVolInfo info;
  if (const int r = int(request->source->send("VGIn"_fc, &info))) {
    Report(execution, "SrVE"_fc, r);
    request->sourceFailed = 1;
    return r;
  }
  if (!noStateFile && request->stateVolume && request->source->send("VFSy"_fc) == 1) {
    if (const int r = OpenStateFile(d, request->stateVolume)) {
      Report(execution, "StVE"_fc, r);
      return r;
    }
  }
  return base;
}

intptr_t pxenDispose(ModuleData* self) {
  if (SliceState(self, gPcFsXenClass) & kSliceSetUp) {
    pd(self)->~PcFsXenData();
    SliceState(self, gPcFsXenClass) |= kSliceTornDown;
  }
  return gPcFsXenClass->pass("Dspo"_fc);
}

// The state file is saved when the stage ends; its answer goes into the request.
intptr_t pxenPreDispose(ModuleData* self) {
  if (SliceState(self, gPcFsXenClass) & kSliceSetUp) {
    PcFsXenData* d = pd(self);
    if (d->stateFile) {
      EndChunk(d);
      d->request->stateFileResult = int32_t(d->stateFile->send("SFiS"_fc, 0));
      d->stateFile->send("Dspo"_fc);
      d->stateFile = nullptr;
    }
  }
  return gPcFsXenClass->pass("PDsP"_fc);
}

// Sends sel (item, word) to the state file with the item's reference standing for its node.
intptr_t ToStateFile(PcFsXenData* d, uint32_t sel, PcFsItem* item, intptr_t word) {
  const int32_t index = item->item;
  item->item = item->node;
  const intptr_t r = sel == "VRdB"_fc ? d->stateFile->send(sel, item, word) : d->stateFile->send(sel, item);
  item->item = index;
  return r;
}

// A file begins: the state file's chunk follows the file's folder, and it begins the
// file's record.
intptr_t pxenReadBegin(ModuleData* self, PcFsItem* item, hostio::VPcFsNodeInfo* info) {
  PcFsXenData* d = pd(self);
  d->following = false;
  if (const intptr_t r = gPcFsXenClass->pass("VRdB"_fc, item, info)) return r;
  if (!d->stateFile || item->item <= d->stateEnded) return 0;
  if (item->item != d->stateOpen && item->nodeFolder != d->chunkFolder) {
    EndChunk(d);
    d->chunkFolder = item->nodeFolder;
    if (const intptr_t r = d->stateFile->send("SFSC"_fc, d->chunkFolder, d->request->source)) return r;
  }
  d->stateOpen = item->item;
  d->following = true;
  return ToStateFile(d, "VRdB"_fc, item, ToWord(info));
}

intptr_t pxenReadEnd(ModuleData* self, PcFsItem* item) {
  const int32_t result = item->result;
  const intptr_t base = gPcFsXenClass->pass("VRdE"_fc, item);
  PcFsXenData* d = pd(self);
  if (d->stateFile && d->following) {
    ToStateFile(d, "VRdE"_fc, item, 0);
    d->stateEnded = item->item;
    d->stateOpen = -1;
    d->following = false;
  }
  return hostio::FileFatal(result) ? result : base;
}

// A piece of the stream read: the state file keeps its security sections.
intptr_t pxenNotifyRead(ModuleData* self, uint64_t offset, const uint8_t* data, int32_t count) {
  PcFsXenData* d = pd(self);
  if (d->stateFile && d->following)
    d->stateFile->send("SFPS"_fc, uint32_t(offset), uint32_t(offset >> 32), data, uint32_t(count));
  return 0;
}

intptr_t pxenDoneFiles(ModuleData* self) {
  EndChunk(pd(self));
  return 0;
}

intptr_t pxenAlloc(ModuleData*) { return ToWord(static_cast<XenFetchItem*>(new (std::nothrow) PcFsItem)); }

intptr_t pxenReset(ModuleData*, PcFsItem* item) {
  *item = PcFsItem();
  return 0;
}

hostio::TPCFolderLoc FolderOf(ModuleData* tree, int32_t ref) { return PcStageFolder(tree, ref); }

ModuleData* Tree(ModuleData* self) { return pd(self)->request->tree; }

intptr_t pxenBuild(ModuleData* self, PcFsItem* item, const TreeNodeInfo*, const TreeNodeInfo* node) {
  if (pd(self)->noSecurity && !(item->flags & (kXenFetchDataOnly | kXenFetchMacStreams)))
    item->flags |= kXenFetchNoSecurity;
  item->name = PcText(node->name);
  const int32_t ref = int32_t(node->words[8]);
  item->node = ref;
  item->nodeFolder = int32_t(node->words[3]);
  if (ref > 0) {
    item->folder = FolderOf(Tree(self), int32_t(node->words[3]));
  } else {
    item->folder = FolderOf(Tree(self), ref);
    item->name = hostio::TPCString(u".");
  }
  return 0;
}

// Clears the archive attribute of item's file or folder on the source volume: its answer.
intptr_t ClearArchive(ModuleData* self, const PcFsItem& item) {
  TPCFileLoc loc;
  VLocItemLoc(item, &loc);
  return pd(self)->request->source->send("VCAA"_fc, &loc);
}

intptr_t pxenFileRecorded(ModuleData* self, intptr_t folder, uint64_t, const TString* name) {
  if (pd(self)->keepArchive) return 0;
  PcFsItem item;
  item.folder = FolderOf(Tree(self), int32_t(folder));
  item.name = PcText(*name);
  return ClearArchive(self, item);
}

intptr_t pxenFolderRecorded(ModuleData* self, intptr_t folder) {
  if (pd(self)->keepArchive) return 0;
  PcFsItem item;
  item.flags = kPcItemFolder;
  item.folder = FolderOf(Tree(self), int32_t(folder));
  return ClearArchive(self, item);
}

// Records the accepted files, then every taken folder that holds nothing (with the
// folders above it), so that an empty folder is kept by the session and can come
// back on a restore: 0 or -625.
intptr_t pxenRecord(ModuleData* self, ModuleData* session, TDate* date) {
  if (const intptr_t r = gPcFsXenClass->pass("ArRc"_fc, session, date)) return r;
  ModuleData* tree = Tree(self);
  const uint32_t skip = pd(self)->request->exclusionMark ? kExcluded : 0;
  const int32_t folders = int32_t(tree->send("Tact"_fc));
  std::vector<int32_t> chain;
  for (int32_t i = 0; i < folders; ++i) {
    const int32_t folder = int32_t(tree->send("Taen"_fc, i));
    const uint32_t flags = uint32_t(tree->send("Tgfg"_fc, folder));
    if (!folder || (flags & (kTaken | skip)) != kTaken || tree->send("Tcen"_fc, folder, 0) != 0) continue;
    chain.clear();
    for (int32_t at = folder; at != 0; at = SinkParent(tree, at)) chain.push_back(at);
    int32_t above = 0;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
      if (!(above = int32_t(session->send("Tdxa"_fc, tree, *at, above)))) return kNoMemory;
  }
  return 0;
}

intptr_t pxenRecordError(ModuleData* self, intptr_t code) {
  Report(pd(self)->request->execution, "ReEr"_fc, code);
  return 0;
}

void PcFsXenClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pxenSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pxenDispose>);
  ModDefine(cls, "PDsP"_fc, Hnd<pxenPreDispose>);
  ModDefine(cls, "VRdB"_fc, Hnd<pxenReadBegin>);
  ModDefine(cls, "VRdE"_fc, Hnd<pxenReadEnd>);
  ModDefine(cls, "Xenr"_fc, Hnd<pxenNotifyRead>);
  ModDefine(cls, "Xedf"_fc, Hnd<pxenDoneFiles>);
  ModDefine(cls, "Xeaf"_fc, Hnd<pxenAlloc>);
  ModDefine(cls, "Xerf"_fc, Hnd<pxenReset>);
  ModDefine(cls, "Xebf"_fc, Hnd<pxenBuild>);
  ModDefine(cls, "Xefr"_fc, Hnd<pxenFileRecorded>);
  ModDefine(cls, "Xedr"_fc, Hnd<pxenFolderRecorded>);
  ModDefine(cls, "Xere"_fc, Hnd<pxenRecordError>);
  ModDefine(cls, "ArRc"_fc, Hnd<pxenRecord>);
}

void PcFsXenBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kPcSourceStageSig, 0, sizeof(PcFsXenData), PcFsXenClassBuild, &gPcFsXenClass);
}

ModuleData* gPcFsXenBoot = MakeBoot("@XEN"_fc, PcFsXenBootProc);

}  // namespace
