// Shared set-up of the stage tests: the object system, a sink stage that
// records what reaches it, relay stages for chains, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mover/pipe.h"
#include "spine/tests/kernel_fixture.h"

using Bytes = std::vector<uint8_t>;

// What a sink stage received and how it answers.
struct SinkLog {
  Bytes bytes;
  std::vector<int> flags;   // every 'Pipf' flag, in order
  std::vector<Bytes> units;  // the bytes between flushes with a non-zero flag
  size_t unitStart = 0;
  int refuse = 0;   // non-zero: take nothing and answer this
  TPipe* next = nullptr;  // relays: the following stage's pipe
};

inline std::map<ModuleData*, SinkLog>& SinkLogs() {
  static std::map<ModuleData*, SinkLog> logs;
  return logs;
}

namespace stage_detail {
inline intptr_t sinkPipe(ModuleData* self, TPipe* in, int flag) {
  SinkLog& s = SinkLogs()[self];
  s.flags.push_back(flag);
  if (s.refuse) return s.refuse;
  int n = in->PipeData();
  s.bytes.insert(s.bytes.end(), in->PipeRdPtr(), in->PipeRdPtr() + n);
  in->PipeRdNext(n);
  if (flag != kPipeRoom) {
    s.units.emplace_back(s.bytes.begin() + long(s.unitStart), s.bytes.end());
    s.unitStart = s.bytes.size();
  }
  return 0;
}

// Passes its input on unchanged, and the flag with it.
inline intptr_t relayPipe(ModuleData* self, TPipe* in, int flag) {
  SinkLog& s = SinkLogs()[self];
  s.flags.push_back(flag);
  if (s.refuse) return s.refuse;
  int n = in->PipeData();
  int done = s.next->PipeWrite(in->PipeRdPtr(), n);
  in->PipeRdNext(done);
  if (done < n) {
    int r = s.next->PipeFlush(kPipeRoom);
    return r ? r : kPipeNoRoom;
  }
  return flag != kPipeRoom ? s.next->PipeFlush(flag) : 0;
}
}  // namespace stage_detail

inline ClassData* SinkClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gFilterClass);
    ModDefine(cls, "Pipf"_fc, Hnd<stage_detail::sinkPipe>);
  }
  return cls;
}

inline ClassData* RelayClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gFilterClass);
    ModDefine(cls, "Pipf"_fc, Hnd<stage_detail::relayPipe>);
  }
  return cls;
}

class StageTest : public KernelTest {
 protected:
  void TearDown() override {
    for (ModuleData* o : made_) o->send("Dspo"_fc);
    for (ModuleData* o : made_) SinkLogs().erase(o);
  }
  // A new stage of cls set up with the words given.
  template <class... A>
  ModuleData* Stage(ClassData* cls, A... a) {
    ModuleData* o = NewOf(cls);
    made_.push_back(o);
    EXPECT_EQ(o->send("Setu"_fc, a...), 0);
    return o;
  }
  ModuleData* Sink(int size = 65536) { return Stage(SinkClass(), size); }
  static TPipe* PipeOf(ModuleData* stage) { return FromWord<TPipe*>(stage->send("Fnpi"_fc)); }
  static SinkLog& Log(ModuleData* stage) { return SinkLogs()[stage]; }

 private:
  std::vector<ModuleData*> made_;
};

// The pointer a test class keeps in its own slice of obj.
template <class T>
T*& SlotOf(ModuleData* obj) {
  return *SliceOf<T*>(obj, obj->cls);
}

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

// An execution that records the error reports it is sent ('EnEf').
struct Report {
  int cls;
  std::u16string text;
};
inline std::vector<Report>& Reports() {
  static std::vector<Report> r;
  return r;
}
inline intptr_t recordError(ModuleData*, int cls, const TString* text) {
  Reports().push_back({cls, text->Str()});
  return 0;
}
