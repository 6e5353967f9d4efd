// The PC engine stages over the local volume T:, a fresh temporary folder: a catalog
// of files on T: (sizes, attributes and times as the volume lists them), the token
// stream a backup of them carries (each file's stream as the volume's fetch reads
// it), fed to a stage as the archive reader feeds it, and an execution that keeps
// what it is told.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostio/backupio.h"
#include "hostio/fsnode.h"
#include "mover/blocks.h"
#include "mover/pipe.h"
#include "pcvloc_fixture.h"
#include "tree/tests/object_fixture.h"
#include "windisk/pcfsitem.h"
#include "windisk/treefat.h"

using StageBytes = std::vector<unsigned char>;
constexpr uint64_t kStageThen = 130000000000000000ull;  // 2012-12-14 23:06:40 UTC, as a file time
constexpr uint64_t kStageSecond = 10000000;

// ---- the execution: script options and its reports ----------------------------------

struct StageTold {
  intptr_t cls;
  std::string text;
  bool operator==(const StageTold&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const StageTold& t) { return os << t.cls << " " << t.text; }
struct StageExec {
  std::map<uint32_t, int32_t> options;
  std::vector<StageTold> told;
};
inline StageExec& Exec() {
  static StageExec e;
  return e;
}
inline intptr_t stOption(ModuleData*, uint32_t key, uint32_t kind, int32_t* out) {
  if (kind != "OSht"_fc || !Exec().options.count(key)) return -1;
  *out = Exec().options[key];
  return 0;
}
inline intptr_t stError(ModuleData*, intptr_t cls, const TString* format, intptr_t a, intptr_t b, intptr_t c) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b, c};
  text.SPrintf(*format, words);
  Exec().told.push_back({cls, text.ToUtf8()});
  return 0;
}
inline intptr_t stQuiet(ModuleData*) { return 0; }
inline ClassData* StageExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExGO"_fc, Hnd<stOption>);
    ModDefine(c, "EnEf"_fc, Hnd<stError>);
    for (uint32_t sel : {"EnLf"_fc, "EnPb"_fc, "EnPr"_fc, "EnSf"_fc}) ModDefine(c, sel, Hnd<stQuiet>);
    return c;
  }();
  return cls;
}

// ---- feeding a stage ------------------------------------------------------------------

// One file of the stream: its catalog node and the bytes its run carries.
struct StageFile {
  int32_t node;
  StageBytes data;
};
struct StageFeed {
  ModuleData* sink;
  ModuleData* tree;
  const std::vector<StageFile>* files;
};
// 'Feed'(StageFeed*): writes each file's header, run and tail into the sink's pipe,
// ending each run and then the stream, as the reader does; inside task 'EnOp'.
inline intptr_t stFeed(ModuleData*, const StageFeed* f) {
  TPipe* pipe = FilterPipe(f->sink);
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(f->tree->send("TnAl"_fc)));
  uint32_t item = 0;
  for (const StageFile& file : *f->files) {
    LeadFile lead;
    EXPECT_EQ(f->tree->send("Tfet"_fc, file.node, info.get()), 0);
    lead.SetNode(*info);
    lead.item = item++;
    EXPECT_EQ(lead.Put(pipe, kTokFile), 0);
    LeadFork fork;
    fork.item = lead.item;
    EXPECT_EQ(pipe->PipePutw(int32_t(kTokFork)), 0);
    EXPECT_EQ(fork.Put(pipe), 0);
    EXPECT_EQ(pipe->PipeWrite(file.data.data(), int(file.data.size())), int(file.data.size()));
    pipe->PipeFlush(kPipeUnitEnd);
    EXPECT_EQ(pipe->PipePutw(int32_t(kTokTail)), 0);
  }
  pipe->PipeFlush(kPipeStreamEnd);
  return 0;
}
inline ClassData* FeederClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "Feed"_fc, Hnd<stFeed>);
    return c;
  }();
  return cls;
}

// What the volume lists of path.
inline hostio::VPcFsNodeInfo InfoOf(const std::u16string& path) {
  const TPCString p(path.c_str());
  TPCFileLoc loc;
  loc.SetPath(&p);
  hostio::VPcFsNodeInfo info;
  EXPECT_EQ(loc.GetInfo(&info, 1), 0) << TString(path).ToUtf8();
  return info;
}
// Gives every node of tree (of folder root) what the volume lists of it, and
// marks the files.
inline void FillFromVolume(TreeObject& tree, const std::u16string& root) {
  for (const auto& [path, ref] : tree.refs) {
    const bool folder = path.empty() || path.back() == u'\\';
    std::u16string full = root;
    if (!path.empty()) full += u"\\" + (folder ? path.substr(0, path.size() - 1) : path);
    const hostio::VPcFsNodeInfo info = InfoOf(full);
    PutLE32(tree.t().Node(ref) + treefmt::kAttributes, info.m_attributes);
    if (!folder) {
      tree.t().SetFileSize(ref, info.m_size1);
      tree.t().SetFlags(ref, 2, 0);
    }
    EXPECT_EQ(VFatTreeSetTimes(tree.obj, ref, {info.m_created, info.m_modified, info.m_accessed}), 0);
  }
}

