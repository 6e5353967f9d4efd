// '@XTO': the backup execution. A script of type 'BACK' or 'STOR' becomes one
// execution of this class (a subclass of '@EXC'): it walks every pair of source
// volume and destination storage set, the sources inside each destination, logs
// in to the clients and opens what each pair needs, has the item steps build the
// tree and the request, hands it to '@ARX', verifies, records one ScriptEvent per
// item and reports through the execution's progress engine.
#pragma once

#include <cstdint>

#include "foreman/exec.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gExtoClass;

constexpr uint32_t kExtoSig = "@XTO"_fc;

// Result codes of the backup execution.
constexpr int32_t kExtoNoSource = -2010;       // the sources expanded to nothing
constexpr int32_t kExtoNoDestination = -2011;  // no destination storage set
constexpr int32_t kExtoLocked = -1017;         // the destination is locked
constexpr int32_t kExtoNotify = -106;          // 'ExEn' notifies with 'NyES'

// Instance selectors (an execution x of '@XTO', besides those of '@EXC'):
//  'Setu' (store, script, run) 0, or -1 when the run cannot be read;
//  'PDsP' logs out of the client and disposes the kept trees; 'Dspo';
//  'ExBg' the whole backup: 0 or the result; 'ExEn'; 'ExGS' (ExecStatus*) 0;
//  'ExCM' (TString* text or null, int32_t* media state or null) 0, -2011 without a
//   destination, or the open's code;
//  'ExTe' (_, TString*, value) logs in to every pair and backs up nothing: the first
//   failure, else 0;
//  'Esft' 0, -2010 or -2011; 'Esnx' (final); 'Escd' 1 when no item is left to run;
//  'Essb' (is-source, reason) marks the current source or destination bad;
//  'Esli' (interaction mode) 0 or the login's code; 'Esgt' 0 or the tree's code.
// Class selector: 'XEFd' (script type, ClassData** out) writes the class for 'BACK'
// and 'STOR'.
