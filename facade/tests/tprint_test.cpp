// The print job on a test item of blocks, printed to PDF: pages, headers with page
// numbers, columns, a split block, page ranges, the stop between pages, failures with
// their alert; the 'TPPS' block against a hand-built fixture.
#include <cairo.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "almo/tests/store_fixture.h"
#include "facade/tprint.h"
#include "hostio/errmap.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/tests/xserver.h"
#include "windows/winui_test.h"

namespace {

// ---- The test item: blocks of given heights, drawn as a frame and their number ------------

struct Drawn {
  // Negative for the head block. The tests look for -1, while numbered blocks count from 0.
  int index;
  int page;
  // The graf's origin while the block was drawn, which is the block's page position negated: a
  // column whose left edge is at pixel 96 shows up here as x = -96.
  TPoint origin;
  TRect rect;
};
// Script and record in one. A test fills heights, head, stopAtBlock and failDraw before it prints,
// and the handlers below write the rest. SetUp replaces the whole object, so nothing leaks between
// tests, but two jobs within one test append to the same drawn list.
struct ItemState {
  std::vector<int32_t> heights;
  int32_t head = 0;            // head block height, 0 for none
  // The default matches no block, since numbered blocks start at 0 and the head block is drawn as
  // -1.
  int stopAtBlock = -100;      // the user presses stop while this block prints
  int lastAsked = -1;          // the last block index 'PrBH' was asked for
  int pageOfLastAsk = 0;
  TRect pageSize;
  int failDraw = 0;            // 'PrPR' answers this
  std::vector<Drawn> drawn;
  std::vector<uint32_t> protocol;  // 'PrPI', 'PrDn'
};
ItemState gItem;
// Set by itemDraw and read by progPoll. It is atomic so that drawing and polling need not happen
// on the same thread.
std::atomic<bool> gStopAsked{false};

// Keeps the page size the job gives at 'PrPI', so that a test can check margins, header and scale
// after the job has ended.
intptr_t itemInit(ModuleData*, TPrint* job) {
  gItem.protocol.push_back("PrPI"_fc);
  job->GetPageSize(&gItem.pageSize);
  return 0;
}
intptr_t itemBlockHeight(ModuleData*, TPrint* job, int index, int32_t* height) {
  // A negative index asks for the head block. It is answered before lastAsked is touched, so that
  // field speaks of numbered blocks alone. With head at 0 the answer is false and no head is
  // drawn.
  if (index < 0) {
    *height = gItem.head;
    return gItem.head > 0;
  }
  // Noted before the range check, so the question that runs past the end counts too: with 40
  // blocks, asking for index 40 stores 40 and answers 0. A job that printed everything must have
  // asked for 39 at least, so a smaller value shows that it ended early.
  gItem.lastAsked = index;
  gItem.pageOfLastAsk = job->PageNr();
  // Answer 0 means there is no such block and ends the list. That differs from a height of 0 with
  // answer 1, which is an existing block that gets skipped.
  if (index >= int(gItem.heights.size())) return 0;
  *height = gItem.heights[size_t(index)];
  return 1;
}
intptr_t itemDraw(ModuleData*, TPrint* job, int index, TRect* rect) {
  TGraf* g = job->Graf();
  // Recorded before the answer is given, so a draw that fails through failDraw still leaves its
  // entry.
  gItem.drawn.push_back(Drawn{index, job->PageNr(), g->GetOrigin(), *rect});
  TRect r = *rect;
  // Shrinks the local copy by 2 pixels on each side, which keeps the frame off the block's edges
  // and leaves the job's own rect unchanged.
  r.InflateRect(-2, -2);
  g->FrameRect(r, 1);
  g->TextSetDrawstyle(0, 1);
  // This text ends up in the PDF, where the tests find it again with pdftotext, for instance
  // "Block 0" on the first page.
  const std::u16string n = index < 0 ? u"Head" : u"Block " + TString::FromUtf8(std::to_string(index)).Str();
  g->TextFill(TString(n), TRect(8, 8, rect->right - 8, 40), 0);
  // Only raises the flag. The draw itself succeeds, and the job learns of the stop when it next
  // polls the progress.
  if (index == gItem.stopAtBlock) gStopAsked = true;
  return gItem.failDraw;
}
intptr_t itemDone(ModuleData*, TPrint*) {
  gItem.protocol.push_back("PrDn"_fc);
  return 0;
}

// Built on the first call and reused for the rest of the process. That works because the handlers
// keep their state in gItem and not in the class or the instance.
ClassData* ItemClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "PrPI"_fc, Hnd<itemInit>);
    ModDefine(cls, "PrBH"_fc, Hnd<itemBlockHeight>);
    ModDefine(cls, "PrPR"_fc, Hnd<itemDraw>);
    ModDefine(cls, "PrDn"_fc, Hnd<itemDone>);
  }
  return cls;
}

