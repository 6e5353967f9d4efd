// The clipboard's shared names (clipboard.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace winui::clip {

// The records format: a block of records, checked before use when it comes
// from another X client (CLIPBOARD.md).
constexpr unsigned kRecordsFormat = 0x300;
constexpr uint32_t kRecordsMagic = 0xCA58D43E;
// Its X selection target.
constexpr const char* kRecordsTarget = "application/x-kestrum-records";

// The X display the layer used is closing: the clipboard's connection ends
// (a selection we owned is then no one's). Takes the clipboard's lock.
void DisplayClosed();
// The most bytes taken from another X client for one format.
void SetForeignLimit(size_t bytes);

}  // namespace winui::clip
