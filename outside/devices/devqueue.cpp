// The device queue, the file medium and whole transfers at a file position.
#include "devices/devqueue.h"

#include "devices/devio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "footing/footing.h"

// Moves bytes between a caller and a file through a ring of buffers served by one worker thread,
// and keeps or verifies block checksums on the way. The queue needs Init, then Open, which starts
// the worker; Put fills slots for it to write, Get takes slots it has read, and Close joins it.
// Slot states, pause, stop and error flags are shared under one mutex, while the caller alone
// advances cur_ and the worker next_. The medium is called by the worker without the lock. End and
// bad-block codes travel with the data and are not fatal.
int DevFatal(int code) {
  switch (code) {
    case 0:
    case kDevEndOfMedium:
    case kDevEndOfData:
    case kDevFileMark:
    case kDevBadBlock:
    case kDevCancelled:
    case kErrBusy:
      return 0;
    default:
      return 1;
  }
}

// ---- Whole transfers ----

int DevPwriteAll(int fd, uint64_t pos, const uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    ssize_t w = pwrite(fd, p + *done, n - *done, off_t(pos + *done));
    if (w < 0 && errno == EINTR) continue;
    // A full disk, a file size limit, a quota or a write that takes nothing counts as the end of
    // the medium, not as a fault. The count in done still covers what went out before.
    if (w <= 0) return w == 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? kDevEndOfMedium : kErrWriteFault;
    *done += size_t(w);
  }
  return 0;
}

int DevPreadAll(int fd, uint64_t pos, uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    ssize_t r = pread(fd, p + *done, n - *done, off_t(pos + *done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kErrReadFault;
    // A file that ends early gives the end code together with the bytes read so far in done, so a
    // short read is not lost.
    if (r == 0) return kDevEndOfData;
    *done += size_t(r);
  }
  return 0;
}

int DevDataSync(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOSPC || errno == EDQUOT ? kDevEndOfMedium : kErrWriteFault;
  }
  return 0;
}

// ---- File medium ----

namespace {
constexpr uint64_t kDevMaxGap = uint64_t(1) << 20;  // the most bytes read back to close a gap
}  // namespace

int DevFileMedium::Write(const uint8_t* p, size_t n, size_t* done) {
  int r = DevPwriteAll(fd_, pos_, p, n, done);
  // Notes only the bytes that really went out, even when the write failed, and does so before pos_
  // moves past them.
  if (keeping_ && *done) NoteWrite(pos_, p, *done);
  pos_ += *done;
  return r;
}

void DevFileMedium::KeepWrittenChecks(ChunkBlockChecks start, uint64_t at) {
  written_ = std::move(start);
  writtenAt_ = at;
  // Keeps checks only if their number fits the bytes covered, rounded up: a block size of 4 with
  // 10 bytes covered needs 3. The test for a zero block size comes first and prevents a division
  // by zero.
  keeping_ = written_.blockSize != 0 &&
             written_.crcs.size() == (written_.covered + written_.blockSize - 1) / written_.blockSize;
}

// Extends the checks up to end by reading the file back in pieces. Covered must not be beyond end.
// After a failure the checks may be partly extended, which is why the caller stops keeping them.
bool DevFileMedium::AddFromFile(uint64_t end) {
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(end - written_.covered, kDevMaxGap)));
  while (written_.covered < end) {
    const size_t n = size_t(std::min<uint64_t>(end - written_.covered, buf.size()));
    size_t got = 0;
    if (DevPreadAll(fd_, writtenAt_ + written_.covered, buf.data(), n, &got) != 0) return false;
    ChunkChecksAdd(&written_, buf.data(), n);
  }
  return true;
}

void DevFileMedium::CutWrittenChecks(uint64_t end) {
  if (end >= written_.covered) return;
  // A block's check cannot be shortened, so the block that end falls in goes as a whole. With a
  // block size of 4 and 10 bytes covered, an end of 6 keeps one check and 4 bytes.
  const uint64_t keep = end / written_.blockSize;
  written_.crcs.resize(size_t(keep));
  written_.covered = keep * written_.blockSize;
}

