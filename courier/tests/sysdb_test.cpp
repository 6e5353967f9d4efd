// Registry hives and Windows 2000 system databases through a real courier
// child: S: is its state folder (Windows folder S:\windows, temporary folder
// S:\windows\TEMP), C: is a further drive,
// T: the users' profiles and the database files. The child runs from a link
// in the test's folder, where a test puts the stand-in database libraries and
// a user list of the tests' own when it wants them found. An offline database
// restore is finished by a real steward child over the same state folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::string gCourierBin;  // the link the child runs from
}  // namespace
#define COURIER_BIN gCourierBin.c_str()
#include "courier/tests/pipedriver.h"
#include "courier/tests/wire.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/regrecords.h"
#include "steward/tests/stewardrun.h"
#include "windisk/nqdrec.h"
#include "windows/winreg.h"

using namespace courier_test;
using hostio::RegFData;
using hostio::RegFileInfo;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAtNextBoot = 0x1000000;
// Database kinds of 'W2Db'.
constexpr uint32_t kActiveDirectory = 1, kComRegistration = 4;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TPCFolderLoc FolderAt(const char16_t* path) {
  TPCFolderLoc f;
  const TPCString p(path);
  f.SetPath(&p);
  return f;
}
TPCFileLoc FileAt(const std::u16string& path) {
  TPCFileLoc f;
  const TPCString p(path.c_str());
  f.SetPath(&p);
  return f;
}

