// NetConnMac's calls on the countdown service: the link speed test, the
// countdown and the deferral.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "clientd/link.h"
#include "hfsdisk/macwire.h"
#include "hfsdisk/netconnmac.h"
#include "hostio/endian.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

// Measures the link speed and sends countdown and deferral requests to the client as 'nRPC' calls
// built by CountdownCall. The speed test runs as a task: it reserves the connection for the owner,
// then times growing transfers on both sides until one takes 100 ms or the size limit is reached.
// Each pair of times becomes one: the smaller if it is under a third of the other, else their
// mean, so 30 and 100 give 30 but 40 and 100 give 70.
uint32_t NetMacPickTime(uint32_t tc, uint32_t ts) {
  if (tc < ts / 3) return tc;
  if (ts < tc / 3) return ts;
  return (tc + ts) / 2;
}

// Aims the next transfer at 100 ms. The curve needs t > t1 > t2 >= 10, which also keeps the
// divisor d positive; sizes 10000 at 10 ms and 40000 at 20 ms give d = 300 and a next size of
// 999990.
int32_t NetMacNextSize(int32_t size, int32_t t, int32_t s1, int32_t t1, int32_t s2, int32_t t2) {
  int64_t next;
  if (t > t1 && t1 > t2 && t2 >= 10) {
    // size = a + c * t * t through the two steps before, solved for 100 ms.
    const int32_t d = t1 * t1 - t2 * t2;
    next = int64_t((s2 * t1) / d) * t1 - int64_t((s1 * t2) / d) * t2 + int64_t(((s1 - s2) * 100) / d) * 100;
  } else if (t > 10) {
    next = int64_t(size) * 100 / t;
  } else {
    next = int64_t(size) * 10;
  }
  // Growth of at least a fifth, 1024 to 1228, keeps the caller's loop moving when the estimate is
  // lower; the cap lets it end on an exact match with the limit.
  next = std::max<int64_t>(next, int64_t(size) * 120 / 100);
  return int32_t(std::min<int64_t>(next, kNetMacMaxTestSize));
}

int NetMacSpeedRun(const std::function<int(int32_t size, uint32_t* tc, uint32_t* ts)>& step, int32_t* speed,
                   int* steps) {
  *speed = 0;
  *steps = 0;
  int32_t size = 1024, s1 = 0, s2 = 0, t1 = 0, t2 = 0;
  uint32_t t = 0;
  for (;;) {
    uint32_t tc = 0, ts = 0;
    if (const int r = step(size, &tc, &ts)) return r;
    ++*steps;
    t = NetMacPickTime(tc, ts);
    if (t >= 100 || size == kNetMacMaxTestSize) break;
    const int32_t next = NetMacNextSize(size, int32_t(t), s1, t1, s2, t2);
    s2 = s1, t2 = t1, s1 = size, t1 = int32_t(t), size = next;
  }
  // Zero can arrive here only at the size limit and would divide by zero below. Otherwise the rate
  // is rounded to the nearest 1024 bytes per second: 102400 bytes in 100 ms give 1000.
  if (t == 0) return -1;
  *speed = int32_t((int64_t(size) * 1000 / t + 512) / 1024);
  return 0;
}

