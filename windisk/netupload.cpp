// Uploads of '@nCW': programs, service files and updates (UPLOAD.md).
#include "windisk/netupload.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "clientd/link.h"
#include "hostio/endian.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/netconnwin.h"

namespace {

// Sends programs, service files and updates to a Windows client over transactions of the
// connection. NcwnSetService starts the work when the parent reports a missing service, and the
// program upload and service load it calls read local files and send them as tagged messages and
// stream data. A load or update hands its table of entries to the transaction, and NcwnUploadAvail
// writes the client's answers into that table while the sender runs. The current command in the
// connection's slice tells these tasks apart. Guard objects dispose of transactions, clear the
// command and release the reservation on each way out.
constexpr uint32_t kTagSinf = "Sinf"_fc, kTagRinf = "Rinf"_fc, kTagDone = "Done"_fc;
// A load lists its entries with dlTF and the client answers with dlFS. In loads and updates dlSF
// announces an entry, dlDF ends its data and dlSt follows the last entry.
constexpr uint32_t kTagTF = "dlTF"_fc, kTagSF = "dlSF"_fc, kTagDF = "dlDF"_fc, kTagSt = "dlSt"_fc,
                   kTagFS = "dlFS"_fc;
constexpr uint32_t kUpdateOwner = "Updt"_fc;  // the update's reservation key
constexpr int kMinBuffer = 4096, kMaxUpdateBuffer = 131072, kBufferStep = 1024;

// Guards gFolder.
std::mutex gFolderLock;
std::string gFolder;

using hostio::GetBE16;
using hostio::GetBE32;
uint32_t Swap32(uint32_t v) { return hostio::SwapUint32(v); }
uint16_t Swap16(uint16_t v) { return hostio::SwapUint16(v); }

// Never 0, even for an errno of 0, so callers can take any nonzero result as failure.
int FileError(int e) { return e == ENOENT ? kErrUploadNotFound : e == EACCES ? -1017 : -1; }

// A file the upload reads; closed when it goes.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// Reads exactly n bytes: 0, the file's error, or -1 for a short read.
int ReadAll(int fd, void* into, size_t n) {
  // A read may deliver fewer bytes than asked, so the loop goes on until n is used up; a signal's
  // interruption is retried. On failure the buffer may be partly filled.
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

// Opens an upload file of the program folder: 0, -509 for a name beginning with
// '<', or the file's error with a debug line.
int OpenUploadFile(const std::string& name, File* f) {
  if (!name.empty() && name[0] == '<') return kClNoService;
  const std::string path = NetUploadFolder() + "/" + name;
  f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd >= 0) return 0;
  const int r = FileError(errno);
  const TString shown = TString::FromUtf8(name);
  DebugLogf(0x802, "ncwnOpenDLFile: can't open \"%S\", %E", &shown, r);
  return r;
}

// A buffer of want bytes stepping down to floor in steps of 1 KB; null when none.
std::unique_ptr<uint8_t[]> TakeBuffer(int want, int floor, int* got) {
  // A want below floor is raised to floor. For 131072 and 4096 the sizes tried are 131072, 130048
  // and so on down to 4096, at most 125 attempts. The nothrow form is needed for a failed attempt
  // to give null and let the loop go on.
  for (int n = std::max(want, floor); n >= floor; n -= kBufferStep) {
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[size_t(n)]);
    if (b) {
      *got = n;
      return b;
    }
  }
  return nullptr;
}

// What a running load or update keeps: its entries (the notice's user pointer).
struct Table {
  // An entry's refCon is its index here, so the order and number of entries must not change once
  // the transaction is open.
  std::vector<DLFileSpec> entries;
  bool update = false;
};

// The current command for the run of an upload task; cleared at its end.
struct CurrentCommand {
  // Clears to 0 rather than restoring the former values, so a task run inside another would wipe
  // the outer one's command.
  ModuleData* self;
  CurrentCommand(ModuleData* s, uint32_t cmd, int32_t count) : self(s) {
    NetConnWinOf(s)->currentCommand = cmd;
    NetConnWinOf(s)->entryCount = count;
  }
  ~CurrentCommand() {
    NetConnWinOf(self)->currentCommand = 0;
    NetConnWinOf(self)->entryCount = 0;
  }
};

