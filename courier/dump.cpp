// 'FWrt', 'FCmp', 'FstC': files restored from, or compared with, their stored
// backup streams, item by item, each answered by one 'DFRt'. A restored file
// is written unnamed in its folder and takes its name (over an older file of
// that name) only once complete, so a failed or killed restore leaves the old
// file as it was and no partial file behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "courier/dump.h"
#include "courier/privacy.h"
#include "courier/ptfolders.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "hostio/errmap.h"
#include "hostio/pcstring.h"
#include "hostio/privileges.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"
#include "spine/fourchar.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr int kExists = -1023, kNotFound = -1101, kIncomplete = -2350;
constexpr uint32_t kAttrReparse = 0x400;
// Backup-write access: data alone, full, an encrypted file's security without its data.
constexpr unsigned kAccessData = 3, kAccessFull = 15, kAccessEncryptedMeta = 684;
// Owner and access rights alone: a link's or a special file's security, which has no data to open.
constexpr unsigned kAccessSecurity = 12;
constexpr unsigned kAccessRead = 0x1;
constexpr uint32_t kHashRecord = 8;
constexpr uint32_t kMaxHashedPiece = 1u << 24;  // a hash record's byte count beyond this fails the item
enum Rule { kRename = 1, kKeep = 2, kReplace = 3 };

bool FolderOrSecurity(const VPcFsFileData& item) {
  return item.m_block[kItFlags] & (kItFolder | kItSecurityOnly);
}

// Sends the owed 'DFRt': the item with its folder emptied, after the folder.
void Answer(PtDump& d) {
  d.pending = false;
  d.folders.SendIfChanged(d.item.m_parFolder);
  VPcFsFileData sent = d.item;
  sent.m_parFolder.Reset();
  PtSendRecord("DFRt"_fc, sent);
}

// Fails the current item with result (state 0), its file closed.
void Fail(PtDump& d, int result) {
  d.CloseFile();
  d.item.m_block[kItState] = 0;
  d.item.m_block[kItResult] = uint32_t(result);
  Answer(d);
}

// The owed 'DFRt' of a file left before its close: incomplete, never done.
void AnswerOwed(PtDump& d) {
  if (!d.pending) return;
  d.CloseFile();
  if (d.item.m_block[kItResult] == 0) d.item.m_block[kItResult] = uint32_t(kIncomplete);
  Answer(d);
}

int Import(PtDump& d, VPcFsFileData* item, const unsigned char* body, int32_t count) {
  const int r = item->NetImport(body, count);
  if (r < 0) PtExit(r);
  item->m_parFolder = d.current;
  return r;
}

void TestVolume(const TPCFolderLoc& folder) {
  TWinDisk volume;
  if (volume.Set(&folder) < 0 || PvVolumeRefused(&volume)) PtExit(kPvVolumeRefused);
}

// ---- Beginning a restored file ('FRtv') ----

// The access of the write; *attributes (when given) takes the target's
// attributes, read for a folder or a security item only (else 0).
unsigned WriteAccess(const PtDump& d, const TPCFileLoc& target, unsigned* read = nullptr) {
  if (read) *read = 0;
  if (!FolderOrSecurity(d.item))
    return d.item.m_block[kItFlags] & (kItNoSecurity | kItDataOnly | kItMacStreams) ? kAccessData : kAccessFull;
  unsigned attributes = 0;
  target.GetAttributes(&attributes);
  if (read) *read = attributes;
  const bool file = !(attributes & kAttrDirectory);
  if ((attributes & kAttrEncrypted) && file) return kAccessEncryptedMeta;
  if ((attributes & kAttrReparse) && file && (d.item.m_block[kItFlags] & kItSecurityOnly)) return kAccessSecurity;
  return kAccessFull;
}

// Opens the new file unnamed in the target's folder, to be named target (free
// when asked: nothing there to look at) when complete; 0 or the open's error.
int OpenUnnamed(PtDump& d, const TPCFileLoc& target, unsigned access, bool free = false) {
  TPCFolderLoc folder;
  if (const int r = target.GetParent(&folder)) return r;
  int r = kExists;
  for (int n = 0; n < 100 && r == kExists; ++n) {
    const std::string digits = n ? "-" + std::to_string(n) : "";
    const TPCString name((u".kestrum-restore" + std::u16string(digits.begin(), digits.end())).c_str());
    TPCFileLoc place;
    place.Set(&folder, &name);
    d.file.Set(&place);
    r = d.file.BackupWriteOpenUnnamed(access, nullptr);
  }
  if (r == 0) {
    d.target = DumpTarget::kUnnamed;
    d.targetLoc = target;
    d.targetFree = free;
  }
  return r;
}

