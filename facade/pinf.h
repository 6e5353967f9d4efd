// Information windows: the pane ('@PIN', a Pane) of a small MDI child that shows a text about
// one object (its subject) under a tool bar, sizes itself to the text, prints it and closes
// when its subject goes away. Subclasses give the title, the text and the help id, and
// limit how many may be open. User-interface thread only.
#pragma once

#include <cstdint>

#include "facade/items.h"

// Resources: the pane's layout template and the window's icon.
constexpr int32_t kPinfLayout = 18810;
constexpr int32_t kPinfIcon = 20863;
// Window flags of an information window: caption, system menu, closable and movable.
constexpr uint32_t kPinfWindowFlags = 0xC80006;
// Close reasons with this bit close the other windows showing the same subject.
constexpr intptr_t kPinfCloseSiblings = 0x100;
// Words of 'PINw' after the subject that reach the subclass ('PIFW' carries the first 8,
// 'PIGW' all 9) and the pane's set-up (the first 4).
constexpr int kPinfArgs = 9;

// The Pinf slice. User-interface thread only.
struct PinfData {
  ModuleData* textItem = nullptr;  // StaticText with the information text
  ModuleData* toolBar = nullptr;
  ModuleData* groupBox = nullptr;
  ModuleData* subject = nullptr;  // null once the window is closing
  uint32_t classSig = 0;           // sig of the subclass that opened the window
};

// The class, once built; null before.
extern ClassData* gPinfClass;
PinfData* PinfDataOf(ModuleData* pane);
// Information windows of the subclass with sig now open (between 'Setu' and 'Dspo').
int32_t PinfOpenCount(uint32_t sig);

// ---- Selectors --------------------------------------------------------------------------
// Class level, sent to a subclass: 'PINw'(subject, up to 9 words) -> the window, 0 when none
//  was opened (refused by 'PICM' or failed); 'PICl'(subject, class sig) closes every window
//  of that class showing the subject.
// Instance: 'Setu'(owner, subject, class sig) 'Dspo' 'WDHk'(window, flags) 'PIRc' recompute
//  text and size; 'IVat'(active) binds 'Prnt'; 'Prnt' -> TPrint's answer; 'PrBH'(job, index,
//  int32_t*) -> 1 for block 0; 'PrPR'(job, index, TRect*) -> 0; 'IWCl'(reason) -> 0;
//  'clwd'(subject); 'DWrn'(object); 'PIFW'(subject, ModuleData** out, ...) the default
//  answer: this window when it shows the subject.
// Answered by subclasses: class 'PIGW'(TString* title, 9 words); class 'PICM'(open count) ->
//  nonzero refuses; 'PIGN'(TString* text); 'PIGF'(TString* sample line); 'PIGH' -> help id
//  (also asked of the subject).
