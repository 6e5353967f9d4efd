// Queries put to the user: with no window system here, an installed answerer replies.
#include <atomic>
#include <cstdint>

#include "footing.h"

namespace {
std::atomic<QueryAnswerer> gAnswerer{nullptr};
std::atomic<QueryfHook> gQueryHook{nullptr};
}  // namespace

void HookQueryf(QueryfHook fn) { gQueryHook.store(fn); }

void SetQueryAnswerer(QueryAnswerer fn) { gAnswerer.store(fn); }

int Queryf(int kind, const intptr_t* words) {
  static const intptr_t kNoWords[10] = {};
  if (!words) words = kNoWords;
  // An answerer scripted by a test answers in place of the user, windows or not.
  if (QueryAnswerer fn = gAnswerer.load()) return fn(kind, words);
  if (QueryfHook fn = gQueryHook.load()) return fn(kind, words);
  // No one can answer: the question goes to the log and counts as cancelled.
  static const TString kNone;
  const auto* prompt = (kind & 0xFF) == kQueryChoice ? reinterpret_cast<const TString*>(words[2]) : nullptr;
  const intptr_t logged[1] = {reinterpret_cast<intptr_t>(prompt ? prompt : &kNone)};
  FootDebugLogfChar(0x203, "Queryf: no one to answer, cancelled: %s", logged);
  return kQueryCancelled;
}
