// Host raw resources by (type, id), compiled in from raw/*.txt.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

using RawTable = std::map<std::pair<int32_t, int32_t>, std::string>;

// The raw/*.txt files as one text, generated at build time.
extern const char kHostRawData[];

// Parses resources into out. A line "@ type id" starts one (type: a number, a
// four-char code in single quotes, or "default" for footing's default type); the lines after it hold its bytes as
// two-digit hex numbers separated by blanks; blank and '#' lines are skipped.
// Answers the number of bad lines (a bad or repeated "@" line makes the byte
// lines under it bad too).
int ParseRawResources(std::string_view data, RawTable* out);
// Serves the compiled-in resources to RMGetRawResource.
void HostRawInstall();
