// hostio's own internals: nothing here leaves the library.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostio/endian.h"
#include "hostio/errmap.h"
#include "hostio/fsnode.h"
#include "hostio/pcmemory.h"
#include "hostio/pcstring.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

class IMalloc;  // the shell allocator (windows/shell.h)

namespace hostio {


// The calling thread's last Windows error, never 0 after a failed call.
inline int LastErr() {
  DWORD e = GetLastError();
  return e ? int(e) : 31;
}

// A string's own units for a wide call, or null for none.
inline const char16_t* WideOrNull(const TPCString* s) { return s ? s->Data() : nullptr; }

// An ANSI copy of a string for one call: c_str() its text ("" for none),
// get() the same but null when no string was given.
class Ansi {
 public:
  explicit Ansi(const TPCString* s) : given_(s != nullptr), copy_(s ? *s : TPCString()) {
    text_ = copy_.ReadBufferAnsi();
  }
  ~Ansi() { copy_.CloseBufferAnsi(); }
  Ansi(const Ansi&) = delete;
  Ansi& operator=(const Ansi&) = delete;
  const char* c_str() const { return text_; }
  const char* get() const { return given_ ? text_ : nullptr; }

 private:
  bool given_;
  TPCString copy_;
  const char* text_;
};

// ---- Log (errmap.cpp) ----

// The installed log sink, or null.
HIOLogSink LogSink();
// Formats the ANSI format over exactly ten argument slots and hands the line
// to the sink; without a sink it does nothing at all.
void DebugLogfArgs(int level, const char* format, const HIOArg* args, int count);

template <class... A>
constexpr int SlotCount() {
  return (0 + ... + HIOArg::SlotsOf<A>());
}

// Logs format filled with args (at most ten slots: 64-bit values take two).
template <class... A>
void DebugLogf(int level, const char* format, const A&... args) {
  static_assert(SlotCount<A...>() <= 10, "a log line takes at most ten argument slots");
  if (!LogSink()) return;
  const HIOArg a[] = {HIOArg(args)..., HIOArg(0)};
  DebugLogfArgs(level, format, a, int(sizeof...(A)));
}

// ---- Threads (errmap.cpp) ----

// Starts start(parameter) through the host's hook, or on a new thread whose
// handle is closed at once. 0, the hook's answer, or the mapped error.
int HIOFork(const TPCString* name, HIOThreadProc start, void* parameter);
// Hands value to the host's release hook, when one is installed.
void HIOReleaseFork(int value);

// ---- Checksums (errmap.cpp) ----

class CRC32 {
 public:
  explicit CRC32(uint32_t polynomial);
  // crc advanced over count bytes, most significant bit first.
  uint32_t update(uint32_t crc, const unsigned char* data, int count) const;

 private:
  uint32_t table_[256];
  uint32_t polynomial_;
};

// ---- Memory statistics (pcmemory.cpp) ----

// Bytes taken from the heap by TPCMemory blocks, for statistics only.
extern std::atomic<int64_t> gPCMemoryHeapBytes;

// ---- Formatter (sprintf.cpp) ----

// Reads argument slots in order; past the last one it reads 0.
struct ArgCursor {
  const uint64_t* slots;
  int count;
  int pos = 0;

