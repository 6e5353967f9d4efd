// The records of the link besides the frames: the daemon's admission record,
// the open record and its answer (WIRE.md), written and read field by field.
#pragma once

#include <cstdint>
#include <string>

#include "clientd/link.h"

constexpr uint32_t kClHelloMagic = "KsHi"_fc;
constexpr uint32_t kClOpenMagic = "KsOp"_fc;
constexpr uint32_t kClAnswerMagic = "KsAn"_fc;
constexpr uint32_t kClWireVersion = 1;
constexpr int kClHelloSize = 8;
constexpr int kClOpenSize = 56;
constexpr int kClAnswerSize = 164;

// Kinds of open record.
enum : uint32_t {
  kClOpenTransaction = 1,  // frames of a command of the service follow
  kClOpenCall = 2,         // the daemon answers the call itself
};

struct ClOpenRecord {
  uint32_t kind = 0;
  uint32_t command = 0;
  int64_t argument = 0;
  std::string service;  // ASCII, at most 31 bytes
};

void ClPutHello(uint8_t out[kClHelloSize]);
// True when in is an admission record of this version.
bool ClGetHello(const uint8_t in[kClHelloSize]);
// False (nothing written) when the service name is too long or not ASCII
// printable, or the kind unknown.
bool ClPutOpen(const ClOpenRecord& rec, uint8_t out[kClOpenSize]);
// 0, or kClProtocol for another magic or version, an unknown kind, or a
// service name with no zero byte, a byte outside printable ASCII or bytes after
// its end that are not zero.
int ClGetOpen(const uint8_t in[kClOpenSize], ClOpenRecord* rec);
// The answer: result, then the status (a name over kClNameUnits is cut).
void ClPutAnswer(int32_t result, const ClStatus& status, uint8_t out[kClAnswerSize]);
// 0 with *result and *status, or kClProtocol for another magic or a name length
// over kClNameUnits.
int ClGetAnswer(const uint8_t in[kClAnswerSize], int32_t* result, ClStatus* status);
