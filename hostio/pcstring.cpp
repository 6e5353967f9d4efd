// TPCString: storage, ANSI copies, search and replace, comparison, names and
// the wire form. The formatter is in sprintf.cpp.
#include "hostio/pcstring.h"

#include <cstring>
#include <string>

#include "hostio/endian.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

// The 47 units FixBadName replaces: controls, the ASCII characters Windows
// refuses in names, then eight high characters.
constexpr char16_t kBadName[47] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
    0x1D, 0x1E, 0x1F, u'"', u'*', u'/', u'<', u'>', u'?', u'\\', u'|',
    0x20AC, 0x0081, 0x008D, 0x017D, 0x008F, 0x0090, 0x009D, 0x017E};
constexpr int kBadNameLow = 39;  // the set without its eight high units

// Wire header: total (4), length (2), header word (2), header long (4), byte order (1).
constexpr int kWireHeader = 13;


// Brings a count into range before it is narrowed to a short length; too long a text is cut
// silently.
int ClampUnits(int n) { return n < 0 ? 0 : n > TPCString::kMaxUnits ? TPCString::kMaxUnits : n; }

// n units to ANSI (n > 0); the system code page is single-byte.
void Narrow(const char16_t* src, int n, char* dst) {
  // Writes no terminating zero, so each caller provides for it. dst needs room for n bytes.
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, src, n, dst, n, nullptr, nullptr);
}
void Widen(const char* src, int n, char16_t* dst) {
  if (n > 0) MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, src, n, dst, n);
}

}  // namespace

// ---- Construction and storage -----------------------------------------------

TPCString::TPCString() : buf_(inline_) { inline_[0] = 0; }

// Runs the default constructor first so that buf_ points at this object's own inline_; a copied
// pointer would refer to the other string's storage.
TPCString::TPCString(const TPCString& other) : TPCString() { *this = other; }

TPCString::TPCString(const char16_t* text, short count) : TPCString() { Assign(text, count); }

TPCString::TPCString(char16_t ch) : TPCString() { Assign(&ch, 1); }

TPCString::~TPCString() {
  // The inline array is part of the object and must never reach MemFree.
  if (OnHeap()) MemFree(buf_);
  MemFree(ansi_);
}

// The one place here that grows or shrinks the text. It takes bytes, keeps the text up to the
// shorter length and always ends it with a zero. False means no memory, with buf_ and len_
// untouched. True does not promise the length asked for, since the count is clamped, and pointers
// into the buffer may be stale afterwards.
bool TPCString::Resize(int bytes) {
  int units = ClampUnits(bytes / 2);
  int need = units * 2 + 2;
  // A string already on the heap stays there however short it gets; Clear takes it back to
  // inline_.
  if (need <= kInlineUnits * 2 && !OnHeap()) {
    // stays inline
  } else if (OnHeap()) {
    // Held in p first so that buf_ is not lost when the call fails.
    auto* p = static_cast<char16_t*>(MemRealloc(buf_, unsigned(need)));
    if (!p) return false;
    buf_ = p;
  } else {
    auto* p = static_cast<char16_t*>(MemAlloc(need));
    if (!p) return false;
    int keep = len_ * 2 + 2 < need ? len_ * 2 + 2 : need;
    std::memcpy(p, inline_, size_t(keep));
    buf_ = p;
  }
  for (int i = len_; i < units; ++i) buf_[i] = 0;  // growth reads as zeros
  len_ = short(units);
  buf_[len_] = 0;
  return true;
}

// A negative count means text ends at its zero; null text gives an empty string. When memory runs
// out the old text stays.
void TPCString::Assign(const char16_t* text, short count) {
  int n = count < 0 ? WideCharCount(text) : count;
  if (!text) n = 0;
  n = ClampUnits(n);
  // Resize may move or shorten the very buffer text points into, so the part is copied out first.
  if (text >= buf_ && text <= buf_ + len_) {  // text lies in this string
    std::u16string copy(text, size_t(n));
    if (Resize(n * 2)) std::memcpy(buf_, copy.data(), size_t(n) * 2);
    return;
  }
  if (Resize(n * 2) && n) std::memcpy(buf_, text, size_t(n) * 2);
}

TPCString& TPCString::operator=(const TPCString& other) {
  if (this != &other) {
    // Copies the characters into own storage; the ANSI copy and the open counters of the other
    // string are not taken over.
    Assign(other.buf_, other.len_);
    hdr2_ = other.hdr2_;
    order_ = other.order_;
  }
  return *this;
}

