// Dropped files: windows that accept them, the drops the test API makes,
// and the calls that read and free a drop.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "windows/uiinternal.h"
#include "windows/winui_test.h"

using winimpl::Fail;
using winimpl::Guard;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace {

struct Drop {
  std::vector<std::u16string> names;
  POINT pt{};  // client coordinates of the window dropped on
  bool inClient = false;
};

// Drops not yet freed, by handle id. Guarded by St().mu.
std::map<uintptr_t, Drop>& Drops() {
  // Allocated once and never deleted, so the map outlives static destructors at exit.
  static auto* drops = new std::map<uintptr_t, Drop>;
  return *drops;
}

// The drop behind a handle, or null (6). Lock held.
Drop* Find(HDROP drop) {
  // The pointer answered points into the map, so it holds only until DragFinish erases that entry.
  auto it = Drops().find(reinterpret_cast<uintptr_t>(drop));
  if (it == Drops().end()) return Fail<Drop*>(winimpl::kErrInvalidHandle, nullptr);
  return &it->second;
}

}  // namespace

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  Guard g(St().mu);
  if (winui::UiWindow* u = winui::Rec(WinId(hwnd))) u->acceptFiles = accept != 0;
}

UINT DragQueryFileW(HDROP hdrop, UINT index, char16_t* buffer, UINT size) {
  Guard g(St().mu);
  Drop* d = Find(hdrop);
  if (!d) return 0;
  // Asks for the count; tested before the range check, which would refuse this index.
  if (index == 0xFFFFFFFFu) return UINT(d->names.size());
  if (index >= d->names.size()) return Fail<UINT>(winimpl::kErrInvalidParameter, 0);
  const std::u16string& name = d->names[index];
  if (!buffer) return UINT(name.size());
  // Without this, size - 1 would wrap to the largest UINT and the copy would not be limited.
  if (size == 0) return 0;
  // Leaves room for the NUL: size 4 with "a.txt" copies "a.t" and answers 3.
  size_t n = std::min<size_t>(name.size(), size - 1);
  std::copy_n(name.data(), n, buffer);
  buffer[n] = 0;
  return UINT(n);
}

BOOL DragQueryPoint(HDROP hdrop, POINT* pt) {
  Guard g(St().mu);
  Drop* d = Find(hdrop);
  if (!d) return 0;
  if (!pt) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  *pt = d->pt;
  // The point is filled in even when this answers false for a drop outside the client area.
  return d->inClient;
}

void DragFinish(HDROP hdrop) {
  Guard g(St().mu);
  auto id = reinterpret_cast<uintptr_t>(hdrop);
  // The id is released only if an entry was erased, so a second call with the same handle does
  // nothing.
  if (Drops().erase(id)) winimpl::FreeHandleId(id);
}

bool WinTestDropFiles(POINT screen, const std::vector<std::u16string>& names) {
  HWND to;
  uintptr_t id;
  {
    Guard g(St().mu);
    if (names.empty()) return Fail(winimpl::kErrInvalidParameter, false);
    // The drop goes to the nearest accepting window, from the one at the point up through its
    // parents.
    uintptr_t at = winui::WindowAt(screen, true);
    while (at && !winui::Rec(at)->acceptFiles) at = winui::Win(at)->parent;
    if (!at) return Fail(winimpl::kErrInvalidParameter, false);
    id = winimpl::NewHandleId(winimpl::HandleKind::kDrop);
    if (!id) return Fail(winimpl::kErrNoMemory, false);
    POINT o = winui::Origin(at, false);
    Drop& d = Drops()[id];
    d.names = names;
    // With the origin at (100, 50), screen point (130, 90) becomes (30, 40).
    d.pt = POINT{screen.x - o.x, screen.y - o.y};
    d.inClient = winui::DefaultHit(at, screen) == HTCLIENT;
    to = ToHwnd(at);
  }
  if (PostMessage(to, WM_DROPFILES, id, 0)) return true;
  // No window received the handle, so the drop is freed here.
  DragFinish(reinterpret_cast<HDROP>(id));
  return false;
}

size_t WinTestDropsHeld() {
  Guard g(St().mu);
  return Drops().size();
}