std::string Shape(const Frame& f) {
  switch (f.kind) {
    case kPtMessage: return Sel(f.selector);
    case kPtStreamData: return "data " + std::to_string(f.body.size());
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

std::string Le32(uint32_t v) { return Words({v}); }

// A hive file of the stand-in's form: one key whose value "Mark" is text.
std::string HiveBytes(const std::u16string& mark) {
  std::string s = "KHIV" + Le32(1) + std::string(8, '\0') + Le32(1);
  auto text = [&s](const std::u16string& t) {
    s.push_back(char(t.size()));
    s.push_back(char(t.size() >> 8));
    for (char16_t c : t) s.push_back(char(c)), s.push_back(char(c >> 8));
  };
  text(u"Mark");
  s += Le32(REG_SZ) + Le32(uint32_t(mark.size() + 1) * 2);
  for (char16_t c : mark + u'\0') s.push_back(char(c)), s.push_back(char(c >> 8));
  return s + Le32(0);
}

std::string Sid(const char* user) {
  const passwd* pw = getpwnam(user);
  return pw ? "S-1-22-1-" + std::to_string(pw->pw_uid) : "";
}

// One courier child and the pipe to it.
class Client {
 public:
  explicit Client(const std::string& state) { started_ = d.StartChild({state}) && d.Start(); }
  bool started() const { return started_; }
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
  // Sends a message and answers the record of the reply selector.
  template <class R>
  R Ask(uint32_t selector, const std::string& body, uint32_t reply) {
    d.Message(selector, body);
    const std::vector<Frame> frames = Until(reply);
    EXPECT_EQ(Shapes(frames), std::vector<std::string>{Sel(reply)}) << ::testing::PrintToString(d.logs);
    return frames.empty() ? R() : FromWire<R>(frames.back().body);
  }
  // The command's end after a last message.
  std::string End(uint32_t selector, const std::string& body = "") {
    d.Message(selector, body);
    const std::vector<Frame> frames = UntilEnd();
    return frames.empty() ? "none" : Shape(frames.back());
  }

  PipeDriver d;

 private:
  bool started_ = false;
};

class SysDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    ASSERT_FALSE(base_.empty());
    for (const char* d : {"state", "state/windows", "state/windows/TEMP", "c", "t"}) Dir(d);
    state_ = base_ + "/state";
    WinSetStateFolder(state_);
    WinDrivesClear();
    const std::pair<const char16_t*, const char*> drives[] = {{u"S:", "state"}, {u"C:", "c"}, {u"T:", "t"}};
    for (const auto& [root, folder] : drives) {
      WinDrive d;
      d.root = root;
      d.folder = base_ + "/" + folder;
      ASSERT_TRUE(WinMapDrive(d));
    }
    // The machine's hives, one user's profile and the value a restore changes.
    WinRegistryReload();
    const std::u16string list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
    for (const auto& [name, file] : {std::pair{u"\\REGISTRY\\MACHINE\\SOFTWARE", u"software"},
                                     std::pair{u"\\REGISTRY\\MACHINE\\SYSTEM", u"system"},
                                     std::pair{u"\\REGISTRY\\USER\\.DEFAULT", u"default"}}) {
      const std::u16string data =
          std::u16string(u"\\Device\\HarddiskVolume1\\WINDOWS\\System32\\config\\") + file;
      SetText(list.c_str(), name, data);
    }
    SetText(u"HARDWARE", u"Kind", u"no hive file");
    SetText(u"SOFTWARE", u"Mark", u"old");
    const std::u16string profiles = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
    const std::string root = Sid("root");
    SetText((profiles + std::u16string(root.begin(), root.end())).c_str(), u"ProfileImagePath",
            u"T:\\profiles\\root");
    WinSetStateFolder("");
    setenv("KESTRUM_FAKEDB_SETUP", Path("fakedb.txt").c_str(), 1);
    setenv("KESTRUM_FAKEDB_CALLS", Path("fakedb.log").c_str(), 1);
    setenv("KESTRUM_FAKE_USERS", "root,daemon", 1);
    Dir("prog");
    gCourierBin = Path("prog/courier");
    if (link(COURIER_REAL_BIN, gCourierBin.c_str()) != 0)
      fs::copy_file(COURIER_REAL_BIN, gCourierBin);
    fs::permissions(gCourierBin, fs::perms::owner_all, fs::perm_options::add);
  }
  void TearDown() override {
    for (const char* v : {"KESTRUM_FAKEDB_SETUP", "KESTRUM_FAKEDB_CALLS", "KESTRUM_FAKE_USERS"}) unsetenv(v);
  }

  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& text) {
    const DWORD size = DWORD(text.size() + 1) * 2;
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(), size), 0);
  }
  std::string Path(const std::string& rel) const { return base_ + "/" + rel; }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Path(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) const { return ReadBytes(Path(rel)); }
  bool Exists(const std::string& rel) const { return PathExists(Path(rel)); }
  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Path(rel))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The value "Mark" of HKEY_LOCAL_MACHINE\SOFTWARE as the client's registry store holds it.
  std::u16string StoredMark() {
    WinSetStateFolder(state_);
    WinRegistryReload();
    HKEY key = nullptr;
    std::u16string out = u"(none)";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key) == 0) {
      char16_t data[64] = {};
      DWORD type = 0, size = sizeof data;
      if (RegQueryValueExW(key, u"Mark", nullptr, &type, reinterpret_cast<uint8_t*>(data), &size) == 0)
        out = data;
      RegCloseKey(key);
    }
    WinSetStateFolder("");
    return out;
  }
  // Every file below the client's drives and the registry store, with its bytes.
  std::string TreeDigest() const {
    std::ostringstream out;
    for (const char* top : {"c", "t", "state/windows"})
      for (const auto& e : fs::recursive_directory_iterator(Path(top))) {
        out << e.path().string();
        if (e.is_regular_file()) out << " " << std::hash<std::string>()(Read(fs::relative(e.path(), base_)));
        out << "\n";
      }
    out << std::hash<std::string>()(Read("state/registry"));
    return out.str();
  }
  // A started courier; libraries: the stand-in database libraries and user
  // list lie beside it.
  std::unique_ptr<Client> Start(uint32_t readOnly, bool libraries = true) {
    const std::pair<const char*, const char*> fakes[] = {{FAKE_USERS_DIR, "libnetapi32.so"},
                                                         {FAKE_DB_DIR, "libntdsbcli.so"},
                                                         {FAKE_DB_DIR, "libcertadm.so"},
                                                         {FAKE_DB_DIR, "libole32.so"}};
    for (const auto& [folder, name] : fakes) {
      const std::string there = Path("prog/") + name;
      unlink(there.c_str());
      if (libraries) {
        EXPECT_EQ(symlink((std::string(folder) + "/" + name).c_str(), there.c_str()), 0);
      }
    }
    auto c = std::make_unique<Client>(state_);
    EXPECT_TRUE(c->started());
    c->d.Send(kPtParams, 0, Words({readOnly, 0}));
    return c;
  }

  // One database file as 'WWrt' sends it.
  struct DbFile {
    std::u16string path;  // as the backup recorded it
    uint32_t fileKind;
    std::string bytes;
    uint64_t size;
  };
  // One 'WWrt' of kind to the system at root whose Windows folder is
  // S:\windows: each file sent whole, then 'W2Cm' 0, which must answer 0. The
  // files' 'WDRe' answers.
  std::vector<hostio::Win2DbFData> WriteDatabase(uint32_t kind, const char16_t* root, const std::vector<DbFile>& files);

  // The helper service run over this client's state, in the test's folder.
  StewardPlace Helper() const { return {base_, state_, Path("fakedb.log")}; }

  TempFolder tmp_;
  std::string base_, state_;
};

// ---- Hive fetch -----------------------------------------------------------------

struct HiveEntry {
  uint32_t kind;
  std::u16string subkey, file;
  bool operator==(const HiveEntry&) const = default;
};
void PrintTo(const HiveEntry& e, std::ostream* os) {
  *os << "{" << e.kind << ", " << Narrow(e.subkey) << ", " << Narrow(e.file) << "}";
}

