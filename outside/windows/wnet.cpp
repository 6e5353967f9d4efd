// Network connections over the drive table's "\\server\share" roots.
#include "windows/internal.h"
#include "windows/wnet.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "windows/winsys.h"

namespace {

// Presents the drive table's share roots as a browsable network and keeps a list of connections
// made to them. Opening an enumeration takes a snapshot of the entries, which later calls pack
// into the caller's buffer and consume until the handle is closed. Connecting may also map a drive
// letter, and cancelling unmaps it. The handles and connections are shared under one mutex, while
// the extended error belongs to each thread. Since the drive table can change on its own, lookups
// and cancellations first drop connections it no longer supports. Wide and ANSI calls share the
// same helpers and differ in converting text.
constexpr DWORD kBadParameter = 87;

struct Entry {
  DWORD display, usage;
  std::u16string remote;  // empty: none
};

// One successful connect. The remote is stored as the drive table spells it, not as the caller
// typed it, and the user is the current one at that time.
struct Connection {
  std::u16string local;  // "X:" or empty
  std::u16string remote;
  std::u16string user;
};

struct NetState {
  std::mutex mu;
  // Handles are plain numbers stepping by 8 (0x7000, 0x7008, ...) and are not reissued after
  // closing, so a stale handle is found to be unknown rather than reaching a newer enumeration.
  uintptr_t nextEnum = 0x7000;
  std::map<uintptr_t, std::vector<Entry>> enums;  // entries not yet handed out
  std::vector<Connection> connections;
};

NetState& Net() {
  // Allocated once and never deleted, so the state remains usable while static destructors run.
  static NetState* s = new NetState;
  return *s;
}

struct ExtendedError {
  DWORD code = 0;
  std::u16string text;
};
// Written only when AddConnection turns down a user name; it then stays until the same thread
// meets another such failure. Being per thread, it needs no lock.
thread_local ExtendedError tExtended;

// Folds ASCII letters only; any other character must match exactly for two names to be the same.
std::u16string Fold(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

bool SameName(const std::u16string& a, const std::u16string& b) { return Fold(a) == Fold(b); }

std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }


std::string Narrow(const std::u16string& s) {
  // A length of -1 makes the count include the NUL: "abc" gives 4, and the resize below trims the
  // string to 3. A failed conversion yields an empty string, since at least one byte is allocated.
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string a(size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, a.data(), n, nullptr, nullptr);
  a.resize(a.size() - 1);
  return a;
}

bool Is9x() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId != VER_PLATFORM_WIN32_NT;
}

std::u16string LocalUser() {
  char16_t b[256];
  DWORD n = 256;
  return GetUserNameW(b, &n) ? std::u16string(b) : std::u16string();
}

// "\\srv" of a share root "\\srv\sh".
std::u16string ServerOf(const std::u16string& root) { return root.substr(0, root.find(u'\\', 2)); }

// Needs two leading backslashes and another one after the server name, so "\\srv\sh" passes while
// "\\srv" and "Z:" do not. ServerOf cuts at that same later backslash.
bool IsShareRoot(const std::u16string& r) {
  return r.size() > 3 && r.rfind(u"\\\\", 0) == 0 && r.find(u'\\', 2) != std::u16string::npos;
}

bool IsLetter(const std::u16string& n) {
  return n.size() == 2 && n[1] == u':' &&
         ((n[0] >= u'A' && n[0] <= u'Z') || (n[0] >= u'a' && n[0] <= u'z'));
}

std::vector<WinDrive> Shares() {
  std::vector<WinDrive> out;
  for (WinDrive& d : WinDrivesList())
    if (IsShareRoot(d.root)) out.push_back(d);
  return out;
}

