// The system state of a PC volume ('VBSF', 'VRSt', 'VCRS') over a test subclass
// that answers 'VGIn' with a record the test sets and makes controllers, stand-ins
// of the state file, registry and database items published under their class sigs,
// an execution that answers the script's options, and a storage set whose catalog
// keeps the snapshot's 'PTIn' record. The state folder is a real
// folder of drive T:.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostio/fsnode.h"
#include "mover/blocks.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "windisk/pcvolrec.h"
#include "windisk/pcvtop.h"
#include "windisk/statefile.h"
#include "windisk/textformat.h"
#include "windows/winfiles.h"

using hostio::PcFsVolInfo;
using hostio::TPCFolderLoc;
using hostio::TPCString;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct World {
  PcFsVolInfo info;     // what every test volume answers for 'VGIn'
  PcFsVolInfo second;   // the duplicate's other volume
  std::map<uint32_t, int32_t> options;  // the script's, by key; others read 0
  std::map<uint32_t, intptr_t> answers; // the state file's answers by selector; others 0
  std::vector<std::string> calls;       // the state file's, in order
  std::string path;                     // the file the state file was given
  const StateData* block = nullptr;     // 'SFRe''s
  ModuleData* target = nullptr;         // 'SFBa''s tree
  std::map<uint32_t, Bytes> catalog;    // the snapshot's metadata entry
  int metaAsks = 0;                     // 'KTGM' with make = 1
  std::map<uint32_t, TString> strings;  // the metadata entry's strings
  std::vector<std::string> items;       // the registry and database items' calls
  std::map<std::string, intptr_t> itemAnswers;  // by the call's text; others 0
  int32_t offered = 0;                  // 'vDbf'
  int32_t restartSet = 0;               // what a restoring item puts in the restart flag
  bool controllers = true;              // 'vRCo' and 'vACo' make one
  intptr_t controllerArg = 0;           // the last argument they were given
  std::string home;                     // the last restore's home folder
  std::vector<std::string> errors;      // the execution's 'EnEf' lines: class, text
  // The catalog's other entries: type and owner, blocks, strings, the key list.
  std::map<int32_t, std::pair<uint32_t, int32_t>> entries;
  std::map<int32_t, Bytes> entryBlocks;
  std::map<int32_t, std::string> entryNames;
  std::vector<int32_t> listed;          // 'PVLi' of the metadata entry
  std::vector<int32_t> refreshed;       // the list the volume's controller was given
};
World& W() {
  static World w;
  return w;
}

std::string Sel(uint32_t s) { return {char(s >> 24), char(s >> 16), char(s >> 8), char(s)}; }

// ---- the volumes ----
intptr_t volInfo(ModuleData* self, PcFsVolInfo* out);
intptr_t volRegCon(ModuleData*, intptr_t arg);
intptr_t volDbCon(ModuleData*, intptr_t arg, intptr_t);
intptr_t volDbFlags(ModuleData*, int32_t* out);
intptr_t volWinCode(ModuleData*, TString* out);
intptr_t volRefnum(ModuleData*) { return 3; }
ClassData* VolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gPcVTopClass);
    ModDefine(c, "VGIn"_fc, Hnd<volInfo>);
    ModDefine(c, "vRCo"_fc, Hnd<volRegCon>);
    ModDefine(c, "vACo"_fc, Hnd<volDbCon>);
    ModDefine(c, "vDbf"_fc, Hnd<volDbFlags>);
    ModDefine(c, "vGWC"_fc, Hnd<volWinCode>);
    ModDefine(c, "vGRf"_fc, Hnd<volRefnum>);
    return c;
  }();
  return cls;
}
ModuleData* gSecond = nullptr;
ModuleData* NewController();
intptr_t volRegCon(ModuleData*, intptr_t arg) {
  W().controllerArg = arg;
  return W().controllers ? ToWord(NewController()) : 0;
}
intptr_t volDbCon(ModuleData*, intptr_t arg, intptr_t) {
  W().controllerArg = arg;
  return W().controllers ? ToWord(NewController()) : 0;
}
intptr_t volDbFlags(ModuleData*, int32_t* out) {
  *out = W().offered;
  return 0;
}
intptr_t volWinCode(ModuleData*, TString* out) {
  *out = TString::FromUtf8("55274-640-1011873-23081");
  return 0;
}
intptr_t volInfo(ModuleData* self, PcFsVolInfo* out) {
  *out = self == gSecond ? W().second : W().info;
  return 0;
}

