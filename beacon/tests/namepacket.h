// The library's packet calls in plain types, for tests that also use the
// system's socket names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PacketFields {
  uint32_t command = 0;
  uint32_t instance = 0;
  std::string name, caller;
  std::string replyIp;  // family 2
  uint16_t replyPort = 0;
  std::string requestorIp;  // family 2, stored as the sender holds it
  uint16_t requestorPort = 0;
  uint16_t clientClass = 0;
  uint16_t osVersion = 0;
};
// The 196 bytes of the library's export.
std::vector<uint8_t> ExportPacket(const PacketFields& f);
// The library's import; false for a short packet (out may then be null).
bool ImportPacket(const uint8_t* data, size_t count, PacketFields* out);
// The library's version check (it logs a refusal).
bool VersionAccepted(uint16_t first, uint16_t current);
bool Addressed(uint16_t clientClass);
// The composed name of an attempt, up to its first zero.
std::string Compose(const std::string& name, char suffix);
// RegisterName of the exported table with IP and the name: its result.
int RegisterByTable(const char* name, char* text);
// GetNameState: its result, with the state in *state.
int NameStateByTable(uint32_t* state);
