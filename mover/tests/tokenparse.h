// The token stream a sink received from the record reader, taken apart file by
// file as the file-writer and compare sinks take it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mover/pipe.h"
#include "tree/tree.h"

using Bytes = std::vector<uint8_t>;

struct Got {
  uint32_t token = 0;
  uint32_t item = 0;
  std::u16string path;
  std::map<uint64_t, Bytes> runs;  // by fork offset
  std::vector<uint32_t> tags;      // of the runs, in turn
  std::vector<uint64_t> sources;   // the archive address of each run's 'Fork'
  bool tail = false;
};

inline uint32_t TokenWord(const Bytes& b, size_t at) { return GetLE32(b.data() + at); }

// Takes the units a sink received apart: headers and run heads, then the run's
// data up to the unit's end.
inline std::vector<Got> Parse(const std::vector<Bytes>& units, const TreeNodes& session) {
  std::vector<Got> out;
  for (const Bytes& u : units) {
    size_t at = 0;
    while (at + 4 <= u.size()) {
      const uint32_t token = TokenWord(u, at);
      at += 4;
      if (token == kTokTail) {
        if (!out.empty()) out.back().tail = true;
        continue;
      }
      if (token == kTokFile || token == kTokResume) {
        Got g;
        g.token = token;
        g.item = TokenWord(u, at);
        TreeMakePath(session, int32_t(TokenWord(u, at + 8 + 4 * 8)), 2, &g.path);
        at += LeadFile::kSize + TokenWord(u, at + 72);
        out.push_back(std::move(g));
        continue;
      }
      EXPECT_EQ(token, kTokFork);
      if (token != kTokFork || out.empty()) return out;
      const uint64_t offset = TokenWord(u, at + 16) | uint64_t(TokenWord(u, at + 20)) << 32;
      out.back().tags.push_back(TokenWord(u, at + 4));
      out.back().sources.push_back(TokenWord(u, at + 24) | uint64_t(TokenWord(u, at + 28)) << 32);
      out.back().runs[offset].assign(u.begin() + long(at + LeadFork::kSize), u.end());
      break;
    }
  }
  return out;
}