// The rule a clash with existing takes: a folder is renamed around; the time
// rule may decide on the first clash.
int ClashRule(const PtDump& d, const VPcFsNodeInfo& existing, bool firstClash, int rule) {
  if (existing.m_attributes & kAttrDirectory) return kRename;
  if (!firstClash) return rule;
  const uint64_t stored = d.stored.m_info.m_modified, there = existing.m_modified;
  switch (d.item.m_block[kItTimeRule]) {
    case 2: return stored < there ? kReplace : kKeep;
    case 3: return stored > there ? kReplace : kKeep;
    default: return rule;
  }
}

// Settles the item's final name and opens its file: 0 (the file waits for its
// data), or the item's error.
int BeginWrite(PtDump& d) {
  VPcFsFileData& item = d.item;
  const bool folderItem = item.m_block[kItFlags] & kItFolder;
  const bool byName = d.stored.m_info.m_attributes & (kAttrReparse | kAttrEncrypted);
  const int badName = d.nt ? -1013 : kNotFound;
  int rule = int(item.m_block[kItReplace]), suffix = 0;
  bool firstClash = true, forced = false, first = true;
  TPCString base = item.m_name, work = item.m_name;
  for (;; first = false) {
    TPCFileLoc target;
    if (folderItem) ItPath(item, &target);
    else if (const int r = target.Set(&item.m_parFolder, &work)) return r;
    if (!d.nt && !folderItem) {
      TPCString fixed = base;
      if (fixed.FixBadName(0, 0, d.MaxName())) {
        if (const int r = target.AddSuffix(&fixed, u'_', ++suffix, d.MaxName())) return r;
        target.GetName(&work);
      }
    }
    unsigned attributes = 0;
    const unsigned access = WriteAccess(d, target, &attributes);
    d.file.Set(&target);
    if (FolderOrSecurity(item)) {
      // A read-only target is made writable (its stored attributes come at the
      // close); the handle stays open for the data.
      if (attributes & kAttrReadOnly) target.SetAttributes(0);
      if (const int r = d.file.BackupWriteOpen(access, 1, nullptr)) return r;
      d.target = DumpTarget::kInPlace;
      return 0;
    }
    // A plain file under a name known to be free is written unnamed at once.
    if (!byName && target.IsFree()) {
      item.m_name = work;
      d.stored.m_info.m_name = work;
      return OpenUnnamed(d, target, access, true);
    }
    // The create tells whether the name is free and legal; a plain file is then
    // written unnamed, a link or an encrypted file by its name.
    const int opened = d.file.BackupWriteOpen(access, 0, nullptr);
    if (opened == 0) {
      d.file.BackupWriteClose(d.handler.Get());
      item.m_name = work;
      d.stored.m_info.m_name = work;
      if (byName) {
        d.target = DumpTarget::kInPlace;
        return 0;
      }
      target.Delete(1);  // the empty file just made
      return OpenUnnamed(d, target, access);
    }
    VPcFsNodeInfo existing;
    if (target.GetInfo(&existing, d.Utc()) != 0) {
      if (!(first && (opened == badName || opened == kNotFound))) return opened;
      work.FixBadName(1, d.nt ? 1 : 0, d.MaxName());
      base = work;
      forced = true;
      rule = kRename;
      continue;
    }
    rule = ClashRule(d, existing, firstClash, rule);
    firstClash = false;
    switch (rule) {
      case kRename:
        if (const int r = target.AddSuffix(&base, forced ? u'_' : u'-', ++suffix, d.MaxName())) return r;
        target.GetName(&work);
        break;
      case kReplace:
        item.m_name = work;
        d.stored.m_info.m_name = work;
        if (!byName) return OpenUnnamed(d, target, access);
        // A link or an encrypted file is built by its name: the old one goes first.
        if (const int r = target.Delete(1)) return r;
        break;
      default: return opened;
    }
  }
}

