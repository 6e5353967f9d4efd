// The ASPI entry points over the backend in use.
#include <algorithm>
#include <cstring>
#include <vector>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace {

// The adapter's bookkeeping in an execute request's reserved bytes: whether its
// busy run was taken, and how many busy answers are left (-1: no end).
struct BusyMark {
  int32_t taken;
  int32_t left;
};
// The mark is copied into the request between sends, so it has to fit in reserved2; a larger
// struct would overrun the field.
static_assert(sizeof(BusyMark) <= sizeof(SRB_ExecSCSICmd::reserved2));

// Answers from the backend's port list, where haId is the index of the port. Nothing but the
// status is written when the index is past the end.
DWORD inquire(ScsiBackend* be, SRB_HAInquiry* srb) {
  std::vector<ScsiPortSpec> ports;
  be->Ports(&ports);
  uint8_t ha = srb->h.haId;
  if (ha >= ports.size()) return srb->h.status = kAspiInvalidHa;
  const ScsiPortSpec& p = ports[ha];
  srb->HA_Count = uint8_t(ports.size());
  srb->HA_SCSI_ID = p.initiatorId;
  std::memset(srb->HA_ManagerId, 0, sizeof srb->HA_ManagerId);
  std::memcpy(srb->HA_ManagerId, "ASPI for WIN32", 14);
  std::memset(srb->HA_Identifier, 0, sizeof srb->HA_Identifier);
  std::memcpy(srb->HA_Identifier, p.identifier.data(), std::min<size_t>(p.identifier.size(), 16));
  std::memset(srb->HA_Unique, 0, sizeof srb->HA_Unique);
  // The same residuals setting decides in execute whether a residual count is given back.
  srb->HA_Unique[2] = p.residuals ? 0x02 : 0;
  srb->HA_Unique[3] = p.aspiTargets;
  // Lowest byte first: a maxTransfer of 0x00010000 fills bytes 4 to 7 with 00 00 01 00.
  for (int i = 0; i < 4; ++i) srb->HA_Unique[4 + i] = uint8_t(p.maxTransfer >> (8 * i));
  return srb->h.status = kAspiCompleted;
}

// Plays out the busy run first, then builds a ScsiCommand, runs it and maps its end onto the
// request. The run's state lives in reserved2, so a caller resends the same request after a busy
// answer, and a new request must start with those bytes zero or its run is skipped.
DWORD execute(ScsiBackend* be, SRB_ExecSCSICmd* srb) {
  std::vector<ScsiPortSpec> ports;
  be->Ports(&ports);
  if (srb->h.haId >= ports.size()) return srb->h.status = kAspiInvalidHa;
  BusyMark mark;
  std::memcpy(&mark, srb->reserved2, sizeof mark);
  if (!mark.taken) {
    mark.taken = 1;
    mark.left = be->BusyRun(srb->h.haId, srb->target);
  }
  // With a run of 2, the first two sends answer busy and leave 1, then 0; the third reaches the
  // device. A run of -1 is not counted down, so it stays busy.
  if (mark.left != 0) {
    if (mark.left > 0) --mark.left;
    std::memcpy(srb->reserved2, &mark, sizeof mark);
    return srb->h.status = kAspiBusy;
  }
  std::memcpy(srb->reserved2, &mark, sizeof mark);

  ScsiCommand cmd;
  cmd.port = srb->h.haId;
  cmd.target = srb->target;
  cmd.lun = srb->lun;
  cmd.cdbLength = srb->cdbLen > 16 ? 16 : srb->cdbLen;
  std::memcpy(cmd.cdb, srb->cdb, size_t(cmd.cdbLength));
  cmd.data = srb->buffer;
  cmd.dataLength = srb->bufLen;
  // A zero length means no data phase, whatever the direction flag says.
  cmd.dir = srb->bufLen == 0 ? 0 : (srb->h.flags & kAspiDirOut) ? 2 : 1;
  be->Execute(&cmd);
  ScsiEvent* ev = (srb->h.flags & kAspiEventNotify) ? srb->event : nullptr;
  // The ends differ in what a waiter sees: kNever leaves the event alone, kLost signals it with
  // the status still pending, and kWaitFails makes the wait itself fail.
  switch (cmd.end) {
    case ScsiEnd::kRequestStatus:
      return srb->h.status = cmd.requestStatus;
    case ScsiEnd::kNever:
      return srb->h.status = kAspiPending;
    case ScsiEnd::kLost:
      ScsiEventSet(ev);
      return srb->h.status = kAspiPending;
    case ScsiEnd::kWaitFails:
      ScsiEventBreak(ev);
      return srb->h.status = kAspiPending;
    case ScsiEnd::kDone:
      break;
  }
  srb->haStat = cmd.haStatus;
  srb->targStat = cmd.targetStatus;
  if (cmd.targetStatus == 2) {
    // The copy is bounded by the caller's stated length, the room in the request and the sense
    // that came.
    size_t n = std::min<size_t>({size_t(srb->senseLen), size_t(kAspiSenseRoom), size_t(cmd.senseLength)});
    std::memcpy(srb->senseArea, cmd.sense, n);
  }
  // From here bufLen holds the bytes that did not move, not those that did.
  if ((srb->h.flags & kAspiResidual) && ports[srb->h.haId].residuals)
    srb->bufLen = cmd.resid < 0 ? 0 : uint32_t(cmd.resid);
  srb->h.status = cmd.haStatus ? kAspiError : kAspiCompleted;
  // Signalled last, so a thread woken by the event finds the status, sense and residual in place.
  ScsiEventSet(ev);
  return srb->h.status;
}

}  // namespace

