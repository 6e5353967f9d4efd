// clientd's settings folder: its settings file (CONF.md), its identity and its
// status as the open record's answer gives it.
#pragma once

#include <cstdint>
#include <string>

#include "clientd/link.h"

constexpr char kCdConfFile[] = "clientd.conf";
constexpr int kCdDefaultPort = 24580;

struct CdConf {
  std::string address = "0.0.0.0";
  int port = kCdDefaultPort;  // 0: any free port
  bool readOnly = false;
  bool setClock = false;  // the server may set this computer's clock
  std::u16string name;    // "" : the host name
  bool nameService = false;  // listen through the network library and register the name
  std::string programs;   // the program folder; "": clientd's own folder
  bool acceptUploads = false;  // the server may install programs and updates
};
// The network library's string overrides in the settings folder (listening port 3004, ...).
constexpr char kCdNetStrings[] = "netstrings.txt";

// Reads dir's settings file (missing: the defaults): true, or false with why
// for a file that cannot be read or a value of another form.
bool CdReadConf(const std::string& dir, CdConf* conf, std::string* why);
// The client's 16-byte identity from dir/client-id, made (atomically, 0600) at
// the first start: true, or false with why.
bool CdLoadIdentity(const std::string& dir, uint8_t identity[16], std::string* why);
// The status the daemon answers with: platform 'nWin', the flags of conf,
// identity and name (the host name when conf names none).
ClStatus CdStatus(const CdConf& conf, const uint8_t identity[16]);
