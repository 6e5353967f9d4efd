// Files read into and written from their stored backup stream.
#include "hostio/backupio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostio/encrypt.h"
#include "hostio/fileloc.h"
#include "bytediff.h"
#include "hostio/internal.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

using Bytes = std::vector<unsigned char>;

TPCFileLoc Loc(const std::u16string& path) {
  TPCFileLoc f;
  TPCString p(path.c_str());
  f.SetPath(&p);
  return f;
}

// The stored stream of a 10-byte file "0123456789" read as plain data, by hand.
const Bytes kPlainFixture = [] {
  Bytes b = {
      0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01,  // 'dsi.', 256, 256
      0x00, 0x00, 0x00, 0x00,                          // flags
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // reserved (28)
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        //
      0x01, 0x00, 0x00, 0x00,                          // id 1: data
      0x00, 0x00, 0x00, 0x00,                          // attributes
      0x0A, 0, 0, 0, 0, 0, 0, 0,                       // size 10
      0x00, 0x00, 0x00, 0x00,                          // no name
      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
      0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01,  // end record
      0x01, 0x00, 0x00, 0x00};                         // flags 1
  b.resize(b.size() + 48, 0);
  return b;
}();

// One file read through TPCFile::BackupRead.
struct Reader {
  TPCFile file;
  StreamParseData parser;
  BackupReadData read;
  Bytes buffer;
  int openResult;

  Reader(const std::u16string& path, int choice, int filter, unsigned bufferSize = 4096)
      : buffer(bufferSize) {
    TPCFileLoc loc = Loc(path);
    file.Set(&loc);
    read.DoneFile();
    read.buffer = buffer.data();
    read.bufferSize = bufferSize;
    read.choice = choice;
    read.filter = uint32_t(filter);
    openResult = file.BackupReadOpen(0x171);
    parser.Reset();
  }
  ~Reader() { EXPECT_EQ(file.BackupReadClose(nullptr), 0); }

  // One call with room bytes of output, appended to out.
  int Call(unsigned room, Bytes* out) {
    Bytes o(room);
    read.output = o.data();
    read.outputRoom = room;
    int rc = file.BackupRead(&read, &parser);
    EXPECT_EQ(read.output - o.data(), ptrdiff_t(read.deliveredThisCall));
    out->insert(out->end(), o.begin(), o.begin() + read.deliveredThisCall);
    return rc;
  }
  // Calls until one delivers nothing. check runs after each call.
  template <class F>
  Bytes Rest(unsigned room, F check) {
    Bytes out;
    for (int guard = 0; guard < 100000; ++guard) {
      EXPECT_EQ(Call(room, &out), 0);
      check();
      if (read.deliveredThisCall == 0) break;
    }
    return out;
  }
  Bytes Rest(unsigned room) {
    return Rest(room, [] {});
  }
};

// One stored record, taken apart.
struct Rec {
  uint32_t flags, id, attributes;
  std::u16string name;
  Bytes head, data;
};
std::vector<Rec> Walk(const Bytes& s) {
  std::vector<Rec> out;
  size_t at = 0;
  while (at + kRecordHeaderSize <= s.size()) {
    const unsigned char* r = &s[at];
    Rec x{RecordFlags(r), RecordStreamId(r), RecordAttributes(r), {}, {}, {}};
    size_t names = RecordNameSize(r), size = size_t(RecordSize(r));
    if (at + kRecordHeaderSize + names + size > s.size()) break;
    for (size_t i = 0; i < names; i += 2) x.name += char16_t(GetLE16(r + kRecordHeaderSize + i));
    x.head.assign(r, r + kRecordHeaderSize);
    x.data.assign(r + kRecordHeaderSize + names, r + kRecordHeaderSize + names + size);
    out.push_back(x);
    at += kRecordHeaderSize + names + size;
  }
  EXPECT_EQ(at, s.size()) << "stream does not end on a record";
  return out;
}
// "id name" of each record, "end" for the end record.
std::vector<std::string> Kinds(const std::vector<Rec>& recs) {
  std::vector<std::string> out;
  for (auto& r : recs) {
    if (r.flags & kRecordEnd) {
      out.push_back("end");
      continue;
    }
    std::string n;
    for (char16_t c : r.name) n += char(c);
    out.push_back(std::to_string(r.id) + (n.empty() ? "" : " " + n));
  }
  return out;
}

