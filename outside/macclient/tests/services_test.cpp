// The volume calls of the simulator over an in-memory channel against a folder
// of the test's own: the scan, privileges, boot blocks, deletes, a new folder,
// renames and the erase; and that no call follows a symbolic link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "macclient/macfolder.h"
#include "macclient/macnodes.h"
#include "macclient/macvolume.h"
#include "macclient/tests/memchannel.h"
#include "macclient/tests/testconf.h"
#include "macclient/tests/testlog.h"

namespace {

using namespace macclient_test;

// A constant time in Unix seconds, handed to MakeTestConf so that what the simulator stamps does
// not change from run to run.
int64_t TestClock() { return 1000000000; }

// Reads two big-endian bytes as a signed number, so that result codes compare directly: the bytes
// FF 88 give 0xFF88, which is -120. The casts to uint8_t come first because a plain char of 0x80
// or more could be negative and would spoil the shift and the or. The caller must make sure that
// at + 1 lies inside s.
int Be16(const std::string& s, size_t at) { return int16_t(uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]))); }

// Builds a Pascal string in a field of fixed width: a count byte, the name, then zeros up to room.
// Counted("sub", 32) is the byte 3, "sub" and 28 zeros. A name of room bytes or more loses its
// tail while the count byte keeps the full length.
std::string Counted(const std::string& name, size_t room) {
  std::string s = char(name.size()) + name;
  s.resize(room, '\0');
  return s;
}
// The parameter block: the volume reference in word 9.
std::string Block(uint32_t reference, uint32_t word1 = 0) {
  // Ten little-endian words of 4 bytes, 40 in all. Words 0 and 1 come first, the loop adds words 2
  // to 8 as zeros, and the reference lands in word 9. Tests patch word 0 in place by replacing
  // bytes 0 to 3.
  std::string b = LE(0) + LE(word1);
  for (int i = 2; i < 9; ++i) b += LE(0);
  return b + LE(reference);
}
// 16 bytes: the result at 0, the node at 4, the depth at 10 and the folder id at 12. The reply has
// the same form, so a successful one equals its request byte for byte.
std::string DirScan(uint32_t node, uint16_t depth, uint32_t id) {
  return BE16(0) + BE16(0) + BE(node) + BE16(0) + BE16(depth) + BE(id);
}
// The parent id sits at offset 32 and the counted name at 36, which makes 68 bytes. The first two
// bytes are sent as 0 and come back as the result.
std::string FileData(uint32_t parent, const std::string& name, uint32_t key = 77) {
  return BE16(0) + BE16(0) + BE(key) + std::string(8, '\0') + BE16(0) + BE16(0) + BE(0) + BE(0) + BE(0) +
         BE(parent) + Counted(name, 32);
}
// Offsets the privilege tests read back: result 0, key 4, owner 8, group 12, rights 16, parent 20,
// name 24. With the name's 256 bytes the record has 280.
std::string Access(uint32_t parent, const std::string& name, uint32_t owner = 0, uint32_t group = 0,
                   uint32_t rights = 0) {
  return BE16(0) + BE16(0) + BE(5) + BE(owner) + BE(group) + BE(rights) + BE(parent) + Counted(name, 256);
}
// Here the result is not in front: the id is at 4, the kind at 8, the result at 10 and the counted
// name at 12. The kind is 1 for a user and 2 for a group in the requests below.
std::string Priv(uint16_t kind, uint32_t id, const std::string& name = "") {
  return BE(9) + BE(id) + BE16(kind) + BE16(0) + Counted(name, 34) + std::string(2, '\0');
}
// The volume is named in the record itself, so a command opened with Block(1) can still be pointed
// at volume 2 or at an unknown volume 9.
std::string FileRef(uint32_t reference, uint32_t folder, const std::string& name) {
  return BE(reference) + BE(folder) + Counted(name, 32);
}

// lstat looks at the item itself, so a symbolic link counts as present even if its target is gone,
// and a removed link counts as gone although its target remains.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct Served {
  // Starts at 1 so that a test expecting 0 fails when the command never sent its end frame.
  int32_t exit = 1;
  std::vector<Out> messages;  // in order
  std::string data;           // stream data
  // The bodies of messages with tag.
  std::vector<std::string> Of(uint32_t tag) const {
    // Keeps the order of arrival, so index 0 answers the first request that draws this tag,
    // whatever other messages came in between.
    std::vector<std::string> all;
    for (const Out& o : messages)
      if (o.tag == tag) all.push_back(o.body);
    return all;
  }
};

