// NetConnMac's code downloads (a service's set to the client's loader) and
// client updates (NETMACLOAD.md).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "clientd/link.h"
#include "hfsdisk/macwire.h"
#include "hfsdisk/netconnmac.h"
#include "hostio/endian.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

namespace {

using hostio::GetBE16;
using hostio::GetBE32;



// Sends two kinds of code to a Mac client: the resource set of one service, and an update read
// from a file. Both check the header, open a transaction on the connection, send the pieces in a
// fixed order and answer with what nTWD returns. Small guard types dispose the transaction, clear
// the activity and release the reservation on whatever path a function leaves. Integers in the
// sets are little-endian, those in the update file big-endian.
constexpr uint32_t kUpdateTag = "Ruf."_fc;
constexpr int16_t kUpdateVersion = 258;
constexpr int kUpdateHeader = 64, kUpdateEntry = 128;
constexpr int kMinBuffer = 4096, kMaxBuffer = 131072, kBufferStep = 1024;
constexpr uint32_t kUpdateOwner = "Updt"_fc;  // the update's reservation key
constexpr int kSetHeader = 8, kSetEntry = 8;

// A service absent from this table gets kClNoService. Porlo, which carries the downloads, is not
// here, so it cannot be downloaded itself.
const struct {
  const char16_t* service;
  int32_t set;
} kSets[] = {
    {u"RfsVol1", 16850}, {u"RfsFetch", 16860},  {u"RfsDump1", 16865},
    {u"RfsDel", 16870},  {u"RfsUpdate", 16875}, {u"RfsCountdown", 16880},
};

// Clears the activity when the task's work ends, however it ends.
struct Activity {
  ModuleData* self;
  Activity(ModuleData* s, uint32_t code) : self(s) { NetConnMacOf(s)->activity = code; }
  ~Activity() { self->send("nwdc"_fc); }
};

struct Tran {
  ModuleData* t = nullptr;
  ~Tran() {
    if (t) t->send("Dspo"_fc);
  }
};

int OpenTran(ModuleData* self, uint32_t command, const char16_t* service, Tran* out) {
  NetTranSpec spec;
  spec.command = command;
  spec.target = self;
  spec.service = TString(service);
  return int(self->send("nCmd"_fc, &spec, &out->t));
}

// Other errors share -1 with the short read in ReadAll.
int FileError(int e) { return e == ENOENT ? kErrNotFound : e == EACCES || e == EPERM ? kErrAccess : -1; }

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// Exactly n bytes: 0, the file's error, or -1 for a short read.
int ReadAll(int fd, void* into, size_t n) {
  auto* p = static_cast<uint8_t*>(into);
  while (n > 0) {
    const ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return FileError(errno);
    if (k == 0) return -1;
    p += k;
    n -= size_t(k);
  }
  return 0;
}

// Sends one entry of the set: its record, then its bytes.
int SendEntry(ModuleData* tran, uint32_t type, uint16_t id, int32_t resource) {
  TMemory m;
  if (const int r = RMGetRawResource(&m, resource, kNetMacSetType)) {
    DebugLogf(0x300, "hfsdisk/netcomac(244): no resource %d of a download set, %E", resource, r);
    return r;
  }
  const auto* bytes = static_cast<const uint8_t*>(m.MemPtr());
  const size_t size = m.GetSize();
  // The first four bytes state the length of the body: a resource of 104 bytes may claim up to
  // 100. Testing size < 4 first keeps size - 4 from wrapping round.
  if (size < 4 || GetLE32(bytes) > size - 4) {
    DebugLogf(0x803, "ncmcPorloDLTask: resource %d of a download set is damaged", resource);
    return kErrBadArgument;
  }
  const uint32_t count = GetLE32(bytes);
  const uint8_t* body = bytes + 4;
  KiteRsrcInfo info;
  info.type = type;
  info.id = id;
  info.length = uint16_t(count);
  info.size = uint16_t(count);
  // A body no longer than the header is not examined, which keeps the copy within the checked
  // bytes. The header is converted in a copy because the body goes out as stored. For a PCod body
  // of 6000 bytes whose header says unpacked 9000, length is 6000 and size 9000.
  if ((count & 0xFFFF) > sizeof(KiteRsrcHdr)) {
    KiteRsrcHdr head;
    std::memcpy(&head, body, sizeof head);
    head.netimport();
    if (head.tag == "PCod"_fc) info.size = uint16_t(head.unpacked);
  }
  info.netexport();
  if (const intptr_t r = tran->send("nTSd"_fc, "Rinf"_fc, &info, int32_t(sizeof info))) return int(r);
  return int(tran->send("nTSm"_fc, body, int32_t(count)));
}

}  // namespace

