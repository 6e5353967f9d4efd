// The log BLINK.LOG (LOG.md), the assertion reports and the event-log notices;
// the frame, its exported table and the connections (CONNECTIONS.md).
#include "beaconcm/common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "beaconcm/access.h"
#include "beaconcm/adapters.h"
#include "beaconcm/info.h"
#include "beaconcm/netmem.h"
#include "beaconcm/netutil.h"
#include "beaconcm/overflow.h"
#include "beaconcm/ports.h"
#include "footing/footing.h"
#include "windows/windows.h"
#include "windows/winsys.h"

namespace {

constexpr char kLogName[] = "BLINK.LOG";

// The level is read without the lock by NetLog's first test.
std::atomic<int32_t> gLevel{1};

// gLogMu guards everything below: the file, the view, the cursor, the counts
// and the folder. It serialises lines from several threads.
std::mutex gLogMu;
int gFd = -1;
char* gBase = nullptr;
char* gCursor = nullptr;  // null while closed
// Total of bytes ever written, not a position: it keeps growing when the cursor wraps, so
// CloseLocked has to cap it before using it as a file length.
uint32_t gBytesWritten = 0;
// Number of the next line. It goes on across a wrap, so after one the highest number shows where
// the newest line lies.
uint32_t gSequence = 0;
std::string gFolder;

// Joins folder and name with one slash: "/tmp/x" gives "/tmp/x/BLINK.LOG", and an empty folder
// gives the bare name, which is relative to the current folder.
std::string LogPath() { return gFolder.empty() ? std::string(kLogName) : gFolder + "/" + kLogName; }

// The last 12 characters of source, or all of it.
const char* SourceTail(const char* source) {
  size_t n = strlen(source);
  // "BEACONCM/Common" has 15 characters, so the result starts at index 3: "CONCM/Common". The
  // result points into source and lives as long as it does.
  return n > 12 ? source + (n - 12) : source;
}

// Caller holds gLogMu. The globals are set at the end, once every step has worked, so a failure
// half way leaves the log closed and NetLog silent.
void OpenLocked() {
  // An earlier view can still be mapped here: LogOpen may be called twice, and NetLog sets the
  // level to 0 on a bad pointer without closing anything.
  if (gBase) munmap(gBase, kLogFileSize);
  gBase = nullptr;
  gCursor = nullptr;
  if (gFd >= 0) close(gFd);
  gFd = -1;
  if (gLevel.load() == 0) return;
  int fd = open(LogPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The new file is empty, and a store into a mapped page beyond the end of a file raises SIGBUS.
  // The file therefore gets its full size before it is mapped.
  if (ftruncate(fd, kLogFileSize) != 0) {
    close(fd);
    return;
  }
  void* view = mmap(nullptr, kLogFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return;
  }
  gFd = fd;
  gBase = static_cast<char*>(view);
  gCursor = gBase;
}

// Caller holds gLogMu. Clearing the cursor is what makes NetLog and LogIsOpen treat the log as
// closed; the descriptor outlives the view because the final cut needs it.
void CloseLocked() {
  gCursor = nullptr;
  // After a wrap the count exceeds the file: 3,000,000 bytes written still means a file of
  // 1,048,576, and an uncapped cut would lengthen it with zeros.
  if (gBytesWritten > kLogFileSize) gBytesWritten = kLogFileSize;
  if (gBase) munmap(gBase, kLogFileSize);
  gBase = nullptr;
  if (gFd >= 0) {
    // A failed cut leaves the file at 1 MiB; there is no log left to tell.
    (void)!ftruncate(gFd, off_t(gBytesWritten));
    close(gFd);
    gFd = -1;
  }
}

}  // namespace

void SetLogLevel(int32_t level) {
  if (level < 0 || level > 4) return;
  std::lock_guard<std::mutex> g(gLogMu);
  // The old level decides the action, and both happen under the lock. A change from 2 to 3 touches
  // no file; 0 to 1 opens one, and 3 to 0 closes it.
  int32_t old = gLevel.exchange(level);
  if (old == 0 && level > 0) OpenLocked();
  if (old > 0 && level == 0) CloseLocked();
}

int32_t GetLogLevel() { return gLevel.load(); }

// Formats straight into the mapped view, so a line costs no write call. The test before the lock
// keeps calls above the level cheap.
void NetLog(const char* text, int32_t level, const char* source, int32_t line) {
  if (level > gLevel.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(gLogMu);
  // Tested again because another thread may have closed the log or lowered the level between the
  // first test and the lock.
  if (!gCursor || level > gLevel.load()) return;
  if (!text || !source) {
    gLevel.store(0);  // the bad pointer stops logging
    return;
  }
  // The line has at most 198 bytes and its NUL; the wrap mark leaves 256.
  int n = snprintf(gCursor, 256, "%d, ticks: %d, %.14s, line: %d, %.128s\r\n", int32_t(gSequence),
                   int32_t(GetTickCount()), SourceTail(source), line, text);
  // Counted even if formatting failed, so a gap in the numbers marks a lost line.
  ++gSequence;
  if (n < 0) return;
  gBytesWritten += uint32_t(n);
  gCursor += n;
  // The wrap mark is 256 bytes before the end (0x100000 - 0xFFF00). A cursor exactly on the mark
  // stays and still has those 256 bytes; one byte further it returns to the start and overwrites
  // the oldest lines.
  if (gCursor > gBase + kLogWrapOffset) gCursor = gBase;
}

// The level is tested first to spare the formatting. NetLog then keeps at most 128 characters of
// the text, so the tail of a longer message is dropped.
void NetLogf(int32_t level, const char* source, int32_t line, const char* format, ...) {
  if (level > gLevel.load(std::memory_order_relaxed)) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  NetLog(text, level, source, line);
}

void LogOpen() {
  std::lock_guard<std::mutex> g(gLogMu);
  OpenLocked();
}

void LogClose() {
  std::lock_guard<std::mutex> g(gLogMu);
  CloseLocked();
}

bool LogIsOpen() {
  std::lock_guard<std::mutex> g(gLogMu);
  return gCursor != nullptr;
}

void SetLogFolder(const char* folder) {
  std::lock_guard<std::mutex> g(gLogMu);
  // Only the name is changed here; a log that is already open goes on in its old file.
  gFolder = folder ? folder : "";
}

// Loads the fixed sentence from the string resources, then hands it to the system's event log.
// Other systems and unknown kinds return without a trace.
void LogEvent(int32_t kind, const char* text) {
  int32_t os = GetOSVersionCode();
  if (os != kOsNt5 && os != kOsNt6) return;
  if (kind != kEventSapAgent && kind != kEventDriverFailure) return;
  char loaded[80] = {};
  if (kind == kEventSapAgent) {
    if (!LoadResString(nullptr, 3014, loaded, 80)) {
      NetLogf(1, BEACON_SRC_COMMON, __LINE__, "LogEvent(): error loading SAP agent string: %d",
              int32_t(GetLastError()));
      return;
    }
  } else if (!LoadResString(nullptr, 3013, loaded, 80)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__,
            "LogEvent(): error loading socket exception string: %d", int32_t(GetLastError()));
    return;
  }
  // Guarantees an end to the string whatever the load left in the last byte.
  loaded[79] = '\0';
  // The second string is passed on only for a driver failure, where the count given to
  // ReportEventA is 2. A null text becomes an empty string, since the array must hold valid
  // pointers.
  const char* strings[2] = {loaded, text ? text : ""};
  HANDLE source = RegisterEventSourceA(nullptr, "Kestrum");
  if (!source) return;
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr,
                    kind == kEventSapAgent ? 1 : 2, 0, strings, nullptr))
    NetLogException(BEACON_SRC_COMMON, __LINE__);
  DeregisterEventSource(source);
}

