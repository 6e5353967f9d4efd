// The network's live tree '@NET' over a drive table of two servers (srv and box),
// the own computer's share and a share named just "\\srv\": what it lists, its
// answers, the logins it asks for and the folders it makes.
#include <sys/stat.h>

#include <deque>
#include <set>

#include "pcvloc_fixture.h"
#include "tree/treeclass.h"
#include "windisk/netlive.h"
#include "windows/wnet.h"

namespace {

using namespace netlive;

// The user interface's login window: what it was asked, and its answers in turn.
// With no answer left it leaves the answer as it was, as a window never shown.
struct LoginState {
  std::vector<tagNetLoginParms> asked;
  std::deque<int32_t> answers;
};
LoginState& Ui() {
  static LoginState s;
  return s;
}
intptr_t uiLogin(ModuleData*, tagNetLoginParms* login, int32_t* answer) {
  tagNetLoginParms copy;
  copy.server = login->server;
  copy.volume = login->volume;
  copy.prompt = login->prompt;
  copy.validator = login->validator;
  copy.selector = login->selector;
  Ui().asked.push_back(copy);
  if (Ui().asked.size() > 50) *answer = kQueryCancelled;  // a scan that loops stops here
  if (Ui().answers.empty()) return 0;
  *answer = Ui().answers.front();
  Ui().answers.pop_front();
  return 0;
}
ClassData* UiClass() {
  static ClassData* c = [] {
    ClassData* cls = Subclass(Root());
    ModDefine(cls, "NLDg"_fc, Hnd<uiLogin>);
    return cls;
  }();
  return c;
}

std::vector<std::string>& Alerts() {
  static std::vector<std::string> a;
  return a;
}
void KeepAlert(int, const TString& text) { Alerts().push_back(text.ToUtf8()); }

std::string Utf8(const std::u16string& s) { return TString(s).ToUtf8(); }

class NetLiveTest : public VLocTest {
 protected:
  ModuleData* tree = nullptr;
  ModuleData* ui = nullptr;

  void SetUp() override {
    VLocTest::SetUp();
    WinSetComputerName(u"KESTHOST");
    Share(u"\\\\srv\\data", "data");
    Share(u"\\\\srv\\locked", "locked", true);
    Share(u"\\\\srv\\", "odd");
    Share(u"\\\\box\\vault", "vault", true);
    Share(u"\\\\kesthost\\pub", "pub");
    for (const char* d : {"data/docs", "data/docs/old", "data/music"})
      ASSERT_EQ(mkdir((base_ + "/" + d).c_str(), 0755), 0);
    Put("../data/readme.txt", "not a folder");
    Ui() = LoginState{};
    Alerts().clear();
    AlertSetSink(KeepAlert);
    tree = NewOf(gNetLiveTreeClass);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->send("Setu"_fc), 0);
    const TString title(u"Network");
    ASSERT_EQ(tree->send("Tnew"_fc, 7, &title), 0);
  }
  void TearDown() override {
    if (ui) ui->send("Dspo"_fc);
    if (tree) tree->send("Dspo"_fc);
    AlertSetSink(nullptr);
    WinSetComputerName(nullptr);
    VLocTest::TearDown();
  }
  void Share(const char16_t* root, const std::string& rel, bool refuses = false) {
    const std::string folder = base_ + "/" + rel;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WinDrive d;
    d.root = root;
    d.folder = folder;
    d.type = DRIVE_REMOTE;
    d.refusesAccess = refuses;
    ASSERT_TRUE(WinMapDrive(d));
  }
  // A login window joins pool 'PAtr' with these answers.
  void Window(std::initializer_list<int32_t> answers) {
    ui = NewOf(UiClass());
    ui->send("poAd"_fc, "PAtr"_fc);
    Ui().answers = answers;
  }

