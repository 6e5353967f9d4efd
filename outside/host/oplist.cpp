// The list operation (oplist.h).
#include "oplist.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "spine/dork.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"
#include "vaults/arcrec.h"

namespace {

constexpr intptr_t kLister = "OpLs"_fc;  // the list's tag as a borrower of snapshot trees
constexpr int kOpenQuietly = -1;         // 'PInO' mode: the open asks nothing

std::string twoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

using Snapshot = OperationSnapshot;

// The set's snapshots with their sessions: a snapshot's date is that of the session
// that made it. 0, or the first code met reading them.
intptr_t listSnapshots(ModuleData* set, std::vector<Snapshot>* out) {
  for (intptr_t i = 0, n = set->send("KTCt"_fc); i < n; ++i) {
    const auto ref = int32_t(set->send("KTEn"_fc, int32_t(i)));
    ArcState state;
    if (const intptr_t r = set->send("KTIn"_fc, ref, &state)) return r;
    out->push_back({ref, state.snapshotDate, state.volumeUIName.Length() ? state.volumeUIName : state.volumeName});
  }
  return 0;
}

// The snapshot's lines appended to the open file, under its title line: 0 or a code.
intptr_t exportSnapshot(ModuleData* set, const Snapshot& s, ModuleData* file, uint64_t* files) {
  ModuleData* tree = nullptr;
  if (const intptr_t r = set->send("KTRq"_fc, s.refnum, kLister, &tree, 0)) return r;
  if (!tree) return kErrNotFound;
  TString title = s.volume;
  title.Append(TString::FromUtf8(", session of " + OperationLocalTime(s.session)));
  const intptr_t r = tree->send("TExp"_fc, file, 0, &title, nullptr);
  if (r == 0) {
    const TreeNodes& t = *TreeNodeSpace(tree);
    t.Walk(0, [&](int32_t n) { *files += n > 0; });
  }
  set->send("KTRe"_fc, s.refnum, kLister);
  if (TreeDataOf(tree)->borrowers->empty()) tree->send("Dspo"_fc);
  return r;
}

// A list replaces only a regular file that holds no chunk file: never a storage set's
// data file, a catalog or the settings. Empty when path may be written, else why not.
std::string refusedOutput(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : "cannot write " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "cannot write " + path + ": not a regular file";
  static constexpr unsigned char kChunkMagic[8] = {0x4B, 0x63, 0x68, 0x66, 0x0D, 0x0A, 0x1A, 0x0A};
  unsigned char head[8] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n == ssize_t(sizeof head) && std::memcmp(head, kChunkMagic, sizeof head) == 0)
    return "cannot write " + path + ": it holds Kestrum's own data (a storage set, a catalog or settings), not a list";
  return "";
}

// Writes the snapshots into a new file beside path, then renames it into place: 0, or
// a code with *why (the file at path untouched, the one beside it gone).
intptr_t writeAside(ModuleData* set, const std::vector<const Snapshot*>& chosen, const std::string& path,
                    uint64_t* files, std::string* why) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return kErrWriteFault;
  }
  close(fd);
  ModuleData* file = FromWord<ModuleData*>(gDorkClass->send("New "_fc));
  if (!file) {
    unlink(temp.c_str());
    *why = "cannot write " + path + " (error " + std::to_string(kErrNoMemory) + ")";
    return kErrNoMemory;
  }
  file->send("Setu"_fc);
  const TFileLoc loc(TString::FromUtf8(temp));
  intptr_t r = file->send("FOpn"_fc, &loc, kFileReadWrite);
  for (size_t i = 0; r == 0 && i < chosen.size(); ++i) r = exportSnapshot(set, *chosen[i], file, files);
  if (r == 0) {
    TFile* f = FromWord<TFile*>(file->send("FGRf"_fc));
    r = f ? f->Flush() : kErrInvalidFile;
  }
  const intptr_t closed = file->send("FClo"_fc);
  if (r == 0) r = closed;
  file->send("Dspo"_fc);
  if (r == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return kErrWriteFault;
  }
  if (r != 0) {
    *why = "cannot write " + path + " (error " + std::to_string(r) + ")";
    unlink(temp.c_str());
    return r;
  }
  // The lines are in place; only their durability depends on the folder's sync.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

}  // namespace

std::string OperationTimeText(const OperationTime& t) {
  return std::to_string(t.year) + "-" + twoDigits(t.month) + "-" + twoDigits(t.day) + " " + twoDigits(t.hour) + ":" +
         twoDigits(t.minute) + ":" + twoDigits(t.second);
}

std::string OperationLocalTime(const TDate& when) {
  const TCalendar c = TCalendar::FromDate(when);
  return OperationTimeText({c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second()});
}

bool OperationSameSecond(const TDate& date, const OperationTime& t) {
  return OperationLocalTime(date) == OperationTimeText(t);
}

intptr_t OperationChooseSnapshots(ModuleData* set, const std::string& setName, const OperationPlan& plan,
                                  std::vector<OperationSnapshot>* chosen, std::string* why) {
  std::vector<Snapshot> all;
  chosen->clear();
  if (const intptr_t r = listSnapshots(set, &all)) {
    *why = "cannot read the snapshots of " + setName + " (error " + std::to_string(r) + ")";
    return r;
  }
  // The session: the latest one a snapshot records, or the one of the plan's time.
  TDate session;
  for (const Snapshot& s : all)
    if (plan.latest ? session < s.session : OperationSameSecond(s.session, plan.session)) session = s.session;
  for (const Snapshot& s : all)
    if (!session.IsDefault() && s.session == session) chosen->push_back(s);
  if (!chosen->empty()) return 0;
  *why = plan.latest ? "the storage set " + setName + " holds no snapshot"
                     : "the storage set " + setName + " holds no snapshot of the session of " +
                           OperationTimeText(plan.session);
  return kErrNotFound;
}

intptr_t OperationWriteList(ModuleData* provider, int32_t refnum, const OperationPlan& plan, OperationListed* done,
                            std::string* why) {
  ModuleData* set = nullptr;
  if (const intptr_t r = provider->send("PInO"_fc, refnum, &set, kOpenQuietly); r != 0 || !set) {
    *why = "cannot open the storage set " + plan.set + " (error " + std::to_string(r) + ")";
    return r ? r : kErrNotFound;
  }
  std::vector<Snapshot> all;
  intptr_t r = OperationChooseSnapshots(set, plan.set, plan, &all, why);
  std::vector<const Snapshot*> chosen;
  for (const Snapshot& s : all) chosen.push_back(&s);
  const TDate session = all.empty() ? TDate() : all[0].session;
  uint64_t files = 0;
  if (r == 0) {
    *why = refusedOutput(plan.output);
    if (!why->empty()) r = kErrBadArgument;
  }
  if (r == 0) r = writeAside(set, chosen, plan.output, &files, why);
  provider->send("PInC"_fc, refnum);
  if (r != 0) return r;
  *done = {int(chosen.size()), files, OperationLocalTime(session)};
  return 0;
}
