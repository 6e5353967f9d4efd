// The compressor '@XSC' and decompressor '@XSD' stages.
#include "mover/xform.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "mover/blocks.h"
#include "mover/xpool.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"

ClassData* gCompressorClass = nullptr;
ClassData* gDecompressorClass = nullptr;

namespace {

constexpr int kFirstWidth = 9;
constexpr int kMaxWidth = 14;
constexpr int32_t kClearCode = 256;
constexpr int32_t kFirstFree = 257;
constexpr int32_t kTableCodes = 1 << kMaxWidth;  // codes below this are assigned
constexpr uint16_t kEmpty = 0xFFFF;
constexpr int kPrimaryEntries = 262144;
constexpr int kSecondaryEntries = 32768;
constexpr int64_t kCheckGap = 10000;
constexpr int64_t kRatioShiftLimit = 0x7FFFFF;
constexpr int kStackLimit = 16384;
constexpr int kStackSize = 16394;
constexpr int kGroupSize = 16;  // a group of up to 14 bytes, read three bytes at a time
constexpr int kUnitStartBytes = 18;  // a unit waits for these unless its end has come
constexpr int kDecodeErrorClass = 7;
constexpr int kPipelineTexts = 16700;

enum : int32_t { kIdle = 1, kInUnit = 2, kDiscarding = 3 };

int32_t largestCode(int width) { return width == kMaxWidth ? kTableCodes : (1 << width) - 1; }

// A stage whose destination took nothing: drops its input from now on.
intptr_t failStage(int32_t* failure, int32_t* state, TPipe* in) {
  *failure = kPipeNoRoom;
  *state = kIdle;
  in->PipeReset();
  return kPipeNoRoom;
}

void logNoMemory(const char* line) { DebugLogf(0x506, line, intptr_t(kPipeNoMemory)); }

// Where coded bytes go: a window of room at op, renewed when it is used up.
struct ByteOut {
  uint8_t* op = nullptr;
  int32_t room = 0;
  // Commits what was written before op and makes room: false when none could be had.
  virtual bool Renew() = 0;
  // Commits what was written before op.
  virtual void Commit() = 0;

 protected:
  ~ByteOut() = default;
};

// Straight into a pipe, flushing it when it is full.
struct PipeOut final : ByteOut {
  TPipe* pipe;
  explicit PipeOut(TPipe* p) : pipe(p) {
    room = p->PipeSpace();
    op = p->PipeWrPtr();
  }
  void Commit() override { pipe->PipeWrNext(int(op - pipe->PipeWrPtr())); }
  bool Renew() override {
    Commit();
    if (pipe->PipeSpace() == 0) pipe->PipeFlush(kPipeRoom);
    room = pipe->PipeSpace();
    op = pipe->PipeWrPtr();
    return room > 0;
  }
};

// Appended to a buffer that grows.
struct VecOut final : ByteOut {
  std::vector<uint8_t>* buf;
  explicit VecOut(std::vector<uint8_t>* b) : buf(b) { place(b->size(), 65536); }
  void Commit() override { buf->resize(size_t(op - buf->data())); }
  bool Renew() override {
    const size_t at = size_t(op - buf->data());
    // Doubling, within the room had beforehand while there is some: resizing fills it.
    const size_t spare = buf->capacity() - at;
    size_t more = std::max<size_t>(65536, buf->size());
    if (more > spare && spare >= 65536) more = spare;
    return place(at, more);
  }

 private:
  bool place(size_t at, size_t more) {
    try {
      buf->resize(at + more);
    } catch (const std::bad_alloc&) {
      op = buf->data() + std::min(at, buf->size());
      room = 0;
      return false;
    }
    op = buf->data() + at;
    room = int32_t(more);
    return true;
  }
};

// ---- units on several threads ----------------------------------------------------

// A unit of fewer bytes is coded on the stage's own thread: handing it to a
// worker costs about as much as coding it.
constexpr size_t kInlineMax = 8192;
// The weight of the jobs not yet handed on, at most (their bytes and what they
// code to), and jobs given to workers per worker.
constexpr int64_t kFlightMax = 20 << 20;
constexpr size_t kJobsPerWorker = 2;
// Jobs not yet handed on, at most (small units and passing bytes wait behind a
// large unit).
constexpr size_t kJobsMax = 4096;
// A worker's job outcome when it could not code it (no memory): coded again here.
constexpr int32_t kNotCoded = -1;
// A decoder job's outcome for a damaged unit: reported to the execution.
constexpr int32_t kDamaged = 1;

// The stage's side of the units in flight, used on the stage's thread only.
struct Flow {
  std::unique_ptr<XPool> pool;     // null with one core
  std::unique_ptr<TPipe> pass;     // bytes for the destination, in order with the units
  std::deque<XJobPtr> order;       // jobs not yet handed on, oldest first
  std::deque<int64_t> weights;     // their bytes, negative for those given to a worker
  int64_t flight = 0;              // the bytes of the jobs in order
  size_t working = 0;              // of which were given to a worker
  XJobPtr unit;                    // the unit being received
  int32_t pending = 0;             // the first non-zero flush answer not yet given
  uint32_t epoch = 0;              // advanced by 'FtRt'
  bool streaming = false;          // the current unit is coded in place (too long to hold)
  // Positions in the order pipe's bytes: taken from it, written to the
  // destination, written and followed by a flush of the destination, and taken
  // when a destination that took nothing made the stage drop what it held.
  uint64_t taken = 0, written = 0, passed = 0, lost = 0;
  // The decoder keeps the buffers of the units it handed on, with their room, for
  // the next units: fresh room costs a page fault a page each time.
  bool recycles = false;
  size_t outRoom = 0;  // the room of the output buffers kept
  std::vector<std::vector<uint8_t>> spareIn, spareOut;

