// The dump of a local volume on a real folder: restoring items with their
// replace actions and date rules, replacing a file atomically, comparing files
// with their archived streams, and copying duplicates.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

#include "hostio/backupio.h"
#include "pcvloc_fixture.h"
#include "spine/dork.h"

using hostio::VPcFsFileInfo;
using hostio::VPcFsNodeInfo;
using Bytes = std::vector<unsigned char>;

extern char** environ;

namespace {

// What the consumer heard of one item.
struct Heard {
  std::string sel;
  int32_t result = 0, state = 0;
  std::u16string name, stream;
  uint32_t streamId = 0;
  uint64_t position = 0;
};
inline std::vector<Heard>& Reports() {
  static std::vector<Heard> r;
  return r;
}
intptr_t heardResult(ModuleData*, const PcFsItem* item, const TString* name) {
  Reports().push_back({"VDFR", item->result, int32_t(item->state), name->Str(), Path(item->streamName), item->streamId,
                       item->position});
  return 0;
}
intptr_t heardInfo(ModuleData*, const VPcFsFileInfo* info, int32_t) {
  Reports().push_back({"VDFI", 0, 0, Path(info->m_info.m_name), u"", 0, 0});
  return 0;
}
ClassData* ConsumerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VDFR"_fc, Hnd<heardResult>);
    ModDefine(c, "VDFI"_fc, Hnd<heardInfo>);
    return c;
  }();
  return cls;
}

constexpr uint64_t kDay = 864000000000ull;  // in file-time units
constexpr uint64_t kThen = 130000000000000000ull;

class VLocDumpTest : public VLocTest {
 protected:
  ModuleData* vol = nullptr;
  ModuleData* consumer = nullptr;

  void SetUp() override {
    VLocTest::SetUp();
    Reports().clear();
    Mkdir("src");
    Mkdir("dst");
    vol = Open(Record(u"T:\\"));
    ASSERT_NE(vol, nullptr);
    consumer = NewOf(ConsumerClass());
  }
  void TearDown() override {
    SetQueryAnswerer(nullptr);
    vol->send("VDmp"_fc, nullptr, 0);
    Close(vol);
    consumer->send("Dspo"_fc);
    VLocTest::TearDown();
  }

  Bytes StreamOf(const std::u16string& path, int choice = 1) { return BackupStreamOf(path, choice); }
  // The incoming information of the item being prepared.
  PcFsNode kept;
  const PcFsNode* Keep(const PcFsNode& info) {
    kept = info;
    return &kept;
  }
  PcFsItem Item(const char16_t* name, uint64_t size, int action = 1, int rule = 0) {
    PcFsItem item;
    item.item = 7;
    item.name = TPCString(name);
    TPCString folder(u"T:\\dst");
    item.folder.SetPath(&folder);
    item.size = size;
    item.replaceAction = action;
    item.dateRule = rule;
    return item;
  }
  PcFsNode Incoming(const char16_t* name, uint64_t modified) {
    PcFsNode info;
    info.file.m_info.m_name = TPCString(name);
    info.file.m_info.m_modified = modified;
    info.file.m_info.m_attributes = 0x20;
    return info;
  }
  // Sends the stream in pieces of piece bytes; the last answer.
  intptr_t Send(PcFsItem* item, const Bytes& stream, size_t piece = 1000, size_t upTo = SIZE_MAX) {
    intptr_t r = 0;
    for (size_t at = 0; at < std::min(stream.size(), upTo) && r == 0; at += piece) {
      item->position = at;
      r = vol->send("VDDa"_fc, item, stream.data() + at, int32_t(std::min(piece, stream.size() - at)));
    }
    return r;
  }
  // Restores stream as item: 'VDRt', the pieces, 'VDCl'.
  void Restore(PcFsItem* item, const PcFsNode& info, const Bytes& stream) {
    ASSERT_EQ(vol->send("VDRt"_fc, item, &info), 0);
    if (Reports().empty()) {
      ASSERT_EQ(Send(item, stream), 0);
      ASSERT_EQ(vol->send("VDCl"_fc, item), 0);
    }
  }
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    std::string cmd = "ls -A '" + vol_ + "/" + rel + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (fgets(line, sizeof line, p)) out.emplace_back(line, strcspn(line, "\n"));
    pclose(p);
    return out;
  }
};

