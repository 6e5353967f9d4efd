// Host raw resources: the resource file parser and the compiled-in table.
#include "rawres.h"

#include "footing/footing.h"
#include "hosttest.h"

namespace {

TEST(HostRaw, CompiledFilesHaveNoBadLines) {
  RawTable t;
  // The parser returns how many lines it refused, so 0 means that every line of the built-in data
  // was understood.
  EXPECT_EQ(ParseRawResources(kHostRawData, &t), 0);
}

TEST(HostRaw, ParsesResources) {
  // One text mixes the allowed layouts: a CRLF line end, a blank line and a comment inside a
  // resource, a tab between bytes, a header with no bytes, a negative id and a quoted type.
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
  // One entry for each of the four headers; 261 counts although no bytes follow it.
  ASSERT_EQ(t.size(), 4u);
  // A quoted type is keyed by its four character codes, first one highest: M 4D, N 4E, d 64, L 4C.
  EXPECT_EQ(t[std::make_pair(0x4D4E644C, 17582)], "\x02");
  // Both byte lines join into one value. The length 8 is given because a plain literal would end
  // at the first zero byte.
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
  // The count above can't tell which of two repeats was kept, so the bytes are checked here.
  RawTable t;
  ParseRawResources("@ 1 5\n01\n@ 1 5\n02\n", &t);
  EXPECT_EQ(t[std::make_pair(1, 5)], "\x01");
}

TEST(HostRaw, KeyNameTablesBecomeTheirByteForm) {
  const char* data =
      "@ default 18470 keys\n"
      "# a comment\n"
      "0x08 Backspace\n"
      "0x21\tPage Up \n"
      "65 A\n"
      "@ 1 5 keys\n"
      "@ 1 6\n"
      "01\n";
  RawTable t;
  EXPECT_EQ(ParseRawResources(data, &t), 0);
  // Each record is the code, a zero byte, the name and a closing zero; ff 00 00 ends the table: 12
  // + 10 + 4 + 3 = 29 bytes. Decimal 65 becomes 41, and the space after "Page Up" is dropped.
  EXPECT_EQ(t[std::make_pair(kRawDefault, 18470)],
            std::string("\x08\x00" "Backspace\0" "\x21\x00" "Page Up\0" "\x41\x00" "A\0" "\xff\x00\x00", 29));
  EXPECT_EQ(t[std::make_pair(1, 5)], std::string("\xff\x00\x00", 3));
  EXPECT_EQ(t[std::make_pair(1, 6)], "\x01");
}

TEST(HostRaw, BadKeyNameLinesAddNothing) {
  const std::string end("\xff\x00\x00", 3);
  // The literal is split because the F of "Five" would be read as another hex digit.
  const std::string five = std::string("\x05\x00" "Five\0", 7);
  const struct {
    const char* lines;
    int bad;
    std::string bytes;  // the table's records, without the end
  } cases[] = {
      {"5 Five\n5 Again\n", 1, five},                          // repeated code
      {"6 Six\n5 Five\n", 1, std::string("\x06\x00" "Six\0", 6)},  // out of order
      {"255 End\n", 1, ""},                                     // the end mark's code
      {"300 Big\n", 1, ""},                                     //
      {"-1 Minus\n", 1, ""},                                    //
      {"5\n", 1, ""},                                           // no name
      {"5   \n", 1, ""},                                        //
      {"0x Five\n", 1, ""},                                     //
      {"5x Five\n", 1, ""},                                     //
      {"5 Five\n", 0, five},                                    //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    RawTable t;
    EXPECT_EQ(ParseRawResources(std::string("@ 1 1 keys\n") + c.lines, &t), c.bad);
    // Even when every line is refused, the resource exists and holds the end mark.
    EXPECT_EQ(t[std::make_pair(1, 1)], c.bytes + end);
  }
  RawTable t;
  // Both the header and its byte line count as bad.
  EXPECT_EQ(ParseRawResources("@ 1 1 table\n05\n", &t), 2);  // an unknown form
  EXPECT_TRUE(t.empty());
}

TEST(HostRaw, ServedThroughFooting) {
  HostRawInstall();
  TMemory m;
  EXPECT_EQ(RMGetRawResource(&m, 999999, kRawDefault), kErrNoResource);
  // Takes the source away again so that it doesn't outlast this test.
  RMSetRawSource(nullptr);
}

}  // namespace
