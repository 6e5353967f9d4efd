// The backup chain wired whole, for the tests and the benchmark: a volume source
// stage feeds the archive writer, which writes through the device output stage
// onto a logged-in device. A stand-in executor answers what the writer sends as
// the backup executor does: it passes file and run starts on to the source,
// starts segments, completes them with the source's accept, and after a full
// medium sends the source back and ends the pass. Used on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "mover/archive.h"
#include "mover/blocks.h"
#include "spine/objects.h"

// A segment as the executor recorded it.
struct ChainSegment {
  uint64_t start;    // archive address of its 'Sgmt'
  uint64_t member;   // where it begins in the output's image
  uint64_t end = 0;  // archive address where it ends (0: open)
};

struct Chain {
  ModuleData* source = nullptr;
  ModuleData* writer = nullptr;
  ModuleData* output = nullptr;
  ModuleData* tree = nullptr;
  archive::FASegment header;
  std::vector<uint64_t> spaces;        // of the segments begun on 'ArNG', in turn (then unlimited)
  std::vector<ChainSegment> segments;  // of the current member
  std::vector<uint32_t> calls;         // what the writer sent
  std::vector<intptr_t> accepted;      // the source's answers to 'ArAc'
  uint64_t next = 0;                   // where the next member's first segment starts
  intptr_t failure = 0;                // the first code the output answered the executor

  // Starts a segment at address with the output standing where it begins: the writer's answer.
  intptr_t Start(uint64_t address, uint64_t space);
  // The segment ends at address (its recorded end; the padding after it is not
  // part of it); the source accepts what lies before it.
  void Complete(uint64_t address);

  // A source of sourceClass (an '@XEN' subclass) over request's tree and a writer:
  // the source's item count, or its code.
  intptr_t Begin(ClassData* sourceClass, EngineStoreBlock* request);
  // A new member on driver wired to the writer and the source, its first segment
  // started where the last member ended (space 0: unlimited): 0 or the first code.
  intptr_t Member(ModuleData* driver, uint64_t space, uint32_t buffer, EngineStoreBlock* request);
  // One pass of the source: 0 when the stream ended, 1 when the member ended first.
  intptr_t Pass();
  // Lets the member go: the output stage flushed and disposed.
  void EndMember();
  // Disposes the source and the writer.
  void Stop();
};

// The executor class; an object of it answers for the chain in its slot.
ClassData* ChainExecutorClass();
// A new executor object answering for x.
ModuleData* NewChainExecutor(Chain* x);
