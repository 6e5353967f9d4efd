// Printing: the print and page-setup dialogs answer from a policy (the test
// API's, else all pages and the margins given); the printer DC draws into a
// PDF at 600 dpi, one file per document in the host's print folder (PRINT.md).
#include <cairo-pdf.h>
#include <cairo.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "windows/gdiinternal.h"
#include "windows/printinternal.h"
#include "windows/winui_test.h"
#include "windows/winuser.h"

using winimpl::Fail;
using namespace winui::gdi;

namespace winui::print {

namespace {

// Device units per inch. Every size a printer DC reports or draws in follows from it, and
// StartDocW scales back to PDF points with 72.0 / kDpi.
constexpr int kDpi = 600;
// The page is held in thousandths of an inch and multiplied before dividing, so nothing is lost to
// integer division: 8500 * 600 / 1000 = 5100 wide, 6600 high.
constexpr int kPageW = 8500 * kDpi / 1000, kPageH = 11000 * kDpi / 1000;  // Letter
constexpr HRESULT kFail = HRESULT(0x80004005u);
// EndPage's answer when the abort procedure stops the job, kept apart from SP_ERROR so the program
// can tell its own stop from a failure.
constexpr int kAppAbort = -2;

// One printer DC's document; used on the DC's thread, as the DC is.
struct Job {
  ABORTPROC abort = nullptr;
  // inDoc holds from a successful StartDocW until CloseDoc, and inPage only within it. discard
  // makes WritePdf swallow output, so a dropped PDF can still be finished.
  bool inDoc = false, inPage = false, failed = false, discard = false;
  int fd = -1;
  // temp is the full path of the file being written; name is the cleaned document name that EndDoc
  // builds the final path from.
  std::string temp, name;
  cairo_surface_t* pdf = nullptr;  // the DC's surface while in a document
  int writeErr = 0;                // errno of the first failed write
};

struct Printing {
  std::mutex mu;  // guards everything here; never held while calling out
  std::string folder;
  std::optional<WinTestPrintAnswer> printAnswer;
  std::optional<WinTestPageSetupAnswer> setupAnswer;
  // Shared pointers let a caller go on using its Job after the lock is released, even if the DC is
  // deleted meanwhile.
  std::map<uintptr_t, std::shared_ptr<Job>> jobs;  // by printer DC
  // StartDocW returns this as its success value, so it starts above zero. A number is used up even
  // when the start then fails.
  int nextJob = 1;
};

// Allocated once and never freed, so threads still printing while the process exits don't meet a
// destroyed mutex.
Printing& P() {
  static Printing* p = new Printing;
  return *p;
}

// Kept per thread, so a dialog on one thread doesn't change what CommDlgExtendedError reports on
// another.
thread_local DWORD tExtError = 0;

// Null means the handle is no live printer DC; callers turn that into an invalid handle error.
std::shared_ptr<Job> JobOf(HDC hdc) {
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  auto it = p.jobs.find(reinterpret_cast<uintptr_t>(hdc));
  return it == p.jobs.end() ? nullptr : it->second;
}

// Turns an errno into the Windows error the program sees. Callers must pass errno before any
// cleanup call can change it.
DWORD ErrorOf(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return 3;
    case EROFS:
      return 19;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case EACCES:
    case EPERM:
      return 5;
    default:
      return 29;  // write fault
  }
}

// Cairo's stream callback, with the Job as closure. It loops because write may take only part of a
// chunk. The first error sticks: later chunks fail at once, so writeErr keeps the original cause
// for EndPage and EndDoc.
cairo_status_t WritePdf(void* closure, const unsigned char* data, unsigned int length) {
  auto* job = static_cast<Job*>(closure);
  if (job->discard) return CAIRO_STATUS_SUCCESS;
  if (job->writeErr) return CAIRO_STATUS_WRITE_ERROR;
  while (length > 0) {
    ssize_t n = write(job->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno; counting it as a full disk also keeps the loop
      // from spinning forever.
      job->writeErr = n < 0 ? errno : ENOSPC;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= unsigned(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// The DC draws into surface from now on (the DC keeps a reference).
void SetSurface(HDC hdc, cairo_surface_t* surface) {
  auto dc = FindDc(hdc);
  if (!dc) return;
  cairo_surface_t* old = dc->surface;
  // The new reference is taken before the old one is dropped, so passing the surface the DC
  // already has does not free it. The caller keeps its own reference.
  dc->surface = cairo_surface_reference(surface);
  if (old) cairo_surface_destroy(old);
}

// An unbounded recording surface gives drawing outside a document somewhere to go without output.
// The caller owns the returned reference.
cairo_surface_t* Scratch() { return cairo_recording_surface_create(CAIRO_CONTENT_COLOR, nullptr); }

// Ends the document's file: the PDF finished (or dropped) and the temporary
// file closed; removed unless keep. The DC draws into scratch again.
void CloseDoc(HDC hdc, Job& job, bool keep) {
  cairo_surface_t* scratch = Scratch();
  // The DC leaves the PDF surface first, so it never draws into a finished one.
  SetSurface(hdc, scratch);
  cairo_surface_destroy(scratch);
  if (job.pdf) {
    // Must be set before the finish, which pushes the rest of the PDF through WritePdf. After
    // EndDoc's own finish the second one does nothing.
    job.discard = job.discard || !keep;
    cairo_surface_finish(job.pdf);
    cairo_surface_destroy(job.pdf);
    job.pdf = nullptr;
  }
  // Closed only after the finish, which may still write to it.
  if (job.fd >= 0) close(job.fd);
  job.fd = -1;
  if (!keep && !job.temp.empty()) unlink(job.temp.c_str());
  job.inDoc = job.inPage = false;
}

// The last error is set after the cleanup so that nothing in CloseDoc can overwrite it.
int FailJob(HDC hdc, Job& job, DWORD err, int answer = SP_ERROR) {
  CloseDoc(hdc, job, false);
  job.failed = true;
  SetLastError(err);
  return answer;
}

// Null gives an empty string and an unpaired surrogate becomes U+FFFD. Reading s[1] is in bounds,
// as it is at worst the terminator. Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600,
// written as F0 9F 98 80.
std::string Utf8(const char16_t* s) {
  std::string o;
  for (; s && *s; ++s) {
    uint32_t c = *s;
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      o += char(c);
    } else if (c < 0x800) {
      o += char(0xC0 | (c >> 6));
      o += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      o += char(0xE0 | (c >> 12));
      o += char(0x80 | ((c >> 6) & 0x3F));
      o += char(0x80 | (c & 0x3F));
    } else {
      o += char(0xF0 | (c >> 18));
      o += char(0x80 | ((c >> 12) & 0x3F));
      o += char(0x80 | ((c >> 6) & 0x3F));
      o += char(0x80 | (c & 0x3F));
    }
  }
  return o;
}

// Fills a device-mode block (scale) and a device-names block unless given.
void DeviceBlocks(HGLOBAL* mode, HGLOBAL* names, int scale) {
  if (!*mode) *mode = GlobalAlloc(GHND, sizeof(DEVMODEW));
  // A block the program passed in is updated too, but one too small for a DEVMODEW is left alone.
  if (*mode && GlobalSize(*mode) >= sizeof(DEVMODEW)) {
    auto* dm = static_cast<DEVMODEW*>(GlobalLock(*mode));
    const char16_t dev[] = u"Kestrum PDF";
    std::memcpy(dm->dmDeviceName, dev, sizeof dev);
    dm->dmSize = sizeof(DEVMODEW);
    dm->dmFields |= DM_SCALE;
    dm->dmScale = int16_t(scale);
    dm->dmCopies = 1;
    GlobalUnlock(*mode);
  }
  if (!*names) {
    const char16_t text[] = u"winspool\0Kestrum PDF\0PDF:";
    *names = GlobalAlloc(GHND, sizeof(DEVNAMES) + sizeof text);
    if (*names) {
      auto* dn = static_cast<DEVNAMES*>(GlobalLock(*names));
      // The offsets count char16_t units from the start of the block, not bytes, hence the
      // division by 2. The 9 and 12 are the lengths of the first two strings with their
      // terminators, so they must change with the text. With an 8-byte DEVNAMES the offsets are 4,
      // 13 and 25.
      dn->wDriverOffset = sizeof(DEVNAMES) / 2;
      dn->wDeviceOffset = dn->wDriverOffset + 9;
      dn->wOutputOffset = dn->wDeviceOffset + 12;
      dn->wDefault = 1;
      std::memcpy(reinterpret_cast<char*>(dn) + sizeof(DEVNAMES), text, sizeof text);
      GlobalUnlock(*names);
    }
  }
}

// Returns a copy, so the dialogs work on one consistent answer without holding the lock.
WinTestPrintAnswer PrintPolicy() {
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.printAnswer.value_or(WinTestPrintAnswer{});
}

}  // namespace

HDC NewPrinterDc() {
  auto dc = std::make_shared<Dc>();
  SelectDefaults(*dc);
  // Whatever surface and bounds SelectDefaults made are released before the printer's own replace
  // them.
  if (dc->surface) cairo_surface_destroy(dc->surface);
  if (dc->bounds) cairo_region_destroy(dc->bounds);
  dc->surface = Scratch();
  dc->bounds = NewRectRegion(0, 0, kPageW, kPageH);
  dc->dpi = kDpi;
  dc->printer = true;
  if (!dc->bounds) return nullptr;
  HDC h = static_cast<HDC>(AddObject(dc));
  if (!h) return nullptr;
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  // Registered only once the handle exists; this entry is what makes JobOf accept the DC.
  p.jobs[reinterpret_cast<uintptr_t>(h)] = std::make_shared<Job>();
  return h;
}

// The entry leaves the map under the lock, and the file work follows outside it. The surface is
// finished, not just released, because the DC may still hold a reference and WritePdf must not run
// once the Job is gone.
void PrinterDcGone(HDC hdc) {
  std::shared_ptr<Job> job;
  {
    Printing& p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.jobs.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == p.jobs.end()) return;
    job = it->second;
    p.jobs.erase(it);
  }
  // A document never ended leaves nothing behind.
  if (job->pdf) {
    job->discard = true;
    cairo_surface_finish(job->pdf);
    cairo_surface_destroy(job->pdf);
    job->pdf = nullptr;
  }
  if (job->fd >= 0) close(job->fd);
  // temp keeps its old path after CloseDoc, so inDoc tells whether the file is still there to
  // remove.
  if (job->inDoc && !job->temp.empty()) unlink(job->temp.c_str());
}

// Works on UTF-8 bytes: the replaced characters are all ASCII, so longer sequences stay whole.
// "a/b:c" becomes "a_b_c" and ".." becomes "__".
std::string SafeName(const char16_t* docName) {
  std::string s = Utf8(docName);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:*?\"<>|", c)) c = '_';
  for (char& c : s) {  // no hidden files, no "." or ".."
    if (c != '.') break;
    c = '_';
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // s[n] is the first byte dropped; while it is a continuation byte the cut moves back. With a
  // two-byte character at 119 and 120, n goes from 120 to 119 and the whole character goes.
  if (s.size() > 120) {  // cut at a character
    size_t n = 120;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  if (s.empty()) s = "Untitled";
  return s;
}

HRESULT PrintDlgEx(PRINTDLGEXW* pd) {
  if (!pd || pd->lStructSize != sizeof(PRINTDLGEXW)) return E_INVALIDARG_PRINT;
  // Also ensures that lpPageRanges[0] can be written below whenever nMaxPageRanges is not zero.
  if (pd->nPageRanges > pd->nMaxPageRanges || (pd->nMaxPageRanges && !pd->lpPageRanges))
    return E_INVALIDARG_PRINT;
  WinTestPrintAnswer a = PrintPolicy();
  tExtError = a.error;
  if (a.error) return kFail;
  // A cancel is a success with its own result action; the device blocks and flags stay as the
  // program passed them.
  if (a.cancel) {
    pd->dwResultAction = PD_RESULT_CANCEL;
    return S_OK;
  }
  DeviceBlocks(&pd->hDevMode, &pd->hDevNames, a.scale);
  // Cleared first so the flags report only this answer; with neither set, all pages print. A
  // selection wins over a range, and a from of 0 means no range.
  pd->Flags &= ~(PD_PAGENUMS | PD_SELECTION);
  if (a.selection && !(pd->Flags & PD_NOSELECTION)) {
    pd->Flags |= PD_SELECTION;
  } else if (a.from && !(pd->Flags & PD_NOPAGENUMS) && pd->nMaxPageRanges) {
    pd->Flags |= PD_PAGENUMS;
    pd->lpPageRanges[0] = PRINTPAGERANGE{a.from, a.to};
    pd->nPageRanges = 1;
  }
  pd->hDC = nullptr;
  if (pd->Flags & PD_RETURNDC) {
    pd->hDC = NewPrinterDc();
    if (!pd->hDC) return E_OUTOFMEMORY_PRINT;
  }
  pd->dwResultAction = PD_RESULT_PRINT;
  return S_OK;
}

}  // namespace winui::print

using namespace winui::print;

void WinSetPrintFolder(const char* folder) {
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  // Read when a document starts; one already open stays in its old folder. With an empty folder
  // StartDocW fails.
  p.folder = folder ? folder : "";
}

void WinTestSetPrintAnswer(const WinTestPrintAnswer* answer) {
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  if (answer)
    p.printAnswer = *answer;
  else
    p.printAnswer.reset();
}

void WinTestSetPageSetupAnswer(const WinTestPageSetupAnswer* answer) {
  Printing& p = P();
  std::lock_guard<std::mutex> lk(p.mu);
  if (answer)
    p.setupAnswer = *answer;
  else
    p.setupAnswer.reset();
}

DWORD CommDlgExtendedError() { return tExtError; }

BOOL PrintDlgW(PRINTDLGW* pd) {
  if (!pd || pd->lStructSize != sizeof(PRINTDLGW)) {
    tExtError = CDERR_STRUCTSIZE;
    return 0;
  }
  WinTestPrintAnswer a = PrintPolicy();
  tExtError = a.error;
  // Both return 0; the program tells them apart by CommDlgExtendedError.
  if (a.error || a.cancel) return 0;
  DeviceBlocks(&pd->hDevMode, &pd->hDevNames, a.scale);
  pd->Flags &= ~(PD_PAGENUMS | PD_SELECTION);
  if (a.selection && !(pd->Flags & PD_NOSELECTION)) {
    pd->Flags |= PD_SELECTION;
  } else if (a.from && !(pd->Flags & PD_NOPAGENUMS)) {
    pd->Flags |= PD_PAGENUMS;
    pd->nFromPage = uint16_t(a.from);
    pd->nToPage = uint16_t(a.to);
  }
  pd->hDC = nullptr;
  if (pd->Flags & PD_RETURNDC) {
    pd->hDC = NewPrinterDc();
    if (!pd->hDC) {
      tExtError = CDERR_INITIALIZATION;
      return 0;
    }
  }
  return 1;
}

BOOL PageSetupDlgW(PAGESETUPDLGW* psd) {
  if (!psd || psd->lStructSize != sizeof(PAGESETUPDLGW)) {
    tExtError = CDERR_STRUCTSIZE;
    return 0;
  }
  WinTestPageSetupAnswer a;
  {
    Printing& p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    a = p.setupAnswer.value_or(WinTestPageSetupAnswer{});
  }
  tExtError = a.error;
  if (a.error || a.cancel) return 0;
  bool thousandths = (psd->Flags & PSD_INTHOUSANDTHSOFINCHES) != 0;
  // Converts thousandths of an inch to hundredths of a millimetre unless the program asked for
  // thousandths: 1000 gives 1000 * 254 / 100 = 2540, and the 8500 width gives 21590.
  auto unit = [&](int thou) { return thousandths ? thou : thou * 254 / 100; };
  // Test margins are taken as they are, with no unit conversion. Otherwise the program's margins
  // stand if it set PSD_MARGINS, else one inch on each side.
  if (a.setMargins)
    psd->rtMargin = a.margins;
  else if (!(psd->Flags & PSD_MARGINS))
    psd->rtMargin = RECT{unit(1000), unit(1000), unit(1000), unit(1000)};
  psd->ptPaperSize = POINT{unit(8500), unit(11000)};
  psd->rtMinMargin = RECT{0, 0, 0, 0};
  DeviceBlocks(&psd->hDevMode, &psd->hDevNames, 100);
  return 1;
}

int SetAbortProc(HDC hdc, ABORTPROC proc) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  // Kept from one document to the next; EndPage calls it.
  job->abort = proc;
  return 1;
}

