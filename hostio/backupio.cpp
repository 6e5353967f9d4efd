// Files read into and written from their stored backup stream: on NT through
// the Win32 backup calls, on 95/98 (and for the data-only choice) as plain
// data dressed as one data stream; encrypted files through the encryption
// handler before their other streams.
#include "hostio/backupio.h"

#include <algorithm>
#include <cstring>

#include "hostio/encrypt.h"
#include "hostio/fileloc.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"

namespace hostio {

namespace {

constexpr uint32_t kOpenReparsePoint = 0x00200000u;  // FILE_FLAG_OPEN_REPARSE_POINT
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrDiskFull = 112;
constexpr uint32_t kErrReadFault = 30;


// The Win32 backup calls do the work (else plain data through ReadFile/WriteFile).
bool Win32Path(int choice) { return IsNT() && choice != -3; }

// Logs a failed call with a message held as a string.
int LogFailure(const TPCString* path, const TPCString& message, int err) {
  TPCString copy = message;
  int code = MapAndLogErr(path, copy.ReadBufferAnsi(), err);
  copy.CloseBufferAnsi();
  return code;
}

// ---- Reading ----

// Moves the file pointer; 0 or the mapped error (not logged when message is null).
int MovePointer(HANDLE file, int64_t distance, DWORD method, uint64_t* at, const TPCString* path,
                const char* message) {
  LONG high = LONG(uint64_t(distance) >> 32);
  SetLastError(0);
  DWORD low = SetFilePointer(file, LONG(uint32_t(distance)), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0)
    return message ? MapAndLogErr(path, message, 0) : MapWindowsError(0);
  if (at) *at = (uint64_t(uint32_t(high)) << 32) | low;
  return 0;
}

// The plain path: a made-up data stream header, then the file's bytes (never
// more than that header declared; fewer fail the file with a read fault).
int ReadPlain(BackupReadData* r, const StreamParseData* p) {
  uint64_t pos = p->position;
  uint64_t owed = 0;  // data bytes still to come
  if (r->endMade) return 0;
  if (pos < kRecordHeaderSize) {
    // Header not yet parsed in full: made up (again) from the file's length.
    unsigned made = pos == 0 ? 0 : unsigned(pos - kRecordOwnSize);
    uint64_t size = 0;
    if (int rc = MovePointer(r->file, 0, FILE_END, &size, nullptr, nullptr)) return rc;
    unsigned char head[kWin32HeaderSize] = {};
    PutLE32(head, kBackupData);
    PutLE64(head + 8, size);
    unsigned n = std::min(kWin32HeaderSize - made, r->bufferSize);
    std::memcpy(r->buffer, head + made, n);
    r->bufferFilled = n;
    if (int rc = MovePointer(r->file, 0, FILE_BEGIN, nullptr, nullptr, nullptr)) return rc;
    owed = made + n == kWin32HeaderSize ? size : 0;
  } else if (RecordSize(p->header) + kRecordHeaderSize > pos) {
    owed = RecordSize(p->header) + kRecordHeaderSize - pos;
  }
  unsigned want = unsigned(std::min<uint64_t>(owed, r->bufferSize - r->bufferFilled));
  if (want == 0) return 0;
  DWORD done = 0;
  if (!ReadFile(r->file, r->buffer + r->bufferFilled, want, &done, nullptr))
    return MapAndLogErr(&r->path, "can't read data, ReadFile failed", 0);
  if (done == 0)  // the file shrank since its length was taken: its data is not whole
    return MapAndLogErr(&r->path, "can't read data, file shorter than its stream header",
                        int(kErrReadFault));
  r->bufferFilled += done;
  return 0;
}

// Fills the read buffer with the next bytes of the file's Win32 stream.
int bkstreamRead(BackupReadData* r, const StreamParseData* p) {
  r->bufferUsed = r->bufferFilled = 0;
  if (Win32Path(r->choice)) {
    DWORD done = 0;
    if (!BackupRead(r->file, r->buffer, r->bufferSize, &done, 0, r->choice != 0, r->context))
      return MapAndLogErr(&r->path, "can't read data, BackupRead failed", 0);
    r->bufferFilled = done;
  } else if (int rc = ReadPlain(r, p)) {
    return rc;
  }
  if (r->bufferFilled == 0 && !r->endMade) {
    unsigned n = std::min(kWin32HeaderSize, r->bufferSize);
    std::memset(r->buffer, 0, n);
    r->bufferFilled = n;
    r->endMade = kWin32HeaderSize;
  }
  return 0;
}

// Passes over distance bytes of the current stream's data in the file.
int bkstreamFileSeek(BackupReadData* r, uint64_t distance) {
  if (!Win32Path(r->choice))
    return MovePointer(r->file, int64_t(distance), FILE_CURRENT, nullptr, &r->path,
                       "can't seek, SetFilePointer failed");
  uint8_t scratch[64];
  DWORD done = 0;
  if (!BackupRead(r->file, scratch, DWORD(std::min<uint64_t>(64, distance)), &done, 0, r->choice,
                  r->context))
    return MapAndLogErr(&r->path, "can't seek, BackupRead failed", 0);
  if (done < distance) {
    uint64_t rest = distance - done;
    DWORD low = 0, high = 0;
    if (!BackupSeek(r->file, DWORD(rest), DWORD(rest >> 32), &low, &high, r->context))
      return MapAndLogErr(&r->path, "can't seek, BackupSeek failed", 0);
  }
  return 0;
}

// A Win32 header of all zeros ends the stream: its record is the end record.
void MarkZeroHeaderEnd(StreamParseData* p, BackupReadData* r) {
  if (p->headerDelivered != 0 || RecordFlags(p->header) != 0) return;
  for (unsigned i = kRecordOwnSize; i < kRecordHeaderSize; ++i)
    if (p->header[i]) return;
  PutLE32(p->header + 8, kRecordEnd);
  PutLE32(p->GetLastStream() + 8, kRecordEnd);
  r->endMade = kWin32HeaderSize;
}

// Parser callback while reading: copies the chosen streams to the output.
int bkstreamParseRead(StreamParseData* p, int kind, const void* bytes, unsigned length,
                      unsigned* taken) {
  auto* r = static_cast<BackupReadData*>(p->context);
  *taken = 0;
  if (kind == 1) {
    if (r->win32Mode) MarkZeroHeaderEnd(p, r);
    r->taken = StreamChoiceTakes(p->header, p->name, r->choice, int(r->filter));
  }
  if (!r->taken) {
    *taken = length;
    return 0;
  }
  if (r->restartAt) {
    // Passing over up to the restart point; the parser stops there.
    uint64_t left = r->restartAt > r->delivered ? r->restartAt - r->delivered : 0;
    unsigned n = unsigned(std::min<uint64_t>(length, left));
    r->delivered += n;
    *taken = n;
    return 0;
  }
  unsigned n = std::min(length, r->outputRoom);
  if (n == 0) return 0;
  std::memcpy(r->output, bytes, n);
  if (r->filter) ClearVolatileBytes(p, kind, r->output, n);
  r->output += n;
  r->outputRoom -= n;
  r->delivered += n;
  r->deliveredThisCall += n;
  *taken = n;
  return 0;
}

// ---- Writing ----

// Writes out the write buffer; the unwritten rest moves to its start.
int bkstreamWrite(BackupWriteData* w) {
  DWORD written = 0;
  if (Win32Path(w->choice)) {
    if (!w->win32WriteOpen) {
      unsigned n = 0;
      if (int rc = FEncWrite(w->handler, w, &n)) return rc;
      written = n;
    } else if (!BackupWrite(w->file, w->buffer, w->bufferFilled, &written, 0, w->choice != 0,
                            w->context)) {
      return MapAndLogErr(&w->path, "can't write data, BackupWrite failed", 0);
    }
  } else if (!WriteFile(w->file, w->buffer, w->bufferFilled, &written, nullptr)) {
    return MapAndLogErr(&w->path, "can't write data, WriteFile failed", 0);
  }
  written = std::min<DWORD>(written, w->bufferFilled);
  if (written == 0 && w->bufferFilled)
    return MapAndLogErr(&w->path, "can't write data, nothing written", int(kErrDiskFull));
  std::memmove(w->buffer, w->buffer + written, w->bufferFilled - written);
  w->bufferFilled -= written;
  return 0;
}

// At a record's header: where its bytes go. 0 or a result code.
int DecideWrite(StreamParseData* p, BackupWriteData* w) {
  uint32_t flags = RecordFlags(p->header);
  bool raw = flags & kRecordRaw;
  if (!w->win32WriteOpen && !raw) {
    // The first ordinary record after the raw run: the file again, for BackupWrite.
    if (w->bufferFilled)
      if (int rc = bkstreamWrite(w)) return rc;
    if (int rc = FEncClose(w->handler)) return rc;
    w->win32WriteOpen = 1;
    w->rawWriteOpen = 0;
    unsigned access = 0x2A0 | (w->reopenFlags & 0x4) | (w->reopenFlags & 0x8);
    if (int rc = w->pcFile->BackupWriteOpen(access, 1, &w->file)) return rc;
  }
  if (flags & kRecordEnd) {
    w->written = 0;
    w->endReached = 1;
  }
  int plan = StreamWritePlan(p->header, Win32Path(w->choice));
  if (plan < 0) return plan;
  w->written = plan != 0;
  if (w->written && raw && !w->rawWriteOpen) {
    w->pcFile->BackupWriteClose(w->handler);
    if (int rc = FEncOpenWrite(w->handler, w)) return rc;
    w->win32WriteOpen = 0;
    w->rawWriteOpen = 1;
  }
  return 0;
}

// Parser callback while writing: the chosen bytes go through the write buffer.
int bkstreamParseWrite(StreamParseData* p, int kind, const void* bytes, unsigned length,
                       unsigned* taken) {
  auto* w = static_cast<BackupWriteData*>(p->context);
  *taken = 0;
  if (kind == 1)
    if (int rc = DecideWrite(p, w)) return rc;
  bool plainHeader = kind == 1 && !Win32Path(w->choice);
  unsigned done = 0;
  if (!w->written || plainHeader) {
    done = length;
  } else if (kind == 1) {
    // Only the Win32 header and name reach the file; only data reaches the handler.
    if (RecordFlags(p->header) & kRecordRaw) done = length;
    else if (p->headerDelivered < kRecordOwnSize)
      done = std::min(length, kRecordOwnSize - p->headerDelivered);
  }
  int rc = 0;
  while (done < length) {
    if (w->bufferFilled == w->bufferSize) {
      if ((rc = bkstreamWrite(w)) != 0) break;
      continue;
    }
    unsigned n = std::min(length - done, w->bufferSize - w->bufferFilled);
    std::memcpy(w->buffer + w->bufferFilled, static_cast<const unsigned char*>(bytes) + done, n);
    w->bufferFilled += n;
    done += n;
  }
  *taken = done;
  w->takenThisCall += done;
  // The plain path ends the file with its data: an existing file may be longer.
  if (rc == 0 && kind == 2 && w->written && !Win32Path(w->choice) && length == p->dataRemaining) {
    while (rc == 0 && w->bufferFilled) rc = bkstreamWrite(w);
    if (rc == 0 && !SetEndOfFile(w->file))
      rc = MapAndLogErr(&w->path, "can't write data, SetEndOfFile failed", 0);
  }
  return rc;
}

// The raw phase of an encrypted file: open the export (the file is closed, the
// handler works by path), seek to a pending restart, fetch the next chunks.
int ReadRawPiece(TPCFile* f, BackupReadData* r, StreamParseData* p) {
  if (!r->rawReadOpen) {
    f->BackupReadClose(r->handler);
    if (int rc = FEncOpenRead(r->handler, r, p)) return rc;
    r->rawReadOpen = 1;
  }
  if (r->restartAt) {
    uint64_t at = r->restartAt;
    int rc = FEncSeek(r->handler, r, p);
    r->restartAt = 0;
    if (rc) return rc;
    r->delivered = at;
  }
  r->bufferUsed = r->bufferFilled = 0;
  return FEncRead(r->handler, r, p);
}

}  // namespace

// ---- Records ----

BackupReadData::BackupReadData()
    : handler(nullptr), output(nullptr), delivered(0), outputRoom(0), choice(0), taken(0),
      filter(0), endMade(0), restartAt(0), reserved1(0), file(nullptr), reserved2(0),
      context(nullptr), deliveredThisCall(0), buffer(nullptr), bufferUsed(0), bufferSize(0),
      bufferFilled(0), encrypted(0), rawReadOpen(0), win32Mode(1) {}

void BackupReadData::DoneFile() {
  output = nullptr;
  delivered = 0;
  outputRoom = 0;
  choice = 0;
  taken = filter = endMade = 0;
  restartAt = 0;
  reserved1 = reserved2 = 0;
  file = nullptr;
  context = nullptr;
  deliveredThisCall = 0;
  bufferUsed = bufferFilled = 0;
  path.Clear();
  encrypted = rawReadOpen = 0;
  win32Mode = 1;
}

void BackupReadData::Reset() {
  DoneFile();
  buffer = nullptr;
  bufferSize = 0;
}

BackupWriteData::BackupWriteData()
    : handler(nullptr), input(nullptr), inputLength(0), choice(0), written(0), restartAt(0),
      reserved1(0), endReached(0), file(nullptr), pcFile(nullptr), context(nullptr),
      takenThisCall(0), buffer(nullptr), bufferSize(0), bufferFilled(0), reopenFlags(0),
      reserved2(0), rawWriteOpen(0), win32WriteOpen(1) {}

void BackupWriteData::DoneFile() {
  input = nullptr;
  inputLength = 0;
  choice = 0;
  written = 0;
  restartAt = 0;
  reserved1 = 0;
  endReached = 0;
  file = nullptr;
  pcFile = nullptr;
  context = nullptr;
  takenThisCall = 0;
  bufferFilled = 0;
  path.Clear();
  reopenFlags = reserved2 = 0;
  rawWriteOpen = 0;
  win32WriteOpen = 1;
}

void BackupWriteData::Reset() {
  DoneFile();
  buffer = nullptr;
  bufferSize = 0;
}

// ---- Opening and closing ----

int TPCFile::BackupReadOpen(unsigned access) {
  BackupAbortRead();
  Close();
  HANDLE h = nullptr;
  int err = UBackupOpenRead(&h, &m_loc.Path(), access, kOpenReparsePoint);
  if (err) return MapAndLogErr(&m_loc.Path(), "TPCFile::BackupReadOpen: UCreateFile failed", err);
  m_handle = h;
  m_backupContext = nullptr;
  m_backupPosition = 0;
  return 0;
}

int TPCFile::BackupWriteOpen(unsigned access, int existing, void** handleOut) {
  if (handleOut) *handleOut = nullptr;
  BackupAbortWrite();
  Close();
  HANDLE h = nullptr;
  int err = UBackupOpenWrite(&h, &m_loc.Path(), access, existing, kOpenReparsePoint);
  if (err) return MapAndLogErr(&m_loc.Path(), "TPCFile::BackupWriteOpen: UCreateFile failed", err);
  return AdoptWriteHandle(h, handleOut);
}

int TPCFile::BackupLinkMissed() const { return IsValid() && WinBackupLinkMissed(m_handle) ? 1 : 0; }

int BackupHoldLink(const TPCFileLoc& source, const TPCFileLoc& held) {
  HANDLE from = nullptr, to = nullptr;
  int err = UBackupOpenRead(&from, &source.Path(), 0x1, kOpenReparsePoint);
  if (err) return MapAndLogErr(&source.Path(), "BackupHoldLink: UCreateFile failed", err);
  VPcFsNodeInfo info;
  if (UGetFileInformationByHandle(from, &info, 1) == 0 && info.m_links < 2) {  // nothing links to it
    CloseHandle(from);
    return 0;
  }
  err = UBackupOpenRead(&to, &held.Path(), 0, kOpenReparsePoint);
  if (err) {
    CloseHandle(from);
    return MapAndLogErr(&held.Path(), "BackupHoldLink: UCreateFile failed", err);
  }
  const int r = WinBackupLinkScopeHold(from, to) ? 0 : MapAndLogErr(&held.Path(), "BackupHoldLink: failed", 0);
  CloseHandle(to);
  CloseHandle(from);
  return r;
}

int TPCFile::AdoptWriteHandle(void* h, void** handleOut) {
  m_handle = h;
  m_backupContext = nullptr;
  m_backupPosition = 0;
  if (handleOut) *handleOut = h;
  return 0;
}

int TPCFile::BackupWriteOpenUnnamed(unsigned access, void** handleOut) {
  if (handleOut) *handleOut = nullptr;
  BackupAbortWrite();
  Close();
  HANDLE h = nullptr;
  int err = UCreateFile(&h, &m_loc.Path(), access, 0, nullptr, CREATE_NEW,
                        kOpenReparsePoint | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE |
                            FILE_FLAG_SEQUENTIAL_SCAN);
  if (err) return MapAndLogErr(&m_loc.Path(), "TPCFile::BackupWriteOpenUnnamed: UCreateFile failed", err);
  return AdoptWriteHandle(h, handleOut);
}

int TPCFile::NameInPlace(const TPCFileLoc* target) {
  if (!IsValid()) return MapWindowsError(6);  // ERROR_INVALID_HANDLE
  TPCString p;
  if (int err = PathFixup(&target->Path(), &p)) return MapAndLogErr(&target->Path(), "TPCFile::NameInPlace: rename failed", err);
  FILE_DISPOSITION_INFO keep{0};
  FILE_RENAME_INFO rename{1, p.Data()};
  if (!SetFileInformationByHandle(m_handle, FileRenameInfo, &rename, sizeof rename))
    return MapAndLogErr(&target->Path(), "TPCFile::NameInPlace: rename failed", 0);
  m_loc = *target;
  // Named: the handle keeps the file from now on.
  if (!SetFileInformationByHandle(m_handle, FileDispositionInfo, &keep, sizeof keep))
    return MapAndLogErr(&target->Path(), "TPCFile::NameInPlace: can't keep the file", 0);
  return 0;
}

int TPCFile::BackupIsOpen(void* handler) const {
  return FEncIsOpen(handler) ? 1 : IsValid() ? 1 : 0;
}

int TPCFile::BackupAbortRead() {
  m_backupPosition = 0;
  if (!IsValid() || !m_backupContext) return 0;  // no sequence to end
  TPCString message;
  int err = UBackupAbortRead(m_handle, &m_backupContext, &m_backupPosition, &message);
  m_backupContext = nullptr;
  return err ? LogFailure(&m_loc.Path(), message, err) : 0;
}

int TPCFile::BackupAbortWrite() {
  m_backupPosition = 0;
  if (!IsValid() || !m_backupContext) return 0;
  TPCString message;
  int err = UBackupAbortWrite(m_handle, &m_backupContext, &m_backupPosition, &message);
  m_backupContext = nullptr;
  return err ? LogFailure(&m_loc.Path(), message, err) : 0;
}

int TPCFile::BackupReadClose(void* handler) {
  BackupAbortRead();
  m_backupPosition = 0;
  FEncClose(handler);
  return Close();
}

int TPCFile::BackupWriteClose(void* handler) {
  int rc = BackupAbortWrite();
  m_backupPosition = 0;
  int raw = FEncClose(handler);
  int closed = Close();
  // A failed end of the write sequence or of the raw import is a failed restore.
  return closed ? closed : rc ? rc : raw;
}

// ---- Reading ----

int TPCFile::BackupRead(BackupReadData* r, StreamParseData* p) {
  if (!IsNT()) r->win32Mode = 1;
  r->deliveredThisCall = 0;
  // The end header is made whole in one buffer.
  if (!r->buffer || r->bufferSize < kWin32HeaderSize)
    return MapWindowsError(int(kErrInvalidParameter));
  r->file = m_handle;
  r->context = &m_backupContext;
  r->path = m_loc.Path();
  p->callback = bkstreamParseRead;
  p->context = r;

  if (r->restartAt == r->delivered) {
    r->restartAt = 0;
  } else if (r->restartAt && r->win32Mode) {
    bool rawRun = r->encrypted && p->GetStreamCount() > 0 &&
                  p->GetStreamSize(0) >= kRecordHeaderSize &&
                  (RecordFlags(p->GetStream(0)) & kRecordRaw);
    if (rawRun && p->StoredLength(0) <= r->restartAt) {
      // The raw part is behind the restart point: read the other streams again.
      uint64_t total = RecordSize(p->GetStream(0)), stored = p->StoredLength(0);
      r->delivered = stored;
      r->bufferUsed = r->bufferFilled = 0;
      r->endMade = 0;
      BackupAbortRead();
      p->ResetStreams();
      p->RestartFile();
      p->position = stored;
      if (!p->AddStream(kRecordHeaderSize)) return -3100;
      unsigned char* e = p->GetLastStream();
      std::memset(e, 0, kRecordHeaderSize);
      PutRecordTag(e);
      PutLE32(e + 8, kRecordRaw);
      PutLE64(e + 48, total);
    } else if (rawRun) {
      r->win32Mode = 0;  // the raw path seeks there
    } else {
      r->delivered = 0;
      r->bufferUsed = r->bufferFilled = 0;
      r->endMade = 0;
      BackupAbortRead();
      p->ResetStreams();
      p->RestartFile();
    }
  }

  int rc = 0;
  while (rc == 0 && r->outputRoom > 0) {
    if (r->bufferUsed >= r->bufferFilled || (!r->win32Mode && r->restartAt)) {
      if (r->win32Mode) {
        if (p->state == StreamParseData::kData && !r->taken && !r->restartAt && p->dataRemaining) {
          uint64_t skip = p->dataRemaining;
          if ((rc = bkstreamFileSeek(r, skip)) != 0) break;
          p->position += skip;
          p->dataRemaining = 0;
          p->state = StreamParseData::kHeader;
          DebugLogf(7, "TPCFile::BackupRead: resetting header off %d", p->headerDelivered);
          p->headerDelivered = 0;
          p->nameSize = 0;
        }
        rc = bkstreamRead(r, p);
      } else {
        rc = ReadRawPiece(this, r, p);
      }
      if (rc) break;
    }
    unsigned used = 0;
    if (r->win32Mode) {
      rc = BackupParseStreamsWin32(p->position, r->buffer + r->bufferUsed,
                                   r->bufferFilled - r->bufferUsed, &used, p, int(r->endMade));
      r->bufferUsed += used;
      if (rc) break;
      if (r->restartAt && r->delivered >= r->restartAt) r->restartAt = 0;
      else if (r->bufferFilled == 0) break;
    } else {
      rc = BackupParseStreams(p->position, r->buffer + r->bufferUsed,
                              r->bufferFilled - r->bufferUsed, &used, p);
      r->bufferUsed += used;
      if (rc) break;
      if (r->bufferFilled == 0) {
        // The raw data is exhausted: the other streams come through the file.
        r->win32Mode = 1;
        r->endMade = 0;
        r->bufferUsed = 0;
        FEncClose(r->handler);
        r->rawReadOpen = 0;
        if ((rc = BackupReadOpen(0x150)) != 0) break;
        r->file = m_handle;
      }
    }
  }
  return rc;
}

// ---- Writing ----

int TPCFile::BackupWrite(BackupWriteData* w, StreamParseData* p, unsigned* taken) {
  *taken = 0;
  w->takenThisCall = 0;
  if (!w->buffer || w->bufferSize == 0) return MapWindowsError(int(kErrInvalidParameter));
  w->file = m_handle;
  w->pcFile = this;
  w->context = &m_backupContext;
  w->path = m_loc.Path();
  p->callback = bkstreamParseWrite;
  p->context = w;

  unsigned skip = 0;
  if (w->restartAt == p->position) {
    w->restartAt = 0;
  } else if (w->restartAt && w->restartAt < p->position) {
    // The caller resends from an earlier offset: what was written is passed over,
    // over later calls too when this input ends short of the parser's place.
    skip = unsigned(std::min<uint64_t>(w->inputLength, p->position - w->restartAt));
    w->input += skip;
    w->inputLength -= skip;
    w->takenThisCall += skip;
    w->restartAt += skip;
    if (w->restartAt == p->position) w->restartAt = 0;
  } else if (w->restartAt) {
    return -1;
  }
  unsigned used = 0;
  int rc = BackupParseStreams(p->position, w->input, w->inputLength, &used, p);
  w->input += used;
  w->inputLength -= used;
  *taken = used + skip;
  w->takenThisCall = *taken;
  // Nothing may stay behind unwritten: the call reports it all written.
  while (rc == 0 && w->bufferFilled) rc = bkstreamWrite(w);
  return rc;
}

}  // namespace hostio
