// The SCSI transport: the table of SCSI users, transactions with sense data and
// the command log, identification, names and ignored devices. Results are 0 or a
// code from -300 to -328 (see ScsiTrans); a user index outside 1 .. count-1 is a
// failed internal check, after which the call answers as noted and touches nothing.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "windows/winfiles.h"

// Result codes.
constexpr int kScsiNoTransport = -1;
constexpr int kScsiAdapterFault = -300;
constexpr int kScsiBusFault = -301;
constexpr int kScsiCheckCondition = -302;
constexpr int kScsiTargetStatus = -303;
constexpr int kScsiTimeout = -304;
constexpr int kScsiUserBusy = -305;
constexpr int kScsiSenseFailed = -306;
constexpr int kScsiNoDevice = -312;
constexpr int kScsiNoHandle = -313;
constexpr int kScsiNothingThere = -320;
constexpr int kScsiAspiStillBusy = 229;

// One command: filled by the caller (in), answered by the transport (out).
struct ScsiTransData {
  int32_t user = 0;               // in
  int32_t timeout = 0;            // in: ms; never less than 300,000 is waited
  uint8_t dataIn = 0;             // in: 1 data flows into data
  uint32_t cdbLength = 0;         // in/out: 0 asks for the opcode group's length
  const uint8_t* cdb = nullptr;   // in: at most 16 bytes
  uint32_t dataLength = 0;        // in
  int32_t transferred = 0;        // out: bytes moved
  uint8_t* data = nullptr;        // in
  int32_t result = 0;             // out: as returned
  uint8_t srbStatus = 0;          // out: ASPI request status, NT error's low byte
  uint8_t haStatus = 0;           // out: ASPI host adapter status, NT 0
  uint8_t targetStatus = 0;       // out: the target's status byte
  uint8_t senseLength = 0;        // in: sense bytes of interest (log only)
  const uint8_t* sense = nullptr; // out: the user's 64-byte sense copy
  int32_t pcDrive = 0;            // out: only from the drive-number call
};

// INQUIRY data as the device answered; zero when nothing was read.
struct ScsiIdentData {
  uint8_t bytes[68];
};

struct ScsiInfo {
  uint8_t bus;
  uint8_t target;
  uint8_t identified;
  uint8_t transport;  // 5 ASPI, 6 NT, 0 before the first open
  uint8_t openArg;
  int32_t state;      // 0, 'd' open, 'f' ignored
  uint8_t hostId;
  uint8_t busType;    // 1 ATAPI, 2 SCSI, 3 FireWire, 4 USB
  uint32_t maxTransfer;
};

// The device panels' list of ignored devices, stored whole (SCSIIGNORES.md).
struct ScsiIgnores {
  int32_t count;
  uint8_t flags[68];
};
constexpr int kScsiIgnoresSize = 72;

// ---- Users and discovery ----
// Builds the user table once (ASPI when allowed and present, else the NT
// pass-through); 0 when a transport is in use, -1 when none is. Later calls: 0.
int ScsiInit(int allowAspi);
// Sets the logging flag from the debug log (code 1030 admitted); the old value.
int ScsiLogSet();
int ScsiLogGet();

// ---- Transactions ----
// 0, or -1 when the user is open or ignored or no transport is in use.
int ScsiOpen(int user, int openArg);
// Always 0 (an ASPI user's per-open record is freed; NT records stay).
int ScsiClose(int user);
// Runs one command; the result code, also in request->result. -1 for a user not
// open; -305 while another transaction of the user runs.
int ScsiTrans(ScsiTransData* request, int flags);
// One data-in / data-out command, opening a closed user for it; a -303 comes back
// as the target status byte.
int ScsiInput(int user, int timeout, const uint8_t* cdb, uint32_t length, uint8_t* data);
int ScsiOutput(int user, int timeout, const uint8_t* cdb, uint32_t length, uint8_t* data);
// The largest transfer to ask of the user; 0 before it was opened.
unsigned ScsiMaxQuantum(int user);
void ScsiSetActivity(int user, int value);

// ---- Identification, names and ignores ----
// The next user index after user, 0 at the end.
int ScsiEnum(int user);
// As ScsiEnum, but 0 for a user beyond its bus's shown width.
int ScsiUIEnum(int user);
// 'f' ignored; 1 closed and not identified; else the state (0 or 'd').
int ScsiUsed(int user);
// INQUIRY of the device; 0 when it answered (or with a tolerated error).
int ScsiGetIdent(int user, ScsiIdentData* out);
void ScsiAddrToStr(int user, TString* text);
// -1 for an index out of range (not reported), else 0.
int ScsiAddrInfo(int user, ScsiInfo* info);
void ScsiUIAddrLocation(int user, TString* text, int driveForm);
// user < 0: the transport's name, 0. Else clears text: 1 when open, 0 when not.
int ScsiGetName(int user, TString* text);
void ScsiIgnore(int user);
// Loads block 'ScIG': 0, the load's error or the header's; -1 when size < 72.
int ScsiIgnoresGet(ScsiIgnores* list, int size);
// Stores block 'ScIG': 0; -1 when size < 72.
int ScsiIgnoresSet(const ScsiIgnores* list, int size);

// ---- Drive letters, volumes and rescans ----
// ASPI only: the user's PC drive number into request->pcDrive. 0, -305 while a
// transaction of the user runs, -304 when the adapter never completes within the
// request's wait (at least 300 s), -312, 229 (still busy), or the request status.
int ScsiGetPCDriveNum(int user, ScsiTransData* request);
// The drive path ("E:\") and volume of the user's CD drive; left as they were
// when none is found (either may be null). Always 0.
int ScsiGetCDDriveLetter(int user, ScsiTransData* request, TString* path, WinDrive* vol);
// Locks the user's volume (an NT or Plug-and-Play user keeps the handle as its
// device handle): 0 with the handle, or -1 with null (not NT, no volume, or the
// volume stayed in use through 5 tries 400 ms apart).
int ScsiNTVolLock(int user, HANDLE* handle);
// Unlocks and closes a handle ScsiNTVolLock gave: 0, -1 for a handle that is not
// the user's (left open), or the error of an unlock that failed 5 times.
int ScsiNTVolUnlock(int user, HANDLE handle);
// Ejects the medium (START STOP UNIT, BUSY or check condition asked up to 5
// times): the result code; -320 for a claimed user without a volume.
int ScsiNTUnload(int user);
// Lists the NT buses and the Plug-and-Play devices again; users are updated and
// appended, never removed.
void ScsiNTRescan();
