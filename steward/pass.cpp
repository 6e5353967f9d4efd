// The system-database restore pass.
#include "steward/pass.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostio/comcatalog.h"
#include "steward/notify.h"
#include "steward/strings.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

using hostio::ComAdminCatalog;
using hostio::ComGuid;
using HResult = int32_t;

// Puts saved system databases back from work folders under the Windows folder. StwRestorePass
// fills gPass and then runs hsvcWin2kDbRestore for COM registration, Active Directory and
// Certificate Services, in that order. An info file in the work folder is what makes a database
// due, and it also lists the target files. COM registration is handed to the catalog object; the
// other two go through RestoreFiles, which checks the targets, copies the files and registers them
// with the server. Work files are deleted only after success, so a failed restore can be tried
// again.
constexpr DWORD kErrAccessDenied = 5;
constexpr DWORD kErrBadParameter = 87;
constexpr DWORD kErrAlreadyExists = 183;
constexpr DWORD kErrInternal = 1359;
constexpr uint32_t kShutdown = 1;
constexpr uint32_t kRestart = 3;

using IsOnlineFn = HResult (*)(const char16_t* server, int* online);
using DsRestorePrepareFn = HResult (*)(const char16_t* server, uint32_t flags, void* token,
                                       uint32_t tokenSize, void** context);
using CertRestorePrepareFn = HResult (*)(const char16_t* server, uint32_t flags, void** context);
// Holds bare pointers, so the strings behind them must outlive the register call.
struct RestoreMapEntry {
  const char16_t* databaseName;
  const char16_t* newDatabaseName;
};
using RegisterFn = HResult (*)(void* context, const char16_t* checkpoint, const char16_t* logs,
                               RestoreMapEntry* map, int32_t count, const char16_t* backupLogs,
                               uint32_t lowLog, uint32_t highLog);
using RegisterCompleteFn = HResult (*)(void* context, HResult result);
using ContextFn = HResult (*)(void* context);
using ServerControlFn = HResult (*)(const char16_t* server, uint32_t control, uint32_t* size,
                                    uint8_t** out);

// One database's fixed names and entry points.
struct Kind {
  int nameId;
  const char16_t* workFolder;
  const char16_t* infoFile;
  const char16_t* handOff;  // restored into the Windows folder, or null
  const char16_t* library;
  // This and the following names are null for COM registration, which looks up its ole32 functions
  // by literal name and does not go through RestoreFiles.
  const char* isOnline;
  const char* prepare;
  const char* registerFiles;
  const char* registerComplete;
  const char* end;
};

