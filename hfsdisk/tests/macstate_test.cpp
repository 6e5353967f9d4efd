// The Mac volume state file "KstPriv.Dat": what a backup collects from a stand-in
// volume, element by element against hand-built bytes; what a restore writes back
// (privileges and boot blocks with folder numbers mapped); and damaged values,
// named and seeded, refused with a report and never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "hfsdisk/macstate.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "mover/snapfile.h"
#include "texts.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// What the stand-in volumes answer and were asked.
struct Access {
  uint32_t owner, group, rights;
};
// One place for the handlers' answers and logs. The handlers get no test object, so this is how a
// test steers them and sees what they were asked.
struct World {
  HfsDiskInfo info;                      // 'VGIn'
  int bootRead = 0;                      // 'VRWB' read's answer
  MacBootInfo boot{};                    // what a read gives
  std::vector<MacBootInfo> written;      // 'VRWB' writes
  std::map<std::u16string, Access> access;  // 'VGAc' by folder name
  std::map<uint32_t, std::u16string> users, groups;  // 'VMID' by id
  std::vector<VMacAccessInfo> asked, set;            // 'VGAc', 'VSAc'
  std::vector<intptr_t> dumps;           // 'VDmp' modes, with 100 + mode for an end
  // Has to be set by 'VAcc' before 'VGAc' or 'VMID' arrives, because both send their answer to it.
  ModuleData* receiver = nullptr;
  std::vector<std::string> errors;       // the execution's 'EnEf': text
  std::vector<intptr_t> stops;           // 'ExSt'
};
World& W() {
  static World w;
  return w;
}

intptr_t volInfo(ModuleData*, HfsDiskInfo* out) {
  if (out) *out = W().info;
  return 0;
}
intptr_t volDir(ModuleData*, uint32_t, uint32_t, VMacDirInfo* out) {
  out->parentId = 1;
  return 0;
}
// On a failing read the code goes back and b is left alone. A write is logged as a copy, so a
// later change to the caller's block does not alter the log.
intptr_t volBoot(ModuleData*, intptr_t read, MacBootInfo* b) {
  if (!read) {
    W().written.push_back(*b);
    return 0;
  }
  if (W().bootRead == 0) *b = W().boot;
  return W().bootRead;
}
intptr_t volAcc(ModuleData*, ModuleData* receiver, intptr_t) {
  W().receiver = receiver;
  return 0;
}
// Logs the question, then answers by message to the receiver within the same call. A folder is
// found by its name alone; an unknown one gets -43 as its result, while the call itself still
// answers what the receiver returns.
intptr_t volGetAcc(ModuleData*, const VMacAccessInfo* a) {
  W().asked.push_back(*a);
  VMacAccessInfo got = *a;
  const auto it = W().access.find(std::u16string(a->name.GetBuffer()));
  if (it == W().access.end()) {
    got.result = -43;
  } else {
    got.owner = it->second.owner;
    got.group = it->second.group;
    got.rights = it->second.rights;
  }
  return W().receiver->send("VGtA"_fc, &got);
}
// An id without an entry is answered too, its name unchanged, so the receiver hears back for each
// id it asks about.
intptr_t volMapId(ModuleData*, const VMacPrivInfo* p) {
  VMacPrivInfo got = *p;
  const auto& names = p->kind == 2 ? W().groups : W().users;
  const auto it = names.find(p->id);
  if (it != names.end()) got.name = TString(it->second.c_str());
  return W().receiver->send("VGtP"_fc, &got);
}
// Logs the request and reports success by its return value alone; no 'VGtA' follows.
intptr_t volSetAcc(ModuleData*, const VMacAccessInfo* a) {
  W().set.push_back(*a);
  return 0;
}
// Beginning and end share one log: a call with a sink logs its mode, a call without one logs 100
// more.
intptr_t volDump(ModuleData*, ModuleData* sink, intptr_t mode) {
  W().dumps.push_back(sink ? mode : 100 + mode);
  return 0;
}
intptr_t volNone(ModuleData*) { return 0; }
intptr_t exError(ModuleData*, intptr_t, const TString* text, intptr_t) {
  W().errors.push_back(text ? text->ToUtf8() : "");
  return 0;
}
intptr_t exStop(ModuleData*, intptr_t code) {
  W().stops.push_back(code);
  return 0;
}

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> table) {
  ClassData* c = Subclass(Root());
  for (const auto& [sel, h] : table) ModDefine(c, sel, h);
  return c;
}

