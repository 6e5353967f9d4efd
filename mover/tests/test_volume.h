// A test volume for the source stage: it serves each file's bytes (a pattern of
// its node and offset) through the fetch selectors, fails reads where a test says,
// and the source subclass over it that fills the fetch records and keeps the
// volume's notices.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "mover/xen.h"
#include "stage_fixture.h"
#include "tree/tests/object_fixture.h"

inline constexpr int32_t kReadError = -1010;
inline constexpr uint64_t kAllBytes = ~uint64_t(0);
inline constexpr uint64_t kChunk = 2097152;
inline constexpr uint64_t kBig = 5000000;

inline uint8_t Content(int32_t node, uint64_t offset) { return uint8_t(node * 7 + offset * 13 + offset / 251); }
inline Bytes ContentOf(int32_t node, uint64_t from, uint64_t to) {
  Bytes b;
  for (uint64_t o = from; o < to; ++o) b.push_back(Content(node, o));
  return b;
}

// ---- the test volume ----------------------------------------------------------

// The record of the test volume's source stage: the file it names.
struct TestFetch : XenFetchItem {
  int32_t node = 0;
  uint64_t size = 0;
};

// A file's information as the volume finds it now, which the tree takes ('Tupi').
struct LiveInfo {
  uint64_t size = 0;
  int32_t refuse = 0;  // the tree's answer
};

struct VolumeState {
  ModuleData* consumer = nullptr;
  bool pending = false;
  TestFetch item;
  int32_t fetchError = 0;  // answer of 'VFet' with a consumer
  int32_t pollError = 0;   // answer of 'VFPo' once a file is pending
  std::map<int32_t, uint64_t> failAt;   // node -> offset from which reads fail
  std::map<int32_t, int32_t> openFail;  // node -> code the file fails to open with
  std::map<int32_t, LiveInfo> live;     // node -> what changed since the scan
  std::map<int32_t, int32_t> readEnd;   // node -> result of a file read to its end
  std::vector<int32_t> fetchFlags;      // per file handed over
  std::vector<uint64_t> positions;      // per file handed over
  int sessions = 0;                     // 'VFet' with a consumer
  uint64_t clockStep = 0;               // ms the clock moves at each read
};

// The clock of every ticker while a test sets it.
inline std::atomic<uint64_t> gNow{0};
inline uint64_t testClock() { return gNow.load(); }
inline std::map<ModuleData*, VolumeState>& Volumes() {
  static std::map<ModuleData*, VolumeState> v;
  return v;
}

inline intptr_t volFetch(ModuleData* self, ModuleData* consumer) {
  VolumeState& v = Volumes()[self];
  v.pending = false;
  if (consumer && v.fetchError) return v.fetchError;
  v.consumer = consumer;
  if (consumer) ++v.sessions;
  return 0;
}
inline intptr_t volFile(ModuleData* self, TestFetch* record) {
  VolumeState& v = Volumes()[self];
  if (v.pending) return -1;
  v.item = *record;
  v.pending = true;
  v.fetchFlags.push_back(int32_t(record->flags));
  v.positions.push_back(record->position);
  return 0;
}
inline intptr_t volPoll(ModuleData* self) {
  VolumeState& v = Volumes()[self];
  if (!v.pending) return 0;
  if (v.pollError) return v.pollError;
  TestFetch& item = v.item;
  item.result = v.openFail.count(item.node) ? v.openFail[item.node] : 0;
  LiveInfo* live = v.live.count(item.node) ? &v.live[item.node] : nullptr;
  if (live) item.size = live->size;
  if (intptr_t r = v.consumer->send("VRdB"_fc, &item, live)) return r;
  if (item.result == 0) {
    if (intptr_t r = v.consumer->send("VRdA"_fc, &item, kAllBytes)) return r;
    if (item.result == 0 && v.readEnd.count(item.node)) item.result = v.readEnd[item.node];
  }
  if (intptr_t r = v.consumer->send("VRdE"_fc, &item)) return r;
  v.pending = false;
  return 1;
}
inline intptr_t volData(ModuleData* self, uint8_t* at, int32_t* count) {
  VolumeState& v = Volumes()[self];
  TestFetch& item = v.item;
  gNow += v.clockStep;
  auto fail = v.failAt.find(item.node);
  if (fail != v.failAt.end() && item.position >= fail->second) {
    *count = 0;
    return item.result = kReadError;
  }
  const uint64_t n = std::min<uint64_t>(uint64_t(*count), item.size - item.position);
  for (uint64_t i = 0; i < n; ++i) at[i] = Content(item.node, item.position + i);
  item.position += n;
  *count = int32_t(n);
  return 0;
}

