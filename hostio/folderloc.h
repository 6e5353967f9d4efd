// TPCFolderLoc: a folder on a local or network volume, named by its path
// (never with a trailing backslash; a root is X: or \\server\share).
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcstring.h"

namespace hostio {

class TPCDict;
class TWinDisk;
struct PcFsVolInfo;
struct VPcFsNodeInfo;

class HIO_API TPCFolderLoc {
 public:
  TPCFolderLoc() = default;
  TPCFolderLoc(const TPCFolderLoc& other) = default;
  // Copies the path through SetPath.
  TPCFolderLoc& operator=(const TPCFolderLoc& other);

  // parent's path, a backslash unless it ends with one, then name. 0; a path
  // longer than TPCString::kMaxUnits empties the location: kHioPathTooLong.
  int Set(const TPCFolderLoc* parent, const TPCString* name);
  // The volume's root without its final backslash. 0.
  int Set(const TWinDisk* volume);
  // Takes path, dropping one trailing backslash. 0.
  int SetPath(const TPCString* path);
  int GetPath(TPCString* path, int unused = 0) const;
  const TPCString& Path() const { return m_path; }
  // Moves the location to volume: its own volume's root, where it starts the
  // path, is replaced (case ignored). GetVol's error, else 0.
  int SetVol(const TWinDisk* volume);
  // The process's current folder, the temporary, Windows and system folders.
  int SetToCurrent();
  int SetToTemp();
  int SetToWindows();
  int SetToSystem();
  // Makes this the process's current folder.
  int MakeCurrent() const;
  // The long form with the case stored on disk; on a failure the stored path
  // and the error.
  int GetRealPath(TPCString* path) const;
  // The folder the client software is installed in, from the "Path" value of
  // its App Paths key, in its real form. 0 or the registry's mapped error.
  int SetToKestRemoteFolder();
  // "Recycled" on a drive volume; -1 for a network volume.
  int SetToRecycled(const TWinDisk* volume);
  void Reset() { m_path.Clear(); }
  bool IsValid() const { return !m_path.IsEmpty(); }

  // Creates the folder; a taken name becomes name-1, name-2, ... kept within
  // maxLen units. The location ends on the path created. 0 or a system code;
  // kHioPathTooLong when the next name passes the path limit, -1023 after
  // kMaxCreateTries taken names.
  static constexpr int kMaxCreateTries = 10000;
  int Create(int maxLen);
  // Renames within the parent / moves into dest; the location keeps its path.
  int Rename(const TPCString* newName);
  int Move(const TPCFolderLoc* dest);
  // Deletes everything inside and keeps the folder; callback(path, userData)
  // non-zero stops with -1017. Not a folder: -1010.
  int DirClear(int (*callback)(const TPCString* path, void* userData), void* userData);
  // DirClear, then Remove.
  int Delete();
  // Removes the empty folder (long paths through a delete-on-close open on NT).
  int Remove();
  // With the encrypted attribute (0x4000) the folder is then encrypted and
  // that result answered. On a root failures are answered unmapped, unlogged.
  int SetAttributes(unsigned attributes);
  int GetAttributes(unsigned* attributes) const;
  // Sets the times (null: unchanged; utc 0: local) on NT; 0 on 95/98.
  int SetDate(const uint64_t* creation, const uint64_t* modification, const uint64_t* access,
              int utc);

  // Lists path\pattern (null: "*.*"), skipping "." and ".."; at the end -1024
  // (not logged) with *search null.
  int StartFind(void** search, VPcFsNodeInfo* info, int utc, const TPCString* pattern = nullptr) const;
  int NextFind(void** search, VPcFsNodeInfo* info, int utc) const;
  // Closes an open search (1 when refused) and nulls it; 0 for a null one.
  int EndFind(void** search) const;
  // The folder's own information; a root gets kind 2, the serial and 1980-01-01.
  int GetInfo(VPcFsNodeInfo* info, int utc) const;
  int GetVol(TWinDisk* volume) const;
  bool IsRoot() const;
  // The path before the last backslash; -1 for a root or no backslash.
  int GetParent(TPCFolderLoc* parent) const;
  // The part after the last backslash; -1 without one.
  int GetName(TPCString* name) const;
  // Files open through the server below this folder (the enumeration's
  // total); 0, logged, when it fails.
  int GetOpenFileCount() const;
  // Fills info's root-folder part for this folder serving as the volume (times
  // and name only when info is complete or force is set). GetInfo's error or 0.
  int SubInfoUpdate(PcFsVolInfo* info, int force) const;
  // Adds to shares (as key and data) the level-502 record of each share of this
  // computer that is, encloses or lies in this folder; freed by the caller. 0.
  int GetEnclosingEnclosedShares(TPCDict* shares) const;
  // True when other lies below this folder on the same volume.
  bool IsEnclosing(const TPCFolderLoc* other) const;
  bool IsEnclosedBy(const TPCFolderLoc* other) const { return other->IsEnclosing(this); }

  // The longest path the system can be handed: kMaxUnits less the prefix that
  // lifts the system's own limit on NT ("\\?\" or "\\?\UNC").
  static short MaxPathLength(const TPCString& path);

  // Same units / equal ignoring case.
  bool Identical(const TPCFolderLoc& other) const { return m_path.Identical(other.m_path) != 0; }
  // The same folder on a volume that is case-sensitive or not: the volume roots
  // compare ignoring case, the rest by unit when caseSensitive.
  bool SameFolder(const TPCFolderLoc& other, bool caseSensitive) const;
  bool operator==(const TPCFolderLoc& other) const { return m_path.Compare(other.m_path, 0) == 0; }
  bool operator!=(const TPCFolderLoc& other) const { return !(*this == other); }
  // Equal, ignoring case, to the volume's root folder.
  bool operator==(const TWinDisk& volume) const;
  bool operator!=(const TWinDisk& volume) const { return !(*this == volume); }

  // Wire form: total size (4) then the path's wire form.
  int NetStoreSize() const { return m_path.NetStoreSize() + 4; }
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);

 private:
  TPCString m_path;
};

}  // namespace hostio
