// System services of the user interface: beeps, Caps Lock, settings, the environment record.
#include "footing/footing_ui.h"

// Answers small questions about the window system, straight from its calls or with fixed values.
void SignalBeep() { MessageBeep(0); }
void SignalBeep(uint32_t kind) { MessageBeep(kind); }

// The low bit is the key's toggle; the high bit would tell whether it is held down.
bool Capslock() { return (GetKeyState(VK_CAPITAL) & 1) != 0; }

int32_t GetSystemSettings(int32_t which) {
  switch (which) {
    case 0: return int32_t(GetDoubleClickTime());
    case 1: return 530;
    case 2: return GetSystemMetrics(SM_CXVSCROLL);
    case 3: return GetSystemMetrics(SM_CYHSCROLL);
    case 4: return GetSystemMetrics(SM_CXSCREEN);
    case 5: return GetSystemMetrics(SM_CYSCREEN);
    case 6: return GetSystemMetrics(SM_CXDRAG);
    default: return -1;
  }
}

const TEnvironment& GetEnvironment() {
  // Made at the first call and shared by every caller.
  static const TEnvironment kEnv{true, 5};
  return kEnv;
}
