// What a client refuses through the client volume (its privacy list, read-only
// mode), a very deep client folder, and restored data whose pieces split the
// stored stream's record headers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostio/streamparse.h"
#include "windisk/tests/vrem_fixture.h"

using hostio::PcFsVolDirScan;
using hostio::PcFsVolNodeScan;
using hostio::VPcFsFileInfo;
using namespace vrem_test;
using Bytes = std::vector<unsigned char>;

namespace {

// Every entry below root (links not followed): its kind, mode, size, times and contents.
void Walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* dir = opendir((root + "/" + rel).c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(root + "/" + path, std::ios::binary);
      s << ' ' << std::hash<std::string>()(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    (*out)[path] = s.str();
    if (S_ISDIR(st.st_mode)) Walk(root, path, out);
  }
  closedir(dir);
}
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Walk(root, "", &out);
  return out;
}

bool LoggedHas(const std::string& text) {
  return std::any_of(Logged().begin(), Logged().end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A scan's tree: every entry by its parent folder and name, each folder found asked for.
struct Scanned {
  ModuleData* volume = nullptr;
  std::vector<std::pair<std::u16string, std::u16string>> entries;  // parent folder, name
  std::deque<PcFsVolDirScan> queue;
  std::vector<int32_t> results;
};
Scanned& Scan() {
  static Scanned s;
  return s;
}
intptr_t scanGot(ModuleData*, const PcFsVolNodeScan* entry, const PcFsVolDirScan* done) {
  Scanned& s = Scan();
  if (entry) {
    s.entries.emplace_back(Path(entry->m_parFolder.Path()), Path(entry->m_node.m_name));
    if (entry->m_node.m_attributes & 0x10) {
      PcFsVolDirScan next;
      next.m_folder.Set(&entry->m_parFolder, &entry->m_node.m_name);
      s.queue.push_back(next);
    }
    return 0;
  }
  if (!done) return 0;
  s.results.push_back(int32_t(done->m_block[0]));
  while (!s.queue.empty()) {
    const intptr_t r = s.volume->send("VDrS"_fc, &s.queue.front());
    if (r == -1) break;
    if (r) return r;
    s.queue.pop_front();
  }
  return 0;
}
intptr_t ScanFrom(ModuleData* volume, const std::u16string& folder) {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGtN"_fc, Hnd<scanGot>);
    return c;
  }();
  Scan() = Scanned();
  Scan().volume = volume;
  ModuleData* tree = NewOf(cls);
  PcFsVolDirScan first;
  TPCString f(folder.c_str());
  first.m_folder.SetPath(&f);
  const intptr_t r = volume->send("VScn"_fc, tree, &first, 0);
  tree->send("Dspo"_fc);
  return r;
}

class VRemRefuseTest : public VRemSinkTest {
 protected:
  std::string Settings() const { return client->folder(); }
  // The stored stream of a file of the given contents (a named stream after its
  // data), and its node as restored under name.
  Bytes StreamOf(const std::string& content, PcFsNode* node, const char16_t* name) {
    Put("src.bin", content);
    EXPECT_EQ(setxattr((vol_ + "/src.bin").c_str(), "user.k", "named", 5, 0), 0);
    Bytes stream = BackupStreamOf(u"T:\\src.bin");
    TPCFileLoc src;
    TPCString sp(u"T:\\src.bin");
    src.SetPath(&sp);
    EXPECT_EQ(src.GetInfo(&node->file.m_info, 1), 0);
    node->file.m_info.m_name = TPCString(name);
    unlink((vol_ + "/src.bin").c_str());
    return stream;
  }
  // One file restored with its stream cut at the given offsets: the flush's result.
  intptr_t Restore(ModuleData* v, PcFsItem* item, const PcFsNode& node, const Bytes& stream,
                   const std::vector<size_t>& cuts) {
    Sunk().reports = 0;
    if (const intptr_t r = v->send("VDRt"_fc, item, &node)) return r;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
      if (end <= at) continue;
      if (const intptr_t r = v->send("VDDa"_fc, item, stream.data() + at, int32_t(end - at))) return r;
      at = end;
      item->position = at;
    }
    if (const intptr_t r = v->send("VDCl"_fc, item)) return r;
    return v->send("VDFh"_fc, 0);
  }
};

