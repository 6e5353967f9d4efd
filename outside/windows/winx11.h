// The X11 backend's keyboard: its state is guarded by St().mu like the rest of the backend.
#pragma once

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

namespace winui::x11 {

// What a key event means: its virtual key (0: none, the key does nothing) and
// the character it types (-1: the US map's rule decides).
struct KeyMeaning {
  int vk = 0;
  int text = -1;
};

struct Keys {
  xkb_context* ctx = nullptr;
  xkb_keymap* map = nullptr;
  xkb_state* state = nullptr;
  int32_t device = -1;
  xkb_mod_index_t core[8] = {};  // the xkb index of each core modifier bit

  // Reads the server's keymap; false when the server has no XKB.
  bool Open(xcb_connection_t* c);
  // Reads it again after a mapping change; false keeps the old map.
  bool Reload(xcb_connection_t* c);
  void Close();
  // A key event's keycode and modifier state (the event's state field).
  KeyMeaning Meaning(uint8_t keycode, uint16_t modifiers);
};

}  // namespace winui::x11
