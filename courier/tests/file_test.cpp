// The file fetch, restore, compare and fast compare commands and the restore
// folder operations through a real courier child, over a client whose drive
// table maps S: (its state folder), T: and U: to temporary folders. What the
// child sends is checked against hostio's own reads in this process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/sample.h"
#include "courier/tests/pipedriver.h"
#include "courier/tests/wire.h"
#include "hostio/backupio.h"
#include "hostio/errmap.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcstring.h"
#include "hostio/windisk.h"
#include "windisk/nqdrec.h"

using namespace courier_test;
using namespace hostio;

namespace {

// Words of a transfer item's block.
enum { kResult = 0, kRef = 1, kFlags = 3, kState = 4, kReplace = 5, kTimeRule = 6, kSize = 7, kTotal = 9 };

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string FolderWire(const std::u16string& path) {
  TPCFolderLoc folder;
  const TPCString text(path.c_str());
  folder.SetPath(&text);
  return Wire(folder);
}

std::string VolumeWire(const std::u16string& root) {
  TWinDisk disk;
  const TPCString text(root.c_str());
  EXPECT_EQ(disk.Set(&text), 0);
  return Wire(disk);
}

uint64_t Get64(const VPcFsFileData& item, int word) {
  return uint64_t(item.m_block[word]) | uint64_t(item.m_block[word + 1]) << 32;
}
void Set64(VPcFsFileData* item, int word, uint64_t v) {
  item->m_block[word] = uint32_t(v);
  item->m_block[word + 1] = uint32_t(v >> 32);
}

std::string Shape(const Frame& f) {
  switch (f.kind) {
    case kPtMessage: return Sel(f.selector);
    case kPtStreamData: return "data";
    case kPtExitRecord: return "exit " + std::to_string(f.result);
    case kPtAbortAck: return "ack";
    default: return "kind " + std::to_string(f.kind);
  }
}

std::vector<std::string> Shapes(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(Shape(f));
  return out;
}

// The backup stream of path as hostio reads it here, in 32 KB pieces; *result
// (when given) takes the read's error, else none is expected.
std::string BackupStream(const std::u16string& path, int choice, bool folder = false, int* result = nullptr) {
  TPCFileLoc loc;
  const TPCString p(path.c_str());
  loc.SetPath(&p, folder && path.size() == 3 ? 1 : 0);
  TPCFile file;
  file.Set(&loc);
  std::vector<unsigned char> buffer(65536), piece(32768);
  BackupReadData read;
  read.DoneFile();
  read.buffer = buffer.data();
  read.bufferSize = unsigned(buffer.size());
  read.choice = choice;
  StreamParseData parser;
  std::string out;
  EXPECT_EQ(file.BackupReadOpen(choice == -1 ? 0x150 : 0x1), 0) << std::string(path.begin(), path.end());
  for (;;) {
    read.output = piece.data();
    read.outputRoom = unsigned(piece.size());
    const int r = file.BackupRead(&read, &parser);
    if (result) *result = r;
    else EXPECT_EQ(r, 0);
    out.append(reinterpret_cast<const char*>(piece.data()), read.deliveredThisCall);
    if (r || read.deliveredThisCall < piece.size()) break;
  }
  EXPECT_EQ(file.BackupReadClose(nullptr), 0);
  return out;
}

VPcFsNodeInfo NodeOf(const std::u16string& path) {
  TPCFileLoc loc;
  const TPCString p(path.c_str());
  loc.SetPath(&p);
  VPcFsNodeInfo info;
  EXPECT_EQ(loc.GetInfo(&info, 1), 0);
  return info;
}

// One courier child and the pipe to it.
class Client {
 public:
  explicit Client(const std::string& state) { started_ = d.StartChild({state}) && d.Start(); }
  bool started() const { return started_; }
  void Params(uint32_t readOnly, uint32_t privacy) { d.Send(kPtParams, 0, Words({readOnly, privacy})); }
  void Data(const std::string& bytes) { d.Send(kPtStreamData, 0, bytes); }
  void Folder(const std::u16string& path) { Data(FolderWire(path)); }
  // The dump's folder: 'StDr', then the folder.
  void DumpFolder(const std::u16string& path) {
    d.Message("StDr"_fc);
    Folder(path);
  }
  // Stream data in frames of at most 32 KB.
  void Stream(const std::string& bytes, size_t piece = 32768) {
    for (size_t at = 0; at < bytes.size(); at += piece) Data(bytes.substr(at, piece));
  }
  // The frames up to and with the next message of selector, an exit record or
  // an abort acknowledgement.
  std::vector<Frame> Until(uint32_t selector) {
    std::vector<Frame> frames;
    for (;;) {
      std::optional<Frame> f = d.ReadReply();
      if (!f) {
        ADD_FAILURE() << "courier sent nothing more after " << ::testing::PrintToString(Shapes(frames));
        return frames;
      }
      frames.push_back(*f);
      if ((f->kind == kPtMessage && f->selector == selector) || f->kind == kPtExitRecord ||
          f->kind == kPtAbortAck)
        return frames;
    }
  }
  std::vector<Frame> UntilEnd() { return Until(0); }

  PipeDriver d;

 private:
  bool started_ = false;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    ASSERT_FALSE(base_.empty());
    for (const char* d : {"state", "state/windows", "t", "u"}) Dir(d);
    state_ = base_ + "/state";
    WinSetStateFolder(state_);
    WinDrivesClear();
    const std::pair<const char16_t*, const char*> drives[] = {{u"S:", "state"}, {u"T:", "t"}, {u"U:", "u"}};
    for (const auto& [root, folder] : drives) {
      WinDrive d;
      d.root = root;
      d.folder = base_ + "/" + folder;
      ASSERT_TRUE(WinMapDrive(d));
    }
  }
  void TearDown() override {
    WinDrivesClear();
    WinSetStateFolder("");
  }

