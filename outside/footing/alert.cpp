// Alerts: without a window system they become debug-log lines and reach the sink.
#include <atomic>
#include <string>

#include "footing.h"

namespace {
// Null means not installed. The pointers are atomic, so they can be set on one thread while
// another raises an alert.
std::atomic<AlertSink> gSink{nullptr};
std::atomic<AlertfHook> gAlertHook{nullptr};
std::atomic<AlertParseHook> gParseHook{nullptr};
}  // namespace

void HookAlertf(AlertfHook fn) { gAlertHook.store(fn); }
void HookAlertParse(AlertParseHook fn) { gParseHook.store(fn); }

void AlertParse(TString* format) {
  // The pointer is loaded once, so the test and the call use the same hook even if it is replaced
  // in between.
  if (AlertParseHook fn = gParseHook.load()) fn(format);
}

void AlertSetSink(AlertSink sink) { gSink.store(sink); }

void Alertf(int kind, const TString* format, const intptr_t* words) {
  // A sink installed by a test takes the alert in place of the user, windows or not.
  AlertSink sink = gSink.load();
  // The hook gets the format and words as they came; the text is built only when the alert stays
  // here.
  if (AlertfHook fn = gAlertHook.load(); fn && !sink) return fn(kind, format, words);
  TString text;
  if (format) text.SPrintf(*format, words);
  intptr_t line[10] = {kind, reinterpret_cast<intptr_t>(&text)};
  FootDebugLogfChar(0x202, "Alert %d: %s", line);
  if (sink) sink(kind, text);
}

namespace {
std::atomic<ScriptRunner> gRunner{nullptr};
}

void SetScriptRunner(ScriptRunner fn) { gRunner.store(fn); }

int AssembleScriptArgs(const char* argTypes, const intptr_t* words, TString* out) {
  int n = 0;
  // Stops at the end of the type string or at kScriptArgsMax, the size the caller's array must
  // allow for.
  for (; argTypes && argTypes[n] && n < kScriptArgsMax; ++n) {
    const intptr_t w = words[n];
    std::string text;
    if (argTypes[n] == 's') {
      out[n] = w ? *reinterpret_cast<const TString*>(w) : TString();
      continue;
    }
    // A 'd' word points to a date and is written as its file time, 0 for null; any letter but 's'
    // and 'd' gives a signed decimal number.
    if (argTypes[n] == 'd')
      text = std::to_string(w ? reinterpret_cast<const TDate*>(w)->ToFileTime() : 0);
    else
      text = std::to_string(static_cast<int64_t>(w));
    out[n] = TString::FromUtf8(text);
  }
  return n;
}

int TriggerScriptW(const TString& eventName, const char* source, TString* message, const char* argTypes,
                   const intptr_t* words) {
  if (message) message->Clear();
  ScriptRunner run = gRunner.load();
  if (!run) return 0;
  TString args[kScriptArgsMax];
  const int count = AssembleScriptArgs(argTypes, words, args);
  TString scratch;
  int exitCode = 0;
  // The runner gets a place for its message even when the caller wants none.
  const int r = run(eventName, args, count, &exitCode, message ? message : &scratch);
  const TString from = TString::FromUtf8(source ? source : "");
  intptr_t line[10] = {reinterpret_cast<intptr_t>(&from), r, exitCode};
  FootDebugLogfChar(0x503, "%s: event handler %d, exit code %d", line);
  // The runner's own error goes first; the exit code counts only when the run itself succeeded.
  if (r != 0) return r;
  if (exitCode == 0) return 0;
  return exitCode == 1 ? kErrScriptRefused : kErrScriptFailed;
}