// Indexed directly by the kind constants, so the order of the rows must match their values.
const Kind kKinds[3] = {
    {400, u"ActDirBk", u"KstActDr.ini", u"KstExpTk.dat", u"ntdsbcli.dll", "DsIsNTDSOnlineW", "DsRestorePrepareW",
     "DsRestoreRegisterW", "DsRestoreRegisterComplete", "DsRestoreEnd"},
    {401, u"CertSvBk", u"KstCertS.ini", u"KstDbLoc.dat", u"certadm.dll", "CertSrvIsServerOnlineW",
     "CertSrvRestorePrepareW", "CertSrvRestoreRegisterW", "CertSrvRestoreRegisterComplete",
     "CertSrvRestoreEnd"},
    {402, u"ComRegBk", u"KstComRg.ini", nullptr, u"ole32.dll", nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A database's library, bound on Windows NT only and freed on every way out.
class Binding {
 public:
  explicit Binding(const Kind& kind) {
    // A failed load is not reported here; it shows up as error 126 at the first Entry call.
    if (StwIsNT()) m_library = LoadLibraryW(kind.library);
  }
  ~Binding() {
    if (m_library) FreeLibrary(m_library);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  // The entry point, or null with *error 126 (no library) or 127 (no entry).
  template <class F>
  F Entry(const char* name, int* error) const {
    if (!m_library) {
      *error = int(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // F is taken on trust: the type given by the caller must match the real signature of the
    // function, as nothing checks it.
    F f = reinterpret_cast<F>(GetProcAddress(m_library, name));
    if (!f) *error = int(ERROR_PROC_NOT_FOUND);
    return f;
  }

 private:
  HMODULE m_library = nullptr;
};

// The pass's state; the pass runs on one thread.
struct PassState {
  // Both strings are set at the start of StwRestorePass, before any restore runs, and only read
  // after that.
  std::u16string windows;
  std::u16string server;
} gPass;

std::string U8(const std::u16string& s) { return StwUtf8(s); }

std::u16string In(const std::u16string& folder, const std::u16string& name) {
  return folder + u"\\" + name;
}

// The File%04d key of index n.
std::u16string FileKey(int n) {
  char key[16];
  // Four digits are a minimum width: 7 gives File0007 and 10000 gives File10000, which still fits
  // the buffer.
  std::snprintf(key, sizeof key, "File%04d", n);
  return std::u16string(key, key + std::char_traits<char>::length(key));
}

// The info file's value of key, at most size - 1 units; "" when missing.
std::u16string Profile(const std::u16string& info, const std::u16string& key, DWORD size) {
  std::vector<char16_t> buf(size);
  // size counts the terminator, but the returned n does not, so the string is built from exactly n
  // units.
  DWORD n = GetPrivateProfileStringW(u"Kestrum", key.c_str(), u"", buf.data(), size, info.c_str());
  return std::u16string(buf.data(), n);
}

// The values of File0000, File0001 ... up to the first missing one.
std::vector<std::u16string> Targets(const std::u16string& info) {
  std::vector<std::u16string> out;
  for (int n = 0;; ++n) {
    // Numbering must have no gaps: with File0000, File0001 and File0003 present, only the first
    // two are returned. An empty value ends the list like a missing one.
    std::u16string v = Profile(info, FileKey(n), 2048);
    if (v.empty()) return out;
    out.push_back(v);
  }
}

size_t LastBackslash(const std::u16string& path) { return path.rfind(u'\\'); }

// The decimal digits at the start of text.
uint32_t Decimal(const std::u16string& text) {
  uint32_t v = 0;
  for (char16_t c : text) {
    // Stops at the first character that is not a digit: "305x" goes 3, 30, 305 and ends there.
    // Text without a leading digit gives 0.
    if (c < u'0' || c > u'9') break;
    v = v * 10 + uint32_t(c - u'0');
  }
  return v;
}

// ---- Targets kept inside the database's folders ----

std::u16string Folded(std::u16string s) {
  // Folds only A to Z. Other letters must match exactly, so a difference in their case makes a
  // target count as outside, never as inside.
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return s;
}

// The names of a plain absolute path "X:\a\b" (a trailing backslash
// ignored), the drive first; false for anything else: another form, an empty
// name, "." or "..", a forward slash.
bool PlainNames(std::u16string path, std::vector<std::u16string>* names) {
  names->clear();
  // The length test keeps "C:\" whole, since its backslash is part of the root.
  if (path.size() > 3 && path.back() == u'\\') path.pop_back();
  if (path.size() < 2 || path[1] != u':' || path.find(u'/') != std::u16string::npos) return false;
  size_t at = 0;
  // For "C:\a" the name "C:" ends at 2 and "a" at 4, the path's end. That sets at to 5, past the
  // size, and the loop finishes.
  while (at <= path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string::npos) end = path.size();
    std::u16string name = path.substr(at, end - at);
    // "C:\" yields "C:" and then an empty name at the very end of the path, which is accepted as
    // the bare drive. An empty name further in, as in "C:\a\\b", is refused.
    if (name.empty() || name == u"." || name == u"..") return names->size() == 1 && end == path.size();
    names->push_back(name);
    at = end + 1;
  }
  return true;
}

// True when folder's names begin with those of location.
bool Within(const std::vector<std::u16string>& folder, const std::vector<std::u16string>& location) {
  // An empty location would be a prefix of every folder, so it is refused first. Whole names are
  // compared, so "C:\dbx" is not within "C:\db", while a folder is within itself.
  if (location.empty() || folder.size() < location.size()) return false;
  for (size_t i = 0; i < location.size(); ++i)
    if (Folded(folder[i]) != Folded(location[i])) return false;
  return true;
}

// True when no name of the path, as far as it exists, is a link.
bool NoLinks(const std::vector<std::u16string>& names) {
  std::string linux;
  DWORD err = 0;
  // names must hold at least the drive. Its Linux folder is the starting point, and it is not
  // itself tested for being a link.
  std::u16string root = names[0] + u"\\";
  if (!WinPathToLinux(root.c_str(), &linux, &err)) return false;
  for (size_t i = 1; i < names.size(); ++i) {
    std::string name;
    if (!WinNameToLinux(names[i], &name)) return false;
    if (linux.empty() || linux.back() != '/') linux += '/';
    linux += name;
    // lstat describes the link itself, where stat would follow it and never show one.
    struct stat st;
    if (lstat(linux.c_str(), &st) != 0) return true;  // the rest is made as plain folders
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// True when the target lies inside the database folder or the log folder, or
// is the database's own hand-off file (handOff, "" for none), and nothing on
// its way is a link.
bool TargetAllowed(const std::u16string& target, const std::u16string& dbLocation,
                   const std::u16string& logLocation, const std::u16string& handOff) {
  std::vector<std::u16string> names, db, logs;
  // A target needs a drive, at least one folder and a file name, so "C:\x.dat", with two names, is
  // refused.
  if (!PlainNames(target, &names) || names.size() < 3) return false;
  // Drops the file name, as only the folder is compared. With dbLocation "C:\NTDS", the target
  // "C:\NTDS\sub\a.log" leaves C:, NTDS, sub, which begins with C:, NTDS and so passes.
  std::vector<std::u16string> folder(names.begin(), names.end() - 1);
  // A location that is just a drive does not count, because it would admit every folder on that
  // drive.
  bool inDb = PlainNames(dbLocation, &db) && db.size() > 1 && Within(folder, db);
  bool inLogs = PlainNames(logLocation, &logs) && logs.size() > 1 && Within(folder, logs);
  // The hand-off file lies in the Windows folder, outside both locations, so it is matched by its
  // full path instead.
  bool own = !handOff.empty() && Folded(target) == Folded(handOff);
  return (inDb || inLogs || own) && NoLinks(names);
}

// ---- Files ----

int hsvcCreateFolder(const std::u16string& path) {
  std::u16string p = path;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  // Builds the folders from the top down, because CreateDirectory makes only one level: "C:\a\b"
  // tries "C:\a" and then "C:\a\b". A path without a backslash makes nothing and returns 0.
  size_t at = p.find(u'\\');
  while (at != std::u16string::npos) {
    size_t end = p.find(u'\\', at + 1);
    std::u16string prefix = p.substr(0, end == std::u16string::npos ? p.size() : end);
    at = end;
    if (prefix.size() <= 3 && prefix.back() == u':') continue;
    DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // An existing folder is fine, but a file of that name stops the work with error 183.
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      StwLogf("hsvcCreateFolder: file exists %s", U8(prefix).c_str());
      return int(kErrAlreadyExists);
    }
    StwLogf("hsvcCreateFolder: GetFileAttributes(%s) failed %d", U8(prefix).c_str(), int(GetLastError()));
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      int err = int(GetLastError());
      StwLogf("hsvcCreateFolder: CreateDirectory(%s) failed", U8(prefix).c_str());
      return err;
    }
  }
  return 0;
}

int Copy(const std::u16string& from, const std::u16string& to) {
  // The last argument, 0, lets the copy replace an existing file.
  if (CopyFileW(from.c_str(), to.c_str(), 0)) return 0;
  int err = int(GetLastError());
  StwLogf("hsvcCopyOneFile: CopyFile(%s, %s) failed %d", U8(from).c_str(), U8(to).c_str(), err);
  return err;
}

// The source is found by the target's bare file name: "C:\NTDS\a.log" is read from a.log directly
// in the work folder. Two targets with the same file name would therefore receive the same
// content.
int hsvcCopyOneFile(const std::u16string& workFolder, const std::u16string& target) {
  size_t at = LastBackslash(target);
  std::u16string folder = at == std::u16string::npos ? std::u16string() : target.substr(0, at);
  std::u16string name = at == std::u16string::npos ? target : target.substr(at + 1);
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // The present file is saved to an OldDb folder beside it first, and a failure there returns
    // before the target is overwritten. A repeated run replaces the earlier copy in OldDb.
    std::u16string old = In(folder, u"OldDb");
    if (int err = hsvcCreateFolder(old)) return err;
    if (int err = Copy(target, In(old, name))) return err;
  }
  // The result is not looked at, because the copy that follows fails with its own error if the
  // folder is not there.
  hsvcCreateFolder(folder);
  return Copy(In(workFolder, name), target);
}

// The whole file; 0 or the error, logged with the texts given.
int ReadWhole(const std::u16string& path, std::string* bytes, const char* openFailed,
              const char* readFailed) {
  // The two texts are used as formats with different arguments: openFailed gets the path and the
  // error, readFailed only the error.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int err = int(GetLastError());
    StwLogf(openFailed, U8(path).c_str(), err);
    return err;
  }
  bytes->clear();
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      int err = int(GetLastError());
      StwLogf(readFailed, err);
      CloseHandle(h);
      return err;
    }
    if (n == 0) break;
    bytes->append(buf, n);
  }
  CloseHandle(h);
  return 0;
}

