// Items, panes and root panes; layout templates and item creation.
// Every class here lives on the user-interface thread; nothing is locked.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "footing/footing_ui.h"
#include "spine/objects.h"

// ---- Item flags (ItemData::flags) -------------------------------------------------------
constexpr uint32_t iflPane = 0x1;
constexpr uint32_t iflBold = 0x2;
constexpr uint32_t iflActive = 0x4;
constexpr uint32_t iflHilite = 0x8;
constexpr uint32_t iflKeysinkable = 0x10;
constexpr uint32_t iflKeysink = 0x20;
constexpr uint32_t iflStateMask = 0xFF;
constexpr uint32_t iflMoveRight = 0x800;
constexpr uint32_t iflMoveDown = 0x1000;
constexpr uint32_t iflStretchWidth = 0x2000;
constexpr uint32_t iflStretchHeight = 0x4000;
constexpr uint32_t iflFixedLeft = 0x8000;
constexpr uint32_t iflFixedTop = 0x10000;
constexpr uint32_t iflRedrawOnWidth = 0x20000;
constexpr uint32_t iflRedrawOnHeight = 0x40000;
constexpr uint32_t iflKeepChildren = 0x80000;
constexpr uint32_t iflClipToOwner = 0x100000;
constexpr uint32_t iflFollowOrigin = 0x200000;
constexpr uint32_t iflPaneControl = 0x400000;
constexpr uint32_t iflDynamicTooltip = 0x800000;
constexpr uint32_t iflNoErase = 0x1000000;

// User-event flags that go with input selectors.
constexpr uint32_t ueLeftButton = 0x10;

// The rectangle that means "no limit" for item sizes.
extern const TRect MaxRect;

// The item slice. Guarded by the user-interface thread (no lock).
struct ItemData {
  uint32_t flags = 0;
  int32_t helpID = 0;
  int16_t showLevel = 0;
  int16_t enableLevel = 0;
  ModuleData* owner = nullptr;
  ModuleData* root = nullptr;
  ModuleData* next = nullptr;
  ModuleData* prev = nullptr;
  ModuleData* orderPrev = nullptr;
  ModuleData* orderNext = nullptr;
  TRect rect;
  TRect sizeLimits;  // min width, min height, max width, max height
  int32_t acceptKeysink = 0;
  int32_t styleNr = 0;
  TString* tooltip = nullptr;
  ItemData() = default;
};

// The pane slice. User-interface thread only.
struct PaneData {
  TRect designRect;
  ModuleData* firstChild = nullptr;  // newest
  ModuleData* lastChild = nullptr;   // oldest
  PaneData() = default;
};

// The root pane slice. User-interface thread only.
struct RootPaneData {
  ModuleData* window = nullptr;
  ModuleData* capture = nullptr;
  ModuleData* keysink = nullptr;
  ModuleData* lastKeysink = nullptr;
  ModuleData* bold = nullptr;
  ModuleData* lastBold = nullptr;
  ModuleData* defBold = nullptr;
  ModuleData* orderFirst = nullptr;
  ModuleData* orderLast = nullptr;
  TDict* shortcuts = nullptr;  // owned: key code -> item and item -> key code
  ModuleData* spaceButton = nullptr;
  TPoint origin;
  uint32_t rootFlags = 0;
  ModuleData* hoverItem = nullptr;
  int32_t hoverInside = 0;
  ModuleData* lastClickItem = nullptr;
  ModuleData* observer = nullptr;
};

// The classes, once built ('@itm', '@pan', '@rpn'); null before.
extern ClassData* gItemClass;
extern ClassData* gPaneClass;
extern ClassData* gRootPaneClass;

// Slices of an object of those classes (the object must be of the class).
ItemData* ItemDataOf(ModuleData* item);
PaneData* PaneDataOf(ModuleData* pane);
RootPaneData* RootPaneDataOf(ModuleData* root);
// True when obj's class chain holds cls.
bool IsKindOf(ModuleData* obj, ClassData* cls);

// Queries any module makes of an item through its messages.
// True when the item's show level ('IGVs') is not negative.
bool itemShown(ModuleData* item);
// True when the item's enable level ('IGEn') is not negative.
bool itemEnabled(ModuleData* item);
// The window the item is in ('igwd'); null when it is in none.
ModuleData* itemWindow(ModuleData* item);
// The handle of that window ('Ighn'); null without a window.
HWND itemWindowHwnd(ModuleData* item);
// The item's root when that is a root pane, else null.
ModuleData* itemRootPane(ModuleData* item);
// The item's rectangle as 'IGRt' answers it.
TRect itemRect(ModuleData* item);

// A key message as a window procedure received it.
struct KeyMsgData {
  UINT msg = 0;
  WPARAM w = 0;
  LPARAM l = 0;
};

