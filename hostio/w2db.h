// The Windows 2000 system databases (Active Directory, Certificate Services,
// the COM+ class registration database): backed up through their own backup
// libraries, bound at run time, as a numbered list of files; restored into the
// running system or into work folders with an info file for the helper
// service. Calls answer 0 or a result code: -1012 without the library or entry
// point (always on 95/98 and NT before 2000), -1024 past the last file.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "windows/winsys.h"

namespace hostio {

struct Win2DbFileInfo;
struct Win2DbFData;

// Database kinds.
enum : uint32_t { kDbActiveDirectory = 1, kDbCertificates = 2, kDbComRegistration = 4 };

// The library of one kind and its entry points (null when missing).
class TWin2kDbRunTimeLinking {
 public:
  // Loads the kind's library on NT 5 and later and binds its entry points.
  explicit TWin2kDbRunTimeLinking(uint32_t kind);
  ~TWin2kDbRunTimeLinking();
  TWin2kDbRunTimeLinking(const TWin2kDbRunTimeLinking&) = delete;
  TWin2kDbRunTimeLinking& operator=(const TWin2kDbRunTimeLinking&) = delete;

  enum Slot {
    kIsOnline = 1, kBackupPrepareDs, kBackupPrepareCert, kDatabaseNames, kOpenFile, kRead, kClose,
    kBackupLogs, kTruncateLogs, kEnd, kFree, kDatabaseLocations, kRestorePrepareDs,
    kRestorePrepareCert, kRestoreRegister, kRegisterComplete, kRestoreEnd, kServerControl,
    kDynamicFiles, kSlots
  };
  HMODULE Library() const { return m_library; }
  void* Entry(Slot slot) const { return m_entries[slot]; }

 private:
  HMODULE m_library = nullptr;
  void* m_entries[kSlots] = {};
};

// A list handed out by a backup library: its units, bytes and entries.
struct W2dbList {
  char16_t* units = nullptr;
  uint32_t size = 0;
  uint32_t fetched = 0;
  uint32_t count = 0;
};

// One database job, backup or restore; it belongs to one thread.
class HIO_API Win2DbParms {
 public:
  Win2DbParms();
  // Frees the lists still held and the binding (unloading its library).
  ~Win2DbParms();
  Win2DbParms(const Win2DbParms&) = delete;
  Win2DbParms& operator=(const Win2DbParms&) = delete;
  int Reset();

  TWin2kDbRunTimeLinking* binding = nullptr;
  uint32_t kind = 0;
  char16_t computerName[128] = {};
  void* context = nullptr;
  TPCFile openFile;
  void* expiryToken = nullptr;
  uint32_t expiryTokenSize = 0;
  W2dbList locations, names, logs, dynamic;
  uint64_t bytesLeft = 0;
  uint32_t fileOpen = 0;
  uint32_t openFileKind = 0;
  const uint8_t* readPointer = nullptr;
  uint32_t serviceStopped = 0;
  TPCFileLoc tempFile;  // the COM+ database written for a backup
  TPCFolderLoc targetSystemFolder, targetRoot;
  uint32_t live = 0;
  TPCFolderLoc restoredSystemFolder, workFolder;
  TPCFileLoc infoFile;
  TPCString patchFilePath;
  int32_t fileCounter = 0;
  TPCString databaseFileName;
  TPCFolderLoc databaseFolder, logFolder;
  uint32_t lowestLog = 0, highestLog = 0;
  uint32_t listedAll = 0;  // the enumeration has answered -1024 since the start
};

HIO_API int W2dbStatus(Win2DbParms* job, int* online);
HIO_API int W2dbBackupStart(Win2DbParms* job);
// Entry n of the files to back up: the Windows folder's hand-off file first
// (kinds 1, 2), then the database files, the logs and (kind 2) the dynamic files.
HIO_API int W2dbEnumDatabaseFiles(Win2DbParms* job, int n, Win2DbFileInfo* entry);
HIO_API int W2dbBackupOpen(Win2DbParms* job, Win2DbFData* item, Win2DbFileInfo* entry);
// Up to *length bytes of the open file; *length gets the bytes delivered (0 at the end).
HIO_API int W2dbBackupRead(Win2DbParms* job, unsigned char* buffer, unsigned* length);
HIO_API int W2dbBackupClose(Win2DbParms* job);
// Frees the lists and ends the backup; the database's logs are truncated only
// when complete is non-zero (the caller has stored every file and reported the
// backup complete) and the enumeration has reached its end.
// Then the helper service is installed. The last interface result.
HIO_API int W2dbBackupStop(Win2DbParms* job, int complete);

HIO_API int W2dbRestoreStart(Win2DbParms* job, const TPCFolderLoc* targetSystemFolder,
                             const TPCFolderLoc* targetRoot);
// Where the item's file is written: its own place (live) or the work folder;
// -1101 for a recorded path that cannot be a target or leaves its folders.
HIO_API int W2dbGetRestoreFileLoc(Win2DbParms* job, Win2DbFData* item, TPCFileLoc* target);
// Records a restored file: offline under the next File%04d key of the info
// file (-1101 for a path that cannot be a target or that the info file's code
// page cannot hold), live a COM+ database is restored from it at once.
HIO_API int W2dbRestoreFileDone(Win2DbParms* job, Win2DbFData* item);
HIO_API int W2dbRestoreDone(Win2DbParms* job, int aborted);
HIO_API int W2dbRestore(Win2DbParms* job);
// Starts "steward.exe -i" beside the hostio library, not waiting for it.
HIO_API int W2dbInstallHelperSvc();
// Appends, for each database folder the registry names, a zero unit and its path.
HIO_API void W2dbGetLocations(TPCString* folders);

// Where a recorded path belongs: "\\server\X$\..." as "X:\...", or the
// target system folder + the name for the hand-off files; -1101 otherwise.
int W2dbGetOrigFileLoc(Win2DbParms* job, const Win2DbFData* item, TPCFileLoc* file);

}  // namespace hostio
