// 'DrOp': one folder operation on the current folder.
#include <cstdint>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "hostio/errmap.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr int kMaxCreatePath = 255;

// 'DrCl': erases what the folder holds, stopping at the first refused path.
int ClearFolder(TPCFolderLoc& folder, const TWinDisk& volume) {
  if (PvReadOnly()) return -1103;
  if (PvVolumeRefused(&volume)) return -1102;
  return folder.DirClear(PvClearWalk, nullptr);
}

// 'DeNN', its volume tested: relabels the volume of a root, else renames the
// folder in its parent unless the daemon's secret files lie below it.
int RenameFolder(TPCFolderLoc& folder, TWinDisk& volume, const TPCString& name) {
  if (PvReadOnly()) return -1103;
  if (PvFolderRefused(&folder)) return -1017;
  if (folder.IsRoot()) return volume.SetLabel(&name);
  if (PvHoldsSecret(&folder)) return -1017;
  TPCFolderLoc parent, target;
  int r = folder.GetParent(&parent);
  if (r == 0) r = target.Set(&parent, &name);
  if (r < 0) return r;
  if (PvFolderRefused(&target)) return -1017;
  return folder.Rename(&name);
}

// 'DeND': makes the folder, under name-1, name-2 ... when the name is taken.
int CreateFolder(const TPCFolderLoc& parent, const TPCString& name) {
  if (PvReadOnly()) return -1103;
  TPCFolderLoc folder;
  const int r = folder.Set(&parent, &name);
  if (r < 0) return r;
  if (PvFolderRefused(&folder)) return -1017;
  return folder.Create(kMaxCreatePath);
}

}  // namespace

void HndDrOp(uint32_t, const uint8_t*) {
  HIOHookDebugLogfChar(PtLogText);
  PvLoad();
  PtFolders folders;
  int32_t count = 0;
  const uint8_t* body = nullptr;
  const uint32_t selector = folders.WaitMessage(&count, &body);
  if (selector != "DrCl"_fc && selector != "DeNN"_fc && selector != "DeND"_fc) PtExit(511);
  NqdFileData record;
  const int imported = record.NetImport(body, count);
  if (imported < 0) PtExit(imported);
  // Without a folder there is nothing the operation could be about.
  if (!folders.Current().IsValid()) PtExit(-1101);
  record.dirLoc = folders.Current();
  if (selector == "DeND"_fc) PtExit(CreateFolder(record.dirLoc, record.name));
  TWinDisk volume;
  const int r = volume.Set(&record.dirLoc);
  if (r < 0) PtExit(r);
  if (selector == "DrCl"_fc) PtExit(ClearFolder(record.dirLoc, volume));
  folders.TestVolumeOnce(record.dirLoc);
  PtExit(RenameFolder(record.dirLoc, volume, record.name));
}
