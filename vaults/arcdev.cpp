// Device preflight, device login and truncation of a storage set.
#include <algorithm>

#include "devices/devices.h"
#include "spine/kernel.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "vaults/arcint.h"
#include "vaults/medianame.h"

namespace {

constexpr uint32_t kSkipOption = "ASkp"_fc;
constexpr uint32_t kApMarkedBad = 0x400;  // the set's provider flag a truncation clears
constexpr uint32_t kClosedByTruncation = 3;
constexpr uint32_t kMarkCut = 0x1;
constexpr uint32_t kTrimTag = "KTrn"_fc;  // the truncation's borrower tag

ArcData& D(ModuleData* self) { return *ArcDataOf(self); }

// ---- Login ----

// 'RDLi': a device logged in for the set and kept until 'RDLo'.
intptr_t arcDevLogin(ModuleData* self, ModuleData* requester, ModuleData** driver, ModuleData** device,
                     intptr_t value) {
  ArcData& d = D(self);
  if (d.device) DEBUG_FAIL();  // a second login replaces the kept device
  ModuleData* got = nullptr;
  int r = RunRequest(self, driver, &got, requester, d.kind, &d.name, value);
  if (device) *device = got;
  d.device = got;
  return r;
}

// 'RDLo': the kept device is released; 0 when none is kept.
intptr_t arcDevLogout(ModuleData* self) {
  ArcData& d = D(self);
  ModuleData* device = d.device;
  d.device = nullptr;
  return device ? RunRelease(self, device, d.kind) : 0;
}

intptr_t arcDevMediaName(ModuleData* self, TString* out) { return out ? DevMediaName(D(self).kind, out) : kErrBadArgument; }

// ---- Preflight ----

// The media search of a preflight: whether a member's medium (or a blank one) is in a device.
intptr_t SearchMedia(ModuleData* self, int32_t index, uint64_t memberId, uint32_t flags) {
  ArcData& d = D(self);
  ModuleData* discoverer = nullptr;
  GetProgDiscovery(&discoverer, 0);
  uint32_t search = (flags & 0x01 ? 0x02 : 0) | (flags & 0x02 ? 0x01 : 0);
  DevMediaCreateData desc;
  desc.kind = d.kind;
  auto find = [&](const TString& name, uint64_t id) {
    desc.name = name;
    desc.memberId = id;
    ModuleData* device = nullptr;
    return intptr_t(DevFind(&desc, 0, &device, search, discoverer, 5));
  };
  auto done = [](intptr_t r) { return r == 0 || r == kDevCancelled; };
  TString name;
  ArcPack(&name, index, &d.name, 0);
  if (memberId == 0 || (flags & 0x08)) {
    search |= 0x01;
    if (!(flags & 0x10))
      if (intptr_t r = find(name, 0); done(r)) return r;
    intptr_t r = find(TString(), 0);
    return r;
  }
  intptr_t r = find(name, memberId);
  if (done(r)) return r;
  if (ProgGetOption(kSkipOption)) {
    search |= 0x01;
    TString next;
    ArcPack(&next, index + 1, &d.name, 0);
    desc.name = next;
    desc.memberId = 0;
    ModuleData* device = nullptr;
    r = DevFind(&desc, 0, &device, search, discoverer, 5);
    if (r == 0) {
      DevStatus status;
      device->send("DVGS"_fc, &status);
      if (status.code != kDevEmptyMember) r = kErrArcMediumState;
    }
    if (!done(r)) r = find(TString(), 0);
  }
  return r;
}

// 'RDPf': whether the medium of a member (index below 0: the member written next) is in a device.
intptr_t arcDevPreflight(ModuleData* self, int32_t index, uint32_t flags) {
  ArcData& d = D(self);
  if (d.kind == kArcKindFile) return index <= 0 ? 0 : kErrArcOneMember;
  uint64_t memberId = 0;
  if (index < 0) {
    index = 0;
    if (flags & 0x04) {
      ArcLast last;
      self->send("RVGt"_fc, &last);
      memberId = last.memberId;
      index = int32_t(last.index);
      flags |= 0x02;
    } else {
      flags |= 0x02 | 0x08;
    }
  } else {
    ArcVol vol;
    if (intptr_t r = self->send("RVIn"_fc, index, &vol)) {
      if ((flags & 0x0A) != 0x0A) return r;
      index = 0;
    } else {
      memberId = vol.memberId;
    }
  }
  if (d.kind == kArcKindDisk) {
    DevVolScan(0);
    gDevListClass->send("DVVS"_fc, 1);
    intptr_t r = SearchMedia(self, index, memberId, flags);
    gDevListClass->send("DVVS"_fc, 0);
    return r;
  }
  if (int r = DevScan(0)) return r;
  return SearchMedia(self, index, memberId, flags);
}

// ---- Truncation ----

// Walks the segments back from the last: the number kept (those before the first one
// dropped) when the set is cut at address. A segment ending beyond the address goes,
// and in modes other than 2 so do the earlier segments of its member.
int32_t KeptSegments(const ArcData& d, uint64_t address, intptr_t mode) {
  int32_t remembered = -1;
  for (int32_t i = int32_t(d.segCon->send("rgcn"_fc)) - 1; i >= 0; --i) {
    ArcSeg seg;
    d.segCon->send("rggt"_fc, i, &seg);
    if (seg.startAddress + seg.length > address) {
      remembered = seg.memberIndex;
      continue;
    }
    if (mode != 2 && seg.memberIndex == remembered) continue;
    return i + 1;
  }
  return 0;
}

// The sessions that keep data in the first `kept` segments, latest first; the latest
// gives the modified date and the counts of members and segments kept.
struct KeptSessions {
  TDateList dates;
  TDate latest;
  int32_t members = 0;
  int32_t segments = 0;
};
void FindKeptSessions(ModuleData* self, const ArcData& d, int32_t kept, KeptSessions* out) {
  TDate previous;
  bool first = true;
  for (int32_t i = kept - 1; i >= 0; --i) {
    ArcSeg seg;
    d.segCon->send("rggt"_fc, i, &seg);
    if (!first && seg.sessionDate == previous) continue;
    first = false;
    previous = seg.sessionDate;
    if (self->send("RSFd"_fc, &seg.sessionDate) < 0) continue;
    if (out->latest.IsDefault()) {
      out->latest = seg.sessionDate;
      out->members = seg.memberIndex + 1;
      out->segments = i + 1;
    }
    out->dates.Define(seg.sessionDate);
  }
}

// Removes from a session's tree the files whose data lies from cut on.
void TrimSession(ModuleData* self, const TDate& date, uint64_t cut) {
  ModuleData* tree = nullptr;
  if (self->send("RSRq"_fc, &date, kTrimTag, &tree, 0) != 0 || !tree) {
    DEBUG_FAIL();
    return;
  }
  tree->send("TMdH"_fc);
  tree->send("Tall"_fc, 0, kMarkCut);
  tree->send("Trmk"_fc, uint32_t(cut), uint32_t(cut >> 32), 0, 0x80000000u, kMarkCut, 0);
  tree->send("Tmrm"_fc, kMarkCut, kMarkCut);
  tree->send("Ttrm"_fc, 0, 0);
  tree->send("TMdS"_fc, 4, self);
  tree->send("Tchg"_fc);
  if (self->send("RSRe"_fc, &date, kTrimTag) != 0) DEBUG_FAIL();
}

// Deletes the sessions from the last to the first, except those listed in keep.
void DeleteSessions(ModuleData* self, const ArcData& d, const TDateList* keep) {
  for (intptr_t i = d.sessCon->send("rscn"_fc, 1) - 1; i >= 0; --i) {
    TDate date;
    d.sessCon->send("rsgt"_fc, i, &date, 0, 1);
    if (keep && keep->Lookup(date) >= 0) continue;
    if (self->send("RSsD"_fc, &date) != 0) DEBUG_FAIL();
  }
}

// Mode 1 on a file set: the data file's medium is named anew and holds no data.
intptr_t Reinitialise(ModuleData* self, ArcData& d) {
  DevMediaCreateData desc;
  desc.name = desc.setName = d.name;
  desc.kind = d.kind;
  if (d.cipherObject) d.cipherObject->send("CYgt"_fc, &desc.cipher);
  ModuleData *driver = nullptr, *device = nullptr;
  intptr_t r = self->send("RDLi"_fc, self, &driver, &device, 0);
  if (r != 0 || !device) return r;
  r = device->send("DVIn"_fc, 0, 0, &desc);
  self->send("RDLo"_fc);
  return r;
}

// 'KTrn': cuts the set at address (0: empties it).
intptr_t arcTruncate(ModuleData* self, uint64_t address, intptr_t mode, intptr_t) {
  ArcData& d = D(self);
  if (!d.store || !d.segCon || !d.sessCon) return kErrInvalidFile;
  if (intptr_t r = d.catalogFile ? d.catalogFile->send("FTLk"_fc) : 0) return r;
  if (d.mainStore && d.providerRefnum > 0)
    if (auto* pro = FromWord<ModuleData*>(d.mainStore->send("TSGM"_fc, "PRO1"_fc)))
      pro->send("PoMg"_fc, "ApSF"_fc, d.providerRefnum, 0, kApMarkedBad);
  TransBlock(self, "XTrc"_fc, self, d.providerRefnum, address);
  if (d.tracker) d.tracker->send("KTTD"_fc, d.providerRefnum, address);
  ArcDisposeTrees(self);
  d.modified.Reset();
  KeptSessions kept;
  if (address != 0) {
    const int32_t segments = KeptSegments(d, address, mode);
    FindKeptSessions(self, d, segments, &kept);
    DeleteSessions(self, d, &kept.dates);
    if (!kept.latest.IsDefault()) {
      // No file of the kept session may keep data in a dropped segment: the cut is the
      // address, or the start of the first dropped segment when that lies before it.
      uint64_t cut = address;
      if (kept.segments < d.segCon->send("rgcn"_fc)) {
        ArcSeg first;
        d.segCon->send("rggt"_fc, kept.segments, &first);
        cut = std::min(cut, first.startAddress);
      }
      d.modified = kept.latest;
      TrimSession(self, kept.latest, cut);
    }
  } else {
    while (int32_t r = int32_t(self->send("KTEn"_fc, 0))) self->send("KTDe"_fc, r, 0);
    self->send("FUpd"_fc);
    DeleteSessions(self, d, nullptr);
  }
  if (d.sessCon->send("rscn"_fc, 1) == 0) kept.members = kept.segments = 0;
  if (kept.members == 0 || uint32_t(kept.members) != d.memberCount) {
    d.memberCount = uint32_t(kept.members);
    if (d.memCon) d.memCon->send("rmsc"_fc, kept.members, 0, 0);
    const uint64_t capacity = d.last.capacity, nominal = d.last.nominalCapacity;
    d.last.Reset();
    if (d.flags & kArcFlagUserCapacity) {
      d.last.capacity = capacity;
      d.last.nominalCapacity = nominal;
    }
    d.last.closed = kClosedByTruncation;
  }
  for (intptr_t n = d.segCon->send("rgcn"_fc); n > kept.segments; --n) d.segCon->send("rgdl"_fc, n - 1);
  d.flags &= ~kArcFlagNewMember;
  ArcLast last;
  if (self->send("RVGt"_fc, &last) == 0) d.flags |= kArcFlagFresh;
  if (intptr_t r = self->send("FUpd"_fc)) return r;
  if (mode == 1 && d.kind == kArcKindFile) return Reinitialise(self, d);
  return 0;
}

}  // namespace

void ArcDevBuild(ClassData* cls) {
  ModDefine(cls, "RDPf"_fc, Hnd<arcDevPreflight>);
  ModDefine(cls, "RDLi"_fc, Hnd<arcDevLogin>);
  ModDefine(cls, "RDLo"_fc, Hnd<arcDevLogout>);
  ModDefine(cls, "RDMN"_fc, Hnd<arcDevMediaName>);
  ModDefine(cls, "KTrn"_fc, Hnd<arcTruncate>);
}