void DevFileMedium::FileEndsAt(uint64_t size) {
  if (keeping_) CutWrittenChecks(size > writtenAt_ ? size - writtenAt_ : 0);
}

void DevFileMedium::NoteWrite(uint64_t pos, const uint8_t* p, size_t n) {
  if (pos < writtenAt_) {
    keeping_ = false;
    return;
  }
  // The checks end with the write: bytes rewritten drop those after them, and the
  // start of the block the write begins in is read back.
  const uint64_t at = pos - writtenAt_;
  // With a block size of 4 and 10 bytes covered, a write of 3 bytes at 6 cuts the cover to 4,
  // reads bytes 4 and 5 back, then adds its own 3 for a cover of 9. A write past the cover has the
  // gap read back the same way, unless the gap is too large.
  CutWrittenChecks(at);
  if (at - written_.covered > kDevMaxGap || !AddFromFile(at)) {
    keeping_ = false;
    return;
  }
  ChunkChecksAdd(&written_, p, n);
}

void DevFileMedium::SetChecks(ChunkBlockChecks checks, uint64_t at) {
  checks_ = std::move(checks);
  checksAt_ = at;
  // The kept block was verified against the former checks, so it must not serve the new ones. The
  // largest index stands for no block kept.
  block_.clear();
  blockIndex_ = UINT64_MAX;
}

// Gives at most the rest of one checked block, so Read has to loop. The position must lie within
// the covered range. With blocks of 4, checks from 100 covering 10 and a position of 109, block 2
// starts at 108, holds 2 bytes, and 1 of them is left to give.
int DevFileMedium::ReadChecked(uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  const uint64_t bs = checks_.blockSize;
  const uint64_t k = (pos_ - checksAt_) / bs;
  const uint64_t start = checksAt_ + k * bs;
  const uint64_t len = std::min<uint64_t>(bs, checks_.covered - k * bs);
  const uint64_t skip = pos_ - start;
  n = size_t(std::min<uint64_t>(n, len - skip));
  // A whole block asked for is read in place; a part of one through the block kept.
  if (skip == 0 && n == len) {
    // Bytes that cannot be checked are not given.
    int r = DevPreadAll(fd_, start, p, n, done);
    if (r == 0 && Crc32cUpdate(0, p, n) != checks_.crcs[size_t(k)]) r = kDevBadBlock;
    if (r) {
      *done = 0;
      return r;
    }
  } else {
    if (blockIndex_ != k) {
      block_.resize(size_t(len));
      size_t got = 0;
      // Marked as empty before block_ is overwritten. Otherwise a failed read or a mismatch would
      // leave bad bytes behind that a later read would take for the verified block.
      blockIndex_ = UINT64_MAX;
      if (int r = DevPreadAll(fd_, start, block_.data(), size_t(len), &got)) return r;
      if (Crc32cUpdate(0, block_.data(), size_t(len)) != checks_.crcs[size_t(k)]) return kDevBadBlock;
      blockIndex_ = k;
    }
    std::memcpy(p, block_.data() + skip, n);
    *done = n;
  }
  pos_ += *done;
  return 0;
}

int DevFileMedium::Read(uint8_t* p, size_t n, size_t* done) {
  size_t want = pos_ >= end_ ? 0 : size_t(std::min<uint64_t>(n, end_ - pos_));
  *done = 0;
  int r = 0;
  // Checked blocks each whole; the bytes outside them as they are.
  const bool checked = checks_.blockSize && checks_.covered;
  while (r == 0 && *done < want) {
    size_t got = 0;
    if (checked && pos_ >= checksAt_ && pos_ - checksAt_ < checks_.covered) {
      r = ReadChecked(p + *done, want - *done, &got);
    } else {
      size_t n = want - *done;
      // Stops a plain read where the checked range begins, so that the next round verifies what
      // follows.
      if (checked && pos_ < checksAt_) n = size_t(std::min<uint64_t>(n, checksAt_ - pos_));
      r = DevPreadAll(fd_, pos_, p + *done, n, &got);
      pos_ += got;
    }
    *done += got;
  }
  // The end code is given only when the request reached past end_ and all bytes before it arrived;
  // a real error takes precedence.
  return r == 0 && want < n ? kDevEndOfData : r;
}

