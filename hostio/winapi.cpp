// The Windows API layer: the calls whose form differs between Windows 95/98
// and NT go through here.
#include "hostio/internal.h"
#include "windows/winsys.h"

namespace hostio {

uint32_t GetDefaultLCID() {
  LCID id = GetUserDefaultLCID();
  if (!id) id = GetSystemDefaultLCID();
  return id ? id : 1033;
}

}  // namespace hostio