struct Tran {
  ModuleData* t = nullptr;
  ~Tran() {
    if (t) t->send("Dspo"_fc);
  }
};

// The user pointer comes back with each notice. Loads and updates pass their Table, which must
// outlive the transaction; a program upload passes null.
int OpenTran(ModuleData* self, uint32_t command, const TString& service, void* user, Tran* out) {
  NetTranSpec spec;
  spec.command = command;
  spec.target = self;
  spec.user = user;
  spec.service = service;
  return int(self->send("nCmd"_fc, &spec, &out->t));
}

// Sends the file's next n bytes as stream data in pieces of the buffer: 0, or a
// read failure (logged with where) or the link's code.
int SendData(ModuleData* tran, int fd, int32_t n, uint8_t* buffer, int size, const char* where, const TString& name) {
  // With n 10000 and a buffer of 4096 the pieces are 4096, 4096 and 1808 bytes. Reading starts at
  // the file's current position and leaves it just after the data, which an update relies on. For
  // n of 0 or less nothing is sent.
  while (n > 0) {
    const int k = std::min(n, size);
    if (const int r = ReadAll(fd, buffer, size_t(k))) {
      DebugLogf(0x802, where, &name, r);
      return r;
    }
    if (const intptr_t r = tran->send("nTSm"_fc, buffer, k)) return int(r);
    n -= k;
  }
  return 0;
}

// The last four characters are replaced whatever they are: "abc.qdx" gives "abc.qds", while the
// shorter "abc" gives "abc.qds" by appending.
std::string DataName(const std::string& entry) {
  return entry.size() >= 4 ? entry.substr(0, entry.size() - 4) + ".qds" : entry + ".qds";
}

}  // namespace

// The accessors read and write the record's bytes in little-endian order, so an entry can be sent
// as it stands, whatever the host's own order.
int32_t DLFileSpec::Status() const { return int32_t(hostio::GetLE32(bytes)); }
void DLFileSpec::SetStatus(int32_t v) { hostio::PutLE32(bytes, uint32_t(v)); }
int32_t DLFileSpec::RefCon() const { return int32_t(hostio::GetLE32(bytes + 4)); }
void DLFileSpec::SetRefCon(int32_t v) { hostio::PutLE32(bytes + 4, uint32_t(v)); }
int32_t DLFileSpec::Size() const { return int32_t(hostio::GetLE32(bytes + 16)); }
int32_t DLFileSpec::Size2() const { return int32_t(hostio::GetLE32(bytes + 20)); }
uint32_t DLFileSpec::Flags() const { return hostio::GetLE32(bytes + 24); }
int32_t DLFileSpec::Value() const { return int32_t(hostio::GetLE32(bytes + 28)); }
void DLFileSpec::SetValue(int32_t v) { hostio::PutLE32(bytes + 28, uint32_t(v)); }
// The length is bounded because a name that fills its field has no terminating zero.
std::string DLFileSpec::Name() const {
  const char* p = reinterpret_cast<const char*>(bytes + kDLSpecNameOffset);
  return std::string(p, strnlen(p, kDLSpecNameBytes));
}
// Covers bytes 0 to 27, from the status to the flags. The value at 28 and the name stay as they
// were read.
void DLFileSpec::SwapHead() {
  for (int i = 0; i < 7; ++i) {
    const uint32_t v = hostio::GetLE32(bytes + 4 * i);
    hostio::PutLE32(bytes + 4 * i, Swap32(v));
  }
}

// The netexport methods swap in place, so call them once, after the last field is set and just
// before sending; a second call would swap the fields back.
void WrenServInfo::netexport() {
  version = Swap16(version);
  number = Swap16(number);
}
void WrenRsrcInfo::netexport() {
  type = Swap32(type);
  kind = Swap16(kind);
  size2 = Swap16(size2);
  size = Swap16(size);
}
void WrenCountdownSpec::netexport() { value = Swap32(value); }

