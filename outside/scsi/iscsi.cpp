// The iSCSI backend: targets from scsi.txt, one session per logical unit, commands
// through the initiator library's synchronous calls.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace {

// Reaches iSCSI targets listed in a text file and presents them as SCSI ports: the place of a
// target in the list is its port, and each of its logical units shows up as a target id with LUN
// 0. Devices scans targets not yet scanned and keeps the result; Execute and Reset accept only
// units found there, so a listing must come first. They then use a session per unit, logged in
// when first needed. scanMu_ covers the scan results, mu_ the session table, and each session's
// own mutex its context.
constexpr char kInitiatorName[] = "iqn.2026-01.org.kestrum:initiator";
constexpr int kInquiryRoom = 96;
constexpr int kInquiryKept = 68;
constexpr int kDefaultTimeoutS = 300;

}  // namespace

// Gives one entry for each line that is neither blank nor a comment, in file order. The order
// matters because the index becomes the port number.
std::vector<ScsiIscsiTarget> ScsiIscsiReadTargets(const std::string& path, std::string* why) {
  std::vector<ScsiIscsiTarget> out;
  if (why) why->clear();
  std::ifstream in(path);
  if (!in) {
    if (why) *why = "cannot be read";
    return out;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    ScsiIscsiTarget t;
    std::string extra;
    words >> t.name >> t.portal;
    // Exactly two words are accepted; a missing portal or a third word makes the line faulty.
    if (t.portal.empty() || (words >> extra)) {
      // A faulty line still takes its place as an empty target, so later targets keep their port
      // numbers. If the second of three lines is bad, the third is still port 2, and port 1 fails
      // to log in.
      t.name.clear(), t.portal.clear();
      // Only the first fault is reported; the line number counts blank and comment lines too.
      if (why && why->empty())
        *why = "line " + std::to_string(number) + ": '" + line.substr(first) +
               "' is not a target's name and its portal";
    }
    out.push_back(t);
  }
  return out;
}

struct ScsiIscsiBackend::Session {
  std::mutex mu;  // guards ctx and the commands sent through it
  iscsi_context* ctx = nullptr;
};

// Bytes of a command's data that did not move. The target's residual decides, but
// on a check condition not every target keeps it: there fixed sense with VALID and
// incorrect length (or a filemark or end of medium on a variable-length read) gives
// the residue in its information field; with neither, nothing counts as read.
static int64_t notMoved(const scsi_task& task, const ScsiCommand& cmd, uint32_t length) {
  int64_t resid = task.residual_status == SCSI_RESIDUAL_UNDERFLOW ? int64_t(task.residual) : 0;
  if (task.status == SCSI_STATUS_CHECK_CONDITION && cmd.dir == 1) {
    const uint8_t* s = cmd.sense;
    // Seven bytes are needed because the information field ends at s[6]. The mask lets both 0x70
    // and 0x71 through, with or without VALID.
    bool fixed = cmd.senseLength >= 7 && (s[0] & 0x7E) == 0x70;
    // With this bit set a tape read counts in blocks, so the information field would not be a
    // number of bytes.
    bool variable = (cmd.cdb[1] & 1) == 0;
    if (fixed && (s[0] & 0x80) && ((s[2] & 0x20) || ((s[2] & 0xC0) && variable))) {
      // Big-endian and signed. A 65536-byte read of a 32768-byte block gives 00 00 80 00, so 32768
      // did not move. A block longer than the read gives a negative value, which becomes 0 as the
      // whole buffer was filled.
      int32_t info = int32_t(uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6]);
      resid = std::max(info, 0);
    } else if (task.residual_status != SCSI_RESIDUAL_UNDERFLOW) {
      resid = length;
    }
  }
  // The clamp keeps a residual larger than the request from making the moved count negative.
  return std::clamp<int64_t>(resid, 0, length);
}

ScsiIscsiBackend::ScsiIscsiBackend(std::vector<ScsiIscsiTarget> targets) : targets_(std::move(targets)) {}

