// The storage-set object's segments and members: where the next segment goes, what is
// recorded, member information, and the size, count and room checks with their codes.
#include <sys/stat.h>
#include <unistd.h>

#include "devices/devices.h"
#include "vaults/tests/arc_fixture.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

TDate Day(int n) { return TDate::FromFileTime(130000000000000000ull + uint64_t(n) * 864000000000ull); }

// A stand-in tree that records the ranges it is asked to mark.
struct Marked {
  uint64_t start, end;
  uint32_t mark, second;
  bool operator==(const Marked&) const = default;
};
std::vector<Marked>& MarkLog() {
  static std::vector<Marked> log;
  return log;
}
intptr_t treeMark(ModuleData*, uint32_t sLo, uint32_t sHi, uint32_t eLo, uint32_t eHi, uint32_t mark,
                  uint32_t second) {
  MarkLog().push_back(Marked{sLo | uint64_t(sHi) << 32, eLo | uint64_t(eHi) << 32, mark, second});
  return 0;
}

class ArcSegTest : public ArcTest {
 protected:
  // The member being written, as the writer hands it over.
  static ArcLast Member(uint32_t index, uint64_t id, uint64_t capacity, uint64_t spaceLeft = 1) {
    ArcLast l;
    l.index = index;
    l.memberId = id;
    l.capacity = capacity;
    l.spaceLeft = spaceLeft;
    l.memberDate = Day(int(index) + 1);
    return l;
  }
  // Records the member, then a segment of length bytes on it for the session.
  void Write(const ArcLast& member, uint64_t length, const TDate& session) {
    TString name(u"tape"), second;
    set->send("RVSt"_fc, &member, 0, &name, &second);
    ArcSeg s;
    ASSERT_GE(set->send("RGSA"_fc, &s, 1), 0);
    s.memberIndex = int32_t(member.index);
    s.memberId = member.memberId;
    s.memberDate = member.memberDate;
    s.sessionDate = session;
    ASSERT_EQ(set->send("RGNw"_fc, &s, s.startAddress + length), 0);
  }
  ArcSeg Seg(int32_t i) {
    ArcSeg s;
    set->send("RGGt"_fc, i, &s);
    return s;
  }
  uint64_t Used() {
    uint64_t u = 0;
    set->send("Gusd"_fc, &u);
    return u;
  }
  uint64_t Free() {
    uint64_t f = 0;
    set->send("Gfre"_fc, &f);
    return f;
  }
};

TEST_F(ArcSegTest, ANewSetHasNoSegmentAndRoomForItsFirstMember) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ArcSeg s;
  s.startAddress = 99;
  EXPECT_EQ(set->send("RGSA"_fc, &s, 1), 0);
  EXPECT_EQ(s.memberIndex, 0);
  EXPECT_EQ(s.startAddress, 0u);
  EXPECT_EQ(Used(), 0u);
  EXPECT_EQ(Free(), 0u);
  uint32_t max = 0;
  EXPECT_EQ(set->send("RtMX"_fc, &max), 0);
  EXPECT_EQ(max, 999u);
  EXPECT_EQ(set->send("RGFd"_fc, uint64_t(0)), kErrArcNoSegment);
  EXPECT_EQ(set->send("RGNx"_fc, 0), kErrArcNoSegment);
  EXPECT_EQ(set->send("RGFg"_fc, uint64_t(0), 1, 0), kErrArcNoSegment);
  ArcVol v;
  EXPECT_EQ(set->send("RVIn"_fc, 0, &v), kErrArcNoMember);
  EXPECT_EQ(set->send("RVIn"_fc, -1, &v), kErrArcNoMember);
}

