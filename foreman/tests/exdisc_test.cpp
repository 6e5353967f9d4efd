// The discovery object of execution threads: it finds the progress pane once.
#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "foreman/exdisc.h"

using exec_fixture::CurrentMode;
using exec_fixture::Mode;

namespace {

// The pane class: answers 'ExPN' while answering is set; counts the questions.
struct Pane {
  ModuleData* pane = nullptr;
  bool answering = false;
  int asked = 0;
  std::string name;
  intptr_t kind = 0;
};
Pane& P() {
  static Pane p;
  return p;
}
// A class handler, so it gets the class and not an instance. It writes the owner only while
// answering is set and otherwise leaves the caller's pointer alone. It reads the name without a
// null check, so the asker must have one set.
void paneFind(ClassData*, ModuleData** owner, const TString* name, intptr_t kind, intptr_t) {
  ++P().asked;
  P().name = name->ToUtf8();
  P().kind = kind;
  if (P().answering) *owner = P().pane;
}

class ExecDiscTest : public ExecTest {
 protected:
  ClassData* paneCls = nullptr;
  void SetUp() override {
    ExecTest::SetUp();
    // The class is built once and outlives the tests, but it joins the pool 'PExH' in each SetUp
    // and leaves in TearDown, so it answers only during these tests.
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(Root());
      ModDefineClass(cls, "ExPN"_fc, Hnd<paneFind>);
    }
    paneCls = cls;
    paneCls->send("poAd"_fc, "PExH"_fc);
    // The reset must come before the pane is assigned, as it clears that pointer too.
    P() = Pane{};
    P().pane = listener;
  }
  void TearDown() override {
    paneCls->send("poRm"_fc, "PExH"_fc);
    ExecTest::TearDown();
  }
};

TEST_F(ExecDiscTest, FindsThePaneOnceAndAsksAgainUntilOneAnswers) {
  auto* disc = FromWord<ModuleData*>(gExecDiscClass->send("NwHF"_fc, nullptr));
  disc->send("Setu"_fc);
  const TString name(u"Nightly");
  disc->send("exdn"_fc, &name);
  const struct {
    bool answering;
    ModuleData* owner;
    // Rises to 3 while no pane is known; the fourth step stops answering yet still gets the
    // listener at 3 questions, which shows the found pane is remembered.
    int asked;  // questions so far
  } steps[] = {{false, nullptr, 1}, {false, nullptr, 2}, {true, listener, 3}, {false, listener, 3}};
  for (auto s : steps) {
    P().answering = s.answering;
    EXPECT_EQ(FromWord<ModuleData*>(disc->send("StFO"_fc, 264, 0, 0)), s.owner);
    EXPECT_EQ(P().asked, s.asked);
  }
  EXPECT_EQ(P().name, "Nightly");
  EXPECT_EQ(P().kind, 264);
  EXPECT_EQ(disc->send("StCO"_fc), 0);
  disc->send("Dspo"_fc);
}

TEST_F(ExecDiscTest, AForkedRunHasItsOwnDiscoveryObject) {
  // Set before the start, because the run reads the mode on its own thread in 'ExBg'.
  CurrentMode() = Mode::Discovery;
  ASSERT_NE(Start(), nullptr);
  // Waits for the run's disposal, by which time its 'ExBg' has written its journal line.
  ASSERT_TRUE(WaitDisposed(1));
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "discovery"), lines.end());
  ModuleData* e = Local();
  // An execution that is only set up, not run, holds no discovery object.
  EXPECT_EQ(ExecDataOf(e)->discovery, nullptr);
  e->send("Dspo"_fc);
}

}  // namespace
