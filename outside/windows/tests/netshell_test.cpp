// The network connections, the shell's My Computer and menus, and the other
// forms of the window calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/shell.h"
#include "windows/winsys.h"
#include "windows/wnet.h"

namespace {

class NetShellTest : public TempDriveTest {
 protected:
  void TearDown() override {
    // A test may switch the reported version to 95/98, so it is put back here for the tests that
    // follow.
    WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    TempDriveTest::TearDown();
  }
};

TEST_F(NetShellTest, EnumerationPacksWhatFitsInBothForms) {
  HANDLE h = nullptr;
  // With no share mapped there is no network to enumerate, so this check has to come before the
  // first MapFolder.
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, nullptr, &h), ERROR_NO_NETWORK);
  MapFolder(u"\\\\srv\\a", "a");
  MapFolder(u"\\\\srv\\bb", "b");
  MapFolder(u"\\\\other\\c", "c");
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &h), 87u);

  char16_t server[] = u"\\\\SRV";
  NETRESOURCEW w{};
  w.lpRemoteName = server;  // names compare without case
  // The zeroed dwUsage does not mark the resource as a container, so it cannot be opened for
  // enumeration even though the server exists.
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &w, &h), ERROR_NOT_CONTAINER);
  w.dwUsage = RESOURCEUSAGE_CONTAINER;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &w, &h), 0u);
  alignas(8) uint8_t buffer[512];
  // On input count is the most entries wanted and size the bytes available; on return count is the
  // number of entries delivered.
  DWORD count = 1, size = sizeof buffer;
  ASSERT_EQ(WNetEnumResourceW(h, &count, buffer, &size), 0u);
  ASSERT_EQ(count, 1u);  // as many as asked
  NETRESOURCEW got;
  // The entry is copied out of the raw bytes, but its string pointers are still those the call
  // wrote, so the texts are checked before buffer is used again.
  memcpy(&got, buffer, sizeof got);
  EXPECT_EQ(std::u16string(got.lpRemoteName), u"\\\\srv\\a");
  EXPECT_EQ(std::u16string(got.lpProvider), WIN_NETWORK_NAME);
  EXPECT_EQ(got.dwType, RESOURCETYPE_DISK);
  EXPECT_EQ(got.lpLocalName, nullptr);
  // A failed call reports the size it needs and does not use up the entry: the retry with the full
  // buffer still delivers \\srv\bb, and only then is the enumeration at its end.
  size = sizeof(NETRESOURCEW);  // no room for the texts
  count = 0xFFFFFFFFu;
  EXPECT_EQ(WNetEnumResourceW(h, &count, buffer, &size), ERROR_MORE_DATA);
  EXPECT_GT(size, sizeof(NETRESOURCEW));
  size = sizeof buffer;
  EXPECT_EQ(WNetEnumResourceW(h, &count, buffer, &size), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(WNetEnumResourceW(h, &count, buffer, &size), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(WNetCloseEnum(h), 0u);
  // Closing ends the handle's life, so a second close answers 6, the invalid handle error.
  EXPECT_EQ(WNetCloseEnum(h), 6u);

  // 95/98: the network has no remote name; the ANSI form.
  WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, nullptr, &h), 0u);
  count = 0xFFFFFFFFu;
  size = sizeof buffer;
  ASSERT_EQ(WNetEnumResourceA(h, &count, buffer, &size), 0u);
  NETRESOURCEA a;
  memcpy(&a, buffer, sizeof a);
  EXPECT_EQ(a.dwDisplayType, RESOURCEDISPLAYTYPE_NETWORK);
  EXPECT_EQ(a.lpRemoteName, nullptr);
  EXPECT_STREQ(a.lpProvider, "Kestrum Network");
  WNetCloseEnum(h);
  char network[] = "Kestrum Network";
  NETRESOURCEA byName{};
  byName.lpRemoteName = network;  // what 95/98 passes for a network
  byName.dwUsage = RESOURCEUSAGE_CONTAINER;
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &byName, &h), 0u);
  count = 0xFFFFFFFFu;
  ASSERT_EQ(WNetEnumResourceA(h, &count, buffer, &size), 0u);
  EXPECT_EQ(count, 2u);  // \\srv and \\other
  WNetCloseEnum(h);
}

