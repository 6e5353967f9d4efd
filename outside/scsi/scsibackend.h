// The seam under the adapter layer: what the ASPI and NT faces ask of a backend,
// the in-process fake with scripted devices, and the SG_IO backend. See SCSI.md.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scsi/scsiapi.h"

// One port (ASPI host adapter, NT SCSI port).
struct ScsiPortSpec {
  int buses = 1;            // 0: the port reports no bus
  uint8_t initiatorId = 7;  // per bus; 255 stands for 7 on NT
  uint8_t aspiTargets = 8;  // what the adapter reports as its target count
  uint32_t maxTransfer = 65536;
  bool residuals = true;    // the adapter reports residual counts
  std::string identifier;   // ASPI adapter identifier (16 bytes at most)
  std::u16string driver;    // NT: the port's driver name in the registry
  bool capabilitiesFail = false;
  bool inquiryFail = false;
};


// One logical unit.
struct ScsiDeviceSpec {
  int port = 0, bus = 0, target = 0, lun = 0;
  bool claimed = false;                 // a class driver holds it
  std::vector<uint8_t> inquiry;         // standard INQUIRY data
  int classKind = kScsiClassNone;       // its class device, when claimed
  int classNumber = 0;                  // as in "\\.\Tape<n>"
  int pcDrive = 0xFF;                   // ASPI disk information
  bool diskInfoNever = false;           // the disk information never completes
  std::string node;                     // SG_IO: the device node
  std::string blockNode;                // CD drives and disks: the block device node
  int pnpBus = 0;                       // 4 on a USB bus, 3 on FireWire, else 0
  std::string instance;                 // the bus device it hangs from (Plug-and-Play)
};

// How a request ends.
enum class ScsiEnd {
  kDone,           // completed with the statuses below
  kNever,          // never completes (the caller times out)
  kLost,           // signals completion but stays pending
  kWaitFails,      // the wait for completion fails
  kRequestStatus,  // the adapter answers requestStatus at once
};

// One command as a backend sees it.
struct ScsiCommand {
  int port = 0, bus = 0, target = 0, lun = 0;
  uint8_t cdb[16] = {};
  int cdbLength = 0;
  uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  int dir = 0;              // 0 none, 1 in, 2 out
  uint32_t timeoutMs = 0;   // 0: the adapter's own
  // Out.
  ScsiEnd end = ScsiEnd::kDone;
  uint8_t requestStatus = 0;
  uint8_t haStatus = 0;     // ASPI host adapter status
  uint8_t targetStatus = 0;
  uint8_t sense[32] = {};
  int senseLength = 0;
  int64_t resid = -1;       // bytes not moved; -1 when unknown
};

class ScsiBackend {
 public:
  virtual ~ScsiBackend() = default;
  virtual bool AspiPresent() { return false; }
  // The ports, numbered by position, and the logical units on them.
  virtual void Ports(std::vector<ScsiPortSpec>* out) = 0;
  virtual void Devices(std::vector<ScsiDeviceSpec>* out) = 0;
  // Runs the command; fills its out fields.
  virtual void Execute(ScsiCommand* cmd) = 0;
  // Abort of the command under way, and a device reset: an ASPI request status.
  virtual uint8_t Abort(int port, int target, int lun) = 0;
  virtual uint8_t Reset(int port, int target, int lun) = 0;
  // ASPI busy: how many sends of the next execute answer kAspiBusy (-1: all).
  virtual int BusyRun(int port, int target) { (void)port, (void)target; return 0; }
  // The device class device number of classKind answers for, when it can be
  // opened; the default is the claimed device listed with that kind and number.
  virtual bool ClassDevice(int classKind, int number, ScsiDeviceSpec* out);
  // Lists the devices afresh at the next Devices (a rescan of the buses).
  virtual void Rescan() {}
};

// The device at port, target and LUN of the list (any bus), or null.
const ScsiDeviceSpec* ScsiFindDevice(const std::vector<ScsiDeviceSpec>& devices, int port, int target, int lun);

// The backend in use. The default is the iSCSI backend when the settings folder
// holds scsi.txt, else the SG_IO backend over the configured root. A backend set
// here must outlive its use; null restores the default.
void ScsiSetBackend(ScsiBackend* backend);
ScsiBackend* ScsiGetBackend();
// The settings folder the default backend looks in; "" (the start) stands for
// $KESTRUM_SETTINGS, else ~/.kestrum. Takes effect when no default was made yet.
void ScsiSetSettingsFolder(const std::string& dir);
// True when dir has no scsi.txt or each of its lines is a target; else false with
// *why ("scsi.txt line N: ...", or that it cannot be read).
bool ScsiCheckSettings(const std::string& dir, std::string* why);

// ---- The fake -----------------------------------------------------------------------
// One scripted answer; a device without a script answers INQUIRY from its data
// and everything else with good status and no data.
struct ScsiFakeReply {
  ScsiEnd end = ScsiEnd::kDone;
  uint8_t requestStatus = 0;
  uint8_t haStatus = 0;
  uint8_t targetStatus = 0;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;  // moved into a data-in buffer
  int64_t resid = -1;         // -1: what data left unmoved
  int busySends = 0;          // sends answered kAspiBusy first (-1: all)
};

