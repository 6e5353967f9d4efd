// Program state, host hooks and user login.
#include "spine/progstate.h"

#include <atomic>

#include "spine/kernel.h"
#include "windows/windows.h"

namespace {

// Guards the program-state variables; never freed, so late callers at unload still work.
TMonitor& stateLock() {
  // The static is built on the first call, and the language lets one thread build it even when
  // several arrive together.
  static TMonitor* m = new TMonitor();
  return *m;
}

// Holds the state lock for a scope. In a function that returns a value, the result is built before
// the hold ends, so text copied out of a variable is copied under the lock.
struct StateHold {
  StateHold() { stateLock().Enter(); }
  ~StateHold() { stateLock().Exit(); }
};

int gAutoLaunched, gAutoRun, gDestroyed, gErrorStop, gExecution, gExecCount, gProtect, gQuitting, gTrackStats;
// Plain pointers start as null before any constructor runs, so these settings can be used during
// static initialisation; setText makes the string on the first set.
TString* gAppName;
TString* gAppFolder;
TString* gAppVolumeFolder;

// A text setting: set answers the old value; an unset one reads as empty.
TString setText(TString*& var, const TString& v) {
  StateHold h;
  if (!var) var = new TString();
  // The old text must be copied before the assignment below replaces it.
  TString old = *var;
  *var = v;
  return old;
}
TString getText(const TString* var) {
  StateHold h;
  return var ? *var : TString();
}

// Reads and writes in one hold, so callers can use the answer to see who made a change: if two
// threads set 1 over 0, one gets 0 and the other gets 1.
int setVar(int& var, int v) {
  StateHold h;
  int old = var;
  var = v;
  return old;
}

// Takes a reference so that the variable is read inside the hold; a parameter by value would be
// read by the caller before the lock is taken.
int getVar(const int& var) {
  StateHold h;
  return var;
}

// Each hook is atomic, so it can be replaced while other threads call through it. Storing null
// brings back the answer for an unset hook.
std::atomic<ProgAskLoginFn> hAskLogin{nullptr};
std::atomic<ProgGetOptionFn> hGetOption{nullptr};
std::atomic<ProgGetOptionBlockFn> hGetOptionBlock{nullptr};
std::atomic<ProgSizeOptionBlockFn> hSizeOptionBlock{nullptr};
std::atomic<ProgGetOptRefFn> hGetOptRef{nullptr};
std::atomic<ProgLoadBlockFn> hLoadBlock{nullptr};
std::atomic<ProgSaveBlockFn> hSaveBlock{nullptr};
std::atomic<ProgSizeBlockFn> hSizeBlock{nullptr};
std::atomic<WindModalFn> hWindModal{nullptr};
std::atomic<WindAllCloseFn> hWindAllClose{nullptr};
std::atomic<LogShowFn> hLogShow{nullptr};
std::atomic<DialogOpenFileFn> hDialogOpenFile{nullptr};
std::atomic<DialogSaveFileFn> hDialogSaveFile{nullptr};

// Login data, guarded by the login lock.
TMonitor& loginLock() {
  static TMonitor* m = new TMonitor();
  return *m;
}
TSynch& loginDone() {
  // Threads in UserTstLogin wait on this while another thread's prompt runs; UserLogin signals it
  // when the attempt is over.
  static TSynch* s = new TSynch();
  return *s;
}
// Id of the thread that runs the login prompt, 0 when none does. Windows gives no thread the id 0,
// so the value can serve as the mark for none.
uint32_t gAskingThread = 0;
// Set by a failed attempt and by UserLogout, cleared when the next attempt starts.
int gLoginNeeded = 0;

uint32_t currentThreadKey() { return GetCurrentThreadId(); }

}  // namespace

int SPSetAutoLaunched(int v) { return setVar(gAutoLaunched, v); }
int SPGetAutoLaunched() { return getVar(gAutoLaunched); }
int SPSetAutoRun(int v) { return setVar(gAutoRun, v); }
int SPGetAutoRun() { return getVar(gAutoRun); }
int SPSetDestroyed(int v) { return setVar(gDestroyed, v); }
int SPGetDestroyed() { return getVar(gDestroyed); }
int SPSetErrorStop(int v) { return setVar(gErrorStop, v); }
int SPGetErrorStop() { return getVar(gErrorStop); }
int SPSetExecution(int v) { return setVar(gExecution, v); }
int SPGetExecution() { return getVar(gExecution); }
// Adds in a single hold; a get followed by a set would lose a change made between them. With a
// count of 2, a delta of -1 leaves 1 and answers 2.
int SPSetExecCount(int delta) {
  StateHold h;
  int old = gExecCount;
  gExecCount = old + delta;
  return old;
}
int SPGetExecCount() { return getVar(gExecCount); }
int SPSetProtect(int v) { return setVar(gProtect, v); }
int SPGetProtect() { return getVar(gProtect); }
int SPSetQuitting(int v) { return setVar(gQuitting, v); }
int SPGetQuitting() { return getVar(gQuitting); }
int SPSetTrackStats(int v) { return setVar(gTrackStats, v); }
int SPGetTrackStats() { return getVar(gTrackStats); }

