// The scan, volume-access, delete, folder and timing commands through a real
// courier child, over a client whose drive table maps S: (its state folder), T:,
// U: and V: (a drive that refuses access) to temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "courier/tests/pipedriver.h"
#include "courier/tests/wire.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcstring.h"
#include "windisk/nqdrec.h"

using namespace courier_test;
using hostio::PcFsVolData;
using hostio::PcFsVolDirScan;
using hostio::PcFsVolNodeScan;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::VPcFsFileData;

namespace {

// The large-entry test compares stream frame sizes against this; an entry bigger than the batch
// must not be cut at this size.
constexpr int kBatch = 16384;

// Builds the body that Client::Folder sends as stream data: the path is set on a TPCFolderLoc,
// which is then put in wire form.
std::string FolderWire(const std::u16string& path) {
  TPCFolderLoc folder;
  const TPCString text(path.c_str());
  folder.SetPath(&text);
  return Wire(folder);
}


// A frame as the tests compare it: a message's selector, "data", "exit <n>" or "ack".
std::string Shape(const Frame& f) {
  switch (f.kind) {
    case kPtMessage: return Sel(f.selector);
    case kPtStreamData: return "data";
    // The result is part of the text, so a comparison of shapes also checks how a command ended: a
    // refused rename reads "exit -1017".
    case kPtExitRecord: return "exit " + std::to_string(f.result);
    case kPtAbortAck: return "ack";
    default: return "kind " + std::to_string(f.kind);
  }
}

// Keeps the order of arrival, so one comparison covers both the number and the sequence of frames.
// Log lines do not appear, because ReadReply moves them to PipeDriver's logs before Until sees
// them.
std::vector<std::string> Shapes(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(Shape(f));
  return out;
}

// One courier child and the pipe to it.
class Client {
 public:
  explicit Client(const std::string& state, const std::string& settings = "") {
    std::vector<std::string> args{state};
    if (!settings.empty()) args.push_back(settings);
    // The start record goes out only once the child was spawned, since && stops at the first
    // failure. A failed spawn or write leaves started_ false, which HandlerTest::Start reports.
    started_ = d.StartChild(args) && d.Start();
  }
  bool started() const { return started_; }
  // Two little-endian words, 8 bytes in all. HandlerTest::Start sends them before it hands the
  // client out, so they precede the first command.
  void Params(uint32_t readOnly, uint32_t privacy) { d.Send(kPtParams, 0, Words({readOnly, privacy})); }
  void Folder(const std::u16string& path) { d.Send(kPtStreamData, 0, FolderWire(path)); }
  // The frames up to and with the next message of selector, an exit record or
  // an abort acknowledgement.
  std::vector<Frame> Until(uint32_t selector) {
    std::vector<Frame> frames;
    for (;;) {
      std::optional<Frame> f = d.ReadReply();
      // None means that the pipe ended or stayed silent for the whole bound. ADD_FAILURE does not
      // leave the function, so the caller gets the frames read so far, possibly an empty vector.
      if (!f) {
        ADD_FAILURE() << "courier sent nothing more after " << ::testing::PrintToString(Shapes(frames));
        return frames;
      }
      frames.push_back(*f);
      // An exit record or an acknowledgement ends the wait even when another message was asked
      // for. A command that stops early thus shows up at once as a wrong shape instead of using up
      // the 60 second bound.
      if ((f->kind == kPtMessage && f->selector == selector) || f->kind == kPtExitRecord ||
          f->kind == kPtAbortAck)
        return frames;
    }
  }
  // The frames up to the command's end.
  std::vector<Frame> UntilEnd() { return Until(0); }

  // Public, so that tests can send frames and print the collected logs. Its destructor kills and
  // reaps the child, which is why a test may drop a client in the middle of a command.
  PipeDriver d;