  static std::vector<uint8_t> Take(std::vector<std::vector<uint8_t>>* spare) {
    if (spare->empty()) return {};
    std::vector<uint8_t> b = std::move(spare->back());
    spare->pop_back();
    b.clear();
    return b;
  }
  // Keeps a handed-on job's buffers; at most as many as can be in flight.
  void Keep(XJob* job, size_t most) {
    if (!recycles) return;
    if (job->in.capacity() && spareIn.size() < most) spareIn.push_back(std::move(job->in));
    if (job->out.capacity() >= outRoom && spareOut.size() < most) spareOut.push_back(std::move(job->out));
  }

  bool Threaded() const { return pool && pool->Threads() > 0; }
  int32_t TakePending() {
    const int32_t r = pending;
    pending = 0;
    return r;
  }
  // Forgets every job; those on a worker finish unseen.
  void Drop() {
    if (pool) pool->Cancel();
    order.clear();
    weights.clear();
    flight = 0;
    working = 0;
    unit.reset();
    pending = 0;
    streaming = false;
    ++epoch;
    if (pass) pass->PipeReset();
  }
};

// What the two stages have in common.
struct StageCore {
  TPipe* dest;
  int32_t state;
  int32_t failure;  // kPipeNoRoom once the destination took nothing, until 'FtRt'
  Flow* flow;       // after 'ArPs'
};

// The coding a stage does for the flow on its own thread.
struct StageCoder {
  virtual void Code(XJob& job) = 0;        // job.in into job.out
  virtual void Delivered(const XJob&) {}   // after its bytes reached the destination

