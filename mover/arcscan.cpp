// The archive scanner '@XCA'.
#include "mover/arcscan.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "devices/devqueue.h"
#include "mover/blocks.h"
#include "mover/engreport.h"
#include "spine/debuglog.h"
#include "spine/threads.h"

ClassData* gXcaClass = nullptr;

namespace {

using namespace archive;

constexpr int kNoMemory = -625;
constexpr int kFormatClass = 7;
constexpr int kTreeClass = 11;
constexpr unsigned kLog5 = 0x505;  // debug-log area 5, level 5
constexpr int kSeekTries = 3;
constexpr uint32_t kRootIdentity = 2;
constexpr uint64_t kMaxSnapshot = uint64_t(1) << 31;
constexpr char16_t kSnapshotName[] = u"KestSnp.dat";

// Answers of a read: done, the position moved elsewhere (file mark, end of data),
// data lost (read error, bad head).
constexpr int kRead = 0;
constexpr int kMoved = 1;
constexpr int kLost = 2;

// What one scan ('Arex') keeps besides the instance data.
struct Scan {
  FASegment lastGood;  // all zero until a header is met
  std::unique_ptr<uint8_t[]> record;  // 'Diry', 'File' and 'Link' records
  std::vector<uint8_t> file;          // the 'File' record of the file followed
  TMemory top;                        // the body of 'TInf'
  uint64_t followed = 0;              // node id of the file followed, 0 none
  bool inSync = true;
  bool compressed = false;  // a run of the file followed had a compression tag
  bool fileSet = false;
  bool ended = false;  // the executor gave no input stage
};

XcaData* xd(ModuleData* self) { return *SliceOf<XcaData*>(self, gXcaClass); }

uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }

// ---- reports --------------------------------------------------------------------

void report(XcaData* d, int cls, const TString& text) {
  if (d->execution) d->execution->send("EnEf"_fc, cls, &text);
}

void formatError(XcaData* d, int code, uint64_t address) {
  report(d, kFormatClass, EngineReport("AFmt"_fc, {code, intptr_t(address / 1024)}));
}

void badRecord(XcaData* d, uint32_t magic, uint64_t address) {
  report(d, kFormatClass, EngineReport("EHdr"_fc, {intptr_t(magic), intptr_t(address / 1024)}));
}

void showItem(XcaData* d, const TString& text) {
  if (d->execution) d->execution->send("EnPb"_fc, &text);
}

[[noreturn]] void endRun(int code) {
  Thread()->TaskExit("EnOp"_fc, code);
  throw TExcept();
}

[[noreturn]] void failTree(XcaData* d, int code) {
  report(d, kTreeClass, EngineReport("NMem"_fc, {code}));
  endRun(code);
}

// ---- the snapshot buffer and the file followed --------------------------------------

void dropSnapshot(XcaData* d) {
  delete d->snapshot;
  d->snapshot = nullptr;
  d->snapshotFilled = d->snapshotSize = 0;
}

// A snapshot file whose data cannot all be had any more is reported and dropped.
void dropFile(XcaData* d, Scan& s) {
  if (s.followed && d->snapshot) {
    report(d, kFormatClass, EngineReport("ESIc"_fc, {}));
    dropSnapshot(d);
  }
  s.followed = 0;
}

// ---- the input stage --------------------------------------------------------------

uint64_t roundUp(XcaData* d, uint64_t a) {
  if (d->input) d->input->send("ArAA"_fc, &a);
  return a;
}

// The device position ('Arll', asked before the device is closed: a closed stage
// has no queue to tell from).
uint64_t tellAndClose(XcaData* d) {
  uint64_t member = 0, offset = 0;
  d->input->send("Arll"_fc, &member, &offset);
  d->input->send("ArCD"_fc);
  return offset;
}

// A file mark met in catalog mode: the next segment begins where the device stands.
void nextSegment(XcaData* d) {
  d->base += tellAndClose(d);
  d->position = 0;
  d->input->send("ArSS"_fc);
}

