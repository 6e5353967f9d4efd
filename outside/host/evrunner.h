// The user's event handler as footing's event-script runner, through hostio.
#pragma once

#include "footing/footing.h"

// Runs the handler of hostio's handler folder with the event's name, then each
// argument, every one as a single literal argument (no command line, no shell):
// 0 with *exitCode (0 when there is no handler), or hostio's code when a handler is
// there but could not be run. *message is left empty: the handler's output is not kept.
int HostRunEventHandler(const TString& eventName, const TString* args, int count, int* exitCode,
                        TString* message);
// Makes it footing's runner.
void HostInstallEventRunner();
