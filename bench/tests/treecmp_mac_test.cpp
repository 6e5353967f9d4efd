// treecmp --mac: a Mac folder against its restore. An exact copy with the
// names the Mac cannot hold in their long form passes; each change a restore
// must not make gives its line, and what the Mac does not keep gives none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/treecmp.h"

namespace {

// Truncating an existing file keeps its mode and extended attributes, so rewriting doc leaves its
// resource fork and Finder information alone. A failed ASSERT returns from this helper only; the
// caller goes on.
void Write(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(close(fd), 0);
}
// With flags 0 the attribute is created or replaced, whichever applies.
void Set(const std::string& path, const char* name, const std::string& v) {
  ASSERT_EQ(lsetxattr(path.c_str(), name, v.data(), v.size(), 0), 0) << path << " " << name;
}
// A missing attribute and one longer than 256 bytes both come back empty, so a caller that indexes
// the result needs the attribute to be there.
std::string Get(const std::string& path, const char* name) {
  std::string v(256, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, v.data(), v.size());
  return n < 0 ? std::string() : v.substr(0, size_t(n));
}
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
void Mtime(const std::string& path, time_t s, long ns) {
  // UTIME_OMIT leaves the access time as it is.
  const timespec t[2] = {{0, UTIME_OMIT}, {s, ns}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// "AFP", version, id, 0, type 'TEXT', creator 'ttxt', flags 0x0100, location
// (16, 32), folder word 0, extended information, zeros.
std::string Info(uint32_t id) {
  // The lengths are given because the literals hold zero bytes. The record comes to 60 bytes: id
  // at 8, type at 16, creator at 20, flags at 24 and 25, location from 26 to 29. The cases below
  // change single bytes by these offsets.
  std::string s("AFP\0\0\0\1\0", 8);
  // The id is written with its high byte first: 16 becomes 00 00 00 10.
  s += std::string{char(id >> 24), char(id >> 16), char(id >> 8), char(id)} + std::string(4, '\0');
  s += "TEXTttxt" + std::string("\x01\x00\x00\x10\x00\x20\x00\x00", 8);
  s += std::string(9, '\0') + "\x44" + std::string(6, '\0') + std::string(12, '\0');
  return s;
}

// SetUp builds the original tree a under a temporary base. A test takes copies of it with Copy,
// changes them, and checks them with Compare, where a is always side A.
class TreecmpMac : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/treecmpmac-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    a = base + "/a";
    Shell("mkdir -p '" + a + "/sub'");
    Write(a + "/doc", "hello");
    Set(a + "/doc", "user.AFP_Resource", "rsrc");
    Set(a + "/doc", "user.AFP_AfpInfo", Info(16));
    // The value is three 32-bit words, high byte first: created, backup date, locked. 0xb0000001
    // is the 2952790017 that the "created" line prints.
    Set(a + "/doc", "user.kestrum.mac", std::string("\xb0\0\0\1\xb0\0\0\2\0\0\0\0", 12));
    Write(a + "/sub/inner", "x");
    // This name is 40 bytes long; Copy turns it into 22 y's, "#1A" and the extension, 29 in all.
    Write(a + "/" + std::string(36, 'y') + ".txt", "long");
    Write(a + "/\xce\xbb.txt", "lambda");
    Shell("mkdir -p '" + a + "/" + std::string(40, 'f') + "'");
    Write(a + "/" + std::string(40, 'f') + "/in", "in a long folder");
    // Writing and setting up leave current times, so the fixed ones are set last.
    Mtime(a + "/doc", 1500000000, 0);
    Mtime(a + "/sub/inner", 1400000000, 0);
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  // A copy as the Mac restores it: long names in their long form.
  std::string Copy(const std::string& name) {
    const std::string b = base + "/" + name;
    // cp -a keeps attributes, modes and times, so what a case changes is all that differs besides
    // the renames.
    Shell("cp -a '" + a + "' '" + b + "'");
    // The file inside the long folder keeps its own name, so it is matched only if the comparer
    // pairs the renamed folder as well.
    Shell("cd '" + b + "' && mv " + std::string(36, 'y') + ".txt " + std::string(22, 'y') + "#1A.txt && mv " +
          "\xce\xbb.txt _#13.txt && mv " + std::string(40, 'f') + " " + std::string(25, 'f') + "#1F");
    return b;
  }

  std::vector<std::string> Compare(const std::string& b, const bench::CompareOptions& o) {
    std::vector<std::string> lines;
    std::string what;
    EXPECT_NE(bench::CompareTrees(a, b, o, &lines, &what), 2) << what;
    return lines;
  }

  std::string base, a;
};

TEST_F(TreecmpMac, EachChangeGivesItsLine) {
  // Three strengths of comparison: mac alone passes over mode, client also reports mode, creation
  // date and lock, and loose is mac without the location and without flag bits 0 and 8.
  bench::CompareOptions mac;
  mac.mac = true;
  bench::CompareOptions client = mac;
  client.macClient = true;
  bench::CompareOptions loose = mac;
  loose.macNoLocation = loose.macNoFlagBits = true;
  // Makes a change that overwrites one byte of doc's Finder record; offset 27, for example, turns
  // the location's 16 into 17.
  auto info = [](size_t at, char byte) {
    return [at, byte](const std::string& b) {
      std::string s = Get(b + "/doc", "user.AFP_AfpInfo");
      s[at] = byte;
      Set(b + "/doc", "user.AFP_AfpInfo", s);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const bench::CompareOptions* options;
    // The whole list must match in order, so an empty one demands that no line appears.
    std::vector<std::string> lines;
  } cases[] = {
      {"a copy", [](const std::string&) {}, &client, {}},
      {"data", [](const std::string& b) { Write(b + "/doc", "jello"); Mtime(b + "/doc", 1500000000, 0); }, &mac,
       {"data doc: contents differ"}},
      {"size", [](const std::string& b) { Write(b + "/sub/inner", "xy"); Mtime(b + "/sub/inner", 1400000000, 0); }, &mac, {"size sub/inner: 1 in A, 2 in B"}},
      {"resource fork", [](const std::string& b) { Set(b + "/doc", "user.AFP_Resource", "rsrX"); }, &mac,
       {"rsrc doc: resource forks differ"}},
      {"no resource fork", [](const std::string& b) { removexattr((b + "/doc").c_str(), "user.AFP_Resource"); },
       &mac, {"rsrc doc: resource forks differ"}},
      {"type", info(16, 'X'), &mac, {"finder doc: Finder information differs"}},
      {"the id", info(9, 0x7F), &mac, {}},
      {"location", info(27, 0x11), &mac, {"finder doc: Finder information differs"}},
      {"location left out", info(27, 0x11), &loose, {}},
      {"flag bit 8", info(24, 0x00), &mac, {"finder doc: Finder information differs"}},
      {"flag bits 0 and 8 left out", info(25, 0x01), &loose, {}},
      {"flag bit 1", info(25, 0x02), &loose, {"finder doc: Finder information differs"}},
      {"mtime", [](const std::string& b) { Mtime(b + "/doc", 1500000001, 0); }, &mac,
       {"mtime doc: 1500000000 in A, 1500000001 in B"}},
      {"a part of a second", [](const std::string& b) { Mtime(b + "/doc", 1500000000, 500000000); }, &mac, {}},
      {"mode", [](const std::string& b) { chmod((b + "/doc").c_str(), 0600); }, &mac, {}},
      {"mode on the client", [](const std::string& b) { chmod((b + "/doc").c_str(), 0600); }, &client,
       {"mode doc: 0644 in A, 0600 in B"}},
      {"created", [](const std::string& b) {
         // Only the first word moves, from ...01 to ...03.
         Set(b + "/doc", "user.kestrum.mac", std::string("\xb0\0\0\3\xb0\0\0\2\0\0\0\0", 12));
       }, &client, {"created doc: 2952790017 in A, 2952790019 in B"}},
      {"backup date", [](const std::string& b) {
         // The second word changes here, and it must give no line even with the client options.
         Set(b + "/doc", "user.kestrum.mac", std::string("\xb0\0\0\1\xb0\0\0\7\0\0\0\0", 12));
       }, &client, {}},
      {"locked", [](const std::string& b) {
         Set(b + "/doc", "user.kestrum.mac", std::string("\xb0\0\0\1\xb0\0\0\2\0\0\0\1", 12));
       }, &client, {"locked doc: 0 in A, 1 in B"}},
      {"other attributes", [](const std::string& b) { Set(b + "/doc", "user.other", "x"); }, &client, {}},
      {"extra", [](const std::string& b) { Write(b + "/sub/more", ""); }, &mac, {"extra sub/more"}},
      {"missing", [](const std::string& b) { unlink((b + "/sub/inner").c_str()); }, &mac, {"missing sub/inner"}},
      {"a long form of another extension", [](const std::string& b) {
         // The number still fits, but the extension does not, so the two names are not paired and
         // show as one missing and one extra.
         Shell("cd '" + b + "' && mv _#13.txt _#13.doc");
       }, &mac, {"missing \xce\xbb.txt", "extra _#13.doc"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case keeps earlier changes out of later ones.
    const std::string b = Copy("b" + std::to_string(n++));
    c.change(b);
    // The folder's time moves with its entries; the tops are left out.
    bench::CompareOptions o = *c.options;
    // The renames in Copy move the top folder's time in every copy, which would add a line to each
    // case.
    o.ignore.insert("top");
    // Adding or removing an entry moves the time of sub, so both sides are set to 0 after the
    // change and before the comparison.
    Mtime(b + "/sub", 0, 0);
    Mtime(a + "/sub", 0, 0);
    EXPECT_EQ(Compare(b, o), c.lines);
  }
}

TEST_F(TreecmpMac, AbsentFinderInformationIsAllZero) {
  const std::string b = Copy("b");
  // The file is written on both sides after the copy, and its times are then made equal, so that
  // the attribute below is the one difference.
  Write(a + "/plain", "p");
  Write(b + "/plain", "p");
  Mtime(a + "/plain", 1, 0);
  Mtime(b + "/plain", 1, 0);
  // These 60 bytes are zero after the header except for the id, 0x22. Side A has no attribute at
  // all and must still count as equal, since the id is not compared.
  Set(b + "/plain", "user.AFP_AfpInfo", std::string("AFP\0\0\0\1\0\0\0\0\x22", 12) + std::string(48, '\0'));
  bench::CompareOptions o;
  o.mac = true;
  o.ignore.insert("top");
  EXPECT_EQ(Compare(b, o), std::vector<std::string>{});
}

}  // namespace
