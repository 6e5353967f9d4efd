// '@RFI': the registry state file. A backup asks the controller for each hive,
// holds its bytes in memory and stores them as one 'RIFI' chunk, listed in the
// item table of chunk 'REG#' 1000; a restore hands each item back to the
// controller in table order (REGFILE.md).
#include "windisk/regfile.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/regrecords.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "windisk/textformat.h"

// Saves and restores registry hives, each direction running as a task that regfBackup or
// regfRestore starts and regfDone tidies up after. Calls go both ways: the task asks the
// controller for hives or hands them over, and the controller calls back into the regfRead
// handlers or regfFileResult. The callbacks steer the task's loop through shared fields, chiefly
// hiveEnded, hiveFailed and fatal. A failed machine hive ends the run, while a failed user hive is
// passed over. Both directions use the same fields, so one instance can serve only one run at a
// time.
ClassData* gRegFileClass = nullptr;

namespace {

using hostio::RegFData;
using hostio::RegFileInfo;
using hostio::TPCFolderLoc;
using hostio::TPCString;

constexpr unsigned kLogReg5 = 0x605, kLogReg6 = 0x606;
constexpr int kClassRun = 3;
constexpr int16_t kVersion = 256;
constexpr int kMissing = -1101;
constexpr int kBadLayout = -1;
// A hive whose bytes did not arrive as announced.
constexpr int kHiveDamaged = -1123;

// The instance data, in the order of its parts. Used on the execution's thread only.
struct RegFileData {
  ModuleData* execution = nullptr;
  ModuleData* controller = nullptr;
  TFile file;
  std::unique_ptr<ChunkManager> chunks;  // while the file is open
  TMemory* table = nullptr;              // chunk 'REG#' 1000, owned once detached
  // True while the chunk manager also knows the table; regfClose must then detach it before
  // deleting it.
  bool tableTracked = false;
  // The working copy of the header. On a backup its count and element numbers change here, and
  // regfSave copies it into the table at the end.
  uint8_t header[kRegHeaderSize] = {};
  // The hive being fetched: its bytes, how many have come, and whether it ended well.
  TMemory hive;
  size_t write = 0;
  uint32_t hiveSize = 0;
  // The first fault found in the arriving bytes; regfReadEnd turns it into the hive's result.
  int hiveError = 0;
  bool hiveEnded = false;
  // Tells regfEnum to leave the current hive out of the file.
  bool hiveFailed = false;
  // The code of a failed machine hive, which makes the loops stop.
  int32_t fatal = 0;
  // Set once a task has run to its end; regfDone takes 0 to mean that it was cut short.
  int32_t done = 0;
  // The caller's flag, which may be null. It is only ever set to 1, so the caller must clear it
  // beforehand.
  int32_t* restart = nullptr;
};

RegFileData* rd(ModuleData* self) { return SliceOf<RegFileData>(self, gRegFileClass); }

ModuleData* lookupExecution() { return FromWord<ModuleData*>(Lookup("DExc"_fc)); }

TString hiveName(const TPCString& s) { return Text(s); }

template <class... A>
void report(RegFileData* d, uint32_t key, A... words) {
  if (!d->execution) return;
  const TString text = LoadKString(kRegTextGroup, key);
  d->execution->send("EnEf"_fc, kClassRun, &text, words...);
}

void progress(RegFileData* d, const TString& name) {
  if (d->execution) d->execution->send("EnPb"_fc, &name);
}

// ---- the file ----

// Stores text with its zero into a field of kRegTextField bytes: 0, or tooLong.
int putText(uint8_t* field, const TPCString& text, int tooLong) {
  // The size tested includes the closing zero, so a text that would fill the field and leave no
  // room for it is refused.
  if (uint32_t(text.StorBufferSize()) > kRegTextField) return tooLong;
  // Clearing the whole field supplies the closing zero and leaves no old bytes behind the text:
  // "ab" is stored as 61 00 62 00 and then zeros.
  std::memset(field, 0, kRegTextField);
  for (short i = 0; i < text.Length(); ++i) PutLE16(field + 2 * i, text[i]);
  return 0;
}

// A text field up to its zero: 0, or kErrCorrupt without a zero.
int getText(const uint8_t* field, TPCString* text) {
  std::u16string s;
  for (uint32_t at = 0; at < kRegTextField; at += 2) {
    const char16_t c = char16_t(GetLE16(field + at));
    if (!c) {
      text->Assign(s.c_str(), short(s.size()));
      return 0;
    }
    s.push_back(c);
  }
  return kErrCorrupt;
}

// Ends the file: the table and the chunk manager go, the file is closed.
void regfClose(RegFileData* d) {
  // The manager must let go of the table before it is deleted, and the manager itself goes before
  // the file it works on. The fields are cleared on the way, so a second call from regfDone or
  // regfDispose finds nothing left to free.
  if (d->table && d->tableTracked && d->chunks) d->chunks->CHDetachChunk(d->table);
  delete d->table;
  d->table = nullptr;
  d->tableTracked = false;
  d->chunks.reset();
  if (d->file.IsValid()) d->file.Close();
}

int regfCreate(RegFileData* d, const TFileLoc* loc) {
  std::memset(d->header, 0, sizeof d->header);
  _initpersist(d->header, kRegHeaderTag, kVersion, kVersion);
  if (int r = d->file.Create(loc, kFileReadWrite)) return r;
  d->chunks = std::make_unique<ChunkManager>();
  if (int r = d->chunks->CHOpenRef(&d->file)) return r;
  d->table = new (std::nothrow) TMemory;
  if (!d->table) return kErrNoMemory;
  if (int r = ElementSpace::LmInit(d->table, 1024, 0)) return r;
  ElementSpace space(d->table);
  const int32_t first = space.LmAdd(kRegHeaderSize);
  // The header has to be element 1, since regfSave and regfOpen look for it under that number. A
  // negative answer is an error code; another number means an unexpected layout.
  if (first != 1) return first < 0 ? first : kBadLayout;
  std::memcpy(space.LmGet(1), d->header, kRegHeaderSize);
  if (int r = d->chunks->CHAddChunk(d->table, kRegTableChunk, kRegTableId)) return r;
  d->tableTracked = true;
  return 0;
}

// The controller's Windows folder into its element, its NT flag into the header.
int regfSetOrigWinDir(RegFileData* d) {
  int32_t nt = 0;
  TPCFolderLoc folder;
  if (int r = int(d->controller->send("RGOS"_fc, &nt, &folder))) return r;
  PutLE32(d->header + kRegHdrNT, uint32_t(nt));
  const TPCString& path = folder.Path();
  const uint32_t size = uint32_t(path.StorBufferSize());
  // A nonzero element number in the header means the folder was stored before and its element is
  // resized; otherwise one is added and its number noted.
  ElementSpace space(d->table);
  int32_t n = int32_t(GetLE32(d->header + kRegHdrWinDir));
  if (n) {
    if (int r = space.LmSet(n, size)) return r;
  } else {
    n = space.LmAdd(size);
    if (n <= 0) return n < 0 ? n : kBadLayout;
    PutLE32(d->header + kRegHdrWinDir, uint32_t(n));
  }
  auto* p = static_cast<uint8_t*>(space.LmGet(n));
  if (!p) return kBadLayout;
  // The loop runs one step past the text to write the closing zero: a path of 10 characters takes
  // 11 units, or 22 bytes.
  for (short i = 0; i <= path.Length(); ++i) PutLE16(p + 2 * i, i < path.Length() ? path[i] : 0);
  return 0;
}

// Appends the fetched hive as the next item and its 'RIFI' chunk.
int regfAddItem(RegFileData* d, const RegFileInfo& info) {
  ElementSpace space(d->table);
  int32_t n = int32_t(GetLE32(d->header + kRegHdrTable));
  const uint32_t count = GetLE32(d->header + kRegHdrCount);
  if (n) {
    // The items form one element that grows by a row at a time: with a count of 2 it is resized
    // for 3 rows and the new row starts at offset 2 * kRegItemSize.
    if (int r = space.LmSet(n, (count + 1) * kRegItemSize)) return r;
  } else {
    n = space.LmAdd(kRegItemSize);
    if (n <= 0) return n < 0 ? n : kBadLayout;
    PutLE32(d->header + kRegHdrTable, uint32_t(n));
  }
  // The count goes up before the row is filled. If a later step fails, regfEnum ends the backup
  // before regfSave, so the half-filled row is not saved.
  PutLE32(d->header + kRegHdrCount, count + 1);
  auto* item = static_cast<uint8_t*>(space.LmGet(n)) + size_t(count) * kRegItemSize;
  if (int r = putText(item + kRegItemName, info.m_aSubkey, kRegNameTooLong)) {
    DebugLogf(kLogReg5, "regfAddItem: can't set item name, %E", intptr_t(r));
    return r;
  }
  if (int r = putText(item + kRegItemPath, info.m_aOrigFileLoc.Path(), kRegPathTooLong)) {
    DebugLogf(kLogReg5, "regfAddItem: can't set item path, %E", intptr_t(r));
    return r;
  }
  const int32_t id = d->chunks->CHUniqueID(kRegHiveChunk, 1);
  if (id <= 0) return id < 0 ? id : kBadLayout;
  PutLE32(item + kRegItemChunk, uint32_t(id));
  if (!d->hive.SetSize(d->hiveSize)) return kErrNoMemory;
  if (int r = d->chunks->CHAddChunk(&d->hive, kRegHiveChunk, id)) return r;
  // The chunk is stored at once because the same buffer receives the next hive.
  int r = d->chunks->CHStoreChunk(&d->hive);
  // The buffer is ours: it never stays with the manager.
  const int detached = d->chunks->CHDetachChunk(&d->hive);
  // A failure to store matters more than one to detach, so it is the one returned.
  if (!r) r = detached;
  if (r) return r;
  // The table may have moved while the chunk was added.
  item = static_cast<uint8_t*>(space.LmGet(n)) + size_t(count) * kRegItemSize;
  PutLE32(item + kRegItemKind, info.m_hiveKind);
  return 0;
}

// Fetches one hive through the controller: 0, or the answer that ends the backup.
int regfGetRegistry(ModuleData* self, const RegFileInfo& info) {
  RegFileData* d = rd(self);
  RegFData data;
  data.m_size = info.m_size;
  data.m_hiveKind = info.m_hiveKind;
  data.m_aSubkey = info.m_aSubkey;
  data.m_aOrigFileloc = info.m_aOrigFileLoc;
  // The flags of the previous hive are cleared before the request goes out, because the
  // controller's callbacks set them again for this one.
  d->hiveEnded = false;
  d->hiveFailed = false;
  d->hiveError = 0;
  d->write = 0;
  d->hiveSize = 0;
  int r = int(d->controller->send("RFFi"_fc, &data));
  if (r) return r;
  // 'RFPo' answers 1 while the fetch is still going on. Yielding between polls lets other work
  // run; 0 means finished, and another value is a failure.
  do {
    Thread()->Yield(0);
    r = int(d->controller->send("RFPo"_fc));
  } while (r == 1);
  return r;
}

int regfEnum(ModuleData* self) {
  RegFileData* d = rd(self);
  for (;;) {
    RegFileInfo info;
    int r = int(d->controller->send("REnm"_fc, &info));
    // The request can fail in its own answer or in the result it fills in, and both are checked.
    // kEnumEnd is the normal end of the list.
    if (!r) r = info.m_result;
    if (r == hostio::kEnumEnd) return 0;
    if (r) return r;
    if ((r = regfGetRegistry(self, info))) return r;
    // This has to come before the hiveFailed test: a failed machine hive sets both fields and
    // would otherwise be skipped like a user hive.
    if (d->fatal) return d->fatal;
    if (d->hiveFailed) continue;
    // A controller that finished the request without ending the hive gave nothing to store.
    if (!d->hiveEnded) return kHiveDamaged;
    if ((r = regfAddItem(d, info))) return r;
  }
}

int regfSave(RegFileData* d) {
  _initpersist(d->header, kRegHeaderTag, kVersion, kVersion);
  ElementSpace space(d->table);
  uint32_t size = 0;
  void* first = space.LmGet(1, &size);
  // The header element was made with exactly this size, so a different one means the table is not
  // laid out as expected.
  if (!first || size != kRegHeaderSize) return kBadLayout;
  std::memcpy(first, d->header, kRegHeaderSize);
  // The table is stored while the manager still holds it and detached afterwards. Once
  // tableTracked is false, regfClose deletes it without detaching it again.
  if (int r = d->chunks->CHChangedChunk(d->table)) return r;
  if (int r = d->chunks->CHStoreChunk(d->table)) return r;
  if (int r = d->chunks->CHDetachChunk(d->table)) return r;
  d->tableTracked = false;
  return d->chunks->CHSave();
}

intptr_t regfBackupTask(ModuleData* self, ModuleData* controller, const TFileLoc* loc) {
  RegFileData* d = rd(self);
  // The 1 comes back to regfDone as fetch and selects 'RFet', the selector with which this task
  // attaches itself to the controller.
  Thread()->TaskSched("RTsk"_fc, self, "rDon"_fc, 1);
  d->done = 0;
  d->fatal = 0;
  d->execution = lookupExecution();
  progress(d, LoadKString(kRegTextGroup, "Regs"_fc));
  d->controller = controller;
  // From here on each step runs only while r is 0, so the first failure skips the rest and is the
  // one reported. Closing the file is not skipped.
  int r = controller ? int(controller->send("RFet"_fc, self)) : kErrBadArgument;
  if (!r) r = regfCreate(d, loc);
  if (!r) r = regfSetOrigWinDir(d);
  if (!r) r = regfEnum(self);
  if (!r) r = regfSave(d);
  regfClose(d);
  if (r) report(d, "CFai"_fc, intptr_t(r));
  d->done = 1;
  progress(d, TString());
  return r;
}

// ---- receiving a hive ----

intptr_t regfReadBegin(ModuleData* self, RegFData* data, RegFileInfo* info) {
  RegFileData* d = rd(self);
  // A failure of the request counts before one in the information about the hive.
  int r = data->m_result ? data->m_result : info->m_result;
  if (!r) {
    d->hiveSize = info->m_size;
    d->write = 0;
    d->hiveError = 0;
    // The buffer takes its full size now, as regfReadAvail writes each piece straight into it.
    if (!d->hive.SetSize(d->hiveSize)) r = kErrNoMemory;
  }
  if (!r) return 0;
  const TString name = hiveName(data->m_aSubkey);
  d->hiveFailed = true;
  if (data->m_hiveKind == hostio::kHiveMachine) {
    DebugLogf(kLogReg6, "regfReadBegin - system registry %s failed, %d", &name, intptr_t(r));
    // Only a machine hive returns its code and sets fatal; for a user hive the answer is 0 and the
    // run can go on to the next one.
    d->fatal = r;
    return r;
  }
  DebugLogf(kLogReg6, "regfReadBegin - user registry %s failed, %d", &name, intptr_t(r));
  return 0;
}

intptr_t regfReadAvail(ModuleData* self, RegFData*, uint32_t count) {
  RegFileData* d = rd(self);
  // After a fault the remaining pieces are ignored, and regfReadEnd fails the hive.
  if (d->hiveError) return 0;
  // More than the announced size would run past the buffer.
  if (count > d->hiveSize - d->write) {
    d->hiveError = kHiveDamaged;
    return 0;
  }
  // got goes in as the room offered and comes back as the bytes delivered; write moves on by that
  // number, not by the one announced. If the request fails, write stays put and the missing bytes
  // show up at the end.
  uint32_t got = count;
  if (d->controller->send("RFDa"_fc, static_cast<uint8_t*>(d->hive.MemPtr()) + d->write, &got) == 0) {
    if (got > count) d->hiveError = kHiveDamaged;
    else d->write += got;
  }
  return 0;
}

intptr_t regfReadEnd(ModuleData* self, RegFData* data) {
  RegFileData* d = rd(self);
  int r = data->m_result;
  // A hive that came short or overran is as failed as one the controller failed.
  if (!r && !d->hiveFailed) r = d->hiveError ? d->hiveError : d->write != d->hiveSize ? kHiveDamaged : 0;
  d->hiveEnded = true;
  if (!r) return d->fatal;
  d->hiveFailed = true;
  const TString name = hiveName(data->m_aSubkey);
  if (data->m_hiveKind == hostio::kHiveMachine) {
    DebugLogf(kLogReg6, "regfReadEnd - system registry %s failed, %d", &name, intptr_t(r));
    // An earlier fatal code is kept, so the run ends with the first cause.
    if (!d->fatal) d->fatal = r;
  } else {
    report(d, "CFUR"_fc, &name, intptr_t(r));
  }
  // This is 0 after a failed user hive unless a machine hive failed before it.
  return d->fatal;
}

// ---- restore ----

struct Item {
  TPCString name;
  TPCString path;
  // The id of the 'RIFI' chunk that holds the hive's bytes.
  int32_t chunk = 0;
  uint32_t kind = 0;
};

int regfOpen(RegFileData* d, const TFileLoc* loc) {
  if (int r = d->file.Open(loc, kFileRead)) return r;
  d->chunks = std::make_unique<ChunkManager>();
  if (int r = d->chunks->CHOpenRef(&d->file)) return r;
  if (int r = d->chunks->CHVerify()) return r;
  TMemory* m = nullptr;
  if (int r = d->chunks->CHGetChunk(kRegTableChunk, kRegTableId, &m)) return r;
  // The table is recorded as ours and tracked before the detach, so that regfClose can still
  // detach and free it if the detach fails.
  d->table = m;
  d->tableTracked = true;
  if (int r = d->chunks->CHDetachChunk(m)) return r;
  d->tableTracked = false;
  ElementSpace space(d->table);
  if (int r = space.LmValid()) return r;
  uint32_t size = 0;
  const void* first = space.LmGet(1, &size);
  // First comes the least size that _checkpersist may read, and the exact size is tested only
  // afterwards. A header of another version is thus answered with the version check's code, not as
  // a bad layout.
  if (!first || size < kPersistHeaderSize) return kBadLayout;
  if (int r = _checkpersist(first, kRegHeaderTag, kVersion, kVersion)) return r;
  if (size != kRegHeaderSize) return kBadLayout;
  std::memcpy(d->header, first, kRegHeaderSize);
  return 0;
}

// The saved machine's facts and every item, checked whole before any hive is handed on.
int regfReadTable(RegFileData* d, int32_t* nt, TPCFolderLoc* winDir, std::vector<Item>* items) {
  ElementSpace space(d->table);
  uint32_t size = 0;
  const int32_t dirElement = int32_t(GetLE32(d->header + kRegHdrWinDir));
  const auto* dir = dirElement > 0 ? static_cast<const uint8_t*>(space.LmGet(dirElement, &size)) : nullptr;
  // The folder must hold at least its closing zero, be made of whole 16-bit units and fit a
  // TPCString.
  if (!dir || size < 2 || size % 2 || size / 2 > uint32_t(TPCString::kMaxUnits) + 1) return kBadLayout;
  std::u16string path;
  // The loop leaves out the last unit, which must be the closing zero: of 10 bytes, those at 0 to
  // 7 are text and those at 8 and 9 are the zero. A zero within the text is refused too.
  for (uint32_t at = 0; at + 2 < size; at += 2) path.push_back(char16_t(GetLE16(dir + at)));
  if (GetLE16(dir + size - 2) != 0 || path.find(u'\0') != std::u16string::npos) return kBadLayout;
  const TPCString dirPath(path.c_str(), short(path.size()));
  winDir->SetPath(&dirPath);
  *nt = int32_t(GetLE32(d->header + kRegHdrNT));
  const uint32_t count = GetLE32(d->header + kRegHdrCount);
  // A file without hives is valid, and its table element is not looked at.
  if (!count) return 0;
  const int32_t tableElement = int32_t(GetLE32(d->header + kRegHdrTable));
  const auto* table = tableElement > 0 ? static_cast<const uint8_t*>(space.LmGet(tableElement, &size)) : nullptr;
  // Dividing the size avoids the overflow that multiplying a count read from the file could cause.
  if (!table || size / kRegItemSize < count) return kBadLayout;
  items->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = table + size_t(i) * kRegItemSize;
    Item& item = (*items)[i];
    if (int r = getText(p + kRegItemName, &item.name)) return r;
    if (int r = getText(p + kRegItemPath, &item.path)) return r;
    item.chunk = int32_t(GetLE32(p + kRegItemChunk));
    item.kind = GetLE32(p + kRegItemKind);
    // Looking up the size also shows whether the chunk exists, so a missing one is found before
    // the first hive is restored. A negative answer is an error code, and a size above INT32_MAX
    // is refused.
    const int64_t bytes = d->chunks->CHChunkSize(kRegHiveChunk, item.chunk);
    if (bytes < 0) return int(bytes);
    if (bytes > INT32_MAX) return kBadLayout;
  }
  return 0;
}