 private:
  bool started_ = false;
};

struct DriveSpec {
  const char16_t* root;
  const char* folder;  // below the test's folder
  const char16_t* label;
  DWORD serial;
  bool refuses;
};

// SetUp walks this table twice, first to make the folders and then to map the drives. The
// differing labels and serials let a test tell which volume answered: U: must give "You" and
// 0x2000.
const DriveSpec kDrives[] = {
    {u"S:", "state", u"State", 0x5000, false},
    {u"T:", "t", u"Tee", 0x1000, false},
    {u"U:", "u", u"You", 0x2000, false},
    {u"V:", "v", u"Vee", 0x3000, true},
};

// GoogleTest builds a new fixture for each test, so tests share neither folders nor drive tables.
// A Client is a local of the test body and is destroyed before the fixture, so its child is gone
// when tmp_ removes the folder tree.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    ASSERT_FALSE(base_.empty());
    for (const DriveSpec& spec : kDrives) Dir(spec.folder);
    // Must follow the loop, which makes "state": mkdir creates a single level and fails when the
    // parent is absent.
    Dir("state/windows");
    state_ = base_ + "/state";
    // Points this process's drive layer at the state folder while the drives are mapped, so the
    // table lands where the child, given the same folder as its first argument, finds it.
    WinSetStateFolder(state_);
    WinDrivesClear();
    for (const DriveSpec& spec : kDrives) {
      WinDrive d;
      d.root = spec.root;
      d.folder = base_ + "/" + spec.folder;
      d.label = spec.label;
      d.serial = spec.serial;
      d.refusesAccess = spec.refuses;
      ASSERT_TRUE(WinMapDrive(d));
    }
    WinSetStateFolder("");
  }

  std::string Path(const std::string& rel) const { return base_ + "/" + rel; }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Path(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& text = "data") {
    std::ofstream(Path(rel)) << text;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  // The privacy list: each entry followed by the line the list ignores.
  void Private(std::initializer_list<const char*> entries) {
    // Opening the stream truncates the file, so a second call replaces the list instead of adding
    // to it. Binary mode leaves the CR LF line ends as written.
    std::ofstream out(state_ + "/windows/kstclient.dat", std::ios::binary);
    for (const char* e : entries) out << e << "\r\nignored\r\n";
  }
  // A started courier with transaction parameter 1 set. Parameter 2 stays 0:
  // the client's list binds whenever it exists.
  std::unique_ptr<Client> Start(uint32_t readOnly, const std::string& settings = "") {
    auto c = std::make_unique<Client>(state_, settings);
    // An ASSERT macro returns without a value and cannot stand in a function that returns a
    // pointer, so a failed start is recorded here and the test goes on.
    EXPECT_TRUE(c->started());
    c->Params(readOnly, 0);
    return c;
  }

  TempFolder tmp_;
  std::string base_, state_;
};

// ---- Scan ---------------------------------------------------------------------

struct ScanEntry {
  // Counts the entries sent, from 1, with no gap for a refused one: a, b, c with b private gives 1
  // for a and 2 for c.
  uint32_t number;
  std::u16string name;
  bool operator==(const ScanEntry&) const = default;
};

// The entries of the stream frames before the folder stream, each checked to
// carry the request's words.
std::vector<ScanEntry> Entries(const std::vector<Frame>& frames, std::vector<size_t>* frameSizes = nullptr) {
  std::vector<ScanEntry> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Stream data after 'StDr' is the folder, not entries, and would not import as a
    // PcFsVolNodeScan. A repeated scan has no 'StDr', and there the loop runs to the last frame.
    if (frames[i].kind == kPtMessage && frames[i].selector == "StDr"_fc) break;
    if (frames[i].kind != kPtStreamData) continue;
    if (frameSizes) frameSizes->push_back(frames[i].body.size());
    const std::string& b = frames[i].body;
    // One frame may hold several entries back to back. NetImport returns the bytes it used, and
    // that moves the position to the next entry.
    for (int at = 0; at < int(b.size());) {
      PcFsVolNodeScan e;
      const int n = e.NetImport(b.data() + at, int(b.size()) - at);
      // Without this exit a zero would leave the position unchanged and the loop would never end.
      // The break gives up on this frame only; the next one is still read.
      if (n <= 0) {
        ADD_FAILURE() << "entry at " << at << ": " << n;
        break;
      }
      EXPECT_EQ(e.m_block[1], 11u);
      EXPECT_EQ(e.m_block[4], 14u);
      EXPECT_EQ(e.m_node.m_words7[0], 13u);
      EXPECT_EQ(e.m_node.m_words7[1], 14u);
      out.push_back({e.m_block[0], Text(e.m_node.m_name)});
      at += n;
    }
  }
  return out;
}

