// beacon: the connection listener (module Server). PSNetStart sets up the one
// listening connection; AcceptConnection takes the connections the server
// makes to it. The connection table's lock guards the walk of the list.
#pragma once

#include <cstdint>

#include "beaconcm/common.h"

// Listens on the first address of the families (a list ending with 0) on
// which a socket binds and listens; with ipMask, IP addresses lacking any of
// its bits are skipped. accept null: PSNetConnOpen. 1 with a listener, else 0.
uint32_t PSNetStart(const uint32_t* families, AcceptProc accept, uint32_t ipMask);
// 1 with the id of a connection accepted now; 0 with id 0 when none waits
// or the library is not open.
uint32_t AcceptConnection(int32_t* id);
// The default accept: a record for the socket accepted on listener, with an
// overflow slot; 0 (the record freed) when the accept fails or all five
// slots are leased.
uint32_t PSNetConnOpen(ConnectionTable* table, Connection* listener, Connection** made);
// Frees the connection of id: 1, or 0 for an unknown id.
uint32_t CloseConnection(int32_t id);
// Waits up to ms for id's peer to close: 1 with *closed 1 (closed) or 0 (time
// up); 0 when no connection has the id.
uint32_t WaitConnectionClosed(uint32_t id, uint32_t ms, int32_t* closed);
