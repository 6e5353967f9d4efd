// Host raw resources: the resource file parser and the compiled-in table.
#include "rawres.h"

#include "footing/footing.h"
#include "hosttest.h"

namespace {

TEST(HostRaw, CompiledFilesHaveNoBadLines) {
  RawTable t;
  EXPECT_EQ(ParseRawResources(kHostRawData, &t), 0);
}

TEST(HostRaw, ParsesResources) {
  const char* data =
      "# comment\n"
      "@ default 18470\n"
      "01 00 00 00\r\n"
      "\n"
      "# within a resource\n"
      "4f 50\t54 53\n"
      "@ 261 18820\n"
      "@ 262 -5\n"
      "ff\n"
      "@ 'MNdL' 17582\n"
      "02\n";
  RawTable t;
  EXPECT_EQ(ParseRawResources(data, &t), 0);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[std::make_pair(0x4D4E644C, 17582)], "\x02");
  EXPECT_EQ(t[std::make_pair(kRawDefault, 18470)], std::string("\x01\x00\x00\x00OPTS", 8));
  EXPECT_EQ(t[std::make_pair(261, 18820)], "");
  EXPECT_EQ(t[std::make_pair(262, -5)], "\xff");
}

TEST(HostRaw, BadLinesAreCountedAndSkipped) {
  const struct {
    const char* data;
    int bad;
    size_t resources;
  } cases[] = {
      {"01 02\n", 1, 0},                  // bytes before any resource
      {"@ default\n01\n", 2, 0},          // no id: its bytes are bad too
      {"@ -1 5\n", 1, 0},                 // the default type is named
      {"@ x 5\n", 1, 0},                  //
      {"@ 1 5 6\n", 1, 0},                //
      {"@ 1 5\n1\n", 1, 1},               // one digit
      {"@ 1 5\n123\n", 1, 1},             //
      {"@ 1 5\nzz\n", 1, 1},              //
      {"@ 1 5\n01\n@ 1 5\n02\n", 2, 1},   // repeated: the first stays
      {"@1 5\n", 1, 0},                   //
      {"@ 'MNd' 5\n", 1, 0},              // a code of three characters
      {"@ MNdL 5\n", 1, 0},               // not quoted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    RawTable t;
    EXPECT_EQ(ParseRawResources(c.data, &t), c.bad);
    EXPECT_EQ(t.size(), c.resources);
  }
  RawTable t;
  ParseRawResources("@ 1 5\n01\n@ 1 5\n02\n", &t);
  EXPECT_EQ(t[std::make_pair(1, 5)], "\x01");
}

TEST(HostRaw, ServedThroughFooting) {
  HostRawInstall();
  TMemory m;
  EXPECT_EQ(RMGetRawResource(&m, 999999, kRawDefault), kErrNoResource);
  RMSetRawSource(nullptr);
}

}  // namespace
