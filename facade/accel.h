// Key combinations in menu captions: parsed into Accel records and shown again,
// with the host's modifier words and key-name tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "footing/footing.h"

// A key combination. A record never parsed is cleared; two records are the same
// accelerator when both fields are equal.
struct Accel {
  uint32_t flags = 0;  // kAccelShift, kAccelCtrl, kAccelAlt; other bits 0
  uint16_t key = 0;    // Windows virtual-key code, 0 to 254
};
constexpr uint32_t kAccelShift = 0x100;
constexpr uint32_t kAccelCtrl = 0x200;
constexpr uint32_t kAccelAlt = 0x400;

// Host raw resources holding the key names (format: KEYNAMES.md).
constexpr int32_t kResKeyNamesParse = 18470;
constexpr int32_t kResKeyNamesShow = 18471;
// Text groups of the modifier words: parsing ('ShAt', 'ShCl', 'ShSt') and showing
// ('MdCt', 'MdAl', 'MdSh' and the separator 'MdSe').
constexpr int kGroupAccelParse = 18451;
constexpr int kGroupAccelShow = 18472;

// Names by key code; a code the resource does not list has an empty name.
constexpr int kKeyNameCount = 255;
using KeyNameTable = std::array<TString, kKeyNameCount>;

// Reads a key-name block of size bytes into names, reading nothing outside it. Each
// fault (a code out of order or range, whose record is not stored; a name or code cut
// by the end; a block not ending 3 bytes after its end mark) is reported with Debug
// under module and reading goes on with what was read. Answers the number of faults.
int ReadKeyNames(const void* data, size_t size, KeyNameTable* names, const char* module);
// Fetches raw resource id (default type) and reads it as ReadKeyNames does; a failed
// fetch is one fault, leaving names as they were.
int LoadKeyNames(int32_t id, KeyNameTable* names, const char* module);

// Parses the length characters of text from start (length -1: to the end) into rec.
// Answers 1 when a key name was recognised; 0 otherwise, the modifier bits then still
// set from the words found and the key code unchanged. An empty text at start
// answers 0 and leaves rec untouched. Words and names match ignoring case.
int CreateAccelEntry(const TString& text, Accel* rec, int16_t length, int16_t start);
// Sets out to the shown text of rec: Ctrl, Alt and Shift words, each followed by the
// separator, in that order, then the key's name.
void AccelToText(const Accel& rec, TString* out);

// The menu module's lock; it guards the parse table of key names.
TMonitor& MenuModuleLock();
// A menu caption's key text: when caption holds a tab, the text after the first tab
// is parsed into rec and replaced by rec's shown text. A caption without a tab is
// left alone, and so is rec.
void MenuCaptionAccel(TString* caption, Accel* rec);
