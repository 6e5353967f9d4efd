// '@ARC': segments, members and the space and count checks before a backup.
#include <algorithm>
#include <utility>
#include <vector>

#include "devices/devices.h"
#include "spine/kernel.h"
#include "vaults/arcint.h"
#include "vaults/medianame.h"

namespace {

// The segment list of the set, read through the segment container.
struct Segs {
  // Null when the set has no segment container: Count then gives 0 and At a reset record.
  ModuleData* con;
  explicit Segs(ModuleData* self) : con(ArcDataOf(self)->segCon) {}
  int32_t Count() const { return con ? int32_t(con->send("rgcn"_fc)) : 0; }
  // The stored segment; a reset record out of range.
  ArcSeg At(int32_t i) const {
    ArcSeg s;
    if (con) con->send("rggt"_fc, i, &s);
    return s;
  }
  // Does not test con, so call it only with an index below Count(), which is 0 without a
  // container.
  intptr_t Store(int32_t i, const ArcSeg& s) const { return con->send("rgst"_fc, i, &s); }
};

// The end is exclusive: start 1000 and length 500 give 1500, the first address after the segment.
uint64_t EndOf(const ArcSeg& s) { return s.startAddress + s.length; }

// a + b, held at the largest value instead of wrapping around.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }

// The last member still takes data.
bool Continues(const ArcLast& last) { return last.spaceLeft != 0 && last.closed == 0; }

// A capacity as media are labelled: to the nearest whole mebibyte.
uint64_t NomRound(uint64_t capacity) {
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  // Adding half a unit before the division rounds to nearest: 1.5 MiB becomes 2 MiB, one byte less
  // becomes 1 MiB, and anything under half a MiB becomes 0.
  return (capacity + kMiB / 2) / kMiB * kMiB;
}

// ---- Segments ----

// Where a segment after the last would go: on a new member or, with onLast and a
// last member that takes more, going on on it (with its id when withId). The
// segment count; *last the last segment when there is one.
int32_t afterLast(ModuleData* self, Segs& segs, ArcSeg* out, bool onLast, bool withId, ArcSeg* last) {
  ArcData* d = ArcDataOf(self);
  out->Reset();
  // Member indexes start at 0, so the count is the index a new member would get. With no segments
  // this is the whole answer, and last stays as the caller passed it.
  out->memberIndex = int32_t(d->memberCount);
  const int32_t n = segs.Count();
  if (n == 0) return 0;
  *last = segs.At(n - 1);
  // Going on means the last index, for example 2 in a set of three members, and the next place on
  // that member. The start address is left at 0 for the caller to fill.
  if (onLast && Continues(d->last)) {
    out->memberIndex = int32_t(d->memberCount) - 1;
    out->indexOnMember = last->indexOnMember + 1;
    out->memberPosition = d->last.memberPosition;
    if (withId) out->memberId = d->last.memberId;
    out->memberDate = d->last.memberDate;
  }
  return n;
}

// Addresses run on across members: the new segment starts where the last one ends, even on a new
// medium. The result is the segment count, which is also the index the new segment will get.
// kArcFlagNewMember overrides append.
intptr_t arcSegAddr(ModuleData* self, ArcSeg* out, int append) {
  Segs segs(self);
  ArcSeg last;
  const bool onLast = append && !(ArcDataOf(self)->flags & kArcFlagNewMember);
  const int32_t n = afterLast(self, segs, out, onLast, true, &last);
  if (n == 0) return 0;
  out->startAddress = EndOf(last);
  return n;
}

intptr_t arcSegNew(ModuleData* self, const ArcSeg* seg, uint64_t end) {
  Segs segs(self);
  if (!segs.con || !seg) return kErrArcNoSegment;
  // Only these fields are taken from the caller; flags, missing and indexOnMember start at 0
  // whatever seg holds.
  ArcSeg s;
  s.memberIndex = seg->memberIndex;
  s.memberId = seg->memberId;
  s.memberDate = seg->memberDate;
  s.sessionDate = seg->sessionDate;
  s.startAddress = seg->startAddress;
  s.memberPosition = seg->memberPosition;
  s.writerValue = seg->writerValue;
  s.deviceValue = seg->deviceValue;
  // A segment that does not end after its start is a fault of the writer: it is
  // recorded empty, never with a length that wraps around.
  if (end <= s.startAddress) DEBUG_FAIL();
  // The caller gives the end address, not a length: start 4096 and end 10240 store 6144.
  s.length = end > s.startAddress ? end - s.startAddress : 0;
  // The place on the member is counted from the segments already stored, so it must be worked out
  // before the new one is added: two earlier segments on the member give 2.
  for (int32_t i = 0, n = segs.Count(); i < n; ++i)
    if (segs.At(i).memberIndex == s.memberIndex) ++s.indexOnMember;
  return segs.con->send("rgad"_fc, &s);
}

// Answers the stored segment, shortened where it runs into the next one. Only the caller's copy
// changes. An index out of range gives a reset record and still 0.
intptr_t arcGetSeg(ModuleData* self, int32_t index, ArcSeg* out) {
  Segs segs(self);
  *out = segs.At(index);
  if (index >= 0 && index + 1 < segs.Count()) {
    const ArcSeg next = segs.At(index + 1);
    // With start 0, length 1000 and a next segment at 800, the length becomes 800. A next segment
    // that starts no later than this one leaves length 0.
    if (EndOf(*out) > next.startAddress)
      out->length = next.startAddress > out->startAddress ? next.startAddress - out->startAddress : 0;
  }
  return 0;
}

intptr_t arcSegCount(ModuleData* self) { return Segs(self).Count(); }

// Relies on the segments being in address order, since the first end above the address wins. With
// segments 0 to 100 and 150 to 200, address 120 gives index 1; address 200 is past the data and
// gives the error.
intptr_t arcSegFind(ModuleData* self, uint64_t address) {
  Segs segs(self);
  for (int32_t i = 0, n = segs.Count(); i < n; ++i) {
    const ArcSeg s = segs.At(i);
    if (address < EndOf(s)) return i;  // in it, or in the gap before it
  }
  return kErrArcNoSegment;
}

// The index of the first segment of the first run of segments matching fn, and the
// index after that run; -1 and -1 when none matches.
template <class Fn>
std::pair<int32_t, int32_t> FirstRun(const Segs& segs, Fn fn) {
  // For member indexes 0, 0, 1, 1, 2 and a match on 1 the answer is 2 and 4. A later, separate run
  // is not looked at. The second value can equal the count, so check it before using it as an
  // index.
  const int32_t n = segs.Count();
  int32_t i = 0;
  while (i < n && !fn(segs.At(i))) ++i;
  if (i == n) return {-1, -1};
  int32_t after = i + 1;
  while (after < n && fn(segs.At(after))) ++after;
  return {i, after};
}

// Gives the index of the segment that follows the member's run. It fails both when the member has
// no segment and when its run is the last in the list.
intptr_t arcSegNext(ModuleData* self, int32_t member) {
  Segs segs(self);
  auto [first, after] = FirstRun(segs, [member](const ArcSeg& s) { return s.memberIndex == member; });
  return first < 0 || after >= segs.Count() ? kErrArcNoSegment : after;
}

// Finds where cataloguing is to go on: after the last segment when that one is unmarked, otherwise
// at the start of the marked run that ends the list. Unlike 'RGSA' it ignores kArcFlagNewMember
// and leaves the member id 0 when going on after the last segment.
intptr_t arcSegRecat(ModuleData* self, ArcSeg* out) {
  Segs segs(self);
  ArcSeg last;
  const int32_t n = afterLast(self, segs, out, true, false, &last);
  if (n == 0) return 0;
  if (!(last.flags & kArcSegScanMark)) {
    out->startAddress = EndOf(last);
    return 0;
  }
  // Walks back over the marked tail: with five segments and marks on 3 and 4 it stops at 3, and
  // that stored segment is the answer.
  int32_t i = n - 1;
  while (i > 0 && (segs.At(i - 1).flags & kArcSegScanMark)) --i;
  // Every segment is marked, so the answer is a reset record: member 0, address 0.
  if (i == 0)
    out->Reset();
  else
    *out = segs.At(i);
  return 0;
}

intptr_t arcSegSetFlags(ModuleData* self, uint64_t address, uint32_t set, uint32_t clear) {
  Segs segs(self);
  const int32_t n = segs.Count();
  if (n == 0) return kErrArcNoSegment;
  for (int32_t i = 0; i < n; ++i) {
    ArcSeg s = segs.At(i);
    // The address must lie inside a segment. One in a gap, which 'RGFd' would give to the
    // following segment, changes nothing here and answers 0.
    if (address >= s.startAddress && address < EndOf(s)) {
      // Clearing comes last, so a bit in both masks ends up clear: flags 1 with set 2 and clear 1
      // give 2.
      s.flags = (s.flags | set) & ~clear;
      const intptr_t r = segs.Store(i, s);
      return r < 0 ? r : 0;
    }
  }
  return 0;
}

// The range covers the first unbroken run of segments with the session's date. Start and end both
// 0 mean no session was given or none matched; the result is 0 either way.
intptr_t arcSRange(ModuleData* self, const TDate* session, uint64_t* start, uint64_t* end) {
  *start = *end = 0;
  if (!session) return 0;
  Segs segs(self);
  auto [first, after] = FirstRun(segs, [session](const ArcSeg& s) { return s.sessionDate == *session; });
  if (first < 0) return 0;
  *start = segs.At(first).startAddress;
  *end = EndOf(segs.At(after - 1));
  return 0;
}

// ---- Members ----

intptr_t arcVolCount(ModuleData* self, int all) {
  ArcData* d = ArcDataOf(self);
  // All members of the set, including those that hold no segment yet.
  if (all) return d->memberCount;
  Segs segs(self);
  int32_t count = 0;
  // Needed because 0 is a valid member index: without it, a first segment on member 0 would not be
  // counted.
  bool any = false;
  int32_t member = 0;
  for (int32_t i = 0, n = segs.Count(); i < n; ++i) {
    const ArcSeg s = segs.At(i);
    if (s.missing) continue;
    // Counts changes of member, which relies on a member's segments lying together. Missing
    // segments are skipped without touching member, so members 0, 0, 1 (missing), 2 give 2.
    if (!any || s.memberIndex != member) ++count;
    any = true;
    member = s.memberIndex;
  }
  return count;
}

// The missing mark is read from the first segment of the run, which is enough because 'RVMg' marks
// a member's segments all alike. A member without segments leaves all three outputs 0.
intptr_t arcVolRange(ModuleData* self, int32_t member, uint32_t* missing, uint64_t* start, uint64_t* end) {
  *missing = 0;
  *start = *end = 0;
  Segs segs(self);
  auto [first, after] = FirstRun(segs, [member](const ArcSeg& s) { return s.memberIndex == member; });
  if (first < 0) return 0;
  const ArcSeg s = segs.At(first);
  *missing = s.missing;
  *start = s.startAddress;
  *end = EndOf(segs.At(after - 1));
  return 0;
}

intptr_t arcVolInfo(ModuleData* self, int32_t member, ArcVol* out) {
  ArcData* d = ArcDataOf(self);
  out->Reset();
  // The sign is tested before the cast, so the -1 that FreeSize passes for a set without members
  // is refused here.
  if (member < 0 || uint32_t(member) >= d->memberCount) return kErrArcNoMember;
  out->index = member;
  // -1 stands for no segment seen yet and never leaves this method.
  out->state = -1;
  Segs segs(self);
  // Runs backwards so that the member's first segment is handled last and its id, date and start
  // address are the ones that stay.
  for (int32_t i = segs.Count(); i-- > 0;) {
    const ArcSeg s = segs.At(i);
    if (s.memberIndex != member) continue;
    // One missing segment makes the whole member missing: a present one sets 0 only while nothing
    // has been seen.
    if (s.missing)
      out->state = 1;
    else if (out->state == -1)
      out->state = 0;
    out->memberId = s.memberId;
    out->memberDate = s.memberDate;
    out->startAddress = s.startAddress;
    out->segmentBytes += s.length;
  }
  // A member with no segment at all is reported as missing.
  if (out->state == -1) out->state = 1;
  out->usedBytes = out->segmentBytes;
  // For a last member that still takes data, the last-member record supplies id and date, and
  // usedBytes becomes its capacity instead of the sum of its segments. segmentBytes keeps that
  // sum, which FreeSize needs.
  if (uint32_t(member) + 1 == d->memberCount && Continues(d->last)) {
    out->memberId = d->last.memberId;
    out->memberDate = d->last.memberDate;
    out->usedBytes = d->last.capacity;
  }
  ArcPack(&out->mediaName, member, &d->name, 0);
  out->deviceValue = d->last.deviceValue;
  if (d->memCon) d->memCon->send("rmgt"_fc, member, &out->memberName, &out->secondMemberName);
  return 0;
}

// Counts every segment of the member, wherever it lies in the list and whether or not it is
// missing.
intptr_t arcVolGetSegments(ModuleData* self, int32_t member) {
  Segs segs(self);
  int32_t count = 0;
  for (int32_t i = 0, n = segs.Count(); i < n; ++i) count += segs.At(i).memberIndex == member ? 1 : 0;
  return count;
}

intptr_t arcVolGetIndex(ModuleData* self, int32_t value) {
  ModuleData* con = ArcDataOf(self)->memCon;
  return con ? con->send("rmfi"_fc, value) : kErrArcNoMember;
}

// Hands the writer the member to write next. The result tells whether the last member still takes
// data, and it can be 1 while kArcFlagNewMember makes the record describe a new member.
intptr_t arcVolGet(ModuleData* self, ArcLast* out) {
  ArcData* d = ArcDataOf(self);
  *out = d->last;
  const int r = Continues(d->last) ? 1 : 0;
  if (r == 0 || (d->flags & kArcFlagNewMember)) {
    out->index = d->memberCount;
    // Zero id and position and a default date describe a member not yet identified. 'RVSt' ignores
    // such a record until the id and date are filled in.
    out->memberId = 0;
    out->memberPosition = 0;
    out->memberDate.Reset();
  } else {
    out->index = d->memberCount - 1;
  }
  return r;
}

intptr_t arcVolSet(ModuleData* self, const ArcLast* rec, int deviceCompression, TString* name, TString* second) {
  ArcData* d = ArcDataOf(self);
  if (!rec || rec->memberDate.IsDefault() || rec->memberId == 0) return 0;
  // The index fixes the member count: index 3 makes it 4. Equal values skip the member list, so
  // name and second are then not used.
  if (rec->index + 1 != d->memberCount) {
    // The member list first: a count the list does not hold is never recorded.
    if (d->memCon)
      if (intptr_t r = d->memCon->send("rmsc"_fc, int32_t(rec->index + 1), name, second); r < 0) return r;
    d->memberCount = rec->index + 1;
  }
  // Saved before the record is overwritten, because a capacity set by the user outlives whatever
  // the writer reports.
  const uint64_t userCapacity = d->last.capacity;
  d->last = *rec;
  if (d->flags & kArcFlagUserCapacity) d->last.capacity = userCapacity;
  // Always worked out again from the capacity finally kept; the caller's nominal value is dropped.
  d->last.nominalCapacity = NomRound(d->last.capacity);
  if (deviceCompression && d->kind == kArcKindTape) d->flags |= kArcFlagDeviceComp;
  return 0;
}

intptr_t arcVolMissing(ModuleData* self, int32_t member, uint32_t value) {
  ArcData* d = ArcDataOf(self);
  Segs segs(self);
  // Every segment of the member is marked, or none: a failed store puts back the
  // marks already stored.
  std::vector<std::pair<int32_t, ArcSeg>> done;
  for (int32_t i = 0, n = segs.Count(); i < n; ++i) {
    ArcSeg s = segs.At(i);
    if (s.memberIndex != member) continue;
    // The unmarked copy is what a rollback stores again, so take it before the mark is set.
    const ArcSeg old = s;
    s.missing = value;
    if (intptr_t r = segs.Store(i, s); r < 0) {
      for (const auto& [at, seg] : done) segs.Store(at, seg);
      return r;
    }
    done.emplace_back(i, old);
  }
  // Marking the last member missing also closes it, so that Continues fails and the next segment
  // goes to a new member. A value of 0 opens it again.
  if (member >= 0 && uint32_t(member) + 1 == d->memberCount) d->last.closed = value;
  return d->memCon ? d->memCon->send("rmch"_fc, member) : kErrArcNoMember;
}

intptr_t arcSetCapacity(ModuleData* self, uint64_t capacity) {
  ArcData* d = ArcDataOf(self);
  // 0 gives up the user's capacity. The number itself stays in the record until 'RVSt' brings a
  // new one, but 'RGtC' answers 0 from now on.
  if (capacity == 0) {
    d->flags &= ~kArcFlagUserCapacity;
    return 0;
  }
  d->flags |= kArcFlagUserCapacity;
  d->last.capacity = capacity;
  d->last.nominalCapacity = NomRound(capacity);
  return 0;
}

intptr_t arcGetCapacity(ModuleData* self, uint64_t* out) {
  ArcData* d = ArcDataOf(self);
  *out = (d->flags & kArcFlagUserCapacity) ? d->last.capacity : 0;
  return 0;
}

// Each 64-bit address travels as two words, low half first: 0x100000002 is sent as 2, then 1.
intptr_t MarkRange(ModuleData* tree, uint64_t start, uint64_t end, uint32_t mark, uint32_t second) {
  return tree->send("Trmk"_fc, uint32_t(start), uint32_t(start >> 32), uint32_t(end), uint32_t(end >> 32), mark,
                    second);
}

// Joins neighbouring missing segments so that the tree gets one call for a run: missing 0 to 100
// and 100 to 200 followed by a present segment give a single range 0 to 200. A null session takes
// the segments of all sessions.
intptr_t arcMissing(ModuleData* self, ModuleData* tree, const TDate* session, uint32_t mark, uint32_t second) {
  Segs segs(self);
  const int32_t n = segs.Count();
  bool open = false;
  uint64_t start = 0, end = 0;
  for (int32_t i = 0; i < n; ++i) {
    const ArcSeg s = segs.At(i);
    if (session && s.sessionDate != *session) continue;
    if (s.missing) {
      if (!open) start = s.startAddress;
      open = true;
      end = EndOf(s);
    } else if (open) {
      MarkRange(tree, start, end, mark, second);
      open = false;
    }
  }
  // A run that reaches the end of the list has no present segment after it to close it, so it is
  // marked here.
  return open ? MarkRange(tree, start, end, mark, second) : n;
}

// ---- Space and counts ----

intptr_t arcGetUsed(ModuleData* self, uint64_t* out) {
  // The end address of the last segment, so gaps between segments count as used.
  Segs segs(self);
  const int32_t n = segs.Count();
  *out = n > 0 ? EndOf(segs.At(n - 1)) : 0;
  return 0;
}

}  // namespace