TEST_F(VLocDumpTest, ReplaceActionsAndDateRulesDecideAClash) {
  Put("src/a.txt", "the archived bytes");
  const Bytes stream = StreamOf(u"T:\\src\\a.txt", -3);
  struct Case {
    int action, rule;
    int64_t archivedLater;  // days the archived file is newer than the existing one
    const char* outcome;    // "kept", "replaced" or "renamed"
  } cases[] = {
      {1, 0, 1, "renamed"},  {2, 0, 1, "kept"},      {3, 0, 1, "replaced"},
      {1, 2, 1, "kept"},     {1, 2, 0, "kept"},      {1, 2, -1, "replaced"},
      {2, 2, -1, "replaced"}, {3, 2, 1, "kept"},
      {1, 3, 1, "replaced"}, {1, 3, 0, "kept"},      {1, 3, -1, "kept"},
      {2, 3, 1, "replaced"}, {3, 3, -1, "kept"},
  };
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + " rule " + std::to_string(c.rule) + " later " +
                 std::to_string(c.archivedLater));
    Reports().clear();
    Put("dst/a.txt", "existing");
    SetModified("dst/a.txt", kThen);
    PcFsItem item = Item(u"a.txt", 18, c.action, c.rule);
    Restore(&item, Incoming(u"a.txt", kThen + c.archivedLater * kDay), stream);
    ASSERT_EQ(Reports().size(), 1u);
    const std::string outcome = c.outcome;
    EXPECT_EQ(Reports()[0].result, outcome == "kept" ? -1023 : 0);
    EXPECT_EQ(Get("dst/a.txt"), outcome == "replaced" ? "the archived bytes" : "existing");
    EXPECT_EQ(Exists("dst/a-1.txt"), outcome == "renamed");
    if (outcome == "renamed") {
      EXPECT_EQ(Reports()[0].name, u"a-1.txt");
      EXPECT_EQ(Get("dst/a-1.txt"), "the archived bytes");
    }
    std::system(("rm -f '" + vol_ + "/dst/a-1.txt'").c_str());
    EXPECT_EQ(Names("dst"), std::vector<std::string>{"a.txt"});
  }
}

// A numbered name longer than the volume's 255 bytes loses units at the end of its
// part before the extension until it fits (a split letter too), then takes the
// next free number; a name with no unit to spare there fails. A name too long
// from the start is numbered as a bad name and cut the same way.
TEST_F(VLocDumpTest, ANumberedNameIsCutToFitTheVolume) {
  Put("src/a.txt", "the archived bytes");
  const Bytes stream = StreamOf(u"T:\\src\\a.txt", -3);
  std::string e124;  // 124 two-byte letters
  std::u16string w124;
  for (int i = 0; i < 124; ++i) e124 += "\xC3\xA9", w124 += u'\u00E9';
  std::string f61;  // 61 four-byte letters
  std::u16string g61;
  for (int i = 0; i < 61; ++i) f61 += "\xF0\x9F\x98\x80", g61 += u"\U0001F600";
  const std::string face = "\xF0\x9F\x98\x80", e125 = e124 + "\xC3\xA9";
  std::u16string h83;  // 83 three-byte letters
  for (int i = 0; i < 83; ++i) h83 += u'\u6C49';
  struct Case {
    std::vector<std::string> existing;
    std::u16string name;
    std::u16string restoredAs;  // empty: fails with -1013
  } cases[] = {
      {{e125 + ".txt"}, w124 + u"\u00E9.txt", w124 + u"-1.txt"},
      {{"abc" + f61 + face + ".txt"}, u"abc" + g61 + u"\U0001F600.txt", u"abc" + g61 + u"-1.txt"},
      {{e125 + ".txt", e124 + "-1.txt"}, w124 + u"\u00E9.txt", w124 + u"-2.txt"},
      {{"a." + e125 + "\xC3\xA9"}, u"a." + w124 + u"\u00E9\u00E9", u""},
      // 100 of them (304 bytes) never fit: fixed, numbered with '_' and cut.
      {{}, h83 + std::u16string(17, u'\u6C49') + u".txt", h83 + u"_1.txt"},
  };
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Reports().clear();
    std::system(("rm -rf '" + vol_ + "/dst' && mkdir '" + vol_ + "/dst'").c_str());
    for (const std::string& e : c.existing) Put("dst/" + e, "existing");
    PcFsItem item = Item(c.name.c_str(), 18);
    Restore(&item, Incoming(c.name.c_str(), kThen), stream);
    ASSERT_EQ(Reports().size(), 1u);
    if (c.restoredAs.empty()) {
      EXPECT_EQ(Reports()[0].result, -1013);
      EXPECT_EQ(Names("dst").size(), c.existing.size());
      continue;
    }
    EXPECT_EQ(Reports()[0].result, 0);
    EXPECT_EQ(Reports()[0].name, c.restoredAs);
    const TString as(c.restoredAs);
    EXPECT_EQ(Get("dst/" + as.ToUtf8()), "the archived bytes");
    for (const std::string& e : c.existing) EXPECT_EQ(Get("dst/" + e), "existing") << e;
  }
}

