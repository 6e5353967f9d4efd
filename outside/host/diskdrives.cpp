// drives.txt's removable-disk drives, read into the device library's drives.
#include "diskdrives.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "devices/devices.h"
#include "readfile.h"
#include "spine/debuglog.h"

namespace {

constexpr char kFile[] = "drives.txt";
constexpr size_t kFileLimit = 65536;
constexpr uint32_t kKindDisk = "KTPd"_fc;

struct Disk {
  std::string folder;
  std::string medium;  // empty: none in the drive
};

// Guarded by gMu: the settings folder to read again, and the disks last put in place,
// by name.
std::mutex gMu;
std::string gDir;
std::map<std::string, Disk> gDisks;
std::string gLastFault;  // the fault last told on standard error, "" after a good read

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The disks the file declares: true, or false with *why.
bool readDisks(const std::string& dir, std::map<std::string, Disk>* out, std::string* why) {
  std::string text;
  if (!HostReadSettingsFile(dir, kFile, kFileLimit, &text, why)) return false;
  std::map<std::string, Disk> disks;
  std::vector<std::pair<int, std::pair<std::string, std::string>>> media;  // line, name, medium
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string s = trim(line);
    const size_t eq = s.rfind('=');
    if (s.empty() || s[0] == '#' || eq == std::string::npos) continue;  // the file systems' lines check these
    const std::string key = trim(s.substr(0, eq)), value = trim(s.substr(eq + 1));
    if (!HostDiskDriveKey(key)) continue;
    const std::string at = std::string(kFile) + ": line " + std::to_string(n) + ": ";
    const bool disk = key.starts_with("disk ");
    const std::string name = trim(key.substr(disk ? 5 : 7));
    if (disk) {
      if (disks.count(name)) {
        *why = at + "the disk '" + name + "' declared twice";
        return false;
      }
      if (value.empty() || value[0] != '/' || !isFolder(value)) {
        *why = at + "'" + value + "' is not an absolute path of a folder";
        return false;
      }
      disks[name].folder = value;
    } else {
      media.push_back({n, {name, value}});
    }
  }
  for (const auto& [n, m] : media) {
    const std::string at = std::string(kFile) + ": line " + std::to_string(n) + ": ";
    const auto d = disks.find(m.first);
    if (d == disks.end()) {
      *why = at + "no disk '" + m.first + "' is declared";
      return false;
    }
    if (!d->second.medium.empty()) {
      *why = at + "a second medium in the disk '" + m.first + "'";
      return false;
    }
    if (m.second.empty() || m.second == "." || m.second == ".." || m.second.find('/') != std::string::npos) {
      *why = at + "'" + m.second + "' is not the name of a medium's folder";
      return false;
    }
    d->second.medium = m.second;
  }
  *out = std::move(disks);
  return true;
}

}  // namespace

void HostReadDiskDrivesAgain() {
  std::string dir;
  {
    std::lock_guard lk(gMu);
    dir = gDir;
  }
  std::string why;
  const bool read = HostReadDiskDrives(dir, &why);
  {
    // Told once for each new fault, not at every poll.
    std::lock_guard lk(gMu);
    if (read || why == gLastFault) {
      if (read) gLastFault.clear();
      return;
    }
    gLastFault = why;
  }
  std::fprintf(stderr, "kestrum: %s/%s; the drives stay as they were\n", dir.c_str(), why.c_str());
  const TString text = TString::FromUtf8(why);
  DebugLogf(0x302, "Host: the drives were left as they were: %s", &text);
}

bool HostReadDiskDrives(const std::string& dir, std::string* why) {
  std::map<std::string, Disk> want;
  if (!readDisks(dir, &want, why)) return false;
  std::lock_guard lk(gMu);
  for (const auto& [name, had] : gDisks) {
    const auto w = want.find(name);
    if (w != want.end() && w->second.folder == had.folder) continue;
    DevDriveRemove(DevDriveFind(TString::FromUtf8(name)));
  }
  for (const auto& [name, disk] : want) {
    const TString n = TString::FromUtf8(name);
    int drive = DevDriveFind(n);
    if (drive < 0) drive = DevDriveAdd(kKindDisk, n, TString::FromUtf8(disk.folder));
    const TString medium = TString::FromUtf8(disk.medium);
    if (drive >= 0 && !(DevDriveMedium(drive) == medium)) DevDriveLoad(drive, medium);
  }
  gDisks = std::move(want);
  return true;
}

void HostWatchDiskDrives(const std::string& dir) {
  {
    std::lock_guard lk(gMu);
    gDir = dir;
  }
  DevSetDriveReader(HostReadDiskDrivesAgain);
}
