// '@FSW', the Windows file-system container (store module 'FSWC'): a subclass of '@PCO'
// owning the container 'PWin' under 'PFSy', a member of the pool 'PFSy'.
//  'PmSt' (store, provider) makes the container once, when the provider has 'PFSy',
//         and sets the global 'PWin' to it.
//  'FSCT' (_, tree) 1 for a FAT, FAT32 or NTFS catalog tree, else 0.
//  'FSEf' (_, index, uint32_t* id, TString* name) the index-th special folder: 0,
//         non-zero past the end. 'FSGn' (_, id, TString* out) the name of the special
//         folder with that id (empty when none): the enumeration's final answer.
//  'FSSI' (storage set, snapshot, TString* out) appends the state information text of
//         the snapshot (nothing without one): 0.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gFsWinConClass;

constexpr uint32_t kFsWinConSig = "FSWC"_fc;
constexpr uint32_t kFileSystemsGlobal = "PFSy"_fc;
constexpr uint32_t kWinContainerGlobal = "PWin"_fc;
constexpr uint32_t kWinContainerFlags = 0x40000002;
constexpr int kFsWinTextGroup = 17528;
constexpr int kSpecialFolderGroup = 17582;
// The state information block of a snapshot's metadata record.
constexpr uint32_t kStateInfoKey = "PTIn"_fc;
constexpr int kStateInfoSize = 72;
