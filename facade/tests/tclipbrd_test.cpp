// The clipboard object: records blocks against hand-built fixtures, appended text, the
// text forms of systems other than NT, store references kept by ClipRef, and on a
// private X server the references dropped when xclip takes the clipboard.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>

#include "almo/tests/store_fixture.h"
#include "facade/tclipbrd.h"
#include "spine/threads.h"
#include "windows/tests/xserver.h"
#include "windows/winui_test.h"

namespace {

// Lays out the magic, a total, then for each record its signature, its length and its data. A
// record's length counts its own 8 header bytes, so 4 data bytes give a length of 12. totalExtra
// and lastLengthExtra falsify the total and the last record's length without adding bytes, which
// is how the malformed cases are made.
Bytes Block(uint32_t magic, const std::vector<std::pair<uint32_t, Bytes>>& records, int totalExtra = 0,
            int lastLengthExtra = 0) {
  Bytes b;
  Add32(b, magic);
  Add32(b, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    Add32(b, records[i].first);
    Add32(b, uint32_t(records[i].second.size() + 8 + (i + 1 == records.size() ? lastLengthExtra : 0)));
    b.insert(b.end(), records[i].second.begin(), records[i].second.end());
  }
  // The total covers the 8-byte header and all the records, so it is known only here and
  // overwrites the zero at offset 4, low byte first. One record with 4 data bytes gives 8 + 12 =
  // 20.
  const uint32_t total = uint32_t(b.size() + totalExtra);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(total >> (8 * i));
  return b;
}

// The clipboard's raw bytes of a format; empty when absent.
Bytes Raw(UINT format) {
  Bytes out;
  if (!OpenClipboard(nullptr)) return out;
  if (HANDLE h = GetClipboardData(format)) {
    auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    // The length comes from the memory block, not from a terminator, so comparisons with the
    // result also catch stray trailing bytes.
    if (p) out.assign(p, p + GlobalSize(h));
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}
// Replaces the whole clipboard content, so no other format survives the call. After a successful
// SetClipboardData the system owns the handle, which is why it is not freed here.
void PutRaw(UINT format, const Bytes& b) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, b.size());
  std::memcpy(GlobalLock(h), b.data(), b.size());
  GlobalUnlock(h);
  ASSERT_TRUE(SetClipboardData(format, h));
  ASSERT_TRUE(CloseClipboard());
}
Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) Add16(b, c);
  // The terminator is one 16-bit unit, so a two-character string gives 6 bytes.
  Add16(b, 0);
  return b;
}
Bytes Mem(const TMemory& m) {
  auto* p = static_cast<const uint8_t*>(m.MemPtr());
  return p ? Bytes(p, p + m.GetSize()) : Bytes();
}
void Fill(TMemory* m, const Bytes& b) {
  ASSERT_TRUE(m->SetSize(b.size()));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(m->MemPtr(), b.data(), b.size());
}

const TEnvironment kNot_NT{false, 4};

class ClipboardTest : public KernelTest {
 protected:
  void TearDown() override {
    // The substituted environment is set through a free function and outlasts the test object, so
    // without this reset the next test would still run as a system other than NT.
    ClipSetEnvironment(nullptr);
    KernelTest::TearDown();
  }
};

TEST_F(ClipboardTest, TwoSignaturesMakeOneRecordsBlock) {
  const Bytes first{1, 2, 3}, second{9, 8, 7, 6, 5};
  TMemory a, b;
  Fill(&a, first);
  Fill(&b, second);
  {
    TClipboard clip;
    ASSERT_EQ(clip.Open(1), 0);
    EXPECT_EQ(clip.Open(0), -1) << "a second open of the same object";
    ASSERT_EQ(clip.Put(a, "AAAA"_fc), 0);
    ASSERT_EQ(clip.Put(b, "BBBB"_fc), 0);
    ASSERT_EQ(clip.Close(), 0);
    EXPECT_EQ(clip.Close(), -1);
  }
  // The clipboard is read only after Close, and both Puts must sit in one block in the order they
  // were made: lengths 3 + 8 = 11 and 5 + 8 = 13, total 8 + 11 + 13 = 32.
  EXPECT_EQ(Raw(kClipRecordsFormat), Block(kClipRecordsMagic, {{"AAAA"_fc, first}, {"BBBB"_fc, second}}));

  TClipboard clip;
  ASSERT_EQ(clip.Open(0), 0);
  TMemory got;
  // Asking for the second record first, then the first, shows that a lookup does not depend on
  // where the previous one ended.
  EXPECT_EQ(clip.Get(&got, "BBBB"_fc), 0);
  EXPECT_EQ(Mem(got), second);
  EXPECT_EQ(clip.Get(&got, "AAAA"_fc), 0);
  EXPECT_EQ(Mem(got), first);
  // Gives the target old content, so the size check below proves that a lookup without a match
  // empties it.
  Fill(&got, {1});
  EXPECT_EQ(clip.Get(&got, "ZZZZ"_fc), 0) << "no record of that signature";
  EXPECT_EQ(got.GetSize(), 0u);
  {
    DebugExpect quiet;
    // Zero is no valid signature: both calls fail, and each makes one debug report, hence the
    // count of 2.
    EXPECT_EQ(clip.Get(&got, 0), -1);
    EXPECT_EQ(clip.Put(got, 0), -1);
    EXPECT_EQ(quiet.Count(), 2);
  }
  EXPECT_EQ(clip.Close(), 0);
}

