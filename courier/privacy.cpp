// The command flags and the client's privacy list (PRIVACY.md).
#include "courier/privacy.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "courier/pt.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/windisk.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

using hostio::TPCFile;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr int kNotFound = -1101;      // hostio's code of a missing file
constexpr int kEndOfFile = -1114;
constexpr unsigned kReadAccess = 0x1;   // hostio's access word: read
constexpr size_t kMaxEntry = 32767;   // longest entry, in characters
constexpr size_t kMaxFile = 64u << 20;

// The flags and the list of the last load (main thread only).
struct Privacy {
  bool readOnly = false;
  bool unreadable = false;             // the list exists but could not be read or decoded
  std::vector<std::u16string> entries; // resolved, lower case, no final backslash
  std::string settingsFile;
  std::vector<std::string> secrets;    // the daemon's secret files, real Linux paths
  std::vector<std::pair<dev_t, ino_t>> secretNodes;  // those of them that existed at the load
  // The drive table at the load: each drive's root, lower case, its folder and
  // that folder's real path ("" when it has none).
  struct Drive {
    std::u16string lowRoot, root;
    std::string folder, real;
  };
  std::vector<Drive> drives;
  bool drivesTaken = false;  // drives holds the table (taken at a load or a first use)
};

Privacy& P() {
  static Privacy* p = new Privacy;
  return *p;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string Lower(std::u16string s) {
  if (!s.empty()) CharLowerW(s.data());
  return s;
}

// The drive table of the last load, taken now when none was.
const std::vector<Privacy::Drive>& Drives() {
  Privacy& p = P();
  if (!p.drivesTaken) {
    p.drives.clear();
    for (const WinDrive& d : WinDrivesList()) {
      char real[PATH_MAX];
      p.drives.push_back({Lower(d.root), d.root, d.folder, realpath(d.folder.c_str(), real) ? real : ""});
    }
    p.drivesTaken = true;
  }
  return p.drives;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// A path as resolved: its Windows form and, when it lies on a drive, its real
// Linux path (the names past the existing part appended as spelt).
struct Resolved {
  std::u16string path;
  std::string real;
};

// The Windows path of a real Linux path (no link, no dot): beneath the drive
// whose real folder holds it most closely; "" on none.
std::u16string VolumePathOf(const std::string& path) {
  const Privacy::Drive* best = nullptr;
  size_t bestLength = 0;
  for (const Privacy::Drive& d : Drives()) {
    const std::string& folder = d.real;
    if (folder.empty()) continue;
    const bool holds = folder == "/" || path == folder || path.starts_with(folder + "/");
    const size_t length = folder == "/" ? 0 : folder.size();
    if (holds && (!best || length > bestLength)) {
      best = &d;
      bestLength = length;
    }
  }
  if (!best) return {};
  std::u16string out = best->root;
  for (size_t at = bestLength; at < path.size();) {
    const size_t next = path.find('/', at + 1);
    const std::string name = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!name.empty()) out += u'\\' + WinNameToWide(name);
    if (next == std::string::npos) break;
    at = next;
  }
  return out;
}

// The path as resolved on its volume: the \\?\ prefix and repeated separators
// dropped, "." and ".." taken out, links followed as far as the path exists.
// Answers it without a final backslash; a path of no known volume stays as
// spelt, so it compares by its spelling alone.
Resolved Resolve(std::u16string path) {
  if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) path = u"\\\\" + path.substr(8);
  else if (path.rfind(u"\\\\?\\", 0) == 0) path = path.substr(4);
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (IsSeparator(c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);

  // The root: a drive "X:" or a share "\\server\share".
  std::u16string root;
  size_t first = 0;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && parts.size() >= 2) {
    root = u"\\\\" + parts[0] + u"\\" + parts[1];
    first = 2;
  } else if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == u':') {
    root = parts[0];
    first = 1;
  } else {
    return {path, {}};
  }
  std::vector<std::u16string> rest;
  for (size_t i = first; i < parts.size(); ++i) {
    if (parts[i] == u".") continue;
    if (parts[i] == u"..") {
      if (!rest.empty()) rest.pop_back();
      continue;
    }
    rest.push_back(parts[i]);
  }

  auto spelt = [&](std::u16string base, size_t from) {
    for (size_t i = from; i < rest.size(); ++i) base += u"\\" + rest[i];
    return base;
  };
  const std::u16string lowRoot = Lower(root);
  const Privacy::Drive* drive = nullptr;
  for (const Privacy::Drive& d : Drives())
    if (d.lowRoot == lowRoot) drive = &d;
  if (!drive) return {spelt(root, 0), {}};

  // Follow the folders that exist, links and all, then map back to a volume.
  if (drive->real.empty()) return {spelt(root, 0), {}};
  char real[PATH_MAX];
  std::string at = drive->real;
  size_t done = 0;
  for (; done < rest.size(); ++done) {
    std::string name;
    struct stat st;
    if (!WinNameToLinux(rest[done], &name)) break;
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    if (lstat(next.c_str(), &st) != 0) break;
    // at holds no link and no dot: a name that is neither adds itself as it is.
    if (!S_ISLNK(st.st_mode) && !name.empty() && name != "." && name != "..") {
      at = next;
      continue;
    }
    if (!realpath(next.c_str(), real)) break;
    at = real;
  }
  Resolved out;
  out.real = at;
  for (size_t i = done; i < rest.size() && !out.real.empty(); ++i) {
    std::string name;
    if (WinNameToLinux(rest[i], &name)) out.real += (out.real == "/" ? "" : "/") + name;
    else out.real.clear();  // no file can be made of that name
  }
  std::u16string base = VolumePathOf(at);
  while (!base.empty() && IsSeparator(base.back())) base.pop_back();
  out.path = base.empty() ? spelt(root, 0) : spelt(base, done);
  return out;
}

