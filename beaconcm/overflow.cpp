// Write overflow slots: what a send that would block could not take.
#include "beaconcm/overflow.h"

#include <cstring>

#include "beaconcm/common.h"
#include "footing/footing.h"

namespace {

// Holds bytes that a connection could not send at once and sends them later. A connection leases a
// slot with GetOverFlowIndex, and its overflowIndex must then hold the returned index, since
// SlotOf finds the slot through it. WriteOverflow stores one batch and marks it pending;
// WriteDataFromOverflow sends it on, possibly over several calls, before another batch is
// accepted. WriteOverflow takes no lock itself, whereas WriteDataFromOverflow takes gWriteLock.
struct Slot {
  char buffer[kOverflowSize];
  uint32_t bytesLeft;
  uint32_t sendOffset;
  int32_t lessee;  // connection id, 0 when free
};

// Guarded by gWriteLock (bytes and counters); lessees as the header says.
Slot gSlots[kOverflowSlots];
NetSpinLock gWriteLock;

// The slot of conn, or null (reported through Debug).
Slot* SlotOf(Connection* conn) {
  // Also catches the -1 that GetOverFlowIndex returns when no slot is free.
  if (conn->overflowIndex < 0 || conn->overflowIndex >= kOverflowSlots) {
    Debug(BEACON_SRC_OVERFLOW, __LINE__);
    return nullptr;
  }
  return &gSlots[conn->overflowIndex];
}

// Drops the stored bytes but keeps the lease, so the connection can use the slot again.
void Empty(Connection* conn, Slot* slot) {
  conn->overflowPending = 0;
  slot->bytesLeft = 0;
  slot->sendOffset = 0;
}

}  // namespace

NetSpinLock* OverflowWriteLock() { return &gWriteLock; }

int32_t GetOverFlowIndex(Connection* conn) {
  for (int32_t i = 0; i < kOverflowSlots; ++i) {
    // A lessee of 0 marks a free slot, so a connection needs a nonzero id to hold one.
    if (gSlots[i].lessee != 0) continue;
    NetLogf(2, BEACON_SRC_OVERFLOW, __LINE__, "GetOverFlowIndex(), leasing index: %d to conn id: %d",
            i, conn->id);
    gSlots[i].lessee = conn->id;
    gSlots[i].bytesLeft = 0;
    gSlots[i].sendOffset = 0;
    return i;
  }
  NetLog("GetOverFlowIndex(), Error! no more indexes!", 1, BEACON_SRC_OVERFLOW, __LINE__);
  return -1;
}

void ReleaseOverFlowIndex(Connection* conn) {
  for (int32_t i = 0; i < kOverflowSlots; ++i) {
    // Searches by connection id and does not use overflowIndex. Leftover counts are cleared at the
    // next lease.
    if (gSlots[i].lessee != conn->id) continue;
    NetLogf(2, BEACON_SRC_OVERFLOW, __LINE__,
            "ReleaseOverFlowIndex(), releasing index: %d from conn id: %d", i, conn->id);
    gSlots[i].lessee = 0;
    return;
  }
  NetLogf(1, BEACON_SRC_OVERFLOW, __LINE__, "ReleaseOverFlowIndex(), Error! no match on conn id: %d",
          conn->id);
}

int32_t WriteOverflow(Connection* conn, const char* data, uint32_t* count) {
  Slot* slot = SlotOf(conn);
  if (!slot) {
    *count = 0;
    // The result is 1 on each path, so the caller must read count to learn how many bytes were
    // taken; here it is 0.
    return 1;
  }
  // A new batch would overwrite bytes not yet sent, so it is refused until the slot is empty.
  if (slot->bytesLeft) {
    NetLogf(1, BEACON_SRC_OVERFLOW, __LINE__, "WriteOverflow() error, still data in buffer: %d",
            int(slot->bytesLeft));
    *count = 0;
    return 1;
  }
  // The cut is passed back through count, and the caller still owns the bytes beyond it.
  if (*count > kOverflowSize) *count = kOverflowSize;
  NetLogf(2, BEACON_SRC_OVERFLOW, __LINE__, "WriteOverflow(), writing: %d into overflow buffer",
          int(*count));
  memset(slot->buffer, 0, sizeof slot->buffer);
  memcpy(slot->buffer, data, *count);
  conn->overflowPending = 1;
  slot->bytesLeft = *count;
  slot->sendOffset = 0;
  return 1;
}

void WriteDataFromOverflow(Connection* conn) {
  SpinLock(&gWriteLock);
  Slot* slot = SlotOf(conn);
  if (!slot) {
    SpinUnlock(&gWriteLock);
    return;
  }
  if (!slot->bytesLeft) {
    NetLog("WriteDataFromOverflow(), Error, no data left!", 1, BEACON_SRC_OVERFLOW, __LINE__);
    Empty(conn, slot);
    SpinUnlock(&gWriteLock);
    return;
  }
  while (slot->bytesLeft) {
    // send may take just part: of 1000 bytes it may accept 600, leaving sendOffset at 600 and
    // bytesLeft at 400 for the next round.
    int n = send(conn->socket, slot->buffer + slot->sendOffset, int(slot->bytesLeft), 0);
    if (n == SOCKET_ERROR) {
      int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        // The socket is full for now. The unsent bytes and overflowPending stay as they are, so a
        // later call resumes at sendOffset.
        conn->events &= ~kEvWrite;
        break;
      }
      NetLogf(1, BEACON_SRC_OVERFLOW, __LINE__, "WriteDataFromOverflow(), socket error: %d", error);
      // With any other error the remaining bytes are discarded, and the connection no longer
      // counts as pending.
      Empty(conn, slot);
      break;
    }
    NetLogf(2, BEACON_SRC_OVERFLOW, __LINE__, "WriteDataFromOverflow(), socket %d, wrote: %d",
            int(conn->socket), n);
    slot->sendOffset += uint32_t(n);
    slot->bytesLeft -= uint32_t(n);
    if (!slot->bytesLeft) {
      NetLog("WriteDataFromOverflow(), finished", 2, BEACON_SRC_OVERFLOW, __LINE__);
      Empty(conn, slot);
    }
  }
  SpinUnlock(&gWriteLock);
}

// The index is used as given and must lie between 0 and kOverflowSlots - 1.
int32_t OverflowLessee(int32_t index) { return gSlots[index].lessee; }
uint32_t OverflowBytesLeft(int32_t index) { return gSlots[index].bytesLeft; }
