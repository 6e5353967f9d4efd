// The data-file document: its layout, the catalog fork while writing, the open rules,
// rebuilds that keep the old catalog, and the start of a data write.
#include <sys/stat.h>

#include <filesystem>

#include "arcfile_fixture.h"
#include "spine/dork.h"
#include "spine/tests/kernel_fixture.h"

namespace {

class ArcFileTest : public KernelTest {
 protected:
  std::string dir;
  std::string doc;   // the document's path
  std::string fork;  // the catalog fork's
  TFileLoc loc;
  ModuleData* file = nullptr;

  void SetUp() override {
    KernelTest::SetUp();
    std::string tmpl = testing::TempDir() + "arcfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    doc = dir + "/Set one.kbf";
    fork = doc + ".kfc";
    loc = TFileLoc(TString::FromUtf8(doc));
  }
  void TearDown() override {
    Drop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Drop() {
    if (file) file->send("Dspo"_fc);
    file = nullptr;
  }
  // A new document holding the catalog text, closed.
  void MakeSet(const std::string& catalog) {
    file = NewArcFile();
    ASSERT_EQ(file->send("FCrt"_fc, &loc), 0);
    ASSERT_EQ(WriteCatalog(file, catalog), 0);
    ASSERT_EQ(file->send("FClo"_fc), 0);
    Drop();
  }
  intptr_t Open(int mode, int writing, bool rebuild = false) {
    Drop();
    file = NewArcFile();
    if (rebuild) file->send("KTrb"_fc);
    return file->send("FOpn"_fc, &loc, mode, writing);
  }
  uint64_t DataSize() {
    uint64_t size = 99;
    file->send("Rgds"_fc, &size);
    return size;
  }
  // Adds bytes at the end of the document, as the file device does.
  void AppendData(const std::string& bytes) {
    std::ofstream out(doc, std::ios::binary | std::ios::app);
    out << bytes;
  }
  // The files as a crash at this moment would leave them, in a folder of their own.
  std::string CrashCopy() {
    std::string to = dir + "/crash";
    std::filesystem::create_directory(to);
    for (const auto& p : {doc, fork}) {
      if (std::filesystem::exists(p))
        std::filesystem::copy_file(p, to + "/" + std::filesystem::path(p).filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return to + "/Set one.kbf";
  }
};

TEST_F(ArcFileTest, NewDocumentHoldsTheEmptyDataChunkAtItsPlaceAndNoFork) {
  MakeSet("catalog");
  EXPECT_FALSE(std::filesystem::exists(fork));
  TFile f;
  ASSERT_EQ(f.Open(&loc, kFileRead), 0);
  ChunkManager cm;
  ASSERT_EQ(cm.CHOpenRef(&f), 0);
  ASSERT_EQ(cm.CHVerify(), 0);
  int64_t pos = 0, size = 0;
  ASSERT_EQ(cm.CHPhysInfo(kArcDataChunk, kArcDataId, &pos, &size), 0);
  EXPECT_EQ(pos, 1024);
  EXPECT_EQ(size, 512 - CHGetChunkHdrSize());
  EXPECT_EQ(FileBytes(doc).substr(1024, 480), std::string(480, '\0'));
  EXPECT_EQ(CatalogIn(doc), "catalog");
}

TEST_F(ArcFileTest, WritingOpenMovesTheCatalogToTheForkAndCloseBringsItBack) {
  MakeSet("v1");
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);
  // The document holds only its data; the catalog is in the fork.
  EXPECT_TRUE(std::filesystem::exists(fork));
  EXPECT_EQ(std::filesystem::file_size(doc), 1024u + 480u);
  EXPECT_EQ(CatalogIn(fork), "v1");
  EXPECT_EQ(DataSize(), 0u);
  EXPECT_EQ(ReadCatalog(file), "v1");
  // DorkFind finds the object by its document.
  EXPECT_EQ(DorkFind(&loc), file);
  TLocHandle h;
  ASSERT_EQ(file->send("FMkL"_fc, &h), 0);
  TString path;
  h.GetPath(&path, 0);
  EXPECT_EQ(path.ToUtf8(), doc);

  ASSERT_EQ(file->send("Rswr"_fc), 0);
  EXPECT_EQ(FileBytes(doc).substr(0, 4), std::string(4, '\0'));
  AppendData("archive data");
  EXPECT_EQ(file->send("KTdf"_fc, 1024 + 480 + 12), 1);
  EXPECT_EQ(file->send("KTdf"_fc, 1024 + 480 + 13), 0);
  ASSERT_EQ(WriteCatalog(file, "v2"), 0);
  EXPECT_FALSE(Checks(doc));
  ASSERT_EQ(file->send("FClo"_fc), 0);

  EXPECT_FALSE(std::filesystem::exists(fork));
  EXPECT_TRUE(Checks(doc));
  EXPECT_EQ(CatalogIn(doc), "v2");
  ASSERT_EQ(Open(kFileRead, 0), 0);
  EXPECT_EQ(DataSize(), 1024u + 480u + 12u);
  EXPECT_EQ(FileBytes(doc).substr(1024 + 480, 12), "archive data");
}

TEST_F(ArcFileTest, OpensThatDoNotWriteReadTheDocumentItself) {
  MakeSet("v1");
  struct Case {
    const char* name;
    int mode, writing;
    bool locked;
    bool docOpen;  // the document object stays open
  };
  const Case cases[] = {
      {"read", kFileRead, 0, false, true},
      {"read-write, not writing", kFileReadWrite, 0, false, false},
      {"writing a locked document", kFileRead, 1, true, true},
  };
  for (const Case& c : cases) {
    chmod(doc.c_str(), c.locked ? 0444 : 0644);
    ASSERT_EQ(Open(c.mode, c.writing), 0) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fork)) << c.name;
    EXPECT_EQ(ReadCatalog(file), "v1") << c.name;
    EXPECT_EQ(DataSize(), 1024u + 480u) << c.name;
    auto* data = FromWord<TFile*>(file->send("Rgdf"_fc));
    ASSERT_NE(data, nullptr) << c.name;
    EXPECT_TRUE(data->IsValid()) << c.name;
    EXPECT_EQ(data == SliceOf<DorkData>(file, gDorkClass)->file, !c.docOpen) << c.name;
    // Its first bytes are never touched while the document holds the catalog.
    EXPECT_EQ(file->send("Rswr"_fc), kErrLocked) << c.name;
    EXPECT_EQ(file->send("FClo"_fc), 0) << c.name;
    EXPECT_TRUE(Checks(doc)) << c.name;
    EXPECT_EQ(CatalogIn(doc), "v1") << c.name;
  }
  chmod(doc.c_str(), 0644);
  // A second open while one is open.
  ASSERT_EQ(Open(kFileRead, 0), 0);
  EXPECT_EQ(file->send("FOpn"_fc, &loc, kFileRead, 0), -1);
  EXPECT_EQ(file->send("FCrt"_fc, &loc), -1);
}

TEST_F(ArcFileTest, AfterAnInterruptedSessionTheForkIsUsed) {
  MakeSet("v1");
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);
  ASSERT_EQ(file->send("Rswr"_fc), 0);
  AppendData("data");
  ASSERT_EQ(WriteCatalog(file, "v2"), 0);
  loc = TFileLoc(TString::FromUtf8(CrashCopy()));
  Drop();
  ASSERT_EQ(Open(kFileRead, 0), 0);
  EXPECT_EQ(ReadCatalog(file), "v2");
  EXPECT_EQ(DataSize(), 0u);  // the catalog is in the fork
  EXPECT_EQ(file->send("RDrb"_fc), 0);
  // Closing a reading open leaves the fork for the next writer.
  EXPECT_EQ(file->send("FClo"_fc), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/crash/Set one.kbf.kfc"));
  // A writing open goes on with the fork; its close appends the catalog again.
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);
  ASSERT_EQ(WriteCatalog(file, "v3"), 0);
  ASSERT_EQ(file->send("FClo"_fc), 0);
  std::string copy = dir + "/crash/Set one.kbf";
  EXPECT_TRUE(Checks(copy));
  EXPECT_EQ(CatalogIn(copy), "v3");
  EXPECT_FALSE(std::filesystem::exists(copy + ".kfc"));
}