TPCString& TPCString::operator=(const char16_t* text) {
  Assign(text, -1);
  return *this;
}

TPCString& TPCString::operator=(char16_t ch) {
  Assign(&ch, 1);
  return *this;
}

// Answers the number of units stored; 0 stands for empty or null text and for a failed allocation
// alike.
int TPCString::AssignAnsi(const char* text, short count) {
  int n = count < 0 ? AnsiByteCount(text) : count;
  if (!text) n = 0;
  n = ClampUnits(n);  // one unit per byte in the system code page
  if (!Resize(n * 2)) return 0;
  Widen(text, n, buf_);
  return n;
}

void TPCString::AppendAnsi(const char* text, short count) {
  if (count == 0 || !text) return;
  TPCString more;
  more.AssignAnsi(text, count);
  Append(more.buf_, more.len_);
}

void TPCString::Append(const char16_t* text, short count) {
  int n = count < 0 ? WideCharCount(text) : count;
  if (!text || n <= 0) return;
  // Resizing can move the buffer, which would leave text dangling in a case like s += s.
  std::u16string copy(text, size_t(n));  // text may lie in this string
  int old = len_;
  // Cuts the addition to the room left: with room for 10 more units, appending 15 adds the first
  // 10.
  n = ClampUnits(old + n) - old;
  if (n > 0 && Resize((old + n) * 2)) std::memcpy(buf_ + old, copy.data(), size_t(n) * 2);
}

TPCString& TPCString::operator+=(const TPCString& other) {
  Append(other.buf_, other.len_);
  return *this;
}

TPCString& TPCString::operator+=(const char16_t* text) {
  Append(text, -1);
  return *this;
}

TPCString& TPCString::operator+=(char16_t ch) {
  Append(&ch, 1);
  return *this;
}

// Frees both buffers, so pointers handed out by the buffer methods become invalid, and resets the
// open counters and header fields.
void TPCString::Clear() {
  if (OnHeap()) MemFree(buf_);
  MemFree(ansi_);
  ansi_ = nullptr;
  buf_ = inline_;
  inline_[0] = 0;
  len_ = hdr2_ = 0;
  hdr3_ = 0;
  order_ = wideOpen_ = ansiWriteOpen_ = ansiReadOpen_ = 0;
}

void TPCString::Fill(char16_t ch, short n) {
  if (!Resize(n * 2)) return;
  // Runs to len_, not n, because Resize may have clamped the length.
  for (int i = 0; i < len_; ++i) buf_[i] = ch;
}

void TPCString::StorBuffer(void* dest, int) const {
  // dest must have room for StorBufferSize() bytes; the second argument is not looked at.
  std::memcpy(dest, buf_, size_t(StorBufferSize()));
}

// ---- Buffer access ----------------------------------------------------------

char16_t* TPCString::GetBuffer(short n) {
  // A buffer shorter than asked would be written past its end.
  if (n != -1 && (n > kMaxUnits || !Resize(n * 2))) return nullptr;
  // Pairs with ReleaseBuffer. With -1 the length stays as it is; otherwise the string already has
  // length n while the caller writes.
  ++wideOpen_;
  return buf_;
}

// Sets the final length after direct writing: -1 keeps it, 0 takes the text up to its first zero,
// a positive n is used as given. After GetBuffer(260) and writing "abc" with its zero, 0 finds
// length 3.
void TPCString::ReleaseBuffer(short n) {
  // A release without a matching GetBuffer leaves the counter at 0.
  if (wideOpen_) --wideOpen_;
  if (n == -1) return;
  if (n == 0) {
    while (n < len_ && buf_[n]) ++n;
  }
  Resize(n * 2);
}

char* TPCString::GetBufferAnsi(short n) {
  // There is one ANSI buffer per string, so a new request ends the life of any pointer handed out
  // before, for reading or writing.
  MemFree(ansi_);
  // A negative n asks for just the room the present text needs, without its zero.
  if (n < 0) n = short(ansiBytes(buf_, len_) - 1);
  ansi_ = static_cast<char*>(MemAlloc(n + 1));
  if (!ansi_) return nullptr;
  Narrow(buf_, len_ < n ? len_ : n, ansi_);
  ++ansiWriteOpen_;
  return ansi_;
}

