// The live trees' exclusions over hand-built NTFS trees rooted at C:\, with the
// host's own list and with lists made by the tests.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostio/folderloc.h"
#include "rawres.h"
#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "texts.h"
#include "tree/tests/object_fixture.h"
#include "windisk/lvexclude.h"

namespace {

// ---- lists made by the tests ---------------------------------------------------------

struct Entry {
  uint32_t flags;
  const char16_t* name;
  uint32_t code = 0;  // special folder
  uint32_t kind = 0;
};

// The raw source is a plain function with no context argument, so the lists it serves live in a
// static that SetUp clears.
std::map<int32_t, std::string>& Lists() {
  static std::map<int32_t, std::string> l;
  return l;
}
bool listSource(int32_t type, int32_t id, std::string* out) {
  // The id is tested with count first, since indexing an unknown id would insert an empty list and
  // answer for it.
  if (type != MNodeList::kResourceType || !Lists().count(id)) return false;
  *out = Lists()[id];
  return true;
}
void Put32(std::string& s, uint32_t v) {
  // The lowest byte goes first: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 32; i += 8) s += char(v >> i);
}
// The bytes of a node list (NODELIST.md).
std::string ListBytes(const std::vector<Entry>& entries) {
  // The layout is a 32-bit count, then for each entry five 32-bit words, a 16-bit name length in
  // characters, the name, and zeros up to a multiple of four. For "config" that is 20 + 2 + 12 =
  // 34 bytes, padded to 36; "tmp" takes 28 and needs no padding.
  std::string s;
  Put32(s, uint32_t(entries.size()));
  for (const Entry& e : entries) {
    const std::u16string name(e.name);
    for (uint32_t v : {e.kind, e.code, 0u, 0u, e.flags}) Put32(s, v);
    s += char(name.size()), s += char(name.size() >> 8);
    for (char16_t c : name) s += char(c), s += char(c >> 8);
    while (s.size() % 4) s += '\0';
  }
  return s;
}

// ---- the volume: its remote folder and database folders -------------------------------

struct VolumeAnswers {
  std::u16string remote;     // empty: none
  std::u16string databases;  // paths each ended by a zero
};
VolumeAnswers& Answers() {
  static VolumeAnswers a;
  return a;
}
intptr_t volRemote(ModuleData*, hostio::TPCFolderLoc* out) {
  // The length is passed along with the data, so the string need not end in a zero.
  const hostio::TPCString path(Answers().remote.data(), short(Answers().remote.size()));
  // The result is emptied first, so a volume without a remote folder answers with an empty
  // location and still returns 0.
  out->Reset();
  if (!Answers().remote.empty()) out->SetPath(&path);
  return 0;
}
intptr_t volDatabases(ModuleData*, hostio::TPCString* out) {
  *out = hostio::TPCString(Answers().databases.data(), short(Answers().databases.size()));
  return 0;
}
// This stands in for a volume with just the two answers the exclusions ask of it. The class is
// built on first use and then shared by the tests.
ClassData* VolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGRF"_fc, Hnd<volRemote>);
    ModDefine(c, "vDbL"_fc, Hnd<volDatabases>);
    return c;
  }();
  return cls;
}

std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
// The format is expanded with its words here, so the tests compare the finished text of a line.
void keepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

// A tree of the paths below, by path from the root (folders end in '\').
const std::vector<std::u16string> kPaths = {
    u"a\\",          u"a\\tmp\\",           u"a\\tmp\\t1",     u"a\\tmp\\deep\\",   u"a\\tmp\\deep\\t2",
    u"b\\",          u"b\\tmp\\",           u"b\\tmp\\t3",     u"cache\\",          u"cache\\c1",
    u"cache\\sub\\", u"cache\\sub\\c2",     u"reg\\",          u"reg\\x.CLB",       u"reg\\.clb",
    u"reg\\y.crmlog", u"reg\\z.txt",        u"Thumbs.db",      u"a\\Thumbs.db",     u"a\\thumbs.db",
    u"db\\",         u"db\\EDB.LOG",        u"db\\edb.log",    u"db\\a.log",        u"db\\.log",
    u"db\\keep.txt", u"Windows\\",          u"Windows\\edb.log", u"home\\",         u"home\\u\\",
    u"home\\u\\.kestrum\\", u"home\\u\\.kestrum\\config", u"home\\u\\.kestrum\\Catalogs\\",
    u"home\\u\\.kestrum\\Catalogs\\set1", u"home\\u\\.kestrum\\KstExec.dir\\",
    u"home\\u\\.kestrum\\KstExec.dir\\Exec\\", u"home\\u\\docs\\", u"home\\u\\docs\\letter",
};

