// The file-writer sink '@XFI'.
#include "mover/xfile.h"

#include <memory>
#include <new>

#include "mover/blocks.h"
#include "mover/filecheck.h"
#include "mover/sinkstream.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "tree/tree.h"

ClassData* gFileWriterClass = nullptr;

namespace {

constexpr int kNoMemory = -625;
constexpr int kMissing = -1101;
constexpr int kPipeSize = 65536;
constexpr int kFileClass = 1, kFolderClass = 2, kWriteClass = 3, kRunClass = 11;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog6 = 0x506;
constexpr uint32_t kMarked = 0x02;
constexpr uint32_t kDone = 0x08;
constexpr uint32_t kInSegment = 0x10;
constexpr uint32_t kShared = 0x400;
constexpr uint64_t kAboveRoot = 1;  // the parent reference of the volume's root
constexpr uint64_t kVolumeRoot = 2;  // the destination reference of the volume's root

// Folder modes.
enum { kReuse = 1, kReplace = 2, kNew = 3, kReuseFresh = 4 };
constexpr uint32_t kFlatLayout = 1;
constexpr uint32_t kTopLayout = 3;

// What one sink keeps; made by 'Setu', freed by 'Dspo'. Used on the execution thread only.
struct XfiData : SinkStream {
  explicit XfiData(ModuleData* s) : self(s) {}
  ModuleData* self;
  EngineRetrieveBlock* request = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* tree = nullptr;
  int fresh = 0;
  int64_t topFresh = 0;
  uint64_t destinationReference = 0;
  int32_t destinationNode = 0;
  bool topSettled = false;
  uint64_t topReference = 0;
  int32_t topNode = 0;
  uint64_t topParent = 0;
  TString topName;
  int32_t openFile = 0;
  XenBlockList<XfiDirSessPair> pairs;
  XfiFileSpec* spec1 = nullptr;  // the file being written
  XfiFileSpec* spec2 = nullptr;  // the source of duplicates
  // Node records: current file; folder or duplicate source; duplicate; folder being
  // mapped; result check.
  std::unique_ptr<TreeNodeInfo> rec1, rec2, rec3, rec4, rec5;
  XfiFolderInfo* info1 = nullptr;  // folder whose information is set
  XfiFolderInfo* info2 = nullptr;  // folder of the file being written
  SinkCheck check;          // the current file's data against its check value
  int32_t checkFailed = 0;  // the file that failed it, whose volume result is not awaited

