// The storage-set tracker: documents opened and picked, damaged catalogs and data
// files, the provider's record kept in step, a document renamed while open, and
// enciphered sets unlocked with their password only.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "devices/mediaheader.h"
#include "spine/cipher.h"
#include "spine/progstate.h"
#include "vaults/arc.h"
#include "vaults/arcfile.h"
#include "vaults/arcpro.h"
#include "vaults/atraint.h"

namespace {

// What the user is shown and answers.
std::vector<std::u16string>& Alerts() {
  static std::vector<std::u16string> v;
  return v;
}
TFileLoc& Picked() {
  static TFileLoc loc;
  return loc;
}
std::u16string& Password() {
  static std::u16string p;
  return p;
}
int& QueryAnswer() {
  static int a = kQueryAccepted;
  return a;
}
std::vector<int>& Queries() {
  static std::vector<int> v;
  return v;
}

int pickHook(unsigned, TString*, TString*, TFolderLoc*, TFileLoc* out, TString*) {
  *out = Picked();
  return 0;
}
int answer(int kind, const intptr_t* words) {
  Queries().push_back(kind);
  if ((kind & kQueryTextEntry) == kQueryTextEntry) {
    *FromWord<TString*>(words[0]) = TString(Password());
    return kQueryAccepted;
  }
  return QueryAnswer();
}
void alertSink(int, const TString& text) { Alerts().push_back(text.Str()); }
// Every text of the storage sets' group shows its key: "CCor <name> <code>".
bool texts(int group, uint32_t key, std::u16string* out) {
  if (group != 17720) return false;
  for (int i = 3; i >= 0; --i) out->push_back(char16_t((key >> (8 * i)) & 0xFF));
  *out += u" %s %d";
  return true;
}

// Broadcasts heard by the provider's pool ('AxHi') and 'PAtr' ('Spwn').
std::vector<std::pair<uint32_t, intptr_t>>& Heard2() {
  static std::vector<std::pair<uint32_t, intptr_t>> v;
  return v;
}
template <uint32_t Sel>
intptr_t heard(ModuleData*, intptr_t a, intptr_t b) {
  Heard2().push_back({Sel, Sel == "Spwn"_fc ? b : a});
  return 0;
}

class AtraTest : public StoreTest {
 protected:
  ModuleData* server = nullptr;
  ModuleData* sets = nullptr;
  ModuleData* views = nullptr;
  ModuleData* tracker = nullptr;
  ModuleData* listener = nullptr;