// Puts the input at archive address a, asking the executor for the member that
// holds it when the input stage cannot get there. The read status, or 0 after a
// member change.
int positionAt(XcaData* d, Scan& s, uint64_t a) {
  d->readStatus = kRead;
  int tries = 0;
  int skip = 0;
  while (d->input) {
    const int c = int(d->input->send("ArSk"_fc, a - d->base));
    if (c == 0) {
      d->position = a - d->base;
      d->lastAddress = a;
      return d->readStatus;
    }
    if (c == kDevFileMark && d->catalogMode) {
      DebugLogf(kLog5, "xcaSetPos: reached a file mark");
      nextSegment(d);
      return kRead;
    }
    if (c != kDevEndOfData && c != kDevFileMark) {
      if (tries < kSeekTries || d->nextBlockMode) {
        DebugLogf(kLog5, "xcaSetPos: can't locate, try next block");
        ++tries;
        a = roundUp(d, a + 1);
        d->readStatus = kLost;
        continue;
      }
      DebugLogf(kLog5, "xcaSetPos: skipping to next member");
      skip = 1;
    }
    d->input = nullptr;
  }
  d->lastAddress = d->base + d->position;
  XcaReqBlock reply;
  d->executor->send("ArRq"_fc, a, &reply, skip);
  d->input = reply.input;
  d->base = reply.segmentStart;
  d->nextBlockMode = reply.nextBlockMode ? 1 : 0;
  d->position = 0;
  if (reply.newMember) d->segmentSeen = 0;
  if (!d->input) s.ended = true;
  return kRead;
}

// Accounts a read of n bytes that the input stage answered with c: the read status.
int account(XcaData* d, Scan& s, uint64_t n, int c) {
  if (c == 0) {
    d->position += n;
    d->lastAddress = d->base + d->position;
    return d->readStatus = kRead;
  }
  if (c == kDevFileMark && d->catalogMode) {
    DebugLogf(kLog5, "xcaRead: reached a file mark");
    nextSegment(d);
    return d->readStatus = kMoved;
  }
  if (c == kDevEndOfData || c == kDevFileMark) {
    DebugLogf(kLog5, "xcaRead: reached a file mark or end-of-data");
    d->position = tellAndClose(d);
    d->input = nullptr;
    positionAt(d, s, d->base + d->position);
    return d->readStatus = kMoved;
  }
  DebugLogf(kLog5, "xcaRead: can't read data, %E", intptr_t(c));
  const uint64_t next = std::max(roundUp(d, d->position + 1), d->position + n);
  positionAt(d, s, d->base + next);
  return d->readStatus = kLost;
}

// Whether the scan stands at or past its data end.
bool pastEnd(const XcaData* d) { return d->dataEnd && d->input && d->base + d->position >= d->dataEnd; }

// The data end reached at address a: the member is done, as at the end of its data.
void endAt(XcaData* d, Scan& s, uint64_t a) {
  DebugLogf(kLog5, "xcaRead: reached the end of the data");
  tellAndClose(d);
  d->input = nullptr;
  positionAt(d, s, a);
}

// Reads n bytes into buffer, or past them without one.
int readBytes(XcaData* d, Scan& s, uint8_t* buffer, uint64_t n) {
  if (!d->input) {
    s.ended = true;
    return d->readStatus = kLost;
  }
  return account(d, s, n, int(d->input->send("ArRd"_fc, buffer, n)));
}

// The next record head into d->head: a zero byte goes on at the next 512-byte unit;
// a read that moved starts again. 0, or kLost (an invalid head is reported).
int readHead(XcaData* d, Scan& s) {
  while (!s.ended) {
    if (pastEnd(d)) {
      endAt(d, s, d->base + d->position);
      continue;
    }
    uint8_t b[kHeadSize] = {};
    int r = readBytes(d, s, b, 1);
    if (r == kMoved) continue;
    if (r) return r;
    if (b[0] == 0) {
      if (positionAt(d, s, d->base + PaddingSkip(d->position - 1))) return kLost;
      continue;
    }
    const uint64_t at = d->lastAddress - 1;
    r = readBytes(d, s, b + 1, kHeadSize - 1);
    if (r == kMoved) continue;
    if (r) return r;
    if (ReadHead(b, kHeadSize, &d->head) == 0) return kRead;
    badRecord(d, GetBE32(b), at);
    return kLost;
  }
  return kLost;
}

