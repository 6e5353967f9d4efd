// '@VTP' PcVTop (parent '@Ins'), the base class of every PC volume object. It
// turns the volume information its subclass answers for 'VGIn' into the generic
// volume answers, makes paths and legal names within the volume's limits, names
// the engine stages of PC files and checks the backup and restore privileges.
// Every instance is made with a monitor of its own (class 'New ').
//  'Setu' () / 'Dspo' (): construct / destroy the slice; passed on.
//  'PDsP' (): disposes the system-state objects still set; passed on.
//  'vSpD' (PcFsVolInfo*) keeps the NT flag, the maximum name length and the
//         volume flags; 0.
//  'Gfre', 'Gusd' (int64_t* out) free / used bytes, 0 when 'VGIn' fails; 0.
//  'Gcrt', 'Gmfd', 'Gbkd' (TDate* out) creation / modification / backup time,
//         the default date when 'VGIn' fails; 0.
//  'VGud' (int64_t* out) the serial number (0 when 'VGIn' fails); 0.
//  'Gnam' (TString* out) the volume's name, empty when 'VGIn' fails; 0.
//  'VGPN' (const TPCFolderLoc*, TPCString* out, flag) the folder's path.
//  'Vgrp' (TPCString* out) the root folder's path; 0 or the 'VGIn' error.
//  'VMkP' (const TPCFolderLoc*, const TPCString* name, TPCString* out or 0) caches
//         the folder's path ('VGPN' with flag 0, its error answered) when the folder
//         differs from the last one; out gets the name's path in it; 0.
//  'VFBN' (TPCString* name, flag) makes the name legal: 1 when it changed.
//  'VASu' (TPCFileLoc*, const TPCString* name, char16_t, number) a numbered
//         suffix within the maximum name length: 0 or -1.
//  'VEnC', 'VEqC', 'VFiC' () the class of the backup, compare and restore stage
//         ('@PEN', '@PXE', '@PXF'), 0 while not built.
//  'VFSy' () 1 on NTFS, else 2.
//  'VAcL' (const TString* argument, kind, execution) on NTFS: when the privilege of
//         the kind is missing, logs text 'AcFL' to the execution ('EnLf' 3): 1; else 0.
//  'VAcA' (const TString* argument or 0, kind) on NTFS: the first time in the run a
//         privilege is missing, asks ('AcFA', or 'AFGA' without argument) and answers
//         the question's result; else 0 ('VGIn' errors answered).
//  'VSnC' (class sig) 1 for the catalog trees '@tf3', '@tft' and '@tnt', else 0.
// System state: the registry ("KestReg.dat", through a '@RFI' item and the
// subclass's 'vRCo' controller), the databases ('@ACD' items and 'vACo'
// controllers) and the security state ("KestSec.dat"):
//  'VBSF' (storage set or 0, snapshot refnum or 0, store, const TPCFolderLoc* folder,
//         type 1 backup / 2 duplicate, security target tree or 0, second volume or 0,
//         controller argument) on the system volume saves the databases the option
//         ('NT10' / 'NT14') asks for and 'vDbf' offers (COM+, Active Directory,
//         Certificate Services) and the registry; then the security state when the
//         security option ('NT1 ' / 'NT5 ') is 0 on an NTFS volume (with or without
//         the backup privilege: a user keeps what they can read). Every part runs; a
//         failed registry or security save leaves no file. With a set and a snapshot
//         writes the 'PTIn' record (and on the system volume 'PVWC'). Answers the
//         first failure (0 when none), the 'VGIn' error, kErrBadArgument for another
//         type.
//  'VRSt' (storage set or 0, snapshot refnum or 0, execution, const TPCFolderLoc*
//         folder, type 3 restore / 2 duplicate, const StateData*, controller
//         argument) puts back the registry and databases the option ('NT12' /
//         'NT14') asks for and the snapshot's 'PTIn' record allows (all without a
//         record) into the folder the restore mapped the tree's root to, else the
//         volume's root; a part set for the next start gives the execution 'NRbt'
//         and 'NRb1' (class 0). Then the security state of the folder's "KestSec.dat"
//         through the block's volume when the security option ('NT3 ' / 'NT5 ') is
//         0 and that volume is NTFS (without the restore privilege the volume sets what
//         the user may). Answers the state file's open or restore failure (a file
//         missing where the snapshot has no record or its record says no security
//         was saved is none), else the last database restore's result (the
//         registry's item reports its own), the 'VGIn' error, or kErrBadArgument.
//  'VCRS' (execution, type) 1 when a restore of the type has state to put back:
//         a system-state option bit is set, or the NT volume is NTFS and the
//         security option is 0; else 0.
#pragma once

#include <cstdint>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "windisk/regfile.h"
#include "windisk/regloc.h"
#include "windisk/regrem.h"
#include "windisk/w2kdb.h"

extern ClassData* gPcVTopClass;

