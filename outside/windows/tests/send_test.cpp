// SendMessage across threads: results, no deadlock between senders, ownership.
#include <atomic>

#include "testutil.h"

namespace {

std::atomic<DWORD> gRanOn{0};
HANDLE gEntered[3];
HANDLE gDone[3];
std::atomic<LRESULT> gResult[3];

enum : UINT {
  kDouble = WM_USER + 1,  // answers 2 * wParam
  kAskBack,               // answers SendMessage((HWND)lParam, kDouble, wParam) + 1
  kCrossSend,             // with the other of slots 1 and 2: stores
                          // SendMessage((HWND)lParam, kDouble, wParam) in slot wParam
  kUnwind,                // leaves the procedure by an exception
};

struct Unwound {};

LRESULT SendProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case kDouble:
      gRanOn = GetCurrentThreadId();
      return LRESULT(2 * w);
    case kAskBack:
      return SendMessage(reinterpret_cast<HWND>(l), kDouble, w, 0) + 1;
    case kCrossSend:
      // Both threads are in here, not pumping, before either sends.
      SetEvent(gEntered[w]);
      WaitForSingleObject(gEntered[3 - w], kWait);
      gResult[w] = SendMessage(reinterpret_cast<HWND>(l), kDouble, w, 0);
      SetEvent(gDone[w]);
      return 0;
    case kUnwind:
      throw Unwound();
  }
  return DefWindowProc(h, msg, w, l);
}

class SendTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    ASSERT_TRUE(EnsureClass(u"SendWnd", SendProc));
  }
};

TEST_F(SendTest, CrossThreadSendRunsOnTheOwnerAndAnswers) {
  Pump pump;
  ASSERT_TRUE(pump.Start(u"SendWnd"));
  gRanOn = 0;
  EXPECT_EQ(SendMessage(pump.hwnd, kDouble, 21, 0), 42);
  EXPECT_EQ(gRanOn, pump.id);
  EXPECT_EQ(GetWindowThreadId(pump.hwnd), pump.id);

  // Only the owner may destroy, arm timers on, or dispatch to its window.
  EXPECT_FALSE(DestroyWindow(pump.hwnd));
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_EQ(SetTimer(pump.hwnd, 1, 100, nullptr), 0u);
  EXPECT_EQ(GetLastError(), 5u);
  MSG m{pump.hwnd, kDouble, 1, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessage(&m), 0);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_TRUE(IsWindow(pump.hwnd));
  ASSERT_TRUE(pump.Stop());
}

TEST_F(SendTest, SenderServesMessagesSentBackWhileWaiting) {
  Pump pump;
  ASSERT_TRUE(pump.Start(u"SendWnd"));
  gRanOn = 0;
  DWORD senderId = 0;
  HANDLE sender = Spawn(
      [&pump] {
        HWND mine = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
        // The pump's procedure sends to our window while we wait for it.
        LRESULT r = SendMessage(pump.hwnd, kAskBack, 5, LPARAM(mine));
        DestroyWindow(mine);
        return unsigned(r);
      },
      &senderId);
  DWORD result = 0;
  ASSERT_TRUE(Finish(sender, &result));
  EXPECT_EQ(result, 11u);
  EXPECT_EQ(gRanOn, senderId);
  ASSERT_TRUE(pump.Stop());
}

TEST_F(SendTest, TwoThreadsSendingToEachOtherBothFinish) {
  Pump a, b;
  ASSERT_TRUE(a.Start(u"SendWnd"));
  ASSERT_TRUE(b.Start(u"SendWnd"));
  for (int i = 1; i <= 2; ++i) {
    gEntered[i] = CreateEvent(1, 0);
    gDone[i] = CreateEvent(1, 0);
  }
  PostMessage(a.hwnd, kCrossSend, 1, LPARAM(b.hwnd));
  PostMessage(b.hwnd, kCrossSend, 2, LPARAM(a.hwnd));
  EXPECT_TRUE(Signalled(gDone[1]));
  EXPECT_TRUE(Signalled(gDone[2]));
  EXPECT_EQ(gResult[1], 2);
  EXPECT_EQ(gResult[2], 4);
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(b.Stop());
  for (int i = 1; i <= 2; ++i) {
    CloseHandle(gEntered[i]);
    CloseHandle(gDone[i]);
  }
}

