// The remote Mac volume's fetch against the simulated Mac client: a folder's files
// with both forks and Finder information, four asked ahead, a restart, a file that
// shrinks while read, and the backup stamps.
#include <sys/xattr.h>

#include <fstream>

#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/macfetch_stage.h"
#include "hfsdisk/tests/macvolumes_fixture.h"

namespace {

// A file of the client's folder: its forks and its Finder information.
struct ClientFile {
  // The tests fill this by position, so the order of the fields matters: name, both forks, then
  // type, creator and flags.
  std::string name, data, rsrc;
  uint32_t type = 0, creator = 0;
  uint16_t flags = 0;
};

// The information stream the client keeps, with its id bytes (8 to 11) left 0.
Bytes InfoOf(const ClientFile& f) {
  // The stream is 60 bytes and starts zeroed, so the id and every field not set below compare as
  // 0.
  Bytes info(60, 0);
  std::memcpy(info.data(), "AFP", 4);
  info[6] = 1;
  // Type and creator go in with the high byte first: 0x54455854 becomes 54 45 58 54, 'TEXT', at 16
  // to 19.
  for (int i = 0; i < 4; ++i) {
    info[16 + i] = uint8_t(f.type >> (24 - 8 * i));
    info[20 + i] = uint8_t(f.creator >> (24 - 8 * i));
  }
  info[24] = uint8_t(f.flags >> 8);
  info[25] = uint8_t(f.flags);
  info[27] = 9;  // location (9, 12)
  info[29] = 12;
  info[32 + 9] = 0x04;  // extended flags
  return info;
}

// Runs the fetch against client files that really exist on disk. Each test writes its files with
// Put, calls StartWith, and then reads what the stage collected in the shared S.
class MacVFetchClientTest : public MacVolumesTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* stage = nullptr;
  int32_t hd = 0;
  // Both pointers stay null when a test stops before StartWith has set them, hence the checks. The
  // fetch is ended first, then the volume is closed, and the stage goes last because the volume
  // was given it.
  void TearDown() override {
    if (v) {
      v->send("VFet"_fc, nullptr);
      ctl->send("PInC"_fc, hd);
    }
    if (stage) stage->send("Dspo"_fc);
    MacVolumesTest::TearDown();
  }
  std::string Path(const std::string& rel) { return dir + "/vols/HD/" + rel; }
  // The data fork is the file's content; the resource fork and the information stream are extended
  // attributes. The folder must exist already, since opening the stream creates none. An empty
  // resource fork leaves no attribute at all.
  void Put(const std::string& folder, const ClientFile& f) {
    const std::string p = Path(folder + "/" + f.name);
    std::ofstream(p, std::ios::binary) << f.data;
    if (!f.rsrc.empty()) {
      ASSERT_EQ(setxattr(p.c_str(), "user.AFP_Resource", f.rsrc.data(), f.rsrc.size(), 0), 0);
    }
    const Bytes info = InfoOf(f);
    ASSERT_EQ(setxattr(p.c_str(), "user.AFP_AfpInfo", info.data(), info.size(), 0), 0);
  }
  // A failed assertion here returns only from this helper, not from the test that called it.
  void StartWith(std::vector<std::string> extra = {}) {
    std::vector<std::string> o = Serving({"HD"});
    o.insert(o.end(), extra.begin(), extra.end());
    Start(o);
    ModuleData* t = Tracker();
    ASSERT_NE(t, nullptr);
    t->send("Dspo"_fc);
    hd = Records()["HD"];
    ASSERT_GT(hd, 0);
    ASSERT_EQ(ctl->send("PInO"_fc, hd, &v, -1), 0);
    stage = NewOf(StageClass());
    // S outlives a single test, so results of an earlier one are cleared before the volume and
    // chunk size are set.
    S = Stage{};
    S.volume = v;
    S.chunk = 64;
  }
  // Builds the request from the same ClientFile that Put stored, so declared lengths match the
  // disk unless a test wants otherwise. The information carried here has id 0 and is what a
  // resumed file's image ends with.
  static MacFetchItem Ask(int32_t item, const ClientFile& f, uint64_t folder, uint64_t position = 0) {
    MacFetchItem r;
    r.item = item;
    r.position = position;
    r.folderId = folder;
    r.mac.name = TString::FromUtf8(f.name);
    r.mac.dataLength = f.data.size();
    r.mac.rsrcLength = f.rsrc.size();
    const Bytes info = InfoOf(f);
    std::memcpy(r.info, info.data(), info.size());
    r.hasInfo = 1;
    return r;
  }
  intptr_t Fetch(std::vector<MacFetchItem> records) { return FetchAll(v, stage, records); }
  // The whole image of a client file; the id bytes of the information stream are
  // compared apart.
  static Bytes Image(const ClientFile& f) {
    return Cat({DataHeader(f.data.size()), Str(f.data), RsrcHeader(f.rsrc.size()), Str(f.rsrc), InfoPart(InfoOf(f)),
                EndBlock()});
  }
  // The image with the information stream's id bytes cleared.
  static Bytes WithoutId(Bytes image, const ClientFile& f) {
    // The 60-byte data header, the 98-byte resource header and the 96 bytes before the information
    // stream, then 8 into it. With forks "data" and "rs" that is 60 + 4 + 98 + 2 + 96 + 8 = 268.
    const size_t at = 60 + f.data.size() + 98 + f.rsrc.size() + 96 + 8;
    // An image cut short is returned as it is, so the comparison fails instead of the write
    // running past its end.
    if (image.size() >= at + 4) std::memset(image.data() + at, 0, 4);
    return image;
  }
};