// The machine's hives with a hive file (HARDWARE has none), then the users'
// hives and class hives of the users with a profile, then ".DEFAULT"; without
// a user list the failed enumeration is answered and ends the walk.
TEST_F(SysDbTest, HiveEnumerationOrder) {
  const std::u16string root = [] {
    const std::string s = Sid("root");
    return std::u16string(s.begin(), s.end());
  }();
  const std::vector<HiveEntry> machine = {
      {2, u"SOFTWARE", u"S:\\windows\\system32\\config\\software"},
      {2, u"SYSTEM", u"S:\\windows\\system32\\config\\system"},
  };
  struct Case {
    const char* what;
    bool users;
    std::vector<HiveEntry> more;
    bool failedUsers;
  } cases[] = {
      {"with users", true,
       {{0, root, u"T:\\profiles\\root\\NTUser.Dat"},
        {1, root + u"_Classes",
         u"T:\\profiles\\root\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.Dat"},
        {0, u".DEFAULT", u"S:\\windows\\system32\\config\\default"}},
       false},
      {"no user list", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Start(0, c.users);
    client->d.Command("RFet"_fc);
    const auto os = client->Ask<NqdRegOSInfo>("RGoi"_fc, "", "ROsi"_fc);
    EXPECT_EQ(os.osNT, 1u);
    EXPECT_EQ(Text(os.winFolder.Path()), u"S:\\windows");
    EXPECT_TRUE(Text(os.restoreToFolder.Path()).empty());
    std::vector<HiveEntry> got;
    RegFileInfo info;
    for (int i = 0; i < 10; ++i) {
      info = client->Ask<RegFileInfo>("REnu"_fc, "", "ROsi"_fc);
      if (info.m_result != 0) break;
      got.push_back({info.m_hiveKind, Text(info.m_aSubkey), Text(info.m_aOrigFileLoc.Path())});
    }
    std::vector<HiveEntry> want = machine;
    want.insert(want.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(got, want);
    if (c.failedUsers) {
      EXPECT_NE(info.m_result, 0);
      EXPECT_NE(info.m_result, -1024);
    } else {
      EXPECT_EQ(info.m_result, -1024);
    }
    EXPECT_EQ(client->Ask<RegFileInfo>("REnu"_fc, "", "ROsi"_fc).m_result, -1024);
    EXPECT_EQ(client->End("RgSp"_fc), "exit 0");
  }
}

// A hive is saved, streamed in pieces and its saved file removed; a hive file
// over 2 GB (a user not logged on: the file itself is copied) answers -1 and
// sends no data.
TEST_F(SysDbTest, HiveFetchStreamsTheSavedHive) {
  const std::string daemon = Sid("daemon");
  Dir("t/big");
  {
    const int fd = open(Path("t/big/NTUser.Dat").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0);  // 3 GB, sparse
    close(fd);
  }
  struct Case {
    const char* what;
    uint32_t kind;
    std::u16string subkey, file;
    int32_t result;
  } cases[] = {
      {"machine hive", 2, u"SOFTWARE", u"S:\\windows\\system32\\config\\software", 0},
      {"3 GB user hive", 0, std::u16string(daemon.begin(), daemon.end()), u"T:\\big\\NTUser.Dat", -1},
  };
  auto client = Start(0);
  client->d.Command("RFet"_fc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegFData item;
    item.m_hiveKind = c.kind;
    item.m_aSubkey = TPCString(c.subkey.c_str());
    item.m_aOrigFileloc = FileAt(c.file);
    client->d.Message("RDat"_fc, Wire(item));
    std::vector<Frame> frames = client->Until("RgEd"_fc);
    ASSERT_GE(frames.size(), 2u) << ::testing::PrintToString(Shapes(frames));
    const NqdRegBegin begin = FromWire<NqdRegBegin>(frames.front().body);
    const RegFData end = FromWire<RegFData>(frames.back().body);
    EXPECT_EQ(Shape(frames.front()), "RgBg");
    EXPECT_EQ(begin.fd.m_result, c.result);
    EXPECT_EQ(end.m_result, c.result);
    std::string bytes;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, uint32_t(kPtStreamData));
      EXPECT_LE(frames[i].body.size(), 32768u);
      bytes += frames[i].body;
    }
    if (c.result == 0) {
      EXPECT_EQ(bytes.substr(0, 4), "KHIV");
      EXPECT_EQ(begin.i.m_size, bytes.size());
      EXPECT_EQ(begin.fd.m_size, bytes.size());
      EXPECT_EQ(end.m_reserved, bytes.size());
      EXPECT_EQ(begin.i.m_hiveKind, c.kind);
      EXPECT_EQ(Text(begin.i.m_aSubkey), c.subkey);
    } else {
      EXPECT_TRUE(bytes.empty());
    }
    client->Ask<NqdRegOSInfo>("RGoi"_fc, "", "ROsi"_fc);  // after the 'RgEd' the saved file goes
    EXPECT_EQ(Names("state/windows/TEMP"), std::vector<std::string>{});
  }
  EXPECT_EQ(client->End("RgSp"_fc), "exit 0");
}

// ---- Hive restore ---------------------------------------------------------------

// Sends one hive of 'RWrt': begin, header at offset, the bytes, close with size.
RegFData RestoreHive(Client* client, const std::string& bytes, uint32_t size, uint32_t offset = 0) {
  NqdRegBegin begin;
  begin.fd.m_hiveKind = 2;
  begin.fd.m_aSubkey = TPCString(u"SOFTWARE");
  begin.fd.m_aOrigFileloc = FileAt(u"S:\\windows\\system32\\config\\software");
  begin.fd.m_size = size;
  client->d.Message("RRtv"_fc, Wire(begin));
  RegFData item = begin.fd;
  item.m_reserved = offset;
  client->d.Message("RDDa"_fc, Wire(item));
  if (offset) return FromWire<RegFData>(client->Until("RDRe"_fc).back().body);
  if (!bytes.empty()) client->d.Send(kPtStreamData, 0, bytes);
  item.m_reserved = uint32_t(bytes.size());
  client->d.Message("RDCl"_fc, Wire(item));
  const std::vector<Frame> frames = client->Until("RDRe"_fc);
  EXPECT_EQ(Shapes(frames), std::vector<std::string>{"RDRe"}) << ::testing::PrintToString(client->d.logs);
  return FromWire<RegFData>(frames.back().body);
}

