// Host facts, run-time linking, monitor and signal.
#include "hostio/runtime.h"

#include "hostio/internal.h"
#include "windows/winreg.h"

namespace hostio {

namespace {

// Its defaults are constants, so it is ready before gRunTime is constructed further down. Until
// that constructor has run, nt is 0 and IsNT() answers false.
HIOHostFacts gFacts;

HIOProc Bind(HMODULE lib, const char* name) { return lib ? GetProcAddress(lib, name) : nullptr; }

// Both systems' libraries export these names but with different signatures, so the caller chooses
// the set to fill and the other one stays null.
void BindSet(HMODULE lib, TRunTimeLinking::NetSet* set) {
  set->NetSessionDel = Bind(lib, "NetSessionDel");
  set->NetSessionEnum = Bind(lib, "NetSessionEnum");
  set->NetShareAdd = Bind(lib, "NetShareAdd");
  set->NetShareDel = Bind(lib, "NetShareDel");
  set->NetShareEnum = Bind(lib, "NetShareEnum");
  set->NetShareGetInfo = Bind(lib, "NetShareGetInfo");
  set->NetShareSetInfo = Bind(lib, "NetShareSetInfo");
  set->NetFileEnum = Bind(lib, "NetFileEnum");
  set->NetServerGetInfo = Bind(lib, "NetServerGetInfo");
}

}  // namespace

const HIOHostFacts& HostFacts() { return gFacts; }

TRunTimeLinking::TRunTimeLinking() {
  // The handles and entry points have no initializers of their own; nulling them first makes the
  // slots this system does not bind testable.
  Reset();
  OSVERSIONINFOA v{};
  // GetVersionExA fails unless the structure's size is set beforehand. On failure the facts keep
  // their earlier values, at first those of the 95/98 path.
  v.dwOSVersionInfoSize = sizeof v;
  if (GetVersionExA(&v)) {
    gFacts.nt = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    gFacts.major = v.dwMajorVersion;
    gFacts.minor = v.dwMinorVersion;
    gFacts.build = v.dwBuildNumber;
  }
  gFacts.ntServer = 0;
  if (gFacts.nt) {
    TPCString key(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions"), name(u"ProductType");
    TPCString type;
    if (RegReadText(HKEY_LOCAL_MACHINE, &key, &name, &type, 256) == 0) {
      // The comparison below respects case, so a value such as "ServerNT" has to be lowered to
      // match. A failed read leaves ntServer at 0.
      type.MakeLower();
      gFacts.ntServer = type == u"servernt" || type == u"lanmannt";
    }
  }
  if (!gFacts.module) gFacts.module = LoadLibraryA("hostio.dll");

  if (gFacts.nt) {
    netLib = LoadLibraryA("netapi32.dll");
    BindSet(netLib, &nt);
    NetUserEnum = Bind(netLib, "NetUserEnum");
    NetApiBufferFree = Bind(netLib, "NetApiBufferFree");
    NetMessageBufferSend = Bind(netLib, "NetMessageBufferSend");
    NetMessageNameAdd = Bind(netLib, "NetMessageNameAdd");
    NetMessageNameDel = Bind(netLib, "NetMessageNameDel");
  } else {
    netLib = LoadLibraryA("svrapi.dll");
    BindSet(netLib, &w9x);
  }
  kernelLib = LoadLibraryA("kernel32.dll");
  if (gFacts.nt) {
    GetDiskFreeSpaceExW = Bind(kernelLib, "GetDiskFreeSpaceExW");
    GetLongPathNameW = Bind(kernelLib, "GetLongPathNameW");
  } else {
    GetDiskFreeSpaceExA = Bind(kernelLib, "GetDiskFreeSpaceExA");
    GetLongPathNameA = Bind(kernelLib, "GetLongPathNameA");
    // No access, no sharing, open mode 0, gone when closed.
    vwin32 = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // CreateFileA reports failure by INVALID_HANDLE_VALUE, not null; converting it lets the
    // destructor and users test for null alone.
    if (vwin32 == INVALID_HANDLE_VALUE) vwin32 = nullptr;
  }
}

TRunTimeLinking::~TRunTimeLinking() {
  if (netLib) FreeLibrary(netLib);
  if (kernelLib) FreeLibrary(kernelLib);
  if (vwin32) CloseHandle(vwin32);
}

// Handles must be released before this is called on a live object, since the destructor skips null
// ones.
void TRunTimeLinking::Reset() {
  netLib = kernelLib = nullptr;
  NetApiBufferFree = nullptr;
  nt = NetSet{};
  w9x = NetSet{};
  NetUserEnum = NetMessageBufferSend = NetMessageNameAdd = NetMessageNameDel = nullptr;
  GetDiskFreeSpaceExW = GetLongPathNameW = GetDiskFreeSpaceExA = GetLongPathNameA = nullptr;
  vwin32 = nullptr;
}

namespace {
// Built when the library loads, destroyed when it unloads.
const TRunTimeLinking gRunTime;
// Objects here are built in the order declared, so the TRunTimeLinking constructor runs before
// this lock exists and must not reach ProcessTokenLock().
TPCMonitor gProcessTokenLock;
const TPCString gMacFileService(u"MacFile");
}  // namespace

const TRunTimeLinking& RunTimeLinking() { return gRunTime; }
TPCMonitor& ProcessTokenLock() { return gProcessTokenLock; }
const TPCString& MacFileServiceName() { return gMacFileService; }

TPCMonitor::TPCMonitor() { InitializeCriticalSection(&cs_); }
TPCMonitor::~TPCMonitor() { DeleteCriticalSection(&cs_); }
void TPCMonitor::Enter() { EnterCriticalSection(&cs_); }
void TPCMonitor::Exit() { LeaveCriticalSection(&cs_); }

TPCSynch::TPCSynch() : event_(CreateEvent(0, 0)) {}

TPCSynch::~TPCSynch() {
  if (event_) {
    SetEvent(event_);
    CloseHandle(event_);
  }
}

// The event holds at most one signal: two calls with nobody waiting let a single later Block
// through.
void TPCSynch::Signal() {
  if (event_) SetEvent(event_);
}

int TPCSynch::Block(int milliseconds) {
  if (!event_) return -1;
  // A negative time waits without limit, while 0 tests the signal and returns at once.
  DWORD ms = milliseconds < 0 ? INFINITE : DWORD(milliseconds);
  return WaitForSingleObject(event_, ms) == WAIT_OBJECT_0 ? 0 : -1;
}

}  // namespace hostio
