// 'WWrt': one Windows 2000 system database's files written into their
// restore places and recorded for the offline restore.
#include <cstdint>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "courier/ptrestore.h"
#include "courier/ptsystem.h"
#include "hostio/regrecords.h"
#include "hostio/w2db.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr const char* kWhere = "Win2DbCmdWrite";
constexpr int kSizeDiffers = -2350;
constexpr int kNoTarget = -1101;  // a file before any 'WSoi' has no place to go

struct DbRestore {
  Win2DbParms job;
  PtRestoreFile file;
  Win2DbFData item;     // of the last 'WRtv'
  int startResult = kNoTarget;  // of the last 'WSoi'; a failure fails every file after it
};

void Answer(const Win2DbFData& item) { PtSendRecord("WDRe"_fc, item); }

// 'WSoi': the restore started for the target system's folders.
void StartRestore(DbRestore* s, const uint8_t* body, int32_t count) {
  NqdWin2DbOSInfo os;
  PtImport(&os, body, count);
  s->startResult = W2dbRestoreStart(&s->job, &os.winFolder, &os.restoreToFolder);
  if (s->startResult) PtLog(3, "%s: the restore could not start, error %d", kWhere, s->startResult);
}

// 'WRtv': the file's place in the restore, made empty.
void BeginFile(DbRestore* s, const uint8_t* body, int32_t count) {
  NqdWin2DbBegin begin;
  PtImport(&begin, body, count);
  Win2DbFData& item = s->item;
  item = begin.fd;
  item.m_flags = 0;
  item.m_result = 0;
  TPCFileLoc target;
  int r = s->startResult;
  if (r == 0) r = W2dbGetRestoreFileLoc(&s->job, &item, &target);
  if (r == 0) r = s->file.Begin(target);
  if (r == 0) return;
  s->file.Stop();
  item.m_result = r;
  Answer(item);
}

// 'WDDa': the header of the file's bytes.
void FileHeader(DbRestore* s, const uint8_t* body, int32_t count) {
  Win2DbFData item;
  PtImport(&item, body, count);
  PtRestoreHeader(&s->file, &item, item.m_transferred, Answer);
}

// 'WDCl': size check, then the file recorded for the restore.
void CloseFile(DbRestore* s, const uint8_t* body, int32_t count) {
  Win2DbFData item;
  PtImport(&item, body, count);
  uint64_t size = 0;
  if (!s->file.Close(&size)) PtExit(kPtProtocol);
  item.m_flags = 0;
  if (size != item.m_size) {
    item.m_flags = kPtStatusSize;
    item.m_result = kSizeDiffers;
  } else {
    item.m_result = W2dbRestoreFileDone(&s->job, &item);
  }
  if (item.m_result != 0 || (item.m_flags & kPtStatusLow)) s->file.Discard();
  Answer(item);
}

}  // namespace

void HndWWrt(uint32_t, const uint8_t*) {
  PtStartSystemCommand();
  const PtReadOnlyGuard guard;
  DbRestore s;
  for (;;) {
    uint32_t selector = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const int32_t stream = PtWait(&selector, &count, &body);
    if (stream > 0) {
      PtRestoreData(&s.file, stream, &s.item, Answer);
      continue;
    }
    switch (selector) {
      case "W2Db"_fc: s.job.kind = PtWord(body, count); break;
      case "WSoi"_fc: guard.Refuse(kWhere, selector); StartRestore(&s, body, count); break;
      case "WRtv"_fc: guard.Refuse(kWhere, selector); BeginFile(&s, body, count); break;
      case "WDDa"_fc: guard.Refuse(kWhere, selector); FileHeader(&s, body, count); break;
      case "WDCl"_fc: guard.Refuse(kWhere, selector); CloseFile(&s, body, count); break;
      case "W2Cm"_fc:
        guard.Refuse(kWhere, selector);
        PtSendWord("W2Cd"_fc, uint32_t(W2dbRestoreDone(&s.job, int(PtWord(body, count)))));
        break;
      case "W2Sp"_fc: PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}