 protected:
  void OnHead() override;
  void OnFile() override;
  void OnFork() override {
    check.Run(fork.offset);
    spec1->position = fork.offset;
  }
  void OnData(uint8_t* bytes, int n) override;
  void OnTail() override;
  void OnBadHead(int code) override;
  void OnBadToken(int32_t word) override;
};

XfiData* xd(ModuleData* self) { return *SliceOf<XfiData*>(self, gFileWriterClass); }

// ---- reports ----------------------------------------------------------------------

template <class... A>
void report(XfiData* d, int cls, uint32_t key, A... a) {
  SinkReport(d->execution, cls, key, a...);
}
[[noreturn]] void endRun(int code) { SinkEndRun(code); }

// A failure of the volume while writing: reported, the destination failed, the run ends.
[[noreturn]] void writeFailure(XfiData* d, int cls, int code) {
  report(d, cls, "WrEr"_fc, code);
  d->request->destinationState = 1;
  endRun(code);
}

[[noreturn]] void noMemory(XfiData* d) {
  report(d, kRunClass, "NMem"_fc);
  endRun(kNoMemory);
}

TString pathOf(ModuleData* tree, int32_t node) { return SinkPath(tree, node); }

void fetch(XfiData* d, int32_t node, TreeNodeInfo* rec) {
  if (int r = int(d->tree->send("Tfet"_fc, node, rec))) {
    DebugLogf(kLog6, "xfiFetch: node %d, %E", intptr_t(node), intptr_t(r));
    noMemory(d);
  }
}

uint32_t flagsOf(ModuleData* tree, int32_t node) { return uint32_t(tree->send("Tgfg"_fc, node)); }


uint64_t wide(const TreeNodeInfo& rec, int at) { return rec.words[at] | uint64_t(rec.words[at + 1]) << 32; }
uint64_t linkIdentity(const TreeNodeInfo& rec) { return wide(rec, 6); }
uint64_t storagePosition(const TreeNodeInfo& rec) { return wide(rec, 9); }

// Whether node is marked in the session tree and, when the request has one, the marked tree.
bool marked(XfiData* d, int32_t node, uint32_t bits = kMarked) {
  if ((flagsOf(d->tree, node) & bits) != bits) return false;
  return !d->request->markedTree || (flagsOf(d->request->markedTree, node) & bits) == bits;
}
void setFlags(XfiData* d, int32_t node, uint32_t set, uint32_t clear) {
  d->tree->send("Tsfg"_fc, node, set, clear);
  if (d->request->markedTree) d->request->markedTree->send("Tsfg"_fc, node, set, clear);
}
void item(XfiData* d, const TString& name) {
  if (!d->request->quiet && d->execution) d->execution->send("EnPb"_fc, &name);
}

// ---- folders --------------------------------------------------------------------------

uint64_t mapFolder(ModuleData* self, XfiData* d, int32_t node);

// Makes (or replaces, or reuses) the folder name under the parent by the folder mode.
void makeFolder(ModuleData* self, XfiData* d, uint64_t parent, const TString& name, uint64_t* reference,
                int32_t* destination) {
  const uint32_t mode = d->request->writerMode;
  const uint32_t sel = mode == kReplace ? "Xfdr"_fc : mode == kNew ? "Xfdn"_fc : "Xfdu"_fc;
  int32_t created = 0;
  *reference = 0;
  *destination = 0;
  if (int r = int(self->send(sel, 1, parent, &name, reference, &created, destination)))
    writeFailure(d, kFolderClass, r);
  d->fresh = mode == kReuseFresh || created ? 1 : 0;
}

// Sets the information of the folder of pair k from its catalog node.
void setFolderInfo(ModuleData* self, XfiData* d, int32_t k) {
  const int32_t node = d->pairs[k].node;
  const uint64_t reference = d->pairs[k].Reference();
  fetch(d, node, d->rec4.get());
  self->send("Xfrn"_fc, d->info1);
  d->info1->reference = reference;
  self->send("Xfbn"_fc, d->info1, d->rec4.get(), 0);
  const int32_t destination = int32_t(d->request->items.Lookup(node));
  if (int r = int(self->send("Xfds"_fc, destination, reference, d->info1))) {
    if (reference == d->topParent) return;
    report(d, kFolderClass, "WrEr"_fc, r);
    const TString path = pathOf(d->tree, node);
    DebugLogf(kLog6, "folder: %s", &path);
    d->request->destinationState = 1;
    endRun(r);
  }
  // Reported once per folder: the pair keeps that it was (and so does the destination tree).
  if (const int r = d->info1->result) {
    if (d->pairs[k].flags & kXfiPairReported) return;
    d->pairs[k].flags |= kXfiPairReported;
    const TString path = pathOf(d->tree, node);
    report(d, kFolderClass, "EDWr"_fc, &path, r);
    ModuleData* dt = d->request->destinationTree;
    if (dt && destination) dt->send("Tsfg"_fc, destination, kMarked, 0);
  }
}

// The top folder, the first time a folder is mapped: a new folder named after the
// source in the chosen folder, or the chosen folder itself.
void settleTop(ModuleData* self, XfiData* d) {
  d->topSettled = true;
  EngineRetrieveBlock* q = d->request;
  self->send("Xfrn"_fc, d->info1);
  if (q->newTopFolder) {
    makeFolder(self, d, d->destinationReference, q->sourceName, &d->topReference, &d->topNode);
    d->topParent = d->destinationReference;
    self->send("Xfdi"_fc, d->topNode, d->topReference, d->info1);
  } else {
    d->topReference = d->destinationReference;
    d->topNode = d->destinationNode;
    self->send("Xfdi"_fc, d->topNode, d->topReference, d->info1);
    d->topParent = d->destinationReference == kVolumeRoot ? kAboveRoot : d->info1->parent;
    d->fresh = 0;
    if (q->writerMode == kReplace) {
      if (int r = int(self->send("Xfdc"_fc, d->topNode, d->topReference))) writeFailure(d, kFolderClass, r);
      d->fresh = 1;
    } else if (q->writerMode == kReuseFresh) {
      d->fresh = 1;
    }
  }
  d->topFresh = d->fresh;
  self->send("Xfnn"_fc, d->info1, &d->topName);
  // The request names the folder made: its path in the destination tree, else its name.
  if (q->newTopFolder) {
    ModuleData* dt = q->destinationTree;
    // The volume may have given the folder a free name in place of a taken one.
    if (dt && d->topNode && d->topName.Length() && !(d->topName == q->sourceName))
      dt->send("tndr"_fc, d->topNode, &d->topName);
    q->madeFolder = dt && d->topNode ? pathOf(dt, d->topNode) : d->topName;
  }
}

// The volume reference of a catalog folder, made on the volume the first time; 0
// when it has no place there. d->fresh tells whether it was made in this run.
uint64_t mapFolder(ModuleData* self, XfiData* d, int32_t node) {
  if (StackOverflow()) {
    DebugLogf(kLog6, "xfiDir: stack overflow");
    report(d, kRunClass, "Deep"_fc);
    d->request->sourceFailed = 1;
    endRun(-1);
  }
  if (!d->topSettled) settleTop(self, d);
  d->fresh = 0;
  if (d->request->layout == kFlatLayout) {
    d->request->items.Define(node, d->topNode);
    return d->topReference;
  }
  if (const int32_t i = SinkFindPair(d->pairs, node)) {
    d->fresh = d->pairs[i].flags & kXfiPairFresh;
    return d->pairs[i].Reference();
  }
  fetch(d, node, d->rec4.get());
  const int32_t parent = SinkParent(d->tree, node);
  uint64_t reference = 0;
  int32_t destination = 0;
  int parentFresh = 0;
  if (parent && (d->rec4->words[2] & kInSegment)) {
    const uint64_t above = mapFolder(self, d, parent);
    if (!above) return 0;
    parentFresh = d->fresh;
    fetch(d, node, d->rec4.get());
    const TString name = d->rec4->name;
    makeFolder(self, d, above, name, &reference, &destination);
  } else {
    reference = d->topReference;
    destination = d->topNode;
    d->fresh = int(d->topFresh);
  }
  XfiDirSessPair pair{node, d->fresh ? kXfiPairFresh : 0, int32_t(d->rec4->dir ? d->rec4->dir->depth : 0), {0, 0}};
  pair.SetReference(reference);
  if (!d->pairs.Append(pair)) noMemory(d);
  const int fresh = d->fresh;
  const int32_t k = d->pairs.Count() - 1;
  self->send("Xfdd"_fc, fresh, parentFresh, &d->pairs[k]);
  d->request->items.Define(node, destination);
  if (fresh) setFolderInfo(self, d, k);
  d->fresh = fresh;
  return reference;
}

// ---- files ---------------------------------------------------------------------------

// Fills a file spec for node (fetched into rec) in folder parent.
void fillSpec(ModuleData* self, XfiData* d, XfiFileSpec* spec, int32_t node, TreeNodeInfo* rec, uint64_t parent,
              uint32_t flags) {
  EngineRetrieveBlock* q = d->request;
  self->send("Xfrf"_fc, spec);
  spec->folderId = parent;
  spec->item = node;
  spec->size = SinkFileSize(*rec);
  spec->replaceWordA = q->replaceWordA;
  spec->replaceWordB = q->replaceWordB;
  spec->flags = q->fetchMode == 0 ? kXfiPlain : flags;
  if (node < 0) {
    spec->flags |= kXfiFolderItem;
    spec->folderId = mapFolder(self, d, node);
  }
  self->send("Xfbf"_fc, spec, 0, rec);
}

// Fills a folder info with the folder of a file (fetched into rec): its reference.
uint64_t fileFolder(ModuleData* self, XfiData* d, int32_t node, TreeNodeInfo* rec) {
  const int32_t root = int32_t(d->tree->send("Troo"_fc));
  const uint64_t parent = node == root ? kAboveRoot : mapFolder(self, d, int32_t(rec->words[3]));
  self->send("Xfrn"_fc, d->info2);
  d->info2->reference = parent;
  self->send("Xfbn"_fc, d->info2, rec, 1);
  return parent;
}

void closeFile(XfiData* d) {
  if (!d->openFile) return;
  d->openFile = 0;
  if (int r = int(d->volume->send("VDCl"_fc, d->spec1))) writeFailure(d, kWriteClass, r);
}

void beginFile(ModuleData* self, XfiData* d) {
  closeFile(d);
  const int32_t node = d->lead.NodeRef();
  const uint64_t parent = fileFolder(self, d, node, d->rec1.get());
  if (!parent) {
    const TString path = pathOf(d->tree, node);
    report(d, kFileClass, "EWNF"_fc, &path);
    setFlags(d, node, 0, kMarked);
    return;
  }
  d->openFile = node;
  fillSpec(self, d, d->spec1, node, d->rec1.get(), parent, d->lead.fetchFlags);
  if (int r = int(d->volume->send("VDRt"_fc, d->spec1, d->info2))) writeFailure(d, kWriteClass, r);
}

// ---- duplicates and folders at the end ----------------------------------------------------

// Makes the duplicates of source: pass 1 links and copies them, pass 2 sets the
// links' information. 0, or the code of a list that could not be had.
int copyDupes(ModuleData* self, XfiData* d, int32_t source, int pass) {
  fetch(d, source, d->rec2.get());
  item(d, d->rec2->name);
  const uint64_t parent = mapFolder(self, d, int32_t(d->rec2->words[3]));
  const uint64_t position = storagePosition(*d->rec2);
  RNList list;
  if (int r = int(d->tree->send("Tghs"_fc, &list, kShared, kShared, uint32_t(position), uint32_t(position >> 32)))) {
    DebugLogf(kLog6, "xfiCopyDupes: can't get start list, %E", intptr_t(r));
    return r;
  }
  fillSpec(self, d, d->spec2, source, d->rec2.get(), parent, 0);
  const bool sourceMarked = marked(d, source);
  const uint64_t link = linkIdentity(*d->rec2);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const int32_t node = list.Enum(i);
    if (node == source) continue;
    Thread()->Yield(0);
    // A duplicate not made in pass 1 has nothing to set in pass 2.
    if (pass == 2 && !marked(d, node)) continue;
    fetch(d, node, d->rec3.get());
    const uint64_t folder = fileFolder(self, d, node, d->rec3.get());
    const bool isLink = link && linkIdentity(*d->rec3) == link;
    int r = 0;
    if (!sourceMarked && (isLink || pass == 1)) {
      r = kMissing;
    } else if (isLink) {
      r = int(pass == 2 ? self->send("Xfdf"_fc, node, folder, d->info2, 0) : self->send("Xfdl"_fc, d->spec2, d->info2));
    } else if (pass == 1) {
      r = int(d->volume->send("VuFi"_fc, d->spec2, d->info2));
    }
    if (r) {
      setFlags(d, node, 0, kMarked);
      const TString from = pathOf(d->tree, source), to = pathOf(d->tree, node);
      report(d, kFileClass, isLink ? "EWLn"_fc : "EWDu"_fc, &from, &to, r);
    }
  }
  item(d, TString());
  return 0;
}

