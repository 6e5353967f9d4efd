// The client command records against hand-built bytes: each written as the
// bytes, each read back into its members, each refused one byte short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostio/api.h"
#include "hostio/tests/logsink.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the length from Length(), not from a terminating zero, so a string with the wrong count
// fails the comparison even if its units start right.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// Joins the parts in the order given and adds nothing of its own: the total words in the expected
// records are written out by the caller.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Low byte first, whatever the byte order of the machine running the test. The casts cut the value
// to its low eight bits and are needed, since braces refuse a narrowing conversion.
Bytes LE16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The low half goes first: 0x100000002 becomes 02 00 00 00 01 00 00 00.
Bytes LE64(uint64_t v) { return Cat({LE32(uint32_t(v)), LE32(uint32_t(v >> 32))}); }

// A string's form: total, length, header word 0, header long 0, byte order 0,
// the units and a zero.
Bytes StrBytes(std::u16string_view text) {
  // The 15 is 4 for the total itself, 2 for the length, 2 and 4 for the header, 1 for the byte
  // order and 2 for the closing zero. "ab" therefore takes 19 bytes and an empty string 15. The
  // length counts units, not bytes, and {0} is a list holding one zero byte.
  Bytes out = Cat({LE32(uint32_t(15 + 2 * text.size())), LE16(uint16_t(text.size())), LE16(0),
                   LE32(0), {0}});
  for (char16_t c : text) out = Cat({out, LE16(c)});
  return Cat({out, LE16(0)});
}
// A folder, a file or a volume: total, then the path as a string.
Bytes LocBytes(std::u16string_view path) {
  // The outer total counts its own 4 bytes as well as the string: "T:" gives 4 + 19 = 23, and an
  // empty path still gives 19.
  return Cat({LE32(uint32_t(4 + StrBytes(path).size())), StrBytes(path)});
}

TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}
TPCFileLoc File(const char16_t* path) {
  TPCFileLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}
TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  d.SetRootPath(TPCString(root));
  return d;
}

// A file's node information and its form: name "ab", no short name, folder T:.
VPcFsNodeInfo Node() {
  VPcFsNodeInfo n;
  // The four bytes differ, so a wrong byte order shows. The sizes, times and file index below use
  // more than 32 bits, so a lost or swapped half shows too.
  n.m_word0 = 0x04030201;
  n.m_size1 = 0x100000002;
  n.m_size2 = 5;
  n.m_kind = 1;
  n.m_words7[3] = 10;
  n.m_name = u"ab";
  n.m_attributes = 0x20;
  n.m_created = 0x01D0000000000001;
  n.m_modified = 0x300000004;
  n.m_volSerial = 0xDEADBEEF;
  n.m_links = 2;
  n.m_fileIndex = 0x600000005;
  n.m_parFolder = Folder(u"T:");
  return n;
}
Bytes NodeBytes() {
  // 92 is the fixed part: 48 bytes up to the name, with the total itself, and 44 more from the
  // attributes to the file index. The name "ab" adds 19, the empty short name 15 and the folder
  // "T:" 23, which makes 149. The records that carry a node use that 149 in their own totals.
  return Cat({LE32(92 + 19 + 15 + 23), LE32(0x04030201), LE64(0x100000002), LE64(5), LE32(1),
              LE32(0), LE32(0), LE32(0), LE32(0), LE32(10), StrBytes(u"ab"), LE32(0x20),
              LE64(0x01D0000000000001), LE64(0x300000004), LE64(0), LE32(0xDEADBEEF), LE32(2),
              LE64(0x600000005), StrBytes(u""), LocBytes(u"T:")});
}

// Looks at a sample of the members. The others are covered when the record read back is exported
// again and its bytes are compared.
void ExpectNode(const VPcFsNodeInfo& n) {
  EXPECT_EQ(n.m_size1, 0x100000002u);
  EXPECT_EQ(n.m_words7[3], 10u);
  EXPECT_EQ(U(n.m_name), u"ab");
  EXPECT_EQ(n.m_modified, 0x300000004u);
  EXPECT_EQ(n.m_fileIndex, 0x600000005u);
  EXPECT_EQ(U(n.m_parFolder.Path()), u"T:");
}

