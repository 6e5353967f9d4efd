// Tasks, deferred messages and definition tables.
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

std::vector<std::string> gOrder;
// Made by the first test and kept for the later ones, so a method that one test adds, such as 'Agn
// ', stays defined.
ClassData* gRecorder;

void recNote(ModuleData*, const char* what) { gOrder.emplace_back(what); }
// Records the disposal, then passes the message on so that the object is really disposed.
intptr_t recDspo(ModuleData*) {
  gOrder.emplace_back("dspo");
  return gRecorder->pass("Dspo"_fc);
}

struct TaskTest : KernelTest {
  void SetUp() override {
    KernelTest::SetUp();
    if (!gRecorder) {
      gRecorder = Subclass(Root());
      ModDefine(gRecorder, "Note"_fc, Hnd<recNote>);
      ModDefine(gRecorder, "Dspo"_fc, Hnd<recDspo>);
    }
    gOrder.clear();
  }
};

TEST_F(TaskTest, CallReturnsResultAndInnermostExit) {
  TThread* t = Thread();
  EXPECT_EQ(t->TaskCall(0, [](const intptr_t* w) -> intptr_t { return w[0] + w[1]; }, 40, 2), 42);
  // TaskExit(0, ...) ends only the innermost task.
  intptr_t r = t->TaskCall(0, [](const intptr_t*) -> intptr_t {
    // The inner call returns 5 and the outer task goes on to multiply it. Had the exit ended both
    // tasks, r would be 5 and not 50.
    intptr_t inner = Thread()->TaskCall(0, [](const intptr_t*) -> intptr_t { return Thread()->TaskExit(0, 5); });
    return inner * 10;
  });
  EXPECT_EQ(r, 50);
}

ModuleData* gRec;
intptr_t deepest(const intptr_t*) {
  Thread()->TaskSched(0, gRec, "Note"_fc, "inner");
  // Names the outermost task, so the innermost one and 'Mid ' are unwound on the way and their
  // bodies do not resume.
  return Thread()->TaskExit("Task"_fc, 3);
}
intptr_t middle(const intptr_t*) {
  Thread()->TaskSched(0, gRec, "Note"_fc, "middle");
  Thread()->TaskCall(0, deepest);
  gOrder.emplace_back("not reached");
  return 0;
}
intptr_t outer(const intptr_t*) {
  Thread()->TaskSched(0, gRec, "Note"_fc, "outer");
  Thread()->TaskCall("Mid "_fc, middle);
  gOrder.emplace_back("not reached");
  return 0;
}

// A handler on the unwound path: its object's monitor must be free afterwards.
intptr_t exitFromHandler(ModuleData*) { return Thread()->TaskCall(0, middle); }

TEST_F(TaskTest, ExitUnwindsRunningDeferredInnermostFirst) {
  TThread* t = Thread();
  gRec = NewOf(gRecorder);
  // The tasks nest as 'Task', 'Mid ' and an unnamed one, each with one deferred note. Each note
  // runs as its own task is unwound, from the inside out, and the 3 becomes the result of the
  // 'Task' call.
  EXPECT_EQ(t->TaskCall("Task"_fc, outer), 3);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"inner", "middle", "outer"}));

  // Unwinding through a send releases the monitor that send held.
  ClassData* k = Subclass(Root());
  ModDefine(k, "Go  "_fc, Hnd<exitFromHandler>);
  ModuleData* o = FromWord<ModuleData*>(k->send("NwMU"_fc));
  gOrder.clear();
  EXPECT_EQ(t->TaskCall("Task"_fc, [](const intptr_t* w) -> intptr_t {
    return FromWord<ModuleData*>(w[0])->send("Go  "_fc);
  }, o), 3);
  // The handler did not return normally, so the unwinding itself must give up the monitor and
  // restore the thread's frame and current receiver. A monitor left held would shut other threads
  // out of the object.
  EXPECT_EQ(o->monitor->hold, 0);
  EXPECT_EQ(o->monitor->owner, nullptr);
  EXPECT_EQ(t->topFrame_, nullptr);
  EXPECT_EQ(t->curReceiver_, nullptr);
  o->send("Dspo"_fc);
  gRec->send("Dspo"_fc);
}

void recAgain(ModuleData* self) {
  gOrder.emplace_back("again");
  // Task 0 is the innermost one, which is already running its deferred messages here, so the note
  // joins a list that is being worked through.
  Thread()->TaskSched(0, self, "Note"_fc, "scheduled while running");
}

