// The client volume's dump: restore, compare, fast compare and duplicate against
// a real clientd and courier, and the records it builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostio/errmap.h"
#include "windisk/tests/vrem_fixture.h"

using hostio::VPcFsFileData;
using hostio::VPcFsFileInfo;
using hostio::VPcFsNodeInfo;
using namespace vrem_test;
using Bytes = std::vector<unsigned char>;

namespace {

// Lays each word out least significant byte first whatever the host's order, so 4096 (0x1000)
// becomes the bytes 00 10 00 00.
Bytes LE(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

TEST(VRemRecords, FastComparePairsCoverEach4096BytesAndGoTenAMessage) {
  Bytes data(46080);
  // The i / 300 term matters: i * 7 alone repeats every 256 bytes, so each 4096-byte block would
  // hash the same and a pair taken from the wrong offset would still match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 300);
  auto hash = [&](size_t at, uint32_t n) { return hostio::PCHashBlock(data.data() + at, int(n)); };
  // 10,000 bytes: three pairs in one message of 24 bytes.
  auto ten = VRemHashPairs(data.data(), 10000);
  ASSERT_EQ(ten.size(), 1u);
  // Each pair is the length word first, then the hash of that many bytes. The last block is what
  // remains: 10000 - 2 * 4096 = 1808, starting at 8192.
  EXPECT_EQ(ten[0], LE({4096, hash(0, 4096), 4096, hash(4096, 4096), 1808, hash(8192, 1808)}));
  // 46,080 bytes: ten pairs (80 bytes), then two (16), the last for 1,024 bytes.
  auto big = VRemHashPairs(data.data(), 46080);
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].size(), 80u);
  // The second message goes on where ten pairs end, at 10 * 4096 = 40960. The twelfth block starts
  // at 45056 and holds 46080 - 45056 = 1024 bytes.
  EXPECT_EQ(big[1], LE({4096, hash(40960, 4096), 1024, hash(45056, 1024)}));
  for (size_t k = 0; k < 10; ++k) {
    const Bytes pair(big[0].begin() + long(8 * k), big[0].begin() + long(8 * k + 8));
    EXPECT_EQ(pair, LE({4096, hash(4096 * k, 4096)})) << k;
  }
  // No data gives no message at all, not one empty message.
  EXPECT_TRUE(VRemHashPairs(data.data(), 0).empty());
}

TEST(VRemRecords, TheStreamChoiceFollowsTheFirstFlagThatMatches) {
  // The cases fix the precedence: 0x2 wins over everything beside it, then 0x8, then 0x20, then
  // 0x10. The bits 0x4, 0x40 and 0x80 choose nothing, so they give 1 just as 0 does.
  struct Case {
    uint32_t flags;
    int choice;
  } cases[] = {{0, 1}, {0x2, -1}, {0x2 | 0x8 | 0x10 | 0x20, -1}, {0x8, 0}, {0x8 | 0x20, 0},
               {0x20, -2}, {0x20 | 0x10, -2}, {0x10, -3}, {0x4 | 0x40 | 0x80, 1}};
  for (const Case& c : cases) EXPECT_EQ(VRemStreamChoice(c.flags), c.choice) << std::hex << c.flags;
}

