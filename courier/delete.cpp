// 'Delt': item checks and deletions in the current folder.
#include <cstdint>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "spine/fourchar.h"

using namespace hostio;

namespace {

constexpr unsigned kReadOnly = 0x1, kDirectory = 0x10;

// 'DeCK': the attribute read's result, -1017 for a read-only or refused file.
int CheckItem(const TPCFileLoc& file) {
  if (PvFileRefused(&file)) return -1017;
  unsigned attributes = 0;
  const int r = file.GetAttributes(&attributes);
  // A failed read keeps its own error; attributes of 0x21 contain the 0x1 bit, so a successful
  // read gives -1017.
  return r == 0 && (attributes & kReadOnly) ? -1017 : r;
}

// 'DeQD', 'DeDN': removes an empty folder or deletes a file, read-only or not.
int DeleteItem(TPCFileLoc& file, const VPcFsFileData& item) {
  if (PvFileRefused(&file)) return -1017;
  unsigned attributes = 0;
  // If the attributes can't be read, the item is handled as a file and the result of Delete is
  // what gets reported.
  if (file.GetAttributes(&attributes) == 0 && (attributes & kDirectory)) {
    TPCFolderLoc folder;
    const int r = folder.Set(&item.m_parFolder, &item.m_name);
    return r < 0 ? r : folder.Remove();
  }
  return file.Delete(1);
}

}  // namespace

void HndDelt(uint32_t, const uint8_t*) {
  HIOHookDebugLogfChar(PtLogText);
  PvLoad();
  // Ends the command before any message is read, so 'DeCK' checks, which change nothing, go
  // unanswered too.
  if (PvReadOnly()) PtExit(-1103);
  PtFolders folders;
  for (;;) {
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const uint32_t selector = folders.WaitMessage(&count, &body);
    uint32_t answer = 0;
    switch (selector) {
      case "DeFl"_fc: continue;
      case "DeCK"_fc: answer = "DeCR"_fc; break;
      case "DeQD"_fc: answer = "DeDR"_fc; break;
      case "DeDN"_fc: answer = "DeDN"_fc; break;
      default: PtExit(511);
    }
    VPcFsFileData item;
    int r = item.NetImport(body, count);
    if (r < 0) PtExit(r);
    // Replaces whatever folder the record carried, so items resolve only against the current
    // folder.
    item.m_parFolder = folders.Current();
    folders.TestVolumeOnce(item.m_parFolder);
    TPCFileLoc file;
    r = file.Set(&item.m_parFolder, &item.m_name);
    // The answer code picks the action: 'DeCR' checks, the other two delete. A failed Set skips
    // both and becomes the item's result.
    if (r == 0) r = answer == "DeCR"_fc ? CheckItem(file) : DeleteItem(file, item);
    item.m_block[VPcFsFileData::kResult] = uint32_t(r);
    // Must come before the Reset, which empties the folder passed here.
    folders.SendIfChanged(item.m_parFolder);
    item.m_parFolder.Reset();
    PtSendRecord(answer, item);
  }
}
