// The Mac volume state file collected from the simulated Mac client: the startup
// volume's boot blocks and the privileges of a shared volume's folders, with the
// names of their owners from the user database.
#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <filesystem>

#include "hfsdisk/macstate.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "hostio/folderloc.h"
#include "mover/blocks.h"
#include "mover/snapfile.h"
#include "windows/winfiles.h"

namespace {

// A storage set whose catalog keeps the blocks of one metadata element (7).
struct Catalog {
  // One block per key: a second write under the same key replaces the first, whatever its length.
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  bool hasMeta = false;
};
// The handlers are free functions with no instance data, so the catalog they share lives here. It
// outlasts a test, and a test that relies on it must reset it first.
Catalog& Cat() {
  static Catalog c;
  return c;
}
ModuleData* gStateCatalog = nullptr;
// Knows snapshot 12 alone. With make set it creates the element and answers 7; without it, 7 comes
// back once a make has happened and 0 before that. Snapshot 13 gets 0 either way, which the
// restore part of the test relies on.
intptr_t setMeta(ModuleData*, int32_t snapshot, intptr_t make) {
  if (snapshot != 12) return 0;
  if (make) Cat().hasMeta = true;
  return Cat().hasMeta ? 7 : 0;
}
intptr_t setCatalog(ModuleData*) { return ToWord(gStateCatalog); }
intptr_t catWrite(ModuleData*, int32_t meta, uint32_t key, const uint8_t* p, int32_t n) {
  if (meta != 7) return kErrBadArgument;
  Cat().blocks[key].assign(p, p + n);
  return 0;
}
// Answers the first n bytes of the block. A missing key and a block shorter than n give the same
// code, so the caller's buffer is never partly filled.
intptr_t catRead(ModuleData*, int32_t meta, uint32_t key, uint8_t* p, int32_t n) {
  const auto it = Cat().blocks.find(key);
  if (meta != 7 || it == Cat().blocks.end() || int32_t(it->second.size()) < n) return kAlmoNoKey;
  std::memcpy(p, it->second.data(), size_t(n));
  return 0;
}

class MacStateClientTest : public MacVolumesTest {
 protected:
  std::vector<int32_t> opened;
  MacTrees trees;
  // Closes the opened records while ctl is still there to be asked, hence before the base class's
  // teardown.
  void TearDown() override {
    for (int32_t rec : opened) ctl->send("PInC"_fc, rec);
    MacVolumesTest::TearDown();
  }
  // Opens the record named "HD" and remembers its number for TearDown. A missing tracker, a record
  // number of 0 or below, or a failed 'PInO' gives nullptr and leaves nothing to close.
  ModuleData* OpenHD() {
    ModuleData* t = Tracker();
    if (!t) return nullptr;
    t->send("Dspo"_fc);
    const int32_t hd = Records()["HD"];
    ModuleData* o = nullptr;
    if (hd <= 0 || ctl->send("PInO"_fc, hd, &o, -1) != 0) return nullptr;
    opened.push_back(hd);
    return o;
  }
};

// Gives files to other users, so it has to run with the right to chown, on a host whose user
// database knows users 1 and 2 and group 2.
TEST_F(MacStateClientTest, BootBlocksAndPrivilegesOfASharedStartupVolume) {
  const std::string a = Folder("HD/A"), sub = Folder("HD/A/Sub");
  ASSERT_EQ(chown(a.c_str(), 1, 2), 0);
  ASSERT_EQ(chmod(a.c_str(), 0750), 0);
  // Number 2 is now a user here and a group on both folders. The table must keep the two apart by
  // type, or one name would replace the other.
  ASSERT_EQ(chown(sub.c_str(), 2, 2), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0705), 0);
  Start({"--volume", "HD=" + dir + "/vols/HD,startup,shared", "--info", "HD:free=1048576,used=2048"});
  ModuleData* v = OpenHD();
  ASSERT_NE(v, nullptr);

