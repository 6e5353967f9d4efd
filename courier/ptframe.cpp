// courier's frame layer: start record, idle loop, waits inside a command,
// reads and writes of frames, log lines (PIPE.md).
#include "courier/pt.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "courier/ptdispatch.h"

namespace {

constexpr uint32_t kSelLog = "_lg_"_fc;
constexpr uint32_t kSelAck = "_ak_"_fc;
constexpr uint32_t kSelDebug = "_db_"_fc;
constexpr uint32_t kSelLevel = "_ll_"_fc;
constexpr int kScratch = 512;
constexpr int kLogHead = 4;  // level word before a log text
constexpr size_t kDirectRead = 8192;  // reads this long skip the read-ahead
constexpr size_t kHoldMax = 32768;    // the main thread's debug lines held at most
constexpr int kDebugLevel = 7;        // lines of this level and above are held

// The frame layer's state: one set a process. Everything but the members
// marked otherwise belongs to the main thread.
struct Frame {
  int in = -1;
  int abortFd = -1;
  uint32_t params[2] = {0, 0};
  bool pending = false;     // a message read by a wait, not yet taken by PtWait
  uint32_t remaining = 0;   // unread bytes of the current stream-data frame
  PtHeader message{};       // header of the last message read
  uint8_t messageBody[kPtMaxMessage];
  uint8_t commandBody[kPtCommandBody];
  uint8_t scratch[kScratch];
  bool inCommand = false;
  // What was read from the pipe ahead of the frame layer's reads: many small
  // frames come in one read.
  uint8_t inBuf[65536];
  size_t inAt = 0, inLen = 0;
  // Aborts answered through the abort event whose frames are still to come: the
  // daemon sets the event and passes the frame on for every abort, and each
  // abort is answered once.
  int32_t abortFramesOwed = 0;
  PtCounts counts;
};

Frame g;
std::mutex gWriteLock;                 // guards every write of a frame to gOut
int gOut = -1;                         // guarded by gWriteLock
// The main thread's debug lines not written yet, whole frames in order: they go
// out with the next frame written or before a read that would wait.
std::string gHeld;                     // guarded by gWriteLock
std::atomic<int> gLogLevel{kPtDefaultLogLevel};
std::atomic<uint32_t> gCommand{0};     // the current command's selector
std::atomic<std::thread::id> gMainThread;  // the thread that reads the pipe

struct Chars {
  char text[5];
};

// A selector as its four characters, first character first.
Chars FourChars(uint32_t s) {
  Chars c;
  for (int i = 0; i < 4; ++i) c.text[i] = char(s >> (24 - 8 * i));
  c.text[4] = 0;
  return c;
}

uint32_t GetLE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// ---- Raw reads and writes -----------------------------------------------------

// Writes the held frames now; a failed write ends the process.
void WriteHeld() {
  std::lock_guard<std::mutex> lock(gWriteLock);
  struct Drop {
    ~Drop() { gHeld.clear(); }
  } drop;
  for (size_t done = 0; done < gHeld.size();) {
    const ssize_t w = write(gOut, gHeld.data() + done, gHeld.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ServiceStop();
    done += size_t(w);
  }
}

bool Holding() {
  std::lock_guard<std::mutex> lock(gWriteLock);
  return !gHeld.empty();
}

// Reads n bytes, first those read ahead; a failed read or a closed pipe ends
// the process.
void ReadAll(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    if (g.inAt < g.inLen) {
      const size_t k = std::min(n, g.inLen - g.inAt);
      std::memcpy(p, g.inBuf + g.inAt, k);
      g.inAt += k;
      p += k;
      n -= k;
      continue;
    }
    // Nothing read ahead: a long read (file data) goes straight to the caller,
    // a short one takes what the pipe holds. Held lines go out before a read
    // that would wait.
    const bool direct = n >= kDirectRead;
    void* into = direct ? static_cast<void*>(p) : g.inBuf;
    const size_t room = direct ? n : sizeof g.inBuf;
    ssize_t r = -1;
    if (Holding()) {
      r = recv(g.in, into, room, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) WriteHeld();
    }
    if (r < 0) r = read(g.in, into, room);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw ServiceStop();
    if (direct) {
      p += r;
      n -= size_t(r);
    } else {
      g.inAt = 0;
      g.inLen = size_t(r);
    }
  }
}

// Reads and drops n bytes through the scratch area.
void Skip(uint64_t n) {
  while (n > 0) {
    const size_t piece = size_t(std::min<uint64_t>(n, kScratch));
    ReadAll(g.scratch, piece);
    n -= piece;
  }
}

PtHeader ReadHeader() {
  uint8_t b[16];
  ReadAll(b, sizeof b);
  return PtHeader{GetLE(b), int32_t(GetLE(b + 4)), GetLE(b + 8), GetLE(b + 12)};
}

// Writes the held frames, then header and body as one frame, in one go under
// the write lock; hold keeps the frame with the held ones instead while they fit.
// A failed write ends the process (the held frames are dropped).
void WriteFrame(uint32_t kind, int32_t result, uint32_t selector, const void* body, uint32_t count,
                bool hold = false) {
  uint8_t head[16];
  PutLE(head, kind);
  PutLE(head + 4, uint32_t(result));
  PutLE(head + 8, selector);
  PutLE(head + 12, count);
  std::lock_guard<std::mutex> lock(gWriteLock);
  if (hold && gHeld.size() + sizeof head + count <= kHoldMax) {
    gHeld.append(reinterpret_cast<const char*>(head), sizeof head);
    gHeld.append(static_cast<const char*>(body), count);
    return;
  }
  iovec v[3] = {{gHeld.data(), gHeld.size()}, {head, sizeof head}, {const_cast<void*>(body), count}};
  iovec* at = gHeld.empty() ? v + 1 : v;
  int parts = int(v + (count ? 3 : 2) - at);
  struct Drop {
    ~Drop() { gHeld.clear(); }
  } drop;
  while (parts > 0) {
    const ssize_t w = writev(gOut, at, parts);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ServiceStop();
    size_t done = size_t(w);
    while (parts > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --parts;
    }
    if (parts > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
}

// The end of a command by the frame layer: an exit record or an abort
// acknowledgement was written.
void Ended() {
  if (g.inCommand) ++g.counts.ended;
  g.inCommand = false;
}

void WriteAbortAck() {
  WriteFrame(kPtAbortAck, 0, 0, nullptr, 0);
}

// Takes the abort event when it is set: true when it was.
bool TakeAbortEvent() {
  if (g.abortFd < 0) return false;
  pollfd p{g.abortFd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return false;
  uint64_t value;
  if (read(g.abortFd, &value, sizeof value) < 0) {
    // Another reader took the count first: the abort stands all the same.
  }
  return true;
}

// An abort frame read: true when it is answered now, false when its event was
// answered already. Its event, set before the frame came, is taken with it.
bool AbortFrameRead() {
  if (g.abortFramesOwed > 0) {
    --g.abortFramesOwed;
    return false;
  }
  TakeAbortEvent();
  WriteAbortAck();
  return true;
}

// Sends one '_lg_' frame of text (the text fits: at most 1019 bytes); hold
// keeps it for the next write.
void SendLogFrame(int level, const std::string& text, bool hold = false) {
  uint8_t body[kPtMaxMessage];
  PutLE(body, uint32_t(level & 0xFFFF));
  std::memcpy(body + kLogHead, text.c_str(), text.size() + 1);
  WriteFrame(kPtMessage, 0, kSelLog, body, uint32_t(text.size() + kLogHead + 1), hold);
}

// The protocol error of a body over its limit: one level-3 line, then 523.
// message 0: the command's own body.
[[noreturn]] void Oversize(const char* where, uint32_t message, int64_t count, int maximum) {
  const Chars command = FourChars(gCommand.load());
  if (message)
    PtLog(3, "%s: cmd %s/msg %s: byte count %lld exceeds maximum of %d", where, command.text,
          FourChars(message).text, static_cast<long long>(count), maximum);
  else
    PtLog(3, "%s: cmd %s: byte count %lld exceeds maximum of %d", where, command.text,
          static_cast<long long>(count), maximum);
  PtExit(kPtProtocol);
}

std::string Format(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), format, args);
  s.resize(size_t(n));
  return s;
}

// The log line of a text already formatted: on the main thread a text too long
// ends the command; on any other, or from the services (which may log inside a
// destructor, where nothing may be thrown), it is cut to fit.
int LogText(int level, std::string text, bool fromServices = false) {
  const int current = gLogLevel.load();
  if (level > current) return current;
  const int64_t count = int64_t(text.size()) + kLogHead + 1;
  const bool main = std::this_thread::get_id() == gMainThread.load();
  const bool hold = main && level >= kDebugLevel;
  if (fromServices || !main) {
    if (count > kPtMaxMessage) text.resize(kPtMaxMessage - kLogHead - 1);
    try {
      SendLogFrame(level, text, hold);
    } catch (const ServiceStop&) {
      // The main thread meets the broken pipe at its next read or write.
    }
    return current;
  }
  if (count > kPtMaxMessage) Oversize("PtSend", kSelLog, count, kPtMaxMessage);
  SendLogFrame(level, text, hold);
  return current;
}

void ReadParams(uint32_t count) {
  uint8_t b[8] = {};
  const uint32_t n = std::min<uint32_t>(count, 8);
  g.params[0] = g.params[1] = 0;
  ReadAll(b, n);
  g.params[0] = GetLE(b);
  g.params[1] = GetLE(b + 4);
  Skip(count - n);
}

// Breaks into a debugger when one is attached.
void DebugBreak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) {
      if (std::atoi(line.c_str() + 10) != 0) std::raise(SIGTRAP);
      return;
    }
}

