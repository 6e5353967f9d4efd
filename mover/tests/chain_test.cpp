// The backup chain through the real stages: each member read back record by record.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "mover/filecheck.h"

namespace {

// A small tree's session through the real stages: every file with the folders it
// needs once, an empty file's empty 'Fork', a run split into 'Fork' and 'Cont's, a
// compressed and a plain run, a second name as a 'Link', zeros after the last
// record; each file recorded at the place its records take.
TEST_F(ChainTest, ASmallTreeReadsBackRecordByRecord) {
  Tree({{u"top", 7}, {u"a\\empty", 0}, {u"a\\packed", 30000}, {u"a\\b\\split", 100000}, {u"a\\b\\twin", 100000}},
       {u"a\\", u"a\\b\\"});
  tree_->t().SetFlags(Ref(u"a\\packed"), 4, 0);
  for (auto p : {u"a\\b\\split", u"a\\b\\twin"}) tree_->t().SetWide(Ref(p), treefmt::kMatchId, 0x77);
  ASSERT_EQ(Begin(), 4);
  Member(0);
  ASSERT_EQ(Pass(), 0);
  const std::vector<Rec> recs = EndMember();

  EXPECT_EQ(Names(recs), (std::vector<std::vector<Named>>{
                             {kSgmtN, kTInfN, D(u""), Fi(u"top"), Fk(u"top"), Tl(u"top"), D(u"a\\"),
                              Fi(u"a\\empty"), Fk(u"a\\empty"), Tl(u"a\\empty"), Fi(u"a\\packed"), Fk(u"a\\packed"),
                              Tl(u"a\\packed"), D(u"a\\b\\"), Fi(u"a\\b\\split"), Fk(u"a\\b\\split"), kContN,
                              Tl(u"a\\b\\split"), {kLink, u"a\\b\\twin"}}}));
  // Parents: the root under 1, each folder and file under its own.
  const struct {
    const char16_t* path;
    const char16_t* parent;
  } parents[] = {{u"top", u""}, {u"a\\", u""}, {u"a\\empty", u"a\\"}, {u"a\\b\\", u"a\\"},
                 {u"a\\b\\split", u"a\\b\\"}};
  for (const Rec& r : recs) {
    if (r.nodeId == Id(u"")) {
      EXPECT_EQ(r.parentId, 1u);
    }
    for (const auto& p : parents) {
      if ((r.magic == kDiry || r.magic == kFile) && r.nodeId == Id(p.path)) {
        EXPECT_EQ(r.parentId, Id(p.parent));
      }
    }
    if (r.magic == kFork || r.magic == kCont) {
      EXPECT_LE(r.length, 32768u);
    }
  }
  const auto runs = Runs(recs);
  EXPECT_EQ(runs.at(Id(u"top")).at(0), Data(u"top", 0, 7));
  EXPECT_TRUE(runs.at(Id(u"a\\empty")).at(0).empty());
  EXPECT_EQ(runs.at(Id(u"a\\b\\split")).at(0), Data(u"a\\b\\split", 0, 100000));
  const Rec& packed = *std::find_if(recs.begin(), recs.end(),
                                    [&](const Rec& r) { return r.magic == kFork && r.nodeId == Id(u"a\\packed"); });
  EXPECT_EQ(packed.word, kForkCompressed);
  EXPECT_LT(runs.at(Id(u"a\\packed")).at(0).size(), 30000u);
  // The session ends on a block: zeros after the last record, read past as padding.
  const Rec& last = recs.back();
  const Segment& seg = x_.segments.back();
  EXPECT_EQ(seg.end % kUnit, 0u);
  EXPECT_EQ(Bytes(image_.begin() + long(seg.member + last.address + last.length - seg.start),
                  image_.begin() + long(seg.member + seg.end - seg.start)),
            Bytes(seg.end - last.address - last.length, 0));
  // All accepted at the end, and recorded where the records lie; the second name where the first is.
  EXPECT_EQ(x_.accepted, std::vector<intptr_t>{4});
  auto placed = Recorded();
  EXPECT_EQ(placed.at(u"a\\b\\twin"), placed.at(u"a\\b\\split"));
  placed.erase(u"a\\b\\twin");
  EXPECT_EQ(placed, Places(recs));
  EXPECT_TRUE(Reports().empty());
}

// At the space limit the writer has the executor start a new segment and the file
// goes on there in 'Cont', 'Fork' and 'Tail' records with no new 'File'; the files
// before the limit are accepted as the segment ends, the rest at the end.
TEST_F(ChainTest, ASegmentFilledAtTheSpaceLimitGoesOnInTheNext) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {{u"f1", 5000}, {u"f2", 40000}};
  // The addresses of an unlimited session: the end of f1, and f2's 'Fork'.
  Tree(files, {});
  ASSERT_EQ(Begin(), 2);
  Member(0);
  ASSERT_EQ(Pass(), 0);
  uint64_t f1End = 0, f2Fork = 0;
  for (const Rec& r : EndMember()) {
    if (r.magic == kTail && r.nodeId == Id(u"f1")) f1End = r.address + 32;
    if (r.magic == kFork && r.nodeId == Id(u"f2")) f2Fork = r.address;
  }
  Stop();

