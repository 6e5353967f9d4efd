// beacon: the IP multicast and NetBIOS name sockets (module Nspipnb):
// opening, the announcement, starting and stopping the monitor.
#pragma once

#include <cstdint>

#include "beacon/namesrv.h"

// Opens the UDP socket on the name-service port (string 3002), joins the
// group (string 3001) on the local address, TTL from GetMulticastTTL. 1, or
// 0 (logged; the socket and event closed).
int32_t NameSocketOpen_IP(NameSock* ns);
// Opens a NetBIOS datagram socket (the NameSock's protocol picks the LANA)
// bound to the group name of string 3003, type 1. 1, or 0 (logged; closed).
int32_t NameSocketOpen_NB(NameSock* ns);
// Sends one announcement to the group (address length by the local
// address's family): 1 when sent.
int32_t NameAnnounce(NameSock* ns);
// The IP notice word.
int32_t NamePollIp(NameSock* ns);
// Starts the monitor thread unless one runs: 1, or 0 (logged).
int32_t MonitorNameSocket(NameSock* ns);
// Sets the stop event and joins the monitor, which closes the socket; 1.
int32_t StopMonitorNameSock(NameSock* ns);
// Sends the answer m (command and requestor set) to dest, given the local
// address's family (IP: port 0 means the name port): 1 when sent.
int32_t SendNotify(NameSock* ns, CmdMessageData m, const uint8_t dest[20]);
