// What the executors that log in a storage set's members share: writing a set member
// by member (the backup and transfer executors), reading one member by member (the
// restore, compare and transfer executors), the device library's member records and
// names, and the user's answers for a member that is not in any device.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/devices.h"
#include "footing/footing.h"
#include "mover/archive.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "spine/objects.h"
#include "vaults/arcrec.h"

// The writing side of an executor that writes a storage set member by member through
// the archive writer and a device output stage ('@ARX', '@KYX'): the member loaded,
// its segments and the set's catalog records of them. Used on the execution's thread
// only.
struct SetWriting {
  ModuleData* set = nullptr;
  ENGINE_HDR* request = nullptr;  // names the set; its result and destination state are set
  ModuleData* stage = nullptr;    // what feeds the writer: told 'ArAc' and 'ArAE'
  ModuleData* writer = nullptr;
  ModuleData* output = nullptr;
  ModuleData* driver = nullptr;
  ModuleData* device = nullptr;      // the set keeps it until 'RDLo'
  ClassData* reportClass = nullptr;  // answers 'EnDF' with the execution's tape drive report
  uint32_t kind = 0;
  uint32_t deviceFlags = 0;  // 'DVGF'
  uint32_t setFlags = 0;     // 'RGtF'
  uint32_t blockSize = kDevBlockSize;
  uint64_t mediumId = 0;
  int32_t member = 0;
  ArcSeg segment;  // the pending segment
  TDate sessionDate;
  bool singleMember = false;
  bool holdsData = false;  // the member holds data to append after
  bool wholeOnly = false;  // a write failed on a file set: keep only its whole files
  bool catalogChanged = false;
  bool reportDriverError = false;  // a tape drive's error is alerted at release, not at the end
  int32_t catalogError = 0;        // the first catalog failure, answered by every later flush
};

// A catalog failure: reported ('EnEf' class 9 with key and code), the set failed, and
// kept as the catalog error. The code.
intptr_t SetWritingCatalogFails(SetWriting& w, uint32_t key, intptr_t code);
// A device error of the member in use, alerted.
void SetWritingAlert(SetWriting& w, intptr_t code);
// The driver closed and its medium ejected unless the set keeps it in.
void SetWritingCloseAndEject(SetWriting& w);
// The output stage closed and the member logged out; a tape drive's pending error is
// alerted, or kept for the execution's report ('EnDF' of the report class).
void SetWritingRelease(SetWriting& w);
// Logs the set's next member in for requester (which answers the device library),
// opens an output stage of budget bytes on it for the writer and takes the pending
// segment ('RGSA'): the answer of the device's opening ('ArSV') and the segment limit.
// A failed login ends task 'EnOp' with its code (kDevNoMediumInTime of a multi-member
// set alerted, naming the member asked for), a device without driver with -1.
intptr_t SetWritingOpen(SetWriting& w, ModuleData* requester, uint32_t budget, const char* noDriverLine,
                        uint64_t* limit);
// The set flagged in use (not clean, no new member asked, not truncated) and saved;
// a failed save fails the set and ends task 'EnOp' with its code.
void SetWritingMarkInUse(SetWriting& w);
// The member's free space as its output stage last asked ('ArGF').
uint64_t SetWritingFree(SetWriting& w);
// The header of the pending segment as far as the set and member tell it.
archive::FASegment SetWritingHeader(SetWriting& w);
// Starts the pending segment in the writer ('ArSS' with tree and top node) with the
// free space and the segment limit: the writer's answer.
intptr_t SetWritingStart(SetWriting& w, ModuleData* tree, int32_t top, archive::FASegment& h, uint64_t free,
                         uint64_t limit);
// The segment in use ends at address (unrounded): the stage accepts what lies before
// it, the set records the segment and the member's state.
void SetWritingCompleteSegment(SetWriting& w, uint64_t address, uint64_t position, uint64_t free);
// The next segment on the same member: the one in use completed, the next taken and
// the output stage opened on it. The segment limit.
uint64_t SetWritingNextSegment(SetWriting& w, uint64_t address, uint64_t position, uint64_t free);
// Completes the member in use and lets its device go, ejecting its medium when
// eject(free, pending) says so; a file cut short leaves a file set's data file. True
// when the member is full (a one-member set never is).
bool SetWritingCompleteMember(SetWriting& w, uint64_t address, uint64_t position, uint64_t free,
                              const std::function<bool(uint64_t free, intptr_t pending)>& eject);
// A write failure at address: reported (class 8), and the run's result on a one-member set.
void SetWritingReportFailure(SetWriting& w, uint64_t address, intptr_t error);
// The alert of a failed member's writing.
void SetWritingAlertFailure(SetWriting& w, intptr_t error);
// 'EnDF'(ArxDriveReport*, execution, single member, TString* set name): alerts the
// error the last tape drive released had pending; frees report and name.
intptr_t SetWritingDriveReport(ClassData*, ArxDriveReport* report, ModuleData* execution, int singleMember,
                               TString* set);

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
// failed). A member given up, or whose unattended wait for a medium ran out
// (kDevNoMediumInTime: alerted, not marked missing): restart gets 'FtRt' and task
// 'Eng1' ends with 1.
int SetReadingPosition(SetReading& r, ModuleData* requester, uint64_t address, ModuleData* restart);
// The member reader closed and the member logged out.
void SetReadingRelease(SetReading& r);
// 'RDNx': the record of the member that holds the wanted address, -1 for none.
intptr_t SetReadingNext(SetReading& r, RunDevSpData* rec);
// 'RDCh': the wanted member is not in a device; the user may give it up (-1), and
// what it holds is then left out (logged to execution); else 0.
intptr_t SetReadingChoices(SetReading& r, ModuleData* execution, int32_t member, const TString* name);
