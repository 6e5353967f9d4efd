// footing: the foundation library stand-in. Only what the calling modules use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---- Little-endian fields ----------------------------------------------------
// Stored records are written and read field by field with these.
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, uint32_t(v));
  PutLE32(p + 4, uint32_t(v >> 32));
}

// ---- Memory -------------------------------------------------------------
// Blocks are zero-filled on allocation; null answers an allocation failure.
void* MemAlloc(size_t size);
// Grows or shrinks a block; bytes past the old size are zero. Null p allocates.
void* MemRealloc(void* p, size_t size);
void MemFree(void* p);                      // null is ignored
size_t MemSize(const void* p);              // the size asked for, 0 for null
void ZeroFill(void* p, size_t n);
void BlockMove(const void* src, void* dst, size_t n);  // overlap allowed
// True when the n bytes at a and at b are the same (always for n 0).
bool EqualBlock(const void* a, const void* b, size_t n);

// ---- Debug assertions -----------------------------------------------------
// Reports a failed internal check (file and line) and returns; the caller goes on.
void Debug(const char* file, int line);
#define DEBUG_FAIL() ::Debug(__FILE__, __LINE__)
#define DEBUG_CHECK(cond) \
  do { if (!(cond)) ::Debug(__FILE__, __LINE__); } while (0)
// Number of reports since the process started (tests compare before and after).
long DebugCount();
// Where reports are printed: stderr unless quieted (tests that expect reports).
void DebugSetQuiet(bool quiet);

// ---- Delay ----------------------------------------------------------------
// Sleeps for ms milliseconds; 0 yields the processor.
void Delay(unsigned ms);

// ---- TDict ----------------------------------------------------------------
// A table of word keys to word values with an optional parent table.
// Entries keep the order in which their keys were first defined.
class TDict {
 public:
  explicit TDict(TDict* parent = nullptr);
  ~TDict();
  TDict(const TDict&) = delete;
  TDict& operator=(const TDict&) = delete;

  TDict* GetParent() const { return parent_; }
  void SetParent(TDict* parent) { parent_ = parent; }

  // The value of key here or in the nearest parent that has it; 0 when absent.
  intptr_t Lookup(intptr_t key) const;
  // This table only: true and *value when present.
  bool LookupOwn(intptr_t key, intptr_t* value) const;
  // Sets or replaces the value of key in this table.
  void Define(intptr_t key, intptr_t value);
  // Removes key from this table; false when it was absent.
  bool Undefine(intptr_t key);
  // The key of the first entry (in order) holding value, or 0.
  intptr_t Find(intptr_t value) const;
  int Count() const;
  // Entry i in order, 0 <= i < Count(); out of range answers 0.
  intptr_t KeyAt(int i) const;
  intptr_t ValueAt(int i) const;

 private:
  friend class TDictIter;
  struct Impl;
  Impl* impl_;
  TDict* parent_;
};

// ---- TDictIter ----------------------------------------------------------------
// Walks a TDict's own entries in order. The table may change during the walk: an
// undefined entry is not met (and none is skipped for it), a key defined anew is
// met at the end, a redefined value is met as it then is. A walk is recorded in its
// table: starting and ending one change the table (under the lock of its changes).
// A walk outliving its table meets nothing more.
class TDictIter {
 public:
  explicit TDictIter(const TDict& dict);
  ~TDictIter();
  TDictIter(const TDictIter&) = delete;
  TDictIter& operator=(const TDictIter&) = delete;
  // The next entry: true with *key and *value (either may be null), false at the end.
  bool Next(intptr_t* key, intptr_t* value);

 private:
  friend class TDict;
  const TDict* dict_;
  int pos_ = 0;  // the entries before pos_ have been met
};

// ---- TList --------------------------------------------------------------------
// An ordered list of words (objects, handles, counts); positions count from 0.
// Not thread-safe: its owner guards it.
class TList {
 public:
  TList();
  ~TList();
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  int Count() const;
  // The word at i; 0 when i is out of range.
  intptr_t At(int i) const;
  // Replaces the word at i; false when i is out of range.
  bool Set(int i, intptr_t w);
  // Puts w before position i (0: at the front); i below 0 or past Count() appends.
  void Insert(int i, intptr_t w);
  void Add(intptr_t w) { Insert(-1, w); }
  // The position of the first w, or -1.
  int Find(intptr_t w) const;
  // Removes the word at i (the later ones move down); false when i is out of range.
  bool RemoveAt(int i);
  // Removes the first w; false when the list has none.
  bool Remove(intptr_t w) { return RemoveAt(Find(w)); }

 private:
  struct Impl;
  Impl* impl_;
};

// ---- TQueue ---------------------------------------------------------------
// A FIFO of fixed-size records with a capacity counted in records.
class TQueue {
 public:
  explicit TQueue(size_t recordSize, size_t capacity = 5);
  ~TQueue();
  TQueue(const TQueue&) = delete;
  TQueue& operator=(const TQueue&) = delete;

  // Copies rec to the end; answers nonzero (and adds nothing) when full.
  int AddToEnd(const void* rec);
  // Copies the front record to out and removes it; false when empty.
  bool RemoveFront(void* out);
  size_t Count() const;          // records queued
  size_t GetSize() const;        // capacity in records
  void SetSize(size_t capacity); // never below Count()
  // Record i from the front (0 <= i < Count()), writable in place.
  void* At(size_t i);
  size_t RecordSize() const { return recSize_; }

 private:
  size_t recSize_, cap_, head_, count_;
  unsigned char* buf_;
};

// ---- TMonitor -------------------------------------------------------------
// A re-entrant lock.
class TMonitor {
 public:
  TMonitor();
  ~TMonitor();
  TMonitor(const TMonitor&) = delete;
  TMonitor& operator=(const TMonitor&) = delete;
  void Enter();
  void Exit();

 private:
  struct Impl;
  Impl* impl_;
};

// ---- TString --------------------------------------------------------------
// UTF-16 text.
class TString {
 public:
  TString() = default;
  TString(const char16_t* s);            // NOLINT: implicit from literals
  TString(const char16_t* s, size_t n);
  explicit TString(std::u16string s) : s_(std::move(s)) {}
  // The host's resource text (group, key); see LoadKString.
  TString(int group, uint32_t key);

  // Replaces the text by an 8-bit one (UTF-8); len -1 reads up to the NUL.
  void AssignAnsi(const char* s, int len = -1, int flags = 0);
  // Appends an 8-bit text as AssignAnsi reads it: len -1 up to the NUL, 0 (or a null s)
  // appends nothing. A sequence cut at len becomes U+FFFD.
  void AppendAnsi(const char* s, int len = -1);
  static TString FromUtf8(const std::string& s);
  std::string ToUtf8() const;

  size_t Length() const { return s_.size(); }
  const char16_t* GetBuffer() const { return s_.c_str(); }
  const std::u16string& Str() const { return s_; }
  void Append(const TString& t) { s_ += t.s_; }
  void Append(char16_t c) { s_ += c; }
  void Clear() { s_.clear(); }
  bool operator==(const TString& o) const { return s_ == o.s_; }