TEST_F(ArcSegTest, SegmentsFollowOneAnotherAcrossMembersAndSurviveAReload) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  Write(Member(0, 11, 10 * kMiB), 3 * kMiB, Day(1));
  Write(Member(0, 11, 10 * kMiB), 2 * kMiB, Day(2));
  // The writer closes member 0: the next segment starts member 1 where the data goes on.
  ASSERT_EQ(set->send("RVMg"_fc, 0, 0), 0);
  Data()->last.spaceLeft = 0;
  ArcSeg next;
  EXPECT_EQ(set->send("RGSA"_fc, &next, 1), 2);
  EXPECT_EQ(next.memberIndex, 1);
  EXPECT_EQ(next.startAddress, 5 * kMiB);
  Write(Member(1, 12, 10 * kMiB), 1 * kMiB, Day(2));
  ASSERT_EQ(set->send("FUpd"_fc), 0);

  ASSERT_EQ(OpenSet(), 0);
  EXPECT_EQ(set->send("RGCt"_fc), 3);
  EXPECT_EQ(set->send("RVCt"_fc, 1), 2);
  EXPECT_EQ(set->send("RVCt"_fc, 0), 2);
  EXPECT_EQ(Used(), 6 * kMiB);
  const ArcSeg s1 = Seg(1), s2 = Seg(2);
  EXPECT_EQ(s1.indexOnMember, 1);
  EXPECT_EQ(s1.startAddress, 3 * kMiB);
  EXPECT_EQ(s1.sessionDate, Day(2));
  EXPECT_EQ(s1.memberId, 11u);
  EXPECT_EQ(s2.memberIndex, 1);
  EXPECT_EQ(s2.indexOnMember, 0);
  // Appending continues member 1 after its segment.
  ArcSeg s;
  EXPECT_EQ(set->send("RGSA"_fc, &s, 1), 3);
  EXPECT_EQ(s.memberIndex, 1);
  EXPECT_EQ(s.indexOnMember, 1);
  EXPECT_EQ(s.memberId, 12u);
  EXPECT_EQ(s.memberDate, Day(2));
  EXPECT_EQ(s.startAddress, 6 * kMiB);
  // Without the append flag, or with set flag 0x02, it goes to a new member.
  EXPECT_EQ(set->send("RGSA"_fc, &s, 0), 3);
  EXPECT_EQ(s.memberIndex, 2);
  set->send("RStF"_fc, kArcFlagNewMember, 0);
  set->send("RGSA"_fc, &s, 1);
  EXPECT_EQ(s.memberIndex, 2);
  EXPECT_EQ(Free(), 0u);
  ArcLast l;
  EXPECT_EQ(set->send("RVGt"_fc, &l), 1);
  EXPECT_EQ(l.index, 2u);
  EXPECT_EQ(l.memberId, 0u);

  uint64_t start = 0, end = 0;
  uint32_t missing = 9;
  TDate day2 = Day(2);
  set->send("RSRg"_fc, &day2, &start, &end);
  EXPECT_EQ(start, 3 * kMiB);
  EXPECT_EQ(end, 6 * kMiB);
  set->send("RVRg"_fc, 0, &missing, &start, &end);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 5 * kMiB);
  EXPECT_EQ(set->send("RGNx"_fc, 0), 2);
  EXPECT_EQ(set->send("RGNx"_fc, 1), kErrArcNoSegment);
  EXPECT_EQ(set->send("RVgs"_fc, 0), 2);
  // The member being written counts its whole capacity as used.
  ArcVol v;
  ASSERT_EQ(set->send("RVIn"_fc, 1, &v), 0);
  EXPECT_EQ(v.state, 0);
  EXPECT_EQ(v.memberId, 12u);
  EXPECT_EQ(v.segmentBytes, kMiB);
  EXPECT_EQ(v.usedBytes, 10 * kMiB);
  ASSERT_EQ(set->send("RVIn"_fc, 0, &v), 0);
  EXPECT_EQ(v.usedBytes, 5 * kMiB);
  EXPECT_EQ(v.memberDate, Day(1));
  EXPECT_EQ(set->send("RVIn"_fc, 2, &v), kErrArcNoMember);
  const intptr_t second = Data()->memCon->send("rmen"_fc, 1);
  EXPECT_EQ(set->send("RVGI"_fc, second), 1);
  EXPECT_EQ(Free(), 0u);  // set flag 0x02 is still on
  set->send("RStF"_fc, 0, kArcFlagNewMember);
  EXPECT_EQ(Free(), 9 * kMiB);
}

