// The client command records: the parameters and answers of the client commands
// that the server and courier exchange, each as one flat wire form (NQD.md).
// Built into windisk and into courier; depends on hostio alone.
//
// Every record offers the same calls:
// - the constructor calls Reset;
// - Reset sets every integer to 0 and resets or clears every nested record;
//   answers 0;
// - NetStoreSize answers the total of the wire form;
// - NetExport(dest, size) writes the wire form and answers that total, or -3103
//   (nothing written) when size is below it;
// - NetImport(src, size) reads the wire form and answers the total stored in its
//   first word (the step to a record that follows), or -3102 or a nested record's
//   own failure, logged at level 3 as "<record>::NetImport (<member>) - elsize %d,
//   sz %d" (without " (<member>)" for the record's own size word); the members
//   read before the failure are kept. size -1: not known, the stored total bounds
//   the reads.
// Integers travel little-endian; nested strings unswapped.
#pragma once

#include <cstdint>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcstring.h"
#include "hostio/regrecords.h"
#include "hostio/windisk.h"

// The volume of 'VGet'.
struct NqdVolParm {
  hostio::TWinDisk vol;

  NqdVolParm();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The volume and folder of 'DGet' (the folder travels apart, empty here).
struct NqdVolFolderParm {
  hostio::TWinDisk vol;
  hostio::TPCFolderLoc folderLoc;

  NqdVolFolderParm();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A volume's information, 'VInf'.
struct NqdVolInfo {
  int32_t result = 0;      // 0, or -1102 when the volume cannot be used
  uint32_t timeStamp = 0;
  uint32_t hash = 0;       // identity hash of the volume; 0 when not known
  hostio::TWinDisk vol;
  hostio::PcFsVolInfo v;

  NqdVolInfo();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// One volume of 'VLst' (back to back) or 'VItm'.
struct NqdVolItem {
  int32_t result = 0;
  uint32_t timeStamp = 0;
  uint32_t hash = 0;
  hostio::TWinDisk vol;

  NqdVolItem();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A name in a folder of a volume (the folder travels apart, empty here).
struct NqdFileData {
  hostio::TWinDisk vol;
  hostio::TPCFolderLoc dirLoc;
  hostio::TPCString name;

  NqdFileData();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The begin of one file: the item and its node information ('RdBg', 'FRtv').
struct NqdFileBegin {
  hostio::VPcFsFileData fd;
  hostio::VPcFsFileInfo i;  // travels as its node

  NqdFileBegin();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The begin of one hive ('RgBg', 'RRtv').
struct NqdRegBegin {
  hostio::RegFData fd;
  hostio::RegFileInfo i;

  NqdRegBegin();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The system facts of a hive save or restore ('ROsi', 'RSoi').
struct NqdRegOSInfo {
  uint32_t osNT = 0;  // 1 on Windows NT or later
  hostio::TPCFolderLoc winFolder;
  hostio::TPCFolderLoc restoreToFolder;

  NqdRegOSInfo();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The begin of one system-database file ('W2Bg', 'WRtv').
struct NqdWin2DbBegin {
  hostio::Win2DbFData fd;
  hostio::Win2DbFileInfo i;

  NqdWin2DbBegin();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The system facts of a database save or restore ('WOsi', 'WSoi').
struct NqdWin2DbOSInfo {
  uint32_t osNT = 0;
  hostio::TPCFolderLoc winFolder;
  hostio::TPCFolderLoc restoreToFolder;

  NqdWin2DbOSInfo();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A compared file's information ('DFIn').
struct NqdDumpInfo {
  uint32_t refnum = 0;       // the catalog reference, echoed back
  hostio::VPcFsFileInfo i;   // travels as its node

  NqdDumpInfo();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A file to copy into a duplicate folder ('DFDu').
struct NqdDupeData {
  hostio::TPCFolderLoc destFolder;
  hostio::VPcFsFileInfo i;

  NqdDupeData();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The outcome of a folder operation ('DFDr').
struct NqdDirResult {
  int32_t result = 0;
  uint32_t newDir = 0;  // 1 when the folder was created
  hostio::TPCFolderLoc dirLoc;

  NqdDirResult();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A folder's information to set ('DFDS').
struct NqdDirSet {
  int32_t result = 0;
  uint32_t setFinder = 0;  // flag word; the server sends 0
  hostio::VPcFsDirInfo d;  // travels as its node

  NqdDirSet();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A byte count and the PCHashBlock of those bytes; always 12 bytes.
struct NqdDataHash {
  uint32_t count = 0;
  uint32_t hash = 0;

  NqdDataHash();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The event script call of 'ScTg'.
struct NqdScriptTrig {
  hostio::TPCString event;
  hostio::TPCString argStr;
  hostio::TPCString endEvent;
  hostio::TPCString endArgStr;
  hostio::TPCFileLoc interventionFileLoc;

  NqdScriptTrig();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// The answer of 'ScTg'.
struct NqdTrigResult {
  int32_t result = 0;        // the script's exit code
  uint32_t filePresent = 0;  // 1 when the script left an intervention file
  hostio::TPCString fileContents;

  NqdTrigResult();
  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};