void TPCString::ReleaseBufferAnsi() {
  if (!ansi_) return;
  // Edits made in the ANSI buffer reach the string only here, up to the first zero byte.
  AssignAnsi(ansi_, -1);
  MemFree(ansi_);
  ansi_ = nullptr;
  if (ansiWriteOpen_) --ansiWriteOpen_;
}

// For reading only: CloseBufferAnsi drops this copy without carrying changes back, unlike
// ReleaseBufferAnsi.
char* TPCString::ReadBufferAnsi() {
  MemFree(ansi_);
  ansi_ = static_cast<char*>(MemAlloc(ansiBytes(buf_, len_) + 2));
  if (!ansi_) return nullptr;
  Narrow(buf_, len_, ansi_);
  ++ansiReadOpen_;
  return ansi_;
}

void TPCString::CloseBufferAnsi() {
  MemFree(ansi_);
  ansi_ = nullptr;
  if (ansiReadOpen_) --ansiReadOpen_;
}

// Answers the bytes the whole text needs, zero included, even when it was cut or dest is null.
// "abcdef" into 4 bytes stores "abc" and answers 7, so a result above size tells of a cut.
int TPCString::FillBufferAnsi(char* dest, short size) const {
  if (dest && size > 0) {
    int n = len_ < size - 1 ? len_ : size - 1;
    Narrow(buf_, n, dest);
    dest[n] = 0;
  }
  return ansiBytes(buf_, len_);
}

// ---- Iteration, search and replace ------------------------------------------

char16_t TPCString::GetCharacter(short* pos, int step) const {
  // Positions count from 1, and 0 means the end. On "ab", step 1 from position 1 gives "a" and
  // moves to 2, then gives "b" and moves to 0. Step -1 also ends at 0; another step leaves the
  // position alone.
  if (*pos < 1 || *pos > len_) return 0;
  char16_t ch = buf_[*pos - 1];
  if (step == 1)
    *pos = *pos >= len_ ? 0 : short(*pos + 1);
  else if (step == -1)
    --*pos;
  return ch;
}

// Unlike GetCharacter, positions count from 0. A start outside the text answers -1; a negative
// step searches backwards.
short TPCString::FindChar(char16_t ch, short start, int step) const {
  if (len_ == 0 || start < 0 || start >= len_) return -1;
  for (int i = start; i >= 0 && i < len_; i += step) {
    if (buf_[i] == ch) return short(i);
    // Step 0 tests just the start position; without this exit the loop would never end.
    if (step == 0) break;
  }
  return -1;
}

short TPCString::FindSubstring(const TPCString& what, short start, int caseFlag) const {
  return FindSubstring(what.buf_, what.len_, start, caseFlag);
}

short TPCString::FindSubstring(const char16_t* text, short count, short start,
                               int caseFlag) const {
  int n = count < 0 ? WideCharCount(text) : count;
  // An empty search text is never found, which also keeps ReplaceSubstring from looping on it.
  if (!text || n <= 0) return -1;
  // A negative start means the beginning; matches must lie wholly inside the text.
  for (int i = start < 0 ? 0 : start; i + n <= len_; ++i)
    if (matchSubstring(buf_ + i, text, n, caseFlag)) return short(i);
  return -1;
}

int TPCString::ReplaceSubstring(const TPCString& what, const TPCString& with, int caseFlag,
                                short start, short end) {
  return ReplaceSubstring(what.buf_, what.len_, with.buf_, with.len_, caseFlag, start, end);
}

// Builds the new text in a separate string, so buf_ stays intact for searching and what or with
// may point into it. Replacing "," by "--" in "a,b,c" copies "a", "--", "b", "--", then the tail
// "c", and answers 2.
int TPCString::ReplaceSubstring(const char16_t* what, short whatCount, const char16_t* with,
                                short withCount, int caseFlag, short start, short end) {
  int wn = whatCount < 0 ? WideCharCount(what) : whatCount;
  int rn = withCount < 0 ? WideCharCount(with) : withCount;
  if (start < 0 || start > len_) start = start < 0 ? 0 : len_;
  if (end < 0 || end > len_) end = len_;
  TPCString result;
  result.Append(buf_, start);
  int pos = start, count = 0;
  for (;;) {
    int m = FindSubstring(what, short(wn), short(pos), caseFlag);
    // Only where a match begins is held against end; the match may run past it.
    if (m < 0 || m > end) break;
    result.Append(buf_ + pos, short(m - pos));
    result.Append(with, short(rn));
    // The search resumes behind the match in the old text, so inserted text is never searched
    // again.
    pos = m + wn;
    ++count;
  }
  if (count > 0 || start > 0) {
    result.Append(buf_ + pos, short(len_ - pos));
    Assign(result.buf_, result.len_);
  }
  return count;
}

