// The mouse tracker: a subclass that starts tracking on a click and records the position
// reports, driven by moves sent to it and by real mouse input through its window.
#include <vector>

#include "facade/mstracker.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// One recorded position report. The selector tells which handler ran, and the inside flag is
// copied at that moment because the next move may change it in the tracker's data.
struct Report {
  uint32_t sel;
  TPoint at;
  int32_t inside;
};
// The handlers are plain functions without a fixture pointer, so they share this list with the
// tests. It outlives each test, which is why SetUp clears it.
std::vector<Report>& Reports() {
  static std::vector<Report> r;
  return r;
}
int gStops = 0;      // 'msSP' heard
uint32_t gStartFlags = 0;
int32_t gStartCursor = 0;

// The two report handlers differ only in the selector they record, so a test can tell which
// message the tracker chose to send.
void dialReport(Obj*, TrackData* t, const TPoint* p) { Reports().push_back(Report{"msCB"_fc, *p, t->inside}); }
void dialOther(Obj*, TrackData* t, const TPoint* p) { Reports().push_back(Report{"Dial"_fc, *p, t->inside}); }
void dialStopped(Obj*) { ++gStops; }
// The subclass starts tracking from its click handler, as the plug-ins' dials do.
void dialDown(Obj* self, const TPoint*, uint32_t) { self->send("msSt"_fc, gStartFlags, gStartCursor); }

// The first SetUp creates this class and later tests reuse it, so the handlers are defined on it
// only once.
ClassData* gDial = nullptr;

class TrackerTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gMsTrackerClass, nullptr);
    if (!gDial) {
      gDial = FromWord<ClassData*>(gMsTrackerClass->send("SubC"_fc, NextSig(), 1, 0));
      ModDefine(gDial, "msCB"_fc, Hnd<dialReport>);
      ModDefine(gDial, "Dial"_fc, Hnd<dialOther>);
      ModDefine(gDial, "msSP"_fc, Hnd<dialStopped>);
      ModDefine(gDial, "ICDw"_fc, Hnd<dialDown>);
    }
    Reports().clear();
    gStops = 0;
    gStartFlags = 0;
    gStartCursor = 0;
    // The dial is larger than the 100 by 100 limit the tests set, so a point such as (150, 60) is
    // outside the limit but still over the dial.
    dial = Make(gDial, TRect(0, 0, 300, 200));
    // Pointer moves reach the root pane through the window class.
    OnUI([] { Thread()->CurSetNotify(gWindowClass); });
  }
  // The notify class is withdrawn and the dial disposed before the base fixture is torn down. The
  // dial is disposed unconditionally, so a test that disposes it itself must put another in its
  // place.
  void TearDown() override {
    OnUI([&] {
      Thread()->CurSetNotify(nullptr);
      dial->send("Dspo"_fc);
    });
    FieldTest::TearDown();
  }
  // The pointer leads to the tracker's live data, not to a copy: writing limit or slack through it
  // changes how the next move is treated. Access it inside OnUI.
  TrackData* Data() {
    TrackData* t = nullptr;
    OnUI([&] { t = FromWord<TrackData*>(dial->send("msGP"_fc)); });
    return t;
  }
  // Sends the move straight to the dial, without the window or the root pane, so the point is used
  // as given and no real mouse is needed.
  void Move(TPoint p, int32_t cursorId = -2) {
    OnUI([&] { dial->send("IMMv"_fc, &p, 1, cursorId, 0); });
  }
  // Injected mouse input takes screen coordinates. The dial sits at (0, 0), so the client point
  // given here is also the point the tracker reports.
  POINT Screen(int x, int y) {
    POINT s{x, y};
    ClientToScreen(hwnd, &s);
    return s;
  }
  Obj* dial = nullptr;
};

