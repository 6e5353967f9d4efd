// The device queue: moves a member's data between the pipeline and a medium in
// whole transfers, on a background thread, enciphered per block when a cipher is
// given. The medium is sequential: it stands where its device put it, and each
// transfer moves it on. The queue's offset is a 64-bit byte counter of its own,
// which callers set (usually to 0 at a segment's start).
//
// Position rules: next write position = GetOffset() - Filled();
//                 next read position  = GetOffset() - ExtraCount().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "footing/footing.h"
#include "spine/objects.h"

// Codes of the media.
constexpr int kDevEndOfMedium = -104;  // the medium is full
constexpr int kDevEndOfData = -105;    // nothing recorded beyond this point
constexpr int kDevFileMark = -109;     // a file mark: reading goes on after it
constexpr int kDevBadBlock = -110;     // a block failed its check: its bytes are not given

constexpr int kDevCancelled = -1201;  // the user stopped

// Nonzero when a code ends the use of the device: anything but 0, the media's own
// conditions above (a bad block too: reading goes on elsewhere), a cancel and kErrBusy
// (a paused queue) -- read and write faults, a damaged medium, a refused call.
int DevFatal(int code);

// Queue modes of Open.
constexpr int kDevQueueWrite = 0;
constexpr int kDevQueueRead = 1;

constexpr uint32_t kDevCipherBlock = 512;  // the cipher's block: block sizes are multiples of it

// Where a queue's transfers go. Used by one thread at a time: the queue's thread
// while transfers run, its device while they are paused or the queue is closed.
class DevMedium {
 public:
  virtual ~DevMedium() = default;
  // Writes n bytes where the medium stands and moves on: 0, or a code (kDevEndOfMedium, an I/O code)
  // with *done the bytes written before it.
  virtual int Write(const uint8_t* p, size_t n, size_t* done) = 0;
  // Reads n bytes and moves on: 0 with all of them, or a code (kDevEndOfData, kDevFileMark, an I/O
  // code) with *done the bytes read before it.
  virtual int Read(uint8_t* p, size_t n, size_t* done) = 0;
  // Makes what was written durable: 0 or a code.
  virtual int MakeDurable() = 0;
};

// A medium over an open file descriptor (pwrite, pread, fdatasync) from a byte position; the
// caller keeps the descriptor. A full disk or file-size limit gives kDevEndOfMedium, other write
// failures kErrWriteFault, read failures kErrReadFault; reading past the end of the file, or past
// the end set with SetEnd, gives kDevEndOfData. With block checks (SetChecks) each checked block
// is read whole and checked before any of its bytes is given: one that fails gives kDevBadBlock
// with the medium standing at its start; bytes past the checked range are read unchecked.
class DevFileMedium : public DevMedium {
 public:
  explicit DevFileMedium(int fd) : fd_(fd) {}
  int Write(const uint8_t* p, size_t n, size_t* done) override;
  int Read(uint8_t* p, size_t n, size_t* done) override;
  int MakeDurable() override;
  void Seek(uint64_t pos) { pos_ = pos; }
  uint64_t Tell() const { return pos_; }
  // Where reading ends (the end of the member's data within the file).
  void SetEnd(uint64_t end) { end_ = end; }
  // The checks of the file's bytes from byte at on (none when checks.covered is 0).
  void SetChecks(ChunkBlockChecks checks, uint64_t at);
  // Keeps checks of the file's bytes from byte at on up to date with what is written:
  // from start (checks of the bytes before, a nonzero block size), the checks end
  // with each write: those of bytes after its start are dropped, its bytes added, and
  // the bytes from the start of the block it begins in, or a gap of up to a MiB before
  // it, read back from the file. A longer gap or a failed read ends the keeping.
  void KeepWrittenChecks(ChunkBlockChecks start, uint64_t at);
  // The file was found size bytes long: the kept checks stop at its last whole block.
  void FileEndsAt(uint64_t size);
  // The checks kept by KeepWrittenChecks, or null when none are kept.
  const ChunkBlockChecks* WrittenChecks() const { return keeping_ ? &written_ : nullptr; }
  uint64_t WrittenAt() const { return writtenAt_; }

 private:
  // Reads up to n checked bytes at pos_ (within one block): 0 or a code, *done as Read.
  int ReadChecked(uint8_t* p, size_t n, size_t* done);
  // Brings the kept checks up to date with the n bytes written at pos from p.
  void NoteWrite(uint64_t pos, const uint8_t* p, size_t n);
  // Adds the file's bytes from the kept checks' end to end; false when they cannot be read.
  bool AddFromFile(uint64_t end);
  // Drops the kept checks past the last whole block within end.
  void CutWrittenChecks(uint64_t end);

