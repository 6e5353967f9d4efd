// Registry hives: their files, textual SIDs, saving into REG files and
// restoring, live (swapped at the next boot) or as a file copy.
#include <cstdio>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/pcreg.h"
#include "hostio/regrecords.h"
#include "hostio/runtime.h"
#include "hostio/windisk.h"

namespace hostio {

namespace {

constexpr unsigned kPathChars = 260;
constexpr int kBadTarget = -1101;
constexpr int kNoUniqueFile = -3110;

const char16_t kProfileList[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

// Logs line with text filled in at level.
void LogWith(int level, const char* format, const TPCString* text) {
  DebugLogf(level, format, text);
}

// The expanded form of text as a file; 0 or the mapped error.
int ExpandInto(const TPCString* text, TPCFileLoc* file) {
  TPCString expanded;
  int n = UExpandEnvironmentStrings(text, &expanded);
  if (n == 0 || n > int(kPathChars))
    return MapAndLogErr(text, "UExpandEnvironmentStrings failed", n == 0 ? LastErr() : 111);
  return file->SetPath(&expanded);
}

// The profile folder of sid with a final backslash; -1 when it has none.
int ProfileFolder(const TPCString* sid, TPCString* folder) {
  TPCReg machine(HKEY_LOCAL_MACHINE), profile;
  TPCString path(kProfileList);
  path += *sid;
  if (int err = profile.Open(&machine, &path, KEY_READ)) return err;
  TPCString value(u"ProfileImagePath");
  if (int err = profile.Query(&value, folder, kPathChars)) return err;
  if (folder->IsEmpty()) return -1;
  folder->AddTrailingBackslash();
  return 0;
}

bool Exists(const TPCString* path, unsigned* attributes) {
  return UGetFileAttributes(path, attributes) == 0;
}

// The path of file below its volume root ("folder\\...\\name"); false when it
// is not a plain path.
bool BelowRoot(const TPCFileLoc& file, TPCString* rest) {
  if (!IsPlainPath(file.Path())) return false;
  TWinDisk volume;
  file.GetVol(&volume);
  TPCString root = volume.Root();
  root.RemoveTrailingBackslash();
  *rest = file.Path().Mid(short(root.Length() + 1), short(file.Path().Length() - root.Length() - 1));
  return true;
}

// Whether the restore goes into this running system.
bool IsLive(const TPCFolderLoc* targetRoot, const TPCFolderLoc* systemFolder, int ntHive) {
  TPCFolderLoc windows;
  if (!targetRoot->IsRoot() || windows.SetToWindows()) return false;
  TPCString mine, theirs;
  if (windows.GetName(&mine) || systemFolder->GetName(&theirs)) return false;
  if (mine.Compare(theirs, 0) != 0) return false;
  TWinDisk volume;
  if (windows.GetVol(&volume) || *targetRoot != volume) return false;
  return IsNT() ? ntHive != 0 : ntHive == 0;
}

// The hive's own root: HKEY_LOCAL_MACHINE for machine hives, else HKEY_USERS.
HKEY HiveRoot(const RegFData* item) {
  return item->m_hiveKind == kHiveMachine ? HKEY_LOCAL_MACHINE : HKEY_USERS;
}

// Opens the item's key for a save or restore with the backup-restore option.
// A user hive that is not loaded answers 1 (nothing logged beyond the open).
int OpenHive(RegFData* item, TPCReg* key, unsigned access) {
  TPCReg root(HiveRoot(item));
  if (item->m_hiveKind != kHiveMachine) {
    TPCReg probe;
    if (probe.Open(&root, &item->m_aSubkey, KEY_QUERY_VALUE)) return 1;
  }
  return key->Create(&root, &item->m_aSubkey, REG_OPTION_BACKUP_RESTORE, access);
}

// Keeps the first failure of the steps of one restore.
void Keep(int* first, int err) {
  if (err && !*first) *first = err;
}

// After a live restore: the item takes effect at the next boot and the
// marker in the Windows folder says so.
int MarkForBoot(RegFData* item) {
  item->m_flags = kItemAtNextBoot;
  TPCFolderLoc windows;
  if (int err = windows.SetToWindows()) return err;
  TPCFileLoc marker;
  TPCString name(u"KstRgRst.ini");
  marker.Set(&windows, &name);
  TPCFile file;
  int err = file.Create(&marker, 2);
  if (err) return err;
  return file.Close();
}

int RestoreLiveNT(RegFData* item, const TPCFileLoc* saved) {
  TPCReg key;
  int err = OpenHive(item, &key, KEY_ALL_ACCESS);
  if (err) return err;
  int first = 0;
  TPCFileLoc old = item->m_aOrigFileloc;
  Keep(&first, RegAddOldToPath(&old));
  Keep(&first, key.Replace(nullptr, saved, &old));
  Keep(&first, MarkForBoot(item));
  return first;
}

int RestoreLive9x(RegFData* item, const TPCFileLoc* saved) {
  int first = 0;
  TPCFileLoc old = item->m_aOrigFileloc;
  Keep(&first, RegAddOldToPath(&old));
  TPCReg root(HiveRoot(item));
  Keep(&first, root.Save(&old));
  Keep(&first, saved->RenameReboot(&item->m_aOrigFileloc));
  Keep(&first, MarkForBoot(item));
  return first;
}

// The hive file copied into the backed-up system under targetRoot, the file
// it replaces kept in OLDREG.
int RestoreAsFile(RegFData* item, const TPCFileLoc* saved, const TPCFolderLoc* targetRoot) {
  TPCString below;
  BelowRoot(item->m_aOrigFileloc, &below);
  TPCString path = targetRoot->Path();
  path.AddTrailingBackslash();
  path += below;
  TPCFileLoc target, old;
  target.SetPath(&path);
  old = target;
  int err = RegAddOldToPath(&old);
  if (!err) {
    unsigned attributes = 0;
    if (Exists(&target.Path(), &attributes)) err = target.Copy(&old, 0);
    // Without its copy in OLDREG the running hive file is not overwritten.
    if (!err) err = saved->Copy(&target, 0);
  }
  // A failed restore keeps the saved hive, the only copy left of it.
  if (!err) {
    TPCFileLoc done = *saved;
    done.Delete(0);
  }
  return err;
}

}  // namespace

int RegGetTextualSid(void* sid, TPCString* text) {
  if (int err = UIsValidSid(sid)) {
    DebugLogf(2, "RegGetTextualSid: UIsValidSid failed, error %~d", err);
    return MapWindowsError(err);
  }
  const uint8_t* authority = UGetSidIdentifierAuthority(sid)->Value;
  text->SPrintf(u"S-%~u-", 1u);
  TPCString part;
  if (authority[0] || authority[1]) {
    part.SPrintf(u"0x%02x%02x%02x%02x%02x%02x", authority[0], authority[1], authority[2],
                 authority[3], authority[4], authority[5]);
  } else {
    part.SPrintf(u"%~u", unsigned(authority[2]) << 24 | unsigned(authority[3]) << 16 |
                             unsigned(authority[4]) << 8 | unsigned(authority[5]));
  }
  *text += part;
  uint8_t count = *UGetSidSubAuthorityCount(sid);
  for (uint8_t i = 0; i < count; ++i) {
    part.SPrintf(u"-%~u", *UGetSidSubAuthority(sid, i));
    *text += part;
  }
  return 0;
}

int RegGetUserTextualSid(const TPCString* account, TPCString* sid) {
  uint8_t binary[1024];
  uint32_t size = sizeof binary;
  TPCString domain;
  int use = 0;
  if (int err = ULookupAccountName(nullptr, account, binary, &size, &domain, &use)) {
    DebugLogf(2, "RegGetUserTextualSid: ULookupAccountName failed for \"%s\", error %~d", account, err);
    return MapWindowsError(err);
  }
  return RegGetTextualSid(binary, sid) ? 1 : 0;
}

int RegGetSystemRegPath(const TPCString* name, TPCFileLoc* file, int userHive) {
  TPCReg machine(HKEY_LOCAL_MACHINE), list;
  TPCString path(u"SYSTEM\\CurrentControlSet\\Control\\HiveList");
  if (int err = list.Open(&machine, &path, KEY_READ)) return err;
  TPCString value(userHive ? u"\\REGISTRY\\USER\\" : u"\\REGISTRY\\MACHINE\\"), data;
  value += *name;
  if (int err = list.Query(&value, &data, kPathChars)) return err;
  data.MakeLower();
  if (data.IsEmpty()) {
    LogWith(5, "RegGetSystemRegPath: no registry file for \"%s\"", name);
    return -1;
  }
  TPCFolderLoc windows;
  if (int err = windows.SetToWindows()) return err;
  TPCString folder = windows.Path();
  folder.MakeLower();
  folder.AddTrailingBackslash();
  folder = folder.Mid(2, short(folder.Length() - 2));
  short at = data.FindSubstring(folder);
  if (at < 0) {
    LogWith(3, "RegGetSystemRegPath: not in windows folder \"%s\"", &data);
    return -1;
  }
  TPCString expand(u"%SystemRoot%\\");
  expand += data.Mid(short(at + folder.Length()), short(data.Length() - at - folder.Length()));
  return ExpandInto(&expand, file);
}

int RegGetUserRegPath(const TPCString* sid, TPCFileLoc* file) {
  TPCString path;
  if (int err = ProfileFolder(sid, &path)) return err;
  if (HostFacts().major > 3) path += u"NTUser.Dat";
  return ExpandInto(&path, file);
}

int RegGetUserClassRegPath(const TPCString* sid, TPCFileLoc* file) {
  TPCString path;
  if (int err = ProfileFolder(sid, &path)) return err;
  path += u"Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.Dat";
  return ExpandInto(&path, file);
}

int CreateFoldersLogged(const TPCFolderLoc* folder, const char* fileInTheWay, int code) {
  if (folder->IsRoot()) return 0;
  TPCFolderLoc parent;
  if (folder->GetParent(&parent) == 0)
    if (int err = CreateFoldersLogged(&parent, fileInTheWay, code)) return err;
  unsigned attributes = 0;
  if (!Exists(&folder->Path(), &attributes)) {
    TPCFolderLoc made = *folder;
    return made.Create(kPathChars);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LogWith(3, fileInTheWay, &folder->Path());
    return code;
  }
  return 0;
}

int RegCreateFolders(const TPCFolderLoc* folder) {
  return CreateFoldersLogged(folder, "RegCreateFolders: a file with the folder name exists, \"%s\"", -1);
}

int RegAddOldToPath(TPCFolderLoc* folder) {
  TPCString old(u"OLDREG");
  TPCFolderLoc sub;
  sub.Set(folder, &old);
  *folder = sub;
  unsigned attributes = 0;
  if (Exists(&folder->Path(), &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return RegCreateFolders(folder);
}

int RegAddOldToPath(TPCFileLoc* file) {
  TPCFolderLoc folder;
  TPCString name;
  file->GetParent(&folder);
  file->GetName(&name);
  int err = RegAddOldToPath(&folder);
  file->Set(&folder, &name);
  unsigned attributes = 0;
  if (Exists(&file->Path(), &attributes)) {
    TPCFileLoc there = *file;
    there.Delete(1);
  }
  return err;
}

int RegGetUniqueFile(const TPCFolderLoc* folder, TPCFileLoc* file) {
  for (int i = 0; i < 1000; ++i) {
    TPCString name;
    name.SPrintf(u"REG%05~d", i);
    file->Set(folder, &name);
    unsigned attributes = 0;
    if (!Exists(&file->Path(), &attributes)) return 0;
  }
  DebugLogf(3, "RegGetUniqueFile: can't generate unique file");
  return kNoUniqueFile;
}

int RegSaveKeyToFile(RegFData* item, const TPCFolderLoc* folder, TPCFileLoc* file) {
  if (int err = RegGetUniqueFile(folder, file)) return err;
  int err;
  if (IsNT()) {
    TPCReg key;
    err = OpenHive(item, &key, KEY_QUERY_VALUE);
    if (err == 1) return item->m_aOrigFileloc.Copy(file, 1);  // not logged on: the file itself
    if (err) return err;
    err = key.Save(file);
  } else {
    TPCReg root(HiveRoot(item));
    err = root.Save(file);
  }
  if (err) {
    TPCFileLoc partial = *file;
    partial.Delete(0);
  }
  return err;
}

int RegRestoreKeyFromFile(RegFData* item, const TPCFileLoc* saved, const TPCFolderLoc* targetRoot,
                          const TPCFolderLoc* systemFolder, int ntHive) {
  TPCString below;
  if (!BelowRoot(item->m_aOrigFileloc, &below)) {
    LogWith(3, "RegRestoreKeyFromFile: not a plain hive path \"%s\"", &item->m_aOrigFileloc.Path());
    return kBadTarget;
  }
  if (IsLive(targetRoot, systemFolder, ntHive)) {
    if (!IsNT()) return RestoreLive9x(item, saved);
    int err = RestoreLiveNT(item, saved);
    if (err != 1) return err;  // a user not logged on: restored as a file
  }
  return RestoreAsFile(item, saved, targetRoot);
}

}  // namespace hostio
