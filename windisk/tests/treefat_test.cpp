// The PC catalog trees: root record, PC data, persist tags and abstract forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
using Bytes = std::vector<uint8_t>;
void Add16(Bytes& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Add64(Bytes& b, uint64_t v) {
  Add32(b, uint32_t(v));
  Add32(b, uint32_t(v >> 32));
}
// The persist header of tag t (four characters as written), versions 256 and 256.
Bytes Header(const char* t) {
  Bytes b = {uint8_t(t[3]), uint8_t(t[2]), uint8_t(t[1]), uint8_t(t[0])};
  Add16(b, 256);
  Add16(b, 256);
  return b;
}

constexpr uint64_t kCreated = 0x01D5'0000'1111'2222ULL;
constexpr uint64_t kWritten = 0x01D6'0000'3333'4444ULL;
constexpr uint64_t kAccessed = 0x01D7'0000'5555'6666ULL;

// A file form as an NTFS tree carries it: file "setup.exe", identity 0x21, size 5,
// storage position 0x1000, length 0x200, change time kChanged (in the file part of
// layout 2; none in layout 0), then the three PC times.
constexpr uint64_t kChanged = 0x01DA'0000'0000'0007ULL;
Bytes FileForm(const char* tag = "ntt.", bool layoutTwo = true) {
  Bytes b = Header(tag);
  Add32(b, 1);    // kind: file
  Add32(b, layoutTwo ? 132 : 124);  // record length
  Add32(b, 0x4);  // flags (kept)
  Add32(b, 0x20); // attributes: archive
  Add32(b, 0);    // parent
  Add64(b, 0x21); // identity
  Add64(b, 0);    // match identity
  Add64(b, 0x1000);
  Add64(b, 0x200);
  Add64(b, 0x01D8'0000'0000'0000ULL);  // backup date
  Add32(b, 0);    // scratch
  Add32(b, 1);    // kind
  Add32(b, layoutTwo ? 2 : 0);  // layout
  Add16(b, 9);
  for (char16_t c : std::u16string(u"setup.exe")) Add16(b, c);  // 9 units: no padding
  Add64(b, 5);  // file part: size, check value, change time
  Add64(b, 0);
  if (layoutTwo) Add64(b, kChanged);
  Add64(b, kCreated);  // PC data at 16 + 84 + 24 (16 in layout 0)
  Add64(b, kWritten);
  Add64(b, kAccessed);
  return b;
}

// A folder form "D", identity 0x30, with its PC times after the empty folder part.
Bytes FolderForm() {
  Bytes b = Header("vft.");
  Add32(b, 0xFFFFFFFF);
  Add32(b, 68 + 44 + 24);
  Add32(b, 0);
  Add32(b, 0x10);  // attributes: folder
  Add32(b, 0);
  Add64(b, 0x30);
  for (int i = 0; i < 4; ++i) Add64(b, 0);  // match identity, position, length, date
  Add32(b, 0);
  Add32(b, 0xFFFFFFFF);
  Add32(b, 0);
  Add16(b, 1);
  Add16(b, u'D');
  for (int i = 0; i < 8; ++i) Add32(b, 0);  // head value, depth and reserved words
  Add32(b, 0);                              // file children
  Add32(b, 0);                              // all children
  Add32(b, 0);                              // terminator
  Add64(b, kCreated);
  Add64(b, kWritten);
  Add64(b, kAccessed);
  return b;
}

class PcTreeTest : public KernelTest {
 protected:
  ModuleData* Make(uint32_t sig) {
    ClassData* cls = SpineLookup(sig);
    EXPECT_NE(cls, nullptr);
    ModuleData* t = NewOf(cls);
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, &date), 0);
    trees.push_back(t);
    return t;
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
  }
  static Bytes Root(ModuleData* t) {
    const ElementSpace es = TreeNodeSpace(t)->Space();
    const auto* p = static_cast<const uint8_t*>(es.LmGet(1));
    return Bytes(p, p + es.LmSize(1));
  }
  static Bytes Head(ModuleData* t) {
    const Bytes r = Root(t);
    return Bytes(r.begin(), r.begin() + 8);
  }
  // Adds a file form at the storage position and length the fixture gives.
  static int32_t AddForm(ModuleData* t, const Bytes& form, int32_t parent) {
    int32_t out = 0;
    const int r = int(t->send("Taaf"_fc, parent, form.data(), uint32_t(form.size()), 0x1000, 0, 0x200, 0, &out));
    return r != 0 ? r : out;
  }
  int32_t AddRoot(ModuleData* t) {
    TString name(u"R");
    return int32_t(t->send("Tadd"_fc, 0, &name, 2, 0));
  }
  TTreeDate date{0x01D9'0000'0000'0000ULL};
  std::vector<ModuleData*> trees;
};
}  // namespace

