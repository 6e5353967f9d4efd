// The encryption handler: the system's raw export and import of encrypted
// files drive the transfer through callbacks, so they run on a thread of their
// own, talked to over two anonymous pipes (ENCRYPT.md).
#include "hostio/encrypt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hostio/backupio.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "hostio/streamparse.h"

namespace hostio {

namespace {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// Commands.
constexpr uint32_t kOpenRead = FourCC("Eopr"), kOpenWrite = FourCC("Eopw"),
                   kReadBegin = FourCC("Erdb"), kSeekBegin = FourCC("Eskb"),
                   kSeekGo = FourCC("Eskc"), kWriteBegin = FourCC("Ewrb"), kData = FourCC("Edat"),
                   kCloseBegin = FourCC("Eclb"), kEnd = FourCC("Eend");
// Replies ('Edat' carries export data).
constexpr uint32_t kOpenReadDone = FourCC("Eorr"), kOpenWriteDone = FourCC("Eowr"),
                   kReadDone = FourCC("Erdr"), kSeekAck = FourCC("Eska"),
                   kSeekDone = FourCC("Eskr"), kWriteDone = FourCC("Ewrr"),
                   kCloseDone = FourCC("Eclc"), kEndDone = FourCC("Eedr");

constexpr DWORD kPipeSize = 0x10000;
constexpr uint32_t kChunkBytes = kRecordHeaderSize + kRawChunkSize;  // 32,828
constexpr int kSeekBeyond = -1;  // restart point beyond the parser's position

using OpenRawProc = DWORD (*)(const char16_t*, uint32_t, void**);
using ReadRawProc = DWORD (*)(PFE_EXPORT_FUNC, void*, void*);
using WriteRawProc = DWORD (*)(PFE_IMPORT_FUNC, void*, void*);
using CloseRawProc = void (*)(void*);
using EncryptProc = BOOL (*)(const char16_t*);

}  // namespace

// The handler record, shared by the caller's thread and the handler thread.
// Allocated zero-filled; nothing here has a default member initializer.
struct tagFileEncryptParms {
  HANDLE cmdRead;     // the handler reads commands and import data here
  HANDLE replyWrite;  // the handler writes replies and export data here
  HANDLE replyRead;   // the caller reads replies here
  HANDLE cmdWrite;    // the caller writes commands here
  void* raw;          // the open raw file, or null
  TPCString path;     // the file to open; set before 'Eopr' or 'Eopw'
  uint32_t replyPending;  // payload bytes of the current reply not yet read
  uint32_t cmdPending;    // payload bytes of the current command not yet read
  unsigned char chunk[kChunkBytes];  // the chunk being built
  uint32_t chunkFilled;   // bytes of chunk in use, header included
  uint32_t readDone;      // the caller has received 'Erdr'
  int32_t readResult;     // the result that came with it
  uint32_t chunkSent;     // leading bytes of chunk the caller has (while skipping: counted)
  uint64_t seekTarget;    // stored-form position to resume at; 0 for none
  uint64_t produced;      // stored-form bytes counted while skipping
  uint32_t importEnded;   // 'Eclb' ended an import
  uint32_t pendingCommand;  // the command that interrupted an import
  int32_t callbackResult;   // last result of the export or import callback
  // Caller side: a seek that landed in a chunk's data leaves the parser
  // expecting a full chunk; if the export ends sooner the parser is corrected.
  uint32_t seekInData;
  uint64_t seekRemaining;   // data bytes of that chunk the parser expects
  uint64_t receivedSince;   // export bytes received since
};

// ---- Run-time linking -----------------------------------------------------------

TEncryptRunTimeLinking::TEncryptRunTimeLinking() {
  Reset();
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(&v) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
  advapiLib = LoadLibraryA("advapi32.dll");
  if (!advapiLib) return;
  OpenEncryptedFileRawW = GetProcAddress(advapiLib, "OpenEncryptedFileRawW");
  CloseEncryptedFileRaw = GetProcAddress(advapiLib, "CloseEncryptedFileRaw");
  ReadEncryptedFileRaw = GetProcAddress(advapiLib, "ReadEncryptedFileRaw");
  WriteEncryptedFileRaw = GetProcAddress(advapiLib, "WriteEncryptedFileRaw");
  EncryptFileW = GetProcAddress(advapiLib, "EncryptFileW");
}

TEncryptRunTimeLinking::~TEncryptRunTimeLinking() {
  if (advapiLib) FreeLibrary(advapiLib);
}

void TEncryptRunTimeLinking::Reset() {
  advapiLib = nullptr;
  OpenEncryptedFileRawW = CloseEncryptedFileRaw = ReadEncryptedFileRaw = WriteEncryptedFileRaw =
      EncryptFileW = nullptr;
}

namespace {
// Built when the library loads, destroyed when it unloads.
const TEncryptRunTimeLinking gEncryptRunTime;

OpenRawProc OpenRaw() {
  return reinterpret_cast<OpenRawProc>(gEncryptRunTime.OpenEncryptedFileRawW);
}
ReadRawProc ReadRaw() { return reinterpret_cast<ReadRawProc>(gEncryptRunTime.ReadEncryptedFileRaw); }
WriteRawProc WriteRaw() {
  return reinterpret_cast<WriteRawProc>(gEncryptRunTime.WriteEncryptedFileRaw);
}
CloseRawProc CloseRaw() {
  return reinterpret_cast<CloseRawProc>(gEncryptRunTime.CloseEncryptedFileRaw);
}

// Raw access needs Windows NT 5 or later and the four raw entry points.
bool RawAccess() {
  const HIOHostFacts& f = HostFacts();
  return f.nt && f.major >= 5 && OpenRaw() && ReadRaw() && WriteRaw() && CloseRaw();
}

void CloseRawFile(tagFileEncryptParms* r) {
  if (r->raw) CloseRaw()(r->raw);
  r->raw = nullptr;
}

}  // namespace

const TEncryptRunTimeLinking& EncryptRunTimeLinking() { return gEncryptRunTime; }

// ---- Pipe records -------------------------------------------------------------------

void FEncPutRecord(unsigned char* out, uint32_t code, uint32_t length) {
  PutLE32(out, code);
  PutLE32(out + 4, length);
}

void FEncGetRecord(const unsigned char* in, uint32_t* code, uint32_t* length) {
  *code = GetLE32(in);
  *length = GetLE32(in + 4);
}

void FEncMakeChunkHeader(unsigned char* header) {
  std::memset(header, 0, kRecordHeaderSize);
  PutRecordTag(header);
  PutLE32(header + 8, kRecordRaw);
  PutLE64(header + 48, kRawChunkSize);
}

namespace {

uint32_t* PendingOf(tagFileEncryptParms* r, HANDLE pipe) {
  return pipe == r->replyRead ? &r->replyPending : &r->cmdPending;
}

// Reads count bytes (null buffer: read and dropped) in as many calls as it takes.
int fencDoPipeRead(tagFileEncryptParms* r, HANDLE pipe, void* buffer, uint32_t count,
                   uint32_t* readOut, int isCommand) {
  unsigned char scratch[1024];
  uint32_t total = 0;
  int rc = 0;
  while (total < count) {
    DWORD want = buffer ? count - total : std::min<DWORD>(sizeof scratch, count - total);
    DWORD got = 0;
    void* into = buffer ? static_cast<unsigned char*>(buffer) + total : scratch;
    if (!ReadFile(pipe, into, want, &got, nullptr)) {
      rc = MapAndLogErr(nullptr, "fencDoPipeRead: ReadFile failed", 0);
      break;
    }
    if (got == 0) break;
    total += got;
  }
  if (!isCommand) {
    uint32_t* pending = PendingOf(r, pipe);
    *pending -= std::min(*pending, total);
  }
  if (readOut) *readOut = total;
  if (!rc && total < count) {
    DebugLogf(3, "fencDoPipeRead: did not read all the bytes");
    rc = kFEncPipeRead;
  }
  return rc;
}

// Drops what is left of the current record's payload on pipe.
int DropPending(tagFileEncryptParms* r, HANDLE pipe) {
  uint32_t n = *PendingOf(r, pipe);
  return n ? fencDoPipeRead(r, pipe, nullptr, n, nullptr, 0) : 0;
}

// Reads the next record; its payload becomes the pipe's pending count.
int fencReadCmd(tagFileEncryptParms* r, HANDLE pipe, uint32_t* code) {
  unsigned char bytes[8];
  uint32_t total = 0;
  while (total < sizeof bytes) {
    DWORD got = 0;
    if (!ReadFile(pipe, bytes + total, DWORD(sizeof bytes - total), &got, nullptr) || got == 0)
      break;
    total += got;
  }
  if (total < sizeof bytes) {
    DebugLogf(3, "fencReadCmd: did not read all the bytes");
    return kFEncPipeRead;
  }
  uint32_t length = 0;
  FEncGetRecord(bytes, code, &length);
  *PendingOf(r, pipe) = length;
  return 0;
}

int fencWriteCmd(tagFileEncryptParms*, HANDLE pipe, uint32_t code, uint32_t length) {
  unsigned char bytes[8];
  FEncPutRecord(bytes, code, length);
  DWORD done = 0;
  if (!WriteFile(pipe, bytes, sizeof bytes, &done, nullptr) || done != sizeof bytes) {
    DebugLogf(3, "fencWriteCmd: did not write all the bytes");
    return kFEncPipeWrite;
  }
  return 0;
}

int fencDoPipeWrite(tagFileEncryptParms*, HANDLE pipe, const void* bytes, uint32_t count,
                    uint32_t* written) {
  DWORD done = 0;
  int rc = 0;
  if (!WriteFile(pipe, bytes, count, &done, nullptr)) {
    rc = MapAndLogErr(nullptr, "fencDoPipeWrite: WriteFile failed", 0);
  } else if (done != count) {
    DebugLogf(3, "fencDoPipeWrite: did not write all the bytes");
    rc = kFEncPipeWrite;
  }
  if (written) *written = done;
  return rc;
}

// A reply that carries a 4-byte result.
int fencDoWriteCmdWithError(tagFileEncryptParms* r, uint32_t code, int value) {
  if (int rc = fencWriteCmd(r, r->replyWrite, code, 4)) return rc;
  unsigned char bytes[4];
  PutLE32(bytes, uint32_t(value));
  return fencDoPipeWrite(r, r->replyWrite, bytes, 4, nullptr);
}

// Sends chunk bytes [chunkSent, chunkFilled) as export data.
int SendChunk(tagFileEncryptParms* r) {
  uint32_t n = r->chunkFilled - r->chunkSent;
  if (int rc = fencWriteCmd(r, r->replyWrite, kData, n)) return rc;
  return fencDoPipeWrite(r, r->replyWrite, r->chunk + r->chunkSent, n, nullptr);
}

// ---- Handler side ---------------------------------------------------------------------

// True when a whole command record waits (or the pipe broke): the export stops.
bool CommandWaiting(tagFileEncryptParms* r) {
  DWORD available = 0;
  if (!PeekNamedPipe(r->cmdRead, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available >= 8;
}

DWORD fencReadCallback(uint8_t* data, void* context, uint32_t length) {
  auto* r = static_cast<tagFileEncryptParms*>(context);
  r->callbackResult = 0;
  uint32_t at = 0;
  while (at < length) {
    if (CommandWaiting(r)) {
      r->callbackResult = -1;
      return DWORD(r->callbackResult);
    }
    uint32_t left = length - at;
    if (r->seekTarget) {
      // Skipping: count the stored form (a header per chunk) up to the target.
      if (r->chunkSent == kChunkBytes) r->chunkSent = 0;
      if (r->chunkSent == 0) {
        uint64_t h = std::min<uint64_t>(kRecordHeaderSize, r->seekTarget - r->produced);
        r->produced += h;
        r->chunkSent = uint32_t(h);
      }
      if (r->produced < r->seekTarget) {
        uint64_t n = std::min<uint64_t>(left, kChunkBytes - r->chunkSent);
        n = std::min(n, r->seekTarget - r->produced);
        r->produced += n;
        r->chunkSent += uint32_t(n);
        at += uint32_t(n);
      }
      if (r->produced == r->seekTarget) {
        r->seekTarget = 0;
        if (int rc = fencDoWriteCmdWithError(r, kSeekDone, 0)) {
          r->callbackResult = rc;
          return DWORD(rc);
        }
        r->chunkSent = uint32_t(r->produced % kChunkBytes);
        r->chunkFilled = std::max<uint32_t>(r->chunkSent, kRecordHeaderSize);
        FEncMakeChunkHeader(r->chunk);
        r->produced = 0;
      }
      continue;
    }
    if (r->chunkFilled == kChunkBytes) {
      if (int rc = SendChunk(r)) {
        r->callbackResult = rc;
        return DWORD(rc);
      }
      r->chunkFilled = r->chunkSent = 0;
    }
    if (r->chunkFilled == 0) {
      FEncMakeChunkHeader(r->chunk);
      r->chunkFilled = kRecordHeaderSize;
    }
    uint32_t n = std::min(left, kChunkBytes - r->chunkFilled);
    std::memcpy(r->chunk + r->chunkFilled, data + at, n);
    r->chunkFilled += n;
    at += n;
  }
  return 0;
}

int fencDoRead(tagFileEncryptParms* r) {
  if (!r->raw) return MapWindowsError(6);
  r->chunkFilled = 0;
  if (!r->seekTarget) r->chunkSent = 0;
  r->callbackResult = 0;
  DWORD result = ReadRaw()(fencReadCallback, r, r->raw);
  if (result) {
    int rc = int(result) == r->callbackResult
                 ? r->callbackResult
                 : MapAndLogErr(&r->path, "fencDoRead: ReadEncryptedFileRaw failed", int(result));
    CloseRawFile(r);
    if (r->seekTarget) {  // the caller waits for the seek's answer
      r->seekTarget = 0;
      fencDoWriteCmdWithError(r, kSeekDone, rc);
    }
    return rc;
  }
  if (r->seekTarget) {
    r->seekTarget = 0;
    fencDoWriteCmdWithError(r, kSeekDone, kFEncPastEnd);
    return kFEncPastEnd;
  }
  int rc = 0;
  if (r->chunkFilled > kRecordHeaderSize) {
    PutLE64(r->chunk + 48, r->chunkFilled - kRecordHeaderSize);
    rc = SendChunk(r);
  }
  r->chunkFilled = r->chunkSent = 0;
  return rc;
}

int fencDoSeek(tagFileEncryptParms* r) {
  if (int rc = fencWriteCmd(r, r->replyWrite, kSeekAck, 0)) return rc;
  for (;;) {
    uint32_t code = 0;
    if (int rc = fencReadCmd(r, r->cmdRead, &code)) return rc;
    if (code == kSeekGo) break;
    if (r->cmdPending) {
      DropPending(r, r->cmdRead);
      return kFEncPipeRead;  // not the protocol: the seek is given up
    }
  }
  CloseRawFile(r);
  DWORD result = OpenRaw()(r->path.Data(), 0, &r->raw);
  if (result) {
    r->raw = nullptr;
    return MapAndLogErr(&r->path, "fencDoSeek: OpenEncryptedFileRaw failed", int(result));
  }
  r->chunkSent = 0;
  r->produced = 0;
  return 0;
}

DWORD fencWriteCallback(uint8_t* data, void* context, uint32_t* length) {
  auto* r = static_cast<tagFileEncryptParms*>(context);
  if (r->importEnded) {
    *length = 0;
    return 0;
  }
  uint32_t room = *length, got = 0;
  int rc = 0;
  while (got < room) {
    if (r->cmdPending) {
      uint32_t n = std::min(room - got, r->cmdPending), read = 0;
      rc = fencDoPipeRead(r, r->cmdRead, data + got, n, &read, 0);
      got += read;
      if (rc) break;
      continue;
    }
    uint32_t code = 0;
    if ((rc = fencReadCmd(r, r->cmdRead, &code))) break;
    if (code == kData) continue;
    r->pendingCommand = code;  // served once the import has returned
    if (code == kCloseBegin) r->importEnded = 1;
    else rc = kFEncPipeWrite;
    break;
  }
  *length = got;
  r->callbackResult = rc;
  return DWORD(rc);
}

int fencDoWrite(tagFileEncryptParms* r) {
  if (!r->raw) return MapWindowsError(6);
  r->callbackResult = 0;
  DWORD result = WriteRaw()(fencWriteCallback, r, r->raw);
  if (!result) return 0;
  if (int(result) == r->callbackResult) return r->callbackResult;
  return MapAndLogErr(&r->path, "fencDoWrite: WriteEncryptedFileRaw failed", int(result));
}

unsigned fileEncryptionHandler(void* parameter) {
  HIOReleaseFork(0);
  auto* r = static_cast<tagFileEncryptParms*>(parameter);
  uint32_t code = 0;
  bool served = true;  // false: code is a command read during an import
  for (;;) {
    if (served) {
      if (DropPending(r, r->cmdRead) || fencReadCmd(r, r->cmdRead, &code)) break;
    }
    served = true;
    int rc = 0;
    if (code == kOpenRead || code == kOpenWrite) {
      CloseRawFile(r);  // one left open by a caller that did not close it
      DWORD result = OpenRaw()(r->path.Data(), code == kOpenWrite ? CREATE_FOR_IMPORT : 0, &r->raw);
      if (result) r->raw = nullptr;
      rc = fencDoWriteCmdWithError(r, code == kOpenWrite ? kOpenWriteDone : kOpenReadDone,
                                   result ? MapWindowsError(int(result)) : 0);
    } else if (code == kReadBegin) {
      rc = fencDoWriteCmdWithError(r, kReadDone, fencDoRead(r));
    } else if (code == kSeekBegin) {
      int result = fencDoSeek(r);
      if (result) {
        rc = fencDoWriteCmdWithError(r, kSeekDone, result);
      } else {
        // Resuming at the start has nothing to skip: answer the seek at once.
        if (!r->seekTarget) rc = fencDoWriteCmdWithError(r, kSeekDone, 0);
        if (!rc) rc = fencDoWriteCmdWithError(r, kReadDone, fencDoRead(r));
      }
    } else if (code == kWriteBegin) {
      r->pendingCommand = 0;
      rc = fencDoWriteCmdWithError(r, kWriteDone, fencDoWrite(r));
      if (!rc && r->pendingCommand) {
        code = r->pendingCommand;  // its payload count is still pending
        served = false;
      }
    } else if (code == kCloseBegin) {
      CloseRawFile(r);
      rc = fencWriteCmd(r, r->replyWrite, kCloseDone, 0);
    } else if (code == kEnd) {
      CloseRawFile(r);
      // After this reply the caller may free the record: touch nothing more.
      fencWriteCmd(r, r->replyWrite, kEndDone, 0);
      return 0;
    }
    if (rc) break;
  }
  // A broken pipe: give up the handler's ends so that a caller waiting on a
  // reply gets an error rather than waiting for ever. Fields first: the
  // caller may free the record once it sees the pipe break.
  CloseRawFile(r);
  HANDLE cmdRead = r->cmdRead, replyWrite = r->replyWrite;
  r->cmdRead = r->replyWrite = nullptr;
  CloseHandle(replyWrite);
  CloseHandle(cmdRead);
  return 0;
}

void DestroyRecord(tagFileEncryptParms* r) {
  r->~tagFileEncryptParms();
  MemFree(r);
}

void CloseIf(HANDLE* h) {
  if (*h) CloseHandle(*h);
  *h = nullptr;
}

// ---- Caller side ----------------------------------------------------------------------

// Drops what is left of the last reply and reads the next one's code.
int NextReply(tagFileEncryptParms* r, uint32_t* code) {
  if (int rc = DropPending(r, r->replyRead)) return rc;
  return fencReadCmd(r, r->replyRead, code);
}

int ReadResult(tagFileEncryptParms* r, int* result) {
  unsigned char bytes[4];
  if (int rc = fencDoPipeRead(r, r->replyRead, bytes, 4, nullptr, 0)) return rc;
  *result = int32_t(GetLE32(bytes));
  return 0;
}

// Sends a command and reads replies up to want, whose result lands in *result.
int Converse(tagFileEncryptParms* r, uint32_t command, uint32_t want, int* result) {
  if (int rc = fencWriteCmd(r, r->cmdWrite, command, 0)) return rc;
  for (;;) {
    uint32_t code = 0;
    if (int rc = NextReply(r, &code)) return rc;
    if (code == want) return ReadResult(r, result);
  }
}

}  // namespace

// ---- Interface -------------------------------------------------------------------------

int WinDiskBackupStart(void** handler) {
  if (!handler) return MapWindowsError(87);
  const HIOHostFacts& facts = HostFacts();
  if (!facts.nt || facts.major < 5) return 0;
  void* memory = MemAlloc(int(sizeof(tagFileEncryptParms)));
  if (!memory) {
    *handler = nullptr;
    return kHioMemFailed;
  }
  auto* r = new (memory) tagFileEncryptParms;  // default-initialised: stays zero
  *handler = r;
  // No export is running: a read answers at once instead of waiting for one.
  r->readDone = 1;
  r->readResult = kFEncNoRawAccess;
  if (!CreatePipe(&r->cmdRead, &r->cmdWrite, nullptr, kPipeSize)) {
    int rc = MapAndLogErr(nullptr, "FEncStart: unable to create encrypt read pipe, %E", 0);
    DestroyRecord(r);
    *handler = nullptr;
    return rc;
  }
  if (!CreatePipe(&r->replyRead, &r->replyWrite, nullptr, kPipeSize)) {
    int rc = MapAndLogErr(nullptr, "FEncStart: unable to create encrypt write pipe, %E", 0);
    CloseIf(&r->cmdRead);
    CloseIf(&r->cmdWrite);
    DestroyRecord(r);
    *handler = nullptr;
    return rc;
  }
  TPCString name(u"Encryption handler");
  if (int rc = HIOFork(&name, fileEncryptionHandler, r)) {
    CloseIf(&r->cmdRead);
    CloseIf(&r->cmdWrite);
    CloseIf(&r->replyRead);
    CloseIf(&r->replyWrite);
    DebugLogf(3, "FEncStart: unable to start encryption handler thread");
    DestroyRecord(r);
    *handler = nullptr;
    return rc;
  }
  DebugLogf(5, "FEncStart: done");
  WinBackupLinkScopeBegin();  // the restores of this stream of files share one link scope
  return 0;
}

void WinDiskBackupEnd(void* handler) {
  if (!handler) {
    DebugLogf(5, "FEncEnd: not started");
    return;
  }
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  DebugLogf(5, "FEncEnd: begin");
  bool ended = fencWriteCmd(r, r->cmdWrite, kEnd, 0) != 0;
  DebugLogf(5, "FEncEnd: starting to wait");
  while (!ended) {
    uint32_t code = 0;
    if (NextReply(r, &code) || code == kEndDone) break;
    DebugLogf(5, "FEncEnd: still waiting");
  }
  DebugLogf(5, "FEncEnd: done");
  CloseIf(&r->cmdRead);
  CloseIf(&r->cmdWrite);
  CloseIf(&r->replyRead);
  CloseIf(&r->replyWrite);
  // The handler has answered 'Eedr' or broken its pipes: it no longer uses the record.
  DestroyRecord(r);
  WinBackupLinkScopeEnd();
}

int FEncOpenRead(void* handler, BackupReadData* read, StreamParseData*) {
  if (!handler || !RawAccess()) return kFEncNoRawAccess;
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  r->path = read->path;
  int result = 0;
  if (int rc = Converse(r, kOpenRead, kOpenReadDone, &result)) return rc;
  r->readDone = 0;
  r->chunkSent = 0;
  r->seekTarget = 0;
  r->produced = 0;
  r->seekInData = 0;
  if (result == 0) result = fencWriteCmd(r, r->cmdWrite, kReadBegin, 0);
  if (result) {
    // No export runs: a read answers the failure instead of waiting for one.
    r->readDone = 1;
    r->readResult = result;
  }
  return result;
}

int FEncOpenWrite(void* handler, BackupWriteData* write) {
  if (!handler || !RawAccess()) return kFEncNoRawAccess;
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  r->path = write->path;
  int result = 0;
  if (int rc = Converse(r, kOpenWrite, kOpenWriteDone, &result)) return rc;
  r->importEnded = 0;
  if (result == 0) result = fencWriteCmd(r, r->cmdWrite, kWriteBegin, 0);
  return result;
}

int FEncIsOpen(void* handler) {
  return handler && static_cast<tagFileEncryptParms*>(handler)->raw ? 1 : 0;
}

int FEncRead(void* handler, BackupReadData* read, StreamParseData* parser) {
  if (!handler) return kFEncNoRawAccess;
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  if (r->readDone) return r->readResult;
  for (;;) {
    if (r->replyPending && read->bufferFilled < read->bufferSize) {
      uint32_t n = std::min(r->replyPending, read->bufferSize - read->bufferFilled), got = 0;
      int rc = fencDoPipeRead(r, r->replyRead, read->buffer + read->bufferFilled, n, &got, 0);
      read->bufferFilled += got;
      r->receivedSince += got;
      if (rc) return rc;
    }
    if (read->bufferFilled >= read->bufferSize) return 0;
    uint32_t code = 0;
    if (int rc = fencReadCmd(r, r->replyRead, &code)) return rc;
    if (code == kData) continue;
    if (code == kReadDone) {
      if (int rc = ReadResult(r, &r->readResult)) return rc;
      r->readDone = 1;
      if (r->seekInData && r->readResult == 0 && parser && r->receivedSince < r->seekRemaining &&
          parser->state == StreamParseData::kData && parser->GetStreamCount() > 0) {
        // The export ended inside the chunk the seek landed in: it was its
        // last, shorter than the full chunk the parser was told of.
        uint64_t shortBy = r->seekRemaining - r->receivedSince;
        if (parser->dataRemaining >= shortBy) {
          parser->dataRemaining -= shortBy;
          PutLE64(parser->header + 48, RecordSize(parser->header) - shortBy);
          unsigned char* entry = parser->GetStream(0);
          PutLE64(entry + 48, RecordSize(entry) - shortBy);
          if (parser->dataRemaining == 0) {  // the chunk is complete: as the parser ends one
            parser->state = StreamParseData::kHeader;
            parser->headerDelivered = 0;
            parser->nameSize = 0;
          }
        }
      }
      r->seekInData = 0;
      return r->readResult;
    }
    if (int rc = DropPending(r, r->replyRead)) return rc;
  }
}

int FEncWrite(void* handler, BackupWriteData* write, unsigned* written) {
  *written = 0;
  if (!handler) return kFEncNoRawAccess;
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  if (int rc = fencWriteCmd(r, r->cmdWrite, kData, write->bufferFilled)) return rc;
  uint32_t done = 0;
  int rc = fencDoPipeWrite(r, r->cmdWrite, write->buffer, write->bufferFilled, &done);
  *written = done;
  return rc;
}

int FEncClose(void* handler) {
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  if (!r || !r->raw) return 0;
  if (int rc = fencWriteCmd(r, r->cmdWrite, kCloseBegin, 0)) return rc;
  int result = 0;
  for (;;) {
    uint32_t code = 0;
    if (int rc = NextReply(r, &code)) return rc;
    if (code == kCloseDone) return result;
    if (code == kWriteDone) {
      if (int rc = ReadResult(r, &result)) return rc;
    }
  }
}

int FEncSeek(void* handler, BackupReadData* read, StreamParseData* parser) {
  if (!handler) return kFEncNoRawAccess;
  auto* r = static_cast<tagFileEncryptParms*>(handler);
  uint64_t at = read->restartAt;
  if (at > parser->position) return kSeekBeyond;
  int result = fencWriteCmd(r, r->cmdWrite, kSeekBegin, 0);
  while (result == 0) {
    uint32_t code = 0;
    if ((result = NextReply(r, &code))) break;
    if (code == kSeekAck) {
      CloseRawFile(r);
      r->seekTarget = at;
      r->readDone = 0;
      r->seekInData = 0;
      result = fencWriteCmd(r, r->cmdWrite, kSeekGo, 0);
    } else if (code == kSeekDone) {
      if (int rc = ReadResult(r, &result)) result = rc;
      break;
    }
  }
  if (result) {
    // No export runs after a failed seek: a read answers the failure at once.
    r->readDone = 1;
    r->readResult = result;
  }

  // The parser resumes as if it had parsed the raw run up to the point.
  parser->ResetStreams();
  r->seekInData = 0;
  if (at) {
    parser->position = at;
    unsigned char header[kRecordHeaderSize];
    FEncMakeChunkHeader(header);
    uint64_t size = 0, rest = at;
    for (; rest >= kChunkBytes; rest -= kChunkBytes) size += kRawChunkSize;
    if (rest >= kRecordHeaderSize) {
      size += RecordSize(header);
      rest -= kRecordHeaderSize;
      std::memcpy(parser->header, header, kRecordHeaderSize);
      parser->state = StreamParseData::kData;
      parser->dataRemaining = kRawChunkSize - rest;
      parser->headerCollected = parser->headerDelivered = 0;
      r->seekInData = 1;
      r->seekRemaining = parser->dataRemaining;
      r->receivedSince = 0;
    } else {
      std::memcpy(parser->header, header, size_t(rest));
      parser->state = StreamParseData::kHeader;
      parser->dataRemaining = 0;
      parser->headerCollected = parser->headerDelivered = uint32_t(rest);
    }
    unsigned char run[kRecordHeaderSize];
    FEncMakeChunkHeader(run);
    PutLE64(run + 48, size);
    if (!parser->AddStream(kRecordHeaderSize)) {
      result = result ? result : kHioMemFailed;
    } else {
      std::memcpy(parser->GetStream(0), run, kRecordHeaderSize);
      if (rest && rest < kRecordHeaderSize && !r->seekInData) {
        if (parser->AddStream(unsigned(rest)))
          std::memcpy(parser->GetStream(1), header, size_t(rest));
        else if (!result)
          result = kHioMemFailed;
      }
    }
    parser->name.Clear();
    parser->nameSize = parser->nameCollected = 0;
  }
  read->restartAt = 0;
  return result;
}

int FEncEncryptDir(const TPCString* path) {
  auto encrypt = reinterpret_cast<EncryptProc>(gEncryptRunTime.EncryptFileW);
  if (!encrypt) return 0;
  if (!encrypt(path->Data())) return MapAndLogErr(path, "FEncEncryptDir: EncryptFile failed", 0);
  return 0;
}

}  // namespace hostio
