// windows: files, folders and volumes. Drive letters and \\server\share roots
// map to Linux folders through the drive table; names are UTF-16 outside and
// UTF-8 only inside (see WinNameToWide). Names compare by UTF-16 unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/windows.h"

typedef int32_t LONG;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
  // The layer's own: the entry's status-change time (Linux ctime; NTFS's ChangeTime),
  // zero when none is known. Windows's structure ends before it.
  FILETIME ftChangeTime;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define MAX_PATH 260

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_TEMPORARY 0x100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define FILE_ATTRIBUTE_OFFLINE 0x1000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x2000u

#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x4u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define FS_CASE_IS_SENSITIVE 0x1u
#define FS_CASE_PRESERVED_NAMES 0x2u
#define FS_UNICODE_STORED_ON_DISK 0x4u
#define FS_PERSISTENT_ACLS 0x8u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_NAME 123u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u

// ---- Drive table (a setting) ------------------------------------------------
// One volume. root is "X:" or "\\server\share"; type is DRIVE_*.
struct WinDrive {
  std::u16string root;
  std::string folder;
  UINT type = DRIVE_FIXED;
  std::u16string fsName;  // empty: from the folder's file system
  std::u16string label;
  DWORD serial = 0;       // 0: made from the file system's UUID and the folder
  uint64_t totalBytes = 0, freeBytes = 0;  // 0, 0: from the file system
  // A share that refuses this user: every path call on it, and the enumeration
  // of a server all of whose shares refuse, answer 5 (GetDriveTypeW still
  // answers its type). Stands for access refused, which modes cannot show to root.
  bool refusesAccess = false;
};

// Empties the drive table; the next file call does not refill it.
void WinDrivesClear();
// Fills an empty table with one letter per real mounted file system, from C:.
void WinDrivesFromMounts();
// Adds or replaces a volume. False (87) for a bad root or a missing folder.
BOOL WinMapDrive(const WinDrive& drive);
// Removes a volume. False (15) when it is not mapped.
BOOL WinUnmapDrive(const char16_t* root);
// A copy of the drive table in its order, loaded as the file calls load it.
std::vector<WinDrive> WinDrivesList();
// Forgets the table in memory and loads it as at a start: the saved setting
// of the state folder, else one letter per real mounted file system. Pending
// archive-ledger changes are written first; ledgers are read afresh after.
void WinDrivesReload();
// Folder holding the layer's state (the drive table, archive ledgers). Empty:
// none kept. The table is saved there whenever it changes; pending
// archive-ledger changes are written to their folder as it changes.
void WinSetStateFolder(const std::string& folder);
// Minutes to add to UTC for local time (default 0).
void WinSetTimeZoneBias(int minutes);

// ---- Media and device changes ------------------------------------------------
// A change of the drive table is posted to every top-level window as
// WM_DEVICECHANGE: DBT_DEVICEARRIVAL when a letter is mapped (again, as when
// its sizes change) or gets media, DBT_DEVICEREMOVECOMPLETE when it is unmapped
// or loses media; lParam points to a lasting DEV_BROADCAST_VOLUME naming the letter.
#define WM_DEVICECHANGE 0x0219u
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_VOLUME 2u
#define ERROR_NOT_READY 21u

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;  // bit 0 = A:
  uint16_t dbcv_flags;
};

// Takes the media out of a mapped letter (present false) or puts it back: a
// letter without media answers its volume and size questions with
// ERROR_NOT_READY. A new mapping has media. False (15) for an unmapped letter.
BOOL WinSetMedia(const char16_t* root, BOOL present);
// The mount table watched from the first GetLogicalDrives on (empty: the
// machine's, /proc/self/mounts); the watcher's thread ends with the process. A file system mounted where a letter's folder
// is reports the letter's arrival, one unmounted its removal; a removable or
// CD-ROM letter gets or loses its media with it. Setting it takes the table's
// present state as the start; later changes are reported. A letter whose
// folder the table lists as no mount point is a substitution (QueryDosDeviceW).
void WinSetMountTable(const std::string& file);
// The source (a block node) the mount table in use lists last as mounted at folder
// (trailing '/' aside), or "" when none is.
std::string WinMountedSource(const std::string& folder);