Bytes LE(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}
// The hand-built form of a name element, compared byte for byte with the build's. The id and type
// fill 8 bytes, zeros run to byte 24, then come the length in characters, the 16-bit characters
// and a closing zero.
Bytes Name(uint32_t id, uint32_t type, const std::string& s) {
  Bytes b = LE({id, type});
  b.resize(24, 0);
  b.push_back(uint8_t(s.size()));
  b.push_back(0);
  for (char c : s) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
Bytes Element(TMemory* m, int32_t n) {
  uint32_t size = 0;
  const auto* p = static_cast<const uint8_t*>(ElementSpace(m).LmGet(n, &size));
  return p ? Bytes(p, p + size) : Bytes{};
}

class MacStateTest : public KernelTest {
 protected:
  MacTrees trees;
  ModuleData* src = nullptr;  // the snapshot tree
  int32_t root = 0, a = 0, b = 0, c = 0;
  ModuleData* vol = nullptr;
  ModuleData* exec = nullptr;
  std::string dir;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    // Must come before the answers are set below, or it would wipe them.
    W() = World{};
    static ClassData* volC = Cls({{"VGIn"_fc, Hnd<volInfo>},
                                  {"VDGI"_fc, Hnd<volDir>},
                                  {"VRWB"_fc, Hnd<volBoot>},
                                  {"VAcc"_fc, Hnd<volAcc>},
                                  {"VGAc"_fc, Hnd<volGetAcc>},
                                  {"VMID"_fc, Hnd<volMapId>},
                                  {"Vofh"_fc, Hnd<volNone>},
                                  {"VSAc"_fc, Hnd<volSetAcc>},
                                  {"VDmp"_fc, Hnd<volDump>}});
    static ClassData* exC = Cls({{"EnEf"_fc, Hnd<exError>}, {"ExSt"_fc, Hnd<exStop>}});
    vol = NewOf(volC);
    exec = NewOf(exC);
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    std::string tmpl = (fs::temp_directory_path() / "kst_mst_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;

    src = trees.New();
    root = RootOf(src);
    a = AddFolder(src, root, u"A", 16);
    b = AddFolder(src, root, u"B", 17);
    c = AddFolder(src, root, u"C", 18);
    // The restore looks for this file before it names A as the startup folder, so without it the
    // first boot folder number would be lost.
    AddFile(src, a, u"System");
    MacTopFolder(W().info) = 2;
    W().info.w56 = 1;
    W().boot.boot[0] = 'L';
    W().boot.boot[1] = 'K';
    W().boot.boot[10] = 6;
    std::memcpy(W().boot.boot + 11, "System", 6);
    W().boot.finderInfo[0] = 16;
    W().boot.finderInfo[1] = 17;
    // A number that belongs to no folder in the tree: the backup stores it as it is, and the
    // restore has to decide what to put in its place.
    W().boot.finderInfo[2] = 99;
    W().boot.more[0] = 0xAABBCCDD;
    // Two folders with the same owner and group and one with another owner: five ids in all once
    // the top's user 0 and group 0 are counted, hence five table entries.
    W().access = {{u"Mac HD", {0, 0, 0x07070707}},
                  {u"A", {5, 20, 0x307}},
                  {u"B", {5, 20, 0x7}},
                  {u"C", {6, 20, 0x70007}}};
    W().users = {{5, u"ann"}, {6, u"bob"}, {0, u""}};
    W().groups = {{20, u"staff"}, {0, u"wheel"}};
  }
  void TearDown() override {
    // The objects go first, then the registration that points at exec, then the files; the kernel
    // is taken down last because the other steps still use it.
    for (ModuleData* o : {vol, exec}) o->send("Dspo"_fc);
    Undefine("TRot"_fc, "DExc"_fc);
    fs::remove_all(dir);
    KernelTest::TearDown();
  }
  TFileLoc Loc() const { return TFileLoc(TString::FromUtf8(dir + "/KstPriv.Dat")); }

  // Builds the file as the volume does; the answer of 'MSBa'.
  intptr_t Build(int32_t* boots, int32_t* privs) {
    ModuleData* st = MacStateNew();
    EXPECT_NE(st, nullptr);
    const TFileLoc loc = Loc();
    EXPECT_EQ(st->send("SFiC"_fc, &loc), 0);
    intptr_t r = st->send("MSBa"_fc, vol, src, boots, privs);
    // Writes the file out only after a full collection, so the code of a failed 'MSBa' reaches the
    // test unchanged.
    if (r == 0) r = st->send("SFiS"_fc, 1);
    st->send("Dspo"_fc);
    return r;
  }
  // The stored value of the file.
  std::unique_ptr<TMemory> Value() {
    ModuleData* st = MacStateNew();
    const TFileLoc loc = Loc();
    EXPECT_EQ(st->send("SFiO"_fc, &loc), 0);
    TMemory* raw = nullptr;
    EXPECT_EQ(SnapFileDataOf(st)->store->send("TSRR"_fc, SnapFileDataOf(st)->root, kMacStateKey, &raw, 0), 0);
    st->send("Dspo"_fc);
    return std::unique_ptr<TMemory>(raw);
  }
};

// ---- Backup ----

TEST_F(MacStateTest, TheBackupsElementsAreByteExact) {
  int32_t boots = 0, privs = 0;
  ASSERT_EQ(Build(&boots, &privs), 0);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(privs, 1);
  // Each folder asked once, by its parent's folder number (the top's parent for the top).
  ASSERT_EQ(W().asked.size(), 4u);
  // The four are the top, A, B and C. The top is asked under parent 1, which 'VDGI' gives, and the
  // others under 2, the top's own number.
  for (const VMacAccessInfo& q : W().asked)
    EXPECT_EQ(q.parentId, q.name == TString(u"Mac HD") ? 1u : 2u) << q.name.ToUtf8();
  auto v = Value();
  ASSERT_TRUE(v);
  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(v.get(), &layout), 0);
  // 1 header, 2 boot blocks; the top's entries 3 table, 4 and 5 names, 6 access;
  // A's 7, 8 names, 9 access; B's 10 access; C's 11 name, 12 access; 13 key list.
  Bytes header = {0x2E, 0x74, 0x73, 0x6D, 0x00, 0x01, 0x00, 0x01};
  // Three element numbers follow the 8-byte tag and version: key list 13 at byte 8, table 3 at
  // byte 12 and boot blocks 2 at byte 16.
  const Bytes numbers = LE({13, 3, 2});
  header.insert(header.end(), numbers.begin(), numbers.end());
  header.resize(56, 0);
  EXPECT_EQ(Element(v.get(), 1), header);

  // Element 2 is the 1024 boot bytes followed by 16 words, eight of folder numbers and eight more,
  // 1088 bytes in all. The unknown 99 is kept as it was read.
  Bytes boot(W().boot.boot, W().boot.boot + 1024);
  const Bytes folders = LE({16, 17, 99, 0, 0, 0, 0, 0, 0xAABBCCDD, 0, 0, 0, 0, 0, 0, 0});
  boot.insert(boot.end(), folders.begin(), folders.end());
  EXPECT_EQ(Element(v.get(), 2), boot);

  Bytes table = LE({5, 0, 0, 0, 0, 0,                        // count, the sentinel
                    0, 0, 4, 0, 0, 0, 1, uint32_t(-5), 0, 0,   // any user; group 0
                    5, 0, 7, 0, 0, 20, 1, uint32_t(-8), 0, 0,  // ann; staff
                    6, 0, 11, 0, 0});                          // bob
  // Entries are five words: id, type (0 user, 1 group), name element and two zeros. The element
  // has room for ten of them with the sentinel, 4 + 10 * 20 = 204 bytes, and the unused ones are
  // zero.
  table.resize(204, 0);
  EXPECT_EQ(Element(v.get(), 3), table);
  EXPECT_EQ(Element(v.get(), 4), Name(0, 0, "Any user"));  // the client gave no name
  EXPECT_EQ(Element(v.get(), 5), Name(0, 1, "wheel"));
  EXPECT_EQ(Element(v.get(), 7), Name(5, 0, "ann"));
  EXPECT_EQ(Element(v.get(), 8), Name(20, 1, "staff"));
  EXPECT_EQ(Element(v.get(), 11), Name(6, 0, "bob"));
  // An access element holds the numbers of the name elements, not the ids: the owner's as it is,
  // the group's negated. A's owner 5 is therefore 7 and its group 20 is -8.
  auto access = [](uint32_t owner, int32_t group, uint32_t rights) {
    Bytes e = LE({owner, uint32_t(group), rights});
    e.resize(32, 0);
    return e;
  };
  EXPECT_EQ(Element(v.get(), 6), access(4, -5, 0x07070707));
  EXPECT_EQ(Element(v.get(), 9), access(7, -8, 0x307));
  // B has the same owner and group as A, so it points at the same two names and adds no name
  // element of its own.
  EXPECT_EQ(Element(v.get(), 10), access(7, -8, 0x7));
  EXPECT_EQ(Element(v.get(), 12), access(11, -8, 0x70007));
  // Pairs by node key as an unsigned word.
  std::map<uint32_t, uint32_t> pairs = {{uint32_t(root), 6}, {uint32_t(a), 9}, {uint32_t(b), 10}, {uint32_t(c), 12}};
  Bytes keys;
  // A pair is two words, the node key and the folder's access element, so the four folders take 32
  // bytes.
  for (const auto& [k, n] : pairs) {
    const Bytes p = LE({k, n});
    keys.insert(keys.end(), p.begin(), p.end());
  }
  EXPECT_EQ(Element(v.get(), 13), keys);
  EXPECT_TRUE(W().errors.empty());
}

