// '@nTR', a transaction on a client service: one command on one link, its frames
// written and read on the caller's thread.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "hostio/endian.h"
#include "network/netlinks.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/runlog.h"

namespace {

// A log line of the client program: level word, then zero-ended text.
constexpr uint32_t kNetLogTag = "_lg_"_fc;
constexpr int kNetRunLogLevel = 2;  // client lines up to this level reach the run log
// A frame whose body is at most this long goes out in one write with its header
// (one TLS record, one segment): the client reads it in one piece.
constexpr uint32_t kJoinedBody = 65536;


ClassData* gNetTranClass = nullptr;

// The slice. Used by one thread at a time, the one that drives the transaction.
struct NetTranData {
  NetLinks* links = nullptr;
  NetLink* link = nullptr;  // 0 once given back
  ModuleData* conn = nullptr;  // the connection, ticked while a call waits
  ModuleData* target = nullptr;
  void* user = nullptr;
  uint32_t command = 0;
  int32_t done = 0;
  int32_t result = 0;
  int32_t stopSent = 0;
  int32_t stopCode = 0;
  int32_t broken = 0;       // the link failed: no frame may follow
  uint32_t streamLeft = 0;  // stream data announced and not read yet
  int waitMs = 0;           // the wait limit, read once when the transaction opens
  // What the client sent while a send of ours waited, read before the link's
  // own bytes (from inboxAt on): its answers never pile up in the link while
  // both sides write.
  std::string inbox;
  size_t inboxAt = 0;
  std::string outFrame;  // a frame's header and body joined for one write
  uint8_t body[kNetMaxMessage];
};

NetTranData* TranOf(ModuleData* self) { return SliceOf<NetTranData>(self, gNetTranClass); }

// A link error ends the transaction: the link is dropped.
int Fail(NetTranData* d, int code) {
  d->broken = 1;
  if (!d->done) {
    d->done = 1;
    d->result = code;
  }
  return code;
}

void GiveBack(NetTranData* d) {
  if (!d->link) return;
  NetLinkGive(d->links, d->link, d->broken != 0 || !d->done);
  d->link = nullptr;
}

// Keeps bytes the client sent for the reads to come.
void TakeIn(void* context, const uint8_t* bytes, size_t count) {
  NetTranData* d = static_cast<NetTranData*>(context);
  if (d->inboxAt == d->inbox.size()) {
    d->inbox.clear();
    d->inboxAt = 0;
  } else if (d->inboxAt > d->inbox.size() / 2) {
    d->inbox.erase(0, d->inboxAt);
    d->inboxAt = 0;
  }
  d->inbox.append(reinterpret_cast<const char*>(bytes), count);
}

// Exactly size bytes from the client: those kept first, then the link's. 0 or a
// link error (the transaction fails).
int Recv(NetTranData* d, void* bytes, size_t size) {
  auto* p = static_cast<uint8_t*>(bytes);
  const size_t kept = std::min(size, d->inbox.size() - d->inboxAt);
  if (kept) {
    std::memcpy(p, d->inbox.data() + d->inboxAt, kept);
    d->inboxAt += kept;
    if (d->inboxAt == d->inbox.size()) {
      d->inbox.clear();
      d->inboxAt = 0;
    }
  }
  if (kept == size) return 0;
  if (const int r = ClRecvAll(d->link->link, p + kept, size - kept, d->waitMs)) return Fail(d, r);
  return 0;
}

// A frame to the client; while it cannot go out, what the client sends is kept.
int Send(NetTranData* d, uint32_t kind, uint32_t selector, const void* body, uint32_t length) {
  if (d->broken || !d->link) return kClLinkLost;
  uint8_t header[kNetFrameHeader];
  NetFramePut(header, kind, selector, length);
  if (length > 0 && length <= kJoinedBody) {
    d->outFrame.assign(reinterpret_cast<const char*>(header), sizeof header);
    d->outFrame.append(static_cast<const char*>(body), length);
    const int r = ClSendTaking(d->link->link, d->outFrame.data(), d->outFrame.size(), d->waitMs, TakeIn, d);
    return r ? Fail(d, r) : 0;
  }
  if (const int r = ClSendTaking(d->link->link, header, sizeof header, d->waitMs, TakeIn, d)) return Fail(d, r);
  if (length)
    if (const int r = ClSendTaking(d->link->link, body, length, d->waitMs, TakeIn, d)) return Fail(d, r);
  return 0;
}

// Reads and drops what is left of announced stream data.
int Drain(NetTranData* d) {
  while (d->streamLeft > 0) {
    const uint32_t n = std::min<uint32_t>(d->streamLeft, sizeof d->body);
    if (const int r = Recv(d, d->body, n)) return r;
    d->streamLeft -= n;
  }
  return 0;
}

intptr_t tranSendMessage(ModuleData* self, uint32_t tag, const void* body, int32_t length) {
  NetTranData* d = TranOf(self);
  if (length < 0 || length > kNetMaxMessage || (length > 0 && !body)) return kErrBadArgument;
  if (d->done) return d->result ? d->result : kClLinkLost;
  return Send(d, kNetFrameMessage, tag, body, uint32_t(length));
}

intptr_t tranSendStream(ModuleData* self, const void* bytes, int32_t length) {
  NetTranData* d = TranOf(self);
  if (length < 0 || (length > 0 && !bytes)) return kErrBadArgument;
  if (d->done) return d->result ? d->result : kClLinkLost;
  return Send(d, kNetFrameStream, 0, bytes, uint32_t(length));
}

// The next frame's header, after what is left of earlier stream data: 0, or a
// link error. An end (exit record, whose code goes through the connection's
// 'nMDE', or the acknowledgement of the abort this transaction sent, whose
// result is the stop's code) marks the command done; an acknowledgement of no
// abort of ours is passed over.
struct Frame {
  uint32_t kind = 0, tag = 0, count = 0;
};
int NextFrame(NetTranData* d, Frame* f) {
  if (const int r = Drain(d)) return r;
  for (;;) {
    uint8_t h[kNetFrameHeader];
    if (const int r = Recv(d, h, sizeof h)) return r;
    f->kind = hostio::GetLE32(h);
    f->tag = hostio::GetLE32(h + 8);
    f->count = hostio::GetLE32(h + 12);
    switch (f->kind) {
      case kNetFrameMessage:
        return f->count > sizeof d->body ? Fail(d, kClProtocol) : 0;
      case kNetFrameStream:
        return 0;
      case kNetFrameAbortAck:
        if (f->count) return Fail(d, kClProtocol);
        if (!d->stopSent) {
          DebugLogf(0x803, "nTWR: an abort acknowledgement without an abort");
          continue;
        }
        d->done = 1;
        d->result = d->stopCode;
        return 0;
      case kNetFrameExit: {
        if (f->count) return Fail(d, kClProtocol);
        d->done = 1;
        // The client's own code, read as its platform's class reads it.
        const int32_t code = int32_t(hostio::GetLE32(h + 4));
        d->result = code && d->conn ? int32_t(d->conn->send("nMDE"_fc, code)) : code;
        return 0;
      }
      default:
        DebugLogf(0x803, "nTWR: a frame of kind %d from the client", int(f->kind));
        return Fail(d, kClProtocol);
    }
  }
}

// courier's own log line (level word, text): logged here, no notice.
// A line of level 2 or below (a refusal or a fault of the client) also goes to
// the run log of the calling task.
// A line neither log takes is dropped before its text is made.
void LogClientLine(const uint8_t* body, uint32_t count) {
  if (count <= 4) return;
  const bool runLog = (body[0] | body[1] << 8) <= kNetRunLogLevel;
  const bool debugLog = DebugLogTest(0x807) != 0;
  if (!runLog && !debugLog) return;
  const char* text = reinterpret_cast<const char*>(body) + 4;
  const TString line = TString::FromUtf8(std::string(text, strnlen(text, count - 4)));
  if (debugLog) DebugLogf(0x807, "client: %s", &line);
  if (runLog) {
    static const TString format(u"client: %s");
    Logf(&format, &line);
  }
}

// One frame from the client, delivered to the target.
intptr_t tranWaitReply(ModuleData* self) {
  NetTranData* d = TranOf(self);
  if (d->broken || !d->link) return d->result ? d->result : kClLinkLost;
  if (d->done) return 0;
  Frame f;
  if (const int r = NextFrame(d, &f)) return r;
  if (f.kind == kNetFrameMessage) {
    if (f.count)
      if (const int r = Recv(d, d->body, f.count)) return r;
    if (f.tag == kNetLogTag) {
      LogClientLine(d->body, f.count);
      return 0;
    }
    if (d->target) d->target->send("nTAv"_fc, self, d->user, f.tag, d->body, int32_t(f.count));
    return 0;
  }
  if (f.kind == kNetFrameStream) {
    d->streamLeft = f.count;
    if (d->target) d->target->send("nTAv"_fc, self, d->user, 0, nullptr, int32_t(f.count));
    return Drain(d);
  }
  if (d->target) d->target->send("nTRt"_fc, d->result);
  return 0;
}

intptr_t tranRead(ModuleData* self, void* buffer, int32_t length) {
  NetTranData* d = TranOf(self);
  if (length < 0 || uint32_t(length) > d->streamLeft) return kErrBadArgument;
  if (d->broken || !d->link) return kClLinkLost;
  if (!buffer) {
    const uint32_t keep = d->streamLeft - uint32_t(length);
    d->streamLeft = uint32_t(length);
    const int r = Drain(d);
    d->streamLeft = keep;
    return r;
  }
  if (length)
    if (const int r = Recv(d, buffer, size_t(length))) return r;
  d->streamLeft -= uint32_t(length);
  return 0;
}

intptr_t tranStop(ModuleData* self, int32_t code) {
  NetTranData* d = TranOf(self);
  if (d->done || d->stopSent) return 0;
  d->stopSent = 1;
  d->stopCode = code;
  return Send(d, kNetFrameAbort, 0, nullptr, 0);
}

intptr_t tranWaitDone(ModuleData* self) {
  NetTranData* d = TranOf(self);
  while (!d->done)
    if (const intptr_t r = tranWaitReply(self)) return r;
  return d->result;
}

intptr_t tranFlush(ModuleData*) { return 0; }

intptr_t tranDispose(ModuleData* self) {
  if (SliceState(self, gNetTranClass) == kSliceSetUp) {
    NetTranData* d = TranOf(self);
    // A command left running is stopped so that the link serves the next one.
    if (!d->done && !d->broken) {
      d->target = nullptr;
      tranStop(self, 0);
      tranWaitDone(self);
    }
    GiveBack(d);
    d->~NetTranData();
    SliceState(self, gNetTranClass) |= kSliceTornDown;
  }
  return gNetTranClass->pass("Dspo"_fc);
}

void NetTranClassBuild(ClassData* cls) {
  ModDefine(cls, "Dspo"_fc, Hnd<tranDispose>);
  ModDefine(cls, "nTSd"_fc, Hnd<tranSendMessage>);
  ModDefine(cls, "nTSm"_fc, Hnd<tranSendStream>);
  ModDefine(cls, "nTWR"_fc, Hnd<tranWaitReply>);
  ModDefine(cls, "nTRd"_fc, Hnd<tranRead>);
  ModDefine(cls, "nTSp"_fc, Hnd<tranStop>);
  ModDefine(cls, "nTWD"_fc, Hnd<tranWaitDone>);
  ModDefine(cls, "nFsh"_fc, Hnd<tranFlush>);
}

void NetTranBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nTR"_fc, 0, sizeof(NetTranData), NetTranClassBuild, &gNetTranClass);
}

