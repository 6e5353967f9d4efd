// Stored forms of the PC volume records against hand-built bytes; short and damaged
// input.
#include "windisk/pcvolrec.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using hostio::TNetResource;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given and adds no padding, so each fixture has to spell out its own
// terminators and padding as zeros.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Headers as stored: the tag as a little-endian word, then 256 and 256.
const Bytes kStrHead = {0x2E, 0x72, 0x74, 0x53, 0x00, 0x01, 0x00, 0x01};  // 'Str.'
const Bytes kPvlHead = {0x2E, 0x6C, 0x76, 0x50, 0x00, 0x01, 0x00, 0x01};  // 'Pvl.'
const Bytes kPflHead = {0x2E, 0x6C, 0x66, 0x50, 0x00, 0x01, 0x00, 0x01};  // 'Pfl.'
const Bytes kPnrHead = {0x2E, 0x72, 0x6E, 0x50, 0x00, 0x01, 0x00, 0x01};  // 'Pnr.'
const Bytes kDbsHead = {0x2E, 0x73, 0x62, 0x44, 0x00, 0x01, 0x00, 0x01};  // 'Dbs.'
const Bytes kVpsHead = {0x2E, 0x73, 0x70, 0x56, 0x00, 0x01, 0x00, 0x01};  // 'Vps.'

// An empty 'Str.': no characters, zero header fields, the terminator and padding.
const Bytes kEmptyStr = Cat({kStrHead, Zeros(20)});

// Writes the text and the three header fields, so that a change in one of them alone makes two
// shown strings differ. Each character is cut to its low byte, which is enough for the plain
// letters of the fixtures.
std::string Show(const TPCString& s) {
  std::string out;
  for (short i = 0; i < s.Length(); ++i) out += char(s[i]);
  return out + " flags " + std::to_string(s.GetHeaderWord()) + " long " +
         std::to_string(s.GetHeaderLong()) + " order " + std::to_string(s.GetByteOrder());
}

// Compares the header word, the long word and the byte order beside what Identical compares,
// because a failed import has to leave those three alone as well.
bool SameString(const TPCString& a, const TPCString& b) {
  return a.Identical(b) && a.GetHeaderWord() == b.GetHeaderWord() &&
         a.GetHeaderLong() == b.GetHeaderLong() && a.GetByteOrder() == b.GetByteOrder();
}

// The extra arguments land in the stored header right after the length: the flags at byte 10, the
// long word at byte 12 and the byte order at byte 16. The characters start at byte 24.
TPCString MakeString(const char16_t* text, short flags = 0, uint32_t word = 0, uint8_t order = 0) {
  TPCString s(text);
  s.SetHeaderWord(flags);
  s.SetHeaderLong(word);
  s.SetByteOrder(order);
  return s;
}

// One stored form over one object: fills a fresh object from the fixture, tells
// two objects apart, and exports one.
struct FormCase {
  // Goes into SCOPED_TRACE, so that a failure inside the shared loops tells which form it belongs
  // to.
  std::string name;
  // The exact bytes expected from exportGood. Its size is also the count that both import and
  // export must return.
  Bytes fixture;
  // Imports into a sentinel object, shows it and exports it again.
  std::function<int(const void*, int, std::string*, Bytes*)> import;
  // Takes the buffer and its room. It answers the bytes written, or kErrStoreRoom when the form
  // does not fit or the buffer is null.
  std::function<int(void*, int)> exportGood;                  // the object of the fixture
  // Must differ from how the fixture's object is shown. Otherwise a successful import could not be
  // told from one that changed nothing.
  std::string sentinelShown;                                  // the sentinel untouched
};

// Shows the display type, the usage, the share name and the user name. A stored Dbs. form holds
// one more string, between the two names, which is not shown here.
std::string ShowShare(const DbvShareData& d) {
  return std::to_string(d.resource.m_displayType) + "/" + std::to_string(d.resource.m_usage) +
         " " + Show(d.resource.m_remoteName) + " | " + Show(d.userName);
}

