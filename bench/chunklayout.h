// Reads the layout of a chunk file (outside/footing/CHUNKFILE.md, versions 1 to 3)
// on its own, without the chunk-file manager: the file header and the directory,
// each checked against its CRC. The damage trials use it to tell a set's data
// file's archive data from its catalog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr uint32_t kChunkFileHeaderBytes = 48;
constexpr uint32_t kChunkHeaderBytes = 32;
constexpr uint32_t kDirectoryEntryBytes = 32;

struct ChunkEntry {
  uint32_t type = 0;    // four-char code
  int32_t id = 0;
  uint64_t offset = 0;  // of the chunk header; the data follows it
  uint64_t size = 0;    // of the data as stored
  uint32_t crc = 0;
  uint32_t flags = 0;
};

struct ChunkLayout {
  uint16_t version = 0;
  uint64_t directoryOffset = 0;
  uint64_t fileLength = 0;
  std::vector<ChunkEntry> entries;  // in directory order
  // The entry that lies first in the file when its header starts after the file
  // header (the lead chunk), else null.
  const ChunkEntry* Lead() const;
};

// CRC-32 of zlib (reflected 0xEDB88320, initial and final xor 0xFFFFFFFF).
uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

// Reads the layout of the chunk file whose bytes are file: true, or false with
// *why. Checks magic, version 1 to 3, header size, flags, reserved word, header
// CRC, file length (against the real length and the directory's end) and the
// directory's CRC; the entries are taken as the directory gives them.
bool ParseChunkLayout(std::string_view file, ChunkLayout* out, std::string* why);

// Reads the chunk file at path whole and parses its layout: true, or false with *why.
bool ReadChunkLayout(const std::string& path, ChunkLayout* out, std::string* why);

// The byte just past a file set's archive data: the end of the lead chunk 'DATA'
// id 1001 (vaults/CATALOGFILE.md); 0 when the layout has no such lead.
uint64_t DataEnd(const ChunkLayout& layout);

}  // namespace bench