TEST_F(TaskTest, DeferredDisposeOfDisposedObjectIsSkipped) {
  ModDefine(gRecorder, "Agn "_fc, Hnd<recAgain>);
  // Static, since a lambda used as a plain task function cannot capture a local.
  static ModuleData* b;
  b = NewOf(gRecorder);
  Thread()->TaskCall(0, [](const intptr_t*) -> intptr_t {
    ModuleData* a = NewOf(gRecorder);
    Thread()->TaskSched(0, a, "Dspo"_fc);
    Thread()->TaskSched(0, b, "Agn "_fc);
    a->send("Dspo"_fc);  // disposed before the task ends: its deferred 'Dspo' is dropped
    return 0;
  });
  // The single "dspo" comes from the direct send. At the task's end a's entry is skipped, b's
  // handler adds "again", and the note it schedules still runs before TaskCall returns.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"dspo", "again", "scheduled while running"}));
  b->send("Dspo"_fc);
}

TEST_F(TaskTest, DefinitionTables) {
  TThread* t = Thread();
  t->TaskCall("Prog"_fc, [](const intptr_t*) -> intptr_t {
    EXPECT_EQ(Define("Prog"_fc, "Xkey"_fc, 99), 0);
    EXPECT_EQ(Lookup("Xkey"_fc), 99);
    // An inner task's definition shadows, and goes with its task.
    Thread()->TaskCall(0, [](const intptr_t*) -> intptr_t {
      EXPECT_EQ(Define(0, "Xkey"_fc, 7), 0);
      EXPECT_EQ(Lookup("Xkey"_fc), 7);
      // Naming a task looks in its table and so gets past the inner shadow; without a name the
      // search starts at the innermost task.
      EXPECT_EQ(Lookup("Xkey"_fc, "Prog"_fc), 99);
      return 0;
    });
    EXPECT_EQ(Lookup("Xkey"_fc), 99);
    // A name defined only in a task is no class.
    Define("Prog"_fc, "@Tsk"_fc, 1);
    EXPECT_EQ(SpineLookup("@Tsk"_fc), nullptr);
    return 0;
  });
  // The definition went with 'Prog', and a key that is not found gives 0.
  EXPECT_EQ(Lookup("Xkey"_fc), 0);
  {
    DebugExpect quiet;
    EXPECT_EQ(Define("Nope"_fc, "Xkey"_fc, 1), -1);
    EXPECT_EQ(Undefine("Nope"_fc, "Xkey"_fc), -1);
  }
  // The thread's top table overrides the root table for SpineLookup.
  ClassData* k = Subclass(Root());
  ClassData* other = Subclass(Root());
  EXPECT_EQ(SpineLookup(k->sig), k);
  // The root table still holds k underneath, so Undefine is enough to bring it back.
  Define("ThTp"_fc, k->sig, ToWord(other));
  EXPECT_EQ(SpineLookup(k->sig), other);
  Undefine("ThTp"_fc, k->sig);
  EXPECT_EQ(SpineLookup(k->sig), k);
}

TEST_F(TaskTest, ExitOrExecToAnUnknownTaskIsRefused) {
  // Outside any task and inside one: reported, answered -1, nothing unwinds.
  static ModuleData* rec;
  rec = NewOf(gRecorder);
  // Each refused call answers -1, hence the sum of -2. Two calls in each of two runs make the 4
  // reports counted below.
  auto refusals = [](const intptr_t*) -> intptr_t {
    return Thread()->TaskExit("Nope"_fc, 3) + Thread()->TaskExec("Nope"_fc, rec, "Note"_fc, "exec");
  };
  DebugExpect quiet;
  EXPECT_EQ(refusals(nullptr), -2);
  EXPECT_EQ(Thread()->TaskCall(0, refusals), -2);
  EXPECT_EQ(quiet.Count(), 4);
  EXPECT_TRUE(gOrder.empty());
  rec->send("Dspo"_fc);
}

TEST_F(TaskTest, ExecRunsHandlerInTargetTask) {
  static ModuleData* rec;
  rec = NewOf(gRecorder);
  intptr_t r = Thread()->TaskCall("Outr"_fc, [](const intptr_t*) -> intptr_t {
    Thread()->TaskCall(0, [](const intptr_t*) -> intptr_t {
      return Thread()->TaskExec("Outr"_fc, rec, "Note"_fc, "exec");
    });
    gOrder.emplace_back("not reached");
    return 1;
  });
  // TaskExec ends the inner task and runs the handler in 'Outr', whose call then returns the
  // handler's result. recNote returns nothing, which counts as 0, and the 1 of the abandoned body
  // is not seen.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"exec"}));
  rec->send("Dspo"_fc);
}

}  // namespace