  int fd_;
  uint64_t pos_ = 0;
  uint64_t end_ = UINT64_MAX;
  ChunkBlockChecks checks_;
  uint64_t checksAt_ = 0;
  std::vector<uint8_t> block_;      // the last block read whole and found sound
  uint64_t blockIndex_ = UINT64_MAX;
  bool keeping_ = false;
  ChunkBlockChecks written_;  // with keeping_: the checks of the bytes from writtenAt_ on
  uint64_t writtenAt_ = 0;
};

// One caller thread uses a queue; the cipher object is sent to from that thread only.
class TDeviceQueue {
 public:
  explicit TDeviceQueue(DevMedium* medium) : medium_(medium) {}
  ~TDeviceQueue();
  TDeviceQueue(const TDeviceQueue&) = delete;
  TDeviceQueue& operator=(const TDeviceQueue&) = delete;

  // Takes the buffer (the queue allocates size bytes itself when buffer is null) and the cipher
  // object ('CYec', 'CYdc'; null for none). kErrBadArgument while open.
  int Init(uint8_t* buffer, size_t size, ModuleData* cipher);
  // Starts the background thread; the offset stays as it was set. The transfer size is a multiple
  // of the block size, which is a multiple of 512 with a cipher, and the buffer holds at least two
  // transfers; else kErrBadArgument.
  int Open(uint32_t blockSize, uint32_t transferSize, int mode);
  // Write mode: takes *count bytes. 0, or the pending error; *count answers the bytes taken.
  // kErrBusy when it would have to wait while paused.
  int Put(const void* bytes, size_t* count);
  // Read mode: gives up to *count bytes. 0 with all of them, or a code with *count the bytes given
  // before it (kDevEndOfData and errors again on each later call; after kDevFileMark reading goes on).
  int Get(void* bytes, size_t* count);
  // Write mode: pads the last block with zeros, writes everything and makes it durable; 0 or the error.
  int Flush();
  // 1 pauses the background transfers (waiting for the one under way), 0 resumes them.
  int Sync(int pause);
  // Sets the offset (also while closed); what is held stays, so Filled and ExtraCount are kept.
  void SetOffset(uint64_t offset);
  // Write mode: the end of the bytes put. Read mode: the end of the bytes taken from the read-ahead.
  uint64_t GetOffset() const;
  // Write mode: bytes put and not yet on the medium.
  uint64_t Filled() const;
  // Read mode: bytes taken from the medium and not yet given.
  uint64_t ExtraCount() const;
  // Read mode: skips the bytes not yet given, so reading goes on at GetOffset().
  void ResetExtraCount();
  // Drops what is held (read ahead or not yet written) and the pending error; the offset becomes the
  // next write or read position. The medium stands where the transfers left it.
  void Reset();
  // Running nonzero: as Flush in write mode; 0: drops what is held. Stops the thread; 0 or the error.
  int Close(int running);
  // The first error of a background transfer, or 0.
  int GetError() const;
  // kDevQueueWrite or kDevQueueRead while open, else -1.
  int Mode() const { return mode_; }

 private:
  enum class SlotState { Free, Queued, Busy, Ready };
  struct Slot {
    uint8_t* data = nullptr;
    size_t len = 0;        // bytes held
    size_t used = 0;       // read mode: bytes given
    int code = 0;          // read mode: the code after the bytes held
    SlotState state = SlotState::Free;
  };

  void Run();
  void Cipher(uint32_t sel, Slot* s);
  void HandOff();
  void PadAndHandOff();
  int Drain(std::unique_lock<std::mutex>& lk);
  void Drop(std::unique_lock<std::mutex>& lk);
  Slot& Cur() { return slots_[cur_]; }

  DevMedium* medium_;
  ModuleData* cipher_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  uint32_t block_ = 0;
  uint32_t transfer_ = 0;
  int mode_ = -1;  // -1 closed
  std::thread worker_;

  // Guarded by mu_: each slot's state; a slot's contents while the worker has it (Queued or Busy,
  // and in read mode Free until taken); the fields below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t next_ = 0;         // the slot the worker takes next
  uint64_t written_ = 0;    // write mode: offset of the end of what is on the medium
  bool ended_ = false;      // read mode: a code stopped the read-ahead
  bool paused_ = false;
  bool busy_ = false;       // a transfer is under way
  bool stop_ = false;
  int error_ = 0;

  // The caller's side, touched by the caller only.
  size_t cur_ = 0;        // the slot being filled or given
  uint64_t put_ = 0;      // write mode, and while closed: the offset
  uint64_t taken_ = 0;    // read mode: the offset
  bool holding_ = false;  // read mode: the current slot was taken from the worker
  int sticky_ = 0;        // read mode: a code given and given again
};