// One frame of the idle loop.
void PtServe() {
  g.pending = false;
  g.remaining = 0;
  const PtHeader h = ReadHeader();
  switch (h.kind) {
    case kPtParams:
      ReadParams(h.count);
      return;
    case kPtCommand: {
      std::memset(g.commandBody, 0, sizeof g.commandBody);
      const uint32_t n = std::min<uint32_t>(h.count, kPtCommandBody);
      ReadAll(g.commandBody, n);
      gCommand = h.selector;
      g.inCommand = true;
      ++g.counts.started;
      if (h.count > uint32_t(kPtCommandBody)) {
        Skip(h.count - n);
        Oversize("PtServe", 0, h.count, kPtCommandBody);
      }
      if (h.selector == kSelDebug) {
        DebugBreak();
        PtExit(0);
      }
      if (h.selector == kSelLevel) {
        gLogLevel = g.commandBody[0];
        PtExit(0);
      }
      PtDispatch(h.selector, g.commandBody);
      PtExit(kPtProtocol);
    }
    case kPtAbort:
      AbortFrameRead();
      return;
    case kPtStop:
      throw ServiceStop();
    default:
      Skip(h.count);
      return;
  }
}

}  // namespace

// ---- Calls for command handlers -----------------------------------------------

void PtSend(uint32_t selector, const void* bytes, int32_t count) {
  if (count < 0 || count > kPtMaxMessage) Oversize("PtSend", selector, count, kPtMaxMessage);
  WriteFrame(kPtMessage, 0, selector, bytes, uint32_t(count));
  if (selector != kSelLog) PtLog(7, "PtSend: sent msg %s", FourChars(selector).text);
}