int StartDocW(HDC hdc, const DOCINFOW* di) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  if (!di || job->inDoc) return Fail<int>(winimpl::kErrInvalidParameter, SP_ERROR);
  std::string folder;
  int id;
  {
    Printing& p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    folder = p.folder;
    id = p.nextJob++;
  }
  if (folder.empty()) return Fail<int>(3, SP_ERROR);
  // The reset clears errors and paths of the last document, but the abort procedure belongs to the
  // DC and is carried over.
  ABORTPROC abort = job->abort;
  *job = Job();
  job->abort = abort;
  job->name = SafeName(di->lpszDocName);
  // Made in the target folder because EndDoc's hard link can't cross file systems. SafeName never
  // yields a leading dot, so no document can take this name.
  std::string temp = folder + "/.print-XXXXXX";
  job->fd = mkostemp(temp.data(), O_CLOEXEC);
  if (job->fd < 0) return Fail<int>(ErrorOf(errno), SP_ERROR);
  job->temp = temp;
  // The size is in points: 5100 * 72 / 600 = 612 by 792. The surface holds a bare Job pointer, so
  // it must be finished before the Job goes.
  job->pdf = cairo_pdf_surface_create_for_stream(WritePdf, job.get(), kPageW * 72.0 / kDpi,
                                                 kPageH * 72.0 / kDpi);
  if (cairo_surface_status(job->pdf) != CAIRO_STATUS_SUCCESS)
    return FailJob(hdc, *job, job->writeErr ? ErrorOf(job->writeErr) : winimpl::kErrNoMemory);
  // Lets the DC draw in 600 dpi units: 600 of them become 72 points, one inch.
  cairo_surface_set_device_scale(job->pdf, 72.0 / kDpi, 72.0 / kDpi);
  cairo_pdf_surface_set_metadata(job->pdf, CAIRO_PDF_METADATA_TITLE, Utf8(di->lpszDocName).c_str());
  job->inDoc = true;
  SetSurface(hdc, job->pdf);
  return id;
}

