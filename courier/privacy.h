// The command flags (read-only mode) and the client's privacy list
// "kstclient.dat" in the Windows folder (PRIVACY.md). Main thread only.
#pragma once

namespace hostio {
class TPCString;
class TPCFolderLoc;
class TPCFileLoc;
class TWinDisk;
}  // namespace hostio

// Results the refusal tests lead to.
enum : int {
  kPvVolumeRefused = -1102,  // the volume is listed, or the list cannot be read
  kPvReadOnly = -1103,       // a change while read-only mode is on
  kPvItemRefused = -1017,    // the folder or file is listed
};

// Takes the read-only flag (parameter 1 or the client's setting) and loads the
// list afresh. 0, or -1102 when the list exists but cannot be read or decoded:
// every volume and path is then refused (logged with the reason).
int PvLoad();
// The read-only flag of the last load.
bool PvReadOnly();
// 1 when the path, or a folder above it, is listed (compared ignoring case on
// the path as resolved on its volume), when the list could not be read, or
// when the path is one of the daemon's secret files (PvSetSecretFolder).
int PvPathRefused(const hostio::TPCString* path);
// PvPathRefused of the volume's root, the folder's path, the file's path.
int PvVolumeRefused(const hostio::TWinDisk* volume);
int PvFolderRefused(const hostio::TPCFolderLoc* folder);
int PvFileRefused(const hostio::TPCFileLoc* file);
// TPCFolderLoc::DirClear's callback: polls the abort event, then answers
// PvPathRefused of the path about to be removed (nonzero stops the walk).
int PvClearWalk(const hostio::TPCString* path, void* context);

// The file of the client's own settings (empty: none); read at every load.
void PvSetSettingsFile(const char* path);

// The client daemon's key and pins, always private whatever the list says.
inline constexpr char kPvKeyFile[] = "identity.pem";
inline constexpr char kPvPinsFile[] = "pins";
// The folder holding kPvKeyFile and kPvPinsFile (empty: none). A path whose
// real Linux path is one of them, or another name of one, is then refused by
// PvPathRefused even without a list.
void PvSetSecretFolder(const char* folder);
// 1 when a secret file lies below the folder (renaming it would move them).
int PvHoldsSecret(const hostio::TPCFolderLoc* folder);