// Copies s with its NUL when it fits in *length units; else 234 and the room.
DWORD PutWide(const std::u16string& s, char16_t* out, DWORD* length) {
  if (!length) return kBadParameter;
  // The room counts the NUL: "Z:" needs 3 units. On success *length is left as the caller set it.
  if (!out || *length < s.size() + 1) {
    *length = DWORD(s.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return 0;
}

// The size is measured after conversion, in bytes, because a character may take more than one byte
// in the ANSI code page.
DWORD PutAnsi(const std::u16string& s, char* out, DWORD* length) {
  if (!length) return kBadParameter;
  std::string a = Narrow(s);
  if (!out || *length < a.size() + 1) {
    *length = DWORD(a.size() + 1);
    return ERROR_MORE_DATA;
  }
  memcpy(out, a.c_str(), a.size() + 1);
  return 0;
}

// The entries of a container, or the error that opening it gives.
DWORD Children(bool top, const std::u16string& remote, const std::u16string& provider,
               std::vector<Entry>* out) {
  // Checked before anything else, so with no share mapped every request gets the no-network error,
  // whatever its names.
  std::vector<WinDrive> shares = Shares();
  if (shares.empty()) return ERROR_NO_NETWORK;
  if (top) {
    out->push_back({RESOURCEDISPLAYTYPE_NETWORK, RESOURCEUSAGE_CONTAINER,
                    Is9x() ? u"" : WIN_NETWORK_NAME});
    return 0;
  }
  if (!provider.empty() && !SameName(provider, WIN_NETWORK_NAME)) return ERROR_BAD_PROVIDER;
  // The network can be named by its remote name or by provider alone. The second way matters on
  // 9x, where the entry handed out has no remote name and only its provider leads back here.
  if ((remote.empty() && !provider.empty()) || SameName(remote, WIN_NETWORK_NAME)) {
    for (const WinDrive& d : shares) {
      std::u16string server = ServerOf(d.root);
      bool seen = false;
      // Several shares may sit on one server; it is listed once, spelled as in its first share
      // root.
      for (const Entry& e : *out) seen = seen || SameName(e.remote, server);
      if (!seen) out->push_back({RESOURCEDISPLAYTYPE_SERVER, RESOURCEUSAGE_CONTAINER, server});
    }
    return 0;
  }
  if (remote.rfind(u"\\\\", 0) != 0 || remote.size() < 3) return ERROR_BAD_NET_NAME;
  // An exact share root must be recognised before the next test, which would otherwise report it
  // as a bad name because it too has a backslash after the server.
  for (const WinDrive& d : shares)
    if (SameName(d.root, remote)) return ERROR_NOT_CONTAINER;
  if (remote.find(u'\\', 2) != std::u16string::npos) return ERROR_BAD_NET_NAME;
  bool open = false;
  for (const WinDrive& d : shares)
    if (SameName(ServerOf(d.root), remote)) {
      out->push_back({RESOURCEDISPLAYTYPE_SHARE, RESOURCEUSAGE_CONNECTABLE, d.root});
      // One accessible share is enough to open the server, and its refusing shares are then listed
      // as well.
      open = open || !d.refusesAccess;
    }
  if (out->empty()) return ERROR_BAD_NETPATH;
  // A server all of whose shares refuse access refuses its enumeration.
  if (!open) out->clear();
  return open ? 0 : ERROR_ACCESS_DENIED;
}

DWORD Open(DWORD scope, DWORD type, bool top, DWORD usage, const std::u16string& remote,
           const std::u16string& provider, HANDLE* handle) {
  if (!handle || scope != RESOURCE_GLOBALNET || (type != RESOURCETYPE_DISK && type != RESOURCETYPE_ANY))
    return kBadParameter;
  // The usage test applies only to a given container; with none, the caller is asking for the
  // network itself.
  if (!top && !(usage & RESOURCEUSAGE_CONTAINER)) return ERROR_NOT_CONTAINER;
  std::vector<Entry> entries;
  // The entries are gathered before the lock is taken, and a failure returns without using up a
  // number or touching *handle. Later changes to the drive table don't alter an open enumeration.
  if (DWORD err = Children(top, remote, provider, &entries)) return err;
  NetState& s = Net();
  std::lock_guard<std::mutex> g(s.mu);
  uintptr_t id = s.nextEnum;
  s.nextEnum += 8;
  s.enums[id] = std::move(entries);
  *handle = reinterpret_cast<HANDLE>(id);
  return 0;
}

// Packs entries of either width: Unit is char16_t or char.
template <class Unit, class Record>
DWORD Enumerate(HANDLE handle, DWORD* count, void* buffer, DWORD* size) {
  if (!count || !size) return kBadParameter;
  NetState& s = Net();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.enums.find(reinterpret_cast<uintptr_t>(handle));
  if (it == s.enums.end()) return 6;
  std::vector<Entry>& left = it->second;
  if (left.empty()) {
    *count = 0;
    return ERROR_NO_MORE_ITEMS;
  }
  auto text = [](const std::u16string& w) {
    if constexpr (sizeof(Unit) == 2) return w;
    else return Narrow(w);
  };
  auto bytesOf = [&](const Entry& e) {
    // An upper bound for one entry: the record, the provider text and, if present, the remote
    // text, each with its NUL. It must agree with what place writes below, since the loop checks
    // the room only once per entry.
    size_t n = sizeof(Record) + (text(WIN_NETWORK_NAME).size() + 1) * sizeof(Unit);
    if (!e.remote.empty()) n += (text(e.remote).size() + 1) * sizeof(Unit);
    return n;
  };
  // Texts go down from the end, kept aligned for their units.
  size_t room = buffer ? *size : 0, low = 0, high = room & ~size_t(7);
  // A count of -1 becomes the largest DWORD, so the buffer or the remaining entries end the loop
  // instead.
  DWORD want = *count, done = 0;
  auto* base = static_cast<uint8_t*>(buffer);
  while (done < want && done < left.size()) {
    const Entry& e = left[done];
    size_t need = bytesOf(e);
    // Records grow up from the start and texts down from the end; the gap between them is the free
    // room. With 48-byte records, a wide entry for "\\srv" needs 48 + 32 + 12 = 92 bytes. In a
    // 96-byte buffer the provider goes to offset 64 and the remote name to 52, clear of the
    // record's end at 48.
    if (high - low < need) break;
    Record r{};
    r.dwScope = RESOURCE_GLOBALNET;
    r.dwType = e.display == RESOURCEDISPLAYTYPE_SHARE ? RESOURCETYPE_DISK : RESOURCETYPE_ANY;
    r.dwDisplayType = e.display;
    r.dwUsage = e.usage;
    auto place = [&](const auto& t) {
      size_t bytes = (t.size() + 1) * sizeof(Unit);
      // Rounding down keeps the offset a multiple of the unit size; for char the mask changes
      // nothing.
      high = (high - bytes) & ~(sizeof(Unit) - 1);
      memcpy(base + high, t.c_str(), bytes);
      return reinterpret_cast<Unit*>(base + high);
    };
    r.lpProvider = place(text(WIN_NETWORK_NAME));
    if (!e.remote.empty()) r.lpRemoteName = place(text(e.remote));
    memcpy(base + low, &r, sizeof r);
    low += sizeof r;
    ++done;
  }
  if (done == 0) {
    *size = DWORD((bytesOf(left[0]) + 7) & ~size_t(7));
    return ERROR_MORE_DATA;
  }
  // Only packed entries are consumed, so the next call resumes at the first one that didn't fit,
  // and a call that packed nothing can be repeated with a larger buffer.
  left.erase(left.begin(), left.begin() + done);
  *count = done;
  return 0;
}

DWORD AddConnection(const std::u16string& local, const std::u16string& remote,
                    const std::u16string& user, DWORD type) {
  if (type != RESOURCETYPE_DISK && type != RESOURCETYPE_ANY) return kBadParameter;
  std::vector<WinDrive> shares = Shares();
  if (shares.empty()) return ERROR_NO_NETWORK;
  if (!local.empty() && !IsLetter(local)) return ERROR_BAD_DEVICE;
  const WinDrive* share = nullptr;
  bool server = false;
  for (const WinDrive& d : shares) {
    // Points into the local shares vector, which must stay unchanged while the pointer is in use.
    if (SameName(d.root, remote)) share = &d;
    server = server || (IsShareRoot(remote) && SameName(ServerOf(d.root), ServerOf(remote)));
  }
  // With only "\\srv\a" mapped, "\\srv\b" is a bad share name on a known server, while "\\other\a"
  // is an unknown path.
  if (!share) return server ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH;
  std::u16string me = LocalUser();
  if (!user.empty() && !SameName(user, me)) {
    tExtended.code = ERROR_LOGON_FAILURE;
    tExtended.text = u"Logon failure: unknown user name " + user + u".";
    return ERROR_EXTENDED_ERROR;
  }
  if (!local.empty()) {
    // The root form "Z:\" is asked for its type; anything but "no root" means the letter is taken.
    // The letter then gets a copy of the share's drive entry, with only its root and type changed.
    if (GetDriveTypeW((local + u"\\").c_str()) != DRIVE_NO_ROOT_DIR) return ERROR_ALREADY_ASSIGNED;
    WinDrive d = *share;
    d.root = local;
    d.type = DRIVE_REMOTE;
    if (!WinMapDrive(d)) return GetLastError();
  }
  NetState& s = Net();
  std::lock_guard<std::mutex> g(s.mu);
  // Repeating a connection without a letter succeeds without adding a second one. Connections with
  // letters are recorded separately, even to the same share.
  for (const Connection& c : s.connections)
    if (local.empty() && c.local.empty() && SameName(c.remote, share->root)) return 0;
  s.connections.push_back({local, share->root, me});
  return 0;
}

// Forgets connections whose share or letter the table no longer maps. Net lock held.
void PruneLocked(NetState& s, const std::vector<WinDrive>& table) {
  // A connection with a letter needs both its share and its letter in the table. If Z: is unmapped
  // elsewhere, its connection goes, but a letterless one to the same share stays.
  auto mapped = [&](const std::u16string& root) {
    for (const WinDrive& d : table)
      if (SameName(d.root, root)) return true;
    return false;
  };
  auto& v = s.connections;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const Connection& c) {
                           return !mapped(c.remote) || (!c.local.empty() && !mapped(c.local));
                         }),
          v.end());
}

