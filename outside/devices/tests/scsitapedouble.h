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
  void Execute(ScsiCommand* c) override {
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
        present = loaded;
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