// The message is built in a local buffer and cut at 127 characters. The box blocks until it is
// dismissed, and the process ends after that.
void NetAssertFail(const char* source, int32_t line) {
  char text[128];
  snprintf(text, sizeof text, "Assert failed- source file of caller is: %40s, line %d",
           source ? source : "", line);
  MessageBoxA(nullptr, text, "Assert Failure!", MB_ICONHAND);
  // _Exit runs no atexit handlers and no static destructors, so nothing of a state already known
  // to be broken is touched again.
  std::_Exit(-3);
}

void NetLogException(const char* source, int32_t line) { NetLog("Exception Error!", 1, source, line); }

// ---- The frame ------------------------------------------------------------------


namespace {

constexpr char kDataClass[] = "fakeWindow";
constexpr char kNameClass[] = "nameWindow";
constexpr uint32_t kWindowWaitMs = 2000;

// Set by NetOpen on the opening thread, read by any thread.
std::atomic<int32_t> gOpen{0};
// Filled by NetOpen from what WSAStartup reports; 0 before that.
uint32_t gMaxSockets = 0;
// The windows, their threads and message numbers: written by NetOpen, the
// window threads (before they release the start-up lock) and NetShutdown,
// which the caller runs when no other operation does.
HWND gDataWindow = nullptr;
HWND gNameWindow = nullptr;
HANDLE gDataThread = nullptr;
HANDLE gNameThread = nullptr;
uint32_t gSocketEventMsg = 0;
uint32_t gNameEventMsg = 0;
// Set by a window thread once its window exists, and used again when that thread unregisters its
// class.
HMODULE gWindowModule = nullptr;
NetSpinLock gStartLock;
// Result of the thread being started. One flag and one lock serve both window threads, which is
// why NetOpen starts them one after the other.
std::atomic<int32_t> gThreadStarted{0};
std::atomic<void (*)()> gWindowExitHook{nullptr};

ConnectionTable gTable;
// The id counter, under the table's lock.
int32_t gLastId = -1;

// Woken whenever a connection sees its peer's close or is freed;
// gCloseMu guards gCloseGen.
std::mutex gCloseMu;
std::condition_variable gCloseCv;
// Counts closes seen. A waiter compares it with the value it read earlier, so a close between its
// check and its wait is not missed.
uint64_t gCloseGen = 0;

// May be called with a connection's lock held, as intDataRead does. That works because
// WaitConnClose never holds gCloseMu while it takes a table or connection lock; keep it so.
void CloseSeen() {
  {
    std::lock_guard<std::mutex> g(gCloseMu);
    ++gCloseGen;
  }
  gCloseCv.notify_all();
}

// The window thread's body: the window, its message, the loop.
unsigned WindowThread(HMODULE module, WNDPROC proc, const char* className, const char* msgName,
                      HWND* window, uint32_t* message, const char* closing) {
  if (!CreateHiddenWindow(module, proc, className, window)) {
    // The failure paths release the start-up lock too, or the opening thread would go on waiting.
    // gThreadStarted is still 0, which tells it the start failed.
    SpinUnlock(&gStartLock);
    return 0;
  }
  gWindowModule = module;
  if (!RegisterEventMessage(msgName, message)) {
    // The window and its class are taken back, so that a later NetOpen can register the same class
    // name again.
    DestroyHiddenWindow(*window, className, module);
    *window = nullptr;
    SpinUnlock(&gStartLock);
    return 0;
  }
  // A private copy of the handle: StopWindow nulls the shared one after at most 2 seconds, perhaps
  // while this thread is still cleaning up.
  HWND mine = *window;
  // Stored before the lock is released, because the opening thread reads it as soon as it gets the
  // lock.
  gThreadStarted.store(1);
  SpinUnlock(&gStartLock);
  MSG m;
  while (GetMessageA(&m, mine, 0, 0) > 0) DispatchMessageA(&m);
  if (auto hook = gWindowExitHook.load()) hook();
  NetLog(closing, 1, BEACON_SRC_COMMON, __LINE__);
  // Done here because a window can be destroyed only by the thread that created it.
  DestroyHiddenWindow(mine, className, gWindowModule);
  return 1;
}

unsigned DataWindowThread(void* module) {
  return WindowThread(static_cast<HMODULE>(module), SocketHandler, kDataClass, "SocketEvent",
                      &gDataWindow, &gSocketEventMsg, "closing data transfer window");
}

// Set once when the listener library loads, before any thread reads it.
std::atomic<const NameServiceHooks*> gNameHooks{nullptr};

// Passes socket events from the name window to the installed hooks. Until the message number is
// registered it is 0, and everything goes to the default procedure, including the messages sent
// while the window is being created.
LRESULT NameHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  NetLog("In NameHandler()", 2, BEACON_SRC_COMMON, __LINE__);
  if (gNameEventMsg == 0 || message != gNameEventMsg)
    return DefWindowProcA(window, message, wParam, lParam);
  // The low half of lParam is the event, the high half an error code. 0x27460020 gives event 0x20,
  // a close; the error 0x2746 (10054, a reset) is dropped.
  uint32_t event = uint32_t(lParam) & 0xFFFF;
  NetLogf(2, BEACON_SRC_COMMON, __LINE__, "In NameHandler(), socket = %d, Event = %d", int(wParam),
          int(event));
  const NameServiceHooks* h = gNameHooks.load();
  if (!h || !h->socketEvent(SOCKET(wParam), event))
    NetLog("ERROR- Couldn't find NameSock!", 1, BEACON_SRC_COMMON, __LINE__);
  return 0;
}