void PtSendData(const void* bytes, int32_t count) {
  WriteFrame(kPtStreamData, 0, 0, bytes, uint32_t(std::max(count, 0)));
}

int32_t PtData() {
  for (;;) {
    if (g.remaining > 0) return int32_t(std::min<uint32_t>(g.remaining, INT32_MAX));
    if (g.pending) return 0;
    const PtHeader h = ReadHeader();
    switch (h.kind) {
      case kPtParams:
        ReadParams(h.count);
        break;
      case kPtMessage: {
        const uint32_t n = std::min<uint32_t>(h.count, kPtMaxMessage);
        ReadAll(g.messageBody, n);
        if (n == 0) g.messageBody[0] = 0;
        g.message = h;
        if (h.count > uint32_t(kPtMaxMessage)) {
          Skip(h.count - n);
          Oversize("PtData", h.selector, h.count, kPtMaxMessage);
        }
        if (h.selector == kSelAck) break;
        if (h.selector == kSelDebug) {
          DebugBreak();
          break;
        }
        if (h.selector == kSelLevel) {
          gLogLevel = g.messageBody[0];
          break;
        }
        g.pending = true;
        return 0;
      }
      case kPtStreamData:
        g.remaining = h.count;
        PtLog(7, "PtData: received %u bytes of stream data", h.count);
        break;
      case kPtAbort:
        if (!AbortFrameRead()) break;
        Ended();
        throw TranStop();
      case kPtStop:
        throw ServiceStop();
      default:
        // A frame no command expects: dropped with its body.
        Skip(h.count);
        break;
    }
  }
}

int32_t PtWait(uint32_t* selector, int32_t* count, const uint8_t** body) {
  if (selector) *selector = 0;
  if (count) *count = 0;
  if (body) *body = nullptr;
  const int32_t stream = PtData();
  if (stream > 0) return stream;
  g.pending = false;
  if (selector) *selector = g.message.selector;
  if (count) *count = int32_t(g.message.count);
  if (body) *body = g.messageBody;
  PtLog(7, "PtWait: received msg %s", FourChars(g.message.selector).text);
  return 0;
}