// Fills the shown fields with values that the share fixtures do not use, so that a partly done
// import shows up whichever field it reached first.
DbvShareData SentinelShare() {
  DbvShareData d;
  d.resource.m_displayType = 9;
  d.resource.m_usage = 9;
  d.resource.m_remoteName = MakeString(u"\\\\old\\share", 7, 7, 7);
  d.userName = MakeString(u"olduser", 7, 7, 7);
  return d;
}

// The object behind kSampleVps, which must be changed together with it. The times end in 1 to 4 so
// that two swapped ones show, the byte counts need more than 32 bits so that a cut one shows, and
// the biases are negative to test the sign.
DbvData SampleRecord() {
  DbvData d;
  d.flags = 0x0000140C;
  d.stationKind = 2;
  d.volumeKey = 4096;
  d.serial = 0xA1B2C3D4;
  d.fsFlags = 0x00400000;
  d.created = 0x01D0000000000001ull;
  d.modified = 0x01D0000000000002ull;
  d.accessed = 0x01D0000000000003ull;
  d.freeBytes = 0x0000000123456789ull;
  d.totalBytes = 0x0000000FEDCBA987ull;
  d.allocUnit = 4096;
  d.reserved = 0x55AA55AA;
  d.parentCreated = 0x01C0000000000004ull;
  d.kind = 2;
  d.bias = -60;
  d.standardBias = -120;
  return d;
}

// The form has a fixed size: the 8-byte header and 128 bytes of fields, 136 in all. Words are
// little-endian, so the flags 0x140C stand as 0C 14 00 00 and the bias -60, which is 0xFFFFFFC4,
// as C4 FF FF FF.
const Bytes kSampleVps = Cat({
    kVpsHead,
    {0x0C, 0x14, 0x00, 0x00},                          // flags
    {0x02, 0x00, 0x00, 0x00},                          // station kind
    {0x00, 0x10, 0x00, 0x00},                          // volume key
    {0xD4, 0xC3, 0xB2, 0xA1},                          // serial
    {0x00, 0x00, 0x40, 0x00},                          // file-system flags
    Zeros(4),                                          // reserved
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x01},  // created
    {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x01},  // modified
    {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x01},  // accessed
    {0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00},  // free bytes
    {0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x00, 0x00, 0x00},  // total bytes
    {0x00, 0x10, 0x00, 0x00},                          // allocation unit
    {0xAA, 0x55, 0xAA, 0x55},                          // reserved word, as it stood
    {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01},  // enclosing volume's creation
    {0x02, 0x00, 0x00, 0x00},                          // kind
    {0xC4, 0xFF, 0xFF, 0xFF},                          // bias -60
    {0x88, 0xFF, 0xFF, 0xFF},                          // standard bias -120
    Zeros(36),
});

// Shows a record through its own export, as decimal bytes, so it covers just the fields that the
// stored form holds. Names, volume and folder have to be compared separately.
std::string ShowRecord(const DbvData& d) {
  Bytes b(kVolRecordSize);
  d.ExportRecord(b.data(), int(b.size()));
  std::string out;
  for (uint8_t c : b) out += std::to_string(c) + ",";
  return out;
}

// Runs an import over a fresh object of type T made by make, then shows it.
template <class T, class Import, class Export, class ShowT>
std::function<int(const void*, int, std::string*, Bytes*)> Importer(std::function<T()> make,
                                                                      Import imp, Export exp,
                                                                      ShowT show) {
  // Captures by value, since the returned function is called after Importer has returned. Each
  // call makes a new object, so no import sees what an earlier one left behind.
  return [=](const void* buf, int len, std::string* shown, Bytes* again) {
    T obj = make();
    int rc = imp(&obj, buf, len);
    *shown = show(obj);
    // Much more room than the forms need, the largest fixture being 152 bytes. The export also
    // runs after a failed import, and then it holds the sentinel and not the input, so callers
    // look at the returned code first.
    again->assign(1024, 0xEE);
    int n = exp(obj, again->data(), int(again->size()));
    // A failed export gives an empty vector, which no fixture equals.
    again->resize(n < 0 ? 0 : size_t(n));
    return rc;
  };
}

