// Seeded mutations of what a fake Mac client replies, for the remote Mac volume's
// harness (macfuzz_*_test.cpp; seeds and counts: macfuzz_seed.h).
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz_seed.h"
#include "hfsdisk/tests/mactrack_fixture.h"
#include "hostio/endian.h"

namespace {

// What a reply of a handler's command looks like: its tags with the size of each
// one's record, and the offsets of its fields worth setting to edge values.
struct ReplyShape {
  std::vector<std::pair<uint32_t, size_t>> tags;  // tag, record size (0: none)
  std::vector<size_t> fields;                     // offsets of 32-bit big-endian fields
  std::set<uint32_t> once;                        // tags a second copy of which breaks the exchange
  size_t RecordOf(uint32_t tag) const {
    for (const auto& t : tags)
      if (t.first == tag) return t.second;
    return 0;
  }
  bool Known(uint32_t tag) const {
    for (const auto& t : tags)
      if (t.first == tag) return true;
    return false;
  }
};

// A record of what was done to a case's replies.
struct Mutations {
  int applied = 0;
  bool fatal = false;  // the exchange cannot be read whole
  // Changes to how many fork bytes came: two may cancel out (one frame lost, another
  // sent twice), which no receiver can see.
  int forkCounts = 0;
  std::vector<std::string> log;
  void Note(const std::string& what, bool breaks) {
    ++applied;
    fatal = fatal || breaks;
    if (log.size() < 12) log.push_back(what);
  }
  void Count(const std::string& what) {
    ++forkCounts;
    Note(what, false);
  }
  // An error must show.
  bool MustFail() const { return fatal || forkCounts == 1; }
  std::string Text() const {
    std::string s;
    for (const std::string& l : log) s += l + "; ";
    return s;
  }
};

std::string TagText(uint32_t tag) {
  if (tag == 0) return "data";
  std::string s;
  for (int i = 3; i >= 0; --i) {
    const char c = char(tag >> (8 * i));
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// Mutates frames [from, end) of a fake transaction's queue. percent: the chance that
// a frame is changed. The command's end is never touched.
inline void MutateFrames(Rng& r, std::deque<Frame>& frames, size_t from, const ReplyShape& shape, uint32_t percent,
                  Mutations* m) {
  std::deque<Frame> out(frames.begin(), frames.begin() + long(from));
  for (size_t i = from; i < frames.size(); ++i) {
    Frame f = frames[i];
    if (f.end || !Chance(r, percent)) {
      out.push_back(f);
      continue;
    }
    const std::string was = TagText(f.tag);
    const size_t record = shape.RecordOf(f.tag);
    switch (Pick(r, 8)) {
      case 0:  // bits flipped
        if (f.body.empty()) break;
        for (uint32_t k = 1 + Pick(r, 3); k; --k) f.body[Pick(r, uint32_t(f.body.size()))] ^= uint8_t(1u << Pick(r, 8));
        m->Note(was + " flipped", false);
        break;
      case 1: {  // cut short
        if (f.body.empty()) break;
        const size_t n = Pick(r, uint32_t(f.body.size()));
        f.body.resize(n);
        // Fork bytes missing, or a record shorter than its own.
        if (f.tag == 0) m->Count(was + " cut to " + std::to_string(n));
        else m->Note(was + " cut to " + std::to_string(n), n < record);
        break;
      }
      case 2: {  // stretched
        const size_t n = 1 + Pick(r, Chance(r, 20) ? 3000 : 40);
        for (size_t k = 0; k < n; ++k) f.body.push_back(uint8_t(r()));
        if (f.tag == 0) m->Count(was + " stretched by " + std::to_string(n));
        else m->Note(was + " stretched by " + std::to_string(n), false);
        break;
      }
      case 3: {  // a wrong tag: another of the command's, raw data, or one it does not know
        const uint32_t pick = Pick(r, 3);
        const uint32_t tag = pick == 0 ? 0
                       : pick == 1 ? shape.tags[Pick(r, uint32_t(shape.tags.size()))].first
                                   : uint32_t(r()) | 0x20202020u;
        if (tag == f.tag) break;
        // A tag the command does not know breaks it; fork bytes taken for a record, or a
        // record for fork bytes, change how many came.
        const bool counts = (tag == 0 || (f.tag == 0 && !f.body.empty())) && shape.Known(0);
        const bool fatal = !shape.Known(tag);
        f.tag = tag;
        if (counts && !fatal) m->Count(was + " retagged " + TagText(tag));
        else m->Note(was + " retagged " + TagText(tag), fatal);
        break;
      }
      case 4:  // a field at an edge
        if (f.tag == 0 || shape.fields.empty() || f.body.size() < 4) break;
        {
          const size_t at = shape.fields[Pick(r, uint32_t(shape.fields.size()))];
          if (at + 4 > f.body.size()) break;
          const uint32_t v = EdgeWord(r, hostio::GetBE32(f.body.data() + at));
          hostio::PutBE32(f.body.data() + at, v);
          m->Note(was + " +" + std::to_string(at) + "=" + std::to_string(v), false);
        }
        break;
      case 5:  // sent twice
        out.push_back(f);
        if (f.tag == 0 && !f.body.empty()) m->Count(was + " twice");
        else m->Note(was + " twice", shape.once.count(f.tag) != 0);
        break;
      case 6:  // lost
        if (f.tag == 0 && !f.body.empty()) m->Count(was + " lost");
        else m->Note(was + " lost", false);
        continue;
      default:  // stray bytes
        out.push_back(Frame{0, std::vector<uint8_t>(1 + Pick(r, 100), 0x5A)});
        if (shape.Known(0)) m->Count("stray data before " + was);
        else m->Note("stray data before " + was, true);
        break;
    }
    out.push_back(f);
  }
  frames.swap(out);
}

}  // namespace
