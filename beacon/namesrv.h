// beacon: the name service (module Namesrv). RegisterName announces the
// caller's name on the listening address, renames itself on a collision when
// allowed, and once registered answers lookups, enumerations and information
// requests. The packet is in NAMESERVICE.md.
//
// Locks: gListMu (namesrv.cpp) guards the name-socket list; gStateMu guards
// the current name, the caller block and the collision text; the name lock
// (a spin lock) serialises closing the service against starting a
// registration. Event bits, notice words, mode and state are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "beaconcm/common.h"

constexpr uint32_t kCmdAnnounce = 0xF0F0F0FD;
constexpr uint32_t kCmdCollision = 0xF0F0F0FC;
constexpr uint32_t kCmdLookup = 0xF0F0F0F8;
constexpr uint32_t kCmdLookupAnswer = 0xF0F0F0F7;
constexpr uint32_t kCmdEnum = 0xF0F0F0FA;
constexpr uint32_t kCmdEnumAnswer = 0xF0F0F0F9;
constexpr uint32_t kCmdInfo = 0xF0F0F0FF;
constexpr uint32_t kCmdInfoAnswer = 0xF0F0F0FE;
// The notice of a collision, and the state word after one.
constexpr uint32_t kNameCollision = 0xF0F0F0FC;
constexpr size_t kCmdMessageSize = 196;

// One cmd_message as fields. reply holds the socket address in its own form
// (family in host order); requestor travels unchanged.
struct CmdMessageData {
  uint16_t firstVersion = 1;
  uint16_t currentVersion = 1;
  uint32_t command = 0;
  uint32_t instance = 0;
  uint8_t name[32] = {};
  uint8_t caller[32] = {};
  uint8_t reply[20] = {};
  uint8_t requestor[20] = {};
  uint16_t clientClass = 0;
  uint16_t osVersion = 0;
};
// Writes the 196 bytes.
void CmdMessageExport(const CmdMessageData& m, uint8_t out[kCmdMessageSize]);
// Reads a packet of count bytes: false when shorter than 196.
bool CmdMessageImport(const uint8_t* in, size_t count, CmdMessageData* m);
// True when the versions are spoken here; else logs the mismatch.
bool CmdVersionAccepted(const CmdMessageData& m);
// True when a request's client class selects this client (class 0).
bool CmdAddressedHere(uint16_t clientClass);
// The caller's name (at most 32 bytes used) with suffix appended when above
// '0', zero-filled to 48 bytes.
void ComposeName(const char* name, char suffix, char out[48]);

// One name socket per listening address the registration uses.
struct NameSock;
typedef int32_t (*NameSockOp)(NameSock* ns);
struct NameSock {
  NetListElem link;
  std::atomic<SOCKET> socket{INVALID_SOCKET};  // read by the name window's thread
  int32_t protocol = 0;
  std::atomic<uint32_t> events{0};  // ORed in by the name window, cleared by the reader
  // Wakes a reader waiting for events; eventMu guards nothing but that wait.
  std::mutex eventMu;
  std::condition_variable eventCv;
  HANDLE stopEvent = nullptr;
  std::thread monitor;  // the monitor (IPX: SAP) thread; joined by close
  uint8_t bound[20] = {};
  uint8_t sendTo[20] = {};
  uint8_t local[20] = {};
  // IPX: the attempt's SAP name and server type, read by the SAP thread; sapMu guards them.
  std::mutex sapMu;
  bool sapReady = false;
  uint16_t serverType = 0;
  uint8_t sapName[48] = {};
  // giveUp: what a rename does to the last name socket before opening it again.
  NameSockOp open = nullptr, announce = nullptr, poll = nullptr, startMonitor = nullptr,
             close = nullptr, giveUp = nullptr;
};
// The address family of the socket's listening address (host order).
int NameSockFamily(const NameSock* ns);

// What the transports share with the registration.
// The notice word of IP and NetBIOS (0 or kNameCollision); setting it wakes the attempt.
void SetIpNotice(uint32_t value);
uint32_t GetIpNotice();
// Wakes the attempt's wait after another transport set its notice word.
void WakeNoticeWait();
// 1 while an attempt runs.
uint32_t GetPassiveMode();
// The monitor of an IP or NetBIOS name socket; ends when its stop event is set.
void MonitorNameThread(NameSock* ns);
// A copy of the current name (32 bytes) and the caller block (32 bytes).
void CurrentNameAndBlock(uint8_t name[32], uint8_t caller[32]);
// The packet header every packet of ns carries: versions, instance, name,
// block, reply address, OS code; command and requestor left for the caller.
CmdMessageData NamePacket(const NameSock* ns, uint32_t command);

// Test hook: the send time-out is read once; this forgets it.
void NameForgetSendTimeout();
// Test hook: waits until the registration has settled (GetNameState answers), at
// most bound; false when it did not.
bool NameWaitSettled(std::chrono::milliseconds bound);
