// The PC trees' information texts, export lines and paint flags, with the host's texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "rawres.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr uint64_t kFiveGiB = 5ULL << 30;

// The process's time zone for a while.
class ZoneFor {
 public:
  explicit ZoneFor(const char* zone) {
    if (const char* z = getenv("TZ")) old_ = z, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneFor() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

class PcInfoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostRawInstall();
    HostTextsInstall();
    tree = NewOf(SpineLookup("@tnt"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString raw(u"C:\\"), empty, r(u"Data");
    tree->send("Tsrp"_fc, &raw, &empty, &empty, 0);
    root = int32_t(tree->send("Tadd"_fc, 0, &r, 1, 0));
    ASSERT_LT(root, 0);
  }
  void TearDown() override {
    if (tree) tree->send("Dspo"_fc);
    RMSetRawSource(nullptr);
    RMSetTextSource(nullptr);
  }
  int32_t Folder(int32_t parent, const char16_t* name, uint64_t identity = 0) {
    TString n(name);
    return int32_t(tree->send("Tadd"_fc, parent, &n, identity ? identity : uint64_t(tree->send("Tnid"_fc)), 0));
  }
  // A file of size bytes, length of them stored, with the attributes and node flags.
  int32_t File(int32_t parent, const char16_t* name, uint64_t size, uint64_t length, uint32_t attributes = 0,
               uint32_t flags = 0, const PcNodeTimes& times = {}, const TDate& backup = TDate()) {
    TString n(name);
    const int32_t ref = int32_t(tree->send("tadf"_fc, parent, &n, -1));
    std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
    EXPECT_EQ(tree->send("Tfet"_fc, ref, info.get()), 0);
    info->words[1] = attributes;
    info->words[11] = uint32_t(length);
    info->words[12] = uint32_t(length >> 32);
    info->date = TTreeDate::FromTDate(backup);
    info->file->size = size;
    static_cast<VFatFileInfo*>(info->file)->times = times;
    EXPECT_EQ(tree->send("Tstf"_fc, info.get()), ref);
    tree->send("Tsfg"_fc, ref, flags, 0);
    return ref;
  }
  std::u16string Info(int32_t ref) {
    TString text(u"old");
    EXPECT_EQ(tree->send("TGIT"_fc, ref, &text), 0);
    return text.Str();
  }
  std::u16string Line(int32_t folder, int32_t node, int32_t kind, int32_t number) {
    TString text;
    EXPECT_EQ(tree->send("TnEx"_fc, folder, node, kind, number, &text), 0);
    return text.Str();
  }
  static uint64_t At(int y, int mo, int d, int h, int mi, int s) {
    return TCalendar(y, mo, d, h, mi, s).ToDate().ToFileTime();
  }
  ModuleData* tree = nullptr;
  int32_t root = 0;
};
}  // namespace

// A sparse file of 5 GiB: every size in full, its marks and attributes in order, and
// the dates of an NTFS tree (last access with its time).
TEST_F(PcInfoTest, SparseFileShowsWholeSizes) {
  const PcNodeTimes times{At(2024, 2, 3, 4, 5, 6), At(2025, 6, 7, 8, 9, 10), At(2026, 1, 2, 3, 4, 5)};
  const int32_t big = File(root, u"disk.img", kFiveGiB, 4096, 0x4021, 0x42, times, TCalendar(2026, 3, 1, 12, 0).ToDate());
  EXPECT_EQ(Info(big),
            u"\\g20955;disk.img\n"
            u"Attributes: Tagged, Matched, Read-only, Archive, Encrypted\n"
            u"File, 4 KB on disk of 5,368,709,120 bytes (5,368,705,024 bytes not stored; size 5,368,709,120 bytes)\n"
            u"Path: \\\n"
            u"Created: 2024-02-03 04:05:06\nModified: 2025-06-07 08:09:10\nAccessed: 2026-01-02 03:04:05\n"
            u"Backed up: 2026-03-01 12:00:00\n");
  EXPECT_EQ(Line(root, big, 1, 7), u"\\disk.img\t5368709120\t2025-06-07 08:09:10\t2026-03-01 12:00:00");
  EXPECT_EQ(Line(root, root, 0, 1), u"\\");
  TString format;
  EXPECT_EQ(tree->send("TGIF"_fc, 0, 0, &format), 0);
  EXPECT_EQ(format.Str(), u"\\g%1$~d;%2$s\n");
}

// Each file kind's glyph and kind text; a file stored whole uses the plain size text,
// one never dated has empty dates and no backup line.
TEST_F(PcInfoTest, FileKindsAndPlainSizes) {
  const struct {
    const char16_t* name;
    const char16_t* first;
    const char16_t* kind;
  } cases[] = {
      {u"setup.exe", u"\\g20956;setup.exe\n", u"Application, "},
      {u"core.dll", u"\\g20699;core.dll\n", u"Library, "},
      {u"read.txt", u"\\g20955;read.txt\n", u"Text document, "},
      {u"data.bin", u"\\g20955;data.bin\n", u"File, "},
  };
  for (const auto& c : cases) {
    const std::u16string text = Info(File(root, c.name, 5000, 5000));
    EXPECT_EQ(text, std::u16string(c.first) + u"\n" + c.kind + u"5 KB (5,000 bytes)\nPath: \\\n" +
                        u"Created: \nModified: \nAccessed: \n");
  }
  TString text(u"old");
  EXPECT_NE(tree->send("TGIT"_fc, 12345, &text), 0);
  EXPECT_EQ(text.Str(), u"");
}

// Folders: the volume's top, a special folder of the host's lists with its size and
// count, and a folder of identity 2 with no dates; FAT trees show the last access by
// its day.
TEST_F(PcInfoTest, Folders) {
  const int32_t home = Folder(root, u"home");
  const int32_t ann = Folder(home, u"ann");
  File(ann, u"a", 1, 1);
  File(ann, u"b", 1025, 1025);
  const int32_t top = Folder(root, u"scan", 2);
  VFatTreeSetTimes(tree, home, {At(2024, 1, 1, 0, 0, 0), At(2024, 1, 2, 0, 0, 0), At(2024, 1, 3, 10, 0, 0)});
  EXPECT_EQ(Info(home),
            u"\\g20957;home\n\nSpecial folder: Home folders, 2 KB in 3 items\nPath: \\home\\ \n"
            u"Created: 2024-01-01 00:00:00\nModified: 2024-01-02 00:00:00\nAccessed: 2024-01-03 10:00:00\n");
  EXPECT_EQ(Info(top), u"\\g20958;scan\n\nFolder, 0 KB in 0 items\nPath: \\scan\\ \n");
  EXPECT_EQ(Info(root).rfind(u"\\g20957;Data\n\nVolume, 2 KB in 5 items\n", 0), 0u);

  const ZoneFor utc("UTC0");
  ModuleData* fat = NewOf(SpineLookup("@tft"_fc));
  fat->send("Setu"_fc);
  ASSERT_EQ(fat->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
  TString r(u"R");
  const int32_t froot = int32_t(fat->send("Tadd"_fc, 0, &r, 3, 0));
  fat->send("TSZI"_fc, -60, 0);  // local = universal + 60 minutes
  VFatTreeSetTimes(fat, froot, {0, At(2024, 1, 2, 11, 0, 0), At(2024, 1, 3, 10, 0, 0)});
  TString text;
  ASSERT_EQ(fat->send("TGIT"_fc, froot, &text), 0);
  const std::u16string s = text.Str();
  EXPECT_NE(s.find(u"Created: \nModified: 2024-01-02 10:00:00\nAccessed: 2024-01-03\n"), std::u16string::npos) << std::string(s.begin(), s.end());
  fat->send("Dspo"_fc);
}

// 'TPfS' paints below the flagged system folder and each profile folder just below
// the top, and nothing in a tree where no node carries flag 0x20.
TEST_F(PcInfoTest, PaintFlagsOfSystemAndProfileFolders) {
  const int32_t home = Folder(root, u"home");
  const int32_t ann = Folder(home, u"ann");
  const int32_t windows = Folder(root, u"Windows");
  const int32_t sys = File(windows, u"sys.ini", 1, 1);
  const int32_t other = Folder(root, u"x");
  const int32_t inner = Folder(other, u"home");
  const int32_t loose = File(other, u"y", 1, 1);
  constexpr uint32_t kPaint = 0x1000;
  const auto painted = [&] {
    std::vector<int32_t> out;
    for (int32_t n : {home, ann, windows, sys, other, inner, loose})
      if (uint32_t(tree->send("Tgfg"_fc, n)) & kPaint) out.push_back(n);
    return out;
  };
  EXPECT_EQ(tree->send("TPfS"_fc, 0, 0, kPaint, 0), 0);
  EXPECT_EQ(painted(), std::vector<int32_t>{});
  tree->send("Tsfg"_fc, windows, 0x20, 0);
  EXPECT_EQ(tree->send("TPfS"_fc, 0, 0, kPaint, 0), 0);
  EXPECT_EQ(painted(), (std::vector<int32_t>{ann, sys}));  // below the folders, not on them
}
