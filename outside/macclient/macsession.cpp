// The simulated Mac client's link: open records, frames and its services
// (PROTOCOL.md). Nothing read from the server sizes an allocation beyond the
// limits of macsession.h.
#include "macclient/macsession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clientd/openrec.h"
#include "macclient/macdump.h"
#include "macclient/macfetch.h"
#include "macclient/macfolder.h"
#include "macclient/macnodes.h"
#include "macclient/macvolume.h"
#include "hostio/endian.h"

using hostio::GetBE16;
using hostio::GetBE32;
using hostio::GetLE32;
using hostio::PutBE32;
using hostio::PutLE32;

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kBatchBytes = 32768;  // a scan's records gathered for one write
// Next turns away a longer message before its body is read, and the body arrays of this size in
// Download, Update, Volumes, Deletes and NextMessage's callers rely on that. The limit and those
// arrays have to change together.
constexpr uint32_t kMaxMessage = 1024;
// Ten 32-bit words. Command reads them into a fixed array of this size, so a larger body is
// dropped and refused first.
constexpr uint32_t kMaxCommandBody = 40;
constexpr int32_t kNoService = -509;
enum : uint32_t { kCommand = 2, kMessage = 3, kStream = 4, kAbort = 5, kAbortAck = 6, kExit = 7, kStop = 99 };

// The names a set may be installed under. Download builds a file name from the service name it
// received, so it checks this list first, and only these fixed strings can become part of that
// path.
constexpr const char* kServices[] = {"RfsVol1", "RfsFetch", "RfsDump1", "RfsDel", "RfsUpdate", "RfsCountdown"};
// The service that installs the others. It is not in kServices: Offered grants it without a set on
// disk, and Download cannot replace it.
constexpr char kLoader[] = "Porlo";
// The limit of 16777216 bytes covers the kept 36-byte service record and each entry's 12-byte
// record as well as the entries' bytes.
constexpr size_t kMaxSetBytes = 16u << 20;
constexpr size_t kStreamPiece = 32768;

// A handler's end besides a result to exit with.
constexpr int32_t kAborted = kMacAborted;  // the abort was acknowledged
constexpr int32_t kEnded = kMacEnded;      // the link ends (why in end_)

// Takes the highest byte first, so a tag reads in the log as it is written in the source. Bytes
// outside printable ASCII become dots, which keeps control characters from the link out of the
// log.
std::string FourChar(uint32_t c) {
  std::string s;
  for (int i = 3; i >= 0; --i) {
    const char ch = char(c >> (8 * i));
    s += ch >= 0x20 && ch < 0x7F ? ch : '.';
  }
  return s;
}

using Frame = MacFrame;

// Runs one link from its first open record to its end. Run reads open records, which choose the
// service, and command frames, which Command hands to the handler of that service; the handler's
// result goes back in one exit frame. Handlers pull the rest of their command through Next, so
// aborts, stops and oversized messages are dealt with in one place. Any failure of the link goes
// through Fail, which keeps the reason in end_, and travels up as kEnded. Only one command runs at
// a time, and handlers share the members without locks.
class Session : public MacLink {
 public:
  // The channel and the configuration are kept by reference, so both must outlive the session.
  Session(MacChannel& ch, const MacConfig& conf, MacLogFn log) : ch_(ch), conf_(conf), log_(log) {}

  std::string Run() {
    for (;;) {
      if (ch_.WaitReadable(-1) <= 0) return "the server ended the link";
      uint8_t h[kClOpenSize];
      // An open record and a frame are told apart by their first word, so only the 16 bytes of a
      // frame header are read at first. Reading a full open record here would take bytes of a
      // following frame or wait for bytes that never come.
      if (ch_.Read(h, kHeader) != 0) return "the server ended the link";
      if (GetLE32(h) == kClOpenMagic) {
        if (ch_.Read(h + kHeader, kClOpenSize - kHeader) != 0) return "the server ended the link in an open record";
        if (!OpenRecord(h)) return end_;
        continue;
      }
      // The word at offset 4 is the result field, which has a meaning only in frames sent from
      // here, so it is passed over. Tag and count follow at offsets 8 and 12.
      const Frame f{GetLE32(h), GetLE32(h + 8), GetLE32(h + 12)};
      if (!open_) return "a frame before any open record";
      if (f.kind == kStop) return "the server stopped the link";
      if (f.kind != kCommand) {
        // Frames while no command runs are dropped with their bodies.
        if (!Drop(f.count)) return end_;
        continue;
      }
      int32_t r = Command(f);
      if (r == kEnded) return end_;
      // The test table replaces only a success. A command that failed by itself keeps its own
      // code, and its work is already done when the code is exchanged.
      if (r == 0) {
        const auto it = conf_.test.failed.find(f.tag);
        if (it != conf_.test.failed.end()) r = it->second;
      }
      // An aborted command was already answered by the acknowledgement that Next sent. An exit
      // frame after it would be a second answer to one command.
      if (r != kAborted && !Exit(r)) return end_;
    }
  }

 public:
  // The link as a service sees it.
  bool Body(void* bytes, size_t size) override {
    // Fail returns false, so the expression both records why the link ended and gives the caller
    // its false.
    return ch_.Read(bytes, size) == 0 || Fail("the server ended the link");
  }
  bool Skip(uint64_t count) override { return Drop(count); }
  bool Message(uint32_t tag, const void* body, size_t size) override {
    return Send(kMessage, tag, 0, body, uint32_t(size));
  }
  // A channel that reports an error counts as nothing waiting here; the next read is what tells
  // the caller that the link ended.
  bool Waiting(int ms) override { return ch_.WaitReadable(ms) > 0; }
  bool Crashed() const override { return crashed_; }
  bool Stream(const void* body, size_t size) override { return Send(kStream, 0, 0, body, uint32_t(size)); }
  void Note(const std::string& line) override { Log("%s", line.c_str()); }