  void SetUp() override {
    StoreTest::SetUp();
    Alerts().clear();
    Queries().clear();
    Heard2().clear();
    QueryAnswer() = kQueryAccepted;
    Password().clear();
    RMSetTextSource(texts);
    AlertSetSink(alertSink);
    SetQueryAnswerer(answer);
    HookDialogOpenFile(pickHook);
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    Create();
    views = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    int32_t global = NewDL("Glob"_fc);
    store->send("TSSS"_fc, global);
    views->send("PmSh"_fc, 0, global);
    views->send("PoSG"_fc, "PArc"_fc, global);
    sets = FromWord<ModuleData*>(gArcProClass->send("SdNw"_fc, store));
    ASSERT_NE(sets, nullptr);
    tracker = FromWord<ModuleData*>(sets->send("ApCl"_fc));  // made by the provider's load
    ASSERT_NE(tracker, nullptr);
    ASSERT_EQ(tracker->cls, gAtraClass);
    static ClassData* listenCls = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "AxHi"_fc, Hnd<heard<"AxHi"_fc>>);
      ModDefine(c, "Spwn"_fc, Hnd<heard<"Spwn"_fc>>);
      return c;
    }();
    listener = NewOf(listenCls);
    listener->send("poAd"_fc, ToWord(sets));
    listener->send("poAd"_fc, "PAtr"_fc);
  }
  void TearDown() override {
    listener->send("Dspo"_fc);
    StoreTest::TearDown();  // the tracker ends with its store
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    HookDialogOpenFile(nullptr);
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    RMSetTextSource(nullptr);
  }

  TFileLoc At(const std::string& name) { return TFileLoc(TString::FromUtf8(dir + "/" + name)); }
  std::string Path(const std::string& name) { return dir + "/" + name; }

  // A new storage set made by the tracker's rules; the open set, or null.
  ModuleData* NewSet(uint32_t kind, const std::string& file, ModuleData* cipher = nullptr) {
    ArcMakeParms p;
    p.kind = kind;
    p.create = 1;
    p.dataFileDocument = kind == kArcKindFile;
    p.name = TString::FromUtf8(file.substr(0, file.rfind('.')));
    p.cipherObject = cipher;
    p.catalogFile = Make(kind == kArcKindFile ? gArcFileClass : gVStoreClass);
    TFileLoc loc = At(file);
    EXPECT_EQ(p.catalogFile->send("FCrt"_fc, &loc), 0);
    auto* set = FromWord<ModuleData*>(gArcClass->send("New "_fc));
    EXPECT_EQ(set->send("Setu"_fc, &p, tracker, store), 0);
    return set;
  }
  // A data file's media header at 1024 of the file.
  void PutHeader(const std::string& file, uint32_t medium, const TCipher& cipher = TCipher()) {
    DevMediaHeader h;
    h.medium = medium;
    h.setKind = kArcKindFile;
    h.setName = TString(u"Data");
    h.cipher = cipher;
    int fd = open(Path(file).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DevHeaderStore(fd, kDevDataFileHeaderOffset, h), 0);
    close(fd);
  }
  void WriteFile(const std::string& file, size_t size, char fill = 0) {
    std::ofstream(Path(file), std::ios::binary) << std::string(size, fill);
  }
  DbaData Record(int32_t r) {
    DbaData d;
    EXPECT_EQ(sets->send("ApFc"_fc, r, &d), 0);
    return d;
  }
  std::u16string LastAlertKey() { return Alerts().empty() ? u"" : Alerts().back().substr(0, 4); }
};

TEST_F(AtraTest, FileNamesTakeTheirKindsExtension) {
  const struct {
    uint32_t kind;
    const char16_t* name;
  } cases[] = {{kArcKindFile, u"a.kbf"}, {kArcKindTape, u"a.kbc"}, {kArcKindDisk, u"a.kbc"},
               {kArcKindCDR, u"a.kbc"}, {"XXXX"_fc, u"a"}};
  for (const auto& c : cases) {
    TString name(u"a");
    EXPECT_EQ(tracker->send(kAtraFixFileName, c.kind, &name), 0);
    EXPECT_EQ(name.Str(), c.name);
  }
}

