// Printing to PDF: the dialogs' answers, the printer DC, jobs read back with
// poppler-utils, aborted and killed jobs, unwritable folders and unsafe names.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/wingdi.h"
#include "windows/winsys.h"
#include "windows/winui_test.h"
#include "windows/winuser.h"

namespace {

// Prints through the public dialog, DC and document calls and checks what lands in a private
// folder: file names, page text and rendered pages, or no PDF at all when a job is aborted, killed
// or out of disk. The PrintTest fixture supplies the folder, a printer DC taken from the dialog,
// and PrintJob, which runs StartDoc, the pages and EndDoc and names the call that failed. Jobs are
// judged by listing the folder and by running external PDF tools on the result. Dialog answers and
// the print folder are process-wide settings, so SetUp and TearDown both reset them.
bool OnPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a program to its end, its stdout into *out; true when it succeeded.
bool RunTool(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // These pointers borrow the strings in args, which must stay unchanged until the spawn; the
  // closing null ends the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own copy of the write end, or the read loop below would never see
  // end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  // The output is drained before waitpid. Waiting first could hang, because a tool that fills the
  // pipe blocks until someone reads.
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A "Name:   value" line's value.
std::string Field(std::string text, const std::string& name) {
  // The added newline lets the first line match like the others, and the colon in the search keeps
  // a name from matching a longer one: "Pages" does not find "Page size".
  text = "\n" + text;
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  // The 2 steps over the newline and the colon around the name; the spaces that pad the value are
  // then skipped.
  at = text.find_first_not_of(' ', at + name.size() + 2);
  return text.substr(at, text.find('\n', at) - at);
}

// Returned as a set so that a test can compare the whole folder with the names it expects,
// whatever order readdir gives them in.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Returns true on the first call and false from the second on, so a job is stopped at the end of
// its second page. The counter is static and is not reset, so a second job in the same process
// would be stopped at its first page.
BOOL StopAfterTwo(HDC, int) {
  static int calls = 0;
  return ++calls < 2;
}
// Counts calls over the whole process, so a test sets it to zero before it prints.
int gAbortCalls = 0;
// Lets the job go on as long as it is asked with no error.
BOOL CountCalls(HDC, int error) {
  ++gAbortCalls;
  return error == 0;
}

class PrintTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    char tmpl[] = "/tmp/kestrum-print-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    // The print folder sits one level below root_, so a test can list root_ and see whether a job
    // name escaped from the folder.
    dir_ = root_ + "/prints";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    WinSetPrintFolder(dir_.c_str());
    WinTestSetPrintAnswer(nullptr);
    WinTestSetPageSetupAnswer(nullptr);
  }
  void TearDown() override {
    // Matters when a test stops between mounting and unmounting. The mount must go before the
    // folder is deleted, and MNT_DETACH works even while files in it are still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    WinSetPrintFolder(nullptr);
    WinTestSetPrintAnswer(nullptr);
    WinTestSetPageSetupAnswer(nullptr);
    std::system(("rm -rf '" + root_ + "'").c_str());
    WinTest::TearDown();
  }

  // The printer DC from comdlg32.dll's PrintDlgExW, as the program finds it.
  HDC Dialog() {
    HMODULE lib = LoadLibraryW(u"comdlg32.dll");
    EXPECT_TRUE(lib);
    auto dlg = reinterpret_cast<PrintDlgExWProc>(GetProcAddress(lib, "PrintDlgExW"));
    EXPECT_TRUE(dlg);
    if (!dlg) return nullptr;
    // The dialog structure points at this range, so it has to live until the dialog call returns.
    PRINTPAGERANGE range{1, 65535};
    PRINTDLGEXW pd{};
    pd.lStructSize = sizeof pd;
    pd.Flags = PD_RETURNDC | PD_NOSELECTION | PD_NOCURRENTPAGE;
    pd.nMaxPageRanges = 1;
    pd.lpPageRanges = &range;
    pd.nMinPage = 1;
    pd.nMaxPage = 65535;
    pd.nStartPage = START_PAGE_GENERAL;
    EXPECT_EQ(dlg(&pd), S_OK);
    EXPECT_EQ(pd.dwResultAction, DWORD(PD_RESULT_PRINT));
    // The two memory handles belong to the caller and are of no use here. The DC is handed on, and
    // whoever called Dialog must delete it.
    GlobalFree(pd.hDevMode);
    GlobalFree(pd.hDevNames);
    return pd.hDC;
  }

  // Draws a page: a grey band and its number in large text.
  void DrawPage(HDC dc, int n) {
    HBRUSH grey = CreateSolidBrush(RGB(160, 160, 160));
    // The band moves down 300 units a page, so the pages differ as images too: page 1 has it from
    // 900 to 1200, page 3 from 1500 to 1800. At 600 units to the inch it is half an inch high.
    RECT band{600, 600 + 300 * n, 4500, 900 + 300 * n};
    FillRect(dc, &band, grey);
    DeleteObject(grey);
    LOGFONTW lf{};
    lf.lfHeight = 200;
    HFONT f = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(dc, f);
    SetBkMode(dc, TRANSPARENT);
    // Makes one digit from n, so this holds for pages 1 to 9.
    std::u16string text = u"Page " + std::u16string(1, char16_t(u'0' + n)) + u" of the report";
    ExtTextOutW(dc, 600, 3000, 0, nullptr, text.c_str(), UINT(text.size()), nullptr);
    // The old font goes back first, because a font must not be deleted while it is selected into a
    // DC.
    SelectObject(dc, old);
    DeleteObject(f);
  }

  // A job of pages on dc; the first failing call's name, or "" when all succeeded.
  // With noise, each page also gets many small rectangles: pages too big for a full disk.
  std::string PrintJob(HDC dc, const char16_t* name, int pages, DWORD* err = nullptr,
                       bool noise = false) {
    DOCINFOW di{sizeof(DOCINFOW), name, nullptr, nullptr, 0};
    SetLastError(0);
    // The last error is stored before anything else can change it, and only if the caller asked
    // for it; the comma then yields the name. A failure returns at once without ending the
    // document, so the caller's DeleteDC has to clean up.
    if (StartDocW(dc, &di) <= 0) return (err && (*err = GetLastError()), "StartDoc");
    for (int i = 1; i <= pages; ++i) {
      if (StartPage(dc) <= 0) return (err && (*err = GetLastError()), "StartPage");
      DrawPage(dc, i);
      // Restarting from the same seed makes the noise identical on each page and in each run; the
      // unsigned arithmetic wraps by design.
      uint32_t seed = 12345;
      for (int k = 0; noise && k < 2000; ++k) {
        seed = seed * 1103515245u + 12345u;
        // Left stays below 5000 and top below 6500. With widths of 7 to 19 and heights of 5 to 15,
        // each rectangle lies inside the 5100 by 6600 page.
        RECT r{int(seed % 5000), int((seed >> 8) % 6500), 0, 0};
        r.right = r.left + 7 + int(seed % 13);
        r.bottom = r.top + 5 + int((seed >> 4) % 11);
        FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      }
      if (EndPage(dc) <= 0) return (err && (*err = GetLastError()), "EndPage");
    }
    if (EndDoc(dc) <= 0) return (err && (*err = GetLastError()), "EndDoc");
    return "";
  }

  std::string root_, dir_;
  // True only while a tmpfs covers dir_, which tells TearDown whether there is something to
  // unmount.
  bool mounted_ = false;
};

TEST_F(PrintTest, PrinterDcIs600DpiLetter) {
  HDC dc = Dialog();
  ASSERT_TRUE(dc);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 600);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 600);
  // Letter paper at 600 dots per inch: 8.5 x 600 = 5100 across and 11 x 600 = 6600 down.
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 5100);
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 6600);
  EXPECT_TRUE(DeleteDC(dc));
  // Getting and deleting a DC without starting a document must not create a file.
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(PrintTest, ThreePageJobReadsBackPageByPage) {
  if (!OnPath("pdfinfo") || !OnPath("pdftotext") || !OnPath("pdftoppm"))
    GTEST_SKIP() << "poppler-utils is not installed (tools/deps.sh installs it)";
  HDC dc = Dialog();
  ASSERT_TRUE(dc);
  gAbortCalls = 0;
  ASSERT_EQ(SetAbortProc(dc, CountCalls), 1);
  ASSERT_EQ(PrintJob(dc, u"Weekly report", 3), "");
  EXPECT_EQ(gAbortCalls, 3);  // asked after each page
  EXPECT_TRUE(DeleteDC(dc));
  ASSERT_EQ(Entries(dir_), std::set<std::string>{"Weekly report.pdf"});
  std::string pdf = dir_ + "/Weekly report.pdf";
  std::string info;
  ASSERT_TRUE(RunTool({"pdfinfo", pdf}, &info)) << info;
  EXPECT_EQ(Field(info, "Pages"), "3") << info;
  // The same paper in points, 72 to the inch: 8.5 x 72 = 612 and 11 x 72 = 792.
  EXPECT_EQ(Field(info, "Page size"), "612 x 792 pts (letter)") << info;
  EXPECT_EQ(Field(info, "Title"), "Weekly report") << info;
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    std::string p = std::to_string(page), text;
    // Equal first and last page limit the text to one page, and the final "-" sends it to stdout,
    // where RunTool collects it.
    ASSERT_TRUE(RunTool({"pdftotext", "-f", p, "-l", p, pdf, "-"}, &text));
    EXPECT_NE(text.find("Page " + p + " of the report"), std::string::npos) << text;
    // The other page numbers must be absent, which shows that text does not run over from one page
    // to the next.
    for (int other = 1; other <= 3; ++other) {
      if (other == page) continue;
      EXPECT_EQ(text.find("Page " + std::to_string(other) + " "), std::string::npos);
    }
    std::string prefix = root_ + "/page" + p, ignored;
    // At 24 dots per inch the picture is 204 by 264 pixels. With -singlefile the tool writes
    // exactly prefix.png, with no page number added, which is the name opened below.
    ASSERT_TRUE(RunTool({"pdftoppm", "-r", "24", "-f", p, "-l", p, "-singlefile", "-png", pdf, prefix},
                    &ignored));
    cairo_surface_t* img = cairo_image_surface_create_from_png((prefix + ".png").c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    WinGolden g = WinTestCompareGolden(
        img, std::string(KESTRUM_GOLDEN_DIR) + "/print_page" + p + ".png", KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
    cairo_surface_destroy(img);
  }
}

TEST_F(PrintTest, AbortedJobsLeaveNoPdf) {
  {
    SCOPED_TRACE("the abort procedure stops it between pages");
    HDC dc = Dialog();
    ASSERT_TRUE(dc);
    ASSERT_EQ(SetAbortProc(dc, StopAfterTwo), 1);
    // The first page ends normally; the abort procedure refuses at the second, so the failing call
    // is EndPage and page 3 is never drawn.
    EXPECT_EQ(PrintJob(dc, u"stopped", 3), "EndPage");
    EXPECT_EQ(EndDoc(dc), SP_ERROR);  // the job is over
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(Entries(dir_).empty());
  }
  {
    SCOPED_TRACE("AbortDoc between pages");
    HDC dc = Dialog();
    DOCINFOW di{sizeof(DOCINFOW), u"dropped", nullptr, nullptr, 0};
    ASSERT_GT(StartDocW(dc, &di), 0);
    ASSERT_GT(StartPage(dc), 0);
    DrawPage(dc, 1);
    // Page 1 is complete by now, yet AbortDoc must still leave nothing behind.
    ASSERT_GT(EndPage(dc), 0);
    EXPECT_EQ(AbortDoc(dc), 1);
    EXPECT_TRUE(Entries(dir_).empty());
    EXPECT_TRUE(DeleteDC(dc));
  }
  {
    SCOPED_TRACE("the DC deleted mid-document");
    HDC dc = Dialog();
    DOCINFOW di{sizeof(DOCINFOW), u"deleted", nullptr, nullptr, 0};
    ASSERT_GT(StartDocW(dc, &di), 0);
    // The page is still open when the DC goes away, so DeleteDC alone has to discard both the page
    // and the document.
    ASSERT_GT(StartPage(dc), 0);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(Entries(dir_).empty());
  }
}

TEST_F(PrintTest, KilledJobLeavesNoPdfUnderItsName) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> args{KESTRUM_PRINT_CHILD, dir_, "killed"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copies of the child's ends closed, the read below gets end of file instead
  // of hanging if the child dies early.
  close(in[0]);
  close(out[1]);
  char said[5] = {};
  // The child writes "page" and a newline; four bytes are enough, and the fifth byte of said stays
  // zero to end the string.
  ASSERT_EQ(read(out[0], said, 4), 4) << "the job did not reach its second page";
  EXPECT_STREQ(said, "page");
  // The child has finished page 1, begun page 2 and is waiting on stdin. SIGKILL cannot be caught,
  // so no cleanup code runs in it. Its stdin is closed only after it is dead.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Other leftovers are allowed; only the job's own name must not appear.
  for (const std::string& e : Entries(dir_)) EXPECT_EQ(e.find("killed"), std::string::npos) << e;
}

TEST_F(PrintTest, JobNamesAreMadeSafeInsideTheFolder) {
  struct Case {
    const char16_t* name;
    const char* file;
  };
  // Separators, reserved characters, control characters and leading dots each become one
  // underscore. In the first row "../" gives three and the later slash one more, so "../x/y"
  // becomes "___x_y".
  const Case cases[] = {
      {u"../x/y", "___x_y.pdf"},
      {u"a\\b:c*?\"<>|\td", "a_b_c_______d.pdf"},
      {u"", "Untitled.pdf"},
      {u"..", "__.pdf"},
      {u"Caf\u00e9 list", "Caf\xc3\xa9 list.pdf"},
      {u"Untitled", "Untitled (2).pdf"},  // an earlier print keeps its name
  };
  // One DC serves all the jobs in turn, so this also shows that a DC can start a new document
  // after EndDoc.
  HDC dc = Dialog();
  ASSERT_TRUE(dc);
  std::set<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(PrintJob(dc, c.name, 1), "");
    want.insert(c.file);
    // Comparing the whole folder after each job shows that exactly one file was added and no
    // earlier print was replaced.
    EXPECT_EQ(Entries(dir_), want);
  }
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_EQ(Entries(root_), std::set<std::string>{"prints"});
}

TEST_F(PrintTest, DialogsAnswerFromThePolicy) {
  HMODULE lib = LoadLibraryW(u"comdlg32.dll");
  ASSERT_TRUE(lib);
  auto dlg = reinterpret_cast<PrintDlgExWProc>(GetProcAddress(lib, "PrintDlgExW"));
  ASSERT_TRUE(dlg);
  PRINTPAGERANGE range{1, 65535};
  PRINTDLGEXW pd{};
  pd.lStructSize = sizeof pd;
  pd.Flags = PD_RETURNDC | PD_NOSELECTION;
  pd.nMaxPageRanges = 1;
  pd.lpPageRanges = &range;
  // The wrong size is put into a copy, so that pd stays valid for the calls that follow.
  PRINTDLGEXW bad = pd;
  bad.lStructSize = 12;
  EXPECT_NE(dlg(&bad), S_OK);

  WinTestPrintAnswer cancel;
  cancel.cancel = true;
  WinTestSetPrintAnswer(&cancel);
  // Cancel is not an error for this dialog: the call succeeds, and the result action and the null
  // DC tell the caller.
  EXPECT_EQ(dlg(&pd), S_OK);
  EXPECT_EQ(pd.dwResultAction, DWORD(PD_RESULT_CANCEL));
  EXPECT_EQ(pd.hDC, nullptr);

  WinTestPrintAnswer failing;
  failing.error = PDERR_NODEFAULTPRN;
  WinTestSetPrintAnswer(&failing);
  EXPECT_NE(dlg(&pd), S_OK);
  EXPECT_EQ(CommDlgExtendedError(), DWORD(PDERR_NODEFAULTPRN));

  WinTestPrintAnswer pages;
  pages.from = 2;
  pages.to = 3;
  pages.scale = 80;
  WinTestSetPrintAnswer(&pages);
  ASSERT_EQ(dlg(&pd), S_OK);
  EXPECT_EQ(pd.dwResultAction, DWORD(PD_RESULT_PRINT));
  EXPECT_TRUE(pd.Flags & PD_PAGENUMS);
  EXPECT_EQ(pd.nPageRanges, 1u);
  // The dialog writes its answer through lpPageRanges into the caller's own range.
  EXPECT_EQ(range.nFromPage, 2u);
  EXPECT_EQ(range.nToPage, 3u);
  ASSERT_TRUE(pd.hDC);
  auto* dm = static_cast<DEVMODEW*>(GlobalLock(pd.hDevMode));
  ASSERT_TRUE(dm);
  EXPECT_TRUE(dm->dmFields & DM_SCALE);
  EXPECT_EQ(dm->dmScale, 80);
  GlobalUnlock(pd.hDevMode);
  auto* dn = static_cast<DEVNAMES*>(GlobalLock(pd.hDevNames));
  ASSERT_TRUE(dn);
  // wDeviceOffset counts characters and not bytes, so the pointer is cast to char16_t before the
  // offset is added.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dn) + dn->wDeviceOffset),
            u"Kestrum PDF");
  GlobalUnlock(pd.hDevNames);
  // GlobalFree returns null when it succeeds.
  EXPECT_EQ(GlobalFree(pd.hDevMode), nullptr);
  EXPECT_EQ(GlobalFree(pd.hDevNames), nullptr);
  EXPECT_TRUE(DeleteDC(pd.hDC));

  // The older dialog: cancel is false with no extended error.
  PRINTDLGW old{};
  old.lStructSize = sizeof old;
  old.Flags = PD_RETURNDC;
  WinTestSetPrintAnswer(&cancel);
  EXPECT_FALSE(PrintDlgW(&old));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  WinTestSetPrintAnswer(nullptr);
  ASSERT_TRUE(PrintDlgW(&old));
  EXPECT_FALSE(old.Flags & PD_PAGENUMS);  // all pages
  EXPECT_TRUE(DeleteDC(old.hDC));
  GlobalFree(old.hDevMode);
  GlobalFree(old.hDevNames);

  // Page setup keeps the margins it is given unless the policy sets them.
  PAGESETUPDLGW ps{};
  ps.lStructSize = sizeof ps;
  ps.Flags = 0x326;
  ps.rtMargin = RECT{750, 1000, 750, 1250};
  ASSERT_TRUE(PageSetupDlgW(&ps));
  EXPECT_EQ(ps.rtMargin.left, 750);
  EXPECT_EQ(ps.rtMargin.bottom, 1250);
  // The width of Letter paper in thousandths of an inch, so the margin of 750 is three quarters of
  // an inch.
  EXPECT_EQ(ps.ptPaperSize.x, 8500);
  WinTestPageSetupAnswer set;
  set.setMargins = true;
  set.margins = RECT{500, 600, 700, 800};
  WinTestSetPageSetupAnswer(&set);
  ASSERT_TRUE(PageSetupDlgW(&ps));
  EXPECT_EQ(ps.rtMargin.top, 600);
  WinTestPageSetupAnswer no;
  no.cancel = true;
  WinTestSetPageSetupAnswer(&no);
  EXPECT_FALSE(PageSetupDlgW(&ps));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  GlobalFree(ps.hDevMode);
  GlobalFree(ps.hDevNames);
}

TEST_F(PrintTest, UnwritableFoldersFailTheJob) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    const char* name;
    unsigned long flags;
    const char* options;
    DWORD error;
  };
  // Error 19 is ERROR_WRITE_PROTECT and 112 is ERROR_DISK_FULL.
  const Case cases[] = {
      {"read-only", MS_RDONLY, "size=1m", 19},
      {"full", 0, "size=4k", 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", c.flags, c.options) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    HDC dc = Dialog();
    ASSERT_TRUE(dc);
    DWORD err = 0;
    std::string failed = PrintJob(dc, u"report", 3, &err, true);
    // The job may notice the bad folder when the document is opened or when a page is written, so
    // either call may fail, but the error code must be the exact one.
    EXPECT_TRUE(failed == "StartDoc" || failed == "EndPage") << failed;
    EXPECT_EQ(err, c.error) << failed;
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_EQ(Entries(dir_).count("report.pdf"), 0u);
    // A plain unmount fails while a file on the mount is open, so this also shows that the job
    // closed its files. It must succeed before the next case mounts on the same folder.
    ASSERT_EQ(umount2(dir_.c_str(), 0), 0);
    mounted_ = false;
  }
}

}  // namespace
