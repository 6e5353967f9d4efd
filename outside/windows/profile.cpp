// Private profile (.ini) files: ANSI text, "[section]" and "key=value" lines
// with CR LF ends. Sections and keys compare without regard to ASCII case.
#include <string>
#include <utility>
#include <vector>

#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

using Lines = std::vector<std::u16string>;

// Strips only spaces and tabs. Blank text has no first character to find and gives an empty
// string.
std::u16string Trim(const std::u16string& s) {
  size_t b = s.find_first_not_of(u" \t"), e = s.find_last_not_of(u" \t");
  return b == std::u16string::npos ? std::u16string() : s.substr(b, e - b + 1);
}

// Folds only a to z, so accented letters must match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The section name of a "[name]" line, or false.
bool SectionOf(const std::u16string& line, std::u16string* name) {
  // The name is written only on success. Text after the "]" is ignored, and without a "]" the rest
  // of the line is the name: " [ Fonts ] x" gives "Fonts".
  std::u16string t = Trim(line);
  if (t.empty() || t[0] != u'[') return false;
  size_t close = t.find(u']');
  *name = Trim(t.substr(1, close == std::u16string::npos ? t.size() - 1 : close - 1));
  return true;
}

// The key and value of a "key=value" line, or false.
bool EntryOf(const std::u16string& line, std::u16string* key, std::u16string* value) {
  // Splits at the first "=", so "a=b=c" is key "a" with value "b=c". Comment lines get no special
  // treatment: ";x=1" has the key ";x".
  size_t eq = line.find(u'=');
  if (eq == std::u16string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// A file name without a folder lives in the Windows folder.
std::u16string ProfilePath(const char16_t* file) {
  std::u16string f = file;
  // Only a backslash or a colon marks a path; a forward slash does not.
  if (f.find(u'\\') != std::u16string::npos || f.find(u':') != std::u16string::npos) return f;
  char16_t dir[MAX_PATH];
  GetWindowsDirectoryW(dir, MAX_PATH);
  std::u16string p = dir;
  if (p.empty() || p.back() != u'\\') p += u'\\';
  return p + f;
}

// The file's lines; a missing file is empty. False with the last error set.
bool Load(const std::u16string& path, Lines* lines) {
  lines->clear();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  // A missing file counts as loaded and empty, so a first write can create it. Any other failure
  // stops the caller before it saves over contents it couldn't read.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::string bytes;
  char buf[4096];
  DWORD n = 0;
  bool ok;
  while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n) bytes.append(buf, n);
  CloseHandle(h);
  if (!ok) return false;
  std::u16string text;
  // Empty input is skipped because the conversion rejects a zero length. The first call measures,
  // the second converts.
  if (!bytes.empty()) {
    int w = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    text.resize(size_t(w));
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), text.data(), w);
  }
  size_t at = 0;
  while (at < text.size()) {
    // A last line without a line end still counts, and a final line end adds no empty line:
    // "a\r\nb" and "a\r\nb\r\n" both give two lines.
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    lines->push_back(line);
    at = end + 1;
  }
  return true;
}

// Rewrites the whole file from the lines, so bare LF ends become CR LF and the last line gets one
// too.
bool Save(const std::u16string& path, const Lines& lines) {
  std::u16string text;
  for (auto& l : lines) text += l + u"\r\n";
  std::string bytes;
  if (!text.empty()) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                nullptr);
    bytes.resize(size_t(n));
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), bytes.data(), n, nullptr,
                        nullptr);
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // A short write counts as failure.
  bool ok = bytes.empty() || (WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) &&
                              done == bytes.size());
  // Saved across CloseHandle, which could change the error the caller is to see.
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return ok;
}

// Lines [begin, end) of the named section, the header at begin - 1; false without it.
bool FindSection(const Lines& lines, const std::u16string& section, size_t* begin, size_t* end) {
  // Takes the first section of that name; the range runs to the next header and includes blank
  // lines before it. For "[a]", "x=1", "", "[b]" and section a, begin is 1 and end is 3.
  std::u16string name;
  size_t i = 0;
  while (i < lines.size() && !(SectionOf(lines[i], &name) && SameName(name, section))) ++i;
  if (i == lines.size()) return false;
  *begin = ++i;
  while (i < lines.size() && !SectionOf(lines[i], &name)) ++i;
  *end = i;
  return true;
}


}  // namespace

