// Reading a member image back by the reader's rules: the records of each segment
// over its recorded length, the data of each file's runs, and the records' shapes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <vector>

#include "mover/archive.h"
#include "mover/bench/chainexec.h"

using Bytes = std::vector<uint8_t>;

namespace readback {

using namespace archive;

// A segment as its executor recorded it.
using Segment = ChainSegment;

// One record read back.
struct Rec {
  size_t segment = 0;
  uint32_t magic = 0;
  uint32_t length = 0;
  uint32_t present = 0;
  uint64_t parentId = 0;  // 'Diry', 'File', 'Link'
  uint64_t nodeId = 0;    // and 'Fork', 'Tail'
  uint64_t offset = 0;    // 'Fork'
  uint32_t word = 0;      // 'Diry' folder word, 'Fork' compression
  uint64_t address = 0;
  Bytes data;  // 'Fork' and 'Cont' payload present
};

// The records of each segment, walked by the reader's rules over its recorded length.
inline std::vector<Rec> ReadBack(const Bytes& image, const std::vector<Segment>& segs, uint64_t session) {
  std::vector<Rec> out;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    const size_t size = size_t(s.end - s.start);
    EXPECT_LE(s.member + size, image.size());
    SegmentWalker w(image.data() + s.member, size, s.member);
    RecordSpot spot;
    int r;
    while ((r = w.Next(&spot)) == 0) {
      Rec rec;
      rec.segment = i, rec.magic = spot.head.magic, rec.length = spot.head.length, rec.present = spot.present;
      rec.address = s.start + spot.offset;
      const uint8_t* p = w.Record(spot);
      if (rec.magic == kDiry || rec.magic == kFile || rec.magic == kLink) {
        FAEntry e;
        EXPECT_EQ(e.Get(p, spot.present), 0);
        EXPECT_EQ(e.sessionDate.value, session);
        rec.parentId = e.parentId, rec.nodeId = e.nodeId, rec.word = e.folderWord;
      } else if (rec.magic == kFork && spot.present >= kForkHeadSize) {
        FAFork f;
        EXPECT_EQ(f.Get(p, spot.present), 0);
        rec.nodeId = f.nodeId, rec.offset = f.offset, rec.word = f.compression;
        rec.data.assign(p + kForkHeadSize, p + spot.present);
      } else if (rec.magic == kCont) {
        rec.data.assign(p + kHeadSize, p + spot.present);
      } else if (rec.magic == kTail) {
        FATail t;
        EXPECT_EQ(t.Get(p, spot.present), 0);
        EXPECT_EQ(t.sessionDate.value, session);
        rec.nodeId = t.nodeId;
      } else if (rec.magic == kSgmt) {
        FASegment h;
        EXPECT_EQ(h.Get(p, spot.present), 0);
        EXPECT_TRUE(h.PersistOk());
        EXPECT_EQ(h.startAddress, s.start);
        EXPECT_EQ(h.sessionDate.value, session);
      }
      out.push_back(std::move(rec));
    }
    EXPECT_EQ(r, kArcEnd) << "segment " << i << " at " << spot.offset;
  }
  return out;
}

// The data of each file's runs as read back: node id -> run offset -> bytes.
inline std::map<uint64_t, std::map<uint64_t, Bytes>> Runs(const std::vector<Rec>& recs) {
  std::map<uint64_t, std::map<uint64_t, Bytes>> runs;
  Bytes* run = nullptr;
  for (const Rec& r : recs) {
    if (r.magic == kFork) run = &runs[r.nodeId][r.offset];
    if ((r.magic == kFork || r.magic == kCont) && run) run->insert(run->end(), r.data.begin(), r.data.end());
  }
  return runs;
}

// (magic, length, bytes present) of each record.
struct Shape {
  uint32_t magic;
  uint32_t length;
  uint32_t present;
  bool operator==(const Shape&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Shape& s) {
  for (int i = 24; i >= 0; i -= 8) os << char(s.magic >> i);
  return os << " " << s.length << "/" << s.present;
}
inline std::vector<std::vector<Shape>> Shapes(const std::vector<Rec>& recs) {
  std::vector<std::vector<Shape>> out;
  for (const Rec& r : recs) {
    out.resize(r.segment + 1);
    out[r.segment].push_back({r.magic, r.length, r.present});
  }
  return out;
}

}  // namespace readback

using readback::ReadBack, readback::Rec, readback::Runs, readback::Segment, readback::Shape, readback::Shapes;