TEST_F(MacStateTest, AFolderVolumeWithoutPrivilegesKeepsAHeaderAndAnEmptyKeyList) {
  // This answer to the read means there are no boot blocks to keep. It is not a failure, unlike
  // the -36 of the next test.
  W().bootRead = kMacBootFolderRead;
  // With 0 here the build asks for no privileges at all, which the empty asked log confirms.
  W().info.w56 = 0;
  int32_t boots = 0, privs = 0;
  ASSERT_EQ(Build(&boots, &privs), 0);
  EXPECT_EQ(boots, 0);
  EXPECT_EQ(privs, 0);
  EXPECT_TRUE(W().asked.empty());
  auto v = Value();
  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(v.get(), &layout), 0);
  // 0 stands for an element that is not there. The key list is still required, and since element 1
  // is the header its number must be above 1.
  EXPECT_EQ(layout.boot, 0);
  EXPECT_EQ(layout.table, 0);
  ASSERT_GT(layout.keyList, 1);
  EXPECT_TRUE(Element(v.get(), layout.keyList).empty());
}

TEST_F(MacStateTest, ABootBlockReadFailureFailsTheBuildWithAReport) {
  W().bootRead = -36;
  int32_t boots = 0, privs = 0;
  // The client's code comes back as it is and also reaches the execution as the stop code, next to
  // a single error text.
  EXPECT_EQ(Build(&boots, &privs), -36);
  ASSERT_EQ(W().errors.size(), 1u);
  EXPECT_NE(W().errors[0].find("collected"), std::string::npos);
  EXPECT_EQ(W().stops, std::vector<intptr_t>{-36});
}

