// Shared set-up of the execution tests: a test execution class that records the
// messages of its runs, a stand-in store that names the script's type, a member of
// the pool 'Main' that records the busy notices, and a settable tick clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "hostio/folderloc.h"
#include "spine/progress.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "windows/windows.h"

namespace exec_fixture {

constexpr uint32_t kTestType = "TEST"_fc;

// What the runs did, in order; guarded by mu.
struct Journal {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<int> busy;  // 'ExMd' values seen
  int inBegin = 0;        // runs waiting in 'ExBg'
  bool open = true;       // the gate a waiting 'ExBg' passes

  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(s);
    changed.notify_all();
  }
  // Waits (bounded) until pred holds under the lock.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> g(mu);
    return changed.wait_for(g, std::chrono::seconds(30), pred);
  }
};
inline Journal& J() {
  static Journal j;
  return j;
}

// How the test class's 'ExBg' behaves after the base's.
// Folder: makes its state folder, waits at the gate, then deletes it. Discovery:
// notes whether its thread's discovery object is the execution's.
enum class Mode { Plain, Stop, WaitGate, StopTime, Folder, Discovery };
inline std::atomic<Mode>& CurrentMode() {
  static std::atomic<Mode> m{Mode::Plain};
  return m;
}

// The tick clock of the window layer, set by the tests.
inline std::atomic<uint64_t>& Ticks() {
  static std::atomic<uint64_t> t{1000000};
  return t;
}
inline uint64_t TestTicks() { return Ticks().load(); }

// The event handler's exit code, and a runner that ends with it.
inline std::atomic<int>& HandlerExit() {
  static std::atomic<int> e{0};
  return e;
}
inline int ExitWith(const TString&, const TString*, int, int* exitCode, TString* message) {
  *exitCode = HandlerExit().load();
  *message = TString(u"from the handler");
  return 0;
}

// The answer every question gets.
inline std::atomic<int>& Answer() {
  static std::atomic<int> a{0};
  return a;
}
inline int AnswerQuery(int, const intptr_t*) { return Answer().load(); }

inline ClassData*& TestCls() {
  static ClassData* c = nullptr;
  return c;
}

// Counts this run in as waiting and serves its thread until the gate opens, as a
// running execution does: the other execution's mode broadcast may need an answer.
inline void WaitAtGate() {
  {
    std::lock_guard<std::mutex> g(J().mu);
    ++J().inBegin;
    J().changed.notify_all();
  }
  ServeUntil(
      [] {
        std::lock_guard<std::mutex> g(J().mu);
        return J().open;
      },
      30000);
}

inline intptr_t tBegin(ModuleData* self) {
  J().Add("ExBg");
  if (const intptr_t r = TestCls()->pass("ExBg"_fc)) return r;
  switch (CurrentMode().load()) {
    case Mode::Plain: return 0;
    case Mode::Stop:
      self->send("ExSt"_fc, -5);
      J().Add("not unwound");
      return 0;
    case Mode::WaitGate: WaitAtGate(); return 0;
    case Mode::Folder: {
      hostio::TPCFolderLoc folder;
      int32_t ref = 0;
      const intptr_t r = self->send("ExCF"_fc, &folder, &ref);
      J().Add("folder " + TString(folder.Path().Data(), size_t(folder.Path().Length())).ToUtf8() + " " +
              std::to_string(ref) + " " + std::to_string(r));
      WaitAtGate();
      self->send("ExDF"_fc, &folder, ref);
      return 0;
    }
    case Mode::Discovery: {
      ModuleData* disc = nullptr;
      GetProgDiscovery(&disc, 0);
      J().Add(disc && disc == ExecDataOf(self)->discovery ? "discovery" : "no discovery");
      return 0;
    }
    case Mode::StopTime:
      ExecDataOf(self)->stopDate = TDate::FromFileTime(1);
      Ticks() += 5000;
      Thread()->Yield(0);
      J().Add("not unwound");
      return 0;
  }
  return 0;
}
inline intptr_t tCleanup(ModuleData*) {
  J().Add("excu");
  return TestCls()->pass("excu"_fc);
}
inline void tEnd(ModuleData* self) {
  J().Add("ExEn " + std::to_string(ExecDataOf(self)->result));
  TestCls()->pass("ExEn"_fc);
}
inline intptr_t tSetMode(ModuleData*, int32_t flag) {
  J().Add("ExSM " + std::to_string(flag));
  return TestCls()->pass("ExSM"_fc, flag);
}
inline intptr_t tDispose(ModuleData*) {
  const intptr_t r = TestCls()->pass("Dspo"_fc);
  J().Add("Dspo");
  return r;
}
inline void tFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kTestType) *out = cls;
}
inline void tBusy(ModuleData*, int32_t on) {
  std::lock_guard<std::mutex> g(J().mu);
  J().busy.push_back(on);
}
inline intptr_t tType(ModuleData*, int32_t script) { return script == 7 ? intptr_t(kTestType) : 0; }

