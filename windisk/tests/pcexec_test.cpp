// A real folder of drive T: backed up through the local volume into a file set, then
// compared with the folder by the compare executor and restored into a new folder
// by the restore executor, through the PC stages.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "devices/devices.h"
#include "footing/tests/zone.h"
#include "livetree_fixture.h"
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
    catalog->obj->send("Tall"_fc, 2, 0);  // every node selected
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
  if (geteuid() == 0) {
    ASSERT_EQ(chown((vol_ + "/src/b/c/x.txt").c_str(), 1234, 4321), 0);
  }
  // Links and FIFOs of one name: told apart by target and mode.
  const std::map<std::string, std::string> special = {
      {"src/a/l", "one"}, {"src/b/l", "two"}, {"src/a/p", "0644"}, {"src/b/p", "0600"}};
  for (const auto& [rel, what] : special) {
    const std::string path = vol_ + "/" + rel;
    ASSERT_EQ(rel.back() == 'l' ? symlink(what.c_str(), path.c_str()) : mkfifo(path.c_str(), 0), 0);
    if (rel.back() == 'p') {
      ASSERT_EQ(chmod(path.c_str(), mode_t(std::stoi(what, nullptr, 8))), 0);
    }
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

// ---- every kind of Linux file, backed up and restored into a new folder ----------------

// What a tree entry is, as compared after a restore: its status, its bytes (read
// without touching its access time), its link target, every extended attribute
// (the ACLs included) and where its data lies.
struct Entry {
  struct stat st {};
  std::string bytes, target;
  std::map<std::string, std::string> xattrs;
  std::vector<std::pair<off_t, off_t>> extents;  // data runs of a regular file
  int flags = 0;                                 // inode flags of a regular file
};

std::map<std::string, std::string> XattrsOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += ssize_t(strlen(names + i)) + 1) {
    char value[4096];
    const ssize_t v = lgetxattr(path.c_str(), names + i, value, sizeof value);
    out[names + i] = v < 0 ? "<error>" : std::string(value, size_t(v));
  }
  return out;
}

Entry EntryOf(const std::string& path) {
  Entry e;
  if (lstat(path.c_str(), &e.st) != 0) {
    e.bytes = "<none>";
    return e;
  }
  e.xattrs = XattrsOf(path);
  if (S_ISLNK(e.st.st_mode)) {
    char b[4096];
    const ssize_t n = readlink(path.c_str(), b, sizeof b);
    e.target.assign(b, size_t(n < 0 ? 0 : n));
  }
  if (!S_ISREG(e.st.st_mode)) return e;
  const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return e;
  ioctl(fd, FS_IOC_GETFLAGS, &e.flags);
  e.flags &= FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL;
  char b[65536];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) e.bytes.append(b, size_t(n));
  for (off_t at = 0;;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    at = lseek(fd, data, SEEK_HOLE);
    e.extents.emplace_back(data, at);
  }
  close(fd);
  return e;
}

// An entry in one line, as far as a restore brings it back, its bytes by size and
// digest. Access times are not restored. A folder's owner, mode, ACLs and
// attributes travel only in a security state file, which is not built: a folder
// keeps its kind, its owner's write bit (the read-only attribute) and its times.
std::string Described(const Entry& e) {
  std::ostringstream o;
  const bool folder = S_ISDIR(e.st.st_mode);
  o << std::oct << "mode " << (folder ? (e.st.st_mode & (S_IFMT | S_IWUSR)) : e.st.st_mode) << std::dec;
  if (!folder)
    o << " owner " << e.st.st_uid << ":" << e.st.st_gid << " size " << e.st.st_size << " links " << e.st.st_nlink
      << " device " << major(e.st.st_rdev) << "," << minor(e.st.st_rdev);
  o << " modified " << e.st.st_mtim.tv_sec << "." << e.st.st_mtim.tv_nsec << " bytes " << e.bytes.size() << "/"
    << std::hash<std::string>()(e.bytes) << " target '" << e.target << "' flags " << std::hex << e.flags << std::dec;
  if (folder) return o.str();
  for (const auto& [name, value] : e.xattrs) {
    o << " " << name << "=";
    for (unsigned char c : value) o << std::hex << std::setw(2) << std::setfill('0') << int(c);
    o << std::dec;
  }
  return o.str();
}