TEST_F(VLocDumpTest, FolderClashGapAndShortFileGiveTheirStates) {
  Put("src/f", "0123456789");
  const Bytes stream = StreamOf(u"T:\\src\\f", -3);
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  // A folder of the same name: the file gets a numbered suffix, whatever the action.
  Mkdir("dst/f");
  PcFsItem item = Item(u"f", 10, 3);
  Restore(&item, Incoming(u"f", kThen), stream);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].result, 0);
  EXPECT_EQ(Reports()[0].name, u"f-1");
  EXPECT_EQ(Get("dst/f-1"), "0123456789");

  // A piece beyond the position: state 4, result 0, and the item ends.
  Reports().clear();
  PcFsItem gap = Item(u"g", 10);
  ASSERT_EQ(vol->send("VDRt"_fc, &gap, Keep(Incoming(u"g", kThen))), 0);
  gap.position = 20;
  EXPECT_EQ(vol->send("VDDa"_fc, &gap, stream.data() + 20, 10), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].state, kPcItemGap);
  EXPECT_EQ(Reports()[0].result, 0);
  EXPECT_EQ(vol->send("VDCl"_fc, &gap), 0);
  EXPECT_EQ(Reports().size(), 1u);

  // A file shorter than the catalog says: state 8.
  Reports().clear();
  PcFsItem shorter = Item(u"s", 11);
  Restore(&shorter, Incoming(u"s", kThen), stream);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].state, kPcItemSizeDiffers);
  EXPECT_EQ(Reports()[0].result, 0);

  // The stream ends before its end record: the finish answers -2350 in the report.
  Reports().clear();
  PcFsItem cut = Item(u"c", 10);
  ASSERT_EQ(vol->send("VDRt"_fc, &cut, Keep(Incoming(u"c", kThen))), 0);
  ASSERT_EQ(Send(&cut, stream, 20, 40), 0);
  EXPECT_EQ(vol->send("VDCl"_fc, &cut), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].result, -2350);
}