// A picked file that holds no usable catalog: the code and its alert.
TEST_F(AtraTest, PickedFilesWithoutAUsableCatalog) {
  WriteFile("short.kbf", 1535);
  WriteFile("header.kbf", 1536);
  PutHeader("header.kbf", kDevMediumDataFile);
  WriteFile("zeros.kbf", 1536);
  WriteFile("junk.kbc", 4000, 'x');
  {
    ModuleData* empty = Make(gVStoreClass);  // a chunk file without a catalog
    TFileLoc loc = At("empty.kbc");
    ASSERT_EQ(empty->send("FCrt"_fc, &loc), 0);
    empty->send("Dspo"_fc);
  }
  // The short file is cut one byte into its media header.
  {
    std::vector<char> b(1536);
    std::ifstream(Path("header.kbf"), std::ios::binary).read(b.data(), 1536);
    std::ofstream(Path("short.kbf"), std::ios::binary).write(b.data(), 1535);
  }
  const struct {
    const char* file;
    intptr_t code;
    const char16_t* key;
  } cases[] = {
      {"short.kbf", kErrArcNotCatalog, u"WCor"},  // 1,535 bytes: never a data file
      {"header.kbf", kErrArcUnusable, u"CCor"},   // a data file whose catalog is missing
      {"zeros.kbf", kErrArcNotCatalog, u"WCor"},  // no media header
      {"junk.kbc", kErrArcNotCatalog, u"WCor"},
      {"empty.kbc", kErrArcUnusable, u"CCor"},    // a chunk file without the catalog chunk
      {"absent.kbc", kErrArcNotCatalog, u"WCor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Alerts().clear();
    Picked() = At(c.file);
    if (std::string(c.file) == "absent.kbc") {
      EXPECT_LT(tracker->send(kAtraGetFile), 0);
      continue;
    }
    ModuleData* set = nullptr;
    EXPECT_EQ(AtraPickFile(tracker, nullptr, 0, false, false, &set), c.code);
    EXPECT_EQ(set, nullptr);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(LastAlertKey(), c.key);
    EXPECT_EQ(tracker->send(kAtraGetFile), c.code);
  }
  EXPECT_EQ(sets->send("ApAE"_fc, 0), 0);  // nothing recorded
}

TEST_F(AtraTest, OpeningADocumentRecordsTheSetAndClosesItAgain) {
  ModuleData* set = NewSet(kArcKindTape, "Weekly.kbc");
  const int32_t r = int32_t(set->send("RGRf"_fc));
  ASSERT_GT(r, 0);
  EXPECT_TRUE(Record(r).flags & kApOpen);
  EXPECT_EQ(Record(r).docClass, 2u);
  set->send("Dspo"_fc);
  EXPECT_FALSE(Record(r).flags & kApOpen);
  EXPECT_EQ(Record(r).name, TString(u"Weekly"));

  TFileLoc doc = At("Weekly.kbc");
  int status = kAtraNotTaken;
  TFileLoc other = At("Weekly.txt");
  tracker->send(kAtraOpenDoc, &status, &other);
  EXPECT_EQ(status, kAtraNotTaken);
  SPSetExecution(1);
  tracker->send(kAtraOpenDoc, &status, &doc);
  SPSetExecution(0);
  EXPECT_EQ(status, kAtraExecuting);
  status = kAtraNotTaken;
  tracker->send(kAtraOpenDoc, &status, &doc);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Heard2(), (std::vector<std::pair<uint32_t, intptr_t>>{{"AxHi"_fc, r}, {"Spwn"_fc, r}}));
  EXPECT_FALSE(Record(r).flags & kApOpen);
  EXPECT_EQ(sets->send("ApAE"_fc, 1), 0);  // the same record
  EXPECT_TRUE(Alerts().empty());

  // A file set's data file is its document.
  ModuleData* files = NewSet(kArcKindFile, "Office.kbf");
  const int32_t f = int32_t(files->send("RGRf"_fc));
  files->send("Dspo"_fc);
  TFileLoc data = At("Office.kbf");
  status = kAtraNotTaken;
  tracker->send(kAtraOpenDoc, &status, &data);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Heard2().back(), (std::pair<uint32_t, intptr_t>{"Spwn"_fc, f}));
  EXPECT_TRUE(Alerts().empty());
}

// A file set without a refnum takes the closed record of its kind and id whose used space
// and modification date match it, before the last one that only has its name.
TEST_F(AtraTest, AFileSetTakesTheRecordThatMatchesItsContents) {
  ModuleData* set = NewSet(kArcKindFile, "Office.kbf");
  const DbaData own = Record(int32_t(set->send("RGRf"_fc)));  // open: never taken
  DbaData same = own, other = own;
  same.flags = other.flags = 0;
  other.usedSpace = own.usedSpace + 5;
  const int32_t match = int32_t(sets->send("ApCr"_fc, &same, kArcSetType, 1));
  const int32_t byName = int32_t(sets->send("ApCr"_fc, &other, kArcSetType, 1));
  int32_t r = 0;
  EXPECT_EQ(tracker->send(kAtraUpdate, set, 1, 1, &r), 0);
  EXPECT_EQ(r, match);
  same.modified = TDate::FromFileTime(130000000000000000ull);
  sets->send("ApSt"_fc, match, &same);
  sets->send("ApSF"_fc, match, 0, kApOpen);
  r = 0;
  EXPECT_EQ(tracker->send(kAtraUpdate, set, 1, 1, &r), 0);
  EXPECT_EQ(r, byName);
  set->send("Dspo"_fc);
}