 protected:
  ~StageCoder() = default;
};

// The destination took nothing: the stage drops its input until 'FtRt'.
intptr_t failCore(StageCore* s, TPipe* in) {
  if (s->flow) {
    s->flow->lost = s->flow->taken;
    s->flow->Drop();
  }
  return failStage(&s->failure, &s->state, in);
}

void pushJob(Flow* f, XJobPtr job, int64_t weight, bool worker) {
  job->at = f->taken;
  f->order.push_back(std::move(job));
  f->weights.push_back(worker ? -weight - 1 : weight);
  f->flight += weight;
  f->working += worker;
}

// Hands on the jobs in order: those coded, and more while too many are in flight;
// all of them when all is set. False when the destination took nothing.
bool handOn(StageCore* s, StageCoder* coder, bool all) {
  Flow* f = s->flow;
  const uint32_t epoch = f->epoch;
  const size_t most = kJobsPerWorker * size_t(f->Threaded() ? f->pool->Threads() : 1);
  while (!f->order.empty()) {
    XJobPtr job = f->order.front();
    bool here = false;  // coded on this thread now
    const bool over = f->working > most || f->order.size() > kJobsMax || f->flight > kFlightMax;
    if (f->Threaded() && !f->pool->Coded(job)) {
      if (!all && !over) break;
      // One no worker has started yet is coded here rather than waited for.
      if (f->pool->TakeBack(job)) {
        here = true;
      } else {
        f->pool->Wait(job);
      }
    }
    f->order.pop_front();
    const int64_t w = f->weights.front();
    f->weights.pop_front();
    f->flight -= w < 0 ? -w - 1 : w;
    f->working -= w < 0;
    if (job->outcome == kNotCoded) {
      job->outcome = 0;
      here = true;
    }
    if (here) {
      coder->Code(*job);
      if (job->outcome == kNotCoded) return false;
    }
    const int n = int(job->out.size());
    if (n && s->dest->PipeWrite(job->out.data(), n) != n) return false;
    if (f->epoch != epoch) return true;  // 'FtRt' came while the destination took them
    f->written = job->at;
    coder->Delivered(*job);
    f->Keep(job.get(), most + 2);
    if (job->flag != kPipeRoom) {
      const int r = s->dest->PipeFlush(job->flag);
      if (r && !f->pending) f->pending = r;
      if (f->epoch != epoch) return true;
      f->passed = f->written;
    }
  }
  return true;
}

// Passes what the order pipe holds to the destination, or behind the jobs in
// flight, and flag with it: false when the destination took nothing.
bool takePass(StageCore* s, int flag) {
  Flow* f = s->flow;
  if (!f || !f->pass) return true;
  TPipe* p = f->pass.get();
  const int n = p->PipeData();
  if (n == 0 && flag == kPipeRoom) return true;
  if (f->order.empty()) {
    const uint32_t epoch = f->epoch;
    if (n && s->dest->PipeWrite(p->PipeRdPtr(), n) != n) return f->epoch != epoch;
    if (f->epoch != epoch) return true;  // 'FtRt' came while the destination took them
    p->PipeRdNext(n);
    f->taken += uint64_t(n);
    f->written = f->taken;
    if (flag != kPipeRoom) {
      const int r = s->dest->PipeFlush(flag);
      if (r && !f->pending) f->pending = r;
      if (f->epoch == epoch) f->passed = f->written;
    }
    return true;
  }
  auto job = std::make_shared<XJob>();
  job->out.assign(p->PipeRdPtr(), p->PipeRdPtr() + n);
  job->flag = flag;
  job->coded = true;
  p->PipeRdNext(n);
  f->taken += uint64_t(n);
  pushJob(f, std::move(job), 2 * int64_t(n), false);  // and the room the copy grows into
  return true;
}

// The end of a stream call that leaves the stage between units: the order
// pipe's bytes handed on, then the destination flushed with flag; its answer,
// else the first one not yet given.
intptr_t flushBetween(StageCore* s, TPipe* in, int flag) {
  if (!takePass(s, kPipeRoom)) return failCore(s, in);
  const intptr_t r = s->dest->PipeFlush(flag);
  if (!s->flow) return r;
  s->flow->passed = s->flow->written;
  s->flow->streaming = false;
  const int32_t p = s->flow->TakePending();
  return r ? r : p;
}

// 'Pipf' on the order pipe.
intptr_t passPipe(StageCore* s, StageCoder* coder, TPipe* in, int flag) {
  if (s->failure) {
    in->PipeReset();
    return s->failure;
  }
  if (!takePass(s, flag) || !handOn(s, coder, flag != kPipeRoom)) return failCore(s, in);
  return flag != kPipeRoom ? s->flow->TakePending() : 0;
}

// Takes the unit's input, at most holdMax bytes; at its end codes it here (fewer
// than inlineMax bytes) or on a worker (into outMax bytes of room had here, 0
// none), its weight weighs times its bytes, and hands on what is ready. The
// answer of a unit end is the first flush answer not yet given.
intptr_t flowPipe(StageCore* s, StageCoder* coder, TPipe* in, int flag, size_t holdMax, int64_t weighs,
                  size_t inlineMax, size_t outMax) {
  Flow* f = s->flow;
  if (!f->unit) {
    if (in->PipeData() == 0 && flag == kPipeRoom) return 0;
    if (!takePass(s, kPipeRoom)) return failCore(s, in);
    f->unit = std::make_shared<XJob>();
    if (f->recycles) f->unit->in = Flow::Take(&f->spareIn);
    s->state = kInUnit;
  }
  XJob& u = *f->unit;
  const int n = in->PipeData();
  const size_t keep = std::min(size_t(n), holdMax - std::min(holdMax, u.in.size()));
  if (keep < size_t(n)) u.outcome = kDamaged;
  u.in.insert(u.in.end(), in->PipeRdPtr(), in->PipeRdPtr() + keep);
  in->PipeRdNext(n);
  if (flag == kPipeRoom) return 0;
  XJobPtr job = std::move(f->unit);
  s->state = kIdle;
  job->flag = flag;
  const int64_t weight = int64_t(job->in.size()) * weighs;
  if (job->in.size() < inlineMax || !f->Threaded()) {
    coder->Code(*job);
    job->coded = true;
    pushJob(f, std::move(job), weight, false);
  } else {
    // The decoder's output room is had here: memory a worker takes stays with its thread.
    try {
      if (f->recycles) job->out = Flow::Take(&f->spareOut);
      if (outMax) job->out.reserve(outMax);
    } catch (const std::bad_alloc&) {
      return failCore(s, in);
    }
    pushJob(f, job, weight, true);
    f->pool->Submit(job);
  }
  if (!handOn(s, coder, flag == kPipeStreamEnd)) return failCore(s, in);
  return f->TakePending();
}

// 'ArDr': the order pipe's bytes and every unit in flight handed on, then the
// destination flushed with flag 0 so that it takes them; its answer is kept for
// the next unit end.
intptr_t drainFlow(StageCore* s, StageCoder* coder) {
  Flow* f = s->flow;
  if (!f || s->failure) return s->failure;
  TPipe* in = f->pass.get();
  const uint32_t epoch = f->epoch;
  if (!takePass(s, kPipeRoom) || !handOn(s, coder, true)) return failCore(s, in);
  if (f->epoch != epoch) return 0;
  const int r = s->dest->PipeFlush(kPipeRoom);
  if (r && !f->pending) f->pending = r;
  if (f->epoch == epoch) f->passed = f->written;
  return 0;
}

// 'ArPh'(uint64_t* taken, uint64_t* lost) -> the order pipe's bytes the
// destination has been flushed after.
intptr_t flowPositions(StageCore* s, uint64_t* taken, uint64_t* lost) {
  const Flow* f = s->flow;
  *taken = f ? f->taken : 0;
  *lost = f ? f->lost : 0;
  return f ? intptr_t(f->passed) : 0;
}

// 'ArPs': makes the order pipe, of the destination's size, and the workers.
template <typename Maker>
Flow* makeFlow(ModuleData* self, StageCore* s, Maker maker) {
  if (s->flow) return s->flow;
  if (!s->dest) return nullptr;
  auto f = std::make_unique<Flow>();
  f->pass = std::make_unique<TPipe>(self, s->dest->PipeSize());
  if (!f->pass->PipeStart()) return nullptr;
  const int cores = XPoolCores();
  if (cores > 1) f->pool = std::make_unique<XPool>(cores, maker);
  s->flow = f.release();
  return s->flow;
}

// ---- '@XSC' ------------------------------------------------------------------

// Hash slots hold a code in their low 14 bits and the table's generation above
// it; a slot of another generation is empty. A clear moves to the next
// generation, and only every third clear refills the tables.
constexpr uint16_t kCodeMask = 0x3FFF;
constexpr int kGenerationShift = 14;
constexpr uint32_t kGenerations = 3;  // generation 3 is the refill value 0xFFFF

// The tables and state of one unit being encoded.
struct LzwEncoder {
  int32_t width;
  int32_t maxCode;
  int64_t alignCount;  // output count at the last group alignment
  int64_t inCount;
  int64_t outCount;
  int32_t ent;  // the current prefix code
  uint32_t* strings;    // per code: its prefix << 8 | its last byte (kTableCodes)
  uint16_t* primary;    // kPrimaryEntries
  uint16_t* secondary;  // kSecondaryEntries
  uint32_t generation;  // of the live hash slots, below kGenerations
  int32_t nextFree;
  int64_t lastRatio;
  int64_t nextCheck;
  int32_t bitCount;
  uint32_t bitBuf;
};

// The tables: false when there is no memory for them.
bool encAlloc(LzwEncoder* e) {
  e->strings = static_cast<uint32_t*>(MemAlloc(sizeof(uint32_t) * kTableCodes));
  e->primary = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * kPrimaryEntries));
  e->secondary = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * kSecondaryEntries));
  e->generation = kGenerations - 1;  // the first unit refills the tables
  return e->strings && e->primary && e->secondary;
}

void encFree(LzwEncoder* e) {
  MemFree(e->strings);
  MemFree(e->primary);
  MemFree(e->secondary);
  e->strings = nullptr;
  e->primary = e->secondary = nullptr;
}

