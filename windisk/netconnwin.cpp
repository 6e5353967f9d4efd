// '@nCW' NetConnWin: the connection to a Windows client.
#include "windisk/netconnwin.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "hostio/endian.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/netupload.h"

// Adds to a network connection what a Windows client needs: a cipher and flags chosen from the
// client record, a link speed test, and countdown and deferral calls to the client. Handlers share
// one NetConnWinData per connection. Its currentCommand decides who receives incoming notices, so
// a task sets it once its transaction exists and clears it at the end. Waiting loops pump the
// transaction until a notice handler sets done. What is not handled here is passed on with
// gNetConnWinClass->pass, and the upload handlers bound in the class build use the same data.
ClassData* gNetConnWinClass = nullptr;

int32_t NetTimingNextSize(int32_t size, int32_t t, int32_t s1, int32_t t1, int32_t s2, int32_t t2) {
  int32_t next;
  if (t > t1 && t1 > t2 && t2 >= 10) {
    // Fits size against the square of the time through the two tests before and
    // predicts the size for 100 ms; 32-bit arithmetic, each division truncating.
    const int32_t m = t1 * t1 - t2 * t2;
    // Solves size = a * t * t + b through (t1, s1) and (t2, s2), then takes t = 100. With 4000
    // bytes in 40 ms and 1000 in 20 ms, m is 1200 and the terms are 1320 - 1320 + 25000, so 25000
    // bytes. The condition above keeps m positive, so no division by zero.
    next = (s2 * t1 / m) * t1 - (s1 * t2 / m) * t2 + ((s1 - s2) * 100 / m) * 100;
  } else if (t > 10) {
    // Without two usable earlier tests, time is taken as proportional to size: 10240 bytes in 20
    // ms give 51200.
    next = int32_t(int64_t(size) * 100 / t);
  } else {
    // At 10 ms or less the time is too coarse to scale by, and may be 0, so the size simply grows
    // tenfold.
    next = int32_t(std::min<int64_t>(int64_t(size) * 10, kNetTimingMaxSize));
  }
  // Each step grows by at least a fifth, whatever the prediction, so the caller's loop reaches
  // either 100 ms or the maximum size. After 51200 bytes in 95 ms, proportion gives 53894 but the
  // floor makes it 61440, unless the maximum is lower.
  const int32_t floor = int32_t(int64_t(size) * 120 / 100);
  return std::min(std::max(next, floor), kNetTimingMaxSize);
}

int32_t NetTimingSpeed(int32_t size, int32_t t) {
  if (t <= 0) return -1;
  // Bytes per second, then rounded to the nearest 1024: 102400 bytes in 100 ms are 1024000 bytes
  // per second, so 1000.
  return int32_t((int64_t(size) * 1000 / t + 512) / 1024);
}

