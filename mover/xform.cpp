// The compressor '@XSC' and decompressor '@XSD' stages.
#include "mover/xform.h"

#include <algorithm>
#include <cstring>

#include "mover/blocks.h"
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

// ---- '@XSC' ------------------------------------------------------------------

// Hash slots hold a code in their low 14 bits and the table's generation above
// it; a slot of another generation is empty. A clear moves to the next
// generation, and only every third clear refills the tables.
constexpr uint16_t kCodeMask = 0x3FFF;
constexpr int kGenerationShift = 14;
constexpr uint32_t kGenerations = 3;  // generation 3 is the refill value 0xFFFF

struct XscData {
  TPipe* dest;
  int32_t state;
  int32_t failure;  // kPipeNoRoom once the destination took nothing, until 'FtRt'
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

XscData* xsc(ModuleData* self) { return SliceOf<XscData>(self, gCompressorClass); }

// Codes of one unit packed into bytes of the destination, least significant bit
// first; the bytes go straight into the pipe while it has room.
struct CodeWriter {
  TPipe* dest;
  int32_t room;  // bytes the pipe takes at op before it must be flushed
  uint8_t* op;
  uint32_t bitBuf;
  int32_t bitCount;
  int32_t width;
  int64_t outCount;
  int64_t alignCount;
  bool ok = true;

  explicit CodeWriter(const XscData* d)
      : dest(d->dest), room(d->dest->PipeSpace()), op(d->dest->PipeWrPtr()), bitBuf(d->bitBuf),
        bitCount(d->bitCount), width(d->width), outCount(d->outCount), alignCount(d->alignCount) {}
  // Commits what was written in place.
  void store(XscData* d) {
    dest->PipeWrNext(int(op - dest->PipeWrPtr()));
    d->bitBuf = bitBuf;
    d->bitCount = bitCount;
    d->width = width;
    d->outCount = outCount;
    d->alignCount = alignCount;
  }
  void put(uint8_t b) {
    ++outCount;
    if (room > 0) {
      --room;
      *op++ = b;
      return;
    }
    dest->PipeWrNext(int(op - dest->PipeWrPtr()));
    if (dest->PipePutc(b) < 0) ok = false;
    room = dest->PipeSpace();
    op = dest->PipeWrPtr();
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
void xscClearTables(XscData* d) {
  if (++d->generation >= kGenerations) {
    std::memset(d->primary, 0xFF, sizeof(uint16_t) * kPrimaryEntries);
    std::memset(d->secondary, 0xFF, sizeof(uint16_t) * kSecondaryEntries);
    d->generation = 0;
  }
  d->nextFree = kFirstFree;
}

// Begins a unit with the input's first byte: false when the header found no room.
bool xscStartUnit(XscData* d, TPipe* in) {
  d->state = kInUnit;
  d->bitBuf = 0;
  d->bitCount = 0;
  d->inCount = d->outCount = d->alignCount = 1;
  d->nextCheck = kCheckGap;
  d->lastRatio = 0;
  xscClearTables(d);
  d->width = kFirstWidth;
  d->maxCode = largestCode(kFirstWidth);
  if (d->dest->PipePutc(kUnitHeader) < 0) return false;
  d->ent = in->PipeGetc();
  return true;
}

// Compresses what the input holds: false when the destination took nothing.
bool xscEncode(XscData* d, TPipe* in) {
  const int n = in->PipeData();
  const uint8_t* p = in->PipeRdPtr();
  uint32_t* const strings = d->strings;
  uint16_t* const primary = d->primary;
  uint16_t* const secondary = d->secondary;
  CodeWriter w(d);
  uint32_t tag = d->generation << kGenerationShift;
  uint32_t ent = uint32_t(d->ent);
  int32_t next = d->nextFree;
  int32_t maxCode = d->maxCode;
  const int64_t inBase = d->inCount;
  int i = 0;
  while (i < n) {
    const uint32_t c = p[i++];
    const uint32_t key = ent << 8 | c;
    uint16_t* slot = &primary[((ent & 0x7FF) << 7) + (c & 0x7F)];
    uint32_t e = *slot ^ tag;
    if (e <= kCodeMask) {
      if (strings[e] == key) {
        ent = e;
        continue;
      }
      slot = &secondary[ent ^ (c << 6)];
      e = *slot ^ tag;
      if (e <= kCodeMask && strings[e] == key) {
        ent = e;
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
    } else if (inBase + i >= d->nextCheck) {
      // The table is full: start afresh when the ratio stops improving.
      const int64_t inCount = inBase + i;
      d->nextCheck = inCount + kCheckGap;
      int64_t ratio;
      if (inCount <= kRatioShiftLimit) {
        ratio = inCount * 256 / w.outCount;
      } else {
        int64_t q = w.outCount / 256;
        ratio = q == 0 ? int64_t(INT32_MAX) : inCount / q;
      }
      if (ratio <= d->lastRatio) {
        w.code(kClearCode);
        w.pad();
        xscClearTables(d);
        tag = d->generation << kGenerationShift;
        next = kFirstFree;
        w.width = kFirstWidth;
        maxCode = largestCode(kFirstWidth);
      }
      d->lastRatio = ratio;
    }
    ent = c;
    if (!w.ok) break;
  }
  in->PipeRdNext(i);
  w.store(d);
  d->ent = int32_t(ent);
  d->nextFree = next;
  d->maxCode = maxCode;
  d->inCount = inBase + i;
  return w.ok;
}

// Ends the unit with its pending string: false when the destination took nothing.
bool xscEndUnit(XscData* d) {
  CodeWriter w(d);
  w.code(d->ent);
  w.finish();
  w.store(d);
  d->state = kIdle;
  return w.ok;
}

intptr_t xscPipe(ModuleData* self, TPipe* in, int flag) {
  XscData* d = xsc(self);
  if (d->failure || !d->dest) {
    DEBUG_CHECK(d->dest);
    return failStage(&d->failure, &d->state, in);
  }
  for (;;) {
    if (d->state == kIdle) {
      if (in->PipeData() == 0) break;
      if (!xscStartUnit(d, in)) return failStage(&d->failure, &d->state, in);
    }
    if (in->PipeData() > 0 && !xscEncode(d, in)) return failStage(&d->failure, &d->state, in);
    if (flag == kPipeRoom) return 0;
    if (!xscEndUnit(d)) return failStage(&d->failure, &d->state, in);
  }
  return d->dest->PipeFlush(flag);
}

intptr_t xscSetup(ModuleData* self, int size) {
  intptr_t r = gCompressorClass->pass("Setu"_fc, size);
  SliceState(self, gCompressorClass) |= kSliceSetUp;
  XscData* d = xsc(self);
  d->state = kIdle;
  if (r) return r;
  d->strings = static_cast<uint32_t*>(MemAlloc(sizeof(uint32_t) * kTableCodes));
  d->primary = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * kPrimaryEntries));
  d->secondary = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * kSecondaryEntries));
  d->generation = kGenerations - 1;  // the first unit refills the tables
  if (!d->strings || !d->primary || !d->secondary) {
    logNoMemory("xscSetup: not enough memory, %E");
    return kPipeNoMemory;
  }
  return 0;
}

