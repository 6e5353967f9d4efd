// Seeded mutations of the simulator's requests over an in-memory channel. A
// request whose checked field is changed must not succeed (no exit record 0,
// nothing kept); any mutation at all must end the session without a fault
// (the sanitizers watch) once its input ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "macclient/tests/memchannel.h"

namespace {

using namespace macclient_test;

constexpr uint64_t kSeed = 80;
constexpr int kChecked = 10000;
constexpr int kAnywhere = 10000;

// A request and the byte ranges of its checked fields.
struct Seed {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> fields;  // offset, length
  std::string kept;                               // the file a success writes, "" none
};

// Appends part to s, marking the given ranges of part (relative) as checked.
void Add(Seed* s, const std::string& part, std::vector<std::pair<size_t, size_t>> fields) {
  // The offset is taken before part is appended, so it counts from the request's start: a field at
  // 8 of a part added after 100 bytes becomes 108.
  for (auto& f : fields) s->fields.push_back({s->bytes.size() + f.first, f.second});
  s->bytes += part;
}
// An open record's magic, version, kind and the service name's bytes.
void AddOpen(Seed* s, const std::string& service, uint32_t command) {
  Add(s, Open(service, command), {{0, 4}, {4, 4}, {8, 4}, {24, service.size()}});
}
// A frame's kind and count, and its tag when checked.
std::vector<std::pair<size_t, size_t>> Head(bool tag) {
  std::vector<std::pair<size_t, size_t>> f = {{0, 4}, {12, 4}};
  if (tag) f.push_back({8, 4});
  return f;
}

std::vector<Seed> Seeds() {
  std::vector<Seed> all;
  {
    Seed s;
    s.kept = "sets/RfsFetch.set";
    AddOpen(&s, "Porlo", "Dowl"_fc);
    Add(&s, Cmd("Dowl"_fc), Head(true));
    std::string sinf = BE16(512) + BE16(33) + "RfsFetch";
    sinf.resize(36, '\0');
    auto f = Head(true);
    // A frame's body starts at 16, so these two ranges are the 512 and the eight letters of
    // "RfsFetch"; the 33 at 18 is left out because only listed bytes must cause an error.
    f.push_back({16, 2});
    f.push_back({20, 8});
    Add(&s, Msg("Sinf"_fc, sinf), f);
    f = Head(true);
    // Body offset 8 is the second 5, equal to the five bytes of data sent next, and offset 10 is
    // the zero after it. The first 5, at body offset 6, is not listed.
    f.push_back({16 + 8, 2});
    f.push_back({16 + 10, 2});
    Add(&s, Msg("Rinf"_fc, BE("Main"_fc) + BE16(10721) + BE16(5) + BE16(5) + BE16(0)), f);
    Add(&s, Data("12345"), Head(false));
    Add(&s, Msg("Done"_fc), Head(true));
    all.push_back(s);
  }
  {
    Seed s;
    s.kept = "update/info";
    AddOpen(&s, "RfsUpdate", "UpNb"_fc);
    Add(&s, Cmd("UpNb"_fc), Head(true));
    Add(&s, Data("0123456789"), {});
    auto f = Head(true);
    f.push_back({16, 4});
    // The 3 matches the length of "inf" in the data frame after it, so changing either one breaks
    // their agreement.
    Add(&s, Msg("UpDn"_fc, BE(3)), f);
    Add(&s, Data("inf"), Head(false));
    all.push_back(s);
  }
  {
    Seed s;
    AddOpen(&s, "RfsCountdown", "CnDn"_fc);
    auto f = Head(true);
    f.push_back({16, 4});
    Add(&s, Call("CnDn"_fc, "CntD"_fc), f);
    // The byte 2 counts the letters of "hi"; these seven bytes are then filled with zeros to 256.
    std::string spec = BE(0) + char(2) + "hi";
    spec.resize(256, '\0');
    Add(&s, Data(spec), Head(false));
    all.push_back(s);
  }
  return all;
}

class FuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macfuzz-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    conf.state = t;
    conf.status.platform = kMacPlatform;
    ASSERT_EQ(MacSaveFile(conf.state + "/sets/RfsUpdate.set", "x"), 0);
    ASSERT_EQ(MacSaveFile(conf.state + "/sets/RfsCountdown.set", "x"), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + conf.state + "'").c_str()); }
  MacConfig conf;
};

bool Succeeded(const std::vector<Out>& out) {
  for (const Out& o : out)
    if (o.kind == Out::Frame && o.frame == 7 && o.result == 0) return true;
  return false;
}

TEST_F(FuzzTest, EveryUnmutatedSeedSucceeds) {
  for (const Seed& s : Seeds()) {
    MemChannel ch(s.bytes);
    MacServe(ch, conf, nullptr);
    EXPECT_TRUE(Succeeded(Parse(ch.out))) << s.bytes.size();
    if (!s.kept.empty()) {
      // The unlink both proves that this run wrote the file and clears it away again.
      EXPECT_EQ(unlink((conf.state + "/" + s.kept).c_str()), 0);
    }
  }
}

TEST_F(FuzzTest, AChangedCheckedFieldAlwaysGetsAnError) {
  const std::vector<Seed> seeds = Seeds();
  std::mt19937_64 rng(kSeed);
  for (int i = 0; i < kChecked; ++i) {
    const Seed& s = seeds[rng() % seeds.size()];
    std::string in = s.bytes;
    const auto& field = s.fields[rng() % s.fields.size()];
    const size_t at = field.first + rng() % field.second;
    // XOR with 1 to 255 never gives the old byte back (0x02 with 0x01 is 0x03). A 0 would leave
    // the request intact, and its success would fail the test.
    in[at] = char(uint8_t(in[at]) ^ uint8_t(1 + rng() % 255));
    MemChannel ch(in);
    MacServe(ch, conf, nullptr);
    // The name is tested first: for a request that keeps no file the path would be the state
    // folder itself, which exists.
    const bool kept = !s.kept.empty() && access((conf.state + "/" + s.kept).c_str(), F_OK) == 0;
    ASSERT_FALSE(Succeeded(Parse(ch.out)) || kept) << "run " << i << ", byte " << at;
  }
}

TEST_F(FuzzTest, AnyMutationEndsTheSessionWithoutAFault) {
  const std::vector<Seed> seeds = Seeds();
  std::mt19937_64 rng(kSeed + 1);
  for (int i = 0; i < kAnywhere; ++i) {
    std::string in = seeds[rng() % seeds.size()].bytes + seeds[rng() % seeds.size()].bytes;
    for (int edits = 1 + int(rng() % 4); edits > 0; --edits) {
      const size_t at = rng() % in.size();
      switch (rng() % 4) {
        case 0: in[at] = char(rng()); break;
        case 1: in.erase(at, 1 + rng() % 16); break;
        case 2: in.insert(at, std::string(1 + rng() % 8, char(rng()))); break;
        default: {
          static const uint32_t words[] = {0, 1, 2, 3, 4, 5, 7, 36, 40, 41, 99, 1024, 1025, 4097, 0x7FFFFFFF, 0xFFFFFFFF};
          const std::string w = LE(words[rng() % (sizeof words / sizeof *words)]);
          // Near the end fewer than four bytes are replaced by four, so the input can grow: at the
          // last byte it gains three.
          in.replace(at, std::min<size_t>(4, in.size() - at), w);
        }
      }
      // The next edit takes rng() % in.size(), which must not divide by zero.
      if (in.empty()) in = "x";
    }
    MemChannel ch(in);
    MacServe(ch, conf, nullptr);
  }
}

}  // namespace
