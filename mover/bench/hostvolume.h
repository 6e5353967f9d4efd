// A volume over hostio's backup streams, for the benchmark and the tests: a tree of
// a mapped drive's folders and files built with the tree library, the volume
// object that serves each file's stored backup stream to the source stage through
// the fetch selectors, and the source subclass whose fetch records name the files.
// One volume serves one fetch session at a time, on the thread that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostio/backupio.h"
#include "hostio/fileloc.h"
#include "mover/xen.h"
#include "spine/objects.h"

// hostio's access word for backup reading: data, security, attributes and extended attributes.
constexpr unsigned kHostReadAccess = 0x171;

// What a tree of a drive holds.
struct HostTreeFacts {
  uint32_t folders = 0, files = 0;  // files: every name of a file, links and special files too
  uint64_t bytes = 0;
};

// The fetch record of the host volume's source stage: the file it names.
struct HostFetch : XenFetchItem {
  int32_t node = 0;
};

// The volume's state; lives as long as its object.
struct HostVolume {
  std::u16string drive;               // "B:"
  std::vector<std::u16string> paths;  // file reference -> path below the drive ("" for none)
  uint32_t streamBuffer = 1 << 20;    // bytes of hostio's read buffer

  // Served while a file is pending ('VFFi' to the end of its 'VFPo').
  ModuleData* consumer = nullptr;
  bool pending = false;
  HostFetch item;  // a copy of the pending file's record
  hostio::TPCFile file;
  hostio::BackupReadData read;
  hostio::StreamParseData parser;
  std::vector<unsigned char> buffer;
};

// Fills tree (a '@gtr' object, set up, without nodes) with the drive's folders and
// files, every file marked taken with its size; the volume learns each file's path.
// As in every PC tree, the link key stays 0: each name of a file of several names is
// sent whole. 0, or the first listing failure (a Windows code, or the tree's
// kTreeNoRoom).
int HostTreeOfDrive(ModuleData* tree, HostVolume* volume, HostTreeFacts* facts);

// The volume class: 'VEnC' (the class of its source stage, HostSourceClass), and
// 'VFet', 'VFFi', 'VFPo' and 'VFDa' as xen.h describes them; the file's result is
// hostio's code when it cannot be opened or read.
ClassData* HostVolumeClass();
// A new volume object answering from state.
ModuleData* NewHostVolume(HostVolume* state);
// The '@XEN' subclass that makes HostFetch records.
ClassData* HostSourceClass();
