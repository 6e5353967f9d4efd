// The tracker's making of storage sets: saving a new set silently and through the save
// dialog, recycling a file set made so, renewing a set under a numbered name, and the
// hooks for erased media.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "datafile_fixture.h"
#include "devices/devices.h"
#include "spine/cipher.h"
#include "spine/progstate.h"
#include "tree/treeclass.h"
#include "vaults/arc.h"
#include "vaults/arcpro.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"
#include "vaults/atramake.h"

namespace {

constexpr uint32_t kGeneric = "@gtr"_fc;
TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// What the user was shown: alerts and queries by their texts, dialogs by their names.
std::vector<std::u16string>& Shown() {
  static std::vector<std::u16string> v;
  return v;
}
void alertSink(int, const TString& text) { Shown().push_back(u"alert " + text.Str()); }

// Scripted answers of the queries and of the save dialog, taken in turn.
std::vector<int>& QueryAnswers() {
  static std::vector<int> v;
  return v;
}
int answerQuery(int, const intptr_t* w) {
  Shown().push_back(u"query " + FromWord<const TString*>(w[2])->Str());
  if (QueryAnswers().empty()) return kQueryCancelled;
  const int a = QueryAnswers().front();
  QueryAnswers().erase(QueryAnswers().begin());
  return a;
}
std::vector<std::u16string>& DialogNames() {
  static std::vector<std::u16string> v;
  return v;
}
TFolderLoc& DialogFolder() {
  static TFolderLoc f;
  return f;
}
// The user keeps the folder offered, or picks the test's folder when none is offered.
int saveDialog(unsigned, TString*, TString*, TFolderLoc* folder, TString* name) {
  Shown().push_back(u"dialog " + name->Str());
  TString path;
  folder->GetPath(&path, 0);
  if (!path.Length()) *folder = DialogFolder();
  if (DialogNames().empty()) return kQueryCancelled;
  *name = TString(DialogNames().front());
  DialogNames().erase(DialogNames().begin());
  return 0;
}

// A listener on the provider's pool records what it heard in the store fixture's log.
template <uint32_t Sel>
intptr_t hear(ModuleData*, intptr_t a, intptr_t b) {
  HeardLog().push_back(Heard{Sel, a, b, 0});
  return 0;
}

class AtraMakeTest : public StoreTest {
 protected:
  ModuleData* server = nullptr;
  ModuleData* tree = nullptr;
  ModuleData* sets = nullptr;
  ModuleData* tracker = nullptr;
  ModuleData* listener = nullptr;
  TFolderLoc folder;

