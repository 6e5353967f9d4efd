// A served folder of the test's own for the fetch and dump services, driven
// over an in-memory channel: records built by hand and what came back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "macclient/macfolder.h"
#include "macclient/macnodes.h"
#include "macclient/macvolume.h"
#include "macclient/tests/memchannel.h"
#include "macclient/tests/testconf.h"

namespace macclient_test {

// Builds requests for the two services byte by byte, runs them to their end and sorts the output
// for tests to compare. SetUp makes a temporary folder and Make fills conf from it, which has to
// happen before Serve or IdOf, as both read conf.volumes. Serve joins the open, the command and
// the test's own frames into one input and returns a Served, where Of picks messages by tag and
// Trace shows their order among the stream data. Log lines gather in one list for the whole test
// program until Make clears it.
inline std::vector<std::string>& TransferLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void TransferKeep(const std::string& line) { TransferLines().push_back(line); }
inline bool TransferLogged(const std::string& text) {
  for (const std::string& l : TransferLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}
// A clock that stands still makes dates exact: Unix second 1000000000 is 3082844800 counted from
// 1904, b7c07a80 in hexadecimal.
inline int64_t TransferClock() { return 1000000000; }

// The length byte comes first and counts towards room: "Docs" in 32 bytes is 04, the four letters
// and 27 zeros. A name longer than room - 1 is cut, but its length byte still tells the full size.
inline std::string Counted(const std::string& name, size_t room) {
  std::string s = char(name.size()) + name;
  s.resize(room, '\0');
  return s;
}
inline uint32_t Be32(const std::string& s, size_t at) {
  return hostio::GetBE32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
// Signed, so that error codes compare as written: the bytes ff 88 give -120.
inline int Be16(const std::string& s, size_t at) {
  return int16_t(uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])));
}
inline std::string Hex(const std::string& bytes) {
  std::string s;
  char t[4];
  for (unsigned char c : bytes) std::snprintf(t, sizeof t, "%02x", c), s += t;
  return s;
}
// The parameter block of a transaction: the volume reference in words 0 and 9.
inline std::string Block(uint32_t reference) {
  std::string b = LE(reference);
  for (int i = 1; i < 9; ++i) b += LE(i == 1 ? 2 : 0);
  return b + LE(reference);
}
// A MacFileData: key, fork byte, lengths, position, folder, name; bytes 14
// and 15 both `cut`.
inline std::string FileData(uint32_t key, uint8_t fork, uint32_t rsrc, uint32_t data, uint32_t position,
                            uint32_t parent, const std::string& name, uint8_t cut = 0) {
  // These eight bytes follow two zero halfwords and the key, so b[0] is byte 8 of the record and
  // b[6] and b[7] are bytes 14 and 15.
  std::string b(8, '\0');
  b[0] = char(fork);
  b[6] = b[7] = char(cut);
  return BE16(0) + BE16(0) + BE(key) + b + BE16(0) + BE16(0) + BE(rsrc) + BE(data) + BE(position) + BE(parent) +
         Counted(name, 32);
}

inline std::string FileRef(uint32_t reference, uint32_t folder, const std::string& name) {
  return BE(reference) + BE(folder) + Counted(name, 32);
}
// A folder that statfs cannot read also gives false.
inline bool IsTmpfs(const std::string& dir) {
  struct statfs s;
  return statfs(dir.c_str(), &s) == 0 && s.f_type == 0x01021994;
}

struct Served {
  // Starts at 1 so that a run which ends without an exit frame is not taken for a success.
  int32_t exit = 1;
  std::vector<Out> frames;  // messages and stream data, in order
  std::vector<std::string> Of(uint32_t tag) const {
    std::vector<std::string> all;
    for (const Out& o : frames)
      if (o.frame == 3 && o.tag == tag) all.push_back(o.body);
    return all;
  }
  // "TAG" per message, "=bytes" per stream frame.
  std::vector<std::string> Trace() const {
    std::vector<std::string> t;
    for (const Out& o : frames) {
      if (o.frame == 4) {
        t.push_back("=" + o.body);
        continue;
      }
      std::string s;
      // The tag's high byte comes first: 0x56537063 reads "VSpc".
      for (int i = 3; i >= 0; --i) s += char(o.tag >> (8 * i));
      t.push_back(s);
    }
    return t;
  }
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char t[] = "/tmp/mactransfer-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    Make(base);
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  // The state and two volumes under dir ("Disk" and the locked "Shut").
  void Make(const std::string& dir) {
    // Starting afresh lets a test call Make again with another folder; MakeTestConf appends its
    // volumes and would otherwise add to the old ones.
    conf = MacConfig();
    TransferLines().clear();
    // Stops here when the setup fails, since the next line needs at least one volume.
    ASSERT_NO_FATAL_FAILURE(
        MakeTestConf(&conf, dir, {"RfsFetch", "RfsDump1"}, {"Disk=disk,startup", "Shut=shut,locked"}, TransferClock));
    root = conf.volumes[0].folder;
    std::string why;
    ASSERT_EQ(MacPrepareVolumes(&conf, TransferKeep, &why), 0) << why;
  }

  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Returns a value, so it cannot use an ASSERT macro, which returns from the function; the test
  // goes on after a failure here.
  static std::string Read(const std::string& path) {
    std::string s;
    EXPECT_TRUE(MacReadFile(path, &s)) << path;
    return s;
  }
  static std::string Attr(const std::string& path, const char* name) {
    // Larger than the 64 KiB Linux allows for a value, so no attribute is too long to read. An
    // empty value gives "", a failed read "(none)".
    std::string v(70000, '\0');
    const ssize_t n = lgetxattr(path.c_str(), name, v.data(), v.size());
    return n < 0 ? std::string("(none)") : v.substr(0, size_t(n));
  }
  static void SetAttr(const std::string& path, const char* name, const std::string& v) {
    ASSERT_EQ(lsetxattr(path.c_str(), name, v.data(), v.size(), 0), 0) << path << " " << name;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still exists.
    return lstat(path.c_str(), &st) == 0;
  }
  // Names in a folder that start with the partial-copy prefix.
  static int Strays(const std::string& dir) {
    // Tells 0 for none and 1 for one or more, subfolders included. The quotes around dir mean its
    // path must hold no single quote.
    return std::system(("test -z \"$(find '" + dir + "' -name '.kestrum-part-*')\"").c_str()) == 0 ? 0 : 1;
  }
  // Here volume is an index into conf.volumes, while Serve takes a volume's reference number:
  // "Shut" is index 1.
  uint32_t IdOf(const std::string& rel, size_t volume = 0) {
    MacFolder f(conf.volumes[volume].folder, conf.volumes[volume].state, conf.volumes[volume].name, TransferKeep);
    uint32_t id = 0;
    EXPECT_EQ(f.IdOf(rel, &id), 0) << rel;
    return id;
  }

  Served Serve(const std::string& service, uint32_t command, const std::string& frames, uint32_t reference = 0) {
    // Reference 0 stands for "Disk", so a test cannot send a zero reference through Serve.
    MemChannel ch(Open(service) + Cmd(command, Block(reference ? reference : conf.volumes[0].number)) + frames);
    MacServe(ch, conf, TransferKeep);
    Served r;
    for (const Out& o : Parse(ch.out)) {
      if (o.kind == Out::Answer) EXPECT_EQ(o.result, 0);
      else if (o.frame == 3 || o.frame == 4) r.frames.push_back(o);
      else if (o.frame == 7) r.exit = o.result;
    }
    return r;
  }

  std::string base, root;
  MacConfig conf;
};

}  // namespace macclient_test