// A volume's information: serial, cluster size, flags, label "V", volume C:\.
PcFsVolInfo VolInfo() {
  PcFsVolInfo v;
  v.m_serial = 0xDEADBEEF;
  v.m_clusterSize = 4096;
  v.m_volFlags = 0x400000;
  v.m_vname = u"V";
  v.m_vol = Disk(u"C:\\");
  return v;
}
Bytes VolInfoBytes() {
  // Parentheses give 156 zero bytes; braces would give a list of two. Members that VolInfo does
  // not fill are expected as zero here.
  Bytes block(156, 0);
  auto put = [&](size_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), block.begin() + long(at));
  };
  // Offsets count from the start of the block, after the 4-byte total, so 32 here is byte 36 of
  // the volume information.
  put(32, LE32(0xDEADBEEF));
  put(60, LE32(4096));
  put(144, LE32(0x400000));
  // 160 is the 4-byte total plus the block of 156. The strings and locations add 17 + 15 + 15 + 19
  // + 19 + 25 = 110, so the whole takes 270 bytes, the size given for member v of NqdVolInfo.
  return Cat({LE32(160 + 17 + 15 + 15 + 19 + 19 + 25), block, StrBytes(u"V"), StrBytes(u""),
              StrBytes(u""), LocBytes(u""), LocBytes(u""), LocBytes(u"C:\\")});
}

// One record's case: the record filled, its bytes written by hand, the
// members read back, and the line of an import one byte short.
struct Case {
  std::string name;
  Bytes bytes;
  // Holds the line without its level, which LinesOf checks separately.
  std::string shortLine;
  // The filled record exported into room bytes (-1: its size) of a buffer
  // filled with 0xCC; out holds the buffer.
  std::function<int(int room, Bytes* out)> write;
  // A fresh record imported from size bytes; re-exported into again on success.
  std::function<int(const Bytes&, int size, Bytes* again)> read;
  std::function<Bytes()> resetWritten;  // the filled record, Reset, exported
  std::function<Bytes()> freshWritten;  // a new record exported
  // Bytes that Reset leaves as they were (offset, bytes).
  std::vector<std::pair<size_t, Bytes>> resetKeeps;
};

template <class R>
Bytes Written(const R& r) {
  // The buffer is exactly as large as NetStoreSize says, so a size that disagrees with what
  // NetExport needs or returns fails here, in whichever test asked for the bytes.
  Bytes out(size_t(r.NetStoreSize()));
  EXPECT_EQ(r.NetExport(out.data(), int(out.size())), int(out.size()));
  return out;
}

// lastSize: the last member's size (its own first word, or 4 for an integer),
// which the one-byte-short import reports.
template <class R>
Case Make(const char* name, std::function<void(R&)> fill, Bytes bytes, const char* lastMember,
          int lastSize, std::function<void(const R&)> check) {
  Case c;
  c.name = name;
  c.bytes = std::move(bytes);
  // With one byte missing, the members before the last still fit and the last finds one byte less
  // than it needs. For NqdVolParm, 28 of 29 bytes are given, 4 go to the total, and 24 are left
  // for a vol of 25: "elsize 25, sz 24".
  c.shortLine = c.name + "::NetImport (" + lastMember + ") - elsize " + std::to_string(lastSize) +
                ", sz " + std::to_string(lastSize - 1);
  // The lambdas hold copies of fill and check, because they run after Make has returned and its
  // parameters are gone.
  c.write = [fill](int room, Bytes* out) {
    R r;
    fill(r);
    if (room < 0) room = r.NetStoreSize();
    // Filled with 0xCC first, so that a refused export that touched the buffer can be told from
    // one that left it alone.
    out->assign(size_t(room), 0xCC);
    return r.NetExport(out->data(), room);
  };
  c.read = [check](const Bytes& b, int size, Bytes* again) {
    R r;
    // On a refusal the members may be partly filled, so check is skipped and again stays as the
    // caller passed it; the negative answer is returned as it is.
    int n = r.NetImport(b.data(), size);
    if (n >= 0) {
      check(r);
      *again = Written(r);
    }
    return n;
  };
  c.resetWritten = [fill] {
    R r;
    fill(r);
    // Reset must answer 0. The record is then exported, so a member left over shows as a differing
    // byte or a longer record.
    EXPECT_EQ(r.Reset(), 0);
    return Written(r);
  };
  c.freshWritten = [] { return Written(R()); };
  return c;
}