// A folder on the privacy list is not listed, not listed into and not
// restored into: a listing or a file asked of it is refused with -1017.
TEST_F(VRemRefuseTest, AFolderOnThePrivacyListIsNeitherScannedNorRestoredInto) {
  Mkdir("Private");
  Mkdir("Private/inner");
  Put("Private/secret.txt", "secret");
  Put("open.txt", "open");
  std::ofstream(Settings() + "/windows/kstclient.dat") << "C:\\Private\r\nx\r\n";
  const auto before = Snapshot(vol_);
  ModuleData* v = Remote();

  ASSERT_EQ(ScanFrom(v, u"C:\\"), 0);
  for (const auto& [folder, name] : Scan().entries) {
    EXPECT_NE(name, u"Private");
    EXPECT_EQ(folder.find(u"Private"), std::u16string::npos);
  }
  EXPECT_EQ(Scan().entries.size(), 1u);
  // Asked for directly, its listing is refused and logged.
  for (const char16_t* folder : {u"C:\\Private", u"C:\\Private\\inner", u"C:\\PRIVATE\\..\\private"}) {
    SCOPED_TRACE(Path(TPCString(folder)).size());
    Logged().clear();
    ASSERT_EQ(ScanFrom(v, folder), 0);
    EXPECT_TRUE(Scan().entries.empty());
    ASSERT_EQ(Scan().results.size(), 1u);
    EXPECT_EQ(Scan().results[0], -1017);
    EXPECT_TRUE(LoggedHas("refused")) << (Logged().empty() ? "" : Logged().back());
  }

  PcFsNode node;
  const Bytes stream = StreamOf("restored", &node, u"new.txt");
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  TPCFolderLoc root, priv, inner, found;
  TPCString rp(u"C:\\"), pp(u"C:\\Private"), ip(u"C:\\Private\\inner");
  root.SetPath(&rp);
  priv.SetPath(&pp);
  inner.SetPath(&ip);
  const TPCString privateName(u"Private"), sub(u"sub"), innerName(u"inner");
  int32_t created = -1;
  // The listed folder is never found: using it makes one beside it.
  EXPECT_EQ(v->send("VDDU"_fc, &root, &privateName, &found, &created), 0);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Path(found.Path()), u"C:\\Private-1");
  ASSERT_EQ(rmdir((vol_ + "/Private-1").c_str()), 0);
  // Folder requests inside it: refused, none made or changed.
  EXPECT_EQ(v->send("VDDU"_fc, &priv, &sub, &found, &created), -1017);
  EXPECT_EQ(v->send("VDDN"_fc, &priv, &sub, &found), -1017);
  EXPECT_EQ(v->send("VDDR"_fc, &priv, &innerName, &found), -1017);
  EXPECT_EQ(v->send("VDDF"_fc, &priv, &innerName, &found), 0);
  EXPECT_FALSE(found.IsValid());
  EXPECT_EQ(v->send("VDDC"_fc, &inner), 0);  // nothing erased, nothing said
  hostio::VPcFsNodeInfo dirInfo;
  dirInfo.m_name = innerName;
  dirInfo.m_attributes = 0x1;  // read-only
  dirInfo.m_modified = 0x01d0000000000000ull;
  EXPECT_EQ(v->send("VDDS"_fc, &inner, &dirInfo), -1017);
  // A file into it: the item's result is -1017.
  for (const char16_t* folder : {u"C:\\Private", u"C:\\Private\\inner"}) {
    PcFsItem item = Item(folder, u"secret.txt", 8);
    EXPECT_EQ(Restore(v, &item, node, stream, {}), 0);
    EXPECT_EQ(Sunk().reports, 1);
    EXPECT_EQ(Sunk().result, -1017);
  }
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(Snapshot(vol_), before);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// A client in read-only mode refuses a restore with -1103 and keeps its folder as it was.
TEST_F(VRemRefuseTest, AReadOnlyClientRefusesARestore) {
  Mkdir("docs");
  Put("docs/old.txt", "old");
  PcFsNode node;
  const Bytes stream = StreamOf(Pattern(5000, 3), &node, u"old.txt");
  std::ofstream(Settings() + "/clientd.conf", std::ios::app) << "read-only = yes\n";
  const auto before = Snapshot(vol_);
  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  PcFsItem item = Item(u"C:\\docs", u"old.txt", 5000);
  const intptr_t r = Restore(v, &item, node, stream, {});
  EXPECT_EQ(r, -1103);
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(Snapshot(vol_), before);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// A folder path of 10,000 characters (more than one Linux call takes) on the
// client: the scan record of the file inside it carries the whole path.
TEST_F(VRemRefuseTest, AScanRecordOfATenThousandCharacterFolderArrivesWhole) {
  std::u16string want = u"C:";
  int fd = open(vol_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 50; ++i) {
    const std::string name = std::string(i < 49 ? 200 : 148, char('a' + i % 26));
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    want += u"\\" + std::u16string(name.begin(), name.end());
  }
  ASSERT_EQ(want.size(), 10000u);
  const int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(fd);

  ModuleData* v = Remote();
  ASSERT_EQ(ScanFrom(v, u"C:\\"), 0);
  EXPECT_EQ(Scan().entries.size(), 51u);
  for (int32_t r : Scan().results) EXPECT_EQ(r, 0);
  const auto deep = std::find_if(Scan().entries.begin(), Scan().entries.end(),
                                 [](const auto& e) { return e.second == u"deep.txt"; });
  ASSERT_NE(deep, Scan().entries.end());
  EXPECT_EQ(deep->first.size(), 10000u);
  EXPECT_TRUE(deep->first == want);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// The offsets of a stored stream's record headers (the end record's last).
std::vector<size_t> RecordStarts(const Bytes& s) {
  std::vector<size_t> at;
  for (size_t p = 0; p + hostio::kRecordHeaderSize <= s.size();) {
    at.push_back(p);
    p += hostio::kRecordHeaderSize + hostio::RecordNameSize(&s[p]) + hostio::RecordSize(&s[p]);
  }
  return at;
}

// Restored data whose pieces end inside record headers reaches the client byte
// for byte: a header held back by the parser, or left half delivered when the
// dump buffer filled inside it, is counted out of the next piece's offset.
TEST_F(VRemRefuseTest, PiecesThatSplitRecordHeadersRestoreByteExact) {
  Mkdir("docs");
  ModuleData* v = Remote();
  ASSERT_EQ(v->send("VDmp"_fc, sink, 0), 0);
  const size_t buffer = VRemOf(v)->dumpBufferSize;
  ASSERT_GE(buffer, 16384u);

  // The layout of a file's stream: security, data, then more records.
  PcFsNode node;
  Bytes probe = StreamOf("x", &node, u"probe.bin");
  std::vector<size_t> starts = RecordStarts(probe);
  ASSERT_GE(starts.size(), 4u);  // security, data, a record after the data, the end
  ASSERT_EQ(hostio::RecordStreamId(&probe[starts[1]]), hostio::kBackupData);
  const size_t security = starts[1];  // the security record, stored
  const size_t afterHead = hostio::kRecordHeaderSize + hostio::RecordNameSize(&probe[starts[2]]);
  ASSERT_GT(hostio::RecordSize(&probe[starts[2]]), 0u);

  // The first piece ends 30 bytes into the security record's header; the
  // second, one buffer long, ends with the header after the data, so its
  // output outgrows the buffer by the 30 bytes held back, inside that header.
  const size_t dataSize = 30 + buffer - security - hostio::kRecordHeaderSize - afterHead;
  struct Case {
    const char* what;
    size_t size;
    std::function<std::vector<size_t>(const std::vector<size_t>&)> cuts;
  } cases[] = {
      {"every header cut in two", 20000,
       [](const std::vector<size_t>& s) {
         std::vector<size_t> c;
         for (size_t p : s) c.push_back(p + 17);
         return c;
       }},
      {"the buffer fills inside a header", dataSize,
       [](const std::vector<size_t>&) { return std::vector<size_t>{30}; }},
      {"cut inside a header and just after it", dataSize,
       [&](const std::vector<size_t>&) { return std::vector<size_t>{30, 30 + buffer, 30 + buffer + 1}; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = Pattern(c.size, ++n);
    const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + n)) + u".bin";
    const Bytes stream = StreamOf(content, &node, name.c_str());
    starts = RecordStarts(stream);
    std::vector<size_t> cuts = c.cuts(starts);
    if (c.size == dataSize) {
      if (cuts.size() == 1) cuts.push_back(30 + buffer);
      ASSERT_EQ(starts[2] + afterHead, cuts[1]) << "the header after the data ends the second piece";
    }
    PcFsItem item = Item(u"C:\\docs", name.c_str(), content.size());
    EXPECT_EQ(Restore(v, &item, node, stream, cuts), 0);
    EXPECT_EQ(Sunk().reports, 1);
    EXPECT_EQ(Sunk().result, 0);
    EXPECT_EQ(Sunk().state, 0u);
    const std::string got = Get("docs/" + std::string(name.begin(), name.end()));
    EXPECT_TRUE(got == content) << got.size() << " bytes for " << content.size();
  }
  EXPECT_EQ(v->send("VDmp"_fc, 0, 0), 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

}  // namespace
