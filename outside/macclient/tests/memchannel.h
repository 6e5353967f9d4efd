// An in-memory channel for the session: the server's bytes given at once, what
// the session writes kept; its clock moves only by the session's pauses.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "clientd/openrec.h"
#include "hostio/endian.h"
#include "macclient/macsession.h"

namespace macclient_test {

// Stands in for a link: a test hands over a whole request, the session reads it through
// MacChannel, and its replies pile up in out for Parse to split. The free functions build the
// request from an open record and frames of four little-endian words (kind, zero, tag, body
// length) followed by the body. When the input runs out the channel reports kClLinkLost, so a
// session waiting for more sees its link end.
class MemChannel : public MacChannel {
 public:
  explicit MemChannel(std::string in) : in_(std::move(in)) {}
  int Read(void* bytes, size_t size) override {
    if (in_.size() - at_ < size) {
      // A read is all or nothing: with 4 bytes left, a read of 16 drops those 4, and later reads
      // of one byte or more fail too.
      at_ = in_.size();
      return kClLinkLost;
    }
    std::memcpy(bytes, in_.data() + at_, size);
    at_ += size;
    return 0;
  }
  int Write(const void* bytes, size_t size) override {
    out.append(static_cast<const char*>(bytes), size);
    return 0;
  }
  // The wait time is ignored: the answer is ready or lost, never a timeout.
  int WaitReadable(int) override { return at_ < in_.size() ? 1 : kClLinkLost; }
  void Pause(int ms) override { clock += int64_t(ms) * 1000; }
  // Each call moves the clock on by 7, so two calls never return the same time even without a
  // pause.
  int64_t NowMicros() override { return clock += 7; }

  std::string out;
  int64_t clock = 0;

 protected:
  std::string in_;
  size_t at_ = 0;
};

inline std::string LE(uint32_t v) {
  std::string s(4, '\0');
  hostio::PutLE32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
inline std::string BE(uint32_t v) {
  std::string s(4, '\0');
  hostio::PutBE32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// High byte first: 512 becomes 02 00. The brace list keeps zero bytes, which a C string would end
// at.
inline std::string BE16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

inline std::string OpenBytes(uint32_t kind, uint32_t command, const std::string& service) {
  ClOpenRecord rec;
  rec.kind = kind;
  rec.command = command;
  rec.service = service;
  uint8_t b[kClOpenSize];
  EXPECT_TRUE(ClPutOpen(rec, b));
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}
inline std::string Open(const std::string& service, uint32_t command = "nSSv"_fc) {
  return OpenBytes(kClOpenTransaction, command, service);
}
inline std::string FrameBytes(uint32_t kind, uint32_t tag, const std::string& body = "") {
  return LE(kind) + LE(0) + LE(tag) + LE(uint32_t(body.size())) + body;
}
inline std::string Cmd(uint32_t tag, const std::string& body = "") { return FrameBytes(2, tag, body); }
inline std::string Msg(uint32_t tag, const std::string& body = "") { return FrameBytes(3, tag, body); }
inline std::string Data(const std::string& body) { return FrameBytes(4, 0, body); }
inline std::string Abort() { return FrameBytes(5, 0); }
// A one-shot call's command: the subcommand and nine argument words.
inline std::string Call(uint32_t tag, uint32_t sub, std::vector<uint32_t> words = {}) {
  std::string body = LE(sub);
  // Short lists are filled with zeros and longer ones cut, so the body is always 40 bytes.
  words.resize(9, 0);
  for (uint32_t w : words) body += LE(w);
  return Cmd(tag, body);
}

// What the session wrote, read back.
struct Out {
  enum Kind { Answer, Frame } kind;
  int32_t result = 0;  // an answer's, or an exit record's
  uint32_t platform = 0;
  uint32_t frame = 0, tag = 0;
  std::string body;
};
inline std::vector<Out> Parse(const std::string& s) {
  std::vector<Out> all;
  auto at = [&](size_t i) { return hostio::GetLE32(reinterpret_cast<const uint8_t*>(s.data()) + i); };
  // An incomplete record at the end is dropped without a sign, so a test sees only what was
  // written in full.
  for (size_t i = 0; i + 16 <= s.size();) {
    Out o;
    if (at(i) == kClAnswerMagic) {
      if (i + kClAnswerSize > s.size()) break;
      o.kind = Out::Answer;
      o.result = int32_t(at(i + 4));
      o.platform = at(i + 8);
      i += kClAnswerSize;
    } else {
      o.kind = Out::Frame;
      o.frame = at(i);
      o.result = int32_t(at(i + 4));
      o.tag = at(i + 8);
      const uint32_t n = at(i + 12);
      if (i + 16 + n > s.size()) break;
      o.body = s.substr(i + 16, n);
      i += 16 + n;
    }
    all.push_back(o);
  }
  return all;
}

}  // namespace macclient_test
