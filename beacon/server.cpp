// The listener: setting it up, accepting on it, closing and watching connections.
#include "beacon/server.h"

#include <cstring>
#include <mutex>

#include "beaconcm/access.h"
#include "beaconcm/adapters.h"
#include "beaconcm/netutil.h"
#include "beaconcm/overflow.h"
#include "footing/footing.h"

namespace {

// Puts one socket into the listening state and turns the connections arriving on it into records
// of the connection table. PSNetStart tries addresses until ListenOn succeeds; AcceptConnection
// later looks for a record whose accept bit is set and runs that record's accept procedure, by
// default PSNetConnOpen. Where both locks are held, the table's is taken before a connection's,
// and AcceptConnection gives up both before it waits for gAcceptMu. Callers know connections by
// id, and an object built at load time puts the entry points into the function table.
constexpr char kSrc[] = "BEACON/Server";
constexpr uint32_t kListenEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;
// Serialises the accept procedures of every caller.
std::mutex gAcceptMu;

// Marks the address unusable and frees its record (with any socket opened).
void Unusable(int32_t index, TransportInfo* entry, Connection* conn) {
  entry->protocol = kNoProtocol;
  SetAddress(index, entry, kNotListening);
  if (conn) ConnClose(conn);
}

// Tries one address: 1 when it listens (conn then holds the socket).
int32_t ListenOn(int32_t family, int32_t index, uint32_t ipMask, AcceptProc accept) {
  // The record is made before the address is looked up, so each later failure has to go through
  // Unusable, which marks the address and frees the record.
  TransportInfo entry{};
  entry.family = family;
  Connection* conn = ConnCreate(GetConnTable(), family);
  if (!conn) {
    NetLog("ConnCreate() failed", 1, kSrc, __LINE__);
    Unusable(index, &entry, nullptr);
    return 0;
  }
  conn->accept = accept ? accept : PSNetConnOpen;
  if (!GetAddress(family, index, &entry)) {
    NetLogf(1, kSrc, __LINE__, "PSNetStart(): GetAddress() error, AF: %d, index: %d", family,
            index);
    Unusable(index, &entry, conn);
    return 0;
  }
  if (ipMask && family == AF_INET) {
    SOCKADDR_IN a;
    memcpy(&a, entry.address, sizeof a);
    if ((a.sin_addr.s_addr & ipMask) != ipMask) {
      NetLogf(1, kSrc, __LINE__, "PSNetStart(): skipped, AF: %d, index: %d", family, index);
      Unusable(index, &entry, conn);
      return 0;
    }
  }
  SOCKET s = socket(entry.family, entry.type, entry.protocol);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "socket() failed, error: %d", WSAGetLastError());
    Unusable(index, &entry, conn);
    return 0;
  }
  NetLogf(2, kSrc, __LINE__, "socket() OK, socket: %d, AF: %d", int(s), family);
  // Stored before bind, so that freeing the record on a later failure also closes the socket.
  conn->socket = s;
  SOCKADDR* address = reinterpret_cast<SOCKADDR*>(entry.address);
  if (int r = bind(s, address, GetSockAddrLength(family))) {
    NetLogf(1, kSrc, __LINE__, "bind() failed, iErr: %d, error: %d", r, WSAGetLastError());
    Unusable(index, &entry, conn);
    return 0;
  }
  // Asked for before listen, so that the first connection to arrive is already signalled.
  if (!MakeSocketAsynch(s, GetDataWindow(), kListenEvents, GetSocketEventMsg())) {
    NetLogf(1, kSrc, __LINE__, "MakeSocketAsynch() failed, rErr: %d", WSAGetLastError());
    Unusable(index, &entry, conn);
    return 0;
  }
  if (listen(s, 5) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "listen() failed, socket: %d, error: %d", int(s),
            WSAGetLastError());
    Unusable(index, &entry, conn);
    return 0;
  }
  int length = int(sizeof entry.address);
  // Replaces the requested address with the bound one, which matters when the system picked the
  // port. PSNetConnOpen later reads the family from the copy in conn->local.
  if (getsockname(s, address, &length) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "getsockname() failed, socket: %d, error: %d", int(s),
            WSAGetLastError());
    Unusable(index, &entry, conn);
    return 0;
  }
  memcpy(conn->local, entry.address, sizeof conn->local);
  entry.socket = uint32_t(s);
  if (!SetAddress(index, &entry, kListening)) {
    NetLogf(1, kSrc, __LINE__, "SetAddress() failed, AF: %d, index: %d", family, index);
    Unusable(index, &entry, conn);
    return 0;
  }
  NetLogf(2, kSrc, __LINE__, "listen() OK, socket: %d, AF: %d", int(s), family);
  return 1;
}

}  // namespace

uint32_t PSNetStart(const uint32_t* families, AcceptProc accept, uint32_t ipMask) {
  if (!families || !IsNetOpen()) Debug(kSrc, __LINE__);
  if (!families) return 0;
  ConnectionTable* table = GetConnTable();
  SpinLock(&table->lock);
  bool listening = false;
  // The order of the families is the order of preference, and the search ends at the first address
  // that listens. count starts at 0, so a family whose lookup leaves it untouched is passed over.
  for (const uint32_t* f = families; *f && !listening; ++f) {
    int32_t count = 0;
    GetNumberOfAddrs(int32_t(*f), &count);
    for (int32_t i = 0; i < count && !listening; ++i)
      listening = ListenOn(int32_t(*f), i, ipMask, accept);
  }
  // Set while the table is still locked, so whoever takes that lock next finds the listener and
  // the flag together.
  if (listening) SetListenerReady(1);
  SpinUnlock(&table->lock);
  return listening ? 1 : 0;
}

