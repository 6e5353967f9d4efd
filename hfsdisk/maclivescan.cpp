// '@HLT': the volume's scan callback ('VGtN') with the storing of folders and files,
// the folder stack, name checks, the fix-up after a scan, the node rewrite ('Tupi'),
// and the scan's problems with their report in the run log.
#include <new>
#include <utility>

#include "hfsdisk/maclive.h"
#include "hfsdisk/mactree.h"
#include "spine/runlog.h"
#include "tree/treeclass.h"

using namespace mltr;
using namespace hfstree;

namespace {

TreeNodes& Nodes(ModuleData* self) { return *TreeNodeSpace(self); }

// Whether node ref already carries this name (a rename would re-sort its folder).
bool NamedAs(const TreeNodes& t, int32_t ref, const TString& name) {
  // Compares code unit by code unit, so a change of case alone counts as another name. The length
  // is compared first, which keeps the loop inside the stored name. A missing record answers
  // false.
  const uint8_t* rec = t.Node(ref);
  if (!rec) return false;
  const std::u16string& s = name.Str();
  if (GetLE16(rec + treefmt::kNameLength) != s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (GetLE16(rec + treefmt::kName + 2 * i) != s[i]) return false;
  return true;
}

// These keys add to problemCount and are logged even when mltrReport is called without all; other
// keys appear only with all.
bool Counted(uint32_t key) { return key == "SErr"_fc || key == "DrID"_fc || key == "Deep"_fc || key == "RtVo"_fc; }

// Deletes the files of folder for which drop answers true; the index moves only past kept ones.
template <class Drop>
void DropFiles(ModuleData* self, const MacLiveTreeInstData* d, int32_t folder, Drop drop) {
  // After a deletion the next file takes the same index. With files A, B, C and B dropped, index 1
  // then gives C; stepping on would miss it.
  for (uint32_t i = 0;;) {
    const auto f = int32_t(MacLiveCall(self, d, kMhTfen, folder, i));
    if (f <= 0) return;
    if (drop(f)) MacLiveCall(self, d, kMhTdln, f);
    else ++i;
  }
}

// Gives only the flags to set. Callers must also name kFlagLocked and kFlagInvisible in the
// clearing mask, or a flag the volume has dropped would stay on the node.
uint32_t FlagsOf(uint32_t attributes, uint16_t finder) {
  return ((attributes & 0x01) ? kFlagLocked : 0) | ((finder & kFinderInvisible) ? kFlagInvisible : 0);
}

// The end of a folder's listing.
int EndOfFolder(ModuleData* self, MacLiveTreeInstData* d, const VHfsDiskDirScan& done) {
  const auto folder = int32_t(done.folderNode);
  // Without keepGoing only a vanished folder, a missing folder or a loop lets the scan go on;
  // another code is returned. A code that is passed over becomes an 'SErr' problem of the folder.
  if (done.result) {
    const int c = done.result;
    if (!d->keepGoing && c != kErrGone && c != kErrNoFolder && c != kErrLoop) return c;
    mltrError(d, folder, "SErr"_fc, c);
  }
  const TreeNodes& t = Nodes(self);
  // TaskRescan cleared kFlagSeen throughout and storing a file sets it, so a file still without it
  // was not in this listing.
  if (t.Valid(folder)) DropFiles(self, d, folder, [&t](int32_t f) { return !(t.Flags(f) & kFlagSeen); });
  // Subfolders were pushed in listing order and would come off backwards. Pushed as A, B, C in
  // slots 3 to 5 they become C, B, A, so A is on top and goes first. Entries below folderBase
  // belong to earlier folders and keep their order.
  for (int32_t a = d->folderBase, b = d->stackTop; a < b; ++a, --b) std::swap(d->stack[a], d->stack[b]);
  // Hands folders to the volume from the top of the stack. An answer of 0 pops the entry and the
  // loop offers the next; any other answer ends the loop with the entry still stacked, for a later
  // end of folder.
  while (d->stackTop >= 0) {
    const MacLiveStackEntry& e = d->stack[d->stackTop];
    VHfsDiskDirScan next;
    next.folderNode = uint32_t(e.node);
    next.depth = e.depth;
    next.dirId = int64_t(e.dirId);
    if (d->volume->send("VDrS"_fc, &next)) break;
    --d->stackTop;
    // Shrinks by one step only when a free slot remains afterwards, so the next push need not grow
    // the stack again. From two steps to one, stackTop is at most kStackStep - 2. At a capacity of
    // one step the test would need stackTop below -1, so the stack does not shrink to nothing
    // here. The entry e must not be used after this call, as the block may move.
    if (d->stackTop < d->stackCapacity - (kStackStep + 1)) {
      if (int r = mltrSizeStack(d, d->stackCapacity - kStackStep)) {
        mltrDebug(5, "mltrGotNode: not enough memory, %E", r);
        return r;
      }
    }
  }
  return 0;
}

// Stores one listed folder and stacks it for its own listing later. Nothing is listed recursively:
// EndOfFolder takes the stacked folders up once the current listing is complete.
int GotFolder(ModuleData* self, MacLiveTreeInstData* d, const VHfsDiskNodeScan& n) {
  const auto parent = int32_t(n.parentNode);
  VMacDirInfo info;
  static_cast<VMacDirBody&>(info) = n.node.dir;
  info.name = n.node.name;
  if (info.name.Length() == 0) {
    // The tree holds no node without a name: its parent carries the problem, and
    // what the folder holds is not listed.
    mltrError(d, parent, "NmLg"_fc, 0);
    return 0;
  }
  const int32_t node = mltrDirStore(self, d, info, parent, n.depth + 1, d->duplicateCheck);
  // -1 means that this catalog id was already met in this scan. It is not stacked again, which
  // keeps a damaged catalog from sending the scan round in circles.
  if (node == -1) return kErrLoop;
  if (node == 0) return int(self->send("Tfre"_fc));
  ++d->folders;
  // n.depth is the parent's depth, so a child of the start folder (depth 0) gets 1. A folder that
  // reaches kMaxDepth is kept in the tree with a problem, but its contents are not listed.
  if (n.depth + 1 >= kMaxDepth) {
    mltrError(d, node, "Deep"_fc);
  } else if (d->descend) {
    // The push below uses slot stackTop + 1, so room is made first: with capacity 4 and stackTop 3
    // the next slot, 4, would lie outside.
    if (d->stackTop + 1 >= d->stackCapacity) {
      if (int r = mltrSizeStack(d, d->stackCapacity + kStackStep)) {
        mltrDebug(5, "mltrGotNode: not enough memory (stkHand), %E", r);
        return r;
      }
    }
    d->stack[++d->stackTop] = MacLiveStackEntry{n.depth + 1, node, info.nodeId};
  }
  // Below a folder flagged kFlagNew files are not kept. mltrGotNode skips the listed ones, and
  // files that a folder already known by its id still holds are removed here.
  if (d->parentNew > 0) DropFiles(self, d, node, [](int32_t) { return true; });
  return 0;
}

// The known file of that name in parent, by the rotating cursor; 0 when none.
int32_t MatchByName(ModuleData* self, MacLiveTreeInstData* d, int32_t parent, const TString& name) {
  const TreeNodes& t = Nodes(self);
  const uint32_t count = t.FileCount(parent);
  if (count == 0) return 0;
  // The cursor may be left over from a folder with more files.
  if (d->nameCursor >= count) d->nameCursor = 0;
  const std::u16string& want = name.Str();
  // Starting where the last match was found makes listings in tree order cheap. With a, b, c in
  // the tree and the cursor at 0, a is found on the first try and b and c on the second each,
  // because a match leaves the cursor in place. After count tries every position has been looked
  // at once.
  for (uint32_t tried = 0; tried < count; ++tried) {
    const auto f = int32_t(MacLiveCall(self, d, kMhTfen, parent, d->nameCursor));
    if (f > 0) {
      const uint8_t* rec = t.Node(f);
      const uint16_t len = GetLE16(rec + treefmt::kNameLength);
      const auto* units = reinterpret_cast<const char16_t*>(rec + treefmt::kName);
      if (TreeEqualName(units, len, want.data(), want.size(), 0) == 0) return f;
    }
    if (++d->nameCursor >= count) d->nameCursor = 0;
  }
  return 0;
}

int GotFile(ModuleData* self, MacLiveTreeInstData* d, const VHfsDiskNodeScan& n) {
  const auto parent = int32_t(n.parentNode);
  ++d->files;
  VMacFileInfo info;
  static_cast<VMacFileBody&>(info) = n.node.file;
  info.name = n.node.name;
  if (info.name.Length() == 0) {
    // The tree holds no node without a name: the folder carries the problem.
    mltrError(d, parent, "NmLg"_fc, 0);
    return 0;
  }
  // Old nodes are searched only if the folder had files when its listing began and this instance
  // has been scanned before. Otherwise each file is added anew, and EndOfFolder removes the old
  // nodes as unseen.
  int32_t existing = 0;
  if (d->parentEmpty == 0 && d->rescanned) existing = MatchByName(self, d, parent, info.name);
  const int32_t node = mltrFileStore(self, d, info, parent, existing);
  // 0 means the node could not be added, and the tree is asked for the code. File nodes are
  // positive, so a negative value is itself a code and is passed on.
  if (node == 0) return int(self->send("Tfre"_fc));
  if (node < 0) return node;
  d->totalSize += MacFileSize(Nodes(self), node, 1024);  // as the scan's end sums the tree
  return 0;
}

// Takes three kinds of call: with neither pointer a folder's listing begins, with n it delivers
// one entry, and with done alone the listing ends. A nonzero return reports a failure to the
// volume.
intptr_t mltrGotNode(ModuleData* self, const VHfsDiskNodeScan* n, const VHfsDiskDirScan* done) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (!d || !d->volume) return kErrNoVolume;
  // The stop request counts only while the scanning thread runs, so a request left from an earlier
  // thread does not stop a direct 'Tscn'.
  if (d->scanning.load() && d->stopRequested.load()) return kErrStopped;
  // TaskRescan starts the tick at kProgressEvery, so the very first call already shows figures.
  if (++d->progressTick >= kProgressEvery) {
    // The size is the sum the listings kept (a walk of the whole tree each time
    // would make the scan quadratic); the scan's end sums the tree once.
    if (d->progress) {
      d->progress->send("PgSI"_fc, d->folders, d->files, uint32_t(d->totalSize), uint32_t(d->totalSize >> 32), 0);
    }
    d->progressTick = 0;
  }
  if (!n && !done) {
    // The slot the first subfolder of this listing will take; EndOfFolder reverses from here up.
    // The two -1 values mean "not yet known", because the parent is first seen with an entry.
    d->folderBase = d->stackTop + 1;
    d->parentNew = -1;
    d->parentEmpty = -1;
    return 0;
  }
  if (!n) return EndOfFolder(self, d, *done);
  const auto parent = int32_t(n->parentNode);
  if (d->parentNew < 0) d->parentNew = (Nodes(self).Flags(parent) & kFlagNew) ? 1 : 0;
  // Must be asked before the first file of the listing is stored, or that file itself would make
  // the folder look filled.
  if (d->parentEmpty < 0) d->parentEmpty = MacLiveCall(self, d, kMhTfen, parent, 0) == 0 ? 1 : 0;
  if (n->node.IsFolder()) return GotFolder(self, d, *n);
  if (d->parentNew > 0) return 0;
  return GotFile(self, d, *n);
}

intptr_t mltrUpInfoH(ModuleData* self, const VMacFileInfo* info, int32_t node) {
  MacLiveTreeInstData* d = MacLiveData(self);
  if (d && info) mltrUpInfo(self, d, *info, node);
  return 0;
}

// Writes each field little-endian at its own offset, so the stored bytes do not depend on the
// layout of the struct. Byte arrays are copied in their order, without swapping.
void WriteDirPart(uint8_t* p, const HfsDirNodeData& v) {
  PutLE32(p + kDirCreated, v.created);
  PutLE32(p + kDirExtra, v.extra);
  PutLE32(p + kDirModified, v.modified);
  PutLE32(p + kDirAccessed, v.accessed);
  PutLE32(p + kDirBackup, v.backup);
  PutLE32(p + kDirAccess, v.access);
  PutLE32(p + kDirOwner, v.owner);
  PutLE32(p + kDirGroup, v.group);
  PutLE32(p + kDirMode, v.mode);
  PutLE32(p + kDirDevice, v.device);
  for (int i = 0; i < 8; ++i) p[kDirWindow + i] = v.window[i];
  PutLE16(p + kDirFinderFlags, v.finderFlags);
  for (int i = 0; i < 4; ++i) p[kDirLocation + i] = v.location[i];
  PutLE16(p + kDirView, v.view);
  for (int i = 0; i < 16; ++i) p[kDirExtFinder + i] = v.extFinder[i];
}

void WriteFilePart(uint8_t* p, const HfsFileNodeData& v) {
  PutLE64(p + kRsrcSize, v.rsrcSize);
  PutLE32(p + 8, v.reserved);
  PutLE32(p + kFileCreated, v.created);
  PutLE32(p + kFileExtra, v.extra);
  PutLE32(p + kFileModified, v.modified);
  PutLE32(p + kFileAccessed, v.accessed);
  PutLE32(p + kFileBackup, v.backup);
  PutLE32(p + kFileOwner, v.owner);
  PutLE32(p + kFileGroup, v.group);
  PutLE32(p + kFileMode, v.mode);
  PutLE32(p + kFileDevice, v.device);
  PutLE32(p + kCreator, v.creator);
  PutLE32(p + kType, v.type);
  PutLE16(p + kFileFinderFlags, v.finderFlags);
  for (int i = 0; i < 4; ++i) p[kFileLocation + i] = v.location[i];
  // No field of v supplies these two bytes; writing zero keeps old contents out of the record.
  PutLE16(p + 62, 0);
  for (int i = 0; i < 16; ++i) p[kFileExtFinder + i] = v.extFinder[i];
}

// One problem's lines.
void WriteProblem(ModuleData* self, MacLiveTreeInstData* d, const MacLiveProblem& e) {
  // Node 0 stands for a problem without a place, which gets no path line. Otherwise the root is
  // tested first, since it has texts of its own; after it, positive nodes are files and the rest
  // are folders.
  if (e.node) {
    TString path;
    self->send("Tmph"_fc, e.node, &path, 2);
    uint32_t key = "DrPh"_fc;
    if (e.node == int32_t(self->send("Troo"_fc))) key = d->plusWrapper ? "HfsP"_fc : "RtPh"_fc;
    else if (e.node > 0) key = "FlPh"_fc;
    const TString format = mltrText(key);
    Logf(&format, ToWord(&path));
  }
  // The problem's key is also the key of its text, and args fill that text. A new kind of problem
  // therefore needs a text under the same key whose fields match the arguments.
  const TString format = mltrText(e.key);
  LogfV(nullptr, &format, e.args);
}

void mltrScanDefineTable(ClassData* cls) {
  ModDefine(cls, "VGtN"_fc, Hnd<mltrGotNode>);
  ModDefine(cls, "Tupi"_fc, Hnd<mltrUpInfoH>);
}

}  // namespace

