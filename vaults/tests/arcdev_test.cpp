// Device login and preflight of a storage set, and truncation of its catalog.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>

#include "arc_fixture.h"
#include "datafile_fixture.h"
#include "devices/devices.h"
#include "tree/treeclass.h"

namespace {

constexpr uint32_t kGeneric = "@gtr"_fc;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// A requester that wants the member described by Want() and gives up when it is absent.
RunDevSpData& Want() {
  static RunDevSpData want;
  return want;
}
int reqNext(ModuleData*, RunDevSpData* rec) {
  *rec = Want();
  rec->filled = 1;
  return 0;
}
intptr_t reqGiveUp(ModuleData*, int32_t, TString*) { return -1; }

std::string Contents(const std::string& path) {
  std::string b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  for (int c; (c = fgetc(f)) != EOF;) b.push_back(char(c));
  fclose(f);
  return b;
}

class ArcDevTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    Want() = RunDevSpData{};
    static ClassData* cls = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "RDNx"_fc, Hnd<reqNext>);
      ModDefine(c, "RDCh"_fc, Hnd<reqGiveUp>);
      return c;
    }();
    requester = NewOf(cls);
  }
  void TearDown() override {
    CloseSet();
    requester->send("Dspo"_fc);
    DevDriveClearAll();
    ArcTest::TearDown();
  }
  // A file set whose document is its data file, open for writing.
  void CreateFileSet() {
    doc = dir + "/Weekly.kbf";
    CreateFileSetAt(doc);
  }
  intptr_t Login() {
    ModuleData *driver = nullptr, *device = nullptr;
    intptr_t r = set->send("RDLi"_fc, requester, &driver, &device, 0);
    EXPECT_EQ(Data()->device, device);
    return r;
  }
  // A session holding files at archive spans, each (name, start, length); a name with
  // a '/' goes into a folder.
  struct File {
    const char16_t* name;
    uint64_t at, length;
  };
  void Session(const TDate& date, std::initializer_list<File> files) {
    ASSERT_EQ(set->send("RSNw"_fc, &date, kGeneric, 0), 0);
    ModuleData* t = nullptr;
    ASSERT_EQ(set->send("RSRq"_fc, &date, 1, &t, 0), 0);
    TreeNodes* n = TreeNodeSpace(t);
    const int32_t root = n->Add(0, u"V", true, n->NextIdentity());
    for (const File& f : files) {
      std::u16string name = f.name;
      int32_t folder = root;
      if (size_t slash = name.find(u'/'); slash != std::u16string::npos) {
        folder = n->Add(root, name.substr(0, slash), true, n->NextIdentity());
        name = name.substr(slash + 1);
      }
      const int32_t r = n->Add(folder, name, false, n->NextIdentity());
      n->SetWide(r, treefmt::kPosition, f.at);
      n->SetWide(r, treefmt::kLength, f.length);
    }
    t->send("Tchg"_fc);
    ASSERT_EQ(set->send("RSRe"_fc, &date, 1), 0);
  }
  void Segment(const TDate& session, int32_t member, uint64_t start, uint64_t end) {
    ArcSeg s;
    s.sessionDate = session;
    s.memberIndex = member;
    s.memberId = 100 + uint64_t(member);
    s.memberDate = At(50 + uint64_t(member));
    s.startAddress = start;
    ASSERT_EQ(set->send("RGNw"_fc, &s, end), 0);
  }
  // The last member recorded: index, capacity, space left.
  void LastMember(uint32_t index) {
    ArcLast last;
    last.memberId = 100 + index;
    last.index = index;
    last.memberDate = At(50 + index);
    last.capacity = 1 << 20;
    last.spaceLeft = 1000;
    TString name(u"m");
    set->send("RVSt"_fc, &last, 0, &name, &name);
    ASSERT_EQ(Data()->memberCount, index + 1);
  }
  // The names of the nodes of a session's tree, folders ending in '/'; empty when absent.
  std::set<std::u16string> Nodes(const TDate& date) {
    ModuleData* t = nullptr;
    std::set<std::u16string> out;
    if (set->send("RSRq"_fc, &date, 2, &t, 0) != 0) return out;
    TreeNodes* n = TreeNodeSpace(t);
    n->Walk(0, [&](int32_t r) { out.insert(n->Name(r) + (r < 0 ? u"/" : u"")); });
    set->send("RSRe"_fc, &date, 2);
    return out;
  }
  std::string doc;
  ModuleData* requester = nullptr;
};