// Builds the list anew on each call, so no test sees a case changed by another. A new record needs
// an entry here and a new count in SeventeenRecords.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };

  add(Make<NqdVolParm>(
          "NqdVolParm", [](NqdVolParm& r) { r.vol = Disk(u"C:\\"); },
          Cat({LE32(4 + 25), LocBytes(u"C:\\")}), "vol", 25,
          [](const NqdVolParm& r) { EXPECT_EQ(U(r.vol.Root()), u"C:\\"); }));

  add(Make<NqdVolFolderParm>(
          "NqdVolFolderParm",
          [](NqdVolFolderParm& r) {
            r.vol = Disk(u"D:\\");
            r.folderLoc = Folder(u"D:\\data");
          },
          Cat({LE32(4 + 25 + 33), LocBytes(u"D:\\"), LocBytes(u"D:\\data")}), "folderLoc", 33,
          [](const NqdVolFolderParm& r) {
            EXPECT_EQ(U(r.vol.Root()), u"D:\\");
            EXPECT_EQ(U(r.folderLoc.Path()), u"D:\\data");
          }));

  add(Make<NqdVolInfo>(
          "NqdVolInfo",
          [](NqdVolInfo& r) {
            // Travels as its two's complement: -1102 is 0xFFFFFBB2, written B2 FB FF FF.
            r.result = -1102;
            r.timeStamp = 0x11223344;
            r.hash = 0xA1B2C3D4;
            r.vol = Disk(u"C:\\");
            r.v = VolInfo();
          },
          Cat({LE32(16 + 25 + 270), LE32(uint32_t(-1102)), LE32(0x11223344), LE32(0xA1B2C3D4),
               LocBytes(u"C:\\"), VolInfoBytes()}),
          "v", 270,
          [](const NqdVolInfo& r) {
            EXPECT_EQ(r.result, -1102);
            EXPECT_EQ(r.timeStamp, 0x11223344u);
            EXPECT_EQ(r.hash, 0xA1B2C3D4u);
            EXPECT_EQ(U(r.vol.Root()), u"C:\\");
            EXPECT_EQ(r.v.m_serial, 0xDEADBEEFu);
            EXPECT_EQ(r.v.m_volFlags, 0x400000u);
            EXPECT_EQ(U(r.v.m_vname), u"V");
            EXPECT_EQ(U(r.v.m_vol.Root()), u"C:\\");
          }));

  add(Make<NqdVolItem>(
          "NqdVolItem",
          [](NqdVolItem& r) {
            r.result = -1102;
            r.timeStamp = 7;
            r.hash = 0xCAFEF00D;
            // A share's root in place of a drive's: nine units, so the string takes 15 + 18 = 33
            // bytes and the location 37.
            r.vol = Disk(u"\\\\srv\\sh\\");
          },
          Cat({LE32(16 + 37), LE32(uint32_t(-1102)), LE32(7), LE32(0xCAFEF00D),
               LocBytes(u"\\\\srv\\sh\\")}),
          "vol", 37,
          [](const NqdVolItem& r) {
            EXPECT_EQ(r.result, -1102);
            EXPECT_EQ(r.timeStamp, 7u);
            EXPECT_EQ(r.hash, 0xCAFEF00Du);
            EXPECT_EQ(U(r.vol.Root()), u"\\\\srv\\sh\\");
          }));

  add(Make<NqdFileData>(
          "NqdFileData",
          [](NqdFileData& r) {
            r.vol = Disk(u"C:\\");
            r.dirLoc = Folder(u"C:\\Users");
            r.name = u"notes.txt";
          },
          Cat({LE32(4 + 25 + 35 + 33), LocBytes(u"C:\\"), LocBytes(u"C:\\Users"),
               StrBytes(u"notes.txt")}),
          "name", 33,
          [](const NqdFileData& r) {
            EXPECT_EQ(U(r.vol.Root()), u"C:\\");
            EXPECT_EQ(U(r.dirLoc.Path()), u"C:\\Users");
            EXPECT_EQ(U(r.name), u"notes.txt");
          }));

  // The item: result -5, flags 4, name "ab", no folder, no stream name, stream 3.
  const Bytes fileData = Cat({LE32(60 + 19 + 19 + 15), LE32(uint32_t(-5)), LE32(0), LE32(0),
                              LE32(4), Bytes(36, 0), StrBytes(u"ab"), LocBytes(u""),
                              StrBytes(u""), LE32(3)});
  // fileData takes 113 bytes: a fixed part of 60, then 19 for the name, 19 for the empty folder
  // and 15 for the empty stream name. The stream number is counted in the 60 although it is
  // written last, behind the strings. With the node's 149 and the total's 4 the record has 266.
  add(Make<NqdFileBegin>(
          "NqdFileBegin",
          [](NqdFileBegin& r) {
            r.fd.m_block[VPcFsFileData::kResult] = uint32_t(-5);
            r.fd.m_block[VPcFsFileData::kFlags] = VPcFsFileData::kFlagFolderItself;
            r.fd.m_name = u"ab";
            r.fd.m_streamId = 3;
            r.i.m_info = Node();
          },
          Cat({LE32(4 + 113 + 149), fileData, NodeBytes()}), "i", 149,
          [](const NqdFileBegin& r) {
            EXPECT_EQ(r.fd.m_block[VPcFsFileData::kResult], uint32_t(-5));
            EXPECT_EQ(r.fd.m_block[VPcFsFileData::kFlags], 4u);
            EXPECT_EQ(U(r.fd.m_name), u"ab");
            EXPECT_EQ(r.fd.m_streamId, 3u);
            ExpectNode(r.i.m_info);
          }));

  // The two nested items have different fixed parts: fd has 24 bytes before its strings, i has 16.
  // With strings they take 64 and 52, and each begins with its own total.
  add(Make<NqdRegBegin>(
          "NqdRegBegin",
          [](NqdRegBegin& r) {
            r.fd.m_result = -5;
            r.fd.m_flags = kItemAtNextBoot;
            r.fd.m_size = 0x1234;
            r.fd.m_hiveKind = kHiveMachine;
            r.fd.m_aSubkey = u"V";
            r.fd.m_aOrigFileloc = File(u"T:");
            r.i.m_size = 9;
            r.i.m_hiveKind = kHiveUserClasses;
            // The file location of i is left unset and is still expected in the bytes, as an empty
            // location of 19.
            r.i.m_aSubkey = u"S";
          },
          Cat({LE32(4 + 64 + 52), LE32(24 + 17 + 23), LE32(uint32_t(-5)), LE32(kItemAtNextBoot),
               LE32(0x1234), LE32(0), LE32(kHiveMachine), StrBytes(u"V"), LocBytes(u"T:"),
               LE32(16 + 17 + 19), LE32(0), LE32(9), LE32(kHiveUserClasses), StrBytes(u"S"),
               LocBytes(u"")}),
          "i", 52,
          [](const NqdRegBegin& r) {
            EXPECT_EQ(r.fd.m_result, -5);
            EXPECT_EQ(r.fd.m_flags, kItemAtNextBoot);
            EXPECT_EQ(r.fd.m_size, 0x1234u);
            EXPECT_EQ(U(r.fd.m_aSubkey), u"V");
            EXPECT_EQ(U(r.fd.m_aOrigFileloc.Path()), u"T:");
            EXPECT_EQ(r.i.m_size, 9u);
            EXPECT_EQ(r.i.m_hiveKind, kHiveUserClasses);
            EXPECT_EQ(U(r.i.m_aSubkey), u"S");
          }));

  // restoreToFolder is not filled, so the last member is an empty folder. It is not left out: its
  // 19 bytes are what the one-byte-short import runs into.
  add(Make<NqdRegOSInfo>(
          "NqdRegOSInfo",
          [](NqdRegOSInfo& r) {
            r.osNT = 1;
            r.winFolder = Folder(u"C:\\Windows");
          },
          Cat({LE32(8 + 39 + 19), LE32(1), LocBytes(u"C:\\Windows"), LocBytes(u"")}),
          "restoreToFolder", 19,
          [](const NqdRegOSInfo& r) {
            EXPECT_EQ(r.osNT, 1u);
            EXPECT_EQ(U(r.winFolder.Path()), u"C:\\Windows");
            EXPECT_EQ(U(r.restoreToFolder.Path()), u"");
          }));

  add(Make<NqdWin2DbBegin>(
          "NqdWin2DbBegin",
          [](NqdWin2DbBegin& r) {
            r.fd.m_size = 0x200000001;
            r.fd.m_transferred = 3;
            r.fd.m_fileKind = kDbLog;
            r.fd.m_kindChar = u'%';
            // This value sits in the last two bytes of fd's 36-byte fixed part, at offset 34. The
            // record's own total adds 4, which gives the 38 used in resetKeeps below. That
            // assignment goes through cases.back(), so it has to follow this add directly.
            r.fd.m_padding = 0xBEEF;
            r.i.m_result = kEnumEnd;
            r.i.m_size = 5;
            r.i.m_fileKind = kDbDatabase;
            r.i.m_kindChar = u'D';
            r.i.m_filePath = u"V";
          },
          Cat({LE32(4 + 51 + 41), LE32(36 + 15), LE32(0), LE32(0), LE64(0x200000001), LE64(3),
               LE32(kDbLog), LE16(u'%'), LE16(0xBEEF), StrBytes(u""), LE32(24 + 17),
               LE32(uint32_t(kEnumEnd)), LE64(5), LE32(kDbDatabase), LE16(u'D'), LE16(0),
               StrBytes(u"V")}),
          "i", 41,
          [](const NqdWin2DbBegin& r) {
            EXPECT_EQ(r.fd.m_size, 0x200000001u);
            EXPECT_EQ(r.fd.m_transferred, 3u);
            EXPECT_EQ(r.fd.m_kindChar, u'%');
            EXPECT_EQ(r.fd.m_padding, 0xBEEF);
            EXPECT_EQ(r.i.m_result, kEnumEnd);
            EXPECT_EQ(r.i.m_fileKind, kDbDatabase);
            EXPECT_EQ(U(r.i.m_filePath), u"V");
          }));

  // The database item's padding travels as it is, and its Reset leaves it.
  cases.back().resetKeeps = {{38, LE16(0xBEEF)}};

  add(Make<NqdWin2DbOSInfo>(
          "NqdWin2DbOSInfo",
          [](NqdWin2DbOSInfo& r) {
            r.osNT = 0;
            r.winFolder = Folder(u"C:\\WINNT");
            r.restoreToFolder = Folder(u"D:\\restore");
          },
          Cat({LE32(8 + 35 + 39), LE32(0), LocBytes(u"C:\\WINNT"), LocBytes(u"D:\\restore")}),
          "restoreToFolder", 39,
          [](const NqdWin2DbOSInfo& r) {
            EXPECT_EQ(r.osNT, 0u);
            EXPECT_EQ(U(r.winFolder.Path()), u"C:\\WINNT");
            EXPECT_EQ(U(r.restoreToFolder.Path()), u"D:\\restore");
          }));

  add(Make<NqdDumpInfo>(
          "NqdDumpInfo",
          [](NqdDumpInfo& r) {
            r.refnum = 0x00012345;
            r.i.m_info = Node();
          },
          Cat({LE32(8 + 149), LE32(0x00012345), NodeBytes()}), "i", 149,
          [](const NqdDumpInfo& r) {
            EXPECT_EQ(r.refnum, 0x00012345u);
            ExpectNode(r.i.m_info);
          }));

  add(Make<NqdDupeData>(
          "NqdDupeData",
          [](NqdDupeData& r) {
            r.destFolder = Folder(u"E:\\dupes");
            r.i.m_info = Node();
          },
          Cat({LE32(4 + 35 + 149), LocBytes(u"E:\\dupes"), NodeBytes()}), "i", 149,
          [](const NqdDupeData& r) {
            EXPECT_EQ(U(r.destFolder.Path()), u"E:\\dupes");
            ExpectNode(r.i.m_info);
          }));

  add(Make<NqdDirResult>(
          "NqdDirResult",
          [](NqdDirResult& r) {
            r.result = -1017;
            r.newDir = 1;
            r.dirLoc = Folder(u"T:");
          },
          Cat({LE32(12 + 23), LE32(uint32_t(-1017)), LE32(1), LocBytes(u"T:")}), "dirLoc", 23,
          [](const NqdDirResult& r) {
            EXPECT_EQ(r.result, -1017);
            EXPECT_EQ(r.newDir, 1u);
            EXPECT_EQ(U(r.dirLoc.Path()), u"T:");
          }));

  add(Make<NqdDirSet>(
          "NqdDirSet",
          [](NqdDirSet& r) {
            r.result = 2;
            r.setFinder = 0x10;
            r.d.m_info = Node();
          },
          Cat({LE32(12 + 149), LE32(2), LE32(0x10), NodeBytes()}), "d", 149,
          [](const NqdDirSet& r) {
            EXPECT_EQ(r.result, 2);
            EXPECT_EQ(r.setFinder, 0x10u);
            ExpectNode(r.d.m_info);
          }));

  // This record holds integers alone, with no strings or nested records, so the short import
  // reports the plain size of the last one: "elsize 4, sz 3".
  add(Make<NqdDataHash>(
          "NqdDataHash",
          [](NqdDataHash& r) {
            r.count = 4096;
            r.hash = 0x89ABCDEF;
          },
          Cat({LE32(12), LE32(4096), LE32(0x89ABCDEF)}), "hash", 4,
          [](const NqdDataHash& r) {
            EXPECT_EQ(r.count, 4096u);
            EXPECT_EQ(r.hash, 0x89ABCDEFu);
          }));

  add(Make<NqdScriptTrig>(
          "NqdScriptTrig",
          [](NqdScriptTrig& r) {
            r.event = u"StSo";
            r.argStr = u"a b";
            // endArgStr, which follows this member, stays unset and goes out as an empty string of
            // 15 bytes between endEvent and the location.
            r.endEvent = u"EnSo";
            r.interventionFileLoc = File(u"C:\\iv.txt");
          },
          Cat({LE32(4 + 23 + 21 + 23 + 15 + 37), StrBytes(u"StSo"), StrBytes(u"a b"),
               StrBytes(u"EnSo"), StrBytes(u""), LocBytes(u"C:\\iv.txt")}),
          "interventionFileLoc", 37,
          [](const NqdScriptTrig& r) {
            EXPECT_EQ(U(r.event), u"StSo");
            EXPECT_EQ(U(r.argStr), u"a b");
            EXPECT_EQ(U(r.endEvent), u"EnSo");
            EXPECT_EQ(U(r.endArgStr), u"");
            EXPECT_EQ(U(r.interventionFileLoc.Path()), u"C:\\iv.txt");
          }));

  add(Make<NqdTrigResult>(
          "NqdTrigResult",
          [](NqdTrigResult& r) {
            r.result = 3;
            r.filePresent = 1;
            r.fileContents = u"stop";
          },
          Cat({LE32(12 + 23), LE32(3), LE32(1), StrBytes(u"stop")}), "fileContents", 23,
          [](const NqdTrigResult& r) {
            EXPECT_EQ(r.result, 3);
            EXPECT_EQ(r.filePresent, 1u);
            EXPECT_EQ(U(r.fileContents), u"stop");
          }));
  return cases;
}

