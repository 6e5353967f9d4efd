// Device I/O control: no device is carried out here; a test may answer for one.
#include <atomic>

#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

std::atomic<WinDeviceHandler> gHandler{nullptr};

}  // namespace

void WinSetDeviceIoControl(WinDeviceHandler handler) { gHandler = handler; }

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, void*) {
  if (returned) *returned = 0;
  if (!device || device == INVALID_HANDLE_VALUE) return winimpl::Fail(6, 0);
  if (WinDeviceHandler h = gHandler.load())
    return h(device, code, in, inSize, out, outSize, returned);
  return winimpl::Fail(1, 0);  // no such control here
}