int regfEnumFile(ModuleData* self, const TPCFolderLoc* restoreTo) {
  RegFileData* d = rd(self);
  int32_t nt = 0;
  TPCFolderLoc winDir;
  std::vector<Item> items;
  if (int r = regfReadTable(d, &nt, &winDir, &items)) return r;
  // The controller gets the saved machine's NT flag, its Windows folder and the restore target
  // before the first hive.
  if (int r = int(d->controller->send("RSOS"_fc, nt, &winDir, restoreTo))) return r;
  for (const Item& item : items) {
    TMemory* raw = nullptr;
    if (int r = d->chunks->CHGetChunk(kRegHiveChunk, item.chunk, &raw)) return r;
    d->chunks->CHDetachChunk(raw);
    // Once detached, the memory belongs to this round of the loop and is freed at its end, so only
    // one hive is held at a time.
    std::unique_ptr<TMemory> chunk(raw);
    const uint32_t size = uint32_t(chunk->GetSize());
    RegFData data;
    data.m_size = size;
    data.m_hiveKind = item.kind;
    data.m_aSubkey = item.name;
    data.m_aOrigFileloc.SetPath(&item.path);
    RegFileInfo info;
    info.m_size = size;
    info.m_hiveKind = item.kind;
    info.m_aSubkey = item.name;
    info.m_aOrigFileLoc.SetPath(&item.path);
    // Start, data and close go out in this order, each only if the one before it succeeded. The
    // whole hive is sent as a single piece.
    int r = int(d->controller->send("RDRt"_fc, &data, &info));
    if (!r) r = int(d->controller->send("RDDa"_fc, &data, static_cast<const uint8_t*>(chunk->MemPtr()), size));
    if (!r) r = int(d->controller->send("RDCl"_fc, &data));
    if (r) return r;
    // fatal is set by regfFileResult when the controller reports on a machine hive; a failed user
    // hive does not stop the loop.
    if (d->fatal) return d->fatal;
  }
  return 0;
}