// A file set logs its data file in through the device library; a data file of another
// member or set, or one whose header is damaged, fails the login with the library's code,
// keeps no device and touches neither the data file nor the catalog.
TEST_F(ArcDevTest, TheDataFileIsLoggedInOnlyForItsOwnSetAndMember) {
  CreateFileSet();
  ASSERT_EQ(Login(), 0);
  ASSERT_NE(Data()->device, nullptr);
  ASSERT_EQ(NameDataFile(Data()->device, u"Weekly"), 0);
  EXPECT_EQ(set->send("RDLo"_fc), 0);
  EXPECT_EQ(Data()->device, nullptr);
  EXPECT_EQ(set->send("RDLo"_fc), 0);  // nothing held

  const DevMediaHeader h = DataFileHeader(doc);
  Want().mediumId = h.memberId;
  ASSERT_EQ(Login(), 0);
  EXPECT_EQ(set->send("RDLo"_fc), 0);

  auto rewrite = [&](const DevMediaHeader& other) {
    int f = open(doc.c_str(), O_RDWR);
    EXPECT_EQ(DevHeaderStore(f, kDevDataFileHeaderOffset, other), 0);
    close(f);
  };
  DevMediaHeader otherSet = h;
  otherSet.setName = TString(u"Monthly");
  const struct {
    const char* name;
    std::function<void()> change;
    uint64_t id;
    intptr_t code;
  } cases[] = {
      {"another member", [] {}, h.memberId + 1, kDevWrongMember},
      {"another set", [&] { rewrite(otherSet); }, h.memberId, kDevWrongSet},
      {"damaged header",
       [&] {
         int f = open(doc.c_str(), O_RDWR);
         EXPECT_EQ(pwrite(f, "\xFF\xFE\xFD\xFC", 4, off_t(kDevDataFileHeaderOffset)), 4);
         close(f);
       },
       0, kDevDamagedHeader},
  };
  const std::string fork = doc + ".kfc";
  for (const auto& c : cases) {
    c.change();
    const std::string data = Contents(doc), catalog = Contents(fork);
    Want().mediumId = c.id;
    EXPECT_EQ(Login(), c.code) << c.name;
    EXPECT_EQ(Data()->device, nullptr) << c.name;
    EXPECT_EQ(Contents(doc), data) << c.name;
    EXPECT_EQ(Contents(fork), catalog) << c.name;
  }
  TString media;
  EXPECT_EQ(set->send("RDMN"_fc, &media), 0);
  EXPECT_GT(media.Length(), 0u);
}

// Preflight: a file set has one member; a removable-disk set looks for its next
// member's medium by name, then for a blank one.
TEST_F(ArcDevTest, PreflightFindsTheMediumOfTheMemberOrABlankOne) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindFile)), 0);
  EXPECT_EQ(set->send("RDPf"_fc, 1, 0), kErrArcOneMember);
  EXPECT_EQ(set->send("RDPf"_fc, 0, 0), 0);
  EXPECT_EQ(set->send("RDPf"_fc, -1, 7), 0);

  // Flag 0x01 would wait for the medium: the searches that fail here do not wait.
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  EXPECT_EQ(set->send("RDPf"_fc, -1, 6), kErrNotFound);  // no drive
  const std::string media = dir + "/media";
  ASSERT_EQ(mkdir(media.c_str(), 0700), 0);
  const int drive = DevDriveAdd(kArcKindDisk, TString(u"D1"), TString::FromUtf8(media));
  ASSERT_GE(drive, 0);
  EXPECT_EQ(set->send("RDPf"_fc, -1, 6), kErrNotFound);  // the drive is empty
  ASSERT_EQ(mkdir((media + "/blank").c_str(), 0700), 0);
  ASSERT_EQ(DevDriveLoad(drive, TString(u"blank")), 0);
  EXPECT_EQ(set->send("RDPf"_fc, -1, 6), 0);
  EXPECT_EQ(set->send("RDPf"_fc, 0, 0), kErrArcNoMember);  // no member 0 yet
}

// Truncation after a failed member: the member's segments go, the last kept session
// loses exactly the files whose data lay beyond the cut, the next backup starts a new
// member, and all of it stays so after a reload.
TEST_F(ArcDevTest, TruncationAfterAFailedMemberKeepsACatalogThatHolds) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  const TDate s1 = At(1), s2 = At(2);
  Session(s1, {{u"x", 0, 1000}});
  Session(s2, {{u"f1", 1000, 200}, {u"f2", 1400, 300}, {u"sub/f3", 1600, 100}, {u"f4", 2900, 100}});
  Segment(s1, 0, 0, 1000);
  Segment(s2, 0, 1000, 1500);
  Segment(s2, 1, 1500, 3000);
  LastMember(1);
  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(1500), 0, 0), 0);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after a reload" : "at once");
    EXPECT_EQ(set->send("RGCt"_fc), 2);
    EXPECT_EQ(Data()->memberCount, 1u);
    EXPECT_EQ(Data()->last.closed, 3u);
    EXPECT_EQ(Data()->flags & (kArcFlagFresh | kArcFlagNewMember), kArcFlagFresh);
    EXPECT_EQ(Data()->modified, s2);
    EXPECT_EQ(Nodes(s1), (std::set<std::u16string>{u"V/", u"x"}));
    EXPECT_EQ(Nodes(s2), (std::set<std::u16string>{u"V/", u"f1"}));
    ArcSeg next;
    EXPECT_EQ(set->send("RGSA"_fc, &next, 1), 2);
    EXPECT_EQ(next.memberIndex, 1);  // a new member
    EXPECT_EQ(next.startAddress, 1500u);
    ASSERT_EQ(OpenSet(), 0);
  }
}