// ---- Names ------------------------------------------------------------------
// A Linux name's bytes as a Windows name: bad characters to U+F001.., bytes
// that are not UTF-8 to U+F080 + (byte - 0x80). One-to-one.
std::u16string WinNameToWide(const std::string& name);
// The reverse; false for a name holding units Windows forbids, a lone surrogate
// or any form WinNameToWide never makes (so the mapping stays one-to-one).
bool WinNameToLinux(std::u16string_view name, std::string* out);
// The Linux path a Windows path maps to, none of its folders a link now;
// false with the Windows error in *err.
bool WinPathToLinux(const char16_t* path, std::string* out, DWORD* err);
// The Windows path ("X:\\a\\b") of an existing Linux file or folder under the drive
// of root ("X:"), or, with root null, under the drive table's nearest drive that
// holds it; "" when that drive does not hold it or the path does not exist.
std::u16string WinPathOfLinux(const std::string& path, const char16_t* root = nullptr);

// ---- Test hooks -------------------------------------------------------------
// The next `times` calls of the named function (e.g. "CreateFileW") fail with code.
void WinInjectFailure(const char* call, DWORD code, int times);
// Writes the pending archive-ledger changes (see WinFlushState), then
// applies the renames recorded with MOVEFILE_DELAY_UNTIL_REBOOT, in order, then
// the [rename] section of wininit.ini in the Windows folder ("NUL=path"
// deletes), which becomes wininit.bak.
void WinSimulateReboot();
// Writes the pending archive-ledger changes to the state folder now (else they
// go in batches, at a state-folder change, a reboot or exit). False with the
// error when a ledger cannot be written; its changes stay pending.
BOOL WinFlushState();

// ---- Files ------------------------------------------------------------------
// "\\.\X:" opens the device of a mapped letter whose folder exists (else 2)
// and "\\.\VWIN32" the 95/98 system device: handles for DeviceIoControl only.
// Otherwise opens a file or, with FILE_FLAG_BACKUP_SEMANTICS, a folder (a file it makes
// then stays at mode 0600 until closed, when it gets the usual mode, unless a
// BackupWrite sequence sets its mode). Share modes are enforced across handles (32);
// FILE_FLAG_DELETE_ON_CLOSE removes the file or empty folder when the handle
// closes. Links, FIFOs, sockets and devices open (without data access) only
// for reading an existing entry with FILE_FLAG_OPEN_REPARSE_POINT, else 5.
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
// Reading at the end answers true with 0 bytes; a range locked by another handle 33.
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, void* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, DWORD* high);
BOOL FlushFileBuffers(HANDLE file);
// Locks a byte range against other handles; false (33) when it overlaps another lock.
BOOL LockFile(HANDLE file, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh);
BOOL UnlockFile(HANDLE file, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                 const FILETIME* written);

// SetFileInformationByHandle, the two classes in use. The rename names the
// target by a full path (the layer's own form: a pointer, not an inline name).
enum FILE_INFO_BY_HANDLE_CLASS { FileRenameInfo = 3, FileDispositionInfo = 4 };
struct FILE_RENAME_INFO {
  BOOL ReplaceIfExists;
  const char16_t* FileName;
};
struct FILE_DISPOSITION_INFO {
  BOOL DeleteFile;
};
// Disposition: whether the handle deletes its file on close. Rename: only for a
// file made unnamed (CREATE_NEW with FILE_FLAG_DELETE_ON_CLOSE and
// FILE_FLAG_BACKUP_SEMANTICS): it gets the name in one step, replacing an
// existing file when asked (80 when it may not; 5 for a read-only or folder
// target, 32 while the target is open without delete sharing); other handles 50.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, const void* info,
                                DWORD size);

DWORD GetFileAttributesW(const char16_t* path);
// Read-only clears the owner's write bit, its absence sets it; a folder asked
// read-only while a link scope is open keeps the bit until the scope's end.
BOOL SetFileAttributesW(const char16_t* path, DWORD attributes);
BOOL CreateDirectoryW(const char16_t* path, void* security);
BOOL RemoveDirectoryW(const char16_t* path);
BOOL DeleteFileW(const char16_t* path);
BOOL MoveFileW(const char16_t* from, const char16_t* to);
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);
BOOL CopyFileW(const char16_t* from, const char16_t* to, BOOL failIfExists);

