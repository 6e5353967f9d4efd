// Folder locations of a command: taken from stream data, streamed back when changed.
#include "courier/ptfolders.h"

#include <algorithm>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "spine/fourchar.h"

using namespace hostio;

namespace {
constexpr int32_t kFolderBuffer = 32768;
}

PtFolders::PtFolders() = default;

int PtTakeFolder(int32_t count, TPCFolderLoc* folder) {
  // A count of 40000 reads 32768 bytes here and skips the other 7232 below; left unread, they
  // would reach the next PtWait as another folder.
  std::vector<unsigned char> bytes(size_t(std::min(count, kFolderBuffer)));
  const int32_t got = PtReadData(bytes.data(), int32_t(bytes.size()));
  if (count > got) PtReadData(nullptr, count - got);  // a form past the buffer cannot be whole
  // Importing into a local leaves *folder as it was when the import fails.
  TPCFolderLoc read;
  const int r = read.NetImport(bytes.data(), got);
  if (r < 0) return r;
  *folder = read;
  return 0;
}

uint32_t PtFolders::WaitMessage(int32_t* count, const uint8_t** body) {
  for (;;) {
    uint32_t selector = 0;
    const int32_t stream = PtWait(&selector, count, body);
    // Zero means a message; until then the loop goes on, so the last of several folders sent
    // before it stays current.
    if (stream <= 0) return selector;
    const int r = PtTakeFolder(stream, &m_current);
    if (r < 0) PtExit(r);
  }
}

void PtFolders::SendIfChanged(const TPCFolderLoc& folder) {
  if (m_lastSent.Identical(folder)) return;
  PtSend("StDr"_fc, nullptr, 0);
  PtSendRecordData(folder);
  m_lastSent = folder;
}

void PtFolders::TestVolumeOnce(const TPCFolderLoc& folder) {
  if (m_volumeTested) return;
  TWinDisk volume;
  const int r = volume.Set(&folder);
  if (r < 0) PtExit(r);
  if (PvVolumeRefused(&volume)) PtExit(-1102);
  // Reached only when both tests passed, because PtExit leaves by throwing TranStop.
  m_volumeTested = true;
}
