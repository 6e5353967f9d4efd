// The file a hive or database restore writes ('RWrt', 'WWrt'): created empty
// when an item begins, written at the positions the data headers give, its
// size checked when the item closes. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "hostio/fileloc.h"

class PtRestoreFile {
 public:
  PtRestoreFile();

  // Closes any open file, takes target with position 0 and creates it empty
  // (TPCFile::Create with 3). 0 with the restoring flag set, or the error with
  // the flag cleared.
  int Begin(const hostio::TPCFileLoc& target);
  // A data header at offset: 0 when offset is not beyond the position (the
  // position becomes offset, the file is open there); kPtRestoreGap when it is
  // (closed, flag cleared, file deleted); or the open's or move's error
  // (closed, flag cleared, file deleted).
  int Header(uint64_t offset);
  // count bytes of pending stream data: written at the position while the
  // flag is set (0, or the error of the move or write, a file not opened by
  // a header included: closed, flag cleared, file deleted), skipped
  // otherwise (0).
  int Take(int32_t count);
  // Closes the file; false when no item was being restored. Else clears the
  // flag and gives the file's 64-bit size (0 when it cannot be read).
  bool Close(uint64_t* size);
  // Closes and deletes the file (its read-only attribute cleared).
  void Discard();
  const hostio::TPCFileLoc& Target() const { return m_target; }

 private:
  hostio::TPCFileLoc m_target;
  hostio::TPCFile m_file;
  uint64_t m_position = 0;
  bool m_restoring = false;
  std::vector<unsigned char> m_buffer;  // 32 KB
};

// Header's answer for an offset beyond the bytes written: data is missing.
constexpr int kPtRestoreGap = 1;
// Item status words of a restore.
constexpr uint32_t kPtStatusMissing = 4;
constexpr uint32_t kPtStatusSize = 8;
// The status bits that make a restored file go (the low 24).
constexpr uint32_t kPtStatusLow = 0xFFFFFF;
