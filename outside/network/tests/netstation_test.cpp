// The client station's record against a hand-built byte fixture, and the records
// refused on either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network/netstation.h"

namespace {

// Pins the byte form of a station record by running NetStationPut and NetStationGet against bytes
// built by hand. Sample() and Fixture() describe the same station, one as a struct and one as
// bytes, so a change to either must be matched in the other. The accepting tests compare whole
// records; the refusing ones spoil one copy per case and check that the output argument keeps its
// earlier content. Offsets used in the tests, such as 56 and 102, count into the Fixture() layout.
const char kFingerprint[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

NetStation Sample() {
  NetStation s;
  s.name = TString(u"pc");
  s.endpoint.address = "127.0.0.2";
  s.endpoint.port = 7070;
  s.endpoint.fingerprint = kFingerprint;
  for (int i = 0; i < 16; ++i) s.identity[i] = uint8_t(0xa0 + i);
  return s;
}

// Sample() as STATION.md lays it out.
std::vector<uint8_t> Fixture() {
  // Version 1 in byte 0, then the port at bytes 4 and 5, low byte first: 0x1b9e is 7070. Bytes 6
  // and 7 are padding and must be zero.
  std::vector<uint8_t> b = {1, 0, 0, 0, 0x9e, 0x1b, 0, 0};
  // The fingerprint is stored as 32 raw bytes at offsets 8 to 39, not as its 64 hex digits; the
  // identity follows at 40 to 55.
  for (int i = 0; i < 32; ++i) b.push_back(uint8_t(i));
  for (int i = 0; i < 16; ++i) b.push_back(uint8_t(0xa0 + i));
  const std::string address = "127.0.0.2";
  b.insert(b.end(), address.begin(), address.end());
  // Zero-fills the address field to its fixed 46 bytes: the size is 65 here, and 65 + 46 - 9 =
  // 102, where the name's length starts.
  b.resize(b.size() + 46 - address.size(), 0);
  // The length counts UTF-16 units, not bytes: 2 for "pc", which takes four bytes and ends the
  // record at 108.
  b.insert(b.end(), {2, 0, 'p', 0, 'c', 0});
  return b;
}

// Each direction is checked against the fixture on its own, since a round trip alone would pass if
// both made the same layout mistake.
TEST(NetStationRecord, IsWrittenAndReadAsTheFixture) {
  std::vector<uint8_t> got;
  ASSERT_TRUE(NetStationPut(Sample(), &got));
  EXPECT_EQ(got, Fixture());
  NetStation s;
  const std::vector<uint8_t> f = Fixture();
  ASSERT_TRUE(NetStationGet(f.data(), f.size(), &s));
  EXPECT_EQ(s.name, TString(u"pc"));
  EXPECT_EQ(s.endpoint.address, "127.0.0.2");
  EXPECT_EQ(s.endpoint.port, 7070);
  EXPECT_EQ(s.endpoint.fingerprint, kFingerprint);
  EXPECT_EQ(std::memcmp(s.identity, Sample().identity, 16), 0);
}

TEST(NetStationRecord, AnIPv6AddressAndTheLongestNameRoundTrip) {
  NetStation s = Sample();
  s.endpoint.address = "fe80::1:2:3:4";
  // U+00E9 is one UTF-16 unit, so the size check below holds at two bytes per character.
  s.name = TString(std::u16string(kNetStationNameMax, u'\u00e9'));
  std::vector<uint8_t> rec;
  ASSERT_TRUE(NetStationPut(s, &rec));
  EXPECT_EQ(rec.size(), size_t(kNetStationFixed + 2 * kNetStationNameMax));
  NetStation back;
  ASSERT_TRUE(NetStationGet(rec.data(), rec.size(), &back));
  EXPECT_EQ(back.endpoint.address, s.endpoint.address);
  EXPECT_EQ(back.name, s.name);
}

TEST(NetStationRecord, AStationFoundByNameHasNeitherAddressNorPort) {
  NetStation s = Sample();
  s.endpoint.address.clear();
  s.endpoint.port = 0;
  std::vector<uint8_t> want = Fixture();
  want[4] = want[5] = 0;
  // Offsets 56 to 101 are the whole address field, so a missing address is written as 46 zero
  // bytes.
  std::fill(want.begin() + 56, want.begin() + 102, 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(NetStationPut(s, &got));
  EXPECT_EQ(got, want);
  NetStation back;
  ASSERT_TRUE(NetStationGet(want.data(), want.size(), &back));
  EXPECT_EQ(back.endpoint.address, "");
  EXPECT_EQ(back.endpoint.port, 0);
  EXPECT_EQ(back.name, TString(u"pc"));
  // Without a name there is nothing to look up.
  want[102] = 0;
  // Drops the four name bytes to match the zero length, so the refusal is for the missing name and
  // not for trailing bytes.
  want.resize(104);
  EXPECT_FALSE(NetStationGet(want.data(), want.size(), &back));
}

TEST(NetStationRecord, AStationWhoseFieldsDoNotFitIsNotWritten) {
  // Each spoil function gets a fresh Sample(). An empty address is accepted only with port 0 and a
  // name, hence the three cases that clear it; 65536 would become 0 if cut to the record's 16
  // bits.
  struct Case {
    const char* what;
    void (*spoil)(NetStation*);
  } cases[] = {
      {"long name", [](NetStation* s) { s->name = TString(std::u16string(kNetStationNameMax + 1, u'x')); }},
      {"port 0", [](NetStation* s) { s->endpoint.port = 0; }},
      {"port too high", [](NetStation* s) { s->endpoint.port = 65536; }},
      {"host name", [](NetStation* s) { s->endpoint.address = "client.example"; }},
      {"no address", [](NetStation* s) { s->endpoint.address.clear(); }},
      {"no address nor name", [](NetStation* s) { s->endpoint.address.clear(), s->endpoint.port = 0, s->name = TString(); }},
      {"a port without address", [](NetStation* s) { s->endpoint.address.clear(), s->endpoint.port = 7; }},
      {"short fingerprint", [](NetStation* s) { s->endpoint.fingerprint.pop_back(); }},
      {"upper-case fingerprint", [](NetStation* s) { s->endpoint.fingerprint[0] = 'A'; }},
  };
  for (const Case& c : cases) {
    NetStation s = Sample();
    c.spoil(&s);
    // The 9 is a marker: a refused station must leave the caller's vector as it was, with no
    // partial record.
    std::vector<uint8_t> out = {9};
    EXPECT_FALSE(NetStationPut(s, &out)) << c.what;
    EXPECT_EQ(out, std::vector<uint8_t>{9}) << c.what;
  }
}

TEST(NetStationRecord, ARecordOfAnotherFormIsRefused) {
  // Offsets follow Fixture(): 100 lies in the address field past the NUL at 65, and a name length
  // of 3 at 102 needs six bytes where four remain.
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>*);
  } cases[] = {
      {"version 2", [](std::vector<uint8_t>* b) { (*b)[0] = 2; }},
      {"padding", [](std::vector<uint8_t>* b) { (*b)[7] = 1; }},
      {"port 0", [](std::vector<uint8_t>* b) { (*b)[4] = (*b)[5] = 0; }},
      {"bytes after the address's NUL", [](std::vector<uint8_t>* b) { (*b)[100] = 'x'; }},
      {"address not numeric", [](std::vector<uint8_t>* b) { (*b)[56] = 'x'; }},
      {"name longer than the record", [](std::vector<uint8_t>* b) { (*b)[102] = 3; }},
      {"name over the limit", [](std::vector<uint8_t>* b) { (*b)[102] = 64; }},
      {"a trailing byte", [](std::vector<uint8_t>* b) { b->push_back(0); }},
      {"cut in the name", [](std::vector<uint8_t>* b) { b->pop_back(); }},
      {"cut before the name", [](std::vector<uint8_t>* b) { b->resize(60); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = Fixture();
    c.spoil(&b);
    NetStation s;
    // Set beforehand to show that a refused record does not overwrite the name the caller already
    // had.
    s.name = TString(u"kept");
    EXPECT_FALSE(NetStationGet(b.data(), b.size(), &s)) << c.what;
    EXPECT_EQ(s.name, TString(u"kept")) << c.what;
  }
}

}  // namespace
