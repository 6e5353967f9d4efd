// Volume access through the local volume tracker: the volume object of a record,
// its failures in each mode, the icon and the tree classes of a record.
#include "pcvloc_fixture.h"
#include "hostio/voltrack.h"
#include "windisk/pcvtlocint.h"
#include "windows/wnet.h"

namespace {

// The provider's answers beyond 'VpFc': no mount information, no folder picked again.
intptr_t provHasMount(ModuleData*, int32_t rec) { return rec == 99 ? 1 : 0; }
intptr_t provNoPick(ModuleData*, int32_t, int32_t) { return -1201; }
// Records made through the provider: their type, and the parent of each subvolume.
std::map<int32_t, uint32_t>& Types() {
  static std::map<int32_t, uint32_t> t;
  return t;
}
std::map<int32_t, int32_t>& Parents() {
  static std::map<int32_t, int32_t> p;
  return p;
}
intptr_t provCreate(ModuleData*, const DbvData* d, uint32_t type, int32_t) {
  const int32_t rec = int32_t(Records().size()) + 1;
  Records()[rec] = *d;
  Types()[rec] = type;
  return rec;
}
intptr_t provLink(ModuleData*, int32_t sub, int32_t parent) {
  Parents()[sub] = parent;
  return 0;
}
intptr_t provIsSub(ModuleData*, int32_t rec) { return Parents().count(rec) ? 1 : 0; }
intptr_t provParent(ModuleData*, int32_t rec) { return Parents().count(rec) ? Parents()[rec] : 0; }
// The mount information the test gives each record, and what the tracker stored
// ('VpSM': the record, the information, its keep argument).
std::map<int32_t, DbvShareData>& Mounts() {
  static std::map<int32_t, DbvShareData> m;
  return m;
}
struct Stored {
  int32_t rec;
  DbvShareData share;
  int keep;
};
std::vector<Stored>& StoredMounts() {
  static std::vector<Stored> s;
  return s;
}
uint32_t& RecordFlags() {
  static uint32_t f = 0;
  return f;
}
intptr_t provGetMount(ModuleData*, int32_t rec, DbvShareData* out) {
  auto it = Mounts().find(rec);
  if (it == Mounts().end()) return -808;
  *out = it->second;
  return 0;
}
intptr_t provSetMount(ModuleData*, int32_t rec, const DbvShareData* share, int keep) {
  StoredMounts().push_back({rec, *share, keep});
  Mounts()[rec] = *share;
  if (keep) RecordFlags() = keep > 0 ? RecordFlags() | 0x20 : RecordFlags() & ~0x20u;
  return 0;
}
intptr_t provFlags(ModuleData*, int32_t) { return RecordFlags(); }
ClassData* AccessProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(ProviderClass());
    ModDefine(c, "VpTM"_fc, Hnd<provHasMount>);
    ModDefine(c, "VpGM"_fc, Hnd<provGetMount>);
    ModDefine(c, "VpSM"_fc, Hnd<provSetMount>);
    ModDefine(c, "VpGF"_fc, Hnd<provFlags>);
    ModDefine(c, "VRSV"_fc, Hnd<provNoPick>);
    ModDefine(c, "VpCr"_fc, Hnd<provCreate>);
    ModDefine(c, "VpSS"_fc, Hnd<provLink>);
    ModDefine(c, "VpST"_fc, Hnd<provIsSub>);
    ModDefine(c, "VpSP"_fc, Hnd<provParent>);
    return c;
  }();
  return cls;
}

class VtLoAccessTest : public VLocTest {
 protected:
  ModuleData* tracker = nullptr;
  ModuleData* access = nullptr;

  void SetUp() override {
    VLocTest::SetUp();
    access = NewOf(AccessProviderClass());
    tracker = NewOf(gVtLoClass);
    ASSERT_EQ(tracker->send("Setu"_fc, nullptr), 0);
    VtLoOf(tracker)->provider = access;
    VtLoOf(tracker)->polling = 1;  // no drive polls: the records are the test's
    Types().clear();
    Parents().clear();
    Mounts().clear();
    StoredMounts().clear();
    RecordFlags() = 0;
  }
  void TearDown() override {
    VtLoOf(tracker)->polling = 0;
    tracker->send("Dspo"_fc);
    access->send("Dspo"_fc);
    VLocTest::TearDown();
  }
  int32_t Add(const DbvData& d) {
    const int32_t rec = int32_t(Records().size()) + 1;
    Records()[rec] = d;
    return rec;
  }
};

