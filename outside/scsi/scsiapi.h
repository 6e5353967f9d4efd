// scsi: the adapter layer the SCSI transport calls. Two faces over one backend
// (scsibackend.h): the ASPI entry points (exported by the wnaspi32 library, bound
// at run time) and the NT pass-through (port, tape and changer devices, their
// device controls and the port's registry key). Waits go through the layer's own
// clock so a test clock makes long waits instant. See SCSI.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/windows.h"
#include "windows/winfiles.h"

// ---- Clock and completion events --------------------------------------------------
// A manual-reset event for request completion.
struct ScsiEvent;
constexpr int kScsiWaitSignalled = 0;
constexpr int kScsiWaitTimeout = 1;
constexpr int kScsiWaitFailed = 2;
ScsiEvent* ScsiEventCreate();
void ScsiEventClose(ScsiEvent* ev);  // null is ignored
void ScsiEventSet(ScsiEvent* ev);
void ScsiEventReset(ScsiEvent* ev);
// Makes the next wait on ev fail (the adapter lost track of it).
void ScsiEventBreak(ScsiEvent* ev);
// Waits up to ms: kScsiWaitSignalled, kScsiWaitTimeout or kScsiWaitFailed.
int ScsiEventWait(ScsiEvent* ev, uint32_t ms);
// Milliseconds on the layer's clock, and a pause on it.
uint64_t ScsiClockNow();
void ScsiClockSleep(uint32_t ms);
// Test clock: while on, time moves only by sleeps and by waits that time out
// (which return at once); off restores the monotonic clock.
void ScsiClockSetVirtual(bool on);

// ---- ASPI --------------------------------------------------------------------------
// Commands.
constexpr uint8_t kAspiHaInquiry = 0;
constexpr uint8_t kAspiExecute = 2;
constexpr uint8_t kAspiAbort = 3;
constexpr uint8_t kAspiDeviceReset = 4;
constexpr uint8_t kAspiDiskInfo = 6;
// Request statuses.
constexpr uint8_t kAspiPending = 0x00;
constexpr uint8_t kAspiCompleted = 0x01;
constexpr uint8_t kAspiAborted = 0x02;
constexpr uint8_t kAspiError = 0x04;
constexpr uint8_t kAspiInvalidHa = 0x81;
constexpr uint8_t kAspiNoDevice = 0x82;
constexpr uint8_t kAspiBusy = 0xE5;
constexpr uint8_t kAspiNoAdapters = 0xE8;
// Request flags.
constexpr uint8_t kAspiResidual = 0x04;
constexpr uint8_t kAspiDirIn = 0x08;
constexpr uint8_t kAspiDirOut = 0x10;
constexpr uint8_t kAspiEventNotify = 0x40;
// Host adapter statuses.
constexpr uint8_t kHaOk = 0x00;
constexpr uint8_t kHaTimeout = 0x09;
constexpr uint8_t kHaCommandTimeout = 0x0B;
constexpr uint8_t kHaMessageReject = 0x0D;
constexpr uint8_t kHaBusReset = 0x0E;
constexpr uint8_t kHaParityError = 0x0F;
constexpr uint8_t kHaRequestSenseFailed = 0x10;
constexpr uint8_t kHaSelectionTimeout = 0x11;
constexpr uint8_t kHaDataOverrun = 0x12;
constexpr uint8_t kHaBusFree = 0x13;
constexpr uint8_t kHaPhaseError = 0x14;

// Every request opens with these four bytes and a reserved word.
struct AspiHeader {
  uint8_t command;
  uint8_t status;
  uint8_t haId;
  uint8_t flags;
  uint32_t reserved;
};

struct SRB_HAInquiry {
  AspiHeader h;
  uint8_t HA_Count;
  uint8_t HA_SCSI_ID;
  char HA_ManagerId[16];
  char HA_Identifier[16];
  // [2] bit 1: residual counts; [3] targets per bus; [4..7] largest transfer (LE).
  uint8_t HA_Unique[16];
  uint16_t reserved;
};

constexpr int kAspiSenseRoom = 16;
struct SRB_ExecSCSICmd {
  AspiHeader h;
  uint8_t target;
  uint8_t lun;
  uint16_t reserved1;
  uint32_t bufLen;  // in: bytes to move; out, with kAspiResidual: the residual
  uint8_t* buffer;
  uint8_t senseLen;
  uint8_t cdbLen;
  uint8_t haStat;
  uint8_t targStat;
  ScsiEvent* event;  // signalled at completion with kAspiEventNotify
  uint8_t reserved2[20];
  uint8_t cdb[16];
  uint8_t senseArea[kAspiSenseRoom + 2];
};

struct SRB_Abort {
  AspiHeader h;
  void* toAbort;
};

struct SRB_BusDeviceReset {
  AspiHeader h;
  uint8_t target;
  uint8_t lun;
  uint8_t haStat;
  uint8_t targStat;
  ScsiEvent* event;
};

struct SRB_GetDiskInfo {
  AspiHeader h;
  uint8_t target;
  uint8_t lun;
  uint8_t driveFlags;
  uint8_t drive;  // the PC drive number, 0xFF for none
};

extern "C" {
// Bits 8-15: kAspiCompleted when the layer is usable, else kAspiNoAdapters;
// bits 0-7: the number of host adapters.
DWORD GetASPI32SupportInfo();
// Runs the request named by its header's command; answers the request's status
// (an execute with kAspiEventNotify may still be kAspiPending: wait on its event).
DWORD SendASPI32Command(void* request);
}
using GetASPI32SupportInfoFn = DWORD (*)();
using SendASPI32CommandFn = DWORD (*)(void*);

