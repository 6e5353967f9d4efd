// Where steward's words go: message boxes, the event log and the pass's log
// file. Running as the service nobody sees a box, so its boxes are written to
// the event log under the source "Kestrum Helper" instead.
#pragma once

#include <string>

#include "windows/winsys.h"

#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

// Boxes of this process go to the event log from now on.
void StwBoxesToEventLog();
// Shows text with caption string 101 and the icon of type (MB_ICON*), or as
// the service writes it to the event log with the type the icon stands for.
void StwBox(const std::u16string& text, unsigned type);
// Writes one entry to the event log under "Kestrum Helper"; false when it
// cannot be written.
bool StwEvent(uint16_t eventType, const std::u16string& text);

// The pass's log file "steward.log" in the current folder: on, it is made
// empty at the first line; off, lines are dropped.
void StwLogStart(bool on);
// Appends the formatted line (at most 2048 bytes) and "\n".
void StwLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StwLogClose();