int ncmcLoadService(TMemory* out, const TString& service) {
  if (service == TString(u"<")) return kClNoService;
  for (const auto& s : kSets)
    if (service == TString(s.service)) return RMGetRawResource(out, s.set, kNetMacSetType);
  return kClNoService;
}

intptr_t NcmcDownload(ModuleData* self, const TString* service, intptr_t expected) {
  if (!service) return kErrBadArgument;
  TMemory set;
  if (const int r = ncmcLoadService(&set, *service)) return r;
  const auto* p = static_cast<const uint8_t*>(set.MemPtr());
  const size_t size = set.GetSize();
  // The count is signed, so a negative one is refused just like a header that is too short. Three
  // entries need 8 + 3 * 8 = 32 bytes.
  const int count = size >= size_t(kSetHeader) ? int16_t(GetLE16(p + 4)) : -1;
  if (count < 0 || size < size_t(kSetHeader + kSetEntry * count)) {
    DebugLogf(0x803, "ncmcPorloDLTask: the download set of \"%S\" is damaged", service);
    return kErrBadArgument;
  }
  // Set before the transaction opens, so that a kClNoService met by nSSv meanwhile is answered
  // instead of starting another download. Declared before tran, it is cleared after tran is
  // disposed.
  Activity busy(self, kNetMacDownload);
  Tran tran;
  if (const int r = OpenTran(self, "Dowl"_fc, u"Porlo", &tran)) return r;
  const int16_t version = int16_t(GetLE16(p));
  // A difference is logged and the download goes on; the client is told the set's own version.
  if (version != expected)
    DebugLogf(0x803, "ncmcPorloDLTask: DLS resource has different version, %d (expected %d)", int(version),
              int(expected));
  KiteServInfo info;
  info.setWord = GetLE16(p + 2);
  info.setVersion = uint16_t(version);
  const std::string name = service->ToUtf8();
  std::memcpy(info.service, name.data(), std::min(name.size(), sizeof info.service));
  info.netexport();
  if (const intptr_t r = tran.t->send("nTSd"_fc, "Sinf"_fc, &info, int32_t(sizeof info))) return r;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = p + kSetHeader + kSetEntry * i;
    if (const int r = SendEntry(tran.t, GetLE32(e), GetLE16(e + 4), int16_t(GetLE16(e + 6)))) return r;
  }
  if (const intptr_t r = tran.t->send("nTSd"_fc, "Done"_fc, nullptr, 0)) return r;
  return tran.t->send("nTWD"_fc);
}