unsigned NameWindowThread(void* module) {
  return WindowThread(static_cast<HMODULE>(module), NameHandler, kNameClass, "NameEventMsg",
                      &gNameWindow, &gNameEventMsg, "closing name window");
}

// Starts a window thread and waits for its report: 1 started, 0 not.
int32_t StartWindowThread(unsigned (*body)(void*), HANDLE* thread) {
  std::atomic_ref<uint32_t>(gStartLock.holder).store(0);
  std::atomic_ref<int32_t>(gStartLock.count).store(0);
  // Cleared before the thread exists, so that the 1 left by the previously started window is not
  // taken for this one's report.
  gThreadStarted.store(0);
  DWORD id = 0;
  *thread = BeginThread(body, GetLibraryInstance(), 0, &id);
  if (!*thread) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "NetOpen(), CreateThread() error: %d",
            int(GetLastError()));
    return 0;
  }
  // No work is done between these two calls: this is the point where the opening thread waits for
  // the new thread to release the lock.
  SpinLock(&gStartLock);
  SpinUnlock(&gStartLock);
  return gThreadStarted.load();
}

// Asks the loop to end by posting WM_QUIT, for which GetMessageA returns 0. A window that was
// never made is skipped, so this also works after a partial open.
void StopWindow(HWND* window, HANDLE thread) {
  if (!*window) return;
  PostMessage(*window, WM_QUIT, 0, 0);
  if (thread) WaitForSingleObject(thread, kWindowWaitMs);
  *window = nullptr;
}

// The walk of NetShutdown: every record closed, its slot given back, freed.
void FreeAllConnections() {
  NetListElem* e = gTable.list.next;
  while (e && e != &gTable.list) {
    // The cast works because link is the first member of Connection, so both have the same
    // address.
    Connection* c = reinterpret_cast<Connection*>(e);
    // Read before the free, since the link lies inside the record that is about to go.
    NetListElem* next = e->next;
    if (c->socket) closesocket(c->socket);  // the log is closed: nothing to tell
    if (c->id != 0) ReleaseOverFlowIndex(c);
    ListRemove(e, BEACON_SRC_COMMON, __LINE__);
    if (!NetFree(c, sizeof(Connection), BEACON_SRC_COMMON, __LINE__)) break;
    e = next;
  }
  // Threads in WaitConnClose wake, no longer find their id and return 0.
  CloseSeen();
}

}  // namespace

