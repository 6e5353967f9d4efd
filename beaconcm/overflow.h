// beaconcm: the five write overflow slots (module OVERFLOW). A send that would
// block keeps up to 32768 bytes in the connection's slot until the next drain.
// The slots' bytes and counters are guarded by the overflow write lock, which
// every send of connection data holds; the lessees by the connection
// table's lock (leasing and releasing).
#pragma once

#include <cstdint>

#include "beaconcm/stack.h"

struct Connection;

constexpr int32_t kOverflowSlots = 5;
constexpr uint32_t kOverflowSize = 32768;

// The write lock held by every send of connection data.
NetSpinLock* OverflowWriteLock();
// Leases the first free slot to conn: its index, or -1 when all five are held.
int32_t GetOverFlowIndex(Connection* conn);
// Frees the slot conn's id holds; logs the no-match line when it holds none.
void ReleaseOverFlowIndex(Connection* conn);
// Keeps up to 32768 bytes of data in conn's slot with the write lock held:
// *count becomes what was kept (0 while the slot still holds data). 1.
int32_t WriteOverflow(Connection* conn, const char* data, uint32_t* count);
// Sends what conn's slot holds, from where the last drain stopped, until the
// socket would block; a hard error drops the rest (logged).
void WriteDataFromOverflow(Connection* conn);
// The slot's lessee id (0 free) and bytes left, for tests.
int32_t OverflowLessee(int32_t index);
uint32_t OverflowBytesLeft(int32_t index);
