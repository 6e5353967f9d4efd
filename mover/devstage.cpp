// The device output stage '@XOP' and device input stage '@XIP'.
#include "mover/devstage.h"

#include <algorithm>
#include <cstring>

#include "devices/devices.h"
#include "hostio/pcmemory.h"
#include "mover/blocks.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/synch.h"
#include "spine/threads.h"

// Carries archive bytes through a device's queue, one class writing and one reading, with the
// close, pause, rounding and free-space handlers shared as templates. 'ArSV' opens the device,
// seeks, lays the queue over a buffer and starts the transfer; reads and writes then work on the
// queue while the device moves the data behind it. 'ArSS' and 'ArSg' open a further segment on the
// same buffer, and 'ArCD' closes. Both classes keep the driver, queue, buffer and last known
// position in one shared structure. 'Setu' has to come before 'ArSV', since it supplies the buffer
// limit and cipher and clears the queue.
ClassData* gXopClass = nullptr;
ClassData* gXipClass = nullptr;

namespace {

constexpr int kNoDevice = -100;
constexpr int kNoBuffer = -625;
constexpr uint32_t kLeastLargeBuffer = 131072;
constexpr uint32_t kMostBuffer = 8388608;
constexpr uint32_t kSmallBufferTransfers = 32;
constexpr int kReadErrorClass = 7;
constexpr int kSeekErrorClass = 8;
constexpr int kPipelineTexts = 16700;
constexpr unsigned kLog5 = 0x505;  // debug-log area 5, level 5
constexpr unsigned kLog6 = 0x506;  // level 6
constexpr uint32_t kYieldEvery = 1024;
constexpr size_t kScratch = 4096;

// What both stages keep.
struct StageData {
  ENGINE_HDR* block;
  ModuleData* driver;
  uint32_t limit;
  uint32_t blockSize;
  uint32_t transferSize;
  // Handed out by the driver's 'DVOp' and not deleted here. On the output null means closed; an
  // input keeps it after a close, and closed tells the difference.
  TDeviceQueue* queue;
  ModuleData* cipher;
  hostio::TPCMemory* buffer;
  // Becomes 1 once the device has answered the start with 0; stageClose picks Close(1) or Close(0)
  // by it.
  int32_t open;
  int32_t closed;  // input: the device was closed since it was last opened; the queue stays
  // In the device's own units, not bytes: the last position set or told, so it can lag behind a
  // running transfer.
  uint64_t position;
  uint64_t freeSpace;
};

struct XipData {
  // Has to stay the first field: the shared handlers read the '@XIP' slice as a bare StageData.
  StageData s;
  int32_t forwardOnly;
  int32_t singleMember;
  int32_t pauseOnSeek;
};

StageData* xop(ModuleData* self) { return SliceOf<StageData>(self, gXopClass); }
XipData* xip(ModuleData* self) { return SliceOf<XipData>(self, gXipClass); }

// C is the address of the class global, not its value, because the class is known only after boot
// while the template is fixed at compile time.
template <ClassData** C>
StageData* stage(ModuleData* self) {
  return SliceOf<StageData>(self, *C);
}

// The medium's free space, asked with the transfer paused: the device's count moves with it.
void updateFree(StageData* s) {
  s->queue->Sync(1);
  // The device counts blocks; widening before the multiplication keeps totals above 4 GiB whole.
  s->freeSpace = uint64_t(s->driver->send("DVGf"_fc)) * s->blockSize;
  s->queue->Sync(0);
}

// Block and transfer size from the device; answers its flags.
uint32_t readStatus(StageData* s) {
  DevStatus st;
  s->driver->send("DVGS"_fc, &st);
  s->blockSize = st.blockSize;
  s->transferSize = st.transferSize;
  return uint32_t(s->driver->send("DVGF"_fc));
}

// Needs transferSize, so readStatus runs first. The TPCMemory object is kept for later opens, and
// the queue is laid over the bytes actually got, which may be fewer than range.high.
int takeBuffer(StageData* s, uint32_t flags) {
  StageBufferRange range = StageBuffer(flags, s->transferSize, s->limit, FootEnvSizeLimit());
  if (!s->buffer) s->buffer = new (std::nothrow) hostio::TPCMemory();
  unsigned got = s->buffer ? s->buffer->AllocBuffer(range.low, range.high, s->transferSize) : 0;
  if (got == 0) return kNoBuffer;
  return s->queue->Init(static_cast<uint8_t*>(s->buffer->MemPtr()), got, s->cipher);
}

// Opens the queue and starts the device's transfer, waiting for its answer.
int startTransfer(StageData* s, int mode) {
  if (int r = s->queue->Open(s->blockSize, s->transferSize, mode)) return r;
  // The device writes its answer into this stack frame, so the function must not return before
  // Block() does. The idle count is raised just for the wait.
  TSynch synch;
  int result = 0;
  s->driver->post("DVSt"_fc, mode, &synch, &result);
  MoreIdle();
  synch.Block();
  LessIdle();
  if (result == 0) s->open = 1;
  return result;
}

// The device's tell with its transfer paused: 0 and the member position kept, or its code.
int tellDevice(StageData* s, uint32_t* block) {
  uint32_t position = 0;
  s->queue->Sync(1);
  int r = int(s->driver->send("DVTl"_fc, &position, block));
  s->queue->Sync(0);
  // A failed tell leaves the last known position in place.
  if (r == 0) s->position = position;
  return r;
}

// Answers the code it logs, so a caller can log and return in one statement.
int logged(const char* line, int code, unsigned level = kLog5) {
  DebugLogf(level, line, intptr_t(code));
  return code;
}

// ---- common handlers -----------------------------------------------------------

template <ClassData** C>
intptr_t stageRound(ModuleData* self, uint64_t* address) {
  uint32_t b = stage<C>(self)->blockSize;
  // With 512-byte blocks, 1000 becomes 1511 / 512 * 512 = 1024, and 1024 stays. A block size of 0
  // leaves the address alone instead of dividing by it.
  if (b) *address = (*address + b - 1) / b * b;
  return 0;
}

template <ClassData** C>
intptr_t stagePause(ModuleData* self, int flag) {
  if (TDeviceQueue* q = stage<C>(self)->queue) q->Sync(flag);
  return 0;
}

template <ClassData** C>
intptr_t stageClose(ModuleData* self) {
  StageData* s = stage<C>(self);
  if (!s->queue || s->closed) return 0;  // not open since the last close
  // An input stops its reader first, so that the medium stands where the reader does.
  if (C == &gXipClass && s->open) {
    // The reader stands at the queue's offset less its extra count. That is worked out before the
    // count is reset and then stored as the plain offset, so 'Arll' gives the same place after the
    // close.
    const uint64_t at = s->queue->GetOffset() - s->queue->ExtraCount();
    s->driver->send("DVCr"_fc);
    s->queue->ResetExtraCount();
    s->queue->SetOffset(at);
  }
  if (s->open) {
    s->queue->Close(1);
    // Asked while the driver is still open and the queue pointer still set, since updateFree uses
    // both.
    updateFree(s);
  } else {
    s->queue->Close(0);
  }
  s->driver->send("DVCl"_fc);
  s->open = 0;
  // The driver stays: the output's 'ArSS' opens it again. The input keeps its queue,
  // which tells where the device stands and opens the next segment.
  if (C == &gXipClass)
    s->closed = 1;
  else
    s->queue = nullptr;
  return 0;
}

template <ClassData** C>
intptr_t stageFree(ModuleData* self, uint64_t* out) {
  *out = stage<C>(self)->freeSpace;
  return 0;
}

template <ClassData** C>
intptr_t stagePreDispose(ModuleData* self) {
  // The driver stays set after a close, so this may send 'ArCD' to a closed stage; stageClose then
  // answers 0 without touching the device.
  if (stage<C>(self)->driver) self->send("ArCD"_fc);
  return (*C)->pass("PDsP"_fc);
}

template <ClassData** C>
intptr_t stageDispose(ModuleData* self) {
  StageData* s = stage<C>(self);
  // The queue works inside this memory, so the device has to be closed before it goes; 'PDsP' sees
  // to that.
  delete s->buffer;
  s->buffer = nullptr;
  SliceState(self, *C) |= kSliceTornDown;
  return (*C)->pass("Dspo"_fc);
}

template <ClassData** C>
void defineCommon(ClassData* cls) {
  ModDefine(cls, "ArAA"_fc, Hnd<stageRound<C>>);
  ModDefine(cls, "ArSP"_fc, Hnd<stagePause<C>>);
  ModDefine(cls, "ArCD"_fc, Hnd<stageClose<C>>);
  ModDefine(cls, "ArGF"_fc, Hnd<stageFree<C>>);
  ModDefine(cls, "PDsP"_fc, Hnd<stagePreDispose<C>>);
  ModDefine(cls, "Dspo"_fc, Hnd<stageDispose<C>>);
}

void setupCommon(ModuleData* self, ClassData* cls, StageData* s, uint32_t limit, ENGINE_HDR* block,
                 ModuleData* cipher) {
  SliceState(self, cls) |= kSliceSetUp;
  s->limit = limit;
  s->block = block;
  s->cipher = cipher;
  s->queue = nullptr;
  s->closed = 0;
}

// ---- '@XOP' --------------------------------------------------------------------

intptr_t xopSetup(ModuleData* self, uint32_t limit, ENGINE_HDR* block, ModuleData* cipher) {
  intptr_t r = gXopClass->pass("Setu"_fc);
  setupCommon(self, gXopClass, xop(self), limit, block, cipher);
  return r;
}

intptr_t xopSetDevice(ModuleData* self, ModuleData* driver, uint64_t position, uint32_t index, intptr_t seekArg) {
  StageData* s = xop(self);
  if (!driver) return logged("xopSetDevice: can't open device, %E", kNoDevice);
  TDeviceQueue* q = nullptr;
  if (int r = int(driver->send("DVOp"_fc, kDevQueueWrite, -1, &q)))
    return logged("xopSetDevice: can't open device, %E", r);
  // Kept before the seek and the buffer, so that when either fails 'ArCD' still finds the device
  // and closes it.
  s->driver = driver;
  s->queue = q;
  uint32_t flags = readStatus(s);
  if (int r = int(driver->send("DVSk"_fc, uint32_t(position), index, seekArg)))
    return logged("xopSetDevice: can't seek, %E", r);
  s->position = position;
  if (int r = takeBuffer(s, flags)) return logged("xopSetDevice: not enough memory, %E", r, kLog6);
  q->SetOffset(0);
  q->Reset();
  // Comes last, because the transfer needs the seek done and the queue set over its buffer. The
  // free space is refreshed even when the start fails.
  int r = startTransfer(s, kDevQueueWrite);
  updateFree(s);
  return r;
}

intptr_t xopStartSegment(ModuleData* self) {
  StageData* s = xop(self);
  if (!s->driver) return kNoDevice;
  uint32_t position = 0;
  // The new segment begins where the device now stands, so its member position is asked from the
  // device; if the tell fails the old one stays.
  if (s->driver->send("DVTl"_fc, &position, nullptr) == 0) s->position = position;
  // After 'ArCD' there is no queue to set to 0 yet, so the offset is set on the one 'DVOp' gives.
  // Block size, transfer size and buffer are those of the last 'ArSV'.
  const bool closed = !s->queue;
  if (!closed) s->queue->SetOffset(0);
  TDeviceQueue* q = nullptr;
  if (int r = int(s->driver->send("DVOp"_fc, kDevQueueWrite, -1, &q)))
    return logged("xopStartSeg: can't open device, %E", r);
  if (closed) q->SetOffset(0);
  s->queue = q;
  updateFree(s);
  return startTransfer(s, kDevQueueWrite);
}

// After a failed write: the queue's offset from the device's own tell, the bytes
// still held counted on top.
void setBackFromTell(StageData* s) {
  uint32_t block = 0;
  // With the device at block 10 of 512 bytes and 1536 bytes still held, the offset becomes 5120 +
  // 1536 = 6656, so offset less Filled() is again the device's 5120.
  if (tellDevice(s, &block) == 0) s->queue->SetOffset(uint64_t(block) * s->blockSize + s->queue->Filled());
}

// Puts n bytes (zeros for none) into the queue: 0 or its code.
int putAll(TDeviceQueue* q, const uint8_t* bytes, uint64_t n) {
  static const uint8_t zeros[kScratch] = {};
  while (n) {
    // Zeros go in pieces of at most kScratch: 10000 of them as 4096, 4096 and 1808, if the queue
    // takes each piece whole.
    size_t part = bytes ? size_t(n) : size_t(std::min<uint64_t>(n, kScratch));
    size_t count = part;
    if (int r = q->Put(bytes ? bytes : zeros, &count)) return r;
    // Put answers through count how much it took; nothing taken without an error would otherwise
    // loop forever.
    if (count == 0) return kErrBusy;
    if (bytes) bytes += count;
    n -= count;
  }
  return 0;
}

intptr_t xopWrite(ModuleData* self, const uint8_t* bytes, uint64_t count) {
  StageData* s = xop(self);
  if (!s->queue) return kNoDevice;
  int r = putAll(s->queue, bytes, count);
  if (r == 0) return 0;
  logged("xopWrite: trouble writing, %E", r);
  // Bytes queued before the failure may not have reached the medium, so the caller's count can't
  // be used to place the offset; the device is asked.
  setBackFromTell(s);
  return r;
}

intptr_t xopFlush(ModuleData* self) {
  StageData* s = xop(self);
  if (!s->queue) return kNoDevice;
  TDeviceQueue* q = s->queue;
  DebugLogf(kLog5, "xopFlush: flushing any remaining data");
  uint64_t end = q->GetOffset() + q->ExtraCount();
  // Rounds the end up to a whole block: with 512-byte blocks an end of 1300 gives 1536, and with
  // no extra count 236 zeros are written. An end already on a boundary with no extra count needs
  // none.
  uint64_t target = (end + s->blockSize - 1) / s->blockSize * s->blockSize;
  int pad = 0;
  if (target != q->GetOffset()) {
    pad = int(self->send("ArWr"_fc, nullptr, target - q->GetOffset()));
    if (pad) logged("xopFlush: can't pad data to block boundary, %E", pad);
  }
  // Runs even when padding failed, so that what is already queued still gets its chance; the
  // padding's code is the one answered.
  int r = q->Flush();
  if (r) {
    logged("xopFlush: flush failed, %E", r);
    setBackFromTell(s);
  }
  // Drops what the medium did not take: the offset is then the segment's end on it.
  q->Reset();
  return pad ? pad : r;
}

intptr_t xopTell(ModuleData* self, uint64_t* position, uint64_t* offset) {
  StageData* s = xop(self);
  if (!s->queue) return kNoDevice;
  int r = 0;
  // While an open queue holds bytes and has no error, the device isn't interrupted and the kept
  // position is given. Otherwise the transfer is paused for a fresh tell.
  if (!(s->open && s->queue->Filled() && s->queue->GetError() == 0)) {
    r = tellDevice(s, nullptr);
    if (r) logged("xopTell: M_DevTell failed, %E", r, kLog6);
  }
  if (position) *position = s->position;
  // Counts what has left the queue, not what was put in: an offset of 6656 with 1536 held gives
  // 5120.
  if (offset) *offset = s->queue->GetOffset() - s->queue->Filled();
  return r;
}

void XopClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xopSetup>);
  ModDefine(cls, "ArSV"_fc, Hnd<xopSetDevice>);
  ModDefine(cls, "ArSS"_fc, Hnd<xopStartSegment>);
  ModDefine(cls, "ArWr"_fc, Hnd<xopWrite>);
  ModDefine(cls, "ArFl"_fc, Hnd<xopFlush>);
  ModDefine(cls, "Arll"_fc, Hnd<xopTell>);
  defineCommon<&gXopClass>(cls);
}

