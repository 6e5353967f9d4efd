// A handful of crash trials: a child writing a file set is killed at random moments.
#include <linux/limits.h>

#include <random>

#include "crashtrial.h"
#include "spine/tests/kernel_fixture.h"

namespace {

std::string ChildPath() {
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1) + "arcfile_child";
}

class ArcFileCrashTest : public KernelTest {};

TEST_F(ArcFileCrashTest, EveryKillLeavesACatalogThatMatchesTheData) {
  std::string tmpl = testing::TempDir() + "arccrash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(crashtrial::Create(tmpl), 0);
  std::mt19937 rng(20261214);
  for (int trial = 0; trial < 6; ++trial) {
    int after = int(rng() % 11);  // reports to wait for: 0 kills at once
    EXPECT_EQ(crashtrial::Trial(ChildPath(), tmpl, after, 30000), "") << "trial " << trial << " after " << after;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
