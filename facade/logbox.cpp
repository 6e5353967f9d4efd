// The log box: a run log shown line by line through a table of line starts.
#include "facade/logbox.h"

#include <algorithm>
#include <new>

#include "facade/box.h"
#include "facade/menu.h"
#include "facade/tclipbrd.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "spine/timer.h"

// Keeps a table of line starts for a run log and shows every line as a list item whose text is
// read from the log when asked for. A notice of appended text or of a stamp starts a one-second
// timer whose tick runs update; a reset notice runs it at once. The update reads on from readPos,
// drops lines above the limit and then adds the missing items, so table and items can differ in
// length until it is done. Items carry references counted from the last reset, which stay the same
// when lines leave the top.
ClassData* gLogBoxClass = nullptr;

// A macro, so that __LINE__ names the place of the failure.
#define LBX_FAIL() ::Debug("facade/logbox", __LINE__)

namespace {
size_t gTableLimit = 0;  // tests only; written before any box exists
}

void LogBoxTestTableLimit(size_t bytes) { gTableLimit = bytes; }

// ---- TLineList ----------------------------------------------------------------------------------

int32_t* TLineList::operator[](int32_t i) {
  // Room() follows the current byte size, so an index that was good can fail after a shrinking
  // SetBytes. With 256 bytes there are 64 entries and 63 is the last good index.
  if (i < 0 || i >= Room()) {
    LBX_FAIL();
    return nullptr;
  }
  return static_cast<int32_t*>(mem_.MemPtr()) + i;
}

void TLineList::Move(int32_t from, int32_t to, int32_t count) {
  // Nothing to move is no error: shrinkBy passes 0 when it removes every entry.
  if (count <= 0) return;
  // Both ranges must lie inside the table; a move that does not fit is refused as a whole, not cut
  // short.
  if (from < 0 || to < 0 || from + count > Room() || to + count > Room()) {
    LBX_FAIL();
    return;
  }
  int32_t* base = static_cast<int32_t*>(mem_.MemPtr());
  BlockMove(base + from, base + to, size_t(count) * 4);
}

bool TLineList::SetBytes(size_t bytes) {
  // The last test lets a table already above the limit shrink: with a limit of 1024 and 2048 bytes
  // held, a request for 1500 goes through.
  if (gTableLimit && bytes > gTableLimit && bytes > mem_.GetSize()) return false;
  return mem_.SetSize(bytes);
}

int32_t LogUsageKB(int64_t chars) {
  // Counts two bytes a character and rounds down: 511 characters give 1023 / 1024 = 0, lifted to 1
  // below, and 1536 give 3073 / 1024 = 3.
  const int64_t kb = (chars * 2 + 1) / 1024;
  return int32_t(kb == 0 && chars > 0 ? 1 : kb);
}