void XopBootProc(ModuleData* boot, ClassData* parent) {
  // The slice is a bare StageData here and an XipData for '@XIP', so a field added to StageData
  // grows both.
  ModBootClass(boot, parent, "@XOP"_fc, 0, sizeof(StageData), XopClassBuild, &gXopClass);
}

ModuleData* gXopBoot = MakeBoot("@roo"_fc, XopBootProc);

// ---- '@XIP' --------------------------------------------------------------------

intptr_t xipSetup(ModuleData* self, uint32_t limit, ENGINE_HDR* block, ModuleData* cipher, int single) {
  intptr_t r = gXipClass->pass("Setu"_fc);
  XipData* d = xip(self);
  setupCommon(self, gXipClass, &d->s, limit, block, cipher);
  d->singleMember = single;
  return r;
}

// Reports a read or seek failure to the execution and stops the operation on a fatal code.
void xipReport(XipData* d, int code, int cls, uint32_t singleKey, uint32_t multiKey) {
  ENGINE_HDR* block = d->s.block;
  if (!block) return;
  int32_t member = 0;
  TString name;
  if (block->executor) block->executor->send("ArGM"_fc, &member, &name, 1);
  TString text;
  const intptr_t pos = intptr_t(d->s.position);
  if (d->singleMember) {
    const intptr_t words[] = {intptr_t(&name), pos, code, 0, 0, 0, 0, 0, 0, 0};
    text.SPrintf(LoadKString(kPipelineTexts, singleKey), words);
  } else {
    // The order of the words has to match the text. Members count from 0 in the code and from 1 in
    // the text, so member 0 shows as 1.
    const intptr_t words[] = {member + 1, intptr_t(&name), pos, code, 0, 0, 0, 0, 0, 0};
    text.SPrintf(LoadKString(kPipelineTexts, multiKey), words);
  }
  if (block->execution) block->execution->send("EnEf"_fc, cls, &text);
  if (DevFatal(code)) {
    // Marked before TaskExit, which ends the operation, so the flag is already there for whoever
    // handles the exit.
    block->sourceFailed = 1;
    Thread()->TaskExit("EnOp"_fc, code);
  }
}

