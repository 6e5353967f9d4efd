// Menus: the module's lock, key combinations parsed from captions, the Menu class and the
// menu monitor.
#include "facade/menu.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "facade/accel.h"
#include "facade/wind.h"
#include "spine/fourchar.h"
#include "spine/threads.h"

namespace {

// The parsed names, loaded at first use under the module lock and freed at exit.
std::unique_ptr<KeyNameTable> gParseNames;  // guarded by MenuModuleLock()

// Loads the table on the first call and hands out a reference that stays valid after the lock is
// released, because the table is never replaced once it exists. Test and load share one lock hold,
// so two threads cannot both load it.
const KeyNameTable& parseTable() {
  TMonitor& lock = MenuModuleLock();
  lock.Enter();
  if (!gParseNames) {
    gParseNames = std::make_unique<KeyNameTable>();
    LoadKeyNames(kResKeyNamesParse, gParseNames.get(), "facade/menu");
  }
  const KeyNameTable& t = *gParseNames;
  lock.Exit();
  return t;
}

}  // namespace

// A function-local static is built on the first call, so the lock is ready even when another
// static initialiser is the first to ask for it.
TMonitor& MenuModuleLock() {
  static TMonitor lock;
  return lock;
}

// Parses the span of text from start, running for length characters or to the end of the text when
// length is negative. Returns 1 only when a key name matches. On a miss, rec->key keeps its
// earlier value, while rec->flags has already been rewritten unless the text ended at start.
int CreateAccelEntry(const TString& text, Accel* rec, int16_t length, int16_t start) {
  const KeyNameTable& names = parseTable();
  if (text.GetAt(start) == 0) return 0;
  intptr_t end = static_cast<intptr_t>(text.Length());
  // A length that reaches past the text is cut to it: with 10 characters, start 6 and length 20,
  // end stays 10.
  if (length >= 0 && start + length < end) end = start + length;
  rec->flags = 0;
  intptr_t keyStart = start;
  const struct {
    uint32_t bit;
    uint32_t word;
  } mods[] = {{kAccelAlt, "ShAt"_fc}, {kAccelCtrl, "ShCl"_fc}, {kAccelShift, "ShSt"_fc}};
  // Each modifier word is searched for from start on its own, so their order in the caption does
  // not matter. keyStart ends up after the rightmost word found. If the words were "Ctrl+" and
  // "Shift+", then "Ctrl+Shift+S" would set both bits and leave "S" as the key text.
  for (const auto& m : mods) {
    TString word(kGroupAccelParse, m.word);
    intptr_t at = text.FindSubstring(word, start, 0);
    intptr_t after = at + static_cast<intptr_t>(word.Length());
    if (at < 0 || after > end) continue;  // absent, or not wholly inside the span
    rec->flags |= m.bit;
    if (keyStart < after) keyStart = after;
  }
  TString keyText = text.Mid(keyStart, end - keyStart);
  if (keyText.Length() == 0) return 0;  // unnamed codes have empty names: none matches
  // The index in the name table is itself the key code, and the lowest code wins if two codes
  // share a name.
  for (int code = 0; code < kKeyNameCount; ++code) {
    if (keyText.Compare(names[code], 0) == 0) {
      rec->key = static_cast<uint16_t>(code);
      return 1;
    }
  }
  return 0;
}

// Reads the accelerator after the first tab into rec, then rewrites that part of the caption in
// the wording AccelToText gives. Without a tab, both caption and rec stay as they were.
void MenuCaptionAccel(TString* caption, Accel* rec) {
  intptr_t tab = caption->FindChar(u'\t');
  // The parser takes its start as an int16_t, so tab + 1 has to fit in one. Captions with a tab
  // further out are left alone.
  if (tab < 0 || tab >= INT16_MAX) return;
  CreateAccelEntry(*caption, rec, -1, static_cast<int16_t>(tab + 1));
  TString shown;
  AccelToText(*rec, &shown);
  // Left(tab + 1) keeps the tab itself, so the rewritten caption can be parsed again later.
  TString out = caption->Left(tab + 1);
  out.Append(shown);
  *caption = std::move(out);
}

// ---- Menus and the menu monitor -------------------------------------------------------------

ClassData* gMenuClass = nullptr;
ClassData* gMMonClass = nullptr;

namespace {

// Reports the line of the failed check. The functions using it still have to return or skip the
// bad entry themselves.
#define MENU_FAIL() ::Debug("facade/menu", __LINE__)

using Obj = ModuleData;

// Every live menu, newest first. User-interface thread only.
TList& menus() {
  // Allocated once and never deleted, so the list does not vanish during static destruction while
  // menus might still be taken out of it.
  static TList* list = new TList;
  return *list;
}
Obj* gMenuMonitor = nullptr;  // guarded by MenuModuleLock()

// The identifier generator. User-interface thread only.
bool gSeeded = false;
int gLastId = 0;
// Items of a caption list being replaced: set aside but still owning their identifiers.
const std::vector<MenuFixedItem>* gSetAside = nullptr;

MenuData* D(Obj* m) { return MenuDataOf(m); }
Obj* menuAt(int i) { return FromWord<Obj*>(menus().At(i)); }

Obj* frameObj() { return FromWord<Obj*>(Lookup("AFrm"_fc, "TRot"_fc)); }
Obj* mainBar() { return FromWord<Obj*>(Lookup("AMMn"_fc, "TRot"_fc)); }
HWND hwndOf(Obj* window) { return window ? FromWord<HWND>(window->send("Ighn"_fc)) : nullptr; }

bool logged(const char* op, const char* fn, bool ok) { return op ? windLogCall(op, fn, ok) : ok; }

// ---- Identifiers ---------------------------------------------------------------------------

bool holdsId(const std::vector<MenuFixedItem>& items, int id) {
  for (const MenuFixedItem& it : items)
    if (it.id == id) return true;
  return false;
}
// True when a live menu (or a list being replaced) holds id.
bool idLive(int id) {
  // During a replacement the old items are no longer in their menu's list, so the loop below would
  // miss them and newId could hand out an identifier that a later line is about to take back.
  if (gSetAside && holdsId(*gSetAside, id)) return true;
  for (int i = 0; i < menus().Count(); ++i) {
    Obj* m = menuAt(i);
    if (!m) continue;
    if (holdsId(D(m)->fixedItems, id)) return true;
    for (const MenuListItem& l : D(m)->listItems)
      if (l.id == id) return true;
  }
  return false;
}

// A new command identifier between 400 and 16383 that no live menu holds.
int16_t newId() {
  if (!gSeeded) {
    // Seeds once per process; MenuTestSeed sets the same flag to keep its own seed in force.
    srand(unsigned(time(nullptr)));
    gSeeded = true;
  }
  int id;
  do {
    id = rand() & 0x7FFF;
  } while (id < kMenuFirstId || id > kMenuLastId || idLive(id));
  gLastId = id;
  return int16_t(id);
}

// ---- Captions --------------------------------------------------------------------------------

char16_t lowerChar(char16_t c) {
  // Capitals in these ranges lie 32 below their small letters: 0xC9 becomes 0xE9. 0xD7 is the
  // multiplication sign, not a letter, and is left out. Characters outside the ranges come back
  // unchanged.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 32);
  if (c >= 0x391 && c <= 0x3AB) return char16_t(c + 32);
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);
  return c;
}
char16_t upperChar(char16_t c) {
  // 0xF7 is the division sign and is left out, the counterpart of 0xD7 in lowerChar.
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return char16_t(c - 32);
  if (c >= 0x3B1 && c <= 0x3CB) return char16_t(c - 32);
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  return c;
}