void MacLiveScanDefine(ClassData* cls) { mltrScanDefineTable(cls); }

// Finds the folder by catalog id and not by name, so one renamed or moved on the volume keeps its
// node. Returns the node, 0 when it could not be added, or -1 for an id met twice.
int32_t mltrDirStore(ModuleData* self, MacLiveTreeInstData* d, const VMacDirInfo& info, int32_t parent, int32_t depth,
                     bool duplicateCheck) {
  const uint64_t id = info.nodeId;
  // Handler arguments are words, so the 64-bit id travels as low and high half: 0x100000005 goes
  // as 5 and 1.
  auto node = int32_t(MacLiveCall(self, d, kMhTdrf, uint32_t(id), uint32_t(id >> 32)));
  TreeNodes& t = Nodes(self);
  if (node == 0) {
    node = int32_t(MacLiveCall(self, d, kMhTadd, parent, &info.name, uint32_t(id), uint32_t(id >> 32)));
    if (node == 0) return 0;
    t.SetFlags(node, kFlagAdded | (d->parentNew > 0 ? kFlagNew : 0), 0);
  } else {
    // kFlagSeen doubles as the mark of a visited folder. This works only because TaskRescan clears
    // it throughout before the first folder is stored.
    if (duplicateCheck && (t.Flags(node) & kFlagSeen)) {
      mltrError(d, node, "DrID"_fc, intptr_t(uint32_t(id)), intptr_t(uint32_t(id >> 32)), 0);
      return -1;
    }
    if (!NamedAs(t, node, info.name)) MacLiveCall(self, d, kMhTndr, node, &info.name);
  }
  t.SetFlags(node, kFlagSeen | FlagsOf(uint32_t(info.attributes), info.data.finderFlags),
             kFlagLocked | kFlagUnlisted | kFlagInvisible);
  // Taken after the add and the rename, as the depth field lies behind the record's data and is
  // found from its end.
  uint8_t* rec = t.Node(node);
  PutLE32(rec + treefmt::kAttributes, uint32_t(info.attributes));
  PutLE64(rec + treefmt::kDate, 0);
  PutLE16(rec + TNSEndOfData(rec) + treefmt::kDirDepth, uint16_t(depth));
  if (uint8_t* p = MacDataFor(t, node)) WriteDirPart(p, info.data);
  // Parent 0 is passed for the start folder, which has no place to move to. Another known folder
  // is moved when the volume now lists it elsewhere.
  if (parent && parent != t.Parent(node)) self->send("tmvn"_fc, node, parent);
  mltrNameCheck(self, d, node, info.name);
  return node;
}