void duplicatePass(ModuleData* self, XfiData* d, int pass) {
  RNList sources;
  int r = int(d->tree->send("Tghs"_fc, &sources, kShared | kDone, kShared | kDone, 0, 0));
  d->volume->send("VdUp"_fc, self);
  for (int32_t i = 0; r == 0 && i < sources.Count(); ++i) {
    Thread()->Yield(0);
    r = copyDupes(self, d, sources.Enum(i), pass);
  }
  d->volume->send("VdUp"_fc, 0);
  if (r) {
    report(d, kRunClass, "EDup"_fc, r);
    endRun(r);
  }
}

int sortPairs(void*, const void* a, const void* b) {
  const int32_t x = static_cast<const XfiDirSessPair*>(a)->order, y = static_cast<const XfiDirSessPair*>(b)->order;
  return x > y ? -1 : x < y ? 1 : 0;
}

void folderPass(ModuleData* self, XfiData* d) {
  if (d->request->allMarkedFolders) {
    for (int32_t i = 0;; ++i) {
      const int32_t folder = int32_t(d->tree->send("Taen"_fc, i));
      if (!folder) break;
      Thread()->Yield(0);
      if (!marked(d, folder)) continue;
      fetch(d, folder, d->rec2.get());
      item(d, d->rec2->name);
      mapFolder(self, d, folder);
    }
  }
  const int32_t n = d->pairs.Count() - 1;
  if (n > 0 && Sort(&d->pairs[1], n, sizeof(XfiDirSessPair), nullptr, sortPairs)) noMemory(d);
  for (int32_t i = 1; i <= n; ++i) {
    Thread()->Yield(0);
    if (!(d->pairs[i].flags & kXfiPairFresh)) continue;
    fetch(d, d->pairs[i].node, d->rec2.get());
    item(d, d->rec2->name);
    setFolderInfo(self, d, i);
  }
  item(d, TString());
}