// ---- One database ----

struct Values {
  std::u16string dbLocation, logLocation, databaseName;
  uint32_t lowLog = 0, highLog = 0;
};

int hsvcReadParms(const std::u16string& info, Values* v) {
  std::u16string low, high;
  v->dbLocation = Profile(info, u"DbLocation", 2048);
  v->logLocation = Profile(info, u"LogLocation", 2048);
  low = Profile(info, u"LowLog", 256);
  high = Profile(info, u"HighLog", 256);
  // All four values are required, and the first one missing, in this order, is the one logged. The
  // tests look for empty text, so a log number of "0" is accepted.
  const char* missing = v->dbLocation.empty()    ? "hsvcReadParms: can't get database location from %s"
                        : v->logLocation.empty() ? "hsvcReadParms: can't get log file location from %s"
                        : low.empty()            ? "hsvcReadParms: can't get low log file number from %s"
                        : high.empty()           ? "hsvcReadParms: can't get high log file number from %s"
                                                 : nullptr;
  if (missing) {
    StwLogf(missing, U8(info).c_str());
    return int(kErrBadParameter);
  }
  v->lowLog = Decimal(low);
  v->highLog = Decimal(high);
  return 0;
}

int hsvcReadDbLocFile(Values* v) {
  std::string bytes;
  if (int err = ReadWhole(In(gPass.windows, u"KstDbLoc.dat"), &bytes,
                          "hsvcReadDbLocFile: CreateFile(%s) failed %d", "hsvcReadDbLocFile: ReadFile failed %d"))
    return err;
  std::u16string units;
  // Joins the bytes in pairs, low byte first; an odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
  size_t at = 0;
  // The data is a row of zero-terminated entries, closed by an empty one. Because the loop stops
  // at an empty entry, entry[0] below always exists.
  while (at < units.size() && units[at]) {
    size_t end = units.find(u'\0', at);
    if (end == std::u16string::npos) end = units.size();
    std::u16string entry = units.substr(at, end - at);
    std::u16string path = entry.substr(1);
    // The first unit of an entry says what the rest is. A 0x44 entry is a file path cut at its
    // last backslash: "C:\CA\x.edb" gives dbLocation "C:\CA" and databaseName "x.edb". A 0x82
    // entry is taken whole as the log folder. Both replace what hsvcReadParms stored.
    if (entry[0] == 0x44) {
      size_t slash = LastBackslash(path);
      v->dbLocation = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
      v->databaseName = slash == std::u16string::npos ? path : path.substr(slash + 1);
    } else if (entry[0] == 0x82) {
      v->logLocation = path;
    }
    at = end + 1;
  }
  return 0;
}

