// The backup chain wired whole for the tests that write real archives: the volume
// source stage over the test volume feeds the archive writer, which writes through
// the device output stage onto the file device, driven by the stand-in executor of
// mover/bench/chainexec.h. Each member is read back record by record.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "mover/archive.h"
#include "mover/arcwriter.h"
#include "mover/bench/chainexec.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "outside/devices/tests/devfixture.h"
#include "outside/devices/tests/filesizelimit.h"
#include "readback.h"
#include "stage_fixture.h"
#include "test_volume.h"
#include "texts.h"

using namespace archive;

inline constexpr uint32_t kFileKind = "KTPf"_fc;
inline constexpr uint64_t kUnit = 512;
inline constexpr uint64_t kSessionDate = 0x01D0000000000002;

inline ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<recordError>);
    return c;
  }();
  return cls;
}

// ---- The fixture --------------------------------------------------------------------

// A record read back, by kind and the path of its node ("" for the root; none for 'Cont').
struct Named {
  uint32_t magic;
  std::u16string path;
  bool operator==(const Named&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Named& n) {
  for (int i = 24; i >= 0; i -= 8) os << char(n.magic >> i);
  return os << " " << TString(n.path).ToUtf8();
}

class ChainTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    Reports().clear();
    HostTextsInstall();
    execution_ = NewOf(ExecutionClass());
    executor_ = NewChainExecutor(&x_);
    volume_ = NewOf(VolumeClass());
    request_.execution = execution_;
    request_.executor = executor_;
    request_.source = volume_;
    request_.compress = 1;
    request_.fetchMode = 1;
    x_.header.sessionDate.value = kSessionDate;
    x_.header.blockSize = kUnit;
    FASegment::SetName(x_.header.volumeName, u"Vol");
  }
  void TearDown() override {
    if (x_.source) Stop();
    for (ModuleData* o : {volume_, executor_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(volume_);
    RMSetTextSource(nullptr);
    DevicesTest::TearDown();
  }

  // A tree by paths; files get their size and are marked taken.
  void Tree(const std::vector<std::pair<std::u16string, uint64_t>>& files, const std::vector<std::u16string>& folders) {
    tree_ = std::make_unique<TreeObject>(folders, LiveTreeClass());
    files_.clear();
    for (const auto& [path, size] : files) {
      files_.insert(path);
      const int32_t r = tree_->Add(path);
      tree_->t().SetFileSize(r, size);
      tree_->t().SetFlags(r, 2, 0);
    }
    request_.tree = tree_->obj;
  }
  // The source and the writer over the tree: the source's item count.
  intptr_t Begin() { return x_.Begin(SourceClass(), &request_); }
  void Stop() { x_.Stop(); }
  // A new member on the file device, wired to the writer and the source, with its
  // first segment started where the last member ended.
  void Member(uint64_t space) {
    setState_.file.Close();
    path_ = MakeDataFile(0);
    ASSERT_EQ(Request(kFileKind, &driver_, &device_), 0);
    ASSERT_EQ(x_.Member(driver_, space, 1u << 22, &request_), 0);
  }
  // Releases the member and reads its records back.
  std::vector<Rec> EndMember() {
    x_.EndMember();
    EXPECT_EQ(RunRelease(set_, device_, kFileKind), 0);
    image_ = ReadAt(path_, kDevFileDataOffset, 1u << 24);
    EXPECT_EQ(image_.size() % kUnit, 0u);
    return ReadBack(image_, x_.segments, kSessionDate);
  }
  // One go pass: 0 when the stream ended, 1 when the member ended first.
  intptr_t Pass() { return x_.Pass(); }

  int32_t Ref(const std::u16string& path) const { return (*tree_)[path]; }
  uint64_t Id(const std::u16string& path) const { return tree_->t().Identity(Ref(path)); }
  Bytes Data(const std::u16string& path, uint64_t from, uint64_t to) const { return ContentOf(Ref(path), from, to); }
  // The records per segment by kind and node, the 'Cont's of a run folded into one.
  std::vector<std::vector<Named>> Names(const std::vector<Rec>& recs) const {
    std::map<uint64_t, std::u16string> paths;
    for (const auto& [path, ref] : tree_->refs) paths[tree_->t().Identity(ref)] = path;
    std::vector<std::vector<Named>> out;
    for (const Rec& r : recs) {
      out.resize(r.segment + 1);
      if (r.magic == kCont && !out[r.segment].empty() && out[r.segment].back().magic == kCont) continue;
      const bool named = r.magic != kSgmt && r.magic != kTInf && r.magic != kCont;
      out[r.segment].push_back({r.magic, named ? paths.at(r.nodeId) : u""});
    }
    return out;
  }
  // Records the accepted files into a session tree: path -> (place, length); each
  // one's check value goes into checks_.
  std::map<std::u16string, std::pair<uint64_t, uint64_t>> Recorded() {
    TreeObject session({});
    EXPECT_EQ(x_.source->send("ArRc"_fc, session.obj, nullptr), 0);
    std::map<std::u16string, std::pair<uint64_t, uint64_t>> placed;
    for (const auto& [path, flags] : session.Remaining()) {
      if (!files_.count(path)) continue;
      const int32_t r = TreeFindPath(session.t(), 0, path, 0);
      placed[path] = {session.t().Wide(r, treefmt::kPosition), session.t().Wide(r, treefmt::kLength)};
      checks_[path] = session.t().FileCheck(r);
    }
    return placed;
  }
  // Each file's place as its records show it: from its 'File' to the end of its 'Tail'.
  std::map<std::u16string, std::pair<uint64_t, uint64_t>> Places(const std::vector<Rec>& recs) const {
    std::map<std::u16string, std::pair<uint64_t, uint64_t>> out;
    std::map<uint64_t, uint64_t> start;
    for (const Rec& r : recs) {
      if (r.magic == kFile) start[r.nodeId] = r.address;
      if (r.magic != kTail) continue;
      for (const std::u16string& path : files_)
        if (Id(path) == r.nodeId) out[path] = {start.at(r.nodeId), r.address + 32 - start.at(r.nodeId)};
    }
    return out;
  }

  EngineStoreBlock request_;
  Chain x_;
  std::unique_ptr<TreeObject> tree_;
  std::set<std::u16string> files_;
  std::map<std::u16string, uint64_t> checks_;  // by Recorded
  ModuleData* execution_ = nullptr;
  ModuleData* executor_ = nullptr;
  ModuleData* volume_ = nullptr;
  ModuleData *driver_ = nullptr, *device_ = nullptr;
  std::string path_;
  Bytes image_;
};

inline const Named kSgmtN{kSgmt, u""}, kTInfN{kTInf, u""}, kContN{kCont, u""};
inline Named D(const char16_t* p) { return {kDiry, p}; }
inline Named Fi(const char16_t* p) { return {kFile, p}; }
inline Named Fk(const char16_t* p) { return {kFork, p}; }
inline Named Tl(const char16_t* p) { return {kTail, p}; }