int StartPage(HDC hdc) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  if (!job->inDoc || job->inPage) return Fail<int>(winimpl::kErrInvalidParameter, SP_ERROR);
  job->inPage = true;
  return 1;
}

// writeErr is tested before cairo's status because it holds the actual errno. The abort procedure
// runs with no lock held, and the local job pointer keeps the Job alive through it.
int EndPage(HDC hdc) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  if (!job->inPage) return Fail<int>(winimpl::kErrInvalidParameter, SP_ERROR);
  job->inPage = false;
  cairo_surface_show_page(job->pdf);
  cairo_surface_flush(job->pdf);
  if (job->writeErr) return FailJob(hdc, *job, ErrorOf(job->writeErr));
  if (cairo_surface_status(job->pdf) != CAIRO_STATUS_SUCCESS)
    return FailJob(hdc, *job, winimpl::kErrNoMemory);
  // Between pages the program may stop the job.
  if (job->abort && !job->abort(hdc, 0)) return FailJob(hdc, *job, 0, kAppAbort);
  return 1;
}

int EndDoc(HDC hdc) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  if (!job->inDoc) return Fail<int>(winimpl::kErrInvalidParameter, SP_ERROR);
  // A page left open is still put out.
  if (job->inPage) cairo_surface_show_page(job->pdf);
  // Writes the end of the PDF, so it has to come before the error checks and the fsync.
  cairo_surface_finish(job->pdf);
  if (job->writeErr) return FailJob(hdc, *job, ErrorOf(job->writeErr));
  if (cairo_surface_status(job->pdf) != CAIRO_STATUS_SUCCESS)
    return FailJob(hdc, *job, winimpl::kErrNoMemory);
  // The data reaches the disk before the file gets its final name, so a crash can't leave a named
  // but incomplete document.
  if (fsync(job->fd) != 0) return FailJob(hdc, *job, ErrorOf(errno));
  // Taken from the temporary path, as the print folder may have changed since StartDocW.
  std::string folder = job->temp.substr(0, job->temp.rfind('/'));
  // The finished file takes the document's name, or the first free
  // "name (n).pdf": an earlier print is never replaced.
  std::string final;
  for (int n = 1; n < 1000; ++n) {
    final = folder + "/" + job->name + (n > 1 ? " (" + std::to_string(n) + ")" : "") + ".pdf";
    // link fails with EEXIST if the name is taken, so check and creation are one step, where a
    // rename would replace the file. If "report.pdf" exists, n = 2 tries "report (2).pdf".
    if (link(job->temp.c_str(), final.c_str()) == 0) break;
    if (errno != EEXIST) return FailJob(hdc, *job, ErrorOf(errno));
    final.clear();
  }
  if (final.empty()) return FailJob(hdc, *job, 80);  // file exists
  // Dropping the temporary name leaves the document intact under its new link.
  CloseDoc(hdc, *job, false);  // the temporary name goes
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Makes the new directory entry durable; a failure here doesn't undo a finished print.
    fsync(dir);
    close(dir);
  }
  return 1;
}

int AbortDoc(HDC hdc) {
  auto job = JobOf(hdc);
  if (!job) return Fail<int>(winimpl::kErrInvalidHandle, SP_ERROR);
  if (!job->inDoc) return Fail<int>(winimpl::kErrInvalidParameter, SP_ERROR);
  CloseDoc(hdc, *job, false);
  return 1;
}
