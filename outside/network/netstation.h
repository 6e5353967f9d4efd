// A client station's stored record (STATION.md): its name, where its daemon
// listens, the fingerprint its certificate must have and its 16-byte identity.
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "network/network.h"

// A client station as the server keeps it.
struct NetStation {
  TString name;           // at most kNetStationNameMax units
  NetEndpoint endpoint;   // numeric address, port 1..65535, 64 lowercase hex digits
  uint8_t identity[16] = {};
};

constexpr int kNetStationNameMax = 63;  // UTF-16 units of a station's name
constexpr int kNetStationFixed = 104;   // bytes before the name

// Writes the record, field by field: true, or false (out untouched) when a field
// does not fit its form.
bool NetStationPut(const NetStation& station, std::vector<uint8_t>* out);
// Reads a record written by NetStationPut: true, or false (out untouched) for a
// record of another version, length or form.
bool NetStationGet(const uint8_t* bytes, size_t size, NetStation* out);
