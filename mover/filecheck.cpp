// File check values.
#include "mover/filecheck.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "mover/pipe.h"

namespace {
// Hashes file data as it streams past and judges it against an expected value. SinkCheck drives
// CheckHash: Begin resets the state, Run must come before the Data it covers because it marks or
// rewinds the hash, and End gives the verdict. Marks sit in a fixed ring, so a rewind reaches only
// the newest ones.
uint64_t Nonzero(uint64_t v) { return v ? v : 1; }
}  // namespace

uint64_t FileCheckOf(const void* bytes, size_t n) { return Nonzero(XXH3_64bits(bytes, n)); }

struct CheckHash::Impl {
  struct Kept {
    int64_t key;
    uint64_t offset;
    XXH3_state_t state;
  };
  XXH3_state_t state;
  std::unique_ptr<Kept[]> kept;  // a ring, made when first needed
  int first = 0, count = 0;
  // Counts from the oldest: with first 3, At(127) is slot 130 % 128 = 2.
  Kept& At(int i) { return kept[(first + i) % kKept]; }
};

CheckHash::CheckHash() : impl_(new Impl) { Reset(); }
CheckHash::~CheckHash() = default;

void CheckHash::Reset() {
  Restart();
  impl_->first = impl_->count = 0;
}

void CheckHash::Restart() {
  XXH3_64bits_reset(&impl_->state);
  offset_ = 0;
  valid_ = true;
}

void CheckHash::Update(const void* bytes, size_t n) {
  if (!valid_ || n == 0) return;
  XXH3_64bits_update(&impl_->state, bytes, n);
  offset_ += n;
}

void CheckHash::Mark(int64_t key) {
  if (!valid_) return;
  Impl& m = *impl_;
  if (!m.kept) m.kept.reset(new Impl::Kept[kKept]);
  if (m.count == kKept) {
    m.first = (m.first + 1) % kKept;
    --m.count;
  }
  Impl::Kept& k = m.At(m.count++);
  k.key = key;
  k.offset = offset_;
  XXH3_copyState(&k.state, &m.state);
}

bool CheckHash::Rewind(int64_t key, uint64_t offset) {
  Impl& m = *impl_;
  // Newest first, so the latest of duplicate marks wins; an invalid hash skips the search and
  // stays invalid.
  for (int i = m.count - 1; valid_ && i >= 0; --i) {
    Impl::Kept& k = m.At(i);
    if (k.key != key || k.offset != offset) continue;
    XXH3_copyState(&m.state, &k.state);
    offset_ = offset;
    // The matched mark stays, so the same run can be sent yet again.
    m.count = i + 1;
    return true;
  }
  valid_ = false;
  return false;
}

uint64_t CheckHash::Value() const { return valid_ ? Nonzero(XXH3_64bits_digest(&impl_->state)) : 0; }

// ---- SinkCheck ----------------------------------------------------------------------

void SinkCheck::Begin(uint64_t expected) {
  expected_ = expected;
  hash_.Reset();
  runStart_ = runBytes_ = 0;
  inRun_ = badRun_ = false;
}

void SinkCheck::Run(uint64_t offset) {
  // A run sent again starts over at or before the last one's offset; one that
  // follows must begin at or after the end of the last one.
  if (inRun_ && offset > runStart_ && offset - runStart_ < runBytes_) badRun_ = true;
  inRun_ = true;
  runStart_ = offset;
  runBytes_ = 0;
  if (!expected_) return;
  if (offset == hash_.Offset()) {
    hash_.Mark(0);
  } else if (offset < hash_.Offset()) {
    // With 100-byte runs at 0 and 100, a second Run(100) finds the hash at 200 and restores the
    // state marked at 100.
    hash_.Rewind(0, offset);
  } else {
    hash_.Invalidate();  // bytes missing before the run
  }
}

void SinkCheck::Data(const uint8_t* bytes, size_t n) {
  runBytes_ += n;
  // Summed over calls, so splitting a run doesn't hide its length.
  if (runBytes_ > uint64_t(kForkChunkMax)) badRun_ = true;
  if (expected_) hash_.Update(bytes, n);
}

SinkCheck::Verdict SinkCheck::End() {
  if (badRun_) return kBadRun;
  if (!expected_) return kGood;
  // An invalid hash yields 0, which can't equal the nonzero expected_, so a gap ends as kMismatch.
  return hash_.Value() == expected_ ? kGood : kMismatch;
}