uint64_t ArcRecordedDataEnd(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  // Only a set kept in a data file, with both its document and its catalog file at hand, has such
  // an end; 0 tells the caller there is none.
  if (d->kind != kArcKindFile || !d->dataFileDocument || !d->catalogFile) return 0;
  // The member's recorded position, and never before the end of the last segment.
  uint64_t blocks = d->memberCount ? d->last.memberPosition : 0;
  Segs segs(self);
  if (const int32_t n = segs.Count(); n > 0) {
    const ArcSeg s = segs.At(n - 1);
    // Positions count device blocks while lengths count bytes, so the length is rounded up: one
    // block and one byte take two blocks. SatAdd keeps damaged or huge values at the top instead
    // of wrapping to a small end.
    blocks = std::max(blocks, SatAdd(s.memberPosition, SatAdd(s.length, kDevBlockSize - 1) / kDevBlockSize));
  }
  // The limit is tested before multiplying: with 512-byte blocks, a count above the largest value
  // shifted right by 9 would overflow.
  return SatAdd(kDevFileDataOffset, blocks > (~uint64_t(0) >> 9) ? ~uint64_t(0) : blocks * kDevBlockSize);
}

// Tells how many bytes the data file holds beyond the recorded end: a recorded end of 10,000 and a
// file of 12,500 give 2,500. Any failed query gives 0. doc and end may be null and are written
// only when the result is not 0.
uint64_t ArcBytesPastData(ModuleData* self, TFile** doc, uint64_t* end) {
  ModuleData* f = ArcDataOf(self)->catalogFile;
  const uint64_t recorded = ArcRecordedDataEnd(self);
  uint64_t dataEnd = 0;
  // Goes on only when the catalog file answers without error and reports a data end of 0.
  if (!recorded || f->send("Rgds"_fc, &dataEnd) != 0 || dataEnd != 0) return 0;
  TFile* file = FromWord<TFile*>(f->send("Rgdf"_fc));
  int64_t eof = 0;
  if (!file || file->GetEOF(&eof) != 0 || eof < 0 || uint64_t(eof) <= recorded) return 0;
  if (doc) *doc = file;
  if (end) *end = recorded;
  return uint64_t(eof) - recorded;
}

