// The network library stand-in: the connection class '@nCT', the responder base
// '@nRT' and the records handed to them. No client is ever reachable here: every
// call that would reach one answers kNetNoClient and fills no out value.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gNetConnClass;       // '@nCT', a subclass of '@roo'
extern ClassData* gNetResponderClass;  // '@nRT', a subclass of '@roo'

// The client cannot be reached.
constexpr int kNetNoClient = -530;

// The platform code of Windows clients.
constexpr uint32_t kNetPlatformWin = "nWin"_fc;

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

// Selectors of '@nCT', each answering kNetNoClient unless said otherwise:
//  'Setu' (three values, TCipher*) passed on; 'nRsv' (owner, TString* text, mode);
//  'nRel' (owner) 0; 'nCSy' (const TDate*) sets the client's clock; 'nSta' (); 'nCmd' (NetTranSpec*, ModuleData** out: null);
//  'nRPC' (NetRPC*: replyLength 0); 'nSSv' (service, argument); 'nSpd' (out speed: 0,
//  owner); 'nGFl' (out flags: 0); 'nAbt' (code) 0; the backup server's client calls
//  'nDfG' (uint32_t* out deferral: 0), 'nCdw' (seconds, TString* message, progress
//  object) the countdown on the client, 'nDfS' (deferral) clears or sets it.
//  Class-level 'nFCc' (ClassData** out, platform) leaves the class as it is: there is no
//  connection class of a platform here.
// Selectors of '@nRT': 'Setu' (module key, text group, platform) passed on.
