// The settings store: options, option blocks, blocks and the login password.
#include "settings.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/progstate.h"

namespace {

// Guards gFolder, which StoreOpen replaces and folder() copies. An empty gFolder means no store is
// open: the path builders then return "", block reads and saves give kStoreBadParam, and options
// fall back to their defaults.
std::mutex gFolderLock;
std::string gFolder;
// Null means the built-in: writeAll then uses write(), and StoreAskLogin reads the terminal. Both
// are atomics because they are set and read without gFolderLock.
std::atomic<StoreWriteFn> gWriter{nullptr};
std::atomic<StoreReadPasswordFn> gPasswordReader{nullptr};

constexpr const char* kOptionsFile = "options.txt";
constexpr const char* kPasswordFile = "password.hash";

void logError(const char* format, intptr_t a, intptr_t b) {
  intptr_t words[10] = {a, b};
  FootDebugLogfChar(0x302, format, words);
}

// Hands out a copy, so callers build paths and do file work without holding the lock, and a
// StoreOpen meanwhile cannot change the string under them.
std::string folder() {
  std::lock_guard<std::mutex> hold(gFolderLock);
  return gFolder;
}

constexpr size_t kMaxText = 1 << 20;  // longest options or password file read

// Reads a whole regular file of at most kMaxText bytes: 0, kStoreNotFound or kStoreIOError.
int readText(const std::string& path, std::string* out) {
  out->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
  // then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file must stay distinct from an unreadable one: StoreAskLogin treats the first as no
  // option set and the second as locked.
  if (fd < 0) return errno == ENOENT ? kStoreNotFound : kStoreIOError;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxText) {
    close(fd);
    return kStoreIOError;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return kStoreIOError;
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again on what was really read.
    if (out->size() + size_t(n) > kMaxText) {
      close(fd);
      return kStoreIOError;
    }
    out->append(buf, size_t(n));
  }
  close(fd);
  return 0;
}

// One "KEY value" line: the first four characters, blanks, a decimal int.
bool parseOption(std::string_view line, uint32_t* key, int* value) {
  // The shortest line is six characters: a four-character key, one blank and one digit. This also
  // makes line[0] to line[4] valid below.
  if (line.size() < 6) return false;
  size_t i = 4;
  if (line[i] != ' ' && line[i] != '\t') return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const char* first = line.data() + i;
  const char* last = line.data() + line.size();
  while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
  int v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  // The number must fill the rest of the line and fit an int. "LAhd 48" gives 48; "LAhd 48x" stops
  // before last, and a value above INT_MAX sets ec, so both are refused. A minus sign is accepted,
  // a plus sign is not.
  if (ec != std::errc() || end != last || first == last) return false;
  *key = (uint32_t(uint8_t(line[0])) << 24) | (uint32_t(uint8_t(line[1])) << 16) |
         (uint32_t(uint8_t(line[2])) << 8) | uint32_t(uint8_t(line[3]));
  *value = v;
  return true;
}

// Opens a stored file: its size (>= 0) with *fd open, or a negative code.
int openStored(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return errno == ENOENT ? kStoreNotFound : kStoreIOError;
  struct stat st;
  // Sizes are returned as int, with negative values kept for error codes, so a file longer than
  // INT_MAX is refused rather than converted.
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    close(*fd);
    *fd = -1;
    return kStoreIOError;
  }
  return int(st.st_size);
}

int sizeStored(const std::string& path) {
  if (path.empty()) return kStoreBadParam;
  int fd;
  int n = openStored(path, &fd);
  if (n >= 0) close(fd);
  return n;
}

// Returns the number of bytes loaded, which is the whole file. A buffer larger than the file is
// fine and its tail stays untouched; a smaller one gets kStoreBadParam and nothing is read into
// it.
int loadStored(const std::string& path, void* buffer, int size) {
  if (path.empty() || size < 0 || (size > 0 && !buffer)) return kStoreBadParam;
  int fd;
  int n = openStored(path, &fd);
  if (n < 0) return n;
  if (n > size) {
    close(fd);
    return kStoreBadParam;
  }
  int got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buffer) + got, size_t(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += int(r);
  }
  close(fd);
  // A file that shrank after openStored measured it ends the loop early and counts as an I/O
  // error, though the buffer already holds the part read.
  return got == n ? n : kStoreIOError;
}

