// '@PTY': the default controller of a provider tree, answering the provider
// questions for records that belong to no controller module.
#pragma once

#include "spine/objects.h"

extern ClassData* gProTypeClass;  // '@PTY', a subclass of '@roo'

// The default controller's attribute flags: expandable, served by default.
constexpr uint32_t kProTypeFlags = 0x08000002;

// Selectors of '@PTY':
//  'Setu' (store): keeps the store.
//  'PGNm' (DL, TString*): "Object <type=refnum>" for a DL of a client module,
//         "Controller <type>" for any other.
//  'PGSN' (DL, TString*): a single blank, so these sort before named providers.
//  'PGAb' (DL): kProTypeFlags.
