// The benchmarks' seeded tree: every choice comes from one seeded sequence
// (seedfill.h), so a seed means the same tree wherever it is built.
#include "bench/treegen.h"

#include "bench/seedfill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace bench {

namespace {

const char* const kNameParts[] = {"report",    "Übersicht", "café menu", "日本語",  "data files",
                                  "naïve",     "Привет",    "€ rates",   "notes",   "a b  c",
                                  "photos 2024", "ñandú",   "x"};
const char* const kExtensions[] = {".txt", ".bin", ".dat", "", ".tar.gz", " copy"};

enum Kind { kPlain, kSparse };

struct FileSpec {
  Kind kind = kPlain;
  uint64_t size = 0;
};

// Writes one file: plain files in full, sparse ones as a few extents
// over holes (the last one short of the end, so the file ends in a hole).
int MakeFile(const std::string& path, const FileSpec& f, bool text, Rng* rng,
             std::vector<char>* buf) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = 0;
  if (f.kind == kPlain) {
    for (uint64_t off = 0; err == 0 && off < f.size;) {
      size_t n = size_t(std::min<uint64_t>(buf->size(), f.size - off));
      FillBytes(rng, text ? Fill::kText : Fill::kRandom, off, buf->data(), n);
      err = WriteAll(fd, buf->data(), n, off_t(off));
      off += n;
    }
  } else {
    // 64 KiB extents; a small file's are a quarter of it, in whole 4 KiB pages.
    const uint64_t extent = std::min<uint64_t>(64 * 1024, f.size / 4 / 4096 * 4096);
    uint64_t slots = extent ? f.size / extent : 0;
    if (ftruncate(fd, off_t(f.size)) != 0) err = errno;
    for (int i = 0; err == 0 && i < 4 && slots > 1; ++i) {
      uint64_t off = rng->Below(slots - 1) * extent;
      FillBytes(rng, text ? Fill::kText : Fill::kRandom, off, buf->data(), size_t(extent));
      err = WriteAll(fd, buf->data(), size_t(extent), off_t(off));
    }
  }
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

// "../" once per folder between the root and a link in folder depth.
std::string Up(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "../";
  return s;
}

}  // namespace

