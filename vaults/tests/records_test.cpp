// Storage-set records and their blocks against hand-built byte fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vaults/arcrec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from hex text; blanks and newlines are ignored.
Bytes Hex(const char* text) {
  Bytes out;
  std::string digits;
  for (const char* p = text; *p; ++p)
    if (*p != ' ' && *p != '\n') digits += *p;
  // Two digits make one byte, so a fixture needs an even number of them: a last single digit would
  // be dropped silently.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Persist headers, as stored: tag bytes reversed, versions 256 and 256.
const Bytes kHeadAsc = Hex("2E637341 00010001");
const Bytes kHeadAlc = Hex("2E636C41 00010001");
const Bytes kHeadAgc = Hex("2E636741 00010001");
const Bytes kHeadAtc = Hex("2E637441 00010001");
const Bytes kHeadASI = Hex("2E495341 00010001");
const Bytes kHeadAps = Hex("2E737041 00010001");
const Bytes kHeadSbc = Hex("2E636253 00010001");

// ---- Fixtures and the records they hold -----------------------------------------------

ArcSeg SampleSeg() {
  ArcSeg s;
  s.flags = 3;
  s.missing = 1;
  s.memberIndex = 2;
  // The eight bytes all differ, so a swapped byte order or a misplaced half shows in the
  // comparison with the fixture.
  s.memberId = 0x1122334455667788;
  s.startAddress = 0x0000000100000200;
  s.length = 0x3000;
  s.memberPosition = 0x40;
  s.indexOnMember = 5;
  s.writerValue = 0xA1B2C3D4;
  s.deviceValue = 0x0E;
  return s;
}
// The block is 88 bytes. The zero word at offset 20 belongs to no field of the record and puts
// memberId at 24; the 64-bit values follow at 32, 40 and 48, the three last words at 56, 60 and
// 64, then 20 zero bytes.
const Bytes kSegFixture = Cat({kHeadAgc, Hex("03000000 01000000 02000000 00000000"
                                              "88776655 44332211 00020000 01000000"
                                              "00300000 00000000 40000000 00000000"
                                              "05000000 D4C3B2A1 0E000000"),
                               Zeros(20)});

ArcLast SampleLast() {
  ArcLast l;
  l.memberId = 0x0102030405060708;
  l.closed = 0x11;
  l.index = 4;
  l.spaceLeft = 0x200000000;
  l.memberPosition = 0x1234;
  l.nominalCapacity = 0x3B9ACA00;
  // One more than the nominal capacity, so that exchanging the two fields cannot go unnoticed.
  l.capacity = 0x3B9ACA01;
  l.deviceValue = 0xCAFE;
  return l;
}
// The block is 80 bytes: memberId at 8, closed at 16, index at 20, four 64-bit values from 24 to
// 55, deviceValue at 56 and 20 zero bytes. The space left, 0x200000000, needs the upper word, so a
// writer that kept only 32 bits would store 0.
const Bytes kLastFixture = Cat({kHeadAlc, Hex("08070605 04030201 11000000 04000000"
                                               "00000000 02000000 34120000 00000000"
                                               "00CA9A3B 00000000 01CA9A3B 00000000"
                                               "FECA0000"),
                                Zeros(20)});

ArcState SampleState() {
  ArcState s;
  s.refnum = 999;  // not stored: the DL's own refnum is
  s.volumeId = 0xDEADBEEF;
  // Zero is a real stored value here: in the fixture it replaces the 0xEE filler at offset 20,
  // which tells a written zero from a skipped field.
  s.thirdValue = 0;
  s.volumeKind = "RDsk"_fc;
  s.fifthValue = 6;
  s.flags = 2;
  return s;
}
// Written in place over bytes that were all 0xEE.
const Bytes kStateFixture = Cat({kHeadAtc, Hex("2A000000 EEEEEEEE EFBEADDE 00000000"
                                                "6B734452 06000000 02000000"),
                                 Bytes(20, 0xEE)});

DbaData SampleDba() {
  DbaData d;
  d.flags = 0x81;
  d.docClass = 2;
  d.kind = kArcKindTape;
  // The last character of a tag is its lowest byte, so one less than "KTTp" is "KTTo".
  d.kindLessOne = kArcKindTape - 1;
  d.uniqueId = 0x00000000AABBCCDD;
  d.freeSpace = 0x100000000;
  d.usedSpace = 0x7F;
  return d;
}
// The block is 72 bytes. The kind less one stands at offset 16, well before the kind itself at 48,
// and freeSpace at 32 has only its upper word set, which checks that 64 bits are stored.
const Bytes kDbaFixture = Cat({kHeadAps, Hex("81000000 02000000 6F54544B 00000000"
                                              "DDCCBBAA 00000000 00000000 01000000"
                                              "7F000000 00000000 7054544B"),
                               Zeros(20)});

SnapBlock SampleSnap() {
  SnapBlock s;
  s.snapRefnum = -3;
  s.setRefnum = 12;  // not stored
  return s;
}
// The refnum is signed: -3 is stored in two's complement as FD FF FF FF, and the 12 zero bytes
// after it bring the block to 24.
const Bytes kSnapFixture = Cat({kHeadSbc, Hex("FDFFFFFF"), Zeros(12)});

ArcSave SampleSave() {
  ArcSave s;
  s.reserved = 0x55;  // never written
  s.kind = kArcKindFile;
  s.uniqueId = 0x0000000087654321;
  s.flags = 0x60;
  s.memberCount = 1;
  s.spare = 0x77;
  s.cipher.SetType(kCipherTypePassword);
  s.cipher.SetKeyHash(0x11223344);
  TString hint(u"Hi");
  s.cipher.SetHint(&hint);
  return s;
}
// Written in place over bytes that were all 0xEE: reserved bytes keep them, the cipher
// area is cleared before the cipher is written.
const Bytes kSaveFixture = Cat({kHeadAsc, Hex("EEEEEEEE 6650544B 21436587 00000000"
                                               "60000000 01000000 77000000"),
                                Bytes(20, 0xEE),
                                Hex("77707963 44332211 00000000 00000000 48006900"), Zeros(76)});

// ---- Writing and reading each block ---------------------------------------------------

TEST(BlockFixtures, SegmentIsWrittenAndReadFieldByField) {
  // The 0xEE filler reveals bytes the writer does not set. The fixture has zeros in its unused
  // places, so this writer must clear them, unlike those of the snapshot state and the root.
  Bytes b(kArcSegBlockSize, 0xEE);
  ASSERT_EQ(ArcSegWriteBlock(SampleSeg(), b.data(), b.size()), 0);
  EXPECT_EQ(b, kSegFixture);

  ArcSeg r;
  r.spare = 0x99;  // not stored: reading leaves it
  // Like spare, the date is not part of the block. A reader that reset the whole record first
  // would lose both marks.
  TDate date = TDate::FromFileTime(5);
  r.memberDate = date;
  ASSERT_EQ(ArcSegReadBlock(&r, kSegFixture.data(), kSegFixture.size()), 0);
  ArcSeg want = SampleSeg();
  EXPECT_EQ(r.flags, want.flags);
  EXPECT_EQ(r.missing, want.missing);
  EXPECT_EQ(r.memberIndex, want.memberIndex);
  EXPECT_EQ(r.memberId, want.memberId);
  EXPECT_EQ(r.startAddress, want.startAddress);
  EXPECT_EQ(r.length, want.length);
  EXPECT_EQ(r.memberPosition, want.memberPosition);
  EXPECT_EQ(r.indexOnMember, want.indexOnMember);
  EXPECT_EQ(r.writerValue, want.writerValue);
  EXPECT_EQ(r.deviceValue, want.deviceValue);
  EXPECT_EQ(r.spare, 0x99u);
  EXPECT_EQ(r.memberDate, date);
}

// The writer gets a buffer full of 0xEE and must also zero the 20 bytes at the end, as the fixture
// expects. Reading starts from the fixture and not from the buffer, so a mistake shared by writer
// and reader cannot hide.
TEST(BlockFixtures, LastMemberIsWrittenAndReadFieldByField) {
  Bytes b(kArcLastBlockSize, 0xEE);
  ASSERT_EQ(ArcLastWriteBlock(SampleLast(), b.data(), b.size()), 0);
  EXPECT_EQ(b, kLastFixture);

  ArcLast r;
  ASSERT_EQ(ArcLastReadBlock(&r, kLastFixture.data(), kLastFixture.size()), 0);
  ArcLast want = SampleLast();
  EXPECT_EQ(r.memberId, want.memberId);
  EXPECT_EQ(r.closed, want.closed);
  EXPECT_EQ(r.index, want.index);
  EXPECT_EQ(r.spaceLeft, want.spaceLeft);
  EXPECT_EQ(r.memberPosition, want.memberPosition);
  EXPECT_EQ(r.nominalCapacity, want.nominalCapacity);
  EXPECT_EQ(r.capacity, want.capacity);
  EXPECT_EQ(r.deviceValue, want.deviceValue);
}

// The refnum is a separate argument of the writer: 42 goes into the block at offset 8 and the 999
// in the record is ignored. The reader does put the stored 42 into the record.
TEST(BlockFixtures, SnapshotStateKeepsItsRefnumAndLeavesReservedBytes) {
  Bytes b(kArcStateBlockSize, 0xEE);
  ASSERT_EQ(ArcStateWriteBlock(SampleState(), 42, b.data(), b.size()), 0);
  EXPECT_EQ(b, kStateFixture);

  ArcState r;
  ASSERT_EQ(ArcStateReadBlock(&r, kStateFixture.data(), kStateFixture.size()), 0);
  EXPECT_EQ(r.refnum, 42u);
  EXPECT_EQ(r.volumeId, 0xDEADBEEFu);
  EXPECT_EQ(r.thirdValue, 0u);
  EXPECT_EQ(r.volumeKind, "RDsk"_fc);
  EXPECT_EQ(r.fifthValue, 6u);
  EXPECT_EQ(r.flags, 2u);
}

TEST(BlockFixtures, ProviderRecordOfATapeSetStoresItsKindAndKindLessOne) {
  Bytes b(kDbaDataBlockSize, 0xEE);
  ASSERT_EQ(DbaDataWriteBlock(SampleDba(), b.data(), b.size()), 0);
  EXPECT_EQ(b, kDbaFixture);
  // The two kinds are looked up by offset as well, which pins down which of the near-equal values
  // comes first: the one at 16 is lower by one.
  EXPECT_EQ(GetLE32(b.data() + 48), "KTTp"_fc);
  EXPECT_EQ(GetLE32(b.data() + 16), "KTTo"_fc);

  DbaData r;
  ASSERT_EQ(DbaDataReadBlock(&r, kDbaFixture.data(), kDbaFixture.size()), 0);
  DbaData want = SampleDba();
  EXPECT_EQ(r.flags, want.flags);
  EXPECT_EQ(r.docClass, want.docClass);
  EXPECT_EQ(r.kindLessOne, want.kindLessOne);
  EXPECT_EQ(r.uniqueId, want.uniqueId);
  EXPECT_EQ(r.freeSpace, want.freeSpace);
  EXPECT_EQ(r.usedSpace, want.usedSpace);
  EXPECT_EQ(r.kind, want.kind);
}

// The set's refnum has no place in the block, so the 12 in the sample is absent from the fixture
// and the 8 preset before reading must survive.
TEST(BlockFixtures, SnapshotEntryHoldsOnlyTheSnapshotRefnum) {
  Bytes b(kSnapBlockSize, 0xEE);
  ASSERT_EQ(SnapBlockWriteBlock(SampleSnap(), b.data(), b.size()), 0);
  EXPECT_EQ(b, kSnapFixture);

  SnapBlock r;
  r.setRefnum = 8;
  ASSERT_EQ(SnapBlockReadBlock(&r, kSnapFixture.data(), kSnapFixture.size()), 0);
  EXPECT_EQ(r.snapRefnum, -3);
  EXPECT_EQ(r.setRefnum, 8);
}

TEST(BlockFixtures, RootBlockIsWrittenInPlaceWithItsCipher) {
  Bytes b(kArcSaveBlockSize, 0xEE);
  ASSERT_EQ(ArcSaveWriteBlock(SampleSave(), b.data(), b.size()), 0);
  EXPECT_EQ(b, kSaveFixture);

  ArcSave r;
  ASSERT_EQ(ArcSaveReadBlock(&r, kSaveFixture.data(), kSaveFixture.size()), 0);
  // The fixture holds 0xEE in these bytes, so a value still 0 proves that the reader skips the
  // reserved word just as the writer does.
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.kind, kArcKindFile);
  EXPECT_EQ(r.uniqueId, 0x87654321u);
  EXPECT_EQ(r.flags, 0x60u);
  EXPECT_EQ(r.memberCount, 1u);
  EXPECT_EQ(r.spare, 0x77u);
  EXPECT_EQ(r.cipher.Type(), kCipherTypePassword);
  EXPECT_EQ(r.cipher.KeyHash(), 0x11223344u);
  EXPECT_EQ(r.cipher.Hint(), TString(u"Hi"));
}