TEST_F(MacStateTest, DefaultNamesOfIds) {
  // The arguments are the id and its type. Id 0 is named by type, and type 1 has no name for it;
  // another id, such as 501, becomes its decimal digits.
  EXPECT_EQ(MacStateDefaultName(0, 0).ToUtf8(), "Any user");
  EXPECT_EQ(MacStateDefaultName(0, 3).ToUtf8(), "root");
  EXPECT_EQ(MacStateDefaultName(0, 4).ToUtf8(), "root");
  EXPECT_EQ(MacStateDefaultName(0, 1).ToUtf8(), "");
  EXPECT_EQ(MacStateDefaultName(501, 1).ToUtf8(), "501");
}

// ---- Restore ----

class MacStateRestoreTest : public MacStateTest {
 protected:
  ModuleData* dst = nullptr;
  int32_t droot = 0, da = 0, db = 0, dc = 0;
  TDict dict;
  void SetUp() override {
    MacStateTest::SetUp();
    int32_t boots = 0, privs = 0;
    // The file is made while the volume still has its first answers, so a test may change W()
    // afterwards without changing what was saved.
    ASSERT_EQ(Build(&boots, &privs), 0);
    dst = trees.New();
    droot = RootOf(dst);
    // 16, 17 and 18 become 116, 117 and 118 here, so a folder number copied without mapping cannot
    // pass for a right one.
    da = AddFolder(dst, droot, u"A", 116);
    db = AddFolder(dst, droot, u"B", 117);
    dc = AddFolder(dst, droot, u"C#2", 118);  // a name the restore had to change
    // Ties the snapshot's nodes to their restored ones by key, so C is found although its name is
    // now "C#2".
    for (auto [s, d] : {std::pair{root, droot}, {a, da}, {b, db}, {c, dc}}) dict.Define(s, d);
    W().asked.clear();
  }
  MacStateRestore Record(int32_t bootBlocks = 1) {
    MacStateRestore q;
    q.destination = vol;
    q.sourceTree = src;
    q.destinationTree = dst;
    q.dictionary = &dict;
    q.bootBlocks = bootBlocks;
    return q;
  }
  intptr_t Restore(const MacStateRestore& q) {
    ModuleData* st = MacStateNew();
    const TFileLoc loc = Loc();
    EXPECT_EQ(st->send("SFiO"_fc, &loc), 0);
    const intptr_t r = st->send("MSRe"_fc, &q);
    st->send("Dspo"_fc);
    return r;
  }
};