TEST_F(ArcSegTest, FindLooksIntoGapsAndAnOverlapIsShortenedOnlyWhenRead) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ModuleData* con = Data()->segCon;
  ArcSeg a, b;
  a.startAddress = 100;
  a.length = 200;  // runs past b's start
  b.startAddress = 250;
  b.length = 50;
  ASSERT_EQ(con->send("rgad"_fc, &a), 0);
  ASSERT_EQ(con->send("rgad"_fc, &b), 0);
  const struct {
    uint64_t address;
    intptr_t index;
  } finds[] = {{0, 0}, {100, 0}, {249, 0}, {250, 0}, {299, 0}, {300, kErrArcNoSegment}};
  for (const auto& f : finds) EXPECT_EQ(set->send("RGFd"_fc, f.address), f.index) << f.address;
  EXPECT_EQ(Seg(0).length, 150u);
  ArcSeg stored;
  con->send("rggt"_fc, 0, &stored);
  EXPECT_EQ(stored.length, 200u);
  // A gap between segments belongs to the later one.
  a.length = 100;
  con->send("rgst"_fc, 0, &a);
  EXPECT_EQ(set->send("RGFd"_fc, uint64_t(220)), 1);
  EXPECT_EQ(Seg(5).startAddress, 0u);
}

TEST_F(ArcSegTest, AnEndNotAfterTheStartIsReportedAndRecordedEmpty) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ArcSeg s;
  s.startAddress = 500;
  DebugExpect reports;
  EXPECT_EQ(set->send("RGNw"_fc, &s, uint64_t(400)), 0);
  EXPECT_EQ(reports.Count(), 1);
  EXPECT_EQ(Seg(0).length, 0u);
  EXPECT_EQ(Used(), 500u);
}

TEST_F(ArcSegTest, FlagsOverAddressesAndWhereARecatalogResumes) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  for (int i = 0; i < 4; ++i) Write(Member(0, 11, 100 * kMiB, 1), kMiB, Day(i));
  ArcSeg r;
  set->send("RGRc"_fc, &r);
  EXPECT_EQ(r.startAddress, 4 * kMiB);
  EXPECT_EQ(r.memberIndex, 0);
  EXPECT_EQ(r.indexOnMember, 4);
  // The trailing run carrying 0x02 starts at segment 2.
  for (uint64_t at : {kMiB + 5, 2 * kMiB, 3 * kMiB + 7}) EXPECT_EQ(set->send("RGFg"_fc, at, kArcSegScanMark, 0), 0);
  set->send("RGFg"_fc, kMiB, 0, kArcSegScanMark);
  EXPECT_EQ(set->send("RGFg"_fc, 100 * kMiB, kArcSegScanMark, 0), 0);  // no segment holds it
  set->send("RGRc"_fc, &r);
  EXPECT_EQ(r.startAddress, 2 * kMiB);
  EXPECT_EQ(r.sessionDate, Day(2));
  // A run reaching back to the first segment resets the record.
  set->send("RGFg"_fc, kMiB, kArcSegScanMark, 0);
  set->send("RGFg"_fc, uint64_t(0), kArcSegScanMark, 0);
  r.startAddress = 1;
  set->send("RGRc"_fc, &r);
  EXPECT_EQ(r.startAddress, 0u);
  EXPECT_EQ(r.memberIndex, 0);
  // The flag set and cleared at once is cleared.
  set->send("RGFg"_fc, uint64_t(0), 0x08, 0x08);
  EXPECT_EQ(Seg(0).flags, kArcSegScanMark);
}

