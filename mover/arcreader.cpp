// The archive record reader '@XRD'.
#include "mover/arcreader.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>

#include "mover/archive.h"
#include "mover/blocks.h"
#include "mover/pipe.h"
#include "mover/sinkstream.h"
#include "mover/xen.h"
#include "mover/xform.h"
#include "mover/xpool.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "tree/tree.h"

ClassData* gArchiveReaderClass = nullptr;

namespace {

using namespace archive;

constexpr int kNoMemory = -625;
constexpr int kPipelineTexts = 16700;
constexpr int kFileClass = 1;
constexpr int kFormatClass = 7;
constexpr int kTreeClass = 11;
constexpr unsigned kLog5 = 0x505;  // debug-log area 5, level 5
constexpr unsigned kLog6 = 0x506;
constexpr int kDecompressorPipe = 65536;
constexpr int kRingSize = 100;
constexpr uint32_t kShortInterval = 500;  // ms between progress reports in the first ten seconds
constexpr uint32_t kLongInterval = 5000;
constexpr uint32_t kShortSpan = 9999;
constexpr uint32_t kTreeTaken = 0x02;
constexpr uint32_t kTreeCompressed = 0x04;
constexpr uint32_t kTreeRecorded = 0x08;
constexpr uint32_t kTreeMissing = 0x40;
constexpr uint32_t kTreeId = "@XRD"_fc;

// Answers of the reading steps: done, the segment ended first (the position is
// now at the next segment's start), or failed (already reported).
constexpr int kRead = 0;
constexpr int kSegmentEnded = 1;
constexpr int kReadFailed = 2;

// One selected file: 24 bytes. While the list is built the addresses hold the
// file's source start and length; afterwards where the destination writer put it.
struct XrdCopyItem {
  int32_t node;
  uint32_t flags;
  uint32_t start[2];
  uint32_t end[2];

  uint64_t Start() const { return start[0] | uint64_t(start[1]) << 32; }
  uint64_t End() const { return end[0] | uint64_t(end[1]) << 32; }
  void SetStart(uint64_t a) { start[0] = uint32_t(a), start[1] = uint32_t(a >> 32); }
  void SetEnd(uint64_t a) { end[0] = uint32_t(a), end[1] = uint32_t(a >> 32); }
};
static_assert(sizeof(XrdCopyItem) == 24);

// A data run the destination writer started: the item, where in the file's data it
// begins, where it went, and the source address of its 'Fork'.
struct RunStart {
  int32_t item = 0;
  uint64_t offset = 0;
  uint64_t address = 0;
  uint64_t source = 0;
};

// A file read but not yet settled: the destination is not past it yet.
struct Unsettled {
  int32_t item = 0;
  bool read = false;  // sent whole (a duplicate: always; its own file decides)
  uint64_t mark = 0;  // the order pipe's bytes taken once it was sent
  uint64_t size = 0;
};

// What one stage keeps; made by 'Setu', freed by 'Dspo'. Used on the execution thread only.
struct XrdState {
  TPipe* decompressorPipe = nullptr;
  TPipe* output = nullptr;
  ModuleData* tree = nullptr;
  ENGINE_HDR* request = nullptr;
  ModuleData* input = nullptr;
  bool decompress = false;
  uint32_t statusKey = 0;
  ModuleData* decompressor = nullptr;
  TTreeDate sessionDate;
  XenBlockList<XrdCopyItem> items;
  XenDirSessPairList folders;
  int32_t current = 0;
  uint64_t resume = 0;  // source address where the current item resumes after a revert
  uint64_t left = 0;    // bytes of the segment after the position
  uint64_t position = 0;
  uint64_t segmentStart = 0;
  uint64_t segmentLength = 0;
  int32_t filesLeft = 0, filesDone = 0;
  uint64_t bytesLeft = 0, bytesDone = 0;
  // A restore's files are done only while the destination keeps them: one it fails
  // loses its mark, and counts among the files left. The last file counted done,
  // whose end the destination may still be writing; -1 when none.
  bool destinationCounts = false;
  int32_t lastCounted = -1;
  // With more than one core the output is the decompressor's order pipe: it
  // decodes on worker threads and hands the stream on some files behind the
  // reader, so each file read waits here, in order, until the destination is past it.
  bool flowing = false;
  std::deque<Unsettled> unsettled;
  bool running = false;  // 'Arex' under way, or ended by an exit
  uint64_t forkOffset = 0;
  uint32_t interval = kShortInterval;
  TTicker progressTicker{kTreeId}, runTicker{kTreeId};
  RecordHead head;
  RunStart acceptPoint;
  int32_t acceptScan = 0;
  RunStart ring[kRingSize];
  int ringRead = 0, ringWrite = 0, ringCount = 0;
  std::unique_ptr<TreeNodeInfo> info, scratch, folderInfo;
  LeadFile lead;
  TMemory record;  // a 'File' record read whole