// Writes stream into path in pieces of piece bytes through a buffer of bufferSize.
int WriteStream(const std::u16string& path, const Bytes& stream, int choice, int existing,
                unsigned piece = 4096, unsigned bufferSize = 4096) {
  TPCFile f;
  TPCFileLoc loc = Loc(path);
  f.Set(&loc);
  void* handle = nullptr;
  int rc = f.BackupWriteOpen(0x3 | 0x4 | 0x8 | 0x80 | 0x200, existing, &handle);
  if (rc) return rc;
  EXPECT_EQ(handle, f.Handle());
  StreamParseData p;
  BackupWriteData w;
  Bytes buffer(bufferSize);
  w.buffer = buffer.data(), w.bufferSize = bufferSize, w.choice = choice;
  size_t at = 0;
  while (at < stream.size() && rc == 0) {
    w.input = stream.data() + at;
    w.inputLength = unsigned(std::min<size_t>(piece, stream.size() - at));
    unsigned taken = 0;
    rc = f.BackupWrite(&w, &p, &taken);
    EXPECT_EQ(taken, w.takenThisCall);
    at += taken;
    if (rc == 0 && taken == 0) rc = -99;
  }
  EXPECT_EQ(rc != 0 || w.endReached, true) << "no end record seen";
  int closed = f.BackupWriteClose(nullptr);
  return rc ? rc : closed;
}

std::u16string Win(const std::string& rel) {
  std::u16string p = u"T:";
  for (char c : "/" + rel) p += c == '/' ? u'\\' : char16_t(c);
  return p;
}

