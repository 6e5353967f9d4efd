// '@nCW' NetConnWin (parent '@nCT'), the connection to a Windows client: its link
// cipher type and flags by the client's record, the owner that keeps its link
// cipher state, and the routing of notices to the connection's own tasks.
//  class 'nFCc' (ClassData** out, platform) claims 'nWin' while *out is still 0.
//  'Setu' (a, b, c, const NetClientRec*) cipher 'cypn' when the record's flags
//         have 0x8, else 'cypp'; passed on with it, then 'nSFt' 224 for a version
//         above 16, else 128; the base's set-up result.
//  'Dspo' () frees the slice; passed on.
//  'nwdc' () clears the current command: 0.
//  'nTAv' (notice) with no current command passed on; in an upload ignored; a
//         notice of another task with no handler for it here is logged: 0.
//  'nGtR' () the reference. 'nStR' (owner, reference) keeps both, then saves the
//         cipher state again ('nSvC') when it was saved before, else loads it
//         ('nLdC'): that result.
//  'nLdC' () sends 'nrLC' (reference, const TCipher*) to the owner when both are
//         set; passed on. 'nSvC' () marks the state saved and sends 'nrSC'
//         (reference, const TCipher*) to the owner when both are set: 0.
//  'nSSv' (TString* service, argument) passed on; a -509 outside an upload
//         uploads what the service needs (netupload.h, UPLOAD.md): the countdown
//         and update services their program, then selected again; any other
//         service courier and its files ("<service>.qdx" must exist), not selected
//         again: 0 or the first failure.
//  'nwpd' (TString* service, number, TString* program, kind) uploads one program
//         ('Dowl' on "Porlo"); 'nwld' (TString* service) loads a service's files
//         ('_gl_'); 'nUpR' (TString* update file) sends an update ('Updt' on
//         "DUVerUpdate50"): 0 or an error. 'nTRt' (result) notes a command's end.
//  'nDsp' () passed on. 'nCry' (switch) 0 for switch 0 during an upload ('Dowl',
//         '_gl_'), else passed on.
//  'ncTm' (three words) a running countdown whose progress object answers 'PgPl'
//         (0) nonzero aborts the connection with that code ('nAbt''s result);
//         else passed on.
// The countdown service kNetCountdownService (one-shot calls, COUNTDOWN.md):
//  'nCdw' (seconds, const TString* message, progress) shows the countdown: 0 at
//         once for 0 seconds or with the flag kNetFlagNoCountdown; else the call's
//         result (a stop polled from progress meanwhile: its code).
//  'nDfS' (minutes) sets the client's deferral, 0 clears it: the call's result.
//  'nDfG' (uint32_t* out) the deferral's minutes left (0 on failure): the call's result.
//  'nSpd' (int32_t* out KB/s, owner) reserves the connection for owner and times
//         the client's sends ('Tmng', courier/COMMANDS.md): 0 with *out and the
//         connection's speed set; -1 for a test that took 0 ms; the reservation's,
//         the transaction's or a wait's error, *out 0.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "network/network.h"
#include "spine/objects.h"

extern ClassData* gNetConnWinClass;

constexpr uint32_t kNetConnWinSig = "@nCW"_fc;

// Connection flags by the client daemon's version.
constexpr int32_t kNetConnWinFlagsOld = 128;
constexpr int32_t kNetConnWinFlagsNew = 224;
constexpr int32_t kNetConnWinNewVersion = 17;  // the first version with the new flags

// The connection's own tasks ('nwdc' clears them).
constexpr uint32_t kNetTaskUpload = "Dowl"_fc;
constexpr uint32_t kNetTaskLoad = "_gl_"_fc;
constexpr uint32_t kNetTaskTiming = "Tmng"_fc;
constexpr uint32_t kNetTaskUpdate = "Updt"_fc;

// Texts of the client connection (reservations).
constexpr int kNetConnTextGroup = 17305;

// The countdown service and its record (COUNTDOWN.md).
constexpr char16_t kNetCountdownService[] = u"DUVerCountdown41";
constexpr int kNetCountdownSpecSize = 256;
constexpr int kNetCountdownTextMax = 250;
constexpr int32_t kNetFlagNoCountdown = 0x4000;  // connection flag: no countdown

// The speed test's largest size, and its step: the size after a test of size
// bytes that took t ms, the two tests before being (s1, t1) and (s2, t2), 0 when
// none; at least 120% of size, at most the largest.
constexpr int32_t kNetTimingMaxSize = 2097152;
int32_t NetTimingNextSize(int32_t size, int32_t t, int32_t s1, int32_t t1, int32_t s2, int32_t t2);
// KB per second for size bytes in t ms, rounded; -1 for t <= 0.
int32_t NetTimingSpeed(int32_t size, int32_t t);

// The slice. Guarded by the connection's monitor.
struct NetConnWinData {
  ModuleData* owner = nullptr;      // keeps the link cipher state ('nrLC', 'nrSC')
  intptr_t reference = 0;           // the owner's key of this client
  int32_t cipherSaved = 0;
  uint32_t currentCommand = 0;      // the task in progress, 0 for none
  int32_t entryCount = 0;           // entries of a running load or update
  int32_t bytesReceived = 0;        // timing test
  int32_t done = 0;
  TTicker ticker{kNetConnWinSig};
  int32_t expectedBytes = 0;
  uint32_t firstDataTime = 0;
  uint32_t lastDataTime = 0;
  ModuleData* countdownProgress = nullptr;  // of a running countdown
};

inline NetConnWinData* NetConnWinOf(ModuleData* self) {
  return SliceOf<NetConnWinData>(self, gNetConnWinClass);
}
