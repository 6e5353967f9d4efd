// '@MEN' MacXen: the Mac volumes' source stage.
#include "hfsdisk/macxen.h"

#include <new>

#include "hfsdisk/macfetch.h"
#include "hfsdisk/mactree.h"
#include "mover/blocks.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"

// Supplies the Mac-specific parts of a backup's source stage: fetch records filled from catalog
// nodes, error reports, and backup stamps sent to the source volume. Setup keeps the executor's
// request and reads the stamp switches once; the later handlers reach the execution and the source
// volume through that request. Stamping is best effort, so a refused stamp is logged and the
// handler still answers 0. This pointer is filled in at boot, and the slice access and the passes
// to the parent class all depend on it.
ClassData* gMacXenClass = nullptr;

namespace {

// The stage's switches. Used on the execution thread only.
struct MacXenData {
  // Borrowed, not copied: the block must stay valid for as long as the stage may report errors or
  // send stamps.
  EngineStoreBlock* request = nullptr;
  int32_t stampVolume = 0, stampFolders = 0, stampFiles = 0;
};

MacXenData* md(ModuleData* self) { return SliceOf<MacXenData>(self, gMacXenClass); }

int32_t Option(ModuleData* execution, uint32_t key) {
  int32_t value = 0;
  // A missing execution or an option that cannot be read counts as 0, so stamping is off unless
  // the script turns it on.
  if (!execution || execution->send("ExGO"_fc, key, "OSht"_fc, &value) != 0) return 0;
  return value;
}

// A null date becomes 0, and the stamp handlers still send it.
uint32_t MacSeconds(const TDate* date) { return date ? date->ToMacDateTime() : 0; }

intptr_t mxenSetup(ModuleData* self, ModuleData* executor, EngineStoreBlock* request) {
  MacXenData* d = new (md(self)) MacXenData();
  // The slice is marked before the parent runs, so a later 'Dspo' destroys the data even when the
  // parent's setup fails.
  SliceState(self, gMacXenClass) = kSliceSetUp;
  const intptr_t base = gMacXenClass->pass("Setu"_fc, executor, request);
  d->request = request;
  ModuleData* execution = request ? request->execution : nullptr;
  d->stampVolume = Option(execution, "StpV"_fc);
  d->stampFolders = Option(execution, "StpD"_fc);
  d->stampFiles = Option(execution, "StpF"_fc);
  return base;
}

intptr_t mxenPreDispose(ModuleData*) { return gMacXenClass->pass("PDsP"_fc); }

intptr_t mxenDispose(ModuleData* self) {
  // Without this flag the slice holds no constructed object, and the destructor must not run on
  // it.
  if (SliceState(self, gMacXenClass) & kSliceSetUp) {
    md(self)->~MacXenData();
    SliceState(self, gMacXenClass) |= kSliceTornDown;
  }
  return gMacXenClass->pass("Dspo"_fc);
}

// The cast to the base pointer comes before ToWord because a word carries no type, and whoever
// takes it back as an XenFetchItem needs that subobject's address.
intptr_t mxenAllocFS(ModuleData*) { return ToWord(static_cast<XenFetchItem*>(new (std::nothrow) MacFetchItem)); }

intptr_t mxenResetFS(ModuleData*, MacFetchItem* record) {
  // Assigning a fresh item also clears hasInfo and the fork lengths, which mxenBuildFS leaves
  // alone for a node without HFS information.
  if (record) *record = MacFetchItem();
  return 0;
}

intptr_t mxenBuildFS(ModuleData*, MacFetchItem* record, TreeNodeInfo*, TreeNodeInfo* node) {
  if (!record || !node) return kErrBadArgument;
  VMacFileData& m = record->mac;
  m.w18 = 0;
  m.byte10 = (record->flags & 1) ? 1 : 0;
  m.name = node->name;
  // For a node with size 1000 and rsrcSize 300 the data fork is 700. If the size is smaller than
  // the resource fork, the data length becomes 0, since an unsigned subtraction would wrap to a
  // huge number.
  if (const HfsFileInfo* f = HfsFileOf(node)) {
    m.mode = uint16_t(f->mode);
    m.rsrcLength = f->rsrcSize;
    // The catalog's file size counts both forks.
    m.dataLength = f->size >= f->rsrcSize ? f->size - f->rsrcSize : 0;
    macfetch::CatalogInfoStream(node->words[4], f->type, f->creator, f->finderFlags, f->location, f->extFinder,
                                record->info);
    record->hasInfo = 1;
  }
  return 0;
}

intptr_t mxenRecordErr(ModuleData* self, intptr_t code) {
  MacXenData* d = md(self);
  if (d->request && d->request->execution) {
    // The text is a local passed by address, so it has to live until the send returns.
    const TString text(kMacStageTextGroup, "ReEr"_fc);
    d->request->execution->send("EnEf"_fc, 3, &text, code);
  }
  return 0;
}

ModuleData* Source(ModuleData* self) { return md(self)->request ? md(self)->request->source : nullptr; }

// A stamp the client could not set leaves the backup as it is; it is logged.
void StampFailed(const char* format, intptr_t r) {
  if (r) DebugLogf(0x605u, format, r);
}

intptr_t mxenVolRecorded(ModuleData* self, const TDate* date) {
  ModuleData* v = Source(self);
  if (md(self)->stampVolume && v)
    StampFailed("mxenVolRecorded: the volume's stamp failed, %d", v->send("VSVo"_fc, MacSeconds(date)));
  return 0;
}

intptr_t mxenVolDirRecorded(ModuleData* self, intptr_t, uint64_t id, const TDate* date) {
  ModuleData* v = Source(self);
  if (md(self)->stampFolders && v)
    StampFailed("mxenVolDirRecorded: a folder's stamp failed, %d", v->send("VSDy"_fc, id, MacSeconds(date)));
  return 0;
}

intptr_t mxenVolFileRecorded(ModuleData* self, intptr_t, uint64_t id, const TString* name, const TDate* date) {
  ModuleData* v = Source(self);
  // A file is addressed by its folder's id and its own name, so without a name no stamp is sent.
  if (md(self)->stampFiles && v && name)
    StampFailed("mxenVolFileRecorded: a file's stamp failed, %d", v->send("VSFi"_fc, id, name, MacSeconds(date)));
  return 0;
}

void MacXenClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mxenSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<mxenPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<mxenDispose>);
  ModDefine(cls, "Xeaf"_fc, Hnd<mxenAllocFS>);
  ModDefine(cls, "Xerf"_fc, Hnd<mxenResetFS>);
  ModDefine(cls, "Xebf"_fc, Hnd<mxenBuildFS>);
  ModDefine(cls, "Xere"_fc, Hnd<mxenRecordErr>);
  ModDefine(cls, "Xevr"_fc, Hnd<mxenVolRecorded>);
  ModDefine(cls, "Xedr"_fc, Hnd<mxenVolDirRecorded>);
  ModDefine(cls, "Xefr"_fc, Hnd<mxenVolFileRecorded>);
}

void MacXenBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size given here must be that of the struct md returns, as mxenSetup constructs a
  // MacXenData in that space.
  ModBootClass(boot, parent, kMacXenSig, 0, sizeof(MacXenData), MacXenClassBuild, &gMacXenClass);
}

// Runs during static initialization; this is what ties the boot procedure to its parent '@XEN', as
// nothing else here calls it.
ModuleData* gMacXenBoot = MakeBoot("@XEN"_fc, MacXenBootProc);

}  // namespace