// Lists entries matching the last component (* and ?), sorted by UTF-16 unit,
// "." and ".." first except at a root. 2 when nothing matches, 3 without the folder.
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);  // 18 at the end
BOOL FindClose(HANDLE find);

// ---- Volumes ----------------------------------------------------------------
UINT GetDriveTypeW(const char16_t* root);
BOOL GetVolumeInformationW(const char16_t* root, char16_t* label, DWORD labelSize,
                           DWORD* serial, DWORD* maxNameLength, DWORD* flags,
                           char16_t* fsName, DWORD fsNameSize);
BOOL SetVolumeLabelW(const char16_t* root, const char16_t* label);
BOOL GetDiskFreeSpaceExW(const char16_t* path, uint64_t* freeToCaller, uint64_t* total,
                         uint64_t* totalFree);
BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters);
// "X:" answers "\??\<folder>" for a substituted drive (an ordinary folder),
// else "\Device\<fs>"; a double-NUL ended list. 0 (2) for an unmapped letter.
DWORD QueryDosDeviceW(const char16_t* device, char16_t* target, DWORD size);

// Bit n set for each mapped letter 'A' + n (whether or not its folder exists).
DWORD GetLogicalDrives();

// ---- Time -------------------------------------------------------------------
struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes: UTC = local time + Bias
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
// The time-zone bias setting (WinSetTimeZoneBias) as a zone without daylight
// time: TIME_ZONE_ID_STANDARD, or TIME_ZONE_ID_INVALID (87) for a null info.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
// The system's time of day (UTC), to the 100 ns.
void GetSystemTimeAsFileTime(FILETIME* out);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// ---- ANSI forms (code page 1252) --------------------------------------------
// Each converts its texts and calls the wide form; 87 for a null text.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
DWORD GetFileAttributesA(const char* path);
BOOL SetFileAttributesA(const char* path, DWORD attributes);
BOOL CreateDirectoryA(const char* path, void* security);
BOOL RemoveDirectoryA(const char* path);
BOOL DeleteFileA(const char* path);
BOOL MoveFileA(const char* from, const char* to);
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
BOOL CopyFileA(const char* from, const char* to, BOOL failIfExists);
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
UINT GetDriveTypeA(const char* root);
BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelSize, DWORD* serial,
                           DWORD* maxNameLength, DWORD* flags, char* fsName, DWORD fsNameSize);
BOOL SetVolumeLabelA(const char* root, const char* label);
BOOL GetDiskFreeSpaceExA(const char* path, uint64_t* freeToCaller, uint64_t* total,
                         uint64_t* totalFree);
BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters);
// The folder calls in bytes: the length copied, or the room needed with the NUL.
UINT GetWindowsDirectoryA(char* buffer, UINT size);
UINT GetSystemDirectoryA(char* buffer, UINT size);
DWORD GetTempPathA(DWORD size, char* buffer);
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);
UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* out);

// ---- Characters -------------------------------------------------------------
// True for a letter: ASCII, Latin-1 and the letters of code page 1252.
BOOL IsCharAlphaW(char16_t ch);
BOOL IsCharAlphaA(char ch);

// ---- System folders and temporary files -------------------------------------
// The Windows, system and temporary folders reported (Windows paths; null
// leaves one). Defaults: C:\WINDOWS, C:\WINDOWS\SYSTEM32, C:\TEMP.
void WinSetFolders(const char16_t* windows, const char16_t* system, const char16_t* temp);
// Copy the folder (temp: with a final backslash) and answer its length; when
// size is too small, the size needed with the NUL.
UINT GetWindowsDirectoryW(char16_t* buffer, UINT size);
UINT GetSystemDirectoryW(char16_t* buffer, UINT size);
DWORD GetTempPathW(DWORD size, char16_t* buffer);
// The process's current folder (default C:\); Set refuses a missing folder (3).
DWORD GetCurrentDirectoryW(DWORD size, char16_t* buffer);
BOOL SetCurrentDirectoryW(const char16_t* path);
// unique 0: creates folder\<first 3 of prefix><hex>.TMP, empty and new, and
// answers the number; else only names it. 0 on failure.
UINT GetTempFileNameW(const char16_t* folder, const char16_t* prefix, UINT unique, char16_t* out);