// A write may take only part of the data, so the loop goes on from where it stopped: if 4096 of
// 10000 bytes are taken, p moves on by 4096 and 5904 remain. With size 0 it succeeds without
// calling the writer.
bool writeAll(int fd, const void* data, size_t size) {
  StoreWriteFn w = gWriter.load();
  if (!w) w = [](int f, const void* d, size_t n) { return write(f, d, n); };
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = w(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}


// Reads one line from standard input with echo off when that is a terminal; piped input is read
// the same way. An empty line counts as an answer, while end of input before any character returns
// false.
bool readTerminalPassword(std::string* out) {
  std::fputs("Kestrum password: ", stderr);
  std::fflush(stderr);
  termios saved{};
  bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  out->clear();
  bool ended = false;  // a whole line was typed
  char c;
  for (;;) {
    // Reading byte by byte leaves whatever follows the newline unread for later readers of
    // standard input.
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    out->push_back(c);
  }
  // Every way out of the loop passes here, so the terminal gets its echo back after a read error
  // too.
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  return ended || !out->empty();
}

// The stored hash carries its own method and salt, so passing it as the setting makes crypt_r
// repeat the same computation; the password matches when the result equals stored. A result
// starting with '*' is crypt's failure mark.
bool passwordMatches(const std::string& password, const std::string& stored) {
  // crypt_data is tens of kilobytes, so it goes on the heap. h points into it, so it must outlive
  // the comparison.
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), stored.c_str(), data.get());
  if (!h || h[0] == '*' || std::strlen(h) != stored.size()) return false;
  unsigned diff = 0;
  // Goes through all the bytes instead of stopping at the first difference, so the time taken does
  // not show how much of the hash agreed.
  for (size_t i = 0; i < stored.size(); ++i) diff |= unsigned(uint8_t(h[i]) ^ uint8_t(stored[i]));
  return diff == 0;
}

}  // namespace

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old contents or the new, never a half-written file. On failure the old file stays as
// it was and errno holds the cause.
int StoreWriteFile(const std::string& dir, const std::string& name, const void* data, size_t size, mode_t mode) {
  if (StoreMakeFolder(dir) != 0) return kStoreIOError;
  std::string final = dir + "/" + name;
  std::string temp = final + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return kStoreIOError;
  // mkostemp creates the file with mode 0600, so only another mode needs fchmod. The fsync comes
  // before the rename; otherwise a crash could leave the final name on data that never reached the
  // disk.
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && writeAll(fd, data, size) && fsync(fd) == 0;
  // Kept at once, because close, unlink and the logging below may change errno before it is
  // reported.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), final.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    logError("Settings: cannot save a file (errno %d, %d bytes)", err, intptr_t(size));
    errno = err;
    return kStoreIOError;
  }
  // The new contents are in place; only their durability depends on this.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) logError("Settings: cannot sync a folder (errno %d)", errno, 0);
  if (dfd >= 0) close(dfd);
  return 0;
}

// Makes one level only, so the parent must exist. A folder already there is accepted and keeps its
// mode.
int StoreMakeFolder(const std::string& dir) {
  if (dir.empty()) return kStoreIOError;
  if (mkdir(dir.c_str(), 0700) == 0) return 0;
  struct stat st;
  if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return kStoreIOError;
}

// On refusal errno tells the cause: stat's own, ENOTDIR or EPERM. Mode 0755 passes; 0775 is
// refused for its group write bit.
int StoreCheckFolder(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return kStoreBadParam;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return kStoreBadParam;
  }
  // Others who could write here could replace the password or turn the login off.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    errno = EPERM;
    return kStoreBadParam;
  }
  return 0;
}

// The check comes before the lock and the assignment, so a refused folder leaves the earlier one
// in use. An empty dir skips the check and closes the store.
int StoreOpen(const std::string& dir) {
  if (!dir.empty() && StoreCheckFolder(dir) != 0) return kStoreBadParam;
  std::lock_guard<std::mutex> hold(gFolderLock);
  gFolder = dir;
  return 0;
}

std::string StoreFolder() { return folder(); }

std::string StoreBlockPath(int id) {
  std::string dir = folder();
  if (dir.empty()) return {};
  char name[32];
  std::snprintf(name, sizeof name, "/blocks/%d.bin", id);
  return dir + name;
}

std::string StoreOptionBlockPath(unsigned key) {
  std::string dir = folder();
  if (dir.empty()) return {};
  char name[32];
  // The key is written as eight hex digits because its characters might not suit a file name:
  // 0x4C6F6750 becomes /options/4C6F6750.bin.
  std::snprintf(name, sizeof name, "/options/%08X.bin", key);
  return dir + name;
}