int32_t mltrFileStore(ModuleData* self, MacLiveTreeInstData* d, const VMacFileInfo& info, int32_t parent,
                      int32_t existing) {
  int32_t node = existing;
  if (!node) {
    // The file is added without a catalog id; mltrUpInfo writes the real one into the identity
    // field just below.
    node = int32_t(MacLiveCall(self, d, kMhTadf, parent, &info.name, -1));
    if (node == 0) return 0;
  }
  if (int r = mltrUpInfo(self, d, info, node)) return r;
  mltrNameCheck(self, d, node, info.name);
  return node;
}

// Serves both the scan and 'Tupi'. A node that is no longer valid is passed over with 0, so
// callers cannot tell this from success.
int mltrUpInfo(ModuleData* self, MacLiveTreeInstData* d, const VMacFileInfo& info, int32_t node) {
  TreeNodes& t = Nodes(self);
  if (!t.Valid(node)) return 0;
  const auto attrs = uint32_t(info.attributes);
  t.SetFlags(node,
             kFlagSeen | FlagsOf(attrs, info.data.finderFlags) | ((attrs & 0x80) ? kFlagOpen : 0),
             kFlagLocked | kFlagOpen | kFlagInvisible);
  t.SetWide(node, treefmt::kIdentity, info.nodeId);
  t.SetWide(node, treefmt::kLength, info.nodeWord3);
  uint8_t* rec = t.Node(node);
  // This field receives the Finder flags here, whereas mltrDirStore puts the catalog attributes
  // into it.
  PutLE32(rec + treefmt::kAttributes, info.data.finderFlags);
  // The tree's date is the backup date; a Mac date of 0 gives an empty one.
  PutLE64(rec + treefmt::kDate, mltrTreeDate(info.data.backup).value);
  if (node > 0) {
    t.SetFileSize(node, info.dataSize);
    if (uint8_t* p = MacDataFor(t, node)) WriteFilePart(p, info.data);
  }
  // The rename comes last because it can re-sort the folder; rec is not used after it.
  if (!NamedAs(t, node, info.name)) MacLiveCall(self, d, kMhTndr, node, &info.name);
  return 0;
}

