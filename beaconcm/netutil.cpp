// Socket addresses as text, the listener-ready flag and the thread-message peek.
#include "beaconcm/netutil.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "beaconcm/common.h"
#include "footing/footing.h"

namespace {

// Plain word: written by the listener's start, read by the name service.
std::atomic<uint32_t> gListenerReady{0};

constexpr uint32_t kNameQueryWaitMs = 3000;

// Copies text cut to the limit (its NUL included) into buffer.
void CopyCut(char* buffer, uint32_t limit, const char* text) {
  // Without this, limit - 1 would wrap to a huge length and the NUL would be written outside an
  // empty buffer.
  if (limit == 0) return;
  size_t n = strnlen(text, limit - 1);
  memcpy(buffer, text, n);
  buffer[n] = 0;
}

}  // namespace

int32_t MakeSocketAsynch(SOCKET s, HWND window, uint32_t events, uint32_t message) {
  if (!window) Debug(BEACON_SRC_NETUTIL, __LINE__);
  if (message == 0) Debug(BEACON_SRC_NETUTIL, __LINE__);
  if (s == 0) {
    NetLog("MakeSocketAsynch(), Error- tried to operate on invalid socket, Id = 0!", 1,
           BEACON_SRC_NETUTIL, __LINE__);
    return 0;
  }
  // Cancelling needs no message, so whatever number came in is dropped before the call.
  if (events == 0) message = 0;
  if (WSAAsyncSelect(s, window, message, long(events)) != 0) {
    NetLogf(1, BEACON_SRC_NETUTIL, __LINE__, "MakeSocketAsynch() error: %d", WSAGetLastError());
    return 0;
  }
  return 1;
}

int32_t AddressToText(const SOCKADDR* address, char* buffer, uint32_t length) {
  if (!address || !buffer || length < kAddressTextMin) Debug(BEACON_SRC_NETUTIL, __LINE__);
  // A buffer that is merely short goes on from here, and its text is cut to fit.
  if (!address || !buffer) {
    NetLogException(BEACON_SRC_NETUTIL, __LINE__);
    return 0;
  }
  // Clears all length bytes, so that many must be writable. It also gives an unsupported family
  // its empty text.
  memset(buffer, 0, length);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(address);
  char text[32] = {};
  switch (address->sa_family) {
    case AF_INET:
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[4], b[5], b[6], b[7]);
      CopyCut(buffer, length, text);
      break;
    case AF_IPX: {
      // Network (4 bytes), node (6), socket (2), each byte as stored.
      char* p = text;
      for (int i = 2; i < 14; ++i) {
        // The colons fall before bytes 6 and 12, where node and socket begin. 24 digits and 2
        // colons make 26 characters, which fit text with the NUL.
        if (i == 6 || i == 12) *p++ = ':';
        // Size 3 allows two digits and a NUL; p moves by two, so the next write covers that NUL.
        p += snprintf(p, 3, "%02X", b[i]);
      }
      CopyCut(buffer, length, text);
      break;
    }
    case AF_APPLETALK: {
      uint16_t net;
      memcpy(&net, b + 2, 2);
      snprintf(text, sizeof text, "%u:%u:%u", net, b[4], b[5]);
      // The longest text, "65535:255:255", has 13 characters and so is not cut by the limit of 16.
      CopyCut(buffer, length < 16 ? length : 16, text);
      break;
    }
    case AF_NETBIOS:
      // The name may fill all 16 bytes without a NUL; the zeros left in text end it.
      memcpy(text, b + 4, 16);
      CopyCut(buffer, length, text);
      break;
    default:
      return 0;
  }
  return 1;
}

uint16_t GetAddressFamily(const SOCKADDR* address) {
  if (!address) {
    Debug(BEACON_SRC_NETUTIL, __LINE__);
    NetLogException(BEACON_SRC_NETUTIL, __LINE__);
    return 0;
  }
  return address->sa_family;
}

void SetListenerReady(uint32_t value) { gListenerReady = value; }
uint32_t IsListenerReady() { return gListenerReady; }
uint32_t GetNameQueryWait() { return kNameQueryWaitMs; }

void PeekThreadMessages() {
  MSG msg;
  // PM_NOREMOVE leaves a posted message in the queue for the thread's own loop.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
}
