// The archive record reader's tests and the sinks' over archives the backup chain
// writes on the file device: the session is recorded into a session tree, and the
// reader reads the marked files back through the device input stage into a sink.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "mover/arcreader.h"

// The input stage's buffer.
inline constexpr uint32_t kLimit = 4 * 1024 * 1024;

// ---- The reader's executor and execution ----------------------------------------------

// The segments of each member and the input stage over the member loaded, as the
// executor keeps them; mount loads another member (dropping the input stage).
struct Reading {
  ENGINE_HDR* request = nullptr;
  ModuleData* driver = nullptr;
  ModuleData* input = nullptr;
  std::vector<std::vector<Segment>> members;
  size_t member = 0;
  std::function<void(size_t)> mount;
  std::vector<uint64_t> asked;  // the addresses of 'ArRq'
  std::function<void(uint64_t)> onAsk;  // called first with each address asked for
};

// The segment that holds the address, or the first after it; the input stage there.
inline intptr_t rqRequest(ModuleData* self, uint64_t address, ModuleData** input, uint64_t* start, uint64_t* length) {
  Reading& r = *SlotOf<Reading>(self);
  r.asked.push_back(address);
  if (r.onAsk) r.onAsk(address);
  *input = nullptr;
  for (size_t m = 0; m < r.members.size(); ++m) {
    for (size_t k = 0; k < r.members[m].size(); ++k) {
      const Segment& s = r.members[m][k];
      if (address >= s.end) continue;
      EXPECT_EQ(s.member % kUnit, 0u);
      if (m != r.member) r.mount(m);
      if (!r.input) {
        r.input = NewOf(gXipClass);
        r.input->send("Setu"_fc, kLimit, r.request, nullptr, 0);
        EXPECT_EQ(r.input->send("ArSV"_fc, r.driver, s.member / kUnit, uint32_t(k)), 0);
      } else {
        EXPECT_EQ(r.input->send("ArSg"_fc, s.member / kUnit, uint32_t(k)), 0);
      }
      *input = r.input;
      *start = s.start;
      *length = s.end - s.start;
      return 0;
    }
  }
  return 0;
}

inline ClassData* ReadExecutorClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "ArRq"_fc, Hnd<rqRequest>);
    return c;
  }();
  return cls;
}

// What the execution is told besides errors.
struct Told {
  std::vector<EngineProgress> progress;
  std::vector<std::u16string> status;  // 'EnSf'
  std::vector<std::u16string> items;   // 'EnPb'
};
inline Told& TellsOf(ModuleData* self) { return *SlotOf<Told>(self); }
inline intptr_t toldProgress(ModuleData* self, EngineProgress* p) {
  TellsOf(self).progress.push_back(*p);
  return 0;
}
inline intptr_t toldStatus(ModuleData* self, TString* t) {
  TellsOf(self).status.push_back(t->Str());
  return 0;
}
inline intptr_t toldItem(ModuleData* self, TString* t) {
  TellsOf(self).items.push_back(t->Str());
  return 0;
}

inline ClassData* ReadExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "EnEf"_fc, Hnd<recordError>);
    ModDefine(c, "EnPr"_fc, Hnd<toldProgress>);
    ModDefine(c, "EnSf"_fc, Hnd<toldStatus>);
    ModDefine(c, "EnPb"_fc, Hnd<toldItem>);
    return c;
  }();
  return cls;
}

// ---- The fixture --------------------------------------------------------------------