int DevFileMedium::MakeDurable() { return DevDataSync(fd_); }

// ---- Queue ----

TDeviceQueue::~TDeviceQueue() { Close(0); }

// A buffer passed in stays the caller's and must outlast its use here; without one, the queue
// allocates its own. A queue that is open refuses the call, since its slots point into the old
// buffer.
int TDeviceQueue::Init(uint8_t* buffer, size_t size, ModuleData* cipher) {
  if (mode_ >= 0 || size == 0) return kErrBadArgument;
  own_.reset();
  if (!buffer) {
    own_.reset(new (std::nothrow) uint8_t[size]);
    if (!own_) return kErrNoMemory;
    buffer = own_.get();
  }
  buffer_ = buffer;
  size_ = size;
  cipher_ = cipher;
  return 0;
}

int TDeviceQueue::Open(uint32_t blockSize, uint32_t transferSize, int mode) {
  // At least two transfers must fit, so that one slot can be filled while another is moved.
  // Transfers are whole blocks, which leaves room for padding, and with a cipher the blocks are
  // whole cipher blocks.
  if (mode_ >= 0 || !buffer_ || blockSize == 0 || transferSize == 0 || transferSize % blockSize != 0 ||
      (cipher_ && blockSize % kDevCipherBlock != 0) || size_ / transferSize < 2 ||
      (mode != kDevQueueWrite && mode != kDevQueueRead))
    return kErrBadArgument;
  block_ = blockSize;
  transfer_ = transferSize;
  slots_.assign(size_ / transferSize, Slot{});
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].data = buffer_ + i * transferSize;
  next_ = cur_ = 0;
  // Counting goes on from put_, where the last Close left it or SetOffset put it.
  written_ = taken_ = put_;
  holding_ = false;
  sticky_ = error_ = 0;
  ended_ = paused_ = busy_ = stop_ = false;
  mode_ = mode;
  worker_ = std::thread([this] { Run(); });
  return 0;
}

void TDeviceQueue::Cipher(uint32_t sel, Slot* s) {
  if (cipher_ && s->len) cipher_->send(sel, s->data, intptr_t(s->len));
}

void TDeviceQueue::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Stop wins over pause, so a paused worker can still be ended. It also wins over queued slots,
    // so Close must flush or drop them before setting it.
    cv_.wait(lk, [this] {
      if (stop_) return true;
      if (paused_) return false;
      SlotState want = mode_ == kDevQueueWrite ? SlotState::Queued : SlotState::Free;
      return slots_[next_].state == want && (mode_ == kDevQueueWrite || !ended_);
    });
    if (stop_) return;
    Slot& s = slots_[next_];
    s.state = SlotState::Busy;
    busy_ = true;
    // Skipped slots are still freed, so that Drain and Put do not wait forever, but their bytes
    // are not added to written_.
    bool skip = mode_ == kDevQueueWrite && error_ != 0;  // nothing goes on after a failed write
    // The transfer runs unlocked so the caller can work on other slots. The Busy state keeps this
    // one from both Put and Get.
    lk.unlock();
    size_t done = 0;
    int code = 0;
    if (mode_ == kDevQueueWrite) {
      if (!skip) code = medium_->Write(s.data, s.len, &done);
    } else {
      code = medium_->Read(s.data, transfer_, &done);
    }
    lk.lock();
    if (mode_ == kDevQueueWrite) {
      written_ += done;
      if (code && !error_) error_ = code;
      s.len = 0;
      s.state = SlotState::Free;
    } else {
      s.len = done;
      s.used = 0;
      s.code = code;
      // Any code halts the read-ahead, until Get passes a file mark or Reset clears the flag.
      if (code) ended_ = true;
      s.state = SlotState::Ready;
    }
    busy_ = false;
    next_ = (next_ + 1) % slots_.size();
    cv_.notify_all();
  }
}