intptr_t regfRestoreTask(ModuleData* self, int32_t operation, ModuleData* controller, const TFileLoc* loc,
                         const TPCFolderLoc* restoreTo, int32_t* restart) {
  RegFileData* d = rd(self);
  Thread()->TaskSched("RTsk"_fc, self, "rDon"_fc, 0);
  d->done = 0;
  d->fatal = 0;
  d->execution = lookupExecution();
  progress(d, LoadKString(kRegTextGroup, "Regs"_fc));
  d->controller = controller;
  d->restart = restart;
  int r = controller ? int(controller->send("RDmp"_fc, self)) : kErrBadArgument;
  if (!r) {
    r = regfOpen(d, loc);
    if (r == kMissing) {
      // Having no registry file is not a failure: a message chosen by the operation is sent, and
      // the task answers 0.
      r = 0;
      if (d->execution) {
        const TString text = LoadKString(kRegTextGroup, operation == kRegOpRestore ? "NRis"_fc : "NRdu"_fc);
        d->execution->send("EnLf"_fc, kClassRun, &text);
      }
      regfClose(d);
    } else {
      if (!r) r = regfEnumFile(self, restoreTo);
      // The file is closed before 'RDFl', which is sent only when every hive was handed over.
      regfClose(d);
      if (!r) r = int(controller->send("RDFl"_fc));
    }
  }
  if (r) report(d, "RFai"_fc, intptr_t(r));
  d->done = 1;
  progress(d, TString());
  return r;
}