  // Positions count units from 0. None of these reads outside the text.
  // The unit at index; 0 when index is below 0 or not below the length.
  char16_t GetAt(intptr_t index) const;
  // The first (Left) or last (Right) min(n, length) units; n <= 0 gives "".
  TString Left(intptr_t n) const;
  TString Right(intptr_t n) const;
  // n units from start, n cut to length - start; "" when start is below 0 or not below
  // the length, or n <= 0.
  TString Mid(intptr_t start, intptr_t n) const;
  // The first index holding ch, from start moving by step (negative: backwards) while
  // inside the text; -1 when absent, when start is outside 0 .. length - 1, or step is 0.
  intptr_t FindChar(char16_t ch, intptr_t start = 0, intptr_t step = 1) const;
  // The first index at or after start (below 0: 0) where what begins; -1 when absent,
  // when what is empty or start is past the length. caseFlag 0 folds case as Compare
  // does; 1 compares units exactly.
  intptr_t FindSubstring(const TString& what, intptr_t start = 0, int caseFlag = 1) const;
  // Replaces each match of what (found as FindSubstring finds it, not overlapping) that
  // begins in start .. end by with; the search goes on after the inserted text. start
  // below 0 means 0, end below 0 or past the length means the length; a match may begin
  // at end and run past it. Answers the number of replacements (0 for an empty what).
  intptr_t ReplaceSubstring(const TString& what, const TString& with, int caseFlag = 1,
                            intptr_t start = -1, intptr_t end = -1);

  // Replaces the text by format filled with words (exactly ten are read
  // at most). Conversions: %d %E %u %h %H %x %X %c %C %s %S %y %Y %% with
  // flags "-", "0", width, ".precision", "~" (no digit grouping) and ";"
  // (ellipsis after a cut); %s and %S take a TString*, %h and %H one word.
  // %$ dumps width bytes of the memory its word points to as two hex digits each,
  // one blank between (upper case with "~"); a precision cuts the dump's units.
  void SPrintf(const TString& format, const intptr_t* words);
  // The same over count words (a line of more than ten fields).
  void SPrintf(const TString& format, const intptr_t* words, int count);

  // Replaces the text by a template filled with words (ten at most), where each
  // conversion names its word, so a translated template may take them in any order:
  //  %n$spec     SPrintf's "%spec" over the words from word n (1 to 10) on: word n,
  //              or for a "*" word n and the next;
  //  %n{a|b|...} the alternative picked by word n's value v: the v-th from 0 when
  //              there is one, else the last; alternatives hold conversions too;
  //  %% %| %{ %} the unit itself; any other text is copied.
  // 0, or kErrBadArgument for a malformed template, which then becomes the text.
  int ParseTemplate(const TString& tmpl, const intptr_t* words);
  // n as an ordinal in footing's language: "1st", "2nd", "3rd", "4th", "11th", "21st".
  static TString FormatOrdinal(int32_t n);

  // Reads this text against format, filling the words' targets: %s and %S a TString*
  // (any text, the longest that lets the rest match), %d an int32_t* (optional sign
  // and digits), %u a uint32_t* (digits), %% a '%'; other units must match exactly.
  // The number of fields filled when the whole text matches; else 0, and no target
  // is changed. A bad conversion never matches.
  int SScanf(const TString& format, const intptr_t* words) const;

  // -1, 0 or 1 as this text sorts before, with or after other, unit by unit. caseFlag 0
  // ignores case (letters of ASCII, Latin-1, Greek and Cyrillic); 1 respects it.
  int Compare(const TString& other, int caseFlag) const;

  // Stored form (STOREDFORMS.md, tag 'TSt.'): its size, a multiple of 4.
  int StoreSize() const;
  // Writes the stored form into buf (size bytes of room): StoreSize, or kErrStoreRoom.
  int Export(void* buf, int size) const;
  // Reads a stored form from size bytes: the bytes used, or kErrStoreShort or a
  // persist-header code; on failure the text is left as it was.
  int Import(const void* buf, int size);
  // Reads the older, headerless form (a u32 count, then the units): as Import.
  int OldImport(const void* buf, int size);

 private:
  std::u16string s_;
};

// Makes name fit for a volume label: control characters and " * + , . / : ; < = > ? [ \ ] |
// become '_'; the length is kept.
void VolMapName(TString* name);

// ---- Debugger output --------------------------------------------------------
// Writes text to the debugger output (stderr), or to the installed sink.
void DebuggerString(const TString& text);
using DebuggerSink = void (*)(const TString& text);
// Installs a sink that receives debugger output instead (null restores stderr).
void SetDebuggerSink(DebuggerSink sink);

// ---- Debug-log hooks --------------------------------------------------------
// footing's own debug-log entry points forward to the functions installed here
// (by spine when it loads); with no hook installed they do nothing / answer 0.
using DebugLogfHook = void (*)(unsigned code, const TString* format, const intptr_t* words);
using DebugLogfCharHook = void (*)(unsigned code, const char* format, const intptr_t* words);
using DebugLogGetHook = unsigned (*)(unsigned code);
using DebugLogSetHook = void (*)(unsigned code, unsigned table);
using DebugLogTestHook = int (*)(unsigned code);
void HookDebugLogf(DebugLogfHook fn);
void HookDebugLogfChar(DebugLogfCharHook fn);
void HookDebugLogGet(DebugLogGetHook fn);
void HookDebugLogSet(DebugLogSetHook fn);
void HookDebugLogTest(DebugLogTestHook fn);
void FootDebugLogf(unsigned code, const TString* format, const intptr_t* words);
void FootDebugLogfChar(unsigned code, const char* format, const intptr_t* words);
unsigned FootDebugLogGet(unsigned code);
void FootDebugLogSet(unsigned code, unsigned table);
int FootDebugLogTest(unsigned code);

// ---- Library loading ------------------------------------------------------
constexpr int kErrLibMissing = -1071;  // no such library file
constexpr int kErrLibLoad = -1072;     // the loader refused it
// 0 when the library at path may be loaded, else an error code.
int DLCheckLib(const char* path);
// Loads the library (its static initialisers run on the calling thread); 0 or an error.
int DLLoadLib(const char* path);
// Forgets a loaded library. Its code stays mapped, so objects made by it stay safe.
void DLUnloadLib(const char* path);
// The handle of a library loaded by DLLoadLib, or null.
void* UGetModuleHandle(const char* path);

// ---- Result codes ---------------------------------------------------------------
// Failures of the file layer and the chunk manager; 0 is success.
constexpr int kErrBadArgument = -1010;   // bad argument, or a read past the end
constexpr int kErrReadPastEnd = -1010;   // the same code, named for reads
constexpr int kErrNotSupported = -1012;  // unknown mode bits, a newer chunk-file version
constexpr int kErrBadName = -1013;       // a path or name too long
constexpr int kErrAccess = -1017;        // access denied (also a folder opened as a file)
constexpr int kErrNoMemory = -1018;      // out of memory
constexpr int kErrBusy = -1020;          // in use (a TFile already open; a file another holds)
constexpr int kErrExists = -1023;        // already exists (a chunk type and id taken)
constexpr int kErrInvalidFile = -1100;   // invalid file handle: no open file
constexpr int kErrNotFound = -1101;      // file or folder not found
constexpr int kErrLocked = -1103;        // locked or read-only: writing refused
constexpr int kErrReadFault = -1107;     // I/O error while reading
constexpr int kErrWriteFault = -1108;    // I/O error while writing or syncing
constexpr int kErrOpenFailed = -1109;    // open failed for another reason
constexpr int kErrTooManyFiles = -1112;  // too many open files
constexpr int kErrDiskFull = -1115;      // no room left on the disk
constexpr int kErrCorrupt = -1123;       // damaged file: a check failed
constexpr int kErrNotChunkFile = -1124;  // the file is not a chunk file
constexpr int kErrNoChunk = -647;        // no chunk of that type and id