  std::string Path(const std::string& rel) const { return base_ + "/" + rel; }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Path(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& bytes) {
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> out;
    if (DIR* dir = opendir(Path(rel).c_str())) {
      while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Private(std::initializer_list<const char*> entries) {
    std::ofstream out(state_ + "/windows/kstclient.dat", std::ios::binary);
    for (const char* e : entries) out << e << "\r\nignored\r\n";
  }
  std::unique_ptr<Client> Start(uint32_t readOnly, uint32_t privacy) {
    auto c = std::make_unique<Client>(state_);
    EXPECT_TRUE(c->started());
    c->Params(readOnly, privacy);
    return c;
  }

  TempFolder tmp_;
  std::string base_, state_;
};

// ---- Fetch -----------------------------------------------------------------------

struct Fetched {
  std::vector<std::string> shapes;  // without the stream data
  int32_t beginResult = 0, endResult = 0;
  uint64_t total = 0, size = 0;
  std::string data;
  std::vector<size_t> pieces;
};

// One 'FDat' and what courier answers, up to 'RdEd'.
Fetched FetchItem(Client& c, const std::u16string& name, uint32_t flags, uint64_t offset = 0) {
  VPcFsFileData item;
  item.m_name = name.c_str();
  item.m_block[kFlags] = flags;
  Set64(&item, kTotal, offset);
  c.d.Message("FDat"_fc, Wire(item));
  Fetched out;
  bool folderNext = false;
  for (const Frame& f : c.Until("RdEd"_fc)) {
    if (f.kind == kPtStreamData && !folderNext) {
      out.data += f.body;
      out.pieces.push_back(f.body.size());
      continue;
    }
    folderNext = f.kind == kPtMessage && f.selector == "StDr"_fc;
    out.shapes.push_back(Shape(f));
    if (f.kind == kPtMessage && f.selector == "RdBg"_fc) {
      const NqdFileBegin b = FromWire<NqdFileBegin>(f.body);
      out.beginResult = int32_t(b.fd.m_block[kResult]);
      EXPECT_FALSE(b.fd.m_parFolder.IsValid());
      EXPECT_TRUE(b.i.m_info.m_name.IsEmpty());
      EXPECT_FALSE(b.i.m_info.m_parFolder.IsValid());
    }
    if (f.kind == kPtMessage && f.selector == "RdEd"_fc) {
      const VPcFsFileData e = FromWire<VPcFsFileData>(f.body);
      out.endResult = int32_t(e.m_block[kResult]);
      out.total = Get64(e, kTotal);
      out.size = Get64(e, kSize);
      EXPECT_FALSE(e.m_parFolder.IsValid());
    }
  }
  return out;
}

// Every entry below folder, as hostio lists it: {folder, name, is a folder}.
struct Entry {
  std::u16string folder, name;
  bool isFolder;
};
void ListTree(const std::u16string& folder, std::vector<Entry>* out) {
  TPCFolderLoc loc;
  const TPCString p(folder.c_str());
  loc.SetPath(&p);
  VPcFsNodeInfo info;
  void* search = nullptr;
  std::vector<std::u16string> subfolders;
  for (int r = loc.StartFind(&search, &info, 1); r == 0; r = loc.NextFind(&search, &info, 1)) {
    const bool isFolder = info.m_attributes & 0x10;
    out->push_back({folder, Text(info.m_name), isFolder});
    if (isFolder && !(info.m_attributes & 0x400)) subfolders.push_back(folder + u"\\" + Text(info.m_name));
  }
  loc.EndFind(&search);
  for (const auto& s : subfolders) ListTree(s, out);
}

// Each file and folder of the sample tree (sparse files, extended attributes,
// ACLs, hard and symbolic links, files around 32 and 64 KB) fetched with every
// stream choice: the bytes are those of hostio's backup read.
TEST_F(FileTest, FetchOfTheSampleTreeGivesHostiosBackupStreams) {
  bench::SampleFacts facts;
  std::string what;
  ASSERT_EQ(bench::GenerateSample(Path("t/tree"), bench::SampleSpec{7, 3}, &facts, &what), 0) << what;
  EXPECT_GT(facts.sparse, 0u);
  EXPECT_GT(facts.hardLinks + facts.symlinks, 0u);
  EXPECT_GT(facts.boundaryFiles, 0u);
  std::vector<Entry> entries;
  ListTree(u"T:\\tree", &entries);
  ASSERT_GT(entries.size(), 20u);
  struct Choice {
    uint32_t flags;
    int choice;
  };
  const Choice choices[] = {{0, 1}, {0x2, -1}, {0x8, 0}, {0x20, -2}, {0x10, -3}};
  auto client = Start(0, 0);
  client->d.Command("FFet"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"T:\\"));
  std::u16string current;
  size_t files = 0, over32k = 0;
  for (const Entry& e : entries) {
    if (e.folder != current) client->Folder(current = e.folder);
    const std::u16string path = e.folder + u"\\" + e.name;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    for (const Choice& ch : choices) {
      if (e.isFolder && ch.flags) continue;  // a folder's item by its own path below
      const Fetched f = FetchItem(*client, e.name, ch.flags);
      int result = 0;
      const std::string expected = BackupStream(path, ch.choice, false, &result);
      EXPECT_EQ(f.endResult, result) << "flags " << ch.flags;
      EXPECT_EQ(f.total, expected.size());
      EXPECT_TRUE(result == 0 || ch.flags) << "every stream of every entry can be read";
      EXPECT_TRUE(f.data == expected) << "flags " << ch.flags << ": " << f.data.size() << " bytes, hostio "
                                      << expected.size();
      for (size_t i = 0; i + 1 < f.pieces.size(); ++i) EXPECT_EQ(f.pieces[i], 32768u);
      if (!e.isFolder && ch.flags == 0) ++files, over32k += expected.size() > 32768;
    }
  }
  EXPECT_GT(over32k, 0u);
  EXPECT_GT(files, 20u);
  // A folder item is the current folder itself; a root keeps its backslash.
  for (const std::u16string folder : {u"T:\\tree", u"T:"}) {
    client->Folder(folder);
    const Fetched f = FetchItem(*client, u"", 0x4);
    EXPECT_EQ(f.endResult, 0);
    EXPECT_TRUE(f.data == BackupStream(folder.size() == 2 ? folder + u"\\" : folder, 1, true));
  }
  client->d.Message("FtSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
}

// The exchange's edge cases: a stream of two full pieces, a short one, a resumed
// read, a missing and a private file, ten files in one folder.
TEST_F(FileTest, FetchEdgeCases) {
  Dir("t/e");
  File("t/e/probe", "");
  // The data-only stream's overhead (its headers) decides a file's size for a
  // stream of exactly 65,536 bytes.
  const size_t overhead = BackupStream(u"T:\\e\\probe", -3).size();
  ASSERT_LT(overhead, 200u);
  File("t/e/full", std::string(65536 - overhead, 'f'));
  ASSERT_EQ(BackupStream(u"T:\\e\\full", -3).size(), 65536u);
  std::string mixed;
  for (int i = 0; i < 20000; ++i) mixed += char('a' + i % 23);
  File("t/e/mixed", mixed);
  File("t/e/secret", "private bytes");
  Dir("t/ten");
  for (int i = 0; i < 10; ++i) File("t/ten/f" + std::to_string(i), std::string(size_t(i * 100), 'x'));
  Private({"T:\\e\\secret"});

  auto client = Start(0, 1);
  client->d.Command("FFet"_fc);
  client->Folder(u"T:\\e");
  const std::string mixedStream = BackupStream(u"T:\\e\\mixed", 1);
  const std::string fullStream = BackupStream(u"T:\\e\\full", -3);
  struct Case {
    const char* what;
    const char16_t* name;
    uint32_t flags;
    uint64_t offset;
    std::vector<std::string> shapes;
    std::vector<size_t> pieces;
    int32_t result;
    std::string data;
  };
  const Case cases[] = {
      {"65,536 bytes: two full pieces, no empty frame", u"full", 0x10, 0, {"StDr", "data", "RdBg", "RdEd"},
       {32768, 32768}, 0, fullStream},
      {"a short stream: one frame", u"mixed", 0, 0, {"RdBg", "RdEd"}, {mixedStream.size()}, 0, mixedStream},
      {"resumed at 4,096", u"mixed", 0, 4096, {"RdRs", "RdEd"}, {mixedStream.size() - 4096}, 0,
       mixedStream.substr(4096)},
      {"a missing file", u"missing", 0, 0, {"RdBg", "RdEd"}, {}, -1101, ""},
      {"a private file named directly", u"secret", 0, 0, {"RdBg", "RdEd"}, {}, -1017, ""},
      {"a private file resumed", u"secret", 0, 4, {"RdRs", "RdEd"}, {}, -1017, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched f = FetchItem(*client, c.name, c.flags, c.offset);
    EXPECT_EQ(f.shapes, c.shapes);
    EXPECT_EQ(f.pieces, c.pieces);
    EXPECT_EQ(f.endResult, c.result);
    if (c.offset == 0) { EXPECT_EQ(f.beginResult, c.result); }
    EXPECT_EQ(f.total, c.result ? c.offset : c.offset + c.data.size());
    EXPECT_TRUE(f.data == c.data);
  }
  // Ten files in one folder: the folder travels once, before the first begin.
  client->Folder(u"T:\\ten");
  for (int i = 0; i < 10; ++i) {
    const Fetched f = FetchItem(*client, U16("f" + std::to_string(i)), 0x10);
    const std::vector<std::string> first{"StDr", "data", "RdBg", "RdEd"}, later{"RdBg", "RdEd"};
    EXPECT_EQ(f.shapes, i == 0 ? first : later);
    EXPECT_EQ(f.size, uint64_t(i * 100));
  }
  client->d.Message("FtSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
}

// ---- Write ------------------------------------------------------------------------

constexpr uint64_t kOlder = 130000000000000000ull, kNewer = 131000000000000000ull;

// A stored file: its stream (all streams) and node information, read here from
// a source file written with these bytes and last-write time.
struct Stored {
  std::string stream;
  VPcFsNodeInfo info;
};

class WriteTest : public FileTest {
 protected:
  Stored Store(const std::string& rel, const std::string& bytes, uint64_t modified) {
    File(rel, bytes);
    SetModified(Win(rel), modified);
    return {BackupStream(Win(rel), 1), NodeOf(Win(rel))};
  }
  static std::u16string Win(const std::string& rel) {
    std::u16string p = rel[0] == 't' ? u"T:" : u"U:";
    for (char ch : rel.substr(1)) p += ch == '/' ? u'\\' : char16_t(ch);
    return p;
  }
  static void SetModified(const std::u16string& path, uint64_t modified) {
    TPCFileLoc loc;
    const TPCString p(path.c_str());
    loc.SetPath(&p);
    ASSERT_EQ(loc.SetDate(nullptr, &modified, nullptr, 1), 0);
  }
  // 'FRtv', 'DFDa', the stream and 'DFCl' of one file; the 'DFRt' answered.
  VPcFsFileData Restore(Client& c, const std::u16string& name, const Stored& s, uint32_t rule, uint32_t timeRule,
                        uint32_t flags = 0) {
    NqdFileBegin begin;
    begin.fd.m_name = name.c_str();
    begin.fd.m_block[kRef] = 7;
    begin.fd.m_block[kFlags] = flags;
    begin.fd.m_block[kReplace] = rule;
    begin.fd.m_block[kTimeRule] = timeRule;
    Set64(&begin.fd, kSize, s.info.m_size1);
    begin.i.m_info = s.info;
    begin.i.m_info.m_parFolder.Reset();
    c.d.Message("FRtv"_fc, Wire(begin));
    c.d.Message("DFDa"_fc, Wire(begin.fd));
    c.Stream(s.stream);
    c.d.Message("DFCl"_fc);
    const std::vector<Frame> frames = c.Until("DFRt"_fc);
    EXPECT_EQ(Shape(frames.back()), "DFRt");
    return FromWire<VPcFsFileData>(frames.back().body);
  }
};

// Replace rules 1-3 with the time rules, over an existing file, a missing one
// and a folder of the same name: what is written where, and what stays.
TEST_F(WriteTest, ReplaceAndTimeRules) {
  Dir("t/src");
  Dir("u/dst");
  const std::string newBytes(70000, 'n'), oldBytes = "old contents";
  struct Case {
    const char* what;
    const char* existing;  // "file", "folder" or none
    uint64_t storedTime;
    uint32_t rule, timeRule;
    int32_t result;
    const char16_t* finalName;
    const char* newAt;  // where the new bytes are, or none
    bool oldKept;
  };
  const Case cases[] = {
      {"no clash", nullptr, kNewer, 2, 0, 0, u"f", "f", false},
      {"rule 1: renamed", "file", kNewer, 1, 0, 0, u"f-1", "f-1", true},
      {"rule 2: the open error", "file", kNewer, 2, 0, -1023, u"f", nullptr, true},
      {"rule 3: replaced", "file", kOlder, 3, 0, 0, u"f", "f", false},
      {"time rule 3, stored newer: replaced", "file", kNewer, 2, 3, 0, u"f", "f", false},
      {"time rule 3, stored older: kept", "file", kOlder, 3, 3, -1023, u"f", nullptr, true},
      {"time rule 3, same time: kept", "file", (kOlder + kNewer) / 2, 3, 3, -1023, u"f", nullptr, true},
      {"time rule 2, stored older: replaced", "file", kOlder, 2, 2, 0, u"f", "f", false},
      {"time rule 2, stored newer: kept", "file", kNewer, 3, 2, -1023, u"f", nullptr, true},
      {"a folder of the same name: renamed", "folder", kNewer, 3, 0, 0, u"f-1", "f-1", true},
  };
  auto client = Start(0, 0);
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"U:\\"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "u/dst/" + std::to_string(n++);
    Dir(dir);
    if (c.existing && std::string(c.existing) == "file") {
      File(dir + "/f", oldBytes);
      SetModified(Win(dir + "/f"), (kOlder + kNewer) / 2);
    }
    if (c.existing && std::string(c.existing) == "folder") Dir(dir + "/f");
    const Stored s = Store("t/src/f", newBytes, c.storedTime);
    client->DumpFolder(Win(dir));
    const VPcFsFileData answer = Restore(*client, u"f", s, c.rule, c.timeRule);
    EXPECT_EQ(int32_t(answer.m_block[kResult]), c.result);
    EXPECT_EQ(answer.m_block[kState], 0u);
    EXPECT_EQ(Text(answer.m_name), c.finalName);
    EXPECT_FALSE(answer.m_parFolder.IsValid());
    if (c.newAt) {
      EXPECT_TRUE(Read(dir + "/" + c.newAt) == newBytes);
      EXPECT_EQ(NodeOf(Win(dir + "/" + c.newAt)).m_modified, c.storedTime);
    }
    if (c.existing && std::string(c.existing) == "file") { EXPECT_EQ(Read(dir + "/f") == oldBytes, c.oldKept); }
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    if (c.existing) names.push_back("f");
    if (c.newAt && (!c.existing || std::string(c.newAt) != "f")) names.push_back(c.newAt);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Names(dir), names);
  }
  client->d.Message("DFSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
}

// Files under free names are written at once: each whole, named as asked, with
// its stored time and read-only attribute, a size other than the stored one
// answered, no failure logged; a security item then sets the security of a
// file already there and leaves its bytes.
TEST_F(WriteTest, FreeNamesAndSecurityItems) {
  Dir("t/src");
  Dir("u/dst");
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t attributes;  // added to the stored ones
    int64_t sizeOff;      // the item's size beyond the stored one
    uint32_t state;
  } cases[] = {
      {"big", std::string(70000, 'b'), 0, 0, 0},
      {"empty", "", 0, 0, 0},
      {"readonly", "kept", 0x1, 0, 0},
      {"short", "bytes", 0, 3, 8},
  };
  auto client = Start(0, 0);
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"U:\\"));
  client->DumpFolder(u"U:\\dst");
  uint64_t when = kOlder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stored s = Store("t/src/f", c.bytes, when += 10000000);
    s.info.m_attributes |= c.attributes;
    s.info.m_size1 += uint64_t(c.sizeOff);
    const VPcFsFileData answer = Restore(*client, U16(c.name), s, 2, 0);
    EXPECT_EQ(int32_t(answer.m_block[kResult]), 0);
    EXPECT_EQ(answer.m_block[kState], c.state);
    EXPECT_EQ(Text(answer.m_name), U16(c.name));
    const std::string rel = "u/dst/" + c.name;
    EXPECT_TRUE(Read(rel) == c.bytes);
    const VPcFsNodeInfo node = NodeOf(Win(rel));
    EXPECT_EQ(node.m_modified, when);
    EXPECT_EQ(node.m_attributes & 0x1, c.attributes & 0x1);
  }
  EXPECT_EQ(Names("u/dst"), (std::vector<std::string>{"big", "empty", "readonly", "short"}));
  // The security of a file of mode 0600 over one of mode 0644.
  File("t/src/sec", "source");
  ASSERT_EQ(chmod(Path("t/src/sec").c_str(), 0600), 0);
  File("u/dst/sec", "target");
  ASSERT_EQ(chmod(Path("u/dst/sec").c_str(), 0644), 0);
  const Stored sec{BackupStream(u"T:\\src\\sec", -1), NodeOf(u"T:\\src\\sec")};
  const VPcFsFileData answer = Restore(*client, u"sec", sec, 3, 0, 0x2);
  EXPECT_EQ(int32_t(answer.m_block[kResult]), 0);
  EXPECT_EQ(Read("u/dst/sec"), "target");
  struct stat st;
  ASSERT_EQ(stat(Path("u/dst/sec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(NodeOf(u"U:\\dst\\sec").m_modified, sec.info.m_modified);
  // Over a read-only file, read-only among the stored attributes: written, and
  // read-only again with the stored time.
  File("u/dst/ro", "target");
  ASSERT_EQ(chmod(Path("u/dst/ro").c_str(), 0444), 0);
  Stored readOnly = sec;
  readOnly.info.m_attributes |= 0x1;
  readOnly.info.m_modified = kNewer;
  const VPcFsFileData roAnswer = Restore(*client, u"ro", readOnly, 3, 0, 0x2);
  EXPECT_EQ(int32_t(roAnswer.m_block[kResult]), 0);
  EXPECT_EQ(roAnswer.m_block[kState], 0u);
  EXPECT_EQ(Read("u/dst/ro"), "target");
  const VPcFsNodeInfo ro = NodeOf(u"U:\\dst\\ro");
  EXPECT_EQ(ro.m_attributes & 0x1, 0x1u);
  EXPECT_EQ(ro.m_modified, kNewer);
  client->d.Message("DFSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  for (const std::string& line : client->d.logs)
    if (line.find("U:\\dst") != std::string::npos) { EXPECT_EQ(line.find("failed"), std::string::npos) << line; }
}

// A restore that stops half-way (its data header beyond what was written,
// another file begun, the command ended) keeps the old file and leaves no
// other file.
TEST_F(WriteTest, AnUnfinishedReplaceKeepsTheOldFile) {
  Dir("t/src");
  Dir("u/dst");
  File("u/dst/f", "old contents");
  const Stored s = Store("t/src/f", std::string(100000, 'n'), kNewer);
  auto client = Start(0, 0);
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"U:\\"));
  client->DumpFolder(u"U:\\dst");
  NqdFileBegin begin;
  begin.fd.m_name = u"f";
  begin.fd.m_block[kReplace] = 3;
  begin.i.m_info = s.info;
  begin.i.m_info.m_parFolder.Reset();
  // The first half, then a data header beyond it: data missing.
  client->d.Message("FRtv"_fc, Wire(begin));
  client->d.Message("DFDa"_fc, Wire(begin.fd));
  client->Stream(s.stream.substr(0, 40000));
  Set64(&begin.fd, kTotal, 50000);
  client->d.Message("DFDa"_fc, Wire(begin.fd));
  std::vector<Frame> frames = client->Until("DFRt"_fc);
  VPcFsFileData answer = FromWire<VPcFsFileData>(frames.back().body);
  EXPECT_EQ(int32_t(answer.m_block[kResult]), 0);
  EXPECT_EQ(answer.m_block[kState], 4u);
  EXPECT_EQ(Read("u/dst/f"), "old contents");
  // Begun again and followed by another begin before its close: incomplete.
  Set64(&begin.fd, kTotal, 0);
  client->d.Message("FRtv"_fc, Wire(begin));
  client->d.Message("DFDa"_fc, Wire(begin.fd));
  client->Stream(s.stream.substr(0, 40000));
  begin.fd.m_name = u"g";
  client->d.Message("FRtv"_fc, Wire(begin));
  frames = client->Until("DFRt"_fc);
  answer = FromWire<VPcFsFileData>(frames.back().body);
  EXPECT_EQ(Text(answer.m_name), u"f");
  EXPECT_EQ(int32_t(answer.m_block[kResult]), -2350);
  EXPECT_EQ(Read("u/dst/f"), "old contents");
  // The command ends with "g" open: no answer, no file.
  client->d.Message("DFSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(Names("u/dst"), std::vector<std::string>{"f"});
}

// ---- Compare ----------------------------------------------------------------------

// Hash records of a stream: pieces of at most 4,096 bytes.
std::string HashRecords(const std::string& stream) {
  std::string out;
  for (size_t at = 0; at < stream.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, stream.size() - at);
    PutLE(&out, uint32_t(n));
    PutLE(&out, PCHashBlock(reinterpret_cast<const unsigned char*>(stream.data() + at), int(n)));
  }
  return out;
}

// Compare and fast compare of one file: equal, different at byte 1,000, a
// client copy of another size, a gap in the data, a private file.
TEST_F(WriteTest, CompareAndFastCompare) {
  Dir("t/c");
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += char('A' + i % 51);
  File("t/c/f", bytes);
  File("t/c/secret", "x");
  Private({"T:\\c\\secret"});
  const std::string stream = BackupStream(u"T:\\c\\f", 1);
  std::string differs = stream;
  differs[1000] = char(differs[1000] ^ 0x55);
  const uint64_t size = bytes.size();
  struct Case {
    const char* what;
    const char16_t* name;
    std::string stream;
    uint64_t itemSize, dataOffset;
    int32_t result;
    uint32_t state;
    uint64_t total;
  };
  const Case cases[] = {
      {"equal", u"f", stream, size, 0, 0, 0, stream.size()},
      {"different at byte 1,000", u"f", differs, size, 0, 0, 1, 1000},
      {"the client's copy is shorter than the stored size", u"f", stream, size + 10, 0, 0, 8, stream.size()},
      {"data beyond the position: missing", u"f", stream, size, 5000, 0, 4, 5000},
      {"a private file", u"secret", stream, size, 0, -1017, 0, 0},
  };
  for (const uint32_t command : {"FCmp"_fc, "FstC"_fc}) {
    auto client = Start(0, 1);
    client->d.Command(command);
    client->d.Message("ChkV"_fc, VolumeWire(u"T:\\"));
    client->DumpFolder(u"T:\\c");
    for (const Case& c : cases) {
      SCOPED_TRACE(Sel(command) + ": " + c.what);
      VPcFsFileData item;
      item.m_name = c.name;
      item.m_block[kRef] = 42;
      Set64(&item, kSize, c.itemSize);
      client->d.Message("FCmp"_fc, Wire(item));
      std::vector<Frame> frames = client->Until(c.result ? "DFRt"_fc : "DFIn"_fc);
      if (c.result == 0) {
        const NqdDumpInfo info = FromWire<NqdDumpInfo>(frames.back().body);
        EXPECT_EQ(info.refnum, 42u);
        EXPECT_EQ(info.i.m_info.m_size1, size);
        Set64(&item, kTotal, c.dataOffset);
        client->d.Message("DFDa"_fc, Wire(item));
        if (command == "FCmp"_fc) client->Stream(c.stream, 16384);
        else client->Stream(HashRecords(c.stream), 80);
        client->d.Message("DFCl"_fc);
        frames = client->Until("DFRt"_fc);
      }
      const VPcFsFileData answer = FromWire<VPcFsFileData>(frames.back().body);
      EXPECT_EQ(int32_t(answer.m_block[kResult]), c.result);
      EXPECT_EQ(answer.m_block[kState], c.state);
      if (c.result == 0) { EXPECT_EQ(Get64(answer, kTotal), command == "FstC"_fc && c.state == 1 ? 0 : c.total); }
      if (c.state == 1 && command == "FCmp"_fc) { EXPECT_NE(answer.m_streamId, 0u); }
    }
    // 'FRtv' is not a compare's message.
    client->d.Message("FRtv"_fc, Wire(NqdFileBegin()));
    EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 523"});
  }
  EXPECT_EQ(Read("t/c/f"), bytes);
}

// ---- Read-only mode ---------------------------------------------------------------

// A listing of a tree with each entry's size, mode, time and bytes.
std::string TreeState(const std::string& root) {
  std::string out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string p = dir + "/" + n;
      struct stat st;
      lstat(p.c_str(), &st);
      out += p + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
      if (S_ISDIR(st.st_mode)) walk(p);
      else if (S_ISREG(st.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        out += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
  };
  walk(root);
  return out;
}

// In read-only mode every message of a compare that would change the client
// answers -1103, and a restore ends at once with it; nothing changes.
TEST_F(WriteTest, ReadOnlyModeChangesNothing) {
  Dir("t/r");
  Dir("t/r/kept");
  File("t/r/kept/inside", "inside");
  File("t/r/f", "file");
  Dir("t/dup");
  const std::string before = TreeState(Path("t"));
  auto client = Start(1, 0);
  client->d.Command("FWrt"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit -1103"});
  for (const uint32_t command : {"FCmp"_fc, "FstC"_fc}) {
    SCOPED_TRACE(Sel(command));
    client->d.Command(command);
    client->DumpFolder(u"T:\\r");
    auto request = [](const char16_t* name) {
      NqdFileData r;
      r.name = name;
      return Wire(r);
    };
    struct Case {
      uint32_t message;
      std::string body;
      int32_t result;
    };
    NqdDirSet set;
    set.d.m_info.m_name = u"kept";
    set.d.m_info.m_modified = kOlder;
    const Case cases[] = {
        {"DFDN"_fc, request(u"new"), -1103},   {"DFDR"_fc, request(u"kept"), -1103},
        {"DFDU"_fc, request(u"missing"), -1103}, {"DFDU"_fc, request(u"kept"), 0},
        {"DFDC"_fc, request(u""), -1103},      {"DFDS"_fc, Wire(set), -1103},
        {"DFnd"_fc, request(u"kept"), 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(Sel(c.message));
      client->d.Message(c.message, c.body);
      const std::vector<Frame> frames = client->Until("DFDr"_fc);
      EXPECT_EQ(FromWire<NqdDirResult>(frames.back().body).result, c.result);
    }
    NqdDupeData dupe;
    dupe.i.m_info.m_name = u"f";
    client->d.Message("StDD"_fc);
    client->Folder(u"T:\\dup");
    client->d.Message("DFDu"_fc, Wire(dupe));
    const std::vector<Frame> frames = client->Until("DuRt"_fc);
    ASSERT_EQ(frames.back().body.size(), 4u);
    EXPECT_EQ(int32_t(GetLE(frames.back().body.data())), -1103);
    client->d.Message("DFSp"_fc);
    EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  }
  EXPECT_EQ(TreeState(Path("t")), before);
}

// ---- A killed restore --------------------------------------------------------------

// The courier child of this process, or -1.
pid_t ChildPid() {
  pid_t found = -1;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      const size_t close = line.rfind(')');
      const size_t open = line.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      int ppid = 0;
      char state = 0;
      if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && comm == "courier")
        found = pid_t(atoi(e->d_name));
    }
    closedir(proc);
  }
  return found;
}

// The sizes of the files without a name that pid holds open in folder.
std::vector<off_t> UnnamedFiles(pid_t pid, const std::string& folder) {
  std::vector<off_t> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* e = readdir(dir)) {
      char target[4096];
      const std::string link = fds + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, size_t(n));
      struct stat st;
      if (t.rfind(folder + "/", 0) == 0 && t.size() > 10 && t.substr(t.size() - 10) == " (deleted)" &&
          stat(link.c_str(), &st) == 0)
        out.push_back(st.st_size);
    }
    closedir(dir);
  }
  return out;
}

