// Shared state of the windows library. One lock guards all of it; each thread
// sleeps on its own condition variable, so any wake-up targets one thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "windows/windows.h"

struct PROCESS_INFORMATION;

namespace winimpl {

using Guard = std::unique_lock<std::mutex>;

// Appends c to out as UTF-8.
void PutUtf8(std::string& out, char32_t c);

constexpr uint64_t kNever = UINT64_MAX;
constexpr DWORD kStillActive = 259;
constexpr size_t kQueueLimit = 10000;

// Error codes set by failing calls.
enum : DWORD {
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNoMemory = 8,
  kErrInvalidParameter = 87,
  kErrInvalidWindow = 1400,
  kErrInvalidMenu = 1401,
  kErrMenuItemNotFound = 1456,
  kErrNoClass = 1407,
  kErrClassExists = 1410,
  kErrClassUnknown = 1411,
  kErrClassHasWindows = 1412,
  kErrInvalidIndex = 1413,
  kErrInvalidThread = 1444,
  kErrQueueFull = 1816,
};

// A failing call sets the last error and answers fail.
template <typename T>
T Fail(DWORD code, T fail) {
  SetLastError(code);
  return fail;
}

struct Thread;

// A waitable object behind a HANDLE.
struct Object {
  enum Kind {
    kEvent, kThread, kFile, kFind, kToken, kProcess, kNamedEvent,
    // GDI objects (windows_ui): closed by DeleteObject/DeleteDC, never waited on.
    kDc, kRegion, kBitmap, kBrush, kPen, kFont,
    // Global memory blocks (windows_ui): freed by GlobalFree only.
    kGlobal
  } kind;
  bool IsGdi() const { return kind >= kDc; }
  bool signalled = false;
  std::vector<Thread*> waiters;  // threads sleeping in WaitForSingleObject on it

  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  void Signal();  // sets signalled and wakes the waiters
};

struct Event : Object {
  bool manual;
  Event(bool manualReset, bool initial) : Object(kEvent), manual(manualReset) {
    signalled = initial;
  }
};

struct QMsg {
  uintptr_t hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

// A message sent from another thread; lives on the sender's stack until done.
struct SentMsg {
  uintptr_t hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<Thread> sender;  // kept: a sender unwound meanwhile may be gone
  LRESULT result = 0;
  bool done = false;
  bool failed = false;
};

struct Timer {
  uintptr_t hwnd;  // 0 for a thread timer
  UINT_PTR id;
  uint64_t period;
  uint64_t due;
  TIMERPROC proc;
};

// A thread known to the library: its handle object, message queue and timers.
struct Thread : Object {
  DWORD id = 0;
  std::condition_variable cv;  // the thread sleeps here, whatever it waits for
  std::deque<QMsg> posted;
  std::deque<std::shared_ptr<SentMsg>> sent;
  bool quit = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  std::unordered_set<uintptr_t> windows;  // windows it owns
  bool ended = false;
  bool waitingMessage = false;  // asleep in GetMessage
  void* ui = nullptr;           // the window layer's per-thread record
  MSG last{};                   // the last message taken; read by its own thread only
  bool suspended = false;      // held by CREATE_SUSPENDED, not yet running
  pthread_t native{};          // the system thread, once it runs
  bool running = false;        // native is set
  int suspendCount = 0;        // SuspendThread calls not yet resumed
  std::atomic<int> park{0};    // 0 running, 1 asked to park, 2 parked
  DWORD exitCode = kStillActive;
  int handles = 0;  // open handles to it
  std::thread th;   // set for threads started by BeginThread