// The user attributes of a path, by name.
std::vector<std::pair<std::string, std::string>> UserAttrs(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  char names[4096];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += ssize_t(strlen(names + i)) + 1) {
    std::string name = names + i;
    if (name.rfind("user.", 0) != 0 || name.rfind("user.kestrum.", 0) == 0) continue;
    char value[4096];
    ssize_t m = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out.emplace_back(name, std::string(value, size_t(std::max<ssize_t>(m, 0))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

using BackupIoTest = VolumeTest;

// The plain path: 95/98 whatever the choice, NT for the data-only choice.
TEST_F(BackupIoTest, PlainPathDeliversTheStoredStreamInPiecesAndRestarts) {
  Put("f", "0123456789");
  struct {
    bool nt;
    int choice;
    unsigned bufferSize;
  } cases[] = {{false, 0, 4096}, {false, 1, 20}, {true, -3, 4096}, {true, -3, 23}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nt " << c.nt << " choice " << c.choice << " buffer "
                                    << c.bufferSize);
    SetNT(c.nt);
    Reader rd(u"T:\\f", c.choice, 0, c.bufferSize);
    ASSERT_EQ(rd.openResult, 0);
    Bytes out;
    ASSERT_EQ(rd.Call(100, &out), 0);
    EXPECT_EQ(rd.read.deliveredThisCall, 100u);
    ASSERT_EQ(rd.Call(100, &out), 0);
    EXPECT_EQ(rd.read.deliveredThisCall, 30u);
    ASSERT_EQ(rd.Call(100, &out), 0);
    EXPECT_EQ(rd.read.deliveredThisCall, 0u);
    EXPECT_EQ(out, kPlainFixture);

    // A restart at an earlier point delivers the same bytes from there on.
    for (uint64_t at : {1u, 25u, 65u, 129u}) {
      rd.read.restartAt = at;
      EXPECT_EQ(rd.Rest(7), Bytes(kPlainFixture.begin() + long(at), kPlainFixture.end())) << at;
    }
    // A restart at the point reached goes straight on.
    Reader half(u"T:\\f", c.choice, 0, c.bufferSize);
    Bytes first;
    ASSERT_EQ(half.Call(64, &first), 0);
    half.read.restartAt = 64;
    EXPECT_EQ(half.Rest(100), Bytes(kPlainFixture.begin() + 64, kPlainFixture.end()));
    // A fresh read resumed at a point.
    Reader resumed(u"T:\\f", c.choice, 0, c.bufferSize);
    resumed.read.restartAt = 70;
    EXPECT_EQ(resumed.Rest(100), Bytes(kPlainFixture.begin() + 70, kPlainFixture.end()));
  }
}

// The plain path delivers the size its made-up header declared, and no
// invented bytes: a file that shrank meanwhile fails with a read fault. Other
// choices leave the data out.
TEST_F(BackupIoTest, PlainPathKeepsItsDeclaredSize) {
  SetNT(false);
  Bytes endOnly(kPlainFixture.end() - 60, kPlainFixture.end());
  struct {
    int choice;
    std::string change;  // what the file becomes after the first piece
    Bytes want;          // delivered in all
    int result;          // of the call that meets the change
  } cases[] = {
      {0, "", kPlainFixture, 0},
      {0, "0123456789ABCDEF", kPlainFixture, 0},  // grown: the rest is not read
      {0, "0123", Bytes(kPlainFixture.begin(), kPlainFixture.begin() + 64), -1107},  // shrunk
      {-1, "", endOnly, 0},
      {-2, "", kPlainFixture, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "choice " << c.choice << " change " << c.change);
    ScopedLogSink sink;
    Put("f", "0123456789");
    Reader rd(u"T:\\f", c.choice, 0, 23);
    ASSERT_EQ(rd.openResult, 0);
    Bytes out;
    ASSERT_EQ(rd.Call(1, &out), 0);
    if (!c.change.empty()) Put("f", c.change);
    int rc = 0;
    for (int guard = 0; guard < 1000 && rc == 0; ++guard) {
      rc = rd.Call(1000, &out);
      if (rd.read.deliveredThisCall == 0) break;
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(out, c.want);
    if (c.result) {
      EXPECT_EQ(rd.Call(1000, &out), c.result);  // and stays failed
      bool logged = false;
      const std::string kLine = "can't read data, file shorter than its stream header, T:\\f";
      for (auto& l : logsink::Lines()) logged |= l.text.rfind(kLine, 0) == 0;
      EXPECT_TRUE(logged);
    }
  }
}

TEST_F(BackupIoTest, OpenFailuresAreMappedAndLogged) {
  ScopedLogSink sink;
  TPCFile f;
  TPCFileLoc loc = Loc(u"T:\\missing");
  f.Set(&loc);
  EXPECT_LT(f.BackupReadOpen(0x1), 0);
  EXPECT_EQ(f.BackupIsOpen(nullptr), 0);
  bool logged = false;
  for (auto& l : logsink::Lines())
    logged |= l.text.rfind("TPCFile::BackupReadOpen: UCreateFile failed, T:\\missing", 0) == 0;
  EXPECT_TRUE(logged);
  Put("there", "x");
  loc = Loc(u"T:\\there");
  f.Set(&loc);
  void* handle = &f;
  EXPECT_LT(f.BackupWriteOpen(0x3, 0, &handle), 0);  // exists: not created anew
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(f.BackupWriteOpen(0x3, 1, &handle), 0);
  EXPECT_EQ(f.BackupIsOpen(nullptr), 1);
  EXPECT_EQ(f.BackupWriteClose(nullptr), 0);
  EXPECT_EQ(f.BackupIsOpen(nullptr), 0);
  EXPECT_EQ(Get("there"), "x");
}

// A file with data, named streams (one empty, two Mac forks), a security
// record and, through a second link, an object id.
class BackupChoiceTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    for (int i = 0; i < 3000; ++i) data_.push_back(char('a' + i % 26));
    Put("f", data_);
    std::string f = vol_ + "/f";
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.s", std::string(500, 'S').data(), 500, 0), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.e", "", 0, 0), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.AFP_AfpInfo", "INFOINFO", 8, 0), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.AFP_Resource", "rsrc", 4, 0), 0);
    ASSERT_EQ(link(f.c_str(), (vol_ + "/g").c_str()), 0);
  }
  std::string data_;
};