namespace {

struct Reservation {
  ModuleData* conn;
  ~Reservation() { conn->send("nRel"_fc, kUpdateOwner); }
};

// Takes its words in the order NcmcUpdate passes them. Header and index are checked before the
// reservation and the transaction, so a file that fails these checks sends nothing to the client.
intptr_t UpdateTask(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  const auto* location = FromWord<const TString*>(w[1]);
  File f;
  f.fd = open(location->ToUtf8().c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    const int e = FileError(errno);
    DebugLogf(0x802, "ncmcUpdateTask: can't open \"%S\", %E", location, e);
    return e;
  }
  uint8_t head[kUpdateHeader];
  if (const int e = ReadAll(f.fd, head, sizeof head)) {
    DebugLogf(0x802, "ncmcUpdateTask: can't read header from \"%S\", %E", location, e);
    return e;
  }
  uint8_t persist[kPersistHeaderSize];
  _initpersist(persist, GetBE32(head), int16_t(GetBE16(head + 4)), int16_t(GetBE16(head + 6)));
  const uint32_t count = GetBE32(head + 8);
  const uint32_t platform = GetBE32(head + 12);
  int e = _checkpersist(persist, kUpdateTag, kUpdateVersion, kUpdateVersion);
  // Two entries are required because the index below has room for exactly two: code first, then
  // information.
  if (e == 0 && (platform != kNetUpdateMacSig || count != 2)) e = kErrPersistWrongTag;
  if (e) {
    DebugLogf(0x803, "ncmcUpdateTask: incorrect header, platform %Y, %E", platform, e);
    return e;
  }
  uint8_t index[2 * kUpdateEntry];
  if ((e = ReadAll(f.fd, index, sizeof index)) != 0) {
    DebugLogf(0x802, "ncmcUpdateTask: can't get index from \"%S\", %E", location, e);
    return e;
  }
  // The file is read straight through: 64 bytes of header and 2 * 128 of index put the code at
  // byte 320, and the information follows it directly.
  const uint32_t codeCount = GetBE32(index + 16);
  const uint32_t infoCount = GetBE32(index + kUpdateEntry + 16);
  if (infoCount > 4096) {
    DebugLogf(0x803, "ncmcUpdateTask: Mac info too large (%~d)", int32_t(infoCount));
    return kErrMacInfoTooLarge;
  }
  std::unique_ptr<uint8_t[]> buffer;
  int size = kMaxBuffer;
  // Tries smaller buffers until one is allocated. The loop's step still runs after a success,
  // taking 131072 to 130048, and the addition below restores it. A buffer has at least 4096 bytes,
  // so information within the limit checked above fits whole.
  for (; size >= kMinBuffer && !buffer; size -= kBufferStep) buffer.reset(new (std::nothrow) uint8_t[size_t(size)]);
  size += kBufferStep;
  if (!buffer) {
    DebugLogf(0x803, "ncmcUpdateTask: AllocBuffer(%d) failed", kMaxBuffer);
    return kErrMacInfoTooLarge;
  }
  const TString text(kNetMacTextGroup, "UpNm"_fc);
  if (const intptr_t r = self->send("nRsv"_fc, kUpdateOwner, &text, 0)) return r;
  Reservation held{self};
  Tran tran;
  if (const int r = OpenTran(self, "UpNb"_fc, u"RfsUpdate", &tran)) return r;
  // Set after the opening: a download during it would end by clearing the activity, and an earlier
  // mark would be lost.
  Activity busy(self, kNetMacUpdate);
  for (uint32_t left = codeCount; left > 0;) {
    // With the largest buffer, 300000 bytes of code go out as 131072, 131072 and 37856.
    const uint32_t n = std::min<uint32_t>(left, uint32_t(size));
    if ((e = ReadAll(f.fd, buffer.get(), n)) != 0) {
      DebugLogf(0x802, "ncmcUpdateTask: can't read \"%S\", %E", location, e);
      return e;
    }
    if (const intptr_t r = tran.t->send("nTSm"_fc, buffer.get(), int32_t(n))) return r;
    left -= n;
  }
  if ((e = ReadAll(f.fd, buffer.get(), infoCount)) != 0) {
    DebugLogf(0x802, "ncmcUpdateTask: can't read info for \"%S\", %E", location, e);
    return e;
  }
  // The information follows its count as stream data: a message carries at most
  // 1024 bytes on this transport.
  uint8_t counted[4];
  hostio::PutBE32(counted, infoCount);
  intptr_t r = tran.t->send("nTSd"_fc, "UpDn"_fc, counted, int32_t(sizeof counted));
  // When there is no information, the count of 0 is still sent and the empty message is left out.
  if (r == 0 && infoCount) r = tran.t->send("nTSm"_fc, buffer.get(), int32_t(infoCount));
  if (r) {
    DebugLogf(0x803, "ncmcUpdateTask: file \"%S\" update failed, %E", location, r);
    return r;
  }
  return tran.t->send("nTWD"_fc);
}

}  // namespace

// The null test has to stand here, since UpdateTask uses the path without one.
intptr_t NcmcUpdate(ModuleData* self, const TString* location) {
  if (!location) return kErrBadArgument;
  return Thread()->TaskCall(kNetMacTask, UpdateTask, self, location);
}
