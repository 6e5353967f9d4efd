// Mac node texts with the host's resources, special folders and the exclusion pass.
#include <map>
#include <set>
#include <string>

#include "hfsdisk/tests/mactree_fixture.h"
#include "rawres.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "texts.h"

using namespace hfstree;

namespace {
// The host's raw resources, served with a count of the requests of each id; ids in
// hidden are not served.
struct RawServer {
  // The parsed resources, keyed by type and id. It is filled once and kept for the tests that
  // follow, while asked and hidden start empty in each test.
  RawTable table;
  std::map<int32_t, int> asked;
  std::set<int32_t> hidden;
};
RawServer& Raw() {
  static RawServer r;
  return r;
}
// Counts the request before looking it up, so hidden and unknown ids show in asked too. The count
// and the hiding go by id alone, whatever the type. On false, *out keeps what it held.
bool ServeRaw(int32_t type, int32_t id, std::string* out) {
  ++Raw().asked[id];
  if (Raw().hidden.count(id)) return false;
  const auto it = Raw().table.find({type, id});
  if (it == Raw().table.end()) return false;
  *out = it->second;
  return true;
}
std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
// Expands the format with its argument words at once, so a test can compare the finished line
// instead of the format and its numbers.
void KeepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}
std::string Utf8(const TString& s) { return s.ToUtf8(); }

// Puts the host's texts, raw resources and a log writer in place around each test. What the tree
// code asks for lands in Raw().asked and what it logs in Logged(), where the tests read both.
class MacInfoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    // Parsing is needed for the first test alone, since the static server outlives the fixture.
    if (Raw().table.empty()) ParseRawResources(kHostRawData, &Raw().table);
    Raw().asked.clear();
    Raw().hidden.clear();
    RMSetRawSource(ServeRaw);
    Logged().clear();
    server = NewOf(Root());
    // The server is published under TRot, the same tag that DebugLogSet gets next.
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    DebugLogSet(0x606, "TRot"_fc);
    DebugLogSetWriter(KeepLine);
  }
  void TearDown() override {
    // Both hooks are taken out before the server is disposed of, so its disposal can't add lines
    // to Logged() or counts to asked.
    DebugLogSetWriter(nullptr);
    RMSetRawSource(nullptr);
    server->send("Dspo"_fc);
  }
  std::string Info(ModuleData* t, int32_t ref) {
    TString text;
    EXPECT_EQ(t->send("TGIT"_fc, ref, &text), 0);
    return Utf8(text);
  }
  ModuleData* server = nullptr;
  MacTrees trees;
};
// Mac dates count seconds from 1904-01-01: 34,722 days lead to 1999-01-24 and the remaining 19,200
// seconds to 05:20. The texts show this without a time zone shift.
constexpr uint32_t kCreated = 3'000'000'000u;  // 1999-01-24 05:20:00
}  // namespace