// A share the table marks as refusing: every path call on it answers 5 but its
// type; a server refuses its enumeration only when all its shares refuse.
TEST_F(NetShellTest, ARefusingShareAnswersAccessDenied) {
  // The state folder has to exist before the table is kept in it, because the reload at the end of
  // the test reads the table back from there.
  ASSERT_EQ(mkdir((base_ + "/state").c_str(), 0755), 0);
  WinSetStateFolder(base_ + "/state");
  MapFolder(u"\\\\srv\\open", "open", DRIVE_REMOTE);
  MapFolder(u"\\\\srv\\shut", "shut", DRIVE_REMOTE);
  MapFolder(u"\\\\box\\shut", "boxshut", DRIVE_REMOTE);
  // Each d is a copy, so the flag takes effect only once WinMapDrive stores the entry again under
  // the same root. The suffix matches \\srv\shut and \\box\shut but not \\srv\open.
  for (WinDrive d : WinDrivesList())
    if (d.root.ends_with(u"shut")) {
      d.refusesAccess = true;
      ASSERT_TRUE(WinMapDrive(d));
    }
  WIN32_FIND_DATAW found;
  EXPECT_EQ(FindFirstFileW(u"\\\\srv\\shut\\*", &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(GetVolumeInformationW(u"\\\\srv\\shut\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetDriveTypeW(u"\\\\srv\\shut\\"), UINT(DRIVE_REMOTE));
  HANDLE h = FindFirstFileW(u"\\\\srv\\open\\*", &found);
  // An empty folder may report that no file was found; what matters is that the open share beside
  // the refusing one does not answer access denied.
  EXPECT_TRUE(h != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);

  struct Case {
    char16_t server[8];
    DWORD code;
  } cases[] = {{u"\\\\srv", 0}, {u"\\\\box", ERROR_ACCESS_DENIED}};
  // \\srv still has one open share and can be enumerated, while the only share of \\box refuses,
  // so the whole server does.
  for (Case& c : cases) {
    NETRESOURCEW w{};
    w.lpRemoteName = c.server;
    w.dwUsage = RESOURCEUSAGE_CONTAINER;
    h = nullptr;
    EXPECT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &w, &h), c.code);
    if (c.code == 0) WNetCloseEnum(h);
  }
  // The setting is kept with the table.
  WinDrivesReload();
  // Adding up the flags counts the refusing entries: the two shut shares, each present once after
  // the reload.
  int refusing = 0;
  for (const WinDrive& d : WinDrivesList()) refusing += d.refusesAccess;
  EXPECT_EQ(refusing, 2);
}

TEST_F(NetShellTest, ConnectionsAndTheirErrors) {
  char16_t share[] = u"\\\\srv\\a", missing[] = u"\\\\srv\\zz", noServer[] = u"\\\\nobody\\a";
  char16_t y[] = u"Y:", t[] = u"T:", bad[] = u"YY";
  NETRESOURCEW nr{};
  nr.dwType = RESOURCETYPE_DISK;
  nr.lpRemoteName = share;
  EXPECT_EQ(WNetAddConnection2W(&nr, nullptr, nullptr, 0), ERROR_NO_NETWORK);
  MapFolder(u"\\\\srv\\a", "a");
  MapFolder(u"T:", "t");
  // The cases run in order and build on each other. A missing share on a known server differs from
  // an unknown server, T: is taken by the table, and Y: succeeds once and is then already
  // assigned.
  struct Case {
    char16_t* local;
    char16_t* remote;
    DWORD result;
  } cases[] = {
      {nullptr, missing, ERROR_BAD_NET_NAME}, {nullptr, noServer, ERROR_BAD_NETPATH},
      {bad, share, ERROR_BAD_DEVICE},         {t, share, ERROR_ALREADY_ASSIGNED},
      {y, share, 0},                          {y, share, ERROR_ALREADY_ASSIGNED},
  };
  for (const Case& c : cases) {
    nr.lpLocalName = c.local;
    nr.lpRemoteName = c.remote;
    EXPECT_EQ(WNetAddConnection2W(&nr, nullptr, nullptr, 0), c.result);
  }
  EXPECT_EQ(GetDriveTypeW(u"Y:\\"), DRIVE_REMOTE);
  char16_t out[8];
  // \\srv\a has 7 units and needs 8 with its terminator, so a length of 4 fails and is replaced by
  // the required 8.
  DWORD length = 4;
  EXPECT_EQ(WNetGetConnectionW(u"y:", out, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 8u);
  char ansi[16];
  DWORD alen = sizeof ansi;
  EXPECT_EQ(WNetGetConnectionA("Y:", ansi, &alen), 0u);
  EXPECT_STREQ(ansi, "\\\\srv\\a");
  // T: is mapped in the table but not connected to a share, so it has no remote name to give.
  EXPECT_EQ(WNetGetConnectionA("T:", ansi, &alen), ERROR_NOT_CONNECTED);

  char16_t me[256], user[256];
  DWORD n = 256;
  ASSERT_TRUE(GetUserNameW(me, &n));
  // The length is both input and output, so the capacity is set again before each call.
  n = 256;
  EXPECT_EQ(WNetGetUserW(nullptr, user, &n), 0u);
  EXPECT_EQ(std::u16string(user), me);
  n = 256;
  // A path below a connected drive is resolved to that drive's connection, and the user given is
  // the current one.
  EXPECT_EQ(WNetGetUserW(u"Y:\\dir", user, &n), 0u);
  n = 256;
  EXPECT_EQ(WNetGetUserW(u"\\\\srv\\ab", user, &n), ERROR_NOT_CONNECTED);  // not below \\srv\a

  DWORD code = 7;
  char16_t text[64], provider[64];
  EXPECT_EQ(WNetGetLastErrorW(&code, text, 64, provider, 64), 0u);
  EXPECT_EQ(code, 0u);  // nothing extended on this thread
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\srv\\a", 0, 0), ERROR_NOT_CONNECTED);  // Y:'s goes by its letter
  EXPECT_EQ(WNetCancelConnection2A("y:", 0, 0), 0u);
  EXPECT_EQ(GetDriveTypeW(u"Y:\\"), DRIVE_NO_ROOT_DIR);

  // A letterless connection is forgotten once its share is no longer mapped.
  nr.lpLocalName = nullptr;
  // The loop above left lpRemoteName at \\srv\a, so clearing the local name is enough to connect
  // that share without a letter.
  ASSERT_EQ(WNetAddConnection2W(&nr, nullptr, nullptr, 0), 0u);
  n = 256;
  EXPECT_EQ(WNetGetUserW(u"\\\\srv\\a\\f", user, &n), 0u);
  ASSERT_TRUE(WinUnmapDrive(u"\\\\srv\\a"));
  n = 256;
  EXPECT_EQ(WNetGetUserW(u"\\\\srv\\a", user, &n), ERROR_NOT_CONNECTED);
  // Mapping the share again does not revive the forgotten connection, so there is still nothing to
  // cancel.
  MapFolder(u"\\\\srv\\a", "a");
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\srv\\a", 0, 0), ERROR_NOT_CONNECTED);

  // A remote drive of the table over a share's folder answers that share.
  MapFolder(u"R:", "a", DRIVE_REMOTE);
  alen = sizeof ansi;
  EXPECT_EQ(WNetGetConnectionA("R:", ansi, &alen), 0u);
  EXPECT_STREQ(ansi, "\\\\srv\\a");
}

TEST_F(NetShellTest, MyComputerNamesMenusAndEject) {
  MapFolder(u"C:", "c");
  MapFolder(u"E:", "e", DRIVE_REMOVABLE);
  // D: is mapped after E: on purpose of the name check below, which expects letter order; its
  // label Setup also takes the place of a generic name.
  MapFolder(u"D:", "d", DRIVE_CDROM, u"Setup");
  IMalloc* m = nullptr;
  ITEMIDLIST* drives = nullptr;
  IShellFolder* desktop = nullptr;
  IShellFolder* computer = nullptr;
  IEnumIDList* list = nullptr;
  ASSERT_EQ(SHGetMalloc(&m), S_OK);
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 5, &drives), E_INVALIDARG);
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives), S_OK);
  ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
  EXPECT_EQ(desktop->BindToObject(drives, nullptr, IID_IContextMenu, reinterpret_cast<void**>(&computer)),
            E_NOINTERFACE);
  ASSERT_EQ(desktop->BindToObject(drives, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&computer)),
            S_OK);
  // Drives count as folders, so asking for non-folders alone gives S_FALSE, which is a success
  // code and must be compared exactly.
  EXPECT_EQ(computer->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &list), S_FALSE);
  ASSERT_EQ(computer->EnumObjects(nullptr, SHCONTF_FOLDERS, &list), S_OK);
  std::vector<std::u16string> names;
  ITEMIDLIST* item = nullptr;
  ITEMIDLIST* removable = nullptr;
  ULONG got = 0;
  // The caller owns each item that Next returns. All are freed at once except the one for E:,
  // which is kept for the context menu and freed at the end.
  while (list->Next(1, &item, &got) == S_OK) {
    STRRET r{};
    ASSERT_EQ(computer->GetDisplayNameOf(item, SHGDN_INFOLDER, &r), S_OK);
    ASSERT_EQ(r.uType, STRRET_WSTR);
    names.push_back(r.pOleStr);
    // The display name is allocated for the caller as well, and may be freed here because names
    // holds its own copy.
    m->Free(r.pOleStr);
    if (names.back() == u"Removable Disk (E:)") removable = item;
    else m->Free(item);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Local Disk (C:)", u"Setup (D:)", u"Removable Disk (E:)"}));
  ASSERT_NE(removable, nullptr);

  IContextMenu* cm = nullptr;
  const ITEMIDLIST* one[1] = {removable};
  ASSERT_EQ(computer->GetUIObjectOf(nullptr, 1, one, IID_IContextMenu, nullptr,
                                    reinterpret_cast<void**>(&cm)),
            S_OK);
  HMENU menu = CreatePopupMenu();
  // Ids start at 10, and the result is the highest id offset used plus one: offsets 0 to 3 give 4.
  EXPECT_EQ(cm->QueryContextMenu(menu, 0, 10, 100, CMF_EXPLORE), HRESULT(4));
  std::vector<std::string> texts;
  int eject = -1;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    // Four bytes hold three characters and the terminator, so &Eject arrives as &Ej, which shows
    // that long texts are cut and still terminated.
    char t[4];
    GetMenuStringA(menu, UINT(i), t, sizeof t, MF_BYPOSITION);  // cut to three bytes
    texts.push_back(t);
    if (GetMenuState(menu, UINT(i), MF_BYPOSITION) & MF_SEPARATOR) {
      EXPECT_EQ(GetMenuItemID(menu, i), 0xFFFFFFFFu);
    }
    char full[32];
    if (GetMenuStringA(menu, UINT(i), full, sizeof full, MF_BYPOSITION) && std::string(full) == "&Eject")
      eject = i;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"&Op", "E&x", "", "&Ej", "", "P&r"}));
  // Positions count separators, so Eject is at 3, while ids skip them, so its id is 12.
  ASSERT_EQ(eject, 3);
  EXPECT_EQ(GetMenuItemID(menu, eject), 12u);

  // A lambda passed as a plain function pointer cannot capture locals, hence the static string. It
  // outlives the test, so it is cleared in case the test runs again.
  static std::u16string ejected;
  ejected.clear();
  WinSetEjectHandler([](char16_t letter) -> DWORD {
    ejected += letter;
    return 0;
  });
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // A small integer in place of a verb string is the command's offset from the first id: 12 - 10 =
  // 2 selects Eject.
  info.lpVerb = reinterpret_cast<const char*>(uintptr_t(2));
  EXPECT_EQ(cm->InvokeCommand(&info), S_OK);
  // Locking with a small e and unlocking with a capital E shows that the letter's case does not
  // matter. The locked attempt fails with 108 without reaching the handler, so ejected holds a
  // single E.
  WinSetMediaLocked(u'e', 1);
  EXPECT_EQ(cm->InvokeCommand(&info), HRESULT_FROM_WIN32(108u));
  WinSetMediaLocked(u'E', 0);
  info.lpVerb = nullptr;  // Open: nothing of that kind here
  EXPECT_EQ(cm->InvokeCommand(&info), E_NOTIMPL);
  EXPECT_EQ(ejected, u"E");
  // The handler is process state, so it is removed before other tests can reach it.
  WinSetEjectHandler(nullptr);

  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_FALSE(DestroyMenu(menu));
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  // A count of 0 from Release shows that no reference was leaked. The allocator is released last
  // because it still has to free the item lists.
  EXPECT_EQ(cm->Release(), 0u);
  m->Free(removable);
  EXPECT_EQ(list->Release(), 0u);
  EXPECT_EQ(computer->Release(), 0u);
  EXPECT_EQ(desktop->Release(), 0u);
  m->Free(drives);
  m->Release();
}