// Each test runs LiveTreeExclude on x and then compares Gone() with the paths it expects to lose.
// The tree is built from kPaths alone, so no disk is read, and the volume's answers come from
// Answers().
class LiveExcludeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    Lists().clear();
    Answers() = VolumeAnswers();
    Logged().clear();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    DebugLogSet(0x606, "TRot"_fc);
    DebugLogSetWriter(keepLine);
    SPSetAppFolder(TString(u"/h/u/.kestrum"), TString(u"C:\\home\\u\\.kestrum"));
    volume = NewOf(VolumeClass());
    Fresh();
  }
  // A new tree of kPaths rooted at C:\, its Windows folder the system folder.
  void Fresh() {
    // The new tree is built before the assignment destroys the old one.
    tree = std::make_unique<TreeObject>(kPaths, SpineLookup("@tnt"_fc));
    TString root(u"C:\\"), empty;
    tree->obj->send("Tsrp"_fc, &root, &empty, &empty, 0);
    // The flag is set by hand on the node. DatabaseFolders relies on it to see edb.log kept in
    // Windows.
    tree->t().SetFlags((*tree)[u"Windows\\"], kLiveSystemFolder, 0);
    // x is made anew because it still points to the former tree and holds the nodes found there,
    // such as appNode.
    x = LiveExclusion();
    x.tree = tree->obj;
    x.volume = volume;
    x.local = true;
    x.nt = true;
  }
  void TearDown() override {
    volume->send("Dspo"_fc);
    tree.reset();
    SPSetAppFolder(TString(), TString());
    DebugLogSetWriter(nullptr);
    // The definition goes before the server it names is disposed of.
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    RMSetRawSource(nullptr);
    RMSetTextSource(nullptr);
  }
  // Runs the exclusions with list as the host's list 17520.
  void Run(const std::vector<Entry>& list) {
    // The bytes must be in Lists() before the run. Setting the source here also replaces one that
    // HostRawInstall put in.
    Lists()[kLiveExcludeList] = ListBytes(list);
    RMSetRawSource(listSource);
    ASSERT_EQ(LiveTreeExclude(&x), 0);
  }
  // The paths of kPaths no longer in the tree.
  std::set<std::u16string> Gone() const {
    std::set<std::u16string> left, gone;
    for (const auto& [path, flags] : tree->Remaining()) left.insert(path);
    for (const std::u16string& p : kPaths)
      if (!left.count(u"C:\\" + p)) gone.insert(p);
    return gone;
  }

  ModuleData* server = nullptr;
  ModuleData* volume = nullptr;
  std::unique_ptr<TreeObject> tree;
  LiveExclusion x;
};

std::string Utf8(const std::set<std::u16string>& s) {
  std::string out;
  for (const std::u16string& p : s) out += TString(p).ToUtf8() + " ";
  return out;
}

// The host's own list removes the settings folder with all it holds, and only that.
TEST_F(LiveExcludeTest, HostListRemovesTheSettingsFolder) {
  HostRawInstall();
  ASSERT_EQ(LiveTreeExclude(&x), 0);
  EXPECT_EQ(Gone(), (std::set<std::u16string>{u"home\\u\\.kestrum\\", u"home\\u\\.kestrum\\config",
                                              u"home\\u\\.kestrum\\Catalogs\\", u"home\\u\\.kestrum\\Catalogs\\set1",
                                              u"home\\u\\.kestrum\\KstExec.dir\\",
                                              u"home\\u\\.kestrum\\KstExec.dir\\Exec\\"}))
      << Utf8(Gone());
  EXPECT_NE(x.appNode, 0);
  // The two files are config and set1; the four folders removed with them are not counted.
  EXPECT_EQ(Logged(), std::vector<std::string>{"Excluded 2 files, 0K"});
}

// The settings folder counts on local volumes only, and only on the volume that holds it.
TEST_F(LiveExcludeTest, SettingsFolderOfAnotherVolumeStays) {
  HostRawInstall();
  // The folder's path does lie in this tree, so only the local flag keeps it from being removed.
  x.local = false;
  ASSERT_EQ(LiveTreeExclude(&x), 0);
  EXPECT_TRUE(Gone().empty()) << Utf8(Gone());
  x.local = true;
  // Now the volume is local but the folder is on D:, outside a tree rooted at C:\. The same tree
  // serves for both runs because the first removed nothing.
  SPSetAppFolder(TString(u"/h/u/.kestrum"), TString(u"D:\\home\\u\\.kestrum"));
  ASSERT_EQ(LiveTreeExclude(&x), 0);
  EXPECT_TRUE(Gone().empty()) << Utf8(Gone());
  EXPECT_EQ(x.appNode, 0);
}

