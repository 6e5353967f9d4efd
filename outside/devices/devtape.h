// The simulated tape: one image file per tape (layout in TAPE.md) holding data
// records and file marks, up to a set capacity of data bytes. It moves forward
// only; rewinding goes back to the start. Writing anywhere ends the tape there.
#pragma once

#include <cstdint>

#include "devices/devqueue.h"

// A tape as the library moves it: forward reads and writes, file marks and rewinding. The
// image (DevTapeMedium) and a SCSI drive's tape (DevScsiTape) are both one.
class DevTape : public DevMedium {
 public:
  // To the start of the tape: 0 or a code.
  virtual int Rewind() = 0;
  // Ends the tape with a file mark where it stands: 0 or a write code.
  virtual int WriteFileMark() = 0;
  // Empties the tape, standing at its start: 0 or a write code.
  virtual int StartOver() = 0;
  // The data bytes the tape holds; 0 when the drive cannot tell.
  virtual uint64_t Capacity() const = 0;
  // Data bytes before where the tape stands.
  virtual uint64_t Used() const = 0;
};

class DevTapeMedium : public DevTape {
 public:
  // Over an open image file; the caller keeps the descriptor. Load before use.
  explicit DevTapeMedium(int fd) : fd_(fd) {}

  // Makes the file an empty tape that holds capacity data bytes: 0 or a write code.
  static int Format(int fd, uint64_t capacity);
  // Reads the image's header and rewinds: 0; kErrCorrupt for another file, kErrNotSupported for
  // a newer version, kErrReadFault.
  int Load();
  int Rewind() override;
  int WriteFileMark() override;
  // Formats the image again with its capacity and loads it.
  int StartOver() override;

  // One data record of the bytes that fit; kDevEndOfMedium when the capacity is reached first.
  int Write(const uint8_t* p, size_t n, size_t* done) override;
  // Data up to the next file mark (kDevFileMark, the tape then stands after it) or the end of the
  // recorded data (kDevEndOfData); kErrCorrupt for a damaged image.
  int Read(uint8_t* p, size_t n, size_t* done) override;
  int MakeDurable() override;

  uint64_t Capacity() const override { return capacity_; }
  uint64_t Used() const override { return used_; }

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
