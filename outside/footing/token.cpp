// TokenToString and ordinals: footing's regional words and settings (US English, REGIONAL.md).
#include "footing.h"

#include <string>

namespace {

struct Token {
  int number;
  const char16_t* text;
};

// Searched from the front by number, so the order is free (24 sits after 62), but a number may
// appear only once: a second entry would never be reached.
constexpr Token kTokens[] = {
    {6, u"AM"},        {7, u"PM"},         {8, u"Sunday"},   {9, u"Monday"}, {10, u"Tuesday"},
    {11, u"Wednesday"}, {12, u"Thursday"}, {13, u"Friday"},  {14, u"Saturday"}, {16, u"Today"},
    {18, u":"},        {22, u".,"},        {23, u"/"},       {25, u"0"},     {27, u"0"},
    {28, u"0"},        {29, u"Sun"},       {30, u"Mon"},     {31, u"Tue"},   {32, u"Wed"},
    {33, u"Thu"},      {34, u"Fri"},       {35, u"Sat"},     {60, u"0"},     {61, u"0"},
    {62, u"0"},        {24, u":"},         {36, u"January"}, {37, u"February"}, {38, u"March"},
    {39, u"April"},    {40, u"May"},       {41, u"June"},    {42, u"July"},   {43, u"August"},
    {44, u"September"}, {45, u"October"},  {46, u"November"}, {47, u"December"},
};

}  // namespace

// An unknown number trips DEBUG_FAIL and then yields an empty string.
TString TokenToString(int token, int /*flags*/) {
  for (const Token& t : kTokens)
    if (t.number == token) return TString(t.text);
  DEBUG_FAIL();
  return TString();
}

TString TString::FormatOrdinal(int32_t n) {
  const int32_t last2 = (n < 0 ? -n : n) % 100, last = last2 % 10;
  const char* suffix = "th";
  // 11, 12 and 13 keep "th" whatever their last digit: 112 has last2 12 and gives "112th", while
  // 122 has last2 22, last 2, and gives "122nd". The sign is kept, so -1 gives "-1st".
  if (last2 < 11 || last2 > 13) suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  return TString::FromUtf8(std::to_string(n) + suffix);
}
