// Wire forms of the transfer, scan and volume records against hand-built
// bytes; their refusals; volume identity.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytediff.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/regrecords.h"
#include "hostio/windisk.h"
#include "logsink.h"

using namespace hostio;

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the text by its stored length, not up to the first null, so a stray character past a
// terminator would show up in a comparison.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

TPCFolderLoc Loc(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  TPCString p(root);
  EXPECT_EQ(d.Set(&p), 0);
  return d;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Strings and locations in their own forms (the TPCString and location
// fixtures are in their own tests).
const Bytes kEmptyString = {0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Each form starts with its own total size, which counts those four bytes too: 4 + 15 for the
// empty string inside makes 19, or 0x13.
const Bytes kEmptyFolder = Cat({{0x13, 0, 0, 0}, kEmptyString});
// A string takes 13 bytes ahead of its text (size, length, five more), then two per character and
// two for the terminator: 13 + 2 + 2 = 17. The length, 1 here, leaves the terminator out.
const Bytes kStringV = {0x11, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'V', 0, 0, 0};
const Bytes kStringRootC = {0x15, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 'C', 0, ':', 0, '\\', 0, 0, 0};
const Bytes kDiskC = Cat({{0x19, 0, 0, 0}, kStringRootC});  // the volume C:\, 25 bytes
// The location holds a 19-byte string, 13 + 2 * 3, so 23 in all. Its path stays "T:" without a
// backslash, unlike a volume root.
const Bytes kFolderT = {0x17, 0, 0, 0, 0x13, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 'T', 0, ':', 0, 0, 0};

// The whole text must match. The first line with that text decides, so the result is false if that
// one has another level than 3.
bool Logged(const std::string& text) {
  for (const LogLine& l : logsink::Lines())
    if (l.text == text) return l.level == 3;
  return false;
}

// Exports r into a buffer of exactly its size plus a guard byte.
template <class R>
Bytes Export(const R& r) {
  Bytes out(size_t(r.NetStoreSize()) + 1, 0xCC);
  // The record is told of its own size only, so the extra byte must still be 0xCC afterwards.
  EXPECT_EQ(r.NetExport(out.data(), r.NetStoreSize()), r.NetStoreSize());
  EXPECT_EQ(out.back(), 0xCC);
  out.pop_back();
  return out;
}

// Each record's fixture goes out as written by hand and comes back to the same bytes.
template <class R>
void RoundTrip(const R& r, const Bytes& want) {
  // A failed ASSERT leaves only this function; the calling test goes on. The size is checked first
  // because the imports below read that many bytes.
  ASSERT_EQ(r.NetStoreSize(), int(want.size()));
  EXPECT_EQ(Diff(Export(r), want), "");
  // With -1 no buffer length is given, so the total stored at the front of the record alone has to
  // bound the import.
  for (int size : {int(want.size()), -1}) {
    R back;
    ASSERT_EQ(back.NetImport(want.data(), size), int(want.size()));
    EXPECT_EQ(Diff(Export(back), want), "");
  }
}

TEST(WireRecords, EmptyFileDataMatchesTheBytes) {
  VPcFsFileData d;
  // The 60 in the sum below is the four-byte total, the block of 13 words (52 bytes) and the
  // stream identifier, which comes last, after the strings.
  const Bytes empty = Cat({{109, 0, 0, 0}, Bytes(52, 0), kEmptyString, kEmptyFolder, kEmptyString, {0, 0, 0, 0}});
  RoundTrip(d, empty);  // 60 + 15 + 19 + 15

  // Values go into the first, fourth and last words, bytes 0, 12 and 48 of the block, to pin its
  // order and its end. -1107 is 0xFFFFFBAD, low byte first on the wire.
  d.m_block[VPcFsFileData::kResult] = uint32_t(-1107);
  d.m_block[VPcFsFileData::kFlags] = VPcFsFileData::kFlagFolderItself;
  d.m_block[12] = 0x0D0C0B0A;
  d.m_parFolder = Loc(u"T:");
  d.m_streamName = u"V";
  d.m_streamId = 4;
  Bytes block(52, 0);
  const Bytes result = {0xAD, 0xFB, 0xFF, 0xFF}, flags = {4, 0, 0, 0}, last = {0x0A, 0x0B, 0x0C, 0x0D};
  std::copy(result.begin(), result.end(), block.begin());
  std::copy(flags.begin(), flags.end(), block.begin() + 12);
  std::copy(last.begin(), last.end(), block.begin() + 48);
  // Six bytes more than the empty record: the folder grows from 19 to 23 and the stream name from
  // 15 to 17.
  RoundTrip(d, Cat({{115, 0, 0, 0}, block, kEmptyString, kFolderT, kStringV, {4, 0, 0, 0}}));
  EXPECT_EQ(d.Reset(), 0);
  // The same bytes as a new record show that Reset cleared the block, the folder, the stream name
  // and the identifier.
  RoundTrip(d, empty);
}

TEST(WireRecords, ScansMatchTheBytes) {
  PcFsVolDirScan dir;
  dir.m_block[0] = 1;
  dir.m_block[4] = 0x05060708;
  dir.m_folder = Loc(u"T:");
  // 4 + 5 words + 23 = 47; word 4 therefore starts at byte 20 of the record.
  RoundTrip(dir, Cat({{47, 0, 0, 0}, {1, 0, 0, 0}, Bytes(12, 0), {8, 7, 6, 5}, kFolderT}));

  PcFsVolNodeScan scan;
  scan.m_block[1] = 2;
  scan.m_parFolder = Loc(u"T:");
  VPcFsNodeInfo emptyNode;
  // The node's bytes come from its own export, so this test pins where the node sits and its size,
  // not its inner layout. The total is 4 + 20 + 23 + 141 = 188.
  const Bytes node = Export(emptyNode);
  ASSERT_EQ(node.size(), 141u);
  RoundTrip(scan, Cat({{188, 0, 0, 0}, Bytes(4, 0), {2, 0, 0, 0}, Bytes(12, 0), kFolderT, node}));
}

TEST(WireRecords, VolumeAndNamedVolumeMatchTheBytes) {
  TWinDisk c = Disk(u"C:\\Windows");
  RoundTrip(c, kDiskC);

  PcFsVolData data;
  data.m_block[0] = 9;
  data.m_name = u"V";
  data.m_vol = c;
  // 4 + 5 words + 17 + 25 = 66, with the name ahead of the volume.
  RoundTrip(data, Cat({{66, 0, 0, 0}, {9, 0, 0, 0}, Bytes(16, 0), kStringV, kDiskC}));
  data.m_block[1] = 3;
  data.m_block[2] = 4;
  EXPECT_EQ(data.Reset(), 0);  // words 0 and 1 stay
  EXPECT_EQ(data.m_block[0], 9u);
  EXPECT_EQ(data.m_block[1], 3u);
  EXPECT_EQ(data.m_block[2], 0u);
  EXPECT_EQ(U(data.m_name), u"");
  EXPECT_EQ(U(data.m_vol.Root()), u"");
}

// A volume record whose block fields carry values at the offsets of the table.
PcFsVolInfo FixtureVolInfo() {
  // Used bytes, m_name, m_username and m_sysFolder are left unset on purpose for the byte table:
  // their zero and empty forms must still take up their places.
  PcFsVolInfo v;
  v.m_created = 0x0102030405060708ull;
  v.m_serial = 0xDEADBEEF;
  v.m_freeBytes = 0x100000000ull;
  v.m_totalBytes = 0x300000000ull;
  v.m_clusterSize = 4096;
  v.m_bias = -60;
  v.m_incomplete = 1;
  v.m_volKind = 6;
  v.m_volFlags = 0x400000;
  v.m_carried148[1] = 0x11223344;
  v.m_vname = u"V";
  v.m_rootFolder = Loc(u"T:");
  v.m_vol = Disk(u"C:\\");
  return v;
}

Bytes FixtureVolInfoBytes() {
  Bytes block(156, 0);
  // Offsets count from the block, which follows the four-byte total, so the serial number at 32 is
  // byte 36 of the record. Nothing checks the range: at plus the length of b must not pass 156.
  auto put = [&](size_t at, Bytes b) { std::copy(b.begin(), b.end(), block.begin() + long(at)); };
  put(0, {8, 7, 6, 5, 4, 3, 2, 1});
  put(32, {0xEF, 0xBE, 0xAD, 0xDE});
  // The 64-bit counts are stored low word first, and at 36 and 52 they are not on 8-byte
  // boundaries, so the block cannot be taken for a naturally aligned struct.
  put(36, {0, 0, 0, 0, 1, 0, 0, 0});
  put(52, {0, 0, 0, 0, 3, 0, 0, 0});
  put(60, {0, 0x10, 0, 0});
  put(64, {0xC4, 0xFF, 0xFF, 0xFF});
  put(76, {1, 0, 0, 0});
  put(136, {6, 0, 0, 0});
  put(144, {0, 0, 0x40, 0});
  put(152, {0x44, 0x33, 0x22, 0x11});
  // 160 + 17 + 15 + 15 + 19 + 23 + 25
  return Cat({{0x12, 1, 0, 0}, block, kStringV, kEmptyString, kEmptyString, kEmptyFolder, kFolderT, kDiskC});
}

TEST(WireRecords, VolumeInformationMatchesTheBytes) {
  RoundTrip(FixtureVolInfo(), FixtureVolInfoBytes());
  PcFsVolInfo back;
  const Bytes bytes = FixtureVolInfoBytes();
  ASSERT_EQ(back.NetImport(bytes.data(), int(bytes.size())), 274);
  // Import does not work out the used bytes: total less free would be 0x200000000, but the field
  // keeps the zero it was sent.
  EXPECT_EQ(back.m_usedBytes, 0u);
  EXPECT_EQ(back.m_totalBytes, 0x300000000ull);
  EXPECT_EQ(U(back.m_vol.Root()), u"C:\\");
  EXPECT_EQ(U(back.m_rootFolder.Path()), u"T:");
  EXPECT_EQ(back.Reset(), 0);
  PcFsVolInfo fresh;
  // Compared through their exports, so this speaks only for fields that go on the wire.
  EXPECT_EQ(Export(back), Export(fresh));
}

// Every record, for the table tests below.
struct AnyRecord {
  // Must be spelled as the class names itself in its log lines, since the short-import test builds
  // the expected text from it.
  const char* name;
  std::function<int()> storeSize;
  std::function<int(void*, int)> exportTo;
  std::function<int(const void*, int)> importFrom;
  std::function<Bytes()> exported;
};

template <class R>
AnyRecord Any(const char* name, std::shared_ptr<R> r) {
  // All four functions share one record through r, so an import through one is seen by the others,
  // and the record lives as long as the table entry.
  return {name, [r] { return r->NetStoreSize(); }, [r](void* d, int n) { return r->NetExport(d, n); },
          [r](const void* s, int n) { return r->NetImport(s, n); }, [r] { return Export(*r); }};
}

// Builds new records on every call, so what one test does to them does not reach the next.
std::vector<AnyRecord> AllRecords() {
  auto data = std::make_shared<PcFsVolData>();
  data->m_vol = Disk(u"C:\\");
  return {Any("VPcFsNodeInfo", std::make_shared<VPcFsNodeInfo>()),
          Any("VPcFsFileData", std::make_shared<VPcFsFileData>()),
          Any("PcFsVolDirScan", std::make_shared<PcFsVolDirScan>()),
          Any("PcFsVolNodeScan", std::make_shared<PcFsVolNodeScan>()),
          Any("PcFsVolInfo", std::make_shared<PcFsVolInfo>(FixtureVolInfo())),
          Any("PcFsVolData", data),
          Any("TWinDisk", std::make_shared<TWinDisk>(Disk(u"C:\\"))),
          Any("RegFileInfo", std::make_shared<RegFileInfo>()),
          Any("RegFData", std::make_shared<RegFData>()),
          Any("Win2DbFileInfo", std::make_shared<Win2DbFileInfo>()),
          Any("Win2DbFData", std::make_shared<Win2DbFData>())};
}

TEST(WireRecords, ExportWithoutRoomWritesNothing) {
  for (const AnyRecord& r : AllRecords()) {
    SCOPED_TRACE(r.name);
    // 3 bytes cannot hold even the leading total; the other case is a single byte short. The
    // buffer has the full size in both, so a write beyond the stated room lands inside it and is
    // found by the comparison.
    for (int room : {3, r.storeSize() - 1}) {
      Bytes guard(size_t(r.storeSize()), 0xCC);
      EXPECT_EQ(r.exportTo(guard.data(), room), kHioWireNoRoom);
      EXPECT_EQ(guard, Bytes(guard.size(), 0xCC));
    }
  }
}

TEST(WireRecords, ShortImportsAreLoggedAndChangeNothing) {
  ScopedLogSink logs;
  for (const AnyRecord& r : AllRecords()) {
    SCOPED_TRACE(r.name);
    const Bytes before = r.exported();
    EXPECT_EQ(r.importFrom(before.data(), 3), kHioWireShort);
    // In these lines elsize is what the part needs and sz what was left for it.
    EXPECT_TRUE(Logged(std::string(r.name) + "::NetImport - elsize 4, sz 3"));
    EXPECT_EQ(r.importFrom(before.data(), int(before.size()) - 1), kHioWireShort);
    EXPECT_EQ(r.exported(), before);
  }
}

TEST(WireRecords, RefusalsNameThePartThatDidNotFit) {
  ScopedLogSink logs;
  const Bytes vol = FixtureVolInfoBytes();
  // A cut buffer.
  PcFsVolInfo v = FixtureVolInfo();
  // The stored total still says 274; the smaller buffer length wins, leaving 100 - 4 = 96 bytes
  // for the block.
  EXPECT_EQ(v.NetImport(vol.data(), 100), kHioWireShort);
  EXPECT_TRUE(Logged("PcFsVolInfo::NetImport (block) - elsize 156, sz 96"));
  EXPECT_EQ(Export(v), vol);
  // A cut stored total: each member in turn.
  struct Cut {
    // Each total ends inside one member. The members start at 160, 177, 192, 207, 226 and 249, so
    // a total of 170 leaves 170 - 160 = 10 bytes for m_vname, which needs 17.
    int total;
    const char* line;
  } cuts[] = {
      {170, "PcFsVolInfo::NetImport (m_vname) - elsize 17, sz 10"},
      {190, "PcFsVolInfo::NetImport (m_name) - elsize 15, sz 13"},
      {200, "PcFsVolInfo::NetImport (m_username) - elsize 15, sz 8"},
      {220, "PcFsVolInfo::NetImport (m_sysFolder) - elsize 19, sz 13"},
      {240, "PcFsVolInfo::NetImport (m_rootFolder) - elsize 23, sz 14"},
      {260, "PcFsVolInfo::NetImport (m_vol) - elsize 25, sz 11"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.line);
    Bytes bytes = vol;
    // Only the stored total shrinks; the buffer is passed at full length, so the refusal must come
    // from the total.
    PutLE32(bytes.data(), uint32_t(c.total));
    EXPECT_EQ(v.NetImport(bytes.data(), int(bytes.size())), kHioWireShort);
    EXPECT_TRUE(Logged(c.line));
  }

  VPcFsFileData d;
  Bytes fd = Export(d);
  // 109 - 4 = 105 ends exactly after the stream name, hence sz 0.
  PutLE32(fd.data(), 105);  // the stream identifier no longer fits
  EXPECT_EQ(d.NetImport(fd.data(), int(fd.size())), kHioWireShort);
  EXPECT_TRUE(Logged("VPcFsFileData::NetImport (m_streamId) - elsize 4, sz 0"));

  PcFsVolNodeScan scan;
  Bytes ns = Export(scan);
  // The node starts at 4 + 20 + 19 = 43, which leaves 57 of its 141 bytes.
  PutLE32(ns.data(), 100);
  EXPECT_EQ(scan.NetImport(ns.data(), int(ns.size())), kHioWireShort);
  EXPECT_TRUE(Logged("PcFsVolNodeScan::NetImport (node) - elsize 141, sz 57"));
}

TEST(WireRecords, VolumeIdentity) {
  PcFsVolInfo info;
  info.m_clusterSize = 4096;
  info.m_totalBytes = 1000;
  TPcFsUniqueVolAttrib noSerial;
  noSerial.m_clusterSize = 4096;
  noSerial.m_totalBytes = 5;
  noSerial.m_volFlags = 1;
  noSerial.m_vname = u"n";
  // Without a serial number one matching field makes them equal, one
  // differing field unequal.
  EXPECT_TRUE(noSerial == info);
  // Both operators hold for the same pair: the cluster sizes agree while the totals are 5 and
  // 1000. So != must not be replaced by the negation of ==.
  EXPECT_TRUE(noSerial != info);
  info.m_clusterSize = 512;
  // Now no field matches. Both serial numbers are unset, and that does not count as a match.
  EXPECT_FALSE(noSerial == info);

  TPcFsUniqueVolAttrib seven;
  seven.m_serial = 7;
  seven.m_clusterSize = 512;
  seven.m_totalBytes = 1000;
  // Cluster size and total agree, yet a serial number on one side only keeps the two apart.
  EXPECT_FALSE(seven == info);
  EXPECT_TRUE(seven != info);
  info.m_serial = 7;
  info.m_vname = u"other";
  info.m_clusterSize = 1;
  // With the same serial number on both sides, the differing name and cluster size no longer
  // matter.
  EXPECT_TRUE(seven == info);
  EXPECT_FALSE(seven != info);

  TPcFsUniqueVolAttrib taken;
  info.m_volFlags = 0x400000;
  info.m_vol = Disk(u"D:");
  taken = info;
  EXPECT_EQ(taken.m_serial, 7u);
  EXPECT_EQ(taken.m_totalBytes, 1000u);
  EXPECT_EQ(taken.m_volFlags, 0x400000u);
  EXPECT_EQ(taken.m_clusterSize, 1u);
  EXPECT_EQ(U(taken.m_vname), u"other");
  EXPECT_EQ(U(taken.m_vol.Root()), u"D:\\");
  EXPECT_TRUE(taken == seven);
}

TEST(WireRecords, FileInfoResetKeepsItsNode) {
  VPcFsFileInfo f;
  f.m_info.m_size1 = 12;
  f.m_info.m_name = u"x";
  EXPECT_EQ(f.Reset(), 0);
  EXPECT_EQ(f.m_info.m_size1, 12u);
  EXPECT_EQ(U(f.m_info.m_name), u"x");
  // The directory record behaves alike: code that reuses either one has to clear m_info itself.
  VPcFsDirInfo d;
  d.m_info = f.m_info;
  EXPECT_EQ(d.Reset(), 0);
  EXPECT_EQ(U(d.m_info.m_name), u"x");
}

// The registry and database items: the file T: and the text "V" stand in
// for their members.
TEST(WireRecords, RegistryAndDatabaseItemsMatchTheBytes) {
  TPCFileLoc t;
  TPCString tPath(u"T:");
  t.SetPath(&tPath);
  RegFileInfo info;
  info.m_result = -1024;
  info.m_hiveKind = kHiveUserClasses;
  info.m_aSubkey = u"V";
  info.m_aOrigFileLoc = t;
  // 4 + 12 + 17 + 23 = 56. The result comes first and the hive kind last, with a word left at zero
  // between them; -1024 is 0xFFFFFC00.
  RoundTrip(info, Cat({{56, 0, 0, 0, 0x00, 0xFC, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0}, kStringV,
                       kFolderT}));

  RegFData item;
  item.m_result = -5;
  item.m_flags = kItemAtNextBoot;
  item.m_size = 0x1234;
  item.m_hiveKind = kHiveMachine;
  item.m_aSubkey = u"V";
  item.m_aOrigFileloc = t;
  // The fixed part is 24 bytes: total, result, flags, a 64-bit size, hive kind. With 17 and 23
  // that makes 64.
  RoundTrip(item, Cat({{64, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x34, 0x12, 0, 0, 0, 0,
                        0, 0, 2, 0, 0, 0},
                       kStringV, kFolderT}));

  Win2DbFileInfo entry;
  entry.m_size = 5;
  entry.m_fileKind = kDbDatabase;
  entry.m_kindChar = u'D';
  entry.m_filePath = u"V";
  RoundTrip(entry, Cat({{41, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'D', 0,
                         0, 0},
                        kStringV}));

  // An empty path, and padding that travels as it is.
  Win2DbFData file;
  // More than 32 bits, so both halves show: low word 1, then high word 2, starting at byte 12 of
  // the record.
  file.m_size = 0x200000001;
  file.m_transferred = 3;
  file.m_fileKind = kDbLog;
  file.m_kindChar = u'%';
  file.m_padding = 0xBEEF;
  RoundTrip(file, Cat({{51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,
                        0, 0, 0, 0, 0, 3, 0, 0, 0, '%', 0, 0xEF, 0xBE},
                       kEmptyString}));
  EXPECT_EQ(file.Reset(), 0);
  // Reset clears the size and the kind character but leaves the padding, so a reused record sends
  // the old padding again.
  EXPECT_EQ(file.m_padding, 0xBEEF);
  EXPECT_EQ(file.m_size, 0u);
  EXPECT_EQ(file.m_kindChar, 0);
}

TEST(WireRecords, RegistryItemRefusals) {
  ScopedLogSink logs;
  RegFData item;
  // One byte less than the fixed part of this record.
  Bytes room(23, 0xCC);
  EXPECT_EQ(item.NetExport(room.data(), 23), kHioWireNoRoom);
  const Bytes empty = Export(RegFileInfo());
  RegFileInfo info;
  // The block gets 10 - 4 = 6 bytes of the 12 it needs.
  EXPECT_EQ(info.NetImport(empty.data(), 10), kHioWireShort);
  EXPECT_TRUE(Logged("RegFileInfo::NetImport (block) - elsize 12, sz 6"));
  Bytes cut = Export(Win2DbFData());
  // The path starts at byte 36, so a total of 40 leaves it 4 bytes, just enough to read its own
  // size of 15.
  PutLE32(cut.data(), 40);  // the path's own size passes the record's
  Win2DbFData file;
  EXPECT_EQ(file.NetImport(cut.data(), int(cut.size())), kHioWireShort);
  EXPECT_TRUE(Logged("Win2DbFData::NetImport (m_filePath) - elsize 15, sz 4"));
}

}  // namespace
