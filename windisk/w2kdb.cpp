// '@ACD': one Windows 2000 system database saved into its database folder with
// a state file (W2KDB.md), and written back from there, through a controller.
#include "windisk/w2kdb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hostio/endian.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/regrecords.h"
#include "spine/threads.h"
#include "windisk/textformat.h"
#include "windows/winfiles.h"

// Saves one system database into a folder of its own and writes it back, reaching the machine
// through a controller object. 'WdBa' and 'WdRe' run backupTask and restoreTask as task 'DTsk',
// whose end, 'dDon', releases the controller. In a backup enumFiles requests one file at a time,
// and during the poll the controller calls w2kdbReadBegin, w2kdbReadAvail and w2kdbReadEnd to fill
// it in. The state file holds an element table with the header, the Windows folder and the file
// list, from which restoreFiles sends the files back. Callbacks leave failures in d->error, which
// the loops test after each file.
ClassData* gWin2DbClass = nullptr;

// Names the folder and, with .dat added in stateLoc, the state file in it: kind 1 gives
// KstActDr\KstActDr.dat. A kind other than 1 and 2 takes the last name, as in dbName. Backup and
// restore find each other by this name alone.
const char16_t* Win2DbFolderName(int kind) {
  switch (kind) {
    case 1: return u"KstActDr";
    case 2: return u"KstCertS";
    default: return u"KstComRg";
  }
}