// ---- Memory blocks --------------------------------------------------------------
// TMemory flag bits.
constexpr uint32_t kMemPurgeable = 0x2;  // footing may drop the content (size 0)

// A resizable block of bytes with a flags word.
class TMemory {
 public:
  TMemory() = default;
  ~TMemory() { MemFree(p_); }
  TMemory(const TMemory&) = delete;
  TMemory& operator=(const TMemory&) = delete;
  // Resizes, keeping the bytes that fit; new bytes are zero. False when out of memory.
  bool SetSize(size_t n);
  size_t GetSize() const { return n_; }
  void* MemPtr() const { return p_; }
  // flags = (flags & ~clear) | set. While kMemPurgeable is set footing may drop
  // the content; this footing drops it only in Purge().
  void SetFlags(uint32_t set, uint32_t clear) { flags_ = (flags_ & ~clear) | set; }
  uint32_t GetFlags() const { return flags_; }
  // Drops the content (size 0) when kMemPurgeable is set; true when it did.
  bool Purge();

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
  uint32_t flags_ = 0;
};

// A 32-bit hash of n bytes (the CRC-32 of zlib; "123456789" gives 0xCBF43926).
uint32_t HashBlock(const void* p, size_t n);
// CRC-32C (Castagnoli; "123456789" gives 0xE3069283): start with crc 0, feed pieces
// in order. Uses the processor's crc32 instruction where it has one.
uint32_t Crc32cUpdate(uint32_t crc, const void* p, size_t n);
// Compresses m in place: 0, or kErrNotSupported (m unchanged) when it would not shrink.
int MemComp(TMemory* m);

// ---- Files and locations ----------------------------------------------------------
// Paths are UTF-16 texts, converted to UTF-8 for the system. Sizes and offsets are
// 64-bit. Nothing here is thread-safe: one owner uses a TFile or location at a time.

// TFile open modes, bits: read access, write access, and shared write access
// (write access that other openers may share). An open with kFileWrite holds the
// file against every other kFileWrite open, in this program or another, until it
// closes (FILELOCK.md); readers and shared writers are let in. The run log opens
// with kFileReadWriteShared.
constexpr int kFileRead = 1;              // read only
constexpr int kFileWrite = 2;             // write only
constexpr int kFileReadWrite = 3;         // read and write
constexpr int kFileWriteShared = 4;       // write only, shared
constexpr int kFileReadWriteShared = 5;   // read and write, shared

// File attribute bits of TFileLoc::GetAttributes.
constexpr uint32_t kFileAttrReadOnly = 0x1;  // the owner may not write the file

class TFolderLoc;

// The location of a file, by path.
class TFileLoc {
 public:
  TFileLoc() = default;
  explicit TFileLoc(const TString& path) : path_(path) {}
  void Set(const TString& path) { path_ = path; }
  // The file called name in folder.
  void Set(const TFolderLoc& folder, const TString& name);
  void GetPath(TString* out, int flags) const;
  bool operator==(const TFileLoc& o) const { return path_ == o.path_; }
  // Deletes the file (flags: pass 0); 0, kErrNotFound when absent, or an error.
  int Delete(int flags) const;
  // *attrs = the kFileAttr bits of the file; 0, kErrNotFound or an error.
  int GetAttributes(uint32_t* attrs) const;
  // *out = the folder holding the file ("." for a bare name); 0.
  int GetParent(TFolderLoc* out) const;

 private:
  TString path_;
};

// The location of a folder, by path.
class TFolderLoc {
 public:
  TFolderLoc() = default;
  explicit TFolderLoc(const TString& path) : path_(path) {}
  void Set(const TString& path) { path_ = path; }
  void GetPath(TString* out, int flags) const;
  bool operator==(const TFolderLoc& o) const { return path_ == o.path_; }
  // True when the folder exists and files may be made and replaced in it.
  bool IsWritable() const;

 private:
  TString path_;
};

// A handle that finds a file again later: TFile::Open reopens what it names.
class TLocHandle {
 public:
  TLocHandle() = default;
  explicit TLocHandle(const TFileLoc& loc) : loc_(loc) {}
  // *out = the location the handle names; 0.
  int GetFileLoc(TFileLoc* out) const;
  // The path of the location it names (flags as TFileLoc::GetPath).
  void GetPath(TString* out, int flags) const { loc_.GetPath(out, flags); }
  // Stored form (STOREDFORMS.md, tag 'TLh.'): as TString's.
  int StoreSize() const;
  int Export(void* buf, int size) const;
  int Import(const void* buf, int size);

 private:
  friend class TFile;
  TFileLoc loc_;
};

// An open file with a current position. Reads and writes start at the position
// and move it by the bytes moved.
// What a volume tells of its room (TFile::GetVolInfo).
constexpr uint32_t kVolFreeUnusable = 0x4000;  // the free space is not usable
struct NativVolInfo {
  uint32_t flags = 0;
  uint64_t freeBytes = 0;     // free to the caller
  uint64_t maxFileBytes = 0;  // the largest file the volume holds
};

class TFile {
 public:
  TFile() = default;
  ~TFile();  // closes the file when open
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Opens the existing file with a kFile mode. 0; kErrBusy when this TFile is
  // open, or mode has kFileWrite and another open holds the file for writing;
  // kErrNotFound; kErrLocked for write access to a read-only file; or an error.
  int Open(const TFileLoc* loc, int mode);
  int Open(const TLocHandle* loc, int mode);
  // Creates the file, or empties an existing one, and opens it with mode (which
  // must give write access). Errors as Open; a file another open holds for
  // writing is left as it was.
  int Create(const TFileLoc* loc, int mode);
  // Closes; 0 or a write error. The TFile may be opened again.
  int Close();
  bool IsValid() const { return fd_ >= 0; }
  // The location handle and the location of the open file; 0 or kErrInvalidFile.
  int GetLocHandle(TLocHandle* out) const;
  int GetFileLoc(TFileLoc* out) const;
  // True when loc names this open file (same device and inode).
  bool RSame(const TFileLoc* loc) const;
  // True when another open, in this program or another, holds the file for
  // writing (kFileWrite); false when this TFile is closed.
  bool HeldByWriter() const;

