// TWinDisk: a Windows volume named by its root, X:\ or \\server\share\: its
// naming, kind, flags, label, sizes and information record; TWinDiskEnum: the
// drive letters. Errors are mapped Windows errors (logged where stated).
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/netrecords.h"
#include "hostio/pcstring.h"

namespace hostio {

class TPCDict;
class TPCFileLoc;
class TPCFolderLoc;
struct PcFsVolInfo;

// The state of a share-based disconnect between its steps.
class HIO_API TServerDiscInfo {
 public:
  TServerDiscInfo() = default;
  TServerDiscInfo(const TServerDiscInfo& other) = default;
  TServerDiscInfo& operator=(const TServerDiscInfo& other) = default;

  uint32_t m_macStopped = 0;  // this procedure stopped the Macintosh file service
  uint32_t m_delay = 0;       // ms from the start to the deadline
  uint32_t m_startTick = 0;   // GetTickCount at the start
  TPCString m_message;        // the warning sent to the users
};

class HIO_API TWinDisk {
 public:
  TWinDisk() = default;
  // Copies the root and the network resource; no pending disconnect.
  TWinDisk(const TWinDisk& other) : m_netResource(other.m_netResource), m_rootpath(other.m_rootpath) {}
  // Copies the root alone.
  TWinDisk& operator=(const TWinDisk& other) {
    m_rootpath = other.m_rootpath;
    return *this;
  }
  // Frees a pending disconnect.
  ~TWinDisk() { delete m_disc; }

  // Takes the volume root of path (X:\ from X:\folder, \\srv\sh\ from
  // \\srv\sh\folder), always with a trailing backslash. 0, or -1102 when the
  // path names no volume (logged at level 3).
  int Set(const TPCString* path);
  // Set from the location's path.
  int Set(const TPCFolderLoc* folder);
  int Set(const TPCFileLoc* file);
  // Copies the root into out; answers 0.
  int GetPath(TPCString* out) const;
  const TPCString& Root() const { return m_rootpath; }
  // Takes root as it is, unchecked (for validity tests of a bare path).
  void SetRootPath(const TPCString& root) { m_rootpath = root; }
  // Boolean: the root has the form of a volume root; with requireSerial the
  // volume must also answer its serial number.
  int IsValid(int requireSerial) const;
  // The volume's serial number; a mapped and logged error on failure.
  int GetSerialNo(uint32_t* serial) const;
  // Empties the root and the network resource; discards a pending disconnect.
  void Reset() {
    m_rootpath.Clear();
    m_netResource.Reset();
    delete m_disc;
    m_disc = nullptr;
  }
  // The drive number, 0 for A: to 25 for Z:, 0xFFFFFFFF without a letter; 0.
  int GetDeviceNumber(uint32_t* out) const;
  // The volume label; mapped and logged on failure.
  int GetName(TPCString* out) const;
  int SetLabel(const TPCString* label);
  // Sizes of the volume (each output only when given; used = total - free)
  // and its block size; mapped and logged on failure (error 50 unlogged
  // where the system has no UNC free-space call).
  int GetStats(uint64_t* total, uint64_t* used, uint64_t* free, uint32_t* blockSize) const;
  int GetBlockSize(uint32_t* out) const;
  // The drive-kind bits, with withVolumeInfo also the file-system bits; on
  // failure the word holds 0x10000000 (with any kind bits) and the error is
  // mapped and logged.
  int GetFlags(uint32_t* out, int withVolumeInfo) const;
  // Fills the whole information record: 0, -1102 for a malformed root, or the
  // first failing question's error.
  int GetInfo(PcFsVolInfo* out) const;
  // Both 0 unless answered: 0, or -1 when the drive could not be asked.
  int IsFloppy(int* floppy, int* superFloppy) const;
  // Removable or CD-ROM (flags 0: fetched); answers 0.
  int IsEjectable(int* out, uint32_t flags) const;
  // 1 when a listing of the root cannot start (no entries, no media); answers 0.
  int IsEmpty(int* out) const;
  // Always 0; answers 0.
  int IsLocked(int* out) const;
  // Boolean: the volume cannot be locked now (open files on 95/98).
  int IsBusy() const;
  // Locks the volume for exclusive use, trying five times 0.4 s apart; NT
  // leaves the device handle in *out for Unlock. 0 locked, -1 not.
  int Lock(void** out, uint32_t level, uint32_t permissions);
  int Unlock(void* handle);
  // Unlocks the media and ejects it: 0 or the mapped (and logged) error.
  int Eject();
  // Asks the shell to format the drive: 0, -1102 without a letter, -1110
  // when the shell did not format it (logged at level 6).
  int Format(void* owner, const TPCString* text);
  // Nonzero flag allows the media's removal, 0 prevents it; -1102 on failure.
  int MakeEjectable(int flag);
  // The drive's SCSI port, path, target and logical unit (each when given);
  // mapped and logged on failure. Nothing on 95/98.
  int GetScsiInfo(uint32_t* port, uint32_t* path, uint32_t* target, uint32_t* lun) const;
  int Flush() { return 0; }
  // The share as a connectable resource: the root, or for a remote drive
  // letter the share it is connected to (mapped and logged on failure).
  int GetConnInfo(TNetResource* out) const;
  // Connects res; the root becomes its remote name.
  int Connect(TNetResource* res, const TPCString* user, const TPCString* password);
  // Cancels the connection of the volume's network resource, then resets it.
  int Disconnect(int force);
  // The share connection this volume stands for (set by callers).
  TNetResource m_netResource;