namespace {

using hostio::TPCFile;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;

constexpr int kClassRun = 3;
constexpr int kNoMemory = -625;
constexpr int kBadState = -1;
constexpr uint16_t kVersion = 256;
constexpr int kFolderLimit = 255;
constexpr int kOpRestore = 3;
// Header fields.
constexpr size_t kHdrWinDir = 8, kHdrTable = 12, kHdrCount = 16;

// The instance data. Used on the execution's thread only, inside task 'DTsk'.
struct Win2DbData {
  ModuleData* execution = nullptr;
  ModuleData* controller = nullptr;
  TPCFolderLoc folder;     // the database folder
  TFile stateFile;
  TPCFile dbFile;          // the database file being written or read
  // Works on stateFile by reference, so it has to go before that file is closed.
  std::unique_ptr<ChunkManager> chunks;
  std::unique_ptr<TMemory> table;  // the element table (owned)
  // Working copy of element 1; changes reach the table only in saveState.
  uint8_t header[kW2dbHeaderSize] = {};
  TMemory transfer;
  // Set by the callbacks, cleared at the start of a task.
  int32_t error = 0;
  // Still 0 at 'dDon' when a task did not get to its last steps, which is then reported.
  int32_t done = 0;
  int32_t kind = 0;
  // Belongs to the caller of 'WdRe' and may be null.
  int32_t* restart = nullptr;
  bool backup = false;
  bool folderMade = false;  // a backup made the database folder
  uint64_t written = 0;     // bytes of the file being received
};

Win2DbData* wd(ModuleData* self) { return SliceOf<Win2DbData>(self, gWin2DbClass); }

TString dbName(int kind) {
  const uint32_t key = kind == 1 ? "ActD"_fc : kind == 2 ? "Cert"_fc : "ComR"_fc;
  return LoadKString(kWin2DbTextGroup, key);
}

template <class... A>
void report(Win2DbData* d, uint32_t key, A... words) {
  // Without an execution object there is nobody to tell, and the report is dropped.
  if (!d->execution) return;
  const TString text = LoadKString(kWin2DbTextGroup, key);
  d->execution->send("EnEf"_fc, kClassRun, &text, words...);
}

void progress(Win2DbData* d, const TString& text) {
  if (d->execution) d->execution->send("EnPb"_fc, &text);
}

// The database's name with one of its files, for a report.
TString fileName(int kind, const TPCString& path) {
  TString out = dbName(kind);
  out.Append(TString(u", "));
  out.Append(Text(path));
  return out;
}

// The path's last component.
TPCString lastName(const TPCString& path) {
  // Walks back to the last separator of either kind: C:\WINNT\NTDS\ntds.dit gives ntds.dit, and a
  // path without a separator comes back whole.
  const char16_t* p = path.Data();
  int at = path.Length();
  while (at > 0 && p[at - 1] != u'\\' && p[at - 1] != u'/') --at;
  return TPCString(p + at, short(path.Length() - at));
}

// The state file's place as the file layer names it.
int stateLoc(const TPCFolderLoc& folder, int kind, TFileLoc* out) {
  const std::u16string name = std::u16string(Win2DbFolderName(kind)) + u".dat";
  TPCString pcName(name.c_str());
  TPCFileLoc pc;
  if (int r = pc.Set(&folder, &pcName)) return r;
  std::string path;
  DWORD err = 0;
  // A path that cannot be mapped counts as not found, which restoreTask takes as no database.
  if (!WinPathToLinux(pc.Path().Data(), &path, &err)) return kErrNotFound;
  *out = TFileLoc(TString::FromUtf8(path));
  return 0;
}

void stampHeader(uint8_t* h) { hostio::_initpersist(h, kW2dbHeaderTag, kVersion, kVersion); }

// Exactly this tag and version: the persist check would also take other versions.
bool headerOk(const uint8_t* h) {
  // The versions are stored low byte first: the bytes 00 01 give 0 | 1 << 8 = 256, which is
  // kVersion.
  return GetLE32(h) == kW2dbHeaderTag && (h[4] | h[5] << 8) == kVersion && (h[6] | h[7] << 8) == kVersion;
}

void closeAll(Win2DbData* d) {
  // The order counts: chunks still refers to stateFile through CHOpenRef, so it is dropped before
  // that file is closed.
  d->dbFile.Close();
  d->chunks.reset();
  d->stateFile.Close();
  d->table.reset();
}

// ---- backup ----

// A new state file in the database folder with its header element: 0 or the code.
int createState(Win2DbData* d) {
  // Clears the element numbers and the count of an earlier run, because setWinDir and addItem take
  // 0 as not yet made.
  std::memset(d->header, 0, sizeof d->header);
  stampHeader(d->header);
  TFileLoc loc;
  if (int r = stateLoc(d->folder, d->kind, &loc)) return r;
  if (int r = d->stateFile.Create(&loc, kFileReadWrite)) return r;
  d->chunks = std::make_unique<ChunkManager>();
  if (int r = d->chunks->CHOpenRef(&d->stateFile)) return r;
  d->table = std::make_unique<TMemory>();
  if (int r = ElementSpace::LmInit(d->table.get(), 1024, 0)) return r;
  ElementSpace es(d->table.get());
  const int32_t n = es.LmAdd(kW2dbHeaderSize);
  if (n < 0) return n;
  // saveState and openState look for the header in element 1, so any other number is refused.
  if (n != 1) return kBadState;
  std::memcpy(es.LmGet(1), d->header, kW2dbHeaderSize);
  return 0;
}

// The machine's Windows folder into its element: 0 or the code.
int setWinDir(Win2DbData* d) {
  TPCFolderLoc win;
  if (int r = int(d->controller->send("WGOS"_fc, &win))) return r;
  const TPCString& path = win.Path();
  // One unit more than the path, for the closing zero that elementPath insists on at restore:
  // C:\WINNT has 8 units and takes 18 bytes.
  const uint32_t size = uint32_t(path.Length() + 1) * 2;
  ElementSpace es(d->table.get());
  int32_t n = int32_t(GetLE32(d->header + kHdrWinDir));
  if (n > 0) {
    if (int r = es.LmSet(n, size)) return r;
  } else {
    n = es.LmAdd(size);
    if (n < 0) return n;
  }
  // Fetched only now that the element has its final size.
  auto* p = static_cast<uint8_t*>(es.LmGet(n));
  // Runs up to and including the length in order to write the zero. Each unit goes low byte first,
  // whatever the byte order of the host.
  for (int i = 0; i <= path.Length(); ++i) {
    const char16_t c = i < path.Length() ? path.Data()[i] : 0;
    p[2 * i] = uint8_t(c), p[2 * i + 1] = uint8_t(c >> 8);
  }
  PutLE32(d->header + kHdrWinDir, uint32_t(n));
  return 0;
}

// One more file table entry: 0 or the code.
int addItem(Win2DbData* d, const Win2DbFileInfo& info) {
  ElementSpace es(d->table.get());
  int32_t n = int32_t(GetLE32(d->header + kHdrTable));
  const uint32_t count = GetLE32(d->header + kHdrCount);
  if (n <= 0) {
    n = es.LmAdd(kW2dbEntrySize);
    if (n < 0) return n;
    PutLE32(d->header + kHdrTable, uint32_t(n));
  } else if (int r = es.LmSet(n, (count + 1) * kW2dbEntrySize)) {
    return r;
  }
  // The new entry goes behind the existing ones: with count 2 the element has just grown to three
  // entries and e starts at 2 * kW2dbEntrySize.
  auto* e = static_cast<uint8_t*>(es.LmGet(n)) + size_t(count) * kW2dbEntrySize;
  // These zeros also end the path, since the loop below copies no terminator. The length is not
  // tested here; enumFiles has to refuse a path over kW2dbMaxPath beforehand.
  std::memset(e, 0, kW2dbEntrySize);
  PutLE32(e, info.m_fileKind);
  PutLE32(e + 4, info.m_kindChar);
  const TPCString& path = info.m_filePath;
  for (int i = 0; i < path.Length(); ++i) e[8 + 2 * i] = uint8_t(path.Data()[i]), e[9 + 2 * i] = uint8_t(path.Data()[i] >> 8);
  // Raised last, so a failed resize leaves the count at the entries that are really there.
  PutLE32(d->header + kHdrCount, count + 1);
  return 0;
}

// The header into element 1, the table into its chunk, the file saved: 0 or the code.
int saveState(Win2DbData* d) {
  stampHeader(d->header);
  ElementSpace es(d->table.get());
  void* h = es.LmGet(1);
  if (!h) return kBadState;
  // createState filled element 1 before the element numbers and the count were known, so it is
  // written again here.
  std::memcpy(h, d->header, kW2dbHeaderSize);
  if (int r = d->chunks->CHAddChunk(d->table.get(), kW2dbChunkType, kW2dbChunkId)) return r;
  int r = d->chunks->CHSave();
  // Detached even when the save failed, because d->table owns the memory and chunks must not keep
  // it.
  d->chunks->CHDetachChunk(d->table.get());
  return r;
}

int enumFiles(ModuleData* self, Win2DbData* d) {
  // Asks for index 0, 1, 2 and so on until kW2dbEnd, which is the normal end and not an error.
  for (uint32_t index = 0;; ++index) {
    Win2DbFileInfo info;
    int r = int(d->controller->send("WEnm"_fc, index, &info));
    // A failure can come as the return value or inside info; from here on both take the same path.
    if (r == 0) r = info.m_result;
    if (r == kW2dbEnd) return 0;
    if (r) return r;
    // An entry holds 711 units of path: a longer one fails rather than being cut.
    if (info.m_filePath.Length() > kW2dbMaxPath) {
      const TString name = fileName(d->kind, info.m_filePath);
      report(d, "CFai"_fc, &name, intptr_t(hostio::kHioPathTooLong));
      return hostio::kHioPathTooLong;
    }
    Win2DbFData fd;
    fd.m_size = info.m_size;
    fd.m_fileKind = info.m_fileKind;
    fd.m_kindChar = info.m_kindChar;
    fd.m_filePath = info.m_filePath;
    r = int(d->controller->send("WFFi"_fc, &fd));
    if (r) return r;
    // The file arrives through the callbacks during 'WFPo'. The local controller does it all in
    // one call, while the remote one returns 1 as long as the file is open.
    do {
      Thread()->Yield(0);
      r = int(d->controller->send("WFPo"_fc));
    } while (r == 1);
    if (r) return r;
    if (d->error) return d->error;
    // Entered only after the file has arrived whole, so the table lists no file that failed.
    if ((r = addItem(d, info))) return r;
  }
  (void)self;
}

// Reads its words in the order in which w2kdbBackup passes them. Each step runs only while r is 0,
// so success and failure share the same closing, report and cleanup.
intptr_t backupTask(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  auto* controller = FromWord<ModuleData*>(w[1]);
  const auto* dest = FromWord<const TPCFolderLoc*>(w[2]);
  Win2DbData* d = wd(self);
  // Scheduled before anything can fail, so that w2kdbDone runs however the task ends; the 1 tells
  // it that this was a backup.
  Thread()->TaskSched("DTsk"_fc, self, "dDon"_fc, 1);
  d->backup = true;
  d->done = 0;
  d->error = 0;
  d->execution = FromWord<ModuleData*>(Lookup("DExc"_fc));
  const TString name = dbName(d->kind);
  progress(d, name);
  d->controller = controller;
  int r = d->transfer.SetSize(kW2dbTransfer) ? 0 : kNoMemory;
  if (r == 0 && (!controller || !dest)) r = kErrBadArgument;
  if (r == 0) {
    // A leftover of the name goes first, so that the restore finds this one.
    TPCString folderName(Win2DbFolderName(d->kind));
    r = d->folder.Set(dest, &folderName);
    if (r == 0) {
      hostio::VPcFsNodeInfo info;
      if (d->folder.GetInfo(&info, 1) == 0) r = d->folder.Delete();
    }
    if (r == 0) {
      // Create works on a copy, which is then compared. A folder that came out under another name
      // is refused, because the restore looks for the fixed name only.
      TPCFolderLoc made = d->folder;
      r = made.Create(kFolderLimit);
      if (r == 0 && !(made == d->folder)) r = kErrExists;
      if (r == 0) d->folderMade = true;
    }
  }
  // Has to come before setWinDir and enumFiles: the remote controller can put their questions only
  // inside the transaction opened here.
  if (r == 0) r = int(controller->send("WFet"_fc, self));
  if (r == 0) r = createState(d);
  if (r == 0) r = setWinDir(d);
  if (r == 0) r = enumFiles(self, d);
  if (r == 0) r = saveState(d);
  // The files in the folder are closed before the folder may be deleted below.
  closeAll(d);
  // kW2dbOffline has a text of its own for kinds 1 and 2. For another kind the code is returned
  // without a report.
  if (r == kW2dbOffline && d->kind == 1) {
    report(d, "ADOf"_fc);
  } else if (r == kW2dbOffline && d->kind == 2) {
    report(d, "CSOf"_fc);
  } else if (r && !(r == kW2dbOffline)) {
    report(d, "CFai"_fc, &name, intptr_t(r));
  }
  // A database not saved whole leaves no folder a restore would take for it.
  if (r && d->folderMade) d->folder.Delete();
  d->done = 1;
  progress(d, TString());
  return r;
}

intptr_t w2kdbBackup(ModuleData* self, int32_t kind, ModuleData* controller, const TPCFolderLoc* dest) {
  // Set before the task starts, because the task takes the kind from the instance data and not
  // from its words.
  wd(self)->kind = kind;
  return Thread()->TaskCall("DTsk"_fc, backupTask, self, controller, dest);
}

// ---- receiving a file ----

intptr_t w2kdbReadBegin(ModuleData* self, Win2DbFData* fd, Win2DbFileInfo* info) {
  Win2DbData* d = wd(self);
  // The file's own code goes before the one in info, and info may be null.
  int r = fd->m_result ? fd->m_result : info ? info->m_result : 0;
  if (r == 0) {
    d->dbFile.Close();
    const TPCString name = lastName(fd->m_filePath);
    TPCFileLoc loc;
    r = loc.Set(&d->folder, &name);
    if (r == 0) r = d->dbFile.Create(&loc, 3);
  }
  // Starts the count that w2kdbReadEnd checks; it runs on over all 'WRdA' calls for this file.
  d->written = 0;
  if (r) d->error = r;
  return r;
}

intptr_t w2kdbReadAvail(ModuleData* self, Win2DbFData* fd, uint32_t low, uint32_t high) {
  Win2DbData* d = wd(self);
  // Joins the halves again: low 0x40000000 and high 1 give 0x140000000.
  uint64_t count = uint64_t(low) | uint64_t(high) << 32;
  auto* buffer = static_cast<unsigned char*>(d->transfer.MemPtr());
  while (count) {
    const uint32_t want = uint32_t(std::min<uint64_t>(count, kW2dbTransfer));
    uint32_t got = want;
    // A failed read is not returned as an error here. It leaves the file short, and w2kdbReadEnd
    // judges it by m_result and the byte counts.
    if (d->controller->send("WFDa"_fc, buffer, &got)) return 0;
    unsigned n = got;
    // A failed write is returned, which makes the controller give up the fetch.
    if (int r = d->dbFile.Write(&n, buffer)) return r;
    if (n != got) return kErrDiskFull;
    d->written += got;
    // Fewer bytes than asked for means the source has ended, whatever size was announced.
    if (got < want) return 0;
    count -= got;
  }
  (void)fd;
  return 0;
}

intptr_t w2kdbReadEnd(ModuleData* self, Win2DbFData* fd) {
  Win2DbData* d = wd(self);
  // A file with fewer bytes here than the controller handed on is as failed as one
  // the controller failed.
  const int r = fd->m_result ? fd->m_result : d->written != fd->m_transferred ? kW2dbBadFile : 0;
  if (r) {
    const TString name = fileName(d->kind, fd->m_filePath);
    report(d, "CFai"_fc, &name, intptr_t(r));
    d->error = r;
  }
  const int closed = d->dbFile.Close();
  // A failed close counts as well, but does not replace an error found earlier.
  if (!d->error && closed) d->error = closed;
  return d->error;
}

// ---- restore ----

void noDatabase(Win2DbData* d, int operation, bool noRecord) {
  if (noRecord || !d->execution) return;
  const TString text = LoadKString(kWin2DbTextGroup, operation == kOpRestore ? "NDis"_fc : "NDdu"_fc);
  const TString name = dbName(d->kind);
  d->execution->send("EnLf"_fc, kClassRun, &text, &name);
}

// Opens and checks the state file: 0, -1101 when missing, or the refusal's code.
int openState(Win2DbData* d) {
  TFileLoc loc;
  if (int r = stateLoc(d->folder, d->kind, &loc)) return r;
  if (int r = d->stateFile.Open(&loc, kFileReadWrite)) return r;
  d->chunks = std::make_unique<ChunkManager>();
  if (int r = d->chunks->CHOpenRef(&d->stateFile)) return r;
  if (int r = d->chunks->CHVerify()) return r;
  TMemory* m = nullptr;
  // A missing chunk becomes kErrCorrupt, because restoreTask reads kErrNotFound as no database at
  // all and would end without an error.
  if (int r = d->chunks->CHGetChunk(kW2dbChunkType, kW2dbChunkId, &m)) return r == kErrNotFound ? kErrCorrupt : r;
  // Detached before d->table takes it, so that the memory has a single owner.
  d->chunks->CHDetachChunk(m);
  d->table.reset(m);
  ElementSpace es(d->table.get());
  // The table comes from a file, so its structure is checked before any element is fetched.
  if (int r = es.LmValid()) return r;
  uint32_t size = 0;
  const auto* h = static_cast<const uint8_t*>(es.LmGet(1, &size));
  if (!h || size != kW2dbHeaderSize || !headerOk(h)) return kBadState;
  std::memcpy(d->header, h, kW2dbHeaderSize);
  return 0;
}

// A UTF-16 path of an element's bytes up to its zero: false when it has none.
bool elementPath(const uint8_t* p, uint32_t size, TPCString* out) {
  std::u16string s;
  // The test i + 1 < size leaves out an odd last byte. The bytes 43 00 3A 00 00 00 give C:, while
  // 43 00 3A 00 alone has no zero and gives false.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = char16_t(p[i] | p[i + 1] << 8);
    if (!c) {
      *out = TPCString(s.c_str());
      return true;
    }
    s += c;
  }
  return false;
}