  // *eof = the file's length; 0 or an error.
  int GetEOF(int64_t* eof) const;
  // Cuts or extends (with zeros) the file to eof bytes; 0 or an error.
  int SetEOF(int64_t eof);
  // Sets the position; it may lie past the end. kErrBadArgument when negative.
  int SetPosFromBegin(int64_t pos);
  // Reads count bytes; *done (may be null) = bytes read. kErrReadPastEnd when the
  // end comes first (the bytes before it are read), checked in 64 bits.
  int Read(void* buf, int64_t count, int64_t* done = nullptr);
  // Writes count bytes; *done (may be null) = bytes written, fewer on an error
  // such as kErrDiskFull.
  int Write(const void* buf, int64_t count, int64_t* done = nullptr);
  // Makes what was written durable (fsync); 0 or an error.
  int Flush();
  // The file's name (the last path element) and its folder; 0 or kErrInvalidFile.
  int GetName(TString* out) const;
  int GetParent(TFolderLoc* out) const;
  // The room on the volume holding the open file; 0, kErrInvalidFile or an error.
  int GetVolInfo(NativVolInfo* out) const;

 private:
  friend class ChunkManager;
  // Reads exactly count bytes at pos without moving the position.
  int ReadAt(int64_t pos, void* buf, int64_t count) const;
  // Opens the path again (after it was replaced) and drops the old descriptor.
  int Reopen();
  // Holds fd, opened on the file of that device and inode.
  void Take(int fd, uint64_t dev, uint64_t ino);

  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;  // the open file's device and inode, taken at open
  int mode_ = 0;
  int64_t pos_ = 0;
  TFileLoc loc_;
};

// ---- Chunk manager ----------------------------------------------------------------
// Typed, numbered chunks in one file (layout: CHUNKFILE.md). A chunk is named by
// a four-char type and an id > 0. Its content travels in a TMemory that the
// manager tracks: a tracked memory belongs to the manager until CHDetachChunk
// or CHRemoveChunk hands it back; the manager deletes those still tracked.
// Changes reach the file only at CHSave, which replaces the file atomically.
// Not thread-safe.
// Bytes of the header before each chunk's data.
inline int CHGetChunkHdrSize() { return 32; }

// The checks of a block-checked chunk's data (CHUNKFILE.md): the CRC-32C of each
// block of blockSize bytes of its first `covered` bytes, the last block partial.
struct ChunkBlockChecks {
  uint32_t blockSize = 0;
  uint64_t covered = 0;
  std::vector<uint32_t> crcs;
};
// The block size of block checks made new.
constexpr uint32_t kChunkCheckBlock = 64 * 1024;
// Extends c (a nonzero block size) over the n bytes at p that follow its covered
// bytes: the partial last block's check is carried on.
void ChunkChecksAdd(ChunkBlockChecks* c, const void* p, size_t n);

class ChunkManager {
 public:
  ChunkManager();
  ~ChunkManager();
  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // Reads the directory of the open file (an empty file holds no chunks). The
  // file stays the caller's. 0, kErrInvalidFile, kErrNotChunkFile, kErrCorrupt, ...
  int CHOpenRef(TFile* file);
  // Checks the file as saved: headers, directory and every chunk's bytes but the
  // lead's data and a block-checked chunk's (checked block by block as they are
  // read). 0, kErrCorrupt for damage, or another error of opening.
  int CHVerify();
  // As CHVerify, and the lead's data too: by its one CRC in files of versions 1
  // and 2, block by block where it is block-checked.
  int CHVerifyWhole();
  // The block checks this manager keeps for the block-checked chunk of id (in a
  // catalog fork, those of the document's lead): 0, kErrNoChunk when none are
  // kept, kErrCorrupt when they do not check, or a read error.
  int CHBlockChecks(int32_t id, ChunkBlockChecks* out);
  // With load off, CHGetChunk hands out empty memories (CHLoadChunk fills them).
  void CHSetLoad(bool on) { load_ = on; }
  // *out = a new tracked memory with the chunk's content; 0, kErrNoChunk
  // (*out null), kErrCorrupt when its checks fail, or an error.
  int CHGetChunk(uint32_t type, int32_t id, TMemory** out);
  // Refills a tracked memory (a purged one) with its chunk's current content.
  int CHLoadChunk(TMemory* m);
  // The chunk's current content size, or kErrNoChunk or another error.
  int64_t CHChunkSize(uint32_t type, int32_t id);
  // Copies m's bytes as its chunk's content, written at the next save.
  int CHStoreChunk(TMemory* m);
  // The next save writes m's content as it is then (forgotten if m is
  // detached or reloaded first).
  int CHChangedChunk(TMemory* m);
  // Adds chunk (type, id) with a copy of m's bytes and tracks m. kErrExists
  // when the chunk exists, kErrBadArgument for id <= 0 or a tracked m.
  int CHAddChunk(TMemory* m, uint32_t type, int32_t id);
  // Removes m's chunk; m and any other memory of that chunk go back to their holders.
  int CHRemoveChunk(TMemory* m);
  // Stops tracking m; the caller owns it. kErrBadArgument when m is not tracked.
  int CHDetachChunk(TMemory* m);
  // The smallest unused id of the type at or above max(hint, 1); negative when none.
  int32_t CHUniqueID(uint32_t type, int32_t hint);
  // Types in ascending order, n counting from 1 (0 when out of range).
  int CHCountTypes();
  uint32_t CHGetIndType(int n);
  // Ids of a type in ascending order, n counting from 1 (0 when out of range).
  int CHCountIDs(uint32_t type);
  int32_t CHGetIndID(uint32_t type, int n);
  // Where the chunk's bytes lie in the file as last saved: *pos, *size.
  // kErrNoChunk for a chunk not saved yet; kErrCorrupt when its header is bad.
  int CHPhysInfo(uint32_t type, int32_t id, int64_t* pos, int64_t* size);
  // Writes every change: the new file is written aside, synced and renamed over
  // the old one; the TFile is reopened on it. On failure the old state is kept.
  int CHSave();

  // Lead chunk: saves write chunk (type, id) first, its data at byte dataAt of the
  // file, so that others may address that data in place (a file opened with such a
  // chunk keeps it there). 0, or kErrBadArgument for id <= 0 or dataAt below 80.
  int CHSetLead(uint32_t type, int32_t id, int64_t dataAt);
  // Moves every chunk but the saved lead into the empty chunk file to (saved and
  // synced first; with to null they are dropped), then cuts this file after the
  // lead's data and syncs it: the file then holds only that data and no longer
  // checks as a chunk file. The manager keeps the lead only. kErrBadArgument without
  // a saved, unchanged lead; kErrLocked when the file is read-only; or an error.
  int CHTruncate(TFile* to);
  // Writes this manager's chunks onto the end of to, whose lead chunk header lies
  // just before dataAt and whose data runs from dataAt to its end (the lead takes
  // that size; a chunk of the lead's key here is left out), with the lead's block
  // checks: those kept here extended over the bytes past the last whole block they
  // cover (made from all the data when none are kept): the chunks and the
  // directory first, synced, then the lead's header and the file header, synced.
  // to then checks again. kErrCorrupt when the lead header does not check,
  // kErrLocked when to is read-only, or an error (to then still fails the check).
  // written, when given, holds checks of the data from its start made while it was
  // written; with the same block size and reaching further than those kept, they
  // are taken instead (their whole blocks within the data), so less is read back.
  int CHAppend(TFile* to, int64_t dataAt, const ChunkBlockChecks* written = nullptr);
  // Cuts the lead data of to (laid out as for CHAppend) to size bytes: this
  // manager's block checks of the lead are first cut to the whole blocks within size
  // and saved (CHSave), then to is cut and synced, so that no later CHAppend keeps a
  // check of bytes the cut dropped. kErrCorrupt when the lead header does not check,
  // kErrBadArgument when size is past the data's end, or the save's or cut's code.
  int CHCutLead(TFile* to, int64_t dataAt, uint64_t size);