// The caption without its '&' marker ("&&" is one '&' before the marker), and the
// hotkey word: the marked character upper-cased plus the Alt bit, or 0.
intptr_t parseHotkey(const TString& src, TString* out) {
  std::u16string o;
  const std::u16string& s = src.Str();
  intptr_t result = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&' && i + 1 < s.size()) {
      if (s[i + 1] == u'&') {
        o += u'&';
        ++i;
        continue;
      }
      o += s[i + 1];
      // Everything after the marked character is copied unread, so only the first marker counts
      // and a later "&&" keeps both characters.
      o += s.substr(i + 2);
      result = intptr_t(upperChar(s[i + 1])) + 0x4000000;
      break;
    }
    o += s[i];
  }
  *out = TString(std::move(o));
  return result;
}

// The button class's 'CtPH' when there is one, else the same rule here: the mnemonic,
// lower-cased, and the shown caption.
uint32_t mnemonicOf(const TString& text, TString* shown) {
  intptr_t r = 0;
  bool done = false;
  if (ClassData* btn = SpineLookup("@btt"_fc)) {
    // Asks whether the class answers 'CtPH' before sending it; done then stops the local parser
    // from running as well, even when the answer is 0.
    if (btn->send("LkUp"_fc, "CtPH"_fc)) {
      r = btn->send("CtPH"_fc, &text, shown, 0);
      done = true;
    }
  }
  if (!done) r = parseHotkey(text, shown);
  // The low 16 bits hold the character, so the mask drops the Alt bit: 0x400004F becomes 0x4F and
  // then 'o'. Zero means no mnemonic, which classMenuChar relies on.
  return r ? lowerChar(char16_t(r & 0xFFFF)) : 0;
}

// Caption replacement: the old accelerator part stays when the new caption has no tab; a
// tab as the new caption's last character removes it.
TString replacedCaption(const TString& old, const TString& now) {
  intptr_t tab = now.FindChar(u'\t');
  if (tab < 0) {
    TString out = now;
    intptr_t oldTab = old.FindChar(u'\t');
    if (oldTab >= 0) out.Append(old.Mid(oldTab, intptr_t(old.Length()) - oldTab));
    return out;
  }
  if (tab == intptr_t(now.Length()) - 1) return now.Left(tab);
  return now;
}

// Sets an item's caption: key text rewritten, then shown text and mnemonic.
void setCaption(MenuDrawData* d, Accel* accel, const TString& text) {
  d->text = text;
  MenuCaptionAccel(&d->text, accel);
  d->mnemonic = mnemonicOf(d->text, &d->shown);
}

// ---- Positions -------------------------------------------------------------------------------

// The Win32 position of a fixed or list index.
int adjusted(Obj* self, int index) {
  MenuData* m = D(self);
  int pos = index;
  if (Obj* frame = frameObj()) {
    HWND fh = hwndOf(frame);
    // Only the bar attached to the frame can hold an extra first entry: the system menu that
    // Windows puts at position 0 for a maximised MDI child. It has no item here, so everything
    // moves up by one.
    if (fh && GetMenu(fh) == m->handle) {
      Obj* child = FromWord<Obj*>(frame->send("WTCh"_fc));
      HWND ch = hwndOf(child);
      HMENU sys = ch ? GetSystemMenu(ch, 0) : nullptr;
      if (sys && GetSubMenu(m->handle, 0) == sys) ++pos;
    }
  }
  // Capped at the fixed count because only fixed items can be hidden; a list index therefore
  // subtracts all the hidden ones.
  const int n = std::min<int>(index, int(m->fixedItems.size()));
  for (int i = 0; i < n; ++i)
    if (m->fixedItems[size_t(i)].hidden) --pos;
  return pos;
}

// A missing frame gives a null window and so false, with no call to GetMenu.
bool isFrameBar(Obj* self) {
  HWND fh = hwndOf(frameObj());
  return fh && GetMenu(fh) == D(self)->handle;
}
void redrawBar() {
  if (Obj* frame = frameObj()) frame->send("WDMe"_fc, 0);
}

bool fixedOk(Obj* self, intptr_t index) {
  if (index >= 0 && size_t(index) < D(self)->fixedItems.size()) return true;
  MENU_FAIL();
  return false;
}
bool listOk(Obj* self, intptr_t col) {
  if (col >= 0 && size_t(col) < D(self)->listItems.size()) return true;
  MENU_FAIL();
  return false;
}

// Builds the flags from the item's stored state, so inserting and modifying agree. The check mark
// is not stored here; modifyItem reads it back from Win32.
UINT itemFlags(const MenuFixedItem& it) {
  UINT f = MF_BYPOSITION | MF_OWNERDRAW;
  if (it.draw && it.draw->disabled) f |= MF_GRAYED;
  if (it.sig == "GREY"_fc) f |= MF_SEPARATOR;
  if (it.id == kMenuPopupId) f |= MF_POPUP;
  return f;
}
UINT_PTR itemIdOrPopup(const MenuFixedItem& it) {
  // With MF_POPUP, Win32 expects the sub-menu's handle where the command identifier would go.
  if (it.id == kMenuPopupId && it.target) return reinterpret_cast<UINT_PTR>(D(it.target)->handle);
  // The identifier is a signed 16-bit value; going through uint16_t keeps a negative one from
  // being sign-extended to pointer width.
  return UINT_PTR(uint16_t(it.id));
}
// For owner-drawn items Win32 keeps this pointer as item data and does not copy what it points to.
// The draw record therefore lives on the heap, where it stays put when the vectors move their
// items, and must outlast the Win32 item.
const char16_t* dataOf(MenuDrawData* d) { return reinterpret_cast<const char16_t*>(d); }

// ---- Life ------------------------------------------------------------------------------------

