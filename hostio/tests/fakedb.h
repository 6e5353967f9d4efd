// The state of the stand-in database backup libraries, which the tests set
// and read through the libraries' "FakeDbState" export.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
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

// In a program run by a test (courier, steward) the libraries take their first
// state from the text file $KESTRUM_FAKEDB_SETUP, one setting a line:
//   online <0|1>            token <text>         control <result>
//   names <entry>           logs <entry>
//   dynamic <entry>         locations <entry>
// each entry appended to its list (ASCII; an entry of names, logs and
// locations starts with its type unit). Each restore call appends a line to
// $KESTRUM_FAKEDB_LOG: the call's name, then its texts and numbers, each after
// one space (texts as UTF-8).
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
    if (key == "online") db->online = std::atoi(value.c_str());
    else if (key == "token") db->token = value;
    else if (key == "control") db->controlResult = std::atoi(value.c_str());
    else if (key == "names") db->names += entry;
    else if (key == "logs") db->logs += entry;
    else if (key == "dynamic") db->dynamic += entry;
    else if (key == "locations") db->locations += entry;
  }
}

// One word of a recorded call: a text or a number.
struct FakeDbWord {
  FakeDbWord(const char16_t* text) : text(text ? text : u"") {}
  FakeDbWord(uint32_t n) : text(), number(n), isNumber(true) {}
  std::u16string text;
  uint32_t number = 0;
  bool isNumber = false;
};

inline void FakeDbRecord(const char* call, std::initializer_list<FakeDbWord> words) {
  const char* log = std::getenv("KESTRUM_FAKEDB_LOG");
  if (!log) return;
  std::string line = call;
  for (const FakeDbWord& w : words) {
    line += ' ';
    if (w.isNumber) {
      line += std::to_string(w.number);
      continue;
    }
    for (char16_t c : w.text) {
      if (c < 0x80) {
        line += char(c);
      } else if (c < 0x800) {
        line += char(0xC0 | c >> 6);
        line += char(0x80 | (c & 0x3F));
      } else {
        line += char(0xE0 | c >> 12);
        line += char(0x80 | ((c >> 6) & 0x3F));
        line += char(0x80 | (c & 0x3F));
      }
    }
  }
  line += '\n';
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    // A test reading the log sees the line missing.
  }
  close(fd);
}