// Writes sessions with the backup chain and reads them back through the reader into
// the sink MakeSink gives.
class ReadingTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    readExecution_ = NewOf(ReadExecutionClass());
    SlotOf<Told>(readExecution_) = &told_;
    readExecutor_ = NewOf(ReadExecutorClass());
    SlotOf<Reading>(readExecutor_) = &reading_;
  }
  void TearDown() override {
    EndRead();
    for (ModuleData* o : {readExecution_, readExecutor_}) o->send("Dspo"_fc);
    session_.reset();
    ChainTest::TearDown();
  }

  // Writes the tree's session on one member (its first segment's space limited when
  // given), records it into a session tree and marks the session's files.
  std::vector<Rec> Write(uint64_t space = 0) {
    EXPECT_GT(Begin(), 0);
    Member(space);
    EXPECT_EQ(Pass(), 0);
    std::vector<Rec> recs = EndMember();
    session_ = std::make_unique<TreeObject>(std::vector<std::u16string>{}, sessionClass_);
    EXPECT_EQ(x_.source->send("ArRc"_fc, session_->obj, nullptr), 0);
    Stop();
    session_->obj->send("Tall"_fc, 2, 0);
    return recs;
  }
  // Writes the table's session of files and folders with a\packed compressed and
  // a\b\split and a\b\twin alike by match identity, its first segment ending 20000
  // bytes into z\cross's first run: two segments.
  void WriteAcrossTwoSegments(const std::vector<std::pair<std::u16string, uint64_t>>& files,
                              const std::vector<std::u16string>& folders) {
    auto tree = [&] {
      Tree(files, folders);
      tree_->t().SetFlags(Ref(u"a\\packed"), 4, 0);
      for (auto p : {u"a\\b\\split", u"a\\b\\twin"}) tree_->t().SetWide(Ref(p), treefmt::kMatchId, 0x77);
    };
    // Where the last file's first run lies when nothing limits the segment.
    tree();
    uint64_t crossFork = 0;
    for (const Rec& r : Write())
      if (r.magic == kFork && r.nodeId == Id(u"z\\cross")) crossFork = r.address;
    ASSERT_NE(crossFork, 0u);
    // Again with the first segment ending inside that run.
    tree();
    Write(crossFork + kForkHeadSize + 20000);
    ASSERT_EQ(x_.segments.size(), 2u);
  }
  int32_t SessionRef(const std::u16string& path) const { return TreeFindPath(session_->t(), 0, path, 0); }
  uint32_t SessionFlags(const std::u16string& path) const { return session_->t().Flags(SessionRef(path)); }
  // Where the session tree says a file lies: start and length.
  std::pair<uint64_t, uint64_t> Span(const std::u16string& path) const {
    const int32_t r = SessionRef(path);
    return {session_->t().Wide(r, treefmt::kPosition), session_->t().Wide(r, treefmt::kLength)};
  }
  // Changes bytes of the member at an archive address of its first segment.
  void Damage(uint64_t address, const Bytes& bytes) {
    const int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(kDevFileDataOffset + address)), ssize_t(bytes.size()));
    close(fd);
  }

  // Flips one bit of the data byte at offset in the first run of the file at path, on
  // the member as stored: nothing on the device notices.
  void FlipDataByte(const std::vector<Rec>& recs, const std::u16string& path, uint64_t offset) {
    for (const Rec& r : recs) {
      if (r.magic != kFork || r.nodeId != Id(path)) continue;
      ASSERT_LT(offset, r.data.size());
      const uint64_t at = r.address + kForkHeadSize + offset;
      Damage(at, Bytes{uint8_t(image_.at(at) ^ 0x10)});
      return;
    }
    FAIL() << "no run";
  }

  // Sets the reader up over the session tree, as a restore or compare does.
  intptr_t BeginRead(uint32_t statusKey = "Clsg"_fc) {
    readHeader_->execution = readExecution_;
    readHeader_->executor = readExecutor_;
    readHeader_->tree = session_->obj;
    reading_.request = readHeader_;
    reading_.members = {x_.segments};
    reading_.mount = [this](size_t m) { Mount(m); };
    reading_.asked.clear();
    if (!readDevice_) {
      reading_.member = 0;
      EXPECT_EQ(Request(kFileKind, &reading_.driver, &readDevice_), 0);
    }
    reader_ = NewOf(gArchiveReaderClass);
    sink_ = MakeSink();
    const intptr_t n = reader_->send("Setu"_fc, static_cast<ENGINE_HDR*>(readHeader_), 1, statusKey);
    reader_->send("ArSD"_fc, FilterPipe(sink_), 0);
    return n;
  }
  // Drops the input stage and releases the device.
  void Unload() {
    if (reading_.input) {
      reading_.input->send("PDsP"_fc);
      reading_.input->send("Dspo"_fc);
    }
    if (readDevice_) {
      EXPECT_EQ(RunRelease(set_, readDevice_, kFileKind), 0);
    }
    readDevice_ = reading_.input = nullptr;
  }
  // Puts member m's data file (kept in images_) in place and logs the device in on it.
  void Mount(size_t m) {
    Unload();
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, images_[m].data(), images_[m].size()), ssize_t(images_[m].size()));
    close(fd);
    reading_.member = m;
    EXPECT_EQ(Request(kFileKind, &reading_.driver, &readDevice_), 0);
  }
  void EndRead() {
    if (reader_) {
      reader_->send("PDsP"_fc);
      reader_->send("Dspo"_fc);
      sink_->send("PDsP"_fc);
      sink_->send("Dspo"_fc);
      SinkLogs().erase(sink_);
    }
    Unload();
    reader_ = sink_ = nullptr;
  }
  // The stage the reader writes into, set up: by default one that records what it gets.
  virtual ModuleData* MakeSink() {
    ModuleData* sink = NewOf(SinkClass());
    EXPECT_EQ(sink->send("Setu"_fc, 65536), 0);
    return sink;
  }
  // The data a file of the source tree holds from its start.
  Bytes Whole(const std::u16string& path, uint64_t size) const { return Data(path, 0, size); }
  // The reports of this test as (class, text).
  static std::vector<std::pair<int, std::string>> Errors() {
    std::vector<std::pair<int, std::string>> out;
    for (const Report& r : Reports()) out.emplace_back(r.cls, TString(r.text).ToUtf8());
    return out;
  }

  EngineCompareBlock readRequest_;
  ENGINE_READ_HDR* readHeader_ = &readRequest_;  // the reader's request
  ClassData* sessionClass_ = nullptr;              // of the session trees Write makes, when not the default
  std::unique_ptr<TreeObject> session_;
  ModuleData* readExecution_ = nullptr;
  ModuleData* readExecutor_ = nullptr;
  ModuleData* readDevice_ = nullptr;
  ModuleData* reader_ = nullptr;
  ModuleData* sink_ = nullptr;
  Reading reading_;
  Told told_;
  std::vector<Bytes> images_;  // each member's whole data file
};
