// The clipboard and global blocks: headless round trips and errors, and on X11
// (an Xvfb of the fixture's own) the CLIPBOARD selection shared with xclip.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/winui_test.h"
#include "windows/winuser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the clipboard and global memory calls, first headless and then on a private Xvfb
// server where xclip is the other client. Tests build expected bytes with the small encoders,
// place them through Put and read them back through Get, each of which opens and closes the
// clipboard itself. Loss of ownership is seen through one shared event that the owner window's
// procedure sets. The X11 fixture must have its display running before it starts the owner window,
// and it undoes its processes, environment and limit afterwards.
constexpr UINT kRecords = 0x300;

HANDLE gDestroyed = nullptr;  // set when an owner window gets WM_DESTROYCLIPBOARD

LRESULT OwnerProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DESTROYCLIPBOARD) SetEvent(gDestroyed);
  return DefWindowProc(h, msg, w, l);
}

// The block is exactly as long as the bytes, terminator included if the caller added one. It
// belongs to the caller until SetClipboardData accepts it. Empty input skips the copy, since
// data() may then be null.
HGLOBAL BlockOf(const Bytes& b) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, b.size());
  if (!h) return nullptr;
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  GlobalUnlock(h);
  return h;
}

// Copies the whole block, so the result outlives the clipboard being closed. A null handle and a
// block that can't be locked both give an empty vector; callers that must tell failure from
// emptiness look at the error as well.
Bytes BytesOf(HANDLE h) {
  Bytes out;
  if (!h) return out;
  auto* p = static_cast<const uint8_t*>(GlobalLock(h));
  if (p) out.assign(p, p + GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

Bytes Units(const std::u16string& s) {  // with the terminator
  // Low byte first, so U+20AC becomes AC 20 and "one" takes 8 bytes with its terminator.
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.insert(b.end(), {0, 0});
  return b;
}

Bytes Ansi(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Least significant byte first: 0xCA58D43E is appended as 3E D4 58 CA.
void Le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// A records block built by hand: magic, total, then (signature, length, data).
Bytes Records(uint32_t magic, std::vector<std::pair<uint32_t, Bytes>> recs, int totalDelta = 0,
              int lastLenDelta = 0) {
  Bytes body;
  for (size_t i = 0; i < recs.size(); ++i) {
    Le32(&body, recs[i].first);
    // A record's length counts its own 8-byte header, so 3 data bytes give 11.
    uint32_t len = uint32_t(recs[i].second.size() + 8);
    // Only the number written for the last record is bent; its data and the block's total stay as
    // they were. With 4 data bytes the length is 12, so a delta of 1 claims 13 and a delta of -6
    // claims 6, less than the header itself.
    if (i + 1 == recs.size()) len = uint32_t(int(len) + lastLenDelta);
    Le32(&body, len);
    body.insert(body.end(), recs[i].second.begin(), recs[i].second.end());
  }
  Bytes b;
  Le32(&b, magic);
  // The total covers the 8 bytes of magic and total too. One record with 4 data bytes makes a body
  // of 12 and a total of 20, or 21 with a delta of 1.
  Le32(&b, uint32_t(int(body.size() + 8) + totalDelta));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Emptying comes before setting because it is EmptyClipboard that makes the opener's window the
// owner and tells the former one. A null owner leaves the clipboard without an owner window.
void Put(UINT format, const Bytes& b, HWND owner = nullptr) {
  ASSERT_TRUE(OpenClipboard(owner));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL h = BlockOf(b);
  ASSERT_TRUE(h);
  ASSERT_EQ(SetClipboardData(format, h), h);
  ASSERT_TRUE(CloseClipboard());
}

Bytes Get(UINT format, DWORD* err = nullptr) {
  Bytes out;
  EXPECT_TRUE(OpenClipboard(nullptr));
  // Clears any earlier error, so that what err receives comes from GetClipboardData.
  SetLastError(0);
  HANDLE h = GetClipboardData(format);
  // Read at once, before the copying and closing below can change the last error.
  if (err) *err = h ? 0 : GetLastError();
  // The handle stays the clipboard's, so its bytes are copied out while the clipboard is still
  // open.
  out = BytesOf(h);
  EXPECT_TRUE(CloseClipboard());
  return out;
}

class ClipboardTest : public WinTest {};

TEST_F(ClipboardTest, GlobalBlocksLockSizeAndFree) {
  HGLOBAL h = GlobalAlloc(GHND, 10);
  ASSERT_TRUE(h);
  EXPECT_EQ(GlobalSize(h), 10u);
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  ASSERT_TRUE(p);
  EXPECT_EQ(p[9], 0);  // zeroed
  // A second lock gives the same address and raises the count to two, which is why the first
  // unlock below still reports the block as locked.
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_TRUE(GlobalUnlock(h));
  // A non-zero error is planted so that the 0 read below proves the unlock cleared it. False with
  // error 0 means the count reached zero; false with 158 means there was no lock to remove.
  SetLastError(5);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), 0u);  // the last lock counted off
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), 158u);
  // GlobalFree answers null on success and gives the handle back on failure, as the second free of
  // the same handle shows.
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_EQ(GlobalFree(h), h);
  // A handle of another kind is not a block.
  HANDLE ev = CreateEvent(1, 0);
  EXPECT_EQ(GlobalLock(ev), nullptr);
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(ev);
}

