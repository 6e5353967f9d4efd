// The backup chain and its stand-in executor.
#include "mover/bench/chainexec.h"

#include "devices/devices.h"
#include "mover/arcwriter.h"
#include "mover/devstage.h"
#include "mover/pipe.h"
#include "spine/threads.h"

namespace {

// Answers what the archive writer sends by finding the Chain through the pointer in the executor
// object's slot, and logs each message code in calls. A run goes Begin, then Member, Pass and
// EndMember for each member, then Stop. Complete leaves in next the address where the following
// segment starts, and both a new segment and a new member pick it up there. A member that ends
// early leaves the source's task with 1, which is what Pass returns.
Chain& ChainOf(ModuleData* self) { return **SliceOf<Chain*>(self, self->cls); }

intptr_t exStart(ModuleData* self, LeadFile* file, uint64_t address) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArSt"_fc);
  return x.source->send("ArSt"_fc, file, address);
}
intptr_t exRun(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArFk"_fc);
  return x.source->send("ArFk"_fc, fork, address, end);
}
intptr_t exNewSegment(ModuleData* self, uint64_t address, int, uint64_t) {
  Chain& x = ChainOf(self);
  x.calls.push_back("ArNG"_fc);
  // Each segment takes the front entry of spaces; once the list is empty it gets 0, which means
  // unlimited.
  uint64_t space = 0;
  if (!x.spaces.empty()) {
    space = x.spaces.front();
    x.spaces.erase(x.spaces.begin());
  }
  // The old segment must be completed before 'ArSS', because Complete sets the next that Start
  // uses below.
  x.output->send("ArCD"_fc);
  x.Complete(address);
  if (intptr_t r = x.output->send("ArSS"_fc)) {
    // Only the first code is kept, so a later one cannot hide where the trouble began.
    if (!x.failure) x.failure = r;
    return r;
  }
  return x.Start(x.next, space);
}
intptr_t exAccept(ModuleData* self, uint64_t address, uint64_t) {
  Chain& x = ChainOf(self);
  // No segment is started here, so the current one stays last in the list and a later Complete
  // overwrites its end: accepts at 100 and then 250 leave one segment ending at 250, but two
  // entries in accepted.
  x.calls.push_back("ArAc"_fc);
  x.output->send("ArCD"_fc);
  x.Complete(address);
  return 0;
}
// The medium is full or failed: what lies before the address is kept, the writer
// drops what it holds, the source goes back, and the pass ends for a new member.
intptr_t exMemberEnds(ModuleData* self, uint64_t address) {
  Chain& x = ChainOf(self);
  x.output->send("ArCD"_fc);
  x.Complete(address);
  x.writer->send("FtRt"_fc);
  x.source->send("ArRv"_fc);
  // The code 1 ends the task that Pass started, which tells a member that ended early from a
  // stream that ended (0).
  Thread()->TaskExit("Eng1"_fc, 1);
  return 0;
}
intptr_t exOverflow(ModuleData* self, uint64_t address, int, uint64_t) {
  ChainOf(self).calls.push_back("ArOv"_fc);
  return exMemberEnds(self, address);
}
intptr_t exFailure(ModuleData* self, uint64_t address, uint64_t, int) {
  ChainOf(self).calls.push_back("ArRv"_fc);
  return exMemberEnds(self, address);
}

ModuleData* NewOf(ClassData* cls) { return FromWord<ModuleData*>(cls->send("New "_fc)); }

}  // namespace

intptr_t Chain::Start(uint64_t address, uint64_t space) {
  // The header has to hold the address and the position before the writer is handed it. The
  // position counts whole device blocks, so position 3 with offset 10 is recorded as 3 *
  // kDevBlockSize + 10.
  header.startAddress = address;
  uint64_t position = 0, offset = 0;
  output->send("Arll"_fc, &position, &offset);
  header.memberPosition = position;
  segments.push_back({address, position * kDevBlockSize + offset});
  return writer->send("ArSS"_fc, tree, 0, &header, 0, space);
}

void Chain::Complete(uint64_t address) {
  // Needs a segment begun by Start. The end is stored before the output gets the address by
  // pointer, so a change made there moves next and the source's accept but not the recorded end.
  segments.back().end = address;
  output->send("ArAA"_fc, &address);
  next = address;
  accepted.push_back(source->send("ArAc"_fc, address));
}

intptr_t Chain::Begin(ClassData* sourceClass, EngineStoreBlock* request) {
  // Everything but the header is reset, so spaces must be filled after this call, while header
  // fields may be set before it. After a failure both objects still exist and Stop has to dispose
  // of them.
  const archive::FASegment kept = header;
  *this = Chain{};
  header = kept;
  tree = request->tree;
  source = NewOf(sourceClass);
  writer = NewOf(gArchiveWriterClass);
  const intptr_t n = source->send("Setu"_fc, request->executor, request);
  if (n < 0) return n;
  if (intptr_t r = writer->send("Setu"_fc, request, 0, nullptr)) return r;
  return n;
}

intptr_t Chain::Member(ModuleData* driver, uint64_t space, uint32_t buffer, EngineStoreBlock* request) {
  output = NewOf(gXopClass);
  if (intptr_t r = output->send("Setu"_fc, buffer, static_cast<ENGINE_HDR*>(request), nullptr)) return r;
  if (intptr_t r = output->send("ArSV"_fc, driver, uint64_t(0), 0, 0)) return r;
  writer->send("ArSD"_fc, output);
  source->send("ArSD"_fc, FilterPipe(writer), output, 0);
  // Only a chain that has completed nothing yet has next at 0; later members continue the stream,
  // so the source is not sent its opening 'ArSt' again.
  const bool first = next == 0;
  // The list covers one member, so a caller copies it before starting the next.
  segments.clear();
  if (intptr_t r = Start(next, space)) return r;
  if (first) source->send("ArSt"_fc, nullptr, header.startAddress);
  return 0;
}

intptr_t Chain::Pass() { return Thread()->TaskSend("Eng1"_fc, source, "Arex"_fc); }

void Chain::EndMember() {
  output->send("PDsP"_fc);
  output->send("Dspo"_fc);
  // Cleared so that callers can test output to see whether a member is still held.
  output = nullptr;
}

void Chain::Stop() {
  // Both must exist: Begin makes them together before anything in it can fail.
  for (ModuleData* o : {source, writer}) {
    o->send("PDsP"_fc);
    o->send("Dspo"_fc);
  }
  source = writer = nullptr;
}

ClassData* ChainExecutorClass() {
  static ClassData* cls = [] {
    auto* c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "ChEx"_fc, 0, int(sizeof(void*))));
    ModDefine(c, "ArSt"_fc, Hnd<exStart>);
    ModDefine(c, "ArFk"_fc, Hnd<exRun>);
    ModDefine(c, "ArNG"_fc, Hnd<exNewSegment>);
    ModDefine(c, "ArAc"_fc, Hnd<exAccept>);
    ModDefine(c, "ArOv"_fc, Hnd<exOverflow>);
    ModDefine(c, "ArRv"_fc, Hnd<exFailure>);
    return c;
  }();
  return cls;
}

ModuleData* NewChainExecutor(Chain* x) {
  // The object only borrows x, which must outlive it.
  ModuleData* o = NewOf(ChainExecutorClass());
  *SliceOf<Chain*>(o, o->cls) = x;
  return o;
}
