// The records the Windows layer's network members read and fill: a network
// resource, a network enumeration, a session enumeration and its entries.
#pragma once

#include <cstdint>

#include "hostio/pcmemory.h"
#include "hostio/pcstring.h"
#include "windows/windows.h"

namespace hostio {

// One network, server or share.
class TNetResource {
 public:
  uint32_t m_displayType = 0;  // 3 share, 6 network, ...
  uint32_t m_usage = 2;        // 1 connectable, 2 container
  TPCString m_remoteName;      // \\server\share, \\server or a network's provider name
};

// The resources inside a container, fetched in batches into m_buffer.
class TNetEnum {
 public:
  HANDLE m_handle = nullptr;  // none while no enumeration is open
  TPCMemory m_buffer;
  uint32_t m_bufferSize = 0;
  uint32_t m_count = 0;       // records in the current batch
  uint32_t m_index = 0;       // the next record
};

// A session another computer holds on this server.
class TSessInfo {
 public:
  TPCString m_clientName;
  uint32_t m_openFiles = 0;
};

// The sessions on this server. NT fetches each batch into a buffer of the
// system's (m_netBuffer); 95/98 into m_buffer.
class TSessEnum {
 public:
  TSessEnum() = default;
  // Frees the system's batch.
  ~TSessEnum();
  TSessEnum(const TSessEnum&) = delete;
  TSessEnum& operator=(const TSessEnum&) = delete;

  uint32_t m_resume = 0;
  TPCMemory m_buffer;
  uint32_t m_bufferSize = 0;
  uint32_t m_count = 0;   // records in the current batch
  uint32_t m_index = 0;   // the next record
  uint32_t m_total = 0;   // as the system reported it
  void* m_netBuffer = nullptr;
};

// The session records of the server API (pointers native-width).
struct SessionInfo1 {  // NT level 1
  char16_t* clientName;
  char16_t* userName;
  uint32_t openFiles;
  uint32_t seconds, idleSeconds, userFlags;
};
struct SessionInfo50 {  // 95/98 level 50
  char* clientName;
  char* userName;
  uint32_t key;
  uint16_t connections, openFiles;
  uint32_t seconds, idleSeconds;
  uint8_t protocol, pad;
};

}  // namespace hostio
