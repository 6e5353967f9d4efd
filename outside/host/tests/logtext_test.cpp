// Run-log text as the console shows it.
#include <gtest/gtest.h>

#include "footing/tests/zone.h"
#include "logtext.h"

namespace {

TEST(LogText, CodesAreRenderedAsText) {
  const ScopedZone zone("NPT-5:45");  // 5:45 ahead of UTC, no zone file needed
  const struct {
    // The long number in the first case counts 100 ns steps since 1601: 01:39:37 UTC, shown as
    // 07:24:37 in this zone.
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"The storage set \\g20602;S, modified $[134418587778219308] could not be opened (-1,101).",
       "The storage set S, modified 2026-12-16 07:24:37 could not be opened (-1,101)."},
      {u"\t\tError:\r\n\t\tCan't read \\g-3;a.txt  \r\n", "Error:\nCan't read a.txt\n"},
      {u"$[13]dimmed$[14] $[$U]x$[$u]", "dimmed x"},
      {u"before 1970: $[000000000000000]!", "before 1970: !"},
      {u"kept as written: $[unclosed \\g12 \\gx; $", "kept as written: $[unclosed \\g12 \\gx; $"},
      {u"one\rtwo\nthree", "one\ntwo\nthree"},
      {u"", ""},
  };
  // Unfinished codes, such as \g12 without its semicolon, stay as written, while a zero date
  // leaves no text. CR, LF and CRLF each become one newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(HostLogText(TString(c.in)), c.out);
  }
}

}  // namespace
