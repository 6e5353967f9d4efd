// TPCMemory: a resizable, zero-filled byte block; TPCDict: a small table of
// key/data pairs with an optional parent table.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/endian.h"

namespace hostio {

class HIO_API TPCMemory {
 public:
  static constexpr unsigned kInlineBytes = 1024;  // blocks up to this size need no heap

  TPCMemory() : TPCMemory(2) {}
  explicit TPCMemory(short priority);
  // Same priority, size and bytes.
  TPCMemory(const TPCMemory& other);
  TPCMemory& operator=(const TPCMemory& other);
  // Frees a heap block.
  ~TPCMemory();

  // Grows or shrinks to size bytes, keeping those that fit; new bytes are zero.
  // priority -1 keeps the current one. 0, or -3100 (size unchanged).
  int SetSize(unsigned size, short priority = -1);
  // Drops the contents and takes the largest block from high down to low in
  // steps of step. Its size, or 0 with CheckError() -3100 (nothing could be
  // had) or -3101 (no size in the range).
  unsigned AllocBuffer(unsigned low, unsigned high, unsigned step);
  void* MemPtr() const { return ptr_; }
  unsigned GetSize() const { return size_; }
  short GetPriority() const { return priority_; }
  int SetPriority(short priority) {
    priority_ = priority;
    return 0;
  }
  // The last allocation result: 0, -3100 or -3101.
  int CheckError() const { return error_; }
  // Size 0 (a heap block is kept).
  void Reset() { SetSize(0); }
  // All size bytes set to 0.
  void Zero();
  // flags = (flags with set) without clear; answers the new flags.
  uint8_t SetFlags(uint8_t set, uint8_t clear);
  // True while the bytes live inside the object.
  bool IsInline() const { return ptr_ == inline_; }

 private:
  int Allocate(unsigned size);
  int Release();

  unsigned char* ptr_;
  int error_ = 0;
  unsigned size_ = 0;
  short priority_;
  uint8_t flags_ = 0;
  alignas(8) unsigned char inline_[kInlineBytes];
};

// Keys and data are pointer-wide, so a table can keep pointers.
class HIO_API TPCDict {
 public:
  // Empty, no parent, room for 10 entries.
  TPCDict();
  // Same parent and entries.
  TPCDict(const TPCDict& other);
  TPCDict& operator=(const TPCDict& other);
  // Frees the table; keys and data are plain values.
  ~TPCDict();

  // Replaces the data of key, or appends the pair.
  void Define(intptr_t key, intptr_t data);
  // Removes key when present; the last entry takes its place.
  void Undefine(intptr_t key);
  // The 0-based index of key in this table, or -1.
  int LookupKeydex(intptr_t key) const;
  // The data of key here or in the nearest parent holding it; 0 when none does.
  intptr_t Lookup(intptr_t key) const;
  // The key of the last-defined entry of this table holding data; 0 when none.
  intptr_t Find(intptr_t data) const;
  int GetCount() const { return count_; }
  // 0-based; 0 when index is out of range.
  intptr_t GetIndKey(int index) const;
  intptr_t GetIndData(int index) const;
  TPCDict* GetParent() const { return parent_; }
  void SetParent(TPCDict* parent) { parent_ = parent; }
  // Empty, parent cleared, room for 10.
  void Reset();

 private:
  // Sizes the table for entries pairs beyond the sentinel.
  bool Room(int entries);

  int count_ = 0;
  TPCDict* parent_ = nullptr;
  int tableBytes_ = 0;
  HIOPair* table_ = nullptr;  // pair 0 is the search sentinel
};

}  // namespace hostio
