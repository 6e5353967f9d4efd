// The remote Mac volume's restores and compares against the simulated Mac client:
// files restored with both forks and their Finder information, and compares by bytes
// and by hashes that find a flipped resource-fork byte and a changed type.
#include <sys/xattr.h>

#include <fstream>
#include <iterator>

#include "hfsdisk/macvdump.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
// After the fixture, which brings the test helpers of the object system.
#include "hfsdisk/tests/macdump_parts.h"

namespace {

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
Bytes Attr(const std::string& path, const char* name) {
  Bytes b(70000);
  const ssize_t n = getxattr(path.c_str(), name, b.data(), b.size());
  b.resize(n < 0 ? 0 : size_t(n));
  return b;
}

class MacVDumpClientTest : public MacVolumesTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* sink = nullptr;
  int32_t hd = 0;
  const Bytes data = Fill(9000, 1), rsrc = Fill(300, 7);

  void SetUp() override {
    MacVolumesTest::SetUp();
    A() = Answers{};
    StartWithHD();
  }
  void TearDown() override {
    if (v) v->send("VDmp"_fc, nullptr, 0);
    if (sink) sink->send("Dspo"_fc);
    if (hd) ctl->send("PInC"_fc, hd);
    MacVolumesTest::TearDown();
  }
  void StartWithHD() {
    Start(Serving({"HD"}));
    ModuleData* t = Tracker();
    ASSERT_NE(t, nullptr);
    t->send("Dspo"_fc);
    hd = Records()["HD"];
    ASSERT_GT(hd, 0);
    ASSERT_EQ(ctl->send("PInO"_fc, hd, &v, -1), 0);
    sink = NewOf(DumpSinkClass());
  }
  std::string Path(const std::string& rel) { return dir + "/vols/HD/" + rel; }
  // One file through the dump, in pieces of 1000 bytes; the call's answers.
  void Dump(MacFsItem f, const Bytes& image, bool compare, const MacFsNode* info = nullptr) {
    MacFsNode none;
    f.position = 0;
    if (compare)
      ASSERT_EQ(v->send("VDEq"_fc, &f), 0);
    else
      ASSERT_EQ(v->send("VDRt"_fc, &f, info ? info : &none), 0);
    for (size_t at = 0; at < image.size(); at += 1000) {
      f.position = at;
      ASSERT_EQ(v->send("VDDa"_fc, &f, image.data() + at, int32_t(std::min<size_t>(1000, image.size() - at))), 0);
    }
    f.position = image.size();
    ASSERT_EQ(v->send("VDCl"_fc, &f), 0);
  }
  // Restores "Letter" into the volume's root: 0 or the client's result.
  int32_t Restore() {
    A() = Answers{};
    EXPECT_EQ(v->send("VDmp"_fc, sink, 0), 0);
    MacFsNode info;
    info.node.file.data.created = 3'000'000'000u;
    info.node.file.data.modified = 3'000'000'100u;
    Dump(FileRec(1, u"Letter", 2), FileImage(data, rsrc).bytes, false, &info);
    EXPECT_EQ(v->send("VDFh"_fc, 0), 0);
    EXPECT_EQ(v->send("VDFh"_fc, 1), 0);
    EXPECT_EQ(A().files.size(), 1u);
    return A().files.empty() ? -1 : A().files[0].result;
  }
  // Compares "Letter" in the mode: what the client answered.
  VMacFileData Compare(int32_t mode) {
    A() = Answers{};
    EXPECT_EQ(v->send("VDmp"_fc, sink, mode), 0);
    Dump(FileRec(1, u"Letter", 2), FileImage(data, rsrc).bytes, true);
    EXPECT_EQ(v->send("VDFh"_fc, 0), 0);
    EXPECT_EQ(v->send("VDFh"_fc, 1), 0);
    EXPECT_EQ(A().files.size(), 1u);
    return A().files.empty() ? VMacFileData() : A().files[0];
  }
};

TEST_F(MacVDumpClientTest, AFileIsRestoredWithBothForksAndItsFinderInformation) {
  ASSERT_EQ(Restore(), 0);
  const std::string p = Path("Letter");
  EXPECT_EQ(ReadAll(p), data);
  EXPECT_EQ(Attr(p, "user.AFP_Resource"), rsrc);
  const Bytes info = Attr(p, "user.AFP_AfpInfo");
  ASSERT_EQ(info.size(), 60u);
  EXPECT_EQ(Get32(info, 16), "TEXT"_fc);
  EXPECT_EQ(Get32(info, 20), "ttxt"_fc);
  EXPECT_EQ(Get16(info, 24), 0x0100);
  // Restored again over itself: still one file, whole.
  ASSERT_EQ(Restore(), 0);
  EXPECT_EQ(ReadAll(p), data);
}

TEST_F(MacVDumpClientTest, ComparesFindAFlippedResourceForkByteAndAChangedType) {
  ASSERT_EQ(Restore(), 0);
  const std::string p = Path("Letter");
  // As restored: no fork differs, by bytes or by hashes.
  for (int32_t mode : {1, -1}) {
    SCOPED_TRACE(mode);
    const VMacFileData got = Compare(mode);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.byte11, 0u);
    ASSERT_EQ(A().infos.size(), 1u);
    EXPECT_EQ(A().infos[0].first.data.type, "TEXT"_fc);
    EXPECT_EQ(A().infos[0].first.data.rsrcSize, 300u);
  }
  // A flipped resource-fork byte: the position of the first difference in the forks by
  // bytes; by hashes the start of its piece, the fork's first 256 bytes being one.
  const struct {
    size_t at;
    uint32_t byBytes, byHashes;
  } flips[] = {{10, 9010, 9000}, {280, 9280, 9256}};
  for (const auto& f : flips) {
    SCOPED_TRACE(f.at);
    Bytes changed = rsrc;
    changed[f.at] ^= 0xff;
    ASSERT_EQ(setxattr(p.c_str(), "user.AFP_Resource", changed.data(), changed.size(), 0), 0);
    VMacFileData got = Compare(1);
    EXPECT_EQ(got.byte11, 2u);
    EXPECT_EQ(uint64_t(got.position), f.byBytes);
    got = Compare(-1);
    EXPECT_EQ(got.byte11, 2u);
    EXPECT_EQ(uint64_t(got.position), f.byHashes);
  }
  ASSERT_EQ(setxattr(p.c_str(), "user.AFP_Resource", rsrc.data(), rsrc.size(), 0), 0);
  // A changed type reaches the comparer in the file's information.
  Bytes info = Attr(p, "user.AFP_AfpInfo");
  Put32(&info[16], "APPL"_fc);
  ASSERT_EQ(setxattr(p.c_str(), "user.AFP_AfpInfo", info.data(), info.size(), 0), 0);
  const VMacFileData got = Compare(-1);
  EXPECT_EQ(got.byte11, 0u);
  ASSERT_EQ(A().infos.size(), 1u);
  EXPECT_EQ(A().infos[0].first.data.type, "APPL"_fc);
  EXPECT_EQ(A().infos[0].second, 1);  // the item's catalog node
}

}  // namespace
