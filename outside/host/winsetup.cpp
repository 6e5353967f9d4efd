// The Windows stand-in's settings at start: the time zone and the drives the settings
// folder declares (DRIVES.md).
#include "winsetup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "diskdrives.h"
#include "readfile.h"
#include "windows/winfiles.h"

namespace {
constexpr char kFile[] = "drives.txt";
constexpr size_t kFileLimit = 65536;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Minutes to add to UTC for local time, now.
int LocalBias() {
  const time_t now = time(nullptr);
  struct tm local {};
  return localtime_r(&now, &local) ? int(local.tm_gmtoff / 60) : 0;
}

// Gives the drive whose folder is folder (canonical) the file system fs: false when
// no drive letter of the table has that folder.
bool Declare(const std::string& folder, const std::u16string& fs) {
  for (WinDrive& d : WinDrivesList())
    if (d.folder == folder && d.root.size() == 2) {
      d.fsName = fs;
      return WinMapDrive(d) != 0;
    }
  return false;
}
}  // namespace

bool HostSetUpWindows(const std::string& dir, std::string* why) {
  WinSetTimeZoneBias(LocalBias());
  // The layer keeps its state (the drive table, the archive ledgers) in the settings
  // folder: without it no backup could clear an archive attribute. The letters are
  // taken from the mounts of this start (the table is read before the folder is
  // named), so a table saved by an earlier start never hides a new mount.
  const std::string layer = dir + "/windows";
  if (mkdir(layer.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "windows: " + std::string(std::strerror(errno));
    return false;
  }
  WinDrivesList();
  WinSetStateFolder(layer);
  // The Windows folder is the layer's "windows", as for the client and the helper
  // service: the system drive is the one whose root is the layer folder, and the
  // system state never touches the machine's own root. Temporary files (the
  // registry's work files) go to the layer's "temp".
  std::u16string paths[2];
  const char* const names[2] = {"windows", "temp"};
  for (int i = 0; i < 2; ++i) {
    const std::string folder = layer + "/" + names[i];
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "windows/" + std::string(names[i]) + ": " + std::strerror(errno);
      return false;
    }
    paths[i] = WinPathOfLinux(folder);
    if (paths[i].empty()) {
      *why = "no drive of the drive table holds " + folder;
      return false;
    }
  }
  WinSetFolders(paths[0].c_str(), nullptr, paths[1].c_str());
  std::string text;
  if (!HostReadSettingsFile(dir, kFile, kFileLimit, &text, why)) return false;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string s = Trim(line);
    if (s.empty() || s[0] == '#') continue;
    const std::string at = std::string(kFile) + ": line " + std::to_string(n) + ": ";
    const size_t eq = s.rfind('=');
    if (eq == std::string::npos) {
      *why = at + "no '=' between folder and file system";
      return false;
    }
    const std::string folder = Trim(s.substr(0, eq)), fs = Trim(s.substr(eq + 1));
    if (HostDiskDriveKey(folder)) continue;  // a removable disk's line (diskdrives.h)
    if (fs != "FAT" && fs != "FAT32" && fs != "NTFS") {
      *why = at + "'" + fs + "' is not FAT, FAT32 or NTFS";
      return false;
    }
    char real[PATH_MAX];
    struct stat st;
    if (folder.empty() || folder[0] != '/' || !realpath(folder.c_str(), real) || stat(real, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      *why = at + "'" + folder + "' is not an absolute path of a folder";
      return false;
    }
    if (!Declare(real, std::u16string(fs.begin(), fs.end()))) {
      *why = at + "'" + folder + "' is the folder of no drive (a file system's mount point)";
      return false;
    }
  }
  return true;
}