void OnBegin(PtDump& d, const unsigned char* body, int32_t count) {
  if (d.mode != DumpMode::kWrite) PtExit(kPtProtocol);
  AnswerOwed(d);
  NqdFileBegin begin;
  const int r = begin.NetImport(body, count);
  if (r < 0) PtExit(r);
  begin.fd.m_parFolder = d.current;
  TestVolume(begin.fd.m_parFolder);
  d.CloseFile();
  d.item = begin.fd;
  d.stored = begin.i;
  d.position = 0;
  d.item.m_block[kItState] = 0;
  d.item.m_block[kItResult] = 0;
  d.pending = true;
  TPCFileLoc path;
  int result = ItPath(d.item, &path);
  if (result == 0 && ItRefused(d.item, path)) result = kPvItemRefused;
  if (result == 0) result = BeginWrite(d);
  if (result) Fail(d, result);
}

// ---- Beginning a compared file ('FCmp') ----

void OnCompare(PtDump& d, const unsigned char* body, int32_t count) {
  if (d.mode == DumpMode::kWrite) PtExit(kPtProtocol);
  AnswerOwed(d);
  VPcFsFileData item;
  Import(d, &item, body, count);
  d.CloseFile();
  d.item = item;
  d.pending = true;
  d.position = 0;
  d.item.m_block[kItState] = 0;
  TPCFileLoc path;
  VPcFsFileInfo info;
  int result = ItPath(d.item, &path);
  if (result == 0 && ItRefused(d.item, path)) result = kPvItemRefused;
  if (result == 0) result = path.GetInfo(&info.m_info, d.Utc());
  if (result) return Fail(d, result);
  d.folders.SendIfChanged(info.m_info.m_parFolder);
  NqdDumpInfo answer;
  answer.refnum = d.item.m_block[kItRef];
  answer.i = info;
  answer.i.m_info.m_parFolder.Reset();
  PtSendRecord("DFIn"_fc, answer);
}

// ---- Data ----

// Opens the item's file for the data from position on: 0 or the open's error.
int OpenForData(PtDump& d) {
  TPCFileLoc path;
  if (const int r = ItPath(d.item, &path)) return r;
  d.file.Set(&path);
  if (d.mode == DumpMode::kWrite) {
    d.write.DoneFile();
    path.SetAttributes(0);
    d.target = DumpTarget::kInPlace;
    return d.file.BackupWriteOpen(WriteAccess(d, path), 1, nullptr);
  }
  VPcFsNodeInfo node;
  const bool folderItem = d.item.m_block[kItFlags] & kItFolder;
  const int r = folderItem ? d.item.m_parFolder.GetInfo(&node, d.Utc()) : path.GetInfo(&node, d.Utc());
  if (r) return r;
  const bool raw = (node.m_attributes & kAttrEncrypted) && !(node.m_attributes & kAttrDirectory);
  d.read.DoneFile();
  d.read.encrypted = raw ? 1 : 0;
  d.read.win32Mode = raw ? 0 : 1;
  d.read.restartAt = d.position;
  d.parser.Reset();
  d.walk.Reset();
  d.target = DumpTarget::kInPlace;
  return d.file.BackupReadOpen(kAccessRead);
}

// Reads up to want bytes of the client file's stream at the position into
// d.client; the bytes read, *error the read's error.
uint32_t ReadClient(PtDump& d, uint32_t want, int* error) {
  if (d.client.size() < want) d.client.resize(want);
  uint32_t got = 0;
  *error = 0;
  while (got < want) {
    d.read.output = d.client.data() + got;
    d.read.outputRoom = want - got;
    if (d.position + got != d.read.delivered) d.read.restartAt = d.position + got;
    if ((*error = d.file.BackupRead(&d.read, &d.parser))) break;
    if (!d.read.deliveredThisCall) break;
    got += d.read.deliveredThisCall;
  }
  return got;
}

int TakeAll(StreamParseData*, int, const void*, unsigned length, unsigned* taken) {
  *taken = length;
  return 0;
}

// Answers a difference at position + equal (or the read's error).
void Differ(PtDump& d, int error, uint32_t equal) {
  VPcFsFileData& item = d.item;
  item.m_block[kItState] = 0;
  item.m_block[kItResult] = uint32_t(error);
  if (error == 0) {
    TPCFileLoc path;
    VPcFsNodeInfo node;
    ItPath(item, &path);
    path.GetInfo(&node, d.Utc());
    const bool hidden = (item.m_block[kItFlags] & kItIgnoreEncrypted) && (node.m_attributes & kAttrEncrypted);
    if (!hidden) {
      const uint64_t at = d.position + equal;
      ItSet64(&item, kItTotal, at);
      item.m_block[kItState] = kItDifferent;
      char16_t name[128];
      unsigned bytes = sizeof name;
      int id = 0;
      uint64_t offset = at + 1;  // the table names the record holding the byte before an offset
      d.walk.OffsetToStream(&offset, &id, name, &bytes);
      item.m_streamName = TPCString(name, short(bytes / 2));
      item.m_streamId = uint32_t(id);
    }
  }
  d.CloseFile();
  Answer(d);
}

