// Program entry, start-up and stop phases, and Quit. Each run of Spine happens in
// a child process, since a process starts and stops its program once.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "spine/program.h"
#include "spine/progstate.h"
#include "windows/windows.h"

namespace {

// Runs body in a child process; answers what it reports ("" when all went well).
std::string RunInChild(std::string (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string r = body();
    if (write(fds[1], r.data(), r.size()) < 0) _exit(3);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child did not exit cleanly]";
  return out;
}

// A phase recorder joined to 'Main' and 'PrHk'.
struct Script {
  int failPhase = 0;       // 'PrSt' phase that stores an error
  int vetoes = 0;          // 'Exhk' refusals still to make
  bool quitAfterStart = false;
  bool watchClasses = false;  // watches '@roo' and the recorder's class
  int afterAction = 0;        // what 'PrLa' asks for after exit
  std::promise<LRESULT>* sessionEnd = nullptr;  // receives the quit window's answer
  ModuleData* onQuitThread = nullptr;           // made while the quit window's Quit agrees
  std::vector<std::string> seen;
  std::vector<int> quitAnswers;
};
Script* gScript;

// The end of the session as the system announces it: a query sent to the quit
// window from a thread of its own.
void endSession(std::promise<LRESULT>* answer) {
  std::thread([answer] {
    HWND w = FindWindow(u"Quit Window Class", u"Quit Window");
    answer->set_value(w ? SendMessage(w, 0x11, 0, 0) : -5);
  }).detach();
}
ClassData* gPhaseClass;

std::string str(const char* s, int n) { return std::string(s) + std::to_string(n); }

void phPint(ModuleData*, int* error) {
  gScript->seen.push_back("Pint");
  gScript->quitAnswers.push_back(Quit(0));  // not started yet: 0
  (void)error;
}
void phPrSt(ModuleData*, int phase, int* error) {
  gScript->seen.push_back(str("PrSt", phase));
  if (phase == gScript->failPhase) *error = 7;
  if (phase == 10 && gScript->sessionEnd) endSession(gScript->sessionEnd);
  if (phase == 10 && gScript->quitAfterStart) {
    gScript->quitAnswers.push_back(Quit(0));
    gScript->quitAnswers.push_back(SPGetQuitting());
    gScript->quitAnswers.push_back(Quit(0));
  }
}
void phPrUF(ModuleData*) { gScript->seen.push_back("PrUF"); }
void phPrSp(ModuleData*, int phase, int code) {
  gScript->seen.push_back(str("PrSp", phase) + "/" + std::to_string(code));
  // The quit window waits for the exit: its thread is stopped meanwhile (the
  // send returns once the stop has run there).
  if (phase == 1 && gScript->onQuitThread) gScript->onQuitThread->send("Stop"_fc);
}
void phStop(ModuleData*) { Thread()->Stop(); }
void phStor(ModuleData*, int) { gScript->seen.push_back("Stor"); }
void phExhk(ModuleData*, int* answer, int decision, int force) {
  (void)force;
  if (answer) {
    gScript->seen.push_back("Exhk?");
    gScript->quitAnswers.push_back(Quit(0));  // asking: 0
    if (gScript->vetoes > 0) {
      --gScript->vetoes;
      *answer = 0;
    }
  } else {
    gScript->seen.push_back(str("Exhk", decision));
    gScript->quitAnswers.push_back(SPGetQuitting());
    // Made on the thread that asked, without a monitor: it runs there.
    if (decision == 1 && gScript->sessionEnd)
      gScript->onQuitThread = FromWord<ModuleData*>(gPhaseClass->send("NwMF"_fc, kSrcNoMonitor));
  }
}
void phDWrn(ModuleData*, ClassData* gone) {
  std::string sig;
  for (int shift = 24; shift >= 0; shift -= 8) sig += char(gone->sig >> shift);
  gScript->seen.push_back("DWrn" + sig);
}
// Footing's debug lines from the end of the run on, by their first word.
void recordFootingLine(unsigned, const char* format, const intptr_t*) {
  std::string f = format;
  gScript->seen.push_back(f.substr(0, f.find(':')));
}
void phPrLa(ModuleData*, int code, int* action) {
  gScript->seen.push_back(str("PrLa", code));
  *action = gScript->afterAction;
  if (gScript->afterAction) HookDebugLogfChar(recordFootingLine);
}

void PhaseClassBuild(ClassData* cls) {
  ModDefine(cls, "Pint"_fc, Hnd<phPint>);
  ModDefine(cls, "PrSt"_fc, Hnd<phPrSt>);
  ModDefine(cls, "PrUF"_fc, Hnd<phPrUF>);
  ModDefine(cls, "PrSp"_fc, Hnd<phPrSp>);
  ModDefine(cls, "Stor"_fc, Hnd<phStor>);
  ModDefine(cls, "Exhk"_fc, Hnd<phExhk>);
  ModDefine(cls, "PrLa"_fc, Hnd<phPrLa>);
  ModDefine(cls, "DWrn"_fc, Hnd<phDWrn>);
  ModDefine(cls, "Stop"_fc, Hnd<phStop>);
}
void PhaseBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@TPh"_fc, 0, 0, PhaseClassBuild, &gPhaseClass);
}
ModuleData* gPhaseBoot = MakeBoot("@roo"_fc, PhaseBootProc);

