// Whole reads and writes at a file position, with the media codes.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes n bytes at pos: 0; kDevEndOfMedium for a full disk or file-size limit, else kErrWriteFault;
// *done the bytes written.
int DevPwriteAll(int fd, uint64_t pos, const uint8_t* p, size_t n, size_t* done);
// Reads n bytes at pos: 0; kDevEndOfData when the file ends first, kErrReadFault on a failure;
// *done the bytes read.
int DevPreadAll(int fd, uint64_t pos, uint8_t* p, size_t n, size_t* done);
// fdatasync: 0, kDevEndOfMedium for a full disk, else kErrWriteFault.
int DevDataSync(int fd);
