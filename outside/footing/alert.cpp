// Alerts: without a window system they become debug-log lines and reach the sink.
#include <atomic>

#include "footing.h"

namespace {
std::atomic<AlertSink> gSink{nullptr};
}

void AlertParse(TString*) {}

void AlertSetSink(AlertSink sink) { gSink.store(sink); }

void Alertf(int kind, const TString* format, const intptr_t* words) {
  TString text;
  if (format) text.SPrintf(*format, words);
  intptr_t line[10] = {kind, reinterpret_cast<intptr_t>(&text)};
  FootDebugLogfChar(0x202, "Alert %d: %s", line);
  if (AlertSink sink = gSink.load()) sink(kind, text);
}

int TriggerScript(const TString&, const char*, TString* message, const char*, const TString&, int, int) {
  if (message) message->Clear();
  return kErrScriptRefused;
}