// Codes of one unit packed into bytes, least significant bit first.
struct CodeWriter {
  ByteOut* dest;
  int32_t room;  // bytes that fit at op before the output must be renewed
  uint8_t* op;
  uint32_t bitBuf;
  int32_t bitCount;
  int32_t width;
  int64_t outCount;
  int64_t alignCount;
  bool ok = true;

  CodeWriter(const LzwEncoder* e, ByteOut* o)
      : dest(o), room(o->room), op(o->op), bitBuf(e->bitBuf), bitCount(e->bitCount), width(e->width),
        outCount(e->outCount), alignCount(e->alignCount) {}
  // Keeps the state; the bytes stay uncommitted in the output.
  void store(LzwEncoder* e) {
    dest->op = op;
    dest->room = room;
    e->bitBuf = bitBuf;
    e->bitCount = bitCount;
    e->width = width;
    e->outCount = outCount;
    e->alignCount = alignCount;
  }
  void put(uint8_t b) {
    ++outCount;
    if (room <= 0) {
      dest->op = op;
      dest->room = room;
      if (!dest->Renew()) {
        ok = false;
        return;
      }
      op = dest->op;
      room = dest->room;
    }
    --room;
    *op++ = b;
  }
  void code(int32_t c) {
    bitBuf |= uint32_t(c) << bitCount;
    bitCount += width;
    if (room >= 4) {
      // The whole bytes (at most two) in one store; the bytes past them are free room.
      uint8_t b[4];
      PutLE32(b, bitBuf);
      std::memcpy(op, b, 4);
      const int k = bitCount >> 3;
      op += k;
      room -= k;
      outCount += k;
      bitBuf >>= 8 * k;
      bitCount &= 7;
      return;
    }
    while (bitCount >= 8) {
      put(uint8_t(bitBuf));
      bitBuf >>= 8;
      bitCount -= 8;
    }
  }
  // Fills the group of eight codes with copies of the partly filled byte.
  void pad() {
    int64_t k = (outCount - alignCount) % width;
    if (k) {
      for (; k < width; ++k) put(uint8_t(bitBuf));
    }
    bitBuf = 0;
    bitCount = 0;
    alignCount = outCount;
  }
  void finish() {
    if (bitCount > 0) put(uint8_t(bitBuf));
    bitBuf = 0;
    bitCount = 0;
  }
};

// Empties the hash tables: the next generation, or a refill after the last.
void encClearTables(LzwEncoder* e) {
  if (++e->generation >= kGenerations) {
    std::memset(e->primary, 0xFF, sizeof(uint16_t) * kPrimaryEntries);
    std::memset(e->secondary, 0xFF, sizeof(uint16_t) * kSecondaryEntries);
    e->generation = 0;
  }
  e->nextFree = kFirstFree;
}

// Begins a unit with its first byte: false when the header found no room.
bool encStart(LzwEncoder* e, ByteOut* o, uint8_t first) {
  e->bitBuf = 0;
  e->bitCount = 0;
  e->inCount = e->outCount = e->alignCount = 1;
  e->nextCheck = kCheckGap;
  e->lastRatio = 0;
  encClearTables(e);
  e->width = kFirstWidth;
  e->maxCode = largestCode(kFirstWidth);
  e->ent = first;
  if (o->room <= 0 && !o->Renew()) return false;
  *o->op++ = kUnitHeader;
  --o->room;
  return true;
}

// Compresses n bytes of the unit: false when the output took nothing.
bool encRun(LzwEncoder* e, const uint8_t* p, int n, ByteOut* o) {
  uint32_t* const strings = e->strings;
  uint16_t* const primary = e->primary;
  uint16_t* const secondary = e->secondary;
  CodeWriter w(e, o);
  uint32_t tag = e->generation << kGenerationShift;
  uint32_t ent = uint32_t(e->ent);
  int32_t next = e->nextFree;
  int32_t maxCode = e->maxCode;
  const int64_t inBase = e->inCount;
  int i = 0;
  while (i < n) {
    const uint32_t c = p[i++];
    const uint32_t key = ent << 8 | c;
    uint16_t* slot = &primary[((ent & 0x7FF) << 7) + (c & 0x7F)];
    uint32_t x = *slot ^ tag;
    if (x <= kCodeMask) {
      if (strings[x] == key) {
        ent = x;
        continue;
      }
      slot = &secondary[ent ^ (c << 6)];
      x = *slot ^ tag;
      if (x <= kCodeMask && strings[x] == key) {
        ent = x;
        continue;
      }
    }
    w.code(int32_t(ent));
    if (next > maxCode) {
      w.pad();
      ++w.width;
      maxCode = largestCode(w.width);
    }
    if (next < kTableCodes) {
      strings[next] = key;
      if ((*slot ^ tag) > kCodeMask) *slot = uint16_t(uint32_t(next) | tag);
      ++next;
    } else if (inBase + i >= e->nextCheck) {
      // The table is full: start afresh when the ratio stops improving.
      const int64_t inCount = inBase + i;
      e->nextCheck = inCount + kCheckGap;
      int64_t ratio;
      if (inCount <= kRatioShiftLimit) {
        ratio = inCount * 256 / w.outCount;
      } else {
        int64_t q = w.outCount / 256;
        ratio = q == 0 ? int64_t(INT32_MAX) : inCount / q;
      }
      if (ratio <= e->lastRatio) {
        w.code(kClearCode);
        w.pad();
        encClearTables(e);
        tag = e->generation << kGenerationShift;
        next = kFirstFree;
        w.width = kFirstWidth;
        maxCode = largestCode(kFirstWidth);
      }
      e->lastRatio = ratio;
    }
    ent = c;
    if (!w.ok) break;
  }
  w.store(e);
  e->ent = int32_t(ent);
  e->nextFree = next;
  e->maxCode = maxCode;
  e->inCount = inBase + i;
  return w.ok;
}