intptr_t xscDispose(ModuleData* self) {
  XscData* d = xsc(self);
  MemFree(d->strings);
  MemFree(d->primary);
  MemFree(d->secondary);
  d->strings = nullptr;
  d->primary = d->secondary = nullptr;
  SliceState(self, gCompressorClass) |= kSliceTornDown;
  return gCompressorClass->pass("Dspo"_fc);
}

intptr_t xscSetDest(ModuleData* self, TPipe* dest) {
  xsc(self)->dest = dest;
  return 0;
}

intptr_t xscReset(ModuleData* self) {
  XscData* d = xsc(self);
  d->state = kIdle;
  d->failure = 0;
  return gCompressorClass->pass("FtRt"_fc);
}

void XscClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xscSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<xscDispose>);
  ModDefine(cls, "ArSD"_fc, Hnd<xscSetDest>);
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

struct XsdData {
  TPipe* dest;
  ENGINE_HDR* block;  // its execution receives the error report
  int32_t state;
  int32_t failure;  // kPipeNoRoom once the destination took nothing, until 'FtRt'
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

XsdData* xsd(ModuleData* self) { return SliceOf<XsdData>(self, gDecompressorClass); }

enum class Decoded { kWaiting, kOverflow, kNoRoom, kTooLong };

// A unit decodes to at most a fork chunk: one byte more is handed on, so the sink
// sees the run is too long, and the rest is dropped.
constexpr int64_t kUnitOutMax = int64_t(kForkChunkMax) + 1;

// Hands the window's new bytes to the destination, no more than kUnitOutMax for
// the unit: false when it took nothing.
bool xsdSend(XsdData* d, int fill) {
  const int n = fill - d->sent;
  d->sent = fill;
  const int take = int(std::min<int64_t>(n, std::max<int64_t>(kUnitOutMax - d->unitOut, 0)));
  d->unitOut += take;
  return take == 0 || d->dest->PipeWrite(d->window + fill - n, take) == take;
}

// Keeps the window's last bytes at its start; the spans follow them.
int xsdSlide(XsdData* d, int fill, int32_t next) {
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

// Decodes while codes can be read: the input is read in place, the strings go
// into the window, and what the window gained goes to the destination.
Decoded xsdDecode(XsdData* d, TPipe* in) {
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
  const int avail = in->PipeData();
  const uint8_t* const ip = in->PipeRdPtr();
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
      if (!xsdSend(d, fill)) {
        result = Decoded::kNoRoom;
        break;
      }
      fill = xsdSlide(d, fill, next);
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
  in->PipeRdNext(used);
  if (!xsdSend(d, fill)) result = Decoded::kNoRoom;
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

// Begins a unit: skips the header; the first code follows.
void xsdStartUnit(XsdData* d, TPipe* in) {
  d->state = kInUnit;
  in->PipeGetc();
  if (d->allowed > 0) --d->allowed;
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

void xsdReport(XsdData* d) {
  if (!d->block || !d->block->execution) return;
  TString text = LoadKString(kPipelineTexts, "EDCp"_fc);
  d->block->execution->send("EnEf"_fc, kDecodeErrorClass, &text);
}

intptr_t xsdPipe(ModuleData* self, TPipe* in, int flag) {
  XsdData* d = xsd(self);
  if (d->failure || !d->dest) {
    DEBUG_CHECK(d->dest);
    return failStage(&d->failure, &d->state, in);
  }
  d->allowed = flag != kPipeRoom ? in->PipeData() : -1;
  for (;;) {
    if (d->state == kIdle) {
      int n = in->PipeData();
      if (n == 0) break;
      if (n < kUnitStartBytes && flag == kPipeRoom) return 0;
      xsdStartUnit(d, in);
    }
    if (d->state == kInUnit) {
      Decoded r = xsdDecode(d, in);
      if (r == Decoded::kNoRoom) return failStage(&d->failure, &d->state, in);
      if (r == Decoded::kOverflow || r == Decoded::kTooLong) {
        // A unit too long is the sink's to report: it names the file.
        if (r == Decoded::kOverflow) xsdReport(d);
        d->state = kDiscarding;
      } else {
        if (flag == kPipeRoom) return 0;
        d->state = kIdle;
        continue;
      }
    }
    in->PipeReset();
    if (flag == kPipeRoom) return 0;
    d->state = kIdle;
  }
  return d->dest->PipeFlush(flag);
}

intptr_t xsdSetup(ModuleData* self, int size, ENGINE_HDR* block) {
  intptr_t r = gDecompressorClass->pass("Setu"_fc, size);
  SliceState(self, gDecompressorClass) |= kSliceSetUp;
  XsdData* d = xsd(self);
  d->state = kIdle;
  d->block = block;
  if (r) return r;
  d->suffix = static_cast<uint8_t*>(MemAlloc(kTableCodes));
  d->prefix = static_cast<uint32_t*>(MemAlloc(sizeof(uint32_t) * kTableCodes));
  d->stack = static_cast<uint8_t*>(MemAlloc(kStackSize));
  d->spans = static_cast<CodeSpan*>(MemAlloc(sizeof(CodeSpan) * kTableCodes));
  d->window = static_cast<uint8_t*>(MemAlloc(kWindow + kCopyBlock));
  if (!d->suffix || !d->prefix || !d->stack || !d->spans || !d->window) {
    logNoMemory("xsdSetup: not enough memory, %E");
    return kPipeNoMemory;
  }
  return 0;
}

intptr_t xsdDispose(ModuleData* self) {
  XsdData* d = xsd(self);
  MemFree(d->suffix);
  MemFree(d->prefix);
  MemFree(d->stack);
  MemFree(d->spans);
  MemFree(d->window);
  d->suffix = d->stack = d->window = nullptr;
  d->prefix = nullptr;
  d->spans = nullptr;
  SliceState(self, gDecompressorClass) |= kSliceTornDown;
  return gDecompressorClass->pass("Dspo"_fc);
}

intptr_t xsdSetDest(ModuleData* self, TPipe* dest) {
  xsd(self)->dest = dest;
  return 0;
}

intptr_t xsdReset(ModuleData* self) {
  XsdData* d = xsd(self);
  d->state = kIdle;
  d->failure = 0;
  return gDecompressorClass->pass("FtRt"_fc);
}

void XsdClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xsdSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<xsdDispose>);
  ModDefine(cls, "ArSD"_fc, Hnd<xsdSetDest>);
  ModDefine(cls, "FtRt"_fc, Hnd<xsdReset>);
  ModDefine(cls, "Pipf"_fc, Hnd<xsdPipe>);
}

void XsdBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XSD"_fc, 0, sizeof(XsdData), XsdClassBuild, &gDecompressorClass);
}

ModuleData* gXsdBoot = MakeBoot("@FLT"_fc, XsdBootProc);

}  // namespace
