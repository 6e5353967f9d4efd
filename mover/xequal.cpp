// The compare sink '@XEQ'.
#include "mover/xequal.h"

#include <memory>
#include <new>

#include "mover/blocks.h"
#include "mover/filecheck.h"
#include "mover/sinkstream.h"
#include "spine/debuglog.h"
#include "spine/threads.h"

// Takes a backup's token stream from a pipe and has a volume compare it with the files it holds.
// The inherited parser turns each write into the On... calls, which find the file's folder on the
// volume, offer the file and pass on its data, while the volume answers through 'VDFI' and 'VDFR'.
// The outcome is kept in the catalog tree: a file that differs, is missing or is damaged loses its
// mark. 'Setu' must succeed before any data is written, and a fatal error ends the run from
// wherever it is found.
ClassData* gCompareSinkClass = nullptr;

namespace {

constexpr int kNoMemory = -625;
constexpr int kMissingOnVolume = -1101;
constexpr int kPipeSize = 65536;
constexpr int kFileClass = 1, kFolderClass = 2, kVolumeClass = 3, kRunClass = 11;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog6 = 0x506;
constexpr uint32_t kMarked = 0x02;
constexpr uint32_t kPlain = 0x08;
constexpr uint32_t kVolumeToVolume = 2;
constexpr uint32_t kRootFolderWord = 1;

// What one sink keeps; made by 'Setu', freed by 'Dspo'. Used on the execution thread only.
struct XeqData : SinkStream {
  explicit XeqData(ModuleData* s) : self(s) {}
  ModuleData* self;
  EngineCompareBlock* request = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* tree = nullptr;
  uint64_t topReference = 0;
  // Catalog node the volume is still comparing, or 0. The volume's answers can clear it in
  // mid-file; the rest of the data is then checked but no longer sent.
  int32_t openFile = 0;
  // Entry 0 is a blank placed by 'Setu', so index 0 can mean "not found".
  XenBlockList<XeqDirSessPair> pairs;
  XfiFileSpec* spec = nullptr;  // the subclass's
  // Node records: current file; folder being looked up; its parent; the file a size check is about.
  std::unique_ptr<TreeNodeInfo> rec1, rec2, rec3, rec4;
  SinkCheck check;  // the current file's data against its check value