TEST_F(MacVFetchClientTest, AFoldersFilesArriveWithBothForksAndFinderInformation) {
  std::vector<ClientFile> files;
  for (int i = 0; i < 9; ++i) {
    ClientFile f;
    f.name = "file " + std::to_string(i);
    f.data = std::string(size_t(i) * 20000, char('a' + i));  // up to 160,000 bytes: several frames
    // Files 0, 3 and 6 have no resource fork, and file 0 has no data either; file 8 has 2,400
    // resource bytes.
    f.rsrc = i % 3 == 0 ? std::string() : std::string(size_t(i) * 300, char('A' + i));
    f.type = 0x54455854 + uint32_t(i);
    f.creator = 0x74747874;
    f.flags = uint16_t(0x0100 | i);
    files.push_back(f);
    Put("Docs", f);
  }
  StartWith();
  const uint32_t docs = IdOf("HD", "Docs");
  std::vector<MacFetchItem> recs;
  // Nine requests are more than the four that may be outstanding, so later ones have to wait for
  // earlier files to finish.
  for (int i = 0; i < 9; ++i) recs.push_back(Ask(i, files[size_t(i)], docs));
  ASSERT_EQ(Fetch(recs), 0);
  EXPECT_EQ(S.ends, 9);
  for (int i = 0; i < 9; ++i) {
    const Got& g = S.got[i];
    EXPECT_EQ(g.result, 0) << i;
    EXPECT_EQ(g.infoName, files[size_t(i)].name);
    EXPECT_EQ(WithoutId(g.image, files[size_t(i)]), Image(files[size_t(i)])) << i;
  }
}

TEST_F(MacVFetchClientTest, ARestartInsideTheResourceForkAsksTheClientFromThere) {
  ClientFile f{"resumed", std::string(5000, 'd'), std::string(700, 'r'), 0x41424344, 0x45464748, 0};
  Put("Docs", f);
  StartWith();
  const Bytes whole = Image(f);
  // Image offset 5281, which is 123 bytes into the resource fork, past both stream headers and the
  // whole data fork.
  const uint64_t at = 60 + 5000 + 98 + 123;
  ASSERT_EQ(Fetch({Ask(0, f, IdOf("HD", "Docs"), at)}), 0);
  const Got& g = S.got[0];
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.begunAt, at);
  // A resume brings no information: the stream is the catalog's. Its id is
  // compared apart.
  Bytes want(whole.begin() + long(at), whole.end());
  Bytes got = g.image;
  // Stops the test on a wrong size, which also keeps the write below inside the image.
  ASSERT_EQ(got.size(), want.size());
  // 577 resource bytes remain after the restart, so the id lies at 577 + 96 + 8 = 681 in the
  // resumed image.
  const size_t id = 700 - 123 + 96 + 8;
  std::memset(got.data() + id, 0, 4);
  EXPECT_EQ(got, want);
}