// Only records problems and changes nothing in the node. Every colon, the Mac path separator,
// gives a problem of its own.
bool mltrNameCheck(ModuleData*, MacLiveTreeInstData* d, int32_t node, const TString& name) {
  const auto len = uint32_t(name.Length());
  bool any = false;
  if (len == 0 || len > kMaxName) {
    mltrError(d, node, "NmLg"_fc, intptr_t(len));
    any = true;
  }
  const std::u16string& s = name.Str();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u':') continue;
    // The position is counted from the end of the name: in "ab:c" the colon is at index 2 of 4
    // units, which gives 4 - 1 - 2 = 1.
    mltrError(d, node, "NmBd"_fc, intptr_t(s.size() - 1 - i), 0);
    any = true;
  }
  return any;
}

// Recognizes the wrapper by a file in the root folder with the Finder's type and creator and both
// forks empty. The name is not looked at.
bool mltrPlusWrapper(ModuleData* self, MacLiveTreeInstData* d) {
  const auto root = int32_t(MacLiveCall(self, d, kMhTdrf, uint32_t(kRootFolderId), 0u));
  if (root == 0) return false;
  // One info block is reused for every file and belongs to this function, so each way out of the
  // loop must reach the delete.
  TreeNodeInfo* info = FromWord<TreeNodeInfo*>(self->send("TnAl"_fc));
  if (!info) return false;
  bool found = false;
  for (uint32_t i = 0;; ++i) {
    const auto f = int32_t(MacLiveCall(self, d, kMhTfen, root, i));
    if (f <= 0) break;
    if (self->send("Tfet"_fc, f, info)) continue;
    const HfsFileInfo* h = HfsFileOf(info);
    if (h && h->type == "FNDR"_fc && h->creator == "MACS"_fc && Nodes(self).FileSize(f) == 0 && h->rsrcSize == 0) {
      found = true;
      break;
    }
  }
  delete info;
  return found;
}