// The long hint has 18 characters, 36 bytes, and "Hi" takes 4. Without clearing the cipher area
// before the second write, 32 bytes of the old hint would stay behind the new one and could be
// read as part of it.
TEST(BlockFixtures, RewritingTheRootWithAShorterHintLeavesNoOldCharacters) {
  ArcSave s = SampleSave();
  TString longHint(u"a much longer hint");
  s.cipher.SetHint(&longHint);
  Bytes b(kArcSaveBlockSize, 0);
  ASSERT_EQ(ArcSaveWriteBlock(s, b.data(), b.size()), 0);
  // The same buffer is used again on purpose: a fresh one would have no old characters to leave
  // behind.
  ASSERT_EQ(ArcSaveWriteBlock(SampleSave(), b.data(), b.size()), 0);
  ArcSave r;
  ASSERT_EQ(ArcSaveReadBlock(&r, b.data(), b.size()), 0);
  EXPECT_EQ(r.cipher.Hint(), TString(u"Hi"));
}

// ---- What every block does with short, foreign and damaged bytes ----------------------

struct BlockCase {
  const char* name;
  // Points to one of the constants above, so its size is also the exact block size that the checks
  // work with. Tests that damage bytes must do so on a copy.
  const Bytes* fixture;
  bool checked;  // the reader checks the header
  std::function<int(uint8_t*, size_t)> write;
  // Reads into a record preset with marks; *untouched tells whether the marks survived.
  std::function<int(const uint8_t*, size_t, bool* untouched)> read;
};

