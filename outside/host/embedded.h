// Helpers of the tables compiled into the host (texts, raw resources).
#pragma once

#include <cstdint>
#include <string_view>

#include "footing/footing.h"

// Calls fn(line) for each line of data, without its LF or CR LF.
template <class Fn>
void ForEachLine(std::string_view data, Fn fn) {
  while (!data.empty()) {
    size_t eol = data.find('\n');
    std::string_view line = data.substr(0, eol);
    data = eol == std::string_view::npos ? std::string_view() : data.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// The table that parse (answering its bad lines) makes of data; bad lines are
// logged with badFormat ("%d" their number). Called once, for a static.
template <class Table>
Table ParseEmbedded(std::string_view data, int (*parse)(std::string_view, Table*), const char* badFormat) {
  Table t;
  if (int bad = parse(data, &t)) {
    intptr_t words[10] = {bad};
    FootDebugLogfChar(0x302, badFormat, words);
  }
  return t;
}

// True and *out when the table holds key.
template <class Table, class Value>
bool LookupEmbedded(const Table& t, const typename Table::key_type& key, Value* out) {
  auto it = t.find(key);
  if (it == t.end()) return false;
  *out = it->second;
  return true;
}
