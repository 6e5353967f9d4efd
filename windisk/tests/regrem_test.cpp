// A client's registry hives through the registry controller and a real clientd
// and courier: the hives saved and streamed to an item, one user hive that fails
// on its own, hives restored in raw pieces, and replies that do not fit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostio/regrecords.h"
#include "windisk/regrem.h"
#include "windisk/tests/vrem_fixture.h"
#include "windows/winreg.h"

using namespace vrem_test;
using hostio::RegFData;
using hostio::RegFileInfo;

namespace {

// ---- The item: what the controller hands it -------------------------------------

struct Hive {
  uint32_t kind = 99;
  std::u16string subkey;
  int32_t begin = 1, end = 1;  // results at 'RRdB' and 'RRdE'
  uint32_t size = 0;           // announced
  std::string bytes;
  uint32_t offsetAtEnd = 0;
};
struct Restored {
  std::u16string subkey;
  int32_t result;
  uint32_t flags;
};
struct ItemLog {
  ModuleData* controller = nullptr;
  std::vector<Hive> hives;
  std::vector<Restored> restored;
  int32_t pullFailed = 0;
};
ItemLog& L() {
  static ItemLog l;
  return l;
}

std::u16string Text(const TPCString& s) { return Path(s); }

intptr_t itemBegin(ModuleData*, RegFData* fd, RegFileInfo* info) {
  Hive h;
  // A failed hive's information may be empty: the request's names then.
  h.kind = fd->m_hiveKind;
  h.subkey = Text(fd->m_aSubkey);
  h.begin = fd->m_result ? fd->m_result : info->m_result;
  h.size = info->m_size;
  L().hives.push_back(h);
  return 0;
}
intptr_t itemAvail(ModuleData*, RegFData*, uint32_t count) {
  std::string piece(count, '\0');
  uint32_t n = count;
  if (const intptr_t r = L().controller->send("RFDa"_fc, piece.data(), &n)) {
    L().pullFailed = int32_t(r);
    return 0;
  }
  L().hives.back().bytes += piece.substr(0, n);
  return 0;
}
intptr_t itemEnd(ModuleData*, RegFData* fd) {
  L().hives.back().end = fd->m_result;
  L().hives.back().offsetAtEnd = fd->m_reserved;
  return 0;
}
intptr_t itemResult(ModuleData*, RegFData* fd) {
  L().restored.push_back({Text(fd->m_aSubkey), fd->m_result, fd->m_flags});
  return 0;
}
ClassData* ItemClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "RRdB"_fc, Hnd<itemBegin>);
    ModDefine(c, "RRdA"_fc, Hnd<itemAvail>);
    ModDefine(c, "RRdE"_fc, Hnd<itemEnd>);
    ModDefine(c, "RDFR"_fc, Hnd<itemResult>);
    return c;
  }();
  return cls;
}

// ---- A transaction stand-in that records the stop it is asked for ------------------

int32_t gStopCode = 0;
intptr_t tranStop(ModuleData*, intptr_t code) {
  gStopCode = int32_t(code);
  return 0;
}
intptr_t tranPush(ModuleData*) { return 0; }
ClassData* StopClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nTSp"_fc, Hnd<tranStop>);
    ModDefine(c, "nFsh"_fc, Hnd<tranPush>);
    return c;
  }();
  return cls;
}

// A hive file of the stand-in's form: one key whose value "Mark" is text.
std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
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

std::u16string Sid(const char* user) {
  const passwd* pw = getpwnam(user);
  const std::string s = pw ? "S-1-22-1-" + std::to_string(pw->pw_uid) : "";
  return std::u16string(s.begin(), s.end());
}

hostio::TPCFolderLoc Folder(const char16_t* path) {
  hostio::TPCFolderLoc f;
  const TPCString p(path);
  f.SetPath(&p);
  return f;
}

// ---- The fixture --------------------------------------------------------------------