// An empty folder brings back the default of NetUploadFolder.
void NetUploadSetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(gFolderLock);
  gFolder = folder;
}

// Without a set folder this is the running program's own: "/opt/x/prog" gives "/opt/x", "/prog"
// gives "/", and a failed readlink gives ".". The result is a copy, so it stays valid when another
// thread sets the folder.
std::string NetUploadFolder() {
  std::lock_guard<std::mutex> hold(gFolderLock);
  if (!gFolder.empty()) return gFolder;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string(".");
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

intptr_t NcwnSetService(ModuleData* self, const TString* service, intptr_t argument) {
  const intptr_t r = gNetConnWinClass->pass("nSSv"_fc, service, argument);
  if (r == 0 || !service) return r;
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  // Only a missing service is mended here. During an upload or load the code goes straight back,
  // which keeps one upload from starting another.
  if (r != kClNoService || cmd == kNetTaskUpload || cmd == kNetTaskLoad) return r;
  const std::u16string& name = service->Str();
  // These two services need just their program. The second selection goes to the parent and not
  // through this handler, so a service still missing ends in an error instead of another upload.
  if (name == u"DUVerCountdown41" || name == u"DUVerUpdate50") {
    const bool tally = name == u"DUVerCountdown41";
    const TString program(tally ? u"tallyprog" : u"renewprog");
    if (const intptr_t u = self->send("nwpd"_fc, service, argument, &program, tally ? kProgTally : kProgRenew))
      return u;
    return gNetConnWinClass->pass("nSSv"_fc, service, argument);
  }
  {
    // Opened only to see that the index exists, before the courier is sent for nothing;
    // NcwnServiceLoad reads it later.
    File index;
    if (const int e = OpenUploadFile(service->ToUtf8() + ".qdx", &index)) return e;
  }
  const TString courier(u"courier");
  if (const intptr_t u = self->send("nwpd"_fc, service, argument, &courier, kProgCourier)) return u;
  return self->send("nwld"_fc, service);
}

// The program names the two local files, while the service and number go to the client in the
// first message. The client gets Sinf, Rinf, the data and Done in that order, then the command's
// end is awaited. The header file is read and checked before the transaction opens, so a bad one
// costs no traffic.
intptr_t NcwnProgramUpload(ModuleData* self, const TString* service, intptr_t number, const TString* program,
                           intptr_t kind) {
  if (!service || !program) return kErrBadArgument;
  const std::string prog = program->ToUtf8();
  const TString header = TString::FromUtf8(prog + ".qdx"), body = TString::FromUtf8(prog + ".qds");
  DLFileSpec spec;
  {
    File f;
    if (const int e = OpenUploadFile(prog + ".qdx", &f)) return e;
    if (const int e = ReadAll(f.fd, spec.bytes, kDLSpecSize)) {
      DebugLogf(0x802, "ncwnPorloDLTask: can't read \"%S\", %E", &header, e);
      return e;
    }
  }
  if (spec.Size2() > kDLMaxSize2 || spec.Size2() < 0) {
    DebugLogf(0x803, "ncwnPorloDLTask: download file \"%S\" size of %d is too big", &header, spec.Size2());
    return kClNoService;
  }
  CurrentCommand current(self, kNetTaskUpload, 0);
  Tran tran;
  if (const int e = OpenTran(self, kNetTaskUpload, TString(u"Porlo"), nullptr, &tran)) return e;
  WrenServInfo info;
  info.version = kWrenServInfoVersion;
  info.number = uint16_t(number);
  const std::string svc = service->ToUtf8();
  // A longer name is cut, leaving the field's last byte untouched.
  std::memcpy(info.name, svc.data(), std::min(svc.size(), sizeof info.name - 1));
  info.netexport();
  if (const intptr_t e = tran.t->send("nTSd"_fc, kTagSinf, &info, int32_t(sizeof info))) return e;
  WrenRsrcInfo rsrc;
  rsrc.type = kWrenResourceMain;
  rsrc.kind = uint16_t(kind);
  rsrc.size2 = uint16_t(spec.Size2());
  rsrc.size = uint16_t(spec.Size());
  rsrc.netexport();
  if (const intptr_t e = tran.t->send("nTSd"_fc, kTagRinf, &rsrc, int32_t(sizeof rsrc))) return e;
  const int32_t size = spec.Size();
  // Must come before the vector is made: a negative size would turn into a huge unsigned one.
  if (size < 0) return -1;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  {
    File f;
    if (const int e = OpenUploadFile(prog + ".qds", &f)) return e;
    if (const int e = ReadAll(f.fd, data.data(), data.size())) {
      DebugLogf(0x802, "ncwnPorloDLTask: can't read \"%S\", %E", &body, e);
      return e;
    }
  }
  if (const intptr_t e = tran.t->send("nTSm"_fc, data.data(), size)) return e;
  if (const intptr_t e = tran.t->send("nTSd"_fc, kTagDone, nullptr, 0)) return e;
  return tran.t->send("nTWD"_fc);
}

namespace {

// Reads the whole index of a service: 0, or the failure (logged, -1 without a code).
int ReadIndex(const std::string& file, Table* table) {
  const TString shown = TString::FromUtf8(file);
  File f;
  int e = OpenUploadFile(file, &f);
  struct stat st;
  if (e == 0 && fstat(f.fd, &st) != 0) e = FileError(errno);
  // The file must hold whole records and at most 16777216 bytes, which bounds the memory taken
  // below. An empty index passes and gives no entries.
  if (e == 0 && (st.st_size % kDLSpecSize != 0 || st.st_size > (int64_t(1) << 24))) e = -1;
  if (e == 0) {
    table->entries.resize(size_t(st.st_size / kDLSpecSize));
    for (DLFileSpec& s : table->entries)
      if ((e = ReadAll(f.fd, s.bytes, kDLSpecSize)) != 0) break;
  }
  if (e) DebugLogf(0x802, "ncwnLoaderDLTask: can't get index \"%S\", %E", &shown, e);
  return e;
}

}  // namespace

// Works in two rounds: every entry is listed and the client's answers awaited, then the files
// whose status is still below 1 are sent.
intptr_t NcwnServiceLoad(ModuleData* self, const TString* service) {
  if (!service) return kErrBadArgument;
  Table table;
  if (const int e = ReadIndex(service->ToUtf8() + ".qdx", &table)) return e;
  const int32_t count = int32_t(table.entries.size());
  for (int32_t i = 0; i < count; ++i) {
    // The client's answer carries this index back, so NcwnUploadAvail finds the entry with it.
    // Status 0 stands for unanswered.
    table.entries[size_t(i)].SetRefCon(i);
    table.entries[size_t(i)].SetStatus(0);
  }
  CurrentCommand current(self, kNetTaskLoad, count);
  // Declared after the table and the current command, so it is disposed of first, while both still
  // stand for its notices.
  Tran tran;
  if (const int e = OpenTran(self, kNetTaskLoad, *service, &table, &tran)) return e;
  for (DLFileSpec& s : table.entries)
    if (const intptr_t e = tran.t->send("nTSd"_fc, kTagTF, s.bytes, kDLSpecSize)) return e;
  // A value left by an earlier command would end the wait below after its first round.
  NetConnWinOf(self)->done = 0;
  // Only the last entry is watched, so the wait ends with its answer; an earlier entry still at 0
  // is then treated as one to send. The count test keeps back() off an empty table.
  while (count > 0 && table.entries.back().Status() == 0) {
    if (const intptr_t e = tran.t->send("nTWR"_fc)) return e;
    // The client ended the command before answering every entry.
    if (NetConnWinOf(self)->done) return tran.t->send("nTWD"_fc);
  }
  int32_t largest = 0;
  for (const DLFileSpec& s : table.entries)
    if (s.Status() < 1) largest = std::max(largest, s.Size());
  // Nothing to send, or only files of size 0: the load ends here without dlSt, and the guard
  // disposes of the transaction.
  if (largest == 0) return 0;
  int size = 0;
  // Rounded up to whole KB: 5000 gives 5120. The sum is made in 64 bits because a size near the
  // 32-bit limit would overflow. A smaller buffer is no failure, just more pieces.
  const int want = int((int64_t(largest) + kBufferStep - 1) / kBufferStep * kBufferStep);
  std::unique_ptr<uint8_t[]> buffer = TakeBuffer(std::min(want, 1 << 30), kMinBuffer, &size);
  if (!buffer) {
    DebugLogf(0x803, "ncwnLoaderDLTask: AllocBuffer(%d) failed", want);
    return kErrUploadNoBuffer;
  }
  for (DLFileSpec& s : table.entries) {
    if (s.Status() >= 1) continue;
    const std::string dataName = DataName(s.Name());
    const TString shown = TString::FromUtf8(dataName);
    File f;
    // Opened before dlSF goes out, so a missing file is never announced. A data file shorter than
    // the entry's size fails in SendData; of a longer one only that size is sent.
    if (const int e = OpenUploadFile(dataName, &f)) return e;
    // The answer may have left -1 here, and the record is sent with its status.
    s.SetStatus(0);
    intptr_t e = tran.t->send("nTSd"_fc, kTagSF, s.bytes, kDLSpecSize);
    if (e == 0)
      e = SendData(tran.t, f.fd, s.Size(), buffer.get(), size, "ncwnLoaderDLTask: can't read \"%S\", %E", shown);
    if (e == 0) e = tran.t->send("nTSd"_fc, kTagDF, nullptr, 0);
    if (e) {
      DebugLogf(0x803, "ncwnLoaderDLTask: service file \"%S\" download failed, %E", &shown, e);
      return e;
    }
    DebugLogf(0x806, "ncwnLoaderDLTask: service file \"%S\" downloaded", &shown);
  }
  if (const intptr_t e = tran.t->send("nTSd"_fc, kTagSt, nullptr, 0)) return e;
  return tran.t->send("nTWD"_fc);
}

namespace {

// Made only after the reservation succeeded, so a refused one is not released.
struct Reservation {
  ModuleData* conn;
  ~Reservation() { conn->send("nRel"_fc, kUpdateOwner); }
};

}  // namespace

// The update is one file: a big-endian header, all the entries, then the data of those that carry
// any, back to back in entry order. It is read straight through without seeking, so each step must
// consume exactly its part. The location is used as a path as given, not looked up in the upload
// folder.
intptr_t NcwnUpdate(ModuleData* self, const TString* location) {
  if (!location) return kErrBadArgument;
  File f;
  f.fd = open(location->ToUtf8().c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    const int e = FileError(errno);
    DebugLogf(0x805, "ncwnUpdateTask: can't open \"%S\", %E", location, e);
    return e;
  }
  uint8_t head[kUpdateHeaderSize];
  if (const int e = ReadAll(f.fd, head, sizeof head)) {
    DebugLogf(0x805, "ncwnUpdateTask: can't read header from \"%S\", %E", location, e);
    return e;
  }
  // The persist header in PC order for its check.
  uint8_t persist[kPersistHeaderSize];
  _initpersist(persist, GetBE32(head), int16_t(GetBE16(head + 4)), int16_t(GetBE16(head + 6)));
  const uint32_t count = GetBE32(head + 8);
  const uint32_t platform = GetBE32(head + 12);
  // The first failing check keeps its code. The limit on count comes before the table is sized
  // from it.
  int e = _checkpersist(persist, kUpdateTag, kUpdateVersion, kUpdateVersion);
  if (e == 0 && platform != kUpdatePlatform) e = kErrPersistWrongTag;
  if (e == 0 && count > 65536) e = -1;
  if (e) {
    DebugLogf(0x805, "ncwnUpdateTask: incorrect header, platform %Y, %E", platform, e);
    return e;
  }
  Table table;
  table.update = true;
  table.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    DLFileSpec& s = table.entries[i];
    if ((e = ReadAll(f.fd, s.bytes, kDLSpecSize)) != 0) {
      DebugLogf(0x805, "ncwnUpdateTask: can't get index from \"%S\", %E", location, e);
      return e;
    }
    // Swap first: a refCon or status set before it would be swapped too.
    s.SwapHead();
    s.SetRefCon(int32_t(i));
    s.SetStatus(0);
  }
  int size = 0;
  // The header, index and buffer are all in hand before the connection is reserved, so a local
  // failure up to here leaves it alone.
  std::unique_ptr<uint8_t[]> buffer = TakeBuffer(kMaxUpdateBuffer, kMinBuffer, &size);
  if (!buffer) {
    DebugLogf(0x805, "ncwnUpdateTask: AllocBuffer(%d) failed", kMaxUpdateBuffer);
    return kErrUploadNoBuffer;
  }
  TString text(17305, "UpNm"_fc);
  if (const intptr_t r = self->send("nRsv"_fc, kUpdateOwner, &text, 0)) return r;
  Reservation held{self};
  Tran tran;
  if (const int r = OpenTran(self, kNetTaskUpdate, TString(u"DUVerUpdate50"), &table, &tran)) return r;
  // Set once the transaction is open, because a program upload run during the opening would clear
  // the command at its end.
  CurrentCommand current(self, kNetTaskUpdate, int32_t(count));
  for (DLFileSpec& s : table.entries) {
    const TString shown = TString::FromUtf8(s.Name());
    if (const intptr_t r = tran.t->send("nTSd"_fc, kTagSF, s.bytes, kDLSpecSize)) return r;
    // Such an entry is complete with its record: no data is read from the file and no dlDF
    // follows.
    if (!s.CarriesData()) continue;
    intptr_t r = SendData(tran.t, f.fd, s.Size(), buffer.get(), size, "ncwnUpdateTask: can't read \"%S\", %E", shown);
    if (r == 0) r = tran.t->send("nTSd"_fc, kTagDF, nullptr, 0);
    if (r) {
      DebugLogf(0x805, "ncwnUpdateTask: service file \"%S\" download failed, %E", &shown, r);
      return r;
    }
  }
  if (const intptr_t r = tran.t->send("nTSd"_fc, kTagSt, nullptr, 0)) return r;
  return tran.t->send("nTWD"_fc);
}