// ---- Private profile files --------------------------------------------------
// A file name without a folder is in the Windows folder. Sets key=value in the
// section, creating the file, section or key as needed (new keys go at the end
// of the section); a null value removes the key, a null key the section.
BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key,
                                const char16_t* value, const char16_t* file);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file);
// The key's value, else fallback, cut to size - 1 units; answers its length.
DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                               const char16_t* fallback, char16_t* out, DWORD size,
                               const char16_t* file);

// ---- Path names, environment, computer and user -----------------------------
// The absolute form of path ("." and ".." folded, "/" as "\\") against the
// current folder; the length, or the room needed with the NUL. *filePart: the
// last name in buffer, null for a path ending with a backslash.
DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer, char16_t** filePart);
DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** filePart);
// Each name of an existing path replaced by its 8.3 name where it has one
// (none is kept here, so names stay); 0 (2 or 3) when a name is missing.
DWORD GetShortPathNameW(const char16_t* path, char16_t* buffer, DWORD size);
DWORD GetShortPathNameA(const char* path, char* buffer, DWORD size);
// %NAME% replaced from the process environment (unknown names stay);
// %SystemRoot% and %windir% (any case) by the Windows folder. Answers
// the size the result needs with its NUL, copying only when it fits.
DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* buffer, DWORD size);
DWORD ExpandEnvironmentStringsA(const char* source, char* buffer, DWORD size);
// The host name's first label in capitals, at most 15 units, unless set.
// *size: in, the room; out, the length (111 and the room needed when short).
BOOL GetComputerNameW(char16_t* buffer, DWORD* size);
BOOL GetComputerNameA(char* buffer, DWORD* size);
// The effective user's login name. *size: out, the length with the NUL
// (122 and the room needed when short).
BOOL GetUserNameW(char16_t* buffer, DWORD* size);
BOOL GetUserNameA(char* buffer, DWORD* size);
// Sets the computer name reported (null or empty: the host's again).
void WinSetComputerName(const char16_t* name);

// ---- Backup streams ---------------------------------------------------------
// Stream ids of the 20-byte stream header (id, attributes, size, name size).
#define BACKUP_DATA 1u
#define BACKUP_SECURITY_DATA 3u
#define BACKUP_ALTERNATE_DATA 4u
#define BACKUP_OBJECT_ID 7u
#define BACKUP_REPARSE_DATA 8u
// Header attribute of the data stream of a file with holes (BACKUP.md).
#define STREAM_SPARSE_ATTRIBUTE 0x8u

// Next bytes of: security (SECURITY.md), data (only on a handle with read-data
// access), user.* attributes as ":name:$DATA",
// a special file's reparse record, the object id of a file with several links
// (BACKUP.md), an all-zero header; then *done 0. *context starts null; abort
// frees and nulls it.
BOOL BackupRead(HANDLE file, uint8_t* buffer, DWORD size, DWORD* done, BOOL abort,
                BOOL processSecurity, void** context);
// Skips forward within the contents of the stream whose header has been read,
// never past its end; false (25) when fewer bytes than asked were skipped.
BOOL BackupSeek(HANDLE file, DWORD lowBytes, DWORD highBytes, DWORD* lowSeeked,
                DWORD* highSeeked, void** context);
// Rebuilds the file from BackupRead's bytes split anywhere (BACKUP.md): 0600 (a folder
// 0700) until the all-zero header applies security; an abort before it applies nothing.
// A folder's final mode and locking flags wait for its end pass: WinBackupLinkScopeEnd
// inside a scope, else the abort call closing its sequence. Inside a scope a file's
// immutable and append-only flags wait for the scope's end too, so that its times
// and attributes can still be set. 13 for a damaged stream.
BOOL BackupWrite(HANDLE file, uint8_t* buffer, DWORD size, DWORD* done, BOOL abort,
                 BOOL processSecurity, void** context);