TEST_F(PcTreeTest, NtfsRootRecordIsByteExact) {
  ModuleData* t = Make("@tnt"_fc);
  EXPECT_EQ(t->send("Tnid"_fc), 16);
  EXPECT_EQ(t->send("Tnid"_fc), 17);
  EXPECT_EQ(t->send("Tnid"_fc), 18);
  EXPECT_EQ(t->send("TSZI"_fc, -60, 7), 0);
  EXPECT_EQ(t->send("Tchg"_fc), 0);
  const Bytes root = Root(t);
  ASSERT_EQ(root.size(), 140u);
  EXPECT_EQ(Bytes(root.begin(), root.begin() + 8), Header("ntt."));
  Bytes words;
  Add32(words, 19);
  Add32(words, uint32_t(-60));
  Add32(words, 7);
  EXPECT_EQ(Bytes(root.begin() + 128, root.end()), words);
  EXPECT_EQ(GetLE32(root.data() + treefmt::kTopKind), "Disk"_fc);  // the library's part stays

  // Another NTFS tree reading the image takes the words back.
  ModuleData* u = Make("@tnt"_fc);
  const std::vector<uint8_t> image = TreeNodeSpace(t)->Save();
  ASSERT_EQ(TreeNodeSpace(u)->Load(image.data(), image.size()), 0);
  ASSERT_EQ(u->send("Trdm"_fc), 0);
  EXPECT_EQ(u->send("Tnid"_fc), 19);
  int32_t gmt = 0, zone = 0, universal = 0;
  EXPECT_EQ(u->send("TGZI"_fc, &gmt, &zone, &universal), 0);
  EXPECT_EQ(gmt, -60);
  EXPECT_EQ(zone, 7);
  EXPECT_EQ(universal, 1);
}

TEST_F(PcTreeTest, ShortOrZeroRootRecordRestartsAtSixteen) {
  // A library-sized top (128 bytes, no PC words) and a stored identity 0 both read as 16.
  ModuleData* gen = NewOf(SpineLookup("@gtr"_fc));
  gen->send("Setu"_fc);
  ASSERT_EQ(gen->send("Tnew"_fc, "Disk"_fc, &date), 0);
  const std::vector<uint8_t> image = TreeNodeSpace(gen)->Save();
  gen->send("Dspo"_fc);
  ModuleData* t = Make("@tft"_fc);
  t->send("Tnid"_fc);
  ASSERT_EQ(TreeNodeSpace(t)->Load(image.data(), image.size()), 0);
  ASSERT_EQ(t->send("Trdm"_fc), 0);
  EXPECT_EQ(Root(t).size(), 140u);
  EXPECT_EQ(t->send("Tnid"_fc), 16);
}