DWORD CancelConnection(const std::u16string& name) {
  std::vector<std::u16string> unmap;
  std::vector<WinDrive> table = WinDrivesList();
  {
    NetState& s = Net();
    std::lock_guard<std::mutex> g(s.mu);
    PruneLocked(s, table);
    bool letter = IsLetter(name);
    auto& v = s.connections;
    size_t before = v.size();
    // Walking backwards keeps the indexes still to be visited valid after an erase.
    for (size_t i = v.size(); i-- > 0;) {
      // A share name ends only letterless connections, so one made as Z: must be cancelled by its
      // letter.
      bool match = letter ? SameName(v[i].local, name) : v[i].local.empty() && SameName(v[i].remote, name);
      if (!match) continue;
      if (!v[i].local.empty()) unmap.push_back(v[i].local);
      v.erase(v.begin() + long(i));
    }
    if (v.size() == before) return ERROR_NOT_CONNECTED;
  }
  // Letters are collected above and unmapped here, after the lock is released, so the drive table
  // is not called with it held.
  for (const auto& l : unmap) WinUnmapDrive(l.c_str());
  return 0;
}

DWORD ConnectionOf(const std::u16string& local, std::u16string* remote) {
  if (!IsLetter(local)) return ERROR_BAD_DEVICE;
  std::vector<WinDrive> all = WinDrivesList();
  {
    NetState& s = Net();
    std::lock_guard<std::mutex> g(s.mu);
    PruneLocked(s, all);
    for (const Connection& c : s.connections)
      if (SameName(c.local, local)) {
        *remote = c.remote;
        return 0;
      }
  }
  // A remote drive with no recorded connection is matched to the first share root that maps the
  // same folder.
  for (const WinDrive& d : all) {
    if (!SameName(d.root, local) || d.type != DRIVE_REMOTE) continue;
    for (const WinDrive& sh : all)
      if (IsShareRoot(sh.root) && sh.folder == d.folder) {
        *remote = sh.root;
        return 0;
      }
  }
  return ERROR_NOT_CONNECTED;
}

