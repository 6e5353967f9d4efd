// Security identifiers: the binary form (revision, count, 6-byte authority
// big-endian, 32-bit little-endian sub-authorities) and the Unix-id mapping of
// local users (S-1-22-1-<uid>) and groups (S-1-22-2-<gid>).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace {

// Reads the fields of binary security identifiers and builds one from a local account name. The
// accessors pass IsValidSid first and then return pointers into the caller's own buffer, so
// writing through them changes the identifier. The name lookup checks system and domain against
// this computer's name, finds the Unix id, and writes the identifier and domain only when both
// buffers are large enough. Callers can therefore ask once for the sizes and again for the data.
// The narrow lookup converts its text and runs the wide one.
constexpr int kMaxSubAuthorities = 15;
constexpr DWORD kUnixSidSize = 16;  // two sub-authorities
constexpr DWORD kErrOtherSystem = 1722;

uint8_t* Bytes(PSID sid) { return static_cast<uint8_t*>(sid); }

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return s;
}

std::u16string Computer() {
  char16_t b[256];
  DWORD n = 256;
  // n goes in as the room and comes back as the length without the ending zero. On failure the
  // name is empty.
  return GetComputerNameW(b, &n) ? std::u16string(b, n) : std::u16string();
}

// The uid (kind 1) or gid (kind 2) of a local name; false when there is none.
bool FindId(const std::string& name, int* kind, uint32_t* id) {
  std::vector<char> buf(16384);
  passwd pw, *pr = nullptr;
  // Users are tried before groups, so a name that is both gives the user. The strings of the entry
  // live in buf, and only the number is taken out.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) == 0 && pr) {
    *kind = 1;
    *id = pr->pw_uid;
    return true;
  }
  group gr, *gp = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gp) == 0 && gp) {
    *kind = 2;
    *id = gp->gr_gid;
    return true;
  }
  return false;
}

}  // namespace

BOOL IsValidSid(PSID sid) {
  const uint8_t* b = Bytes(sid);
  if (b && b[0] == 1 && b[1] <= kMaxSubAuthorities) return 1;
  return winimpl::Fail(ERROR_INVALID_SID, 0);
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
  if (!IsValidSid(sid)) return nullptr;
  return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(Bytes(sid) + 2);
}

uint8_t* GetSidSubAuthorityCount(PSID sid) { return IsValidSid(sid) ? Bytes(sid) + 1 : nullptr; }

DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
  if (!IsValidSid(sid)) return nullptr;
  if (index >= Bytes(sid)[1]) return winimpl::Fail<DWORD*>(87, nullptr);
  // Sub-authorities start after the 8 header bytes, so index 1 is at byte 12, where the lookup
  // below puts the uid or gid.
  return reinterpret_cast<DWORD*>(Bytes(sid) + 8 + 4 * index);
}

BOOL LookupAccountNameW(const char16_t* system, const char16_t* account, PSID sid,
                        DWORD* sidSize, char16_t* domain, DWORD* domainSize, int* use) {
  if (!account || !sidSize || !domainSize) return winimpl::Fail(87, 0);
  std::u16string computer = Computer();
  if (system && *system) {
    std::u16string s(system);
    // Both "\\PC" and "PC" name the computer PC.
    if (s.rfind(u"\\\\", 0) == 0) s = s.substr(2);
    if (Upper(s) != Upper(computer)) return winimpl::Fail(kErrOtherSystem, 0);
  }
  std::u16string name(account);
  // On computer PC, "pc\anna" becomes "anna"; any other prefix is not mapped.
  if (size_t slash = name.find(u'\\'); slash != std::u16string::npos) {
    if (Upper(name.substr(0, slash)) != Upper(computer)) return winimpl::Fail(ERROR_NONE_MAPPED, 0);
    name = name.substr(slash + 1);
  }
  std::string linuxName;
  int kind = 0;
  uint32_t id = 0;
  bool found = !name.empty() && WinNameToLinux(name, &linuxName) && FindId(linuxName, &kind, &id);
  // Unix names are case-sensitive while Windows ones are not, so "Anna" is tried as written and
  // then as "anna".
  if (!found && !linuxName.empty()) {
    std::string lower = linuxName;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    found = lower != linuxName && FindId(lower, &kind, &id);
  }
  if (!found) return winimpl::Fail(ERROR_NONE_MAPPED, 0);
  // A null buffer counts as too small. For computer PC the sizes asked are 16 and 3, the latter
  // with the ending zero; on success the domain size is 2, without it.
  if (!sid || *sidSize < kUnixSidSize || !domain || *domainSize < computer.size() + 1) {
    *sidSize = kUnixSidSize;
    *domainSize = DWORD(computer.size() + 1);
    return winimpl::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  uint8_t* b = Bytes(sid);
  const uint8_t head[8] = {1, 2, 0, 0, 0, 0, 0, 22};
  std::memcpy(b, head, 8);
  for (int i = 0; i < 4; ++i) {
    // Written byte by byte, low byte first, whatever the host's order: uid 1000 (0x3E8) becomes E8
    // 03 00 00.
    b[8 + i] = uint8_t(kind >> (8 * i));
    b[12 + i] = uint8_t(id >> (8 * i));
  }
  *sidSize = kUnixSidSize;
  std::copy(computer.begin(), computer.end(), domain);
  domain[computer.size()] = 0;
  *domainSize = DWORD(computer.size());
  if (use) *use = kind == 1 ? SidTypeUser : SidTypeGroup;
  return 1;
}

BOOL LookupAccountNameA(const char* system, const char* account, PSID sid, DWORD* sidSize,
                        char* domain, DWORD* domainSize, int* use) {
  if (!account || !domainSize) return winimpl::Fail(87, 0);
  std::u16string sys = winimpl::WideOf(system), acc = winimpl::WideOf(account);
  // At least one character, so there is an element to point at even when the caller gives a size
  // of 0.
  std::u16string dom(*domainSize ? *domainSize : 1, u'\0');
  DWORD room = *domainSize;
  BOOL ok = LookupAccountNameW(system ? sys.c_str() : nullptr, acc.c_str(), sid, sidSize,
                               domain ? dom.data() : nullptr, &room, use);
  *domainSize = room;
  if (ok && room)
    WideCharToMultiByte(CP_ACP, 0, dom.c_str(), int(room), domain, int(room), nullptr, nullptr);
  // On success room is the length without the zero, and the wide lookup has checked that it is
  // below the caller's size, so this index is inside the buffer.
  if (ok) domain[room] = 0;
  return ok;
}
