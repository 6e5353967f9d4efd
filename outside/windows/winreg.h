// windows: the registry and security identifiers. The registry lives in
// memory and is kept in the state folder (REGISTRY.md); key and value names
// compare without regard to ASCII case. The Reg calls answer a Windows error
// code (0: success) and leave the last error alone; a lasting change that the
// state folder cannot take answers 1016 and stays in memory.
#pragma once

#include <cstdint>

#include "windows/winfiles.h"

typedef struct HKEY__* HKEY;
typedef DWORD REGSAM;
typedef void* PSID;

struct SID_IDENTIFIER_AUTHORITY {
  uint8_t Value[6];
};

// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes and HKEY_CURRENT_USER
// HKEY_USERS\<the effective user's SID>. The last three roots are not kept (6).
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)
#define HKEY_PERFORMANCE_DATA ((HKEY)(uintptr_t)0x80000004u)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005u)
#define HKEY_DYN_DATA ((HKEY)(uintptr_t)0x80000006u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#define REG_WHOLE_HIVE_VOLATILE 0x1u
#define REG_FORCE_RESTORE 0x8u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234u
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259u
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009u
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018u
#endif
#ifndef ERROR_CHILD_MUST_BE_VOLATILE
#define ERROR_CHILD_MUST_BE_VOLATILE 1021u
#endif
#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332u
#endif
#ifndef ERROR_INVALID_SID
#define ERROR_INVALID_SID 1337u
#endif

#define SidTypeUser 1
#define SidTypeGroup 2

// ---- Keys -------------------------------------------------------------------
// Opens key\subkey (null or empty: key itself; a root answers itself). 2 when it is
// missing, 161 for an empty name within the path, 6 for a bad key.
LONG RegOpenKeyExW(HKEY key, const char16_t* subkey, DWORD options, REGSAM access, HKEY* result);
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result);
// Opens or creates key\subkey and the keys on its way (key needs
// KEY_CREATE_SUB_KEY, else 5). REG_OPTION_VOLATILE keys are never saved; a
// lasting key under a volatile one gives 1021. *disposition may be null.
LONG RegCreateKeyExW(HKEY key, const char16_t* subkey, DWORD reserved, const char16_t* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition);
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition);
// The Windows 3.1 forms: RegOpenKeyExA with every right the key allows, and
// RegEnumKeyExA with size as the room for the name and its NUL.
LONG RegOpenKeyA(HKEY key, const char* subkey, HKEY* result);
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD size);
// Releases a handle; a predefined root answers 0 and stays.
LONG RegCloseKey(HKEY key);

// ---- Values -----------------------------------------------------------------
// A value's type and data (name null or empty: the default value); needs
// KEY_QUERY_VALUE. Null data asks the size; a short buffer gives 234 and the
// size needed. The A form gives texts (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) in
// code page 1252, sized in bytes of that form.
LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
// Subkey index in name order (case folded); needs KEY_ENUMERATE_SUB_KEYS.
// *nameLength (and *classLength): in, the room with the NUL; out, the length
// without it. 259 past the last, 234 when a buffer is short.
LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* reserved,
                   char16_t* keyClass, DWORD* classLength, FILETIME* lastWrite);
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   char* keyClass, DWORD* classLength, FILETIME* lastWrite);
// Value index in the order the values were made; name as RegEnumKeyEx, data as
// RegQueryValueEx.
LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* size);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* size);

// ---- Hive files (REGISTRY.md) -------------------------------------------------
// Writes the key and its lasting subkeys into a new hive file, whole or not
// at all; 183 when the file exists.
LONG RegSaveKeyW(HKEY key, const char16_t* file, void* security);
LONG RegSaveKeyA(HKEY key, const char* file, void* security);
// Replaces the key's values and subkeys by those of a hive file; handles to
// the keys replaced answer 1018 afterwards. 1009 for a malformed file; 50
// for REG_WHOLE_HIVE_VOLATILE, which is not kept here.
LONG RegRestoreKeyW(HKEY key, const char16_t* file, DWORD flags);
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags);
// Saves key\subkey into oldFile now (183 when it exists) and restores newFile
// into it at the next start (WinSimulateReboot).
LONG RegReplaceKeyW(HKEY key, const char16_t* subkey, const char16_t* newFile,
                    const char16_t* oldFile);
LONG RegReplaceKeyA(HKEY key, const char* subkey, const char* newFile, const char* oldFile);

// Sets a value of the key (name null or empty: the default value), the data
// kept as given; needs KEY_SET_VALUE (else 5). 87 for a name too long.
LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const uint8_t* data,
                    DWORD size);

// ---- Registry settings and test hooks ---------------------------------------
// Sets a value of key\path (path null: key itself), making the keys on the way.
LONG WinRegSetValue(HKEY key, const char16_t* path, const char16_t* name, DWORD type,
                    const void* data, DWORD size);
// Removes key\path and every key below it (keys held open answer 1018);
// 2 when it is missing, 87 for an empty path.
LONG WinRegDeleteTree(HKEY key, const char16_t* path);
// Forgets the registry in memory and loads it as at a start: the store of the
// state folder, else the first contents (ProductType "WinNT" under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\ProductOptions). A
// store that cannot be read or parsed is kept aside as registry.bad.
void WinRegistryReload();

// ---- Security identifiers ---------------------------------------------------
// A Linux user is S-1-22-1-<uid>, a group S-1-22-2-<gid>.

// True for revision 1 and at most 15 sub-authorities; else false (1337).
BOOL IsValidSid(PSID sid);
// The parts of a valid SID in place; null (1337) when invalid or (87) when
// index is past the count.
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
uint8_t* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
// The SID of a local user, else group (name or "COMPUTER\name"; the name is
// tried as given, then in lower case); domain = the computer name. *sidSize
// and *domainSize (units, with the NUL) in, the room; out, the SID's size and
// the domain's length, or (122) the room needed. 1332 for an unknown name,
// 1722 for another system.
BOOL LookupAccountNameW(const char16_t* system, const char16_t* account, PSID sid,
                        DWORD* sidSize, char16_t* domain, DWORD* domainSize, int* use);
BOOL LookupAccountNameA(const char* system, const char* account, PSID sid, DWORD* sidSize,
                        char* domain, DWORD* domainSize, int* use);
