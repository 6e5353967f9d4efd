// Folder locations: naming, creation under a free name, tree clearing,
// listings and the wire form.
#include "hostio/folderloc.h"

#include <cstring>
#include <new>

#include "hostio/encrypt.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/pcmemory.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"

namespace hostio {

namespace {



// Names of compressed-volume files kept on a root: DRVSPACE.000 to .254.
bool IsCompressedVolumeFile(const TPCString& name) {
  // Eight letters, the dot and three digits make 12 units, so the indexes 9 to 11 used below
  // exist.
  if (name.Length() != 12) return false;
  // The nine units include the dot. Lower case is made on this copy, so the name may be written
  // either way.
  TPCString head = name.Left(9);
  head.MakeLower();
  if (head != u"drvspace." && head != u"dblspace.") return false;
  return name[9] >= u'0' && name[9] <= u'2' && name[10] >= u'0' && name[10] <= u'5' &&
         name[11] >= u'0' && name[11] <= u'4';
}


}  // namespace


TPCFolderLoc& TPCFolderLoc::operator=(const TPCFolderLoc& other) {
  // Copies go through SetPath, which keeps the rule that a location has no final backslash.
  if (this != &other) SetPath(&other.m_path);
  return *this;
}

int TPCFolderLoc::Set(const TPCFolderLoc* parent, const TPCString* name) {
  // The path is put together in a copy, so parent may be this location itself.
  TPCString p = parent->m_path;
  if (p.IsEmpty() || p[short(p.Length() - 1)] != u'\\') p += u'\\';
  // Checked before the name is appended. On failure the location is emptied and does not keep its
  // earlier path, so a caller that goes on must look at the result.
  if (p.Length() + name->Length() > TPCString::kMaxUnits) {
    DebugLogf(3, "TPCFolderLoc::Set: path too long, \"%s\"", &p);
    m_path.Clear();
    return kHioPathTooLong;
  }
  p += *name;
  m_path = p;
  return 0;
}

int TPCFolderLoc::Set(const TWinDisk* volume) {
  m_path = volume->Root();
  // A root is held as "C:" and not as "C:\". Set and StartFind add the backslash when they append
  // something.
  m_path.RemoveTrailingBackslash();
  return 0;
}

int TPCFolderLoc::SetPath(const TPCString* path) {
  m_path = *path;
  m_path.RemoveTrailingBackslash();
  return 0;
}

int TPCFolderLoc::GetPath(TPCString* path, int) const {
  *path = m_path;
  return 0;
}

int TPCFolderLoc::SetVol(const TWinDisk* volume) {
  TWinDisk mine;
  // The location's own volume tells how long the part to exchange is. When it cannot be found the
  // path stays as it was.
  int err = GetVol(&mine);
  if (err) return err;
  TPCString from = mine.Root(), to = volume->Root();
  from.RemoveTrailingBackslash();
  to.RemoveTrailingBackslash();
  // With both backslashes removed the rest begins with its own: "C:\a\b" moved to volume D:
  // becomes "D:" and "\a\b".
  if (m_path.Left(from.Length()).Compare(from, 0) == 0)
    m_path = to + m_path.Mid(from.Length(), short(m_path.Length() - from.Length()));
  return 0;
}

namespace {
// Sets loc from a fetched system folder, or maps and logs the failure.
int FromSystem(TPCFolderLoc* loc, int (*fetch)(TPCString*), const char* message) {
  TPCString p;
  // The fetched path goes into a local string, so a failure leaves loc unchanged, and the log line
  // shows the path it had before.
  int err = fetch(&p);
  if (err) return MapAndLogErr(&loc->Path(), message, err);
  return loc->SetPath(&p);
}
}  // namespace

int TPCFolderLoc::SetToCurrent() {
  return FromSystem(this, UGetCurrentDirectory, "TPCFolderLoc::SetToCurrent: UGetCurrentDirectory failed");
}
int TPCFolderLoc::SetToTemp() {
  return FromSystem(this, UGetTempPath, "TPCFolderLoc::SetToTemp: UGetTempPath failed");
}
int TPCFolderLoc::SetToWindows() {
  return FromSystem(this, UGetWindowsDirectory, "TPCFolderLoc::SetToWindows: UGetWindowsDirectory failed");
}
int TPCFolderLoc::SetToSystem() {
  return FromSystem(this, UGetSystemDirectory, "TPCFolderLoc::SetToSystem: UGetSystemDirectory failed");
}

int TPCFolderLoc::MakeCurrent() const {
  // The current directory belongs to the whole process, so this changes what relative paths mean
  // in its other threads too.
  int err = USetCurrentDirectory(&m_path);
  return err ? MapAndLogErr(&m_path, "TPCFolderLoc::MakeCurrent: USetCurrentDirectory failed", err) : 0;
}

int TPCFolderLoc::GetRealPath(TPCString* path) const {
  TPCString longPath;
  // The system's own conversion is tried first. The climb below is for when it fails.
  if (UGetLongPathName(&m_path, &longPath) == 0) {
    *path = longPath;
    return 0;
  }
  TPCString built;
  TPCFolderLoc at = *this;
  // Climbs to the root and puts the stored name of each level in front. C:\PROGRA~1\x gives "\x",
  // then "\Program Files\x", and the root "C:" is added after the loop.
  while (!at.IsRoot()) {
    VPcFsNodeInfo info;
    // One level that cannot be looked up spoils the result, so the path is then answered as it is,
    // together with the error.
    int err = at.GetInfo(&info, 1);
    if (err) {
      *path = m_path;
      return err;
    }
    built = u"\\" + info.m_name + built;
    TPCFolderLoc up;
    if (at.GetParent(&up)) break;
    at = up;
  }
  TPCString head = at.m_path;
  // The drive letter has no directory entry to take its spelling from, so it is made upper case:
  // "c:" becomes "C:".
  head.MakeUpper();
  *path = head + built;
  return 0;
}

namespace {

// The file of "clientd.exe" when that program runs in this process.
bool ClientProgramFile(TPCString* file) {
  if (IsNT()) {
    // Finds the module only when it is loaded in this process. No reference is added, so there is
    // nothing to free.
    HMODULE module = GetModuleHandleW(u"clientd.exe");
    if (!module) return false;
    char16_t* buf = file->GetBuffer(MAX_PATH);
    DWORD n = GetModuleFileNameW(module, buf, MAX_PATH);
    file->ReleaseBuffer(0);
    // A result equal to the buffer size means that the path was cut, so it is refused like a
    // failure.
    return n > 0 && n < MAX_PATH;
  }
  // Windows 95 and 98 do not carry out the wide calls, so the same steps use the ANSI ones.
  HMODULE module = GetModuleHandleA("clientd.exe");
  if (!module) return false;
  char* buf = file->GetBufferAnsi(MAX_PATH);
  DWORD n = GetModuleFileNameA(module, buf, MAX_PATH);
  file->ReleaseBufferAnsi();
  return n > 0 && n < MAX_PATH;
}

}  // namespace

int TPCFolderLoc::SetToKestRemoteFolder() {
  TPCString program;
  // A client running in this process decides the folder. The registry is asked only when there is
  // none.
  if (ClientProgramFile(&program)) {
    TPCFileLoc file;
    file.SetPath(&program);
    file.GetParent(this);
    return 0;
  }
  static const char16_t* const kAppKeys[] = {
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VAVEDU.EXE",
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VUROZOZADO.EXE"};
  HKEY key = nullptr;
  int err = 0;
  // The first key that opens is used. If none does, err holds the error of the last one tried.
  for (const char16_t* name : kAppKeys) {
    TPCString subkey(name);
    err = URegOpenKeyEx(HKEY_LOCAL_MACHINE, &subkey, 0, KEY_READ, &key);
    if (!err) break;
  }
  if (!err) {
    TPCString valueName(u"Path"), value;
    uint32_t type = 0, size = MAX_PATH;
    err = URegQueryValueEx(key, &valueName, nullptr, &type, &value, &size, 1);
    // The key is closed before the result of the read is looked at, so neither outcome leaves it
    // open.
    URegCloseKey(key);
    // An empty value changes nothing, and the location's earlier path goes on to GetRealPath.
    if (!err && !value.IsEmpty()) SetPath(&value);
  }
  if (err) return MapWindowsError(err);
  TPCString real;
  GetRealPath(&real);  // on a failure the path as it is
  return SetPath(&real);
}

int TPCFolderLoc::SetToRecycled(const TWinDisk* volume) {
  const TPCString& root = volume->Root();
  // Only a volume with a drive letter is taken. A share root such as \\server\share answers -1 and
  // leaves the location as it was.
  if (root.Length() < 2 || root[1] != u':') return -1;
  // First becomes the root "C:", which then serves as the parent for "C:\Recycled".
  Set(volume);
  TPCString name(u"Recycled");
  TPCFolderLoc parent = *this;
  return Set(&parent, &name);
}

// Tries the name itself and then the name with a number until one can be created. The location
// ends up naming the folder made, which may differ from the one asked for, so callers must read
// the path again.
int TPCFolderLoc::Create(int maxLen) {
  // The length on entry decides below whether the path may pass maxLen, so it is taken before any
  // candidate replaces m_path.
  short entryLength = m_path.Length();
  TPCString name;
  TPCFolderLoc parent;
  // Name and parent are kept from the start, so each candidate is built from the first name:
  // "a-1", then "a-2", and not "a-1-2".
  GetName(&name);
  GetParent(&parent);
  for (int count = 1;; ++count) {
    int err = UCreateDirectory(&m_path);
    if (!err) return 0;
    int code = MapAndLogErr(&m_path, "TPCFolderLoc::Create: UCreateDirectory failed", err);
    // -1023 says that the name is taken. After any other failure GetInfo decides: if something is
    // found under the name the next number is tried, otherwise the failure is final and its code
    // is answered.
    if (code != -1023) {
      VPcFsNodeInfo info;
      if (GetInfo(&info, 0) != 0) return code;
    }
    // The bare name is tried at count 1 and the number n at count n + 1, so the numbers run up to
    // kMaxCreateTries before this gives up.
    if (count > kMaxCreateTries) {
      DebugLogf(3, "TPCFolderLoc::Create: no free name, \"%s\"", &name);
      return -1023;
    }
    TPCString candidate, base, suffix, ext;
    if (!candidate.AddSuffix(name, base, suffix, ext, u'-', count, 1, 255)) {
      DebugLogf(3, "TPCFolderLoc::Create: TPCString::AddSuffix can't add suffix, \"%s\"", &name);
      return -1;
    }
    if (int r = Set(&parent, &candidate)) return r;
    // On NT a path that was already at maxLen or above may grow. Otherwise the excess is cut from
    // the base: with maxLen 247 and a path of 250 units the base loses 3.
    if (m_path.Length() <= maxLen || (IsNT() && entryLength >= maxLen)) continue;
    if (!intFixPathLen(&candidate, &base, suffix, ext, m_path.Length() - maxLen)) {
      DebugLogf(3, "TPCFolderLoc::Create: intFixPathLen can't fix path length, \"%s\"", &candidate);
      return -1;
    }
    if (int r = Set(&parent, &candidate)) return r;
  }
}

int TPCFolderLoc::Rename(const TPCString* newName) {
  TPCFolderLoc parent, target;
  GetParent(&parent);
  target.Set(&parent, newName);
  // The location itself is not changed and goes on naming the old path.
  int err = UMoveFile(&m_path, &target.m_path);
  return err ? MapAndLogErr(&m_path, "TPCFolderLoc::Rename: UMoveFile failed", err) : 0;
}

int TPCFolderLoc::Move(const TPCFolderLoc* dest) {
  VPcFsNodeInfo info;
  // The stored name of the folder is used for the target. A folder that cannot be found ends the
  // call before anything moves.
  int err = GetInfo(&info, 1);
  if (err) return err;
  TPCFolderLoc target;
  target.Set(dest, &info.m_name);
  err = UMoveFile(&m_path, &target.m_path);
  return err ? MapAndLogErr(&m_path, "TPCFolderLoc::Move: UMoveFile failed", err) : 0;
}

// Works in two passes. The first walks the list of folders, which grows as subfolders are found,
// and deletes the files. The second removes the subfolders from the end of the list. The starting
// folder is emptied but stays. A stop on the way leaves deleted files deleted and the folders
// still in place.
int TPCFolderLoc::DirClear(int (*callback)(const TPCString*, void*), void* userData) {
  bool root = IsRoot();
  // A root is cleared without the attribute test.
  if (!root) {
    unsigned attributes;
    int err = GetAttributes(&attributes);
    if (err) return err;
    if (!(attributes & 0x10)) {
      DebugLogf(3, "TPCFolderLoc::DirClear: not a dir, \"%s\"", &m_path);
      return -1010;
    }
  }
  TPCFolderLocArray folders;
  TPCFolderLoc* first = folders.Add();
  if (!first) return kHioMemFailed;
  *first = *this;
  // GetCount is read again in each round, because the loop body appends the subfolders it meets.
  for (int i = 0; i < folders.GetCount(); ++i) {
    const TPCFolderLoc folder = *folders[i];
    // The callback is asked for each folder here and again for each entry below, before anything
    // is done to it. An answer other than 0 stops the whole run with -1017.
    if (callback && callback(&folder.m_path, userData)) return -1017;
    void* search = nullptr;
    VPcFsNodeInfo info;
    int err;
    for (err = folder.StartFind(&search, &info, 1); err == 0;
         err = folder.NextFind(&search, &info, 1)) {
      TPCFolderLoc entry;
      entry.Set(&folder, &info.m_name);
      if (callback && callback(&entry.m_path, userData)) {
        // Leaving the loop early must end the search first, or its handle would stay open and hold
        // the folder.
        folder.EndFind(&search);
        return -1017;
      }
      if (info.m_attributes & 0x10) {
        // A folder that is a reparse point (a mount point, a junction) is
        // neither walked into nor removed. Links to files or folders list as
        // files and are deleted themselves, never what they name.
        if (info.m_attributes & 0x400) continue;
        TPCFolderLoc* sub = folders.Add();
        if (!sub) {
          folder.EndFind(&search);
          return kHioMemFailed;
        }
        *sub = entry;
        continue;
      }
      // Such a file on a root holds the contents of a whole compressed volume, so meeting one
      // stops the run before the file is touched.
      if (root && IsCompressedVolumeFile(info.m_name)) {
        folder.EndFind(&search);
        return -1017;
      }
      TPCFileLoc file;
      file.SetPath(&entry.m_path);
      // The argument 1 clears the attributes first, so read-only files go too.
      int code = file.Delete(1);
      if (code) {
        folder.EndFind(&search);
        return code;
      }
    }
    // A listing that failed before its end (not a folder gone, nor an empty
    // root) leaves entries behind.
    if (err != -1024 && err != -1101) return err;
  }
  // A subfolder is always listed after its parent, so going backwards removes children first. With
  // the list S, S\a, S\b, S\a\c the order is S\a\c, S\b, S\a. Index 0, the starting folder, is
  // left out.
  for (int i = folders.GetCount(); i-- > 1;) folders[i]->Remove();
  return 0;
}

int TPCFolderLoc::Delete() {
  // The folder itself can go only when it is empty, so a failed clearing ends the call and the
  // folder stays.
  int err = DirClear(nullptr, nullptr);
  return err ? err : Remove();
}

int TPCFolderLoc::Remove() {
  // From 260 units on the plain calls no longer take the path, so the folder is opened for
  // deletion on close, as in TPCFileLoc::Delete.
  if (IsNT() && m_path.Length() >= 260) {
    HANDLE h;
    // FILE_FLAG_BACKUP_SEMANTICS is required here, since CreateFile does not open a folder without
    // it.
    int err = UCreateFile(&h, &m_path, 0x3, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL);
    if (err) return MapAndLogErr(&m_path, "TPCFolderLoc::Remove: UCreateFile failed", err);
    if (!CloseHandle(h)) return MapAndLogErr(&m_path, "TPCFolderLoc::Remove: CloseHandle failed", 0);
    // Closing does not remove a folder that still holds entries.
    unsigned attributes;
    // If the attributes can still be read the folder is still there, and the call answers as for a
    // folder that is not empty.
    if (UGetFileAttributes(&m_path, &attributes) == 0)
      return MapAndLogErr(&m_path, "TPCFolderLoc::Remove: CloseHandle failed", int(ERROR_DIR_NOT_EMPTY));
    return 0;
  }
  // A folder marked read-only refuses to be removed, so its attributes are cleared first. A
  // failure here shows in the removal itself.
  USetFileAttributes(&m_path, 0);
  int err = URemoveDirectory(&m_path);
  return err ? MapAndLogErr(&m_path, "TPCFolderLoc::Remove: URemoveDirectory failed", err) : 0;
}

int TPCFolderLoc::SetAttributes(unsigned attributes) {
  int err = USetFileAttributes(&m_path, attributes);
  const bool root = IsRoot();
  if (err && !root) return MapAndLogErr(&m_path, "TPCFolderLoc::SetAttributes: USetFileAttributes failed", err);
  // SetFileAttributes cannot switch encryption on, so that attribute has a call of its own, whose
  // result is then the answer.
  if (attributes & FILE_ATTRIBUTE_ENCRYPTED) return FEncEncryptDir(&m_path);
  return err;
}

int TPCFolderLoc::GetAttributes(unsigned* attributes) const {
  int err = UGetFileAttributes(&m_path, attributes);
  if (IsRoot()) return err;
  return err ? MapAndLogErr(&m_path, "TPCFolderLoc::GetAttributes: UGetFileAttributes failed", err) : 0;
}

int TPCFolderLoc::SetDate(const uint64_t* creation, const uint64_t* modification,
                          const uint64_t* access, int utc) {
  // Windows 95 and 98 cannot open a folder to set its times, so there the call does nothing and
  // reports success.
  if (!IsNT()) return 0;
  TPCFileLoc file;
  file.SetPath(&m_path);
  return file.SetDate(creation, modification, access, utc);
}

int TPCFolderLoc::StartFind(void** search, VPcFsNodeInfo* info, int utc,
                            const TPCString* pattern) const {
  // The backslash makes a root work as well: "C:" becomes "C:\*.*", while "C:*.*" would list the
  // drive's current folder.
  TPCString p = m_path + u"\\";
  p += pattern ? *pattern : TPCString(u"*.*");
  HANDLE h = nullptr;
  int err = UFindFirstFile(&h, &p, info, utc);
  *search = h;
  if (err) {
    *search = nullptr;
    if (err == int(ERROR_NO_MORE_FILES)) return -1024;  // an empty folder: no failure, no log line
    return MapAndLogErr(&m_path, "TPCFolderLoc::StartFind: UFindFirstFile failed", err);
  }
  // The parent is set from this location, since the path searched for ends in a pattern.
  info->m_parFolder = *this;
  return 0;
}

int TPCFolderLoc::NextFind(void** search, VPcFsNodeInfo* info, int utc) const {
  HANDLE h = *search;
  int err = UFindNextFile(&h, info, utc);
  *search = h;
  // Both the end of the listing and a failure leave *search null, so a later EndFind does nothing.
  // Callers tell the two apart by the code -1024.
  if (err) {
    *search = nullptr;
    if (err == int(ERROR_NO_MORE_FILES)) return -1024;  // the end of the listing
    return MapAndLogErr(&m_path, "TPCFolderLoc::NextFind: UFindNextFile failed", err);
  }
  info->m_parFolder = *this;
  return 0;
}

int TPCFolderLoc::EndFind(void** search) const {
  // Calling this for a search that is already over is allowed. After a real close *search is set
  // to null, so the handle is not closed twice.
  if (!*search) return 0;
  int result = FindClose(*search) ? 0 : 1;
  *search = nullptr;
  return result;
}

int TPCFolderLoc::GetInfo(VPcFsNodeInfo* info, int utc) const {
  // A root has no directory entry that a search could find, so its information is put together
  // from the volume.
  if (IsRoot()) {
    info->Reset();
    info->m_kind = 2;
    info->m_word6 = 0;
    TWinDisk volume;
    int err = GetVol(&volume);
    if (!err) err = volume.GetSerialNo(&info->m_volSerial);
    if (err) return err;
    info->m_name = m_path;
    uint64_t t = 0;
    // One value serves as all three times, because a root has no entry to read them from.
    intSetValid(&t, utc);
    info->m_created = info->m_modified = info->m_accessed = t;
    return 0;
  }
  int err = UFindFirstFile(nullptr, &m_path, info, utc);
  if (err) return MapAndLogErr(&m_path, "TPCFolderLoc::GetInfo: UFindFirstFile failed", err);
  // Cleared first because GetParent does not touch its argument when it fails, and an earlier
  // parent would remain.
  info->m_parFolder.Reset();
  GetParent(&info->m_parFolder);
  return 0;
}

int TPCFolderLoc::GetVol(TWinDisk* volume) const { return volume->Set(this); }

bool TPCFolderLoc::IsRoot() const {
  TWinDisk volume;
  // The path itself is judged by the volume class. The climbs in IsEnclosing and GetRealPath end
  // on this answer.
  volume.SetRootPath(m_path);
  return volume.IsValid(0);
}

int TPCFolderLoc::GetParent(TPCFolderLoc* parent) const {
  // A root answers -1 without a log line, which makes this fit as a loop condition. "C:\a" gives
  // "C:", and the next call on that ends the climb.
  if (m_path.IsEmpty() || IsRoot()) return -1;
  short at = m_path.FindChar(u'\\', short(m_path.Length() - 1), -1);
  if (at < 0) return -1;
  parent->m_path = m_path.Left(at);
  return 0;
}

int TPCFolderLoc::GetName(TPCString* name) const {
  // A path without a backslash, such as "C:", has no name and answers -1. For \\server\share the
  // name is "share".
  short at = m_path.IsEmpty() ? -1 : m_path.FindChar(u'\\', short(m_path.Length() - 1), -1);
  if (at < 0) return -1;
  *name = m_path.Mid(short(at + 1), short(m_path.Length() - at - 1));
  return 0;
}

int TPCFolderLoc::GetOpenFileCount() const {
  TPCString base(m_path);
  // NetFileEnum takes the base path as a prefix. Without the backslash C:\a would also count the
  // files open under C:\ab.
  base.AddTrailingBackslash();
  void* buffer = nullptr;
  uint32_t read = 0, total = 0, resume = 0;
  int err = UNetFileEnum(nullptr, &base, nullptr, 3, &buffer, 0x100000, &read, &total, &resume);
  // Freed before the error is looked at, because a buffer can come back together with error 234. A
  // failed query answers 0, which a caller cannot tell from no open files.
  if (buffer) UNetApiBufferFree(buffer);
  // More data still tells the whole count.
  if (err && err != 234) {
    MapAndLogErr(&m_path, "TPCFolderLoc::GetOpenFileCount: UNetFileEnum failed", err);
    return 0;
  }
  return int(total);
}

bool TPCFolderLoc::IsEnclosing(const TPCFolderLoc* other) const {
  TWinDisk mine, theirs;
  // Folders on different volumes cannot enclose each other, so the climb is spared. A volume that
  // cannot be found also answers false.
  if (GetVol(&mine) || other->GetVol(&theirs) || mine != theirs) return false;
  TPCFolderLoc at = *other, up;
  // Starts at the parent of other, so a folder does not enclose itself. For C:\a and C:\a\b\c the
  // climb meets C:\a\b and then C:\a. Whole paths are compared, so C:\a does not enclose C:\ab.
  while (at.GetParent(&up) == 0) {
    if (up == *this) return true;
    at = up;
  }
  return false;
}

int TPCFolderLoc::SubInfoUpdate(PcFsVolInfo* info, int force) const {
  const int utc = (info->m_volFlags & 0x400000) ? 1 : 0;
  info->m_word92 = 0;
  info->m_cdromOrNetwork = 0;
  info->m_cdrom = 0;
  // When m_incomplete is set and force is 0, the folder is not looked up, and the name and times
  // in info stay as they are.
  const bool fill = info->m_incomplete == 0 || force;
  VPcFsNodeInfo node;
  if (fill) {
    // Looked up before the root folder, times and name are written, so a failure leaves those as
    // they were. The three fields cleared above are already 0 by then.
    int err = GetInfo(&node, utc);
    if (err) return err;
  }
  info->m_rootFolder = *this;
  if (fill) {
    info->m_created = node.m_created;
    info->m_modified = node.m_modified;
    info->m_thirdDate = node.m_accessed;
    info->m_name = node.m_name;
  }
  info->m_volKind = 2;
  return 0;
}

short TPCFolderLoc::MaxPathLength(const TPCString& path) {
  // The first two units show whether the path begins with a drive or a share, and PathFixup shows
  // how much it adds in that case. If 2 units became 6, the limit would be 16,383 - 4 = 16,379.
  TPCString fixed, probe(path.Left(2));
  PathFixup(&probe, &fixed);
  return short(TPCString::kMaxUnits - (fixed.Length() - probe.Length()));
}

bool TPCFolderLoc::SameFolder(const TPCFolderLoc& other, bool caseSensitive) const {
  if (!caseSensitive) return *this == other;
  if (m_path.Length() != other.m_path.Length()) return false;
  TWinDisk volume;
  short root = 0;
  // The volume part is compared apart from the rest, because its case does not matter even here:
  // c:\Data equals C:\Data, but C:\data does not. When no volume is found root stays 0 and the
  // whole path is compared exactly.
  if (volume.Set(&m_path) == 0) {
    TPCString r = volume.Root();
    r.RemoveTrailingBackslash();
    root = r.Length();
  }
  if (m_path.Left(root).Compare(other.m_path.Left(root), 0) != 0) return false;
  const short n = short(m_path.Length() - root);
  return m_path.Mid(root, n).Identical(other.m_path.Mid(root, n)) != 0;
}

bool TPCFolderLoc::operator==(const TWinDisk& volume) const {
  TPCFolderLoc root;
  root.Set(&volume);
  return *this == root;
}

namespace {

// A disk share that network browsing shows: not special, not hidden ("$").
bool IsBrowsableDiskShare(uint32_t type, const TPCString& name) {
  // The low byte of the type is the kind of share, 0 for a disk, and the top bit marks the special
  // ones such as administrative shares.
  if ((type & 0xFF) != 0 || (type & 0x80000000u)) return false;
  return name.IsEmpty() || name[short(name.Length() - 1)] != u'$';
}

}  // namespace

// Collects the shares of this computer whose folder is this one, lies above it or lies below it.
// The answer is 0 even after a failure, and shares then holds what was found until then. The
// records kept there stay allocated, so whoever empties shares must release them with
// UNetApiBufferFree.
int TPCFolderLoc::GetEnclosingEnclosedShares(TPCDict* shares) const {
  const bool nt = IsNT();
  uint32_t resume = 0, read = 0;
  int err;
  // On NT the list may come in parts, with resume leading from one to the next. The test for read
  // above 0 at the end keeps a round that brings nothing from repeating forever.
  do {
    void* list = nullptr;
    uint32_t total = 0;
    err = UNetShareEnum(nullptr, nt ? 1 : 50, &list, 0xFFFFFFFFu, &read, &total, &resume);
    if (err && err != 234) {
      MapAndLogErr(&m_path, "TFolderLoc::GetEnclosingEnclosedShares: UNetShareEnum failed", err);
      if (list) UNetApiBufferFree(list);
      return 0;
    }
    bool stop = false;
    for (uint32_t i = 0; i < read; ++i) {
      TPCString name;
      uint32_t type;
      if (nt) {
        const ShareInfo1& e = static_cast<const ShareInfo1*>(list)[i];
        name = e.netname ? e.netname : u"";
        type = e.type;
      } else {
        const ShareInfo50& e = static_cast<const ShareInfo50*>(list)[i];
        // The name lies in a field of fixed size that it may fill without a terminator, so its
        // length is bounded by the field.
        name.AssignAnsi(e.netname, short(strnlen(e.netname, sizeof e.netname)));
        type = e.type;
      }
      if (!IsBrowsableDiskShare(type, name)) continue;
      void* record = nullptr;
      // The listing is used only for name and type; the folder behind the share comes from this
      // second call.
      int got = UNetShareGetInfo(nullptr, &name, 502, &record);
      if (got) {
        if (record) UNetApiBufferFree(record);
        MapAndLogErr(&m_path, "TFolderLoc::GetEnclosingEnclosedShares: UNetShareGetInfo failed", got);
        // A flag and not a return, so that the list is still freed below.
        stop = true;
        break;
      }
      TPCString local;
      if (nt) {
        const char16_t* p = static_cast<const ShareInfo502*>(record)->path;
        local = p ? p : u"";
      } else {
        const char* p = static_cast<const ShareInfo50*>(record)->path;
        local.AssignAnsi(p ? p : "");
      }
      TPCFolderLoc shared;
      shared.SetPath(&local);
      // A share without a path is passed over. A record that matches goes to shares and must not
      // be freed here; any other is released at once.
      if (shared.IsValid() &&
          (shared == *this || shared.IsEnclosing(this) || IsEnclosing(&shared)))
        shares->Define(intptr_t(record), intptr_t(record));
      else
        UNetApiBufferFree(record);
    }
    if (list) UNetApiBufferFree(list);
    if (stop) return 0;
  } while (err == 234 && nt && read > 0);
  return 0;
}

int TPCFolderLoc::NetExport(void* dest, int size) const { return LocationNetExport(m_path, NetStoreSize(), dest, size); }

int TPCFolderLoc::NetImport(const void* src, int size) {
  return LocationNetImport(&m_path, src, size, "TPCFolderLoc::NetImport - elsize %d, sz %d",
                           "TPCFolderLoc::NetImport (m_path) - elsize %d, sz %d");
}

int LocationNetExport(const TPCString& path, int storeSize, void* dest, int size) {
  if (size < 4 || size < storeSize) return kHioWireNoRoom;
  auto* p = static_cast<unsigned char*>(dest);
  // The path is written first, behind the 4 bytes left free for the total, because its length is
  // known only afterwards. The total counts its own 4 bytes: a path of 20 bytes stores 24 and
  // answers 24.
  int n = path.NetExport(p + 4, size - 4);
  if (n < 0) return n;
  PutLE32(p, uint32_t(n + 4));
  return n + 4;
}

int LocationNetImport(TPCString* path, const void* src, int size, const char* shortLine, const char* pathLine) {
  // A size of -1 means that the length given is not known, and then the stored total is the only
  // bound. From 0 on, at least the 4 bytes of the total must be there.
  if (!src || size < -1 || (size >= 0 && size < 4)) {
    DebugLogf(3, shortLine, 4, size);
    return kHioWireShort;
  }
  auto* p = static_cast<const unsigned char*>(src);
  // The stored total bounds every read and must lie within what was given.
  const int total = int(GetLE32(p));
  // A stored value above 0x7FFFFFFF turns negative as an int and is refused by the first test.
  if (total < 4 || (size >= 0 && total > size)) {
    DebugLogf(3, shortLine, total, size);
    return kHioWireShort;
  }
  // What follows the total must at least hold the 4 bytes with which the stored path begins, since
  // the log line below reads them too.
  const int left = total - 4;
  if (left < 4) {
    DebugLogf(3, pathLine, 4, left);
    return kHioWireShort;
  }
  int n = path->NetImport(p + 4, left);  // a refused path stays as it was
  if (n < 0) {
    DebugLogf(3, pathLine, int(GetLE32(p + 4)), left);
    return n;
  }
  // Answers the stored total and not the bytes the path used, so a caller steps to the end of the
  // record.
  return total;
}

int intFixPathLen(TPCString* name, TPCString* base, const TPCString& suffix, const TPCString& ext,
                  int excess) {
  // At least one unit of the base must remain, otherwise nothing is changed. Suffix and extension
  // are kept whole, as the suffix makes the name differ: "longname", "-1" and ".txt" with an
  // excess of 3 give "longn-1.txt".
  if (base->Length() <= excess) return 0;
  *base = base->Left(short(base->Length() - excess));
  *name = *base + suffix + ext;
  return 1;
}

TPCFolderLocArray::TPCFolderLocArray() = default;

TPCFolderLocArray::~TPCFolderLocArray() {
  for (int i = m_count; i-- > 0;) {
    TPCFolderLoc* loc = (*this)[i];
    // Add builds each location in memory from MemAlloc, so the destructor is called by hand and
    // the memory goes back through MemFree. The block itself holds only pointers.
    loc->~TPCFolderLoc();
    MemFree(loc);
  }
}

TPCFolderLoc* TPCFolderLocArray::Add() {
  if (m_count == m_room) {
    // m_room grows only after the block has, so a failed enlargement leaves the array as it was,
    // and its entries can still be used.
    if (m_block.SetSize(unsigned(m_room + 10) * sizeof(TPCFolderLoc*)) != 0) return nullptr;
    m_room += 10;
  }
  // Each location has memory of its own, so a pointer from Add stays valid when the block of
  // pointers moves. The array owns it, and the caller must not free it.
  void* room = MemAlloc(int(sizeof(TPCFolderLoc)));
  if (!room) return nullptr;
  TPCFolderLoc* loc = new (room) TPCFolderLoc();
  static_cast<TPCFolderLoc**>(m_block.MemPtr())[m_count++] = loc;
  return loc;
}

// True for a full path below a volume root whose names are all real ones, with no empty name, "."
// or ".." among them. The root itself is refused.
bool IsPlainPath(const TPCString& path) {
  TPCFileLoc file;
  file.SetPath(&path);
  TWinDisk volume;
  if (file.GetVol(&volume) != 0) return false;
  TPCString root = volume.Root();
  root.RemoveTrailingBackslash();
  if (path.Compare(root.Data(), root.Length(), 0) == 0) return false;
  if (path.Left(root.Length()).Compare(root, 0) != 0) return false;
  short at = root.Length();
  // A backslash must follow the root directly, which rules out a drive-relative path such as
  // "C:a".
  if (at >= path.Length() || path[at] != u'\\') return false;
  // at stands on the backslash before the next name. In "C:\a\..\b" it is first 2, giving "a",
  // then 4, giving "..", which ends the walk with false.
  while (at < path.Length()) {
    short next = path.FindChar(u'\\', short(at + 1));
    if (next < 0) next = path.Length();
    TPCString name = path.Mid(short(at + 1), short(next - at - 1));
    // An empty name comes from a doubled backslash or from a final one. The path given is walked,
    // and not the trimmed copy in file, so "C:\a\" is refused.
    if (name.IsEmpty() || name.Compare(u".", 1, 1) == 0 || name.Compare(u"..", 2, 1) == 0)
      return false;
    at = next;
  }
  return true;
}

}  // namespace hostio