// A whole hive is swapped in at the next boot (the running one kept in OLDREG,
// the marker set, the saved file kept for the swap, the registry unchanged);
// a short file answers status 8 and a header past the bytes status 4, both
// leaving the hive and no file behind.
TEST_F(SysDbTest, HiveRestore) {
  const std::string hive = HiveBytes(u"new");
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t size, offset;
    uint32_t flags;
    std::vector<std::string> temp;
    bool swapped;
  } cases[] = {
      {"short file", hive.substr(0, 20), uint32_t(hive.size()), 0, 8, {}, false},
      {"header past the bytes", "", uint32_t(hive.size()), 100, 4, {}, false},
      {"whole hive", hive, uint32_t(hive.size()), 0, kAtNextBoot, {"REG00000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Start(0);
    client->d.Command("RWrt"_fc);
    NqdRegOSInfo os;
    os.osNT = 1;
    os.winFolder = FolderAt(u"S:\\windows");
    os.restoreToFolder = FolderAt(u"S:\\");
    client->d.Message("RSoi"_fc, Wire(os));
    const RegFData answer = RestoreHive(client.get(), c.bytes, c.size, c.offset);
    EXPECT_EQ(answer.m_result, 0);
    EXPECT_EQ(answer.m_flags, c.flags);
    EXPECT_EQ(client->End("RgSp"_fc), "exit 0");
    client->d.Send(kPtStop, 0);
    EXPECT_EQ(client->d.Wait(), 0);
    EXPECT_EQ(Names("state/windows/TEMP"), c.temp);
    EXPECT_EQ(Exists("state/windows/KstRgRst.ini"), c.swapped);
    EXPECT_EQ(Exists("state/windows/system32/config/OLDREG/software"), c.swapped);
    if (c.swapped) {
      EXPECT_EQ(Read("state/windows/TEMP/REG00000"), hive);
    }
    EXPECT_EQ(StoredMark(), u"old");  // a swap waits for the next boot
  }
}

// ---- Read-only mode ---------------------------------------------------------------

// In read-only mode each message that would change the client ends the
// restore command with -1103 and nothing changes; the others pass.
TEST_F(SysDbTest, ReadOnlyRestoresChangeNothing) {
  File("state/windows/KstRgRst.ini", "");
  NqdRegOSInfo regOs;
  regOs.osNT = 1;
  regOs.winFolder = FolderAt(u"S:\\windows");
  regOs.restoreToFolder = FolderAt(u"S:\\");
  NqdRegBegin hive;
  hive.fd.m_hiveKind = 2;
  hive.fd.m_aSubkey = TPCString(u"SOFTWARE");
  hive.fd.m_aOrigFileloc = FileAt(u"S:\\windows\\system32\\config\\software");
  NqdWin2DbOSInfo dbOs;
  dbOs.osNT = 1;
  dbOs.winFolder = regOs.winFolder;
  dbOs.restoreToFolder = regOs.restoreToFolder;
  NqdWin2DbBegin file;
  file.fd.m_fileKind = 5;
  file.fd.m_filePath = TPCString(u"S:\\windows\\KstRegDb.dat");
  struct Case {
    uint32_t command;
    std::vector<std::pair<uint32_t, std::string>> before;  // messages that pass
    uint32_t last;
    std::string body;
    std::string end;
  } cases[] = {
      {"RWrt"_fc, {{"RSoi"_fc, Wire(regOs)}}, "RRtv"_fc, Wire(hive), "exit -1103"},
      {"RWrt"_fc, {}, "RDDa"_fc, Wire(hive.fd), "exit -1103"},
      {"RWrt"_fc, {}, "RDCl"_fc, Wire(hive.fd), "exit -1103"},
      {"RWrt"_fc, {{"RSoi"_fc, Wire(regOs)}}, "RgSp"_fc, "", "exit 0"},
      {"WWrt"_fc, {{"W2Db"_fc, Le32(4)}}, "WSoi"_fc, Wire(dbOs), "exit -1103"},
      {"WWrt"_fc, {{"W2Db"_fc, Le32(4)}}, "WRtv"_fc, Wire(file), "exit -1103"},
      {"WWrt"_fc, {}, "WDDa"_fc, Wire(file.fd), "exit -1103"},
      {"WWrt"_fc, {}, "WDCl"_fc, Wire(file.fd), "exit -1103"},
      {"WWrt"_fc, {}, "W2Cm"_fc, Le32(0), "exit -1103"},
      {"WWrt"_fc, {{"W2Db"_fc, Le32(4)}}, "W2Sp"_fc, "", "exit 0"},
  };
  const std::string before = TreeDigest();
  for (const Case& c : cases) {
    SCOPED_TRACE(Sel(c.command) + " " + Sel(c.last));
    auto client = Start(1);
    client->d.Command(c.command);
    for (const auto& [selector, body] : c.before) client->d.Message(selector, body);
    EXPECT_EQ(client->End(c.last, c.body), c.end);
  }
  EXPECT_EQ(TreeDigest(), before);
  EXPECT_EQ(StoredMark(), u"old");
}

// ---- System databases -----------------------------------------------------------

// A database file travels in pieces of at most 32,768 bytes: 40,000 bytes as
// 32,768 + 7,232, 65,536 as two whole pieces.
TEST_F(SysDbTest, DatabaseFetchPieces) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> pieces;
  } cases[] = {
      {"ntds.dit", 40000, {"data 32768", "data 7232"}},
      {"edb.log", 65536, {"data 32768", "data 32768"}},
      {"small.dat", 100, {"data 100"}},
  };
  std::ofstream setup(Path("fakedb.txt"));
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = char(i * 7 + c.size);
    File(std::string("t/db/") + c.name, bytes);
    setup << "names D\\\\PC\\T$\\db\\" << c.name << "\n";
  }
  setup.close();
  auto client = Start(0);
  client->d.Command("WFet"_fc);
  client->d.Message("W2Db"_fc, Le32(1));
  const auto os = client->Ask<NqdWin2DbOSInfo>("WGoi"_fc, "", "WOsi"_fc);
  EXPECT_EQ(os.osNT, 1u);
  EXPECT_EQ(Text(os.winFolder.Path()), u"S:\\windows");
  // The expiry token's hand-off file first, then the database files.
  const auto token = client->Ask<Win2DbFileInfo>("WEnu"_fc, Le32(0), "WOsi"_fc);
  EXPECT_EQ(token.m_result, 0);
  EXPECT_EQ(Text(token.m_filePath), u"S:\\windows\\KstExpTk.dat");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto entry = client->Ask<Win2DbFileInfo>("WEnu"_fc, Le32(uint32_t(i + 1)), "WOsi"_fc);
    ASSERT_EQ(entry.m_result, 0);
    Win2DbFData item;
    item.m_fileKind = entry.m_fileKind;
    item.m_kindChar = entry.m_kindChar;
    item.m_filePath = entry.m_filePath;
    client->d.Message("WFDt"_fc, Wire(item));
    const std::vector<Frame> frames = client->Until("W2Ed"_fc);
    std::vector<std::string> want{"W2Bg"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    want.push_back("W2Ed");
    ASSERT_EQ(Shapes(frames), want) << ::testing::PrintToString(client->d.logs);
    std::string bytes;
    for (size_t f = 1; f + 1 < frames.size(); ++f) bytes += frames[f].body;
    EXPECT_EQ(bytes, Read(std::string("t/db/") + c.name));
    const auto end = FromWire<Win2DbFData>(frames.back().body);
    EXPECT_EQ(end.m_result, 0);
    EXPECT_EQ(end.m_transferred, c.size);
  }
  EXPECT_EQ(client->Ask<Win2DbFileInfo>("WEnu"_fc, Le32(std::size(cases) + 1), "WOsi"_fc).m_result, -1024);
  EXPECT_EQ(client->End("W2Sp"_fc), "exit 0");
}