// One row for each block type lets the checks below run the same way on all six. The lambdas hide
// the differences in arguments, such as the refnum 42 of the snapshot state. A new block type
// needs a row here, with checked set to what its reader really does.
std::vector<BlockCase> Cases() {
  return {
      {"segment", &kSegFixture, false, [](uint8_t* b, size_t n) { return ArcSegWriteBlock(SampleSeg(), b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         ArcSeg r;
         // The mark is a value that the fixture does not hold in this field, so a successful read
         // of the fixture must replace it. The other readers mark one field in the same way.
         r.flags = 0x5A5A;
         int e = ArcSegReadBlock(&r, b, n);
         *u = r.flags == 0x5A5A;
         return e;
       }},
      {"last member", &kLastFixture, true,
       [](uint8_t* b, size_t n) { return ArcLastWriteBlock(SampleLast(), b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         ArcLast r;
         r.memberId = 0x5A5A;
         int e = ArcLastReadBlock(&r, b, n);
         *u = r.memberId == 0x5A5A;
         return e;
       }},
      {"snapshot state", &kStateFixture, true,
       [](uint8_t* b, size_t n) { return ArcStateWriteBlock(SampleState(), 42, b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         ArcState r;
         r.refnum = 0x5A5A;
         int e = ArcStateReadBlock(&r, b, n);
         *u = r.refnum == 0x5A5A;
         return e;
       }},
      {"provider", &kDbaFixture, true, [](uint8_t* b, size_t n) { return DbaDataWriteBlock(SampleDba(), b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         DbaData r;
         r.flags = 0x5A5A;
         int e = DbaDataReadBlock(&r, b, n);
         *u = r.flags == 0x5A5A;
         return e;
       }},
      {"snapshot entry", &kSnapFixture, false,
       [](uint8_t* b, size_t n) { return SnapBlockWriteBlock(SampleSnap(), b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         SnapBlock r;
         r.snapRefnum = 0x5A5A;
         int e = SnapBlockReadBlock(&r, b, n);
         *u = r.snapRefnum == 0x5A5A;
         return e;
       }},
      {"root", &kSaveFixture, true, [](uint8_t* b, size_t n) { return ArcSaveWriteBlock(SampleSave(), b, n); },
       [](const uint8_t* b, size_t n, bool* u) {
         ArcSave r;
         r.kind = 0x5A5A;
         int e = ArcSaveReadBlock(&r, b, n);
         *u = r.kind == 0x5A5A;
         return e;
       }},
  };
}

// The bytes given to a reader sit alone on the heap, so reading past them is caught.
int ReadExactly(const BlockCase& c, const Bytes& bytes, size_t n, bool* untouched) {
  // Copying just n bytes makes the end of the allocation the end of the block, so a memory checker
  // can notice a read beyond it. Inside the full fixture such a read would land on valid bytes. n
  // must not be more than the size of bytes.
  std::vector<uint8_t> alone(bytes.begin(), bytes.begin() + n);
  // With no bytes the reader gets a null pointer, so it has to test the length before it touches
  // the data.
  return c.read(n ? alone.data() : nullptr, n, untouched);
}

TEST(BlockChecks, AShortBlockIsRefusedAndNothingIsRead) {
  for (const BlockCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    bool untouched = false;
    // The lengths are nothing, a header alone and one byte less than a block. The header is intact
    // at 8 bytes, so the refusal there comes from the length, and the last case shows that even a
    // missing filler byte counts.
    for (size_t n : {size_t(0), size_t(8), c.fixture->size() - 1}) {
      EXPECT_EQ(ReadExactly(c, *c.fixture, n, &untouched), kErrStoreShort);
      EXPECT_TRUE(untouched);
    }
    EXPECT_EQ(ReadExactly(c, *c.fixture, c.fixture->size(), &untouched), 0);
    EXPECT_FALSE(untouched);
  }
}

TEST(BlockChecks, AWriterWithoutRoomWritesNothing) {
  for (const BlockCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // One byte too few is the closest case. The comparison after the call shows that the room is
    // checked before the first byte is stored, so no half-written block remains.
    Bytes b(c.fixture->size() - 1, 0xEE);
    EXPECT_EQ(c.write(b.data(), b.size()), kErrStoreRoom);
    EXPECT_EQ(b, Bytes(b.size(), 0xEE));
  }
}

// A header of another tag or version: a checked block is refused with the check's code
// and fills nothing; an unchecked one is read all the same.
TEST(BlockChecks, AForeignHeaderIsRefusedOnlyByCheckedReaders) {
  struct Spoil {
    const char* what;
    size_t at;
    uint8_t value;
    int code;
  };
  // The versions are 16-bit values at offsets 4 and 6, both stored as 00 01, which is 256. Putting
  // 2 in byte 5 makes the first 512, newer than expected. Byte 7 is the high byte of the second,
  // and bytes 0 and 1 belong to the tag.
  const Spoil spoils[] = {
      {"other tag", 1, 'x', kErrPersistWrongTag},
      {"newer version", 5, 0x02, kErrPersistTooNew},
      {"older compatible version", 7, 0x00, kErrPersistTooOld},
      {"not a header", 0, 0x80, kErrPersistMalformed},
  };
  for (const BlockCase& c : Cases()) {
    for (const Spoil& s : spoils) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.what);
      Bytes b = *c.fixture;
      b[s.at] = s.value;
      // Clearing byte 7 alone would make the second version 0. With FF in the low byte it is 255,
      // just one below the 256 of the fixture, so the limit itself is tested.
      if (s.at == 7) b[6] = 0xFF;  // version2 255
      bool untouched = false;
      int e = ReadExactly(c, b, b.size(), &untouched);
      if (c.checked) {
        EXPECT_EQ(e, s.code);
        EXPECT_TRUE(untouched);
      } else {
        // The fields behind the damaged header are intact, so an unchecked reader succeeds and
        // replaces the mark.
        EXPECT_EQ(e, 0);
        EXPECT_FALSE(untouched);
      }
    }
  }
}

// Mutated fixtures, cut anywhere: every reader answers 0 or a block code and never
// reads outside what it is given.
TEST(BlockChecks, MutatedBlocksNeverReadPastTheirBytes) {
  // The seed is fixed, so a failing round comes back on the next run with the same bytes and
  // lengths.
  std::mt19937 rng(2517);
  for (const BlockCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 400; ++round) {
      Bytes b = *c.fixture;
      int flips = 1 + int(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng());
      // About a quarter of the rounds cut the block at a random length from 0 to its full size;
      // the others keep it whole, so that damage in the fields is reached and not only the length
      // check.
      size_t n = rng() % 4 == 0 ? rng() % (b.size() + 1) : b.size();
      bool untouched = false;
      int e = ReadExactly(c, b, n, &untouched);
      // Error codes are negative, so the range runs from kErrStoreShort up to
      // kErrPersistOtherOrder. Success is also fine: a changed field value is still a readable
      // block.
      EXPECT_TRUE(e == 0 || (e <= kErrPersistOtherOrder && e >= kErrStoreShort)) << e;
      if (e != 0) {
        EXPECT_TRUE(untouched);
      }
    }
  }
}

// ---- Session information ----------------------------------------------------------------

ArcSessInfo SampleSession() {
  ArcSessInfo s;
  // The second date is left at its default, which the fixture stores as a full date part with
  // eight zero bytes.
  s.dates[0] = TDate::FromFileTime(0x0102030405060708);
  s.dates[2] = TDate::FromFileTime(1);
  s.nodeCount = 7;
  s.volumeName = TString(u"Vol");
  s.secondTreeName = TString(u"ab");
  return s;
}
const Bytes kDateHead = Hex("2E744454 00010001");
const Bytes kStringHead = Hex("2E745354 00010001");
// The form is 132 bytes: 24 fixed, three dates of 16, and strings of 20, 12, 16 and 12. A string
// stores its count of characters, then two bytes for each, filled up to a multiple of four: "Vol"
// counts 3 and takes 6 bytes plus 2 of filler. Empty strings still have their header and count.
const Bytes kSessionFixture = Cat({kHeadASI, Hex("07000000"), Zeros(12),
                                   kDateHead, Hex("08070605 04030201"),
                                   kDateHead, Zeros(8),
                                   kDateHead, Hex("01000000 00000000"),
                                   kStringHead, Hex("03000000 56006F00 6C000000"),
                                   kStringHead, Hex("00000000"),
                                   kStringHead, Hex("02000000 61006200"),
                                   kStringHead, Hex("00000000")});

TEST(SessionInfo, ExportsTheFixtureAndImportsItBack) {
  ArcSessInfo s = SampleSession();
  ASSERT_EQ(s.StoreSize(), int(kSessionFixture.size()));
  Bytes b(kSessionFixture.size(), 0xEE);
  // Unlike the block writers, which answer 0, Export and Import answer the number of bytes used,
  // and negative values are errors.
  ASSERT_EQ(s.Export(b.data(), int(b.size())), int(b.size()));
  EXPECT_EQ(b, kSessionFixture);

  ArcSessInfo r;
  ASSERT_EQ(r.Import(kSessionFixture.data(), int(kSessionFixture.size())), int(kSessionFixture.size()));
  EXPECT_EQ(r.nodeCount, 7u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.dates[i], s.dates[i]);
  EXPECT_EQ(r.volumeName, s.volumeName);
  EXPECT_EQ(r.volumeUIName, TString());
  EXPECT_EQ(r.secondTreeName, s.secondTreeName);
  EXPECT_EQ(r.clientName, TString());
}

TEST(SessionInfo, AnEmptyRecordExportsExactlyItsStoreSize) {
  ArcSessInfo s;
  int size = s.StoreSize();
  EXPECT_EQ(size % 4, 0);
  // Eight bytes more than needed show that Export answers what it used, not the room it was given,
  // and that it leaves the bytes after its end alone.
  Bytes b(size_t(size) + 8, 0xEE);
  ASSERT_EQ(s.Export(b.data(), int(b.size())), size);
  EXPECT_EQ(b[size_t(size)], 0xEE);
  ArcSessInfo r;
  EXPECT_EQ(r.Import(b.data(), size), size);
}

TEST(SessionInfo, WrongSizesAndHeadersAreRefused) {
  ArcSessInfo s = SampleSession();
  Bytes room(kSessionFixture.size() - 1, 0xEE);
  EXPECT_EQ(s.Export(room.data(), int(room.size())), kErrStoreRoom);
  EXPECT_EQ(room, Bytes(room.size(), 0xEE));

  ArcSessInfo r;
  // The fixed part takes 24 bytes, so 23 is the longest input that cannot hold it.
  for (int n : {0, 8, 23}) {
    Bytes alone(kSessionFixture.begin(), kSessionFixture.begin() + n);
    EXPECT_EQ(r.Import(alone.data(), n), kErrStoreShort) << n;
  }
  Bytes foreign = kSessionFixture;
  foreign[2] = 'x';
  EXPECT_EQ(r.Import(foreign.data(), int(foreign.size())), kErrPersistWrongTag);
  // The header is checked before the node count is taken, so the 7 in the fixture does not reach
  // the record.
  EXPECT_EQ(r.nodeCount, 0u);
}

TEST(SessionInfo, ACutPartStopsTheImportAndKeepsWhatWasRead) {
  // Cut inside the last string: the dates and the first three names are read.
  size_t n = kSessionFixture.size() - 2;
  // The last string is empty and takes 12 bytes, so a cut of 2 falls inside its count. Everything
  // before it is complete and can be read.
  Bytes alone(kSessionFixture.begin(), kSessionFixture.begin() + n);
  ArcSessInfo r;
  // The fixture's own client name is empty, so this text tells a name left alone from one that was
  // read as empty.
  r.clientName = TString(u"kept");
  EXPECT_EQ(r.Import(alone.data(), int(n)), kErrStoreShort);
  EXPECT_EQ(r.nodeCount, 7u);
  EXPECT_EQ(r.volumeName, TString(u"Vol"));
  EXPECT_EQ(r.secondTreeName, TString(u"ab"));
  EXPECT_EQ(r.clientName, TString(u"kept"));
}

TEST(SessionInfo, MutatedFormsNeverReadPastTheirBytes) {
  std::mt19937 rng(695);
  for (int round = 0; round < 1000; ++round) {
    Bytes b = kSessionFixture;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng());
    size_t n = rng() % 4 == 0 ? rng() % (b.size() + 1) : b.size();
    Bytes alone(b.begin(), b.begin() + n);
    ArcSessInfo r;
    int e = r.Import(n ? alone.data() : nullptr, int(n));
    // A negative answer must be one of the known codes; any other must be a multiple of four and
    // no more than the bytes given. The record is not compared after an error, because Import
    // keeps the parts it read before the failure.
    EXPECT_TRUE(e < 0 ? e >= kErrStoreShort && e <= kErrPersistOtherOrder : e <= int(n) && e % 4 == 0) << e;
  }
}

// ---- Records ------------------------------------------------------------------------

TEST(Records, ResetClearsWhatAReusedRecordCarried) {
  // A record may be used again for another member, so a name or date that Reset missed would pass
  // for one of the new member.
  ArcVol v;
  v.memberName = TString(u"first");
  v.secondMemberName = TString(u"second");
  v.usedBytes = 9;
  v.memberDate = TDate::FromFileTime(3);
  v.Reset();
  EXPECT_EQ(v.memberName, TString());
  EXPECT_EQ(v.secondMemberName, TString());
  EXPECT_EQ(v.usedBytes, 0u);
  EXPECT_TRUE(v.memberDate.IsDefault());

  ArcMakeParms p;
  p.checkDataFile = 1;
  p.name = TString(u"set");
  p.Reset();
  EXPECT_EQ(p.checkDataFile, 0u);
  EXPECT_EQ(p.name, TString());
}

// The reserved word belongs to the target: both assignment and Reset pass over it, so b keeps its
// 9 while the name, the last member and the cipher are copied and later cleared.
TEST(Records, ArcSaveAssignmentLeavesTheReservedWord) {
  ArcSave a = SampleSave();
  a.name = TString(u"Weekly");
  a.last = SampleLast();
  ArcSave b;
  b.reserved = 9;
  b = a;
  EXPECT_EQ(b.reserved, 9u);
  EXPECT_EQ(b.name, TString(u"Weekly"));
  EXPECT_EQ(b.last.capacity, SampleLast().capacity);
  EXPECT_EQ(b.cipher.KeyHash(), 0x11223344u);
  b.Reset();
  EXPECT_EQ(b.reserved, 9u);
  EXPECT_EQ(b.cipher.Type(), kCipherTypeNone);
  EXPECT_EQ(b.last.capacity, 0u);
}

TEST(Records, DbaDataCopiesItsKeyBlock) {
  DbaData a = SampleDba();
  ASSERT_TRUE(a.keyBlock.SetSize(3));
  static_cast<uint8_t*>(a.keyBlock.MemPtr())[2] = 0x42;
  DbaData b(a);
  ASSERT_EQ(b.keyBlock.GetSize(), 3u);
  EXPECT_EQ(static_cast<uint8_t*>(b.keyBlock.MemPtr())[2], 0x42);
  // The copy must own its memory. With a shared pointer, resetting or changing one record would
  // alter the key block of the other.
  EXPECT_NE(b.keyBlock.MemPtr(), a.keyBlock.MemPtr());
  b.Reset();
  EXPECT_EQ(b.keyBlock.GetSize(), 0u);
}

// ---- TDateList ----------------------------------------------------------------------

TDate D(uint64_t ft) { return TDate::FromFileTime(ft); }

// With 5, 7, 5 in the list, looking up 5 gives index 2, not 0, so Add allows duplicates. Define
// adds a date only when it is absent and answers 0 either way, which is why the count has to be
// checked after it.
TEST(DateList, LookupFindsTheHighestEqualEntry) {
  TDateList l;
  ASSERT_EQ(l.Add(D(5)), 0);
  ASSERT_EQ(l.Add(D(7)), 0);
  ASSERT_EQ(l.Add(D(5)), 0);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Lookup(D(5)), 2);
  EXPECT_EQ(l.Lookup(D(6)), -1);
  EXPECT_EQ(l.Define(D(7)), 0);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Define(D(8)), 0);
  EXPECT_EQ(l.Count(), 4);
}

