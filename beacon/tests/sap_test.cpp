// The SAP packets against hand-built bytes, and the collision rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "beacon/nspipx.h"

namespace {

TEST(SapFormat, AdvertisementMatchesHandBuiltBytes) {
  uint8_t name[32] = {}, caller[32] = {};
  memcpy(name, "alpha", 5);
  memcpy(caller, "blk\x01", 4);
  uint8_t sap[48];
  // The caller's four bytes sit right after the 24-byte name field, so its 0x01 lands on byte 27
  // and its zeros fill the rest up to byte 39.
  BuildSapName(name, caller, 0x00414243, sap);
  // Hand-built: "alpha" and blanks to byte 23, "blk", 0x01 -> '1', zeros -> '0'
  // up to byte 39, blanks -> 'W', instance 43 42 41 00 -> "CBA0", blank, zero.
  uint8_t want[66] = {0, 2, 0x03, 0x15};
  // 24 name bytes, 16 caller bytes, 2 blanks turned 'W', 4 instance bytes and a blank make 47, so
  // the text ends at byte 50 of the packet.
  memcpy(want + 4, "alpha                   blk1000000000000WWCBA0 ", 47);
  want[51] = 0;
  const uint8_t local[12] = {10, 79, 0, 0, 0, 0, 10, 79, 0, 1, 0x04, 0x52};
  memcpy(want + 52, local, 12);
  want[65] = 1;
  uint8_t got[66];
  // 789 is 0x0315, so the type goes out high byte first as 03 15; the hop count closes the packet
  // in bytes 64 and 65.
  SapAdvertExport(789, sap, local, kSapHopsAlive, got);
  EXPECT_EQ(0, memcmp(want, got, 66));
  want[65] = 16;
  SapAdvertExport(789, sap, local, kSapHopsWithdrawn, got);
  EXPECT_EQ(0, memcmp(want, got, 66));
  uint8_t query[4];
  SapQueryExport(789, query);
  const uint8_t wantQuery[4] = {0, 1, 0x03, 0x15};
  EXPECT_EQ(0, memcmp(wantQuery, query, 4));
}

TEST(SapFormat, LongNameKeepsTwentyThreeCharactersAndABlank) {
  uint8_t name[32] = {}, caller[32] = {};
  memcpy(name, "abcdefghijklmnopqrstuvwxyz0123", 30);
  uint8_t sap[48];
  BuildSapName(name, caller, 0, sap);
  // The 23rd letter is 'w'; byte 23 must stay blank although seven more characters were given.
  EXPECT_EQ("abcdefghijklmnopqrstuvw ", std::string(reinterpret_cast<char*>(sap), 24));
}

TEST(SapFormat, EveryByteMapsToAPrintableCharacter) {
  // b is an int because a uint8_t could not reach 256 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    char c = SapChar(uint8_t(b));
    EXPECT_TRUE(c > 0x20 && c < 0x7F) << b;
  }
}

TEST(SapFormat, OnlyAnotherInstanceOfTheNameCollides) {
  uint8_t name[32] = {}, caller[32] = {};
  memcpy(name, "alpha", 5);
  uint8_t ours[48], theirs[48], other[48];
  BuildSapName(name, caller, 7, ours);
  BuildSapName(name, caller, 8, theirs);
  memcpy(name, "bravo", 5);
  BuildSapName(name, caller, 8, other);
  const uint8_t local[12] = {};
  auto advert = [&](const uint8_t* sap) {
    std::string p(66, '\0');
    SapAdvertExport(789, sap, local, 1, reinterpret_cast<uint8_t*>(p.data()));
    return p;
  };
  auto collides = [&](const std::string& p) {
    return SapResponseCollides(reinterpret_cast<const uint8_t*>(p.data()), p.size(), ours);
  };
  // Without the two operation bytes 64 remain: one bare entry that can follow a full packet. Cut
  // to 63 bytes it is incomplete and must not count.
  std::string second = advert(theirs).substr(2);
  struct Case {
    const char* what;
    std::string packet;
    bool collision;
  } cases[] = {
      {"our own advertisement", advert(ours), false},
      {"another computer's", advert(theirs), true},
      {"another name", advert(other), false},
      {"ours, then another's in a second entry", advert(ours) + second, true},
      {"a second entry cut short", advert(ours) + second.substr(0, 63), false},
      {"a query, not a response",
       [&] { std::string q = advert(theirs); q[1] = 1; return q; }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.collision, collides(c.packet)) << c.what;
}

}  // namespace