// Records the client bytes compared, so that a difference can be named.
void Walk(PtDump& d, uint32_t got) {
  unsigned used = 0;
  d.walk.callback = TakeAll;
  BackupParseStreams(d.walk.position, d.client.data(), got, &used, &d.walk);
}

// Processes the gathered bytes (a partial hash record stays); false when the
// item was answered.
bool Process(PtDump& d) {
  if (!d.pending || d.fill == 0) return d.pending;
  const uint32_t flags = d.item.m_block[kItFlags];
  int choice = ItChoice(flags, true);
  const bool raw = d.mode != DumpMode::kWrite && d.read.encrypted;
  if (choice == -2 && raw) {
    d.fill = 0;
    Fail(d, kMacOfRawRead);
    return false;
  }
  if (choice < 0) d.read.win32Mode = 1, d.read.encrypted = 0;
  VPcFsFileData& item = d.item;
  if (d.mode == DumpMode::kWrite) {
    if (!(d.volume.m_volFlags & kVolUtc)) choice = -3;
    d.write.choice = choice;
    uint32_t at = 0;
    int r = 0;
    while (at < d.fill && r == 0) {
      d.write.input = d.gather.data() + at;
      d.write.inputLength = d.fill - at;
      d.write.restartAt = d.position;
      unsigned taken = 0;
      r = d.file.BackupWrite(&d.write, &d.parser, &taken);
      if (r == 0 && taken == 0) r = kIncomplete;
      at += taken;
      d.position += taken;
    }
    d.fill = 0;
    ItSet64(&item, kItTotal, d.position);
    if (r) Fail(d, r);
    return r == 0;
  }
  d.read.choice = choice;
  if (d.mode == DumpMode::kCompare) {
    int error = 0;
    const uint32_t want = d.fill, got = ReadClient(d, want, &error);
    Walk(d, got);
    const auto* a = d.gather.data();
    const uint32_t equal = uint32_t(std::mismatch(a, a + got, d.client.data()).first - a);
    d.fill = 0;
    if (error || equal < got || got < want) {
      Differ(d, error, equal);
      return false;
    }
    d.position += got;
    ItSet64(&item, kItTotal, d.position);
    return true;
  }
  uint32_t at = 0;
  for (; d.fill - at >= kHashRecord; at += kHashRecord) {
    NqdDataHash record;
    record.count = GetLE32(d.gather.data() + at);
    record.hash = GetLE32(d.gather.data() + at + 4);
    int error = record.count > kMaxHashedPiece ? -3102 : 0;
    const uint32_t got = error ? 0 : ReadClient(d, record.count, &error);
    Walk(d, got);
    const bool same = got == record.count && PCHashBlock(d.client.data(), int(got)) == record.hash;
    if (error || !same) {
      d.fill = 0;
      Differ(d, error, 0);
      return false;
    }
    d.position += got;
    ItSet64(&item, kItTotal, d.position);
  }
  std::memmove(d.gather.data(), d.gather.data() + at, d.fill - at);
  d.fill -= at;
  return true;
}

// Stream data for the pending file, processed a step at a time.
void Gather(PtDump& d, int32_t count) {
  while (count > 0 && d.pending) {
    const int32_t n = PtReadData(d.gather.data() + d.fill, std::min<int32_t>(count, int32_t(d.step - d.fill)));
    if (n <= 0) return;
    count -= n;
    d.fill += uint32_t(n);
    if (d.fill >= d.step) Process(d);
  }
  if (count > 0) PtReadData(nullptr, count);  // the rest of an answered file's data
}

void OnData(PtDump& d, const unsigned char* body, int32_t count) {
  if (!d.pending) return;
  if (!Process(d)) return;
  VPcFsFileData again;
  Import(d, &again, body, count);
  again.m_name = d.item.m_name;
  again.m_parFolder = d.item.m_parFolder;
  again.m_block[kItState] = 0;
  d.item = again;
  const uint64_t offset = ItGet64(d.item, kItTotal);
  if (offset > d.position) {
    d.CloseFile();
    d.item.m_block[kItResult] = 0;
    d.item.m_block[kItState] = kItGap;
    Answer(d);
    return;
  }
  // A compare going back re-reads from the offset.
  if (offset != d.position && d.mode != DumpMode::kWrite) d.CloseFile();
  d.position = offset;
  if (d.target == DumpTarget::kNone || !d.file.BackupIsOpen(d.handler.Get())) {
    if (const int r = OpenForData(d)) Fail(d, r);
  }
}