TEST_F(ArcSegTest, AMissingMemberIsMarkedInItsSegmentsAndInTrees) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  Write(Member(0, 11, 10 * kMiB), kMiB, Day(1));
  Write(Member(0, 11, 10 * kMiB), kMiB, Day(2));
  Data()->last.spaceLeft = 0;
  Write(Member(1, 12, 10 * kMiB), kMiB, Day(2));
  Write(Member(1, 12, 10 * kMiB), kMiB, Day(3));
  ASSERT_EQ(set->send("RVMg"_fc, 1, 1), 0);
  EXPECT_EQ(Data()->last.closed, 1u);
  EXPECT_EQ(Free(), 0u);
  ArcSeg s;
  set->send("RGSA"_fc, &s, 1);
  EXPECT_EQ(s.memberIndex, 2);
  EXPECT_EQ(set->send("RVCt"_fc, 0), 1);
  ArcVol v;
  ASSERT_EQ(set->send("RVIn"_fc, 1, &v), 0);
  EXPECT_EQ(v.state, 1);
  EXPECT_EQ(v.segmentBytes, 2 * kMiB);
  EXPECT_EQ(v.startAddress, 2 * kMiB);
  EXPECT_EQ(v.mediaName, TString(u"2-Weekly"));
  EXPECT_EQ(v.memberName, TString(u"tape"));

  static ClassData* treeCls = ArcStandIn("Trmk"_fc, Hnd<treeMark>);
  ModuleData* tree = NewOf(treeCls);
  MarkLog().clear();
  EXPECT_EQ(set->send("RMRg"_fc, tree, nullptr, 64, 0), 0);  // the run is still open at the end
  EXPECT_EQ(MarkLog(), (std::vector<Marked>{{2 * kMiB, 4 * kMiB, 64, 0}}));
  MarkLog().clear();
  TDate day2 = Day(2);
  set->send("RVMg"_fc, 1, 0);
  set->send("RVMg"_fc, 0, 1);
  EXPECT_EQ(set->send("RMRg"_fc, tree, &day2, 1, 2), 4);
  EXPECT_EQ(MarkLog(), (std::vector<Marked>{{kMiB, 2 * kMiB, 1, 2}}));
  tree->send("Dspo"_fc);
}

// A segment container in memory whose n-th store fails.
struct SegTable {
  std::vector<ArcSeg> segs;
  int storesLeft = 0;
};
SegTable& Table() {
  static SegTable t;
  return t;
}
intptr_t tableCount(ModuleData*) { return intptr_t(Table().segs.size()); }
intptr_t tableGet(ModuleData*, int32_t i, ArcSeg* out) {
  if (i >= 0 && size_t(i) < Table().segs.size()) *out = Table().segs[size_t(i)];
  return 0;
}
intptr_t tableSet(ModuleData*, int32_t i, const ArcSeg* seg) {
  if (Table().storesLeft-- == 0) return kAlmoNoMemory;
  Table().segs[size_t(i)] = *seg;
  return 16;
}

TEST_F(ArcSegTest, AMemberIsMarkedMissingWholeOrNotAtAll) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  static ClassData* cls = [] {
    ClassData* c = ArcStandIn("rgcn"_fc, Hnd<tableCount>);
    ModDefine(c, "rggt"_fc, Hnd<tableGet>);
    ModDefine(c, "rgst"_fc, Hnd<tableSet>);
    return c;
  }();
  ModuleData* table = NewOf(cls);
  ModuleData* real = Data()->segCon;
  Data()->segCon = table;
  Table().segs.assign(4, ArcSeg());
  Table().segs[3].memberIndex = 1;
  Table().storesLeft = 2;  // the third segment of member 0 fails
  Data()->memberCount = 1;
  EXPECT_EQ(set->send("RVMg"_fc, 0, 1), kAlmoNoMemory);
  for (const ArcSeg& seg : Table().segs) EXPECT_EQ(seg.missing, 0u);
  EXPECT_EQ(Data()->last.closed, 0u);
  Table().storesLeft = 100;
  EXPECT_EQ(set->send("RVMg"_fc, 0, 1), 0);
  EXPECT_EQ(Table().segs[2].missing, 1u);
  EXPECT_EQ(Table().segs[3].missing, 0u);
  Data()->segCon = real;
  table->send("Dspo"_fc);
}

