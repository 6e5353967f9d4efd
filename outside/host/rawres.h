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

// Parses resources into out (RAWRES.md). A line "@ type id" starts one (type: a
// number, a four-char code in single quotes, or "default" for footing's default type);
// the lines after it hold its bytes as two-digit hex numbers separated by blanks. With
// "@ type id keys" the lines are "code name" entries of a key-name table instead. Blank
// and '#' lines are skipped. Answers the number of bad lines (a bad or repeated "@"
// line makes the lines under it bad too).
int ParseRawResources(std::string_view data, RawTable* out);
// Serves the compiled-in resources to RMGetRawResource.
void HostRawInstall();