namespace {

using Obj = ModuleData;

LogBoxData* D(Obj* o) { return SliceOf<LogBoxData>(o, gLogBoxClass); }
RefBoxData* R(Obj* o) { return RefBoxDataOf(o); }
int32_t boxLines(Obj* self) { return R(self)->items->Count(); }
// The answer 0 for a bad index looks like a real start at position 0, so callers must keep i below
// lineEntries.
int32_t entry(LogBoxData* d, int32_t i) {
  const int32_t* e = (*d->lines)[i];
  return e ? *e : 0;
}
// With 100 dropped lines index 0 has reference 101; lbxFindRef goes the other way.
uint32_t refOf(LogBoxData* d, int32_t index) { return uint32_t(index + d->droppedLines + 1); }

// Takes a read buffer of between low and high bytes (whole multiples of step), the largest
// it can have: its size, or 0 with *error set.
size_t allocBuffer(TMemory* m, size_t low, size_t high, size_t step, int* error) {
  if (high < low) high = low;
  size_t want = high;
  while (true) {
    if (m->SetSize(want)) return want;
    if (want <= low) break;
    // Halves the request without going below low: with low 8192, high 20000 and step 1 the sizes
    // tried are 20000, 10000 and 8192.
    want = std::max(low, (want / 2) / step * step);
  }
  *error = kErrNoMemory;
  return 0;
}

void startTimer(Obj* self) {
  LogBoxData* d = D(self);
  // A pending timer is left alone, so a stream of notices shares one update and cannot keep
  // pushing it back. If the allocation fails, the next notice tries again.
  if (!d->timer) d->timer = new (std::nothrow) TTimer(1000, self, int("lgCh"_fc));
}

void freeTimer(LogBoxData* d) {
  delete d->timer;
  d->timer = nullptr;
}

// Removes the first k lines: the table's entries and the box's items.
void shrinkBy(Obj* self, int32_t k) {
  LogBoxData* d = D(self);
  const int32_t m = std::min(k, d->lineEntries);
  d->lines->Move(m, 0, d->lineEntries - m);
  // Keeps references stable: index 150 with nothing dropped is reference 151, and after dropping
  // 101 lines it is index 49, again 49 + 101 + 1 = 151.
  d->droppedLines += k;
  d->lineEntries -= m;
  RebItemList& items = *R(self)->items;
  const int32_t count = items.Count();
  // The table can hold lines that have no item yet, so the items are cut by their own count: with
  // 40 items and k = 60, all 40 go.
  const int32_t b = std::min(k, count);
  if (b > 0) {
    items.Move(b, 0, count - b);
    if (items.SetCount(count - b)) LBX_FAIL();
    self->send("Bnde"_fc, 0, b, -1);
  }
}

void resetBox(Obj* self) {
  LogBoxData* d = D(self);
  // Must come first, since the references of the removed items start from droppedLines, which is
  // cleared next.
  if (boxLines(self) > 0) self->send("RbND"_fc, d->droppedLines + 1, boxLines(self));
  d->readPos = d->longestLine = d->droppedLines = 0;
  // One entry with value 0 is the empty state: the first line starts at position 0 and none is
  // complete.
  d->lineEntries = 1;
  if (!d->lines->SetBytes(256)) LBX_FAIL();
  if (int32_t* e = (*d->lines)[0]) *e = 0;
}

// Scans n characters read at position pos (the line being read began at the table's last
// entry) and appends an entry after each line end. atEnd: the piece reaches the log's end.
// Answers the number of characters consumed; *stop is set when the table is full or the
// line limit was passed.
int32_t scanPiece(LogBoxData* d, const char16_t* buf, int32_t n, int32_t pos, bool atEnd, bool* stop) {
  int32_t consumed = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t endLen = -1;
    int32_t after = 0;
    if (buf[i] == 13) {
      // CR LF is one line end, while a LF alone is ordinary text. With pos 1000 and the CR at i =
      // 5, after is 1007, and the extra step of i skips the LF.
      if (i + 1 < n && buf[i + 1] == 10) {
        endLen = 2;
        after = pos + i + 2;
        ++i;
      } else {
        endLen = 1;
        after = pos + i + 1;
      }
    } else if (atEnd && i == n - 1) {
      // The log's last characters become a line even without a line end, so that an unfinished
      // line is shown too.
      endLen = 0;
      after = pos + i + 1;
    }
    if (endLen < 0) continue;
    const int32_t start = entry(d, d->lineEntries - 1);
    // The line may have begun in an earlier piece, so its start comes from the table. A line from
    // 100 with its CR LF at 120 has 122 - 100 - 2 = 20 characters.
    d->longestLine = std::max(d->longestLine, after - start - endLen);
    *(*d->lines)[d->lineEntries] = after;
    ++d->lineEntries;
    consumed = after - pos;
    // Stopping at a full table keeps the next entry from being written past its end. The 500 lines
    // of slack let shrinkBy remove many lines in one move.
    if (d->lineEntries >= d->lines->Room() || d->lineEntries > d->maxLines + 500) {
      *stop = true;
      return consumed;
    }
  }
  // The tail after the last line end counts as consumed, so the caller reads on behind it; the
  // table's last entry still marks where that line began.
  return n;
}

