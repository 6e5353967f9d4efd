// rufmake: writes an update file ('Ruf.', UPLOAD.md) for tests and releases.
//   rufmake OUT [--platform XXXX] NAME:FLAGS[:FILE]...
// FLAGS is a number (0x.. allowed); FILE's bytes follow the entries for an entry
// that carries data (none of the flags 0x04, 0x08, 0x10).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostio/endian.h"

namespace {

using hostio::PutBE32;

// Packs the first four characters with the first in the top byte: "Ruf." gives 0x5275662E. Shorter
// text is filled with spaces and longer text is cut to four.
uint32_t FourChar(const std::string& s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(i < int(s.size()) ? s[size_t(i)] : ' ');
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: rufmake OUT [--platform XXXX] NAME:FLAGS[:FILE]...\n", stderr);
    return 2;
  }
  std::string platform = "WWrn";
  std::vector<uint8_t> entries, data;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, --platform has no value to take, so it falls through and is refused
    // for its missing colon.
    if (arg == "--platform" && i + 1 < argc) {
      platform = argv[++i];
      continue;
    }
    const size_t c1 = arg.find(':');
    if (c1 == std::string::npos) return std::fprintf(stderr, "rufmake: not NAME:FLAGS[:FILE]: %s\n", arg.c_str()), 2;
    const size_t c2 = arg.find(':', c1 + 1);
    const std::string name = arg.substr(0, c1);
    // Without a second colon c2 is npos, and substr cuts the huge count to the rest of the
    // argument. Base 0 also reads a leading 0 as octal: 010 is 8.
    const uint32_t flags = uint32_t(std::strtoul(arg.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 0));
    std::string body;
    if (c2 != std::string::npos) {
      std::ifstream in(arg.substr(c2 + 1), std::ios::binary);
      if (!in) return std::fprintf(stderr, "rufmake: cannot read %s\n", arg.substr(c2 + 1).c_str()), 1;
      std::ostringstream s;
      s << in.rdbuf();
      body = s.str();
    }
    // The name field runs from byte 48 to 127, so 79 characters leave at least one zero after the
    // name.
    if (name.size() >= 80) return std::fprintf(stderr, "rufmake: name too long: %s\n", name.c_str()), 2;
    uint8_t e[128] = {};
    PutBE32(e + 16, uint32_t(body.size()));
    PutBE32(e + 24, flags);
    std::memcpy(e + 48, name.data(), name.size());
    entries.insert(entries.end(), e, e + 128);
    // 0x1C is 0x04, 0x08 and 0x10 together.
    if ((flags & 0x1C) == 0) data.insert(data.end(), body.begin(), body.end());
  }
  uint8_t head[64] = {};
  PutBE32(head, FourChar("Ruf."));
  // 258 is 0x0102, stored twice as the bytes 1, 2.
  head[4] = 258 >> 8, head[5] = 258 & 0xFF, head[6] = 258 >> 8, head[7] = 258 & 0xFF;
  PutBE32(head + 8, uint32_t(entries.size() / 128));
  PutBE32(head + 12, FourChar(platform));
  const std::string out = argv[1], aside = out + ".part";
  {
    // The block closes the stream before the rename, so OUT is replaced by a file already written
    // out.
    std::ofstream f(aside, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write(reinterpret_cast<const char*>(entries.data()), std::streamsize(entries.size()));
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f.flush()) return std::fprintf(stderr, "rufmake: cannot write %s\n", out.c_str()), 1;
  }
  return std::rename(aside.c_str(), out.c_str()) == 0 ? 0 : 1;
}