void endStream(ModuleData* self, XfiData* d) {
  closeFile(d);
  if (int r = int(d->volume->send("VDFh"_fc, 0))) writeFailure(d, kWriteClass, r);
  duplicatePass(self, d, 1);
  duplicatePass(self, d, 2);
  folderPass(self, d);
  if (int r = int(d->volume->send("VDFh"_fc, 1))) writeFailure(d, kWriteClass, r);
}

// ---- handlers ---------------------------------------------------------------------------

intptr_t xfiSetup(ModuleData* self, EngineRetrieveBlock* request, uint64_t reference, int32_t node) {
  XfiData*& slot = *SliceOf<XfiData*>(self, gFileWriterClass);
  delete slot;
  slot = new (std::nothrow) XfiData(self);
  XfiData* d = slot;
  if (!d) return kNoMemory;
  SliceState(self, gFileWriterClass) |= kSliceSetUp;
  if (intptr_t r = gFileWriterClass->pass("Setu"_fc, kPipeSize)) return r;
  d->request = request;
  d->execution = request->execution;
  d->volume = request->destination;
  d->tree = request->tree;
  d->destinationReference = reference;
  d->destinationNode = node;
  if (intptr_t r = d->volume->send("VDmp"_fc, self, 0)) return r;
  if (!d->pairs.Append(XfiDirSessPair{})) return kNoMemory;
  d->tree->send("Tall"_fc, kInSegment, 0);
  if (!request->allMarkedFolders) d->tree->send("Tsep"_fc, kInSegment, 0, request->layout == kTopLayout ? 0 : 1, 1);
  d->spec1 = FromWord<XfiFileSpec*>(self->send("Xfaf"_fc));
  d->spec2 = FromWord<XfiFileSpec*>(self->send("Xfaf"_fc));
  for (auto* p : {&d->rec1, &d->rec2, &d->rec3, &d->rec4, &d->rec5})
    p->reset(FromWord<TreeNodeInfo*>(d->tree->send("TnAl"_fc)));
  d->info1 = FromWord<XfiFolderInfo*>(self->send("Xfan"_fc));
  d->info2 = FromWord<XfiFolderInfo*>(self->send("Xfan"_fc));
  if (!d->spec1 || !d->spec2 || !d->rec1 || !d->rec2 || !d->rec3 || !d->rec4 || !d->rec5 || !d->info1 || !d->info2)
    return kNoMemory;
  if (request->newTopFolder) {
    if (const int32_t root = int32_t(d->tree->send("Troo"_fc))) mapFolder(self, d, root);
  }
  return 0;
}

