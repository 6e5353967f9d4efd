// '@VLC': the dump of a local volume. In write mode (restore, retrieve) each
// file item is prepared ('VDRt'), written piece by piece ('VDDa') and finished
// ('VDCl'); in compare mode (verify) it is prepared with 'VDEq' and its pieces
// are compared with the file on disk. Every item ends in one 'VDFR' report to
// the consumer. Files stored once are copied to their other places ('VuFi').
// A new file is written under a temporary name in its folder (".kestrum-part-N"),
// gets its times through its open handle, takes its name only when complete, then
// its attributes; a failed one is deleted, so no file is ever left partly written under its name. A
// replaced file is written unnamed and named over the old one only when
// complete, so a failed or killed restore leaves the old file as it was.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "hostio/encrypt.h"
#include "hostio/errmap.h"
#include "hostio/runtime.h"
#include "spine/debuglog.h"
#include "spine/dork.h"
#include "spine/threads.h"
#include "windisk/pcvlocint.h"
#include "windisk/textformat.h"
#include "windows/winfiles.h"

using hostio::BackupCopyData;
using hostio::BackupReadData;
using hostio::StreamParseData;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::VPcFsFileInfo;
using hostio::VPcFsNodeInfo;

namespace {

constexpr unsigned kLogVols5 = 0x605;
constexpr unsigned kAttrReadOnly = 0x1, kAttrDirectory = 0x10, kAttrReparse = 0x400, kAttrEncrypted = 0x4000;
// Backup-write access: read and write; with change owner and permissions;
// an encrypted file's security without its data.
constexpr unsigned kAccessData = 0x3, kAccessFull = 0xF, kAccessEncryptedMeta = 0x2AC;
// Owner and access rights alone: a link's or a special file's security, which has no data to open.
constexpr unsigned kAccessSecurity = 0xC;
constexpr int kNoMemory = -625, kIncomplete = -2350, kNothingToCompare = -1114;
constexpr int kCancelled = -1201, kInUse = -1020, kExists = -1023, kNotFound = -1101;
// The current item of a root-folder item, whose id is 0.
constexpr int32_t kRootItemOpen = INT32_MIN;
// Replace actions of an item, and the choices of the action question.
enum Choice { kRename = 1, kKeep = 2, kReplace = 3, kAskName = 4, kAskAction = 5 };

bool CompareMode(const VLocData* d) { return d->compareBuffer.GetSize() != 0; }
bool FolderOrSecurity(const PcFsItem& item) { return item.flags & (kPcItemFolder | kPcItemSecurityOnly); }
void* Handler(const VLocData* d) { return CompareMode(d) ? d->readState.handler : d->writeState.handler; }

// True when one of the program's own open files (a catalog being written, say) is loc.
bool HeldByProgram(const TPCFileLoc& loc) {
  std::string path;
  DWORD err = 0;
  if (!WinPathToLinux(loc.Path().Data(), &path, &err)) return false;
  const TFileLoc file(TString::FromUtf8(path));
  return DorkFind(&file) != nullptr;
}

// The item's report to the consumer; a fatal result freezes the dump. The dump's fatal result.
int Report(VLocData* d, PcFsItem* item) {
  d->currentItem = 0;
  if (d->consumer) {
    const TString name = Text(item->name);
    d->consumer->send("VDFR"_fc, item, &name);
  }
  if (hostio::FileFatal(item->result)) d->dumpFatal = item->result;
  return d->dumpFatal;
}

// Deletes the dump's file written under a temporary name (closed).
void DropTemporary(VLocData* d) {
  if (!d->dumpTemporary) return;
  TPCFileLoc temporary;
  d->dumpFile.GetFileLoc(&temporary);
  temporary.Delete(1);
  d->dumpTemporary = 0;
}

// Closes the dump's file (an unnamed replacement is dropped with it, and a file under
// a temporary name too unless keepTemporary): 0, the close's error, or -2350 for a
// write that ended before its stream did.
int CloseDumpFile(VLocData* d, bool keepTemporary = false) {
  int r = 0;
  if (CompareMode(d)) {
    if (d->dumpFile.BackupIsOpen(d->readState.handler)) r = d->dumpFile.BackupReadClose(d->readState.handler);
    d->readState.DoneFile();
    d->parsers[2].Reset();
    d->parsers[0].Reset();
    d->copyState.DoneFile();
  } else {
    if (d->dumpFile.BackupIsOpen(d->writeState.handler)) {
      r = d->dumpFile.BackupWriteClose(d->writeState.handler);
      // A file under a temporary name or a security item is open before its first
      // piece: none came, none is missing.
      if (!r && !d->writeState.endReached && (d->dumpPosition || !(d->dumpTemporary || d->dumpSecurity)))
        r = kIncomplete;
    }
    d->dumpSecurity = 0;
    d->writeState.DoneFile();
    if (!keepTemporary) DropTemporary(d);
  }
  d->parsers[1].Reset();
  return r;
}

// The access an item is written with. A folder or security item's target has its
// attributes read first; clear also clears them (the finish sets them again).
unsigned WriteAccess(const PcFsItem& item, TPCFileLoc* target, bool clear) {
  unsigned access = (item.flags & (kPcItemDataOnly | kPcItemMacStreams | kPcItemNoSecurity)) ? kAccessData
                                                                                              : kAccessFull;
  if (FolderOrSecurity(item)) {
    unsigned attributes = 0;
    target->GetAttributes(&attributes);
    const bool file = !(attributes & kAttrDirectory);
    access = (attributes & kAttrEncrypted) && file ? kAccessEncryptedMeta
             : (attributes & kAttrReparse) && file && (item.flags & kPcItemSecurityOnly) ? kAccessSecurity
                                                                                          : kAccessFull;
  }
  if (clear) target->SetAttributes(0);
  return access;
}

// The stream choice of an item's flags; 0x80 counts as no security.
int ChoiceOf(uint32_t flags) {
  BackupReadData scratch;
  VLocReadMode(&scratch, flags, kPcItemNoSecurityWrite);
  return scratch.choice;
}

// Opens a new unnamed file in the item's folder to replace its file, under a
// free placeholder name; 0 or the open's error.
int OpenReplacement(VLocData* d, const PcFsItem& item, unsigned access) {
  int r = kExists;
  for (int n = 0; n < 100 && r == kExists; ++n) {
    const std::string digits = n ? "-" + std::to_string(n) : "";
    const TPCString name((u".kestrum-restore" + std::u16string(digits.begin(), digits.end())).c_str());
    TPCFileLoc place;
    place.Set(&item.folder, &name);
    d->dumpFile.Set(&place);
    r = d->dumpFile.BackupWriteOpenUnnamed(access, nullptr);
  }
  return r;
}

// Creates the item's new file in its folder under a free temporary name, one that no
// user's file takes from it (made only where the name is free), told by its prefix;
// 0 or the create's error.
int OpenTemporary(VLocData* d, const PcFsItem& item, unsigned access) {
  static std::atomic<unsigned> next{0};
  int r = kExists;
  for (int n = 0; n < 1000 && r == kExists; ++n) {
    const std::string digits = std::to_string(next++);
    const TPCString name((u".kestrum-part-" + std::u16string(digits.begin(), digits.end())).c_str());
    TPCFileLoc place;
    place.Set(&item.folder, &name);
    d->dumpFile.Set(&place);
    r = d->dumpFile.BackupWriteOpen(access, 0, nullptr);
  }
  return r;
}

// Names a complete unnamed replacement over the item's file (read-only cleared
// for the step and given back when it fails); 0 when there is none.
int PutReplacementInPlace(VLocData* d, const PcFsItem& item) {
  if (CompareMode(d) || d->dumpTemporary || !d->dumpFile.BackupIsOpen(d->writeState.handler) ||
      !d->writeState.endReached)
    return 0;
  TPCFileLoc target, at;
  VLocItemLoc(item, &target);
  d->dumpFile.GetFileLoc(&at);
  if (at.Identical(target)) return 0;
  unsigned attributes = 0;
  const bool readOnly = !target.GetAttributes(&attributes) && (attributes & kAttrReadOnly);
  if (readOnly) target.SetAttributes(attributes & ~kAttrReadOnly);
  const int r = d->dumpFile.NameInPlace(&target);
  if (r && readOnly) target.SetAttributes(attributes);
  return r;
}

// ---- Open and close ----

void EndDump(VLocData* d) {
  CloseDumpFile(d);
  d->dumpBuffer.SetSize(0);
  d->dumpBufferSize = 0;
  d->compareBuffer.SetSize(0);
  d->halfSize = d->secondHalfSize = 0;
  d->diskHalf = d->archiveHalf = nullptr;
  if (d->encHandler) hostio::WinDiskBackupEnd(d->encHandler);
  d->encHandler = nullptr;
  d->readState.handler = d->writeState.handler = nullptr;
  d->currentItem = 0;
  d->consumer = nullptr;
}

intptr_t vlocDump(ModuleData* self, ModuleData* consumer, int32_t compare) {
  VLocData* d = VLocOf(self);
  EndDump(d);
  if (!consumer) return 0;
  if (!VLocValid(d)) return -1102;
  if (int r = hostio::WinDiskBackupStart(&d->encHandler)) return r;
  if (compare) {
    const uint32_t size = VLocAllocBuffer(&d->compareBuffer, 16384, 131072, 1024);
    if (!size) {
      DebugLogf(kLogVols5, "vlocDump: not enough memory");
      EndDump(d);
      return kNoMemory;
    }
    d->halfSize = d->secondHalfSize = size / 2;
    d->diskHalf = static_cast<unsigned char*>(d->compareBuffer.MemPtr());
    d->archiveHalf = d->diskHalf + d->halfSize;
  }
  d->dumpBufferSize = VLocAllocBuffer(&d->dumpBuffer, 8192, 65536, 1024);
  if (!d->dumpBufferSize) {
    EndDump(d);
    return kNoMemory;
  }
  auto* buffer = static_cast<unsigned char*>(d->dumpBuffer.MemPtr());
  if (compare) {
    d->readState.handler = d->encHandler;
    d->readState.buffer = buffer;
    d->readState.bufferSize = d->dumpBufferSize;
    d->readState.DoneFile();
  } else {
    d->writeState.handler = d->encHandler;
    d->writeState.buffer = buffer;
    d->writeState.bufferSize = d->dumpBufferSize;
    d->writeState.DoneFile();
  }
  d->actionAnswer = 0;
  d->currentItem = 0;
  d->dumpFatal = 0;
  d->consumer = consumer;
  return 0;
}

// ---- Folders ----

int Utc(ModuleData* self) { return VLocUtc(VLocOf(self)); }
int MaxName(ModuleData* self) { return VTopOf(self)->maxNameLength; }
bool Exists(const TPCFolderLoc& folder) {
  unsigned attributes = 0;
  return folder.GetAttributes(&attributes) == 0;
}

intptr_t vlocDmpDFind(ModuleData* self, const TPCFolderLoc* folder, const TPCString* name, TPCFolderLoc* out) {
  if (!VLocValid(VLocOf(self))) return -1102;
  out->Set(folder, name);
  if (!Exists(*out)) out->Reset();
  return 0;
}

intptr_t vlocDmpDInfo(ModuleData* self, const TPCFolderLoc* folder, VPcFsNodeInfo* out) {
  if (!VLocValid(VLocOf(self))) return -1102;
  return folder->GetInfo(out, Utc(self));
}

intptr_t vlocDmpDNew(ModuleData* self, const TPCFolderLoc* folder, const TPCString* name, TPCFolderLoc* out) {
  if (!VLocValid(VLocOf(self))) return -1102;
  if (int r = out->Set(folder, name)) return r;  // a path past the limit
  const int r = out->Create(MaxName(self));
  if (r) out->Reset();
  return r;
}

intptr_t vlocDmpDReplace(ModuleData* self, const TPCFolderLoc* folder, const TPCString* name, TPCFolderLoc* out) {
  if (!VLocValid(VLocOf(self))) return -1102;
  if (int r = out->Set(folder, name)) return r;  // a path past the limit
  return Exists(*out) ? out->DirClear(nullptr, nullptr) : out->Create(MaxName(self));
}

intptr_t vlocDmpDUse(ModuleData* self, const TPCFolderLoc* folder, const TPCString* name, TPCFolderLoc* out,
                     int32_t* created) {
  if (!VLocValid(VLocOf(self))) return -1102;
  if (int r = out->Set(folder, name)) return r;  // a path past the limit
  unsigned attributes = 0;
  *created = out->GetAttributes(&attributes) != 0 || !(attributes & kAttrDirectory);
  return *created ? out->Create(MaxName(self)) : 0;
}

intptr_t vlocDmpDClear(ModuleData* self, TPCFolderLoc* folder) {
  if (!VLocValid(VLocOf(self))) return -1102;
  return folder->DirClear(nullptr, nullptr);
}

// Creation and modification times (no access time), then the attributes: the times' result.
template <class Loc>
int SetTimesAndAttributes(ModuleData* self, Loc* loc, const VPcFsNodeInfo& info) {
  const int r = loc->SetDate(&info.m_created, &info.m_modified, nullptr, Utc(self));
  loc->SetAttributes(info.m_attributes);
  return r;
}

intptr_t vlocDmpDSet(ModuleData* self, TPCFolderLoc* folder, const VPcFsNodeInfo* info) {
  if (!VLocValid(VLocOf(self))) return -1102;
  return SetTimesAndAttributes(self, folder, *info);
}

intptr_t vlocDmpFSet(ModuleData* self, const TPCFolderLoc* folder, const VPcFsFileInfo* info) {
  if (!VLocValid(VLocOf(self))) return -1102;
  TPCFileLoc file;
  file.Set(folder, &info->m_info.m_name);
  return SetTimesAndAttributes(self, &file, info->m_info);
}

// ---- Preparing an item ----

// What to do when the target exists: the item's date rule on the first clash,
// else the choice so far; an existing folder is always renamed around.
int Choose(const VLocData* d, const PcFsItem& item, const VPcFsNodeInfo& existing, bool firstClash, int choice) {
  if (existing.m_attributes & kAttrDirectory) return kRename;
  if (!firstClash) return choice;
  const uint64_t incoming = d->dumpInfo.m_info.m_modified;
  if (item.dateRule == 2) return incoming >= existing.m_modified ? kKeep : kReplace;
  if (item.dateRule == 3) return incoming > existing.m_modified ? kReplace : kKeep;
  return choice;
}

// The name with one unit less at the end of the part a numbered name keeps
// before its extension: false when that part has no unit to spare.
bool ShortenBase(TPCString* name, int maxLen) {
  TPCString numbered, base, suffix, ext;
  numbered.AddSuffix(*name, base, suffix, ext, u'-', 1, 0, maxLen);
  if (base.Length() < 2) return false;
  *name = base.Left(short(base.Length() - 1)) + ext;
  return true;
}

// The user's new name for the item: 0, or -1201 when not given.
int AskName(ModuleData* self, const PcFsItem& item, TPCString* work) {
  TString prompt, entry = Text(item.name);
  const TString name = Text(item.name);
  const intptr_t format[] = {ToWord(&name)};
  prompt.SPrintf(LoadKString(kVLocTextGroup, "XPmt"_fc), format);
  const intptr_t words[10] = {ToWord(&entry), MaxName(self), ToWord(&prompt)};
  if (Queryf(kQueryTextEntry, words) != kQueryAccepted) return kCancelled;
  if (!entry.Length()) {
    const TString alert = LoadKString(kVLocTextGroup, "EBdN"_fc);
    Alertf(0, &alert, nullptr);
    return 0;
  }
  work->Assign(entry.GetBuffer(), short(entry.Length()));
  return 0;
}

// The user's action for the item (the answer stays the default of this dump):
// the choice, or -1201.
int AskAction(VLocData* d, const PcFsItem& item) {
  int32_t answer = d->actionAnswer;
  const TString choices = LoadKString(kVLocTextGroup, "Act#"_fc), name = Text(item.name);
  TString prompt;
  const intptr_t format[] = {ToWord(&name)};
  prompt.SPrintf(LoadKString(kVLocTextGroup, "APmt"_fc), format);
  const intptr_t words[10] = {ToWord(&answer), ToWord(&choices), ToWord(&prompt), ToWord(&name)};
  if (Queryf(kQueryChoice, words) != kQueryAccepted) return kCancelled;
  d->actionAnswer = answer;
  return answer + 1;
}

intptr_t vlocDmpRetrieve(ModuleData* self, PcFsItem* item, const PcFsNode* incoming) {
  VLocData* d = VLocOf(self);
  if (d->dumpFatal) return d->dumpFatal;
  CloseDumpFile(d);
  d->dumpPosition = 0;
  item->state = 0;
  item->result = 0;
  int choice = item->replaceAction;
  d->dumpInfo = incoming ? incoming->file : VPcFsFileInfo();
  const bool nt = hostio::IsNT();
  const int badName = nt ? -1013 : -1101;
  int suffix = 0;
  bool nameFixed = false, firstClash = true, replacing = false;
  TPCString base = item->name, work = item->name;
  for (;;) {
    if (item->result) return Report(d, item);
    TPCFileLoc target;
    if (item->flags & kPcItemFolder) {
      VLocItemLoc(*item, &target);
    } else {
      target.Set(&item->folder, &work);
    }
    if (!nt && !(item->flags & kPcItemFolder) && self->send("VFBN"_fc, &base, 0) == 1) {
      if ((item->result = int(self->send("VASu"_fc, &target, &base, u'_', ++suffix)))) continue;
      target.GetName(&work);
    }
    const bool folderOrSecurity = FolderOrSecurity(*item);
    const unsigned access = WriteAccess(*item, &target, folderOrSecurity);
    d->writeState.reopenFlags = access & 0xC;
    // A new file goes under a temporary name while its name is free (an encrypted
    // file is built by name).
    const bool temporary = nt && !replacing && !folderOrSecurity &&
                           !(d->dumpInfo.m_info.m_attributes & kAttrEncrypted);
    // The name's state is asked first (a name the volume cannot hold answers as the
    // create would); an existing entry's information is read only on a clash.
    VPcFsNodeInfo existing;
    unsigned attributes = 0;
    int known = temporary ? target.GetAttributes(&attributes) : 0;
    int opened = 0;
    if (temporary) {
      opened = known == 0 ? kExists : known == kNotFound ? OpenTemporary(d, *item, access) : known;
      if (known == 0) known = target.GetInfo(&existing, VLocUtc(d));
    } else {
      d->dumpFile.Set(&target);
      opened = replacing ? OpenReplacement(d, *item, access)
                         : d->dumpFile.BackupWriteOpen(access, folderOrSecurity, nullptr);
    }
    if (!opened) {
      // Written by 'VDDa', which opens it again; a replacement stays open, unnamed,
      // a new file under its temporary name, and a file's security item as it is.
      const bool security = (item->flags & (kPcItemFolder | kPcItemSecurityOnly)) == kPcItemSecurityOnly;
      if (!replacing && !temporary && !security) d->dumpFile.BackupWriteClose(d->writeState.handler);
      d->dumpTemporary = temporary ? 1 : 0;
      d->dumpSecurity = security ? 1 : 0;
      item->name = work;
      d->dumpInfo.m_info.m_name = work;
      d->currentItem = item->item ? item->item : kRootItemOpen;
      return 0;
    }
    if (replacing || folderOrSecurity) {
      item->result = opened;
      continue;
    }
    if (!temporary) known = target.GetInfo(&existing, VLocUtc(d));
    if (known && opened == badName && !nameFixed && firstClash) {
      self->send("VFBN"_fc, &base, 1);
      work = base;
      nameFixed = true;
      firstClash = false;
      choice = kRename;
    } else if (known && opened == badName && choice == kRename && suffix && ShortenBase(&base, MaxName(self))) {
      // A numbered name the volume finds too long (its limit need not be in units):
      // the same number on a shorter name.
      --suffix;
    } else if (known) {
      item->result = opened;
      continue;
    } else {
      choice = Choose(d, *item, existing, firstClash, choice);
      firstClash = false;
    }
    switch (choice) {
      case kRename:
        if ((item->result = int(self->send("VASu"_fc, &target, &base, nameFixed ? u'_' : u'-', ++suffix))))
          break;
        target.GetName(&work);
        break;
      case kReplace:
        // A link, special or encrypted file is built by name: the old one goes first.
        if (d->dumpInfo.m_info.m_attributes & (kAttrReparse | kAttrEncrypted)) item->result = target.Delete(1);
        else replacing = true;
        break;
      case kAskName:
        if ((item->result = AskName(self, *item, &work)) == 0) base = work;
        break;
      case kAskAction: {
        const int answer = AskAction(d, *item);
        if (answer == kCancelled) item->result = kCancelled;
        else choice = answer;
        break;
      }
      default:
        item->result = opened;
        break;
    }
  }
}

intptr_t vlocDmpCompare(ModuleData* self, PcFsItem* item) {
  VLocData* d = VLocOf(self);
  if (d->dumpFatal) return d->dumpFatal;
  CloseDumpFile(d);
  d->dumpPosition = 0;
  item->state = 0;
  TPCFileLoc loc;
  VLocItemLoc(*item, &loc);
  VPcFsFileInfo info;
  item->result = (item->flags & kPcItemFolder) ? item->folder.GetInfo(&info.m_info, VLocUtc(d))
                                               : loc.GetInfo(&info.m_info, VLocUtc(d));
  if (!item->result && !HeldByProgram(loc)) {
    d->currentItem = item->item ? item->item : kRootItemOpen;
    if (d->consumer) d->consumer->send("VDFI"_fc, &info, item->item);
    return 0;
  }
  // One of the program's own open files changes while it is read: not compared.
  if (!item->result) item->result = kInUse;
  return Report(d, item);
}

// ---- Pieces ----

// The count of equal leading bytes.
unsigned vlocCompare(const unsigned char* a, const unsigned char* b, unsigned n) {
  return unsigned(std::mismatch(a, a + n, b).first - a);
}

// Takes every piece: parsers[0] only keeps the table of the compared records.
int TakeAll(StreamParseData*, int, const void*, unsigned length, unsigned* taken) {
  *taken = length;
  return 0;
}

// Compares count archived bytes with the disk file from the dump position.
// 0 with *differs when a difference was found (at *at of the compared streams),
// else 0 when all were equal, or an error.
int ComparePiece(VLocData* d, const unsigned char* buffer, uint32_t count, bool* differs, uint64_t* at) {
  BackupCopyData& copy = d->copyState;
  BackupReadData& read = d->readState;
  StreamParseData& walk = d->parsers[0];
  walk.callback = TakeAll;
  while (count > 0) {
    copy.input = buffer;
    copy.inputLength = std::min(count, d->halfSize);
    copy.choice = read.choice;
    copy.filter = 1;
    copy.restartAt = d->dumpPosition;
    copy.output = d->archiveHalf;
    copy.outputSize = d->halfSize;
    copy.outputFilled = 0;
    unsigned taken = 0;
    if (int r = hostio::BackupCopyStreams(&copy, &d->parsers[2], &taken)) return r;
    if (!taken && !copy.outputFilled) return kNothingToCompare;
    const unsigned want = copy.outputFilled;
    unsigned got = 0;
    while (got < want) {
      read.output = d->diskHalf + got;
      read.outputRoom = want - got;
      read.filter = 1;
      read.restartAt = 0;
      if (int r = d->dumpFile.BackupRead(&read, &d->parsers[1])) return r;
      if (!read.deliveredThisCall) break;
      got += read.deliveredThisCall;
    }
    const uint64_t before = read.delivered - got;
    const unsigned same = vlocCompare(d->diskHalf, d->archiveHalf, std::min(got, want));
    unsigned used = 0;
    hostio::BackupParseStreams(walk.position, d->archiveHalf, want, &used, &walk);
    if (same < want || got != want) {
      *differs = true;
      *at = before + same;
      return 0;
    }
    d->dumpPosition += taken;
    buffer += taken;
    count -= taken;
  }
  return 0;
}

// Names the stream of the compared streams that holds offset at.
void NameStream(const VLocData* d, uint64_t at, PcFsItem* item) {
  char16_t name[128];
  unsigned bytes = sizeof name;
  int id = 0;
  uint64_t offset = at + 1;  // the table names the entry holding the byte before an offset
  d->parsers[0].OffsetToStream(&offset, &id, name, &bytes);
  item->streamId = uint32_t(id);
  item->streamName.Assign(name, short(bytes / 2));
}

intptr_t vlocDmpData(ModuleData* self, PcFsItem* item, const unsigned char* buffer, int32_t count) {
  VLocData* d = VLocOf(self);
  if (d->dumpFatal) return d->dumpFatal;
  if (!d->currentItem || count <= 0 || !buffer) return 0;
  Thread()->Yield(0);
  TPCFileLoc loc;
  VLocItemLoc(*item, &loc);
  if (item->position > d->dumpPosition) {
    CloseDumpFile(d);
    item->state = kPcItemGap;
    item->result = 0;
    return Report(d, item);
  }
  if (item->position < d->dumpPosition) {
    // A run sent again from an earlier offset (a full medium cut it): what was
    // written or compared already is passed over.
    const uint64_t done = std::min<uint64_t>(uint64_t(count), d->dumpPosition - item->position);
    buffer += done;
    count -= int32_t(done);
    if (count == 0) return 0;
  }
  const bool compare = CompareMode(d);
  const bool opened = !d->dumpFile.BackupIsOpen(Handler(d));
  if (opened) {
    int r = 0;
    if (compare) {
      VPcFsNodeInfo node;
      r = (item->flags & kPcItemFolder) ? item->folder.GetInfo(&node, VLocUtc(d)) : loc.GetInfo(&node, VLocUtc(d));
      if (!r) r = VLocOpenRead(&d->dumpFile, &d->readState, loc, node.m_attributes);
      d->parsers[0].Reset();
    } else {
      const unsigned access = WriteAccess(*item, &loc, true);
      d->writeState.reopenFlags = access & 0xC;
      d->dumpFile.Set(&loc);
      r = d->dumpFile.BackupWriteOpen(access, 1, nullptr);
    }
    if (r) {
      item->state = 0;
      item->result = r;
      return Report(d, item);
    }
  }
  if (compare) {
    bool differs = false;
    uint64_t at = 0;
    const bool encrypted = opened && d->readState.encrypted;  // read raw when this piece opened it
    int r = VLocReadMode(&d->readState, item->flags, kPcItemNoSecurityWrite);
    if (!r) r = ComparePiece(d, buffer, uint32_t(count), &differs, &at);
    if (!r && !differs) return 0;
    item->state = 0;
    item->result = r;
    if (!r && !((item->flags & kPcItemIgnoreEncrypted) && encrypted)) {
      item->position = at;
      item->state = kPcItemDifferent;
      NameStream(d, at, item);
    }
    CloseDumpFile(d);
    return Report(d, item);
  }
  d->writeState.choice = (d->info.m_volFlags & kVolFlagNtfs) ? ChoiceOf(item->flags) : -3;
  d->writeState.input = buffer;
  d->writeState.inputLength = uint32_t(count);
  d->writeState.restartAt = d->dumpPosition;
  unsigned taken = 0;
  int r = d->dumpFile.BackupWrite(&d->writeState, &d->parsers[1], &taken);
  if (!r && taken < uint32_t(count)) r = kIncomplete;
  if (!r) {
    d->dumpPosition += taken;
    return 0;
  }
  CloseDumpFile(d);
  item->state = 0;
  item->result = r;
  return Report(d, item);
}

// ---- Finishing an item ----

// The dump file's information while it is open and still has a name: a link or
// special file put in its place leaves the open file with none. False otherwise.
bool OpenFileInfo(const VLocData* d, VPcFsNodeInfo* out) {
  return d->dumpFile.IsValid() && d->dumpFile.BackupIsOpen(Handler(d)) &&
         !d->dumpFile.GetHandleInfo(out, VLocUtc(d)) && out->m_links != 0;
}

intptr_t vlocDmpClose(ModuleData* self, PcFsItem* item) {
  VLocData* d = VLocOf(self);
  const bool current = d->currentItem != 0;
  // A result the consumer gave the item before the close fails it: an unnamed
  // replacement is dropped, not put in place.
  const int failed = current && !CompareMode(d) ? item->result : 0;
  const int placed = current && !failed ? PutReplacementInPlace(d, *item) : 0;
  // A plain file's size is read from the open file before it closes; one that is
  // not open (nothing written) or has lost its name is looked up by its path.
  const bool sized = current && !placed && !FolderOrSecurity(*item);
  VPcFsNodeInfo disk;
  const bool known = sized && OpenFileInfo(d, &disk);
  const bool temporary = current && d->dumpTemporary;
  // A whole new file under its temporary name gets its times through its open
  // handle, before it is named (else by its path once named).
  const bool timed = temporary && !failed && known && disk.m_size1 == item->size;
  const int timeFailed = timed ? d->dumpFile.SetDate(&d->dumpInfo.m_info.m_created,
                                                     &d->dumpInfo.m_info.m_modified, nullptr, VLocUtc(d))
                               : 0;
  TPCFileLoc at;  // where the file is: its temporary name, else its own
  d->dumpFile.GetFileLoc(&at);
  const bool linkMissed = current && !CompareMode(d) && d->dumpFile.BackupLinkMissed();
  const int closed = CloseDumpFile(d, temporary);
  if (!current) return 0;
  d->currentItem = 0;
  item->state = 0;
  item->result = failed ? failed : placed ? placed : closed ? closed : timeFailed;
  TPCFileLoc loc;
  VLocItemLoc(*item, &loc);
  if (!temporary) at = loc;
  // Whether the program holds the file is asked only of one whose size differs.
  if (sized && !item->result && (known || !at.GetInfo(&disk, VLocUtc(d))) && disk.m_size1 != item->size &&
      !HeldByProgram(loc))
    item->state = kPcItemSizeDiffers;
  if (!item->state && !item->result && !CompareMode(d)) {
    // A failure to set the times and attributes is the item's failure. A file under a
    // temporary name has its times already (through its handle), then gets its name
    // (never over a file that took it meanwhile), then its attributes, read-only
    // last: a rename counts as a change of the file, which would mark it for backup
    // again. One whose times were not set so gets them by its path with the
    // attributes; failing there, it is not left under its name either.
    if (temporary) {
      item->result = at.Rename(&item->name);
      if (!item->result) {
        d->dumpTemporary = 0;
        if (timed) {
          loc.SetAttributes(d->dumpInfo.m_info.m_attributes);
        } else {
          item->result = int(self->send("VDFS"_fc, &item->folder, &d->dumpInfo));
          if (item->result) loc.Delete(1);
        }
      }
    } else {
      item->result = int((item->flags & kPcItemFolder) ? self->send("VDDS"_fc, &item->folder, &d->dumpInfo.m_info)
                                                      : self->send("VDFS"_fc, &item->folder, &d->dumpInfo));
    }
  }
  DropTemporary(d);
  if (!item->state && !item->result && linkMissed) item->state = kPcItemLinkMissed;
  return Report(d, item);
}

// 'VDHl' (const TPCFileLoc* source, const TPCFileLoc* held): held is left as it stands
// and copies source; later files of the dump from source's other links link to it.
intptr_t vlocDmpHoldLink(ModuleData* self, const TPCFileLoc* source, const TPCFileLoc* held) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d) || !d->consumer || CompareMode(d)) return -1102;
  return hostio::BackupHoldLink(*source, *held);
}

