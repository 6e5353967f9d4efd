// A SCSI drive's tape: SSC commands through the SCSI transport.
#include "devices/devscsitape.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "devices/devices.h"
#include "spine/scsitools.h"

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRewind = 0x01;
constexpr uint8_t kRead6 = 0x08;
constexpr uint8_t kWrite6 = 0x0A;
constexpr uint8_t kWriteFileMarks = 0x10;
constexpr uint8_t kSpace = 0x11;
constexpr uint8_t kModeSelect6 = 0x15;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kLoadUnload = 0x1B;
constexpr uint8_t kReadPosition = 0x34;

constexpr uint8_t kSili = 0x02;  // READ(6) byte 1: suppress incorrect length

constexpr uint8_t kKeyNoSense = 0x0;
constexpr uint8_t kKeyRecovered = 0x1;
constexpr uint8_t kKeyNotReady = 0x2;
constexpr uint8_t kKeyUnitAttention = 0x6;
constexpr uint8_t kKeyBlankCheck = 0x8;
constexpr uint8_t kKeyVolumeOverflow = 0xD;

constexpr int32_t kDataTimeout = 300000;       // ms
constexpr int32_t kMotionTimeout = 3 * 3600000;  // rewinding, spacing, loading a whole tape
constexpr uint32_t kRecordMax = 256 * 1024;
constexpr uint32_t kRecordDefault = 64 * 1024;
constexpr int kAttentionTries = 3;

// The lock of each SCSI user's commands, made at first use and kept. gLocksMu guards gLocks.
std::mutex gLocksMu;
std::map<int, std::unique_ptr<std::mutex>> gLocks;

std::mutex& UserLock(int user) {
  std::lock_guard lk(gLocksMu);
  auto& m = gLocks[user];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::vector<uint8_t> Six(uint8_t op, uint8_t flags, uint32_t count) {
  return {op, flags, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0};
}

int64_t Signed32(const uint8_t* p) { return int32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]); }

}  // namespace

bool DevTapeParseSense(const uint8_t* s, size_t n, DevTapeSense* out) {
  *out = DevTapeSense{};
  if (!s || n < 8) return false;
  const uint8_t code = s[0] & 0x7F;
  if (code == 0x70 || code == 0x71) {
    if (n < 14) return false;
    out->present = true;
    out->key = s[2] & 0x0F;
    out->fileMark = s[2] & 0x80;
    out->endOfMedium = s[2] & 0x40;
    out->badLength = s[2] & 0x20;
    out->infoValid = s[0] & 0x80;
    out->info = Signed32(s + 3);
    out->asc = s[12];
    out->ascq = s[13];
    return true;
  }
  if (code != 0x72 && code != 0x73) return false;
  out->present = true;
  out->key = s[1] & 0x0F;
  out->asc = s[2];
  out->ascq = s[3];
  // Descriptors from byte 8: information (type 0) and stream commands (type 4).
  size_t end = std::min<size_t>(n, 8 + size_t(s[7]));
  for (size_t at = 8; at + 2 <= end; at += 2 + size_t(s[at + 1])) {
    const uint8_t type = s[at], len = s[at + 1];
    if (at + 2 + len > end) break;
    if (type == 0x00 && len >= 10) {
      out->infoValid = s[at + 2] & 0x80;
      out->info = Signed32(s + at + 8);  // the low 32 bits of the 64-bit field
    } else if (type == 0x04 && len >= 2) {
      out->fileMark = s[at + 3] & 0x80;
      out->endOfMedium = s[at + 3] & 0x40;
      out->badLength = s[at + 3] & 0x20;
    }
  }
  return true;
}

int DevTapeCode(int result, const DevTapeSense& sense, bool writing) {
  const int fault = writing ? kErrWriteFault : kErrReadFault;
  if (result == 0) return 0;
  if (result != kScsiCheckCondition || !sense.present) return fault;
  if (sense.key == kKeyNotReady) return kDevNoMedium;
  if (sense.key == kKeyUnitAttention) return kErrBusy;
  if (sense.fileMark) return kDevFileMark;
  if (sense.key == kKeyBlankCheck) return kDevEndOfData;
  if (sense.endOfMedium || sense.key == kKeyVolumeOverflow) return kDevEndOfMedium;
  if (sense.key == kKeyNoSense || sense.key == kKeyRecovered) return 0;
  return fault;
}

