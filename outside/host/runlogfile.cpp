// The program's run log file (runlogfile.h).
#include "runlogfile.h"

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/runlog.h"

namespace {
constexpr int kOpenMode = kFileReadWrite;  // its write bit also makes a missing log
ModuleData* gRunLog = nullptr;  // made and dropped on the main thread
}  // namespace

int HostRunLogOpen(const std::string& dir) {
  if (gRunLog) return 0;
  TFileLoc loc(TString::FromUtf8(dir + "/" + kRunLogFile));
  if (const int r = LogCreate(&gRunLog, &loc, kOpenMode)) {
    DebugLogf(0x302, "Host: the run log cannot be opened: error %~d", r);
    gRunLog = nullptr;
    return r;
  }
  gRunLog->send("LgSO"_fc, 1, 0);  // every line saved at once
  Define("TRot"_fc, "ThLg"_fc, ToWord(gRunLog));
  return 0;
}

void HostRunLogClose() {
  if (!gRunLog) return;
  gRunLog->send("lgSv"_fc, 0);
  gRunLog->send("Dspo"_fc);
  gRunLog = nullptr;
}