bool huntKind(uint32_t m) { return m == kSgmt || m == kDiry || m == kFile || m == kLink || m == kCont; }

// Reads on to the next 'Sgmt', 'Diry', 'File', 'Link' or 'Cont' head whose length
// is valid; it is then in d->head.
void hunt(XcaData* d, Scan& s) {
  while (!s.ended) {
    if (!d->input) {
      s.ended = true;
      return;
    }
    uint64_t count = 0;
    uint32_t signature = 0;
    const int c = int(d->input->send("ArSi"_fc, &count, &signature));
    account(d, s, count, 0);
    if (c) {
      account(d, s, 1, c);
      continue;
    }
    if (!huntKind(signature)) continue;
    uint8_t b[3] = {};
    if (readBytes(d, s, b, 3)) continue;
    const uint32_t length = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    if (length >= kHeadSize && length <= kMaxRecord) {
      d->head = RecordHead{signature, length};
      return;
    }
  }
}

// ---- the tree -------------------------------------------------------------------

int32_t byIdentity(XcaData* d, uint64_t id) { return int32_t(d->tree->send("Tdrf"_fc, lo(id), hi(id))); }

// The folder of node id id: the folder of that identity, else the tree's root,
// else (catalog mode) a new root named by the last good header. A verify changes
// no folder of its catalog: 0 there when the tree has no root.
int32_t parentOf(XcaData* d, const Scan& s, uint64_t id) {
  int32_t r = byIdentity(d, id);
  if (r < 0) return r;
  if ((r = int32_t(d->tree->send("Troo"_fc)))) return r;
  if (!d->catalogMode) return 0;
  const TString name(FASegment::Name(s.lastGood.volumeName));
  const TTreeDate date = s.lastGood.volumeDate;
  if ((r = int32_t(d->tree->send("Tadr"_fc, &name, &date, kRootIdentity, 0, 0)))) return r;
  failTree(d, kNoMemory);
}

// Adds (catalog mode) or finds (verify) the file or link whose record is at rec,
// with the span [start, end), and tells the executor.
void putFile(XcaData* d, const uint8_t* rec, uint32_t length, uint64_t start, uint64_t end, int32_t parent,
             int flag) {
  const uint8_t* form = rec + kEntryHeadSize;
  const uint32_t n = length - kEntryHeadSize;
  const uint64_t span = end - start;
  if (d->catalogMode) {
    int32_t made = 0;
    if (int r = int(d->tree->send("Taaf"_fc, parent, form, n, lo(start), hi(start), lo(span), hi(span), &made)))
      failTree(d, r);
    if (int r = int(d->tree->send("Tfet"_fc, made, d->node))) failTree(d, r);
  } else {
    if (!parent || d->tree->send("Ta2i"_fc, form, n, d->node)) return;
    TreeNodeInfo& info = *d->node;
    info.words[9] = lo(start), info.words[10] = hi(start);
    info.words[11] = lo(span), info.words[12] = hi(span);
    const int32_t found = int32_t(d->tree->send("Tpth"_fc, parent, info.name.GetBuffer(), int32_t(info.name.Length()),
                                                lo(start), hi(start)));
    if (!found) return;
    d->tree->send("Tsfg"_fc, found, kXcaFound, 0);
  }
  d->executor->send("ArDF"_fc, d->node, flag);
}

// A node form that fails the tree's check: reported unless its bytes are all zero
// (a head left at a segment's end, whose record the next segment repeats).
void badForm(XcaData* d, Scan& s, const uint8_t* rec, uint32_t length, uint64_t v) {
  if (std::any_of(rec + kEntryHeadSize, rec + length, [](uint8_t b) { return b != 0; }))
    badRecord(d, GetBE32(rec), v);
  dropFile(d, s);
  s.inSync = false;
}

// ---- the records -------------------------------------------------------------------

