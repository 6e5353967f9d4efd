// The settings folder's instance lock and its Windows path.
#include <unistd.h>

#include "hosttest.h"
#include "instance.h"
#include "windows/winfiles.h"

namespace {

// The lock lasts as long as the returned descriptor: a second call is refused even within one
// process, and closing the descriptor frees the folder.
TEST(HostInstance, OneHolderAtATime) {
  TempFolder tmp;
  const int first = HostLockInstance(tmp.path);
  ASSERT_GE(first, 0);
  EXPECT_EQ(HostLockInstance(tmp.path), kInstanceTaken);
  close(first);
  const int again = HostLockInstance(tmp.path);
  EXPECT_GE(again, 0);
  close(again);
  EXPECT_EQ(HostLockInstance(tmp.path + "/missing"), -36);
}

TEST(HostInstance, TheFolderIsNamedUnderItsNearestDrive) {
  TempFolder tmp;
  fs::create_directories(tmp.path + "/a/b c/set?tings");
  fs::create_directories(tmp.path + "/other");
  // The drive table outlives a test, so it is emptied here and again at the end.
  WinDrivesClear();
  // U: lies inside T:, so a folder under /a fits both and the deeper one must win.
  for (auto [root, folder] : {std::pair{u"T:", tmp.path}, {u"U:", tmp.path + "/a"}}) {
    WinDrive d;
    d.root = root;
    d.folder = folder;
    ASSERT_TRUE(WinMapDrive(d));
  }
  const struct {
    std::string dir;
    std::u16string want;
  } cases[] = {
      {tmp.path + "/a/b c/set?tings", u"U:\\b c\\set\uF025tings"},
      {tmp.path + "/a/", u"U:"},
      {tmp.path + "/other/../a/b c", u"U:\\b c"},
      {tmp.path + "/other", u"T:\\other"},
      {tmp.path + "/missing", u""},
      {"/", u""},
  };
  // A '?' comes back as U+F025, since a Windows name cannot hold it; a missing folder gives ""
  // although T: covers its parent.
  for (const auto& c : cases) EXPECT_EQ(HostWindowsPath(c.dir), c.want) << c.dir;
  // Under a given drive: the path as that drive names it, even where another is nearer.
  EXPECT_EQ(WinPathOfLinux(tmp.path + "/a/b c", u"T:"), u"T:\\a\\b c");
  EXPECT_EQ(WinPathOfLinux(tmp.path + "/a/b c", u"u:"), u"U:\\b c");
  // Empty both for a folder outside the drive asked for and for a letter not mapped.
  EXPECT_EQ(WinPathOfLinux(tmp.path + "/other", u"U:"), u"");
  EXPECT_EQ(WinPathOfLinux(tmp.path + "/other", u"V:"), u"");
  WinDrivesClear();
}

}  // namespace
