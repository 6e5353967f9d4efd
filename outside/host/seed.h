// The seed file: a small text of the host's own naming what to make in a fresh
// settings folder (a file storage set, the folders to back up and restore into,
// a backup and a restore script and where their run documents go). Its form: SEED.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr size_t kSeedFileMax = 64 * 1024;  // bytes of a seed file
constexpr size_t kSeedLineMax = 8192;       // bytes of one line
constexpr size_t kSeedNameMax = 31;         // characters of a name
constexpr size_t kSeedPathMax = 4095;       // bytes of a path
constexpr int kSeedEveryMax = 365;          // days between runs of an interval schedule
constexpr int kSeedIntervalMax = 8760;      // hours between a backup server's backups of a source
constexpr int kSeedSpeedMax = 1 << 30;       // KB per second a backup's client link must reach
constexpr int kSeedRetryMax = 10080;        // minutes before a backup server retries a failed backup

// When the backup runs by itself: at a time of day, on days of the week or every so
// many days. None when minute is -1.
struct SeedSchedule {
  int minute = -1;     // minutes after midnight, local time
  uint8_t days = 0;    // the days of the week, bit i = day i (0 Sunday); 0 with every
  uint16_t every = 0;  // every this many days; 0 with days
};

// One condition of the seed's selector (`include = ...`, `exclude = ...`).
enum class SeedWhat { Name, Path, Attribute, Accessed, Drive };
// How a name or path text is matched, numbered as the selectors number them.
enum : uint32_t { kSeedBegins = 0, kSeedEnds = 1, kSeedContains = 2, kSeedIs = 3, kSeedMatches = 4 };
// The attributes a condition can name: archive, system, encrypted, offline.
enum : uint32_t { kSeedArchive = 0, kSeedSystem = 1, kSeedEncrypted = 2, kSeedOffline = 3 };
struct SeedCondition {
  SeedWhat what = SeedWhat::Name;
  uint32_t match = kSeedIs;  // Name and Path: how the text matches; Accessed: 0 before, 1 since
  std::string text;          // Name and Path: the text (UTF-8)
  uint32_t attribute = 0;    // Attribute: which
  int year = 0, month = 0, day = 0;  // Accessed: the local calendar day
  uint32_t drive = 0;        // Drive: 0 for A: ... 25 for Z:
  bool operator==(const SeedCondition&) const = default;
};
enum : uint32_t { kSeedBefore = 0, kSeedSince = 1 };