void onSegment(XcaData* d, Scan& s, const uint8_t* p, uint64_t v) {
  FASegment h;
  h.Get(p, kSegmentSize);
  if (!h.PersistOk()) {
    formatError(d, kXcaBadVersion, v);
    return;
  }
  if (d->segmentSeen) {
    if (!h.SameSet(s.lastGood, s.fileSet)) formatError(d, kXcaOtherSet, v);
    if (v != h.startAddress && roundUp(d, v) != h.startAddress) {
      h.startAddress = v;
      formatError(d, kXcaMoved, v);
    }
  }
  if (d->snapshot && d->snapshotSession != h.sessionDate) dropSnapshot(d);
  s.inSync = true;
  d->tree = nullptr;
  d->executor->send("ArSS"_fc, d, &h);
  if (d->tree) {
    delete d->node;
    d->node = FromWord<TreeNodeInfo*>(d->tree->send("TnAl"_fc));
    if (!d->node) failTree(d, kNoMemory);
  }
  d->base = h.startAddress - (v - d->base);
  if (d->input) {
    uint64_t member = 0, offset = 0;
    d->input->send("Arll"_fc, &member, &offset);
    d->position = offset;
  }
  if (d->base > d->lastAddress) dropFile(d, s);
  s.lastGood = h;
  if (d->tree) {
    d->segmentSeen = 1;
  } else if (!d->snapshot) {
    dropFile(d, s);
  }
}

void onFolder(XcaData* d, Scan& s, const uint8_t* rec, uint32_t length, uint64_t v) {
  s.inSync = true;
  if (!d->tree) return;
  FAEntry e;
  e.Get(rec, length);
  const uint8_t* form = rec + kEntryHeadSize;
  const uint32_t n = length - kEntryHeadSize;
  if (TreeCheckNodeForm(form, n)) {
    badForm(d, s, rec, length, v);
    return;
  }
  if (!d->catalogMode || byIdentity(d, e.nodeId)) return;
  const int32_t parent = e.folderWord == 0 ? 0 : parentOf(d, s, e.parentId);
  int32_t made = 0;
  if (int r = int(d->tree->send("Taad"_fc, parent, form, n, &made))) failTree(d, r);
}

void startSnapshot(XcaData* d, Scan& s, const FAEntry& e, uint64_t v) {
  d->executor->send("ASSt"_fc);
  dropSnapshot(d);
  const uint64_t size = d->node->file ? d->node->file->size : 0;
  const uint64_t want = size + 2 * uint64_t(uint32_t(std::max(d->dataHeaderSize, 0)));
  d->snapshotSession = e.sessionDate;
  int code = kArcBadRecord;
  if (size < kMaxSnapshot && want < kMaxSnapshot) {
    d->snapshot = new (std::nothrow) TMemory;
    if (d->snapshot && d->snapshot->SetSize(size_t(want))) {
      d->snapshotSize = int32_t(want);
      d->snapshotFilled = 0;
      return;
    }
    code = kNoMemory;
  }
  dropSnapshot(d);
  s.followed = 0;
  formatError(d, kXcaSnapshotSize, v);
  endRun(code);
}

void onFile(XcaData* d, Scan& s, const uint8_t* rec, uint32_t length, uint64_t v) {
  s.inSync = true;
  dropFile(d, s);
  if (d->tree) {
    FAEntry e;
    e.Get(rec, length);
    if (d->tree->send("Ta2i"_fc, rec + kEntryHeadSize, length - kEntryHeadSize, d->node)) {
      badForm(d, s, rec, length, v);
      d->fileStart = 0;
      return;
    }
    if (s.lastGood.snapshotDate.IsDefault()) showItem(d, d->node->name);
    s.followed = e.nodeId;
    s.file.assign(rec, rec + length);
    if (d->catalogMode && !s.lastGood.snapshotDate.IsDefault() && d->node->name.Str() == kSnapshotName)
      startSnapshot(d, s, e, v);
  }
  d->fileStart = v;
  d->fileEnd = 0;
  s.compressed = false;
}

// The data of a run or continuation: collected into the snapshot buffer, else
// passed over.
void onData(XcaData* d, Scan& s, uint64_t n, uint64_t v) {
  if (n == 0) return;
  int r = kRead;
  if (d->snapshot) {
    const uint64_t room = uint64_t(d->snapshotSize - d->snapshotFilled);
    if (room >= n) {
      r = readBytes(d, s, static_cast<uint8_t*>(d->snapshot->MemPtr()) + d->snapshotFilled, n);
      if (r == kRead) d->snapshotFilled += int32_t(n);
    } else {
      formatError(d, kXcaSnapshotSize, v);
      dropSnapshot(d);
      dropFile(d, s);
      r = readBytes(d, s, nullptr, n);
    }
  } else {
    r = readBytes(d, s, nullptr, n);
  }
  if (r == kLost) {
    dropFile(d, s);
    s.inSync = false;
  }
}