// The finish compares the size on disk with the catalog's and gives a file of the
// right size its times and its name; one whose size differs is not left under its name.
TEST_F(VLocDumpTest, TheFinishChecksTheSizeOnDiskAndSetsTheTimes) {
  Put("src/f", "0123456789");
  const Bytes stream = StreamOf(u"T:\\src\\f", -3);
  struct Case {
    const char* name;
    uint64_t size;  // the catalog's
    bool written;   // the pieces are sent; else the file stays as prepared, empty
    int state;
  } cases[] = {
      {"same", 10, true, 0},
      {"shorter", 11, true, kPcItemSizeDiffers},
      {"empty", 0, false, 0},
      {"not-written", 5, false, kPcItemSizeDiffers},
  };
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    const std::u16string name = TString::FromUtf8(c.name).Str();
    PcFsItem item = Item(name.c_str(), c.size);
    item.flags = kPcItemDataOnly;
    ASSERT_EQ(vol->send("VDRt"_fc, &item, Keep(Incoming(name.c_str(), kThen))), 0);
    if (c.written) {
      ASSERT_EQ(Send(&item, stream), 0);
    }
    ASSERT_EQ(vol->send("VDCl"_fc, &item), 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].result, 0);
    EXPECT_EQ(Reports()[0].state, c.state);
    if (c.state) {
      EXPECT_FALSE(Exists("dst/" + std::string(c.name)));
      for (const std::string& n : Names("dst")) EXPECT_NE(n.rfind(".kestrum-part-", 0), 0u) << n;
      continue;
    }
    EXPECT_EQ(Get("dst/" + std::string(c.name)), c.written ? "0123456789" : "");
    struct stat st;
    ASSERT_EQ(stat((vol_ + "/dst/" + c.name).c_str(), &st), 0);
    const uint64_t modified = (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000 + st.st_mtim.tv_nsec / 100;
    EXPECT_EQ(modified, kThen);
  }
}

// A new file gets the times and attributes given whatever they are (read-only
// set last, after its times); a time that cannot be set fails the item, which
// leaves nothing under its name nor under its temporary one.
TEST_F(VLocDumpTest, TheFinishGivesANewFileItsTimesThenItsAttributes) {
  Put("src/f", "0123456789");
  const Bytes stream = StreamOf(u"T:\\src\\f", -3);
  struct Case {
    const char* name;
    unsigned attributes;
    uint64_t modified;
    bool timeFails;
  } cases[] = {
      {"plain", 0x20, kThen, false},
      {"read-only", 0x21, kThen + kDay + 12340, false},
      {"hidden", 0x22, kThen - kDay, false},
      {"hidden-read-only", 0x23, kThen + 7, false},
      {"time-fails", 0x21, kThen, true},
  };
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    const std::u16string name = TString::FromUtf8(c.name).Str();
    PcFsItem item = Item(name.c_str(), 10);
    item.flags = kPcItemDataOnly;
    PcFsNode info = Incoming(name.c_str(), c.modified);
    info.file.m_info.m_attributes = c.attributes;
    ASSERT_EQ(vol->send("VDRt"_fc, &item, Keep(info)), 0);
    ASSERT_EQ(Send(&item, stream), 0);
    if (c.timeFails) WinInjectFailure("SetFileTime", 5, 1);
    ASSERT_EQ(vol->send("VDCl"_fc, &item), 0);
    ASSERT_EQ(Reports().size(), 1u);
    if (c.timeFails) {
      EXPECT_NE(Reports()[0].result, 0);
      EXPECT_FALSE(Exists("dst/" + std::string(c.name)));
      continue;
    }
    EXPECT_EQ(Reports()[0].result, 0);
    EXPECT_EQ(Reports()[0].state, 0);
    EXPECT_EQ(Get("dst/" + std::string(c.name)), "0123456789");
    struct stat st;
    ASSERT_EQ(stat((vol_ + "/dst/" + c.name).c_str(), &st), 0);
    const uint64_t modified = (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000 + st.st_mtim.tv_nsec / 100;
    EXPECT_EQ(modified, c.modified);
    const std::u16string path = u"T:\\dst\\" + name;
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & 0x7u, c.attributes & 0x7u);
  }
  for (const std::string& n : Names("dst")) EXPECT_NE(n.rfind(".kestrum-part-", 0), 0u) << n;
}

TEST_F(VLocDumpTest, AReplacedLinkIsBuiltUnderItsName) {
  ASSERT_EQ(symlink("target", (vol_ + "/src/link").c_str()), 0);
  const Bytes stream = StreamOf(u"T:\\src\\link");
  Put("dst/link", "a file in its place");
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  PcFsItem item = Item(u"link", 0, 3);
  PcFsNode info = Incoming(u"link", kThen);
  info.file.m_info.m_attributes = 0x420;
  Restore(&item, info, stream);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].result, 0);
  char target[64] = {};
  EXPECT_EQ(readlink((vol_ + "/dst/link").c_str(), target, sizeof target - 1), 6);
  EXPECT_STREQ(target, "target");
}

