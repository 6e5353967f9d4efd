// The NT pass-through face: port and class devices over the backend in use.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"
#include "windows/winfiles.h"

namespace {

// Imitates the NT calls for opening, querying and controlling SCSI devices on top of the current
// backend. ScsiNtCreateFile turns a name into an NtDevice and enters it in gHandles; later calls
// look the handle up there before using it. The handle holds a number or an address rather than a
// device, so requests find the device anew through reached and fail if it has gone. Pass-through
// requests become a ScsiCommand and the outcome is written back into the caller's buffer. Failures
// are reported by a zero result with the reason in SetLastError.
enum class Kind { kPort, kTape, kChanger, kCd, kVolume, kDevice };
// An open device. Ports and class devices are named by number; a volume and a
// device interface by the address of the device they reach.
struct NtDevice {
  NtDevice(Kind k, int n, int p = 0, int b = 0, int t = 0, int l = 0)
      : kind(k), number(n), port(p), bus(b), target(t), lun(l) {}
  Kind kind;
  int number;
  int port, bus, target, lun;
  std::string node;  // the block node of a volume, or of a CD drive's class device or interface
  int lockFd = -1;   // a locked volume's exclusive open of its node
};

// The lockFd of open devices is also changed under this lock.
std::mutex gHandleLock;  // guards gHandles
std::set<NtDevice*> gHandles;

// The pointer is only compared with the set, not followed, so a stale or made-up handle gives
// null.
NtDevice* live(HANDLE h) {
  std::lock_guard<std::mutex> lock(gHandleLock);
  auto* d = static_cast<NtDevice*>(h);
  return gHandles.count(d) ? d : nullptr;
}

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Matches prefix (lower case) then digits then suffix; the number or -1.
int parseName(const std::u16string& name, const std::u16string& prefix, const std::u16string& suffix) {
  // Leaves at least one character for the digits: "\\.\scsi:" fails here, while "\\.\SCSI2:" gives
  // 2.
  if (name.size() <= prefix.size() + suffix.size()) return -1;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(name[i]) != prefix[i]) return -1;
  size_t end = name.size() - suffix.size();
  // Unlike the prefix, the suffix is compared with case.
  if (name.compare(end, suffix.size(), suffix) != 0) return -1;
  long n = 0;
  for (size_t i = prefix.size(); i < end; ++i) {
    // Checked before the next digit is added, so n stays at or below 1000009 and fits an int.
    if (name[i] < u'0' || name[i] > u'9' || n > 100000) return -1;
    n = n * 10 + (name[i] - u'0');
  }
  return int(n);
}

// Meant for the three class kinds; a port, volume or interface would come out as a CD.
int classOf(Kind kind) {
  return kind == Kind::kTape ? kScsiClassTape : kind == Kind::kChanger ? kScsiClassChanger : kScsiClassCd;
}

// The device an open class device, volume or interface reaches now; false when
// it is gone.
bool reached(ScsiBackend* be, const NtDevice* dev, const std::vector<ScsiDeviceSpec>& devices,
             ScsiDeviceSpec* out) {
  // A class device is looked up by number each time, so it follows its unit if the address
  // changes.
  if (dev->kind == Kind::kTape || dev->kind == Kind::kChanger || dev->kind == Kind::kCd)
    return be->ClassDevice(classOf(dev->kind), dev->number, out);
  const ScsiDeviceSpec* d = ScsiFindDevice(devices, dev->port, dev->target, dev->lun);
  // ScsiFindDevice does not compare the bus, so it is checked here.
  if (!d || d->bus != dev->bus) return false;
  *out = *d;
  return true;
}

// Keeps ASCII and turns each other UTF-16 unit into a question mark.
std::string utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The block node mounted (last) at the folder of drive "X:", or "".
std::string mountedNode(char16_t letter) {
  std::string folder;
  for (const WinDrive& d : WinDrivesList())
    if (d.root.size() == 2 && d.root[1] == u':' && lower(d.root[0]) == lower(letter)) folder = d.folder;
  return folder.empty() ? "" : WinMountedSource(folder);
}

