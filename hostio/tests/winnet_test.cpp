// The Windows layer's network, session, window and shell members over the
// stand-in's drive table, connections, window system and My Computer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/windisk.h"
#include "logsink.h"
#include "voltemp.h"
#include "windows/shell.h"
#include "windows/wnet.h"

using namespace hostio;

namespace {

// Copies exactly Length() units from Data(), so a null inside the text would count in a comparison
// instead of ending it.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// Each test maps the roots it needs through Map or MapShares. A test that has not done so yet sees
// no share at all, which EnumerationErrors relies on.
class WinNetTest : public VolumeTest {
 protected:
  // Maps root to a new folder of the test volume.
  void Map(const char16_t* root, const std::string& folder, UINT type = DRIVE_FIXED,
           const char16_t* label = u"") {
    std::string path = base_ + "/" + folder;
    // mkdir makes a single level, so folder has to be one plain name directly under base_, such as
    // "docs".
    mkdir(path.c_str(), 0755);
    WinDrive d;
    d.root = root;
    d.folder = path;
    d.type = type;
    d.label = label;
    // A fatal assertion in a helper leaves the helper alone: the calling test runs on, with the
    // failure recorded.
    ASSERT_TRUE(WinMapDrive(d));
  }
  // Two servers, the first with two shares. Tests compare whole lists of names, so they count on
  // srv1 before srv2 and docs before pics.
  void MapShares() {
    Map(u"\\\\srv1\\docs", "docs");
    Map(u"\\\\srv1\\pics", "pics");
    Map(u"\\\\srv2\\x", "x");
  }
  // Every resource inside container (or the error of opening or reading).
  static int List(const TNetResource& container, const TPCString* provider,
                  std::vector<TNetResource>* out, uint32_t bufferSize = 65535) {
    TNetEnum e;
    // A failed open returns here, before there is a handle to close, and leaves out as it was.
    int err = UNetOpenEnum(&e.m_handle, &container, provider);
    if (err) return err;
    // The block and the size reported to the call are separate fields, so both are set to agree;
    // EnumerationErrors sets them apart on purpose.
    e.m_buffer.SetSize(bufferSize);
    e.m_bufferSize = bufferSize;
    // The outer call fills the block and the inner loop unpacks it. One block can hold several
    // resources, so it is emptied before the next call fills it again.
    while ((err = UNetEnumResource(&e)) == 0) {
      TNetResource r;
      while (UNetGetResource(&e, &r) == 0) out->push_back(r);
    }
    WNetCloseEnum(e.m_handle);
    // Leaves no closed handle behind in e when it goes out of scope.
    e.m_handle = nullptr;
    // ERROR_NO_MORE_ITEMS is the normal end and becomes 0. Another code is passed on, and out then
    // keeps whatever was read before it.
    return err == int(ERROR_NO_MORE_ITEMS) ? 0 : err;
  }
  // Display types used here are 0 for the top, 6 for a network, 2 for a server and 3 for a share.
  // Usage 1 means connectable, 2 a container.
  static TNetResource Res(uint32_t display, uint32_t usage, const char16_t* name) {
    TNetResource r;
    r.m_displayType = display;
    r.m_usage = usage;
    r.m_remoteName = name;
    return r;
  }
};

// Goes down the tree one level per row: the top gives the network, the network its servers, a
// server its shares. The last three rows fail in the open or the read and must list nothing. NT
// and 9x have to give the same answers.
TEST_F(WinNetTest, BrowsesNetworkServersAndShares) {
  MapShares();
  TPCString other(u"Other Net");
  struct Case {
    TNetResource container;
    const TPCString* provider;
    int result;
    std::vector<std::u16string> names;
    uint32_t display;
  } cases[] = {
      // Empty remote name: the top; the provider is not used.
      {Res(0, 2, u""), &other, 0, {u"Kestrum Network"}, 6},
      // A network goes as the provider; the provider argument is not used.
      {Res(6, 2, u"Kestrum Network"), &other, 0, {u"\\\\srv1", u"\\\\srv2"}, 2},
      {Res(2, 2, u"\\\\srv1"), nullptr, 0, {u"\\\\srv1\\docs", u"\\\\srv1\\pics"}, 3},
      // Otherwise a given provider goes with the remote name.
      {Res(2, 2, u"\\\\srv1"), &other, int(ERROR_BAD_PROVIDER), {}, 0},
      {Res(2, 2, u"\\\\nobody"), nullptr, int(ERROR_BAD_NETPATH), {}, 0},
      {Res(3, 1, u"\\\\srv2\\x"), nullptr, int(ERROR_NOT_CONTAINER), {}, 0},
  };
  for (bool nt : {true, false}) {
    SetNT(nt);
    for (const Case& c : cases) {
      // &c - cases is the row's index, so a failure in the fourth row on 95/98 is marked "9x 3".
      SCOPED_TRACE(std::string(nt ? "NT " : "9x ") + std::to_string(&c - cases));
      std::vector<TNetResource> got;
      ASSERT_EQ(List(c.container, c.provider, &got), c.result);
      // Fatal on a wrong count, because the loop below uses got's size to index c.names.
      ASSERT_EQ(got.size(), c.names.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(U(got[i].m_remoteName), c.names[i]);  // 9x: the network's provider name
        EXPECT_EQ(got[i].m_displayType, c.display);
        // A share can be connected to, so its usage is 1; networks and servers come back as
        // containers, usage 2.
        EXPECT_EQ(got[i].m_usage, c.display == 3 ? 1u : 2u);
      }
    }
  }
}

// The same record, a server marked connectable, is refused on NT, where its own usage counts, and
// opened on 9x, where it does not.
TEST_F(WinNetTest, NTPassesTheUsage9xAsksForAContainer) {
  MapShares();
  TNetResource connectable = Res(2, 1, u"\\\\srv1");
  std::vector<TNetResource> got;
  SetNT(true);
  EXPECT_EQ(List(connectable, nullptr, &got), int(ERROR_NOT_CONTAINER));
  SetNT(false);
  EXPECT_EQ(List(connectable, nullptr, &got), 0);
  // got was not cleared between the calls, so a count of 2 also shows that the refused NT call
  // added nothing.
  EXPECT_EQ(got.size(), 2u);
}

// Follows one handle through a block that is too small, a second try with the size asked for, and
// a read after closing. The check without a network has to come before MapShares.
TEST_F(WinNetTest, EnumerationErrors) {
  TNetResource top = Res(0, 2, u"");
  std::vector<TNetResource> got;
  EXPECT_EQ(List(top, nullptr, &got), int(ERROR_NO_NETWORK));  // no share mapped

  MapShares();
  TNetEnum e;
  // The handle stays open over both reads: the one that fails for lack of room does not use up the
  // record, since the next still gets it.
  ASSERT_EQ(UNetOpenEnum(&e.m_handle, &top, nullptr), 0);
  e.m_buffer.SetSize(16);
  e.m_bufferSize = 65535;  // more than the block: only the block is offered
  EXPECT_EQ(UNetEnumResource(&e), int(ERROR_MORE_DATA));
  EXPECT_GT(e.m_bufferSize, 16u);  // the size needed
  EXPECT_EQ(e.m_count, 0u);
  TNetResource r;
  // Nothing was stored, so unpacking ends at once with the same code as at the end of a used-up
  // block.
  EXPECT_EQ(UNetGetResource(&e, &r), int(ERROR_NO_MORE_ITEMS));
  // The failed read left the size needed in m_bufferSize, so it sizes the new block and already
  // serves as the size offered to the next read.
  e.m_buffer.SetSize(e.m_bufferSize);
  EXPECT_EQ(UNetEnumResource(&e), 0);
  EXPECT_EQ(e.m_count, 1u);
  EXPECT_EQ(WNetCloseEnum(e.m_handle), 0u);
  // 6 is ERROR_INVALID_HANDLE; e still holds the handle just closed, because WNetCloseEnum gets
  // its value and cannot clear the field.
  EXPECT_EQ(UNetEnumResource(&e), 6);  // closed
}

// The connection made in a pass is also cancelled in it, so the 9x pass starts from the same state
// as the NT pass.
TEST_F(WinNetTest, ConnectionsUsersAndLastError) {
  MapShares();
  TPCString me, none, someone(u"mallory"), pw(u"pw");
  ASSERT_EQ(UGetUserName(&me), 0);
  for (bool nt : {true, false}) {
    SetNT(nt);
    TNetResource docs = Res(3, 1, u"\\\\srv1\\docs");
    TPCString docsPath(u"\\\\srv1\\docs\\"), user;
    EXPECT_EQ(UNetGetUser(&docsPath, &user), 0);  // not connected: the local user
    EXPECT_EQ(U(user), U(me));
    EXPECT_EQ(UNetAddConnection2(&docs, &none, &pw), 0);  // empty user: the current one
    // Emptied first, so that the name checked next has to come from this call and not from the one
    // before the connection.
    user = u"";
    EXPECT_EQ(UNetGetUser(&docsPath, &user), 0);
    EXPECT_EQ(U(user), U(me));
    EXPECT_EQ(UNetCancelConnection2(&docs, 0), 0);
    // The first cancel ended the connection, so there is nothing left for the second, and passing
    // 1 in place of 0 does not change that.
    EXPECT_EQ(UNetCancelConnection2(&docs, 1), int(ERROR_NOT_CONNECTED));

    TNetResource nope = Res(3, 1, u"\\\\srv1\\nope");
    EXPECT_EQ(UNetAddConnection2(&nope, nullptr, nullptr), int(ERROR_BAD_NET_NAME));
    // ERROR_EXTENDED_ERROR says no more than that the network has details of its own;
    // UNetGetLastError has to be called to learn them.
    EXPECT_EQ(UNetAddConnection2(&docs, &someone, &pw), int(ERROR_EXTENDED_ERROR));
    TPCString text, provider;
    int extended = 0;
    // The return value is the Win32 code of the failure, while extended gets the network's own
    // number, here 1, and the text names the refused user.
    EXPECT_EQ(UNetGetLastError(&text, &provider, &extended), int(ERROR_LOGON_FAILURE));
    EXPECT_EQ(extended, 1);
    EXPECT_EQ(U(provider), u"Kestrum Network");
    EXPECT_NE(text.FindSubstring(TPCString(u"mallory")), -1);
    // Text and provider can be left out with null. Getting the same code again shows that reading
    // the error does not clear it.
    EXPECT_EQ(UNetGetLastError(nullptr, nullptr, &extended), int(ERROR_LOGON_FAILURE));
  }
}

// Connects a letter through the plain API, then looks it up through UNetGetConnection by a path on
// it, by a drive without a connection and by a share name, which is no device.
TEST_F(WinNetTest, ConnectionOfALetter) {
  MapShares();
  NETRESOURCEW nr{};
  nr.dwType = RESOURCETYPE_DISK;
  // Writable arrays, since the name fields of NETRESOURCEW point to text that is not const.
  char16_t local[] = u"Z:", remote[] = u"\\\\srv2\\x";
  nr.lpLocalName = local;
  nr.lpRemoteName = remote;
  ASSERT_EQ(WNetAddConnection2W(&nr, nullptr, nullptr, 0), 0u);
  struct Case {
    const char16_t* path;
    int result;
    const char16_t* remote;
  } cases[] = {
      {u"Z:\\dir\\f", 0, u"\\\\srv2\\x"},  // cut to "Z:"
      {u"T:\\", int(ERROR_NOT_CONNECTED), u""},
      {u"\\\\srv2\\x", int(ERROR_BAD_DEVICE), u""},
  };
  for (bool nt : {true, false}) {
    SetNT(nt);
    for (const Case& c : cases) {
      // out starts as "old", so the empty text expected in the failing rows shows that an error
      // clears it.
      TPCString path(c.path), out(u"old");
      EXPECT_EQ(UNetGetConnection(&path, &out), c.result) << (nt ? "NT " : "9x ") << U(path).size();
      EXPECT_EQ(U(out), c.remote);
    }
  }
  EXPECT_EQ(WNetCancelConnection2W(u"Z:", 0, 0), 0u);
  unsigned kind = 0;
  TPCString z(u"Z:\\");
  // 15 is ERROR_INVALID_DRIVE.
  EXPECT_EQ(UGetDriveType(&z, &kind), 15);  // the letter went with its connection
}

// Stand-in session entry points of the server API.
struct FakeSessions {
  // The fakes are plain functions without an object, so each leaves its last arguments in static
  // fields for the test to read afterwards.
  static inline std::u16string deleted;
  static inline std::string deletedAnsi;
  static inline unsigned size = 0;
  static DWORD DelNT(const char16_t* server, const char16_t* client, const char16_t* user) {
    // A server or user that is not null turns the record into "?", so one comparison in the test
    // checks all three arguments.
    deleted = server || user ? u"?" : client;
    // Not zero on purpose: the test expects this very number back from UNetSessionDel, which shows
    // that the code is passed on unchanged.
    return 2312;  // no such session
  }
  // The 95/98 form takes byte strings and has a reserved number where NT has the user name, so it
  // needs its own fake and its own record.
  static unsigned Del95(const char* server, const char* client, short reserved) {
    deletedAnsi = server || reserved ? "?" : client;
    return 0;
  }
  static unsigned Enum95(const char* server, short level, char* buffer, unsigned short bytes,
                         unsigned short* read, unsigned short* total) {
    // Static because the record copied out below holds pointers to these texts, which are read
    // after this function has returned. The byte 0xE9 lies outside ASCII and so tests the
    // conversion both ways.
    static char pc[] = "PC\xe9", bob[] = "bob";
    // Stored before the arguments are checked, so even a refused call leaves the size it was
    // offered.
    size = bytes;
    // 124 is ERROR_INVALID_LEVEL; this fake serves level 50 alone.
    if (server || level != 50) return 124;
    SessionInfo50 s{};
    s.clientName = pc;
    s.userName = bob;
    s.openFiles = 5;
    memcpy(buffer, &s, sizeof s);
    *read = *total = 1;
    return 0;
  }
};

// Three stages use the same calls: no entry points, NT with the loaded enumeration and a fake
// deletion, then 95/98 with fakes for both. SetNT decides which of the two sets is used.
TEST_F(WinNetTest, SessionsOnNTAnd9x) {
  // The cast reaches the one table the calls go through. Changes to it outlast the test, so both
  // sets are saved here and put back at the end.
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const TRunTimeLinking::NetSet savedNT = rt.nt, saved95 = rt.w9x;
  TSessInfo info;
  info.m_clientName = u"PC1";

  // Nothing bound: 1.
  rt.nt = rt.w9x = TRunTimeLinking::NetSet{};
  for (bool nt : {true, false}) {
    SetNT(nt);
    TSessEnum e;
    EXPECT_EQ(UNetSessionEnum(&e), 1);
    EXPECT_EQ(UNetSessionDel(&info), 1);
  }

  // NT: the entry point bound at load from the stand-in library, level 1.
  rt.nt = savedNT;
  ASSERT_NE(rt.nt.NetSessionEnum, nullptr);
  // The table keeps one generic pointer type, so nothing checks a signature here: each fake must
  // take exactly the parameters its caller passes.
  rt.nt.NetSessionDel = reinterpret_cast<HIOProc>(&FakeSessions::DelNT);
  rt.w9x.NetSessionEnum = reinterpret_cast<HIOProc>(&FakeSessions::Enum95);
  rt.w9x.NetSessionDel = reinterpret_cast<HIOProc>(&FakeSessions::Del95);
  SetNT(true);
  {
    TSessEnum e;
    e.m_bufferSize = 4096;
    ASSERT_EQ(UNetSessionEnum(&e), 0);
    EXPECT_EQ(e.m_count, 2u);
    EXPECT_EQ(e.m_total, 2u);
    std::vector<std::pair<std::u16string, uint32_t>> got;
    // UNetSessionGetInfo reads the session at m_index without moving on, so the loop advances it.
    // With two sessions it stops at index 2.
    for (; UNetSessionGetInfo(&e, &info) == 0; ++e.m_index) got.push_back({U(info.m_clientName), info.m_openFiles});
    EXPECT_EQ(got, (std::vector<std::pair<std::u16string, uint32_t>>{{u"PC1", 3}, {u"PC2", 0}}));
    EXPECT_EQ(UNetSessionDel(&info), 2312);
    // info still holds the last session read, PC2. The name was read without backslashes, so
    // UNetSessionDel puts the two in front.
    EXPECT_EQ(FakeSessions::deleted, u"\\\\PC2");
  }

  SetNT(false);
  {
    TSessEnum e;
    e.m_buffer.SetSize(65536);
    // The 95/98 call takes a 16-bit size, in which 65536 would arrive as 0; the block itself may
    // be larger than the size passed.
    e.m_bufferSize = 65536;
    ASSERT_EQ(UNetSessionEnum(&e), 0);
    EXPECT_EQ(FakeSessions::size, 65535u);  // capped
    ASSERT_EQ(e.m_count, 1u);
    ASSERT_EQ(UNetSessionGetInfo(&e, &info), 0);
    // Byte 0xE9 became U+00E9 on reading; the deletion below has to turn it back into the same
    // byte.
    EXPECT_EQ(U(info.m_clientName), u"PC\u00e9");
    EXPECT_EQ(info.m_openFiles, 5u);
    EXPECT_EQ(UNetSessionDel(&info), 0);
    EXPECT_EQ(FakeSessions::deletedAnsi, "\\\\PC\xe9");
    // One past the single session read.
    e.m_index = 1;
    EXPECT_EQ(UNetSessionGetInfo(&e, &info), int(ERROR_NO_MORE_ITEMS));
  }
  rt.nt = savedNT;
  rt.w9x = saved95;
}

// Counts the messages a test window sees.
struct Seen {
  static inline int creates = 0, users = 0;
  // Creation already calls this: WM_CREATE arrives before the create call returns. Messages are
  // counted and still passed on, since the default handling is what destroys a window on WM_CLOSE.
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_CREATE) ++creates;
    if (msg == WM_USER) ++users;
    return UDefWindowProc(hwnd, msg, w, l);
  }
};