// A file of size bytes of a pattern of its own.
void WritePattern(const std::string& path, size_t size, char first) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(first + i % 13);
  for (size_t at = 0; at < size; at += block.size()) out.write(block.data(), std::streamsize(std::min(block.size(), size - at)));
}
bool HasPattern(const std::string& path, size_t size, char first) {
  std::ifstream in(path, std::ios::binary);
  std::string block(1 << 20, '\0'), expected(1 << 20, '\0');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = char(first + i % 13);
  size_t at = 0;
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
    const size_t n = size_t(in.gcount());
    if (at + n > size || block.compare(0, n, expected, 0, n) != 0) return false;
    at += n;
  }
  return at == size;
}

// courier killed while it replaces a 100 MB file: the old file is as it was and
// no other file is left in its folder.
TEST_F(WriteTest, AKilledReplaceKeepsTheOldFileWhole) {
  constexpr size_t kBig = size_t(100) << 20;
  Dir("t/src");
  Dir("u/k");
  WritePattern(Path("u/k/big"), kBig, 'o');
  WritePattern(Path("t/src/big"), kBig, 'N');
  auto client = Start(0, 0);
  // Log lines at level 1 only: the data is sent without reading the pipe.
  client->d.Command("_ll_"_fc, std::string(1, '\1'));
  ASSERT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"U:\\"));
  client->DumpFolder(u"U:\\k");
  NqdFileBegin begin;
  begin.fd.m_name = u"big";
  begin.fd.m_block[kReplace] = 3;
  begin.i.m_info = NodeOf(u"T:\\src\\big");
  begin.i.m_info.m_parFolder.Reset();
  Set64(&begin.fd, kSize, kBig);
  client->d.Message("FRtv"_fc, Wire(begin));
  client->d.Message("DFDa"_fc, Wire(begin.fd));
  // Half of the new stream: each frame is sent only once courier took the ones
  // before it off the pipe, so most of it has reached the new file.
  TPCFileLoc loc;
  const TPCString p(u"T:\\src\\big");
  loc.SetPath(&p);
  TPCFile source;
  source.Set(&loc);
  ASSERT_EQ(source.BackupReadOpen(0x1), 0);
  std::vector<unsigned char> buffer(65536), piece(32768);
  BackupReadData read;
  read.DoneFile();
  read.buffer = buffer.data();
  read.bufferSize = unsigned(buffer.size());
  read.choice = 1;
  StreamParseData parser;
  size_t sent = 0;
  while (sent < kBig / 2) {
    read.output = piece.data();
    read.outputRoom = unsigned(piece.size());
    ASSERT_EQ(source.BackupRead(&read, &parser), 0);
    ASSERT_EQ(read.deliveredThisCall, piece.size());
    client->Data(std::string(reinterpret_cast<const char*>(piece.data()), piece.size()));
    sent += piece.size();
  }
  source.BackupReadClose(nullptr);
  const pid_t pid = ChildPid();
  ASSERT_GT(pid, 0);
  const std::vector<off_t> unnamed = UnnamedFiles(pid, Path("u/k"));
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_GT(unnamed[0], off_t(kBig / 4));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(client->d.Wait(), 1000 + SIGKILL);
  EXPECT_EQ(Names("u/k"), std::vector<std::string>{"big"});
  EXPECT_TRUE(HasPattern(Path("u/k/big"), kBig, 'o'));
}