void XfiData::OnHead() { fetch(this, lead.NodeRef(), rec1.get()); }
// A link writes nothing: the duplicate pass makes it.
void XfiData::OnFile() {
  if (lead.link) return;
  check.Begin(SinkFileCheck(*rec1));
  beginFile(self, this);
}
// A run found damaged writes no more of the file.
void XfiData::OnData(uint8_t* bytes, int n) {
  check.Data(bytes, size_t(n));
  if (!openFile || check.Damaged()) return;
  if (int r = int(volume->send("VDDa"_fc, spec1, bytes, n))) writeFailure(this, kWriteClass, r);
  spec1->position += uint64_t(n);
}
// A file whose data fails its check is reported here and failed: the volume is told
// with the spec's result before the close, so it does not keep what it wrote.
void XfiData::OnTail() {
  if (lead.link) return;
  const SinkCheck::Verdict v = check.End();
  const int32_t node = lead.NodeRef();
  if (v != SinkCheck::kGood && marked(this, node)) {
    const TString path = pathOf(tree, node);
    report(this, kFileClass, v == SinkCheck::kBadRun ? "ERun"_fc : "ECks"_fc, &path);
    checkFailed = node;
    if (openFile == node) spec1->result = kXfiCheckFailed;
    closeFile(this);
    // No result from the volume (the file was not open): failed here, its duplicates after it.
    if (checkFailed == node) setFlags(this, node, marked(this, node, kShared) ? kDone : 0, kMarked);
    checkFailed = 0;
    return;
  }
  closeFile(this);
}
void XfiData::OnBadHead(int code) {
  if (code == kPipeNoMemory) noMemory(this);
  report(this, kWriteClass, "EnEr"_fc, code);
  request->sourceFailed = 1;
  endRun(code);
}
void XfiData::OnBadToken(int32_t word) {
  DebugLogf(kLog5, "Assertion failed: xfile, line 547: token %y", intptr_t(word));
}

