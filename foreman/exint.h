// Shared inside the execution modules: their handler tables and small helpers.
#pragma once

#include "footing/footing.h"
#include "foreman/exec.h"
#include "hostio/folderloc.h"

void ExecDefineReports(ClassData* cls);  // exlog.cpp
void ExecDefineStops(ClassData* cls);    // exstop.cpp
void ExecDefineStopsClass(ClassData* cls);
void ExecDefineFolders(ClassData* cls);  // exfolder.cpp

// The script's real refnum ('SRRf'), 0 without a script.
int32_t ExecRealRef(ModuleData* self);
// Reports a hook's answer text as an error of the hook class, never as a format.
void ExecHookError(ModuleData* self, const TString* text);

// The snapshot file's name in a state folder.
inline constexpr char16_t kExecSnapFileName[] = u"KestSnp.dat";
// The Linux path of name inside the state folder ('ExCF'), or of the folder itself
// when name is null: false when the folder's path maps to no drive.
bool ExecStateFolderPath(const hostio::TPCFolderLoc& folder, const char16_t* name, TString* out);
