// Live trees: nodes from the volume's listings ('VGtN'), the folder stack that keeps
// the walk depth-first, the scan's error records and their report, the fix-up after
// a scan, and the node update 'Tupi'.
#include <new>
#include <string_view>

#include "spine/debuglog.h"
#include "spine/runlog.h"
#include "tree/treeclass.h"
#include "windisk/livetreeint.h"
#include "windisk/pcvolrec.h"
#include "windisk/textformat.h"
#include "windisk/treefat.h"

using hostio::PcFsVolDirScan;
using hostio::PcFsVolNodeScan;
using hostio::VPcFsNodeInfo;
using namespace lvtr;

LvTreeError* (*gLvTreeNewError)() = [] { return new (std::nothrow) LvTreeError(); };

namespace {

constexpr unsigned kLogVols5 = 0x605;
constexpr int kProgressEvery = 50;

TreeNodes& Nodes(ModuleData* self) { return *TreeNodeSpace(self); }
TString Name(const hostio::TPCString& s) { return TString(s.Data(), size_t(s.Length())); }
uint32_t Lo(uint64_t v) { return uint32_t(v); }
uint32_t Hi(uint64_t v) { return uint32_t(v >> 32); }

// The marks of a node's attribute word.
uint32_t AttributeMarks(uint32_t attributes) {
  return ((attributes & kAttrReadOnly) ? kMarkReadOnly : 0) | ((attributes & kAttrHidden) ? kMarkHidden : 0);
}

// What the folder store and the node update share: marks, attribute word, backup
// date and times of node ref from v, and a file's change time.
int Refresh(ModuleData* self, int32_t ref, const VPcFsNodeInfo& v) {
  TreeNodes& t = Nodes(self);
  t.SetFlags(ref, kMarkSeen | AttributeMarks(v.m_attributes), kMarkReadOnly | kMarkUnlisted | kMarkHidden);
  uint8_t* p = t.Node(ref);
  PutLE32(p + treefmt::kAttributes, v.m_attributes);
  PutLE64(p + treefmt::kDate, 0);
  if (ref > 0) {
    if (int r = t.SetFileChange(ref, v.m_changed)) return r;
  }
  return VFatTreeSetTimes(self, ref, PcNodeTimes{v.m_created, v.m_modified, v.m_accessed});
}

// Removes the file children of folder for which drop answers true.
template <class Drop>
void RemoveFiles(ModuleData* self, const LiveTreeInstanceData* d, int32_t folder, Drop drop) {
  for (uint32_t i = 0;;) {
    const int32_t f = int32_t(LvTreeCall(self, d, kHTfen, folder, i));
    if (f <= 0) return;
    if (drop(f)) LvTreeCall(self, d, kHTdln, f);  // the next child takes its index
    else ++i;
  }
}

// The request that lists the folder of a stack entry.
PcFsVolDirScan Request(ModuleData* self, const LiveTreeInstanceData* d, const LvTreeStackEntry& e) {
  PcFsVolDirScan r;
  r.m_block[1] = uint32_t(e.node);
  r.m_block[2] = uint32_t(e.depth);
  r.m_block[3] = e.idLow;
  r.m_block[4] = e.idHigh;
  TString path;
  LvTreeCall(self, d, kHTmph, e.node, &path, 2);
  const hostio::TPCString text = PcText(path);
  r.m_folder.SetPath(&text);
  return r;
}

// An entry whose path would pass what the system can be handed is recorded, by
// name, as a counted error of its folder P and is left out of the tree: true.
bool PathTooLong(LiveTreeInstanceData* d, const PcFsVolNodeScan& n, int32_t parent) {
  const hostio::TPCString& folder = n.m_parFolder.Path();
  if (folder.Length() + 1 + n.m_node.m_name.Length() <= hostio::TPCFolderLoc::MaxPathLength(folder)) return false;
  const TString name = Name(n.m_node.m_name);
  LvTreeRecordError(d, 0, parent, kErrPathLong, 0, 0, &name);
  return true;
}

// A folder entry of the listing of P.
int GotFolder(ModuleData* self, LiveTreeInstanceData* d, const PcFsVolNodeScan& n, int32_t parent) {
  if (PathTooLong(d, n, parent)) return 0;
  const int32_t depth = int32_t(n.m_block[2]);
  const int32_t node = LvTreeDirStore(self, d, n.m_node, parent, depth + 1, d->duplicateCheck, nullptr);
  if (node == -1) return kErrLoop;
  if (node == 0) return int(self->send("Tfre"_fc));
  ++d->folderCount;
  if (uint32_t(depth) >= kMaxDepth) {
    LvTreeRecordError(d, 0, node, kErrDeep, 0, 0);
  } else if (n.m_node.m_attributes & kAttrReparse) {
    LvTreeRecordError(d, 0, node, kErrMountPoint, 0, 0);  // stored, never entered
  } else if (d->descend) {
    if (d->stackTop + 1 >= d->stackCapacity) {
      if (int r = LvTreeSizeStack(d, d->stackCapacity + kStackStep)) {
        DebugLogf(kLogVols5, "lvtrGotNode: not enough memory (stkHand), %E", r);
        return r;
      }
    }
    const uint64_t id = Nodes(self).Identity(node);
    d->stack[++d->stackTop] = LvTreeStackEntry{depth + 1, 0, node, Lo(id), Hi(id)};
  }
  if (d->parentNoContents) RemoveFiles(self, d, node, [](int32_t) { return true; });
  return 0;
}

// A file entry of the listing of P, which keeps its contents.
int GotFile(ModuleData* self, LiveTreeInstanceData* d, const VPcFsNodeInfo& v, int32_t parent) {
  ++d->fileCount;
  int32_t existing = 0;
  if (!d->parentWasEmpty && d->scannedOnce)
    existing = int32_t(LvTreeCall(self, d, kHTpth, parent, v.m_name.Data(), v.m_name.Length(), 0, 0));
  if (existing < 0) existing = 0;  // a folder of that name is not this file
  if (!LvTreeFileStore(self, d, v, parent, existing)) return int(self->send("Tfre"_fc));
  d->scannedSize += v.m_size1;
  return 0;
}

// The end of the listing of P with code c.
int EndOfListing(ModuleData* self, LiveTreeInstanceData* d, int c, int32_t parent) {
  if (c == kErrDenied) {
    Nodes(self).SetFlags(parent, kMarkUnlisted, 0);
    LvTreeRecordError(d, 0, parent, kErrListing, c, 0);
  } else if (c) {
    if (c == kErrCancelled) return c;
    if (!d->goOnAfterFolderErrors && c != kErrGone && c != kErrNotFound && c != kErrLoop) return c;
    LvTreeRecordError(d, d->goOnAfterFolderErrors, parent, kErrListing, c, 0);
  }
  const TreeNodes& t = Nodes(self);
  RemoveFiles(self, d, parent, [&t](int32_t f) { return !(t.Flags(f) & kMarkSeen); });
  for (int32_t a = d->listingBase, b = d->stackTop; a < b; ++a, --b) std::swap(d->stack[a], d->stack[b]);
  while (d->stackTop >= 0) {
    const PcFsVolDirScan next = Request(self, d, d->stack[d->stackTop]);
    if (d->volume->send("VDrS"_fc, &next)) break;
    --d->stackTop;
    if (d->stackTop < d->stackCapacity - (kStackStep + 1)) {
      if (int r = LvTreeSizeStack(d, d->stackCapacity - kStackStep)) {
        DebugLogf(kLogVols5, "lvtrGotNode: not enough memory, %E", r);
        return r;
      }
    }
  }
  return 0;
}

// 'VGtN' (entry or null, end of listing or null).
intptr_t lvtrGotNode(ModuleData* self, const PcFsVolNodeScan* n, const PcFsVolDirScan* done) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->volume) return kErrNoVolume;
  if (d->scanning.load() && d->stopRequested.load()) return kErrCancelled;
  if (++d->progressTick >= kProgressEvery && d->progress) {
    // The size is the sum the listings kept (a walk of the whole tree each time
    // would make the scan quadratic); the scan's end sums the tree once.
    d->progress->send("PgSI"_fc, d->folderCount, d->fileCount, Lo(d->scannedSize), Hi(d->scannedSize), 0);
    d->progressTick = 0;
  }
  if (done) return EndOfListing(self, d, int32_t(done->m_block[0]), int32_t(done->m_block[1]));
  if (!n) {
    d->listingBase = d->stackTop + 1;
    d->parentNoContents = -1;
    d->parentWasEmpty = -1;
    return 0;
  }
  const int32_t parent = int32_t(n->m_block[1]);
  if (d->parentNoContents < 0) {
    const TreeNodes& t = Nodes(self);
    d->parentNoContents = int32_t(t.Flags(parent) & kMarkNoContents);
    d->parentWasEmpty = t.FileCount(parent) == 0 ? 1 : 0;
  }
  if (n->m_node.m_attributes & kAttrDirectory) return GotFolder(self, d, *n, parent);
  if (d->parentNoContents || PathTooLong(d, *n, parent)) return 0;
  return GotFile(self, d, n->m_node, parent);
}

