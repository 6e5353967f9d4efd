// The Mac volume state file "KstPriv.Dat": what a backup collects from a stand-in
// volume, element by element against hand-built bytes; what a restore writes back
// (privileges and boot blocks with folder numbers mapped); and named damaged
// values, refused with a report and never read past (seeded ones: macfuzz_test).
#include <string>
#include <vector>

#include "hfsdisk/tests/macstate_fixture.h"

namespace {

// ---- Backup ----

TEST_F(MacStateTest, TheBackupsElementsAreByteExact) {
  int32_t boots = 0, privs = 0;
  ASSERT_EQ(Build(&boots, &privs), 0);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(privs, 1);
  // Each folder asked once, by its parent's folder number (the top's parent for the top).
  ASSERT_EQ(W().asked.size(), 4u);
  for (const VMacAccessInfo& q : W().asked)
    EXPECT_EQ(q.parentId, q.name == TString(u"Mac HD") ? 1u : 2u) << q.name.ToUtf8();
  auto v = Value();
  ASSERT_TRUE(v);
  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(v.get(), &layout), 0);
  // 1 header, 2 boot blocks; the top's entries 3 table, 4 and 5 names, 6 access;
  // A's 7, 8 names, 9 access; B's 10 access; C's 11 name, 12 access; 13 key list.
  Bytes header = {0x2E, 0x74, 0x73, 0x6D, 0x00, 0x01, 0x00, 0x01};
  const Bytes numbers = LE({13, 3, 2});
  header.insert(header.end(), numbers.begin(), numbers.end());
  header.resize(56, 0);
  EXPECT_EQ(Element(v.get(), 1), header);

  Bytes boot(W().boot.boot, W().boot.boot + 1024);
  const Bytes folders = LE({16, 17, 99, 0, 0, 0, 0, 0, 0xAABBCCDD, 0, 0, 0, 0, 0, 0, 0});
  boot.insert(boot.end(), folders.begin(), folders.end());
  EXPECT_EQ(Element(v.get(), 2), boot);

  Bytes table = LE({5, 0, 0, 0, 0, 0,                        // count, the sentinel
                    0, 0, 4, 0, 0, 0, 1, uint32_t(-5), 0, 0,   // any user; group 0
                    5, 0, 7, 0, 0, 20, 1, uint32_t(-8), 0, 0,  // ann; staff
                    6, 0, 11, 0, 0});                          // bob
  table.resize(204, 0);
  EXPECT_EQ(Element(v.get(), 3), table);
  EXPECT_EQ(Element(v.get(), 4), Name(0, 0, "Any user"));  // the client gave no name
  EXPECT_EQ(Element(v.get(), 5), Name(0, 1, "wheel"));
  EXPECT_EQ(Element(v.get(), 7), Name(5, 0, "ann"));
  EXPECT_EQ(Element(v.get(), 8), Name(20, 1, "staff"));
  EXPECT_EQ(Element(v.get(), 11), Name(6, 0, "bob"));
  auto access = [](uint32_t owner, int32_t group, uint32_t rights) {
    Bytes e = LE({owner, uint32_t(group), rights});
    e.resize(32, 0);
    return e;
  };
  EXPECT_EQ(Element(v.get(), 6), access(4, -5, 0x07070707));
  EXPECT_EQ(Element(v.get(), 9), access(7, -8, 0x307));
  EXPECT_EQ(Element(v.get(), 10), access(7, -8, 0x7));
  EXPECT_EQ(Element(v.get(), 12), access(11, -8, 0x70007));
  // Pairs by node key as an unsigned word.
  std::map<uint32_t, uint32_t> pairs = {{uint32_t(root), 6}, {uint32_t(a), 9}, {uint32_t(b), 10}, {uint32_t(c), 12}};
  Bytes keys;
  for (const auto& [k, n] : pairs) {
    const Bytes p = LE({k, n});
    keys.insert(keys.end(), p.begin(), p.end());
  }
  EXPECT_EQ(Element(v.get(), 13), keys);
  EXPECT_TRUE(W().errors.empty());
}

TEST_F(MacStateTest, AFolderVolumeWithoutPrivilegesKeepsAHeaderAndAnEmptyKeyList) {
  W().bootRead = kMacBootFolderRead;
  W().info.w56 = 0;
  int32_t boots = 0, privs = 0;
  ASSERT_EQ(Build(&boots, &privs), 0);
  EXPECT_EQ(boots, 0);
  EXPECT_EQ(privs, 0);
  EXPECT_TRUE(W().asked.empty());
  auto v = Value();
  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(v.get(), &layout), 0);
  EXPECT_EQ(layout.boot, 0);
  EXPECT_EQ(layout.table, 0);
  ASSERT_GT(layout.keyList, 1);
  EXPECT_TRUE(Element(v.get(), layout.keyList).empty());
}