  TreeNodes& T() { return *TreeNodeSpace(tree); }
  int Scan(int32_t ref) { return int(tree->send("Tdsc"_fc, ref)); }
  std::vector<std::string> Children(int32_t folder) {
    std::vector<std::string> out;
    for (uint32_t i = 0; int32_t c = T().Child(folder, i); ++i) out.push_back(Utf8(T().Name(c)));
    return out;
  }
  int32_t Child(int32_t folder, const std::u16string& name) { return T().Find(folder, name, true); }
  int32_t Display(int32_t ref) { return int32_t(GetLE32(T().Node(ref) + treefmt::kAttributes)); }
  std::string PathOf(int32_t ref) {
    TString p;
    tree->send("Tmph"_fc, ref, &p, 0);
    return p.ToUtf8();
  }
  std::string Glyph(int32_t ref, int32_t sw) {
    TString g;
    EXPECT_EQ(tree->send("TGGS"_fc, ref, &g, sw), 0);
    return g.ToUtf8();
  }
  std::string UiName(int32_t ref) {
    TString n;
    EXPECT_EQ(tree->send("Tuin"_fc, ref, &n), 0);
    return n.ToUtf8();
  }
  bool LoggedLine(const std::string& line) {
    return std::find(Logged().begin(), Logged().end(), line) != Logged().end();
  }
  // Scans from the root down to \\srv: the server's node.
  int32_t ScanToSrv(int32_t* network = nullptr) {
    EXPECT_EQ(Scan(0), 0);
    const int32_t net = Child(T().Root(), WIN_NETWORK_NAME);
    EXPECT_EQ(Scan(net), 0);
    if (network) *network = net;
    const int32_t srv = Child(net, u"\\\\srv");
    EXPECT_EQ(Scan(srv), 0);
    return srv;
  }
};

// The whole network, its servers without the own computer, their shares and the
// folders of a share; the nodes' display types, usages, flags and identities.
TEST_F(NetLiveTest, ScansTheNetworkDownToTheFoldersOfAShare) {
  EXPECT_EQ(T().TopWord(treefmt::kTopKind), "NETW"_fc);
  int32_t net = 0;
  const int32_t srv = ScanToSrv(&net);
  const int32_t root = T().Root();
  EXPECT_EQ(Utf8(T().Name(root)), "Entire Network");
  EXPECT_EQ(Children(root), std::vector<std::string>{"Kestrum Network"});
  EXPECT_EQ(Children(net), (std::vector<std::string>{"\\\\box", "\\\\srv"}));
  EXPECT_EQ(Children(srv), (std::vector<std::string>{"\\\\srv\\data", "\\\\srv\\locked"}));
  EXPECT_TRUE(LoggedLine("nltrDirStore: no volume name, just backslash"));
  const int32_t data = Child(srv, u"\\\\srv\\data");
  ASSERT_EQ(Scan(data), 0);
  EXPECT_EQ(Children(data), (std::vector<std::string>{"docs", "music"}));
  const int32_t docs = Child(data, u"docs");
  ASSERT_EQ(Scan(docs), 0);
  const int32_t old = Child(docs, u"old");
  ASSERT_NE(old, 0);
  EXPECT_EQ(PathOf(old), "\\\\srv\\data\\docs\\old");
  EXPECT_EQ(PathOf(data), "\\\\srv\\data");

  struct Case {
    int32_t ref;
    int32_t display;
    uint64_t usage;
  } cases[] = {{root, kDisplayRoot, 2}, {net, kDisplayNetwork, 2}, {srv, kDisplayServer, 2},
               {data, kDisplayShare, 1}, {docs, kDisplayFolder, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(T().Name(c.ref)));
    EXPECT_EQ(Display(c.ref), c.display);
    EXPECT_EQ(T().Wide(c.ref, treefmt::kMatchId), c.usage);
    EXPECT_NE(T().Flags(c.ref) & kNodeMade, 0u);
  }
  EXPECT_EQ(T().Identity(root), 2u);
  EXPECT_EQ(T().Identity(net), 3u);

  // A rescan of the root starts again at the top of the network.
  ASSERT_EQ(Scan(0), 0);
  EXPECT_EQ(T().Root(), root);
  EXPECT_EQ(Children(root), std::vector<std::string>{"Kestrum Network"});
  EXPECT_EQ(Scan(12345), kTreeBadRef);
  EXPECT_TRUE(Alerts().empty());
}