TEST_F(ClipboardTest, EachFormatRoundTrips) {
  struct Case {
    const char* name;
    UINT put;
    Bytes data;
    UINT get;
    Bytes want;
  };
  // Each character tests a different conversion: U+00E9 keeps its value in 1252, U+20AC moves to
  // 0x80, and U+0416 has no place there and becomes '?'.
  const std::u16string wide = u"caf\u00e9 \u20ac \u0416\r\nline";
  const Case cases[] = {
      {"ansi", CF_TEXT, Ansi("caf\xe9 \x80\r\nx"), CF_TEXT, Ansi("caf\xe9 \x80\r\nx")},
      {"unicode", CF_UNICODETEXT, Units(wide), CF_UNICODETEXT, Units(wide)},
      {"records", kRecords, Records(0xCA58D43E, {{0x43555458, {1, 2, 3}}, {0x41424344, {9}}}),
       kRecords, Records(0xCA58D43E, {{0x43555458, {1, 2, 3}}, {0x41424344, {9}}})},
      // The other text form is made on demand: 1252 both ways, '?' for what it lacks.
      {"ansi from unicode", CF_UNICODETEXT, Units(wide), CF_TEXT, Ansi("caf\xe9 \x80 ?\r\nline")},
      {"unicode from ansi", CF_TEXT, Ansi("\x80\xe9"), CF_UNICODETEXT, Units(u"\u20ac\u00e9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.put, c.data);
    EXPECT_TRUE(IsClipboardFormatAvailable(c.get));
    EXPECT_EQ(Get(c.get), c.want);
  }
  EXPECT_FALSE(IsClipboardFormatAvailable(kRecords + 1));
  DWORD err = 0;
  EXPECT_TRUE(Get(kRecords + 1, &err).empty());
  EXPECT_EQ(err, 1168u);
}

TEST_F(ClipboardTest, MadeTextFormIsReplacedWhenTheOtherIsPutAgain) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(SetClipboardData(CF_UNICODETEXT, BlockOf(Units(u"one"))));
  EXPECT_EQ(BytesOf(GetClipboardData(CF_TEXT)), Ansi("one"));
  // Set again without emptying in between. The CF_TEXT made from "one" must not survive this, or
  // the next read would return stale text.
  ASSERT_TRUE(SetClipboardData(CF_UNICODETEXT, BlockOf(Units(u"two"))));
  EXPECT_EQ(BytesOf(GetClipboardData(CF_TEXT)), Ansi("two"));
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, CallsNeedTheClipboardOpenedByTheCaller) {
  // The refused call below takes no ownership, so this same block can be put on the clipboard
  // later in the test.
  HGLOBAL h = BlockOf(Ansi("x"));
  SetLastError(0);
  EXPECT_EQ(SetClipboardData(CF_TEXT, h), nullptr);
  EXPECT_EQ(GetLastError(), 1418u);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(GetLastError(), 1418u);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), 1418u);
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), 1418u);

  ASSERT_TRUE(OpenClipboard(nullptr));
  // Another thread can neither open nor close it.
  DWORD code = 0;
  // The thread reports through its exit code, one bit per check: 1 for opening, 2 for closing, 3
  // if both went wrong.
  HANDLE t = Spawn([] {
    unsigned r = 0;
    if (OpenClipboard(nullptr) || GetLastError() != 5) r |= 1;
    if (CloseClipboard() || GetLastError() != 1418) r |= 2;
    return r;
  });
  ASSERT_TRUE(Finish(t, &code));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(SetClipboardData(CF_TEXT, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  // Success returns the same handle and passes ownership, so the GlobalFree that follows must be
  // refused and return the handle.
  ASSERT_EQ(SetClipboardData(CF_TEXT, h), h);
  // The clipboard owns the block now.
  EXPECT_EQ(GlobalFree(h), h);
  EXPECT_EQ(GetLastError(), 5u);
  HANDLE ev = CreateEvent(1, 0);
  EXPECT_EQ(SetClipboardData(CF_TEXT, ev), nullptr);
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(ev);
  ASSERT_TRUE(CloseClipboard());
}

// The owner window lives on a thread of its own, so a sent WM_DESTROYCLIPBOARD
// is served while the test waits.
struct Owner {
  ::Pump pump;
  ::testing::AssertionResult Start() {
    // Made before the window exists, because OwnerProc signals it. Later starts reuse the event,
    // and the reset drops a signal left by an earlier test.
    if (!gDestroyed) gDestroyed = CreateEvent(0, 0);
    ResetEvent(gDestroyed);
    if (!EnsureClass(u"ClipOwner", OwnerProc))
      return ::testing::AssertionFailure() << "class not registered";
    return pump.Start(u"ClipOwner");
  }
};

TEST_F(ClipboardTest, EmptyingTellsTheFormerOwner) {
  Owner owner;
  ASSERT_TRUE(owner.Start());
  Put(CF_TEXT, Ansi("mine"), owner.pump.hwnd);
  EXPECT_EQ(GetClipboardOwner(), owner.pump.hwnd);
  // This Put found no earlier owner window to tell, so nothing may be signalled yet.
  EXPECT_EQ(WaitForSingleObject(gDestroyed, 0), WAIT_TIMEOUT);
  Put(CF_TEXT, Ansi("theirs"));  // emptied by a window-less opener
  EXPECT_EQ(WaitForSingleObject(gDestroyed, 0), WAIT_OBJECT_0);  // sent, so already handled
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_EQ(Get(CF_TEXT), Ansi("theirs"));
  ASSERT_TRUE(owner.pump.Stop());
}

// ---- X11: the CLIPBOARD selection shared with xclip ---------------------------------

pid_t SpawnTool(const std::vector<std::string>& args, int outFd = -1) {
  // The pointers refer into args, which outlives the spawn call; the list must end with a null.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to outFd when one is given and is dropped otherwise.
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error code directly. Callers get -1 on failure, and otherwise a child
  // they must reap.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class ClipboardX11Test : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/deps.sh installs it)";
    if (!OnPath("xclip")) GTEST_SKIP() << "xclip is not installed (tools/deps.sh installs it)";
    // Drops any display already open, so that the next use can pick up the environment set below.
    WinTestDisplayClose();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Only the read end is closed on exec. Xvfb must inherit the write end under the very number
    // passed to -displayfd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    xvfb_ = SpawnTool({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                   "-screen", "0", "640x480x24"});
    // With our copy closed, the read below sees end of file if Xvfb dies, instead of waiting for a
    // writer that is ourselves.
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    // Collects digits up to the newline: "99\n" gives DISPLAY ":99". The poll timeout applies to
    // each byte.
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, int(kWait) * 2), 1) << "Xvfb told no display";
      char c;
      ASSERT_EQ(read(fds[0], &c, 1), 1) << "Xvfb ended before telling its display";
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("KESTRUM_DISPLAY", "x11", 1);
    ASSERT_TRUE(WinTestDisplayIsX11());
    ASSERT_TRUE(owner_.Start());
    // mkdtemp writes the final name into this array, so it can't be a literal. dir_ is set only on
    // success, and TearDown removes nothing while it is empty.
    char tmpl[] = "/tmp/kestrum-clip-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }

  // Runs after a skipped or half-finished SetUp too, hence the guard on each resource. Clients go
  // first and Xvfb last, so the display is closed while its server still runs.
  void TearDown() override {
    if (xclip_ > 0) {
      kill(xclip_, SIGTERM);
      waitpid(xclip_, nullptr, 0);
    }
    if (owner_.pump.thread) {
      EXPECT_TRUE(owner_.pump.Stop());
    }
    WinTestDisplayClose();
    unsetenv("KESTRUM_DISPLAY");
    // Undoes the lower limit that the huge text test sets, setting it to 16 MiB.
    WinTestSetClipboardLimit(16u << 20);
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    WinTest::TearDown();
  }

  // What `xclip -o` reads from the selection under target.
  std::string XclipOut(const std::string& target) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = SpawnTool({"xclip", "-o", "-selection", "clipboard", "-t", target}, fds[1]);
    // Without this the read loop would never end, as our own write end would keep the pipe open.
    // This thread blocks in that loop, so the selection has to be served from another one.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waited for only after the output is drained; xclip could otherwise block on a full pipe and
    // never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip -o failed";
    return out;
  }

  // Another client takes the selection, offering bytes under target: we owned
  // it, so the owner window is told.
  void XclipTakes(const std::string& target, const std::string& bytes) {
    Put(CF_TEXT, Ansi("ours"), owner_.pump.hwnd);
    // Forgets anything signalled by the Put above, so the wait below can only be met by xclip's
    // takeover.
    ResetEvent(gDestroyed);
    std::string file = dir_ + "/offer";
    {
      // The enclosing braces close the stream, so all bytes are in the file before xclip reads it.
      std::ofstream f(file, std::ios::binary);
      f.write(bytes.data(), std::streamsize(bytes.size()));
      ASSERT_TRUE(f.good());
    }
    // -quiet keeps xclip in the foreground, so this pid is the process holding the selection and
    // killing it ends the offer.
    xclip_ = SpawnTool({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file});
    ASSERT_GT(xclip_, 0);
    ASSERT_EQ(WaitForSingleObject(gDestroyed, kWait), WAIT_OBJECT_0)
        << "no WM_DESTROYCLIPBOARD when xclip took the selection";
    EXPECT_EQ(GetClipboardOwner(), nullptr);
  }

  // -1 means no process; TearDown signals only positive ids.
  pid_t xvfb_ = -1, xclip_ = -1;
  Owner owner_;
  std::string dir_;
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(ClipboardX11Test, CopiedTextIsReadByXclip) {
  // Outgoing text is UTF-8 with CRLF turned into LF and no terminator; the paste test checks the
  // reverse.
  Put(CF_UNICODETEXT, Units(u"h\u00e9llo \u20ac\r\nline 2"), owner_.pump.hwnd);
  EXPECT_EQ(XclipOut("UTF8_STRING"), "h\xc3\xa9llo \xe2\x82\xac\nline 2");
  EXPECT_EQ(XclipOut("TEXT"), "h\xc3\xa9llo \xe2\x82\xac\nline 2");
  std::string targets = XclipOut("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  // ANSI text goes out the same way.
  Put(CF_TEXT, Ansi("caf\xe9"), owner_.pump.hwnd);
  EXPECT_EQ(XclipOut("UTF8_STRING"), "caf\xc3\xa9");
}

TEST_F(ClipboardX11Test, RecordsGoOutUnderTheirOwnTarget) {
  // The zero byte inside the data shows that the block travels by length, not as a string.
  Bytes block = Records(0xCA58D43E, {{0x43555458, {1, 0, 2}}});
  Put(kRecords, block, owner_.pump.hwnd);
  EXPECT_EQ(XclipOut("application/x-kestrum-records"), Str(block));
  std::string targets = XclipOut("TARGETS");
  EXPECT_NE(targets.find("application/x-kestrum-records"), std::string::npos) << targets;
}

TEST_F(ClipboardX11Test, TextFromXclipIsPasted) {
  XclipTakes("UTF8_STRING", "pasted \xc3\xa9\xe2\x82\xac\nnext");
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(kRecords));
  EXPECT_EQ(Get(CF_UNICODETEXT), Units(u"pasted \u00e9\u20ac\r\nnext"));
  EXPECT_EQ(Get(CF_TEXT), Ansi("pasted \xe9\x80\r\nnext"));
}

