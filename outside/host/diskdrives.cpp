// drives.txt's removable-disk drives, read into the device library's drives.
#include "diskdrives.h"

#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "devices/devchanger.h"
#include "devices/devices.h"
#include "readfile.h"
#include "spine/debuglog.h"
#include "spine/scsitools.h"

namespace {

// Reads drives.txt in full before touching a drive, then compares it with gDisks, the disks of the
// last good read, and removes, adds or loads only what differs. HostReadDiskDrives does this at
// the start and, through the reader that HostWatchDiskDrives sets, again at later polls. The
// folder must be stored before that reader is set, since a poll takes it from gDir.
// HostAddScsiDrives goes through the same file's changer lines on its own, with state that lasts
// for the one call.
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
// Only names in here are removed by HostReadDiskDrives, so a drive it never declared is not taken
// away when the lines change.
std::map<std::string, Disk> gDisks;
std::string gLastFault;  // the fault last told on standard error, "" after a good read

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  // For " a b " b is 1 and e is 3, which gives the 3 characters "a b". A string of blanks alone
  // gives "".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool isFolder(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lineAt(int n) { return std::string(kFile) + ": line " + std::to_string(n) + ": "; }

// Calls each(line number, key, value) for the lines of the file's text whose key starts
// with word and a blank (key is what follows), until one answers false: whether none did.
bool forEachLine(const std::string& text, const std::string& word,
                 const std::function<bool(int, const std::string&, const std::string&)>& each) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // getline takes off only the LF, and trim knows blanks and tabs but not the CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string s = trim(line);
    // The last '=' divides the line, so a name may hold one but a value may not: "disk A=B = /m"
    // gives the name "A=B" and the value "/m".
    const size_t eq = s.rfind('=');
    if (s.empty() || s[0] == '#' || eq == std::string::npos) continue;  // the file systems' lines check these
    const std::string key = trim(s.substr(0, eq)), value = trim(s.substr(eq + 1));
    if (key.starts_with(word + " ") && !each(n, trim(key.substr(word.size() + 1)), value)) return false;
  }
  return true;
}

// The disks the file declares: true, or false with *why.
bool readDisks(const std::string& dir, std::map<std::string, Disk>* out, std::string* why) {
  std::string text;
  if (!HostReadSettingsFile(dir, kFile, kFileLimit, &text, why)) return false;
  std::map<std::string, Disk> disks;
  std::vector<std::pair<int, std::pair<std::string, std::string>>> media;  // line, name, medium
  auto disk = [&](int n, const std::string& name, const std::string& value) {
    const std::string at = lineAt(n);
    if (disks.count(name)) {
      *why = at + "the disk '" + name + "' declared twice";
      return false;
    }
    // The path must start at the root, so that it does not depend on the working folder.
    if (value.empty() || value[0] != '/' || !isFolder(value)) {
      *why = at + "'" + value + "' is not an absolute path of a folder";
      return false;
    }
    disks[name].folder = value;
    return true;
  };
  auto medium = [&](int n, const std::string& name, const std::string& value) {
    media.push_back({n, {name, value}});
    return true;
  };
  // All disk lines are taken before the media are matched, so a medium line may stand above its
  // disk's.
  if (!forEachLine(text, "disk", disk) || !forEachLine(text, "medium", medium)) return false;
  for (const auto& [n, m] : media) {
    const std::string at = lineAt(n);
    const auto d = disks.find(m.first);
    if (d == disks.end()) {
      *why = at + "no disk '" + m.first + "' is declared";
      return false;
    }
    // An empty medium means none given yet, which holds because the next check refuses an empty
    // name.
    if (!d->second.medium.empty()) {
      *why = at + "a second medium in the disk '" + m.first + "'";
      return false;
    }
    // The name must be a single folder inside the disk's own; these forms would lead elsewhere.
    // Whether it exists is not checked here.
    if (m.second.empty() || m.second == "." || m.second == ".." || m.second.find('/') != std::string::npos) {
      *why = at + "'" + m.second + "' is not the name of a medium's folder";
      return false;
    }
    d->second.medium = m.second;
  }
  *out = std::move(disks);
  return true;
}

