// 'FFet': files and folders read into their backup streams, 32 KB a frame,
// each between a begin message ('RdBg', or 'RdRs' when resumed) and 'RdEd'.
#include <cstdint>
#include <vector>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "courier/ptitem.h"
#include "hostio/backupio.h"
#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcmemory.h"
#include "hostio/privileges.h"
#include "windisk/nqdrec.h"
#include "spine/fourchar.h"

using namespace hostio;

namespace {

// Serves one client command as a loop of messages: 'FDat' names a file or folder, whose backup
// stream is sent back in pieces, and 'ClAA' clears a file's archive attribute. One Fetch lives for
// the whole command, so items share the last folder sent, the volume set by 'ChkV', the handler,
// the work buffer and the stream parser. An item's error travels in its records and the loop goes
// on, while a malformed message or a refused volume ends the command.
constexpr int kPiece = 32768;
constexpr unsigned kAccessRead = 0x1, kAccessReadSecurity = 0x150;

struct Fetch {
  PtFolders folders;
  PcFsVolInfo volume;
  PtEncHandler handler;
  TPCMemory backup;  // the backup reader's work buffer
  std::vector<unsigned char> piece = std::vector<unsigned char>(kPiece);
  StreamParseData parser;
  bool readOnly = false;

  int Utc() const { return volume.m_volFlags & kVolUtc ? 1 : 0; }
};

// Reads path's backup stream from the item's byte total on, a frame per piece.
// 0 or the first error of the open, the reads and the close.
int ReadStream(Fetch& f, VPcFsFileData& item, const TPCFileLoc& path, bool raw) {
  const uint32_t flags = item.m_block[kItFlags];
  TPCFile file;
  file.Set(&path);
  BackupReadData read;
  read.handler = f.handler.Get();
  read.buffer = static_cast<unsigned char*>(f.backup.MemPtr());
  read.bufferSize = f.backup.GetSize();
  read.DoneFile();
  read.encrypted = raw ? 1 : 0;
  read.win32Mode = raw ? 0 : 1;
  const bool securityOnly = flags & kItSecurityOnly;
  int result = file.BackupReadOpen(securityOnly && !raw ? kAccessReadSecurity : kAccessRead);
  if (result) return result;
  read.choice = ItChoice(flags, false);
  if (read.choice == -2 && raw) result = kMacOfRawRead;
  if (read.choice < 0) read.win32Mode = 1, read.encrypted = 0;
  uint64_t total = ItGet64(item, kItTotal);
  // The total is both the resume point and the running count: 0 for a new item, and for a resumed
  // one the bytes already sent.
  read.restartAt = total;
  while (result == 0) {
    PtCheckAbort();
    read.output = f.piece.data();
    read.outputRoom = kPiece;
    result = file.BackupRead(&read, &f.parser);
    const uint32_t n = read.deliveredThisCall;
    // Bytes delivered along with an error are dropped, and the total moves only for a piece that
    // is sent, so it matches what the client was given.
    if (result == 0 && n > 0) {
      total += n;
      ItSet64(&item, kItTotal, total);
      PtSendData(f.piece.data(), int32_t(n));
    }
    // A short piece marks the end: a stream of 70,000 bytes goes out as 32768, 32768 and 4464. One
    // of exactly 65536 takes a third read, which delivers nothing and sends no frame.
    if (n < uint32_t(kPiece)) break;
  }
  const int closed = file.BackupReadClose(f.handler.Get());
  if (result == 0) result = closed;
  read.DoneFile();
  // The parser outlives this item, so what it holds of this stream must go before the next one.
  f.parser.Reset();
  return result;
}

// Fetches one item: the folder when changed, its begin, its stream, 'RdEd'.
void FetchItem(Fetch& f, VPcFsFileData& item) {
  item.m_block[kItResult] = 0;
  TPCFileLoc path;
  int result = ItPath(item, &path);
  if (result == 0 && ItRefused(item, path)) result = kPvItemRefused;
  const bool folderItem = item.m_block[kItFlags] & kItFolder;
  const TPCFolderLoc folder = item.m_parFolder;
  // The path is built by now, so the item can drop its folder; SendIfChanged deals with that
  // separately, ahead of the record.
  item.m_parFolder.Reset();
  VPcFsFileInfo info;
  if (ItGet64(item, kItTotal) != 0) {
    item.m_block[kItResult] = uint32_t(result);
    f.folders.SendIfChanged(folder);
    PtSendRecord("RdRs"_fc, item);
  } else {
    if (result == 0) result = folderItem ? folder.GetInfo(&info.m_info, f.Utc()) : path.GetInfo(&info.m_info, f.Utc());
    item.m_block[kItResult] = uint32_t(result);
    if (result == 0) ItSet64(&item, kItSize, info.m_info.m_size1);
    NqdFileBegin begin;
    begin.fd = item;
    begin.i = info;
    begin.i.m_info.m_name.Clear();
    begin.i.m_info.m_parFolder.Reset();
    f.folders.SendIfChanged(folder);
    PtSendRecord("RdBg"_fc, begin);
  }
  uint32_t attributes = info.m_info.m_attributes;
  if (item.m_block[kItFlags] & kItDataOnly) attributes &= ~kAttrEncrypted;
  if (result == 0) result = ReadStream(f, item, path, attributes & kAttrEncrypted);
  // An item that failed earlier skips the stream, so its begin and its 'RdEd' carry the same
  // error.
  item.m_block[kItResult] = uint32_t(result);
  f.folders.SendIfChanged(folder);
  PtSendRecord("RdEd"_fc, item);
}

// 'ClAA': the archive attribute of a file in the current folder cleared; errors ignored.
void ClearArchive(const Fetch& f, const unsigned char* body, int32_t count) {
  TPCString name;
  const int r = name.NetImport(body, count);
  if (r < 0) PtExit(r);
  // In read-only mode the message is still parsed, then dropped without an answer.
  if (f.readOnly) return;
  TPCFileLoc file;
  if (file.Set(&f.folders.Current(), &name) < 0) return;
  unsigned attributes = 0;
  if (file.GetAttributes(&attributes) == 0) file.SetAttributes(attributes & ~kAttrArchive);
}

}  // namespace

void HndFFet(uint32_t, const uint8_t*) {
  HIOHookDebugLogfChar(PtLogText);
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  // Has to come before PvReadOnly and the refusal checks, which use what it loads. Its result can
  // be dropped: with an unreadable list, each later path check refuses.
  PvLoad();
  Fetch f;
  f.readOnly = PvReadOnly();
  f.volume.Reset();
  if (!f.backup.AllocBuffer(8192, 65536, 1024)) PtExit(-3100);
  if (const int r = f.handler.Start()) PtExit(r);
  for (;;) {
    int32_t count = 0;
    const unsigned char* body = nullptr;
    switch (f.folders.WaitMessage(&count, &body)) {
      case "ChkV"_fc: {
        TWinDisk disk;
        const int r = disk.NetImport(body, count);
        if (r < 0) PtExit(r);
        if (PvVolumeRefused(&disk)) PtExit(kPvVolumeRefused);
        disk.GetInfo(&f.volume);
        break;
      }
      case "FDat"_fc: {
        VPcFsFileData item;
        const int r = item.NetImport(body, count);
        if (r < 0) PtExit(r);
        item.m_parFolder = f.folders.Current();
        f.folders.TestVolumeOnce(item.m_parFolder);
        FetchItem(f, item);
        break;
      }
      case "ClAA"_fc: ClearArchive(f, body, count); break;
      case "FtSp"_fc: PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}
