// windows: network connections (WNet) over the drive table. Every
// "\\server\share" root the table maps is a disk share of one network,
// "Kestrum Network"; the network exists while at least one share is mapped
// (else 1222). Enumerations: no container gives the network; the network (by
// remote name or provider) its servers "\\srv"; a server its shares (53 when
// unknown; 5 when every one of them refuses access, the drive table's
// refusesAccess); a share is no container (1207), nor is a resource whose usage lacks
// RESOURCEUSAGE_CONTAINER; another provider gives 1204, another name 67, a
// scope other than RESOURCE_GLOBALNET 87. On Windows 95/98 (the version
// setting) the network entry has no remote name. Connections: a letter given
// maps the share's folder as a remote drive; the current user is the only
// one known, another gives 1208 with 1326 from WNetGetLastError. Connections
// whose share or letter the table no longer maps are forgotten.
#pragma once

#include "windows/winfiles.h"

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  char16_t* lpLocalName;
  char16_t* lpRemoteName;
  char16_t* lpComment;
  char16_t* lpProvider;
};

struct NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  char* lpLocalName;
  char* lpRemoteName;
  char* lpComment;
  char* lpProvider;
};

#define RESOURCE_CONNECTED 0x1u
#define RESOURCE_GLOBALNET 0x2u
#define RESOURCETYPE_ANY 0x0u
#define RESOURCETYPE_DISK 0x1u
#define RESOURCEDISPLAYTYPE_GENERIC 0x0u
#define RESOURCEDISPLAYTYPE_SERVER 0x2u
#define RESOURCEDISPLAYTYPE_SHARE 0x3u
#define RESOURCEDISPLAYTYPE_NETWORK 0x6u
#define RESOURCEUSAGE_CONNECTABLE 0x1u
#define RESOURCEUSAGE_CONTAINER 0x2u

#define ERROR_BAD_NETPATH 53u
#define ERROR_BAD_NET_NAME 67u
#define ERROR_ALREADY_ASSIGNED 85u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_BAD_DEVICE 1200u
#define ERROR_BAD_PROVIDER 1204u
#define ERROR_NOT_CONTAINER 1207u
#define ERROR_EXTENDED_ERROR 1208u
#define ERROR_NO_NETWORK 1222u
#define ERROR_LOGON_FAILURE 1326u
#define ERROR_NOT_CONNECTED 2250u

// The provider name of the network.
#define WIN_NETWORK_NAME u"Kestrum Network"

// Opens an enumeration of the network, of a network's servers or of a server's
// shares (errors: 1222, 53, 1207, 1204, 67, 87 as described above).
DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container,
                    HANDLE* handle);
DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEA* container,
                    HANDLE* handle);
// Packs up to *count entries (-1: all that fit) into buffer, texts at its end;
// 259 at the end, 234 with *size the room needed, 6 for an unknown handle.
DWORD WNetEnumResourceW(HANDLE handle, DWORD* count, void* buffer, DWORD* size);
DWORD WNetEnumResourceA(HANDLE handle, DWORD* count, void* buffer, DWORD* size);
// Ends an enumeration; 6 for an unknown handle.
DWORD WNetCloseEnum(HANDLE handle);
// Connects a share as user (null or empty: the current one), to lpLocalName
// "X:" when given (1222, 53, 67, 1200, 85; 1208 for any other user).
DWORD WNetAddConnection2W(const NETRESOURCEW* resource, const char16_t* password,
                          const char16_t* user, DWORD flags);
DWORD WNetAddConnection2A(const NETRESOURCEA* resource, const char* password, const char* user,
                          DWORD flags);
// Ends the connection of a letter "X:" (unmapping it) or the letterless
// connections of a remote name; 2250 when there is none.
DWORD WNetCancelConnection2W(const char16_t* name, DWORD flags, BOOL force);
DWORD WNetCancelConnection2A(const char* name, DWORD flags, BOOL force);
// The share root a letter "X:" is connected to (or a remote drive of the table
// maps); 1200 for another name, 2250 when not connected, 234 with the room needed.
DWORD WNetGetConnectionW(const char16_t* local, char16_t* remote, DWORD* length);
DWORD WNetGetConnectionA(const char* local, char* remote, DWORD* length);
// The user of the connection whose letter or remote name begins name (null:
// the current user); 2250 when not connected, 234 with the room needed.
DWORD WNetGetUserW(const char16_t* name, char16_t* user, DWORD* length);
DWORD WNetGetUserA(const char* name, char* user, DWORD* length);
// The calling thread's last extended error: its code (0: none), text and
// provider, texts cut to fit. 487 without error.
DWORD WNetGetLastErrorW(DWORD* error, char16_t* text, DWORD textSize, char16_t* provider,
                        DWORD providerSize);
DWORD WNetGetLastErrorA(DWORD* error, char* text, DWORD textSize, char* provider,
                        DWORD providerSize);
