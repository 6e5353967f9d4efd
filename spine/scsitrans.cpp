// SCSI transactions: open and close, the ASPI and NT paths, their outcomes, and
// the command log with its folding of repeated commands.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "spine/debuglog.h"
#include "spine/scsiusers.h"
#include "windows/winsys.h"

namespace {

// Written into a data-in buffer for adapters that report no residual count.
constexpr uint8_t kSentinel[5] = {0xA5, 0xFA, 0x00, 0x43, 0x71};
constexpr uint32_t kMaxNtTimeout = 108000;  // seconds

// Plug-and-Play users sit in the table from scsiuserCount on, after the build's own users. The
// index must already have passed scsiMgrAssert, since the table is read here unchecked.
bool isPnp(int user) { return user >= gScsi.scsiuserCount && gScsi.scsiuserCount > 0 && gScsi.users[user].pnpKind; }

// Reads shorter than five bytes cannot hold the marker, so sentinelThere answers false for them
// and they are not taken as empty.
bool sentinelFits(const ScsiTransData* req) { return req->dataIn && req->data && req->dataLength >= sizeof kSentinel; }

void putSentinel(ScsiTransData* req) {
  if (sentinelFits(req)) std::memcpy(req->data, kSentinel, sizeof kSentinel);
}

// True when the marker written before the command is still in place, which is read as no data
// having arrived.
bool sentinelThere(const ScsiTransData* req) {
  return sentinelFits(req) && std::memcmp(req->data, kSentinel, sizeof kSentinel) == 0;
}

// The top three bits of the opcode are its group: 0x12 is group 0 and gives 6, 0x28 is group 1 and
// gives 10, 0xA8 is group 5 and gives 12.
uint32_t cdbLengthOf(uint8_t opcode) {
  static const uint8_t kByGroup[8] = {6, 10, 10, 6, 6, 12, 10, 10};
  return kByGroup[opcode >> 5];
}

TString hexBlock(const uint8_t* p, size_t n) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  TString t;
  for (size_t i = 0; i < n; ++i) {
    if (i) t.Append(u' ');
    t.Append(kDigits[p[i] >> 4]);
    t.Append(kDigits[p[i] & 15]);
  }
  return t;
}

// The time of day with tenths of a second.
TString timeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The operators run left to right: a count ending in 345 ms leaves 345, then 3 tenths.
  int tenths = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 / 100);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec, tenths);
  TString t;
  t.AssignAnsi(buf);
  return t;
}

void logRepeat(int user, const ScsiLogState& st, int count) {
  TString addr = scsiShortAddress(user);
  // scsiTransEnds stores key 0 for result 0 with target status 0, so a nonzero key reads as a
  // failure.
  TString word(st.lastResultHash ? u"failed" : u"passed");
  DebugLogf(kScsiLogInfo, "\tSCSI %s: (<%02x> %s %d more times)", &addr, int(st.lastOpcode), &word, count);
}

