// Chunk files ('@vst') and the in-memory chunk handles ('@vhd') attached to them.
#pragma once

#include "footing/footing.h"
#include "spine/objects.h"

extern ClassData* gVStoreClass;   // '@vst', a subclass of '@DRK'
extern ClassData* gVHandleClass;  // '@vhd'

// The chunk manager of the file a '@vst' has open, or null when none is open.
ChunkManager* VStoreChunks(ModuleData* self);

// A handle's data: one chunk of a chunk file, held in memory.
struct VHandleData {
  ModuleData* file;   // the '@vst' it belongs to, or null
  TMemory* memory;    // the chunk's content, owned
  uint32_t chunkType;
  int32_t chunkId;
  int stored;         // 1 when the chunk exists in the file
  int changed;        // 1 with changes not yet saved
  int writable;       // 1 when checkpoints are kept
  uint32_t checkHash; // HashBlock at the checkpoint
  uint32_t checkSize; // size at the checkpoint
  TDict* users;       // registered users (key -> 1)
};
