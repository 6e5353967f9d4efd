// Byte comparison for test messages.
#pragma once

#include <string>
#include <vector>

// Empty when equal; else the sizes and the first differing offset.
inline std::string Diff(const std::vector<unsigned char>& got,
                        const std::vector<unsigned char>& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i);
}