// The entries under root (relative paths, a folder ending in '/'), parents first,
// in name order.
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  std::set<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    struct stat st;
    const std::string path = rel + n;
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    out->push_back(S_ISDIR(st.st_mode) ? path + "/" : path);
    if (S_ISDIR(st.st_mode)) Walk(root, path + "/", out);
  }
}

// A POSIX ACL as the kernel keeps it in its attribute: version 2, then {tag, perm, id}.
std::string AclBlob(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string b;
  auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(char(v >> (8 * i)));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return b;
}
constexpr uint32_t kNoId = 0xFFFFFFFF;
const std::string kAcl = AclBlob({{0x01, 6, kNoId}, {0x02, 4, 1234}, {0x04, 4, kNoId}, {0x08, 6, 4321}, {0x10, 6, kNoId}, {0x20, 4, kNoId}});
const std::string kDefaultAcl = AclBlob({{0x01, 7, kNoId}, {0x02, 5, 2345}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 0, kNoId}});

// The files given inode flags, and the flags.
const std::map<std::string, int> kFlagged = {
    {"frozen", FS_IMMUTABLE_FL}, {"append-only", FS_APPEND_FL}, {"no-dump", FS_NODUMP_FL | FS_NOATIME_FL}};

// Sets (or with 0 clears) the inode flags of a regular file.
void SetInodeFlags(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  close(fd);
}

// Unix seconds and nanoseconds as a time pair for utimensat.
struct timespec At(int64_t seconds, long ns) { return {time_t(seconds), ns}; }

