// FIFO of fixed-size records in a ring buffer.
#include "footing.h"

#include <cstring>

// Holds records in a circle: head_ is the oldest slot, and the next free one is head_ + count_
// modulo cap_. With capacity 4, head_ 3 and count_ 2, the records lie in slots 3 and 0, and the
// next goes to slot 1.
TQueue::TQueue(size_t recordSize, size_t capacity)
    : recSize_(recordSize), cap_(capacity), head_(0), count_(0),
      buf_(new unsigned char[recordSize * capacity]()) {}

TQueue::~TQueue() { delete[] buf_; }

int TQueue::AddToEnd(const void* rec) {
  // With capacity 0 this also returns before the modulo below.
  if (count_ >= cap_) return 1;
  unsigned char* slot = buf_ + ((head_ + count_) % cap_) * recSize_;
  if (rec)
    std::memcpy(slot, rec, recSize_);
  else
    std::memset(slot, 0, recSize_);
  ++count_;
  return 0;
}

bool TQueue::RemoveFront(void* out) {
  if (count_ == 0) return false;
  if (out) std::memcpy(out, buf_ + head_ * recSize_, recSize_);
  head_ = (head_ + 1) % cap_;
  --count_;
  return true;
}

size_t TQueue::Count() const { return count_; }

size_t TQueue::GetSize() const { return cap_; }

void TQueue::SetSize(size_t capacity) {
  // Shrinking stops at count_, so no queued record is dropped.
  if (capacity < count_) capacity = count_;
  if (capacity == cap_) return;
  // The records move to the front of the new buffer in queue order.
  auto* fresh = new unsigned char[recSize_ * capacity]();
  // At still needs the old buf_, head_ and cap_, so they change only after this loop.
  for (size_t i = 0; i < count_; ++i)
    std::memcpy(fresh + i * recSize_, At(i), recSize_);
  delete[] buf_;
  buf_ = fresh;
  cap_ = capacity;
  head_ = 0;
}

void* TQueue::At(size_t i) {
  if (i >= count_) {
    DEBUG_FAIL();
    return nullptr;
  }
  return buf_ + ((head_ + i) % cap_) * recSize_;
}
