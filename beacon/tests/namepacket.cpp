/*
 * Converts between PacketFields, made of plain strings and integers, and the message structure
 * CmdMessageData. ExportPacket fills the structure and has the library write its bytes;
 * ImportPacket goes the other way. Addresses cross as SOCKADDR_IN images copied bytewise into the
 * message's byte fields. The remaining functions forward single library calls.
 */
#include "namepacket.h"

#include <cstring>

#include "beacon/namesrv.h"

namespace {
void Put(uint8_t* address, const std::string& ip, uint16_t port) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_addr already gives network byte order, so unlike the port the address takes no swap.
  a.sin_addr.s_addr = inet_addr(ip.c_str());
  memcpy(address, &a, sizeof a);
}
}  // namespace

std::vector<uint8_t> ExportPacket(const PacketFields& f) {
  CmdMessageData m;
  m.command = f.command;
  m.instance = f.instance;
  memcpy(m.name, f.name.data(), std::min<size_t>(32, f.name.size()));
  memcpy(m.caller, f.caller.data(), std::min<size_t>(32, f.caller.size()));
  Put(m.reply, f.replyIp, f.replyPort);
  Put(m.requestor, f.requestorIp, f.requestorPort);
  m.clientClass = f.clientClass;
  m.osVersion = f.osVersion;
  std::vector<uint8_t> out(kCmdMessageSize);
  CmdMessageExport(m, out.data());
  return out;
}

bool ImportPacket(const uint8_t* data, size_t count, PacketFields* out) {
  CmdMessageData m;
  if (!CmdMessageImport(data, count, &m)) return false;
  out->command = m.command;
  out->instance = m.instance;
  // A name of the full 32 bytes has no ending zero, so the search for one is bounded.
  out->name.assign(reinterpret_cast<char*>(m.name), strnlen(reinterpret_cast<char*>(m.name), 32));
  SOCKADDR_IN a;
  memcpy(&a, m.reply, sizeof a);
  out->replyIp = inet_ntoa(a.sin_addr);
  out->replyPort = ntohs(a.sin_port);
  out->clientClass = m.clientClass;
  out->osVersion = m.osVersion;
  return true;
}

bool VersionAccepted(uint16_t first, uint16_t current) {
  CmdMessageData m;
  m.firstVersion = first;
  m.currentVersion = current;
  return CmdVersionAccepted(m);
}

bool Addressed(uint16_t clientClass) { return CmdAddressedHere(clientClass); }

std::string Compose(const std::string& name, char suffix) {
  char out[48];
  ComposeName(name.c_str(), suffix, out);
  return std::string(out, strnlen(out, 48));
}

int RegisterByTable(const char* name, char* text) {
  const int32_t families[] = {AF_INET, 0};
  // At most 32 bytes go into 48 zeroed ones, so a zero follows even a longer name.
  char buffer[48] = {};
  strncpy(buffer, name, 32);
  char block[32] = {};
  return RegisterName(families, buffer, block, text, 1);
}

int NameStateByTable(uint32_t* state) { return GetNameState(state); }
