// What the executors that log in a storage set's members share: the catalog records
// of a segment written, the device library's member records and names, and the
// user's answers for a member that is not in any device.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/devices.h"
#include "footing/footing.h"
#include "mover/blocks.h"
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

// The reading side of an executor that reads a storage set member by member for its
// record reader ('ArRq'). Used on the execution's thread only.
struct SetReading {
  ModuleData* set = nullptr;
  ENGINE_HDR* request = nullptr;  // names the set; its source failed flag is set
  ModuleData* reader = nullptr;   // the record reader: omits what a given-up member holds
  ModuleData* input = nullptr;    // member reader of the loaded member
  ModuleData* driver = nullptr;
  ModuleData* device = nullptr;  // the set keeps it until 'RDLo'
  ArcSeg segment;                // the segment that holds the wanted address
  uint64_t wanted = 0;
  uint32_t kind = 0;
  uint32_t budget = 0;  // the member reader's buffer
  bool singleMember = false;
  bool gaveUp = false;  // a member was given up during the login under way
  // The id of a member given up for good: later requests for it are answered at
  // once, with nothing (null: none is remembered).
  uint64_t* givenUpMember = nullptr;
  const char* noDriverLine = "";  // debug line of a device without driver
  const char* noDeviceLine = "";  // debug line of a login without device ("": none)
};

// 'ArRq'(address): the member reader positioned on the segment that holds address (or
// the first after it): answers 0 when the loaded member serves ('ArSg'), 1 when a
// member was logged in for requester (which answers the device library) and a new
// member reader opened. Ends task 'EnOp' with 0 when no segment holds the address
// (reported 'AFmt', the source failed) or a member wanted was given up while the
// source failed, with kQueryCancelled when the user stopped the request, with the
// login's code, -1 without driver, or a member reader's code (alerted, the source
// failed). A member given up: restart gets 'FtRt' and task 'Eng1' ends with 1.
int SetReadingPosition(SetReading& r, ModuleData* requester, uint64_t address, ModuleData* restart);
// The member reader closed and the member logged out.
void SetReadingRelease(SetReading& r);
// 'RDNx': the record of the member that holds the wanted address, -1 for none.
intptr_t SetReadingNext(SetReading& r, RunDevSpData* rec);
// 'RDCh': the wanted member is not in a device; the user may give it up (-1), and
// what it holds is then left out (logged to execution); else 0.
intptr_t SetReadingChoices(SetReading& r, ModuleData* execution, int32_t member, const TString* name);