// 'Tuin', 'TASV', 'TAOp' and 'TGGS' by kind of node.
TEST_F(NetLiveTest, NamesPermissionsAndGlyphsByKindOfNode) {
  int32_t net = 0;
  const int32_t srv = ScanToSrv(&net);
  const int32_t data = Child(srv, u"\\\\srv\\data");
  ASSERT_EQ(Scan(data), 0);
  const int32_t docs = Child(data, u"docs");
  struct Case {
    int32_t ref;
    std::string uiName;
    intptr_t subvolume, open;
    std::string glyph;
  } cases[] = {
      {T().Root(), "Entire Network", 0, 1, "\\g20565;"},
      {net, "Kestrum Network", 0, 1, "\\g20566;"},
      {srv, "srv", 0, 1, "\\g20568;"},
      {data, "data", 1, 1, "\\g20603;"},
      {docs, "docs", 1, 1, "\\g20603;"},
      {0, "Entire Network", 0, 0, "\\g20565;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uiName);
    EXPECT_EQ(UiName(c.ref), c.uiName);
    EXPECT_EQ(tree->send("TASV"_fc, c.ref), c.subvolume);
    EXPECT_EQ(tree->send("TAOp"_fc, c.ref), c.open);
    EXPECT_EQ(Glyph(c.ref, 0), c.glyph);
    EXPECT_EQ(Glyph(c.ref, -1), "\\g-1;");
  }
  // A node of another display type: -1 below a parent, 20928 at the top.
  PutLE32(T().Node(docs) + treefmt::kAttributes, 4);
  EXPECT_EQ(Glyph(docs, 0), "\\g-1;");
  PutLE32(T().Node(T().Root()) + treefmt::kAttributes, 4);
  EXPECT_EQ(Glyph(0, 1), "\\g20928;");
}

// A share refusing access alerts and ends its listing with -1201; a server
// refusing its enumeration asks for a login until the login answers -1201, and
// a login nobody answers counts as cancelled.
TEST_F(NetLiveTest, RefusedAccessAlertsOrAsksForALogin) {
  int32_t net = 0;
  const int32_t srv = ScanToSrv(&net);
  const int32_t locked = Child(srv, u"\\\\srv\\locked");
  EXPECT_EQ(Scan(locked), kQueryCancelled);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find("\\\\srv\\locked"), std::string::npos) << Alerts()[0];
  EXPECT_TRUE(Children(locked).empty());
  Alerts().clear();

  const int32_t box = Child(net, u"\\\\box");
  ASSERT_NE(box, 0);
  struct Case {
    const char* what;
    bool window;
    std::initializer_list<int32_t> answers;
    size_t asked;
  } cases[] = {
      {"nobody in the pool", false, {}, 0},
      {"a window that never answers", true, {}, 1},
      {"cancelled", true, {kQueryCancelled}, 1},
      {"accepted, then cancelled", true, {kQueryAccepted, kQueryCancelled}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.window) Window(c.answers);
    EXPECT_EQ(Scan(box), kQueryCancelled);
    EXPECT_EQ(Ui().asked.size(), c.asked);
    EXPECT_TRUE(Alerts().empty());
    EXPECT_TRUE(Children(box).empty());
    if (!Ui().asked.empty()) {
      const tagNetLoginParms& l = Ui().asked[0];
      EXPECT_EQ(l.server.ToUtf8(), "box");
      EXPECT_EQ(l.volume.ToUtf8(), "");
      EXPECT_EQ(l.validator, tree);
      EXPECT_EQ(l.selector, intptr_t("NlVl"_fc));
      EXPECT_EQ(l.prompt, LoadKString(kTextGroup, "Pmpt"_fc));
    }
    if (ui) ui->send("Dspo"_fc);
    ui = nullptr;
    Ui() = LoginState{};
  }
}