// Makes the recorder (classes come into being in Spine's ModMain) and runs Spine.
int runSpine(Script& s) {
  gScript = &s;
  ModMain();  // builds the recorder's class before Spine does the same
  auto* o = FromWord<ModuleData*>(gPhaseClass->send("New "_fc));
  for (uint32_t pool : {"Main"_fc, "PrHk"_fc, "Stor"_fc}) o->send("poAd"_fc, pool);
  if (s.watchClasses)
    for (ClassData* c : {SpineLookup("@roo"_fc), gPhaseClass}) o->send("poAd"_fc, ToWord(c));
  return Spine(0);
}

std::string join(const std::vector<std::string>& v) {
  std::string r;
  for (const auto& x : v) r += (r.empty() ? "" : " ") + x;
  return r;
}

TEST(Program, ErrorInPhaseThreeSkipsTheRestButStopsInFull) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    s.failPhase = 3;
    int code = runSpine(s);
    std::string want =
        "Pint PrSt1 PrSt2 PrSt3 PrSp1/7 PrSp2/7 PrSp3/7 PrSp4/7 PrSp5/7 PrSp6/7 PrSp7/7 PrSp8/7 PrSp9/7 PrSp10/7 "
        "PrLa7";
    std::string got = join(s.seen);
    std::string err;
    if (code != 7) err += "Spine answered " + std::to_string(code) + "; ";
    if (got != want) err += "phases: " + got + "; ";
    if (SPGetQuitting() != -3) err += "quit state " + std::to_string(SPGetQuitting()) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

TEST(Program, QuitIsAskedVetoedThenAgreed) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    s.vetoes = 1;
    s.quitAfterStart = true;
    int code = runSpine(s);
    std::string err;
    if (code != 0) err += "Spine answered " + std::to_string(code) + "; ";
    // Pint: 0 (not started). First quit: asked (a second Quit answers 0), vetoed,
    // back to 0. Second quit: asked, agreed (state -1), answers 1.
    std::vector<int> want = {0, 0, 0, 0, 0, 0, -1, 1};
    if (s.quitAnswers != want) {
      err += "answers:";
      for (int a : s.quitAnswers) err += " " + std::to_string(a);
      err += "; ";
    }
    std::string got = join(s.seen);
    if (got.find("Stor") == std::string::npos) err += "stores not saved; ";
    if (got.find("PrSp10/0 ") == std::string::npos) err += "stop phases: " + got + "; ";
    if (SPGetQuitting() != -3) err += "quit state " + std::to_string(SPGetQuitting()) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

TEST(Program, QuitAgreedDuringAFailedStartStillStopsInFull) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    s.failPhase = 10;
    s.quitAfterStart = true;
    int code = runSpine(s);
    std::string err;
    if (code != 7) err += "Spine answered " + std::to_string(code) + "; ";
    std::string got = join(s.seen);
    if (got.find("PrSp10/7 PrLa7") == std::string::npos) err += "phases: " + got + "; ";
    if (got.find("Stor") != std::string::npos) err += "stores saved after a failed start; ";
    // The agreed quit's late unwind request must not cut into the stop or the exit.
    if (DebugCount() != 0) err += "internal checks failed: " + std::to_string(DebugCount()) + "; ";
    if (SPGetQuitting() != -3) err += "quit state " + std::to_string(SPGetQuitting()) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

