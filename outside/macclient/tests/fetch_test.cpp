// The fetch service against a folder of the test's own: each file's records
// and forks from the position asked, a file that shrinks while read, and the
// backup-date stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "macclient/macdump.h"
#include "macclient/macfetch.h"
#include "macclient/tests/transfer_fixture.h"

namespace {

using namespace macclient_test;

// Each test builds a whole stream of messages up front, gives it to Serve with the service's name
// and the command's tag, and then reads the exit code and the recorded frames. "doc" has 5 data
// bytes and 4 resource bytes, and the positions, sizes and ends expected in the tests rest on
// those two lengths.
class FetchTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    Write(root + "/doc", "hello");
    SetAttr(root + "/doc", kMacXattrResource, "rsrc");
    Write(root + "/empty", "");
  }
  // Asks for a file in folder 2, the root. The position counts through the data fork and on into
  // the resource fork; the key comes back in the answers.
  std::string Ask(const std::string& name, uint32_t position, uint32_t key = 7) {
    return Msg("FSpc"_fc, FileData(key, 0, 0, 0, position, 2, name));
  }
};

TEST_F(FetchTest, AFileFromThePositionAsked) {
  struct Case {
    const char* name;
    uint32_t position;
    // Messages appear by their tag, and data frames as "=" and their bytes.
    std::vector<std::string> trace;
    uint8_t restFork;      // the fork byte of 'RdRs'
    uint32_t endPosition;  // in 'RdEd'
  } cases[] = {
      {"doc", 0, {"RdBg", "=hello", "FSpc", "=rsrc", "RdEd"}, 0, 9},
      {"doc", 3, {"RdRs", "=lo", "FSpc", "=rsrc", "RdEd"}, 0, 9},
      {"doc", 5, {"RdRs", "=rsrc", "RdEd"}, 1, 9},
      {"doc", 7, {"RdRs", "=rc", "RdEd"}, 1, 9},
      {"doc", 9, {"RdRs", "RdEd"}, 1, 9},
      // Empty forks still come as a frame of no bytes each.
      {"empty", 0, {"RdBg", "=", "FSpc", "=", "RdEd"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
    const Served r = Serve("RfsFetch", "FFet"_fc, Ask(c.name, c.position) + Msg("Stop"_fc));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.Trace(), c.trace);
    const std::vector<std::string> ends = r.Of("RdEd"_fc);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(Be16(ends[0], 0), 0);
    // The end position is the length of both forks together wherever the reading began: 5 + 4 = 9
    // for "doc".
    EXPECT_EQ(Be32(ends[0], 28), c.endPosition);
    // Position 0 is answered with 'RdBg' and a later one with 'RdRs', so 'RdRs' can be read only
    // here. Position 5 is already the start of the resource fork, hence fork 1; position 7 is 2
    // bytes into it and leaves "rc".
    if (c.position) {
      const std::string rest = r.Of("RdRs"_fc).at(0);
      EXPECT_EQ(uint8_t(rest[8]), c.restFork);
      EXPECT_EQ(Be32(rest, 28), c.position);
    }
  }
}

TEST_F(FetchTest, TheBeginRecordByteForByte) {
  // Sets the mode whatever the umask is: a regular file with 0640 is 0100640, the 81a0 expected
  // below.
  ASSERT_EQ(chmod((root + "/doc").c_str(), 0640), 0);
  const Served r = Serve("RfsFetch", "FFet"_fc, Ask("doc", 0, 0x01020304) + Msg("Stop"_fc));
  const std::string begin = r.Of("RdBg"_fc).at(0);
  ASSERT_EQ(begin.size(), kMacFileBeginSize);
  // MacFileData: result 0, key, fork 0, mode, rsrc 4, data 5, position 0, folder 2, name.
  EXPECT_EQ(Hex(begin.substr(0, 68)),
            "0000" "0000" "01020304" "0000000000000000" "81a0" "0000" "00000004" "00000005" "00000000"
            "00000002" "03646f63" + std::string(56, '0'));
  // Its MacFileInfo: the sizes, the id and the name.
  EXPECT_EQ(Be32(begin, 68 + 36), 4u);
  // The second structure begins at 68, after the 36 bytes of fixed fields and the 32 bytes of the
  // name.
  EXPECT_EQ(Be32(begin, 68 + 40), 5u);
  EXPECT_EQ(Be32(begin, 68 + 20), IdOf("doc"));
  EXPECT_EQ(begin.substr(68 + 104, 4), "\x03" "doc");
  // The 'FSpc' sent between the forks tells the switch: fork 1, from position 5, where the data
  // fork ended.
  const std::string fork = r.Of("FSpc"_fc).at(0);
  EXPECT_EQ(uint8_t(fork[8]), 1);
  EXPECT_EQ(Be32(fork, 28), 5u);
}

TEST_F(FetchTest, FailuresEndTheFileAndTheCommandGoesOn) {
  struct Case {
    const char* name;
    uint32_t position;
    int code;
  } cases[] = {
      {"gone", 0, kMacNotFound},  // no such file
      {"sub", 0, kMacNotFound},   // a folder
      {"doc", 10, kMacIoErr},     // past both forks
      {"", 0, kMacBadName},
  };
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good request follows the failing one in the same command, so the trace must show a lone
    // 'RdEd' and then all of "doc". Position 10 fails because the forks end at 9; 9 itself is
    // still accepted.
    const Served r = Serve("RfsFetch", "FFet"_fc, Ask(c.name, c.position) + Ask("doc", 0) + Msg("Stop"_fc));
    EXPECT_EQ(r.exit, 0);
    const std::vector<std::string> want = {"RdEd", "RdBg", "=hello", "FSpc", "=rsrc", "RdEd"};
    EXPECT_EQ(r.Trace(), want);
    EXPECT_EQ(Be16(r.Of("RdEd"_fc).at(0), 0), c.code);
  }
}

