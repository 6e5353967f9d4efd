// Reparse records, object ids, owner and group names and the backup log sink.
#include "windows/backupfmt.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "windows/winfiles.h"

namespace winimpl {
namespace {

// Builds and parses the little-endian records for special files and object ids, answers owner and
// group lookups, and passes log lines to a replaceable sink. ReparseRecord and ParseReparse mirror
// each other, so a layout change has to be made in both. The four name lookups share one path: a
// cache per direction, then AskDatabase when the cache has no fresh answer. The caches and the
// sink are process-wide, each under its own mutex.
constexpr uint32_t kLinkVersion = 2;

std::mutex gLogMu;
void (*gLogSink)(const char*) = nullptr;

// Answers of the user database by key, each with the time it was asked.
template <class K, class V>
class NameCache {
 public:
  // The answer for key, asking lookup when there is none younger than a minute.
  template <class F>
  bool Get(const K& key, V* out, F lookup) {
    constexpr uint64_t kKeepMs = 60 * 1000;
    constexpr size_t kMaxEntries = 4096;
    uint64_t now = NowMs();
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = answers_.find(key);
      // An answer asked at 1000 serves until 60999 and is asked again at 61000. The subtraction is
      // unsigned, so an entry stamped later than now wraps to a huge age and counts as stale.
      if (it != answers_.end() && now - it->second.asked < kKeepMs) {
        if (it->second.found) *out = it->second.value;
        return it->second.found;
      }
    }
    Answer a;
    a.asked = now;
    // Runs with mu_ released, so a slow lookup does not hold up other keys. Two threads may ask
    // for the same key at once; the later store wins.
    a.found = lookup(key, &a.value);
    std::lock_guard<std::mutex> g(mu_);
    // The whole cache is dropped when full, which bounds it at 4096 entries without tracking their
    // age.
    if (answers_.size() >= kMaxEntries) answers_.clear();
    answers_[key] = a;
    // *out stays untouched on a miss: ApplySecurity presets the recorded number and keeps it when
    // the name is unknown.
    if (a.found) *out = a.value;
    return a.found;
  }

