// A fake of the Mac client's volume service for the remote Mac volume's tests: a
// tree of folders answered to a scan, and the fixture with a receiver of reports.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactrack_fixture.h"
#include "hfsdisk/tests/macvrem_sink.h"
#include "spine/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each int is narrowed to one byte, so a value above 255 would lose its high bits: 0x1f5 would be
// stored as 0xf5.
[[maybe_unused]] Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
// n bytes: the given ones first, zeros after.
[[maybe_unused]] Bytes Padded(Bytes head, size_t n) {
  head.resize(n, 0);
  return head;
}
// Takes the record by value, so Marshall changes a private copy and the caller's record keeps its
// host order.
template <typename T>
Bytes Of(T rec) {
  rec.Marshall();
  auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}
// Writes a length byte and then the characters, without a terminating zero: "abc" becomes 3, 'a',
// 'b', 'c'. The field needs room for one byte more than the name.
void Counted(const char* s, uint8_t* field) {
  field[0] = uint8_t(std::strlen(s));
  std::memcpy(field + 1, s, field[0]);
}
[[maybe_unused]] uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ---- The client's model ----

struct Item {
  uint32_t id;
  bool folder;
  std::string name;
  uint32_t dataSize = 0;
};
std::map<uint32_t, std::vector<Item>>& Tree() {
  static std::map<uint32_t, std::vector<Item>> t;
  return t;
}

Bytes NodeReply(uint32_t parentNode, uint16_t depth, uint32_t parentId, const Item& it) {
  HfsDiskNodeScan head{parentNode, 0, depth, 0};
  Bytes out = Of(head);
  if (it.folder) {
    MacDirInfo d{};
    d.attributes = macwire::kAttrFolder;
    d.nodeId = it.id;
    d.parentId = parentId;
    Counted(it.name.c_str(), d.name);
    const Bytes b = Of(d);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    MacFileInfo f{};
    f.nodeId = it.id;
    f.parentId = parentId;
    f.dataSize = it.dataSize;
    Counted(it.name.c_str(), f.name);
    const Bytes b = Of(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// "Scan": 'DInt' at the start; each folder's items, then the folder back; 'Stop' ends.
void ScanModel(TranData& t, uint32_t tag, const Bytes& body) {
  if (tag == 0) {
    Reply(t, "DInt"_fc, nullptr, 0);
  } else if (tag == "DScn"_fc) {
    HfsDiskDirScan s;
    std::memcpy(&s, body.data(), sizeof s);
    s.Marshall();
    // Indexing the map adds an empty entry for an unknown folder, so such a folder gives no items
    // and is just sent back below.
    for (const Item& it : Tree()[s.dirId]) {
      // Items lie one level below their folder: a scan at depth 0 gives items at depth 1.
      const Bytes r = NodeReply(s.folderNode, uint16_t(s.depth + 1), s.dirId, it);
      Reply(t, "NScn"_fc, r.data(), r.size());
    }
    // The body goes back byte for byte as received; the swapped copy in s serves just to read the
    // fields.
    Reply(t, "DScn"_fc, body.data(), body.size());
  } else if (tag == "Stop"_fc) {
    End(t, 0);
  }
}

class MacVRemTest : public MacVolumeTest {
 protected:
  ModuleData* v = nullptr;
  ModuleData* sink = nullptr;
  void SetUp() override {
    MacVolumeTest::SetUp();
    // Heard is a function's static and outlives a test, so what the last test heard must be
    // dropped here.
    H() = Heard{};
    Tree().clear();
    v = Open(hd);
    ASSERT_NE(v, nullptr);
    sink = NewOf(SinkClass());
    H().volume = v;
    // Drops what was sent so far, so that a test's counts and indexes start with its own messages.
    W().sent.clear();
  }
  void TearDown() override {
    sink->send("Dspo"_fc);
    if (v) ctl->send("PInC"_fc, hd);
    // Checked after the volume is given back with 'PInC', when no reservation may remain.
    EXPECT_EQ(W().reserved, 0);
    SetQueryAnswerer(nullptr);
    MacVolumeTest::TearDown();
  }
  std::vector<Sent> SentOf(uint32_t tag) {
    std::vector<Sent> out;
    for (const Sent& s : W().sent)
      if (s.tag == tag) out.push_back(s);
    return out;
  }
};

}  // namespace