// ---- the state file stand-in ----
intptr_t sfCall(ModuleData*, uint32_t sel) {
  W().calls.push_back(Sel(sel));
  return W().answers.count(sel) ? W().answers[sel] : 0;
}
std::string PathOf(const TFileLoc* loc) {
  TString p;
  loc->GetPath(&p, 0);
  return p.ToUtf8();
}
intptr_t sfOpen(ModuleData* self, const TFileLoc* loc) {
  W().path = PathOf(loc);
  return sfCall(self, "SFiO"_fc);
}
intptr_t sfCreate(ModuleData* self, const TFileLoc* loc) {
  W().path = PathOf(loc);
  if (FILE* f = std::fopen(W().path.c_str(), "wb")) std::fclose(f);
  return sfCall(self, "SFiC"_fc);
}
intptr_t sfBackup(ModuleData*, ModuleData*, ModuleData* tree, intptr_t second) {
  W().target = tree;
  W().calls.push_back("SFBa " + std::to_string(second));
  return W().answers.count("SFBa"_fc) ? W().answers["SFBa"_fc] : 0;
}
intptr_t sfSave(ModuleData*, intptr_t flag) {
  W().calls.push_back("SFiS " + std::to_string(flag));
  return W().answers.count("SFiS"_fc) ? W().answers["SFiS"_fc] : 0;
}
intptr_t sfRestore(ModuleData* self, const StateData* block) {
  W().block = block;
  return sfCall(self, "SFRe"_fc);
}
intptr_t sfSetup(ModuleData* self) { return sfCall(self, "Setu"_fc); }

// ---- the registry and database item stand-ins ----
intptr_t ItemCall(const std::string& call) {
  W().items.push_back(call);
  return W().itemAnswers.count(call) ? W().itemAnswers[call] : 0;
}
std::string FolderPath(const TPCFolderLoc* f) {
  TPCString p;
  f->GetPath(&p);
  return Text(p).ToUtf8();
}
intptr_t regBackup(ModuleData*, ModuleData* controller, const TFileLoc* loc) {
  EXPECT_NE(controller, nullptr);
  W().path = PathOf(loc);
  if (FILE* f = std::fopen(W().path.c_str(), "wb")) std::fclose(f);
  return ItemCall("RFBa");
}
intptr_t regRestore(ModuleData*, intptr_t type, ModuleData* controller, const TFileLoc* loc,
                    const TPCFolderLoc* home, int32_t* restart) {
  EXPECT_NE(controller, nullptr);
  W().path = PathOf(loc);
  W().home = FolderPath(home);
  if (W().restartSet) *restart = W().restartSet;
  return ItemCall("RFRe " + std::to_string(type));
}
intptr_t dbBackup(ModuleData*, intptr_t kind, ModuleData* controller, const TPCFolderLoc*) {
  EXPECT_NE(controller, nullptr);
  return ItemCall("WdBa " + std::to_string(kind));
}
intptr_t dbRestore(ModuleData*, intptr_t kind, intptr_t type, ModuleData* controller, const TPCFolderLoc*,
                   const TPCFolderLoc* home, int32_t* restart, intptr_t noRecord) {
  EXPECT_NE(controller, nullptr);
  W().home = FolderPath(home);
  if (W().restartSet) *restart = W().restartSet;
  return ItemCall("WdRe " + std::to_string(kind) + " " + std::to_string(type) + " " + std::to_string(noRecord));
}

// ---- the execution, the set and its catalog ----
intptr_t exError(ModuleData*, intptr_t cls, const TString* text) {
  W().errors.push_back(std::to_string(cls) + " " + text->ToUtf8());
  return 0;
}
intptr_t catString(ModuleData*, int32_t dl, uint32_t key, const TString* text) {
  if (dl != 77) {
    EXPECT_EQ(key, "PVNm"_fc);
    W().entryNames[dl] = text->ToUtf8();
    return 0;
  }
  W().strings[key] = *text;
  return 0;
}