ModuleData* gNetTranBoot = MakeBoot("@roo"_fc, NetTranBootProc);

// The service's name as the open record carries it: ASCII, else "".
std::string Ascii(const TString& s) {
  std::string out;
  for (char16_t c : s.Str()) {
    if (c < 0x20 || c > 0x7E) return std::string();
    out += char(c);
  }
  return out;
}

// While a call's reply is awaited its connection hears 'ncTm' every tick; an
// 'nAbt' since the call began stops the command with that code. 0 once a frame
// can be read; kClTimedOut after the wait limit and quietMs of silence; a link error.
int TickUntilReadable(ModuleData* tran, uint64_t aborts, int32_t quietMs) {
  NetTranData* d = TranOf(tran);
  if (!d->conn || !d->link || d->inboxAt < d->inbox.size()) return 0;
  const int64_t limit = int64_t(d->waitMs) + std::max(quietMs, 0);
  for (int64_t waited = 0;; waited += kNetTickMs) {
    const int r = ClWaitReadable(d->link->link, kNetTickMs);
    if (r > 0) return 0;
    if (r < 0) return Fail(d, r);
    if (waited >= limit) return Fail(d, kClTimedOut);
    d->conn->send("ncTm"_fc, 0, 0, 0);
    if (!d->stopSent && NetAbortCount(d->conn) != aborts)
      if (const int s = int(tranStop(tran, NetConnOf(d->conn)->abortCode))) return s;
  }
}

}  // namespace

