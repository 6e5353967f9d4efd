// Event scripts: finding the user's handler, starting it without a shell and
// waiting for it within a bound.
#include "hostio/evscript.h"

#include <algorithm>
#include <mutex>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/pcreg.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

constexpr uint32_t kDefaultWait = 60u * 60u * 1000u;
constexpr uint32_t kKillWait = 10u * 1000u;  // for a killed handler to be gone
constexpr int kNotFound = 2;
constexpr int kTimedOut = 258;
constexpr int kBadTarget = -1101;

// The handler folder and the wait; guarded by mu.
struct Settings {
  std::mutex mu;
  TPCString folder;  // empty: the library's own folder
  uint32_t wait = kDefaultWait;
};

Settings& Config() {
  static Settings s;
  return s;
}

// The folder of the hostio library's file; false when it cannot be named.
bool LibraryFolder(TPCFolderLoc* folder) {
  HMODULE self = GetModuleHandleW(u"hostio.dll");
  char16_t path[512];
  DWORD n = self ? GetModuleFileNameW(self, path, 512) : 0;
  if (n == 0 || n >= 512) return false;
  TPCFileLoc file;
  TPCString text(path, short(n));
  file.SetPath(&text);
  return file.GetParent(folder) == 0;
}

bool IsFile(const TPCString& path) {
  unsigned attributes = 0;
  return UGetFileAttributes(&path, &attributes) == 0 && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The result of a handler of kind that was started (err 0) or not.
int KindResult(int kind, int err, int exitCode) {
  switch (kind) {
    case kHandlerScript:
      return err == 0 && exitCode <= 0 ? 0 : kScriptFailed;
    case kHandlerProgram:
      return err ? kProgramFailed : 0;
    default:
      return err ? kBatchFailed : 0;
  }
}

// Runs "KestEventHandler" + extension of folder as kind when it is a file;
// false when it is not there.
bool RunIfThere(const TPCFolderLoc* folder, const char16_t* extension, int kind, int* exitCode,
                const std::vector<std::u16string>& args, TPCString* commandLine, int* result) {
  TPCString name(u"KestEventHandler");
  name += extension;
  TPCFileLoc file;
  file.Set(folder, &name);
  if (!IsFile(file.Path())) return false;
  int err = hioSTExecute(exitCode, &name, args, folder, commandLine);
  *result = KindResult(kind, err, *exitCode);
  return true;
}

}  // namespace

int HIOSTSetHandlerFolder(const TPCFolderLoc* folder, uint32_t waitMilliseconds) {
  if (!folder || !(folder->IsRoot() || IsPlainPath(folder->Path()))) return kBadTarget;
  Settings& s = Config();
  std::lock_guard<std::mutex> g(s.mu);
  s.folder = folder->Path();
  s.wait = waitMilliseconds ? waitMilliseconds : kDefaultWait;
  return 0;
}