int hsvcComRegDbOp(const Binding& ole, const std::u16string& workFolder) {
  using hostio::CoCreateInstanceFn;
  using hostio::CoInitializeFn;
  std::u16string path = In(workFolder, u"KstRegDb.dat");
  int missing = 0;
  auto init = ole.Entry<CoInitializeFn>("CoInitialize", &missing);
  auto create = ole.Entry<CoCreateInstanceFn>("CoCreateInstance", &missing);
  if (!init || !create) return missing;
  HResult hr = init(nullptr);
  // Only negative values are failures: CoInitialize returns 1 when COM is already initialised on
  // the thread.
  if (hr < 0) {
    StwLogf("hsvcComRegDbOp: CoInitialize failed %d", int(hr));
    return hr;
  }
  void* object = nullptr;
  hr = create(hostio::kClsidCatalog, nullptr, hostio::kInProcServer, hostio::kIidUnknown, &object);
  if (hr < 0 || !object) {
    StwLogf("hsvcComRegDbOp: CoCreateInstance failed %d", int(hr));
    return hr < 0 ? hr : int(ERROR_MOD_NOT_FOUND);
  }
  auto* unknown = static_cast<hostio::ComUnknown*>(object);
  void* catalogObject = nullptr;
  hr = unknown->QueryInterface(hostio::kIidCatalog, &catalogObject);
  if (hr < 0 || !catalogObject) {
    StwLogf("hsvcComRegDbOp: QueryInterface failed %d", int(hr));
    // The first interface is held from here on, so each later way out has to release it.
    unknown->Release();
    return hr;
  }
  auto* catalog = static_cast<ComAdminCatalog*>(catalogObject);
  hr = catalog->RestoreREGDB(path.c_str());
  if (hr < 0) StwLogf("hsvcComRegDbOp: RestoreREGDB(%s) failed %d", U8(path).c_str(), int(hr));
  catalog->Release();
  unknown->Release();
  return hr;
}

