// The print job: asks an item for its blocks and their heights, lays them out in
// columns on pages under a header with the page number, and runs the print dialog,
// the printer DC and a progress window on a thread of its own ("Print thread").
// Page margins are kept by the host as the block 'TPPS' (PRINTSETUP.md).
#pragma once

#include <cstdint>
#include <mutex>

#include "footing/footing.h"
#include "footing/footing_ui.h"
#include "spine/objects.h"

constexpr int kPrintCancelled = -1201;
constexpr int kPrintRpcFailed = -4003;  // the print spooler could not be reached (1722)

// Flags of TPrint::Print.
constexpr int kPrintHasSelection = 0x1;
constexpr int kPrintSelectionChosen = 0x2;
constexpr int kPrintNoPageNums = 0x4;
constexpr int kPrintPageNumsChosen = 0x8;
constexpr int kPrintSingleRequest = 0x10;

constexpr int kPrintExtraArgs = 10;  // Print's extra words; 'PrBH' carries the first 7
constexpr int kPrintBlockArgs = 7;

// The page-setup record: margins in thousandths of an inch.
class TPrintPageSetup {
 public:
  static constexpr int StoreSize = 32;
  TRect margins{1000, 1000, 1000, 1000};
  int32_t reserved[2] = {0, 0};

  // The stored form into buf: StoreSize, or -695 when size is below it.
  int Export(void* buf, int size) const;
  // From a stored form: StoreSize, -696 when size is below it, or the persist header's
  // error; on failure nothing changes.
  int Import(const void* buf, int size);
  // From the host's 'TPPS' block: 0 (defaults kept when the host has none), or Import's error.
  int Load();
  // Exports and stores as 'TPPS': 0 or an error.
  int Save() const;
};

// One print job at a time per object. Print runs on the user-interface thread; the
// protocol ('PrPI', 'PrBH', 'PrPR', 'PrDn') reaches the item on the print thread.
class TPrint {
 public:
  TPrint();
  ~TPrint();
  // Copies take the settings (header, gap, distances, columns), never a job's DCs,
  // progress or dictionary entry.
  TPrint(const TPrint& other);
  TPrint& operator=(const TPrint& other);

  // Prints item: 0, -1201 when the user cancelled, or an error (shown with 'PrDF').
  // first/last preset the dialog's range (0 or less: 1 and 65535).
  int Print(ModuleData* item, const TString* title, int flags, int first, int last,
            const intptr_t* extra = nullptr, int extraCount = 0);
  // The page-setup dialog on the user-interface thread: 0, -1201, or an error (shown with 'PrPF').
  static int PageSetup();

  // The printable area of a page in screen pixels; empty outside a job.
  void GetPageSize(TRect* out);
  void SetHeader(const TString& format, int32_t gap);
  void SetDefaultHeader(ModuleData* item, int32_t gap);
  void SetColumns(int32_t n);
  void SetBlockDist(TPoint dist);
  // Break a column or a page from the item's drawing: 0 or an error.
  int NextColumn();
  int PageDone(int last, int next);
  void GetPrintJobName(TString* out) const { *out = jobName; }
  int UserCanceled() const { return userCanceled; }
  void SetUserCanceled(int flag) { userCanceled = flag; }
  int SelectionOnly() const { return selectionOnly; }
  // The graf the item draws its blocks into during 'PrPR'.
  TGraf* Graf() const { return graf; }
  int32_t PageNr() const { return pageNr; }

  // The abort procedure: 1 to go on, 0 to stop (also marks the job cancelled).
  static BOOL AbortProc(HDC dc, int error);
  // The margins in thousandths of an inch: the last page setup's, else the stored ones.
  static TRect GetMargin();
  // Windows print failure: 1722 -> -4003, a stop asked by the user -> -1201, else its mapping.
  int MapWindowsPrintError(int winErr) const;

 private:
  friend intptr_t PrintThreadProc(const intptr_t* w);
  int printJob(int flags, int first, int last);
  int printDialog(int flags, int first, int last);
  int initPrintPrg();
  int initGraf();
  int startDoc();
  int endDoc();
  int startPage();
  int endPage();
  int printDo(int flags);
  int printBlock(int index, int32_t height, int32_t areaHeight);
  void setPageNr(int n);
  void clipFixup(int32_t shift);
  void drawHeader();
  int32_t headerHeight();
  int32_t columnWidth();
  TRect scaledMargin();
  void copySettings(const TPrint& other);
  void cleanUp();
  int fail(const char* format, int winErr);  // logs format with the error; the mapped code

  TGraf* graf = nullptr;           // the printer's graf or, for pages out of range, the memory DC's
  ModuleData* item = nullptr;
  TString header;
  int32_t headerGap = 0;
  TPoint blockDist{0, 0};
  int32_t columns = 1;
  HDC printerDC = nullptr;
  HDC memoryDC = nullptr;
  TString jobName;
  int32_t fromPage = 0;
  int32_t toPage = 0;
  int32_t pageNr = 0;
  int32_t remaining = 0;
  int32_t y = 0;
  int32_t headBlockHeight = 0;
  int32_t column = 0;
  int32_t userCanceled = 0;
  int32_t selectionOnly = 0;
  TPoint screenDpi{0, 0};
  uint32_t scale = 100;
  ModuleData* progress = nullptr;

  // Job-only state on the print thread.
  TGraf* printerGraf = nullptr;
  TGraf* memoryGraf = nullptr;
  TPoint printerDpi{0, 0};
  intptr_t blockArgs[kPrintBlockArgs] = {};
  int result = 0;

 public:
  // Printer DC -> the TPrint printing on it; guarded by dictLock.
  static TDict dict;
  static std::mutex dictLock;

 private:
  // The last page setup's margins, (-1, -1, -1, -1) until known; guarded by dictLock.
  static TRect margin;
};