// The status goes in the second byte and the port count in the lowest: two ports give
// kAspiCompleted << 8 | 2.
extern "C" DWORD GetASPI32SupportInfo() {
  ScsiBackend* be = ScsiGetBackend();
  if (!be->AspiPresent()) return DWORD(kAspiNoAdapters) << 8;
  std::vector<ScsiPortSpec> ports;
  be->Ports(&ports);
  return (DWORD(kAspiCompleted) << 8) | DWORD(ports.size() & 0xFF);
}

extern "C" DWORD SendASPI32Command(void* request) {
  if (!request) return kAspiError;
  ScsiBackend* be = ScsiGetBackend();
  AspiHeader* h = static_cast<AspiHeader*>(request);
  if (!be->AspiPresent()) return h->status = kAspiNoAdapters;
  switch (h->command) {
    case kAspiHaInquiry:
      return inquire(be, static_cast<SRB_HAInquiry*>(request));
    case kAspiExecute:
      return execute(be, static_cast<SRB_ExecSCSICmd*>(request));
    case kAspiAbort: {
      auto* srb = static_cast<SRB_Abort*>(request);
      auto* victim = static_cast<SRB_ExecSCSICmd*>(srb->toAbort);
      if (!victim) return h->status = kAspiError;
      h->status = be->Abort(victim->h.haId, victim->target, victim->lun);
      // The aborted request is marked only once the backend reports the abort as completed.
      if (h->status == kAspiCompleted) victim->h.status = kAspiAborted;
      return h->status;
    }
    case kAspiDeviceReset: {
      auto* srb = static_cast<SRB_BusDeviceReset*>(request);
      h->status = be->Reset(h->haId, srb->target, srb->lun);
      // The event is set whether or not the reset succeeded; the status, stored before it, tells
      // which.
      if (h->flags & kAspiEventNotify) ScsiEventSet(srb->event);
      return h->status;
    }
    case kAspiDiskInfo: {
      auto* srb = static_cast<SRB_GetDiskInfo*>(request);
      std::vector<ScsiDeviceSpec> devices;
      be->Devices(&devices);
      const ScsiDeviceSpec* d = ScsiFindDevice(devices, h->haId, srb->target, srb->lun);
      if (!d) return h->status = kAspiNoDevice;
      if (d->diskInfoNever) return h->status = kAspiPending;
      srb->drive = uint8_t(d->pcDrive);
      return h->status = kAspiCompleted;
    }
    default:
      return h->status = kAspiError;
  }
}
