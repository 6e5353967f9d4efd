// The backup chain wired whole for the tests that write real archives: the volume
// source stage over the test volume feeds the archive writer, which writes through
// the device output stage onto the file device. A test executor answers what the
// writer sends as the backup executor does: it passes file and run starts on to the
// source, starts segments, completes them with the source's accept, and after a full
// medium sends the source back and ends the pass. Each member is read back record by
// record.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "mover/archive.h"
#include "mover/arcwriter.h"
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

// ---- The test executor ------------------------------------------------------------

struct Chain {
  ModuleData* source = nullptr;
  ModuleData* writer = nullptr;
  ModuleData* output = nullptr;
  ModuleData* tree = nullptr;
  FASegment header;
  std::vector<uint64_t> spaces;    // of the segments begun on 'ArNG', in turn (then unlimited)
  std::vector<Segment> segments;   // of the current member
  std::vector<uint32_t> calls;     // what the writer sent
  std::vector<intptr_t> accepted;  // the source's answers to 'ArAc'
  uint64_t next = 0;               // where the next member's first segment starts

  // Starts a segment at address with the output standing where it begins.
  intptr_t Start(uint64_t address, uint64_t space) {
    header.startAddress = address;
    uint64_t position = 0, offset = 0;
    output->send("Arll"_fc, &position, &offset);
    header.memberPosition = position;
    segments.push_back({address, position * kUnit + offset});
    return writer->send("ArSS"_fc, tree, 0, &header, 0, space);
  }
  // The segment ends at address; the source accepts what lies before it rounded up to
  // the block, where the next segment starts.
  // The segment's recorded end is the address itself: a reader takes the segment up
  // to it, and the padding after it is not part of the segment.
  void Complete(uint64_t address) {
    segments.back().end = address;
    output->send("ArAA"_fc, &address);
    next = address;
    accepted.push_back(source->send("ArAc"_fc, address));
  }
};

inline Chain& ChainOf(ModuleData* self) { return *SlotOf<Chain>(self); }

inline intptr_t exStart(ModuleData* self, LeadFile* file, uint64_t address) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArSt"_fc);
  return x.source->send("ArSt"_fc, file, address);
}
inline intptr_t exRun(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArFk"_fc);
  return x.source->send("ArFk"_fc, fork, address, end);
}
inline intptr_t exNewSegment(ModuleData* self, uint64_t address, int, uint64_t) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArNG"_fc);
  uint64_t space = 0;
  if (!x.spaces.empty()) {
    space = x.spaces.front();
    x.spaces.erase(x.spaces.begin());
  }
  x.output->send("ArCD"_fc);
  x.Complete(address);
  EXPECT_EQ(x.output->send("ArSS"_fc), 0);
  x.Start(x.next, space);
  return 0;
}
inline intptr_t exAccept(ModuleData* self, uint64_t address, uint64_t) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArAc"_fc);
  x.output->send("ArCD"_fc);
  x.Complete(address);
  return 0;
}
// The medium is full or failed: what lies before the address is kept, the writer
// drops what it holds, the source goes back, and the pass ends for a new member.
inline intptr_t exMemberEnds(ModuleData* self, uint64_t address) {
  Chain& x = ChainOf(self);
  x.output->send("ArCD"_fc);
  x.Complete(address);
  x.writer->send("FtRt"_fc);
  x.source->send("ArRv"_fc);
  Thread()->TaskExit("Eng1"_fc, 1);
  return 0;
}
inline intptr_t exOverflow(ModuleData* self, uint64_t address, int, uint64_t) {
  ChainOf(self).calls.push_back("ArOv"_fc);
  return exMemberEnds(self, address);
}
inline intptr_t exFailure(ModuleData* self, uint64_t address, uint64_t, int) {
  ChainOf(self).calls.push_back("ArRv"_fc);
  return exMemberEnds(self, address);
}

inline ClassData* ExecutorClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "ArSt"_fc, Hnd<exStart>);
    ModDefine(c, "ArFk"_fc, Hnd<exRun>);
    ModDefine(c, "ArNG"_fc, Hnd<exNewSegment>);
    ModDefine(c, "ArAc"_fc, Hnd<exAccept>);
    ModDefine(c, "ArOv"_fc, Hnd<exOverflow>);
    ModDefine(c, "ArRv"_fc, Hnd<exFailure>);
    return c;
  }();
  return cls;
}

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
    executor_ = NewOf(ExecutorClass());
    SlotOf<Chain>(executor_) = &x_;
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
  intptr_t Begin() {
    const FASegment header = x_.header;
    x_ = Chain{};
    x_.header = header;
    x_.tree = tree_->obj;
    x_.source = NewOf(SourceClass());
    const intptr_t n = x_.source->send("Setu"_fc, executor_, &request_);
    x_.writer = NewOf(gArchiveWriterClass);
    EXPECT_EQ(x_.writer->send("Setu"_fc, &request_, 0, nullptr), 0);
    return n;
  }
  void Stop() {
    for (ModuleData* o : {x_.source, x_.writer}) {
      o->send("PDsP"_fc);
      o->send("Dspo"_fc);
    }
    x_.source = x_.writer = nullptr;
  }
  // A new member on the file device, wired to the writer and the source, with its
  // first segment started where the last member ended.
  void Member(uint64_t space) {
    setState_.file.Close();
    path_ = MakeDataFile(0);
    ASSERT_EQ(Request(kFileKind, &driver_, &device_), 0);
    x_.output = NewOf(gXopClass);
    x_.output->send("Setu"_fc, 1u << 22, static_cast<ENGINE_HDR*>(&request_), nullptr);
    ASSERT_EQ(x_.output->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
    x_.writer->send("ArSD"_fc, x_.output);
    x_.source->send("ArSD"_fc, FilterPipe(x_.writer), x_.output, 0);
    const bool first = x_.next == 0;
    x_.segments.clear();
    ASSERT_EQ(x_.Start(x_.next, space), 0);
    if (first) x_.source->send("ArSt"_fc, nullptr, x_.header.startAddress);
  }
  // Releases the member and reads its records back.
  std::vector<Rec> EndMember() {
    x_.output->send("PDsP"_fc);
    x_.output->send("Dspo"_fc);
    EXPECT_EQ(RunRelease(set_, device_, kFileKind), 0);
    image_ = ReadAt(path_, kDevFileDataOffset, 1u << 24);
    EXPECT_EQ(image_.size() % kUnit, 0u);
    return ReadBack(image_, x_.segments, kSessionDate);
  }
  // One go pass: 0 when the stream ended, 1 when the member ended first.
  intptr_t Pass() { return Thread()->TaskSend("Eng1"_fc, x_.source, "Arex"_fc); }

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
  // Records the accepted files into a session tree: path -> (place, length).
  std::map<std::u16string, std::pair<uint64_t, uint64_t>> Recorded() {
    TreeObject session({});
    EXPECT_EQ(x_.source->send("ArRc"_fc, session.obj, nullptr), 0);
    std::map<std::u16string, std::pair<uint64_t, uint64_t>> placed;
    for (const auto& [path, flags] : session.Remaining()) {
      if (!files_.count(path)) continue;
      const int32_t r = TreeFindPath(session.t(), 0, path, 0);
      placed[path] = {session.t().Wide(r, treefmt::kPosition), session.t().Wide(r, treefmt::kLength)};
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