 private:
  struct Impl;
  Impl* impl_;
  bool load_ = true;
};

// Steps of a save, for the test seam below.
enum class ChunkSaveStep { kCreate, kWrite, kSync, kRename, kSyncFolder, kReopen };
// Test seam: when set, fn is asked before each step of every save (n numbers
// the writes of one save from 0, else 0); a nonzero answer fails the step with it.
using ChunkSaveFaultFn = int (*)(ChunkSaveStep step, int n);
void CHSetSaveFault(ChunkSaveFaultFn fn);

// ---- Resource texts -----------------------------------------------------------
// The host serves texts by (group, four-char key): true and *out when it has one.
using ResourceTextFn = bool (*)(int group, uint32_t key, std::u16string* out);
void RMSetTextSource(ResourceTextFn fn);
// The text, or "[group:key]" (and a debug-log line) when the host has none.
TString LoadKString(int group, uint32_t key);
// The text when the host has one: true and *out; else false, *out untouched.
bool FindKString(int group, uint32_t key, TString* out);

// ---- Queries ------------------------------------------------------------------
// A query asks the user and answers kQueryAccepted when the user accepted it.
// The words of the two kinds in use:
//  text entry (kind bit kQueryTextEntry): [0] TString* entry (set on accept),
//    [1] maximum characters, [2] TString* prompt; kQueryHidden hides the typing;
//  choice (kind kQueryChoice): [0] int* index chosen (set on accept),
//    [1] TString* choices, one per line ('\n' between), [2] TString* prompt, [3] TString* title.
constexpr int kQueryAccepted = -1203;
constexpr int kQueryCancelled = -1201;
constexpr int kQueryChoice = 18;
constexpr int kQueryTextEntry = 0x80000 | kQueryChoice;
constexpr int kQueryHidden = 0x300000;
// A request form in the kind's top bits; the low 24 bits are then the request's flags
// (buttons, default, caption set and the rest) and the words, after the form's own, are
// the message (a format) and up to nine format arguments:
//  question: [0] message...;  choice: [0] int* choice, [1] TString* lines, [2] message...;
//  text: [0] length (its absolute value), [1] TString* text, [2] message...;
//  date: [0] TDate* date, [1] message...
constexpr int kQueryFormShift = 24;
constexpr int kQueryFormMask = 0x7 << kQueryFormShift;
constexpr int kQueryQuestion = 1 << kQueryFormShift;
constexpr int kQueryChoose = 2 << kQueryFormShift;
constexpr int kQueryText = 3 << kQueryFormShift;
constexpr int kQueryDate = 4 << kQueryFormShift;
// Answers a query in place of the user: fills the words' out fields, returns the result.
using QueryAnswerer = int (*)(int kind, const intptr_t* words);
// Installs the answerer (tests script answers with it); null removes it.
void SetQueryAnswerer(QueryAnswerer fn);
// Puts the query (up to ten words) to the answerer; kQueryCancelled when none is installed.
int Queryf(int kind, const intptr_t* words);

// ---- Intervals and tickers ------------------------------------------------------
// A span of time counted in milliseconds (negative spans are allowed).
class TInterval {
 public:
  TInterval() = default;
  // The sum of the given days, hours, minutes, seconds and milliseconds.
  TInterval(int32_t days, int32_t hours, int32_t minutes, int32_t seconds, int32_t ms);
  static TInterval FromMilliseconds(int64_t ms);
  int64_t GetMilliseconds() const { return ms_; }
  // Whole seconds, rounded toward zero.
  int64_t GetSeconds() const { return ms_ / 1000; }
  TInterval& operator+=(const TInterval& o) { ms_ += o.ms_; return *this; }
  TInterval& operator-=(const TInterval& o) { ms_ -= o.ms_; return *this; }
  TInterval operator+(const TInterval& o) const { return FromMilliseconds(ms_ + o.ms_); }
  TInterval operator-(const TInterval& o) const { return FromMilliseconds(ms_ - o.ms_); }
  auto operator<=>(const TInterval&) const = default;
  void Reset() { ms_ = 0; }  // the empty span

  // Stored form (STOREDFORMS.md, tag 'TIn.'), kStoreSize bytes; Export and Import
  // answer as TString's (Import leaves the span as it was on failure).
  static constexpr int kStoreSize = 16;
  int StoreSize() const { return kStoreSize; }
  int Export(void* buf, int size) const;
  int Import(const void* buf, int size);

 private:
  int64_t ms_ = 0;
};

// Milliseconds since the ticker was last reset, on the window layer's clock
// (GetTickCount), so a test that sets that clock drives every ticker.
class TTicker {
 public:
  // Starts counting now; id names the ticker's owner and is only kept.
  explicit TTicker(uint32_t id = 0);
  // Starts counting again from now.
  void Reset();
  // Milliseconds since the last reset (the clock wraps after 49 days).
  uint32_t GetMilliseconds() const;
  // The same span as an interval.
  TInterval GetInterval() const { return TInterval::FromMilliseconds(GetMilliseconds()); }
  uint32_t GetID() const { return id_; }

 private:
  uint32_t id_;
  uint32_t start_;
};

// ---- Element space ----------------------------------------------------------------
// Numbered elements of variable size kept in one TMemory (layout: ELEMENTSPACE.md),
// numbers from 1. An ElementSpace is a view: every call reads the layout from the
// memory's bytes and trusts none of them. Pointers from LmGet stay valid until the
// next call that adds, grows, compresses or reinitialises. While the space is
// locked the block never moves; those calls then answer kErrLocked.
// The lock count lives in these TMemory flag bits (never in the bytes).
constexpr uint32_t kMemLockMask = 0xFF000000;

class ElementSpace {
 public:
  explicit ElementSpace(TMemory* m) : m_(m) {}
  TMemory* Memory() const { return m_; }

