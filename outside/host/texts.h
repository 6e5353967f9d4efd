// Host resource texts by (group, four-char key), compiled in from texts/*.txt.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

using TextTable = std::map<std::pair<int, uint32_t>, std::u16string>;

// The texts/*.txt files as one text, generated at build time.
extern const char kHostTextData[];

// Parses "group key text" lines into out (key: four characters; the text may
// escape newline, tab and backslash; blank and '#' lines are skipped): the number
// of bad or repeated lines.
int ParseTexts(std::string_view data, TextTable* out);
// The compiled-in text of (group, key): true and *out when there is one.
bool HostText(int group, uint32_t key, std::u16string* out);
// Serves the compiled-in texts to LoadKString and TString(group, key).
void HostTextsInstall();
