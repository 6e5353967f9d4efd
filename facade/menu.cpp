// Menus: the module's lock, and key combinations parsed from captions.
#include "facade/accel.h"

#include <memory>

#include "spine/fourchar.h"

namespace {

// The parsed names, loaded at first use under the module lock and freed at exit.
std::unique_ptr<KeyNameTable> gParseNames;  // guarded by MenuModuleLock()

const KeyNameTable& parseTable() {
  TMonitor& lock = MenuModuleLock();
  lock.Enter();
  if (!gParseNames) {
    gParseNames = std::make_unique<KeyNameTable>();
    LoadKeyNames(kResKeyNamesParse, gParseNames.get(), "facade/menu");
  }
  const KeyNameTable& t = *gParseNames;
  lock.Exit();
  return t;
}

}  // namespace

TMonitor& MenuModuleLock() {
  static TMonitor lock;
  return lock;
}

int CreateAccelEntry(const TString& text, Accel* rec, int16_t length, int16_t start) {
  const KeyNameTable& names = parseTable();
  if (text.GetAt(start) == 0) return 0;
  intptr_t end = static_cast<intptr_t>(text.Length());
  if (length >= 0 && start + length < end) end = start + length;
  rec->flags = 0;
  intptr_t keyStart = start;
  const struct {
    uint32_t bit;
    uint32_t word;
  } mods[] = {{kAccelAlt, "ShAt"_fc}, {kAccelCtrl, "ShCl"_fc}, {kAccelShift, "ShSt"_fc}};
  for (const auto& m : mods) {
    TString word(kGroupAccelParse, m.word);
    intptr_t at = text.FindSubstring(word, start, 0);
    intptr_t after = at + static_cast<intptr_t>(word.Length());
    if (at < 0 || after > end) continue;  // absent, or not wholly inside the span
    rec->flags |= m.bit;
    if (keyStart < after) keyStart = after;
  }
  TString keyText = text.Mid(keyStart, end - keyStart);
  if (keyText.Length() == 0) return 0;  // unnamed codes have empty names: none matches
  for (int code = 0; code < kKeyNameCount; ++code) {
    if (keyText.Compare(names[code], 0) == 0) {
      rec->key = static_cast<uint16_t>(code);
      return 1;
    }
  }
  return 0;
}

void MenuCaptionAccel(TString* caption, Accel* rec) {
  intptr_t tab = caption->FindChar(u'\t');
  if (tab < 0 || tab >= INT16_MAX) return;
  CreateAccelEntry(*caption, rec, -1, static_cast<int16_t>(tab + 1));
  TString shown;
  AccelToText(*rec, &shown);
  TString out = caption->Left(tab + 1);
  out.Append(shown);
  *caption = std::move(out);
}