  void SetUp() override {
    StoreTest::SetUp();
    Shown().clear();
    QueryAnswers().clear();
    DialogNames().clear();
    AlertSetSink(alertSink);
    SetQueryAnswerer(answerQuery);
    HookDialogSaveFile(saveDialog);
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    folder = TFolderLoc(TString::FromUtf8(dir));
    DialogFolder() = folder;
    Create();
    tree = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(tree, nullptr);
    sets = FromWord<ModuleData*>(gArcProClass->send("SdNw"_fc, store));
    ASSERT_NE(sets, nullptr);
    tracker = FromWord<ModuleData*>(sets->send("ApCl"_fc));
    ASSERT_NE(tracker, nullptr);
    static ClassData* cls = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "AxRe"_fc, Hnd<hear<"AxRe"_fc>>);
      ModDefine(c, "AxHi"_fc, Hnd<hear<"AxHi"_fc>>);
      ModDefine(c, "AxTr"_fc, Hnd<hear<"AxTr"_fc>>);
      return c;
    }();
    listener = NewOf(cls);
    listener->send("poAd"_fc, ToWord(sets));
  }
  void TearDown() override {
    listener->send("Dspo"_fc);
    HookDialogSaveFile(nullptr);
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    StoreTest::TearDown();
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
  }

  std::string Path(const std::string& file) const { return dir + "/" + file; }
  bool Exists(const std::string& file) const { return std::filesystem::exists(Path(file)); }

  // Saves a new set of the kind in the test folder: the result of 'KTSA'.
  intptr_t Save(const char16_t* name, uint32_t kind, int mode = -1, int nameFixed = 0) {
    ArcMakeParms p;
    p.kind = kind;
    p.name = TString(name);
    p.folder = folder;
    return tracker->send(kAtraSaveArc, &p, 0, mode, nameFixed);
  }
  DbaData Record(int32_t r) {
    DbaData d;
    EXPECT_EQ(sets->send("ApFc"_fc, r, &d), 0);
    return d;
  }
  ModuleData* Open(int32_t r) {
    ModuleData* set = nullptr;
    EXPECT_EQ(sets->send("PInO"_fc, r, &set, 0), 0);
    return set;
  }
  void Close(int32_t r) { sets->send("PInC"_fc, r); }
  TString Name(ModuleData* set) {
    TString n;
    set->send("Gnam"_fc, &n);
    return n;
  }
  // A session of one file written in one segment of the set's first member.
  void Write(ModuleData* set, const TDate& date, uint64_t at, uint64_t length, int32_t member = 0) {
    ASSERT_EQ(set->send("RSNw"_fc, &date, kGeneric, 0), 0);
    ModuleData* t = nullptr;
    ASSERT_EQ(set->send("RSRq"_fc, &date, 1, &t, 0), 0);
    TreeNodes* n = TreeNodeSpace(t);
    const int32_t root = n->Add(0, u"V", true, n->NextIdentity());
    const int32_t f = n->Add(root, u"f", false, n->NextIdentity());
    n->SetWide(f, treefmt::kPosition, at);
    n->SetWide(f, treefmt::kLength, length);
    t->send("Tchg"_fc);
    ASSERT_EQ(set->send("RSRe"_fc, &date, 1), 0);
    ArcSeg s;
    s.sessionDate = date;
    s.memberIndex = member;
    s.memberId = 100 + uint64_t(member);
    s.memberDate = At(50 + uint64_t(member));
    s.startAddress = at;
    ASSERT_EQ(set->send("RGNw"_fc, &s, at + length), 0);
    ArcLast last;
    last.memberId = s.memberId;
    last.index = uint32_t(member);
    last.memberDate = s.memberDate;
    last.capacity = 1 << 20;
    last.spaceLeft = 1000;
    TString none;
    set->send("RVSt"_fc, &last, 0, &none, &none);
    ASSERT_EQ(set->send("FUpd"_fc), 0);
  }
};

// A silent save makes the document and lists the set, closed, asking and showing nothing;
// it never replaces a file, nor makes one outside its folder.
TEST_F(AtraMakeTest, ASilentSaveMakesAndListsTheSet) {
  const intptr_t r = Save(u"Weekly", kArcKindFile);
  ASSERT_GT(r, 0);
  EXPECT_TRUE(Exists("Weekly.kbf"));
  const DbaData rec = Record(int32_t(r));
  EXPECT_EQ(rec.name, TString(u"Weekly"));
  EXPECT_EQ(rec.kind, kArcKindFile);
  EXPECT_EQ(rec.docClass, 4u);
  EXPECT_EQ(rec.flags & kApOpen, 0u);
  const intptr_t tape = Save(u"Daily", kArcKindTape);
  ASSERT_GT(tape, 0);
  EXPECT_TRUE(Exists("Daily.kbc"));
  EXPECT_EQ(Record(int32_t(tape)).docClass, 2u);

  const auto before = std::filesystem::file_size(Path("Weekly.kbf"));
  EXPECT_EQ(Save(u"Weekly", kArcKindFile), kErrExists);
  EXPECT_EQ(std::filesystem::file_size(Path("Weekly.kbf")), before);
  EXPECT_EQ(Save(u"../Out", kArcKindTape), kErrBadName);
  EXPECT_EQ(Save(u"", kArcKindTape), kErrBadName);
  EXPECT_FALSE(std::filesystem::exists(dir + "/../Out.kbc"));
  EXPECT_TRUE(Shown().empty());
}