int32_t PtReadData(void* buffer, int32_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  while (size > 0) {
    const int32_t have = PtData();
    if (have == 0) break;
    const int32_t n = std::min(size, have);
    if (p) {
      ReadAll(p, size_t(n));
      p += n;
    } else {
      Skip(uint64_t(n));
    }
    g.remaining -= uint32_t(n);
    size -= n;
    total += n;
  }
  return total;
}

void PtCheckAbort() {
  if (!TakeAbortEvent()) return;
  ++g.abortFramesOwed;
  WriteAbortAck();
  Ended();
  throw TranStop();
}

void PtExit(int32_t result) {
  PtLog(7, "PtExit: result %d", result);
  WriteFrame(kPtExitRecord, result, 0, nullptr, 0);
  Ended();
  throw TranStop();
}

void PtExitQuiet(int32_t result) {
  try {
    PtLog(7, "PtExit: result %d", result);
  } catch (...) {
  }
  try {
    WriteFrame(kPtExitRecord, result, 0, nullptr, 0);
    Ended();
  } catch (...) {
  }
}

uint32_t PtGetParam(int32_t index) {
  return index == 1 || index == 2 ? g.params[index - 1] : 0;
}

int PtLog(int level, const char* format, ...) {
  if (level > gLogLevel.load()) return gLogLevel.load();
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  return LogText(level, std::move(text));
}

int PtLogText(int level, const char* text) {
  return LogText(level, text ? std::string(text) : std::string(), true);
}

uint32_t PtCommandSelector() { return gCommand.load(); }

PtCounts PtGetCounts() { return g.counts; }

// ---- Entry --------------------------------------------------------------------

namespace {

// The frame layer's answer, its output forgotten: a log line of the services
// that comes after the end fails instead of writing to a descriptor reused.
int Ending(int code) {
  try {
    WriteHeld();
  } catch (const ServiceStop&) {
    // The pipe is gone: the held lines with it.
  }
  std::lock_guard<std::mutex> lock(gWriteLock);
  gOut = -1;
  return code;
}

// Reads the start record and serves frames: PtMain's answer.
int Serve(int in, int out) {
  g.in = in;
  g.abortFd = -1;
  g.params[0] = g.params[1] = 0;
  g.pending = false;
  g.remaining = 0;
  g.inCommand = false;
  g.abortFramesOwed = 0;
  g.inAt = g.inLen = 0;
  g.counts = PtCounts();
  gMainThread = std::this_thread::get_id();
  gLogLevel = kPtDefaultLogLevel;
  gCommand = 0;
  {
    std::lock_guard<std::mutex> lock(gWriteLock);
    gOut = out;
    gHeld.clear();
  }

  uint8_t start[kPtStartSize];
  ssize_t got;
  do got = read(in, start, sizeof start);
  while (got < 0 && errno == EINTR);
  if (got != kPtStartSize || GetLE(start) != kPtStartMagic) return kPtExitBadStart;
  const int32_t wordA = int32_t(GetLE(start + 4)), wordB = int32_t(GetLE(start + 8));
  g.abortFd = int32_t(GetLE(start + 16));
  try {
    if (wordA > kPtLibVersion) {
      PtLog(2, "main: courier loader (%d) too new for qdslib (%d)", wordA, kPtLibVersion);
      return kPtExitTooNew;
    }
    if (wordB < kPtLibVersion) {
      PtLog(2, "main: courier loader (%d) too old for qdslib (%d)", wordB, kPtLibVersion);
      return kPtExitTooOld;
    }
    // No service registration and no error-box mode on this host: nothing to set.
  } catch (...) {
    return wordA > kPtLibVersion ? kPtExitTooNew : kPtExitTooOld;
  }

  try {
    for (;;) {
      try {
        PtServe();
      } catch (const TranStop&) {
      }
    }
  } catch (const ServiceStop&) {
    return 0;
  } catch (...) {
    try {
      PtLog(2, "main: transaction terminated by QDS exception");
    } catch (...) {
    }
    PtExitQuiet(kPtProtocol);
    std::lock_guard<std::mutex> lock(gWriteLock);
    shutdown(gOut, SHUT_RDWR);
    close(gOut);
    return kPtExitFault;
  }
}

}  // namespace

int PtMain(int in, int out) { return Ending(Serve(in, out)); }