int TPCString::ReplaceSet(char16_t ch, const TPCString& set) {
  return ReplaceSet(ch, set.buf_, set.len_);
}

int TPCString::ReplaceSet(char16_t ch, const char16_t* set, short count) {
  // ch is the replacement and set holds the units to replace; the answer is the number of units
  // written.
  int n = count < 0 ? WideCharCount(set) : count, changed = 0;
  for (int i = 0; i < len_; ++i)
    if (findInSet(buf_[i], set, n) >= 0) {
      buf_[i] = ch;
      ++changed;
    }
  return changed;
}

short TPCString::FindSet(const TPCString& set) const { return FindSet(set.buf_, set.len_); }

short TPCString::FindSet(const char16_t* set, short count) const {
  int n = count < 0 ? WideCharCount(set) : count, best = -1;
  for (int i = 0; i < len_; ++i) {
    int at = findInSet(buf_[i], set, n);
    if (at >= 0 && (best < 0 || at < best)) best = at;
  }
  return short(best);
}

void TPCString::MakeUpper() {
  // ToUpper changes a to z only, so accented letters stay as they are.
  for (int i = 0; i < len_; ++i) buf_[i] = ToUpper(buf_[i]);
}

void TPCString::MakeLower() {
  for (int i = 0; i < len_; ++i) buf_[i] = ToLower(buf_[i]);
}

void TPCString::ConvertNewlines(int from, int to) {
  // An unknown kind gives an empty string: as from it changes nothing, as to it removes the line
  // ends. Turning "\r" into "\r\n" in text that already has "\r\n" would give "\r\n\n".
  if (from != to) ReplaceSubstring(newlineString(from), -1, newlineString(to), -1, 1, -1, -1);
}

TPCString TPCString::Left(short n) const {
  return TPCString(buf_, short(n < 0 ? 0 : n > len_ ? len_ : n));
}

TPCString TPCString::Right(short n) const {
  int k = n < 0 ? 0 : n > len_ ? len_ : n;
  return TPCString(buf_ + len_ - k, short(k));
}

// Both arguments are brought into range: Mid(4, 5) of "abcdef" gives "ef", and a start past the
// end gives an empty string.
TPCString TPCString::Mid(short start, short n) const {
  int s = start < 0 ? 0 : start > len_ ? len_ : start;
  int k = n < 0 ? 0 : n > len_ - s ? len_ - s : n;
  return TPCString(buf_ + s, short(k));
}

// ---- Comparison -------------------------------------------------------------

int TPCString::Compare(const TPCString& other, int caseFlag) const {
  return UCompareString(buf_, len_, other.buf_, other.len_, caseFlag);
}

int TPCString::Compare(const char16_t* text, short count, int caseFlag) const {
  return UCompareString(buf_, len_, text, count, caseFlag);
}

int TPCString::Identical(const TPCString& other) const { return Identical(other.buf_, other.len_); }

// Compares the units themselves, without locale or case rules, and answers non-zero when they are
// the same.
int TPCString::Identical(const char16_t* text, short count) const {
  int n = count < 0 ? WideCharCount(text) : count;
  if (n != len_) return 0;
  return n == 0 || std::memcmp(buf_, text, size_t(n) * 2) == 0;
}

