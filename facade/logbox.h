// The log box ('@LBX'): a list that mirrors a run log line by line, reading only what was
// appended since its last update, and the log pane ('@LGP') that hosts one with a tool bar,
// a usage line and a context menu. User-interface thread only; nothing here is locked (the
// log lives on its own thread and is read through its messages).
#pragma once

#include <cstdint>

#include "facade/refdraw.h"

class TTimer;

// Texts of the log box and pane, and the pane's layout template.
constexpr int kGroupLogBox = 18500;
constexpr int32_t kLogPaneLayout = 18510;

// Line limits: while an execution runs, and otherwise.
constexpr int32_t kLogLinesRunning = 10000;
constexpr int32_t kLogLinesIdle = 32000;
// Longest line text read for display, copy or find.
constexpr int32_t kLogLineMax = 8191;

// Feature bits the box always sets on its list.
constexpr uint32_t lbfPrintCommand = 0x800000;

// The line-start table: entry i is the log position (UTF-16 characters) at which line i of
// the kept lines begins; the last entry is where the next, unterminated line begins.
class TLineList {
 public:
  TLineList() = default;
  TLineList(const TLineList&) = delete;
  TLineList& operator=(const TLineList&) = delete;
  // The address of entry i; an index outside 0..Room() is reported (Debug) and answers null.
  int32_t* operator[](int32_t i);
  // Moves count entries from index from to index to with BlockMove (ranges may overlap).
  void Move(int32_t from, int32_t to, int32_t count);
  // Resizes the table to bytes (new room zeroed): false when out of memory (table unchanged).
  bool SetBytes(size_t bytes);
  size_t Bytes() const { return mem_.GetSize(); }
  // Entries the table has room for.
  int32_t Room() const { return int32_t(mem_.GetSize() / 4); }

 private:
  TMemory mem_;
};

// For tests: the line table may not grow beyond bytes (0: no limit), so that growing fails.
void LogBoxTestTableLimit(size_t bytes);

// The LogBox slice (user-interface thread).
struct LogBoxData {
  ModuleData* log = nullptr;      // the run log shown
  int32_t lineEntries = 1;        // entries in lines; complete lines = lineEntries - 1
  int32_t maxLines = kLogLinesIdle;
  int32_t lastError = 0;          // a failed memory growth; nonzero stops all reading
  TLineList* lines = nullptr;     // owned
  int32_t droppedLines = 0;       // lines removed from the top since the last reset
  int32_t readPos = 0;            // log position read up to
  int32_t longestLine = 0;        // characters, line end excluded
  int32_t shownOnce = 0;
  TTimer* timer = nullptr;        // pending update, owned
  int32_t stampPos = -1;          // earliest pending stamp position; -1 none
  int32_t finding = 0;            // 1 while a find runs in the superclass
};

// The LogPane slice (user-interface thread).
struct LogPaneData {
  ModuleData* usageText = nullptr;
  ModuleData* log = nullptr;
  ModuleData* logBox = nullptr;      // null without a log
  ModuleData* toolBar = nullptr;
  ModuleData* contextMenu = nullptr;  // owned
  ModuleData* ownedLog = nullptr;     // disposed with the pane when set
};

// The classes, once built; null before.
extern ClassData* gLogBoxClass;
extern ClassData* gLogPaneClass;
LogBoxData* LogBoxDataOf(ModuleData* box);
LogPaneData* LogPaneDataOf(ModuleData* pane);

// The usage text's size figure: KB of a log of chars characters, 1 for any non-empty log.
int32_t LogUsageKB(int64_t chars);

// ---- Selectors ---------------------------------------------------------------------------------
// LogBox: 'Setu'(parent, owner, options, log) 'Dspo'
//  Notices from the log: 'XLgC'(log, reset) 'XLgS'(log, position); the timer's 'lgCh'.
//  'RbFR'(ref) -> index or -1   'RcGN'(ref, TString*, context)   'RbFd'(kind) -> find's answer
//  'FdLS'(TDate*, backwards) -> 'RbFS' answer   'LgCD' -> 1 when the log may be cleared
//  'Copy' 'Del ' 'Prnt' 'ExMd'(running)   'SSMs' -> lastError   'Bmhk'(box, TString*, TRect*) -> 1
//  'IVat'(active) 'ITnt'(show) 'RpIm'(ref, graf, box, context, indent) 'RpMD'(n, TPoint*, int32_t*)
// LogPane: 'Setu'(parent, log, ownsLog, boxOptions) 'WDHk'(flags) 'GLog' -> log
//  'FdLS'(TDate*, backwards) -> answer, -1101 without a box   'XLgC'(box, lines, position)
//  'TLHt'(sig, bar, flags) 'Mlst'(sig, index, flags) 'IVat'(active) 'PDsP' 'Dspo'