class PcExecKindsTest : public PcExecTest {
 public:
  using PcExecTest::Write;
  std::string Src(const std::string& rel) const { return vol_ + "/src/" + rel; }
  void File(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    Write("src/" + rel, bytes);
    ASSERT_EQ(chmod(Src(rel).c_str(), mode), 0) << rel;
  }
  void Folder(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(Src(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod(Src(rel).c_str(), mode), 0) << rel;
  }
  // The flagged files, restored or not, lose their flags so that they can go.
  void TearDown() override {
    for (const std::string& root : {vol_ + "/src/", vol_ + "/out/Weekly/"})
      for (const auto& [rel, flags] : kFlagged)
        if (access((root + rel).c_str(), F_OK) == 0) SetInodeFlags(root + rel, 0);
    WinSetTimeZoneBias(0);
    PcExecTest::TearDown();
  }
  // The entries of the source as catalog paths, as the volume names them.
  static std::vector<std::u16string> CatalogPaths(const std::vector<std::string>& entries) {
    std::vector<std::u16string> paths;
    for (const std::string& e : entries) {
      std::u16string p;
      size_t from = 0;
      for (size_t slash; (slash = e.find('/', from)) != std::string::npos; from = slash + 1)
        p += WinNameToWide(e.substr(from, slash - from)) + u"\\";
      p += WinNameToWide(e.substr(from));
      paths.push_back(p);
    }
    return paths;
  }
  void Times(const std::string& rel, struct timespec access, struct timespec modified) {
    const struct timespec t[2] = {access, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, Src(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
};

// One folder holding every kind of file, backed up through the local volume into
// the file set and restored into a new folder: each entry comes back with its
// kind, bytes, mode, owner, group, modification time, attributes, ACLs, inode
// flags, link target, device numbers, links and holes, and every folder (the
// empty ones too) with its modification time; the folder lists the same names.
TEST_F(PcExecKindsTest, EveryKindOfFileComesBackWithItsMetadata) {
  ASSERT_EQ(geteuid(), 0u) << "owners, devices and ACL qualifiers need root";
  // Away from UTC, by a bias no whole hour gives.
  const ScopedZone zone("XKT-5:45");
  WinSetTimeZoneBias(345);
  std::string sparse(3 << 20, '\0');
  sparse.replace(1 << 20, 5, "first");
  sparse.replace((2 << 20) + 100, 4, "last");
  const struct Kind {
    const char* what;
    std::vector<std::string> made;  // top entries the kind makes (a folder ends in '/')
    std::function<void(PcExecKindsTest*)> make;
    std::function<void(const std::string& src, const std::string& out)> check = nullptr;  // beyond the common comparison
  } kinds[] = {
      {"text, empty and random data", {"text", "zero-length", "random"},
       [](PcExecKindsTest* t) {
         t->File("text", "a line\nanother line\n");
         t->File("zero-length", "");
         std::string r(70000, '\0');
         uint32_t x = 12345;
         for (char& c : r) c = char((x = x * 1103515245 + 12345) >> 16);
         t->File("random", r);
       }},
      {"owners and groups", {"owned", "setid"},
       [](PcExecKindsTest* t) {
         t->File("owned", "mine");
         ASSERT_EQ(lchown(t->Src("owned").c_str(), 1234, 5678), 0);
         t->File("setid", "runs as its owner");
         ASSERT_EQ(lchown(t->Src("setid").c_str(), 1234, 5678), 0);
         ASSERT_EQ(chmod(t->Src("setid").c_str(), 06755), 0);
       }},
      {"ACLs and user attributes", {"acl", "acl-dir/", "attrs"},
       [](PcExecKindsTest* t) {
         t->File("acl", "with an access ACL");
         ASSERT_EQ(setxattr(t->Src("acl").c_str(), "system.posix_acl_access", kAcl.data(), kAcl.size(), 0), 0);
         t->Folder("acl-dir");
         ASSERT_EQ(setxattr(t->Src("acl-dir").c_str(), "system.posix_acl_access", kAcl.data(), kAcl.size(), 0), 0);
         ASSERT_EQ(
             setxattr(t->Src("acl-dir").c_str(), "system.posix_acl_default", kDefaultAcl.data(), kDefaultAcl.size(), 0),
             0);
         t->Write("src/acl-dir/inherits", "gets the default ACL");
         t->File("attrs", "with user and trusted attributes");
         for (const auto& [name, value] : std::map<std::string, std::string>{{"user.colour", "blue"},
                                                                             {"user.empty", ""},
                                                                             {"user.bin", std::string("\0\1\2\xff", 4)},
                                                                             {"user.large", std::string(3000, 'v')},
                                                                             {"trusted.note", "kept by root"}})
           ASSERT_EQ(setxattr(t->Src("attrs").c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
       }},
      {"hard links", {"linked", "links/"},
       [](PcExecKindsTest* t) {
         t->File("linked", "one file, three names");
         t->Folder("links");
         ASSERT_EQ(link(t->Src("linked").c_str(), t->Src("links/second").c_str()), 0);
         ASSERT_EQ(link(t->Src("linked").c_str(), t->Src("links/third").c_str()), 0);
       },
       [](const std::string&, const std::string& out) {
         struct stat a, b, c;
         ASSERT_EQ(lstat((out + "/linked").c_str(), &a), 0);
         ASSERT_EQ(lstat((out + "/links/second").c_str(), &b), 0);
         ASSERT_EQ(lstat((out + "/links/third").c_str(), &c), 0);
         EXPECT_EQ(a.st_ino, b.st_ino);
         EXPECT_EQ(a.st_ino, c.st_ino);
         EXPECT_EQ(a.st_nlink, 3u);
       }},
      {"symbolic links", {"to-text", "dangling", "to-folder"},
       [](PcExecKindsTest* t) {
         ASSERT_EQ(symlink("text", t->Src("to-text").c_str()), 0);
         ASSERT_EQ(symlink("../nowhere/at all", t->Src("dangling").c_str()), 0);
         ASSERT_EQ(symlink("links", t->Src("to-folder").c_str()), 0);
         ASSERT_EQ(lchown(t->Src("dangling").c_str(), 1234, 5678), 0);
         ASSERT_EQ(lsetxattr(t->Src("to-text").c_str(), "trusted.of-the-link", "l", 1, 0), 0);
       }},
      {"FIFOs, sockets and devices", {"fifo", "socket", "chardev", "blockdev"},
       [](PcExecKindsTest* t) {
         ASSERT_EQ(mkfifo(t->Src("fifo").c_str(), 0640), 0);
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         ASSERT_LT(t->Src("socket").size(), sizeof at.sun_path);
         strcpy(at.sun_path, t->Src("socket").c_str());
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         close(s);
         ASSERT_EQ(mknod(t->Src("chardev").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
         ASSERT_EQ(mknod(t->Src("blockdev").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
         ASSERT_EQ(setxattr(t->Src("fifo").c_str(), "trusted.of-the-fifo", "f", 1, 0), 0);
       }},
      {"sparse files", {"sparse", "all-hole"},
       [&sparse](PcExecKindsTest* t) {
         const int fd = open(t->Src("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "first", 5, 1 << 20), 5);
         ASSERT_EQ(pwrite(fd, "last", 4, (2 << 20) + 100), 4);
         ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
         close(fd);
         t->File("all-hole", "");
         ASSERT_EQ(truncate(t->Src("all-hole").c_str(), 1 << 20), 0);
       },
       [&sparse](const std::string& src, const std::string& out) {
         EXPECT_TRUE(EntryOf(out + "/sparse").bytes == sparse);
         for (const char* name : {"/sparse", "/all-hole"})
           EXPECT_EQ(EntryOf(out + name).extents, EntryOf(src + name).extents) << name;
       }},
      {"read-only files and folders", {"read-only", "locked/"},
       [](PcExecKindsTest* t) {
         t->File("read-only", "do not change", 0444);
         t->Folder("locked");
         t->File("locked/inside", "in a read-only folder", 0400);
         t->File("locked/no-access", "nobody may read this", 0);
         ASSERT_EQ(symlink("inside", t->Src("locked/link").c_str()), 0);
         ASSERT_EQ(mkfifo(t->Src("locked/fifo").c_str(), 0600), 0);
         ASSERT_EQ(chmod(t->Src("locked").c_str(), 0555), 0);
       }},
      {"inode flags", {"frozen", "append-only", "no-dump"},
       [](PcExecKindsTest* t) {
         t->File("frozen", "immutable");
         t->File("append-only", "grows only");
         t->File("no-dump", "left out of dumps");
       }},
      {"empty folders", {"empty-dir/", "nest/"},
       [](PcExecKindsTest* t) {
         t->Folder("empty-dir");
         t->Folder("nest");
         t->Folder("nest/deeper", 0700);
       }},
      {"times from 1970 to 2100", {"epoch", "future", "future-dir/"},
       [](PcExecKindsTest* t) {
         t->File("epoch", "old");
         t->File("future", "new");
         t->Folder("future-dir");
         t->File("future-dir/inside", "in a folder of 2100");
       }},
      {"names", {}, [](PcExecKindsTest* t) {
         for (const std::string& n : {std::string("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), std::string(255, 'n'),
                                      std::string("\xc3\xa9") + std::string(253, 'x'), std::string("a:b"),
                                      std::string("back\\slash"), std::string("st*r"), std::string("q?"),
                                      std::string("<angle>"), std::string("pi|pe"), std::string("quo\"te"),
                                      std::string("dot."), std::string("space "), std::string("ctl\x01"),
                                      std::string("bad\xff\xfe"), std::string("private\xef\x80\xa5use"),
                                      std::string("case"), std::string("CASE")})
           t->File(n, "named " + n);
         t->Folder("Dir");
         t->Folder("dir");
         t->File("Dir/in", "upper");
         t->File("dir/in", "lower");
       }},
  };
  ASSERT_EQ(std::system(("rm -rf '" + vol_ + "/src'").c_str()), 0);
  ASSERT_EQ(mkdir((vol_ + "/src").c_str(), 0755), 0);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    k.make(this);
  }
  std::vector<std::string> entries;
  Walk(vol_ + "/src", "", &entries);
  // Every entry its own times, deepest first; the kinds that are about times set theirs.
  for (size_t i = entries.size(); i-- > 0;) {
    const std::string rel = entries[i].back() == '/' ? entries[i].substr(0, entries[i].size() - 1) : entries[i];
    Times(rel, At(1400000000 + int64_t(i) * 3, 700), At(1300000000 + int64_t(i) * 7, long(i) * 100 + 300));
  }
  Times("epoch", At(0, 0), At(0, 0));
  Times("future", At(4102444799, 999999900), At(4102444800, 0));
  Times("future-dir", At(4102444800, 0), At(4102444800, 100));
  // Inode flags last: an immutable file takes no times.
  for (const auto& [rel, flags] : kFlagged) SetInodeFlags(Src(rel), flags);
  std::map<std::string, Entry> before;
  for (const std::string& e : entries) before[e] = EntryOf(Src(e));

  ASSERT_EQ(Backup(CatalogPaths(entries)), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  EXPECT_EQ(Restore(true), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});

  const std::string out = vol_ + "/out/Weekly";
  std::map<std::string, Entry> after;
  for (const std::string& e : entries) after[e] = EntryOf(out + "/" + e);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    for (const std::string& e : entries) {
      const std::string top = e.substr(0, e.find('/') == std::string::npos ? e.size() : e.find('/') + 1);
      const bool mine = std::find(k.made.begin(), k.made.end(), top) != k.made.end();
      if (!mine && !(k.made.empty() && std::none_of(std::begin(kinds), std::end(kinds), [&](const Kind& o) {
                       return std::find(o.made.begin(), o.made.end(), top) != o.made.end();
                     })))
        continue;
      SCOPED_TRACE(e);
      EXPECT_EQ(Described(after[e]), Described(before[e]));
    }
    if (k.check) k.check(vol_ + "/src", out);
  }
  std::vector<std::string> listed;
  Walk(out, "", &listed);
  EXPECT_EQ(listed, entries);
}

// Restored without the right to change owners (as a user other than root): the
// volume lacks the restore privilege, so the restore's access warning is given;
// every file comes back whole, owned by the restoring user, and a file whose set-id
// bits were for its recorded owner loses them. The parts left out are logged.
std::vector<std::string>& BackupLines() {
  static std::vector<std::string> lines;
  return lines;
}
void KeepBackupLine(const char* line) { BackupLines().push_back(line); }

TEST_F(PcExecKindsTest, WithoutTheRightToChangeOwners) {
  ASSERT_EQ(geteuid(), 0u) << "owners need root";
  ASSERT_EQ(std::system(("rm -rf '" + vol_ + "/src'").c_str()), 0);
  ASSERT_EQ(mkdir((vol_ + "/src").c_str(), 0755), 0);
  File("owned", "theirs", 0640);
  File("setid", "runs as its owner", 06755);
  File("mine", "root's", 0600);
  for (const char* f : {"owned", "setid"}) ASSERT_EQ(lchown(Src(f).c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(Src("setid").c_str(), 06755), 0);  // chown cleared the set-id bits
  const std::vector<std::string> entries = {"mine", "owned", "setid"};
  std::map<std::string, Entry> before;
  for (const std::string& e : entries) {
    Times(e, At(1400000000, 0), At(1300000000, 500));
    before[e] = EntryOf(Src(e));
  }
  ASSERT_EQ(Backup(CatalogPaths(entries)), 0);
  BackupLines().clear();
  WinSetBackupLog(KeepBackupLine);
  {
    WithoutCaps caps({CAP_CHOWN});
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(Restore(true), 0);
    const TString what(u"T:\\out");
    EXPECT_EQ(volumes.back()->send("VAcL"_fc, &what, 1, execution), 1);
  }
  WinSetBackupLog(nullptr);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (const std::string& e : entries) {
    SCOPED_TRACE(e);
    Entry want = before[e];
    want.st.st_uid = want.st.st_gid = 0;
    if (e == "setid") want.st.st_mode &= ~mode_t(S_ISUID | S_ISGID);
    EXPECT_EQ(Described(EntryOf(vol_ + "/out/Weekly/" + e)), Described(want));
  }
  const auto logged = [](const std::string& what) {
    return std::count_if(BackupLines().begin(), BackupLines().end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_EQ(logged("owner not set"), 2);  // root's own file needs no change
  EXPECT_EQ(logged("set-user and set-group bits left out"), 1);
}