TString SPSetAppName(const TString& name) { return setText(gAppName, name); }
TString SPGetAppName() { return getText(gAppName); }
void SPSetAppFolder(const TString& path, const TString& volumePath) {
  setText(gAppFolder, path);
  setText(gAppVolumeFolder, volumePath);
}
TString SPGetAppFolder() { return getText(gAppFolder); }
TString SPGetAppVolumeFolder() { return getText(gAppVolumeFolder); }

// ---- Hooks ----

void HookProgAskLogin(ProgAskLoginFn fn) { hAskLogin = fn; }
void HookProgGetOption(ProgGetOptionFn fn) { hGetOption = fn; }
void HookProgGetOptionBlock(ProgGetOptionBlockFn fn) { hGetOptionBlock = fn; }
void HookProgSizeOptionBlock(ProgSizeOptionBlockFn fn) { hSizeOptionBlock = fn; }
void HookProgGetOptRef(ProgGetOptRefFn fn) { hGetOptRef = fn; }
void HookProgLoadBlock(ProgLoadBlockFn fn) { hLoadBlock = fn; }
void HookProgSaveBlock(ProgSaveBlockFn fn) { hSaveBlock = fn; }
void HookProgSizeBlock(ProgSizeBlockFn fn) { hSizeBlock = fn; }
void HookWindModal(WindModalFn fn) { hWindModal = fn; }
void HookWindAllClose(WindAllCloseFn fn) { hWindAllClose = fn; }
void HookLogShow(LogShowFn fn) { hLogShow = fn; }
void HookDialogOpenFile(DialogOpenFileFn fn) { hDialogOpenFile = fn; }
void HookDialogSaveFile(DialogSaveFileFn fn) { hDialogSaveFile = fn; }

int ProgAskLogin(int mode) {
  // The hook is loaded once, so the test and the call use the same pointer even if the hook is
  // changed in between. The wrappers below do the same.
  auto fn = hAskLogin.load();
  return fn ? fn(mode) : kErrNoHook;
}
int ProgGetOption(unsigned key) {
  auto fn = hGetOption.load();
  return fn ? fn(key) : 0;
}
int ProgGetOptionBlock(unsigned key, void* buffer, int size) {
  auto fn = hGetOptionBlock.load();
  return fn ? fn(key, buffer, size) : kErrNoHook;
}
int ProgSizeOptionBlock(unsigned key) {
  auto fn = hSizeOptionBlock.load();
  return fn ? fn(key) : kErrNoHook;
}
intptr_t ProgGetOptRef(int index) {
  auto fn = hGetOptRef.load();
  return fn ? fn(index) : 0;
}
int ProgLoadBlock(int id, void* buffer, int size) {
  auto fn = hLoadBlock.load();
  return fn ? fn(id, buffer, size) : kErrNoHook;
}
int ProgSaveBlock(int id, const void* buffer, int size) {
  auto fn = hSaveBlock.load();
  return fn ? fn(id, buffer, size) : kErrNoHook;
}
int ProgSizeBlock(int id) {
  auto fn = hSizeBlock.load();
  return fn ? fn(id) : kErrNoHook;
}
int WindModal() {
  auto fn = hWindModal.load();
  return fn ? fn() : 0;
}
int WindAllClose(int reason, int mode) {
  auto fn = hWindAllClose.load();
  return fn ? fn(reason, mode) : 0;
}
void LogShow(int show) {
  if (auto fn = hLogShow.load()) fn(show);
}
int DialogOpenFile(unsigned flags, TString* a, TString* b, TFolderLoc* f, TFileLoc* l, TString* c) {
  auto fn = hDialogOpenFile.load();
  return fn ? fn(flags, a, b, f, l, c) : kErrNoHook;
}
int DialogSaveFile(unsigned flags, TString* a, TString* b, TFolderLoc* f, TString* c) {
  auto fn = hDialogSaveFile.load();
  return fn ? fn(flags, a, b, f, c) : kErrNoHook;
}