TEST_F(ArcFileTest, WithoutAnyValidCatalogOnlyARebuildOpens) {
  MakeSet("v1");
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);
  ASSERT_EQ(file->send("Rswr"_fc), 0);
  Drop();  // disposing appends the catalog and removes the fork
  EXPECT_TRUE(Checks(doc));
  // Damage the document and put a damaged fork beside it.
  std::string bytes = FileBytes(doc);
  bytes[0] = 0;
  std::ofstream(doc, std::ios::binary | std::ios::trunc) << bytes;
  std::ofstream(fork, std::ios::binary | std::ios::trunc) << "Kchf damaged";
  EXPECT_NE(Open(kFileRead, 0), 0);
  ASSERT_EQ(Open(kFileReadWrite, 0, true), 0);
  EXPECT_EQ(file->send("RDrb"_fc), 1);
  EXPECT_EQ(ReadCatalog(file), "");
  int64_t pos = 0, size = 0;
  TFile f;
  TFileLoc forkLoc(TString::FromUtf8(fork));
  ASSERT_EQ(f.Open(&forkLoc, kFileRead), 0);
  ChunkManager cm;
  ASSERT_EQ(cm.CHOpenRef(&f), 0);
  EXPECT_EQ(cm.CHCountTypes(), 1);
  ASSERT_EQ(cm.CHPhysInfo(kArcDataChunk, kArcDataId, &pos, &size), 0);
  EXPECT_EQ(size, 480);
}

