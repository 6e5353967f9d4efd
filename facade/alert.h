// Alerts and queries: footing's Alertf, Queryf and AlertParse answered by modal MDI child
// windows while the user-interface thread runs. The Alert pane ('@Alr') carries one request
// (AlertVars) from the asking thread to its window; the Alt item ('@Alt') lays out and runs
// the window's content. Every object lives on the user-interface thread; a request lives on
// the stack of the thread that asked, which waits for the answer.
#pragma once

#include <cstdint>

#include "facade/items.h"

// ---- Request flags (AlertVars::flags, the callers' flag word) ---------------------------
constexpr uint32_t afButtons = 0xF;        // number of buttons, 1 to 5
constexpr uint32_t afDefault = 0xF0;       // number of the default button, 1 to 5
constexpr uint32_t afButtonSet = 0xF00;    // 0x000 OK; 0x100 Save/Don't Save; 0x200 Yes/No; 0x300 + to All
constexpr uint32_t afStop = 0x2000;        // the cancel button reads Stop
constexpr uint32_t afDanger = 0x4000;      // blinking icon, no confirming double click
constexpr uint32_t afList = 0x10000;       // choices shown in a list
constexpr uint32_t afMultiple = 0x20000;   // several choices may be made
constexpr uint32_t afEmptyOk = 0x40000;    // an empty text may be confirmed
constexpr uint32_t afPassword = 0x80000;   // password field with a caps-lock notice
constexpr uint32_t afTimeout = 0x100000;   // closes by itself after 'DTmO' seconds
constexpr uint32_t afRecurse = 0x200000;   // takes input inside nested message loops

// ---- Results ----------------------------------------------------------------------------
constexpr int kAlertButton1 = -1203;  // OK, Yes, Save; a confirming double click
constexpr int kAlertButton2 = -1202;  // No, Don't Save
constexpr int kAlertCancel = -1201;   // Cancel, Stop, Escape
constexpr int kAlertTimedOut = -1204;
constexpr int kAlertButton4 = -1205;  // Yes to All
constexpr int kAlertButton5 = -1206;  // No to All

// ---- Resources ----------------------------------------------------------------------------
constexpr int kAlertTextGroup = 16901;  // button captions
constexpr int kCapsTextGroup = 18452;   // 'ClOn', 'ClOf'
constexpr int32_t kAlertIconNote = 16001, kAlertIconStop = 16002, kAlertIconQuestion = 16003;
constexpr int32_t kAlertIconDanger = 20531;  // the danger icon's second image
// Window flags of an alert window: caption style, modal, movable.
constexpr uint32_t kAlertWindowFlags = 0xC00005;

// One request, from the hook to the window and the answers back.
struct AlertVars {
  int32_t kind = 0;  // 1 buttons only, 2 text, 3 one choice, 4 several, 5 list choice, 6 date
  uint32_t flags = 0;
  int16_t maxLength = 0;
  TString* message = nullptr;      // a format, possibly starting with prefix codes
  const intptr_t* args = nullptr;  // ten words for the format
  TString* text = nullptr;
  TString* choices = nullptr;
  TDate* date = nullptr;
  int16_t hasDate = 0;
  int32_t lineCount = 0;
  int32_t choice = 0;
  int32_t multiple = 0;
  int16_t password = 0;
  int16_t icon = 0;
  int16_t altIcon = 0;
  TString okText, cancelText, noText, yesAllText, noAllText;
};

// The Alert pane's slice. User-interface thread only.
struct AlertData {
  AlertVars* vars = nullptr;      // the request; the asking hook's
  ModuleData* content = nullptr;  // the Alt, once the window opened
};

// The Alt's slice: the items it made, the request and its timers. User-interface thread only.
struct AltData {
  ModuleData* messageItem = nullptr;
  ModuleData* textField = nullptr;
  ModuleData* capsNotice = nullptr;
  ModuleData* button1 = nullptr;
  ModuleData* button4 = nullptr;
  ModuleData* button2 = nullptr;
  ModuleData* button5 = nullptr;
  ModuleData* dateField = nullptr;
  ModuleData* timeField = nullptr;
  ModuleData* cancelButton = nullptr;
  ModuleData* iconItem = nullptr;
  ModuleData** choiceItems = nullptr;  // owned: per line the button and the comment (or null)
  ModuleData* listItem = nullptr;
  int32_t* lineStarts = nullptr;  // owned: where each list line starts in the choice text
  int32_t lineStartRoom = 0;      // entries lineStarts holds room for
  AlertVars* vars = nullptr;
  int32_t okWasBold = 0;
  int32_t timeoutSeconds = 0;
  int32_t attnCount = 0;
  class TTimer* attnTimer = nullptr;     // owned
  class TTimer* timeoutTimer = nullptr;  // owned
  class TTimer* dangerTimer = nullptr;   // owned
  int32_t choiceBeforeClick = -1;         // one choice: the line chosen before the last click
};

// The classes, once built; null before.
extern ClassData* gAlertClass;  // '@Alr'
extern ClassData* gAltClass;    // '@Alt'
AlertData* AlertDataOf(ModuleData* pane);
AltData* AltDataOf(ModuleData* alt);

// Reads and removes the prefix codes at the start of text ('!', '#', '*', '?', '+', '<',
// '>', and '/' with five '/'-ended captions), filling req when given. A caption list that
// ends early is reported and stops at the end of the text.
void spineUIAlertParse(TString* text, AlertVars* req);

// The hooks' requests, for callers inside facade and for tests; each answers the window's
// close result (the alerts nothing). Words hold the format's arguments (ten are read; a null
// words pointer reads zeros); a null message takes the first word as the format.
void spineUIAlertfSimple(const TString* message, const intptr_t* words);
void spineUIAlertfCustom(uint32_t flags, const TString* message, const intptr_t* words);
int spineUIQueryfChoose(uint32_t flags, int32_t* choice, TString* lines, const TString* message,
                        const intptr_t* words);
int spineUIQueryfText(uint32_t flags, int length, TString* text, const TString* message, const intptr_t* words);
int spineUIQueryfDate(uint32_t flags, TDate* date, const TString* message, const intptr_t* words);
int spineUIQueryfQuestion(uint32_t flags, const TString* message, const intptr_t* words);

// ---- Selectors ----------------------------------------------------------------------------
// Alert, class level: 'MKfS' installs the footing hooks, 'MKfE' removes them.
// Alert: 'Setu'(owner, AlertVars*) 'WDHk'(window, flags) -> superclass's answer first.
// Alt: 'Ahih'(AlertVars*, window) lays out and sizes the window; 'CtlH'(control, flags);
//  'Mdif'(item); 'teUI'; 'IOpK'(flags, key); 'ISRt'(TRect*); 'GfDw'(item, TGraf*, TRect*);
//  timers 'aDTr' (500 ms blink), 'aTTr' (timeout: closes with -1204), 'aATr' (a minute: posts
//  'NofR' to 'Nofy' at 1, 11, 21 ...); list: 'alin'(ref, TString*, context, list) the line
//  starting at ref - 1, 'RbS!'(list), 'RbH!'(list, ref, flags) -> 1 handled, 'RSSH' -> 1;
//  data source 'RcBE' -> line count, 'RcEn', 'RcGN'/'RcKT'(n, TString*, context) line n from 1.
