// TPCFileLoc: a file named by its path. TPCFile: an open file with its
// location, 64-bit positions, times and identity tests.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcstring.h"

namespace hostio {

class TPCFolderLoc;
class TPCMemory;
class TWinDisk;
struct VPcFsNodeInfo;
class StreamParseData;
struct BackupReadData;
struct BackupWriteData;

class HIO_API TPCFileLoc {
 public:
  TPCFileLoc() = default;
  TPCFileLoc(const TPCFileLoc& other) = default;
  TPCFileLoc& operator=(const TPCFileLoc& other) = default;

  // folder's path, a backslash unless it ends with one, then name; a
  // trailing backslash is dropped. 0; a path longer than TPCString::kMaxUnits
  // empties the location: kHioPathTooLong.
  int Set(const TPCFolderLoc* folder, const TPCString* name);
  // Takes path, then adds (keepBackslash) or drops one trailing backslash. 0.
  int SetPath(const TPCString* path, int keepBackslash = 0);
  int GetPath(TPCString* path, int unused = 0) const;
  const TPCString& Path() const { return m_path; }

  // A new, empty, uniquely named file in the temporary folder ("Cour...").
  int SetTempName();
  // Deletes the file (NT paths over 259 units through a delete-on-close
  // open); clearReadOnly sets the attributes to normal first.
  int Delete(int clearReadOnly);
  // Copies to dest, or into destFolder under the own name. failIfExists 0
  // replaces an existing target in one step (a failed copy leaves it whole);
  // 1 fails with -1023 and keeps it. A copy onto itself fails with -1020.
  int Copy(const TPCFileLoc* dest, int failIfExists) const;
  int Copy(const TPCFolderLoc* destFolder, int failIfExists) const;
  // Moves into destFolder / renames within the folder; the path stays as it was.
  int Move(const TPCFolderLoc* destFolder) const;
  int Rename(const TPCString* newName) const;
  // Arranges the move to dest at the next start of Windows (NT only so far).
  int RenameReboot(const TPCFileLoc* dest) const;
  // On a volume root a failure is answered unmapped and not logged.
  int SetAttributes(unsigned attributes);
  int GetAttributes(unsigned* attributes) const;
  // True when nothing at all exists under the name in an existing folder (the
  // name may be taken by a create); false for anything there, a missing folder
  // or a name that cannot be looked up. Nothing is logged.
  bool IsFree() const;
  // The find data of the path, m_parFolder its parent; utc 0: local times.
  int GetInfo(VPcFsNodeInfo* info, int utc) const;
  // After the last backslash; -1 without one; empty and 0 after a final one.
  int GetName(TPCString* name) const;
  // Before the last backslash (the last but one after a final backslash);
  // -1 for an empty path or without one (logged at level 5).
  int GetParent(TPCFolderLoc* folder) const;
  int GetVol(TWinDisk* volume) const;
  int SetVol(const TWinDisk* volume);
  // Sets the times (null: unchanged; utc 0: local), clearing read-only first.
  int SetDate(const uint64_t* creation, const uint64_t* modification, const uint64_t* access,
              int utc);
  // The location becomes parent + name with ch and number before its
  // extension, kept under 260 units; -1 when it cannot be, kHioPathTooLong
  // when it passes the path limit.
  int AddSuffix(const TPCString* name, char16_t ch, int number, int maxLen);
  int FixBadName() { return 0; }
  void Reset() { m_path.Clear(); }
  bool IsValid() const { return !m_path.IsEmpty(); }
  bool Identical(const TPCFileLoc& other) const { return m_path.Identical(other.m_path) != 0; }
  bool operator==(const TPCFileLoc& other) const { return m_path.Compare(other.m_path, 0) == 0; }

  int NetStoreSize() const { return m_path.NetStoreSize() + 4; }
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);

 private:
  TPCString m_path;
};

class HIO_API TPCFile {
 public:
  TPCFile() = default;
  ~TPCFile() { Close(); }
  TPCFile(const TPCFile&) = delete;
  TPCFile& operator=(const TPCFile&) = delete;

