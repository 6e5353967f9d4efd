// The remote Mac volume against the simulated Mac client: scans, privileges of
// folders of other owners, the delete pass, boot blocks, rename, erase and
// containment over loopback.
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <cstring>

#include "hfsdisk/maclive.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "hfsdisk/tests/macvrem_sink.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// Marks an item locked as the client keeps it (created, backed up, flags).
void Lock(const std::string& path) {
  const uint8_t v[12] = {0xb0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(setxattr(path.c_str(), "user.kestrum.mac", v, sizeof v, 0), 0) << path;
}

class MacVRemClientTest : public MacVolumesTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* sink = nullptr;
  int32_t hd = 0;
  void SetUp() override {
    MacVolumesTest::SetUp();
    H() = Heard{};
  }
  void TearDown() override {
    if (sink) sink->send("Dspo"_fc);
    for (int32_t rec : opened) ctl->send("PInC"_fc, rec);
    SetQueryAnswerer(nullptr);
    MacVolumesTest::TearDown();
  }
  // Starts the client with the volumes, opens HD.
  void StartWith(const std::vector<std::string>& names, std::vector<std::string> extra = {}) {
    std::vector<std::string> o = Serving(names);
    o.insert(o.end(), extra.begin(), extra.end());
    Start(o);
    ModuleData* t = Tracker();
    ASSERT_NE(t, nullptr);
    t->send("Dspo"_fc);
    hd = Records()["HD"];
    ASSERT_GT(hd, 0);
    v = OpenRec(hd);
    ASSERT_NE(v, nullptr);
    sink = NewOf(SinkClass());
    H().volume = v;
  }
  ModuleData* OpenRec(int32_t rec) {
    ModuleData* o = nullptr;
    if (ctl->send("PInO"_fc, rec, &o, -1) != 0) return nullptr;
    opened.push_back(rec);
    return o;
  }
  ModuleData* Sub(const std::string& rel) {
    const auto sub = int32_t(ctl->send("VpSC"_fc, hd, IdOf("HD", rel)));
    return sub > 0 ? OpenRec(sub) : nullptr;
  }
  std::string Path(const std::string& rel) { return dir + "/vols/HD/" + rel; }
  std::vector<int32_t> opened;
};

// ---- Scan ----

TEST_F(MacVRemClientTest, AScanListsTheWholeVolume) {
  for (const char* f : {"A", "A/B", "C"}) Folder(std::string("HD/") + f);
  WriteFile(Path("A/B/file"), "hello");
  WriteFile(Path("top"), "x");
  StartWith({"HD"});
  const VHfsDiskDirScan first{0, 1, 0, 0, 2};
  ASSERT_EQ(v->send("VScn"_fc, sink, &first, nullptr), 0);
  std::set<std::string> names(H().nodes.begin(), H().nodes.end());
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "Letters", "A", "B", "C", "file", "top"}));
  EXPECT_EQ(H().folderEnds, 6);  // the root and five folders
}

// ---- Privileges ----

struct OwnedFolder {
  const char* name;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  uint32_t rights;  // owner, group, everyone bytes; the process's byte for root
};