// Runs before the command is sent and prints its line, or only counts it when it repeats the last
// one. Whether a counted repeat stays silent is settled in scsiTransEnds, once the outcome is
// known.
void scsiTransBegins(ScsiTransData* req) {
  ScsiLogState& st = gScsi.log[req->user];
  // The flag is read once per transaction, so the start and the end agree even if logging is
  // switched in between.
  st.logThis = uint8_t(ScsiLogGet());
  if (!st.logThis) return;
  st.lastData = req->data;
  // The key is zero-padded to 16 bytes, so the hash always covers a full block and a short command
  // leaves no stray bytes in it.
  uint8_t key[16] = {};
  uint32_t n = std::min<uint32_t>(req->cdbLength, 16);
  std::memcpy(key, req->cdb, n);
  // For READ(10) and WRITE(10) bytes 2 to 5 are the block address. Clearing them lets a sequential
  // run fold: reads of equal length at blocks 16 and 32 get the same key. With detail logging on,
  // the addresses stay and such reads are logged one by one.
  if ((key[0] == 0x28 || key[0] == 0x2A) && !DebugLogTest(kScsiLogDetail)) std::memset(key + 2, 0, 4);
  uint32_t hash = HashBlock(key, n);
  // INQUIRY (0x12) is never folded, so each one is shown in full.
  if (key[0] == st.lastOpcode && key[0] != 0x12 && hash == st.lastCdbHash) {
    ++st.repeatCount;
    return;
  }
  // A different command ends the run, so its summary must come out before the new command's line
  // and before lastOpcode is overwritten.
  if (st.repeatCount) logRepeat(req->user, st, st.repeatCount);
  st.repeatCount = 0;
  st.lastOpcode = key[0];
  st.lastCdbHash = hash;
  TString addr = scsiShortAddress(req->user);
  TString time = timeNow();
  TString cdb = hexBlock(req->cdb, n);
  if (req->dataLength == 0)
    DebugLogf(kScsiLogInfo, "\tSCSI %s: %s Command <%s>", &addr, &time, &cdb);
  else if (req->dataIn)
    DebugLogf(kScsiLogInfo, "\tSCSI %s: %s Read    <%s> [%d bytes]", &addr, &time, &cdb, int(req->dataLength));
  else
    DebugLogf(kScsiLogInfo, "\tSCSI %s: %s Write   <%s> [%d bytes]", &addr, &time, &cdb, int(req->dataLength));
}

// Logs the outcome or folds it into the current run, then gives the user back. ScsiTrans relies on
// this call to release inTransaction, whether or not the command was logged.
void scsiTransEnds(ScsiTransData* req) {
  ScsiUser& u = gScsi.users[req->user];
  ScsiLogState& st = gScsi.log[req->user];
  if (st.logThis) {
    // The key stands for the outcome when repeats are compared: a hash of the sense bytes for a
    // check condition, the complement of any other target status (8 gives 0xFFFFFFF7), else the
    // result code itself.
    uint32_t key;
    if (req->result == kScsiCheckCondition && req->sense)
      key = HashBlock(req->sense, std::min<size_t>(req->senseLength, 64));
    else if (req->targetStatus)
      key = ~uint32_t(req->targetStatus);
    else
      key = uint32_t(req->result);
    bool folded = false;
    if (st.repeatCount) {
      if (key == st.lastResultHash && req->transferred == st.lastTransferred) {
        folded = true;
      } else {
        // The current command was already counted in scsiTransBegins but ended differently, so it
        // is taken off: with four repeats counted, the log says 3 more times and this outcome is
        // printed separately.
        logRepeat(req->user, st, st.repeatCount - 1);
        st.repeatCount = 0;
        // Forgetting the hash makes the next identical command with data print its full line
        // again. Commands without data, such as a polled TEST UNIT READY, go on folding.
        if (req->dataLength) st.lastCdbHash = 0;
        if (req->transferred == 0 && req->result == 0 && req->targetStatus == 0)
          DebugLogf(kScsiLogInfo, "(but this time it passed)");
      }
    }
    if (!folded) {
      // A printed outcome becomes the one that later repeats are measured against.
      st.lastResultHash = key;
      st.lastTransferred = req->transferred;
      if (req->result == kScsiCheckCondition && req->sense) {
        TString sense = hexBlock(req->sense, std::min<size_t>(req->senseLength, 64));
        DebugLogf(kScsiLogInfo, "Sense > %s", &sense);
      } else if (req->result || req->targetStatus) {
        DebugLogf(kScsiLogInfo, "Result %d, status %d, (srb 0x%x, ha 0x%x)", int(req->result),
                  int(req->targetStatus), int(req->srbStatus), int(req->haStatus));
      }
      if (req->transferred > 0 && req->data) {
        // At most 32 bytes are dumped, while the count printed beside them is the full transfer.
        TString bytes = hexBlock(req->data, std::min<size_t>(size_t(req->transferred), 32));
        DebugLogf(kScsiLogInfo, "[%d bytes] > %s", int(req->transferred), &bytes);
      }
    }
  }
  // The handle must be taken before inTransaction is cleared. Released first, the user could start
  // another transaction on the handle that is about to be replaced.
  scsiTakeNextHandle(u);
  u.inTransaction.store(0);
}