// ---- Duplicates ----

intptr_t vlocDmpDupe(ModuleData* self, int32_t allocate) {
  VLocData* d = VLocOf(self);
  d->dupeStart = nullptr;
  if (!allocate) {
    d->dupeBuffer.SetSize(0);
    return 0;
  }
  const uint32_t size = VLocAllocBuffer(&d->dupeBuffer, 16384, 131072, 1024);
  if (!size) {
    DebugLogf(kLogVols5, "vlocDmpDupe: not enough memory");
    return kNoMemory;
  }
  d->halfSize = size;
  d->dupeStart = static_cast<unsigned char*>(d->dupeBuffer.MemPtr());
  return 0;
}

intptr_t vlocDmpDupeFile(ModuleData* self, const PcFsItem* source, const PcFsNode* target) {
  VLocData* d = VLocOf(self);
  if (d->dumpFatal) return d->dumpFatal;
  if (!d->dupeStart) return -1;
  PcFsItem& dupe = d->dupeItem;
  dupe = *source;
  dupe.folder = target->file.m_info.m_parFolder;
  dupe.name = target->file.m_info.m_name;
  dupe.size = target->file.m_info.m_size1;
  dupe.position = 0;
  // The volume reads the source as its own consumer; its reports are dropped. The
  // fetch keeps a handler of its own, so the dump's is set aside meanwhile.
  ModuleData* consumer = d->consumer;
  void* handler = d->encHandler;
  d->consumer = self;
  int r = int(vlocDmpRetrieve(self, &dupe, target));
  if (!r) {
    d->encHandler = nullptr;
    r = int(self->send("VFet"_fc, self));
    if (!r) {
      PcFsItem read = *source;
      self->send("VFFi"_fc, &read);
      self->send("VFPo"_fc);
      self->send("VFet"_fc, nullptr);
    }
    d->encHandler = handler;
  }
  d->consumer = consumer;
  return r ? r : dupe.result;
}