extern "C" {
// The function table; words 27 to 30 are the listener's (SetFunctionWord).
uintptr_t gFunctionTable[kFunctionWords];
uintptr_t PorloTable[2] = {reinterpret_cast<uintptr_t>(gFunctionTable), 1};
}

namespace {

template <typename F>
uintptr_t W(F f) {
  // Function pointers of different types are stored as plain words; a caller must cast a word back
  // to its exact type before calling it.
  return reinterpret_cast<uintptr_t>(f);
}

// Stand in for the zone calls in words 12 to 14 and answer 0 until SetFunctionWord replaces them.
int32_t SetZoneNameNone(const char*) { return 0; }
int32_t GetZoneNone(char*, uint32_t) { return 0; }

// Fills the table when the library loads.
struct TableFill {
  TableFill() {
    // The position is the contract: callers find a function by its index, for instance NetOpen in
    // word 6 and SetLogLevel in word 50. Inserting or moving an entry breaks them, and the size
    // check below would not notice a swap.
    uintptr_t words[] = {
        kPorloTag, kPorloVersion, 0, 0, 0, 0,
        W(NetOpen), W(NetClose), W(ChkData), W(ChkSpace), W(DataRead), W(DataWrite),
        W(SetZoneNameNone), W(GetZoneNone), W(GetZoneNone), W(SetMulticastTTL),
        W(AddressToText), W(GetAddressFamily), W(GetConnectionBufferSize),
        W(SetConnectionBufferSize), W(GetMaxSockets), W(GetProtocolInfo),
        W(GetConnectContext), W(SetConnectContext), W(RegisterName), W(UnregisterName),
        W(GetNameState), 0, 0, 0, 0, W(GetConnectionTimeout), W(GetNetLastError),
        W(GetConnectionState), W(GetMachineName), W(GetTicks), W(GetMemoryStatus),
        W(GetPorloVersion), W(GetOSVersionCode), W(GetProcessorType), W(GetProductType),
        W(NetLog), W(SpinLock), W(SpinUnlock), W(ListInsert), W(ListRemove), W(NetFree),
        W(NetAlloc), W(NetMemStats), W(NetAllocOwner), W(SetLogLevel)};
    static_assert(sizeof words / sizeof words[0] == kFunctionWords);
    // Overwrites the whole table, the zero words too, so SetFunctionWord has an effect only when
    // it is called after this.
    memcpy(gFunctionTable, words, sizeof words);
    // Makes the list an empty ring, so a lookup before NetOpen ends at once and finds nothing.
    ListInit(&gTable.list);
    DllMain(GetModuleHandleA(nullptr), 1, nullptr);
    AdaptersBindWs2();
  }
} gTableFill;

}  // namespace

// Accepts words 12 to 14 and 27 to 50. Any other index is reported and changes nothing, which
// protects the tag, the version and the entries from NetOpen to DataWrite.
void SetFunctionWord(int32_t word, uintptr_t value) {
  bool zone = word >= kWordSetZoneName && word < kWordSetZoneName + 3;
  if (!zone && (word < kWordAcceptConnection || word >= kFunctionWords)) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return;
  }
  gFunctionTable[word] = value;
}

int32_t DllMain(HMODULE module, uint32_t reason, void*) {
  // Reason 1 is the process attaching. The handle kept here is the one StartWindowThread later
  // gives to the window threads.
  if (reason == 1) SetLibraryInstance(module);
  return 1;
}

int32_t IsNetOpen() { return gOpen.load(); }
void SetNetOpen(int32_t value) { gOpen.store(value); }
uint32_t GetMaxSockets() { return gMaxSockets; }
HWND GetDataWindow() { return gDataWindow; }
uint32_t GetSocketEventMsg() { return gSocketEventMsg; }
HWND GetNameWindow() { return gNameWindow; }
uint32_t GetNameEventMsg() { return gNameEventMsg; }
void NetSetWindowExitHook(void (*hook)()) { gWindowExitHook.store(hook); }

// Opens in order of need: the log first so later steps can report, then WinSock, memory limit,
// ports and adapters, then the windows, and last the table. When already open it returns 1 and
// ignores both arguments.
int32_t NetOpen(uintptr_t callerValue, uint32_t memoryLimit) {
  if (IsNetOpen()) return 1;
  LogOpen();
  WSADATA data;
  if (int error = WSAStartup(MAKEWORD(1, 1), &data)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "NetOpen(): WSAStartup() error: %d", error);
    return 0;
  }
  gMaxSockets = data.iMaxSockets;
  SetMaxMemory(memoryLimit);
  InitializeServerPorts();
  if (!AdaptersStart()) return 0;
  if (!StartWindowThread(DataWindowThread, &gDataThread)) return 0;
  if (!StartWindowThread(NameWindowThread, &gNameThread)) return 0;
  gTable.lock = NetSpinLock{};
  SpinLock(&gTable.lock);
  gTable.callerValue = callerValue;
  ListInit(&gTable.list);
  // Set while the table's lock is held, so a thread that sees the library open and then takes the
  // lock finds the list ready.
  SetNetOpen(1);
  SpinUnlock(&gTable.lock);
  return 1;
}