// True when name is root or lies below it.
bool Under(const std::u16string& name, const std::u16string& root) {
  // The empty root is ruled out because a letterless connection has an empty local name, which
  // would otherwise be a prefix of any name.
  if (root.empty() || name.size() < root.size() || !SameName(name.substr(0, root.size()), root))
    return false;
  // The prefix must end at a path boundary: "Z:\dir" lies under "Z:", but "\\srv\share2" does not
  // lie under "\\srv\share".
  return name.size() == root.size() || name[root.size()] == u'\\';
}

DWORD UserOf(const char16_t* name, std::u16string* user) {
  if (!name) {
    *user = LocalUser();
    return 0;
  }
  std::u16string n(name);
  std::vector<WinDrive> table = WinDrivesList();
  NetState& s = Net();
  std::lock_guard<std::mutex> g(s.mu);
  PruneLocked(s, table);
  for (const Connection& c : s.connections)
    if (Under(n, c.local) || Under(n, c.remote)) {
      *user = c.user;
      return 0;
    }
  return ERROR_NOT_CONNECTED;
}

}  // namespace

DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD, const NETRESOURCEW* container,
                    HANDLE* handle) {
  return Open(scope, type, !container, container ? container->dwUsage : 0,
              container ? Text(container->lpRemoteName) : u"",
              container ? Text(container->lpProvider) : u"", handle);
}

DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD, const NETRESOURCEA* container,
                    HANDLE* handle) {
  return Open(scope, type, !container, container ? container->dwUsage : 0,
              container ? winimpl::WideOf(container->lpRemoteName) : u"",
              container ? winimpl::WideOf(container->lpProvider) : u"", handle);
}