TEST_F(ClipboardTest, MalformedRecordsBlocksAreAbsent) {
  const Bytes data{1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes block;
    int result;  // of Get
    Bytes got;
  };
  // A bad block header makes Get fail with -1, while a good header whose records hold no usable
  // match gives 0 and empty memory. In the fourth field, 4 makes the 20-byte block claim 24; in
  // the last case the extra 1 makes a record claim 13 bytes where 12 remain.
  const Case cases[] = {
      {"well formed", Block(kClipRecordsMagic, {{"XXXX"_fc, {5}}, {"DATA"_fc, data}}), 0, data},
      {"wrong magic", Block(kClipRecordsMagic + 1, {{"DATA"_fc, data}}), -1, {}},
      {"total beyond the block", Block(kClipRecordsMagic, {{"DATA"_fc, data}}, 4), -1, {}},
      {"total below a header", Bytes{0x3E, 0xD4, 0x58, 0xCA, 4, 0, 0, 0}, -1, {}},
      {"shorter than a header", Bytes{0x3E, 0xD4, 0x58, 0xCA}, -1, {}},
      {"record past the total", Block(kClipRecordsMagic, {{"DATA"_fc, data}}, 0, 1), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRaw(kClipRecordsFormat, c.block);
    TClipboard clip;
    ASSERT_EQ(clip.Open(0), 0);
    TMemory got;
    // The leftover byte must be gone after every outcome, failures included.
    Fill(&got, {7});
    EXPECT_EQ(clip.Get(&got, "DATA"_fc), c.result);
    EXPECT_EQ(clip.GetLastErr(), c.result);
    EXPECT_EQ(Mem(got), c.got);
    clip.Close();
  }
  // A zero record length ends the walk before a later match.
  Bytes zero = Block(kClipRecordsMagic, {{"XXXX"_fc, {}}, {"DATA"_fc, data}});
  // Offset 12 is the low byte of the first record's length, after magic, total and signature. That
  // record has no data, so its length was 8 and clearing one byte makes it zero. A walk stepping
  // by that length would never move on.
  zero[12] = 0;
  PutRaw(kClipRecordsFormat, zero);
  TClipboard clip;
  ASSERT_EQ(clip.Open(0), 0);
  TMemory got;
  EXPECT_EQ(clip.Get(&got, "DATA"_fc), 0);
  EXPECT_EQ(got.GetSize(), 0u);
  clip.Close();
}

TEST_F(ClipboardTest, AppendedTextsArePutWithOneTerminator) {
  for (const TEnvironment* env : {static_cast<const TEnvironment*>(nullptr), &kNot_NT}) {
    SCOPED_TRACE(env ? "not NT" : "NT");
    ClipSetEnvironment(env);
    TClipboard clip;
    const TString lines[] = {TString(u"one\n"), TString(u"two\n"), TString(u"three")};
    // With last argument 1 the text is only collected in the object, so this works before the
    // clipboard is open. The Put with a null text below writes out what was collected.
    for (const TString& l : lines) EXPECT_EQ(clip.Put(&l, 1), 0);
    ASSERT_EQ(clip.Open(1), 0);
    EXPECT_EQ(clip.Put(nullptr, 0), 0);
    ASSERT_EQ(clip.Close(), 0);
    // Each newline becomes a carriage return and newline, and only the end gets a terminator: 15
    // characters and one zero unit, 32 bytes.
    const Bytes text = Utf16(u"one\r\ntwo\r\nthree");
    if (!env) {
      EXPECT_EQ(Raw(CF_UNICODETEXT), text);
    } else {
      // Off NT the text goes out twice, as ANSI for other programs and as UTF-16 in a record, so
      // that nothing is lost when this class reads it back.
      const std::string ansi = "one\r\ntwo\r\nthree";
      EXPECT_EQ(Raw(CF_TEXT), Bytes(ansi.c_str(), ansi.c_str() + ansi.size() + 1));
      EXPECT_EQ(Raw(kClipRecordsFormat), Block(kClipRecordsMagic, {{kClipTextSig, text}}));
    }
    ASSERT_EQ(clip.Open(0), 0);
    TString got;
    EXPECT_EQ(clip.Get(&got), 0);
    EXPECT_EQ(got.ToUtf8(), "one\ntwo\nthree");
    clip.Close();
  }
}

TEST_F(ClipboardTest, TextOffNTComesBackFromItsRecordElseFromAnsi) {
  ClipSetEnvironment(&kNot_NT);
  // Windows-1252 has the euro sign but neither omega nor U+4E2D, so getting an equal string back
  // shows that the record was used and not the ANSI text.
  const TString wide(u"\u03c9 \u20ac \u4e2d\nx");
  {
    TClipboard clip;
    ASSERT_EQ(clip.Open(1), 0);
    ASSERT_EQ(clip.Put(&wide, 0), 0);
    TString got;
    EXPECT_EQ(clip.Get(&got), 0);
    EXPECT_EQ(got, wide);
    clip.Close();
  }
  // PutRaw empties the clipboard first, so the record is gone and Get must fall back to CF_TEXT.
  // Byte 0xE9 reads as U+00E9, which is C3 A9 in UTF-8, and the line end shrinks to one newline.
  PutRaw(CF_TEXT, Bytes{'c', 'a', 'f', 0xE9, '\r', '\n', 0});
  TClipboard clip;
  ASSERT_EQ(clip.Open(0), 0);
  TString got;
  EXPECT_EQ(clip.Get(&got), 0);
  EXPECT_EQ(clip.GetLastErr(), 0) << "the failed record lookup is forgotten";
  EXPECT_EQ(got.ToUtf8(), "caf\xc3\xa9\n");
  clip.Close();
}

TEST_F(ClipboardTest, CopiesOwnTheirCollectedText) {
  TString t1(u"kept"), t2(u" more");
  auto* a = new TClipboard;
  ASSERT_EQ(a->Put(&t1, 1), 0);
  TClipboard b(*a);
  // Default construction followed by assignment tests the assignment operator; b above tests the
  // copy constructor.
  TClipboard c;
  c = *a;
  delete a;  // the copies' buffers stay theirs
  ASSERT_EQ(b.Put(&t2, 1), 0);
  ASSERT_EQ(b.Open(1), 0);
  ASSERT_EQ(b.Put(nullptr, 0), 0);
  b.Close();
  EXPECT_EQ(Raw(CF_UNICODETEXT), Utf16(u"kept more"));
  // c is written after b has appended to its text, so a buffer shared by the two would show up
  // here as "kept more".
  ASSERT_EQ(c.Open(1), 0);
  ASSERT_EQ(c.Put(nullptr, 0), 0);
  c.Close();
  EXPECT_EQ(Raw(CF_UNICODETEXT), Utf16(u"kept"));
}

TEST_F(ClipboardTest, NoClipboardWhileAnotherThreadHasItOpen) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  int result = 0;
  std::thread other([&] {
    TClipboard clip;
    result = clip.Open(0);
  });
  // Joining before CloseClipboard keeps the clipboard held during the whole attempt, and also
  // makes it sound to read result afterwards.
  other.join();
  CloseClipboard();
  EXPECT_EQ(result, -1);
}

