// The volume source stage '@XEN'.
#include "mover/xen.h"

#include <climits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "mover/blocks.h"
#include "mover/filecheck.h"
#include "mover/pipe.h"
#include "mover/xform.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "tree/tree.h"
#include "tree/treeclass.h"

// Turns the chosen files of a tree into a stream of headers, data chunks and tail tokens on a
// writer pipe, and remembers enough to go back to the last accepted point. Set-up builds the copy
// list, the destination call picks the pipes, and the run hands items one by one to the volume,
// which calls back to begin, fill and end each file. The writer reports addresses while data
// flows; accepting moves the restart point forward, and reverting rewinds the position and totals
// so that a new run continues there. Recording then enters accepted files in a session. All
// handlers share one XenState.
ClassData* gXenClass = nullptr;

namespace {

constexpr int kNoMemory = -625;
constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog5 = 0x505;  // debug-log area 5, level 5
constexpr int kRingSize = 100;
constexpr int kCompressorPipe = 65536;
constexpr int kRoomStep = 4096;
constexpr uint32_t kSkipped = kXenFailed | kXenLink;  // items the fetch passes by
constexpr uint32_t kTreeTaken = 0x02;      // node flag: selected
constexpr uint32_t kTreeCompress = 0x04;   // node flag: compress
constexpr uint32_t kTreeRecorded = 0x08;   // node flag: recorded in the session
constexpr uint32_t kTreeExcluded = 0x40;   // node flag: left out when the request honours it
constexpr uint32_t kTreeReadFailed = 0x80;
constexpr uint32_t kTreeFetchWhole = 0x200;
constexpr uint32_t kShortInterval = 500;   // ms between reports in the first ten seconds
constexpr uint32_t kLongInterval = 5000;
constexpr uint32_t kShortSpan = 9999;
// As a count for xenReadAvail this means the length is unknown: it is not counted down, and
// reading ends when the volume delivers less than the room offered.
constexpr uint64_t kAll = ~uint64_t(0);

// Where a fork chunk began: an entry of the ring of recent chunk starts.
struct ChunkStart {
  int32_t item;
  uint64_t offset;
  uint64_t address;
};

// What one stage keeps; made by 'Setu', freed by 'Dspo'. Used on the execution thread only.
struct XenState {
  TPipe* compressorPipe = nullptr;
  TPipe* writerPipe = nullptr;
  TPipe* out = nullptr;  // the pipe of the open chunk's data
  ModuleData* output = nullptr;
  // Borrowed, like the modules and pipes held as plain pointers here: deleting the state frees
  // none of them. The compressor is made in xenSetup and has to be disposed of by message in
  // xenPreDispose.
  EngineStoreBlock* request = nullptr;
  ModuleData* executor = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* volume = nullptr;

  int32_t itemCount = 0;  // files to send, links not counted
  int32_t folderCount = 0;
  XenCopyItemList items;
  XenDirSessPairList folders;  // tree order
  ModuleData* compressor = nullptr;
  bool wantCompress = false;

  int32_t next = 0;     // the next item to fetch
  uint64_t resume = 0;  // its resume offset
  bool fetchOpen = false;
  bool chunkOpen = false;
  bool chunkSent = false;  // the current file had a chunk
  // Bytes the open chunk may still take, counting down from kForkChunkMax.
  int64_t chunkLeft = 0;

  // The first item not yet accepted, where it resumes, and the address of that chunk.
  int32_t acceptItem = 0;
  uint64_t acceptOffset = 0;
  uint64_t acceptAddress = 0;
  // Where the next xenAccept goes on scanning. Items before it are accepted or passed by, so they
  // are not looked at again.
  int32_t acceptScan = 0;

  ChunkStart ring[kRingSize] = {};
  int ringWrite = 0, ringRead = 0, ringCount = 0;

  int32_t itemsLeft = 0, itemsDone = 0;
  // The current file stays wholly in bytesLeft until xenReadEnd moves its size to bytesDone. Until
  // then delivered holds the part already sent, and reports shift that part from one total to the
  // other.
  uint64_t bytesLeft = 0, bytesDone = 0, delivered = 0;
  uint32_t interval = kShortInterval;
  TTicker sinceReport, sinceForced;

  uint64_t sessionStart = 0, lastAddress = 0;

  // The check value of the file being read (item hashItem), with its states at the
  // chunk starts kept for a going back; and each item's value once read (0: none).
  CheckHash hash;
  int32_t hashItem = -1;
  std::vector<uint64_t> checks;

