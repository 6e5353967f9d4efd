// The archive writer '@XAF'.
#include "mover/arcwriter.h"

#include <algorithm>
#include <memory>

#include "devices/devices.h"
#include "mover/archive.h"
#include "mover/blocks.h"
#include "mover/snapstate.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

ClassData* gArchiveWriterClass = nullptr;

namespace {

using namespace archive;

constexpr int kPipeBytes = 65536;
constexpr int kRunBatch = 8232;  // run data waits for this much unless the run ended
constexpr uint32_t kWrittenFlag = 16;  // tree flag: the folder is in the current segment
constexpr int kTreeErrorClass = 11;
constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog5 = 0x505;
constexpr unsigned kLog7 = 0x507;
// A record went to a new segment and is to be written again.
constexpr int kMoved = -1;
// The executor emptied the stage ('FtRt') while it was told of a device code:
// what was under way is dropped.
constexpr int kDropped = -3;

enum : int32_t { kExpect = 1, kFileHead, kRunHead, kRunData, kResumeHead, kFileBody, kResumeBody };

// The instance data, guarded by nothing: every selector runs on the execution's thread.
struct XafState {
  ModuleData* output = nullptr;
  ModuleData* snapFile = nullptr;
  uint32_t snapId = 0;
  ENGINE_HDR* block = nullptr;
  ModuleData* tree = nullptr;
  int32_t top = 0;
  int32_t state = kExpect;
  int32_t failure = 0;   // kXafStuck until 'FtRt'
  bool dropped = false;  // 'FtRt' came during the current 'Pipf'
  uint32_t segments = 0;     // segments started
  uint64_t written = 0;      // bytes of the segment, the gap included
  uint64_t headBytes = 0;    // of them the segment's own start (gap, 'Sgmt', 'TInf')
  uint64_t base = 0;
  uint64_t space = 0;
  TTreeDate date;
  LeadFile file;
  LeadFork fork;
  SnapState snap;
  std::unique_ptr<TreeNodeInfo> scratch;
  TMemory form;  // a folder's abstract form