PcFsVolDirScan ScanRequest() {
  PcFsVolDirScan request;
  // Distinct values, so that a word copied to the wrong place is noticed. Entries expects 11 and
  // 14 in the entry's block and 13 and 14 in its node; the closing 'DScn' must bring back 13 in
  // word 3.
  request.m_block[1] = 11, request.m_block[2] = 12, request.m_block[3] = 13, request.m_block[4] = 14;
  return request;
}

// Lists the folder twice in one 'Scan': the second answer comes without the folder.
TEST_F(HandlerTest, ScanListsEachFolderAskedFor) {
  Dir("t/empty");
  Dir("t/three");
  for (const char* n : {"a", "b", "c"}) File(std::string("t/three/") + n);
  Private({"T:\\three\\b"});
  struct Case {
    const char* what;
    std::u16string folder;
    std::vector<std::string> shape;
    int32_t result;
    std::vector<ScanEntry> entries;
  };
  // A denied folder gets the same frames as an empty one, folder stream included; the two differ
  // in the result of the closing 'DScn', -1017 against 0.
  const Case cases[] = {
      {"empty folder", u"T:\\empty", {"DInt", "StDr", "data", "DScn"}, 0, {}},
      {"refused middle entry", u"T:\\three", {"DInt", "data", "StDr", "data", "DScn"}, 0,
       {{1, u"a"}, {2, u"c"}}},
      {"denied folder", u"V:", {"DInt", "StDr", "data", "DScn"}, -1017, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Start(0);
    client->d.Command("Scan"_fc);
    client->Folder(c.folder);
    using Seq = std::vector<std::string>;
    Seq again = c.shape;  // the same without the folder stream
    std::erase(again, "StDr");
    // Drops the data frame just before 'DScn', which is the folder stream. For the folder with
    // three files, DInt, data, StDr, data, DScn first loses StDr and then this frame, leaving
    // DInt, data, DScn.
    again.erase(again.end() - 2);
    // Both rounds expect the same entries, so the numbering has to start again at 1 for the second
    // request.
    for (const Seq* shape : {&c.shape, static_cast<const Seq*>(&again)}) {
      client->d.Message("DScn"_fc, Wire(ScanRequest()));
      const std::vector<Frame> frames = client->Until("DScn"_fc);
      ASSERT_EQ(Shapes(frames), *shape) << ::testing::PrintToString(client->d.logs);
      EXPECT_EQ(Entries(frames), c.entries);
      const PcFsVolDirScan answer = FromWire<PcFsVolDirScan>(frames.back().body);
      EXPECT_EQ(int32_t(answer.m_block[0]), c.result);
      EXPECT_EQ(answer.m_block[3], 13u);
      EXPECT_FALSE(answer.m_folder.IsValid());
    }
    // The command stays open for further 'DScn' requests after an answer; this message ends it
    // with result 0.
    client->d.Message("SnSp"_fc);
    EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  }
}

// Entries of a folder deep enough that each entry passes the 16 KB batch travel
// whole, one per stream frame.
TEST_F(HandlerTest, ScanCarriesAnEntryLargerThanABatchWhole) {
  // 250 characters stay within the usual Linux limit of 255 for one name, so depth has to supply
  // the rest of the length.
  const std::string level(250, 'd');
  std::u16string folder = u"T:";
  // The tree is built through folder descriptors because 17 levels of 251 characters make 4267,
  // more than the 4096 bytes Linux accepts in one path. Each step names just the next level,
  // relative to its parent.
  int fd = open(Path("t").c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int next = openat(fd, level.c_str(), O_DIRECTORY | O_RDONLY);
    close(fd);
    // The parent's descriptor is closed by now, so fd must take over the new one before the next
    // round.
    ASSERT_GE(fd = next, 0);
    folder += u"\\" + std::u16string(level.begin(), level.end());
  }
  for (const char* name : {"first", "second"}) close(openat(fd, name, O_CREAT | O_WRONLY, 0644));
  close(fd);

  auto client = Start(0);
  client->d.Command("Scan"_fc);
  client->Folder(folder);
  client->d.Message("DScn"_fc, Wire(ScanRequest()));
  const std::vector<Frame> frames = client->Until("DScn"_fc);
  // The two data frames before 'StDr' are the entries, one each; the third is the folder stream.
  EXPECT_EQ(Shapes(frames), (std::vector<std::string>{"DInt", "data", "data", "StDr", "data", "DScn"}));
  std::vector<size_t> sizes;
  EXPECT_EQ(Entries(frames, &sizes), (std::vector<ScanEntry>{{1, u"first"}, {2, u"second"}}));
  ASSERT_EQ(sizes.size(), 2u);
  for (size_t size : sizes) EXPECT_GT(size, size_t(kBatch));
  EXPECT_EQ(FromWire<PcFsVolDirScan>(frames.back().body).m_block[0], 0u);
}

// ---- Volume access ---------------------------------------------------------------

TEST_F(HandlerTest, VolumeAccessListsMatchesAndAnswersWithoutAProductId) {
  Dir("t/open");
  Dir("t/hidden");
  Private({"T:\\hidden"});
  auto client = Start(1);  // read-only: every volume reads as locked
  client->d.Command("VAcc"_fc);

  client->d.Message("LVol"_fc);
  std::vector<Frame> frames = client->Until("VLst"_fc);
  ASSERT_EQ(Shapes(frames), std::vector<std::string>{"VLst"});
  std::set<std::u16string> listed;
  const std::string& list = frames.back().body;
  // An empty body skips the loop and leaves the set empty, which is the outcome expected below.
  for (int at = 0; at < int(list.size());) {
    NqdVolItem item;
    const int n = item.NetImport(list.data() + at, int(list.size()) - at);
    ASSERT_GT(n, 0);
    EXPECT_EQ(item.result, 0);
    listed.insert(Text(item.vol.Root()));
    at += n;
  }
  // Folders that are no mount points stand as substituted drives (flag 0x20),
  // which the list leaves out; V: cannot even be read.
  EXPECT_EQ(listed, std::set<std::u16string>{});

  NqdVolParm volume;
  const TPCString root(u"U:\\");
  ASSERT_EQ(volume.vol.Set(&root), 0);
  client->d.Message("VGet"_fc, Wire(volume));
  frames = client->Until("VInf"_fc);
  ASSERT_EQ(Shapes(frames), std::vector<std::string>{"VInf"});
  const NqdVolInfo info = FromWire<NqdVolInfo>(frames.back().body);
  // An ASSERT, because the stored records further down are built from this answer and would mean
  // nothing if it had failed.
  ASSERT_EQ(info.result, 0);
  EXPECT_EQ(Text(info.v.m_name), u"You");
  EXPECT_EQ(info.v.m_serial, 0x2000u);
  EXPECT_EQ(info.v.m_locked, 1u);

  // A folder's information carries its result in word 0; a refused one only that.
  for (const auto& [folder, result] : {std::pair{u"T:\\open", 0}, std::pair{u"T:\\hidden", -1017}}) {
    const std::u16string path(folder);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    client->Folder(path);
    client->d.Message("DGet"_fc, Wire(NqdVolFolderParm()));
    // Until would read on past this frame in search of a message, so the single reply is read
    // directly.
    const std::optional<Frame> reply = client->d.ReadReply();  // no message follows
    ASSERT_TRUE(reply);
    ASSERT_EQ(Shape(*reply), "data");
    const hostio::VPcFsNodeInfo node = FromWire<hostio::VPcFsNodeInfo>(reply->body);
    EXPECT_EQ(int32_t(node.m_word0), result);
    EXPECT_EQ(Text(node.m_name), result ? u"" : path.substr(3));  // after "T:\\"
  }

  // The stored record as the server builds it, then changed as each case says.
  struct Case {
    const char* what;
    std::function<void(PcFsVolData*)> change;
    int32_t result;
    std::u16string found;
  };
  // Each change touches one field of an otherwise exact record. A different label or a different
  // serial alone still finds U:, while a different size finds nothing and leaves the root empty.
  const Case cases[] = {
      {"the same volume", [](PcFsVolData*) {}, 0, u"U:\\"},
      {"label changed: pass 1", [](PcFsVolData* d) { d->m_name = u"Relabelled"; }, 0, u"U:\\"},
      {"serial changed: pass 2", [](PcFsVolData* d) { d->m_block[4] += 1; }, 0, u"U:\\"},
      {"size changed: no match", [](PcFsVolData* d) { d->m_block[0] += 1; }, -1102, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcFsVolData stored;
    // The 64-bit size is split into a low and a high word: 0x100000005 bytes would give 5 here and
    // 1 in the next word.
    stored.m_block[0] = uint32_t(info.v.m_totalBytes);
    stored.m_block[1] = uint32_t(info.v.m_totalBytes >> 32);
    stored.m_block[2] = info.v.m_clusterSize;
    stored.m_block[3] = info.v.m_volFlags;
    stored.m_block[4] = info.v.m_serial;
    stored.m_name = info.v.m_name;
    stored.m_vol = info.vol;
    c.change(&stored);
    client->d.Message("VDat"_fc, Wire(stored));
    frames = client->Until("VItm"_fc);
    ASSERT_EQ(Shapes(frames), std::vector<std::string>{"VItm"});
    const NqdVolItem item = FromWire<NqdVolItem>(frames.back().body);
    EXPECT_EQ(item.result, c.result);
    EXPECT_EQ(Text(item.vol.Root()), c.found);
  }

  // The client's registry holds no product id: an empty text, then the end.
  client->d.Message("GWnC"_fc);
  frames = client->UntilEnd();
  ASSERT_EQ(Shapes(frames), (std::vector<std::string>{"data", "exit 0"}));
  TPCString id;
  // The import must use the whole body, which shows that nothing trails the text.
  EXPECT_EQ(id.NetImport(frames[0].body.data(), int(frames[0].body.size())), int(frames[0].body.size()));
  EXPECT_TRUE(id.IsEmpty());
}

// A one-shot call names its request in word 0 of the command body ('GWnC' as
// 43 6E 57 47): answered at once; a request that needs a body ends with 511.
TEST_F(HandlerTest, VolumeAccessTakesAOneShotRequestFromTheCommandBody) {
  auto client = Start(0);
  // The selector and 36 zero bytes make a 40-byte command body. No message is sent, so the answer
  // and the exit record both come from the command alone.
  client->d.Command("VAcc"_fc, std::string("\x43\x6E\x57\x47", 4) + std::string(36, '\0'));
  std::vector<Frame> frames = client->UntilEnd();
  ASSERT_EQ(Shapes(frames), (std::vector<std::string>{"data", "exit 0"}));
  TPCString id;
  EXPECT_EQ(id.NetImport(frames[0].body.data(), int(frames[0].body.size())), int(frames[0].body.size()));
  client = Start(0);
  client->d.Command("VAcc"_fc, std::string("teGV") + std::string(36, '\0'));  // 'VGet'
  EXPECT_EQ(Shapes(client->UntilEnd()), (std::vector<std::string>{"exit 511"}));
}

// ---- Delete --------------------------------------------------------------------

TEST_F(HandlerTest, DeleteChecksAndDeletesItemByItem) {
  Dir("t/del");
  Dir("t/del/empty");
  Dir("t/del/full");
  for (const char* n : {"readonly", "plain", "secret", "other", "full/inside"})
    File(std::string("t/del/") + n);
  // The check refuses a file without write permission, yet the last case deletes this same file
  // with result 0: the check and the delete apply different rules.
  chmod(Path("t/del/readonly").c_str(), 0444);
  Private({"T:\\del\\secret"});
  struct Case {
    uint32_t message, answer;
    const char16_t* name;
    int32_t result;
    bool remains;
  };
  // The order matters. "plain" and "readonly" are checked while they exist and are deleted by
  // later cases; the remains column is compared straight after each message.
  const Case cases[] = {
      {"DeCK"_fc, "DeCR"_fc, u"readonly", -1017, true},
      {"DeCK"_fc, "DeCR"_fc, u"plain", 0, true},
      {"DeCK"_fc, "DeCR"_fc, u"missing", -1101, false},
      {"DeCK"_fc, "DeCR"_fc, u"secret", -1017, true},  // refused by the list
      {"DeQD"_fc, "DeDR"_fc, u"empty", 0, false},
      {"DeQD"_fc, "DeDR"_fc, u"full", -1119, true},  // not empty
      {"DeQD"_fc, "DeDR"_fc, u"secret", -1017, true},
      {"DeDN"_fc, "DeDN"_fc, u"plain", 0, false},
      {"DeQD"_fc, "DeDR"_fc, u"readonly", 0, false},
  };
  auto client = Start(0);
  client->d.Command("Delt"_fc);
  client->Folder(u"T:\\del");
  bool first = true;
  for (const Case& c : cases) {
    const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    SCOPED_TRACE(Sel(c.message) + " " + name);
    VPcFsFileData item;
    item.m_name = c.name;
    client->d.Message(c.message, Wire(item));
    const std::vector<Frame> frames = client->Until(c.answer);
    // Only the first answer brings the folder.
    using Seq = std::vector<std::string>;
    // For the first case this gives StDr, data, DeCR, and for the second just DeCR.
    const Seq expected = first ? Seq{"StDr", "data", Sel(c.answer)} : Seq{Sel(c.answer)};
    EXPECT_EQ(Shapes(frames), expected);
    if (first && frames.size() == 3) {
      EXPECT_EQ(Text(FromWire<TPCFolderLoc>(frames[1].body).Path()), u"T:\\del");
    }
    first = false;
    const VPcFsFileData answer = FromWire<VPcFsFileData>(frames.back().body);
    EXPECT_EQ(int32_t(answer.m_block[VPcFsFileData::kResult]), c.result)
        << ::testing::PrintToString(client->d.logs);
    EXPECT_EQ(Text(answer.m_name), c.name);
    EXPECT_FALSE(answer.m_parFolder.IsValid());
    EXPECT_EQ(Exists("t/del/" + name), c.remains);
  }
  EXPECT_TRUE(Exists("t/del/full/inside"));
  // No stop message of its own: the server aborts it.
  client->d.Send(kPtAbort, 0);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"ack"});
}

