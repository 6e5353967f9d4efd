// What the executors that log in a storage set's members share: the catalog records
// of a segment written, the device library's member records and names, and the
// user's answers for a member that is not in any device.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/devices.h"
#include "footing/footing.h"
#include "spine/objects.h"
#include "vaults/arcrec.h"

// A segment written on a member, as its executor knows it when the segment ends.
struct WrittenSegment {
  ArcSeg segment;       // start address, member position and index on member
  TDate sessionDate;
  int32_t member = 0;
  uint32_t blockSize = kDevBlockSize;
  bool singleMember = false;
  uint64_t address = 0;   // where its data ends (unrounded)
  uint64_t position = 0;  // the device's member position (blocks), 0 unknown
  uint64_t free = 0;      // the member's free space as last asked
};

// The member stands at position (device blocks) after data ending at address: never
// before the end of the data of segment.
uint64_t MemberDataEnd(const ArcSeg& segment, uint32_t blockSize, uint64_t address, uint64_t position);

// Records w in set: the segment ('RGNw') when it holds data, and the member's state
// ('RVSt') with the medium's id (into *mediumId) and date from driver. Each failing
// record's code goes to failed.
void RecordWrittenSegment(ModuleData* set, ModuleData* driver, const WrittenSegment& w, uint64_t* mediumId,
                          const std::function<void(intptr_t)>& failed);

// The packed name and the media name of a member of set (either may be null).
void MemberNames(ModuleData* set, uint32_t kind, int32_t member, TString* packed, TString* media);

// Fills rec for the set's last member: its index, date and id, appended to when the
// id is known; its packed and media names. The set's last-member record ('RVGt').
ArcLast LastMemberRecord(ModuleData* set, uint32_t kind, RunDevSpData* rec);

// The member is skipped: the set's next segment goes to a new member, logged
// ('RuSd' naming name) to execution. The member index the set goes on with.
int32_t SkipMember(ModuleData* set, ModuleData* execution, const TString* name);

// The member wanted for writing is not in any device: the user is asked (prompt
// naming the member and the media). Marked missing and logged: 0; skipped: 1 (the
// caller skips it); no choice: -1.
int AskForMissingMember(ModuleData* set, ModuleData* execution, const TString& mediaName, int32_t member,
                        const TString* name);

// Fills rec for the member of set that holds the segment *seg (read from the set at
// index), to be read.
void ReadMemberRecord(ModuleData* set, uint32_t kind, int32_t index, ArcSeg* seg, RunDevSpData* rec);

// The member wanted for reading is not in any device: true when the user gives it up.
bool AskToGiveUpMember(const TString& mediaName, const TString* name);
// A member given up: marked missing and saved, what it holds omitted by the record
// reader ('ArOm' over its range), logged ('RuMg') to execution.
void GiveUpMember(ModuleData* set, ModuleData* reader, ModuleData* execution, int32_t member, const TString* name);
