// Plug-in loading: one extension per library, 'Intd', 'DyRo' and unloading.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kernel_fixture.h"
#include "spine/program.h"

namespace {

TEST_F(KernelTest, PluginLoadsOnceHearsIntdAndUnloadsItsClasses) {
  int intd = 0;
  Define("TRot"_fc, "TPgI"_fc, ToWord(&intd));
  TFileLoc loc(TString::FromUtf8(TPLUG_PATH));
  ASSERT_EQ(ExtLoadFile(&loc), 0);
  ClassData* cls = SpineLookup("@TPg"_fc);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(intd, 1);
  // The extension object is published under the module and lists the class.
  auto* ext = FromWord<ModuleData*>(Lookup(ToWord(UGetModuleHandle(TPLUG_PATH)), "TRot"_fc));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(cls->send("poTs"_fc, ext), ToWord(ext));

  // Asked for again: no second load, the classes answer 'DyRo'.
  EXPECT_EQ(ExtLoadFile(&loc), 5);
  EXPECT_EQ(intd, 1);

  // Unloading disposes the classes, then forgets the library.
  intptr_t stillThere = Thread()->TaskCall(0, [](const intptr_t* w) -> intptr_t {
    FromWord<ModuleData*>(w[0])->send("ExUn"_fc);
    return SpineLookup("@TPg"_fc) != nullptr;  // deferred to the end of the task
  }, ext);
  EXPECT_EQ(stillThere, 1);
  EXPECT_EQ(SpineLookup("@TPg"_fc), nullptr);
  EXPECT_EQ(UGetModuleHandle(TPLUG_PATH), nullptr);

  // Its code stays mapped and its initialisers would not run again: a second
  // load is refused rather than answered with 0 and no classes.
  {
    DebugExpect quiet;
    EXPECT_EQ(ExtLoadFile(&loc), kErrLibLoad);
  }
  EXPECT_EQ(SpineLookup("@TPg"_fc), nullptr);
  EXPECT_EQ(intd, 1);
  Undefine("TRot"_fc, "TPgI"_fc);
}

TEST_F(KernelTest, FailedPluginLoadIsReportedAgainOnRetry) {
  std::string path = testing::TempDir() + "not-a-library-" + std::to_string(getpid()) + ".so";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("plain text", f);
  std::fclose(f);
  TFileLoc loc(TString::FromUtf8(path));
  {
    DebugExpect quiet;  // the loader's complaint goes to the debug log
    EXPECT_EQ(ExtLoadFile(&loc), kErrLibLoad);
    EXPECT_EQ(ExtLoadFile(&loc), kErrLibLoad);
  }
  TFileLoc missing(TString::FromUtf8(testing::TempDir() + "no-such-library.so"));
  EXPECT_EQ(ExtLoadFile(&missing), kErrLibMissing);
  std::remove(path.c_str());
}

}  // namespace