TEST_F(FetchTest, FourFilesAheadAreServedInOrder) {
  Write(root + "/b", "bb");
  Write(root + "/c", "ccc");
  Write(root + "/d", "dddd");
  const Served r = Serve("RfsFetch", "FFet"_fc,
                         Ask("doc", 0, 1) + Ask("b", 0, 2) + Ask("c", 0, 3) + Ask("d", 0, 4) + Msg("Flsh"_fc) +
                             Msg("Stop"_fc));
  EXPECT_EQ(r.exit, 0);
  const std::vector<std::string> ends = r.Of("RdEd"_fc);
  ASSERT_EQ(ends.size(), 4u);
  // Offset 4 of 'RdEd' holds the key of the request, so keys 1 to 4 in turn prove the order.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Be32(ends[i], 4), i + 1);
  EXPECT_EQ(Be32(ends[3], 28), 4u);
}

TEST_F(FetchTest, AFileThatShrinksWhileReadEndsWithIoErrNeverPadded) {
  Write(root + "/big", std::string(100000, 'b'));
  conf.test.shrink["Disk"].insert("big");
  const Served r = Serve("RfsFetch", "FFet"_fc, Ask("big", 0) + Msg("Stop"_fc));
  EXPECT_EQ(Be32(r.Of("RdBg"_fc).at(0), 24), 100000u);  // the length told
  std::string data;
  // The bodies are joined, so the check doesn't depend on how the bytes are split over frames.
  for (const Out& o : r.frames)
    if (o.frame == 4) data += o.body;
  EXPECT_EQ(data, std::string(50000, 'b'));
  const std::string end = r.Of("RdEd"_fc).at(0);
  EXPECT_EQ(Be16(end, 0), kMacIoErr);
  // The end tells the 50000 bytes really sent, not the 100000 announced at the beginning.
  EXPECT_EQ(Be32(end, 28), 50000u);
  // After the data fork fails, the resource fork is not begun.
  EXPECT_TRUE(r.Of("FSpc"_fc).empty());
}

TEST_F(FetchTest, StampsSetBackupDates) {
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  SetAttr(root + "/doc", kMacXattrDates, MacDatesBytes(MacDates{0xB0000001, 0, kMacDatesLocked}));
  const uint32_t sub = IdOf("sub");
  // A stamp carries the date, a folder id and a name in a 32-byte field. For a folder or the
  // volume the name is empty and the id alone tells the item.
  auto stamp = [](uint32_t tag, uint32_t date, uint32_t folder, const std::string& name) {
    return Msg(tag, BE(date) + BE(folder) + Counted(name, 32));
  };
  const Served r = Serve("RfsFetch", "FFet"_fc,
                         stamp("StpF"_fc, 0xC0000001, 2, "doc") + stamp("StpD"_fc, 0xC0000002, sub, "") +
                             stamp("StpV"_fc, 0xC0000003, 2, "") + stamp("StpF"_fc, 1, 2, "gone") + Msg("Stop"_fc));
  EXPECT_EQ(r.exit, 0);
  // Stamps get no answer, not even the failing one for "gone": that shows only in the log.
  EXPECT_TRUE(r.frames.empty());
  // The creation date and the lock are kept.
  EXPECT_EQ(Hex(Attr(root + "/doc", kMacXattrDates)), "b0000001" "c0000001" "00000001");
  // "sub" had no dates before, so its flags must come out as 0, next to the new backup date.
  EXPECT_EQ(Hex(Attr(root + "/sub", kMacXattrDates).substr(4, 8)), "c0000002" "00000000");
  EXPECT_EQ(Hex(Attr(root, kMacXattrDates).substr(4, 4)), "c0000003");
  EXPECT_TRUE(TransferLogged("\"gone\" is not set: -43"));
}

TEST_F(FetchTest, MessagesOfAnotherFormEndTheCommand) {
  struct Case {
    std::string frames;
    int32_t exit;
  } cases[] = {
      {Msg("FSpc"_fc, "short"), kMacParam},
      {Msg("Xxxx"_fc), kMacParam},
      {Data("raw"), kMacParam},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve("RfsFetch", "FFet"_fc, c.frames).exit, c.exit);
  // The message is well formed here; the last argument, 999, is what makes the command fail.
  EXPECT_EQ(Serve("RfsFetch", "FFet"_fc, Msg("Stop"_fc), 999).exit, -35);
}

TEST_F(FetchTest, ALinkIsNeverFollowed) {
  const std::string outside = base + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  Write(outside + "/secret", "mine");
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  const Served r = Serve("RfsFetch", "FFet"_fc, Ask("link", 0) + Msg("Stop"_fc));
  // The link's target exists and has data, yet the answer is the same as for a missing file.
  EXPECT_EQ(Be16(r.Of("RdEd"_fc).at(0), 0), kMacNotFound);
  EXPECT_TRUE(r.Of("RdBg"_fc).empty());
}

}  // namespace
