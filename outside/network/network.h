// The network library: the connection class '@nCT' (one object per client), the
// responder base '@nRT' and the records handed to them. A connection reaches its
// client daemon over TLS links (clientd/link.h, WIRE.md there) that carry the
// transaction program's frames (courier/PIPE.md); it keeps its link cipher state
// (a mere value: every byte goes inside TLS), its flags and its reservations.
#pragma once

#include <cstdint>
#include <string>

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

// Where a client daemon listens and the fingerprint its certificate must have.
struct NetEndpoint {
  std::string address;  // numeric IPv4 or IPv6; "" (port 0): found by name
  int port = 0;
  std::string fingerprint;
  std::string name;  // UTF-8: the name looked up when address is ""
};

// Loads (making them at the first start) the server's key and certificate from
// its settings folder: 0, or the link library's code with a debug line and, when
// why is given, the reason (the file's name first). Every link uses the keys
// loaded last when it began to connect. The process must ignore SIGPIPE before
// its first link.
int NetKeysLoad(const std::string& settingsFolder, std::string* why = nullptr);
// The SHA-256 fingerprint of the server's certificate; "" before NetKeysLoad.
std::string NetServerFingerprint();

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
  const void* args = nullptr;    // the command's argument bytes (at most 40), or none
  int32_t argLength = 0;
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
  int32_t quietMs = 0;  // how long the client may be silent beyond the wait bound
};

// What is known of a client ('nGSt').
struct NetStatus {
  uint32_t platform = 0;  // 'nWin' for a Windows client
  uint32_t flags = 0;
  uint8_t identity[16] = {};  // its first 32 bits key the client's volume records
  TString name;
};

struct NetReservations;
struct NetLinks;

// The connection's slice. The fields are guarded by the object's monitor; the
// reservations carry their own lock (network.cpp).
struct NetConnData {
  TCipher cipher;               // the link cipher state
  int32_t cipherOn = 0;         // the last 'nCry' switch
  int32_t flags = 0;            // connection flags ('nSFt')
  int32_t speed = 0;            // KB per second, as 'nSpd' last recorded it
  int32_t version = 0;          // the platform's protocol version word (kept only)
  int32_t abortCode = 0;        // the last 'nAbt' code, 0 when none
  NetReservations* reservations = nullptr;
  NetLinks* links = nullptr;    // 0 without an endpoint
  NetStatus status;             // from the last open record's answer
};

inline NetConnData* NetConnOf(ModuleData* self) { return SliceOf<NetConnData>(self, gNetConnClass); }

// How many owners wait for the connection, and how deep its holder holds it;
// 0 before its set-up.
int NetReservationWaiters(ModuleData* conn);
int NetReservationDepth(ModuleData* conn);

// Selectors of '@nCT'. Every wait on the client is bounded by the host option
// 'NtWt' (milliseconds, default 60,000); link errors are clientd/link.h's codes
// (kClUnreachable, kClNotPaired, kClTimedOut, kClLinkLost, kClProtocol).
//  'Setu' (const NetEndpoint* or 0, b, c, const TCipher* or 0) keeps the client's
//         endpoint and the link cipher state; passed on.
//  'Dspo' () closes the links and frees the slice; passed on.
//  'nRsv' (owner, TString* text, mode) reserves the connection for owner: 0. The
//         same owner nests; another owner waits (its monitor given up) until the
//         last 'nRel' of the holder, first come first served; kNetCancelled when
//         'nAbt' is sent while it waits.
//  'nRel' (owner) ends one reservation of owner: 0; kErrBadArgument when owner
//         holds none. At the last one the idle links close.
//  'nSta' () connects when no link is open and asks the daemon's status: 0, or
//         kNetNoClient without an endpoint, or a link error.
//  'nCmd' (NetTranSpec*, ModuleData** out) opens a transaction of the command (with
//         the spec's argument bytes; kErrBadArgument for more than 40) on
//         the service, on an idle link or a new one: 0 with *out a transaction
//         object; a link error. A service the daemon lacks (kClNoService, -509) is
//         selected once ('nSSv' (service, the version word) sent to the connection, whose class may upload
//         it) and the open tried again: -509, the selection's other failure, or
//         the second open's answer.
//  'nRPC' (NetRPC*, nine further 32-bit words) a one-command transaction: the
//         command with the subcommand and the words as its arguments, the send
//         buffer as stream data, then every message body and stream data the
//         client sends (its log lines '_lg_' logged instead) are copied into the
//         reply buffer (replyLength: the bytes kept): the command's result,
//         kErrBadArgument when the reply did not fit, or 'nCmd''s error. The
//         call's limit setting is not used: the host option bounds every wait,
//         plus quietMs for the reply. While it waits the connection hears 'ncTm'
//         (0, 0, 0) every 100 ms; after an 'nAbt' the command is stopped and the
//         call answers the abort's code.
//  'nSSv' (TString* service, argument) 0 when the daemon offers the service, else
//         kClNoService or a link error.
//  'nSFt' (flags, 0) sets the connection flags: 0. 'nGFl' () the flags.
//  'nMDE' (code) a client's error code as the program's: here the code itself. A
//         command's nonzero result from the client's exit record goes through
//         it before 'nTWD', 'nTRt', 'nRPC' or a later send answers it; link
//         errors and a stop's code do not.
//  'nGCy' () the link cipher state (const TCipher*), or 0 when there is none.
//  'nLdC' (), 'nSvC' () the owner's copy of the state was loaded / is to be
//         saved: 0 (nothing more to do here). 'nCry' (switch) records it: 0.
//  'nDsp' () 0: every notice already names its transaction.
//  'ncTm' (three timer words) 0. 'nAbt' (code) records it and wakes waiting
//         reservations: 0. 'nTAv' (notice) 0: the connection's own notices.
//  'nCSy' (const TDate*) sets the client's clock to the date: 0; kClRefused (-1017)
//         when the client does not allow it or cannot (its daemon logs which);
//         kErrBadArgument for the default date or one before 1970; a link error.
//  'nSpd' (int32_t* out speed, owner), 'nDfG' (uint32_t* out deferral), 'nCdw'
//         (seconds, TString* message, progress), 'nDfS' (deferral): kNetNoClient,
//         out values emptied.
// Selectors of a transaction object (made by 'nCmd'; its frames are written and
// read on the caller's thread):
//  'nTSd' (tag, body, length <= 1024) sends a message; 'nTSm' (bytes, length)
//         sends stream data: 0 or a link error.
//  'nTWR' () reads one frame and delivers it: a message as 'nTAv' (transaction,
//         user, tag, body, length), stream data as 'nTAv' with tag 0 (what the
//         target leaves unread with 'nTRd' is dropped), the command's end as
//         'nTRt' (result): 0, or a link error (the link is dropped).
//         A log line of the client program ('_lg_') is logged, not delivered:
//         to the debug log, and at level 2 or below to the caller's run log too.
//  'nTRd' (buffer or 0 to drop, length) reads announced stream data: 0,
//         kErrBadArgument past what was announced, or a link error.
//  'nTSp' (code) asks the client to stop the command (once); its end then
//         delivers the code unless the command ended by itself.
//  'nTWD' () reads frames until the command ends: its result or a link error.
//  'nFsh' () 0: nothing is held back. 'Dspo' () stops a command still running,
//         waits for its end and gives the link back.
//  Class-level 'nFCc' (ClassData** out, platform) leaves the class as it is for a
//  platform no subclass claims.