bool operator==(const TPCString& a, const TPCString& b) {
  // The length test comes first because a locale comparison can find texts of different length
  // equal.
  return a.Length() == b.Length() && a.Compare(b, 1) == 0;
}
bool operator==(const TPCString& a, const char16_t* b) {
  return a.Length() == WideCharCount(b) && a.Compare(b, -1, 1) == 0;
}
bool operator==(const char16_t* a, const TPCString& b) { return b == a; }
bool operator!=(const TPCString& a, const TPCString& b) { return a.Compare(b, 1) != 0; }
bool operator!=(const TPCString& a, const char16_t* b) { return a.Compare(b, -1, 1) != 0; }
bool operator!=(const char16_t* a, const TPCString& b) { return b.Compare(a, -1, 1) != 0; }
bool operator<(const TPCString& a, const TPCString& b) { return a.Compare(b, 1) < 0; }
bool operator<(const TPCString& a, const char16_t* b) { return a.Compare(b, -1, 1) < 0; }
// The operands are swapped, so the sign is too: a < b is asked as b > a. The other forms with the
// plain text on the left do the same.
bool operator<(const char16_t* a, const TPCString& b) { return b.Compare(a, -1, 1) > 0; }
bool operator>(const TPCString& a, const TPCString& b) { return a.Compare(b, 1) > 0; }
bool operator>(const TPCString& a, const char16_t* b) { return a.Compare(b, -1, 1) > 0; }
bool operator>(const char16_t* a, const TPCString& b) { return b.Compare(a, -1, 1) < 0; }
bool operator<=(const TPCString& a, const TPCString& b) { return a.Compare(b, 1) <= 0; }
bool operator<=(const TPCString& a, const char16_t* b) { return a.Compare(b, -1, 1) <= 0; }
bool operator<=(const char16_t* a, const TPCString& b) { return b.Compare(a, -1, 1) >= 0; }
bool operator>=(const TPCString& a, const TPCString& b) { return a.Compare(b, 1) >= 0; }
bool operator>=(const TPCString& a, const char16_t* b) { return a.Compare(b, -1, 1) >= 0; }
bool operator>=(const char16_t* a, const TPCString& b) { return b.Compare(a, -1, 1) <= 0; }

TPCString operator+(const TPCString& a, const TPCString& b) {
  TPCString r(a);
  r += b;
  return r;
}
TPCString operator+(const TPCString& a, const char16_t* b) {
  TPCString r(a);
  r += b;
  return r;
}
TPCString operator+(const char16_t* a, const TPCString& b) {
  TPCString r(a);
  r += b;
  return r;
}

// ---- Paths and names --------------------------------------------------------

void TPCString::AddTrailingBackslash() {
  if (len_ == 0 || buf_[len_ - 1] != u'\\') Append(u"\\", 1);
}

void TPCString::RemoveTrailingBackslash() {
  // Takes off a single backslash, so "C:\" becomes "C:" and "a\\" keeps one.
  if (len_ > 0 && buf_[len_ - 1] == u'\\') Resize((len_ - 1) * 2);
}

// Answers 1 when something was replaced. macMode with maxLen above 12 uses distinct private-use
// units; otherwise each bad unit becomes "-", which loses the original.
int TPCString::FixBadName(int keepHigh, int macMode, int maxLen) {
  int changed = 0;
  if (macMode && maxLen > 12) {
    // Private-use stand-ins a Mac name can carry back.
    for (int i = 0; i < len_; ++i) {
      int at = findInSet(buf_[i], kBadName, kBadNameLow);
      if (at >= 0) {
        buf_[i] = char16_t(0xF001 + at);
        changed = 1;
      } else if (buf_[i] == 0x00F0) {
        buf_[i] = 0xF02A;
        changed = 1;
      }
    }
    // Windows drops spaces and dots at the end of a name, so just those at the end are replaced.
    // In "v1. " the space and then the dot change, and "1" stops the loop.
    for (int i = len_ - 1; i >= 0 && (buf_[i] == u' ' || buf_[i] == u'.'); --i) {
      buf_[i] = buf_[i] == u' ' ? char16_t(0xF028) : char16_t(0xF029);
      changed = 1;
    }
    return changed;
  }
  // A non-zero keepHigh widens the set to all 47 units, so the eight high ones are replaced as
  // well.
  int setSize = keepHigh ? 47 : kBadNameLow;
  for (int i = 0; i < len_; ++i)
    if (findInSet(buf_[i], kBadName, setSize) >= 0) {
      buf_[i] = u'-';
      changed = 1;
    }
  return changed;
}