// The order matters: the windows stop before the records are freed, so no socket event is handled
// during the walk, and the sockets are closed before WSACleanup ends WinSock.
int32_t NetShutdown() {
  SetNetOpen(0);
  LogClose();
  StopWindow(&gDataWindow, gDataThread);
  StopWindow(&gNameWindow, gNameThread);
  // The handles are closed after both waits, because StopWindow needs them to wait on.
  for (HANDLE* t : {&gDataThread, &gNameThread}) {
    if (*t) CloseHandle(*t);
    *t = nullptr;
  }
  AdaptersStop();
  FreeAllConnections();
  FreeProtocols();
  WSACleanup();
  SetListenerReady(0);
  return 1;
}

int32_t NetClose() {
  // The pointer is loaded once, so the test and the calls use the same set of hooks. The name
  // service functions below do likewise.
  const NameServiceHooks* h = gNameHooks.load();
  int32_t r = 0;
  if (h && h->started()) r = h->unregisterName();
  NetShutdown();
  return r;
}

int32_t CreateHiddenWindow(HMODULE module, WNDPROC proc, const char* className, HWND* window) {
  if (!proc || !className || !window) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = className;
  if (!RegisterClassA(&wc)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "RegisterClass() error: %d", int(GetLastError()));
    return 0;
  }
  HWND w = CreateWindowExA(0, className, "Fake Window", 0x00CF0000, int(0x80000000),
                           int(0x80000000), int(0x80000000), int(0x80000000), nullptr, nullptr,
                           module, nullptr);
  if (!w) {
    // Saved first, because UnregisterClassA may change the last error.
    int error = int(GetLastError());
    UnregisterClassA(className, module);
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "CreateWindow() error: %d", error);
    return 0;
  }
  *window = w;
  return 1;
}

int32_t RegisterEventMessage(const char* name, uint32_t* number) {
  if (!name || !number) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  // The numbers survive NetShutdown, so a second NetOpen in the same process keeps the ones it
  // has.
  if (*number) return 1;
  UINT n = RegisterWindowMessageA(name);
  if (!n) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "RegisterWindowMessage() error: %d",
            int(GetLastError()));
    return 0;
  }
  *number = n;
  return 1;
}

// Must run on the thread that created the window. The window goes first, since a class cannot be
// unregistered while one of its windows exists; if that fails, the class stays registered.
int32_t DestroyHiddenWindow(HWND window, const char* className, HMODULE module) {
  if (!window || !className) Debug(BEACON_SRC_COMMON, __LINE__);
  if (!DestroyWindow(window)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "%s- destroy porlo window error: %d", className,
            int(GetLastError()));
    return 0;
  }
  if (!UnregisterClassA(className, module)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "%s- destroy porlo window (unregister) error: %d",
            className, int(GetLastError()));
    return 0;
  }
  return 1;
}

// Stores the pointer, not a copy, so the structure must stay valid as long as it is installed.
void SetNameServiceHooks(const NameServiceHooks* hooks) { gNameHooks.store(hooks); }

int32_t RegisterName(const int32_t* families, void* name, void* caller, char* text,
                     int32_t rename) {
  const NameServiceHooks* h = gNameHooks.load();
  return h ? h->registerName(families, name, caller, text, rename) : 0;
}

int32_t UnregisterName() {
  const NameServiceHooks* h = gNameHooks.load();
  return h ? h->unregisterName() : 0;
}

int32_t GetNameState(uint32_t* state) {
  const NameServiceHooks* h = gNameHooks.load();
  if (h) return h->getNameState(state);
  return 0;
}

// ---- Connections -------------------------------------------------------------

namespace {

// Looks up id under the table's lock and leaves its record locked (the
// table's lock released): the record, or null.
Connection* LockConn(int32_t id) {
  SpinLock(&gTable.lock);
  Connection* c = FindConnByID(id);
  // The record is locked before the table is released. In between, ConnClose could otherwise take
  // the table and free it. The caller must unlock the record when it is done.
  if (c) SpinLock(&c->lock);
  SpinUnlock(&gTable.lock);
  return c;
}

// Marks the record failed with exactly the close event.
void Fail(Connection* c) {
  c->state = 1;
  // An assignment, not an added bit: events 0x03 become 0x20, so the record no longer counts as
  // writable.
  c->events = kEvClose;
}

// Reads a time in milliseconds from a string resource. loadError is a format with one %d,
// convertError plain text. "15000" gives 15000; a missing string, "0" or "abc" gives the default
// 10000.
uint32_t Timeout(uint32_t id, const char* loadError, const char* convertError) {
  char text[80] = {};
  if (!LoadResString(nullptr, id, text, sizeof text)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, loadError, int(GetLastError()));
    return 10000;
  }
  uint32_t v = uint32_t(strtoul(text, nullptr, 10));
  if (!v) {
    NetLog(convertError, 1, BEACON_SRC_COMMON, __LINE__);
    return 10000;
  }
  return v;
}