// 'W2Fl': Windows 2000 (4), with the Active Directory (1) and Certificate
// Services (2) interfaces when their libraries answer; 'W2DL' streams the
// database folders the registry names.
TEST_F(SysDbTest, DatabaseQueries) {
  struct Case {
    bool libraries;
    uint32_t flags;
  } cases[] = {{false, 4}, {true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.libraries);
    auto client = Start(0, c.libraries);
    client->d.Command("WSUt"_fc);
    client->d.Message("W2Fl"_fc);
    const std::vector<Frame> frames = client->UntilEnd();
    ASSERT_EQ(Shapes(frames), (std::vector<std::string>{"W2Fl", "exit 0"}));
    EXPECT_EQ(frames[0].body, Le32(c.flags));
  }
  fs::create_directories(Path("t/ntds"));
  WinSetStateFolder(state_);
  WinRegistryReload();
  SetText(u"SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters", u"DSA Working Directory", u"T:\\ntds");
  WinSetStateFolder("");
  auto client = Start(0);
  client->d.Command("WSUt"_fc);
  client->d.Message("W2DL"_fc);
  const std::vector<Frame> frames = client->UntilEnd();
  ASSERT_EQ(Shapes(frames), (std::vector<std::string>{"data 16", "exit 0"}));
  EXPECT_EQ(frames[0].body, std::string("\0\0T\0:\0\\\0n\0t\0d\0s\0", 16));
  client = Start(0);
  client->d.Command("WSUt"_fc);
  EXPECT_EQ(client->End("WGoi"_fc), "exit 511");
}

// A one-shot call names the query in word 0 of the command body: 'W2Fl' as
// the bytes 6C 46 32 57, then zeros; no message follows.
TEST_F(SysDbTest, AOneShotQueryComesInTheCommandBody) {
  auto client = Start(0, false);
  client->d.Command("WSUt"_fc, std::string("\x6C\x46\x32\x57", 4) + std::string(36, '\0'));
  std::vector<Frame> frames = client->UntilEnd();
  ASSERT_EQ(Shapes(frames), (std::vector<std::string>{"W2Fl", "exit 0"}));
  EXPECT_EQ(frames[0].body, Le32(4));
  client = Start(0);
  client->d.Command("WSUt"_fc, std::string("WGoi") + std::string(36, '\0'));
  EXPECT_EQ(Shapes(client->UntilEnd()), (std::vector<std::string>{"exit 511"}));
}

