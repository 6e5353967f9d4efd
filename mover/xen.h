// The volume source stage '@XEN' (parent '@roo'): turns the marked files of a
// volume's scanned tree into the pipe token stream (TOKENS.md) and keeps the copy
// list that lets a backup go back to the last file safely on the medium and,
// after the run, record the accepted files into the session's tree. Each volume
// answers 'VEnC' with its own subclass, which makes the fetch records and takes
// the notices below; the volume object reads the file data.
//
// Answered:
//  'Setu'(executor, EngineStoreBlock*): builds the copy list: the item count, or
//    -625 (reported 'EnEf'(11, 'NMem')).
//  'ArSD'(writer pipe, device output stage, no-compression flag): where the stream
//    goes; the compressor (when one was made) writes into the writer pipe unless
//    the flag is set, in which case nothing is compressed.
//  'Arex': the fetch loop, in task 'TEnu'. A fetch-session or poll failure is
//    reported 'EnEf'(3, 'EnEr'), marks the source failed and ends task 'EnOp'.
//  'VRdB'(XenFetchItem*, live information or null), 'VRdA'(XenFetchItem*, u64
//    count, all ones for all), 'VRdE'(XenFetchItem*): sent by the volume while it
//    serves a file; 0 or a code. A read error is the record's result, not VRdA's:
//    'VRdE' then reports it ('EnEf'(1, 'ERed')), marks the item failed and
//    deselects the file (tree flag 0x80 set, 2 cleared).
//  'Xsfe': ends an open fetch session. 'ArFl': ends the stream (flush with flag 2).
//  'Gsiz'(uint64_t* out): bytes still to send.
//  'ArSt'(LeadFile* or null, u64 address): a file's start address, or with null
//    the session's start address.
//  'ArFk'(LeadFork*, u64 address, end flag): a fork chunk starts at the address,
//    or (end flag) the item's last fork ended there.
//  'ArAc'(u64 address) -> items newly accepted (wholly before the address).
//  'ArAE'(uint64_t* out) -> 0: the address where the last accepted item's data
//    ends, 0 when none is accepted.
//  'ArRv': goes back to the last accepted point; the next 'Arex' resends from the
//    start of the last chunk that began at or before the accepted address.
//  'ArRc'(session tree, session date pointer) -> 0 or -625: records the accepted
//    files into the session tree. 'ArDR'(session date pointer): tells the volume.
//  'PDsP': final progress, drops the compressor, closes an open fetch session.
// Sent to itself for the subclass: 'Xeaf' -> a new XenFetchItem (or a derived
// record; the stage deletes it); 'Xerf'(record); 'Xebf'(record, folder
// information or null for the root, file information); 'Xedf'; 'Xenr'(u64 offset,
// data, length); 'Xevr'(date); 'Xefr'(word 3 of the entry's information, u64
// folder id, TString* name, date); 'Xedr'(folder, u64 folder id, date).
// Sent to the volume (the request's source): 'VFet'(stage or 0), 'VFFi'(record)
// -> 0 taken, else busy; 'VFPo' -> 0 done, 1 busy, else an error; 'VFDa'(buffer,
// int32_t* count in/out) -> 0 or an error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "footing/footing.h"
#include "spine/objects.h"

extern ClassData* gXenClass;  // '@XEN'

// Copy-list item flags.
constexpr uint32_t kXenCompress = 0x01;  // sent through the compressor
constexpr uint32_t kXenFailed = 0x02;    // the read failed
constexpr uint32_t kXenAccepted = 0x04;  // wholly on the medium
constexpr uint32_t kXenRecorded = 0x08;  // recorded in the session tree
constexpr uint32_t kXenLink = 0x20;      // a further hard link of an earlier item, not sent on its own

// Fetch flags of a fetch record.
constexpr uint32_t kXenFetchWhole = 0x01;     // the node asks to be fetched in full
constexpr uint32_t kXenFetchNoSecurity = 0x08;
constexpr uint32_t kXenFetchDataOnly = 0x10;
constexpr uint32_t kXenFetchMacStreams = 0x20;

// One file to send: 28 bytes.
struct XenCopyItem {
  int32_t node;   // the file's reference in the source tree
  uint32_t flags;
  int32_t next;   // the next item of the same file (a chain kept in its first item), -1 at the end
  uint32_t start[2];  // archive address of the file's header, low word first
  uint32_t end[2];    // archive address where its last fork ended (0: unknown)

  uint64_t Start() const { return start[0] | uint64_t(start[1]) << 32; }
  uint64_t End() const { return end[0] | uint64_t(end[1]) << 32; }
  void SetStart(uint64_t a) { start[0] = uint32_t(a), start[1] = uint32_t(a >> 32); }
  void SetEnd(uint64_t a) { end[0] = uint32_t(a), end[1] = uint32_t(a >> 32); }
};
static_assert(sizeof(XenCopyItem) == 28);

// A folder of the source tree and the matching folder of the session tree (0 until made).
struct XenDirSessPair {
  int32_t folder;
  int32_t session;
};
static_assert(sizeof(XenDirSessPair) == 8);

// A foundation memory block of entries. Not thread-safe: one stage owns it.
template <class T>
class XenBlockList {
 public:
  T& operator[](int i) { return static_cast<T*>(mem_.MemPtr())[i]; }
  const T& operator[](int i) const { return static_cast<const T*>(mem_.MemPtr())[i]; }
  int Count() const { return count_; }
  // Adds an entry at the end: false when out of memory (the list unchanged).
  bool Append(const T& e) {
    if (size_t(count_ + 1) * sizeof(T) > mem_.GetSize() &&
        !mem_.SetSize(std::max<size_t>(16, size_t(count_) * 2) * sizeof(T)))
      return false;
    (*this)[count_++] = e;
    return true;
  }
  // Keeps the first n entries and gives back the rest of the block.
  void Cut(int n) {
    count_ = n;
    mem_.SetSize(size_t(n) * sizeof(T));
  }
  // Moves count entries from one index to another (the ranges may overlap).
  void Move(int from, int to, int count) {
    std::memmove(&(*this)[to], &(*this)[from], size_t(count) * sizeof(T));
  }

 private:
  TMemory mem_;
  int count_ = 0;
};
using XenCopyItemList = XenBlockList<XenCopyItem>;
using XenDirSessPairList = XenBlockList<XenDirSessPair>;

// The destination tree's folder for folder of tree, made ('Tdxa') with the folders
// above it that are not made yet; a folder whose parent is stop (or the root) goes
// to the destination's top. Each pair of folders keeps the folder made for it. 0
// when a folder on the way is not in the list or the destination cannot make it.
int32_t RecordFolder(ModuleData* tree, XenDirSessPairList& folders, ModuleData* destination, int32_t folder,
                     int32_t stop);

// A fetch record's result for a file read to its end that changed while it was
// read (it grew, or was written meanwhile): the stage keeps what was read and
// reports the file.
constexpr int32_t kXenChangedWhileRead = -1125;

// The words of a volume's fetch record that the stage fills and reads; a volume's
// subclass derives its own record from it.
struct XenFetchItem {
  virtual ~XenFetchItem() = default;
  int32_t result = 0;  // the volume's code for the file; 0 when it was read whole
  int32_t item = 0;    // copy-list index
  // 1 when the request lets the volume report a file it finds in use; the volume
  // makes it negative when the program itself holds the file, which then counts as read.
  int32_t inUse = 0;
  uint32_t flags = 0;     // fetch flags
  uint64_t folderId = 0;  // identity of the file's folder, 1 for the root
  uint64_t position = 0;  // where the data starts; the volume advances it as it reads
};