void TDeviceQueue::HandOff() {
  Slot& s = Cur();
  if (s.len == 0) return;
  // Enciphered in place while the slot is still the caller's; once it is Queued the worker may
  // write it at any moment.
  Cipher("CYec"_fc, &s);
  {
    std::lock_guard lk(mu_);
    s.state = SlotState::Queued;
  }
  cv_.notify_all();
  cur_ = (cur_ + 1) % slots_.size();
}

void TDeviceQueue::PadAndHandOff() {
  {
    std::lock_guard lk(mu_);
    if (Cur().state != SlotState::Free) return;  // handed off already: nothing of the caller's in it
  }
  Slot& s = Cur();
  // For a block size of 4, 10 bytes get 2 of padding and 8 get none. The padding counts in put_,
  // so the offset stays equal to what reaches the medium.
  size_t pad = (block_ - s.len % block_) % block_;
  std::memset(s.data + s.len, 0, pad);
  s.len += pad;
  put_ += pad;
  HandOff();
}

int TDeviceQueue::Drain(std::unique_lock<std::mutex>& lk) {
  auto idle = [this] {
    return !busy_ && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == SlotState::Queued; });
  };
  // A paused worker would never empty the queue, so waiting for it here would not end.
  if (paused_ && !idle()) return kErrBusy;
  cv_.wait(lk, idle);
  return error_;
}

void TDeviceQueue::Drop(std::unique_lock<std::mutex>& lk) {
  if (mode_ == kDevQueueWrite) {
    for (Slot& s : slots_)
      if (s.state == SlotState::Queued) s.state = SlotState::Free;
  } else {
    ended_ = true;
  }
  // A transfer under way cannot be called back. Nothing new can start, since no slot is Queued or
  // ended_ is set, so the slots are free to clear after it.
  cv_.wait(lk, [this] { return !busy_; });
  for (Slot& s : slots_) {
    s.state = SlotState::Free;
    s.len = s.used = 0;
    s.code = 0;
  }
  // The worker goes on at next_, so the caller has to start from the same slot.
  cur_ = next_;
  holding_ = false;
}

int TDeviceQueue::Put(const void* bytes, size_t* count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t want = *count;
  *count = 0;
  if (mode_ != kDevQueueWrite) return kErrBadArgument;
  while (*count < want) {
    {
      std::unique_lock lk(mu_);
      // Write errors come late: this one may belong to bytes an earlier call accepted. The count
      // tells how much this call took.
      if (error_) return error_;
      if (paused_ && Cur().state != SlotState::Free) return kErrBusy;
      cv_.wait(lk, [this] { return Cur().state == SlotState::Free; });
    }
    Slot& s = Cur();
    size_t n = std::min(size_t(transfer_) - s.len, want - *count);
    std::memcpy(s.data + s.len, p + *count, n);
    s.len += n;
    put_ += n;
    *count += n;
    if (s.len == transfer_) HandOff();
  }
  return GetError();
}

int TDeviceQueue::Get(void* bytes, size_t* count) {
  uint8_t* p = static_cast<uint8_t*>(bytes);
  size_t want = *count;
  *count = 0;
  if (mode_ != kDevQueueRead) return kErrBadArgument;
  while (*count < want) {
    if (sticky_) return sticky_;
    Slot& s = Cur();
    if (!holding_) {
      {
        std::unique_lock lk(mu_);
        if (paused_ && s.state != SlotState::Ready) return kErrBusy;
        cv_.wait(lk, [&s] { return s.state == SlotState::Ready; });
      }
      Cipher("CYdc"_fc, &s);
      s.used = 0;
      // Counts the whole slot as soon as it is taken; ExtraCount gives the part of it not yet
      // handed out.
      taken_ += s.len;
      holding_ = true;
    }
    size_t n = std::min(s.len - s.used, want - *count);
    std::memcpy(p + *count, s.data + s.used, n);
    s.used += n;
    *count += n;
    // A slot of 10 bytes with an end code answers a request for 10 with success, and the next call
    // gets the code and no bytes. A request for 12 gets the 10 bytes and the code together.
    if (s.used < s.len || (s.code && *count == want)) break;  // a code waits for the next call
    int code = s.code;
    {
      std::lock_guard lk(mu_);
      s.state = SlotState::Free;
      s.len = s.used = 0;
      s.code = 0;
      // Reading continues beyond a file mark, so the worker is let go again. Other codes become
      // sticky and are returned until Reset or a new Open.
      if (code == kDevFileMark) ended_ = false;
    }
    cv_.notify_all();
    cur_ = (cur_ + 1) % slots_.size();
    holding_ = false;
    if (code) {
      if (code != kDevFileMark) sticky_ = code;
      return code;
    }
  }
  return 0;
}

