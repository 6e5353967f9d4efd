// Process privileges. The process token is not consulted yet: every request
// is answered as granted.
#include "hostio/internal.h"

namespace hostio {

int EnablePrivileges(int) { return 1; }

}  // namespace hostio