int restoreFiles(Win2DbData* d, const TPCFolderLoc* restoreTo) {
  ElementSpace es(d->table.get());
  uint32_t size = 0;
  const int32_t winAt = int32_t(GetLE32(d->header + kHdrWinDir));
  const auto* w = winAt > 0 ? static_cast<const uint8_t*>(es.LmGet(winAt, &size)) : nullptr;
  TPCString winPath;
  if (!w || !elementPath(w, size, &winPath)) return kBadState;
  TPCFolderLoc savedWin;
  savedWin.SetPath(&winPath);
  // Comes before any file, because the local controller starts its restore job on this message.
  if (int r = int(d->controller->send("WSOS"_fc, &savedWin, restoreTo))) return r;
  if (!d->transfer.SetSize(kW2dbTransfer)) return kNoMemory;
  const uint32_t count = GetLE32(d->header + kHdrCount);
  const int32_t tableAt = int32_t(GetLE32(d->header + kHdrTable));
  const auto* table = tableAt > 0 ? static_cast<const uint8_t*>(es.LmGet(tableAt, &size)) : nullptr;
  // Multiplied in 64 bits, so that a huge count read from the file cannot wrap round and pass.
  // With count 0 the table may be absent, and no file is sent.
  if (count && (!table || uint64_t(size) < uint64_t(count) * kW2dbEntrySize)) return kBadState;
  auto* buffer = static_cast<unsigned char*>(d->transfer.MemPtr());
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = table + size_t(i) * kW2dbEntrySize;
    TPCString path;
    if (!elementPath(e + 8, kW2dbEntrySize - 8, &path)) return kBadState;
    const TPCString name = lastName(path);
    TPCFileLoc local;
    if (int r = local.Set(&d->folder, &name)) return r;
    if (int r = d->dbFile.Open(&local, 1)) return r;
    uint64_t fileSize = 0;
    // The size is taken from the saved file itself, since a table entry holds none.
    if (int r = d->dbFile.GetEOF(&fileSize)) return r;
    if (int r = d->dbFile.SetPosFromBegin(0)) return r;
    Win2DbFData fd;
    fd.m_size = fileSize;
    fd.m_fileKind = GetLE32(e);
    fd.m_kindChar = uint16_t(GetLE32(e + 4));
    fd.m_filePath = path;
    Win2DbFileInfo info;
    info.m_size = fileSize;
    info.m_fileKind = fd.m_fileKind;
    info.m_kindChar = fd.m_kindChar;
    info.m_filePath = path;
    if (int r = int(d->controller->send("WDRt"_fc, &fd, &info))) return r;
    for (uint64_t at = 0; at < fileSize;) {
      unsigned n = unsigned(std::min<uint64_t>(fileSize - at, kW2dbTransfer));
      if (int r = d->dbFile.Read(&n, buffer)) return r;
      // The file ended before its stated size. Without this test the loop would not end, as at
      // would no longer move.
      if (n == 0) return kW2dbBadFile;
      // Offset at which this piece starts, not the total after it; w2dlDmpData places the bytes by
      // it.
      fd.m_transferred = at;
      if (int r = int(d->controller->send("WDDa"_fc, &fd, buffer, n))) return r;
      at += n;
    }
    d->dbFile.Close();
    if (int r = int(d->controller->send("WDCl"_fc, &fd))) return r;
    // Set by w2kdbFileResult when a 'WDFR' came in during the sends above. With the remote
    // controller that result can belong to an earlier file.
    if (d->error) return d->error;
  }
  return 0;
}