// ---- Folder operations ----------------------------------------------------------------

// Each folder message answered with its folder (sent before it when it changed)
// and its result; privacy hides listed folders from find and erase.
TEST_F(WriteTest, RestoreFolderOperations) {
  for (const char* d : {"t/fo", "t/fo/sub", "t/fo/full", "t/fo/full/deep", "t/fo/private", "t/fo/guarded",
                        "t/fo/clear", "t/dup"})
    Dir(d);
  File("t/fo/afile", "a");
  File("t/fo/full/x", "x");
  File("t/fo/full/deep/y", "y");
  File("t/fo/guarded/secret", "s");
  File("t/fo/clear/z", "z");
  Private({"T:\\fo\\private", "T:\\fo\\guarded\\secret"});
  auto client = Start(0, 1);
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"T:\\"));
  auto request = [](const char16_t* name) {
    NqdFileData r;
    r.name = name;
    return Wire(r);
  };
  NqdDirSet setRoot, setSub;
  setSub.d.m_info.m_name = u"sub";
  setSub.d.m_info.m_modified = kOlder;
  setSub.d.m_info.m_attributes = 0x10;
  NqdDirSet setPrivate = setSub;
  setPrivate.d.m_info.m_name = u"private";
  struct Case {
    const char* what;
    const char16_t* current;  // null: as before
    uint32_t message;
    std::string body;
    int32_t result;
    uint32_t newDir;
    std::u16string folder;  // the answer's folder (empty: none)
    bool folderSent;        // 'StDr' and the folder precede the answer
  };
  const Case cases[] = {
      {"create without a current folder", nullptr, "DFDN"_fc, request(u"x"), -1101, 1, u"", false},
      {"find a file: not found", u"T:\\fo", "DFnd"_fc, request(u"afile"), 0, 0, u"", false},
      {"find a folder", nullptr, "DFnd"_fc, request(u"sub"), 0, 0, u"T:\\fo\\sub", true},
      {"find a private folder: not found", nullptr, "DFnd"_fc, request(u"private"), 0, 0, u"", true},
      {"create a taken name: -1 added", nullptr, "DFDN"_fc, request(u"sub"), 0, 1, u"T:\\fo\\sub-1", true},
      {"use an existing folder", nullptr, "DFDU"_fc, request(u"sub"), 0, 0, u"T:\\fo\\sub", true},
      {"use a missing folder: created", nullptr, "DFDU"_fc, request(u"fresh"), 0, 1, u"T:\\fo\\fresh", true},
      {"use a private folder: one beside it", nullptr, "DFDU"_fc, request(u"private"), 0, 1,
       u"T:\\fo\\private-1", true},
      {"replace a folder: its contents erased", nullptr, "DFDR"_fc, request(u"full"), 0, 0, u"T:\\fo\\full", true},
      {"replace a folder holding a private file", nullptr, "DFDR"_fc, request(u"guarded"), -1017, 0,
       u"T:\\fo\\guarded", true},
      {"replace a missing folder: created", nullptr, "DFDR"_fc, request(u"made"), 0, 0, u"T:\\fo\\made", true},
      {"set a folder's time", nullptr, "DFDS"_fc, Wire(setSub), 0, 0, u"T:\\fo\\sub", true},
      {"erase the current folder", u"T:\\fo\\clear", "DFDC"_fc, request(u""), 0, 0, u"T:\\fo\\clear", true},
      {"set a volume root: nothing", u"T:", "DFDS"_fc, Wire(setRoot), 0, 0, u"T:", true},
      {"make a folder in a private one: refused", u"T:\\fo\\private", "DFDN"_fc, request(u"x"), -1017, 1, u"",
       true},
      {"erase a private folder: nothing erased, nothing said", nullptr, "DFDC"_fc, request(u""), 0, 0, u"", false},
      {"set a private folder's time: refused", u"T:\\fo", "DFDS"_fc, Wire(setPrivate), -1017, 0, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.current) client->DumpFolder(c.current);
    client->d.Message(c.message, c.body);
    const std::vector<Frame> frames = client->Until("DFDr"_fc);
    const std::vector<std::string> withFolder{"StDr", "data", "DFDr"}, alone{"DFDr"};
    EXPECT_EQ(Shapes(frames), c.folderSent ? withFolder : alone);
    if (c.folderSent && frames.size() == 3) { EXPECT_EQ(Text(FromWire<TPCFolderLoc>(frames[1].body).Path()), c.folder); }
    const NqdDirResult answer = FromWire<NqdDirResult>(frames.back().body);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.newDir, c.newDir);
    EXPECT_FALSE(answer.dirLoc.IsValid());
  }
  EXPECT_TRUE(Exists("t/fo/full"));
  EXPECT_EQ(Names("t/fo/full"), std::vector<std::string>{});
  EXPECT_TRUE(Exists("t/fo/guarded/secret"));
  EXPECT_EQ(Names("t/fo/clear"), std::vector<std::string>{});
  EXPECT_EQ(Names("t/fo/private"), std::vector<std::string>{});
  EXPECT_EQ(NodeOf(u"T:\\fo\\sub").m_modified, kOlder);
  // Node information: a folder's, a private folder's refusal.
  client->DumpFolder(u"T:\\fo");
  for (const auto& [name, result] : {std::pair{u"sub", 0}, std::pair{u"private", -1017}}) {
    client->d.Message("DDIn"_fc, request(name));
    const std::vector<Frame> frames = client->Until("NInf"_fc);
    const VPcFsNodeInfo info = FromWire<VPcFsNodeInfo>(frames.back().body);
    EXPECT_EQ(int32_t(info.m_word0), result);
    EXPECT_FALSE(info.m_parFolder.IsValid());
  }
  // A duplicate: the current folder's file copied into the duplicate folder.
  NqdDupeData dupe;
  dupe.i.m_info.m_name = u"afile";
  client->d.Message("StDD"_fc);
  client->Folder(u"T:\\dup");
  client->d.Message("DFDu"_fc, Wire(dupe));
  const std::vector<Frame> frames = client->Until("DuRt"_fc);
  EXPECT_EQ(GetLE(frames.back().body.data()), 0u);
  EXPECT_EQ(Read("t/dup/afile"), "a");
  client->d.Message("DFSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
}


