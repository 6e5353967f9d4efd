// Resource texts served by the host.
#include <atomic>
#include <string>

#include "footing.h"

namespace {
std::atomic<ResourceTextFn> gTextSource{nullptr};
}

void RMSetTextSource(ResourceTextFn fn) { gTextSource.store(fn); }

// Fails when no source is set or the source has no such text; out is then left as it was.
bool FindKString(int group, uint32_t key, TString* out) {
  std::u16string text;
  ResourceTextFn fn = gTextSource.load();
  if (!fn || !fn(group, key, &text)) return false;
  *out = TString(std::move(text));
  return true;
}

TString LoadKString(int group, uint32_t key) {
  TString text;
  if (FindKString(group, key, &text)) return text;
  // The unnamed slots of words are zero; the log line and the placeholder both format from this
  // one array, so they show the same group and key.
  intptr_t words[10] = {group, static_cast<intptr_t>(key)};
  FootDebugLogfChar(0x203, "LoadKString: no text [%~d:%y]", words);
  TString missing;
  missing.SPrintf(TString(u"[%~d:%y]"), words);
  return missing;
}

TString::TString(int group, uint32_t key) : TString(LoadKString(group, key)) {}