namespace {
// The option of key into *value (0 when absent): 0, or the error reading options.txt.
// *value = the key's value in options.txt: 0 when found, else a negative code
// (kStoreNotFound also when the file has no such key).
int optionOf(unsigned key, int* value) {
  *value = 0;
  bool found = false;
  std::string dir = folder();
  std::string text;
  if (dir.empty()) return kStoreNotFound;
  if (int r = readText(dir + "/" + kOptionsFile, &text)) return r;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline gives npos: substr above has taken all of it, and the empty
    // rest ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    uint32_t k;
    int v;
    if (parseOption(line, &k, &v) && k == key) {
      *value = v;  // the last line wins
      found = true;
    }
  }
  return found ? 0 : kStoreNotFound;
}

// The host's answers for options options.txt does not set.
struct OptionDefault {
  uint32_t key;
  int value;
};
constexpr OptionDefault kOptionDefaults[] = {
    {"LAhd"_fc, 24},  // hours the scheduled runs are looked ahead
};
}  // namespace

int StoreGetOption(unsigned key) {
  int value = 0;
  // Only a found key counts, so "LAhd 0" yields 0 and not the default 24. A missing or unreadable
  // file falls through to the defaults, and a key without one gives 0.
  if (optionOf(key, &value) == 0) return value;
  for (const OptionDefault& d : kOptionDefaults)
    if (d.key == key) return d.value;
  return 0;
}

int StoreSizeOptionBlock(unsigned key) { return sizeStored(StoreOptionBlockPath(key)); }

int StoreGetOptionBlock(unsigned key, void* buffer, int size) {
  return loadStored(StoreOptionBlockPath(key), buffer, size);
}

intptr_t StoreGetOptRef(int) { return 0; }

int StoreSizeBlock(int id) { return sizeStored(StoreBlockPath(id)); }

int StoreLoadBlock(int id, void* buffer, int size) { return loadStored(StoreBlockPath(id), buffer, size); }

int StoreSaveBlock(int id, const void* buffer, int size) {
  std::string dir = folder();
  if (dir.empty() || size < 0 || (size > 0 && !buffer)) return kStoreBadParam;
  char name[24];
  // Folder and name must match what StoreBlockPath builds, or a saved block would not be found
  // again.
  std::snprintf(name, sizeof name, "%d.bin", id);
  return StoreWriteFile(dir + "/blocks", name, buffer, size_t(size));
}

// Returns 0 when no login is needed or the typed password matches. Mode 1 never prompts: it only
// reports that a login is needed. Mode 0 asks once.
int StoreAskLogin(int mode) {
  if (mode != 0 && mode != 1) return kStoreBadParam;
  int protect = 0;
  // Options that exist but cannot be read keep the program locked.
  if (optionOf("LogP"_fc, &protect) != kStoreIOError && protect == 0) return 0;
  if (mode == 1) return kErrLoginNeeded;
  std::string stored;
  if (readText(folder() + "/" + kPasswordFile, &stored) != 0) return kErrLoginNeeded;
  while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
  // With protection on, a missing or empty password file keeps the login closed, without
  // prompting.
  if (stored.empty()) return kErrLoginNeeded;
  StoreReadPasswordFn reader = gPasswordReader.load();
  std::string typed;
  bool got = reader ? reader(&typed) : readTerminalPassword(&typed);
  bool ok = got && passwordMatches(typed, stored);
  std::fill(typed.begin(), typed.end(), '\0');
  return ok ? 0 : kErrLoginNeeded;
}

int StoreSetPassword(const std::string& password) {
  std::string dir = folder();
  if (dir.empty()) return kStoreBadParam;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null random bytes the library draws the salt from the system itself, and count 0 picks
  // the default cost of the "$y$" method.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return kStoreIOError;
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), salt, data.get());
  if (!h || h[0] == '*') return kStoreIOError;
  // The newline makes the file one text line; StoreAskLogin strips it before comparing, since
  // passwordMatches requires equal lengths.
  std::string line = std::string(h) + "\n";
  return StoreWriteFile(dir, kPasswordFile, line.data(), line.size());
}

void StoreSetWriter(StoreWriteFn fn) { gWriter.store(fn); }

void StoreSetPasswordReader(StoreReadPasswordFn fn) { gPasswordReader.store(fn); }