  ModuleData* execution() const { return request ? request->execution : nullptr; }
  ModuleData* executor() const { return request ? request->executor : nullptr; }
  uint64_t Address() const { return segmentStart + position; }
};

XrdState* xs(ModuleData* self) { return *SliceOf<XrdState*>(self, gArchiveReaderClass); }

// ---- reports -------------------------------------------------------------------

// Hands on everything the decompressor holds and lets the destination take it.
void drain(XrdState* s) {
  if (s->flowing) s->decompressor->send("ArDr"_fc);
}

template <class... A>
void report(XrdState* s, int cls, uint32_t key, A... a) {
  ModuleData* x = s->execution();
  if (!x) return;
  // The destination's reports of what went before come first.
  drain(s);
  const intptr_t words[10] = {intptr_t(a)...};
  TString text;
  text.SPrintf(LoadKString(kPipelineTexts, key), words);
  x->send("EnEf"_fc, cls, &text);
}

// An archive format failure at an archive address, given in KB (all 64 bits).
void formatError(XrdState* s, int code, uint64_t address) {
  report(s, kFormatClass, "AFmt"_fc, code, intptr_t(address / 1024));
}

// Ends the run's task 'EnOp' with code.
[[noreturn]] void endRun(int code) {
  Thread()->TaskExit("EnOp"_fc, code);
  throw TExcept();
}

[[noreturn]] void failTree(XrdState* s, int code) {
  report(s, kTreeClass, "NMem"_fc);
  endRun(code);
}

// 'EnPr': forced reports always go out; the others once the interval has passed.
void progress(XrdState* s, bool forced) {
  if (!forced && s->progressTicker.GetMilliseconds() < s->interval) return;
  if (s->request && !s->request->quiet && s->execution()) {
    EngineProgress p;
    p.itemsLeft = s->filesLeft;
    p.kbLeft = (s->bytesLeft - s->forkOffset) / 1024;
    p.itemsDone = s->filesDone;
    p.kbDone = (s->bytesDone + s->forkOffset) / 1024;
    s->execution()->send("EnPr"_fc, &p);
  }
  s->progressTicker.Reset();
  s->interval = s->runTicker.GetMilliseconds() > kShortSpan ? kLongInterval : kShortInterval;
}

// ---- tree helpers ---------------------------------------------------------------

uint64_t wide(const TreeNodeInfo& info, int i) { return info.words[i] | uint64_t(info.words[i + 1]) << 32; }
uint64_t sourceStart(const TreeNodeInfo& info) { return wide(info, 9); }
uint64_t sourceLength(const TreeNodeInfo& info) { return wide(info, 11); }
uint64_t fileSize(const TreeNodeInfo& info) { return info.file ? info.file->size : 0; }

// Fetches a node; a tree that cannot give it ends the run.
void fetch(XrdState* s, int32_t node, TreeNodeInfo* info) {
  if (int r = int(s->tree->send("Tfet"_fc, node, info))) failTree(s, r);
}

// ---- set-up ---------------------------------------------------------------------

// The item list: every file of the tree marked taken and not missing, sorted by
// archive address, later entries of a shared address flagged as duplicates. 0, or
// -1 / -2 when the folder or item list cannot grow.
int buildLists(XrdState* s) {
  TreeNodeInfo& info = *s->info;
  const int32_t folders = int32_t(s->tree->send("Tact"_fc));
  for (int32_t i = 0; i < folders; ++i)
    if (!s->folders.Append({int32_t(s->tree->send("Taen"_fc, i)), 0})) return -1;
  bool compressed = false;
  for (int32_t i = 0; i < s->folders.Count(); ++i) {
    for (int32_t j = 0;; ++j) {
      const int32_t node = int32_t(s->tree->send("Tfen"_fc, s->folders[i].folder, j));
      if (!node) break;
      const uint32_t f = uint32_t(s->tree->send("Tgfg"_fc, node));
      if ((f & (kTreeTaken | kTreeMissing)) != kTreeTaken) continue;
      if (f & kTreeCompressed) compressed = true;
      if (s->tree->send("Tfet"_fc, node, &info)) return -2;
      XrdCopyItem item{node, 0, {0, 0}, {0, 0}};
      item.SetStart(sourceStart(info));
      item.SetEnd(sourceLength(info));
      if (!s->items.Append(item)) return -2;
      s->bytesLeft += fileSize(info);
    }
  }
  s->tree->send("Tall"_fc, 0, kXrdTreeShared);
  const int32_t n = s->items.Count();
  XrdCopyItem* first = n ? &s->items[0] : nullptr;
  std::stable_sort(first, first + n, [](const XrdCopyItem& a, const XrdCopyItem& b) { return a.Start() < b.Start(); });
  for (int32_t k = 1; k < n; ++k) {
    XrdCopyItem& before = s->items[k - 1];
    XrdCopyItem& item = s->items[k];
    if (before.node && item.Start() == before.Start()) {
      s->tree->send("Tsfg"_fc, before.node, kXrdTreeShared, 0);
      s->tree->send("Tsfg"_fc, item.node, kXrdTreeShared, 0);
      item.flags |= kXrdDuplicate;
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    s->items[k].SetStart(0);
    s->items[k].SetEnd(0);
  }
  s->items.Cut(n);
  s->decompress = compressed;
  return 0;
}

intptr_t xrdSetup(ModuleData* self, ENGINE_HDR* request, int32_t decompress, uint32_t statusKey) {
  gArchiveReaderClass->pass("Setu"_fc);
  SliceState(self, gArchiveReaderClass) |= kSliceSetUp;
  XrdState*& slot = *SliceOf<XrdState*>(self, gArchiveReaderClass);
  delete slot;
  slot = new (std::nothrow) XrdState;
  XrdState* s = slot;
  if (!s) return kNoMemory;
  s->request = request;
  s->tree = request->tree;
  s->statusKey = statusKey;
  s->destinationCounts = statusKey == "Rest"_fc;
  for (auto* p : {&s->info, &s->scratch, &s->folderInfo})
    p->reset(FromWord<TreeNodeInfo*>(s->tree->send("TnAl"_fc)));
  if (!s->info || !s->scratch || !s->folderInfo) {
    DebugLogf(kLog6, "xrdMkList: not enough memory (node records), %E", intptr_t(kNoMemory));
    return kNoMemory;
  }
  if (int r = buildLists(s)) {
    DebugLogf(kLog6, r == -1 ? "xrdMkList: not enough memory (hdir), %E" : "xrdMkList: not enough memory (hcit), %E",
              intptr_t(kNoMemory));
    return kNoMemory;
  }
  s->filesLeft = s->items.Count();
  if (!decompress) s->decompress = false;
  progress(s, true);
  if (s->decompress) {
    s->decompressor = FromWord<ModuleData*>(gDecompressorClass->send("New "_fc));
    const int r = s->decompressor ? int(s->decompressor->send("Setu"_fc, kDecompressorPipe, request)) : kNoMemory;
    if (r) {
      DebugLogf(kLog6, "xrdSetup: unable to setup compressor, %E", intptr_t(r));
      return r;
    }
    s->decompressorPipe = FilterPipe(s->decompressor);
  }
  return s->items.Count();
}

intptr_t xrdSetDestination(ModuleData* self, TPipe* output, intptr_t) {
  XrdState* s = xs(self);
  s->output = output;
  if (s->decompressor) {
    s->decompressor->send("ArSD"_fc, output);
    // Through the order pipe the destination's bytes stay in order with the units,
    // which the decompressor then decodes on several threads.
    if (XPoolCores() > 1) {
      if (TPipe* order = FromWord<TPipe*>(s->decompressor->send("ArPs"_fc))) {
        s->output = order;
        s->flowing = true;
      }
    }
  }
  return 0;
}

// ---- reading the input stage ---------------------------------------------------------

void settle(XrdState* s);

// Puts the input at archive address a, asking the executor for the segment when a
// lies outside the one held. An address in the gap before the segment the executor
// answers stands for that segment's start. 0 or kReadFailed.
int positionAt(XrdState* s, uint64_t a) {
  if (!s->input || a < s->segmentStart || a >= s->segmentStart + s->segmentLength) {
    // Another member may be asked for, or given up: the destination has had all before.
    drain(s);
    if (s->flowing) settle(s);
    s->input = nullptr;
    if (ModuleData* x = s->executor()) x->send("ArRq"_fc, a, &s->input, &s->segmentStart, &s->segmentLength);
    if (!s->input || a >= s->segmentStart + s->segmentLength) {
      s->input = nullptr;
      DebugLogf(kLog5, "xrdPosition: no segment holds %~d", intptr_t(a));
      return kReadFailed;
    }
  }
  const uint64_t at = std::max(a, s->segmentStart) - s->segmentStart;
  if (s->input->send("ArSk"_fc, at) != 0) {
    s->input = nullptr;  // the input reported it; the next position asks again
    return kReadFailed;
  }
  s->position = at;
  s->left = s->segmentLength - at;
  return kRead;
}

// Reads n bytes into buffer (null: skips them) when the segment holds them; else
// moves to the next segment and answers kSegmentEnded.
int readBytes(XrdState* s, uint8_t* buffer, uint64_t n) {
  if (s->left < n) {
    DebugLogf(kLog5, "xrdRead: not enough data");
    return positionAt(s, s->segmentStart + s->segmentLength) == kRead ? kSegmentEnded : kReadFailed;
  }
  s->position += n;
  s->left -= n;
  if (int r = int(s->input->send("ArRd"_fc, buffer, n))) {
    DebugLogf(kLog5, "xrdRead: read error, %E", intptr_t(r));
    return kReadFailed;
  }
  return kRead;
}

// Reads the next record head into s->head, passing padding (a zero byte goes on
// at the next 512-byte unit) and segment ends. An invalid head is reported.
int readHead(XrdState* s) {
  for (;;) {
    uint8_t b[kHeadSize] = {};
    int r = readBytes(s, b, 1);
    if (r == kSegmentEnded) continue;
    if (r) return r;
    if (b[0] == 0) {
      if (positionAt(s, s->segmentStart + PaddingSkip(s->position - 1))) return kReadFailed;
      continue;
    }
    const uint64_t at = s->Address() - 1;
    // A nonzero byte with fewer than 8 left in the segment is damage too.
    r = s->left >= kHeadSize - 1 ? readBytes(s, b + 1, kHeadSize - 1) : kSegmentEnded;
    if (r == kReadFailed) return r;
    if (r == kRead && ReadHead(b, kHeadSize, &s->head) == 0) return kRead;
    report(s, kFormatClass, "EHdr"_fc, intptr_t(GetBE32(b)), intptr_t(at / 1024));
    return kReadFailed;
  }
}

// The record whose head was just read, into buffer: the head again, then up to
// max - 8 of its other bytes.
int readRecord(XrdState* s, uint8_t* buffer, uint32_t max) {
  s->head.Put(buffer);
  const uint32_t n = std::min(s->head.length, max);
  return readBytes(s, buffer + kHeadSize, n - kHeadSize);
}

int skipRecord(XrdState* s) { return readBytes(s, nullptr, s->head.length - kHeadSize); }

// ---- copying one item -----------------------------------------------------------------

// One token: 0 or kPipeNoRoom.
int putToken(TPipe* p, uint32_t token) {
  uint8_t b[4];
  PutLE32(b, token);
  return p->PipeWrite(b, 4) == 4 ? 0 : kPipeNoRoom;
}

// Reads the item's 'File' record at its start address (again from the head when the
// record ran past the segment's end).
int readFileRecord(XrdState* s, uint64_t start) {
  if (positionAt(s, start)) return kReadFailed;
  for (;;) {
    if (int r = readHead(s)) return r;
    if (s->head.magic != kFile) {
      formatError(s, kXrdNoFileRecord, start);
      return kReadFailed;
    }
    if (!s->record.SetSize(s->head.length)) {
      DebugLogf(kLog6, "xrdCopyFork: not enough memory (bufFAFile), %E", intptr_t(kNoMemory));
      return kReadFailed;
    }
    uint8_t* p = static_cast<uint8_t*>(s->record.MemPtr());
    const int r = readRecord(s, p, s->head.length);
    if (r == kSegmentEnded) continue;
    if (r) return r;
    FAFile file;
    if (file.Get(p, s->head.length) != 0) {
      formatError(s, kXrdNoFileRecord, start);
      return kReadFailed;
    }
    return kRead;
  }
}

// Copies count bytes of the segment into the run's pipe, straight into its buffer.
int copyData(XrdState* s, TPipe* run, uint64_t count) {
  while (count) {
    const int n = run->PipeAlloc(1, int(std::min<uint64_t>(count, uint64_t(run->PipeSize()))));
    if (n <= 0) return kReadFailed;
    if (int r = readBytes(s, run->PipeWrPtr(), uint64_t(n))) return r;
    run->PipeWrNext(n);
    count -= uint64_t(n);
  }
  return kRead;
}

// Sends the item's header, its runs and its tail: 0, or -1 when it failed.
int copyItem(XrdState* s, const TreeNodeInfo& info) {
  const uint64_t start = sourceStart(info), length = sourceLength(info);
  uint32_t token = kTokFile;
  if (s->resume && s->forkOffset) {
    if (positionAt(s, s->resume)) return -1;
    token = kTokResume;
  } else if (readFileRecord(s, start)) {
    return -1;
  }
  if (s->lead.Put(s->output, token)) return -1;
  // Measured from the segment the item starts in; the loop ends at its 'Tail' before.
  const uint64_t end = start + length - s->segmentStart;
  TPipe* run = nullptr;
  bool failed = false;
  while (!failed && s->position < end) {
    Thread()->Yield(0);
    if (readHead(s)) {
      failed = true;
      break;
    }
    const uint32_t magic = s->head.magic;
    uint64_t count = 0;
    if (magic == kFork) {
      if (run) run->PipeFlush(kPipeUnitEnd);
      run = nullptr;
      uint8_t h[kForkHeadSize];
      const int r = readRecord(s, h, kForkHeadSize);
      if (r == kSegmentEnded) continue;
      FAFork fork;
      if (r || fork.Get(h, kForkHeadSize)) {
        if (!r) report(s, kFormatClass, "EHdr"_fc, intptr_t(s->head.magic), intptr_t(s->Address() / 1024));
        failed = true;
        break;
      }
      const uint64_t source = s->Address() - kForkHeadSize;
      LeadFork lead;
      lead.item = uint32_t(s->current);
      lead.compression = fork.compression;
      lead.offset = fork.offset;
      lead.reserved3 = uint32_t(source);
      lead.reserved4 = uint32_t(source >> 32);
      run = fork.compression && s->decompressor ? s->decompressorPipe : s->output;
      if (putToken(s->output, kTokFork) || lead.Put(s->output)) {
        failed = true;
        break;
      }
      count = fork.length - kForkHeadSize;
      s->forkOffset = fork.offset;
      progress(s, false);
    } else if (magic == kCont) {
      if (!run) {
        formatError(s, kXrdDataBeforeRun, s->Address() - kHeadSize);
        failed = true;
        break;
      }
      count = s->head.length - kHeadSize;
    } else if (magic == kFile) {
      formatError(s, kXrdFileInSpan, s->Address() - kHeadSize);
      failed = true;
      break;
    } else {
      const int r = skipRecord(s);
      if (r == kReadFailed) failed = true;
      if (magic == kTail) break;
      continue;
    }
    if (copyData(s, run, std::min(count, s->left))) failed = true;
  }
  if (!run && !failed) {
    LeadFork empty;
    empty.item = uint32_t(s->current);
    if (putToken(s->output, kTokFork) || empty.Put(s->output)) failed = true;
    run = s->output;
  }
  if (run) run->PipeFlush(kPipeUnitEnd);
  if (putToken(s->output, kTokTail)) failed = true;
  s->output->PipeFlush(kPipeRoom);
  return failed ? -1 : 0;
}

// ---- the stage's run ------------------------------------------------------------------

// Whether the destination still keeps item i (a restore's destination takes the mark
// of a file it fails).
bool kept(XrdState* s, int32_t i) {
  return !s->destinationCounts || (uint32_t(s->tree->send("Tgfg"_fc, s->items[i].node)) & kTreeTaken);
}

// The last file counted done, once the destination is past it: not done when the
// destination failed it. True when the figures changed.
bool settleLast(XrdState* s) {
  const int32_t i = s->lastCounted;
  s->lastCounted = -1;
  if (i < 0 || i >= s->items.Count() || (s->items[i].flags & kXrdFailed) || kept(s, i)) return false;
  s->items[i].flags |= kXrdFailed;
  fetch(s, s->items[i].node, s->scratch.get());
  const uint64_t size = fileSize(*s->scratch);
  s->bytesDone -= size;
  s->bytesLeft += size;
  ++s->filesLeft;
  --s->filesDone;
  return true;
}

// An item's result once the destination is past it, as the reader counts it:
// read is whether it was sent whole (a duplicate takes its file's result).
void finishItem(XrdState* s, int32_t i, bool read, uint64_t size) {
  const int32_t node = s->items[i].node;
  const bool ok = s->items[i].flags & kXrdDuplicate ? !(s->items[i - 1].flags & kXrdFailed) : read;
  // The file before is behind the destination now: its result is known.
  settleLast(s);
  if (!ok) {
    // Named unless the destination already failed it with a report of its own.
    if (kept(s, i)) {
      const TString path = SinkPath(s->tree, node);
      report(s, kFileClass, "ENRd"_fc, &path);
    }
    s->items[i].flags |= kXrdFailed;
    s->tree->send("Tsfg"_fc, node, 0, kTreeTaken);
    return;
  }
  if (!kept(s, i)) {  // failed by the destination as it was written
    s->items[i].flags |= kXrdFailed;
    return;
  }
  s->bytesDone += size;
  s->bytesLeft -= size;
  --s->filesLeft;
  ++s->filesDone;
  s->lastCounted = i;
}

// The order pipe's bytes taken so far.
uint64_t takenSoFar(XrdState* s) {
  uint64_t taken = 0, lost = 0;
  s->decompressor->send("ArPh"_fc, &taken, &lost);
  return taken;
}

// Settles, in order, the files the destination is past: those it has had and
// been flushed after, and those the decompressor dropped for a destination that
// took nothing (not sent whole).
void settle(XrdState* s) {
  uint64_t taken = 0, lost = 0;
  const uint64_t passed = uint64_t(s->decompressor->send("ArPh"_fc, &taken, &lost));
  while (!s->unsettled.empty()) {
    const Unsettled u = s->unsettled.front();
    const bool past = u.mark <= passed, dropped = !past && u.mark <= lost;
    if (!past && !dropped) break;
    s->unsettled.pop_front();
    finishItem(s, u.item, u.read && !dropped, u.size);
  }
}

intptr_t xrdFlush(ModuleData* self) {
  XrdState* s = xs(self);
  // Every file's result before the destination's closing passes, as on one thread.
  drain(s);
  if (s->flowing) settle(s);
  if (ModuleData* x = s->execution()) {
    TString status(kPipelineTexts, s->statusKey), empty;
    x->send("EnSf"_fc, &status);
    x->send("EnPb"_fc, &empty);
  }
  s->forkOffset = 0;
  progress(s, true);
  const intptr_t r = s->output ? s->output->PipeFlush(kPipeStreamEnd) : 0;
  if (s->flowing) settle(s);
  if (settleLast(s)) progress(s, true);
  return r;
}

intptr_t xrdRun(ModuleData* self) {
  XrdState* s = xs(self);
  DebugLogf(kLog5, "xrdExec: starting to read files");
  if (s->running && s->decompressor) {
    // The last run ended by an exit (a member given up, say) and goes on from its
    // item: what the decompressor holds of that item is dropped.
    if (s->flowing) settle(s);
    s->unsettled.clear();
    s->decompressor->send("FtRt"_fc);
  }
  s->running = true;
  TreeNodeInfo& info = *s->info;
  for (; s->current < s->items.Count(); ++s->current, s->resume = 0, s->forkOffset = 0, progress(s, false)) {
    if (s->items[s->current].flags & kXrdFailed) continue;
    const int32_t node = s->items[s->current].node;
    fetch(s, node, &info);
    LeadFile& lead = s->lead;
    lead.Reset();
    lead.item = uint32_t(s->current);
    lead.SetNode(info);
    if (int r = int(s->tree->send(node < 1 ? "Tgad"_fc : "Tgaf"_fc, node, &lead.buffer, &lead.bufferLength)))
      failTree(s, r);
    if (info.date != s->sessionDate && s->executor() && s->executor()->send("ArNS"_fc, &info.date)) {
      for (int32_t i = 0; i < s->folders.Count(); ++i) s->folders[i].session = 0;
      s->sessionDate = info.date;
    }
    if (!s->request->quiet && s->execution()) s->execution()->send("EnPb"_fc, &info.name);
    const bool read = (s->items[s->current].flags & kXrdDuplicate) || copyItem(s, info) == 0;
    if (!s->flowing) {
      finishItem(s, s->current, read, fileSize(info));
      continue;
    }
    // A file not read whole is settled at once, behind all before it.
    if (!read) drain(s);
    s->unsettled.push_back(Unsettled{s->current, read, takenSoFar(s), fileSize(info)});
    settle(s);
  }
  xrdFlush(self);
  s->running = false;
  return 0;
}

intptr_t xrdSize(ModuleData* self, uint64_t* out) {
  XrdState* s = xs(self);
  *out = s->bytesLeft - s->forkOffset;
  return 0;
}

// ---- the destination writer's reports (transfers) -------------------------------------

XrdCopyItem* itemOf(XrdState* s, uint32_t index) {
  return index < uint32_t(s->items.Count()) ? &s->items[int32_t(index)] : nullptr;
}

intptr_t xrdStart(ModuleData* self, LeadFile* lead, uint64_t address) {
  if (XrdCopyItem* item = lead ? itemOf(xs(self), lead->item) : nullptr) item->SetStart(address);
  return 0;
}

intptr_t xrdFork(ModuleData* self, LeadFork* fork, uint64_t address, int32_t end) {
  XrdState* s = xs(self);
  if (end) {
    if (XrdCopyItem* item = itemOf(s, fork->item)) item->SetEnd(address);
    return 0;
  }
  s->ring[s->ringWrite] = {int32_t(fork->item), fork->offset, address,
                           fork->reserved3 | uint64_t(fork->reserved4) << 32};
  s->ringWrite = (s->ringWrite + 1) % kRingSize;
  if (s->ringCount == kRingSize) {
    s->ringRead = (s->ringRead + 1) % kRingSize;
  } else {
    ++s->ringCount;
  }
  return 0;
}

intptr_t xrdAccept(ModuleData* self, uint64_t address) {
  XrdState* s = xs(self);
  DebugLogf(kLog5, "xrdAccept: mark files as accepted %~d", intptr_t(address));
  int32_t n = 0;
  int32_t i = s->acceptScan;
  for (; i < s->items.Count(); ++i) {
    XrdCopyItem& item = s->items[i];
    if (item.flags & kXrdFailed) continue;
    if (!(item.flags & kXrdDuplicate) && (item.End() == 0 || item.End() > address)) break;
    item.flags |= kXrdAccepted;
    ++n;
  }
  s->acceptScan = i;
  s->acceptPoint = RunStart{i, 0, 0, 0};
  while (s->ringCount && s->ring[s->ringRead].address <= address) {
    if (s->ring[s->ringRead].item == i) s->acceptPoint = s->ring[s->ringRead];
    s->ringRead = (s->ringRead + 1) % kRingSize;
    --s->ringCount;
  }
  return n;
}

// 'ArAE'(uint64_t* out): where the data of the last accepted item ends, 0 when none is.
intptr_t xrdAcceptedEnd(ModuleData* self, uint64_t* out) {
  XrdState* s = xs(self);
  uint64_t end = 0;
  for (int32_t i = 0; i < s->acceptScan && i < s->items.Count(); ++i) {
    const XrdCopyItem& item = s->items[i];
    if ((item.flags & (kXrdAccepted | kXrdFailed | kXrdDuplicate)) == kXrdAccepted) end = std::max(end, item.End());
  }
  *out = end;
  return 0;
}

intptr_t xrdRevert(ModuleData* self) {
  XrdState* s = xs(self);
  DebugLogf(kLog5, "xrdRevert: Revert to the current acceptPoint");
  s->ringCount = s->ringRead = s->ringWrite = 0;
  // Files the destination accepted count; those after the accept point are sent again.
  while (!s->unsettled.empty() && s->unsettled.front().item < s->acceptPoint.item) {
    const Unsettled u = s->unsettled.front();
    s->unsettled.pop_front();
    finishItem(s, u.item, u.read, u.size);
  }
  const int32_t counted = s->unsettled.empty() ? s->current : s->unsettled.front().item;
  s->unsettled.clear();
  s->lastCounted = -1;
  for (int32_t i = s->acceptPoint.item; i < s->current && i < s->items.Count(); ++i) {
    XrdCopyItem& item = s->items[i];
    if (item.flags & kXrdFailed) continue;
    item.SetEnd(0);
    if (i >= counted) continue;
    fetch(s, item.node, s->scratch.get());
    const uint64_t size = fileSize(*s->scratch);
    s->bytesDone -= size;
    s->bytesLeft += size;
    ++s->filesLeft;
    --s->filesDone;
  }
  s->current = s->acceptPoint.item;
  s->resume = s->acceptPoint.source;
  s->forkOffset = s->acceptPoint.offset;
  progress(s, true);
  if (s->decompressor) s->decompressor->send("FtRt"_fc);
  return 0;
}

intptr_t xrdOmit(ModuleData* self, uint64_t low, uint64_t high) {
  XrdState* s = xs(self);
  DebugLogf(kLog5, "xrdOmit: Omitting files");
  TreeNodeInfo& info = *s->scratch;
  for (int32_t i = 0; i < s->items.Count(); ++i) {
    XrdCopyItem& item = s->items[i];
    fetch(s, item.node, &info);
    const uint64_t start = sourceStart(info);
    if (start < high && start + sourceLength(info) > low) {
      // Named once: a file failed before has had its report.
      if (!(item.flags & kXrdFailed)) {
        const TString path = SinkPath(s->tree, item.node);
        report(s, kFileClass, "EOmt"_fc, &path);
      }
      item.flags |= kXrdFailed;
      s->tree->send("Tsfg"_fc, item.node, 0, kTreeTaken);
    }
  }
  return s->items.Count();
}

intptr_t xrdRecord(ModuleData* self, ModuleData* destination, int32_t stop) {
  XrdState* s = xs(self);
  DebugLogf(kLog5, "xrdRecord: recording changes");
  TreeNodeInfo& info = *s->scratch;
  for (int32_t i = 0; i < s->items.Count(); ++i) {
    XrdCopyItem& item = s->items[i];
    if ((item.flags & (kXrdFailed | kXrdAccepted | kXrdRecorded)) != kXrdAccepted) continue;
    item.flags |= kXrdRecorded;
    s->tree->send("Tsfg"_fc, item.node, kTreeRecorded, 0);
    fetch(s, item.node, &info);
    const int32_t parent = RecordFolder(s->tree, s->folders, destination, int32_t(info.words[3]), stop);
    if (!parent) {
      DebugLogf(kLog6, "xrdRecord: unable to record parent directory");
      return kNoMemory;
    }
    const uint64_t start = item.Start(), length = item.End() - start;
    if (destination->send("Tfxa"_fc, s->tree, item.node, parent, uint32_t(start), uint32_t(start >> 32),
                          uint32_t(length), uint32_t(length >> 32))) {
      DebugLogf(kLog6, "xrdRecord: unable to record file");
      return kNoMemory;
    }
  }
  return 0;
}

// ---- life -------------------------------------------------------------------------------

intptr_t xrdPreDispose(ModuleData* self) {
  if (XrdState* s = xs(self)) {
    // After a stop, the files the destination is past count; the others are left.
    if (s->flowing) settle(s);
    s->unsettled.clear();
    progress(s, true);
    if (s->decompressor) s->decompressor->send("Dspo"_fc);
    s->decompressor = nullptr;
    s->decompressorPipe = nullptr;
    s->flowing = false;
  }
  return gArchiveReaderClass->pass("PDsP"_fc);
}

intptr_t xrdDispose(ModuleData* self) {
  XrdState*& s = *SliceOf<XrdState*>(self, gArchiveReaderClass);
  delete s;
  s = nullptr;
  if (SliceState(self, gArchiveReaderClass) & kSliceSetUp) SliceState(self, gArchiveReaderClass) |= kSliceTornDown;
  return gArchiveReaderClass->pass("Dspo"_fc);
}

void XrdClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xrdSetup>);
  ModDefine(cls, "ArSD"_fc, Hnd<xrdSetDestination>);
  ModDefine(cls, "Arex"_fc, Hnd<xrdRun>);
  ModDefine(cls, "ArFl"_fc, Hnd<xrdFlush>);
  ModDefine(cls, "Gsiz"_fc, Hnd<xrdSize>);
  ModDefine(cls, "ArSt"_fc, Hnd<xrdStart>);
  ModDefine(cls, "ArFk"_fc, Hnd<xrdFork>);
  ModDefine(cls, "ArAc"_fc, Hnd<xrdAccept>);
  ModDefine(cls, "ArRv"_fc, Hnd<xrdRevert>);
  ModDefine(cls, "ArAE"_fc, Hnd<xrdAcceptedEnd>);
  ModDefine(cls, "ArOm"_fc, Hnd<xrdOmit>);
  ModDefine(cls, "ArRc"_fc, Hnd<xrdRecord>);
  ModDefine(cls, "PDsP"_fc, Hnd<xrdPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xrdDispose>);
}

void XrdBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XRD"_fc, 0, sizeof(XrdState*), XrdClassBuild, &gArchiveReaderClass);
}

ModuleData* gXrdBoot = MakeBoot("@roo"_fc, XrdBootProc);

}  // namespace