// Takes no locks, so no command may be running when the backend is destroyed.
ScsiIscsiBackend::~ScsiIscsiBackend() {
  for (auto& [key, s] : sessions_)
    if (s->ctx) {
      iscsi_logout_sync(s->ctx);
      iscsi_destroy_context(s->ctx);
    }
}

// A logged-in context on target index port at lun, or null.
static iscsi_context* iscsiLogin(const ScsiIscsiTarget& t, int lun) {
  // An empty name marks a faulty line of the settings file, which holds a port number but cannot
  // be reached.
  if (t.name.empty()) return nullptr;
  iscsi_context* ctx = iscsi_create_context(kInitiatorName);
  if (!ctx) return nullptr;
  iscsi_set_targetname(ctx, t.name.c_str());
  iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
  iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
  // Covers the login and scan; Execute sets its own time-out before each command.
  iscsi_set_timeout(ctx, 30);
  if (iscsi_full_connect_sync(ctx, t.portal.c_str(), lun) != 0) {
    iscsi_destroy_context(ctx);
    return nullptr;
  }
  return ctx;
}

// Finds or creates the entry without logging in. The login happens under the session's own lock,
// so a slow target does not hold up sessions of other units. The pointer stays good because the
// table holds the sessions by unique_ptr.
ScsiIscsiBackend::Session* ScsiIscsiBackend::session(int port, int lun) {
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<Session>& s = sessions_[{port, lun}];
  if (!s) s = std::make_unique<Session>();
  return s.get();
}

// The logical units of one target: REPORT LUNS, then INQUIRY of each.
static bool iscsiScan(const ScsiIscsiTarget& t, int port, std::vector<ScsiDeviceSpec>* out) {
  iscsi_context* ctx = iscsiLogin(t, 0);
  if (!ctx) return false;
  // Stays false unless the list of units was read, which lets Devices tell a failed scan from a
  // target with no units.
  bool ok = false;
  scsi_task* task = iscsi_reportluns_sync(ctx, 0, 16384);
  if (task && task->status == SCSI_STATUS_GOOD) {
    auto* list = static_cast<scsi_reportluns_list*>(scsi_datain_unmarshall(task));
    if (list) {
      ok = true;
      std::vector<int> luns;
      // The unit number becomes a target id, and the port faces carry that in one byte.
      for (uint32_t i = 0; i < list->num; ++i)
        if (list->luns[i] <= 255) luns.push_back(list->luns[i]);
      std::sort(luns.begin(), luns.end());
      for (int lun : luns) {
        scsi_task* inq = iscsi_inquiry_sync(ctx, lun, 0, 0, kInquiryRoom);
        // A shorter answer is dropped; later code reads the device type from the first byte.
        if (inq && inq->status == SCSI_STATUS_GOOD && inq->datain.size >= 36) {
          ScsiDeviceSpec d;
          d.port = port;
          // LUN 3 of the second target is thus port 1, target 3, LUN 0.
          d.target = lun;
          d.inquiry.assign(inq->datain.data, inq->datain.data + std::min(inq->datain.size, kInquiryKept));
          out->push_back(std::move(d));
        }
        if (inq) scsi_free_scsi_task(inq);
      }
    }
  }
  // The unmarshalled list belongs to this task, so it is freed only after the loop over the units.
  if (task) scsi_free_scsi_task(task);
  iscsi_logout_sync(ctx);
  iscsi_destroy_context(ctx);
  return ok;
}

bool ScsiIscsiBackend::known(int port, int target) {
  std::lock_guard<std::mutex> lock(scanMu_);
  return ScsiFindDevice(devices_, port, target, 0) != nullptr;
}