// Builds one case for each form and variant; the tests run the same loops over all of them, so a
// new form needs only an entry here. The functions kept in the cases hold their objects by value
// because the locals are gone once the vector is returned.
std::vector<FormCase> Cases() {
  std::vector<FormCase> cases;
  auto strSentinel = [] { return MakeString(u"keep", 5, 5, 5); };
  auto strImport = Importer<TPCString>(strSentinel, &TPCStringPersist::Import, &TPCStringPersist::Export, Show);
  // Strings are made afresh: a copy leaves the header's long word behind.
  auto addStr = [&](std::string name, std::function<TPCString()> make, Bytes fixture) {
    // The maker is kept and called at each export, not once here, so the exported string still has
    // the long word it was given.
    cases.push_back({name, fixture, strImport,
                     [make](void* b, int n) { return TPCStringPersist::Export(make(), b, n); },
                     Show(strSentinel())});
  };
  // The three strings cover the padding rule. Characters start at byte 24, a two-byte terminator
  // follows, and the size is rounded up to a multiple of 4: 26 becomes 28 for no character, one
  // gives exactly 28, and two give 30, which becomes 32.
  addStr("empty Str.", [] { return TPCString(); }, kEmptyStr);
  addStr("one-character Str.", [] { return TPCString(u"A"); }, Cat({kStrHead, {0x01, 0x00}, Zeros(14), {0x41, 0x00}, Zeros(2)}));
  addStr("two-character Str. with header fields",
         [] { return MakeString(u"AB", 0x1234, 0xA1B2C3D4, 1); },
         Cat({kStrHead, {0x02, 0x00, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0x01}, Zeros(7),
              {0x41, 0x00, 0x42, 0x00}, Zeros(4)}));

  // C:\ as a volume: 24 + a 32-byte string.
  const Bytes rootStr = Cat({kStrHead, {0x03, 0x00}, Zeros(14), {0x43, 0x00, 0x3A, 0x00, 0x5C, 0x00}, Zeros(2)});
  auto volSentinel = [] {
    TWinDisk v;
    v.SetRootPath(TPCString(u"Z:\\"));
    return v;
  };
  auto showVol = [](const TWinDisk& v) { return Show(v.Root()); };
  TWinDisk cRoot;
  cRoot.SetRootPath(TPCString(u"C:\\"));
  cases.push_back({"Pvl.", Cat({kPvlHead, Zeros(16), rootStr}),
                   Importer<TWinDisk>(volSentinel, &TWinDiskPersist::Import, &TWinDiskPersist::Export, showVol),
                   [cRoot](void* b, int n) { return TWinDiskPersist::Export(cRoot, b, n); },
                   showVol(volSentinel())});

  // C:\Data as a folder: 24 + a 40-byte string.
  auto folderSentinel = [] {
    TPCFolderLoc f;
    TPCString p(u"Z:\\Old");
    f.SetPath(&p);
    return f;
  };
  auto showFolder = [](const TPCFolderLoc& f) { return Show(f.Path()); };
  TPCFolderLoc data;
  TPCString dataPath(u"C:\\Data");
  data.SetPath(&dataPath);
  cases.push_back(
      {"Pfl.",
       Cat({kPflHead, Zeros(16), kStrHead, {0x07, 0x00}, Zeros(14),
            {0x43, 0x00, 0x3A, 0x00, 0x5C, 0x00, 0x44, 0x00, 0x61, 0x00, 0x74, 0x00, 0x61, 0x00},
            Zeros(2)}),
       Importer<TPCFolderLoc>(folderSentinel, &TPCFolderLocPersist::Import,
                              &TPCFolderLocPersist::Export, showFolder),
       [data](void* b, int n) { return TPCFolderLocPersist::Export(data, b, n); },
       showFolder(folderSentinel())});

  // \\s\x as a share: 32 + a 36-byte string.
  auto resSentinel = [] { return SentinelShare().resource; };
  auto showRes = [](const TNetResource& r) {
    return std::to_string(r.m_displayType) + "/" + std::to_string(r.m_usage) + " " + Show(r.m_remoteName);
  };
  TNetResource share;
  share.m_displayType = 3;
  share.m_usage = 1;
  share.m_remoteName = TPCString(u"\\\\s\\x");
  const Bytes shareStr = Cat({kStrHead, {0x05, 0x00}, Zeros(14),
                              {0x5C, 0x00, 0x5C, 0x00, 0x73, 0x00, 0x5C, 0x00, 0x78, 0x00}, Zeros(2)});
  cases.push_back({"Pnr.", Cat({kPnrHead, {0x03, 0, 0, 0, 0x01, 0, 0, 0}, Zeros(16), shareStr}),
                   Importer<TNetResource>(resSentinel, &TNetResourcePersist::Import, &TNetResourcePersist::Export, showRes),
                   [share](void* b, int n) { return TNetResourcePersist::Export(share, b, n); },
                   showRes(resSentinel())});

  auto shareImport = Importer<DbvShareData>(
      SentinelShare, [](DbvShareData* d, const void* b, int n) { return d->Import(b, n); },
      [](const DbvShareData& d, void* b, int n) { return d.Export(b, n); }, ShowShare);
  // Empty share data: 24 + (32 + 28) + 28 + 28 = 140 bytes.
  DbvShareData emptyShare;
  // The Pnr. part of this fixture is all zeros after its header, so the usage word has to be 0 for
  // the export to match.
  emptyShare.resource.m_usage = 0;
  cases.push_back({"empty Dbs.",
                   Cat({kDbsHead, Zeros(16), kPnrHead, Zeros(24), kEmptyStr, kEmptyStr, kEmptyStr}),
                   shareImport,
                   [emptyShare](void* b, int n) { return emptyShare.Export(b, n); },
                   ShowShare(SentinelShare())});
  // The sizes add up to 152: 24 for the Dbs. head, 32 + 36 for the share, 28 for the empty middle
  // string and 32 for the user name "bo".
  DbvShareData userShare;
  userShare.resource = share;
  userShare.userName = TPCString(u"bo");
  cases.push_back({"Dbs. with a share and a user",
                   Cat({kDbsHead, Zeros(16), kPnrHead, {0x03, 0, 0, 0, 0x01, 0, 0, 0}, Zeros(16),
                        shareStr, kEmptyStr, kStrHead, {0x02, 0x00}, Zeros(14),
                        {0x62, 0x00, 0x6F, 0x00}, Zeros(4)}),
                   shareImport, [userShare](void* b, int n) { return userShare.Export(b, n); },
                   ShowShare(SentinelShare())});

  // Only two fields are set. That is enough to make the shown bytes differ from the sample's,
  // whose flags and serial are other numbers.
  auto recSentinel = [] {
    DbvData d;
    d.flags = 0x77;
    d.serial = 0x77;
    return d;
  };
  const DbvData sample = SampleRecord();
  cases.push_back({"Vps.", kSampleVps,
                   Importer<DbvData>(
                       recSentinel,
                       [](DbvData* d, const void* b, int n) { return d->ImportRecord(b, n); },
                       [](const DbvData& d, void* b, int n) { return d.ExportRecord(b, n); },
                       ShowRecord),
                   [sample](void* b, int n) { return sample.ExportRecord(b, n); },
                   ShowRecord(recSentinel())});
  return cases;
}

