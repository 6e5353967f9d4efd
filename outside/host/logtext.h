// Run-log text as a console shows it: the log's formatting codes rendered as plain
// text.
#pragma once

#include <string>

#include "footing/footing.h"

// text as plain UTF-8 lines: each file time "$[N]" (N a Windows file time) as the
// local time "YYYY-MM-DD HH:MM:SS"; icon codes "\gN;" and the other "$[...]" codes
// dropped; CR LF and CR as LF; tabs and blanks at each line's ends dropped.
std::string HostLogText(const TString& text);