  // Lays out an empty space in m, dropping its bytes. quantum: the block grows in
  // steps of this many bytes; mode 1 gives elements room to grow in 16-byte steps,
  // mode 0 in 4-byte steps. 0, kErrBadArgument or kErrNoMemory.
  static int LmInit(TMemory* m, uint32_t quantum, uint32_t mode);
  // Sets the two parameters of LmInit on a laid-out space.
  int LmSetParms(uint32_t quantum, uint32_t mode);
  // The highest element number (numbers below it may be free); 0 for a bad layout.
  int32_t LmCount() const;
  // 0 when n names an element; kErrBadArgument when it names none; kErrCorrupt.
  int LmTest(int32_t n) const;
  // Element n's size in bytes, or LmTest's error.
  int32_t LmSize(int32_t n) const;
  // Element n's bytes, or null when LmTest fails.
  void* LmGet(int32_t n) const;
  // The same, with the element's size in *size, in one look-up.
  void* LmGet(int32_t n, uint32_t* size) const;
  // Resizes element n keeping its bytes; new bytes are 0. 0 or an error.
  int LmSet(int32_t n, uint32_t size);
  // A new zero-filled element (the lowest free number): its number, or an error.
  int32_t LmAdd(uint32_t size);
  int32_t LmAddAssert(uint32_t size);  // the same, with a Debug report on failure
  // A new element holding a copy of element n: its number, or an error.
  int32_t LmDupe(int32_t n);
  int32_t LmDupeAssert(int32_t n);     // the same, with a Debug report on failure
  // Frees element n (its number may be reused); 0 or LmTest's error.
  int LmRemove(int32_t n);
  // Exchanges the contents of elements a and b; 0 or LmTest's error.
  int LmSwap(int32_t a, int32_t b);
  // Marks element n: 1 newly marked, 0 already marked, or LmTest's error.
  int LmMark(int32_t n);
  // Clears every mark; 0 or kErrCorrupt.
  int LmUnmark();
  // Frees every unmarked element: the number freed, or an error.
  int LmCollect();
  // Checks the whole layout: 0, kErrCorrupt, or kErrNotSupported for a newer version.
  int LmValid() const;
  // Drops unsound and overlapping elements and clears marks so that LmValid passes:
  // 0, or kErrCorrupt / kErrNotSupported when the header cannot be recovered.
  int LmRepair();
  // Packs the elements in number order with no free space and clears marks.
  int LmCompress();
  // Pins the block (nesting counts up to 255); kErrBusy past that.
  int LmLock();
  // Undoes one LmLock; kErrBadArgument when not locked.
  int LmUnlock();
  int LmLockCount() const;
  // A hint that about bytes more will be added soon, never a commitment: this
  // footing grows the block on demand, so nothing is set aside and nothing fails.
  void LmReserve(int64_t /*bytes*/) const {}

 private:
  struct Access;
  TMemory* m_;
};

// ---- Dates, alerts and sizing -------------------------------------------------------
// A moment as a Windows file time: 100 ns ticks since 1601-01-01 UTC.
class TDate {
 public:
  TDate() = default;
  // The moment of a 64-bit file time.
  static TDate FromFileTime(uint64_t ft) {
    TDate d;
    d.ft_ = ft;
    return d;
  }
  // Takes the current time from the date clock.
  void SetToCurrent();
  // The moment as a 64-bit file time.
  uint64_t ToFileTime() const { return ft_; }
  // Mac dates: unsigned seconds since 1 January 1904 00:00, no time zone applied,
  // 0 meaning no date (the default date). ToMacDateTime drops parts of a second and
  // answers 0 for the default date and for moments a Mac date cannot hold (before
  // 1904, or after 6 February 2040 06:28:15).
  static TDate FromMacDateTime(uint32_t seconds);
  uint32_t ToMacDateTime() const;
  // The default date (file time 0), and the test for it.
  void Reset() { ft_ = 0; }
  bool IsDefault() const { return ft_ == 0; }
  // Moments compare in time order.
  auto operator<=>(const TDate&) const = default;

  // Stored form (STOREDFORMS.md, tag 'TDt.'), kStoreSize bytes; Export and Import
  // answer as TString's (Import leaves the date as it was on failure).
  static constexpr int kStoreSize = 16;
  int StoreSize() const { return kStoreSize; }
  int Export(void* buf, int size) const;
  int Import(const void* buf, int size);

 private:
  uint64_t ft_ = 0;
};

// A calendar step: years, months and days, then hours, minutes, seconds and
// milliseconds, each kept as given (a month or a year has no fixed length).
class TDateStep {
 public:
  TDateStep() = default;
  TDateStep(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
            int32_t ms);
  int32_t Years() const { return f_[0]; }
  int32_t Months() const { return f_[1]; }
  int32_t Days() const { return f_[2]; }
  int32_t Hours() const { return f_[3]; }
  int32_t Minutes() const { return f_[4]; }
  int32_t Seconds() const { return f_[5]; }
  int32_t Milliseconds() const { return f_[6]; }
  void Reset() { *this = TDateStep(); }  // every field 0
  bool operator==(const TDateStep&) const = default;

  // Stored form (STOREDFORMS.md, tag 'TDs.'), kStoreSize bytes; Export and Import
  // answer as TString's (Import leaves the step as it was on failure).
  static constexpr int kStoreSize = 36;
  int StoreSize() const { return kStoreSize; }
  int Export(void* buf, int size) const;
  int Import(const void* buf, int size);

 private:
  int32_t f_[7] = {};
};
// Replaces the date clock with fn, which answers the current file time (null: the system clock).
using DateClockFn = uint64_t (*)();
void DateSetClock(DateClockFn fn);

// A date and time of day on the local calendar (the time zone TZ names), kept as
// milliseconds from 1 January 1970 00:00 on that calendar, proleptic Gregorian from
// year 1. Arithmetic on it is plain calendar arithmetic; only FromDate and ToDate
// meet the time zone, and every conversion between moments and local times goes
// through them.
class TCalendar {
 public:
  TCalendar() = default;  // 1 January 1970, 00:00
  TCalendar(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0, int32_t second = 0,
            int32_t ms = 0);
  // The local time of a moment.
  static TCalendar FromDate(const TDate& d);
  // The moment of this local time. A time that a spring clock change skips gives
  // the first moment after the gap; a time that an autumn change repeats gives its
  // first occurrence. Times before 1601 give the default date.
  TDate ToDate() const;

  int32_t Year() const;
  int32_t Month() const;  // 1 to 12
  int32_t Day() const;    // 1 to 31
  int32_t Hour() const { return int32_t(TimeOfDay() / 3600000); }
  int32_t Minute() const { return int32_t(TimeOfDay() / 60000 % 60); }
  int32_t Second() const { return int32_t(TimeOfDay() / 1000 % 60); }
  int32_t Millisecond() const { return int32_t(TimeOfDay() % 1000); }
  // Milliseconds since 00:00 of the day.
  int64_t TimeOfDay() const;
  // Days since 1 January 1970 (negative before it).
  int64_t DayNumber() const;
  // The day of the week: 0 Sunday to 6 Saturday.
  int32_t DayOfWeek() const;
  // Days in this date's month.
  int32_t DaysInMonth() const;
  // Which such weekday of its month this date is: 1 for days 1 to 7, ... 5 for 29 to 31.
  int32_t MonthWeek() const;
  // The day of this date's month that is the n-th weekday dow (0 Sunday); n 5 or
  // an n past the month's last such weekday gives the last one.
  int32_t MonthWeekDay(int32_t dow, int32_t n) const;

  // Keeps the time of day and moves to year, month and day (day clipped to the month).
  void SetDate(int32_t year, int32_t month, int32_t day);
  // Keeps the date and sets the time of day.
  void SetTime(int32_t hour, int32_t minute, int32_t second, int32_t ms);
  void AddDays(int64_t n) { ms_ += n * 86400000; }
  void AddMilliseconds(int64_t n) { ms_ += n; }
  // Moves n months on (back for n < 0), the day clipped to the new month's length.
  void AddMonths(int64_t n);
  // Milliseconds from 1 January 1970 00:00 on the local calendar.
  int64_t Milliseconds() const { return ms_; }
  static TCalendar FromMilliseconds(int64_t ms) {
    TCalendar c;
    c.ms_ = ms;
    return c;
  }
  auto operator<=>(const TCalendar&) const = default;

