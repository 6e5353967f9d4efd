// The chain over the host volume: a generated tree backed up through hostio's
// backup streams onto a file set's data file and read back record by record.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench/treegen.h"
#include "devices/devices.h"
#include "footing/tests/tempdir.h"
#include "mover/bench/drivebackup.h"
#include "mover/filecheck.h"
#include "readback.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "windows/winfiles.h"

namespace {

using namespace archive;

const char16_t kDrive[] = u"B:";

Bytes FileBytes(const std::string& path) {
  Bytes b;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b;
  unsigned char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) b.insert(b.end(), buf, buf + n);
  close(fd);
  return b;
}

// The data stream of a stored backup stream (STREAMFORMAT.md: records of a 60-byte
// header, the name, the data), after checking that its records run to the end
// record and stop there.
bool DataStream(const Bytes& s, Bytes* data, bool* has) {
  *has = false;
  size_t at = 0;
  for (;;) {
    if (at + 60 > s.size() || GetLE32(&s[at]) != 0x6473692E) return false;
    const uint32_t flags = GetLE32(&s[at + 8]);
    const uint32_t id = GetLE32(&s[at + 40]);
    const uint64_t size = GetLE64(&s[at + 48]);
    const uint32_t name = GetLE32(&s[at + 56]);
    if (flags == 1) return at + 60 == s.size();
    at += 60 + name;
    if (at + size > s.size()) return false;
    if (id == 1) {
      data->assign(s.begin() + long(at), s.begin() + long(at + size));
      *has = true;
    }
    at += size;
  }
}

// The contents of every name of a regular file in the tree, and the number of symbolic links.
std::multiset<Bytes> gContents;
int gSymlinks = 0;
int Collect(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind == FTW_SL) ++gSymlinks;
  if (kind == FTW_F && S_ISREG(st->st_mode)) gContents.insert(FileBytes(path));
  return 0;
}

class HostChainTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
  }
  void TearDown() override {
    WinDrivesClear();
    RMSetTextSource(nullptr);
  }
  TempDir dir_;
};

// Every name of the tree goes on the member once with its stored backup stream whole
// (the data stream the file's bytes), a second name of a file too (PC trees keep no
// link key), a symbolic link as a stream without data; the member reads back by
// the reader's rules. Each file's node records the check value of its stored stream,
// every stream of the file in it.
TEST_F(HostChainTest, ATreeGoesOnTheMemberAsItsBackupStreams) {
  bench::TreeSpec spec;
  spec.seed = 5;
  spec.bytes = 3u << 20;
  spec.files = 60;
  bench::TreeFacts facts;
  std::string what;
  const std::string tree = dir_.Path("tree");
  ASSERT_EQ(bench::GenerateTree(tree, spec, &facts, &what), 0) << what;
  ASSERT_GE(facts.hardLinks, 1u);
  WinDrive d;
  d.root = kDrive;
  d.folder = tree;
  ASSERT_TRUE(WinMapDrive(d));

  DriveBackup run;
  run.sessionDate = 0x01D0000000000007;
  run.record = true;
  const std::string data = dir_.Path("set.kbf");
  ASSERT_EQ(BackupDrive(kDrive, data, &run), 0);
  EXPECT_TRUE(run.reports.empty());
  EXPECT_EQ(run.facts.files, facts.files + facts.hardLinks + facts.symlinks);
  EXPECT_EQ(run.items, intptr_t(run.facts.files));

  Bytes image = FileBytes(data);
  ASSERT_GT(image.size(), kDevFileDataOffset);
  image.erase(image.begin(), image.begin() + long(kDevFileDataOffset));
  const std::vector<Rec> recs = ReadBack(image, run.segments, run.sessionDate);
  EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](const Rec& r) { return r.magic == kLink; }), 0);
  EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](const Rec& r) { return r.magic == kTail; }),
            long(run.items));

  gContents.clear(), gSymlinks = 0;
  ASSERT_EQ(nftw(tree.c_str(), Collect, 32, FTW_PHYS), 0);
  std::multiset<Bytes> stored;
  int without = 0;
  for (const auto& [node, runs] : Runs(recs)) {
    Bytes stream;  // the runs of a file follow each other
    for (const auto& [offset, bytes] : runs) {
      ASSERT_EQ(offset, stream.size());
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(run.checks[node], FileCheckOf(stream.data(), stream.size()));
    Bytes content;
    bool has = false;
    ASSERT_TRUE(DataStream(stream, &content, &has));
    if (has) stored.insert(content);
    else ++without;
  }
  EXPECT_EQ(without, gSymlinks);
  EXPECT_EQ(run.checks.size(), Runs(recs).size());
  EXPECT_TRUE(stored == gContents);
}

}  // namespace