// Whether two paths name the same block device (or are the same path).
bool sameNode(const std::string& a, const std::string& b) {
  // Devices without a block node and drives with nothing mounted both give an empty string, and
  // two of those must not match.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa {}, sb {};
  // stat follows links, so a link and the node it leads to have the same device number and match.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

// The device whose block node is mounted at drive letter's folder, or null.
const ScsiDeviceSpec* volumeDevice(const std::vector<ScsiDeviceSpec>& devices, char16_t letter, std::string* node) {
  *node = mountedNode(letter);
  // The node is filled in even when no device matches, which lets ScsiNtQueryDosDevice name a
  // volume that is not on a SCSI device.
  for (const ScsiDeviceSpec& d : devices)
    if (sameNode(d.blockNode, *node)) return &d;
  return nullptr;
}

// "\\.\X:": the drive letter X, else 0.
char16_t volumeLetter(const std::u16string& name) {
  // Exactly six characters, so "\\.\D:" gives d, while the same name with a trailing backslash
  // gives 0.
  if (name.size() != 6 || name.compare(0, 4, u"\\\\.\\") != 0 || name[5] != u':') return 0;
  char16_t c = lower(name[4]);
  return c >= u'a' && c <= u'z' ? c : 0;
}

// "\\?\scsi#H:C:T:L": a device interface's address.
bool interfaceAddress(const std::u16string& name, int hctl[4]) {
  const std::u16string prefix = u"\\\\?\\scsi#";
  // The prefix must match in case as well.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = utf8(name.substr(prefix.size()));
  // The order is port, bus, target, LUN. All four must be present; text after the last is ignored.
  return std::sscanf(rest.c_str(), "%d:%d:%d:%d", &hctl[0], &hctl[1], &hctl[2], &hctl[3]) == 4;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Lays out a header, one SCSI_BUS_DATA per bus, then the inquiry records chained by offsets from
// the start of the buffer. The whole answer is built aside first, so a caller's buffer that is too
// small is left untouched.
BOOL inquiryData(const ScsiPortSpec& port, int portNumber, const std::vector<ScsiDeviceSpec>& devices,
                 uint8_t* out, DWORD outSize, DWORD* returned) {
  size_t head = offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + size_t(port.buses) * sizeof(SCSI_BUS_DATA);
  // Rounded up to a multiple of 8 so that the first record is aligned: a head of 44 becomes 48.
  std::vector<uint8_t> buf((head + 7) & ~size_t(7), 0);
  buf[0] = uint8_t(port.buses);
  for (int bus = 0; bus < port.buses; ++bus) {
    std::vector<const ScsiDeviceSpec*> on;
    for (const ScsiDeviceSpec& d : devices)
      if (d.port == portNumber && d.bus == bus) on.push_back(&d);
    SCSI_BUS_DATA bd{};
    bd.NumberOfLogicalUnits = uint8_t(on.size());
    bd.InitiatorBusId = port.initiatorId;
    // Where the previous record keeps its link; 0 means there is none yet on this bus.
    size_t prevNext = 0;
    for (const ScsiDeviceSpec* d : on) {
      size_t at = buf.size();
      // Set by the first record alone. A bus without devices keeps 0.
      if (bd.InquiryDataOffset == 0) bd.InquiryDataOffset = uint32_t(at);
      // The earlier record is patched once the place of the next is known, so the last record of a
      // bus keeps a link of 0.
      if (prevNext) {
        uint32_t v = uint32_t(at);
        std::memcpy(buf.data() + prevNext, &v, 4);
      }
      size_t size = offsetof(SCSI_INQUIRY_DATA, InquiryData) + d->inquiry.size();
      // Resizing may move the buffer, which is why places are kept as offsets and written with
      // memcpy.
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

// Runs the caller's request and writes status, sense and transferred length back into the same
// structure. A port handle takes the address from the request; other handles use the device they
// reach and ignore the address fields.
BOOL passThrough(ScsiBackend* be, const NtDevice* dev, const std::vector<ScsiDeviceSpec>& devices, void* in,
                 DWORD inSize, DWORD* returned) {
  if (!in || inSize < sizeof(SCSI_PASS_THROUGH_DIRECT)) return fail(kNtErrBadParameter);
  auto* sp = static_cast<SCSI_PASS_THROUGH_DIRECT*>(in);
  // Keeps the copy into cmd.cdb within 16 bytes.
  if (sp->CdbLength == 0 || sp->CdbLength > 16) return fail(kNtErrBadParameter);
  ScsiCommand cmd;
  if (dev->kind == Kind::kPort) {
    cmd.port = dev->number;
    cmd.bus = sp->PathId;
    cmd.target = sp->TargetId;
    cmd.lun = sp->Lun;
  } else {
    ScsiDeviceSpec d;
    if (!reached(be, dev, devices, &d)) return fail(kNtErrIoDevice);
    cmd.port = d.port;
    cmd.bus = d.bus;
    cmd.target = d.target;
    cmd.lun = d.lun;
  }
  cmd.cdbLength = sp->CdbLength;
  std::memcpy(cmd.cdb, sp->Cdb, sp->CdbLength);
  cmd.data = static_cast<uint8_t*>(sp->DataBuffer);
  cmd.dataLength = sp->DataBuffer ? sp->DataTransferLength : 0;
  // A missing buffer or zero length gives no data phase, as does a DataIn value that is neither in
  // nor out.
  cmd.dir = cmd.dataLength == 0 ? 0 : sp->DataIn == kNtDataIn ? 1 : sp->DataIn == kNtDataOut ? 2 : 0;
  cmd.timeoutMs = sp->TimeOutValue * 1000u;
  be->Execute(&cmd);
  // Set once the command has run, so it holds even when one of the failures below is returned.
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
  // The sense area must start behind the fixed structure and inside the input buffer, or the copy
  // would overwrite the request or run past its end.
  if (cmd.targetStatus == 2 && sp->SenseInfoLength && sp->SenseInfoOffset >= sizeof(SCSI_PASS_THROUGH_DIRECT) &&
      sp->SenseInfoOffset < inSize) {
    // With offset 64, a stated length of 32 and an input of 80 bytes, the room is 16.
    size_t room = std::min<size_t>(sp->SenseInfoLength, inSize - sp->SenseInfoOffset);
    size_t n = std::min<size_t>(room, size_t(cmd.senseLength));
    if (n) std::memcpy(static_cast<uint8_t*>(in) + sp->SenseInfoOffset, cmd.sense, n);
  }
  // Turns the residual into the count moved: 65536 asked with 32768 left over reports 32768. A
  // residual out of range leaves the field as the caller set it.
  if (cmd.resid >= 0 && uint64_t(cmd.resid) <= cmd.dataLength)
    sp->DataTransferLength = cmd.dataLength - uint32_t(cmd.resid);
  // Comes after the write-back, so the caller still gets status, sense and length with the error.
  if (cmd.haStatus) return fail(kNtErrIoDevice);
  return 1;
}

}  // namespace

// Tries the name as a port, a drive letter, an interface address and then a class device. Device
// lists are fetched afresh, so the name must match something present now.
HANDLE ScsiNtCreateFile(const char16_t* name) {
  if (!name) {
    SetLastError(kNtErrFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string n(name);
  ScsiBackend* be = ScsiGetBackend();
  // The number -1 stands for not found until a branch replaces it. Volumes and interfaces have no
  // number and use 0.
  NtDevice dev{Kind::kPort, -1};
  int k, hctl[4];
  std::vector<ScsiDeviceSpec> devices;
  if ((k = parseName(n, u"\\\\.\\scsi", u":")) >= 0) {
    std::vector<ScsiPortSpec> ports;
    be->Ports(&ports);
    // A well-formed name for a port that does not exist leaves -1 and ends as file not found.
    if (size_t(k) < ports.size()) dev = {Kind::kPort, k};
  } else if (char16_t letter = volumeLetter(n)) {
    be->Devices(&devices);
    std::string node;
    if (const ScsiDeviceSpec* d = volumeDevice(devices, letter, &node)) {
      dev = {Kind::kVolume, 0, d->port, d->bus, d->target, d->lun};
      dev.node = node;
    }
  } else if (interfaceAddress(n, hctl)) {
    be->Devices(&devices);
    const ScsiDeviceSpec* d = ScsiFindDevice(devices, hctl[0], hctl[2], hctl[3]);
    if (d && d->bus == hctl[1]) {
      dev = {Kind::kDevice, 0, hctl[0], hctl[1], hctl[2], hctl[3]};
      dev.node = d->blockNode;
    }
  } else {
    static const std::pair<const char16_t*, Kind> kClasses[] = {
        {u"\\\\.\\tape", Kind::kTape}, {u"\\\\.\\changer", Kind::kChanger}, {u"\\\\.\\cdrom", Kind::kCd}};
    for (const auto& [prefix, kind] : kClasses) {
      ScsiDeviceSpec d;
      // The device must exist to be opened, but only its number and block node are kept.
      if ((k = parseName(n, prefix, u"")) >= 0 && be->ClassDevice(classOf(kind), k, &d)) {
        dev = {kind, k};
        dev.node = d.blockNode;
      }
    }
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
  // Removing the handle from the set comes first and doubles as the check, so a second close fails
  // without touching freed memory.
  if (!gHandles.erase(d)) {
    SetLastError(kNtErrInvalidHandle);
    return 0;
  }
  // Closing the node gives up a volume lock that is still held.
  if (d->lockFd >= 0) ::close(d->lockFd);
  delete d;
  return 1;
}

// Gives the CD-ROM class name for a drive on a claimed CD device and the mounted node's path for
// other volumes.
DWORD ScsiNtQueryDosDevice(const char16_t* drive, char16_t* out, DWORD size) {
  std::u16string name = std::u16string(u"\\\\.\\") + (drive ? drive : u"");
  // Cut to six characters so that "D:" and "D:\" are both taken as drive D.
  char16_t letter = volumeLetter(name.substr(0, 6));
  if (!letter || !out || size == 0) {
    SetLastError(kNtErrFileNotFound);
    return 0;
  }
  std::vector<ScsiDeviceSpec> devices;
  ScsiGetBackend()->Devices(&devices);
  std::string node;
  const ScsiDeviceSpec* d = volumeDevice(devices, letter, &node);
  if (node.empty()) {
    SetLastError(kNtErrFileNotFound);
    return 0;
  }
  std::u16string text;
  if (d && d->claimed && d->classKind == kScsiClassCd)
    for (char c : "\\Device\\CdRom" + std::to_string(d->classNumber)) text += char16_t(c);
  else
    text.assign(node.begin(), node.end());
  // Two closing nulls are counted: "\Device\CdRom0" is 14 characters, needs room for 16 and
  // returns 16.
  if (text.size() + 2 > size) {
    SetLastError(kNtErrInsufficientBuffer);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  out[text.size() + 1] = 0;
  return DWORD(text.size() + 2);
}

// Checks the handle, fetches the current ports and devices, then serves the one control code. The
// lists are copies, so they stay the same for the whole call.
BOOL ScsiNtDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD* returned) {
  // Cleared first so that an early failure reports no bytes.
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
      // One page more than the length fills, as a buffer that does not start on a page boundary
      // touches an extra one: 65536 gives 17.
      c.MaximumPhysicalPages = p.maxTransfer / 4096 + 1;
      std::memcpy(out, &c, sizeof c);
      if (returned) *returned = sizeof c;
      return 1;
    }
    case IOCTL_SCSI_GET_INQUIRY_DATA: {
      if (dev->kind != Kind::kPort) {  // the one device a class device, volume or interface reaches
        ScsiDeviceSpec d;
        if (!out) return fail(kNtErrBadParameter);
        if (!reached(be, dev, devices, &d)) return fail(kNtErrIoDevice);
        ScsiPortSpec one;
        // The device is shown on a made-up port 0, bus 0; inquiryData picks devices by these two,
        // so its real address would be filtered out.
        d.port = 0;
        d.bus = 0;
        return inquiryData(one, 0, {d}, static_cast<uint8_t*>(out), outSize, returned);
      }
      if (size_t(dev->number) >= ports.size()) return fail(kNtErrNotSupported);
      if (!out) return fail(kNtErrBadParameter);
      const ScsiPortSpec& p = ports[size_t(dev->number)];
      if (p.inquiryFail) return fail(kNtErrIoDevice);
      return inquiryData(p, dev->number, devices, static_cast<uint8_t*>(out), outSize, returned);
    }
    case IOCTL_SCSI_GET_ADDRESS: {
      if (!out || outSize < sizeof(SCSI_ADDRESS)) return fail(kNtErrBadParameter);
      // A port handle covers many addresses, so it has none to give.
      if (dev->kind == Kind::kPort) return fail(kNtErrNotSupported);
      ScsiDeviceSpec d;
      if (!reached(be, dev, devices, &d)) return fail(kNtErrIoDevice);
      SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), uint8_t(d.port), uint8_t(d.bus), uint8_t(d.target), uint8_t(d.lun)};
      std::memcpy(out, &a, sizeof a);
      if (returned) *returned = sizeof a;
      return 1;
    }
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return passThrough(be, dev, devices, in, inSize, returned);
    case IOCTL_SCSI_RESCAN_BUS:
      if (dev->kind != Kind::kPort) return fail(kNtErrNotSupported);
      be->Rescan();
      return 1;
    case FSCTL_LOCK_VOLUME: {
      if (dev->node.empty()) return fail(kNtErrNotSupported);
      // Held across the check and the open, so two threads cannot both lock through the same
      // handle.
      std::lock_guard<std::mutex> lock(gHandleLock);
      // A second lock through the same handle is refused rather than counted.
      if (dev->lockFd >= 0) return fail(kNtErrAccessDenied);
      // Exclusive: refused while the node is mounted or held by another lock.
      int fd = ::open(dev->node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(errno == ENOENT || errno == ENXIO ? kNtErrFileNotFound : kNtErrAccessDenied);
      // The lock lasts as long as this descriptor is open: until the unlock below or until the
      // handle is closed.
      dev->lockFd = fd;
      return 1;
    }
    case FSCTL_UNLOCK_VOLUME: {
      if (dev->node.empty()) return fail(kNtErrNotSupported);
      std::lock_guard<std::mutex> lock(gHandleLock);
      if (dev->lockFd < 0) return fail(kNtErrNotLocked);
      ::close(dev->lockFd);
      // Back to -1 so that closing the handle does not close the descriptor again.
      dev->lockFd = -1;
      return 1;
    }
    default:
      return fail(kNtErrNotSupported);
  }
}

// Serves a single registry value, the Driver name under a numbered SCSI port key; the key is
// matched without regard to case, the value name with it. The result is 0 on success and an error
// code otherwise.
long ScsiNtRegQueryString(const char16_t* key, const char16_t* value, char16_t* out, DWORD* chars) {
  if (!key || !value || !out || !chars) return 87;
  int port = parseName(key, u"hardware\\devicemap\\scsi\\scsi port ", u"");
  if (port < 0 || std::u16string(value) != u"Driver") return 2;
  std::vector<ScsiPortSpec> ports;
  ScsiGetBackend()->Ports(&ports);
  if (size_t(port) >= ports.size() || ports[size_t(port)].driver.empty()) return 2;
  const std::u16string& d = ports[size_t(port)].driver;
  // On entry chars is the room with the closing null, on return the length without it: "iscsi"
  // needs 6 and reports 5. If the room is too small, neither output is touched.
  if (d.size() + 1 > *chars) return 234;
  std::memcpy(out, d.data(), d.size() * sizeof(char16_t));
  out[d.size()] = 0;
  *chars = DWORD(d.size());
  return 0;
}
