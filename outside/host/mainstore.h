// The main keyed store: the program's configuration, one chunk file in the settings
// folder (MAINSTORE.md), registered in the root table under 'ALMO' while open.
#pragma once

#include <cstdint>
#include <string>

#include "spine/fourchar.h"
#include "spine/objects.h"

constexpr uint32_t kMainStoreKey = "ALMO"_fc;
constexpr char kMainStoreFile[] = "main.kbc";
constexpr uint32_t kMainStoreChunk = "Main"_fc;
constexpr int32_t kMainStoreId = 128;
constexpr int kMainStoreVersion = 1;

// Opens <dir>/main.kbc, or makes and saves a new store there when there is no file,
// registers it under 'ALMO' and makes the module controllers: the provider tree,
// options, selectors and tree conversion, then 'TIni' (store) to the pool '@ALM'
// of the controller classes; from then on a 'PoXS' broadcast to the pool 'PrHk' or
// to the provider tree's pool saves the store. Call on the program's main thread
// once the classes are built. 0, or a code with *why saying what failed; a file that does not read as a
// store of this version is left untouched.
int HostMainStoreOpen(const std::string& dir, std::string* why);
// The open main store, or null.
ModuleData* HostMainStore();
// Saves the store when it has unsaved changes (the chunk file is replaced whole): 0
// or a code; 0 with no store open.
int HostMainStoreSave();
// While held, a part's notice that it saved a record does not save the store; the
// holder saves the store, or reverts it, when it lets go.
void HostMainStoreHoldSaves(bool hold);
// Drops the store's changes since its last save: lets the messages queued to this
// thread and the server's run (objects closing their instances), closes the store
// unsaved and opens its file again (pointers to the store and its controllers taken
// before are stale). 0, or a code with *why (no store is open then).
int HostMainStoreRevert(std::string* why);
// Saves, unregisters and closes the store; its controllers dispose of themselves.
// 0, or the save's code (the store is closed in any case).
int HostMainStoreClose();
