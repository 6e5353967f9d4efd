// footing: the foundation library stand-in. Only what the calling modules use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// ---- Memory -------------------------------------------------------------
// Blocks are zero-filled on allocation; null answers an allocation failure.
void* MemAlloc(size_t size);
// Grows or shrinks a block; bytes past the old size are zero. Null p allocates.
void* MemRealloc(void* p, size_t size);
void MemFree(void* p);                      // null is ignored
size_t MemSize(const void* p);              // the size asked for, 0 for null
void ZeroFill(void* p, size_t n);
void BlockMove(const void* src, void* dst, size_t n);  // overlap allowed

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
  struct Impl;
  Impl* impl_;
  TDict* parent_;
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
  static TString FromUtf8(const std::string& s);
  std::string ToUtf8() const;

  size_t Length() const { return s_.size(); }
  const char16_t* GetBuffer() const { return s_.c_str(); }
  const std::u16string& Str() const { return s_; }
  void Append(const TString& t) { s_ += t.s_; }
  void Append(char16_t c) { s_ += c; }
  void Clear() { s_.clear(); }
  bool operator==(const TString& o) const { return s_ == o.s_; }

  // Replaces the text by format filled with words (exactly ten are read
  // at most). Conversions: %d %E %u %h %H %x %X %c %C %s %S %y %Y %% with
  // flags "-", "0", width, ".precision", "~" (no digit grouping) and ";"
  // (ellipsis after a cut); %s and %S take a TString*, %h and %H one word.
  void SPrintf(const TString& format, const intptr_t* words);

 private:
  std::u16string s_;
};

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

// ---- Memory blocks and locations ---------------------------------------------
// A resizable block of bytes.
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

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

// The location of a file, by path.
class TFileLoc {
 public:
  TFileLoc() = default;
  explicit TFileLoc(const TString& path) : path_(path) {}
  void Set(const TString& path) { path_ = path; }
  void GetPath(TString* out, int flags) const;
  bool operator==(const TFileLoc& o) const { return path_ == o.path_; }

 private:
  TString path_;
};

// ---- Resource texts -----------------------------------------------------------
// The host serves texts by (group, four-char key): true and *out when it has one.
using ResourceTextFn = bool (*)(int group, uint32_t key, std::u16string* out);
void RMSetTextSource(ResourceTextFn fn);
// The text, or "[group:key]" (and a debug-log line) when the host has none.
TString LoadKString(int group, uint32_t key);