// Ends the unit with its pending string: false when the output took nothing.
bool encEnd(LzwEncoder* e, ByteOut* o) {
  CodeWriter w(e, o);
  w.code(e->ent);
  w.finish();
  w.store(e);
  return w.ok;
}

// A whole unit into out; an empty unit is no bytes. False without memory.
bool encodeUnit(LzwEncoder* e, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  out->clear();
  if (in.empty()) return true;
  VecOut o(out);
  bool ok = encStart(e, &o, in[0]) && encRun(e, in.data() + 1, int(in.size() - 1), &o) && encEnd(e, &o);
  o.Commit();
  return ok;
}

struct XscData {
  StageCore core;
  LzwEncoder enc;
};

XscData* xsc(ModuleData* self) { return SliceOf<XscData>(self, gCompressorClass); }

struct XscCoder final : StageCoder {
  LzwEncoder* enc;
  explicit XscCoder(LzwEncoder* e) : enc(e) {}
  void Code(XJob& job) override {
    if (!encodeUnit(enc, job.in, &job.out)) job.outcome = kNotCoded;
  }
};

// Codes a unit on the stage's thread straight into the destination, as it comes.
intptr_t xscStream(XscData* d, TPipe* in, int flag) {
  StageCore* s = &d->core;
  for (;;) {
    if (s->state == kIdle) {
      if (in->PipeData() == 0) break;
      if (!takePass(s, kPipeRoom)) return failCore(s, in);
      PipeOut o(s->dest);
      s->state = kInUnit;
      const bool ok = encStart(&d->enc, &o, uint8_t(in->PipeGetc()));
      o.Commit();
      if (!ok) return failCore(s, in);
    }
    const int n = in->PipeData();
    if (n > 0) {
      PipeOut o(s->dest);
      const bool ok = encRun(&d->enc, in->PipeRdPtr(), n, &o);
      o.Commit();
      in->PipeRdNext(n);
      if (!ok) return failCore(s, in);
    }
    if (flag == kPipeRoom) return 0;
    PipeOut o(s->dest);
    const bool ok = encEnd(&d->enc, &o);
    o.Commit();
    s->state = kIdle;
    if (!ok) return failCore(s, in);
  }
  return flushBetween(s, in, flag);
}

intptr_t xscPipe(ModuleData* self, TPipe* in, int flag) {
  XscData* d = xsc(self);
  StageCore* s = &d->core;
  if (s->failure || !s->dest) {
    DEBUG_CHECK(s->dest);
    return failCore(s, in);
  }
  Flow* f = s->flow;
  XscCoder coder(&d->enc);
  if (f && in == f->pass.get()) return passPipe(s, &coder, in, flag);
  if (!f || !f->Threaded() || f->streaming) return xscStream(d, in, flag);
  // A unit longer than a chunk is not held: it is coded here, after those in flight.
  if (f->unit && f->unit->in.size() + size_t(in->PipeData()) > size_t(kForkChunkMax)) {
    if (!handOn(s, &coder, true)) return failCore(s, in);
    XJobPtr u = std::move(f->unit);
    PipeOut o(s->dest);
    const bool ok = encStart(&d->enc, &o, u->in[0]) && encRun(&d->enc, u->in.data() + 1, int(u->in.size() - 1), &o);
    o.Commit();
    if (!ok) return failCore(s, in);
    f->streaming = true;
    return xscStream(d, in, flag);
  }
  // A unit's weight: its bytes and, at most about as many, those it codes to.
  return flowPipe(s, &coder, in, flag, size_t(kForkChunkMax), 2, kInlineMax, 0);
}

intptr_t xscSetup(ModuleData* self, int size) {
  intptr_t r = gCompressorClass->pass("Setu"_fc, size);
  SliceState(self, gCompressorClass) |= kSliceSetUp;
  XscData* d = xsc(self);
  d->core.state = kIdle;
  if (r) return r;
  if (!encAlloc(&d->enc)) {
    logNoMemory("xscSetup: not enough memory, %E");
    return kPipeNoMemory;
  }
  return 0;
}

intptr_t xscDispose(ModuleData* self) {
  XscData* d = xsc(self);
  delete d->core.flow;  // joins the workers
  d->core.flow = nullptr;
  encFree(&d->enc);
  SliceState(self, gCompressorClass) |= kSliceTornDown;
  return gCompressorClass->pass("Dspo"_fc);
}

intptr_t xscSetDest(ModuleData* self, TPipe* dest) {
  xsc(self)->core.dest = dest;
  return 0;
}

// Each worker's own tables; a worker without them leaves its units to the stage.
XPool::Coder xscWorker() {
  auto e = std::shared_ptr<LzwEncoder>(new LzwEncoder{}, [](LzwEncoder* p) {
    encFree(p);
    delete p;
  });
  if (!encAlloc(e.get())) encFree(e.get());
  return [e](XJob& job) {
    if (!e->strings || !encodeUnit(e.get(), job.in, &job.out)) job.outcome = kNotCoded;
  };
}

intptr_t xscOrderPipe(ModuleData* self) {
  Flow* f = makeFlow(self, &xsc(self)->core, xscWorker);
  return f ? ToWord(f->pass.get()) : 0;
}

intptr_t xscReset(ModuleData* self) {
  XscData* d = xsc(self);
  d->core.state = kIdle;
  d->core.failure = 0;
  if (d->core.flow) d->core.flow->Drop();
  return gCompressorClass->pass("FtRt"_fc);
}

void XscClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xscSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<xscDispose>);
  ModDefine(cls, "ArSD"_fc, Hnd<xscSetDest>);
  ModDefine(cls, "ArPs"_fc, Hnd<xscOrderPipe>);
  ModDefine(cls, "FtRt"_fc, Hnd<xscReset>);
  ModDefine(cls, "Pipf"_fc, Hnd<xscPipe>);
}

void XscBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XSC"_fc, 0, sizeof(XscData), XscClassBuild, &gCompressorClass);
}

ModuleData* gXscBoot = MakeBoot("@FLT"_fc, XscBootProc);

