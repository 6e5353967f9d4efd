// The lines the services under test log, kept for the tests to look for, and bytes shown
// in hexadecimal and read big-endian for comparisons.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostio/endian.h"

namespace macclient_test {

// The lines kept since the test cleared them.
inline std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
// The log sink handed to the services.
inline void Keep(const std::string& line) { Lines().push_back(line); }
// True when a kept line holds text.
inline bool Logged(const std::string& text) {
  for (const std::string& l : Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline std::string Hex(const std::string& bytes) {
  std::string s;
  char t[4];
  for (unsigned char c : bytes) std::snprintf(t, sizeof t, "%02x", c), s += t;
  return s;
}
// The big-endian word at offset at of s (which holds it).
inline uint32_t Be32(const std::string& s, size_t at) {
  return hostio::GetBE32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

}  // namespace macclient_test
