// A Mac volume of the simulated client backed up through the whole source chain:
// its live tree scanned, its files fetched by the Mac source stage onto a file
// set's data file, recorded, and their backup dates stamped on the client.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "devices/devices.h"
#include "devices/tests/setdouble.h"
#include "hfsdisk/maclive.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/macxen.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "tree/treeclass.h"
#include "mover/bench/chainexec.h"
#include "mover/blocks.h"

namespace {

struct ExecHeard {
  std::map<uint32_t, int32_t> options;
  std::vector<std::string> told;
};
// Handlers are plain functions without state of their own, so they share this static. A test must
// reset it before use.
ExecHeard& E() {
  static ExecHeard e;
  return e;
}
intptr_t exOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  // Returns -1 and leaves *out alone for another kind or an option that was not set. Testing with
  // count first keeps operator[] from inserting an entry.
  if (kind != "OSht"_fc || !E().options.count(key)) return -1;
  *out = E().options[key];
  return 0;
}
intptr_t exTell(ModuleData*, intptr_t cls, const TString* format, intptr_t a, intptr_t b) {
  TString text;
  // The words after a and b are zero, so the format has a full argument array to read from.
  const intptr_t words[kMsgWords] = {a, b};
  text.SPrintf(*format, words);
  // The class number goes in front of the text, so a failed count prints both.
  E().told.push_back(std::to_string(cls) + " " + text.ToUtf8());
  return 0;
}
// Built on first use and kept, so the class is defined once. EnEf and EnLf share a handler, which
// puts both kinds of message in one list.
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExGO"_fc, Hnd<exOption>);
    ModDefine(c, "EnEf"_fc, Hnd<exTell>);
    ModDefine(c, "EnLf"_fc, Hnd<exTell>);
    return c;
  }();
  return cls;
}

uint32_t BackupDate(const std::string& path) {
  uint8_t b[12] = {};
  // A missing attribute or one of another size gives 0, which the test reads as not stamped. The
  // date is big-endian in bytes 4 to 7: B1 00 00 00 gives 0xB1000000.
  if (getxattr(path.c_str(), "user.kestrum.mac", b, sizeof b) != 12) return 0;
  return uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
}

class MacBackupClientTest : public MacVolumesTest {
 protected:
  std::string Path(const std::string& rel) { return dir + "/vols/HD/" + rel; }
  void Write(const std::string& rel, const std::string& data, const std::string& rsrc) {
    // The temporary stream is closed at the end of the statement, so the file exists with its data
    // before the resource fork is attached as an attribute.
    std::ofstream(Path(rel), std::ios::binary) << data;
    if (!rsrc.empty()) {
      ASSERT_EQ(setxattr(Path(rel).c_str(), "user.AFP_Resource", rsrc.data(), rsrc.size(), 0), 0);
    }
  }

  // Backs up every file of the scanned tree onto a data file: the files accepted.
  intptr_t Backup(ModuleData* volume, ModuleData* tree, EngineStoreBlock& request, const TDate& date) {
    const std::string data = dir + "/set.dat";
    // Creates or empties the file, so its size at the end comes from this backup alone, and closes
    // it before set.file opens it by path.
    const int fd = open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    SetDouble set;
    TFileLoc loc(TString::FromUtf8(data));
    EXPECT_EQ(set.file.Open(&loc, kFileReadWrite), 0);
    ModuleData* setObj = SetDouble::New(&set);
    Chain x;
    ModuleData* executor = NewChainExecutor(&x);
    request.executor = executor;
    request.source = volume;
    request.tree = tree;
    x.header.sessionDate.value = 0x01D0000000000002;
    x.header.blockSize = kDevBlockSize;
    archive::FASegment::SetName(x.header.volumeName, u"HD");
    ModuleData *driver = nullptr, *device = nullptr;
    TString name(u"Set");
    EXPECT_EQ(RunRequest(setObj, &driver, &device, setObj, "KTPf"_fc, &name, 0), 0);
    // Stays -1 if the chain cannot begin or take the member, which keeps a failed start distinct
    // from a backup that accepted no files.
    intptr_t accepted = -1;
    if (x.Begin(gMacXenClass, &request) >= 0 && x.Member(driver, 0, 1u << 20, &request) == 0) {
      EXPECT_EQ(x.Pass(), 0);
      x.EndMember();
      accepted = 0;
      for (intptr_t n : x.accepted) accepted += n;
      ModuleData* session = FromWord<ModuleData*>(SpineLookup("@ths"_fc)->send("New "_fc));
      session->send("Setu"_fc);
      const TTreeDate d{0x01D9000000000000ULL};
      EXPECT_EQ(session->send("Tnew"_fc, "Disk"_fc, &d), 0);
      // Recording into the session comes before stamping, and both need the source, so they run
      // before x.Stop().
      EXPECT_EQ(x.source->send("ArRc"_fc, session, nullptr), 0);
      TDate stamp = date;
      EXPECT_EQ(x.source->send("ArDR"_fc, &stamp), 0);
      session->send("Dspo"_fc);
    }
    // Also covers a chain that began but could not take its member. The device is released after
    // the chain stops, and the file closes last.
    if (x.source) x.Stop();
    EXPECT_EQ(RunRelease(setObj, device, "KTPf"_fc), 0);
    executor->send("Dspo"_fc);
    setObj->send("Dspo"_fc);
    set.file.Close();
    return accepted;
  }
};