TEST(PcVolumeForms, ExportMatchesTheFixtureAndImportRoundTrips) {
  for (const FormCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Eight bytes more than the form needs, filled with 0xEE, so that a write past the end is
    // seen.
    Bytes out(c.fixture.size() + 8, 0xEE);
    ASSERT_EQ(c.exportGood(out.data(), int(out.size())), int(c.fixture.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.fixture.size()), c.fixture);
    EXPECT_EQ(Bytes(out.begin() + c.fixture.size(), out.end()), Bytes(8, 0xEE));  // nothing past

    std::string shown, unchecked;
    Bytes again;
    ASSERT_EQ(c.import(c.fixture.data(), int(c.fixture.size()), &shown, &again),
              int(c.fixture.size()));
    EXPECT_EQ(again, c.fixture);  // the object read holds everything the form holds
    // Shows that the import really replaced the sentinel's fields and did not just return the
    // right size.
    EXPECT_NE(shown, c.sentinelShown);
    // With the length unchecked, the same.
    ASSERT_EQ(c.import(c.fixture.data(), -1, &unchecked, &again), int(c.fixture.size()));
    EXPECT_EQ(unchecked, shown);
  }
}

TEST(PcVolumeForms, SizesFollowTheStringLength) {
  // The size is 24 + 2 * (length + 1), rounded up to a multiple of 4. Four characters give 24 + 10
  // = 34, stored as 36, so the size grows at every second character.
  EXPECT_EQ(TPCStringPersist::StoreSize(TPCString()), 28);
  EXPECT_EQ(TPCStringPersist::StoreSize(TPCString(u"A")), 28);
  EXPECT_EQ(TPCStringPersist::StoreSize(TPCString(u"AB")), 32);
  EXPECT_EQ(TPCStringPersist::StoreSize(TPCString(u"ABC")), 32);
  EXPECT_EQ(TPCStringPersist::StoreSize(TPCString(u"ABCD")), 36);
  DbvShareData empty;
  // This is 24 for the head, 32 + 28 for the resource with its empty name, and 28 for each of the
  // two strings after it.
  EXPECT_EQ(empty.StoreSize(), 140);
}