// The save dialog: a name over 23 characters asks and shows the dialog again, the
// refusal ends the save; a name that was to stay fixed may not change.
TEST_F(AtraMakeTest, TheSaveDialogKeepsNamesShortAndFixed) {
  DialogNames() = {u"ABCDEFGHIJKLMNOPQRSTUVWX.kbc", u"ABCDEFGHIJKLMNOPQRSTUVW.kbc"};
  QueryAnswers() = {kQueryAccepted};
  const intptr_t r = Save(u"Tape", kArcKindTape, 0);
  ASSERT_GT(r, 0);
  EXPECT_EQ(Record(int32_t(r)).name, TString(u"ABCDEFGHIJKLMNOPQRSTUVW"));
  EXPECT_TRUE(Exists("ABCDEFGHIJKLMNOPQRSTUVW.kbc"));
  ASSERT_EQ(Shown().size(), 3u);
  EXPECT_EQ(Shown()[0], u"dialog Tape.kbc");
  EXPECT_EQ(Shown()[1].rfind(u"query ", 0), 0u);
  EXPECT_EQ(Shown()[2], u"dialog ABCDEFGHIJKLMNOPQRSTUVWX.kbc");

  Shown().clear();
  DialogNames() = {u"ABCDEFGHIJKLMNOPQRSTUVWXY.kbc"};
  QueryAnswers() = {kQueryCancelled};
  EXPECT_EQ(Save(u"Tape", kArcKindTape, 0), kQueryCancelled);
  EXPECT_EQ(Shown().size(), 2u);

  Shown().clear();
  DialogNames() = {u"Other.kbc"};
  EXPECT_EQ(Save(u"Fixed", kArcKindTape, 0, 1), kQueryCancelled);
  ASSERT_EQ(Shown().size(), 2u);
  EXPECT_EQ(Shown()[1].rfind(u"alert ", 0), 0u);
  EXPECT_FALSE(Exists("Other.kbc"));
  EXPECT_FALSE(Exists("Fixed.kbc"));
}

// Recycling a file set made silently: its catalog is emptied and its data file named
// anew, without data.
TEST_F(AtraMakeTest, AFileSetMadeSilentlyIsRecycled) {
  const intptr_t r = Save(u"Weekly", kArcKindFile);
  ASSERT_GT(r, 0);
  ModuleData* set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->send("RWrO"_fc), 0);
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(set->send("RDLi"_fc, set, &driver, &device, 0), 0);
  ASSERT_EQ(NameDataFile(device, u"Weekly"), 0);
  ASSERT_EQ(set->send("RDLo"_fc), 0);
  const std::string doc = Path("Weekly.kbf");
  Write(set, At(1), 0, 4096);
  const uint64_t before = DataFileHeader(doc).memberId;
  ASSERT_EQ(set->send("RSCt"_fc, 1), 1);

  ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
  EXPECT_EQ(set->send("RGCt"_fc), 0);
  EXPECT_EQ(std::filesystem::file_size(doc), kDevFileDataOffset);
  const DevMediaHeader after = DataFileHeader(doc);
  EXPECT_NE(after.memberId, before);
  EXPECT_EQ(after.mediumName, TString(u"Weekly"));
  Close(int32_t(r));
  set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
  uint64_t used = 1;
  set->send("Gusd"_fc, &used);
  EXPECT_EQ(used, 0u);
  Close(int32_t(r));
  EXPECT_EQ(Record(int32_t(r)).usedSpace, 0u);
}