// The lines a record logged itself (its nested records log their own too).
std::vector<std::string> LinesOf(const std::string& record) {
  std::vector<std::string> out;
  // The match is anchored at the start of the text and includes the "::", so a nested record's
  // line, which begins with that record's name, is passed over.
  for (const LogLine& l : logsink::Lines())
    if (l.text.rfind(record + "::", 0) == 0) {
      EXPECT_EQ(l.level, 3) << l.text;
      out.push_back(l.text);
    }
  return out;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the closing zero fill the four characters exactly.
  char two[4];
  for (unsigned char c : b) {
    std::snprintf(two, sizeof two, "%02X ", c);
    s += two;
  }
  return s;
}

// The other tests loop over AllCases, so an entry dropped from it would pass unnoticed without
// this count.
TEST(NqdRecords, SeventeenRecords) { EXPECT_EQ(AllCases().size(), 17u); }

// Checks both directions against the same hand-written bytes. A mistake made alike in export and
// import would survive a mere round trip, but not this.
TEST(NqdRecords, WriteGivesTheBytesAndReadGivesTheMembers) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(c.write(-1, &out), int(c.bytes.size()));
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    // A size of -1 is given in place of the real one, and the import must read the record to the
    // same end.
    for (int size : {int(c.bytes.size()), -1}) {
      Bytes again;
      EXPECT_EQ(c.read(c.bytes, size, &again), int(c.bytes.size()));
      EXPECT_EQ(Hex(again), Hex(c.bytes));
    }
    // Bytes after the record are not taken.
    Bytes longer = Cat({c.bytes, {0xEE, 0xEE}});
    Bytes again;
    // The answer is the record's size, not the size offered; ThreeItemsAreReadByStepping relies on
    // this to find the next item.
    EXPECT_EQ(c.read(longer, int(longer.size()), &again), int(c.bytes.size()));
  }
}