TEST(PcVolumeForms, ShortBuffersFailAndChangeNothing) {
  for (const FormCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const int size = int(c.fixture.size());
    Bytes out(size, 0xEE);
    // One byte too few must be noticed before anything is written: the buffer still holds 0xEE
    // throughout afterwards.
    EXPECT_EQ(c.exportGood(out.data(), size - 1), kErrStoreRoom);
    EXPECT_EQ(out, Bytes(size, 0xEE));
    EXPECT_EQ(c.exportGood(nullptr, size), kErrStoreRoom);
    // Every length short of the form, nested forms cut anywhere.
    for (int n = 0; n < size; ++n) {
      // In nested forms the cut may fall in the last string, after the earlier parts were
      // readable. The object must still be the sentinel then, so an import may not store its parts
      // until all of them have been read.
      SCOPED_TRACE(n);
      std::string shown;
      Bytes again;
      EXPECT_EQ(c.import(c.fixture.data(), n, &shown, &again), kErrStoreShort);
      EXPECT_EQ(shown, c.sentinelShown);
    }
    std::string shown;
    Bytes again;
    EXPECT_EQ(c.import(nullptr, size, &shown, &again), kErrStoreShort);
    EXPECT_EQ(shown, c.sentinelShown);
  }
}

TEST(PcVolumeForms, ALengthFieldBeyondTheBytesFails) {
  TPCString s = MakeString(u"keep", 5, 5, 5);
  Bytes claimsTwo = Cat({kStrHead, {0x02, 0x00}, Zeros(18)});  // 28 bytes; two characters need 32
  EXPECT_EQ(TPCStringPersist::Import(&s, claimsTwo.data(), int(claimsTwo.size())), kErrStoreShort);
  // The length is a signed 16-bit field, so FF FF reads as -1. The buffer length is passed as -1,
  // unchecked, so it is the field itself that has to be refused here.
  Bytes negative = Cat({kStrHead, {0xFF, 0xFF}, Zeros(18)});
  EXPECT_EQ(TPCStringPersist::Import(&s, negative.data(), -1), kErrStoreShort);
  EXPECT_TRUE(SameString(s, MakeString(u"keep", 5, 5, 5))) << Show(s);
}