// Reads what the log gained since readPos: the number of lines added.
int32_t expand(Obj* self) {
  LogBoxData* d = D(self);
  if (d->lastError) return 0;
  // Includes the dropped lines, so that trimming during the read does not lower the answer.
  const int32_t before = d->lineEntries + d->droppedLines;
  const int32_t size = int32_t(d->log->send("LgSz"_fc));
  int32_t remaining = size - d->readPos;
  bool ended = false;
  while (remaining > 0 && !ended) {
    // Guesses one line for every 32 characters left: 64000 characters ask for 2000 entries. Too
    // low a guess costs only another round, because scanPiece stops at a full table.
    const int32_t chunk = std::min(std::max(remaining / 32, 32), d->maxLines);
    if (d->lines->Room() < d->lineEntries + chunk) {
      // If the full growth fails, room for 64 more entries is tried before giving up.
      if (!d->lines->SetBytes(size_t(d->lineEntries + chunk) * 4 + 256) &&
          !d->lines->SetBytes(d->lines->Bytes() + 256)) {
        d->lastError = kErrNoMemory;
        break;
      }
    }
    TMemory buffer;
    int error = 0;
    const size_t bytes = allocBuffer(&buffer, 8192, size_t(remaining) * 2, 1, &error);
    if (bytes == 0) {
      d->lastError = error;
      break;
    }
    const int32_t room = int32_t(bytes / 2);
    char16_t* buf = static_cast<char16_t*>(buffer.MemPtr());
    int32_t pos = d->readPos;  // next character to read
    bool stop = false;
    while (pos < size && !stop) {
      int count = std::min(room, size - pos);
      d->log->send("LgRd"_fc, pos, &count, buf);
      if (count <= 0) {
        ended = true;
        break;
      }
      const bool atEnd = pos + count >= size;
      // A CR at the end of a piece that does not end the log waits for the next piece, so
      // that its LF joins it.
      if (!atEnd && count > 1 && buf[count - 1] == 13) --count;
      pos += scanPiece(d, buf, count, pos, atEnd, &stop);
      if (d->lineEntries >= d->lines->Room()) stop = true;
    }
    // If a read ends early inside a line, this goes back to the line's start, so that a later call
    // scans it whole.
    d->readPos = entry(d, d->lineEntries - 1);
    // Trims only when more than 100 over, then down to the limit: with maxLines 10000, 10101
    // entries lose 101.
    if (d->lineEntries > d->maxLines + 100) shrinkBy(self, d->lineEntries - d->maxLines);
    remaining = size - d->readPos;
    if (!stop && pos >= size) break;
  }
  // Also runs when there was nothing to read, which is how a limit lowered by lbxExecution takes
  // effect.
  if (d->lineEntries > d->maxLines + 100) shrinkBy(self, d->lineEntries - d->maxLines);
  d->readPos = entry(d, d->lineEntries - 1);
  const size_t fit = size_t(d->lineEntries) * 4 + 1024;
  // Gives back room beyond 256 spare entries; the smallest growth step of 32 lines still fits
  // without resizing.
  if (d->lines->Bytes() > fit) d->lines->SetBytes(fit);
  return d->lineEntries + d->droppedLines - before;
}

