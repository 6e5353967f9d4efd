// Deleting, renaming and writing files of a local volume on a real folder.
#include <cstring>
#include <fstream>

#include "pcvloc_fixture.h"
#include "windows/winfiles.h"

namespace {

std::vector<std::pair<std::string, int32_t>>& DeleteReports() {
  static std::vector<std::pair<std::string, int32_t>> r;
  return r;
}
intptr_t heardCheck(ModuleData*, const PcFsItem* item) {
  DeleteReports().emplace_back("Vdcr", item->result);
  return 0;
}
intptr_t heardDelete(ModuleData*, const PcFsItem* item) {
  DeleteReports().emplace_back("Vdre", item->result);
  return 0;
}
ClassData* DeleteConsumerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "Vdcr"_fc, Hnd<heardCheck>);
    ModDefine(c, "Vdre"_fc, Hnd<heardDelete>);
    return c;
  }();
  return cls;
}

class VLocMaintTest : public VLocTest {
 protected:
  PcFsItem Item(const char16_t* folder, const char16_t* name) {
    PcFsItem item;
    TPCString f(folder);
    item.folder.SetPath(&f);
    item.name = TPCString(name);
    return item;
  }
};

TEST_F(VLocMaintTest, DeletesReportWhatStaysAndWhy) {
  Mkdir("d");
  Mkdir("d/full");
  Mkdir("d/empty");
  Mkdir("d/held");
  Put("d/full/x", "x");
  Put("d/ro", "read-only");
  Put("d/held/f", "f");
  ASSERT_EQ(chmod((vol_ + "/d/ro").c_str(), 0444), 0);
  // Held open by a handle that does not share deletion: in use.
  HANDLE held = CreateFileW(u"T:\\d\\held\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ModuleData* v = Open(Record(u"T:\\"));
  ASSERT_NE(v, nullptr);
  ModuleData* consumer = NewOf(DeleteConsumerClass());
  ASSERT_EQ(v->send("Vdel"_fc, consumer), 0);
  struct Case {
    const char16_t *folder, *name;
    int32_t check, result;
    const char* stays;  // the path left, or null
  } cases[] = {
      {u"T:\\d", u"ro", -1017, 0, nullptr},           // read-only cleared and deleted
      {u"T:\\d", u"gone", 0, 0, nullptr},             // already gone
      {u"T:\\d", u"full", 0, -1119, "d/full/x"},      // not empty: reported, left in place
      {u"T:\\d", u"empty", 0, 0, nullptr},
      {u"T:\\d\\held", u"f", 0, -1020, "d/held/f"},  // in use: reported with its reason
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TString(c.name).ToUtf8());
    DeleteReports().clear();
    PcFsItem item = Item(c.folder, c.name);
    EXPECT_EQ(v->send("Vdch"_fc, &item), 0);
    EXPECT_EQ(v->send("VdeF"_fc, &item), 0);
    ASSERT_EQ(DeleteReports().size(), 2u);
    EXPECT_EQ(DeleteReports()[0], std::make_pair(std::string("Vdcr"), c.check));
    EXPECT_EQ(DeleteReports()[1], std::make_pair(std::string("Vdre"), c.result));
    if (c.stays) {
      EXPECT_TRUE(Exists(c.stays));
    }
    EXPECT_EQ(Exists("d/" + TString(c.name).ToUtf8()), c.stays != nullptr && c.result == -1119);
  }
  // The busy file could not be moved aside either: it stays where it was.
  EXPECT_FALSE(Exists("Busy files/f"));
  CloseHandle(held);
  // 'Vdnw' deletes without a report.
  Put("d/now", "now");
  DeleteReports().clear();
  PcFsItem now = Item(u"T:\\d", u"now");
  EXPECT_EQ(v->send("Vdnw"_fc, &now), 0);
  EXPECT_EQ(now.result, 0);
  EXPECT_TRUE(DeleteReports().empty());
  EXPECT_FALSE(Exists("d/now"));
  EXPECT_EQ(v->send("Vdel"_fc, nullptr), 0);
  Close(v);
  consumer->send("Dspo"_fc);
}

TEST_F(VLocMaintTest, RenameFollowsTheFolderOrRefusesAClash) {
  Mkdir("sub");
  Mkdir("taken");
  ModuleData* v = Open(Record(u"T:\\sub"));
  ASSERT_NE(v, nullptr);
  const TString taken(u"taken"), renamed(u"renamed");
  EXPECT_NE(v->send("VRen"_fc, &taken), 0);
  EXPECT_TRUE(Exists("sub"));
  EXPECT_EQ(VLocStatus(v), 0);
  EXPECT_EQ(v->send("VRen"_fc, &renamed), 0);
  EXPECT_TRUE(Exists("renamed"));
  TPCFolderLoc root;
  ASSERT_EQ(v->send("VPhI"_fc, nullptr, &root, nullptr), 0);
  EXPECT_EQ(Path(root.Path()), u"T:\\renamed");
  Close(v);
}

