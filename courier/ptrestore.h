// The file a hive or database restore writes ('RWrt', 'WWrt'): created empty
// when an item begins, written at the positions the data headers give, its
// size checked when the item closes. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "hostio/fileloc.h"

// Ends the command with 523 (a restore that cannot go on).
[[noreturn]] void PtRestoreEnd();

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
  // Closes the file and clears the flag: no item is being restored.
  void Stop();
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

// The data header of item (its flags and result words set) at offset: nothing
// answered when the file is open there; else the item answered through
// answer, with status 4 and result 0 for missing data, or status 0 and the
// error, which then ends the command with 523.
template <class Item>
void PtRestoreHeader(PtRestoreFile* file, Item* item, uint64_t offset, void (*answer)(const Item&)) {
  const int r = file->Header(offset);
  if (r == 0) return;
  item->m_flags = r == kPtRestoreGap ? kPtStatusMissing : 0;
  item->m_result = r == kPtRestoreGap ? 0 : r;
  answer(*item);
  if (r != kPtRestoreGap) PtRestoreEnd();
}
// Stream data for file: a failed write answers the item being restored with
// status 0 and the error.
template <class Item>
void PtRestoreData(PtRestoreFile* file, int32_t count, Item* item, void (*answer)(const Item&)) {
  if (const int r = file->Take(count)) {
    item->m_flags = 0;
    item->m_result = r;
    answer(*item);
  }
}