TEST(PcVolumeForms, HeadersOfAnotherTagOrVersionFail) {
  struct Damage {
    size_t offset;
    uint16_t value;
    int want;
  };
  // Offset 2 is the upper half of the tag, where 0x5354 turns the 't' of 'Str.' into 'T'. Offsets
  // 4 and 6 are the two version words, both 256 in a good header. A zero in the second has its own
  // code, though it is also below 256.
  const Damage damages[] = {
      {2, 0x5354, -692},  // another tag
      {4, 512, -694},     // written by a newer version
      {6, 255, -693},     // older than the oldest read
      {6, 0, -691},       // no header at all
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.want);
    Bytes b = kEmptyStr;
    PutLE16(b.data() + d.offset, d.value);
    TPCString s = MakeString(u"keep", 5, 5, 5);
    EXPECT_EQ(TPCStringPersist::Import(&s, b.data(), int(b.size())), d.want);
    EXPECT_TRUE(SameString(s, MakeString(u"keep", 5, 5, 5))) << Show(s);
  }
  // The same header with each field in the opposite byte order: the tag reads forwards and 256
  // stands as 01 00. It gets its own code, -690, not the one for another tag.
  Bytes swapped = Cat({{0x53, 0x74, 0x72, 0x2E, 0x01, 0x00, 0x01, 0x00}, Zeros(20)});
  TPCString s;
  EXPECT_EQ(TPCStringPersist::Import(&s, swapped.data(), int(swapped.size())), -690);
  // A 'Pvl.' form is not a 'Pfl.' one.
  TPCFolderLoc f;
  // Both forms are a 24-byte head followed by a string, so the tag alone tells a volume from a
  // folder.
  Bytes vol = Cat({kPvlHead, Zeros(16), kEmptyStr});
  EXPECT_EQ(TPCFolderLocPersist::Import(&f, vol.data(), int(vol.size())), -692);
}

TEST(PcVolumeForms, AStoredPasswordIsReadPastAndNeverWrittenAgain) {
  // Mount information holding the password "pw" in its middle string.
  const Bytes withPassword = Cat({kDbsHead, Zeros(16), kPnrHead, Zeros(24), kEmptyStr, kStrHead,
                                  {0x02, 0x00}, Zeros(14), {0x70, 0x00, 0x77, 0x00}, Zeros(4),
                                  kStrHead, {0x01, 0x00}, Zeros(14), {0x75, 0x00}, Zeros(2)});
  DbvShareData d;
  ASSERT_EQ(d.Import(withPassword.data(), int(withPassword.size())), int(withPassword.size()));
  // The user name comes after the password, so it is right only if the import stepped over the
  // middle string by its real size, 32 bytes, and not by the 28 of an empty one.
  EXPECT_TRUE(d.userName == u"u");
  Bytes out(d.StoreSize());
  // The input had 144 bytes and the export has 140, because the middle string goes out empty.
  // StoreSize has to count it as empty too, or the buffer made from it would not equal the
  // expected bytes.
  ASSERT_EQ(d.Export(out.data(), int(out.size())), 24 + 60 + 28 + 28);
  const Bytes want = Cat({kDbsHead, Zeros(16), kPnrHead, Zeros(24), kEmptyStr, kEmptyStr, kStrHead,
                          {0x01, 0x00}, Zeros(14), {0x75, 0x00}, Zeros(2)});
  EXPECT_EQ(out, want);
}

