// 'WFet': one Windows 2000 system database backed up file by file through
// its backup interfaces.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "courier/ptsystem.h"
#include "hostio/folderloc.h"
#include "hostio/regrecords.h"
#include "hostio/w2db.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

// Both the size of the buffer and the most asked of one read, so a read never asks for more than
// the buffer holds.
constexpr uint32_t kPiece = 32768;


// 'WFDt': one file opened in the job and streamed; false when it failed.
bool SendFile(Win2DbParms* job, const uint8_t* body, int32_t count, std::vector<unsigned char>* buffer) {
  NqdWin2DbBegin begin;
  PtImport(&begin.fd, body, count);
  Win2DbFData& item = begin.fd;
  item.m_result = 0;
  Win2DbFileInfo entry;
  int r = W2dbBackupOpen(job, &item, &entry);
  if (r == 0) {
    PtSendRecord("W2Bg"_fc, begin);
    while (r == 0) {
      unsigned n = kPiece;
      // Trims the last request to what is left: with 70000 bytes and a count from 0, the requests
      // are 32768, 32768, 4464 and then 0, which ends the loop.
      if (item.m_transferred + kPiece > entry.m_size)
        n = entry.m_size > item.m_transferred ? unsigned(entry.m_size - item.m_transferred) : 0;
      r = W2dbBackupRead(job, buffer->data(), &n);
      // The read can change n, so the count and the data sent below use what it left there.
      if (r != 0 || n == 0) break;
      item.m_transferred += n;
      PtSendData(buffer->data(), int32_t(n));
    }
    W2dbBackupClose(job);
  }
  item.m_result = r;
  PtSendRecord("W2Ed"_fc, item);
  return r == 0;
}

}  // namespace

// Serves requests one at a time over a single job, which carries the state from WGoi through to
// W2Sp. The loop has no exit of its own: it ends only through PtExit.
void HndWFet(uint32_t, const uint8_t*) {
  const PtPlatform platform = PtStartSystemCommand();
  Win2DbParms job;
  std::vector<unsigned char> buffer(kPiece);
  bool allSent = true;  // every file of the command went whole
  for (;;) {
    uint32_t selector = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const int32_t stream = PtWait(&selector, &count, &body);
    if (stream > 0) {
      PtLog(3, "Win2DbCmdFetch: unexpected stream data, %d bytes", stream);
      PtReadData(nullptr, stream);
      PtExit(kPtProtocol);
    }
    switch (selector) {
      case "W2Db"_fc: job.kind = PtWord(body, count); break;
      case "WGoi"_fc: {
        if (const int r = W2dbBackupStart(&job)) PtExit(r);
        NqdWin2DbOSInfo os;
        os.osNT = platform.nt ? 1 : 0;
        os.winFolder.SetToWindows();
        PtSendRecord("WOsi"_fc, os);
        break;
      }
      case "WEnu"_fc: {
        Win2DbFileInfo entry;
        // A failed enumeration is reported inside the record and the loop goes on, whereas a
        // failed start ends the command.
        entry.m_result = W2dbEnumDatabaseFiles(&job, int(PtWord(body, count)), &entry);
        PtSendRecord("WOsi"_fc, entry);
        break;
      }
      case "WFDt"_fc:
        // One failed file doesn't stop the others, but the flag stays false and reaches the stop
        // call as 0.
        if (!SendFile(&job, body, count, &buffer)) allSent = false;
        break;
      case "W2Sp"_fc:
        W2dbBackupClose(&job);
        W2dbBackupStop(&job, allSent ? 1 : 0);
        PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}
