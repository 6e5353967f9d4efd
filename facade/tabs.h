// A tabbed pane: a row of tabs 25 pixels high along the top edge and a framed content area
// below. Each tab is an item; choosing one asks the owner ('TsSw') and tells it ('TsSe'),
// and the owner shows the matching page. User-interface thread only; nothing is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

constexpr int32_t kTabsMaxEntries = 20;
constexpr int32_t kTabsStripHeight = 25;

// One tab as the caller describes it.
struct TabsEntry {
  TString label;
  int32_t key = 0;  // mnemonic key code
};

// The caller's description of the tabs, copied whole by 'Setu'.
struct TabsSpec {
  int16_t count = 0;             // entries used, at most kTabsMaxEntries
  ModuleData* owner = nullptr;   // asked 'TsSw', told 'TsSe' and 'TsRz'
  int32_t keepWidths = 0;        // non-zero: every tab keeps its natural width
  int32_t spread = 0;            // non-zero: equal widths filling the strip, strip centred
  TabsEntry entries[kTabsMaxEntries];
};

// The Tabs slice. User-interface thread only.
struct TabsData {
  int32_t count = 0;
  ModuleData** tabs = nullptr;      // owned array of the TabsIndex items, in order
  ModuleData* filler = nullptr;     // fills the strip after the last tab; made at the first layout
  ModuleData* current = nullptr;    // the current tab, or null
  TRect* minMax = nullptr;          // owned copy of the setup rectangle, or null
  TRect* best = nullptr;            // owned, or null
  TabsSpec spec;
};

// The TabsIndex slice. User-interface thread only.
struct TabsIndexData {
  TString* label = nullptr;  // owned
  int32_t selected = 0;      // 1 for the current tab
  int32_t tracking = 0;      // the left button went down on it
  int32_t pressed = 0;       // tracking and the pointer inside
  int32_t naturalWidth = 0;  // label width in draw style 38, plus 32
  int32_t width = 0;
  ModuleData* tabs = nullptr;  // the owning Tabs
  int32_t key = 0;
};

// The classes ('@tsp', '@tsI'), once built; null before.
extern ClassData* gTabsClass;
extern ClassData* gTabsIndexClass;
TabsData* TabsDataOf(ModuleData* tabs);
TabsIndexData* TabsIndexDataOf(ModuleData* tab);

// ---- Selectors -----------------------------------------------------------------------------
// Tabs: 'Setu'(parent, TRect* min-max or 0, const TabsSpec*)   'PDsP' 'Dspo'
//  'TsIP'(position, const TabsEntry*) -> the new tab (-1 or past the end: appended)
//  'TsDP'(index)          removes a tab; a removed current tab hands over to a neighbour
//  'TGix'(index) -> 1 when that tab is (or already was) current, 0 when refused
//  'TsGC'(TRect*) content rectangle   'TsEC'(graf) erases it
//  'ISRt' 'IErB'(graf, rgn) 'IUpd'(graf, rgn) 'IGMM'(TRect*) 'IBRt'(TRect*, ...) 'IAdB'(TRect*)
// TabsIndex: 'Setu'(parent, const TabsEntry*, tabs) 'Dspo' 'SGet'(TString*)
//  'tsMS'(set, value) -> width   'ICDw' 'IMMv' 'ICUp' 'ICCp' 'IKVt' 'ICBK'
//  'IOpA'(flags, key) -> 1 when a tab was chosen   'IUpd'(graf, rgn)
// The owner hears 'TsSw'(index) -> 0 refuses, 'TsSe'(new index, old index or -1), 'TsRz'.