// Steps 5 to 9: the database put in place and registered. *context receives
// the restore context, *stopped whether Certificate Services was shut down.
int RestoreFiles(int kind, const Binding& lib, const std::u16string& workFolder,
                 const std::u16string& info, void** context, bool* stopped, int* report) {
  const Kind& k = kKinds[kind];
  const char16_t* server = gPass.server.c_str();
  int err = 0;
  auto isOnline = lib.Entry<IsOnlineFn>(k.isOnline, &err);
  auto registerFiles = lib.Entry<RegisterFn>(k.registerFiles, &err);
  auto complete = lib.Entry<RegisterCompleteFn>(k.registerComplete, &err);
  auto control = kind == kStwCertificates ? lib.Entry<ServerControlFn>("CertSrvServerControlW", &err) : nullptr;
  // Every entry point needed so far is looked up before the server is stopped or a file is
  // touched, so a missing one leaves the system as it was.
  if (!isOnline || !registerFiles || !complete || (kind == kStwCertificates && !control)) return err;
  int online = 0;
  if (HResult hr = isOnline(server, &online)) {
    StwLogf("hsvcWin2kDbRestore: IsNTDSOnlineW failed %d", int(hr));
    return hr;
  }
  // Files of a running Active Directory are not replaced. With *report at 0 the caller returns at
  // once, keeping the info file and work folder, and StwRestorePass shows no result box.
  if (online && kind == kStwActiveDirectory) {
    *report = 0;
    StwBox(StwString(413), MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
    return 0;
  }
  // Only Certificate Services can still be online here. It is shut down before its files are
  // replaced, and *stopped tells the caller to start it again after a successful restore.
  if (online) {
    uint32_t size = 0;
    uint8_t* out = nullptr;
    if (HResult hr = control(server, kShutdown, &size, &out)) {
      StwLogf("hsvcWin2kDbRestore: CertSrvServerControl(CSCONTROL_SHUTDOWN) failed %d", int(hr));
      return hr;
    }
    *stopped = true;
  }
  Values v;
  if (int e = hsvcReadParms(info, &v)) return e;
  // Every target is checked before anything is copied.
  std::vector<std::u16string> targets = Targets(info);
  const std::u16string handOff = k.handOff ? In(gPass.windows, k.handOff) : std::u16string();
  // One refused target refuses the whole database, with an event log entry as well as a log line,
  // since the log file may be off.
  for (const std::u16string& t : targets)
    if (!TargetAllowed(t, v.dbLocation, v.logLocation, handOff)) {
      StwLogf("hsvcWin2kDbRestore: target %s is outside the database and log folders", U8(t).c_str());
      StwEvent(EVENTLOG_ERROR_TYPE, u"Refused to restore " + t +
                                        u": it is outside the database and log folders.");
      return int(kErrAccessDenied);
    }
  for (const std::u16string& t : targets)
    if (int e = hsvcCopyOneFile(workFolder, t)) return e;
  HResult hr = 0;
  if (kind == kStwActiveDirectory) {
    auto prepare = lib.Entry<DsRestorePrepareFn>(k.prepare, &err);
    if (!prepare) return err;
    std::string token;
    // This must come after the copy loop: the token file is also this database's hand-off file, so
    // the copies may only just have put it there.
    if (int e = ReadWhole(In(gPass.windows, u"KstExpTk.dat"), &token,
                          "hsvcReadTokenFile: CreateFile(%s) failed %d", "hsvcReadTokenFile: ReadFile failed %d"))
      return e;
    v.databaseName = u"ntds.dit";
    hr = prepare(server, 4, token.data(), uint32_t(token.size()), context);
  } else {
    auto prepare = lib.Entry<CertRestorePrepareFn>(k.prepare, &err);
    if (!prepare) return err;
    // Like the token, KstDbLoc.dat can be among the files just copied, so it is read only now. It
    // also supplies the database name, which the info file does not give.
    if (int e = hsvcReadDbLocFile(&v)) return e;
    hr = prepare(server, 1, context);
  }
  if (hr) {
    StwLogf("hsvcWin2kDbRestore: RestorePrepare failed %d", int(hr));
    return hr;
  }
  std::u16string database = In(v.dbLocation, v.databaseName);
  // Without a log folder the logs are taken to lie beside the database. The same folder is then
  // passed to the register call as checkpoint, log and backup log folder.
  std::u16string logs = v.logLocation.empty() ? v.dbLocation : v.logLocation;
  // Old and new name are the same, as the database goes back to where it was.
  RestoreMapEntry map{database.c_str(), database.c_str()};
  hr = registerFiles(*context, logs.c_str(), logs.c_str(), &map, 1, logs.c_str(), v.lowLog, v.highLog);
  if (hr) {
    StwLogf("hsvcWin2kDbRestore: RestoreRegister failed %d", int(hr));
    return hr;
  }
  // Reached only when registering succeeded, so the result passed on is 0. The context is not
  // ended here; the caller does that, on success and failure alike.
  hr = complete(*context, 0);
  if (hr) StwLogf("hsvcWin2kDbRestore: RestoreRegisterComplete failed %d", int(hr));
  return hr;
}

// The result box of one database.
void ResultBox(int result, int nameId) {
  std::u16string name = StwString(nameId);
  if (result == 0) {
    StwBox(StwFormat(StwString(415), {name}), MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
    return;
  }
  // The stand-in keeps no message table, so the number is shown.
  StwBox(StwFormat(StwString(417), {name}, {uint32_t(result)}), MB_ICONHAND | MB_SETFOREGROUND | MB_TOPMOST);
}

// A failure is only logged and the pass goes on, leaving a later step to fail if it needed the
// privilege.
void hsvcEnablePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    StwLogf("hsvcEnablePrivilege: OpenProcessToken failed %d", int(GetLastError()));
    return;
  }
  TOKEN_PRIVILEGES p{};
  if (!LookupPrivilegeValueW(nullptr, u"SeRestorePrivilege", &p.Privileges[0].Luid)) {
    StwLogf("hsvcEnablePrivilege: LookupPrivilegeValue failed %d", int(GetLastError()));
  } else {
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token, 0, &p, sizeof p, nullptr, nullptr))
      StwLogf("hsvcEnablePrivilege: AdjustTokenPrivileges failed %d", int(GetLastError()));
  }
  CloseHandle(token);
}

}  // namespace

