// Column markup of list lines.
#include "facade/columninfo.h"

#include <string>

#include "facade/items.h"

namespace {

// Built at load, released at exit with the rest of the statics.
const TString gSeparator(u"$[:]");

}  // namespace

const TString& ColumnSeparator() { return gSeparator; }

int GetColumnInfo(const TString& text, TColumnInfo* info, int32_t count, TGraf* graf, const int32_t* wanted,
                  int32_t markedColumn, int32_t outlineColumn) {
  const intptr_t sepLen = intptr_t(gSeparator.Length());
  intptr_t at = text.FindSubstring(gSeparator, 0, 1);
  if (at < 0) return 0;
  int walked = 0;
  for (int32_t i = 0; i < count && at >= 0; ++i) {
    const intptr_t start = at + sepLen;
    const intptr_t next = text.FindSubstring(gSeparator, start, 1);
    const intptr_t end = next < 0 ? intptr_t(text.Length()) : next;
    if ((!wanted || wanted[i]) && info) {
      TPoint size{};
      if (graf) graf->TextDimen(text.Mid(start, end - start), MaxRect, 0, &size);
      int32_t w = size.x + 5;
      if (i != outlineColumn) w += 5;
      if (i == markedColumn && i == outlineColumn) w += 2;
      info[i].size = TPoint{w, size.y};
    }
    ++walked;
    at = next;
  }
  return walked;
}

void SetColumnInfo(TString* text, const TColumnInfo* info, int32_t count, int32_t markedColumn,
                   int32_t outlineColumn, int32_t scale, int32_t origin) {
  if (!text || !info) return;
  const intptr_t sepLen = intptr_t(gSeparator.Length());
  intptr_t pos = 0;
  for (int32_t i = 0; i < count; ++i) {
    const intptr_t at = text->FindSubstring(gSeparator, pos, 1);
    if (at < 0) break;
    const TColumnInfo& c = info[i];
    std::u16string head = u"$[~";
    head += (c.flags & TColumnInfo::kDot) ? u'.' : u':';
    if (c.flags & TColumnInfo::kPlus) head += u'+';
    else if (c.flags & TColumnInfo::kCaret) head += u'^';
    head += u"%~d,%~d]";
    const int32_t w = i == 0 ? c.size.x - 5 : c.size.x;
    int32_t inset = 0;
    if (i == markedColumn && i == outlineColumn) inset += 2;
    if (i != outlineColumn) inset += 5;
    if (i != 0) inset += 5;
    inset += c.extra;
    if (inset > w) inset = w;
    const int32_t position = int32_t(int64_t(w) * scale / 1000) + origin;
    const intptr_t words[10] = {position, inset};
    TString markup;
    markup.SPrintf(TString(std::move(head)), words);
    std::u16string s = text->Str();
    s.replace(size_t(at), size_t(sepLen), markup.Str());
    *text = TString(std::move(s));
    pos = at + 1;
  }
}