inline ClassData* VolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VFet"_fc, Hnd<volFetch>);
    ModDefine(c, "VFFi"_fc, Hnd<volFile>);
    ModDefine(c, "VFPo"_fc, Hnd<volPoll>);
    ModDefine(c, "VFDa"_fc, Hnd<volData>);
    return c;
  }();
  return cls;
}

// A catalog tree that takes a file's live information.
inline intptr_t treeUpdate(ModuleData* self, LiveInfo* live, int32_t node) {
  if (live->refuse) return live->refuse;
  TreeOf(self)->SetFileSize(node, live->size);
  return 0;
}
inline ClassData* LiveTreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SpineLookup("@gtr"_fc));
    ModDefine(c, "Tupi"_fc, Hnd<treeUpdate>);
    return c;
  }();
  return cls;
}

// ---- the volume's source stage ---------------------------------------------------

struct Recorded {
  uint32_t sel;
  intptr_t a;
  uint64_t id;
  std::u16string name;
};
inline std::vector<Recorded>& Notices() {
  static std::vector<Recorded> n;
  return n;
}

inline intptr_t srcAlloc(ModuleData*) { return ToWord(static_cast<XenFetchItem*>(new TestFetch)); }
inline intptr_t srcReset(ModuleData*, TestFetch* r) {
  r->node = 0;
  r->size = 0;
  return 0;
}
inline intptr_t srcBuild(ModuleData*, TestFetch* r, TreeNodeInfo*, TreeNodeInfo* file) {
  r->node = int32_t(file->words[8]);
  r->size = file->file->size;
  return 0;
}
inline intptr_t srcFileRecorded(ModuleData*, intptr_t parent, uint64_t id, TString* name, TDate*) {
  Notices().push_back({"Xefr"_fc, parent, id, name->Str()});
  return 0;
}
inline intptr_t srcFolderRecorded(ModuleData*, intptr_t folder, uint64_t id, TDate*) {
  Notices().push_back({"Xedr"_fc, folder, id, u""});
  return 0;
}

inline ClassData* SourceClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gXenClass);
    ModDefine(c, "Xeaf"_fc, Hnd<srcAlloc>);
    ModDefine(c, "Xerf"_fc, Hnd<srcReset>);
    ModDefine(c, "Xebf"_fc, Hnd<srcBuild>);
    ModDefine(c, "Xefr"_fc, Hnd<srcFileRecorded>);
    ModDefine(c, "Xedr"_fc, Hnd<srcFolderRecorded>);
    return c;
  }();
  return cls;
}

// A volume backed up by the tests: the test volume with its source stage, a
// creation date and an id.
inline intptr_t volSourceClass(ModuleData*) { return ToWord(SourceClass()); }
inline intptr_t volCreated(ModuleData*, TDate* out) {
  *out = TDate::FromFileTime(131000000000000000ull);
  return 0;
}
inline intptr_t volId(ModuleData*, uint64_t* out) {
  *out = 0x5151;
  return 0;
}
inline ClassData* BackupVolumeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(VolumeClass());
    ModDefine(c, "VEnC"_fc, Hnd<volSourceClass>);
    ModDefine(c, "Gcrt"_fc, Hnd<volCreated>);
    ModDefine(c, "VGud"_fc, Hnd<volId>);
    return c;
  }();
  return cls;
}