  // Separate buffers because the volume's callbacks fetch nodes while the loop still holds its own
  // file and folder. fetchFolder must survive from one file to the next, as the loop fetches it
  // anew only when the folder changes.
  std::unique_ptr<TreeNodeInfo> current, second, fetchFile, fetchFolder;
  std::unique_ptr<XenFetchItem> record;
  LeadFile lead;
};

// The pointer is null again after xenDispose, and xenEndSession and xenPreDispose test it before
// use. The other handlers expect a set-up state.
struct XenData {
  XenState* s;
};

XenState* xs(ModuleData* self) { return SliceOf<XenData>(self, gXenClass)->s; }

// ---- reports ------------------------------------------------------------------

void report(XenState* s, int cls, uint32_t key, intptr_t a = 0, intptr_t b = 0) {
  // Without an execution module reports are dropped. Callers pass strings as the address of a
  // TString in a or b, so that string must live until this call returns.
  if (!s->execution) return;
  const intptr_t words[10] = {a, b, 0, 0, 0, 0, 0, 0, 0, 0};
  TString text;
  text.SPrintf(LoadKString(kPipelineTexts, key), words);
  s->execution->send("EnEf"_fc, cls, &text);
}

// Ends the run's task 'EnOp' with code; on a thread without one, the innermost task.
[[noreturn]] void endRun(int code) {
  Thread()->TaskExit("EnOp"_fc, code);
  // Keeps the noreturn promise should TaskExit come back; running off the end of such a function
  // is undefined.
  throw TExcept();
}

// Reports a failure of the fetch itself and ends the run.
[[noreturn]] void failRun(XenState* s, int code) {
  report(s, 3, "EnEr"_fc, code);
  // Has to be set before endRun, which does not come back.
  s->request->sourceFailed = 1;
  endRun(code);
}

// Unlike failRun, this leaves sourceFailed alone, and the code goes only to the task's exit, not
// into the message.
[[noreturn]] void failMemory(XenState* s, int code) {
  report(s, 11, "NMem"_fc);
  endRun(code);
}

// 'EnPr': forced reports always go out; the others once the interval has passed.
void progress(XenState* s, bool forced) {
  if (!s->request || s->request->quiet || !s->execution) return;
  if (forced) {
    s->sinceForced.Reset();
  } else if (s->sinceReport.GetMilliseconds() < s->interval) {
    return;
  }
  EngineProgress p;
  p.itemsLeft = s->itemsLeft;
  // With bytesLeft 10240, bytesDone 2048 and delivered 4096, the report shows 6 KB left and 6 KB
  // done. The sum stays the same while a file is under way.
  p.kbLeft = (s->bytesLeft - s->delivered) / 1024;
  p.itemsDone = s->itemsDone;
  p.kbDone = (s->bytesDone + s->delivered) / 1024;
  if (s->compressor) p.kbArchived = (s->lastAddress - s->sessionStart) / 1024;
  s->execution->send("EnPr"_fc, &p);
  s->sinceReport.Reset();
  // Each forced report starts the ten seconds again. A report sent 3 s after a forced one keeps
  // the 500 ms interval; one sent 12 s after it switches to 5000 ms.
  s->interval = s->sinceForced.GetMilliseconds() < kShortSpan ? kShortInterval : kLongInterval;
}

// ---- tree helpers ---------------------------------------------------------------

uint64_t wide(const TreeNodeInfo& info, int i) { return info.words[i] | uint64_t(info.words[i + 1]) << 32; }

// Overwrites whatever info held, so values needed from the earlier contents must be taken out
// first.
void fetch(XenState* s, int32_t node, TreeNodeInfo* info) { s->tree->send("Tfet"_fc, node, info); }

// A node without a file part counts as 0 bytes, so totals can add and subtract it without a test.
uint64_t fileSize(const TreeNodeInfo& info) { return info.file ? info.file->size : 0; }

// The node's abstract form into the header: its length, or the run ends.
uint32_t formInto(XenState* s, int32_t node, LeadFile* lead) {
  uint32_t length = 0;
  if (int r = int(s->tree->send("Tgaf"_fc, node, &lead->buffer, &length))) failMemory(s, r);
  return length;
}

// One token: 0 or kPipeNoRoom.
int putToken(TPipe* p, uint32_t token) {
  uint8_t b[4];
  PutLE32(b, token);
  return p->PipeWrite(b, 4) == 4 ? 0 : kPipeNoRoom;
}

// Fills the header from a fetched node and writes it with token: 0 or kPipeNoRoom.
int putHeader(XenState* s, const TreeNodeInfo& info, int32_t item, uint32_t link, uint32_t fetchFlags,
              uint32_t token) {
  // One header and its buffer serve all files, so item, link, flags and length must be set each
  // time or the previous file's values would go out.
  LeadFile& lead = s->lead;
  const uint32_t length = formInto(s, int32_t(info.words[8]), &lead);
  lead.SetNode(info);
  lead.item = uint32_t(item);
  lead.link = link;
  lead.fetchFlags = fetchFlags;
  lead.bufferLength = length;
  return lead.Put(s->writerPipe, token) == 0 ? 0 : kPipeNoRoom;
}

// ---- set-up ---------------------------------------------------------------------

// The copy list: every taken file of every folder, further names of a file chained to its first.
int buildList(XenState* s) {
  const int32_t folders = int32_t(s->tree->send("Tact"_fc));
  for (int32_t i = 0; i < folders; ++i) {
    const int32_t folder = int32_t(s->tree->send("Taen"_fc, i));
    // The pair starts with session 0, meaning not yet entered in a session; RecordFolder fills it
    // in. The result -1 tells xenSetup that this list ran out of memory, -2 that the item list
    // did.
    if (folder && !s->folders.Append({folder, 0})) return -1;
  }
  s->folderCount = s->folders.Count();
  std::unordered_map<uint64_t, int32_t> firstOf;
  TreeNodeInfo& info = *s->fetchFile;
  for (int32_t i = 0; i < s->folderCount; ++i) {
    const int32_t folder = s->folders[i].folder;
    for (int32_t j = 0;; ++j) {
      const int32_t node = int32_t(s->tree->send("Tfen"_fc, folder, j));
      if (!node) break;
      uint32_t f = uint32_t(s->tree->send("Tgfg"_fc, node));
      if (!s->request->exclusionMark) f &= ~kTreeExcluded;
      // Flags 0x42 are selected plus excluded: with exclusionMark set the test sees 0x42 and drops
      // the node. Without it the line above has cleared 0x40, so 0x02 is left and the node is
      // taken.
      if ((f & (kTreeExcluded | kTreeTaken)) != kTreeTaken) continue;
      XenCopyItem item{node, 0, -1, {0, 0}, {0, 0}};
      if (f & kTreeCompress) {
        item.flags |= kXenCompress;
        s->wantCompress = true;
      }
      fetch(s, node, &info);
      const int32_t index = s->items.Count();
      // Words 6 and 7 hold the key that further names of one file share. A key of 0 is never
      // looked up, so such nodes always stand alone.
      if (const uint64_t key = wide(info, 6)) {
        auto [at, fresh] = firstOf.try_emplace(key, index);
        if (!fresh) {
          XenCopyItem& first = s->items[at->second];
          item.flags |= kXenLink;
          // A new name goes in directly behind the first. If items 3, 5 and 9 share a key, the
          // chain becomes 3, 9, 5 and ends at -1.
          item.next = first.next;
          if (!s->items.Append(item)) return -2;
          // Indexed afresh rather than through first, since appending may move the entries. It is
          // also done only after the append worked, so the chain never points past the list.
          s->items[at->second].next = index;
          continue;
        }
      }
      if (!s->items.Append(item)) return -2;
      // Further names took the continue above: their data is sent once, so they add neither to the
      // file count nor to the bytes.
      ++s->itemCount;
      s->bytesLeft += fileSize(info);
    }
  }
  s->tree->send("Tall"_fc, 0, 1024);
  s->items.Cut(s->items.Count());
  return 0;
}

// Answers the number of files to send, 0 when there are none, or a negative code. The state is
// attached to the module before anything else can fail, so xenDispose frees it even after a
// half-finished set-up.
intptr_t xenSetup(ModuleData* self, ModuleData* executor, EngineStoreBlock* request) {
  gXenClass->pass("Setu"_fc);
  auto* s = new (std::nothrow) XenState;
  if (!s) return kNoMemory;
  SliceOf<XenData>(self, gXenClass)->s = s;
  SliceState(self, gXenClass) |= kSliceSetUp;
  s->request = request;
  s->executor = executor;
  s->execution = request->execution;
  s->tree = request->tree;
  s->volume = request->source;
  for (auto* p : {&s->current, &s->second, &s->fetchFile, &s->fetchFolder})
    p->reset(FromWord<TreeNodeInfo*>(s->tree->send("TnAl"_fc)));
  if (!s->current || !s->second || !s->fetchFile || !s->fetchFolder) {
    report(s, 11, "NMem"_fc);
    return kNoMemory;
  }
  if (int r = buildList(s)) {
    DebugLogf(kLog5, r == -1 ? "xenMkList: not enough memory (hdir), %E" : "xenMkList: not enough memory (hcit), %E",
              intptr_t(kNoMemory));
    report(s, 11, "NMem"_fc);
    return kNoMemory;
  }
  // The vector reports lack of memory by throwing, whereas this handler answers with a code, so
  // the exception is turned into one here. There is a slot for each item, further names included,
  // so item numbers index it directly.
  try {
    s->checks.assign(size_t(s->items.Count()), 0);
  } catch (const std::bad_alloc&) {
    report(s, 11, "NMem"_fc);
    return kNoMemory;
  }
  s->itemsLeft = s->itemCount;
  if (s->itemCount == 0) return 0;
  progress(s, true);
  // Needs both a taken file marked for compression and the request's consent. If its own set-up
  // fails, the compressor stays in the state, where xenPreDispose finds and disposes of it.
  if (s->wantCompress && request->compress) {
    s->compressor = FromWord<ModuleData*>(gCompressorClass->send("New "_fc));
    if (!s->compressor || s->compressor->send("Setu"_fc, kCompressorPipe) != 0) {
      report(s, 11, "NMem"_fc);
      return kNoMemory;
    }
  }
  s->next = 0;
  s->resume = 0;
  return s->itemCount;
}

// Starts from the bare writer each time, so it can be called again for another destination. With
// noCompression set, compressorPipe stays null and xenReadAvail sends even the marked files
// uncompressed, though the compressor still exists.
intptr_t xenSetDestination(ModuleData* self, TPipe* writer, ModuleData* output, int32_t noCompression) {
  XenState* s = xs(self);
  s->writerPipe = writer;
  s->output = output;
  s->compressorPipe = nullptr;
  if (s->compressor && !noCompression) {
    s->compressorPipe = FilterPipe(s->compressor);
    s->compressor->send("ArSD"_fc, writer);
    // The writer's bytes pass the compressor, in order with its units, which it
    // may then code on several threads.
    if (TPipe* order = FromWord<TPipe*>(s->compressor->send("ArPs"_fc))) s->writerPipe = order;
  }
  return 0;
}

// ---- the fetch loop -------------------------------------------------------------

intptr_t endStream(XenState* s) {
  if (s->execution) {
    TString closing(kPipelineTexts, "Clsg"_fc), empty;
    s->execution->send("EnSf"_fc, &closing);
    s->execution->send("EnPb"_fc, &empty);
  }
  // The sent part of an unfinished file is dropped from the count, so the closing report rests on
  // finished files.
  s->delivered = 0;
  intptr_t r = s->writerPipe ? s->writerPipe->PipeFlush(kPipeStreamEnd) : 0;
  progress(s, true);
  return r;
}

intptr_t xenFlush(ModuleData* self) { return endStream(xs(self)); }

// Closes the volume's fetch if one is open and does nothing otherwise, so it may be called at any
// time, even without a state. The flag is cleared before the message, so a nested call finds
// nothing left to close.
intptr_t xenEndSession(ModuleData* self) {
  XenState* s = xs(self);
  if (s && s->fetchOpen) {
    s->fetchOpen = false;
    s->volume->send("VFet"_fc, nullptr);
  }
  return 0;
}

uint32_t fetchFlags(XenState* s, const TreeNodeInfo& file, uint64_t from) {
  uint32_t f = 0;
  // A file resumed in the middle cannot be fetched whole, so the flag is given only when reading
  // starts at 0.
  if ((file.words[2] & kTreeFetchWhole) && from == 0) f |= kXenFetchWhole;
  switch (s->request->fetchMode) {
    case 0: f |= kXenFetchNoSecurity; break;
    case -2: f |= kXenFetchMacStreams; break;
    case -3: f |= kXenFetchDataOnly; break;
    default: break;
  }
  return f;
}

// Hands one file to the volume, letting it work while it is busy: 0 or its error.
int handOver(XenState* s, XenFetchItem* record) {
  while (s->volume->send("VFFi"_fc, record) != 0) {
    // The volume did not take the file, so it is given time to work. 1 means still busy: yield,
    // then offer the file again. 0 offers it again at once, and any other answer is an error that
    // ends the run.
    const int r = int(s->volume->send("VFPo"_fc));
    if (r == 1) {
      Thread()->Yield(0);
      continue;
    }
    if (r) return r;
  }
  return 0;
}

intptr_t fetchLoop(const intptr_t* w) {
  ModuleData* self = FromWord<ModuleData*>(w[0]);
  XenState* s = xs(self);
  const int32_t root = int32_t(s->tree->send("Troo"_fc));
  // A fetch left open by an earlier run or by xenDoneRecording is closed before a new one is
  // opened.
  xenEndSession(self);
  if (int r = int(s->volume->send("VFet"_fc, self))) failRun(s, r);
  Thread()->TaskSched("TEnu"_fc, self, "Xsfe"_fc);
  s->fetchOpen = true;
  // Made on the first run and kept in the state, so a run after xenRevert uses it again.
  if (!s->record) s->record.reset(FromWord<XenFetchItem*>(self->send("Xeaf"_fc)));
  if (!s->record) failMemory(s, kNoMemory);
  XenFetchItem* record = s->record.get();
  int r = 0;
  int32_t lastFolder = 0;
  bool first = true;
  // The loop counts with its own i. s->next moves only when xenReadEnd finishes an item, and that
  // is the position xenRevert relies on after a broken run.
  for (int32_t i = s->next; i < s->items.Count() && r == 0; ++i) {
    if (s->items[i].flags & kSkipped) continue;
    TreeNodeInfo& file = *s->fetchFile;
    fetch(s, s->items[i].node, &file);
    const int32_t folder = int32_t(file.words[3]);
    const bool atRoot = folder == root;
    // Files come folder by folder, so a folder is fetched once for its run of files. Files
    // directly in the root get folder id 1 and no folder record instead.
    if (!atRoot && folder != lastFolder) {
      fetch(s, folder, s->fetchFolder.get());
      lastFolder = folder;
    }
    self->send("Xerf"_fc, record);
    // The resume offset belongs to the first file fetched only. With next 7 and resume 65536, item
    // 7 starts at 65536 and item 8 at 0.
    const uint64_t from = first ? s->resume : 0;
    first = false;
    record->result = 0;
    record->item = i;
    record->inUse = s->request->fetchFlagSource == 0 ? 1 : 0;
    record->position = from;
    record->folderId = atRoot ? 1 : wide(*s->fetchFolder, 4);
    record->flags = fetchFlags(s, file, from);
    self->send("Xebf"_fc, record, atRoot ? nullptr : s->fetchFolder.get(), &file);
    r = handOver(s, record);
  }
  // VFFi only hands a file over, so the volume may still be busy after the last one. It is driven
  // until it stops answering 1, as the stream must not be closed under a file being read.
  if (r == 0) {
    while ((r = int(s->volume->send("VFPo"_fc))) == 1) Thread()->Yield(0);
  }
  self->send("Xedf"_fc);
  // Comes before the error check because failRun does not return: the stream is closed after a
  // failure too.
  endStream(s);
  if (r) failRun(s, r);
  return 0;
}

intptr_t xenRun(ModuleData* self) { return Thread()->TaskCall("TEnu"_fc, fetchLoop, self); }

// ---- the volume's calls ---------------------------------------------------------------

XenCopyItem* itemOf(XenState* s, int32_t index) {
  // Item numbers arrive in records and headers from other modules, so they are checked against the
  // list; callers must handle null.
  return index >= 0 && index < s->items.Count() ? &s->items[index] : nullptr;
}

intptr_t xenReadBegin(ModuleData* self, XenFetchItem* record, void* live) {
  XenState* s = xs(self);
  s->delivered = 0;
  s->chunkOpen = s->chunkSent = false;
  XenCopyItem* item = itemOf(s, record->item);
  if (!item) return kErrBadArgument;
  TreeNodeInfo& info = *s->current;
  fetch(s, item->node, &info);
  if (!s->request->quiet && s->execution) s->execution->send("EnPb"_fc, &info.name);
  // For a file that could not be opened no header is written; xenReadEnd sees the same result and
  // reports it.
  if (record->result != 0) return 0;
  if (live) {
    if (int r = int(s->tree->send("Tupi"_fc, live, item->node))) {
      report(s, 11, "EnEr"_fc, r);
      return r;
    }
    // Taken before the second fetch overwrites info. With 1000 bytes left and a file grown from
    // 300 to 450, the total becomes 1150, and xenReadEnd later subtracts 450, leaving 700 for the
    // other files.
    const uint64_t old = fileSize(info);
    fetch(s, item->node, &info);
    s->bytesLeft = s->bytesLeft - old + fileSize(info);
  }
  // The check value covers the data from its start: a file sent again from a chunk
  // after a going back takes the state kept there; one resumed from an earlier run has none.
  s->hashItem = record->item;
  if (record->position == 0) {
    s->hash.Restart();
  } else {
    s->hash.Rewind(record->item, record->position);
  }
  return putHeader(s, info, record->item, 0, record->flags, record->position ? kTokResume : kTokFile);
}

// Ends an open chunk: the answer of the flush with flag 1.
int closeChunk(XenState* s) {
  if (!s->chunkOpen) return 0;
  s->chunkOpen = false;
  return int(s->out->PipeFlush(kPipeUnitEnd));
}

// Moves up to count bytes from the volume straight into pipe room, cutting the data into chunks of
// at most kForkChunkMax. Tokens and chunk heads go to writerPipe even when the data goes through
// the compressor. The last chunk is left open, for a further call to continue or xenReadEnd to
// close.
intptr_t xenReadAvail(ModuleData* self, XenFetchItem* record, uint64_t count) {
  XenState* s = xs(self);
  XenCopyItem* item = itemOf(s, record->item);
  if (!item) return kErrBadArgument;
  const bool packed = s->compressorPipe && (item->flags & kXenCompress);
  TPipe* out = packed ? s->compressorPipe : s->writerPipe;
  uint64_t offset = record->position;
  // The check value is valid only over bytes that follow on without gap or overlap. A position
  // other than the one it has reached, or another file, makes it void.
  if (s->hashItem != record->item || offset != s->hash.Offset()) s->hash.Invalidate();
  while (count) {
    if (!s->chunkOpen) {
      // Kept before any byte of the chunk is hashed, so that Rewind can restore this state if the
      // file is sent again from here.
      s->hash.Mark(record->item);
      s->chunkLeft = kForkChunkMax;
      LeadFork head;
      head.item = uint32_t(record->item);
      head.compression = packed ? kForkCompressed : 0;
      head.offset = offset;
      if (putToken(s->writerPipe, kTokFork) || head.Put(s->writerPipe)) return kPipeNoRoom;
      s->chunkOpen = s->chunkSent = true;
      s->out = out;
    }
    // The next head is written only on the following pass, while count is not yet used up. A file
    // of known size kForkChunkMax + 1 thus gives one full chunk and one of a single byte.
    if (s->chunkLeft == 0) {
      if (int r = closeChunk(s)) return r;
      s->delivered = offset;
      progress(s, false);
      continue;
    }
    // The minimum is taken in 64 bits before narrowing; casting a count of kAll to int first would
    // give -1.
    const int want = int(std::min<uint64_t>(count, uint64_t(s->chunkLeft)));
    const int room = out->PipeAlloc(kRoomStep, want);
    // A consumer that takes nothing would make the file look shorter than it is.
    if (room <= 0) return kPipeNoRoom;
    int32_t n = room;
    uint8_t* at = out->PipeWrPtr();
    // n goes in as the room offered and comes back as the bytes delivered. An error here is not
    // returned: the call just stops, and the chunk stays open for xenReadEnd to close.
    if (s->volume->send("VFDa"_fc, at, &n) != 0) return 0;
    // Checked before n is used as a length, since hashing or advancing by more than the room would
    // run past the buffer.
    if (n < 0 || n > room) return kErrBadArgument;
    self->send("Xenr"_fc, offset, at, n);
    // The bytes are read here for the last time before PipeWrNext passes them on.
    s->hash.Update(at, size_t(n));
    offset += uint64_t(n);
    s->chunkLeft -= n;
    out->PipeWrNext(n);
    // A short delivery is the end of the data. From a count of 5000, a full 4096 leaves 904; a
    // count of kAll stays as it is until a delivery falls short.
    count = n < room ? 0 : count == kAll ? count : count - uint64_t(n);
  }
  return 0;
}

// The item and the further names chained to it, in chain order.
std::vector<int32_t> chainOf(XenState* s, int32_t index) {
  std::vector<int32_t> out;
  for (int32_t i = index; i >= 0 && i < s->items.Count(); i = s->items[i].next) out.push_back(i);
  return out;
}

// The next item to fetch is the one after the item that ended (items passed by,
// failed or further names, count too).
void passItem(XenState* s, int32_t item) {
  s->next = item + 1;
  s->resume = 0;
  s->delivered = 0;
}

intptr_t xenReadEnd(ModuleData* self, XenFetchItem* record) {
  XenState* s = xs(self);
  XenCopyItem* item = itemOf(s, record->item);
  if (!item) return kErrBadArgument;
  // The open chunk is ended even when the read failed, so the stream stays well formed before
  // anything else is written. Its result steers the success path below.
  int r = closeChunk(s);
  TreeNodeInfo& info = *s->current;
  fetch(s, item->node, &info);
  const std::vector<int32_t> chain = chainOf(s, record->item);
  const bool changed = record->result == kXenChangedWhileRead;
  // A negative inUse or a change during reading still counts as sent, and result is cleared for
  // the caller. Changed files get a message as well.
  if (record->result == 0 || record->inUse < 0 || changed) {
    record->result = 0;
    if (changed) {
      TString path;
      s->tree->send("Tmph"_fc, item->node, &path, 2);
      report(s, 1, "EChR"_fc, intptr_t(&path));
    }
    TPipe* w = s->writerPipe;
    // A file of which nothing was delivered still gets one chunk.
    if (!s->chunkSent && record->position == 0 && r == 0) {
      LeadFork empty;
      empty.item = uint32_t(record->item);
      r = putToken(w, kTokFork) || empty.Put(w) ? kPipeNoRoom : int(w->PipeFlush(kPipeUnitEnd));
    }
    if (r == 0) r = putToken(w, kTokTail);
    // Stored under the item's own number. 0 is kept when the hash was last started for another
    // item.
    s->checks[size_t(record->item)] = s->hashItem == record->item ? s->hash.Value() : 0;
    const uint64_t size = fileSize(info);
    s->bytesDone += size;
    s->bytesLeft -= size;
    --s->itemsLeft;
    ++s->itemsDone;
    // Done before the further names go out: a going back while they do must count
    // this file (its end address, its size) as sent.
    passItem(s, record->item);
    // Begins at 1 because entry 0 is the file itself. Each further name is a header with link 1
    // and no data, flushed as a unit of its own.
    for (size_t k = 1; k < chain.size() && r == 0; ++k) {
      fetch(s, s->items[chain[k]].node, s->second.get());
      r = putHeader(s, *s->second, chain[k], 1, record->flags, kTokFile);
      if (r == 0) r = int(w->PipeFlush(kPipeUnitEnd));
    }
  } else {
    // A failed file is reported under each of its names but does not stop the run: its error is
    // not returned, so the loop goes on to the next item.
    const intptr_t e = record->result;
    for (int32_t k : chain) {
      TString path;
      s->tree->send("Tmph"_fc, s->items[k].node, &path, 2);
      report(s, 1, "ERed"_fc, intptr_t(&path), e);
    }
    // Marking the first item is enough, as its further names already carry kXenLink and are passed
    // by.
    item->flags |= kXenFailed;
    s->tree->send("Tsfg"_fc, item->node, kTreeReadFailed, kTreeTaken);
    for (size_t k = 1; k < chain.size(); ++k) s->tree->send("Tsfg"_fc, s->items[chain[k]].node, 0, kTreeTaken);
    passItem(s, record->item);
  }
  progress(s, false);
  return r;
}

// ---- the writer's and executor's calls ------------------------------------------------

intptr_t xenSize(ModuleData* self, uint64_t* out) {
  XenState* s = xs(self);
  *out = s->bytesLeft - s->delivered;
  return 0;
}

intptr_t xenStart(ModuleData* self, LeadFile* lead, uint64_t address) {
  XenState* s = xs(self);
  // A null header marks the start of the session itself; otherwise the address is where that item
  // begins.
  if (!lead) {
    s->sessionStart = address;
  } else if (XenCopyItem* item = itemOf(s, int32_t(lead->item))) {
    item->SetStart(address);
  }
  return 0;
}

intptr_t xenFork(ModuleData* self, LeadFork* fork, uint64_t address, int32_t end) {
  XenState* s = xs(self);
  if (end) {
    if (XenCopyItem* item = itemOf(s, int32_t(fork->item))) item->SetEnd(address);
    return 0;
  }
  s->ring[s->ringWrite] = {int32_t(fork->item), fork->offset, address};
  s->ringWrite = (s->ringWrite + 1) % kRingSize;
  // A full ring gives up its oldest entry. With both indexes at 5, the new start overwrites slot 5
  // and both move to 6, while the count stays at 100.
  if (s->ringCount == kRingSize) {
    s->ringRead = (s->ringRead + 1) % kRingSize;
  } else {
    ++s->ringCount;
  }
  s->lastAddress = address;
  return 0;
}

// Marks each item that ends at or before address and answers how many were newly accepted. It then
// finds where the first item not accepted would resume.
intptr_t xenAccept(ModuleData* self, uint64_t address) {
  XenState* s = xs(self);
  int32_t n = 0;
  int32_t i = s->acceptScan;
  for (; i < s->items.Count(); ++i) {
    XenCopyItem& item = s->items[i];
    if (item.flags & kSkipped) continue;
    // End 0 means no end has been reported yet. Items lie in the stream in list order, so the scan
    // can stop at the first one not covered.
    if (item.End() == 0 || item.End() > address) break;
    item.flags |= kXenAccepted;
    ++n;
  }
  s->acceptScan = i;
  s->acceptItem = i;
  s->acceptOffset = 0;
  s->acceptAddress = 0;
  // The last matching start wins. If the open item has chunks at address 1000 (offset 0) and 5000
  // (offset 65536), accepting 6000 sets the resume point to offset 65536 and address 5000.
  while (s->ringCount && s->ring[s->ringRead].address <= address) {
    const ChunkStart& c = s->ring[s->ringRead];
    if (c.item == s->acceptItem) {
      s->acceptOffset = c.offset;
      s->acceptAddress = c.address;
    }
    s->ringRead = (s->ringRead + 1) % kRingSize;
    --s->ringCount;
  }
  s->lastAddress = address;
  return n;
}

// Where the accepted data ends: the end of the last accepted item, 0 when none is.
intptr_t xenAcceptedEnd(ModuleData* self, uint64_t* out) {
  XenState* s = xs(self);
  *out = 0;
  // Looks back over items passed by, failed or further names, to the nearest one that was really
  // sent; that item alone decides the answer.
  for (int32_t i = std::min(s->acceptScan, s->items.Count()) - 1; i >= 0; --i) {
    const XenCopyItem& item = s->items[i];
    if (item.flags & kSkipped) continue;
    if (item.flags & kXenAccepted) *out = item.End();
    break;
  }
  return 0;
}

intptr_t xenRevert(ModuleData* self) {
  XenState* s = xs(self);
  // The starts still in the ring belong to data that will be written again at new addresses.
  s->ringCount = s->ringRead = s->ringWrite = 0;
  // Takes back the totals of files sent but not accepted. With acceptItem 4 and next 7, items 4 to
  // 6 return to the remaining work; item 7 was never counted as done.
  for (int32_t i = s->acceptItem; i < s->next && i < s->items.Count(); ++i) {
    XenCopyItem& item = s->items[i];
    if (item.flags & kSkipped) continue;
    // A stale end address would let xenAccept accept the item before it has been sent again.
    item.SetEnd(0);
    fetch(s, item.node, s->second.get());
    const uint64_t size = fileSize(*s->second);
    s->bytesDone -= size;
    s->bytesLeft += size;
    ++s->itemsLeft;
    --s->itemsDone;
  }
  s->next = s->acceptItem;
  // delivered starts at the resume offset, so the accepted part of the file is not shown as still
  // to do.
  s->resume = s->delivered = s->acceptOffset;
  s->lastAddress = s->acceptAddress;
  s->chunkOpen = false;
  progress(s, true);
  if (s->compressor) s->compressor->send("FtRt"_fc);
  return 0;
}

// ---- recording ------------------------------------------------------------------------

}  // namespace