TEST_F(BackupChoiceTest, ChoicesDeliverTheirStreamsAndRestart) {
  const std::string kInfo = "4 :AFP_AfpInfo:$DATA", kRsrc = "4 :AFP_Resource:$DATA";
  struct {
    int choice, filter;
    std::vector<std::string> want;
  } cases[] = {
      {1, 0, {"3", "1", kInfo, kRsrc, "4 :e:$DATA", "4 :s:$DATA", "7", "end"}},
      {0, 0, {"1", kInfo, kRsrc, "4 :e:$DATA", "4 :s:$DATA", "7", "end"}},
      {-1, 0, {"3", kInfo, "end"}},
      {-2, 0, {"1", kInfo, kRsrc, "end"}},
      {-3, 0, {"1", "end"}},
      // Volatile streams left out: the empty one, the Finder information, the object id.
      {1, 1, {"3", "1", kRsrc, "4 :s:$DATA", "end"}},
      {-1, 1, {"3", "end"}},
      {-3, 1, {"1", "end"}},
  };
  Bytes security;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "choice " << c.choice << " filter " << c.filter);
    // Small output and buffer: stops everywhere, unchosen data skipped in the file.
    ScopedLogSink sink;
    Reader rd(u"T:\\f", c.choice, c.filter, 64);
    ASSERT_EQ(rd.openResult, 0);
    int checked = 0;
    Bytes all = rd.Rest(29, [&] {
      // What the read delivered is what FixOffset counts up to the parser's place.
      if (rd.parser.state == StreamParseData::kDeliverHeader) return;
      uint64_t off = rd.parser.position;
      rd.parser.FixOffset(&off, c.choice, c.filter);
      EXPECT_EQ(off, rd.read.delivered) << "at " << rd.parser.position;
      ++checked;
    });
    EXPECT_GT(checked, 2);
    if (c.choice == -1) {
      bool skipped = false;
      for (auto& l : logsink::Lines())
        skipped |= l.text.rfind("TPCFile::BackupRead: resetting header off", 0) == 0;
      EXPECT_TRUE(skipped) << "the data was read, not skipped";
    }
    std::vector<Rec> recs = Walk(all);
    EXPECT_EQ(Kinds(recs), c.want);
    for (auto& r : recs) {
      if (r.id == 1) {
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), data_);
      }
      if (r.name == u":s:$DATA") {
        EXPECT_EQ(r.data, Bytes(500, 'S'));
      }
      if (r.id == 7) {
        EXPECT_EQ(r.data.size(), 64u);
      }
      if (r.id == 3 && !c.filter) {
        security = r.head;
        security.insert(security.end(), r.data.begin(), r.data.end());
      }
      if (r.id == 3 && c.filter) {
        // Byte 3 of the header and of the descriptor read as 0; the rest is unchanged.
        Bytes got = r.head;
        got.insert(got.end(), r.data.begin(), r.data.end());
        ASSERT_EQ(got.size(), security.size());
        Bytes want = security;
        want[3] = 0, want[kRecordHeaderSize + 3] = 0;
        EXPECT_EQ(got, want);
        EXPECT_NE(security[3], 0);
        EXPECT_NE(security[kRecordHeaderSize + 3], 0);
      }
    }
    // Restarts at earlier points give the same bytes from there on.
    for (uint64_t at : {uint64_t(7), uint64_t(all.size() / 2), uint64_t(all.size() - 5)}) {
      rd.read.restartAt = at;
      EXPECT_EQ(rd.Rest(1000), Bytes(all.begin() + long(at), all.end())) << at;
    }
  }
}

