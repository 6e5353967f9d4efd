// The links of one client connection and the transactions on them (inside the
// network library). A link is a TLS link to the client daemon (clientd/link.h);
// after an open record it carries courier's frames (courier/PIPE.md) unchanged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "network/network.h"

// One link: busy while a transaction or a call uses it.
struct NetLink {
  ClLink* link = nullptr;
  bool busy = false;
};

// The links of a connection. Guarded by lock; a busy link's ClLink is used only
// by the thread of the transaction that holds it.
struct NetLinks {
  std::mutex lock;
  NetEndpoint endpoint;
  std::vector<NetLink*> all;
};

// Takes an idle link of the connection, or connects a new one (the process must
// ignore SIGPIPE, so that a write to a lost peer answers an error): 0 with *out
// marked busy, or a link error with a debug line naming the fingerprint.
int NetLinkTake(NetLinks* links, NetLink** out);
// Gives a link back; a link that failed (broken) is closed and dropped.
void NetLinkGive(NetLinks* links, NetLink* link, bool broken);
// Closes every idle link.
void NetLinksCloseIdle(NetLinks* links);
// Closes every link; used at the connection's end, when no transaction is left.
void NetLinksCloseAll(NetLinks* links);

// The bound of every wait on the client, in milliseconds (host option 'NtWt',
// default 60,000).
int NetWaitLimit();

// Frames (courier/PIPE.md).
constexpr int kNetFrameHeader = 16;
constexpr int kNetMaxMessage = 1024;
constexpr int kNetCommandBody = 40;
enum : uint32_t {
  kNetFrameCommand = 2,
  kNetFrameMessage = 3,
  kNetFrameStream = 4,
  kNetFrameAbort = 5,
  kNetFrameAbortAck = 6,
  kNetFrameExit = 7,
};

// The 16 bytes of a frame's header (result word 0).
void NetFramePut(uint8_t* header, uint32_t kind, uint32_t selector, uint32_t length);
// Writes one frame, header and body in one write bounded by limitMs: 0 or a link error.
int NetFrameSend(ClLink* link, uint32_t kind, uint32_t selector, const void* body, uint32_t length, int limitMs);

// Takes a link and sends the open record of command on service: 0 with *out
// (busy, the answer's status in *status), kClNoService, or a link error.
int NetServiceOpen(NetLinks* links, uint32_t command, const TString& service, NetLink** out, ClStatus* status);

// Opens a transaction of spec on a link of the connection and starts its command
// with args: 0 with *out, a new transaction object, or an error.
int NetTranOpen(ModuleData* conn, NetLinks* links, const NetTranSpec* spec, const void* args, int argLength,
                ModuleData** out);

// How many 'nAbt' the connection has heard.
uint64_t NetAbortCount(ModuleData* conn);
// The period of a waiting call's ticks ('ncTm'), in milliseconds.
constexpr int kNetTickMs = 100;

// Reads the frames of a call's transaction until its command ends, copying
// message bodies and stream data into the call's reply buffer: the command's
// result, kErrBadArgument when the reply did not fit, or a link error. While it
// waits the connection hears 'ncTm' every kNetTickMs; after an 'nAbt' the command
// is stopped and ends with the abort's code.
int NetTranCollect(ModuleData* tran, NetRPC* call);
