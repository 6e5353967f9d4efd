// The NT pass-through face: port and class devices over the backend in use.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"
#include <algorithm>
#include "windows/winfiles.h"

namespace {

enum class Kind { kPort, kTape, kChanger };
struct NtDevice {
  Kind kind;
  int number;
};

std::mutex gHandleLock;  // guards gHandles
std::set<NtDevice*> gHandles;

NtDevice* live(HANDLE h) {
  std::lock_guard<std::mutex> lock(gHandleLock);
  auto* d = static_cast<NtDevice*>(h);
  return gHandles.count(d) ? d : nullptr;
}

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Matches prefix (lower case) then digits then suffix; the number or -1.
int parseName(const std::u16string& name, const std::u16string& prefix, const std::u16string& suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return -1;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(name[i]) != prefix[i]) return -1;
  size_t end = name.size() - suffix.size();
  if (name.compare(end, suffix.size(), suffix) != 0) return -1;
  long n = 0;
  for (size_t i = prefix.size(); i < end; ++i) {
    if (name[i] < u'0' || name[i] > u'9' || n > 100000) return -1;
    n = n * 10 + (name[i] - u'0');
  }
  return int(n);
}

const ScsiDeviceSpec* classDevice(const std::vector<ScsiDeviceSpec>& devices, Kind kind, int number) {
  int want = kind == Kind::kTape ? kScsiClassTape : kScsiClassChanger;
  for (const ScsiDeviceSpec& d : devices)
    if (d.claimed && d.classKind == want && d.classNumber == number) return &d;
  return nullptr;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return 0;
}

BOOL inquiryData(const ScsiPortSpec& port, int portNumber, const std::vector<ScsiDeviceSpec>& devices,
                 uint8_t* out, DWORD outSize, DWORD* returned) {
  size_t head = offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + size_t(port.buses) * sizeof(SCSI_BUS_DATA);
  std::vector<uint8_t> buf((head + 7) & ~size_t(7), 0);
  buf[0] = uint8_t(port.buses);
  for (int bus = 0; bus < port.buses; ++bus) {
    std::vector<const ScsiDeviceSpec*> on;
    for (const ScsiDeviceSpec& d : devices)
      if (d.port == portNumber && d.bus == bus) on.push_back(&d);
    SCSI_BUS_DATA bd{};
    bd.NumberOfLogicalUnits = uint8_t(on.size());
    bd.InitiatorBusId = port.initiatorId;
    size_t prevNext = 0;
    for (const ScsiDeviceSpec* d : on) {
      size_t at = buf.size();
      if (bd.InquiryDataOffset == 0) bd.InquiryDataOffset = uint32_t(at);
      if (prevNext) {
        uint32_t v = uint32_t(at);
        std::memcpy(buf.data() + prevNext, &v, 4);
      }
      size_t size = offsetof(SCSI_INQUIRY_DATA, InquiryData) + d->inquiry.size();
      buf.resize(at + ((size + 7) & ~size_t(7)), 0);
      SCSI_INQUIRY_DATA rec{};
      rec.PathId = uint8_t(bus);
      rec.TargetId = uint8_t(d->target);
      rec.Lun = uint8_t(d->lun);
      rec.DeviceClaimed = d->claimed ? 1 : 0;
      rec.InquiryDataLength = uint32_t(d->inquiry.size());
      std::memcpy(buf.data() + at, &rec, offsetof(SCSI_INQUIRY_DATA, InquiryData));
      if (!d->inquiry.empty())
        std::memcpy(buf.data() + at + offsetof(SCSI_INQUIRY_DATA, InquiryData), d->inquiry.data(), d->inquiry.size());
      prevNext = at + offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset);
    }
    std::memcpy(buf.data() + offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + size_t(bus) * sizeof(SCSI_BUS_DATA), &bd,
                sizeof bd);
  }
  if (buf.size() > outSize) return fail(kNtErrInsufficientBuffer);
  std::memcpy(out, buf.data(), buf.size());
  if (returned) *returned = DWORD(buf.size());
  return 1;
}