// Scans the targets whose flag is clear, merges what they report into devices_ and returns a copy.
// The lock is held throughout, so a caller may wait out another's scan.
void ScsiIscsiBackend::Devices(std::vector<ScsiDeviceSpec>* out) {
  std::lock_guard<std::mutex> lock(scanMu_);
  if (scanned_.size() != targets_.size()) scanned_.assign(targets_.size(), false);
  // Kept from before the merge, so that units still present can be given their old class numbers.
  std::vector<ScsiDeviceSpec> before = devices_;
  bool changed = false;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (scanned_[i]) continue;
    // A target that cannot be reached is asked once a scan, not at every listing:
    // each try may wait out the connection's time-out.
    scanned_[i] = true;
    std::vector<ScsiDeviceSpec> found;
    // A failed scan leaves the units found earlier in the list.
    if (!iscsiScan(targets_[i], int(i), &found)) continue;
    changed = true;
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [i](const ScsiDeviceSpec& d) { return d.port == int(i); }),
                   devices_.end());
    devices_.insert(devices_.end(), found.begin(), found.end());
  }
  if (changed) {
    std::sort(devices_.begin(), devices_.end(), [](const ScsiDeviceSpec& a, const ScsiDeviceSpec& b) {
      return a.port != b.port ? a.port < b.port : a.target < b.target;
    });
    // Tape drives and changers are claimed, numbered in order over all ports; a
    // unit listed before keeps its number, so class handles stay on their unit.
    int next[3] = {0, 0, 0};
    // New units are numbered above the highest earlier number. If tapes 0 and 1 were listed and
    // tape 0 is gone, tape 1 stays 1 and a new drive becomes 2.
    for (const ScsiDeviceSpec& d : before)
      if (d.claimed) next[d.classKind] = std::max(next[d.classKind], d.classNumber + 1);
    for (ScsiDeviceSpec& d : devices_) {
      int type = d.inquiry[0] & 0x1F;
      d.claimed = type == 1 || type == 8;
      d.classKind = type == 1 ? kScsiClassTape : type == 8 ? kScsiClassChanger : kScsiClassNone;
      d.classNumber = 0;
      if (!d.claimed) continue;
      const ScsiDeviceSpec* old = ScsiFindDevice(before, d.port, d.target, d.lun);
      // A unit whose type changed at the same address does not inherit the number.
      d.classNumber = old && old->claimed && old->classKind == d.classKind ? old->classNumber : next[d.classKind]++;
    }
  }
  *out = devices_;
}

// Only clears the flags; the scan itself runs at the next Devices or Ports call.
void ScsiIscsiBackend::Rescan() {
  std::lock_guard<std::mutex> lock(scanMu_);
  scanned_.assign(targets_.size(), false);
}

void ScsiIscsiBackend::Ports(std::vector<ScsiPortSpec>* out) {
  std::vector<ScsiDeviceSpec> devices;
  // Devices takes scanMu_ itself, so it must not be held here.
  Devices(&devices);
  out->assign(targets_.size(), ScsiPortSpec{});
  for (size_t i = 0; i < targets_.size(); ++i) {
    ScsiPortSpec& p = (*out)[i];
    std::set<int> used;
    for (const ScsiDeviceSpec& d : devices)
      if (d.port == int(i)) used.insert(d.target);
    // Moves the initiator off an id that a unit uses, trying 31 downwards: with the preset id and
    // 31 both taken, 30 is chosen. If 0 to 31 are all taken, the preset id stays.
    for (int id = 31; used.count(p.initiatorId) && id >= 0; --id)
      if (!used.count(id)) p.initiatorId = uint8_t(id);
    p.maxTransfer = kScsiIscsiMaxTransfer;
    p.identifier = "iSCSI";
    p.driver = u"iscsi";
  }
}