void menuSetup(Obj* self, uint32_t sig, int group, const TString* name, uint32_t flags) {
  gMenuClass->pass("Setu"_fc);
  // The slice is raw storage, so MenuData is constructed in place; menuDispose calls the
  // destructor by hand to match.
  MenuData* m = new (D(self)) MenuData;
  // Marks that MenuData exists. menuDispose skips its own teardown without this bit and only
  // passes the message on.
  SliceState(self, gMenuClass) |= kSliceSetUp;
  m->sig = sig;
  m->group = int16_t(group);
  m->name = name ? *name : TString(u" ");
  m->flags = flags;
  if (flags & kMenuPopup) {
    m->handle = CreatePopupMenu();
    logged("menuSetup", "CreatePopupMenu", m->handle != nullptr);
  } else {
    m->handle = CreateMenu();
    logged("menuSetup", "CreateMenu", m->handle != nullptr);
  }
  // Inserting at the front makes the searches by signature, identifier and handle find the newest
  // menu first.
  menus().Insert(0, ToWord(self));
}

void freeDraws(MenuData* m) {
  for (MenuFixedItem& it : m->fixedItems) delete it.draw;
  for (MenuListItem& l : m->listItems) delete l.draw;
  m->fixedItems.clear();
  m->listItems.clear();
}

void menuDispose(Obj* self) {
  if (SliceState(self, gMenuClass) & kSliceSetUp) {
    // Leaves the list before anything is torn down, so no search can reach a menu whose data is
    // going away.
    if (!menus().Remove(ToWord(self))) MENU_FAIL();
    MenuData* m = D(self);
    if (m->handle) {
      // Sub-menus belong to their own objects: take them out before the menu goes.
      for (int i = int(m->fixedItems.size()) - 1; i >= 0; --i) {
        // Runs from the last item to the first, so a removal does not shift the positions still to
        // be worked out. This matters because DestroyMenu also destroys any sub-menu still
        // attached, and those handles are owned by other objects.
        const MenuFixedItem& it = m->fixedItems[size_t(i)];
        if (it.id == kMenuPopupId && !it.hidden)
          logged("menuDispose", "RemoveMenu", RemoveMenu(m->handle, UINT(adjusted(self, i)), MF_BYPOSITION) != 0);
      }
      logged("menuDispose", "DestroyMenu", DestroyMenu(m->handle) != 0);
    }
    // Comes after DestroyMenu, since the Win32 items point at these records until then.
    freeDraws(m);
    m->~MenuData();
    SliceState(self, gMenuClass) |= kSliceTornDown;
  }
  gMenuClass->pass("Dspo"_fc);
}

intptr_t menuSig(Obj* self) { return intptr_t(D(self)->sig); }
intptr_t menuHandle(Obj* self) { return ToWord(D(self)->handle); }
void menuGetName(Obj* self, TString* out) {
  if (out) *out = D(self)->name;
}
void menuSetName(Obj* self, const TString* name) {
  if (name) D(self)->name = replacedCaption(D(self)->name, *name);
}
void menuSetListTarget(Obj* self, Obj* target) { D(self)->listTarget = target; }

// ---- Fixed items -----------------------------------------------------------------------------

intptr_t menuFindSig(Obj* self, uint32_t sig) {
  const auto& items = D(self)->fixedItems;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].sig == sig) return intptr_t(i);
  return -1;
}

// Each non-empty line is a four-character signature followed by the caption: "OPEN&Open" gives
// 'OPEN' and "&Open". With replace set, the old fixed items go first; otherwise the new ones are
// added after them, still ahead of the list items. Returns the number of fixed items afterwards,
// not the number added.
intptr_t addFixed(Obj* self, const TString* list, int replace, int16_t* ids) {
  MenuData* m = D(self);
  std::vector<MenuFixedItem> old;
  if (replace) {
    // Goes backwards and while the items are still in the vector, because adjusted() needs them to
    // compute each position.
    for (int i = int(m->fixedItems.size()) - 1; i >= 0; --i)
      if (!m->fixedItems[size_t(i)].hidden)
        logged("menuAddFixedPId", "RemoveMenu",
               RemoveMenu(m->handle, UINT(adjusted(self, i)), MF_BYPOSITION) != 0);
    // The old items stay alive in this local vector until the new ones are built, so their
    // identifiers can be carried over and stay reserved meanwhile.
    old.swap(m->fixedItems);
    gSetAside = &old;
  }
  const std::u16string text = list ? list->Str() : std::u16string();
  size_t start = 0;
  int n = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    uint32_t sig = 0;
    // Packs the low bytes of the first four characters, first one highest, and fills a short line
    // with zeros: "AB" becomes 0x41420000.
    for (size_t k = 0; k < 4; ++k) sig = (sig << 8) | (k < line.size() ? uint32_t(line[k] & 0xFF) : 0u);
    TString caption(line.size() > 4 ? line.substr(4) : std::u16string());
    MenuFixedItem it;
    it.sig = sig;
    it.draw = new MenuDrawData;
    it.draw->bar = (m->flags & kMenuBar) ? 1 : 0;
    if (sig == "GREY"_fc) {
      it.id = kMenuSeparatorId;
      it.draw->separator = 1;
      it.draw->text = caption;
      it.draw->shown = caption;
    } else {
      setCaption(it.draw, &it.accel, caption);
      it.id = 0;
      // An item that keeps its signature keeps its command identifier across the replacement.
      // Popup and separator identifiers are shared markers, not commands, and are not carried
      // over.
      for (const MenuFixedItem& o : old)
        if (o.sig == sig && o.id != kMenuPopupId && o.id != kMenuSeparatorId) {
          it.id = o.id;
          break;
        }
      if (!it.id) it.id = newId();
      // New items start grey and without a target; menuEnableItem supplies both the target and the
      // enabled state.
      it.draw->disabled = 1;
    }
    // The copy in the vector takes over the draw pointer. It must be added before adjusted() runs,
    // which reads the vector.
    m->fixedItems.push_back(it);
    const int index = int(m->fixedItems.size()) - 1;
    logged("menuAddFixedPId", "InsertMenu",
           InsertMenuW(m->handle, UINT(adjusted(self, index)), itemFlags(it), itemIdOrPopup(it), dataOf(it.draw)) != 0);
    // The caller's array needs one entry per non-empty line; separators fill an entry too, with
    // their marker identifier.
    if (ids) ids[n] = it.id;
    ++n;
  }
  // Must be cleared before this function returns, since it points at a local vector.
  gSetAside = nullptr;
  // The Win32 items that used these records were removed at the start, so nothing refers to them
  // now.
  for (MenuFixedItem& o : old) delete o.draw;
  return intptr_t(m->fixedItems.size());
}
intptr_t menuAddFixed(Obj* self, const TString* list, int replace) { return addFixed(self, list, replace, nullptr); }
intptr_t menuAddFixedIds(Obj* self, const TString* list, int replace, int16_t* ids) {
  return addFixed(self, list, replace, ids);
}

