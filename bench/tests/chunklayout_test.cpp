// The chunk-file layout reader against a chunk file built by hand: a lead 'DATA'
// 1001 of 16 bytes at 1024 and one more chunk, 'Test' 1 holding "hello".
#include "bench/chunklayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// Makes one byte of each pair of hex digits. Spaces may stand only between pairs: p moves by two,
// and an odd digit would carry it past the terminating zero.
std::string Hex(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += char(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// 1141 bytes: header; zeros to 992; the lead's chunk header and 16 data bytes 00..0f;
// 'Test' 1 at 1040; the directory at 1077.
std::string Fixture() {
  std::string data;
  for (int i = 0; i < 16; ++i) data += char(i);
  // The header is 48 bytes, numbers lowest byte first: version at 8, flags at 12, directory offset
  // 35 04 = 1077 at 16, entry count at 24, directory CRC at 28, file length 75 04 = 1141 at 32,
  // its own CRC at 44. Chunk headers and directory entries take 32 bytes each, so 'Test' starts at
  // 992 + 32 + 16 = 1040, the directory at 1040 + 32 + 5 = 1077, and the file ends at 1077 + 64 =
  // 1141.
  return Hex("4b 63 68 66 0d 0a 1a 0a 01 00 30 00 00 00 00 00 35 04 00 00 00 00 00 00 "
             "02 00 00 00 9f 5e dd 5b 75 04 00 00 00 00 00 00 00 00 00 00 ff 8b a1 9c") +
         std::string(992 - 48, '\0') +
         Hex("41 54 41 44 e9 03 00 00 10 00 00 00 00 00 00 00 88 e2 ce ce 00 00 00 00 "
             "00 00 00 00 93 69 22 4d") +
         data +
         Hex("74 73 65 54 01 00 00 00 05 00 00 00 00 00 00 00 86 a6 10 36 00 00 00 00 "
             "00 00 00 00 b0 eb 8b ed 68 65 6c 6c 6f") +
         Hex("41 54 41 44 e9 03 00 00 e0 03 00 00 00 00 00 00 10 00 00 00 00 00 00 00 "
             "88 e2 ce ce 00 00 00 00 "
             "74 73 65 54 01 00 00 00 10 04 00 00 00 00 00 00 05 00 00 00 00 00 00 00 "
             "86 a6 10 36 00 00 00 00");
}

void PutLe32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = char(v >> (8 * i));
}

// The directory's and the header's CRCs made to match again after a change.
void Reseal(std::string* b, uint64_t directory = 1077) {
  // The directory's CRC goes first: it is stored at 28, inside the 44 bytes that the header's CRC
  // covers.
  PutLe32(b, 28, bench::Crc32(b->data() + directory, b->size() - directory));
  PutLe32(b, 44, bench::Crc32(b->data(), 44));
}

TEST(ChunkLayoutTest, Crc32OfTheCheckString) { EXPECT_EQ(bench::Crc32("123456789", 9), 0xCBF43926u); }

TEST(ChunkLayoutTest, ReadsHeaderDirectoryAndLead) {
  bench::ChunkLayout layout;
  std::string why;
  const std::string file = Fixture();
  ASSERT_EQ(file.size(), 1141u);
  ASSERT_TRUE(bench::ParseChunkLayout(file, &layout, &why)) << why;
  EXPECT_EQ(layout.version, 1);
  EXPECT_EQ(layout.directoryOffset, 1077u);
  EXPECT_EQ(layout.fileLength, 1141u);
  ASSERT_EQ(layout.entries.size(), 2u);
  EXPECT_EQ(layout.entries[1].type, 0x54657374u);
  EXPECT_EQ(layout.entries[1].id, 1);
  EXPECT_EQ(layout.entries[1].offset, 1040u);
  EXPECT_EQ(layout.entries[1].size, 5u);
  EXPECT_EQ(layout.entries[1].crc, 0x3610a686u);
  ASSERT_NE(layout.Lead(), nullptr);
  // An entry's offset is that of the chunk's header, not of its data, which starts 32 bytes later.
  EXPECT_EQ(layout.Lead()->offset, 992u);
  EXPECT_EQ(bench::DataEnd(layout), 1040u);
}

TEST(ChunkLayoutTest, RefusesWhatDoesNotCheck) {
  const struct {
    const char* what;
    std::function<void(std::string*)> change;
    // Text the refusal must contain, so a case turned down by some other check fails. Cases aimed
    // past the CRC checks are resealed first, or a CRC would be the reason given.
    const char* says;
  } kCases[] = {
      {"magic", [](std::string* b) { (*b)[0] = 'k'; }, "magic"},
      {"a header byte", [](std::string* b) { (*b)[17] ^= 1; }, "header's CRC"},
      {"the header's CRC", [](std::string* b) { (*b)[47] ^= 0x80; }, "header's CRC"},
      {"version 4",
       [](std::string* b) {
         (*b)[8] = 4;
         Reseal(b);
       },
       "version 4"},
      {"flags",
       [](std::string* b) {
         (*b)[12] = 1;
         Reseal(b);
       },
       "flags"},
      {"a directory byte", [](std::string* b) { (*b)[1077 + 40] ^= 4; }, "directory's CRC"},
      {"a byte more", [](std::string* b) { *b += '\0'; }, "file length"},
      {"the last byte less", [](std::string* b) { b->pop_back(); }, "file length"},
      {"a chunk past the directory",
       [](std::string* b) {
         (*b)[1077 + 32 + 8] = char(0x20);  // 'Test' at 1056: its header and 5 bytes pass 1077
         // The offset's low byte went from 0x10 to 0x20, so the chunk would end at 1056 + 32 + 5 =
         // 1093. With the CRCs right again, only its place is wrong.
         Reseal(b);
       },
       "outside"},
      {"too short", [](std::string* b) { b->resize(40); }, "shorter"},
  };
  for (const auto& c : kCases) {
    std::string file = Fixture();
    c.change(&file);
    bench::ChunkLayout layout;
    std::string why;
    EXPECT_FALSE(bench::ParseChunkLayout(file, &layout, &why)) << c.what;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
  }
}

TEST(ChunkLayoutTest, NoDataEndWithoutTheDataLead) {
  // The lead renamed 'DATB' in the directory: still the lead, but not a set's data.
  std::string file = Fixture();
  // A type is stored lowest byte first, so its last letter is the first byte here. The chunk's own
  // header at 992 still says 'DATA', and the file is accepted all the same.
  file[1077] = 'B';
  Reseal(&file);
  bench::ChunkLayout layout;
  std::string why;
  ASSERT_TRUE(bench::ParseChunkLayout(file, &layout, &why)) << why;
  ASSERT_NE(layout.Lead(), nullptr);
  // 0 says there is no data end; a real one lies past the lead's header.
  EXPECT_EQ(bench::DataEnd(layout), 0u);
}

}  // namespace