// Entries of each kind, each on a fresh tree: what goes.
TEST_F(LiveExcludeTest, EachEntryKind) {
  const struct Case {
    const char* what;
    std::vector<Entry> list;
    bool nt;
    std::set<std::u16string> gone;
  } cases[] = {
      {"a folder entry takes the first folder of its name",
       {{kExclFolder, u"tmp"}},
       true,
       {u"a\\tmp\\", u"a\\tmp\\t1", u"a\\tmp\\deep\\", u"a\\tmp\\deep\\t2"}},
      {"with 0x400 every folder of the name",
       {{kExclFolder | kExclKeepGoing, u"tmp"}},
       true,
       {u"a\\tmp\\", u"a\\tmp\\t1", u"a\\tmp\\deep\\", u"a\\tmp\\deep\\t2", u"b\\tmp\\", u"b\\tmp\\t3"}},
      {"a non-NT entry on an NT host", {{kExclFolder | kExclNotNT, u"tmp"}}, true, {}},
      {"a non-NT entry on a non-NT host",
       {{kExclFolder | kExclNotNT, u"cache"}},
       false,
       {u"cache\\", u"cache\\c1", u"cache\\sub\\", u"cache\\sub\\c2"}},
      {"an NT entry on a non-NT host", {{kExclFolder | kExclNT, u"cache"}}, false, {}},
      {"the files of a folder", {{kExclFiles, u"cache"}}, true, {u"cache\\c1"}},
      {"all children of a folder",
       {{kExclChildren, u"cache"}},
       true,
       {u"cache\\c1", u"cache\\sub\\", u"cache\\sub\\c2"}},
      {"registration files", {{kExclChildren, u"reg", 0, "RegF"_fc}}, true, {u"reg\\x.CLB", u"reg\\y.crmlog"}},
      {"another kind takes nothing", {{kExclChildren, u"reg", 0, "Othr"_fc}}, true, {}},
      {"a file name in every folder, case included",
       {{kExclFileName, u"Thumbs.db"}},
       true,
       {u"Thumbs.db", u"a\\Thumbs.db"}},
      {"a special folder's group of file names",
       {{kExclFileName, u"config", "Rpct"_fc}, {kExclFileName, u"other", "Rpct"_fc}, {kExclFileName, u"letter"}},
       true,
       {u"home\\u\\.kestrum\\config", u"home\\u\\docs\\letter"}},
      {"a folder inside the special folder",
       {{kExclFolder | kExclKeepGoing, u"", "Rpct"_fc}},
       true,
       {u"home\\u\\.kestrum\\Catalogs\\", u"home\\u\\.kestrum\\Catalogs\\set1", u"home\\u\\.kestrum\\KstExec.dir\\",
        u"home\\u\\.kestrum\\KstExec.dir\\Exec\\"}},
      {"the root never matches a folder entry",
       {{kExclChildren, u""}},
       true,
       {u"a\\tmp\\", u"a\\tmp\\t1", u"a\\tmp\\deep\\", u"a\\tmp\\deep\\t2", u"a\\Thumbs.db", u"a\\thumbs.db"}},
  };
  for (const Case& c : cases) {
    Fresh();
    // This has to follow Fresh(), which sets nt back to true.
    x.nt = c.nt;
    Run(c.list);
    EXPECT_EQ(Gone(), c.gone) << c.what << ": " << Utf8(Gone());
  }
}

// The database folders lose their database files; the system folder keeps them.
TEST_F(LiveExcludeTest, DatabaseFolders) {
  // The zeros are added one by one because a literal converted to a string would end at its first
  // zero. The three paths are an ordinary folder, the flagged system folder, and one with no node,
  // which is passed over.
  Answers().databases = std::u16string(u"C:\\db") + u'\0' + u"C:\\Windows" + u'\0' + u"C:\\none" + u'\0';
  Run({});
  // In db the files ending in .log go in either case of EDB. The bare ".log" stays, having no name
  // before its extension, and so does keep.txt.
  EXPECT_EQ(Gone(), (std::set<std::u16string>{u"db\\EDB.LOG", u"db\\edb.log", u"db\\a.log"})) << Utf8(Gone());
}

// The program's remote folder is a special folder by its node.
TEST_F(LiveExcludeTest, RemoteFolder) {
  Answers().remote = u"C:\\b";
  // Without its code the tmp entry would take a\tmp as well, since kExclKeepGoing carries it on to
  // every folder of that name. 'RRem' holds it to b\, the remote folder the volume answered.
  Run({{kExclFileName, u"t3", "RRem"_fc}, {kExclFolder | kExclKeepGoing, u"tmp", "RRem"_fc}});
  EXPECT_EQ(x.remoteNode, (*tree)[u"b\\"]);
  EXPECT_EQ(Gone(), (std::set<std::u16string>{u"b\\tmp\\", u"b\\tmp\\t3"})) << Utf8(Gone());
  EXPECT_EQ(LiveTestFolder(x, (*tree)[u"b\\"], "RRem"_fc), 1);
  EXPECT_EQ(LiveTestFolder(x, (*tree)[u"a\\"], "RRem"_fc), 0);
  EXPECT_EQ(LiveTestFolder(x, (*tree)[u""], "Root"_fc), 1);  // the tree's own test
}

// Without the host's list nothing is removed and nothing is logged.
TEST_F(LiveExcludeTest, NoListNoChange) {
  // SetUp has cleared Lists(), so this source refuses every request. That differs from Run({}),
  // where an empty list exists and the database folders are still handled.
  RMSetRawSource(listSource);
  // A database folder is named so that a run going on without the list would show itself by
  // removing files from db.
  Answers().databases = std::u16string(u"C:\\db") + u'\0';
  ASSERT_EQ(LiveTreeExclude(&x), 0);
  EXPECT_TRUE(Gone().empty()) << Utf8(Gone());
  EXPECT_TRUE(Logged().empty());
}

}  // namespace