  uint32_t Word() { return pos < count && pos >= 0 ? uint32_t(slots[pos++]) : (++pos, 0u); }
  uintptr_t Pointer() { return pos < count && pos >= 0 ? uintptr_t(slots[pos++]) : (++pos, 0u); }
  uint64_t Long() {
    uint64_t low = Word();
    return low | (uint64_t(Word()) << 32);
  }
  void Move(int n) { pos = pos + n < 0 ? 0 : pos + n; }
};

// Spreads args over slots (a 64-bit value over two); answers the slots used.
int FlattenArgs(const HIOArg* args, int count, uint64_t* slots, int maxSlots);
// The formatted text of format[0..length) over the cursor's arguments.
TPCString doConversions(const char16_t* format, int length, ArgCursor& args);
// value in hexadecimal without leading zeros ("0" for 0).
TPCString numToHexString(uint32_t value, int upper);

// ---- Windows layer (winapi.cpp) ----

// The user default locale; else the system default; else 1033.
uint32_t GetDefaultLCID();

// The members below answer a Windows error code (0: success) unless noted;
// NT calls the wide entry points, 95/98 the ANSI ones.

// NT: "\\srv\sh" becomes "\\?\UNC\srv\sh", "C:..." becomes "\\?\C:...";
// anything else, and every path on 95/98, is copied. Answers 0, or 206 with out
// empty when the prefixed path would pass TPCString::kMaxUnits.
int PathFixup(const TPCString* in, TPCString* out);
// Boolean: ch is a letter.
int UIsCharAlpha(char16_t ch);
// Opens with hostio's access word (0x1 read, 0x2 write, ...) after PathFixup.
int UCreateFile(HANDLE* handle, const TPCString* path, unsigned access, uint32_t share,
                void* security, uint32_t disposition, uint32_t flags);
// After PathFixup; *attributes is 0 on failure.
int UGetFileAttributes(const TPCString* path, unsigned* attributes);
int USetFileAttributes(const TPCString* path, unsigned attributes);
int UCreateDirectory(const TPCString* path);
// Plain calls: the path as given.
int URemoveDirectory(const TPCString* path);
int UDeleteFile(const TPCString* path);
int UMoveFile(const TPCString* from, const TPCString* to);
int UMoveFileEx(const TPCString* from, const TPCString* to, uint32_t flags);
int UCopyFile(const TPCString* from, const TPCString* to, int failIfExists);
// Without a handle: the first entry only, the search closed. With one: "."
// and ".." skipped, the handle kept; on failure it is closed and set to null.
int UFindFirstFile(HANDLE* handle, const TPCString* pattern, VPcFsNodeInfo* info, int keepUtc);
// The next entry other than "." and ".."; at the end 18 and the handle null.
int UFindNextFile(HANDLE* handle, VPcFsNodeInfo* info, int keepUtc);
// Fills info from find data; without keepUtc the times go local and the
// modification time is made even.
void intFindDataToNodeInfo(const WIN32_FIND_DATAW* data, VPcFsNodeInfo* info, int keepUtc);
// Whole seconds, then an odd second count up by one.
void intMakeEven(uint64_t* time);
void intTruncateToSecond(uint64_t* time);
// A zero time becomes 1980-01-01 00:00 local (made UTC with toUtc).
void intSetValid(uint64_t* time, int toUtc);
// Attributes, times (local unless keepUtc), serial, size, links and file index.
int UGetFileInformationByHandle(HANDLE handle, VPcFsNodeInfo* info, int keepUtc);
// Opens an existing file for backup reading, retrying sharing violations.
int UBackupOpenRead(HANDLE* handle, const TPCString* path, unsigned access, uint32_t flags);
int UBackupOpenWrite(HANDLE* handle, const TPCString* path, unsigned access, int openExisting,
                     uint32_t flags);
// NT: ends a backup read (write) sequence; *context and *position become 0 and
// a failure sets *message. 95/98: nothing, 0.
int UBackupAbortRead(HANDLE handle, void** context, uint64_t* position, TPCString* message);
int UBackupAbortWrite(HANDLE handle, void** context, uint64_t* position, TPCString* message);
// *kind 0x1 removable, 0x2 fixed, 0x4 remote, 0x8 CD-ROM, 0x10 RAM; 15 and 0 without a drive.
int UGetDriveType(const TPCString* root, unsigned* kind);
// Probes the root, then label, serial, longest name and the volume flag word.
int UGetVolumeInformation(const TPCString* root, TPCString* label, uint32_t* serial,
                          uint32_t* maxNameLength, uint32_t* flags);
// Plain: the volume's new label.
int USetVolumeLabel(const TPCString* root, const TPCString* label);
// Boolean: NT with the wide Ex free-space entry point (which takes UNC roots).
int UDiskStatsUNCSupport();
// Sizes and cluster size of the volume holding path; *failedInEx stays 1 when
// the Ex call failed. Outputs other than blockSize may be null.
int UGetDiskStats(const TPCString* path, uint64_t* total, uint64_t* free, uint32_t* blockSize,
                  int* failedInEx);
// The absolute path and its last name (empty without one); 87 past MAX_PATH.
int UGetFullPathName(const TPCString* path, TPCString* fullPath, TPCString* filePart);
// The 8.3 form of an existing path; 87 past MAX_PATH.
int UGetShortPathName(const TPCString* path, TPCString* shortPath);
// %NAME% expanded into a MAX_PATH buffer; answers the count Windows gives.
int UExpandEnvironmentStrings(const TPCString* source, TPCString* expanded);
// Boolean as Windows gives it; a name pointer below 0x10000 stores nothing.
int UGetComputerName(TPCString* name);
// The logged-on user's name (at most 256 units).
int UGetUserName(TPCString* name);
// Folders into a MAX_PATH buffer: 87 when more is needed. The Windows folder
// takes the spelling its listing gives.
int UGetCurrentDirectory(TPCString* path);
int UGetSystemDirectory(TPCString* path);
int UGetTempPath(TPCString* path);
int UGetWindowsDirectory(TPCString* path);
int USetCurrentDirectory(const TPCString* path);
// A new empty file in folder with the prefix "Cour".
int UGetTempFileName(const TPCString* folder, TPCString* path);
// Through the run-time entry point: 87 without one, 111 when too long.
int UGetLongPathName(const TPCString* path, TPCString* longPath);
// Sets key=value in a section of a profile file; null value or key removes.
int UWritePrivateProfileString(const TPCString* section, const TPCString* key,
                               const TPCString* value, const TPCString* file);
// Open files through the server (bound at run time; 1 without the entry
// point). 95/98 asks level 50 into a C-heap buffer and leaves out of the
// counts the entries outside basePath.
int UNetFileEnum(const TPCString* server, const TPCString* basePath, const TPCString* user,
                 uint32_t level, void** buffer, uint32_t preferredSize, uint32_t* entriesRead,
                 uint32_t* total, uint32_t* resume);
// Frees a server API buffer: NT's release call (1 without it), the C heap on 95/98.
int UNetApiBufferFree(void* buffer);
// The record level 50 of the 95/98 server API gives for an open file.
struct FileInfo50 {
  uint32_t id;
  uint16_t permissions;
  uint16_t locks;
  char* pathName;
  char* userName;
  char* shareName;
};
// ---- Process privileges (privileges.cpp) ----

// The token TProcessToken objects share, null while none lives (or it did not open).
HANDLE ProcessTokenHandle();

// ---- Windows 95 volume services (booleans) ----

// Register block of a DOS device request. Fields are pointer-wide so that EDX
// can carry a parameter block's address.
struct DIOCRegisters {
  uintptr_t ebx, edx, ecx, eax, edi, esi, flags;
};
// Sends regs to the system device (carry set first): 1 when the call was made.
int DoIOCTL(DIOCRegisters* regs);
// drive counted from 1 for A:.
int GetMediaID95(int drive, void* mediaId);
int GetDriveMapInfo95(int drive, uint8_t* driveMap);
int EnumOpenFiles95(int drive, void* buffer, uint32_t fileIndex, uint32_t kind);
// drive counted from 0 for A:. operation 0 lock, 1 unlock, 2 status.
int DoLockUnlockMedia95(int drive, int operation, int* lockCount);
int DoLockUnlockVolume95(int drive, int lock, int level, int permissions);
int DoEject95(int drive);
// A diskette drive (320 KB to 2.88 MB).
int IsFloppy95(int drive);
// ---- Server API (bound at run time; 1 without the entry point) ----

// Removes a share of server (null: this computer).
int UNetShareDel(const TPCString* server, const TPCString* name);
// NT: the record at level into a buffer of the system's (free it with
// UNetApiBufferFree). 95/98: level 50 into 4096 bytes of the C heap.
int UNetShareGetInfo(const TPCString* server, const TPCString* name, uint32_t level,
                     void** record);
// Adds a share from record: NT level 502, 95/98 level 50 (42 bytes).
int UNetShareAdd(const TPCString* server, uint32_t level, void* record, uint32_t* parmError);
// Changes a share: NT at level; 95/98 level 50 (42 bytes), parameter 0.
int UNetShareSetInfo(const TPCString* server, const TPCString* name, uint32_t level,
                     void* record, uint32_t* parmError);
// The shares of server (null: this computer). NT: NetShareEnum at level into
// a buffer of the system's. 95/98: level 50 into a C-heap buffer of the
// preferred size capped at 65,535 bytes; no resume. Free either with
// UNetApiBufferFree; 234 when more remain.
int UNetShareEnum(const TPCString* server, uint32_t level, void** buffer, uint32_t preferredSize,
                  uint32_t* entriesRead, uint32_t* total, uint32_t* resume);
// Share records the layer hands out (pointers native-width).
struct ShareInfo1 {
  char16_t* netname;
  uint32_t type;  // low byte 0: a disk share; 0x80000000: a special share
  char16_t* remark;
};
struct ShareInfo502 {
  char16_t* netname;
  uint32_t type;
  char16_t* remark;
  uint32_t permissions, maxUses, currentUses;
  char16_t* path;
  char16_t* passwd;
  uint32_t reserved;
  void* securityDescriptor;
};
struct ShareInfo50 {
  char netname[13];
  uint8_t type;  // 0: a disk share
  uint16_t flags;
  char* remark;
  char* path;
  char rwPassword[9];
  char roPassword[9];
};
// The server's version, type and comment: NT level 101, 95/98 level 1.
int UNetServerGetInfo(const TPCString* server, uint32_t* major, uint32_t* minor, uint32_t* type,
                      TPCString* comment);
// Server records the layer reads (pointers native-width).
struct ServerInfo101 {
  uint32_t platformId;
  char16_t* name;
  uint32_t versionMajor, versionMinor, type;
  char16_t* comment;
};
struct ServerInfo1 {
  char name[16];
  uint8_t versionMajor, versionMinor;
  uint32_t type;
  char* comment;
};
// NT: message to the client's messaging name (the sender is not passed on); 95/98: 1.
int UNetMessageBufferSend(const TPCString* client, const TPCString* sender,
                          const TPCString* message);
// NT: the users of this computer; 95/98: 1.
int UNetUserEnum(uint32_t level, uint32_t filter, void** buffer, uint32_t preferredSize,
                 uint32_t* entriesRead, uint32_t* total, uint32_t* resume);

// ---- Network connections (winnet.cpp) ----

class TNetResource;
class TNetEnum;
class TSessEnum;
class TSessInfo;

// Opens an enumeration inside resource (empty name: the top); a network (type 6)
// goes as the provider instead of provider. 95/98 asks type 0, container usage.
int UNetOpenEnum(HANDLE* handle, const TNetResource* resource, const TPCString* provider);
// The next batch into the enumeration's buffer: as many as fit; the buffer
// size and entry count are updated, the index restarts.
int UNetEnumResource(TNetEnum* e);
// The current entry into resource, then the index moves on; 259 past the batch.
// On 95/98 an entry without a remote name gives its provider name.
int UNetGetResource(TNetEnum* e, TNetResource* resource);
// Connects the resource's remote name as a disk without a letter; an empty
// user means the current one.
int UNetAddConnection2(const TNetResource* resource, const TPCString* user,
                       const TPCString* password);
int UNetCancelConnection2(const TNetResource* resource, int force);
// The share the path's letter ("X:") is connected to; 87 past MAX_PATH.
int UNetGetConnection(const TPCString* path, TPCString* remote);
// The user of the connection holding path (trailing backslash dropped); when
// the network cannot say, the local user and UGetUserName's result.
int UNetGetUser(const TPCString* path, TPCString* user);
// The last extended network error: its code with *extended 1, else 0 (or the
// call's failure). text and provider may be null.
int UNetGetLastError(TPCString* text, TPCString* provider, int* extended);
// A batch of sessions: NT level 1 into a system buffer (resume handle kept),
// 95/98 level 50 into the enumeration's buffer (at most 65,535 bytes).
int UNetSessionEnum(TSessEnum* e);
// Client name and open-file count of the current entry (the index is left
// alone); 259 past the batch.
int UNetSessionGetInfo(const TSessEnum* e, TSessInfo* info);
// Ends the session of "\\" + the client name. 1 without the entry point.
int UNetSessionDel(const TSessInfo* info);

// ---- Windows and messages (winwnd.cpp) ----

// A window class: class and menu names are strings or atoms (below 0x10000).
struct UWndClass {
  uint32_t style = 0;
  WNDPROC wndProc = nullptr;
  const TPCString* menuName = nullptr;
  const TPCString* className = nullptr;
};
// Answers the class atom (0 on failure), not an error code.
int URegisterClass(const UWndClass* wc);
int UUnregisterClass(const TPCString* className, HANDLE instance);
// Answers the window (null on failure); a window name below 0x10000 is none.
HWND UCreateWindowEx(uint32_t exStyle, const TPCString* className, const TPCString* windowName,
                     uint32_t style, int x, int y, int width, int height, HWND parent, HMENU menu,
                     HANDLE instance, void* param);
HWND UCreateWindow(const TPCString* className, const TPCString* windowName, uint32_t style, int x,
                   int y, int width, int height, HWND parent, HMENU menu, HANDLE instance,
                   void* param);
// As Win32.
LRESULT UDefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int UGetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);
LRESULT UDispatchMessage(const MSG* msg);