// The security of a link or a FIFO put back onto the entry as it stands (a
// security-only item, as the security state file writes them): owner and mode.
TEST_F(VLocDumpTest, SecurityOnlyItemsReachLinksAndSpecialFiles) {
  ASSERT_EQ(symlink("target", (vol_ + "/src/link").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(chmod((vol_ + "/src/fifo").c_str(), 0640), 0);
  for (const char* n : {"link", "fifo"}) ASSERT_EQ(lchown((vol_ + "/src/" + n).c_str(), 1234, 4321), 0);
  ASSERT_EQ(symlink("target", (vol_ + "/dst/link").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/dst/fifo").c_str(), 0600), 0);
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  for (const char16_t* name : {u"link", u"fifo"}) {
    SCOPED_TRACE(std::string(name, name + 4));
    Reports().clear();
    const Bytes stream = StreamOf(u"T:\\src\\" + std::u16string(name), -1);
    PcFsItem item = Item(name, 0);
    item.flags = kPcItemSecurityOnly;
    PcFsNode info = Incoming(name, kThen);
    info.file.m_info.m_attributes = 0x420;
    Restore(&item, info, stream);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].result, 0);
    struct stat st;
    ASSERT_EQ(lstat((vol_ + "/dst/" + std::string(name, name + 4)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  struct stat st;
  ASSERT_EQ(lstat((vol_ + "/dst/fifo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char target[64] = {};
  EXPECT_EQ(readlink((vol_ + "/dst/link").c_str(), target, sizeof target - 1), 6);
}

TEST_F(VLocDumpTest, AFailedReplaceKeepsTheOldFile) {
  std::string big(3000000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 7);
  Put("src/big", big);
  const Bytes stream = StreamOf(u"T:\\src\\big", -3);
  Put("dst/big", "the old file");
  ASSERT_EQ(chmod((vol_ + "/dst/big").c_str(), 0444), 0);
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  // A write that fails half-way (the file data alone goes through WriteFile).
  PcFsItem item = Item(u"big", big.size(), 3);
  item.flags = kPcItemDataOnly;
  ASSERT_EQ(vol->send("VDRt"_fc, &item, Keep(Incoming(u"big", kThen))), 0);
  ASSERT_EQ(Send(&item, stream, 65536, stream.size() / 2), 0);
  WinInjectFailure("WriteFile", 112, 1);  // the disk is full
  EXPECT_NE(Send(&item, stream, 65536), -1);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].result, 0);
  EXPECT_EQ(Get("dst/big"), "the old file");
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"big"});

  // Disk full is fatal: the dump answers it until it is opened again.
  PcFsItem next = Item(u"next", 1);
  EXPECT_EQ(vol->send("VDRt"_fc, &next, Keep(Incoming(u"next", kThen))), Reports()[0].result);
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);

  // Written whole: the read-only old file is replaced and the new one is read-only again.
  Reports().clear();
  item = Item(u"big", big.size(), 3);
  item.flags = kPcItemDataOnly;
  PcFsNode info = Incoming(u"big", kThen);
  info.file.m_info.m_attributes = 0x21;
  Restore(&item, info, stream);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].result, 0);
  EXPECT_TRUE(Get("dst/big") == big);
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"big"});
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/dst/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0u);
}

