// The registry walk that lists the network adapters' names.
#include "beaconcm/registry.h"

#include <cstring>
#include <vector>

#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "footing/footing.h"

namespace {

constexpr DWORD kSubkeyNameRoom = 80;

// WalkKnownPath stops at the empty string, so each path must end with one. Registry key names
// ignore case.
const char* const kNtPath[] = {"software", "microsoft", "Windows NT", "currentversion",
                               "Networkcards", ""};
const char* const k95Path[] = {"SYSTEM", "CurrentControlSet", "Services", "Class", "Net", ""};

}  // namespace

int32_t EnumNetworkAdapters(char* buffer, uint32_t size) {
  if (!buffer) {
    Debug(BEACON_SRC_REGISTRY, __LINE__);
    return 0;
  }
  // Cleared before anything can fail, so each later return of 0 leaves an empty list.
  memset(buffer, 0, size);
  const char* const* path = nullptr;
  const char* value = nullptr;
  switch (GetOSVersionCode()) {
    case kOsNt5: case kOsNt6: path = kNtPath; value = "Description"; break;
    case kOsWin95: case kOsWin9x: path = k95Path; value = "DriverDesc"; break;
    default:
      NetLog("EnumNetworkAdapters(), invalid OS type", 1, BEACON_SRC_REGISTRY, __LINE__);
      return 0;
  }
  HKEY key = HKEY_LOCAL_MACHINE;
  // The walk replaces key with the deepest one, or closes and nulls it on failure, so this return
  // has nothing to close.
  if (!WalkKnownPath(&key, path)) {
    NetLog("Registry error- Couldn't walk known path", 1, BEACON_SRC_REGISTRY, __LINE__);
    return 0;
  }
  char list[kAdapterListSize] = {};
  uint32_t at = 0, room = kAdapterListSize;
  char name[kSubkeyNameRoom];
  // The last byte is reserved for the empty name that closes the list, so with room 1 nothing more
  // fits.
  for (DWORD i = 0; room > 1 && RegEnumKeyA(key, i, name, kSubkeyNameRoom) == 0; ++i) {
    HKEY sub = nullptr;
    if (RegOpenKeyA(key, name, &sub) != 0) continue;
    DWORD got = room - 1;
    if (QueryRegString(sub, value, list + at, &got)) {
      // A 3-letter name moves at from 0 to 4 and room from 256 to 252. A first value filling all
      // 255 bytes without a NUL is cut to 254 letters; at becomes 255, room 1, and the loop ends.
      uint32_t len = uint32_t(strnlen(list + at, room - 1));
      if (len == room - 1) list[at + --len] = 0;  // a value without its NUL: cut to end here
      at += len + 1;
      room -= len + 1;
      list[at] = 0;
    }
    RegCloseKey(sub);
  }
  RegCloseKey(key);
  // A caller needs 256 bytes to be sure of receiving the closing empty name.
  memcpy(buffer, list, size < kAdapterListSize ? size : kAdapterListSize);
  return 1;
}

int32_t WalkKnownPath(HKEY* key, const char* const* keys) {
  if (!key || !keys || !*key) {
    Debug(BEACON_SRC_REGISTRY, __LINE__);
    NetLogException(BEACON_SRC_REGISTRY, __LINE__);
    return 0;
  }
  for (; keys[0][0]; ++keys) {
    HKEY next = nullptr;
    LONG err = RegOpenKeyA(*key, keys[0], &next);
    if (err != 0) {
      NetLogf(1, BEACON_SRC_REGISTRY, __LINE__, "RegOpenKey() error: %d", int(err));
      RegCloseKey(*key);
      *key = nullptr;
      return 0;
    }
    // The parent is closed only after its child is open, so the caller has one handle to close at
    // the end.
    RegCloseKey(*key);
    *key = next;
  }
  return 1;
}

int32_t QueryRegString(HKEY key, const char* name, char* buffer, DWORD* size) {
  if (!key || !name || !buffer || !size || !*size) {
    Debug(BEACON_SRC_REGISTRY, __LINE__);
    NetLogException(BEACON_SRC_REGISTRY, __LINE__);
    return 0;
  }
  // The spare zero byte ends the text for strncmp even when the stored value has no NUL.
  std::vector<char> text(*size + 1, 0);
  DWORD got = *size;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(text.data()),
                       &got) != 0)
    return 0;
  if (strncmp(text.data(), "0.0.0.0", 7) == 0 || strncmp(text.data(), "127.0.0.1", 9) == 0)
    return 0;
  // The caller's buffer and size change only here, after every check has passed.
  memcpy(buffer, text.data(), got);
  *size = got;
  return 1;
}