TEST_F(BackupIoTest, PlainWriteRestoresTheData) {
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Put("f", data);
  mode_t mask = umask(022);
  umask(mask);
  for (bool nt : {false, true}) {
    SCOPED_TRACE(nt ? "NT" : "95/98");
    SetNT(nt);
    int choice = nt ? -3 : 0;
    Reader rd(u"T:\\f", choice, 0);
    Bytes stream = rd.Rest(1000);
    ASSERT_EQ(WriteStream(u"T:\\g", stream, choice, 0, 7, 16), 0);
    EXPECT_EQ(Get("g"), data);
    struct stat st;
    ASSERT_EQ(stat((vol_ + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);  // complete: the usual mode
    // Over an existing longer file: nothing of its old bytes stays behind.
    Put("g", std::string(9000, 'Z'));
    ASSERT_EQ(WriteStream(u"T:\\g", stream, choice, 1, 7, 16), 0);
    EXPECT_EQ(Get("g").size(), data.size());
    EXPECT_TRUE(Get("g") == data);
    ASSERT_EQ(unlink((vol_ + "/g").c_str()), 0);
  }
}

TEST_F(BackupIoTest, UnnamedWriteReplacesTheFileOnlyWhenNamed) {
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Put("new", data);
  Put("old", "old bytes");
  Reader rd(u"T:\\new", -3, 0);
  Bytes stream = rd.Rest(1000);
  TPCFileLoc temp = Loc(u"T:\\.tmp"), old = Loc(u"T:\\old");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "closed unnamed");
    TPCFile f;
    f.Set(&temp);
    ASSERT_EQ(f.BackupWriteOpenUnnamed(0x3, nullptr), 0);
    StreamParseData p;
    BackupWriteData w;
    Bytes buffer(4096);
    w.buffer = buffer.data(), w.bufferSize = 4096, w.choice = -3;
    w.input = stream.data(), w.inputLength = unsigned(stream.size());
    unsigned taken = 0;
    ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0);
    ASSERT_TRUE(w.endReached);
    EXPECT_EQ(Get("old"), "old bytes");
    if (named) {
      ASSERT_EQ(f.NameInPlace(&old), 0);
    }
    EXPECT_EQ(f.BackupWriteClose(nullptr), 0);
    EXPECT_EQ(Get("old"), named ? data : "old bytes");
    EXPECT_FALSE(Exists(".tmp"));
  }
  // A read-only target is refused and kept.
  TPCFile f;
  f.Set(&temp);
  ASSERT_EQ(f.BackupWriteOpenUnnamed(0x3, nullptr), 0);
  ASSERT_EQ(chmod((vol_ + "/old").c_str(), 0444), 0);
  EXPECT_EQ(f.NameInPlace(&old), -1017);
  EXPECT_EQ(f.BackupWriteClose(nullptr), 0);
  EXPECT_EQ(Get("old"), data);
}

TEST_F(BackupIoTest, WriteRefusesWhatItCannotDo) {
  SetNT(false);
  Put("f", "0123456789");
  TPCFile f;
  TPCFileLoc loc = Loc(u"T:\\g");
  f.Set(&loc);
  ASSERT_EQ(f.BackupWriteOpen(0x3, 0, nullptr), 0);
  Bytes buffer(64);
  StreamParseData p;
  BackupWriteData w;
  w.buffer = buffer.data(), w.bufferSize = 64;
  unsigned taken = 9;

  // A restart point beyond what was parsed: nothing taken, nothing written.
  w.input = kPlainFixture.data(), w.inputLength = unsigned(kPlainFixture.size());
  w.restartAt = 5;
  EXPECT_EQ(f.BackupWrite(&w, &p, &taken), -1);
  EXPECT_EQ(taken, 0u);

  // A resend from an earlier point passes over what was written.
  w.restartAt = 0;
  w.input = kPlainFixture.data(), w.inputLength = 65;
  ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0);
  EXPECT_EQ(taken, 65u);
  w.restartAt = 62;
  w.input = kPlainFixture.data() + 62, w.inputLength = unsigned(kPlainFixture.size() - 62);
  ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0);
  EXPECT_EQ(taken, kPlainFixture.size() - 62);
  EXPECT_EQ(w.endReached, 1u);
  ASSERT_EQ(f.BackupWriteClose(nullptr), 0);
  EXPECT_EQ(Get("g"), "0123456789");

  // Raw encrypted data cannot be written here.
  Bytes raw(kRecordHeaderSize, 0);
  PutRecordTag(raw.data());
  PutLE32(&raw[8], kRecordRaw);
  PutLE64(&raw[48], 4);
  raw.insert(raw.end(), {1, 2, 3, 4});
  EXPECT_EQ(WriteStream(u"T:\\h", raw, 0, 0), kNotSupportedHere);
}