// ---- A progress of the print kind: records what it is told, stops when asked -------------

std::vector<uint32_t> gProgressHeard;
std::mutex gProgressLock;  // guards gProgressHeard (the print thread writes it)
void heard(uint32_t sel) {
  std::lock_guard<std::mutex> lk(gProgressLock);
  gProgressHeard.push_back(sel);
}
intptr_t progSetup(ModuleData*) { return 0; }
// A handler is not told which selector called it, so the selector is a template argument and each
// message gets a function of its own.
template <uint32_t Sel>
intptr_t progHear(ModuleData*) {
  heard(Sel);
  return 0;
}
// Answers 0 until a draw has asked for the stop, then -1201 on each poll until SetUp clears the
// flag. The stop test expects Print to turn this into kPrintCancelled.
intptr_t progPoll(ModuleData*) {
  heard("PgPl"_fc);
  return gStopAsked ? -1201 : 0;
}
intptr_t progClose(ModuleData* self) {
  heard("PgCl"_fc);
  // Posted and not sent, because the object is still running this handler. Its disposal has to
  // wait until the message is served later.
  self->post("Dspo"_fc);
  return 0;
}
ClassData* ProgressClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "Setu"_fc, Hnd<progSetup>);
    ModDefine(cls, "PgSt"_fc, Hnd<progHear<"PgSt"_fc>>);
    ModDefine(cls, "PgSM"_fc, Hnd<progHear<"PgSM"_fc>>);
    ModDefine(cls, "PgTx"_fc, Hnd<progHear<"PgTx"_fc>>);
    ModDefine(cls, "PgSH"_fc, Hnd<progHear<"PgSH"_fc>>);
    ModDefine(cls, "PgSN"_fc, Hnd<progHear<"PgSN"_fc>>);
    ModDefine(cls, "PgPl"_fc, Hnd<progPoll>);
    ModDefine(cls, "PgCl"_fc, Hnd<progClose>);
  }
  return cls;
}
// Hands out the recording progress for kind 'PrPr'. For another kind *out stays as the caller set
// it.
intptr_t finderFind(ModuleData*, int kind, ClassData** out) {
  if (kind == int("PrPr"_fc)) *out = ProgressClass();
  return 0;
}
// One object joins pool 'PCla' on the first call. SetUp calls this before each test, and the
// static keeps the later calls from adding a second member to the pool.
ModuleData* Finder() {
  static ModuleData* f = nullptr;
  if (!f) {
    ClassData* cls = Subclass(Root());
    ModDefine(cls, "PgFi"_fc, Hnd<finderFind>);
    f = NewOf(cls);
    f->send("poAd"_fc, "PCla"_fc);
  }
  return f;
}

// ---- The host's 'TPPS' block ---------------------------------------------------------------

Bytes gStoredSetup;
bool gHaveSetup = false;
// -1 means that no block is stored. An id other than 'TPPS' gets the same answer, even while a
// setup is held.
int sizeBlock(int id) { return id == int("TPPS"_fc) && gHaveSetup ? int(gStoredSetup.size()) : -1; }
int loadBlock(int id, void* buf, int size) {
  // A buffer smaller than the stored block is refused before anything is copied, so the caller
  // gets the whole block or none of it.
  if (id != int("TPPS"_fc) || !gHaveSetup || size < int(gStoredSetup.size())) return -1;
  std::memcpy(buf, gStoredSetup.data(), gStoredSetup.size());
  return 0;
}
int saveBlock(int id, const void* buf, int size) {
  if (id != int("TPPS"_fc)) return -1;
  // Copies the bytes, so the caller's buffer may go away after the call.
  gStoredSetup.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size);
  gHaveSetup = true;
  return 0;
}

// Builds the block by hand so that the expected bytes do not come from the code under test. The
// 8-byte header, four margins in the order left, top, right, bottom, and two zero words make 8 +
// 16 + 8 = 32 bytes.
Bytes SetupFixture(int32_t l, int32_t t, int32_t r, int32_t b) {
  Bytes f{'.', 'S', 'P', 'P', 0, 1, 0, 1};  // 'PPS.' little-endian, versions 256 and 256
  Add32(f, uint32_t(l));
  Add32(f, uint32_t(t));
  Add32(f, uint32_t(r));
  Add32(f, uint32_t(b));
  Add32(f, 0);
  Add32(f, 0);
  return f;
}

std::vector<std::string> gAlerts;
void alertSink(int, const TString& text) { gAlerts.push_back(text.ToUtf8()); }

