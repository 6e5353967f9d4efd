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

// A packed node head: flags, attributes, parent, identity, match identity,
// position, length, date, scratch, kind, reserved, a one-unit name.
inline void AddHead(Bytes& b, uint32_t flags, uint32_t attrs, int32_t parent, uint64_t id, uint64_t match, uint64_t pos,
                    uint64_t len, uint64_t date, bool folder, char16_t name) {
  Add32(b, flags);
  Add32(b, attrs);
  Add32(b, uint32_t(parent));
  Add64(b, id);
  Add64(b, match);
  Add64(b, pos);
  Add64(b, len);
  Add64(b, date);
  Add32(b, 0);
  Add32(b, folder ? 0xFFFFFFFF : 1);
  Add32(b, 0);
  Add16(b, 1);
  Add16(b, name);
}
inline void AddDirPart(Bytes& b, uint16_t depth, std::vector<int32_t> children, uint32_t files) {
  Add64(b, 0);
  Add32(b, 0);
  Add16(b, depth);
  AddZeros(b, 18);
  Add32(b, files);
  Add32(b, uint32_t(children.size()));
  for (int32_t c : children) Add32(b, uint32_t(c));
  Add32(b, 0);
}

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