// The item's words on the wire: result, key, flags, state, replace and time
// rules, size and offset; the folder travels apart.
TEST(VRemRecords, AnItemTravelsAsItsTransferRecord) {
  PcFsItem item;
  item.result = -1102;
  item.item = 77;
  item.flags = 0x15;
  item.state = 8;
  item.replaceAction = 3;
  item.dateRule = 2;
  // Size and offset need more than 32 bits, and their halves differ, so swapped or lost high words
  // show. 0x100000002 must travel as the low word 2 followed by the high word 1.
  item.size = 0x100000002ull;
  item.position = 0x300000004ull;
  item.name = TPCString(u"a");
  TPCString f(u"C:\\d");
  item.folder.SetPath(&f);
  VPcFsFileData wire;
  // The key given here, 9, is what travels in word 1; the item's own number, 77, is not in the
  // record.
  VRemToWire(item, 9, &wire);
  const uint32_t want[13] = {uint32_t(-1102), 9, 0, 0x15, 8, 3, 2, 2, 1, 4, 3, 0, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(wire.m_block[i], want[i]) << i;
  EXPECT_FALSE(wire.m_parFolder.IsValid());
  Bytes bytes(size_t(wire.NetStoreSize()));
  ASSERT_EQ(wire.NetExport(bytes.data(), int(bytes.size())), int(bytes.size()));
  // The same first eleven words as bytes, least significant first: -1102 is 0xFFFFFBB2 and so
  // begins B2 FB. In the export they take bytes 4 to 47.
  const Bytes block = {0xB2, 0xFB, 0xFF, 0xFF, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0, 0x08, 0, 0, 0, 0x03, 0, 0,
                       0,    0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x03, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 48), block);
  PcFsItem back;
  // VRemToWire left the folder out, so the test puts it in by hand before the record is read back.
  wire.m_parFolder = item.folder;
  VRemFromWire(wire, &back);
  EXPECT_EQ(back.result, -1102);
  EXPECT_EQ(back.state, 8u);
  EXPECT_EQ(back.size, item.size);
  EXPECT_EQ(back.position, item.position);
  EXPECT_EQ(back.name, item.name);
  EXPECT_EQ(back.folder, item.folder);
}

class VRemDumpTest : public VRemSinkTest {
 protected:
  // Sends one file's stored stream in pieces as the sink does, advancing the
  // item: VDRt or VDEq first, VDCl last, then waits for its report.
  void SendFile(ModuleData* v, PcFsItem* item, const Bytes& stream, bool compare, const PcFsNode* node) {
    // Cleared for each file, so that the count checked at the end belongs to this file alone.
    Sunk().reports = 0;
    ASSERT_EQ(compare ? v->send("VDEq"_fc, item) : v->send("VDRt"_fc, item, node), 0);
    // A stream of 70,000 bytes goes as 30,000, 30,000 and 10,000. The position moves only after a
    // piece is sent, so each VDDa carries the offset of its own first byte: 0, 30000, 60000. An
    // empty stream sends no piece.
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - at, 30000);
      ASSERT_EQ(v->send("VDDa"_fc, item, stream.data() + at, int32_t(n)), 0);
      at += n;
      item->position = at;
    }
    ASSERT_EQ(v->send("VDCl"_fc, item), 0);
    EXPECT_EQ(v->send("VDFh"_fc, 0), 0);
    EXPECT_EQ(Sunk().reports, 1);
  }
};

TEST_F(VRemDumpTest, ARestoredFileComparesEqualAndADifferenceIsFound) {
  const std::string content = Pattern(100000, 1);
  Put("src.bin", content);
  Mkdir("docs");
  const Bytes stream = BackupStreamOf(u"T:\\src.bin");
  PcFsNode node;
  TPCFileLoc src;
  TPCString sp(u"T:\\src.bin");
  src.SetPath(&sp);
  ASSERT_EQ(src.GetInfo(&node.file.m_info, 1), 0);
  // The node keeps the source's information but takes the new name, so the file is restored as
  // new.bin beside nothing of that name.
  node.file.m_info.m_name = TPCString(u"new.bin");

  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  PcFsItem item = Item(u"C:\\docs", u"new.bin", content.size());
  SendFile(v, &item, stream, false, &node);
  EXPECT_EQ(Sunk().result, 0);
  // A null sink closes the dump. The state is looked at only after that, when nothing can still
  // change it.
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(Sunk().state, 0u);
  EXPECT_TRUE(Get("docs/new.bin") == content);
  EXPECT_EQ(NetReservationDepth(conn), 0);

  // The mode given to VDmp picks the work: 0 restores, 1 compares and -1 compares fast. The
  // unchanged cases must come first, because the altered file stays on the disk for the cases
  // after it.
  struct Case {
    const char* what;
    int32_t mode;
    bool change;
    bool same;
  } cases[] = {{"compare", 1, false, true}, {"fast compare", -1, false, true},
               {"compare of a changed file", 1, true, false}, {"fast compare of a changed file", -1, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.change) {
      std::string other = content;
      // XOR with a value other than zero must change the byte, and the length stays the same, so
      // only the content can give the difference away.
      other[50000] ^= 0x55;
      Put("docs/new.bin", other);
    }
    ASSERT_EQ(v->send("VDmp"_fc, sink, c.mode), 0);
    PcFsItem again = Item(u"C:\\docs", u"new.bin", content.size());
    Sunk().infos = 0;
    SendFile(v, &again, stream, true, nullptr);
    EXPECT_EQ(Sunk().infos, 1);
    EXPECT_EQ(Sunk().infoItem, 12);
    // A difference is not a failure: the result stays 0 and only the state tells that the files
    // differ.
    EXPECT_EQ(Sunk().result, 0);
    if (c.same) EXPECT_EQ(Sunk().state, 0u);
    else EXPECT_NE(Sunk().state, 0u);
    EXPECT_EQ(v->send("VDFh"_fc, 1), 0);
    EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  }
}

