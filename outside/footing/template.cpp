// TString::ParseTemplate: templates whose conversions name their words.
#include "footing.h"

#include <vector>

namespace {

constexpr int kMaxWords = 10;

class TemplateReader {
 public:
  TemplateReader(const std::u16string& f, const intptr_t* words) : f_(f), words_(words) {}

  // Reads text up to the end, or inside a choice up to its '|' or '}', into out.
  bool text(bool inChoice, std::u16string* out) {
    while (i_ < f_.size()) {
      char16_t c = f_[i_];
      if (inChoice && (c == u'|' || c == u'}')) return true;
      ++i_;
      if (c != u'%') {
        *out += c;
      } else if (!conversion(out)) {
        return false;
      }
    }
    return !inChoice;  // a choice must close
  }

 private:
  intptr_t word(int n) const { return words_ && n < kMaxWords ? words_[n] : 0; }

  // After '%': an escaped unit, "n$spec" or "n{...}".
  bool conversion(std::u16string* out) {
    if (i_ >= f_.size()) return false;
    char16_t c = f_[i_];
    if (c == u'%' || c == u'|' || c == u'{' || c == u'}') {
      *out += c;
      ++i_;
      return true;
    }
    int n = 0;
    while (i_ < f_.size() && f_[i_] >= u'0' && f_[i_] <= u'9' && n <= kMaxWords) n = n * 10 + (f_[i_++] - u'0');
    if (n < 1 || n > kMaxWords || i_ >= f_.size()) return false;
    if (f_[i_] == u'{') {
      ++i_;
      return choice(n - 1, out);
    }
    if (f_[i_++] != u'$') return false;
    return convert(n - 1, out);
  }

  // SPrintf's conversion: flags, width, precision, then the unit.
  bool convert(int n, std::u16string* out) {
    size_t start = i_;
    auto skip = [&](const char16_t* set) {
      while (i_ < f_.size() && std::u16string_view(set).find(f_[i_]) != std::u16string_view::npos) ++i_;
    };
    skip(u"-0");
    skip(u"0123456789*");
    skip(u".");
    skip(u"0123456789*");
    skip(u"~;");
    if (i_ >= f_.size()) return false;
    ++i_;  // the unit
    intptr_t from[kMaxWords] = {};
    for (int k = n; k < kMaxWords; ++k) from[k - n] = word(k);
    TString piece;
    piece.SPrintf(TString(u"%" + f_.substr(start, i_ - start)), from);
    *out += piece.Str();
    return true;
  }

  // Every alternative is read (so the template is checked whole); the value picks one.
  bool choice(int n, std::u16string* out) {
    std::vector<std::u16string> alts(1);
    for (;;) {
      if (!text(true, &alts.back())) return false;
      if (f_[i_++] == u'}') break;
      alts.emplace_back();
    }
    intptr_t v = word(n);
    *out += alts[v >= 0 && static_cast<size_t>(v) < alts.size() ? static_cast<size_t>(v) : alts.size() - 1];
    return true;
  }

  const std::u16string& f_;
  const intptr_t* words_;
  size_t i_ = 0;
};

}  // namespace

int TString::ParseTemplate(const TString& tmpl, const intptr_t* words) {
  std::u16string out;
  if (!TemplateReader(tmpl.s_, words).text(false, &out)) {
    s_ = tmpl.s_;
    return kErrBadArgument;
  }
  s_ = std::move(out);
  return 0;
}