bool StwIsNT() {
  OSVERSIONINFOA v{};
  // GetVersionEx fails unless the size field is filled in first.
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Returns 0 or an error, but 0 alone does not mean a restore took place: it is also returned when
// there is no info file or Active Directory is online. Only *report = 1 together with 0 means
// restored.
int hsvcWin2kDbRestore(int kind, int* found, int* report, int rebootPending) {
  const Kind& k = kKinds[kind];
  Binding lib(k);
  *found = 0;
  *report = 0;
  std::u16string workFolder = In(gPass.windows, k.workFolder);
  std::u16string info = In(workFolder, k.infoFile);
  if (GetFileAttributesW(info.c_str()) == INVALID_FILE_ATTRIBUTES) {
    StwLogf("hsvcWin2kDbRestore: GetFileAttributes(%s) failed %d", U8(info).c_str(), int(GetLastError()));
    return 0;
  }
  *found = 1;
  *report = 1;
  void* context = nullptr;
  // Set by RestoreFiles and kept here because the restart has to wait until the restore context is
  // ended and the work files are gone.
  bool stopped = false;
  int result = 0;
  if (kind == kStwComRegistration) {
    result = hsvcComRegDbOp(lib, workFolder);
  } else {
    // Turns an exception into error 1359, so the context is still ended below and the pass can go
    // on to the next database.
    try {
      result = RestoreFiles(kind, lib, workFolder, info, &context, &stopped, report);
    } catch (...) {
      StwLogf("hsvcWin2kDbRestore: exception");
      result = int(kErrInternal);
    }
    if (!*report) return 0;  // Active Directory online: left for a later pass
  }
  // Only RestoreFiles sets a context, so the null end name of COM registration is never looked up.
  if (context) {
    int missing = 0;
    if (auto end = lib.Entry<ContextFn>(k.end, &missing)) end(context);
  }
  // On failure the info file and the work folder stay, so a later pass finds the database still
  // due.
  if (result) return result;
  // The list is read from the info file again, so the info file must be deleted after this loop.
  // Each work file is found by the target's bare name, as in hsvcCopyOneFile.
  for (const std::u16string& t : Targets(info)) {
    size_t at = LastBackslash(t);
    std::u16string name = at == std::u16string::npos ? t : t.substr(at + 1);
    if (!name.empty() && name != u"." && name != u"..") DeleteFileW(In(workFolder, name).c_str());
  }
  DeleteFileW(info.c_str());
  // Removes only an empty folder, so files not named in the list stay, and the folder with them.
  RemoveDirectoryW(workFolder.c_str());
  if (stopped) {
    int missing = 0;
    auto control = lib.Entry<ServerControlFn>("CertSrvServerControlW", &missing);
    uint32_t size = 0;
    uint8_t* out = nullptr;
    HResult hr = control ? control(gPass.server.c_str(), kRestart, &size, &out) : missing;
    // A failed restart gets a box only when no reboot is pending, and the function still returns 0
    // because the restore itself is done.
    if (hr && !rebootPending) {
      StwLogf("hsvcWin2kDbRestore: CertSrvServerControl(CSCONTROL_RESTART) failed %d", int(hr));
      StwBox(StwString(418), MB_ICONHAND | MB_SETFOREGROUND | MB_TOPMOST);
    }
  }
  return 0;
}

void StwRestorePass(bool logOn) {
  StwLogStart(logOn);
  char16_t windows[2048];
  UINT n = GetWindowsDirectoryW(windows, 2048);
  // If the buffer is too small, GetWindowsDirectoryW returns the length it needs, so n of 2048 or
  // more means the buffer holds no usable path.
  gPass.windows.assign(windows, n < 2048 ? n : 0);
  std::u16string marker = In(gPass.windows, u"KstRgRst.ini");
  // A read-only file cannot be deleted, so its attributes are cleared first. Neither call is
  // checked, as the marker may not exist.
  SetFileAttributesW(marker.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(marker.c_str());
  hsvcEnablePrivilege();
  char16_t name[257];
  DWORD size = 257;
  // On success size has become the name's length without the terminator.
  gPass.server = GetComputerNameW(name, &size) ? std::u16string(name, size) : std::u16string();

  bool rebootNeeded = false;
  int found = 0, report = 0;
  int result = hsvcWin2kDbRestore(kStwComRegistration, &found, &report, 0);
  if (report) {
    ResultBox(result, 402);
    // Only a restore that was reported and succeeded asks for a reboot. The flag goes to the later
    // calls, where it silences the box for a failed service restart.
    rebootNeeded = result == 0;
  }
  result = hsvcWin2kDbRestore(kStwActiveDirectory, &found, &report, rebootNeeded);
  if (report) {
    ResultBox(result, 400);
    if (!rebootNeeded) rebootNeeded = result == 0;
  }
  result = hsvcWin2kDbRestore(kStwCertificates, &found, &report, rebootNeeded);
  // Unlike the other two, a restored Certificate Services does not ask for a reboot, since its
  // service is restarted instead.
  if (report) ResultBox(result, 401);
  if (rebootNeeded) StwBox(StwString(419), MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
  StwLogClose();
}