TEST_F(MacStateRestoreTest, PrivilegesGoBackOntoTheMappedFoldersThroughADump) {
  ASSERT_EQ(Restore(Record(0)), 0);
  // A dump opened with a sink and mode 0, then ended without a sink and with mode 1.
  EXPECT_EQ(W().dumps, (std::vector<intptr_t>{0, 101}));
  std::map<std::string, VMacAccessInfo> set;
  // Keyed by name, since the order in which folders are restored is not part of the test.
  for (const VMacAccessInfo& s : W().set) set[s.name.ToUtf8()] = s;
  ASSERT_EQ(set.size(), 3u);  // not the top: it has no parent to be found in
  const struct {
    const char* name;
    uint32_t owner, group, rights;
  } want[] = {{"A", 5, 20, 0x307}, {"B", 5, 20, 0x7}, {"C#2", 6, 20, 0x70007}};
  // The stored element numbers have been turned back into ids: A's 7 and -8 arrive as 5 and 20.
  // The name and the parent number are those of the destination.
  for (const auto& w : want) {
    const VMacAccessInfo& s = set[w.name];
    EXPECT_EQ(s.owner, w.owner) << w.name;
    EXPECT_EQ(s.group, w.group) << w.name;
    EXPECT_EQ(s.rights, w.rights) << w.name;
    EXPECT_EQ(s.parentId, 2u) << w.name;
  }
  EXPECT_TRUE(W().written.empty());
  EXPECT_TRUE(W().errors.empty());
}

TEST_F(MacStateRestoreTest, BootBlocksGoBackWithTheirFolderNumbersMapped) {
  const struct {
    const char* what;
    // Whether the volume's present boot blocks begin with "LK". Only then are its own folder
    // numbers used to fill gaps.
    bool currentSigned;
    // The volume's top folder number: 2 for a real volume, and 7 makes it a folder volume, which
    // gets no boot blocks.
    uint32_t top;
    int32_t asked;
    std::vector<uint32_t> want;  // empty: nothing written
  } cases[] = {
      {"current volume signed", true, 2, 1, {116, 117, 33}},
      {"current volume blank", false, 2, 1, {116, 117, 0}},
      {"a folder volume", true, 7, 1, {}},
      {"not asked", true, 2, 0, {}},
  };
  // The file holds 16, 17 and 99. The first two map to 116 and 117; 99 has no folder, so the
  // volume's own third number, 33, takes its place if the volume is signed, and 0 if not.
  for (const auto& k : cases) {
    W().written.clear();
    MacTopFolder(W().info) = k.top;
    // Starts from blank blocks, as the signature set for an earlier case would otherwise still be
    // there.
    W().boot = MacBootInfo{};
    if (k.currentSigned) {
      W().boot.boot[0] = 'L';
      W().boot.boot[1] = 'K';
    }
    W().boot.finderInfo[2] = 33;
    ASSERT_EQ(Restore(Record(k.asked)), 0) << k.what;
    if (k.want.empty()) {
      EXPECT_TRUE(W().written.empty()) << k.what;
      continue;
    }
    ASSERT_EQ(W().written.size(), 1u) << k.what;
    const MacBootInfo& w = W().written[0];
    EXPECT_EQ(std::vector<uint32_t>(w.finderInfo, w.finderInfo + 3), k.want) << k.what;
    // The signature comes from the file, so it is there even when the volume's present blocks are
    // blank. The words after the folder numbers pass through unmapped.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.boot), 2), "LK") << k.what;
    EXPECT_EQ(w.more[0], 0xAABBCCDDu) << k.what;
  }
}

