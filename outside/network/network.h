// The network library: the connection class '@nCT' (one object per client), the
// responder base '@nRT' and the records handed to them.
// A connection keeps its link cipher state, its flags and its reservations; calls
// that reach the client answer kNetNoClient while no link is set up for it.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/cipher.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gNetConnClass;       // '@nCT', a subclass of '@roo'
extern ClassData* gNetResponderClass;  // '@nRT', a subclass of '@DB '

// The client cannot be reached.
constexpr int kNetNoClient = -530;
// The user cancelled a wait for a reservation.
constexpr int kNetCancelled = -1201;

// The platform code of Windows clients.
constexpr uint32_t kNetPlatformWin = "nWin"_fc;

// Link cipher types of a client connection.
constexpr uint32_t kNetCipherPlain = "cypp"_fc;
constexpr uint32_t kNetCipherNative = "cypn"_fc;

// What the library knows of a client when it makes its connection ('Setu' of a
// platform's connection class).
struct NetClientRec {
  uint32_t flags = 0;   // 0x8: the client speaks the native link cipher
  int32_t version = 0;  // the client daemon's protocol version
};
constexpr uint32_t kNetClientNativeCipher = 0x8;

// A transaction asked of a client service ('nCmd').
struct NetTranSpec {
  uint32_t command = 0;          // four-char command
  ModuleData* target = nullptr;  // receives the notices 'nTAv' and 'nTRt'
  void* user = nullptr;          // handed back with every notice
  TString service;
};

// A one-shot call ('nRPC'); replyLength is filled in (0 when nothing came back).
struct NetRPC {
  uint32_t command = 0;
  uint32_t subcommand = 0;
  int32_t sendLength = 0;
  const void* sendBuffer = nullptr;
  int32_t replyLength = 0;
  void* replyBuffer = nullptr;
  int32_t replyCapacity = 0;
  TString service;
  int32_t limit = 0;  // the call's limit setting
};

// What is known of a client ('nGSt').
struct NetStatus {
  uint32_t platform = 0;  // 'nWin' for a Windows client
  uint32_t flags = 0;
  uint8_t identity[16] = {};  // its first 32 bits key the client's volume records
  TString name;
};

struct NetReservations;

// The connection's slice. The fields are guarded by the object's monitor; the
// reservations carry their own lock (network.cpp).
struct NetConnData {
  TCipher cipher;               // the link cipher state
  int32_t cipherOn = 0;         // the last 'nCry' switch
  int32_t flags = 0;            // connection flags ('nSFt')
  int32_t speed = 0;            // KB per second, as 'nSpd' last recorded it
  int32_t abortCode = 0;        // the last 'nAbt' code, 0 when none
  NetReservations* reservations = nullptr;
};

inline NetConnData* NetConnOf(ModuleData* self) { return SliceOf<NetConnData>(self, gNetConnClass); }

// How many owners wait for the connection; 0 before its set-up.
int NetReservationWaiters(ModuleData* conn);

// Selectors of '@nCT':
//  'Setu' (a, b, c, const TCipher* or 0) keeps the link cipher state; passed on.
//  'Dspo' () frees the slice; passed on.
//  'nRsv' (owner, TString* text, mode) reserves the connection for owner: 0. The
//         same owner nests; another owner waits (its monitor given up) until the
//         last 'nRel' of the holder, first come first served; kNetCancelled when
//         'nAbt' is sent while it waits.
//  'nRel' (owner) ends one reservation of owner: 0; kErrBadArgument when owner
//         holds none.
//  'nSFt' (flags, 0) sets the connection flags: 0. 'nGFl' () the flags.
//  'nGCy' () the link cipher state (const TCipher*), or 0 when there is none.
//  'nLdC' (), 'nSvC' () the owner's copy of the state was loaded / is to be
//         saved: 0 (nothing more to do here). 'nCry' (switch) records it: 0.
//  'nDsp' () 0: every notice already names its transaction.
//  'ncTm' (three timer words) 0. 'nAbt' (code) records it and wakes waiting
//         reservations: 0. 'nTAv' (notice) 0: the connection's own notices.
//  'nSpd' (int32_t* out speed, owner), 'nDfG' (uint32_t* out deferral), 'nCdw'
//         (seconds, TString* message, progress), 'nDfS' (deferral), 'nCSy'
//         (const TDate*), 'nSta' (), 'nCmd' (NetTranSpec*, ModuleData** out),
//         'nRPC' (NetRPC*), 'nSSv' (service, argument): kNetNoClient, out values
//         emptied.
//  Class-level 'nFCc' (ClassData** out, platform) leaves the class as it is for a
//  platform no subclass claims.

// The responder's slice: what its platform's class gave at set-up. Guarded by the
// store's monitor, which the responder shares.
struct NetRespData {
  uint32_t moduleKey = 0;
  int32_t textGroup = 0;
  uint32_t platform = 0;
  void* platformData = nullptr;  // the platform class's own instance data
};

inline NetRespData* NetRespOf(ModuleData* self) { return SliceOf<NetRespData>(self, gNetResponderClass); }

// Selectors of '@nRT' (a store controller, almo/almodb.h):
//  'Setu' (store, b, module key, text group, platform, platform data) keeps them
//         and sets the controller up for the module key: '@DB ''s result.
//  'nTus' (two ignored words, platform signature) whether an update file of that
//         signature is for this responder's clients: here always
//         kErrPersistWrongTag; a platform's class answers its own.