// Run by the next test in a child process: replaces dst/big in the folder the
// environment names and is killed with SIGKILL half-way.
TEST_F(VLocDumpTest, ReplaceChild) {
  const char* folder = getenv("KESTRUM_REPLACE_CHILD");
  if (!folder) GTEST_SKIP() << "run by KilledReplaceKeepsTheOldFile";
  WinDrive d;
  d.root = u"K:";
  d.folder = folder;
  ASSERT_TRUE(WinMapDrive(d));
  TPCString root(u"K:\\");
  hostio::TWinDisk disk;
  disk.SetRootPath(root);
  DbvData rec = Record(u"K:\\");
  rec.volume = disk;
  ASSERT_EQ(disk.GetSerialNo(&rec.serial), 0);
  ModuleData* k = Open(rec);
  ASSERT_NE(k, nullptr);
  const Bytes stream = StreamOf(u"K:\\src\\big", -3);
  ASSERT_EQ(k->send("VDmp"_fc, consumer, 0), 0);
  // Replaces dst/big, or writes the new file dst/new.
  const char16_t* name = getenv("KESTRUM_REPLACE_CHILD_NEW") ? u"new" : u"big";
  PcFsItem item = Item(name, stream.size(), 3);
  TPCString dst(u"K:\\dst");
  item.folder.SetPath(&dst);
  ASSERT_EQ(k->send("VDRt"_fc, &item, Keep(Incoming(name, kThen))), 0);
  for (size_t at = 0; at < stream.size(); at += 65536) {
    if (at >= stream.size() / 2) kill(getpid(), SIGKILL);
    item.position = at;
    ASSERT_EQ(k->send("VDDa"_fc, &item, stream.data() + at, int32_t(std::min<size_t>(65536, stream.size() - at))), 0);
  }
  FAIL() << "not killed";
}

TEST_F(VLocDumpTest, KilledReplaceKeepsTheOldFile) {
  std::string big(8000000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 5);
  Put("src/big", big);
  Put("dst/big", "the old file");
  // A killed replace leaves the old file; a killed new file leaves nothing under its
  // name, only its temporary file, told by its name.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "new file" : "replace");
    std::vector<std::string> env = {"KESTRUM_REPLACE_CHILD=" + vol_};
    if (fresh) env.push_back("KESTRUM_REPLACE_CHILD_NEW=1");
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char filter[] = "--gtest_filter=VLocDumpTest.ReplaceChild";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(Get("dst/big"), "the old file");
    const std::vector<std::string> names = Names("dst");
    if (!fresh) {
      EXPECT_EQ(names, std::vector<std::string>{"big"});
      continue;
    }
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names[0].rfind(".kestrum-part-", 0), 0u) << names[0];
    EXPECT_EQ(names[1], "big");
  }
}

TEST_F(VLocDumpTest, CompareReportsTheFirstDifferenceAndItsStream) {
  std::string data(5000, 'x');
  Put("dst/f", data);
  ASSERT_EQ(setxattr((vol_ + "/dst/f").c_str(), "user.note", "first", 5, 0), 0);
  const Bytes stream = StreamOf(u"T:\\dst\\f");
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 1), 0);
  auto compare = [&] {
    Reports().clear();
    PcFsItem item = Item(u"f", data.size());
    EXPECT_EQ(vol->send("VDEq"_fc, &item), 0);
    Send(&item, stream, 700);
    vol->send("VDCl"_fc, &item);
    EXPECT_EQ(Reports().front().sel, "VDFI");
    return Reports().back();
  };
  Heard equal = compare();
  EXPECT_EQ(equal.sel, "VDFR");
  EXPECT_EQ(equal.result, 0);
  EXPECT_EQ(equal.state, 0);

  // One byte of the data flipped.
  data[3210] = 'y';
  {
    std::ofstream(vol_ + "/dst/f", std::ios::binary | std::ios::in | std::ios::out).seekp(3210).put('y');
  }
  Heard flipped = compare();
  EXPECT_EQ(flipped.state, kPcItemDifferent);
  EXPECT_EQ(flipped.result, 0);
  EXPECT_EQ(flipped.streamId, 1u);
  EXPECT_EQ(flipped.stream, u"");
  // The compared streams: security, then the data record whose bytes start 60 on.
  const size_t dataAt = size_t(std::search(stream.begin(), stream.end(), data.begin(), data.begin() + 100) -
                               stream.begin());
  EXPECT_EQ(flipped.position, dataAt + 3210);
  data[3210] = 'x';
  std::ofstream(vol_ + "/dst/f", std::ios::binary | std::ios::in | std::ios::out).seekp(3210).put('x');

  // An extended attribute that differs names its stream.
  ASSERT_EQ(setxattr((vol_ + "/dst/f").c_str(), "user.note", "other", 5, 0), 0);
  Heard attribute = compare();
  EXPECT_EQ(attribute.state, kPcItemDifferent);
  EXPECT_EQ(attribute.streamId, 4u);
  EXPECT_EQ(attribute.stream, u":note:$DATA");
}

