// A SCSI tape drive for the transport's fake backend: records and file marks kept in
// memory, read and written with variable-length blocks, and faults to inject. Other
// targets and INQUIRY go to the fake as it is.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "scsi/scsibackend.h"

class TapeDouble : public ScsiFakeBackend {
 public:
  struct Record {
    bool mark = false;
    std::vector<uint8_t> data;
  };
  static constexpr int kTarget = 1;
  static constexpr int kChangerTarget = 2;
  static constexpr uint16_t kPicker = 1, kFirstSlot = 16, kDriveElement = 32;

  // Guarded by mu.
  std::mutex mu;
  std::vector<Record> tape;
  size_t at = 0;                        // the record the tape stands before
  bool present = true;                  // a tape is in the drive
  bool loaded = true;                   // and loaded
  bool writeProtected = false;
  uint32_t blockLength = 512;           // 0: variable-length blocks
  uint64_t earlyWarning = UINT64_MAX;   // data bytes on the tape past which writes warn
  int failWriteIn = 0;                  // the n-th WRITE(6) from now fails (medium error)
  int faultReadIn = 0;                  // the n-th READ(6) from now meets a transport fault
  int attentions = 0;                   // commands answered with a unit attention first
  // As tgtd: a shorter record than asked comes with incorrect length whatever SILI says,
  // and only its first 4 KiB move with that check condition.
  bool partialShortReads = true;
  std::vector<uint8_t> ops;             // the opcodes seen by the tape
  std::atomic<int> inFlight{0}, mostInFlight{0};
  // The changer (when AddChanger): its slots' tapes (none: empty) and volume tags; the
  // tape drive above is its drive, whose tape came from driveSource.
  std::vector<std::vector<Record>> slotTapes;
  std::vector<bool> slotFull;
  std::vector<std::string> slotTags;
  std::string driveTag;
  int driveSource = -1;
  int moves = 0;

  TapeDouble() {
    ScsiPortSpec port;
    port.identifier = "KESTRUM HBA";
    ports = {port};
    ScsiDeviceSpec d;
    d.target = kTarget;
    d.claimed = true;
    d.classKind = kScsiClassTape;
    d.inquiry = ScsiMakeInquiry(1, "KESTRUM", "TAPE", "0100");
    devices = {d};
  }
  // A changer at kChangerTarget with slots of blank tapes (tagged T0, T1 ...), its drive
  // this tape drive, empty.
  void AddChanger(int slots) {
    ScsiDeviceSpec d;
    d.target = kChangerTarget;
    d.claimed = true;
    d.classKind = kScsiClassChanger;
    d.inquiry = ScsiMakeInquiry(8, "KESTRUM", "CHANGER", "0100");
    devices.push_back(d);
    std::lock_guard lk(mu);
    slotTapes.assign(size_t(slots), {});
    slotFull.assign(size_t(slots), true);
    slotTags.clear();
    for (int i = 0; i < slots; ++i) slotTags.push_back("T" + std::to_string(i));
    present = loaded = false;
    tape.clear();
  }
  void Execute(ScsiCommand* c) override {
    if (c->target == kChangerTarget && c->cdb[0] != 0x12) {
      std::lock_guard lk(mu);
      return Changer(c);
    }
    if (c->target != kTarget || c->cdb[0] == 0x12) return ScsiFakeBackend::Execute(c);
    int now = ++inFlight;
    for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {}
    {
      std::lock_guard lk(mu);
      ops.push_back(c->cdb[0]);
      Run(c);
    }
    --inFlight;
  }
  // The tape as data lengths, -1 for a mark.
  std::vector<long> Layout() {
    std::lock_guard lk(mu);
    std::vector<long> out;
    for (const Record& r : tape) out.push_back(r.mark ? -1 : long(r.data.size()));
    return out;
  }
  int Count(uint8_t op) {
    std::lock_guard lk(mu);
    return int(std::count(ops.begin(), ops.end(), op));
  }

