// Raw encrypted files: the encryption handler thread that runs the system's
// raw export and import of encrypted files, driven over two anonymous pipes.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcstring.h"
#include "windows/winsys.h"

namespace hostio {

struct BackupReadData;   // hostio/backupio.h
struct BackupWriteData;  // hostio/backupio.h
class StreamParseData;   // hostio/streamparse.h

// Result codes of the handler.
enum : int {
  kFEncPastEnd = -1105,     // a seek beyond the end of the raw data
  kFEncPipeRead = -1107,    // a pipe gave fewer bytes than asked
  kFEncPipeWrite = -1108,   // a pipe took fewer bytes than given
  kFEncNoRawAccess = -2351, // no raw access here (95/98, NT before 5, no handler)
};

// The raw-file entry points of "advapi32.dll", bound when the library loads.
class HIO_API TEncryptRunTimeLinking {
 public:
  // Nulls every slot; on Windows NT loads the library and binds the five
  // names (a missing name leaves its slot null).
  TEncryptRunTimeLinking();
  // Frees the library when it was loaded.
  ~TEncryptRunTimeLinking();
  TEncryptRunTimeLinking(const TEncryptRunTimeLinking&) = delete;
  TEncryptRunTimeLinking& operator=(const TEncryptRunTimeLinking&) = delete;
  // Nulls every slot (frees nothing).
  void Reset();

  HMODULE advapiLib;
  FARPROC OpenEncryptedFileRawW, CloseEncryptedFileRaw, ReadEncryptedFileRaw,
      WriteEncryptedFileRaw, EncryptFileW;
};

// The instance built at load.
HIO_API const TEncryptRunTimeLinking& EncryptRunTimeLinking();

// ---- The handler, for a stream of files ----

// Starts an encryption handler thread and stores its opaque record in
// *handler, and opens a hard-link scope of restores; 0 or a result code
// (*handler null then). On 95/98 and NT before version 5: 0 with *handler
// left as it was.
HIO_API int WinDiskBackupStart(void** handler);
// Stops the handler (waits for its thread's last answer), closes its pipes,
// frees the record and closes the link scope; null logs "FEncEnd: not
// started" and does nothing.
HIO_API void WinDiskBackupEnd(void* handler);

// ---- Per encrypted file (backup-stream file I/O calls these) ----
// Every call below blocks the calling thread on the handler's pipes. A file is
// opened, read (or written) to its end with any number of seeks, then closed.

// Opens the file named by read->path for raw export and starts the export.
// kFEncNoRawAccess without a handler or raw access; else 0 or the open's result.
// Clears the handler's read state; the parser is not touched.
HIO_API int FEncOpenRead(void* handler, BackupReadData* read, StreamParseData* parser);
// Opens the file named by write->path for raw import (creating it) and starts
// the import. kFEncNoRawAccess as above; else 0 or the open's result.
HIO_API int FEncOpenWrite(void* handler, BackupWriteData* write);
// Boolean: handler is not null and holds an open raw file.
HIO_API int FEncIsOpen(void* handler);
// Fills read->buffer from read->bufferFilled up to read->bufferSize with the
// export's stored form: encrypted-raw chunks (60-byte 'dsi.' header, flags 2,
// then up to 0x8000 raw bytes). Returns 0 while more may come; once the export
// has ended it returns the export's result (0) with the buffer as far as it
// got; a later call then delivers nothing (buffer filled unchanged). With no
// export started: at once, the open's failure or kFEncNoRawAccess.
HIO_API int FEncRead(void* handler, BackupReadData* read, StreamParseData* parser);
// Sends write->buffer[0, bufferFilled) to the import; *written = bytes sent
// (all of them, or 0 on failure). 0 or a pipe result.
HIO_API int FEncWrite(void* handler, BackupWriteData* write, unsigned* written);
// Closes the raw file: 0 without a handler or open file; after an import the
// import's result (0 when it completed), else 0 or a pipe result.
HIO_API int FEncClose(void* handler);
// Restarts the export at read->restartAt (a position in the raw run's stored
// form, at most the parser's position, else -1): sets up the parser as if it
// had parsed up to there, then read->restartAt = 0. kFEncPastEnd when the
// position lies beyond the raw data. Continue with FEncRead (after a failure
// it answers the failure at once).
HIO_API int FEncSeek(void* handler, BackupReadData* read, StreamParseData* parser);

// Encrypts the folder at path when the system offers it; 0 or a result code.
HIO_API int FEncEncryptDir(const TPCString* path);

// ---- Pipe records and chunk headers (ENCRYPT.md) ----

// A pipe record: the four-char code, then the payload length, each 32-bit LE.
void FEncPutRecord(unsigned char* out, uint32_t code, uint32_t length);
void FEncGetRecord(const unsigned char* in, uint32_t* code, uint32_t* length);
// A fresh 60-byte encrypted-raw chunk header: 'dsi.' 256 256, flags 2, size 0x8000.
void FEncMakeChunkHeader(unsigned char* header);

}  // namespace hostio