TEST_F(VtLoAccessTest, AccessGivesASetUpVolumeOrTheReason) {
  Mkdir("sub");
  ModuleData* v = nullptr;
  ASSERT_EQ(tracker->send("VpAc"_fc, Add(Record(u"T:\\sub")), &v, -1), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(VLocStatus(v), 0);
  Close(v);

  // A subvolume whose folder went: silent in a negative mode, and the user is
  // offered the folder picker otherwise (refused here).
  DbvData gone = Record(u"T:\\gone");
  gone.name = u"Gone";
  const int32_t rec = Add(gone);
  v = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(tracker->send("VpAc"_fc, rec, &v, -1), -1101);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(tracker->send("VpAc"_fc, rec, &v, 1), -1102);
  EXPECT_EQ(v, nullptr);

  // A volume of another serial: the question is asked and, with no one to answer, cancelled.
  DbvData other = Record(u"T:\\");
  other.serial ^= 1;
  other.name = u"Other";
  EXPECT_EQ(tracker->send("VpAc"_fc, Add(other), &v, 1), -1201);
  EXPECT_EQ(v, nullptr);
}

TEST_F(VtLoAccessTest, IconsAndTreeClassesFollowTheRecord) {
  struct Case {
    const char16_t* folder;
    uint64_t total;
    int32_t rec;
    int32_t icon;
  } cases[] = {
      {u"T:\\", 1474560, 0, 20560},        // a floppy
      {u"T:\\", 40000000000ull, 0, 20563},  // a hard disk
      {u"T:\\sub", 40000000000ull, 0, 20562},
      {u"T:\\", 1474560, 99, 20561},       // with mount information
  };
  for (const Case& c : cases) {
    DbvData d = Record(c.folder);
    d.totalBytes = c.total;
    const int32_t rec = c.rec ? c.rec : Add(d);
    if (c.rec) Records()[c.rec] = d;
    int32_t icon = 0;
    EXPECT_EQ(tracker->send("VpGN"_fc, &icon, rec), 0);
    EXPECT_EQ(icon, c.icon);
  }
  struct Tree {
    uint32_t fsFlags, catalog, live;
  } trees[] = {
      {0x400000, "@tnt"_fc, "@NLT"_fc}, {0x1000000, "@tnt"_fc, "@NLT"_fc}, {0x200000, "@tf3"_fc, "@F3L"_fc},
      {0x100000, "@tft"_fc, "@VFL"_fc}, {0x10000000, "@tft"_fc, "@VFL"_fc}, {0, 0, 0},
  };
  for (const Tree& t : trees) {
    DbvData d;
    d.fsFlags = t.fsFlags;
    EXPECT_EQ(uint32_t(tracker->send("VRTS"_fc, &d)), t.catalog);
    ModuleData* live = FromWord<ModuleData*>(tracker->send("VRTM"_fc, &d));
    if (live && t.live) {
      EXPECT_EQ(live->cls->sig, t.live);
      live->send("Dspo"_fc);
    } else {
      // Without flags, or where the live tree classes are not built yet: none.
      EXPECT_EQ(live, nullptr);
      if (!t.live) {
        EXPECT_FALSE(Logged().empty());
      }
    }
  }
}

TEST_F(VtLoAccessTest, SubvolumesAndTheParentOfAnOrphan) {
  Mkdir("a");
  Mkdir("a/b");
  const int32_t whole = Add(Record(u"T:\\"));
  TPCFolderLoc a, b;
  TPCString pa(u"T:\\a"), pb(u"T:\\a\\b");
  a.SetPath(&pa);
  b.SetPath(&pb);
  const int32_t subA = int32_t(tracker->send("VpSC"_fc, whole, &a));
  ASSERT_GT(subA, 0);
  EXPECT_EQ(Types()[subA], "VSub"_fc);
  EXPECT_EQ(Parents()[subA], whole);
  EXPECT_EQ(Path(Records()[subA].folder.Path()), u"T:\\a");
  EXPECT_TRUE(Records()[subA].flags & 0x10);
  // A subvolume of a subvolume hangs under the volume.
  const int32_t subB = int32_t(tracker->send("VpSC"_fc, subA, &b));
  ASSERT_GT(subB, 0);
  EXPECT_EQ(Parents()[subB], whole);

  // An orphan subvolume of a volume that is not there gets a volume record.
  DbvData orphan = Record(u"Q:\\data");
  orphan.volume.SetRootPath(TPCString(u"Q:\\"));
  orphan.volumeName = u"Disc";
  orphan.parentCreated = 1234;
  orphan.flags = 0x30;
  const int32_t sub = Add(orphan);
  const int32_t made = int32_t(tracker->send("VpMP"_fc, sub));
  ASSERT_GT(made, 0);
  EXPECT_EQ(Types()[made], "VLcl"_fc);
  EXPECT_EQ(Parents()[sub], made);
  EXPECT_EQ(Path(Records()[made].folder.Path()), u"Q:");
  EXPECT_EQ(Records()[made].name, TString(u"Disc"));
  EXPECT_EQ(Records()[made].created, 1234u);
  EXPECT_EQ(Records()[made].flags & 0x30, 0u);
  // It has a parent now, and a subvolume of a volume that is there needs none.
  EXPECT_EQ(tracker->send("VpMP"_fc, sub), 0);
  EXPECT_EQ(tracker->send("VpMP"_fc, subA), 0);
  // No subvolume of a volume that is not there.
  EXPECT_EQ(tracker->send("VpSC"_fc, sub, &a), 0);
}

// The login block the user interface gets, and the user's answers in turn.
struct NetLoginParms {
  TString server, share, user, password, prompt;
  int32_t reserved[2];
};
struct LoginAnswer {
  std::u16string user;
  int32_t answer;
};
std::vector<NetLoginParms>& Asked() {
  static std::vector<NetLoginParms> a;
  return a;
}
std::vector<LoginAnswer>& Answers() {
  static std::vector<LoginAnswer> a;
  return a;
}
// Called once the user confirmed, as a user who fixes what kept the volume away.
void (*&OnLogin())() {
  static void (*f)() = nullptr;
  return f;
}
intptr_t uiLogin(ModuleData*, NetLoginParms* login, int32_t* answer) {
  Asked().push_back(*login);
  const size_t n = Asked().size() - 1;
  if (n >= Answers().size()) return 0;  // no answer: the dialog stays cancelled
  login->user = TString(Answers()[n].user.c_str());
  login->password = TString(u"secret");
  *answer = Answers()[n].answer;
  if (*answer == kQueryAccepted && OnLogin()) OnLogin()();
  return 0;
}
std::vector<std::string>& Alerts() {
  static std::vector<std::string> a;
  return a;
}
void KeepAlert(int, const TString& text) { Alerts().push_back(text.ToUtf8()); }

std::u16string Me() {
  char16_t b[256];
  DWORD n = 256;
  return GetUserNameW(b, &n) ? std::u16string(b) : std::u16string();
}
// 0 when the share has a connection of its own (not a letter's).
DWORD ShareUser() {
  char16_t b[256];
  DWORD n = 256;
  return WNetGetUserW(u"\\\\srv\\share", b, &n);
}

// A record of T: whose serial no longer matches, with mount information for
// the share \\srv\share (mapped over the same folder): the volume opens only
// once the user, asked for the login, puts the serial right.
class VtLoMountTest : public VtLoAccessTest {
 protected:
  ModuleData* ui = nullptr;
  int32_t rec = 0;

  void SetUp() override {
    VtLoAccessTest::SetUp();
    WinDrive share;
    share.root = u"\\\\srv\\share";
    share.folder = vol_;
    ASSERT_TRUE(WinMapDrive(share));
    static ClassData* uiClass = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "NLDg"_fc, Hnd<uiLogin>);
      return c;
    }();
    VtLoOf(tracker)->polling = 0;  // the share is mounted only outside a poll
    ui = NewOf(uiClass);
    ui->send("poAd"_fc, "PAtr"_fc);
    Asked().clear();
    Answers().clear();
    Alerts().clear();
    OnLogin() = [] {
      for (auto& [r, d] : Records()) d.serial ^= 0x5A5A;
    };
    AlertSetSink(KeepAlert);
    DbvData d = Record(u"T:\\");
    d.serial ^= 0x5A5A;
    d.name = u"Shared";
    rec = Add(d);
  }
  void TearDown() override {
    AlertSetSink(nullptr);
    OnLogin() = nullptr;
    ui->send("Dspo"_fc);
    VtLoAccessTest::TearDown();
  }
  void SetMount(const char16_t* remote, const char16_t* user) {
    DbvShareData m;
    m.resource.m_remoteName = TPCString(remote);
    m.resource.m_displayType = 3;
    m.resource.m_usage = 1;
    m.userName = TPCString(user);
    Mounts()[rec] = m;
  }
  int Access(int mode, ModuleData** v) { return int(tracker->send("VpAc"_fc, rec, v, mode)); }
  // The record becomes drive N:, a share the system has connected, and keeps
  // the mount information of another share.
  void MapRemoteN() {
    WinDrive n;
    n.root = u"N:";
    n.folder = vol_;
    n.type = DRIVE_REMOTE;
    ASSERT_TRUE(WinMapDrive(n));
    DbvData d = Record(u"N:\\");
    d.volume.SetRootPath(TPCString(u"N:\\"));
    Records()[rec] = d;
    SetMount(u"\\\\old\\place", u"keeper");
  }
};

