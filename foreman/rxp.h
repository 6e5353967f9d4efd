// '@RXP': the execution report, a text file that lists every stored execution event
// (machine, volume, script, kind of backup, counters, result, times) and then every
// known volume that has no event. Written through the run-log class '@LOG'; its line
// layouts are the host texts of group 16690 (the file: REPORT.md).
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gRxpClass;  // '@RXP', a subclass of '@roo'

constexpr uint32_t kRxpSig = "@RXP"_fc;
constexpr int kRxpTextGroup = 16690;

// The '@RXP' slice, built at 'Setu'. A report object lives for one 'ExRp' on the
// thread that asked, which alone uses it.
struct RxpData {
  ModuleData* store = nullptr;      // the main store (Lookup('ALMO')), or null
  ModuleData* scripts = nullptr;    // its 'SCRS' module, or null
  ModuleData* providers = nullptr;  // its 'PRO1' module, or null
};
inline RxpData* RxpDataOf(ModuleData* r) { return SliceOf<RxpData>(r, gRxpClass); }

// The six texts of one report line.
struct RxpNames {
  TString volumeInfoName;   // the name in the volume's information record
  TString machineName;      // the client's name for a client volume, else the local disks'
  TString volumeName;       // the provider's display name of the volume
  TString scriptName;
  TString kindText;         // the backup kind ('BFul', 'BNew', 'BNrm')
  TString volumeInfoName2;  // the record's second name when its flags have 0x10
  void Reset();
};

// Class selector, answered by the class object, a member of the pool 'EnHk':
//  'ExRp' (const TFileLoc* location, int* result or null) writes the report there
//    with a new report object: its answer, also stored in *result.
// Instance selectors:
//  'Setu' finds the store and its two modules. 'Dspo'.
//  'rxpD' (const TFileLoc* location) writes the report: 0; kErrNotFound without the
//    store, its scripts or its provider tree (no file touched); the log's creation
//    code; or the first failure to write the text out or to close the file.