// A part of the security record the file system refuses fails the restore
// with its mapped code, the data restored all the same.
TEST_F(BackupIoTest, ARefusedAttributeFailsTheRestore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read and set trusted attributes";
  Put("f", "data");
  const std::string kStand = "trusted.xxxxxxxxxxx", kRefused = "security.capability";
  ASSERT_EQ(setxattr((vol_ + "/f").c_str(), kStand.c_str(), "x", 1, 0), 0);
  Reader rd(u"T:\\f", 1, 0);
  Bytes stream = rd.Rest(1000);
  // The kernel refuses a capability attribute of one byte.
  auto at = std::search(stream.begin(), stream.end(), kStand.begin(), kStand.end());
  ASSERT_NE(at, stream.end());
  std::copy(kRefused.begin(), kRefused.end(), at);
  ScopedLogSink sink;
  EXPECT_EQ(WriteStream(u"T:\\g", stream, 1, 0), -1012);
  EXPECT_EQ(Get("g"), "data");
  bool logged = false;
  for (auto& l : logsink::Lines())
    logged |= l.text.rfind("can't write data, BackupWrite failed", 0) == 0;
  EXPECT_TRUE(logged);
}

// A resend from an earlier point, given once and fed in pieces shorter than
// what was already written, passes over all of that before writing again.
TEST_F(BackupIoTest, ResendInSmallPiecesPassesOverAllThatWasWritten) {
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11 + i / 241);
  Put("f", data);
  for (bool nt : {false, true}) {
    SCOPED_TRACE(nt ? "NT" : "95/98");
    SetNT(nt);
    int choice = nt ? 1 : 0;
    Bytes stream;
    {
      Reader rd(u"T:\\f", choice, 0);
      stream = rd.Rest(1000);
    }
    TPCFile f;
    TPCFileLoc loc = Loc(u"T:\\g");
    f.Set(&loc);
    ASSERT_EQ(f.BackupWriteOpen(0x3 | 0x4 | 0x8 | 0x80 | 0x200, 0, nullptr), 0);
    StreamParseData p;
    BackupWriteData w;
    Bytes buffer(512);
    w.buffer = buffer.data(), w.bufferSize = 512, w.choice = choice;
    unsigned taken = 0;
    w.input = stream.data(), w.inputLength = 3000;
    ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0);
    ASSERT_EQ(taken, 3000u);
    size_t at = 1000;
    w.restartAt = at;
    while (at < stream.size()) {
      w.input = stream.data() + at;
      w.inputLength = unsigned(std::min<size_t>(700, stream.size() - at));
      ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0) << at;
      ASSERT_GT(taken, 0u);
      at += taken;
    }
    EXPECT_EQ(w.endReached, 1u);
    ASSERT_EQ(f.BackupWriteClose(nullptr), 0);
    EXPECT_EQ(Get("g"), data);
    ASSERT_EQ(unlink((vol_ + "/g").c_str()), 0);
  }
}

// A write the file takes only in part at the end of a call is not success.
TEST_F(BackupIoTest, ShortLastWriteIsAFailure) {
  SetNT(false);
  std::string data(300, 'w');
  Put("f", data);
  Bytes stream;
  {
    Reader rd(u"T:\\f", 0, 0);
    stream = rd.Rest(1000);
  }
  // The file size limit makes the write stop short, then fail.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit = {}, saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit.rlim_cur = 100, limit.rlim_max = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int rc = WriteStream(u"T:\\g", stream, 0, 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(Get("g").size(), 100u);
}

// ---- Encrypted files: the raw run first, then the other streams ----

