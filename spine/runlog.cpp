// '@LOG': the run log, an open-file object that collects text and appends it to
// its file, cuts the file back near a size limit and reads it back in any of the
// three forms it may find (UTF-16 either way round, or 8-bit ANSI).
#include "spine/runlog.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "spine/debuglog.h"
#include "spine/dork.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "spine/timer.h"

// The file's UTF-16 little-endian characters are read straight into char16_t.
static_assert(std::endian::native == std::endian::little, "the run log assumes a little-endian host");

ClassData* gLogClass = nullptr;

namespace {

constexpr char16_t kCR = 0x0D, kLF = 0x0A, kTab = 0x09, kFormFeed = 0x0C, kSpace = 0x20;
constexpr char16_t kMark = 0xFEFF, kSwappedMark = 0xFFFE;
constexpr int kSaveThreshold = 4096;  // pending bytes that cause a save
constexpr int kCopySize = 1024;
constexpr int kFormatProbe = 256;      // bytes read to find the format
constexpr int kWindow = 18;            // characters scored when checking UTF-16
constexpr int kZeroRun = 12;           // longest zero run of one parity in ANSI text
constexpr int64_t kLimitStep = 32768;
constexpr int64_t kMaxLimit = int64_t(1) << 30;
constexpr unsigned kTickMs = 300000;
constexpr int kMaxIndent = 10;
constexpr int kTextGroup = 16950;
constexpr int kMaxCopies = 99;         // saved copies of damaged files, per name

struct LogFileData {
  std::u16string text;  // pending text, UTF-16, not yet in the file
  TMemory copy;         // format probe and the chunks of a cut or conversion
  TMemory readBuf;      // raw bytes of an ANSI read
  int saveThreshold;
  int64_t fileSize;
  char16_t prefix[14];  // CR LF, indent + 1 tabs, NUL
  int indent;
  int blankLine;        // the text ends with an empty line
  int open;
  int busy;             // guards 'LogP', 'LgSt' and saves against re-entry
  TTimer* timer;
  int writeThrough;
  int64_t limit;
  int format;           // 1 UTF-16 LE, -1 UTF-16 swapped, 0 ANSI
  int bom;
  int section;          // the last message ended with a form feed
  int damage;           // 0, 1 cut with a copy saved, 2 cut without a copy
  TString copyName;     // the saved copy of a damaged file
};

LogFileData* logData(ModuleData* self) { return SliceOf<LogFileData>(self, gLogClass); }

TFile* logFile(ModuleData* self) {
  TFile* f = SliceOf<DorkData>(self, gDorkClass)->file;
  return f && f->IsValid() ? f : nullptr;
}

int64_t pendingBytes(const LogFileData* d) { return int64_t(d->text.size()) * 2; }

// The file's length in characters.
int64_t fileChars(const LogFileData* d) {
  if (d->fileSize <= 0) return 0;
  if (d->format == 0) return d->fileSize;
  return d->bom ? (d->fileSize - 2) / 2 : d->fileSize / 2;
}

bool endsWith(const std::u16string& s, const char16_t* tail) {
  size_t n = std::char_traits<char16_t>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

char16_t swapped(char16_t c) { return char16_t((c >> 8) | (c << 8)); }

// Scripts whose neighbouring characters differ in both bytes, like text in the
// wrong form does: the UTF-16 check never counts them against the text.
bool wideScript(char16_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xDFFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// Overwrites with spaces the characters before the first CR LF (all when none).
void blankFirstLine(char16_t* c, size_t n) {
  size_t i = 0;
  while (i + 1 < n && !(c[i] == kCR && c[i + 1] == kLF)) ++i;
  if (i + 1 >= n) i = n;
  for (size_t k = 0; k < i; ++k) c[k] = kSpace;
}

void noticeChange(ModuleData* self, int whole) {
  if (whole)
    TransPost(self, PostTypes{kPostCoalesce | kPostReplace | 1}, "XLgC"_fc, self, 1);
  else
    TransPost(self, PostTypes{kPostCoalesce | 2}, "XLgC"_fc, self, 0);
}

// 1 UTF-16 LE, -1 swapped, 0 ANSI, from the first n characters of the file.
int determineFormat(int64_t n, const char16_t* c) {
  if (n == 0 || c[0] == kMark) return 1;
  if (c[0] == kSwappedMark) return -1;
  int slot[kWindow] = {};
  int score = 0;
  char16_t prev = 0;
  for (int64_t i = 0; i < n; ++i) {
    unsigned lo = c[i] & 0xFF, hi = c[i] >> 8;
    int v = 0;
    if (lo == 0 || hi != unsigned(prev >> 8)) --v;
    if (hi == 0 || lo != unsigned(prev & 0xFF)) ++v;
    score += v - slot[i % kWindow];
    slot[i % kWindow] = v;
    prev = c[i];
  }
  return score > 6 ? 1 : score < -6 ? -1 : 0;
}

// ---- Saving ----------------------------------------------------------------------

int writeAt(TFile* f, int64_t at, const void* p, int64_t n) {
  if (int r = f->SetPosFromBegin(at)) return r;
  return f->Write(p, n);
}

int readAt(TFile* f, int64_t at, void* p, int64_t n) {
  if (int r = f->SetPosFromBegin(at)) return r;
  return f->Read(p, n);
}

// Rewrites an ANSI or byte-swapped file as UTF-16 LE with a mark, in place and from
// the end, so that the text the log appends is in the file's own form.
int convertToUnicode(LogFileData* d, TFile* f) {
  const bool ansi = d->format == 0;
  const int64_t size = ansi ? d->fileSize : d->fileSize & ~int64_t(1);
  const int64_t shift = !ansi && d->bom ? 0 : 2;  // a swapped mark turns into the mark
  const int64_t step = ansi ? kCopySize / 2 : kCopySize;
  if (!d->copy.SetSize(kCopySize)) return kErrNoMemory;
  auto* buf = static_cast<unsigned char*>(d->copy.MemPtr());
  const int64_t newSize = shift + (ansi ? 2 * size : size);
  // Room first: a file that cannot grow is left in its old form, not half converted.
  if (newSize > d->fileSize) {
    if (int r = f->SetEOF(newSize)) {
      f->SetEOF(d->fileSize);
      return r;
    }
  }
  for (int64_t end = size; end > 0;) {
    int64_t beg = end > step ? end - step : 0;
    int64_t n = end - beg;
    if (int r = readAt(f, beg, buf, n)) return r;
    int64_t out = n;
    if (ansi) {
      for (int64_t i = n - 1; i >= 0; --i) {
        buf[2 * i] = buf[i];
        buf[2 * i + 1] = 0;
      }
      out = 2 * n;
    } else {
      for (int64_t i = 0; i < n; i += 2) std::swap(buf[i], buf[i + 1]);
    }
    if (int r = writeAt(f, shift + (ansi ? 2 * beg : beg), buf, out)) return r;
    end = beg;
  }
  if (shift) {
    if (int r = writeAt(f, 0, &kMark, 2)) return r;
  }
  if (int r = f->SetEOF(newSize)) return r;
  if (int r = f->Flush()) return r;
  d->fileSize = newSize;
  d->format = 1;
  d->bom = 1;
  return 0;
}

// Moves the last keep - 2 bytes of the file to just after the mark, blanking the
// first, partial line; the file then ends there.
int cutBack(LogFileData* d, TFile* f, int64_t keep) {
  const int64_t source = (d->fileSize & ~int64_t(1)) - keep;
  int64_t avail = MemAvail(1, 100);
  int64_t chunk = avail >= keep ? keep : avail - avail % kLimitStep;
  if (chunk <= 0) chunk = avail;
  chunk &= ~int64_t(1);
  if (!d->copy.SetSize(size_t(chunk))) return kErrNoMemory;
  auto* buf = static_cast<char16_t*>(d->copy.MemPtr());
  int64_t at = 2;
  int r = 0;
  for (bool first = true; at < keep && !r && chunk; first = false) {
    int64_t n = keep - at < chunk ? keep - at : chunk;
    r = readAt(f, source + at, buf, n);
    if (r && first) {
      d->copy.SetSize(kCopySize);
      return r;  // nothing moved yet: the file stays as it was
    }
    if (r) break;
    if (first) blankFirstLine(buf, size_t(n / 2));
    r = writeAt(f, at, buf, n);
    if (!r) r = f->Flush();
    if (!r) at += n;
  }
  if (!d->bom && !r) {
    r = writeAt(f, 0, &kMark, 2);
    if (!r) d->bom = 1;
  }
  d->copy.SetSize(kCopySize);
  d->fileSize = at;
  int e = f->SetEOF(at);
  return r ? r : e;
}

// Keeps the pending text after a failed write, at most the limit's worth of it.
void keepPending(LogFileData* d) {
  int64_t over = pendingBytes(d) - d->limit;
  if (over > 0) d->text.erase(0, size_t(over / 2));
}

int saveNow(ModuleData* self, LogFileData* d, TFile* f, int factor) {
  const int64_t limit = d->limit;
  const int64_t target = (limit * 9 / 10) & ~int64_t(1);
  int64_t pending = pendingBytes(d);
  bool cut = d->fileSize + pending > factor * limit;
  if ((cut || pending > 0) && d->fileSize > 0 && d->format != 1) {
    if (int r = convertToUnicode(d, f)) {
      keepPending(d);
      return r;
    }
    cut = d->fileSize + pending > factor * limit;
  }
  if (d->fileSize == 0) {
    d->format = 1;
    d->bom = 1;
  }
  int error = 0;
  size_t skip = 0;  // oldest pending characters that no longer fit
  if (cut) {
    const int64_t keep = target - pending;
    if (keep > 2) {
      error = cutBack(d, f, keep);
    } else {
      // The pending text alone fills the log: the old text all goes and the
      // newest target bytes of the pending text remain.
      error = f->SetEOF(0);
      if (!error) d->fileSize = 0;
      if (pending > target - 2) {
        skip = size_t((pending - (target - 2)) / 2);
        blankFirstLine(d->text.data() + skip, d->text.size() - skip);
      }
    }
  }
  if (pending > 0 && !error && d->fileSize > 0 && (d->fileSize & 1)) {
    // A stray half character (a torn write) would put the new text out of step.
    error = f->SetEOF(d->fileSize & ~int64_t(1));
    if (!error) d->fileSize &= ~int64_t(1);
  }
  if (pending > 0 && !error) {
    const int64_t before = d->fileSize;
    const int64_t n = pending - int64_t(skip) * 2;
    int64_t done = 0;
    error = f->SetPosFromBegin(before);
    if (!error && before == 0 && d->bom) {
      error = f->Write(&kMark, 2);
      if (!error) d->fileSize = 2;
    }
    if (!error) error = f->Write(d->text.data() + skip, n, &done);
    if (!error) {
      d->fileSize += n;
      d->text.clear();
      error = f->Flush();
    } else {
      // A failed or short write (a full disk): the file goes back to what it held
      // and the text waits for the next save; the limit stays.
      if (f->SetEOF(before) == 0) {
        d->fileSize = before;
      } else {
        d->fileSize += done & ~int64_t(1);
        d->text.erase(0, skip + size_t(done / 2));
      }
      keepPending(d);
    }
  } else if (error) {
    keepPending(d);
  }
  if (cut) noticeChange(self, 1);
  return error;
}

intptr_t logSave(ModuleData* self, int factor) {
  LogFileData* d = logData(self);
  TFile* f = logFile(self);
  if (!d->open || !f) {
    keepPending(d);  // a closed log still hears messages: keep at most the limit
    return d->open ? kErrInvalidFile : 0;
  }
  ++d->busy;  // a line logged while saving must not land in this text
  int r = saveNow(self, d, f, factor < 1 ? 1 : factor);
  if (r) DebugLogf(0x202, "logSave: error %E, %~d bytes kept", r, pendingBytes(d));
  --d->busy;
  return r;
}

// ---- Messages ----------------------------------------------------------------------

intptr_t logGetSize(ModuleData* self) {
  LogFileData* d = logData(self);
  return fileChars(d) + int64_t(d->text.size());
}

void saveIfDue(ModuleData* self, LogFileData* d) {
  if (d->writeThrough || pendingBytes(d) >= d->saveThreshold) self->send("lgSv"_fc, 2);
}

void logParse(ModuleData* self, const TString* format, const intptr_t* words) {
  LogFileData* d = logData(self);
  if (d->busy > 0 || !format) return;
  ++d->busy;
  const int started = d->section;
  d->section = 0;
  TString copy = *format;
  AlertParse(&copy);
  std::u16string f = copy.Str();
  size_t p = 0;
  const intptr_t before = logGetSize(self);
  std::u16string& text = d->text;
  size_t pos = text.size();

  for (; p < f.size() && f[p] == kLF; ++p) {
    text.insert(pos, u"\r\n");
    pos += 2;
  }
  bool tabbed = false, newlineFirst = false;
  if (p < f.size() && f[p] == kTab) {
    ++p;
    tabbed = true;
  }
  if (p < f.size() && f[p] == kCR) {
    if (d->blankLine) {
      ++p;
    } else {
      f[p] = kLF;
      newlineFirst = tabbed;
    }
  }
  intptr_t none[kMsgWords] = {};
  TString body;
  body.SPrintf(TString(f.substr(p)), words ? words : none);
  std::u16string s;
  for (char16_t c : body.Str()) {
    if (c == kLF) s += kCR;
    s += c;
  }
  text += s;
  size_t end = text.size();

  if (d->indent > 0) {
    while (end >= pos + 2 && text[end - 2] == kCR && text[end - 1] == kLF) end -= 2;
    text.resize(end);
    auto pastLineEnd = [&](size_t from) {
      size_t k = text.find(u"\r\n", from);
      return k == std::u16string::npos ? std::u16string::npos : k + 2;
    };
    if (tabbed) {
      if (newlineFirst) {
        size_t k = pastLineEnd(pos);
        if (k != std::u16string::npos) pos = k;
      }
      size_t k = pastLineEnd(pos);
      pos = k == std::u16string::npos ? end : k;
    }
    const std::u16string tabs(size_t(d->indent), kTab);
    while (pos < end) {
      text.insert(pos, tabs);
      end += tabs.size();
      size_t k = pastLineEnd(pos);
      if (k == std::u16string::npos) break;
      pos = k;
    }
  }
  if (end > 0 && text[end - 1] == kFormFeed) {
    text.erase(end - 1);
    d->section = 1;
  } else {
    text += u"\r\n";
  }
  if (text.size() >= 2) d->blankLine = endsWith(text, u"\r\n\r\n") ? 1 : 0;
  saveIfDue(self, d);
  --d->busy;
  if (started)
    TransPost(self, "XLgS"_fc, self, before);
  else
    noticeChange(self, 0);
}

void logLogf(ModuleData* self, const TString* format, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
             intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  const intptr_t w[kMsgWords] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, 0};
  logParse(self, format, w);
}

void logStamp(ModuleData* self, TDate* date) {
  LogFileData* d = logData(self);
  if (d->busy > 0) return;
  ++d->busy;
  TDate now;
  if (!date) {
    now.SetToCurrent();
    date = &now;
  }
  intptr_t w[kMsgWords] = {static_cast<intptr_t>(date->ToFileTime())};
  TString stamp;
  stamp.SPrintf(TString(u"$[%~H]"), w);
  const std::u16string& s = stamp.Str();
  const intptr_t before = logGetSize(self);
  std::u16string& text = d->text;
  if (d->blankLine && text.size() >= 4 && endsWith(text, u"\r\n\r\n"))
    text.insert(text.size() - 4, s);
  else if (endsWith(text, u"\r\n"))
    text.insert(text.size() - 2, s);
  else
    text += s + u"\r\n";
  saveIfDue(self, d);
  --d->busy;
  TransPost(self, "XLgS"_fc, self, before);
}

intptr_t logIndent(ModuleData* self, int delta, int absolute) {
  LogFileData* d = logData(self);
  const int old = d->indent;
  int n = delta ? old + delta : absolute;
  n = n < 0 ? 0 : n > kMaxIndent ? kMaxIndent : n;
  d->indent = n;
  d->prefix[0] = kCR;
  d->prefix[1] = kLF;
  for (int i = 0; i <= n; ++i) d->prefix[2 + i] = kTab;
  d->prefix[n + 3] = 0;
  return old;
}

void logSetOptions(ModuleData* self, intptr_t flags, intptr_t size) {
  LogFileData* d = logData(self);
  d->writeThrough = flags & 1;
  int64_t s = Ceiling(size, kLimitStep);
  if (s > 0) d->limit = s < kMaxLimit ? s : kMaxLimit;
}

void logClear(ModuleData* self) {
  LogFileData* d = logData(self);
  TFile* f = logFile(self);
  if (!d->open || !f) return;
  f->SetEOF(0);
  d->fileSize = 0;
  d->text.clear();
  d->format = 1;
  d->bom = 1;
  noticeChange(self, 1);
}

// ---- Damage ------------------------------------------------------------------------

// Saves a copy of the whole file in its folder, named from the host's text.
int saveCorruptCopy(LogFileData* d, TFile* f) {
  d->copyName.Clear();
  TString name;
  if (int r = f->GetName(&name)) return r;
  TFolderLoc folder;
  f->GetParent(&folder);
  intptr_t w[kMsgWords] = {ToWord(&name)};
  TString formatted;
  formatted.SPrintf(TString(kTextGroup, "BadF"_fc), w);
  // The name comes from a text: it may never lead out of the folder or onto the log.
  std::u16string s;
  for (char16_t c : formatted.Str())
    if (c != u'/' && c != u'\\' && c != 0) s += c;
  if (s.empty() || s == u"." || s == u".." || s == name.Str()) s = name.Str() + u".damaged";
  // An earlier copy is kept: the next free name of s, s.2, s.3 ...
  const std::u16string base = s;
  TFileLoc loc;
  for (int k = 2;; ++k) {
    loc.Set(folder, TString(s));
    TString path;
    loc.GetPath(&path, 0);
    struct stat st;  // any entry, a dangling link too, is taken
    if (lstat(path.ToUtf8().c_str(), &st) != 0 && errno == ENOENT) break;
    if (k > kMaxCopies) return kErrExists;
    s = base + u"." + std::u16string(TString::FromUtf8(std::to_string(k)).Str());
  }
  TFile out;
  if (int r = out.Create(&loc, kFileReadWrite)) return r;
  d->copyName = TString(s);
  TMemory m;
  const int64_t step = 65536;
  int r = m.SetSize(step) ? 0 : kErrNoMemory;
  for (int64_t at = 0; !r; at += step) {
    int64_t got = 0;
    r = f->SetPosFromBegin(at);
    if (!r) r = f->Read(m.MemPtr(), step, &got);
    if (r == kErrReadPastEnd) r = 0;
    if (!r && got > 0) r = out.Write(m.MemPtr(), got);
    if (got < step) break;
  }
  if (int e = out.Close(); !r) r = e;
  // A partial copy stays on disk, but the report must not claim a whole one.
  if (r) d->copyName.Clear();
  return r;
}

// Logs the damage report to the current log.
void logCorruption(ModuleData* self, LogFileData* d) {
  const int state = d->damage;
  d->damage = 0;
  TString format(kTextGroup, state == 1 ? "LogB"_fc : "Crpt"_fc);
  TString app = SPGetAppName();
  TString name;
  if (TFile* f = logFile(self)) f->GetName(&name);
  TDate now;
  now.SetToCurrent();
  TString copy = d->copyName;
  intptr_t w[kMsgWords] = {ToWord(&app), ToWord(&name), static_cast<intptr_t>(now.ToFileTime()), ToWord(&copy)};
  LogfV(nullptr, &format, w);
}

// Cuts the file after the good text that a read found; start is where the read
// began, in characters of the file (the mark counted). Answers the good characters.
int64_t scavenge(ModuleData* self, LogFileData* d, TFile* f, int64_t start, int64_t good,
                 const char16_t* chars) {
  const int r = saveCorruptCopy(d, f);
  if (chars) {
    // Back to the end of a whole line, its CR LF kept.
    while (good > 0 && !(chars[good - 1] == kCR && chars[good] == kLF)) --good;
    if (good > 0) ++good;
  }
  d->fileSize = chars ? (start + good) * 2 : start + good;
  f->SetEOF(d->fileSize);
  d->damage = r == 0 ? 1 : 2;
  if (LogCurrent() != self) logCorruption(self, d);
  return good;
}

int readAnsi(ModuleData* self, LogFileData* d, TFile* f, int64_t position, int wanted, char16_t* buffer,
             int* count) {
  int64_t n = d->fileSize - position < wanted ? d->fileSize - position : wanted;
  if (n <= 0) return 0;
  if (!d->readBuf.SetSize(size_t(n))) return kErrNoMemory;
  auto* b = static_cast<const unsigned char*>(d->readBuf.MemPtr());
  if (int r = readAt(f, position, d->readBuf.MemPtr(), n)) return r;
  int runs[2] = {0, 0};
  for (int64_t i = 0; i < n; ++i) {
    int& run = runs[i & 1];
    run = b[i] ? 0 : run + 1;
    buffer[i] = b[i];
    if (runs[0] > kZeroRun || runs[1] > kZeroRun) {
      int64_t good = i + 1 - runs[0] - runs[1];
      *count = int(scavenge(self, d, f, position, good > 0 ? good : 0, nullptr));
      return 0;
    }
  }
  *count = int(n);
  return 0;
}

// Index of the character where n characters stop looking like UTF-16 of form s
// (1 or -1), or -1. Swapped characters are put right in the buffer on the way.
int64_t checkUnicode(char16_t* c, int64_t n, int s) {
  int slot[kWindow];
  for (int& v : slot) v = s;
  int score = kWindow * s;
  char16_t prev = 0;
  for (int64_t i = 0; i < n; ++i) {
    const char16_t raw = c[i];
    const char16_t real = s < 0 ? swapped(raw) : raw;
    if (raw == 0 || raw != prev) {
      int v = 0;
      if ((raw >> 8) != (prev >> 8)) --v;
      if ((raw & 0xFF) != (prev & 0xFF)) ++v;
      if (raw == 0) v -= s;
      if (v * s > 0 || !wideScript(real)) {
        score += v - slot[i % kWindow];
        slot[i % kWindow] = v;
        if (s * score <= 0) return i;
      }
      prev = raw;
    }
    c[i] = real;
  }
  return -1;
}

int readUnicode(ModuleData* self, LogFileData* d, TFile* f, int64_t position, int wanted, char16_t* buffer,
                int* count) {
  const int64_t offset = position * 2 + (d->bom ? 2 : 0);
  int64_t n = d->fileSize - offset < int64_t(wanted) * 2 ? d->fileSize - offset : int64_t(wanted) * 2;
  n &= ~int64_t(1);
  if (n <= 0) return 0;
  if (int r = readAt(f, offset, buffer, n)) return r;
  const int64_t chars = n / 2;
  const int64_t stop = checkUnicode(buffer, chars, d->format);
  if (stop >= 0 && stop + 1 < chars) {
    int64_t good = stop + 1 - kWindow / 2;
    *count = int(scavenge(self, d, f, position + (d->bom ? 1 : 0), good > 0 ? good : 0, buffer));
  } else {
    *count = int(chars);
  }
  return 0;
}

intptr_t logRead(ModuleData* self, intptr_t position, int* count, char16_t* buffer) {
  LogFileData* d = logData(self);
  if (!count) return kErrBadArgument;
  if (*count <= 0 || position < 0 || !buffer) {
    *count = 0;
    return 0;
  }
  const int wanted = *count;
  *count = 0;
  int r = 0;
  TFile* f = logFile(self);
  if (d->open && f && d->fileSize > 0)
    r = d->format == 0 ? readAnsi(self, d, f, position, wanted, buffer, count)
                       : readUnicode(self, d, f, position, wanted, buffer, count);
  if (r == 0 && *count < wanted) {
    int64_t first = position + *count - fileChars(d);
    if (first < 0) first = 0;
    const int64_t left = int64_t(d->text.size()) > first ? int64_t(d->text.size()) - first : 0;
    const int64_t asked = wanted - *count;
    const int64_t n = left < asked ? left : asked;
    if (n > 0) std::memcpy(buffer + *count, d->text.data() + first, size_t(n) * 2);
    if (left < asked) r = kErrLogEnd;
    *count += int(n);
  }
  return r;
}

// ---- Life ----------------------------------------------------------------------------

void logTimer(ModuleData* self) {
  LogFileData* d = logData(self);
  if (d->damage && d->busy == 0) logCorruption(self, d);
  self->send("lgSv"_fc, 2);
}

intptr_t logFDidOpen(ModuleData* self, intptr_t created) {
  gLogClass->pass("FDop"_fc, created);
  LogFileData* d = logData(self);
  TFile* f = logFile(self);
  if (!f) return kErrInvalidFile;
  int64_t eof = 0;
  intptr_t r = f->GetEOF(&eof);
  d->fileSize = eof;
  d->text.clear();
  d->format = 1;
  d->bom = 1;
  if (eof > 0) {
    const int64_t want = eof < kFormatProbe ? eof : kFormatProbe;
    if (d->copy.GetSize() < size_t(kCopySize)) d->copy.SetSize(kCopySize);
    auto* c = static_cast<char16_t*>(d->copy.MemPtr());
    int64_t got = 0;
    r = f->SetPosFromBegin(0);
    if (!r) r = f->Read(c, want, &got);
    if (!r) {
      d->format = determineFormat(got / 2, c);
      d->bom = d->format != 0 && got >= 2 && (c[0] == kMark || c[0] == kSwappedMark);
    }
  }
  d->blankLine = 1;
  logIndent(self, 0, 1);
  if (!d->timer) d->timer = new TTimer(kTickMs, self, static_cast<int>("Timr"_fc));
  d->open = 1;
  return r;
}

intptr_t logFClose(ModuleData* self) {
  LogFileData* d = logData(self);
  if (!d->open) return 0;
  if (LogCurrent() == self || Lookup("ThLg"_fc, "TRot"_fc) == ToWord(self)) Undefine("TRot"_fc, "ThLg"_fc);
  self->send("lgSv"_fc, 1);
  intptr_t r = gLogClass->pass("FClo"_fc);
  d->open = 0;
  return r;
}

intptr_t logSetup(ModuleData* self) {
  LogFileData* d = new (logData(self)) LogFileData{};
  SliceState(self, gLogClass) |= kSliceSetUp;
  intptr_t r = gLogClass->pass("Setu"_fc);
  d->copy.SetSize(kCopySize);
  d->saveThreshold = kSaveThreshold;
  d->limit = kLogDefaultLimit;
  d->prefix[0] = kCR;
  d->prefix[1] = kLF;
  return r;
}

intptr_t logDispose(ModuleData* self) {
  int32_t& state = SliceState(self, gLogClass);
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    LogFileData* d = logData(self);
    delete d->timer;
    d->~LogFileData();
  }
  state |= kSliceTornDown;
  return gLogClass->pass("Dspo"_fc);
}

intptr_t logCreate(ClassData* cls, ModuleData** out, const TFileLoc* location, intptr_t mode) {
  auto* o = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  if (out) *out = o;
  if (!o) return kErrNoMemory;
  o->send("Setu"_fc);
  if (mode == 0) mode = kFileReadWriteShared;
  intptr_t r = o->send("FOpn"_fc, location, mode);
  // Only a missing log is created: one that exists but will not open (locked,
  // read-only, in use) keeps its text.
  if (r == kErrNotFound && (mode & 2)) r = o->send("FCrt"_fc, location);
  if (r == 0) {
    logData(o)->open = 1;
    o->send("LgSO"_fc, 0, 0);
  } else {
    o->send("Dspo"_fc);
    if (out) *out = nullptr;
  }
  return r;
}

void LogFileClassBuild(ClassData* cls) {
  ModDefineClass(cls, "LgCr"_fc, Hnd<logCreate>);
  ModDefine(cls, "Setu"_fc, Hnd<logSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<logDispose>);
  ModDefine(cls, "LogP"_fc, Hnd<logParse>);
  ModDefine(cls, "LogF"_fc, Hnd<logLogf>);
  ModDefine(cls, "LgSt"_fc, Hnd<logStamp>);
  ModDefine(cls, "LgIn"_fc, Hnd<logIndent>);
  ModDefine(cls, "LgSz"_fc, Hnd<logGetSize>);
  ModDefine(cls, "LgRd"_fc, Hnd<logRead>);
  ModDefine(cls, "LgCl"_fc, Hnd<logClear>);
  ModDefine(cls, "LgSO"_fc, Hnd<logSetOptions>);
  ModDefine(cls, "lgSv"_fc, Hnd<logSave>);
  ModDefine(cls, "Timr"_fc, Hnd<logTimer>);
  ModDefine(cls, "FDop"_fc, Hnd<logFDidOpen>);
  ModDefine(cls, "FClo"_fc, Hnd<logFClose>);
}

void LogFileBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@LOG"_fc, 1, sizeof(LogFileData), LogFileClassBuild, &gLogClass);
}

