// Volume access through the local volume tracker: the volume object of a record,
// its failures in each mode, the icon and the tree classes of a record.
#include "pcvloc_fixture.h"
#include "windisk/pcvtlocint.h"

namespace {

// The provider's answers beyond 'VpFc': no mount information, no folder picked again.
intptr_t provHasMount(ModuleData*, int32_t rec) { return rec == 99 ? 1 : 0; }
intptr_t provNoMount(ModuleData*, int32_t, DbvShareData*) { return -808; }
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
ClassData* AccessProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(ProviderClass());
    ModDefine(c, "VpTM"_fc, Hnd<provHasMount>);
    ModDefine(c, "VpGM"_fc, Hnd<provNoMount>);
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

}  // namespace
