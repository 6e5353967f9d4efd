// The volume tracker on its own thread over the stand-in's drive table: media
// inserted, changed and removed, real mounts, updates, ejects and stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/voltrack.h"
#include "hostio/windisk.h"
#include "voltemp.h"
#include "windows/winfiles.h"

using namespace hostio;

namespace {

constexpr uint32_t Code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}
const uint32_t kHash = Code("VXHa"), kAdded = Code("VXAd"), kChanged = Code("VXMd"), kGone = Code("VXDe");
constexpr int kE = 4, kR = 17, kT = 19;
constexpr auto kBound = std::chrono::seconds(20);

int Index(const TWinDisk* vol) { return vol->Root()[0] - u'A'; }

// The plug-in's side: cookies, identity hashes over the record's wire form,
// and the events in order. Used on the test thread only.
struct Watcher {
  struct Event {
    uint32_t code;
    int drive;
    bool operator==(const Event& o) const { return code == o.code && drive == o.drive; }
  };
  std::vector<Event> events;
  int cookies[26] = {};
  bool acceptNew = true;

  static int Callback(void* user, uint32_t code, ...) {
    auto* w = static_cast<Watcher*>(user);
    va_list ap;
    va_start(ap, code);
    const intptr_t a = va_arg(ap, intptr_t), b = va_arg(ap, intptr_t), c = va_arg(ap, intptr_t);
    va_end(ap);
    if (code == kHash) {
      auto* record = reinterpret_cast<const PcFsVolInfo*>(a);
      std::vector<unsigned char> bytes(size_t(record->NetStoreSize()));
      record->NetExport(bytes.data(), int(bytes.size()));
      *reinterpret_cast<uint32_t*>(b) = PCHashBlock(bytes.data(), int(bytes.size()));
    } else if (code == kAdded) {
      const int i = Index(reinterpret_cast<const TWinDisk*>(c));
      if (w->acceptNew) *reinterpret_cast<void**>(a) = &w->cookies[i];
      w->events.push_back({code, i});
    } else if (code == kChanged) {
      const int i = Index(reinterpret_cast<const TWinDisk*>(c));
      EXPECT_EQ(*reinterpret_cast<void**>(a), &w->cookies[i]);
      w->events.push_back({code, i});
    } else if (code == kGone) {
      w->events.push_back({code, int(reinterpret_cast<int*>(a) - w->cookies)});
    }
    return 0;
  }
};

unsigned TrackerThread(void*) {
  WinDiskStartTracking();
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  return 0;
}

class TrackerTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    table_ = base_ + "/mounts";
    cd_ = base_ + "/cd";
    r_ = base_ + "/r";
    ASSERT_EQ(mkdir(cd_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(r_.c_str(), 0755), 0);
    // File systems at E: and R:; T: over a plain folder is a substitution,
    // which the tracker leaves out.
    WriteTable({cd_, r_});
    WinSetMountTable(table_);
    // Fixed sizes, so nothing else on the machine changes a volume's identity.
    Map(u"E:", cd_, DRIVE_CDROM, 1 << 20);
    ASSERT_TRUE(WinSetMedia(u"E:", 0));
  }
  void TearDown() override {
    if (thread_) {
      WinDiskStopTracking();
      // Ended before the next test's set-up changes what the thread reads.
      EXPECT_EQ(WaitForSingleObject(thread_, 60000), WAIT_OBJECT_0);
      CloseHandle(thread_);
    }
    WinSetDeviceIoControl(nullptr);
    WinSetMountTable("");
    VolumeTest::TearDown();
  }
  void Map(const char16_t* root, const std::string& folder, UINT type, uint64_t freeBytes) {
    WinDrive d;
    d.root = root;
    d.folder = folder;
    d.type = type;
    d.totalBytes = 1ull << 32;
    d.freeBytes = freeBytes;
    ASSERT_TRUE(WinMapDrive(d));
  }
  // Replaces the test mount table: file systems at the folders.
  void WriteTable(std::initializer_list<std::string> mounted) {
    std::string text = "proc /proc proc rw 0 0\n";
    for (const std::string& at : mounted) text += "/dev/sr0 " + at + " iso9660 ro 0 0\n";
    std::ofstream(table_ + ".new") << text;
    ASSERT_EQ(rename((table_ + ".new").c_str(), table_.c_str()), 0);
  }
  // Starts the tracking thread and takes up what it found first.
  void Start(uint32_t interval) {
    thread_ = BeginThread(TrackerThread, nullptr, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
    trak_.Poll(Watcher::Callback, &w_);
    WinDiskSetPollInterval(interval);
  }
  // Compares until the event shows (the tracker polls on its own thread).
  ::testing::AssertionResult WaitFor(uint32_t code, int drive) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    const size_t from = w_.events.size();
    while (std::chrono::steady_clock::now() < deadline) {
      trak_.Poll(Watcher::Callback, &w_);
      for (size_t k = from; k < w_.events.size(); ++k)
        if (w_.events[k] == Watcher::Event{code, drive}) return ::testing::AssertionSuccess();
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "no event for drive " << drive;
  }
  static void Update(const char16_t* root) {
    TPCString path(root);
    TWinDisk vol;
    vol.Set(&path);
    WinDiskUpdate(&vol);
  }
  size_t Count(int drive) {
    return size_t(std::count_if(w_.events.begin(), w_.events.end(),
                                [&](const Watcher::Event& e) { return e.drive == drive; }));
  }
  std::string table_, cd_, r_;
  HANDLE thread_ = nullptr;
  Watcher w_;
  TWinDiskTrak trak_;
};

