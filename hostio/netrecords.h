// Network resources and their enumeration, the sessions on this server and the
// machine's user accounts. Errors are mapped Windows errors, logged with the
// call's name; an enumeration answers -1024 (unlogged) at its end.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcmemory.h"
#include "hostio/pcstring.h"
#include "windows/windows.h"

namespace hostio {

// One network, server or share.
class HIO_API TNetResource {
 public:
  // Display type 0, usage 0, no name.
  void Reset();
  // Nonzero with a remote name.
  int IsValid() const { return !m_remoteName.IsEmpty(); }
  // Connects the share (its name without a trailing backslash) as a disk
  // without a letter; an empty user is the current one.
  int Connect(const TPCString* user, const TPCString* password);
  // Cancels the connection; 0 for a resource without a name.
  int Disconnect(int force);
  // srv of \\srv or \\srv\share..., share of \\srv\share[\...]: 0, or -1102
  // (unlogged) for a name of another form.
  int GetServerName(TPCString* out) const;
  int GetVolumeName(TPCString* out) const;
  // The server's version, type and comment: 0, -1102, or the mapped error.
  int GetServerInfo(uint32_t* major, uint32_t* minor, uint32_t* type, TPCString* comment) const;
  // Wire form (WIRE.md): total, display type, usage, the name.
  int NetStoreSize() const { return 12 + m_remoteName.NetStoreSize(); }
  // The bytes written, or -3103 (nothing written) when size is below the total.
  int NetExport(void* dest, int size) const;
  // The stored total, or -3102 (logged) when short or malformed.
  int NetImport(const void* src, int size);

  uint32_t m_displayType = 0;  // 3 share, 6 network, ...
  uint32_t m_usage = 2;        // 1 connectable, 2 container
  TPCString m_remoteName;      // \\server\share, \\server or a network's provider name
};

// The resources inside a container, fetched in batches into m_buffer.
class HIO_API TNetEnum {
 public:
  TNetEnum() = default;
  // Ends an open enumeration.
  ~TNetEnum();
  TNetEnum(const TNetEnum&) = delete;
  TNetEnum& operator=(const TNetEnum&) = delete;
  // Opens the enumeration of container (empty: the top of the network),
  // ending one still open.
  int StartEnum(const TNetResource* container, const TPCString* provider);
  // The next resource, fetching batches as they are used up.
  int Enum(TNetResource* out);
  // Closes the enumeration; the handle is kept when closing fails.
  int EndEnum();

  HANDLE m_handle = nullptr;  // none while no enumeration is open
  TPCMemory m_buffer;
  uint32_t m_bufferSize = 0;
  uint32_t m_count = 0;       // records in the current batch
  uint32_t m_index = 0;       // the next record
};

// A session another computer holds on this server.
class HIO_API TSessInfo {
 public:
  // Sends message to the session's computer (NT only; 95/98: error 1).
  int MessageBufferSend(const TPCString* message) const;
  // Ends the session.
  int Delete() const;

  TPCString m_clientName;
  uint32_t m_openFiles = 0;
};

// The sessions on this server. NT fetches each batch into a buffer of the
// system's (m_netBuffer); 95/98 into m_buffer.
class HIO_API TSessEnum {
 public:
  TSessEnum() = default;
  // Forgets the batches; the next Enum starts again.
  void Reset();
  // The next session (on 95/98 only one batch is ever fetched).
  int Enum(TSessInfo* out);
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

// The names of the machine's ordinary user accounts (NT only; 95/98: error 1).
class HIO_API TUserEnum {
 public:
  TUserEnum() = default;
  // Frees the batch.
  ~TUserEnum();
  TUserEnum(const TUserEnum&) = delete;
  TUserEnum& operator=(const TUserEnum&) = delete;
  void Reset();
  int Enum(TPCString* name);

 private:
  uint32_t m_resume = 0;
  uint32_t m_total = 0;       // as the system reported it
  uint32_t m_handedOut = 0;
  uint32_t m_count = 0;       // records in the current batch
  uint32_t m_index = 0;       // the next record
  void* m_buffer = nullptr;   // the system's batch of name pointers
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