// Answers the folder's number in the session, entering it and any ancestors still missing, or 0 on
// failure. It climbs to the first ancestor already entered, then adds downwards, since each folder
// needs its parent's number. For C in B in A, with A entered as 7, B is added under 7 and then C
// under B.
int32_t RecordFolder(ModuleData* tree, XenDirSessPairList& folders, ModuleData* destination, int32_t folder,
                     int32_t stop) {
  const auto parentOf = [tree](int32_t f) {
    const uint8_t* p = FromWord<const uint8_t*>(tree->send("Tgno"_fc, f));
    return p ? int32_t(GetLE32(p + treefmt::kParent)) : 0;
  };
  const auto pairOf = [&folders](int32_t f) {
    for (int32_t i = folders.Count() - 1; i >= 0; --i)
      if (folders[i].folder == f) return i;
    return -1;
  };
  std::vector<int32_t> missing;  // pair indices, deepest first
  int32_t above = 0;
  for (int32_t f = folder; f != 0 && f != stop; f = parentOf(f)) {
    const int32_t k = pairOf(f);
    // Each folder on the way up must be in the list; one that is not gives 0 before anything has
    // been added.
    if (k < 0) return 0;
    if (folders[k].session) {
      above = folders[k].session;
      break;
    }
    missing.push_back(k);
  }
  for (auto k = missing.rbegin(); k != missing.rend(); ++k) {
    above = int32_t(destination->send("Tdxa"_fc, tree, folders[*k].folder, above));
    if (!above) return 0;
    // Remembered so that other files and subfolders below this folder reuse it instead of entering
    // it twice.
    folders[*k].session = above;
  }
  return above;
}

