// The dump service against a folder of the test's own: restored files put in
// place only when whole, names that take a free name, partial copies that
// never stay, compares by bytes and by hashes, and the folder messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "macclient/macdump.h"
#include "macclient/tests/transfer_fixture.h"

namespace {

using namespace macclient_test;

// A MacFileInfo: locked or not, Finder flags 0x0100, created, modified,
// backup, id 16, folder 2, location (16, 32), type 'TEXT', creator 'ttxt',
// mode 0640, extended flags byte 0x44, the name.
std::string FileInfo(const std::string& name, bool locked = false, uint32_t modified = 0xB7C07A80) {
  // The fixed part comes to 72 bytes. The extended information brings it to 88, zeros to 104 and
  // the 32-byte name field to 136, so a field added or resized here shifts those after it.
  std::string r = BE16(0) + BE16(locked ? 1 : 0) + BE16(0x0100) + BE16(0) + BE(0xB0000001) + BE(modified) +
                  BE(0xB0000002) + BE(16) + BE(2) + BE16(16) + BE16(32) + BE(0) + BE(0) + BE(0) + "TEXTttxt" +
                  BE16(0x44) + BE16(0640) + BE16(0) + BE16(0) + BE16(0) + BE16(0) + BE(0) + BE16(0) + BE16(0);
  // The extended flags byte lands at offset 81, nine bytes into this part. The restore test looks
  // for it at the same place within the stored attribute.
  r += std::string(9, '\0') + "\x44" + std::string(6, '\0');  // extended information
  r += std::string(16, '\0') + Counted(name, 32);
  EXPECT_EQ(r.size(), 136u);
  return r;
}

// The frames of one restored file: 'FRtv', the data fork, the resource fork, 'DFCl'.
std::string RestoreFrames(const std::string& name, const std::string& data, const std::string& rsrc,
                          uint8_t cut = 0, uint32_t key = 5) {
  // The two 'DFDa' messages share one position that runs through both forks, data first. For
  // "hello" and "rsrc" the sizes are 5 and 4, so the data starts at 0 and the resource fork at 5.
  const uint32_t D = uint32_t(data.size()), R = uint32_t(rsrc.size());
  return Msg("FRtv"_fc, FileData(key, 0, 0, 0, 0, 2, name, cut) + FileInfo(name)) +
         Msg("DFDa"_fc, FileData(key, 0, 0, D, 0, 2, name)) + Data(data) +
         Msg("DFDa"_fc, FileData(key, 1, R, D, D, 2, name)) + Data(rsrc) + Msg("DFCl"_fc, FileInfo(name));
}

TEST(MacForkHash, KnownValues) {
  EXPECT_EQ(MacForkHash(nullptr, 0), 0u);
  const uint8_t a[] = {0x61};
  // For one byte the first pass leaves 0x61, swapped to 0x00610000. The second pass halves that to
  // 0x00308000 and mixes in 0x61, which gives 0x00308061.
  EXPECT_EQ(MacForkHash(a, 1), 0x00308061u);
  const uint8_t ab[] = {0x61, 0x62};
  // h = (0x61 << 1) ^ 0x62 = 0xa0, swapped 0x00a00000; then b: 0x00500000 ^ 0x62,
  // a: (0x00500062 >> 1) ^ 0x61 = 0x00280031 ^ 0x61 = 0x00280050.
  EXPECT_EQ(MacForkHash(ab, 2), 0x00280050u);
}

TEST(MacFreeName, CutBeforeTheExtension) {
  EXPECT_EQ(MacFreeName("doc", 1), "doc-1");
  EXPECT_EQ(MacFreeName("report.txt", 2), "report-2.txt");
  // The result stays within 31 characters: "-12" needs three, so 28 of the name remain.
  EXPECT_EQ(MacFreeName(std::string(31, 'a'), 12), std::string(28, 'a') + "-12");
  // The extension is kept whole and the stem pays for the number: 31 less "-3" and ".txt" leaves
  // 25.
  EXPECT_EQ(MacFreeName(std::string(27, 'b') + ".txt", 3), std::string(25, 'b') + "-3.txt");
}

class DumpTest : public TransferTest {};

TEST_F(DumpTest, ARestoredFileIsWholeWithItsForksAndInformation) {
  // An older file has the name already, so the test also shows that a whole restore replaces it.
  Write(root + "/doc", "old contents");
  const Served r = Serve("RfsDump1", "FWrt"_fc, RestoreFrames("doc", "hello", "rsrc") + Msg("Stop"_fc));
  EXPECT_EQ(r.exit, 0);
  const std::vector<std::string> want = {"DFRt"};
  EXPECT_EQ(r.Trace(), want);
  EXPECT_EQ(Be16(r.Of("DFRt"_fc)[0], 0), 0);
  EXPECT_EQ(Read(root + "/doc"), "hello");
  EXPECT_EQ(Attr(root + "/doc", kMacXattrResource), "rsrc");
  EXPECT_EQ(Hex(Attr(root + "/doc", kMacXattrInfo)),
            "41465000" "00000100" "00000010" "00000000"  // "AFP", version, id, 0
            "54455854" "74747874" "0100" "00100020" "0000"  // type, creator, flags, location, folder
            + std::string(18, '0') + "44" + std::string(12, '0') + std::string(24, '0'));
  // The creation date, the backup date and a last word that is 0 for an unlocked file. The folder
  // test further down sets the lock and finds 1 there.
  EXPECT_EQ(Hex(Attr(root + "/doc", kMacXattrDates)), "b0000001" "b0000002" "00000000");
  struct stat st;
  ASSERT_EQ(stat((root + "/doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The modification date is kept as the file's own time, not in the attribute, so it is turned
  // back into Mac seconds to compare.
  EXPECT_EQ(MacSecondsOfUnix(st.st_mtim.tv_sec, nullptr), 0xB7C07A80u);
  EXPECT_EQ(Strays(root), 0);
}

TEST_F(DumpTest, NamesThatTakeAFreeName) {
  // Each row restores "new" under a name and says where it must land. The loop leaves Cut-1
  // behind, which the restore after it relies on.
  struct Case {
    const char* name;
    uint8_t cut;
    bool folder;        // a folder has the name
    const char* lands;  // where the new bytes land
  } cases[] = {
      {"same", 0, false, "same"},          // replaced
      {"Cut", 1, false, "Cut-1"},          // a cut name never replaces
      {"dir", 0, true, "dir-1"},           // nor goes over a folder
      {"fresh", 1, false, "fresh"},        // a cut name that is free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets up what is in the way: a folder, an old file, or for "fresh" nothing at all.
    if (c.folder) ASSERT_EQ(mkdir((root + "/" + c.name).c_str(), 0755), 0);
    else if (std::string(c.name) != "fresh") Write(root + "/" + c.name, "old");
    const Served r = Serve("RfsDump1", "FWrt"_fc, RestoreFrames(c.name, "new", "", c.cut) + Msg("Stop"_fc));
    const std::string answer = r.Of("DFRt"_fc).at(0);
    EXPECT_EQ(Be16(answer, 0), 0);
    // The answer holds the name really used at offset 36, as a length byte and the characters.
    // Only that much is compared: for "Cut-1" six bytes, the first of them 5.
    EXPECT_EQ(answer.substr(36, 1 + std::string(c.lands).size()), Counted(c.lands, 1 + std::string(c.lands).size()));
    EXPECT_EQ(Read(root + "/" + c.lands), "new");
    // When the new bytes landed under another name, the file that had the name first must be
    // untouched.
    if (!c.folder && std::string(c.lands) != c.name) EXPECT_EQ(Read(root + "/" + c.name), "old");
  }
  // The second cut restore takes the next free name.
  const Served r = Serve("RfsDump1", "FWrt"_fc, RestoreFrames("Cut", "newer", "", 1) + Msg("Stop"_fc));
  EXPECT_EQ(Read(root + "/Cut-2"), "newer");
  EXPECT_EQ(Strays(root), 0);
}

TEST_F(DumpTest, AFileNotWholeLeavesTheOldOneAndNoStray) {
  Write(root + "/doc", "old");
  const std::string name = "doc";
  // Each row breaks one file in one way. Sending 3 of 5 bytes is an early end, while 5 bytes for a
  // fork of 2, or a start at position 2 with nothing written before it, is a wrong parameter.
  struct Case {
    const char* what;
    std::string frames;
    int code;
  } cases[] = {
      {"short data", Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                         Msg("DFDa"_fc, FileData(5, 0, 0, 5, 0, 2, name)) + Data("hel") + Msg("DFCl"_fc, FileInfo(name)),
       kMacEof},
      {"short resource", Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                             Msg("DFDa"_fc, FileData(5, 1, 4, 0, 0, 2, name)) + Data("rs") +
                             Msg("DFCl"_fc, FileInfo(name)),
       kMacEof},
      {"bytes past the fork", Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                                  Msg("DFDa"_fc, FileData(5, 0, 0, 2, 0, 2, name)) + Data("hello") +
                                  Msg("DFCl"_fc, FileInfo(name)),
       kMacParam},
      {"a gap", Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                    Msg("DFDa"_fc, FileData(5, 0, 0, 5, 2, 2, name)) + Data("llo") + Msg("DFCl"_fc, FileInfo(name)),
       kMacParam},
      {"no folder", Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 999, name) + FileInfo(name)) + Msg("DFCl"_fc, FileInfo(name)),
       kMacNoFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Served r = Serve("RfsDump1", "FWrt"_fc, c.frames + Msg("Stop"_fc));
    // A file that fails is told in its own answer; the command itself goes on to 'Stop' and ends
    // well.
    EXPECT_EQ(r.exit, 0);
    const std::vector<std::string> answers = r.Of("DFRt"_fc);
    ASSERT_EQ(answers.size(), 1u);  // one answer a file
    EXPECT_EQ(Be16(answers[0], 0), c.code);
    EXPECT_EQ(Read(root + "/doc"), "old");
    EXPECT_EQ(Strays(root), 0);
  }
}

TEST_F(DumpTest, ARewriteFromALowerPositionAndAnUnclosedFile) {
  // The server may go back and send the data again from a lower position.
  const std::string name = "doc";
  // "hex" fills positions 0 to 2. The next message goes back to 2, so "llo" overwrites the x and
  // the fork becomes "hello".
  const std::string frames = Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                             Msg("DFDa"_fc, FileData(5, 0, 0, 5, 0, 2, name)) + Data("hex") +
                             Msg("DFDa"_fc, FileData(5, 0, 0, 5, 2, 2, name)) + Data("llo") +
                             Msg("DFCl"_fc, FileInfo(name)) +
                             // A file begun and not closed is answered before the next.
                             Msg("FRtv"_fc, FileData(6, 0, 0, 0, 0, 2, "two") + FileInfo("two")) +
                             RestoreFrames("three", "3", "r", 0, 7);
  const Served r = Serve("RfsDump1", "FWrt"_fc, frames + Msg("Stop"_fc));
  EXPECT_EQ(Read(root + "/doc"), "hello");
  const std::vector<std::string> answers = r.Of("DFRt"_fc);
  // The answers come in the order of the files: doc, the unclosed "two", then "three".
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(Be16(answers[1], 0), kMacIoErr);
  // The answer carries the file's key at offset 4, and 6 is the key of the file that was never
  // closed.
  EXPECT_EQ(Be32(answers[1], 4), 6u);
  EXPECT_EQ(Be16(answers[2], 0), 0);
  EXPECT_FALSE(Exists(root + "/two"));
  EXPECT_EQ(Strays(root), 0);
}

TEST_F(DumpTest, AnEndedLinkLeavesNoStrayAndACrashedOneIsSweptAtTheStart) {
  Write(root + "/doc", "old");
  const std::string name = "doc";
  // Three of the five data bytes and no 'DFCl', so the partial copy is still open when the frames
  // run out.
  const std::string half = Msg("FRtv"_fc, FileData(5, 0, 0, 0, 0, 2, name) + FileInfo(name)) +
                           Msg("DFDa"_fc, FileData(5, 0, 0, 5, 0, 2, name)) + Data("hel");
  Serve("RfsDump1", "FWrt"_fc, half);  // the server goes away mid-file
  EXPECT_EQ(Strays(root), 0);
  EXPECT_EQ(Read(root + "/doc"), "old");

  conf.test.crashAt["DFCl"_fc] = 1;  // killed just before the file is closed
  // These frames would complete the file, so only the crash before 'DFCl' keeps "hello" from
  // replacing "old".
  Serve("RfsDump1", "FWrt"_fc, half + Data("lo") + Msg("DFCl"_fc, FileInfo(name)));
  // A killed process cannot clean up after itself, so its partial copy stays until the sweep,
  // which returns how many it removed.
  EXPECT_EQ(Strays(root), 1);
  EXPECT_EQ(Read(root + "/doc"), "old");
  EXPECT_EQ(MacSweepStrays(conf.volumes[0], TransferKeep), 1u);
  EXPECT_EQ(Strays(root), 0);
  EXPECT_TRUE(TransferLogged("of an unfinished restore is removed"));
}

TEST_F(DumpTest, AForkLargerThanTheFileSystemHoldsFailsThatFileAndTheRestoreGoesOn) {
  struct Case {
    const char* where;
    size_t size;
    int code;
  } cases[] = {
      {"/dev/shm", 60 * 1024, 0},              // tmpfs holds 64 KiB a value
      {"/dev/shm", kMacForkMax + 1, kMacIoErr},  // more than any attribute
      {"/tmp", 60 * 1024, kMacIoErr},          // ext4 holds about 4 KB a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " " + std::to_string(c.size));
    char t[64];
    std::snprintf(t, sizeof t, "%s/macfork-XXXXXX", c.where);
    // A machine without this folder, or without leave to write there, skips the test instead of
    // failing it.
    if (!mkdtemp(t)) GTEST_SKIP() << c.where;
    const std::string dir = t;
    Make(dir);
    struct stat st;
    const bool ext4 = std::string(c.where) == "/tmp";
    // /tmp may itself be a tmpfs, where the 60 KiB value would fit and the failure expected by
    // this row would not come. The row is then left out.
    if (ext4 && IsTmpfs(dir)) {
      std::system(("rm -rf '" + dir + "'").c_str());
      continue;
    }
    const std::string big(c.size, 'R');
    // The second file has a small resource fork and must succeed in each row, which shows that the
    // failure of the first does not stop the restore.
    const Served r = Serve("RfsDump1", "FWrt"_fc,
                           RestoreFrames("big", "data", big, 0, 1) + RestoreFrames("after", "more", "rs", 0, 2) +
                               Msg("Stop"_fc));
    const std::vector<std::string> answers = r.Of("DFRt"_fc);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Be16(answers[0], 0), c.code);
    EXPECT_EQ(Be16(answers[1], 0), 0);
    // A file whose resource fork cannot be stored is not put in place at all, not even with its
    // data fork alone.
    EXPECT_EQ(Exists(root + "/big"), c.code == 0);
    if (c.code == 0) EXPECT_EQ(Attr(root + "/big", kMacXattrResource), big);
    EXPECT_EQ(Read(root + "/after"), "more");
    EXPECT_EQ(Strays(root), 0);
    (void)st;
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

class CompareTest : public DumpTest {
 protected:
  // The base goes first because it makes the folder that root names. The cases below count on
  // these sizes: 5 data bytes and 300 resource bytes.
  void SetUp() override {
    DumpTest::SetUp();
    Write(root + "/doc", "hello");
    SetAttr(root + "/doc", kMacXattrResource, std::string(300, 'r'));
  }
  static std::string Begin(uint32_t key = 9) { return Msg("FCmp"_fc, FileData(key, 0, 0, 0, 0, 2, "doc")); }
  // Builds the hash list of a fork: for each piece its length and its hash, four bytes each. The
  // piece "hello" gives 00000005 and then its hash.
  static std::string Hashes(const std::vector<std::string>& pieces) {
    std::string s;
    for (const std::string& p : pieces)
      s += BE(uint32_t(p.size())) + BE(MacForkHash(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    return s;
  }
};

TEST_F(CompareTest, BytesAndHashesFindTheFirstDifference) {
  const std::string rsrc(300, 'r');
  std::string flipped = rsrc;
  // Byte 260 lies in the second piece when the fork is hashed as 256 and 44 bytes, so the first
  // resource hash still matches.
  flipped[260] = 'X';
  // Positions run through both forks, so 5 is added for the data. The byte compare finds the
  // change at 5 + 260 = 265, while the hash compare can tell only where its piece starts, 5 + 256
  // = 261.
  struct Case {
    const char* what;
    uint32_t command;
    std::string data, rsrc;  // as stream data after each 'DFDa'
    int differs;             // byte 11
    uint32_t position;
  } cases[] = {
      {"equal bytes", "FCmp"_fc, "hello", rsrc, 0, 305},
      {"a data byte", "FCmp"_fc, "helpo", rsrc, 1, 3},
      {"a resource byte", "FCmp"_fc, "hello", flipped, 2, 265},
      {"bytes the client lacks", "FCmp"_fc, "hello", rsrc + "more", 2, 305},
      {"equal hashes", "FstC"_fc, Hashes({"hello"}), Hashes({rsrc.substr(0, 256), rsrc.substr(256)}), 0, 305},
      {"a resource hash", "FstC"_fc, Hashes({"hello"}), Hashes({flipped.substr(0, 256), flipped.substr(256)}), 2,
       261},
      {"a data hash", "FstC"_fc, Hashes({"hellO"}), Hashes({rsrc}), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For a byte compare the resource size is the length of what is sent. For hashes the text is a
    // list of entries of 8 bytes, so the real fork size of 300 is given instead.
    const uint32_t R = uint32_t(c.command == "FCmp"_fc ? c.rsrc.size() : 300);
    const std::string frames = Begin() + Msg("DFDa"_fc, FileData(9, 0, 0, 5, 0, 2, "doc")) + Data(c.data) +
                               Msg("DFDa"_fc, FileData(9, 1, R, 5, 5, 2, "doc")) + Data(c.rsrc) +
                               Msg("DFCl"_fc, FileInfo("doc")) + Msg("Stop"_fc);
    const Served r = Serve("RfsDump1", c.command, frames);
    EXPECT_EQ(r.exit, 0);
    // The client first tells what it has of the file, then gives the result of the compare.
    const std::vector<std::string> want = {"DFIn", "DFRt"};
    EXPECT_EQ(r.Trace(), want);
    const std::string info = r.Of("DFIn"_fc).at(0);
    // The key takes 4 bytes and the file's information record 136. The resource fork's size is at
    // offset 36 of that record.
    ASSERT_EQ(info.size(), 140u);
    EXPECT_EQ(Be32(info, 0), 9u);             // the file's key
    EXPECT_EQ(Be32(info, 4 + 36), 300u);      // its resource fork
    const std::string answer = r.Of("DFRt"_fc).at(0);
    // A difference is a result, not an error, so the code stays 0 and byte 11 tells the fork: 0
    // for none, 1 for data, 2 for resource.
    EXPECT_EQ(Be16(answer, 0), 0);
    EXPECT_EQ(uint8_t(answer[11]), c.differs);
    if (c.differs) EXPECT_EQ(Be32(answer, 28), c.position);
  }
}

TEST_F(CompareTest, MissingFilesAndTheOtherModesMessages) {
  const Served gone = Serve("RfsDump1", "FCmp"_fc, Msg("FCmp"_fc, FileData(9, 0, 0, 0, 0, 2, "gone")) +
                                                       Msg("DFCl"_fc, FileInfo("gone")) + Msg("Stop"_fc));
  // With no file to describe there is no 'DFIn', only the answer with the error.
  const std::vector<std::string> want = {"DFRt"};
  EXPECT_EQ(gone.Trace(), want);
  EXPECT_EQ(Be16(gone.Of("DFRt"_fc).at(0), 0), kMacNotFound);
  // Restore messages within a compare, a compare message within a restore, and an unknown message
  // each end the whole command, unlike a file that merely fails.
  EXPECT_EQ(Serve("RfsDump1", "FCmp"_fc, RestoreFrames("doc", "x", "")).exit, kMacParam);
  EXPECT_EQ(Serve("RfsDump1", "FWrt"_fc, Begin()).exit, kMacParam);
  EXPECT_EQ(Serve("RfsDump1", "FWrt"_fc, Msg("Nope"_fc)).exit, kMacParam);
}

TEST_F(CompareTest, HashEntriesAreAcknowledgedEightHundredAtATime) {
  // 1700 entries of one byte each against a data fork of 1700 bytes.
  Write(root + "/doc", std::string(1700, 'd'));
  std::string entries;
  for (int i = 0; i < 1700; ++i) entries += Hashes({"d"});
  std::string frames = Begin() + Msg("DFDa"_fc, FileData(9, 0, 0, 1700, 0, 2, "doc"));
  // 80 bytes make ten entries a frame, so the 1700 entries come in 170 frames and the client has
  // to count across them.
  for (size_t at = 0; at < entries.size(); at += 80) frames += Data(entries.substr(at, 80));
  const Served r = Serve("RfsDump1", "FstC"_fc, frames + Msg("DFCl"_fc, FileInfo("doc")) + Msg("Stop"_fc));
  // One 'LoHs' after 800 entries and one after 1600. The last 100 do not fill a group, so the next
  // message is the result.
  const std::vector<std::string> want = {"DFIn", "LoHs", "LoHs", "DFRt"};
  EXPECT_EQ(r.Trace(), want);
  EXPECT_EQ(uint8_t(r.Of("DFRt"_fc).at(0)[11]), 0);
}

class FolderTest : public DumpTest {};

TEST_F(FolderTest, EachFolderMessage) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  Write(root + "/a/inside", "x");
  Write(root + "/file", "x");
  // Kept to show at the end that replacing a folder empties it but leaves its id.
  const uint32_t a = IdOf("a");
  auto ref = [&](uint32_t folder, const std::string& name) {
    return FileRef(conf.volumes[0].number, folder, name);
  };
  // The rows share one folder tree and run in order: "new" makes n, so the second "new" must take
  // n-1, and "use" then finds n there. Finding "A" gives the folder a, as case is ignored.
  struct Case {
    const char* what;
    std::string frame;
    int code;
    int created;
    const char* folder;  // the folder answered ("" none)
  } cases[] = {
      {"find", Msg("DFnd"_fc, ref(2, "A")), 0, 0, "a"},
      {"find a file", Msg("DFnd"_fc, ref(2, "file")), 0, 0, ""},
      {"find none", Msg("DFnd"_fc, ref(2, "none")), 0, 0, ""},
      {"find in no folder", Msg("DFnd"_fc, ref(999, "x")), kMacNoFolder, 0, ""},
      {"new", Msg("DFDN"_fc, ref(2, "n")), 0, 1, "n"},
      {"new, taken", Msg("DFDN"_fc, ref(2, "n")), 0, 1, "n-1"},
      {"use", Msg("DFDU"_fc, ref(2, "n")), 0, 0, "n"},
      {"use, made", Msg("DFDU"_fc, ref(2, "u")), 0, 1, "u"},
      {"replace, made", Msg("DFDR"_fc, ref(2, "r")), 0, 0, "r"},
      {"replace, erased", Msg("DFDR"_fc, ref(2, "a")), 0, 0, "a"},
      {"another volume", Msg("DFnd"_fc, FileRef(999, 2, "a")), kMacNoVolume, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes sure there is something inside the folder for the replace to erase.
    if (std::string(c.what) == "replace, erased") Write(root + "/a/inside", "x");
    const Served r = Serve("RfsDump1", "FWrt"_fc, c.frame + Msg("Stop"_fc));
    const std::string answer = r.Of("DFDr"_fc).at(0);
    // The answer is a 2-byte code, a 2-byte mark that a folder was made, and the folder's 4-byte
    // id, which is 0 when there is none.
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(Be16(answer, 0), c.code);
    EXPECT_EQ(Be16(answer, 2), c.created);
    EXPECT_EQ(Be32(answer, 4), *c.folder ? IdOf(c.folder) : 0u);
  }
  EXPECT_FALSE(Exists(root + "/a/inside"));  // replaced: erased
  EXPECT_EQ(IdOf("a"), a);

  // Erase by id, and the locked volume refuses.
  Write(root + "/n/x", "x");
  // This message names the folder by id alone; the volume is the one the command was started on.
  const Served erase = Serve("RfsDump1", "FWrt"_fc, Msg("DFDC"_fc, BE(IdOf("n"))) + Msg("Stop"_fc));
  EXPECT_EQ(Be16(erase.Of("DFDr"_fc).at(0), 0), 0);
  EXPECT_FALSE(Exists(root + "/n/x"));
  // Runs on the second volume, which is locked: both making a folder and erasing the root, id 2,
  // must be refused.
  const Served locked = Serve("RfsDump1", "FWrt"_fc, Msg("DFDN"_fc, FileRef(conf.volumes[1].number, 2, "z")) +
                                                         Msg("DFDC"_fc, BE(2)) + Msg("Stop"_fc),
                              conf.volumes[1].number);
  for (const std::string& answer : locked.Of("DFDr"_fc)) EXPECT_EQ(Be16(answer, 0), kMacLocked);
}

TEST_F(FolderTest, DatesAndFinderInformationOfAFolderAndItsRecord) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  const uint32_t a = IdOf("a");
  // RFDirSet {0, set attributes 1, MacDirInfo}: locked, flags 0x0400,
  // created, modified, backup, id, parent, location (3, 4), window, view.
  std::string dir = BE16(0) + BE16(0x11) + BE16(0x0400) + BE16(0) + BE(0xB1000001) + BE(0xB7C07A80) +
                    BE(0xB1000002) + BE(a) + BE(2) + BE16(3) + BE16(4) + BE(0) + BE16(1) + BE16(2) + BE16(3) +
                    BE16(4) + BE16(0x0100) + std::string(52 - 46, '\0');
  // The fields above fill 52 bytes, padded here to 72. With the extended information, the zeros
  // and the name the record reaches 136 bytes, the same as that of a file.
  dir.resize(72, '\0');
  dir += std::string(16, '\0');  // extended information
  dir.resize(104, '\0');
  dir += Counted("a", 32);
  ASSERT_EQ(dir.size(), 136u);
  // Sets the folder's information, then asks for its record twice: by its own id with no name, and
  // by the parent's id 2 with the name. Both ways must reach the same folder. The last request
  // names a folder that does not exist.
  const Served r = Serve("RfsDump1", "FWrt"_fc,
                         Msg("DFDS"_fc, BE16(0) + BE16(1) + dir) + Msg("DDIn"_fc, FileRef(0, a, "")) +
                             Msg("DDIn"_fc, FileRef(0, 2, "a")) + Msg("DDIn"_fc, FileRef(0, 999, "")) + Msg("Stop"_fc));
  EXPECT_EQ(Be16(r.Of("DFDr"_fc).at(0), 0), 0);
  // The last word is 1 because the attributes sent, 0x11, have the lock bit set.
  EXPECT_EQ(Hex(Attr(root + "/a", kMacXattrDates)), "b1000001" "b1000002" "00000001");
  // The folder's Finder information begins at byte 16 of the attribute and takes 16 bytes: 8 for
  // the rectangle, 2 for the flags, 4 for the location and 2 for the view.
  EXPECT_EQ(Hex(Attr(root + "/a", kMacXattrInfo).substr(16, 16)),
            "0001000200030004" "0400" "00030004" "0100");  // rectangle, flags, location, view
  const std::vector<std::string> infos = r.Of("NInf"_fc);
  ASSERT_EQ(infos.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Be16(infos[i], 0), 0);
    // The answer has the layout of the record built above, with the code in its first two bytes:
    // the modification date is at 12 and the id at 20.
    EXPECT_EQ(Be32(infos[i], 20), a);
    EXPECT_EQ(Be32(infos[i], 12), 0xB7C07A80u);  // the modification date set
  }
  EXPECT_EQ(Be16(infos[2], 0), kMacNoFolder);
}

TEST_F(FolderTest, ADuplicateIsAWholeCopy) {
  ASSERT_EQ(mkdir((root + "/into").c_str(), 0755), 0);
  Write(root + "/doc", "hello");
  SetAttr(root + "/doc", kMacXattrResource, "rsrc");
  // A file of that name is in the target folder already, so the copy has to replace it.
  Write(root + "/into/doc", "older");
  std::string info = FileInfo("doc");
  // Each request is the id of the target folder followed by the information of the file to copy.
  // The second file does not exist, and its failure must not affect the first.
  const Served r = Serve("RfsDump1", "FWrt"_fc,
                         Msg("DFDu"_fc, BE(IdOf("into")) + info) +
                             Msg("DFDu"_fc, BE(IdOf("into")) + FileInfo("gone")) + Msg("Stop"_fc));
  const std::vector<std::string> answers = r.Of("DuRt"_fc);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(Hex(answers[0]), "0000");
  EXPECT_EQ(Be16(answers[1], 0), kMacNotFound);
  EXPECT_EQ(Read(root + "/into/doc"), "hello");
  EXPECT_EQ(Attr(root + "/into/doc", kMacXattrResource), "rsrc");
  EXPECT_EQ(Strays(root), 0);
}

TEST_F(DumpTest, ALinkIsNeverFollowed) {
  // Beside the volume's folder, not within it, so any change here would mean that a link was
  // followed.
  const std::string outside = base + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  Write(outside + "/secret", "mine");
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  MacFolder f(root, conf.volumes[0].state, "Disk", TransferKeep);
  uint32_t away = 0;
  // The link may get no id, which leaves away at 0. The request then uses 12345, an id that names
  // no folder here, and the erase must fail either way.
  f.IdOf("away", &away);
  const Served r = Serve("RfsDump1", "FWrt"_fc,
                         RestoreFrames("link", "new", "") + Msg("DFDC"_fc, BE(away ? away : 12345)) + Msg("Stop"_fc));
  EXPECT_EQ(Read(outside + "/secret"), "mine");  // the link itself was replaced
  EXPECT_EQ(Read(root + "/link"), "new");
  EXPECT_TRUE(Exists(outside + "/secret"));
  EXPECT_NE(Be16(r.Of("DFDr"_fc).at(0), 0), 0);
}

// Seeded byte changes in the frames of a restore, a compare, a fast compare
// and a fetch: never a fault (the sanitizers watch), never a stray, and the
// file is never a part of one: the old one, or one whole new one.
TEST_F(DumpTest, MutatedFramesNeverLeaveAStrayOrAMixedFile) {
  Write(root + "/doc", "old contents");
  const std::string name = "doc";
  // Valid exchanges to start from, each with the command it belongs to. "old contents" and "new
  // contents" are both 12 bytes long, so a file of any other size is not a whole one.
  const std::vector<std::pair<std::string, uint32_t>> seeds = {
      {RestoreFrames("doc", "new contents", "rsrc") + Msg("Stop"_fc), "FWrt"_fc},
      {Msg("FCmp"_fc, FileData(9, 0, 0, 0, 0, 2, name)) + Msg("DFDa"_fc, FileData(9, 0, 0, 12, 0, 2, name)) +
           Data("old contents") + Msg("DFCl"_fc, FileInfo(name)) + Msg("Stop"_fc),
       "FCmp"_fc},
      {Msg("FCmp"_fc, FileData(9, 0, 0, 0, 0, 2, name)) + Msg("DFDa"_fc, FileData(9, 0, 0, 12, 0, 2, name)) +
           Data(BE(12) + BE(MacForkHash(reinterpret_cast<const uint8_t*>("old contents"), 12))) +
           Msg("DFCl"_fc, FileInfo(name)) + Msg("Stop"_fc),
       "FstC"_fc},
  };
  // A fixed seed makes each run change the same bytes, so a failing number i can be reproduced.
  std::mt19937_64 rng(83);
  for (int i = 0; i < 3000; ++i) {
    const auto& seed = seeds[rng() % seeds.size()];
    std::string frames = seed.first;
    // Changes one to three bytes anywhere in the frames, headers and lengths included. A byte may
    // happen to get its old value again.
    for (int k = 1 + int(rng() % 3); k > 0; --k) frames[rng() % frames.size()] = char(rng());
    // The restore frames always go to the dump service. The compare frames go there when i is odd
    // and to the fetch service when it is even, where they are not the messages it expects.
    const std::string service = seed.second == "FWrt"_fc || i % 2 ? "RfsDump1" : "RfsFetch";
    Serve(service, service == "RfsFetch" ? "FFet"_fc : seed.second, frames);
    const std::string now = Read(root + "/doc");
    // Whole: the old bytes, or the 12 bytes the frames carried (a changed byte among them is data).
    ASSERT_EQ(now.size(), 12u) << i << " " << now;
    ASSERT_EQ(Strays(root), 0) << i;
  }
}

// The server's bytes given at once, but for a wait before the byte at pause:
// the id table as saved at that moment is kept.
class PausingChannel : public MemChannel {
 public:
  PausingChannel(std::string in, size_t pause, std::string ids) : MemChannel(std::move(in)), pause_(pause), ids_(std::move(ids)) {}
  int WaitReadable(int ms) override {
    // At the pause a wait with a time limit finds nothing, as if the server were slow. A wait
    // without a limit goes through, so the exchange can go on.
    if (ms >= 0 && at_ == pause_) return 0;
    return MemChannel::WaitReadable(ms);
  }
  int Read(void* bytes, size_t size) override {
    // The first read at the pause comes after any wait there, so the copy shows what was saved
    // before the dump went on. The flag keeps later reads from replacing it.
    if (at_ == pause_ && !seen) {
      seen = true;
      MacReadFile(ids_, &atPause);
    }
    return MemChannel::Read(bytes, size);
  }
  bool seen = false;
  std::string atPause;

 private:
  size_t pause_;
  std::string ids_;
};

// The inodes in the id table's bytes.
std::vector<uint64_t> TableInodes(const std::string& bytes) {
  // A table that is missing or cannot be parsed gives an empty list, so a test that looks for an
  // inode in it fails.
  uint32_t next = 0;
  std::vector<MacIdEntry> entries;
  std::vector<uint64_t> inodes;
  if (MacIdTableParse(bytes, &next, &entries))
    for (const MacIdEntry& e : entries) inodes.push_back(e.inode);
  return inodes;
}

// Requests that arrive together share one hold of the id table; it is saved
// before the dump waits for the server, so another link finds the ids given.
TEST_F(DumpTest, TheIdTableIsSavedBeforeTheDumpWaits) {
  // Ends right after the second file, so its length is the position at which the server falls
  // silent before "three".
  const std::string head = Open("RfsDump1") + Cmd("FWrt"_fc, Block(conf.volumes[0].number)) +
                           RestoreFrames("one", "1", "") + RestoreFrames("two", "22", "");
  PausingChannel ch(head + RestoreFrames("three", "333", "") + Msg("Stop"_fc), head.size(),
                    conf.volumes[0].state + "/ids");
  MacServe(ch, conf, TransferKeep);
  // If the dump never read at the pause, atPause would be empty and the checks below would say
  // nothing about it.
  ASSERT_TRUE(ch.seen);
  const auto inode = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat((root + "/" + name).c_str(), &st), 0) << name;
    return uint64_t(st.st_ino);
  };
  const auto has = [](const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  const std::vector<uint64_t> atPause = TableInodes(ch.atPause);
  EXPECT_TRUE(has(atPause, inode("one")));
  EXPECT_TRUE(has(atPause, inode("two")));
  // The third file arrives after the pause. Finding it here would mean that the copy was taken too
  // late to prove anything.
  EXPECT_FALSE(has(atPause, inode("three")));
  std::string last;
  ASSERT_TRUE(MacReadFile(conf.volumes[0].state + "/ids", &last));
  EXPECT_TRUE(has(TableInodes(last), inode("three")));
  EXPECT_EQ(Read(root + "/three"), "333");
  EXPECT_FALSE(TransferLogged("is not saved"));
}

// A table that cannot be saved as the hold is let go fails the command,
// whether the dump lets it go at the end or while it waits for the server.
TEST_F(DumpTest, AnIdTableThatCannotBeSavedFailsTheCommand) {
  const std::string state = conf.volumes[0].state;
  // A folder stands where the new table would be written, so opening it for writing fails, even
  // for root, whom file permissions would not stop.
  ASSERT_EQ(std::system(("mkdir -p '" + state + "/ids.new'").c_str()), 0);  // the table is written aside there
  const std::string head = Open("RfsDump1") + Cmd("FWrt"_fc, Block(conf.volumes[0].number)) + RestoreFrames("one", "1", "");
  const std::string all = head + RestoreFrames("two", "22", "") + Msg("Stop"_fc);
  // A pause one past the last byte is never reached, so in that row the table is saved only as the
  // command ends. In the other the dump has to save it while it waits for "two".
  const struct {
    const char* what;
    size_t pause;  // where the server's bytes wait (none: all at once)
  } cases[] = {{"at the end", all.size() + 1}, {"at a wait", head.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, or the message logged in the first would satisfy the check in the
    // second.
    TransferLines().clear();
    PausingChannel ch(all, c.pause, state + "/ids");
    MacServe(ch, conf, TransferKeep);
    // Starts at a value that is no Mac error code, so a command that sends no result at all fails
    // the check.
    int32_t exit = 1;
    for (const Out& o : Parse(ch.out))
      if (o.frame == 7) exit = o.result;
    EXPECT_EQ(exit, kMacIoErr);
    EXPECT_TRUE(TransferLogged("is not saved"));
  }
}

}  // namespace
