// A real folder of drive T: backed up through the local volume into a file set, then
// compared with the folder by the compare executor and restored into a new folder
// by the restore executor, through the PC stages.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "devices/devices.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/rex.h"
#include "pcstage_fixture.h"
#include "texts.h"
#include "vaults/tests/arc_fixture.h"
#include "windisk/pcvloc.h"

namespace {

constexpr uint64_t kThen = kStageThen;
constexpr uint64_t kSecond = kStageSecond;
const TDate kSession = TDate::FromFileTime(131000000000000000ull);

// An NTFS tree that takes a file's current information, as a live tree does.
intptr_t treeUpdate(ModuleData* self, const hostio::VPcFsNodeInfo* info, int32_t node) {
  TreeNodeSpace(self)->SetFileSize(node, info->m_size1);
  return 0;
}
ClassData* LiveNtfsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gNtFsTreeClass);
    ModDefine(c, "Tupi"_fc, Hnd<treeUpdate>);
    return c;
  }();
  return cls;
}

class PcExecTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HostTextsInstall();
    Exec() = StageExec();
    vol_ = dir + "/vol";
    ASSERT_EQ(mkdir(vol_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/state").c_str(), 0755), 0);
    WinDrivesClear();
    WinDrive d;
    d.root = u"T:";
    d.folder = vol_;
    ASSERT_TRUE(WinMapDrive(d));
    WinSetStateFolder(dir + "/state");
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(u"T:\\"));
    ASSERT_EQ(disk.GetSerialNo(&serial), 0);
    provider = NewOf(ProviderClass());
    Records().clear();
    execution = NewOf(StageExecutionClass());
    CreateFileSetAt(dir + "/Weekly.kbf");
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    for (const char* f : {"src", "src/sub", "out"}) ASSERT_EQ(mkdir((vol_ + "/" + f).c_str(), 0755), 0);
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
    files = {{"src/a.txt", "alpha bytes"}, {"src/empty", ""}, {"src/sub/big", big}};
    Refill();
    source = OpenVolume(u"T:\\src");
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* v : volumes) {
      v->send("PDsP"_fc);
      v->send("Dspo"_fc);
    }
    provider->send("Dspo"_fc);
    execution->send("Dspo"_fc);
    WinSetStateFolder("");
    WinDrivesClear();
    DevDriveClearAll();
    std::system(("chmod -R u+w '" + dir + "'").c_str());
    ArcTest::TearDown();
  }
  ModuleData* OpenVolume(const char16_t* folder) {
    DbvData d;
    d.stationKind = 2;
    d.serial = serial;
    d.volume.SetRootPath(TPCString(u"T:\\"));
    const TPCString f(folder);
    d.folder.SetPath(&f);
    const int32_t rec = int32_t(Records().size()) + 1;
    Records()[rec] = d;
    ModuleData* v = NewOf(gVLocClass);
    EXPECT_EQ(v->send("Setu"_fc, provider, rec, "tVLp"_fc, 0), 0);
    volumes.push_back(v);
    return v;
  }
  void Write(const std::string& rel, const std::string& bytes) {
    FILE* f = fopen((vol_ + "/" + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string Read(const std::string& rel) {
    std::string s;
    FILE* f = fopen((vol_ + "/" + rel).c_str(), "rb");
    if (!f) return "<none>";
    char b[65536];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
    fclose(f);
    return s;
  }
  void Touch(const std::string& rel, uint64_t filetime) {
    struct timespec t[2];
    t[0].tv_nsec = UTIME_OMIT;
    t[1].tv_sec = time_t(filetime / 10000000 - 11644473600ull);
    t[1].tv_nsec = long(filetime % 10000000 * 100);
    ASSERT_EQ(utimensat(AT_FDCWD, (vol_ + "/" + rel).c_str(), t, 0), 0);
  }
  // Writes the source's files again with their times.
  void Refill() {
    for (const auto& [rel, bytes] : files) Write(rel, bytes);
    for (size_t i = 0; i < files.size(); ++i) Touch(files[i].first, kThen + 3 + i * kSecond);
  }
  // Backs up T:\src, the catalog made as a live tree lists it (paths, folders
  // ending in '\\', parents first): the executor's answer.
  intptr_t Backup(const std::vector<std::u16string>& paths = {u"sub\\", u"a.txt", u"empty", u"sub\\big"}) {
    catalog = std::make_unique<TreeObject>(std::vector<std::u16string>{}, LiveNtfsClass());
    const TString root(u"T:\\src"), empty;
    catalog->obj->send("Tsrp"_fc, &root, &empty, &empty, 0);
    for (const std::u16string& p : paths) catalog->Add(p);
    FillFromVolume(*catalog, u"T:\\src");
    EngineStoreBlock req;
    req.execution = execution;
    req.source = source;
    req.destination = set;
    req.tree = catalog->obj;
    req.sessionDate = kSession;
    req.fetchMode = 1;
    req.operation = kOpBackup;
    req.sourceName = req.sourceDisplayName = TString(u"Src");
    req.destinationName = TString(u"Weekly");
    return gBackupExecutorClass->send("EnBk"_fc, &req);
  }
  // The session's catalog tree, every node marked; given back by Release.
  ModuleData* Session() {
    ModuleData* t = nullptr;
    EXPECT_EQ(set->send("RSRq"_fc, &kSession, 5, &t, 0), 0);
    if (t) t->send("Tall"_fc, 2, 0);
    return t;
  }
  void Release() { set->send("RSRe"_fc, &kSession, 5); }
  void Head(ENGINE_READ_HDR* req, ModuleData* session, ModuleData* volume) {
    req->execution = execution;
    req->source = set;
    req->destination = volume;
    req->tree = session;
    req->sourceName = req->sourceDisplayName = TString(u"Weekly");
    req->destinationName = req->destinationDisplayName = TString(u"Disk");
  }

  // Restores the session into T:\out, into the new folder named after the set
  // (newFolder; with layout 1 every file lands in that folder itself) or into
  // T:\out itself, reusing its folders: the executor's answer.
  intptr_t Restore(bool newFolder, uint32_t layout = 2) {
    ModuleData* out = OpenVolume(u"T:\\out");
    outTree = std::make_unique<TreeObject>(std::vector<std::u16string>{}, gNtFsTreeClass);
    const TString outRoot(u"T:\\out"), empty;
    outTree->obj->send("Tsrp"_fc, &outRoot, &empty, &empty, 0);
    Exec().told.clear();
    ModuleData* session = Session();
    EXPECT_NE(session, nullptr);
    if (!session) return -1;
    EngineRetrieveBlock req;
    Head(&req, session, out);
    req.destinationTree = outTree->obj;
    req.operation = kOpRestore;
    req.fetchMode = 1;
    req.allMarkedFolders = 1;
    req.writerMode = 1;
    if (newFolder) {
      req.newTopFolder = 1;
      req.writerMode = 3;
      req.layout = layout;
      req.replaceWordA = req.replaceWordB = 1;
    }
    const intptr_t r = gRtxClass->send("EnBk"_fc, &req);
    EXPECT_EQ(req.completed, 1u);
    Release();
    return r;
  }
  // The names in folder rel (of entries of type kind, DT_UNKNOWN for all).
  std::set<std::string> Listed(const std::string& rel, unsigned char kind = DT_UNKNOWN) {
    std::set<std::string> names;
    DIR* d = opendir((vol_ + "/" + rel).c_str());
    EXPECT_NE(d, nullptr) << rel;
    while (const dirent* e = d ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && (kind == DT_UNKNOWN || e->d_type == kind))
        names.insert(e->d_name);
    if (d) closedir(d);
    return names;
  }
  // The value of the extended attribute key of rel, "<none>" without one.
  std::string XattrOf(const std::string& rel, const char* key) {
    char v[64];
    const ssize_t n = getxattr((vol_ + "/" + rel).c_str(), key, v, sizeof v);
    return n < 0 ? "<none>" : std::string(v, size_t(n));
  }
  // The node of the destination tree at path (under its root), or 0.
  int32_t OutNode(const std::u16string& path) {
    int32_t node = int32_t(outTree->obj->send("Troo"_fc));
    for (size_t at = 0; node && at <= path.size();) {
      const size_t end = std::min(path.find(u'\\', at), path.size());
      const std::u16string part = path.substr(at, end - at);
      node = int32_t(outTree->obj->send("Tpth"_fc, node, part.data(), int32_t(part.size()), 0, 0));
      at = end + 1;
    }
    return node;
  }

  std::string vol_;
  uint32_t serial = 0;
  ModuleData* provider = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* source = nullptr;
  std::vector<ModuleData*> volumes;
  std::unique_ptr<TreeObject> catalog, outTree;
  std::vector<std::pair<std::string, std::string>> files;
};

// The backup compared with its folder, with and without the thorough option: clean,
// nothing; a flipped byte, that file with its stream and offset; a deleted file and
// a touched time, as the compare stage says. Then restored into a new folder, byte
// for byte with its times.
TEST_F(PcExecTest, BackUpCompareAndRestoreARealFolder) {
  ASSERT_EQ(Backup(), 0);
  ASSERT_EQ(Exec().told, std::vector<StageTold>{});
  const struct Case {
    char change;  // 'f' flip a byte of sub\big, 'd' delete a.txt, 't' touch a.txt, else none
    std::string said;
  } cases[] = {
      {'-', ""},
      {'f', "T:\\src\\sub\\big has changed: it differs from byte "},
      {'d', "Can't compare T:\\src\\a.txt (error -1101); it is deselected."},
      {'t', "T:\\src\\a.txt has changed: it was modified 2012-12-14 23:06:40.0000003 in the backup and "
            "2012-12-14 23:06:42.0000000 on the volume."},
  };
  for (uint32_t thorough : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(1, c.change) + (thorough ? " thorough" : ""));
      Refill();
      if (c.change == 'f') {
        std::string big = files[2].second;
        big[123456] ^= 0x10;
        Write("src/sub/big", big);
        Touch("src/sub/big", kThen + 3 + 2 * kSecond);
      }
      if (c.change == 'd') std::remove((vol_ + "/src/a.txt").c_str());
      if (c.change == 't') Touch("src/a.txt", kThen + 2 * kSecond);
      Exec().told.clear();
      ModuleData* session = Session();
      ASSERT_NE(session, nullptr);
      EngineCompareBlock req;
      Head(&req, session, source);
      req.fetchMode = 1;
      req.thorough = thorough;
      EXPECT_EQ(gEqxClass->send("EnBk"_fc, &req), 0);
      EXPECT_EQ(req.completed, 1u);
      Release();
      if (c.said.empty()) {
        EXPECT_EQ(Exec().told, std::vector<StageTold>{});
      } else {
        ASSERT_EQ(Exec().told.size(), 1u);
        EXPECT_EQ(Exec().told[0].cls, 1);
        EXPECT_EQ(Exec().told[0].text.substr(0, c.said.size()), c.said);
      }
    }
  }
  // Restored into T:\out: the same bytes and times.
  Refill();
  EXPECT_EQ(Restore(false), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (const auto& [rel, bytes] : files) {
    const std::string there = "out" + rel.substr(3);
    EXPECT_TRUE(Read(there) == bytes) << there;
    struct stat a, b;
    ASSERT_EQ(stat((vol_ + "/" + rel).c_str(), &a), 0);
    ASSERT_EQ(stat((vol_ + "/" + there).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << there;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << there;
  }
}

// Restored flat, every file lands in the new folder; files of one name are numbered
// before their extension (x-1.txt, x-2.txt ...; links and FIFOs too), each with its
// own bytes, times, mode, owner, access list and extended attributes, and the
// destination tree lists the renamed ones. A numbered name over the volume's 255
// bytes is cut to fit: 125 two-byte letters and ".txt" are 254 bytes, and numbered
// they keep 124.
TEST_F(PcExecTest, FlatRestoreNumbersFilesOfOneName) {
  std::string e124, e125;
  std::u16string w125;
  for (int i = 0; i < 125; ++i) e125 += "\xC3\xA9", w125 += u'\u00E9';
  e124 = e125.substr(2);
  e125 += ".txt", w125 += u".txt";
  for (const char* f : {"src/a", "src/b", "src/b/c"}) ASSERT_EQ(mkdir((vol_ + "/" + f).c_str(), 0755), 0);
  files = {{"src/x.txt", "top x"},     {"src/a/x.txt", "a's x"},   {"src/b/x.txt", "b's x, read-only"},
           {"src/b/c/x.txt", "c's x"}, {"src/b/c/x", "no point"},  {"src/a/y", "only y"},
           {"src/a/" + e125, "long a"}, {"src/b/" + e125, "long b"}};
  Refill();
  for (const char* f : {"src/a/x.txt", "src/b/c/x.txt"})
    ASSERT_EQ(setxattr((vol_ + "/" + f).c_str(), "user.from", f, strlen(f), 0), 0);
  ASSERT_EQ(chmod((vol_ + "/src/b/x.txt").c_str(), 0444), 0);
  // An access list: owner rw, user 1000 r, group r, mask r, others none.
  const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 4, 0, 0xE8, 3, 0, 0,
                               4, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                               0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // (compared as it is, or as missing where the file system has no access lists).
  setxattr((vol_ + "/src/b/c/x.txt").c_str(), "system.posix_acl_access", acl, sizeof acl, 0);
  if (geteuid() == 0) ASSERT_EQ(chown((vol_ + "/src/b/c/x.txt").c_str(), 1234, 4321), 0);
  // Links and FIFOs of one name: told apart by target and mode.
  const std::map<std::string, std::string> special = {
      {"src/a/l", "one"}, {"src/b/l", "two"}, {"src/a/p", "0644"}, {"src/b/p", "0600"}};
  for (const auto& [rel, what] : special) {
    const std::string path = vol_ + "/" + rel;
    ASSERT_EQ(rel.back() == 'l' ? symlink(what.c_str(), path.c_str()) : mkfifo(path.c_str(), 0), 0);
    if (rel.back() == 'p') ASSERT_EQ(chmod(path.c_str(), mode_t(std::stoi(what, nullptr, 8))), 0);
    const uint64_t when = kThen + (100 + uint64_t(rel[4] - 'a')) * kSecond;
    struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(when / 10000000 - 11644473600ull), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(Backup({u"a\\", u"b\\", u"b\\c\\", u"x.txt", u"a\\x.txt", u"b\\x.txt", u"b\\c\\x.txt", u"b\\c\\x",
                    u"a\\y", u"a\\" + w125, u"b\\" + w125, u"a\\l", u"b\\l", u"a\\p", u"b\\p"}),
            0);
  EXPECT_EQ(Restore(true, 1), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  const std::set<std::string> listed = Listed("out/Weekly"), regular = Listed("out/Weekly", DT_REG);
  EXPECT_EQ(listed,
            (std::set<std::string>{"x.txt", "x-1.txt", "x-2.txt", "x-3.txt", "x", "y", e125, e124 + "-1.txt", "l",
                                   "l-1", "p", "p-1"}));
  for (const auto& [rel, what] : special) {
    SCOPED_TRACE(rel);
    const std::string name = rel.substr(6);
    std::string there;
    for (const std::string& n : {name, name + "-1"}) {
      struct stat b;
      char target[16] = {};
      ASSERT_EQ(lstat((vol_ + "/out/Weekly/" + n).c_str(), &b), 0);
      if (S_ISLNK(b.st_mode) ? readlink((vol_ + "/out/Weekly/" + n).c_str(), target, 15) > 0 && what == target
                             : S_ISFIFO(b.st_mode) && (b.st_mode & 07777) == mode_t(std::stoi(what, nullptr, 8)))
        there = n;
    }
    ASSERT_FALSE(there.empty());
    struct stat a, b;
    ASSERT_EQ(lstat((vol_ + "/" + rel).c_str(), &a), 0);
    ASSERT_EQ(lstat((vol_ + "/out/Weekly/" + there).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << there;
  }
  // Each source file is one restored file, found by its bytes.
  std::set<std::string> taken;
  for (const auto& [rel, bytes] : files) {
    SCOPED_TRACE(rel);
    std::string there;
    for (const std::string& n : regular)
      if (Read("out/Weekly/" + n) == bytes) there = n;
    ASSERT_FALSE(there.empty());
    EXPECT_TRUE(taken.insert(there).second) << there;
    struct stat a, b;
    ASSERT_EQ(stat((vol_ + "/" + rel).c_str(), &a), 0);
    ASSERT_EQ(stat((vol_ + "/out/Weekly/" + there).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << there;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << there;
    EXPECT_EQ(a.st_uid, b.st_uid) << there;
    EXPECT_EQ(a.st_gid, b.st_gid) << there;
    EXPECT_EQ(a.st_mode, b.st_mode) << there;
    for (const char* key : {"user.from", "system.posix_acl_access"})
      EXPECT_EQ(XattrOf(rel, key), XattrOf("out/Weekly/" + there, key)) << there << " " << key;
    if (there != rel.substr(rel.rfind('/') + 1)) {
      const TString name = TString::FromUtf8(there);
      EXPECT_NE(OutNode(u"Weekly\\" + std::u16string(name.GetBuffer(), size_t(name.Length()))), 0) << there;
    }
  }
  // Again: into a second new folder, the first left as it was.
  EXPECT_EQ(Restore(true, 1), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  EXPECT_EQ(Listed("out/Weekly-1"), listed);
  EXPECT_EQ(Listed("out/Weekly"), listed);
}

}  // namespace