int NetServiceOpen(NetLinks* links, uint32_t command, const TString& service, NetLink** out, ClStatus* status) {
  *out = nullptr;
  const std::string name = Ascii(service);
  if (name.empty()) return kClNoService;
  NetLink* link = nullptr;
  if (const int r = NetLinkTake(links, &link)) return r;
  if (const int r = ClOpen(link->link, name.c_str(), command, status, NetWaitLimit())) {
    // A service the client lacks leaves the link as it was.
    NetLinkGive(links, link, r != kClNoService);
    return r;
  }
  *out = link;
  return 0;
}

int NetTranOpen(ModuleData* conn, NetLinks* links, const NetTranSpec* spec, const void* args, int argLength,
                ModuleData** out) {
  *out = nullptr;
  if (argLength < 0 || argLength > kNetCommandBody) return kErrBadArgument;
  NetLink* link = nullptr;
  ClStatus status;
  const int waitMs = NetWaitLimit();
  if (const int r = NetServiceOpen(links, spec->command, spec->service, &link, &status)) return r;
  if (const int r = NetFrameSend(link->link, kNetFrameCommand, spec->command, args, uint32_t(argLength), waitMs)) {
    NetLinkGive(links, link, true);
    return r;
  }
  auto* tran = FromWord<ModuleData*>(gNetTranClass->send("NwMU"_fc));
  if (!tran) {
    NetLinkGive(links, link, true);
    return kErrNoMemory;
  }
  NetTranData* d = new (TranOf(tran)) NetTranData();
  SliceState(tran, gNetTranClass) = kSliceSetUp;
  d->links = links;
  d->link = link;
  d->conn = conn;
  d->target = spec->target;
  d->user = spec->user;
  d->command = spec->command;
  d->waitMs = waitMs;
  *out = tran;
  return 0;
}