intptr_t vlocDupeReadBegin(ModuleData*) { return 0; }

intptr_t vlocDupeReadAvail(ModuleData* self, PcFsItem* item, uint64_t count) {
  VLocData* d = VLocOf(self);
  PcFsItem& dupe = d->dupeItem;
  dupe.position = 0;
  uint64_t done = 0;
  for (;;) {
    const int32_t ask = int32_t(std::min<uint64_t>(d->halfSize, count - done));
    int32_t n = ask;
    if (!ask || self->send("VFDa"_fc, d->dupeStart, &n) || !n) break;
    done += uint64_t(n);
    self->send("VDDa"_fc, &dupe, d->dupeStart, n);
    dupe.position += uint64_t(n);
    if (dupe.result) break;
    if (dupe.state) {
      dupe.result = -1;
      break;
    }
    if (n < ask) break;
  }
  (void)item;
  return dupe.result;
}

intptr_t vlocDupeReadEnd(ModuleData* self, const PcFsItem* item) {
  PcFsItem& dupe = VLocOf(self)->dupeItem;
  if (!self->send("VDCl"_fc, &dupe)) {
    // A source that changed while read was copied as it was when opened.
    if (!dupe.result && item->result != kXenChangedWhileRead) dupe.result = item->result;
    if (!dupe.result && dupe.state) dupe.result = -1;
  }
  return 0;
}