intptr_t xipSetDevice(ModuleData* self, ModuleData* driver, uint64_t position, uint32_t index) {
  XipData* d = xip(self);
  StageData* s = &d->s;
  if (!driver) return logged("xipSetDevice: can't open device, %E", kNoDevice);
  TDeviceQueue* q = nullptr;
  if (int r = int(driver->send("DVOp"_fc, kDevQueueRead, 1, &q)))
    return logged("xipSetDevice: can't open device, %E", r);
  s->driver = driver;
  s->queue = q;
  s->closed = 0;
  uint32_t flags = readStatus(s);
  // Both flags steer xipSeek: the first makes it read forward over any distance, the second keeps
  // the transfer paused from the start of the seek.
  d->forwardOnly = (flags & kDevFlagForwardOnly) != 0;
  d->pauseOnSeek = (flags & kDevFlagPausedSeek) != 0;
  MoreIdle();
  int seek = int(driver->send("DVSk"_fc, uint32_t(position), index, 0));
  LessIdle();
  if (seek) return logged("xipSetDevice: can't seek, %E", seek);
  s->position = position;
  if (int r = takeBuffer(s, flags)) return logged("xipSetDevice: not enough memory, %E", r, kLog6);
  q->SetOffset(0);
  int r = startTransfer(s, kDevQueueRead);
  updateFree(s);
  return r;
}

