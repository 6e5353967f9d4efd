// The folder locations of one file-system command: the current folder, which
// each piece of stream data from the server replaces, and the folder last
// streamed back, so that a folder travels only when it changes; and the sending
// of records in their wire forms. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "courier/pt.h"
#include "hostio/folderloc.h"
#include "hostio/windisk.h"

// Reads count stream bytes as a folder's wire form into *folder: 0, or the
// import's error (-3102 for a short form or one past 32 KB, whose rest is read
// and dropped).
int PtTakeFolder(int32_t count, hostio::TPCFolderLoc* folder);

class PtFolders {
 public:
  PtFolders();

  // Waits for the next message of the command; every piece of stream data on
  // the way becomes the current folder, and one that is no folder's wire form
  // ends the command with the import's error (-3102 when short or oversized).
  // Answers the selector, with the body as PtWait gives it.
  uint32_t WaitMessage(int32_t* count, const uint8_t** body);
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
};

// record's wire form; a record that cannot be exported ends the command with
// its error.
template <class R>
std::vector<unsigned char> PtWireForm(const R& record) {
  std::vector<unsigned char> bytes(size_t(record.NetStoreSize()));
  const int n = record.NetExport(bytes.data(), int(bytes.size()));
  if (n < 0) PtExit(n);
  bytes.resize(size_t(n));
  return bytes;
}

// Sends record's wire form as message selector.
template <class R>
void PtSendRecord(uint32_t selector, const R& record) {
  const std::vector<unsigned char> bytes = PtWireForm(record);
  PtSend(selector, bytes.data(), int32_t(bytes.size()));
}

// Sends record's wire form as one stream-data frame.
template <class R>
void PtSendRecordData(const R& record) {
  const std::vector<unsigned char> bytes = PtWireForm(record);
  PtSendData(bytes.data(), int32_t(bytes.size()));
}