int NetTranCollect(ModuleData* tran, NetRPC* call) {
  NetTranData* d = TranOf(tran);
  d->target = nullptr;
  call->replyLength = 0;
  bool overflow = false;
  auto* into = static_cast<uint8_t*>(call->replyBuffer);
  auto keep = [&](const void* bytes, uint32_t n) {
    const uint32_t room = uint32_t(std::max(call->replyCapacity - call->replyLength, 0));
    const uint32_t take = into ? std::min(room, n) : 0;
    if (take) std::memcpy(into + call->replyLength, bytes, take);
    call->replyLength += int32_t(take);
    overflow |= take < n;
  };
  const uint64_t aborts = d->conn ? NetAbortCount(d->conn) : 0;
  while (!d->done) {
    if (const int r = TickUntilReadable(tran, aborts, call->quietMs)) return r;
    Frame f;
    if (const int r = NextFrame(d, &f)) return r;
    if (d->done) break;
    if (f.kind == kNetFrameMessage && f.tag == kNetLogTag) {
      // courier's log line is no part of the reply.
      if (f.count)
        if (const int r = Recv(d, d->body, f.count)) return r;
      LogClientLine(d->body, f.count);
      continue;
    }
    for (uint32_t left = f.count; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, sizeof d->body);
      if (const int r = Recv(d, d->body, n)) return r;
      keep(d->body, n);
      left -= n;
    }
  }
  if (d->result) return d->result;
  return overflow ? kErrBadArgument : 0;
}
