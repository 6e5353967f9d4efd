// qdxpack: packs the client programs and a service's files for uploads
// (UPLOAD.md, "Packed files").
//   qdxpack program NAME FILE OUTDIR         NAME.qdx (header) and NAME.qds (FILE's bytes)
//   qdxpack service NAME OUTDIR FILE...      NAME.qdx (index); each FILE as <base>.qds
// Every file is written aside and renamed into place.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds 128-byte entries that describe files, and copies the files' bytes beside them under a
// .qds name. In program mode the header is a single entry; in service mode the index is one entry
// after another, in argument order. Each input is read whole into memory, and the first failure
// ends the run with 1, leaving files already written in place.
constexpr int kEntry = 128, kNameOffset = 48, kNameBytes = 80;

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return bool(in) || in.eof();
}

bool WriteFile(const std::string& path, const void* data, size_t n) {
  const std::string aside = path + ".part";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(n));
    // Flushed and checked here so that a failed write never replaces the existing file; the block
    // then closes the stream before the rename.
    if (!out.flush()) return false;
  }
  return std::rename(aside.c_str(), path.c_str()) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One entry: size, name; the rest zero.
bool Entry(const std::string& name, size_t size, uint8_t* e) {
  std::memset(e, 0, kEntry);
  // A name of at most 79 bytes leaves a zero after it, as 48 + 80 fills the entry exactly. The
  // size limit keeps the value within a signed 32-bit number.
  if (name.size() >= size_t(kNameBytes) || size > 0x7FFFFFFF) return false;
  PutLE32(e + 16, uint32_t(size));
  std::memcpy(e + kNameOffset, name.data(), name.size());
  return true;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "qdxpack: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "program") {
    std::string body;
    if (!ReadFile(a[2], &body)) return Fail("cannot read " + a[2]);
    uint8_t e[kEntry];
    if (!Entry(a[1], body.size(), e)) return Fail("too big or too long a name: " + a[2]);
    if (!WriteFile(a[3] + "/" + a[1] + ".qdx", e, kEntry) || !WriteFile(a[3] + "/" + a[1] + ".qds", body.data(), body.size()))
      return Fail("cannot write in " + a[3]);
    return 0;
  }
  if (a.size() >= 3 && a[0] == "service") {
    std::vector<uint8_t> index;
    for (size_t i = 3; i < a.size(); ++i) {
      std::string body;
      const std::string name = BaseName(a[i]);
      // Five characters is the least that leaves a base once the four-character ending is cut off
      // below.
      if (name.size() < 5 || !ReadFile(a[i], &body)) return Fail("cannot read " + a[i]);
      index.resize(index.size() + kEntry);
      // The entry's address is taken after the resize, which may move the whole index.
      if (!Entry(name, body.size(), index.data() + index.size() - kEntry)) return Fail("too big: " + a[i]);
      // The last four characters are dropped, so tool.bin has its bytes in tool.qds while its
      // entry keeps the name tool.bin.
      const std::string data = a[2] + "/" + name.substr(0, name.size() - 4) + ".qds";
      if (!WriteFile(data, body.data(), body.size())) return Fail("cannot write " + data);
    }
    // Written last, so a new index appears only once the data files it lists are in place.
    if (!WriteFile(a[2] + "/" + a[1] + ".qdx", index.data(), index.size())) return Fail("cannot write in " + a[2]);
    return 0;
  }
  std::fputs("usage: qdxpack program NAME FILE OUTDIR | qdxpack service NAME OUTDIR FILE...\n", stderr);
  return 2;
}