// Opens a scope of restores: a file whose object id, contents and security
// equal those of one restored earlier in the scope becomes a link to it.
// Scopes nest; only the outermost counts.
void WinBackupLinkScopeBegin();
// Inside a scope: held, a file the restore leaves as it stands, copies the regular file
// source. When source has more than one link, a file restored later in the scope with
// source's object id becomes a link to held if their data, owner, mode and extended
// attributes equal (else it stays a copy, told by WinBackupLinkMissed). TRUE also when
// source has one link; FALSE with the error set: 87 outside a scope, 50 a held file
// past the path limit, or the handle's error.
BOOL WinBackupLinkScopeHold(HANDLE source, HANDLE held);
// TRUE once for a restored file open at file that stayed a copy where it was to be a
// link (to a held file, or to an equal one restored earlier in the scope).
BOOL WinBackupLinkMissed(HANDLE file);
// Closes the scope: runs the end passes held in it (files' locking flags, folders'
// modes, read-only attributes and locking flags), deepest first, and forgets its files.
void WinBackupLinkScopeEnd();
// Where the backup calls log the parts they skip (null: stderr).
void WinSetBackupLog(void (*sink)(const char* line));

// ---- Anonymous pipes (efs.cpp) ---------------------------------------------
#define ERROR_BROKEN_PIPE 109u
#define ERROR_NO_DATA 232u

// A one-way pipe: ReadFile on readEnd, WriteFile on writeEnd, each closed with
// CloseHandle. size: buffer bytes (0: the default). ReadFile answers at least
// one byte, or fails 109 once the write end is closed and the pipe is empty;
// WriteFile writes all, or fails 232 when the read end is closed.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, void* security, DWORD size);
// Copies up to size waiting bytes into buffer (may be null) without taking
// them; *read and *available (each may be null) get the copied and waiting
// counts. False (109) when nothing waits and the write end is closed.
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* available,
                   DWORD* leftThisMessage);

// ---- Raw encrypted files (efs.cpp; the raw image: EFS.md) -------------------
#define FILE_ATTRIBUTE_ENCRYPTED 0x4000u
#define CREATE_FOR_IMPORT 1u
#define CREATE_FOR_DIR 2u
#define ERROR_INVALID_DATA 13u
#define ERROR_FILE_NOT_ENCRYPTED 6007u

// Export: called with each piece of the raw image; a non-zero answer stops the
// export, which then answers it. Import: fills up to *length bytes and sets
// *length to the count, 0 at the image's end; non-zero stops the import.
typedef DWORD (*PFE_EXPORT_FUNC)(uint8_t* data, void* callbackContext, uint32_t length);
typedef DWORD (*PFE_IMPORT_FUNC)(uint8_t* data, void* callbackContext, uint32_t* length);

// Found by GetProcAddress in LoadLibrary("advapi32.dll"). Each answers 0 or a
// Windows error code.
extern "C" {
// flags 0: export of an existing encrypted file or folder (6007 when it is not
// encrypted); CREATE_FOR_IMPORT, with CREATE_FOR_DIR for a folder: creates it
// (a file is emptied). *context receives the raw context.
DWORD OpenEncryptedFileRawW(const char16_t* path, uint32_t flags, void** context);
// Hands the raw image to exportFn in pieces of uneven sizes.
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportFn, void* callbackContext, void* context);
// Takes a raw image from importFn and rebuilds the file from it (13 for a
// damaged image or one of the other kind).
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importFn, void* callbackContext, void* context);
// Frees the raw context; an unknown one is ignored.
void CloseEncryptedFileRaw(void* context);
// Marks a file or folder encrypted (FILE_ATTRIBUTE_ENCRYPTED); its contents
// stay readable here. False with the error of the path.
BOOL EncryptFileW(const char16_t* path);
}

// ---- Device I/O control -----------------------------------------------------
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u
#define IOCTL_STORAGE_MEDIA_REMOVAL 0x002D4804u  // in: one byte, PreventMediaRemoval
#define IOCTL_STORAGE_EJECT_MEDIA 0x002D4808u
#define IOCTL_DISK_GET_MEDIA_TYPES 0x00070C00u   // out: 24-byte geometries, media type at 8
#define IOCTL_SCSI_GET_ADDRESS 0x00041018u       // out: length (4), port, path, target, lun
using WinDeviceHandler = BOOL (*)(HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                                  DWORD outSize, DWORD* returned);
// Answers for the installed handler; without one every control fails (1), and
// a null or invalid handle fails (6).
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, void* overlapped);
// Test hook: the handler that answers device controls (null: none).
void WinSetDeviceIoControl(WinDeviceHandler handler);
