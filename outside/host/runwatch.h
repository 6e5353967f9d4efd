// '@HRW': the host's watcher of the executions' progress, the stand-in of an activity
// pane. It joins the pool 'PExH', so an execution's discovery object takes it as the
// owner of its progress objects' status displays ('ExPN'); it keeps each status
// object it is given ('StNA') until the progress closes ('StCh' with bit 4), then
// closes it ('StCl'). Through them it stops the executions as a user's stop does.
// Every call runs on the thread that made the watcher, whose messages must be served.
#pragma once

// Makes the one watcher, owned by the calling thread (again: nothing).
void RunWatchStart();
// Closes the status objects still kept and disposes of the watcher. Only once no
// execution runs: a discovery object keeps the watcher it found.
void RunWatchEnd();
// Asks every progress watched to stop ('StOP' -1201), as a user's stop does: the
// number asked.
int RunWatchStop();
