// The link's records against hand-built bytes; keys and pins in a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clientd/framecut.h"
#include "clientd/link.h"
#include "clientd/openrec.h"
#include "courier/tests/pipedriver.h"

namespace {

using courier_test::TempFolder;

std::string bytesOf(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// "70 4F 73 4B ..." as bytes.
std::string hex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const std::string kOpenFixture = hex(
    "70 4F 73 4B  01 00 00 00  01 00 00 00  63 63 41 56"  // 'KsOp', 1, transaction, 'VAcc'
    "00 00 00 00  00 00 00 00"                            // argument 0
    "63 6C 69 65 6E 74 64 00  00 00 00 00 00 00 00 00"    // "clientd"
    "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00");

TEST(OpenRecord, WritesAndReadsTheFixture) {
  ClOpenRecord rec;
  rec.kind = kClOpenTransaction;
  rec.command = "VAcc"_fc;
  rec.service = "clientd";
  uint8_t out[kClOpenSize];
  ASSERT_TRUE(ClPutOpen(rec, out));
  EXPECT_EQ(bytesOf(out, sizeof out), kOpenFixture);
  ClOpenRecord back;
  ASSERT_EQ(ClGetOpen(reinterpret_cast<const uint8_t*>(kOpenFixture.data()), &back), 0);
  EXPECT_EQ(back.kind, kClOpenTransaction);
  EXPECT_EQ(back.command, "VAcc"_fc);
  EXPECT_EQ(back.argument, 0);
  EXPECT_EQ(back.service, "clientd");
}

TEST(OpenRecord, CallCarriesItsArgument) {
  ClOpenRecord rec;
  rec.kind = kClOpenCall;
  rec.command = "nCSy"_fc;
  rec.argument = 0x0102030405060708;
  uint8_t out[kClOpenSize];
  ASSERT_TRUE(ClPutOpen(rec, out));
  EXPECT_EQ(bytesOf(out, 24), hex("70 4F 73 4B 01 00 00 00 02 00 00 00 79 53 43 6E 08 07 06 05 04 03 02 01"));
  EXPECT_EQ(bytesOf(out + 24, 32), std::string(32, '\0'));
}

TEST(OpenRecord, RefusesRecordsOfAnotherForm) {
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  } cases[] = {
      {"magic", 0, hex("70 4F 73 4C")},
      {"version", 4, hex("02 00 00 00")},
      {"kind 0", 8, hex("00 00 00 00")},
      {"kind 3", 8, hex("03 00 00 00")},
      {"name without its zero", 24, std::string(32, 'a')},
      {"byte after the name's end", 40, "x"},
      {"control byte in the name", 26, "\x01"},
      {"byte above ASCII", 26, "\xC3"},
      {"space in the name", 26, " "},
  };
  for (const Case& c : cases) {
    std::string rec = kOpenFixture;
    rec.replace(c.at, c.bytes.size(), c.bytes);
    ClOpenRecord back;
    EXPECT_EQ(ClGetOpen(reinterpret_cast<const uint8_t*>(rec.data()), &back), kClProtocol) << c.what;
  }
  ClOpenRecord tooLong;
  tooLong.kind = kClOpenTransaction;
  tooLong.service = std::string(32, 's');
  uint8_t out[kClOpenSize];
  EXPECT_FALSE(ClPutOpen(tooLong, out));
  tooLong.service = std::string(31, 's');
  EXPECT_TRUE(ClPutOpen(tooLong, out));
}

TEST(Answer, WritesAndReadsTheFixture) {
  ClStatus s;
  s.platform = "nWin"_fc;
  s.flags = kClFlagReadOnly;
  for (int i = 0; i < 16; ++i) s.identity[i] = uint8_t(0xA0 + i);
  s.name = u"pc\u00e9";
  uint8_t out[kClAnswerSize];
  ClPutAnswer(-509, s, out);
  const std::string want = hex(
                               "6E 41 73 4B  03 FE FF FF  6E 69 57 6E  01 00 00 00"  // 'KsAn', -509, 'nWin', 1
                               "A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF"
                               "03 00 00 00  70 00 63 00 E9 00") +
                           std::string(128 - 6, '\0');
  EXPECT_EQ(bytesOf(out, sizeof out), want);
  int32_t result = 0;
  ClStatus back;
  ASSERT_EQ(ClGetAnswer(out, &result, &back), 0);
  EXPECT_EQ(result, -509);
  EXPECT_EQ(back.platform, "nWin"_fc);
  EXPECT_EQ(back.flags, uint32_t(kClFlagReadOnly));
  EXPECT_EQ(bytesOf(back.identity, 16), bytesOf(s.identity, 16));
  EXPECT_EQ(back.name, s.name);
}

TEST(Answer, CutsALongNameAndRefusesALongLength) {
  ClStatus s;
  s.name = std::u16string(100, u'n');
  uint8_t out[kClAnswerSize];
  ClPutAnswer(0, s, out);
  int32_t result = 1;
  ClStatus back;
  ASSERT_EQ(ClGetAnswer(out, &result, &back), 0);
  EXPECT_EQ(back.name, std::u16string(kClNameUnits, u'n'));
  out[32] = 65;
  EXPECT_EQ(ClGetAnswer(out, &result, &back), kClProtocol);
  out[32] = 0xFF, out[35] = 0xFF;
  EXPECT_EQ(ClGetAnswer(out, &result, &back), kClProtocol);
  out[32] = 0, out[35] = 0, out[0] = 0;
  EXPECT_EQ(ClGetAnswer(out, &result, &back), kClProtocol);
}

TEST(Hello, Fixture) {
  uint8_t out[kClHelloSize];
  ClPutHello(out);
  EXPECT_EQ(bytesOf(out, sizeof out), hex("69 48 73 4B 01 00 00 00"));
  EXPECT_TRUE(ClGetHello(out));
  out[4] = 2;
  EXPECT_FALSE(ClGetHello(out));
}

TEST(Keys, MadeOnceKeptPrivateAndStable) {
  TempFolder tmp;
  std::string why;
  ClKeys* keys = nullptr;
  ASSERT_EQ(ClKeysLoad(tmp.path(), &keys, &why), 0) << why;
  const std::string fp = ClKeysFingerprint(keys);
  ClKeysFree(keys);
  EXPECT_TRUE(ClFingerprintValid(fp, nullptr));
  EXPECT_EQ(fp.size(), 64u);
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/identity.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(ClKeysLoad(tmp.path(), &keys, &why), 0) << why;
  EXPECT_EQ(ClKeysFingerprint(keys), fp);
  ClKeysFree(keys);
  // Another folder, another key.
  TempFolder other;
  ASSERT_EQ(ClKeysLoad(other.path(), &keys, &why), 0) << why;
  EXPECT_NE(ClKeysFingerprint(keys), fp);
  ClKeysFree(keys);
}

TEST(Keys, RefusesAReadableOrDamagedFile) {
  TempFolder tmp;
  std::string why;
  ClKeys* keys = nullptr;
  ASSERT_EQ(ClKeysLoad(tmp.path(), &keys, &why), 0);
  ClKeysFree(keys);
  const std::string file = tmp.path() + "/identity.pem";
  chmod(file.c_str(), 0640);
  EXPECT_EQ(ClKeysLoad(tmp.path(), &keys, &why), kClKeyFiles);
  EXPECT_EQ(keys, nullptr);
  EXPECT_NE(why.find("group or others"), std::string::npos) << why;
  chmod(file.c_str(), 0600);
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", f);
  std::fclose(f);
  EXPECT_EQ(ClKeysLoad(tmp.path(), &keys, &why), kClKeyFiles);
  EXPECT_EQ(why.find("AAAA"), std::string::npos);
}

// Frames of 0, 1, 15, 16 and 20,000 body bytes in one stream, passed in pieces
// of every size from 1 to past the whole: the cut stands between two frames
// exactly at each frame's end, and the part's end is the header's or the body's.
TEST(FrameCut, KnowsEachFramesEndInPiecesOfAnySize) {
  std::string stream;
  std::vector<size_t> ends;
  for (uint32_t body : {0u, 1u, 15u, 16u, 20000u, 0u}) {
    stream += courier_test::FrameBytes(3, "Abcd"_fc, std::string(body, char('a' + body % 26)));
    ends.push_back(stream.size());
  }
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(16), size_t(17), size_t(4096), stream.size() + 1}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ClFrameCut cut;
    EXPECT_TRUE(cut.AtBoundary());
    EXPECT_EQ(cut.ToPartEnd(), 0u);
    size_t at = 0, frame = 0, frameStart = 0;
    while (at < stream.size()) {
      const size_t n = std::min(piece, stream.size() - at);
      cut.Pass(reinterpret_cast<const uint8_t*>(stream.data() + at), n);
      at += n;
      while (frame < ends.size() && ends[frame] < at) frameStart = ends[frame++];
      const bool atEnd = frame < ends.size() && ends[frame] == at;
      EXPECT_EQ(cut.AtBoundary(), atEnd) << "at " << at;
      if (atEnd) continue;
      const size_t inFrame = at - frameStart;
      const size_t expected = inFrame < 16 ? 16 - inFrame : ends[frame] - at;
      EXPECT_EQ(cut.ToPartEnd(), expected) << "at " << at;
    }
    EXPECT_TRUE(cut.AtBoundary());
  }
}