// Read-only mode from the client's own settings, parameter 1 being 0: the
// command ends before it reads a message, and the queued one changes nothing.
TEST_F(HandlerTest, DeleteInReadOnlyModeEndsAtOnce) {
  Dir("t/del");
  File("t/del/plain");
  const std::string settings = base_ + "/client.conf";
  std::ofstream(settings) << "read-only = yes\n";
  auto client = Start(0, settings);
  client->d.Command("Delt"_fc);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit -1103"});
  client->Folder(u"T:\\del");
  VPcFsFileData item;
  item.m_name = u"plain";
  client->d.Message("DeQD"_fc, Wire(item));
  // The next command still runs: the stray frames were skipped while idle.
  client->d.Command("Tmng"_fc);
  client->d.Message("NGTg"_fc);
  EXPECT_EQ(Shapes(client->Until("NTmg"_fc)), std::vector<std::string>{"NTmg"});
  // The pipe keeps its order, so the 'NTmg' answer proves that the earlier delete frames were
  // already read. Without that reply the file might exist merely because courier had not reached
  // them yet.
  EXPECT_TRUE(Exists("t/del/plain"));
}

// ---- Folder operations -------------------------------------------------------------

TEST_F(HandlerTest, FolderOperationsEndWithTheirResult) {
  Dir("t/ops");
  Dir("t/ops/taken");
  Dir("t/ops/old");
  Dir("t/ops/clear");
  Dir("t/ops/clear/private");
  for (const char* n : {"a", "private/keep", "z"}) File(std::string("t/ops/clear/") + n);
  Private({"T:\\ops\\clear\\private", "T:\\ops\\secret"});
  struct Case {
    const char* what;
    const char16_t* folder;  // null: none sent
    uint32_t message;
    const char16_t* name;
    int32_t result;
    std::vector<const char*> present, absent;
  };
  // Later cases build on earlier ones: the rename of old to new supplies the folder that the next
  // case tries to rename. The relabelled root leaves no trace among the files, so its lists are
  // empty and 'VGet' checks it after the loop.
  const Case cases[] = {
      {"before any folder", nullptr, "DeND"_fc, u"made", -1101, {}, {"t/ops/made", "t/made"}},
      {"a taken name gets -1", u"T:\\ops", "DeND"_fc, u"taken", 0, {"t/ops/taken", "t/ops/taken-1"}, {}},
      {"an erase stops at a private path", u"T:\\ops\\clear", "DrCl"_fc, u"", -1017,
       {"t/ops/clear/private/keep"}, {}},
      {"a rename", u"T:\\ops\\old", "DeNN"_fc, u"new", 0, {"t/ops/new"}, {"t/ops/old"}},
      {"a rename onto a private path", u"T:\\ops\\new", "DeNN"_fc, u"secret", -1017, {"t/ops/new"},
       {"t/ops/secret"}},
      {"a root is relabelled", u"U:", "DeNN"_fc, u"Relabelled", 0, {}, {}},
  };
  auto client = Start(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A 'DrOp' command handles one message and then ends with an exit record, so each case starts
    // a new command on the same child.
    client->d.Command("DrOp"_fc);
    if (c.folder) client->Folder(c.folder);
    NqdFileData record;
    record.name = c.name;
    client->d.Message(c.message, Wire(record));
    EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit " + std::to_string(c.result)});
    for (const char* p : c.present) EXPECT_TRUE(Exists(p)) << p;
    for (const char* p : c.absent) EXPECT_FALSE(Exists(p)) << p;
  }
  client->d.Command("VAcc"_fc);
  NqdVolParm volume;
  const TPCString root(u"U:\\");
  ASSERT_EQ(volume.vol.Set(&root), 0);
  client->d.Message("VGet"_fc, Wire(volume));
  const std::vector<Frame> frames = client->Until("VInf"_fc);
  ASSERT_EQ(Shapes(frames), std::vector<std::string>{"VInf"});
  EXPECT_EQ(Text(FromWire<NqdVolInfo>(frames.back().body).v.m_vname), u"Relabelled");
}