// Turns the finished request block into the caller's fields. Target and adapter status outrank the
// result passed in, which survives only when neither names a cause: a timeout with both at 0 stays
// -304, while target status 8 gives -303 whatever was passed.
void scsiASPIFinished(ScsiUser& u, ScsiTransData* req, int result) {
  ScsiSinfo& si = *u.sinfo;
  SRB_ExecSCSICmd& srb = si.srb;
  req->srbStatus = srb.h.status;
  req->haStatus = srb.haStat;
  req->targetStatus = srb.targStat;
  uint8_t ha = srb.haStat, ts = srb.targStat;
  if (ha == 0 && ts == 2) result = kScsiCheckCondition;
  else if (ha == kHaRequestSenseFailed && ts == 2) result = kScsiSenseFailed;
  else if (ts) result = kScsiTargetStatus;
  else if (ha == kHaSelectionTimeout) result = kScsiNothingThere;
  else if (ha == kHaTimeout || ha == kHaCommandTimeout) result = kScsiTimeout;
  else if (ha == kHaMessageReject || ha == kHaParityError || ha == kHaDataOverrun) result = kScsiAdapterFault;
  else if (ha == kHaBusReset || ha == kHaBusFree || ha == kHaPhaseError) result = kScsiBusFault;
  else if (ha == kHaRequestSenseFailed) result = kScsiSenseFailed;
  else if (result == 0) result = -int(ha);

  bool dataIn = req->dataIn && req->dataLength;
  int64_t moved;
  // With residual counts the adapter leaves the number of bytes not moved in bufLen: 4096 asked
  // and 96 left gives 4000. The minimum keeps the subtraction from wrapping below zero.
  if (si.residual) {
    uint32_t resid = std::min(srb.bufLen, req->dataLength);
    moved = req->dataLength - resid;
    if (dataIn && moved == 0 && result == 0) result = kScsiNothingThere;
  } else {
    // Without a residual count the marker decides: a read that disturbed it counts as the full
    // length, and a successful one that left it whole becomes -320.
    bool empty = sentinelThere(req);
    if (dataIn && empty && result == 0) result = kScsiNothingThere;
    const uint8_t* sense = srb.senseArea;
    if (ha == 0 && ts == 2) {
      if (ScsiLogGet()) DebugLogf(kScsiLogDetail, "scsiASPIFinished: we need to check device's sense for residual");
      // Bit 7 of byte 0 says that the information field in bytes 3 to 6 is valid. It is taken as
      // the count not moved, so 8192 asked with 2048 in the field gives 6144. A field above the
      // length goes negative here and is clamped to 0 below.
      if (sense[0] & 0x80) {
        uint32_t info = (uint32_t(sense[3]) << 24) | (uint32_t(sense[4]) << 16) | (uint32_t(sense[5]) << 8) | sense[6];
        moved = int64_t(req->dataLength) - int64_t(info);
      } else {
        moved = 0;
        if (ScsiLogGet())
          DebugLogf(kScsiLogDetail, "scsiASPIFinished: request sense valid bit not set and no residual info!");
      }
    } else {
      moved = (dataIn && !empty) ? req->dataLength : 0;
    }
  }
  req->transferred = int32_t(std::clamp<int64_t>(moved, 0, req->dataLength));
  // The caller receives a pointer into the per-open record, not a copy of its own. It holds until
  // the user's next transaction overwrites it or ScsiClose frees the record.
  std::memset(si.aspiSense, 0, sizeof si.aspiSense);
  std::memcpy(si.aspiSense, srb.senseArea, kAspiSenseRoom);
  req->sense = si.aspiSense;
  req->result = result;
}

