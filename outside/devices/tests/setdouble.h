// A storage set as the file device sees it, for the tests and the benchmark: its data
// file, the selectors that serve the file's data, and 'RDNx' so that the set can be its
// own requester.
#pragma once

#include "devices/devices.h"
#include "spine/kernel.h"

struct SetDouble {
  TFile file;
  uint64_t dataSize = 0;  // 'Rgds': 0 while the document holds only data
  int starts = 0;         // 'Rswr' calls
  RunDevSpData want;      // what 'RDNx' fills in
  int checksCode = kErrNoChunk;  // 'Rgbc': its answer, and the checks and their start when 0
  ChunkBlockChecks checks;
  uint64_t checksAt = 0;
  bool keeps = false;  // 'Rgwc' answers as 'Rgbc' (else it is not handled), 'Rsbc' is kept
  bool handed = false;  // 'Rsbc' gave checks (the last ones in handedChecks, from handedAt)
  ChunkBlockChecks handedChecks;
  uint64_t handedAt = 0;

  // A set object whose answers come from state, which outlives it.
  static ModuleData* New(SetDouble* state) {
    static ClassData* cls = MakeClass();
    auto* obj = FromWord<ModuleData*>(cls->send("New "_fc));
    *SliceOf<SetDouble*>(obj, cls) = state;
    return obj;
  }

 private:
  static SetDouble& Of(ModuleData* self) { return **SliceOf<SetDouble*>(self, self->cls); }
  static TFile* DataFile(ModuleData* self) { return &Of(self).file; }
  static int DataSize(ModuleData* self, uint64_t* out) {
    *out = Of(self).dataSize;
    return 0;
  }
  static int StartWrite(ModuleData* self) {
    SetDouble& s = Of(self);
    ++s.starts;
    const uint8_t zero[4] = {};
    int r = s.file.SetPosFromBegin(0);
    return r ? r : s.file.Write(zero, 4);
  }
  static int HasData(ModuleData* self, uint64_t n) {
    SetDouble& s = Of(self);
    int64_t size = int64_t(s.dataSize);
    if (!size && s.file.GetEOF(&size) != 0) return 0;
    return uint64_t(size) >= n ? 1 : 0;
  }
  static int BlockChecks(ModuleData* self, ChunkBlockChecks* out, uint64_t* at) {
    SetDouble& s = Of(self);
    if (s.checksCode == 0) *out = s.checks, *at = s.checksAt;
    return s.checksCode;
  }
  static int WriteChecks(ModuleData* self, ChunkBlockChecks* out, uint64_t* at) {
    return Of(self).keeps ? BlockChecks(self, out, at) : kErrNotSupported;
  }
  static int WrittenChecks(ModuleData* self, const ChunkBlockChecks* checks, uint64_t at) {
    SetDouble& s = Of(self);
    s.handed = checks != nullptr;
    if (checks) s.handedChecks = *checks, s.handedAt = at;
    return 0;
  }
  static int Next(ModuleData* self, RunDevSpData* rec) {
    *rec = Of(self).want;
    rec->filled = 1;
    return 0;
  }
  static ClassData* MakeClass() {
    auto* cls = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "TSet"_fc, 0, int(sizeof(void*))));
    ModDefine(cls, "Rgdf"_fc, Hnd<DataFile>);
    ModDefine(cls, "Rgds"_fc, Hnd<DataSize>);
    ModDefine(cls, "Rswr"_fc, Hnd<StartWrite>);
    ModDefine(cls, "KTdf"_fc, Hnd<HasData>);
    ModDefine(cls, "RDNx"_fc, Hnd<Next>);
    ModDefine(cls, "Rgbc"_fc, Hnd<BlockChecks>);
    ModDefine(cls, "Rgwc"_fc, Hnd<WriteChecks>);
    ModDefine(cls, "Rsbc"_fc, Hnd<WrittenChecks>);
    return cls;
  }
};