// A document whose catalog fails its check, with no fork beside it, answers the
// check's code (damaged), never the fork's absence.
TEST_F(ArcFileTest, ADamagedCatalogWithoutAForkSaysDamaged) {
  MakeSet("a catalog long enough to be hit by the flipped byte");
  std::string bytes = FileBytes(doc);
  const size_t at = bytes.find("hit by the flipped");
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x20;
  std::ofstream(doc, std::ios::binary | std::ios::trunc) << bytes;
  for (int mode : {kFileRead, kFileReadWrite}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Open(mode, 0), kErrCorrupt);
    EXPECT_EQ(Open(mode, 1), kErrCorrupt);
  }
  EXPECT_EQ(FileBytes(doc), bytes);
  EXPECT_FALSE(std::filesystem::exists(fork));
}

// A rebuild keeps the old catalog on disk until the rebuilt one replaces it at close.
TEST_F(ArcFileTest, RebuildKeepsTheOldCatalogUntilTheNewOneIsComplete) {
  struct Case {
    const char* name;
    bool fromFork;  // the old catalog is in the fork after an interrupted session
  };
  for (const Case c : {Case{"document", false}, Case{"fork", true}}) {
    Drop();
    std::filesystem::remove(fork);
    MakeSet("old");
    if (c.fromFork) {
      ASSERT_EQ(Open(kFileReadWrite, 1), 0);
      ASSERT_EQ(file->send("Rswr"_fc), 0);
      AppendData("data");
      loc = TFileLoc(TString::FromUtf8(CrashCopy()));
      Drop();
    }
    std::string at;
    {
      TString p;
      loc.GetPath(&p, 0);
      at = p.ToUtf8();
    }
    ASSERT_EQ(Open(kFileReadWrite, 1, true), 0) << c.name;
    EXPECT_EQ(file->send("RDrb"_fc), 1) << c.name;
    EXPECT_EQ(ReadCatalog(file), "") << c.name;
    // No data is written meanwhile, and the old catalog still stands in the document.
    EXPECT_EQ(file->send("Rswr"_fc), kErrLocked) << c.name;
    EXPECT_NE(DataSize(), 0u) << c.name;
    ASSERT_EQ(WriteCatalog(file, "rebuilt"), 0) << c.name;
    EXPECT_TRUE(Checks(at)) << c.name;
    EXPECT_EQ(CatalogIn(at), "old") << c.name;
    ASSERT_EQ(file->send("FClo"_fc), 0) << c.name;
    EXPECT_TRUE(Checks(at)) << c.name;
    EXPECT_EQ(CatalogIn(at), "rebuilt") << c.name;
    EXPECT_FALSE(std::filesystem::exists(at + ".kfc")) << c.name;
    if (c.fromFork) {
      EXPECT_EQ(FileBytes(at).substr(1024 + 480, 4), "data");
    }
    loc = TFileLoc(TString::FromUtf8(doc));
  }
}

}  // namespace

namespace {

// Flips one bit of the byte at `at` of the file at path.
void FlipAt(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(std::streamoff(at));
  char c = 0;
  f.get(c);
  f.seekp(std::streamoff(at));
  f.put(char(c ^ 0x10));
}

}  // namespace