int GenerateTree(const std::string& folder, const TreeSpec& spec, TreeFacts* facts,
                 std::string* what) {
  *facts = TreeFacts();
  auto fail = [&](int err, const std::string& step) {
    *what = step;
    return err;
  };
  if (spec.files < 16 || spec.bytes < spec.files * uint64_t(1024))
    return fail(EINVAL, "at least 16 files and 1 KiB a file");
  Rng rng{spec.seed};
  constexpr size_t kParts = sizeof kNameParts / sizeof *kNameParts;
  constexpr size_t kExts = sizeof kExtensions / sizeof *kExtensions;

  // Folders: each below an earlier one, so the tree grows a few levels deep.
  unsigned folderCount = std::max(2u, spec.files / 25);
  std::vector<std::string> folders{""};  // relative paths, "" the root
  std::vector<int> depth{0};
  if (mkdir(folder.c_str(), 0755) != 0) return fail(errno, "mkdir " + folder);
  for (unsigned i = 1; i < folderCount; ++i) {
    size_t parent = size_t(rng.Below(i));
    std::string rel = folders[parent] + (parent ? "/" : "") + kNameParts[rng.Below(kParts)] +
                      " " + std::to_string(i);
    if (mkdir((folder + "/" + rel).c_str(), 0755) != 0) return fail(errno, "mkdir " + rel);
    folders.push_back(rel);
    depth.push_back(depth[parent] + 1);
  }
  facts->folders = folderCount;

  // Sizes: three large files, four sparse ones, a few empty ones; the rest
  // share what is left in sizes spread evenly over sixteen powers of two.
  std::vector<FileSpec> files(spec.files);
  uint64_t left = spec.bytes;
  for (unsigned i = 0; i < 3; ++i) {
    files[i].size = spec.bytes >> (2 + i);
    left -= files[i].size;
  }
  for (unsigned i = 3; i < 7; ++i) {
    files[i] = {kSparse, spec.bytes / 64};
    left -= files[i].size;
  }
  unsigned empties = std::max(1u, spec.files / 50);
  unsigned first = 7 + empties;
  std::vector<uint64_t> weight(spec.files, 0);
  unsigned __int128 total = 0;
  for (unsigned i = first; i < spec.files; ++i) {
    unsigned k = 6 + unsigned(rng.Below(16));
    weight[i] = (uint64_t(1) << k) + (rng.Next() & ((uint64_t(1) << k) - 1));
    total += weight[i];
  }
  uint64_t given = 0;
  for (unsigned i = first; i < spec.files; ++i) {
    files[i].size = uint64_t(left * (unsigned __int128)weight[i] / total);
    given += files[i].size;
  }
  files[spec.files - 1].size += left - given;
  for (unsigned i = spec.files - 1; i > 0; --i)
    std::swap(files[i], files[size_t(rng.Below(i + 1))]);

  // The files, each in a folder chosen at random.
  std::vector<char> buf(1 << 20);
  std::vector<std::pair<std::string, size_t>> made;  // relative path, folder
  for (unsigned i = 0; i < spec.files; ++i) {
    size_t f = size_t(rng.Below(folderCount));
    std::string rel = folders[f] + (f ? "/" : "") + kNameParts[rng.Below(kParts)] + "-" +
                      std::to_string(i) + kExtensions[rng.Below(kExts)];
    if (int err = MakeFile(folder + "/" + rel, files[i], i % 2 == 0, &rng, &buf))
      return fail(err, "write " + rel);
    made.emplace_back(rel, f);
    facts->files++;
    facts->bytes += files[i].size;
    facts->largest = std::max(facts->largest, files[i].size);
    if (files[i].size == 0) facts->empty++;
    if (files[i].kind == kSparse) facts->sparse++;
  }

  // Second names for one file in 400, in other folders.
  for (unsigned i = 0; i < std::max(1u, spec.files / 400); ++i) {
    const auto& target = made[size_t(rng.Below(made.size()))];
    size_t f = size_t(rng.Below(folderCount));
    std::string rel = folders[f] + (f ? "/" : "") + "link " + std::to_string(i);
    if (link((folder + "/" + target.first).c_str(), (folder + "/" + rel).c_str()) != 0)
      return fail(errno, "link " + rel);
    facts->hardLinks++;
  }

  // Relative symbolic links to files and folders, one in 200; the first leads nowhere.
  for (unsigned i = 0; i < std::max(2u, spec.files / 200); ++i) {
    size_t f = size_t(rng.Below(folderCount));
    std::string rel = folders[f] + (f ? "/" : "") + "to " + std::to_string(i);
    std::string target = i == 0       ? "missing target"
                         : i % 3 == 0 ? folders[size_t(rng.Below(folderCount))]
                                      : made[size_t(rng.Below(made.size()))].first;
    if (i && target.empty()) target = ".";
    else if (i) target = Up(depth[f]) + target;
    if (symlink(target.c_str(), (folder + "/" + rel).c_str()) != 0)
      return fail(errno, "symlink " + rel);
    facts->symlinks++;
  }
  return 0;
}

bool TakeTreeBenchOption(const std::string& k, const std::string& v, TreeBenchOptions* o) {
  if (k == "--mib") o->spec.bytes = std::strtoull(v.c_str(), nullptr, 10) << 20;
  else if (k == "--files") o->spec.files = unsigned(std::strtoul(v.c_str(), nullptr, 10));
  else if (k == "--seed") o->spec.seed = std::strtoull(v.c_str(), nullptr, 10);
  else if (k == "--rounds") o->rounds = std::max(1, std::atoi(v.c_str()));
  else if (k == "--work") o->work = v;
  else if (k == "--tree") o->tree = v;
  else return false;
  return true;
}

}  // namespace bench