  void Set(const TPCFileLoc* loc) { m_loc = *loc; }
  // Closes, takes loc, creates or truncates (shared for reading).
  int Create(const TPCFileLoc* loc, unsigned accessFlags);
  // Closes, takes loc, opens the existing file (shared for reading).
  int Open(const TPCFileLoc* loc, unsigned accessFlags);
  // A failing close is reported and keeps the handle.
  int Close();
  // Up to *count bytes; *count gets the bytes read; none at all: -1114.
  int Read(unsigned* count, unsigned char* buffer);
  int Write(unsigned* count, const unsigned char* buffer);
  // The same into / from the block's bytes (*count at most its size).
  int Read(unsigned* count, TPCMemory* block);
  int Write(unsigned* count, const TPCMemory* block);
  // *count bytes (at most 16,383; 0: the rest of the file, the position kept)
  // read as ANSI text into text.
  int Read(unsigned* count, TPCString* text);
  // text as ANSI; *count 0: the whole text without its terminator.
  int Write(unsigned* count, const TPCString* text);
  int GetPosition(uint64_t* position);
  int SetPosFromBegin(uint64_t offset);
  int SetPosFromCurrent(int64_t offset);
  int SetPosFromEnd(int64_t offset);
  // Moves to the end and answers it; the position stays there.
  int GetEOF(uint64_t* size);
  // Ends the file at size.
  int SetEOF(uint64_t size);
  int Flush();
  // The read-only attribute as a lock; IsLocked answers -1103 or 0.
  int Lock();
  int Unlock();
  int IsLocked() const;
  bool IsValid() const { return m_handle != kClosed && m_handle != nullptr; }
  // The location's information, overwritten from the open handle.
  int GetInfo(VPcFsNodeInfo* info, int utc) const;
  // The open handle's information alone (no look-up by path): attributes, times,
  // volume serial, sizes, links and file index; the mapped error, logged.
  int GetHandleInfo(VPcFsNodeInfo* info, int utc) const;
  // 1 when both name the same file (volume serial and file index).
  int RSame(const TPCFile* other) const;
  int RSame(const TPCFileLoc* loc) const { return m_loc == *loc ? 1 : 0; }
  // Sets the modification time / the three times (null: unchanged; utc 0: local).
  int Touch(const uint64_t* modification, int utc);
  int SetDate(const uint64_t* creation, const uint64_t* modification, const uint64_t* access,
              int utc);
  int GetFileLoc(TPCFileLoc* loc) const {
    *loc = m_loc;
    return 0;
  }
  int GetParent(TPCFolderLoc* folder) const { return m_loc.GetParent(folder); }
  int GetName(TPCString* name) const { return m_loc.GetName(name); }
  int GetVol(TWinDisk* volume) const { return m_loc.GetVol(volume); }
  void* Handle() const { return m_handle; }

  // Backup-stream I/O (backupio.cpp). Opens the path for backup reading with
  // hostio's access word; the backup context and position start at 0.
  int BackupReadOpen(unsigned access);
  // Opens for backup writing (existing: OPEN_EXISTING, else CREATE_NEW);
  // *handleOut (may be null) gets the handle, null on failure.
  int BackupWriteOpen(unsigned access, int existing, void** handleOut);
  // Opens a new file for backup writing that has no name yet and vanishes when
  // closed (or when the process dies) unless NameInPlace names it; the location
  // must name a free entry in the target's folder.
  int BackupWriteOpenUnnamed(unsigned access, void** handleOut);
  // Gives the unnamed file the target's name in one step, replacing a file
  // there (-1017 read-only or a folder, -1020 held open); the location becomes
  // target and the file is kept when closed. One due to become a hard link (of a
  // held file, or of an equal one restored before it) becomes it then.
  int NameInPlace(const TPCFileLoc* target);
  // 1 when handler holds an open raw file, else whether the file is open.
  int BackupIsOpen(void* handler) const;
  // 1 (once) when the file, open for backup writing, stayed a copy where a hard link
  // was due (WinBackupLinkMissed), else 0.
  int BackupLinkMissed() const;
  // End the Win32 backup sequence (context and position to 0); failures are logged.
  int BackupAbortRead();
  int BackupAbortWrite();
  // The matching abort, the raw file closed, then Close; the close's result
  // (for a write, else a failed end of the sequence or of the raw import).
  int BackupReadClose(void* handler);
  int BackupWriteClose(void* handler);
  // Delivers the next piece of the stored stream into read's output; 0 or a
  // result code, read->deliveredThisCall tells how much.
  int BackupRead(BackupReadData* read, StreamParseData* parser);
  // Writes stored-stream input into the file; *taken: input bytes taken.
  int BackupWrite(BackupWriteData* write, StreamParseData* parser, unsigned* taken);

 private:
  // Takes h as the open backup-write handle, no sequence begun; 0.
  int AdoptWriteHandle(void* h, void** handleOut);
  static inline void* const kClosed = reinterpret_cast<void*>(intptr_t(-1));
  int SetPointer(int64_t offset, uint32_t method, const char* message, uint64_t* position);
  void* m_handle = kClosed;
  TPCFileLoc m_loc;
  void* m_backupContext = nullptr;  // Win32 backup context
  uint64_t m_backupPosition = 0;
};

}  // namespace hostio