// ---- '@XSD' ------------------------------------------------------------------

// The decoder keeps the unit's latest output in a window and, per code, where
// its string last appeared there: a string is copied from its earlier
// occurrence, and decoded from the tables only when that is gone or the code's
// chain is not a plain one (damaged data).
constexpr int kWindow = 262144;
constexpr int kWindowKeep = 65536;  // bytes kept when the window slides
constexpr int kCopyBlock = 16;

// Where a code's string last appeared in the window (below 0: slid out) and its
// length; length 0 when the string must be taken from the tables.
struct CodeSpan {
  int32_t at;
  int32_t len;
};

// The tables, window and reading state of one unit being decoded.
struct LzwDecoder {
  int32_t width;
  int32_t maxCode;
  int32_t nextFree;
  int32_t finChar;  // first character of the last string
  int32_t oldCode;
  uint8_t* suffix;   // kTableCodes
  uint32_t* prefix;  // kTableCodes
  uint8_t* stack;    // kStackSize
  CodeSpan* spans;   // kTableCodes
  uint8_t* window;   // kWindow + kCopyBlock
  int32_t fill;      // bytes in the window
  int32_t sent;      // of which the destination has
  int32_t prevAt;    // the last string written into the window
  int64_t allowed;   // input bytes still allowed in this call, -1 any whole groups
  int32_t clearFlag;
  int32_t firstCode;  // the unit's first code is still to come
  int32_t bitPos;
  int32_t bitCount;
  int64_t unitOut;  // bytes of the unit handed on
  uint8_t group[kGroupSize];
};

bool decAlloc(LzwDecoder* d) {
  d->suffix = static_cast<uint8_t*>(MemAlloc(kTableCodes));
  d->prefix = static_cast<uint32_t*>(MemAlloc(sizeof(uint32_t) * kTableCodes));
  d->stack = static_cast<uint8_t*>(MemAlloc(kStackSize));
  d->spans = static_cast<CodeSpan*>(MemAlloc(sizeof(CodeSpan) * kTableCodes));
  d->window = static_cast<uint8_t*>(MemAlloc(kWindow + kCopyBlock));
  return d->suffix && d->prefix && d->stack && d->spans && d->window;
}

void decFree(LzwDecoder* d) {
  MemFree(d->suffix);
  MemFree(d->prefix);
  MemFree(d->stack);
  MemFree(d->spans);
  MemFree(d->window);
  d->suffix = d->stack = d->window = nullptr;
  d->prefix = nullptr;
  d->spans = nullptr;
}

// Where decoded bytes go: false when it took nothing.
struct ByteSink {
  virtual bool Write(const uint8_t* p, int n) = 0;

 protected:
  ~ByteSink() = default;
};

struct PipeSink final : ByteSink {
  TPipe* pipe;
  explicit PipeSink(TPipe* p) : pipe(p) {}
  bool Write(const uint8_t* p, int n) override { return pipe->PipeWrite(p, n) == n; }
};

