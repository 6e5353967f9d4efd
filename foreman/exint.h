// Shared inside the execution modules: their handler tables and small helpers.
#pragma once

#include "footing/footing.h"
#include "foreman/exec.h"
#include "hostio/folderloc.h"

void ExecDefineReports(ClassData* cls);  // exlog.cpp
void ExecDefineStops(ClassData* cls);    // exstop.cpp
void ExecDefineStopsClass(ClassData* cls);
void ExecDefineFolders(ClassData* cls);  // exfolder.cpp

// The executions' lines, texts of kExecTextGroup with their words: an error of class c
// ('EnEf'), a log line ('EnLf', severity 0), the status line ('EnSf').
template <class... A>
void ExecReport(ModuleData* self, int32_t c, uint32_t key, A... a) {
  const TString format(kExecTextGroup, key);
  self->send("EnEf"_fc, c, &format, a...);
}
template <class... A>
void ExecLogLine(ModuleData* self, uint32_t key, A... a) {
  const TString format(kExecTextGroup, key);
  self->send("EnLf"_fc, 0, &format, a...);
}
template <class... A>
void ExecStatusLine(ModuleData* self, uint32_t key, A... a) {
  const TString format(kExecTextGroup, key);
  self->send("EnSf"_fc, &format, a...);
}
// A date as the lines take it: one file-time word (their formats read it twice).
inline intptr_t ExecDateWord(const TDate& d) { return intptr_t(d.ToFileTime()); }

// The script's real refnum ('SRRf'), 0 without a script.
int32_t ExecRealRef(ModuleData* self);
// Reports a hook's answer text as an error of the hook class, never as a format.
void ExecHookError(ModuleData* self, const TString* text);
// A yes/no option of the script ('SGtO', 'OSht'): with sense 1 its value, with sense 0
// 1 when it is 0 (else 0). A failed read counts as 0.
int32_t ExecOptValue(ModuleData* self, uint32_t code, int sense);
// Makes the status pane of the execution's name ('ExSN'(parms, 1, paneFlag)) and opens it.
void ExecOpenStatus(ModuleData* self, int32_t amounts, int32_t layout, int32_t items, int32_t paneFlag);
// Reserves the client computer that holds volumeRef ('PoMP' 0x200), unless none or the
// server's own ('PDsk'): logs in under 'Dest' with the open mode, reserves that
// connection for the execution ('nRsv'), logs out; the reservation stays. 0 (logged
// 'NuRs' when a client was reserved), or the login's or reservation's code, reported
// (class 4, 'NuNR', the client's name).
intptr_t ExecReserveClient(ModuleData* self, int32_t volumeRef, int32_t mode);
// Opens the provider item of refnum ('PInO' with the interaction mode) into *out: 0, or
// the code with *out null. A cancel (-1201) stops the run ('ExCa'); any other failure
// is reported (class c, text key with the item's display name and the code; a storage
// set whose catalog failed a check as 'DArc').
intptr_t ExecOpenItem(ModuleData* self, int32_t ref, ModuleData** out, int32_t mode, int32_t c, uint32_t key);
// Gives back the session tree of date that key borrowed from the set ('RSRe'); the tree
// goes when no one else holds it. *tree is cleared: the set's answer.
intptr_t ExecGiveBack(ModuleData* set, const TDate& date, intptr_t key, ModuleData** tree);

// The snapshot file's name in a state folder.
inline constexpr char16_t kExecSnapFileName[] = u"KestSnp.dat";
// The Linux path of name inside the state folder ('ExCF'), or of the folder itself
// when name is null: false when the folder's path maps to no drive.
bool ExecStateFolderPath(const hostio::TPCFolderLoc& folder, const char16_t* name, TString* out);