int TPCString::AddSuffix(const TPCString& name, TPCString& base, TPCString& suffix,
                         TPCString& ext, char16_t ch, int number, int noExt, int maxLen) {
  // Builds base, suffix and ext into this string and shortens base until maxLen is met. For
  // "longfilename.text", "~", 1 and maxLen 12, the parts "longfilename", "~1" and ".tex" make 18
  // units; base loses 6 and the result is "longfi~1.tex".
  TPCString src(name);  // name may be one of the outputs
  suffix.SPrintf(u"%c%d", ch, number);
  // Short names split at their first dot, longer limits at the last one. Without a dot, or with
  // noExt, ext keeps what the caller put in.
  short point = -1;
  if (!noExt)
    point = maxLen < 13 ? src.FindChar(u'.', 0, 1) : src.FindChar(u'.', short(src.len_ - 1), -1);
  if (point < 0) {
    base = src;
  } else {
    base = src.Left(point);
    ext = src.Mid(point, short(src.len_ - point));
    // The dot and three more units, as in 8.3 names.
    if (maxLen <= 12) ext = ext.Left(4);
  }
  *this = base + suffix + ext;
  if (len_ <= maxLen) return 1;
  int excess = len_ - maxLen;
  // At least one unit of base has to remain; otherwise 0 is answered and this string is still too
  // long.
  if (excess >= base.len_) return 0;
  base = base.Left(short(base.len_ - excess));
  *this = base + suffix + ext;
  return 1;
}

// ---- Wire form --------------------------------------------------------------

int TPCString::NetExport(void* dest, int size, int swap) const {
  int total = NetStoreSize();
  // Checked before the first byte is written, so a refused export leaves dest untouched.
  if (!dest || size < total) return kHioWireNoRoom;
  auto* d = static_cast<unsigned char*>(dest);
  // The total is never swapped; swap affects only the length and the header word.
  PutLE32(d, uint32_t(total));
  PutLE16(d + 4, uint16_t(swap ? SwapSint16(len_) : len_));
  PutLE16(d + 6, uint16_t(swap ? SwapSint16(hdr2_) : hdr2_));
  PutLE32(d + 8, hdr3_);
  d[12] = order_;
  // "ab" puts its units at offsets 13 and 15 and the zero at 17, 19 bytes in all.
  for (int i = 0; i <= len_; ++i) PutLE16(d + kWireHeader + 2 * i, buf_[i]);  // units, then the zero
  return total;
}

// Answers the bytes the record takes up, so a caller can step to the next one. The fields change
// only after the checks and Resize have succeeded; refused data leaves the string as it was.
int TPCString::NetImport(const void* src, int size, int swap) {
  auto refuse = [](int needed, int have) {
    DebugLogf(3, "TPCString::NetImport - needed %d, datasize %d", needed, have);
    return kHioWireShort;
  };
  if (!src || size < -1) return refuse(4, size);
  // A size of -1 means unknown, and then the record's own total is the only bound. Otherwise four
  // bytes must be there before the total is read.
  if (size != -1 && size < 4) return refuse(4, size);
  auto* s = static_cast<const unsigned char*>(src);
  int total = int(GetLE32(s));
  if (size != -1 && size < total) return refuse(total, size);
  // Together with the test above, this ensures the 13 header bytes exist before they are read.
  if (total < kWireHeader) return refuse(kWireHeader, total);
  int16_t length = int16_t(GetLE16(s + 4));
  int16_t word = int16_t(GetLE16(s + 6));
  if (swap) {
    length = SwapSint16(length);
    word = SwapSint16(word);
  }
  // Tested after swapping, since only then is the length meaningful.
  if (length < 0 || length > kMaxUnits) return refuse(kWireHeader + 2 * length, total);
  // The closing zero is not demanded of the data; Resize writes its own.
  if (kWireHeader + 2 * length > total) return refuse(kWireHeader + 2 * length, total);
  if (!Resize(length * 2)) return kHioMemFailed;
  for (int i = 0; i < length; ++i) buf_[i] = char16_t(GetLE16(s + kWireHeader + 2 * i));
  hdr2_ = word;
  hdr3_ = GetLE32(s + 8);
  order_ = s[12];
  return total;
}

// Swaps the fields in place, so len_ is no usable length until they are swapped back; other
// methods must not be called in between.
void TPCString::Marshall() {
  len_ = SwapSint16(len_);
  hdr2_ = SwapSint16(hdr2_);
}

// ---- Free functions ---------------------------------------------------------