void update(Obj* self) {
  LogBoxData* d = D(self);
  SlideData* s = SlideDataOf(self);
  // 1. A stamp went into the text already read: read the last lines again.
  int32_t reread = 0;
  uint32_t rereadRefs[2] = {0, 0};
  if (d->stampPos >= 0 && d->stampPos == d->readPos && !d->lastError) {
    reread = std::min(2, boxLines(self));
    reread = std::min(reread, d->lineEntries - 1);
    // References are taken now because the read below can drop lines and shift indexes. With 6
    // entries and reread 2 they belong to indexes 3 and 4, and reading resumes at entry 3.
    for (int32_t j = 0; j < reread; ++j) rereadRefs[j] = refOf(d, d->lineEntries - 1 - reread + j);
    d->lineEntries -= reread;
    d->readPos = entry(d, d->lineEntries - 1);
    d->lines->SetBytes(size_t(d->lineEntries) * 4);
  }
  const int32_t errorBefore = d->lastError;
  bool atEnd = false;
  if (!errorBefore) {
    // 2. Read what came.
    atEnd = s->offset.y + s->page.y >= boxLines(self);
    // The log can grow while it is read, so this repeats until a pass adds no line. The view's
    // position is tested beforehand because expand may already remove items.
    while (expand(self) > 0 && !d->lastError) {
    }
    // 3. The owner learns the new count and position.
    self->send("RpSU"_fc, "XLgC"_fc, self, d->droppedLines + d->lineEntries - 1, d->readPos);
  }
  if (!d->lastError) {
    // 4. The new lines as items.
    const int32_t have = boxLines(self);
    // Lines read again in step 1 still have their items and are part of have, so they get no
    // second one.
    const int32_t added = d->lineEntries - 1 - have;
    // A few new lines go in as a prepared list; from two pages upwards the items are filled in
    // place and only the final count is sent.
    if (added > 0 && added < 2 * s->page.y) {
      RebItemList list;
      if (const int rc = list.SetCount(added)) {
        d->lastError = rc;
      } else {
        for (int32_t i = 0; i < added; ++i) self->send("RpIF"_fc, list.Data(i), refOf(d, have + i), 0, 0);
        if (const intptr_t rc2 = self->send("RbNA"_fc, 0, &list, -1); rc2 < 0 || rc2 > 0) d->lastError = int(rc2);
      }
    } else if (added > 0) {
      RebItemList& items = *R(self)->items;
      if (const int rc = items.SetCount(have + added)) {
        d->lastError = rc;
      } else {
        for (int32_t i = have; i < have + added; ++i) self->send("RpIF"_fc, items.Data(i), refOf(d, i), 0, 0);
        self->send("Bsct"_fc, have + added, 1);
      }
    }
    if (!d->lastError) {
      // 5. Redraw; a view at the end follows the new last line.
      self->send("BRcc"_fc);
      // The last entry is the start of a line to come, so with 5 entries the last line is index 3.
      if (atEnd && d->lineEntries >= 2) self->send("Bsit"_fc, d->lineEntries - 2);
    }
  }
  // 6. An error of this update resets the box for good.
  if (d->lastError && !errorBefore) {
    // Runs once only: lastError stays set, so later updates find it in errorBefore and skip both
    // the reading and this step.
    resetBox(self);
    self->send("Srdw"_fc, 0, 0, 0);
  }
  d->stampPos = -1;
  // Makes the timer fire once; the next notice starts a new one.
  freeTimer(d);
  // 7. The lines read again are redrawn.
  if (!d->lastError)
    for (int32_t j = 0; j < reread; ++j) self->send("RbMd"_fc, 0, rereadRefs[j], -1);
}

// The text of line index (the characters up to the next line start, at most 8191); line
// ends removed unless a find runs. False when the line is not held or the read failed.
bool lineText(Obj* self, int32_t index, TString* out) {
  LogBoxData* d = D(self);
  out->Clear();
  if (index < 0 || index >= d->lineEntries - 1) return false;
  const int32_t start = entry(d, index);
  int count = std::min(entry(d, index + 1) - start, kLogLineMax);
  if (count <= 0) return true;
  std::u16string text(size_t(count), u'\0');
  const intptr_t rc = d->log->send("LgRd"_fc, start, &count, text.data());
  if (rc != 0 && rc != kErrLogEnd) return false;
  text.resize(size_t(std::max(count, 0)));
  if (!d->finding) std::erase_if(text, [](char16_t c) { return c == 13 || c == 10; });
  *out = TString(std::move(text));
  return true;
}

