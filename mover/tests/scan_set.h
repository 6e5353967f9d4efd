// A storage set written by the real backup executor for the scan tests: trees of
// named files, a backup of one into a session, the files a session's catalog tree
// records, bytes of the data file zeroed, and a backup volume that serves given
// bytes for chosen nodes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devices/devices.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "test_volume.h"
#include "tree/tests/object_fixture.h"

// Files by path ('\' between folders) and size.
using ScanFiles = std::vector<std::pair<std::u16string, uint64_t>>;
inline const ScanFiles kScanFirst = {{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}, {u"d", 70000}};
inline const ScanFiles kScanSecond = {{u"e", 5000}, {u"docs\\f", 123457}, {u"g", 40000}};

// A file of a session's catalog tree: its name, storage position and length.
struct ScanEntry {
  std::u16string name;
  uint64_t position, length;
  bool operator<(const ScanEntry& o) const { return std::tie(name, position) < std::tie(o.name, o.position); }
  bool operator==(const ScanEntry&) const = default;
};

// Backs the tree up from source into set "Weekly" as a session of date (linked: the
// session whose state it holds): the executor's answer.
inline intptr_t ScanBackup(ModuleData* set, ModuleData* execution, ModuleData* source, TreeObject& tree,
                           const TDate& date, const TDate& linked = TDate()) {
  EngineStoreBlock req;
  req.execution = execution;
  req.source = source;
  req.snapshotDate = linked;
  req.destination = set;
  req.tree = tree.obj;
  req.sessionDate = date;
  req.fetchMode = 1;
  req.sourceName = req.sourceDisplayName = TString(u"Vol");
  req.destinationName = TString(u"Weekly");
  return gBackupExecutorClass->send("EnBk"_fc, &req);
}

// The files of the session's catalog tree, in order.
inline std::vector<ScanEntry> ScanSessionFiles(ModuleData* set, const TDate& date) {
  ModuleData* t = nullptr;
  EXPECT_EQ(set->send("RSRq"_fc, &date, 5, &t, 0), 0);
  std::vector<ScanEntry> out;
  if (!t) return out;
  const TreeNodes& n = *TreeNodeSpace(t);
  n.Walk(0, [&](int32_t r) {
    if (r > 0) out.push_back({n.Name(r), n.Wide(r, treefmt::kPosition), n.Wide(r, treefmt::kLength)});
  });
  set->send("RSRe"_fc, &date, 5);
  std::sort(out.begin(), out.end());
  return out;
}

// Zeroes bytes [at, at + n) of the member data of the data file at path.
inline void ScanZero(const std::string& path, uint64_t at, size_t n) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> zeros(n, 0);
  EXPECT_EQ(pwrite(fd, zeros.data(), n, off_t(kDevFileDataOffset + at)), ssize_t(n));
  close(fd);
}

// A backup volume that serves the bytes given here for chosen nodes, the test
// volume's pattern for the others.
inline std::map<int32_t, Bytes>& Served() {
  static std::map<int32_t, Bytes> served;
  return served;
}
inline intptr_t servedData(ModuleData* self, uint8_t* at, int32_t* count) {
  TestFetch& item = Volumes()[self].item;
  auto it = Served().find(item.node);
  if (it == Served().end()) return volData(self, at, count);
  const uint64_t n = std::min<uint64_t>(uint64_t(*count), item.size - item.position);
  std::memcpy(at, it->second.data() + item.position, size_t(n));
  item.position += n;
  *count = int32_t(n);
  return 0;
}
inline ClassData* ServingVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(BackupVolumeClass());
    ModDefine(c, "VFDa"_fc, Hnd<servedData>);
    return c;
  }();
  return cls;
}