// Called with the record's lock held. After a failure *count is the -1 of recv as unsigned,
// 0xFFFFFFFF, so callers must look at the result before the count. Apart from a reset, an error
// leaves state and events alone.
int32_t intDataRead(Connection* c, char* buffer, uint32_t* count) {
  NetLogf(3, BEACON_SRC_COMMON, __LINE__, "reading from connId: %d, socket: %d", c->id,
          int(c->socket));
  int n = recv(c->socket, buffer, int(*count), 0);
  *count = uint32_t(n);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "intDataRead(), recv() error: %d", error);
    if (error == WSAECONNRESET) {
      NetLog("intDataRead(), Error: WSAECONNRESET, closing socket!", 1, BEACON_SRC_COMMON,
             __LINE__);
      Fail(c);
      CloseSeen();
    }
    return 0;
  }
  if (n == 0) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "intDataRead(): Socket closed or reset, error: %d",
            WSAGetLastError());
    return 0;
  }
  return 1;
}

int32_t intDataWrite(Connection* c, char* buffer, uint32_t* count) {
  // Held from the send until the refused data is kept, so no other holder of this lock can act
  // between the two.
  SpinLock(OverflowWriteLock());
  int n = send(c->socket, buffer, int(*count), 0);
  if (n > 0) {
    *count = uint32_t(n);
    SpinUnlock(OverflowWriteLock());
    return 1;
  }
  // Read at once, before unlocking or logging can change it.
  int error = WSAGetLastError();
  if (n == 0) {
    SpinUnlock(OverflowWriteLock());
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "DataWrite(), zero bytes written, error: %d", error);
    *count = 0;
    return 0;
  }
  if (error == WSAEWOULDBLOCK) {
    // The socket's buffers are full. With the bit gone ChkSpace reports no room until
    // SocketHandler receives the next write event and sets it again.
    c->events &= ~kEvWrite;
    WriteOverflow(c, buffer, count);
    SpinUnlock(OverflowWriteLock());
    return 1;
  }
  NetLogf(1, BEACON_SRC_COMMON, __LINE__, "DataWrite(), socket error: %d", error);
  *count = 0;
  SpinUnlock(OverflowWriteLock());
  return 0;
}

}  // namespace

ConnectionTable* GetConnTable() { return &gTable; }

// A walk from the head, so the cost grows with the number of connections. The pointer is good only
// while the table's lock, or then the record's own, is held.
Connection* FindConnByID(int32_t id) {
  for (NetListElem* e = gTable.list.next; e && e != &gTable.list; e = e->next)
    if (reinterpret_cast<Connection*>(e)->id == id) return reinterpret_cast<Connection*>(e);
  return nullptr;
}

Connection* FindConnBySocket(SOCKET s) {
  for (NetListElem* e = gTable.list.next; e && e != &gTable.list; e = e->next)
    if (reinterpret_cast<Connection*>(e)->socket == s) return reinterpret_cast<Connection*>(e);
  return nullptr;
}

// Links the record in first and fills it afterwards under its own lock. Callers get it unlocked,
// with no socket made here.
Connection* ConnCreate(ConnectionTable* table, int32_t family) {
  if (!table) Debug(BEACON_SRC_COMMON, __LINE__);
  auto* c = static_cast<Connection*>(NetAlloc(sizeof(Connection), BEACON_SRC_COMMON, __LINE__));
  if (!c) {
    NetLog("ConnCreate(), Alloc of connection failed", 1, BEACON_SRC_COMMON, __LINE__);
    return nullptr;
  }
  SpinLock(&gTable.lock);
  ListInsert(&gTable.list, &c->link, -1, BEACON_SRC_COMMON, __LINE__);
  c->lock = NetSpinLock{};
  // Taken before the table is released: another thread can find the record from then on, but one
  // that locks it waits until the fields below are set.
  SpinLock(&c->lock);
  // Counted under the table's lock, so two threads cannot get the same id. The first is -2; 0 and
  // -1 are not given out.
  c->id = --gLastId;
  SpinUnlock(&gTable.lock);
  uint16_t f = uint16_t(family);
  // Both addresses begin with the 16-bit family, as a socket address does.
  memcpy(c->local, &f, 2);
  memcpy(c->remote, &f, 2);
  c->write = intDataWrite;
  c->read = intDataRead;
  c->overflowIndex = -1;
  c->sendTimeout = Timeout(3015, "ConnCreate(): error loading default sto: %d",
                           "ConnCreate(): error converting string to sto");
  c->recvTimeout = Timeout(3016, "ConnCreate(): error loading default rto: %d",
                           "ConnCreate(): error converting string to rto");
  SpinUnlock(&c->lock);
  return c;
}