  Thread() : Object(kThread) {}
};

struct Window {
  uintptr_t id;
  std::shared_ptr<Thread> owner;
  WNDPROC proc;
  ATOM cls;
  uintptr_t parent;
  uintptr_t ownerWindow = 0;  // an owned pop-up's owner; destroyed with it
  std::u16string title;
  LONG_PTR userData = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  LONG_PTR ctrlId = 0;  // GWLP_ID: a child's id (the menu argument)
  bool destroying = false;
  void* ui = nullptr;  // the window layer's record, when it is loaded
};

// What CreateWindowExW was asked.
struct CreateArgs {
  DWORD exStyle;
  const char16_t* title;
  DWORD style;
  int x, y, w, h;
  HWND parent;
  HMENU menu;
  HANDLE instance;
  void* createParam;
};

struct Class {
  ATOM atom;
  UINT style;
  WNDPROC proc;
  std::u16string name;       // as registered
  LONG_PTR background = 0;   // GCLP_HBRBACKGROUND
  LONG_PTR cursor = 0;       // GCLP_HCURSOR
  LONG_PTR icon = 0;         // GCLP_HICON
};

// Kinds of the ids in the one handle table: objects behind HANDLEs (waitable
// ones and GDI objects, told apart by Object::kind), windows and file drops.
enum class HandleKind : uint8_t { kObject, kWindow, kDrop, kMenu };

struct State {
  std::mutex mu;
  DWORD nextThreadId = 1;
  std::unordered_map<DWORD, std::shared_ptr<Thread>> threads;  // live threads
  uintptr_t nextHandle = 4;
  std::unordered_map<uintptr_t, HandleKind> kinds;  // every live handle id, of any kind
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> handles;
  std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
  std::condition_variable idle;  // notified when a thread starts waiting for messages
  ATOM nextAtom = 0xC000;
  std::unordered_map<std::u16string, Class> classes;  // by folded name
  UINT_PTR nextTimerId = 1;
};

// The process-wide state; never destroyed, so threads ending late still find it.
State& St();

// The calling thread's record, made on first use. Call without the lock.
Thread* Self();
// Self() for a caller already holding St().mu.
Thread* SelfHeld();
std::shared_ptr<Thread> SelfShared();

// Named events shared between processes (namedevents.cpp). Lock not held.
// Waits up to deadline for a named event; WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitNamedEvent(Object* obj, uint64_t deadline);
// Sets or clears a named event.
void SetNamedEvent(Object* obj, bool signalled);

// Clock and sleeping (clock.cpp).
uint64_t NowMs();
// Sleeps on self->cv until woken or deadline (kNever: no deadline).
void SleepUntil(Guard& g, Thread* self, uint64_t deadline);

// True when the calling thread holds Linux capability cap in its effective
// set (token.cpp).
bool HaveCap(int cap);

// A folder (pinned by fd) asked read-only while a link scope is open keeps its
// owner's write bit until the scope's end pass takes it away, so the restore can
// still put its children in; asked writable, a pending read-only pass goes. True
// when the write bit is held for the end pass; false when the caller sets the
// mode now (outside a scope, not a folder, or already read-only). backupwrite.cpp.
bool BackupScopeHoldReadOnly(int fd, bool readOnly);

// Menus (winmenu.cpp). St().mu guards every menu record.
struct MenuItem {
  UINT flags = 0;      // MF_GRAYED, MF_CHECKED, MF_POPUP, MF_OWNERDRAW, MF_SEPARATOR
  UINT_PTR id = 0;     // the command id, or the sub-menu's handle with MF_POPUP
  std::u16string text;
  ULONG_PTR data = 0;  // an owner-drawn item's data
};
struct MenuRec {
  bool popup = false;  // made by CreatePopupMenu
  std::vector<MenuItem> items;
  int defaultItem = -1;  // position, -1 for none
  uint64_t version = 0;  // counts changes, so a shown menu knows to redraw
};
// The menu of a handle id; null when it is not a live menu. Lock held.
MenuRec* MenuOf(uintptr_t id);
// Destroys a menu and its sub-menus; false when id is not a live menu. Lock held.
bool FreeMenu(uintptr_t id);

// Handles (handles.cpp). Lock held.
// A new id of the kind, from the one counter every handle kind shares; ids are
// multiples of 4, fit 32 bits and are never reused.
uintptr_t NewHandleId(HandleKind kind);
// Forgets a live id.
void FreeHandleId(uintptr_t id);
// True with *kind when id is live.
bool HandleKindOf(uintptr_t id, HandleKind* kind);
HANDLE AddHandle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> LookupHandle(HANDLE h);

// Windows (windows.cpp). Lock held.
inline uintptr_t WinId(HWND h) { return reinterpret_cast<uintptr_t>(h); }
inline HWND ToHwnd(uintptr_t id) { return reinterpret_cast<HWND>(id); }
Window* LookupWindow(uintptr_t id);
// True when w is win or one of its ancestors.
bool IsSelfOrAncestor(uintptr_t w, uintptr_t win);
// Forgets the thread's windows without messages; used when it ends.
void DropWindows(Thread* t);

// Makes a window (CreateWindow, CreateWindowExW). Lock not held.
HWND MakeWindow(const char16_t* className, const CreateArgs& a);

struct Filter;

// The window layer's part in the core, installed once as windows_ui loads.
struct UiHooks {
  // Lock held. Makes w's record from a; false refuses the window (error set).
  bool (*attach)(Window* w, const Class& cls, const CreateArgs& a);
  // Lock not held. Sends the creation messages; false when the window refused.
  bool (*create)(HWND hwnd, const CreateArgs& a);
  // Lock not held. Before WM_DESTROY: hides the window and lets go of it.
  void (*destroying)(HWND hwnd);
  // Lock not held. After its children are gone: WM_NCDESTROY.
  void (*destroyed)(HWND hwnd);
  // Lock held. Frees w's record as w goes (also when its thread ends).
  void (*detach)(Window* w);
  // Lock held. The next input message, else WM_PAINT, for t passing f.
  // input may release the lock to send what comes with a click (WM_MOUSEACTIVATE).
  bool (*input)(Guard& g, Thread* t, const Filter& f, bool remove, MSG* out);
  bool (*paint)(Thread* t, const Filter& f, MSG* out);
  // Lock not held. DefWindowProc of every message but WM_CLOSE.
  LRESULT (*defProc)(HWND, UINT, WPARAM, LPARAM);
  // Lock held. Frees the thread's record as it ends.
  void (*threadEnded)(Thread* t);
  // Lock not held. The calling thread's active window.
  HWND (*activeWindow)();
};
void InstallUiHooks(const UiHooks* hooks);
// The installed hooks, or null.
const UiHooks* Ui();

// Message queues (msgqueue.cpp). Lock held.
// Which messages GetMessage/PeekMessage take.
struct Filter {
  uintptr_t hwnd;  // 0: any window
  bool threadOnly;
  UINT min, max;
  bool MatchesMessage(UINT msg) const;
  bool MatchesWindow(uintptr_t win) const;
};
// Drops the queued messages of a window and fails messages sent to it.
void PurgeWindowMessages(Thread* owner, uintptr_t win);
// Empties the queue of an ending thread, failing its pending sends.
void DropQueue(Thread* t);
// Posts the message to every top-level window, as the system broadcasts.
// Lock not held.
void PostToTopWindows(UINT msg, WPARAM wParam, LPARAM lParam);

// Device changes (mountwatch.cpp). Lock not held.
// Starts watching the mount table, unless it is watched already (from the
// first GetLogicalDrives on).
void StartMountWatch();
// True when the watched mount table lists a file system mounted at folder.
bool IsMountPoint(const std::string& folder);
// Posts WM_DEVICECHANGE arrival (or removal) of a drive letter's volume.
void PostVolumeChange(char16_t letter, bool arrival);

// Timers (timers.cpp). Lock held.
void KillWindowTimers(Thread* owner, uintptr_t win);
// Fills *out with the WM_TIMER of the earliest due timer matching f; when
// remove, rearms it for its next period after now. False when none is due.
bool TakeDueTimer(Thread* t, const Filter& f, uint64_t now, bool remove, MSG* out);
// The earliest due time of a timer matching f, or kNever.
uint64_t NextTimerDue(Thread* t, const Filter& f);
// True when hwnd has a live timer id whose proc is proc on thread t.
bool IsTimerProc(Thread* t, uintptr_t hwnd, UINT_PTR id, TIMERPROC proc);

// The process's file-creation mask (drives.cpp): read once without changing
// it, then kept; the program changes it only through SetProcessUmask.
mode_t ProcessUmask();
// Sets the creation mask (umask) and keeps it; answers the old one.
mode_t SetProcessUmask(mode_t mask);

// A wide copy of an ANSI text (code page 1252); get() keeps null as null.
struct WideText {
  std::u16string text;
  bool null;
  explicit WideText(const char* s);
  const char16_t* get() const { return null ? nullptr : text.c_str(); }
};
// The same as a string: empty for null.
inline std::u16string WideOf(const char* s) { return WideText(s).text; }

// Files (files.cpp). Lock not held. The open file behind h and its descriptor,
// which lives as long as the answer is kept, whether that open made the file
// (asking takes over setting its final mode) and the access it was opened
// with; null with the last error set for any other handle (6) or when its
// descriptor cannot be had. seen, when given, receives the file's status as
// its open saw it when this is the first ask and nothing through the handle has
// changed the file since (*seenKnown true); else it stays untouched.
std::shared_ptr<Object> OpenFileOf(HANDLE h, int* fd, bool* created = nullptr,
                                   DWORD* access = nullptr, struct stat* seen = nullptr,
                                   bool* seenKnown = nullptr);

// An unnamed file open at fd just named name in the folder dir (at the Linux path
// path) while a link scope is open: the scope records it there, and makes the link
// it was due to become (backupwrite.cpp).
void BackupScopeNamed(int fd, int dir, const std::string& name, const std::string& path);

// Whether h is an open file's handle (files.cpp).
bool IsOpenFile(HANDLE h);

// Pipes. Lock not held. A new handle owning fd, one end of a pipe (files.cpp);
// ReadFile and WriteFile on it move bytes with PipeRead and PipeWrite (efs.cpp).
HANDLE AddPipeHandle(int fd, bool writeEnd);
BOOL PipeRead(int fd, void* buffer, DWORD size, DWORD* done);
BOOL PipeWrite(int fd, const void* buffer, DWORD size, DWORD* done);

// Carries out the [rename] section of wininit.ini in the Windows folder and
// renames the file to wininit.bak (profile.cpp).
void ApplyWininit();

// WinCreateProcess with extra "NAME=value" entries in the program's
// environment (process.cpp). Lock not held.
BOOL SpawnProgram(const char16_t* program, const char16_t* const* args, DWORD count,
                  PROCESS_INFORMATION* info, DWORD flags, const std::vector<std::string>& extraEnv);

// A UTF-16 text in the state files' hex16 form (STATEFILES.md; empty: "-"),
// and back (false for anything else) (drives.cpp).
std::string Hex16(const std::u16string& text);
bool Unhex16(const std::string& hex, std::u16string* out);

// The state folder, empty for none (drives.cpp). Lock not held.
std::string CurrentStateFolder();
// Makes the network adapters' registry keys afresh from the machine's
// interfaces (REGISTRY.md); WSAStartup calls it. Lock not held.
void FillNetworkAdapterKeys();
// Restores the keys that RegReplaceKey named from their new hive files
// (registry.cpp). Lock not held.
void ApplyRegistryReplacements();

}  // namespace winimpl