intptr_t regfFileResult(ModuleData* self, RegFData* data) {
  RegFileData* d = rd(self);
  int r = data->m_result;
  // A hive dropped for a gap or a wrong size was not restored: never a silent success.
  if (!r && (data->m_flags & (4 | 8))) r = kHiveDamaged;
  if (r) {
    const TString name = hiveName(data->m_aSubkey);
    if (data->m_hiveKind == hostio::kHiveMachine) {
      DebugLogf(kLogReg6, "regfFileResult - system registry %s failed, %d", &name, intptr_t(r));
      // The answer to the controller is 0 even for a failed hive; a machine hive's failure reaches
      // regfEnumFile through this field.
      if (!d->fatal) d->fatal = r;
    } else {
      report(d, "RFUR"_fc, &name, intptr_t(r));
    }
  }
  if ((data->m_flags & hostio::kItemAtNextBoot) && d->restart) *d->restart = 1;
  return 0;
}

// ---- the task ----

intptr_t regfDone(ModuleData* self, int32_t fetch) {
  RegFileData* d = rd(self);
  if (!d->done) report(d, "RTer"_fc);
  regfClose(d);
  // Sending null through the selector that attached this module detaches it, so the controller no
  // longer calls back into it.
  if (d->controller) d->controller->send(fetch ? "RFet"_fc : "RDmp"_fc, nullptr);
  return 0;
}

