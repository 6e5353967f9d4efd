// beacon: the IP multicast name sockets (module Nspipnb): opening, the
// announcement, starting and stopping the monitor.
#pragma once

#include <cstdint>

#include "beacon/namesrv.h"

// Opens the UDP socket on the name-service port (string 3002), joins the
// group (string 3001) on the local address, TTL from GetMulticastTTL. 1, or
// 0 (logged; the socket and event closed).
int32_t NameSocketOpen_IP(NameSock* ns);
// Sends one announcement to the group: 1 when sent.
int32_t NameAnnounce(NameSock* ns);
// The IP notice word.
int32_t NamePollIp(NameSock* ns);
// Starts the monitor thread unless one runs: 1, or 0 (logged).
int32_t MonitorNameSocket(NameSock* ns);
// Sets the stop event and joins the monitor, which closes the socket; 1.
int32_t StopMonitorNameSock(NameSock* ns);
// Sends the answer m (command and requestor set) to dest: 1 when sent.
int32_t SendNotify(NameSock* ns, CmdMessageData m, const uint8_t dest[20]);
