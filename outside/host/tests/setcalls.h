// The storage set of a file set's data file, opened with its own calls outside a run:
// tests read what the program wrote. The set is closed and its helpers freed however
// the caller ends.
#pragma once

#include <filesystem>
#include <string>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "tree/treeclass.h"
#include "windows/winfiles.h"
#include "vaults/tests/arc_fixture.h"

class SetCalls : public ArcTest {
 public:
  explicit SetCalls(const std::string& path) {
    SetUp();
    auto* file = ArcTest::Make(gArcFileClass);
    const TFileLoc at(TString::FromUtf8(path));
    EXPECT_EQ(file->send("FOpn"_fc, &at, kFileReadWrite, 1), 0);
    ArcMakeParms p;
    p.catalogFile = file;
    p.dataFileDocument = 1;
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