namespace {

// 0 has a fixed meaning here: the next segment needs a new member. 'RtMX' depends on that.
uint64_t FreeSize(ModuleData* self) {
  ArcData* d = ArcDataOf(self);
  ArcVol v;
  if (arcVolInfo(self, int32_t(d->memberCount) - 1, &v) != 0 || !Continues(d->last) ||
      (d->flags & kArcFlagNewMember))
    return 0;
  // A member that still takes data never answers 0, even when its segments exceed the capacity:
  // capacity 1000 with 1200 stored gives 1.
  return d->last.capacity > v.segmentBytes ? d->last.capacity - v.segmentBytes : 1;
}

intptr_t arcGetFree(ModuleData* self, uint64_t* out) {
  *out = FreeSize(self);
  return 0;
}

// Adds up the node counts of the sessions. A session whose information cannot be read adds nothing
// and does not stop the sum.
intptr_t arcGetNFiles(ModuleData* self) {
  ModuleData* con = ArcDataOf(self)->sessCon;
  if (!con) return 0;
  uint64_t files = 0;
  for (int32_t i = 0, n = int32_t(con->send("rscn"_fc, 1)); i < n; ++i) {
    TDate stateInfo;
    if (con->send("rsgd"_fc, i, &stateInfo) == 0) continue;  // 'RSSi' present
    ArcSessInfo info;
    if (con->send("rssi"_fc, con->send("rsen"_fc, i, 1), &info) == 0) files += info.nodeCount;
  }
  return intptr_t(files);
}

uint64_t CatalogRoom(ModuleData* self) {
  // The largest value stands for unknown, so a volume that cannot be queried never makes a space
  // check fail. Add to this result with SatAdd only, as a plain sum would wrap.
  uint64_t room = ~uint64_t(0);
  ModuleData* f = ArcDataOf(self)->catalogFile;
  TFile* file = f ? FromWord<TFile*>(f->send("FGRf"_fc)) : nullptr;
  NativVolInfo info;
  if (!file || file->GetVolInfo(&info) != 0) return room;
  if (!(info.flags & kVolFreeUnusable)) room = info.freeBytes;
  // Free space alone is not enough: one file cannot grow beyond the file system's largest file
  // size.
  return std::min(room, info.maxFileBytes);
}

intptr_t arcAllocate(ModuleData* self, uint64_t* out) {
  *out = CatalogRoom(self);
  return 0;
}

// Applies only to sets with a data file. out is written only when the limit is reached; otherwise
// it keeps what the caller had in it.
intptr_t arcTstSessCount(ModuleData* self, uint32_t* out) {
  ArcData* d = ArcDataOf(self);
  if (!d->dataFileDocument || !d->sessCon) return 0;
  if (d->sessCon->send("rscn"_fc, 0) != kArcFileSetMaxSessions) return 0;
  *out = kArcFileSetMaxSessions;
  return kErrArcCount;
}

intptr_t arcTstSessSize(ModuleData* self, uint64_t size, uint64_t* out) {
  ArcData* d = ArcDataOf(self);
  uint64_t used = 0;
  arcGetUsed(self, &used);
  const uint64_t total = SatAdd(used, size);
  *out = 0;
  if (d->kind == kArcKindFile) {
    // The total must stay below the limit; reaching it exactly is refused. The answer is in KB,
    // one less than the limit, the largest whole KB that still passes.
    if (total < kArcFileSetMaxBytes) return 0;
    *out = (kArcFileSetMaxBytes >> 10) - 1;
    return kErrArcSpace;
  }
  const uint64_t kb = total / 1024;
  // Allows half a percent on top of the data: 1,000,000 KB is checked as 1,005,000 KB.
  if (kb + kb / 200 <= kArcMaxKB) return 0;
  *out = kArcMaxKB;
  return kErrArcSpace;
}

intptr_t arcTstCatSpace(ModuleData* self, uint64_t size, uint64_t growth, uint64_t* out) {
  uint64_t need = growth;
  // In a file set the session's data needs room as well as the growth of the catalog.
  if (ArcDataOf(self)->kind == kArcKindFile) need = SatAdd(need, size);
  // The bytes of a session that failed are written over: room too.
  const uint64_t available = SatAdd(CatalogRoom(self), ArcBytesPastData(self, nullptr, nullptr));
  *out = 0;
  if (need <= available) return 0;
  *out = (need - available) / 1024 + 8;
  return kErrArcSpace;
}

intptr_t arcTstMemberMax(ModuleData* self, uint32_t* out) {
  ArcData* d = ArcDataOf(self);
  // out gets the full limit even when the test below uses one less.
  uint32_t max = d->kind == kArcKindFile ? kArcFileSetMaxMembers : kArcMaxMembers;
  *out = max;
  if (FreeSize(self) == 0) --max;  // the next segment needs a new member
  // A set already at the limit passes while its last member has room and fails once another member
  // would be needed.
  return max < d->memberCount ? kErrArcCount : 0;
}

}  // namespace