// Sends one request block and loops on its status: pending or completed goes to the event wait,
// busy to the resend loop, and anything else ends the loop as an error. Every way out passes
// through scsiASPIFinished, which may still replace the result chosen here.
int scsiDoASPITrans(ScsiUser& u, ScsiTransData* req) {
  ScsiSinfo& si = *u.sinfo;
  si.trans = req;
  SRB_ExecSCSICmd& srb = si.srb;
  srb = SRB_ExecSCSICmd{};
  srb.h.command = kAspiExecute;
  srb.h.haId = u.address[1];
  srb.target = u.address[2];
  // The LUN comes from the top three bits of the command's byte 1, not from the user's address:
  // 0x20 there selects LUN 1.
  srb.lun = uint8_t(req->cdb[1] >> 5);
  srb.cdbLen = uint8_t(std::min<uint32_t>(req->cdbLength, 16));
  std::memcpy(srb.cdb, req->cdb, srb.cdbLen);
  srb.bufLen = req->dataLength;
  srb.buffer = req->data;
  // Fourteen bytes reach just far enough to include the additional sense code and qualifier in
  // bytes 12 and 13, which are tested below.
  srb.senseLen = 14;
  if (req->dataLength == 0) {
    srb.h.flags = kAspiDirIn;
    srb.bufLen = 0;
  } else if (req->dataIn) {
    srb.h.flags = kAspiDirIn;
    // The marker has to be in the buffer before the command is sent, or it would overwrite data
    // that had arrived.
    if (!si.residual) putSentinel(req);
  } else {
    srb.h.flags = kAspiDirOut;
  }
  srb.h.flags |= kAspiEventNotify | kAspiResidual;

  // A negative timeout counts as 0, and the floor then applies: 5,000 ms waits 300,000, while
  // 600,000 stays as it is.
  uint32_t wait = std::max<uint32_t>(uint32_t(std::max(req->timeout, 0)), kScsiDefaultWait);
  ScsiEvent* ev = ScsiEventCreate();
  // The reset comes before the send, because a reset afterwards could wipe out the signal of a
  // command that finished quickly.
  ScsiEventReset(ev);
  srb.event = ev;
  gScsi.sendAspi(&srb);
  int result = 0;
  int signalled = 0;
  bool stillBusy = false;
  for (;;) {
    // stillBusy is left set only when the resend loop ran out of time. It forces the busy branch,
    // which then gives up with 229.
    uint8_t status = stillBusy ? kAspiBusy : srb.h.status;
    if (status == kAspiPending || status == kAspiCompleted) {
      int w = ScsiEventWait(ev, wait);
      // A signal while the block is still pending is tolerated eleven times. The twelfth counts as
      // a failed wait, so a misfiring event cannot keep the loop going forever.
      if (w == kScsiWaitSignalled && srb.h.status == kAspiPending && ++signalled >= 12) w = kScsiWaitFailed;
      if (w == kScsiWaitTimeout) {
        // On a timeout the command is aborted first, and the device is reset only if the abort
        // completed. The reset has its own event and is waited for only while pending, so this can
        // add another 300 s.
        SRB_Abort abort{};
        abort.h.command = kAspiAbort;
        abort.h.haId = srb.h.haId;
        abort.toAbort = &srb;
        gScsi.sendAspi(&abort);
        if (abort.h.status == kAspiCompleted) {
          SRB_BusDeviceReset reset{};
          reset.h.command = kAspiDeviceReset;
          reset.h.flags = 0x48;
          reset.h.haId = srb.h.haId;
          reset.target = srb.target;
          reset.lun = srb.lun;
          reset.event = ScsiEventCreate();
          gScsi.sendAspi(&reset);
          if (reset.h.status == kAspiPending) ScsiEventWait(reset.event, kScsiDefaultWait);
          ScsiEventClose(reset.event);
        }
        result = kScsiTimeout;
        break;
      }
      if (w == kScsiWaitFailed) {
        result = kScsiBusFault;
        break;
      }
      if (srb.h.status == kAspiPending) continue;
      if (srb.h.status == kAspiCompleted) {
        // Target status 0x44 is cleared here and so counts as good.
        if (srb.targStat == 0x44) srb.targStat = 0;
        const uint8_t* s = srb.senseArea;
        // A check condition whose tested sense bytes are all zero carries no error to report, so
        // it is turned into good status before scsiASPIFinished would make it -302.
        if (srb.targStat == 2 && !s[0] && !s[3] && !s[4] && !s[5] && !s[6] && !s[12] && !s[13]) srb.targStat = 0;
        break;
      }
      // An error status goes round once more and is translated at the foot of the loop.
      continue;
    }
    if (status == kAspiBusy) {
      if (stillBusy) {
        srb.h.status = kAspiBusy;
        DebugLogf(kScsiLogFault, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported even after retries");
        result = kScsiAspiStillBusy;
        break;
      }
      uint64_t start = ScsiClockNow();
      int retries = 0;
      stillBusy = true;
      // The same block is sent again every 20 ms for up to 300 s. Any status but busy ends the
      // retries, and the outer loop then handles it like that of a first send.
      while (ScsiClockNow() - start < kScsiDefaultWait) {
        ScsiClockSleep(20);
        // Status left by the refused attempt is cleared and the event reset, so the next wait sees
        // only the new attempt.
        srb.haStat = srb.targStat = 0;
        srb.h.status = 0;
        ScsiEventReset(ev);
        gScsi.sendAspi(&srb);
        ++retries;
        if (srb.h.status != kAspiBusy) {
          DebugLogf(kScsiLogInfo, "scsiDoASPITrans: ASPI_IS_BUSY_ERR reported, retried %d times before success",
                    retries);
          stillBusy = false;
          break;
        }
      }
      continue;
    }
    // Other ASPI error statuses are returned as they are, as positive numbers, unless the adapter
    // or target status gives a more exact code.
    result = status == kAspiNoDevice ? kScsiNoDevice : int(status);
    break;
  }
  ScsiEventClose(ev);
  srb.event = nullptr;
  scsiASPIFinished(u, req, result);
  return req->result;
}

// Sends the command as one blocking pass-through call on the user's device handle. Unlike the ASPI
// path there is no event, retry or abort here; the time limit is handed to the driver.
int scsiDoNTPTTrans(ScsiUser& u, ScsiTransData* req) {
  ScsiSinfo& si = *u.sinfo;
  si.trans = req;
  ScsiNtBlock& b = si.block;
  b = ScsiNtBlock{};
  SCSI_PASS_THROUGH_DIRECT& sp = b.sptd;
  sp.Length = sizeof sp;
  sp.PathId = 0;
  sp.TargetId = u.address[2];
  sp.Lun = uint8_t(req->cdb[1] >> 5);
  sp.CdbLength = uint8_t(std::min<uint32_t>(req->cdbLength, 16));
  std::memcpy(sp.Cdb, req->cdb, sp.CdbLength);
  sp.SenseInfoLength = 14;
  // The driver writes the sense data at this offset within the buffer it is given, so the sense
  // array must stay in the same block as the request.
  sp.SenseInfoOffset = uint32_t(offsetof(ScsiNtBlock, sense));
  sp.DataTransferLength = req->dataLength;
  sp.DataBuffer = req->data;
  if (req->dataLength == 0) {
    sp.DataIn = kNtDataNone;
    sp.DataTransferLength = 0;
  } else {
    sp.DataIn = req->dataIn ? kNtDataIn : kNtDataOut;
  }
  uint32_t wait = std::max<uint32_t>(uint32_t(std::max(req->timeout, 0)), kScsiDefaultWait);
  // The driver takes whole seconds, so 300,000 ms becomes 300; the cap of 108,000 is thirty hours.
  sp.TimeOutValue = std::min<uint32_t>(wait / 1000, kMaxNtTimeout);

  int result = 0;
  bool called = false;
  // Without a handle nothing is sent. The error is cleared so that one left by an earlier command
  // cannot turn the -313 into another code below.
  if (!si.ntDevHandle) {
    result = kScsiNoHandle;
    si.lastError = 0;
  } else {
    DWORD got = 0;
    called = ScsiNtDeviceIoControl(si.ntDevHandle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b, &b, sizeof b, &got);
    if (!called) {
      // Read straight after the failed call, before the logging can replace it.
      si.lastError = GetLastError();
      DebugLogf(kScsiLogDetail, "scsiDoNTPTTrans: DeviceIoControl err, srbStatus %d, iopbLen 0x%x, returned 0x%x",
                int(si.lastError), int(sizeof b), int(got));
    } else {
      si.lastError = 0;
    }
  }
  // The outcome.
  req->srbStatus = uint8_t(si.lastError);
  req->haStatus = 0;
  req->targetStatus = sp.ScsiStatus;
  // The target's own status is tested first and outranks a Windows error; -313 survives because
  // the cleared block has status 0 and lastError is 0.
  if (sp.ScsiStatus == 2) result = kScsiCheckCondition;
  else if (sp.ScsiStatus) result = kScsiTargetStatus;
  else if (si.lastError == kNtErrNoDevice) result = kScsiNothingThere;
  else if (si.lastError) result = kScsiAdapterFault;
  // After the call DataTransferLength holds the bytes moved. When the call failed it still holds
  // the length asked for, so 0 is used instead.
  uint32_t moved = called ? std::min(sp.DataTransferLength, req->dataLength) : 0;
  // A read that succeeded but brought nothing is reported as -320, as on the ASPI path.
  if (req->dataIn && req->dataLength && called && moved == 0 && result == 0) result = kScsiNothingThere;
  req->transferred = int32_t(moved);
  std::memcpy(si.ntSense, b.sense, sizeof si.ntSense);
  req->sense = si.ntSense;
  req->result = result;
  return result;
}

// Opens the user only when it is not open yet, and closes only what it opened, so a caller's own
// open survives the call.
int scsi1Trans(int user, int timeout, const uint8_t* cdb, uint32_t length, uint8_t* data, bool in) {
  if (!scsiMgrAssert(user)) return kScsiNoTransport;
  ScsiUser& u = gScsi.users[user];
  bool opened = false;
  // An ASPI user has a record only while open, so the record alone proves it. On NT the record
  // exists from the build, so the state must be checked too.
  if (!(u.sinfo && (!scsiIsNT() || u.state == 'd'))) {
    int r = ScsiOpen(user, 0);
    if (r) return r;
    opened = true;
  }
  ScsiTransData req;
  req.user = user;
  req.timeout = timeout;
  req.dataIn = in ? 1 : 0;
  req.cdb = cdb;
  req.dataLength = length;
  req.data = data;
  req.senseLength = 64;
  int r = ScsiTrans(&req, 0);
  // Only -303 is replaced, so status 8 comes back as 8. A check condition stays -302, and its
  // sense goes no further than the log because the request is local.
  if (r == kScsiTargetStatus) r = req.targetStatus;
  if (opened) ScsiClose(user);
  return r;
}

}  // namespace

