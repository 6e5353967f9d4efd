// The check value of a file's data (outside/tree/FORMAT.md): XXH3-64 of the byte
// stream a backup read from the file, in offset order, 0 mapped to 1 so that 0
// stays "none". The source stage computes it as it reads; the restore and compare
// sinks compute it again from the runs they take and compare at the file's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The check value of bytes taken whole.
uint64_t FileCheckOf(const void* bytes, size_t n);

// A running hash over a file's data, with the states kept at run starts so a run
// sent again (after a full medium, or a going back) can be hashed again from its
// start. Not thread-safe: one stage owns it.
class CheckHash {
 public:
  CheckHash();
  ~CheckHash();
  CheckHash(const CheckHash&) = delete;
  CheckHash& operator=(const CheckHash&) = delete;

  // Back to no data, offset 0, valid; the kept states go.
  void Reset();
  // Back to no data, offset 0, valid, for the next file; the kept states stay.
  void Restart();
  // No value can be had for this file any more (until Reset).
  void Invalidate() { valid_ = false; }
  bool Valid() const { return valid_; }
  // Bytes hashed so far: the offset of the next byte.
  uint64_t Offset() const { return offset_; }
  void Update(const void* bytes, size_t n);
  // Keeps the state at the current offset under key; the oldest of kKept goes.
  void Mark(int64_t key);
  // Back to the state kept under key at offset, dropping the states kept after it.
  // False (and invalid) when none is kept there.
  bool Rewind(int64_t key, uint64_t offset);
  // The check value of the bytes hashed (never 0), or 0 when invalid.
  uint64_t Value() const;

  static constexpr int kKept = 128;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t offset_ = 0;
  bool valid_ = true;
};

// What a sink sees of one file: the runs' offsets and data. It checks the data
// against the catalog's check value and guards each run: one longer than a fork
// chunk, or running past the offset of the run that follows it, is damage.
class SinkCheck {
 public:
  enum Verdict {
    kGood = 0,      // matches, or there is no value to match (an earlier set)
    kMismatch = 1,  // the data differs from the backup's, or could not be followed in order
    kBadRun = 2,    // a run too long or running into the next
  };
  // A file begins; expected is its catalog check value, 0 for none.
  void Begin(uint64_t expected);
  // A run of the file begins at offset.
  void Run(uint64_t offset);
  // Data of the current run.
  void Data(const uint8_t* bytes, size_t n);
  // A run failed the guard: nothing more of the file is worth writing.
  bool Damaged() const { return badRun_; }
  // The verdict at the file's end.
  Verdict End();

 private:
  CheckHash hash_;
  uint64_t expected_ = 0;
  uint64_t runStart_ = 0;
  uint64_t runBytes_ = 0;
  bool inRun_ = false;
  bool badRun_ = false;
};