// Mode 2 keeps the earlier segments of the member cut into, mode 0 drops the whole
// member; no kept session keeps a file whose data lay in a dropped segment.
TEST_F(ArcDevTest, TruncationModesKeepOrDropTheMemberCutInto) {
  const TDate s1 = At(1), s2 = At(2);
  const struct {
    intptr_t mode;
    intptr_t segments;
    uint32_t members, closed;
    std::set<std::u16string> kept;
  } cases[] = {
      {2, 2, 2, 0, {u"V/", u"a", u"b"}},
      {0, 1, 1, 3, {u"V/", u"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
    Session(s1, {{u"a", 0, 500}, {u"b", 1500, 100}});
    Session(s2, {{u"c", 2000, 1000}});
    Segment(s1, 0, 0, 1000);
    Segment(s1, 1, 1000, 2000);
    Segment(s2, 1, 2000, 3000);
    LastMember(1);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(2500), c.mode, 0), 0);
    EXPECT_EQ(set->send("RGCt"_fc), c.segments);
    EXPECT_EQ(Data()->memberCount, c.members);
    EXPECT_EQ(Data()->last.closed, c.closed);
    EXPECT_EQ(set->send("RSFd"_fc, &s2), kErrArcNoSession);
    EXPECT_EQ(Nodes(s1), c.kept);
  }
}

// Address 0 empties the set: snapshots, sessions, segments and members.
TEST_F(ArcDevTest, TruncationAtZeroEmptiesTheSet) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  const TDate s1 = At(1);
  Session(s1, {{u"x", 0, 1000}});
  Segment(s1, 0, 0, 1000);
  LastMember(0);
  ModuleData* volume = Make(gResultTreeClass);
  const TTreeDate when = TTreeDate::FromTDate(s1);
  volume->send("Tnew"_fc, "Disk"_fc, &when);
  uint32_t snap = 0;
  ASSERT_EQ(set->send("KTNw"_fc, volume, &snap, 0), 0);
  volume->send("Dspo"_fc);
  Data()->flags = 0;
  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("KTCt"_fc), 0);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
  EXPECT_EQ(set->send("RGCt"_fc), 0);
  EXPECT_EQ(Data()->memberCount, 0u);
  EXPECT_EQ(Data()->memCon->send("rmcn"_fc), 0);
  EXPECT_EQ(Data()->flags & kArcFlagFresh, kArcFlagFresh);
  EXPECT_TRUE(Data()->modified.IsDefault());
}

// Emptying a file set in mode 1 names its data file anew, without data; a locked catalog
// file stops a truncation before anything changes.
TEST_F(ArcDevTest, EmptyingAFileSetReinitialisesItsDataFile) {
  CreateFileSet();
  ASSERT_EQ(Login(), 0);
  ASSERT_EQ(NameDataFile(Data()->device, u"Weekly"), 0);
  ASSERT_EQ(set->send("RDLo"_fc), 0);
  const uint64_t before = DataFileHeader(doc).memberId;
  const TDate s1 = At(1);
  Session(s1, {{u"x", 0, 1000}});
  Segment(s1, 0, 0, 1000);
  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  EXPECT_EQ(Data()->device, nullptr);
  const DevMediaHeader after = DataFileHeader(doc);
  EXPECT_NE(after.memberId, before);
  EXPECT_EQ(after.mediumName, TString(u"Weekly"));
  EXPECT_EQ(std::filesystem::file_size(doc), kDevFileDataOffset);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
}

TEST_F(ArcDevTest, ALockedCatalogStopsATruncation) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  const TDate s1 = At(1);
  Session(s1, {{u"x", 0, 1000}});
  Segment(s1, 0, 0, 1000);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  namespace fs = std::filesystem;
  const fs::path path = dir + "/set.kbc";
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const intptr_t locked = set->send("FTLk"_fc);
  EXPECT_NE(locked, 0);
  EXPECT_EQ(set->send("KTrn"_fc, uint64_t(0), 0, 0), locked);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 1);
  EXPECT_EQ(set->send("RGCt"_fc), 1);
}

}  // namespace