// ---- The daemon's secret files --------------------------------------------------

// The client daemon's key and pins in the state folder, with no privacy list,
// reached through S: (the state folder) and W: (the folder above it): a scan
// leaves them out, a delete check or a delete is refused, and so is a rename of
// the folder holding them; the file beside them is listed and deleted.
TEST_F(HandlerTest, TheDaemonsSecretFilesAreAlwaysPrivate) {
  // Adds W: to the table SetUp wrote. The drives are not cleared, so S: stays mapped and the same
  // files can be reached by two paths.
  WinSetStateFolder(state_);
  WinDrive above;
  above.root = u"W:";
  above.folder = base_;
  ASSERT_TRUE(WinMapDrive(above));
  WinSetStateFolder("");
  for (const char* n : {"identity.pem", "pins", "other", "spare"}) File(std::string("state/") + n);
  for (const char16_t* folder : {u"S:", u"W:\\state"}) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(folder)));
    auto client = Start(0);
    client->d.Command("Scan"_fc);
    client->Folder(folder);
    client->d.Message("DScn"_fc, Wire(ScanRequest()));
    const std::vector<Frame> frames = client->Until("DScn"_fc);
    std::set<std::u16string> listed;
    for (const ScanEntry& e : Entries(frames)) listed.insert(e.name);
    // A set counts a name as 0 or 1, so 2 means that both are present. The "windows" folder comes
    // from SetUp.
    EXPECT_EQ(listed.count(u"other") + listed.count(u"windows"), 2u);
    EXPECT_EQ(listed.count(u"identity.pem") + listed.count(u"pins"), 0u);
    EXPECT_EQ(int32_t(FromWire<PcFsVolDirScan>(frames.back().body).m_block[0]), 0);
    client->d.Message("SnSp"_fc);
    EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 0"});
  }

  struct Case {
    uint32_t message, answer;
    const char16_t* name;
    int32_t result;
  };
  // "spare" is the control: it lies in the same folder and goes through the same 'DeDN' message,
  // so its success shows that the refusals concern the two files and not the folder.
  const Case cases[] = {
      {"DeCK"_fc, "DeCR"_fc, u"identity.pem", -1017}, {"DeCK"_fc, "DeCR"_fc, u"pins", -1017},
      {"DeDN"_fc, "DeDN"_fc, u"identity.pem", -1017}, {"DeDN"_fc, "DeDN"_fc, u"pins", -1017},
      {"DeQD"_fc, "DeDR"_fc, u"pins", -1017},         {"DeDN"_fc, "DeDN"_fc, u"spare", 0},
  };
  auto client = Start(0);
  client->d.Command("Delt"_fc);
  client->Folder(u"W:\\state");
  for (const Case& c : cases) {
    SCOPED_TRACE(Sel(c.message) + " " + ::testing::PrintToString(std::u16string(c.name)));
    VPcFsFileData item;
    item.m_name = c.name;
    client->d.Message(c.message, Wire(item));
    const std::vector<Frame> frames = client->Until(c.answer);
    EXPECT_EQ(int32_t(FromWire<VPcFsFileData>(frames.back().body).m_block[VPcFsFileData::kResult]), c.result);
  }
  client->d.Send(kPtAbort, 0);
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"ack"});
  EXPECT_TRUE(Exists("state/identity.pem") && Exists("state/pins"));
  EXPECT_FALSE(Exists("state/spare"));

  client->d.Command("DrOp"_fc);
  client->Folder(u"W:\\state");
  NqdFileData record;
  // A successful rename would turn the state folder into "moved" directly below the test's folder,
  // which is where the last check looks.
  record.name = u"moved";
  client->d.Message("DeNN"_fc, Wire(record));
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit -1017"});
  EXPECT_TRUE(Exists("state/pins"));
  EXPECT_FALSE(Exists("moved"));
}

