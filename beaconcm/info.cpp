// Facts about the machine and the library, and the library's string table.
#include "beaconcm/info.h"

#include <strings.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

#include "beaconcm/common.h"
#include "windows/winreg.h"

namespace {

// Answers questions about the machine and the process, and serves the numbered strings from which
// the protocol version is read. The OS code, product type, version and instance number are worked
// out on first request and kept in atomics, where a reserved value means not yet known.
// GetPorloVersion reads through LoadResString, so a string file counts for it only if set before
// the version is cached. SetStringFile builds a new table aside and swaps it in under gStringsMu,
// which LoadResString holds while reading. InfoForgetCaches resets the four cached values but not
// the strings or the library handle.
constexpr DWORD kErrResourceNotFound = 1814;

// The built-in settings strings.
const std::map<uint32_t, std::string>& BuiltIn() {
  // Built on the first call and constant afterwards; SetStringFile starts from a copy, so
  // overrides never alter these defaults.
  static const std::map<uint32_t, std::string> table = {
      {3000, "4000"},
      {3001, "224.1.0.38"},
      {3002, "497"},
      {3003, "Porlo_MC_NAME"},
      {3004, "497"},
      {3005, "0"},
      {3006, "0"},
      {3007, "1106"},
      {3008, "789"},
      {3009, "TCP/IP"},
      {3010, "SPX"},
      {3011, "NetBIOS"},
      {3012, "Appletalk"},
      {3013, "Fatal error in protocol driver prevents using protocol"},
      {3014, "NWSapAgent is present so Kestrum cannot register remote using IPX"},
      {3015, "6000"},
      {3016, "6000"},
      {3017, "1"},
  };
  return table;
}

// gStringsMu guards the string table in use.
std::mutex gStringsMu;
std::map<uint32_t, std::string> gStrings = BuiltIn();

// Serves LoadResString only as an identity to compare a caller's module with.
std::atomic<HMODULE> gLibrary{nullptr};

// Cached facts; two threads computing one at once compute the same value.
std::atomic<int32_t> gOsCode{-1};
// Negative means not known. ReadProductType also answers -1 on failure, so a failed read is tried
// again at the next call.
std::atomic<int32_t> gProductType{-1};
// 0 means not loaded; GetPorloVersion replaces a parsed 0 by 3, so a loaded version is never taken
// for a missing one.
std::atomic<uint32_t> gVersion{0};
std::atomic<uint32_t> gInstance{0};

int32_t ComputeOSVersionCode() {
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof info);
  // GetVersionExA uses this size to tell which structure it was given, so it must be set before
  // the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return kOsUnknown;
  switch (info.dwPlatformId) {
    case 0:
      return kOsWin32s;
    case VER_PLATFORM_WIN32_WINDOWS:
      // Version 4.0 gives kOsWin95, while 4.10 has a minor version above 0 and gives kOsWin9x.
      return info.dwMajorVersion > 4 || (info.dwMajorVersion == 4 && info.dwMinorVersion > 0)
                 ? kOsWin9x
                 : kOsWin95;
    case VER_PLATFORM_WIN32_NT:
      return info.dwMajorVersion <= 5 ? kOsNt5 : kOsNt6;
    default:
      return kOsUnknown;
  }
}

int32_t ReadProductType() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                    KEY_QUERY_VALUE, &key) != 0)
    return -1;
  char text[256] = {};
  // One byte is held back so that the zero-filled text stays NUL-ended even if the stored value
  // has no terminator.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, "ProductType", nullptr, &type,
                             reinterpret_cast<uint8_t*>(text), &size);
  RegCloseKey(key);
  if (rc != 0) return -1;
  if (strcasecmp(text, "WINNT") == 0) return 2;
  if (strcasecmp(text, "SERVERNT") == 0) return 3;
  if (strcasecmp(text, "LANMANNT") == 0) return 4;
  return 0;
}

uint32_t Cap32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace

int32_t GetOSVersionCode() {
  // An unknown system yields 0, which is not negative, so that answer is cached like the others.
  if (gOsCode.load() < 0) gOsCode.store(ComputeOSVersionCode());
  return gOsCode.load();
}

int32_t GetProductType() {
  if (gProductType.load() < 0) gProductType.store(ReadProductType());
  return gProductType.load();
}

uint32_t GetProcessorType() {
#if defined(__x86_64__)
  return 8664;
#elif defined(__i386__)
  return 586;
#else
  return 0;
#endif
}

