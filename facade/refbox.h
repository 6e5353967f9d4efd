// The reference list: a multi-column outline list of 32-bit references over a Box. Every
// text, child list and drop comes from the list's data source through the 'Rc..' selectors.
// User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

class TColumnInfo;

// ---- Lines ----------------------------------------------------------------------------------
// Item flags (RebItem::flags).
constexpr uint32_t RebSelected = 0x01;
constexpr uint32_t RebSelected2 = 0x02;
constexpr uint32_t RebHasKids = 0x04;
constexpr uint32_t RebExpanded = 0x08;
constexpr uint32_t RebArrowBlank = 0x10;
constexpr uint32_t RebArrowPressed = 0x20;
constexpr uint32_t RebSelectMask = RebSelected | RebSelected2;

// Columns whose measured sizes a line keeps.
constexpr int32_t kRebColumns = 8;

// One line: what the list keeps of a reference.
struct RebItem {
  uint32_t flags;    // item flags above
  uint32_t toggled;  // selection bits the current gesture flipped
  uint32_t drawn;    // arrow state (bits 0-3), highlight (0x10 active, 0x20 inactive), 0x40 cursor frame
  int32_t level;     // outline level; the root's children have rootLevel + 1
  uint32_t ref;      // the reference; 0 marks an empty line
  int16_t width[kRebColumns];   // measured text width per column; 0 not measured
  int16_t height[kRebColumns];  // measured text height per column
};
static_assert(sizeof(RebItem) == 52, "a line record is 52 bytes");

// The lines in display order, one record after the other in a footing block.
class RebItemList {
 public:
  RebItemList() = default;
  RebItemList(const RebItemList&) = delete;
  RebItemList& operator=(const RebItemList&) = delete;
  // The record at index; null for an empty list. An index outside 0..Count()-1 is reported
  // (Debug) and answers null.
  RebItem* operator[](int32_t index) { return Data(index); }
  RebItem* Data(int32_t index);
  const RebItem* Data(int32_t index) const;
  // Moves n records from index from to index to (ranges may overlap); nothing for n <= 0.
  // A range outside the list is reported and nothing moves.
  void Move(int32_t from, int32_t to, int32_t n);
  // Resizes to n records (new ones zeroed), keeping the first: 0, kErrNoMemory, or
  // kErrBadArgument for a negative n (both reported; the list then unchanged).
  int SetCount(int32_t n);
  int AddCount(int32_t delta) { return SetCount(Count() + delta); }
  int32_t Count() const { return int32_t(mem_.GetSize() / sizeof(RebItem)); }

 private:
  TMemory mem_;
};

// A two-entry cache of values by line index. Get copies the value of key into *out and
// answers 1, else 0; Cache stores into the slot after the one last stored (the first store
// after a Flush goes to the second slot); Flush forgets both.
template <class T>
class TCache {
 public:
  TCache() = default;
  TCache(const TCache&) = delete;
  TCache& operator=(const TCache&) = delete;
  int Get(int32_t key, T* out) const {
    if (key == key1) return copy(value1, out), 1;
    if (key == key2) return copy(value2, out), 1;
    return 0;
  }
  void Cache(int32_t key, const T& value) {
    if (next == 1) {
      key2 = key;
      copy(value, &value2);
      next = 2;
    } else {
      key1 = key;
      copy(value, &value1);
      next = 1;
    }
  }
  void Flush() {
    key1 = key2 = -1;
    next = 1;
  }

  int32_t key1 = -1;
  int32_t key2 = -1;
  T value1;
  T value2;
  int32_t next = 1;

 private:
  static void copy(const TString& from, TString* to) { *to = from; }
  static void copy(const TRgn& from, TRgn* to) {
    to->DefineRect(TRect());
    to->Union(from);
  }
};

// ---- The list ---------------------------------------------------------------------------------
// The instance slice. User-interface thread only. owner .. rootLevel are public: subclasses
// set context, rootRef and rootLevel before they fill the list.
struct RefBoxData {
  ModuleData* owner = nullptr;       // hears the notices; null: up the item chain ('ISAb')
  ModuleData* dataSource = nullptr;  // answers the 'Rc..' selectors
  int32_t context = 0;               // context word of 'RcGN', 'RcGF', 'RcKT', 'RcMN'
  uint32_t rootRef = 0;              // the reference whose children the list shows
  int32_t rootLevel = 0;             // outline level of rootRef
  RebItemList* items = nullptr;      // the lines, owned
  int32_t shiftActive = 0;
  uint32_t selectSet = 0;
  uint32_t selectClear = 0;
  uint32_t lastClickRef = 0;
  uint32_t dragTarget = 0;
  int32_t indentSize = 20;           // pixels per outline level
  int32_t destShown = 0;
  int32_t dropOk = 0;
  int32_t dragMoved = 0;
  uint32_t dragSource = 0;
  int32_t dragging = 0;
  TRgn outlineRgn;
  TPoint outlineOrigin;
  RNList* dragList = nullptr;
  int32_t toggleMode = 0;
  TString typeAhead;
  uint32_t pressedArrow = 0;
  int32_t clickCount = 1;
  int32_t outlineFixLine = -1;
  TString findText;
  ModuleData* header = nullptr;      // the column header; null without columns
  int32_t outlineColumn = -1;        // the column with the outline; -1 none
  TColumnInfo* columnInfo = nullptr; // per-column layout, made on demand, owned
  TCache<TRgn> regionCache;          // highlight regions by line
  TCache<TString> textCache;         // display texts by line
  ModuleData* contextMenu = nullptr;
  int32_t printScale = 1000;         // text scale in thousandths
  int32_t printGap = 0;              // added to every column position
  RefBoxData() = default;
};