intptr_t xipSetSegment(ModuleData* self, uint64_t position, uint32_t index) {
  StageData* s = &xip(self)->s;
  if (!s->queue) return kNoDevice;
  // The reader is stopped before the queue is emptied, so that it can't add bytes of the old
  // segment afterwards.
  s->driver->send("DVCr"_fc);
  s->queue->SetOffset(0);
  s->queue->Reset();
  TDeviceQueue* q = nullptr;
  if (int r = int(s->driver->send("DVOp"_fc, kDevQueueRead, 1, &q)))
    return logged("xipSetSeg: can't open device, %E", r);
  s->queue = q;
  // The queue kept by a close lets this run on a closed input too; clearing the flag lets reads
  // and seeks work again.
  s->closed = 0;
  updateFree(s);
  MoreIdle();
  int seek = int(s->driver->send("DVSk"_fc, uint32_t(position), index, 0));
  LessIdle();
  if (seek) return logged("xipSetSeg: can't seek, %E", seek);
  s->position = position;
  return startTransfer(s, kDevQueueRead);
}

intptr_t xipStartSegment(ModuleData* self) {
  StageData* s = &xip(self)->s;
  if (!s->queue) return kNoDevice;
  s->driver->send("DVCr"_fc);
  s->queue->SetOffset(0);
  s->queue->Reset();
  // With offset and extra count both 0, 'Arll' places the reader at the start of the new segment.
  s->queue->ResetExtraCount();
  if (int r = int(s->driver->send("DVSC"_fc))) return r;
  uint32_t position = 0;
  // The caller names no position here, unlike in 'ArSg', so the device is asked where 'DVSC' left
  // it.
  if (s->driver->send("DVTl"_fc, &position, nullptr) == 0) s->position = position;
  TDeviceQueue* q = nullptr;
  if (int r = int(s->driver->send("DVOp"_fc, kDevQueueRead, 1, &q)))
    return logged("xipStartSeg: can't open device, %E", r);
  s->queue = q;
  s->closed = 0;
  updateFree(s);
  return startTransfer(s, kDevQueueRead);
}