LRESULT Plain(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProcA(h, msg, w, l); }

TEST_F(NetShellTest, AnsiAndAtomWindowForms) {
  // A pointer value below 0x10000 is read as an atom and not as the address of a name.
  WNDCLASSA a{0, Plain, reinterpret_cast<const char*>(uintptr_t(0xC001))};
  EXPECT_EQ(RegisterClassA(&a), 0);  // an atom cannot name a new class
  EXPECT_EQ(GetLastError(), 87u);
  a.lpszClassName = "Ansi Class \xe9";
  ATOM atom = RegisterClassA(&a);
  ASSERT_NE(atom, 0);
  const char* byAtom = reinterpret_cast<const char*>(uintptr_t(atom));
  // The class is found although the letters differ in case, and the byte above ASCII has to
  // survive the ANSI conversion in both calls for the names to match.
  HWND w = CreateWindowExA(0, "ANSI CLASS \xe9", "t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  // A class cannot be unregistered while one of its windows exists, which gives 1412; once the
  // window is destroyed the same call succeeds.
  EXPECT_FALSE(UnregisterClassA(byAtom, nullptr));
  EXPECT_EQ(GetLastError(), 1412u);
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_TRUE(UnregisterClassA(byAtom, nullptr));
  // After unregistration the atom no longer names a class, so creating a window by it fails with
  // 1407.
  EXPECT_EQ(CreateWindowExA(0, byAtom, nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1407u);
}

}  // namespace
