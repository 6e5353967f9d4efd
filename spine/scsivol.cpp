// SCSI drive letters, volumes and rescans: the PC drive number under ASPI, the
// drive letter of a user's volume, volume locks, eject and the rescan of the
// buses and Plug-and-Play devices.
#include <algorithm>
#include <cstring>

#include "spine/debuglog.h"
#include "spine/scsiusers.h"

namespace {

constexpr uint32_t kPollMs = 20;  // pause between polls of a pending request

}  // namespace

int ScsiGetPCDriveNum(int user, ScsiTransData* request) {
  if (!request) return kScsiNoTransport;
  if (!scsiMgrAssert(user)) {
    request->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  ScsiUser& u = gScsi.users[user];
  if (u.state != 'd' || !u.sinfo) DEBUG_FAIL();
  if (u.transport != kScsiAspi || !u.sinfo || !gScsi.sendAspi) {
    if (u.transport != kScsiAspi) DEBUG_FAIL();
    request->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  if (u.inTransaction.exchange(1)) {
    request->result = kScsiUserBusy;
    return kScsiUserBusy;
  }
  request->result = 0;
  u.sinfo->trans = request;
  SRB_GetDiskInfo srb{};
  srb.h.command = kAspiDiskInfo;
  srb.h.haId = u.address[1];
  srb.target = u.address[2];
  srb.lun = u.address[3];
  gScsi.sendAspi(&srb);
  // The request has no event: its status is polled, within the wait a
  // transaction of this request would be given.
  const uint32_t wait = std::max<uint32_t>(uint32_t(std::max(request->timeout, 0)), kScsiDefaultWait);
  uint64_t start = ScsiClockNow();
  int result = 0;
  for (;;) {
    if (srb.h.status == kAspiPending) {
      if (ScsiClockNow() - start >= wait) {
        result = kScsiTimeout;
        break;
      }
      ScsiClockSleep(kPollMs);
      continue;
    }
    if (srb.h.status == kAspiCompleted) break;
    if (srb.h.status == kAspiNoDevice) {
      result = kScsiNoDevice;
      break;
    }
    if (srb.h.status != kAspiBusy) {
      result = srb.h.status;
      break;
    }
    const uint64_t busyStart = ScsiClockNow();
    int retries = 0;
    while (srb.h.status == kAspiBusy && ScsiClockNow() - busyStart < kScsiDefaultWait) {
      ScsiClockSleep(20);
      srb.h.status = 0;
      gScsi.sendAspi(&srb);
      ++retries;
    }
    if (srb.h.status == kAspiBusy) {
      DebugLogf(kScsiLogFault, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported even after retries");
      result = kScsiAspiStillBusy;
      break;
    }
    DebugLogf(kScsiLogInfo, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported, retried %d times before success", retries);
    start = ScsiClockNow();
  }
  request->srbStatus = srb.h.status;
  if (result == 0) request->pcDrive = srb.drive;
  request->result = result;
  u.sinfo->trans = nullptr;
  u.inTransaction.store(0);
  return result;
}