int ScsiOpen(int user, int openArg) {
  if (!scsiMgrAssert(user)) return kScsiNoTransport;
  ScsiUser& u = gScsi.users[user];
  // Both 'd' and 'f' sort above 'c', so open and ignored users are refused by one test, while 0
  // passes.
  if (u.state > 'c') return kScsiNoTransport;
  // Plug-and-Play users go through the NT path even when ASPI serves the rest of the table.
  if (gScsi.nt || isPnp(user)) {
    if (!u.sinfo) {
      DebugLogf(kScsiLogFault, "ScsiOpen: user sinfo is nil, will assert");
      DEBUG_FAIL();
      u.sinfo = new ScsiSinfo;
      u.sinfo->nt = true;
    }
    u.transport = kScsiNT;
  } else if (gScsi.aspi) {
    if (!u.sinfo) u.sinfo = new ScsiSinfo;
    u.transport = kScsiAspi;
  } else {
    return kScsiNoTransport;
  }
  // The limits are copied at open. ScsiMaxQuantum and the ASPI path read these copies, not the
  // user's own fields.
  u.sinfo->maxTransfer = u.maxTransfer;
  u.sinfo->residual = u.residual;
  u.sinfo->hostId = u.hostId;
  u.state = 'd';
  u.openArg = uint8_t(openArg);
  return 0;
}