// ---- ClipRef: references kept in the store ------------------------------------------

// A stand-in main frame: its window tells pool 'PClp' when the clipboard is taken.
LRESULT frameProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DESTROYCLIPBOARD) TransBlock("PClp"_fc, "DtCl"_fc);
  return DefWindowProc(h, m, w, l);
}
HWND gFrameHwnd = nullptr;
intptr_t frameHwnd(ModuleData*) { return ToWord(gFrameHwnd); }

class ClipRefTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_NE(ClipRefClass(), nullptr);
    Create();
    // The class creates the object for this store, and the store must then return that same object
    // for kClipRefSig, since the tests reach it through the store.
    ref = FromWord<ModuleData*>(ClipRefClass()->send("SdNw"_fc, store));
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(store->send("TSGM"_fc, kClipRefSig), ToWord(ref));
  }
  // Undoes the setup in reverse: the name is undefined before its frame is disposed, so it cannot
  // lead to a dead object, and ref goes before the store it belongs to. The null checks let this
  // run after a test that stopped halfway.
  void TearDown() override {
    if (frame) {
      Undefine("TRot"_fc, "AFrm"_fc);
      frame->send("Dspo"_fc);
    }
    if (gFrameHwnd) DestroyWindow(gFrameHwnd);
    gFrameHwnd = nullptr;
    if (ref) ref->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  // A frame object answering 'Ighn' with a window of this thread, defined as 'AFrm'.
  void MakeFrame() {
    // A window class stays registered for the life of the process and a second registration of the
    // name would fail, so it is done once for all tests.
    static bool registered = false;
    if (!registered) {
      WNDCLASS wc{0, frameProc, u"ClipTestFrame"};
      registered = RegisterClass(&wc) != 0;
    }
    gFrameHwnd = CreateWindow(u"ClipTestFrame", u"frame", 0, 0, 0, 10, 10, nullptr, nullptr);
    ASSERT_NE(gFrameHwnd, nullptr);
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(Root());
      ModDefine(cls, "Ighn"_fc, Hnd<frameHwnd>);
    }
    frame = NewOf(cls);
    ASSERT_EQ(Define("TRot"_fc, "AFrm"_fc, ToWord(frame)), 0);
  }
  std::vector<int32_t> Kept() {
    RNList list;
    // The stray entry must vanish, which shows that Get replaces the list's content and does not
    // append to it. The clipboard is not opened for this call.
    list.Add(99);
    TClipboard clip;
    EXPECT_EQ(clip.Get(&list, store), 0);
    std::vector<int32_t> v;
    for (int32_t i = 0; i < list.Count(); ++i) v.push_back(list.Enum(i));
    return v;
  }
  void Keep(const std::vector<int32_t>& refs) {
    RNList list;
    for (int32_t r : refs) list.Add(r);
    TClipboard clip;
    ASSERT_EQ(clip.Open(1), 0);
    const TString text(u"refs");
    ASSERT_EQ(clip.Put(&text, 0), 0);
    ASSERT_EQ(clip.Put(&list, store), 0);
    ASSERT_EQ(clip.Close(), 0);
  }

  ModuleData* ref = nullptr;
  ModuleData* frame = nullptr;
};