// Trailing blanks and control characters go.
void stripText(TString* t) {
  std::u16string s = t->Str();
  while (!s.empty() && (s.back() <= 32)) s.pop_back();
  *t = TString(std::move(s));
}

// ---- Handlers ------------------------------------------------------------------------------------

intptr_t lbxSetup(Obj* self, Obj* parent, Obj* owner, uint32_t options, Obj* log) {
  // The slice is filled and marked before the superclass runs, so a message arriving during that
  // call finds valid fields.
  LogBoxData* d = new (D(self)) LogBoxData();
  d->lines = new (std::nothrow) TLineList();
  SliceState(self, gLogBoxClass) |= kSliceSetUp;
  const intptr_t rc = gLogBoxClass->pass("Setu"_fc, parent, owner, self, options | rbfMeasureAll | lbfPrintCommand);
  d->log = log;
  d->lineEntries = 1;
  d->maxLines = SPGetExecution() ? kLogLinesRunning : kLogLinesIdle;
  // Without a table the error is set from the start, which keeps update from touching lines.
  if (!d->lines || !d->lines->SetBytes(64 * 4)) d->lastError = kErrNoMemory;
  else *(*d->lines)[0] = 0;
  d->stampPos = -1;
  if (log) self->send("poAd"_fc, log);
  self->send("poAd"_fc, "Main"_fc);
  if (log) update(self);
  self->send("ISSN"_fc, 70);
  return rc;
}

intptr_t lbxDispose(Obj* self) {
  int32_t& state = SliceState(self, gLogBoxClass);
  // The two marks make sure that the slice is freed only after a setup and only once. The log is
  // not freed here.
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    LogBoxData* d = D(self);
    delete d->lines;
    d->lines = nullptr;
    freeTimer(d);
    state |= kSliceTornDown;
  }
  return gLogBoxClass->pass("Dspo"_fc);
}

void lbxLogChanged(Obj* self, Obj* log, intptr_t reset) {
  LogBoxData* d = D(self);
  if (log != d->log) return;
  if (reset) {
    if (!d->lastError) resetBox(self);
    update(self);
  } else {
    startTimer(self);
  }
}

void lbxStamp(Obj* self, Obj* log, intptr_t position) {
  LogBoxData* d = D(self);
  if (log != d->log) return;
  // Keeps the first position reported since the last update, which sets it back to -1.
  if (d->stampPos < 0) d->stampPos = int32_t(position);
  startTimer(self);
}

intptr_t lbxTick(Obj* self) {
  update(self);
  return 0;
}

intptr_t lbxFindRef(Obj* self, uint32_t ref) {
  LogBoxData* d = D(self);
  // In 64 bits a very large reference cannot turn negative. With 100 dropped lines and 50 items,
  // 101 gives 0, 150 gives 49 and 151 gives -1.
  const int64_t r = int64_t(ref);
  if (r <= d->droppedLines || r > int64_t(d->droppedLines) + boxLines(self)) return -1;
  return intptr_t(r - d->droppedLines - 1);
}

void lbxName(Obj* self, uint32_t ref, TString* out, int32_t) {
  if (!out) return;
  LogBoxData* d = D(self);
  const int32_t index = int32_t(lbxFindRef(self, ref));
  if (index == 0 && d->droppedLines > 0) {
    // Once lines were dropped, the top item shows a notice with its own line number instead of its
    // text: 101 after 100 dropped lines.
    const intptr_t w[10] = {d->droppedLines + 1};
    out->SPrintf(TString(kGroupLogBox, "LbML"_fc), w);
    return;
  }
  lineText(self, index, out);
}

