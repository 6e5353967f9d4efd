// Message words: every argument and result of a message is one pointer-sized word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

constexpr int kMsgWords = 10;

template <class T>
constexpr intptr_t ToWord(T v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<intptr_t>(v);
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "a message word is an integer or a pointer");
    return static_cast<intptr_t>(v);
  }
}

template <class T>
constexpr T FromWord(intptr_t w) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(w);
  } else {
    return static_cast<T>(w);
  }
}

// Fills a zeroed ten-word array from up to ten arguments.
struct MsgWords {
  intptr_t w[kMsgWords] = {};
  MsgWords() = default;
  template <class... A>
  explicit MsgWords(A... a) {
    static_assert(sizeof...(A) <= kMsgWords, "a message carries at most ten words");
    int i = 0;
    ((w[i++] = ToWord(a)), ...);
  }
};