TEST(NqdRecords, OneByteShortFailsNamingTheMember) {
  ScopedLogSink logs;
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    // Installed again for each case, so that the lines compared below come from this case's
    // import.
    logsink::Install();
    Bytes unused;
    // The line expected names the last member, so the import has to read the members in turn and
    // stop at the one that does not fit, rather than refuse the record as a whole at its total.
    EXPECT_EQ(c.read(c.bytes, int(c.bytes.size()) - 1, &unused), kHioWireShort);
    EXPECT_EQ(LinesOf(c.name), std::vector<std::string>{c.shortLine});
  }
}

TEST(NqdRecords, NoSizeWordFails) {
  ScopedLogSink logs;
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    logsink::Install();
    Bytes unused;
    // Three bytes cannot hold the 4-byte total, so the refusal comes before the first member and
    // its line has no member name.
    EXPECT_EQ(c.read(c.bytes, 3, &unused), kHioWireShort);
    EXPECT_EQ(LinesOf(c.name), std::vector<std::string>{c.name + "::NetImport - elsize 4, sz 3"});
  }
}

TEST(NqdRecords, ExportWithoutRoomWritesNothing) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    // Room 3 is too small even for the total. With one byte too few, most of the record would fit,
    // so the untouched buffer shows that the room is checked before the first byte is written.
    for (int room : {3, int(c.bytes.size()) - 1}) {
      Bytes out;
      EXPECT_EQ(c.write(room, &out), kHioWireNoRoom);
      EXPECT_EQ(out, Bytes(size_t(room), 0xCC));
    }
  }
}

