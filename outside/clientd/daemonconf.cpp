// clientd's settings file and identity (CONF.md).
#include "clientd/daemonconf.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "readfile.h"
#include "settings.h"
#include "footing/footing.h"

namespace {

// Turns the settings folder into what clientd runs with and reports. CdReadConf starts from the
// defaults and overrides them line by line, and CdLoadIdentity reads or creates the identity.
// CdStatus combines the results of both, so it comes after them. The two readers stop at the first
// error and leave its text in why.
constexpr size_t kConfMax = 65536;
constexpr char kIdentityFile[] = "client-id";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool yesNo(const std::string& v, bool* out) {
  if (v != "yes" && v != "no") return false;
  *out = v == "yes";
  return true;
}

std::u16string utf16Of(const std::string& s) {
  return TString::FromUtf8(s).Str();
}

}  // namespace

bool CdReadConf(const std::string& dir, CdConf* conf, std::string* why) {
  *conf = CdConf{};
  std::string text;
  if (!HostReadSettingsFile(dir, kCdConfFile, kConfMax, &text, why)) return false;
  size_t at = 0;
  for (int line = 1; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string s = trimmed(text.substr(at, end - at));
    // When the last line has no newline, this puts at one past the size, which ends the loop.
    at = end + 1;
    if (s.empty() || s[0] == '#') continue;
    // Only the first '=' splits the line: "name=a=b" sets the name to "a=b".
    const size_t eq = s.find('=');
    const std::string key = trimmed(s.substr(0, eq == std::string::npos ? s.size() : eq));
    const std::string value = eq == std::string::npos ? std::string() : trimmed(s.substr(eq + 1));
    // A line without '=' is refused below. A key that matches no branch leaves ok true, so the
    // line is passed over.
    bool ok = eq != std::string::npos;
    if (ok && key == "address") {
      conf->address = value;
      ok = !value.empty();
    } else if (ok && key == "port") {
      char* stop = nullptr;
      const long p = std::strtol(value.c_str(), &stop, 10);
      // The empty check is needed because strtol stops at the terminator of an empty string and
      // gives 0, a valid port here. "80x" fails because stop is left at the 'x'.
      ok = !value.empty() && *stop == '\0' && p >= 0 && p <= 65535;
      conf->port = int(p);
    } else if (ok && key == "read-only") {
      ok = yesNo(value, &conf->readOnly);
    } else if (ok && key == "set-clock") {
      ok = yesNo(value, &conf->setClock);
    } else if (ok && key == "name-service") {
      ok = yesNo(value, &conf->nameService);
    } else if (ok && key == "programs") {
      conf->programs = value;
      ok = !value.empty() && value[0] == '/';
    } else if (ok && key == "accept-uploads") {
      ok = yesNo(value, &conf->acceptUploads);
    } else if (ok && key == "name") {
      conf->name = utf16Of(value);
      // The limit counts UTF-16 units, so a character outside the basic plane uses two.
      ok = conf->name.size() <= size_t(kClNameUnits);
    }
    if (!ok) {
      *why = std::string(kCdConfFile) + ": line " + std::to_string(line) + ": not a valid setting";
      // By now conf holds the earlier lines and perhaps the refused value, so it is not to be used
      // after false.
      return false;
    }
  }
  return true;
}

bool CdLoadIdentity(const std::string& dir, uint8_t identity[16], std::string* why) {
  std::string bytes;
  if (!HostReadSettingsFile(dir, kIdentityFile, 64, &bytes, why)) return false;
  // Empty bytes mean there is no identity yet. The new one is stored before it is returned, so the
  // next start reads the same 16 bytes.
  if (bytes.empty()) {
    uint8_t fresh[16];
    if (getrandom(fresh, sizeof fresh, 0) != ssize_t(sizeof fresh) ||
        StoreWriteFile(dir, kIdentityFile, fresh, sizeof fresh, 0600) != 0) {
      *why = std::string(kIdentityFile) + ": cannot make it";
      return false;
    }
    bytes.assign(reinterpret_cast<const char*>(fresh), sizeof fresh);
  }
  if (bytes.size() != 16) {
    *why = std::string(kIdentityFile) + ": not 16 bytes";
    return false;
  }
  std::memcpy(identity, bytes.data(), 16);
  return true;
}

ClStatus CdStatus(const CdConf& conf, const uint8_t identity[16]) {
  ClStatus s;
  s.platform = "nWin"_fc;
  s.flags = (conf.readOnly ? uint32_t(kClFlagReadOnly) : 0u) | (conf.setClock ? uint32_t(kClFlagClock) : 0u);
  std::memcpy(s.identity, identity, 16);
  s.name = conf.name;
  if (s.name.empty()) {
    char host[256] = {};
    // The last byte stays zero, because gethostname need not terminate a name it had to cut.
    gethostname(host, sizeof host - 1);
    s.name = utf16Of(host).substr(0, kClNameUnits);
  }
  return s;
}
