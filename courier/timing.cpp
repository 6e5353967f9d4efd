// 'Tmng': throughput of the pipe, received and transmitted.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "hostio/endian.h"
#include "spine/fourchar.h"
#include "windows/windows.h"

using namespace hostio;

namespace {

constexpr int kFrame = 32768;

// The last test's figures, kept for 'NGTg' (main thread only).
struct Timing {
  uint32_t elapsed = 0;  // milliseconds × 1000, wrapping
  uint32_t bytes = 0;
};
Timing gLast;

// The message's u32 argument; missing bytes count as 0.
uint32_t Argument(const uint8_t* body, int32_t count) {
  unsigned char word[4] = {};
  if (body) memcpy(word, body, size_t(std::clamp(count, 0, 4)));
  return GetLE32(word);
}

// The last figures as an 'NTmg' message (COMMANDS.md).
void SendTiming() {
  unsigned char body[16];
  PutLE32(body, gLast.elapsed);
  PutLE32(body + 4, gLast.bytes);
  PutLE32(body + 8, kFrame);
  PutLE32(body + 12, 0);
  PtSend("NTmg"_fc, body, sizeof body);
}

// Takes stream data until n bytes arrived and more is offered, or a message
// (which is consumed) comes.
void Receive(uint32_t n, std::vector<unsigned char>& buffer) {
  const uint32_t start = GetTickCount();
  gLast.bytes = 0;
  for (;;) {
    const int32_t pending = PtWait(nullptr, nullptr, nullptr);
    if (pending <= 0 || gLast.bytes >= n) break;
    gLast.bytes += uint32_t(PtReadData(buffer.data(), std::min(pending, kFrame)));
  }
  gLast.elapsed = (GetTickCount() - start) * 1000u;
}

// Sends n zero bytes in frames of at most 32 KB.
void Transmit(uint32_t n, std::vector<unsigned char>& buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  const uint32_t start = GetTickCount();
  gLast.bytes = 0;
  while (n > 0) {
    const uint32_t piece = std::min<uint32_t>(n, kFrame);
    PtSendData(buffer.data(), int32_t(piece));
    gLast.bytes += piece;
    n -= piece;
  }
  gLast.elapsed = (GetTickCount() - start) * 1000u;
}

}  // namespace

void HndTmng(uint32_t, const uint8_t*) {
  std::vector<unsigned char> buffer(kFrame);
  for (;;) {
    uint32_t selector = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    const int32_t stream = PtWait(&selector, &count, &body);
    if (stream > 0) {
      PtLog(3, "cntCmdTiming: unexpected stream data, %d bytes\n", stream);
      PtExit(523);
    }
    switch (selector) {
      case "NRXP"_fc: Receive(Argument(body, count), buffer); break;
      case "NTXP"_fc: Transmit(Argument(body, count), buffer); break;
      case "NGTg"_fc: break;
      default: PtExit(511);
    }
    SendTiming();
  }
}