// ---- the provider tree: station 1 holds volumes 3 (this one), 4 and 5 ----
ModuleData* gProviders = nullptr;
ModuleData* gVolController = nullptr;
intptr_t storeModule(ModuleData*, uint32_t sig) { return sig == "PRO1"_fc ? ToWord(gProviders) : 0; }
intptr_t proAncestor(ModuleData*, int32_t p, int32_t mask, int32_t value) {
  EXPECT_EQ(mask, 512);
  EXPECT_EQ(value, 512);
  return p == 3 ? 1 : -1;
}
intptr_t proAttrs(ModuleData*, int32_t) { return 0; }
intptr_t proChildren(ModuleData*, int32_t p, RNList* out, int32_t mask, int32_t value, int32_t) {
  EXPECT_EQ(p, 1);
  EXPECT_EQ(mask & value, 256);
  out->Add(3);
  return 0;
}
intptr_t proController(ModuleData*, int32_t p) { return p == 3 ? ToWord(gVolController) : 0; }
intptr_t proRouted(ModuleData*, uint32_t sel, int32_t p, intptr_t a, intptr_t b, intptr_t c) {
  if (sel == "VGtL"_fc) {
    EXPECT_EQ(p, 1);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(c, 31);
    for (int32_t v : {3, 4, 5}) FromWord<RNList*>(a)->Add(v);
    return 0;
  }
  if (sel == "VpFc"_fc) {
    auto* rec = FromWord<DbvData*>(a);
    const char16_t* root = p == 3 ? u"c:\\" : p == 4 ? u"\\\\server\\share\\" : u"D:\\";
    const TPCString path(root);
    rec->folder.SetPath(&path);
    rec->kind = p == 4 ? 6 : 3;
    rec->flags = 0x40 + uint32_t(p);
    rec->totalBytes = 0x123456789AULL * uint64_t(p);
    rec->name = TString::FromUtf8(p == 3 ? "System" : p == 4 ? "Share" : "Data");
    return 0;
  }
  return -1;
}
intptr_t volRefresh(ModuleData*, const RNList* list) {
  for (int32_t i = 0; i < list->Count(); ++i) W().refreshed.push_back(list->Enum(i));
  return 0;
}
intptr_t exOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  EXPECT_EQ(kind, "OSht"_fc);
  *out = W().options.count(key) ? W().options[key] : 0;
  return 0;
}
ModuleData* gCatalog = nullptr;
intptr_t setMeta(ModuleData*, int32_t snapshot, intptr_t make) {
  EXPECT_EQ(snapshot, 12);
  if (make) ++W().metaAsks;
  return make || !W().catalog.empty() ? 77 : 0;
}
intptr_t setCatalog(ModuleData*) { return ToWord(gCatalog); }
intptr_t catWrite(ModuleData*, int32_t dl, uint32_t key, const uint8_t* bytes, int32_t n) {
  if (dl != 77) {
    EXPECT_EQ(key, "PVIn"_fc);
    W().entryBlocks[dl] = Bytes(bytes, bytes + n);
    return 0;
  }
  W().catalog[key] = Bytes(bytes, bytes + n);
  return 0;
}
intptr_t catNew(ModuleData*, uint32_t type, int32_t size, int32_t owner) {
  EXPECT_EQ(size, 0);
  const int32_t dl = 100 + int32_t(W().entries.size());
  W().entries[dl] = {type, owner};
  return dl;
}
intptr_t catAppend(ModuleData*, int32_t dl, uint32_t key, int32_t ref) {
  EXPECT_EQ(dl, 77);
  EXPECT_EQ(key, "PVLi"_fc);
  W().listed.push_back(ref);
  return 0;
}
intptr_t catRead(ModuleData*, int32_t dl, uint32_t key, uint8_t* out, int32_t n) {
  EXPECT_EQ(dl, 77);
  auto it = W().catalog.find(key);
  if (it == W().catalog.end()) return -808;
  std::copy_n(it->second.begin(), std::min<size_t>(size_t(n), it->second.size()), out);
  return 0;
}

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(Root());
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}
ModuleData* NewController() { return NewOf(Root()); }

constexpr uint32_t kNtfsBoth = kVolFlagNtfs | kVolFlagBackupPriv | kVolFlagRestorePriv;

class PcVTopStateTest : public KernelTest {
 protected:
  ModuleData* server = nullptr;
  ModuleData* vol = nullptr;
  ModuleData* exec = nullptr;
  ModuleData* set = nullptr;
  ModuleData* tree = nullptr;  // the security target: any object will do
  ModuleData* store = nullptr; // the configuration store: its provider tree
  intptr_t oldStateFile = 0;
  std::string base;
  TPCFolderLoc folder;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    W() = World{};
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    static ClassData* sfC = Cls({{"Setu"_fc, Hnd<sfSetup>},
                                 {"SFiO"_fc, Hnd<sfOpen>},
                                 {"SFiC"_fc, Hnd<sfCreate>},
                                 {"SFBa"_fc, Hnd<sfBackup>},
                                 {"SFiS"_fc, Hnd<sfSave>},
                                 {"SFRe"_fc, Hnd<sfRestore>}});
    static ClassData* exC = Cls({{"ExGO"_fc, Hnd<exOption>}, {"EnEf"_fc, Hnd<exError>}});
    static ClassData* setC = Cls({{"KTGM"_fc, Hnd<setMeta>}, {"RGTy"_fc, Hnd<setCatalog>}});
    static ClassData* catC = Cls({{"TSBW"_fc, Hnd<catWrite>},
                                  {"TSBR"_fc, Hnd<catRead>},
                                  {"TSSs"_fc, Hnd<catString>},
                                  {"TSDN"_fc, Hnd<catNew>},
                                  {"TSLA"_fc, Hnd<catAppend>}});
    static ClassData* storeC = Cls({{"TSGM"_fc, Hnd<storeModule>}});
    static ClassData* proC = Cls({{"PoMP"_fc, Hnd<proAncestor>},
                                  {"PGAb"_fc, Hnd<proAttrs>},
                                  {"PoEL"_fc, Hnd<proChildren>},
                                  {"PoCo"_fc, Hnd<proController>},
                                  {"PoMg"_fc, Hnd<proRouted>}});
    static ClassData* ctlC = Cls({{"VpRC"_fc, Hnd<volRefresh>}});
    store = NewOf(storeC);
    gProviders = NewOf(proC);
    gVolController = NewOf(ctlC);
    static ClassData* regC = Cls({{"RFBa"_fc, Hnd<regBackup>}, {"RFRe"_fc, Hnd<regRestore>}});
    static ClassData* dbC = Cls({{"WdBa"_fc, Hnd<dbBackup>}, {"WdRe"_fc, Hnd<dbRestore>}});
    oldStateFile = Lookup(kStateFileSig, "TRot"_fc);
    Define("TRot"_fc, kStateFileSig, ToWord(sfC));
    Define("TRot"_fc, kRegFileSig, ToWord(regC));
    Define("TRot"_fc, kWin2DbSig, ToWord(dbC));
    exec = NewOf(exC);
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    set = NewOf(setC);
    gCatalog = NewOf(catC);
    tree = NewOf(Root());

