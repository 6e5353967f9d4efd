// The device queue: moves a member's data between the pipeline and a medium in
// whole transfers, on a background thread, enciphered per block when a cipher is
// given. Positions are 64-bit bytes on the member.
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

#include "spine/objects.h"

// Codes of the media.
constexpr int kDevEndOfMedium = -104;  // the medium is full
constexpr int kDevEndOfData = -105;    // nothing recorded beyond this point
constexpr int kDevFileMark = -109;     // a file mark: reading goes on after it

// Queue modes of Open.
constexpr int kDevQueueWrite = 0;
constexpr int kDevQueueRead = 1;

constexpr uint32_t kDevCipherBlock = 512;  // the cipher's block: block sizes are multiples of it

// Where a queue's transfers go. The queue calls it from one thread at a time.
class DevMedium {
 public:
  virtual ~DevMedium() = default;
  // Writes n bytes at pos: 0, or a code (kDevEndOfMedium, an I/O code) with *done the bytes written before it.
  virtual int WriteAt(uint64_t pos, const uint8_t* p, size_t n, size_t* done) = 0;
  // Reads n bytes at pos: 0 with all of them, or a code (kDevEndOfData, kDevFileMark, an I/O code)
  // with *done the bytes read before it.
  virtual int ReadAt(uint64_t pos, uint8_t* p, size_t n, size_t* done) = 0;
  // Makes what was written durable: 0 or a code.
  virtual int MakeDurable() = 0;
};

// A medium over an open file descriptor (pwrite, pread, fdatasync); the caller keeps the descriptor.
// A full disk or file-size limit gives kDevEndOfMedium, other write failures kErrWriteFault,
// read failures kErrReadFault; reading past the end gives kDevEndOfData.
class DevFileMedium : public DevMedium {
 public:
  explicit DevFileMedium(int fd) : fd_(fd) {}
  int WriteAt(uint64_t pos, const uint8_t* p, size_t n, size_t* done) override;
  int ReadAt(uint64_t pos, uint8_t* p, size_t n, size_t* done) override;
  int MakeDurable() override;

 private:
  int fd_;
};

class TDeviceQueue {
 public:
  explicit TDeviceQueue(DevMedium* medium) : medium_(medium) {}
  ~TDeviceQueue();
  TDeviceQueue(const TDeviceQueue&) = delete;
  TDeviceQueue& operator=(const TDeviceQueue&) = delete;

  // Takes the buffer (the queue allocates size bytes itself when buffer is null) and the cipher
  // object ('CYec', 'CYdc'; null for none). kErrBadArgument while open.
  int Init(uint8_t* buffer, size_t size, ModuleData* cipher);
  // Starts the background thread at position 0. The transfer size is a multiple of the block size,
  // which is a multiple of 512 with a cipher, and the buffer holds at least two transfers;
  // else kErrBadArgument.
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
  // Write mode: writes what is held and goes on at pos, which is a whole block (else kErrBadArgument).
  // Read mode: drops what was read ahead and reads on from pos.
  int SetOffset(uint64_t pos);
  // Write mode: the end of the bytes put. Read mode: the end of the bytes taken from the medium.
  uint64_t GetOffset() const;
  // Write mode: bytes put and not yet on the medium.
  uint64_t Filled() const;
  // Read mode: bytes taken from the medium and not yet given.
  uint64_t ExtraCount() const;
  // Read mode: skips the bytes not yet given, so reading goes on at GetOffset().
  void ResetExtraCount();
  // Drops what is held and the pending error; goes on at the next write or read position.
  void Reset();
  // Running nonzero: as Flush in write mode; 0: drops what is held. Stops the thread; 0 or the error.
  int Close(int running);
  // The first error of a background transfer, or 0.
  int GetError() const;

 private:
  enum class SlotState { Free, Queued, Busy, Ready };
  struct Slot {
    uint8_t* data = nullptr;
    uint64_t pos = 0;      // medium position of data[0]
    size_t len = 0;        // bytes held
    size_t used = 0;       // read mode: bytes given
    int code = 0;          // read mode: the code after the bytes held
    SlotState state = SlotState::Free;
  };

  void Run();
  bool WriteSlot(Slot* s);
  void ReadSlot(Slot* s);
  void Cipher(uint32_t sel, Slot* s);
  void HandOff();
  void PadAndHandOff();
  int Drain(std::unique_lock<std::mutex>& lk);
  void Drop(std::unique_lock<std::mutex>& lk);
  void StartReading(std::unique_lock<std::mutex>& lk, uint64_t pos);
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

  // Guarded by mu_: slots' states, lengths and codes while not Free-and-current, and the fields below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t next_ = 0;         // the slot the worker takes next
  uint64_t written_ = 0;    // write mode: end of what is on the medium
  uint64_t readAhead_ = 0;  // read mode: medium position of the next read ahead
  bool ended_ = false;      // read mode: a code stopped the read-ahead
  bool paused_ = false;
  bool busy_ = false;       // a transfer is under way
  bool stop_ = false;
  int error_ = 0;

  // The caller's side, touched by the caller only.
  size_t cur_ = 0;        // the slot being filled or given
  uint64_t put_ = 0;      // write mode: end of the bytes put
  uint64_t taken_ = 0;    // read mode: end of the bytes taken into the current slot
  size_t skip_ = 0;       // read mode: bytes to skip at the start of the next slot
  bool holding_ = false;  // read mode: the current slot was taken from the worker
  int sticky_ = 0;        // read mode: a code given and given again
};
