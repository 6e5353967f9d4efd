// '@nCM' NetConnMac (parent '@nCT'), the connection to a Mac client, and '@nRM'
// NetRespMac (parent '@nRT'), the responder type of Mac clients.
//  class 'nFCc' (ClassData** out, key) claims 'nMac' while *out is still 0.
//  'Setu' (a, b, c, const NetClientRec*) cipher 'cypn' when the record's flags
//         have 0x8, else 'cypm'; passed on with it; then 'nSFt' (224 for a
//         version of 17 or more, else 0) and the base's version word 33: the
//         base's set-up result.
//  'Dspo' () frees the slice; passed on.
//  'nSSv' (TString* service, version) passed on; a -509 outside a download
//         downloads the service's set ('nwpd' in task 'TNdl') and sets it again:
//         0, the download's error, or the second setting's answer.
//  'nwpd' (TString* service, version) downloads the service's set ('Dowl' on
//         "Porlo"): 0, -509 for a service of no set, or an error.
//  'nUpR' (TString* file) sends a client update ('UpNb' on "RfsUpdate") in task
//         'TNdl': 0, the file's or header's error (-692 another platform or
//         count), -625 for information over 4096 bytes, or the link's error.
//  'nwdc' () clears the activity: 0. 'nGtR' () the owner's reference.
//  'nStR' (owner, reference) keeps both, then 'nSvC' when the cipher state was
//         saved before, else 'nLdC': that result.
//  'nLdC' () sends 'nrLC' (reference, const TCipher*) to the owner when both
//         are set; passed on. 'nSvC' () marks the state saved, sends 'nrSC' to
//         the owner when both are set: 0.
//  'nMDE' (code) MapMacError for a code of 0 or below; a positive one passed on.
//  'nCry' (switch) 0 for switch 0 during a download, else passed on.
//  'nDsp' () passed on. 'ncTm' (three words) a running countdown whose
//         progress answers 'PgPl' (0) nonzero aborts the connection with that
//         code ('nAbt''s answer); else passed on.
// A code the client ends a command or call with reaches the caller through
// 'nMDE' (the network library sends it); the link's own codes stay as they are.
// The countdown service "RfsCountdown" (one-shot calls):
//  'nSpd' (int32_t* out KB/s, owner) the link speed test in task 'TNdl': 0 with
//         *out and the base's link speed; -1 for a final time of 0; the
//         reservation's, a call's or kClProtocol for a reply of another size.
//  'nCdw' (value, const TString* text, progress) 0 at once for value 0 or the
//         connection flag 0x4000; else the call's result.
//  'nDfS' (value) the call's result. 'nDfG' (uint32_t* out) 0 on failure or
//         for a value whose low four bits are 2: the call's result.
// NetRespMac:
//  class 'TIni' (store) 'SdNw' (store): the responder made.
//  'Setu' (store, b) passed on with 'NMAC', the text group 16835 and 'nMac'.
//  'nTus' (two ignored words, platform signature) 0 for 'MKit', else -692.
#pragma once

#include <cstdint>
#include <functional>

#include "footing/footing.h"
#include "network/network.h"
#include "spine/objects.h"

extern ClassData* gNetConnMacClass;
extern ClassData* gNetRespMacClass;

constexpr uint32_t kNetConnMacSig = "@nCM"_fc;
constexpr uint32_t kNetRespMacSig = "@nRM"_fc;
constexpr uint32_t kNetPlatformMac = "nMac"_fc;
constexpr uint32_t kNetRespMacModule = "NMAC"_fc;
constexpr int32_t kNetRespMacTextGroup = 16835;
constexpr uint32_t kNetUpdateMacSig = "MKit"_fc;
constexpr uint32_t kNetCipherMac = "cypm"_fc;
constexpr int32_t kNetConnMacFeatures = 224;
constexpr int32_t kNetConnMacNewVersion = 17;
constexpr int32_t kNetConnMacVersion = 33;
constexpr uint32_t kNetMacTask = "TNdl"_fc;
constexpr uint32_t kNetMacDownload = "Dowl"_fc;
constexpr uint32_t kNetMacUpdate = "Updt"_fc;
constexpr int32_t kNetMacNoCountdown = 0x4000;
constexpr int kNetMacTextGroup = 17305;  // reservations: 'UpNm', 'STst'
constexpr char16_t kNetMacCountdownService[] = u"RfsCountdown";

// Download sets: raw resources of this type in the host.
constexpr int32_t kNetMacSetType = 10;
constexpr int32_t kNetMacSetVersion = 33;
constexpr int kErrMacInfoTooLarge = -625;

// The set resource of a service: 0 with *out its bytes; -509 for "<" or a
// service of no set; the host's error.
int ncmcLoadService(TMemory* out, const TString& service);

// The speed test's arithmetic (32-bit as the client's). The time of a step from
// the client's and the server's: the smaller when they are over three times
// apart, else their mean.
uint32_t NetMacPickTime(uint32_t tc, uint32_t ts);
// The next size after a step of size bytes in t ms, (s1, t1) and (s2, t2) the
// steps before (0 when none): at least 120 %, at most 2 MB.
int32_t NetMacNextSize(int32_t size, int32_t t, int32_t s1, int32_t t1, int32_t s2, int32_t t2);
constexpr int32_t kNetMacMaxTestSize = 2097152;
// Runs the steps: step(size, &tc, &ts) makes one transfer (0 or an error).
// 0 with *speed in KB per second and *steps; -1 for a final time of 0; step's error.
int NetMacSpeedRun(const std::function<int(int32_t size, uint32_t* tc, uint32_t* ts)>& step, int32_t* speed,
                   int* steps);

// The slice. Used by the connection's thread (its monitor).
struct NetConnMacData {
  ModuleData* owner = nullptr;
  intptr_t reference = 0;
  int32_t cipherSaved = 0;
  uint32_t activity = 0;  // 'Dowl', 'Updt' or 0
  TTicker ticker{kNetConnMacSig};
  ModuleData* countdownProgress = nullptr;
};

inline NetConnMacData* NetConnMacOf(ModuleData* self) { return SliceOf<NetConnMacData>(self, gNetConnMacClass); }

// Handlers of the other modules of the class.
intptr_t NcmcDownload(ModuleData* self, const TString* service, intptr_t version);
intptr_t NcmcUpdate(ModuleData* self, const TString* location);
intptr_t NcmcSpeed(ModuleData* self, int32_t* out, intptr_t owner);
intptr_t NcmcCountdown(ModuleData* self, intptr_t value, const TString* text, ModuleData* progress);
intptr_t NcmcDeferralSet(ModuleData* self, intptr_t value);
intptr_t NcmcDeferralGet(ModuleData* self, uint32_t* out);
