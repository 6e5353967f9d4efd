// File locations and open files.
#include "hostio/fileloc.h"

#include <vector>

#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/pcmemory.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"

namespace hostio {

namespace {



// SetPath drops a final backslash before the test, so "C:\" and "C:" are judged alike.
bool IsVolumeRoot(const TPCString& path) {
  TPCFolderLoc f;
  f.SetPath(&path);
  return f.IsRoot();
}

// A local time made UTC (0 stays 0).
uint64_t ToUtc(uint64_t local) {
  // Converting 0 would shift it by the time zone, and a time that was not given would become a
  // date.
  if (!local) return 0;
  // A FILETIME holds the low word first: 0x01D0000012345678 gives 0x12345678 and then 0x01D00000.
  // A conversion that fails passes the local value on instead of reporting an error.
  FILETIME in{DWORD(local), DWORD(local >> 32)}, out;
  return LocalFileTimeToFileTime(&in, &out) ? (uint64_t(out.dwHighDateTime) << 32) | out.dwLowDateTime
                                            : local;
}

// True when both paths name one existing file (volume serial and file index).
bool SameFile(const TPCString& a, const TPCString& b) {
  // Sharing everything lets a file be compared while others read, write or delete it.
  const uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE ha, hb;
  // The backup flag lets a folder be opened as well. A path that cannot be opened counts as a
  // different file, so Copy then leaves the verdict to UCopyFile.
  if (UCreateFile(&ha, &a, 0x40, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)) return false;
  bool same = false;
  // The first handle stays open while the second file is queried, so neither file can go away and
  // have its index given to the other in between.
  if (UCreateFile(&hb, &b, 0x40, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    VPcFsNodeInfo x, y;
    // A file index is unique only within its volume, so the serial has to match too.
    same = UGetFileInformationByHandle(ha, &x, 1) == 0 && UGetFileInformationByHandle(hb, &y, 1) == 0 &&
           x.m_volSerial == y.m_volSerial && x.m_fileIndex == y.m_fileIndex;
    CloseHandle(hb);
  }
  CloseHandle(ha);
  return same;
}

}  // namespace

// ---- TPCFileLoc -------------------------------------------------------------

int TPCFileLoc::Set(const TPCFolderLoc* folder, const TPCString* name) {
  TPCString p = folder->Path();
  // The empty test comes first because the index would be -1 for an empty path. An empty folder
  // path therefore gives "\name".
  if (p.IsEmpty() || p[short(p.Length() - 1)] != u'\\') p += u'\\';
  // Measured before the name is appended, with the separator already counted. The logged text is
  // the folder part alone.
  if (p.Length() + name->Length() > TPCString::kMaxUnits) {
    DebugLogf(3, "TPCFileLoc::Set: path too long, \"%s\"", &p);
    m_path.Clear();
    return kHioPathTooLong;
  }
  p += *name;
  // An empty name leaves "C:\a\" here, which becomes "C:\a", the folder itself.
  p.RemoveTrailingBackslash();
  m_path = p;
  return 0;
}

int TPCFileLoc::SetPath(const TPCString* path, int keepBackslash) {
  m_path = *path;
  // Without a final backslash GetName finds the last name of the path; with one it answers an
  // empty name.
  if (keepBackslash) m_path.AddTrailingBackslash();
  else m_path.RemoveTrailingBackslash();
  return 0;
}

int TPCFileLoc::GetPath(TPCString* path, int) const {
  *path = m_path;
  return 0;
}

int TPCFileLoc::SetTempName() {
  TPCString folder, name;
  int err = UGetTempPath(&folder);
  // One test serves both calls: a failed UGetTempPath skips the second and is reported below.
  // m_path still holds the earlier path then, and that is the path logged.
  if (!err) err = UGetTempFileName(&folder, &name);
  if (err) return MapAndLogErr(&m_path, "TPCFileLoc::SetTempName: UGetTempFileName failed", err);
  m_path = name;
  return 0;
}

int TPCFileLoc::Delete(int clearReadOnly) {
  // Before either form: a read-only file refuses the delete-on-close open too.
  if (clearReadOnly) USetFileAttributes(&m_path, FILE_ATTRIBUTE_NORMAL);
  // 259 units and the terminator fill MAX_PATH, so 259 still goes through UDeleteFile and 260
  // takes the other form.
  if (IsNT() && m_path.Length() > 259) {
    HANDLE h;
    // Opening only marks the file for deletion. It vanishes when the last handle to it is closed.
    int err = UCreateFile(&h, &m_path, 0x3, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL);
    if (err) return MapAndLogErr(&m_path, "TPCFileLoc::Delete: UCreateFile failed", err);
    // The close is what deletes, so its failure is reported as a failed delete.
    if (!CloseHandle(h)) return MapAndLogErr(&m_path, "TPCFileLoc::Delete: CloseHandle failed", 0);
    return 0;
  }
  int err = UDeleteFile(&m_path);
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::Delete: UDeleteFile failed", err) : 0;
}

int TPCFileLoc::Copy(const TPCFileLoc* dest, int failIfExists) const {
  // A copy onto the file itself would truncate the source: refused as the
  // sharing violation the system gives. An existing target is replaced by the
  // copy in one step, so a copy that fails leaves it as it was.
  const bool self = !failIfExists && SameFile(m_path, dest->m_path);
  // With failIfExists set the comparison is not needed, since the copy refuses any existing
  // target. SameFile goes by identity, so a second hard link to the source is caught although its
  // path differs.
  int err = self ? int(ERROR_SHARING_VIOLATION) : UCopyFile(&m_path, &dest->m_path, failIfExists);
  if (!err) return 0;
  TPCString message;
  message.SPrintf(u"TPCFileLoc::Copy: UCopyFile to %s failed", &dest->m_path);
  // Two bytes for each unit cover a double-byte code page, and two more leave room for the
  // terminator: 40 units get 82 bytes.
  std::vector<char> ansi(size_t(message.Length()) * 2 + 2);
  message.FillBufferAnsi(ansi.data(), short(ansi.size()));
  return MapAndLogErr(&m_path, ansi.data(), err);
}

int TPCFileLoc::Copy(const TPCFolderLoc* destFolder, int failIfExists) const {
  VPcFsNodeInfo info;
  // The name comes from the directory entry and not from m_path, so the copy keeps the name as
  // stored on disk. A missing source ends here, before the target is touched.
  int err = GetInfo(&info, 1);
  if (err) return err;
  TPCFileLoc dest;
  dest.Set(destFolder, &info.m_name);
  return Copy(&dest, failIfExists);
}

int TPCFileLoc::Move(const TPCFolderLoc* destFolder) const {
  VPcFsNodeInfo info;
  // As in Copy, the stored name is used, and a source that cannot be found is reported before the
  // move is tried.
  int err = GetInfo(&info, 1);
  if (err) return err;
  TPCFileLoc dest;
  dest.Set(destFolder, &info.m_name);
  err = UMoveFile(&m_path, &dest.m_path);
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::Move: UMoveFile failed", err) : 0;
}

int TPCFileLoc::Rename(const TPCString* newName) const {
  TPCFolderLoc parent;
  TPCFileLoc dest;
  GetParent(&parent);
  // The rename is a move to the sibling path: C:\a\x.txt with the new name y.txt goes to
  // C:\a\y.txt.
  dest.Set(&parent, newName);
  int err = UMoveFile(&m_path, &dest.m_path);
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::Rename: UMoveFile failed", err) : 0;
}

int TPCFileLoc::RenameReboot(const TPCFileLoc* dest) const {
  if (!IsNT()) {
    // 95/98 carries out wininit.ini's [rename] section (target=source) at the next start.
    TPCString ini;
    int err = UGetWindowsDirectory(&ini);
    if (!err) {
      ini.AddTrailingBackslash();
      ini += u"wininit.ini";
      TPCString section(u"rename");
      // The target is the key and the source its value, so the line reads "C:\new.dll=C:\tmp.dll".
      // A second call for the same target replaces the first entry.
      err = UWritePrivateProfileString(&section, &dest->m_path, &m_path, &ini);
    }
    return err ? MapAndLogErr(&m_path, "TPCFileLoc::RenameReboot: UWritePrivateProfileString failed", err)
               : 0;
  }
  // Success means that the move is registered, not done: until the restart the file is still found
  // at m_path.
  int err = UMoveFileEx(&m_path, &dest->m_path, MOVEFILE_DELAY_UNTIL_REBOOT);
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::RenameReboot: UMoveFileEx failed", err) : 0;
}

int TPCFileLoc::SetAttributes(unsigned attributes) {
  int err = USetFileAttributes(&m_path, attributes);
  // Tested after the call, so a root's attributes are set like any others and only the report of a
  // failure differs.
  if (IsVolumeRoot(m_path)) return err;
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::SetAttributes: USetFileAttributes failed", err) : 0;
}

int TPCFileLoc::GetAttributes(unsigned* attributes) const {
  int err = UGetFileAttributes(&m_path, attributes);
  if (IsVolumeRoot(m_path)) return err;
  return err ? MapAndLogErr(&m_path, "TPCFileLoc::GetAttributes: UGetFileAttributes failed", err) : 0;
}

bool TPCFileLoc::IsFree() const {
  unsigned attributes = 0;
  // Windows answers ERROR_PATH_NOT_FOUND for a missing folder, so this one code tells a free name
  // from a bad path. GetAttributes would not do here, because it maps the error and logs it.
  return UGetFileAttributes(&m_path, &attributes) == int(ERROR_FILE_NOT_FOUND);
}

int TPCFileLoc::GetInfo(VPcFsNodeInfo* info, int utc) const {
  // No search handle is asked for, so there is no search to end afterwards.
  int err = UFindFirstFile(nullptr, &m_path, info, utc);
  if (err) return MapAndLogErr(&m_path, "TPCFileLoc::GetInfo: UFindFirstFile failed", err);
  // GetParent leaves its argument alone when it fails. Without the reset, an info used a second
  // time would keep the parent of the earlier file.
  info->m_parFolder.Reset();
  GetParent(&info->m_parFolder);
  return 0;
}

int TPCFileLoc::GetName(TPCString* name) const {
  // The search runs backwards from the last unit. In "C:\a\b.txt" n is 10 and the backslash is
  // found at 4, so Mid takes 5 units from index 5, "b.txt".
  short n = m_path.Length();
  short at = n ? m_path.FindChar(u'\\', short(n - 1), -1) : -1;
  if (at < 0) return -1;
  *name = m_path.Mid(short(at + 1), short(n - at - 1));
  return 0;
}

int TPCFileLoc::GetParent(TPCFolderLoc* folder) const {
  short n = m_path.Length();
  if (!n) return -1;
  short from = short(n - 1);
  // Skips a final backslash, so "C:\a\b\" gives "C:\a" and not "C:\a\b". For a lone "\" this makes
  // from -1, which the next line catches.
  if (m_path[from] == u'\\') --from;
  short at = from >= 0 ? m_path.FindChar(u'\\', from, -1) : -1;
  if (at < 0) {
    DebugLogf(5, "TPCFileLoc::GetParent: folder is root, \"%s\"", &m_path);
    return -1;
  }
  // The backslash itself is left out: the parent of "C:\a.txt" is "C:", the form in which
  // TPCFolderLoc holds a root.
  TPCString parent = m_path.Left(at);
  folder->SetPath(&parent);
  return 0;
}

int TPCFileLoc::GetVol(TWinDisk* volume) const { return volume->Set(this); }

int TPCFileLoc::SetVol(const TWinDisk* volume) {
  TPCFolderLoc f;
  f.SetPath(&m_path);
  // The folder location exchanges the volume part of the path. m_path takes the result only on
  // success.
  int err = f.SetVol(volume);
  if (!err) m_path = f.Path();
  return err;
}

int TPCFileLoc::SetDate(const uint64_t* creation, const uint64_t* modification,
                        const uint64_t* access, int utc) {
  unsigned attributes;
  // A read-only file refuses to be opened for writing. The attribute is not set again below, so a
  // caller that wants it kept must set it after the times.
  if (UGetFileAttributes(&m_path, &attributes) == 0 && (attributes & FILE_ATTRIBUTE_READONLY))
    USetFileAttributes(&m_path, attributes & ~FILE_ATTRIBUTE_READONLY);
  TPCFile file;
  file.Set(this);
  // Folders take this way too: TPCFolderLoc::SetDate hands its path to this method.
  int err = file.BackupWriteOpen(0x2A0, 1, nullptr);
  if (err) return err;
  err = file.SetDate(creation, modification, access, utc);
  // The answer is that of setting the times; the result of the close is not passed on.
  file.BackupWriteClose(nullptr);
  return err;
}

int TPCFileLoc::AddSuffix(const TPCString* name, char16_t ch, int number, int maxLen) {
  // Taken before Set replaces m_path, because the length rule below depends on how long the path
  // was at the start.
  short entryLength = m_path.Length();
  TPCFolderLoc parent;
  GetParent(&parent);
  TPCString newName, base, suffix, ext;
  // Besides the new name this yields its parts, which intFixPathLen needs to shorten the base and
  // leave the suffix and extension whole.
  if (!newName.AddSuffix(*name, base, suffix, ext, ch, number, 0, maxLen)) {
    DebugLogf(3, "TPCFileLoc::AddSuffix: TPCString::AddSuffix failed, \"%s\"", name);
    return -1;
  }
  if (int r = Set(&parent, &newName)) return r;
  // On NT a location that already had 259 units or more may stay long; others are cut to 259. A
  // new path of 265 units has an excess of 6, so the base loses 6 units.
  if ((!IsNT() || entryLength < 259) && m_path.Length() >= 260) {
    if (!intFixPathLen(&newName, &base, suffix, ext, m_path.Length() - 259)) {
      DebugLogf(3, "TPCFileLoc::AddSuffix: intFixPathLen can't fix path length, \"%s\"", &newName);
      return -1;
    }
    return Set(&parent, &newName);
  }
  return 0;
}

int TPCFileLoc::NetExport(void* dest, int size) const { return LocationNetExport(m_path, NetStoreSize(), dest, size); }

int TPCFileLoc::NetImport(const void* src, int size) {
  // The two texts make the shared routine log under this class's name, the first for the record as
  // a whole and the second for the path inside it.
  return LocationNetImport(&m_path, src, size, "TPCFileLoc::NetImport - elsize %d, sz %d",
                           "TPCFileLoc::NetImport (m_path) - elsize %d, sz %d");
}

// ---- TPCFile ----------------------------------------------------------------

int TPCFile::Create(const TPCFileLoc* loc, unsigned accessFlags) {
  // The object holds one handle, so the earlier file is closed before another takes its place.
  Close();
  // Taken before the open, so after a failure the location names the file that was tried, and the
  // log line shows it.
  m_loc = *loc;
  HANDLE h;
  int err = UCreateFile(&h, &m_loc.Path(), accessFlags, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0);
  if (err) return MapAndLogErr(&m_loc.Path(), "TPCFile::Create: UCreateFile failed", err);
  m_handle = h;
  return 0;
}

int TPCFile::Open(const TPCFileLoc* loc, unsigned accessFlags) {
  Close();
  m_loc = *loc;
  HANDLE h;
  // Unlike Create, this keeps the contents and fails for a missing file.
  int err = UCreateFile(&h, &m_loc.Path(), accessFlags, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  if (err) return MapAndLogErr(&m_loc.Path(), "TPCFile::Open: UCreateFile failed", err);
  m_handle = h;
  return 0;
}

int TPCFile::Close() {
  if (!IsValid()) return 0;
  if (!CloseHandle(m_handle)) return MapAndLogErr(&m_loc.Path(), "TPCFile::Close: CloseHandle failed", 0);
  // Marks the object closed, so a second Close, such as the destructor's, does nothing. The
  // location stays, and calls that go by path still work.
  m_handle = kClosed;
  return 0;
}

int TPCFile::Read(unsigned* count, unsigned char* buffer) {
  DWORD done = 0;
  if (!ReadFile(m_handle, buffer, *count, &done, nullptr)) {
    *count = 0;
    return MapAndLogErr(&m_loc.Path(), "TPCFile::Read: ReadFile failed", 0);
  }
  *count = done;
  // ReadFile succeeds with 0 bytes at the end of the file. With 10 bytes left and 100 asked for,
  // the first call sets *count to 10 and answers 0; the next sets it to 0 and answers -1114.
  return done ? 0 : -1114;
}

int TPCFile::Write(unsigned* count, const unsigned char* buffer) {
  DWORD done = 0;
  // *count receives the bytes written whether the call succeeds or fails, so a caller can compare
  // it with what was asked.
  BOOL ok = WriteFile(m_handle, buffer, *count, &done, nullptr);
  *count = done;
  return ok ? 0 : MapAndLogErr(&m_loc.Path(), "TPCFile::Write: WriteFile failed", 0);
}

int TPCFile::Read(unsigned* count, TPCMemory* block) {
  // The clamp keeps the read within the block's memory. A caller learns the number really read
  // from *count.
  if (*count > block->GetSize()) *count = block->GetSize();
  return Read(count, static_cast<unsigned char*>(block->MemPtr()));
}

int TPCFile::Write(unsigned* count, const TPCMemory* block) {
  if (*count > block->GetSize()) *count = block->GetSize();
  return Write(count, static_cast<const unsigned char*>(block->MemPtr()));
}

int TPCFile::Read(unsigned* count, TPCString* text) {
  // GetEOF moves the file pointer to the end, so the position is saved first and put back before
  // reading. At position 100 of 5,000 bytes *count becomes 4,900.
  if (*count == 0) {
    uint64_t at = 0, size = 0;
    int err = GetPosition(&at);
    if (!err) err = GetEOF(&size);
    if (!err) err = SetPosFromBegin(at);
    if (err) return err;
    *count = unsigned(size > at ? size - at : 0);
  }
  // A longer rest comes in pieces: of 40,000 bytes the first call takes 16,383, and further calls
  // with *count 0 go on from there until -1114.
  if (*count > unsigned(TPCString::kMaxUnits)) *count = TPCString::kMaxUnits;
  // The extra byte keeps the buffer from being empty when nothing is left to read.
  std::vector<unsigned char> bytes(*count + 1);
  int err = Read(count, bytes.data());
  if (err) return err;
  text->AssignAnsi(reinterpret_cast<const char*>(bytes.data()), short(*count));
  return 0;
}

int TPCFile::Write(unsigned* count, const TPCString* text) {
  std::vector<char> ansi(size_t(text->Length()) * 2 + 2);
  // The returned length includes the terminator, which does not belong in the file.
  int bytes = text->FillBufferAnsi(ansi.data(), short(ansi.size())) - 1;
  if (*count == 0 || *count > unsigned(bytes)) *count = unsigned(bytes);
  return Write(count, reinterpret_cast<const unsigned char*>(ansi.data()));
}

int TPCFile::SetPointer(int64_t offset, uint32_t method, const char* message, uint64_t* position) {
  // The shift keeps the sign of a negative offset: -1 becomes 0xFFFFFFFF in both halves.
  LONG high = LONG(uint64_t(offset) >> 32);
  // Cleared so that an error left by an earlier call cannot make a valid low word of 0xFFFFFFFF
  // look like a failure.
  SetLastError(0);
  DWORD low = SetFilePointer(m_handle, LONG(uint32_t(offset)), &high, method);
  // The low word 0xFFFFFFFF is also a valid position: the last error tells.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0)
    return MapAndLogErr(&m_loc.Path(), message, 0);
  // The high half goes through uint32_t because a LONG would spread its sign over the upper bits.
  if (position) *position = (uint64_t(uint32_t(high)) << 32) | low;
  return 0;
}

int TPCFile::GetPosition(uint64_t* position) {
  // A move by 0 from the current place changes nothing and answers where the pointer is.
  return SetPointer(0, FILE_CURRENT, "TPCFile::GetPosition: SetFilePointer failed", position);
}
int TPCFile::SetPosFromBegin(uint64_t offset) {
  return SetPointer(int64_t(offset), FILE_BEGIN, "TPCFile::SetPosFromBegin: SetFilePointer failed", nullptr);
}
int TPCFile::SetPosFromCurrent(int64_t offset) {
  return SetPointer(offset, FILE_CURRENT, "TPCFile::SetPosFromCurrent: SetFilePointer failed", nullptr);
}
int TPCFile::SetPosFromEnd(int64_t offset) {
  return SetPointer(offset, FILE_END, "TPCFile::SetPosFromEnd: SetFilePointer failed", nullptr);
}

int TPCFile::GetEOF(uint64_t* size) {
  return SetPointer(0, FILE_END, "TPCFile::SetPosFromEnd: SetFilePointer failed", size);
}

int TPCFile::SetEOF(uint64_t size) {
  // SetEndOfFile cuts or extends at the current position, so the pointer must be moved first. It
  // stays at size afterwards.
  int err = SetPosFromBegin(size);
  if (err) return err;
  return SetEndOfFile(m_handle) ? 0 : MapAndLogErr(&m_loc.Path(), "TPCFile::SetEOF: SetEndOfFile failed", 0);
}

int TPCFile::Flush() {
  return FlushFileBuffers(m_handle) ? 0
                                    : MapAndLogErr(&m_loc.Path(), "TPCFile::Flush: FlushFileBuffers failed", 0);
}

int TPCFile::Lock() {
  unsigned a = 0;
  m_loc.GetAttributes(&a);
  // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is taken out before read-only is added.
  return m_loc.SetAttributes((a & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY);
}

int TPCFile::Unlock() {
  unsigned a = 0;
  m_loc.GetAttributes(&a);
  a &= ~FILE_ATTRIBUTE_READONLY;
  // When read-only was the only attribute nothing is left, and FILE_ATTRIBUTE_NORMAL stands for
  // that.
  return m_loc.SetAttributes(a ? a : FILE_ATTRIBUTE_NORMAL);
}

int TPCFile::IsLocked() const {
  unsigned a = 0;
  // A file whose attributes cannot be read counts as not locked, and nothing is logged.
  if (UGetFileAttributes(&m_loc.Path(), &a)) return 0;
  return (a & FILE_ATTRIBUTE_READONLY) ? -1103 : 0;
}

int TPCFile::GetInfo(VPcFsNodeInfo* info, int utc) const {
  int err = m_loc.GetInfo(info, utc);
  // Directory data can lag behind a file that is open, so the handle's values are laid over it. A
  // failed look-up by path ends the call even when the file is open.
  if (err || !IsValid()) return err;
  return GetHandleInfo(info, utc);
}

int TPCFile::GetHandleInfo(VPcFsNodeInfo* info, int utc) const {
  int err = UGetFileInformationByHandle(m_handle, info, utc);
  return err ? MapAndLogErr(&m_loc.Path(), "TPCFile::GetInfo: UGetFileInformationByHandle failed", err) : 0;
}

int TPCFile::RSame(const TPCFile* other) const {
  VPcFsNodeInfo a, b;
  // When either file cannot be queried the answer is 0, the same as for two different files.
  if (GetInfo(&a, 1) || other->GetInfo(&b, 1)) return 0;
  return a.m_volSerial == b.m_volSerial && a.m_fileIndex == b.m_fileIndex ? 1 : 0;
}

int TPCFile::Touch(const uint64_t* modification, int utc) {
  if (!modification) return 0;
  uint64_t v = utc ? *modification : ToUtc(*modification);
  FILETIME m{DWORD(v), DWORD(v >> 32)};
  // The null pointers leave the creation and access times as they are.
  return SetFileTime(m_handle, nullptr, nullptr, &m) ? 0
         : MapAndLogErr(&m_loc.Path(), "TPCFile::Touch: SetFileTime failed", 0);
}

int TPCFile::SetDate(const uint64_t* creation, const uint64_t* modification, const uint64_t* access,
                     int utc) {
  FILETIME c, m, a;
  // Null goes through as null, which SetFileTime takes as "leave unchanged". The results point to
  // c, m and a, so these must live until the call is made.
  auto put = [&](const uint64_t* t, FILETIME* out) -> const FILETIME* {
    if (!t) return nullptr;
    uint64_t v = utc ? *t : ToUtc(*t);
    *out = FILETIME{DWORD(v), DWORD(v >> 32)};
    return out;
  };
  // SetFileTime takes creation, access, modification, which is not the order of this method's
  // parameters.
  return SetFileTime(m_handle, put(creation, &c), put(access, &a), put(modification, &m))
             ? 0
             : MapAndLogErr(&m_loc.Path(), "TPCFile::SetDate: SetFileTime failed", 0);
}

}  // namespace hostio
