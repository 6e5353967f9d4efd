// The SG_IO backend: devices from the scsi_generic class folder, commands
// through the SG_IO ioctl of their nodes.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so callers test the content and not an
// error. Nothing is trimmed, which the binary inquiry data needs.
std::string readRaw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readText(const fs::path& p) {
  std::string s = readRaw(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// "st3" with prefix "st" gives 3; -1 when the name is not prefix and digits.
int numbered(const std::string& name, const std::string& prefix) {
  // A name equal to the bare prefix is refused too, since at least one digit must follow.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    // The limit is tested before the multiplication, so n never passes 10000009 and cannot
    // overflow an int.
    if (name[i] < '0' || name[i] > '9' || n > 1000000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The number of the first entry of folder named prefix and digits, or -1.
int firstNumbered(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  int best = -1;
  // With the error code given, a missing folder yields no entries instead of throwing, and the
  // answer stays -1. Directory order is unspecified, so the lowest number is kept.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    int n = numbered(e.path().filename().string(), prefix);
    if (n >= 0 && (best < 0 || n < best)) best = n;
  }
  return best;
}

// Splits "H:C:T:L" into four numbers. v may be partly written when the answer is false, so callers
// use it only after true.
bool parseHctl(const std::string& s, int v[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = s.find(':', at);
    std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Six digits at most keep atoi within an int.
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    v[i] = std::atoi(part.c_str());
    // The first three parts must be followed by a colon and the fourth must not: "1:0:2" fails at
    // the third part, "1:0:2:0:5" at the fourth.
    if ((i < 3) != (end != std::string::npos)) return false;
    at = end + 1;
  }
  return true;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? v : fallback;
}

}  // namespace

std::string ScsiSgSysRoot() { return envOr("KESTRUM_SCSI_SYSFS", "/sys/class/scsi_generic"); }
std::string ScsiSgDevRoot() { return envOr("KESTRUM_SCSI_DEV", "/dev"); }

ScsiSgBackend::ScsiSgBackend(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

// Reads the class folder afresh on each call, with nothing cached, so the other methods see units
// come and go between calls.
void ScsiSgBackend::Devices(std::vector<ScsiDeviceSpec>* out) {
  out->clear();
  std::error_code ec;
  std::vector<std::pair<int, fs::path>> entries;
  for (const auto& e : fs::directory_iterator(sysRoot_, ec)) {
    int n = numbered(e.path().filename().string(), "sg");
    if (n >= 0) entries.emplace_back(n, e.path());
  }
  // Sorting by number puts sg2 before sg10 and makes the order independent of the directory's.
  std::sort(entries.begin(), entries.end());
  for (const auto& [n, path] : entries) {
    // Resolving the link gives the real device folder, whose last name is the address. A success
    // clears ec, so one entry's error does not carry over to the next.
    fs::path dev = fs::canonical(path / "device", ec);
    int hctl[4];
    if (ec || !parseHctl(dev.filename().string(), hctl)) continue;
    ScsiDeviceSpec d;
    d.port = hctl[0];
    d.bus = hctl[1];
    d.target = hctl[2];
    d.lun = hctl[3];
    d.node = (fs::path(devRoot_) / path.filename()).string();
    std::string raw = readRaw(dev / "inquiry");
    // The first 36 bytes reach through the revision field. With fewer, equivalent data is built
    // from the text attributes.
    if (raw.size() >= 36) {
      d.inquiry.assign(raw.begin(), raw.end());
      if (d.inquiry.size() > 68) d.inquiry.resize(68);
    } else {
      int type = std::atoi(readText(dev / "type").c_str());
      d.inquiry = ScsiMakeInquiry(uint8_t(type & 0x1F), readText(dev / "vendor").c_str(),
                                  readText(dev / "model").c_str(), readText(dev / "rev").c_str());
    }
    std::string driver = fs::canonical(dev / "driver", ec).filename().string();
    // No driver link means no driver is bound: the unit is still listed, but unclaimed and without
    // a class.
    if (ec) driver.clear();
    if (driver == "st") {
      d.claimed = true;
      d.classKind = kScsiClassTape;
      d.classNumber = firstNumbered(dev / "scsi_tape", "st");
    } else if (driver == "ch") {
      d.claimed = true;
      d.classKind = kScsiClassChanger;
      d.classNumber = firstNumbered(dev / "scsi_changer", "sch");
    } else if (driver == "sr") {
      d.claimed = true;
      d.classKind = kScsiClassCd;
      d.classNumber = firstNumbered(dev / "block", "sr");
    }
    if (d.classNumber < 0) d.classNumber = 0;
    if (driver == "sr") {
      d.blockNode = (fs::path(devRoot_) / ("sr" + std::to_string(d.classNumber))).string();
    } else if (driver == "sd") {
      // Takes the first entry only; without a block folder blockNode stays empty.
      for (const auto& e : fs::directory_iterator(dev / "block", ec)) {
        d.blockNode = (fs::path(devRoot_) / e.path().filename()).string();
        break;
      }
    }
    // On a USB or FireWire bus when an ancestor device belongs to that subsystem.
    for (fs::path up = dev.parent_path(); up.has_relative_path() && up != up.root_path(); up = up.parent_path()) {
      std::string subsystem = fs::canonical(up / "subsystem", ec).filename().string();
      // Ancestors without a subsystem link are passed over and the climb goes on. The nearest USB
      // or FireWire ancestor wins and its folder name becomes the instance.
      if (ec) continue;
      if (subsystem == "usb" || subsystem == "firewire") {
        d.pnpBus = subsystem == "usb" ? 4 : 3;
        d.instance = up.filename().string();
        break;
      }
    }
    out->push_back(std::move(d));
  }
}

void ScsiSgBackend::Ports(std::vector<ScsiPortSpec>* out) {
  out->clear();
  std::vector<ScsiDeviceSpec> devices;
  Devices(&devices);
  int top = -1;
  for (const ScsiDeviceSpec& d : devices) top = std::max(top, d.port);
  // Ports are numbered by position, so gaps must be filled: with units on hosts 0 and 3 only, four
  // ports result and ports 1 and 2 report 0 buses. No devices gives no ports.
  out->resize(size_t(top + 1));
  for (int h = 0; h <= top; ++h) {
    ScsiPortSpec& p = (*out)[size_t(h)];
    std::set<int> used;
    int buses = 0;
    for (const ScsiDeviceSpec& d : devices) {
      if (d.port != h) continue;
      buses = std::max(buses, d.bus + 1);
      used.insert(d.target);
    }
    p.buses = buses;
    p.initiatorId = 7;
    // Starts from id 7 and, if a target holds it, takes the highest free id from 31 down. With
    // targets 7 and 31 in use it becomes 30; with 0 to 31 all in use it stays 7. Targets of all
    // the port's buses count together.
    for (int id = 31; used.count(p.initiatorId) && id >= 0; --id)
      if (!used.count(id)) p.initiatorId = uint8_t(id);
    std::string proc = readText(fs::path(sysRoot_) / ".." / "scsi_host" / ("host" + std::to_string(h)) / "proc_name");
    p.driver.assign(proc.begin(), proc.end());
    // The ASPI identifier holds 16 bytes, while the driver name keeps its full length.
    p.identifier = proc.substr(0, 16);
  }
}

bool ScsiSgBackend::ClassDevice(int classKind, int number, ScsiDeviceSpec* out) {
  // Any kind other than tape and changer is looked up as a CD drive.
  const char* folder = classKind == kScsiClassTape ? "scsi_tape" : classKind == kScsiClassChanger ? "scsi_changer" : "block";
  const char* prefix = classKind == kScsiClassTape ? "st" : classKind == kScsiClassChanger ? "sch" : "sr";
  std::string name = prefix + std::to_string(number);
  fs::path entry = fs::path(sysRoot_) / ".." / folder / name;
  std::error_code ec;
  // Once the class entry exists it alone decides: a broken link or an unlisted device answers
  // false, without falling back to the listed class number.
  if (fs::exists(entry, ec)) {
    int hctl[4];
    fs::path dev = fs::canonical(entry / "device", ec);
    if (ec || !parseHctl(dev.filename().string(), hctl)) return false;
    std::vector<ScsiDeviceSpec> devices;
    Devices(&devices);
    const ScsiDeviceSpec* d = ScsiFindDevice(devices, hctl[0], hctl[2], hctl[3]);
    // ScsiFindDevice matches on any bus, so the bus is compared here.
    if (!d || d->bus != hctl[1]) return false;
    *out = *d;
    return true;
  }
  return ScsiBackend::ClassDevice(classKind, number, out);
}

void ScsiSgBackend::Execute(ScsiCommand* cmd) {
  std::vector<ScsiDeviceSpec> devices;
  Devices(&devices);
  const ScsiDeviceSpec* dev = nullptr;
  for (const ScsiDeviceSpec& d : devices)
    if (d.port == cmd->port && d.bus == cmd->bus && d.target == cmd->target && d.lun == cmd->lun) dev = &d;
  // A missing unit, or a node that cannot be opened, is reported as a selection timeout; end keeps
  // its default, so the command counts as completed with that adapter status.
  if (!dev) {
    cmd->haStatus = kHaSelectionTimeout;
    return;
  }
  // O_NONBLOCK keeps the open from waiting while another process holds the node exclusively.
  int fd = ::open(dev->node.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    cmd->haStatus = kHaSelectionTimeout;
    return;
  }
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = cmd->dir == 1 ? SG_DXFER_FROM_DEV : cmd->dir == 2 ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
  io.cmd_len = uint8_t(cmd->cdbLength);
  io.cmdp = cmd->cdb;
  // Bounds what the driver may write into the sense buffer.
  io.mx_sb_len = sizeof cmd->sense;
  io.sbp = cmd->sense;
  // Without a direction the length and pointer are cleared, whatever the caller left in them.
  io.dxfer_len = cmd->dir ? cmd->dataLength : 0;
  io.dxferp = cmd->dir ? cmd->data : nullptr;
  // Milliseconds; 0 from the caller becomes 300000, five minutes.
  io.timeout = cmd->timeoutMs ? cmd->timeoutMs : 300000;
  // A failed ioctl leaves no statuses worth reading, so only end is set.
  if (::ioctl(fd, SG_IO, &io) < 0) {
    ::close(fd);
    cmd->end = ScsiEnd::kWaitFails;
    return;
  }
  ::close(fd);
  // Linux host statuses to the adapter statuses the faces speak.
  static const uint8_t kHost[] = {kHaOk,           kHaSelectionTimeout, kHaBusReset,   kHaTimeout,
                                  kHaSelectionTimeout, kHaTimeout,      kHaParityError, kHaDataOverrun,
                                  kHaBusReset};
  // Host status 3 is the kernel's timeout. The ioctl has already returned by now, but the command
  // is marked as never completing so that callers treat it as timed out.
  if (io.host_status == 3) cmd->end = ScsiEnd::kNever;
  // The table has one byte per entry, so its size is also its count: statuses 0 to 8 are mapped
  // and higher ones become a data overrun.
  cmd->haStatus = io.host_status < sizeof kHost ? kHost[io.host_status] : kHaDataOverrun;
  cmd->targetStatus = io.status;
  cmd->senseLength = io.sb_len_wr;
  // Bytes not moved: a request for 65536 that moved 512 leaves 65024.
  cmd->resid = io.resid;
}

// Execute blocks until SG_IO returns, so this answers completed without touching a device.
uint8_t ScsiSgBackend::Abort(int, int, int) { return kAspiCompleted; }

uint8_t ScsiSgBackend::Reset(int port, int target, int lun) {
  std::vector<ScsiDeviceSpec> devices;
  Devices(&devices);
  const ScsiDeviceSpec* d = ScsiFindDevice(devices, port, target, lun);
  if (!d) return kAspiNoDevice;
  int fd = ::open(d->node.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return kAspiError;
  int op = SG_SCSI_RESET_DEVICE;
  // The ioctl takes the address of the operation code, not its value.
  int rc = ::ioctl(fd, SG_SCSI_RESET, &op);
  ::close(fd);
  return rc == 0 ? kAspiCompleted : kAspiError;
}