TEST_F(ArcSegTest, TheLastMemberKeepsAUserCapacity) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  // Nothing is recorded without a member date or id.
  ArcLast none = Member(0, 0, kMiB);
  set->send("RVSt"_fc, &none, 0, nullptr, nullptr);
  EXPECT_EQ(Data()->memberCount, 0u);
  set->send("RStC"_fc, uint64_t(7 * kMiB + 3));
  uint64_t cap = 0;
  set->send("RGtC"_fc, &cap);
  EXPECT_EQ(cap, 7 * kMiB + 3);
  EXPECT_EQ(Data()->last.nominalCapacity, 7 * kMiB);
  ArcLast m = Member(0, 11, 99 * kMiB);
  set->send("RVSt"_fc, &m, 1, nullptr, nullptr);
  EXPECT_EQ(Data()->memberCount, 1u);
  EXPECT_EQ(Data()->last.capacity, 7 * kMiB + 3);
  EXPECT_TRUE(Data()->flags & kArcFlagDeviceComp);
  set->send("RStC"_fc, uint64_t(0));
  set->send("RGtC"_fc, &cap);
  EXPECT_EQ(cap, 0u);
  set->send("RVSt"_fc, &m, 0, nullptr, nullptr);
  EXPECT_EQ(Data()->last.capacity, 99 * kMiB);
}

intptr_t noRoom(ModuleData*, int32_t, TString*, TString*) { return kAlmoNoMemory; }

TEST_F(ArcSegTest, AMemberTheMemberListCannotTakeIsNotRecorded) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ArcLast first = Member(0, 11, kMiB);
  set->send("RVSt"_fc, &first, 0, nullptr, nullptr);
  static ClassData* fullCls = ArcStandIn("rmsc"_fc, Hnd<noRoom>);
  ModuleData* full = NewOf(fullCls);
  ModuleData* members = Data()->memCon;
  Data()->memCon = full;
  ArcLast second = Member(1, 12, 2 * kMiB);
  EXPECT_EQ(set->send("RVSt"_fc, &second, 0, nullptr, nullptr), kAlmoNoMemory);
  Data()->memCon = members;
  full->send("Dspo"_fc);
  EXPECT_EQ(Data()->memberCount, 1u);
  EXPECT_EQ(Data()->last.memberId, 11u);
  EXPECT_EQ(members->send("rmcn"_fc), 1);
}

TEST_F(ArcSegTest, AFullMemberStillTakesDataSoNoNewMemberIsCounted) {
  ArcMakeParms p = NewParms(kArcKindFile);
  ASSERT_EQ(CreateSet(p), 0);
  Write(Member(0, 11, 4 * kMiB), 4 * kMiB, Day(1));
  EXPECT_EQ(Free(), 1u);
  uint32_t max = 0;
  EXPECT_EQ(set->send("RtMX"_fc, &max), 0);
  EXPECT_EQ(max, 1u);
  // With the member closed the file set would need a second member.
  Data()->last.spaceLeft = 0;
  EXPECT_EQ(Free(), 0u);
  EXPECT_EQ(set->send("RtMX"_fc, &max), kErrArcCount);
  EXPECT_EQ(max, 1u);
}