// The handlers are local to this file, so other code reaches them through these selectors.
// ArcRecordedDataEnd and ArcBytesPastData are called directly instead.
void ArcSegBuild(ClassData* cls) {
  ModDefine(cls, "RGSA"_fc, Hnd<arcSegAddr>);
  ModDefine(cls, "RGNw"_fc, Hnd<arcSegNew>);
  ModDefine(cls, "RGGt"_fc, Hnd<arcGetSeg>);
  ModDefine(cls, "RGCt"_fc, Hnd<arcSegCount>);
  ModDefine(cls, "RGFd"_fc, Hnd<arcSegFind>);
  ModDefine(cls, "RGNx"_fc, Hnd<arcSegNext>);
  ModDefine(cls, "RGRc"_fc, Hnd<arcSegRecat>);
  ModDefine(cls, "RGFg"_fc, Hnd<arcSegSetFlags>);
  ModDefine(cls, "RSRg"_fc, Hnd<arcSRange>);
  ModDefine(cls, "RVCt"_fc, Hnd<arcVolCount>);
  ModDefine(cls, "RVRg"_fc, Hnd<arcVolRange>);
  ModDefine(cls, "RVIn"_fc, Hnd<arcVolInfo>);
  ModDefine(cls, "RVgs"_fc, Hnd<arcVolGetSegments>);
  ModDefine(cls, "RVGI"_fc, Hnd<arcVolGetIndex>);
  ModDefine(cls, "RVGt"_fc, Hnd<arcVolGet>);
  ModDefine(cls, "RVSt"_fc, Hnd<arcVolSet>);
  ModDefine(cls, "RVMg"_fc, Hnd<arcVolMissing>);
  ModDefine(cls, "RStC"_fc, Hnd<arcSetCapacity>);
  ModDefine(cls, "RGtC"_fc, Hnd<arcGetCapacity>);
  ModDefine(cls, "RMRg"_fc, Hnd<arcMissing>);
  ModDefine(cls, "Gusd"_fc, Hnd<arcGetUsed>);
  ModDefine(cls, "Gfre"_fc, Hnd<arcGetFree>);
  ModDefine(cls, "RGNF"_fc, Hnd<arcGetNFiles>);
  ModDefine(cls, "RAlo"_fc, Hnd<arcAllocate>);
  ModDefine(cls, "RtSC"_fc, Hnd<arcTstSessCount>);
  ModDefine(cls, "RtSS"_fc, Hnd<arcTstSessSize>);
  ModDefine(cls, "RtCS"_fc, Hnd<arcTstCatSpace>);
  ModDefine(cls, "RtMX"_fc, Hnd<arcTstMemberMax>);
}