void menuRemoveFixed(Obj* self, intptr_t index) {
  if (!fixedOk(self, index)) return;
  MenuData* m = D(self);
  MenuFixedItem& it = m->fixedItems[size_t(index)];
  if (!it.hidden)
    logged("menuRemFixedIdx", "RemoveMenu", RemoveMenu(m->handle, UINT(adjusted(self, int(index))), MF_BYPOSITION) != 0);
  // Freed only after RemoveMenu, while the position was still computable and before the vector
  // entry is lost.
  delete it.draw;
  m->fixedItems.erase(m->fixedItems.begin() + index);
}
intptr_t menuRemoveFixedSig(Obj* self, uint32_t sig) {
  intptr_t i = menuFindSig(self, sig);
  if (i < 0) return -1;
  menuRemoveFixed(self, i);
  return 0;
}

// Win32 enable state of an item at an index's position.
void menuOSEnable(Obj* self, intptr_t index, int flag) {
  MenuData* m = D(self);
  logged("menuEnableOSItem", "EnableMenuItem",
         EnableMenuItem(m->handle, UINT(adjusted(self, int(index))), MF_BYPOSITION | (flag ? MF_ENABLED : MF_GRAYED)) !=
             -1);
}
void menuCheck(Obj* self, intptr_t index, int flag) {
  MenuData* m = D(self);
  logged("menuICheck", "CheckMenuItem",
         CheckMenuItem(m->handle, UINT(adjusted(self, int(index))), MF_BYPOSITION | (flag ? MF_CHECKED : MF_UNCHECKED)) !=
             0xFFFFFFFFu);
}

// The target decides the state: an object enables the item and receives its command, null greys
// it. For a hidden item only the record changes, and insertPopup applies it through itemFlags.
void menuEnableItem(Obj* self, intptr_t index, Obj* target) {
  if (!fixedOk(self, index)) return;
  MenuFixedItem& it = D(self)->fixedItems[size_t(index)];
  it.target = target;
  if (it.draw) it.draw->disabled = target ? 0 : 1;
  if (!it.hidden) menuOSEnable(self, index, target != nullptr);
}
intptr_t menuEnableSig(Obj* self, uint32_t sig, Obj* target) {
  intptr_t i = menuFindSig(self, sig);
  if (i < 0) return -1;
  menuEnableItem(self, i, target);
  return 0;
}
void menuEnableAll(Obj* self, int flag) {
  MenuData* m = D(self);
  for (size_t i = 0; i < m->fixedItems.size(); ++i)
    self->send("Iena"_fc, intptr_t(i), flag ? m->fixedItems[i].target : nullptr);
}

// Puts a changed item back into the Win32 menu, keeping its check mark.
void modifyItem(Obj* self, const char* op, int index, UINT flags, UINT_PTR idOrPopup, MenuDrawData* d) {
  MenuData* m = D(self);
  const UINT pos = UINT(adjusted(self, index));
  const UINT state = GetMenuState(m->handle, pos, MF_BYPOSITION);
  // ModifyMenu replaces the whole state, so the current check mark is read first and added to the
  // new flags. 0xFFFFFFFF means no such item and must not be read as flag bits.
  if (state != 0xFFFFFFFFu && (state & MF_CHECKED)) flags |= MF_CHECKED;
  logged(op, "ModifyMenu", ModifyMenuW(m->handle, pos, flags, idOrPopup, dataOf(d)) != 0);
}

void menuRename(Obj* self, intptr_t index, const TString* name) {
  if (!fixedOk(self, index) || !name) return;
  MenuFixedItem& it = D(self)->fixedItems[size_t(index)];
  if (!it.draw || it.draw->separator) return;
  // Goes through replacedCaption, so a new name without a tab keeps the present accelerator text.
  setCaption(it.draw, &it.accel, replacedCaption(it.draw->text, *name));
  if (!it.hidden) modifyItem(self, "menuISetName", int(index), itemFlags(it), itemIdOrPopup(it), it.draw);
}
intptr_t menuRenameSig(Obj* self, uint32_t sig, const TString* name) {
  intptr_t i = menuFindSig(self, sig);
  if (i < 0) return -1;
  menuRename(self, i, name);
  return 0;
}
void menuItemName(Obj* self, intptr_t index, TString* out) {
  if (fixedOk(self, index) && out && D(self)->fixedItems[size_t(index)].draw)
    *out = D(self)->fixedItems[size_t(index)].draw->text;
}

// arg is read according to op: a target object, a string to fill, a new name, or a flag. The
// result is 0 whether or not the item was found or the op known, so it tells the caller nothing.
intptr_t menuItemSend(Obj* self, uint32_t sig, uint32_t op, intptr_t arg) {
  intptr_t i = menuFindSig(self, sig);
  if (i < 0) return 0;
  switch (op) {
    case "Iena"_fc: menuEnableItem(self, i, FromWord<Obj*>(arg)); break;
    case "Inam"_fc: menuItemName(self, i, FromWord<TString*>(arg)); break;
    case "Iren"_fc: menuRename(self, i, FromWord<const TString*>(arg)); break;
    case "MChk"_fc: menuCheck(self, i, arg != 0); break;
    default: break;
  }
  return 0;
}

// ---- Sub-menus -------------------------------------------------------------------------------

bool insertPopup(Obj* self, int index, const char* op) {
  MenuFixedItem& it = D(self)->fixedItems[size_t(index)];
  const bool ok = InsertMenuW(D(self)->handle, UINT(adjusted(self, index)), itemFlags(it), itemIdOrPopup(it),
                              dataOf(it.draw)) != 0;
  logged(op, "InsertMenu", ok);
  return ok;
}

// Works in two stages: make sure there is an entry for sub, then make sure it is inserted and
// enabled. Calling it again for the same sub-menu reuses the entry and adds no second one.
void menuAddPopup(Obj* self, Obj* sub) {
  if (!sub || !IsKindOf(sub, gMenuClass)) {
    MENU_FAIL();
    return;
  }
  MenuData* m = D(self);
  int index = -1;
  for (size_t i = 0; i < m->fixedItems.size(); ++i)
    if (m->fixedItems[i].id == kMenuPopupId && m->fixedItems[i].target == sub) index = int(i);
  if (index < 0) {
    index = int(m->fixedItems.size());
    if (self == mainBar()) {
      // On the main bar a new sub-menu goes in front of the 'WIND' entry, which keeps that one to
      // the right of it.
      intptr_t w = menuFindSig(self, "WIND"_fc);
      if (w >= 0) index = int(w);
    }
    MenuFixedItem it;
    it.sig = uint32_t(sub->send("Muid"_fc));
    it.target = sub;
    it.id = kMenuPopupId;
    // Created hidden and disabled so that the steps below do the inserting and enabling in the
    // same way for a new entry and an old one.
    it.hidden = 1;
    it.draw = new MenuDrawData;
    it.draw->bar = (m->flags & kMenuBar) ? 1 : 0;
    it.draw->disabled = 1;
    TString title;
    sub->send("Mnam"_fc, &title);
    setCaption(it.draw, &it.accel, title);
    m->fixedItems.insert(m->fixedItems.begin() + index, it);
  }
  // Taken again from the vector, since the insertion above may have moved its storage.
  MenuFixedItem& it = m->fixedItems[size_t(index)];
  if (it.hidden) {
    if (!insertPopup(self, index, "menuAddPopup")) MENU_FAIL();
    it.hidden = 0;
    if (self == mainBar()) redrawBar();
  }
  if (it.draw->disabled) {
    it.draw->disabled = 0;
    menuOSEnable(self, index, 1);
  }
}