// Gives each test a fresh temporary folder with two volumes: "Disk", reachable as reference 1, and
// the locked and shared "Shut", reference 2. Several tests expect owner 0 or call chown, so they
// need to run as root.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X letters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/macservices-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    Lines().clear();
    // A fatal assertion inside a helper returns from that helper alone. The wrapper makes SetUp
    // stop as well, before the next line indexes a volume list that may be empty.
    ASSERT_NO_FATAL_FAILURE(MakeTestConf(&conf, base, {"RfsVol1", "RfsDel", "RfsDump1"},
                                         {"Disk=disk,startup", "Shut=shut,locked,shared"}, TestClock));
    root = conf.volumes[0].folder;
    // Lies beside the volume folders, not inside them. Tests plant links to it in a volume and
    // then look whether keep.txt or the folder's mode has changed.
    outside = base + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Write(outside + "/keep.txt", "mine");
    std::string why;
    ASSERT_EQ(MacPrepareVolumes(&conf, Keep, &why), 0) << why;
  }
  // Runs even when SetUp failed. rm takes away the planted links themselves and does not descend
  // into their targets.
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  // Returns void because the ASSERT macros contain a bare return. When the file can't be opened
  // the test is marked as failed, but the caller carries on.
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Sets the locked flag through the dates attribute, for files and folders alike. The l form of
  // the call marks the item itself and not a link's target. The two dates are arbitrary but
  // distinct, and the scan test finds them again in its byte fixture.
  static void Lock(const std::string& path) {
    const std::string d = MacDatesBytes(MacDates{0xB0000001, 0xB0000002, kMacDatesLocked});
    ASSERT_EQ(lsetxattr(path.c_str(), kMacXattrDates, d.data(), d.size(), 0), 0);
  }
  // Asks a MacFolder of its own over the same state folder that the served commands use, so the id
  // matches theirs. Because it returns a value it can't use ASSERT: a failed lookup is reported
  // and yields 0.
  uint32_t IdOf(const std::string& rel) {
    MacFolder f(root, conf.volumes[0].state, "Disk", Keep);
    uint32_t id = 0;
    EXPECT_EQ(f.IdOf(rel, &id), 0) << rel;
    return id;
  }

  // One command on service with the frames that follow it.
  Served Serve(const std::string& service, const std::string& command, const std::string& frames = "") {
    // The whole conversation is laid out in advance: the open record, the command, then the
    // frames. MacServe returns once it is done with that input, and the output is judged
    // afterwards.
    MemChannel ch(Open(service) + command + frames);
    MacServe(ch, conf, Keep);
    Served r;
    // Sorts the output by frame number: 3 is a message, 4 is stream data whose pieces are joined,
    // 7 is the end with its result code. Frames of other numbers are passed over.
    for (const Out& o : Parse(ch.out)) {
      if (o.kind == Out::Answer) EXPECT_EQ(o.result, 0);
      else if (o.frame == 3) r.messages.push_back(o);
      else if (o.frame == 4) r.data += o.body;
      else if (o.frame == 7) r.exit = o.result;
    }
    return r;
  }

  std::string base, root, outside;
  MacConfig conf;
};