TEST_F(PcTreeTest, EachClassHasItsSigTagAndTimeBasis) {
  const struct {
    uint32_t sig;
    const char* tag;
    int universal;
  } cases[] = {{"@tft"_fc, "vft.", 0}, {"@tf3"_fc, "f3t.", 0}, {"@tnt"_fc, "ntt.", 1}};
  for (const auto& c : cases) {
    ModuleData* t = Make(c.sig);
    EXPECT_EQ(uint32_t(t->send("Tgcs"_fc)), c.sig);
    ClassData* found = nullptr;
    SpineLookup(c.sig)->send("Txfc"_fc, c.sig, &found);
    EXPECT_EQ(found, SpineLookup(c.sig));
    found = nullptr;
    SpineLookup(c.sig)->send("Txfc"_fc, "@xyz"_fc, &found);
    EXPECT_EQ(found, nullptr);
    int32_t universal = -1;
    t->send("TGZI"_fc, nullptr, nullptr, &universal);
    EXPECT_EQ(universal, c.universal) << c.tag;
    // The top header carries the tag from the start; the root record after 'Tchg'.
    EXPECT_EQ(Head(t), Header(c.tag)) << c.tag;
    t->send("Tchg"_fc);
    EXPECT_EQ(Head(t), Header(c.tag)) << c.tag;
  }
  EXPECT_EQ(uint32_t(Make("@tnt"_fc)->send("Tghc"_fc)), "@tnt"_fc);
}

TEST_F(PcTreeTest, NtfsFileFormKeepsPcTimesAfterThePart) {
  ModuleData* t = Make("@tnt"_fc);
  const int32_t root = AddRoot(t);
  const Bytes form = FileForm();
  ASSERT_EQ(form.size(), 16u + 132u);
  const int32_t f = AddForm(t, form, root);
  ASSERT_GT(f, 0);
  TreeNodeInfo* info = FromWord<TreeNodeInfo*>(t->send("TnAl"_fc));
  ASSERT_EQ(t->send("Tfet"_fc, f, info), 0);
  const auto* file = static_cast<VFatFileInfo*>(info->file);
  EXPECT_EQ(file->times, (PcNodeTimes{kCreated, kWritten, kAccessed}));
  EXPECT_EQ(file->kind, 1u);
  EXPECT_EQ(file->size, 5u);
  // The form read back is the same bytes.
  TMemory mem;
  uint32_t len = 0;
  ASSERT_EQ(t->send("Tgaf"_fc, f, &mem, &len), 0);
  ASSERT_EQ(len, form.size());
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(mem.MemPtr()), static_cast<uint8_t*>(mem.MemPtr()) + len), form);
  // 'Ta2i' decodes the PC data as well.
  static_cast<VFatFileInfo*>(info->file)->Reset();
  ASSERT_EQ(t->send("Ta2i"_fc, form.data(), uint32_t(form.size()), info), 0);
  EXPECT_EQ(static_cast<VFatFileInfo*>(info->file)->times, (PcNodeTimes{kCreated, kWritten, kAccessed}));
  EXPECT_EQ(info->file->change, kChanged);
  // A form of the first layout (an older archive's) gives the same times, no change time.
  const Bytes first = FileForm("ntt.", false);
  ASSERT_EQ(t->send("Ta2i"_fc, first.data(), uint32_t(first.size()), info), 0);
  EXPECT_EQ(static_cast<VFatFileInfo*>(info->file)->times, (PcNodeTimes{kCreated, kWritten, kAccessed}));
  EXPECT_EQ(info->file->change, 0u);
  EXPECT_EQ(AddForm(t, first, root), f);
  ASSERT_EQ(t->send("Tfet"_fc, f, info), 0);
  EXPECT_EQ(static_cast<VFatFileInfo*>(info->file)->times, (PcNodeTimes{kCreated, kWritten, kAccessed}));
  EXPECT_EQ(info->file->change, 0u);
  delete info;  // the record frees its PC parts
}