TEST_F(MacInfoTest, InformationTexts) {
  ModuleData* t = trees.New();
  const int32_t root = RootOf(t);
  const int32_t trash = AddFolder(t, root, u"Trash", 20);
  const int32_t system = AddFolder(t, root, u"System Folder", 21);
  Nodes(t).SetFlags(system, 0x20, 0);
  // Finder flags 0x4 hold label 2 (2 << 1), which the text names Hot.
  const int32_t app = AddFile(t, root, u"App", {.data = 2048, .created = kCreated, .type = "APPL"_fc,
                                                .creator = "ttxt"_fc, .finder = 0x4});
  const int32_t alias = AddFile(t, root, u"Link", {.data = 10, .finder = 0x8000});
  // Each fork is rounded up to whole KB by itself: 5 bytes make 1 KB and 2,000 bytes make 2 KB,
  // hence the 3 KB of the Trash. Invisible comes from Finder flag 0x4000, Locked from node flag
  // 0x100.
  const int32_t locked = AddFile(t, trash, u"Old", {.data = 5, .rsrc = 2000, .finder = 0x4000});
  Nodes(t).SetFlags(locked, 0x100, 0);
  // The device number splits into bytes: 0x0803 is shown as 8,3.
  const int32_t device = AddFile(t, root, u"disk0", {.mode = 0x6000, .device = 0x0803});
  // The root's 6 KB are 2 (App) + 1 (Link) + 3 (Old) + 0 (disk0). Its 6 items count the two
  // folders as well as the four files, at every depth.
  const struct {
    int32_t ref;
    std::vector<std::string> parts;
  } table[] = {
      {app, {"\\g20956; App (Hot)\n",
             "Application (type APPL, creator ttxt), 2 KB (2,048 bytes)\n", "Path: Mac HD: \n",
             "Created: 1999-01-24 05:20:00\nModified: \n"}},
      {alias, {"\\g20955;ILink (None)\n", "Alias, 1 KB (10 bytes)\n"}},
      {locked, {"\\g20955; Old (None)\n", "Attributes: Locked, Invisible\n",
                "1 KB data fork, 2,005 bytes in all (resource fork 2,000 bytes; 2,005 bytes)\n", "Path: Mac HD: Trash: \n"}},
      {device, {"Block device 8,3, 0 KB (0 bytes)\n"}},
      {trash, {"\\g20957; Trash (None)\n", "Special folder: Trash, 3 KB in 1 items\n"}},
      {system, {"Special folder: System Folder, 0 KB in 0 items\n"}},
      {root, {"\\g20958; Mac HD (None)\n", "Folder, 6 KB in 6 items\n"}},
  };
  // Each part is searched for on its own, so text between the parts and their order are not
  // tested.
  for (const auto& c : table) {
    const std::string text = Info(t, c.ref);
    for (const std::string& part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
  // Dates only with a creation date.
  EXPECT_EQ(Info(t, alias).find("Created"), std::string::npos);
  // Asked with zeros for its arguments, TGIF hands out the Par1 text unfilled, placeholders and
  // all.
  TString format;
  ASSERT_EQ(t->send("TGIF"_fc, 0, 0, &format), 0);
  EXPECT_EQ(Utf8(format), Utf8(TString(kMacTexts, "Par1"_fc)));
}

TEST_F(MacInfoTest, GlyphStrings) {
  const struct {
    uint32_t kind;
    int32_t glyph;
  } volumes[] = {{"Rslt"_fc, 20600}, {"Arcv"_fc, 20600}, {"Suro"_fc, 20600},
                 {"Subv"_fc, 20627}, {"Flop"_fc, 20512}, {"Disk"_fc, 20611}};
  for (const auto& v : volumes) {
    // A blank tree lets Tnew set the volume kind, which alone decides the glyph here: states 0 and
    // 1 give the same one, and -1 gives glyph -1.
    ModuleData* t = trees.Blank();
    ASSERT_EQ(t->send("Tnew"_fc, v.kind, nullptr), 0);
    AddFolder(t, 0, u"V", 2);
    for (int32_t state : {0, 1, -1}) {
      TString s;
      ASSERT_EQ(t->send("TGGS"_fc, 0, &s, state), 0);
      EXPECT_EQ(Utf8(s), "\\g" + std::to_string(state < 0 ? -1 : v.glyph) + ";none") << v.kind;
    }
  }
  ModuleData* t = trees.New();
  const int32_t folder = AddFolder(t, RootOf(t), u"F", 9);
  // The label sits in bits 1 to 3 of the Finder flags, so 4 << 1 is label 4, blue. A folder keeps
  // these flags in its own record field, while AddFile takes them as .finder.
  PutLE16(MacDataFor(Nodes(t), folder) + kDirFinderFlags, 4 << 1);
  const int32_t app = AddFile(t, RootOf(t), u"A", {.type = "APPL"_fc, .finder = 2 << 1});
  const int32_t doc = AddFile(t, RootOf(t), u"D", {.type = "TEXT"_fc});
  // Unlike a volume, a folder changes its glyph between state 0 and 1. State -1 replaces the glyph
  // number but keeps the color.
  const struct {
    int32_t ref, state;
    std::string text;
  } table[] = {
      {folder, 0, "\\g20603;blue"}, {folder, 1, "\\g20607;blue"}, {folder, -1, "\\g-1;blue"},
      {app, 0, "\\g20609;red"},     {app, -1, "\\g-1;red"},       {doc, 1, "\\g20601;none"},
  };
  for (const auto& c : table) {
    TString s;
    ASSERT_EQ(t->send("TGGS"_fc, c.ref, &s, c.state), 0);
    EXPECT_EQ(Utf8(s), c.text);
  }
  TString name, label;
  // Takes the label number itself, not the shifted flags. 7 is the last label, and 8 is refused
  // with -1.
  EXPECT_EQ(MacColorLabel(8, &name, &label), -1);
  EXPECT_EQ(MacColorLabel(7, &name, &label), 0);
  EXPECT_EQ(Utf8(name), "brown");
  EXPECT_EQ(Utf8(label), "Project 2");
}

TEST_F(MacInfoTest, ExportLinesShowTheWholeSize) {
  ModuleData* t = trees.New();
  // The size is the sum of both forks and needs more than 32 bits: 5 * 2^30 + 100 = 5,368,709,220.
  const int32_t big = AddFile(t, RootOf(t), u"Movie", {.data = 5ull << 30, .rsrc = 100, .modified = kCreated,
                                                      .backup = kCreated, .type = "MooV"_fc, .creator = "TVOD"_fc});
  // With neither date set, the first date column stays empty and the second shows a dash; type and
  // creator stay empty too.
  const int32_t none = AddFile(t, RootOf(t), u"New", {.data = 1});
  TString line;
  ASSERT_EQ(t->send("TnEx"_fc, RootOf(t), big, 1, 7, &line), 0);
  EXPECT_EQ(Utf8(line), "Mac HD:Movie\t5368709220\t1999-01-24 05:20:00\t1999-01-24 05:20:00\tMooV\tTVOD");
  ASSERT_EQ(t->send("TnEx"_fc, RootOf(t), none, 1, 8, &line), 0);
  EXPECT_EQ(Utf8(line), "Mac HD:New\t1\t\t-\t\t");
}

namespace {
// The exclusion fixture: what the host's list 16801 takes and what it leaves.
struct ExclusionTree {
  ModuleData* t;
  int32_t db, df, vm, trash, rescued, keep, docs, docsDb, docsRescued;
};
// Builds pairs that differ in one respect, such as place or creator, so that a rule which matches
// too widely takes a node that must stay.
ExclusionTree MakeExclusionTree(MacTrees& trees) {
  ExclusionTree x{};
  x.t = trees.New();
  const int32_t root = RootOf(x.t);
  x.db = AddFile(x.t, root, u"Desktop DB", {.data = 4096, .type = "BTFL"_fc, .creator = "DMGR"_fc});
  // Its creator is XXXX, not the DMGR of Desktop DB, so being a desktop file at the top is not
  // enough to remove it.
  x.df = AddFile(x.t, root, u"Desktop DF", {.data = 4096, .type = "DTFL"_fc, .creator = "XXXX"_fc});
  // Has no type or creator set, so its name has to do. The single resource byte counts as a whole
  // KB.
  x.vm = AddFile(x.t, root, u"VM Storage", {.data = 10240, .rsrc = 1});
  x.trash = AddFolder(x.t, root, u"Trash", 20);
  x.rescued = AddFolder(x.t, x.trash, u"Rescued items", 21);
  AddFile(x.t, x.rescued, u"a", {.data = 1024});
  // A folder inside the excluded folder: its file must be removed and counted as well.
  const int32_t deep = AddFolder(x.t, x.rescued, u"deep", 22);
  AddFile(x.t, deep, u"b", {.data = 2048});
  x.keep = AddFile(x.t, x.trash, u"keep", {.data = 1});
  x.docs = AddFolder(x.t, root, u"Docs", 23);
  // The same name, type and creator as the file at the top, but one folder deeper, so it stays.
  // The Rescued items folder beside it stays because it is not in the Trash.
  x.docsDb = AddFile(x.t, x.docs, u"Desktop DB", {.data = 4096, .type = "BTFL"_fc, .creator = "DMGR"_fc});
  x.docsRescued = AddFolder(x.t, x.docs, u"Rescued items", 24);
  return x;
}
}  // namespace

TEST_F(MacInfoTest, ExclusionByTypeCreatorNameAndFolder) {
  ExclusionTree x = MakeExclusionTree(trees);
  ASSERT_EQ(x.t->send("TExc"_fc), 0);
  TreeNodes& n = Nodes(x.t);
  // Desktop DB (type and creator), VM Storage (name under the top), Rescued items in
  // the Trash with its two files: 4 files of 4 + 10 + 1 (rsrc 1 byte) + 1 + 2 KB.
  for (int32_t gone : {x.db, x.vm, x.rescued}) EXPECT_FALSE(n.Valid(gone)) << gone;
  for (int32_t kept : {x.df, x.trash, x.keep, x.docs, x.docsDb, x.docsRescued}) EXPECT_TRUE(n.Valid(kept)) << kept;
  // The three files left are Desktop DF, keep and the Desktop DB in Docs.
  EXPECT_EQ(x.t->send("TCnt"_fc, 0, 0, 0, 0), 3);
  EXPECT_EQ(Logged(), std::vector<std::string>{"Excluded 4 files, 18K"});
  for (int32_t kept : {x.df, x.keep, x.docsDb}) EXPECT_EQ(n.Flags(kept) & 1, 0u);
}

TEST_F(MacInfoTest, ExclusionWithoutItsListChangesNothing) {
  ExclusionTree x = MakeExclusionTree(trees);
  // ServeRaw now refuses the list, as if the host had none.
  Raw().hidden.insert(16801);
  // A flag set beforehand shows that the pass gives up before it touches bit 0, which a full pass
  // leaves clear on the files it keeps.
  Nodes(x.t).SetFlags(x.keep, 1, 0);
  // Every node with its flags, before and after.
  const auto state = [&] {
    std::vector<std::pair<int32_t, uint32_t>> out;
    // A removed node would shorten the list and a changed flag would alter its pair, so one
    // comparison covers both.
    Nodes(x.t).Walk(0, [&](int32_t n) { out.push_back({n, Nodes(x.t).Flags(n)}); });
    return out;
  };
  const auto before = state();
  ASSERT_EQ(x.t->send("TExc"_fc), 0);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(Logged().empty());
  // A tree without a root: nothing is asked.
  ModuleData* empty = trees.New(0, nullptr);
  // The pass above has asked for its list, so the counts must be emptied before this check can
  // mean anything.
  Raw().asked.clear();
  EXPECT_EQ(empty->send("TExc"_fc), 0);
  EXPECT_TRUE(Raw().asked.empty());
}

TEST_F(MacInfoTest, SpecialFolders) {
  ModuleData* t = trees.New();
  const int32_t root = RootOf(t);
  const int32_t system = AddFolder(t, root, u"System Folder", 20);
  Nodes(t).SetFlags(system, 0x20, 0);
  const int32_t prefs = AddFolder(t, system, u"preferences", 21);  // names compare without case
  const int32_t desk = AddFolder(t, root, u"Desktop Folder", 22);
  const int32_t other = AddFolder(t, root, u"Other", 23);
  const int32_t fonts = AddFolder(t, other, u"Fonts", 24);  // not in the System Folder
  Raw().asked.clear();
  // The root answers to RtDk by itself, without a request for a resource. The Desktop Folder
  // answers to the same code in the table below.
  EXPECT_EQ(t->send("TTFd"_fc, root, "RtDk"_fc), 1);
  EXPECT_TRUE(Raw().asked.empty());
  const struct {
    int32_t ref;
    uint32_t code;
    int answer;
  } table[] = {
      {root, "Root"_fc, 1},   {system, "Root"_fc, 0}, {root, "RSys"_fc, 1},  {system, "RSys"_fc, 1},
      {other, "RSys"_fc, 0},  {system, "macs"_fc, 1}, {root, "macs"_fc, 0},  {desk, "RtDk"_fc, 1},
      {other, "RtDk"_fc, 0},  {desk, "desk"_fc, 1},   {prefs, "pref"_fc, 1}, {fonts, "font"_fc, 0},
      {other, 0, 0},          {system, "zzzz"_fc, 0},
  };
  // RSys holds for both the root and the System Folder, macs for the System Folder but not the
  // root. Code 0 and the unknown zzzz answer 0 rather than an error.
  for (const auto& c : table) EXPECT_EQ(t->send("TTFd"_fc, c.ref, c.code), c.answer) << c.ref << " " << c.code;
}