  // Share-based disconnect of this computer's users of a folder. shares holds
  // the folder's share records as GetEnclosingEnclosedShares gives them.
  // Starts the procedure (replacing one under way): the deadline is seconds
  // from now and each other computer with open files here gets message once.
  // Answers 0; failed sends and a failed session listing are not reported.
  int ServerStartDisc(uint32_t seconds, const TPCString* message);
  // The number of files open under folder; at 0 the disconnect is forced.
  int ServerUserCount(const TPCFolderLoc* folder, TPCDict* shares);
  // The ms left until the deadline; at the deadline 0 and the disconnect is
  // forced. Answers 0; needs a started procedure.
  int ServerDelay(uint32_t* msLeft, TPCDict* shares);
  // Removes the shares (a failure is logged and the next tried) and stops the
  // Macintosh file service once. Answers 0; the records stay in shares.
  int ServerForceDisc(TPCDict* shares);
  // Restarts the service when this procedure stopped it, ends the procedure
  // and adds every share again from its record, freeing the records added and
  // emptying shares. 0, or the first share's mapped error (logged) that could
  // not be added back: the records not added stay in shares for a retry.
  int ServerCancelDisc(TPCDict* shares);
  // The name of the share at index (empty past the end); answers 0.
  int ServerShareNotifyName(const TPCDict* shares, int index, TPCString* name) const;
  // The procedure under way, or null.
  const TServerDiscInfo* DiscInfo() const { return m_disc; }
  // Roots equal without regard to case.
  bool operator==(const TWinDisk& other) const;
  bool operator!=(const TWinDisk& other) const { return !(*this == other); }
  // The volume the folder lies on is this one (false when it names none).
  bool operator==(const TPCFolderLoc& folder) const;
  bool operator!=(const TPCFolderLoc& folder) const { return !(*this == folder); }

  // Wire form (WIRE.md): the total, then the root as a TPCString.
  int NetStoreSize() const { return 4 + m_rootpath.NetStoreSize(); }
  // The bytes written, or -3103 (nothing written) when size is below the total.
  int NetExport(void* dest, int size) const;
  // The stored total, or -3102 (logged) when short or malformed.
  int NetImport(const void* src, int size);

 protected:
  // The drive number, or -1.
  int getDriveNum() const;
  // A device handle for the drive letter: with exclusive only a removable
  // (read and write) or CD-ROM (read) drive; else a query-only handle.
  // INVALID_HANDLE_VALUE on failure (logged where the system refused).
  void* openAsNtDevice(int exclusive) const;
  // The user of a remote drive's connection, else the local user.
  int GetUser(TPCString* out) const;

 private:
  TPCString m_rootpath;
  TServerDiscInfo* m_disc = nullptr;  // owned; a disconnect under way
};

// The local drive letters, in order.
class HIO_API TWinDiskEnum {
 public:
  // Takes the present letters: 0, or the mapped error (-1001 when none).
  int StartEnum();
  // The next letter's root: 0, or -1024 when none is left.
  int NextEnum(TWinDisk* out);

 private:
  uint32_t m_mask = 0;  // the letters not yet given, bit 0 = A:
  int m_count = 0;      // the bits consumed
};

}  // namespace hostio
