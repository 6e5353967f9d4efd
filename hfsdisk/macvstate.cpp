// '@MVR' MacVRem: the volume's state file "KstPriv.Dat", built before a backup
// into the execution's state folder and written back after a restore.
#include <cstring>

#include "hfsdisk/macstate.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/macpro.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "mover/blocks.h"
#include "spine/kernel.h"
#include "windows/winfiles.h"

namespace {

// Saves a Mac volume's state to a file in the execution's folder and puts it back after a restore.
// A build creates the file, has the state object fill it from the volume and the tree, then writes
// what was saved into the snapshot's catalog record. A restore opens the same file name and turns
// to that record only when the file is missing. Both handlers work through d->stateFile, which is
// null again whenever either of them returns.
constexpr int kFileMissing = -1101;

using hostio::TPCFolderLoc;

// The state file's place in the folder: 0 or the failure.
int StateFileLoc(const TPCFolderLoc* folder, TFileLoc* out) {
  if (!folder || !folder->IsValid()) return kErrBadArgument;
  hostio::TPCFileLoc pc;
  const hostio::TPCString name(kMacStateFileName);
  if (int r = pc.Set(folder, &name)) return r;
  std::string path;
  DWORD err = 0;
  // Only a path that converts reaches out, so on a failure the caller's location stays as it was.
  // A failed conversion is answered as kErrBadArgument and err goes no further.
  if (!WinPathToLinux(pc.Path().Data(), &path, &err)) return kErrBadArgument;
  *out = TFileLoc(TString::FromUtf8(path));
  return 0;
}

void DropStateFile(MacVRemData* d) {
  if (ModuleData* f = d->stateFile) {
    // The pointer is cleared before 'Dspo', so nothing that runs during the disposal can find the
    // dying object through d.
    d->stateFile = nullptr;
    f->send("Dspo"_fc);
  }
}

// The catalog record of a build ('MTIn'), written to the snapshot's metadata.
int WriteStateInfo(ModuleData* set, int32_t snapshot, int32_t boots, int32_t privileges, int32_t startup) {
  const intptr_t meta = set->send("KTGM"_fc, snapshot, 1);
  if (meta <= 0) return int(meta);
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  if (!catalog) return kErrNotFound;
  uint8_t rec[kMacStateInfoSize] = {};
  _initpersist(rec, kMacStateInfoTag, kMacStateVersion, kMacStateVersion);
  // The fields lie little-endian at fixed offsets, and StateWasSaved reads boots and privileges
  // back from 8 and 12, so the two functions must change together.
  PutLE32(rec + 8, uint32_t(boots));
  PutLE32(rec + 12, uint32_t(privileges));
  PutLE32(rec + 16, uint32_t(startup));
  return int(catalog->send("TSBW"_fc, int32_t(meta), kMacStateInfoKey, rec, int32_t(sizeof rec)));
}

// True when the snapshot's record says a state was saved with it.
bool StateWasSaved(ModuleData* set, int32_t snapshot) {
  if (!set || !snapshot) return false;
  const intptr_t meta = set->send("KTGM"_fc, snapshot, 0);
  auto* catalog = meta > 0 ? FromWord<ModuleData*>(set->send("RGTy"_fc)) : nullptr;
  uint8_t rec[kMacStateInfoSize] = {};
  if (!catalog || catalog->send("TSBR"_fc, int32_t(meta), kMacStateInfoKey, rec, int32_t(sizeof rec)) != 0)
    return false;
  if (_checkpersist(rec, kMacStateInfoTag, kMacStateVersion, kMacStateVersion) != 0) return false;
  // Either count is enough. The startup word at 16 is not looked at, so a record with both counts
  // 0 means no state was saved, even when startup is 1.
  return GetLE32(rec + 8) || GetLE32(rec + 12);
}

intptr_t mvrBuildState(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData*,
                       const TPCFolderLoc* folder, intptr_t, ModuleData* tree) {
  MacVRemData* d = MacVRemOf(self);
  DropStateFile(d);
  TFileLoc loc;
  if (int r = StateFileLoc(folder, &loc)) return r;
  d->stateFile = MacStateNew();
  if (!d->stateFile) return kMacStateNoRoom;
  int32_t boots = 0, privileges = 0;
  int r = int(d->stateFile->send("SFiC"_fc, &loc));
  const bool made = r == 0;
  if (r == 0) r = int(d->stateFile->send("MSBa"_fc, self, tree, &boots, &privileges));
  if (r == 0) r = int(d->stateFile->send("SFiS"_fc, 1));
  DropStateFile(d);
  // Only a file this call created is deleted. If 'SFiC' itself failed, whatever lies at that place
  // is left alone.
  if (r && made) loc.Delete(0);
  if (set && snapshot) {
    HfsDiskInfo info;
    int32_t startup = 0;
    if (self->send("VGIn"_fc, &info) == 0)
      startup = MacTopFolder(info) == uint32_t(kMacRootFolder) && MacInfoByte(info, 27) ? 1 : 0;
    // A failed 'SFiC', 'MSBa' or 'SFiS' still writes a record, with both counts 0, so a later
    // restore does not expect a file. The first failure stays the answer; the record's own result
    // counts only when the build went well.
    const int w = WriteStateInfo(set, snapshot, r ? 0 : boots, r ? 0 : privileges, startup);
    if (r == 0) r = w;
  }
  return r;
}

intptr_t mvrRestoreState(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData*,
                         const TPCFolderLoc* folder, intptr_t, const StateData* block) {
  MacVRemData* d = MacVRemOf(self);
  DropStateFile(d);
  if (!block || !block->sourceTree || !block->destinationTree) return kErrBadArgument;
  TFileLoc loc;
  if (int r = StateFileLoc(folder, &loc)) return r;
  d->stateFile = MacStateNew();
  if (!d->stateFile) return kMacStateNoRoom;
  const int r = int(d->stateFile->send("SFiO"_fc, &loc));
  // A missing file is forgiven only if no record claims a state; a null set or snapshot 0 counts
  // as no record. Any other failure to open is returned unchanged.
  if (r) {
    DropStateFile(d);
    // A snapshot saved without a state (another kind of volume) has nothing to put back.
    return r == kFileMissing && !StateWasSaved(set, snapshot) ? 0 : r;
  }
  MacStateRestore q;
  // Without a destination in the block the state goes back to the volume that received the
  // message.
  q.destination = block->destination ? block->destination : self;
  q.sourceTree = block->sourceTree;
  q.destinationTree = block->destinationTree;
  q.dictionary = block->dictionary;
  q.bootBlocks = block->flat ? 0 : 1;
  d->stateFile->send("MSRe"_fc, &q);
  DropStateFile(d);
  return 0;
}

}  // namespace

void MacVStateBuild(ClassData* cls) {
  ModDefine(cls, "VBSF"_fc, Hnd<mvrBuildState>);
  ModDefine(cls, "VRSt"_fc, Hnd<mvrRestoreState>);
}