std::atomic<long> gSpins{0};
intptr_t spinner(const intptr_t*) {
  ReleaseFork(0);
  for (;;) {
    ++gSpins;
    std::this_thread::yield();
  }
}

TEST(Program, FootingSuspendsEveryOtherListedThread) {
  std::string r = RunInChild([]() -> std::string {
    ModMain();
    Fork(kThUtility, nullptr, spinner);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gSpins == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    if (gSpins == 0) return "the thread never ran";
    FootSuspendOtherThreads();
    long n = gSpins;
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    return gSpins == n ? "" : "the thread still runs";
  });
  EXPECT_EQ(r, "");
}

TEST(Program, UnusableEnvironmentEndsTheEntryAtOnce) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    int threads = thdCountThreads();
    int saved = dup(2);
    close(2);  // a process started without its error output
    int code = runSpine(s);
    dup2(saved, 2);
    std::string err;
    if (code != -1) err += "Spine answered " + std::to_string(code) + "; ";
    if (!s.seen.empty()) err += "phases ran: " + join(s.seen) + "; ";
    if (thdCountThreads() != threads) err += "threads were started; ";
    if (SPGetQuitting() != 0) err += "quit state " + std::to_string(SPGetQuitting()) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

TEST(Program, ProgramEndDisposesTheBuiltInClassesAndAllBuiltOnThem) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    s.watchClasses = true;
    s.quitAfterStart = true;
    int code = runSpine(s);
    std::string err;
    if (code != 0) err += "Spine answered " + std::to_string(code) + "; ";
    std::string got = join(s.seen);
    // The root goes last; its disposal takes the classes built on it along.
    if (got.find("PrLa0 DWrn@roo DWrn@TPh") == std::string::npos) err += "phases: " + got + "; ";
    if (!(gPhaseClass->flags & kModDisposed)) err += "module class not disposed; ";
    for (uint32_t sig : {"@roo"_fc, "@boo"_fc, "@cls"_fc, "@TPh"_fc, "@Qit"_fc})
      if (SpineLookup(sig)) err += "a class is still published; ";
    if (ModGetGlobs()) err += "the object system's record is still there; ";
    if (DebugCount() != 0) err += "internal checks failed: " + std::to_string(DebugCount()) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

TEST(Program, EndOfSessionQueryIsAnsweredWhenTheProgramQuitsForIt) {
  std::string r = RunInChild([]() -> std::string {
    Script s;
    std::promise<LRESULT> answer;
    s.sessionEnd = &answer;
    std::future<LRESULT> got = answer.get_future();
    int code = runSpine(s);
    std::string err;
    if (code != 0) err += "Spine answered " + std::to_string(code) + "; ";
    if (SPGetQuitting() != -3) err += "quit state " + std::to_string(SPGetQuitting()) + "; ";
    // The quit window's thread was stopped while it waited: its answer comes first.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err + "never answered";
    LRESULT a = got.get();
    if (a != 1) err += "answered " + std::to_string(a) + "; ";
    return err;
  });
  EXPECT_EQ(r, "");
}

// The after-exit action a module asks for goes to footing's request for it.
TEST(Program, AfterExitActionIsRequestedOfFooting) {
  struct Case {
    int action;
    const char* request;
  } cases[] = {{2, "ShutDwnStart"}, {3, "ShutDwnPower"}, {4, "ShutDwnLogoff"}, {5, ""}};
  for (const Case& c : cases) {
    static int gAction;
    static const char* gRequest;
    gAction = c.action;
    gRequest = c.request;
    std::string r = RunInChild([]() -> std::string {
      Script s;
      s.quitAfterStart = true;
      s.afterAction = gAction;
      if (runSpine(s) != 0) return "Spine failed";
      std::string got = join(s.seen);
      std::string tail = got.substr(got.find("PrLa0"));
      std::string want = std::string("PrLa0") + (*gRequest ? " " : "") + gRequest;
      return tail.find(want) == 0 && tail.find("ShutDwn", want.size()) == std::string::npos
                 ? ""
                 : "after PrLa: " + tail;
    });
    EXPECT_EQ(r, "") << c.action;
  }
}

}  // namespace
