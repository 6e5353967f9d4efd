// Calls the registry and system-database commands share: the start of a
// command, record imports, and the read-only refusal of a changing message.
// Main thread only.
#pragma once

#include <cstdint>

// The platform facts read at a command's start.
struct PtPlatform {
  bool nt = false;     // Windows NT or later
  uint32_t major = 0;  // major version
  // Windows 2000 and later.
  bool Nt5() const { return nt && major > 4; }
};

// Installs the log hook, enables the backup and restore privileges and reads
// the system's version information.
PtPlatform PtStartSystemCommand();

// Ends the command with an import's negative result.
[[noreturn]] void PtExitImport(int result);

// Reads a message body into record; a negative import result ends the
// command with it.
template <class R>
void PtImport(R* record, const uint8_t* body, int32_t count) {
  const int r = record->NetImport(body, count);
  if (r < 0) PtExitImport(r);
}

// A message's first u32, little-endian (0 when the body is shorter).
uint32_t PtWord(const uint8_t* body, int32_t count);

// Sends a message of one u32, little-endian.
void PtSendWord(uint32_t selector, uint32_t word);

// Loads the command flags at the command's start.
class PtReadOnlyGuard {
 public:
  PtReadOnlyGuard();
  // Called for each message that would change the client: in read-only mode
  // logs a level-3 line and ends the command with -1103.
  void Refuse(const char* where, uint32_t selector) const;

 private:
  bool m_readOnly;
};
