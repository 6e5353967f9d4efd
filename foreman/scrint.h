// Helpers shared by the modules of '@Scr'; outside its interface.
#pragma once

#include <cstdint>

#include "foreman/scripts.h"

// The script's part under key (an attribute), or 0.
int32_t ScrPart(ModuleData* self, int32_t s, uint32_t key);
// The script's type code, 0 when it has none.
uint32_t ScrType(ModuleData* self, int32_t s);

// Fills *message (when given) with the text of key in the scripts' group and the words.
template <class... A>
void ScrSay(TString* message, uint32_t key, A... a) {
  if (!message) return;
  MsgWords m(a...);
  message->SPrintf(LoadKString(kScriptTextGroup, key), m.w);
}

// The handlers of the schedule and event modules, defined on the class at build.
void ScrDefineSchedules(ClassData* cls);
void ScrDefineEvents(ClassData* cls);
void ScrDefineValidation(ClassData* cls);
void ScrDefineRuns(ClassData* cls);
void ScrDefineConversion(ClassData* cls);