TEST_F(SendTest, PendingSendFailsWhenTheOwnerEnds) {
  // The owner waits without reading its queue until told to end.
  HANDLE ready = CreateEvent(1, 0);
  HANDLE go = CreateEvent(1, 0);
  HWND target = nullptr;
  HANDLE owner = Spawn([&] {
    target = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    SetEvent(ready);
    WaitForSingleObject(go, kWait);
    return 0u;
  });
  ASSERT_TRUE(Signalled(ready));
  ASSERT_NE(target, nullptr);

  // The sender serves messages sent to it only while it waits in SendMessage,
  // so once a probe sent to its window is answered, its own send is queued.
  HANDLE made = CreateEvent(1, 0);
  HWND probeWnd = nullptr;
  HANDLE sender = Spawn([&] {
    probeWnd = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    SetEvent(made);
    LRESULT r = SendMessage(target, kDouble, 1, 0);
    DWORD err = GetLastError();
    DestroyWindow(probeWnd);
    return r == 0 && err == 1400 ? 1u : 0u;
  });
  ASSERT_TRUE(Signalled(made));
  HANDLE prober = Spawn([&] { return unsigned(SendMessage(probeWnd, kDouble, 4, 0)); });
  DWORD probed = 0;
  ASSERT_TRUE(Finish(prober, &probed));
  EXPECT_EQ(probed, 8u);

  SetEvent(go);
  ASSERT_TRUE(Finish(owner));
  EXPECT_FALSE(IsWindow(target));
  DWORD ok = 0;
  ASSERT_TRUE(Finish(sender, &ok));
  EXPECT_EQ(ok, 1u) << "the pending send did not fail with 1400";
  for (HANDLE h : {ready, go, made}) CloseHandle(h);
}

TEST_F(SendTest, SendFailsWhenTheProcedureIsUnwound) {
  // The owner's thread is stopped from inside the procedure: its sender is
  // still answered, with a failure.
  HANDLE ready = CreateEvent(1, 0);
  HWND target = nullptr;
  HANDLE owner = Spawn([&] {
    target = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    SetEvent(ready);
    MSG m;
    try {
      GetMessage(&m, nullptr, 0, 0);
    } catch (Unwound&) {
      return 1u;
    }
    return 0u;
  });
  ASSERT_TRUE(Signalled(ready));
  HANDLE sender = Spawn([&] {
    LRESULT r = SendMessage(target, kUnwind, 0, 0);
    return r == 0 && GetLastError() == 1400 ? 1u : 0u;
  });
  DWORD unwound = 0, failed = 0;
  ASSERT_TRUE(Finish(owner, &unwound));
  EXPECT_EQ(unwound, 1u);
  ASSERT_TRUE(Finish(sender, &failed));
  EXPECT_EQ(failed, 1u) << "the send did not fail with 1400";
  CloseHandle(ready);
}

TEST_F(SendTest, SenderUnwoundWhileItWaitsWithdrawsItsMessage) {
  // A waits on a send to B, which is not pumping; a message A serves
  // meanwhile unwinds it. B must never run (or answer into) the withdrawn send.
  HANDLE ready = CreateEvent(1, 0), go = CreateEvent(1, 0), aReady = CreateEvent(1, 0);
  HWND target = nullptr, aWin = nullptr;
  HANDLE b = Spawn([&] {
    target = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    SetEvent(ready);
    WaitForSingleObject(go, kWait);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    return 0u;
  });
  ASSERT_TRUE(Signalled(ready));
  HANDLE a = Spawn([&] {
    aWin = CreateWindow(u"SendWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    SetEvent(aReady);
    try {
      SendMessage(target, kDouble, 5, 0);
    } catch (Unwound&) {
      return 1u;
    }
    return 0u;
  });
  ASSERT_TRUE(Signalled(aReady));
  gRanOn = 0;
  EXPECT_EQ(SendMessage(aWin, kUnwind, 0, 0), 0);
  DWORD unwound = 0;
  ASSERT_TRUE(Finish(a, &unwound));
  EXPECT_EQ(unwound, 1u);
  SetEvent(go);
  ASSERT_TRUE(Finish(b));
  EXPECT_EQ(gRanOn, 0u) << "the withdrawn send ran";
  for (HANDLE h : {ready, go, aReady}) CloseHandle(h);
}

}  // namespace
