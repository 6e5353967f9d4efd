// Byte records of the backup streams shared by the read and write sides: the
// reparse record of special files and the object id (BACKUP.md), and the
// tags of the security record (SECURITY.md); the contexts both sides hand out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "windows/internal.h"
#include "windows/windows.h"

namespace winimpl {

constexpr size_t kObjectIdSize = 64;
// The layer's own attribute (the Windows attribute bits), never an alternate stream.
constexpr const char* kLayerAttrName = "user.kestrum.attr";

// Reparse tags: the symbolic link tag, then tags of our own for the others.
enum : uint32_t {
  kTagSymlink = 0xA000001Du,
  kTagFifo = 0x00004B01u,
  kTagSocket = 0x00004B02u,
  kTagCharDevice = 0x00004B03u,
  kTagBlockDevice = 0x00004B04u,
};

// Security record tags.
enum : uint8_t {
  kSecIds = 1,
  kSecOwner,
  kSecGroup,
  kSecAccessAcl,
  kSecDefaultAcl,
  kSecXattr,
  kSecFlags
};

// Inode flags carried by the security record (sync, immutable, append only,
// no dump, no atime, folder sync, top folder).
constexpr uint32_t kCarriedFlags = 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x10000 | 0x20000;
// Of those, the ones that would stop a folder from taking its children.
constexpr uint32_t kLockingFlags = 0x10 | 0x20;

inline void Put16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline uint64_t GetLe(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

// A special file as its reparse record: mode gives the kind, target is the
// link's text (links only), rdev the device number (devices only). Empty for
// a regular file or folder, or a target too long for the record.
std::string ReparseRecord(mode_t mode, const std::string& target, dev_t rdev);

// What a reparse record asks for. False for a malformed record or a tag we
// do not know.
struct Reparse {
  mode_t type = 0;     // S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR or S_IFBLK
  std::string target;  // links
  uint32_t major = 0, minor = 0;
};
bool ParseReparse(const std::string& record, Reparse* out);

// The 64-byte object id: inode, generation, file system id, link count.
std::string ObjectIdRecord(uint64_t inode, uint32_t generation, const uint8_t fsid[16],
                           uint64_t links);

// The object id BackupRead gives the entry open at fd (st its status): empty for a
// folder or an entry with one link.
std::string ObjectIdOf(int fd, const struct stat& st);

// Owner and group names for the security record: the user database's answer
// by number (reading) or by name (restoring). Each answer, a missing one too,
// is kept for a minute of the layer's clock, so a tree of few owners costs few
// lookups. False when the database has no such entry.
bool OwnerName(uint32_t uid, std::string* name);
bool GroupName(uint32_t gid, std::string* name);
bool OwnerId(const std::string& name, uint32_t* uid);
bool GroupId(const std::string& name, uint32_t* gid);

// The log sink of the backup calls (stderr when none is set).
void BackupLog(const std::string& line);

// The /proc name of the open descriptor fd, which reaches the file itself.
std::string ProcPath(int fd);
// The path the open descriptor fd was reached by; empty when unknown.
std::string FdPath(int fd);
// An entry (dev, ino) renamed to path (a Linux path) while a link scope is open:
// the scope's records of it (links to it, its end pass) follow it there.
void BackupScopeMoved(dev_t dev, ino_t ino, const std::string& path);


// The checks BackupRead and BackupWrite share once their handle is known good:
// an abort ends the sequence through end and answers 1; no done, or no buffer
// for a size, fails (87). Nothing when the call goes on.
std::optional<BOOL> BackupStart(const uint8_t* buffer, DWORD size, const DWORD* done, BOOL abort,
                                void** context, void (*end)(void** context));

// The contexts a backup call has handed out and not yet ended: a context
// pointer that is not one of them is refused, never followed.
template <class C>
class LiveContexts {
 public:
  // The live context p names; null (87) when it is not live.
  C* Find(void* p) {
    std::lock_guard<std::mutex> g(mu_);
    auto* c = static_cast<C*>(p);
    return live_.count(c) ? c : Fail<C*>(kErrInvalidParameter, nullptr);
  }
  // Keeps c live and hands it out through *context.
  C* Add(std::unique_ptr<C> c, void** context) {
    std::lock_guard<std::mutex> g(mu_);
    live_.insert(c.get());
    *context = c.get();
    return c.release();
  }
  // Ends the context *context names, answering it (null when it was not live);
  // *context becomes null.
  std::unique_ptr<C> Take(void** context) {
    auto* c = static_cast<C*>(*context);
    *context = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    return std::unique_ptr<C>(live_.erase(c) ? c : nullptr);
  }

 private:
  std::mutex mu_;
  std::set<C*> live_;
};

}  // namespace winimpl