// Renewal: the set's refnum and object take a new, empty set with the next free numbered
// name; the contents keep their name under the new refnum, to which scripts move.
TEST_F(AtraMakeTest, RenewalNumbersTheNewSetAndKeepsTheOld) {
  const struct {
    const char16_t* name;
    std::vector<const char16_t*> taken;  // other sets
    std::vector<const char*> files;      // other documents in the folder
    const char16_t* renewed;
  } cases[] = {
      {u"Office [004]", {u"Office [005]"}, {}, u"Office [006]"},
      {u"Daily", {}, {}, u"Daily [001]"},
      {u"Home [001]", {}, {"Home [002].kbc"}, u"Home [003]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(TString(c.name).ToUtf8()));
    const intptr_t r = Save(c.name, kArcKindTape);
    ASSERT_GT(r, 0);
    for (const char16_t* other : c.taken) ASSERT_GT(Save(other, kArcKindTape), 0);
    for (const char* f : c.files) std::ofstream(Path(f)) << "x";
    ModuleData* set = Open(int32_t(r));
    ASSERT_NE(set, nullptr);
    Write(set, At(1), 0, 1000);
    set->send("RStC"_fc, uint64_t(1) << 30);

    const intptr_t fresh = tracker->send(kAtraRenewArc, set, int32_t(r), -1, 0);
    ASSERT_GT(fresh, 0);
    EXPECT_NE(fresh, r);
    EXPECT_EQ(Name(set), TString(c.renewed));
    EXPECT_EQ(set->send("RGRf"_fc), r);
    EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
    uint64_t capacity = 0;
    set->send("RGtC"_fc, &capacity);
    EXPECT_EQ(capacity, uint64_t(1) << 30);
    // The catalog's containers answer for the object that now holds it.
    ModuleData* segments = SliceOf<ArcData>(set, gArcClass)->segCon;
    TString media;
    EXPECT_EQ(segments->send("rgsi"_fc, 0, &media), kErrArcNoMember);
    Close(int32_t(r));
    EXPECT_EQ(Record(int32_t(r)).name, TString(c.renewed));
    EXPECT_EQ(Record(int32_t(fresh)).name, TString(c.name));
    EXPECT_EQ(Record(int32_t(fresh)).flags & kApOpen, 0u);
    EXPECT_TRUE(Exists(TString(c.renewed).ToUtf8() + ".kbc"));

    ModuleData* old = Open(int32_t(fresh));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(Name(old), TString(c.name));
    EXPECT_EQ(old->send("RSCt"_fc, 1), 1);
    Close(int32_t(fresh));
    EXPECT_NE(std::find(HeardLog().begin(), HeardLog().end(), Heard{"AxRe"_fc, r, fresh, 0}), HeardLog().end());
    EXPECT_NE(std::find(HeardLog().begin(), HeardLog().end(), Heard{"AxHi"_fc, r, fresh, 0}), HeardLog().end());
  }
  EXPECT_TRUE(Shown().empty());
}

// An enciphered set is renewed under the same cipher and key, and keeps the provider's
// choice of remembering its key.
TEST_F(AtraMakeTest, RenewalKeepsTheCipher) {
  ModuleData* cipher = nullptr;
  TString password(u"secret1");
  ASSERT_EQ(gCipherTopClass->send("CYlk"_fc, &cipher, nullptr, kCipherNoDialogs, kCipherTypeSimple, &password), 0);
  const uint32_t hash = uint32_t(cipher->send("cygk"_fc));
  ArcMakeParms p;
  p.kind = kArcKindTape;
  p.name = TString(u"Vault");
  p.folder = folder;
  p.cipherObject = cipher;
  const intptr_t r = tracker->send(kAtraSaveArc, &p, 0, -1, 0);
  ASSERT_GT(r, 0);
  EXPECT_EQ(p.cipherObject, nullptr);
  ModuleData* set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->send("RCry"_fc), 0);
  sets->send("ApSF"_fc, int32_t(r), kApKeyChoice2, 0);

  const intptr_t fresh = tracker->send(kAtraRenewArc, set, int32_t(r), -1, 0);
  ASSERT_GT(fresh, 0);
  auto* renewed = FromWord<ModuleData*>(set->send("RCry"_fc));
  ASSERT_NE(renewed, nullptr);
  TCipher spec;
  renewed->send("CYgt"_fc, &spec);
  EXPECT_EQ(spec.Type(), kCipherTypeSimple);
  EXPECT_EQ(uint32_t(renewed->send("cygk"_fc)), hash);
  EXPECT_EQ(Name(set), TString(u"Vault [001]"));
  Close(int32_t(r));
  EXPECT_EQ(Record(int32_t(r)).flags & kApKeyChoice2, kApKeyChoice2);
  ModuleData* old = Open(int32_t(fresh));
  ASSERT_NE(old, nullptr);
  EXPECT_NE(old->send("RCry"_fc), 0);
  Close(int32_t(fresh));
  EXPECT_TRUE(Shown().empty());
}

