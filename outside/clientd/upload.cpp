// clientd's upload services (UPLOAD.md).
#include "clientd/upload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "clientd/cdlog.h"
#include "courier/pt.h"
#include "hostio/endian.h"

namespace {

constexpr int kSpecSize = 128;
constexpr int kNameOffset = 48, kNameBytes = 80;
constexpr uint32_t kNoDataFlags = 0x04 | 0x08 | 0x10;
constexpr uint32_t kLookupFlag = 0x10;
constexpr uint64_t kMaxFile = uint64_t(1) << 30;  // the largest file an upload may write
constexpr int kRefused = -1017, kBadName = -1013, kBadParam = -50, kNotFound = -1101;

constexpr uint32_t kDowl = "Dowl"_fc, kLoad = "_gl_"_fc, kUpdt = "Updt"_fc;
constexpr uint32_t kSinf = "Sinf"_fc, kRinf = "Rinf"_fc, kDone = "Done"_fc, kTF = "dlTF"_fc, kSF = "dlSF"_fc,
                   kDF = "dlDF"_fc, kSt = "dlSt"_fc, kFS = "dlFS"_fc, kLog = "_lg_"_fc;

int FileError(int e) { return e == ENOENT ? kNotFound : e == EACCES || e == EPERM ? kRefused : -1; }

struct Frame {
  uint32_t kind = 0, selector = 0, count = 0;
  std::vector<uint8_t> body;  // messages and commands only; stream data is read by the caller
};

// The pipe: whole reads and writes; false at its end or a failure.
struct Pipe {
  int fd;
  bool ReadAll(void* into, size_t n) {
    auto* p = static_cast<uint8_t*>(into);
    while (n > 0) {
      const ssize_t k = read(fd, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  bool WriteAll(const void* from, size_t n) {
    auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
      const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  bool Send(uint32_t kind, int32_t result, uint32_t selector, const void* body, uint32_t count) {
    uint8_t h[16];
    hostio::PutLE32(h, kind);
    hostio::PutLE32(h + 4, uint32_t(result));
    hostio::PutLE32(h + 8, selector);
    hostio::PutLE32(h + 12, count);
    return WriteAll(h, sizeof h) && (count == 0 || WriteAll(body, count));
  }
  // The next frame; a message's or command's body is read (capped at 1024 bytes,
  // the excess dropped), stream data is left for the caller.
  bool Next(Frame* f) {
    uint8_t h[16];
    if (!ReadAll(h, sizeof h)) return false;
    f->kind = hostio::GetLE32(h);
    f->selector = hostio::GetLE32(h + 8);
    f->count = hostio::GetLE32(h + 12);
    f->body.clear();
    if (f->kind == kPtStreamData) return true;
    f->body.resize(std::min<uint32_t>(f->count, kPtMaxMessage));
    return ReadAll(f->body.data(), f->body.size()) && Drop(f->count - uint32_t(f->body.size()));
  }
  bool Drop(uint64_t n) {
    uint8_t b[4096];
    while (n > 0) {
      const size_t k = size_t(std::min<uint64_t>(n, sizeof b));
      if (!ReadAll(b, k)) return false;
      n -= k;
    }
    return true;
  }
  void Log(int level, const std::string& text) {
    std::vector<uint8_t> b(4 + text.size() + 1, 0);
    b[0] = uint8_t(level);
    std::memcpy(b.data() + 4, text.data(), text.size());
    Send(kPtMessage, 0, kLog, b.data(), uint32_t(b.size()));
  }
};

// Thrown when the pipe ends: the service leaves.
struct PipeEnd {};

// A file being written aside in the program folder, renamed into place at Commit.
class AsideFile {
 public:
  AsideFile(const std::string& folder, const std::string& name, mode_t mode)
      : folder_(folder), name_(name), mode_(mode) {
    std::string pattern = folder + "/." + name + ".up-XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ >= 0) aside_ = pattern;
    else error_ = FileError(errno);
  }
  ~AsideFile() {
    if (fd_ >= 0) close(fd_);
    if (!aside_.empty()) unlink(aside_.c_str());
  }
  int error() const { return error_; }
  void Write(const uint8_t* p, size_t n) {
    if (error_) return;
    written_ += n;
    while (n > 0) {
      const ssize_t k = write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        error_ = k < 0 ? FileError(errno) : -1;
        return;
      }
      p += k;
      n -= size_t(k);
    }
  }
  uint64_t written() const { return written_; }
  int Commit() {
    if (error_) return error_;
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) return FileError(errno);
    close(fd_);
    fd_ = -1;
    if (rename(aside_.c_str(), (folder_ + "/" + name_).c_str()) != 0) return FileError(errno);
    aside_.clear();
    const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) fsync(dir), close(dir);
    return 0;
  }

 private:
  std::string folder_, name_, aside_;
  mode_t mode_;
  int fd_ = -1;
  int error_ = 0;
  uint64_t written_ = 0;
};

std::string EntryName(const uint8_t* e) {
  const char* p = reinterpret_cast<const char*>(e + kNameOffset);
  return std::string(p, strnlen(p, kNameBytes));
}

class Service {
 public:
  Service(int fd, const CdUploadEnv& env, bool update) : pipe_{fd}, env_(env), update_(update) {}