// 1 when the real path is one of the daemon's secret files, or another name
// (a hard link) of one.
int Secret(const std::string& real) {
  if (real.empty()) return 0;
  for (const std::string& file : P().secrets)
    if (real == file) return 1;
  struct stat at;
  if (P().secretNodes.empty() || stat(real.c_str(), &at) != 0) return 0;
  for (const auto& [dev, ino] : P().secretNodes)
    if (at.st_dev == dev && at.st_ino == ino) return 1;
  return 0;
}

// 1 when the resolved, lower-cased path is an entry or lies below one.
int Listed(const std::u16string& resolved) {
  const std::u16string p = Lower(resolved);
  for (const std::u16string& e : P().entries)
    if (p.size() >= e.size() && p.compare(0, e.size(), e) == 0 &&
        (p.size() == e.size() || IsSeparator(p[e.size()])))
      return 1;
  return 0;
}

// Reads the client's settings: true when read-only mode is on. A settings file
// that exists but cannot be read, or a read-only value that is not yes or no,
// turns it on.
bool SettingsReadOnly() {
  const std::string& file = P().settingsFile;
  if (file.empty()) return false;
  struct stat st;
  if (stat(file.c_str(), &st) != 0 && errno == ENOENT) return false;
  std::ifstream in(file);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || !S_ISREG(st.st_mode)) {
    PtLog(2, "PvLoad: client settings %s cannot be read: read-only mode on", file.c_str());
    return true;
  }
  std::string line;
  bool on = false;
  for (int n = 1; std::getline(text, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    const size_t eq = line.find('=');
    auto trim = [](std::string s) {
      const size_t f = s.find_first_not_of(" \t"), l = s.find_last_not_of(" \t");
      return f == std::string::npos ? std::string() : s.substr(f, l - f + 1);
    };
    if (eq == std::string::npos || trim(line.substr(0, eq)) != "read-only") continue;
    const std::string value = trim(line.substr(eq + 1));
    if (value == "yes") on = true;
    else if (value == "no") on = false;
    else {
      PtLog(2, "PvLoad: client settings %s: line %d: read-only is \"%s\", not yes or no: read-only mode on",
            file.c_str(), n, value.c_str());
      return true;
    }
  }
  return on;
}

// Why a list file could not be taken, for the log line; "" when it was.
std::string Decode(const std::vector<char>& bytes, std::vector<std::u16string>* out) {
  size_t p = 0;
  const size_t size = bytes.size();
  auto isBreak = [&](size_t i) { return bytes[i] == '\r' || bytes[i] == '\n'; };
  auto skipBreaks = [&] {
    while (p < size && isBreak(p)) ++p;
  };
  auto lineEnd = [&] {
    size_t e = p;
    while (e < size && !isBreak(e)) ++e;
    return e;
  };
  int lineNo = 0;
  while (p < size) {
    const size_t end = lineEnd();
    ++lineNo;
    const size_t length = end - p;
    if (length > 0) {
      if (length > kMaxEntry) return "entry " + std::to_string(lineNo) + " is longer than 32767 characters";
      if (std::memchr(&bytes[p], 0, length)) return "entry " + std::to_string(lineNo) + " holds a zero byte";
      std::u16string entry(length + 1, u'\0');
      if (hostio::AnsiToWide(&bytes[p], int(length), entry.data(), int(length)) != int(length) + 1)
        return "entry " + std::to_string(lineNo) + " cannot be converted";
      entry.resize(length);
      const std::u16string resolved = Lower(Resolve(entry).path);
      if (!resolved.empty()) out->push_back(resolved);
    }
    p = end;
    skipBreaks();
    p = lineEnd();  // the line after an entry is ignored
    skipBreaks();
  }
  return std::string();
}