TEST_F(MacVRemClientTest, PrivilegesOfOtherOwnersReadBackAndSetBack) {
  const OwnedFolder cases[] = {{"P750", 0750, 1, 2, 0x07000307u},
                             {"P705", 0705, 2, 1, 0x07030007u},
                             {"P777", 0777, 1, 1, 0x07070707u}};
  for (const OwnedFolder& c : cases) {
    const std::string p = Folder(std::string("HD/") + c.name);
    ASSERT_EQ(chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
  }
  StartWith({"HD"}, {"--volume", "Shared=" + Folder("Shared") + ",shared"});
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    VMacAccessInfo a;
    a.key = i + 1;
    a.parentId = 2;
    a.name = TString::FromUtf8(cases[i].name);
    ASSERT_EQ(v->send("VGAc"_fc, &a), 0);
  }
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  ASSERT_EQ(H().access.size(), 3u);
  std::map<uint32_t, VMacAccessInfo> got;
  for (const VMacAccessInfo& a : H().access) got[a.key] = a;
  for (uint32_t i = 0; i < 3; ++i) {
    const VMacAccessInfo& a = got[i + 1];
    EXPECT_EQ(a.result, 0) << cases[i].name;
    EXPECT_EQ(a.owner, cases[i].uid) << cases[i].name;
    EXPECT_EQ(a.group, cases[i].gid) << cases[i].name;
    EXPECT_EQ(a.rights, cases[i].rights) << cases[i].name;
  }
  // Ids to names and back, from the user database.
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  VMacPrivInfo user{0, 1, 1, 0, TString()}, group{1, 2, 2, 0, TString()}, byName{2, 0, 1, 0, TString(u"bin")};
  ASSERT_EQ(v->send("VMID"_fc, &user), 0);
  ASSERT_EQ(v->send("VMID"_fc, &group), 0);
  ASSERT_EQ(v->send("VMNm"_fc, &byName), 0);
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  ASSERT_EQ(H().privs.size(), 3u);
  std::map<uint32_t, VMacPrivInfo> names;
  for (const VMacPrivInfo& p : H().privs) names[p.ref] = p;
  EXPECT_EQ(names[0].name.ToUtf8(), getpwuid(1)->pw_name);
  EXPECT_EQ(names[1].name.ToUtf8(), getgrgid(2)->gr_name);
  EXPECT_EQ(names[2].id, 2u);
  // Another mode on the client; 'SAcc' (as root) puts back what was read.
  for (const OwnedFolder& c : cases) {
    ASSERT_EQ(chmod(Path(c.name).c_str(), 0700), 0);
    ASSERT_EQ(chown(Path(c.name).c_str(), 0, 0), 0);
  }
  H().access.clear();
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(v->send("VSAc"_fc, &got[i + 1]), 0);
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  ASSERT_EQ(H().access.size(), 3u);
  for (const OwnedFolder& c : cases) {
    struct stat st;
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
  }
}

TEST_F(MacVRemClientTest, ANinthPrivilegeRequestWaitsForSeven) {
  for (int i = 0; i < 9; ++i) Folder("HD/F" + std::to_string(i));
  StartWith({"HD"});
  ASSERT_EQ(v->send("VAcc"_fc, sink, 0), 0);
  VMacAccessInfo a;
  a.parentId = 2;
  for (uint32_t i = 0; i < 8; ++i) {
    a.key = i;
    a.name = TString::FromUtf8("F" + std::to_string(i));
    ASSERT_EQ(v->send("VGAc"_fc, &a), 0);
  }
  EXPECT_EQ(H().access.size(), 0u);  // nothing read while eight are out
  EXPECT_EQ(MacVRemOf(v)->outstanding, 8);
  a.key = 8;
  a.name = TString(u"F8");
  ASSERT_EQ(v->send("VGAc"_fc, &a), 0);
  EXPECT_GE(H().access.size(), 1u);
  EXPECT_LE(MacVRemOf(v)->outstanding, 8);
  ASSERT_EQ(v->send("VAcc"_fc, nullptr, 0), 0);
  ASSERT_EQ(H().access.size(), 9u);
  for (const VMacAccessInfo& got : H().access) EXPECT_EQ(got.result, 0);
}

// ---- The delete pass, as the live tree runs it ----