namespace {

using hostio::GetBE32;
using hostio::PutBE32;

intptr_t ncwnFindCC(ClassData*, ClassData** out, uint32_t platform) {
  // An answer already in *out is kept; the result is 0 whether or not the platform matched.
  if (out && !*out && platform == kNetPlatformWin) *out = gNetConnWinClass;
  return 0;
}

intptr_t ncwnSetup(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, const NetClientRec* client) {
  // The instance memory is raw until here, so the members are constructed before any other handler
  // can touch them. The slice state records this for ncwnDispose.
  new (NetConnWinOf(self)) NetConnWinData();
  SliceState(self, gNetConnWinClass) = kSliceSetUp;
  const NetClientRec none;
  if (!client) client = &none;
  TCipher cipher((client->flags & kNetClientNativeCipher) ? kNetCipherNative : kNetCipherPlain);
  const int32_t flags = client->version >= kNetConnWinNewVersion ? kNetConnWinFlagsNew : kNetConnWinFlagsOld;
  const intptr_t r = gNetConnWinClass->pass("Setu"_fc, a, b, c, &cipher);
  self->send("nSFt"_fc, flags, 0);
  return r;
}

intptr_t ncwnDispose(ModuleData* self) {
  // The destructor runs once at most: an instance never set up, or already torn down, fails this
  // test and goes straight to the superclass.
  if (SliceState(self, gNetConnWinClass) == kSliceSetUp) {
    NetConnWinOf(self)->~NetConnWinData();
    SliceState(self, gNetConnWinClass) |= kSliceTornDown;
  }
  return gNetConnWinClass->pass("Dspo"_fc);
}

intptr_t ncwnCmdClear(ModuleData* self) {
  NetConnWinOf(self)->currentCommand = 0;
  return 0;
}

// ---- Link speed ('Tmng' on "clientd", courier's timing command)

constexpr int kTimingAnswerSize = 16;

// A notice of the running timing command.
intptr_t TimingNotice(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body,
                      int32_t length) {
  NetConnWinData* d = NetConnWinOf(self);
  if (tag == "NTmg"_fc) {
    // Clearing first leaves zeros behind a short answer, and the clamp keeps a long one inside the
    // caller's buffer.
    std::memset(user, 0, kTimingAnswerSize);
    std::memcpy(user, body, size_t(std::clamp(length, 0, kTimingAnswerSize)));
    d->done = 1;
    return 0;
  }
  if (tag == 0) {
    // Only the first piece of data stamps the start, so the time the request took to reach the
    // client is not counted.
    if (d->bytesReceived == 0) d->firstDataTime = d->ticker.GetMilliseconds();
    tran->send("nTRd"_fc, 0, length);
    d->bytesReceived += length;
    if (d->bytesReceived == d->expectedBytes) d->lastDataTime = d->ticker.GetMilliseconds();
    return 0;
  }
  DebugLogf(0x803, "ncwnAvail: timing expected %Y but got %Y", "NTmg"_fc, tag);
  return 0;
}

// Reads notices until the timing command's answer came: 0 or the wait's error.
int TimingWait(ModuleData* self, ModuleData* tran) {
  NetConnWinData* d = NetConnWinOf(self);
  // A notice handled during nTWR sets done; the caller must clear it before sending its request,
  // or the previous answer would end the wait at once.
  while (!d->done)
    if (const int r = int(tran->send("nTWR"_fc))) return r;
  return 0;
}

// The client sends size bytes: the milliseconds the two sides took, averaged; or
// an error.
int TimingTransmit(ModuleData* self, ModuleData* tran, int32_t size, const uint8_t* answer, int32_t* t) {
  NetConnWinData* d = NetConnWinOf(self);
  uint8_t request[8] = {};
  hostio::PutLE32(request, uint32_t(size));
  d->done = 0;
  d->bytesReceived = 0;
  if (const int r = int(tran->send("nTSd"_fc, "NTXP"_fc, request, int32_t(sizeof request)))) return r;
  d->expectedBytes = size;
  d->ticker.Reset();
  d->firstDataTime = d->lastDataTime = 0;
  if (const int r = TimingWait(self, tran)) return r;
  const int32_t server = int32_t(d->lastDataTime - d->firstDataTime);
  // The client's count is in thousandths of a millisecond and is rounded up, so 1500 becomes 2 ms.
  // The 64-bit sum cannot wrap.
  const int32_t client = int32_t((uint64_t(hostio::GetLE32(answer)) + 999) / 1000);
  *t = (client + server) / 2;
  DebugLogf(0x806, "ncwnSpeed: %d bytes, client %d ms, server %d ms", size, client, server);
  return 0;
}

// Ends the timing command, its transaction and the reservation.
struct TimingScope {
  ModuleData* self;
  intptr_t owner;
  ModuleData* tran = nullptr;
  ~TimingScope() {
    // The transaction goes while currentCommand still names the timing task; the reservation is
    // released last, when the connection is idle again.
    if (tran) tran->send("Dspo"_fc);
    NetConnWinOf(self)->currentCommand = 0;
    self->send("nRel"_fc, owner);
  }
};

intptr_t ncwnSpeed(ModuleData* self, int32_t* out, intptr_t owner) {
  if (out) *out = 0;
  NetConnWinData* d = NetConnWinOf(self);
  const TString text = LoadKString(kNetConnTextGroup, "STst"_fc);
  // The scope is made only after this succeeds, so a refused reservation is never released. Later
  // returns all clean up through it.
  if (const intptr_t r = self->send("nRsv"_fc, owner, &text, 0)) return r;
  TimingScope scope{self, owner};
  uint8_t answer[kTimingAnswerSize] = {};
  NetTranSpec spec;
  spec.command = kNetTaskTiming;
  spec.target = self;
  spec.user = answer;
  spec.service = TString(u"clientd");
  if (const intptr_t r = self->send("nCmd"_fc, &spec, &scope.tran)) return r;
  d->currentCommand = kNetTaskTiming;
  d->ticker.Reset();
  d->done = 0;
  if (const int r = int(scope.tran->send("nTSd"_fc, "NGTg"_fc, nullptr, 0))) return r;
  if (const int r = TimingWait(self, scope.tran)) return r;
  int32_t size = 1024, s1 = 0, s2 = 0, t1 = 0, t2 = 0, t = 0;
  for (;;) {
    if (const int r = TimingTransmit(self, scope.tran, size, answer, &t)) return r;
    // A test of 100 ms or more is long enough to judge by; on a faster link the largest size has
    // to do.
    if (t >= 100 || size == kNetTimingMaxSize) break;
    const int32_t next = NetTimingNextSize(size, t, s1, t1, s2, t2);
    // The order matters: the older pair takes the previous values before those are overwritten by
    // the current test.
    s2 = s1, t2 = t1, s1 = size, t1 = t, size = next;
  }
  const int32_t speed = NetTimingSpeed(size, t);
  // Reached when even the largest test measured 0 ms; *out stays 0 and the stored speed is
  // unchanged.
  if (speed < 0) return -1;
  if (out) *out = speed;
  NetConnOf(self)->speed = speed;
  return 0;
}

// ---- The countdown service's one-shot calls

constexpr int kCountdownLimit = 20;

// The current time as seconds since 1 January 1904.
uint32_t MacNow() {
  TDate now;
  now.SetToCurrent();
  return now.ToMacDateTime();
}

NetRPC CountdownCall(uint32_t command) {
  NetRPC call;
  call.command = command;
  call.service = TString(kNetCountdownService);
  call.limit = kCountdownLimit;
  return call;
}

// Sends the client a fixed-size block: seconds big-endian in bytes 0 to 3, text length in byte 4,
// text from byte 5. For 300 seconds and "Hi" it begins 00 00 01 2C 02 48 69. Zero seconds, or a
// connection flagged for no countdown, counts as success with nothing sent.
intptr_t ncwnCountdown(ModuleData* self, intptr_t seconds, const TString* message, ModuleData* progress) {
  NetConnWinData* d = NetConnWinOf(self);
  ModuleData* const former = d->countdownProgress;
  if (seconds == 0) return 0;
  if (self->send("nGFl"_fc) & kNetFlagNoCountdown) return 0;
  uint8_t spec[kNetCountdownSpecSize] = {};
  PutBE32(spec, uint32_t(seconds));
  int n = 0;
  if (message)
    for (char16_t c : message->Str()) {
      // Longer messages are cut here; characters from 0x100 up do not fit a byte and become
      // question marks.
      if (n == kNetCountdownTextMax) break;
      spec[5 + n++] = c < 0x100 ? uint8_t(c) : uint8_t('?');
    }
  spec[4] = uint8_t(n);
  // Set only for the duration of the call, so that ncwnSoccTimer can poll it; the former value is
  // put back afterwards, on failure too.
  d->countdownProgress = progress;
  NetRPC call = CountdownCall("CnDn"_fc);
  call.subcommand = "CntD"_fc;
  call.sendBuffer = spec;
  call.sendLength = int32_t(sizeof spec);
  // 300 seconds allow 300000 ms of silence; counts beyond 2147483 seconds are held at INT32_MAX.
  call.quietMs = int32_t(std::min<int64_t>(int64_t(uint32_t(seconds)) * 1000, INT32_MAX));  // the client waits meanwhile
  const intptr_t r = self->send("nRPC"_fc, &call, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  d->countdownProgress = former;
  return r;
}

intptr_t ncwnDeferralSet(ModuleData* self, intptr_t value) {
  NetRPC call = CountdownCall("Defs"_fc);
  return self->send("nRPC"_fc, &call, MacNow(), hostio::SwapUint32(uint32_t(value)), 0, 0, 0, 0, 0, 0, 0);
}

intptr_t ncwnDeferralGet(ModuleData* self, uint32_t* out) {
  if (out) *out = 0;
  uint8_t reply[4] = {};
  NetRPC call = CountdownCall("Defr"_fc);
  call.replyBuffer = reply;
  call.replyCapacity = int32_t(sizeof reply);
  const intptr_t r = self->send("nRPC"_fc, &call, MacNow(), 0, 0, 0, 0, 0, 0, 0, 0);
  // The reply is big-endian. After a failed call *out keeps the 0 set at the top.
  if (r == 0 && out) *out = GetBE32(reply);
  return r;
}

// Routes a notice by the running task. With none running the superclass handles it; during an
// upload it is ignored, and for an unknown task it is logged and dropped, both with 0.
intptr_t ncwnAvail(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body, int32_t length) {
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  if (cmd == 0) return gNetConnWinClass->pass("nTAv"_fc, tran, user, tag, body, length);
  if (cmd == kNetTaskUpload) return 0;
  if (cmd == kNetTaskLoad || cmd == kNetTaskUpdate) return NcwnUploadAvail(self, user, tag, body, length);
  if (cmd == kNetTaskTiming) return TimingNotice(self, tran, user, tag, body, length);
  DebugLogf(0x803, "ncwnAvail: no handler of task %Y for %Y", cmd, tag);
  return 0;
}

// The end of a transaction of the connection's own.
intptr_t ncwnResult(ModuleData* self, intptr_t) {
  // The same flag as a timing answer sets, so TimingWait also stops when the transaction ends.
  NetConnWinOf(self)->done = 1;
  return 0;
}

intptr_t ncwnGetRef(ModuleData* self) { return NetConnWinOf(self)->reference; }

intptr_t ncwnSetRef(ModuleData* self, ModuleData* owner, intptr_t reference) {
  NetConnWinData* d = NetConnWinOf(self);
  d->owner = owner;
  d->reference = reference;
  // Owner and reference must be stored first, as both handlers use them. Once a cipher state has
  // been saved, a new owner is given that state instead of having its own loaded over it.
  return self->send(d->cipherSaved ? "nSvC"_fc : "nLdC"_fc);
}

intptr_t ncwnLoadCrypto(ModuleData* self) {
  NetConnWinData* d = NetConnWinOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  if (state && d->owner) d->owner->send("nrLC"_fc, d->reference, state);
  return gNetConnWinClass->pass("nLdC"_fc);
}

intptr_t ncwnSaveCrypto(ModuleData* self) {
  NetConnWinData* d = NetConnWinOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  // Set even without a cipher state or an owner, so a later ncwnSetRef saves rather than loads.
  d->cipherSaved = 1;
  if (state && d->owner) d->owner->send("nrSC"_fc, d->reference, state);
  return 0;
}

intptr_t ncwnDispatch(ModuleData*) { return gNetConnWinClass->pass("nDsp"_fc); }

intptr_t ncwnCrypto(ModuleData* self, intptr_t on) {
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  // While a program upload or service load runs, a request to switch encryption off is swallowed
  // as success; switching it on still goes through.
  if (on == 0 && (cmd == kNetTaskUpload || cmd == kNetTaskLoad)) return 0;
  return gNetConnWinClass->pass("nCry"_fc, on);
}

intptr_t ncwnSoccTimer(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  ModuleData* progress = NetConnWinOf(self)->countdownProgress;
  if (progress) {
    if (const intptr_t code = progress->send("PgPl"_fc, 0)) {
      DebugLogf(0x805, "ncwnSoccTimer: countdown terminated by progress, %E", code);
      // A non-zero answer from the progress object aborts the connection with that code, and the
      // superclass's timer is skipped for this tick.
      return self->send("nAbt"_fc, code);
    }
  }
  return gNetConnWinClass->pass("ncTm"_fc, a, b, c);
}

void NetConnWinClassBuild(ClassData* cls) {
  // Defined on the class, not on instances, because it is asked before a connection object exists.
  ModDefineClass(cls, "nFCc"_fc, Hnd<ncwnFindCC>);
  ModDefine(cls, "Setu"_fc, Hnd<ncwnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<ncwnDispose>);
  ModDefine(cls, "nwdc"_fc, Hnd<ncwnCmdClear>);
  ModDefine(cls, "nTAv"_fc, Hnd<ncwnAvail>);
  ModDefine(cls, "nTRt"_fc, Hnd<ncwnResult>);
  ModDefine(cls, "nSSv"_fc, Hnd<NcwnSetService>);
  ModDefine(cls, "nwpd"_fc, Hnd<NcwnProgramUpload>);
  ModDefine(cls, "nwld"_fc, Hnd<NcwnServiceLoad>);
  ModDefine(cls, "nUpR"_fc, Hnd<NcwnUpdate>);
  ModDefine(cls, "nGtR"_fc, Hnd<ncwnGetRef>);
  ModDefine(cls, "nStR"_fc, Hnd<ncwnSetRef>);
  ModDefine(cls, "nDsp"_fc, Hnd<ncwnDispatch>);
  ModDefine(cls, "ncTm"_fc, Hnd<ncwnSoccTimer>);
  ModDefine(cls, "nCry"_fc, Hnd<ncwnCrypto>);
  ModDefine(cls, "nLdC"_fc, Hnd<ncwnLoadCrypto>);
  ModDefine(cls, "nSvC"_fc, Hnd<ncwnSaveCrypto>);
  ModDefine(cls, "nSpd"_fc, Hnd<ncwnSpeed>);
  ModDefine(cls, "nCdw"_fc, Hnd<ncwnCountdown>);
  ModDefine(cls, "nDfS"_fc, Hnd<ncwnDeferralSet>);
  ModDefine(cls, "nDfG"_fc, Hnd<ncwnDeferralGet>);
  cls->send("poAd"_fc, ToWord(gNetConnClass));
}

void NetConnWinBootProc(ModuleData* boot, ClassData* parent) {
  // Reserves room for NetConnWinData in each instance and fills gNetConnWinClass, on which every
  // pass call here depends.
  ModBootClass(boot, parent, kNetConnWinSig, 0, sizeof(NetConnWinData), NetConnWinClassBuild, &gNetConnWinClass);
}

ModuleData* gNetConnWinBoot = MakeBoot("@nCT"_fc, NetConnWinBootProc);

}  // namespace
