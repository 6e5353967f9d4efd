// Several threads at once make and dispose objects, send, post, broadcast, run
// tasks with deferred messages and poll their queues; every message meant to
// run runs once, and none reaches an object after its disposal.
#include <atomic>
#include <utility>

#include "kernel_fixture.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 150;
constexpr intptr_t kPool = "StPl"_fc;

ClassData* gStress;
std::atomic<long> gRan{0};
std::atomic<int> gDone{0};
ModuleData* gMail[kWorkers];   // each worker's own object, without a monitor
ModuleData* gGuard[kWorkers];  // each worker's object with a monitor of its own: runs on the caller

ModuleData* make(intptr_t source) { return FromWord<ModuleData*>(gStress->send("NwMF"_fc, source)); }

void stNote(ModuleData*) { ++gRan; }

// Inside the receiver's monitor: a nested send, then a poll of the queue.
void stNest(ModuleData*, ModuleData* inner) {
  inner->send("Note"_fc);
  Thread()->MsgPoll(0);
}

// A task of short-lived objects under three monitor rules: two notes run, the
// deferred and queued messages of the objects disposed meanwhile do not.
intptr_t churn(const intptr_t*) {
  TThread* t = Thread();
  ModuleData* shared = NewOf(gStress);
  ModuleData* own = make(kSrcOwnMonitor);
  ModuleData* plain = make(kSrcNoMonitor);
  t->TaskSched(0, shared, "Note"_fc);
  t->TaskSched(0, own, "Note"_fc);
  t->TaskSched(0, plain, "Note"_fc);
  own->send("Nest"_fc, plain);
  own->send("Dspo"_fc);
  plain->post("Note"_fc);
  plain->send("Dspo"_fc);
  t->TaskSched(0, shared, "Dspo"_fc);
  return 0;
}
void stChurn(ModuleData*) { Thread()->TaskCall(0, churn); }

// Disposes an object another thread has deferred messages for.
void stKill(ModuleData*, ModuleData* victim) { victim->send("Dspo"_fc); }

// Leaves task 'StEx' from inside a handler; its deferred note runs on the way.
void stLeave(ModuleData* self) {
  Thread()->TaskSched("StEx"_fc, self, "Note"_fc);
  Thread()->TaskExit("StEx"_fc, 7);
}

void round(int me, int i) {
  TThread* t = Thread();
  ModuleData* next = gMail[(me + 1) % kWorkers];
  stChurn(nullptr);
  next->send("Chrn"_fc);                              // runs on the neighbour
  gMail[(me + 2) % kWorkers]->post("Note"_fc);
  ModuleData* local = make(kSrcNoMonitor);
  gGuard[(me + 3) % kWorkers]->send("Nest"_fc, local);  // runs here, in another thread's monitor
  local->send("Dspo"_fc);

  // A deferred note to an object the neighbour disposes before the task ends.
  t->TaskCall(0, [](const intptr_t* w) -> intptr_t {
    ModuleData* victim = make(kSrcOwnMonitor);
    Thread()->TaskSched(0, victim, "Note"_fc);
    FromWord<ModuleData*>(w[0])->send("Kill"_fc, victim);
    return 0;
  }, next);

  ModuleData* leaver = make(kSrcOwnMonitor);
  intptr_t code = t->TaskCall("StEx"_fc, [](const intptr_t* w) -> intptr_t {
    return FromWord<ModuleData*>(w[0])->send("Leav"_fc);
  }, leaver);
  EXPECT_EQ(code, 7);
  leaver->send("Dspo"_fc);

  if (i % 8 == 0) TransBlock(kPool, "Note"_fc);
  t->MsgPoll(0);
}

void stGo(ModuleData*, intptr_t me) {
  for (int i = 0; i < kRounds; ++i) round(static_cast<int>(me), i);
  ++gDone;
}

void stQuit(ModuleData* self, intptr_t me) {
  gGuard[me]->send("Dspo"_fc);
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, 1);
}

intptr_t stWorker(const intptr_t* w) {
  gMail[w[0]] = make(kSrcNoMonitor);
  gGuard[w[0]] = make(kSrcOwnMonitor);
  gMail[w[0]]->send("poAd"_fc, kPool);
  ReleaseFork(1);
  return Thread()->MsgLoop("LopT"_fc);
}

TEST_F(KernelTest, ThreadsMakingDisposingSendingAndRunningTasksAtOnce) {
  if (!gStress) {
    gStress = Subclass(Root());
    const std::pair<uint32_t, Handler> methods[] = {
        {"Note"_fc, Hnd<stNote>}, {"Nest"_fc, Hnd<stNest>}, {"Chrn"_fc, Hnd<stChurn>}, {"Kill"_fc, Hnd<stKill>},
        {"Leav"_fc, Hnd<stLeave>}, {"Go  "_fc, Hnd<stGo>}, {"Quit"_fc, Hnd<stQuit>}};
    for (const auto& [sel, h] : methods) ModDefine(gStress, sel, h);
  }
  gRan = 0;
  gDone = 0;
  int base = thdCountThreads();
  const TString name(u"Stress worker");
  for (intptr_t i = 0; i < kWorkers; ++i) ASSERT_EQ(Fork(kThUtility, &name, stWorker, i), 1);
  for (intptr_t i = 0; i < kWorkers; ++i) gMail[i]->post("Go  "_fc, i);
  ASSERT_TRUE(ServeUntil([] { return gDone == kWorkers; }, 100000));
  // Every post of the rounds was queued before its worker finished: all run
  // before the quit that follows them.
  for (intptr_t i = 0; i < kWorkers; ++i) gMail[i]->post("Quit"_fc, i);
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() == base; }, 100000));

  // Per round: two notes of its own churn, two of the neighbour's, one post,
  // one nested send, one note of the left task; a broadcast every eighth round.
  long broadcasts = (kRounds + 7) / 8;
  EXPECT_EQ(gRan, kWorkers * (7L * kRounds + broadcasts * kWorkers));
}

}  // namespace
