// The report export an execution asks for and the tape time it accounts, by the
// host's options.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "exec_fixture.h"
#include "foreman/rxp.h"
#include "spine/progstate.h"

namespace {

// The host's options and blocks, as the hooks answer them.
struct Host {
  std::map<unsigned, int> options;
  std::map<unsigned, std::vector<uint8_t>> optionBlocks;
  std::map<int, std::vector<uint8_t>> blocks;
  // Counted apart from the contents, so that a save of an unchanged block is noticed too.
  int saves = 0;
};
Host& H() {
  static Host h;
  return h;
}
// The size of a kept block, or the store's missing code.
template <class K>
int SizeOf(std::map<K, std::vector<uint8_t>>& blocks, K key) {
  // Looks with count first, because operator[] would add an empty block and make a missing one
  // look present.
  return blocks.count(key) ? int(blocks[key].size()) : -43;
}
// Copies a kept block out as the host does: its size, or a negative code.
template <class K>
int CopyOut(std::map<K, std::vector<uint8_t>>& blocks, K key, void* buf, int size) {
  const int n = SizeOf(blocks, key);
  // A missing block keeps its -43 whatever the buffer size; -50 is for a block that exists but
  // doesn't fit. Nothing is copied in either case.
  if (n < 0 || size < n) return n < 0 ? n : -50;
  std::copy(blocks[key].begin(), blocks[key].end(), static_cast<uint8_t*>(buf));
  return n;
}
int hOption(unsigned key) { return H().options.count(key) ? H().options[key] : 0; }
int hSizeOptionBlock(unsigned key) { return SizeOf(H().optionBlocks, key); }
int hOptionBlock(unsigned key, void* buf, int size) { return CopyOut(H().optionBlocks, key, buf, size); }
int hSizeBlock(int id) { return SizeOf(H().blocks, id); }
int hLoadBlock(int id, void* buf, int size) { return CopyOut(H().blocks, id, buf, size); }
int hSaveBlock(int id, const void* buf, int size) {
  ++H().saves;
  auto* p = static_cast<const uint8_t*>(buf);
  // Replaces the whole block, so a shorter save leaves no old tail.
  H().blocks[id].assign(p, p + size);
  return 0;
}

// The report class in pool 'EnHk': notes the file and answers the set error.
struct Report {
  std::vector<std::string> files;
  int error = 0;
};
Report& R() {
  static Report r;
  return r;
}
// A class handler, so it gets the ClassData and needs no module. The file is noted before the
// error is answered, so a failing export appears in files as well.
void rExport(ClassData*, const TFileLoc* file, int* error) {
  TString path;
  file->GetPath(&path, 0);
  R().files.push_back(path.ToUtf8());
  *error = R().error;
}

// The kind that setKind answers for the storage set; each tape time case sets it before sending
// "ExTm".
uint32_t gKind = 0;
intptr_t setKind(ModuleData*) { return intptr_t(gKind); }

class ExecReportTest : public ExecTest {
 protected:
  ClassData* reportCls = nullptr;
  ModuleData* set = nullptr;
  void SetUp() override {
    ExecTest::SetUp();
    static ClassData *rc, *sc;
    if (!rc) {
      rc = Subclass(Root());
      ModDefineClass(rc, "ExRp"_fc, Hnd<rExport>);
      sc = Subclass(Root());
      ModDefine(sc, "RGTS"_fc, Hnd<setKind>);
    }
    reportCls = rc;
    // Leaves the test class to answer for the pool "EnHk" instead of gRxpClass. TearDown swaps
    // them back, or later tests would still reach rExport.
    gRxpClass->send("poRm"_fc, "EnHk"_fc);  // the stand-in answers in its place
    reportCls->send("poAd"_fc, "EnHk"_fc);
    set = NewOf(sc);
    // Both are shared between tests, so each test starts from empty options and blocks.
    H() = Host{};
    R() = Report{};
    HookProgGetOption(hOption);
    HookProgSizeOptionBlock(hSizeOptionBlock);
    HookProgGetOptionBlock(hOptionBlock);
    HookProgSizeBlock(hSizeBlock);
    HookProgLoadBlock(hLoadBlock);
    HookProgSaveBlock(hSaveBlock);
    SPSetAppFolder(u"/srv/kst", u"T:\\kst");
  }
  void TearDown() override {
    SPSetAppFolder(TString(), TString());
    // The hooks are cleared before the base teardown, so nothing asks for the test's options after
    // this point.
    HookProgGetOption(nullptr);
    HookProgSizeOptionBlock(nullptr);
    HookProgGetOptionBlock(nullptr);
    HookProgSizeBlock(nullptr);
    HookProgLoadBlock(nullptr);
    HookProgSaveBlock(nullptr);
    set->send("Dspo"_fc);
    reportCls->send("poRm"_fc, "EnHk"_fc);
    gRxpClass->send("poAd"_fc, "EnHk"_fc);
    ExecTest::TearDown();
  }
};

// The bytes in the form the host keeps them, with the size taken from the handle because it isn't
// fixed as it is for an interval.
std::vector<uint8_t> Stored(const TLocHandle& h) {
  std::vector<uint8_t> b(size_t(h.StoreSize()));
  EXPECT_EQ(h.Export(b.data(), int(b.size())), int(b.size()));
  return b;
}
std::vector<uint8_t> Stored(const TInterval& i) {
  std::vector<uint8_t> b(TInterval::kStoreSize);
  EXPECT_EQ(i.Export(b.data(), int(b.size())), int(b.size()));
  return b;
}

TEST_F(ExecReportTest, TheReportGoesWhereTheOptionsSay) {
  // The default place: the Linux path of the application's folder with the file name from the
  // execution's own texts.
  const std::string inApp = "/srv/kst/" + TString(kExecTextGroup, "ExRN"_fc).ToUtf8();
  // Without a handle the block "ExBL" is missing and the export falls back to the application's
  // folder. If that is empty too, the report class is never called, so files stays empty, but the
  // failure is still noted as a line.
  const struct {
    const char* what;
    int asked;              // 'ExBR'
    const char* handle;     // the file of block 'ExBL', or none
    const char16_t* app;    // the application's folder
    int error;              // the report's answer
    std::vector<std::string> files;
    uint32_t classes;  // a failure is a class-0 line
  } cases[] = {
      {"not asked", 0, nullptr, u"/srv/kst", 0, {}, 0},
      {"in the application's folder", 1, nullptr, u"/srv/kst", 0, {inApp}, 0},
      {"where the block says", 1, "/data/rep.txt", u"/srv/kst", 0, {"/data/rep.txt"}, 0},
      {"the report fails", 1, nullptr, u"/srv/kst", -36, {inApp}, 1},
      {"no folder to write to", 1, nullptr, u"", 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H().options = {{"ExBR"_fc, c.asked}};
    H().optionBlocks.clear();
    if (c.handle) H().optionBlocks["ExBL"_fc] = Stored(TLocHandle(TFileLoc(TString::FromUtf8(c.handle))));
    SPSetAppFolder(c.app, u"T:\\kst");
    R() = Report{};
    R().error = c.error;
    ModuleData* e = Local();
    e->send("ExER"_fc);
    EXPECT_EQ(R().files, c.files);
    EXPECT_EQ(ExecDataOf(e)->errorClasses, c.classes);
    // A failed export sets the bit of class 0 without counting as an error of the execution.
    EXPECT_EQ(ExecDataOf(e)->errors, 0);
    e->send("Dspo"_fc);
  }
}

TEST_F(ExecReportTest, TapeTimeAddsUpInTheHostBlock) {
  // The same four letters name two things here: the option that switches the account on, and the
  // block that holds the sum.
  const int kBlock = int("ClnT"_fc);
  // The first two cases save: 1000 + 500 = 1500, and a missing block counts as 0, giving 500. Each
  // later case breaks one condition, so the block must not be written at all.
  const struct {
    const char* what;
    int64_t ms;
    bool withSet;
    int clnT, clTo;
    uint32_t kind;
    int64_t before;  // -1: no block yet
    int64_t after;   // -1: nothing saved
  } cases[] = {
      {"added", 500, true, 1, 1, "KTTp"_fc, 1000, 1500},
      {"first time", 500, true, 1, 1, "KTTp"_fc, -1, 500},
      {"default interval", 0, true, 1, 1, "KTTp"_fc, 1000, -1},
      {"no storage set", 500, false, 1, 1, "KTTp"_fc, 1000, -1},
      {"not kept", 500, true, 0, 1, "KTTp"_fc, 1000, -1},
      {"no limit", 500, true, 1, 0, "KTTp"_fc, 1000, -1},
      {"not a tape", 500, true, 1, 1, "KTPf"_fc, 1000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H().options = {{"ClnT"_fc, c.clnT}, {"ClTo"_fc, c.clTo}};
    H().blocks.clear();
    H().saves = 0;
    // A before of -1 leaves the block out altogether, which is not the same as a stored interval
    // of 0.
    if (c.before >= 0) H().blocks[kBlock] = Stored(TInterval::FromMilliseconds(c.before));
    gKind = c.kind;
    ModuleData* e = Local();
    const TInterval span = TInterval::FromMilliseconds(c.ms);
    e->send("ExTm"_fc, c.withSet ? set : nullptr, &span);
    EXPECT_EQ(H().saves, c.after >= 0 ? 1 : 0);
    if (c.after >= 0) {
      // Compares the stored bytes, so the format of the block is checked along with the sum.
      EXPECT_EQ(H().blocks[kBlock], Stored(TInterval::FromMilliseconds(c.after)));
    }
    e->send("Dspo"_fc);
  }
}

}  // namespace
