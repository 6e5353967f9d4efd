// Shared inside the backup server's modules (xtg.cpp, xtgpoll.cpp).
#pragma once

#include <cstdint>

#include "foreman/exint.h"
#include "foreman/xtg.h"

inline ExtgData* ExtgOf(ModuleData* self) { return ExtgDataOf(self); }

// The current date of the program's date clock.
TDate ExtgNow();

// xtg.cpp
// Shows action n ((16600, 'Tga0' + n) on the progress); 0 restores the remembered
// one. Nothing while interactive or when n is already shown.
void ExtgSetAction(ModuleData* self, int32_t n, bool remember);
// Sends 'StOP' code to every watched status object (without those of the server's
// own executions when ownToo is false).
void ExtgSetExecOpCode(ModuleData* self, int32_t code, bool ownToo);
// Pause (1) or resume (0): interactive.
intptr_t ExtgPauseResume(ModuleData* self, int32_t flag);
// The resuming half without touching paused.
void ExtgSetInteractive(ModuleData* self);
// ('PTgS' / 'PTgD' / 'PTgT', 'TgXM', id, server, pool).
void ExtgBroadcastChange(ModuleData* self, uint32_t pool, int32_t id);
// Ends the server: its result is set and endSignal signalled once.
void ExtgSignalEnd(ModuleData* self);

// xtgpoll.cpp
void ExtgBuildTables(ModuleData* self);
void ExtgBeginPoll(ModuleData* self);
void ExtgEndPoll(ModuleData* self);
// Frees the lists of every trigger and empties the trigger table.
void ExtgFreeTriggers(ModuleData* self);
// Sort modes of ExtgUpdateScripts.
enum class ExtgSort { None, Now, Later };
void ExtgUpdateScripts(ModuleData* self, const TDate& at, bool broadcast, ExtgSort sort);
void ExtgSortSet(ModuleData* self);
// Opens (state 0, check again) or holds (state 7) the triggers of script, with
// broadcasts or only the changed flag.
void ExtgScriptVate(ModuleData* self, int32_t script, bool open, bool broadcast);
// Checks the destinations in state 0: false when a check was stopped (-1201).
bool ExtgPollDests(ModuleData* self);
// One poll (phase 2): the server's result, 0, or a stop.
int32_t ExtgTop(ModuleData* self);
// After a run (phase 3) with the code of the poll.
void ExtgDoneTop(ModuleData* self, int32_t code);
void ExtgStatChanged(ModuleData* self, ModuleData* status, uint32_t flags);
void ExtgDevFix(ModuleData* self, ModuleData* device);
// The index of the trigger of id, or -1.
int32_t ExtgTrigIndex(ModuleData* self, int32_t id);