intptr_t lbxFind(Obj* self, intptr_t kind) {
  // While this is set lineText keeps the line ends, so offsets in the searched text match those in
  // the log.
  D(self)->finding = 1;
  const intptr_t rc = gLogBoxClass->pass("RbFd"_fc, kind);
  D(self)->finding = 0;
  return rc;
}

intptr_t lbxFindStamp(Obj* self, const TDate* date, intptr_t backwards) {
  const intptr_t w[10] = {intptr_t(date ? date->ToFileTime() : 0)};
  TString text;
  text.SPrintf(TString(u"$[%~H]"), w);
  return self->send("RbFS"_fc, &text, backwards ? 4 : 0);
}

intptr_t lbxCanClear(Obj* self) {
  Obj* log = D(self)->log;
  return log && LogCurrent() == log && log->send("FTLk"_fc) == 0 ? 1 : 0;
}

intptr_t lbxActivate(Obj* self, intptr_t active) {
  const intptr_t rc = gLogBoxClass->pass("IVat"_fc, active);
  MenuEnable("Del "_fc, active && lbxCanClear(self) ? self : nullptr);
  MenuEnable("Copy"_fc, active ? self : nullptr);
  MenuEnable("Prnt"_fc, active && !SPGetExecution() ? self : nullptr);
  return rc;
}

intptr_t lbxTint(Obj* self, intptr_t show) {
  LogBoxData* d = D(self);
  // The first showing starts at the newest line; shownOnce keeps later ones from moving the user's
  // view.
  if (!d->shownOnce && show > 0 && ItemDataOf(self)->showLevel == -1) {
    if (d->lineEntries >= 2) {
      self->send("Bsit"_fc, d->lineEntries - 2);
      self->send("RbSw"_fc, d->lineEntries - 2);
    }
    d->shownOnce = 1;
  }
  return gLogBoxClass->pass("ITnt"_fc, show);
}

void lbxCopy(Obj* self) {
  RNList refs;
  const intptr_t n = self->send("RbGL"_fc, &refs, 0, 1, 1, 1);
  TClipboard clip;
  bool ok = false;
  bool lastRead = false;
  bool failed = n <= 0;
  for (int32_t i = 0; i < refs.Count() && !failed; ++i) {
    const int32_t index = int32_t(self->send("RbFR"_fc, uint32_t(refs.Enum(i))));
    // A line that has gone ends the loop without counting as a failure, so the lines gathered so
    // far are still copied.
    if (index < 0) break;
    TString text;
    if (!lineText(self, index, &text)) {
      failed = true;
      lastRead = false;
      break;
    }
    stripText(&text);
    text.Append(char16_t(10));
    clip.Put(&text, 1);
    lastRead = true;
  }
  // The clipboard is opened only after the loop ended without a failed read, so such a failure
  // leads to the alert and not to a partial copy.
  if (lastRead && !failed && clip.Open(1) == 0) {
    clip.Put(nullptr, 0);
    clip.Close();
    ok = clip.GetLastErr() == 0;
  }
  if (!ok) {
    const TString text(kGroupLogBox, "LbCC"_fc);
    Alertf(17, &text, nullptr);
  }
}

void lbxClear(Obj* self) {
  TString prompt(kGroupLogBox, "AClr"_fc);
  int32_t chosen = 0;
  const intptr_t w[10] = {intptr_t(&chosen), 0, intptr_t(&prompt)};
  if (Queryf(kQueryChoice, w) == kQueryAccepted && D(self)->log) D(self)->log->send("LgCl"_fc);
}

intptr_t lbxPrint(Obj* self) { return self->send("RbPM"_fc, 0, 0); }

void lbxExecution(Obj* self, intptr_t running) {
  LogBoxData* d = D(self);
  self->send("RbBU"_fc, 0);
  if (running) {
    d->maxLines = kLogLinesRunning;
  } else {
    d->maxLines = kLogLinesIdle;
    // The idle limit is higher, so dropped lines may fit again, and only reading from the start
    // can bring them back.
    if (d->droppedLines > 0 && !d->lastError) resetBox(self);
  }
  startTimer(self);
  if (d->lineEntries >= 2) self->send("Bsit"_fc, d->lineEntries - 2);
  self->send("RbEU"_fc, 0);
}

