// Writes and reads the data file of a file set through the file device's queue, plain
// and enciphered, next to dd with the same transfer size. Not a test: run by hand.
//   devqueue_bench [folder] [MiB]      (default: the temporary folder, 2048)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/tests/setdouble.h"
#include "spine/cipher.h"
#include "spine/kernel.h"

namespace {

constexpr uint32_t kBlock = kDevBlockSize;  // as the device output stage opens the queue
constexpr uint32_t kTransfer = kDevTransferSize;
constexpr size_t kBuffer = 8 * kTransfer;
constexpr size_t kPut = 256 * 1024;  // what the pipeline hands over at a time

bool gFailed = false;  // a step failed: its figure means nothing

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Drops the file's pages so that reading goes to the disk.
void Uncache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

double Dd(const std::string& args) {
  double t = Now();
  std::string cmd = "dd status=none " + args;
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str()), gFailed = true;
  return Now() - t;
}

// Logs the file device in for the set's data file: the driver, or null.
ModuleData* Login(ModuleData* set, ModuleData** device) {
  ModuleData* driver = nullptr;
  TString name(u"Bench");
  int r = RunRequest(set, &driver, device, set, "KTPf"_fc, &name, 0);
  if (r || !driver) std::fprintf(stderr, "login failed: %d\n", r), gFailed = true;
  return r ? nullptr : driver;
}

// Writes bytes through the file device's queue as one segment.
double QueueWrite(ModuleData* set, uint64_t bytes, ModuleData* cipher) {
  std::vector<uint8_t> chunk(kPut);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
  double t = Now();
  ModuleData* device = nullptr;
  ModuleData* driver = Login(set, &device);
  if (!driver) return 0;
  TDeviceQueue* q = nullptr;
  int r = int(driver->send("DVOp"_fc, 0, -1, &q));
  if (r == 0) r = q->Init(nullptr, kBuffer, cipher);
  if (r == 0) r = q->Open(kBlock, kTransfer, kDevQueueWrite);
  for (uint64_t done = 0; r == 0 && done < bytes; done += kPut) {
    size_t n = kPut;
    r = q->Put(chunk.data(), &n);
  }
  int c = q ? q->Close(1) : 0;
  int e = RunRelease(set, device, "KTPf"_fc);
  t = Now() - t;
  if (r || c || e) std::fprintf(stderr, "write failed: %d %d %d\n", r, c, e), gFailed = true;
  return t;
}

// Reads the segment back.
double QueueRead(ModuleData* set, uint64_t bytes, ModuleData* cipher) {
  std::vector<uint8_t> chunk(kPut);
  double t = Now();
  ModuleData* device = nullptr;
  ModuleData* driver = Login(set, &device);
  if (!driver) return 0;
  TDeviceQueue* q = nullptr;
  int r = int(driver->send("DVOp"_fc, 1, 1, &q));
  if (r == 0) r = int(driver->send("DVSk"_fc, 0, 0, 0));
  if (r == 0) r = q->Init(nullptr, kBuffer, cipher);
  if (r == 0) r = q->Open(kBlock, kTransfer, kDevQueueRead);
  uint64_t got = 0;
  while (r == 0) {
    size_t n = kPut;
    r = q->Get(chunk.data(), &n);
    got += n;
  }
  if (q) q->Close(0);
  RunRelease(set, device, "KTPf"_fc);
  t = Now() - t;
  if (r != kDevEndOfData || got != bytes) {
    std::fprintf(stderr, "read failed: %d, %llu bytes\n", r, (unsigned long long)got);
    gFailed = true;
  }
  return t;
}

void Line(const char* what, uint64_t bytes, double secs, double dd) {
  std::printf("%-22s %7.2f s  %7.1f MiB/s  %5.2fx dd\n", what, secs, double(bytes) / 1048576.0 / secs, secs / dd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  uint64_t bytes = mib * 1024 * 1024;
  std::string path = dir + "/devqueue-bench.kbf";
  ModMain();
  ModuleData* cipher = nullptr;
  TString pw = TString::FromUtf8("a bench password");
  if (SpineLookup("Cytp"_fc)->send("CYlk"_fc, &cipher, nullptr, 0, "cysp"_fc, &pw) != 0 || !cipher) {
    std::fprintf(stderr, "no cipher\n");
    return 1;
  }
  std::string count = " bs=" + std::to_string(kTransfer) + " count=" + std::to_string(bytes / kTransfer);
  std::printf("%llu MiB, transfers of %u bytes, queue buffer %zu MiB\n", (unsigned long long)mib, kTransfer, kBuffer >> 20);

  double ddWrite = Dd("if=/dev/zero of=" + path + count + " conv=fdatasync");
  Uncache(path);
  double ddRead = Dd("if=" + path + " of=/dev/null" + count);
  Line("dd write", bytes, ddWrite, ddWrite);
  Line("dd read", bytes, ddRead, ddRead);
  // The data file of a file set, opened by the set as the device expects.
  close(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  SetDouble state;
  TFileLoc loc(TString::FromUtf8(path));
  if (state.file.Open(&loc, kFileReadWrite) != 0) {
    std::fprintf(stderr, "no data file\n");
    return 1;
  }
  ModuleData* set = SetDouble::New(&state);
  for (ModuleData* c : {static_cast<ModuleData*>(nullptr), cipher}) {
    double w = QueueWrite(set, bytes, c);
    Uncache(path);
    double r = QueueRead(set, bytes, c);
    Line(c ? "queue write enciphered" : "queue write", bytes, w, ddWrite);
    Line(c ? "queue read enciphered" : "queue read", bytes, r, ddRead);
  }
  set->send("Dspo"_fc);
  state.file.Close();
  double again = Dd("if=/dev/zero of=" + path + count + " conv=fdatasync");  // over a file already there
  Line("dd write again", bytes, again, ddWrite);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory %ld MiB\n", ru.ru_maxrss / 1024);
  cipher->send("Dspo"_fc);
  unlink(path.c_str());
  if (gFailed) std::fprintf(stderr, "some steps failed: their figures are not valid\n");
  return gFailed ? 1 : 0;
}