TEST_F(MacStateTest, ABootBlockReadFailureFailsTheBuildWithAReport) {
  W().bootRead = -36;
  int32_t boots = 0, privs = 0;
  EXPECT_EQ(Build(&boots, &privs), -36);
  ASSERT_EQ(W().errors.size(), 1u);
  EXPECT_NE(W().errors[0].find("collected"), std::string::npos);
  EXPECT_EQ(W().stops, std::vector<intptr_t>{-36});
}

TEST_F(MacStateTest, DefaultNamesOfIds) {
  EXPECT_EQ(MacStateDefaultName(0, 0).ToUtf8(), "Any user");
  EXPECT_EQ(MacStateDefaultName(0, 3).ToUtf8(), "root");
  EXPECT_EQ(MacStateDefaultName(0, 4).ToUtf8(), "root");
  EXPECT_EQ(MacStateDefaultName(0, 1).ToUtf8(), "");
  EXPECT_EQ(MacStateDefaultName(501, 1).ToUtf8(), "501");
}

// ---- Restore ----

TEST_F(MacStateRestoreTest, PrivilegesGoBackOntoTheMappedFoldersThroughADump) {
  ASSERT_EQ(Restore(Record(0)), 0);
  EXPECT_EQ(W().dumps, (std::vector<intptr_t>{0, 101}));
  std::map<std::string, VMacAccessInfo> set;
  for (const VMacAccessInfo& s : W().set) set[s.name.ToUtf8()] = s;
  ASSERT_EQ(set.size(), 3u);  // not the top: it has no parent to be found in
  const struct {
    const char* name;
    uint32_t owner, group, rights;
  } want[] = {{"A", 5, 20, 0x307}, {"B", 5, 20, 0x7}, {"C#2", 6, 20, 0x70007}};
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

// A set the client refuses fails the state restore with its code, reported once,
// after every other folder and the boot blocks are written back.
TEST_F(MacStateRestoreTest, APrivilegeSetTheClientRefusesFailsTheRestoreOnceAllIsWritten) {
  W().setResult = -5000;
  MacTopFolder(W().info) = 2;
  W().boot.boot[0] = 'L';
  W().boot.boot[1] = 'K';
  EXPECT_EQ(Restore(Record(1)), -5000);
  EXPECT_EQ(W().set.size(), 3u);
  EXPECT_EQ(W().written.size(), 1u);
  ASSERT_EQ(W().errors.size(), 1u);
  EXPECT_NE(W().errors[0].find("could not be restored"), std::string::npos) << W().errors[0];
  EXPECT_EQ(W().stops, (std::vector<intptr_t>{-5000}));
}

TEST_F(MacStateRestoreTest, BootBlocksGoBackWithTheirFolderNumbersMapped) {
  const struct {
    const char* what;
    bool currentSigned;
    uint32_t top;
    int32_t asked;
    std::vector<uint32_t> want;  // empty: nothing written
  } cases[] = {
      {"current volume signed", true, 2, 1, {116, 117, 33}},
      {"current volume blank", false, 2, 1, {116, 117, 0}},
      {"a folder volume", true, 7, 1, {}},
      {"not asked", true, 2, 0, {}},
  };
  for (const auto& k : cases) {
    W().written.clear();
    MacTopFolder(W().info) = k.top;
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
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.boot), 2), "LK") << k.what;
    EXPECT_EQ(w.more[0], 0xAABBCCDDu) << k.what;
  }
}

TEST_F(MacStateRestoreTest, ABlessedFolderWithoutItsSystemFileIsNotNamed) {
  const auto system = int32_t(src->send("Tpth"_fc, a, u"System", 6, 0, 0));
  ASSERT_GT(system, 0);
  ASSERT_EQ(src->send("Tdln"_fc, system), 0);
  ASSERT_EQ(src->send("Tpth"_fc, a, u"System", 6, 0, 0), 0);
  W().boot = MacBootInfo{};  // the volume's own blocks give nothing in its place
  ASSERT_EQ(Restore(Record()), 0);
  ASSERT_EQ(W().written.size(), 1u);
  EXPECT_EQ(W().written[0].finderInfo[0], 0u);
  EXPECT_EQ(W().written[0].finderInfo[1], 117u);
}

// ---- Damaged values ----

TEST_F(MacStateDamageTest, EachBadNumberCountOrLengthFailsTheRestoreWithAReport) {
  const struct {
    const char* what;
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
    ASSERT_LE(k.offset + 4, size) << k.what;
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
    EXPECT_TRUE(W().set.empty() && W().written.empty()) << k.what;
  }
  // The unchanged value still restores.
  TMemory m;
  Copy(&m);
  EXPECT_EQ(RestoreFrom(&m), 0);
  EXPECT_TRUE(W().errors.empty());
}

}  // namespace
