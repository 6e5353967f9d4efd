// The deletes after a run, over trees of the library: which runs count as clean, the
// matching step's marks, and the clean-up of a replacing restore or duplicate, whose
// destination tree deletes as the live tree does (its nodes alone).
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foreman/exdelete.h"
#include "foreman/exec.h"
#include "hostio/fsnode.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "delete_fake.h"
#include "tree/tests/object_fixture.h"

namespace {

// The execution's error ("E ...") and log ("L ...") lines.
std::vector<std::string>& Lines() {
  static std::vector<std::string> l;
  return l;
}
ClassData*& ExecCls() {
  static ClassData* c = nullptr;
  return c;
}
template <char K, uint32_t S>
intptr_t execLine(ModuleData*, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  Lines().push_back(std::string(1, K) + " " + text.ToUtf8());
  return ExecCls()->pass(S, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}

// 'Tdlf' as the live tree's, on the target's nodes.
intptr_t treeDelete(ModuleData*, ModuleData* target, uint32_t mask, uint32_t value, int32_t, int32_t force) {
  FakeLiveDelete(*TreeNodeSpace(target), mask, value, force);
  return 0;
}
// 'TFgi' and 'TFsi' as the live tree's: each read and set as "get F" and "set F=N"
// (F the folder's path below the root, N the name the read gave); the root answers
// 1 (no information of its own), a folder named in Refused() -1017 to set.
std::vector<std::string>& FolderCalls() {
  static std::vector<std::string> c;
  return c;
}
std::optional<std::string>& Refused() {
  static std::optional<std::string> r;
  return r;
}
std::u16string belowRoot(ModuleData* tree, int32_t node) {
  std::u16string path;
  TreeMakePath(*TreeNodeSpace(tree), node, 0, &path);
  return path.substr(2);
}
std::string utf8(const std::u16string& s) { return TString(s.c_str()).ToUtf8(); }
intptr_t getInfo(ModuleData* self, int32_t folder, hostio::VPcFsNodeInfo* out) {
  const std::u16string mine = belowRoot(self, folder);
  FolderCalls().push_back("get " + utf8(mine));
  if (mine.empty()) return 1;
  out->m_name = hostio::TPCString(mine.c_str(), short(mine.size()));
  return 0;
}
intptr_t setInfo(ModuleData* self, int32_t folder, const hostio::VPcFsNodeInfo* info) {
  const std::string mine = utf8(belowRoot(self, folder));
  const std::u16string name(info->m_name.Data(), size_t(info->m_name.Length()));
  FolderCalls().push_back("set " + mine + "=" + utf8(name));
  return Refused() == mine ? -1017 : 0;
}
// 'TPfS' as the PC trees': paints below each folder marked as the system folder.
intptr_t paintSystem(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  RNList flagged;
  self->send("TMLi"_fc, &flagged, 0x20, 0x20);
  for (int32_t i = 0; i < flagged.Count(); ++i) self->send("TPFg"_fc, flagged.Enum(i), a, b, c, d);
  return 0;
}
ClassData* LiveLikeClass() {
  static ClassData* c = [] {
    ClassData* cls = Subclass(SpineLookup("@gtr"_fc));
    ModDefine(cls, "Tdlf"_fc, Hnd<treeDelete>);
    ModDefine(cls, "TPfS"_fc, Hnd<paintSystem>);
    ModDefine(cls, "TFgi"_fc, Hnd<getInfo>);
    ModDefine(cls, "TFsi"_fc, Hnd<setInfo>);
    return cls;
  }();
  return c;
}

class ExDeleteTest : public KernelTest {
 protected:
  ModuleData* exec = nullptr;
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    if (!ExecCls()) {
      ExecCls() = Subclass(gExecClass);
      ModDefine(ExecCls(), "EnEf"_fc, Hnd<execLine<'E', "EnEf"_fc>>);
      ModDefine(ExecCls(), "EnLf"_fc, Hnd<execLine<'L', "EnLf"_fc>>);
    }
    exec = NewOf(ExecCls());
    ASSERT_EQ(exec->send("Setu"_fc, nullptr, 0, 0), 0);
    Lines().clear();
  }
  void TearDown() override {
    exec->send("Dspo"_fc);
    KernelTest::TearDown();
  }
  bool Said(const std::string& part) {
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Clean: code 0, no failure or stop, no error counted, no quit.
TEST_F(ExDeleteTest, ACleanRunHasNoCodeNoFailureNoErrorAndNoQuit) {
  const struct {
    intptr_t code;
    int32_t result, errors, quit;
    bool clean;
  } cases[] = {{0, 0, 0, 0, true},      {-1108, 0, 0, 0, false}, {0, -1108, 0, 0, false},
               {0, kExecStopped, 0, 0, false}, {0, 0, 1, 0, false},     {0, 0, 0, 1, false}};
  ExecData* e = ExecDataOf(exec);
  for (const auto& c : cases) {
    e->result = c.result, e->errors = c.errors, e->quitState = c.quit;
    EXPECT_EQ(ExecRanClean(exec, c.code), c.clean) << c.code << " " << c.result << " " << c.errors << " " << c.quit;
  }
  e->result = e->errors = e->quitState = 0;
}

// The copy's files get 0x400 when the destination holds their name, and 0x40 as well
// when the file there is the same (here: its size).
TEST_F(ExDeleteTest, TheMatchingStepMarksWhatTheDestinationHolds) {
  auto copy = SizedFilesTree({{u"same", 10}, {u"d\\other", 20}, {u"new", 5}});
  auto dest = SizedFilesTree({{u"same", 10}, {u"d\\other", 21}});
  ASSERT_EQ(ExecMatchTrees(copy->obj, dest->obj), 0);
  const uint32_t both = kExecSameOnDestination | kExecOnDestination;
  EXPECT_EQ(copy->Flags(u"same") & both, both);
  EXPECT_EQ(copy->Flags(u"d\\other") & both, kExecOnDestination);
  EXPECT_EQ(copy->Flags(u"new") & both, 0u);
}

// After a clean run the destination loses what the copy lacks, files and the folders
// left empty; it keeps what the copy names, what the run wrote under another name,
// the system folder and what lies in it, and its root. A run that is not clean
// deletes nothing and says why.
TEST_F(ExDeleteTest, TheCleanUpDeletesWhatTheCopyLacksAfterACleanRunOnly) {
  const std::set<std::u16string> all = {u"a",       u"d\\",      u"d\\b",  u"d\\x",  u"e\\",   u"e\\y",
                                        u"sys\\",   u"sys\\k",   u"sys2\\", u"w",    u"z\\"};
  const struct {
    const char* name;
    intptr_t code;
    int32_t errors;
    int32_t result;
    std::set<std::u16string> left;
  } cases[] = {
      {"clean", 0, 0, 0, {u"a", u"d\\", u"d\\b", u"sys\\", u"sys\\k", u"sys2\\", u"w"}},
      {"the executor failed", -1115, 0, 0, all},
      {"an error counted", 0, 1, 0, all},
      {"stopped", 0, 0, kExecStopped, all},
  };
  const TString volume(u"Dest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    auto copy = SizedFilesTree({{u"a", 1}, {u"d\\b", 2}});
    std::vector<std::u16string> folders{u"d\\", u"e\\", u"sys\\", u"sys2\\", u"z\\"};
    TreeObject dest(folders, LiveLikeClass());
    for (const char16_t* f : {u"a", u"d\\b", u"d\\x", u"e\\y", u"sys\\k", u"w"}) dest.t().SetFileSize(dest.Add(f), 3);
    dest.t().SetFlags(dest[u"sys\\"], 0x20, 0);
    dest.t().SetFlags(dest[u"sys2\\"], 0x20, 0);
    dest.t().SetFlags(dest[u"a"], 0x100, 0);  // read-only: stays for its name, not its mark
    TDict written;
    written.Define(1, dest[u"w"]);  // written under a name of its own
    ExecData* e = ExecDataOf(exec);
    e->errors = c.errors, e->result = c.result;
    EXPECT_EQ(ExecCleanDestination(exec, c.code, copy->obj, dest.obj, &written, volume), 0);
    e->errors = 0, e->result = 0;
    std::set<std::u16string> left;
    const TreeNodes& t = dest.t();
    t.Walk(0, [&](int32_t r) {
      std::u16string path;
      TreeMakePath(t, r, 0, &path);
      if (r != t.Root()) left.insert(path.substr(2));  // below "R\"
    });
    EXPECT_EQ(left, c.left);
    EXPECT_NE(t.Root(), 0);
    if (c.left == all) {
      EXPECT_TRUE(Said("L Nothing was deleted on Dest: the run did not end cleanly"))
          << testing::PrintToString(Lines());
      EXPECT_FALSE(Said("Deleted: "));
    } else {
      EXPECT_TRUE(Said("L Deleted: ")) << testing::PrintToString(Lines());
      EXPECT_TRUE(Said("x")) << testing::PrintToString(Lines());
      EXPECT_FALSE(Said("E ")) << testing::PrintToString(Lines());
    }
  }
}

// The folders the clean-up deletes from, and only those, keep their information:
// read before the delete, set again after it (the root has none to keep). A refusal
// is an error line and the answer, and deletes nothing more. A run that is not
// clean touches none.
TEST_F(ExDeleteTest, TheFoldersTheCleanUpDeletesFromKeepTheirInformation) {
  const std::vector<std::string> calls = {"get ", "get d\\", "get w\\", "set d\\=d\\", "set w\\=w\\"};
  const std::set<std::u16string> cleaned = {u"d\\", u"d\\b", u"d\\e\\", u"d\\e\\c", u"w\\", u"w\\k"};
  const struct {
    const char* name;
    int32_t errors;
    std::optional<std::string> refused;
    intptr_t answer;
    std::vector<std::string> calls;
    std::set<std::u16string> left;
  } cases[] = {
      {"clean", 0, std::nullopt, 0, calls, cleaned},
      {"one refused", 0, "d\\", -1017, calls, cleaned},
      {"not clean", 1, std::nullopt, 0, {}, {u"d\\", u"d\\b", u"d\\old", u"d\\e\\", u"d\\e\\c", u"w\\", u"w\\k",
                                            u"w\\gone", u"x\\", u"x\\y", u"z"}},
  };
  const TString volume(u"Dest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    FolderCalls().clear();
    Refused() = c.refused;
    auto copy = SizedFilesTree({{u"d\\b", 1}, {u"d\\e\\c", 2}, {u"v\\k", 3}});
    std::vector<std::u16string> folders{u"d\\", u"d\\e\\", u"w\\", u"x\\"};
    TreeObject dest(folders, LiveLikeClass());
    for (const char16_t* f : {u"d\\b", u"d\\old", u"d\\e\\c", u"w\\k", u"w\\gone", u"x\\y", u"z"})
      dest.t().SetFileSize(dest.Add(f), 3);
    TDict written;  // the copy's "v\\k" was written as "w\\k"
    written.Define((*copy)[u"v\\"], dest[u"w\\"]);
    written.Define((*copy)[u"v\\k"], dest[u"w\\k"]);
    ExecDataOf(exec)->errors = c.errors;
    EXPECT_EQ(ExecCleanDestination(exec, 0, copy->obj, dest.obj, &written, volume), c.answer);
    ExecDataOf(exec)->errors = 0;
    std::vector<std::string> made = FolderCalls();
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, c.calls);
    std::set<std::u16string> left;
    const TreeNodes& t = dest.t();
    t.Walk(0, [&](int32_t r) {
      std::u16string path;
      TreeMakePath(t, r, 0, &path);
      if (r != t.Root()) left.insert(path.substr(2));
    });
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Said("E The times of the folder d\\ could not be kept over the delete (error -1017)."), c.answer != 0)
        << testing::PrintToString(Lines());
  }
  Refused().reset();
}

// A move deletes the files carrying the mark, with the folders they empty, after a
// clean copy: taken before the compare, the compare's errors keep only their own
// files; taken at the delete (the form without it), any error keeps them all.
TEST_F(ExDeleteTest, AMoveDeletesTheMarkedFilesAfterACleanCopy) {
  constexpr uint32_t kEqual = 2;
  const struct {
    const char* name;
    int copyClean;  // -1: the form without it
    int32_t errors;
    std::set<std::u16string> left;
  } cases[] = {
      {"clean copy, a difference counted", 1, 1, {u"d\\", u"d\\differs", u"kept\\"}},
      {"copy not clean", 0, 0, {u"a", u"d\\", u"d\\b", u"d\\differs", u"kept\\"}},
      {"no error, taken at the delete", -1, 0, {u"d\\", u"d\\differs", u"kept\\"}},
      {"an error, taken at the delete", -1, 1, {u"a", u"d\\", u"d\\b", u"d\\differs", u"kept\\"}},
  };
  const TString volume(u"Src");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> folders{u"d\\", u"kept\\"};
    TreeObject source(folders, LiveLikeClass());
    for (const char16_t* f : {u"a", u"d\\b", u"d\\differs"}) source.t().SetFileSize(source.Add(f), 3);
    for (const char16_t* f : {u"a", u"d\\b"}) source.t().SetFlags(source[f], kEqual, 0);
    source.t().SetFlags(source[u"kept\\"], kEqual, 0);  // a folder that held none of them
    ExecData* e = ExecDataOf(exec);
    e->errors = c.errors;
    const intptr_t r = c.copyClean < 0 ? ExecMoveDelete(exec, 0, source.obj, kEqual, true, volume)
                                       : ExecMoveDelete(exec, 0, c.copyClean != 0, source.obj, kEqual, true, volume);
    e->errors = 0;
    EXPECT_EQ(r, 0);
    std::set<std::u16string> left;
    const TreeNodes& t = source.t();
    t.Walk(0, [&](int32_t n) {
      std::u16string path;
      TreeMakePath(t, n, 0, &path);
      if (n != t.Root()) left.insert(path.substr(2));  // below "R\"
    });
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