// ---- Objects built at load (runtime.cpp) ----

class TPCMonitor;
// The lock that serialises the process-token work.
TPCMonitor& ProcessTokenLock();
// "MacFile": the Macintosh file service the share-based disconnect stops.
const TPCString& MacFileServiceName();

// ---- Registry and security identifiers (winreg.cpp) ----

class TPCFileLoc;

// Plain: the key's subkey (null: the key itself) opened or made.
int URegOpenKeyEx(HKEY key, const TPCString* subkey, uint32_t options, uint32_t access,
                  HKEY* result);
int URegCreateKeyEx(HKEY key, const TPCString* subkey, uint32_t reserved,
                    const TPCString* keyClass, uint32_t options, uint32_t access, void* security,
                    HKEY* result, uint32_t* disposition);
int URegCloseKey(HKEY key);
// A value's type and data. Without asText, data is a raw buffer and *size its
// bytes; with it, data is a TPCString, *size its capacity in units in and
// out the units Windows gave (null included), the text cut before its null.
int URegQueryValueEx(HKEY key, const TPCString* name, uint32_t* reserved, uint32_t* type,
                     void* data, uint32_t* size, int asText);
// Subkey index: name and class (either may be null) of the capacities given in
// units; the lengths Windows gives come back.
int URegEnumKeyEx(HKEY key, uint32_t index, TPCString* name, uint32_t* nameLength,
                  uint32_t* reserved, TPCString* keyClass, uint32_t* classLength,
                  FILETIME* lastWrite);