TEST_F(VtLoMountTest, SystemConnectionFirstAndCancelledWhenTheVolumeStillFails) {
  SetMount(u"\\\\srv\\share", Me().c_str());
  ModuleData* v = nullptr;
  // The system's own connection is taken: no one is asked, nothing stored. The
  // volume still fails, so the connection made for it is cancelled again.
  EXPECT_EQ(Access(-1, &v), -1102);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(Asked().empty());
  EXPECT_TRUE(StoredMounts().empty());
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(ShareUser(), DWORD(ERROR_NOT_CONNECTED));
}

TEST_F(VtLoMountTest, RefusedConnectionAsksOnceAndNeverStoresThePassword) {
  SetMount(u"\\\\srv\\share", u"other");
  Answers() = {{Me(), kQueryAccepted}};
  ModuleData* v = nullptr;
  ASSERT_EQ(Access(0, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(VLocStatus(v), 0);
  Close(v);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0].server, TString(u"srv"));
  EXPECT_EQ(Asked()[0].share, TString(u"share"));
  EXPECT_EQ(Asked()[0].user, TString(u"other"));
  EXPECT_GT(Asked()[0].prompt.Length(), 0);
  EXPECT_TRUE(Alerts().empty());
  // The user name the user gave is kept, never as remembered; the mount
  // information has no room for a password.
  ASSERT_EQ(StoredMounts().size(), 1u);
  EXPECT_EQ(Path(StoredMounts()[0].share.userName), Me());
  EXPECT_LT(StoredMounts()[0].keep, 0);
  EXPECT_EQ(ShareUser(), 0u);
}