struct SeedPlan {
  std::string setName;        // the storage set
  std::string setFile;        // its data file, or a removable-disk or tape set's catalog file (absolute)
  bool diskSet = false;       // `set kind = removable disk` (optional; the default file)
  bool tapeSet = false;       // `set kind = tape`
  std::string sourceFolder;   // the folder backed up (absolute)
  std::string backupName;     // the backup script
  std::string restoreName;    // the restore script
  std::string restoreFolder;  // the folder restored into (absolute)
  std::string documents;      // the folder the run documents are written to (absolute)
  // Optional: the backup moves its files ('Move'); the restore's mode (0 replace,
  // 1 update, 2 new folder, 3 flat; -1 when not given: as `flat restore` says).
  bool backupMove = false;
  bool systemState = false;   // both scripts keep the system state (optional, yes or no)
  int restoreMode = -1;
  int linkSpeed = 0;          // KB/s the backup's client links must reach ('NuST'); 0: not measured
  bool compression = true;    // the backup compresses (optional, yes or no)
  bool verify = true;         // the backup verifies what it wrote (optional, yes or no)
  bool flatRestore = false;   // the restore puts every file in one folder (optional, yes or no)
  SeedSchedule schedule;      // the backup's run schedule (optional)
  // The duplicate script (optional; its source is the source folder): its name, the
  // folder it writes, its mode (1 update, 0 replace), whether it verifies and moves.
  std::string duplicateName, duplicateFolder;
  int duplicateMode = 1;
  bool duplicateVerify = true, duplicateMove = false;
  // The transfer script (optional; its source is the set, its selector the scripts'):
  // its name, the second file set it copies into and that set's data file, and
  // whether the snapshots go with the sessions.
  std::string transferName, transferSetName, transferSetFile;
  bool copySnapshots = true;
  // The selector both scripts use (optional): its name, empty for "All Files", and
  // its conditions. Every include holds for a file taken; no exclude holds for it.
  std::string selectorName;
  std::vector<SeedCondition> includes, excludes;
  // The backup-server script (optional): its name; its sources, the source folder and
  // these folders; its destinations, the set and the transfer's set. Its interval in
  // hours and retry in minutes, 0 when not given (the server's own defaults); its
  // daily window in minutes after midnight, windowStart -1 for always open.
  std::string serverName;
  std::vector<std::string> serverSources;
  int serverInterval = 0, serverRetry = 0;
  int windowStart = -1, windowStop = -1;
  // A client station's folders (optional): the station's name, where its daemon
  // listens (numeric address and port), the fingerprint its certificate must have
  // (64 lowercase hex digits); the client's folder backed up in place of
  // sourceFolder, and the client's folder restored into in place of restoreFolder
  // (empty: restoreFolder). Client folders are drive-letter paths, "D:\\data".
  std::string clientName, clientAddress, clientKey, clientFolder, clientRestoreFolder;
  int clientPort = 0;
  // A Mac client's volumes (optional; the station as above): the volume backed up in
  // place of sourceFolder, and the volume a second restore script (clientRestoreName)
  // restores the set's latest snapshot onto, into a new folder. Mac volume names.
  std::string clientVolume, clientRestoreName, clientRestoreVolume;
  // Further clients, each with the first one's keys and both its folders: each
  // folder one more source of the backup, restored by a script of its own.
  struct Client {
    std::string name, address, key, folder, restoreFolder;
    int port = 0;
  };
  std::vector<Client> moreClients;
};

constexpr int kSeedClientPort = 24580;  // a client address without a port
constexpr size_t kSeedVolumeMax = 27;     // characters of a Mac volume's name

// Reads the value of an `include` or `exclude` line (SEED.md): empty and *out, else why not.
std::string SeedReadCondition(const std::string& value, SeedCondition* out);

// True for a name a script or set may have: none holding '/' or '\\', nor "." or
// "..", since a name becomes a file name.
bool SeedPlainName(const std::string& name);

// One `key = value` line of a text in the seed file's form.
struct SeedLine {
  size_t line = 0;  // its number, from 1
  size_t key = 0;   // the index of its key in the keys given
  std::string value;
};
// Checks the value of key (an index in the keys given): empty when it will do, else why not.
using SeedValueCheck = std::function<std::string(size_t key, const std::string& value)>;
// Splits text of the seed file's form (SEED.md: its size and line limits, blank and '#'
// lines skipped, blanks around key and value dropped) into its key lines, in order:
// true, or false and *error ("line N: why", "larger than ..."). Every key is one of
// keys and given at most once, but those repeatable names (by index, true); check
// judges each value as its line is read.
bool SeedLines(const std::string& text, const std::vector<std::string>& keys, const SeedValueCheck& check,
               std::vector<SeedLine>* out, std::string* error, const std::vector<bool>& repeatable = {});
// The value checks of the seed file: empty when value will do, else why not. A name
// (SeedPlainName, 1 to kSeedNameMax characters), an absolute path (at most
// kSeedPathMax bytes), any text; none empty, each UTF-8 without control characters.
std::string SeedCheckName(const std::string& value);
std::string SeedCheckPath(const std::string& value);
std::string SeedCheckText(const std::string& value);

// Reads text as a seed file: true and *out, or false and *error ("line N: why", or
// "missing key" naming a required key not given). Every key at most once, every
// value checked; an optional key not given keeps its default.
bool SeedParse(const std::string& text, SeedPlan* out, std::string* error);
// The same for the file at path, at most kSeedFileMax bytes.
bool SeedRead(const std::string& path, SeedPlan* out, std::string* error);