// Reads count bytes into buffer (or discards them): 0 or the queue's code.
int getAll(TDeviceQueue* q, uint8_t* buffer, uint64_t count) {
  uint8_t scratch[kScratch];
  while (count) {
    size_t n = buffer ? size_t(count) : size_t(std::min<uint64_t>(count, kScratch));
    // n goes in as the bytes wanted and comes back as the bytes given, so a short read goes round
    // again.
    int r = q->Get(buffer ? buffer : scratch, &n);
    if (r) return r;
    if (buffer) buffer += n;
    count -= n;
  }
  return 0;
}

intptr_t xipRead(ModuleData* self, uint8_t* buffer, uint64_t count) {
  XipData* d = xip(self);
  if (!d->s.queue || d->s.closed) return kNoDevice;
  int r = getAll(d->s.queue, buffer, count);
  // A file mark and the end of data are ordinary ends of reading, so they are answered without a
  // log line or report.
  if (r == 0 || r == kDevFileMark || r == kDevEndOfData) return r;
  logged("xipRead: read error, %E", r);
  // Refreshes the member position first, because xipReport puts it in the text.
  tellDevice(&d->s, nullptr);
  xipReport(d, r, kReadErrorClass, "ESRd"_fc, "EARd"_fc);
  return r;
}

intptr_t xipSeek(ModuleData* self, uint64_t target) {
  XipData* d = xip(self);
  StageData* s = &d->s;
  if (!s->queue || s->closed) return kNoDevice;
  TDeviceQueue* q = s->queue;
  if (d->pauseOnSeek) q->Sync(1);
  // Measured from where the reader stands, not from the queue's offset. Negative means a seek
  // back, which can't be met by reading on.
  int64_t delta = int64_t(target - (q->GetOffset() - q->ExtraCount()));
  int r = 0;
  bool done = delta == 0;
  bool buffered = delta > 0 && uint64_t(delta) <= q->Filled() + q->ExtraCount();
  // If reading forward fails, done stays false and the seek goes on to reposition the device.
  if (!done && delta > 0 && (d->forwardOnly || buffered)) done = self->send("ArRd"_fc, nullptr, delta) == 0;
  if (!done) {
    q->ResetExtraCount();
    // The device positions by whole blocks. For target 1300 with 512-byte blocks, from is 1024:
    // the device goes to block 2 and 276 bytes are read and dropped.
    uint64_t from = target / s->blockSize * s->blockSize;
    if (!d->pauseOnSeek) q->Sync(1);
    s->driver->send("DVCr"_fc);
    MoreIdle();
    r = int(s->driver->send("DVRS"_fc, uint32_t(from / s->blockSize)));
    LessIdle();
    q->Sync(0);
    // Calls getAll directly instead of sending 'ArRd', so a failure here is reported once, as a
    // seek error.
    if (r == 0) r = getAll(q, nullptr, target - from);
    // Adding the extra count makes the offset less that count equal to target, the rule 'Arll' and
    // the next seek rely on.
    if (r == 0) q->SetOffset(target + q->ExtraCount());
  } else if (d->pauseOnSeek) {
    q->Sync(0);
  }
  if (r == 0) return 0;
  uint32_t position = 0, block = 0;
  q->Sync(1);
  if (s->driver->send("DVTl"_fc, &position, &block) == 0) {
    // After a failure the reader's place is unknown, so the offset is taken from the device's
    // block and the queue is then emptied.
    q->SetOffset(uint64_t(block) * s->blockSize);
    s->position = position;
  }
  q->Sync(0);
  q->Reset();
  if (r != kDevEndOfData) xipReport(d, r, kSeekErrorClass, "ESRS"_fc, "EARS"_fc);
  return r;
}