TEST_F(VtLoMountTest, EachRefusalAlertsAndACancelEndsSilently) {
  SetMount(u"\\\\srv\\share", u"other");
  Answers() = {{u"bob", kQueryAccepted}, {u"bob", -1201}};
  OnLogin() = nullptr;
  ModuleData* v = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(Access(1, &v), -1201);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(Asked().size(), 2u);
  ASSERT_EQ(Alerts().size(), 1u);  // the refused login; none after the cancel
  EXPECT_NE(Alerts()[0].find("srv"), std::string::npos);
  EXPECT_NE(Alerts()[0].find("bob"), std::string::npos);

  // A mode that stays silent asks no one and shows nothing.
  Asked().clear();
  Alerts().clear();
  EXPECT_NE(Access(-1, &v), 0);
  EXPECT_TRUE(Asked().empty());
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(VtLoMountTest, AShareNotThereAlertsOnceWithItsNames) {
  SetMount(u"\\\\srv\\gone", u"other");
  ModuleData* v = nullptr;
  EXPECT_NE(Access(0, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(Asked().empty());
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find("gone"), std::string::npos);
}

TEST_F(VtLoMountTest, SaveMountKeepsTheDriveConnectionUnlessRemembered) {
  MapRemoteN();

  RecordFlags() = 0x20;  // the user chose to remember: left alone unless forced
  EXPECT_EQ(tracker->send("vtSM"_fc, rec, 0), 0);
  EXPECT_TRUE(StoredMounts().empty());
  RecordFlags() = 0;
  EXPECT_EQ(tracker->send("vtSM"_fc, rec, 0), 0);
  ASSERT_EQ(StoredMounts().size(), 1u);
  EXPECT_EQ(Path(StoredMounts()[0].share.resource.m_remoteName), u"\\\\srv\\share");
  EXPECT_EQ(Path(StoredMounts()[0].share.userName), u"keeper");
  EXPECT_EQ(StoredMounts()[0].keep, 0);  // remembering unchanged
  RecordFlags() = 0x20;
  EXPECT_EQ(tracker->send("vtSM"_fc, rec, 1), 0);
  EXPECT_EQ(StoredMounts().size(), 2u);

  // A volume that is not there.
  ASSERT_TRUE(WinUnmapDrive(u"N:"));
  EXPECT_EQ(tracker->send("vtSM"_fc, rec, 1), -1102);
  EXPECT_EQ(StoredMounts().size(), 2u);
}

// The question about a remembered connection: the answer and choice to give,
// and the prompts asked.
struct RememberQuestion {
  int answer = kQueryAccepted;
  int index = 0;
  std::vector<std::u16string> prompts;
} gRemember;
int AnswerRemember(int, const intptr_t* words) {
  const TString* prompt = FromWord<const TString*>(words[2]);
  gRemember.prompts.emplace_back(prompt->GetBuffer(), size_t(prompt->Length()));
  *FromWord<int32_t*>(words[0]) = gRemember.index;
  return gRemember.answer;
}

// Remembering takes the drive's current connection and keeps it; when already
// remembered the user takes the current one again, forgets, or cancels. No
// password is asked for.
TEST_F(VtLoMountTest, RememberKeepsTheCurrentConnectionOrForgetsIt) {
  MapRemoteN();
  SetQueryAnswerer(AnswerRemember);
  struct Case {
    uint32_t flags;
    int answer, index;
    std::vector<int> keeps;  // of each store of the mount information
    uint32_t flagsAfter;
  };
  const Case cases[] = {
      {0, kQueryAccepted, 0, {0, 1}, 0x20},     // not yet remembered: no question
      {0x20, kQueryAccepted, 0, {0, 1}, 0x20},  // the current connection instead
      {0x20, kQueryAccepted, 1, {-1, 0}, 0},    // forget, then the current one kept unremembered
      {0x20, kQueryCancelled, 0, {}, 0x20},     // nothing changes
  };
  for (const Case& c : cases) {
    SetMount(u"\\\\old\\place", u"keeper");
    StoredMounts().clear();
    RecordFlags() = c.flags;
    gRemember = {c.answer, c.index, {}};
    EXPECT_EQ(tracker->send("VpRP"_fc, rec), 0);
    std::vector<int> keeps;
    for (const Stored& st : StoredMounts()) keeps.push_back(st.keep);
    EXPECT_EQ(keeps, c.keeps) << c.flags << " " << c.index;
    EXPECT_EQ(RecordFlags(), c.flagsAfter);
    if (!c.keeps.empty()) {
      EXPECT_EQ(Path(Mounts()[rec].resource.m_remoteName), u"\\\\srv\\share");
    }
    ASSERT_EQ(gRemember.prompts.size(), c.flags ? 1u : 0u);
    if (c.flags) {
      EXPECT_NE(gRemember.prompts[0].find(u"place"), std::u16string::npos);
    }
  }
  EXPECT_TRUE(Asked().empty());  // no login dialog, no password

  // No mount information: its error, nothing stored.
  Mounts().clear();
  StoredMounts().clear();
  EXPECT_EQ(tracker->send("VpRP"_fc, rec), -808);
  EXPECT_TRUE(StoredMounts().empty());
  SetQueryAnswerer(nullptr);
}

// Eject waits for the tracker thread to take the request (a volume without a
// letter has none to take), then lets polls run again; a drive that will not
// eject (T: is a fixed drive) answers its error, not 0.
TEST_F(VtLoMountTest, EjectWaitsForTheTrackerAndRestoresPolling) {
  for (const char16_t* root : {u"\\\\srv\\share\\", u"T:\\"}) {
    hostio::TWinDisk volume;
    volume.SetRootPath(TPCString(root));
    int32_t out = 7;
    tracker->send("VREJ"_fc, &volume, &out);
    if (root[0] == u'T') {
      EXPECT_EQ(out, -1100);
    } else {
      EXPECT_EQ(out, 0);
    }
    EXPECT_EQ(VtLoOf(tracker)->polling, 0);
    EXPECT_NE(hostio::WinDiskCheckEject(&volume), 0);
  }
}

}  // namespace