// A run sent again from an earlier offset (a full medium cut it, the next member
// begins it again): a restore keeps what it wrote and a compare what it compared,
// and both go on where they were. A changed byte is still found, in the part both
// copies carry (compared with the first) and after the cut.
TEST_F(VLocDumpTest, ARunSentAgainFromAnEarlierOffsetRestoresAndComparesOnce) {
  const std::string data(5000, 'x');
  Put("src/f", data);
  const Bytes stream = StreamOf(u"T:\\src\\f");
  const size_t dataAt = size_t(std::search(stream.begin(), stream.end(), data.begin(), data.begin() + 100) -
                               stream.begin());
  struct Case {
    const char* name;
    size_t cut, from;  // the first copy ends at cut, the second begins at from
  } cases[] = {
      {"overlap", dataAt + 3000, dataAt + 2000},
      {"from the start", dataAt + 3000, 0},
      {"at the cut", dataAt + 3000, dataAt + 3000},
  };
  // Pieces of 700 bytes over [at, end).
  auto send = [&](PcFsItem* item, size_t at, size_t end) {
    for (; at < end; at += 700) {
      item->position = at;
      EXPECT_EQ(vol->send("VDDa"_fc, item, stream.data() + at, int32_t(std::min<size_t>(700, end - at))), 0);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](PcFsItem* item) {
      send(item, 0, c.cut);
      send(item, c.from, stream.size());
      EXPECT_EQ(vol->send("VDCl"_fc, item), 0);
      EXPECT_FALSE(Reports().empty());
      return Reports().empty() ? Heard{} : Reports().back();
    };
    // Restored whole, once.
    Reports().clear();
    ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
    PcFsItem restored = Item(u"f", data.size());
    ASSERT_EQ(vol->send("VDRt"_fc, &restored, Keep(Incoming(u"f", kThen))), 0);
    Heard r = run(&restored);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.state, 0);
    const std::string written = Get("dst/f");
    EXPECT_EQ(written.size(), data.size());
    EXPECT_TRUE(written == data);

    // Compared: equal; a byte changed in the part both copies carry, and one after
    // the cut, each found at its place.
    ASSERT_EQ(vol->send("VDmp"_fc, consumer, 1), 0);
    for (size_t flip : {size_t(0), size_t(2500), size_t(4000)}) {
      SCOPED_TRACE(flip);
      std::string disk = data;
      if (flip) disk[flip] = 'y';
      Put("dst/f", disk);
      Reports().clear();
      PcFsItem item = Item(u"f", data.size());
      ASSERT_EQ(vol->send("VDEq"_fc, &item), 0);
      Heard h = run(&item);
      EXPECT_EQ(h.sel, "VDFR");
      EXPECT_EQ(h.result, 0);
      EXPECT_EQ(h.state, flip ? kPcItemDifferent : 0);
      if (flip) {
        EXPECT_EQ(h.position, dataAt + flip);
      }
    }
    vol->send("VDmp"_fc, nullptr, 0);
    std::remove((vol_ + "/dst/f").c_str());
  }
}

TEST_F(VLocDumpTest, AFileTheProgramHoldsIsNotCompared) {
  Put("dst/cat", "catalog");
  ModuleData* holder = NewOf(gDorkClass);
  TFileLoc loc(TString::FromUtf8(vol_ + "/dst/cat"));
  ASSERT_EQ(holder->send("FOpn"_fc, &loc, 1), 0);
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 1), 0);
  PcFsItem item = Item(u"cat", 7);
  EXPECT_EQ(vol->send("VDEq"_fc, &item), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].sel, "VDFR");
  EXPECT_EQ(Reports()[0].result, -1020);
  holder->send("FClo"_fc);
  holder->send("Dspo"_fc);
}

