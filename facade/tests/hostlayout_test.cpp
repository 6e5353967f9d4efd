// The host's test layout template built into a window's item tree and laid out again
// when the window is resized.
#include "facade_fixture.h"
#include "rawres.h"

namespace ft {
namespace {

struct HostLayoutTest : FacadeTest {
  void SetUp() override {
    FacadeTest::SetUp();
    HostRawInstall();
  }
  void TearDown() override {
    RMSetRawSource(nullptr);
    FacadeTest::TearDown();
  }
};

TEST_F(HostLayoutTest, TemplateWindowFollowsItsResizeOptions) {
  // The window starts at the template's size.
  TRect first(0, 0, 320, 200);
  root->send("ISRt"_fc, &first);
  TDimenList list;
  const long before = DebugCount();
  list.Load(18590);
  ASSERT_EQ(DebugCount(), before);
  ASSERT_EQ(list.GetCount(), 5);
  ModuleData* work = ItemLoad(gPaneClass, &list, 0, root);
  ModuleData* items[4];
  for (int i = 1; i <= 4; ++i) items[i - 1] = ItemLoad(i == 1 ? cls->plain : cls->bold, &list, i, work);
  EXPECT_EQ(ItemDataOf(items[1])->helpID, 501);
  EXPECT_EQ(ItemDataOf(items[0])->styleNr, 12);
  ASSERT_NE(ItemDataOf(items[0])->tooltip, nullptr);
  EXPECT_EQ(ItemDataOf(items[0])->tooltip->ToUtf8(), "The entries");
  TRect design;
  EXPECT_EQ(work->send("IDRt"_fc, &design), 1);
  EXPECT_EQ(design, TRect(0, 0, 320, 200));

  struct Case {
    TRect rootRect;
    TRect want[5];  // work pane, list, label, Cancel, OK
  } cases[] = {
      {TRect(0, 0, 420, 260),
       {TRect(0, 0, 420, 260), TRect(10, 10, 410, 210), TRect(10, 220, 130, 240), TRect(240, 218, 320, 244),
        TRect(330, 218, 410, 244)}},
      // Smaller than the work pane's minimum: held at 200 x 120.
      {TRect(0, 0, 100, 100),
       {TRect(0, 0, 200, 120), TRect(10, 10, 190, 70), TRect(10, 80, 130, 100), TRect(20, 78, 100, 104),
        TRect(110, 78, 190, 104)}},
      {TRect(0, 0, 320, 200),
       {TRect(0, 0, 320, 200), TRect(10, 10, 310, 150), TRect(10, 160, 130, 180), TRect(140, 158, 220, 184),
        TRect(230, 158, 310, 184)}},
  };
  for (const Case& c : cases) {
    root->send("ISRt"_fc, &c.rootRect);
    EXPECT_EQ(RectOf(work), c.want[0]) << c.rootRect.right;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(RectOf(items[i]), c.want[i + 1]) << c.rootRect.right << " " << i;
  }
}

}  // namespace
}  // namespace ft