// ---- Timing ------------------------------------------------------------------------

TEST_F(HandlerTest, TimingTransmitsInFramesOf32K) {
  struct Case {
    uint32_t message;
    uint32_t bytes;
    std::vector<size_t> frames;
  };
  // 100000 bytes are three full frames, 3 x 32768 = 98304, and a rest of 1696. A request for 0
  // bytes sends no data frame, just the closing 'NTmg'.
  const Case cases[] = {
      {"NGTg"_fc, 0, {}},  // before any test
      {"NTXP"_fc, 100000, {32768, 32768, 32768, 1696}},
      {"NTXP"_fc, 0, {}},
  };
  auto client = Start(0);
  client->d.Command("Tmng"_fc);
  for (const Case& c : cases) {
    SCOPED_TRACE(Sel(c.message) + " " + std::to_string(c.bytes));
    client->d.Message(c.message, Words({c.bytes}));
    const std::vector<Frame> frames = client->Until("NTmg"_fc);
    ASSERT_FALSE(frames.empty());
    std::vector<size_t> sizes;
    // Stops before the last frame, which is the 'NTmg' answer and not test data.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, kPtStreamData);
      EXPECT_EQ(frames[i].body.find_first_not_of('\0'), std::string::npos);
      sizes.push_back(frames[i].body.size());
    }
    EXPECT_EQ(sizes, c.frames);
    const std::string& t = frames.back().body;
    ASSERT_EQ(t.size(), 16u);
    // Word 0 is compared just for the query made before any test, where it must be 0; after a
    // transmit test its value is left open.
    if (c.message == "NGTg"_fc) {
      EXPECT_EQ(GetLE(t.data()), 0u);
    }
    EXPECT_EQ(GetLE(t.data() + 4), c.bytes);
    EXPECT_EQ(GetLE(t.data() + 8), 32768u);
    EXPECT_EQ(GetLE(t.data() + 12), 0u);
  }

  // A receive test ends at the message after its bytes, which it consumes.
  client->d.Message("NRXP"_fc, Words({65536}));
  // Two frames of 32768 bytes make up the 65536 announced. The 'NGTg' that follows serves as the
  // end mark, so one 'NTmg' comes back and not two.
  for (int i = 0; i < 2; ++i) client->d.Send(kPtStreamData, 0, std::string(32768, 'r'));
  client->d.Message("NGTg"_fc);
  std::vector<Frame> frames = client->Until("NTmg"_fc);
  ASSERT_EQ(Shapes(frames), std::vector<std::string>{"NTmg"});
  EXPECT_EQ(GetLE(frames.back().body.data() + 4), 65536u);
  // Stream data outside a receive test ends the command.
  client->d.Send(kPtStreamData, 0, "stray");
  EXPECT_EQ(Shapes(client->UntilEnd()), std::vector<std::string>{"exit 523"});
  // The log line has to arrive before the exit record, because UntilEnd stops reading there and
  // ReadReply stores just what it passes on the way. The 5 is the length of "stray".
  EXPECT_NE(std::find(client->d.logs.begin(), client->d.logs.end(),
                      "cntCmdTiming: unexpected stream data, 5 bytes\n"),
            client->d.logs.end());
}

}  // namespace