TEST_F(PcTreeTest, FormsOfAnotherTagAreRefused) {
  const struct {
    uint32_t sig;
    const char* formTag;
    int code;
  } cases[] = {
      {"@tft"_fc, "ntt.", kErrPersistWrongTag}, {"@tf3"_fc, "ntt.", kErrPersistWrongTag},
      {"@tnt"_fc, "ntt.", 0},                   {"@tnt"_fc, "vft.", kErrPersistWrongTag},
      {"@tf3"_fc, "f3t.", 0},                   {"@tft"_fc, "vft.", 0},
  };
  for (const auto& c : cases) {
    ModuleData* t = Make(c.sig);
    const int32_t root = AddRoot(t);
    const Bytes form = FileForm(c.formTag);
    const int32_t r = AddForm(t, form, root);
    if (c.code == 0) {
      EXPECT_GT(r, 0) << c.formTag;
    } else {
      EXPECT_EQ(r, c.code) << c.formTag;
      EXPECT_EQ(t->send("Tfen"_fc, root, 0), 0) << "nothing added";
      TreeNodeInfo info;
      EXPECT_EQ(t->send("Ta2i"_fc, form.data(), uint32_t(form.size()), &info), c.code);
      int32_t out = 0;
      EXPECT_EQ(t->send("Taad"_fc, root, form.data(), uint32_t(form.size()), &out), c.code);
    }
  }
  // A block too short for a header is malformed.
  ModuleData* t = Make("@tnt"_fc);
  const uint8_t few[4] = {};
  EXPECT_EQ(AddForm(t, Bytes(few, few + 4), 0), kErrPersistMalformed);
}

TEST_F(PcTreeTest, TopFormKeepsTheFatTagAndCarriesTheRootWords) {
  ModuleData* t = Make("@tnt"_fc);
  t->send("TSZI"_fc, 120, 3);
  t->send("Tnid"_fc);
  t->send("Tchg"_fc);
  TMemory mem;
  uint32_t len = 0;
  ASSERT_EQ(t->send("Tgat"_fc, &mem, &len), 0);
  const auto* p = static_cast<const uint8_t*>(mem.MemPtr());
  EXPECT_EQ(Bytes(p, p + 8), Header("vft."));
  ModuleData* u = Make("@tf3"_fc);
  ASSERT_EQ(u->send("Tsat"_fc, &mem, 0), 0);
  EXPECT_EQ(u->send("Tnid"_fc), 17);
  int32_t gmt = 0, zone = 0;
  u->send("TGZI"_fc, &gmt, &zone, nullptr);
  EXPECT_EQ(gmt, 120);
  EXPECT_EQ(zone, 3);
  // Any other tag is refused and changes nothing.
  _initpersist(mem.MemPtr(), "ntt."_fc, 256, 256);
  EXPECT_EQ(u->send("Tsat"_fc, &mem, 0), kErrPersistWrongTag);
  EXPECT_EQ(u->send("Tnid"_fc), 18);
}

TEST_F(PcTreeTest, RecordSizesAndFileKinds) {
  ModuleData* t = Make("@tft"_fc);
  const TString four(u"abcd"), five(u"abcde");
  EXPECT_EQ(t->send("TnSz"_fc, 0, &four, 1), 5 * 2 + 114);
  EXPECT_EQ(t->send("TnSz"_fc, 0, &five, -1), 5 * 2 + 134);
  EXPECT_EQ(t->send("TnSz"_fc, 0, &four, 0), 5 * 2 + 66);
  EXPECT_EQ(t->send("TnSz"_fc, 1, &four, 1), 0);
  const struct {
    const char16_t* name;
    uint32_t kind;
  } kinds[] = {{u"setup.exe", 1}, {u"RUN.COM", 1}, {u"README.TXT", 3}, {u"A.DLL", 2},
               {u".exe", 0},      {u"archive.exe2", 0}, {u"x.doc", 0}};
  for (const auto& k : kinds) EXPECT_EQ(PcFileKind(k.name), k.kind) << std::string(k.name, k.name + 3);
}