// Erased media: one that no set owns answers 0 and shows nothing; a member of a set that
// is open elsewhere answers -204 (alerted unless quiet); an erased member of a closed set
// cuts the set back to that member's start once the user agrees.
TEST_F(AtraMakeTest, AnErasedMemberCutsItsSetBack) {
  const intptr_t r = Save(u"Office", kArcKindDisk);
  ASSERT_GT(r, 0);
  ModuleData* set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  Write(set, At(1), 0, 1000, 0);
  Write(set, At(2), 1000, 500, 1);
  ASSERT_EQ(set->send("RVCt"_fc, 1), 2);

  auto erase = [&](const char16_t* medium, uint64_t id, int quiet) {
    TString name(medium);
    int out = 5;
    gAtraClass->send(kAtraMemberErase, &name, kArcKindDisk, uint32_t(id), uint32_t(id >> 32), quiet, 1, &out);
    return out;
  };
  EXPECT_EQ(erase(u"1-Nobody", 100, 0), 0);
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(erase(u"2-Office", 101, -1), kErrAtraBusy);
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(erase(u"2-Office", 101, 0), kErrAtraBusy);
  EXPECT_EQ(Shown().size(), 1u);
  Close(int32_t(r));

  Shown().clear();
  QueryAnswers() = {kQueryCancelled};
  EXPECT_EQ(erase(u"2-Office", 101, 0), kQueryCancelled);
  QueryAnswers() = {kQueryAccepted};
  EXPECT_EQ(erase(u"2-Office", 101, 0), 0);
  EXPECT_EQ(Shown().size(), 2u);
  set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->send("RVCt"_fc, 1), 1);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 1);
  Close(int32_t(r));
  EXPECT_EQ(Shown().size(), 2u);
  TString packed, setName(u"Office");
  gAtraClass->send(kAtraArcPackHook, &packed, 0, &setName, 0);
  EXPECT_EQ(packed, TString(u"1-Office"));
}

}  // namespace

