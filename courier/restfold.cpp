// The folder operations of a restore or compare: find, create, replace, use,
// empty, set and describe a folder, each answered at once with its folder.
#include <cstddef>
#include <cstdint>

#include "courier/dump.h"
#include "courier/privacy.h"
#include "courier/pt.h"
#include "hostio/folderloc.h"
#include "hostio/windisk.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr int kNotFound = -1101;
constexpr int kMaxPath = 255;

bool VolumeRefused(const TPCFolderLoc& folder) {
  TWinDisk volume;
  return volume.Set(&folder) < 0 || PvVolumeRefused(&volume);
}

bool IsFolder(const TPCFolderLoc& folder) {
  unsigned attributes = 0;
  return folder.IsRoot() || (folder.GetAttributes(&attributes) == 0 && (attributes & kAttrDirectory));
}

// The folder current + name when it exists and is not refused, else empty.
void Find(const PtDump& d, const TPCString& name, NqdDirResult* out) {
  const TPCFolderLoc& current = d.current;
  TPCFolderLoc candidate;
  if (VolumeRefused(current) || candidate.Set(&current, &name) < 0 || PvFolderRefused(&candidate)) return;
  if (IsFolder(candidate)) out->dirLoc = candidate;
}

// Creates current + name (-1, -2 ... added when taken); -1103 in read-only mode.
void Create(const PtDump& d, const TPCString& name, NqdDirResult* out) {
  if (d.readOnly) {
    out->result = kPvReadOnly;
    return;
  }
  const TPCFolderLoc& current = d.current;
  if (!current.IsValid()) {
    out->result = kNotFound;
    return;
  }
  TPCFolderLoc folder;
  out->result = folder.Set(&current, &name);
  // Nothing is made inside a listed folder (a listed name itself is found as
  // missing, so one beside it is made under another name).
  if (out->result == 0 && (VolumeRefused(current) || PvFolderRefused(&current))) {
    out->result = kPvItemRefused;
    return;
  }
  if (out->result == 0) out->result = folder.Create(kMaxPath);
  out->dirLoc = folder;
}

// 'DFDR' and 'DFDC' end the command on a refused volume; in read-only mode
// they answer -1103.
bool RefuseChange(const PtDump& d, NqdDirResult* out) {
  if (VolumeRefused(d.current)) PtExit(kPvVolumeRefused);
  if (!d.readOnly) return false;
  out->result = kPvReadOnly;
  return true;
}

void Erase(const TPCFolderLoc& folder, NqdDirResult* out) {
  TPCFolderLoc target = folder;
  out->result = target.DirClear(PvClearWalk, nullptr);
}

// 'DFDS': the times, then the attributes of current + the information's name.
void SetFolder(const PtDump& d, const NqdDirSet& set, NqdDirResult* out) {
  TPCFolderLoc folder;
  out->result = folder.Set(&d.current, &set.d.m_info.m_name);
  out->dirLoc = folder;
  if (out->result || folder.IsRoot()) return;
  if (VolumeRefused(folder) || PvFolderRefused(&folder)) {
    out->result = kPvItemRefused;
    out->dirLoc.Reset();
    return;
  }
  if (d.readOnly) {
    out->result = kPvReadOnly;
    return;
  }
  const VPcFsNodeInfo& info = set.d.m_info;
  out->result = folder.SetDate(&info.m_created, &info.m_modified, &info.m_accessed, d.Utc());
  const int r = folder.SetAttributes(info.m_attributes);
  if (out->result == 0) out->result = r;
}

// 'DDIn': the node information of current + name, -1102 or -1017 when refused.
void Describe(PtDump& d, const TPCString& name) {
  const TPCFolderLoc& current = d.current;
  VPcFsNodeInfo info;
  TPCFolderLoc folder;
  int r = folder.Set(&current, &name);
  if (r == 0 && VolumeRefused(folder)) r = kPvVolumeRefused;
  else if (r == 0 && PvFolderRefused(&folder)) r = kPvItemRefused;
  else if (r == 0) r = folder.GetInfo(&info, d.Utc());
  if (r) {
    info.Reset();
    info.m_parFolder = current;
  }
  info.m_word0 = uint32_t(r);
  d.folders.SendIfChanged(info.m_parFolder);
  info.m_parFolder.Reset();
  PtSendRecord("NInf"_fc, info);
}

}  // namespace

bool DumpFolderOp(PtDump& d, uint32_t selector, const unsigned char* body, int32_t count) {
  switch (selector) {
    case "DFnd"_fc: case "DFDN"_fc: case "DFDR"_fc: case "DFDU"_fc: case "DFDC"_fc: case "DFDS"_fc:
    case "DDIn"_fc: break;
    default: return false;
  }
  NqdDirResult answer;
  if (selector == "DFDS"_fc) {
    NqdDirSet set;
    const int r = set.NetImport(body, count);
    if (r < 0) PtExit(r);
    SetFolder(d, set, &answer);
  } else {
    NqdFileData request;
    // 'DFDC' comes without a body: it empties the current folder.
    const int r = selector == "DFDC"_fc ? 0 : request.NetImport(body, count);
    if (r < 0) PtExit(r);
    request.dirLoc = d.current;
    const TPCString& name = request.name;
    switch (selector) {
      case "DDIn"_fc: Describe(d, name); return true;
      case "DFnd"_fc: Find(d, name, &answer); break;
      case "DFDN"_fc:
        answer.newDir = 1;
        Create(d, name, &answer);
        break;
      case "DFDR"_fc:
        if (RefuseChange(d, &answer)) break;
        Find(d, name, &answer);
        if (answer.dirLoc.IsValid()) Erase(answer.dirLoc, &answer);
        else Create(d, name, &answer);
        break;
      case "DFDU"_fc:
        Find(d, name, &answer);
        if (answer.dirLoc.IsValid()) break;
        answer.newDir = 1;
        Create(d, name, &answer);
        break;
      case "DFDC"_fc: {
        if (RefuseChange(d, &answer)) break;
        const TPCFolderLoc& current = d.current;
        if (VolumeRefused(current) || PvFolderRefused(&current)) break;
        if (!IsFolder(current)) {
          answer.result = kNotFound;
          break;
        }
        answer.dirLoc = current;
        Erase(current, &answer);
        break;
      }
    }
  }
  d.folders.SendIfChanged(answer.dirLoc);
  answer.dirLoc.Reset();
  PtSendRecord("DFDr"_fc, answer);
  return true;
}