// ---- The daemon's secret files ---------------------------------------------------

// The client daemon's key and pins in the state folder, reached through S: (the
// state folder), W: (the folder above it) and links on T:, with no privacy
// list: never read or written, while a file beside them is served.
TEST_F(WriteTest, TheDaemonsSecretFilesAreNeverServed) {
  WinDrive above;
  above.root = u"W:";
  above.folder = base_;
  ASSERT_TRUE(WinMapDrive(above));
  const std::string key = "-----BEGIN PRIVATE KEY-----\nkey\n", pins = std::string(64, 'a') + "\n";
  File("state/identity.pem", key);
  File("state/pins", pins);
  File("state/other", "other bytes");
  ASSERT_EQ(symlink("../state/pins", Path("t/pinlink").c_str()), 0);
  ASSERT_EQ(link(Path("state/pins").c_str(), Path("t/pinhard").c_str()), 0);

  auto client = Start(0, 0);
  client->d.Command("FFet"_fc);
  struct Fetch {
    const char16_t* folder;
    const char16_t* name;
    int32_t result;
  };
  const Fetch fetches[] = {
      {u"S:", u"identity.pem", -1017},
      {u"S:", u"pins", -1017},
      {u"W:\\state", u"pins", -1017},
      {u"W:\\state\\windows\\..", u"identity.pem", -1017},
      {u"T:", u"pinlink", -1017},
      {u"T:", u"pinhard", -1017},
      {u"W:\\state", u"other", 0},
  };
  for (const Fetch& f : fetches) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(f.folder) + u"\\" + f.name));
    client->Folder(f.folder);
    const Fetched got = FetchItem(*client, f.name, 0x10);
    EXPECT_EQ(got.beginResult, f.result);
    EXPECT_EQ(got.endResult, f.result);
    EXPECT_EQ(got.data.empty(), f.result != 0);
  }
  client->d.Message("FtSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});

  // Restores over the pins (renamed on a clash or replacing) and over the file beside them.
  const Stored s = Store("t/src", "a server's own pins\n", kNewer);
  struct Write {
    const char16_t* name;
    uint32_t rule;
    int32_t result;
  };
  const Write writes[] = {{u"pins", 3, -1017}, {u"pins", 1, -1017}, {u"identity.pem", 3, -1017}, {u"other", 3, 0}};
  const std::vector<std::string> before = Names("state");
  client = Start(0, 0);
  client->d.Command("FWrt"_fc);
  client->d.Message("ChkV"_fc, VolumeWire(u"W:\\"));
  client->DumpFolder(u"W:\\state");
  for (const Write& w : writes) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(w.name)) + " rule " + std::to_string(w.rule));
    EXPECT_EQ(int32_t(Restore(*client, w.name, s, w.rule, 0).m_block[kResult]), w.result);
  }
  client->d.Message("DFSp"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  EXPECT_TRUE(Read("state/pins") == pins);
  EXPECT_TRUE(Read("state/identity.pem") == key);
  EXPECT_EQ(Read("state/other"), "a server's own pins\n");
  EXPECT_EQ(Names("state"), before);  // no renamed copy either
}

}  // namespace