namespace {

// A member of 'PAtr' that answers the pickers and starts no execution but records the
// requests; 'AtSc' closes the set as an execution would.
struct Request {
  uint32_t sel;
  intptr_t a, b, c;
};
std::vector<Request>& Requests() {
  static std::vector<Request> v;
  return v;
}
ModuleData*& PickedDevice() {
  static ModuleData* d = nullptr;
  return d;
}
ModuleData*& Sets() {
  static ModuleData* s = nullptr;
  return s;
}
intptr_t devicePicker(ModuleData*, const TString*, uint32_t kind, ModuleData** device, intptr_t* slot) {
  Requests().push_back(Request{"DPPk"_fc, intptr_t(kind), 0, 0});
  *device = PickedDevice();
  *slot = 0;
  return 0;
}
intptr_t verifyStarter(ModuleData*, int recatalog, ModuleData*, int32_t refnum, ModuleData*, intptr_t* slot) {
  Requests().push_back(Request{"AtSc"_fc, recatalog, refnum, 0});
  Sets()->send("PInC"_fc, refnum);
  *slot = 7;
  return 0;
}

RNList& PickedSets() {
  static RNList l;
  return l;
}
intptr_t setPicker(ModuleData*, ModuleData*, const TString*, RNList* picked, intptr_t* slot) {
  Requests().push_back(Request{"RPPk"_fc, 0, 0, 0});
  PickedSets().Copy(picked);
  *slot = 0;
  return 0;
}
intptr_t retrieveStarter(ModuleData*, ModuleData*, int32_t refnum, ModuleData*, const TDate* date, const TString*,
                         intptr_t* slot) {
  Requests().push_back(Request{"AtRt"_fc, refnum, date ? 1 : 0, 0});
  Sets()->send("PInC"_fc, refnum);
  *slot = 0;
  return 0;
}

int32_t& MadeByPicker() {
  static int32_t r = 0;
  return r;
}
intptr_t makerPicker(ModuleData*, ModuleData*, ModuleData*, intptr_t* slot) {
  Requests().push_back(Request{"MPik"_fc, 0, 0, 0});
  *slot = MadeByPicker();
  return 0;
}

// A device holding a named medium.
intptr_t deviceKind(ModuleData*) { return kArcKindDisk; }
intptr_t deviceName(ModuleData*, TString* out) {
  *out = TString(u"1-Travel");
  return 0;
}
intptr_t deviceCipher(ModuleData*, TCipher* out) {
  out->Reset();
  return 0;
}
intptr_t deviceFlags(ModuleData*) { return 0; }

class AtraToolsTest : public AtraMakeTest {
 protected:
  ModuleData* picker = nullptr;
  void SetUp() override {
    AtraMakeTest::SetUp();
    Requests().clear();
    PickedSets().SetSize(0);
    Sets() = sets;
    static ClassData* cls = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "DPPk"_fc, Hnd<devicePicker>);
      ModDefine(c, "AtSc"_fc, Hnd<verifyStarter>);
      ModDefine(c, "RPPk"_fc, Hnd<setPicker>);
      ModDefine(c, "MPik"_fc, Hnd<makerPicker>);
      ModDefine(c, "AtRt"_fc, Hnd<retrieveStarter>);
      return c;
    }();
    static ClassData* deviceCls = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "DVSg"_fc, Hnd<deviceKind>);
      ModDefine(c, "Gnam"_fc, Hnd<deviceName>);
      ModDefine(c, "DVGY"_fc, Hnd<deviceCipher>);
      ModDefine(c, "DVGF"_fc, Hnd<deviceFlags>);
      return c;
    }();
    picker = NewOf(cls);
    PickedDevice() = NewOf(deviceCls);
  }
  void TearDown() override {
    PickedDevice()->send("Dspo"_fc);
    if (picker) picker->send("Dspo"_fc);
    AtraMakeTest::TearDown();
  }
  void Listen() { picker->send("poAd"_fc, "PAtr"_fc); }
};

// A set for the medium in a picked device is named after the medium; only the folder is
// chosen. A given kind goes straight to that kind's picker.
TEST_F(AtraToolsTest, ASetIsMadeForThePickedMedium) {
  Listen();
  DialogNames() = {u"Travel.kbc"};
  uint32_t kind = kArcKindDisk;
  const intptr_t r = tracker->send(kAtraPickRecreate, &kind, 1);
  ASSERT_GT(r, 0);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].a, intptr_t(kArcKindDisk));
  EXPECT_EQ(Record(int32_t(r)).name, TString(u"Travel"));
  EXPECT_EQ(Record(int32_t(r)).kind, kArcKindDisk);
  EXPECT_TRUE(Exists("Travel.kbc"));
  ASSERT_EQ(Shown().size(), 1u);  // the dialog, no question
  EXPECT_EQ(Shown()[0], u"dialog Travel.kbc");

  // Made again: the known set is forgotten once the user agrees.
  Shown().clear();
  DialogNames() = {u"Travel.kbc"};
  QueryAnswers() = {kQueryCancelled};
  EXPECT_EQ(tracker->send(kAtraMakeArc, PickedDevice()), kQueryCancelled);
  EXPECT_EQ(Record(int32_t(r)).flags & kApDeleted, 0u);
}

// A verify hands the open set to the execution that a member of 'PAtr' starts; with no
// such member the set is closed again and the answer is the refusal.
TEST_F(AtraToolsTest, AVerifyHandsTheSetToItsExecution) {
  const intptr_t r = Save(u"Weekly", kArcKindTape);
  ASSERT_GT(r, 0);
  EXPECT_EQ(tracker->send(kAtraExecute, int32_t(r), 0), kQueryCancelled);
  EXPECT_EQ(sets->send("PInB"_fc, int32_t(r)), 0);
  Listen();
  EXPECT_EQ(tracker->send(kAtraExecute, int32_t(r), 1), 7);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].a, 1);
  EXPECT_EQ(Requests()[0].b, r);
  EXPECT_EQ(sets->send("PInB"_fc, int32_t(r)), 0);
  EXPECT_TRUE(Shown().empty());
}