 private:
  int64_t ms_ = 0;
};

// value rounded up to the next multiple of multiple (> 0), e.g. Ceiling(100000, 32768)
// == 131072. A result past INT64_MAX answers value unchanged.
inline int64_t Ceiling(int64_t value, int64_t multiple) {
  if (multiple <= 0) return value;
  int64_t r = value % multiple;
  if (r <= 0) return value - r;
  return value > INT64_MAX - (multiple - r) ? value : value + (multiple - r);
}

// Bytes the process may really use now (flags and percent as the caller's habit; both
// ignored): the memory the system has available, or less where the process's
// memory cgroup (or one above it) leaves less room under its limit; capped at
// 2^31 - 1 for callers that keep 32 bits, never below 0.
int64_t MemAvail(int flags, int percent);
// The same figure read from a proc folder (meminfo, self/cgroup) and a cgroup (v2)
// folder, for MemAvail and its tests: unknown parts count as no limit.
int64_t MemAvailIn(const char* procRoot, const char* cgroupRoot);
// For tests: MemAvail answers bytes (capped as above) until called with a negative value.
void MemAvailOverride(int64_t bytes);

// Prepares an alert or log format before it is formatted: the installed hook, else unchanged.
void AlertParse(TString* format);
// Shows an alert of kind with format filled by up to ten words. There is no window
// system: the text goes out as a debug-log line (level 2) and to the alert sink.
void Alertf(int kind, const TString* format, const intptr_t* words);
// Installs a sink that receives every alert's kind and text (null removes it).
using AlertSink = void (*)(int kind, const TString& text);
void AlertSetSink(AlertSink sink);
// The user interface installs these (null removes one); while none is installed
// Alertf, Queryf and AlertParse answer as described at each. An installed alert sink
// or query answerer (a test's) answers in place of the hooks.
using AlertfHook = void (*)(int kind, const TString* format, const intptr_t* words);
using QueryfHook = int (*)(int kind, const intptr_t* words);
using AlertParseHook = void (*)(TString* format);
void HookAlertf(AlertfHook fn);
void HookQueryf(QueryfHook fn);
void HookAlertParse(AlertParseHook fn);

// ---- Event scripts ------------------------------------------------------------------
constexpr int kErrScriptRefused = -1063;  // the handler refused the event (exit code 1)
constexpr int kErrScriptFailed = -1060;   // the handler ended with another nonzero exit code
constexpr int kScriptArgsMax = 10;
// The arguments of an event, one literal text per kind letter of argTypes (at most ten):
// 's' a text (word: const TString*, null empty), 'd' a date (word: const TDate*, shown as
// its file time, null 0), any other letter a signed number. The number of arguments.
int AssembleScriptArgs(const char* argTypes, const intptr_t* words, TString* out);
// Runs the user's handler for the event with the arguments as separate arguments (never
// joined into a command line); 0 and *exitCode, or the error that kept it from running.
// Answers 0 with exit code 0 when no handler is configured.
using ScriptRunner = int (*)(const TString& eventName, const TString* args, int count, int* exitCode,
                             TString* message);
// Installs the runner (null: none, every event answers 0).
void SetScriptRunner(ScriptRunner fn);
// Tells the user's handler about the event (source names the caller for the debug log):
// 0 when no handler is configured or it exits with 0; kErrScriptRefused when it exits
// with 1; kErrScriptFailed for another exit code; or the runner's error. *message
// receives the handler's text (cleared first).
int TriggerScriptW(const TString& eventName, const char* source, TString* message, const char* argTypes,
                   const intptr_t* words);
template <class... A>
int TriggerScript(const TString& eventName, const char* source, TString* message, const char* argTypes,
                  A... a) {
  static_assert(sizeof...(A) <= kScriptArgsMax, "at most ten arguments");
  const intptr_t w[kScriptArgsMax] = {(intptr_t)(a)...};
  return TriggerScriptW(eventName, source, message, argTypes, w);
}

// ---- Sorting ------------------------------------------------------------------------
// A comparison: below 0, 0 or above 0 as the record at a sorts before, with or after b.
using SortCompareFn = int (*)(void* context, const void* a, const void* b);
// Orders count records of size bytes at base by compare, which gets context with every
// pair; records that compare equal keep their order. 0; kErrBadArgument for a bad count,
// size or compare; kErrNoMemory (the records as they were).
int Sort(void* base, int32_t count, int32_t size, void* context, SortCompareFn compare);

// ---- RNList -------------------------------------------------------------------------
// A list of 32-bit refnums. Its memory block holds them in order as little-endian
// words (the keyed store's key-list form), so the list is read and written whole as
// a TMemory. Calls that grow it answer 0 or kErrNoMemory (the list then unchanged).
class RNList : public TMemory {
 public:
  int32_t Count() const { return static_cast<int32_t>(GetSize() / 4); }
  // Entry i; 0 when i is out of range.
  int32_t Enum(int32_t i) const;
  // The position of the first entry equal to x, or -1.
  int32_t Find(int32_t x) const;
  // Appends x.
  int Add(int32_t x);
  // Removes every entry equal to x, the others keeping their order: the number removed.
  int32_t Del(int32_t x);
  // Makes to hold this list's entries.
  int Copy(RNList* to) const;
  // Appends this list's entries to to (to may be this list).
  int Append(RNList* to) const;
  // Removes from `from` every entry equal to one of this list: the number removed.
  int32_t Remove(RNList* from) const;
};

// ---- Word tokens ----------------------------------------------------------------------
// footing's regional words and settings by token number (flags: pass 0): 6 and 7 the
// morning and afternoon markers, 8 to 14 the day names Sunday to Saturday and 29 to 35
// their short forms, 16 the word for today, 18 and 24 the time separator, 36 to 47 the
// month names January to December, 22 the decimal and
// digit-group separators, 23 the date separator, 25 the date order as a digit (0
// month-day-year, 1 day-month-year, 2 year-month-day), 27 and 28 "1" when months and
// days take a leading zero, 60 "1" when hours do, 61 "0" for a 12-hour clock, 62 "1"
// when a 12-hour clock shows hour 0. Another token is reported (Debug) and answers "".
// The whole table: REGIONAL.md.
TString TokenToString(int token, int flags);

// ---- Raw resources ------------------------------------------------------------------------
// The host serves raw resources, blocks of bytes, by type and id: true and *out
// when it has one. Type kRawDefault is the default type.
constexpr int32_t kRawDefault = -1;
constexpr int kErrNoResource = -1026;  // the host has no such resource
using RawResourceFn = bool (*)(int32_t type, int32_t id, std::string* out);
void RMSetRawSource(RawResourceFn fn);
// Fills m with the bytes of resource (type, id): 0; kErrNoResource when the host has
// none; kErrNoMemory; kErrBadArgument for a null m. On failure m is left as it was.
int RMGetRawResource(TMemory* m, int32_t id, int32_t type);

// ---- Column lists ---------------------------------------------------------------------
// Column layouts of multi-column lists, held by the host as raw resources of type
// kResColumnList (format: COLUMNLIST.md).
constexpr int32_t kResColumnList = 0x434C7374;  // 'CLst'

