// Program entry, start-up and stop phases, Quit and the quit window.
#include "spine/program.h"

#include <atomic>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "windows/windows.h"

namespace {

std::atomic<int> gStarted{0};
std::atomic<int> gGoRunning{0};  // the start-up and run task 'Prog' is on the stack
HWND gQuitWindow = nullptr;
ClassData* gQuitClass = nullptr;  // '@MQt'
const char16_t kQuitClassName[] = u"Quit Window Class";
constexpr UINT kWmQueryEndSession = 0x11;

// '@MQt' 'meqt': unwinds the program task of the receiving thread. One that
// comes once start-up has failed and the stop runs is dropped.
void quitProgram(ModuleData*) {
  if (gGoRunning) Thread()->TaskExit("Prog"_fc, 0);
}

void QuitClassBuild(ClassData* cls) { ModDefineClass(cls, "meqt"_fc, Hnd<quitProgram>); }

void QuitBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@MQt"_fc, 1, 1, QuitClassBuild, &gQuitClass);
}

ModuleData* gQuitBoot = MakeBoot("@roo"_fc, QuitBootProc);

// A broadcast inside its own task 'Task': a handler that leaves its task ends only it.
intptr_t broadcastTask(const intptr_t* w) {
  intptr_t args[kMsgWords] = {};
  for (int i = 2; i < kMsgWords; ++i) args[i - 2] = w[i];
  TransBlockW(w[0], static_cast<uint32_t>(w[1]), args);
  return 0;
}

template <class... A>
void broadcastInTask(uint32_t pool, uint32_t sel, A... a) {
  Thread()->TaskCall("Task"_fc, broadcastTask, pool, sel, a...);
}

// Ends the threads of a quit pool and serves messages until they are gone.
// Stops the pool's threads and waits until each has left the pool and
// finished its destructor (which still reads the module globals).
void endThreads(uint32_t pool) {
  TransBlock(pool, "ThdQ"_fc);
  while (ModCntPool(pool) > 0 || thdCountEnding() > 0) Thread()->MsgDelay(10, 0);
}

intptr_t serverThread(const intptr_t*) {
  Define("TRot"_fc, "ThSv"_fc, ToWord(Thread()));
  auto* o = FromWord<ModuleData*>(SpineLookup("@roo"_fc)->send("New "_fc));
  Define("TRot"_fc, "ObSv"_fc, ToWord(o));
  ReleaseFork(0);
  intptr_t r = Thread()->MsgLoop("LopT"_fc);
  Undefine("TRot"_fc, "ObSv"_fc);
  o->send("Dspo"_fc);
  return r;
}

int spineEntry() {
  if (TestFootingEnvirons()) return -1;
  ModMain();
  const TString server(u"Server thread"), quitter(u"Quit handler thread");
  Fork(kThInterface, &server, serverThread);
  Fork(kThInterface, &quitter, QuitWindowStart);
  Thread()->CurSetWatch();
  return 0;
}

intptr_t spineGo(const intptr_t*) {
  int error = 0;
  broadcastInTask("Main"_fc, "Pint"_fc, &error);
  if (error) return error;
  broadcastInTask("Main"_fc, "Intd"_fc, &error);
  if (error) return error;
  broadcastInTask("PrHk"_fc, "PrUS"_fc, &error);
  if (error) return error;
  gStarted = 1;
  for (int phase = 1; phase <= 10; ++phase) {
    broadcastInTask("PrHk"_fc, "PrSt"_fc, phase, &error);
    if (error) return error;
  }
  TransBlock("PrHk"_fc, "PrUF"_fc);
  Thread()->MsgLoop("LopT"_fc);
  return 0;
}

intptr_t windAllCloseTask(const intptr_t* w) {
  return WindAllClose(static_cast<int>(w[0]), static_cast<int>(w[1]));
}

intptr_t storTask(const intptr_t*) {
  TransBlock("Stor"_fc, "Stor"_fc, 1);
  return 0;
}

