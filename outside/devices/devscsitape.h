// A tape in a SCSI tape drive, reached through the SCSI transport (spine/scsitools):
// SSC commands with variable-length blocks, one command at a time per drive. The
// commands and how sense data maps to the library's codes: TAPE.md.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/devtape.h"

// What sense data says, read from the fixed (70h, 71h) or descriptor (72h, 73h) form.
struct DevTapeSense {
  bool present = false;    // sense data was read
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool fileMark = false;
  bool endOfMedium = false;
  bool badLength = false;  // incorrect length: the record differs from the length asked
  bool infoValid = false;
  int64_t info = 0;        // the information field: the residual of a read or write
};

// Reads n bytes of sense data: false when they are none (*out then stays empty).
bool DevTapeParseSense(const uint8_t* sense, size_t n, DevTapeSense* out);

// The library's code for a command's transport result and its sense: 0; kDevFileMark;
// kDevEndOfData (blank check); kDevEndOfMedium (early warning, end of medium, volume
// overflow); kDevNoMedium (not ready); kErrBusy (unit attention: the command may run
// again); 0 for no sense and recovered errors; anything else, a transport fault or a
// check condition without sense included, kErrWriteFault when writing, else kErrReadFault.
int DevTapeCode(int result, const DevTapeSense& sense, bool writing);

class DevScsiTape : public DevTape {
 public:
  // Over the SCSI user of a tape drive. Load before use.
  explicit DevScsiTape(int user);

  // Opens the user, asks for the tape (TEST UNIT READY, a LOAD when it is not ready), sets
  // variable-length blocks (MODE SENSE, MODE SELECT) and rewinds: 0; kDevNoMedium without a
  // tape; else a code.
  int Load();
  // Whether the tape refuses writing (MODE SENSE's write protection), as Load read it.
  bool WriteProtected() const { return protected_; }
  // Takes the tape out of the drive (LOAD/UNLOAD; the drive writes what it buffers first):
  // 0 or a code. Nothing is asked of the drive afterwards.
  int Unload();

  int Rewind() override;
  int WriteFileMark() override;
  // Rewinds: what is written at the start ends the recorded data there.
  int StartOver() override;
  uint64_t Capacity() const override { return 0; }
  uint64_t Used() const override { return used_; }
  // Records of at most RecordSize bytes; kDevEndOfMedium at the early warning, with the
  // bytes the drive took.
  int Write(const uint8_t* p, size_t n, size_t* done) override;
  // Whole records, kept here until given; kDevFileMark, kDevEndOfData (blank check),
  // kErrCorrupt for a record longer than RecordSize; a failed command gives none of its bytes.
  int Read(uint8_t* p, size_t n, size_t* done) override;
  // Writes what the drive buffers to the tape (WRITE FILEMARKS of none); 0 once unloaded.
  int MakeDurable() override;

  // The longest record written and read: the user's largest transfer, at most 256 KiB.
  uint32_t RecordSize() const { return record_; }

 private:
  enum Dir { kNone, kIn, kOut };
  // Runs one command under the drive's lock, again after a unit attention: its code
  // (DevTapeCode), the bytes moved and the sense.
  int Run(std::vector<uint8_t> cdb, uint8_t* data, uint32_t n, Dir dir, bool writing, uint32_t* moved = nullptr,
          DevTapeSense* sense = nullptr);
  // Moves the drive back to where the reader stands inside a record it read (SPACE back
  // over it, then the bytes read written again as a record).
  int Settle();

  int user_;
  uint32_t record_ = 0;
  std::vector<uint8_t> buf_;  // the record read last
  uint32_t len_ = 0;          // its bytes
  uint32_t pos_ = 0;          // of them given
  uint64_t used_ = 0;
  bool protected_ = false;
  bool out_ = false;          // unloaded
};