// ---- Security already in place ----

// 'VDSs' (const PcFsItem* file item, const uint8_t* stream, u32 length, u32 attributes):
// 1 when the file's security, read as a security-only fetch delivers it, is exactly
// those bytes; 0 when it differs or cannot be read. Nothing is written.
intptr_t vlocDmpSameSecurity(ModuleData* self, const PcFsItem* item, const uint8_t* stream, uint32_t length,
                             uint32_t attributes) {
  VLocData* d = VLocOf(self);
  if (!VLocValid(d) || !item || !stream || (item->flags & kPcItemFolder)) return 0;
  // A raw encrypted read is another kind of stream: not compared.
  if (attributes & (kAttrEncrypted | kAttrDirectory)) return 0;
  TPCFileLoc loc;
  VLocItemLoc(*item, &loc);
  constexpr uint32_t kPiece = 4096;
  std::string disk(size_t(length) + kPiece, '\0'), buffer(kPiece, '\0');
  BackupReadData read;
  read.buffer = reinterpret_cast<unsigned char*>(buffer.data());
  read.bufferSize = kPiece;
  hostio::TPCFile file;
  StreamParseData parser;
  int r = VLocOpenRead(&file, &read, loc, attributes, true);
  if (!r) r = VLocReadMode(&read, kPcItemSecurityOnly, 0);
  uint64_t got = 0;
  while (!r && got <= length) {
    read.output = reinterpret_cast<unsigned char*>(disk.data()) + got;
    read.outputRoom = uint32_t(disk.size() - got);
    read.restartAt = got;
    r = file.BackupRead(&read, &parser);
    if (r || !read.deliveredThisCall) break;
    got += read.deliveredThisCall;
  }
  file.BackupReadClose(nullptr);
  return !r && got == length && std::memcmp(disk.data(), stream, length) == 0 ? 1 : 0;
}

