// Keys of the X11 backend: the server's keymap through xkbcommon, a key
// event's keysym to a virtual key and the character it types.
#include "windows/winx11.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include "windows/winuser.h"

namespace winui::x11 {

namespace {

// The virtual key of a key's unshifted keysym; 0 for one we have none for.
int VkOfKeysym(xkb_keysym_t s) {
  // Both cases of a letter land on the capital's code, so keysym c gives 'A' + 2, which is 'C'.
  // These range tests work because the keysyms of letters, digits and F1 to F12 each run without
  // gaps.
  if (s >= XKB_KEY_a && s <= XKB_KEY_z) return int('A' + (s - XKB_KEY_a));
  if (s >= XKB_KEY_A && s <= XKB_KEY_Z) return int(s);
  if (s >= XKB_KEY_0 && s <= XKB_KEY_9) return int(s);
  if (s >= XKB_KEY_F1 && s <= XKB_KEY_F12) return int(VK_F1 + (s - XKB_KEY_F1));
  struct Pair {
    xkb_keysym_t sym;
    int vk;
  };
  // Several keysyms may share one virtual key: left and right Shift both give VK_SHIFT, and the
  // main and keypad Enter both give VK_RETURN. Each keysym is listed once, so the order of rows
  // has no effect.
  static const Pair kKeys[] = {
      {XKB_KEY_Return, VK_RETURN},       {XKB_KEY_KP_Enter, VK_RETURN},
      {XKB_KEY_Tab, VK_TAB},             {XKB_KEY_ISO_Left_Tab, VK_TAB},
      {XKB_KEY_BackSpace, VK_BACK},      {XKB_KEY_Escape, VK_ESCAPE},
      {XKB_KEY_space, VK_SPACE},         {XKB_KEY_Shift_L, VK_SHIFT},
      {XKB_KEY_Shift_R, VK_SHIFT},       {XKB_KEY_Control_L, VK_CONTROL},
      {XKB_KEY_Control_R, VK_CONTROL},   {XKB_KEY_Alt_L, VK_MENU},
      {XKB_KEY_Alt_R, VK_MENU},          {XKB_KEY_Meta_L, VK_MENU},
      {XKB_KEY_Caps_Lock, VK_CAPITAL},   {XKB_KEY_Prior, VK_PRIOR},
      {XKB_KEY_Next, VK_NEXT},           {XKB_KEY_End, VK_END},
      {XKB_KEY_Home, VK_HOME},           {XKB_KEY_Left, VK_LEFT},
      {XKB_KEY_Up, VK_UP},               {XKB_KEY_Right, VK_RIGHT},
      {XKB_KEY_Down, VK_DOWN},           {XKB_KEY_Insert, VK_INSERT},
      {XKB_KEY_Delete, VK_DELETE},       {XKB_KEY_semicolon, 0xBA},
      {XKB_KEY_equal, 0xBB},             {XKB_KEY_comma, 0xBC},
      {XKB_KEY_minus, 0xBD},             {XKB_KEY_period, 0xBE},
      {XKB_KEY_slash, 0xBF},             {XKB_KEY_grave, 0xC0},
      {XKB_KEY_bracketleft, 0xDB},       {XKB_KEY_backslash, 0xDC},
      {XKB_KEY_bracketright, 0xDD},      {XKB_KEY_apostrophe, 0xDE},
  };
  for (const Pair& p : kKeys)
    if (p.sym == s) return p.vk;
  return 0;
}

}  // namespace

// The extension must be set up on the connection before the device and keymap requests. The device
// id is kept for later reloads. A failure after the context is made leaves it in ctx for Close to
// release.
bool Keys::Open(xcb_connection_t* c) {
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                   nullptr))
    return false;
  device = xkb_x11_get_core_keyboard_device_id(c);
  if (device < 0) return false;
  ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  return ctx && Reload(c);
}

// Serves both the first load and later ones. The new map and state are both built before the old
// pair is released, so any failure leaves Meaning with a matching pair.
bool Keys::Reload(xcb_connection_t* c) {
  xkb_keymap* fresh = xkb_x11_keymap_new_from_device(ctx, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!fresh) return false;  // the old map stays
  xkb_state* st = xkb_state_new(fresh);
  if (!st) {
    xkb_keymap_unref(fresh);
    return false;
  }
  if (state) xkb_state_unref(state);
  if (map) xkb_keymap_unref(map);
  map = fresh;
  state = st;
  static const char* const kCore[8] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL,
                                       "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};
  // Indexes belong to one keymap, so they are looked up again on each load; a name the map lacks
  // gives XKB_MOD_INVALID.
  for (int i = 0; i < 8; ++i) core[i] = xkb_keymap_mod_get_index(map, kCore[i]);
  return true;
}

// Clearing the pointers makes a second Close harmless and lets Meaning answer with the empty
// meaning.
void Keys::Close() {
  if (state) xkb_state_unref(state);
  if (map) xkb_keymap_unref(map);
  if (ctx) xkb_context_unref(ctx);
  state = nullptr, map = nullptr, ctx = nullptr;
}

KeyMeaning Keys::Meaning(uint8_t keycode, uint16_t modifiers) {
  if (!state) return {};
  // The event's modifiers are the state: Lock and Mod2 (Num Lock) locked, the rest held.
  xkb_mod_mask_t held = 0, locked = 0;
  for (int i = 0; i < 8; ++i) {
    // Skipping an absent modifier also keeps its invalid index out of the shift below, where it
    // would exceed the mask's width.
    if (!(modifiers & (1u << i)) || core[i] == XKB_MOD_INVALID) continue;
    (i == 1 || i == 4 ? locked : held) |= xkb_mod_mask_t(1) << core[i];
  }
  // Bits 13 and 14 carry the layout group: 0x2000 gives group 1, the second layout.
  xkb_layout_index_t group = (modifiers >> 13) & 3;
  xkb_state_update_mask(state, held, 0, locked, 0, 0, group);
  const xkb_keysym_t* syms = nullptr;
  xkb_layout_index_t layout = xkb_state_key_get_layout(state, keycode);
  if (layout == XKB_LAYOUT_INVALID) layout = 0;
  // Level 0 ignores Shift, so Shift+1 on a US layout keeps the virtual key '1' while the text
  // below becomes '!'. The symbols belong to the keymap and must not be freed.
  int n = xkb_keymap_key_get_syms_by_level(map, keycode, layout, 0, &syms);
  KeyMeaning m;
  m.vk = n > 0 ? VkOfKeysym(syms[0]) : 0;
  // This uses the modifiers set above, so the update must come first. Only a character that fits
  // one UTF-16 unit is passed on: 0xE9 is, 0x1F600 gives -1.
  uint32_t cp = xkb_state_key_get_utf32(state, keycode);
  // Control characters follow the US map's rules (Ctrl+letter, Return, Tab...).
  m.text = cp >= 0x20 && cp != 0x7F && cp <= 0xFFFF && !(cp >= 0xD800 && cp <= 0xDFFF) ? int(cp)
                                                                                       : -1;
  return m;
}

}  // namespace winui::x11