struct VecSink final : ByteSink {
  std::vector<uint8_t>* buf;
  explicit VecSink(std::vector<uint8_t>* b) : buf(b) {}
  bool Write(const uint8_t* p, int n) override {
    try {
      buf->insert(buf->end(), p, p + n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

enum class Decoded { kWaiting, kOverflow, kNoRoom, kTooLong };

// A unit decodes to at most a fork chunk: one byte more is handed on, so the sink
// sees the run is too long, and the rest is dropped.
constexpr int64_t kUnitOutMax = int64_t(kForkChunkMax) + 1;

// Hands the window's new bytes on, no more than kUnitOutMax for the unit: false
// when the sink took nothing.
bool decSend(LzwDecoder* d, ByteSink* sink, int fill) {
  const int n = fill - d->sent;
  d->sent = fill;
  const int take = int(std::min<int64_t>(n, std::max<int64_t>(kUnitOutMax - d->unitOut, 0)));
  d->unitOut += take;
  return take == 0 || sink->Write(d->window + fill - n, take);
}

// Keeps the window's last bytes at its start; the spans follow them.
int decSlide(LzwDecoder* d, int fill, int32_t next) {
  const int shift = fill - kWindowKeep;
  std::memmove(d->window, d->window + shift, kWindowKeep);
  for (int32_t c = kClearCode; c < next; ++c) {
    int32_t& at = d->spans[c].at;
    at = at < shift ? -1 : at - shift;
  }
  d->sent = kWindowKeep;
  d->prevAt -= shift;
  return kWindowKeep;
}

// Copies an earlier string of n bytes (src + n <= dst) in blocks, which may
// write up to kCopyBlock - 1 bytes past its end.
inline void copyString(uint8_t* dst, const uint8_t* src, int n) {
  do {
    std::memmove(dst, src, kCopyBlock);
    dst += kCopyBlock;
    src += kCopyBlock;
    n -= kCopyBlock;
  } while (n > 0);
}

// Decodes while codes can be read from the avail bytes at ip (*used of them
// taken): the strings go into the window, and what it gained to the sink.
Decoded decRun(LzwDecoder* d, const uint8_t* const ip, const int avail, int* usedOut, ByteSink* sink) {
  uint8_t* const stack = d->stack;
  uint8_t* const suffix = d->suffix;
  uint32_t* const prefix = d->prefix;
  CodeSpan* const spans = d->spans;
  uint8_t* const win = d->window;
  int width = d->width;
  int32_t maxCode = d->maxCode;
  int32_t next = d->nextFree;
  int32_t finChar = d->finChar;
  int32_t oldCode = d->oldCode;
  bool clear = d->clearFlag != 0;
  bool first = d->firstCode != 0;
  int bitPos = d->bitPos;
  int bitCount = d->bitCount;
  int64_t allowed = d->allowed;
  int fill = d->fill;
  uint8_t group[kGroupSize];
  std::memcpy(group, d->group, kGroupSize);
  int used = 0;
  bool afterClear = false;
  Decoded result = Decoded::kWaiting;
  for (;;) {
    if (clear || bitPos >= bitCount || next > maxCode) {
      int w = width;
      int32_t m = maxCode;
      if (next > m) m = largestCode(++w);
      if (clear) {
        w = kFirstWidth;
        m = largestCode(kFirstWidth);
      }
      int n = w;
      if (allowed >= 0 && allowed < n) n = int(allowed);
      if (n == 0 || avail - used < n) break;
      std::memcpy(group, ip + used, avail - used >= kGroupSize ? size_t(kGroupSize) : size_t(n));
      used += n;
      if (allowed >= 0) allowed -= n;
      width = w;
      maxCode = m;
      clear = false;
      bitPos = 0;
      bitCount = n * 8 - w + 1;
      if (bitCount <= 0) break;
    }
    if (fill > kWindow - kStackSize) {
      if (!decSend(d, sink, fill)) {
        result = Decoded::kNoRoom;
        break;
      }
      fill = decSlide(d, fill, next);
      if (d->unitOut >= kUnitOutMax) {
        result = Decoded::kTooLong;
        break;
      }
    }
    const uint8_t* g = group + (bitPos >> 3);
    uint32_t v = uint32_t(g[0]) | (uint32_t(g[1]) << 8) | (uint32_t(g[2]) << 16);
    int32_t code = int32_t((v >> (bitPos & 7)) & ((1u << width) - 1));
    bitPos += width;
    uint8_t* const out = win + fill;
    if (first) {
      first = false;
      oldCode = finChar = code;
      *out = uint8_t(code);
      d->prevAt = fill++;
      continue;
    }
    if (code == kClearCode && !afterClear) {
      std::memset(prefix, 0, sizeof(uint32_t) * 256);
      clear = true;
      next = kClearCode;
      afterClear = true;
      continue;
    }
    afterClear = false;
    const int32_t incode = code;
    const bool repeat = code >= next;  // the previous string and its first character
    if (repeat) code = oldCode;
    int len;
    if (code < 256) {
      *out = uint8_t(code);
      len = 1;
    } else if (code < next && spans[code].len > 0 && spans[code].at >= 0) {
      CodeSpan& sp = spans[code];
      len = sp.len;
      copyString(out, win + sp.at, len);
      sp.at = fill;
      code = *out;
    } else {
      int pos = kStackSize - repeat;
      int32_t c = code;
      while (c > 255) {
        if (kStackSize - pos >= kStackLimit) {
          result = Decoded::kOverflow;
          break;
        }
        stack[--pos] = suffix[c];
        c = int32_t(prefix[c]);
      }
      if (result == Decoded::kOverflow) break;
      stack[--pos] = uint8_t(c);
      len = kStackSize - repeat - pos;
      std::memcpy(out, stack + pos, size_t(len));
      if (code < next && spans[code].len > 0) spans[code].at = fill;
      code = c;
    }
    if (repeat) out[len++] = uint8_t(finChar);
    finChar = code;
    if (next < kTableCodes) {
      prefix[next] = uint32_t(oldCode);
      suffix[next] = uint8_t(finChar);
      // The new string is the previous one and this one's first byte.
      int32_t known = oldCode < 256 ? 1 : oldCode < next ? spans[oldCode].len : 0;
      spans[next] = CodeSpan{d->prevAt, known ? known + 1 : 0};
      ++next;
    }
    oldCode = incode;
    d->prevAt = fill;
    fill += len;
  }
  *usedOut = used;
  if (!decSend(d, sink, fill)) result = Decoded::kNoRoom;
  d->fill = fill;
  std::memcpy(d->group, group, kGroupSize);
  d->width = width;
  d->maxCode = maxCode;
  d->nextFree = next;
  d->finChar = finChar;
  d->oldCode = oldCode;
  d->clearFlag = clear;
  d->firstCode = first;
  d->bitPos = bitPos;
  d->bitCount = bitCount;
  d->allowed = allowed;
  return result;
}

// Begins a unit, whose header byte is skipped: the first code follows.
void decStart(LzwDecoder* d) {
  d->width = kFirstWidth;
  d->maxCode = largestCode(kFirstWidth);
  std::memset(d->prefix, 0, sizeof(uint32_t) * 256);
  for (int i = 0; i < 256; ++i) d->suffix[i] = uint8_t(i);
  d->spans[kClearCode] = CodeSpan{-1, 0};  // assigned only after a clear
  d->nextFree = kFirstFree;
  d->clearFlag = d->bitPos = d->bitCount = 0;
  d->firstCode = 1;
  d->fill = d->sent = d->prevAt = 0;
  d->unitOut = 0;
}

// A whole unit into out: 0, kDamaged for a string longer than the stack, or
// kNotCoded without memory.
int32_t decodeUnit(LzwDecoder* d, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  out->clear();
  if (in.empty()) return 0;
  decStart(d);
  d->allowed = int64_t(in.size()) - 1;
  VecSink sink(out);
  int used = 0;
  switch (decRun(d, in.data() + 1, int(in.size() - 1), &used, &sink)) {
    case Decoded::kOverflow: return kDamaged;
    case Decoded::kNoRoom: return kNotCoded;
    default: return 0;
  }
}

struct XsdData {
  StageCore core;
  ENGINE_HDR* block;  // its execution receives the error report
  LzwDecoder dec;
};

XsdData* xsd(ModuleData* self) { return SliceOf<XsdData>(self, gDecompressorClass); }

void xsdReport(XsdData* d) {
  if (!d->block || !d->block->execution) return;
  TString text = LoadKString(kPipelineTexts, "EDCp"_fc);
  d->block->execution->send("EnEf"_fc, kDecodeErrorClass, &text);
}

// A held unit's compressed bytes, at most: no unit of a chunk's source codes to
// more; beyond it the unit is damaged, reported and its rest dropped.
constexpr size_t kHoldMax = size_t(kForkChunkMax) * 2;

struct XsdCoder final : StageCoder {
  XsdData* d;
  explicit XsdCoder(XsdData* x) : d(x) {}
  void Code(XJob& job) override {
    const int32_t r = decodeUnit(&d->dec, job.in, &job.out);
    if (r) job.outcome = r;
  }
  void Delivered(const XJob& job) override {
    if (job.outcome == kDamaged) xsdReport(d);
  }
};

// Decodes a unit on the stage's thread straight into the destination, as it comes.
intptr_t xsdStream(XsdData* d, TPipe* in, int flag) {
  StageCore* s = &d->core;
  LzwDecoder* x = &d->dec;
  x->allowed = flag != kPipeRoom ? in->PipeData() : -1;
  for (;;) {
    if (s->state == kIdle) {
      int n = in->PipeData();
      if (n == 0) break;
      if (n < kUnitStartBytes && flag == kPipeRoom) return 0;
      if (!takePass(s, kPipeRoom)) return failCore(s, in);
      s->state = kInUnit;
      in->PipeGetc();
      if (x->allowed > 0) --x->allowed;
      decStart(x);
    }
    if (s->state == kInUnit) {
      PipeSink sink(s->dest);
      int used = 0;
      Decoded r = decRun(x, in->PipeRdPtr(), in->PipeData(), &used, &sink);
      in->PipeRdNext(used);
      if (r == Decoded::kNoRoom) return failCore(s, in);
      if (r == Decoded::kOverflow || r == Decoded::kTooLong) {
        // A unit too long is the sink's to report: it names the file.
        if (r == Decoded::kOverflow) xsdReport(d);
        s->state = kDiscarding;
      } else {
        if (flag == kPipeRoom) return 0;
        s->state = kIdle;
        continue;
      }
    }
    in->PipeReset();
    if (flag == kPipeRoom) return 0;
    s->state = kIdle;
  }
  return flushBetween(s, in, flag);
}

intptr_t xsdPipe(ModuleData* self, TPipe* in, int flag) {
  XsdData* d = xsd(self);
  StageCore* s = &d->core;
  if (s->failure || !s->dest) {
    DEBUG_CHECK(s->dest);
    return failCore(s, in);
  }
  Flow* f = s->flow;
  XsdCoder coder(d);
  if (f && in == f->pass.get()) return passPipe(s, &coder, in, flag);
  if (!f || !f->Threaded()) return xsdStream(d, in, flag);
  // A unit's weight: its bytes and those it decodes to, often twice as many.
  return flowPipe(s, &coder, in, flag, kHoldMax, 4, kInlineMax, size_t(kUnitOutMax));
}

intptr_t xsdSetup(ModuleData* self, int size, ENGINE_HDR* block) {
  intptr_t r = gDecompressorClass->pass("Setu"_fc, size);
  SliceState(self, gDecompressorClass) |= kSliceSetUp;
  XsdData* d = xsd(self);
  d->core.state = kIdle;
  d->block = block;
  if (r) return r;
  if (!decAlloc(&d->dec)) {
    logNoMemory("xsdSetup: not enough memory, %E");
    return kPipeNoMemory;
  }
  return 0;
}

intptr_t xsdDispose(ModuleData* self) {
  XsdData* d = xsd(self);
  delete d->core.flow;  // joins the workers
  d->core.flow = nullptr;
  decFree(&d->dec);
  SliceState(self, gDecompressorClass) |= kSliceTornDown;
  return gDecompressorClass->pass("Dspo"_fc);
}

intptr_t xsdSetDest(ModuleData* self, TPipe* dest) {
  xsd(self)->core.dest = dest;
  return 0;
}

// Each worker's own tables; a worker without them leaves its units to the stage.
XPool::Coder xsdWorker() {
  auto x = std::shared_ptr<LzwDecoder>(new LzwDecoder{}, [](LzwDecoder* p) {
    decFree(p);
    delete p;
  });
  if (!decAlloc(x.get())) decFree(x.get());
  return [x](XJob& job) {
    const int32_t r = x->window ? decodeUnit(x.get(), job.in, &job.out) : kNotCoded;
    if (r) job.outcome = r;
  };
}

intptr_t xsdOrderPipe(ModuleData* self) {
  Flow* f = makeFlow(self, &xsd(self)->core, xsdWorker);
  if (f) {
    f->recycles = true;
    f->outRoom = size_t(kUnitOutMax);
  }
  return f ? ToWord(f->pass.get()) : 0;
}

intptr_t xsdDrain(ModuleData* self) {
  XsdData* d = xsd(self);
  XsdCoder coder(d);
  return drainFlow(&d->core, &coder);
}

intptr_t xsdPositions(ModuleData* self, uint64_t* taken, uint64_t* lost) {
  return flowPositions(&xsd(self)->core, taken, lost);
}

intptr_t xsdReset(ModuleData* self) {
  XsdData* d = xsd(self);
  d->core.state = kIdle;
  d->core.failure = 0;
  if (d->core.flow) d->core.flow->Drop();
  return gDecompressorClass->pass("FtRt"_fc);
}

void XsdClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xsdSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<xsdDispose>);
  ModDefine(cls, "ArSD"_fc, Hnd<xsdSetDest>);
  ModDefine(cls, "ArPs"_fc, Hnd<xsdOrderPipe>);
  ModDefine(cls, "ArDr"_fc, Hnd<xsdDrain>);
  ModDefine(cls, "ArPh"_fc, Hnd<xsdPositions>);
  ModDefine(cls, "FtRt"_fc, Hnd<xsdReset>);
  ModDefine(cls, "Pipf"_fc, Hnd<xsdPipe>);
}

void XsdBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XSD"_fc, 0, sizeof(XsdData), XsdClassBuild, &gDecompressorClass);
}

ModuleData* gXsdBoot = MakeBoot("@FLT"_fc, XsdBootProc);

}  // namespace