int32_t ConnClose(Connection* c) {
  if (!c) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  SpinLock(&gTable.lock);
  // Waits for an operation still using the record. New ones cannot find it, because the table's
  // lock is already held.
  SpinLock(&c->lock);
  if (c->socket) {
    MakeSocketAsynch(c->socket, gDataWindow, 0, gSocketEventMsg);
    int one = 1;
    // closesocket then returns at once, while the system still tries to deliver data already sent.
    // A failure here or in the close is logged and the record is freed all the same.
    if (setsockopt(c->socket, SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<char*>(&one), 4) ==
        SOCKET_ERROR)
      NetLogf(1, BEACON_SRC_COMMON, __LINE__, "ConnClose(): error setting DONTLINGER: %d",
              WSAGetLastError());
    if (closesocket(c->socket) == SOCKET_ERROR)
      NetLogf(1, BEACON_SRC_COMMON, __LINE__, "ConnClose(): closesocket() error: %d",
              WSAGetLastError());
  }
  if (c->id != 0) ReleaseOverFlowIndex(c);
  ListRemove(&c->link, BEACON_SRC_COMMON, __LINE__);
  // The record's lock is not released, because it disappears with the record. The table's lock is
  // held until the record is out of the list and freed.
  NetFree(c, sizeof(Connection), BEACON_SRC_COMMON, __LINE__);
  SpinUnlock(&gTable.lock);
  CloseSeen();
  return 1;
}

int32_t ChkData(int32_t id, uint32_t* count) {
  if (!count) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  Connection* c = LockConn(id);
  if (!c) {
    NetLog("ChkData(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  if (ioctlsocket(c->socket, long(FIONREAD), count) == SOCKET_ERROR) {
    int error = WSAGetLastError();
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "ChkData(), ioctlsocket() error: %d", error);
    // These two errors mean "not now", so the connection is kept and the call goes on; other
    // errors mark it failed.
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      NetLog("Closing connection", 1, BEACON_SRC_COMMON, __LINE__);
      Fail(c);
      SpinUnlock(&c->lock);
      CloseSeen();
      return 0;
    }
  }
  // A close counts only once everything is read. With 100 bytes waiting and the close bit set the
  // result is still 1; when the count reaches 0 it becomes 0 and the state 1.
  if (*count == 0 && (c->events & kEvClose)) {
    c->state = 1;
    SpinUnlock(&c->lock);
    return 0;
  }
  SpinUnlock(&c->lock);
  return 1;
}

int32_t ChkSpace(int32_t id, uint32_t* room) {
  if (!room) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  Connection* c = LockConn(id);
  if (!c) {
    NetLog("ChkSpace(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  if (c->events & kEvClose) {
    c->state = 1;
    SpinUnlock(&c->lock);
    NetLog(" ChkSpace(), connection closed error", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  // A whole overflow buffer of room is offered, because a send that would block is kept there
  // instead.
  if ((c->events & kEvWrite) && !c->overflowPending) {
    *room = kOverflowSize;
    SpinUnlock(&c->lock);
    return 1;
  }
  // Room is reported as 0 even if this call empties the buffer; the caller learns of the space at
  // its next call.
  if (c->overflowPending) WriteDataFromOverflow(c);
  SpinUnlock(&c->lock);
  *room = 0;
  return 1;
}

int32_t DataRead(int32_t id, char* buffer, uint32_t* count) {
  if (!buffer || !count || !*count) Debug(BEACON_SRC_COMMON, __LINE__);
  if (!count) return 0;
  Connection* c = LockConn(id);
  if (!c) {
    NetLog("ERROR: DataRead(), connection find failed!", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  // Goes through the record's own pointer, intDataRead unless it was replaced. The close bit is
  // not tested, so bytes that arrived before the peer's close can still be read.
  int32_t r = c->read(c, buffer, count);
  SpinUnlock(&c->lock);
  return r;
}

int32_t DataWrite(int32_t id, const char* buffer, uint32_t* count) {
  if (!buffer || !count || !*count) Debug(BEACON_SRC_COMMON, __LINE__);
  if (!count) return 0;
  Connection* c = LockConn(id);
  if (!c) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "DataWrite(): could not find Conn ID: %d", id);
    return 0;
  }
  // New data must not overtake what is kept, so nothing is taken. The result is 1 with a count of
  // 0: not an error, but a sign to try again later.
  if (c->overflowPending) {
    *count = 0;
    SpinUnlock(&c->lock);
    return 1;
  }
  if (c->events & kEvClose) {
    c->state = 1;
    SpinUnlock(&c->lock);
    return 0;
  }
  // The cast is needed because reading and writing share one function type; intDataWrite does not
  // change the buffer.
  int32_t r = c->write(c, const_cast<char*>(buffer), count);
  SpinUnlock(&c->lock);
  return r;
}

namespace {
// The buffer-size option of which (1 send, else receive).
int BufferOption(int32_t which) {
  // Another value is reported and then treated as the receive buffer.
  if (which != 1 && which != 2) Debug(BEACON_SRC_COMMON, __LINE__);
  return which == 1 ? SO_SNDBUF : SO_RCVBUF;
}
}  // namespace

// A result of 0 can mean an unknown id or a failed query; only the latter is logged.
uint32_t GetConnectionBufferSize(int32_t id, int32_t which) {
  int option = BufferOption(which);
  Connection* c = LockConn(id);
  if (!c) return 0;
  int size = 0, length = 4;
  int r = getsockopt(c->socket, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length);
  SpinUnlock(&c->lock);
  if (r == SOCKET_ERROR) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "GetConnectionBufferSize(): getsockopt() error: %d",
            WSAGetLastError());
    return 0;
  }
  return uint32_t(size);
}

int32_t SetConnectionBufferSize(int32_t id, int32_t which, uint32_t size) {
  int option = BufferOption(which);
  Connection* c = LockConn(id);
  if (!c) return 0;
  int r = setsockopt(c->socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&size), 4);
  SpinUnlock(&c->lock);
  if (r == SOCKET_ERROR) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "SetConnectionBufferSize(): setsockopt() error: %d",
            WSAGetLastError());
    return 0;
  }
  return 1;
}

