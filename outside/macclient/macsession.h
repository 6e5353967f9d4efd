// The simulated Mac client's side of one link: open records, frames and the
// services it offers (PROTOCOL.md). It reads and writes through a MacChannel,
// so the same code serves a TLS link and an in-memory test channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "spine/fourchar.h"

// The platform the simulator tells in its answers.
constexpr uint32_t kMacPlatform = "nMac"_fc;

// Mac OS result codes the simulator answers (PROTOCOL.md has the errno map).
enum : int32_t {
  kMacNoErr = 0,
  kMacUnimp = -4,        // a command the service does not carry out
  kMacDiskFull = -34,    // ENOSPC, or more bytes than the simulator keeps
  kMacIoErr = -36,       // any other failure
  kMacBadName = -37,     // a name it cannot take
  kMacNotFound = -43,    // ENOENT
  kMacWriteProt = -44,   // EROFS
  kMacLocked = -45,      // a locked item
  kMacBusy = -47,        // ENOTEMPTY
  kMacDupName = -48,     // EEXIST
  kMacParam = -50,       // a record of the wrong form
  kMacAccess = -5000,    // EACCES, EPERM
};

// The Mac code of an errno value; a locked item and a name it cannot take are
// told by the caller, as the system has no errno of their own.
int32_t MacCodeOfErrno(int e);
// The same for a folder that could not be opened: missing, or a file or a link
// where it stood, is "no such folder" (-120).
int32_t MacFolderCodeOfErrno(int e);

// A channel to the server. Used by one thread.
class MacChannel {
 public:
  virtual ~MacChannel() = default;
  // Exactly size bytes: 0, or a negative code when the link ended or failed.
  virtual int Read(void* bytes, size_t size) = 0;
  // The whole of size bytes: 0 or a negative code.
  virtual int Write(const void* bytes, size_t size) = 0;
  // 1 when bytes wait within ms (ms < 0: no bound), 0 when none came, a
  // negative code when the link ended.
  virtual int WaitReadable(int ms) = 0;
  // Waits ms milliseconds (a test channel may not).
  virtual void Pause(int ms) = 0;
  // Microseconds of a monotonic clock.
  virtual int64_t NowMicros() = 0;
};

// A volume the simulator serves (MACFOLDER.md, PROTOCOL.md).
struct MacVolume {
  std::string name, folder;
  bool startup = false, locked = false, shared = false;
  // Found by MacPrepareVolumes (macvolume.h): whether the folder was there,
  // its state folder, the volume's number (also its reference) and creation
  // date, the name in Mac Roman.
  bool ready = false;
  std::string state, macName;
  uint32_t number = 0, created = 0;
};

// What the test option --info tells of a volume in place of its own.
struct MacDiskOverride {
  bool hasNumber = false, hasCreated = false, hasName = false, hasFree = false, hasUsed = false;
  uint32_t number = 0, created = 0;
  std::string name;  // Mac Roman
  uint64_t freeBytes = 0, usedBytes = 0;
  bool hasModified = false;  // a frozen modification date
  uint32_t modified = 0;
  uint32_t system = 0;       // the system folder's id
  int glyph = -1, fsKind = -1;
};

// Test-only behaviours.
struct MacTestOptions {
  std::set<std::string> absent;       // services answered as absent, set or no set
  std::map<uint32_t, int> delayMs;    // calls delayed (and timed) by so many ms
  std::set<uint32_t> damaged;         // calls whose reply record is sent cut short
  std::map<uint32_t, int32_t> failed; // commands and calls that end with this code where they would end with 0
  std::map<std::string, MacDiskOverride> disk;  // by volume name
  // By volume name, relative Linux paths of items told otherwise: a folder
  // scanned with its parent's id, an item scanned with an empty name, a folder
  // whose information names a subfolder (or itself) as its parent.
  std::map<std::string, std::set<std::string>> twinId, noName, cycle;
  std::map<std::string, std::string> rootName;  // by volume name: the root folder's name (Mac Roman)
  // By volume name, files a fetch cuts to half their data fork once it has
  // told their lengths.
  std::map<std::string, std::set<std::string>> shrink;
  // Messages at whose Nth arrival on a link the link ends at once, leaving
  // what a restore wrote as a killed process would.
  std::map<uint32_t, int> crashAt;
};

struct MacConfig {
  std::string state;  // the state folder
  std::vector<MacVolume> volumes;
  MacTestOptions test;
  ClStatus status;    // platform kMacPlatform, identity, name
  int64_t (*wallClock)() = nullptr;  // Unix seconds; the system's when null
};

using MacLogFn = void (*)(const std::string& line);

// Serves the link's records until it ends: why it ended.
std::string MacServe(MacChannel& ch, const MacConfig& conf, MacLogFn log);

// The services whose sets the simulator keeps, and whether one's set is in the
// state folder.
bool MacKnownService(const std::string& service);
bool MacSetInstalled(const std::string& state, const std::string& service);
// Writes bytes to path atomically (written aside, flushed, renamed): 0 or errno.
int MacSaveFile(const std::string& path, const std::string& bytes);
// Reads a whole file: true with *out.
bool MacReadFile(const std::string& path, std::string* out);

// Parses one --volume value NAME=FOLDER[,startup][,locked][,shared]: true with
// *out; the name is 1 to 27 Mac Roman bytes without ':'.
bool MacParseVolume(const std::string& text, MacVolume* out);

// Limits.
constexpr size_t kMacMaxUpdateCode = 16u << 20;  // bytes of an update's code kept
constexpr int kMacMaxUpdateInfo = 4096;
constexpr int kMacMaxTestSize = 2097152;         // bytes of a speed-test transfer
constexpr int kMacStallMs = 30000;               // a record begun and not finished