constexpr uint32_t kPcVTopSig = "@VTP"_fc;
constexpr uint32_t kPcSourceStageSig = "@PEN"_fc;
constexpr uint32_t kPcCompareStageSig = "@PXE"_fc;
constexpr uint32_t kPcRestoreStageSig = "@PXF"_fc;

// The texts of the PC volume base.
constexpr int kPcVTopTextGroup = 17508;

// Volume flags of the volume information.
constexpr uint32_t kVolFlagBackupPriv = 0x8000;
constexpr uint32_t kVolFlagRestorePriv = 0x10000;
constexpr uint32_t kVolFlagFat = 0x100000;
constexpr uint32_t kVolFlagFat32 = 0x200000;
constexpr uint32_t kVolFlagNtfs = 0x400000;

// Privilege kinds of 'VAcL' and 'VAcA': 0 and 2 need the backup privilege, 1 and 3
// the restore privilege.
constexpr int kAccessBackup = 0;
constexpr int kAccessRestore = 1;

// The instance data. Guarded by the instance's own monitor.
struct PcVTopData {
  int32_t nt = 0;             // the volume's machine runs Windows NT
  int32_t maxNameLength = 0;  // of the file system
  uint32_t volFlags = 0;      // flags word of the volume information
  hostio::TPCFolderLoc cachedFolder;  // the last folder given to 'VMkP'
  hostio::TPCString cachedPath;       // its path
  ModuleData* stateFile = nullptr;    // system-state objects of a running operation
  ModuleData* regFile = nullptr;
  ModuleData* regController = nullptr;
  ModuleData* database = nullptr;
  ModuleData* dbController = nullptr;
};

// The system-state items and their controllers (made by 'vRCo' and 'vACo'):
// kRegFileSig (regfile.h), kWin2DbSig (w2kdb.h), and
constexpr uint32_t kRegLocalSig = kRegLocSig;      // this machine's registry controller
constexpr uint32_t kDbLocalSig = kWin2DbLocSig;    // this machine's database controller
constexpr uint32_t kRegClientSig = kRegRemSig;     // a client's registry controller
constexpr uint32_t kDbClientSig = kWin2DbRemSig;   // a client's database controller

// System-state option bits ('NT10', 'NT12', 'NT14') and database kinds ('vDbf').
constexpr int32_t kStateRegistry = 1, kStateComPlus = 2, kStateDirectory = 4, kStateCertificates = 8;
constexpr uint32_t kDbKindDirectory = 1, kDbKindCertificates = 2, kDbKindComPlus = 4;

// The volume list of a system volume's snapshot: one 'PVTr' entry a volume, listed
// under 'PVLi' of the metadata entry, its name under 'PVNm' and its 'VVS.' record
// under 'PVIn'; the machine's product id under 'PVWC' (PCVOLUME.md).
constexpr uint32_t kVolListType = "PVTr"_fc;
constexpr uint32_t kVolListKey = "PVLi"_fc;
constexpr uint32_t kVolNameKey = "PVNm"_fc;
constexpr uint32_t kVolInfoKey = "PVIn"_fc;
constexpr uint32_t kWinCodeKey = "PVWC"_fc;
constexpr uint32_t kVolEntryTag = "VVS."_fc;
constexpr int kVolEntrySize = 88;

// One volume of the list: its 88-byte 'VVS.' record.
struct PcVolListEntry {
  uint32_t drive = 0;       // drive letter as an index, A = 0
  uint32_t flags = 0;       // the volume record's flags word
  uint64_t totalBytes = 0;

  void Export(uint8_t out[kVolEntrySize]) const;
};

// The snapshot's state record 'PTIn' (PCVOLUME.md): what 'VBSF' saved and of which
// machine, written under the snapshot's metadata entry of the set's catalog.
constexpr uint32_t kVolStateKey = "PTIn"_fc;
constexpr uint32_t kVolStateTag = "VTS."_fc;
constexpr int kVolStateSize = 72;

struct PcVolStateInfo {
  uint32_t nt = 0;             // the machine runs Windows NT
  uint32_t ntServer = 0;       // a server edition
  uint32_t osMajor = 0;
  uint32_t osMinor = 0;
  uint32_t dbOffered = 0;      // 'vDbf' bits: 4 COM+, 1 Active Directory, 2 Certificate Services
  uint32_t dbSaved = 0;        // the same bits
  uint32_t registryTried = 0;  // 1 when a registry save was attempted
  uint32_t securityTried = 0;  // 1 when a security save was attempted
  uint32_t systemVolume = 0;   // 1 when the volume's root is the Windows folder's parent
  uint32_t volFlags = 0;       // the volume information's flags word

  // Writes the record's 72 bytes.
  void Export(uint8_t out[kVolStateSize]) const;
  // Reads size bytes: 0; -696 when fewer than 72; the persist header's code. A failed
  // read leaves the record as it was.
  int Import(const uint8_t* in, int size);
};

inline PcVTopData* VTopOf(ModuleData* self) { return SliceOf<PcVTopData>(self, gPcVTopClass); }