TEST_F(VRemDumpTest, FoldersAreMadeFoundAndAFileDuplicated) {
  Put("a.txt", "duplicate me");
  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  TPCFolderLoc root, made, found;
  TPCString rp(u"C:\\");
  root.SetPath(&rp);
  const TPCString name(u"copies");
  // Starts at a value the call does not give, so the 1 below has to come from it.
  int32_t created = -1;
  EXPECT_EQ(v->send("VDDU"_fc, &root, &name, &made, &created), 0);
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(Exists("copies"));
  EXPECT_EQ(Path(made.Path()), u"C:\\copies");
  EXPECT_EQ(v->send("VDDF"_fc, &root, &name, &found), 0);
  EXPECT_EQ(found, made);
  VPcFsNodeInfo info;
  EXPECT_EQ(v->send("VDDI"_fc, &made, &info), 0);
  EXPECT_EQ(info.m_name, name);
  const TPCString none(u"none");
  // A folder not there: no information, and its failure.
  TPCFolderLoc gone;
  TPCString gp(u"C:\\gone");
  gone.SetPath(&gp);
  EXPECT_NE(v->send("VDDI"_fc, &gone, &info), 0);
  // The record still held "copies" from the call before, so an empty name shows that the failed
  // call cleared it.
  EXPECT_TRUE(info.m_name.IsEmpty());
  // A folder not there is found empty.
  EXPECT_EQ(v->send("VDDF"_fc, &root, &none, &found), 0);
  // Unlike VDDI, this call answers 0 for a missing folder; the caller must look at the location,
  // which no longer holds the folder found before.
  EXPECT_FALSE(found.IsValid());

  PcFsItem source = Item(u"C:\\", u"a.txt", 12);
  PcFsNode dest;
  dest.file.m_info.m_name = TPCString(u"a.txt");
  dest.file.m_info.m_parFolder = made;
  EXPECT_EQ(v->send("VuFi"_fc, &source, &dest), 0);
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(Get("copies/a.txt"), "duplicate me");
}

