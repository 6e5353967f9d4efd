// The AppleTalk router's datagrams (ATROUTER.md): what the WinSock stand-in
// asks the router program over UDP and what it answers. Plain types, shared
// by winsock.cpp and atrouter.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace atlink {

constexpr uint8_t kVersion = 1;
constexpr size_t kNbpNameSize = 99;  // three fields of a length byte and 32 characters
constexpr size_t kZoneMax = 32;
constexpr size_t kHeaderSize = 8;
constexpr size_t kAnswerMax = 1400;
enum Op : uint8_t { kRegister = 1, kRemove = 2, kMyZone = 3, kZoneList = 4 };
constexpr uint8_t kAnswerBit = 0x80;

// A question: the asker's AppleTalk address; the NBP name only for
// kRegister and kRemove.
struct Request {
  uint8_t op = 0;
  uint16_t sequence = 0;
  uint16_t net = 0;  // host order
  uint8_t node = 0, socket = 0;
  uint8_t name[kNbpNameSize] = {};
};
// The bytes of r: 8, or 107 with the name.
std::vector<uint8_t> RequestExport(const Request& r);
// False for a short datagram, another version, an unknown op or an answer.
bool RequestImport(const uint8_t* in, size_t count, Request* r);

// An answer: code 0 or a WSAE* number; zones for the zone questions.
struct Answer {
  uint8_t op = 0;  // the question's op
  uint16_t sequence = 0;
  uint32_t code = 0;
  std::vector<std::string> zones;  // each at most 32 characters
};
// The bytes of a; zones that do not fit in kAnswerMax are left off.
std::vector<uint8_t> AnswerExport(const Answer& a);
bool AnswerImport(const uint8_t* in, size_t count, Answer* a);

}  // namespace atlink
