// The Mac volume state file's test fixture: stand-ins for the volume (information,
// boot blocks, privileges, dump) and for the execution that hears reports; a snapshot
// tree of three folders; a built file to restore from, or to damage and restore from.
#pragma once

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
// What the handlers answer from and what they log, kept in one object because they are free
// functions. A test changes the answers before a call and reads the logs after it.
struct World {
  HfsDiskInfo info;                      // 'VGIn'
  int bootRead = 0;                      // 'VRWB' read's answer
  MacBootInfo boot{};                    // what a read gives
  std::vector<MacBootInfo> written;      // 'VRWB' writes
  std::map<std::u16string, Access> access;  // 'VGAc' by folder name
  std::map<uint32_t, std::u16string> users, groups;  // 'VMID' by id
  std::vector<VMacAccessInfo> asked, set;            // 'VGAc', 'VSAc'
  std::vector<intptr_t> dumps;           // 'VDmp' modes, with 100 + mode for an end
  // Set by 'VAcc' and used by the 'VGAc' and 'VMID' handlers without a null check, so 'VAcc' has
  // to come first.
  ModuleData* receiver = nullptr;
  ModuleData* sink = nullptr;            // the open dump's sink
  int setResult = 0;                     // what the client answers each 'VSAc'
  std::vector<std::string> errors;       // the execution's 'EnEf': text
  std::vector<intptr_t> stops;           // 'ExSt'
};
// One object for the whole process; SetUp assigns a fresh World so that no test sees another's
// answers or logs.
World& W() {
  static World w;
  return w;
}

