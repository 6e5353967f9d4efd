// 'RWrt': registry hives restored, each streamed into a new temporary file
// that the registry restore service then puts in place.
#include <cstdint>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "courier/ptrestore.h"
#include "courier/ptsystem.h"
#include "hostio/folderloc.h"
#include "hostio/pcreg.h"
#include "hostio/regrecords.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr const char* kWhere = "RegCmdRegWrite";
constexpr int kNoTarget = -1101;  // a hive closed before any 'RSoi' has no place to go

struct HiveRestore {
  PtRestoreFile file;
  TPCFolderLoc temp;
  NqdRegOSInfo os;  // of 'RSoi'
  bool haveOs = false;
  RegFData item;    // of the last 'RRtv'
};

void Answer(const RegFData& item) { PtSendRecord("RDRe"_fc, item); }

// 'RRtv': a new REG file in the temporary folder, made empty.
void BeginHive(HiveRestore* s, const uint8_t* body, int32_t count) {
  NqdRegBegin begin;
  PtImport(&begin, body, count);
  RegFData& item = s->item;
  item = begin.fd;
  item.m_flags = 0;
  item.m_result = 0;
  TPCFileLoc target;
  int r = RegGetUniqueFile(&s->temp, &target);
  if (r == 0) r = s->file.Begin(target);
  if (r == 0) return;
  s->file.Stop();
  item.m_result = r;
  Answer(item);
}

// 'RDDa': the header of the hive's bytes.
void HiveHeader(HiveRestore* s, const uint8_t* body, int32_t count) {
  RegFData item;
  PtImport(&item, body, count);
  PtRestoreHeader(&s->file, &item, item.m_reserved, Answer);
}

// 'RDCl': size check, then the restore; the saved file stays only for a
// restore that needs it.
void CloseHive(HiveRestore* s, const uint8_t* body, int32_t count) {
  RegFData item;
  PtImport(&item, body, count);
  uint64_t size = 0;
  if (!s->file.Close(&size)) PtExit(kPtProtocol);
  item.m_flags = 0;
  item.m_result = 0;
  if (size != item.m_size) {
    item.m_flags = kPtStatusSize;
  } else if (!s->haveOs) {
    item.m_result = kNoTarget;
  } else {
    const TPCFileLoc saved = s->file.Target();
    item.m_result =
        RegRestoreKeyFromFile(&item, &saved, &s->os.restoreToFolder, &s->os.winFolder, int(s->os.osNT));
  }
  if (item.m_result != 0 || (item.m_flags & kPtStatusLow)) s->file.Discard();
  Answer(item);
}

}  // namespace

void HndRWrt(uint32_t, const uint8_t*) {
  PtStartSystemCommand();
  const PtReadOnlyGuard guard;
  HiveRestore s;
  s.temp.SetToTemp();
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
      case "RSoi"_fc:
        PtImport(&s.os, body, count);
        s.haveOs = true;
        break;
      case "RRtv"_fc: guard.Refuse(kWhere, selector); BeginHive(&s, body, count); break;
      case "RDDa"_fc: guard.Refuse(kWhere, selector); HiveHeader(&s, body, count); break;
      case "RDCl"_fc: guard.Refuse(kWhere, selector); CloseHive(&s, body, count); break;
      case "RgSp"_fc: PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}
