// The live tree's delete ('Tdlf') as the execution tests simulate it on a library tree:
// matching files go (read-only ones, mark 0x100, only with force), then the matching
// folders left empty, in passes, never the root.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/tree.h"

inline void FakeLiveDelete(TreeNodes& t, uint32_t mask, uint32_t value, int32_t force) {
  const auto matches = [&](int32_t r) { return (t.Flags(r) & mask) == value; };
  std::vector<int32_t> files;
  t.Walk(0, [&](int32_t r) {
    if (r > 0 && matches(r) && (force || !(t.Flags(r) & 0x100))) files.push_back(r);
  });
  for (int32_t r : files) t.Remove(r);
  for (bool again = true; again;) {
    again = false;
    std::vector<int32_t> empty;
    t.Walk(0, [&](int32_t r) {
      if (r < 0 && r != t.Root() && t.ChildCount(r) == 0 && matches(r)) empty.push_back(r);
    });
    for (int32_t r : empty) t.Remove(r), again = true;
  }
}