// An NTFS tree that takes a file's current information, as a live tree does.
inline intptr_t stageTreeUpdate(ModuleData* self, const hostio::VPcFsNodeInfo* info, int32_t node) {
  TreeNodeSpace(self)->SetFileSize(node, info->m_size1);
  return 0;
}
inline ClassData* LiveNtfsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gNtFsTreeClass);
    ModDefine(c, "Tupi"_fc, Hnd<stageTreeUpdate>);
    return c;
  }();
  return cls;
}

// ---- the fixture -----------------------------------------------------------------------

class PcStageTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    Exec() = StageExec();
    execution = NewOf(StageExecutionClass());
    feeder = NewOf(FeederClass());
  }
  void TearDown() override {
    for (ModuleData* s : stages) {
      s->send("PDsP"_fc);
      s->send("Dspo"_fc);
    }
    for (ModuleData* v : volumes) Close(v);
    catalog.reset();
    feeder->send("Dspo"_fc);
    execution->send("Dspo"_fc);
    VLocTest::TearDown();
  }

  // A local volume over folder (a path on T:), closed at the end.
  ModuleData* Volume(const char16_t* folder) {
    ModuleData* v = Open(Record(folder));
    EXPECT_NE(v, nullptr);
    if (v) volumes.push_back(v);
    return v;
  }
  // A new NTFS tree (of cls) of root (a path on T:) holding paths (folders end in '\').
  static std::unique_ptr<TreeObject> NtfsTree(const std::u16string& root, const std::vector<std::u16string>& paths,
                                              ClassData* cls = gNtFsTreeClass) {
    auto tree = std::make_unique<TreeObject>(paths, cls);
    const TString rootPath(root), empty;
    tree->obj->send("Tsrp"_fc, &rootPath, &empty, &empty, 0);
    return tree;
  }
  // The catalog of folder root as a backup records it: every node with the size,
  // attributes and times the volume lists, files marked.
  void Catalog(const std::u16string& root, const std::vector<std::u16string>& paths) {
    catalog = NtfsTree(root, paths);
    FillFromVolume(*catalog, root);
  }
  // The stream of each file of the catalog (every stream, as a backup fetches it).
  std::vector<StageFile> Files(const std::u16string& root) const {
    std::vector<StageFile> out;
    for (const auto& [path, ref] : catalog->refs)
      if (!path.empty() && path.back() != u'\\') out.push_back({ref, StreamOf(root + u"\\" + path)});
    return out;
  }
  static StageBytes StreamOf(const std::u16string& path) { return BackupStreamOf(path); }
  // A stage of class cls set up for request in task 'EnOp': its answer.
  intptr_t SetUpStage(ClassData* cls, ENGINE_HDR* request, ModuleData** stage) {
    *stage = NewOf(cls);
    stages.push_back(*stage);
    return Thread()->TaskSend("EnOp"_fc, *stage, "Setu"_fc, request);
  }
  // Feeds the files to the stage: the run's code.
  intptr_t Feed(ModuleData* stage, const std::vector<StageFile>& files) {
    const StageFeed f{stage, catalog->obj, &files};
    return Thread()->TaskSend("EnOp"_fc, feeder, "Feed"_fc, &f);
  }
  // The folder src: a.txt, an empty file and sub\big of 300000 bytes, with times
  // from kStageThen on.
  void MakeSource() {
    Mkdir("src");
    Mkdir("src/sub");
    Put("src/a.txt", "alpha bytes");
    Put("src/empty", "");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
    Put("src/sub/big", big);
    SetModified("src/a.txt", kStageThen + 3);
    SetModified("src/sub/big", kStageThen + 5 * kStageSecond);
  }
  // Inverts the byte at offset of rel.
  void Flip(const std::string& rel, off_t offset) {
    const int fd = open((vol_ + "/" + rel).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, offset), 1);
    b = uint8_t(~b);
    ASSERT_EQ(pwrite(fd, &b, 1, offset), 1);
    close(fd);
  }

  ModuleData* execution = nullptr;
  ModuleData* feeder = nullptr;
  std::unique_ptr<TreeObject> catalog;
  std::vector<ModuleData*> stages;
  std::vector<ModuleData*> volumes;
};
