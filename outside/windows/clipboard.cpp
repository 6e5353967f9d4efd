// Global memory blocks and the process's clipboard (text in CF_UNICODETEXT
// and CF_TEXT, code page 1252). The core's lock (St().mu) guards the blocks
// and the clipboard's record.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winsys.h"
#include "windows/winuser.h"

using winimpl::Guard;
using winimpl::HandleKind;
using winimpl::St;

namespace {

constexpr DWORD kErrNotEnoughMemory = 8;
constexpr DWORD kErrAccessDenied = 5;
constexpr DWORD kErrInvalidParameter = 87;
constexpr DWORD kErrClipboardNotOpen = 1418;
constexpr DWORD kErrNotFound = 1168;

struct Block {
  std::vector<uint8_t> bytes;  // at least one byte, so a lock answers a pointer
  size_t size = 0;             // as asked for
  int locks = 0;
};

// Guarded by St().mu.
std::map<uintptr_t, Block>& Blocks() {
  static auto* blocks = new std::map<uintptr_t, Block>;
  return *blocks;
}

struct Clip {
  DWORD openBy = 0;     // the thread holding it open, 0 when closed
  uintptr_t openWnd = 0;
  uintptr_t owner = 0;  // the window that last emptied it
  std::map<UINT, uintptr_t> data;  // format -> block
  std::map<UINT, uintptr_t> made;  // text formats made from the other one
};

// Guarded by St().mu.
Clip& Board() {
  static auto* c = new Clip;
  return *c;
}

// Lock held.
Block* BlockOf(HANDLE h) {
  auto it = Blocks().find(reinterpret_cast<uintptr_t>(h));
  return it == Blocks().end() ? nullptr : &it->second;
}

// Lock held.
uintptr_t NewBlock(size_t bytes) {
  uintptr_t id = winimpl::NewHandleId(HandleKind::kGlobal);
  if (!id) return 0;
  Block b;
  try {
    b.bytes.assign(bytes ? bytes : 1, 0);
  } catch (const std::bad_alloc&) {
    winimpl::FreeHandleId(id);
    return 0;
  }
  b.size = bytes;
  Blocks().emplace(id, std::move(b));
  return id;
}

// Lock held.
void FreeBlock(uintptr_t id) {
  if (Blocks().erase(id)) winimpl::FreeHandleId(id);
}

// The text of a block up to its first null, as units of T. Lock held.
template <typename T>
std::basic_string<T> TextOf(const Block& b) {
  size_t n = b.size / sizeof(T);
  const T* p = reinterpret_cast<const T*>(b.bytes.data());
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::basic_string<T>(p, len);
}

// A block made from the other text format, kept as format's. Lock held.
uintptr_t Convert(UINT format) {
  Clip& c = Board();
  if (format == CF_TEXT) {
    auto it = c.data.find(CF_UNICODETEXT);
    if (it == c.data.end() || !BlockOf(reinterpret_cast<HANDLE>(it->second))) return 0;
    std::u16string w = TextOf<char16_t>(*BlockOf(reinterpret_cast<HANDLE>(it->second)));
    std::string a(w.size() * 2 + 1, '\0');
    int n = w.empty() ? 1
                      : WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, a.data(), int(a.size()),
                                            nullptr, nullptr);
    if (n <= 0) return 0;
    uintptr_t id = NewBlock(size_t(n));
    if (!id) return 0;
    std::memcpy(Blocks()[id].bytes.data(), a.data(), size_t(n));
    Blocks()[id].bytes[size_t(n) - 1] = 0;
    return c.made[format] = id;
  }
  if (format == CF_UNICODETEXT) {
    auto it = c.data.find(CF_TEXT);
    if (it == c.data.end() || !BlockOf(reinterpret_cast<HANDLE>(it->second))) return 0;
    std::string a = TextOf<char>(*BlockOf(reinterpret_cast<HANDLE>(it->second)));
    std::u16string w(a.size() + 1, u'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, a.c_str(), -1, w.data(), int(w.size()));
    if (n <= 0) return 0;
    uintptr_t id = NewBlock(size_t(n) * 2);
    if (!id) return 0;
    std::memcpy(Blocks()[id].bytes.data(), w.data(), size_t(n) * 2);
    return c.made[format] = id;
  }
  return 0;
}

bool OpenByMe() { return Board().openBy && Board().openBy == GetCurrentThreadId(); }

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  if (flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) {
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  Guard g(St().mu);
  uintptr_t id = NewBlock(bytes);
  if (!id) SetLastError(kErrNotEnoughMemory);
  return reinterpret_cast<HGLOBAL>(id);
}

void* GlobalLock(HGLOBAL block) {
  Guard g(St().mu);
  Block* b = BlockOf(block);
  if (!b) {
    SetLastError(winimpl::kErrInvalidHandle);
    return nullptr;
  }
  ++b->locks;
  return b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL block) {
  Guard g(St().mu);
  Block* b = BlockOf(block);
  if (!b) {
    SetLastError(winimpl::kErrInvalidHandle);
    return 0;
  }
  if (b->locks > 0) --b->locks;
  return b->locks > 0;
}

size_t GlobalSize(HGLOBAL block) {
  Guard g(St().mu);
  Block* b = BlockOf(block);
  if (!b) SetLastError(winimpl::kErrInvalidHandle);
  return b ? b->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  Guard g(St().mu);
  if (!BlockOf(block)) {
    SetLastError(winimpl::kErrInvalidHandle);
    return block;
  }
  FreeBlock(reinterpret_cast<uintptr_t>(block));
  return nullptr;
}

BOOL OpenClipboard(HWND owner) {
  Guard g(St().mu);
  Clip& c = Board();
  if (c.openBy && c.openBy != GetCurrentThreadId()) {
    SetLastError(kErrAccessDenied);
    return 0;
  }
  c.openBy = GetCurrentThreadId();
  c.openWnd = reinterpret_cast<uintptr_t>(owner);
  return 1;
}

BOOL EmptyClipboard() {
  uintptr_t former;
  {
    Guard g(St().mu);
    Clip& c = Board();
    if (!OpenByMe()) {
      SetLastError(kErrClipboardNotOpen);
      return 0;
    }
    for (const auto& [format, id] : c.data) FreeBlock(id);
    for (const auto& [format, id] : c.made) FreeBlock(id);
    c.data.clear();
    c.made.clear();
    former = c.owner;
    c.owner = c.openWnd;
  }
  if (former) SendMessage(reinterpret_cast<HWND>(former), WM_DESTROYCLIPBOARD, 0, 0);
  return 1;
}

HANDLE SetClipboardData(UINT format, HANDLE block) {
  Guard g(St().mu);
  Clip& c = Board();
  if (!OpenByMe()) {
    SetLastError(kErrClipboardNotOpen);
    return nullptr;
  }
  if (!BlockOf(block)) {
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  auto it = c.data.find(format);
  if (it != c.data.end() && it->second != reinterpret_cast<uintptr_t>(block)) FreeBlock(it->second);
  c.data[format] = reinterpret_cast<uintptr_t>(block);
  // Texts made from the old data go.
  for (const auto& [f, id] : c.made) FreeBlock(id);
  c.made.clear();
  return block;
}

HANDLE GetClipboardData(UINT format) {
  Guard g(St().mu);
  Clip& c = Board();
  if (!OpenByMe()) {
    SetLastError(kErrClipboardNotOpen);
    return nullptr;
  }
  auto it = c.data.find(format);
  auto m = c.made.find(format);
  uintptr_t id = it != c.data.end() ? it->second : m != c.made.end() ? m->second : Convert(format);
  if (!id) SetLastError(kErrNotFound);
  return reinterpret_cast<HANDLE>(id);
}

BOOL IsClipboardFormatAvailable(UINT format) {
  Guard g(St().mu);
  const Clip& c = Board();
  if (c.data.count(format)) return 1;
  if (format == CF_TEXT) return c.data.count(CF_UNICODETEXT) != 0;
  if (format == CF_UNICODETEXT) return c.data.count(CF_TEXT) != 0;
  return 0;
}

BOOL CloseClipboard() {
  Guard g(St().mu);
  if (!OpenByMe()) {
    SetLastError(kErrClipboardNotOpen);
    return 0;
  }
  Board().openBy = 0;
  Board().openWnd = 0;
  return 1;
}