// The SCSI medium changers by their address (ScsiAddrToStr).
std::map<std::string, int> scsiChangers() {
  std::map<std::string, int> out;
  // ScsiEnum(0) gives the first device, each answer leads to the next, and 0 ends the walk.
  for (int user = ScsiEnum(0); user; user = ScsiEnum(user)) {
    ScsiIdentData id{};
    // 0x08 is SCSI's device type for a medium changer. A device that does not answer is passed
    // over.
    if (ScsiGetIdent(user, &id) != 0 || id.bytes[0] != 0x08) continue;
    TString addr;
    ScsiAddrToStr(user, &addr);
    out[addr.ToUtf8()] = user;
  }
  return out;
}

}  // namespace

bool HostAddScsiDrives(const std::string& dir, std::string* why) {
  std::string text;
  if (!HostReadSettingsFile(dir, kFile, kFileLimit, &text, why)) return false;
  // The drives must be there before the lines are read, as each line finds its drive by name. A
  // bad line ends the call with these drives and the earlier pairs in place.
  DevScsiAddDrives();
  std::map<std::string, int> changers;
  std::map<int, std::vector<DevElement>> elements;  // each changer's drive elements, by address
  std::map<int, size_t> taken;                      // of them paired by the lines before
  std::set<int> paired;                             // the drives paired
  bool listed = false;
  auto changer = [&](int n, const std::string& address, const std::string& driveName) {
    const std::string at = lineAt(n);
    // The devices are searched at the first changer line only, so a file without one costs no
    // search.
    if (!listed) changers = scsiChangers(), listed = true;
    const auto c = changers.find(address);
    if (c == changers.end()) {
      *why = at + "no SCSI medium changer at '" + address + "'";
      return false;
    }
    const int drive = DevDriveFind(TString::FromUtf8(driveName));
    DevDeviceData d;
    if (drive < 0 || DevDriveDescribe(drive, &d) != 0 || !d.scsiUser) {
      *why = at + "'" + driveName + "' is not the name of a SCSI tape drive";
      return false;
    }
    // The set spans all changers, so one drive cannot be given to two of them either.
    if (!paired.insert(drive).second) {
      *why = at + "the drive '" + driveName + "' given to a changer twice";
      return false;
    }
    const int user = c->second;
    if (!elements.count(user)) {
      std::vector<DevElement> found;
      // 4 is SCSI's element type for a drive. Each changer is asked once, and its later lines use
      // the kept list.
      if (const int r = DevChangerElements(user, 4, &found); r != 0) {
        *why = at + "the changer at '" + address + "' does not tell its drives (error " + std::to_string(r) + ")";
        return false;
      }
      // The order of the lines decides the pairing, so the elements must be in a fixed order too.
      std::sort(found.begin(), found.end(), [](const DevElement& a, const DevElement& b) { return a.address < b.address; });
      elements[user] = std::move(found);
    }
    // Starts at 0 for a new changer. With elements at 256 and 257, its first line gets 256, its
    // second 257, and a third is refused because next is then 2.
    size_t& next = taken[user];
    if (next >= elements[user].size()) {
      *why = at + "the changer at '" + address + "' has no drive left for '" + driveName + "'";
      return false;
    }
    if (const int r = DevChangerAdd(user, drive, elements[user][next++].address); r != 0) {
      *why = at + "the drive '" + driveName + "' cannot be the changer's (error " + std::to_string(r) + ")";
      return false;
    }
    return true;
  };
  return forEachLine(text, "changer", changer);
}

void HostReadDiskDrivesAgain() {
  std::string dir;
  {
    // Only the copy is made under the lock: HostReadDiskDrives takes gMu itself, and a std::mutex
    // cannot be locked twice by one thread.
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
    // A disk with the same folder stays. One moved from /a to /b is removed here and added anew by
    // the loop below.
    if (w != want.end() && w->second.folder == had.folder) continue;
    DevDriveRemove(DevDriveFind(TString::FromUtf8(name)));
  }
  for (const auto& [name, disk] : want) {
    const TString n = TString::FromUtf8(name);
    int drive = DevDriveFind(n);
    // Looked up in the library, not in gDisks, so a drive missing there is added at the next read.
    if (drive < 0) drive = DevDriveAdd(kKindDisk, n, TString::FromUtf8(disk.folder));
    const TString medium = TString::FromUtf8(disk.medium);
    // Loaded only on a difference, so polling an unchanged file does not load the same medium
    // again.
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

void HostDropDiskDrives() {
  // Taken off first, so that a later poll does not read with gDir already emptied.
  DevSetDriveReader(nullptr);
  {
    std::lock_guard lk(gMu);
    gDisks.clear();
    gDir.clear();
  }
  DevDriveClearAll();
}