TEST_F(ClipRefTest, ReferencesAreKeptInOrderAndReplaced) {
  EXPECT_TRUE(Kept().empty());
  Keep({NewDL(), NewDL(), NewDL()});
  const std::vector<int32_t> first = Kept();
  ASSERT_EQ(first.size(), 3u);
  // The second set is shorter and in another order, so appending, merging or sorting would each
  // fail the comparison.
  Keep({first[2], first[0]});
  EXPECT_EQ(Kept(), (std::vector<int32_t>{first[2], first[0]}));
  ref->send("CRPt"_fc, nullptr);
  EXPECT_TRUE(Kept().empty());
}

TEST_F(ClipRefTest, AStoreWithoutClipRefIsReported) {
  RNList list;
  TClipboard clip;
  DebugExpect quiet;
  EXPECT_EQ(clip.Get(&list, file), 0);
  EXPECT_EQ(quiet.Count(), 1);
}

// Another X client taking the clipboard drops the kept references.
TEST_F(ClipRefTest, XclipTakingTheClipboardDropsTheReferences) {
  if (!xtest::OnPath("Xvfb") || !xtest::OnPath("xclip"))
    GTEST_SKIP() << "Xvfb or xclip is not installed (tools/deps.sh installs both)";
  // Drops the present display connection, so that the next use connects according to the variables
  // set below.
  WinTestDisplayClose();
  xtest::Server server;
  std::string why;
  const std::string display = server.Start(10000, &why);
  ASSERT_FALSE(display.empty()) << why;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("KESTRUM_DISPLAY", "x11", 1);
  pid_t xclip = -1;
  const std::string offer = dir + "/offer";
  {
    ASSERT_TRUE(WinTestDisplayIsX11());
    MakeFrame();
    Keep({NewDL(), NewDL()});
    // WM_DESTROYCLIPBOARD goes to the clipboard's owner, so unless the frame window owns it,
    // frameProc would never hear of the loss.
    EXPECT_EQ(GetClipboardOwner(), gFrameHwnd);
    EXPECT_EQ(Kept().size(), 2u);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip reads it.
    std::ofstream(offer) << "theirs";
    // With -quiet xclip stays in the foreground, so the process started here is the one holding
    // the clipboard and the one to kill later.
    xclip = xtest::SpawnProgram({"xclip", "-quiet", "-selection", "clipboard", "-i", offer}, true, true);
    ASSERT_GT(xclip, 0);
    EXPECT_TRUE(ServeUntil([&] { return Kept().empty(); })) << "the references outlived the clipboard";
    TClipboard clip;
    ASSERT_EQ(clip.Open(0), 0);
    TString got;
    EXPECT_EQ(clip.Get(&got), 0);
    EXPECT_EQ(got.ToUtf8(), "theirs");
    clip.Close();
  }
  if (xclip > 0) {
    kill(xclip, SIGTERM);
    waitpid(xclip, nullptr, 0);
  }
  // The client side disconnects before its server is stopped.
  WinTestDisplayClose();
  unsetenv("KESTRUM_DISPLAY");
  server.Stop();
}

}  // namespace