namespace {

intptr_t xenRecord(ModuleData* self, ModuleData* session, TDate*) {
  XenState* s = xs(self);
  TreeNodeInfo& info = *s->current;
  for (int32_t i = 0; i < s->items.Count(); ++i) {
    XenCopyItem& item = s->items[i];
    // Passes accepted items that have neither failed nor been recorded, so a later call takes only
    // what was accepted since. Further names never carry the accepted flag; they are reached
    // through the chain of their first item.
    if ((item.flags & (kXenFailed | kXenAccepted | kXenRecorded)) != kXenAccepted) continue;
    item.flags |= kXenRecorded;
    const uint64_t start = item.Start(), length = item.End() - start;
    for (int32_t k : chainOf(s, i)) {
      const int32_t node = s->items[k].node;
      s->tree->send("Tsfg"_fc, node, kTreeRecorded, 0);
      fetch(s, node, &info);
      // The record keeps its own length: a class may answer another size (a Mac file's both forks).
      if (info.file) info.file->size = TreeNodeSpace(s->tree)->FileSize(node);
      // Split low word first, the order in which wide() joins them. A length of 0x100000002 gives
      // words[11] = 2 and words[12] = 1.
      info.words[9] = uint32_t(start), info.words[10] = uint32_t(start >> 32);
      info.words[11] = uint32_t(length), info.words[12] = uint32_t(length >> 32);
      // Indexed by i, not k: xenReadEnd stores the value for the first name only, and all names
      // share it.
      if (info.file) info.file->check = s->checks[size_t(i)];
      s->tree->send("Tstf"_fc, &info);
      const int32_t folder = RecordFolder(s->tree, s->folders, session, int32_t(info.words[3]), 0);
      if (!folder) return kNoMemory;
      if (session->send("Tfxa"_fc, s->tree, node, folder, uint32_t(start), uint32_t(start >> 32), uint32_t(length),
                        uint32_t(length >> 32)))
        return kNoMemory;
    }
  }
  return 0;
}

intptr_t xenDoneRecording(ModuleData* self, TDate* date) {
  XenState* s = xs(self);
  if (!s->fetchOpen) {
    // If the volume cannot open a fetch, this last step is left out and still answers 0. A fetch
    // opened here stays open until xenEndSession closes it.
    if (s->volume->send("VFet"_fc, self)) return 0;
    s->fetchOpen = true;
  }
  self->send("Xevr"_fc, date);
  const int32_t folders = int32_t(s->tree->send("Tact"_fc));
  TreeNodeInfo& folderInfo = *s->fetchFolder;
  TreeNodeInfo& entry = *s->second;
  for (int32_t i = 0; i < folders; ++i) {
    const int32_t folder = int32_t(s->tree->send("Taen"_fc, i));
    fetch(s, folder, &folderInfo);
    const uint64_t id = wide(folderInfo, 4);
    int n = 0;
    for (int32_t j = 0;; ++j) {
      const int32_t node = int32_t(s->tree->send("Tcen"_fc, folder, j));
      if (!node) break;
      const uint32_t f = uint32_t(s->tree->send("Tgfg"_fc, node));
      // Both flags are needed: a node that was recorded but is no longer selected is left out.
      if ((f & (kTreeRecorded | kTreeTaken)) != (kTreeRecorded | kTreeTaken)) continue;
      fetch(s, node, &entry);
      self->send("Xefr"_fc, int32_t(entry.words[3]), id, &entry.name, date);
      ++n;
    }
    // Folders in which no entry qualified get no closing message.
    if (n) self->send("Xedr"_fc, folder, id, date);
  }
  return 0;
}

// ---- life -------------------------------------------------------------------------------

intptr_t xenPreDispose(ModuleData* self) {
  if (XenState* s = xs(self)) {
    // The last report goes out while the compressor still exists, because its presence decides
    // whether the archived size is filled in.
    progress(s, true);
    if (s->compressor) s->compressor->send("Dspo"_fc);
    s->compressor = nullptr;
    // This pipe came from the compressor just disposed of, so the pointer must not outlive it.
    s->compressorPipe = nullptr;
    xenEndSession(self);
  }
  return gXenClass->pass("PDsP"_fc);
}

// Deleting a null state is harmless, so this also works when set-up never made one. The buffers
// held by unique_ptr go with the state.
intptr_t xenDispose(ModuleData* self) {
  XenData* d = SliceOf<XenData>(self, gXenClass);
  delete d->s;
  d->s = nullptr;
  if (SliceState(self, gXenClass) & kSliceSetUp) SliceState(self, gXenClass) |= kSliceTornDown;
  return gXenClass->pass("Dspo"_fc);
}

// Ties each message code to its handler; a handler not listed here cannot be reached by send.
// xenEndSession is listed as 'Xsfe' because fetchLoop names it to the task by that code.
void XenClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xenSetup>);
  ModDefine(cls, "ArSD"_fc, Hnd<xenSetDestination>);
  ModDefine(cls, "Arex"_fc, Hnd<xenRun>);
  ModDefine(cls, "VRdB"_fc, Hnd<xenReadBegin>);
  ModDefine(cls, "VRdA"_fc, Hnd<xenReadAvail>);
  ModDefine(cls, "VRdE"_fc, Hnd<xenReadEnd>);
  ModDefine(cls, "Xsfe"_fc, Hnd<xenEndSession>);
  ModDefine(cls, "Gsiz"_fc, Hnd<xenSize>);
  ModDefine(cls, "ArSt"_fc, Hnd<xenStart>);
  ModDefine(cls, "ArFk"_fc, Hnd<xenFork>);
  ModDefine(cls, "ArAc"_fc, Hnd<xenAccept>);
  ModDefine(cls, "ArAE"_fc, Hnd<xenAcceptedEnd>);
  ModDefine(cls, "ArRv"_fc, Hnd<xenRevert>);
  ModDefine(cls, "ArRc"_fc, Hnd<xenRecord>);
  ModDefine(cls, "ArDR"_fc, Hnd<xenDoneRecording>);
  ModDefine(cls, "ArFl"_fc, Hnd<xenFlush>);
  ModDefine(cls, "PDsP"_fc, Hnd<xenPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<xenDispose>);
}

// The slice needs room for one pointer only; the state itself is allocated in xenSetup.
void XenBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XEN"_fc, 0, sizeof(XenData), XenClassBuild, &gXenClass);
}

ModuleData* gXenBoot = MakeBoot("@roo"_fc, XenBootProc);

}  // namespace