intptr_t lbxShowsMessage(Obj* self) { return D(self)->lastError; }

intptr_t lbxMessage(Obj* self, Obj*, TString* text, TRect*) {
  if (!text) return 1;
  const intptr_t w[10] = {D(self)->lastError};
  text->SPrintf(TString(kGroupLogBox, "LbCA"_fc), w);
  return 1;
}

intptr_t lbxDrawText(Obj* self, uint32_t ref, TGraf* graf, TRect* box, intptr_t context, intptr_t indent) {
  if (!box) return gLogBoxClass->pass("RpIm"_fc, ref, graf, box, context, indent);
  // Shifts a copy, so the caller's rectangle stays unchanged.
  TRect moved = *box;
  moved.left += 4;
  moved.right += 4;
  return gLogBoxClass->pass("RpIm"_fc, ref, graf, &moved, context, indent);
}

intptr_t lbxMeasure(Obj* self, int32_t columns, TPoint* dims, int32_t* which) {
  if (boxLines(self) == 0 || !dims) return gLogBoxClass->pass("RpMD"_fc, columns, dims, which);
  TGrafFact gf(self, nullptr, 0, 0);
  TGraf* g = gf();
  TPoint tx{}, ch{};
  if (g) {
    g->TextDimen(TString(kGroupLogBox, "RcTx"_fc), MaxRect, 0, &tx);
    g->TextDimen(TString(kGroupLogBox, "RcCh"_fc), MaxRect, 0, &ch);
  }
  dims[0].y = tx.y;
  // All lines share the longest line's width: 120 characters of width 7 give 894. Dropping lines
  // does not lower longestLine; a reset does.
  dims[0].x = ch.x * D(self)->longestLine + 54;
  return 0;
}

void LogBoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<lbxSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<lbxDispose>);
  ModDefine(c, "XLgC"_fc, Hnd<lbxLogChanged>);
  ModDefine(c, "XLgS"_fc, Hnd<lbxStamp>);
  ModDefine(c, "lgCh"_fc, Hnd<lbxTick>);
  ModDefine(c, "RbFR"_fc, Hnd<lbxFindRef>);
  ModDefine(c, "RcGN"_fc, Hnd<lbxName>);
  ModDefine(c, "RbFd"_fc, Hnd<lbxFind>);
  ModDefine(c, "FdLS"_fc, Hnd<lbxFindStamp>);
  ModDefine(c, "LgCD"_fc, Hnd<lbxCanClear>);
  ModDefine(c, "IVat"_fc, Hnd<lbxActivate>);
  ModDefine(c, "ITnt"_fc, Hnd<lbxTint>);
  ModDefine(c, "Copy"_fc, Hnd<lbxCopy>);
  ModDefine(c, "Del "_fc, Hnd<lbxClear>);
  ModDefine(c, "Prnt"_fc, Hnd<lbxPrint>);
  ModDefine(c, "ExMd"_fc, Hnd<lbxExecution>);
  ModDefine(c, "SSMs"_fc, Hnd<lbxShowsMessage>);
  ModDefine(c, "Bmhk"_fc, Hnd<lbxMessage>);
  ModDefine(c, "RpIm"_fc, Hnd<lbxDrawText>);
  ModDefine(c, "RpMD"_fc, Hnd<lbxMeasure>);
}

void LogBoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@LBX"_fc, 1, sizeof(LogBoxData), LogBoxClassBuild, &gLogBoxClass);
}

// D needs gLogBoxClass, which stays null until LogBoxBootProc has run.
Obj* gLogBoxBoot = MakeBoot("@RED"_fc, LogBoxBootProc);

}  // namespace

LogBoxData* LogBoxDataOf(ModuleData* box) { return D(box); }