class RegRemTest : public VRemTest {
 protected:
  void SetUp() override {
    L() = ItemLog();
    gStopCode = 0;
    setenv("KESTRUM_FAKE_USERS", "root,daemon", 1);
    VRemTest::SetUp();
    for (const std::string& d : {client->folder() + "/windows", vol_ + "/profiles"})
      mkdir(d.c_str(), 0755);
    // The client's hives, root's profile (whose user hive has no file to save) and
    // the value a restore changes.
    WinSetStateFolder(client->folder());
    WinRegistryReload();
    const std::u16string list = u"SYSTEM\\CurrentControlSet\\Control\\HiveList";
    for (const auto& [name, file] : {std::pair{u"\\REGISTRY\\MACHINE\\SOFTWARE", u"software"},
                                     std::pair{u"\\REGISTRY\\MACHINE\\SYSTEM", u"system"},
                                     std::pair{u"\\REGISTRY\\USER\\.DEFAULT", u"default"}})
      SetText(list.c_str(), name,
              std::u16string(u"\\Device\\HarddiskVolume1\\WINDOWS\\System32\\config\\") + file);
    SetText(u"SOFTWARE", u"Mark", u"old");
    const std::u16string dflt = u"default";
    ASSERT_EQ(WinRegSetValue(HKEY_USERS, u".DEFAULT", u"Mark", REG_SZ, dflt.c_str(), DWORD(dflt.size() + 1) * 2), 0);
    SetText((u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + Sid("daemon")).c_str(),
            u"ProfileImagePath", u"C:\\profiles\\daemon");
    WinRegistryReload();
    Drives();
    item = NewOf(ItemClass());
    ctl = NewOf(gRegRemClass);
    ASSERT_EQ(ctl->send("Setu"_fc, conn, nullptr, 0, 5, static_cast<const hostio::TWinDisk*>(nullptr),
                        static_cast<const hostio::TPCFolderLoc*>(nullptr)),
              0);
    L().controller = ctl;
  }
  void TearDown() override {
    if (ctl) ctl->send("Dspo"_fc);
    if (item) item->send("Dspo"_fc);
    VRemTest::TearDown();
    unsetenv("KESTRUM_FAKE_USERS");
  }
  // The client's programs beside the user list of the tests.
  std::string ClientConf() override {
    const std::string prog = base_ + "/prog";
    mkdir(prog.c_str(), 0755);
    // A link of its own: the courier looks for its libraries beside its own path.
    const std::string courier = prog + "/courier";
    if (link(COURIER_BIN, courier.c_str()) != 0) {
      std::ifstream in(COURIER_BIN, std::ios::binary);
      std::ofstream(courier, std::ios::binary) << in.rdbuf();
    }
    chmod(courier.c_str(), 0755);
    EXPECT_EQ(symlink(FAKE_USERS_DIR "/libnetapi32.so", (prog + "/libnetapi32.so").c_str()), 0);
    return "programs = " + prog + "\n";
  }
  // The client's drives written again after its registry was touched, and this
  // process's T: again.
  void Drives() {
    ASSERT_TRUE(windisk_test::SetClientDrives(client->folder(), {windisk_test::ClientDrive(u"S:", client->folder()),
                                                                 windisk_test::ClientDrive(u"C:", vol_)}));
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = vol_;
    ASSERT_TRUE(WinMapDrive(t));
    WinSetStateFolder(base_ + "/state");
    WinRegistryReload();
  }
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(), DWORD(text.size() + 1) * 2), 0);
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // One hive saved as the registry state file's item asks for it: 0 or the code.
  int Save(const RegFileInfo& info) {
    RegFData fd;
    fd.m_size = info.m_size;
    fd.m_hiveKind = info.m_hiveKind;
    fd.m_aSubkey = info.m_aSubkey;
    fd.m_aOrigFileloc = info.m_aOrigFileLoc;
    if (const int r = int(ctl->send("RFFi"_fc, &fd))) return r;
    int r = 1;
    for (int i = 0; i < 100000 && r == 1; ++i) r = int(ctl->send("RFPo"_fc));
    return r;
  }
  // One hive restored: 'RDRt', 'RDDa' whole, 'RDCl'; 0 or the first code.
  int Put(const std::u16string& subkey, uint32_t kind, const std::u16string& file, const std::string& bytes) {
    RegFData fd;
    fd.m_size = uint32_t(bytes.size());
    fd.m_hiveKind = kind;
    fd.m_aSubkey = TPCString(subkey.c_str());
    const TPCString p(file.c_str());
    fd.m_aOrigFileloc.SetPath(&p);
    RegFileInfo info;
    info.m_size = fd.m_size;
    info.m_hiveKind = kind;
    info.m_aSubkey = fd.m_aSubkey;
    info.m_aOrigFileLoc = fd.m_aOrigFileloc;
    if (const int r = int(ctl->send("RDRt"_fc, &fd, &info))) return r;
    if (const int r = int(ctl->send("RDDa"_fc, &fd, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    uint32_t(bytes.size()))))
      return r;
    return int(ctl->send("RDCl"_fc, &fd));
  }

  ModuleData* item = nullptr;
  ModuleData* ctl = nullptr;
};