TEST_F(MacStateRestoreTest, ABlessedFolderWithoutItsSystemFileIsNotNamed) {
  // Finds the file by its path under A and deletes it from the snapshot tree; the second lookup
  // proves it is gone. The saved value still names folder 16.
  const auto system = int32_t(src->send("Tpth"_fc, a, u"System", 6, 0, 0));
  ASSERT_GT(system, 0);
  ASSERT_EQ(src->send("Tdln"_fc, system), 0);
  ASSERT_EQ(src->send("Tpth"_fc, a, u"System", 6, 0, 0), 0);
  W().boot = MacBootInfo{};  // the volume's own blocks give nothing in its place
  ASSERT_EQ(Restore(Record()), 0);
  ASSERT_EQ(W().written.size(), 1u);
  EXPECT_EQ(W().written[0].finderInfo[0], 0u);
  // B never had a "System" file either, yet its number is mapped: the second slot does not depend
  // on one.
  EXPECT_EQ(W().written[0].finderInfo[1], 117u);
}

// ---- Damaged values ----

class MacStateDamageTest : public MacStateRestoreTest {
 protected:
  std::unique_ptr<TMemory> good;
  ModuleData* st = nullptr;
  void SetUp() override {
    MacStateRestoreTest::SetUp();
    good = Value();
    ASSERT_TRUE(good);
    st = MacStateNew();
    const TFileLoc loc = Loc();
    ASSERT_EQ(st->send("SFiO"_fc, &loc), 0);
  }
  void TearDown() override {
    // May be null, since TearDown runs even when SetUp stopped at a failed assertion.
    if (st) st->send("Dspo"_fc);
    MacStateRestoreTest::TearDown();
  }
  // Stores value and restores from it: the answer.
  intptr_t RestoreFrom(TMemory* value) {
    EXPECT_EQ(SnapFileDataOf(st)->store->send("TSRW"_fc, SnapFileDataOf(st)->root, kMacStateKey, value, 0), 0);
    // Empties the report logs so that the counts below belong to this restore; the logs of what
    // was written are left to the test.
    W().errors.clear();
    W().stops.clear();
    const MacStateRestore q = Record();
    return st->send("MSRe"_fc, &q);
  }
  void Copy(TMemory* out) {
    // Gives the caller bytes of its own to damage, so the good value stays whole for the next
    // round.
    out->SetSize(good->GetSize());
    std::memcpy(out->MemPtr(), good->MemPtr(), good->GetSize());
  }
};

