// Byte pipes between the stages of a data path, the base class of pipe-driven
// stages '@FLT', and the file-header and fork-chunk records of the pipe token
// stream (TOKENS.md).
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"
#include "tree/tree.h"

// Out of memory while a stage is set up.
constexpr int kPipeNoMemory = -625;
// A stage's destination made no room for its output.
constexpr int kPipeNoRoom = -1;
// A file header that no reader can take: a link flag other than 0 or 1, or a
// buffer longer than the pipe it arrives in.
constexpr int kLeadDamaged = kErrCorrupt;

// Flags of 'Pipf': the producer needs room, a unit ended, the stream ended.
constexpr int kPipeRoom = 0;
constexpr int kPipeUnitEnd = 1;
constexpr int kPipeStreamEnd = 2;

// Tokens of the stream, written as host-order words.
constexpr uint32_t kTokFile = "FILE"_fc;
constexpr uint32_t kTokResume = "FRST"_fc;
constexpr uint32_t kTokFork = "FORK"_fc;
constexpr uint32_t kTokTail = "TAIL"_fc;

// Compression tag of a fork chunk whose bytes come from the compressor.
constexpr uint32_t kForkCompressed = "rczC"_fc;
// Source bytes one fork chunk carries at most.
constexpr int32_t kForkChunkMax = 0x200000;

// A byte buffer owned by the stage that reads it. The producer fills it and
// flushes ('Pipf' to the owner, which consumes before the flush returns). A
// pipe is in write mode (producer) or read mode (consumer); every switch to
// write mode moves the unread bytes to the start. Used on one thread.
class TPipe {
 public:
  // One allocation of size bytes; on failure a debug report and no buffer
  // (PipeStart null, capacity 0).
  TPipe(ModuleData* owner, int size);
  ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // Empties the pipe: write mode, all of it writable.
  void PipeReset();
  uint8_t* PipeStart() const { return start_; }
  int PipeSize() const { return capacity_; }
  // Writable bytes (switches to write mode).
  int PipeSpace();
  // Readable bytes (switches to read mode).
  int PipeData();

  // In-place filling: write at PipeWrPtr, then commit n bytes.
  uint8_t* PipeWrPtr() const { return wr_; }
  void PipeWrNext(int n);
  // In-place reading: read at PipeRdPtr, then consume n bytes.
  uint8_t* PipeRdPtr() const { return rd_; }
  void PipeRdNext(int n);

  // Room granted for the next write, between 0 and max: max when it fits,
  // else a multiple of min; flushes once when less than min is free. 0 means
  // the consumer took nothing.
  int PipeAlloc(int min, int max);
  // Bytes written of n (fewer only when the consumer takes nothing).
  int PipeWrite(const void* data, int n);
  // n, or 0 leaving the pipe unchanged when fewer than n bytes are present.
  int PipeRead(void* data, int n);

  // c, or -1 when no room could be made (one flush tried).
  int PipePutc(uint8_t c) {
    if (--writable_ >= 0) {
      *wr_++ = c;
      return c;
    }
    return pipe_putc(c);
  }
  // The next byte, or -1 when the pipe is empty (never flushes).
  int PipeGetc() {
    if (--readable_ >= 0) return *rd_++;
    return pipe_getc();
  }
  // Writes the 4 host-order bytes of w; 0.
  int PipePutw(int32_t w);
  // *out := the next word: 0, or -1 (*out 0, pipe unchanged) when fewer than 4 bytes are present.
  int PipeGetw(int32_t* out);

  // Sends the owner 'Pipf'(this, flag); the owner's answer.
  int PipeFlush(int flag);

 private:
  void pipePack();
  void pipe_mode(int mode);
  int pipe_getc();
  int pipe_putc(uint8_t c);

  TMemory mem_;
  uint8_t* start_ = nullptr;
  uint8_t* end_ = nullptr;
  int32_t capacity_ = 0;
  uint8_t* rd_ = nullptr;
  uint8_t* wr_ = nullptr;
  int32_t readable_ = 0;  // read mode only
  int32_t writable_ = 0;  // write mode only
  ModuleData* owner_;
  int32_t mode_ = 0;  // 0 write, 1 read
};

// '@FLT' (parent '@roo'): a stage with one input pipe.
//  'Setu'(int size) -> 0, or kPipeNoMemory when it has no input pipe (also for size <= 0).
//  'Dspo' frees the pipe. 'Fnpi' -> the input pipe. 'FtRt' empties it.
//  'Pipf'(TPipe*, int flag) is answered by each subclass.
extern ClassData* gFilterClass;
// The input pipe of a filter instance (null before 'Setu' or without one).
TPipe* FilterPipe(ModuleData* filter);

// The record in front of a fork chunk's bytes: 32 bytes, eight host-order words.
struct LeadFork {
  uint32_t item = 0;         // position of the file in the copy list
  uint32_t compression = 0;  // kForkCompressed, or 0
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint64_t offset = 0;  // where in the file's data the chunk begins
  // 0 from the volume source; from the archive record reader the archive address of
  // the run's 'Fork' record, low word first.
  uint32_t reserved3 = 0;
  uint32_t reserved4 = 0;

  static constexpr int kSize = 32;
  int Reset() {
    *this = LeadFork{};
    return 0;
  }
  // Writes the 32 bytes into p: 0, or -1 when the consumer made no room for all.
  int Put(TPipe* p) const;
  // Reads 32 bytes: 0, or -1 leaving the pipe unchanged when fewer are present.
  int Get(TPipe* p);
  bool operator==(const LeadFork&) const = default;
};

// The file header of the token stream: 76 bytes of host-order words after the
// token 'FILE' or 'FRST', then bufferLength bytes of name and attributes.
// Not copyable: it owns its buffer.
struct LeadFile {
  uint32_t item = 0;  // position of the file in the copy list
  uint32_t link = 0;  // 1: a further hard link of the file sent just before, no data follows
  uint32_t node[13] = {};  // the head words of the node record (TreeNodeInfo::words)
  TTreeDate date;          // the node's date
  uint32_t fetchFlags = 0;  // the flags of the volume's fetch record
  uint32_t bufferLength = 0;
  TMemory buffer;  // the name and attribute bytes; never on the pipe itself

  static constexpr int kSize = 76;
  LeadFile() = default;
  LeadFile(const LeadFile&) = delete;
  LeadFile& operator=(const LeadFile&) = delete;

  // Zeroes every field and empties the buffer; 0.
  int Reset();
  // Takes the head words and date of a fetched node record.
  void SetNode(const TreeNodeInfo& info);
  int32_t Parent() const { return int32_t(node[3]); }  // the parent folder's reference
  uint64_t NodeId() const { return node[4] | uint64_t(node[5]) << 32; }
  int32_t NodeRef() const { return int32_t(node[8]); }

  // Writes token, the 76 bytes and the first bufferLength bytes of the buffer:
  // 0; kErrBadArgument (nothing written) when the buffer holds fewer; -1 when
  // the consumer made no room for all.
  int Put(TPipe* p, uint32_t token) const;
  // Reads the 76 bytes (after the token) and sizes the buffer to their length:
  // 0; -1 when fewer are present; kLeadDamaged, or kPipeNoMemory when the
  // buffer cannot be had. Anything but 0 leaves the pipe and the record as they were.
  int GetHead(TPipe* p);
  // Reads the bufferLength bytes that follow the head: 0; -1 leaving the pipe
  // unchanged when fewer are present; kErrBadArgument when the buffer is shorter.
  int GetBuffer(TPipe* p);
};