 private:
  struct Answer {
    uint64_t asked = 0;
    bool found = false;
    V value{};
  };
  std::mutex mu_;
  std::map<K, Answer> answers_;  // guarded by mu_
};

NameCache<uint32_t, std::string> gOwnerNames, gGroupNames;
NameCache<std::string, uint32_t> gOwnerIds, gGroupIds;

// Asks the user database for key through call, one of the reentrant
// getpw and getgr calls; *out becomes pick of the entry found.
template <class Entry, class Key, class Out, class Call, class Pick>
bool AskDatabase(Key key, Out* out, Call call, Pick pick) {
  std::vector<char> buf(16384);
  Entry entry, *found = nullptr;
  // The reentrant calls return 0 with found null when there is no entry, so both are tested. The
  // entry's strings point into buf, so pick must return a copy.
  if (call(key, &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *out = pick(*found);
  return true;
}

}  // namespace

bool OwnerName(uint32_t uid, std::string* name) {
  return gOwnerNames.Get(uid, name, [](uint32_t id, std::string* out) {
    return AskDatabase<passwd>(uid_t(id), out, getpwuid_r,
                               [](const passwd& p) { return std::string(p.pw_name); });
  });
}

bool GroupName(uint32_t gid, std::string* name) {
  return gGroupNames.Get(gid, name, [](uint32_t id, std::string* out) {
    return AskDatabase<group>(gid_t(id), out, getgrgid_r,
                              [](const group& g) { return std::string(g.gr_name); });
  });
}

bool OwnerId(const std::string& name, uint32_t* uid) {
  return gOwnerIds.Get(name, uid, [](const std::string& n, uint32_t* out) {
    return AskDatabase<passwd>(n.c_str(), out, getpwnam_r,
                               [](const passwd& p) { return uint32_t(p.pw_uid); });
  });
}

bool GroupId(const std::string& name, uint32_t* gid) {
  return gGroupIds.Get(name, gid, [](const std::string& n, uint32_t* out) {
    return AskDatabase<group>(n.c_str(), out, getgrnam_r,
                              [](const group& g) { return uint32_t(g.gr_gid); });
  });
}

std::string ReparseRecord(mode_t mode, const std::string& target, dev_t rdev) {
  std::string data;
  uint32_t tag;
  switch (mode & S_IFMT) {
    case S_IFLNK:
      tag = kTagSymlink;
      Put32(data, kLinkVersion);
      data += target;
      break;
    case S_IFIFO:
      tag = kTagFifo;
      break;
    case S_IFSOCK:
      tag = kTagSocket;
      break;
    case S_IFCHR:
      tag = kTagCharDevice;
      break;
    case S_IFBLK:
      tag = kTagBlockDevice;
      break;
    default:
      return std::string();
  }
  // Everything but a link carries 8 data bytes, zeros for a fifo or socket, because ParseReparse
  // insists on that length.
  if (tag != kTagSymlink) {
    bool dev = tag == kTagCharDevice || tag == kTagBlockDevice;
    Put32(data, dev ? uint32_t(major(rdev)) : 0);
    Put32(data, dev ? uint32_t(minor(rdev)) : 0);
  }
  // The length field has 16 bits; after the 4 version bytes a link target can take at most 65531.
  if (data.size() > 0xFFFF) return std::string();
  std::string out;
  Put32(out, tag);
  Put16(out, uint16_t(data.size()));
  Put16(out, 0);
  return out + data;
}

bool ParseReparse(const std::string& r, Reparse* out) {
  if (r.size() < 8) return false;
  uint32_t tag = uint32_t(GetLe(r, 0, 4));
  size_t len = size_t(GetLe(r, 4, 2));
  // The stated length must match exactly: a 16-byte record has to say 8.
  if (r.size() != 8 + len) return false;
  std::string data = r.substr(8);
  *out = Reparse();
  switch (tag) {
    case kTagSymlink:
      // Four version bytes and at least one of target, so an empty link is refused.
      if (len < 5 || GetLe(data, 0, 4) != kLinkVersion) return false;
      out->type = S_IFLNK;
      out->target = data.substr(4);
      // A NUL would cut the target short once it is used as a C string. *out is already filled
      // here, so callers must check the result.
      return out->target.find('\0') == std::string::npos;
    case kTagFifo:
      out->type = S_IFIFO;
      break;
    case kTagSocket:
      out->type = S_IFSOCK;
      break;
    case kTagCharDevice:
      out->type = S_IFCHR;
      break;
    case kTagBlockDevice:
      out->type = S_IFBLK;
      break;
    default:
      return false;
  }
  if (len != 8) return false;
  out->major = uint32_t(GetLe(data, 0, 4));
  out->minor = uint32_t(GetLe(data, 4, 4));
  return true;
}

std::string ObjectIdRecord(uint64_t inode, uint32_t generation, const uint8_t fsid[16],
                           uint64_t links) {
  std::string out;
  Put64(out, inode);
  Put64(out, generation);
  out.append(reinterpret_cast<const char*>(fsid), 16);
  Put64(out, links);
  // The fields take 8 + 8 + 16 + 8 = 40 bytes; 24 zeros fill the rest. The write side ignores an
  // id of any other size.
  out.resize(kObjectIdSize, '\0');
  return out;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string FdPath(int fd) {
  char buf[4096];
  ssize_t n = readlink(ProcPath(fd).c_str(), buf, sizeof buf);
  // readlink cuts a long path silently, so a full buffer counts as too long. CheckedPathOf's
  // callers use this errno to decide on holding a folder open instead.
  if (n > 0 && size_t(n) >= sizeof buf) errno = ENAMETOOLONG;
  return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
}

void BackupLog(const std::string& line) {
  // Held through the sink call, so the sink must not call BackupLog or WinSetBackupLog itself.
  std::lock_guard<std::mutex> g(gLogMu);
  if (gLogSink)
    gLogSink(line.c_str());
  else
    fprintf(stderr, "windows backup: %s\n", line.c_str());
}

std::optional<BOOL> BackupStart(const uint8_t* buffer, DWORD size, const DWORD* done, BOOL abort,
                                void** context, void (*end)(void** context)) {
  // Tested before the arguments, so a sequence can be ended without done or a buffer.
  if (abort) {
    end(context);
    return 1;
  }
  if (!done || (!buffer && size)) return Fail<BOOL>(kErrInvalidParameter, 0);
  return std::nullopt;
}

}  // namespace winimpl

void WinSetBackupLog(void (*sink)(const char* line)) {
  // Waits for a running sink call, so the old sink is no longer in use on return. Null brings back
  // stderr.
  std::lock_guard<std::mutex> g(winimpl::gLogMu);
  winimpl::gLogSink = sink;
}
