// The storage set of a file set's data file, opened with its own calls outside a run:
// tests read what the program wrote. The set is closed and its helpers freed however
// the caller ends.
#pragma once

#include <filesystem>
#include <string>

#include "footing/footing.h"
#include "spine/fourchar.h"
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
