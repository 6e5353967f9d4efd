// Memory blocks, file locations and resource texts.
#include <atomic>
#include <string>

#include "footing.h"

// Resizes memory blocks, hands out file paths, and fetches resource texts through one installed
// host function, with a placeholder as fallback.
bool TMemory::SetSize(size_t n) {
  if (n == n_) return true;
  if (n == 0) {
    MemFree(p_);
    p_ = nullptr;
    n_ = 0;
    return true;
  }
  void* q = MemRealloc(p_, n);
  // Members change only after success, so a failed resize keeps the old pointer and size.
  if (!q) return false;
  p_ = q;
  n_ = n;
  return true;
}

void TFileLoc::GetPath(TString* out, int) const { *out = path_; }

namespace {
std::atomic<ResourceTextFn> gTextSource{nullptr};
}

void RMSetTextSource(ResourceTextFn fn) { gTextSource.store(fn); }

TString LoadKString(int group, uint32_t key) {
  std::u16string text;
  // One load, so the null test and the call use the same function even if another thread replaces
  // it.
  ResourceTextFn fn = gTextSource.load();
  if (fn && fn(group, key, &text)) return TString(std::move(text));
  // SPrintf may read ten words; the unused eight are zero.
  intptr_t words[10] = {group, static_cast<intptr_t>(key)};
  FootDebugLogfChar(0x203, "LoadKString: no text [%~d:%y]", words);
  TString missing;
  missing.SPrintf(TString(u"[%~d:%y]"), words);
  return missing;
}

TString::TString(int group, uint32_t key) : TString(LoadKString(group, key)) {}