  const std::vector<Named> head = {kSgmtN, kTInfN, D(u""), Fi(u"f1"), Fk(u"f1"), Tl(u"f1")};
  auto join = [&](std::vector<Named> more) {
    std::vector<Named> all = head;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const struct Case {
    const char* name;
    uint64_t space;
    std::vector<std::vector<Named>> want;
    long starts;  // 'ArSt's: a head that did not fit is told again at its new address
  } cases[] = {
      {"f1 ends at the limit", f1End,
       {head, {kSgmtN, kTInfN, D(u""), Fi(u"f2"), Fk(u"f2"), kContN, Tl(u"f2")}}, 3},
      {"fork cut", f2Fork + 40 + 20,
       {join({Fi(u"f2"), Fk(u"f2")}), {kSgmtN, kTInfN, kContN, Tl(u"f2"), D(u"")}}, 2},
      {"cont sized with its head", f2Fork + 32768 + 100,
       {join({Fi(u"f2"), Fk(u"f2"), kContN}), {kSgmtN, kTInfN, kContN, Tl(u"f2"), D(u"")}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree(files, {});
    ASSERT_EQ(Begin(), 2);
    Member(c.space);
    ASSERT_EQ(Pass(), 0);
    const std::vector<Rec> recs = EndMember();
    EXPECT_EQ(Names(recs), c.want);
    EXPECT_EQ(std::count(x_.calls.begin(), x_.calls.end(), "ArSt"_fc), c.starts);
    EXPECT_EQ(std::count(x_.calls.begin(), x_.calls.end(), "ArNG"_fc), 1);
    ASSERT_EQ(x_.segments.size(), 2u);
    EXPECT_LE(x_.segments[0].end - x_.segments[0].start, c.space);
    EXPECT_EQ(Runs(recs).at(Id(u"f2")).at(0), Data(u"f2", 0, 40000));
    EXPECT_EQ(x_.accepted, (std::vector<intptr_t>{1, 1}));
    // f2 is recorded from its 'File' in the first segment to its 'Tail' in the second.
    EXPECT_EQ(Recorded(), Places(recs));
    Stop();
  }
}

// At the end of the medium the member keeps what lies before the address reached;
// the source goes back and sends the file again under 'FRST' on the next member,
// from the start of the last chunk that began at or before that address.
TEST_F(ChainTest, AFullMediumSendsTheFileAgainFromItsLastChunk) {
  Tree({{u"a", 100}, {u"b", kBig}, {u"c", 10}}, {});
  ASSERT_EQ(Begin(), 3);
  Member(0);
  {
    FileSizeLimit limit(kDevFileDataOffset + 3 * (1u << 20));
    ASSERT_EQ(Pass(), 1);
  }
  EXPECT_EQ(x_.calls.back(), "ArOv"_fc);
  EXPECT_EQ(x_.accepted, std::vector<intptr_t>{1});
  const uint64_t cut = x_.next;
  EXPECT_GT(cut, kChunk);
  EXPECT_LT(cut, 2 * kChunk);
  const std::vector<Rec> first = EndMember();
  // The first member reads back up to the cut: a whole, b's first chunk, and the start of its second.
  EXPECT_EQ(Names(first)[0].back().magic, kCont);
  const auto firstRuns = Runs(first);
  EXPECT_EQ(firstRuns.at(Id(u"a")).at(0), Data(u"a", 0, 100));
  EXPECT_EQ(firstRuns.at(Id(u"b")).at(0), Data(u"b", 0, kChunk));
  const Bytes& cutRun = firstRuns.at(Id(u"b")).at(kChunk);
  EXPECT_EQ(cutRun, Data(u"b", kChunk, kChunk + cutRun.size()));

  x_.calls.clear();
  Member(0);
  EXPECT_EQ(x_.header.startAddress, cut);
  ASSERT_EQ(Pass(), 0);
  const std::vector<Rec> second = EndMember();
  EXPECT_EQ(Names(second), (std::vector<std::vector<Named>>{{kSgmtN, kTInfN, Fk(u"b"), kContN, Fk(u"b"), kContN,
                                                             Tl(u"b"), D(u""), Fi(u"c"), Fk(u"c"), Tl(u"c")}}));
  const auto runs = Runs(second);
  EXPECT_EQ(runs.at(Id(u"b")).size(), 2u);
  EXPECT_EQ(runs.at(Id(u"b")).at(kChunk), Data(u"b", kChunk, 2 * kChunk));
  EXPECT_EQ(runs.at(Id(u"b")).at(2 * kChunk), Data(u"b", 2 * kChunk, kBig));
  EXPECT_EQ(runs.at(Id(u"c")).at(0), Data(u"c", 0, 10));
  // Only c's header is new: b's was on the first member.
  EXPECT_EQ(std::count(x_.calls.begin(), x_.calls.end(), "ArSt"_fc), 1);
  EXPECT_EQ(x_.accepted, (std::vector<intptr_t>{1, 2}));
  // b is recorded from its header on the first member to its tail on the second.
  const auto placed = Recorded();
  ASSERT_EQ(placed.size(), 3u);
  uint64_t bStart = 0;
  for (const Rec& r : first)
    if (r.magic == kFile && r.nodeId == Id(u"b")) bStart = r.address;
  uint64_t bEnd = 0;
  for (const Rec& r : second)
    if (r.magic == kTail && r.nodeId == Id(u"b")) bEnd = r.address + 32;
  EXPECT_EQ(placed.at(u"b"), std::make_pair(bStart, bEnd - bStart));
  // The check values cover the data from its start: b's hashed again from its last chunk.
  for (const auto& [path, size] : std::vector<std::pair<std::u16string, uint64_t>>{{u"a", 100}, {u"b", kBig}, {u"c", 10}}) {
    const Bytes data = Data(path, 0, size);
    EXPECT_EQ(checks_.at(path), FileCheckOf(data.data(), data.size())) << TString(path).ToUtf8();
  }
  EXPECT_TRUE(Reports().empty());
}

// A read failure in the middle of a file: the file's records stop without a 'Tail',
// the failure is reported with the host's text, the file is neither accepted nor
// recorded and is deselected; the records after it read back whole.
TEST_F(ChainTest, AReadFailureMidFileLeavesTheRestReadable) {
  Tree({{u"a", 100}, {u"b", 100000}, {u"c", 20000}}, {});
  Volumes()[volume_].failAt[Ref(u"b")] = 50000;
  ASSERT_EQ(Begin(), 3);
  Member(0);
  ASSERT_EQ(Pass(), 0);
  const std::vector<Rec> recs = EndMember();
  EXPECT_EQ(Names(recs), (std::vector<std::vector<Named>>{{kSgmtN, kTInfN, D(u""), Fi(u"a"), Fk(u"a"), Tl(u"a"),
                                                           Fi(u"b"), Fk(u"b"), kContN, Fi(u"c"), Fk(u"c"),
                                                           Tl(u"c")}}));
  const auto runs = Runs(recs);
  const Bytes& partial = runs.at(Id(u"b")).at(0);
  EXPECT_GE(partial.size(), 50000u);
  EXPECT_LT(partial.size(), 100000u);
  EXPECT_EQ(partial, Data(u"b", 0, partial.size()));
  EXPECT_EQ(runs.at(Id(u"c")).at(0), Data(u"c", 0, 20000));

  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 1);
  EXPECT_EQ(TString(Reports()[0].text).ToUtf8(), "Can't read b (error -1010); it was not backed up and is deselected.");
  EXPECT_EQ(tree_->Flags(u"b") & 0x82, 0x80u);
  EXPECT_EQ(x_.accepted, std::vector<intptr_t>{2});
  const auto placed = Recorded();
  EXPECT_EQ(placed.count(u"b"), 0u);
  EXPECT_EQ(placed, Places(recs));
}

}  // namespace