 private:
  // One element descriptor of 52 bytes (with a volume tag) into out.
  static void Descriptor(std::vector<uint8_t>* out, uint16_t address, bool full, int source, const std::string& tag,
                         int target) {
    std::vector<uint8_t> e(52, 0);
    e[0] = uint8_t(address >> 8), e[1] = uint8_t(address);
    e[2] = full ? 1 : 0;
    if (target >= 0) e[6] = 0x20, e[7] = uint8_t(target);
    if (source >= 0) e[9] = 0x80, e[10] = uint8_t(source >> 8), e[11] = uint8_t(source);
    for (size_t i = 0; i < 32; ++i) e[12 + i] = full && i < tag.size() ? uint8_t(tag[i]) : ' ';
    out->insert(out->end(), e.begin(), e.end());
  }
  static void Page(std::vector<uint8_t>* out, uint8_t type, const std::vector<uint8_t>& descriptors) {
    const uint32_t n = uint32_t(descriptors.size());
    const uint8_t h[8] = {type, 0x80, 0, 52, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out->insert(out->end(), h, h + 8);
    out->insert(out->end(), descriptors.begin(), descriptors.end());
  }
  void Changer(ScsiCommand* c) {
    const uint8_t* cdb = c->cdb;
    c->resid = c->dataLength;
    if (cdb[0] == 0xB8) {
      const uint8_t type = cdb[1] & 0x0F;
      std::vector<uint8_t> pages, d;
      if (type == 0 || type == 1) Descriptor(&d, kPicker, false, -1, "", -1), Page(&pages, 1, d);
      d.clear();
      for (size_t i = 0; i < slotTapes.size(); ++i)
        Descriptor(&d, uint16_t(kFirstSlot + i), slotFull[i], -1, slotTags[i], -1);
      if (type == 0 || type == 2) Page(&pages, 2, d);
      d.clear();
      Descriptor(&d, kDriveElement, present, driveSource >= 0 ? kFirstSlot + driveSource : -1, driveTag, kTarget);
      if (type == 0 || type == 4) Page(&pages, 4, d);
      const uint32_t n = uint32_t(pages.size());
      std::vector<uint8_t> all = {0, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      all.insert(all.end(), pages.begin(), pages.end());
      const uint32_t k = std::min<uint32_t>(c->dataLength, uint32_t(all.size()));
      std::memcpy(c->data, all.data(), k);
      c->resid = c->dataLength - k;
      return;
    }
    if (cdb[0] != 0xA5) return;
    const int from = cdb[4] << 8 | cdb[5], to = cdb[6] << 8 | cdb[7];
    const size_t slots = slotTapes.size();
    auto slot = [slots](int a) { return a >= kFirstSlot && size_t(a - kFirstSlot) < slots ? a - kFirstSlot : -1; };
    ++moves;
    if (slot(from) >= 0 && to == kDriveElement && slotFull[size_t(slot(from))] && !present) {
      const size_t i = size_t(slot(from));
      tape = std::move(slotTapes[i]);
      slotFull[i] = false;
      driveTag = slotTags[i];
      driveSource = int(i);
      present = true;
      loaded = false;
      at = 0;
      return;
    }
    if (from == kDriveElement && slot(to) >= 0 && present && !slotFull[size_t(slot(to))]) {
      const size_t i = size_t(slot(to));
      slotTapes[i] = std::move(tape);
      slotFull[i] = true;
      slotTags[i] = driveTag;
      present = loaded = false;
      tape.clear();
      return;
    }
    Check(c, 0x05, 0x3B, 0x0D);  // medium destination element full, or source empty
  }
  static uint32_t Count24(const uint8_t* c) { return uint32_t(c[2]) << 16 | c[3] << 8 | c[4]; }
  static void Check(ScsiCommand* c, uint8_t flagsKey, uint8_t asc, uint8_t ascq, int64_t info = 0,
                    bool valid = false) {
    c->targetStatus = 2;
    std::memset(c->sense, 0, sizeof c->sense);
    c->sense[0] = valid ? 0xF0 : 0x70;
    c->sense[2] = flagsKey;
    c->sense[3] = uint8_t(uint32_t(info) >> 24);
    c->sense[4] = uint8_t(uint32_t(info) >> 16);
    c->sense[5] = uint8_t(uint32_t(info) >> 8);
    c->sense[6] = uint8_t(info);
    c->sense[7] = 10;
    c->sense[12] = asc;
    c->sense[13] = ascq;
    c->senseLength = 18;
  }
  uint64_t DataBytes() const {
    uint64_t n = 0;
    for (size_t i = 0; i < at && i < tape.size(); ++i) n += tape[i].data.size();
    return n;
  }
  void Run(ScsiCommand* c) {
    const uint8_t* cdb = c->cdb;
    c->resid = c->dataLength;
    if (attentions > 0 && cdb[0] != 0x03) {
      --attentions;
      return Check(c, 0x06, 0x28, 0x00);
    }
    if (cdb[0] != 0x1B && !present) return Check(c, 0x02, 0x3A, 0x00);
    if (cdb[0] != 0x1B && !loaded) return Check(c, 0x02, 0x04, 0x02);
    switch (cdb[0]) {
      case 0x1B:  // LOAD/UNLOAD
        if (!present) return Check(c, 0x02, 0x3A, 0x00);
        loaded = cdb[4] & 1;
        present = loaded || !slotTapes.empty();  // a changer's drive keeps the tape for the picker
        at = 0;
        return;
      case 0x1A: {  // MODE SENSE(6): header and one block descriptor
        uint8_t m[12] = {11, 0, uint8_t(0x10 | (writeProtected ? 0x80 : 0)), 8, 0x40, 0, 0, 0,
                         0, uint8_t(blockLength >> 16), uint8_t(blockLength >> 8), uint8_t(blockLength)};
        uint32_t n = std::min<uint32_t>(c->dataLength, sizeof m);
        std::memcpy(c->data, m, n);
        c->resid = c->dataLength - n;
        return;
      }
      case 0x15:  // MODE SELECT(6)
        if (c->dataLength >= 12) blockLength = uint32_t(c->data[9]) << 16 | c->data[10] << 8 | c->data[11];
        c->resid = 0;
        return;
      case 0x01:  // REWIND
        at = 0;
        return;
      case 0x34:  // READ POSITION, short form
        std::memset(c->data, 0, c->dataLength);
        if (c->dataLength) c->data[0] = at == 0 ? 0x80 : 0;
        c->resid = 0;
        return;
      case 0x08: {  // READ(6)
        if (blockLength) return Check(c, 0x05, 0x24, 0x00);
        if (faultReadIn > 0 && --faultReadIn == 0) {
          c->haStatus = 0x11;  // selection time-out
          return;
        }
        const uint32_t asked = Count24(cdb);
        if (at >= tape.size()) return Check(c, 0x08, 0x00, 0x05, asked, true);
        const Record& r = tape[at++];
        if (r.mark) return Check(c, 0x80, 0x00, 0x01, asked, true);
        const uint32_t n = std::min<uint32_t>(asked, uint32_t(r.data.size()));
        const bool sili = (cdb[1] & 0x02) && !partialShortReads;  // a shorter record tells by the residual
        const bool ili = r.data.size() > asked || (r.data.size() < asked && !sili);
        std::memcpy(c->data, r.data.data(), ili && partialShortReads ? std::min<uint32_t>(n, 4096) : n);
        c->resid = asked - n;
        if (ili) Check(c, 0x20, 0x00, 0x00, int64_t(asked) - int64_t(r.data.size()), true);
        return;
      }
      case 0x0A: {  // WRITE(6)
        if (blockLength) return Check(c, 0x05, 0x24, 0x00);
        if (writeProtected) return Check(c, 0x07, 0x27, 0x00);
        const uint32_t n = Count24(cdb);
        if (failWriteIn > 0 && --failWriteIn == 0) return Check(c, 0x03, 0x0C, 0x00, n, true);
        tape.resize(at);
        tape.push_back(Record{false, std::vector<uint8_t>(c->data, c->data + n)});
        ++at;
        c->resid = 0;
        if (DataBytes() > earlyWarning) Check(c, 0x40, 0x00, 0x02);
        return;
      }
      case 0x10: {  // WRITE FILEMARKS(6)
        const uint32_t n = Count24(cdb);
        if (n == 0) return;
        tape.resize(at);
        for (uint32_t i = 0; i < n; ++i) tape.push_back(Record{true, {}});
        at += n;
        return;
      }
      case 0x11: {  // SPACE(6) over blocks
        int32_t n = int32_t(Count24(cdb) << 8) >> 8;
        if ((cdb[1] & 7) != 0 || -n > int32_t(at)) return Check(c, 0x05, 0x24, 0x00);
        at = size_t(int64_t(at) + n);
        return;
      }
      default:
        return;
    }
  }
};