// Value index: its name as URegEnumKeyEx, its data as URegQueryValueEx.
int URegEnumValue(HKEY key, uint32_t index, TPCString* name, uint32_t* nameLength,
                  uint32_t* reserved, uint32_t* type, void* data, uint32_t* size, int asText);
// Hive files named by file locations (paths as they are).
int URegSaveKey(HKEY key, const TPCFileLoc* file, void* security);
int URegRestoreKey(HKEY key, const TPCFileLoc* file, uint32_t flags);
int URegReplaceKey(HKEY key, const TPCString* subkey, const TPCFileLoc* newFile,
                   const TPCFileLoc* oldFile);
// NT: 0 for a valid SID, else the error; 95/98: 1.
int UIsValidSid(void* sid);
// NT: the parts of the SID in place (null when invalid); 95/98: null.
SID_IDENTIFIER_AUTHORITY* UGetSidIdentifierAuthority(void* sid);
uint8_t* UGetSidSubAuthorityCount(void* sid);
uint32_t* UGetSidSubAuthority(void* sid, uint32_t index);
// NT: an account's SID into sid (*sidSize bytes in; out its size, or the room
// needed with 122) and its domain (260 units; may be null). 95/98: 1.
int ULookupAccountName(const TPCString* system, const TPCString* account, void* sid,
                       uint32_t* sidSize, TPCString* domain, int* use);