// A session that failed (a full disk) leaves bytes past the set's recorded data end:
// the room check counts them as free, and the next writing open cuts them off. A
// gibibyte past the end is made sparse, so the disk's own free space stays as it was.
TEST_F(ArcSegTest, BytesPastTheRecordedDataEndAreRoomAndGoAtTheNextWritingOpen) {
  const std::string path = dir + "/Full.kbf";
  CreateFileSetAt(path);
  Write(Member(0, 11, 4 * kMiB), 4000, Day(1));  // blocks 0 to 7 of the member
  const uint64_t end = kDevFileDataOffset + 8 * kDevBlockSize;
  ASSERT_EQ(truncate(path.c_str(), off_t(end)), 0);
  uint64_t room = 0, out = 0;
  set->send("RAlo"_fc, &room);
  ASSERT_LT(room, ~uint64_t(0));
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  EXPECT_EQ(set->send("RtCS"_fc, uint64_t(0), room + kGiB / 2, &out), kErrArcSpace);
  ASSERT_EQ(truncate(path.c_str(), off_t(end + kGiB)), 0);
  EXPECT_EQ(set->send("RtCS"_fc, uint64_t(0), room + kGiB / 2, &out), 0);
  EXPECT_EQ(out, 0u);
  ASSERT_EQ(set->send("FUpd"_fc), 0);

  // Opened for writing again: cut at the recorded end, the data before it kept.
  CloseSet();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(uint64_t(st.st_size), end + kGiB);  // the catalog went back after the bytes
  TFileLoc at(TString::FromUtf8(path));
  auto* file = Make(gArcFileClass);
  ASSERT_EQ(file->send("FOpn"_fc, &at, kFileReadWrite, 0), 0);
  ArcMakeParms p;
  p.catalogFile = file;
  p.dataFileDocument = 1;
  ASSERT_EQ(SetUpSet(&p), 0);
  ASSERT_EQ(set->send("RWrO"_fc), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), end);
  EXPECT_EQ(Data()->memberCount, 1u);
}

// A catalog made afresh for a data file whose own was lost records no data: the
// writing open of the recatalog that reads the data back keeps every byte of it.
TEST_F(ArcSegTest, ACatalogMadeAfreshKeepsTheDataItIsToReadBack) {
  const std::string path = dir + "/Lost.kbf";
  CreateFileSetAt(path);
  Write(Member(0, 11, 4 * kMiB), 4000, Day(1));  // blocks 0 to 7 of the member
  const uint64_t end = kDevFileDataOffset + 8 * kDevBlockSize;
  ASSERT_EQ(truncate(path.c_str(), off_t(end)), 0);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  CloseSet();
  TFileLoc at(TString::FromUtf8(path));
  for (int pass = 0; pass < 2; ++pass) {
    // The rebuild, then the recatalog's writing open.
    auto* file = Make(gArcFileClass);
    if (pass == 0) ASSERT_EQ(file->send("KTrb"_fc), 0);
    ASSERT_EQ(file->send("FOpn"_fc, &at, kFileReadWrite, 0), 0);
    ArcMakeParms p = NewParms(kArcKindFile, u"Lost");
    p.create = pass == 0 ? 1 : 0;
    p.catalogFile = file;
    p.dataFileDocument = 1;
    ASSERT_EQ(SetUpSet(&p), 0);
    EXPECT_EQ(Data()->memberCount, 0u);
    if (pass == 1) ASSERT_EQ(set->send("RWrO"_fc, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_size), end) << pass;
    CloseSet();
  }
}

