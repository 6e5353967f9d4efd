// Doubles for the device tests: a storage set that answers the data-file selectors,
// and a requester that logs the device library's callbacks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/devinternal.h"
#include "setdouble.h"
#include "footing/tests/tempdir.h"
#include "spine/tests/kernel_fixture.h"

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(uint64_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((from + i) * 7 + (from + i) / 509);
  return b;
}

inline Bytes ReadAt(const std::string& path, uint64_t at, size_t n) {
  Bytes b(n);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, b.data(), n, off_t(at));
  if (fd >= 0) close(fd);
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}

// The requester's side: what 'RDNx' fills in, the answers, and the calls seen.
struct RequesterState {
  RunDevSpData want;
  RunDevSpData skipTo;  // what 'RDCh' turns want into, when it names a medium
  intptr_t choice = 0;  // 'RDCh'
  intptr_t goOn = 0;    // 'RDCn'
  std::mutex mu;        // guards calls
  std::condition_variable cv;
  std::vector<std::string> calls;

  void Note(const std::string& call) {
    std::lock_guard lk(mu);
    calls.push_back(call);
    cv.notify_all();
  }
  // Waits until the count of calls named call reaches n; false after ten seconds.
  bool WaitFor(const std::string& call, size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const std::string& c : calls) k += c == call;
      return k >= n;
    });
  }
  // The calls with repeated 'RDCn's folded into one.
  std::vector<std::string> Folded() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (out.empty() || c != "RDCn" || out.back() != "RDCn") out.push_back(c);
    return out;
  }
};

class DevicesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    static ClassData* requesterClass = MakeRequesterClass();
    set_ = SetDouble::New(&setState_);
    requester_ = NewOf(requesterClass);
    Slot<RequesterState>(requester_, requesterClass) = &req_;
    DevSetRequestInterval(1000);
  }
  void TearDown() override {
    set_->send("Dspo"_fc);
    requester_->send("Dspo"_fc);
    DevDriveClearAll();
  }

  // A data file of the given size whose bytes are a pattern but for the media header's
  // place, which is zero as in a new set's data file, opened for the set.
  std::string MakeDataFile(size_t size) {
    std::string path = dir_.Path("set.kbf");
    Bytes b = Pattern(1u << 20, size);
    for (size_t i = kDevDataFileHeaderOffset; i < std::min<size_t>(size, kDevFileDataOffset); ++i) b[i] = 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
    TFileLoc loc(TString::FromUtf8(path));
    EXPECT_EQ(setState_.file.Open(&loc, kFileReadWrite), 0);
    return path;
  }

  // A drive of the kind whose media folder is made in the test's folder.
  void AddDrive(uint32_t kind, const char* folder, const char16_t* name) {
    media_ = dir_.Path(folder);
    ASSERT_EQ(mkdir(media_.c_str(), 0700), 0);
    drive_ = DevDriveAdd(kind, TString(name), TString::FromUtf8(media_));
    ASSERT_GE(drive_, 0);
  }

  int Request(uint32_t kind, ModuleData** driver, ModuleData** device) {
    TString name(u"Set");
    return RunRequest(set_, driver, device, requester_, kind, &name, 0);
  }

  template <class T>
  static T*& Slot(ModuleData* obj, ClassData* cls) {
    return *SliceOf<T*>(obj, cls);
  }
  static RequesterState& ReqOf(ModuleData* self) { return *Slot<RequesterState>(self, self->cls); }

  static int ReqNext(ModuleData* self, RunDevSpData* rec) {
    RequesterState& r = ReqOf(self);
    r.Note("RDNx");
    *rec = r.want;
    rec->filled = 1;
    return 0;
  }
  static intptr_t ReqChoices(ModuleData* self, int32_t member, TString* name) {
    RequesterState& r = ReqOf(self);
    r.Note("RDCh " + std::to_string(member) + " " + name->ToUtf8());
    if (r.skipTo.packedName.Length()) r.want = r.skipTo;
    return r.choice;
  }
  static intptr_t ReqCancel(ModuleData* self) {
    RequesterState& r = ReqOf(self);
    r.Note("RDCn");
    return r.goOn;
  }
  static ClassData* MakeRequesterClass() {
    ClassData* cls = Subclass(Root(), 0, sizeof(void*));
    ModDefine(cls, "RDNx"_fc, Hnd<ReqNext>);
    ModDefine(cls, "RDCh"_fc, Hnd<ReqChoices>);
    ModDefine(cls, "RDCn"_fc, Hnd<ReqCancel>);
    return cls;
  }

  TempDir dir_;
  std::string media_;  // the drive's media folder
  int drive_ = -1;
  ModuleData* set_ = nullptr;
  ModuleData* requester_ = nullptr;
  SetDouble setState_;
  RequesterState req_;
};

// Writes bytes through a driver's queue from the segment's start and flushes: the first code.
inline int WriteSegment(ModuleData* driver, const Bytes& data, uint32_t position = 0, bool seek = false) {
  TDeviceQueue* q = nullptr;
  if (int r = int(driver->send("DVOp"_fc, 0, -1, &q))) return r;
  if (seek)
    if (int r = int(driver->send("DVSk"_fc, position, 0, 0))) return r;
  if (int r = q->Init(nullptr, 4 * kDevTransferSize, nullptr)) return r;
  q->SetOffset(0);
  if (int r = q->Open(kDevBlockSize, kDevTransferSize, kDevQueueWrite)) return r;
  size_t n = data.size();
  int r = q->Put(data.data(), &n);
  int f = q->Flush();
  int c = q->Close(1);
  return r ? r : f ? f : c;
}

// Opens a driver's queue for reading a segment at a position (a tape: the index-th) as the
// device input stage does: the queue (null when the driver refuses), *code the first code.
inline TDeviceQueue* OpenReading(ModuleData* driver, uint32_t position, uint32_t index, int* code) {
  TDeviceQueue* q = nullptr;
  *code = int(driver->send("DVOp"_fc, 1, 1, &q));
  if (*code == 0) *code = int(driver->send("DVSk"_fc, position, index, 0));
  if (*code == 0) *code = q->Init(nullptr, 4 * kDevTransferSize, nullptr);
  if (q) q->SetOffset(0);
  if (*code == 0) *code = q->Open(kDevBlockSize, kDevTransferSize, kDevQueueRead);
  return q;
}

// Reads up to n bytes of a segment at a position (a tape: the index-th): the bytes and the code.
inline Bytes ReadSegment(ModuleData* driver, uint32_t position, size_t n, int* code, uint32_t index = 0) {
  Bytes b(n);
  TDeviceQueue* q = OpenReading(driver, position, index, code);
  size_t got = 0;
  if (*code == 0) {
    got = n;
    *code = q->Get(b.data(), &got);
  }
  b.resize(got);
  if (q) q->Close(0);
  return b;
}