constexpr uint32_t kNetStationType = "nStn"_fc;  // a station's record type
constexpr uint32_t kNetStationsKey = "PStn"_fc;  // the module record's list of stations

// The provider tree's global node of the client stations, a container of the
// module kNetStationsConSig shared by every platform's responder.
constexpr uint32_t kNetStationsGlobal = "PStn"_fc;
constexpr uint32_t kNetStationsConSig = "nStC"_fc;
constexpr uint32_t kNetStationsConFlags = 0x40000002;  // a container, expandable
// Attribute flags of a station's node: a client station (0x200), expandable.
constexpr uint32_t kNetStationAttributes = 0x00000202;

// The responder's slice: what its platform's class gave at set-up, and the tree
// its stations show in. Guarded by the store's monitor, which the responder shares.
struct NetRespData {
  uint32_t moduleKey = 0;
  int32_t textGroup = 0;
  uint32_t platform = 0;
  void* platformData = nullptr;  // the platform class's own instance data
  ModuleData* provider = nullptr;  // the store's provider tree ('PmSt'), null when none
  int32_t stationsNode = 0;        // its kNetStationsGlobal node, 0 until known
};

inline NetRespData* NetRespOf(ModuleData* self) { return SliceOf<NetRespData>(self, gNetResponderClass); }

// Selectors of '@nRT' (a store controller, almo/almodb.h):
//  'Setu' (store, b, module key, text group, platform, platform data) keeps them
//         and sets the controller up for the module key: '@DB ''s result.
//  'nTus' (two ignored words, platform signature) whether an update file of that
//         signature is for this responder's clients: here always
//         kErrPersistWrongTag; a platform's class answers its own.
// Client stations (netstation.h; records of type kNetStationType, STATION.md,
// listed in the module record's key list kNetStationsKey):
//  'nAdS' (const NetStation*, int32_t* out) adds a station: 0 with *out its
//         refnum, and 'nNSH' (refnum) to the store's pool; kErrBadArgument for a
//         station whose fields do not fit or whose name is taken; the store's error.
//  'nFSt' (const TString* name) the refnum of the station of that name, or 0.
//  'nRSt' (refnum, NetStation* out) its record: 0; kErrBadArgument when refnum is
//         not a station of this responder; kErrPersistWrongTag for a damaged record.
//  'nGSt' (refnum, NetStatus* out) its platform (the responder's), identity and
//         name, and the flags its open connection last heard: 0, or 'nRSt''s error.
//  'nSpd' (refnum, int32_t* speed, owner) its connection's link speed test
//         ('nSpd' of '@nCT', the connection opened for the call): 0, or an error.
//  'PInO' (refnum, ModuleData** out, mode) its open connection, made on first use
//         as the platform's connection class (class-level 'nFCc') set up with the
//         station's endpoint: its certificate must have the station's fingerprint.
//         'PInC' (refnum) closes one use; the last one disposes of the connection.
// Each station is a node of the store's provider tree (almo/almopro.h) under the
// global kNetStationsGlobal, with the responder as its controller, so the tree's
// 'PoMg' (selector, refnum, ...), 'PInO' and 'PInC' reach the selectors above:
//  'PmSt' (store, provider) keeps the provider, finds its kNetStationsGlobal node
//         (making the container and setting the global when missing) and shows
//         every station under it: 0. 'nAdS' shows each new station there too.
//  'PmEd' (provider) forgets the provider when it is the one kept.
//  'PGAb' (refnum) kNetStationAttributes for a station of this responder, else 0.
//  'PGNm' (refnum, TString* out, kind) the station's name: 0, or 'nRSt''s error
//         with out emptied.
