// steward's string table and the small text helpers its messages use.
#pragma once

#include <cstdint>
#include <string>

// The text of string id, at most maxUnits units; "" for an id not in the table.
std::u16string StwString(int id, size_t maxUnits = 1024);
// text with each "%s" replaced by the next of args, "%x" by the next number
// in lower-case hexadecimal, "%%" by "%".
std::u16string StwFormat(const std::u16string& text, std::initializer_list<std::u16string> args,
                         std::initializer_list<uint32_t> numbers = {});
// UTF-8 of a text, for the log file.
std::string StwUtf8(const std::u16string& text);