TEST_F(ArcSegTest, EachLimitGivesItsCodeAndOutValue) {
  // Size: a file set fails from 2^40 bytes on; the other kinds at 1,048,576,000 KB with a
  // surcharge of one in 200.
  const struct {
    uint32_t kind;
    uint64_t size;
    intptr_t code;
    uint64_t out;
  } sizes[] = {
      {kArcKindTape, 1043359204ull * 1024, 0, 0},
      {kArcKindTape, 1043359205ull * 1024, kErrArcSpace, 1048576000},
      {kArcKindFile, 1043359205ull * 1024, 0, 0},
      {kArcKindFile, (uint64_t(1) << 40) - 1, 0, 0},
      {kArcKindFile, uint64_t(1) << 40, kErrArcSpace, 0x3FFFFFFF},
  };
  for (const auto& c : sizes) {
    ASSERT_EQ(CreateSet(NewParms(c.kind)), 0);
    uint64_t out = 5;
    EXPECT_EQ(set->send("RtSS"_fc, c.size, &out), c.code) << c.size;
    EXPECT_EQ(out, c.out);
  }
  // Used data counts: 1 MiB written leaves 1 MiB less.
  ASSERT_EQ(CreateSet(NewParms(kArcKindFile)), 0);
  Write(Member(0, 11, 10 * kMiB), kMiB, Day(1));
  uint64_t out = 0;
  EXPECT_EQ(set->send("RtSS"_fc, (uint64_t(1) << 40) - kMiB - 1, &out), 0);
  EXPECT_EQ(set->send("RtSS"_fc, (uint64_t(1) << 40) - kMiB, &out), kErrArcSpace);

  // Members: a file set holds one.
  Data()->last.spaceLeft = 0;
  uint32_t max = 0;
  EXPECT_EQ(set->send("RtMX"_fc, &max), kErrArcCount);
  EXPECT_EQ(max, 1u);

  // Catalog room: the volume's free space.
  uint64_t room = 0;
  set->send("RAlo"_fc, &room);
  ASSERT_GT(room, 0u);
  ASSERT_LT(room, ~uint64_t(0));
  EXPECT_EQ(set->send("RtCS"_fc, uint64_t(0), uint64_t(1024), &out), 0);
  EXPECT_EQ(out, 0u);
  // A file set counts its data too; the shortfall is told in KB, 8 more. The volume's
  // free space may move a little between the two questions.
  constexpr uint64_t kTiB = uint64_t(1) << 40;
  EXPECT_EQ(set->send("RtCS"_fc, room, kTiB, &out), kErrArcSpace);
  EXPECT_GT(out, kTiB / 1024 - kMiB);
  EXPECT_LT(out, kTiB / 1024 + kMiB);
  EXPECT_EQ(set->send("RtCS"_fc, uint64_t(0), ~uint64_t(0) - 1, &out), kErrArcSpace);
}

// A session container holding a given number of visible sessions.
int32_t& VisibleSessions() {
  static int32_t n = 0;
  return n;
}
intptr_t sessionCount(ModuleData*, int raw) { return raw ? VisibleSessions() + 1 : VisibleSessions(); }

TEST_F(ArcSegTest, ADataFileDocumentSetHoldsAtMost2400VisibleSessions) {
  ArcMakeParms p = NewParms(kArcKindFile);
  p.dataFileDocument = 1;
  ASSERT_EQ(CreateSet(p), 0);
  static ClassData* sessCls = ArcStandIn("rscn"_fc, Hnd<sessionCount>);
  ModuleData* sessions = NewOf(sessCls);
  ModuleData* real = Data()->sessCon;
  Data()->sessCon = sessions;
  const struct {
    int32_t visible;
    uint32_t dataDoc;
    intptr_t code;
    uint32_t out;
  } cases[] = {{2399, 1, 0, 7}, {2400, 1, kErrArcCount, 2400}, {2401, 1, 0, 7}, {2400, 0, 0, 7}};
  for (const auto& c : cases) {
    VisibleSessions() = c.visible;
    Data()->dataFileDocument = c.dataDoc;
    uint32_t out = 7;
    EXPECT_EQ(set->send("RtSC"_fc, &out), c.code) << c.visible;
    EXPECT_EQ(out, c.out);
  }
  Data()->sessCon = real;
  sessions->send("Dspo"_fc);
}

TEST_F(ArcSegTest, FilesAreCountedOverTheVisibleSessions) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  ModuleData* con = Data()->sessCon;
  ModuleData* st = Data()->store;
  const struct {
    uint32_t nodes;
    bool hidden;
  } sessions[] = {{10, false}, {5, true}, {7, false}};
  for (int i = 0; i < 3; ++i) {
    TDate d = Day(i);
    ASSERT_EQ(con->send("rsad"_fc, &d, 0, sessions[i].hidden ? &d : nullptr), 0);
    ArcSessInfo info;
    info.nodeCount = sessions[i].nodes;
    TMemory m;
    ASSERT_TRUE(m.SetSize(size_t(info.StoreSize())));
    ASSERT_GT(info.Export(m.MemPtr(), info.StoreSize()), 0);
    ASSERT_GE(st->send("TSBF"_fc, con->send("rsen"_fc, i, 1), "RSIf"_fc, &m), 0);
  }
  EXPECT_EQ(set->send("RGNF"_fc), 17);
}

}  // namespace
