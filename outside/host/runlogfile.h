// The program's run log: <settings>/run.log, the UTF-16 text the executions write
// their lines to, installed as the current run log while the program runs.
#pragma once

#include <string>

constexpr char kRunLogFile[] = "run.log";

// Opens (making it when missing) <dir>/run.log and makes it the current run log:
// 0, or the open error (the program then runs without a run log).
int HostRunLogOpen(const std::string& dir);
// Saves what is pending, uninstalls and closes the run log.
void HostRunLogClose();