TEST_F(ClipboardX11Test, RecordsFromAnotherClientAreCheckedBeforeUse) {
  const Bytes data{1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes block;
    bool taken;
  };
  const Case cases[] = {
      {"well formed", Records(0xCA58D43E, {{0x43555458, data}, {0x41424344, {}}}), true},
      {"wrong magic", Records(0xCA58D43F, {{0x43555458, data}}), false},
      {"total beyond its size", Records(0xCA58D43E, {{0x43555458, data}}, 1), false},
      {"record past its end", Records(0xCA58D43E, {{0x43555458, data}}, 0, 1), false},
      {"record shorter than its header", Records(0xCA58D43E, {{0x43555458, data}}, 0, -6),
       false},
      {"shorter than a header", Bytes{0x3E, 0xD4, 0x58, 0xCA}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XclipTakes("application/x-kestrum-records", Str(c.block));
    DWORD err = 0;
    Bytes got = Get(kRecords, &err);
    if (c.taken) {
      EXPECT_EQ(got, c.block);
    } else {
      // A rejected block fails with 13, unlike a format that isn't there at all, which gives 1168
      // in the round trip test.
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(err, 13u);
    }
    kill(xclip_, SIGTERM);
    waitpid(xclip_, nullptr, 0);
    // The child is already reaped, so TearDown must not signal its id again.
    xclip_ = -1;
  }
}

TEST_F(ClipboardX11Test, HugeTextIsTakenOnlyUpToTheLimit) {
  const size_t kLimit = 1u << 20;
  WinTestSetClipboardLimit(kLimit);
  std::string huge(100u << 20, 'a');
  // Marks every thousandth byte, so the checks below can tell that the kept part is the start and
  // in order: unit 1000 sits at byte 2000.
  for (size_t i = 0; i < huge.size(); i += 1000) huge[i] = 'b';
  XclipTakes("UTF8_STRING", huge);
  // clear() alone keeps the capacity; the shrink asks for the 100 MiB back before the paste.
  huge.clear();
  huge.shrink_to_fit();
  Bytes got = Get(CF_UNICODETEXT);
  // Fatal, because size() - 1 would wrap on an empty result.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.size(), kLimit * 2 + 2);  // one unit per byte taken, and the terminator
  EXPECT_EQ(got[got.size() - 1], 0);
  EXPECT_EQ(got[got.size() - 2], 0);
  EXPECT_EQ(got[0], 'b');
  EXPECT_EQ(got[2], 'a');
  EXPECT_EQ(got[2000], 'b');
}

}  // namespace
