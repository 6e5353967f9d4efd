// '@nRW' NetRespWin (parent '@nRT'), the responder of Windows clients: one per
// keyed store, made when the store is initialised. No instance data of its own.
//  class 'TIni' (store) 'SdNw' (store): the responder made.
//  'Setu' (store, b) passed on with the module key 'NRWN', the text group 17583
//         and the platform 'nWin'.
//  'nTus' (two ignored words, platform signature) 0 for 'WWrn', else
//         kErrPersistWrongTag (-692).
#pragma once

#include <cstdint>

#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gNetRespWinClass;

constexpr uint32_t kNetRespWinSig = "@nRW"_fc;
constexpr uint32_t kNetRespWinModule = "NRWN"_fc;
constexpr int32_t kNetRespWinTextGroup = 17583;
// The platform signature of Windows clients' update files.
constexpr uint32_t kNetUpdateWinSig = "WWrn"_fc;