// One column: the client's id, the title, widths in pixels, column flags and a word the
// client attaches (a column list's resource gives its display bits).
struct TColumnDim {
  uint32_t id = 0;
  TString caption;
  int32_t width = 0;
  int32_t defaultWidth = 0;
  int32_t minWidth = 0;
  int32_t maxWidth = 0;
  uint32_t flags = 0;
  intptr_t object = 0;

  void Reset() { *this = TColumnDim(); }
};

// The columns of one column-list resource. Not thread-safe: its owner guards it.
class TColumnList {
 public:
  TColumnList() = default;
  TColumnList(const TColumnList&) = delete;
  TColumnList& operator=(const TColumnList&) = delete;
  // Reads column list id: 0; kErrNoResource when the host has none, kErrCorrupt for a
  // damaged or short resource, kErrNoMemory. On failure the list is left empty.
  int Load(int32_t id);
  // Reads a resource's bytes (as Load does): 0, kErrCorrupt or kErrNoMemory.
  int Parse(const void* bytes, size_t size);
  // Forgets the columns (the list is then empty, height 0).
  void Free();
  int32_t Count() const { return int32_t(columns_.size()); }
  // The header's height in pixels the list asks for; 0 when empty.
  int32_t GetHeight() const { return height_; }
  // Copies column index's record into *dim: 0, or kErrBadArgument (dim unchanged) for an
  // index outside 0 .. Count() - 1 or a null dim.
  int Lookup(int32_t index, TColumnDim* dim) const;

 private:
  std::vector<TColumnDim> columns_;
  int32_t height_ = 0;
};

// ---- Byte swaps -----------------------------------------------------------------------
// The value with its bytes in reverse order.
inline uint16_t SwapUint16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t SwapUint32(uint32_t v) { return __builtin_bswap32(v); }
inline int32_t SwapSint32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

// ---- TPreserve ------------------------------------------------------------------------
// Puts a word back as it was when the scope ends: TPreserve<int> keep(&guard); guard = 1;
template <class T>
class TPreserve {
 public:
  explicit TPreserve(T* word) : word_(word), saved_(*word) {}
  ~TPreserve() { *word_ = saved_; }
  TPreserve(const TPreserve&) = delete;
  TPreserve& operator=(const TPreserve&) = delete;

 private:
  T* word_;
  T saved_;
};

// ---- Points and cursors -------------------------------------------------------------------
// A point in screen or window coordinates.
struct TPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const TPoint&) const = default;
};

// The mouse cursor. footing keeps which cursor shows; a window system that
// shows it installs HookShown. Ids are the host's cursor numbers.
// The state is process-wide, in atomics (no lock).
class TCursor {
 public:
  static constexpr int32_t kArrow = 1;  // the plain arrow, shown at start
  static constexpr int32_t kWatch = 3;  // the watch (busy) cursor
  explicit TCursor(int32_t id) : id_(id) {}
  int32_t GetID() const { return id_; }
  // Makes this the cursor that shows when neither an override nor the watch applies.
  void Select() const;
  // Shows this cursor over every other until ClearOverride.
  void SetOverride() const;
  static void ClearOverride();
  // Shows and clears the watch, as the message loop finds the program busy or not.
  static void _setwatch();
  static void _clearwatch();
  // The id that shows: the override, else the watch, else the selected cursor.
  static int32_t Shown();
  // Called with Shown() after each change (footing_ui shows it); null removes it.
  using ShownHook = void (*)(int32_t id);
  static void HookShown(ShownHook fn);

 private:
  int32_t id_;
};

// ---- Shut-down requests -------------------------------------------------------------------
// Asked for once the program has ended: restart the machine, power it off, log the
// user off. This footing never acts on the machine: it logs the request (area 2,
// level 3) and answers kErrNotSupported.
int ShutDwnStart();
int ShutDwnPower();
int ShutDwnLogoff();

// ---- Persist headers ------------------------------------------------------------------
// The 8 bytes that open a stored record (STOREDFORMS.md): a four-char tag, then the
// record's version and the oldest version it is compatible with, little-endian.
struct PersistHeader {
  uint8_t bytes[8];
};
constexpr size_t kPersistHeaderSize = sizeof(PersistHeader);

// Results of _checkpersist, and of the stored forms' Export and Import.
constexpr int kErrPersistOtherOrder = -690;  // a good header in the other byte order
constexpr int kErrPersistMalformed = -691;   // not a header at all
constexpr int kErrPersistWrongTag = -692;    // a header of another tag
constexpr int kErrPersistTooOld = -693;      // the second version is below the oldest wanted
constexpr int kErrPersistTooNew = -694;      // the first version is above the newest wanted
constexpr int kErrStoreRoom = -695;          // no room to write the stored form
constexpr int kErrStoreShort = -696;         // too few bytes to read a stored form

// Writes the header (tag, version1, version2) at header; answers the byte after it.
void* _initpersist(void* header, uint32_t tag, int16_t version1, int16_t version2);
// 0 when the header has tag and version1 <= maxVersion, version2 >= minVersion;
// else one of the kErrPersist codes above. Reads only; null is malformed.
int _checkpersist(const void* header, uint32_t tag, uint16_t minVersion, uint16_t maxVersion);

// ---- The process: environment, splash, profiles and thread hooks ----------------
// Nonzero when the process cannot run the program: on this system, when one of the
// standard descriptors 0, 1 and 2 is closed (a file opened later would take its
// number and receive the diagnostics meant for it).
int TestFootingEnvirons();
// The environment's size limit: the least soft limit the process has on its address
// space and its data, in bytes; 0 when none is set.
uint64_t FootEnvSizeLimit();
// For tests: FootEnvSizeLimit answers bytes (0: none set) until called with a negative value.
void FootEnvSizeLimitOverride(int64_t bytes);
// Closes the start-up splash screen; a headless build shows none, so nothing happens.
void SplashScreenClose(int mode);
// Writes the report of every profile timer; this build keeps none, so it writes nothing.
void TProfileReportAll();
// True when less than kStackMargin bytes of the calling thread's stack are left
// below the caller (recursive walks stop there); false when the stack is unknown.
constexpr size_t kStackMargin = 256 * 1024;
bool StackOverflow();

// A listed thread, as the thread hooks describe it.
struct TThreadInfo {
  uint32_t id = 0;
  void* handle = nullptr;
  TString name;
};
// Installed by spine; footing's entry points below forward to them and, with no
// hook installed, do nothing / answer 0.
using SuspendOtherThreadsHook = void (*)();
using GetThreadCountHook = int (*)();
using EnumThreadsHook = int (*)(int index, TThreadInfo* out);
void HookSuspendOtherThreads(SuspendOtherThreadsHook fn);
void HookGetThreadCount(GetThreadCountHook fn);
void HookEnumThreads(EnumThreadsHook fn);
// Suspends every listed thread but the caller.
void FootSuspendOtherThreads();
// The number of listed threads.
int FootGetThreadCount();
// Fills *out with the index-th listed thread (newest first): 1, or 0 past the end.
int FootEnumThreads(int index, TThreadInfo* out);
