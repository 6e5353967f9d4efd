// beaconcm: the library's log "BLINK.LOG", its assertion reports and its
// notices to the event log (module Common). The log's file format is in LOG.md.
#pragma once

#include <cstdint>

// Source paths the library's modules name in their reports.
#define BEACON_SRC_NETUTIL "BEACONCM/Netutil"
#define BEACON_SRC_NETMEM "BEACONCM/Netmem"
#define BEACON_SRC_INFO "BEACONCM/Info"
#define BEACON_SRC_COMMON "BEACONCM/Common"
#define BEACON_SRC_OVERFLOW "BEACONCM/OVERFLOW"
#define BEACON_SRC_PORTS "BEACONCM/Ports"
#define BEACON_SRC_PROTOCOL "BEACONCM/Protocol"
#define BEACON_SRC_STACK "BEACONCM/Stack"
#define BEACON_SRC_ADAPTERS "BEACONCM/Adapters"
#define BEACON_SRC_ACCESS "BEACONCM/Access"
#define BEACON_SRC_ATUTILS "BEACONCM/Atutils"
#define BEACON_SRC_REGISTRY "BEACONCM/Registry"

// Log file size while open, and where the cursor wraps back to the start.
constexpr uint32_t kLogFileSize = 0x100000;
constexpr uint32_t kLogWrapOffset = 0xFFF00;

// Sets the log level (0 to 4; others are ignored). Going from 0 to above 0
// opens the log, from above 0 to 0 closes it. 1 when the library is loaded.
void SetLogLevel(int32_t level);
// The current log level.
int32_t GetLogLevel();
// Writes one numbered line when level <= the log level and the log is open;
// a null text or source stops logging (level 0). Calls are serialised.
void NetLog(const char* text, int32_t level, const char* source, int32_t line);
// printf-style NetLog; the text is formatted into 256 bytes first.
void NetLogf(int32_t level, const char* source, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Creates a new, empty BLINK.LOG of 1 MiB in the log folder and maps it; on
// any failure the log stays closed (nothing reports it). Nothing at level 0.
void LogOpen();
// Stops logging, unmaps the view and cuts the file to the bytes written
// (at most 1 MiB); a second call does nothing.
void LogClose();
// True while lines reach the file.
bool LogIsOpen();
// The folder BLINK.LOG is made in (a Linux path; null or empty: the current
// folder). Takes effect at the next LogOpen.
void SetLogFolder(const char* folder);

// Notice kinds of LogEvent.
constexpr int32_t kEventSapAgent = -1;       // the SAP agent service runs
constexpr int32_t kEventDriverFailure = -2;  // opening a protocol's socket failed
// Writes one information event (source "Kestrum", id 1) with string 3014
// (kind -1) or string 3013 and text (kind -2); only on Windows NT codes 14, 15.
// A string that cannot be loaded is logged and no event is written.
void LogEvent(int32_t kind, const char* text);

// The fatal assertion box: "Assert Failure!" with the caller's file and line,
// then the process ends with exit code -3 (status 253).
[[noreturn]] void NetAssertFail(const char* source, int32_t line);
// Logs "Exception Error!" at level 1: a call into the system failed where the
// operation checks its arguments instead of catching a fault.
void NetLogException(const char* source, int32_t line);
