// Event scripts: the user's handler "KestEventHandler" (a Script Host file,
// ".exe" or ".bat") run at script events. It is started without a shell from
// the handler folder, with a list of arguments (or an argument text split into
// one) that reach it as they are, and waited for within a bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostio/api.h"

namespace hostio {

class TPCString;
class TPCFileLoc;
class TPCFolderLoc;

// Handler kinds.
enum { kHandlerScript = 0, kHandlerProgram = 1, kHandlerBatch = 2 };

// Results of a handler that could not be run (or, for a script, that answered
// an exit code above 0).
enum : int { kScriptFailed = -1060, kProgramFailed = -1061, kBatchFailed = -1062 };

// Sets the folder the handler is looked for in, an absolute path (X:\... or
// \\server\share\...), and the longest wait in milliseconds (0: the default,
// one hour); -1101 (nothing changed) for a folder that is not. Without a
// setting the folder is that of the hostio library's own file.
HIO_API int HIOSTSetHandlerFolder(const TPCFolderLoc* folder, uint32_t waitMilliseconds);

// Runs the handler with the argument text: 0 when there is none (exitCode 0)
// or it ran (exitCode its exit code); -1060, -1061 or -1062 by kind when it is
// there but could not be started or did not end within the wait, and -1060 for
// a Script Host handler whose exit code is above 0. The event and the
// intervention file are not used here.
HIO_API int HIOSTTriggerScript(int* exitCode, const TPCString* event, const TPCString* argText,
                               const TPCFileLoc* interventionFile);
// The same with the arguments as a list: each reaches the handler as it is, never
// split, joined or read by a shell. HIOSTTriggerScript splits its text into one.
HIO_API int HIOSTTriggerScriptArgs(int* exitCode, const TPCString* event, const std::vector<std::u16string>& args);

// The search and the kind rules, over the folder given (commandLine receives
// the text form of what was started, for the log).
int hioSTLaunchScript(const TPCFolderLoc* folder, int* exitCode, const std::vector<std::u16string>& args,
                      TPCString* commandLine);
// Whether the file name's extension is registered for a script engine.
bool hioSTSuppByWSH(const TPCString* fileName);
// The arguments of the text: split at blanks and tabs; double quotes group a
// run with blanks into one argument and are dropped; nothing else is special.
std::vector<std::u16string> hioSTSplitArguments(const TPCString* argText);
// Starts the handler file of the folder with the arguments and waits for it: 0
// with exitCode set, or the Windows error (258 when it did not end in time: it is
// ended, with every process it started that is still in its process group).
// Every kind starts the file itself.
int hioSTExecute(int* exitCode, const TPCString* handlerName, const std::vector<std::u16string>& args,
                 const TPCFolderLoc* folder, TPCString* commandLine);

}  // namespace hostio