void onFork(XcaData* d, Scan& s, const uint8_t* p, uint64_t v) {
  FAFork f;
  f.Get(p, kForkHeadSize);
  const uint64_t n = f.length - kForkHeadSize;
  if (f.compression) {
    s.compressed = true;
  } else if (n && s.compressed) {
    dropFile(d, s);
    s.inSync = false;
  }
  onData(d, s, n, v);
}

void onTail(XcaData* d, Scan& s, const uint8_t* p, uint64_t v) {
  FATail t;
  t.Get(p, kTailSize);
  if (s.followed && t.nodeId == s.followed) {
    d->fileEnd = d->base + d->position;
    if (d->tree && d->node) {
      FAEntry e;
      e.Get(s.file.data(), s.file.size());
      const int32_t parent = parentOf(d, s, e.parentId);
      putFile(d, s.file.data(), uint32_t(s.file.size()), d->fileStart, d->fileEnd, parent,
              s.lastGood.snapshotDate.IsDefault() ? 0 : 1);
    }
    if (d->snapshot) {
      if (d->snapshotFilled == d->snapshotSize)
        d->executor->send("AESt"_fc, d->snapshot);
      else
        report(d, kFormatClass, EngineReport("ESIc"_fc, {}));
      dropSnapshot(d);
    }
  } else if (s.followed) {
    formatError(d, kXcaOtherTail, v);
  }
  dropFile(d, s);
  showItem(d, TString());
}

void onLink(XcaData* d, Scan& s, const uint8_t* rec, uint32_t length, uint64_t v) {
  if (d->tree && d->fileStart && d->fileEnd) {
    FAEntry e;
    e.Get(rec, length);
    if (d->tree->send("Ta2i"_fc, rec + kEntryHeadSize, length - kEntryHeadSize, d->node)) {
      badForm(d, s, rec, length, v);
      return;
    }
    showItem(d, d->node->name);
    const int32_t parent = parentOf(d, s, e.parentId);
    putFile(d, rec, length, d->fileStart, d->fileEnd, parent, 0);
  }
  dropFile(d, s);
  showItem(d, TString());
}

// The length a record of kind m must have (at least, with atLeast): 0 for a kind
// the scanner passes over.
uint32_t fixedPart(uint32_t m, bool* atLeast) {
  *atLeast = false;
  switch (m) {
    case kSgmt: return kSegmentSize;
    case kTail: return kTailSize;
    case kFork: *atLeast = true; return kForkHeadSize;
    case kDiry: case kFile: case kLink: *atLeast = true; return kEntryHeadSize;
    case kTInf: *atLeast = true; return kHeadSize + 1;
    case kCont: *atLeast = true; return kHeadSize;
    default: return 0;
  }
}

