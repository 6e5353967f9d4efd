// 'ScTg': runs the client's event-handler script for the server and answers its
// exit code and intervention text; keeps the end event a trigger names for the
// end of the process (script.h).
#include "courier/script.h"

#include <string>
#include <vector>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/ptdispatch.h"
#include "courier/ptfolders.h"
#include "hostio/evscript.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/errmap.h"
#include "windisk/nqdrec.h"

using namespace hostio;

namespace {

constexpr int32_t kWorkBuffer = 32768;  // the incoming record
constexpr unsigned kMaxText = 4096;     // intervention text answered
constexpr unsigned kReadAccess = 0x1;   // hostio's access word: read

// The end event the last trigger left (empty name: none). Main thread only.
struct PendingEnd {
  TPCString event;
  TPCString argText;
  TPCFileLoc file;
};
PendingEnd gPending;

// The path as ANSI text, for the log.
std::string Ansi(const TPCString& path) {
  std::vector<char> text(size_t(path.Length()) * 2 + 2);
  path.FillBufferAnsi(text.data(), short(text.size()));
  return text.data();
}

// Whether file is a plain name directly in the client software's folder.
bool InClientFolder(const TPCFileLoc& file) {
  TPCFolderLoc folder;
  if (folder.SetToKestRemoteFolder() != 0 || !folder.IsValid()) return false;
  TPCString prefix = folder.Path();
  prefix.RemoveTrailingBackslash();
  const TPCString& path = file.Path();
  const short at = prefix.Length();
  if (at == 0 || path.Length() <= at + 1 || path[at] != u'\\') return false;
  if (!path.Left(at).Identical(prefix)) return false;
  const TPCString name = path.Mid(short(at + 1), short(path.Length() - at - 1));
  if (name.Identical(u".", 1) || name.Identical(u"..", 2)) return false;
  for (short i = 0; i < name.Length(); ++i)
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':' || name[i] == 0) return false;
  return true;
}

// 0 when the intervention file may be used: none at all, or a plain name in the
// client software's folder that the privacy list leaves alone; else -1017.
int CheckInterventionFile(const TPCFileLoc& file) {
  if (!file.IsValid()) return 0;
  if (!InClientFolder(file)) {
    PtLog(3, "cntScriptTrig: intervention file %.900s refused: not a plain name in the client folder\n",
          Ansi(file.Path()).c_str());
    return kPvItemRefused;
  }
  PvLoad();
  if (PvFileRefused(&file)) {
    PtLog(3, "cntScriptTrig: intervention file %.900s refused: private\n", Ansi(file.Path()).c_str());
    return kPvItemRefused;
  }
  return 0;
}

// Runs the handler of the client software's folder; the service's return code.
int RunScript(const TPCString& event, const TPCString& argText, const TPCFileLoc& file, int* exitCode) {
  TPCFolderLoc folder;
  if (folder.SetToKestRemoteFolder() == 0 && folder.IsValid()) HIOSTSetHandlerFolder(&folder, 0);
  return HIOSTTriggerScript(exitCode, &event, &argText, file.IsValid() ? &file : nullptr);
}

// The intervention file's first 4,096 bytes as text into *answer, when it opens.
void ReadIntervention(const TPCFileLoc& loc, NqdTrigResult* answer) {
  TPCFile file;
  if (file.Open(&loc, kReadAccess) != 0) return;
  answer->filePresent = 1;
  unsigned count = kMaxText;
  if (file.Read(&count, &answer->fileContents) != 0) answer->fileContents.Clear();
  file.Close();
}

}  // namespace

void HndScTg(uint32_t, const uint8_t*) {
  HIOHookDebugLogfChar(PtLogText);
  std::vector<unsigned char> buffer(kWorkBuffer);
  const int32_t pending = PtWait(nullptr, nullptr, nullptr);
  if (pending <= 0) PtExit(kPtBadMessage);
  const int32_t got = PtReadData(buffer.data(), pending < kWorkBuffer ? pending : kWorkBuffer);
  NqdScriptTrig trig;
  const int imported = trig.NetImport(buffer.data(), got);
  if (imported < 0) PtExit(imported);

  NqdTrigResult answer;
  const int refused = CheckInterventionFile(trig.interventionFileLoc);
  if (refused) {
    PtSendRecordData(answer);
    PtExit(refused);
  }

  if (!gPending.event.IsEmpty() && trig.event == gPending.event) {
    gPending = PendingEnd{};
  } else {
    gPending.event = trig.endEvent;
    gPending.argText = trig.endArgStr;
    gPending.file = trig.interventionFileLoc;
  }

  TPCFileLoc& file = trig.interventionFileLoc;
  if (file.IsValid()) file.Delete(1);
  int exitCode = 0;
  const int ran = RunScript(trig.event, trig.argStr, file, &exitCode);
  answer.result = exitCode;
  if (file.IsValid()) {
    ReadIntervention(file, &answer);
    file.Delete(1);
  }
  PtSendRecordData(answer);
  PtExit(ran);
}

void PtRunEndEvent() {
  // The frame layer is done: the script service's lines have nowhere to go.
  HIOHookDebugLogfChar(nullptr);
  PendingEnd end = gPending;
  gPending = PendingEnd{};
  if (end.event.IsEmpty() || end.argText.IsEmpty()) return;
  int exitCode = 0;
  RunScript(end.event, end.argText, end.file, &exitCode);
  if (end.file.IsValid()) end.file.Delete(1);
}