namespace {

constexpr int kTimingSize = 16;

NetRPC CountdownCall(uint32_t command) {
  NetRPC call;
  call.command = command;
  call.service = TString(kNetMacCountdownService);
  return call;
}

// 'GTmg': the client's time of its last transfer in microseconds.
int Timing(ModuleData* self, uint32_t* micros) {
  RFXferTiming timing;
  NetRPC call = CountdownCall("GTmg"_fc);
  call.replyBuffer = &timing;
  call.replyCapacity = int32_t(sizeof timing);
  if (const intptr_t r = self->send("nRPC"_fc, &call, 0, 0, 0, 0, 0, 0, 0, 0, 0)) return int(r);
  if (call.replyLength != int32_t(sizeof timing)) return kClProtocol;
  timing.netimport();
  *micros = timing.micros;
  return 0;
}

struct Held {
  ModuleData* self;
  intptr_t owner;
  ~Held() { self->send("nRel"_fc, owner); }
};

intptr_t SpeedTask(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  auto* out = FromWord<int32_t*>(w[1]);
  const intptr_t owner = w[2];
  const TString text(kNetMacTextGroup, "STst"_fc);
  if (const intptr_t r = self->send("nRsv"_fc, owner, &text, 0)) return r;
  // Built only once the reservation has succeeded, so later returns release it and a refused one
  // does not.
  Held held{self, owner};
  uint32_t micros = 0;
  // This value is overwritten later; asking now ends the test before the first transfer if the
  // call fails.
  if (const int r = Timing(self, &micros)) return r;
  NetConnMacData* d = NetConnMacOf(self);
  std::vector<uint8_t> buffer;
  auto step = [&](int32_t size, uint32_t* tc, uint32_t* ts) -> int {
    buffer.assign(size_t(size), 0);
    NetRPC call = CountdownCall("TxPt"_fc);
    call.replyBuffer = buffer.data();
    call.replyCapacity = size;
    d->ticker.Reset();
    if (const intptr_t r = self->send("nRPC"_fc, &call, size, 0, 0, 0, 0, 0, 0, 0, 0)) return int(r);
    *ts = d->ticker.GetMilliseconds();
    if (call.replyLength != size) return kClProtocol;
    // Asked after the transfer because the client reports its last one; microseconds round up, so
    // 1 counts as 1 ms.
    if (const int r = Timing(self, &micros)) return r;
    *tc = uint32_t((uint64_t(micros) + 999) / 1000);
    DebugLogf(0x806, "ncmcSpeed: %d bytes, client %d ms, server %d ms", size, int32_t(*tc), int32_t(*ts));
    return 0;
  };
  int32_t speed = 0;
  int steps = 0;
  if (const int r = NetMacSpeedRun(step, &speed, &steps)) return r;
  *out = speed;
  NetConnOf(self)->speed = speed;
  return 0;
}

}  // namespace

intptr_t NcmcSpeed(ModuleData* self, int32_t* out, intptr_t owner) {
  if (!out) return kErrBadArgument;
  *out = 0;
  return Thread()->TaskCall(kNetMacTask, SpeedTask, self, out, owner);
}

intptr_t NcmcCountdown(ModuleData* self, intptr_t value, const TString* text, ModuleData* progress) {
  if (value == 0) return 0;
  if (self->send("nGFl"_fc) & kNetMacNoCountdown) return 0;
  NetConnMacData* d = NetConnMacOf(self);
  // The message with Mac line ends.
  std::u16string lines;
  if (text)
    for (size_t i = 0; i < text->Str().size(); ++i) {
      const char16_t c = text->Str()[i];
      // Dropping the CR of a CR LF pair leaves the LF to become the single CR.
      if (c == u'\r' && i + 1 < text->Str().size() && text->Str()[i + 1] == u'\n') continue;
      lines += c == u'\n' ? u'\r' : c;
    }
  KiteCountdownSpec spec;
  spec.value = uint32_t(value);
  spec.SetMessage(TString(lines));
  spec.netexport();
  ModuleData* const former = d->countdownProgress;
  // Set only for the length of the call and put back on success or failure, so an outer countdown
  // regains its own progress module.
  d->countdownProgress = progress;
  NetRPC call = CountdownCall("CnDn"_fc);
  call.subcommand = "CntD"_fc;
  call.sendBuffer = &spec;
  call.sendLength = int32_t(sizeof spec);
  // The client is silent while its countdown runs.
  call.quietMs = int32_t(std::min<int64_t>(int64_t(uint32_t(value)) * 1000, INT32_MAX));
  const intptr_t r = self->send("nRPC"_fc, &call, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  d->countdownProgress = former;
  return r;
}

namespace {
uint32_t MacNow() {
  TDate now;
  now.SetToCurrent();
  return now.ToMacDateTime();
}
}  // namespace

intptr_t NcmcDeferralSet(ModuleData* self, intptr_t value) {
  NetRPC call = CountdownCall("Defs"_fc);
  return self->send("nRPC"_fc, &call, MacNow(), hostio::SwapUint32(uint32_t(value)), 0, 0, 0, 0, 0, 0, 0);
}

intptr_t NcmcDeferralGet(ModuleData* self, uint32_t* out) {
  if (out) *out = 0;
  uint8_t reply[4] = {};
  NetRPC call = CountdownCall("Defr"_fc);
  call.replyBuffer = reply;
  call.replyCapacity = int32_t(sizeof reply);
  const intptr_t r = self->send("nRPC"_fc, &call, MacNow(), 0, 0, 0, 0, 0, 0, 0, 0);
  if (r) return r;
  if (call.replyLength != int32_t(sizeof reply)) return kClProtocol;
  uint32_t value = hostio::GetBE32(reply);
  // A value whose low four bits are 2 is reported as 0: 0x12 gives 0, 0x13 is kept.
  if ((value & 0xF) == 2) value = 0;
  if (out) *out = value;
  return 0;
}