// Files first (checked, then queued), then folders left empty, in rounds, never the
// root: the volume's side of the live tree's delete pass.
TEST_F(MacVRemClientTest, ADeletePassRemovesFilesThenEmptyFoldersAndKeepsLockedFilesUnforced) {
  Folder("HD/Gone");
  Folder("HD/Gone/Deeper");
  Folder("HD/Grows");
  for (int i = 0; i < 12; ++i) WriteFile(Path("Gone/Deeper/f" + std::to_string(i)), "x");
  WriteFile(Path("Gone/locked"), "x");
  Lock(Path("Gone/locked"));
  StartWith({"HD"});
  const uint32_t gone = IdOf("HD", "Gone"), deeper = IdOf("HD", "Gone/Deeper");
  const uint32_t grows = IdOf("HD", "Grows");
  ASSERT_TRUE(gone && deeper && grows);
  // A file arrives in Grows after the scan: the pass does not know it.
  WriteFile(Path("Grows/new"), "x");

  for (const bool force : {false, true}) {
    H().checks.clear();
    H().deletes.clear();
    ASSERT_EQ(v->send("Vdel"_fc, sink), 0);
    std::vector<VMacFileData> files;
    for (int i = 0; i < 12 && !force; ++i) {
      VMacFileData f;
      f.fileKey = uint32_t(100 + i);
      f.parentId = deeper;
      f.name = TString::FromUtf8("f" + std::to_string(i));
      files.push_back(f);
    }
    VMacFileData locked;
    locked.fileKey = 99;
    locked.parentId = gone;
    locked.name = TString(u"locked");
    files.push_back(locked);
    // The checks: the locked one answers -1017 and is kept unless forced (the
    // second pass meets only what the first kept).
    std::vector<VMacFileData> queue;
    for (VMacFileData& f : files) {
      ASSERT_EQ(v->send("Vdch"_fc, &f), 0);
      const VMacFileData& answer = H().checks.back();
      EXPECT_EQ(answer.fileKey, f.fileKey);
      if (answer.result == 0 || force) queue.push_back(f);
    }
    for (VMacFileData& f : queue) ASSERT_EQ(v->send("VdeF"_fc, &f), 0);
    ASSERT_EQ(v->send("Vofh"_fc), 0);
    EXPECT_EQ(H().deletes.size(), queue.size());
    for (const VMacFileData& d : H().deletes) EXPECT_EQ(d.result, 0);
    // Folders in rounds: Deeper first empties, then Gone (when the locked file is gone);
    // Grows holds a file the pass never saw and stays; the root is never asked.
    struct Dir {
      uint32_t key, parent;
      const char16_t* name;
      bool done = false;
    } dirs[] = {{gone, 2, u"Gone"}, {grows, 2, u"Grows"}, {deeper, gone, u"Deeper"}};
    for (bool again = true; again;) {
      again = false;
      for (Dir& d : dirs) {
        if (d.done) continue;
        VMacFileData f;
        f.fileKey = d.key;
        f.parentId = d.parent;
        f.name = TString(d.name);
        ASSERT_EQ(v->send("Vdnw"_fc, &f), 0);
        if (f.result != 0) continue;
        d.done = true;
        again = true;
      }
    }
    EXPECT_EQ(v->send("Vdel"_fc, nullptr), 0);
    EXPECT_FALSE(Exists(Path("Gone/Deeper")));
    EXPECT_EQ(Exists(Path("Gone/locked")), !force);
    EXPECT_EQ(Exists(Path("Gone")), !force);
    EXPECT_TRUE(Exists(Path("Grows/new")));
    EXPECT_TRUE(Exists(dir + "/vols/HD"));
  }
}

// The live tree's delete pass ('Tdlf') over this volume: every node of the scanned
// tree marked (mask 0, value 0), unattended.
TEST_F(MacVRemClientTest, TheLiveTreesDeletePassRunsThroughTheVolume) {
  Folder("HD/Gone");
  Folder("HD/Gone/Deeper");
  Folder("HD/Grows");
  for (int i = 0; i < 25; ++i) WriteFile(Path("Gone/Deeper/f" + std::to_string(i)), "x");
  WriteFile(Path("Gone/locked"), "x");
  Lock(Path("Gone/locked"));
  StartWith({"HD"});
  ModuleData* tree = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &tree), 0);
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  WriteFile(Path("Grows/new"), "x");  // after the scan: the pass does not know it
  ASSERT_EQ(tree->send("Tdlf"_fc, 0, 0, 0, -1, 0), 0);
  // Files, then the folders left empty in rounds (Letters before Docs, Deeper);
  // the locked file kept, so its folder; Grows holds a new file; the root stays.
  EXPECT_FALSE(Exists(Path("Gone/Deeper")));
  EXPECT_FALSE(Exists(Path("Docs")));
  EXPECT_TRUE(Exists(Path("Gone/locked")));
  EXPECT_TRUE(Exists(Path("Grows/new")));
  EXPECT_TRUE(Exists(dir + "/vols/HD"));
  // Rescanned, with force: the locked file goes, and every folder with it.
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  ASSERT_EQ(tree->send("Tdlf"_fc, 0, 0, 0, -1, 1), 0);
  EXPECT_FALSE(Exists(Path("Gone")));
  EXPECT_FALSE(Exists(Path("Grows")));
  EXPECT_TRUE(Exists(dir + "/vols/HD"));
  tree->send("Dspo"_fc);
}

// ---- Volume operations ----

