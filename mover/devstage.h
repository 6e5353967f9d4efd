// The device output stage '@XOP' and device input stage '@XIP' (parent '@roo'):
// they move archive bytes between the archive stages and a logged-in device's
// queue (devices/devqueue.h). Segment offsets are the queue's: for output the
// next byte written is at GetOffset() - Filled(), for input the next byte given
// is at GetOffset() - ExtraCount(). Member positions are the device's own
// ('DVTl', in blocks). Device codes are answered to the caller.
//
// Both answer:
//  'ArSV'(driver, u64 member position, index on member[, seek argument (output)]):
//    opens the device there, takes a new buffer and starts the transfer: 0,
//    -100 without a driver, -625 without memory, or the device's code.
//  'ArSS': opens the next segment (output: where writing stands; input: the
//    segment after the one read): 0 or a code.
//  'Arll'(u64* member position, u64* segment offset): output 0 or a tell's
//    code; input the queue's extra count.
//  'ArAA'(u64* address): rounds it up to the block size; 0.
//  'ArSP'(flag): 1 pauses the device's transfer, 0 resumes it.
//  'ArCD': closes the device (flushing an open output); the stage keeps the driver,
//    which the output's 'ArSS' opens again. The input keeps its queue: 'Arll' tells
//    where the device stopped and 'ArSS' or 'ArSg' open it again; reads and seeks
//    answer -100 until then. Closing a closed device does nothing.
//  'ArGF'(u64* free space): the medium's free bytes as last asked.
//  'PDsP' closes a device still held; 'Dspo' frees the buffer.
// '@XOP' also:
//  'Setu'(u32 buffer limit, ENGINE_HDR*, cipher or null)
//  'ArWr'(bytes or null for zeros, count): 0 or the queue's code (the offset is
//    then set back from the device's tell).
//  'ArFl': pads with zeros to the block size and flushes: 0 or the first code.
// '@XIP' also:
//  'Setu'(u32 buffer limit, ENGINE_HDR*, cipher or null, single member)
//  'ArSg'(u64 member position, index on member): another segment of the member.
//  'ArRd'(buffer or null to discard, count): 0, -109 (file mark), -105 (end of
//    data), or a read code, which is reported to the execution ('EnEf' class 7)
//    and, when fatal, ends task 'EnOp' after marking the source failed.
//  'ArSk'(u64 segment offset): reads forward within the buffered bytes (or
//    always on a forward-only device), else repositions to the block and reads
//    forward: 0 or a code (reported as class 8 unless -105).
//  'ArSi'(u64* bytes consumed, u32* signature): reads on to the next 4 bytes of
//    1..127 followed by a 0 byte: 0 and their value, or the read's code. The
//    thread yields every 1,024 bytes read.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gXopClass;  // '@XOP'
extern ClassData* gXipClass;  // '@XIP'

// The buffer an opened device asks for: low to high bytes. Large-buffer
// devices (flag bit 0): twice the transfer but at least 128 KiB, up to the
// limit, the environment's size limit when set (envLimit, 0 none) and 8 MiB;
// others one to 32 transfers.
struct StageBufferRange {
  uint32_t low = 0;
  uint32_t high = 0;
};
StageBufferRange StageBuffer(uint32_t deviceFlags, uint32_t transferSize, uint32_t limit, uint64_t envLimit);

// The signature search fed one byte at a time.
class SignatureScan {
 public:
  // True when b ends a signature (*out its value); false to go on.
  bool Feed(uint8_t b, uint32_t* out);

 private:
  uint32_t value_ = 0;
  int length_ = 0;
};