TEST_F(AtraTest, TheTrackerFindsADocumentRenamedWhileOpen) {
  ModuleData* set = NewSet(kArcKindFile, "Office.kbf");
  const int32_t r = int32_t(set->send("RGRf"_fc));
  ASSERT_GT(r, 0);
  EXPECT_EQ(Record(r).docClass, 4u);
  std::filesystem::rename(Path("Office.kbf"), Path("Moved.kbf"));
  set->send("Dspo"_fc);
  ASSERT_FALSE(std::filesystem::exists(Path("Office.kbf")));

  TLocHandle stored;
  ASSERT_EQ(sets->send("ApLF"_fc, r, &stored), 0);
  TFileLoc storedLoc;
  stored.GetFileLoc(&storedLoc);
  EXPECT_EQ(storedLoc, At("Moved.kbf"));
  ModuleData* opened = nullptr;
  ASSERT_EQ(sets->send("PInO"_fc, r, &opened, -1), 0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->send("RGRf"_fc), r);
  TFileLoc data;
  ASSERT_EQ(opened->send("RDGS"_fc, &data), 0);
  EXPECT_EQ(data, At("Moved.kbf"));
  EXPECT_TRUE(Record(r).flags & kApOpen);
  sets->send("PInC"_fc, r);
  EXPECT_FALSE(Record(r).flags & kApOpen);
  EXPECT_TRUE(Alerts().empty());
}

// A data file that fails its check, with no fork beside it, is damaged: its own code
// and alert, never "not found" or the plain unusable one.
TEST_F(AtraTest, ADamagedDataFileSaysDamaged) {
  ModuleData* set = NewSet(kArcKindFile, "Office.kbf");
  set->send("Dspo"_fc);
  PutHeader("Office.kbf", kDevMediumDataFile);  // bytes of the checked data change
  Picked() = At("Office.kbf");
  Alerts().clear();
  ModuleData* none = nullptr;
  EXPECT_EQ(AtraPickFile(tracker, nullptr, 0, false, false, &none), kErrCorrupt);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(LastAlertKey(), u"CDmg");
  EXPECT_EQ(tracker->send(kAtraGetFile), kErrCorrupt);
}

TEST_F(AtraTest, ADataFilesCatalogIsRebuiltOnlyWhenTheUserAgrees) {
  ModuleData* set = NewSet(kArcKindFile, "Office.kbf");
  const int32_t r = int32_t(set->send("RGRf"_fc));
  set->send("Dspo"_fc);
  PutHeader("Office.kbf", kDevMediumDataFile);
  Picked() = At("Office.kbf");
  QueryAnswer() = kQueryCancelled;
  ModuleData* rebuilt = nullptr;
  EXPECT_EQ(AtraPickFile(tracker, nullptr, 0, false, true, &rebuilt), kQueryCancelled);
  EXPECT_EQ(rebuilt, nullptr);
  EXPECT_TRUE(Alerts().empty());
  QueryAnswer() = kQueryAccepted;
  ASSERT_EQ(AtraPickFile(tracker, nullptr, 0, false, true, &rebuilt), 0);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->send("RGRf"_fc), r);  // the known set's record
  EXPECT_EQ(rebuilt->send("RGTS"_fc), intptr_t(kArcKindFile));
  // Picking it again while it is open: in use, and not alerted.
  Alerts().clear();
  ModuleData* again = nullptr;
  EXPECT_EQ(AtraPickFile(tracker, nullptr, 0, false, true, &again), kErrBusy);
  EXPECT_TRUE(Alerts().empty());
  rebuilt->send("Dspo"_fc);
  EXPECT_EQ(sets->send("ApAE"_fc, 1), 0);
}

