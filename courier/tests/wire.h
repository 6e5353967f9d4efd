// Records to and from their wire forms, for the courier tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hostio/pcstring.h"

// A record's wire form.
template <class R>
std::string Wire(const R& record) {
  std::string s(size_t(record.NetStoreSize()), '\0');
  EXPECT_EQ(record.NetExport(s.data(), int(s.size())), int(s.size()));
  return s;
}

// A record read from bytes that hold exactly it.
template <class R>
R FromWire(const std::string& bytes) {
  R record;
  EXPECT_EQ(record.NetImport(bytes.data(), int(bytes.size())), int(bytes.size()));
  return record;
}

inline std::u16string Text(const hostio::TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }
