// The print job, its page layout of blocks in columns, and the page setup.
#include "facade/tprint.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "hostio/errmap.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/synch.h"
#include "spine/threads.h"

namespace {

// Prints an item's blocks on a thread of their own while the caller waits. Print hands its
// arguments to PrintThreadProc, and printJob then runs the dialog, progress window, grafs and
// document in a fixed order, each step only if the one before it answered 0. printDo asks the item
// for block heights and printBlock, NextColumn and PageDone place them, sharing column, y,
// remaining and pageNr as the layout position. clipFixup turns that position into the graf's
// origin and clip before the item draws. Whatever the outcome, printJob ends in cleanUp, which
// releases the DCs and the dictionary entry.
#define PRINT_FAIL() ::Debug("facade/tprint", __LINE__)

constexpr unsigned kPrintLog = 262;
constexpr int kTextGroup = 18960;
// The key names the block in the host's store; the tag is stamped into the record's own header and
// checked again by Import.
constexpr uint32_t kSetupKey = "TPPS"_fc;
constexpr uint32_t kSetupTag = "PPS."_fc;
constexpr int32_t kHeaderStyle = 82;
// Stands in for a missing last page; it is also the largest value the 16-bit page fields of
// PRINTDLGW can hold.
constexpr int kMaxPage = 65535;

// Writes the low byte first whatever the processor's order: 1000 (0x3E8) becomes E8 03 00 00.
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not shift
// into the sign of an int, and negative values survive the round trip.
int32_t getLE32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void alert(uint32_t key, int code) {
  TString format(kTextGroup, key);
  const intptr_t words[kMsgWords] = {code};
  Alertf(17, &format, words);
}

// Only the address of name goes into words, so the string has to live until SPrintf has run;
// callers pass members or locals that do.
TString textOf(uint32_t key, const TString* name, intptr_t n = 0) {
  TString s;
  const intptr_t words[kMsgWords] = {ToWord(name), n};
  s.SPrintf(TString(kTextGroup, key), words);
  return s;
}

// The product is taken in 64 bits so that large coordinates do not overflow, and the division
// truncates toward zero. At 6250 per mille, 100 becomes 625.
TRect scaleRect(const TRect& r, int32_t perMille) {
  auto s = [perMille](int32_t v) { return int32_t(int64_t(v) * perMille / 1000); };
  return TRect(s(r.left), s(r.top), s(r.right), s(r.bottom));
}

}  // namespace

TDict TPrint::dict;
std::mutex TPrint::dictLock;
// A negative left alone marks the whole rectangle as unknown; GetMargin tests nothing else.
TRect TPrint::margin{-1, -1, -1, -1};

// ---- The page-setup record ----------------------------------------------------------

int TPrintPageSetup::Export(void* buf, int size) const {
  if (!buf || size < StoreSize) return kErrStoreRoom;
  auto* p = static_cast<uint8_t*>(buf);
  // The header fills bytes 0 to 7, the margins 8 to 23 and the reserved words 24 to 31. Import
  // reads the same offsets, so the two change together.
  _initpersist(p, kSetupTag, 256, 256);
  putLE32(p + 8, uint32_t(margins.left));
  putLE32(p + 12, uint32_t(margins.top));
  putLE32(p + 16, uint32_t(margins.right));
  putLE32(p + 20, uint32_t(margins.bottom));
  putLE32(p + 24, uint32_t(reserved[0]));
  putLE32(p + 28, uint32_t(reserved[1]));
  return StoreSize;
}

int TPrintPageSetup::Import(const void* buf, int size) {
  if (!buf || size < StoreSize) return kErrStoreShort;
  auto* p = static_cast<const uint8_t*>(buf);
  // The header is checked before the first assignment; that order is what leaves the record
  // untouched when a block is refused.
  if (int r = _checkpersist(p, kSetupTag, 256, 256)) return r;
  margins = TRect(getLE32(p + 8), getLE32(p + 12), getLE32(p + 16), getLE32(p + 20));
  reserved[0] = getLE32(p + 24);
  reserved[1] = getLE32(p + 28);
  return StoreSize;
}

// Any nonzero answer from ProgLoadBlock counts as no stored block, so the margins stay as they
// were and the result is 0. Import's positive size is turned into 0 as well.
int TPrintPageSetup::Load() {
  TMemory m;
  if (ProgLoadBlock(int(kSetupKey), &m) != 0) return 0;
  const int r = Import(m.MemPtr(), int(m.GetSize()));
  return r < 0 ? r : 0;
}

int TPrintPageSetup::Save() const {
  uint8_t buf[StoreSize];
  const int r = Export(buf, StoreSize);
  if (r < 0) return r;
  return ProgSaveBlock(int(kSetupKey), buf, StoreSize);
}

// ---- TPrint ---------------------------------------------------------------------------

TPrint::TPrint() = default;

// printJob has normally cleared both through cleanUp already, so this acts just for an object that
// still holds one of them.
TPrint::~TPrint() {
  if (printerDC || progress) cleanUp();
}

// Members outside copySettings take their in-class initial values, so the copy starts without a
// job.
TPrint::TPrint(const TPrint& other) { copySettings(other); }

TPrint& TPrint::operator=(const TPrint& other) {
  if (this != &other) copySettings(other);
  return *this;
}

void TPrint::copySettings(const TPrint& other) {
  header = other.header;
  headerGap = other.headerGap;
  blockDist = other.blockDist;
  columns = other.columns;
}

// PageSetup is what fills margin. Until it has succeeded once, each call loads the stored record
// again, outside the lock, and a failed load yields 1000 on every side.
TRect TPrint::GetMargin() {
  {
    std::lock_guard<std::mutex> lk(dictLock);
    if (margin.left >= 0) return margin;
  }
  TPrintPageSetup s;
  s.Load();
  return s.margins;
}

// Turns thousandths of an inch into screen pixels and undoes the print scale. 1000 at 96 dpi gives
// 1000 * 96 / 10 / 100 = 96 at scale 100, and 192 at scale 50. screenDpi has to be set first,
// which initGraf does.
TRect TPrint::scaledMargin() {
  const TRect m = GetMargin();
  // A scale of 0 would divide by zero in conv, so it counts as 100.
  const int32_t sc = int32_t(scale ? scale : 100);
  auto conv = [sc](int32_t v, int32_t dpi) { return int32_t(int64_t(v) * dpi / 10 / sc); };
  return TRect(conv(m.left, screenDpi.x), conv(m.top, screenDpi.y), conv(m.right, screenDpi.x),
               conv(m.bottom, screenDpi.y));
}

// The cancel test comes first because a stopped job makes later print calls fail with errors of
// their own. An error code of 0 becomes -1, so that a failure is not returned as success.
int TPrint::MapWindowsPrintError(int winErr) const {
  if (userCanceled) return kPrintCancelled;
  if (winErr == 1722) return kPrintRpcFailed;
  if (winErr == 0) return -1;
  return hostio::MapWindowsError(winErr);
}

// Callers pass GetLastError() as the argument, so it is read before the logging here can change
// it.
int TPrint::fail(const char* format, int winErr) {
  DebugLogf(kPrintLog, format, winErr);
  return MapWindowsPrintError(winErr);
}

void TPrint::SetHeader(const TString& format, int32_t gap) {
  header = format;
  headerGap = gap;
  // The header's height decides where the body starts, so a running job needs its origin and clip
  // worked out anew.
  if (printerDC) clipFixup(0);
}

// Takes the title from the window that answers the item's 'igwd'; without an item or window it
// stays empty. Date and title are filled in now, while the result remains a format that
// headerHeight and drawHeader complete with the page number.
void TPrint::SetDefaultHeader(ModuleData* it, int32_t gap) {
  TString title;
  if (it) {
    if (auto* w = FromWord<ModuleData*>(it->send("igwd"_fc))) w->send("WGNa"_fc, &title);
  }
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  const TString date = TString::FromUtf8(day);
  TString format;
  const intptr_t words[kMsgWords] = {ToWord(&date), ToWord(&date), ToWord(&title)};
  format.ParseTemplate(TString(kTextGroup, "PrHd"_fc), words);
  SetHeader(format, gap);
}

// columnWidth divides by columns, so it is kept at 1 or more. column restarts because the old
// index could lie beyond the new count.
void TPrint::SetColumns(int32_t n) {
  columns = n < 1 ? 1 : n;
  column = 0;
}

// x is the gap between columns and y the gap between blocks in a column.
void TPrint::SetBlockDist(TPoint dist) { blockDist = dist; }

// Measures the header as formatted for the current page, so the height can differ from page to
// page. The header's draw style is set for the measuring and the earlier one put back. Without a
// graf or header text the gap alone is still reserved.
int32_t TPrint::headerHeight() {
  if (!graf || header.Length() == 0) return headerGap;
  TString text;
  const intptr_t words[kMsgWords] = {pageNr};
  text.SPrintf(header, words);
  const int32_t style = graf->GetDrawstyle();
  graf->TextSetDrawstyle(kHeaderStyle, 0);
  TPoint size{0, 0};
  const TRect max(-16384, -16384, 16383, 16383);
  graf->TextDimen(text, max, 0, &size);
  graf->TextSetDrawstyle(style, 0);
  return size.y + headerGap;
}

// Converts the printer's pixels to screen pixels, then takes off margins and header. 4800 printer
// pixels at 600 dpi are 768 at 96 dpi, and two margins of 96 leave 576. Sizes that would go below
// zero become 0.
void TPrint::GetPageSize(TRect* out) {
  *out = TRect();
  if (!printerDC || !printerGraf || printerDpi.x <= 0 || printerDpi.y <= 0) return;
  const int32_t w = int32_t(int64_t(GetDeviceCaps(printerDC, HORZRES)) * screenDpi.x / printerDpi.x);
  const int32_t h = int32_t(int64_t(GetDeviceCaps(printerDC, VERTRES)) * screenDpi.y / printerDpi.y);
  const TRect m = scaledMargin();
  out->right = std::max(0, w - m.left - m.right);
  out->bottom = std::max(0, h - headerHeight() - m.top - m.bottom);
}

// Shares out what the gaps leave: 576 wide with two columns and a gap of 24 gives (576 - 24) / 2 =
// 276. Gaps wider than the page give 0.
int32_t TPrint::columnWidth() {
  TRect page;
  GetPageSize(&page);
  const int32_t w = (page.right - (columns - 1) * blockDist.x) / columns;
  return w > 0 ? w : 0;
}

// Moves the origin so that the item can draw every block from (0, 0), and clips to the current
// column. shift is the part of the block already printed: with 300 of 500 rows done, row 300 lands
// at the target's top.
void TPrint::clipFixup(int32_t shift) {
  if (!printerDC || !graf) return;
  TRect page;
  GetPageSize(&page);
  const TRect m = scaledMargin();
  const int32_t cw = columnWidth();
  const int32_t top = m.top + headerHeight();
  TRect target(m.left + column * (cw + blockDist.x), top, 0, top + page.bottom);
  target.right = target.left + cw;
  // A block is in progress, so the clip shrinks to its unprinted part and the blocks around it
  // cannot be painted over. With remaining at 0 the whole column is open.
  if (remaining > 0) {
    target.top = std::max(target.top, top + y);
    target.bottom = std::min(target.bottom, top + y + remaining);
  }
  const int32_t perMille = graf->GetScale();
  const TPoint origin{-target.left, -(target.top - shift)};
  graf->SetOrigin(origin);
  // The clip goes in device units, as the graf offsets it by its origin unscaled.
  TRect device = scaleRect(target, perMille);
  device.Offset(origin.x, origin.y);
  TRgn rgn;
  rgn.DefineRect(device);
  graf->SetClipRgn(&rgn);
}

// PageDone calls this once the page's blocks are drawn and before pageNr moves on, so the number
// shown is that of the page being finished.
void TPrint::drawHeader() {
  if (!graf || header.Length() == 0) return;
  TRect page;
  GetPageSize(&page);
  const TRect m = scaledMargin();
  const int32_t hh = headerHeight();
  TString text;
  const intptr_t words[kMsgWords] = {pageNr};
  text.SPrintf(header, words);
  const TPoint origin{-m.left, -m.top};
  graf->SetOrigin(origin);
  const int32_t pageHeight = page.bottom + hh;
  TRect band(m.left, m.top, m.left + page.right, m.top + std::min(hh, pageHeight));
  TRect device = scaleRect(band, graf->GetScale());
  device.Offset(origin.x, origin.y);
  TRgn rgn;
  rgn.DefineRect(device);
  graf->SetClipRgn(&rgn);
  const int32_t style = graf->GetDrawstyle();
  graf->TextSetDrawstyle(kHeaderStyle, 0);
  graf->TextFill(text, TRect(0, 0, page.right, hh), 0);
  graf->TextSetDrawstyle(style, 1);
  // Gives the origin and clip back to the body, since the header's own were set above.
  clipFixup(0);
}

// Pages outside the chosen range are laid out on the memory graf, so breaks and numbers come out
// the same without reaching the printer. For a range of 3 to 4, pages 1 and 2 go to memoryGraf. A
// fromPage of 0 or less means no range.
void TPrint::setPageNr(int n) {
  pageNr = n;
  const bool inRange = fromPage <= 0 || (fromPage <= n && n <= toPage);
  if (TGraf* next = inRange ? printerGraf : memoryGraf) graf = next;
  if (inRange && !userCanceled && progress) {
    const TString text = textOf("PrAT"_fc, &jobName, n);
    progress->send("PgTx"_fc, &text);
  }
}

// A page on the memory graf has no printer page to start, so it succeeds at once.
int TPrint::startPage() {
  if (!graf || graf != printerGraf) return 0;
  return StartPage(printerDC) > 0 ? 0 : fail("TPrint::StartPage: StartPage failed: %~d", int(GetLastError()));
}

// Makes the same test as startPage, so graf must not change between the two or the pair falls out
// of step.
int TPrint::endPage() {
  if (!graf || graf != printerGraf) return 0;
  return EndPage(printerDC) > 0 ? 0 : fail("TPrint::EndPage: EndPage failed: %~d", int(GetLastError()));
}

int TPrint::startDoc() {
  DOCINFOW di{};
  di.cbSize = sizeof di;
  di.lpszDocName = jobName.GetBuffer();
  if (StartDocW(printerDC, &di) <= 0) return fail("TPrint::StartDoc: StartDoc failed: %~d", int(GetLastError()));
  if (!userCanceled && progress) {
    const TString name(kTextGroup, "PrPS"_fc);
    progress->send("PgSN"_fc, &name);
  }
  return 0;
}

int TPrint::endDoc() {
  return EndDoc(printerDC) > 0 ? 0 : fail("TPrint::EndDoc: EndDoc failed: %~d", int(GetLastError()));
}

// The callback gets nothing but the DC, so the job is found through dict; an unknown DC stops
// printing. The lock covers the lookup alone, not the messages to the progress window. PageDone
// also calls this directly to poll for a cancel.
BOOL TPrint::AbortProc(HDC dc, int error) {
  intptr_t found = 0;
  {
    std::lock_guard<std::mutex> lk(dictLock);
    if (!dict.LookupOwn(ToWord(dc), &found)) return 0;
  }
  auto* job = FromWord<TPrint*>(found);
  // Once the job is marked cancelled the answer is immediate, so the texts below are sent a single
  // time.
  if (job->userCanceled) return 0;
  // Printing goes on without an error and with 'PgPl' answering 0; a job that has no progress
  // window cannot be cancelled from there.
  if (error == 0 && (!job->progress || job->progress->send("PgPl"_fc, 0) == 0)) return 1;
  if (job->progress) {
    const TString name(kTextGroup, "PrCT"_fc);
    job->progress->send("PgSN"_fc, &name);
    const TString text = textOf("PrCn"_fc, &job->jobName);
    job->progress->send("PgTx"_fc, &text);
  }
  job->userCanceled = 1;
  return 0;
}

// Finishes a page and, unless it is the last, starts the next. A next above 0 sets its number,
// else the number rises by one. For the last page the closing endPage is left to printJob.
int TPrint::PageDone(int last, int next) {
  if (!AbortProc(printerDC, 0)) return kPrintCancelled;
  drawHeader();
  if (!last) {
    if (int r = endPage()) return r;
    // This may switch graf, so it sits between the two calls: endPage must see the graf of the old
    // page and startPage that of the new one.
    setPageNr(next > 0 ? next : pageNr + 1);
    if (int r = startPage()) return r;
  }
  y = 0;
  return 0;
}

// With two columns, column 0 moves to 1 on the same page, while column 1 wraps to 0 and ends the
// page. A head block is then repeated at the top.
int TPrint::NextColumn() {
  ++column;
  y = 0;
  if (column >= columns) {
    column = 0;
    if (int r = PageDone(0, 0)) return r;
  }
  clipFixup(0);
  if (headBlockHeight > 0) {
    TRect page;
    GetPageSize(&page);
    // printBlock uses remaining for the head block, so the caller's value is kept aside and put
    // back.
    const int32_t keep = remaining;
    remaining = 0;
    // Cancels the distance printBlock adds first, so the head block starts at 0.
    y = -blockDist.y;
    const int r = printBlock(-1, headBlockHeight, page.bottom);
    remaining = keep;
    return r;
  }
  return 0;
}

// Moves a block that does not fit to the next column if it would fit there whole, else splits it.
// With 900 of area, y at 800 and no head block, a block of 300 moves on, while one of 1000 prints
// 100 here and 900 in the next column.
int TPrint::printBlock(int index, int32_t height, int32_t areaHeight) {
  y += blockDist.y;
  if (y >= areaHeight) {
    if (int r = NextColumn()) return r;
  }
  // The head block takes room in every new column, so it counts against the space a moved block
  // would find.
  if (y + height > areaHeight && height < areaHeight - headBlockHeight) {
    if (int r = NextColumn()) return r;
  }
  remaining = height;
  while (remaining > 0 && !userCanceled) {
    clipFixup(height - remaining);
    // The item gets the full block each time and draws all of it; the origin and clip set by
    // clipFixup select the part that shows.
    TRect rect(0, 0, columnWidth(), height);
    if (int r = int(item->send("PrPR"_fc, this, index, &rect))) return r;
    const int32_t printed = std::min(remaining, areaHeight - y);
    if (printed > 0) {
      remaining -= printed;
      y += printed;
    }
    if (remaining > 0) {
      // The rest continues at the top of the next column; no head block any more.
      headBlockHeight = 0;
      const int32_t keep = remaining;
      if (int r = NextColumn()) return r;
      remaining = keep;
    }
  }
  // Reached after a cancel too; 0 lets clipFixup open the whole column again.
  remaining = 0;
  return 0;
}

int TPrint::printDo(int flags) {
  TRect page;
  GetPageSize(&page);
  // The item draws everything in one 'PrPR' with index 0 and makes any breaks itself through
  // NextColumn and PageDone.
  if (flags & kPrintSingleRequest) {
    column = 0;
    remaining = 0;
    clipFixup(0);
    if (userCanceled) return 0;
    TRect area(0, 0, page.right, page.bottom);
    return int(item->send("PrPR"_fc, this, 0, &area));
  }
  // With no height to fill, printBlock could not reduce remaining and would keep starting pages.
  if (page.bottom <= 0) return 0;
  y = -blockDist.y;
  column = 0;
  remaining = 0;
  headBlockHeight = 0;
  clipFixup(0);
  const intptr_t* a = blockArgs;
  int32_t head = 0;
  // Index -1 asks for the head block; an answer of 0 or no height means there is none.
  if (item->send("PrBH"_fc, this, -1, &head, a[0], a[1], a[2], a[3], a[4], a[5], a[6]) && head > 0) {
    headBlockHeight = head;
    if (int r = printBlock(-1, head, page.bottom)) return r;
  }
  for (int index = 0;; ++index) {
    // A toPage of -1 sets no limit. For a range ending at 4 the loop stops once pageNr is 5, a
    // page on the memory graf that adds no paper.
    if (userCanceled || (toPage >= 0 && pageNr > toPage)) break;
    int32_t h = 0;
    // An answer of 0 ends the list, whereas a height of 0 or less just skips that index.
    if (!item->send("PrBH"_fc, this, index, &h, a[0], a[1], a[2], a[3], a[4], a[5], a[6])) break;
    if (h <= 0) continue;
    if (int r = printBlock(index, h, page.bottom)) return r;
  }
  return PageDone(1, 0);
}

// Runs PrintDlgExW or, on older systems, PrintDlgW, and gathers either one's DC, memory handles,
// flags and range in locals so that one tail can take them over or free them.
int TPrint::printDialog(int flags, int first, int last) {
  // The main frame's window owns the dialog; the frame answers on its own thread.
  HWND ownerHwnd = nullptr;
  if (auto* frame = FromWord<ModuleData*>(Lookup("AFrm"_fc, "TRot"_fc)))
    ownerHwnd = FromWord<HWND>(frame->send("Ighn"_fc));
  const DWORD from = DWORD(first > 0 ? first : 1);
  const DWORD to = DWORD(last > 0 ? last : kMaxPage);
  DWORD dlgFlags = PD_RETURNDC | PD_USEDEVMODECOPIESANDCOLLATE;
  if (!(flags & kPrintHasSelection)) dlgFlags |= PD_NOSELECTION;
  if ((flags & kPrintHasSelection) && (flags & kPrintSelectionChosen)) dlgFlags |= PD_SELECTION;
  if (flags & kPrintNoPageNums) dlgFlags |= PD_NOPAGENUMS;
  else if (flags & kPrintPageNumsChosen) dlgFlags |= PD_PAGENUMS;

  int r = 0;
  HDC dc = nullptr;
  HGLOBAL devMode = nullptr, devNames = nullptr;
  DWORD resultFlags = 0;
  DWORD gotFrom = 0, gotTo = 0;
  const TEnvironment& env = GetEnvironment();
  if (env.windowsNT && env.majorVersion > 4) {
    // Looked up at run time because older versions of comdlg32.dll do not export it.
    HMODULE lib = ULoadLibrary(u"comdlg32.dll");
    auto fn = lib ? reinterpret_cast<PrintDlgExWProc>(UGetProcAddress(lib, "PrintDlgExW")) : nullptr;
    if (!fn) {
      r = -1;
    } else {
      PRINTPAGERANGE range{from, to};
      PRINTDLGEXW pd{};
      pd.lStructSize = sizeof pd;
      pd.hwndOwner = ownerHwnd;
      pd.Flags = dlgFlags | PD_NOCURRENTPAGE;
      pd.nPageRanges = 1;
      pd.nMaxPageRanges = 1;
      pd.lpPageRanges = &range;
      pd.nMinPage = from;
      pd.nMaxPage = to;
      pd.nCopies = 1;
      pd.nStartPage = START_PAGE_GENERAL;
      const HRESULT hr = fn(&pd);
      devMode = pd.hDevMode;
      devNames = pd.hDevNames;
      dc = pd.hDC;
      if (hr != S_OK) {
        DebugLogf(kPrintLog, "TPrint::PrintDialogDo: PrintDlgEx failed: result = %~d, error code = %~d", int(hr),
                  int(CommDlgExtendedError()));
        r = hostio::MapWindowsError(int(uint32_t(hr) & 0xFFFF));
      } else if (pd.dwResultAction != PD_RESULT_PRINT) {
        // PrintDlgExW answers S_OK even when nothing is to be printed, so the result action
        // decides; closing after Apply counts as a cancel too.
        r = kPrintCancelled;
      }
      resultFlags = pd.Flags;
      gotFrom = range.nFromPage;
      gotTo = range.nToPage;
    }
  } else {
    PRINTDLGW pd{};
    pd.lStructSize = sizeof pd;
    pd.hwndOwner = ownerHwnd;
    pd.Flags = dlgFlags;
    pd.nFromPage = pd.nMinPage = uint16_t(from);
    pd.nToPage = pd.nMaxPage = uint16_t(to);
    pd.nCopies = 1;
    if (!PrintDlgW(&pd)) {
      const DWORD code = CommDlgExtendedError();
      // A false answer without an extended error is how the dialog reports a cancel.
      if (code == 0) {
        r = kPrintCancelled;
      } else {
        DebugLogf(kPrintLog, "TPrint::PrintDialogDo: PrintDlg failed: %~d", int(code));
        r = hostio::MapError(int(code), 1, nullptr);
      }
    }
    devMode = pd.hDevMode;
    devNames = pd.hDevNames;
    dc = pd.hDC;
    resultFlags = pd.Flags;
    gotFrom = pd.nFromPage;
    gotTo = pd.nToPage;
  }
  if (r == 0) {
    printerDC = dc;
    // The job now owns the DC and cleanUp deletes it; clearing the local keeps the DeleteDC below
    // for a DC that was not taken over.
    dc = nullptr;
    memoryDC = printerDC ? CreateCompatibleDC(printerDC) : nullptr;
    selectionOnly = (resultFlags & PD_SELECTION) ? 1 : 0;
    if (resultFlags & PD_PAGENUMS) {
      fromPage = int32_t(gotFrom);
      toPage = int32_t(gotTo);
    } else {
      // Replaces the presets from printJob: setPageNr then finds every page in range and printDo
      // has no last page.
      fromPage = toPage = -1;
    }
    scale = 100;
    if (devMode) {
      if (auto* dm = static_cast<const DEVMODEW*>(GlobalLock(devMode))) {
        if ((dm->dmFields & DM_SCALE) && dm->dmScale > 0) scale = uint32_t(dm->dmScale);
        GlobalUnlock(devMode);
      } else {
        const int err = int(GetLastError());
        DebugLogf(kPrintLog, "TPrint::PrintDialog failed: %~d", err);
        r = MapWindowsPrintError(err);
      }
    }
    if (r == 0 && (!printerDC || !memoryDC)) {
      const int err = printerDC ? int(GetLastError()) : -1;
      DebugLogf(kPrintLog, "TPrint::PrintDialog: couldn't retrieve print hdc: %~d", err);
      r = err > 0 ? hostio::MapWindowsError(err) : -1;
    }
  }
  if (dc) DeleteDC(dc);
  if (r == kPrintCancelled) userCanceled = 1;
  if (devMode) GlobalFree(devMode);
  if (devNames) GlobalFree(devNames);
  return r;
}

// The progress window comes first because AbortProc polls it; the job also runs without one. The
// dictionary entry has to exist before startDoc, since AbortProc stops any DC it cannot find.
int TPrint::initPrintPrg() {
  const TString caption(kTextGroup, "PrPP"_fc);
  progress = NewProgress(nullptr, int("PrPr"_fc), 16, &caption, nullptr);
  if (progress) {
    const TString format = textOf("PrJF"_fc, &jobName);
    progress->send("PgSM"_fc, 0, &format);
    const TString text = textOf("PrCn"_fc, &jobName);
    progress->send("PgTx"_fc, &text);
    progress->send("PgSH"_fc, 1);
  }
  if (SetAbortProc(printerDC, &TPrint::AbortProc) <= 0)
    return fail("TPrint::InitPrintPrg: SetAbortProc failed: %~d", int(GetLastError()));
  std::lock_guard<std::mutex> lk(dictLock);
  dict.Define(ToWord(printerDC), ToWord(this));
  return 0;
}

int TPrint::initGraf() {
  if (!SetMapMode(printerDC, MM_ANISOTROPIC)) return fail("TPrint::InitGraf: SetMapMode failed: %~d", int(GetLastError()));
  screenDpi = TPoint{0, 0};
  if (auto* w = FromWord<ModuleData*>(item->send("igwd"_fc))) {
    // The window builds a TGraf in this raw storage, so the destructor is called by hand, and only
    // when 'WCGr' answered nonzero.
    alignas(TGraf) unsigned char storage[sizeof(TGraf)];
    auto* g = reinterpret_cast<TGraf*>(storage);
    if (w->send("WCGr"_fc, g)) {
      screenDpi = TPoint{GetDeviceCaps(g->Dc(), LOGPIXELSX), GetDeviceCaps(g->Dc(), LOGPIXELSY)};
      w->send("WRGr"_fc, g);
      g->~TGraf();
    }
  }
  // Falls back to the whole screen's resolution, then to 96, because screenDpi divides below.
  if (screenDpi.x <= 0 || screenDpi.y <= 0) {
    HDC screen = GetDC(nullptr);
    screenDpi = TPoint{GetDeviceCaps(screen, LOGPIXELSX), GetDeviceCaps(screen, LOGPIXELSY)};
    ReleaseDC(nullptr, screen);
  }
  if (screenDpi.x <= 0 || screenDpi.y <= 0) screenDpi = TPoint{96, 96};
  printerDpi = TPoint{GetDeviceCaps(printerDC, LOGPIXELSX), GetDeviceCaps(printerDC, LOGPIXELSY)};
  if (printerDpi.x <= 0 || printerDpi.y <= 0) return fail("TPrint::InitGraf: GetDeviceCaps failed: %~d", int(GetLastError()));
  printerGraf = new TGraf(printerDC, true);
  memoryGraf = new TGraf(memoryDC, true);
  // A 600 dpi printer against a 96 dpi screen gives 6250, so items can draw in screen pixels. The
  // horizontal ratio serves both axes.
  const int32_t perMille = int32_t(int64_t(printerDpi.x) * 1000 / screenDpi.x);
  printerGraf->SetScale(perMille);
  memoryGraf->SetScale(perMille);
  printerGraf->TextSetDrawstyle(0, 1);
  memoryGraf->TextSetDrawstyle(0, 1);
  graf = printerGraf;
  TextRefreshDrawstyles();
  return 0;
}

// Copes with a job that stopped at any step. Grafs go before the DCs they were built on, and the
// dictionary entry before its DC, so a reused handle value cannot lead to this job. userCanceled
// stays set for UserCanceled to answer after Print.
void TPrint::cleanUp() {
  if (progress) {
    progress->send("PgCl"_fc);
    progress = nullptr;
  }
  graf = nullptr;
  delete printerGraf;
  delete memoryGraf;
  printerGraf = memoryGraf = nullptr;
  if (printerDC) {
    std::lock_guard<std::mutex> lk(dictLock);
    dict.Undefine(ToWord(printerDC));
  }
  // A document not ended is dropped with its DC, leaving no file.
  if (printerDC) DeleteDC(printerDC);
  if (memoryDC) DeleteDC(memoryDC);
  printerDC = memoryDC = nullptr;
  selectionOnly = 0;
  jobName.Clear();
  TextRefreshDrawstyles();
}

int TPrint::printJob(int flags, int first, int last) {
  if (!item) {
    PRINT_FAIL();
    return -1;
  }
  userCanceled = 0;
  fromPage = first;
  toPage = last;
  pageNr = 0;
  column = 0;
  remaining = 0;
  int r = printDialog(flags, first, last);
  if (r == 0) r = initPrintPrg();
  if (r == 0) r = initGraf();
  if (r == 0) r = startDoc();
  if (r == 0) {
    // Picks the graf before 'PrPI', so the item can already ask for the page size and number;
    // startPage needs that choice too.
    setPageNr(1);
    r = int(item->send("PrPI"_fc, this));
  }
  if (r == 0) r = startPage();
  if (r == 0) r = printDo(flags);
  if (r == 0) r = endPage();
  if (r == 0) r = endDoc();
  if (r == 0) r = int(item->send("PrDn"_fc, this));
  cleanUp();
  // Shown after cleanUp, when the DCs and the progress window are gone; a cancel gets no message.
  if (r != 0 && r != kPrintCancelled) alert("PrDF"_fc, r);
  return r;
}

namespace {
// Lives on Print's stack, which is sound because Print blocks until done is signalled.
struct PrintRun {
  TPrint* job;
  TSynch* done;
  int flags, first, last;
};
}  // namespace

intptr_t PrintThreadProc(const intptr_t* w) {
  auto* run = FromWord<PrintRun*>(w[0]);
  ReleaseFork(0);
  run->job->result = run->job->printJob(run->flags, run->first, run->last);
  // result is written before this, and run must not be touched after it: Print may return and take
  // the struct with it.
  run->done->Signal();
  return 0;
}

int TPrint::Print(ModuleData* it, const TString* title, int flags, int first, int last, const intptr_t* extra,
                  int extraCount) {
  if (printerDC) {
    PRINT_FAIL();  // one job at a time
    return -1;
  }
  item = it;
  jobName = title ? *title : TString();
  // Missing words become 0 and surplus ones are dropped: three extras fill entries 0 to 2, and of
  // ten the first seven are kept.
  for (int i = 0; i < kPrintBlockArgs; ++i) blockArgs[i] = extra && i < extraCount ? extra[i] : 0;
  TSynch done;
  PrintRun run{this, &done, flags, first, last};
  const TString name(u"Print thread");
  result = -1;
  Fork(0x1000, &name, PrintThreadProc, &run);
  done.Block();
  return result;
}

// Starts from the stored margins. New ones go into margin before they are saved, so they hold for
// later jobs even when Save fails.
int TPrint::PageSetup() {
  TPrintPageSetup setup;
  setup.Load();
  HWND owner = nullptr;
  if (auto* frame = FromWord<ModuleData*>(Lookup("AFrm"_fc))) owner = FromWord<HWND>(frame->send("Ighn"_fc));
  PAGESETUPDLGW psd{};
  psd.lStructSize = sizeof psd;
  psd.hwndOwner = owner;
  psd.Flags = 0x326;
  psd.rtMargin = RECT{setup.margins.left, setup.margins.top, setup.margins.right, setup.margins.bottom};
  int r = 0;
  if (PageSetupDlgW(&psd)) {
    setup.margins = TRect(psd.rtMargin.left, psd.rtMargin.top, psd.rtMargin.right, psd.rtMargin.bottom);
    {
      std::lock_guard<std::mutex> lk(dictLock);
      margin = setup.margins;
    }
    r = setup.Save();
    if (r) alert("PrPF"_fc, r);
  } else {
    const DWORD code = CommDlgExtendedError();
    if (code == 0) {
      r = kPrintCancelled;
    } else {
      DebugLogf(kPrintLog, "TPrint::PageSetup: PageSetupDlg failed: %~d", int(code));
      r = hostio::MapError(int(code), 1, nullptr);
      alert("PrPF"_fc, r);
    }
  }
  // The dialog allocates these handles and leaves them to the caller to free.
  if (psd.hDevMode) GlobalFree(psd.hDevMode);
  if (psd.hDevNames) GlobalFree(psd.hDevNames);
  return r;
}
