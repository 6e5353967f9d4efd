// Reading and writing a file as its stored backup stream (STREAMFORMAT.md),
// in caller-sized pieces that can restart inside the file. The progress of one
// file lives in these records together with its StreamParseData. Copying
// chosen streams out of a stored stream (BackupCopyData, BackupCopyStreams)
// is declared in streamparse.h, which this header brings in.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcstring.h"
#include "hostio/streamparse.h"

namespace hostio {

class TPCFile;

// A file read into its stored backup stream (TPCFile::BackupRead).
struct HIO_API BackupReadData {
  void* handler;               // encryption handler of WinDiskBackupStart, or null
  unsigned char* output;       // where the next delivered byte goes
  uint64_t delivered;          // chosen bytes delivered (or passed over) for this file
  uint32_t outputRoom;         // bytes free at output
  int32_t choice;              // stream choice: 1, 0, -1, -2, -3
  uint32_t taken;              // 1 while the current stream is delivered
  uint32_t filter;             // non-zero: leave out volatile streams
  uint32_t endMade;            // end-header bytes produced (0 or 20)
  uint64_t restartAt;          // delivered count to resume at; 0 for none
  uint32_t reserved1;
  void* file;                  // the file's handle, copied at each call
  uint32_t reserved2;
  void** context;              // the file's Win32 backup context
  uint32_t deliveredThisCall;  // bytes delivered by the last call
  unsigned char* buffer;       // read buffer, the caller's
  uint32_t bufferUsed;         // bytes of the buffer parsed
  uint32_t bufferSize;         // its capacity
  uint32_t bufferFilled;       // bytes in it
  TPCString path;              // the file's path, for log lines
  uint32_t encrypted;          // the stream starts with raw encrypted data
  uint32_t rawReadOpen;        // 1 while a raw read is open
  uint32_t win32Mode;          // 1 reading through the backup calls, 0 raw

  // Every field zero, no path, Win32 mode.
  BackupReadData();
  BackupReadData(const BackupReadData& other) = default;
  BackupReadData& operator=(const BackupReadData& other) = default;
  // Clears the per-file fields (not handler, buffer, buffer size); Win32 mode.
  void DoneFile();
  // DoneFile, and no buffer.
  void Reset();
};

// A file written from its stored backup stream (TPCFile::BackupWrite).
struct HIO_API BackupWriteData {
  void* handler;               // encryption handler, or null
  const unsigned char* input;  // stored-stream bytes to write
  uint32_t inputLength;        // bytes at input
  int32_t choice;              // stream choice; also the process-security argument
  uint32_t written;            // 1 while the current stream goes to the file
  uint64_t restartAt;          // stored-stream offset the input begins at; 0 for none
  uint32_t reserved1;
  uint32_t endReached;         // the end record's header has been seen
  void* file;                  // the open file's handle
  TPCFile* pcFile;             // the file being written
  void** context;              // the file's Win32 backup context
  uint32_t takenThisCall;      // input bytes taken by the last call
  unsigned char* buffer;       // write buffer, the caller's
  uint32_t bufferSize;         // its capacity
  uint32_t bufferFilled;       // bytes waiting to be written
  TPCString path;              // the file's path
  uint32_t reopenFlags;        // 4: reopen with write-owner, 8: with write-DACL access
  uint32_t reserved2;
  uint32_t rawWriteOpen;       // 1 while a raw write is open
  uint32_t win32WriteOpen;     // 1 while the file is open for BackupWrite

  // Every field zero, no path, Win32 write open.
  BackupWriteData();
  BackupWriteData(const BackupWriteData& other) = default;
  BackupWriteData& operator=(const BackupWriteData& other) = default;
  // Clears the per-file fields (not handler, buffer, buffer size); Win32 write open.
  void DoneFile();
  // DoneFile, and no buffer.
  void Reset();
};

class TPCFileLoc;

// Within a stream of restores (WinDiskBackupStart): held, a file the restore leaves as
// it stands, copies source. A file restored later in the stream from another link of
// source becomes a link to held when they are equal (else a copy, which
// TPCFile::BackupLinkMissed tells). 0, or the open's mapped error.
HIO_API int BackupHoldLink(const TPCFileLoc& source, const TPCFileLoc& held);

}  // namespace hostio