TEST_F(MacVFetchClientTest, AFileThatShrinksWhileReadFailsWithWhatWasReadNeverPadded) {
  ClientFile f{"shrinks", std::string(100000, 's'), "RS", 0, 0, 0};
  ClientFile after{"after", "still read", "", 0, 0, 0};
  Put("Docs", f);
  Put("Docs", after);
  StartWith({"--shrink", "HD:Docs/shrinks"});
  const uint32_t docs = IdOf("HD", "Docs");
  ASSERT_EQ(Fetch({Ask(0, f, docs), Ask(1, after, docs)}), 0);
  EXPECT_EQ(S.got[0].result, MapMacError(-36));
  // The header still declares 100,000 bytes, as it goes out before the shortfall shows. Only
  // 50,000 follow, with no resource header, information or end block.
  EXPECT_EQ(S.got[0].image, Cat({DataHeader(100000), Str(std::string(50000, 's'))}));
  // The fetch goes on with the next file.
  EXPECT_EQ(S.got[1].result, 0);
  EXPECT_EQ(WithoutId(S.got[1].image, after), Image(after));
}

TEST_F(MacVFetchClientTest, AFileThatIsNotThereEndsAloneAndTheFetchGoesOn) {
  // Never passed to Put, so the client has no such file, though the request declares one byte of
  // data.
  ClientFile gone{"gone", "x", "", 0, 0, 0};
  ClientFile here{"here", "data", "rs", 0, 0, 0};
  Put("Docs", here);
  StartWith();
  const uint32_t docs = IdOf("HD", "Docs");
  ASSERT_EQ(Fetch({Ask(0, gone, docs), Ask(1, here, docs)}), 0);
  EXPECT_EQ(S.got[0].result, MapMacError(-43));
  EXPECT_TRUE(S.got[0].image.empty());
  EXPECT_EQ(S.got[1].result, 0);
  EXPECT_EQ(WithoutId(S.got[1].image, here), Image(here));
}

TEST_F(MacVFetchClientTest, StampsSetTheBackupDates) {
  ClientFile f{"stamped", "abc", "", 0, 0, 0};
  Put("Docs", f);
  StartWith();
  const uint32_t docs = IdOf("HD", "Docs");
  ASSERT_EQ(v->send("VFet"_fc, stage), 0);
  const TString name(u"stamped");
  // A file is stamped by its folder's id and its name, a folder by its id alone. The three dates
  // differ, so a stamp that lands on the wrong target shows.
  ASSERT_EQ(v->send("VSFi"_fc, uint64_t(docs), &name, uint32_t(0xB0000010)), 0);
  ASSERT_EQ(v->send("VSDy"_fc, uint64_t(docs), uint32_t(0xB0000020)), 0);
  ASSERT_EQ(v->send("VSVo"_fc, uint32_t(0xB0000030)), 0);
  ASSERT_EQ(v->send("VFet"_fc, nullptr), 0);
  // The dates the client keeps: created, backed up, flags (big-endian).
  auto backup = [](const std::string& p) {
    uint8_t b[12] = {};
    const ssize_t n = getxattr(p.c_str(), "user.kestrum.mac", b, sizeof b);
    // A missing attribute or one of another length gives 0, which matches none of the expected
    // dates. Bytes are widened before the shift because 0xB0 moved up 24 bits does not fit an int.
    return n == 12 ? uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7] : 0u;
  };
  EXPECT_EQ(backup(Path("Docs/stamped")), 0xB0000010u);
  EXPECT_EQ(backup(Path("Docs")), 0xB0000020u);
  EXPECT_EQ(backup(dir + "/vols/HD"), 0xB0000030u);
}

}  // namespace