TEST_F(MacBackupClientTest, EveryTakenFileIsFetchedRecordedAndStamped) {
  Folder("HD/Work");
  Write("top", "top data", "top resource");
  Write("Work/one", std::string(70000, '1'), std::string(3000, 'R'));
  Write("Work/two", "", "only a resource fork");
  Write("Work/three", "3", "");
  Write("Docs/shrinks", std::string(40000, 's'), "rs");
  std::vector<std::string> o = Serving({"HD"});
  o.insert(o.end(), {"--shrink", "HD:Docs/shrinks"});
  Start(o);
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  t->send("Dspo"_fc);
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  ModuleData* tree = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &tree), 0);
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  // Every file taken.
  TreeNodes& nodes = *TreeNodeSpace(tree);
  int files = 0;
  const int32_t folders = int32_t(tree->send("Tact"_fc));
  for (int32_t i = 0; i < folders; ++i) {
    const int32_t folder = int32_t(tree->send("Taen"_fc, i));
    // A zero ends the folder's list. Positive nodes are the files to take; other entries are
    // passed over.
    for (int32_t j = 0;; ++j) {
      const int32_t node = int32_t(tree->send("Tcen"_fc, folder, j));
      if (!node) break;
      if (node > 0) {
        nodes.SetFlags(node, 0x02, 0);
        ++files;
      }
    }
  }
  // One for each Write call above; a different count would make the accepted total below
  // meaningless.
  ASSERT_EQ(files, 5);
  ModuleData* volume = nullptr;
  ASSERT_EQ(ctl->send("PInO"_fc, hd, &volume, -1), 0);
  ModuleData* execution = NewOf(ExecutionClass());
  E() = ExecHeard{};
  E().options = {{"StpV"_fc, 1}, {"StpD"_fc, 1}, {"StpF"_fc, 1}};
  EngineStoreBlock request;
  request.execution = execution;
  request.operation = kOpBackup;
  request.quiet = 1;
  request.fetchMode = 1;
  const uint32_t mac = 0xB1000000u;
  // Five files are taken but the shrinking one is not accepted, so four remain.
  EXPECT_EQ(Backup(volume, tree, request, TDate::FromMacDateTime(mac)), 4);
  // The file cut while read is reported and neither recorded nor stamped.
  int reported = 0;
  for (const std::string& line : E().told) reported += line.find("shrinks") != std::string::npos;
  EXPECT_EQ(reported, 1) << ::testing::PrintToString(E().told);
  EXPECT_EQ(BackupDate(Path("Docs/shrinks")), 0u);
  // The enclosing folder and the volume root, given by the empty path, must carry the date as well
  // as the four files.
  for (const char* f : {"top", "Work/one", "Work/two", "Work/three", "Work", ""}) EXPECT_EQ(BackupDate(Path(f)), mac) << f;
  // The data file holds at least every image.
  struct stat st;
  ASSERT_EQ(stat((dir + "/set.dat").c_str(), &st), 0);
  // The forks add up to 70000 + 3000 + 20 + 8 + 12 + 1 = 73041 bytes, and the last term adds 4 *
  // 374 = 1496 for the four accepted files, so the file must exceed 74537 bytes.
  EXPECT_GT(uint64_t(st.st_size), 70000u + 3000 + 20 + 8 + 12 + 1 + 4 * (60 + 98 + 96 + 60 + 60));
  ctl->send("PInC"_fc, hd);
  execution->send("Dspo"_fc);
  tree->send("Dspo"_fc);
}

}  // namespace
