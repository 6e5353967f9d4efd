// Engine request blocks: defaults after construction and Reset, and copies.
#include <gtest/gtest.h>

#include "mover/blocks.h"

namespace {

// Runs one fill, Reset and compare cycle over nine request block types, then tests the behaviours
// that cycle cannot express. DirtyHead, HeadIsDefault and SameHead deal with the header the blocks
// share, while a Fields specialization per type deals with what that type adds. The typed test
// joins the two, so a field listed in neither goes unchecked. The later tests cover what Reset
// keeps, header copying, error precedence, progress counters and size rounding. The object
// pointers are made-up addresses that the tests only store and compare, and each test builds its
// own blocks.
ModuleData* Obj(int n) { return reinterpret_cast<ModuleData*>(uintptr_t(0x1000 * n)); }
// The number is a raw file time, not a count of days; callers need only distinct, non-default
// dates.
TDate Day(uint64_t n) { return TDate::FromFileTime(n); }

// Gives the object pointers, the ids and the names different values, so a copy that mixes up two
// of them shows in SameHead. Every value must differ from its default, or the check after Reset
// would prove nothing for that field.
void DirtyHead(ENGINE_HDR& h) {
  h.execution = Obj(1);
  h.executor = Obj(2);
  h.source = Obj(3);
  h.destination = Obj(4);
  h.tree = Obj(5);
  h.sessionDate = Day(6);
  h.sourceId = 7;
  h.destinationId = 8;
  h.result = -9;
  h.started = h.completed = h.sourceFailed = 1;
  h.destinationState = 2;
  h.sourceDisplayName = u"src disp";
  h.destinationDisplayName = u"dst disp";
  h.sourceName = u"src";
  h.destinationName = u"dst";
  h.quiet = 1;
  h.operation = kOpRestore;
}

// One non-default field is enough to make this false. A field added to the header has to be listed
// here, in DirtyHead and in SameHead to be covered.
bool HeadIsDefault(const ENGINE_HDR& h) {
  return !h.execution && !h.executor && !h.source && !h.destination && !h.tree && h.sessionDate.IsDefault() &&
         !h.sourceId && !h.destinationId && !h.result && !h.started && !h.completed && !h.sourceFailed &&
         !h.destinationState && !h.sourceDisplayName.Length() && !h.destinationDisplayName.Length() &&
         !h.sourceName.Length() && !h.destinationName.Length() && !h.quiet && !h.operation;
}

// Objects are compared by pointer, so a copied header must refer to the same objects as its
// source.
bool SameHead(const ENGINE_HDR& a, const ENGINE_HDR& b) {
  return a.execution == b.execution && a.executor == b.executor && a.source == b.source &&
         a.destination == b.destination && a.tree == b.tree && a.sessionDate == b.sessionDate &&
         a.sourceId == b.sourceId && a.destinationId == b.destinationId && a.result == b.result &&
         a.started == b.started && a.completed == b.completed && a.sourceFailed == b.sourceFailed &&
         a.destinationState == b.destinationState && a.sourceDisplayName == b.sourceDisplayName &&
         a.destinationDisplayName == b.destinationDisplayName && a.sourceName == b.sourceName &&
         a.destinationName == b.destinationName && a.quiet == b.quiet && a.operation == b.operation;
}

// Per block: every field made non-default, and the test for the defaults.
template <class T>
struct Fields;

// The plain block has no fields of its own to test, so the typed test checks only its header. The
// primary template has no definition, so a type added to BlockTypes without a specialization does
// not compile.
template <>
struct Fields<EngineBlock> {
  static void Dirty(EngineBlock&) {}
  static bool Default(const EngineBlock&) { return true; }
};
template <>
struct Fields<EngineReadBlock> {
  static void Dirty(EngineReadBlock& b) { b.unused[0] = b.unused[1] = b.unused[2] = 1; }
  static bool Default(const EngineReadBlock& b) { return !b.unused[0] && !b.unused[1] && !b.unused[2]; }
};
template <>
struct Fields<EngineStoreBlock> {
  static void Dirty(EngineStoreBlock& b) {
    b.compress = b.mediaFlags = b.reportDriverError = b.exclusionMark = b.fetchFlagSource = 1;
    b.addDestinationRecord = b.executionWord = b.spare = 1;
    b.fetchMode = -3;
    b.snapshotFile = Obj(9);
    b.snapshotId = 4;
    b.snapshotDate = Day(5);
  }
  static bool Default(const EngineStoreBlock& b) {
    return !b.compress && !b.mediaFlags && !b.reportDriverError && !b.exclusionMark && !b.fetchFlagSource &&
           !b.addDestinationRecord && !b.executionWord && !b.spare && !b.fetchMode && !b.snapshotFile &&
           !b.snapshotId && b.snapshotDate.IsDefault();
  }
};
template <>
struct Fields<EngineDupeBlock> {
  static void Dirty(EngineDupeBlock& b) {
    b.sourceFetchWord = b.spare = b.writerMode = b.writerWordA = b.writerWordB = 1;
    b.writerWordC = b.writerWordD = b.writerWordE = b.compareWordA = b.compareWordB = b.compareWordC = 1;
    b.fetchMode = -2;
    b.auxiliaryTree = Obj(1);
    b.destinationTree = Obj(2);
    // Two entries go in so that Reset has a list to empty; Default looks only at the count, not at
    // the entries.
    b.items.Define(5, 6);
    b.items.Define(7, 8);
  }
  static bool Default(const EngineDupeBlock& b) {
    return !b.sourceFetchWord && !b.spare && !b.writerMode && !b.writerWordA && !b.writerWordB && !b.writerWordC &&
           !b.writerWordD && !b.writerWordE && !b.compareWordA && !b.compareWordB && !b.compareWordC &&
           !b.fetchMode && !b.auxiliaryTree && !b.destinationTree && b.items.Count() == 0;
  }
};
template <>
struct Fields<EngineRetrieveBlock> {
  static void Dirty(EngineRetrieveBlock& b) {
    b.newTopFolder = b.word2 = b.allMarkedFolders = b.writerMode = b.layout = b.replaceWordA = 1;
    b.replaceWordB = b.unused[1] = 1;
    b.markedTree = Obj(1);
    b.destinationTree = Obj(2);
    b.items.Define(1, 2);
    b.fetchMode = 1;
    b.madeFolder = TString(u"made");
  }
  static bool Default(const EngineRetrieveBlock& b) {
    return !b.newTopFolder && !b.word2 && !b.allMarkedFolders && !b.writerMode && !b.layout && !b.replaceWordA &&
           !b.replaceWordB && !b.unused[1] && !b.markedTree && !b.destinationTree && !b.items.Count() &&
           !b.fetchMode && !b.madeFolder.Length();
  }
};
template <>
struct Fields<EngineCompareBlock> {
  static void Dirty(EngineCompareBlock& b) {
    b.rootFoldersToTop = b.reportMissing = b.thorough = b.word5 = b.unused[2] = 1;
    b.fetchMode = -3;
    b.object = Obj(3);
    b.items.Define(3, 4);
  }
  static bool Default(const EngineCompareBlock& b) {
    return !b.rootFoldersToTop && !b.reportMissing && !b.thorough && !b.word5 && !b.unused[2] && !b.fetchMode &&
           !b.object && !b.items.Count();
  }
};
template <>
struct Fields<EngineArcCopyBlock> {
  static void Dirty(EngineArcCopyBlock& b) {
    b.moreFollows = b.oneSession = 1;
    b.firstDate = Day(1);
    b.secondDate = Day(2);
    // Both 32-bit halves are non-zero (1 and 2), so a Reset that cleared just one of them would be
    // noticed.
    b.givenUpMember = 0x100000002ull;
  }
  static bool Default(const EngineArcCopyBlock& b) {
    return !b.moreFollows && !b.oneSession && b.firstDate.IsDefault() && b.secondDate.IsDefault() &&
           !b.givenUpMember;
  }
};
template <>
struct Fields<EngineScavBlock> {
  static void Dirty(EngineScavBlock& b) {
    b.resultTree = Obj(1);
    b.recatalog = b.unused = 1;
    b.scanFolder.Set(u"/scan");
    b.scanVolume = Obj(2);
  }
  // The folder is compared with a newly constructed one, which stands for the unset state.
  static bool Default(const EngineScavBlock& b) {
    return !b.resultTree && !b.recatalog && !b.unused && b.scanFolder == TFolderLoc() && !b.scanVolume;
  }
};
template <>
struct Fields<EngineSnapBlock> {
  static void Dirty(EngineSnapBlock& b) {
    b.date = Day(3);
    b.word1 = b.word2 = 1;
    b.text = u"snap";
  }
  static bool Default(const EngineSnapBlock& b) {
    return b.date.IsDefault() && !b.word1 && !b.word2 && !b.text.Length();
  }
};

// The fixture holds nothing; it exists so that the typed test is instantiated once for each type
// in BlockTypes.
template <class T>
struct BlockTest : ::testing::Test {};
using BlockTypes = ::testing::Types<EngineBlock, EngineReadBlock, EngineStoreBlock, EngineDupeBlock,
                                    EngineRetrieveBlock, EngineCompareBlock, EngineArcCopyBlock, EngineScavBlock,
                                    EngineSnapBlock>;
TYPED_TEST_SUITE(BlockTest, BlockTypes);

TYPED_TEST(BlockTest, NewAndResetBlocksHoldTheDefaults) {
  TypeParam b;
  EXPECT_TRUE(HeadIsDefault(b));
  EXPECT_TRUE(Fields<TypeParam>::Default(b));
  DirtyHead(b);
  Fields<TypeParam>::Dirty(b);
  // Shows that the header really was changed, without which the checks after Reset could pass on
  // an untouched block. The same check on Fields would fail for EngineBlock, whose Default always
  // answers true.
  EXPECT_FALSE(HeadIsDefault(b));
  EXPECT_EQ(b.Reset(), 0);
  EXPECT_TRUE(HeadIsDefault(b));
  EXPECT_TRUE(Fields<TypeParam>::Default(b));
}

// The folder is the exception to the reset rule, which is why the store block's Dirty and Default
// leave it out: once dirtied, it would still be set after Reset.
TEST(EngineBlockTest, StoreBlockResetKeepsTheFolder) {
  EngineStoreBlock b;
  b.folder.Set(u"/state");
  b.Reset();
  EXPECT_EQ(b.folder, TFolderLoc(u"/state"));
}

TEST(EngineBlockTest, HeadCopiesEveryField) {
  EngineBlock a;
  DirtyHead(a);
  EngineBlock copied(a);
  EXPECT_TRUE(SameHead(copied, a));
  EngineDupeBlock target;
  // The cast selects the header's own assignment, so a header can be carried from one block type
  // to another without touching the fields the target type adds.
  static_cast<ENGINE_HDR&>(target) = a;
  EXPECT_TRUE(SameHead(target, a));
  // Literal values are checked as well, so the result does not rest only on comparing with the
  // source block.
  EXPECT_EQ(target.destinationName, TString(u"dst"));
  EXPECT_EQ(target.operation, kOpRestore);
}

// A stored error wins over a later one: -7 stays when -5 arrives, and a later 0 does not clear it.
// Only a stored 0 is replaced, and the call returns the value now held.
TEST(EngineBlockTest, ResultKeepsTheFirstError) {
  struct Case {
    int32_t stored, task, want;
  } cases[] = {{0, 0, 0}, {0, -5, -5}, {-7, -5, -7}, {-7, 0, -7}};
  for (const Case& c : cases) {
    EngineBlock b;
    b.result = c.stored;
    EXPECT_EQ(b.SetResult(c.task), c.want);
    EXPECT_EQ(b.result, c.want);
  }
}

TEST(EngineBlockTest, ProgressCopiesTheWordsNotTheDate) {
  EngineProgress a;
  a.itemsLeft = 1;
  // Needs more than 32 bits; a copy through a 32-bit word would arrive as 3.
  a.kbLeft = 0x200000003ull;
  a.itemsDone = 4;
  a.kbDone = 5;
  a.kbArchived = 6;
  a.spare[3] = 7;
  a.date = Day(8);
  EngineProgress b;
  // Differs from the source's date, so the checks below can tell a kept date from a copied one,
  // and Reset must keep it too.
  b.date = Day(9);
  b = a;
  EXPECT_EQ(b.itemsLeft, 1);
  EXPECT_EQ(b.kbLeft, 0x200000003ull);
  EXPECT_EQ(b.itemsDone, 4);
  EXPECT_EQ(b.kbDone, 5u);
  EXPECT_EQ(b.kbArchived, 6u);
  EXPECT_EQ(b.spare[3], 7u);
  EXPECT_EQ(b.date, Day(9));
  EXPECT_EQ(b.Reset(), 0);
  // The OR is zero only when each operand is zero, so one check covers several counters.
  EXPECT_EQ(b.itemsLeft | b.itemsDone, 0);
  EXPECT_EQ(b.kbLeft | b.kbDone | b.kbArchived | b.spare[3], 0u);
  EXPECT_EQ(b.date, Day(9));
}

TEST(EngineBlockTest, ScanAnswerResetsToZero) {
  XcaReqBlock x;
  EXPECT_EQ(x.input, nullptr);
  x.input = Obj(1);
  x.segmentStart = 5;
  x.nextBlockMode = 2;
  x.newMember = 1;
  EXPECT_EQ(x.Reset(), 0);
  EXPECT_EQ(x.input, nullptr);
  EXPECT_EQ(x.segmentStart | x.nextBlockMode | x.newMember, 0u);
}

// A partial kilobyte counts as a whole one, so 1025 bytes give 2. The largest input must give
// 2^54: adding 1023 before dividing would wrap around in 64 bits and give 0.
TEST(Amounts, KilobytesRoundUpOverSixtyFourBits) {
  const struct {
    uint64_t bytes;
    uint64_t kb;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {uint64_t(5) << 40, uint64_t(5) << 30},
               {0xFFFFFFFFFFFFFFFFull, uint64_t(1) << 54}};
  for (const auto& c : cases) EXPECT_EQ(KSize(c.bytes), c.kb) << c.bytes;
}

}  // namespace