BOOL passThrough(ScsiBackend* be, const NtDevice* dev, const std::vector<ScsiDeviceSpec>& devices, void* in,
                 DWORD inSize, DWORD* returned) {
  if (!in || inSize < sizeof(SCSI_PASS_THROUGH_DIRECT)) return fail(kNtErrBadParameter);
  auto* sp = static_cast<SCSI_PASS_THROUGH_DIRECT*>(in);
  if (sp->CdbLength == 0 || sp->CdbLength > 16) return fail(kNtErrBadParameter);
  ScsiCommand cmd;
  if (dev->kind == Kind::kPort) {
    cmd.port = dev->number;
    cmd.bus = sp->PathId;
    cmd.target = sp->TargetId;
    cmd.lun = sp->Lun;
  } else {
    const ScsiDeviceSpec* d = classDevice(devices, dev->kind, dev->number);
    if (!d) return fail(kNtErrIoDevice);
    cmd.port = d->port;
    cmd.bus = d->bus;
    cmd.target = d->target;
    cmd.lun = d->lun;
  }
  cmd.cdbLength = sp->CdbLength;
  std::memcpy(cmd.cdb, sp->Cdb, sp->CdbLength);
  cmd.data = static_cast<uint8_t*>(sp->DataBuffer);
  cmd.dataLength = sp->DataBuffer ? sp->DataTransferLength : 0;
  cmd.dir = cmd.dataLength == 0 ? 0 : sp->DataIn == kNtDataIn ? 1 : sp->DataIn == kNtDataOut ? 2 : 0;
  cmd.timeoutMs = sp->TimeOutValue * 1000u;
  be->Execute(&cmd);
  if (returned) *returned = inSize;
  switch (cmd.end) {
    case ScsiEnd::kNever:
      return fail(kNtErrTimeout);
    case ScsiEnd::kDone:
      break;
    default:
      return fail(kNtErrIoDevice);
  }
  if (cmd.haStatus == kHaSelectionTimeout) {  // nobody there: nothing moved
    sp->ScsiStatus = 0;
    sp->DataTransferLength = 0;
    return fail(kNtErrNoDevice);
  }
  sp->ScsiStatus = cmd.targetStatus;
  if (cmd.targetStatus == 2 && sp->SenseInfoLength && sp->SenseInfoOffset >= sizeof(SCSI_PASS_THROUGH_DIRECT) &&
      sp->SenseInfoOffset < inSize) {
    size_t room = std::min<size_t>(sp->SenseInfoLength, inSize - sp->SenseInfoOffset);
    size_t n = std::min<size_t>(room, size_t(cmd.senseLength));
    if (n) std::memcpy(static_cast<uint8_t*>(in) + sp->SenseInfoOffset, cmd.sense, n);
  }
  if (cmd.resid >= 0 && uint64_t(cmd.resid) <= cmd.dataLength)
    sp->DataTransferLength = cmd.dataLength - uint32_t(cmd.resid);
  if (cmd.haStatus) return fail(kNtErrIoDevice);
  return 1;
}

}  // namespace

