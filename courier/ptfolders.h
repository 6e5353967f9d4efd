// The folder locations of one file-system command: the current folder, which
// each piece of stream data from the server replaces, and the folder last
// streamed back, so that a folder travels only when it changes. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/windisk.h"

class PtFolders {
 public:
  PtFolders();

  // Reads count pending stream bytes as a folder's wire form into the current
  // folder: 0, or the import's error (-3102 for a short or oversized form).
  int TakeStream(int count);
  const hostio::TPCFolderLoc& Current() const { return m_current; }

  // Sends 'StDr' without a body, then folder's wire form as one stream-data
  // frame, when folder differs from the last one sent; it becomes that one.
  void SendIfChanged(const hostio::TPCFolderLoc& folder);

  // The volume test of a command's first item: the first call takes folder's
  // volume and ends the command with -1102 when it names none or is refused;
  // later calls do nothing.
  void TestVolumeOnce(const hostio::TPCFolderLoc& folder);

 private:
  hostio::TPCFolderLoc m_current;
  hostio::TPCFolderLoc m_lastSent;  // empty until a folder was sent
  bool m_volumeTested = false;
  std::vector<unsigned char> m_buffer;  // 32 KB: incoming and outgoing wire forms
};

// Exports record into a fresh buffer and sends it as message selector. A record
// that cannot be exported ends the command with its error.
template <class R>
void PtSendRecord(uint32_t selector, const R& record);

// PtSendRecord's body, for records already in bytes.
void PtSendBytes(uint32_t selector, const std::vector<unsigned char>& bytes, int exportResult);

template <class R>
void PtSendRecord(uint32_t selector, const R& record) {
  std::vector<unsigned char> bytes(size_t(record.NetStoreSize()));
  PtSendBytes(selector, bytes, record.NetExport(bytes.data(), int(bytes.size())));
}