// A fatal file result stops the rest of the dump: the next file is refused at
// once, and nothing more is sent.
TEST_F(VRemDumpTest, AfterAFatalFileResultTheNextFileAnswersItAtOnce) {
  Put("x.bin", "x");
  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  PcFsItem item = Item(u"C:\\", u"x.bin", 1);
  PcFsNode node;
  ASSERT_EQ(v->send("VDRt"_fc, &item, &node), 0);
  // The file is started but not yet answered, so the volume counts one and currentKey still names
  // it.
  EXPECT_EQ(VRemOf(v)->outstanding, 1);
  // The client's answer for it.
  VPcFsFileData wire;
  // The answer is built here from the item's own record: the current key ties it to the open file,
  // and word 0, the result, is replaced by the fatal code.
  VRemToWire(item, VRemOf(v)->currentKey, &wire);
  wire.m_block[0] = uint32_t(kVRemNoVolume);
  Bytes body(size_t(wire.NetStoreSize()));
  ASSERT_EQ(wire.NetExport(body.data(), int(body.size())), int(body.size()));
  ModuleData* tran = VRemTrackOf(v)->transaction;
  ASSERT_NE(tran, nullptr);
  // Hands the record to the volume as the transaction's arrived data, which ends the wait for that
  // file and stores the code.
  v->send("nTAv"_fc, tran, 0, "DFRt"_fc, body.data(), int32_t(body.size()));
  EXPECT_EQ(Sunk().result, kVRemNoVolume);
  EXPECT_EQ(VRemOf(v)->outstanding, 0);
  // Kept to show that the refused calls below use up no key.
  const uint32_t keys = VRemOf(v)->nextKey;
  PcFsItem next = Item(u"C:\\", u"y.bin", 1);
  EXPECT_EQ(v->send("VDRt"_fc, &next, &node), kVRemNoVolume);
  EXPECT_EQ(v->send("VDEq"_fc, &next), kVRemNoVolume);
  const unsigned char byte = 0;
  EXPECT_EQ(v->send("VDDa"_fc, &next, &byte, 1), kVRemNoVolume);
  EXPECT_EQ(VRemOf(v)->nextKey, keys);
  EXPECT_EQ(VRemOf(v)->outstanding, 0);
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  // A new dump starts clean.
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  // The code that refused the earlier files belongs to that dump only; opening the next one resets
  // it.
  EXPECT_EQ(VRemOf(v)->firstFatal, 0);
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
}

TEST_F(VRemDumpTest, EndingADumpThatIsNotOpenOnlyFrees) {
  ModuleData* v = Remote();
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  ModuleData* none = Remote(nullptr);
  // A volume without a disk refuses to open a dump, and the depth checked next shows that the
  // refusal leaves no reservation behind.
  EXPECT_EQ(none->send("VDmp"_fc, sink, 0), kVRemNoVolume);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

}  // namespace

// The security of a link or a FIFO on the client put back onto the entry as it
// stands (a security-only item, as the security state file writes them).
TEST_F(VRemDumpTest, SecurityOnlyItemsReachLinksAndSpecialFiles) {
  Mkdir("src");
  Mkdir("dst");
  // The link points at a name that does not exist, so any step that followed it instead of working
  // on the link itself would fail.
  ASSERT_EQ(symlink("target", (vol_ + "/src/link").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/src/fifo").c_str(), 0640), 0);
  // The process's umask may take bits away from the mode given to mkfifo; chmod sets exactly 0640.
  ASSERT_EQ(chmod((vol_ + "/src/fifo").c_str(), 0640), 0);
  // Giving entries to other owners needs root's rights, so without them the test stops here.
  // lchown changes the link, not its target.
  for (const char* n : {"link", "fifo"}) ASSERT_EQ(lchown((vol_ + "/src/" + n).c_str(), 1234, 4321), 0);
  ASSERT_EQ(symlink("target", (vol_ + "/dst/link").c_str()), 0);
  // Made with another mode than the source, so that 0640 at the end can only come from the
  // restored security.
  ASSERT_EQ(mkfifo((vol_ + "/dst/fifo").c_str(), 0600), 0);
  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  for (const char16_t* name : {u"link", u"fifo"}) {
    // Both names have four characters; a name of another length needs this changed.
    const std::string narrow(name, name + 4);
    SCOPED_TRACE(narrow);
    const Bytes stream = BackupStreamOf(u"T:\\src\\" + std::u16string(name), -1);
    PcFsItem item = Item(u"C:\\dst", name, 0);
    item.flags = kPcItemSecurityOnly;
    PcFsNode node;
    node.file.m_info.m_name = TPCString(name);
    node.file.m_info.m_attributes = 0x420;
    SendFile(v, &item, stream, false, &node);
    EXPECT_EQ(Sunk().result, 0);
    struct stat st;
    ASSERT_EQ(lstat((vol_ + "/dst/" + narrow).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  struct stat st;
  ASSERT_EQ(lstat((vol_ + "/dst/fifo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char target[64] = {};
  // readlink answers 6, the length of "target", and would fail on anything but a link, so the
  // entry was not replaced by a file.
  EXPECT_EQ(readlink((vol_ + "/dst/link").c_str(), target, sizeof target - 1), 6);
}
