// Host facts (which Windows, which version), the system entry points bound at
// run time, and hostio's monitor and signal.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "windows/winsys.h"

namespace hostio {

// What the library learnt about its host when it loaded.
struct HIOHostFacts {
  int nt = 0;             // 1 on Windows NT, 0 on Windows 95/98
  int ntServer = 0;       // 1 on an NT server
  uint32_t major = 0, minor = 0, build = 0;
  HMODULE module = nullptr;  // hostio's own module, loaded once by name
};

// The facts as last set by a TRunTimeLinking constructor.
HIO_API const HIOHostFacts& HostFacts();
// True on Windows NT, the flag every two-path member tests.
inline bool IsNT() { return HostFacts().nt != 0; }

// An entry point bound at run time; callers cast it to its signature.
using HIOProc = FARPROC;

// Libraries and entry points that exist only on some systems. One instance is
// built when the library loads; its constructor also sets the host facts.
class HIO_API TRunTimeLinking {
 public:
  // Reads the version, sets the host facts and binds what this system has;
  // a missing library or entry leaves its slot null.
  TRunTimeLinking();
  // Frees the two libraries and closes the device handle.
  ~TRunTimeLinking();
  TRunTimeLinking(const TRunTimeLinking&) = delete;
  TRunTimeLinking& operator=(const TRunTimeLinking&) = delete;
  // Nulls every slot (frees nothing).
  void Reset();

  struct NetSet {
    HIOProc NetSessionDel, NetSessionEnum, NetShareAdd, NetShareDel, NetShareEnum,
        NetShareGetInfo, NetShareSetInfo, NetFileEnum, NetServerGetInfo;
  };

  HMODULE netLib;     // "netapi32.dll" on NT, "svrapi.dll" on 95/98
  HMODULE kernelLib;  // "kernel32.dll"
  HIOProc NetApiBufferFree;
  NetSet nt;          // bound on NT
  NetSet w9x;         // bound on 95/98
  HIOProc NetUserEnum, NetMessageBufferSend, NetMessageNameAdd, NetMessageNameDel;  // NT
  HIOProc GetDiskFreeSpaceExW, GetLongPathNameW;  // NT
  HIOProc GetDiskFreeSpaceExA, GetLongPathNameA;  // 95/98
  HANDLE vwin32;      // the 95/98 system device (null on NT or when it did not open)
};

// The instance built at load.
HIO_API const TRunTimeLinking& RunTimeLinking();

// A critical section: re-entrant for the thread that holds it.
class HIO_API TPCMonitor {
 public:
  TPCMonitor();
  ~TPCMonitor();
  TPCMonitor(const TPCMonitor&) = delete;
  TPCMonitor& operator=(const TPCMonitor&) = delete;
  void Enter();
  void Exit();

 private:
  CRITICAL_SECTION cs_;
};

// An auto-reset signal: each Signal releases one Block.
class HIO_API TPCSynch {
 public:
  TPCSynch();
  // Signals (releasing a waiter) and closes the event.
  ~TPCSynch();
  TPCSynch(const TPCSynch&) = delete;
  TPCSynch& operator=(const TPCSynch&) = delete;
  void Signal();
  // 0 when signalled within milliseconds, -1 on timeout or failure.
  int Block(int milliseconds);

 private:
  HANDLE event_;
};

}  // namespace hostio