// ---- NT pass-through ---------------------------------------------------------------
#define IOCTL_SCSI_GET_INQUIRY_DATA 0x0004100Cu
#define IOCTL_SCSI_GET_CAPABILITIES 0x00041010u
#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014u
#ifndef IOCTL_SCSI_GET_ADDRESS
#define IOCTL_SCSI_GET_ADDRESS 0x00041018u
#endif
#define IOCTL_SCSI_RESCAN_BUS 0x0004101Cu
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
constexpr DWORD kNtErrAccessDenied = 5;
constexpr DWORD kNtErrNotLocked = 158;
constexpr DWORD kNtErrFileNotFound = 2;
constexpr DWORD kNtErrInvalidHandle = 6;
constexpr DWORD kNtErrBadParameter = 87;
constexpr DWORD kNtErrTimeout = 121;
constexpr DWORD kNtErrNotSupported = 50;
constexpr DWORD kNtErrNoDevice = 55;
constexpr DWORD kNtErrIoDevice = 1117;
constexpr DWORD kNtErrInsufficientBuffer = 122;

struct IO_SCSI_CAPABILITIES {
  uint32_t Length;
  uint32_t MaximumTransferLength;
  uint32_t MaximumPhysicalPages;
  uint32_t SupportedAsynchronousEvents;
  uint32_t AlignmentMask;
  uint8_t TaggedQueuing, AdapterScansDown, AdapterUsesPio, reserved;
};

// The inquiry-data buffer: this header, one SCSI_BUS_DATA per bus, then chained
// SCSI_INQUIRY_DATA records; offsets count from the buffer's start (0 ends a chain).
struct SCSI_BUS_DATA {
  uint8_t NumberOfLogicalUnits;
  uint8_t InitiatorBusId;
  uint32_t InquiryDataOffset;
};
struct SCSI_ADAPTER_BUS_INFO {
  uint8_t NumberOfBuses;
  SCSI_BUS_DATA BusData[1];
};
struct SCSI_INQUIRY_DATA {
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t DeviceClaimed;
  uint32_t InquiryDataLength;
  uint32_t NextInquiryDataOffset;
  uint8_t InquiryData[1];
};

struct SCSI_ADDRESS {
  uint32_t Length;
  uint8_t PortNumber, PathId, TargetId, Lun;
};

constexpr uint8_t kNtDataOut = 0;
constexpr uint8_t kNtDataIn = 1;
constexpr uint8_t kNtDataNone = 2;
struct SCSI_PASS_THROUGH_DIRECT {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId, TargetId, Lun;
  uint8_t CdbLength, SenseInfoLength, DataIn;
  uint32_t DataTransferLength;  // out: bytes moved
  uint32_t TimeOutValue;        // seconds
  void* DataBuffer;
  uint32_t SenseInfoOffset;  // from the structure's start
  uint8_t Cdb[16];
};

// Opens "\\.\ScsiN:" (port N), "\\.\TapeN", "\\.\ChangerN" or "\\.\CdRomN"
// (class devices), "\\.\X:" (the volume of drive X: the device whose block node
// is mounted at the drive-table folder of X:, by the mount table in use) or a
// device interface's path (ScsiPnpInterface); INVALID_HANDLE_VALUE with
// kNtErrFileNotFound when there is no such device.
HANDLE ScsiNtCreateFile(const char16_t* name);
// The controls above; false with the last error (kNtErrInvalidHandle,
// kNtErrBadParameter, kNtErrNotSupported, kNtErrTimeout, kNtErrIoDevice; a pass-through
// to an address where nobody answers: kNtErrNoDevice). A port's rescan lists the
// devices afresh. A volume's lock (also a CD drive's class device's or interface's)
// is an exclusive open of its block node (kNtErrAccessDenied while it is mounted
// or locked); its unlock closes that open (kNtErrNotLocked when there is none);
// closing the handle unlocks too. The
// inquiry data of a class device, volume or interface is its device's alone, as
// one record on bus 0.
BOOL ScsiNtDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD* returned);
BOOL ScsiNtCloseHandle(HANDLE device);
// The device path of drive "X:": "\Device\CdRomN" for a CD drive's volume, else
// the block node mounted at its folder; a double-NUL ended text and its length
// with both NULs, or 0 (kNtErrFileNotFound, kNtErrInsufficientBuffer).
DWORD ScsiNtQueryDosDevice(const char16_t* drive, char16_t* out, DWORD size);

// ---- Device setup (Plug-and-Play) -------------------------------------------------
// Class devices' kinds.
constexpr int kScsiClassNone = 0;
constexpr int kScsiClassTape = 1;
constexpr int kScsiClassChanger = 2;
constexpr int kScsiClassCd = 3;
// One present device interface of a class, as the device-setup interface lists it.
struct ScsiPnpInterface {
  std::u16string path;        // opens the device itself (ScsiNtCreateFile)
  std::u16string instanceId;  // "<enumerator>\<kind and identity>\<instance>"
  std::u16string enumerator;  // "USBSTOR" (USB), "SBP2" (FireWire), else "SCSI"
  std::u16string classGuid;   // the device class
  std::u16string driverKey;   // "<class guid>\NNNN": the class device number it was given
};
// The interfaces of classKind (kScsiClassCd, kScsiClassTape, kScsiClassChanger):
// every claimed device of the class; the number of devices of the class.
int ScsiPnpListInterfaces(int classKind, std::vector<ScsiPnpInterface>* out);
// HKEY_LOCAL_MACHINE "HARDWARE\DEVICEMAP\Scsi\Scsi Port N", value "Driver":
// 0 with the text (NUL-ended, *chars in: room, out: length), else 2 (absent) or 234 (room).
long ScsiNtRegQueryString(const char16_t* key, const char16_t* value, char16_t* out, DWORD* chars);