TEST_F(TrackerTest, ReportsFollowTheLimitSlackGrabAndOffset) {
  struct Case {
    const char* what;
    // A point outside the limit but in the slack is held at the limit's edge and counts as inside:
    // x 150 becomes 100 with slack up to 200. Beyond both, x 250 is reported unchanged with inside
    // 0.
    TRect limit, object, slack;
    TPoint offset;
    // Flag 1 keeps the horizontal grab and flag 2 the vertical one. Grabbed at 15, a rectangle
    // starting at 10 has a grab of 5, so a mouse at 45 gives 40. A mouse at 99 would give 94, but
    // a width of 20 in a limit of 100 allows at most 80.
    uint32_t notify, flags;
    TPoint start, to;
    size_t reports;  // reports after the move (the start reports too when the mouse moved)
    TPoint at;
    int32_t inside;
  } const cases[] = {
      {"point outside, no slack", {0, 0, 100, 100}, {}, {}, {}, 0, 0, {50, 50}, {150, 60}, 2, {150, 60}, 0},
      {"point outside, in the slack", {0, 0, 100, 100}, {}, {0, 0, 200, 100}, {}, 0, 0, {50, 50}, {150, 60}, 2,
       {100, 60}, 1},
      {"point outside limit and slack", {0, 0, 100, 100}, {}, {0, 0, 200, 100}, {}, 0, 0, {50, 50}, {250, 60}, 2,
       {250, 60}, 0},
      {"point inside", {0, 0, 100, 100}, {}, {}, {}, 0, 0, {50, 50}, {70, 20}, 2, {70, 20}, 1},
      {"point with an offset", {0, 0, 100, 100}, {}, {}, {5, 7}, 0, 0, {50, 50}, {70, 20}, 2, {75, 27}, 1},
      {"own notify selector", {0, 0, 100, 100}, {}, {}, {}, "Dial"_fc, 0, {50, 50}, {70, 20}, 2, {70, 20}, 1},
      {"rectangle 20 wide, flags 1: at most 80", {0, 0, 100, 100}, {10, 10, 30, 20}, {}, {}, 0, 1, {15, 15},
       {99, 15}, 2, {80, 15}, 1},
      {"rectangle, flags 1: keeps the grab", {0, 0, 100, 100}, {10, 10, 30, 20}, {}, {}, 0, 1, {15, 15},
       {45, 15}, 2, {40, 15}, 1},
      {"rectangle, flags 3: both grabs", {0, 0, 100, 100}, {10, 10, 30, 20}, {}, {}, 0, 3, {15, 15}, {45, 45}, 2,
       {40, 40}, 1},
      {"rectangle, no flags: the mouse is the corner", {0, 0, 100, 100}, {10, 10, 30, 20}, {}, {}, 0, 0, {15, 15},
       {45, 45}, 2, {45, 45}, 1},
      {"a move to the same place reports nothing", {0, 0, 100, 100}, {}, {}, {}, 0, 0, {50, 50}, {50, 50}, 1,
       {50, 50}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    TrackData* t = Data();
    OnUI([&] {
      t->Reset();
      t->limit = c.limit;
      t->object = c.object;
      t->slack = c.slack;
      t->offset = c.offset;
      t->notify = c.notify;
    });
    // Arriving from one pixel to the left makes the start a new position whatever the case before
    // left behind; a repeated position reports nothing.
    Move(TPoint{c.start.x - 1, c.start.y});
    Move(c.start);
    OnUI([&] { dial->send("msSt"_fc, c.flags, 0); });
    ASSERT_EQ(Reports().size(), 1u);  // the start tracks once
    Move(c.to);
    ASSERT_EQ(Reports().size(), c.reports);
    const Report& r = Reports().back();
    // A zero notify selector falls back to 'msCB'.
    EXPECT_EQ(r.sel, c.notify ? c.notify : "msCB"_fc);
    EXPECT_TRUE(r.at == c.at) << r.at.x << "," << r.at.y;
    EXPECT_EQ(r.inside, c.inside);
    TrackData copy;
    OnUI([&] { copy = *t; });
    // The stored position is the adjusted one that was reported, not the raw mouse position.
    EXPECT_TRUE(copy.curPos == r.at);
    EXPECT_EQ(copy.tracking, 1);
    // Stopping must also give up the root pane's capture, or the next case would begin with the
    // mouse still held.
    OnUI([&] { dial->send("msSp"_fc); });
    OnUI([&] { copy = *t; });
    EXPECT_EQ(copy.tracking, 0);
    EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
  }
}

// Here real input takes the whole path: window, root pane, then the dial, whose click handler
// starts the tracking with the flags of the case.
TEST_F(TrackerTest, ReleaseStopsTrackingOnlyWithFlagBit4) {
  struct Case {
    const char* what;
    uint32_t flags;
    int stops;
    int32_t tracking;  // after the release
  } const cases[] = {
      {"bit 4: 'msSP' and the mouse released", mstStopOnRelease, 1, 0},
      {"without it the subclass stops itself", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gStops = 0;
    gStartFlags = c.flags;
    OnUI([&] {
      TrackData* t = FromWord<TrackData*>(dial->send("msGP"_fc));
      t->Reset();
      t->limit = TRect(0, 0, 100, 100);
    });
    POINT p = Screen(40, 40);
    WinTestMouseMove(p.x - 1, p.y);
    Idle();
    WinTestMouseMove(p.x, p.y);
    Idle();
    WinTestMouseButton(0, true);
    Idle();
    EXPECT_EQ(RootPaneDataOf(root)->capture, dial);
    p = Screen(60, 50);
    WinTestMouseMove(p.x, p.y);
    Idle();
    ASSERT_FALSE(Reports().empty());
    EXPECT_TRUE(Reports().back().at == (TPoint{60, 50}));
    WinTestMouseButton(0, false);
    Idle();
    EXPECT_EQ(gStops, c.stops);
    // Starting from -1, which neither case expects, a value that was never read cannot pass.
    int32_t tracking = -1;
    OnUI([&] { tracking = MsTrackerDataOf(dial)->track.tracking; });
    EXPECT_EQ(tracking, c.tracking);
    EXPECT_EQ(RootPaneDataOf(root)->capture == nullptr, c.tracking == 0);
    // In the second case this is the stop that the subclass owes; in the first, tracking is
    // already over and a further stop must leave the capture empty.
    OnUI([&] { dial->send("msSp"_fc); });
    EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
  }
}

TEST_F(TrackerTest, TheTrackingCursorShowsOnlyWhileTrackingInside) {
  // The cursor passed along with each move as the item's own. The tracking cursor replaces it only
  // if tracking is on, the point is inside the limit and the tracking cursor is not 0.
  constexpr int32_t kItemCursor = 3;
  struct Case {
    const char* what;
    int32_t cursor;
    bool start;
    TPoint to;
    int32_t shown;
  } const cases[] = {
      {"tracking inside with cursor 7", 7, true, {60, 60}, 7},
      {"tracking outside the limit", 7, true, {160, 60}, kItemCursor},
      {"tracking inside without a cursor", 0, true, {60, 60}, kItemCursor},
      {"not tracking", 7, false, {60, 60}, kItemCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnUI([&] {
      TrackData* t = FromWord<TrackData*>(dial->send("msGP"_fc));
      t->Reset();
      t->limit = TRect(0, 0, 100, 100);
    });
    Move(TPoint{20, 20}, kItemCursor);
    Move(TPoint{21, 20}, kItemCursor);
    if (c.start) OnUI([&] { dial->send("msSt"_fc, 0, c.cursor); });
    Move(c.to, kItemCursor);
    int32_t shown = 0;
    OnUI([&] { shown = TCursor::Shown(); });
    EXPECT_EQ(shown, c.shown);
    OnUI([&] { dial->send("msSp"_fc); });
  }
}

TEST_F(TrackerTest, DisposingWhileTrackingGivesTheMouseBack) {
  Move(TPoint{20, 20});
  Move(TPoint{21, 20});
  OnUI([&] { dial->send("msSt"_fc, 0, 0); });
  EXPECT_EQ(RootPaneDataOf(root)->capture, dial);
  OnUI([&] { dial->send("Dspo"_fc); });
  EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
  // TearDown sends 'Dspo' to the dial, so the disposed one needs a live replacement.
  dial = Make(gDial, TRect(0, 0, 300, 200));
}

}  // namespace
}  // namespace ft