TEST_F(MacStateDamageTest, EachBadNumberCountOrLengthFailsTheRestoreWithAReport) {
  const struct {
    const char* what;
    // Numbers and offsets follow the layout the backup test checks. Offset 24 + 8 in element 3 is
    // the name number of entry 1, as 4 + 20 * 1 = 24. A count of 11 would need 4 + 12 * 20 = 244
    // bytes where the table has 204.
    int32_t element;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"header tag", 1, 0, 0x12345678},
      {"key list past the last element", 1, 8, 4000},
      {"key list is the header", 1, 8, 1},
      {"table number negative", 1, 12, 0xFFFFFFF0},
      {"boot element too small (a name)", 1, 16, 4},
      {"table count past its size", 3, 0, 11},
      {"table count huge", 3, 0, 0xFFFFFFFF},
      {"table entry names no element", 3, 24 + 8, 900},
      {"table entry names element 0", 3, 24 + 8, 0},
      {"group name element INT32_MIN", 6, 4, 0x80000000},
      {"owner name element past the last", 6, 0, 77},
      {"name length past its element", 7, 24, 40},
      {"name length 0xFFFF", 8, 24, 0xFFFF},
      {"a pair's access element is the header", 13, 4, 1},
      {"a pair's access element past the last", 13, 12, 500},
  };
  for (const auto& k : cases) {
    TMemory m;
    Copy(&m);
    uint32_t size = 0;
    auto* p = static_cast<uint8_t*>(ElementSpace(&m).LmGet(k.element, &size));
    ASSERT_NE(p, nullptr) << k.what;
    // Proves that the write below stays inside the element, whose bytes lie next to other elements
    // in the same block.
    ASSERT_LE(k.offset + 4, size) << k.what;
    // A name's length is 16 bits wide; a 32-bit write at byte 24 would also overwrite the first
    // character.
    if (k.element == 7 || k.element == 8)
      PutLE16(p + k.offset, uint16_t(k.value));
    else
      PutLE32(p + k.offset, k.value);
    W().set.clear();
    W().written.clear();
    EXPECT_EQ(RestoreFrom(&m), kAlmoDamaged) << k.what;
    ASSERT_EQ(W().errors.size(), 1u) << k.what;
    EXPECT_NE(W().errors[0].find("could not be restored"), std::string::npos) << k.what;
    EXPECT_EQ(W().stops, std::vector<intptr_t>{kAlmoDamaged}) << k.what;
    // Neither privileges nor boot blocks may reach the volume. This holds only if the whole value
    // is checked before the first write, whichever element is bad.
    EXPECT_TRUE(W().set.empty() && W().written.empty()) << k.what;
  }
  // The unchanged value still restores.
  TMemory m;
  Copy(&m);
  EXPECT_EQ(RestoreFrom(&m), 0);
  EXPECT_TRUE(W().errors.empty());
}

// Seeded mutations of the stored value: each restore answers 0 or a code it reports.
TEST_F(MacStateDamageTest, SeededMutationsNeverCrashAndEachFailureIsReported) {
  // A fixed seed repeats the same edits in each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(0x83D);
  int failed = 0;
  for (int round = 0; round < 1500; ++round) {
    TMemory m;
    Copy(&m);
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Fetched anew for each edit, because an earlier one may have cut the value and changed its
      // size.
      auto* bytes = static_cast<uint8_t*>(m.MemPtr());
      const size_t n = m.GetSize();
      switch (rng() % 4) {
        case 0:  // one byte flipped
          bytes[rng() % n] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:  // a word of an element set to a small or extreme number
        case 2: {
          // The undamaged value has 13 elements, so this picks one that existed before the edits.
          const auto el = int32_t(1 + rng() % 13);
          uint32_t size = 0;
          auto* p = static_cast<uint8_t*>(ElementSpace(&m).LmGet(el, &size));
          // An earlier edit may have hidden or shortened the element; this edit is then skipped
          // and the round goes on.
          if (!p || size < 4) break;
          const uint32_t at = (rng() % (size / 4)) * 4;
          // Numbers around the limits: 13 is the last element, 14 is one past it, and the large
          // ones are the edges of the signed and unsigned ranges.
          const uint32_t picks[] = {0, 1, 2, 13, 14, 200, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, uint32_t(rng())};
          PutLE32(p + at, picks[rng() % std::size(picks)]);
          break;
        }
        default:  // cut short
          // Leaves between 1 and n bytes, never 0, so the remainder by n in a later edit is always
          // defined.
          m.SetSize(1 + rng() % n);
          break;
      }
    }
    const intptr_t r = RestoreFrom(&m);
    // An edit may hit bytes the restore does not check, so success is allowed, but then without a
    // report.
    if (r == 0) {
      EXPECT_TRUE(W().errors.empty()) << round;
      continue;
    }
    ++failed;
    ASSERT_EQ(W().errors.size(), 1u) << round;
    // The code reported to the execution must be the one the restore returned.
    EXPECT_EQ(W().stops, std::vector<intptr_t>{r}) << round;
  }
  // Guards the test itself: if the edits stopped doing damage, the loop would pass without testing
  // anything.
  EXPECT_GT(failed, 100);
}

}  // namespace
