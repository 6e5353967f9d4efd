// The host's debug log: debugger output and admitted debug-log lines appended
// to one UTF-8 file, one line each.
#pragma once

#include <string>

// Opens (creating, mode 0600) path for appending and installs the debugger sink
// and the debug-log writer: 0, or -1 when the file cannot be opened.
int HostLogOpen(const std::string& path);
// Removes the sink and the writer, writes the calling thread's unfinished line, closes the file.
void HostLogClose();