DevScsiTape::DevScsiTape(int user) : user_(user) {}

int DevScsiTape::Run(std::vector<uint8_t> cdb, uint8_t* data, uint32_t n, Dir dir, bool writing, uint32_t* moved,
                     DevTapeSense* sense) {
  const int32_t timeout = cdb[0] == kRead6 || cdb[0] == kWrite6 ? kDataTimeout : kMotionTimeout;
  DevTapeSense local;
  DevTapeSense* s = sense ? sense : &local;
  int code = 0;
  std::lock_guard lk(UserLock(user_));
  for (int attempt = 0; attempt < kAttentionTries; ++attempt) {
    ScsiTransData req;
    req.user = user_;
    req.timeout = timeout;
    req.dataIn = dir == kIn ? 1 : 0;
    req.cdbLength = uint32_t(cdb.size());
    req.cdb = cdb.data();
    req.dataLength = dir == kNone ? 0 : n;
    req.data = dir == kNone ? nullptr : data;
    req.senseLength = 18;
    int result = ScsiTrans(&req, 0);
    *s = DevTapeSense{};
    if (result == kScsiCheckCondition) DevTapeParseSense(req.sense, 64, s);
    code = DevTapeCode(result, *s, writing);
    if (moved) *moved = req.transferred > 0 ? uint32_t(req.transferred) : 0;
    if (code != kErrBusy) return code;
  }
  return writing ? kErrWriteFault : kErrReadFault;  // the drive keeps telling of attention
}

