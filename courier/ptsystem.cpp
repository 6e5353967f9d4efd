// The start of the registry and system-database commands, imports, and the
// read-only refusal.
#include "courier/ptsystem.h"

#include "courier/privacy.h"
#include "courier/pt.h"
#include "hostio/errmap.h"
#include "hostio/privileges.h"
#include "windows/winsys.h"

using namespace hostio;

PtPlatform PtStartSystemCommand() {
  HIOHookDebugLogfChar(PtLogText);
  TProcessToken token;
  token.EnablePrivileges(kTokenBoth);
  PtPlatform facts;
  OSVERSIONINFOA v{};
  // GetVersionExA needs the structure size set beforehand. If the call fails, facts keeps its
  // defaults and Nt5() is false.
  v.dwOSVersionInfoSize = sizeof v;
  if (GetVersionExA(&v)) {
    facts.nt = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    facts.major = v.dwMajorVersion;
  }
  return facts;
}

void PtExitImport(int result) { PtExit(result); }

uint32_t PtWord(const uint8_t* body, int32_t count) {
  if (count < 4) return 0;
  // Each byte is widened to unsigned first, so a high byte of 0x80 or more can't shift into a sign
  // bit. Bytes 78 56 34 12 give 0x12345678.
  return uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
}

void PtSendWord(uint32_t selector, uint32_t word) {
  const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  PtSend(selector, bytes, 4);
}

PtReadOnlyGuard::PtReadOnlyGuard() {
  PvLoad();
  // Read once after the load, so one answer holds for the guard's whole life.
  m_readOnly = PvReadOnly();
}

void PtReadOnlyGuard::Refuse(const char* where, uint32_t selector) const {
  if (!m_readOnly) return;
  // The selector's high byte is its first character: 0x52577274 is logged as RWrt. The last 0 ends
  // the string for %s.
  const char text[5] = {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector), 0};
  PtLog(3, "%s: msg %s refused in read-only mode", where, text);
  PtExit(kPvReadOnly);
}
