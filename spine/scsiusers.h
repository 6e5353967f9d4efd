// The SCSI transport's own records and module state, shared by its source files
// (scsitools.cpp: users and discovery; scsitrans.cpp: transactions and the command
// log; scsiident.cpp: identification, names and ignores).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <cstdint>

#include "scsi/scsiapi.h"
#include "spine/scsitools.h"
#include "windows/winfiles.h"

constexpr int kScsiMaxUsers = 512;
constexpr int kScsiGroup = 16999;  // resource texts
constexpr uint8_t kScsiAspi = 5;
constexpr uint8_t kScsiNT = 6;
constexpr unsigned kScsiLogFault = 0x402;   // 1026
constexpr unsigned kScsiLogInfo = 0x406;    // 1030
constexpr unsigned kScsiLogDetail = 0x407;  // 1031
constexpr uint32_t kScsiDefaultWait = 300000;

// The pass-through request with its sense buffer behind it.
struct ScsiNtBlock {
  SCSI_PASS_THROUGH_DIRECT sptd;
  uint8_t sense[64];
};

// A user's per-open record. ASPI users get it at open and lose it at close; NT
// users get it from the build, with their device handle, for the program's life.
struct ScsiSinfo {
  uint8_t residual = 0;
  uint32_t maxTransfer = 0;
  uint32_t hostId = 0;
  ScsiTransData* trans = nullptr;
  bool nt = false;
  // ASPI part.
  uint8_t aspiSense[64] = {};
  SRB_ExecSCSICmd srb = {};
  // NT part.
  uint8_t claimed = 0;
  // A rescan and a transaction's end write it holding the user's inTransaction and
  // scsiHandleLock; the volume calls while no transaction of the user runs.
  HANDLE ntDevHandle = nullptr;
  HANDLE nextHandle = nullptr;  // a rescan's replacement, due at the transaction's end (scsiHandleLock)
  uint32_t lastError = 0;
  uint8_t ntSense[64] = {};
  ScsiNtBlock block = {};
};

struct ScsiUser {
  char state = 0;  // 0 closed, 'd' open, 'f' ignored
  uint8_t activity = 0;
  uint8_t transport = 0;
  uint8_t openArg = 0;
  uint8_t identified = 0;
  std::atomic<uint8_t> inTransaction{0};  // taken by one atomic exchange
  uint8_t busType = 0;
  uint8_t residual = 0;
  uint8_t pnpKind = 0;
  uint8_t hostId = 0;
  uint32_t maxTransfer = 0;
  uint8_t address[4] = {};  // 0, bus, target, lun
  ScsiSinfo* sinfo = nullptr;
  uint32_t devIDhash = 0;
};

// The command log's memory of one user; touched only by the user's transaction.
struct ScsiLogState {
  uint8_t logThis = 0;
  int32_t repeatCount = 0;
  uint32_t lastResultHash = 0;
  int32_t lastTransferred = 0;
  uint8_t lastOpcode = 0;
  uint32_t lastCdbHash = 0;
  uint8_t* lastData = nullptr;
};

// Module state. The table and counts are written by ScsiInit alone (callers run
// it while no other call is under way); users are guarded per transaction by
// inTransaction; the initialised and logging flags by the module's TMonitor.
struct ScsiModule {
  bool aspi = false;
  bool nt = false;
  int32_t userCount = 0;
  int32_t scsiuserCount = 0;
  int32_t pnpusers = 0;
  int32_t scsiBusCount = 0;
  ScsiUser* users = nullptr;     // kScsiMaxUsers records
  ScsiLogState* log = nullptr;   // kScsiMaxUsers records
  GetASPI32SupportInfoFn getAspiSupport = nullptr;
  SendASPI32CommandFn sendAspi = nullptr;
};
extern ScsiModule gScsi;

// True when user is 1 .. userCount-1; else reports a failed check.
bool scsiMgrAssert(int user);
// Windows NT, and its major version.
bool scsiIsNT();
int scsiOSMajor();
bool scsiInittedGet();
// The short address text (empty for a Plug-and-Play user off USB and FireWire).
TString scsiShortAddress(int user);
// The user's resource text, formatted with up to ten words.
TString scsiText(uint32_t key, intptr_t a = 0, intptr_t b = 0);
// The first user of bus with an unclaimed NT record holding a handle, else null.
HANDLE scsiPvNTFindPortHandle(int bus);
// Opens the class devices of type (1 tape, 8 changer) until one reports the
// address; its handle, or null.
HANDLE scsiPvNTFindDeviceByType(int type, const uint8_t* address);
// Whether the port's registry driver name marks an ATAPI port.
bool scsiPvNTIsAtapiPort(int port);

// One target-id slot of an NT port's bus, in the order the build makes users.
constexpr size_t kScsiInquiryRoom = 4096;  // the port's inquiry-data buffer
struct ScsiNTSlot {
  int bus;        // the bus's index within the port
  int target;
  int initiator;  // the bus's initiator id (255 read as 7)
  const SCSI_INQUIRY_DATA* device;  // the LUN 0 record at the target, or null
};
// Walks the slots of a port's inquiry data (kScsiInquiryRoom bytes): per bus the
// ids below its width (widened by the records met), but the initiator's and one
// whose record stopped at a nonzero LUN. visit answers false to end the walk
// (after the current bus); busDone follows each bus.
void scsiNTWalkSlots(const uint8_t* buf, bool atapi, const std::function<bool(const ScsiNTSlot&)>& visit,
                     const std::function<void()>& busDone);
// Makes u the user of slot on port: its limits and address, and a new sinfo whose
// handle is handle (a claimed device's class handle, else the port's).
void scsiNTFillUser(ScsiUser& u, uint32_t maxTransfer, const ScsiNTSlot& slot, int port, bool atapi, bool claimed,
                    HANDLE handle);

// ---- Volumes and rescans (scsivol.cpp) ----
// Guards every ScsiSinfo's nextHandle, and the handle swaps of rescans.
std::mutex& scsiHandleLock();
// The rescan's new handle for a user: set at once when no transaction of the user
// runs, else when it ends; the handle it replaces is closed unless another user
// shares it (a port handle).
void scsiReplaceHandle(int user, HANDLE handle);
// Run by a transaction's end while it still holds inTransaction: takes a handle a
// rescan left for the user.
void scsiTakeNextHandle(ScsiUser& u);
// One command through an NT handle at target (path 0, LUN 0, 300 s, 14 sense
// bytes): true when the call worked and the target answered good status.
bool scsiNTPassThrough(HANDLE h, uint8_t target, const uint8_t* cdb, uint8_t cdbLength, uint8_t* data,
                       uint32_t length);
// The volume of the user's address, opened and answering TEST UNIT READY; null
// when it has no drive letter or the volume does not answer.
HANDLE scsiPvNTFindVolDeviceByAddr(int user);
// The drive letter of a Plug-and-Play CD drive (driverID): 0 with path ("E:\")
// and vol, else -1; with highest, raised to the highest CD-ROM number met.
int scsiPvNTPnpVolGetDriveLetter(int driverID, TString* path, WinDrive* vol, int* highest);

// ---- Plug-and-Play (scsipnp.cpp) ----
// Scans the USB and FireWire CD drives, tape drives and changers and appends a
// user for each from first on; the number added, or the previous pnpusers.
int scsiPvNTScanUSBFW(int first);

// For tests: frees the table and its handles and clears every flag, so the next
// ScsiInit builds afresh.
void scsiForget();
