// Windows 2000 system databases: backup and restore through the databases'
// own backup libraries, and the hand-off files of an offline restore.
#include "hostio/w2db.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "hostio/comcatalog.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/regrecords.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"

namespace hostio {

namespace {

using Slot = TWin2kDbRunTimeLinking::Slot;

// Answered where an entry point of the bound library is needed but Fn or Export gave null, whether
// because no library was loaded or because it lacks that export.
constexpr int kNotSupported = -1012;
constexpr int kFolderInTheWay = -1023;
constexpr int kBadTarget = -1101;
// W2dbBackupStart answers this when the status query succeeded and reported the service as down; a
// failed query does not lead to it.
constexpr int kOffline = -3116;
constexpr int kNoRestart = -3115;
constexpr int kNoMemory = -3100;
// The leading kind character of an entry in the backup log list that marks a patch file rather
// than a log; W2dbEnumDatabaseFiles and W2dbBackupOpen both treat such an entry specially.
constexpr char16_t kPatchChar = u'%';
// The first unit of an entry in the locations list; ReadDbLocFile uses these two kinds and passes
// over the rest.
constexpr char16_t kLocDatabase = 68;
constexpr char16_t kLocLogFolder = 130;

// The entry points' signatures.
using IsOnlineFn = HResult (*)(const char16_t* server, int* online);
using DsBackupPrepareFn = HResult (*)(const char16_t* server, uint32_t grbit, uint32_t flags,
                                      void** token, uint32_t* tokenSize, void** context);
using CertBackupPrepareFn = HResult (*)(const char16_t* server, uint32_t grbit, uint32_t flags,
                                        void** context);
using ListFn = HResult (*)(void* context, char16_t** list, uint32_t* size);
using OpenFileFn = HResult (*)(void* context, const char16_t* path, uint32_t hint, int64_t* size);
using ReadFn = HResult (*)(void* context, void* buffer, uint32_t size, uint32_t* read);
using ContextFn = HResult (*)(void* context);
using FreeFn = void (*)(void* buffer);
using DsRestorePrepareFn = HResult (*)(const char16_t* server, uint32_t flags, void* token,
                                       uint32_t tokenSize, void** context);
using CertRestorePrepareFn = HResult (*)(const char16_t* server, uint32_t flags, void** context);
// Passed by pointer to the register entry point, so its layout is part of that library's
// interface. W2dbRestore puts the same path in both fields, which keeps the database where it was
// restored.
struct RestoreMapEntry {
  const char16_t* databaseName;
  const char16_t* newDatabaseName;
};
using RegisterFn = HResult (*)(void* context, const char16_t* checkpoint, const char16_t* logs,
                               RestoreMapEntry* map, int32_t count, const char16_t* backupLogs,
                               uint32_t lowLog, uint32_t highLog);
using RegisterCompleteFn = HResult (*)(void* context, HResult result);
using ServerControlFn = HResult (*)(const char16_t* server, uint32_t control, uint32_t* size,
                                    uint8_t** out);

// Indexed by Slot, so the order must match that enumeration and the table below. The two prepare
// pairs have slots of their own because their signatures differ: backup at 2 and 3, restore at 13
// and 14. A null name is not looked up.
const char* const kDsNames[TWin2kDbRunTimeLinking::kSlots] = {
    nullptr, "DsIsNTDSOnlineW", "DsBackupPrepareW", nullptr, "DsBackupGetDatabaseNamesW",
    "DsBackupOpenFileW", "DsBackupRead", "DsBackupClose", "DsBackupGetBackupLogsW",
    "DsBackupTruncateLogs", "DsBackupEnd", "DsBackupFree", "DsRestoreGetDatabaseLocationsW",
    "DsRestorePrepareW", nullptr, "DsRestoreRegisterW", "DsRestoreRegisterComplete",
    "DsRestoreEnd", nullptr, nullptr};
// The same slots for the certificate library. The last two, server control and the dynamic file
// list, have no counterpart in the table above.
const char* const kCertNames[TWin2kDbRunTimeLinking::kSlots] = {
    nullptr, "CertSrvIsServerOnlineW", nullptr, "CertSrvBackupPrepareW",
    "CertSrvBackupGetDatabaseNamesW", "CertSrvBackupOpenFileW", "CertSrvBackupRead",
    "CertSrvBackupClose", "CertSrvBackupGetBackupLogsW", "CertSrvBackupTruncateLogs",
    "CertSrvBackupEnd", "CertSrvBackupFree", "CertSrvRestoreGetDatabaseLocationsW", nullptr,
    "CertSrvRestorePrepareW", "CertSrvRestoreRegisterW", "CertSrvRestoreRegisterComplete",
    "CertSrvRestoreEnd", "CertSrvServerControlW", "CertSrvBackupGetDynamicFileListW"};

template <class F>
F Fn(const Win2DbParms* job, Slot slot) {
  // Null without a binding or without the entry, so test the answer before calling it. The cast
  // checks nothing: F has to be the signature that belongs to the slot.
  return job->binding ? reinterpret_cast<F>(job->binding->Entry(slot)) : nullptr;
}

// Binds on first use, so the kind must be set before the first call that gets here: an existing
// binding is kept even if the kind changes later. Without memory the binding stays null and Fn
// then answers null for every slot.
void Bind(Win2DbParms* job) {
  if (job->binding) return;
  void* room = MemAlloc(int(sizeof(TWin2kDbRunTimeLinking)));
  if (room) job->binding = new (room) TWin2kDbRunTimeLinking(job->kind);
}

// The folder's file of that name.
TPCFileLoc In(const TPCFolderLoc& folder, const char16_t* name) {
  TPCFileLoc file;
  TPCString n(name);
  file.Set(&folder, &n);
  return file;
}

TPCFileLoc InWindows(const char16_t* name) {
  TPCFolderLoc windows;
  windows.SetToWindows();
  return In(windows, name);
}

// The text after the last backslash; false without one, or for a name that
// is empty, "." or "..".
bool NameOf(const TPCString& path, TPCString* name) {
  // The search starts at the last character and runs backwards.
  short at = path.FindChar(u'\\', short(path.Length() - 1), -1);
  if (at < 0) return false;
  *name = path.Mid(short(at + 1), short(path.Length() - at - 1));
  // The name is later joined to a folder, where "." or ".." would lead to the folder itself or its
  // parent instead of a file in it.
  return !name->IsEmpty() && name->Compare(u".", 1, 1) != 0 && name->Compare(u"..", 2, 1) != 0;
}

// The text before the last backslash.
TPCString FolderOf(const TPCString& path) {
  short at = path.FindChar(u'\\', short(path.Length() - 1), -1);
  return at < 0 ? TPCString() : path.Left(at);
}

// One doubled backslash before the file name collapsed.
TPCString FixedPath(const TPCString& path) {
  short at = path.FindChar(u'\\', short(path.Length() - 1), -1);
  if (at > 0 && path[short(at - 1)] == u'\\')
    return path.Left(at) + path.Mid(short(at + 1), short(path.Length() - at - 1));
  return path;
}

// The entries of a zero-separated list ended by an empty entry.
uint32_t CountEntries(const char16_t* units, uint32_t size) {
  // The size is in bytes, hence the half. With "ab", zero, "c", zero, zero in 12 bytes the inner
  // loop moves i to 3 and then to 5, where the empty entry ends the count at 2. The bound also
  // stops a list that lacks its closing zero.
  uint32_t count = 0, n = size / 2;
  for (uint32_t i = 0; i < n && units[i]; ++count)
    while (i < n && units[i++]) {
    }
  return count;
}

// Nothing is checked against the list's size here, so the index must be below what CountEntries
// gave for the same list.
const char16_t* EntryAt(const char16_t* units, uint32_t index) {
  while (index--) units += std::char_traits<char16_t>::length(units) + 1;
  return units;
}

// A buffer of the backup library handed back to it.
void FreeBuffer(const Win2DbParms* job, void* buffer) {
  // The memory belongs to the backup library's allocator, so it goes back through that library's
  // own entry and not through MemFree. This needs the binding to be alive still.
  if (!buffer) return;
  if (auto free = Fn<FreeFn>(job, Slot::kFree)) free(buffer);
}

void FreeList(const Win2DbParms* job, W2dbList* list) {
  // The fetched mark and the count are left as they are: W2dbEnumDatabaseFiles needs them to step
  // over a list it has already released.
  FreeBuffer(job, list->units);
  list->units = nullptr;
}

// Fetches a list once per backup (again when freed and asked for again).
int FetchList(Win2DbParms* job, W2dbList* list, Slot slot, const char* failed, const char* done) {
  if (list->units) return 0;
  auto fetch = Fn<ListFn>(job, slot);
  if (!fetch) return kNotSupported;
  if (HResult hr = fetch(job->context, &list->units, &list->size)) {
    // Whatever a failed call left in the pointer is dropped, so that it is neither taken for a
    // fetched list next time nor handed to FreeBuffer.
    list->units = nullptr;
    return MapAndLogErr(nullptr, failed, hr);
  }
  if (done) DebugLogf(5, done);
  // Set on success even when the library gave no list. The count is then 0 and the enumeration
  // treats the part as finished instead of failing.
  list->fetched = 1;
  list->count = list->units ? CountEntries(list->units, list->size) : 0;
  return 0;
}

// Whether the folders name this running system.
bool IsThisSystem(const TPCFolderLoc* systemFolder, const TPCFolderLoc* root) {
  // Both have to match: the folder must be the running Windows folder, and the root must be the
  // root of the volume holding it. If the Windows folder or its volume can't be found, the answer
  // is false.
  TPCFolderLoc windows;
  if (windows.SetToWindows() || !(*systemFolder == windows) || !root->IsRoot()) return false;
  TWinDisk volume;
  return windows.GetVol(&volume) == 0 && *root == volume;
}

bool IsFileThere(const TPCFileLoc& file) {
  // A folder of that name does not count as the file.
  unsigned attributes = 0;
  return UGetFileAttributes(&file.Path(), &attributes) == 0 && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder below the restored system folder that collects the files of an offline restore. A
// kind that is neither of the first two takes the COM+ name, here and in InfoFileName.
const char16_t* WorkFolderName(uint32_t kind) {
  return kind == kDbActiveDirectory ? u"ActDirBk" : kind == kDbCertificates ? u"CertSvBk" : u"ComRegBk";
}

const char16_t* InfoFileName(uint32_t kind) {
  return kind == kDbActiveDirectory ? u"KstActDr.ini" : kind == kDbCertificates ? u"KstCertS.ini" : u"KstComRg.ini";
}

// True when the info file's ANSI text holds the value unchanged.
bool FitsInfoFile(const TPCString& value) {
  const int n = value.Length();
  // Answered before the conversion, because WideCharToMultiByte fails on a length of 0 and an
  // empty value would look like one that does not fit.
  if (n == 0) return true;
  std::string bytes(size_t(n) * 2, '\0');
  BOOL lost = 0;
  // The flag is set when a character has no counterpart in the code page and the default character
  // took its place.
  return WideCharToMultiByte(CP_ACP, 0, value.Data(), n, bytes.data(), int(bytes.size()), nullptr, &lost) > 0 &&
         !lost;
}

// One value of the info file; -1101 for a value its text cannot hold.
int WriteInfo(Win2DbParms* job, const char16_t* key, const TPCString& value) {
  // Checked before the key is built, so a refused value neither writes anything nor uses up a file
  // number.
  if (!FitsInfoFile(value)) {
    DebugLogf(5, "W2dbWriteInfoFile: \"%s\" does not fit the info file's code page", &value);
    return kBadTarget;
  }
  // With a null key the value gets the next numbered one: File0000, File0001 and so on, counted
  // from the 0 that W2dbRestoreStart sets.
  TPCString section(u"Kestrum"), k;
  if (key) k = key;
  else k.SPrintf(u"File%04d", job->fileCounter++);
  int err = UWritePrivateProfileString(&section, &k, &value, &job->infoFile.Path());
  return err ? MapAndLogErr(nullptr, "W2dbWriteInfoFile: WritePrivateProfileString failed", err) : 0;
}

// The whole file into a buffer of MemAlloc; -3100 without memory.
int ReadWhole(const TPCFileLoc& loc, uint8_t** data, uint32_t* size) {
  TPCFile file;
  if (int err = file.Open(&loc, 1)) return err;
  uint64_t end = 0;
  if (int err = file.GetEOF(&end)) return err;
  if (int err = file.SetPosFromBegin(0)) return err;
  *data = static_cast<uint8_t*>(MemAlloc(int(end) + 2));
  // On success the caller owns the buffer and releases it with MemFree.
  if (!*data) return kNoMemory;
  unsigned n = unsigned(end);
  // An empty file is not read at all; it succeeds with a buffer and a size of 0.
  int err = n ? file.Read(&n, *data) : 0;
  *size = n;
  // After a failed read the buffer is already gone and the pointer null, so a caller may simply
  // return the error.
  if (err) {
    MemFree(*data);
    *data = nullptr;
  }
  return err;
}

// Takes apart the list that the backup stored as KstDbLoc.dat, byte for byte as the library gave
// it. What it finds replaces the folders W2dbRestoreFileDone has recorded, so W2dbRestore calls it
// before it uses them.
int ReadDbLocFile(Win2DbParms* job) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (int err = ReadWhole(InWindows(u"KstDbLoc.dat"), &data, &size)) return err;
  const char16_t* units = reinterpret_cast<const char16_t*>(data);
  uint32_t count = CountEntries(units, size);
  for (uint32_t i = 0; i < count; ++i) {
    // The first unit is the kind and the path starts right after it. Kind 68 followed by
    // C:\CertLog\ca.edb sets the folder C:\CertLog and the file name ca.edb.
    const char16_t* entry = EntryAt(units, i);
    TPCString path(entry + 1);
    if (entry[0] == kLocDatabase) {
      TPCString folder = FolderOf(path), name;
      job->databaseFolder.SetPath(&folder);
      if (NameOf(path, &name)) job->databaseFileName = name;
    } else if (entry[0] == kLocLogFolder) {
      // This entry's text is the folder itself, so no file name is split off.
      job->logFolder.SetPath(&path);
    }
  }
  MemFree(data);
  return 0;
}

template <class F>
F Export(HMODULE library, const char* name) {
  // Null for a null library, which ComRegDbOp relies on when nothing is bound.
  return library ? reinterpret_cast<F>(GetProcAddress(library, name)) : nullptr;
}

// The COM+ registration database written to (backup) or read from the file
// through the catalog object of the bound "ole32.dll".
int ComRegDbOp(const Win2DbParms* job, const TPCFileLoc& file, int backup) {
  // For this kind the constructor loads the library but takes no entries from it, so the three COM
  // functions are looked up here by name.
  HMODULE library = job->binding ? job->binding->Library() : nullptr;
  auto init = Export<CoInitializeFn>(library, "CoInitialize");
  auto uninit = Export<CoUninitializeFn>(library, "CoUninitialize");
  auto create = Export<CoCreateInstanceFn>(library, "CoCreateInstance");
  if (!init || !uninit || !create) return kNotSupported;
  // Only negative values are failures. S_FALSE, for a thread where COM is already initialized,
  // counts as success and still needs its CoUninitialize below; a failed call must not get one.
  if (HResult hr = init(nullptr); hr < 0) return MapAndLogErr(nullptr, "W2dbComRegOp: CoInitialize failed", hr);
  ComUnknown* unknown = nullptr;
  ComAdminCatalog* catalog = nullptr;
  int result = 0;
  // The chain stops at the first failure and leaves the later pointers null, which is why the
  // releases below test them.
  if (HResult hr = create(kClsidCatalog, nullptr, kInProcServer, kIidUnknown, reinterpret_cast<void**>(&unknown)); hr < 0) {
    result = MapAndLogErr(nullptr, "W2dbComRegOp: CoCreateInstance failed", hr);
  } else if (HResult hr = unknown->QueryInterface(kIidCatalog, reinterpret_cast<void**>(&catalog)); hr < 0) {
    result = MapAndLogErr(nullptr, "W2dbComRegOp: pUnknown->QueryInterface failed", hr);
  } else if (HResult hr = backup ? catalog->BackupREGDB(file.Path().Data()) : catalog->RestoreREGDB(file.Path().Data()); hr < 0) {
    result = MapAndLogErr(nullptr, backup ? "W2dbComRegOp: m_pCatalog->BackupREGDB failed"
                                          : "W2dbComRegOp: m_pCatalog->RestoreREGDB failed", hr);
  }
  // The interfaces have to be released before CoUninitialize, which may unload the server that
  // holds their code.
  if (catalog) catalog->Release();
  if (unknown) unknown->Release();
  uninit();
  return result;
}

}  // namespace

TWin2kDbRunTimeLinking::TWin2kDbRunTimeLinking(uint32_t kind) {
  const HIOHostFacts& facts = HostFacts();
  // Before Windows 2000 no library is loaded, so the operations that need an entry point answer
  // that they are not supported.
  if (!facts.nt || facts.major < 5) return;
  const char* library = kind == kDbActiveDirectory ? "ntdsbcli.dll"
                        : kind == kDbCertificates  ? "certadm.dll"
                                                   : "ole32.dll";
  m_library = LoadLibraryA(library);
  // The COM+ kind ends here with just the library, since ComRegDbOp finds its own exports.
  if (!m_library || (kind != kDbActiveDirectory && kind != kDbCertificates)) return;
  const char* const* names = kind == kDbActiveDirectory ? kDsNames : kCertNames;
  // Slot 0 has no name in either table. An export the library lacks gives a null entry, which
  // shows up when an operation asks Fn for it and not here.
  for (int i = 1; i < kSlots; ++i)
    if (names[i]) m_entries[i] = reinterpret_cast<void*>(GetProcAddress(m_library, names[i]));
}

TWin2kDbRunTimeLinking::~TWin2kDbRunTimeLinking() {
  // The entry pointers are dead after this, so buffers of the library have to be given back
  // earlier.
  if (m_library) FreeLibrary(m_library);
}

Win2DbParms::Win2DbParms() {
  // Must come before the name is copied, because Reset fills computerName with zeros.
  Reset();
  TPCString name;
  // One unit less than the array holds, so a name that is too long is cut and the zero left by
  // Reset still ends it.
  constexpr short kRoom = short(sizeof computerName / 2 - 1);
  if (UGetComputerName(&name) == 0)
    std::memcpy(computerName, name.Data(), size_t(std::min(name.Length(), kRoom)) * 2);
}

Win2DbParms::~Win2DbParms() {
  // Comes before the binding is destroyed: Reset returns the lists and the expiry token through
  // the library's free entry.
  Reset();
  if (binding) {
    // Bind built the object in memory from MemAlloc, so the destructor is called by hand and the
    // memory released separately; delete would not match.
    binding->~TWin2kDbRunTimeLinking();
    MemFree(binding);
  }
}

int Win2DbParms::Reset() {
  // The buffers are returned before any field is cleared, while their pointers are still known.
  // The binding itself outlives a Reset.
  for (W2dbList* l : {&locations, &names, &logs, &dynamic}) FreeList(this, l);
  FreeBuffer(this, expiryToken);
  if (!tempFile.Path().IsEmpty()) tempFile.Delete(0);
  kind = 0;
  std::memset(computerName, 0, sizeof computerName);
  // The context is only forgotten here; ending it with the library is the work of W2dbBackupStop
  // or W2dbRestore.
  context = nullptr;
  openFile.Close();
  expiryToken = nullptr;
  expiryTokenSize = 0;
  // Unlike FreeList this also clears the fetched marks and counts, so the next enumeration asks
  // the library again.
  locations = names = logs = dynamic = W2dbList();
  bytesLeft = 0;
  fileOpen = openFileKind = 0;
  readPointer = nullptr;
  serviceStopped = 0;
  tempFile.Reset();
  targetSystemFolder.Reset();
  targetRoot.Reset();
  live = 0;
  restoredSystemFolder.Reset();
  workFolder.Reset();
  infoFile.Reset();
  patchFilePath.Clear();
  fileCounter = 0;
  databaseFileName.Clear();
  databaseFolder.Reset();
  logFolder.Reset();
  lowestLog = highestLog = 0;
  listedAll = 0;
  return 0;
}

// ---- Backup ----

int W2dbStatus(Win2DbParms* job, int* online) {
  Bind(job);
  *online = 0;
  // The COM+ registration database is reached through the catalog object and has no service to
  // ask, so it counts as online.
  if (job->kind == kDbComRegistration) {
    *online = 1;
    return 0;
  }
  auto isOnline = Fn<IsOnlineFn>(job, Slot::kIsOnline);
  if (!isOnline) return kNotSupported;
  int up = 0;
  // Any nonzero result means the server could not be asked. The caller then gets -1 with online at
  // 0, which is not the same as a successful answer of offline.
  if (HResult hr = isOnline(job->computerName, &up)) {
    DebugLogf(5, "W2dbStatus: Unable to contact %d", int(hr));
    return -1;
  }
  *online = up ? 1 : 0;
  const TPCString state(up ? u"ONLINE" : u"OFFLINE");
  DebugLogf(5, "W2dbStatus: NT database Service is %s!", &state);
  return 0;
}

int W2dbBackupStart(Win2DbParms* job) {
  Bind(job);
  // A new backup has to be enumerated to its end again before W2dbBackupStop may truncate logs.
  job->listedAll = 0;
  bool database = job->kind == kDbActiveDirectory || job->kind == kDbCertificates;
  // Tested separately because the check below passes over a failed W2dbStatus, and a missing entry
  // point would be lost there.
  if (database && !Fn<IsOnlineFn>(job, Slot::kIsOnline)) return kNotSupported;
  int online = 0;
  // Refuses only on a definite offline. If the server could not be asked, the prepare call goes
  // ahead and its own error is reported. The COM+ kind needs no prepare and keeps a null context.
  if (W2dbStatus(job, &online) == 0 && !online) return kOffline;
  HResult hr = 0;
  if (job->kind == kDbActiveDirectory) {
    auto prepare = Fn<DsBackupPrepareFn>(job, Slot::kBackupPrepareDs);
    if (!prepare) return kNotSupported;
    // The token belongs to the library. It is kept until Reset, since W2dbBackupOpen serves it to
    // the caller as a file of its own.
    hr = prepare(job->computerName, 0, 1, &job->expiryToken, &job->expiryTokenSize, &job->context);
  } else if (job->kind == kDbCertificates) {
    auto prepare = Fn<CertBackupPrepareFn>(job, Slot::kBackupPrepareCert);
    if (!prepare) return kNotSupported;
    hr = prepare(job->computerName, 0, 1, &job->context);
  }
  if (hr) return MapAndLogErr(nullptr, "W2dbBackupStart: DsBackupPrepare failed for server", hr);
  DebugLogf(5, "W2dbBackupStart: DsBackupPrepare successful!");
  return 0;
}

// Called with n from 0 upwards until kEnumEnd; n counts through the hand-off file, the databases,
// the logs and the dynamic files in turn. Reaching the end is what sets listedAll, so stopping
// earlier keeps W2dbBackupStop from truncating logs.
int W2dbEnumDatabaseFiles(Win2DbParms* job, int n, Win2DbFileInfo* entry) {
  entry->Reset();
  Bind(job);
  // Gives only a name in the Windows folder, and no such file need exist during a backup:
  // W2dbBackupOpen takes the content from memory or from a temporary file. A live restore puts the
  // file at that place, where W2dbRestore or ComRegDbOp reads it.
  auto handOff = [&](const char16_t* name, uint32_t fileKind) {
    entry->m_fileKind = fileKind;
    entry->m_filePath = InWindows(name).Path();
    return 0;
  };
  if (job->kind == kDbComRegistration) {
    if (n == 0) return handOff(u"KstRegDb.dat", kDbComPlus);
    job->listedAll = 1;
    return kEnumEnd;
  }
  if (job->kind == kDbActiveDirectory) {
    if (n == 0) return handOff(u"KstExpTk.dat", kDbExpiryToken);
    --n;
  } else if (job->kind == kDbCertificates) {
    if (n == 0) {
      // Fetched already here, so that a failure ends the enumeration instead of appearing when the
      // file is opened.
      if (int err = FetchList(job, &job->locations, Slot::kDatabaseLocations,
                              "W2dbBackupStart: DsRestoreGetDatabaseLocationsW failed", nullptr))
        return err;
      return handOff(u"KstDbLoc.dat", kDbLocations);
    }
    // Past the hand-off file the list is no longer needed; W2dbBackupOpen fetches it again should
    // the file be opened later.
    FreeList(job, &job->locations);
    --n;
  }
  struct Part {
    W2dbList* list;
    Slot slot;
    uint32_t fileKind;
    const char* failed;
    const char* done;
  } parts[] = {
      {&job->names, Slot::kDatabaseNames, kDbDatabase, "W2dbBackupStart: DsBackupGetDatabaseNames failed",
       "W2dbBackupStart: DsBackupGetDatabaseNames for server successful!"},
      {&job->logs, Slot::kBackupLogs, kDbLog, "W2dbBackupStart: DsBackupGetBackupLogs failed",
       "W2dbBackupStart: DsBackupGetBackupLogs for server successful!"},
      {&job->dynamic, Slot::kDynamicFiles, kDbDynamic,
       "W2dbBackupStart: CertSrvBackupGetDynamicFileList failed",
       "W2dbBackupStart: CertSrvBackupGetDynamicFileList for server successful!"},
  };
  // With two databases and three logs in an Active Directory backup, n = 4 becomes 3 after the
  // token, 3 is past the databases and leaves 1, which is the second log. n = 6 leaves 0 after
  // both lists and ends the enumeration.
  for (const Part& p : parts) {
    if (p.fileKind == kDbDynamic && job->kind != kDbCertificates) break;
    // A list is fetched when its count is not known yet, or again when n falls inside it and it
    // may have been released. One that is merely stepped over is not fetched a second time.
    if (!p.list->fetched || n < int(p.list->count))
      if (int err = FetchList(job, p.list, p.slot, p.failed, p.done)) return err;
    if (n >= int(p.list->count)) {
      // Gives the list back as soon as n has passed it; its count survives and is used on the next
      // line.
      FreeList(job, p.list);
      n -= int(p.list->count);
      continue;
    }
    const char16_t* at = EntryAt(p.list->units, uint32_t(n));
    entry->m_fileKind = p.fileKind;
    // These entries have no leading kind character, so the path starts at the first unit.
    if (p.fileKind == kDbDynamic) {
      entry->m_filePath = at;
      return 0;
    }
    entry->m_kindChar = at[0];
    TPCString path(at + 1);
    if (p.fileKind == kDbDatabase) {
      entry->m_filePath = path;
      return 0;
    }
    path = FixedPath(path);
    TPCString name;
    if (entry->m_kindChar == kPatchChar) {
      // The entry reports a place in the log folder, so that the patch file is restored beside the
      // logs, while W2dbBackupOpen needs the real path kept here. There is room for one: open a
      // patch file before enumerating the next.
      job->patchFilePath = path;
      // The log folder is known from a log entry seen earlier. With logs in D:\logs,
      // D:\db\ntds.pat is reported as D:\logs\ntds.pat; before the first log the path stays as it
      // is.
      if (job->logFolder.IsValid() && NameOf(path, &name)) {
        TPCFileLoc moved;
        moved.Set(&job->logFolder, &name);
        path = moved.Path();
      }
    } else {
      TPCString folder = FolderOf(path);
      job->logFolder.SetPath(&folder);
    }
    entry->m_filePath = path;
    return 0;
  }
  job->listedAll = 1;
  return kEnumEnd;
}

int W2dbBackupOpen(Win2DbParms* job, Win2DbFData* item, Win2DbFileInfo* entry) {
  entry->m_fileKind = item->m_fileKind;
  entry->m_kindChar = item->m_kindChar;
  entry->m_filePath = item->m_filePath;
  entry->m_size = 0;
  // Cleared first, so that after a failed open a read finds nothing left.
  job->bytesLeft = 0;
  int result = 0;
  switch (item->m_fileKind) {
    case kDbExpiryToken:
      job->bytesLeft = job->expiryTokenSize;
      // Reads walk through the job's own buffer with this pointer; nothing is copied, so the
      // buffer must stay until the file has been read.
      job->readPointer = static_cast<const uint8_t*>(job->expiryToken);
      break;
    case kDbLocations:
      result = FetchList(job, &job->locations, Slot::kDatabaseLocations,
                         "W2dbBackupStart: DsRestoreGetDatabaseLocationsW failed", nullptr);
      // The whole list in bytes, kind characters and zeros included, in the form ReadDbLocFile
      // takes apart again.
      job->bytesLeft = job->locations.size;
      job->readPointer = reinterpret_cast<const uint8_t*>(job->locations.units);
      break;
    case kDbComPlus:
    case kDbDynamic: {
      TPCFileLoc file;
      if (item->m_fileKind == kDbComPlus) {
        // The catalog can only write to a file, so the database is first exported to a temporary
        // one. W2dbBackupClose deletes it.
        result = job->tempFile.SetTempName();
        if (!result) result = ComRegDbOp(job, job->tempFile, 1);
        file = job->tempFile;
      } else {
        file.SetPath(&item->m_filePath);
      }
      if (!result) result = job->openFile.Open(&file, 1);
      if (result) {
        // The message covers a failed export as well as a failed open. Its answer is ignored, and
        // the caller gets the original error.
        MapAndLogErr(nullptr, "W2dbBackupOpen: TPCFile::Open failed", 0);
      } else {
        result = job->openFile.GetEOF(&job->bytesLeft);
        if (!result) result = job->openFile.SetPosFromBegin(0);
      }
      break;
    }
    default: {
      auto open = Fn<OpenFileFn>(job, Slot::kOpenFile);
      if (!open) {
        result = kNotSupported;
        break;
      }
      // A patch file was enumerated under a log folder path that need not exist, so it is opened
      // by the real one.
      const TPCString& path = item->m_kindChar == kPatchChar ? job->patchFilePath : item->m_filePath;
      int64_t size = 0;
      if (HResult hr = open(job->context, path.Data(), 0x10000, &size))
        result = MapAndLogErr(nullptr, "W2dbBackupOpen: DsBackupOpenFile failed", hr);
      else job->bytesLeft = uint64_t(size);
    }
  }
  item->m_result = entry->m_result = result;
  entry->m_size = job->bytesLeft;
  // Stays 0 after a failure, and W2dbBackupClose then closes nothing.
  job->fileOpen = result == 0;
  job->openFileKind = item->m_fileKind;
  return result;
}

int W2dbBackupRead(Win2DbParms* job, unsigned char* buffer, unsigned* length) {
  // Compared in 64 bits before narrowing, so a remainder above 4 GB is not cut. With 10 bytes left
  // and 4096 asked for, 10 are read.
  unsigned want = unsigned(std::min<uint64_t>(*length, job->bytesLeft)), got = 0;
  int result = 0;
  // At the end of the file the answer is success with a length of 0.
  if (want == 0) {
    *length = 0;
    return 0;
  }
  switch (job->openFileKind) {
    case kDbExpiryToken:
    case kDbLocations:
      std::memcpy(buffer, job->readPointer, want);
      job->readPointer += want;
      got = want;
      break;
    case kDbComPlus:
    case kDbDynamic:
      // A single read may give less than was asked, so it repeats until the request is filled, a
      // read gives nothing or one fails.
      while (got < want) {
        unsigned n = want - got;
        if (int err = job->openFile.Read(&n, buffer + got)) {
          // This one code ends the loop quietly with the bytes read so far; any other is logged
          // and returned.
          if (err != -1114) result = MapAndLogErr(nullptr, "W2dbBackupRead: TPCFile::Read failed", 0);
          break;
        }
        if (n == 0) break;
        got += n;
      }
      break;
    default: {
      auto read = Fn<ReadFn>(job, Slot::kRead);
      if (!read) return kNotSupported;
      while (got < want) {
        uint32_t n = 0;
        HResult hr = read(job->context, buffer + got, want - got, &n);
        // Result 38 is not treated as a failure: the bytes that came with it are still counted,
        // and the loop ends once a read brings none.
        if (hr && hr != 38) {
          result = MapAndLogErr(nullptr, "W2dbBackupRead: DsBackupRead failed", hr);
          break;
        }
        if (n == 0) break;
        got += n;
      }
    }
  }
  *length = got;
  // Bytes read before an error count too, so the remainder matches what the caller has received.
  job->bytesLeft -= got;
  return result;
}

int W2dbBackupClose(Win2DbParms* job) {
  int result = 0;
  if (job->fileOpen) {
    // The expiry token and the locations are read from memory and have nothing to close.
    if (job->openFileKind == kDbComPlus || job->openFileKind == kDbDynamic) {
      result = job->openFile.Close();
      if (job->openFileKind == kDbComPlus) {
        // The export can be deleted only after it is closed. Resetting the location keeps Reset
        // from deleting it again.
        job->tempFile.Delete(0);
        job->tempFile.Reset();
      }
    } else if (job->openFileKind == kDbDatabase || job->openFileKind == kDbLog) {
      auto close = Fn<ContextFn>(job, Slot::kClose);
      // A missing close entry is passed over as success.
      if (HResult hr = close ? close(job->context) : 0)
        result = MapAndLogErr(nullptr, "W2dbBackupClose: DsBackupClose failed", hr);
    }
  }
  job->fileOpen = 0;
  return result;
}

int W2dbBackupStop(Win2DbParms* job, int complete) {
  for (W2dbList* l : {&job->locations, &job->names, &job->logs, &job->dynamic}) FreeList(job, l);
  int result = 0;
  auto truncate = Fn<ContextFn>(job, Slot::kTruncateLogs);
  // Truncating removes logs at the source, so it takes both the caller's word that the backup is
  // complete and an enumeration that ran to its end.
  if (truncate && job->context && complete && job->listedAll) {
    if (HResult hr = truncate(job->context)) {
      DebugLogf(5, "W2dbBackupStop: DsBackupTruncateLogs failed for server - Error Code: %d", int(hr));
      result = MapWindowsError(hr);
    } else {
      DebugLogf(5, "W2dbBackupStop: DB logs truncated successfully on server!");
    }
  } else if (job->context && truncate) {
    DebugLogf(5, "W2dbBackupStop: backup not complete, logs kept");
  }
  auto end = Fn<ContextFn>(job, Slot::kEnd);
  // Ends the backup also after a failed truncation. If both fail, the error returned is the one
  // from ending.
  if (end && job->context) {
    if (HResult hr = end(job->context)) {
      DebugLogf(5, "W2dbBackupStop: DsBackupEnd failed for server - Error Code: %d", int(hr));
      result = MapWindowsError(hr);
    } else {
      DebugLogf(5, "W2dbBackupStop: Server successfully backed up");
    }
    // Cleared even when ending failed, so that a second stop does not use the context again.
    job->context = nullptr;
  }
  // Tried after every stop, complete or not; a failure is logged but does not change the result of
  // the backup.
  W2dbInstallHelperSvc();
  return result;
}

int W2dbInstallHelperSvc() {
  // This handle adds no reference to the module, so it is not freed.
  HMODULE self = GetModuleHandleW(u"hostio.dll");
  char16_t path[512];
  DWORD n = self ? GetModuleFileNameW(self, path, 512) : 0;
  TPCFolderLoc folder;
  // A return of 512 means the path was cut to the buffer. The folder then stays unset and the
  // function reports the module as not found.
  if (n > 0 && n < 512) {
    TPCString text(path, short(n));
    TPCFileLoc library;
    library.SetPath(&text);
    if (library.GetParent(&folder) != 0) folder.Reset();
  }
  PROCESS_INFORMATION started{};
  const char16_t* install[] = {u"-i"};
  // LastErr is read directly after the failed start, before another call can change it. Success
  // means just that the program was started; its outcome is not waited for.
  int err = !folder.IsValid() ? int(ERROR_MOD_NOT_FOUND)
            : WinCreateProcess(In(folder, u"steward").Path().Data(), install, 1, &started)
                ? 0
                : LastErr();
  if (err) return MapAndLogErr(nullptr, "W2dbInstallHelperSvc: CreateProcess failed", err);
  CloseHandle(started.hProcess);
  return 0;
}

// ---- Restore ----

int W2dbRestoreStart(Win2DbParms* job, const TPCFolderLoc* targetSystemFolder,
                     const TPCFolderLoc* targetRoot) {
  job->targetSystemFolder = *targetSystemFolder;
  job->targetRoot = *targetRoot;
  // Offline is the default: a failed status query, a pending marker or another system's folders
  // leave it at 0.
  job->live = 0;
  int online = 0;
  // A hive swap pending at the next boot forbids a live restore; it is
  // decided before the service would be stopped.
  bool marker = IsFileThere(InWindows(u"KstRgRst.ini"));
  if (W2dbStatus(job, &online) == 0 && !marker) {
    bool here = IsThisSystem(targetSystemFolder, targetRoot);
    // The directory can be replaced in place only while its service is not running, and this
    // function does not stop it. If it is online, the restore goes to the work folder instead.
    if (job->kind == kDbActiveDirectory) job->live = here && !online;
    else job->live = here;
    if (job->live && job->kind == kDbCertificates && online) {
      auto control = Fn<ServerControlFn>(job, Slot::kServerControl);
      if (!control) return kNotSupported;
      if (HResult hr = control(job->computerName, 1, nullptr, nullptr))
        return MapAndLogErr(nullptr, "W2dbRestoreStart: CertSrvServerControlW failed", hr);
      // Set only after the stop succeeded, so W2dbRestoreDone starts a service again only if it
      // was stopped here.
      job->serviceStopped = 1;
    }
  }
  if (job->live) {
    job->infoFile = InWindows(InfoFileName(job->kind));
  } else {
    TPCString name, work(WorkFolderName(job->kind));
    targetSystemFolder->GetName(&name);
    job->restoredSystemFolder.Set(targetRoot, &name);
    job->workFolder.Set(&job->restoredSystemFolder, &work);
    job->infoFile = In(job->workFolder, InfoFileName(job->kind));
  }
  job->fileCounter = 0;
  return 0;
}

int W2dbGetOrigFileLoc(Win2DbParms* job, const Win2DbFData* item, TPCFileLoc* file) {
  const TPCString& path = item->m_filePath;
  TPCString name;
  if (item->m_fileKind == kDbDatabase || item->m_fileKind == kDbLog || item->m_fileKind == kDbDynamic) {
    // These kinds carry paths through a drive share. In \\SRV\C$\NTDS\ntds.dit the backslash after
    // the server is at 5 and the $ at 7; the text from 6 with its second character replaced gives
    // C:\NTDS\ntds.dit. Any other form is refused.
    short d = path.Length() >= 3 && path[0] == u'\\' && path[1] == u'\\' ? path.FindChar(u'\\', 2) : -1;
    if (d < 0 || d + 2 >= path.Length() || path[short(d + 2)] != u'$') return kBadTarget;
    TPCString local = path.Mid(short(d + 1), short(path.Length() - d - 1));
    local.SetAt(1, u':');
    local = FixedPath(local);
    if (!IsPlainPath(local)) return kBadTarget;
    return file->SetPath(&local);
  }
  // The hand-off files keep just their name and go to the target system folder, which in a live
  // restore is the Windows folder where they are read.
  if (!NameOf(path, &name)) return kBadTarget;
  return file->Set(&job->targetSystemFolder, &name);
}

int W2dbGetRestoreFileLoc(Win2DbParms* job, Win2DbFData* item, TPCFileLoc* target) {
  // Live, a file goes back to its original place. Offline, the files gather in the work folder
  // under their bare names, and W2dbRestoreFileDone records where they belong.
  if (job->live) {
    if (int err = W2dbGetOrigFileLoc(job, item, target)) return err;
  } else {
    TPCString name;
    if (!NameOf(item->m_filePath, &name)) return kBadTarget;
    target->Set(&job->workFolder, &name);
  }
  TPCFolderLoc folder;
  target->GetParent(&folder);
  unsigned attributes = 0;
  // A folder that can't be queried is taken as missing and created.
  if (UGetFileAttributes(&folder.Path(), &attributes) != 0)
    return CreateFoldersLogged(&folder, "W2dbCreateFolders: a file with the folder name exists, \"%s\"",
                               kFolderInTheWay);
  // Something exists under the folder's name; if it is a file, nothing can be restored below it.
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : kBadTarget;
}

int W2dbRestoreFileDone(Win2DbParms* job, Win2DbFData* item) {
  TPCFileLoc orig;
  // Live, the folders stay in the form the backup library gave; offline they
  // are recorded in the form of the targets that the helper service checks
  // against them.
  const TPCString* recorded = &item->m_filePath;
  if (!job->live) {
    // A path that can't be turned into a local one ends the call before anything is written to the
    // info file.
    if (int err = W2dbGetOrigFileLoc(job, item, &orig)) return err;
    if (int err = WriteInfo(job, nullptr, orig.Path())) return err;
    recorded = &orig.Path();
  } else if (job->kind == kDbComRegistration) {
    item->m_flags = kItemAtNextBoot;
  }
  if (job->kind == kDbActiveDirectory) item->m_flags = kItemAtNextBoot;
  // Log names give the range for the register call. edb0000a.log has 12 characters, and the five
  // hexadecimal digits at 3 to 7 give 10; edb.log has 7 characters and is left out.
  if (item->m_fileKind == kDbLog && W2dbGetOrigFileLoc(job, item, &orig) == 0) {
    TPCString name;
    orig.GetName(&name);
    // Lets the digit test below manage with a to f.
    name.MakeLower();
    uint32_t number = 0;
    bool hex = name.Length() == 12;
    for (short i = 3; hex && i < 8; ++i) {
      char16_t c = name[i];
      hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
      number = number * 16 + uint32_t(c <= u'9' ? c - u'0' : c - u'a' + 10);
    }
    if (hex) {
      // 0 stands for no log seen yet. Logs 10, 8 and 12 in that order give 8 and 12.
      if (job->lowestLog == 0 || number < job->lowestLog) job->lowestLog = number;
      if (number > job->highestLog) job->highestLog = number;
      TPCString folder = FolderOf(*recorded);
      job->logFolder.SetPath(&folder);
    }
  }
  if (item->m_fileKind == kDbDatabase) {
    TPCString folder = FolderOf(*recorded);
    job->databaseFolder.SetPath(&folder);
  }
  if (item->m_fileKind == kDbComPlus && job->live) {
    // The database is imported as soon as its file is in place, which is why W2dbRestore has
    // nothing to do for this kind.
    if (int err = W2dbGetOrigFileLoc(job, item, &orig)) return err;
    return ComRegDbOp(job, orig, 0);
  }
  return 0;
}

int W2dbRestore(Win2DbParms* job) {
  if (job->kind == kDbComRegistration) return 0;
  auto isOnline = Fn<IsOnlineFn>(job, Slot::kIsOnline);
  if (!isOnline) return kNotSupported;
  // Starts as online, so an answer the call leaves untouched refuses the restore instead of
  // allowing it.
  int online = 1;
  if (HResult hr = isOnline(job->computerName, &online))
    return MapAndLogErr(nullptr, "W2dbRestore: Unable to contact", hr);
  if (online) {
    DebugLogf(5, "W2dbRestore: DS on server is Online! Online restore is NOT supported!");
    return -1;
  }
  HResult hr = 0;
  if (job->kind == kDbActiveDirectory) {
    auto prepare = Fn<DsRestorePrepareFn>(job, Slot::kRestorePrepareDs);
    if (!prepare) return kNotSupported;
    uint8_t* token = nullptr;
    uint32_t size = 0;
    // The token that was backed up as a file of its own must have been restored to the Windows
    // folder before this point.
    if (int err = ReadWhole(InWindows(u"KstExpTk.dat"), &token, &size)) return err;
    // Only the name is fixed; the folder is the one W2dbRestoreFileDone took from the restored
    // database file.
    job->databaseFileName = u"ntds.dit";
    hr = prepare(job->computerName, 4, token, size, &job->context);
    // Released whether or not the prepare call succeeded, before its result is looked at.
    MemFree(token);
  } else {
    auto prepare = Fn<CertRestorePrepareFn>(job, Slot::kRestorePrepareCert);
    if (!prepare) return kNotSupported;
    if (int err = ReadDbLocFile(job)) return err;
    hr = prepare(job->computerName, 1, &job->context);
  }
  if (hr) return MapAndLogErr(nullptr, "W2dbRestore: DsRestorePrepare failed", hr);
  DebugLogf(5, "W2dbRestore: DsRestorePrepare for server successful!");
  auto registerFn = Fn<RegisterFn>(job, Slot::kRestoreRegister);
  auto complete = Fn<RegisterCompleteFn>(job, Slot::kRegisterComplete);
  auto end = Fn<ContextFn>(job, Slot::kRestoreEnd);
  if (!registerFn || !complete || !end) return kNotSupported;
  TPCFileLoc database = In(job->databaseFolder, job->databaseFileName.Data());
  // If no log folder was recorded, the logs are taken to be beside the database.
  const TPCString& logs = job->logFolder.IsValid() ? job->logFolder.Path() : job->databaseFolder.Path();
  // Points into the path of database, which therefore has to live until the register call has
  // returned.
  RestoreMapEntry map{database.Path().Data(), database.Path().Data()};
  // One folder serves as checkpoint, log and backup log path, because the files are already where
  // they belong. Register, complete and end must follow in this order on the same context.
  if (HResult hr2 = registerFn(job->context, logs.Data(), logs.Data(), &map, 1, logs.Data(),
                               job->lowestLog, job->highestLog))
    return MapAndLogErr(nullptr, "W2dbRestore: DsRestoreRegister failed", hr2);
  DebugLogf(5, "W2dbRestore: DsRestoreRegister for server successful!");
  if (HResult hr2 = complete(job->context, 0))
    return MapAndLogErr(nullptr, "W2dbRestore: DsRestoreRegisterComplete failed", hr2);
  DebugLogf(5, "W2dbRestore: DsRestoreRegisterComplete for server successful!");
  if (HResult hr2 = end(job->context)) {
    DebugLogf(5, "W2dbRestore: DsRestoreEnd failed for server - Error Code: %d", int(hr2));
    return hr2;
  }
  DebugLogf(5, "W2dbRestore: Server successfully restored!");
  return 0;
}

int W2dbRestoreDone(Win2DbParms* job, int aborted) {
  int result = 0;
  if (aborted) {
    // Without the info file an aborted offline restore leaves no instructions behind for the files
    // already in the work folder.
    if (!job->live) job->infoFile.Delete(0);
  } else if (job->live) {
    result = W2dbRestore(job);
  } else if (job->kind == kDbActiveDirectory || job->kind == kDbCertificates) {
    TPCString low, high;
    // Written as decimal text, although the numbers come from hexadecimal digits in the log names:
    // edb0000a.log gives 10.
    low.SPrintf(u"%d", int(job->lowestLog));
    high.SPrintf(u"%d", int(job->highestLog));
    // The first value that fails stops the later ones, and its error is returned.
    if (!result) result = WriteInfo(job, u"DbLocation", job->databaseFolder.Path());
    if (!result) result = WriteInfo(job, u"LogLocation", job->logFolder.Path());
    if (!result) result = WriteInfo(job, u"LowLog", low);
    if (!result) result = WriteInfo(job, u"HighLog", high);
  }
  // A service stopped for the restore is started again however it went.
  if (job->serviceStopped) {
    auto control = Fn<ServerControlFn>(job, Slot::kServerControl);
    // A missing entry counts as a failed start, since the service would stay stopped.
    HResult hr = control ? control(job->computerName, 3, nullptr, nullptr) : 1;
    if (hr) {
      DebugLogf(5, "W2dbRestoreDone: CertSrvServerControl failed %x", int(hr));
      // An earlier error of the restore itself is kept; this code appears only when nothing else
      // went wrong.
      if (!result) result = kNoRestart;
    } else {
      job->serviceStopped = 0;
    }
  }
  return result;
}

// Appends to the string given and does not clear it. A zero goes before each folder and none after
// the last, so two folders add zero, first, zero, second.
void W2dbGetLocations(TPCString* folders) {
  struct Place {
    const char16_t* key;
    const char16_t* value;
  } places[] = {
      {u"SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters", u"DSA Working Directory"},
      {u"SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters", u"Database log files path"},
      {u"SYSTEM\\CurrentControlSet\\Services\\CertSvc\\Configuration", u"DBDirectory"},
      {u"SYSTEM\\CurrentControlSet\\Services\\CertSvc\\Configuration", u"DBLogDirectory"},
  };
  for (const Place& p : places) {
    TPCString key(p.key), value(p.value), text, real;
    // A value that can't be read, for example because the service is not installed, is skipped
    // without leaving an empty entry.
    if (RegReadText(HKEY_LOCAL_MACHINE, &key, &value, &text, 260)) continue;
    TPCFolderLoc folder;
    folder.SetPath(&text);
    folder.GetRealPath(&real);
    *folders += char16_t(0);
    *folders += real;
  }
}

}  // namespace hostio