int32_t GetConnectContext(int32_t id, uintptr_t* context) {
  if (!context) {
    Debug(BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  Connection* c = LockConn(id);
  if (!c) {
    NetLog("GetConnectContext(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  *context = c->context;
  SpinUnlock(&c->lock);
  return 1;
}

// The word belongs to the caller; here it is stored and handed back, never interpreted.
int32_t SetConnectContext(int32_t id, uintptr_t context) {
  Connection* c = LockConn(id);
  if (!c) {
    NetLog("SetConnectContext(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
    return 0;
  }
  c->context = context;
  SpinUnlock(&c->lock);
  return 1;
}

uint32_t GetConnectionTimeout(int32_t id, int32_t which) {
  if (id == 0 || (which != 1 && which != 2)) Debug(BEACON_SRC_COMMON, __LINE__);
  SpinLock(&gTable.lock);
  Connection* c = FindConnByID(id);
  uint32_t ms = c ? (which == 1 ? c->sendTimeout : c->recvTimeout) : 0;
  SpinUnlock(&gTable.lock);
  if (!c) NetLog("GetConnectionTimeout(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
  return ms;
}

// The state follows the event bits late: after a peer's close it stays 0 until ChkData, ChkSpace
// or DataWrite notices the bit. Use WaitConnClose to learn of the close itself.
int32_t GetConnectionState(int32_t id) {
  if (id == 0) Debug(BEACON_SRC_COMMON, __LINE__);
  SpinLock(&gTable.lock);
  Connection* c = FindConnByID(id);
  int32_t state = -1;
  if (c) {
    SpinLock(&c->lock);
    state = c->state;
    SpinUnlock(&c->lock);
  }
  SpinUnlock(&gTable.lock);
  if (!c) NetLog("GetConnectionState(), FindConnByID() error", 1, BEACON_SRC_COMMON, __LINE__);
  return state;
}

int32_t WaitConnClose(int32_t id, uint32_t ms, int32_t* closed) {
  *closed = 0;
  // Fixed once, so wake-ups for other connections do not extend the wait. With ms 0 the id is
  // checked once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(gCloseMu);
      // Read before the lookup. If it is 5 and a close makes it 6 before the wait below begins,
      // the condition already holds and the loop checks again instead of sleeping.
      gen = gCloseGen;
    }
    SpinLock(&gTable.lock);
    Connection* c = FindConnByID(id);
    bool seen = false;
    if (c) {  // events are the connection lock's
      SpinLock(&c->lock);
      // Tests the event bit, not state, so the close is seen even if no other call has noticed it
      // yet.
      seen = c->events & kEvClose;
      SpinUnlock(&c->lock);
    }
    SpinUnlock(&gTable.lock);
    if (!c) return 0;
    if (seen) {
      *closed = 1;
      return 1;
    }
    std::unique_lock<std::mutex> g(gCloseMu);
    // Runs out with *closed still 0 and result 1. Any other wake-up may concern a different
    // connection, so the loop looks the id up again.
    if (!gCloseCv.wait_until(g, deadline, [&] { return gCloseGen != gen; })) return 1;
  }
}

LRESULT SocketHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The test for 0 matters before registration: the number is 0 then, and a message numbered 0
  // would otherwise match.
  if (message != gSocketEventMsg || !message)
    return DefWindowProcA(window, message, wParam, lParam);
  SOCKET s = SOCKET(wParam);
  uint32_t event = uint32_t(lParam) & 0xFFFF;
  NetLogf(3, BEACON_SRC_COMMON, __LINE__, "In SocketHandler(), socket = %d, Event = %d", int(s),
          int(event));
  SpinLock(&gTable.lock);
  Connection* c = FindConnBySocket(s);
  // An event can still be queued when ConnClose has removed the record, so a missing socket is
  // logged and dropped.
  if (!c) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__, "SocketHandler(): couldn't find socket: %d", int(s));
    SpinUnlock(&gTable.lock);
    return 0;
  }
  SpinLock(&c->lock);
  SpinUnlock(&gTable.lock);
  // Bits add up: 0x01 followed by 0x02 gives 0x03. A write event makes ChkSpace offer room again
  // once nothing is pending.
  c->events |= event;
  SpinUnlock(&c->lock);
  // Waiters are woken after the bit is set and the locks are released, so their next check sees
  // it.
  if (event & kEvClose) CloseSeen();
  return 0;
}