TEST_F(BackupIoTest, EncryptedFileReadsRawThenRestartsAndWritesBack) {
  std::string data(70000 - 32, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 5 + i / 253);
  Put("e", data);
  ASSERT_EQ(setxattr((vol_ + "/e").c_str(), "user.s", "alt", 3, 0), 0);
  ASSERT_TRUE(EncryptFileW(u"T:\\e"));
  void* handler = nullptr;
  ASSERT_EQ(WinDiskBackupStart(&handler), 0);
  ASSERT_NE(handler, nullptr);

  const uint64_t kChunk = kRecordHeaderSize + kRawChunkSize, rawStored = 70000 + 3 * 60;
  Bytes all;
  {
    Reader rd(u"T:\\e", 1, 0, 5000);
    ASSERT_EQ(rd.openResult, 0);
    rd.read.handler = handler;
    rd.read.encrypted = 1;
    rd.read.win32Mode = 0;
    all = rd.Rest(3001);
    std::vector<Rec> recs = Walk(all);
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0].flags, kRecordRaw);
    EXPECT_EQ(recs[0].data.size(), kRawChunkSize);
    EXPECT_EQ(recs[2].flags, kRecordRaw);
    EXPECT_EQ(recs[2].data.size(), 70000u - 2 * kRawChunkSize);
    EXPECT_EQ(Kinds({recs.begin() + 3, recs.end()}),
              (std::vector<std::string>{"3", "4 :s:$DATA", "end"}));  // no data after raw
    EXPECT_EQ(rd.read.win32Mode, 1u);

    // Restarts inside the raw run, in its headers, and after it.
    for (uint64_t at : {uint64_t(100), kChunk + 30, kChunk + 70, rawStored, rawStored + 90}) {
      rd.read.restartAt = at;
      EXPECT_EQ(Diff(rd.Rest(4000), Bytes(all.begin() + long(at), all.end())), "") << at;
    }
    rd.file.BackupReadClose(handler);
  }

  // Written back: the raw run through the handler, the rest through BackupWrite.
  const Bytes& stream = all;
  {
    TPCFile f;
    TPCFileLoc loc = Loc(u"T:\\e2");
    f.Set(&loc);
    ASSERT_EQ(f.BackupWriteOpen(0x3 | 0x80 | 0x200, 0, nullptr), 0);
    StreamParseData p;
    BackupWriteData w;
    Bytes buffer(4096);
    w.handler = handler;
    w.buffer = buffer.data(), w.bufferSize = 4096, w.choice = 1;
    for (size_t done = 0; done < stream.size();) {
      w.input = stream.data() + done;
      w.inputLength = unsigned(std::min<size_t>(9000, stream.size() - done));
      unsigned taken = 0;
      ASSERT_EQ(f.BackupWrite(&w, &p, &taken), 0) << done;
      ASSERT_GT(taken, 0u);
      done += taken;
    }
    EXPECT_EQ(w.endReached, 1u);
    EXPECT_EQ(f.BackupWriteClose(handler), 0);
  }
  WinDiskBackupEnd(handler);
  EXPECT_EQ(Get("e2"), data);
  EXPECT_EQ(UserAttrs(vol_ + "/e2"), UserAttrs(vol_ + "/e"));
  DWORD attributes = GetFileAttributesW(u"T:\\e2");
  EXPECT_NE(attributes & FILE_ATTRIBUTE_ENCRYPTED, 0u);
}

// ---- Round trip of a folder tree ----

// An attribute's value, or "-" when the entry has none.
std::string Attr(const std::string& path, const char* name) {
  char value[4096];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "-" : std::string(value, size_t(n));
}

