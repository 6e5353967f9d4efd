// The chunk-file layout reader (chunklayout.h).
#include "bench/chunklayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// Eight bytes and the literal's NUL, so the comparison names the length 8. A copy that converted
// line ends would no longer match.
constexpr char kMagic[] = "Kchf\r\n\x1a\n";
// Le32 reads the type with its lowest byte first, so in the file the letters stand in reverse
// order.
constexpr uint32_t kDataType = 0x44415441;  // 'DATA'
constexpr int32_t kDataId = 1001;

// The caller makes sure that the bytes read lie within b, as the index is not checked. The uint8_t
// casts keep a char above 0x7f from being sign-extended. Bytes 34 12 give 0x1234.
uint16_t Le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
uint32_t Le32(std::string_view b, size_t at) { return Le16(b, at) | uint32_t(Le16(b, at + 2)) << 16; }
uint64_t Le64(std::string_view b, size_t at) { return Le32(b, at) | uint64_t(Le32(b, at + 4)) << 32; }

const std::array<uint32_t, 256>& CrcTable() {
  // Built at the first call; the language makes this initialisation run once even when threads
  // race for it.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The common CRC-32 in its reflected form: the lowest bit leaves first, and the polynomial
      // is mixed in when that bit was 1.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

bool No(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

}  // namespace

uint32_t Crc32(const void* data, size_t n, uint32_t crc) {
  const auto& t = CrcTable();
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverted on entry and on return, so a result passed back as crc continues the sum over the
  // next piece. Starting from 0, "123456789" gives 0xCBF43926.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

const ChunkEntry* ChunkLayout::Lead() const {
  const ChunkEntry* first = nullptr;
  for (const ChunkEntry& e : entries)
    if (!first || e.offset < first->offset) first = &e;
  // The directory need not be in file order, hence the search for the lowest offset. A first chunk
  // directly behind the file header does not count as a lead. The pointer leads into entries and
  // is valid until they change.
  return first && first->offset > kChunkFileHeaderBytes ? first : nullptr;
}

bool ParseChunkLayout(std::string_view file, ChunkLayout* out, std::string* why) {
  *out = ChunkLayout();
  if (file.size() < kChunkFileHeaderBytes) return No(why, "shorter than a chunk file's header");
  if (file.substr(0, 8) != std::string_view(kMagic, 8)) return No(why, "not a chunk file (magic)");
  // The sum covers bytes 0 to 43 and is stored in the four after them. It is checked before the
  // fields behind the magic are used.
  if (Crc32(file.data(), 44) != Le32(file, 44)) return No(why, "the header's CRC does not match");
  out->version = Le16(file, 8);
  if (out->version < 1 || out->version > 3) return No(why, "version " + std::to_string(out->version));
  if (Le16(file, 10) != kChunkFileHeaderBytes || Le32(file, 12) != 0 || Le32(file, 40) != 0)
    return No(why, "header size, flags or reserved word");
  out->directoryOffset = Le64(file, 16);
  const uint32_t count = Le32(file, 24);
  out->fileLength = Le64(file, 32);
  if (out->fileLength != file.size()) return No(why, "the header's file length is not the file's");
  // The range tests come first, so the subtractions cannot wrap. Dividing the room left, instead
  // of multiplying count, avoids overflow; the remainder must be 0 as well.
  if (out->directoryOffset < kChunkFileHeaderBytes || out->directoryOffset > out->fileLength ||
      (out->fileLength - out->directoryOffset) / kDirectoryEntryBytes != count ||
      (out->fileLength - out->directoryOffset) % kDirectoryEntryBytes != 0)
    return No(why, "the directory does not end the file");
  const std::string_view directory = file.substr(out->directoryOffset);
  if (Crc32(directory.data(), directory.size()) != Le32(file, 28)) return No(why, "the directory's CRC does not match");
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t(i) * kDirectoryEntryBytes;
    ChunkEntry e;
    e.type = Le32(directory, at);
    e.id = int32_t(Le32(directory, at + 4));
    e.offset = Le64(directory, at + 8);
    e.size = Le64(directory, at + 16);
    e.crc = Le32(directory, at + 24);
    e.flags = Le32(directory, at + 28);
    // Offsets and sizes by subtraction, so that no sum wraps round.
    if (e.offset < kChunkFileHeaderBytes || e.offset > out->directoryOffset ||
        out->directoryOffset - e.offset < kChunkHeaderBytes ||
        e.size > out->directoryOffset - e.offset - kChunkHeaderBytes)
      return No(why, "chunk " + std::to_string(i) + " lies outside the chunks' bytes");
    // The chunk's crc is recorded but not compared with its bytes here.
    out->entries.push_back(e);
  }
  return true;
}

bool ReadChunkLayout(const std::string& path, ChunkLayout* out, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return No(why, "open " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
  // Saved before close can change it; it has a meaning only when read returned -1.
  const int err = errno;
  close(fd);
  if (n < 0) return No(why, "read " + path + ": " + std::strerror(err));
  if (!ParseChunkLayout(bytes, out, why)) return No(why, path + ": " + *why);
  return true;
}

uint64_t DataEnd(const ChunkLayout& layout) {
  const ChunkEntry* lead = layout.Lead();
  // 0 stands for no data chunk at the lead, which cannot be mistaken for an end, since a lead lies
  // behind the file header. For a parsed layout the sum below stays within directoryOffset.
  if (!lead || lead->type != kDataType || lead->id != kDataId) return 0;
  return lead->offset + kChunkHeaderBytes + lead->size;
}

}  // namespace bench