 private:
  // False once a message has come as often as the test option --crash says.
  bool Crash(uint32_t tag) {
    const auto it = conf_.test.crashAt.find(tag);
    // Tags without an entry in the table are not counted. With an entry of 3, the first two
    // arrivals count up to 1 and 2 and pass, and the third ends the link.
    if (it == conf_.test.crashAt.end() || ++arrived_[tag] < it->second) return true;
    Log("the link ends at %s as asked, leaving what it wrote", FourChar(tag).c_str());
    // This must be set before the command unwinds, because a service asks Crashed() to learn
    // whether to leave its partial work as it stands.
    crashed_ = true;
    return Fail("ended as asked");
  }

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_) return;
    // vsnprintf cuts a longer line to 767 characters and a terminator, so long paths shorten the
    // log line and cannot overrun the buffer.
    char line[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_(line);
  }

  // Returns false so that a bool method can return it directly. Methods with a Mac code write
  // "return Fail(...), kEnded", where the comma drops the false and gives kEnded. The text is what
  // Run finally returns.
  bool Fail(const char* why) {
    end_ = why;
    return false;
  }

  // Appends a frame's header and body to out.
  static void AddFrame(std::string* out, uint32_t kind, uint32_t tag, int32_t result, const void* body,
                       uint32_t count) {
    // The header is four little-endian words: kind, result, tag and count. The result comes before
    // the tag on the wire, although the parameters are in the other order. A negative Mac code is
    // stored as its two's complement bits.
    uint8_t h[kHeader];
    PutLE32(h, kind);
    PutLE32(h + 4, uint32_t(result));
    PutLE32(h + 8, tag);
    PutLE32(h + 12, count);
    out->append(reinterpret_cast<const char*>(h), sizeof h);
    if (count) out->append(static_cast<const char*>(body), count);
  }
  // Writes frames gathered by AddFrame, and empties out.
  bool Flush(std::string* out) {
    // An empty gathering succeeds without a write, so callers may flush unconditionally. The
    // buffer is emptied even when the write fails, since the link has ended by then and nothing
    // may be sent twice.
    const bool ok = out->empty() || ch_.Write(out->data(), out->size()) == 0;
    out->clear();
    return ok || Fail("the server ended the link");
  }
  bool Send(uint32_t kind, uint32_t tag, int32_t result, const void* body, uint32_t count) {
    // Header and body are joined in one buffer so that the frame leaves in a single write.
    std::string frame;
    AddFrame(&frame, kind, tag, result, body, count);
    return Flush(&frame);
  }
  bool Exit(int32_t result) { return Send(kExit, 0, result, nullptr, 0); }

  bool Drop(uint64_t count) {
    uint8_t buf[4096];
    while (count > 0) {
      // The body is read in pieces of at most 4096 bytes, so a count taken from the wire costs
      // reading time but no memory. A count of 0 reads nothing and succeeds.
      const size_t n = size_t(std::min<uint64_t>(count, sizeof buf));
      if (ch_.Read(buf, n) != 0) return Fail("the server ended the link in a frame");
      count -= n;
    }
    return true;
  }

  bool Offered(const std::string& service) const {
    // The test table of absent services is asked first, so it can hide even the loader.
    if (conf_.test.absent.count(service)) return false;
    if (service == kLoader) return true;
    return MacKnownService(service) && MacSetInstalled(conf_.state, service);
  }

  bool OpenRecord(const uint8_t* bytes) {
    ClOpenRecord rec;
    if (ClGetOpen(bytes, &rec) != 0) return Fail("an open record of another form");
    // Every well-formed record gets an answer, with kNoService as a refusal. A refusal does not
    // end the link, so the server can open the loader next, send the missing set and ask again.
    int32_t result = kNoService;
    if (rec.kind == kClOpenCall) {
      result = rec.command == kClCallStatus ? 0 : kNoService;
    } else if (Offered(rec.service)) {
      result = 0;
    } else {
      Log("the server asked for the service \"%s\", which this client lacks", rec.service.c_str());
    }
    // Only a transaction record changes the open service. A status call leaves the current one as
    // it was, while a refused transaction closes it, so that a later command frame ends the link
    // in Run.
    if (rec.kind == kClOpenTransaction) {
      open_ = result == 0;
      service_ = open_ ? rec.service : std::string();
    }
    uint8_t answer[kClAnswerSize];
    ClPutAnswer(result, conf_.status, answer);
    if (ch_.Write(answer, sizeof answer) != 0) return Fail("the server ended the link");
    return true;
  }

  // The next frame of a running command: 0 with *f (a message's body not read
  // yet), kAborted once an abort was acknowledged, kEnded, or kMacParam for a
  // message over the largest (its body dropped).
  int32_t Next(Frame* f) override {
    uint8_t h[kHeader];
    if (ch_.Read(h, sizeof h) != 0) return Fail("the server ended the link in a command"), kEnded;
    f->kind = GetLE32(h);
    f->tag = GetLE32(h + 8);
    f->count = GetLE32(h + 12);
    // An open record and a stop are recognised before the count is used. The count's place in an
    // open record holds other data, and dropping that many bytes would lose the position in the
    // stream.
    if (f->kind == kClOpenMagic) return Fail("an open record inside a command"), kEnded;
    if (f->kind == kStop) return Fail("the server stopped the link"), kEnded;
    if (f->kind == kAbort) {
      if (f->count && !Drop(f->count)) return kEnded;
      // The acknowledgement goes out here, before the handler has returned. A handler that gets
      // kAborted therefore has to return without sending anything more.
      return Send(kAbortAck, 0, 0, nullptr, 0) ? kAborted : kEnded;
    }
    if (f->kind == kMessage && f->count > kMaxMessage) {
      if (!Drop(f->count)) return kEnded;
      Log("a message %s of %u bytes, more than %u", FourChar(f->tag).c_str(), f->count, kMaxMessage);
      return kMacParam;
    }
    // Only messages and stream data belong inside a command. The body of another frame, such as a
    // second command, is read away so that the link still stands at a frame boundary when the
    // command ends with kMacParam.
    if (f->kind != kMessage && f->kind != kStream) {
      if (!Drop(f->count)) return kEnded;
      Log("a frame of kind %u inside a command", f->kind);
      return kMacParam;
    }
    // Counted after the size check and before the body is read, so the command never sees the
    // message at which the link is made to end.
    if (f->kind == kMessage && !Crash(f->tag)) return kEnded;
    return 0;
  }

  // The next frame of a running command, which must be a message: 0 with *f
  // and its body (at most kMaxMessage bytes) in body; kMacParam for stream
  // data (dropped); or Next's other answers.
  int32_t NextMessage(Frame* f, uint8_t* body) {
    // A nonzero answer of Next is passed on unchanged. The caller's array must hold kMaxMessage
    // bytes, which Next has made the upper limit by now.
    if (const int32_t r = Next(f)) return r;
    if (f->kind != kMessage) {
      if (!Drop(f->count)) return kEnded;
      Log("stream data of %u bytes where a message was due", f->count);
      return kMacParam;
    }
    if (f->count && ch_.Read(body, f->count) != 0) return Fail("the server ended the link"), kEnded;
    return 0;
  }

  // Exactly want bytes of stream data into *out (appended): 0, kAborted,
  // kEnded, or kMacParam when another frame or more data came.
  int32_t ReadStream(uint64_t want, std::string* out) {
    while (want > 0) {
      Frame f;
      if (const int32_t r = Next(&f)) return r;
      // The count is compared with what is still due before the buffer grows, so the caller's
      // limit bounds the memory. For 40000 bytes, frames of 32768 and 7232 are accepted; a second
      // frame of 7233 is dropped and refused. Frames of no bytes are allowed and change nothing.
      if (f.kind != kStream || f.count > want) {
        if (!Drop(f.count)) return kEnded;
        return kMacParam;
      }
      const size_t at = out->size();
      out->resize(at + f.count);
      if (f.count && ch_.Read(out->data() + at, f.count) != 0) return Fail("the server ended the link"), kEnded;
      want -= f.count;
    }
    return 0;
  }

  int32_t Command(const Frame& f) {
    // Zeroed because a transaction's command brings no arguments: every word then reads as 0,
    // which the handlers take as not given.
    uint8_t args[kMaxCommandBody] = {};
    if (f.count > kMaxCommandBody) {
      if (!Drop(f.count)) return kEnded;
      Log("command %s with a body of %u bytes", FourChar(f.tag).c_str(), f.count);
      return kMacParam;
    }
    if (f.count && ch_.Read(args, f.count) != 0) return Fail("the server ended the link"), kEnded;
    // A transaction's command comes with no arguments, a one-shot call's with
    // its ten words.
    const bool loader = service_ == kLoader && f.tag == "Dowl"_fc;
    const bool update = service_ == "RfsUpdate" && f.tag == "UpNb"_fc;
    const bool call = service_ == "RfsCountdown";
    const bool volumes = service_ == "RfsVol1";
    if (volumes || (service_ == "RfsDump1" && f.tag == "AcPv"_fc)) {
      if (f.count != 0 && f.count != kMaxCommandBody) return kMacParam;
      return Volumes(f.tag, args);
    }
    if (service_ == "RfsDel") {
      if (f.count != 0 && f.count != kMaxCommandBody) return kMacParam;
      return Deletes(f.tag, args);
    }
    const bool fetch = service_ == "RfsFetch" && f.tag == "FFet"_fc;
    const bool dump = service_ == "RfsDump1" && (f.tag == "FWrt"_fc || f.tag == "FCmp"_fc || f.tag == "FstC"_fc);
    if (fetch || dump) {
      if (f.count != 0 && f.count != kMaxCommandBody) return kMacParam;
      // The volume comes from word 9 when that is not 0, else from word 0. A command without
      // arguments gives 0 in both, and MacVolumeOf decides what that stands for.
      const uint32_t ref = GetLE32(args + 36) ? GetLE32(args + 36) : GetLE32(args);
      const MacVolume* v = MacVolumeOf(conf_, ref);
      if (!v) {
        Log("%s: no volume %u", FourChar(f.tag).c_str(), ref);
        return kMacNoVolume;
      }
      Delay(f.tag);
      if (fetch) return MacFetch(*this, conf_, *v, log_);
      const MacDumpMode mode = f.tag == "FWrt"_fc ? MacDumpMode::kWrite
                               : f.tag == "FCmp"_fc ? MacDumpMode::kCompare
                                                    : MacDumpMode::kHash;
      return MacDump(*this, conf_, *v, mode, log_);
    }
    // Checked only after the other services have returned: these two take no argument bytes, while
    // a countdown call must bring all ten words.
    if ((loader || update) && f.count != 0) return kMacParam;
    if (call && f.count != kMaxCommandBody) return kMacParam;
    if (loader) return Download();
    if (update) return Update();
    if (call) return Countdown(f.tag, args);
    // Reached when the open service has no handler for the tag. Its arguments were read already,
    // so the link can go on to the next command.
    Log("command %s of \"%s\" is not carried out here", FourChar(f.tag).c_str(), service_.c_str());
    return kMacUnimp;
  }

  // ---- "Porlo" 'Dowl': a service's set

  int32_t Download() {
    // The set grows in memory in the order it arrives: the 36-byte service record, then a 12-byte
    // record and its bytes for each entry. Nothing reaches the disk before 'Done', so a refused or
    // aborted download leaves an installed set untouched.
    std::string kept, service;
    for (;;) {
      Frame f;
      if (const int32_t r = Next(&f)) return r;
      if (f.kind == kStream) {
        // ReadStream asks for nothing when an entry's length is 0, so the empty stream frame sent
        // for such an entry arrives here instead and has to be passed over.
        if (f.count == 0) continue;  // an entry of no bytes
        if (!Drop(f.count)) return kEnded;
        return Refuse("stream data outside an entry");
      }
      uint8_t body[kMaxMessage];
      if (f.count && ch_.Read(body, f.count) != 0) return Fail("the server ended the link"), kEnded;
      if (f.tag == "Sinf"_fc) {
        // A second service record would restart the set halfway, so the filled service name also
        // serves as the sign that one has come. The 36 bytes are two 16-bit words and a name field
        // of 32.
        if (!service.empty() || f.count != 36) return Refuse("a service record of another form");
        if (GetBE16(body) != 512) return Refuse("a set word other than 512");
        const char* name = reinterpret_cast<const char*>(body + 4);
        // The name may fill its 32 bytes without a terminating zero, so the search for one stops
        // at the end of the field.
        service.assign(name, strnlen(name, 32));
        if (!MacKnownService(service)) {
          Log("a set of the unknown service \"%.32s\"", service.c_str());
          return kMacParam;
        }
        kept.assign(reinterpret_cast<const char*>(body), 36);
        Log("the set of \"%s\" (version %d) begins", service.c_str(), int(GetBE16(body + 2)));
      } else if (f.tag == "Rinf"_fc) {
        if (service.empty() || f.count != 12) return Refuse("an entry record of another form");
        if (GetBE16(body + 10) != 0) return Refuse("an entry record whose last word is not 0");
        // A 16-bit length, so one entry adds at most 65535 bytes. The size test below comes before
        // ReadStream and so before any growth.
        const uint32_t length = GetBE16(body + 8);
        if (kept.size() + 12 + length > kMaxSetBytes) return kMacDiskFull;
        kept.append(reinterpret_cast<const char*>(body), 12);
        if (const int32_t r = ReadStream(length, &kept)) return r == kMacParam ? Refuse("an entry's bytes of another count") : r;
      } else if (f.tag == "Done"_fc) {
        if (service.empty() || f.count != 0) return Refuse("an end before the service record");
        const std::string path = conf_.state + "/sets/" + service + ".set";
        if (const int e = MacSaveFile(path, kept)) {
          Log("cannot keep the set of \"%s\": %s", service.c_str(), std::strerror(e));
          return MacCodeOfErrno(e);
        }
        Log("the set of \"%s\" is installed (%zu bytes)", service.c_str(), kept.size());
        return 0;
      } else {
        return Refuse("a message of no download");
      }
    }
  }

  int32_t Refuse(const char* why) {
    Log("download refused: %s", why);
    return kMacParam;
  }

  // ---- "RfsUpdate" 'UpNb': the code as stream data, then 'UpDn' (the
  // information's count) and the information as stream data

  int32_t Update() {
    std::string code;
    for (;;) {
      Frame f;
      if (const int32_t r = Next(&f)) return r;
      if (f.kind == kStream) {
        // Tested before the buffer grows, since the size of the code is not announced in advance.
        // The frame that would pass the limit is dropped whole and the update ends with nothing
        // written.
        if (code.size() + f.count > kMacMaxUpdateCode) {
          if (!Drop(f.count)) return kEnded;
          Log("an update of more than %zu bytes", kMacMaxUpdateCode);
          return kMacDiskFull;
        }
        const size_t at = code.size();
        code.resize(at + f.count);
        if (f.count && ch_.Read(code.data() + at, f.count) != 0) return Fail("the server ended the link"), kEnded;
        continue;
      }
      uint8_t body[kMaxMessage];
      if (f.count && ch_.Read(body, f.count) != 0) return Fail("the server ended the link"), kEnded;
      if (f.tag != "UpDn"_fc || f.count != 4) {
        Log("update: a message %s of %u bytes", FourChar(f.tag).c_str(), f.count);
        return kMacParam;
      }
      // The count is big-endian, as message bodies are, while frame headers are little-endian. It
      // is checked against the limit before ReadStream gathers that many bytes.
      const uint32_t count = GetBE32(body);
      if (count > uint32_t(kMacMaxUpdateInfo)) {
        Log("update: information of %u bytes", count);
        return kMacParam;
      }
      std::string info;
      if (const int32_t r = ReadStream(count, &info)) return r;
      // Both parts are complete in memory before either is written, so an abort or a broken
      // transfer changes neither file.
      int e = MacSaveFile(conf_.state + "/update/code", code);
      if (e == 0) e = MacSaveFile(conf_.state + "/update/info", info);
      if (e) {
        Log("cannot keep the update: %s", std::strerror(e));
        return MacCodeOfErrno(e);
      }
      Log("an update of %zu bytes of code and %zu of information is kept", code.size(), info.size());
      return 0;
    }
  }

  // ---- "RfsVol1": the volumes. Words of the parameter block: 0 the first
  // parameter, 1 the second, 9 the transaction's volume reference.

  // Sends a reply as stream data, cut to half for a damaged call: 0 or kEnded.
  int32_t Reply(uint32_t call, const std::string& bytes) {
    // Halving shortens the reply but not the result: the command still exits as if all had been
    // sent. Example: a damaged reply of 100 bytes sends 50. An empty reply sends no frame at all.
    const size_t size = Damaged(call) ? bytes.size() / 2 : bytes.size();
    for (size_t at = 0; at < size;) {
      const size_t n = std::min(size - at, kStreamPiece);
      if (!Send(kStream, 0, 0, bytes.data() + at, uint32_t(n))) return kEnded;
      at += n;
    }
    return 0;
  }

  // Tests can supply their own clock through the configuration; the system's time is used when
  // none is set.
  int64_t WallClock() const { return conf_.wallClock ? conf_.wallClock() : int64_t(time(nullptr)); }

  int32_t Volumes(uint32_t call, const uint8_t* args) {
    const uint32_t first = GetLE32(args), reference = GetLE32(args + 36);
    Delay(call);
    std::string info;
    switch (call) {
      case "VLst"_fc: {
        std::string list;
        // A volume that is not ready, or whose information cannot be built, is left out of the
        // list and does not fail the command.
        for (const MacVolume& v : conf_.volumes)
          if (v.ready && MacDiskInfo(conf_, v, WallClock(), log_, &info) == 0)
            list += MacVolItem(v.number, MacDiskStamp(info));
        return Reply(call, list);
      }
      case "VGet"_fc: {
        const MacVolume* v = MacVolumeOf(conf_, first);
        if (!v) {
          Log("volume information: no volume %u", first);
          return kMacNoVolume;
        }
        if (const int32_t r = MacDiskInfo(conf_, *v, WallClock(), log_, &info)) return r;
        const std::string reply = MacVolItem(v->number, MacDiskStamp(info)) + info;
        if (const int32_t r = Reply(call, reply)) return r;
        return 0;
      }
      case "DInf"_fc: {
        const MacVolume* v = MacVolumeOf(conf_, reference);
        if (!v) {
          Log("folder information: no volume %u", reference);
          return kMacNoVolume;
        }
        MacFolder folder(v->folder, v->state, MacRootName(conf_, *v), log_);
        // A first parameter of 0 stands for the root folder.
        const uint32_t id = first ? first : kMacRootId;
        const int32_t code = folder.DirInfo(id, &info);
        std::string rel;
        // The test table names folders by relative path, so the id is turned into a path first.
        // This happens only when the folder was found.
        if (code == 0 && folder.PathOf(id, &rel) == 0 && Quirk(conf_.test.cycle, *v, rel)) {
          // A parent cycle: the folder tells its first subfolder (or itself) as its parent.
          uint32_t parent = id;
          std::vector<MacEntry> entries;
          if (folder.List(rel, &entries) == 0)
            for (const MacEntry& e : entries)
              if (e.folder) {
                parent = e.id;
                break;
              }
          // Overwrites the big-endian parent id at offset 24 of the finished record, after DirInfo
          // has built it, so the catalog itself is not changed.
          PutBE32(reinterpret_cast<uint8_t*>(info.data()) + 24, parent);
        }
        if (code) Log("folder information of %u on \"%s\": %d", first, v->name.c_str(), int(code));
        // The reply is sent even when the lookup failed, and the failure follows as the command's
        // exit code.
        if (const int32_t r = Reply(call, info)) return r;
        return code;
      }
      case "VFnd"_fc: {
        Frame f;
        uint8_t body[kMaxMessage];
        if (const int32_t r = NextMessage(&f, body)) return r;
        if (f.kind != kMessage || f.tag != "VSpc"_fc || f.count != kMacDiskFindSize) {
          Log("volume find: a %s of %u bytes in place of 'VSpc'", FourChar(f.tag).c_str(), f.count);
          return kMacParam;
        }
        const MacVolume* v = MacFindVolume(conf_, std::string(reinterpret_cast<char*>(body), f.count));
        uint32_t stamp = 0;
        if (v && MacDiskInfo(conf_, *v, WallClock(), log_, &info) == 0) stamp = MacDiskStamp(info);
        else v = nullptr;
        return Reply(call, MacVolItem(v ? v->number : 0, stamp));
      }
      case "Scan"_fc:
      case "AcPv"_fc: {
        const MacVolume* v = MacVolumeOf(conf_, reference);
        if (!v) {
          Log("%s: no volume %u", FourChar(call).c_str(), reference);
          return kMacNoVolume;
        }
        return call == "Scan"_fc ? Scan(*v) : Access(*v);
      }
      case "RBBk"_fc:
      case "WBBk"_fc: {
        // A one-shot call: the volume reference is its argument (word 1),
        // else the transaction's (word 9), else the first parameter (word 0).
        const uint32_t ref = GetLE32(args + 4) ? GetLE32(args + 4) : reference ? reference : first;
        const MacVolume* v = MacVolumeOf(conf_, ref);
        if (call == "RBBk"_fc) {
          if (!v) return kMacNoVolume;
          return Reply(call, MacReadBoot(v->state, v->startup));
        }
        std::string boot;
        // All 1088 bytes are taken in before the volume and its lock are checked, so a refusal
        // leaves none of this call's data unread on the link.
        if (const int32_t r = ReadStream(kMacBootSize, &boot)) return r;
        if (!v) return kMacNoVolume;
        if (v->locked) return kMacLocked;
        const int32_t r = MacWriteBoot(v->state, boot);
        Log("the boot blocks of \"%s\" are written: %d", v->name.c_str(), int(r));
        return r;
      }
      default:
        Log("command %s of \"RfsVol1\" is not carried out here", FourChar(call).c_str());
        return kMacUnimp;
    }
  }

  // ---- Messages of a running transaction command

  // Serves messages until 'Stop' (then 0): handle(tag, body) answers 0 to go
  // on, else the code that ends the command. 'Flsh' asks for nothing here.
  template <class Handle>
  int32_t Messages(Handle handle) {
    // The loop also ends when Next reports an abort or the end of the link. A Mac error that
    // concerns one item should go into the reply record with 0 returned, as Scan and Privilege do,
    // because a nonzero answer ends the whole command.
    for (;;) {
      Frame f;
      if (const int32_t r = Next(&f)) return r;
      if (f.kind != kMessage) {
        if (!Drop(f.count)) return kEnded;
        Log("stream data of %u bytes where a message was due", f.count);
        return kMacParam;
      }
      std::string body(f.count, '\0');  // at most kMaxMessage bytes
      if (f.count && ch_.Read(body.data(), f.count) != 0) return Fail("the server ended the link"), kEnded;
      if (f.tag == "Stop"_fc) return 0;
      if (f.tag == "Flsh"_fc) continue;
      if (const int32_t r = handle(f.tag, body)) return r;
    }
  }

  bool Quirk(const std::map<std::string, std::set<std::string>>& table, const MacVolume& v,
             const std::string& rel) const {
    const auto it = table.find(v.name);
    return it != table.end() && it->second.count(rel) != 0;
  }

  // ---- "RfsVol1" 'Scan': each 'DScn' folder request is answered with 'DInt',
  // an 'NScn' per item and the request back with its result

  int32_t Scan(const MacVolume& v) {
    // Lives for the whole command, so successive folder requests work on the same id table.
    MacFolder folder(v.folder, v.state, MacRootName(conf_, v), log_);
    return Messages([&](uint32_t tag, const std::string& body) -> int32_t {
      if (tag != "DScn"_fc || body.size() != kMacDirScanSize) {
        Log("scan: a message %s of %zu bytes", FourChar(tag).c_str(), body.size());
        return kMacParam;
      }
      // Goes out before the folder is opened, so the server sees it even for a folder that then
      // fails.
      if (!Send(kMessage, "DInt"_fc, 0, nullptr, 0)) return kEnded;
      // Requests that came together share one hold of the id table.
      const auto* q = reinterpret_cast<const uint8_t*>(body.data());
      // The request holds the node at offset 4, the depth at 10 and the folder id at 12, all
      // big-endian. When the hold fails, the folder is not scanned and the error goes back in the
      // reply.
      int32_t code = MacCodeOfErrno(folder.Hold());
      if (code == 0) code = ScanFolder(v, folder, GetBE32(q + 4), GetBE16(q + 10), GetBE32(q + 12));
      if (code == kEnded) return kEnded;
      // The hold is given up only when no further request has arrived yet. An error of the release
      // is reported only if the scan itself succeeded, so the first failure is the one told.
      if (ch_.WaitReadable(0) <= 0)
        if (const int e = folder.Release()) code = code ? code : MacCodeOfErrno(e);
      std::string reply = body;
      auto* r = reinterpret_cast<uint8_t*>(reply.data());
      // The result is stored as a big-endian 16-bit number: -120 is FF88, so the bytes are FF and
      // 88. kEnded does not fit in 16 bits and was returned above.
      r[0] = uint8_t(uint16_t(code) >> 8);
      r[1] = uint8_t(code);
      r[2] = r[3] = 0;
      return Send(kMessage, "DScn"_fc, 0, reply.data(), uint32_t(reply.size())) ? 0 : kEnded;
    });
  }

  // Sends the items of folder id: a Mac code, or kEnded.
  int32_t ScanFolder(const MacVolume& v, MacFolder& folder, uint32_t node, uint16_t depth, uint32_t id) {
    if (id == 0) id = kMacRootId;
    std::string rel;
    // A negative value is an errno with its sign turned. The folder stays open until the single
    // close below, so each way out of the loop must pass there.
    const int fd = folder.OpenFolderOf(id, &rel);
    if (fd < 0) return MacFolderCodeOfErrno(-fd);
    std::vector<MacEntry> entries;
    int32_t code = MacCodeOfErrno(folder.ListAt(fd, rel, &entries, id));
    // One head serves every item: the node at offset 0 and the depth at 8, copied from the request
    // so that the server can match records to it. The other bytes stay 0.
    uint8_t head[kMacNodeHeadSize] = {};
    PutBE32(head, node);
    head[8] = uint8_t(depth >> 8);
    head[9] = uint8_t(depth);
    // The records go out together, a write each 32 KiB.
    std::string out;
    for (size_t i = 0; code == 0 && i < entries.size(); ++i) {
      MacEntry& e = entries[i];
      const std::string path = rel.empty() ? e.linuxName : rel + "/" + e.linuxName;
      // Links, devices, sockets and the like are left out with a log line, and the scan goes on
      // with the next item.
      if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) {
        Log("scan of \"%s\": \"%s\" is neither a file nor a folder and is not served", v.name.c_str(),
            path.c_str());
        continue;
      }
      // For the test, a subfolder is given the id of the folder being scanned, so two folders
      // share one id. Only this copy of the entry changes.
      if (e.folder && Quirk(conf_.test.twinId, v, path)) e.id = id;
      const std::string name = Quirk(conf_.test.noName, v, path) ? std::string() : e.macName;
      const std::string record = std::string(reinterpret_cast<char*>(head), sizeof head) +
                                 MacNodeInfo(fd, e, id, name, log_);
      // A record is 12 + 136 = 148 bytes, 164 with its frame header. The batch passes 32768 bytes
      // at the 200th record (32800), which is when it is written.
      AddFrame(&out, kMessage, "NScn"_fc, 0, record.data(), uint32_t(record.size()));
      if (out.size() >= kBatchBytes && !Flush(&out)) code = kEnded;
    }
    // Sends the rest that did not fill a batch. After a failed listing the buffer is empty and
    // Flush does nothing, so the listing's code is kept.
    if (code != kEnded && !Flush(&out)) code = kEnded;
    close(fd);
    return code;
  }

  // ---- 'AcPv': AppleShare privileges and user and group names

  int32_t Access(const MacVolume& v) {
    MacFolder folder(v.folder, v.state, MacRootName(conf_, v), log_);  // one table load for the command
    return Messages([&](uint32_t tag, const std::string& body) -> int32_t {
      std::string reply = body;
      // A nonzero answer means the message itself has a wrong tag or size, which ends the command.
      // A refusal for one item is inside the record and goes back like a success.
      if (Privilege(v, folder, tag, &reply) != 0) {
        Log("privileges: a message %s of %zu bytes", FourChar(tag).c_str(), body.size());
        return kMacParam;
      }
      return Send(kMessage, tag, 0, reply.data(), uint32_t(reply.size())) ? 0 : kEnded;
    });
  }

  // Also asked by a restore's dump, which puts privileges back on its own transaction.
  int32_t Privilege(const MacVolume& v, MacFolder& folder, uint32_t tag, std::string* record) override {
    auto* r = reinterpret_cast<uint8_t*>(record->data());
    // Tag and size are tested together before any byte is touched, because the helpers read and
    // write at fixed offsets up to the end of these sizes.
    if ((tag == "GAcc"_fc || tag == "SAcc"_fc) && record->size() == kMacAccessSize) {
      const int32_t code = AccessOf(v, folder, tag == "SAcc"_fc, r);
      r[0] = uint8_t(uint16_t(code) >> 8);
      r[1] = uint8_t(code);
    } else if ((tag == "MapI"_fc || tag == "MapN"_fc) && record->size() == kMacPrivSize) {
      const int32_t code = MapOf(tag == "MapN"_fc, r);
      // This record carries its result at offset 10, after the kind, and not at the start as the
      // 280-byte record does.
      r[10] = uint8_t(uint16_t(code) >> 8);
      r[11] = uint8_t(code);
    } else {
      return kMacParam;
    }
    return 0;
  }

  // Reads (and with set, first sets) the owner, group and rights of the item
  // a MacAccessInfo names by its folder and name: a Mac code.
  int32_t AccessOf(const MacVolume& v, MacFolder& folder, bool set, uint8_t* r) {
    std::string mac;
    // The record holds the owner at 8, the group at 12, the rights at 16, the parent folder at 20
    // and the counted name at 24; 24 + 256 is its full 280 bytes.
    if (const int32_t e = MacCountedName(r + 24, 256, &mac)) return e;
    const uint32_t parent = GetBE32(r + 20);
    MacItem item;
    int32_t code = MacFindItem(folder, parent, mac, true, &item);
    // The root has no entry in a listing, so its own name is not found as an item. The fallback
    // applies only under the root's id or the id of its parent, and only if the names match when
    // case is ignored.
    if ((code == kMacNotFound || code == kMacNoFolder) && (parent == kMacRootId || parent == kMacRootParentId) &&
        MacFoldCase(mac) == MacFoldCase(MacRootName(conf_, v))) {
      // The root named by the volume's name.
      MacItem root;
      code = MacFindItem(folder, kMacRootId, "", true, &root);
      // MacItem cannot be copied because it owns its descriptor. The swap gives the root's
      // descriptor to item, and the one found before is closed when the temporary goes out of
      // scope.
      std::swap(item.dirfd, root.dirfd);
      item.entry = root.entry;
      item.self = true;
    }
    if (code) return code;
    // The item itself through a path descriptor: never a link.
    const char* name = item.self && item.entry.id == kMacRootId ? "." : item.entry.linuxName.c_str();
    // With O_PATH and O_NOFOLLOW a link is opened as the link itself, so the fstat below sees its
    // type and refuses it. Later steps use this descriptor, so a rename in between cannot lead
    // them to another item.
    const int fd = openat(item.dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return MacCodeOfErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      close(fd);
      return kMacNotFound;
    }
    char proc[48];
    // A path descriptor is not accepted by fchown or fchmod. The /proc path leads chown and chmod
    // to the very item that was opened.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (set) {
      const uint32_t owner = GetBE32(r + 8), group = GetBE32(r + 12), rights = GetBE32(r + 16);
      if (v.locked) code = kMacLocked;
      // The owner is changed only when it differs, so a process without the right to chown can
      // still set the mode of its own files. chown comes before chmod because it may clear the
      // set-id bits; the mode read earlier puts them back.
      if (code == 0 && (owner != st.st_uid || group != st.st_gid) && chown(proc, uid_t(owner), gid_t(group)) != 0)
        code = MacCodeOfErrno(errno);
      if (code == 0 && chmod(proc, (st.st_mode & 07000) | MacModeOfRights(rights)) != 0) code = MacCodeOfErrno(errno);
      // Read again so that the record returns what the item has now, also when a change was
      // refused or only partly made.
      if (fstat(fd, &st) != 0 && code == 0) code = MacCodeOfErrno(errno);
      Log("privileges of \"%s\" set: %d", item.entry.linuxName.c_str(), int(code));
    }
    close(fd);
    PutBE32(r + 8, uint32_t(st.st_uid));
    PutBE32(r + 12, uint32_t(st.st_gid));
    PutBE32(r + 16, MacRightsOf(st));
    return code;
  }

  // The name of a user or group id ('MapI') or the id of a name ('MapN'): a Mac code.
  int32_t MapOf(bool byName, uint8_t* r) {
    const uint16_t kind = GetBE16(r + 8);
    if (byName) {
      std::string mac;
      // The name field runs from offset 12 over 34 bytes: a count and up to 33 characters.
      if (const int32_t e = MacCountedName(r + 12, 34, &mac)) return e;
      uint32_t id = 0;
      const int32_t code = MacIdOfName(kind, Utf8OfMacRoman(mac), &id);
      PutBE32(r + 4, id);
      return code;
    }
    std::string name, mac;
    const int32_t code = MacNameOfId(kind, GetBE32(r + 4), &name);
    MacRomanOfUtf8(name, &mac);
    // Cut to the 33 characters that fit behind the count. The whole 36 bytes up to the end of the
    // 48-byte record are cleared first, so nothing of the request's old name is sent back.
    mac.resize(std::min<size_t>(mac.size(), 33));
    std::memset(r + 12, 0, 36);
    r[12] = uint8_t(mac.size());
    std::memcpy(r + 13, mac.data(), mac.size());
    return code;
  }

  // ---- "RfsDel": deletes, a new folder, a rename and the erase

  int32_t Deletes(uint32_t call, const uint8_t* args) {
    const uint32_t reference = GetLE32(args + 36);
    Delay(call);
    switch (call) {
      case "Delt"_fc: {
        const MacVolume* v = MacVolumeOf(conf_, reference);
        if (!v) return kMacNoVolume;
        MacFolder folder(v->folder, v->state, MacRootName(conf_, *v), log_);
        return Messages([&](uint32_t tag, const std::string& body) -> int32_t {
          // The three tags are one operation with different rules, and each has its own answer: a
          // check gets 'DeCR', a file delete 'DeDR', a folder delete 'DeDN'. An item that cannot
          // be deleted gets its code in the record, and the command goes on.
          const bool check = tag == "DeCK"_fc, queued = tag == "DeQD"_fc, now = tag == "DeDN"_fc;
          if (!(check || queued || now) || body.size() != kMacFileDataSize) {
            Log("delete: a message %s of %zu bytes", FourChar(tag).c_str(), body.size());
            return kMacParam;
          }
          std::string reply = body;
          auto* r = reinterpret_cast<uint8_t*>(reply.data());
          const int32_t code = DeleteOne(*v, folder, check, queued, r);
          r[0] = uint8_t(uint16_t(code) >> 8);
          r[1] = uint8_t(code);
          const uint32_t answer = check ? "DeCR"_fc : queued ? "DeDR"_fc : "DeDN"_fc;
          return Send(kMessage, answer, 0, reply.data(), uint32_t(reply.size())) ? 0 : kEnded;
        });
      }
      case "DCrt"_fc:
      case "DRen"_fc: {
        Frame f;
        uint8_t body[kMaxMessage];
        if (const int32_t r = NextMessage(&f, body)) return r;
        const uint32_t want = call == "DCrt"_fc ? "DeND"_fc : "DeNN"_fc;
        if (f.kind != kMessage || f.tag != want || f.count != kMacFileRefSize) {
          Log("%s: a %s of %u bytes in place of %s", FourChar(call).c_str(), FourChar(f.tag).c_str(), f.count,
              FourChar(want).c_str());
          return kMacParam;
        }
        // These calls take the volume from the message, big-endian at offset 0, not from the
        // command's arguments. The folder id is at 4 and the counted name at 8, and 8 + 32 gives
        // the 40 bytes required above.
        const MacVolume* v = MacVolumeOf(conf_, GetBE32(body));
        if (!v) return kMacNoVolume;
        std::string mac;
        if (const int32_t e = MacCountedName(body + 8, 32, &mac)) return e;
        MacFolder folder(v->folder, v->state, MacRootName(conf_, *v), log_);
        const int32_t code = call == "DCrt"_fc ? MakeFolder(*v, folder, GetBE32(body + 4), mac)
                                               : RenameItem(*v, folder, GetBE32(body + 4), mac);
        Log("%s of \"%s\" in %u on \"%s\": %d", call == "DCrt"_fc ? "new folder" : "rename",
            Utf8OfMacRoman(mac).c_str(), GetBE32(body + 4), v->name.c_str(), int(code));
        return code;
      }
      case "DClr"_fc: {
        const MacVolume* v = MacVolumeOf(conf_, reference);
        if (!v) return kMacNoVolume;
        // Checked before anything is opened, since the walk below deletes as it goes and nothing
        // could be put back.
        if (v->locked) return kMacLocked;
        // Word 1: the top folder of a sub-volume; 0 or the root: the whole volume.
        const uint32_t top = GetLE32(args + 4);
        int fd = -1;
        if (top == 0 || top == kMacRootId) {
          fd = MacOpenFolder(v->folder, "");
          if (fd < 0) return MacCodeOfErrno(-fd);
        } else {
          MacFolder folder(v->folder, v->state, MacRootName(conf_, *v), log_);
          MacItem item;
          if (const int32_t e = MacFindItem(folder, top, "", true, &item)) return e;
          // O_DIRECTORY and O_NOFOLLOW make the open fail if the name has become a file or a link
          // since it was looked up, so the erase cannot start outside the served folder.
          fd = openat(item.dirfd, item.entry.linuxName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) {
            const int e = errno;
            return MacFolderCodeOfErrno(e);
          }
        }
        // Empties the folder but keeps the folder itself, for a sub-volume as for the whole
        // volume. A failure does not stop the walk, so items may be gone even when the code is not
        // 0.
        const int32_t code = MacClearFolder(fd, log_);
        close(fd);
        Log("folder %u of volume \"%s\" is erased: %d", top ? top : kMacRootId, v->name.c_str(), int(code));
        return code;
      }
      default:
        Log("command %s of \"RfsDel\" is not carried out here", FourChar(call).c_str());
        return kMacUnimp;
    }
  }

  // One 'DeCK' check, 'DeQD' file delete or 'DeDN' folder delete of the item a
  // MacFileData names by its folder (+32) and name (+36): a Mac code.
  int32_t DeleteOne(const MacVolume& v, MacFolder& folder, bool check, bool queued, const uint8_t* r) {
    std::string mac;
    if (const int32_t e = MacCountedName(r + 36, 32, &mac)) return e;
    MacItem item;
    if (const int32_t e = MacFindItem(folder, GetBE32(r + 32), mac, false, &item)) return e;
    if (v.locked) return kMacLocked;
    // A locked item is told by the check and refused by a folder delete; a
    // queued file delete comes after the check (or with force) and removes it.
    if (!queued && MacItemLocked(item.dirfd, item.entry)) return kMacLocked;
    // A check stops here, after the same tests as a folder delete, and has changed nothing.
    if (check) return 0;
    return MacRemoveEntry(item.dirfd, item.entry);
  }

  int32_t MakeFolder(const MacVolume& v, MacFolder& folder, uint32_t parent, const std::string& mac) {
    std::string linuxName;
    if (const int32_t e = MacLinuxName(mac, &linuxName)) return e;
    MacItem item;
    // The search ignores case, so "Notes" is refused where "notes" exists although Linux would
    // allow both. Only kMacNotFound lets the creation go on; the open folder that the search left
    // in item is then the place for mkdirat.
    const int32_t found = MacFindItem(folder, parent ? parent : kMacRootId, mac, false, &item);
    if (found == 0) return kMacDupName;
    if (found != kMacNotFound) return found;
    if (v.locked) return kMacLocked;
    // The final permissions are 0777 less the process's umask. If the name was created after the
    // search, mkdirat fails with EEXIST, which becomes kMacDupName.
    if (mkdirat(item.dirfd, linuxName.c_str(), 0777) != 0) return MacCodeOfErrno(errno);
    return 0;
  }

  // Renames the volume (folder 2: the name kept in the state folder) or a folder.
  int32_t RenameItem(const MacVolume& v, MacFolder& folder, uint32_t id, const std::string& mac) {
    std::string linuxName;
    if (const int32_t e = MacLinuxName(mac, &linuxName)) return e;
    if (v.locked) return kMacLocked;
    if (id == kMacRootId || id == 0) {
      // A volume name may have at most 27 bytes in Mac Roman, the same limit that MacParseVolume
      // sets. The served folder itself keeps its Linux name.
      if (mac.size() > 27) return kMacBadName;
      return MacCodeOfErrno(MacSaveFile(v.state + "/name", mac));
    }
    MacItem item;
    // An empty name asks for the folder of this id itself, which gives its parent folder open in
    // item and its present Linux name.
    if (const int32_t e = MacFindItem(folder, id, "", true, &item)) return e;
    MacItem clash;
    const int32_t found = MacFindItem(folder, item.parent, mac, false, &clash);
    // The search ignores case, so changing "work" to "Work" finds the folder itself. Comparing ids
    // lets that pass while another item of the same name is refused.
    if (found == 0 && clash.entry.id != item.entry.id) return kMacDupName;
    if (found != 0 && found != kMacNotFound) return found;
    // Not over another item (one equal but for case is the folder itself).
    const unsigned flags = item.entry.linuxName == linuxName ? 0 : RENAME_NOREPLACE;
    // An item that took the new name since the search makes RENAME_NOREPLACE fail with EEXIST. An
    // unchanged name goes without the flag, since the folder would stand in its own way; the
    // rename then does nothing and succeeds.
    if (renameat2(item.dirfd, item.entry.linuxName.c_str(), item.dirfd, linuxName.c_str(), flags) != 0)
      return MacCodeOfErrno(errno);
    return 0;
  }

  // ---- "RfsCountdown": one-shot calls

  void Delay(uint32_t call) {
    const auto it = conf_.test.delayMs.find(call);
    if (it != conf_.test.delayMs.end()) ch_.Pause(it->second);
  }
  bool Damaged(uint32_t call) const { return conf_.test.damaged.count(call) != 0; }

  int32_t Countdown(uint32_t call, const uint8_t* args) {
    const uint32_t sub = GetLE32(args), a0 = GetLE32(args + 4);
    switch (call) {
      case "GTmg"_fc: {
        Delay(call);
        uint8_t timing[16] = {};
        // The time is kept in 64 bits but sent in 32, so it is held at 4294967295 microseconds,
        // about 71 minutes, and does not wrap round to a small number.
        PutBE32(timing, uint32_t(std::min<int64_t>(lastMicros_, UINT32_MAX)));
        return Send(kMessage, call, 0, timing, Damaged(call) ? 8 : 16) ? 0 : kEnded;
      }
      case "RxPt"_fc: {
        // The limit comes first because ReadStream keeps the whole transfer in memory.
        if (a0 > uint32_t(kMacMaxTestSize)) return kMacParam;
        const int64_t start = ch_.NowMicros();
        std::string bytes;
        if (const int32_t r = ReadStream(a0, &bytes)) return r;
        // The delay falls between the two clock readings, so a configured delay makes the measured
        // transfer slower.
        Delay(call);
        lastMicros_ = ch_.NowMicros() - start;
        return 0;
      }
      case "TxPt"_fc: {
        if (a0 > uint32_t(kMacMaxTestSize)) return kMacParam;
        const int64_t start = ch_.NowMicros();
        Delay(call);
        const std::string piece(kStreamPiece, 'T');
        // One piece of filler is sent again and again, the last time in part: 70000 bytes go as
        // 32768, 32768 and 4464. A damaged call sends half the count and still ends with 0.
        for (uint32_t left = Damaged(call) ? a0 / 2 : a0; left > 0;) {
          const uint32_t n = std::min<uint32_t>(left, uint32_t(kStreamPiece));
          if (!Send(kStream, 0, 0, piece.data(), n)) return kEnded;
          left -= n;
        }
        lastMicros_ = ch_.NowMicros() - start;
        return 0;
      }
      case "CnDn"_fc:
        return RunCountdown(sub);
      case "Defs"_fc: {
        Delay(call);
        const uint32_t value = GetBE32(args + 8);
        char text[16];
        std::snprintf(text, sizeof text, "%u\n", value);
        if (const int e = MacSaveFile(conf_.state + "/deferral", text)) return MacCodeOfErrno(e);
        Log("the deferral is set to %u", value);
        return 0;
      }
      case "Defr"_fc: {
        Delay(call);
        std::string text;
        uint32_t value = 0;
        // Without a kept file the value stays 0, so a deferral that was never set is answered as 0
        // and not as an error.
        if (MacReadFile(conf_.state + "/deferral", &text)) value = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
        uint8_t reply[4];
        PutBE32(reply, value);
        return Send(kMessage, call, 0, reply, Damaged(call) ? 2 : 4) ? 0 : kEnded;
      }
      default:
        Log("call %s of the countdown service is not carried out here", FourChar(call).c_str());
        return kMacUnimp;
    }
  }

  int32_t RunCountdown(uint32_t sub) {
    if (sub != "CntD"_fc) return kMacParam;
    std::string spec;
    if (const int32_t r = ReadStream(256, &spec)) return r;
    const auto* p = reinterpret_cast<const uint8_t*>(spec.data());
    const uint32_t seconds = GetBE32(p);
    const int length = p[4];
    // The specification is 256 bytes: four of seconds, one of length, then the text. With 250 the
    // last character is at offset 254, still inside the buffer.
    if (length > 250) return kMacParam;
    std::string text;
    for (int i = 0; i < length; ++i) {
      // Builds text for the log: printable ASCII stays, line ends become spaces, and bytes from A0
      // up become the two-byte UTF-8 form of the same code. E9, for example, gives C3 A9. Other
      // control bytes and 80 to 9F become question marks.
      const uint8_t c = p[5 + i];
      if (c >= 0x20 && c < 0x7F) text += char(c);
      else if (c == '\r' || c == '\n') text += ' ';
      else if (c >= 0xA0) text += char(0xC0 | (c >> 6)), text += char(0x80 | (c & 0x3F));
      else text += '?';
    }
    Log("a backup by the server begins in %u seconds: %s", seconds, text.c_str());
    Delay("CnDn"_fc);
    // The countdown runs while the server may stop it.
    for (int64_t left = int64_t(seconds) * 1000; left > 0;) {
      // Waits of at most a second are measured with the channel's clock, so a frame that cuts one
      // short takes off only the time that has really passed.
      const int64_t begun = ch_.NowMicros();
      const int w = ch_.WaitReadable(int(std::min<int64_t>(left, 1000)));
      if (w < 0) return Fail("the server ended the link in a countdown"), kEnded;
      if (w > 0) {
        Frame f;
        const int32_t r = Next(&f);
        if (r == kAborted) Log("the countdown was stopped by the server");
        if (r) return r;
        // A message or stream data does not stop the countdown; its body is dropped. An abort, a
        // frame of another kind or an oversized message has already returned above.
        if (!Drop(f.count)) return kEnded;
      }
      // At least one millisecond is taken off each round, so the loop comes to an end even when
      // frames arrive faster than the millisecond count moves.
      left -= std::max<int64_t>(1, (ch_.NowMicros() - begun) / 1000);
    }
    Log("the countdown ran out");
    return 0;
  }

  MacChannel& ch_;
  const MacConfig& conf_;
  MacLogFn log_;
  // Set by Fail and returned by Run. It has a meaning only once a method has answered false or
  // kEnded.
  std::string end_;
  // Set together with service_, which is empty while this is false.
  bool open_ = false;
  std::string service_;
  // Kept over commands and open records, because 'GTmg' asks for the time in a call of its own. It
  // is 0 before the first test transfer.
  int64_t lastMicros_ = 0;  // the last test transfer
  std::map<uint32_t, int> arrived_;  // messages counted for --crash
  bool crashed_ = false;
};