// The system facts, then every hive in the client's order: the machine's and
// .DEFAULT saved whole; the user hive without a file fails on its own, its data
// never sent; the fetch ends with 'RgSp' and 0.
TEST_F(RegRemTest, HivesAreSavedAndStreamedToTheItem) {
  ASSERT_EQ(ctl->send("RFet"_fc, item), 0);
  int32_t nt = -1;
  hostio::TPCFolderLoc windows;
  ASSERT_EQ(ctl->send("RGOS"_fc, &nt, &windows), 0);
  EXPECT_EQ(nt, 1);
  EXPECT_EQ(Path(windows.Path()), u"S:\\windows");
  std::vector<RegFileInfo> found;
  for (int i = 0; i < 20; ++i) {
    RegFileInfo info;
    const int r = int(ctl->send("REnm"_fc, &info));
    ASSERT_EQ(r, 0);
    if (info.m_result == hostio::kEnumEnd) break;
    ASSERT_EQ(info.m_result, 0);
    found.push_back(info);
    EXPECT_EQ(Save(info), 0) << i;
  }
  EXPECT_EQ(ctl->send("RFet"_fc, nullptr), 0);
  EXPECT_EQ(L().pullFailed, 0);
  const std::u16string daemon = Sid("daemon");
  const struct {
    uint32_t kind;
    std::u16string subkey;
    bool saved;
  } want[] = {{2, u"SOFTWARE", true},
              {2, u"SYSTEM", true},
              {0, daemon, false},
              {1, daemon + u"_Classes", false},
              {0, u".DEFAULT", true}};
  ASSERT_EQ(L().hives.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Hive& h = L().hives[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(h.kind, want[i].kind);
    EXPECT_EQ(h.subkey, want[i].subkey);
    if (want[i].saved) {
      EXPECT_EQ(h.begin, 0);
      EXPECT_EQ(h.end, 0);
      EXPECT_EQ(h.bytes.substr(0, 4), "KHIV");
      EXPECT_EQ(h.bytes.size(), h.size);
      EXPECT_EQ(h.offsetAtEnd, h.size);
    } else {
      EXPECT_NE(h.begin, 0);
      EXPECT_NE(h.end, 0);
      EXPECT_TRUE(h.bytes.empty());
    }
  }
}

// A client without hives to save answers the first 'REnm' with -1024.
TEST_F(RegRemTest, AClientWithoutHivesEndsAtOnce) {
  WinSetStateFolder(client->folder());
  WinRegistryReload();
  ASSERT_EQ(WinRegDeleteTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\HiveList"), 0);
  ASSERT_EQ(WinRegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"), 0);
  WinRegistryReload();
  Drives();
  ASSERT_EQ(ctl->send("RFet"_fc, item), 0);
  RegFileInfo info;
  for (int i = 0; i < 3 && info.m_result == 0; ++i) {
    ASSERT_EQ(ctl->send("REnm"_fc, &info), 0);
    if (info.m_result == 0) {
      EXPECT_EQ(Path(info.m_aSubkey), u".DEFAULT");
    }
  }
  EXPECT_EQ(info.m_result, hostio::kEnumEnd);
  EXPECT_EQ(ctl->send("RFet"_fc, nullptr), 0);
}

// A hive of 70,000 bytes goes as one 'RDDa' and raw pieces of at most 32 KB and
// arrives whole; its close answers that it takes effect at the next start.
TEST_F(RegRemTest, AHiveIsRestoredInRawPieces) {
  const std::string hive = HiveBytes(std::u16string(34978, u'n'));
  ASSERT_EQ(hive.size(), 70000u);
  ASSERT_EQ(ctl->send("RDmp"_fc, item), 0);
  const hostio::TPCFolderLoc windows = Folder(u"S:\\windows"), to = Folder(u"S:\\");
  ASSERT_EQ(ctl->send("RSOS"_fc, 1, &windows, &to), 0);
  ASSERT_EQ(Put(u"SOFTWARE", 2, u"S:\\windows\\system32\\config\\software", hive), 0);
  EXPECT_EQ(ctl->send("RDFl"_fc), 0);
  ASSERT_EQ(L().restored.size(), 1u);
  EXPECT_EQ(L().restored[0].subkey, u"SOFTWARE");
  EXPECT_EQ(L().restored[0].result, 0);
  EXPECT_EQ(L().restored[0].flags, hostio::kItemAtNextBoot);
  EXPECT_EQ(ctl->send("RDmp"_fc, nullptr), 0);
  EXPECT_TRUE(Read(client->folder() + "/windows/TEMP/REG00000") == hive);
}

// A hive cut short comes back failed with flag 8 and is not put in place; the
// restore goes on and ends with the command's result.
TEST_F(RegRemTest, AShortHiveIsAnsweredAndTheRestoreGoesOn) {
  const std::string hive = HiveBytes(u"new");
  ASSERT_EQ(ctl->send("RDmp"_fc, item), 0);
  const hostio::TPCFolderLoc windows = Folder(u"S:\\windows"), to = Folder(u"S:\\");
  ASSERT_EQ(ctl->send("RSOS"_fc, 1, &windows, &to), 0);
  RegFData fd;
  fd.m_size = uint32_t(hive.size()) + 10;
  fd.m_hiveKind = 0;
  fd.m_aSubkey = TPCString(u".DEFAULT");
  RegFileInfo info;
  info.m_size = fd.m_size;
  info.m_aSubkey = fd.m_aSubkey;
  ASSERT_EQ(ctl->send("RDRt"_fc, &fd, &info), 0);
  ASSERT_EQ(ctl->send("RDDa"_fc, &fd, reinterpret_cast<const uint8_t*>(hive.data()), uint32_t(hive.size())), 0);
  ASSERT_EQ(ctl->send("RDCl"_fc, &fd), 0);
  EXPECT_EQ(ctl->send("RDFl"_fc), 0);
  ASSERT_EQ(L().restored.size(), 1u);
  EXPECT_NE(L().restored[0].flags & 8u, 0u);
  EXPECT_EQ(L().restored[0].flags & hostio::kItemAtNextBoot, 0u);
  EXPECT_EQ(ctl->send("RDmp"_fc, nullptr), 0);
}

// A notice that does not fit stops the command with its code, which the next
// waiting call answers: a reply over the 32 KB buffer or a cut record -3102, an
// unexpected tag -511.
TEST_F(RegRemTest, ANoticeThatDoesNotFitStopsTheCommand) {
  const struct {
    const char* what;
    uint32_t tag;
    size_t size;
    int want;
  } cases[] = {{"reply over 32 KB", "ROsi"_fc, 32769, -3102},
               {"cut hive begin", "RgBg"_fc, 3, -3102},
               {"unexpected tag", "RDRe"_fc, 8, -511}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gStopCode = 0;
    ASSERT_EQ(ctl->send("RFet"_fc, item), 0);
    ModuleData* fake = NewOf(StopClass());
    const std::string body(c.size, '\x7f');
    // The notice as the transaction hands it over.
    EXPECT_EQ(ctl->send("nTAv"_fc, fake, nullptr, c.tag, body.data(), int32_t(body.size())), 0);
    EXPECT_EQ(gStopCode, c.want);
    RegFileInfo info;
    EXPECT_EQ(ctl->send("REnm"_fc, &info), c.want);
    EXPECT_EQ(info.m_result, c.want);
    fake->send("Dspo"_fc);
    EXPECT_EQ(ctl->send("RFet"_fc, nullptr), 0);
    EXPECT_TRUE(L().hives.empty());
  }
}

// A hive answer whose result ends the whole restore is kept: every later hive's
// begin and data answer it at once; a result that fails only its hive is not kept.
TEST_F(RegRemTest, AFatalHiveResultEndsTheRestore) {
  const struct {
    const char* what;
    int32_t result;
    bool ends;
  } cases[] = {{"volume gone", -1102, true}, {"hive failed", -1101, false}};
  const std::string hive = HiveBytes(u"new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    L().restored.clear();
    gStopCode = 0;
    ASSERT_EQ(ctl->send("RDmp"_fc, item), 0);
    const hostio::TPCFolderLoc windows = Folder(u"S:\\windows"), to = Folder(u"S:\\");
    ASSERT_EQ(ctl->send("RSOS"_fc, 1, &windows, &to), 0);
    RegFData answer;
    answer.m_result = c.result;
    answer.m_aSubkey = TPCString(u"SYSTEM");
    std::string body(size_t(answer.NetStoreSize()), '\0');
    ASSERT_EQ(answer.NetExport(body.data(), int(body.size())), int(body.size()));
    ModuleData* fake = NewOf(StopClass());
    EXPECT_EQ(ctl->send("nTAv"_fc, fake, nullptr, "RDRe"_fc, body.data(), int32_t(body.size())), 0);
    fake->send("Dspo"_fc);
    EXPECT_EQ(gStopCode, 0);
    ASSERT_EQ(L().restored.size(), 1u);
    EXPECT_EQ(L().restored[0].result, c.result);
    RegFData fd;
    fd.m_size = uint32_t(hive.size());
    fd.m_hiveKind = 0;
    fd.m_aSubkey = TPCString(u".DEFAULT");
    RegFileInfo info;
    info.m_size = fd.m_size;
    info.m_aSubkey = fd.m_aSubkey;
    const intptr_t want = c.ends ? c.result : 0;
    EXPECT_EQ(ctl->send("RDRt"_fc, &fd, &info), want);
    EXPECT_EQ(ctl->send("RDDa"_fc, &fd, reinterpret_cast<const uint8_t*>(hive.data()), uint32_t(hive.size())), want);
    if (!c.ends) {
      EXPECT_EQ(ctl->send("RDCl"_fc, &fd), 0);
      EXPECT_EQ(ctl->send("RDFl"_fc), 0);
      EXPECT_EQ(L().restored.size(), 2u);
    }
    EXPECT_EQ(ctl->send("RDmp"_fc, nullptr), 0);
  }
}

}  // namespace