intptr_t volInfo(ModuleData*, HfsDiskInfo* out) {
  if (out) *out = W().info;
  return 0;
}
// Gives parent 1 for whichever folder is asked about, which is what the top folder, number 2,
// needs.
intptr_t volDir(ModuleData*, uint32_t, uint32_t, VMacDirInfo* out) {
  out->parentId = 1;
  return 0;
}
// A nonzero read fills b, but only when bootRead is 0; on another answer b stays as the caller
// left it. A zero read is a write, and a copy of the blocks is logged.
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
// The answer travels as a 'VGtA' message to the receiver before this call returns. A name missing
// from the access map gets result -43; "A" gets owner 5, group 20 and rights 0x307.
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
// Kind 2 looks among the groups and any other kind among the users. An unknown id is still
// answered, with the name it came in with.
intptr_t volMapId(ModuleData*, const VMacPrivInfo* p) {
  VMacPrivInfo got = *p;
  const auto& names = p->kind == 2 ? W().groups : W().users;
  const auto it = names.find(p->id);
  if (it != names.end()) got.name = TString(it->second.c_str());
  return W().receiver->send("VGtP"_fc, &got);
}
// A zero setResult sends no message back. A nonzero one goes as the result of a 'VGtA' to the
// dump's sink from inside this call, so a dump must have been opened by then.
intptr_t volSetAcc(ModuleData*, const VMacAccessInfo* a) {
  W().set.push_back(*a);
  if (!W().setResult) return 0;
  VMacAccessInfo got = *a;
  got.result = W().setResult;
  return W().sink->send("VGtA"_fc, &got);
}
// A null sink ends the dump, and the log shows it by adding 100: opening with mode 0 logs 0,
// ending with mode 1 logs 101. The last sink is kept after the end.
intptr_t volDump(ModuleData*, ModuleData* sink, intptr_t mode) {
  if (sink) W().sink = sink;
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

// Lays words out as the file stores them, low byte first: 5 becomes 05 00 00 00.
Bytes LE(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}
// Builds a name element by hand: id, type, zeros up to byte 24, a 16-bit length, 16-bit characters
// and a 16-bit zero. "bob" takes 24 + 2 + 6 + 2 = 34 bytes. Meant for ASCII names under 256
// characters, as the length's high byte is fixed at 0.
[[maybe_unused]] Bytes Name(uint32_t id, uint32_t type, const std::string& s) {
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
// Returns a copy of element n. A missing element and an empty one both come back as an empty
// vector.
[[maybe_unused]] Bytes Element(TMemory* m, int32_t n) {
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
    // Registers exec where reports look for the execution, so that they end up in errors and
    // stops. TearDown has to undefine it, since exec is gone by then.
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    // mkdtemp writes the final name over the X's, so it needs a string of its own to change.
    std::string tmpl = (fs::temp_directory_path() / "kst_mst_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;

    src = trees.New();
    root = RootOf(src);
    a = AddFolder(src, root, u"A", 16);
    b = AddFolder(src, root, u"B", 17);
    c = AddFolder(src, root, u"C", 18);
    // The first boot folder number below is 16, this folder A, and a restore keeps that number
    // only if the folder holds a file "System".
    AddFile(src, a, u"System");
    MacTopFolder(W().info) = 2;
    W().info.w56 = 1;
    W().boot.boot[0] = 'L';
    W().boot.boot[1] = 'K';
    W().boot.boot[10] = 6;
    std::memcpy(W().boot.boot + 11, "System", 6);
    W().boot.finderInfo[0] = 16;
    W().boot.finderInfo[1] = 17;
    // No folder in the tree has number 99, so a restore finds nothing to map it to.
    W().boot.finderInfo[2] = 99;
    W().boot.more[0] = 0xAABBCCDD;
    // A and B share owner and group while C differs in its owner alone, so the build has to reuse
    // table entries as well as add them.
    W().access = {{u"Mac HD", {0, 0, 0x07070707}},
                  {u"A", {5, 20, 0x307}},
                  {u"B", {5, 20, 0x7}},
                  {u"C", {6, 20, 0x70007}}};
    // User 0 has an empty name, which makes the build fall back on its default one.
    W().users = {{5, u"ann"}, {6, u"bob"}, {0, u""}};
    W().groups = {{20, u"staff"}, {0, u"wheel"}};
  }
  void TearDown() override {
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
    // Saves only what was collected in full; after a failure the code of 'MSBa' is returned
    // instead.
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

class MacStateRestoreTest : public MacStateTest {
 protected:
  ModuleData* dst = nullptr;
  int32_t droot = 0, da = 0, db = 0, dc = 0;
  // Maps node keys of the snapshot tree to node keys of the destination tree, the top folder
  // included.
  TDict dict;
  void SetUp() override {
    MacStateTest::SetUp();
    int32_t boots = 0, privs = 0;
    ASSERT_EQ(Build(&boots, &privs), 0);
    dst = trees.New();
    droot = RootOf(dst);
    // Destination numbers are the source's plus 100, so a number that was left unmapped shows at
    // once.
    da = AddFolder(dst, droot, u"A", 116);
    db = AddFolder(dst, droot, u"B", 117);
    dc = AddFolder(dst, droot, u"C#2", 118);  // a name the restore had to change
    for (auto [s, d] : {std::pair{root, droot}, {a, da}, {b, db}, {c, dc}}) dict.Define(s, d);
    // Drops the questions the build asked, leaving the log to the restore.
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

class MacStateDamageTest : public MacStateRestoreTest {
 protected:
  std::unique_ptr<TMemory> good;
  // Stays open for the whole test so that RestoreFrom can replace the value in its store again and
  // again.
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
    // TearDown also runs after a failed SetUp, when st may never have been made.
    if (st) st->send("Dspo"_fc);
    MacStateRestoreTest::TearDown();
  }
  // Stores value and restores from it: the answer.
  intptr_t RestoreFrom(TMemory* value) {
    EXPECT_EQ(SnapFileDataOf(st)->store->send("TSRW"_fc, SnapFileDataOf(st)->root, kMacStateKey, value, 0), 0);
    W().errors.clear();
    W().stops.clear();
    const MacStateRestore q = Record();
    return st->send("MSRe"_fc, &q);
  }
  void Copy(TMemory* out) {
    out->SetSize(good->GetSize());
    std::memcpy(out->MemPtr(), good->MemPtr(), good->GetSize());
  }
};

}  // namespace
