// A backup of a mapped drive through the whole chain (the host volume, the source
// stage, the archive writer and the device output stage) onto a file set's data
// file, uncompressed, as one session on one member.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mover/bench/chainexec.h"
#include "mover/bench/hostvolume.h"

struct DriveBackup {
  uint64_t sessionDate = 0;
  uint32_t outputBuffer = 1u << 22;  // the device output stage's buffer
  // Filled by the run.
  HostTreeFacts facts;
  std::chrono::steady_clock::time_point treeBuilt;  // when the tree was built and the chain began
  intptr_t items = 0;                  // the source's item count
  std::vector<ChainSegment> segments;  // of the member
  std::vector<std::u16string> reports;  // the texts of the errors reported
  // With record set, the files are recorded after the pass: each file's identity ->
  // the check value its node got.
  bool record = false;
  std::map<uint64_t, uint64_t> checks;
};

// Backs up the drive's files (each file's stored backup stream) into the data file,
// made or emptied first: 0, or the first code (a member that ends before the
// stream does counts as failed, kErrDiskFull). Errors reported per file are kept in
// run->reports; the run goes on past them.
int BackupDrive(const std::u16string& drive, const std::string& dataFile, DriveBackup* run);
