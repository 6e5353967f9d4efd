// What the remote Mac volume's dump tests share: big-endian fields, a file's stored
// stream built by hand (data fork, resource fork, Finder information, end block) and
// a receiver of what the dump reports.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/tests/macvrem_sink.h"
#include "hostio/streamparse.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
template <typename T>
Bytes Of(T rec) {
  rec.Marshall();
  auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}

// ---- A file's stored stream ----

Bytes Record(uint32_t flags, uint32_t id, const std::u16string& name, const Bytes& data) {
  Bytes r(60, 0);
  hostio::PutRecordTag(r.data());
  PutLE(&r[8], flags, 4);
  PutLE(&r[40], id, 4);
  PutLE(&r[48], data.size(), 8);
  PutLE(&r[56], name.size() * 2, 4);
  for (char16_t c : name) r.push_back(uint8_t(c)), r.push_back(uint8_t(c >> 8));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}
// The Finder information stream: type, creator, flags, location at 16; the extended flags byte at 41.
Bytes AfpInfo(uint32_t type, uint32_t creator, uint16_t flags) {
  Bytes b(60, 0);
  Put32(&b[16], type);
  Put32(&b[20], creator);
  b[24] = uint8_t(flags >> 8), b[25] = uint8_t(flags);
  b[26] = 0, b[27] = 40, b[28] = 0, b[29] = 80;  // vertical 40, horizontal 80
  b[41] = 0x80;
  return b;
}
struct Image {
  Bytes bytes;
  uint64_t dataAt = 0;  // where the data fork's bytes begin
};
Image FileImage(const Bytes& data, const Bytes& rsrc, bool endBlock = true, uint32_t dataFlags = 0) {
  Image im;
  const Bytes d = Record(dataFlags, hostio::kBackupData, u"", data);
  im.dataAt = 60;
  im.bytes = d;
  auto add = [&](const Bytes& b) { im.bytes.insert(im.bytes.end(), b.begin(), b.end()); };
  if (!rsrc.empty()) add(Record(0, hostio::kBackupAlternate, hostio::kAfpResourceName, rsrc));
  add(Record(0, hostio::kBackupAlternate, hostio::kAfpInfoName, AfpInfo("TEXT"_fc, "ttxt"_fc, 0x0100)));
  if (endBlock) add(Record(hostio::kRecordEnd, 0, u"", {}));
  return im;
}

// ---- What the sink hears ----

struct Answers {
  std::vector<VMacFileData> files;
  std::vector<std::pair<VMacFileInfo, intptr_t>> infos;
};
Answers& A() {
  static Answers a;
  return a;
}
intptr_t sinkFile(ModuleData*, const MacFsItem* f, const TString*) {
  EXPECT_EQ(f->result, f->file.result);
  A().files.push_back(f->file);
  return 0;
}
intptr_t sinkInfo(ModuleData*, const VMacFileInfo* i, intptr_t key) {
  A().infos.emplace_back(*i, key);
  return 0;
}
ClassData* DumpSinkClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SinkClass());
    ModDefine(c, "VDFR"_fc, Hnd<sinkFile>);
    ModDefine(c, "VDFI"_fc, Hnd<sinkInfo>);
    return c;
  }();
  return cls;
}

MacFsItem FileRec(int32_t node, const char16_t* name, uint64_t parent = 100) {
  MacFsItem f;
  f.item = node;
  f.file.name = TString(name);
  f.folderId = parent;
  return f;
}

}  // namespace