TEST_F(MacVRemClientTest, BootBlocksRenameEraseAndTheirUnattendedForms) {
  Folder("Scratch");
  Folder("Scratch/sub");
  WriteFile(dir + "/vols/Scratch/sub/f", "x");
  StartWith({"HD", "Scratch"});
  // Boot blocks of the startup volume; written and read back.
  MacBootInfo b{};
  ASSERT_EQ(v->send("VRWB"_fc, 1, &b), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.boot), 2), "LK");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.boot + 11), b.boot[10]), "System");
  b.finderInfo[0] = 0x1234;
  ASSERT_EQ(v->send("VRWB"_fc, 0, &b), 0);
  MacBootInfo back{};
  ASSERT_EQ(v->send("VRWB"_fc, 1, &back), 0);
  EXPECT_EQ(back.finderInfo[0], 0x1234u);
  ModuleData* docs = Sub("Docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->send("VRWB"_fc, 1, &b), kMacBootFolderRead);

  const int32_t scratchRec = Records()["Scratch"];
  ModuleData* s = OpenRec(scratchRec);
  ASSERT_NE(s, nullptr);
  // Unattended: no one answers, nothing changes.
  EXPECT_EQ(s->send("VURn"_fc), 0);
  EXPECT_EQ(s->send("VUZo"_fc), kQueryCancelled);
  TString name;
  ASSERT_EQ(s->send("Gnam"_fc, &name), 0);
  EXPECT_EQ(name.Str(), u"Scratch");
  EXPECT_TRUE(Exists(dir + "/vols/Scratch/sub/f"));
  // Rename and erase.
  const TString renamed(u"Renamed");
  ASSERT_EQ(s->send("VRen"_fc, &renamed), 0);
  ASSERT_EQ(s->send("Gnam"_fc, &name), 0);
  EXPECT_EQ(name.Str(), u"Renamed");
  ASSERT_EQ(s->send("VZro"_fc), 0);
  EXPECT_FALSE(Exists(dir + "/vols/Scratch/sub"));
  EXPECT_TRUE(Exists(dir + "/vols/Scratch"));
  // A folder made on the volume.
  const TString made(u"Made");
  ASSERT_EQ(s->send("VDCr"_fc, &made, 2, 0), 0);
  EXPECT_TRUE(Exists(dir + "/vols/Scratch/Made"));
}

TEST_F(MacVRemClientTest, TheEraseOfASubVolumeLeavesItsSiblings) {
  Folder("HD/Docs/Letters/Inner");
  Folder("HD/Docs/Notes");
  WriteFile(Path("Docs/Letters/Inner/f"), "f");
  WriteFile(Path("Docs/Letters/g"), "g");
  WriteFile(Path("Docs/Notes/n"), "n");
  WriteFile(Path("top"), "t");
  StartWith({"HD"});
  ModuleData* letters = Sub("Docs/Letters");
  ASSERT_NE(letters, nullptr);
  ASSERT_EQ(letters->send("VZro"_fc), 0);
  EXPECT_TRUE(Exists(Path("Docs/Letters")));
  EXPECT_FALSE(Exists(Path("Docs/Letters/Inner")));
  EXPECT_FALSE(Exists(Path("Docs/Letters/g")));
  EXPECT_TRUE(Exists(Path("Docs/Notes/n")));
  EXPECT_TRUE(Exists(Path("top")));
}

TEST_F(MacVRemClientTest, ContainmentOfSubVolumesAndOtherClients) {
  Folder("HD/Docs/Letters/Inner");
  StartWith({"HD"}, {"--cycle", "HD:Docs/Letters"});
  ModuleData* docs = Sub("Docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(v->send("VCon"_fc, v), 0);
  EXPECT_EQ(v->send("VCon"_fc, docs), 1);
  EXPECT_EQ(docs->send("VCon"_fc, v), -1);
  // Letters tells Inner as its parent, and Inner tells Letters: a walk up goes round.
  ModuleData* inner = Sub("Docs/Letters/Inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(v->send("VCon"_fc, inner), kMacPathLoop);

  // A second client's volume.
  macclient_test::MacClient other(dir + "/mac2", {"--volume", "HD=" + Folder("Other")});
  const std::string fp = other.Id();
  ASSERT_TRUE(other.Pair(NetServerFingerprint()));
  ASSERT_TRUE(other.Start());
  NetStation s2;
  s2.name = TString(u"mac2");
  s2.endpoint.address = "127.0.0.1";
  s2.endpoint.port = other.port();
  s2.endpoint.fingerprint = fp;
  s2.identity[0] = 0x20;
  int32_t station2 = 0;
  ASSERT_EQ(resp->send("nAdS"_fc, &s2, &station2), 0);
  pro->send("PmSh"_fc, 0, station2);
  ModuleData* t2 = nullptr;
  ASSERT_EQ(ctl->send("VpRT"_fc, station2, &t2, 0, 0), 0);
  t2->send("Dspo"_fc);
  RNList kids;
  pro->send("PoEL"_fc, station2, &kids, 256, 256, 0);
  ASSERT_EQ(kids.Count(), 1);
  ModuleData* far = OpenRec(kids.Enum(0));
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(v->send("VCon"_fc, far), -1);
  ctl->send("PInC"_fc, kids.Enum(0));
  opened.pop_back();
}

}  // namespace