    std::string tmpl = (fs::temp_directory_path() / "kst_vtst_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    fs::create_directory(base + "/state");
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = base;
    ASSERT_TRUE(WinMapDrive(t));
    const TPCString path(u"T:\\state");
    folder.SetPath(&path);

    PcFsVolInfo& i = W().info;
    i.m_nt = 1;
    i.m_osMajor = 5;
    i.m_osMinor = 1;
    i.m_maxNameLength = 255;
    i.m_volFlags = kNtfsBoth;
    const TPCString root(u"T:"), windows(u"W:\\WINDOWS");
    i.m_rootFolder.SetPath(&root);
    i.m_sysFolder.SetPath(&windows);
    W().second = i;
    vol = MakeVolume();
  }
  void TearDown() override {
    for (ModuleData* o : {vol, gSecond}) {
      if (!o) continue;
      o->send("PDsP"_fc);
      o->send("Dspo"_fc);
    }
    gSecond = nullptr;
    for (ModuleData* o : {exec, set, gCatalog, tree, server, store, gProviders, gVolController}) o->send("Dspo"_fc);
    gCatalog = gProviders = gVolController = nullptr;
    Undefine("TRot"_fc, "DExc"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    Undefine("TRot"_fc, kRegFileSig);
    Undefine("TRot"_fc, kWin2DbSig);
    if (oldStateFile)
      Define("TRot"_fc, kStateFileSig, oldStateFile);
    else
      Undefine("TRot"_fc, kStateFileSig);
    WinDrivesClear();
    fs::remove_all(base);
    KernelTest::TearDown();
  }
  ModuleData* MakeVolume() {
    ModuleData* v = NewOf(VolumeClass());
    EXPECT_EQ(v->send("Setu"_fc), 0);
    EXPECT_EQ(v->send("vSpD"_fc, &W().info), 0);
    return v;
  }
  intptr_t Build(intptr_t type, ModuleData* target, ModuleData* second, bool withSnapshot = true) {
    return vol->send("VBSF"_fc, withSnapshot ? set : nullptr, withSnapshot ? 12 : 0, store, &folder, type, target,
                     second, 31);
  }
  std::string RegFilePath() const { return base + "/state/KestReg.dat"; }
  void MakeSystemVolume() {
    const TPCString windows(u"T:\\WINDOWS");
    W().info.m_sysFolder.SetPath(&windows);
  }
  std::string StateFilePath() const { return base + "/state/KestSec.dat"; }
  PcVolStateInfo Recorded() {
    PcVolStateInfo s;
    const Bytes& b = W().catalog["PTIn"_fc];
    EXPECT_EQ(s.Import(b.data(), int(b.size())), 0);
    return s;
  }
};

// The record's 72 bytes, field by field, against a hand-built image; reading checks
// the header and the length and leaves the record alone when either fails.
TEST_F(PcVTopStateTest, TheStateRecordIsByteExact) {
  PcVolStateInfo s;
  s.nt = 1;
  s.ntServer = 0;
  s.osMajor = 5;
  s.osMinor = 2;
  s.dbOffered = 7;
  s.dbSaved = 4;
  s.registryTried = 1;
  s.securityTried = 1;
  s.systemVolume = 0;
  s.volFlags = 0x00418002;
  const Bytes want = {
      0x2E, 0x53, 0x54, 0x56, 0x00, 0x01, 0x00, 0x01,  // 'VTS.' 256 256
      0x01, 0x00, 0x00, 0x00,                          // NT
      0x00, 0x00, 0x00, 0x00,                          // server
      0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 5.2
      0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // offered, saved
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // registry, security tried
      0x00, 0x00, 0x00, 0x00,                          // system volume
      0x02, 0x80, 0x41, 0x00,                          // flags
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(want.size(), size_t(kVolStateSize));
  Bytes out(kVolStateSize, 0xEE);
  s.Export(out.data());
  EXPECT_EQ(out, want);

  PcVolStateInfo back;
  ASSERT_EQ(back.Import(want.data(), kVolStateSize), 0);
  Bytes again(kVolStateSize);
  back.Export(again.data());
  EXPECT_EQ(again, want);

  PcVolStateInfo kept;
  kept.osMajor = 9;
  EXPECT_EQ(kept.Import(want.data(), kVolStateSize - 1), kErrStoreShort);
  Bytes other = want;
  other[0] = 'X';
  EXPECT_EQ(kept.Import(other.data(), kVolStateSize), kErrPersistWrongTag);
  EXPECT_EQ(kept.osMajor, 9u);
}

// Which backups and duplicates save the security state, and what the snapshot's
// record then says.
TEST_F(PcVTopStateTest, TheSecurityStateIsSavedWhereTheOptionsAndTheVolumeAllowIt) {
  struct Case {
    const char* name;
    intptr_t type;
    uint32_t flags;
    uint32_t nt;
    int32_t securityOff;  // 'NT1 ' for a backup, 'NT5 ' for a duplicate
    bool target;
    uint32_t secondFlags;  // 0: no second volume
    std::vector<std::string> calls;
  };
  const std::vector<std::string> saved = {"Setu", "SFiO", "SFiC", "SFBa 0", "SFiS 1"};
  const Case cases[] = {
      {"backup", 1, kNtfsBoth, 1, 0, true, 0, saved},
      {"option off", 1, kNtfsBoth, 1, 1, true, 0, {}},
      {"no backup privilege", 1, kVolFlagNtfs | kVolFlagRestorePriv, 1, 0, true, 0, saved},
      {"not NTFS", 1, kVolFlagFat32 | kVolFlagBackupPriv, 1, 0, true, 0, {}},
      {"no target", 1, kNtfsBoth, 1, 0, false, 0, {}},
      {"not NT", 1, kNtfsBoth, 0, 0, true, 0, {}},
      {"duplicate", 2, kNtfsBoth, 1, 0, true, kNtfsBoth, {"Setu", "SFiO", "SFiC", "SFBa 1", "SFiS 1"}},
      {"duplicate to FAT", 2, kNtfsBoth, 1, 0, true, kVolFlagFat32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().calls.clear();
    W().catalog.clear();
    W().answers = {{"SFiO"_fc, kErrNotFound}};
    W().options = {{c.type == 1 ? "NT1 "_fc : "NT5 "_fc, c.securityOff}};
    W().info.m_volFlags = c.flags;
    W().info.m_nt = c.nt;
    vol->send("vSpD"_fc, &W().info);
    std::remove(StateFilePath().c_str());
    if (c.secondFlags) {
      W().second = W().info;
      W().second.m_volFlags = c.secondFlags;
      gSecond = MakeVolume();
      gSecond->send("vSpD"_fc, &W().second);
    }
    EXPECT_EQ(Build(c.type, c.target ? tree : nullptr, gSecond), 0);
    EXPECT_EQ(W().calls, c.calls);
    if (!c.calls.empty()) {
      EXPECT_EQ(W().path, StateFilePath());
      EXPECT_EQ(W().target, tree);
      EXPECT_TRUE(fs::exists(StateFilePath()));
    }
    const PcVolStateInfo s = Recorded();
    EXPECT_EQ(s.securityTried, c.calls.empty() ? 0u : 1u);
    EXPECT_EQ(s.nt, c.nt);
    EXPECT_EQ(s.osMajor, 5u);
    EXPECT_EQ(s.osMinor, 1u);
    EXPECT_EQ(s.volFlags, c.flags);
    EXPECT_EQ(s.systemVolume, 0u);
    EXPECT_EQ(s.registryTried + s.dbSaved + s.dbOffered, 0u);
    if (gSecond) {
      gSecond->send("Dspo"_fc);
      gSecond = nullptr;
    }
  }
}

// The system volume saves the databases the options ask for and the machine offers,
// then the registry, then the security state; the record says what was saved, and
// the product id is kept. A data volume saves only the security state.
TEST_F(PcVTopStateTest, TheSystemVolumeSavesItsDatabasesRegistryAndSecurity) {
  struct Case {
    const char* name;
    bool system;
    int32_t options;  // 'NT10'
    int32_t offered;  // 'vDbf'
    std::vector<std::string> items;
    uint32_t saved;
    uint32_t registryTried;
  };
  const Case cases[] = {
      {"everything", true, 0xF, 7, {"WdBa 4", "WdBa 1", "WdBa 2", "RFBa"}, 7, 1},
      {"only COM+ offered", true, 0xF, 4, {"WdBa 4", "RFBa"}, 4, 1},
      {"registry only", true, 1, 7, {"RFBa"}, 0, 1},
      {"no options", true, 0, 7, {}, 0, 0},
      {"data volume", false, 0xF, 7, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().calls.clear();
    W().items.clear();
    W().catalog.clear();
    W().strings.clear();
    W().entries.clear();
    W().listed.clear();
    W().answers = {{"SFiO"_fc, kErrNotFound}};
    W().options = {{"NT10"_fc, c.options}};
    W().offered = c.offered;
    if (c.system) MakeSystemVolume();
    else W().info.m_sysFolder.Reset();
    std::remove(StateFilePath().c_str());
    std::remove(RegFilePath().c_str());
    EXPECT_EQ(Build(1, tree, nullptr), 0);
    EXPECT_EQ(W().items, c.items);
    EXPECT_EQ(W().calls, (std::vector<std::string>{"Setu", "SFiO", "SFiC", "SFBa 0", "SFiS 1"}));
    if (!c.items.empty()) {
      EXPECT_EQ(W().controllerArg, 31);
    }
    EXPECT_EQ(fs::exists(RegFilePath()), c.registryTried == 1);
    const PcVolStateInfo s = Recorded();
    EXPECT_EQ(s.systemVolume, c.system ? 1u : 0u);
    EXPECT_EQ(s.dbOffered, c.system ? uint32_t(c.offered) : 0u);
    EXPECT_EQ(s.dbSaved, c.saved);
    EXPECT_EQ(s.registryTried, c.registryTried);
    EXPECT_EQ(s.securityTried, 1u);
    EXPECT_EQ(W().strings.count("PVWC"_fc), c.system ? 1u : 0u);
    if (c.system) {
      EXPECT_EQ(W().strings["PVWC"_fc].ToUtf8(), "55274-640-1011873-23081");
    }
    // The system volume lists the machine's volumes but the network one.
    EXPECT_EQ(W().listed.size(), c.system ? 2u : 0u);
  }
}

// The volume list of a system volume's snapshot: one 'PVTr' entry a local volume
// owned by the metadata entry, its name and 88-byte record, listed in order; the
// volumes the station does not show are handed to the volume's controller.
TEST_F(PcVTopStateTest, TheSystemVolumeListsTheMachinesLocalVolumes) {
  MakeSystemVolume();
  W().answers = {{"SFiO"_fc, kErrNotFound}};
  ASSERT_EQ(Build(1, tree, nullptr), 0);
  ASSERT_EQ(W().listed, (std::vector<int32_t>{100, 101}));
  for (int32_t e : W().listed) EXPECT_EQ(W().entries[e], std::make_pair("PVTr"_fc, int32_t(77)));
  EXPECT_EQ(W().entryNames[100], "System");
  EXPECT_EQ(W().entryNames[101], "Data");
  const Bytes want = {
      0x2E, 0x53, 0x56, 0x56, 0x00, 0x01, 0x00, 0x01,  // 'VVS.' 256 256
      0x03, 0x00, 0x00, 0x00,                          // D: as 3
      0x45, 0x00, 0x00, 0x00,                          // flags
      0x02, 0x5B, 0xB0, 0x05, 0x5B, 0x00, 0x00, 0x00,  // total bytes 5 * 0x123456789A
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(want.size(), size_t(kVolEntrySize));
  EXPECT_EQ(W().entryBlocks[101], want);
  EXPECT_EQ(W().entryBlocks[100][8], 2);  // c: upper-cased
  EXPECT_EQ(W().refreshed, (std::vector<int32_t>{4, 5}));
}

// A failed part never hides behind a later good one: every part runs, the answer is
// the first failure, a failed registry save leaves no file, a database that failed
// is not marked saved.
TEST_F(PcVTopStateTest, EveryPartRunsAndTheFirstFailureIsAnswered) {
  struct Case {
    const char* name;
    std::map<std::string, intptr_t> itemAnswers;
    std::map<uint32_t, intptr_t> answers;
    bool controllers;
    intptr_t result;
    uint32_t saved;
    bool regFile;
  };
  const Case cases[] = {
      {"registry fails, security good", {{"RFBa", -3010}}, {}, true, -3010, 7, false},
      {"database fails first", {{"WdBa 1", -3003}, {"RFBa", -3010}}, {}, true, -3003, 6, false},
      {"security fails after a good registry", {}, {{"SFBa"_fc, -3021}}, true, -3021, 7, true},
      {"no controllers", {}, {}, false, kErrNotSupported, 0, false},
  };
  MakeSystemVolume();
  W().options = {{"NT10"_fc, 0xF}};
  W().offered = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().items.clear();
    W().calls.clear();
    W().itemAnswers = c.itemAnswers;
    W().answers = c.answers;
    W().controllers = c.controllers;
    std::remove(RegFilePath().c_str());
    EXPECT_EQ(Build(1, tree, nullptr), c.result);
    EXPECT_EQ(W().items.size(), c.controllers ? 4u : 0u);
    EXPECT_FALSE(W().calls.empty());  // the security pass ran
    EXPECT_EQ(fs::exists(RegFilePath()), c.regFile);
    EXPECT_EQ(Recorded().dbSaved, c.saved);
    EXPECT_EQ(Recorded().registryTried, 1u);
  }
}

// Which parts a restore puts back, by the snapshot's record; the databases' answer
// is the restore's, the registry's is its item's to report; a part put in place for
// the next start tells the execution that a restart is needed.
TEST_F(PcVTopStateTest, TheRestorePutsBackThePartsTheRecordAllows) {
  struct Case {
    const char* name;
    int major;  // -1: no record
    uint32_t system, offered;
    std::map<std::string, intptr_t> itemAnswers;
    int32_t restart;
    intptr_t result;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"no record", -1, 0, 0, {}, 0, 0, {"RFRe 3", "WdRe 4 3 1", "WdRe 1 3 1", "WdRe 2 3 1"}},
      {"system volume", 5, 1, 7, {}, 1, 0, {"RFRe 3", "WdRe 4 3 0", "WdRe 1 3 0", "WdRe 2 3 0"}},
      {"only COM+ offered", 5, 1, 4, {}, 0, 0, {"RFRe 3", "WdRe 4 3 0"}},
      {"data volume", 5, 0, 7, {}, 0, 0, {}},
      {"Windows NT 4", 4, 1, 7, {}, 0, 0, {"RFRe 3"}},
      {"registry fails", 5, 1, 4, {{"RFRe 3", -3010}}, 0, 0, {"RFRe 3", "WdRe 4 3 0"}},
      {"database fails", 5, 1, 4, {{"WdRe 4 3 0", -3003}}, 0, -3003, {"RFRe 3", "WdRe 4 3 0"}},
      {"COM+ fails, the others still tried", 5, 1, 7, {{"WdRe 4 3 0", -3003}}, 0, -3003,
       {"RFRe 3", "WdRe 4 3 0", "WdRe 1 3 0", "WdRe 2 3 0"}},
  };
  W().options = {{"NT12"_fc, 0xF}, {"NT3 "_fc, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().items.clear();
    W().errors.clear();
    W().catalog.clear();
    W().home.clear();
    W().itemAnswers = c.itemAnswers;
    W().restartSet = c.restart;
    if (c.major >= 0) {
      PcVolStateInfo s;
      s.osMajor = uint32_t(c.major);
      s.systemVolume = c.system;
      s.dbOffered = c.offered;
      Bytes b(kVolStateSize);
      s.Export(b.data());
      W().catalog["PTIn"_fc] = b;
    }
    StateData block;
    EXPECT_EQ(vol->send("VRSt"_fc, set, 12, exec, &folder, 3, &block, 5), c.result);
    EXPECT_EQ(W().items, c.items);
    if (!c.items.empty()) {
      EXPECT_EQ(W().home, "T:");  // the volume's root: the block maps no folder
      EXPECT_EQ(W().controllerArg, 5);
    }
    EXPECT_EQ(W().errors.size(), c.restart ? 2u : 0u);
    if (c.restart) {
      EXPECT_EQ(W().errors[0].substr(0, 2), "0 ");
    }
  }
}

// A file already there is added to; a pass that fails, or a save that fails, leaves
// no file and answers the failure; without a set and a snapshot nothing is recorded.
TEST_F(PcVTopStateTest, AFailedSaveLeavesNoFileAndAnswersTheFailure) {
  struct Case {
    const char* name;
    std::map<uint32_t, intptr_t> answers;
    intptr_t result;
    std::vector<std::string> calls;
    bool fileLeft;
  };
  const Case cases[] = {
      {"existing file", {}, 0, {"Setu", "SFiO", "SFBa 0", "SFiS 1"}, true},
      {"pass fails", {{"SFBa"_fc, -3021}}, -3021, {"Setu", "SFiO", "SFBa 0", "SFiS 1"}, false},
      {"save fails", {{"SFiS"_fc, -1115}}, -1115, {"Setu", "SFiO", "SFBa 0", "SFiS 1"}, false},
      {"open fails", {{"SFiO"_fc, -802}}, -802, {"Setu", "SFiO"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().calls.clear();
    W().answers = c.answers;
    std::fclose(std::fopen(StateFilePath().c_str(), "wb"));
    EXPECT_EQ(Build(1, tree, nullptr, false), c.result);
    EXPECT_EQ(W().calls, c.calls);
    EXPECT_EQ(fs::exists(StateFilePath()), c.fileLeft);
  }
  EXPECT_EQ(W().metaAsks, 0);
  EXPECT_TRUE(W().catalog.empty());
}

// A restore puts the state back through the block's volume when the options ask for
// it on an NTFS volume, privileged or not; a file that is missing is a failure
// unless the snapshot has no record or its record says no security was saved.
TEST_F(PcVTopStateTest, TheRestoreOpensTheStateFileAndHandsItTheBlock) {
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t securityOff;  // 'NT3 '
    bool tree;
    intptr_t open;       // 'SFiO''s answer
    int record;          // -1 none, else its securityTried word
    intptr_t result;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> restored = {"Setu", "SFiO", "SFRe"};
  const Case cases[] = {
      {"restore", kNtfsBoth, 0, true, 0, 1, 0, restored},
      {"option off", kNtfsBoth, 1, true, 0, 1, 0, {}},
      {"no restore privilege", kVolFlagNtfs | kVolFlagBackupPriv, 0, true, 0, 1, 0, restored},
      {"not NTFS", kVolFlagFat32 | kVolFlagRestorePriv, 0, true, 0, 1, 0, {}},
      {"no restore tree", kNtfsBoth, 0, false, 0, 1, 0, {}},
      {"file missing, saved", kNtfsBoth, 0, true, kErrNotFound, 1, kErrNotFound, {"Setu", "SFiO"}},
      {"file missing, no record", kNtfsBoth, 0, true, kErrNotFound, -1, 0, {"Setu", "SFiO"}},
      {"file missing, none saved", kNtfsBoth, 0, true, kErrNotFound, 0, 0, {"Setu", "SFiO"}},
      {"file damaged", kNtfsBoth, 0, true, -802, 1, -802, {"Setu", "SFiO"}},
  };
  // The block's volume is the one whose flags count.
  gSecond = MakeVolume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().calls.clear();
    W().block = nullptr;
    W().catalog.clear();
    if (c.record >= 0) {
      PcVolStateInfo s;
      s.securityTried = uint32_t(c.record);
      Bytes b(kVolStateSize);
      s.Export(b.data());
      W().catalog["PTIn"_fc] = b;
    }
    W().answers = {{"SFiO"_fc, c.open}};
    W().options = {{"NT3 "_fc, c.securityOff}};
    W().second.m_volFlags = c.flags;
    StateData block;
    block.destination = gSecond;
    block.sourceTree = c.tree ? tree : nullptr;
    EXPECT_EQ(vol->send("VRSt"_fc, set, 12, exec, &folder, 3, &block, 0), c.result);
    EXPECT_EQ(W().calls, c.calls);
    if (!c.calls.empty()) EXPECT_EQ(W().path, StateFilePath());
    EXPECT_EQ(W().block, c.calls == restored ? &block : nullptr);
  }
  EXPECT_EQ(W().metaAsks, 0);  // a restore makes no metadata entry
}

TEST_F(PcVTopStateTest, TheCheckSaysWhetherARestoreHasStateToPutBack) {
  struct Case {
    intptr_t type;
    uint32_t flags;
    uint32_t nt;
    std::map<uint32_t, int32_t> options;
    intptr_t answer;
  };
  const Case cases[] = {
      {3, kNtfsBoth, 1, {}, 1},
      {3, kVolFlagNtfs, 1, {}, 1},  // the privilege is the restore's to check
      {3, kNtfsBoth, 1, {{"NT3 "_fc, 1}}, 0},
      {3, kVolFlagFat32, 1, {}, 0},
      {3, kNtfsBoth, 0, {}, 0},
      {3, kVolFlagFat32, 1, {{"NT12"_fc, 1}}, 1},  // a system-state part is asked for
      {2, kNtfsBoth, 1, {{"NT5 "_fc, 1}}, 0},
      {2, kNtfsBoth, 1, {{"NT3 "_fc, 1}}, 1},
      {7, kNtfsBoth, 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.flags));
    W().options = c.options;
    W().info.m_volFlags = c.flags;
    W().info.m_nt = c.nt;
    EXPECT_EQ(vol->send("VCRS"_fc, exec, c.type), c.answer);
  }
}

}  // namespace