TEST(Pins, AddedOnceReadBackAndRefusedWhenMalformed) {
  TempFolder tmp;
  std::string why;
  std::vector<std::string> pins;
  EXPECT_EQ(ClPinsRead(tmp.path(), &pins, &why), 0);
  EXPECT_TRUE(pins.empty());
  const std::string fp(64, 'A'), low(64, 'a');
  EXPECT_EQ(ClPinsAdd(tmp.path(), "12ab", &why), kClBadParam);
  EXPECT_EQ(ClPinsAdd(tmp.path(), fp, &why), 0);
  EXPECT_EQ(ClPinsAdd(tmp.path(), low, &why), 0);
  ASSERT_EQ(ClPinsRead(tmp.path(), &pins, &why), 0);
  EXPECT_EQ(pins, std::vector<std::string>{low});
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/pins").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = std::fopen((tmp.path() + "/pins").c_str(), "a");
  std::fputs("# a comment\n\n", f);
  std::fputs(("  " + std::string(64, 'b') + "  \r\nnot a pin\n").c_str(), f);
  std::fclose(f);
  EXPECT_EQ(ClPinsRead(tmp.path(), &pins, &why), kClKeyFiles);
  EXPECT_TRUE(pins.empty());
  EXPECT_NE(why.find("line 5"), std::string::npos) << why;
}

}  // namespace
