// The crash trials' trees.
#include "bench/crashtree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace bench {

namespace {

// Builds trees in memory as specs, then writes them to disk. A spec holds each file's size, seed
// and time but no bytes; WriteTree makes the folders, has WriteFile expand each seed into bytes
// through SplitMix, and sets the folders' times at the end. Nothing depends on a clock or on
// random input, so a spec gives the same bytes and set times wherever it is written.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Later versions are edits on top of version 1: v = 3 runs both blocks below, in order, so its
// edits may name files that version 2 added.
TreeSpec Version(int v) {
  TreeSpec t;
  t.version = v;
  t.folders = {"docs", "docs/old", "media", "work", "work/deep", "tmp"};
  auto put = [&](const std::string& path, uint64_t size, int version, int salt) {
    // The seed mixes the path's hash with the version in the bits from 48 up, so a file put again
    // under a later version gets other bytes even at the same size. Its time also moves: version 2
    // with salt 3 gives 1700000000 + 172800 + 111 = 1700172911.
    uint64_t h = 0xC0FFEEull;
    for (char c : path) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
    t.files[path] = {size, h ^ uint64_t(version) << 48, kFirstTime + version * 86400 + salt * 37};
  };
  // The path must already be in the tree, as at() throws otherwise.
  auto same = [&](const std::string& path, int version, int salt) { put(path, t.files.at(path).size, version, salt); };
  auto n = [](const char* stem, int i, const char* ext = "") { return stem + std::to_string(i) + ext; };
  for (int i = 0; i < 12; ++i) put(n("docs/note-", i, ".txt"), 200 + uint64_t(i) * 613, 1, i);
  for (int i = 0; i < 8; ++i) put(n("docs/old/letter-", i, ".txt"), 1000 + uint64_t(i) * 1500, 1, i);
  // part-0.dat has size 0, so the tree holds an empty file too.
  for (int i = 0; i < 10; ++i) put(n("work/part-", i, ".dat"), uint64_t(i) * 3000, 1, i);
  for (int i = 0; i < 6; ++i) put(n("work/deep/cell-", i), 64 + uint64_t(i) * 999, 1, i);
  for (int i = 0; i < 5; ++i) put(n("tmp/scratch-", i), 500 + uint64_t(i) * 4000, 1, i);
  put("media/photo.raw", 300 << 10, 1, 0);
  put("media/film.raw", 700 << 10, 1, 1);
  put("work/archive.bin", 1 << 20, 1, 2);
  if (v >= 2) {
    same("docs/note-3.txt", 2, 3);  // new contents, same length
    same("media/film.raw", 2, 1);
    same("work/part-4.dat", 2, 4);
    put("docs/note-5.txt", 9000, 2, 5);  // new length
    put("work/deep/cell-2", 100000, 2, 2);
    t.folders.insert("docs/new");
    for (int i = 0; i < 4; ++i) put(n("docs/new/added-", i, ".txt"), 2500 + uint64_t(i) * 700, 2, i);
    put("media/clip.raw", 200 << 10, 2, 9);
    for (const char* gone : {"docs/old/letter-1.txt", "work/part-7.dat", "docs/note-9.txt", "tmp/scratch-2"})
      t.files.erase(gone);
  }
  if (v >= 3) {
    same("media/photo.raw", 3, 0);
    same("docs/new/added-1.txt", 3, 1);
    same("work/deep/cell-4", 3, 4);
    put("work/archive.bin", (1 << 20) - 4096, 3, 2);
    put("docs/old/letter-4.txt", 7777, 3, 4);
    t.folders.insert("work/fresh");
    for (int i = 0; i < 4; ++i) put(n("work/fresh/new-", i, ".dat"), 100 + uint64_t(i) * 5000, 3, i);
    put("media/track.raw", 600 << 10, 3, 7);
    put("docs/note-20.txt", 3333, 3, 20);
    for (auto it = t.files.begin(); it != t.files.end();)
      it = it->first.starts_with("tmp/") ? t.files.erase(it) : std::next(it);
    // The folder goes together with its files: WriteTree makes only listed folders, and a file
    // left under tmp/ could not be opened.
    t.folders.erase("tmp");
    for (const char* gone : {"docs/note-0.txt", "work/part-2.dat", "docs/new/added-3.txt"}) t.files.erase(gone);
  }
  return t;
}

bool WriteFile(const std::string& path, const FileSpec& f, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return *why = "cannot make " + path + ": " + std::strerror(errno), false;
  const bool text = path.ends_with(".txt");
  uint64_t state = f.content;
  std::vector<uint64_t> buf(8192);
  for (uint64_t done = 0; done < f.size;) {
    for (uint64_t& w : buf) {
      w = SplitMix(&state);
      // Each byte becomes 0 to 15 plus 0x61, at most 0x70, so no carry reaches the next byte.
      if (text) w = (w & 0x0F0F0F0F0F0F0F0Full) + 0x6161616161616161ull;  // 'a' to 'p'
    }
    // The last piece is cut to what remains: 100000 bytes go out as 65536 and then 34464.
    const size_t n = size_t(std::min<uint64_t>(f.size - done, buf.size() * 8));
    if (write(fd, buf.data(), n) != ssize_t(n)) {
      *why = "cannot write " + path + ": " + std::strerror(errno);
      // The message is built first, since close may change errno.
      close(fd);
      return false;
    }
    done += n;
  }
  // Set after the last write, which would itself move the modification time.
  const timespec times[2] = {{f.mtime, 0}, {f.mtime, 123456700}};
  if (futimens(fd, times) != 0 || close(fd) != 0)
    return *why = "cannot finish " + path + ": " + std::strerror(errno), false;
  return true;
}

bool WriteTree(const std::string& folder, const TreeSpec& spec, std::string* why) {
  if (mkdir(folder.c_str(), 0755) != 0) return *why = "cannot make " + folder + ": " + std::strerror(errno), false;
  // The set's order puts a parent before its subfolders ("docs" before "docs/old"), so each mkdir
  // finds its parent.
  for (const std::string& d : spec.folders)
    if (mkdir((folder + "/" + d).c_str(), 0755) != 0)
      return *why = "cannot make " + folder + "/" + d + ": " + std::strerror(errno), false;
  for (const auto& [path, f] : spec.files)
    if (!WriteFile(folder + "/" + path, f, why)) return false;
  // Folders' times last, the deepest first (a later name in reverse order is never
  // inside an earlier one).
  int i = 0;
  for (auto it = spec.folders.rbegin(); it != spec.folders.rend(); ++it, ++i) {
    // Each folder gets its own second: in version 1 work/deep comes first with 1700087400, then
    // work with 1700087401.
    const int64_t when = kFirstTime + spec.version * 86400 + 1000 + i;
    const timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, (folder + "/" + *it).c_str(), times, 0) != 0)
      return *why = "cannot set the times of " + folder + "/" + *it + ": " + std::strerror(errno), false;
  }
  return true;
}

}  // namespace bench