// Parses what the pipe holds; at the stream's end runs the closing passes.
intptr_t xfiWrite(ModuleData* self, TPipe* p, int flag) {
  XfiData* d = xd(self);
  d->Parse(p, flag);
  if (flag == kPipeStreamEnd) endStream(self, d);
  return 0;
}

intptr_t xfiReset(ModuleData* self) {
  gFileWriterClass->pass("FtRt"_fc);
  if (XfiData* d = xd(self)) {
    d->Restart();
    d->openFile = 0;
  }
  return 0;
}

// The volume's result for a file: a failed file is reported and loses its mark; a
// file saved under another name gets that name in the destination tree.
intptr_t xfiFileResult(ModuleData* self, XfiFileSpec* spec, const TString* name) {
  XfiData* d = xd(self);
  const int32_t node = spec->item;
  if (node == d->openFile) d->openFile = 0;
  if (!marked(d, node)) return 0;
  bool failed = true;
  if (node == d->checkFailed) {
    d->checkFailed = 0;  // reported at its tail
  } else if (spec->result) {
    const TString path = pathOf(d->tree, node);
    report(d, kFileClass, "EWrt"_fc, &path, spec->result);
  } else if (spec->state & (kXfiResultGap | kXfiResultShort)) {
    const TString path = pathOf(d->tree, node);
    report(d, kFileClass, "ECom"_fc, &path);
  } else {
    failed = false;
    // Written whole, so kept; the link it lacks is reported.
    if (spec->state & kXfiResultLinkMissed) {
      const TString path = pathOf(d->tree, node);
      report(d, kFileClass, "EWLc"_fc, &path);
    }
    fetch(d, node, d->rec5.get());
    ModuleData* dt = d->request->destinationTree;
    if (node > 0 && name && dt && !(*name == d->rec5->name)) {
      int32_t parent = int32_t(d->request->items.Lookup(int32_t(d->rec5->words[3])));
      if (!parent) parent = int32_t(dt->send("Troo"_fc));
      const int32_t added = int32_t(dt->send("tadf"_fc, parent, name, -1));
      if (!added) {
        DebugLogf(kLog5, "xfiFileResult: can't add file to the tree");
        noMemory(d);
      }
      d->request->items.Define(node, added);
    }
  }
  setFlags(d, node, marked(d, node, kShared) ? kDone : 0, failed ? kMarked : 0);
  return 0;
}

intptr_t xfiPreDispose(ModuleData* self) {
  if (XfiData* d = xd(self)) {
    if (d->volume) d->volume->send("VDmp"_fc, 0, 1);
    for (XfiFileSpec** s : {&d->spec1, &d->spec2}) {
      if (*s) self->send("Xfff"_fc, *s);
      *s = nullptr;
    }
    for (XfiFolderInfo** i : {&d->info1, &d->info2}) {
      if (*i) self->send("Xffn"_fc, *i);
      *i = nullptr;
    }
  }
  return gFileWriterClass->pass("PDsP"_fc);
}

intptr_t xfiDispose(ModuleData* self) {
  XfiData*& d = *SliceOf<XfiData*>(self, gFileWriterClass);
  delete d;
  d = nullptr;
  if (SliceState(self, gFileWriterClass) & kSliceSetUp) SliceState(self, gFileWriterClass) |= kSliceTornDown;
  return gFileWriterClass->pass("Dspo"_fc);
}

void XfiClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xfiSetup>);
  ModDefine(cls, "Pipf"_fc, Hnd<xfiWrite>);
  ModDefine(cls, "FtRt"_fc, Hnd<xfiReset>);
  ModDefine(cls, "VDFR"_fc, Hnd<xfiFileResult>);
  ModDefine(cls, "PDsP"_fc, Hnd<xfiPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xfiDispose>);
}

void XfiBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XFI"_fc, 0, sizeof(XfiData*), XfiClassBuild, &gFileWriterClass);
}

ModuleData* gXfiBoot = MakeBoot("@FLT"_fc, XfiBootProc);

}  // namespace