// Checks the address, logs in if the unit has no context, and runs the command synchronously under
// the session's lock, so commands to one unit go one at a time. Addressing and login failures come
// back as a selection time-out.
void ScsiIscsiBackend::Execute(ScsiCommand* cmd) {
  if (cmd->port < 0 || size_t(cmd->port) >= targets_.size() || cmd->bus != 0 || cmd->lun != 0) {
    cmd->haStatus = kHaSelectionTimeout;
    return;
  }
  if (!known(cmd->port, cmd->target)) {
    cmd->haStatus = kHaSelectionTimeout;
    return;
  }
  Session* s = session(cmd->port, cmd->target);
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->ctx) s->ctx = iscsiLogin(targets_[size_t(cmd->port)], cmd->target);
  if (!s->ctx) {
    cmd->haStatus = kHaSelectionTimeout;
    return;
  }
  uint32_t length = cmd->dir && cmd->data ? cmd->dataLength : 0;
  int dir = length == 0 ? SCSI_XFER_NONE : cmd->dir == 1 ? SCSI_XFER_READ : SCSI_XFER_WRITE;
  scsi_task* task = scsi_create_task(cmd->cdbLength, cmd->cdb, dir, int(length));
  if (!task) {
    cmd->end = ScsiEnd::kWaitFails;
    return;
  }
  // The task points at this vector and the caller's buffer, so both must last until the
  // synchronous call returns.
  scsi_iovec iov{cmd->data, length};
  if (dir == SCSI_XFER_READ) scsi_task_set_iov_in(task, &iov, 1);
  if (dir == SCSI_XFER_WRITE) scsi_task_set_iov_out(task, &iov, 1);
  // Whole seconds, rounded up so that a short time-out does not become 0: 1500 ms gives (1500 +
  // 999) / 1000 = 2. No time-out given means 300.
  iscsi_set_timeout(s->ctx, cmd->timeoutMs ? int((cmd->timeoutMs + 999) / 1000) : kDefaultTimeoutS);
  scsi_task* done = iscsi_scsi_command_sync(s->ctx, cmd->target, task, nullptr);
  if (!done || task->status == SCSI_STATUS_ERROR || task->status == SCSI_STATUS_CANCELLED ||
      task->status == SCSI_STATUS_TIMEOUT) {
    // The session is of no further use: the next command logs in again.
    bool timedOut = done && task->status == SCSI_STATUS_TIMEOUT;
    // A time-out is passed on as a command that never ends; other transport failures end it with a
    // bus-free host status.
    cmd->end = timedOut ? ScsiEnd::kNever : ScsiEnd::kDone;
    cmd->haStatus = timedOut ? kHaTimeout : kHaBusFree;
    scsi_free_scsi_task(task);
    iscsi_destroy_context(s->ctx);
    s->ctx = nullptr;
    return;
  }
  cmd->targetStatus = uint8_t(task->status & 0xFF);
  // A check condition's sense arrives as a two-byte length and the sense bytes.
  if (task->status == SCSI_STATUS_CHECK_CONDITION && task->datain.size > 2) {
    int n = (task->datain.data[0] << 8) | task->datain.data[1];
    // Limited by the length the target states, the bytes that arrived and the room in cmd->sense.
    // A prefix of 00 12 asks for 18 bytes.
    n = std::min({n, task->datain.size - 2, int(sizeof cmd->sense)});
    std::memcpy(cmd->sense, task->datain.data + 2, size_t(n));
    cmd->senseLength = n;
  }
  // Must follow the sense copy, since notMoved reads cmd->sense, and must come before the task is
  // freed.
  cmd->resid = notMoved(*task, *cmd, length);
  scsi_free_scsi_task(task);
}

uint8_t ScsiIscsiBackend::Abort(int, int, int) { return kAspiCompleted; }

uint8_t ScsiIscsiBackend::Reset(int port, int target, int lun) {
  // A known device also proves that port is a valid index into targets_, as the list is filled
  // from it.
  if (lun != 0 || !known(port, target)) return kAspiNoDevice;
  Session* s = session(port, target);
  // Waits for a command running on this session to finish before the reset is sent.
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->ctx) s->ctx = iscsiLogin(targets_[size_t(port)], target);
  if (!s->ctx) return kAspiError;
  // The target id is the unit's LUN on the iSCSI side, so it is what the reset names.
  return iscsi_task_mgmt_lun_reset_sync(s->ctx, uint32_t(target)) == 0 ? kAspiCompleted : kAspiError;
}