// 'Tupi' (information, node).
intptr_t lvtrUpInfo(ModuleData* self, const VPcFsNodeInfo* v, int32_t ref) {
  LiveTreeInstanceData* d = LvTreeData(self);
  TreeNodes& t = Nodes(self);
  if (!d || !v || !t.Valid(ref)) return 0;
  const uint32_t unit = d->volInfo.m_clusterSize;
  PutLE64(t.Node(ref) + treefmt::kLength, uint64_t(Ceiling(int64_t(v->m_size1), unit)));
  if (ref > 0) PutLE64(t.Node(ref) + TNSEndOfData(t.Node(ref)) + treefmt::kFileSize, v->m_size1);
  Refresh(self, ref, *v);
  // Renaming re-sorts the node among its siblings: only a changed name (case too) is.
  const std::u16string_view now(v->m_name.Data(), size_t(v->m_name.Length()));
  if (t.Name(ref) == now) return 0;
  const TString name = Name(v->m_name);
  LvTreeCall(self, d, kHTndr, ref, &name);
  return 0;
}

// Writes one error record's lines.
void WriteError(ModuleData* self, const LvTreeError& e) {
  if (e.node) {
    TString path;
    self->send("Tmph"_fc, e.node, &path, 2);
    if (e.key == kErrMountPoint) return LvTreeLog(e.key, ToWord(&path), 0);  // one line, naming it
    const uint32_t key = e.node == int32_t(self->send("Troo"_fc)) ? "RtPh"_fc : e.node < 0 ? "DrPh"_fc : "FlPh"_fc;
    LvTreeLog(key, ToWord(&path), 0);
  }
  if (e.key == kErrPathLong) LvTreeLog(e.key, ToWord(&e.name), 0);
  else LvTreeLog(e.key, e.arg1, e.arg2);
}