// ---- Closing ('DFCl') ----

// Names an unnamed file over its target once its stream ended; the read-only
// attribute of an older file is cleared for the step and given back on failure.
int NameInPlace(PtDump& d) {
  if (!d.write.endReached) return kIncomplete;
  unsigned attributes = 0;
  const bool readOnly =
      !d.targetFree && d.targetLoc.GetAttributes(&attributes) == 0 && (attributes & kAttrReadOnly);
  if (readOnly) d.targetLoc.SetAttributes(attributes & ~kAttrReadOnly);
  const int r = d.file.NameInPlace(&d.targetLoc);
  if (r && readOnly) d.targetLoc.SetAttributes(attributes);
  return r;
}

// The stored times, then attributes, on the restored file or folder.
int SetStoredInfo(const PtDump& d, const TPCFileLoc& path) {
  const VPcFsNodeInfo& info = d.stored.m_info;
  int r = 0, r2 = 0;
  if (d.item.m_block[kItFlags] & kItFolder) {
    TPCFolderLoc folder = d.item.m_parFolder;
    r = folder.SetDate(&info.m_created, &info.m_modified, &info.m_accessed, d.Utc());
    r2 = folder.SetAttributes(info.m_attributes);
  } else {
    TPCFileLoc file = path;
    r = file.SetDate(&info.m_created, &info.m_modified, &info.m_accessed, d.Utc());
    r2 = file.SetAttributes(info.m_attributes);
  }
  return r ? r : r2;
}

// The written file's size and stored times through its open handle: true when
// they were, *differs, *attributes (the file's own) and *result telling; false
// for a file that became a link to an equal one restored before, which is
// reached by its name.
bool SizeAndTimesByHandle(PtDump& d, bool* differs, unsigned* attributes, int* result) {
  VPcFsNodeInfo node;
  if (d.file.GetHandleInfo(&node, d.Utc()) != 0 || node.m_links == 0) return false;
  *differs = node.m_size1 != ItGet64(d.item, kItSize);
  *attributes = node.m_attributes;
  const VPcFsNodeInfo& info = d.stored.m_info;
  *result = d.file.SetDate(&info.m_created, &info.m_modified, &info.m_accessed, d.Utc());
  return true;
}

// Whether the closing item's file is reached through its handle: a plain file
// written unnamed and named, or a plain file's security written in place.
bool ByHandle(const PtDump& d) {
  if (d.mode != DumpMode::kWrite) return false;
  if (d.target == DumpTarget::kUnnamed) return true;
  const bool plainFile = !(d.item.m_block[kItFlags] & kItFolder) &&
                         !(d.stored.m_info.m_attributes & (kAttrReparse | kAttrEncrypted | kAttrDirectory));
  return d.target == DumpTarget::kInPlace && plainFile && d.file.IsValid();
}

void OnClose(PtDump& d) {
  if (!Process(d) || !d.pending) return;
  VPcFsFileData& item = d.item;
  int result = 0, timesResult = 0;
  bool byHandle = false, differs = false;
  unsigned attributes = 0;
  if (ByHandle(d)) {
    if (d.target == DumpTarget::kUnnamed) result = NameInPlace(d);
    if (result == 0) byHandle = SizeAndTimesByHandle(d, &differs, &attributes, &timesResult);
  }
  const int closed = d.CloseFile();
  if (result == 0) result = closed;
  item.m_block[kItResult] = uint32_t(result);
  TPCFileLoc path;
  ItPath(item, &path);
  if (!byHandle && !(item.m_block[kItFlags] & kItFolder)) {
    VPcFsNodeInfo node;
    differs = path.GetInfo(&node, d.Utc()) == 0 && node.m_size1 != ItGet64(item, kItSize);
  }
  if (differs) item.m_block[kItState] = kItSizeDiffers;
  if (d.mode == DumpMode::kWrite && result == 0) {
    // Attributes the file has already are not set again.
    const unsigned wanted = d.stored.m_info.m_attributes;
    const int stored = !byHandle       ? SetStoredInfo(d, path)
                       : timesResult   ? timesResult
                       : attributes == wanted ? 0
                                       : path.SetAttributes(wanted);
    item.m_block[kItResult] = uint32_t(stored);
  }
  Answer(d);
}

