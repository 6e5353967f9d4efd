// SHA-256 against the published test vectors, fed whole and in uneven pieces.
#include "bench/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Empty text makes no Add call at all, so Finish alone must give its digest. A piece of 0 would
// never end the loop.
std::string Digest(const std::string& s, size_t piece) {
  bench::Sha256 h;
  for (size_t at = 0; at < s.size(); at += piece)
    h.Add(s.data() + at, std::min(piece, s.size() - at));
  return bench::HexDigest(h.Finish());
}

TEST(Sha256Test, KnownDigests) {
  const struct {
    std::string text, digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // SHA-256 works on blocks of 64 bytes: pieces of 63 end short of a block, 64 fills one exactly,
  // and 1000 covers 15 blocks and 40 bytes more.
  for (const auto& c : kCases)
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(1000)}) {
      // This spares a million one-byte calls.
      if (piece == 1 && c.text.size() > 1000) continue;
      EXPECT_EQ(Digest(c.text, piece), c.digest)
          << c.text.size() << " bytes in pieces of " << piece;
    }
}

}  // namespace