TEST(NqdRecords, ResetClearsEveryMember) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    // The kept bytes are laid over a fresh record's bytes. This works for offset 38 because it
    // lies before the first string, where lengths cannot shift it.
    Bytes want = c.freshWritten();
    for (const auto& [at, kept] : c.resetKeeps)
      std::copy(kept.begin(), kept.end(), want.begin() + long(at));
    EXPECT_EQ(Hex(c.resetWritten()), Hex(want));
  }
}

TEST(NqdRecords, EmptyRecords) {
  NqdDataHash h;
  EXPECT_EQ(Hex(Written(h)), Hex(Cat({LE32(12), LE32(0), LE32(0)})));

  // An item whose volume path is empty still goes out.
  NqdVolItem item;
  EXPECT_EQ(Hex(Written(item)), Hex(Cat({LE32(16 + 19), Bytes(12, 0), LocBytes(u"")})));

  const Bytes noText = Cat({LE32(12 + 15), LE32(0), LE32(0), StrBytes(u"")});
  NqdTrigResult t;
  // Old text is put in first, so that an import which skipped an empty string instead of storing
  // it would show.
  t.fileContents = u"old";
  EXPECT_EQ(t.NetImport(noText.data(), int(noText.size())), 27);
  EXPECT_EQ(U(t.fileContents), u"");
}

