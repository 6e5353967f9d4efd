// List menus ('@pmu', a Menu): list items that mirror elements of a keyed store (the
// descendants of one provider, or a list the owner supplies), rebuilt on the store's
// notices with each surviving element's command identifier kept. User-interface thread only.
#pragma once

#include <cstdint>

#include "facade/menu.h"

// The set-up record, the fifth word of 'Setu'. Filled by the caller.
struct PmnuSetup {
  ModuleData* owner = nullptr;  // answers 'PmGL', 'PmGN', 'PmFt' and hears 'PmSt'
  ModuleData* store = nullptr;  // the keyed store, or null
  int32_t ignored = 0;
  int32_t nameKind = 0;   // kind of name asked of the provider ('PGNm') and the owner ('PmGN')
  int32_t listFlags = 0;  // sort kind of the list; the name kind is ORed in
  int32_t root = 0;       // DL refnum whose descendants are listed (0: none)
  int32_t listArg1 = 0;   // mask and value of the provider's deep list ('PoDL')
  int32_t listArg2 = 0;
};

// The Pmnu slice. User-interface thread only.
struct PmnuData {
  int32_t defaultKey = 0;       // the last 'MDef' argument
  TDict* indexByRef = nullptr;  // owned: element refnum -> list index + 1
  ModuleData* owner = nullptr;
  ModuleData* store = nullptr;
  ModuleData* provider = nullptr;  // the store's 'PRO1' module; null without a store
  int32_t nameKind = 0;
  int32_t listFlags = 0;
  int32_t root = 0;
  int32_t listArg1 = 0;
  int32_t listArg2 = 0;
};

// Provider attribute bit of elements that are never listed.
constexpr uint32_t kPmnuHidden = 0x4;

// The class, once built; null before.
extern ClassData* gPmnuClass;
PmnuData* PmnuDataOf(ModuleData* menu);

// ---- Selectors --------------------------------------------------------------------------
// 'Setu'(sig, group, TString* title or 0, menu flags, PmnuSetup*)  joins the provider's pool
// 'Mafx'(TString* list, replace) -> fixed count; the new fixed items are enabled with the
//        menu itself as target
// 'MXIx'(index, flags) -> 1 executed, 0 not: a list item or a fixed item targeting the menu
//        reaches the owner as 'PmSt'
// 'MDef'(refnum, fixed-item sig or 0)  the default item; an element not listed: the first
// 'PmFU'  rebuilds the list items
// 'PmGL'(menu, root, RNList*, flags) -> 0  fills the element list (owner first, then provider)
// 'PoXA' 'PoXD' 'PoXM' 'PoXT'  store notices: rebuild, then restore the default
// Asked of the owner: 'PmGL'(menu, root, RNList*, flags) -> nonzero when it filled the list;
//  'PmGN'(menu, refnum, TString* out, name kind); 'PmFt'(menu, refnum, TString* caption) ->
//  below 0 grey, 0 enable, 1 or more leave out; 'PmSt'(menu, key, TString* caption, list
//  index or -1, flags) the user's choice.