bool Counted(uint32_t key) {
  return key == kErrListing || key == kErrDuplicate || key == kErrDeep || key == kErrRootVolume ||
         key == kErrPathLong;
}

void ClassBuild(ClassData* cls) {
  ModDefine(cls, "VGtN"_fc, Hnd<lvtrGotNode>);
  ModDefine(cls, "Tupi"_fc, Hnd<lvtrUpInfo>);
}
ClassPart gPart(LiveTreeParts(), ClassBuild);

}  // namespace

int LvTreeNameCheck(LiveTreeInstanceData* d, int32_t node, const hostio::TPCString& name) {
  const int32_t len = name.Length();
  if (len == 0 || len > 255) {
    LvTreeRecordError(d, 0, node, kErrName, len, 0);
    return 1;
  }
  int found = 0;
  for (int32_t i = 0; i < len; ++i) {
    switch (name.Data()[i]) {
      case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        LvTreeRecordError(d, 0, node, kErrName, len - 1 - i, 0);
        found = 1;
        break;
      default:
        break;
    }
  }
  return found;
}

int32_t LvTreeDirStore(ModuleData* self, LiveTreeInstanceData* d, const VPcFsNodeInfo& v, int32_t parent,
                       int32_t depth, int32_t duplicateCheck, const hostio::TPCString* rootPath) {
  const bool hasParent = v.m_parFolder.Path().Length() > 0;
  TString path;
  if (parent == 0 && rootPath) {
    path = TString(rootPath->Data(), size_t(rootPath->Length()));
  } else {
    hostio::TPCFolderLoc loc;
    loc.Set(&v.m_parFolder, &v.m_name);
    path = Name(loc.Path());
  }
  const TString name = Name(v.m_name);
  int32_t node = int32_t(LvTreeCall(self, d, kHTpth, 0, path.GetBuffer(), int32_t(path.Length()), 0, 0));
  if (node > 0) node = 0;  // a file of that path is not this folder
  if (node == 0) {
    const uint64_t id = hasParent ? uint64_t(LvTreeCall(self, d, kHTnid)) : 2;
    node = int32_t(LvTreeCall(self, d, kHTadd, parent, &name, Lo(id), Hi(id)));
    if (node == 0) return 0;
    Nodes(self).SetFlags(node, kMarkMade | (d->parentNoContents > 0 ? kMarkNoContents : 0), 0);
  } else if (duplicateCheck && (Nodes(self).Flags(node) & kMarkSeen)) {
    const uint64_t id = Nodes(self).Identity(node);
    LvTreeRecordError(d, 0, node, kErrDuplicate, int32_t(Lo(id)), int32_t(Hi(id)));
    return -1;
  } else {
    LvTreeCall(self, d, kHTndr, node, &name);
  }
  if (Refresh(self, node, v)) return 0;
  TreeNodes& t = Nodes(self);
  PutLE16(t.Node(node) + TNSEndOfData(t.Node(node)) + treefmt::kDirDepth, uint16_t(depth));
  if (parent && parent != t.Parent(node)) self->send("tmvn"_fc, node, parent);
  if (parent) LvTreeNameCheck(d, node, v.m_name);
  return node;
}

