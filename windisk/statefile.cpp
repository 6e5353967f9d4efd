// '@SFI': the security state file. Each folder's items go into 1 MiB chunks of
// records (STATEFILE.md), filled from the volume's fetch or from a backup's
// streams, and are written back through the volume's dump after a restore.
#include "windisk/statefile.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "almo/almo.h"
#include "hostio/backupio.h"
#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "mover/blocks.h"
#include "mover/snapfile.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "tree/tree.h"
#include "windisk/pcfsitem.h"
#include "windisk/pcstage.h"
#include "windisk/windisk.h"

ClassData* gStateFileClass = nullptr;

uint32_t StateChunkKey(uint32_t n) {
  constexpr uint32_t kSteps = 0x7E - 0x20 + 1;  // 95 characters
  if (n == 0) return 0;
  uint32_t key = 0;
  for (int i = 0; i < 4; ++i) {
    key |= (0x20 + n % kSteps) << (8 * i);
    n /= kSteps;
  }
  return n ? 0 : key;
}

namespace {

using hostio::TPCFolderLoc;
using hostio::TPCString;

constexpr unsigned kLogVols5 = 0x605;
constexpr int kNoMemory = -625;
constexpr int kGap = -3021;
constexpr int kIncomplete = -2350;
constexpr int16_t kRecordVersion = 256;
constexpr uint32_t kCopyBufferSize = 65536;
// Report classes.
constexpr int kClassItem = 1, kClassWarning = 2, kClassRun = 3;
// Node flags of the catalog trees: selected (on a restore tree, kept by the
// restore on the files it wrote), recorded by the backup, taken for a duplicate,
// and failed to read.
constexpr uint32_t kNodeSelected = 0x02;
constexpr uint32_t kNodeRecorded = 0x08;
constexpr uint32_t kNodeTaken = 0x40;
constexpr uint32_t kNodeReadFailed = 0x80;
// Refusals of an item in a row after which a volume that says nothing waits is given up.
constexpr int kMaxIdlePolls = 1000;
// The pass names every folder and one file in this many as it goes.
constexpr int kFilesPerName = 32;

// Record header fields (STATEFILE.md).
constexpr size_t kRecLength = 8, kRecReference = 16, kRecKind = 20;
constexpr size_t kNoRecord = SIZE_MAX;

// The instance data, in the order of its parts. Used on the execution's thread only.
struct StateFileData {
  ModuleData* tree = nullptr;    // the catalog tree of the pass of its own
  ModuleData* volume = nullptr;  // the source volume
  TMemory chunk;                 // the open chunk; write and end are offsets into it
  size_t write = 0;
  size_t end = 0;                // 0 while no chunk is open
  size_t record = kNoRecord;     // the current record's offset
  int32_t folder = 0;            // the current folder's reference
  int32_t folderRecord = 0;      // and its store record ('SDiL')
  int32_t error = 0;             // the current item's stored error
  bool told = false;             // and it was reported already
  const StateData* request = nullptr;  // restore only
  std::unique_ptr<TreeNodeInfo> node;  // pass of its own and restore
  RNList folders;                      // the folder list ('SDRL')
  std::unordered_map<int32_t, int32_t> folderAt;  // a folder's position in it
  bool listRead = false;                          // the list is the file's, read or since made
  TString path;                        // the current item's path, for reports
  int unnamed = 0;                     // files passed since the last one named
  hostio::StreamParseData parser;
  hostio::BackupCopyData copy;
  TMemory copyBuffer;
  // Restore: the destination tree's node information and the item being written.
  std::unique_ptr<TreeNodeInfo> destinationNode;
  PcFsItem item;
  PcFsNode info;
};

StateFileData* sd(ModuleData* self) { return SliceOf<StateFileData>(self, gStateFileClass); }
ModuleData* storeOf(ModuleData* self) { return SnapFileDataOf(self)->store; }
int32_t rootOf(ModuleData* self) { return SnapFileDataOf(self)->root; }
uint8_t* chunkAt(StateFileData* d, size_t offset) { return static_cast<uint8_t*>(d->chunk.MemPtr()) + offset; }

// ---- reports ----

ModuleData* execution() { return FromWord<ModuleData*>(Lookup("DExc"_fc)); }

template <class... A>
void report(int cls, uint32_t key, A... words) {
  ModuleData* x = execution();
  if (!x) return;
  const TString text = LoadKString(kStateFileTextGroup, key);
  x->send("EnEf"_fc, cls, &text, words...);
}

// A failure that ends the run: reported (class 3) with its code, the execution stopped.
int stopRun(uint32_t key, int code) {
  report(kClassRun, key, intptr_t(code));
  if (ModuleData* x = execution()) x->send("ExSt"_fc, code);
  return code;
}

void progress(const TString& name) {
  if (ModuleData* x = execution()) x->send("EnPb"_fc, &name);
}

// The path of an item: its folder for a folder item, else its name in its folder.
TString itemPath(const PcFsItem& item) {
  if (item.flags & kPcItemFolder) return Text(item.folder.Path());
  hostio::TPCFileLoc loc;
  loc.Set(&item.folder, &item.name);
  return Text(loc.Path());
}

// ---- the folder list ----

// Reads the folder list back from 'SDRL' (empty when the file has none) unless it
// was read since the file was created or opened: 0, or the store's code; -802
// when it does not match the folder records.
int readFolderList(ModuleData* self) {
  StateFileData* d = sd(self);
  if (d->listRead) return 0;
  d->folders.SetSize(0);
  d->folderAt.clear();
  ModuleData* st = storeOf(self);
  if (!st) return kAlmoNotInstalled;
  const int32_t root = rootOf(self);
  const intptr_t size = st->send("TSBz"_fc, root, kStateKeyFolderList);
  if (size >= 0) {
    if (size % 4) return kAlmoDamaged;
    TMemory m;
    if (intptr_t r = st->send("TSBT"_fc, root, kStateKeyFolderList, &m)) return int(r);
    const auto* p = static_cast<const uint8_t*>(m.MemPtr());
    for (intptr_t at = 0; at < size; at += 4) {
      const int32_t folder = int32_t(GetLE32(p + at));
      d->folderAt.emplace(folder, d->folders.Count());
      d->folders.Add(folder);
    }
    if (d->folders.Count() != size / 4) return kNoMemory;
  } else if (size != kAlmoNoKey) {
    return int(size);
  }
  if (st->send("TSLC"_fc, root, kStateKeyFolders) != d->folders.Count()) return kAlmoDamaged;
  d->listRead = true;
  return 0;
}

// 'SFiC' / 'SFiO': a new file's folder list is read at its first pass.
template <uint32_t Sel>
intptr_t stfiOpen(ModuleData* self, const TFileLoc* loc) {
  StateFileData* d = sd(self);
  d->listRead = false;
  d->folders.SetSize(0);
  d->folderAt.clear();
  return gStateFileClass->pass(Sel, loc);
}

// ---- chunks ----

intptr_t stfiStartChunk(ModuleData* self, int32_t folder, ModuleData* volume) {
  StateFileData* d = sd(self);
  d->volume = volume;
  d->folder = folder;
  d->folderRecord = 0;
  ModuleData* st = storeOf(self);
  if (!st) return stopRun("CtIC"_fc, kAlmoNotInstalled);
  if (int r = readFolderList(self)) return stopRun("CtIC"_fc, r);
  const int32_t root = rootOf(self);
  const auto known = d->folderAt.find(folder);
  const int32_t at = known == d->folderAt.end() ? -1 : known->second;
  int32_t record = 0;
  if (at < 0) {
    // The folder's record goes at the position its reference takes in the list.
    const int32_t n = d->folders.Count();
    if (st->send("TSLC"_fc, root, kStateKeyFolders) != n) return stopRun("CtIC"_fc, kAlmoDamaged);
    record = int32_t(st->send("TSDN"_fc, kStateKeyFolders, 0, root));
    if (record <= 0) return stopRun("CtIC"_fc, record < 0 ? record : kAlmoDamaged);
    st->send("TSLA"_fc, root, kStateKeyFolders, record);
    if (st->send("TSLC"_fc, root, kStateKeyFolders) != n + 1) return stopRun("CtIC"_fc, kAlmoDamaged);
    if (d->folders.Add(folder) != 0) return stopRun("NMSI"_fc, kNoMemory);
    d->folderAt.emplace(folder, n);
  } else {
    record = int32_t(st->send("TSLE"_fc, root, kStateKeyFolders, at));
    if (record <= 0) return stopRun("CtIC"_fc, kAlmoDamaged);
  }
  d->folderRecord = record;
  d->record = kNoRecord;
  if (d->chunk.GetSize() != kStateChunkSize && !d->chunk.SetSize(kStateChunkSize)) {
    d->end = d->write = 0;
    return stopRun("NMSI"_fc, kNoMemory);
  }
  d->write = 0;
  d->end = kStateChunkSize;
  d->error = 0;
  return 0;
}

intptr_t stfiEndChunk(ModuleData* self) {
  StateFileData* d = sd(self);
  const int32_t record = d->folderRecord;
  d->folderRecord = 0;
  d->folder = 0;
  if (!record) return 0;
  if (!d->end) return kNoMemory;
  // A record never ended is not kept: its length would still read 0.
  if (d->record != kNoRecord) d->write = d->record;
  d->record = kNoRecord;
  const size_t used = d->write;
  d->end = d->write = 0;
  if (!used) return 0;  // nothing to keep
  // The chunk is stored as long as its used part; its memory stays for the next.
  TMemory stored;
  if (!stored.SetSize(used)) return stopRun("CtIC"_fc, kNoMemory);
  std::memcpy(stored.MemPtr(), d->chunk.MemPtr(), used);
  ModuleData* st = storeOf(self);
  int count = 0;
  st->send("TSVG"_fc, record, kStateKeyChunkCount, &count);
  const uint32_t key = StateChunkKey(uint32_t(count) + 1);
  if (!key) return stopRun("CtIC"_fc, kErrBadArgument);
  int r = int(st->send("TSRW"_fc, record, key, &stored, 0));
  if (r == 0) r = int(st->send("TSVS"_fc, record, kStateKeyChunkCount, count + 1));
  if (r) return stopRun("CtIC"_fc, r);
  return 0;
}

void putHeader(StateFileData* d, size_t at, int32_t reference, uint32_t kind) {
  uint8_t* p = chunkAt(d, at);
  std::memset(p, 0, kStateRecordHeader);
  _initpersist(p, kStateRecordTag, kRecordVersion, kRecordVersion);
  PutLE64(p + kRecLength, 0);
  PutLE32(p + kRecReference, uint32_t(reference));
  PutLE32(p + kRecKind, kind);
}

// Ends the chunk and opens the next for the same folder. A current record that
// fills the chunk from its start goes on in a 'Cont' record; one that began later
// moves whole into the next chunk. 0 or the code.
int stfiDoStartNewChunk(ModuleData* self) {
  StateFileData* d = sd(self);
  const size_t record = d->record;
  const bool split = record == 0;
  int32_t reference = 0;
  TMemory moved;
  size_t movedSize = 0;
  if (record != kNoRecord) {
    reference = int32_t(GetLE32(chunkAt(d, record) + kRecReference));
    if (split) {
      PutLE64(chunkAt(d, record) + kRecLength, d->write - record);
    } else {
      movedSize = d->write - record;
      if (!moved.SetSize(movedSize)) {
        DebugLogf(kLogVols5, "stfiDoStartNewChunk: can't allocate memory, %E", intptr_t(kNoMemory));
        return stopRun("CtIC"_fc, kNoMemory);
      }
      std::memcpy(moved.MemPtr(), chunkAt(d, record), movedSize);
      d->write = record;
    }
  }
  const int32_t folder = d->folder;
  ModuleData* volume = d->volume;
  d->record = kNoRecord;  // ended or moved above
  if (int r = int(self->send("SFEC"_fc))) return r;
  if (int r = int(self->send("SFSC"_fc, folder, volume))) return r;
  if (split) {
    putHeader(d, 0, reference, kStateRecordCont);
    d->record = 0;
    d->write = kStateRecordHeader;
  } else if (record != kNoRecord) {
    d->record = d->write;
    std::memcpy(chunkAt(d, d->write), moved.MemPtr(), movedSize);
    d->write += movedSize;
  }
  return 0;
}

// Makes room for n bytes in the chunk and appends data when given: 0 or the code.
int stfiDoAddToChunk(ModuleData* self, size_t n, const void* data) {
  StateFileData* d = sd(self);
  if (d->error) return d->error;
  if (!d->end) return kNoMemory;
  // A record moved whole may leave too little room: it then fills the next chunk.
  for (int tries = 0; d->end - d->write < n; ++tries) {
    if (tries == 3 || n > kStateChunkSize - kStateRecordHeader) return kErrBadArgument;
    if (int r = stfiDoStartNewChunk(self)) return r;
  }
  if (data) std::memcpy(chunkAt(d, d->write), data, n);
  d->write += n;
  return 0;
}

// ---- an item ----

intptr_t stfiReadBegin(ModuleData* self, PcFsItem* item, const hostio::VPcFsNodeInfo* info) {
  StateFileData* d = sd(self);
  if (d->record != kNoRecord) {
    if (int32_t(GetLE32(chunkAt(d, d->record) + kRecReference)) == item->item) return 0;  // resumed
    d->write = d->record;  // never ended: dropped
    d->record = kNoRecord;
  }
  d->path = itemPath(*item);
  d->told = false;
  if (!info) return 0;
  d->error = 0;
  if (int r = stfiDoAddToChunk(self, kStateRecordHeader, nullptr)) {
    d->error = r;
    return r;
  }
  d->record = d->write - kStateRecordHeader;
  putHeader(d, d->record, item->item, kStateRecordStart);
  d->parser.Reset();
  d->copy.Reset();
  return 0;
}

intptr_t stfiReadAvail(ModuleData* self, PcFsItem*, uint64_t count) {
  StateFileData* d = sd(self);
  if (d->record == kNoRecord || d->error) {
    int32_t none = 0;
    if (d->volume) d->volume->send("VFDa"_fc, nullptr, &none);
    return 0;
  }
  constexpr uint64_t kAll = uint64_t(1) << 31;
  for (uint64_t left = count; left > 0;) {
    if (d->write == d->end) {
      if (int r = stfiDoStartNewChunk(self)) {
        d->error = r;
        break;
      }
    }
    const size_t room = d->end - d->write;
    const int32_t ask = int32_t(left >= kAll ? room : std::min<uint64_t>(room, left));
    int32_t got = ask;
    if (int r = int(d->volume->send("VFDa"_fc, chunkAt(d, d->write), &got))) {
      d->error = r;
      break;
    }
    got = std::clamp(got, 0, ask);
    d->write += size_t(got);
    if (left < kAll) left -= uint64_t(got);
    if (got < ask) break;
  }
  return 0;
}

intptr_t stfiReadEnd(ModuleData* self, PcFsItem* item) {
  StateFileData* d = sd(self);
  const int code = d->error ? d->error : item->result;
  if (code) {
    if (!d->told) report(kClassItem, "CRSe"_fc, &d->path, intptr_t(code));
    d->told = false;
    if (d->tree && item->item) d->tree->send("Tsfg"_fc, item->item, kNodeReadFailed, 0);
    if (d->record != kNoRecord) d->write = d->record;
  } else if (d->record != kNoRecord) {
    PutLE64(chunkAt(d, d->record) + kRecLength, d->write - d->record);
  }
  d->record = kNoRecord;
  d->error = 0;
  return hostio::FileFatal(item->result) ? item->result : 0;
}

intptr_t stfiParseStream(ModuleData* self, uint32_t low, uint32_t high, const uint8_t* data, uint32_t length) {
  StateFileData* d = sd(self);
  if (d->error) return d->error;
  if (d->record == kNoRecord || !data) return 0;
  uint64_t offset = low | uint64_t(high) << 32;
  const uint64_t parsed = d->parser.position;
  if (offset + length <= parsed) return 0;
  if (offset > parsed) {
    d->error = kGap;
    d->told = true;
    report(kClassItem, "CRSe"_fc, &d->path, intptr_t(kGap));
    return kGap;
  }
  data += parsed - offset;
  length -= uint32_t(parsed - offset);
  offset = parsed;
  hostio::BackupCopyData& copy = d->copy;
  while (length > 0) {
    copy.input = data;
    copy.inputLength = length;
    copy.choice = -1;
    copy.filter = 0;
    copy.restartAt = offset;
    copy.output = static_cast<unsigned char*>(d->copyBuffer.MemPtr());
    copy.outputSize = uint32_t(d->copyBuffer.GetSize());
    unsigned taken = 0;
    int r = hostio::BackupCopyStreams(&copy, &d->parser, &taken);
    if (!r && copy.outputFilled) r = stfiDoAddToChunk(self, copy.outputFilled, copy.output);
    if (!r && !taken && !copy.outputFilled) r = hostio::kStreamDamaged;  // no progress
    if (r) {
      d->error = r;
      return r;
    }
    data += taken;
    length -= taken;
    offset += taken;
  }
  return 0;
}

// ---- the pass of its own ----

// Hands node ref of the tree to the volume for its security: 0 or the volume's code.
int stfiDoBackupOne(ModuleData* self, int32_t ref) {
  StateFileData* d = sd(self);
  TreeNodeInfo& node = *d->node;
  if (int r = int(d->tree->send("Tfet"_fc, ref, &node))) return r;
  if (ref < 0 || ++d->unnamed >= kFilesPerName) {
    progress(node.name);
    d->unnamed = 0;
  }
  PcFsItem item;
  item.item = ref;
  item.position = 0;
  if (ref < 0) {
    item.flags = kPcItemFolder;
    item.folder = PcStageFolder(d->tree, ref);
    item.name = TPCString(u".");
  } else {
    item.flags = kPcItemSecurityOnly;
    item.name = PcText(node.name);
    item.folder = PcStageFolder(d->tree, int32_t(node.words[3]));
    item.size = node.file ? node.file->size : 0;
  }
  for (int idle = 0; d->volume->send("VFFi"_fc, &item) != 0;) {
    const int r = int(d->volume->send("VFPo"_fc));
    if (r == 1) {
      idle = 0;
      Thread()->Yield(0);
    } else if (r != 0 || ++idle > kMaxIdlePolls) {
      const int code = r ? r : kErrBusy;
      DebugLogf(kLogVols5, "stfiDoBackupOne: operation terminated, %E", intptr_t(code));
      return code;
    }
  }
  return 0;
}

// Whether a file's security is fetched: not failed before, and not taken whole by
// the backup (a duplicate: taken).
bool passes(uint32_t flags, bool second) {
  if (flags & kNodeReadFailed) return false;
  return second ? (flags & kNodeTaken) != 0 : (flags & (kNodeSelected | kNodeRecorded)) != (kNodeSelected | kNodeRecorded);
}

intptr_t stfiBackup(ModuleData* self, ModuleData* volume, ModuleData* tree, intptr_t second) {
  StateFileData* d = sd(self);
  if (!volume || !tree) return kErrBadArgument;
  if (int r = readFolderList(self)) {
    report(kClassRun, "EnEr"_fc, intptr_t(r));
    return r;
  }
  if (int r = int(volume->send("VFet"_fc, self))) {
    DebugLogf(kLogVols5, "stfiBackup: can't start fetching, %E", intptr_t(r));
    report(kClassRun, "EnEr"_fc, intptr_t(r));
    return r;
  }
  d->volume = volume;
  d->tree = tree;
  d->node.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  int r = d->node ? 0 : kNoMemory;
  const uint32_t folders = uint32_t(tree->send("Tact"_fc));
  for (uint32_t i = 0; i < folders && r == 0; ++i) {
    const int32_t folder = int32_t(tree->send("Taen"_fc, i));
    if (!folder) break;
    if ((r = int(self->send("SFSC"_fc, folder, volume))) != 0) break;
    r = stfiDoBackupOne(self, folder);
    for (uint32_t j = 0; r == 0; ++j) {
      const int32_t file = int32_t(tree->send("Tfen"_fc, folder, j));
      if (!file) break;
      if (passes(uint32_t(tree->send("Tgfg"_fc, file)), second != 0)) r = stfiDoBackupOne(self, file);
    }
    if (r == 0) {
      while ((r = int(volume->send("VFPo"_fc))) == 1) Thread()->Yield(0);
    }
    const int ended = int(self->send("SFEC"_fc));
    if (r == 0) r = ended;
  }
  d->node.reset();
  if (r) report(kClassRun, "EnEr"_fc, intptr_t(r));
  // The first failure stands: the end of the fetch does not make it a success.
  const int ended = int(volume->send("VFet"_fc, nullptr));
  if (r == 0) r = ended;
  d->tree = nullptr;
  progress(TString());
  return r;
}

// ---- restore ----

// The value of key in dict or the nearest parent that has it: false when none has.
bool defined(const TDict* dict, intptr_t key, intptr_t* value) {
  for (; dict; dict = dict->GetParent())
    if (dict->LookupOwn(key, value)) return true;
  return false;
}

// Fills the item and its information for node ref of the restore tree in folder
// (a place on the destination volume): a folder's own item, or a file's security.
// *asRecorded: a file taken as it is whose destination node has the size, last
// write time and attributes the item would be given.
int stfiBuildFileDataInfo(ModuleData* self, int32_t ref, const TPCFolderLoc& folder, bool* asRecorded) {
  StateFileData* d = sd(self);
  const StateData* q = d->request;
  TreeNodeInfo& node = *d->node;
  if (int r = int(q->sourceTree->send("Tfet"_fc, ref, &node))) return r;
  PcFsItem& item = d->item;
  item = PcFsItem();
  item.item = ref;
  item.folder = folder;
  hostio::VPcFsNodeInfo& info = d->info.file.m_info;
  d->info = PcFsNode();
  // A PC tree's records carry both parts: a folder's times are its folder part's.
  const PcNodeTimes times = ref < 0 ? (node.dir ? static_cast<const VFatDirInfo*>(node.dir)->times : PcNodeTimes{})
                                    : (node.file ? static_cast<const VFatFileInfo*>(node.file)->times : PcNodeTimes{});
  info.m_attributes = node.words[1];
  info.m_created = times.creation;
  info.m_modified = times.lastWrite;
  info.m_accessed = times.lastAccess;
  *asRecorded = false;
  if (ref < 0) {
    item.flags = kPcItemFolder;
    item.name = TPCString(u".");
  } else {
    item.flags = kPcItemSecurityOnly;
    TString name = node.name;
    // A file the restore wrote under another name has that name in the destination tree.
    intptr_t there = 0;
    const bool placed = q->destinationTree && d->destinationNode && defined(q->dictionary, ref, &there) &&
                        there > 0 &&
                        q->destinationTree->send("Tfet"_fc, int32_t(there), d->destinationNode.get()) == 0;
    if (placed) name = d->destinationNode->name;
    item.name = PcText(name);
    item.size = node.file ? node.file->size : 0;
    info.m_size1 = info.m_size2 = item.size;
    if (q->requestValue) info.m_modified = q->date.ToFileTime();
    const TreeNodeInfo* dest = placed ? d->destinationNode.get() : nullptr;
    *asRecorded = dest && dest->file && (uint32_t(q->sourceTree->send("Tgfg"_fc, ref)) & kNodeTaken) &&
                  dest->file->size == item.size && dest->words[1] == node.words[1] &&
                  static_cast<const VFatFileInfo*>(dest->file)->times.lastWrite == info.m_modified;
  }
  info.m_name = item.name;
  info.m_parFolder = folder;
  return 0;
}

// Restores the records of folder (of the restore tree) placed at destination (a node
// of the destination tree) through the volume's open dump: 0, or the failure that
// ends the restore.
int stfiRestoreFolder(ModuleData* self, int32_t folder, int32_t destination) {
  StateFileData* d = sd(self);
  const StateData* q = d->request;
  ModuleData* tree = q->sourceTree;
  ModuleData* volume = q->destination;
  ModuleData* st = storeOf(self);
  const TPCFolderLoc place =
      q->destinationTree ? PcStageFolder(q->destinationTree, destination) : PcStageFolder(tree, folder);
  d->path = Text(place.Path());
  // The files the restore wrote: those that kept their mark.
  std::vector<int32_t> files;
  for (uint32_t j = 0;; ++j) {
    const int32_t file = int32_t(tree->send("Tfen"_fc, folder, j));
    if (!file) break;
    if (uint32_t(tree->send("Tgfg"_fc, file)) & kNodeSelected) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  const auto known = d->folderAt.find(folder);
  const int32_t at = known == d->folderAt.end() ? -1 : known->second;
  const int32_t record = at < 0 ? 0 : int32_t(st->send("TSLE"_fc, rootOf(self), kStateKeyFolders, at));
  if (record <= 0) {
    report(kClassWarning, "NSIF"_fc, &d->path, intptr_t(-1));
    return 0;
  }
  int count = 0;
  st->send("TSVG"_fc, record, kStateKeyChunkCount, &count);
  bool open = false;
  uint64_t offset = 0;
  int result = 0;
  // Closes the open item: false when the close ends the restore.
  auto close = [&] {
    if (!open) return true;
    open = false;
    if (int r = int(volume->send("VDCl"_fc, &d->item))) {
      report(kClassRun, "WrEr"_fc, intptr_t(r));
      result = r;
    }
    return result == 0;
  };
  for (int k = 1; k <= count && result == 0; ++k) {
    TMemory* raw = nullptr;
    const int r = int(st->send("TSRR"_fc, record, StateChunkKey(uint32_t(k)), &raw, 1));
    const std::unique_ptr<TMemory> chunk(raw);
    if (r || !chunk) {
      report(kClassWarning, "NSIF"_fc, &d->path, intptr_t(r ? r : kAlmoDamaged));
      // An item cut by the lost chunk is not written on with what follows.
      close();
      continue;
    }
    const auto* p = static_cast<const uint8_t*>(chunk->MemPtr());
    const size_t size = chunk->GetSize();
    for (size_t pos = 0; pos < size && result == 0;) {
      const uint8_t* h = p + pos;
      int bad = size - pos < kStateRecordHeader ? kErrStoreShort
                                                : _checkpersist(h, kStateRecordTag, kRecordVersion, kRecordVersion);
      const uint64_t length = bad ? 0 : GetLE64(h + kRecLength);
      const uint32_t kind = bad ? 0 : GetLE32(h + kRecKind);
      if (!bad && (length < kStateRecordHeader || length > size - pos ||
                   (kind != kStateRecordStart && kind != kStateRecordCont)))
        bad = kErrCorrupt;
      if (bad) {
        report(kClassItem, "InHd"_fc, &d->path, intptr_t(bad));
        result = bad;
        break;
      }
      pos += size_t(length);
      const int32_t ref = int32_t(GetLE32(h + kRecReference));
      const bool chosen = ref == folder ? !q->flat : std::binary_search(files.begin(), files.end(), ref);
      if (!chosen) continue;
      if (!open || ref != d->item.item || kind == kStateRecordStart) {
        if (!close()) break;
        // The rest of an item whose start was not read is no stream to write.
        if (kind != kStateRecordStart) continue;
        bool asRecorded = false;
        if (int e = stfiBuildFileDataInfo(self, ref, place, &asRecorded)) {
          report(kClassItem, "CWSe"_fc, &d->path, intptr_t(e));
          continue;
        }
        // A file the run took as it is, whose security on the volume is already this
        // record's, is left alone. Only a record that can have no continuation is
        // compared: one that began its chunk and ends it may go on in the next.
        const bool whole = h != p || pos != size;
        if (asRecorded && whole &&
            volume->send("VDSs"_fc, &d->item, h + kStateRecordHeader, uint32_t(length - kStateRecordHeader),
                         uint32_t(d->info.file.m_info.m_attributes)) == 1)
          continue;
        progress(Text(d->item.name));
        if (int e = int(volume->send("VDRt"_fc, &d->item, &d->info))) {
          report(kClassRun, "WrEr"_fc, intptr_t(e));
          result = e;
          break;
        }
        open = true;
        offset = 0;
      }
      const uint32_t bytes = uint32_t(length - kStateRecordHeader);
      if (!bytes) continue;
      d->item.position = offset;
      if (int e = int(volume->send("VDDa"_fc, &d->item, h + kStateRecordHeader, int32_t(bytes)))) {
        report(kClassRun, "WrEr"_fc, intptr_t(e));
        result = e;
        break;
      }
      offset += bytes;
    }
  }
  if (result == 0) close();
  return result;
}

intptr_t stfiRestore(ModuleData* self, const StateData* q) {
  StateFileData* d = sd(self);
  if (!q || !q->sourceTree || !q->destination) return kErrBadArgument;
  if (!storeOf(self)) return kAlmoNotInstalled;
  d->request = q;
  d->node.reset(FromWord<TreeNodeInfo*>(q->sourceTree->send("TnAl"_fc)));
  if (q->destinationTree) d->destinationNode.reset(FromWord<TreeNodeInfo*>(q->destinationTree->send("TnAl"_fc)));
  int result = d->node ? readFolderList(self) : kNoMemory;
  if (result) report(kClassRun, "WrEr"_fc, intptr_t(result));
  const uint32_t folders = result ? 0 : uint32_t(q->sourceTree->send("Tact"_fc));
  // One dump serves every folder: it is opened at the first folder placed.
  bool dumping = false;
  for (uint32_t i = 0; i < folders && result == 0; ++i) {
    const int32_t folder = int32_t(q->sourceTree->send("Taen"_fc, i));
    intptr_t destination = 0;
    // The folders chosen are those the restore placed.
    if (!folder || !defined(q->dictionary, folder, &destination)) continue;
    if (!dumping) {
      if ((result = int(q->destination->send("VDmp"_fc, self, 0))) != 0) {
        report(kClassRun, "WrEr"_fc, intptr_t(result));
        break;
      }
      dumping = true;
    }
    result = stfiRestoreFolder(self, folder, int32_t(destination));
  }
  if (dumping) q->destination->send("VDmp"_fc, nullptr, 1);
  progress(TString());
  d->node.reset();
  d->destinationNode.reset();
  d->request = nullptr;
  return result;
}

intptr_t stfiFileResult(ModuleData*, PcFsItem* item, const TString*) {
  if (!item->result && !item->state) return 0;
  const TString path = itemPath(*item);
  report(kClassItem, "CWSe"_fc, &path, intptr_t(item->result ? item->result : kIncomplete));
  return 0;
}

// ---- life ----

intptr_t stfiSave(ModuleData* self, intptr_t stop) {
  StateFileData* d = sd(self);
  if (ModuleData* st = storeOf(self); st && !SnapFileDataOf(self)->error) {
    std::vector<uint8_t> list(size_t(d->folders.Count()) * 4);
    for (int32_t i = 0; i < d->folders.Count(); ++i) PutLE32(list.data() + 4 * i, uint32_t(d->folders.Enum(i)));
    if (int r = int(st->send("TSBW"_fc, rootOf(self), kStateKeyFolderList, list.data(), int(list.size())))) {
      report(kClassRun, "CtIC"_fc, intptr_t(r));
      if (stop)
        if (ModuleData* x = execution()) x->send("ExSt"_fc, r);
      return r;
    }
  }
  return gStateFileClass->pass("SFiS"_fc, stop);
}

intptr_t stfiSetup(ModuleData* self) {
  StateFileData* d = new (sd(self)) StateFileData();
  SliceState(self, gStateFileClass) = kSliceSetUp;
  if (intptr_t r = gStateFileClass->pass("Setu"_fc)) return r;
  return d->copyBuffer.SetSize(kCopyBufferSize) ? 0 : kNoMemory;
}

intptr_t stfiDispose(ModuleData* self) {
  if (SliceState(self, gStateFileClass) == kSliceSetUp) {
    sd(self)->~StateFileData();
    SliceState(self, gStateFileClass) |= kSliceTornDown;
  }
  return gStateFileClass->pass("Dspo"_fc);
}

void StateFileClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<stfiSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stfiDispose>);
  ModDefine(cls, "SFiC"_fc, Hnd<stfiOpen<"SFiC"_fc>>);
  ModDefine(cls, "SFiO"_fc, Hnd<stfiOpen<"SFiO"_fc>>);
  ModDefine(cls, "SFiS"_fc, Hnd<stfiSave>);
  ModDefine(cls, "SFSC"_fc, Hnd<stfiStartChunk>);
  ModDefine(cls, "SFEC"_fc, Hnd<stfiEndChunk>);
  ModDefine(cls, "VRdB"_fc, Hnd<stfiReadBegin>);
  ModDefine(cls, "VRdA"_fc, Hnd<stfiReadAvail>);
  ModDefine(cls, "VRdE"_fc, Hnd<stfiReadEnd>);
  ModDefine(cls, "SFPS"_fc, Hnd<stfiParseStream>);
  ModDefine(cls, "SFBa"_fc, Hnd<stfiBackup>);
  ModDefine(cls, "SFRe"_fc, Hnd<stfiRestore>);
  ModDefine(cls, "VDFR"_fc, Hnd<stfiFileResult>);
}

void StateFileBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kStateFileSig, 0, sizeof(StateFileData), StateFileClassBuild, &gStateFileClass);
}

ModuleData* gStateFileBoot = MakeBoot(kSnapFileSig, StateFileBootProc);

}  // namespace