TEST_F(TrackerTest, MediaInsertedChangedAndRemovedAreReported) {
  Start(0);
  EXPECT_TRUE(w_.events.empty());  // the CD-ROM drive is empty

  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  EXPECT_TRUE(WaitFor(kAdded, kE));
  Map(u"E:", cd_, DRIVE_CDROM, 1 << 21);  // free space changed
  EXPECT_TRUE(WaitFor(kChanged, kE));
  // The disc's file system unmounted, then mounted again.
  WriteTable({r_});
  EXPECT_TRUE(WaitFor(kGone, kE));
  WriteTable({cd_, r_});
  EXPECT_TRUE(WaitFor(kAdded, kE));
  ASSERT_TRUE(WinSetMedia(u"E:", 0));
  EXPECT_TRUE(WaitFor(kGone, kE));

  WinDiskStopTracking();
  EXPECT_EQ(WaitForSingleObject(thread_, 0), WAIT_OBJECT_0);  // the tracking thread has ended
}

TEST_F(TrackerTest, AnEmptyRemovableDriveStaysKnown) {
  Map(u"R:", r_, DRIVE_REMOVABLE, 1 << 20);
  Start(0);
  EXPECT_EQ(w_.events, (std::vector<Watcher::Event>{{kAdded, kR}}));
  ASSERT_TRUE(WinSetMedia(u"R:", 0));
  EXPECT_TRUE(WaitFor(kChanged, kR));
  EXPECT_EQ(Count(kR), 2u);  // changed, never gone
}

TEST_F(TrackerTest, AVolumeNotAcceptedIsOfferedAgain) {
  Map(u"R:", r_, DRIVE_REMOVABLE, 1 << 20);
  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  w_.acceptNew = false;
  Start(0);
  EXPECT_EQ(w_.events, (std::vector<Watcher::Event>{{kAdded, kE}, {kAdded, kR}}));
  trak_.Poll(Watcher::Callback, &w_);
  EXPECT_EQ(w_.events.size(), 4u);
  // Known volumes in letter order once the callback accepts them.
  w_.acceptNew = true;
  trak_.Poll(Watcher::Callback, &w_);
  trak_.ResetEnum();
  TWinDisk vol;
  std::vector<std::u16string> roots;
  while (trak_.EnumVol(&vol) == 0) roots.push_back(std::u16string(vol.Root().Data(), size_t(vol.Root().Length())));
  EXPECT_EQ(roots, (std::vector<std::u16string>{u"E:\\", u"R:\\"}));
  EXPECT_EQ(trak_.EnumVol(&vol), -1024);
}

TEST_F(TrackerTest, UpdateShowsAChangeBeforeTheNextPoll) {
  Start(3600 * 1000);  // no full poll during the test
  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  trak_.Poll(Watcher::Callback, &w_);
  EXPECT_EQ(Count(kE), 0u);
  Update(u"E:\\");
  trak_.Poll(Watcher::Callback, &w_);
  EXPECT_EQ(Count(kE), 1u);
  EXPECT_EQ(w_.events.back(), (Watcher::Event{kAdded, kE}));
}

// A device that holds the tracking thread inside its next poll until let go,
// and takes the disc out when asked to eject it (or refuses, stuck).
struct Device {
  std::mutex mu;
  std::condition_variable cv;
  bool holdNext = false, holding = false;  // guarded by mu
  bool stuck = false;                      // guarded by mu
  int ejects = 0;                          // guarded by mu
} gDevice;

BOOL AnswerDevice(HANDLE, DWORD code, void*, DWORD, void*, DWORD, DWORD*) {
  std::unique_lock<std::mutex> l(gDevice.mu);
  if (code == IOCTL_DISK_GET_MEDIA_TYPES && gDevice.holdNext) {
    gDevice.holdNext = false;
    gDevice.holding = true;
    gDevice.cv.notify_all();
    gDevice.cv.wait_for(l, kBound, [] { return !gDevice.holding; });
  }
  if (code == IOCTL_STORAGE_EJECT_MEDIA) {
    ++gDevice.ejects;
    if (gDevice.stuck) {
      SetLastError(ERROR_NOT_READY);
      return 0;
    }
    l.unlock();
    WinSetMedia(u"E:", 0);
  }
  return 1;
}