intptr_t spineStop(const intptr_t* w) {
  int e = static_cast<int>(w[0]);
  SPSetQuitting(-1);
  for (int phase = 1; phase <= 10; ++phase) broadcastInTask("PrHk"_fc, "PrSp"_fc, phase, e);
  SPSetQuitting(-2);
  endThreads("ThOp"_fc);
  SplashScreenClose(1);
  Thread()->TaskCall("Task"_fc, windAllCloseTask, -1201, 1);
  if (e == 0) Thread()->TaskCall("Task"_fc, storTask);
  return 0;
}

void spineDone(int action) {
  switch (action) {
    case 2: ShutDwnStart(); break;
    case 3: ShutDwnPower(); break;
    case 4: ShutDwnLogoff(); break;
    default: break;
  }
}

void spineExit(int e) {
  int action = 0;
  broadcastInTask("Main"_fc, "Exit"_fc);
  TProfileReportAll();
  broadcastInTask("PrHk"_fc, "PrLa"_fc, e, &action);
  broadcastInTask("Main"_fc, "Recm"_fc);
  SPSetQuitting(-3);
  Thread()->TaskCall("Task"_fc, windAllCloseTask, -1201, 3);
  endThreads("ThUt"_fc);
  QuitWindowEnd();
  Define("TRot"_fc, "ThSv"_fc, ToWord(Thread()));
  endThreads("ThPl"_fc);
  spineDone(action);
}

// Serves messages until the program exits: 1, or the stop code when the
// thread is stopped first (inside its own task 'Task', so only the wait ends).
intptr_t waitExiting(const intptr_t*) {
  while (SPGetQuitting() > -3) Thread()->MsgDelay(5, 0);
  return 1;
}

LRESULT quitCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWmQueryEndSession) {
    int r = Quit(0x100);
    if (r && Thread()->TaskCall("Task"_fc, waitExiting) != 1) {
      // The query is answered first; the thread's stop is asked for again.
      if (ModuleData* q = Thread()->GetQuitHandler()) q->post("ThdQ"_fc);
    }
    return r;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace

extern "C" int Spine(int) {
  if (int e = spineEntry()) return e;
  gGoRunning = 1;
  int e = static_cast<int>(Thread()->TaskCall("Prog"_fc, spineGo));
  gGoRunning = 0;
  Thread()->TaskCall("Prog"_fc, spineStop, e);
  spineExit(e);
  ModExit();
  return e;
}

int Quit(int flags) {
  if (!gStarted) return 0;
  int state = SPGetQuitting();
  if (state > 0) return 0;
  if (state < 0) return 1;
  SPSetQuitting(1);
  int force = (flags & 0x100) ? -1 : 0;
  int ok = 1;
  TransBlock("PrHk"_fc, "PrUF"_fc);
  if (WindAllClose(-1201, 0)) {
    ok = 0;
  } else {
    TransBlock("Main"_fc, "Exhk"_fc, &ok, 0, force);
  }
  if (ok == 1) {
    SPSetQuitting(-1);
    TransBlock("PrHk"_fc, "PrUF"_fc);
    TransBlock("Main"_fc, "Exhk"_fc, nullptr, 1, force);
    gQuitClass->post("meqt"_fc);
    return 1;
  }
  SPSetQuitting(0);
  TransBlock("PrHk"_fc, "PrUF"_fc);
  TransBlock("Main"_fc, "Exhk"_fc, nullptr, 0, force);
  return 0;
}

intptr_t QuitWindowStart(const intptr_t*) {
  WNDCLASS wc{};
  wc.lpfnWndProc = quitCallback;
  wc.lpszClassName = kQuitClassName;
  if (!RegisterClass(&wc)) {
    DEBUG_FAIL();
  } else {
    gQuitWindow = CreateWindow(kQuitClassName, u"Quit Window", 0x80880000, 0, 0, 0, 0, nullptr, nullptr);
  }
  ReleaseFork(0);
  return Thread()->MsgLoop("LopT"_fc);
}

void QuitWindowEnd() {
  // The window belongs to the quit handler thread: it is destroyed there.
  if (gQuitWindow) PostMessage(gQuitWindow, WM_CLOSE, 0, 0);
  gQuitWindow = nullptr;
}