intptr_t regfBackup(ModuleData* self, ModuleData* controller, const TFileLoc* loc) {
  // The task gets the pointers themselves, so what they point to must outlive it.
  return Thread()->TaskSend("RTsk"_fc, self, "rBtk"_fc, controller, loc);
}

intptr_t regfRestore(ModuleData* self, int32_t operation, ModuleData* controller, const TFileLoc* loc,
                     const TPCFolderLoc* restoreTo, int32_t* restart) {
  return Thread()->TaskSend("RTsk"_fc, self, "rRtk"_fc, operation, controller, loc, restoreTo, restart);
}

intptr_t regfSetup(ModuleData* self) {
  new (rd(self)) RegFileData();
  SliceState(self, gRegFileClass) = kSliceSetUp;
  return gRegFileClass->pass("Setu"_fc);
}

intptr_t regfDispose(ModuleData* self) {
  // The test is for equality: once kSliceTornDown has been added, a second 'Dspo' does not destroy
  // the object again.
  if (SliceState(self, gRegFileClass) == kSliceSetUp) {
    // The table is a plain pointer that the destructor would not free, so the file is closed
    // first.
    regfClose(rd(self));
    rd(self)->~RegFileData();
    SliceState(self, gRegFileClass) |= kSliceTornDown;
  }
  return gRegFileClass->pass("Dspo"_fc);
}

void RegFileClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<regfSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<regfDispose>);
  ModDefine(cls, "RFBa"_fc, Hnd<regfBackup>);
  ModDefine(cls, "RFRe"_fc, Hnd<regfRestore>);
  // These two are the task bodies started by regfBackup and regfRestore; the 'RRd' selectors and
  // 'RDFR' below are the controller's way back in.
  ModDefine(cls, "rBtk"_fc, Hnd<regfBackupTask>);
  ModDefine(cls, "rRtk"_fc, Hnd<regfRestoreTask>);
  ModDefine(cls, "RRdB"_fc, Hnd<regfReadBegin>);
  ModDefine(cls, "RRdA"_fc, Hnd<regfReadAvail>);
  ModDefine(cls, "RRdE"_fc, Hnd<regfReadEnd>);
  ModDefine(cls, "RDFR"_fc, Hnd<regfFileResult>);
  ModDefine(cls, "rDon"_fc, Hnd<regfDone>);
}

void RegFileBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kRegFileSig, 0, sizeof(RegFileData), RegFileClassBuild, &gRegFileClass);
}

ModuleData* gRegFileBoot = MakeBoot("@roo"_fc, RegFileBootProc);

}  // namespace
