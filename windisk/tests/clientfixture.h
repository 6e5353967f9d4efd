// The Windows client tests' clientd: a process of its own on a loopback
// address with a fresh settings folder, named testpc, paired with this
// process's server key; its drive table; the processes it runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include "network/tests/paired_daemon.h"
#include "windisk/netconnwin.h"
#include "windows/winfiles.h"

namespace windisk_test {

// The children of pid, as /proc lists them.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Replaces the drive table kept in a clientd's settings folder with drives;
// false when one did not map. This process's table is left as the last set.
inline bool SetClientDrives(const std::string& settings, const std::vector<WinDrive>& drives) {
  WinSetStateFolder(settings);
  WinDrivesClear();
  bool all = true;
  for (const WinDrive& d : drives) all = WinMapDrive(d) && all;
  WinSetStateFolder("");
  return all;
}

// A drive of a client's table: root, Linux folder, label, serial (0: made).
inline WinDrive ClientDrive(const std::u16string& root, const std::string& folder, const std::u16string& label = u"",
                            uint32_t serial = 0) {
  WinDrive d;
  d.root = root;
  d.folder = folder;
  d.label = label;
  d.serial = serial;
  return d;
}

// clientd on address, its settings folder under base (made when missing),
// with conf's further lines; Start pairs and starts it, Stop ends it by pid.
class ClientDaemon : public network_test::PairedDaemon {
 public:
  ClientDaemon(const std::string& base, const std::string& address, const std::string& conf = "")
      : PairedDaemon(Made(base), address, "name = testpc\n" + conf) {}

 private:
  static const std::string& Made(const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    return folder;
  }
};

// A Windows client connection ('@nCW', version 17) to at in *conn: the set-up's result.
inline intptr_t Connect(const NetEndpoint& at, ModuleData** conn) {
  *conn = FromWord<ModuleData*>(gNetConnWinClass->send("NwMU"_fc));
  NetClientRec rec;
  rec.version = 17;
  return (*conn)->send("Setu"_fc, &at, 0, 0, &rec);
}

}  // namespace windisk_test