intptr_t restoreTask(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  const int operation = int(w[1]);
  auto* controller = FromWord<ModuleData*>(w[2]);
  const auto* folder = FromWord<const TPCFolderLoc*>(w[3]);
  const auto* restoreTo = FromWord<const TPCFolderLoc*>(w[4]);
  auto* restart = FromWord<int32_t*>(w[5]);
  const bool noRecord = w[6] != 0;
  Win2DbData* d = wd(self);
  // The 0 makes w2kdbDone end a restore instead of a backup.
  Thread()->TaskSched("DTsk"_fc, self, "dDon"_fc, 0);
  d->backup = false;
  d->restart = restart;
  d->done = 0;
  d->error = 0;
  d->execution = FromWord<ModuleData*>(Lookup("DExc"_fc));
  const TString name = dbName(d->kind);
  progress(d, name);
  d->controller = controller;
  if (!controller || !folder) return kErrBadArgument;
  TPCString folderName(Win2DbFolderName(d->kind));
  hostio::VPcFsNodeInfo info;
  // No folder under the name means that this database was not saved. That is noted and ends with
  // 0, just like a missing state file further down.
  if (d->folder.Set(folder, &folderName) != 0 || d->folder.GetInfo(&info, 1) != 0 ||
      !(info.m_attributes & 0x10)) {
    noDatabase(d, operation, noRecord);
    d->done = 1;
    return 0;
  }
  int r = int(controller->send("WDmp"_fc, self));
  if (r == 0) {
    r = openState(d);
    if (r == kErrNotFound) {
      closeAll(d);
      noDatabase(d, operation, noRecord);
      d->done = 1;
      progress(d, TString());
      return 0;
    }
    if (r == 0) r = restoreFiles(d, restoreTo);
  }
  closeAll(d);
  // With the remote controller this waits for file results still on their way, so it has to come
  // before the completion.
  if (r == 0) r = int(controller->send("WDFl"_fc));
  if (r == 0) {
    r = int(controller->send("WRCm"_fc, 0));
  } else {
    // The files written so far are never taken for the database.
    controller->send("WRCm"_fc, -1);
  }
  if (r) report(d, "RFai"_fc, &name, intptr_t(r));
  d->done = 1;
  progress(d, TString());
  return r;
}