int ScsiClose(int user) {
  if (!scsiMgrAssert(user)) return 0;
  ScsiUser& u = gScsi.users[user];
  if (u.sinfo && !u.sinfo->nt && u.transport == kScsiAspi && !isPnp(user)) {
    // This also ends the life of the sense bytes that an earlier request->sense points to, so they
    // must be read before closing.
    delete u.sinfo;
    u.sinfo = nullptr;
  }
  u.state = 0;
  return 0;
}

int ScsiTrans(ScsiTransData* req, int flags) {
  (void)flags;
  if (!req) return kScsiNoTransport;
  // Cleared before the checks, so a refused request does not show the count of an earlier use.
  req->transferred = 0;
  if (!scsiMgrAssert(req->user) || !req->cdb) {
    req->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  ScsiUser& u = gScsi.users[req->user];
  if (u.state != 'd' || !u.sinfo) {
    DEBUG_FAIL();
    req->result = kScsiNoTransport;
    return kScsiNoTransport;
  }
  // The exchange tests and claims in one step: of two threads arriving together one sees 0 and
  // goes on, the other sees 1 and gets -305. From here on every exit must release the flag,
  // through scsiTransEnds or directly.
  if (u.inTransaction.exchange(1)) {
    req->result = kScsiUserBusy;
    return kScsiUserBusy;
  }
  scsiTakeNextHandle(u);  // one a rescan left while the user's last transaction was ending
  // The length must be settled before scsiTransBegins, which hashes and prints that many bytes. It
  // is written back, so the caller sees 10 for opcode 0x28.
  if (req->cdbLength == 0) req->cdbLength = cdbLengthOf(req->cdb[0]);
  req->result = 0;
  if (u.transport == kScsiAspi && gScsi.sendAspi) {
    scsiTransBegins(req);
    scsiDoASPITrans(u, req);
  } else if (u.transport == kScsiNT) {
    scsiTransBegins(req);
    scsiDoNTPTTrans(u, req);
  } else {
    DEBUG_FAIL();
    req->result = kScsiNoTransport;
    u.inTransaction.store(0);
    return kScsiNoTransport;
  }
  scsiTransEnds(req);
  return req->result;
}

int ScsiInput(int user, int timeout, const uint8_t* cdb, uint32_t length, uint8_t* data) {
  return scsi1Trans(user, timeout, cdb, length, data, true);
}

int ScsiOutput(int user, int timeout, const uint8_t* cdb, uint32_t length, uint8_t* data) {
  return scsi1Trans(user, timeout, cdb, length, data, false);
}

// The smallest of the device's limit, 65,536 and the environment's limit, where 0 means no such
// limit: 131,072 with an environment limit of 32,768 gives 32,768.
unsigned ScsiMaxQuantum(int user) {
  if (!scsiMgrAssert(user)) return 0;
  const ScsiUser& u = gScsi.users[user];
  if (!u.sinfo) return 0;
  uint64_t limit = FootEnvSizeLimit();
  uint64_t q = std::min<uint64_t>(u.sinfo->maxTransfer, 65536);
  if (limit) q = std::min(q, limit);
  return unsigned(q);
}

void ScsiSetActivity(int user, int value) {
  if (scsiMgrAssert(user)) gScsi.users[user].activity = uint8_t(value);
}
