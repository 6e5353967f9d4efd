// Shared inside the execution modules: their handler tables and small helpers.
#pragma once

#include "foreman/exec.h"

void ExecDefineReports(ClassData* cls);  // exlog.cpp
void ExecDefineStops(ClassData* cls);    // exstop.cpp
void ExecDefineStopsClass(ClassData* cls);
void ExecDefineFolders(ClassData* cls);  // exfolder.cpp

// The script's real refnum ('SRRf'), 0 without a script.
int32_t ExecRealRef(ModuleData* self);
// Reports a hook's answer text as an error of the hook class, never as a format.
void ExecHookError(ModuleData* self, const TString* text);
