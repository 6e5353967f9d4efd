// The client's event-handler script run at the server's events ('ScTg', in
// ptdispatch.h) and the end event a trigger leaves for the end of the process.
// Main thread only.
#pragma once

// Runs the end event the last trigger left, when it has both an event name and
// an argument text, then deletes its intervention file. Called once after the
// frame layer returned normally; the script service's log lines are dropped.
void PtRunEndEvent();