int32_t LvTreeFileStore(ModuleData* self, LiveTreeInstanceData* d, const VPcFsNodeInfo& v, int32_t parent,
                        int32_t existing) {
  int32_t node = existing;
  if (!node) {
    const TString name = Name(v.m_name);
    node = int32_t(LvTreeCall(self, d, kHTadf, parent, &name, -1));
    if (node == 0) return 0;
  }
  self->send("Tupi"_fc, &v, node);
  LvTreeNameCheck(d, node, v.m_name);
  return node;
}

void LvTreeRecordError(LiveTreeInstanceData* d, int32_t remove, int32_t node, uint32_t key, int32_t arg1,
                       int32_t arg2, const TString* name) {
  LvTreeError* e = gLvTreeNewError();
  if (!e) {
    // Nothing is kept of it but that it happened: the report counts it.
    ++d->droppedErrors;
    return;
  }
  *e = LvTreeError{d->errors, remove, node, key, arg1, arg2, name ? *name : TString()};
  d->errors = e;
}

void LvTreeReport(ModuleData* self, LiveTreeInstanceData* d, int all) {
  LvTreeError* list = nullptr;
  while (LvTreeError* e = d->errors) {
    d->errors = e->next;
    e->next = list;
    list = e;
  }
  bool headed = false;
  auto head = [&] {
    if (headed) return;
    headed = true;
    DbvData rec;
    if (d->provider) d->provider->send("VpFc"_fc, d->refnum, &rec);
    LvTreeLog("Errh"_fc, ToWord(&rec.name), 0);
  };
  while (LvTreeError* e = list) {
    list = e->next;
    const bool counted = Counted(e->key);
    if (counted) ++d->errorCount;
    if (counted || all) {
      head();
      WriteError(self, *e);
    }
    if (e->remove && Nodes(self).Valid(e->node)) {
      if (e->node > 0) self->send("Tdln"_fc, e->node);
      else if (self->send("Tcen"_fc, e->node, 0) == 0) self->send("Tdln"_fc, e->node);
    }
    delete e;
  }
  if (d->droppedErrors) {
    d->errorCount += d->droppedErrors;
    head();
    LvTreeLog("ErrD"_fc, d->droppedErrors, 0);
    d->droppedErrors = 0;
  }
}

void LvTreeFixup(ModuleData* self, LiveTreeInstanceData* d, int32_t folder, int all) {
  self->send("Tall"_fc, 0, kMarkSystem);
  const hostio::TPCString& system = d->volInfo.m_sysFolder.Path();
  if (system.Length() > 0) {
    const int32_t node = int32_t(self->send("Tpth"_fc, 0, system.Data(), system.Length(), 0, 0));
    if (node < 0) Nodes(self).SetFlags(node, kMarkSystem, 0);
  }
  LvTreeReport(self, d, all);
  self->send("TExc"_fc);
  self->send("tdco"_fc, folder, kMarkSeen);
  self->send("Tgc "_fc);
  TreeNodes& t = Nodes(self);
  t.SetTopWord(treefmt::kTopFlags, t.TopWord(treefmt::kTopFlags) | treefmt::kTreeListDirty);
  for (uint32_t i = 0;; ++i) {
    const int32_t f = int32_t(self->send("Taen"_fc, i));
    if (f == 0) break;
    PutLE64(t.Node(f) + TNSEndOfData(t.Node(f)) + treefmt::kDirHead, 0);
  }
}