// Reads a list file: 0 with its bytes, kNotFound when absent, else the error.
int ReadList(const TPCFolderLoc& windows, const char16_t* name, std::vector<char>* bytes) {
  TPCFileLoc loc;
  const TPCString n(name);
  if (int err = loc.Set(&windows, &n)) return err;
  TPCFile file;
  if (int err = file.Open(&loc, kReadAccess)) return err;
  uint64_t size = 0;
  if (int err = file.GetEOF(&size)) return err;  // moves to the end
  if (int err = file.SetPosFromBegin(0)) return err;
  if (size > kMaxFile) return hostio::kHioMemBad;
  bytes->assign(size_t(size), 0);
  size_t got = 0;
  while (got < bytes->size()) {
    unsigned count = unsigned(bytes->size() - got);
    const int err = file.Read(&count, reinterpret_cast<unsigned char*>(bytes->data() + got));
    if (err == kEndOfFile) break;
    if (err) return err;
    got += count;
  }
  bytes->resize(got);
  return 0;
}

}  // namespace

void PvSetSettingsFile(const char* path) { P().settingsFile = path ? path : ""; }

void PvSetSecretFolder(const char* folder) {
  P().secrets.clear();
  char real[PATH_MAX];
  if (!folder || !*folder || !realpath(folder, real)) return;
  const std::string at = std::string(real) == "/" ? "" : real;
  for (const char* name : {kPvKeyFile, kPvPinsFile}) P().secrets.push_back(at + "/" + name);
}

int PvLoad() {
  Privacy& p = P();
  p.readOnly = PtGetParam(1) != 0 || SettingsReadOnly();
  p.unreadable = false;
  p.entries.clear();
  p.secretNodes.clear();
  p.drivesTaken = false;
  Drives();
  for (const std::string& file : p.secrets) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) p.secretNodes.emplace_back(st.st_dev, st.st_ino);
  }

  TPCFolderLoc windows;
  std::vector<char> bytes;
  const char16_t* name = u"kstclient.dat";
  int err = windows.SetToWindows();
  if (!err) {
    err = ReadList(windows, name, &bytes);
    if (err == kNotFound) {
      name = u"remote.dat";
      err = ReadList(windows, name, &bytes);
    }
  }
  if (err == kNotFound) return 0;
  std::string why;
  if (err) why = "cannot be read (error " + std::to_string(err) + ")";
  else why = Decode(bytes, &p.entries);
  if (why.empty()) return 0;
  p.entries.clear();
  p.unreadable = true;
  PtLog(2, "PvLoad: privacy list %s %s: every volume refused", Narrow(name).c_str(), why.c_str());
  return kPvVolumeRefused;
}

bool PvReadOnly() { return P().readOnly; }

int PvPathRefused(const TPCString* path) {
  if (P().unreadable) return 1;
  if (!path || (P().entries.empty() && P().secrets.empty())) return 0;
  const Resolved r = Resolve(std::u16string(path->Data(), size_t(path->Length())));
  return Secret(r.real) || Listed(r.path);
}

int PvHoldsSecret(const TPCFolderLoc* folder) {
  TPCString path;
  folder->GetPath(&path);
  const std::string real = Resolve(std::u16string(path.Data(), size_t(path.Length()))).real;
  if (real.empty()) return 0;
  for (const std::string& file : P().secrets)
    if (file.size() > real.size() && file.compare(0, real.size(), real) == 0 &&
        (real == "/" || file[real.size()] == '/'))
      return 1;
  return 0;
}

int PvVolumeRefused(const TWinDisk* volume) {
  TPCString root;
  volume->GetPath(&root);
  return PvPathRefused(&root);
}

int PvFolderRefused(const TPCFolderLoc* folder) {
  TPCString path;
  folder->GetPath(&path);
  return PvPathRefused(&path);
}

int PvFileRefused(const TPCFileLoc* file) {
  TPCString path;
  file->GetPath(&path);
  return PvPathRefused(&path);
}

int PvClearWalk(const TPCString* path, void*) {
  PtCheckAbort();
  return PvPathRefused(path);
}
