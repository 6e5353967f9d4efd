// beaconcm: facts about the machine and the library, and the library's string
// table (module Info). Settings strings 3000 to 3017 are built in; a string
// file may override them (STRINGS.md).
#pragma once

#include <cstdint>

#include "windows/winsys.h"

// Operating-system codes of GetOSVersionCode.
constexpr int32_t kOsUnknown = 0;
constexpr int32_t kOsWin32s = 3;
constexpr int32_t kOsWin95 = 5;
constexpr int32_t kOsWin9x = 6;
constexpr int32_t kOsNt5 = 14;
constexpr int32_t kOsNt6 = 15;

// The operating system as a code (0, 3, 5, 6, 14, 15), computed once.
int32_t GetOSVersionCode();
// ProductType of the registry: 2 "WINNT", 3 "SERVERNT", 4 "LANMANNT", 0 other,
// -1 unreadable (read again at the next call).
int32_t GetProductType();
// The processor type the system reports (586, 8664 ...).
uint32_t GetProcessorType();
// Total and available physical and virtual memory in bytes (each capped at
// 32 bits); only the places given are written.
void GetMemoryStatus(uint32_t* totalPhys, uint32_t* availPhys, uint32_t* totalVirtual,
                     uint32_t* availVirtual);
// 1 with the computer name in buffer, or 0 with an empty text when length is
// below 16 or the name does not fit.
int32_t GetMachineName(char* buffer, uint32_t length);
// The protocol version of string 3017; 3 when it is missing or not a number.
uint32_t GetPorloVersion();
// The oldest and the current name-service packet versions: 1.
uint32_t GetFirstNSVersion();
uint32_t GetCurrentNSVersion();
// Milliseconds of the system's tick count.
uint32_t GetTicks();
// The calling thread's last error.
uint32_t GetNetLastError();
// The process's random number, 1 to 32767, drawn once from the system's random
// source; 0 when the source fails (drawn again at the next call).
uint32_t GetInstanceNumber();
// Loads string id of module (null: the library) into buffer, cut to length-1
// characters and NUL-ended; the characters loaded, 0 when the string is
// missing (buffer left as it was).
int32_t LoadResString(HMODULE module, uint32_t id, char* buffer, int32_t length);
// The library's module handle, as kept by SetLibraryInstance (null before).
HMODULE GetLibraryInstance();
void SetLibraryInstance(HMODULE module);
// Replaces the string table by the built-in strings overridden by the lines of
// file (a Linux path; null: the built-in strings only). 0 with nothing changed
// when the file cannot be read or a line is malformed.
int32_t SetStringFile(const char* file);
// Test hook: forgets the cached OS code, product type, version and number.
void InfoForgetCaches();