TEST_F(TrackerTest, EjectIsCarriedOutAtTheNextTick) {
  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  Start(0);
  ASSERT_EQ(Count(kE), 1u);
  WinSetDeviceIoControl(AnswerDevice);
  {
    std::unique_lock<std::mutex> l(gDevice.mu);
    gDevice.holdNext = true;
    ASSERT_TRUE(gDevice.cv.wait_for(l, kBound, [] { return gDevice.holding; }));
  }
  // The tracking thread is inside a poll: no tick can eject yet.
  TWinDisk e, a, share;
  TPCString pe(u"E:\\"), pa(u"A:\\"), ps(u"\\\\srv\\vol\\");
  e.Set(&pe);
  a.Set(&pa);
  share.Set(&ps);
  for (TWinDisk* ignored : {&a, &share}) {
    WinDiskSetEject(ignored);
    EXPECT_EQ(WinDiskCheckEject(ignored), 1);
  }
  WinDiskSetEject(&e);
  EXPECT_EQ(WinDiskCheckEject(&e), 0);
  {
    std::lock_guard<std::mutex> l(gDevice.mu);
    gDevice.holding = false;
    gDevice.cv.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (WinDiskCheckEject(&e) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(WinDiskCheckEject(&e), 1);
  {
    std::lock_guard<std::mutex> l(gDevice.mu);
    EXPECT_EQ(gDevice.ejects, 1);
  }
  EXPECT_TRUE(WaitFor(kGone, kE));  // the drive was examined again: empty
}

// A medium that will not come out: the check reports the failure, not a done eject.
TEST_F(TrackerTest, AFailedEjectIsReported) {
  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  Start(0);
  ASSERT_EQ(Count(kE), 1u);
  WinSetDeviceIoControl(AnswerDevice);
  {
    std::lock_guard<std::mutex> l(gDevice.mu);
    gDevice.stuck = true;
  }
  TWinDisk e;
  TPCString pe(u"E:\\");
  e.Set(&pe);
  WinDiskSetEject(&e);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int done;
  while ((done = WinDiskCheckEject(&e)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_LT(done, 0);
  {
    std::lock_guard<std::mutex> l(gDevice.mu);
    gDevice.stuck = false;
  }
  WinDiskSetEject(&e);  // a new request clears the old failure
  while ((done = WinDiskCheckEject(&e)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(done, 1);
}

// After a stop the comparisons go on over the last poll's records (nothing
// changes until the next start); they never wait for a start to come.
TEST_F(TrackerTest, ComparisonsAfterAStopKeepTheLastPoll) {
  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  Start(0);
  ASSERT_EQ(w_.events, (std::vector<Watcher::Event>{{kAdded, kE}}));
  WinDiskStopTracking();
  ASSERT_TRUE(WinSetMedia(u"E:", 0));  // not seen: nothing polls
  std::promise<void> compared;
  std::thread comparer([&] {
    for (int round = 0; round < 3; ++round) trak_.Poll(Watcher::Callback, &w_);
    trak_.ResetEnum();
    TWinDisk vol;
    EXPECT_EQ(trak_.EnumVol(&vol), 0);
    EXPECT_EQ(Index(&vol), kE);
    compared.set_value();
  });
  const bool returned = compared.get_future().wait_for(kBound) == std::future_status::ready;
  // A new start lets a blocked comparison go, so the test ends either way.
  CloseHandle(thread_);
  thread_ = BeginThread(TrackerThread, nullptr, 0, nullptr);
  ASSERT_NE(thread_, nullptr);
  comparer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(Count(kE), 1u);
  // Tracking again, the medium's removal shows.
  EXPECT_TRUE(WaitFor(kGone, kE));
}

std::atomic<uint64_t> gFrozenMs{0};
uint64_t FrozenClock() { return gFrozenMs.load(); }

TEST_F(TrackerTest, StoppingEndsTheThreadWithoutWaitingForItsTick) {
  Start(0);
  // With the clock stopped no tick ever comes: only being told ends the thread.
  gFrozenMs = GetTickCount();
  WinSetClock(FrozenClock);
  std::promise<void> stopped;
  std::thread stopper([&] {
    WinDiskStopTracking();
    stopped.set_value();
  });
  const bool ended = stopped.get_future().wait_for(kBound) == std::future_status::ready;
  WinSetClock(nullptr);
  WinClockChanged();
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(WaitForSingleObject(thread_, 0), WAIT_OBJECT_0);
}

}  // namespace
