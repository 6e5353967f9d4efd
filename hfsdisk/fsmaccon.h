// '@FSM', the Mac file-system container (store module 'FSMC'): a subclass of '@PCO'
// owning the container 'PMac' under 'PFSy', a member of the pool 'PFSy'.
//  'PmSt' (store, provider) makes the container once, when the provider has 'PFSy',
//         and sets the global 'PMac' to it.
//  'FSCT' (_, tree) 1 for a Mac catalog tree ('@ths'), else 0.
//  'FSEf' (_, index, uint32_t* id, TString* name or null) the index-th Mac special
//         folder: 0, non-zero past the end. 'FSGn' (_, id, TString* out) the name of
//         the special folder with that id (empty when none): the enumeration's final
//         answer.
//  'FSSI' (storage set, catalog key, TString* out) appends the state information text
//         of the key's 'MTIn' block (nothing without one): 0.
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gFsMacConClass;

constexpr uint32_t kFsMacConSig = "FSMC"_fc;
constexpr uint32_t kMacContainerGlobal = "PMac"_fc;
constexpr uint32_t kMacContainerFlags = 0x40000002;
constexpr int kFsMacTextGroup = 16810;
constexpr int kMacSpecialFolders = 16820;
// The Mac volume's state information block: header 'MTS.' 256/256, then the flag
// words boot blocks saved (+8), privileges saved (+12) and whole volume (+16).
constexpr uint32_t kMacStateInfoKey = "MTIn"_fc;
constexpr int kMacStateInfoSize = 56;
