// The state of the stand-in database backup libraries, which the tests set
// and read through the libraries' "FakeDbState" export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeDb {
  int online = 1;
  // Zero-separated lists, each ended by an empty entry (a type unit first,
  // except in the dynamic files).
  std::u16string names, logs, dynamic, locations;
  std::string token = "TOKEN";
  int prepared = 0, truncated = 0, ended = 0, freed = 0, handedOut = 0;
  std::vector<uint32_t> controls;  // server controls asked for
  // The restore as registered.
  std::string restoreToken;
  std::u16string checkpoint, database;
  uint32_t lowLog = 0, highLog = 0;
  int registered = 0, completed = 0, restoreEnded = 0;
  std::string comRestored;  // what the catalog's restore read
};

using FakeDbStateFn = FakeDb* (*)();