// The text value name of root\subkey, at most maxUnits units; not a text
// value gives 13. On failure text is empty.
int RegReadText(HKEY root, const TPCString* subkey, const TPCString* name, TPCString* text,
                uint32_t maxUnits);

// ---- Shell and services ----

// One item of a shell item-identifier list: its size (with these two bytes), then data.
struct __attribute__((packed)) SHITEMID {
  uint16_t cb;
  uint8_t abID[1];
};
// A display name as the shell hands it: kind 0 wide text, 1 ANSI text at an
// offset into the item, 2 ANSI text held here.
struct STRRET {
  uint32_t uType;
  union {
    char16_t* pOleStr;
    uint32_t uOffset;
    char cStr[260];
  };
};
// The item after the first, or null at the list's end.
const SHITEMID* GetNextItemID(const SHITEMID* list);
// The text of name for item; other kinds leave text alone.
void StrRetToString(const SHITEMID* item, const STRRET* name, TPCString* text);
// Ejects through the "Eject" command of the drive's My Computer item: 0 when
// invoked or grayed, 87 for a short root, else a negative shell failure.
int TryShellEject(const TPCString* root);
// A copy of the list's first item alone, ended by a zero size, from allocator;
// null when allocation fails.
SHITEMID* CopyItemID(const SHITEMID* list, ::IMalloc* allocator);
// Stops a service and waits while it reports stop pending (until its check
// point stalls past the wait hint): 0 once it reports stopped; -1 on 95/98,
// when the manager, the service, the stop control or a status query fails, or
// when the service had not stopped by the end of the wait.
// Starts a service without waiting: 0, or -1 as above.
int PCStopService(const TPCString* name);
int PCStartService(const TPCString* name);
// Booleans: the drive is a substitution (never on 95/98).
int UIsDriveSubst(const TPCString* root);
int QuerySubstDrive95(const TPCString* root);