// Drops the entry but leaves sub itself alone: RemoveMenu detaches a sub-menu without destroying
// it. Returns -1 when sub has no entry here.
intptr_t menuRemovePopup(Obj* self, Obj* sub) {
  MenuData* m = D(self);
  for (size_t i = 0; i < m->fixedItems.size(); ++i) {
    MenuFixedItem& it = m->fixedItems[i];
    if (it.id != kMenuPopupId || it.target != sub) continue;
    if (!it.hidden) {
      logged("menuRemovePopup", "RemoveMenu",
             RemoveMenu(m->handle, UINT(adjusted(self, int(i))), MF_BYPOSITION) != 0);
      if (isFrameBar(self)) redrawBar();
    }
    delete it.draw;
    m->fixedItems.erase(m->fixedItems.begin() + intptr_t(i));
    return 0;
  }
  return -1;
}

Obj* menuOfHandle(HMENU h) {
  for (int i = 0; i < menus().Count(); ++i)
    if (Obj* m = menuAt(i); m && D(m)->handle == h) return m;
  return nullptr;
}

// self is the sub-menu; the entry that changes belongs to whichever bar the frame has now. The
// entry stays in the bar's vector while hidden, so showing it again restores its old place and
// caption.
void menuShow(Obj* self, int show) {
  Obj* frame = frameObj();
  if (!frame) return;
  HWND fh = hwndOf(frame);
  Obj* bar = fh ? menuOfHandle(GetMenu(fh)) : nullptr;
  if (!bar) return;
  MenuData* b = D(bar);
  for (size_t i = 0; i < b->fixedItems.size(); ++i) {
    MenuFixedItem& it = b->fixedItems[i];
    if (it.target != self) continue;
    if (show && it.hidden) {
      it.hidden = 0;
      if (!insertPopup(bar, int(i), "menuShow")) {
        // Put back on failure, so that the flag matches the Win32 menu and adjusted() stays right
        // for the items after it.
        it.hidden = 1;
        return;
      }
    } else if (!show && !it.hidden) {
      logged("menuShow", "RemoveMenu", RemoveMenu(b->handle, UINT(adjusted(bar, int(i))), MF_BYPOSITION) != 0);
      it.hidden = 1;
    } else {
      // Already in the requested state, so there is nothing to redraw.
      return;
    }
    frame->send("WDMe"_fc, 0);
    return;
  }
}

// ---- Default item and context menus ------------------------------------------------------------

void menuSetDefault(Obj* self, intptr_t a) {
  MenuData* m = D(self);
  m->defaultItem = int32_t(a);
  intptr_t pos = menuFindSig(self, uint32_t(a));
  // A value that matches no signature is a list index, and any negative one selects position 0.
  // With 5 fixed items, a value of 2 gives position 7, the third list item.
  if (pos < 0) pos = a < 0 ? 0 : intptr_t(m->fixedItems.size()) + a;
  SetMenuDefaultItem(m->handle, UINT(pos), 1);
}
intptr_t menuGetDefault(Obj* self) {
  const UINT p = GetMenuDefaultItem(D(self)->handle, 1, 0);
  return p == 0xFFFFFFFFu ? -1 : intptr_t(p);
}

// Shows the menu at a point given in item's coordinates, waits for the choice and runs it before
// returning. Closing the menu without a choice returns 0.
intptr_t menuPopup(Obj* self, int x, int y, Obj* item, uint32_t flags) {
  if (!item) {
    MENU_FAIL();
    return 0;
  }
  // Applied anew each time, because adding or removing items since the last call can move the
  // position that the stored value stands for.
  menuSetDefault(self, D(self)->defaultItem);
  Obj* window = FromWord<Obj*>(item->send("igwd"_fc));
  TPoint p{x, y};
  if (window) window->send("GbPt"_fc, &p);
  // TPM_RETURNCMD makes the call return the chosen identifier and post no WM_COMMAND, so the
  // command runs once, through MenuExec below.
  const int id = TrackPopupMenu(D(self)->handle, TPM_RETURNCMD | TPM_RIGHTBUTTON, p.x, p.y, 0, hwndOf(window), nullptr);
  return id ? MenuExec(id, flags) : 0;
}

// ---- Commands ----------------------------------------------------------------------------------

bool sameAccel(const Accel& a, const Accel& b) { return a.key && a.key == b.key && a.flags == b.flags; }

// Searches fixed items in order, descending into sub-menus as it meets them, then the list items.
// The result is the menu that owns the match, which may be a sub-menu, and index counts within
// that menu. With 4 fixed items, list item 2 is reported as 6.
intptr_t menuAccelSearch(Obj* self, const Accel* acc, intptr_t* index) {
  MenuData* m = D(self);
  if (index) *index = -1;
  if (!acc) return 0;
  for (size_t i = 0; i < m->fixedItems.size(); ++i) {
    const MenuFixedItem& it = m->fixedItems[i];
    if (it.id == kMenuPopupId && it.target) {
      if (intptr_t found = it.target->send("MASe"_fc, acc, index)) return found;
    } else if (sameAccel(it.accel, *acc)) {
      if (index) *index = intptr_t(i);
      return ToWord(self);
    }
  }
  for (size_t c = 0; c < m->listItems.size(); ++c)
    if (sameAccel(m->listItems[c].accel, *acc)) {
      if (index) *index = intptr_t(m->fixedItems.size() + c);
      return ToWord(self);
    }
  // Sub-menus write to the same index, so it is set back to -1 for a miss.
  if (index) *index = -1;
  return 0;
}

