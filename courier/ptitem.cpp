// Transfer items of the file commands: their 64-bit words, choice and path.
#include "courier/ptitem.h"

#include "courier/privacy.h"
#include "hostio/encrypt.h"

using namespace hostio;

uint64_t ItGet64(const VPcFsFileData& item, int word) {
  // The widening to 64 bits comes before the shift, since a 32-bit value can't be shifted by 32.
  // Words 5 (low) and 1 (high) give 0x100000005.
  return uint64_t(item.m_block[word]) | uint64_t(item.m_block[word + 1]) << 32;
}

void ItSet64(VPcFsFileData* item, int word, uint64_t value) {
  item->m_block[word] = uint32_t(value);
  item->m_block[word + 1] = uint32_t(value >> 32);
}

int ItChoice(uint32_t flags, bool writeSide) {
  if (flags & kItSecurityOnly) return -1;
  if (flags & kItNoSecurity) return 0;
  if (flags & kItMacStreams) return -2;
  if (flags & kItDataOnly) return -3;
  // Reached only when no earlier flag matched, so 0x90 on the write side still gives -3. 0x80
  // alone gives 0 there and 1 on the read side.
  return writeSide && (flags & kItNoSecurityWrite) ? 0 : 1;
}

int ItPath(const VPcFsFileData& item, TPCFileLoc* out) {
  if (item.m_block[kItFlags] & kItFolder)
    return out->SetPath(&item.m_parFolder.Path(), item.m_parFolder.IsRoot() ? 1 : 0);
  return out->Set(&item.m_parFolder, &item.m_name);
}

int ItRefused(const VPcFsFileData& item, const TPCFileLoc& path) {
  // A folder item is judged by its own folder; path is not looked at.
  if (item.m_block[kItFlags] & kItFolder) return PvFolderRefused(&item.m_parFolder);
  return PvFileRefused(&path);
}

PtEncHandler::~PtEncHandler() {
  if (m_handler) WinDiskBackupEnd(m_handler);
}

int PtEncHandler::Start() { return WinDiskBackupStart(&m_handler); }
