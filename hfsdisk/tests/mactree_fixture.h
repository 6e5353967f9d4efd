// Shared set-up of the Mac tree tests: HfsTree objects and nodes with both forks,
// Finder information and Mac dates written into their platform parts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hfsdisk/mactree.h"
#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"

// What a test gives a file's platform part.
struct MacFileSpec {
  uint64_t data = 0, rsrc = 0;
  uint32_t created = 0, modified = 0, backup = 0;
  uint32_t type = 0, creator = 0;
  uint16_t finder = 0;
  uint32_t mode = 0, device = 0;
};

class MacTrees {
 public:
  ~MacTrees() {
    for (ModuleData* t : trees_) t->send("Dspo"_fc);
  }
  // A set-up HfsTree (not yet 'Tnew').
  ModuleData* Blank() {
    ModuleData* t = FromWord<ModuleData*>(SpineLookup("@ths"_fc)->send("New "_fc));
    t->send("Setu"_fc);
    trees_.push_back(t);
    return t;
  }
  // A new tree of kind 'Disk' with the given tree date and a root folder (identity 2).
  ModuleData* New(uint64_t date = 0x01D9'0000'0000'0000ULL, const char16_t* root = u"Mac HD") {
    ModuleData* t = Blank();
    const TTreeDate d{date};
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, &d), 0);
    if (root) {
      TString name(root);
      EXPECT_LT(t->send("Tadd"_fc, 0, &name, 2, 0), 0);
    }
    return t;
  }

 private:
  std::vector<ModuleData*> trees_;
};

inline TreeNodes& Nodes(ModuleData* t) { return *TreeNodeSpace(t); }
inline int32_t RootOf(ModuleData* t) { return int32_t(t->send("Troo"_fc)); }
inline int32_t AddFolder(ModuleData* t, int32_t parent, const std::u16string& name, uint64_t id) {
  TString n(name);
  return int32_t(t->send("Tadd"_fc, parent, &n, uint32_t(id), uint32_t(id >> 32)));
}
// Writes a file's forks and Mac fields.
inline void SetFile(ModuleData* t, int32_t ref, const MacFileSpec& s) {
  using namespace hfstree;
  Nodes(t).SetFileSize(ref, s.data);
  uint8_t* p = MacDataFor(Nodes(t), ref);
  ASSERT_NE(p, nullptr);
  PutLE64(p + kRsrcSize, s.rsrc);
  PutLE32(p + kFileCreated, s.created);
  PutLE32(p + kFileModified, s.modified);
  PutLE32(p + kFileBackup, s.backup);
  PutLE32(p + kType, s.type);
  PutLE32(p + kCreator, s.creator);
  PutLE16(p + kFileFinderFlags, s.finder);
  PutLE32(p + kFileMode, s.mode);
  PutLE32(p + kFileDevice, s.device);
}
inline int32_t AddFile(ModuleData* t, int32_t parent, const std::u16string& name, const MacFileSpec& s = {}) {
  TString n(name);
  const int32_t f = int32_t(t->send("tadf"_fc, parent, &n, 0));
  EXPECT_GT(f, 0);
  if (f > 0) SetFile(t, f, s);
  return f;
}