// Takes the combined index used by the searches and returns 1 when a command was sent. Fixed items
// go to their own target, list items all to listTarget.
intptr_t menuExecIndex(Obj* self, intptr_t index, uint32_t flags) {
  MenuData* m = D(self);
  const intptr_t fixed = intptr_t(m->fixedItems.size());
  if (index >= 0 && index < fixed) {
    const MenuFixedItem& it = m->fixedItems[size_t(index)];
    if (!it.target || (it.draw && it.draw->disabled) || it.id == kMenuPopupId || it.id == kMenuSeparatorId) return 0;
    // Target and signature are copied first: the command may change this menu, and the item
    // reference would then dangle.
    Obj* target = it.target;
    const uint32_t sig = it.sig;
    // A target that has a method named by the signature gets it directly; otherwise 'Mlst' carries
    // the signature as an argument.
    if (target->send("LkUp"_fc, sig)) target->send(sig, sig, index, flags);
    else target->send("Mlst"_fc, sig, index, flags);
    return 1;
  }
  if (index >= fixed && index < fixed + intptr_t(m->listItems.size())) {
    if (!m->listTarget) return 0;
    // The list sends the menu's own signature and a position counted from the first list item:
    // with 4 fixed items, index 6 arrives as 2.
    m->listTarget->send("Mlst"_fc, m->sig, index - fixed, flags);
    return 1;
  }
  MENU_FAIL();
  return 0;
}

// ---- List items --------------------------------------------------------------------------------

intptr_t menuListInsert(Obj* self, const TString* caption, int col, int id) {
  MenuData* m = D(self);
  TString text = caption ? *caption : TString(u" ");
  int at = col & ~0x8000;
  // Bit 0x8000 asks for sorted placement: the item goes before the first caption that compares
  // greater, so equal captions keep their order of arrival. Adding "B" to "A", "C" gives position
  // 1.
  if (col & 0x8000) {
    at = int(m->listItems.size());
    for (size_t i = 0; i < m->listItems.size(); ++i)
      if (m->listItems[i].draw->text.Compare(text, 1) > 0) {
        at = int(i);
        break;
      }
  }
  // A position outside the list means the end.
  if (at < 0 || size_t(at) > m->listItems.size()) at = int(m->listItems.size());
  MenuListItem l;
  // Passing 0 asks for a fresh identifier; a caller's own value is taken without checking whether
  // it is in use.
  l.id = id ? int16_t(id) : newId();
  l.draw = new MenuDrawData;
  l.draw->bar = (m->flags & kMenuBar) ? 1 : 0;
  l.draw->disabled = 1;
  l.draw->text = text;
  l.draw->mnemonic = mnemonicOf(text, &l.draw->shown);
  m->listItems.insert(m->listItems.begin() + at, l);
  // The item was copied into the vector, so the later steps work on the stored one; they share the
  // same draw record.
  MenuListItem& in = m->listItems[size_t(at)];
  logged("menuLAdd", "InsertMenu",
         InsertMenuW(m->handle, UINT(adjusted(self, int(m->fixedItems.size()) + at)),
                     MF_BYPOSITION | MF_OWNERDRAW | MF_GRAYED, UINT_PTR(uint16_t(in.id)), dataOf(in.draw)) != 0);
  setCaption(in.draw, &in.accel, in.draw->text);
  return at;
}
intptr_t menuListAdd(Obj* self, const TString* caption, int col) { return menuListInsert(self, caption, col, 0); }

void menuListAppend(Obj* self, const TString* list) {
  MenuData* m = D(self);
  std::u16string text = list && list->Length() ? list->Str() : std::u16string(u" ");
  size_t start = 0;
  // Unlike addFixed, blank lines count: "A\n" adds two items, the second with an empty caption.
  // The loop allows start to equal the size for that last empty piece. A null or empty list adds
  // one item captioned with a space.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    MenuListItem l;
    l.id = newId();
    l.draw = new MenuDrawData;
    l.draw->bar = (m->flags & kMenuBar) ? 1 : 0;
    l.draw->disabled = 1;
    l.draw->text = TString(text.substr(start, end - start));
    l.draw->mnemonic = mnemonicOf(l.draw->text, &l.draw->shown);
    m->listItems.push_back(l);
    MenuListItem& in = m->listItems.back();
    // List items are the last ones in the menu, so appending needs no position from adjusted().
    logged("menuLAppend", "AppendMenu",
           AppendMenuW(m->handle, MF_OWNERDRAW | MF_GRAYED, UINT_PTR(uint16_t(in.id)), dataOf(in.draw)) != 0);
    setCaption(in.draw, &in.accel, in.draw->text);
    if (end == text.size()) break;
    start = end + 1;
  }
}

void menuListDelete(Obj* self, intptr_t col) {
  if (!listOk(self, col)) return;
  MenuData* m = D(self);
  logged("menuLDelete", "RemoveMenu",
         RemoveMenu(m->handle, UINT(adjusted(self, int(m->fixedItems.size() + size_t(col)))), MF_BYPOSITION) != 0);
  delete m->listItems[size_t(col)].draw;
  m->listItems.erase(m->listItems.begin() + col);
}

void menuListReset(Obj* self) {
  MenuData* m = D(self);
  const int from = adjusted(self, int(m->fixedItems.size()));
  const int count = GetMenuItemCount(m->handle);
  logged("menuLReset", "GetMenuItemCount", count != -1);
  // Removes by Win32 position from the bottom up to the first one after the fixed items. A failed
  // count of -1 skips the loop, while the records below are still freed.
  for (int p = count - 1; p >= from && p >= 0; --p)
    logged("menuLReset", "RemoveMenu", RemoveMenu(m->handle, UINT(p), MF_BYPOSITION) != 0);
  for (MenuListItem& l : m->listItems) delete l.draw;
  m->listItems.clear();
}

void menuListEnable(Obj* self, intptr_t col, int flag) {
  MenuData* m = D(self);
  const intptr_t fixed = intptr_t(m->fixedItems.size());
  // A column of -1 stands for the whole list and so must be handled before listOk, which would
  // reject it.
  if (col == -1) {
    for (size_t c = 0; c < m->listItems.size(); ++c) {
      m->listItems[c].draw->disabled = flag ? 0 : 1;
      menuOSEnable(self, fixed + intptr_t(c), flag);
    }
    return;
  }
  if (!listOk(self, col)) return;
  m->listItems[size_t(col)].draw->disabled = flag ? 0 : 1;
  menuOSEnable(self, fixed + col, flag);
}
void menuListCheck(Obj* self, intptr_t col, int flag) {
  if (listOk(self, col)) menuCheck(self, intptr_t(D(self)->fixedItems.size()) + col, flag);
}
void menuListCheckAll(Obj* self, int flag) {
  MenuData* m = D(self);
  const int count = GetMenuItemCount(m->handle);
  logged("menuLUncheckAll", "GetMenuItemCount", count != -1);
  for (int i = int(m->fixedItems.size()); i < count; ++i) menuCheck(self, i, flag);
}
intptr_t menuListCount(Obj* self) { return intptr_t(D(self)->listItems.size()); }
// The caller's array must hold as many entries as menuListCount returns.
void menuListIds(Obj* self, int32_t* out) {
  if (!out) return;
  const auto& l = D(self)->listItems;
  for (size_t i = 0; i < l.size(); ++i) out[i] = l[i].id;
}
void menuListName(Obj* self, intptr_t col, TString* out) {
  if (listOk(self, col) && out) *out = D(self)->listItems[size_t(col)].draw->text;
}
void menuListRename(Obj* self, intptr_t col, const TString* name) {
  if (!listOk(self, col) || !name) return;
  MenuData* m = D(self);
  MenuListItem& l = m->listItems[size_t(col)];
  setCaption(l.draw, &l.accel, replacedCaption(l.draw->text, *name));
  modifyItem(self, "menuLSetName", int(m->fixedItems.size() + size_t(col)),
             MF_BYPOSITION | MF_OWNERDRAW | (l.draw->disabled ? MF_GRAYED : 0), UINT_PTR(uint16_t(l.id)), l.draw);
}
// Compares whole stored captions, including any '&' marker and the accelerator text as
// MenuCaptionAccel rewrote it.
intptr_t menuListFind(Obj* self, const TString* text) {
  if (!text) return -1;
  const auto& l = D(self)->listItems;
  for (size_t i = 0; i < l.size(); ++i)
    if (l[i].draw->text == *text) return intptr_t(i);
  return -1;
}

