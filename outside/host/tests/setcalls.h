// The storage set of a file set's data file, opened with its own calls outside a run:
// tests read what the program wrote. The set is closed and its helpers freed however
// the caller ends. Below it, readers of a set's catalog built on it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "tree/treeclass.h"
#include "windows/winfiles.h"
#include "vaults/arcrec.h"
#include "vaults/tests/arc_fixture.h"

class SetCalls : public ArcTest {
 public:
  // dataFile false: path is the catalog file of a set whose members are media.
  explicit SetCalls(const std::string& path, bool dataFile = true) {
    SetUp();
    auto* file = ArcTest::Make(dataFile ? gArcFileClass : gVStoreClass);
    const TFileLoc at(TString::FromUtf8(path));
    EXPECT_EQ(dataFile ? file->send("FOpn"_fc, &at, kFileReadWrite, 1) : file->send("FOpn"_fc, &at, kFileReadWrite), 0);
    ArcMakeParms p;
    p.catalogFile = file;
    p.dataFileDocument = dataFile ? 1 : 0;
    p.name = TString::FromUtf8(std::filesystem::path(path).filename().string());
    opened = SetUpSet(&p);
  }
  ~SetCalls() override { TearDown(); }
  void TestBody() override {}
  intptr_t opened = -1;
};

// A node's path from the volume's root as Linux names it: "/a/b".
inline std::string NodeLinuxPath(const TreeNodes* t, int32_t node) {
  std::string p;
  for (int32_t at = node; at != 0 && at != t->Root(); at = t->Parent(at)) {
    std::string name;
    EXPECT_TRUE(WinNameToLinux(t->Name(at), &name));
    p = "/" + name + p;
  }
  return p;
}

struct Snapshot {
  int32_t refnum = 0;
  uint32_t flags = 0;
  TDate date, session;  // the snapshot's date, the session it names
};

// What a catalog holds: its sessions (the state sessions among them), snapshots and members.
struct Catalog {
  std::vector<TDate> sessions;
  std::vector<TDate> states;  // the state date of each session, default for none
  std::vector<std::set<std::string>> files;  // the files each session holds, as "/a/b"
  std::vector<Snapshot> snapshots;
  int32_t members = 0;
  std::vector<std::string> media;  // each member's medium name, by index
  uint64_t reach = 0;  // the member data address after the furthest file record of the sessions
  // The latest session holding a volume's files (not another's state).
  TDate LatestOfVolume() const {
    TDate latest;
    for (size_t i = 0; i < sessions.size(); ++i)
      if (std::find(states.begin(), states.end(), sessions[i]) == states.end() && sessions[i] > latest)
        latest = sessions[i];
    return latest;
  }
};

inline void ReadCatalog(const std::string& path, Catalog* out, bool dataFile = true) {
  SetCalls calls(path, dataFile);
  ASSERT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
    TDate date, state;
    ASSERT_EQ(set->send("RSEn"_fc, i, &date), 0);
    set->send("RSGS"_fc, &date, &state);
    out->sessions.push_back(date);
    out->states.push_back(state);
    std::set<std::string>& files = out->files.emplace_back();
    ModuleData* tree = nullptr;
    ASSERT_EQ(set->send("RSRq"_fc, &date, intptr_t(1), &tree, 1), 0);
    if (const TreeNodes* t = tree ? TreeOf(tree) : nullptr) {
      t->Walk(0, [&](int32_t f) {
        if (f <= 0) return;
        files.insert(NodeLinuxPath(t, f));
        out->reach = std::max(out->reach, t->Wide(f, treefmt::kPosition) + t->Wide(f, treefmt::kLength));
      });
    }
    set->send("RSRe"_fc, &date, intptr_t(1));
  }
  for (int32_t i = 0, n = int32_t(set->send("KTCt"_fc)); i < n; ++i) {
    Snapshot s;
    s.refnum = int32_t(set->send("KTEn"_fc, i));
    ArcState st;
    ASSERT_EQ(set->send("KTIn"_fc, s.refnum, &st), 0);
    s.flags = st.flags;
    s.date = st.snapshotDate;
    set->send("KTGD"_fc, s.refnum, &s.session);
    out->snapshots.push_back(s);
  }
  out->members = int32_t(set->send("RVCt"_fc, 1));
  for (int32_t i = 0; i < out->members; ++i) {
    ArcVol v;
    out->media.push_back(set->send("RVIn"_fc, i, &v) == 0 ? v.mediaName.ToUtf8() : std::string());
  }
}

// The paths ("/a/b", from the volume's root) of the files of every session of the
// file set at path whose records meet the file's bytes [from, to).
inline std::set<std::string> FilesAt(const std::string& path, uint64_t from, uint64_t to) {
  constexpr uint64_t kMemberData = 1536;  // a data file's member data: address 0
  std::set<std::string> out;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  const uint64_t start = from > kMemberData ? from - kMemberData : 0, end = to - kMemberData;
  // Every session, the hidden state sessions too.
  ModuleData* sessions = calls.Data()->sessCon;
  for (int32_t i = 0, n = int32_t(sessions->send("rscn"_fc, 1)); i < n; ++i) {
    TDate date;
    ModuleData* tree = nullptr;
    EXPECT_EQ(sessions->send("rsgt"_fc, i, &date, 0, 1), 0);
    EXPECT_EQ(set->send("RSRq"_fc, &date, intptr_t(1), &tree, 1), 0);
    const TreeNodes* t = tree ? TreeOf(tree) : nullptr;
    if (!t) continue;
    t->Walk(0, [&](int32_t f) {
      if (f < 0) return;
      const uint64_t pos = t->Wide(f, treefmt::kPosition), len = t->Wide(f, treefmt::kLength);
      if (!(pos < end && (len ? pos + len > start : pos >= start))) return;
      out.insert(NodeLinuxPath(t, f));
    });
    set->send("RSRe"_fc, &date, intptr_t(1));
  }
  return out;
}

// "YYYY-MM-DD HH:MM:SS" of a date in the program's zone (the test's, set by the fixture).
inline std::string LocalText(const TDate& date) {
  const TCalendar l = TCalendar::FromDate(date);
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", l.Year(), l.Month(), l.Day(), l.Hour(),
                l.Minute(), l.Second());
  return when;
}

// The end of the data of the data file at path: the catalog's chunks follow it.
inline uint64_t DataEnd(const std::string& path) {
  const TFileLoc loc(TString::FromUtf8(path));
  TFile f;
  ChunkManager cm;
  EXPECT_EQ(f.Open(&loc, kFileRead), 0);
  EXPECT_EQ(cm.CHOpenRef(&f), 0);
  return 1024 + uint64_t(cm.CHChunkSize("DATA"_fc, 1001));
}