HANDLE ScsiNtCreateFile(const char16_t* name) {
  if (!name) {
    SetLastError(kNtErrFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string n(name);
  ScsiBackend* be = ScsiGetBackend();
  NtDevice dev{Kind::kPort, -1};
  int k;
  if ((k = parseName(n, u"\\\\.\\scsi", u":")) >= 0) {
    std::vector<ScsiPortSpec> ports;
    be->Ports(&ports);
    if (size_t(k) < ports.size()) dev = {Kind::kPort, k};
  } else {
    Kind kind = Kind::kTape;
    k = parseName(n, u"\\\\.\\tape", u"");
    if (k < 0) {
      kind = Kind::kChanger;
      k = parseName(n, u"\\\\.\\changer", u"");
    }
    std::vector<ScsiDeviceSpec> devices;
    be->Devices(&devices);
    if (k >= 0 && classDevice(devices, kind, k)) dev = {kind, k};
  }
  if (dev.number < 0) {
    SetLastError(kNtErrFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  auto* d = new NtDevice(dev);
  std::lock_guard<std::mutex> lock(gHandleLock);
  gHandles.insert(d);
  return d;
}

BOOL ScsiNtCloseHandle(HANDLE device) {
  std::lock_guard<std::mutex> lock(gHandleLock);
  auto* d = static_cast<NtDevice*>(device);
  if (!gHandles.erase(d)) {
    SetLastError(kNtErrInvalidHandle);
    return 0;
  }
  delete d;
  return 1;
}

BOOL ScsiNtDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD* returned) {
  if (returned) *returned = 0;
  NtDevice* dev = live(device);
  if (!dev) return fail(kNtErrInvalidHandle);
  ScsiBackend* be = ScsiGetBackend();
  std::vector<ScsiPortSpec> ports;
  std::vector<ScsiDeviceSpec> devices;
  be->Ports(&ports);
  be->Devices(&devices);
  switch (code) {
    case IOCTL_SCSI_GET_CAPABILITIES: {
      if (dev->kind != Kind::kPort || size_t(dev->number) >= ports.size()) return fail(kNtErrNotSupported);
      if (!out || outSize < sizeof(IO_SCSI_CAPABILITIES)) return fail(kNtErrBadParameter);
      const ScsiPortSpec& p = ports[size_t(dev->number)];
      if (p.capabilitiesFail) return fail(kNtErrIoDevice);
      IO_SCSI_CAPABILITIES c{};
      c.Length = sizeof c;
      c.MaximumTransferLength = p.maxTransfer;
      c.MaximumPhysicalPages = p.maxTransfer / 4096 + 1;
      std::memcpy(out, &c, sizeof c);
      if (returned) *returned = sizeof c;
      return 1;
    }
    case IOCTL_SCSI_GET_INQUIRY_DATA: {
      if (dev->kind != Kind::kPort || size_t(dev->number) >= ports.size()) return fail(kNtErrNotSupported);
      if (!out) return fail(kNtErrBadParameter);
      const ScsiPortSpec& p = ports[size_t(dev->number)];
      if (p.inquiryFail) return fail(kNtErrIoDevice);
      return inquiryData(p, dev->number, devices, static_cast<uint8_t*>(out), outSize, returned);
    }
    case IOCTL_SCSI_GET_ADDRESS: {
      if (!out || outSize < sizeof(SCSI_ADDRESS)) return fail(kNtErrBadParameter);
      if (dev->kind == Kind::kPort) return fail(kNtErrNotSupported);
      const ScsiDeviceSpec* d = classDevice(devices, dev->kind, dev->number);
      if (!d) return fail(kNtErrIoDevice);
      SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), uint8_t(d->port), uint8_t(d->bus), uint8_t(d->target), uint8_t(d->lun)};
      std::memcpy(out, &a, sizeof a);
      if (returned) *returned = sizeof a;
      return 1;
    }
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return passThrough(be, dev, devices, in, inSize, returned);
    default:
      return fail(kNtErrNotSupported);
  }
}

long ScsiNtRegQueryString(const char16_t* key, const char16_t* value, char16_t* out, DWORD* chars) {
  if (!key || !value || !out || !chars) return 87;
  int port = parseName(key, u"hardware\\devicemap\\scsi\\scsi port ", u"");
  if (port < 0 || std::u16string(value) != u"Driver") return 2;
  std::vector<ScsiPortSpec> ports;
  ScsiGetBackend()->Ports(&ports);
  if (size_t(port) >= ports.size() || ports[size_t(port)].driver.empty()) return 2;
  const std::u16string& d = ports[size_t(port)].driver;
  if (d.size() + 1 > *chars) return 234;
  std::memcpy(out, d.data(), d.size() * sizeof(char16_t));
  out[d.size()] = 0;
  *chars = DWORD(d.size());
  return 0;
}