// Takes a window class through its whole life: registered, refused a second time, used by two
// windows, kept while they exist, and removed after them.
TEST_F(WinNetTest, WindowsAndMessagesOnNTAnd9x) {
  for (bool nt : {true, false}) {
    SetNT(nt);
    SCOPED_TRACE(nt ? "NT" : "9x");
    TPCString cls(nt ? u"Kestrum Test Class \u00e9" : u"Kestrum 9x Class"), menu(u"Menu");
    UWndClass wc;
    wc.wndProc = &Seen::Proc;
    wc.className = &cls;
    wc.menuName = &menu;
    int atom = URegisterClass(&wc);
    ASSERT_NE(atom, 0);
    EXPECT_EQ(URegisterClass(&wc), 0);  // taken
    // An atom travels in the place of the name's pointer. A value this small is no address, so it
    // is cast and must not be dereferenced.
    const auto* byAtom = reinterpret_cast<const TPCString*>(uintptr_t(atom));
    // Likewise a small number in place of the window's text: creation has to succeed without
    // reading from address 7.
    const auto* noName = reinterpret_cast<const TPCString*>(uintptr_t(7));
    // The counters are static, so without this the 9x pass would start from the counts of the NT
    // pass.
    Seen::creates = Seen::users = 0;
    HWND w = UCreateWindowEx(0, byAtom, noName, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // The first window finds the class by its atom and this one by its name; two WM_CREATE
    // messages show that both reached Seen::Proc.
    HWND v = UCreateWindow(&cls, &menu, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Seen::creates, 2);
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    MSG m{};
    // Posting only queues the message. UGetMessage takes it out, returning 1 since it is not
    // WM_QUIT, and UDispatchMessage then brings it to Seen::Proc.
    ASSERT_EQ(UGetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, UINT(WM_USER));
    UDispatchMessage(&m);
    EXPECT_EQ(Seen::users, 1);
    // 1412 is ERROR_CLASS_HAS_WINDOWS.
    EXPECT_EQ(UUnregisterClass(byAtom, nullptr), 1412);  // windows left
    // The default answer to WM_CLOSE destroys the window. Both must be gone before the class can
    // be unregistered.
    UDefWindowProc(w, WM_CLOSE, 0, 0);
    UDefWindowProc(v, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(UUnregisterClass(byAtom, nullptr), 0);
    // 1411 is ERROR_CLASS_DOES_NOT_EXIST: removing the class by its atom took the name with it,
    // and the old atom makes no window either.
    EXPECT_EQ(UUnregisterClass(&cls, nullptr), 1411);
    EXPECT_EQ(UCreateWindowEx(0, byAtom, nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
  }
}

struct Ejected {
  // Grows by one letter per call, so an empty string proves that nothing was ejected and "E" that
  // there was exactly one call, for E:.
  static inline std::u16string letters;
  static inline DWORD answer = 0;
  static DWORD Handler(char16_t letter) {
    letters += letter;
    return answer;
  }
};

TEST_F(WinNetTest, ShellEjectFindsTheDriveByItsName) {
  // D: comes first and names E: inside its label; only the end of a name counts.
  Map(u"D:", "d", DRIVE_REMOVABLE, u"Disk (E:) backup");
  Map(u"E:", "e", DRIVE_REMOVABLE);  // "Removable Disk (E:)"
  // Two ways an eject comes to nothing: G: is locked, so the handler is not called and the result
  // is still 0, while H: reaches the handler, which answers with an error.
  Map(u"G:", "g", DRIVE_REMOVABLE, u"Locked");
  Map(u"H:", "h", DRIVE_REMOVABLE, u"Jammed");
  WinSetMediaLocked(u'G', 1);
  WinSetEjectHandler(&Ejected::Handler);
  struct Case {
    const char16_t* root;
    int result;  // 1: any negative
    const char16_t* ejected;
    DWORD answer;
  } cases[] = {
      {u"E:\\", 0, u"E", 0},
      {u"e:", 0, u"E", 0},
      {u"G:\\", 0, u"", 0},                          // grayed: not invoked
      {u"H:\\", int(HRESULT_FROM_WIN32(21u)), u"H", 21},  // the eject's failure
      {u"T:\\", 1, u"", 0},                          // fixed: no Eject
      {u"X:\\", 1, u"", 0},                          // no such item
      {u"E", 87, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root, c.root + 1));
    Ejected::letters.clear();
    // Set before the call, because the handler returns it. For H: the answer 21 has to come back
    // as the HRESULT 0x80070015, the Win32 code in the low 16 bits.
    Ejected::answer = c.answer;
    TPCString root(c.root);
    int r = TryShellEject(&root);
    // A failing HRESULT is negative as an int; which failure it is does not matter for these rows.
    // The bare "E" gives the plain positive code 87 instead.
    if (c.result == 1) EXPECT_LT(r, 0);
    else EXPECT_EQ(r, c.result);
    EXPECT_EQ(Ejected::letters, c.ejected);
  }
  // Handler and lock are set through free functions, not through the fixture, so the test takes
  // them back itself.
  WinSetEjectHandler(nullptr);
  WinSetMediaLocked(u'G', 0);
}

TEST_F(WinNetTest, CopyItemIdTakesTheFirstItemAlone) {
  // Each item starts with its size in two bytes, low byte first, counting those two: 4 is 2 +
  // "ab", 5 is 2 + "cde". A size of 0 ends the list.
  uint8_t list[] = {4, 0, 'a', 'b', 5, 0, 'c', 'd', 'e', 0, 0};
  IMalloc* a = nullptr;
  ASSERT_EQ(SHGetMalloc(&a), S_OK);
  hostio::SHITEMID* copy = CopyItemID(reinterpret_cast<const hostio::SHITEMID*>(list), a);
  ASSERT_NE(copy, nullptr);
  // The 4 bytes of the first item and a new 2-byte end mark, so the copy is a complete list by
  // itself.
  EXPECT_EQ(a->GetSize(copy), 6u);
  // The literal is split after \x00; otherwise the letters a and b would be read as further hex
  // digits of the escape.
  EXPECT_EQ(memcmp(copy, "\x04\x00" "ab\x00\x00", 6), 0);
  EXPECT_EQ(GetNextItemID(copy), nullptr);
  // The allocator that made the copy has to free it, and so its own reference is released last.
  a->Free(copy);
  a->Release();
}

// A name needs two leading backslashes and a server that is not empty. The share ends at the next
// backslash, and an empty one, as in \\srv\\dir, counts as none.
TEST(NetResourceNames, ServerAndShareParts) {
  struct Case {
    const char16_t* name;
    const char16_t* server;  // null: -1102
    const char16_t* share;
  } cases[] = {
      {u"\\\\srv\\share", u"srv", u"share"},
      {u"\\\\srv\\share\\dir", u"srv", u"share"},
      {u"\\\\srv", u"srv", nullptr},
      {u"\\\\srv\\", u"srv", nullptr},
      {u"\\\\srv\\\\dir", u"srv", nullptr},
      {u"\\\\\\share", nullptr, nullptr},
      {u"\\\\", nullptr, nullptr},
      {u"srv\\share", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    TNetResource r;
    r.m_remoteName = c.name;
    // No row yields "-", so finding it afterwards shows that a failing call left its output alone.
    TPCString server(u"-"), share(u"-");
    EXPECT_EQ(r.GetServerName(&server), c.server ? 0 : -1102);
    EXPECT_EQ(U(server), c.server ? c.server : u"-");
    EXPECT_EQ(r.GetVolumeName(&share), c.share ? 0 : -1102);
    EXPECT_EQ(U(share), c.share ? c.share : u"-");
  }
}

TEST(NetResourceWire, MatchesTheBytesAndRefusesShortRecords) {
  ScopedLogSink logs;
  TNetResource r;
  r.m_displayType = 3;
  r.m_usage = 1;
  r.m_remoteName = u"\\\\s\\a";
  // Written out by hand, so export and import are each checked against fixed bytes and not just
  // against each other. Three numbers take 12 bytes, the name's header 13 and its text with the
  // null 12: 37 in all.
  const std::vector<unsigned char> fixed = {
      0x25, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0,                     // total 37, share, connectable
      0x19, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0,                  // the name: 25 bytes, 5 units
      '\\', 0, '\\', 0, 's', 0, '\\', 0, 'a', 0, 0, 0};
  std::vector<unsigned char> out(size_t(r.NetStoreSize()));
  ASSERT_EQ(r.NetExport(out.data(), int(out.size())), 37);
  EXPECT_EQ(out, fixed);
  std::vector<unsigned char> guard(40, 0xCC);
  // 11 bytes cannot hold even the three numbers. The refusal has to come before the first write,
  // which the untouched 0xCC fill shows.
  EXPECT_EQ(r.NetExport(guard.data(), 11), kHioWireNoRoom);
  EXPECT_EQ(guard, std::vector<unsigned char>(40, 0xCC));

  TNetResource back;
  ASSERT_EQ(back.NetImport(fixed.data(), int(fixed.size())), 37);
  EXPECT_EQ(back.m_displayType, 3u);
  EXPECT_EQ(back.m_usage, 1u);
  EXPECT_EQ(U(back.m_remoteName), u"\\\\s\\a");

  // size is what the caller offers, total what the record claims. A total of 6 leaves 6 - 4 = 2
  // bytes for m_displayType; 20 leaves 20 - 12 = 8 for a name that needs 25.
  struct Cut {
    int size, total;  // total 0: as stored
    const char* line;
  } cuts[] = {
      {3, 0, "TNetResource::NetImport - elsize 4, sz 3"},
      {37, 6, "TNetResource::NetImport (m_displayType) - elsize 4, sz 2"},
      {37, 10, "TNetResource::NetImport (m_usage) - elsize 4, sz 2"},
      {37, 20, "TNetResource::NetImport (m_remoteName) - elsize 25, sz 8"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.line);
    logsink::Install();
    // A new copy for each row, because the total is overwritten in place.
    std::vector<unsigned char> b = fixed;
    if (c.total) PutLE32(b.data(), uint32_t(c.total));
    TNetResource kept;
    kept.m_remoteName = u"kept";
    EXPECT_EQ(kept.NetImport(b.data(), c.size), kHioWireShort);
    // The import that failed must not have touched the name set before it.
    EXPECT_EQ(U(kept.m_remoteName), u"kept");
    bool found = false;
    for (const LogLine& l : logsink::Lines()) found |= l.level == 3 && l.text == c.line;
    EXPECT_TRUE(found);
  }
}

// The same shares through TNetEnum and TWinDisk, which report negative codes of their own: -1024
// for the end of a list, -1017 for access denied.
TEST_F(WinNetTest, EnumeratesConnectsAndDisconnects) {
  MapShares();
  TNetEnum e;
  TNetResource server = Res(2, 2, u"\\\\srv1"), got;
  ASSERT_EQ(e.StartEnum(&server, nullptr), 0);
  std::vector<std::u16string> names;
  int err;
  while ((err = e.Enum(&got)) == 0) names.push_back(U(got.m_remoteName));
  // The loop stops at any nonzero code, so this tells the true end of the list from a failure.
  EXPECT_EQ(err, -1024);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"\\\\srv1\\docs", u"\\\\srv1\\pics"}));
  EXPECT_EQ(e.EndEnum(), 0);
  TNetResource nobody = Res(2, 2, u"\\\\nobody");
  EXPECT_LT(e.StartEnum(&nobody, nullptr), 0);

  // A trailing backslash is dropped; an empty user is the current one.
  TNetResource docs = Res(3, 1, u"\\\\srv1\\docs\\");
  TPCString none, me, user;
  ASSERT_EQ(UGetUserName(&me), 0);
  TWinDisk vol;
  // Another user is refused by the network: access denied, not an unknown error.
  TPCString stranger(u"stranger");
  EXPECT_EQ(vol.Connect(&docs, &stranger, &none), -1017);
  ASSERT_EQ(vol.Connect(&docs, &none, &none), 0);
  // Connect changes the resource passed to it: the name loses its trailing backslash, while the
  // disk's root carries one.
  EXPECT_EQ(U(docs.m_remoteName), u"\\\\srv1\\docs");
  EXPECT_EQ(U(vol.Root()), u"\\\\srv1\\docs\\");
  TPCString root = vol.Root();
  ASSERT_EQ(UNetGetUser(&root, &user), 0);
  EXPECT_EQ(U(user), U(me));
  // Set by hand, so that the copy and the assignment below have a resource to carry or leave
  // behind.
  vol.m_netResource = docs;
  TWinDisk copy(vol), assigned;
  assigned = vol;
  EXPECT_EQ(U(copy.m_netResource.m_remoteName), u"\\\\srv1\\docs");
  EXPECT_EQ(U(assigned.m_netResource.m_remoteName), u"");  // assignment takes the root alone
  ASSERT_EQ(vol.Disconnect(0), 0);
  EXPECT_EQ(U(vol.Root()), u"");
  EXPECT_EQ(U(vol.m_netResource.m_remoteName), u"");
  EXPECT_EQ(vol.Disconnect(0), 0);  // nothing to cancel
  // Asked directly, a resource without a connection is an error, whereas a disk whose root is
  // already empty reports success.
  EXPECT_LT(docs.Disconnect(0), 0);   // no longer connected
}

// Three ordinary accounts in one batch of the system's.
struct FakeUsers {
  static inline int calls = 0;
  static inline uint32_t filter = 0;
  static inline char16_t ann[] = u"ann", bob[] = u"bob", cy[] = u"cy";
  // A level 0 record is a single pointer to a name, so an array of pointers has the layout the
  // caller expects.
  static inline char16_t* batch[3] = {ann, bob, cy};
  static DWORD Users(const char16_t*, DWORD level, DWORD f, void** buffer, DWORD, DWORD* read,
                     DWORD* total, DWORD* resume) {
    ++calls;
    filter = f;
    if (level != 0) return 124;
    *buffer = batch;
    *read = *total = 3;
    *resume = 0;
    return 0;
  }
  // The batch is static and has nothing to free. The true function must not be handed it, so both
  // entry points are replaced together.
  static DWORD Free(void*) { return 0; }
};

TEST_F(WinNetTest, UsersAndSessions) {
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const HIOProc savedUsers = rt.NetUserEnum, savedFree = rt.NetApiBufferFree;
  rt.NetUserEnum = reinterpret_cast<HIOProc>(&FakeUsers::Users);
  rt.NetApiBufferFree = reinterpret_cast<HIOProc>(&FakeUsers::Free);
  std::vector<std::u16string> users;
  {
    TUserEnum e;
    TPCString name;
    int err;
    while ((err = e.Enum(&name)) == 0) users.push_back(U(name));
    EXPECT_EQ(err, -1024);
  }
  EXPECT_EQ(users, (std::vector<std::u16string>{u"ann", u"bob", u"cy"}));
  // All three names came out of one call: the enumerator hands out the batch it holds and does not
  // ask again at the end.
  EXPECT_EQ(FakeUsers::calls, 1);
  // 2 is FILTER_NORMAL_ACCOUNT.
  EXPECT_EQ(FakeUsers::filter, 2u);
  rt.NetUserEnum = savedUsers;

  // The stand-in library's two sessions.
  TSessEnum s;
  TSessInfo info;
  std::vector<std::pair<std::u16string, uint32_t>> sessions;
  int err;
  while ((err = s.Enum(&info)) == 0) sessions.push_back({U(info.m_clientName), info.m_openFiles});
  EXPECT_EQ(err, -1024);
  EXPECT_EQ(sessions, (std::vector<std::pair<std::u16string, uint32_t>>{{u"PC1", 3}, {u"PC2", 0}}));
  rt.NetApiBufferFree = savedFree;
}

}  // namespace