TEST(NqdRecords, AFailedImportKeepsTheMembersReadBeforeIt) {
  ScopedLogSink logs;
  // These are the bytes of a NqdVolItem, 41 in all. NqdVolInfo begins with the same members but
  // expects its information record after the volume.
  const Bytes b = Cat({LE32(16 + 25), LE32(uint32_t(-1102)), LE32(7), LE32(9), LocBytes(u"C:\\")});
  NqdVolInfo v;
  v.hash = 5;
  // Of the 10 bytes, 4 go to the total and 4 to result, which leaves 2 for timeStamp. So result is
  // set, timeStamp keeps its initial 0, and hash, not reached, keeps the 5 set above.
  EXPECT_EQ(v.NetImport(b.data(), 10), kHioWireShort);
  EXPECT_EQ(LinesOf("NqdVolInfo"),
            std::vector<std::string>{"NqdVolInfo::NetImport (timeStamp) - elsize 4, sz 2"});
  EXPECT_EQ(v.result, -1102);
  EXPECT_EQ(v.timeStamp, 0u);
  EXPECT_EQ(v.hash, 5u);

  // The volume fits; the information record is missing.
  logsink::Install();
  // All 41 bytes are used up when v is reached. With no first word to take its size from, the line
  // gives the 4 bytes of that word as elsize. The hash and the volume read on the way stay in the
  // record.
  EXPECT_EQ(v.NetImport(b.data(), int(b.size())), kHioWireShort);
  EXPECT_EQ(LinesOf("NqdVolInfo"),
            std::vector<std::string>{"NqdVolInfo::NetImport (v) - elsize 4, sz 0"});
  EXPECT_EQ(v.hash, 9u);
  EXPECT_EQ(U(v.vol.Root()), u"C:\\");
}

