// What the executors share when they report to their execution: the pipeline's
// texts (group 16700) formatted with their words, and the alert of a device error
// on a member of a storage set.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "footing/footing.h"
#include "spine/objects.h"

// The pipeline's text of key formatted with up to ten words.
TString EngineReport(uint32_t key, std::initializer_list<intptr_t> words);
// A text's word.
inline intptr_t EngineWord(const TString& t) { return intptr_t(&t); }
// 'EnAf'(code, 8, text) to the execution (none: nothing): 'DvSt'(set name, code)
// for a set of one member, else 'Devt'(member + 1, set name, code).
void EngineDeviceAlert(ModuleData* execution, bool singleMember, int32_t member, const TString& setName,
                       intptr_t code);
// True when a set of kind keeps its removable disk in the drive (the host's option 'EjRm').
bool EngineKeepsRemovable(uint32_t kind);