int mltrTreeFixup(ModuleData* self, MacLiveTreeInstData* d, int32_t folder, bool all) {
  // The mark is taken from all nodes before it is set again, so it follows the volume when another
  // folder has become the system folder.
  self->send("Tall"_fc, 0, kFlagSystem);
  if (d->systemFolderId) {
    const auto sys = int32_t(MacLiveCall(self, d, kMhTdrf, uint32_t(d->systemFolderId),
                                         uint32_t(d->systemFolderId >> 32)));
    if (sys) Nodes(self).SetFlags(sys, kFlagSystem, 0);
  }
  // Comes before the steps that tidy the tree, because WriteProblem still asks for the paths of
  // the recorded nodes.
  mltrReport(self, d, all);
  self->send("TExc"_fc);
  self->send("tdco"_fc, folder, kFlagSeen);
  self->send("Tgc "_fc);
  TreeNodes& t = Nodes(self);
  t.SetTopWord(treefmt::kTopFlags, t.TopWord(treefmt::kTopFlags) | treefmt::kTreeListDirty);
  for (uint32_t i = 0;; ++i) {
    const auto f = int32_t(self->send("Taen"_fc, i));
    // Ends on 0 alone, unlike the file loops, since folder nodes may be negative.
    if (f == 0) break;
    if (uint8_t* rec = t.Node(f)) PutLE64(rec + TNSEndOfData(rec) + treefmt::kDirHead, 0);
  }
  return 0;
}