// A new file is written under a temporary name and never left under its own when
// it fails: a write that fails half-way, a file dropped without its finish (the
// next item's start), a name taken by another file meanwhile. Each time nothing is
// left but what was there before.
TEST_F(VLocDumpTest, AFailedNewFileIsNeverLeftUnderItsName) {
  std::string big(3000000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 7);
  Put("src/big", big);
  const Bytes stream = StreamOf(u"T:\\src\\big", -3);
  enum Failure { kWriteFails, kDropped, kNameTaken };
  for (Failure f : {kWriteFails, kDropped, kNameTaken}) {
    SCOPED_TRACE(int(f));
    Reports().clear();
    ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
    PcFsItem item = Item(u"big", big.size());
    item.flags = kPcItemDataOnly;
    ASSERT_EQ(vol->send("VDRt"_fc, &item, Keep(Incoming(u"big", kThen))), 0);
    ASSERT_EQ(Send(&item, stream, 65536, stream.size() / 2), 0);
    EXPECT_FALSE(Exists("dst/big"));
    const std::vector<std::string> during = Names("dst");
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".kestrum-part-", 0), 0u) << during[0];
    if (f == kWriteFails) {
      WinInjectFailure("WriteFile", 112, 1);  // the disk is full
      Send(&item, stream, 65536);
      ASSERT_EQ(Reports().size(), 1u);
      EXPECT_NE(Reports()[0].result, 0);
    } else if (f == kDropped) {
      PcFsItem next = Item(u"next", 0);
      next.flags = kPcItemDataOnly;
      ASSERT_EQ(vol->send("VDRt"_fc, &next, Keep(Incoming(u"next", kThen))), 0);
      ASSERT_EQ(vol->send("VDCl"_fc, &next), 0);
      EXPECT_EQ(Names("dst"), std::vector<std::string>{"next"});
      std::remove((vol_ + "/dst/next").c_str());
    } else {
      ASSERT_EQ(Send(&item, stream, 65536), 0);
      Put("dst/big", "taken meanwhile");
      struct stat taken;
      ASSERT_EQ(stat((vol_ + "/dst/big").c_str(), &taken), 0);
      ASSERT_EQ(vol->send("VDCl"_fc, &item), 0);
      ASSERT_EQ(Reports().size(), 1u);
      EXPECT_NE(Reports()[0].result, 0);
      // The file that took the name keeps its bytes, time and mode: none of the item's.
      EXPECT_EQ(Get("dst/big"), "taken meanwhile");
      struct stat now;
      ASSERT_EQ(stat((vol_ + "/dst/big").c_str(), &now), 0);
      EXPECT_EQ(now.st_mtim.tv_sec, taken.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, taken.st_mtim.tv_nsec);
      EXPECT_EQ(now.st_mode, taken.st_mode);
      std::remove((vol_ + "/dst/big").c_str());
    }
    EXPECT_EQ(Names("dst"), std::vector<std::string>{});
  }
  // Written whole: under its name, read-only as the archive says, nothing else left.
  Reports().clear();
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  PcFsItem item = Item(u"big", big.size());
  item.flags = kPcItemDataOnly;
  PcFsNode info = Incoming(u"big", kThen);
  info.file.m_info.m_attributes = 0x21;
  Restore(&item, info, stream);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].result, 0);
  EXPECT_TRUE(Get("dst/big") == big);
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"big"});
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/dst/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0u);
}

TEST_F(VLocDumpTest, DuplicatesAreCopiedFromTheFirstRestoredFile) {
  std::string data(200000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
  Put("dst/first", data);
  Mkdir("dst/other");
  ASSERT_EQ(vol->send("VDmp"_fc, consumer, 0), 0);
  ASSERT_EQ(vol->send("VdUp"_fc, 1), 0);
  PcFsItem source = Item(u"first", data.size());
  source.flags = kPcItemDataOnly;
  PcFsNode target = Incoming(u"copy", kThen);
  TPCString other(u"T:\\dst\\other");
  target.file.m_info.m_parFolder.SetPath(&other);
  target.file.m_info.m_size1 = data.size();
  EXPECT_EQ(vol->send("VuFi"_fc, &source, &target), 0);
  EXPECT_TRUE(Get("dst/other/copy") == data);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(vol->send("VdUp"_fc, 0), 0);
}

}  // namespace
