// The AppleTalk name socket: NBP registration on the listener's socket.
#include "beacon/nspat.h"

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "beaconcm/common.h"
#include "windows/winsock.h"

namespace {

// Registers the client's current name with NBP through socket options on the AppleTalk socket that
// the listener also uses. NbpAnnounce starts a thread that makes the registering call, and a name
// conflict comes back through the atomic gAtNotice, which NamePollAt reads. NbpDeregister removes
// the name but leaves the socket open, while DeleteName_AT also closes it. Both join the
// registering thread first.
constexpr char kSrc[] = "BEACON/Nspat";

// Set to kNameCollision by a registration that finds the name taken.
std::atomic<uint32_t> gAtNotice{0};

// Writes a length byte and then the text, so a field spans 33 bytes; longer text is cut to 32. The
// 14 characters of the type put 14 in out[33] and fill out[34] to out[47].
void PutField(uint8_t* field, const char* text, size_t length) {
  if (length > 32) length = 32;
  field[0] = uint8_t(length);
  memcpy(field + 1, text, length);
}

void RegisterThread(SOCKET s) {
  uint8_t name[32], caller[32];
  CurrentNameAndBlock(name, caller);
  uint8_t nbp[kNbpNameSize];
  BuildNbpName(name, nbp);
  NetLog("**** registering Name ****", 1, kSrc, __LINE__);
  if (setsockopt(s, SOL_APPLETALK, ATALK_REGISTER_NAME, reinterpret_cast<const char*>(nbp),
                 int(sizeof nbp)) == 0) {
    NetLogf(1, kSrc, __LINE__, "Name registered: %.*s", int(nbp[0]), nbp + 1);
    return;
  }
  int error = WSAGetLastError();
  NetLogf(1, kSrc, __LINE__, "setsockopt() name register error: %d", error);
  // Just these two errors count as a conflict; after another one the notice stays 0 and the log
  // alone tells of it. The notice is stored before the wake so that the woken attempt finds it
  // set.
  if (error == WSAEADDRINUSE || error == WSAEINVAL) {
    gAtNotice.store(kNameCollision);
    WakeNoticeWait();
  }
}

void JoinRegistration(NameSock* ns) {
  if (ns->monitor.joinable()) ns->monitor.join();
}

}  // namespace

void BuildNbpName(const uint8_t name[32], uint8_t out[kNbpNameSize]) {
  memset(out, 0, kNbpNameSize);
  PutField(out, reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 32));
  PutField(out + 33, kNbpType, strlen(kNbpType));
  PutField(out + 66, kNbpZone, strlen(kNbpZone));
}

int32_t NameSocketOpen_AT(NameSock* ns) {
  // The listener's socket is gone after an earlier close: nothing to register on.
  SOCKADDR_AT a{};
  int length = int(sizeof a);
  if (getsockname(ns->socket, reinterpret_cast<SOCKADDR*>(&a), &length) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "AT listening socket gone, error: %d", WSAGetLastError());
    // Lets a later DeleteName_AT skip the NBP removal and the close.
    ns->socket = INVALID_SOCKET;
    return 0;
  }
  return 1;
}

int32_t NbpAnnounce(NameSock* ns) {
  // Joining before the clear keeps a late conflict over the previous name out of the new attempt.
  JoinRegistration(ns);  // the last attempt's thread has ended or is ending
  gAtNotice.store(0);
  try {
    ns->monitor = std::thread(RegisterThread, SOCKET(ns->socket.load()));
  } catch (const std::system_error& e) {
    NetLogf(1, kSrc, __LINE__, "Error creating send name AT thread, error: %d\n",
            e.code().value());
    return 0;
  }
  return 1;
}

int32_t NamePollAt(NameSock*) { return int32_t(gAtNotice.load()); }

int32_t NameStartMonitorAt(NameSock*) { return 1; }

int32_t NbpDeregister(NameSock* ns) {
  JoinRegistration(ns);
  uint8_t name[32], caller[32];
  // Reads the name as it stands now, so a rename must call this before changing the current name.
  CurrentNameAndBlock(name, caller);
  uint8_t nbp[kNbpNameSize];
  BuildNbpName(name, nbp);
  NetLog("**** Deregistering Name ****", 1, kSrc, __LINE__);
  if (setsockopt(ns->socket, SOL_APPLETALK, ATALK_REMOVE_NAME, reinterpret_cast<const char*>(nbp),
                 int(sizeof nbp)) != 0)
    NetLogf(1, kSrc, __LINE__, "AT Name unregister error: %d", WSAGetLastError());
  else
    NetLog("**** Deregistered Name ****", 1, kSrc, __LINE__);
  return 1;
}

int32_t DeleteName_AT(NameSock* ns) {
  if (ns->socket == INVALID_SOCKET) {
    JoinRegistration(ns);
    return 1;
  }
  NbpDeregister(ns);
  closesocket(ns->socket);
  ns->socket = INVALID_SOCKET;
  return 1;
}