// Sends one database file of 'WWrt' and answers the 'WDRe'.
Win2DbFData RestoreDbFile(Client* client, const std::u16string& path, const std::string& bytes,
                          uint64_t size, uint32_t fileKind = hostio::kDbComPlus) {
  NqdWin2DbBegin begin;
  begin.fd.m_fileKind = fileKind;
  begin.fd.m_filePath = TPCString(path.c_str());
  begin.fd.m_size = size;
  client->d.Message("WRtv"_fc, Wire(begin));
  client->d.Message("WDDa"_fc, Wire(begin.fd));
  client->d.Send(kPtStreamData, 0, bytes);
  Win2DbFData item = begin.fd;
  item.m_transferred = bytes.size();
  client->d.Message("WDCl"_fc, Wire(item));
  const std::vector<Frame> frames = client->Until("WDRe"_fc);
  EXPECT_EQ(Shapes(frames), std::vector<std::string>{"WDRe"}) << ::testing::PrintToString(client->d.logs);
  return FromWire<Win2DbFData>(frames.back().body);
}

std::vector<Win2DbFData> SysDbTest::WriteDatabase(uint32_t kind, const char16_t* root,
                                                  const std::vector<DbFile>& files) {
  auto client = Start(0);
  client->d.Command("WWrt"_fc);
  client->d.Message("W2Db"_fc, Le32(kind));
  NqdWin2DbOSInfo os;
  os.osNT = 1;
  os.winFolder = FolderAt(u"S:\\windows");
  os.restoreToFolder = FolderAt(root);
  client->d.Message("WSoi"_fc, Wire(os));
  std::vector<Win2DbFData> answers;
  for (const DbFile& f : files) answers.push_back(RestoreDbFile(client.get(), f.path, f.bytes, f.size, f.fileKind));
  client->d.Message("W2Cm"_fc, Le32(0));
  const std::vector<Frame> done = client->Until("W2Cd"_fc);
  EXPECT_EQ(Shapes(done), std::vector<std::string>{"W2Cd"});
  if (!done.empty()) {
    EXPECT_EQ(done.back().body, Le32(0));
  }
  EXPECT_EQ(client->End("W2Sp"_fc), "exit 0");
  return answers;
}

// The COM+ database restored offline: while a hive swap waits for the next
// boot the running system's own restore goes to its work folder too, where
// the helper service's pass takes it (the info file names where it belongs);
// a restore to another system's root goes to that system's work folder. A
// file whose size differs answers -2350 with status 8 and is not kept.
TEST_F(SysDbTest, ComDatabaseRestoreLeavesTheWorkFile) {
  const std::string db = "COM+ REGDB";
  struct Case {
    const char* what;
    bool swapPending;
    const char16_t* root;
    std::string work;  // the work folder below the test's folder
    uint64_t size;
    int32_t result;
    uint32_t flags;
  } cases[] = {
      {"this system, swap pending", true, u"S:\\", "state/windows/ComRegBk", db.size(), 0, 0},
      {"another system", false, u"T:\\", "t/windows/ComRegBk", db.size(), 0, 0},
      {"size differs", false, u"T:\\", "t/windows/ComRegBk", db.size() + 1, -2350, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("t/windows"));
    fs::remove(Path("state/windows/KstRgRst.ini"));
    if (c.swapPending) File("state/windows/KstRgRst.ini", "");
    const std::vector<Win2DbFData> answers =
        WriteDatabase(kComRegistration, c.root, {{u"S:\\windows\\KstRegDb.dat", hostio::kDbComPlus, db, c.size}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].m_result, c.result);
    EXPECT_EQ(answers[0].m_flags, c.flags);
    if (c.result == 0) {
      EXPECT_EQ(Read(c.work + "/KstRegDb.dat"), db);
      EXPECT_EQ(Read(c.work + "/KstComRg.ini"), "[Kestrum]\r\nFile0000=S:\\windows\\KstRegDb.dat\r\n");
    } else {
      EXPECT_FALSE(Exists(c.work + "/KstRegDb.dat"));
    }
    EXPECT_FALSE(Exists("fakedb.log"));  // nothing restored live
  }
}

// ---- An offline restore finished by the helper service ----

const std::string kBox = "Kestrum Helper: ";

// The COM+ database that 'WWrt' leaves while a hive swap waits, taken by a
// real "steward -a" pass over the same client: the catalog restores from the
// work file courier wrote, then the work file (its name is under File0000),
// the info file and the work folder go.
TEST_F(SysDbTest, ComDatabaseRestoreFinishedByTheHelperPass) {
  File("state/windows/KstRgRst.ini", "");
  const std::string db = "COM+ REGDB";
  const std::vector<Win2DbFData> answers =
      WriteDatabase(kComRegistration, u"S:\\",
                    {{u"S:\\windows\\KstRegDb.dat", hostio::kDbComPlus, db, db.size()}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].m_result, 0);
  ASSERT_EQ(Read("state/windows/ComRegBk/KstRegDb.dat"), db);
  ASSERT_TRUE(Exists("state/windows/ComRegBk/KstComRg.ini"));
  ASSERT_FALSE(Exists("fakedb.log"));

  StewardPass(Helper(), "System configuration restored, please reboot the computer.");
  EXPECT_EQ(Read("fakedb.log"), "RestoreREGDB\tS:\\windows\\ComRegBk\\KstRegDb.dat\n");
  EXPECT_EQ(Read("state/messages.log"), kBox + "COM+ Class Registration database was successfully restored\n" +
                                            kBox + "System configuration restored, please reboot the computer.\n");
  EXPECT_FALSE(Exists("state/windows/ComRegBk/KstRegDb.dat"));
  EXPECT_FALSE(Exists("state/windows/ComRegBk/KstComRg.ini"));
  EXPECT_FALSE(Exists("state/windows/ComRegBk"));
  EXPECT_FALSE(Exists("state/windows/KstRgRst.ini"));
}