class ScsiFakeBackend : public ScsiBackend {
 public:
  struct Seen {  // what reached a device
    int port, target, lun;
    std::vector<uint8_t> cdb;
    uint32_t timeoutMs;
    std::vector<uint8_t> written;
  };
  bool aspi = true;
  std::vector<ScsiPortSpec> ports;
  std::vector<ScsiDeviceSpec> devices;

  // Queues an answer for the next command at port:target.
  void Script(int port, int target, const ScsiFakeReply& reply);
  std::vector<Seen> Commands();
  int Aborts() const { return aborts_; }
  int Resets() const { return resets_; }
  void Clear();

  bool AspiPresent() override { return aspi; }
  void Ports(std::vector<ScsiPortSpec>* out) override { *out = ports; }
  void Devices(std::vector<ScsiDeviceSpec>* out) override { *out = devices; }
  void Execute(ScsiCommand* cmd) override;
  uint8_t Abort(int port, int target, int lun) override;
  uint8_t Reset(int port, int target, int lun) override;
  int BusyRun(int port, int target) override;

 private:
  struct Pending {
    int port, target;
    ScsiFakeReply reply;
  };
  std::mutex mu_;  // guards script_, seen_ and the counts
  std::deque<Pending> script_;
  std::vector<Seen> seen_;
  int aborts_ = 0, resets_ = 0;
};

// Builds standard INQUIRY data: type, vendor (8), product (16), revision (4).
std::vector<uint8_t> ScsiMakeInquiry(uint8_t type, const char* vendor, const char* product,
                                     const char* revision);

// ---- SG_IO ----------------------------------------------------------------------------
// Devices are the entries of sysRoot (normally /sys/class/scsi_generic): each
// sgN's "device" link ends in H:C:T:L (port H, bus C, target T, LUN L); a bound
// st, sr or ch driver makes it claimed. Commands go to devRoot/sgN through SG_IO.
class ScsiSgBackend : public ScsiBackend {
 public:
  ScsiSgBackend(std::string sysRoot, std::string devRoot);
  void Ports(std::vector<ScsiPortSpec>* out) override;
  void Devices(std::vector<ScsiDeviceSpec>* out) override;
  void Execute(ScsiCommand* cmd) override;
  uint8_t Abort(int port, int target, int lun) override;
  uint8_t Reset(int port, int target, int lun) override;
  // The class folder's entry (block/srN, scsi_tape/stN, scsi_changer/schN beside
  // the scsi_generic folder) names the device (none when its device link leads to
  // no listed device); without an entry the listed class number does.
  bool ClassDevice(int classKind, int number, ScsiDeviceSpec* out) override;

 private:
  std::string sysRoot_, devRoot_;
};
// The roots of the default backend: KESTRUM_SCSI_SYSFS and KESTRUM_SCSI_DEV, else
// /sys/class/scsi_generic and /dev.
std::string ScsiSgSysRoot();
std::string ScsiSgDevRoot();

// ---- iSCSI ----------------------------------------------------------------------------
// One target of scsi.txt: its name and portal ("host:port"); both empty for a line
// that is not two words (the port stays, without devices).
struct ScsiIscsiTarget {
  std::string name;
  std::string portal;
};
// The targets of a scsi.txt, in order (blank and '#' lines skipped); none when it
// cannot be read. why, when given, gets the first fault ("line N: ..."), else "".
std::vector<ScsiIscsiTarget> ScsiIscsiReadTargets(const std::string& path, std::string* why = nullptr);

constexpr uint32_t kScsiIscsiMaxTransfer = 262144;

// Each target is a port; its LUNs (0 to 255) are the target ids on bus 0, LUN 0.
// Sequential-access and medium-changer units are claimed. A target that cannot be
// reached has no devices until a rescan reaches it (it is tried once a scan). Commands run on one
// session per unit; the residual the target reports gives the count moved.
class ScsiIscsiBackend : public ScsiBackend {
 public:
  explicit ScsiIscsiBackend(std::vector<ScsiIscsiTarget> targets);
  ~ScsiIscsiBackend() override;
  void Ports(std::vector<ScsiPortSpec>* out) override;
  void Devices(std::vector<ScsiDeviceSpec>* out) override;
  void Execute(ScsiCommand* cmd) override;
  uint8_t Abort(int port, int target, int lun) override;
  uint8_t Reset(int port, int target, int lun) override;
  // Each target's REPORT LUNS is asked again at the next listing; units listed
  // before keep their class numbers.
  void Rescan() override;

 private:
  struct Session;
  Session* session(int port, int lun);
  // Whether the last listing holds the unit (commands never list again).
  bool known(int port, int target);
  const std::vector<ScsiIscsiTarget> targets_;
  std::mutex scanMu_;  // guards scanned_ and devices_
  std::vector<bool> scanned_;
  std::vector<ScsiDeviceSpec> devices_;
  std::mutex mu_;      // guards sessions_ (each session has its own lock)
  std::map<std::pair<int, int>, std::unique_ptr<Session>> sessions_;
};