intptr_t w2kdbRestore(ModuleData* self, int32_t kind, int32_t operation, ModuleData* controller,
                      const TPCFolderLoc* folder, const TPCFolderLoc* restoreTo, int32_t* restart, int32_t noRecord) {
  wd(self)->kind = kind;
  return Thread()->TaskCall("DTsk"_fc, restoreTask, self, operation, controller, folder, restoreTo, restart, noRecord);
}

// Takes the outcome of one file. It returns 0 even for a failure, which goes on through d->error
// and the report.
intptr_t w2kdbFileResult(ModuleData* self, Win2DbFData* fd) {
  Win2DbData* d = wd(self);
  if (fd->m_result) {
    d->error = fd->m_result;
    const TString name = fileName(d->kind, fd->m_filePath);
    report(d, "RFai"_fc, &name, intptr_t(fd->m_result));
  }
  // Raised to 1 and not lowered here, so one file with the flag is enough for the whole restore.
  if ((fd->m_flags & hostio::kItemAtNextBoot) && d->restart) *d->restart = 1;
  return 0;
}

// The end of task 'DTsk'.
intptr_t w2kdbDone(ModuleData* self, int32_t fetch) {
  Win2DbData* d = wd(self);
  // The task left before setting done, so neither its result nor its own report can be counted on.
  if (!d->done) {
    const TString name = dbName(d->kind);
    report(d, "RTer"_fc, &name);
  }
  d->dbFile.Close();
  if (!d->controller) return 0;
  if (fetch) {
    d->controller->send("WFet"_fc, 0);
  } else {
    // Sent before the 'WDmp' without an item, because that message ends the transaction the remote
    // controller needs for 'WRCm'.
    if (!d->done) d->controller->send("WRCm"_fc, -1);
    d->controller->send("WDmp"_fc, 0);
  }
  return 0;
}