intptr_t xipTell(ModuleData* self, uint64_t* position, uint64_t* offset) {
  StageData* s = &xip(self)->s;
  if (!s->queue) return kNoDevice;
  // A running input isn't paused for a tell, so its position is the one kept when the segment was
  // opened or a tell last succeeded.
  if (!s->open) {
    uint32_t p = 0;
    if (s->driver && s->driver->send("DVTl"_fc, &p, nullptr) == 0) s->position = p;
  }
  if (position) *position = s->position;
  if (offset) *offset = s->queue->GetOffset() - s->queue->ExtraCount();
  return intptr_t(s->queue->ExtraCount());
}

intptr_t xipSignature(ModuleData* self, uint64_t* count, uint32_t* signature) {
  *count = 0;
  *signature = 0;
  SignatureScan scan;
  for (;;) {
    if (*count % kYieldEvery == 0) Thread()->Yield(0);
    uint8_t b = 0;
    // One byte at a time, so that on success the stream stands just behind the closing 0 byte. On
    // a failure count holds the bytes read before it.
    if (int r = int(self->send("ArRd"_fc, &b, 1))) return r;
    ++*count;
    if (scan.Feed(b, signature)) return 0;
  }
}

void XipClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xipSetup>);
  ModDefine(cls, "ArSV"_fc, Hnd<xipSetDevice>);
  ModDefine(cls, "ArSg"_fc, Hnd<xipSetSegment>);
  ModDefine(cls, "ArSS"_fc, Hnd<xipStartSegment>);
  ModDefine(cls, "ArRd"_fc, Hnd<xipRead>);
  ModDefine(cls, "ArSk"_fc, Hnd<xipSeek>);
  ModDefine(cls, "Arll"_fc, Hnd<xipTell>);
  ModDefine(cls, "ArSi"_fc, Hnd<xipSignature>);
  defineCommon<&gXipClass>(cls);
}

void XipBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XIP"_fc, 0, sizeof(XipData), XipClassBuild, &gXipClass);
}

ModuleData* gXipBoot = MakeBoot("@roo"_fc, XipBootProc);

}  // namespace

StageBufferRange StageBuffer(uint32_t deviceFlags, uint32_t transferSize, uint32_t limit, uint64_t envLimit) {
  if (deviceFlags & kDevFlagLargeBuffers) {
    // Compared in 64 bits and narrowed only when below limit, so the cast loses nothing. A limit
    // of 16 MiB with an environment limit of 4 MiB gives a high of 4 MiB.
    if (envLimit && envLimit < limit) limit = uint32_t(envLimit);
    return {std::max(2 * transferSize, kLeastLargeBuffer), std::min(limit, kMostBuffer)};
  }
  // A transfer of 32768 bytes asks for 32768 up to 1048576; the limits play no part here.
  return {transferSize, kSmallBufferTransfers * transferSize};
}

bool SignatureScan::Feed(uint8_t b, uint32_t* out) {
  // A byte with the high bit set can't belong to a signature, so the run starts over; so does a 0
  // after fewer than 4 bytes.
  if (b & 0x80) {
    value_ = 0;
    length_ = 0;
    return false;
  }
  if (b == 0) {
    if (length_ >= 4) {
      *out = value_;
      return true;
    }
    value_ = 0;
    length_ = 0;
    return false;
  }
  // The shift drops the oldest byte and the length stops at 4, so a longer run yields its last
  // four: 1, 2, 3, 4, 5, 0 gives 0x02030405.
  value_ = value_ << 8 | b;
  length_ = std::min(length_ + 1, 4);
  return false;
}