uint32_t AcceptConnection(int32_t* id) {
  if (!id) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  if (!IsNetOpen()) {
    *id = 0;
    return 0;
  }
  PeekThreadMessages();
  ConnectionTable* table = GetConnTable();
  SpinLock(&table->lock);
  Connection* listener = nullptr;
  // The list is a ring with table->list as its head, so an empty one ends at once. The cast relies
  // on the list element being at the start of Connection.
  for (NetListElem* e = table->list.next; e != &table->list; e = e->next) {
    Connection* c = reinterpret_cast<Connection*>(e);
    SpinLock(&c->lock);  // the data window adds the bits under it
    if (c->events & kEvAccept) {
      listener = c;
      // Leaves the loop with the record's lock still held; it is released only after the bit is
      // cleared and the procedure copied.
      break;
    }
    SpinUnlock(&c->lock);
  }
  if (!listener) {
    SpinUnlock(&table->lock);
    *id = 0;
    return 0;
  }
  if (!listener->accept) Debug(kSrc, __LINE__);
  SpinUnlock(&table->lock);
  // Cleared before the accept: a connection signalled meanwhile sets the bit again for the next
  // call. Clearing it afterwards could wipe out that signal.
  listener->events &= ~kEvAccept;
  AcceptProc acceptProc = listener->accept;
  SpinUnlock(&listener->lock);
  // The accept makes a record, which takes the table's lock: it runs without
  // the listener's lock, which the data window takes after the table's.
  std::lock_guard<std::mutex> g(gAcceptMu);
  Connection* made = nullptr;
  // A record without a procedure gives 0. An id is handed out only when the procedure returns 1
  // and also supplied a record.
  uint32_t r = acceptProc ? acceptProc(table, listener, &made) : 0;
  *id = r == 1 && made ? made->id : 0;
  return r == 1 ? 1 : 0;
}

uint32_t PSNetConnOpen(ConnectionTable* table, Connection* listener, Connection** made) {
  if (!table || !listener || !made) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  NetLogf(2, kSrc, __LINE__, "In PSNetConnOpen()- accept on socket %d, pConn %p",
          int(listener->socket), static_cast<void*>(listener));
  uint16_t family;
  memcpy(&family, listener->local, 2);
  Connection* c = ConnCreate(table, family);
  if (!c) return 0;
  // The table's lock stays taken: the data window finds records by their
  // socket under it, and the lessees of the slots are guarded by it. The
  // accept does not wait (the listening socket is non-blocking).
  ConnectionTable* t = GetConnTable();
  SpinLock(&t->lock);
  SpinLock(&c->lock);
  int length = GetSockAddrLength(family);
  SOCKET s = accept(listener->socket, reinterpret_cast<SOCKADDR*>(c->remote), &length);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "accept() failed!, error = %d", WSAGetLastError());
    // Both locks are released before ConnClose, here and on the overflow failure below.
    SpinUnlock(&c->lock);
    SpinUnlock(&t->lock);
    ConnClose(c);
    return 0;
  }
  c->socket = s;
  // A new connection starts out as writable, with no other event pending.
  c->events = kEvWrite;
  SOCKADDR_IN peer;
  memcpy(&peer, c->remote, sizeof peer);
  NetLogf(1, kSrc, __LINE__, "accepted from: %s:%hu", inet_ntoa(peer.sin_addr), peer.sin_port);
  length = int(sizeof c->local);
  getsockname(s, reinterpret_cast<SOCKADDR*>(c->local), &length);
  int one = 1;
  // Keep-alive is optional: a failure is logged and the connection is kept.
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one), 4) == SOCKET_ERROR)
    NetLogf(1, kSrc, __LINE__, "Set of connection\tkeep-alive failed: %d", WSAGetLastError());
  c->overflowIndex = GetOverFlowIndex(c);
  c->overflowPending = 0;
  SpinUnlock(&c->lock);
  SpinUnlock(&t->lock);
  // A negative index means no overflow slot was leased. The accepted connection is then closed
  // again, and *made is left as it was.
  if (c->overflowIndex < 0) {
    NetLog("Error- accept failed because GetOverflowIndex() failed!", 1, kSrc, __LINE__);
    ConnClose(c);
    return 0;
  }
  *made = c;
  return 1;
}

uint32_t CloseConnection(int32_t id) {
  NetLogf(1, kSrc, __LINE__, "Closing Conn, ID = %d", id);
  ConnectionTable* table = GetConnTable();
  SpinLock(&table->lock);
  // Only the lookup runs under the table's lock; ConnClose is called after it is released.
  Connection* c = FindConnByID(id);
  SpinUnlock(&table->lock);
  return c ? uint32_t(ConnClose(c)) : 0;
}

uint32_t WaitConnectionClosed(uint32_t id, uint32_t ms, int32_t* closed) {
  if (!id || !closed) Debug(kSrc, __LINE__);
  // Takes the result when closed is null, so the wait still has somewhere to write.
  int32_t ignored = 0;
  return uint32_t(WaitConnClose(int32_t(id), ms, closed ? closed : &ignored));
}

namespace {
// Fills the listener's words of the function table when the library loads.
template <typename F>
uintptr_t W(F f) {
  return reinterpret_cast<uintptr_t>(f);
}
// The constructor of the one static object runs at load time. The four words are consecutive, so
// the order accept, close, wait, start is fixed for whoever calls through the table.
struct ServerWords {
  ServerWords() {
    SetFunctionWord(kWordAcceptConnection, W(AcceptConnection));
    SetFunctionWord(kWordAcceptConnection + 1, W(CloseConnection));
    SetFunctionWord(kWordAcceptConnection + 2, W(WaitConnectionClosed));
    SetFunctionWord(kWordAcceptConnection + 3, W(PSNetStart));
  }
} gServerWords;
}  // namespace
