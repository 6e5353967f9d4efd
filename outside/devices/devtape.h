// The simulated tape: one image file per tape (layout in TAPE.md) holding data
// records and file marks, up to a set capacity of data bytes. It moves forward
// only; rewinding goes back to the start. Writing anywhere ends the tape there.
#pragma once

#include <cstdint>

#include "devices/devqueue.h"

class DevTapeMedium : public DevMedium {
 public:
  // Over an open image file; the caller keeps the descriptor. Load before use.
  explicit DevTapeMedium(int fd) : fd_(fd) {}

  // Makes the file an empty tape that holds capacity data bytes: 0 or a write code.
  static int Format(int fd, uint64_t capacity);
  // Reads the image's header and rewinds: 0; kErrCorrupt for another file, kErrNotSupported for
  // a newer version, kErrReadFault.
  int Load();
  void Rewind();
  // Ends the tape with a file mark where it stands: 0 or a write code.
  int WriteFileMark();

  // One data record of the bytes that fit; kDevEndOfMedium when the capacity is reached first.
  int Write(const uint8_t* p, size_t n, size_t* done) override;
  // Data up to the next file mark (kDevFileMark, the tape then stands after it) or the end of the
  // recorded data (kDevEndOfData); kErrCorrupt for a damaged image.
  int Read(uint8_t* p, size_t n, size_t* done) override;
  int MakeDurable() override;

  uint64_t Capacity() const { return capacity_; }
  // Data bytes before where the tape stands.
  uint64_t Used() const { return used_; }

 private:
  int Cut();
  int Append(uint32_t kind, const uint8_t* p, uint32_t n);

  int fd_;
  uint64_t capacity_ = 0;
  uint64_t end_ = 0;     // the image's length: the end of the recorded data
  uint64_t rec_ = 0;     // image offset of the current record, or of the next one
  uint32_t len_ = 0;     // data bytes of the current record
  uint32_t off_ = 0;     // of them read
  bool inRec_ = false;   // rec_ is a data record being read
  uint64_t used_ = 0;
};
