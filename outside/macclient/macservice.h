// What a transaction service of the simulated Mac client sees of its link: the
// frames of its running command and the messages and stream data it sends
// back (PROTOCOL.md). The session implements it; each service is a module.
#pragma once

#include <time.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "macclient/macfolder.h"
#include "macclient/macsession.h"

// A command's end besides a Mac code to exit with.
constexpr int32_t kMacAborted = INT32_MIN;    // the abort was acknowledged
constexpr int32_t kMacEnded = INT32_MIN + 1;  // the link ends (why is kept by the session)

constexpr uint32_t kMacFrameMessage = 3, kMacFrameStream = 4;
constexpr size_t kMacStreamPiece = 32768;  // bytes of stream data sent per frame
constexpr size_t kMacMessageMax = 1024;    // bytes of a message's body

struct MacFrame {
  uint32_t kind = 0, tag = 0, count = 0;
};

// Used by the one thread that runs the command.
class MacLink {
 public:
  virtual ~MacLink() = default;
  // The next frame of the command, a message or stream data whose body is not
  // read yet: 0 with *f, kMacAborted, kMacEnded, or kMacParam for a message
  // over kMacMessageMax bytes or a frame of another kind (its body dropped).
  virtual int32_t Next(MacFrame* f) = 0;
  // Exactly size bytes of the frame's body: false when the link ended.
  virtual bool Body(void* bytes, size_t size) = 0;
  // Reads and drops count bytes of a body: false when the link ended.
  virtual bool Skip(uint64_t count) = 0;
  // A message (tag and body) or one frame of stream data (at most
  // kMacStreamPiece bytes; 0 is a frame of none): false when the link ended.
  virtual bool Message(uint32_t tag, const void* body, size_t size) = 0;
  virtual bool Stream(const void* body, size_t size) = 0;
  // Whether more of the command arrives within ms (0: has arrived already).
  virtual bool Waiting(int ms) = 0;
  // Whether the link ended as the test option --crash asks: what a command
  // wrote is then left as a killed process would leave it.
  virtual bool Crashed() const = 0;
  // A log line.
  virtual void Note(const std::string& line) = 0;
  // A privilege request of volume v ('GAcc', 'SAcc', 'MapI', 'MapN') answered in
  // place through the volume's id table folder, its Mac code in the record: 0, or
  // kMacParam for another tag or size.
  virtual int32_t Privilege(const MacVolume&, MacFolder&, uint32_t, std::string*) { return kMacParam; }
};

// Holds a volume's id table over the requests of a command that come close
// together, so that they share one load and one save: the table is let go
// (saved) once none arrives within kGraceMs, and at least every kMaxMs so that
// other links get their turn.
class MacHoldWhileBusy {
 public:
  static constexpr int kGraceMs = 20;
  static constexpr int64_t kMaxMs = 1000;
  MacHoldWhileBusy(MacFolder& folder, MacLink& link) : folder_(folder), link_(link) {}
  ~MacHoldWhileBusy() { Let(); }
  MacHoldWhileBusy(const MacHoldWhileBusy&) = delete;
  MacHoldWhileBusy& operator=(const MacHoldWhileBusy&) = delete;
  // Before the next request is read: 0, or the errno of a hold let go whose
  // table could not be taken or saved (the command then fails with it).
  int Before() {
    if (held_ && (NowMs() - since_ >= kMaxMs || !link_.Waiting(kGraceMs))) return Let();
    return 0;
  }
  // A request arrived: the table is held from now on. A failure to take it is
  // each call's under the hold and Let's.
  void Arrived() {
    if (held_) return;
    held_ = true;
    since_ = NowMs();
    error_ = folder_.Hold();
  }
  // Lets the table go, saved when changed: 0 or errno (logged).
  int Let() {
    if (!held_) return 0;
    held_ = false;
    int e = folder_.Release();
    if (error_) e = error_;
    error_ = 0;
    if (e) link_.Note("the catalog id table of " + folder_.root() + " is not saved: " + std::strerror(e));
    return e;
  }

 private:
  static int64_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  MacFolder& folder_;
  MacLink& link_;
  bool held_ = false;
  int error_ = 0;     // Hold's
  int64_t since_ = 0;  // ms of the monotonic clock
};