// ---- The monitor ---------------------------------------------------------------------------------

intptr_t mmonFindSig(Obj*, uint32_t sig, int16_t* index) {
  for (int i = 0; i < menus().Count(); ++i) {
    Obj* m = menuAt(i);
    if (!m) {
      MENU_FAIL();
      continue;
    }
    if (D(m)->sig == sig) {
      if (index) *index = -1;
      return ToWord(m);
    }
    intptr_t at = menuFindSig(m, sig);
    if (at >= 0) {
      if (index) *index = int16_t(at);
      return ToWord(m);
    }
  }
  return 0;
}
intptr_t mmonFindHandle(Obj*, HMENU h) { return ToWord(menuOfHandle(h)); }
// Gives back the combined index that menuExecIndex takes: with 4 fixed items, the first list item
// is 4.
intptr_t mmonFindId(Obj*, int id, int32_t* index) {
  if (index) *index = -1;
  for (int i = 0; i < menus().Count(); ++i) {
    Obj* m = menuAt(i);
    if (!m) continue;
    const MenuData* d = D(m);
    for (size_t k = 0; k < d->fixedItems.size(); ++k)
      if (d->fixedItems[k].id == id) {
        if (index) *index = int32_t(k);
        return ToWord(m);
      }
    for (size_t k = 0; k < d->listItems.size(); ++k)
      if (d->listItems[k].id == id) {
        if (index) *index = int32_t(d->fixedItems.size() + k);
        return ToWord(m);
      }
  }
  return 0;
}
// Acts on every live menu with such an item, one item per menu, and returns how many there were. A
// null target greys them.
intptr_t mmonEnableSig(Obj*, uint32_t sig, Obj* target) {
  intptr_t n = 0;
  for (int i = 0; i < menus().Count(); ++i) {
    Obj* m = menuAt(i);
    if (!m) continue;
    intptr_t at = menuFindSig(m, sig);
    if (at < 0) continue;
    m->send("Iena"_fc, at, target);
    ++n;
    if (D(m)->sig == "MBAR"_fc) redrawBar();
  }
  return n;
}

void mmonClassStarted(Obj*) {
  Obj* m = FromWord<Obj*>(gMMonClass->send("New "_fc));
  TMonitor& lock = MenuModuleLock();
  lock.Enter();
  Obj* old = gMenuMonitor;
  gMenuMonitor = m;
  lock.Exit();
  // The swap is done under the lock, but the old monitor is disposed of after releasing it, so no
  // message is sent while the lock is held.
  if (old) old->send("Dspo"_fc);
}
void mmonClassReclaim(Obj*) {
  TMonitor& lock = MenuModuleLock();
  lock.Enter();
  Obj* m = gMenuMonitor;
  gMenuMonitor = nullptr;
  lock.Exit();
  if (m) m->send("Dspo"_fc);
}

// ---- Menu class level ------------------------------------------------------------------------------

intptr_t classFindSig(Obj*, uint32_t sig, int16_t* index) {
  Obj* mon = MenuMonitor();
  return mon ? mon->send("MISS"_fc, sig, index) : 0;
}
intptr_t classFindHandle(Obj*, HMENU h) {
  Obj* mon = MenuMonitor();
  return mon ? mon->send("MIHS"_fc, h) : 0;
}
intptr_t classExec(Obj*, int id, uint32_t flags) {
  Obj* mon = MenuMonitor();
  // Many items share the popup and separator identifiers, so a lookup by either would find an
  // arbitrary one.
  if (!mon || id == kMenuSeparatorId || id == kMenuPopupId) return 0;
  int32_t index = -1;
  Obj* m = FromWord<Obj*>(mon->send("mIIS"_fc, id, &index));
  if (!m) return 0;
  m->send("MXIx"_fc, intptr_t(index), flags);
  // Reports that a menu holds the identifier, even when the item was disabled or had no target and
  // nothing was sent.
  return 1;
}
intptr_t classSendSig(Obj* self, uint32_t sig, uint32_t op, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                      intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  int16_t index = -1;
  Obj* m = FromWord<Obj*>(classFindSig(self, sig, &index));
  if (!m) return 0;
  // A signature belonging to the menu sends op straight to it; an item's signature goes through
  // 'mISd', which finds the item again and uses only the first argument.
  if (D(m)->sig == sig) return m->send(op, a1, a2, a3, a4, a5, a6, a7, a8);
  return m->send("mISd"_fc, sig, op, a1, a2, a3, a4, a5, a6, a7, a8);
}
void classFix(Obj* self, HMENU h) {
  Obj* m = FromWord<Obj*>(classFindHandle(self, h));
  if (m) TransBlock("PMNy"_fc, "MFix"_fc, m);
}
// Answers WM_MENUCHAR, since Windows cannot find mnemonics in owner-drawn items by itself. Returns
// 0 when nothing matches, leaving result unset.
intptr_t classMenuChar(Obj* self, HMENU h, uint32_t flags, int ch, LRESULT* result) {
  if (flags & MF_SYSMENU) return 0;
  Obj* m = FromWord<Obj*>(classFindHandle(self, h));
  // Items without a mnemonic store 0, so a zero character has to be refused or it would match
  // them.
  if (!m || !ch) return 0;
  const uint32_t c = lowerChar(char16_t(ch));
  MenuData* d = D(m);
  int index = -1;
  for (size_t i = 0; i < d->fixedItems.size() && index < 0; ++i) {
    const MenuFixedItem& it = d->fixedItems[i];
    if (!it.hidden && it.draw && it.draw->mnemonic == c) index = int(i);
  }
  for (size_t k = 0; k < d->listItems.size() && index < 0; ++k)
    if (d->listItems[k].draw->mnemonic == c) index = int(d->fixedItems.size() + k);
  if (index < 0) return 0;
  // The low word is the Win32 position and the high word is 2, MNC_EXECUTE, which tells Windows to
  // choose that item. Position 3 gives 0x20003.
  if (result) *result = LRESULT(MAKELPARAM(adjusted(m, index), 2));
  return 1;
}