  ModuleData* tree = trees.New(0x01D9'0000'0000'0000ULL, u"HD");
  const int32_t fa = AddFolder(tree, RootOf(tree), u"A", IdOf("HD", "A"));
  AddFolder(tree, fa, u"Sub", IdOf("HD", "A/Sub"));

  ModuleData* st = MacStateNew();
  ASSERT_NE(st, nullptr);
  const TFileLoc loc(TString::FromUtf8(dir + "/KstPriv.Dat"));
  ASSERT_EQ(st->send("SFiC"_fc, &loc), 0);
  int32_t boots = 0, privs = 0;
  EXPECT_EQ(st->send("MSBa"_fc, v, tree, &boots, &privs), 0);
  EXPECT_EQ(st->send("SFiS"_fc, 1), 0);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(privs, 1);
  TMemory* raw = nullptr;
  // Reads the value straight from the store while st is still alive. The buffer is handed over to
  // the caller, and it stays usable after st is disposed of.
  ASSERT_EQ(SnapFileDataOf(st)->store->send("TSRR"_fc, SnapFileDataOf(st)->root, kMacStateKey, &raw, 0), 0);
  std::unique_ptr<TMemory> value(raw);
  st->send("Dspo"_fc);

  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(value.get(), &layout), 0);
  ElementSpace es(value.get());
  const auto* boot = static_cast<const uint8_t*>(es.LmGet(layout.boot));
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot), 2), "LK");
  // The name is a counted string: its length is in byte 10 and its characters start at byte 11.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 11), boot[10]), "System");
  // Every owner and group met has its table entry and the user database's name.
  std::map<std::pair<uint32_t, uint32_t>, std::string> names;
  const auto* t = static_cast<const uint8_t*>(es.LmGet(layout.table));
  ASSERT_NE(t, nullptr);
  // Entry 0 is a sentinel, so the walk starts at 1. After the 4-byte count the entries are 20
  // bytes each, which puts entry 1 at byte 24.
  for (uint32_t i = 1; i <= layout.entries; ++i) {
    const uint8_t* e = t + 4 + 20 * i;
    const auto n = int32_t(GetLE32(e + 8));
    // A group's name element is stored negated: -5 means element 5. The sign has to go before the
    // lookup.
    const auto* name = static_cast<const uint8_t*>(es.LmGet(n < 0 ? -n : n));
    std::string s;
    // The length at byte 24 counts 16-bit units, which start at byte 26. Narrowing each to a char
    // holds for ASCII names.
    for (uint32_t k = 0; k < GetLE16(name + 24); ++k) s.push_back(char(GetLE16(name + 26 + 2 * k)));
    names[{GetLE32(e), GetLE32(e + 4)}] = s;
  }
  EXPECT_EQ(names[std::make_pair(1u, 0u)], getpwuid(1)->pw_name);
  EXPECT_EQ(names[std::make_pair(2u, 0u)], getpwuid(2)->pw_name);
  EXPECT_EQ(names[std::make_pair(2u, 1u)], getgrgid(2)->gr_name);
}

}  // namespace

namespace {

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> table) {
  ClassData* c = Subclass(Root());
  for (const auto& [sel, h] : table) ModDefine(c, sel, h);
  return c;
}

// 'VBSF' and 'VRSt' of the remote volume, the state folder on drive T:.
TEST_F(MacStateClientTest, TheVolumeBuildsItsStateFileAndRecordsItForTheSnapshot) {
  Cat() = Catalog{};
  static ClassData* setC = Cls({{"KTGM"_fc, Hnd<setMeta>}, {"RGTy"_fc, Hnd<setCatalog>}});
  static ClassData* catC = Cls({{"TSBW"_fc, Hnd<catWrite>}, {"TSBR"_fc, Hnd<catRead>}});
  ModuleData* set = NewOf(setC);
  gStateCatalog = NewOf(catC);
  Folder("HD/A");
  mkdir((dir + "/state").c_str(), 0700);
  mkdir((dir + "/empty").c_str(), 0700);
  WinDrivesClear();
  WinDrive t;
  t.root = u"T:";
  // T: stands for the test's folder, so T:\state and the host path dir/state are the same place
  // and the file can be looked for from both sides.
  t.folder = dir;
  ASSERT_TRUE(WinMapDrive(t));
  const hostio::TPCString statePath(u"T:\\state"), emptyPath(u"T:\\empty");
  hostio::TPCFolderLoc state, empty;
  ASSERT_EQ(state.SetPath(&statePath), 0);
  ASSERT_EQ(empty.SetPath(&emptyPath), 0);
  Start({"--volume", "HD=" + dir + "/vols/HD,startup,shared", "--info", "HD:free=1048576,used=2048"});
  ModuleData* v = OpenHD();
  ASSERT_NE(v, nullptr);
  ModuleData* tree = trees.New(0x01D9'0000'0000'0000ULL, u"HD");
  AddFolder(tree, RootOf(tree), u"A", IdOf("HD", "A"));
  const std::string file = dir + "/state/KstPriv.Dat";

  // A failed build leaves no file and records nothing saved.
  EXPECT_EQ(v->send("VBSF"_fc, set, 12, nullptr, &state, 1, nullptr), kErrBadArgument);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(v->send("VBSF"_fc, set, 12, nullptr, &state, 1, tree), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  const std::vector<uint8_t> want = {0x2E, 0x53, 0x54, 0x4D, 0x00, 0x01, 0x00, 0x01,  // 'MTS.', 256, 256
                                     1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};            // boots, privileges, startup
  // operator[] yields an empty block when nothing was written under this key, which the size check
  // then catches.
  std::vector<uint8_t> rec = Cat().blocks["MTIn"_fc];
  ASSERT_EQ(rec.size(), 56u);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 20), want);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 20, rec.end()), std::vector<uint8_t>(36, 0));

  // A restore from a folder without the file: lost only when the snapshot saved a state.
  StateData block;
  block.sourceTree = tree;
  block.destinationTree = tree;
  // Snapshot 12 has a record of a saved state from the build above, so the missing file is an
  // error. Snapshot 13 has no such element, and the last call has no storage set to ask; both pass
  // as nothing lost.
  EXPECT_EQ(v->send("VRSt"_fc, set, 12, nullptr, &empty, 3, &block), -1101);
  EXPECT_EQ(v->send("VRSt"_fc, set, 13, nullptr, &empty, 3, &block), 0);
  EXPECT_EQ(v->send("VRSt"_fc, nullptr, 0, nullptr, &empty, 3, &block), 0);

  set->send("Dspo"_fc);
  gStateCatalog->send("Dspo"_fc);
  gStateCatalog = nullptr;
  WinDrivesClear();
}

}  // namespace