void DumpBuild(ClassData* cls) {
  ModDefine(cls, "VDmp"_fc, Hnd<vlocDump>);
  ModDefine(cls, "VDDF"_fc, Hnd<vlocDmpDFind>);
  ModDefine(cls, "VDDI"_fc, Hnd<vlocDmpDInfo>);
  ModDefine(cls, "VDDN"_fc, Hnd<vlocDmpDNew>);
  ModDefine(cls, "VDDR"_fc, Hnd<vlocDmpDReplace>);
  ModDefine(cls, "VDDU"_fc, Hnd<vlocDmpDUse>);
  ModDefine(cls, "VDDC"_fc, Hnd<vlocDmpDClear>);
  ModDefine(cls, "VDDS"_fc, Hnd<vlocDmpDSet>);
  ModDefine(cls, "VDFS"_fc, Hnd<vlocDmpFSet>);
  ModDefine(cls, "VDRt"_fc, Hnd<vlocDmpRetrieve>);
  ModDefine(cls, "VDEq"_fc, Hnd<vlocDmpCompare>);
  ModDefine(cls, "VDDa"_fc, Hnd<vlocDmpData>);
  ModDefine(cls, "VDCl"_fc, Hnd<vlocDmpClose>);
  ModDefine(cls, "VDSs"_fc, Hnd<vlocDmpSameSecurity>);
  ModDefine(cls, "VDHl"_fc, Hnd<vlocDmpHoldLink>);
  ModDefine(cls, "VdUp"_fc, Hnd<vlocDmpDupe>);
  ModDefine(cls, "VuFi"_fc, Hnd<vlocDmpDupeFile>);
  ModDefine(cls, "VRdB"_fc, Hnd<vlocDupeReadBegin>);
  ModDefine(cls, "VRdA"_fc, Hnd<vlocDupeReadAvail>);
  ModDefine(cls, "VRdE"_fc, Hnd<vlocDupeReadEnd>);
}

const ClassPart gDumpPart(VLocParts(), DumpBuild);

}  // namespace