int DevScsiTape::Load() {
  if (ScsiOpen(user_, 0) != 0 && ScsiUsed(user_) != 'd') return kErrOpenFailed;
  unsigned quantum = ScsiMaxQuantum(user_);
  record_ = quantum >= kDevBlockSize ? std::min<uint32_t>(quantum, kRecordMax) : kRecordDefault;
  record_ -= record_ % kDevBlockSize;
  int r = Run({kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, kNone, false);
  if (r == kDevNoMedium) {
    // A tape that is in but not loaded is loaded; an empty drive stays not ready.
    Run(Six(kLoadUnload, 0, 1), nullptr, 0, kNone, false);
    r = Run({kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, kNone, false);
  }
  if (r) return r;
  // Mode parameter header (4) and one block descriptor (8): write protection in header
  // byte 2, the block length in descriptor bytes 5-7 (0: variable).
  uint8_t mode[12] = {};
  uint32_t got = 0;
  if (int e = Run(Six(kModeSense6, 0, sizeof mode), mode, sizeof mode, kIn, false, &got)) return e;
  protected_ = mode[2] & 0x80;
  const uint32_t length = uint32_t(mode[9]) << 16 | mode[10] << 8 | mode[11];
  if (got < sizeof mode || mode[3] < 8 || length != 0) {
    uint8_t select[12] = {0, 0, uint8_t(mode[2] & 0x70), 8};  // buffered mode kept
    select[4] = got >= sizeof mode ? mode[4] : 0;            // density kept
    if (int e = Run({kModeSelect6, 0x10, 0, 0, sizeof select, 0}, select, sizeof select, kOut, false)) return e;
  }
  buf_.assign(record_, 0);
  return Rewind();
}

int DevScsiTape::Unload() {
  len_ = pos_ = 0;
  used_ = 0;
  int r = Run(Six(kLoadUnload, 0, 0), nullptr, 0, kNone, false);
  out_ = r == 0;
  return r;
}

int DevScsiTape::Rewind() {
  len_ = pos_ = 0;
  used_ = 0;
  if (int r = Run(Six(kRewind, 0, 0), nullptr, 0, kNone, false)) return r;
  // The short form of READ POSITION: byte 0 bit 7 at the beginning of the partition, bit 2
  // the position unknown. A drive that does not answer it is taken at its word.
  uint8_t pos[20] = {};
  uint32_t got = 0;
  if (Run({kReadPosition, 0, 0, 0, 0, 0, 0, 0, 0, 0}, pos, sizeof pos, kIn, false, &got) == 0 && got >= 1 &&
      !(pos[0] & 0x04) && !(pos[0] & 0x80))
    return kErrReadFault;
  return 0;
}

int DevScsiTape::StartOver() { return Rewind(); }

int DevScsiTape::Settle() {
  if (pos_ == len_) return 0;
  const uint32_t keep = pos_;
  len_ = pos_ = 0;
  if (int r = Run(Six(kSpace, 0, 0xFFFFFF), nullptr, 0, kNone, true)) return r;  // back one block
  if (keep == 0) return 0;
  return Run(Six(kWrite6, 0, keep), buf_.data(), keep, kOut, true);
}

int DevScsiTape::Write(const uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  if (n == 0) return 0;
  if (int r = Settle()) return r;
  while (*done < n) {
    const uint32_t k = uint32_t(std::min<size_t>(record_, n - *done));
    DevTapeSense s;
    int r = Run(Six(kWrite6, 0, k), const_cast<uint8_t*>(p + *done), k, kOut, true, nullptr, &s);
    uint32_t wrote = k;
    if (r == kDevEndOfMedium) {
      // At the early warning the record was written; past the end, what the residual leaves.
      const bool completed = s.key == kKeyNoSense || s.key == kKeyRecovered;
      if (s.infoValid && s.info >= 0 && s.info <= k) wrote = k - uint32_t(s.info);
      else if (!completed) wrote = 0;
    } else if (r) {
      return r;
    }
    *done += wrote;
    used_ += wrote;
    if (r) return r;
  }
  return 0;
}

int DevScsiTape::Read(uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    if (pos_ == len_) {
      len_ = pos_ = 0;
      uint32_t got = 0;
      DevTapeSense s;
      // SILI: a shorter record is no check condition, its length the residual.
      int r = Run(Six(kRead6, kSili, record_), buf_.data(), record_, kIn, false, &got, &s);
      if (r) return r;
      // A shorter record comes with incorrect length and a positive residual; a longer
      // one (a negative residual) lost its rest.
      if (s.badLength && s.infoValid && s.info < 0) return kErrCorrupt;
      if (got == 0 || got > record_) return kErrCorrupt;
      if (s.badLength) {
        // Not every target moves a short record whole along with its check condition:
        // back over it, and read it again at its length.
        if ((r = Run(Six(kSpace, 0, 0xFFFFFF), nullptr, 0, kNone, false))) return r;
        const uint32_t length = got;
        if ((r = Run(Six(kRead6, 0, length), buf_.data(), length, kIn, false, &got, &s))) return r;
        if (got != length || s.badLength) return kErrCorrupt;
      }
      len_ = got;
    }
    const size_t k = std::min<size_t>(len_ - pos_, n - *done);
    std::memcpy(p + *done, buf_.data() + pos_, k);
    pos_ += uint32_t(k);
    *done += k;
    used_ += k;
  }
  return 0;
}

int DevScsiTape::WriteFileMark() {
  if (int r = Settle()) return r;
  DevTapeSense s;
  int r = Run(Six(kWriteFileMarks, 0, 1), nullptr, 0, kNone, true, nullptr, &s);
  // At the early warning the mark is written all the same.
  if (r == kDevEndOfMedium && (s.key == kKeyNoSense || s.key == kKeyRecovered)) return 0;
  return r;
}

int DevScsiTape::MakeDurable() {
  if (out_) return 0;
  DevTapeSense s;
  int r = Run(Six(kWriteFileMarks, 0, 0), nullptr, 0, kNone, true, nullptr, &s);
  if (r == kDevEndOfMedium && (s.key == kKeyNoSense || s.key == kKeyRecovered)) return 0;
  return r;
}