// Feature bits of the list (Slide's feature word) read here.
constexpr uint32_t rbfMeasureAll = 0x800;
constexpr uint32_t rbfSingle = 0x4000;
constexpr uint32_t rbfNeverEmpty = 0x8000;
constexpr uint32_t rbfOutline = 0x100000;
constexpr uint32_t rbfUnique = 0x8000000;
constexpr uint32_t rbfFlat1 = 0x10000000;
constexpr uint32_t rbfFlat2 = 0x20000000;

// The class ('@REB'), once built; null before.
extern ClassData* gRefBoxClass;
// The RefBox slice of a list (the object must be one).
RefBoxData* RefBoxDataOf(ModuleData* list);

// Builds the column and display-text handlers into the class (at its class build).
void RefColumnsClassBuild(ClassData* cls);
// Builds the mouse, key, find, drag and clipboard handlers into the class.
void RefActClassBuild(ClassData* cls);

// ---- Column state record 'MCH.' (COLUMNSTATE.md) ---------------------------------------------
struct RebColumnState {
  int32_t width = 0;     // the column's width in pixels
  int32_t relWidth = 0;  // the user's relative adjustment
};
constexpr uint32_t kColumnStateTag = 0x4D43482E;  // 'MCH.'
// Writes the record of n entries into out: 0, or kErrNoMemory (out unchanged).
int RebWriteColumnState(TMemory* out, const RebColumnState* cols, int32_t n);
// Reads a record of size bytes: its stored count into *stored and the entries that lie
// inside the record into out (at most max). 0; a persist-header code (nothing read) for a
// record that is not 'MCH.' 256/256 or too short to hold its header and count;
// kErrStoreShort when it is shorter than its count asks (the entries inside are read).
int RebReadColumnState(const void* bytes, size_t size, RebColumnState* out, int32_t max, int32_t* stored,
                       int32_t* read);

// The name step of display texts, find and measuring: 'RcMN' with a header, else 'RcGN'
// with the 'RcGF' format applied; empty for ref 0.
void rebGetName(ModuleData* list, TString* out, uint32_t ref);

// ---- Selectors ---------------------------------------------------------------------------------
// 'Setu'(parent, owner, dataSource, features)   'Dspo'
// Model, by index or by reference (-1 for a reference 0 or not shown, 0 for 'RbGF'):
// 'RbCt'(parent) fill with parent's children       'RbLS'(RNList*) one top line per reference
// 'RbEC'(index, RebItem* out) -> ref               'RbGR'(index) -> ref (0 outside)
// 'RbFR'(ref) -> index (line 0 first, then from the last upward)
// 'RbGI'(index) -> indent      'RbGF'(ref) -> flags
// 'RbGC'(start, deep, mask, value) -> count   'RbGL'(RNList* out, start, deep, mask, value) -> count
// 'RbSI'(ref) 'RbEx'(ref1, ref2, flags) 'RbIV'(ref)   scroll into view, expose, redraw a line
// Change notices: 'RbAd'(parent, RebItem*, position) 'RbNA'(parent, RebItemList*, position)
//   'RbMd'(parent, ref, position) 'RbMv'(newParent, ref, position) 'RbDt'(ref)
//   'RbND'(ref, n) 'RbDN'(index, n)
// Outline: 'RbDS'(ref, open) 'RbDM'(start, mask, value, mode) 'RbDC'(start, mask, value)
// 'RbIS'(pixels) 'RbSz' -> indentSize
// Hooks a subclass may answer: 'RpEn' 'RpIF' 'RpDA' 'RpDR' 'RpDM' 'RpAC' 'RpGA' 'RpGC' 'RpSU'
// Columns and texts: 'RpGD'(TString*, index) 'RbFD'(graf, index, n, int* which)
//   'RpCH'(graf, TRect*) 'RbGM'(TMemory*) 'RbSM'(columnListId, TMemory* state or 0)
// Interaction: selection 'RpIS'(index, set, clear) 'RpSH'(index, old, new, record) -> 0 vetoed
//   'RpSR'(first, last, set, clear, moveCursor) 'RpSZ' 'RpCm' 'RpDV'(index, set*, clear*, exclusive, flags)
//   'RbGS' -> first selected ref or 0   'RbSt'(ref)   'RbSL'(RNList*, in, out)   'RbSF'(ref, set, clear)
//   'RbSw'(index) the keyboard cursor   'SelA'
// Mouse: 'ICDw' 'ICUp' 'RpFP'(pt, TPoint*, int32_t* index, int32_t* ref) -> 1 on a line with a ref
//   'Smvt' 'Smvh' 'Smve' 'Scat' 'Sctt' 'Scth' 'Ssht' 'SShH' 'Sftr' 'Sdop' 'Sdpm' 'IMMv' (cursor 18400)
//   'RpDC'(ref, pt, flags) 'RpDF'(ref, pt, index) 'RpDS'(index) 'RpFn'(pt, int32_t*, int32_t*)
//   'RpDT'(show, target, index) 'RpDD'(target, index) -> the data source's 'RcMv' answer
// Keys: 'IKey'(flags, ch) type-ahead 'IOpK'(flags, key) -> 1 when used 'RpKF'(TString*) -> index or -1
//   'RpTN' / 'RpTP'(ref) -> index or -1 in key order 'RpSc'(byLine, up, toEnd) -> 1 when it moved
// Commands: 'Find' 'FdNx' 'FdPv' 'RbFd'(type) 'RbFS'(TString*, options) -> 1 found, 0 not (a beep),
//   -1201 stopped   ' Cut' 'Pste' 'MFix' 'RbCx'(menu, fill) 'RpCE'(command) 'ICxM' 'IVat' 'IKVt' 'ISVs'