void GetMemoryStatus(uint32_t* totalPhys, uint32_t* availPhys, uint32_t* totalVirtual,
                     uint32_t* availVirtual) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    NetLogException(BEACON_SRC_INFO, __LINE__);
    // Zeroes stand for a failed query, so a caller never reads its own uninitialised variables.
    for (uint32_t* out : {totalPhys, availPhys, totalVirtual, availVirtual})
      if (out) *out = 0;
    return;
  }
  // The address space of a 32-bit process, less what this process maps.
  unsigned long long used = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    // The first number in statm is the total program size in pages. If it cannot be read, used
    // stays 0 and the whole range is reported as available.
    if (fscanf(f, "%llu", &pages) == 1) used = pages * (unsigned long long)sysconf(_SC_PAGESIZE);
    fclose(f);
  }
  // sysinfo counts memory in units of mem_unit bytes. The product is formed in 64 bits before the
  // cap, so 8 GiB is reported as 0xFFFFFFFF instead of wrapping to 0.
  if (totalPhys) *totalPhys = Cap32((unsigned long long)si.totalram * si.mem_unit);
  if (availPhys) *availPhys = Cap32((unsigned long long)si.freeram * si.mem_unit);
  if (totalVirtual) *totalVirtual = 0xFFFFFFFFu;
  // With 1 GiB mapped, 0xFFFFFFFF - 0x40000000 leaves 0xBFFFFFFF; the test before it keeps a
  // larger mapping from wrapping the subtraction.
  if (availVirtual) *availVirtual = used >= 0xFFFFFFFFull ? 0 : uint32_t(0xFFFFFFFFull - used);
}

int32_t GetMachineName(char* buffer, uint32_t length) {
  if (!buffer) return 0;
  DWORD size = length;
  if (length >= 16 && GetComputerNameA(buffer, &size)) return 1;
  if (length) buffer[0] = '\0';
  return 0;
}

uint32_t GetPorloVersion() {
  if (gVersion.load() == 0) {
    char text[80] = {};
    if (!LoadResString(nullptr, 3017, text, 80))
      NetLogf(1, BEACON_SRC_INFO, __LINE__, "GetPorloVersion(): error loading version: %d",
              int32_t(GetLastError()));
    // After a failed load text is still all zeros, so this gives 0 and the fallback below covers
    // both a missing string and a non-numeric one.
    uint32_t version = uint32_t(strtoul(text, nullptr, 10));
    if (version == 0) {
      NetLog("GetPorloVersion(): error converting string to version", 1, BEACON_SRC_INFO,
             __LINE__);
      version = 3;
    }
    gVersion.store(version);
  }
  return gVersion.load();
}

uint32_t GetFirstNSVersion() { return 1; }
uint32_t GetCurrentNSVersion() { return 1; }
uint32_t GetTicks() { return GetTickCount(); }
uint32_t GetNetLastError() { return GetLastError(); }

uint32_t GetInstanceNumber() {
  if (gInstance.load() == 0) {
    uint16_t draw = 0;
    // A draw of 0 is drawn again; a failing source leaves nothing kept.
    for (int tries = 0; tries < 16 && draw == 0; ++tries) {
      if (getrandom(&draw, sizeof draw, 0) != ssize_t(sizeof draw)) {
        NetLogf(1, BEACON_SRC_INFO, __LINE__, "GetInstanceNumber(): random source error: %d",
                errno);
        return 0;
      }
      // Keeps the low 15 bits, so the number fits a positive 16-bit value. A draw of 0x8000
      // becomes 0 here and the loop draws again.
      draw &= 0x7FFF;
    }
    gInstance.store(draw);
  }
  return gInstance.load();
}

int32_t LoadResString(HMODULE module, uint32_t id, char* buffer, int32_t length) {
  if (!buffer || length <= 0) {
    SetLastError(87);
    return 0;
  }
  // Strings exist for just one module, so a handle other than null or the kept one has none to
  // offer.
  if (module && module != gLibrary.load()) {
    SetLastError(kErrResourceNotFound);
    return 0;
  }
  std::lock_guard<std::mutex> g(gStringsMu);
  auto it = gStrings.find(id);
  // An empty string counts as missing, because a return of 0 characters already means failure.
  if (it == gStrings.end() || it->second.empty()) {
    SetLastError(kErrResourceNotFound);
    return 0;
  }
  // With length 5, "Appletalk" is cut to "Appl" and 4 is returned; the last place is kept for the
  // NUL.
  size_t n = std::min(it->second.size(), size_t(length - 1));
  memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  return int32_t(n);
}

HMODULE GetLibraryInstance() { return gLibrary.load(); }
void SetLibraryInstance(HMODULE module) { gLibrary.store(module); }

int32_t SetStringFile(const char* file) {
  std::map<uint32_t, std::string> table = BuiltIn();
  if (file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return 0;
    std::string line;
    while (std::getline(in, line)) {
      // The file is read in binary mode, so lines ended by CR LF still carry the CR here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      // Only the first '=' splits the line, so a value may itself contain '='.
      size_t eq = line.find('=');
      std::string idText = line.substr(0, eq);
      char* end = nullptr;
      unsigned long id = strtoul(idText.c_str(), &end, 10);
      if (idText.empty() || *end || id == 0 || id > 0xFFFF) return 0;
      // "3017=" or a bare "3017" removes the string, while "3017=2" replaces it. A later line for
      // the same id wins.
      if (eq == std::string::npos || eq + 1 == line.size())
        table.erase(uint32_t(id));
      else
        table[uint32_t(id)] = line.substr(eq + 1);
    }
    // The loop ends both at the end of the file and on a read error; bad() tells them apart, so a
    // half-read table is not installed.
    if (in.bad()) return 0;
  }
  std::lock_guard<std::mutex> g(gStringsMu);
  gStrings = std::move(table);
  return 1;
}

void InfoForgetCaches() {
  gOsCode.store(-1);
  gProductType.store(-1);
  gVersion.store(0);
  gInstance.store(0);
}