TEST_F(ServicesTest, AScanAnswersEachFolderWithItsItems) {
  Write(root + "/doc", "hello");
  // The explicit lengths are needed because a literal with zero bytes would otherwise end at the
  // first one. The pieces add up to 8 + 8 + 8 + 8 + 9 + 1 + 6 + 12 = 60 bytes. The 0x44 falls at
  // offset 41, so it shows up twice in the reply: as the word 0044 and inside the copied extended
  // info.
  const std::string info = std::string("AFP\0\0\0\1\0", 8) + std::string(8, '\0') + "TEXTttxt" +
                           std::string("\x01\x00\x00\x10\x00\x20\x00\x00", 8) + std::string(9, '\0') + "\x44" +
                           std::string(6, '\0') + std::string(12, '\0');
  ASSERT_EQ(info.size(), 60u);
  ASSERT_EQ(setxattr((root + "/doc").c_str(), kMacXattrInfo, info.data(), info.size(), 0), 0);
  // Four bytes here and the five of "hello" give the two fork lengths 4 and 5 in the fixture.
  ASSERT_EQ(setxattr((root + "/doc").c_str(), kMacXattrResource, "rsrc", 4, 0), 0);
  Lock(root + "/doc");
  // The first entry, the access time, is left as it is; the second sets the modification time to
  // 1000000000. Mac dates count from 1904, which adds 2082844800 seconds: 3082844800, or b7c07a80
  // in the fixture. This has to follow the write of the contents, which would set the time anew.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/doc").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // With the bit for a regular file this is octal 100640, the 81a0 of the fixture.
  ASSERT_EQ(chmod((root + "/doc").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
  Write(root + "/sub/inner", "x");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  // A pipe would block whoever opens it for reading with no writer, so the scan has to tell it
  // apart without such an open.
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  const uint32_t doc = IdOf("doc"), sub = IdOf("sub");

  // Three folder requests with a flush between them: the root, whose id is 2, then "sub" one level
  // down, then an id that no folder has. The flush draws no message of its own.
  const Served r = Serve("RfsVol1", Cmd("Scan"_fc, Block(1)),
                      Msg("DScn"_fc, DirScan(0xFFFFFFF0, 0, 2)) + Msg("Flsh"_fc) +
                          Msg("DScn"_fc, DirScan(0xFFFFFFEF, 1, sub)) + Msg("DScn"_fc, DirScan(5, 1, 999)) +
                          Msg("Stop"_fc));
  EXPECT_EQ(r.exit, 0);
  std::vector<uint32_t> tags;
  for (const Out& o : r.messages) tags.push_back(o.tag);
  // A request is answered by DInt, one NScn for each item and a closing DScn. The root gives two
  // items, "sub" gives one, and the unknown folder gives none but still has its DInt and DScn.
  const std::vector<uint32_t> want = {"DInt"_fc, "NScn"_fc, "NScn"_fc, "DScn"_fc, "DInt"_fc, "NScn"_fc,
                                      "DScn"_fc, "DInt"_fc, "DScn"_fc};
  EXPECT_EQ(tags, want);
  const std::vector<std::string> nodes = r.Of("NScn"_fc), ends = r.Of("DScn"_fc);
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  // The file, byte for byte: head {node, 0, depth}, then its MacFileInfo.
  const std::string fixture =
      "fffffff0" "00000000" "00000000"                               // head
      "0000" "0001" "0100" "0000"                                    // result, locked, Finder flags
      "b0000001" "b7c07a80" "b0000002" + Hex(BE(doc)) + "00000002"   // dates, id, parent
      "00100020" "00000000" "00000004" "00000005"                    // location, word, rsrc, data
      "54455854" "74747874" "0044" "81a0" "0000" "0000" "0000" "0000"  // type, creator, ext flags, mode, owner, group
      "00000000" "00000000" + std::string(18, '0') + "44" + std::string(12, '0') +  // +64, +68, ext info
      std::string(32, '0') + "03646f63" + std::string(56, '0');      // +88, name
  // Compared as hex so that a mismatch can be read in the failure text. The node and depth in the
  // head are those of the request that the item answers.
  EXPECT_EQ(Hex(nodes[0]), fixture);
  // The folder: its id, parent, rights and the count of its items.
  const std::string f = nodes[1].substr(12);
  EXPECT_EQ(Be16(f, 2), 0x10);
  EXPECT_EQ(Be32(f, 20), sub);
  EXPECT_EQ(Be32(f, 24), 2u);
  // The low bytes are owner 07, group 03 and everyone 00, from mode 0750: read, write and search
  // make 7, read and search make 3. The top byte holds this process's own rights, 07, with 0x80
  // added because it is the owner.
  EXPECT_EQ(Be32(f, 32), 0x87000307u);  // this process owns it; rwx r-x ---
  EXPECT_EQ(Be16(f, 46), 1);
  EXPECT_EQ(f.substr(104, 4), std::string("\3sub", 4));
  EXPECT_EQ(Be32(nodes[2], 0), 0xFFFFFFEFu);
  EXPECT_EQ(Be16(nodes[2], 8), 1);
  EXPECT_EQ(Be32(nodes[2], 12 + 24), sub);
  // Each request comes back with its result; a folder of no id answers -120.
  EXPECT_EQ(Hex(ends[0]), Hex(DirScan(0xFFFFFFF0, 0, 2)));
  EXPECT_EQ(Hex(ends[1]), Hex(DirScan(0xFFFFFFEF, 1, sub)));
  EXPECT_EQ(Be16(ends[2], 0), kMacNoFolder);
  // The link and the pipe are told in the log, not served.
  EXPECT_TRUE(Logged("\"away\" is neither a file nor a folder"));
  EXPECT_TRUE(Logged("\"pipe\" is neither a file nor a folder"));
}

TEST_F(ServicesTest, ScanQuirksTellATwinIdAndAnEmptyName) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  Write(root + "/a/file", "");
  // The test options are keyed by the volume's name and hold paths relative to its root.
  conf.test.twinId["Disk"].insert("a/b");
  conf.test.noName["Disk"].insert("a/file");
  const uint32_t a = IdOf("a");
  const Served r = Serve("RfsVol1", Cmd("Scan"_fc, Block(1)), Msg("DScn"_fc, DirScan(1, 1, a)) + Msg("Stop"_fc));
  EXPECT_EQ(r.exit, 0);
  const std::vector<std::string> nodes = r.Of("NScn"_fc);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(Be32(nodes[0], 12 + 20), a);  // "b" with its parent's id
  EXPECT_EQ(uint8_t(nodes[1][12 + 104]), 0);  // "file" with no name
  // Requests of another form end the command.
  EXPECT_EQ(Serve("RfsVol1", Cmd("Scan"_fc, Block(1)), Msg("DScn"_fc, "short")).exit, kMacParam);
  // Bytes of a stream arrive where the scan waits for a message; the next check sends a message
  // far longer than a delete record. Both must end the command with a parameter error.
  EXPECT_EQ(Serve("RfsVol1", Cmd("Scan"_fc, Block(1)), Data(std::string(5000, 'x'))).exit, kMacParam);
  EXPECT_EQ(Serve("RfsDel", Cmd("Delt"_fc, Block(1)), Msg("DeQD"_fc, std::string(2000, 'x'))).exit, kMacParam);
  // Stream data where a record message is due is dropped unread.
  for (const auto& [service, call] : std::vector<std::pair<std::string, uint32_t>>{
           {"RfsVol1", "VFnd"_fc}, {"RfsDel", "DCrt"_fc}, {"RfsDel", "DRen"_fc}})
    EXPECT_EQ(Serve(service, Cmd(call, Block(1)), Data(std::string(3000, 'x'))).exit, kMacParam) << service;
  // The fixture has only references 1 and 2, so 9 names no volume.
  EXPECT_EQ(Serve("RfsVol1", Cmd("Scan"_fc, Block(9))).exit, kMacNoVolume);
}

TEST_F(ServicesTest, PrivilegesAreTheOwnerGroupAndModeBits) {
  ASSERT_EQ(mkdir((root + "/shared").c_str(), 0750), 0);
  // Gives the folder to user 1 and group 1, so that the first case sees an owner other than this
  // process: its rights begin with 07 instead of 87.
  ASSERT_EQ(chown((root + "/shared").c_str(), 1, 1), 0);
  Write(root + "/plain", "");
  ASSERT_EQ(chmod((root + "/plain").c_str(), 0705), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  struct Case {
    const char* what;
    uint32_t tag;
    std::string record;
    int16_t result;
    uint32_t owner, group, rights;
  };
  // The order counts: the first case reads "shared" as chown left it, and "set back" later changes
  // its owner and mode, which the checks after the loop rely on. In the rights the low bytes are
  // everyone, group and owner, so mode 0705 of "plain" reads 03, 00, 07.
  const std::vector<Case> cases = {
      {"a folder of another owner", "GAcc"_fc, Access(2, "shared"), 0, 1, 1, 0x07000307},
      {"a file", "GAcc"_fc, Access(2, "plain"), 0, 0, 0, 0x87030007},
      {"the root by the volume's name", "GAcc"_fc, Access(2, "Disk"), 0, 0, 0, 0x87030307},
      {"the root by its id", "GAcc"_fc, Access(2, ""), 0, 0, 0, 0x87030307},
      {"set back", "SAcc"_fc, Access(2, "shared", 0, 0, 0x00070707), 0, 0, 0, 0x87070707},
      {"a link is not followed", "GAcc"_fc, Access(2, "away"), kMacNotFound, 0, 0, 0},
      {"no such item", "GAcc"_fc, Access(2, "none"), kMacNotFound, 0, 0, 0},
      {"a bad name", "GAcc"_fc, Access(2, ".."), kMacBadName, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Served r = Serve("RfsVol1", Cmd("AcPv"_fc, Block(1)), Msg(c.tag, c.record) + Msg("Stop"_fc));
    EXPECT_EQ(r.exit, 0) << c.what;
    ASSERT_EQ(r.Of(c.tag).size(), 1u) << c.what;
    const std::string a = r.Of(c.tag)[0];
    ASSERT_EQ(a.size(), kMacAccessSize);
    EXPECT_EQ(Be16(a, 0), c.result) << c.what;
    EXPECT_EQ(Be32(a, 4), 5u) << c.what;  // the key comes back
    // After a failure just the result and the key are compared; the other fields are left open.
    if (c.result) continue;
    EXPECT_EQ(Be32(a, 8), c.owner) << c.what;
    EXPECT_EQ(Be32(a, 12), c.group) << c.what;
    EXPECT_EQ(Be32(a, 16), c.rights) << c.what;
  }
  struct stat st;
  ASSERT_EQ(stat((root + "/shared").c_str(), &st), 0);
  // The rights 0x00070707 that "set back" sent have become mode 0777 on disk, while the link's
  // target keeps its 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(lstat((outside).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Names of ids and ids of names, also on the dump service.
  const Served m = Serve("RfsDump1", Cmd("AcPv"_fc, Block(1)),
                      Msg("MapI"_fc, Priv(1, 0)) + Msg("MapI"_fc, Priv(2, 1)) + Msg("MapN"_fc, Priv(1, 77, "root")) +
                          Msg("MapI"_fc, Priv(1, 4000000)) + Msg("Stop"_fc));
  EXPECT_EQ(m.exit, 0);
  const std::vector<std::string> ids = m.Of("MapI"_fc), names = m.Of("MapN"_fc);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(names.size(), 1u);
  // The reply is the request with its name field filled in, so the whole record can be compared.
  EXPECT_EQ(Hex(ids[0]), Hex(Priv(1, 0, "root")));
  EXPECT_EQ(Be16(ids[1], 10), 0);
  // Group 1 is taken to be called "daemon" on the host. The octal escape stops at the "d", so the
  // count byte is 6.
  EXPECT_EQ(ids[1].substr(12, 7), std::string("\6daemon"));
  // The request carried 77 in the id field, which the answer must overwrite with root's 0.
  EXPECT_EQ(Be32(names[0], 4), 0u);
  EXPECT_EQ(Be16(names[0], 10), 0);
  EXPECT_EQ(Be16(ids[2], 10), kMacNotFound);
  // A locked volume keeps its privileges.
  const Served locked = Serve("RfsVol1", Cmd("AcPv"_fc, Block(2)), Msg("SAcc"_fc, Access(2, "")) + Msg("Stop"_fc));
  EXPECT_EQ(Be16(locked.Of("SAcc"_fc).at(0), 0), kMacLocked);
}

TEST_F(ServicesTest, BootBlocksAreKeptInTheStateFolder) {
  // For the boot block calls the volume goes in word 1 and word 9 stays 0, the other way round
  // from the scan and the deletes.
  const Served first = Serve("RfsVol1", Cmd("RBBk"_fc, Block(0, 1)));
  EXPECT_EQ(first.exit, 0);
  ASSERT_EQ(first.data.size(), kMacBootSize);
  EXPECT_EQ(first.data.substr(0, 2), "LK");
  EXPECT_EQ(first.data.substr(10, 7), "\6System");
  std::string boot(kMacBootSize, '\0');
  // The cast keeps the low byte, so the pattern runs 0, 7, 14 and repeats after 256 bytes. Since
  // 1000 is no multiple of 256, a lost or swapped piece would show when the blocks are read back.
  for (size_t i = 0; i < boot.size(); ++i) boot[i] = char(i * 7);
  // Sent in two frames to show that the write joins stream data until the full size is there.
  const std::string pieces = Data(boot.substr(0, 1000)) + Data(boot.substr(1000));
  EXPECT_EQ(Serve("RfsVol1", Cmd("WBBk"_fc, Block(0, 1)), pieces).exit, 0);
  EXPECT_EQ(Serve("RfsVol1", Cmd("RBBk"_fc, Block(0, 1))).data, boot);
  // "Shut" is not a startup volume and nothing was written to it, so it reads as zeros, unlike the
  // first read of "Disk".
  EXPECT_EQ(Serve("RfsVol1", Cmd("RBBk"_fc, Block(0, 2))).data, std::string(kMacBootSize, '\0'));
  EXPECT_EQ(Serve("RfsVol1", Cmd("WBBk"_fc, Block(0, 2)), Data(boot)).exit, kMacLocked);
  // A message after 100 bytes cuts the stream short, and the write fails with a parameter error.
  EXPECT_EQ(Serve("RfsVol1", Cmd("WBBk"_fc, Block(0, 1)), Data(boot.substr(0, 100)) + Msg("Stop"_fc)).exit, kMacParam);
  EXPECT_EQ(Serve("RfsVol1", Cmd("RBBk"_fc, Block(0, 7))).exit, kMacNoVolume);
}

TEST_F(ServicesTest, DeletesTellLocksAndRemoveOnlyEmptyFolders) {
  Write(root + "/file", "1");
  Write(root + "/locked", "2");
  Lock(root + "/locked");
  ASSERT_EQ(mkdir((root + "/full").c_str(), 0755), 0);
  Write(root + "/full/x", "");
  ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/held").c_str(), 0755), 0);
  Lock(root + "/held");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  struct Case {
    const char* what;
    uint32_t tag, answer;
    std::string record;
    int16_t result;
    const char* gone;  // removed, or nullptr
  };
  // The cases share one folder and run in order. "FILE" must find "file" without regard to case
  // and leave it there, the third case deletes it, and "gone" then asks for the same name again.
  // Likewise "locked" is checked before it is deleted by force.
  const std::vector<Case> cases = {
      {"check a file", "DeCK"_fc, "DeCR"_fc, FileData(2, "FILE"), 0, nullptr},
      {"check a locked file", "DeCK"_fc, "DeCR"_fc, FileData(2, "locked"), kMacLocked, nullptr},
      {"delete a file", "DeQD"_fc, "DeDR"_fc, FileData(2, "file"), 0, "file"},
      {"delete a locked file with force", "DeQD"_fc, "DeDR"_fc, FileData(2, "locked"), 0, "locked"},
      {"a folder not empty", "DeDN"_fc, "DeDN"_fc, FileData(2, "full"), kMacBusy, nullptr},
      {"a locked folder", "DeDN"_fc, "DeDN"_fc, FileData(2, "held"), kMacLocked, nullptr},
      {"an empty folder", "DeDN"_fc, "DeDN"_fc, FileData(2, "empty"), 0, "empty"},
      {"a link, not its target", "DeQD"_fc, "DeDR"_fc, FileData(2, "away"), 0, "away"},
      {"gone", "DeQD"_fc, "DeDR"_fc, FileData(2, "file"), kMacNotFound, nullptr},
      {"dot", "DeQD"_fc, "DeDR"_fc, FileData(2, "."), kMacBadName, nullptr},
      {"dot dot", "DeDN"_fc, "DeDN"_fc, FileData(2, ".."), kMacBadName, nullptr},
      {"byte 0", "DeQD"_fc, "DeDR"_fc, FileData(2, std::string("a\0b", 3)), kMacBadName, nullptr},
      {"no folder", "DeQD"_fc, "DeDR"_fc, FileData(999, "x"), kMacNoFolder, nullptr},
  };
  for (const Case& c : cases) {
    const Served r = Serve("RfsDel", Cmd("Delt"_fc, Block(1)), Msg(c.tag, c.record) + Msg("Flsh"_fc) + Msg("Stop"_fc));
    EXPECT_EQ(r.exit, 0) << c.what;
    // One message for three frames sent: neither the flush nor the stop is answered with one.
    ASSERT_EQ(r.messages.size(), 1u) << c.what;
    EXPECT_EQ(r.messages[0].tag, c.answer) << c.what;
    // The reply is the request with the result put in its first two bytes, high byte first. For
    // kMacLocked, -45, these are FF and D3.
    std::string want = c.record;
    want[0] = char(uint16_t(c.result) >> 8);
    want[1] = char(c.result);
    EXPECT_EQ(Hex(r.messages[0].body), Hex(want)) << c.what;
    if (c.gone) EXPECT_FALSE(Exists(root + "/" + c.gone)) << c.what;
  }
  EXPECT_TRUE(Exists(root + "/full/x"));
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  // A locked volume deletes nothing.
  Write(conf.volumes[1].folder + "/f", "");
  const Served r = Serve("RfsDel", Cmd("Delt"_fc, Block(2)), Msg("DeQD"_fc, FileData(2, "f")) + Msg("Stop"_fc));
  EXPECT_EQ(Be16(r.Of("DeDR"_fc).at(0), 0), kMacLocked);
  EXPECT_TRUE(Exists(conf.volumes[1].folder + "/f"));
}

TEST_F(ServicesTest, NewFoldersAndRenames) {
  ASSERT_EQ(mkdir((root + "/Docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/Other").c_str(), 0755), 0);
  const uint32_t docs = IdOf("Docs");
  struct Case {
    const char* what;
    uint32_t call, message;
    std::string record;
    int32_t exit;
    const char* made;
  };
  // The id in docs stays valid through the renames, so the cases build on each other: Docs becomes
  // Papers, then PAPERS. A slash is legal in a Mac name and is stored as a colon, so "New/One" is
  // "New:One" on disk, and a colon sent by the server is refused. Renaming folder 2, the root,
  // renames the volume.
  const std::vector<Case> cases = {
      {"a new folder", "DCrt"_fc, "DeND"_fc, FileRef(1, docs, "New/One"), 0, "Docs/New:One"},
      {"a clash ignoring case", "DCrt"_fc, "DeND"_fc, FileRef(1, 2, "docs"), kMacDupName, nullptr},
      {"dot dot", "DCrt"_fc, "DeND"_fc, FileRef(1, 2, ".."), kMacBadName, nullptr},
      {"a colon", "DCrt"_fc, "DeND"_fc, FileRef(1, 2, "a:b"), kMacBadName, nullptr},
      {"byte 0", "DCrt"_fc, "DeND"_fc, FileRef(1, 2, std::string("a\0", 2)), kMacBadName, nullptr},
      {"no folder", "DCrt"_fc, "DeND"_fc, FileRef(1, 999, "x"), kMacNoFolder, nullptr},
      {"no volume", "DCrt"_fc, "DeND"_fc, FileRef(9, 2, "x"), kMacNoVolume, nullptr},
      {"a locked volume", "DCrt"_fc, "DeND"_fc, FileRef(2, 2, "x"), kMacLocked, nullptr},
      {"a folder renamed over another", "DRen"_fc, "DeNN"_fc, FileRef(1, docs, "other"), kMacDupName, "Other"},
      {"a folder renamed", "DRen"_fc, "DeNN"_fc, FileRef(1, docs, "Papers"), 0, "Papers"},
      {"a folder renamed in case only", "DRen"_fc, "DeNN"_fc, FileRef(1, docs, "PAPERS"), 0, "PAPERS"},
      {"the volume renamed", "DRen"_fc, "DeNN"_fc, FileRef(1, 2, "Re/named"), 0, nullptr},
      {"the wrong message", "DRen"_fc, "DeND"_fc, FileRef(1, 2, "x"), kMacParam, nullptr},
  };
  for (const Case& c : cases) {
    const Served r = Serve("RfsDel", Cmd(c.call, Block(1)), Msg(c.message, c.record));
    EXPECT_EQ(r.exit, c.exit) << c.what;
    if (c.made) EXPECT_TRUE(Exists(root + "/" + c.made)) << c.what;
  }
  EXPECT_FALSE(Exists(base + "/shut/x"));
  EXPECT_FALSE(Exists(root + "/Docs"));
  // The new name is the volume's and its root's from now on.
  std::string info;
  ASSERT_EQ(MacDiskInfo(conf, conf.volumes[0], 0, Keep, &info), 0);
  // The ninth byte compared is the zero after the name's eight letters, so a longer name that
  // merely begins the same would fail.
  EXPECT_EQ(info.substr(132, 9), std::string("Re/named\0", 9));
  EXPECT_EQ(info.substr(60, 9), std::string("Re/named\0", 9));
  // Shows that the rename in case only took the old spelling away. This holds on a file system
  // that tells upper from lower case.
  EXPECT_FALSE(Exists(root + "/Papers"));
}

TEST_F(ServicesTest, TheEraseEmptiesTheFolderAndLeavesALinksTargetAlone) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  Write(root + "/a/b/c", "c");
  Write(root + "/top", "t");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  // A second link one level down, so that the descent into subfolders is tested and not just the
  // top level.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/deep").c_str()), 0);
  EXPECT_EQ(Serve("RfsDel", Cmd("DClr"_fc, Block(1))).exit, 0);
  std::vector<std::string> left;
  // An empty path opens the root folder itself. The result is a descriptor that the test must
  // close, or a negative errno value.
  const int fd = MacOpenFolder(root, "");
  ASSERT_GE(fd, 0);
  MacReadNames(fd, &left);
  close(fd);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(Exists(root));
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  Write(conf.volumes[1].folder + "/f", "");
  EXPECT_EQ(Serve("RfsDel", Cmd("DClr"_fc, Block(2))).exit, kMacLocked);
  EXPECT_TRUE(Exists(conf.volumes[1].folder + "/f"));
}

TEST_F(ServicesTest, TheEraseOfASubVolumeClearsOnlyItsFolder) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/sub/in").c_str(), 0755), 0);
  Write(root + "/a/sub/in/f", "f");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/sub/away").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/a/sibling").c_str(), 0755), 0);
  Write(root + "/a/sibling/s", "s");
  Write(root + "/a/beside", "b");
  ASSERT_EQ(mkdir((root + "/gone").c_str(), 0755), 0);
  // The ids have to be fetched while both are still real folders, since "gone" is replaced by a
  // link right after.
  const uint32_t sub = IdOf("a/sub"), gone = IdOf("gone");
  // A folder turned into a link to a folder outside since it got its id.
  ASSERT_EQ(rmdir((root + "/gone").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/gone").c_str()), 0);
  struct Case {
    const char* what;
    uint32_t top;
    int32_t exit;
  };
  // The top folder's id travels in word 1. The two refused ids come first, and the survivors
  // checked below cover them too: neither may have erased anything beside "sub" or behind the
  // link.
  const std::vector<Case> cases = {
      {"a link where the folder was", gone, kMacNoFolder},
      {"an id of no folder", 999, kMacNoFolder},
      {"the sub-volume", sub, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve("RfsDel", Cmd("DClr"_fc, Block(1, c.top))).exit, c.exit) << c.what;
  std::vector<std::string> left;
  const int fd = MacOpenFolder(root, "a/sub");
  ASSERT_GE(fd, 0);
  MacReadNames(fd, &left);
  close(fd);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(Exists(root + "/a/sibling/s"));
  EXPECT_TRUE(Exists(root + "/a/beside"));
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  // Word 1 of the root: the whole volume.
  EXPECT_EQ(Serve("RfsDel", Cmd("DClr"_fc, Block(1, 2))).exit, 0);
  EXPECT_FALSE(Exists(root + "/a"));
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
}

TEST_F(ServicesTest, TestOptionsFreezeTheDateNameTheRootAndMakeAParentCycle) {
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/lone").c_str(), 0755), 0);
  ASSERT_TRUE(MacParseInfo("Disk:modified=12345", &conf.test));
  // "a" has a folder inside and gets it as its parent, so a and b point at each other; "lone" has
  // none and becomes its own parent.
  conf.test.cycle["Disk"] = {"a", "lone"};
  std::string info;
  ASSERT_EQ(MacDiskInfo(conf, conf.volumes[0], 2000000000, Keep, &info), 0);
  // The option wins over the time 2000000000 passed in the call.
  EXPECT_EQ(Be32(info, 4), 12345u);
  EXPECT_EQ(Be16(info, 56), 0);
  ASSERT_EQ(MacDiskInfo(conf, conf.volumes[1], 0, Keep, &info), 0);
  EXPECT_EQ(Be16(info, 56), 1);  // shared: a login type
  // A root whose name is not the volume's, and the system folder's id.
  conf.test.rootName["Disk"] = "Other";
  ASSERT_TRUE(MacParseInfo("Disk:system=2", &conf.test));
  ASSERT_EQ(MacDiskInfo(conf, conf.volumes[0], 0, Keep, &info), 0);
  // The volume's name is at 132 and the root's at 60. Both comparisons include the closing zero,
  // so the two must differ in full.
  EXPECT_EQ(info.substr(132, 5), std::string("Disk\0", 5));
  EXPECT_EQ(info.substr(60, 6), std::string("Other\0", 6));
  EXPECT_EQ(Be32(info, 160), 2u);
  EXPECT_EQ(Serve("RfsVol1", Cmd("DInf"_fc, Block(1))).data.substr(104, 6), "\5Other");
  const uint32_t a = IdOf("a"), b = IdOf("a/b"), lone = IdOf("lone");
  // Word 0 picks the folder to describe, and offset 24 of the reply is its parent id: asking for a
  // gives b, asking for b gives a.
  EXPECT_EQ(Be32(Serve("RfsVol1", Cmd("DInf"_fc, Block(1).replace(0, 4, LE(a)))).data, 24), b);
  EXPECT_EQ(Be32(Serve("RfsVol1", Cmd("DInf"_fc, Block(1).replace(0, 4, LE(b)))).data, 24), a);
  EXPECT_EQ(Be32(Serve("RfsVol1", Cmd("DInf"_fc, Block(1).replace(0, 4, LE(lone)))).data, 24), lone);
}

TEST_F(ServicesTest, ALinkOnTheWayIsNeverFollowed) {
  // "inner" really exists behind the link, so the refusals below come from the link and not from a
  // missing folder. A path with ".." is refused with another code, -EINVAL.
  ASSERT_EQ(mkdir((outside + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  EXPECT_EQ(MacOpenFolder(root, "away"), -ENOTDIR);
  EXPECT_EQ(MacOpenFolder(root, "away/inner"), -ENOTDIR);
  EXPECT_EQ(MacOpenFolder(root, "../outside"), -EINVAL);
  // An id table naming an item behind the link finds nothing there.
  MacFolder f(root, conf.volumes[0].state, "Disk", Keep);
  uint32_t id = 0;
  // Any code but 0 will do; what matters is that no id is handed out for an item reached through a
  // link.
  EXPECT_NE(f.IdOf("away/inner", &id), 0);
}

}  // namespace
