// hostio's own internals: nothing here leaves the library.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostio/errmap.h"
#include "hostio/fsnode.h"
#include "hostio/pcstring.h"
#include "windows/winfiles.h"

namespace hostio {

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
// anything else, and every path on 95/98, is copied. Answers 0.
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
// *kind 0x1 removable, 0x2 fixed, 0x4 remote, 0x8 CD-ROM, 0x10 RAM; 15 and 0 without a drive.
int UGetDriveType(const TPCString* root, unsigned* kind);
// Probes the root, then label, serial, longest name and the volume flag word.
int UGetVolumeInformation(const TPCString* root, TPCString* label, uint32_t* serial,
                          uint32_t* maxNameLength, uint32_t* flags);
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
// Booleans: the drive is a substitution (never on 95/98).
int UIsDriveSubst(const TPCString* root);
int QuerySubstDrive95(const TPCString* root);

}  // namespace hostio