TEST_F(PcTreeTest, RootPathsAndVolumeLabel) {
  const struct {
    const char16_t* given;
    const char16_t* root;
  } cases[] = {{u"C:", u"C:\\"}, {u"C:\\", u"C:\\"}, {u"", u""}};
  for (const auto& c : cases) {
    ModuleData* t = Make("@tft"_fc);
    TString given(c.given), empty;
    EXPECT_EQ(t->send("Tsrp"_fc, &given, &empty, &empty, 0), 0);
    TString raw;
    t->send("TRpa"_fc, &raw);
    EXPECT_EQ(raw, given);
    // The root path reaches the reader through the raw path after a reload.
    t->send("Tchg"_fc);
    ModuleData* u = Make("@tft"_fc);
    const std::vector<uint8_t> image = TreeNodeSpace(t)->Save();
    ASSERT_EQ(TreeNodeSpace(u)->Load(image.data(), image.size()), 0);
    ASSERT_EQ(u->send("Trdm"_fc), 0);
    u->send("TRpa"_fc, &raw);
    EXPECT_EQ(raw, given);
  }
  ModuleData* t = Make("@tft"_fc);
  TString label(u"DATA"), got;
  EXPECT_EQ(t->send("TSVL"_fc, &label), 0);
  EXPECT_EQ(t->send("TGVL"_fc, &got), 0);
  EXPECT_EQ(got, label);
}