// Always answers 0: a notice that doesn't fit is logged or dropped, and its entry keeps its former
// status.
intptr_t NcwnUploadAvail(ModuleData* self, void* user, uint32_t tag, const void* body, int32_t length) {
  auto* table = static_cast<Table*>(user);
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  if (!table || tag == 0) return 0;  // stream data is not expected: dropped
  if (tag != kTagFS || length < kDLSpecSize) {
    DebugLogf(0x803, cmd == kNetTaskUpdate ? "ncwnAvail: update expected %Y but got %Y"
                                           : "ncwnAvail: download expected %Y but got %Y",
              kTagFS, tag);
    return 0;
  }
  DLFileSpec answer;
  std::memcpy(answer.bytes, body, kDLSpecSize);
  const int32_t ref = answer.RefCon();
  // refCon comes from the client, so it is checked before it serves as an index; with 3 entries
  // only 0 to 2 pass.
  if (ref < 0 || size_t(ref) >= table->entries.size()) {
    DebugLogf(0x803, "ncwnAvail: DLFileSpec->refCon out of range");
    return 0;
  }
  DLFileSpec& entry = table->entries[size_t(ref)];
  if (!table->update) {
    // The client's 0 becomes 1, and NcwnServiceLoad skips the file; any other status becomes -1,
    // and the file is sent. Neither is 0, so an answer to the last entry ends the wait there.
    entry.SetStatus(answer.Status() != 0 ? -1 : 1);
    return 0;
  }
  // An update keeps the client's own code. A failure is logged here and does not by itself stop
  // NcwnUpdate from sending the remaining entries.
  entry.SetStatus(answer.Status());
  entry.SetValue(answer.Value());
  const TString shown = TString::FromUtf8(entry.Name());
  if (answer.Status() != 0)
    DebugLogf(0x804, "ncwnAvail: file \"%S\" failed at client, %E", &shown, answer.Status());
  else if (entry.Flags() & kDLFlagLookup)
    DebugLogf(0x806, "ncwnAvail: lookup \"%.0S\" had value %~d", &shown, answer.Value());
  else
    DebugLogf(0x806, "ncwnAvail: update file \"%S\" completed", &shown);
  return 0;
}