// An Active Directory restore that 'WWrt' leaves offline, taken by a real
// "steward -a" pass with the directory service offline. Its files go where
// the info file says: the expiry token into the Windows folder, the database
// and logs into their folders (the info file between them holds code page
// 1252 bytes, "\xe9" for U+00E9), and the directory registers them. A log
// recorded outside the database and log folders fails the database: nothing
// is copied or registered and the work folder stays for a later pass.
TEST_F(SysDbTest, DirectoryRestoreFinishedByTheHelperPass) {
  using hostio::kDbDatabase;
  using hostio::kDbExpiryToken;
  using hostio::kDbLog;
  const DbFile token{u"C:\\WINNT\\KstExpTk.dat", kDbExpiryToken, "TOKEN-7", 7};
  const DbFile database{u"\\\\PC\\T$\\caf\u00e9\\ntds.dit", kDbDatabase, "DATABASE", 8};
  const DbFile stray{u"\\\\PC\\T$\\elsewhere\\edb00020.log", kDbLog, "LOG 32", 6};
  const DbFile log{u"\\\\PC\\T$\\ntds\\logs\\edb0001f.log", kDbLog, "LOG 31", 6};
  char16_t host[64];
  DWORD hostSize = 64;
  ASSERT_TRUE(GetComputerNameW(host, &hostSize));
  const std::string logs = "T:\\ntds\\logs", db = "T:\\caf\xc3\xa9\\ntds.dit";  // recorded as UTF-8
  struct Case {
    const char* what;
    std::vector<DbFile> files;
    std::string lastBox, calls;
    std::string refused;  // the target the event log names, "" for none
  } cases[] = {
      {"every target in its folder", {token, database, log},
       "System configuration restored, please reboot the computer.",
       "DsRestorePrepareW\t" + Narrow(std::u16string(host, hostSize)) + "\t4\tTOKEN-7\n" +
           "DsRestoreRegisterW\t" + logs + "\t" + logs + "\t" + db + "\t" + db + "\t1\t" + logs +
           "\t31\t31\nDsRestoreRegisterComplete\t0\nDsRestoreEnd\n",
       ""},
      {"a log outside its folders", {token, database, stray, log}, "Can't restore Active Directory database, (5)", "",
       "T:\\elsewhere\\edb00020.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* rel : {"t/ntds", "t/caf\xc3\xa9", "t/elsewhere", "state/windows/ActDirBk",
                            "state/windows/KstExpTk.dat", "state/messages.log", "state/events.log", "fakedb.log"})
      fs::remove_all(Path(rel));
    File("state/windows/KstRgRst.ini", "");
    for (const Win2DbFData& answer : WriteDatabase(kActiveDirectory, u"S:\\", c.files)) {
      EXPECT_EQ(answer.m_result, 0);
    }
    const std::string info = Read("state/windows/ActDirBk/KstActDr.ini");
    EXPECT_NE(info.find("\r\nFile0001=T:\\caf\xe9\\ntds.dit\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\r\nDbLocation=T:\\caf\xe9\r\n"), std::string::npos) << info;

    StewardPass(Helper(), c.lastBox, {"KESTRUM_FAKEDB_ONLINE=0"});
    EXPECT_EQ(Read("fakedb.log"), c.calls);
    const std::string events = Read("state/events.log");
    if (c.refused.empty()) {
      EXPECT_EQ(Read("state/windows/KstExpTk.dat"), "TOKEN-7");
      EXPECT_EQ(Read("t/caf\xc3\xa9/ntds.dit"), "DATABASE");
      EXPECT_EQ(Read("t/ntds/logs/edb0001f.log"), "LOG 31");
      EXPECT_FALSE(Exists("state/windows/ActDirBk"));
      EXPECT_EQ(events.find("Refused"), std::string::npos) << events;
    } else {
      for (const char* rel : {"state/windows/KstExpTk.dat", "t/ntds", "t/caf\xc3\xa9", "t/elsewhere"}) {
        EXPECT_FALSE(Exists(rel)) << rel;
      }
      EXPECT_EQ(Names("state/windows/ActDirBk"),
                (std::vector<std::string>{"KstActDr.ini", "KstExpTk.dat", "edb0001f.log", "edb00020.log", "ntds.dit"}));
      EXPECT_NE(events.find("Refused to restore " + c.refused + ": it is outside the database and log folders."),
                std::string::npos)
          << events;
      EXPECT_EQ(Read("state/messages.log").find("reboot"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// Where each command ends against the protocol: stream data a fetch never
// takes (523, logged), a close without a begun item (523), a message the
// command does not know (511), a database backup that cannot start (its
// error); stream data a restore does not expect is skipped. Unread stream
// data is dropped with the command.
TEST_F(SysDbTest, CommandsEndOnProtocolErrors) {
  struct Case {
    const char* what;
    uint32_t command;
    std::vector<std::pair<uint32_t, std::string>> messages;  // selector 0: five bytes of stream data
    std::string end;
    bool libraries;
    std::string log;
  } cases[] = {
      {"hive fetch, stream data", "RFet"_fc, {{0, ""}}, "exit 523", true,
       "RegCmdRegFetch: unexpected stream data, 5 bytes"},
      {"database fetch, stream data", "WFet"_fc, {{0, ""}}, "exit 523", true,
       "Win2DbCmdFetch: unexpected stream data, 5 bytes"},
      {"hive fetch, unknown message", "RFet"_fc, {{"WGoi"_fc, ""}}, "exit 511", true, ""},
      {"hive restore, close before a begin", "RWrt"_fc, {{"RDCl"_fc, Wire(RegFData())}}, "exit 523", true, ""},
      {"hive restore, stray data skipped", "RWrt"_fc, {{0, ""}, {"RgSp"_fc, ""}}, "exit 0", true, ""},
      {"database restore, close before a begin", "WWrt"_fc, {{"WDCl"_fc, Wire(Win2DbFData())}}, "exit 523", true, ""},
      {"database restore, stray data skipped", "WWrt"_fc, {{0, ""}, {"W2Sp"_fc, ""}}, "exit 0", true, ""},
      {"database restore, unknown message", "WWrt"_fc, {{"RRtv"_fc, ""}}, "exit 511", true, ""},
      {"queries, stream data", "WSUt"_fc, {{0, ""}}, "exit 511", true, ""},
      {"backup without its library", "WFet"_fc, {{"W2Db"_fc, Le32(1)}, {"WGoi"_fc, ""}}, "exit -1012", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Start(0, c.libraries);
    client->d.Command(c.command);
    for (const auto& [selector, body] : c.messages) {
      if (selector) client->d.Message(selector, body);
      else client->d.Send(kPtStreamData, 0, "bytes");
    }
    const std::vector<Frame> frames = client->UntilEnd();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Shape(frames.back()), c.end) << ::testing::PrintToString(Shapes(frames));
    if (!c.log.empty()) {
      EXPECT_NE(std::find(client->d.logs.begin(), client->d.logs.end(), c.log), client->d.logs.end())
          << ::testing::PrintToString(client->d.logs);
    }
    // The pipe stays in step for the next command.
    client->d.Command("WSUt"_fc);
    client->d.Message("W2Fl"_fc);
    EXPECT_EQ(Shapes(client->UntilEnd()), (std::vector<std::string>{"W2Fl", "exit 0"}));
  }
}

// A hive or database file sent before the target system's facts has no place
// to go: it is answered -1101 and nothing is left of it.
TEST_F(SysDbTest, RestoreBeforeTheTargetIsAnswered) {
  const std::string hive = HiveBytes(u"new");
  {
    auto client = Start(0);
    client->d.Command("RWrt"_fc);
    const RegFData answer = RestoreHive(client.get(), hive, uint32_t(hive.size()));
    EXPECT_EQ(answer.m_result, -1101);
    EXPECT_EQ(client->End("RgSp"_fc), "exit 0");
  }
  {
    auto client = Start(0);
    client->d.Command("WWrt"_fc);
    client->d.Message("W2Db"_fc, Le32(4));
    NqdWin2DbBegin begin;
    begin.fd.m_fileKind = 5;
    begin.fd.m_filePath = TPCString(u"S:\\windows\\KstRegDb.dat");
    EXPECT_EQ(client->Ask<Win2DbFData>("WRtv"_fc, Wire(begin), "WDRe"_fc).m_result, -1101);
    EXPECT_EQ(client->End("W2Sp"_fc), "exit 0");
  }
  EXPECT_EQ(Names("state/windows/TEMP"), std::vector<std::string>{});
  EXPECT_EQ(StoredMark(), u"old");
  EXPECT_FALSE(Exists("state/windows/KstRgRst.ini"));
}

// A restore whose start failed (here the certificate service cannot be
// stopped for a live restore) answers that failure for its files and writes
// none of them.
TEST_F(SysDbTest, FailedRestoreStartIsAnswered) {
  std::ofstream(Path("fakedb.txt")) << "control 5\n";
  auto client = Start(0);
  client->d.Command("WWrt"_fc);
  client->d.Message("W2Db"_fc, Le32(2));
  NqdWin2DbOSInfo os;
  os.osNT = 1;
  os.winFolder = FolderAt(u"S:\\windows");
  os.restoreToFolder = FolderAt(u"S:\\");
  client->d.Message("WSoi"_fc, Wire(os));
  NqdWin2DbBegin begin;
  begin.fd.m_fileKind = 1;
  begin.fd.m_filePath = TPCString(u"S:\\windows\\KstDbLoc.dat");
  const Win2DbFData answer = client->Ask<Win2DbFData>("WRtv"_fc, Wire(begin), "WDRe"_fc);
  EXPECT_LT(answer.m_result, 0);
  EXPECT_FALSE(Exists("state/windows/KstDbLoc.dat"));
  EXPECT_EQ(client->End("W2Sp"_fc), "exit 0");
  EXPECT_EQ(Read("fakedb.log"), "CertSrvServerControlW\t1\n");
}

}  // namespace
