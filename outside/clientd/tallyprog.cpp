// tallyprog: the client's countdown service "DUVerCountdown41" (COUNTDOWN.md).
// Usage: tallyprog <settings folder> [<client settings file>]; fds 0 and 1 are
// the pipe, its frames courier's (courier/PIPE.md). Messages for the client's
// user go to standard error, clientd's log.
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "clientd/deferral.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "hostio/endian.h"

namespace {

constexpr int kSpecSize = 256;
constexpr int kTextMax = 250;
constexpr int32_t kDeferred = 2;     // 'CntD': the user deferred the backup
constexpr int32_t kBadParam = -50;   // a record or value of another form
constexpr int32_t kFileError = -36;  // the deferral could not be saved
constexpr long kNapNs = 50 * 1000 * 1000;

std::string gFolder;  // clientd's settings folder

void Tell(const std::string& text) {
  std::fprintf(stderr, "tallyprog[%d]: %s\n", int(getpid()), text.c_str());
  std::fflush(stderr);
}

uint32_t Word(const uint8_t* body, int index) { return hostio::GetLE32(body + 4 * index); }
using hostio::GetBE32;

// The record's message, Latin-1, as UTF-8.
std::string Message(const uint8_t* spec) {
  std::string out;
  const int n = spec[4] > kTextMax ? kTextMax : spec[4];
  for (int i = 0; i < n; ++i) {
    const uint8_t c = spec[5 + i];
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// 'CnDn' 'CntD', the record as stream data: the countdown runs its seconds (0),
// or ends early when the user defers (kDeferred) or the server aborts.
void Countdown(const uint8_t* body) {
  if (Word(body, 0) != "CntD"_fc) PtExit(kBadParam);
  uint8_t spec[kSpecSize] = {};
  int got = 0;
  while (got < kSpecSize) {
    if (PtData() <= 0) PtExit(kBadParam);
    got += PtReadData(spec + got, kSpecSize - got);
  }
  const uint32_t seconds = GetBE32(spec);
  Tell("a backup by the server begins in " + std::to_string(seconds) + " seconds: " + Message(spec));
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    PtCheckAbort();
    if (CdDeferralLeft(gFolder) > 0) {
      Tell("the backup was deferred");
      PtExit(kDeferred);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >= double(seconds)) break;
    const timespec nap{0, kNapNs};
    nanosleep(&nap, nullptr);
  }
  Tell("the countdown ended: the backup begins");
  PtExit(0);
}

// 'Defs' (server time, minutes big-endian): sets the deferral, 0 clears it.
void DeferralSet(const uint8_t* body) {
  const uint32_t minutes = GetBE32(body + 8);
  std::string why;
  if (minutes > uint32_t(kCdDeferralMaxMinutes)) PtExit(kBadParam);
  if (CdDeferralSet(gFolder, minutes, &why) != 0) {
    Tell("cannot set the deferral: " + why);
    PtExit(kFileError);
  }
  PtExit(0);
}

// 'Defr' (server time): the minutes left, big-endian, in a 'DfAn' message.
void DeferralGet(const uint8_t*) {
  const uint32_t left = uint32_t(CdDeferralLeft(gFolder));
  const uint8_t reply[4] = {uint8_t(left >> 24), uint8_t(left >> 16), uint8_t(left >> 8), uint8_t(left)};
  PtSend("DfAn"_fc, reply, sizeof reply);
  PtExit(0);
}

}  // namespace

void PtDispatch(uint32_t selector, const uint8_t* body) {
  switch (selector) {
    case "CnDn"_fc: Countdown(body); break;
    case "Defs"_fc: DeferralSet(body); break;
    case "Defr"_fc: DeferralGet(body); break;
    default: break;
  }
  PtExit(kPtUnknownCommand);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tallyprog <settings folder> [<client settings file>]\n");
    return 2;
  }
  gFolder = argv[1];
  std::signal(SIGPIPE, SIG_IGN);
  _exit(PtMain(0, 1));
}