std::vector<std::u16string> hioSTSplitArguments(const TPCString* argText) {
  std::vector<std::u16string> args;
  std::u16string word;
  bool inWord = false, quoted = false;
  for (short i = 0; argText && i < argText->Length(); ++i) {
    char16_t c = (*argText)[i];
    if (c == u'"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (inWord) args.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) args.push_back(word);
  return args;
}

bool hioSTSuppByWSH(const TPCString* fileName) {
  short dot = fileName->FindChar(u'.');
  if (dot < 0) return false;
  TPCString extension = fileName->Mid(dot, short(fileName->Length() - dot)), fileType;
  TPCReg classes(HKEY_CLASSES_ROOT);
  {
    TPCReg ext;
    if (ext.Open(&classes, &extension, KEY_READ) || ext.Query(nullptr, &fileType, 256)) return false;
  }
  TPCReg type, engine;
  TPCString scriptEngine(u"ScriptEngine");
  return type.Open(&classes, &fileType, KEY_READ) == 0 &&
         engine.Open(&type, &scriptEngine, KEY_READ) == 0;
}

int hioSTExecute(int* exitCode, const TPCString* handlerName, const std::vector<std::u16string>& args,
                 const TPCFolderLoc* folder, TPCString* commandLine) {
  uint32_t wait;
  {
    Settings& s = Config();
    std::lock_guard<std::mutex> g(s.mu);
    wait = s.wait;
  }
  TPCFileLoc handler;
  handler.Set(folder, handlerName);
  std::vector<const char16_t*> argv;
  for (const std::u16string& a : args) argv.push_back(a.c_str());
  // The text form, for the log only: nothing is ever run through it.
  *commandLine = handler.Path();
  for (const std::u16string& a : args) {
    *commandLine += u" ";
    commandLine->Append(a.c_str(), short(std::min<size_t>(a.size(), 0x3FFF)));
  }

  // A group of its own, so that ending it at the bound ends what it started too.
  PROCESS_INFORMATION started{};
  if (!WinCreateProcess(handler.Path().Data(), argv.data(), DWORD(argv.size()), &started,
                        CREATE_NEW_PROCESS_GROUP)) {
    int err = LastErr();
    DebugLogf(5, "hioSTExecute: %s failed to execute: %~d", commandLine, err);
    return err;
  }
  int result = 0;
  if (WaitForSingleObject(started.hProcess, wait) != WAIT_OBJECT_0) {
    DebugLogf(5, "hioSTExecute: %s did not end within %~d ms, ended", commandLine, int(wait));
    WinTerminateProcessGroup(started.hProcess);
    WaitForSingleObject(started.hProcess, kKillWait);
    result = kTimedOut;
  } else {
    DWORD code = 0;
    if (!GetExitCodeProcess(started.hProcess, &code)) {
      result = LastErr();
      DebugLogf(5, "hioSTExecute: Couldn't retrieve return value: %~d", result);
    } else {
      *exitCode = int(code);
    }
  }
  CloseHandle(started.hProcess);
  return result;
}

int hioSTLaunchScript(const TPCFolderLoc* folder, int* exitCode, const std::vector<std::u16string>& args,
                      TPCString* commandLine) {
  *exitCode = 0;
  // The first entry of the listing decides whether a Script Host file runs.
  void* search = nullptr;
  VPcFsNodeInfo info;
  TPCString pattern(u"KestEventHandler.*");
  int found = folder->StartFind(&search, &info, 1, &pattern);
  folder->EndFind(&search);
  if (found == 0 && !(info.m_attributes & FILE_ATTRIBUTE_DIRECTORY) && hioSTSuppByWSH(&info.m_name)) {
    int err = hioSTExecute(exitCode, &info.m_name, args, folder, commandLine);
    return KindResult(kHandlerScript, err, *exitCode);
  }
  int result = 0;
  if (RunIfThere(folder, u".exe", kHandlerProgram, exitCode, args, commandLine, &result))
    return result;
  if (RunIfThere(folder, u".bat", kHandlerBatch, exitCode, args, commandLine, &result))
    return result;
  return 0;
}

int HIOSTTriggerScriptArgs(int* exitCode, const TPCString*, const std::vector<std::u16string>& args) {
  *exitCode = 0;
  TPCFolderLoc folder;
  {
    Settings& s = Config();
    std::lock_guard<std::mutex> g(s.mu);
    folder.SetPath(&s.folder);
  }
  if (!folder.IsValid() && !LibraryFolder(&folder)) {
    DebugLogf(5, "HIOSTTriggerScript: no handler folder");
    return 0;
  }
  TPCString commandLine;
  return hioSTLaunchScript(&folder, exitCode, args, &commandLine);
}

int HIOSTTriggerScript(int* exitCode, const TPCString* event, const TPCString* argText,
                       const TPCFileLoc*) {
  return HIOSTTriggerScriptArgs(exitCode, event, hioSTSplitArguments(argText));
}

}  // namespace hostio