// Makes one level only, so the folder above must exist. One that is already there counts as
// success, and its permissions are left alone.
int MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

}  // namespace

// Turns a system error into the Mac code the server sees. An errno not listed becomes the general
// I/O error, so a new case is needed wherever the server should be able to tell an error apart.
int32_t MacCodeOfErrno(int e) {
  switch (e) {
    case 0: return kMacNoErr;
    case ENOENT: return kMacNotFound;
    case EEXIST: return kMacDupName;
    case ENOTEMPTY: return kMacBusy;
    case EACCES:
    case EPERM: return kMacAccess;
    case ENOSPC: return kMacDiskFull;
    case EROFS: return kMacWriteProt;
    default: return kMacIoErr;
  }
}

// For opening a folder, where a missing name, a file in its place or a link all mean that there is
// no such folder. MacCodeOfErrno alone would give "not found" or an I/O error for them.
int32_t MacFolderCodeOfErrno(int e) {
  return e == ENOENT || e == ENOTDIR || e == ELOOP ? kMacNoFolder : MacCodeOfErrno(e);
}

bool MacKnownService(const std::string& service) {
  for (const char* s : kServices)
    if (service == s) return true;
  return false;
}

// The known name is tested before the path is built, so an arbitrary service name from an open
// record never reaches the file system. Only a regular file counts as an installed set.
bool MacSetInstalled(const std::string& state, const std::string& service) {
  struct stat st;
  return MacKnownService(service) && stat((state + "/sets/" + service + ".set").c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// Writes the bytes to a file beside the target, forces them to disk and then renames it over the
// target. A reader therefore finds the old content or the new, never a part. On a failed write the
// old file stays and the one beside it is removed. Returns 0 or errno.
int MacSaveFile(const std::string& path, const std::string& bytes) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (const int e = MakeFolder(path.substr(0, slash))) return e;
  const std::string aside = path + ".new";
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  size_t at = 0;
  int e = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing without an error would repeat for ever, so it is ended as EIO.
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    at += size_t(n);
  }
  // The data must be on disk before the rename; otherwise a power failure could leave the new name
  // on an empty or partial file. The error of close is kept only if no earlier one exists.
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(aside.c_str(), path.c_str()) != 0) e = errno;
  if (e) unlink(aside.c_str());
  return e;
}

