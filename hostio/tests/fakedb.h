// The state of the stand-in database backup libraries, which the tests set
// and read through the libraries' "FakeDbState" export.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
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
  int32_t controlResult = 0;  // what the server control call answers
};

using FakeDbStateFn = FakeDb* (*)();

// A program run as a process of its own is watched through files: with
// KESTRUM_FAKEDB_CALLS set, each restore call appends one line to that file,
// the call's name and its arguments separated by tabs (texts as UTF-8). With
// KESTRUM_FAKEDB_ONLINE set to 0 the database service reads as offline.
inline std::string FakeDbUtf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    char32_t c = *s;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

inline void FakeDbRecord(const std::string& call, const std::vector<std::string>& args = {}) {
  const char* file = std::getenv("KESTRUM_FAKEDB_CALLS");
  if (!file || !*file) return;
  std::string line = call;
  for (const std::string& a : args) line += "\t" + a;
  line += "\n";
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

inline int FakeDbStartOnline() {
  const char* v = std::getenv("KESTRUM_FAKEDB_ONLINE");
  return v && v[0] == '0' ? 0 : 1;
}

// With KESTRUM_FAKEDB_SETUP set the libraries take more of their first state
// from that text file, one setting a line:
//   names <entry>     logs <entry>     dynamic <entry>     locations <entry>
//   token <text>      control <result the server control call answers>
// each entry appended to its list (ASCII; an entry of names, logs and
// locations starts with its type unit).
inline void FakeDbSetUp(FakeDb* db) {
  const char* setup = std::getenv("KESTRUM_FAKEDB_SETUP");
  if (!setup) return;
  std::ifstream in(setup);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    const std::u16string entry = std::u16string(value.begin(), value.end()) + u'\0';
    if (key == "token") db->token = value;
    else if (key == "control") db->controlResult = std::atoi(value.c_str());
    else if (key == "names") db->names += entry;
    else if (key == "logs") db->logs += entry;
    else if (key == "dynamic") db->dynamic += entry;
    else if (key == "locations") db->locations += entry;
  }
}
