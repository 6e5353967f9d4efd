// The desktop and My Computer over the drive table; menus in memory.
#include "windows/shell.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "windows/winsys.h"

namespace {

// Presents the drive table as a small shell namespace: a desktop that binds only the My Computer
// item, a folder with one item per drive letter, and a context menu for each drive. A caller gets
// the computer item, binds it on the desktop, lists the drives and asks for a drive's menu, whose
// Eject command ends in the installed handler. Items and display names come from one shared
// allocator and go back through it. A menu keeps only its letter and looks the drive up again on
// each use, so a drive that has since gone makes the call fail.
constexpr DWORD kErrInvalidMenu = 1401;
constexpr DWORD kErrDriveLocked = 108;
constexpr uint8_t kDriveTag = 'D', kComputerTag = 'C';
constexpr UINT kOpen = 0, kExplore = 1, kEject = 2, kProperties = 3;

// ---- Allocator ----

class Allocator : public IMalloc {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // never goes
  void* Alloc(size_t size) override {
    // A 16-byte header before the block holds its size, and the caller gets the address just after
    // it. Sixteen bytes, not eight, keep the alignment that calloc gives. Alloc(6) takes 22 bytes,
    // all zeroed.
    auto* p = static_cast<size_t*>(calloc(1, size + 16));
    if (!p) return nullptr;
    *p = size;
    return reinterpret_cast<uint8_t*>(p) + 16;
  }
  void* Realloc(void* block, size_t size) override {
    if (!block) return Alloc(size);
    // When this fails the old block and its recorded size stay valid, and the caller still owns
    // them. Bytes gained by growing are not zeroed, unlike those from Alloc.
    auto* p = static_cast<size_t*>(realloc(static_cast<uint8_t*>(block) - 16, size + 16));
    if (!p) return nullptr;
    *p = size;
    return reinterpret_cast<uint8_t*>(p) + 16;
  }
  void Free(void* block) override {
    if (block) free(static_cast<uint8_t*>(block) - 16);
  }
  size_t GetSize(void* block) override {
    return block ? *reinterpret_cast<size_t*>(static_cast<uint8_t*>(block) - 16) : 0;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Made on first use and never deleted, so blocks can still be freed while the process is shutting
// down.
Allocator& Shared() {
  static Allocator* a = new Allocator;
  return *a;
}

// One item of tag and value, then the list's end.
ITEMIDLIST* MakeItem(uint8_t tag, uint8_t value) {
  auto* p = static_cast<uint8_t*>(Shared().Alloc(6));
  if (!p) return nullptr;
  // The size 4 counts its own two bytes, low byte first, plus tag and value; the last two zeros
  // end the list. Drive C gives 04 00 44 43 00 00.
  const uint8_t bytes[6] = {4, 0, tag, value, 0, 0};
  memcpy(p, bytes, 6);
  return reinterpret_cast<ITEMIDLIST*>(p);
}

// The letter of a drive item, or 0.
char16_t LetterOf(const ITEMIDLIST* item) {
  if (!item) return 0;
  auto* p = reinterpret_cast<const uint8_t*>(item);
  // Any other size or tag, such as the computer item's, answers 0, which callers take to mean "not
  // a drive".
  return p[0] == 4 && p[1] == 0 && p[2] == kDriveTag ? char16_t(p[3]) : 0;
}

// Counted objects go when their count reaches 0.
template <class Base>
class Counted : public Base {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone by the return. It starts at 1,
    // so whoever creates an object owns the first reference.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

struct Shell {
  std::mutex mu;
  // Letters are held in upper case: insert, erase and lookup all clear bit 0x20 first.
  std::set<char16_t> locked;
  WinEjectHandler eject = nullptr;
};

Shell& Sh() {
  static Shell* s = new Shell;
  return *s;
}

// The drive of letter in the table.
bool DriveOf(char16_t letter, WinDrive* out) {
  // Clearing bit 0x20 ignores case: 'c' (0x63) becomes 'C' (0x43). Roots that are not exactly a
  // letter and a colon are passed over.
  for (const WinDrive& d : WinDrivesList())
    if (d.root.size() == 2 && d.root[1] == u':' && (d.root[0] & ~0x20) == (letter & ~0x20)) {
      *out = d;
      return true;
    }
  return false;
}

bool Locked(char16_t letter) {
  std::lock_guard<std::mutex> g(Sh().mu);
  return Sh().locked.count(char16_t(letter & ~0x20)) != 0;
}

std::u16string DisplayName(const WinDrive& d) {
  // The drive's own label wins over the name of its type. An unlabelled removable drive e: reads
  // "Removable Disk (E:)".
  std::u16string kind = d.label;
  if (kind.empty()) {
    switch (d.type) {
      case DRIVE_REMOVABLE: kind = u"Removable Disk"; break;
      case DRIVE_REMOTE: kind = u"Network Drive"; break;
      case DRIVE_CDROM: kind = u"CD Drive"; break;
      case DRIVE_RAMDISK: kind = u"RAM Disk"; break;
      default: kind = u"Local Disk"; break;
    }
  }
  return kind + u" (" + char16_t(d.root[0] & ~0x20) + u":)";
}

// ---- Objects ----

DWORD Eject(char16_t letter) {
  WinDrive d;
  if (!DriveOf(letter, &d) || d.type != DRIVE_REMOVABLE) return 15;
  if (Locked(letter)) return kErrDriveLocked;
  WinEjectHandler h;
  {
    // The handler is copied under the lock but called after it is released, so it may itself call
    // WinSetMediaLocked; the mutex is not recursive and would deadlock.
    std::lock_guard<std::mutex> g(Sh().mu);
    h = Sh().eject;
  }
  return h ? h(char16_t(letter & ~0x20)) : 0;
}

class DriveMenu : public Counted<IContextMenu> {
 public:
  explicit DriveMenu(char16_t letter) : letter_(letter) {}
  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT) override {
    WinDrive d;
    if (!DriveOf(letter_, &d)) return E_FAIL;
    struct Add {
      const char16_t* text;
      UINT id, flags;
    };
    std::vector<Add> add;
    auto command = [&](const char16_t* text, UINT offset, UINT flags) {
      // A command whose identifier would pass last is left out. With first 100 and last 102, Open,
      // Explore and Eject fit and Properties does not.
      if (first + offset <= last) add.push_back({text, first + offset, flags});
    };
    command(u"&Open", kOpen, 0);
    command(u"E&xplore", kExplore, 0);
    if (d.type == DRIVE_REMOVABLE) {
      add.push_back({u"", 0, MF_SEPARATOR});
      // Graying is only for show: Eject tests the lock again, since it can change while the menu
      // is open.
      command(u"&Eject", kEject, Locked(letter_) ? MF_GRAYED : 0);
    }
    add.push_back({u"", 0, MF_SEPARATOR});
    command(u"P&roperties", kProperties, 0);
    int count = GetMenuItemCount(menu);
    if (count < 0) return HRESULT_FROM_WIN32(kErrInvalidMenu);
    // A position past the end appends: index 0xFFFFFFFF in a menu of 3 entries becomes 3.
    UINT at = std::min<UINT>(index, UINT(count));
    for (const Add& a : add)
      if (!InsertMenuW(menu, at++, MF_BYPOSITION | a.flags, a.id, a.text))
        return HRESULT_FROM_WIN32(GetLastError());
    // The answer is 4 even for a drive without Eject, because offsets are fixed and Properties
    // stays at 3.
    return HRESULT(kProperties + 1);
  }
  HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) override {
    if (!info || info->cbSize < sizeof *info) return E_INVALIDARG;
    // lpVerb holds either a text pointer or a small number, told apart by size alone.
    uintptr_t verb = reinterpret_cast<uintptr_t>(info->lpVerb);
    if (verb > 0xFFFF) return E_INVALIDARG;  // text verbs are not offered
    if (verb != kEject) return verb <= kProperties ? E_NOTIMPL : E_INVALIDARG;
    DWORD err = Eject(letter_);
    // A locked drive's 108 (0x6C) comes back as 0x8007006C.
    return err ? HRESULT_FROM_WIN32(err) : S_OK;
  }

 private:
  char16_t letter_;
};

class DriveList : public Counted<IEnumIDList> {
 public:
  DriveList() {
    // The letters are copied once, so drives that come or go later do not change a running
    // enumeration.
    for (const WinDrive& d : WinDrivesList())
      if (d.root.size() == 2 && d.root[1] == u':') letters_.push_back(char16_t(d.root[0] & ~0x20));
    std::sort(letters_.begin(), letters_.end());
  }
  HRESULT Next(ULONG count, ITEMIDLIST** items, ULONG* fetched) override {
    if (!items || (count > 1 && !fetched)) return E_INVALIDARG;
    ULONG n = 0;
    for (; n < count && next_ < letters_.size(); ++n, ++next_) {
      items[n] = MakeItem(kDriveTag, uint8_t(letters_[next_]));
      // If an item cannot be made, those already stored by this call are freed, so the caller owns
      // none of them.
      if (!items[n]) {
        while (n) Shared().Free(items[--n]);
        if (fetched) *fetched = 0;
        return E_OUTOFMEMORY;
      }
    }
    if (fetched) *fetched = n;
    // With three letters, Next(5) gives 3 items and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    next_ = std::min(letters_.size(), next_ + count);
    return next_ < letters_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  std::vector<char16_t> letters_;
  size_t next_ = 0;
};

class Computer : public Counted<IShellFolder> {
 public:
  HRESULT BindToObject(const ITEMIDLIST*, void*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT EnumObjects(HWND, DWORD flags, IEnumIDList** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // S_FALSE passes SUCCEEDED while *out is null, so callers must test the pointer or compare
    // with S_OK.
    if (!(flags & SHCONTF_FOLDERS)) return S_FALSE;  // drives are folders: nothing else
    *out = new DriveList;
    return S_OK;
  }
  HRESULT GetDisplayNameOf(const ITEMIDLIST* item, DWORD, STRRET* name) override {
    WinDrive d;
    if (!name || !LetterOf(item) || !DriveOf(LetterOf(item), &d)) return E_INVALIDARG;
    std::u16string text = DisplayName(d);
    // Two bytes per character and one more character for the ending zero: "Removable Disk (E:)"
    // has 19, so 40 bytes.
    auto* w = static_cast<char16_t*>(Shared().Alloc((text.size() + 1) * 2));
    if (!w) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), w);
    w[text.size()] = 0;
    name->uType = STRRET_WSTR;
    name->pOleStr = w;
    return S_OK;
  }
  HRESULT GetUIObjectOf(HWND, UINT count, const ITEMIDLIST** items, REFIID iid, UINT*,
                        void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (count != 1 || !items || !LetterOf(items[0])) return E_INVALIDARG;
    if (iid != IID_IContextMenu) return E_NOINTERFACE;
    WinDrive d;
    // The drive must exist now for a menu to be made.
    if (!DriveOf(LetterOf(items[0]), &d)) return E_INVALIDARG;
    *out = static_cast<IContextMenu*>(new DriveMenu(LetterOf(items[0])));
    return S_OK;
  }
};

class Desktop : public Counted<IShellFolder> {
 public:
  HRESULT BindToObject(const ITEMIDLIST* item, void*, REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    auto* p = reinterpret_cast<const uint8_t*>(item);
    // Only the computer's tag is accepted; the value byte after it is not looked at.
    if (!p || p[0] != 4 || p[1] != 0 || p[2] != kComputerTag) return E_INVALIDARG;
    if (iid != IID_IShellFolder) return E_NOINTERFACE;
    *out = static_cast<IShellFolder*>(new Computer);
    return S_OK;
  }
  HRESULT EnumObjects(HWND, DWORD, IEnumIDList**) override { return E_NOTIMPL; }
  HRESULT GetDisplayNameOf(const ITEMIDLIST*, DWORD, STRRET*) override { return E_NOTIMPL; }
  HRESULT GetUIObjectOf(HWND, UINT, const ITEMIDLIST**, REFIID, UINT*, void**) override {
    return E_NOTIMPL;
  }
};

}  // namespace

HRESULT SHGetMalloc(IMalloc** out) {
  if (!out) return E_INVALIDARG;
  // This reference pairs with the caller's Release.
  Shared().AddRef();
  *out = &Shared();
  return S_OK;
}

DWORD SHFormatDrive(HWND, UINT, UINT, UINT) { return SHFMT_NOFORMAT; }

HRESULT SHGetSpecialFolderLocation(HWND, int folder, ITEMIDLIST** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (folder != CSIDL_DRIVES) return E_INVALIDARG;
  *out = MakeItem(kComputerTag, 0);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SHGetDesktopFolder(IShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = new Desktop;
  return S_OK;
}

void WinSetEjectHandler(WinEjectHandler handler) {
  std::lock_guard<std::mutex> g(Sh().mu);
  Sh().eject = handler;
}

void WinSetMediaLocked(char16_t letter, BOOL locked) {
  std::lock_guard<std::mutex> g(Sh().mu);
  if (locked) Sh().locked.insert(char16_t(letter & ~0x20));
  else Sh().locked.erase(char16_t(letter & ~0x20));
}
