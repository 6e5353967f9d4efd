// courier's frame layer: the start record, the frames on the pipe, the idle
// loop, and the calls a command handler makes inside a command (PIPE.md).
#pragma once

#include <cstdint>

#include "spine/fourchar.h"

// Frame kinds (PtHeader.kind).
enum : uint32_t {
  kPtParams = 1,       // to courier: up to two u32 transaction parameters
  kPtCommand = 2,      // to courier: starts a command; body at most 40 bytes
  kPtMessage = 3,      // both: one message of a command; body at most 1024 bytes
  kPtStreamData = 4,   // both: stream data of a command
  kPtAbort = 5,        // to courier: abort the running command
  kPtAbortAck = 6,     // from courier: the abort was carried out
  kPtExitRecord = 7,   // from courier: the command ended; result in the header
  kPtStop = 99,        // to courier: leave the process
};

// The 16 bytes before every frame, each word little-endian on the pipe.
struct PtHeader {
  uint32_t kind;
  int32_t result;     // the command's result in an exit record, else 0
  uint32_t selector;  // of a command or message, else 0
  uint32_t count;     // body bytes after the header
};

constexpr int kPtStartSize = 36;         // the start record
constexpr uint32_t kPtStartMagic = "RfIB"_fc;
constexpr int32_t kPtLibVersion = 256;   // admitted when word A <= 256 <= word B
constexpr int kPtMaxMessage = 1024;      // largest message body either way
constexpr int kPtCommandBody = 40;       // command argument buffer
constexpr int kPtDefaultLogLevel = 7;

// Results of an exit record besides a handler's own (negative) codes.
enum : int32_t {
  kPtUnknownCommand = 510,  // the dispatch table holds no handler
  kPtBadMessage = 511,      // a message the command does not accept
  kPtProtocol = 523,        // a protocol error or a handler that returned
};

// Exit codes of PtMain (statuses 255, 254, 253 and 246 of the process).
enum : int {
  kPtExitBadStart = -1,   // start record short, unreadable or of another magic
  kPtExitTooNew = -2,     // loader version word A above 256
  kPtExitTooOld = -3,     // loader version word B below 256
  kPtExitFault = -10,     // any exception but the two below
};

// Thrown to end the running command; caught by the idle loop.
struct TranStop {};
// Thrown to end the process with exit code 0; caught by PtMain.
struct ServiceStop {};

// Reads the start record from in, then serves frames from in, answering on out,
// until a stop frame or a broken pipe (0), or returns the start record's exit
// code or kPtExitFault (after an exit record 523 and the pipe shut down). The
// abort event is the eventfd whose number the start record carries.
int PtMain(int in, int out);

// ---- Calls for command handlers (main thread; PtSend/PtLog from any) ------
// Sends a message; a count below 0 or above 1024 logs at level 3 and ends the
// command with 523. Throws ServiceStop when the pipe breaks.
void PtSend(uint32_t selector, const void* bytes, int32_t count);
// Sends one stream-data frame of count bytes (0: the header alone).
void PtSendData(const void* bytes, int32_t count);
// Waits for the next message or stream data: >0 the stream bytes pending (the
// outputs 0), else 0 with the message's selector, count and body (valid until
// the next wait). Each output may be null. An abort ends the command.
int32_t PtWait(uint32_t* selector, int32_t* count, const uint8_t** body);
// Waits until stream data (answers the bytes pending) or a message (answers 0,
// left pending for PtWait) is there.
int32_t PtData();
// Reads up to size bytes of stream data into buffer (null: skips them); stops
// early when a message arrives. Answers the bytes read.
int32_t PtReadData(void* buffer, int32_t size);
// Ends the command with an abort acknowledgement when the abort event is set.
void PtCheckAbort();
// Logs "PtExit: result %d", writes the exit record and ends the command.
[[noreturn]] void PtExit(int32_t result);
// As PtExit, but swallows every failure and returns.
void PtExitQuiet(int32_t result);
// Transaction parameter 1 or 2; 0 for any other index.
uint32_t PtGetParam(int32_t index);
// printf-style log line sent as a '_lg_' message when level <= the log level; a
// text over 1019 bytes ends the command with 523. Answers the log level.
int PtLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The services' debug-log sink: text goes out as it is (never as a format).
// It never throws: a text too long is cut to fit, and a broken pipe is left to
// the main thread's next read or write. Answers the log level.
int PtLogText(int level, const char* text);
// The current command's selector (0 before the first).
uint32_t PtCommandSelector();

// ---- Test seams -------------------------------------------------------------
// Commands handed to a handler (or ended by the frame layer) and commands that
// ended by an exit record or an abort acknowledgement, since PtMain began.
struct PtCounts {
  uint64_t started = 0, ended = 0;
};
PtCounts PtGetCounts();