// Checks its writer made of the data ('Rsbc') are what the close appends, as given
// (so a wrong one shows in the whole verify), and 'Rgwc' answers them where they reach
// further than those kept; none given, or given for another start, the close makes
// them from the data. The close forgets them.
TEST_F(ArcFileTest, TheCloseTakesTheChecksItsWriterMade) {
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 509);
  const struct {
    const char* name;
    bool give;
    uint64_t at;
    bool spoil;
    int verify;
  } cases[] = {
      {"given", true, 1024, false, 0},
      {"given and taken as they are", true, 1024, true, kErrCorrupt},
      {"another start", true, 512, true, 0},
      {"none given", false, 1024, false, 0},
  };
  for (const auto& c : cases) {
    MakeSet("v1");
    ASSERT_EQ(Open(kFileReadWrite, 1), 0) << c.name;
    AppendData(data);
    const std::string bytes = FileBytes(doc);
    ChunkBlockChecks made{65536, 0, {}};
    ChunkChecksAdd(&made, bytes.data() + 1024, bytes.size() - 1024);
    if (c.spoil) made.crcs[1] ^= 1;
    ChunkBlockChecks checks;
    uint64_t at = 0;
    if (c.give) {
      EXPECT_EQ(file->send("Rsbc"_fc, &made, c.at), 0) << c.name;
      const intptr_t r = file->send("Rgwc"_fc, &checks, &at);
      EXPECT_EQ(r == 0 && checks.crcs == made.crcs, c.at == 1024) << c.name;
    } else {
      EXPECT_EQ(file->send("Rgwc"_fc, &checks, &at), kErrNoChunk) << c.name;
    }
    ASSERT_EQ(file->send("FClo"_fc), 0) << c.name;
    TFile f;
    ASSERT_EQ(f.Open(&loc, kFileRead), 0) << c.name;
    ChunkManager cm;
    ASSERT_EQ(cm.CHOpenRef(&f), 0) << c.name;
    EXPECT_EQ(cm.CHVerifyWhole(), c.verify) << c.name;
    f.Close();
    ASSERT_EQ(Open(kFileReadWrite, 1), 0) << c.name;
    EXPECT_EQ(file->send("Rgwc"_fc, &checks, &at), 0) << c.name;  // the document's, none handed since
    EXPECT_EQ(checks.covered, bytes.size() - 1024) << c.name;
    ASSERT_EQ(file->send("FClo"_fc), 0) << c.name;
    Drop();
  }
}

// The close gives the data block checks, which 'Rgbc' answers from the document and,
// while the catalog is in the fork, from the fork. Damage in the data does not refuse
// the set (its blocks fail when read); damage in the catalog's chunks does (-1123).
TEST_F(ArcFileTest, DataDamageOpensCatalogDamageIsRefused) {
  MakeSet("v1");
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);
  ChunkBlockChecks checks;
  uint64_t at = 0;
  EXPECT_EQ(file->send("Rgbc"_fc, &checks, &at), kErrNoChunk);  // a new set's data has none yet
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 251);
  AppendData(data);
  ASSERT_EQ(file->send("FClo"_fc), 0);

  const std::string bytes = FileBytes(doc);
  std::vector<uint32_t> want;
  const size_t covered = 480 + data.size();
  for (size_t b = 0; b < covered; b += 65536)
    want.push_back(Crc32cUpdate(0, bytes.data() + 1024 + b, std::min<size_t>(65536, covered - b)));
  for (int writing : {0, 1}) {
    ASSERT_EQ(Open(writing ? kFileReadWrite : kFileRead, writing), 0) << writing;
    EXPECT_EQ(std::filesystem::exists(fork), writing == 1);
    ASSERT_EQ(file->send("Rgbc"_fc, &checks, &at), 0) << writing;
    EXPECT_EQ(at, 1024u);
    EXPECT_EQ(checks.covered, covered);
    EXPECT_EQ(checks.crcs, want);
    ASSERT_EQ(file->send("FClo"_fc), 0);
  }

  FlipAt(doc, 1024 + 70000);
  ASSERT_EQ(Open(kFileRead, 0), 0);
  EXPECT_EQ(ReadCatalog(file), "v1");
  Drop();
  ASSERT_EQ(Open(kFileReadWrite, 1), 0);  // and a writing open moves the catalog out
  ASSERT_EQ(file->send("FClo"_fc), 0);
  EXPECT_TRUE(Checks(doc));

  int64_t pos = 0, size = 0;
  {
    TFile f;
    ASSERT_EQ(f.Open(&loc, kFileRead), 0);
    ChunkManager cm;
    ASSERT_EQ(cm.CHOpenRef(&f), 0);
    ASSERT_EQ(cm.CHPhysInfo(kCatChunk, kCatId, &pos, &size), 0);
  }
  FlipAt(doc, uint64_t(pos));
  // The document's check answers -1123; without a fork the open is refused.
  TFile f;
  ASSERT_EQ(f.Open(&loc, kFileRead), 0);
  ChunkManager cm;
  ASSERT_EQ(cm.CHOpenRef(&f), 0);
  EXPECT_EQ(cm.CHVerify(), kErrCorrupt);
  EXPECT_NE(Open(kFileRead, 0), 0);
}
