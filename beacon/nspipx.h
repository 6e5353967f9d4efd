// beacon: the IPX name socket (module Nspipx): the client's name advertised
// with SAP, checked first with a general service query. The formats are in
// SAP.md.
//
// Locks: NameSock::sapMu guards the SAP name and server type the SAP thread
// sends; the IPX notice word and the event bits are atomic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "beacon/namesrv.h"

constexpr size_t kSapNameSize = 48;
constexpr size_t kSapQuerySize = 4;
constexpr size_t kSapAdvertSize = 66;
constexpr uint16_t kSapHopsAlive = 1;
constexpr uint16_t kSapHopsWithdrawn = 16;

// The SAP name of name (32 bytes, zero-padded), caller block and instance.
void BuildSapName(const uint8_t name[32], const uint8_t caller[32], uint32_t instance,
                  uint8_t out[kSapNameSize]);
// The character table entry of a byte: always printable.
char SapChar(uint8_t b);
// The general service query for serverType.
void SapQueryExport(uint16_t serverType, uint8_t out[kSapQuerySize]);
// The advertisement: local is the 12-byte IPX address (network, node, socket).
void SapAdvertExport(uint16_t serverType, const uint8_t sapName[kSapNameSize],
                     const uint8_t local[12], uint16_t hops, uint8_t out[kSapAdvertSize]);
// True when a SAP response of count bytes holds an entry of another computer
// advertising sapName (same first 24 bytes, other instance bytes).
bool SapResponseCollides(const uint8_t* packet, size_t count, const uint8_t sapName[kSapNameSize]);

// True (logged, event written) when the NWSapAgent service runs: IPX is not used then.
bool SapAgentRunning();
// Opens the SAP socket (string 3007) on the local network: 1, or 0 (logged, socket closed).
int32_t NameSocketOpen_IPX(NameSock* ns);
// Builds the attempt's SAP name and runs the query: 1 when the socket works
// (a collision is left in the IPX notice word), 0 when it failed.
int32_t SapAnnounce(NameSock* ns);
enum QueryResult { kQueryClear, kQueryCollision, kQueryFailed };
// Broadcasts the general query and reads answers for GetNameQueryWait ms;
// a collision also sets the IPX notice, a failure closes the socket.
QueryResult QueryForName(NameSock* ns);
// Gives the IPX notice word and clears it.
int32_t NamePollIpx(NameSock* ns);
// Starts the SAP thread unless one runs: 1, or 0 (logged).
int32_t StartSapThread(NameSock* ns);
// Stops and joins the SAP thread, withdraws the name (hops 16), closes the socket: 1.
int32_t DeleteName_IPX(NameSock* ns);