// The bytes of a file in the test folder.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AtraTest, AnEncipheredSetOpensWithItsPasswordOnly) {
  ModuleData* cipher = nullptr;
  TString password(u"secret1"), title(u"new");
  ASSERT_EQ(gCipherTopClass->send("CYlk"_fc, &cipher, &title, kCipherNoDialogs, kCipherTypeSimple, &password), 0);
  ModuleData* set = NewSet(kArcKindTape, "Vault.kbc", cipher);
  const int32_t r = int32_t(set->send("RGRf"_fc));
  ASSERT_GT(r, 0);
  set->send("Dspo"_fc);
  // A new set's key serves this run; it is remembered across runs only by the user's choice.
  DbaData rec = Record(r);
  EXPECT_TRUE(rec.flags & kApKeyThisRun);
  EXPECT_FALSE(rec.flags & (kApKeyChoice1 | kApKeyChoice2));
  EXPECT_EQ(rec.keyBlock.GetSize(), size_t(kCipherKeyStateSize));
  // The next run: no key block.
  rec.flags &= ~kApKeyThisRun;
  rec.keyBlock.SetSize(0);
  sets->send("ApSt"_fc, r, &rec);
  const std::string catalog = Contents(Path("Vault.kbc"));

  ModuleData* opened = nullptr;
  EXPECT_EQ(sets->send("PInO"_fc, r, &opened, -1), kErrArcNoPrompt);  // may not ask
  EXPECT_TRUE(Queries().empty());
  Password() = u"wrong12";
  EXPECT_EQ(sets->send("PInO"_fc, r, &opened, 0), kErrCipherGaveUp);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(Queries().size(), size_t(kCipherAttempts));
  EXPECT_EQ(Record(r).flags & (kApOpen | kApKeyThisRun), 0u);
  EXPECT_EQ(Record(r).keyBlock.GetSize(), 0u);
  EXPECT_EQ(Contents(Path("Vault.kbc")), catalog);

  Password() = u"secret1";
  ASSERT_EQ(sets->send("PInO"_fc, r, &opened, 0), 0);
  ASSERT_NE(opened, nullptr);
  EXPECT_NE(opened->send("RCry"_fc), 0);
  EXPECT_EQ(Record(r).flags & (kApOpen | kApKeyThisRun), kApOpen | kApKeyThisRun);
  sets->send("PInC"_fc, r);
  // The password is kept nowhere in the clear.
  ASSERT_EQ(Save(), 0);
  for (const std::string& file : {Path("Vault.kbc"), Path("store.kbc")}) {
    const std::string bytes = Contents(file);
    EXPECT_EQ(bytes.find("secret1"), std::string::npos) << file;
    EXPECT_EQ(bytes.find(std::string("s\0e\0c\0r\0e\0t\0" "1", 13)), std::string::npos) << file;
    EXPECT_EQ(bytes.find(std::string("\0s\0e\0c\0r\0e\0t\0" "1", 14)), std::string::npos) << file;
  }
}

TEST_F(AtraTest, AnEncipheredDataFileIsRebuiltWithItsPassword) {
  ModuleData* cipher = nullptr;
  TString password(u"secret1"), title(u"new");
  ASSERT_EQ(gCipherTopClass->send("CYlk"_fc, &cipher, &title, kCipherNoDialogs, kCipherTypeSimple, &password), 0);
  TCipher description;
  cipher->send("CYgt"_fc, &description);
  ModuleData* set = NewSet(kArcKindFile, "Safe.kbf", cipher);
  set->send("Dspo"_fc);
  PutHeader("Safe.kbf", kDevMediumDataFile, description);
  Picked() = At("Safe.kbf");
  ModuleData* rebuilt = nullptr;
  Password() = u"wrong12";
  EXPECT_EQ(AtraPickFile(tracker, nullptr, 0, false, true, &rebuilt), kErrCipherGaveUp);
  EXPECT_EQ(rebuilt, nullptr);
  Password() = u"secret1";
  ASSERT_EQ(AtraPickFile(tracker, nullptr, 0, false, true, &rebuilt), 0);
  EXPECT_NE(rebuilt->send("RCry"_fc), 0);
  rebuilt->send("Dspo"_fc);
}

}  // namespace