int TDeviceQueue::Flush() {
  if (mode_ != kDevQueueWrite) return mode_ < 0 ? kErrBadArgument : 0;
  PadAndHandOff();
  {
    std::unique_lock lk(mu_);
    if (int r = Drain(lk)) return r;
  }
  // Called without the lock, which is possible because Drain has left the worker idle and only the
  // caller can queue more.
  int r = medium_->MakeDurable();
  if (r) {
    std::lock_guard lk(mu_);
    if (!error_) error_ = r;
  }
  return r;
}

int TDeviceQueue::Sync(int pause) {
  if (mode_ < 0) return kErrBadArgument;
  std::unique_lock lk(mu_);
  paused_ = pause != 0;
  if (paused_) cv_.wait(lk, [this] { return !busy_; });
  cv_.notify_all();
  return 0;
}

void TDeviceQueue::SetOffset(uint64_t offset) {
  if (mode_ != kDevQueueWrite) {
    (mode_ < 0 ? put_ : taken_) = offset;
    return;
  }
  std::lock_guard lk(mu_);
  // Moves both counters together so that the number of bytes still waiting stays the same: with
  // 100 put and 60 written, an offset of 500 makes written_ 460.
  written_ = offset - (put_ - written_);
  put_ = offset;
}

uint64_t TDeviceQueue::GetOffset() const { return mode_ == kDevQueueRead ? taken_ : put_; }

uint64_t TDeviceQueue::Filled() const {
  if (mode_ != kDevQueueWrite) return 0;
  std::lock_guard lk(mu_);
  return put_ - written_;
}

uint64_t TDeviceQueue::ExtraCount() const {
  if (mode_ != kDevQueueRead || !holding_) return 0;
  return slots_[cur_].len - slots_[cur_].used;
}

void TDeviceQueue::ResetExtraCount() {
  // Marks the held slot as used up, so the next Get releases it, along with any code it carries,
  // and goes on to the following slot.
  if (mode_ == kDevQueueRead && holding_) Cur().used = Cur().len;
}

void TDeviceQueue::Reset() {
  if (mode_ < 0) return;
  // Worked out before Drop, which lets go of the held slot and with it the count of unused bytes.
  uint64_t next = GetOffset() - ExtraCount();
  std::unique_lock lk(mu_);
  Drop(lk);
  if (mode_ == kDevQueueRead) {
    taken_ = next;
    sticky_ = 0;
    ended_ = false;
    cv_.notify_all();
  } else {
    // Bytes dropped before they were written no longer count as put.
    put_ = written_;
  }
  error_ = 0;
}

int TDeviceQueue::Close(int running) {
  if (mode_ < 0) return 0;
  {
    std::lock_guard lk(mu_);
    // Cleared first, or the flush below would be refused as busy while slots are still queued.
    paused_ = false;
  }
  int r = running && mode_ == kDevQueueWrite ? Flush() : 0;
  std::unique_lock lk(mu_);
  if (!running) Drop(lk);
  stop_ = true;
  cv_.notify_all();
  // The worker needs the mutex to see stop_ and leave, so joining with it held would hang; Filled
  // below locks it as well.
  lk.unlock();
  worker_.join();
  // When writing, this comes to written_, leaving out what never reached the medium. It must
  // precede the change of mode_, which the three counting calls depend on.
  put_ = GetOffset() - (mode_ == kDevQueueRead ? ExtraCount() : Filled());
  mode_ = -1;
  return r ? r : error_;
}

int TDeviceQueue::GetError() const {
  std::lock_guard lk(mu_);
  return error_;
}