  void Run() {
    for (;;) {
      Frame f;
      if (!pipe_.Next(&f)) return;
      if (f.kind == kPtStop) return;
      if (f.kind == kPtStreamData) {
        if (!pipe_.Drop(f.count)) return;
        continue;
      }
      if (f.kind != kPtCommand) continue;
      aborted_ = false;
      int32_t result = kPtUnknownCommand;
      try {
        if (f.selector == kDowl) result = Install();
        else if (f.selector == kLoad) result = Load();
        else if (f.selector == kUpdt && update_) result = Update();
      } catch (const PipeEnd&) {
        return;
      }
      const bool ok = aborted_ ? pipe_.Send(kPtAbortAck, 0, 0, nullptr, 0)
                               : pipe_.Send(kPtExitRecord, result, 0, nullptr, 0);
      if (!ok) return;
    }
  }

 private:
  // Why uploads are refused, or "" when they are taken.
  std::string Refusal() const {
    if (!env_.accept) return "uploads are refused: accept-uploads is off in clientd.conf";
    struct stat st;
    if (stat(env_.programs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "uploads are refused: the program folder " + env_.programs + " is missing";
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
      return "uploads are refused: the program folder " + env_.programs + " is not owner-only";
    return "";
  }
  int32_t Refuse(const std::string& why) {
    CdLog("%s", why.c_str());
    pipe_.Log(2, "clientd: " + why);
    return kRefused;
  }

  // The next frame of the running command; an abort ends it (aborted_).
  bool Next(Frame* f) {
    if (!pipe_.Next(f)) throw PipeEnd{};
    if (f->kind == kPtStop) throw PipeEnd{};
    if (f->kind == kPtAbort) aborted_ = true;
    return !aborted_;
  }

  // 'Dowl': 'Sinf', 'Rinf', the body as stream data, 'Done'.
  int32_t Install() {
    const std::string refusal = Refusal();
    int32_t result = 0;
    std::string name;
    std::unique_ptr<AsideFile> file;
    for (Frame f; Next(&f);) {
      if (f.kind == kPtStreamData) {
        if (!file || result) {
          if (!pipe_.Drop(f.count)) throw PipeEnd{};
          if (!result && !file) result = kBadParam;
          continue;
        }
        CopyIn(f.count, file.get());
        if (file->written() > kMaxFile) result = kBadParam;
        continue;
      }
      if (f.kind != kPtMessage) continue;
      if (f.selector == kSinf) {
        if (f.body.size() != 36) result = kBadParam;
      } else if (f.selector == kRinf) {
        if (f.body.size() != 12) {
          result = kBadParam;
          continue;
        }
        const int kind = int(f.body[4]) << 8 | f.body[5];
        name = CdProgramName(kind);
        if (name.empty()) result = kBadParam;
        else if (!refusal.empty()) result = Refuse(refusal);
        else if (!result) {
          file = std::make_unique<AsideFile>(env_.programs, name, 0700);
          result = file->error();
        }
      } else if (f.selector == kDone) {
        if (!result && !file) result = kBadParam;
        if (!result) result = file->Commit();
        if (!result) CdLog("installed the program %s in %s", name.c_str(), env_.programs.c_str());
        return result;
      }
    }
    return result;
  }

  void CopyIn(uint32_t n, AsideFile* file) {
    uint8_t b[16384];
    while (n > 0) {
      const uint32_t k = std::min<uint32_t>(n, sizeof b);
      if (!pipe_.ReadAll(b, k)) throw PipeEnd{};
      file->Write(b, k);
      n -= k;
    }
  }

  bool Answer(const uint8_t* entry, int32_t status, int32_t value) {
    uint8_t e[kSpecSize];
    std::memcpy(e, entry, kSpecSize);
    hostio::PutLE32(e, uint32_t(status));
    hostio::PutLE32(e + 28, uint32_t(value));
    if (!pipe_.Send(kPtMessage, 0, kFS, e, kSpecSize)) throw PipeEnd{};
    return true;
  }

  // The size of a file of the program folder, -1 when it is absent.
  int64_t InstalledSize(const std::string& name) const {
    struct stat st;
    if (!CdPlainName(name) || stat((env_.programs + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return -1;
    return st.st_size;
  }

  // One entry's data ('dlSF' taken): its stream data up to 'dlDF', written aside
  // and renamed into place: the entry's status.
  int32_t Receive(const uint8_t* entry, const std::string& refusal) {
    const std::string name = EntryName(entry);
    const uint32_t size = hostio::GetLE32(entry + 16);
    int32_t status = 0;
    std::unique_ptr<AsideFile> file;
    if (!refusal.empty()) status = kRefused;
    else if (!CdPlainName(name)) status = kBadName;
    else {
      file = std::make_unique<AsideFile>(env_.programs, name, 0600);
      status = file->error();
    }
    if (status == kBadName) CdLog("refused the file \"%s\": not a plain name", name.c_str());
    for (Frame f; Next(&f);) {
      if (f.kind == kPtStreamData) {
        if (status) {
          if (!pipe_.Drop(f.count)) throw PipeEnd{};
        } else {
          CopyIn(f.count, file.get());
          if (file->written() > size) status = kBadParam;
        }
        continue;
      }
      if (f.kind == kPtMessage && f.selector == kDF) {
        if (!status && file->written() != size) status = -1;
        if (!status) status = file->Commit();
        if (!status) CdLog("received the file %s", name.c_str());
        return status;
      }
    }
    return status;
  }

  // '_gl_': 'dlTF' per entry (answered), then 'dlSF' + data + 'dlDF' per needed
  // file (answered), then 'dlSt'.
  int32_t Load() {
    const std::string refusal = Refusal();
    int32_t result = 0;
    bool refused = false;
    for (Frame f; Next(&f);) {
      if (f.kind == kPtStreamData) {
        if (!pipe_.Drop(f.count)) throw PipeEnd{};
        continue;
      }
      if (f.kind != kPtMessage) continue;
      if ((f.selector == kTF || f.selector == kSF) && f.body.size() != kSpecSize) {
        result = kBadParam;
        continue;
      }
      if (f.selector == kTF) {
        const uint8_t* e = f.body.data();
        const bool have = InstalledSize(EntryName(e)) == int64_t(hostio::GetLE32(e + 16));
        Answer(e, have ? 0 : -1, 0);
      } else if (f.selector == kSF) {
        const int32_t status = Receive(f.body.data(), refusal);
        if (aborted_) return 0;
        if (status == kRefused && !refused) refused = true, Refuse(refusal);
        if (status && !result) result = status;
        Answer(f.body.data(), status, 0);
      } else if (f.selector == kSt) {
        return result;
      }
    }
    return result;
  }

  // 'Updt': per entry 'dlSF' (+ data and 'dlDF' when it carries data), then 'dlSt'.
  int32_t Update() {
    const std::string refusal = Refusal();
    int32_t result = 0;
    for (Frame f; Next(&f);) {
      if (f.kind == kPtStreamData) {
        if (!pipe_.Drop(f.count)) throw PipeEnd{};
        continue;
      }
      if (f.kind != kPtMessage) continue;
      if (f.selector == kSt) return result;
      if (f.selector != kSF) continue;
      if (f.body.size() != kSpecSize) {
        result = kBadParam;
        continue;
      }
      const uint8_t* e = f.body.data();
      const uint32_t flags = hostio::GetLE32(e + 24);
      int32_t status = 0, value = 0;
      if (flags & kLookupFlag) {
        const int64_t size = InstalledSize(EntryName(e));
        value = size < 0 ? -1 : int32_t(std::min<int64_t>(size, INT32_MAX));
      } else if (flags & kNoDataFlags) {
        status = CdPlainName(EntryName(e)) ? 0 : kBadName;
      } else {
        status = Receive(e, refusal);
        if (aborted_) return 0;
        if (status == kRefused) Refuse(refusal);
      }
      if (status && !result) result = status;
      Answer(e, status, value);
    }
    return result;
  }

  Pipe pipe_;
  const CdUploadEnv& env_;
  bool update_;
  bool aborted_ = false;
};

}  // namespace

std::string CdProgramName(int kind) {
  switch (kind) {
    case 100: return "courier";
    case 101: return "tallyprog";
    case 102: return "renewprog";
    default: return "";
  }
}

bool CdPlainName(const std::string& name) {
  if (name.empty() || name.size() >= size_t(kNameBytes) || name == "." || name == ".." || name[0] == '<')
    return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int CdServeUploads(int fd, const CdUploadEnv& env, bool update) {
  uint8_t start[kPtStartSize];
  Pipe pipe{fd};
  if (!pipe.ReadAll(start, sizeof start) || hostio::GetLE32(start) != kPtStartMagic) return 1;
  Service(fd, env, update).Run();
  return 0;
}
