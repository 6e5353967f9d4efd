// Shared helpers of the tree tests: byte builders and a small tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree/tree.h"

using Bytes = std::vector<uint8_t>;

inline void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Add64(Bytes& b, uint64_t v) {
  Add32(b, uint32_t(v));
  Add32(b, uint32_t(v >> 32));
}
inline void AddZeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// A tree by paths: a name ending in '\' is a folder; each entry's parent is the
// folder named by the text before its last component. Answers path -> reference.
struct SmallTree {
  TreeNodes t;
  std::vector<std::pair<std::u16string, int32_t>> refs;
  explicit SmallTree(const std::vector<std::u16string>& paths, uint32_t kind = "Rslt"_fc) {
    EXPECT_EQ(t.Init(kind, TTreeDate{}), 0);
    refs.emplace_back(u"", t.Add(0, u"R", true, 2));
    for (const std::u16string& p : paths) Add(p);
  }
  int32_t Add(const std::u16string& p) {
    const bool folder = p.back() == u'\\';
    const std::u16string body = folder ? p.substr(0, p.size() - 1) : p;
    const size_t cut = body.rfind(u'\\');
    const std::u16string parent = cut == std::u16string::npos ? u"" : body.substr(0, cut + 1);
    const std::u16string name = cut == std::u16string::npos ? body : body.substr(cut + 1);
    const int32_t r = t.Add((*this)[parent], name, folder, t.NextIdentity());
    EXPECT_NE(r, 0) << std::string(p.begin(), p.end());
    refs.emplace_back(p, r);
    return r;
  }
  int32_t operator[](const std::u16string& p) const {
    for (const auto& [k, r] : refs)
      if (k == p) return r;
    ADD_FAILURE() << "no node " << std::string(p.begin(), p.end());
    return 0;
  }
  // The path of every node still in the tree with its flags, in walk order.
  std::vector<std::pair<std::u16string, uint32_t>> Remaining() const {
    std::vector<std::pair<std::u16string, uint32_t>> out;
    t.Walk(0, [&](int32_t r) {
      for (const auto& [k, ref] : refs)
        if (ref == r) out.emplace_back(k, t.Flags(r));
    });
    return out;
  }
};