// With no share mapped there is no network: the failure is logged and, as the
// network's failure (-1116), ends the scan of the root as cancelled, unalerted.
TEST_F(NetLiveTest, NoNetworkEndsTheScanAsCancelled) {
  for (const WinDrive& d : WinDrivesList()) {
    if (d.root.starts_with(u"\\\\")) {
      ASSERT_TRUE(WinUnmapDrive(d.root.c_str()));
    }
  }
  EXPECT_EQ(Scan(0), kQueryCancelled);
  EXPECT_TRUE(Alerts().empty());
  EXPECT_NE(T().Root(), 0);
  EXPECT_TRUE(Children(T().Root()).empty());
  EXPECT_TRUE(std::any_of(Logged().begin(), Logged().end(),
                          [](const std::string& l) { return l.rfind("nltrDirscan: can't access", 0) == 0; }));
}

// 'TASe': a folder always, a readable volume, or a refusing one once the login is
// accepted; 'NlVl' connects as the current user and refuses anyone else.
TEST_F(NetLiveTest, SelectingAVolumeAndValidatingALogin) {
  const int32_t srv = ScanToSrv();
  const int32_t data = Child(srv, u"\\\\srv\\data"), locked = Child(srv, u"\\\\srv\\locked");
  ASSERT_EQ(Scan(data), 0);
  EXPECT_EQ(tree->send("TASe"_fc, 0), 0);
  EXPECT_EQ(tree->send("TASe"_fc, Child(data, u"docs")), 1);
  EXPECT_EQ(tree->send("TASe"_fc, data), 1);
  EXPECT_EQ(tree->send("TASe"_fc, locked), 0);  // nobody answers
  Window({kQueryAccepted, kQueryCancelled});
  EXPECT_EQ(tree->send("TASe"_fc, locked), 1);
  EXPECT_EQ(tree->send("TASe"_fc, locked), 0);
  ASSERT_EQ(Ui().asked.size(), 2u);
  EXPECT_EQ(Ui().asked[0].server.ToUtf8(), "srv");
  EXPECT_EQ(Ui().asked[0].volume.ToUtf8(), "locked");

  char16_t me[256];
  DWORD n = 256;
  ASSERT_TRUE(GetUserNameW(me, &n));
  const TString server(u"srv"), volume(u"data"), user(me), other(u"intruder"), password(u"pw");
  EXPECT_EQ(tree->send("NlVl"_fc, &server, &volume, &user, &password), 0);
  EXPECT_TRUE(Alerts().empty());
  EXPECT_LT(tree->send("NlVl"_fc, &server, &volume, &other, &password), 0);
  EXPECT_EQ(Alerts().size(), 1u);
}

// 'TDcr' makes the folder on its share and finds its node; a name that is empty,
// a dot or two, or holds a separator makes nothing.
TEST_F(NetLiveTest, CreatingAFolderOnAShare) {
  const int32_t srv = ScanToSrv();
  const int32_t data = Child(srv, u"\\\\srv\\data");
  ASSERT_EQ(Scan(data), 0);
  const TString name(u"reports");
  int32_t made = -7;
  ASSERT_EQ(tree->send("TDcr"_fc, data, &name, &made), 0);
  ASSERT_NE(made, 0);
  EXPECT_EQ(Utf8(T().Name(made)), "reports");
  EXPECT_EQ(PathOf(made), "\\\\srv\\data\\reports");
  struct stat st;
  EXPECT_EQ(stat((base_ + "/data/reports").c_str(), &st), 0);
  // Made again, the name taken: the node of the folder made.
  ASSERT_EQ(tree->send("TDcr"_fc, data, &name, &made), 0);
  EXPECT_EQ(Utf8(T().Name(made)), "reports-1");

  for (const char16_t* bad : {u"", u".", u"..", u"../x", u"a\\b", u"a/b", u"c:x"}) {
    SCOPED_TRACE(Utf8(bad));
    const TString n(bad);
    made = 7;
    EXPECT_EQ(tree->send("TDcr"_fc, data, &n, &made), -1);
    EXPECT_EQ(made, 0);
  }
  std::set<std::string> there;
  for (const char* e : {"x", "a", "b", "c:x", "a\\b"})
    if (stat((base_ + "/data/" + e).c_str(), &st) == 0 || stat((base_ + "/" + e).c_str(), &st) == 0) there.insert(e);
  EXPECT_TRUE(there.empty());
  EXPECT_EQ(Children(data), (std::vector<std::string>{"docs", "music", "reports", "reports-1"}));
}

}  // namespace