// Deleting index 0 from 1, 2, 3 leaves 3, 2. The order is not kept, so code that deletes while
// walking forward must look at the same index again.
TEST(DateList, DeleteMovesTheLastEntryIntoTheGap) {
  TDateList l;
  for (uint64_t ft : {1, 2, 3}) l.Add(D(ft));
  EXPECT_EQ(l.Delete(0), 0);
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l[0], D(3));
  EXPECT_EQ(l[1], D(2));
}

TEST(DateList, CompareSetMoveStoreAndLoad) {
  TDateList l;
  for (uint64_t ft : {10, 20, 30}) l.Add(D(ft));
  EXPECT_EQ(l.Compare(1, D(20)), 0);
  // The sign is that of the entry against the argument: entry 20 is later than 19, so the answer
  // is 1.
  EXPECT_EQ(l.Compare(1, D(19)), 1);
  EXPECT_EQ(l.Compare(1, D(21)), -1);
  l.Set(0, D(11));
  // Source and target overlap. Moving two entries from 0 to 1 turns 11, 20, 30 into 11, 11, 20; a
  // plain forward copy would overwrite the 20 before reading it and give 11, 11, 11.
  l.Move(0, 1, 2);
  EXPECT_EQ(l[1], D(11));
  EXPECT_EQ(l[2], D(20));
  TMemory m;
  ASSERT_EQ(l.Store(&m), 0);
  // The stored form is the dates alone, with no count before them, so Load has to work out the 3
  // entries from the size of the memory.
  EXPECT_EQ(m.GetSize(), size_t(3 * TDate::kStoreSize));
  TDateList k;
  ASSERT_EQ(k.Load(m), 0);
  EXPECT_EQ(k.Count(), 3);
  EXPECT_EQ(k[2], D(20));
  EXPECT_EQ(k.DeleteAll(), 0);
  EXPECT_EQ(k.Count(), 0);
}

TEST(DateList, AnIndexOutOfRangeIsReportedAndTouchesNothing) {
  DebugSetQuiet(true);
  TDateList l;
  l.Add(D(4));
  long before = DebugCount();
  EXPECT_TRUE(l[1].IsDefault());
  EXPECT_TRUE(l[-1].IsDefault());
  l.Set(1, D(9));
  l.Delete(3);
  // The source index 0 is valid but the target 1 is not, as the list has one entry: Move has to
  // check both ends of the range.
  l.Move(0, 1, 1);
  // Two reads, one Set, one Delete and one Move make five reports, one for each bad call.
  EXPECT_EQ(DebugCount(), before + 5);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l[0], D(4));
  DebugSetQuiet(false);
}

}  // namespace