TEST(NqdRecords, ANestedRefusalIsPassedOnWithItsOwnSize) {
  ScopedLogSink logs;
  // The file location's string claims more than the location holds.
  Bytes b = Cat({LE32(12 + 23), LE32(0), LE32(1), LocBytes(u"T:")});
  // Byte 12 begins the location and byte 16 its string, so this raises the low byte of the
  // string's total from 19 to 32, more than the location's 23 bytes can hold.
  b[12 + 4] = 0x20;
  NqdDirResult r;
  EXPECT_EQ(r.NetImport(b.data(), int(b.size())), kHioWireShort);
  EXPECT_EQ(LinesOf("NqdDirResult"),
            std::vector<std::string>{"NqdDirResult::NetImport (dirLoc) - elsize 23, sz 23"});
  // newDir was read before the refusal and stays; the path is left empty, with nothing taken from
  // the bad string.
  EXPECT_EQ(r.newDir, 1u);
  EXPECT_EQ(U(r.dirLoc.Path()), u"");
}

// The items take 41, 53 and 35 bytes. The last has an empty volume path, which is an ordinary item
// here and does not end the list.
TEST(NqdRecords, ThreeItemsAreReadByStepping) {
  const Bytes list = Cat({LE32(16 + 25), LE32(0), LE32(0), LE32(0), LocBytes(u"C:\\"),
                          LE32(16 + 37), LE32(uint32_t(-1102)), LE32(1), LE32(2),
                          LocBytes(u"\\\\srv\\sh\\"), LE32(16 + 19), LE32(3), LE32(0), LE32(0),
                          LocBytes(u"")});
  struct Want {
    int32_t result;
    uint32_t hash;
    std::u16string root;
  } want[] = {{0, 0, u"C:\\"}, {-1102, 2, u"\\\\srv\\sh\\"}, {3, 0, u""}};
  size_t at = 0;
  for (const Want& w : want) {
    NqdVolItem item;
    int n = item.NetImport(list.data() + at, int(list.size() - at));
    // Must stop the test: a negative answer added to at as a size_t would put the next read
    // outside the list.
    ASSERT_GT(n, 0);
    EXPECT_EQ(item.result, w.result);
    EXPECT_EQ(item.hash, w.hash);
    EXPECT_EQ(U(item.vol.Root()), w.root);
    at += size_t(n);
  }
  // The three answers have to add up to the 129 bytes of the list, with nothing left over.
  EXPECT_EQ(at, list.size());
}

}  // namespace