TEST_F(VLocMaintTest, ContainmentAndPhysicalIdentity) {
  Mkdir("sub");
  ModuleData* whole = Open(Record(u"T:\\"));
  ModuleData* sub = Open(Record(u"T:\\sub"));
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(whole->send("VCon"_fc, whole), 0);
  EXPECT_EQ(whole->send("VCon"_fc, sub), 1);
  EXPECT_EQ(sub->send("VCon"_fc, whole), -1);
  EXPECT_EQ(whole->send("VGDH"_fc), 60);
  // A source's event script: nothing runs on a local volume, nothing is refused.
  TString reply;
  EXPECT_EQ(whole->send("VScT"_fc, &reply, "StSo"_fc, "test", nullptr), 0);
  Close(sub);
  Close(whole);
}

// A file's data as the archive stores it: a data record (header, then the bytes) and
// the end record, each header 60 bytes: 'dsi.' 256 256, flags, 28 zero bytes, the
// Win32 stream id, attributes, 64-bit size and name size.
std::string Stored(const std::string& data) {
  auto header = [](uint32_t flags, uint32_t id, uint64_t size) {
    std::string h(60, '\0');
    const char head[8] = {'.', 'i', 's', 'd', 0, 1, 0, 1};
    std::memcpy(h.data(), head, 8);
    for (int i = 0; i < 4; ++i) h[8 + i] = char(flags >> (8 * i));
    for (int i = 0; i < 4; ++i) h[40 + i] = char(id >> (8 * i));
    for (int i = 0; i < 8; ++i) h[48 + i] = char(size >> (8 * i));
    return h;
  };
  return header(0, 1, data.size()) + data + header(1, 0, 0);
}

// The block, the file as stored, is written as the file's plain data over the old
// file (read-only or not) only when whole; a damaged block leaves the old file.
TEST_F(VLocMaintTest, ABlockIsSavedWholeOverTheOldFile) {
  Put("snap", "old snapshot");
  ASSERT_EQ(chmod((vol_ + "/snap").c_str(), 0444), 0);
  ModuleData* v = Open(Record(u"T:\\"));
  ASSERT_NE(v, nullptr);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 97);
  auto save = [&](const std::string& bytes) {
    TMemory block;
    EXPECT_TRUE(block.SetSize(bytes.size()));
    std::memcpy(block.MemPtr(), bytes.data(), bytes.size());
    const TString name(u"snap");
    return v->send("VSvH"_fc, &name, &block);
  };
  EXPECT_EQ(save(Stored(data)), 0);
  EXPECT_TRUE(Get("snap") == data);
  const std::string other(5000, 'x');
  WinInjectFailure("WriteFile", 112, 1);
  EXPECT_NE(save(Stored(other)), 0);
  EXPECT_TRUE(Get("snap") == data);
  EXPECT_NE(save(Stored(other).substr(0, 3000)), 0);  // no end record
  EXPECT_TRUE(Get("snap") == data);
  Close(v);
}

int gEraseAnswer = 0;
int answerErase(int, const intptr_t*) { return gEraseAnswer; }

TEST_F(VLocMaintTest, EraseEmptiesTheRootOnlyWhenTheUserAgrees) {
  Mkdir("sub");
  Mkdir("sub/inner");
  Put("sub/inner/f", "f");
  Put("sub/g", "g");
  Put("outside", "o");
  ModuleData* v = Open(Record(u"T:\\sub"));
  ASSERT_NE(v, nullptr);
  // Asked headless, or refused: nothing is erased.
  EXPECT_EQ(v->send("VUZo"_fc), -1201);
  EXPECT_TRUE(Exists("sub/g"));
  SetQueryAnswerer(answerErase);
  gEraseAnswer = -1202;
  EXPECT_EQ(v->send("VUZo"_fc), -1202);
  EXPECT_TRUE(Exists("sub/inner/f"));
  gEraseAnswer = -1203;
  EXPECT_EQ(v->send("VUZo"_fc), 0);
  SetQueryAnswerer(nullptr);
  EXPECT_TRUE(Exists("sub"));
  EXPECT_FALSE(Exists("sub/g"));
  EXPECT_FALSE(Exists("sub/inner"));
  EXPECT_TRUE(Exists("outside"));
  Close(v);
}

}  // namespace
