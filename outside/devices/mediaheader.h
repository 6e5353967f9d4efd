// The media header: 512 bytes at the start of a medium's member data that say
// which set and member the medium holds. Stored big-endian, field by field; its
// layout is in MEDIAHEADER.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/cipher.h"

constexpr size_t kDevHeaderSize = 512;
constexpr uint32_t kDevHeaderTag = "Kxvk"_fc;
constexpr uint32_t kDevMediumDataFile = "DFil"_fc;  // the data file of a file storage set
constexpr uint32_t kDevMediumDisk = "DDsk"_fc;      // a removable disk
constexpr uint32_t kDevMediumTape = "DTap"_fc;      // a tape
constexpr uint16_t kDevHeaderVersion = 1;
constexpr size_t kDevHeaderNameMax = 44;             // UTF-16 units of each name
constexpr size_t kDevHeaderCipherOffset = 216;       // the cipher record
constexpr uint64_t kDevDataFileHeaderOffset = 1024;  // where a data file holds its header

struct DevMediaHeader {
  uint32_t medium = kDevMediumDataFile;
  uint32_t setKind = 0;     // 'KTPf', 'KTTp', 'KTPd'
  uint64_t memberId = 0;
  TDate date;               // when the member was begun
  int32_t memberIndex = 0;
  uint32_t blockSize = 0;
  TString setName;
  TString mediumName;
  TCipher cipher;
};

// Writes the stored form into out (512 bytes): 0, or kErrBadName when a name is longer than 44 units.
int DevHeaderWrite(const DevMediaHeader& h, uint8_t* out);
// Reads a stored form: 0; kErrCorrupt when the tag or the version is not one; kErrNotSupported
// for a newer version.
int DevHeaderRead(const uint8_t* in, DevMediaHeader* out);
// Reads the header at offset of an open file: 0; kErrCorrupt when the file ends first or holds
// no header there; kErrNotSupported; kErrReadFault.
int DevHeaderLoad(int fd, uint64_t offset, DevMediaHeader* out);
// Writes the header at offset of an open file and makes it durable: 0, kErrBadName, or a write
// code (kDevEndOfMedium, kErrWriteFault).
int DevHeaderStore(int fd, uint64_t offset, const DevMediaHeader& h);
// Reverses the byte order of every field in place: the stored form becomes the
// little-endian form that readers take words from, and back.
void DevSwapHeader(uint8_t* header);