// One record whose head is in d->head, at archive address v.
void onRecord(XcaData* d, Scan& s, uint64_t v) {
  const RecordHead h = d->head;
  bool atLeast = false;
  const uint32_t fixed = fixedPart(h.magic, &atLeast);
  if (fixed == 0) {  // a kind the scanner does not know
    dropFile(d, s);
    if (readBytes(d, s, nullptr, h.length - kHeadSize) == kLost) s.inSync = false;
    return;
  }
  if (atLeast ? h.length < fixed : h.length != fixed) {  // a length its kind cannot have
    badRecord(d, h.magic, v);
    dropFile(d, s);
    s.inSync = false;
    return;
  }
  uint8_t part[kSegmentSize];
  uint8_t* p = part;
  uint32_t want = fixed;
  if (h.magic == kDiry || h.magic == kFile || h.magic == kLink) {
    p = s.record.get();
    want = h.length;
  } else if (h.magic == kTInf) {
    if (!s.top.SetSize(h.length - kHeadSize)) failTree(d, kNoMemory);
  }
  int r = kRead;
  if (h.magic == kTInf) {
    r = readBytes(d, s, static_cast<uint8_t*>(s.top.MemPtr()), h.length - kHeadSize);
  } else if (h.magic != kCont) {
    h.Put(p);
    r = readBytes(d, s, p + kHeadSize, want - kHeadSize);
  }
  if (r != kRead) {
    if (r == kLost) {
      dropFile(d, s);
      s.inSync = false;
    }
    return;
  }
  switch (h.magic) {
    case kSgmt: onSegment(d, s, p, v); break;
    case kTInf:
      // The session tree keeps its own dates: the catalog finds it by them.
      if (d->tree && d->catalogMode) d->tree->send("Tsat"_fc, &s.top, 3);
      break;
    case kDiry: onFolder(d, s, p, want, v); break;
    case kFile: onFile(d, s, p, want, v); break;
    case kLink: onLink(d, s, p, want, v); break;
    case kFork: onFork(d, s, p, v); break;
    case kCont:
      s.inSync = true;
      onData(d, s, h.length - kHeadSize, v);
      break;
    case kTail: onTail(d, s, p, v); break;
  }
}

// ---- the messages ------------------------------------------------------------------

intptr_t xcaSetup(ModuleData* self, ModuleData* executor, ModuleData* execution, int32_t catalogMode,
                  int32_t dataHeaderSize) {
  gXcaClass->pass("Setu"_fc);
  SliceState(self, gXcaClass) |= kSliceSetUp;
  XcaData*& slot = *SliceOf<XcaData*>(self, gXcaClass);
  if (!slot) slot = new (std::nothrow) XcaData;
  if (!slot) return kNoMemory;
  slot->executor = executor;
  slot->execution = execution;
  slot->catalogMode = catalogMode ? 1 : 0;
  slot->dataHeaderSize = dataHeaderSize;
  return 0;
}

intptr_t xcaScan(ModuleData* self, uint64_t start, int32_t fileSet, uint64_t dataEnd) {
  XcaData* d = xd(self);
  if (!d || !d->executor) return 0;
  d->dataEnd = dataEnd;
  Scan s;
  s.fileSet = fileSet != 0;
  s.record.reset(new (std::nothrow) uint8_t[kMaxRecord]);
  if (!s.record) {
    report(d, kTreeClass, EngineReport("NMem"_fc, {kNoMemory}));
    return 0;
  }
  d->segmentSeen = 0;
  d->fileStart = d->fileEnd = 0;
  showItem(d, TString());
  if (positionAt(d, s, start)) s.inSync = false;
  for (;;) {
    Thread()->Yield(0);
    if (s.ended) return 0;
    bool due = !s.inSync;
    if (!due && readHead(d, s)) due = true;
    if (s.ended) return 0;
    if (due) {
      s.inSync = false;
      dropFile(d, s);
      d->fileStart = 0;
      showItem(d, EngineReport("ReSy"_fc, {}));
      hunt(d, s);
      if (s.ended) return 0;
    }
    const uint64_t v = d->base + d->position - kHeadSize;
    if (d->dataEnd && v >= d->dataEnd) {
      endAt(d, s, v);
      continue;
    }
    onRecord(d, s, v);
  }
}

intptr_t xcaDispose(ModuleData* self) {
  XcaData*& d = *SliceOf<XcaData*>(self, gXcaClass);
  if (d) {
    dropSnapshot(d);
    delete d->node;
    delete d;
    d = nullptr;
  }
  if (SliceState(self, gXcaClass) & kSliceSetUp) SliceState(self, gXcaClass) |= kSliceTornDown;
  return gXcaClass->pass("Dspo"_fc);
}

void XcaClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<xcaSetup>);
  ModDefine(cls, "Arex"_fc, Hnd<xcaScan>);
  ModDefine(cls, "Dspo"_fc, Hnd<xcaDispose>);
}

void XcaBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@XCA"_fc, 0, sizeof(XcaData*), XcaClassBuild, &gXcaClass);
}

ModuleData* gXcaBoot = MakeBoot("@roo"_fc, XcaBootProc);

}  // namespace
