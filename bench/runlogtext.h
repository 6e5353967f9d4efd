// The kestrum run log read from outside: its text, its first error, and whether
// it names an entry of a tree.
#pragma once

#include <string>
#include <string_view>

namespace bench {

// The text as UTF-8.
std::string Utf8(std::u16string_view text);

// The run log file's text (UTF-16 little-endian, its byte-order mark dropped);
// empty when it cannot be read.
std::u16string ReadRunLog(const std::string& path);

// The line after the run log's first "Error:", trimmed, as UTF-8; or a phrase
// saying there is none.
std::string FirstError(const std::u16string& log);

// Whether the log names the entry at path (relative, '/' between names): its names
// as the Windows layer names them (WinNameToWide, the form the catalog keeps),
// joined by '\' or '/', standing as a whole path or as the end of a longer one,
// followed by a blank, a quote, ',', ';', ')', a full stop ending the sentence, or
// the line's end.
bool NamedInLog(const std::u16string& log, const std::string& path);

}  // namespace bench
