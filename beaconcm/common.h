// beaconcm: the library's log "BLINK.LOG", its assertion reports and its
// notices to the event log; the frame that opens and closes the library, its
// exported table, and the connections (module Common). The log's file format
// is in LOG.md, the table and the records in CONNECTIONS.md.
#pragma once

#include <cstdint>

#include "beaconcm/stack.h"
#include "windows/winsock.h"
#include "windows/winsys.h"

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

// ---- The frame: opening, closing, the exported table (CONNECTIONS.md) ------------

struct Connection;
struct ConnectionTable;
// Accepts one connection on a listener: 1 with *made, else 0.
typedef uint32_t (*AcceptProc)(ConnectionTable* table, Connection* listener, Connection** made);
typedef int32_t (*ConnIoProc)(Connection* conn, char* buffer, uint32_t* count);

// The event bits of a connection's socket.
constexpr uint32_t kEvRead = 0x01;
constexpr uint32_t kEvWrite = 0x02;
constexpr uint32_t kEvAccept = 0x08;
constexpr uint32_t kEvClose = 0x20;

// One connection or listener, from the pool, linked in the table's list.
// Its fields and socket are guarded by lock, taken only with the table's lock held.
struct Connection {
  NetListElem link;
  AcceptProc accept;  // listeners only
  NetSpinLock lock;
  int32_t id;
  SOCKET socket;
  uint32_t events;
  ConnIoProc write;
  ConnIoProc read;
  int32_t state;  // 0 open, 1 closed or failed
  uint8_t local[20];
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  uintptr_t context;
  uint8_t remote[20];
  uint32_t overflowPending;
  int32_t overflowIndex;
};

// The process's connections; lock guards the list (lock order: table,
// connection, overflow write lock, memory pool).
struct ConnectionTable {
  NetSpinLock lock;
  uintptr_t callerValue;
  NetListElem list;
};

// The exported table: two words, the function table's address and 1.
extern "C" uintptr_t PorloTable[2];
constexpr int32_t kFunctionWords = 51;
constexpr uintptr_t kPorloTag = 'O' | ('L' << 8) | ('Y' << 16) | (uintptr_t('D') << 24);
constexpr uintptr_t kPorloVersion = 0x03010301;
// Table words the listener module fills when it loads (word 27 on), and the
// zone module's words 12 to 14.
constexpr int32_t kWordAcceptConnection = 27;
constexpr int32_t kWordSetZoneName = 12;
void SetFunctionWord(int32_t word, uintptr_t value);

// Keeps the module handle; 1 for every reason.
int32_t DllMain(HMODULE module, uint32_t reason, void* reserved);
// Opens the library (1, also when open) or 0 at the first failing step.
int32_t NetOpen(uintptr_t callerValue, uint32_t memoryLimit);
// Shuts everything down; 1 only when the name service had been started and
// was unregistered, else 0. The name service is unregistered first, while
// WinSock and the log still serve its sockets and lines.
int32_t NetClose();
// The shutdown steps; 1, or 0 after a fault.
int32_t NetShutdown();
int32_t IsNetOpen();
void SetNetOpen(int32_t value);
uint32_t GetMaxSockets();
HWND GetDataWindow();
uint32_t GetSocketEventMsg();
HWND GetNameWindow();
uint32_t GetNameEventMsg();
// Test hook: run by a window thread once its message loop has ended (null: nothing).
void NetSetWindowExitHook(void (*hook)());

// Registers the class and makes the never-shown "Fake Window": 1 with *window, or 0 (logged).
int32_t CreateHiddenWindow(HMODULE module, WNDPROC proc, const char* className, HWND* window);
// Keeps the number of the named message in *number (kept when already set): 1, or 0 (logged).
int32_t RegisterEventMessage(const char* name, uint32_t* number);
// Destroys the window and unregisters its class: 1, or 0 (logged).
int32_t DestroyHiddenWindow(HWND window, const char* className, HMODULE module);

// The name service's entries. They lead to the service the listener library
// installs when it loads; without one they answer failure (0).
int32_t RegisterName(const int32_t* families, void* name, void* caller, char* text, int32_t rename);
int32_t UnregisterName();
int32_t GetNameState(uint32_t* state);

// What the name service gives the frame: its three entries, whether it was
// started (NetClose then unregisters), and the name window's socket events.
struct NameServiceHooks {
  int32_t (*registerName)(const int32_t* families, void* name, void* caller, char* text,
                          int32_t rename);
  int32_t (*unregisterName)();
  int32_t (*getNameState)(uint32_t* state);
  bool (*started)();
  // A socket's event (FD_* bits) from the name window: false when no name socket has it.
  bool (*socketEvent)(SOCKET s, uint32_t event);
};
// Installs the service (null: none). Called once when the library loads.
void SetNameServiceHooks(const NameServiceHooks* hooks);

// ---- Connections -------------------------------------------------------------------

ConnectionTable* GetConnTable();
// A new record of family in the table, id -2, -3 ...; null when the pool refuses (logged).
Connection* ConnCreate(ConnectionTable* table, int32_t family);
// Closes the socket, gives back its overflow slot, unlinks and frees the record: 1.
int32_t ConnClose(Connection* conn);
// The record of id or socket, or null; the table's lock must be held.
Connection* FindConnByID(int32_t id);
Connection* FindConnBySocket(SOCKET s);
// 1 with the bytes waiting; 0 for an unknown id, a failure or a peer that
// closed and was read to the end (state 1 then).
int32_t ChkData(int32_t id, uint32_t* count);
// 1 with the room: 32768 when writable and nothing is kept, else 0 (what is
// kept is sent first); 0 for an unknown id or a closed peer.
int32_t ChkSpace(int32_t id, uint32_t* room);
// One receive: 1 with *count bytes; 0 at the peer's close (count 0) or on an
// error (count -1; a reset makes the state 1).
int32_t DataRead(int32_t id, char* buffer, uint32_t* count);
// One send: 1 with *count bytes taken (sent, or kept when the send would
// block; 0 while data is kept); 0 for an unknown id, a closed peer or an error.
int32_t DataWrite(int32_t id, const char* buffer, uint32_t* count);
// The socket's SO_SNDBUF (which 1) or SO_RCVBUF; 0 on failure.
uint32_t GetConnectionBufferSize(int32_t id, int32_t which);
int32_t SetConnectionBufferSize(int32_t id, int32_t which, uint32_t size);
int32_t GetConnectContext(int32_t id, uintptr_t* context);
int32_t SetConnectContext(int32_t id, uintptr_t context);
// The send (which 1) or receive timeout in ms; 0 for an unknown id.
uint32_t GetConnectionTimeout(int32_t id, int32_t which);
// 0 open, 1 closed or failed, -1 unknown id.
int32_t GetConnectionState(int32_t id);
// Waits up to ms for the peer's close of id: 1 with *closed (1 closed, 0 not
// within ms), 0 for an unknown id or one freed meanwhile.
int32_t WaitConnClose(int32_t id, uint32_t ms, int32_t* closed);
// The data window's procedure: adds a socket's event bits to its connection.
LRESULT SocketHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