// A POSIX access ACL in the kernel's form: owner rw, user 1005 r, group r, mask r, other none.
std::string AccessAcl() {
  std::string a;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) a += char((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // version
  const uint32_t entries[][3] = {{1, 6, 0xFFFFFFFFu}, {2, 4, 1005}, {4, 4, 0xFFFFFFFFu},
                                 {0x10, 4, 0xFFFFFFFFu}, {0x20, 0, 0xFFFFFFFFu}};
  for (auto& e : entries) put(e[0], 2), put(e[1], 2), put(e[2], 4);
  return a;
}

TEST_F(BackupIoTest, FolderTreeRoundTripsWithTheFullChoice) {
  auto own = [&](const std::string& rel, mode_t mode, uid_t uid, gid_t gid) {
    std::string p = vol_ + "/" + rel;
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  std::string big(70000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 251);
  ASSERT_EQ(mkdir((vol_ + "/src").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((vol_ + "/src/sub").c_str(), 0700), 0);
  Put("src/a.txt", "alpha\n");
  Put("src/sub/b.bin", big);
  Put("src/sub/empty", "");
  {
    // One byte at 1 MiB of a 2 MiB file: the rest is holes.
    std::string p = vol_ + "/src/sparse";
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 1 << 20, SEEK_SET), 0);
    fputc('x', f);
    fclose(f);
    ASSERT_EQ(truncate(p.c_str(), 2 << 20), 0);
  }
  ASSERT_EQ(symlink("../a.txt", (vol_ + "/src/sub/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(setxattr((vol_ + "/src/a.txt").c_str(), "user.c", "cee", 3, 0), 0);
  ASSERT_EQ(setxattr((vol_ + "/src/a.txt").c_str(), "trusted.t", "tee", 3, 0), 0);
  ASSERT_EQ(setxattr((vol_ + "/src/sub").c_str(), "user.d", "dee", 3, 0), 0);
  const std::string acl = AccessAcl();
  bool acls = setxattr((vol_ + "/src/sub/b.bin").c_str(), "system.posix_acl_access", acl.data(),
                       acl.size(), 0) == 0;
  ASSERT_EQ(link((vol_ + "/src/a.txt").c_str(), (vol_ + "/src/sub/link").c_str()), 0);
  own("src/a.txt", 04755, 1001, 1002);  // setuid
  own("src/sub/b.bin", 0640, 1003, 1003);
  own("src/sub/empty", 0644, 0, 0);
  own("src/sparse", 0600, 1006, 1006);
  own("src/fifo", 0640, 1007, 1008);
  own("src/sub", 0555, 1004, 1005);  // read-only, with children
  own("src", 0750, 1001, 1002);
  struct stat sparse;
  ASSERT_EQ(stat((vol_ + "/src/sparse").c_str(), &sparse), 0);
  ASSERT_LT(sparse.st_blocks * 512, 1 << 20) << "the volume keeps no holes";
  ASSERT_EQ(mkdir((vol_ + "/dst").c_str(), 0755), 0);

  // As a restore goes: each folder before what it holds, all in one scope, so
  // a folder's own mode comes at the scope's end.
  const std::vector<std::pair<std::string, bool>> items = {
      {"", true},           {"sub", true},         {"a.txt", false},    {"sub/b.bin", false},
      {"sub/empty", false}, {"sub/link", false},   {"sub/ln", false},   {"fifo", false},
      {"sparse", false}};
  WinBackupLinkScopeBegin();
  for (auto& [rel, folder] : items) {
    SCOPED_TRACE(rel);
    std::string from = rel.empty() ? "src" : "src/" + rel, to = rel.empty() ? "dst" : "dst/" + rel;
    Bytes stream;
    {
      Reader rd(Win(from), 1, 0, 512);
      ASSERT_EQ(rd.openResult, 0);
      stream = rd.Rest(333);
    }
    std::vector<std::string> kinds = Kinds(Walk(stream));
    EXPECT_EQ(kinds.front(), "3");
    EXPECT_EQ(kinds.back(), "end");
    if (folder && !rel.empty()) {
      ASSERT_EQ(mkdir((vol_ + "/" + to).c_str(), 0700), 0);
    }
    EXPECT_EQ(WriteStream(Win(to), stream, 1, folder ? 1 : 0, 1000, 256), 0);
  }
  WinBackupLinkScopeEnd();

  for (auto& [rel, folder] : items) {
    SCOPED_TRACE(rel);
    std::string from = vol_ + "/src/" + rel, to = vol_ + "/dst/" + rel;
    struct stat a, b;
    ASSERT_EQ(lstat(from.c_str(), &a), 0);
    ASSERT_EQ(lstat(to.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_nlink, b.st_nlink);
    EXPECT_EQ(UserAttrs(from), UserAttrs(to));
    for (const char* name : {"trusted.t", "system.posix_acl_access"})
      EXPECT_EQ(Attr(from, name), Attr(to, name)) << name;
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(Get("src/" + rel), Get("dst/" + rel));
    }
    if (S_ISLNK(a.st_mode)) {
      char x[64] = {}, y[64] = {};
      EXPECT_EQ(readlink(from.c_str(), x, sizeof x), readlink(to.c_str(), y, sizeof y));
      EXPECT_STREQ(x, y);
    }
  }
  if (acls) {
    EXPECT_EQ(Attr(vol_ + "/dst/sub/b.bin", "system.posix_acl_access"), acl);
  }
  // The object id made the second link a link again; the holes came back.
  struct stat a, l, holes;
  ASSERT_EQ(stat((vol_ + "/dst/a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((vol_ + "/dst/sub/link").c_str(), &l), 0);
  EXPECT_EQ(a.st_ino, l.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  ASSERT_EQ(stat((vol_ + "/dst/sparse").c_str(), &holes), 0);
  EXPECT_LE(holes.st_blocks, sparse.st_blocks + 8);
}

}  // namespace