int WideCharCount(const char16_t* text) {
  int n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

int AnsiByteCount(const char* text) { return text ? int(std::strlen(text)) : 0; }

// Limited to A to Z and independent of the locale, which keeps caseless searching the same on each
// system. UCharLower asks the system instead.
char16_t ToLower(char16_t ch) { return ch >= u'A' && ch <= u'Z' ? char16_t(ch + 32) : ch; }
char16_t ToUpper(char16_t ch) { return ch >= u'a' && ch <= u'z' ? char16_t(ch - 32) : ch; }

void UCharLower(char16_t* text) {
  if (!text) return;
  if (HostFacts().nt) {
    CharLowerW(text);
    return;
  }
  // Without NT the wide call cannot be relied on, so the text goes through ANSI. Exactly n units
  // are written back, leaving the zero of text in place.
  int n = WideCharCount(text);
  std::string ansi(size_t(n), '\0');
  Narrow(text, n, ansi.data());
  CharLowerA(ansi.data());
  Widen(ansi.data(), n, text);
}

void UCharUpper(char16_t* text) {
  if (!text) return;
  if (HostFacts().nt) {
    CharUpperW(text);
    return;
  }
  int n = WideCharCount(text);
  std::string ansi(size_t(n), '\0');
  Narrow(text, n, ansi.data());
  CharUpperA(ansi.data());
  Widen(ansi.data(), n, text);
}

int UCompareString(const char16_t* a, int aCount, const char16_t* b, int bCount, int caseFlag) {
  // A negative count means the text ends at its zero, and null compares as empty.
  if (aCount < 0) aCount = WideCharCount(a);
  if (bCount < 0) bCount = WideCharCount(b);
  // String sort treats hyphen and apostrophe as ordinary symbols; a caseFlag of 0 ignores case.
  DWORD flags = SORT_STRINGSORT | (caseFlag == 0 ? NORM_IGNORECASE : 0);
  LCID lcid = GetDefaultLCID();
  char16_t none = 0;
  if (!a) a = &none;
  if (!b) b = &none;
  int r;
  if (HostFacts().nt) {
    r = CompareStringW(lcid, flags, a, aCount, b, bCount);
  } else {
    std::string x(size_t(aCount), '\0'), y(size_t(bCount), '\0');
    Narrow(a, aCount, x.data());
    Narrow(b, bCount, y.data());
    r = CompareStringA(lcid, flags, x.data(), aCount, y.data(), bCount);
  }
  // Turns the system's result into -1, 0 or 1; a failed call also comes out as 1.
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_EQUAL ? 0 : 1;
}

int ansiBytes(const char16_t* text, int count) {
  int n = count < 0 ? WideCharCount(text) : count;
  // The system call refuses a count of 0, so empty text is answered here: one byte for the zero.
  if (!text || n == 0) return 1;
  return WideCharToMultiByte(CP_ACP, 0, text, n, nullptr, 0, nullptr, nullptr) + 1;
}

// Does not count a terminating zero, unlike ansiBytes.
int wideChars(const char* text, int count) {
  int n = count < 0 ? AnsiByteCount(text) : count;
  if (!text || n == 0) return 0;
  return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, n, nullptr, 0);
}

int WideToAnsi(const char16_t* src, int srcCount, char* dest, int destCount) {
  if (!src || !dest) return 0;
  int n = srcCount < 0 ? WideCharCount(src) : srcCount;
  // destCount leaves out the zero, so dest needs destCount + 1 bytes. "hello" with destCount 3
  // stores "hel" and its zero and answers 4; a negative destCount sets no limit.
  if (destCount >= 0 && n > destCount) n = destCount;
  Narrow(src, n, dest);
  dest[n] = 0;
  return n + 1;
}

int AnsiToWide(const char* src, int srcCount, char16_t* dest, int destCount) {
  if (!src || !dest) return 0;
  int n = srcCount < 0 ? AnsiByteCount(src) : srcCount;
  // Same rule as in WideToAnsi: the zero goes behind destCount units.
  if (destCount >= 0 && n > destCount) n = destCount;
  Widen(src, n, dest);
  dest[n] = 0;
  return n + 1;
}

int findInSet(char16_t ch, const char16_t* set, int count) {
  // A null set holds nothing and gives -1; of duplicates the first index counts.
  for (int i = 0; set && i < count; ++i)
    if (set[i] == ch) return i;
  return -1;
}

// Reads count units from both sides without looking for a zero, so the caller must make sure they
// exist.
int matchSubstring(const char16_t* text, const char16_t* what, int count, int caseFlag) {
  for (int i = 0; i < count; ++i) {
    char16_t x = text[i], y = what[i];
    if (caseFlag == 0) {
      x = ToLower(x);
      y = ToLower(y);
    }
    if (x != y) return 0;
  }
  return 1;
}

const char16_t* newlineString(int kind) {
  switch (kind) {
    case 0: return u"\r";
    case 1: return u"\n";
    case 2: return u"\r\n";
    default: return u"";
  }
}

}  // namespace hostio