// Reading order of a root pane: inserts (none for the root pane itself) or removes an item.
void rootpAddSink(ModuleData* root, ModuleData* item);
void rootpDelSink(ModuleData* root, ModuleData* item);

// ---- Layout templates (TEMPLATES.md) ----------------------------------------------------
// One entry, unpacked.
struct TDimen {
  TRect rect;
  TRect sizes;  // min width, min height, max width, max height
  int32_t hResize = 0;
  int32_t vResize = 0;
  int32_t extra = 0;
  uint32_t styleHelp = 0;
  TString name;
  TDimen() = default;
};

// A layout template's bytes. Reports (Debug) never stop the caller and nothing is read
// outside the block.
class TDimenList {
 public:
  TDimenList() = default;
  TDimenList(const TDimenList&) = delete;
  TDimenList& operator=(const TDimenList&) = delete;
  // Fetches raw resource number and checks it; a missing, short or inconsistent block is
  // reported. The list keeps the bytes it was given.
  void Load(int32_t number);
  // The entry count the block declares; 0 for a block too short to hold one.
  int32_t GetCount() const;
  // Copies entry n; an entry the block does not hold is reported and gives an empty TDimen.
  void Lookup(int32_t n, TDimen* out) const;
  TMemory& Memory() { return mem_; }

 private:
  TMemory mem_;
};

// ---- Item creation ------------------------------------------------------------------------
// Make an item of cls: 'New ', 'Setu'(args), 'ISRt'(rect) or 'ISDi'(list, n), 'IEnl' 1,
// and (not the Hidden forms) 'ITnt' 1. Answer the item, or null for a null class.
template <class... A>
ModuleData* ItemNew(ClassData* cls, const TRect* rect, A... a);
template <class... A>
ModuleData* ItemNewHidden(ClassData* cls, const TRect* rect, A... a);
template <class... A>
ModuleData* ItemLoad(ClassData* cls, TDimenList* list, int32_t n, A... a);
template <class... A>
ModuleData* ItemLoadHidden(ClassData* cls, TDimenList* list, int32_t n, A... a);

ModuleData* ItemMakeW(ClassData* cls, const TRect* rect, TDimenList* list, int32_t n, bool show,
                      const intptr_t* setupWords);

template <class... A>
ModuleData* ItemNew(ClassData* cls, const TRect* rect, A... a) {
  MsgWords m(a...);
  return ItemMakeW(cls, rect, nullptr, 0, true, m.w);
}
template <class... A>
ModuleData* ItemNewHidden(ClassData* cls, const TRect* rect, A... a) {
  MsgWords m(a...);
  return ItemMakeW(cls, rect, nullptr, 0, false, m.w);
}
template <class... A>
ModuleData* ItemLoad(ClassData* cls, TDimenList* list, int32_t n, A... a) {
  MsgWords m(a...);
  return ItemMakeW(cls, nullptr, list, n, true, m.w);
}
template <class... A>
ModuleData* ItemLoadHidden(ClassData* cls, TDimenList* list, int32_t n, A... a) {
  MsgWords m(a...);
  return ItemMakeW(cls, nullptr, list, n, false, m.w);
}

// ---- Drawing contexts ---------------------------------------------------------------------
// A graf prepared for one item, for one drawing operation. Without a graf given, the item's
// window is asked 'WCGr'(TGraf* storage) to construct one in the storage (answering non-zero);
// when it does not, a graf on the item's window handle ('Ighn') is made, else an empty one.
// The window gets 'WRGr'(graf) back at the end.
class TGrafFact {
 public:
  TGrafFact(ModuleData* item, TGraf* graf, int saveClip, intptr_t arg);
  TGrafFact(const TGrafFact& other);
  TGrafFact& operator=(const TGrafFact& other);
  ~TGrafFact();
  void Set(ModuleData* item, TGraf* graf, int saveClip, intptr_t arg);
  // Clip to the item's 'IRCR' region (intersected with rgn when given), origin 0, 0, the
  // item's style.
  void PrepareItem(ModuleData* item, const TRgn* rgn, intptr_t arg);
  ModuleData* GetItemMod() const { return item_; }
  TGraf* operator()() const { return graf_; }

 private:
  void release();
  TGraf* graf_ = nullptr;
  alignas(TGraf) unsigned char ownGraf_[sizeof(TGraf)];
  int32_t ownsGraf_ = 0;
  ModuleData* item_ = nullptr;
  int32_t restoreClip_ = 0;
  TRgn savedClip_;
  TPoint savedOrigin_;
  TRgn savedOwnClip_;
  bool hadOwnClip_ = false;
};

// Draws the standard two-pixel frame of type 1 or 2 around rect (the item's when null);
// answers 2. Another type is reported and draws nothing.
int DrawItemFrame(ModuleData* item, TGraf* graf, const TRect* rect, int type);