// Puts the problem at the head of the list, which d owns. Without memory the problem is dropped
// and 0 returned all the same, so recording one cannot fail a scan.
int mltrError(MacLiveTreeInstData* d, int32_t node, uint32_t key, intptr_t a0, intptr_t a1, intptr_t a2) {
  auto* e = new (std::nothrow) MacLiveProblem();
  if (!e) return 0;
  e->next = d->problems;
  e->node = node;
  e->key = key;
  e->args[0] = a0;
  e->args[1] = a1;
  e->args[2] = a2;
  d->problems = e;
  return 0;
}

// The pointer is good only until mltrReport or mltrFreeProblems deletes the entry; it is null for
// an empty list.
MacLiveProblem* mltrLastProblem(MacLiveTreeInstData* d) { return d->problems; }

// Empties the list and frees every entry, logged or not.
int mltrReport(ModuleData* self, MacLiveTreeInstData* d, bool all) {
  MacLiveProblem* list = nullptr;
  // mltrError stores newest first. Moving each entry to the front of a second list turns 3, 2, 1
  // into 1, 2, 3, the order in which they arose.
  while (MacLiveProblem* e = d->problems) {
    d->problems = e->next;
    e->next = list;
    list = e;
  }
  bool headed = false;
  while (MacLiveProblem* e = list) {
    list = e->next;
    const bool counted = Counted(e->key);
    if (counted) ++d->problemCount;
    if (counted || all) {
      // The heading with the volume's name is written once, and only if some problem is logged at
      // all.
      if (!headed) {
        headed = true;
        MacVData rec;
        if (d->provider) d->provider->send("VpFc"_fc, d->refnum, &rec);
        const TString format = mltrText("Errh"_fc);
        Logf(&format, ToWord(&rec.name));
      }
      WriteProblem(self, d, *e);
    }
    delete e;
  }
  return 0;
}

// Code 0 is ignored, so callers may pass their result untested. The return value is always 0; the
// caller must hand on its own code.
int mltrScanBad(MacLiveTreeInstData* d, int code) {
  if (code == 0) return 0;
  if (d->interactive == 0) {
    const TString format = mltrText("SAlt"_fc);
    LogError(&format, code);
  } else {
    const TString format = mltrText("SErr"_fc);
    Logf(&format, code);
  }
  return 0;
}

void mltrFreeProblems(MacLiveTreeInstData* d) {
  while (MacLiveProblem* e = d->problems) {
    d->problems = e->next;
    delete e;
  }
}