// A null key deletes the section and a null value deletes the key. Deleting what isn't there
// succeeds without rewriting the file.
BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key,
                                const char16_t* value, const char16_t* file) {
  if (!section || !file) return winimpl::Fail(87, 0);
  std::u16string path = ProfilePath(file);
  Lines lines;
  if (!Load(path, &lines)) return 0;
  size_t begin, end;
  bool found = FindSection(lines, section, &begin, &end);
  if (!key) {
    if (!found) return 1;
    // begin - 1 takes the header along with its lines.
    lines.erase(lines.begin() + long(begin - 1), lines.begin() + long(end));
    return Save(path, lines);
  }
  std::u16string entry = std::u16string(key) + u"=" + (value ? value : u"");
  if (!found) {
    if (!value) return 1;
    lines.push_back(u"[" + std::u16string(section) + u"]");
    lines.push_back(entry);
    return Save(path, lines);
  }
  std::u16string k, v;
  for (size_t i = begin; i < end; ++i) {
    // The key is trimmed for the comparison, as EntryOf trims those it reads. Only the first match
    // is changed, and the return below leaves the loop before the shifted indexes matter.
    if (!EntryOf(lines[i], &k, &v) || !SameName(k, Trim(key))) continue;
    if (value) lines[i] = entry;
    else lines.erase(lines.begin() + long(i));
    return Save(path, lines);
  }
  if (!value) return 1;
  size_t at = end;
  while (at > begin && Trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + long(at), entry);
  return Save(path, lines);
}

DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                               const char16_t* fallback, char16_t* out, DWORD size,
                               const char16_t* file) {
  if (!section || !key || !file || !out || !size) return winimpl::Fail(87, DWORD(0));
  // The fallback is copied before out is written, so both may be the same buffer. It is also the
  // answer when the file can't be loaded.
  std::u16string result = fallback ? fallback : u"";
  Lines lines;
  size_t begin, end;
  std::u16string k, v;
  if (Load(ProfilePath(file), &lines) && FindSection(lines, section, &begin, &end)) {
    for (size_t i = begin; i < end; ++i) {
      if (EntryOf(lines[i], &k, &v) && SameName(k, Trim(key))) {
        // The first match wins, and an entry with nothing after "=" gives an empty string, not the
        // fallback.
        result = v;
        break;
      }
    }
  }
  // Leaves room for the terminator; size is not zero here. "hello" with size 4 becomes "hel" and
  // returns 3, the count without the terminator.
  if (result.size() >= size) result.resize(size - 1);
  std::copy(result.begin(), result.end(), out);
  out[result.size()] = 0;
  return DWORD(result.size());
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  // The converted strings must outlive the call, which takes only their pointers.
  winimpl::WideText s(section), k(key), v(value), f(file);
  return WritePrivateProfileStringW(s.get(), k.get(), v.get(), f.get());
}

namespace winimpl {

// Carries out pending file operations in file order. Each line reads target=source, and the target
// NUL means delete the source. A failed operation doesn't stop the ones after it.
void ApplyWininit() {
  std::u16string path = ProfilePath(u"wininit.ini");
  Lines lines;
  size_t begin, end;
  if (!Load(path, &lines) || lines.empty()) return;
  if (FindSection(lines, u"rename", &begin, &end)) {
    std::u16string to, from;
    for (size_t i = begin; i < end; ++i) {
      // Without a source there is nothing to move or delete.
      if (!EntryOf(lines[i], &to, &from) || from.empty()) continue;
      if (SameName(to, u"NUL")) DeleteFileW(from.c_str());
      else MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }
  // Swaps the last three letters, "ini", for "bak". Moving the file away keeps the same operations
  // from running again next time; an older backup is replaced.
  std::u16string bak = path.substr(0, path.size() - 3) + u"bak";
  MoveFileExW(path.c_str(), bak.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace winimpl