// ---- Duplicates ('DFDu') ----

void OnDuplicate(PtDump& d, const unsigned char* body, int32_t count) {
  NqdDupeData dupe;
  const int imported = dupe.NetImport(body, count);
  if (imported < 0) PtExit(imported);
  dupe.destFolder = d.duplicate;
  TestVolume(dupe.destFolder);
  if (d.pending && d.fill) Process(d);
  TPCFileLoc source, copy;
  int r = source.Set(&d.current, &dupe.i.m_info.m_name);
  if (r == 0) r = copy.Set(&dupe.destFolder, &dupe.i.m_info.m_name);
  if (r == 0 && d.readOnly) r = kPvReadOnly;
  if (r == 0 && (PvFileRefused(&source) || PvFileRefused(&copy))) r = kPvItemRefused;
  if (r == 0) r = source.Copy(&dupe.destFolder, 0);
  const uint32_t word = uint32_t(r);
  unsigned char out[4];
  PutLE32(out, word);
  PtSend("DuRt"_fc, out, 4);
}

// ---- The command ----

void RunDump(DumpMode mode) {
  HIOHookDebugLogfChar(PtLogText);
  PtDump d;
  d.mode = mode;
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  PvLoad();
  d.readOnly = PvReadOnly();
  d.nt = IsNT();
  if (mode == DumpMode::kWrite && d.readOnly) PtExit(kPvReadOnly);
  d.volume.Reset();
  d.step = mode == DumpMode::kWrite ? 32768 : mode == DumpMode::kCompare ? 16384 : 10 * kHashRecord;
  d.gather.resize(mode == DumpMode::kFast ? 32832 : 32768);
  d.client.resize(32768);
  if (!d.backup.AllocBuffer(8192, 65536, 1024)) PtExit(-3100);
  if (const int r = d.handler.Start()) PtExit(r);
  auto* buffer = static_cast<unsigned char*>(d.backup.MemPtr());
  d.read.handler = d.write.handler = d.handler.Get();
  d.read.buffer = d.write.buffer = buffer;
  d.read.bufferSize = d.write.bufferSize = d.backup.GetSize();
  enum { kFileData, kFolder, kDuplicate } next = kFileData;
  for (;;) {
    uint32_t selector = 0;
    int32_t count = 0;
    const unsigned char* body = nullptr;
    const int32_t stream = PtWait(&selector, &count, &body);
    if (stream > 0) {
      int r = 0;
      if (next == kFolder) r = PtTakeFolder(stream, &d.current);
      else if (next == kDuplicate) r = PtTakeFolder(stream, &d.duplicate);
      else if (d.pending) Gather(d, stream);
      else PtReadData(nullptr, stream);
      if (r < 0) PtExit(r);
      next = kFileData;
      continue;
    }
    if (DumpFolderOp(d, selector, body, count)) continue;
    switch (selector) {
      case "ChkV"_fc: {
        TWinDisk disk;
        const int r = disk.NetImport(body, count);
        if (r < 0) PtExit(r);
        if (PvVolumeRefused(&disk)) PtExit(kPvVolumeRefused);
        disk.GetInfo(&d.volume);
        break;
      }
      case "StDr"_fc: next = kFolder; break;
      case "StDD"_fc: next = kDuplicate; break;
      case "FRtv"_fc: OnBegin(d, body, count); break;
      case "FCmp"_fc: OnCompare(d, body, count); break;
      case "DFDa"_fc: OnData(d, body, count); break;
      case "DFCl"_fc: OnClose(d); break;
      case "DFDu"_fc: OnDuplicate(d, body, count); break;
      case "DFSp"_fc: PtExit(0);
      default: PtExit(kPtBadMessage);
    }
  }
}

}  // namespace

int PtDump::CloseFile() {
  int r = 0;
  if (mode == DumpMode::kWrite) {
    if (file.BackupIsOpen(write.handler)) r = file.BackupWriteClose(write.handler);
    write.DoneFile();
  } else {
    if (file.BackupIsOpen(read.handler)) r = file.BackupReadClose(read.handler);
    read.DoneFile();
  }
  parser.Reset();
  walk.Reset();
  target = DumpTarget::kNone;
  return r;
}

void HndFWrt(uint32_t, const uint8_t*) { RunDump(DumpMode::kWrite); }
void HndFCmp(uint32_t, const uint8_t*) { RunDump(DumpMode::kCompare); }
void HndFstC(uint32_t, const uint8_t*) { RunDump(DumpMode::kFast); }