int ProgGetOptionBlock(unsigned key, TMemory* memory) {
  int size = ProgSizeOptionBlock(key);
  // An error of the size hook, including -701 when it is unset, goes back before the memory is
  // touched.
  if (size < 0) return size;
  // -625 reports that the memory could not take the size; the fill hook is not called then.
  if (!memory->SetSize(size)) return -625;
  return ProgGetOptionBlock(key, memory->MemPtr(), size);
}

int ProgLoadBlock(int id, TMemory* memory) {
  int size = ProgSizeBlock(id);
  if (size < 0) return size;
  if (!memory->SetSize(size)) return -625;
  return ProgLoadBlock(id, memory->MemPtr(), size);
}

// Needs no size hook: the memory's own size is the byte count.
int ProgSaveBlock(int id, const TMemory* memory) {
  return ProgSaveBlock(id, memory->MemPtr(), static_cast<int>(memory->GetSize()));
}

// ---- Login ----

unsigned UserLoggedIn = 0;  // changed and read under the login lock

// Only -702 counts as protection. With no hook set the answer is -701, so the program runs as
// unprotected and UserLogin succeeds without a prompt.
int UserTstProtect() { return ProgAskLogin(1) == kErrLoginNeeded ? 1 : 0; }

// Lets one thread at a time run the prompt; the others wait for its outcome. The lock is held only
// around the shared variables, not while the hook or TransBlock runs, so other threads can still
// query the login state during a long prompt.
int UserLogin() {
  loginLock().Enter();
  bool in = UserLoggedIn == 1;
  loginLock().Exit();
  if (in || !UserTstProtect()) return 0;
  uint32_t me = currentThreadKey();
  loginLock().Enter();
  if (gAskingThread) {
    uint32_t asking = gAskingThread;
    loginLock().Exit();
    // The prompt itself has led back here. Waiting would block the thread on its own attempt, so
    // it gets an error at once.
    if (asking == me) return kErrNoHook;
    return UserTstLogin() ? 0 : kErrLoginNeeded;
  }
  // Claimed in the same hold that found no asking thread, so two threads cannot both start a
  // prompt.
  gAskingThread = me;
  gLoginNeeded = 0;
  loginLock().Exit();

  int r = ProgAskLogin(0);

  loginLock().Enter();
  if (r == 0) {
    UserLoggedIn = 1;
    loginLock().Exit();
    // Runs outside the lock but with gAskingThread still set: until it returns, UserLogout changes
    // nothing and no second prompt can start. UserTstLogin already answers 1, since it looks at
    // UserLoggedIn first.
    TransBlock("Main"_fc, "LgiH"_fc, 1);
    loginLock().Enter();
  } else {
    gLoginNeeded = 1;
  }
  gAskingThread = 0;
  loginLock().Exit();
  // Comes after gAskingThread is cleared, because woken threads read the state again and would go
  // back to waiting if they still found an asking thread.
  loginDone().SignalAll();
  return r;
}

// Loops because a wake-up only says that the state may have changed; each round takes a fresh look
// at both variables in one hold.
int UserTstLogin() {
  uint32_t me = currentThreadKey();
  for (;;) {
    loginLock().Enter();
    uint32_t asking = gAskingThread;
    bool in = UserLoggedIn == 1;
    loginLock().Exit();
    if (in) return 1;
    if (!asking) return ProgAskLogin(1) == 0 ? 1 : 0;
    // The asking thread cannot wait for itself, so during its own prompt it counts as not logged
    // in.
    if (asking == me) return 0;
    loginDone().Block();
  }
}

void UserLogout() {
  if (!UserTstProtect()) return;
  loginLock().Enter();
  // A running attempt decides the login state itself, so a logout during it is dropped.
  if (gAskingThread) {
    loginLock().Exit();
    return;
  }
  bool was = UserLoggedIn == 1;
  UserLoggedIn = 0;
  gLoginNeeded = 1;
  loginLock().Exit();
  // Sent only when a login really ended, and after the lock is released. gLoginNeeded is set in
  // either case.
  if (was) TransBlock("Main"_fc, "LgiH"_fc, 0);
}

int UserLoginNeeded() {
  loginLock().Enter();
  int n = gLoginNeeded;
  loginLock().Exit();
  return n;
}

// The sign of 'intr' decides: 0 and above allow interaction, a negative value forbids it.
// UserGetInteract gives the value itself.
int UserOK() { return Lookup("intr"_fc) >= 0 ? 1 : 0; }

void UserSetInteract(int value, unsigned table) { Define(table, "intr"_fc, value); }

int UserGetInteract() { return static_cast<int>(Lookup("intr"_fc)); }
