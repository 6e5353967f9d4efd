// The benchmarks' file of stored streams (STREAMFILE.md): one entry per file
// or folder of a tree, a short head naming it, then its stored backup stream
// exactly as the stream calls deliver it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class EntryKind : uint8_t { kFolder = 1, kFile = 2 };

// Fixed bytes of an entry head before its path; the stream length is at offset 1.
constexpr size_t kEntryHeadFixed = 11;
constexpr size_t kEntryLengthAt = 1;

struct EntryHead {
  EntryKind kind = EntryKind::kFile;
  uint64_t streamLength = 0;
  std::u16string path;  // relative, '\' between names
};

// Appends the head of h to out.
void PutEntryHead(const EntryHead& h, std::vector<unsigned char>* out);
// Reads a head from the n bytes at p: its length in bytes, 0 when the bytes
// end inside it, -1 for a kind this file does not hold or an empty path.
long GetEntryHead(const unsigned char* p, size_t n, EntryHead* h);

}  // namespace bench