intptr_t w2kdbSetup(ModuleData* self) {
  // Built in place in the object's slice; the state set next tells w2kdbDispose that there is
  // something to destroy.
  new (wd(self)) Win2DbData();
  SliceState(self, gWin2DbClass) = kSliceSetUp;
  return gWin2DbClass->pass("Setu"_fc);
}

intptr_t w2kdbDispose(ModuleData* self) {
  if (SliceState(self, gWin2DbClass) == kSliceSetUp) {
    wd(self)->~Win2DbData();
    SliceState(self, gWin2DbClass) |= kSliceTornDown;
  }
  return gWin2DbClass->pass("Dspo"_fc);
}

void Win2DbClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<w2kdbSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<w2kdbDispose>);
  ModDefine(cls, "WdBa"_fc, Hnd<w2kdbBackup>);
  ModDefine(cls, "WdRe"_fc, Hnd<w2kdbRestore>);
  ModDefine(cls, "WRdB"_fc, Hnd<w2kdbReadBegin>);
  ModDefine(cls, "WRdA"_fc, Hnd<w2kdbReadAvail>);
  ModDefine(cls, "WRdE"_fc, Hnd<w2kdbReadEnd>);
  ModDefine(cls, "WDFR"_fc, Hnd<w2kdbFileResult>);
  ModDefine(cls, "dDon"_fc, Hnd<w2kdbDone>);
}

void Win2DbBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kWin2DbSig, 0, sizeof(Win2DbData), Win2DbClassBuild, &gWin2DbClass);
}

ModuleData* gWin2DbBoot = MakeBoot("@roo"_fc, Win2DbBootProc);

}  // namespace
