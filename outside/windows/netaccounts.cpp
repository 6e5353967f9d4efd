// The machine's account list: every user account with a profile under the
// registry's ProfileList, by its name, in the order of the profile keys.
#include "windows/netaccounts.h"

#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows/winfiles.h"
#include "windows/winreg.h"

namespace {

constexpr char16_t kProfileList[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char16_t kUserSidPrefix[] = u"S-1-22-1-";
constexpr DWORD kFilterNormalAccount = 2;
constexpr DWORD kInvalidParameter = 87, kInvalidLevel = 124;

// The uid of a user's textual SID ("S-1-22-1-<uid>", no leading zeros); false
// for any other SID.
bool UserSid(const std::u16string& sid, uid_t* uid) {
  const size_t prefix = std::char_traits<char16_t>::length(kUserSidPrefix);
  if (sid.size() <= prefix || sid.compare(0, prefix, kUserSidPrefix) != 0) return false;
  if (sid[prefix] == u'0' && sid.size() > prefix + 1) return false;
  uint64_t value = 0;
  for (size_t i = prefix; i < sid.size(); ++i) {
    if (sid[i] < u'0' || sid[i] > u'9') return false;
    value = value * 10 + uint64_t(sid[i] - u'0');
    if (value > 0xFFFFFFFFu) return false;
  }
  *uid = uid_t(value);
  return true;
}

// The account name of uid; false when the machine has no such user.
bool UserName(uid_t uid, std::u16string* name) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !*found->pw_name) return false;
  *name = WinNameToWide(found->pw_name);
  return !name->empty();
}

// Every account, in the order of its profile key; 0 or the registry's failure.
DWORD Accounts(std::vector<std::u16string>* out) {
  HKEY list = nullptr;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ, &list);
  if (r == 2) return 0;  // no profiles: no accounts
  if (r) return DWORD(r);
  for (DWORD i = 0;; ++i) {
    char16_t sid[256];
    DWORD length = 256;
    r = RegEnumKeyExW(list, i, sid, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == LONG(ERROR_NO_MORE_ITEMS)) {
      r = 0;
      break;
    }
    if (r) break;
    uid_t uid = 0;
    std::u16string name;
    if (UserSid(std::u16string(sid, length), &uid) && UserName(uid, &name)) out->push_back(name);
  }
  RegCloseKey(list);
  return DWORD(r);
}

}  // namespace

NETAPI_EXPORT DWORD NetUserEnum(const char16_t* server, DWORD level, DWORD filter, void** buffer,
                                DWORD preferredSize, DWORD* read, DWORD* total, DWORD* resume) {
  if (!buffer || !read || !total) return kInvalidParameter;
  *buffer = nullptr;
  *read = *total = 0;
  if (level != 0) return kInvalidLevel;
  if (filter != kFilterNormalAccount || (server && *server)) return kInvalidParameter;
  std::vector<std::u16string> names;
  if (DWORD r = Accounts(&names)) return r;
  *total = DWORD(names.size());
  const size_t first = resume ? *resume : 0;
  if (first >= names.size()) {
    if (resume) *resume = 0;
    return 0;
  }
  // A batch: the pointers first, then each name with its NUL.
  size_t count = 0, bytes = 0;
  for (size_t i = first; i < names.size(); ++i) {
    const size_t entry = sizeof(char16_t*) + (names[i].size() + 1) * sizeof(char16_t);
    if (count && preferredSize != 0xFFFFFFFFu && bytes + entry > preferredSize) break;
    bytes += entry;
    ++count;
  }
  void* block = std::malloc(bytes);
  if (!block) return 8;  // ERROR_NOT_ENOUGH_MEMORY
  auto** pointers = static_cast<char16_t**>(block);
  auto* text = reinterpret_cast<char16_t*>(pointers + count);
  for (size_t i = 0; i < count; ++i) {
    const std::u16string& n = names[first + i];
    pointers[i] = text;
    std::memcpy(text, n.c_str(), (n.size() + 1) * sizeof(char16_t));
    text += n.size() + 1;
  }
  *buffer = block;
  *read = DWORD(count);
  const size_t next = first + count;
  if (resume) *resume = next < names.size() ? DWORD(next) : 0;
  return next < names.size() ? ERROR_MORE_DATA : 0;
}

NETAPI_EXPORT DWORD NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return 0;
}