// Runs a command line tool and collects its standard output, while its error output is dropped.
// Each argument is put in single quotes for the shell, so an argument must not contain one. The
// answer is true only when the tool ran and exited with 0.
bool RunTool(const std::vector<std::string>& args, std::string* out) {
  std::string cmd;
  for (const std::string& a : args) cmd += "'" + a + "' ";
  FILE* p = popen((cmd + "2>/dev/null").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0;
}

// Gives each test a print folder of its own, an item, a recording progress, a sink for alerts and
// an in-memory home for the 'TPPS' block. The hooks are process-wide, which is why TearDown takes
// each of them out again.
class PrintJobTest : public KernelTest {
 protected:
  static void SetUpTestSuite() { HostTextsInstall(); }
  void SetUp() override {
    KernelTest::SetUp();
    char tmpl[] = "/tmp/kestrum-tprint-XXXXXX";
    // mkdtemp writes the unique name into the array itself, so tmpl must be writable and is copied
    // to root_ only afterwards.
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    // The prints go one level below root_. Files() then lists nothing but what the jobs left,
    // while the page images made for the golden comparison sit beside the folder.
    dir_ = root_ + "/prints";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    WinSetPrintFolder(dir_.c_str());
    WinTestSetPrintAnswer(nullptr);
    HookProgSizeBlock(sizeBlock);
    HookProgLoadBlock(loadBlock);
    HookProgSaveBlock(saveBlock);
    gHaveSetup = false;
    AlertSetSink(alertSink);
    gAlerts.clear();
    Finder();
    gProgressHeard.clear();
    gStopAsked = false;
    gItem = ItemState{};
    item_ = NewOf(ItemClass());
  }
  void TearDown() override {
    // Still set only when the full-folder test ended before its own unmount. This must come before
    // remove_all, since a mount point cannot be removed, and MNT_DETACH works even while a file
    // there is open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    item_->send("Dspo"_fc);
    AlertSetSink(nullptr);
    HookProgSizeBlock(nullptr);
    HookProgLoadBlock(nullptr);
    HookProgSaveBlock(nullptr);
    WinSetPrintFolder(nullptr);
    WinTestSetPrintAnswer(nullptr);
    // With an error_code the clean-up reports a failure through ec and does not throw out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The title becomes the file name, so u"report" gives report.pdf in dir_. The string lives on
  // this stack frame, which is enough because the job has ended when Print returns.
  int Print(TPrint& job, const char16_t* title = u"report", int flags = 0) {
    const TString t(title);
    return job.Print(item_, &t, flags, 0, 0);
  }
  std::set<std::string> Files() {
    std::set<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) s.insert(e.path().filename().string());
    return s;
  }
  // With 8-pixel gaps, three blocks of 250 take 766 pixels of a column that is less than 864 high,
  // and a fourth would need 1024. That makes nine blocks to a page of three columns, enough for
  // several pages. Block 17 cannot fit in one column at all.
  static void FortyBlocks() {
    gItem.heights.assign(40, 250);
    gItem.heights[17] = 1500;  // taller than a column: split
    gItem.heights[30] = 0;     // no height: skipped
  }
  // The %d in the header is filled with the page number, which the tests rely on to tell pages
  // apart in the extracted text.
  static TPrint ThreeColumns() {
    TPrint job;
    job.SetHeader(TString(u"Report - page %d"), 4);
    job.SetColumns(3);
    job.SetBlockDist(TPoint{12, 8});
    return job;
  }
  // True when both tools are on the path, so callers skip on false.
  bool NeedPoppler() { return xtest::OnPath("pdfinfo") && xtest::OnPath("pdftotext"); }
  int Pages(const std::string& pdf) {
    std::string info;
    if (!RunTool({"pdfinfo", pdf}, &info)) return -1;
    const size_t at = info.find("Pages:");
    // Skips the six characters of "Pages:", and atoi passes over the blanks after them. A failed
    // run or a missing line gives -1, which cannot be mistaken for a page count.
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
  }
  std::string PageText(const std::string& pdf, int page) {
    std::string text;
    const std::string p = std::to_string(page);
    // The same number for -f and -l limits the output to one page, and the final "-" sends the
    // text to standard output, where RunTool reads it.
    RunTool({"pdftotext", "-f", p, "-l", p, pdf, "-"}, &text);
    return text;
  }

  std::string root_, dir_;
  bool mounted_ = false;
  ModuleData* item_ = nullptr;
};

TEST_F(PrintJobTest, FortyBlocksInThreeColumnsWithHeadersAndASplitBlock) {
  if (!NeedPoppler()) GTEST_SKIP() << "poppler-utils is not installed (tools/deps.sh installs it)";
  FortyBlocks();
  TPrint job = ThreeColumns();
  ASSERT_EQ(Print(job), 0);
  EXPECT_TRUE(gAlerts.empty());
  // Each message comes once for the whole job, not once per page, and in this order.
  EXPECT_EQ(gItem.protocol, (std::vector<uint32_t>{"PrPI"_fc, "PrDn"_fc}));
  // Letter at 96 dpi is 816 x 1056; one-inch margins are 96 pixels; the header takes its line.
  EXPECT_EQ(gItem.pageSize.right, 816 - 192);
  // The header line takes some height but less than 40 pixels, so the page area lies between 824
  // and 864.
  EXPECT_GT(gItem.pageSize.bottom, 1056 - 192 - 40);
  EXPECT_LT(gItem.pageSize.bottom, 1056 - 192);
  // The page area is 624 wide. Two gaps of 12 leave 600, so each column is 200 wide.
  const int32_t width = (624 - 2 * 12) / 3;
  ASSERT_FALSE(gItem.drawn.empty());
  EXPECT_EQ(gItem.drawn[0].rect, TRect(0, 0, width, 250));

  // Columns: x origins of the three columns; the split block draws twice, the second part
  // at the top of the next column, shifted up by the part printed.
  std::set<int32_t> xs;
  std::vector<Drawn> split;
  int lastPage = 0;
  for (const Drawn& d : gItem.drawn) {
    // Turns the origin back into the column's left edge. With a width of 200 and a gap of 12 the
    // three columns start at 96, 308 and 520.
    xs.insert(-d.origin.x);
    if (d.index == 17) split.push_back(d);
    EXPECT_NE(d.index, 30);
    lastPage = std::max(lastPage, d.page);
  }
  EXPECT_EQ(xs, (std::set<int32_t>{96, 96 + width + 12, 96 + 2 * (width + 12)}));
  // Each part in a column of its own, shifted up by what the parts before it printed.
  ASSERT_GE(split.size(), 2u);
  std::set<std::pair<int, int32_t>> partColumns;
  for (size_t k = 0; k < split.size(); ++k) {
    // A page and an x origin together name one column, so as many distinct pairs as parts means
    // that no two parts share a column.
    partColumns.emplace(split[k].page, split[k].origin.x);
    if (k > 0) {
      // The origin is the negated position of the block's top. Moving a later part up by what is
      // already printed therefore makes origin.y larger.
      EXPECT_GT(split[k].origin.y, split[k - 1].origin.y) << k;
    }
  }
  EXPECT_EQ(partColumns.size(), split.size());

  const std::string pdf = dir_ + "/report.pdf";
  ASSERT_EQ(Files(), std::set<std::string>{"report.pdf"});
  const int pages = Pages(pdf);
  EXPECT_EQ(pages, lastPage);
  EXPECT_GE(pages, 5);
  for (int p = 1; p <= pages; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NE(PageText(pdf, p).find("Report - page " + std::to_string(p)), std::string::npos);
  }
  EXPECT_NE(PageText(pdf, 1).find("Block 0"), std::string::npos);
  EXPECT_NE(PageText(pdf, pages).find("Block 39"), std::string::npos);

  // The first two pages, the split block's start and its rest, against their goldens.
  if (!xtest::OnPath("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed (tools/deps.sh installs it)";
  for (int p = 1; p <= 2; ++p) {
    SCOPED_TRACE(p);
    const std::string n = std::to_string(p), prefix = root_ + "/page" + n;
    std::string ignored;
    // At 24 dpi a Letter page becomes a small image of 204 x 264 pixels. With -singlefile the tool
    // adds no page number to the prefix, so the name opened below is exact.
    ASSERT_TRUE(RunTool({"pdftoppm", "-r", "24", "-f", n, "-l", n, "-singlefile", "-png", pdf, prefix}, &ignored));
    cairo_surface_t* img = cairo_image_surface_create_from_png((prefix + ".png").c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    WinGolden g = WinTestCompareGolden(img, std::string(KESTRUM_GOLDEN_DIR) + "/tprint_page" + n + ".png",
                                       KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
    cairo_surface_destroy(img);
  }
}

TEST_F(PrintJobTest, ARangePrintsOnlyItsPagesAndStopsAsking) {
  if (!NeedPoppler()) GTEST_SKIP() << "poppler-utils is not installed (tools/deps.sh installs it)";
  FortyBlocks();
  WinTestPrintAnswer range;
  range.from = 3;
  range.to = 4;
  WinTestSetPrintAnswer(&range);
  TPrint job = ThreeColumns();
  ASSERT_EQ(Print(job, u"range", kPrintPageNumsChosen), 0);
  const std::string pdf = dir_ + "/range.pdf";
  EXPECT_EQ(Pages(pdf), 2);
  // The PDF holds two pages, but the headers keep the numbers of the full job: its first page is
  // headed 3 and its second 4.
  EXPECT_NE(PageText(pdf, 1).find("Report - page 3"), std::string::npos);
  EXPECT_NE(PageText(pdf, 2).find("Report - page 4"), std::string::npos);
  EXPECT_EQ(PageText(pdf, 1).find("Report - page 1"), std::string::npos);
  // Blocks stop being asked for once page 5 begins.
  EXPECT_EQ(gItem.pageOfLastAsk, 4);
  // The job does draw on page 5 before it ends, although that page is not in the PDF. The block
  // that opened it was asked for while page 4 was still current, which gives the 4 above.
  EXPECT_EQ(gItem.drawn.back().page, 5);
  EXPECT_LT(gItem.lastAsked, 39);
}

TEST_F(PrintJobTest, AHeadBlockTopsEachColumnUntilABlockIsSplit) {
  gItem.head = 40;
  gItem.heights.assign(12, 300);
  gItem.heights[7] = 2000;
  TPrint job = ThreeColumns();
  ASSERT_EQ(Print(job), 0);
  // Column tops (page, x) where the head block was drawn, and where block 7 began.
  std::vector<std::pair<int, int32_t>> heads;
  // 0 stands for not found. That is unambiguous because the first entry is a head or block 0, and
  // the assertion below rules out a block 7 that was never drawn.
  size_t firstSplit = 0;
  for (size_t i = 0; i < gItem.drawn.size(); ++i) {
    const Drawn& d = gItem.drawn[i];
    if (d.index == -1) heads.emplace_back(d.page, d.origin.x);
    if (d.index == 7 && !firstSplit) firstSplit = i;
  }
  ASSERT_GT(firstSplit, 0u);
  // A 40-pixel head and two blocks of 300 fit a column, while a third block would pass 940 pixels.
  // Blocks 0 to 6 therefore need more than three columns.
  ASSERT_GE(heads.size(), 3u);
  for (size_t i = firstSplit; i < gItem.drawn.size(); ++i) EXPECT_NE(gItem.drawn[i].index, -1) << i;
  // Before the split every column began with the head block.
  std::set<std::pair<int, int32_t>> columns;
  // Counts the distinct columns used before block 7. A column that began without the head would
  // make this larger than the number of heads.
  for (size_t i = 0; i < firstSplit; ++i) columns.emplace(gItem.drawn[i].page, gItem.drawn[i].origin.x);
  EXPECT_EQ(columns.size(), heads.size());
}

TEST_F(PrintJobTest, StopInTheProgressBetweenPagesCancelsWithoutAlertOrFile) {
  FortyBlocks();
  // Block 5 lies on the first page, so the stop is asked for while that page is being drawn and is
  // noticed at the next poll.
  gItem.stopAtBlock = 5;
  TPrint job = ThreeColumns();
  EXPECT_EQ(Print(job), kPrintCancelled);
  EXPECT_TRUE(gAlerts.empty());
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(job.UserCanceled());
  // Nothing drawn after the stop but what the page still held.
  EXPECT_LT(gItem.lastAsked, 39);
  // The list may be written by the print thread, so it is read under its lock.
  std::lock_guard<std::mutex> lk(gProgressLock);
  EXPECT_EQ(gProgressHeard.back(), "PgCl"_fc);
  EXPECT_EQ(std::count(gProgressHeard.begin(), gProgressHeard.end(), "PgSH"_fc), 1);
}

TEST_F(PrintJobTest, DialogOutcomes) {
  struct Case {
    const char* name;
    WinTestPrintAnswer answer;
    int result;
    bool alert;
  };
  WinTestPrintAnswer cancel;
  cancel.cancel = true;
  WinTestPrintAnswer broken;
  broken.error = 0x1008;
  // A cancelled dialog stays silent and a failed one raises an alert. In both cases the job ends
  // before the item draws anything and leaves no file.
  const Case cases[] = {
      {"cancelled", cancel, kPrintCancelled, false},
      {"no default printer", broken, hostio::MapWindowsError(0x1008), true},
  };
  gItem.heights.assign(3, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gAlerts.clear();
    WinTestSetPrintAnswer(&c.answer);
    TPrint job;
    EXPECT_EQ(Print(job), c.result);
    EXPECT_EQ(gAlerts.size(), c.alert ? 1u : 0u);
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(gItem.drawn.empty());
  }
}

TEST_F(PrintJobTest, AnItemsFailureEndsTheJobWithTheAlert) {
  gItem.heights.assign(3, 100);
  // Each draw answers this number. It has to come back from Print unchanged and appear in the
  // alert's text.
  gItem.failDraw = -1115;
  TPrint job;
  EXPECT_EQ(Print(job), -1115);
  ASSERT_EQ(gAlerts.size(), 1u);
  EXPECT_NE(gAlerts[0].find("-1115"), std::string::npos) << gAlerts[0];
  EXPECT_TRUE(Files().empty());
}

TEST_F(PrintJobTest, AFullPrintFolderAnswersItsErrorWithTheAlertAndNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A file system of 4 KiB cannot hold the PDF of forty blocks, so the write fails with a real
  // disk-full error inside the job.
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Set as soon as the mount stands, so that TearDown unmounts it if an assertion below ends the
  // test early.
  mounted_ = true;
  FortyBlocks();
  TPrint job = ThreeColumns();
  const int r = Print(job);
  EXPECT_EQ(r, kErrDiskFull);
  ASSERT_EQ(gAlerts.size(), 1u);
  EXPECT_NE(gAlerts[0].find(std::to_string(kErrDiskFull)), std::string::npos) << gAlerts[0];
  EXPECT_FALSE(job.UserCanceled());
  std::set<std::string> left = Files();
  // The message is evaluated only when the check fails, and then the set has a first element to
  // show.
  EXPECT_TRUE(left.empty()) << *left.begin();
  // Without MNT_DETACH the unmount fails while a file is still open there, so this also shows that
  // the job closed its output.
  ASSERT_EQ(umount2(dir_.c_str(), 0), 0);
  mounted_ = false;
}

TEST_F(PrintJobTest, CopiesTakeTheSettingsOnly) {
  TPrint a = ThreeColumns();
  TPrint b(a);
  TPrint c;
  c = a;
  gItem.heights.assign(2, 100);
  EXPECT_EQ(Print(b, u"copy"), 0);
  EXPECT_EQ(Print(c, u"copy"), 0);
  const std::set<std::string> files = Files();
  // Both jobs carry the same title, yet the second does not overwrite the first: copy.pdf is there
  // once, beside a second file under another name.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("copy.pdf"), 1u);
  ASSERT_EQ(gItem.drawn.size(), 4u);
  // The width of 200 shows that the column count and the gap were copied along with the other
  // settings.
  EXPECT_EQ(gItem.drawn[0].rect, TRect(0, 0, (624 - 24) / 3, 100));
}

// ---- The page-setup block -------------------------------------------------------------------

TEST_F(PrintJobTest, PageSetupBlockIsByteExact) {
  TPrintPageSetup s;
  s.margins = TRect(500, 600, 700, 800);
  uint8_t buf[40] = {};
  // One byte less than the block needs is refused. With room for it, Export answers the 32 bytes
  // it wrote and not the size of the buffer.
  EXPECT_EQ(s.Export(buf, 31), kErrStoreRoom);
  ASSERT_EQ(s.Export(buf, 40), 32);
  EXPECT_EQ(Bytes(buf, buf + 32), SetupFixture(500, 600, 700, 800));

  const Bytes fixture = SetupFixture(250, 260, 270, 280);
  TPrintPageSetup r;
  EXPECT_EQ(r.Import(fixture.data(), 31), kErrStoreShort);
  // Both the short block here and the wrong tag below leave the margins untouched. The default of
  // 1000 is one inch, as the unit is a thousandth of an inch.
  EXPECT_EQ(r.margins, TRect(1000, 1000, 1000, 1000));
  Bytes wrongTag = fixture;
  wrongTag[0] = 'X';
  EXPECT_EQ(r.Import(wrongTag.data(), 32), kErrPersistWrongTag);
  EXPECT_EQ(r.Import(fixture.data(), 32), 32);
  EXPECT_EQ(r.margins, TRect(250, 260, 270, 280));

  // Loading: none stored keeps one inch; a short block is refused; a good one is read.
  TPrintPageSetup l;
  EXPECT_EQ(l.Load(), 0);
  EXPECT_EQ(l.margins, TRect(1000, 1000, 1000, 1000));
  // 20 bytes hold the header and three of the four margins, so the block breaks off in the middle
  // of the rectangle.
  gStoredSetup = Bytes(fixture.begin(), fixture.begin() + 20);
  gHaveSetup = true;
  EXPECT_EQ(l.Load(), kErrStoreShort);
  EXPECT_EQ(l.margins, TRect(1000, 1000, 1000, 1000));
  gStoredSetup = fixture;
  EXPECT_EQ(l.Load(), 0);
  EXPECT_EQ(l.margins, TRect(250, 260, 270, 280));
  s.margins = TRect(1, 2, 3, 4);
  EXPECT_EQ(s.Save(), 0);
  EXPECT_EQ(gStoredSetup, SetupFixture(1, 2, 3, 4));
}

TEST_F(PrintJobTest, StoredMarginsAndScaleShapeThePage) {
  // Half-inch margins at 50 %: 96 pixels again; at 100 % they would be 48.
  gStoredSetup = SetupFixture(500, 500, 500, 500);
  gHaveSetup = true;
  gItem.heights.assign(1, 10);
  struct Case {
    int scale;
    int32_t width;
  };
  for (const Case& c : {Case{100, 816 - 96}, Case{50, 816 - 192}}) {
    SCOPED_TRACE(c.scale);
    WinTestPrintAnswer a;
    a.scale = c.scale;
    WinTestSetPrintAnswer(&a);
    TPrint job;
    ASSERT_EQ(Print(job, c.scale == 100 ? u"full" : u"half"), 0);
    EXPECT_EQ(gItem.pageSize.right, c.width);
  }
}

// Last: it leaves the process-wide margins of the page setup set.
TEST_F(PrintJobTest, PageSetupStoresItsMarginsAndTheJobUsesThem) {
  struct Case {
    const char* name;
    WinTestPageSetupAnswer answer;
    int result;
    size_t alerts;
  };
  WinTestPageSetupAnswer cancel;
  cancel.cancel = true;
  WinTestPageSetupAnswer broken;
  broken.error = 0x1008;
  WinTestPageSetupAnswer ok;
  ok.setMargins = true;
  // Four different values, so that two swapped sides would show in the stored block.
  ok.margins = RECT{250, 500, 750, 1000};
  // The OK row has to stay last. gHaveSetup is not reset between the rows, and the loop expects it
  // to be still false after the first two.
  const Case cases[] = {
      {"cancelled", cancel, kPrintCancelled, 0},
      {"failed", broken, hostio::MapError(0x1008, 1, nullptr), 1},
      {"OK", ok, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gAlerts.clear();
    WinTestSetPageSetupAnswer(&c.answer);
    EXPECT_EQ(TPrint::PageSetup(), c.result);
    EXPECT_EQ(gAlerts.size(), c.alerts);
    EXPECT_EQ(gHaveSetup, c.result == 0);
  }
  WinTestSetPageSetupAnswer(nullptr);
  EXPECT_EQ(gStoredSetup, SetupFixture(250, 500, 750, 1000));
  EXPECT_EQ(TPrint::GetMargin(), TRect(250, 500, 750, 1000));
  // The stored block is not read again: the last page setup's margins rule.
  gStoredSetup = SetupFixture(1000, 1000, 1000, 1000);
  gItem.heights.assign(1, 10);
  TPrint job;
  ASSERT_EQ(Print(job), 0);
  // 250 and 750 thousandths of an inch are 24 and 72 pixels at 96 dpi, which leaves 720. The block
  // stored just above would have given 624.
  EXPECT_EQ(gItem.pageSize.right, 816 - 24 - 72);
}

}  // namespace
