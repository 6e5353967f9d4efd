// Four-char codes: a 32-bit value read big-endian as four characters.
#pragma once

#include <cstddef>
#include <cstdint>

// "Dspo"_fc == 0x4473706F. Only four-character literals compile.
consteval uint32_t operator""_fc(const char* s, size_t n) {
  if (n != 4) throw "a four-char code has four characters";
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