// The wire form of a folder or file location or a volume: a 32-bit total, then the path's own
// form. Export answers the bytes written or an error; import the total read, or an
// error logged with the caller's two lines (short buffer, bad path).
int LocationNetExport(const TPCString& path, int storeSize, void* dest, int size);
int LocationNetImport(TPCString* path, const void* src, int size, const char* shortLine, const char* pathLine);

// True for a path below a volume root whose names are neither empty nor "."
// nor ".." (folderloc.cpp).
bool IsPlainPath(const TPCString& path);

// Makes the folder and its parents (hives.cpp); a file in the way is logged at
// level 3 with fileInTheWay (its path in "%s") and answers code.
int CreateFoldersLogged(const TPCFolderLoc* folder, const char* fileInTheWay, int code);

// Cuts excess units off the end of base and makes name base + suffix + ext;
// 0 (nothing changed) when base is not longer than excess, else 1.
int intFixPathLen(TPCString* name, TPCString* base, const TPCString& suffix, const TPCString& ext,
                  int excess);

// The folders of a tree walk: locations made on the heap and owned here.
class TPCFolderLocArray {
 public:
  TPCFolderLocArray();
  // Destroys and frees the locations, the last first.
  ~TPCFolderLocArray();
  TPCFolderLocArray(const TPCFolderLocArray&) = delete;
  TPCFolderLocArray& operator=(const TPCFolderLocArray&) = delete;
  // A new empty location at the end (the room grows by 10); null when memory is short.
  TPCFolderLoc* Add();
  // No range check: 0 <= i < GetCount().
  TPCFolderLoc* operator[](int i) const { return static_cast<TPCFolderLoc**>(m_block.MemPtr())[i]; }
  int GetCount() const { return m_count; }

 private:
  TPCMemory m_block;
  int m_room = 0;
  int m_count = 0;
};

}  // namespace hostio
