// Backend selection and the in-process fake.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace {

// Chooses the one backend that callers share and supplies a scripted one that needs no devices.
// ScsiGetBackend hands out the backend set by ScsiSetBackend, or else a default built on first
// need and kept: iSCSI if the settings folder has a scsi.txt, sg if not. The scripted backend
// queues replies by port and target; BusyRun takes the busy count from the first match, and
// Execute then uses up that reply and records the command. A mutex of its own guards the script,
// the record and the counters.
std::mutex gBackendLock;  // guards gBackend, gDefault and gSettings
ScsiBackend* gBackend = nullptr;
std::unique_ptr<ScsiBackend> gDefault;
std::string gSettings;

// Reads gSettings, so the caller must hold gBackendLock. The folder set by call wins over
// KESTRUM_SETTINGS, which wins over .kestrum in HOME; empty variables count as unset.
std::string settingsFolder() {
  if (!gSettings.empty()) return gSettings;
  if (const char* env = std::getenv("KESTRUM_SETTINGS"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.kestrum";
  return "";
}

std::unique_ptr<ScsiBackend> makeDefault() {
  std::string dir = settingsFolder();
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it then counts as no file.
  if (!dir.empty() && std::filesystem::is_regular_file(dir + "/scsi.txt", ec))
    return std::make_unique<ScsiIscsiBackend>(ScsiIscsiReadTargets(dir + "/scsi.txt"));
  return std::make_unique<ScsiSgBackend>(ScsiSgSysRoot(), ScsiSgDevRoot());
}

}  // namespace

const ScsiDeviceSpec* ScsiFindDevice(const std::vector<ScsiDeviceSpec>& devices, int port, int target, int lun) {
  for (const ScsiDeviceSpec& d : devices)
    if (d.port == port && d.target == target && d.lun == lun) return &d;
  return nullptr;
}

bool ScsiBackend::ClassDevice(int classKind, int number, ScsiDeviceSpec* out) {
  std::vector<ScsiDeviceSpec> devices;
  Devices(&devices);
  for (const ScsiDeviceSpec& d : devices)
    if (d.claimed && d.classKind == classKind && d.classNumber == number) {
      *out = d;
      return true;
    }
  return false;
}

// The pointer is kept but not owned: the backend must outlive its use here. Null brings the
// default back.
void ScsiSetBackend(ScsiBackend* backend) {
  std::lock_guard<std::mutex> lock(gBackendLock);
  gBackend = backend;
}

ScsiBackend* ScsiGetBackend() {
  std::lock_guard<std::mutex> lock(gBackendLock);
  if (gBackend) return gBackend;
  if (!gDefault) gDefault = makeDefault();
  return gDefault.get();
}

// Has an effect on the backend only before the default is built, since a built one is kept.
void ScsiSetSettingsFolder(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gBackendLock);
  gSettings = dir;
}

// A missing file is no fault, as the default then falls back to sg.
bool ScsiCheckSettings(const std::string& dir, std::string* why) {
  std::error_code ec;
  const std::string path = dir + "/scsi.txt";
  if (!std::filesystem::exists(path, ec)) return true;
  std::string fault;
  ScsiIscsiReadTargets(path, &fault);
  if (fault.empty()) return true;
  if (why) *why = "scsi.txt " + fault;
  return false;
}

std::vector<uint8_t> ScsiMakeInquiry(uint8_t type, const char* vendor, const char* product,
                                     const char* revision) {
  // Filled with spaces because the text fields are space-padded, not null-terminated.
  std::vector<uint8_t> d(36, ' ');
  d[0] = type;
  d[1] = (type == 1 || type == 8 || type == 5) ? 0x80 : 0;
  d[2] = 5;
  d[3] = 2;
  // The additional length counts the bytes after this one: 36 - 5 = 31.
  d[4] = 31;
  d[5] = d[6] = d[7] = 0;
  auto put = [&](size_t at, const char* s, size_t n) {
    for (size_t i = 0; i < n && s[i]; ++i) d[at + i] = uint8_t(s[i]);
  };
  put(8, vendor, 8);
  put(16, product, 16);
  put(32, revision, 4);
  return d;
}

void ScsiFakeBackend::Script(int port, int target, const ScsiFakeReply& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({port, target, reply});
}

std::vector<ScsiFakeBackend::Seen> ScsiFakeBackend::Commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void ScsiFakeBackend::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.clear();
  seen_.clear();
  aborts_ = resets_ = 0;
}

// The count is zeroed once taken but the reply stays queued, so the Execute that follows the busy
// answers still finds it.
int ScsiFakeBackend::BusyRun(int port, int target) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Pending& p : script_) {
    if (p.port != port || p.target != target) continue;
    int n = p.reply.busySends;
    p.reply.busySends = 0;
    return n;
  }
  return 0;
}

// The first scripted reply for the port and target is used up, whatever the LUN or CDB. Without
// one, an absent device gives a selection time-out, INQUIRY gives the device's stored data, and
// other commands get a default reply.
void ScsiFakeBackend::Execute(ScsiCommand* cmd) {
  ScsiFakeReply reply;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Seen s{cmd->port, cmd->target, cmd->lun, std::vector<uint8_t>(cmd->cdb, cmd->cdb + cmd->cdbLength),
           cmd->timeoutMs, {}};
    if (cmd->dir == 2 && cmd->data) s.written.assign(cmd->data, cmd->data + cmd->dataLength);
    seen_.push_back(std::move(s));
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      if (it->port == cmd->port && it->target == cmd->target) {
        reply = it->reply;
        script_.erase(it);
        scripted = true;
        break;
      }
    }
  }
  const ScsiDeviceSpec* dev = ScsiFindDevice(devices, cmd->port, cmd->target, cmd->lun);
  if (!scripted) {
    if (!dev) {
      reply.haStatus = kHaSelectionTimeout;
    } else if (cmd->cdb[0] == 0x12) {
      reply.data = dev->inquiry;
    }
  }
  cmd->end = reply.end;
  cmd->requestStatus = reply.requestStatus;
  cmd->haStatus = reply.haStatus;
  cmd->targetStatus = reply.targetStatus;
  cmd->senseLength = int(std::min<size_t>(reply.sense.size(), sizeof cmd->sense));
  if (cmd->senseLength) std::memcpy(cmd->sense, reply.sense.data(), size_t(cmd->senseLength));
  uint32_t moved = 0;
  if (cmd->dir == 1 && cmd->data) {
    moved = uint32_t(std::min<size_t>(reply.data.size(), cmd->dataLength));
    if (moved) std::memcpy(cmd->data, reply.data.data(), moved);
  } else if (cmd->dir == 2) {
    moved = cmd->dataLength;
  }
  // A scripted residual of 0 or more wins. Otherwise it is worked out: 36 bytes of reply into a
  // 96-byte read leave 60.
  cmd->resid = reply.resid >= 0 ? reply.resid : int64_t(cmd->dataLength - moved);
}

uint8_t ScsiFakeBackend::Abort(int, int, int) {
  std::lock_guard<std::mutex> lock(mu_);
  ++aborts_;
  return kAspiCompleted;
}

uint8_t ScsiFakeBackend::Reset(int, int, int) {
  std::lock_guard<std::mutex> lock(mu_);
  ++resets_;
  return kAspiCompleted;
}