DWORD WNetEnumResourceW(HANDLE handle, DWORD* count, void* buffer, DWORD* size) {
  return Enumerate<char16_t, NETRESOURCEW>(handle, count, buffer, size);
}

DWORD WNetEnumResourceA(HANDLE handle, DWORD* count, void* buffer, DWORD* size) {
  return Enumerate<char, NETRESOURCEA>(handle, count, buffer, size);
}

DWORD WNetCloseEnum(HANDLE handle) {
  NetState& s = Net();
  std::lock_guard<std::mutex> g(s.mu);
  return s.enums.erase(reinterpret_cast<uintptr_t>(handle)) ? 0 : 6;
}

DWORD WNetAddConnection2W(const NETRESOURCEW* resource, const char16_t*, const char16_t* user,
                          DWORD) {
  if (!resource || !resource->lpRemoteName) return kBadParameter;
  return AddConnection(Text(resource->lpLocalName), resource->lpRemoteName, Text(user),
                       resource->dwType);
}

DWORD WNetAddConnection2A(const NETRESOURCEA* resource, const char*, const char* user, DWORD) {
  if (!resource || !resource->lpRemoteName) return kBadParameter;
  return AddConnection(winimpl::WideOf(resource->lpLocalName),
                       winimpl::WideOf(resource->lpRemoteName), winimpl::WideOf(user),
                       resource->dwType);
}

DWORD WNetCancelConnection2W(const char16_t* name, DWORD, BOOL) {
  return name ? CancelConnection(name) : kBadParameter;
}

DWORD WNetCancelConnection2A(const char* name, DWORD, BOOL) {
  return name ? CancelConnection(winimpl::WideOf(name)) : kBadParameter;
}

DWORD WNetGetConnectionW(const char16_t* local, char16_t* remote, DWORD* length) {
  std::u16string r;
  DWORD err = ConnectionOf(Text(local), &r);
  return err ? err : PutWide(r, remote, length);
}

DWORD WNetGetConnectionA(const char* local, char* remote, DWORD* length) {
  std::u16string r;
  DWORD err = ConnectionOf(winimpl::WideOf(local), &r);
  return err ? err : PutAnsi(r, remote, length);
}

DWORD WNetGetUserW(const char16_t* name, char16_t* user, DWORD* length) {
  std::u16string u;
  DWORD err = UserOf(name, &u);
  return err ? err : PutWide(u, user, length);
}

DWORD WNetGetUserA(const char* name, char* user, DWORD* length) {
  std::u16string u, n = winimpl::WideOf(name);
  // A null name must remain null to select the current user; an empty string would be searched for
  // among the connections instead.
  DWORD err = UserOf(name ? n.c_str() : nullptr, &u);
  return err ? err : PutAnsi(u, user, length);
}

DWORD WNetGetLastErrorW(DWORD* error, char16_t* text, DWORD textSize, char16_t* provider,
                        DWORD providerSize) {
  if (!error) return 487;
  *error = tExtended.code;
  auto cut = [](const std::u16string& s, char16_t* out, DWORD size) {
    if (!out || !size) return;
    // One unit is kept for the NUL, so a size of 6 holds at most 5 characters. A null buffer or
    // zero size is skipped, letting a caller ask for the code alone.
    size_t n = std::min<size_t>(s.size(), size - 1);
    std::copy(s.begin(), s.begin() + long(n), out);
    out[n] = 0;
  };
  cut(tExtended.code ? tExtended.text : u"", text, textSize);
  cut(tExtended.code ? WIN_NETWORK_NAME : u"", provider, providerSize);
  return 0;
}

DWORD WNetGetLastErrorA(DWORD* error, char* text, DWORD textSize, char* provider,
                        DWORD providerSize) {
  if (!error) return 487;
  *error = tExtended.code;
  auto cut = [](const std::u16string& s, char* out, DWORD size) {
    if (!out || !size) return;
    // Converted before cutting, so the limit counts bytes rather than UTF-16 units.
    std::string a = Narrow(s);
    size_t n = std::min<size_t>(a.size(), size - 1);
    memcpy(out, a.data(), n);
    out[n] = 0;
  };
  cut(tExtended.code ? tExtended.text : u"", text, textSize);
  cut(tExtended.code ? WIN_NETWORK_NAME : u"", provider, providerSize);
  return 0;
}
