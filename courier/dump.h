// The restore and compare commands 'FWrt', 'FCmp' and 'FstC' (dump.cpp) and
// their folder operations (restfold.cpp) share one context per command.
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "courier/ptfolders.h"
#include "courier/ptitem.h"
#include "hostio/backupio.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "hostio/pcmemory.h"

enum class DumpMode { kWrite, kCompare, kFast };

// How the open file of a restore is written.
enum class DumpTarget {
  kNone,
  kUnnamed,  // a new file with no name, named over the target only once complete
  kInPlace,  // the target itself (folders, security items, links, encrypted files)
};

struct PtDump {
  DumpMode mode = DumpMode::kWrite;
  bool readOnly = false;
  bool nt = true;
  PtFolders folders;         // the last folder sent
  hostio::TPCFolderLoc current;    // set by the stream data after 'StDr'
  hostio::TPCFolderLoc duplicate;  // set by the stream data after 'StDD'
  hostio::PcFsVolInfo volume;
  PtEncHandler handler;      // ended after the file below is closed
  hostio::TPCMemory backup;  // the backup reader's or writer's work buffer

  // Incoming file data (or hash records) gathered up to a step.
  std::vector<unsigned char> gather;
  uint32_t fill = 0, step = 0;
  std::vector<unsigned char> client;  // the client file's bytes read for a compare

  // The current item.
  bool pending = false;  // a 'DFRt' is owed
  hostio::VPcFsFileData item;
  hostio::VPcFsFileInfo stored;  // the stored node information ('FRtv')
  uint64_t position = 0;
  hostio::TPCFile file;
  DumpTarget target = DumpTarget::kNone;
  hostio::TPCFileLoc targetLoc;  // where an unnamed file goes
  bool targetFree = false;       // targetLoc was free when the file was opened
  hostio::BackupReadData read;
  hostio::BackupWriteData write;
  hostio::StreamParseData parser;
  hostio::StreamParseData walk;  // the compared stream's records, to name a difference

  PtDump() = default;
  PtDump(const PtDump&) = delete;
  PtDump& operator=(const PtDump&) = delete;
  ~PtDump() { CloseFile(); }

  int Utc() const { return volume.m_volFlags & kVolUtc ? 1 : 0; }
  int MaxName() const { return volume.m_maxNameLength ? int(volume.m_maxNameLength) : 255; }
  // Closes the item's file (an unnamed one vanishes with it); the close's error.
  int CloseFile();
};

// Carries out one folder operation ('DFnd', 'DFDN', 'DFDR', 'DFDU', 'DFDC',
// 'DFDS', 'DDIn') and answers it; false for any other selector.
bool DumpFolderOp(PtDump& d, uint32_t selector, const unsigned char* body, int32_t count);