inline void BuildClasses() {
  if (TestCls()) return;
  HostTextsInstall();
  TestCls() = Subclass(gExecClass);
  ModDefine(TestCls(), "ExBg"_fc, Hnd<tBegin>);
  ModDefine(TestCls(), "excu"_fc, Hnd<tCleanup>);
  ModDefine(TestCls(), "ExEn"_fc, Hnd<tEnd>);
  ModDefine(TestCls(), "ExSM"_fc, Hnd<tSetMode>);
  ModDefine(TestCls(), "Dspo"_fc, Hnd<tDispose>);
  ModDefineClass(TestCls(), "XEFd"_fc, Hnd<tFind>);
  TestCls()->send("poAd"_fc, gExecClass);
}

}  // namespace exec_fixture

class ExecTest : public KernelTest {
 protected:
  ModuleData* store = nullptr;
  ModuleData* listener = nullptr;
  int threads = 0;  // listed threads before the test

  void SetUp() override {
    KernelTest::SetUp();
    threads = thdCountThreads();
    exec_fixture::BuildClasses();
    static ClassData* storeCls = nullptr;
    static ClassData* listenCls = nullptr;
    if (!storeCls) {
      storeCls = Subclass(Root());
      ModDefine(storeCls, "TSDT"_fc, Hnd<exec_fixture::tType>);
      listenCls = Subclass(Root());
      ModDefine(listenCls, "ExMd"_fc, Hnd<exec_fixture::tBusy>);
    }
    store = FromWord<ModuleData*>(storeCls->send("NwMU"_fc));
    listener = FromWord<ModuleData*>(listenCls->send("NwMU"_fc));
    listener->send("poAd"_fc, "Main"_fc);
    Define("TRot"_fc, "ObSv"_fc, ToWord(listener));  // as the program's server object
    auto& j = exec_fixture::J();
    std::lock_guard<std::mutex> g(j.mu);
    j.lines.clear();
    j.busy.clear();
    j.inBegin = 0;
    j.open = true;
  }
  void TearDown() override {
    // The execution threads end after their runs: none outlives the test.
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 30000));
    Undefine("TRot"_fc, "ObSv"_fc);
    listener->send("Dspo"_fc);
    store->send("Dspo"_fc);
    exec_fixture::CurrentMode() = exec_fixture::Mode::Plain;
  }
  // A forked execution of the test type, its run posted.
  ModuleData* Start(int32_t run = 0) {
    ModuleData* e = nullptr;
    EXPECT_EQ(gExecClass->send("ExMk"_fc, &e, store, 7, run, 1), 0);
    if (e) e->post("ExRu"_fc, 0);
    return e;
  }
  // Starts two runs of mode that wait at the closed gate; true once both wait there.
  bool StartTwoAtTheGate(exec_fixture::Mode mode) {
    exec_fixture::CurrentMode() = mode;
    {
      std::lock_guard<std::mutex> g(exec_fixture::J().mu);
      exec_fixture::J().open = false;
    }
    if (!Start() || !Start()) return false;
    return ServeUntil(
        [] {
          std::lock_guard<std::mutex> g(exec_fixture::J().mu);
          return exec_fixture::J().inBegin == 2;
        },
        30000);
  }
  void OpenGate() {
    auto& j = exec_fixture::J();
    std::lock_guard<std::mutex> g(j.mu);
    j.open = true;
    j.changed.notify_all();
  }
  // Serves this thread until n runs have ended.
  bool WaitDisposed(int n) {
    return ServeUntil(
        [&] {
          auto& j = exec_fixture::J();
          std::lock_guard<std::mutex> g(j.mu);
          int seen = 0;
          for (auto& l : j.lines) seen += l == "Dspo";
          return seen >= n;
        },
        30000);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(exec_fixture::J().mu);
    return exec_fixture::J().lines;
  }
  // A set-up execution owned by this thread, for the handlers that need no run.
  ModuleData* Local() {
    auto* e = FromWord<ModuleData*>(exec_fixture::TestCls()->send("New "_fc));
    e->send("Setu"_fc, store, 0, 0);
    return e;
  }
};