  uint64_t Address() const { return base + written; }
};

XafState* st(ModuleData* self) { return *SliceOf<XafState*>(self, gArchiveWriterClass); }

ModuleData* executor(XafState* s) {
  DEBUG_CHECK(s->block && s->block->executor);
  return s->block ? s->block->executor : nullptr;
}

template <class... A>
void tellExecutor(XafState* s, uint32_t sel, A... a) {
  if (ModuleData* x = executor(s)) x->send(sel, a...);
}

// The member position and segment offset the output stands at.
void tell(XafState* s, uint64_t* position, uint64_t* offset) {
  *position = *offset = 0;
  s->output->send("Arll"_fc, position, offset);
}

// Tells the executor of a device code from the output; kDropped when it emptied the stage.
int report(XafState* s, int code) {
  uint64_t position, offset;
  if (code == kDevEndOfMedium) {
    tell(s, &position, &offset);
    tellExecutor(s, "ArOv"_fc, s->base + offset, 1, position);
  } else {
    s->output->send("ArFl"_fc);
    tell(s, &position, &offset);
    tellExecutor(s, "ArRv"_fc, s->base + offset, position, code);
  }
  return s->dropped ? kDropped : 0;
}

// Flushes the segment and asks the executor for the next one, which it starts
// ('ArSS') before it answers.
int newSegment(XafState* s) {
  if (int r = int(s->output->send("ArFl"_fc)))
    if (report(s, r)) return kDropped;
  uint64_t position, offset;
  tell(s, &position, &offset);
  tellExecutor(s, "ArNG"_fc, s->Address(), 0, position);
  return s->dropped ? kDropped : 0;
}

int sendBytes(XafState* s, const void* bytes, uint64_t n) {
  int r = int(s->output->send("ArWr"_fc, bytes, n));
  s->written += n;
  s->space -= n;
  return r ? report(s, r) : 0;
}

// Writes a head or a body that is never split: 0; kMoved when it does not fit
// (a new segment was asked for and nothing written); kDropped.
int output(XafState* s, const void* bytes, uint64_t n) {
  if (s->space < n) {
    if (newSegment(s)) return kDropped;
    DebugLogf(kLog5, "xafOutput: started new segment");
    return kMoved;
  }
  return n ? sendBytes(s, bytes, n) : 0;
}

int stuck() {
  DebugLogf(kLog5, "xafOutput: a record does not fit into a new segment, %E", intptr_t(kXafStuck));
  return kXafStuck;
}

// Runs attempt until it writes its records whole: again after each kMoved, as long as a
// new segment began and the record did not fail in a segment begun for it.
template <class F>
int writeWhole(XafState* s, F attempt) {
  for (bool retry = false;; retry = true) {
    const uint32_t segments = s->segments;
    const bool fresh = s->written == s->headBytes;
    const int r = attempt();
    if (r != kMoved) return r;
    if (s->segments == segments || (retry && fresh)) return stuck();
  }
}

// Reports that the tree could not give a node's form, and ends the operation.
int treeFailed(XafState* s, int code) {
  if (s->block && s->block->execution) {
    TString text = LoadKString(kPipelineTexts, "NMem"_fc);
    s->block->execution->send("EnEf"_fc, kTreeErrorClass, &text);
  }
  Thread()->TaskExit("EnOp"_fc, code);
  return code;
}

int32_t parentOf(XafState* s, int32_t folder) {
  const uint8_t* p = FromWord<const uint8_t*>(s->tree->send("Tgno"_fc, folder));
  return p ? int32_t(GetLE32(p + treefmt::kParent)) : 0;
}

uint64_t identityOf(const TreeNodeInfo& info) { return info.words[4] | uint64_t(info.words[5]) << 32; }

// Writes the 'Diry' records of folder and of those above it that the segment lacks,
// outermost first, up to the top node or above the root: 0 and in *id the node id for
// a child of folder (1 when folder is the top or none); kMoved; kDropped; a tree code.
int writeFolders(XafState* s, int32_t folder, uint64_t* id) {
  std::vector<int32_t> missing;
  *id = kTopParentId;
  for (int32_t f = folder; f != 0 && f != s->top; f = parentOf(s, f)) {
    if (uint32_t(s->tree->send("Tgfg"_fc, f)) & kWrittenFlag) {
      if (s->tree->send("Tfet"_fc, f, s->scratch.get()) == 0) *id = identityOf(*s->scratch);
      break;
    }
    missing.push_back(f);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    uint32_t len = 0;
    int r = int(s->tree->send("Tfet"_fc, *it, s->scratch.get()));
    if (r == 0) r = int(s->tree->send("Tgad"_fc, *it, &s->form, &len));
    if (r) return treeFailed(s, r);
    FAEntry h;
    h.magic = kDiry;
    h.length = kEntryHeadSize + len;
    h.sessionDate = s->date;
    h.parentId = *id;
    h.nodeId = identityOf(*s->scratch);
    h.folderWord = s->scratch->dir ? s->scratch->dir->depth : 0;
    DEBUG_CHECK(h.nodeId != 0);
    DEBUG_CHECK(h.length <= kMaxRecord);
    uint8_t b[kEntryHeadSize];
    h.Put(b);
    if (int w = output(s, b, sizeof b)) return w;
    if (int w = output(s, s->form.MemPtr(), len)) return w;
    s->tree->send("Tsfg"_fc, *it, kWrittenFlag, 0);
    *id = h.nodeId;
  }
  return 0;
}

// The current file's 'File' or 'Link' record with the folders it needs.
int writeFileHead(XafState* s) {
  return writeWhole(s, [s] {
    uint64_t parent = 0;
    if (int r = writeFolders(s, s->file.Parent(), &parent)) return r;
    DEBUG_CHECK(s->file.buffer.GetSize() == s->file.bufferLength);
    FAEntry h;
    h.magic = s->file.link ? kLink : kFile;
    h.length = kEntryHeadSize + s->file.bufferLength;
    h.sessionDate = s->date;
    h.parentId = parent;
    h.nodeId = s->file.NodeId();
    DEBUG_CHECK(h.nodeId != 0);
    DEBUG_CHECK(h.length <= kMaxRecord);
    tellExecutor(s, "ArSt"_fc, &s->file, s->Address());
    if (s->dropped) return kDropped;
    uint8_t b[kEntryHeadSize];
    h.Put(b);
    if (int r = output(s, b, sizeof b)) return r;
    return output(s, s->file.buffer.MemPtr(), s->file.bufferLength);
  });
}

// Copies one chunk of want bytes straight from the pipe: behind a 'Cont' head, or
// headless as the data of the 'Fork' just written. The bytes copied (0 when the
// head went to a new segment), or kDropped.
int64_t copyChunk(XafState* s, TPipe* in, uint64_t want, bool head) {
  uint64_t c = head ? std::min<uint64_t>(want, kContMaxData) : want;
  const uint64_t wanted = c;
  if (head) {
    const int64_t fit = ContData(want, s->space);
    if (fit >= 0) c = uint64_t(fit);
    uint8_t b[kHeadSize];
    RecordHead{kCont, uint32_t(c + kHeadSize)}.Put(b);
    if (int r = output(s, b, sizeof b)) return r == kMoved ? 0 : r;
  } else {
    c = std::min(c, s->space);
  }
  if (sendBytes(s, in->PipeRdPtr(), c)) return kDropped;
  in->PipeRdNext(int(c));
  if (c < wanted && newSegment(s)) return kDropped;
  return int64_t(c);
}

// A run's data: with first, the run's 'Fork' and its data, then 'Cont's for what
// the pipe holds beyond it.
int writeRun(XafState* s, TPipe* in, bool first) {
  for (;; first = false) {
    uint64_t n = uint64_t(in->PipeData());
    if (n == 0 && !first) return 0;
    bool headless = false;
    if (first) {
      tellExecutor(s, "ArFk"_fc, &s->fork, s->Address(), 0);
      if (s->dropped) return kDropped;
      n = ForkData(n);
      FAFork f;
      f.length = kForkHeadSize + uint32_t(n);
      f.nodeId = s->file.NodeId();
      f.offset = s->fork.offset;
      f.compression = s->fork.compression;
      DEBUG_CHECK(f.nodeId != 0);
      uint8_t b[kForkHeadSize];
      f.Put(b);
      if (int r = writeWhole(s, [&] { return output(s, b, sizeof b); })) return r;
      headless = true;
    }
    while (n > 0) {
      const uint32_t segments = s->segments;
      const bool fresh = s->written == s->headBytes;
      const int64_t c = copyChunk(s, in, n, !headless);
      if (c < 0) return int(c);
      if (c == 0 && (s->segments == segments || fresh)) return stuck();
      headless = false;
      n -= uint64_t(c);
    }
  }
}

// The current file's 'Tail'.
int writeTail(XafState* s) {
  FATail t;
  t.sessionDate = s->date;
  t.nodeId = s->file.NodeId();
  DEBUG_CHECK(t.nodeId != 0);
  uint8_t b[kTailSize];
  t.Put(b);
  if (int r = writeWhole(s, [&] { return output(s, b, sizeof b); })) return r;
  tellExecutor(s, "ArFk"_fc, &s->fork, s->Address(), 1);
  return s->dropped ? kDropped : 0;
}

// Consumes the stream while the pipe holds what the next step needs.
int consume(XafState* s, TPipe* in, int flag) {
  for (;;) {
    int r = 0;
    switch (s->state) {
      case kExpect: {
        int32_t token = 0;
        if (in->PipeGetw(&token)) return 0;
        switch (uint32_t(token)) {
          case kTokFile: s->state = kFileHead; break;
          case kTokResume: s->state = kResumeHead; break;
          case kTokFork: s->state = kRunHead; break;
          case kTokTail: r = writeTail(s); break;
          default: DEBUG_FAIL(); break;
        }
        break;
      }
      case kFileHead:
      case kResumeHead:
        r = s->file.GetHead(in);
        if (r == -1) return 0;
        if (r == 0) s->state = s->state == kFileHead ? kFileBody : kResumeBody;
        break;
      case kFileBody:
      case kResumeBody:
        r = s->file.GetBuffer(in);
        if (r == -1) return 0;
        if (r == 0 && s->state == kFileBody) r = writeFileHead(s);
        s->state = kExpect;
        break;
      case kRunHead:
        if (flag == kPipeRoom && in->PipeData() < LeadFork::kSize + kRunBatch) return 0;
        if (s->fork.Get(in)) return 0;
        r = writeRun(s, in, true);
        s->state = flag == kPipeRoom ? kRunData : kExpect;
        break;
      case kRunData:
        if (flag == kPipeRoom && in->PipeData() < kRunBatch) return 0;
        r = writeRun(s, in, false);
        if (flag != kPipeRoom) s->state = kExpect;
        break;
    }
    if (r) return r;
  }
}

// The end of the session: the root folder when the segment lacks it, the snapshot
// state, and the address up to which everything is on the medium.
int endSession(XafState* s) {
  const int32_t root = int32_t(s->tree->send("Troo"_fc));
  if (root == 0) {
    DebugLogf(kLog5, "xafWrite: tree does not have a root");
  } else if (!(uint32_t(s->tree->send("Tgfg"_fc, root)) & kWrittenFlag)) {
    uint64_t id = 0;
    if (int r = writeWhole(s, [&] { return writeFolders(s, root, &id); })) return r;
  }
  if (s->snapFile) s->snapFile->send("SFSI"_fc, &s->snap);
  if (int r = int(s->output->send("ArFl"_fc)))
    if (report(s, r)) return kDropped;
  uint64_t position, offset;
  tell(s, &position, &offset);
  tellExecutor(s, "ArAc"_fc, s->base + offset, position);
  return 0;
}

intptr_t xafPipe(ModuleData* self, TPipe* in, int flag) {
  XafState* s = st(self);
  if (!s->failure && (!s->output || !s->tree)) {
    DEBUG_FAIL();
    s->failure = kXafStuck;
  }
  if (s->failure) {
    in->PipeReset();
    return s->failure;
  }
  s->dropped = false;
  int r = consume(s, in, flag);
  if (r == 0 && flag == kPipeStreamEnd) r = endSession(s);
  if (r == kDropped) return 0;
  if (r) {
    s->failure = r;
    in->PipeReset();
  }
  return r;
}

// Flushes the output: the flush's code, and the address and member position reached.
int getAddress(XafState* s, uint64_t* address, uint64_t* position) {
  const int r = int(s->output->send("ArFl"_fc));
  uint64_t offset;
  tell(s, position, &offset);
  *address = s->base + offset;
  DebugLogf(kLog7, "xafGetAddr: Base address = %~d, M_ArxTell returned mark = %~d, off %~d", s->base, *position,
            offset);
  return r;
}

intptr_t xafGetAddress(ModuleData* self, uint64_t* address, uint64_t* position) {
  return getAddress(st(self), address, position);
}

// The segment's start: the gap, then 'Sgmt' and 'TInf'.
int startSegment(XafState* s, FASegment* header, bool gap) {
  if (gap) {
    uint64_t position, offset;
    tell(s, &position, &offset);
    const uint64_t zeros = SegmentGap(position * kPadUnit + offset, header->blockSize, s->space);
    if (int r = output(s, nullptr, zeros)) return r;
    uint64_t address = 0;
    if (int r = getAddress(s, &address, &position))
      if (report(s, r)) return kDropped;
    header->startAddress = address;
    header->memberPosition = position;
  }
  header->magic = kSgmt;
  header->length = kSegmentSize;
  header->persistTag = kSegmentTag;
  header->version1 = header->version2 = kSegmentVersion;
  header->treeKind = uint32_t(s->tree->send("Tgcs"_fc));
  s->date = header->sessionDate;
  uint8_t b[kSegmentSize];
  header->Put(b);
  if (int r = output(s, b, sizeof b)) return r;

  TMemory top;
  uint32_t len = 0;
  if (int r = int(s->tree->send("Tgat"_fc, &top, &len))) return treeFailed(s, r);
  if (len > 0 && top.MemPtr()) {
    DEBUG_CHECK(len + kHeadSize <= kMaxRecord);
    uint8_t h[kHeadSize];
    RecordHead{kTInf, len + kHeadSize}.Put(h);
    if (int r = output(s, h, sizeof h)) return r;
    if (int r = output(s, top.MemPtr(), len)) return r;
  }
  return 0;
}

void fillSnapState(XafState* s, const FASegment& header) {
  TString owner;
  s->tree->send("Tgre"_fc, &owner);
  if (owner.Length() == 0) s->tree->send("Tgun"_fc, &owner);
  TreeTopInfo* top = nullptr;
  s->tree->send("Tpft"_fc, &top);
  s->snap.Reset();
  s->snap.snapshotRefnum = s->snapId;
  s->snap.snapshotDate = header.sessionDate;
  s->snap.volumeDate = header.volumeDate;
  s->snap.volumeKind = top ? top->kind : 0;
  s->snap.treeClass = header.treeKind;
  s->snap.ownerName = owner;
  s->snap.volumeName = TString(FASegment::Name(header.volumeName));
  delete top;
}

intptr_t xafStartSegment(ModuleData* self, ModuleData* tree, int32_t top, FASegment* header, int gap,
                         uint64_t space) {
  XafState* s = st(self);
  s->scratch.reset(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
  s->tree = tree;
  s->top = top;
  tree->send("Tall"_fc, 0, kWrittenFlag);
  s->written = s->headBytes = 0;
  s->base = header->startAddress;
  s->space = space ? space : kNoSpaceLimit;
  const uint32_t segment = ++s->segments;
  const int r = startSegment(s, header, gap != 0);
  if (s->segments != segment) return kMoved;  // the executor began yet another segment
  if (r) return r;
  s->headBytes = s->written;
  fillSnapState(s, *header);
  return 0;
}

intptr_t xafSetup(ModuleData* self, ENGINE_HDR* block, uint32_t snapId, ModuleData* snapFile) {
  intptr_t r = gArchiveWriterClass->pass("Setu"_fc, kPipeBytes);
  SliceState(self, gArchiveWriterClass) |= kSliceSetUp;
  XafState*& s = *SliceOf<XafState*>(self, gArchiveWriterClass);
  if (!s) s = new XafState;
  s->block = block;
  s->snapId = snapId;
  s->snapFile = snapFile;
  s->state = kExpect;
  return r;
}

intptr_t xafSetOutput(ModuleData* self, ModuleData* output) {
  st(self)->output = output;
  return 0;
}

intptr_t xafReset(ModuleData* self) {
  XafState* s = st(self);
  s->state = kExpect;
  s->failure = 0;
  s->dropped = true;
  return gArchiveWriterClass->pass("FtRt"_fc);
}

intptr_t xafDispose(ModuleData* self) {
  XafState*& s = *SliceOf<XafState*>(self, gArchiveWriterClass);
  delete s;
  s = nullptr;
  SliceState(self, gArchiveWriterClass) |= kSliceTornDown;
  return gArchiveWriterClass->pass("Dspo"_fc);
}

void XafClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xafSetup>);
  ModDefine(cls, "ArSD"_fc, Hnd<xafSetOutput>);
  ModDefine(cls, "ArSS"_fc, Hnd<xafStartSegment>);
  ModDefine(cls, "ArGA"_fc, Hnd<xafGetAddress>);
  ModDefine(cls, "FtRt"_fc, Hnd<xafReset>);
  ModDefine(cls, "Pipf"_fc, Hnd<xafPipe>);
  ModDefine(cls, "Dspo"_fc, Hnd<xafDispose>);
}

void XafBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XAF"_fc, 0, sizeof(XafState*), XafClassBuild, &gArchiveWriterClass);
}

ModuleData* gXafBoot = MakeBoot("@FLT"_fc, XafBootProc);

}  // namespace
