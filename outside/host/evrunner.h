// The user's event handler as footing's event-script runner, through hostio.
#pragma once

#include <string>

#include "footing/footing.h"

// Runs the handler of hostio's handler folder with the event's name, then each
// argument, every one as a single literal argument (no command line, no shell):
// 0 with *exitCode (0 when there is no handler), or hostio's code when a handler is
// there but could not be run. *message is left empty: the handler's output is not kept.
int HostRunEventHandler(const TString& eventName, const TString* args, int count, int* exitCode,
                        TString* message);
// Makes it footing's runner.
void HostInstallEventRunner();
// Makes folder (a Windows path, "X:\a\b", or a drive's root) the folder hostio looks
// for the handler in, waited for at most hostio's default bound: 0, or -1101 (nothing
// changed) for a path that names no folder of a drive.
int HostSetEventHandlerFolder(const std::u16string& folder);
