// The volume tracker: a polling half that keeps the records of the drive
// letters A: to Z: on a thread the caller gives it, and a comparing half that
// reports volumes arriving, changing and leaving to a callback.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/windisk.h"

namespace hostio {

struct PcFsVolInfo;

// The callback of TWinDiskTrak::Poll: callback(user, code, a, b, c, d), the
// four words pointer-sized (intptr_t), the answer ignored:
//   'VXHa' (PcFsVolInfo* record, uint32_t* hash to write, 0, result)
//   'VXAd' (void** cookie, none on entry; PcFsVolInfo* record; TWinDisk* volume; result)
//   'VXMd' (void** the volume's cookie; PcFsVolInfo* record; TWinDisk* volume; result)
//   'VXDe' (void* cookie, 0, 0, result of the last drive examined)
using WinDiskTrakProc = int (*)(void* user, uint32_t code, ...);

// On the calling thread, which then runs its message loop until WM_QUIT: the
// tracker's hidden window, its first poll and its one-second timer.
HIO_API void WinDiskStartTracking();
// Asks the tracking thread to end and waits until it has; never on that thread.
// The records of its last poll stay for later comparisons.
HIO_API void WinDiskStopTracking();
// Milliseconds between full polls (5000 at the start).
HIO_API void WinDiskSetPollInterval(uint32_t ms);
// Asks the tracking thread to eject the volume's media at its next tick
// (ignored for A: and volumes without a letter).
HIO_API void WinDiskSetEject(const TWinDisk* volume);
// 0 while an eject is pending for the volume's letter; when none is, the
// error of the last eject carried out (negative), else 1.
HIO_API int WinDiskCheckEject(const TWinDisk* volume);
// Examines the volume now, on the calling thread, and makes the next tick a
// full poll (volumes without a letter are ignored).
HIO_API void WinDiskUpdate(const TWinDisk* volume);

// The caller's picture of the drive letters, compared with the tracker's.
class HIO_API TWinDiskTrak {
 public:
  TWinDiskTrak();
  TWinDiskTrak(const TWinDiskTrak&) = delete;
  TWinDiskTrak& operator=(const TWinDiskTrak&) = delete;
  // Waits for the tracker's first poll (done once a start has made it, a stop
  // since or not), then reports the differences (a second pass takes up
  // volumes first seen). Answers 0.
  int Poll(WinDiskTrakProc callback, void* user);
  // The next EnumVol starts again from A:.
  void ResetEnum();
  // The next known volume (root only): 0, or -1024 when none is left. The
  // first call after construction or ResetEnum polls without a callback.
  int EnumVol(TWinDisk* out);

  // One drive letter.
  class HIO_API WinDiskTrak {
   public:
    WinDiskTrak() = default;
    TWinDisk m_vol;              // X:\ for entry X
    uint32_t m_flags = 0;        // 0x1 present in this comparison, 0x2 known
    void* m_cookie = nullptr;    // the caller's, from 'VXAd'
    uint32_t m_hash = 0;         // from the last 'VXHa'
    uint32_t m_serial = 0;       // the serial number when added
  };

 protected:
  // One comparison pass; true when volumes not yet known were seen.
  int doPoll(WinDiskTrakProc callback, void* user, int second);

 private:
  WinDiskTrak m_entries[26];
  int m_enumIndex = 0;
  int m_enumStarted = 0;
};

}  // namespace hostio