 protected:
  void OnHead() override;
  void OnFile() override;
  void OnFork() override {
    check.Run(fork.offset);
    spec->position = fork.offset;
  }
  void OnData(uint8_t* bytes, int n) override;
  void OnTail() override;
  void OnBadHead(int code) override;
  void OnBadToken(int32_t word) override;
};

XeqData* qd(ModuleData* self) { return *SliceOf<XeqData*>(self, gCompareSinkClass); }

[[noreturn]] void noMemory(XeqData* d) {
  SinkReport(d->execution, kRunClass, "NMem"_fc);
  SinkEndRun(kNoMemory);
}

// A failure of the volume: reported, the destination failed, the run ends.
[[noreturn]] void volumeFailure(XeqData* d, int code) {
  SinkReport(d->execution, kVolumeClass, "EqEr"_fc, code);
  d->request->destinationState = 1;
  SinkEndRun(code);
}

void fetch(XeqData* d, int32_t node, TreeNodeInfo* rec) {
  if (int r = int(d->tree->send("Tfet"_fc, node, rec))) {
    DebugLogf(kLog6, "xeqFetch: node %d, %E", intptr_t(node), intptr_t(r));
    noMemory(d);
  }
}

// The tree takes the bits to set before the bits to clear, so one call can swap the mark for
// kXeqMissing.
void clearMark(XeqData* d, int32_t node, uint32_t set = 0) { d->tree->send("Tsfg"_fc, node, set, kMarked); }

// The volume reference of a catalog folder, looked up once per run; 0 when the
// folder (or one above it) is not on the volume.
uint64_t lookupFolder(ModuleData* self, XeqData* d, int32_t node) {
  // The lookup recurses once per folder level, so a very deep tree has to end the run here rather
  // than overrun the stack.
  if (StackOverflow()) {
    DebugLogf(kLog6, "xeqDir: stack overflow");
    SinkReport(d->execution, kRunClass, "Deep"_fc);
    d->request->sourceFailed = 1;
    SinkEndRun(-1);
  }
  // A missing folder is kept too, with reference 0, so it is asked for and reported once. If A is
  // missing, a file in A/B stops at A's pair; B itself gets no pair, and its next file climbs to A
  // again.
  if (const int32_t i = SinkFindPair(d->pairs, node)) return d->pairs[i].Reference();
  fetch(d, node, d->rec2.get());
  const int32_t parent = SinkParent(d->tree, node);
  uint64_t reference = 0;
  // The catalog root stands for the top reference, and so do the folders of depth 1 when the
  // request sends them to the top.
  if (!parent || (d->request->rootFoldersToTop && d->rec2->dir && d->rec2->dir->depth == kRootFolderWord)) {
    reference = d->topReference;
  } else {
    const uint64_t above = lookupFolder(self, d, parent);
    if (!above) return 0;
    // The recursive call has used rec2 for the folders above, so this folder's record must be read
    // again before its name is taken.
    fetch(d, node, d->rec2.get());
    const TString name = d->rec2->name;
    if (int r = int(self->send("Xqdf"_fc, parent, above, &name, &reference))) volumeFailure(d, r);
    if (!reference) {
      fetch(d, parent, d->rec3.get());
      if (d->request->reportMissing) SinkReport(d->execution, kFolderClass, "EDNF"_fc, &name, &d->rec3->name);
    }
  }
  // Stored low word first: 0x0000000500000010 becomes 0x10 and 5.
  const XeqDirSessPair pair{node, {uint32_t(reference), uint32_t(reference >> 32)}};
  if (!d->pairs.Append(pair)) noMemory(d);
  return reference;
}

// Does nothing when no file is open, so the tail, the next file and the stream's end can each call
// it. openFile is cleared before the send, so the file cannot be closed twice.
void finishFile(XeqData* d) {
  if (!d->openFile) return;
  d->openFile = 0;
  if (int r = int(d->volume->send("VDCl"_fc, d->spec))) volumeFailure(d, r);
}

// Fills rec1, which OnFile reads without fetching it.
void XeqData::OnHead() { fetch(this, lead.NodeRef(), rec1.get()); }

// Every entry begins a file, a link too: nothing follows it, so it stays open until
// the next file begins or the stream ends.
void XeqData::OnFile() {
  finishFile(this);
  check.Begin(SinkFileCheck(*rec1));
  const int32_t node = lead.NodeRef();
  self->send("Xqrf"_fc, spec);
  const uint64_t folder = lookupFolder(self, this, lead.Parent());
  spec->folderId = folder;
  // openFile stays 0 here, so the file's data still goes through the check but never reaches the
  // volume.
  if (!folder) {
    DebugLogf(kLog5, "xeqFileBegin: parent folder not found");
    clearMark(this, node, kXeqMissing);
    return;
  }
  // Set before 'VDEq', so that an answer arriving during that call can clear it again.
  openFile = node;
  spec->item = node;
  spec->size = SinkFileSize(*rec1);
  self->send("Xqbf"_fc, spec, rec1.get());
  // Must follow 'Xqbf': mode 0 replaces the flags, while the other two modes add to those already
  // there.
  if (request->fetchMode == 0) spec->flags = kPlain;
  if (request->fetchMode == -2) spec->flags |= kXeqMacStreams;
  if (request->fetchMode == -3) spec->flags |= kXeqDataOnly;
  if (int r = int(volume->send("VDEq"_fc, spec))) volumeFailure(this, r);
}

void XeqData::OnData(uint8_t* bytes, int n) {
  // Runs ahead of the early return, so damage in the backup is found even when the volume has
  // finished with the file.
  check.Data(bytes, size_t(n));
  if (!openFile || check.Damaged()) return;
  if (int r = int(volume->send("VDDa"_fc, spec, bytes, n))) volumeFailure(this, r);
  // Advanced only after the send, so the volume sees the offset of the chunk's first byte. With a
  // fork at 4096 and two chunks of 1000, it sees 4096, then 5096.
  spec->position += uint64_t(n);
}

// Data that fails its check value is damage in the backup: reported whatever the
// volume found, and the file does not match.
void XeqData::OnTail() {
  const SinkCheck::Verdict v = check.End();
  if (v != SinkCheck::kGood) {
    const int32_t node = lead.NodeRef();
    const TString path = SinkPath(tree, node);
    SinkReport(execution, kFileClass, v == SinkCheck::kBadRun ? "ERun"_fc : "ECks"_fc, &path);
    // Cleared before the file is closed, so xeqFileResult finds no mark and adds no second report.
    clearMark(this, node);
  }
  finishFile(this);
}

void XeqData::OnBadHead(int code) {
  if (code == kPipeNoMemory) noMemory(this);
  SinkReport(execution, kVolumeClass, "EnEr"_fc, code);
  request->sourceFailed = 1;
  SinkEndRun(code);
}

void XeqData::OnBadToken(int32_t word) {
  DebugLogf(kLog5, "Assertion failed: xequal, line 306: token %y", intptr_t(word));
}

// ---- handlers ---------------------------------------------------------------------------

intptr_t xeqSetup(ModuleData* self, EngineCompareBlock* request, uint64_t top, XfiFileSpec* spec) {
  XeqData*& slot = *SliceOf<XeqData*>(self, gCompareSinkClass);
  delete slot;
  slot = new (std::nothrow) XeqData(self);
  XeqData* d = slot;
  if (!d) return kNoMemory;
  // Set as soon as the state exists, so 'Dspo' marks the slice torn down even if a later step of
  // the setup fails.
  SliceState(self, gCompareSinkClass) |= kSliceSetUp;
  if (intptr_t r = gCompareSinkClass->pass("Setu"_fc, kPipeSize)) return r;
  d->execution = request->execution;
  d->volume = request->destination;
  d->tree = request->tree;
  d->topReference = top;
  d->spec = spec;
  if (intptr_t r = d->volume->send("VDmp"_fc, self, request->thorough ? 1 : -1)) return r;
  d->request = request;
  if (!d->spec || !d->pairs.Append(XeqDirSessPair{})) return kNoMemory;
  for (auto* p : {&d->rec1, &d->rec2, &d->rec3, &d->rec4})
    p->reset(FromWord<TreeNodeInfo*>(d->tree->send("TnAl"_fc)));
  if (!d->rec1 || !d->rec2 || !d->rec3 || !d->rec4) return kNoMemory;
  return 0;
}

intptr_t xeqWrite(ModuleData* self, TPipe* p, int flag) {
  XeqData* d = qd(self);
  d->Parse(p, flag);
  if (flag == kPipeStreamEnd) {
    // A last entry without a tail, such as a link, is still open here and must be closed before
    // the volume hears that the stream is over.
    finishFile(d);
    if (int r = int(d->volume->send("VDFh"_fc, 1))) volumeFailure(d, r);
  }
  return 0;
}

intptr_t xeqReset(ModuleData* self) {
  gCompareSinkClass->pass("FtRt"_fc);
  if (XeqData* d = qd(self)) {
    d->Restart();
    // Forgotten without a 'VDCl' to the volume. The folder pairs stay, so known folders are not
    // looked up again.
    d->openFile = 0;
  }
  return 0;
}

// The size check: sizes that differ are reported with both in full; the file loses its mark.
intptr_t xeqFileInfo(ModuleData* self, const uint64_t* volumeSize, int32_t node, intptr_t verdict) {
  XeqData* d = qd(self);
  // Uses its own record because the volume can call while rec1 still describes the current file.
  fetch(d, node, d->rec4.get());
  const uint64_t size = SinkFileSize(*d->rec4);
  // A nonzero verdict skips the comparison and the report and just clears the mark. With 0, a
  // catalog size of 5000 against 4096 is reported with both numbers; a null volume size counts as
  // different and is shown as 0.
  if (!verdict) {
    if (volumeSize && *volumeSize == size) return 0;
    const TString path = SinkPath(d->tree, node);
    const bool copy = d->request->operation == kVolumeToVolume;
    const uint64_t there = volumeSize ? *volumeSize : 0;
    SinkReport(d->execution, kFileClass, copy ? "EdD2"_fc : "EdD1"_fc, &path, size, there);
  }
  clearMark(d, node);
  if (node == d->openFile) d->openFile = 0;
  return 0;
}

// The volume's result for a file still marked: a failure, a compare cut short, or
// what the subclass finds, clears the mark.
intptr_t xeqFileResult(ModuleData* self, XfiFileSpec* spec) {
  XeqData* d = qd(self);
  const int32_t node = spec->item;
  if (node == d->openFile) d->openFile = 0;
  // A file without its mark has already been judged, so nothing more is reported. openFile is
  // cleared above this test because the volume is done with the file either way.
  if (!(uint32_t(d->tree->send("Tgfg"_fc, node)) & kMarked)) return 0;
  if (spec->result) {
    const TString path = SinkPath(d->tree, node);
    SinkReport(d->execution, kFileClass, "EqRd"_fc, &path, spec->result);
    clearMark(d, node, spec->result == kMissingOnVolume ? kXeqMissing : 0);
  } else if (spec->state & (kXfiResultGap | kXfiResultShort)) {
    const TString path = SinkPath(d->tree, node);
    SinkReport(d->execution, kFileClass, "ECom"_fc, &path);
    clearMark(d, node);
  } else if (self->send("Xqfr"_fc, spec)) {
    clearMark(d, node);
  }
  return 0;
}

intptr_t xeqPreDispose(ModuleData* self) {
  if (XeqData* d = qd(self)) {
    // Detaches the sink from the volume before 'Dspo' frees the state its answers would use. The
    // volume is null if the setup stopped early.
    if (d->volume) d->volume->send("VDmp"_fc, 0, 1);
  }
  return gCompareSinkClass->pass("PDsP"_fc);
}

intptr_t xeqDispose(ModuleData* self) {
  // Held by reference so that the slot itself becomes null, which is what qd's callers test for.
  XeqData*& d = *SliceOf<XeqData*>(self, gCompareSinkClass);
  delete d;
  d = nullptr;
  if (SliceState(self, gCompareSinkClass) & kSliceSetUp) SliceState(self, gCompareSinkClass) |= kSliceTornDown;
  return gCompareSinkClass->pass("Dspo"_fc);
}

void XeqClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xeqSetup>);
  ModDefine(cls, "Pipf"_fc, Hnd<xeqWrite>);
  ModDefine(cls, "FtRt"_fc, Hnd<xeqReset>);
  ModDefine(cls, "VDFI"_fc, Hnd<xeqFileInfo>);
  ModDefine(cls, "VDFR"_fc, Hnd<xeqFileResult>);
  ModDefine(cls, "PDsP"_fc, Hnd<xeqPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xeqDispose>);
}

void XeqBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XEQ"_fc, 0, sizeof(XeqData*), XeqClassBuild, &gCompareSinkClass);
}

ModuleData* gXeqBoot = MakeBoot("@FLT"_fc, XeqBootProc);

}  // namespace