TEST_F(PcTreeTest, TransferCopiesPcDataAndDatesFollowTheTimeBasis) {
  ModuleData* src = Make("@tnt"_fc);
  const int32_t sroot = AddRoot(src);
  const int32_t sf = AddForm(src, FileForm(), sroot);
  ASSERT_GT(sf, 0);
  // A FAT tree with its times one hour behind universal time.
  ModuleData* dst = Make("@tft"_fc);
  dst->send("TSZI"_fc, 60, 0);
  const int32_t droot = AddRoot(dst);
  TString name(u"setup.exe");
  const int32_t df = int32_t(dst->send("tadf"_fc, droot, &name, -1));
  ASSERT_GT(df, 0);
  dst->send("Tfxf"_fc, src, sf, df);
  const uint64_t hour = 60ULL * 60 * 10000000;
  TDate created, written, backup;
  ASSERT_EQ(dst->send("TnGD"_fc, df, &created, &written, &backup), 0);
  EXPECT_EQ(created.ToFileTime(), kCreated + hour);
  EXPECT_EQ(written.ToFileTime(), kWritten + hour);
  ASSERT_EQ(src->send("TnGD"_fc, sf, &created, &written, &backup), 0);
  EXPECT_EQ(created.ToFileTime(), kCreated);
  EXPECT_EQ(backup.ToFileTime(), 0x01D8'0000'0000'0000ULL);
  // Folders: the PC data follows the child list and moves with it as children come.
  ModuleData* fat = Make("@tft"_fc);
  const int32_t froot = AddRoot(fat);
  const Bytes form = FolderForm();
  int32_t d = 0;
  ASSERT_EQ(fat->send("Taad"_fc, froot, form.data(), uint32_t(form.size()), &d), 0);
  ASSERT_LT(d, 0);
  for (int i = 0; i < 20; ++i) {
    TString n(std::u16string(u"f") + char16_t(u'a' + i));
    ASSERT_GT(int32_t(fat->send("tadf"_fc, d, &n, -1)), 0);
  }
  dst->send("Tdxd"_fc, fat, d, droot);
  TreeNodeInfo* info = FromWord<TreeNodeInfo*>(fat->send("TnAl"_fc));
  for (auto [tree, ref] : {std::pair{fat, d}, std::pair{dst, droot}}) {
    ASSERT_EQ(tree->send("Tfet"_fc, ref, info), 0);
    EXPECT_EQ(static_cast<VFatDirInfo*>(info->dir)->times, (PcNodeTimes{kCreated, kWritten, kAccessed}));
  }
  ASSERT_EQ(fat->send("Tfet"_fc, d, info), 0);
  EXPECT_EQ(info->dir->childCount, 20u);
  delete info;  // the record frees its PC parts
}

TEST_F(PcTreeTest, BackupDatesComeFromTheTreeDate) {
  ModuleData* t = Make("@tnt"_fc);
  const int32_t root = AddRoot(t);
  const int32_t f = AddForm(t, FileForm(), root);
  ASSERT_GT(f, 0);
  EXPECT_EQ(t->send("Tsba"_fc), 0);
  TreeNodes& n = *TreeNodeSpace(t);
  EXPECT_EQ(n.Wide(f, treefmt::kDate), date.value);
  EXPECT_EQ(n.Wide(root, treefmt::kDate), date.value);
}

TEST_F(PcTreeTest, RootNameShowsTheDrive) {
  const struct {
    uint32_t sig;
    const char16_t* name;
    const char16_t* rootPath;
    const char16_t* want;
  } cases[] = {
      {"@tft"_fc, u"WORK", u"D:\\", u"Work (D:)"},      {"@tf3"_fc, u"WORK", u"D:", u"Work (D:)"},
      {"@tnt"_fc, u"WORK", u"D:\\", u"WORK (D:)"},      {"@tft"_fc, u"Work", u"D:\\", u"Work (D:)"},
      {"@tft"_fc, u"WORK", u"D:\\Data\\", u"WORK"},     {"@tft"_fc, u"share", u"\\\\srv\\share\\", u"share"},
  };
  for (const auto& c : cases) {
    ModuleData* t = Make(c.sig);
    TString path(c.rootPath), empty, name(c.name), got;
    t->send("Tsrp"_fc, &path, &empty, &empty, 0);
    EXPECT_EQ(t->send("Tgrn"_fc, &got), 0);
    EXPECT_EQ(got, TString(u"")) << "no root folder: empty";
    ASSERT_LT(int32_t(t->send("Tadd"_fc, 0, &name, 2, 0)), 0);
    EXPECT_EQ(t->send("Tuin"_fc, 0, &got), 0);
    EXPECT_EQ(got, TString(c.want)) << std::string(c.want, c.want + 4);
  }
}

// 'Tstf' / 'Tstd' store the library's fields, then the record's PC times; nothing
// when the record names no node of its kind. 'Ta2i' decodes a folder form's times too.
TEST_F(PcTreeTest, StoredRecordsCarryTheirPcTimes) {
  ModuleData* t = Make("@tft"_fc);
  const int32_t root = AddRoot(t);
  TString name(u"a.txt");
  const int32_t f = int32_t(t->send("tadf"_fc, root, &name, -1));
  ASSERT_GT(f, 0);
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(t->send("TnAl"_fc)));
  const PcNodeTimes times{kCreated, kWritten, kAccessed};
  const struct {
    uint32_t sel;
    int32_t ref;
    int32_t stored;
  } cases[] = {{"Tstf"_fc, root, 0}, {"Tstd"_fc, f, 0}, {"Tstf"_fc, f, f}, {"Tstd"_fc, root, root}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ASSERT_EQ(t->send("Tfet"_fc, c.ref, info.get()), 0);
    static_cast<VFatFileInfo*>(info->file)->times = times;
    static_cast<VFatDirInfo*>(info->dir)->times = times;
    info->words[8] = uint32_t(c.ref);
    EXPECT_EQ(int32_t(t->send(c.sel, info.get())), c.stored);
    ASSERT_EQ(t->send("Tfet"_fc, c.ref, info.get()), 0);
    const PcNodeTimes now = c.ref > 0 ? static_cast<VFatFileInfo*>(info->file)->times
                                      : static_cast<VFatDirInfo*>(info->dir)->times;
    EXPECT_EQ(now, c.stored ? times : PcNodeTimes{});
  }
  const Bytes form = FolderForm();
  static_cast<VFatDirInfo*>(info->dir)->Reset();
  ASSERT_EQ(t->send("Ta2i"_fc, form.data(), uint32_t(form.size()), info.get()), 0);
  EXPECT_EQ(static_cast<VFatDirInfo*>(info->dir)->times, times);
}
