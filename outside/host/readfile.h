// Reading a small text file the user names (run documents, seed files).
#pragma once

#include <cstddef>
#include <string>

// The bytes of the regular file at path when it holds at most max bytes: true and
// *out, or false and *why ("No such file or directory", "not a file", "larger than
// N bytes", or the read's error).
bool HostReadFile(const std::string& path, size_t max, std::string* out, std::string* why);

// A settings file that may be absent: true with *out empty when dir holds no file of
// that name; false with *why ("NAME: " and HostReadFile's reason) when it cannot be read.
bool HostReadSettingsFile(const std::string& dir, const char* name, size_t max, std::string* out, std::string* why);