TEST(PcVolumeForms, RecordsResetAndCopy) {
  DbvData d = SampleRecord();
  d.name = TString(u"Data");
  d.volumeName = TString(u"DISK");
  d.volume.SetRootPath(TPCString(u"C:\\"));
  TPCString path(u"C:\\Data");
  d.folder.SetPath(&path);

  // The record bytes do not include the name, the volume or the folder, so the copy is checked for
  // those one by one.
  DbvData copy = d;
  EXPECT_EQ(ShowRecord(copy), ShowRecord(d));
  EXPECT_TRUE(copy.name == d.name);
  EXPECT_TRUE(copy.volume == d.volume);
  EXPECT_TRUE(copy.folder.Identical(d.folder));

  // Some fields change their name on the way: fsFlags becomes m_volFlags, allocUnit becomes
  // m_clusterSize and volumeName becomes m_vname.
  hostio::TPcFsUniqueVolAttrib attrib;
  d.ToUniqueVolAttrib(&attrib);
  EXPECT_EQ(attrib.m_serial, d.serial);
  EXPECT_EQ(attrib.m_totalBytes, d.totalBytes);
  EXPECT_EQ(attrib.m_volFlags, d.fsFlags);
  EXPECT_EQ(attrib.m_clusterSize, d.allocUnit);
  EXPECT_TRUE(attrib.m_vname == u"DISK");
  EXPECT_TRUE(attrib.m_vol == d.volume);

  d.Reset();
  EXPECT_EQ(ShowRecord(d), ShowRecord(DbvData()));
  Bytes zeroRecord(kVolRecordSize);
  ASSERT_EQ(d.ExportRecord(zeroRecord.data(), kVolRecordSize), kVolRecordSize);
  // A reset record still exports a full 136-byte form with a valid header; only the 128 bytes of
  // fields are zero.
  EXPECT_EQ(zeroRecord, Cat({kVpsHead, Zeros(128)}));
  EXPECT_EQ(d.name.Length(), 0u);
  EXPECT_EQ(d.volumeName.Length(), 0u);
  EXPECT_TRUE(d.volume.Root().IsEmpty());
  EXPECT_FALSE(d.folder.IsValid());

  VProLocateData locate;
  locate.serial = 5;
  locate.kind = -1;
  locate.Reset();
  EXPECT_EQ(locate.serial, 0u);
  EXPECT_EQ(locate.kind, 0);
  // Counts units of 1024 bytes, rounded up: 1 and 1024 both give 1, 1025 gives 2, and 0 stays 0.
  EXPECT_EQ(KSize(0), 0u);
  EXPECT_EQ(KSize(1), 1u);
  EXPECT_EQ(KSize(1024), 1u);
  EXPECT_EQ(KSize(1025), 2u);
}

// Damaged forms: any result is a size within the bytes or an error that left the
// object alone, and whatever was read exports to a form that reads back the same.
TEST(PcVolumeForms, DamagedInputIsReadSafely) {
  // The seed is fixed and the standard defines this generator's output, so a failing round comes
  // back with the same bytes on the next run.
  std::mt19937 rng(20261214);
  for (const FormCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 400; ++round) {
      Bytes b = c.fixture;
      int flips = 1 + int(rng() % 4);
      // Up to four bytes are overwritten. Positions may repeat and a new byte may equal the old
      // one, so some rounds can leave the form undamaged, and a successful import is no surprise.
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng());
      // About one round in three also claims a shorter length, down to 1 byte, so that damage and
      // truncation meet.
      int len = int(b.size()) - int(rng() % 3 == 0 ? rng() % b.size() : 0);
      std::string shown;
      Bytes again;
      int rc = c.import(b.data(), len, &shown, &again);
      if (rc < 0) {
        EXPECT_EQ(shown, c.sentinelShown) << "round " << round;
        // The exported bytes now hold the sentinel and not the input, so there is nothing to read
        // back.
        continue;
      }
      EXPECT_LE(rc, len) << "round " << round;
      // Stored sizes are multiples of 4 even for damaged input, which keeps a following nested
      // form aligned.
      EXPECT_EQ(rc % 4, 0);
      // What was read is stored and read back unchanged.
      std::string reread;
      Bytes third;
      ASSERT_GT(c.import(again.data(), int(again.size()), &reread, &third), 0) << "round " << round;
      EXPECT_EQ(reread, shown) << "round " << round;
      // Comparing the bytes as well catches what the shown text leaves out, such as the upper half
      // of a damaged character.
      EXPECT_EQ(third, again) << "round " << round;
    }
  }
}

}  // namespace