ModuleData* gLogBoot = MakeBoot("@DRK"_fc, LogFileBootProc);

}  // namespace

// ---- Free functions -------------------------------------------------------------------

int LogCreate(ModuleData** out, const TFileLoc* location, int mode) {
  if (out) *out = nullptr;
  if (!gLogClass) return kErrNotSupported;
  return static_cast<int>(gLogClass->send("LgCr"_fc, out, location, mode));
}

ModuleData* LogCurrent() { return FromWord<ModuleData*>(Lookup("ThLg"_fc)); }

namespace {
// The null-format form: the format in words[0], the words at words[1].
void unpack(const TString*& format, const intptr_t*& words) {
  if (format || !words) return;
  format = FromWord<const TString*>(words[0]);
  words = FromWord<const intptr_t*>(words[1]);
}
}  // namespace

void LogfV(ModuleData* log, const TString* format, const intptr_t* words) {
  unpack(format, words);
  if (!log) log = LogCurrent();
  if (!log || !format) return;
  log->send("LogP"_fc, format, words);
}

intptr_t LogSave(ModuleData* log) {
  if (!log) log = LogCurrent();
  return log ? log->send("lgSv"_fc, 2) : 0;
}

void LogErrorV(const TString* format, const intptr_t* words) {
  unpack(format, words);
  if (ModuleData* log = LogCurrent()) {
    if (format) log->send("LogP"_fc, format, words);
  }
  Alertf(17, format, words);
}

int LogIndent(int delta, int absolute) {
  ModuleData* log = LogCurrent();
  return log ? static_cast<int>(log->send("LgIn"_fc, delta, absolute)) : 0;
}

void LogSetStamp(TDate* date) {
  if (ModuleData* log = LogCurrent()) log->send("LgSt"_fc, date);
}