// Choosing a set: the recreate question's entries after the first name the kinds; the
// pickers' answers become refnums, a positive code -1, an empty pick the refusal.
TEST_F(AtraToolsTest, ChosenSetsAreRefnumsOrCodes) {
  const intptr_t r = Save(u"Weekly", kArcKindTape);
  ASSERT_GT(r, 0);
  Listen();
  EXPECT_EQ(tracker->send(kAtraPickVerify), kQueryCancelled);
  PickedSets().Add(int32_t(r));
  EXPECT_EQ(tracker->send(kAtraPickVerify), r);

  uint32_t kind = 0;
  QueryAnswers() = {kQueryAccepted};  // the first entry: any set
  EXPECT_EQ(tracker->send(kAtraPickRecreate, &kind, 0), r);
  EXPECT_EQ(kind, 0u);
  QueryAnswers() = {kQueryCancelled};
  EXPECT_EQ(tracker->send(kAtraPickRecreate, &kind, 1), kQueryCancelled);
  EXPECT_EQ(Requests().size(), 3u);
}

// A snapshot retrieve hands the open set to its execution.
TEST_F(AtraToolsTest, ASnapshotRetrieveHandsTheSetOn) {
  const intptr_t r = Save(u"Weekly", kArcKindTape);
  ASSERT_GT(r, 0);
  Listen();
  const TDate when = At(3);
  const TString what(u"state");
  EXPECT_EQ(tracker->send(kAtraSnapRetrieve, int32_t(r), &when, &what), 0);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].sel, "AtRt"_fc);
  EXPECT_EQ(Requests()[0].a, r);
  EXPECT_EQ(sets->send("PInB"_fc, int32_t(r)), 0);
}

// A medium's owner is asked through the tracker class.
TEST_F(AtraMakeTest, TheOwnerOfAMediumIsFound) {
  const intptr_t r = Save(u"Office", kArcKindDisk);
  ASSERT_GT(r, 0);
  ModuleData* set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  Write(set, At(1), 0, 1000, 0);
  Close(int32_t(r));
  TString medium(u"1-Office");
  int out = 0;
  gAtraClass->send(kAtraMemberQuery, &medium, kArcKindDisk, 100, 0, &out);
  EXPECT_EQ(out, r);
  gAtraClass->send(kAtraMemberQuery, &medium, kArcKindDisk, 101, 0, &out);
  EXPECT_EQ(out, -1);
}

// Renewal into a set that the user makes with the set maker: that set takes the renewed
// set's refnum; a refusal there stops the renewal with nothing changed.
TEST_F(AtraToolsTest, RenewalIntoAPickedSet) {
  const intptr_t r = Save(u"Office", kArcKindTape);
  ASSERT_GT(r, 0);
  Listen();
  ModuleData* set = Open(int32_t(r));
  ASSERT_NE(set, nullptr);
  MadeByPicker() = kQueryCancelled;
  EXPECT_EQ(tracker->send(kAtraRenewArc, set, int32_t(r), 0, kAtraRenewPick), kQueryCancelled);
  EXPECT_EQ(Name(set), TString(u"Office"));
  MadeByPicker() = int32_t(Save(u"Spare", kArcKindTape));
  ASSERT_GT(MadeByPicker(), 0);
  EXPECT_EQ(tracker->send(kAtraRenewArc, set, int32_t(r), 0, kAtraRenewPick), MadeByPicker());
  EXPECT_EQ(Name(set), TString(u"Spare"));
  Close(int32_t(r));
  EXPECT_EQ(Record(MadeByPicker()).name, TString(u"Office"));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_TRUE(Shown().empty());
}

}  // namespace