// An empty file is a success with an empty string. When the file cannot be opened, the caller's
// string is not touched; after a read error it may hold a part, so its content counts only when
// the answer is true.
bool MacReadFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

// Reads "name=folder" with flags after commas, as in "Work=/srv/work,locked". The first '=' ends
// the name, so the folder may contain another one but no comma. An unknown flag is refused, and so
// is the empty one after a trailing comma. The caller's volume is written only on success.
bool MacParseVolume(const std::string& text, MacVolume* out) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  MacVolume v;
  v.name = text.substr(0, eq);
  // The 27 is counted in Mac Roman bytes after the conversion, not in UTF-8, so an accented letter
  // counts once. A name with a character that cannot be converted is refused.
  if (v.name.find(':') != std::string::npos || !MacRomanOfUtf8(v.name, &v.macName) || v.macName.size() > 27)
    return false;
  std::string rest = text.substr(eq + 1);
  size_t comma = rest.find(',');
  v.folder = rest.substr(0, comma);
  if (v.folder.empty()) return false;
  while (comma != std::string::npos) {
    // Each round cuts off what was read up to the comma. When no further comma is found, the rest
    // of the text is the last flag and the loop ends after it.
    rest = rest.substr(comma + 1);
    comma = rest.find(',');
    const std::string flag = rest.substr(0, comma);
    if (flag == "startup") v.startup = true;
    else if (flag == "locked") v.locked = true;
    else if (flag == "shared") v.shared = true;
    else return false;
  }
  *out = v;
  return true;
}

// Blocks until the link ends and returns the reason as text. Each call starts with a fresh
// session, so no open service, test time or message count carries over from an earlier link.
std::string MacServe(MacChannel& ch, const MacConfig& conf, MacLogFn log) {
  Session s(ch, conf, log);
  return s.Run();
}