// Binds each four-character message to its handler. The sends elsewhere in this code rely on these
// names and argument orders, so a changed handler signature needs its senders changed too.
// ModDefineClass entries are answered by the class and work without a menu instance.
void MenuClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<menuSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<menuDispose>);
  ModDefine(c, "Muid"_fc, Hnd<menuSig>);
  ModDefine(c, "Ighn"_fc, Hnd<menuHandle>);
  ModDefine(c, "Mnam"_fc, Hnd<menuGetName>);
  ModDefine(c, "Msnm"_fc, Hnd<menuSetName>);
  ModDefine(c, "Mstl"_fc, Hnd<menuSetListTarget>);
  ModDefine(c, "Mafx"_fc, Hnd<menuAddFixed>);
  ModDefine(c, "Mafy"_fc, Hnd<menuAddFixedIds>);
  ModDefine(c, "Mrfx"_fc, Hnd<menuRemoveFixed>);
  ModDefine(c, "Mrfs"_fc, Hnd<menuRemoveFixedSig>);
  ModDefine(c, "Mapo"_fc, Hnd<menuAddPopup>);
  ModDefine(c, "Mrpo"_fc, Hnd<menuRemovePopup>);
  ModDefine(c, "MShw"_fc, Hnd<menuShow>);
  ModDefine(c, "Mnab"_fc, Hnd<menuEnableAll>);
  ModDefine(c, "MDef"_fc, Hnd<menuSetDefault>);
  ModDefine(c, "MGDf"_fc, Hnd<menuGetDefault>);
  ModDefine(c, "MPop"_fc, Hnd<menuPopup>);
  ModDefine(c, "MASe"_fc, Hnd<menuAccelSearch>);
  ModDefine(c, "MXIx"_fc, Hnd<menuExecIndex>);
  ModDefine(c, "mILS"_fc, Hnd<menuFindSig>);
  ModDefine(c, "mISd"_fc, Hnd<menuItemSend>);
  ModDefine(c, "Iena"_fc, Hnd<menuEnableItem>);
  ModDefine(c, "Iens"_fc, Hnd<menuEnableSig>);
  ModDefine(c, "Iren"_fc, Hnd<menuRename>);
  ModDefine(c, "Ires"_fc, Hnd<menuRenameSig>);
  ModDefine(c, "Inam"_fc, Hnd<menuItemName>);
  ModDefine(c, "MChk"_fc, Hnd<menuCheck>);
  ModDefine(c, "mOSm"_fc, Hnd<menuOSEnable>);
  ModDefine(c, "Ladd"_fc, Hnd<menuListAdd>);
  ModDefine(c, "Lawi"_fc, Hnd<menuListInsert>);
  ModDefine(c, "Lapp"_fc, Hnd<menuListAppend>);
  ModDefine(c, "Ldel"_fc, Hnd<menuListDelete>);
  ModDefine(c, "Lrst"_fc, Hnd<menuListReset>);
  ModDefine(c, "Lnbl"_fc, Hnd<menuListEnable>);
  ModDefine(c, "Lchk"_fc, Hnd<menuListCheck>);
  ModDefine(c, "LckA"_fc, Hnd<menuListCheckAll>);
  ModDefine(c, "Lcnt"_fc, Hnd<menuListCount>);
  ModDefine(c, "Lgid"_fc, Hnd<menuListIds>);
  ModDefine(c, "Lnam"_fc, Hnd<menuListName>);
  ModDefine(c, "Lren"_fc, Hnd<menuListRename>);
  ModDefine(c, "Lfnd"_fc, Hnd<menuListFind>);
  ModDefineClass(c, "MISS"_fc, Hnd<classFindSig>);
  ModDefineClass(c, "MIHS"_fc, Hnd<classFindHandle>);
  ModDefineClass(c, "MExe"_fc, Hnd<classExec>);
  ModDefineClass(c, "mStS"_fc, Hnd<classSendSig>);
  ModDefineClass(c, "MFix"_fc, Hnd<classFix>);
  ModDefineClass(c, "MChr"_fc, Hnd<classMenuChar>);
  MenuDrawDefine(c);
}

void MenuBootProc(Obj* boot, ClassData* parent) {
  // The size reserves the slice in which menuSetup constructs MenuData.
  ModBootClass(boot, parent, "@mnu"_fc, 1, sizeof(MenuData), MenuClassBuild, &gMenuClass);
}
Obj* gMenuBoot = MakeBoot("@ ui"_fc, MenuBootProc);

// The monitor has no data of its own, hence the size 0 at registration; its methods all work on
// the shared menu list.
void mMonClassBuild(ClassData* c) {
  ModDefine(c, "MISS"_fc, Hnd<mmonFindSig>);
  ModDefine(c, "MIHS"_fc, Hnd<mmonFindHandle>);
  ModDefine(c, "mIIS"_fc, Hnd<mmonFindId>);
  ModDefine(c, "mESg"_fc, Hnd<mmonEnableSig>);
  ModDefineClass(c, "MKfS"_fc, Hnd<mmonClassStarted>);
  ModDefineClass(c, "Recm"_fc, Hnd<mmonClassReclaim>);
  c->send("poAd"_fc, "Main"_fc);
  c->send("poAd"_fc, "PKfS"_fc);
}

void mMonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@mmo"_fc, 1, 0, mMonClassBuild, &gMMonClass);
}
Obj* gMMonBoot = MakeBoot("@ ui"_fc, mMonBootProc);

}  // namespace

// Depends on gMenuClass, so it can be used only once the class has been registered.
MenuData* MenuDataOf(ModuleData* menu) { return SliceOf<MenuData>(menu, gMenuClass); }

// Null until the monitor class has started and again after it is reclaimed, which is why the
// callers test the result.
ModuleData* MenuMonitor() {
  TMonitor& lock = MenuModuleLock();
  lock.Enter();
  Obj* m = gMenuMonitor;
  lock.Exit();
  return m;
}

void MenuEnable(uint32_t sig, ModuleData* target) {
  if (Obj* mon = MenuMonitor()) mon->send("mESg"_fc, sig, target);
}

// Returns 0 if the menu class does not exist yet, the same answer as for an identifier that no
// menu holds.
intptr_t MenuExec(int id, uint32_t flags) { return gMenuClass ? gMenuClass->send("MExe"_fc, id, flags) : 0; }

void LocEnable(int location, ModuleData* object) { TransBlock("LcHk"_fc, "LcEH"_fc, location, object); }

// Marks the generator as seeded so that newId does not seed it from the clock; the same seed then
// repeats the same sequence of draws.
void MenuTestSeed(unsigned seed) {
  srand(seed);
  gSeeded = true;
}
