// Alerts and queries: the hooks footing calls while the user-interface thread runs, the
// prefix codes of a message, and the Alert pane of the modal window each request opens.
#include "facade/alert.h"

#include <atomic>
#include <new>

#include "facade/wind.h"
#include "spine/progstate.h"
#include "spine/threads.h"

// Turns alert and query calls from any thread into modal windows and hands back the answer. Each
// request copies its message and words, fills an AlertVars on the caller's stack and goes through
// makeRequest, which sends 'aRun' to the server object; serverRun then asks gAlertClass for the
// window. alertDHook parses the prefix codes and builds the content from the request's AlertVars.
// alertUIThdStarted must run first, since without a server a request ends as kAlertCancel.
ClassData* gAlertClass = nullptr;

#define ALERT_FAIL() ::Debug("facade/alert", __LINE__)

namespace {

using Obj = ModuleData;

AlertData* A(Obj* o) { return SliceOf<AlertData>(o, gAlertClass); }

// The object of the user-interface thread that opens the windows of requests made on any
// thread ('aRun'); made at 'MKfS', disposed at 'MKfE'.
ClassData* gServerClass = nullptr;
// Atomic because makeRequest reads it on the asking thread while the start and end handlers
// replace it.
std::atomic<Obj*> gServer{nullptr};

constexpr int32_t kTimeoutSeconds = 60;

// ---- Prefix codes ----------------------------------------------------------------------

bool isPrefixCode(char16_t c) {
  switch (c) {
    case u'!': case u'#': case u'*': case u'?': case u'+': case u'<': case u'>': case u'/':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Strips the leading codes from text and applies them to req; with a null req they are only
// stripped. For "+/Yes/No////Erase?" the plus sets the danger icons and flag, the first slash
// opens five captions, "Yes", "No" and three empty ones, each ended by a slash, and text becomes
// "Erase?". Codes may also follow the captions, and a later icon code replaces icon but leaves
// altIcon and afDanger set.
void spineUIAlertParse(TString* text, AlertVars* req) {
  if (!text) return;
  const std::u16string& s = text->Str();
  const size_t n = s.size();
  size_t at = 0;
  while (at < n && isPrefixCode(s[at])) {
    const char16_t c = s[at++];
    if (c == u'/') {
      TString* slots[5] = {nullptr};
      if (req) {
        slots[0] = &req->okText;
        slots[1] = &req->noText;
        slots[2] = &req->cancelText;
        slots[3] = &req->yesAllText;
        slots[4] = &req->noAllText;
        for (TString* t : slots) t->Clear();
      }
      for (int k = 0; k < 5; ++k) {
        size_t end = at;
        while (end < n && s[end] != u'/' && s[end] != 0) ++end;
        // A zero character ends the captions like the end of the text. With "/OK", okText becomes
        // "OK", the other captions stay empty and so does the remaining message.
        if (end >= n || s[end] == 0) {
          // Fewer than five captions: nothing past the text is read.
          ALERT_FAIL();
          if (req) *slots[k] = TString(s.substr(at, end - at));
          at = end;
          break;
        }
        if (req) *slots[k] = TString(s.substr(at, end - at));
        at = end + 1;
      }
      continue;
    }
    if (!req) continue;
    switch (c) {
      case u'!': req->icon = int16_t(kAlertIconStop); break;
      case u'#': req->icon = int16_t(kAlertIconNote); break;
      case u'*': case u'?': req->icon = int16_t(kAlertIconQuestion); break;
      case u'+':
        req->icon = int16_t(kAlertIconStop);
        req->altIcon = int16_t(kAlertIconDanger);
        req->flags |= afDanger;
        break;
      default: break;
    }
  }
  // s refers to text's own string, so the remainder is built as a separate string before it
  // replaces that one.
  if (at) *text = TString(s.substr(at));
}

namespace {

// ---- Requests -------------------------------------------------------------------------

// The message and its ten words, copied so that neither the caller's text nor more than its
// words are touched: a null message takes words[0] as the format.
struct Message {
  TString text;
  intptr_t words[kMsgWords] = {};
  Message(const TString* message, const intptr_t* w, int given) {
    int from = 0;
    if (!message) {
      message = w ? reinterpret_cast<const TString*>(w[0]) : nullptr;
      from = 1;
    }
    // The copy is needed because alertDHook later strips the prefix codes from this text in place.
    if (message) text = *message;
    // When the format came from w[0], the arguments start at w[1]: with ten words given, nine are
    // copied and words[9] stays 0.
    for (int i = 0; w && from + i < given && i < kMsgWords; ++i) words[i] = w[from + i];
  }
};

// v points into the caller's frame (message, words, results), so all of it must stay alive until
// send returns. The word send answers is the button code the callers get.
int makeRequest(AlertVars& v) {
  Obj* server = gServer.load();
  if (!server) {
    ALERT_FAIL();
    return kAlertCancel;
  }
  const uint32_t windowFlags = kAlertWindowFlags | ((v.flags & afRecurse) ? wfRecurse : 0);
  return int(server->send("aRun"_fc, &v, windowFlags));
}

intptr_t serverRun(Obj*, AlertVars* v, uint32_t windowFlags) {
  return gAlertClass->send("PCNw"_fc, windowFlags, nullptr, 0, v);
}

}  // namespace

void spineUIAlertfCustom(uint32_t flags, const TString* message, const intptr_t* words) {
  if ((flags & afButtons) != 1) ALERT_FAIL();
  Message m(message, words, kMsgWords);
  AlertVars v;
  v.kind = 1;
  v.flags = flags;
  v.message = &m.text;
  v.args = m.words;
  makeRequest(v);
}

void spineUIAlertfSimple(const TString* message, const intptr_t* words) { spineUIAlertfCustom(0x11, message, words); }

int spineUIQueryfChoose(uint32_t flags, int32_t* choice, TString* lines, const TString* message,
                        const intptr_t* words) {
  Message m(message, words, kMsgWords);
  AlertVars v;
  // afList wins when both bits are set: the kind is then 5, though multiple is still 1.
  v.kind = (flags & afList) ? 5 : (flags & afMultiple) ? 4 : 3;
  v.flags = flags;
  v.multiple = (flags & afMultiple) ? 1 : 0;
  v.choice = choice ? *choice : 0;
  v.choices = lines;
  v.message = &m.text;
  v.args = m.words;
  const int r = makeRequest(v);
  // The caller's choice changes only on kAlertButton1; after any other answer it keeps its old
  // value.
  if (r == kAlertButton1 && choice) *choice = v.choice;
  return r;
}

int spineUIQueryfText(uint32_t flags, int length, TString* text, const TString* message, const intptr_t* words) {
  Message m(message, words, kMsgWords);
  AlertVars v;
  v.kind = 2;
  v.flags = flags;
  // Only the size of length counts here, capped to fit the 16-bit field: -40 gives 40 and 40000
  // gives 32767.
  const int abs = length < 0 ? -length : length;
  v.maxLength = int16_t(abs > 0x7FFF ? 0x7FFF : abs);
  v.text = text;
  v.password = (flags & afPassword) ? 1 : 0;
  v.message = &m.text;
  v.args = m.words;
  return makeRequest(v);
}

int spineUIQueryfDate(uint32_t flags, TDate* date, const TString* message, const intptr_t* words) {
  Message m(message, words, kMsgWords);
  AlertVars v;
  v.kind = 6;
  v.flags = flags;
  v.hasDate = 1;
  v.date = date;
  v.message = &m.text;
  v.args = m.words;
  return makeRequest(v);
}

int spineUIQueryfQuestion(uint32_t flags, const TString* message, const intptr_t* words) {
  if ((flags & afButtons) <= 1) ALERT_FAIL();
  Message m(message, words, kMsgWords);
  AlertVars v;
  v.kind = 1;
  v.flags = flags;
  v.message = &m.text;
  v.args = m.words;
  return makeRequest(v);
}

namespace {

// ---- The hooks footing calls -------------------------------------------------------------

void hookAlertf(int kind, const TString* format, const intptr_t* words) {
  if (kind == 0) spineUIAlertfSimple(format, words);
  else spineUIAlertfCustom(uint32_t(kind), format, words);
}

template <class T>
T* at(const intptr_t* w, int i) {
  return reinterpret_cast<T*>(w[i]);
}

// footing's kinds: a form in the top bits; the older text-entry and choice kinds; any other
// kind is a question whose words are the format and its arguments.
int hookQueryf(int kind, const intptr_t* w) {
  // Stands in for a null w, so every word reads as 0: pointers come out null and the message
  // empty.
  static const intptr_t kNone[kMsgWords] = {};
  if (!w) w = kNone;
  const uint32_t flags = uint32_t(kind) & ~uint32_t(kQueryFormMask);
  // The words after the form's own, padded to ten.
  auto rest = [w](int from, intptr_t* out) {
    // With from 2, out[0] to out[7] take w[2] to w[9] and the last two become 0. Message then
    // reads out[0] as the format, because these calls pass a null message.
    for (int i = 0; i < kMsgWords; ++i) out[i] = from + i < kMsgWords ? w[from + i] : 0;
    return out;
  };
  intptr_t r[kMsgWords];
  switch (kind & kQueryFormMask) {
    case kQueryQuestion: return spineUIQueryfQuestion(flags, nullptr, w);
    case kQueryChoose: return spineUIQueryfChoose(flags, at<int32_t>(w, 0), at<TString>(w, 1), nullptr, rest(2, r));
    case kQueryText: return spineUIQueryfText(flags, int(w[0]), at<TString>(w, 1), nullptr, rest(2, r));
    case kQueryDate: return spineUIQueryfDate(flags, at<TDate>(w, 0), nullptr, rest(1, r));
    default: break;
  }
  // Masking off kQueryHidden lets the plain and the hidden entry share this branch; the bit then
  // only adds afPassword. The words are the text, its length and the message, with no format
  // arguments.
  if ((kind & ~kQueryHidden) == kQueryTextEntry) {
    const uint32_t f = 0x12 | ((kind & kQueryHidden) ? afPassword : 0);
    return spineUIQueryfText(f, int(w[1]), at<TString>(w, 0), at<TString>(w, 2), nullptr);
  }
  if (kind == kQueryChoice) {
    TString* lines = at<TString>(w, 1);
    if (!lines) return spineUIQueryfQuestion(0x12, at<TString>(w, 2), nullptr);
    // Lines with a line feed between them: each line ends with one here.
    TString ended = *lines;
    // "A\nB" becomes "A\nB\n"; an empty text stays empty. The change is made on a copy, so the
    // caller's lines keep their form.
    if (ended.Length() && ended.Str().back() != u'\n') ended.Append(u'\n');
    int32_t* chosen = at<int32_t>(w, 0);
    // A null or negative start is shown as 0, but the caller's own value, say -1, survives unless
    // kAlertButton1 is answered.
    int32_t pick = chosen && *chosen > 0 ? *chosen : 0;
    const int r = spineUIQueryfChoose(0x12, &pick, &ended, at<TString>(w, 2), nullptr);
    if (r == kAlertButton1 && chosen) *chosen = pick;
    return r;
  }
  return spineUIQueryfQuestion(uint32_t(kind), nullptr, w);
}

void hookAlertParse(TString* text) { spineUIAlertParse(text, nullptr); }

// ---- Class level ----------------------------------------------------------------------------

void alertUIThdStarted(Obj*) {
  // The server is made before the hooks are installed, so a call through them finds it. A repeated
  // start keeps the existing object.
  if (!gServer.load()) gServer.store(FromWord<Obj*>(gServerClass->send("New "_fc)));
  HookAlertf(hookAlertf);
  HookQueryf(hookQueryf);
  HookAlertParse(hookAlertParse);
}

void alertUIThdEnding(Obj*) {
  HookAlertf(nullptr);
  HookQueryf(nullptr);
  HookAlertParse(nullptr);
  // The hooks are already gone here. The exchange empties gServer before the object is disposed,
  // so later requests get kAlertCancel, and a second ending finds nothing to dispose.
  if (Obj* s = gServer.exchange(nullptr)) s->send("Dspo"_fc);
}

// ---- Instances --------------------------------------------------------------------------------

intptr_t alertSetup(Obj* self, Obj* owner, AlertVars* vars) {
  new (A(self)) AlertData();
  // Stored before the inherited setup runs, because alertDHook does nothing while vars is null.
  A(self)->vars = vars;
  const intptr_t r = gAlertClass->pass("Setu"_fc, owner);
  const TRect all(0, 0, 450, 250);
  self->send("ISRt"_fc, &all);
  return r;
}

intptr_t alertDHook(Obj* self, Obj* window, intptr_t flags) {
  if (const intptr_t r = gAlertClass->pass("WDHk"_fc, window, flags)) return r;
  AlertData* a = A(self);
  // The content is built once, before the pane is first shown; later calls find content set and
  // leave at this point.
  if (a->content || itemShown(self) || !a->vars) return 0;
  SplashScreenClose(0);
  AlertVars* v = a->vars;
  // Stays -1 when the message has no icon code. Parsing has to come before 'Ahih', which receives
  // v with the icon, captions and stripped message already in place.
  v->icon = -1;
  spineUIAlertParse(v->message, v);
  const TRect r = itemRect(self);
  a->content = ItemNew(gAltClass, &r, self);
  if (!a->content) {
    ALERT_FAIL();
    return 0;
  }
  a->content->send("Ahih"_fc, v, window);
  self->send("PSWS"_fc, 0, 2, 0);
  TString title = SPGetAppName();
  window->send("WSNa"_fc, &title);
  return 0;
}

void AlertClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<alertSetup>);
  ModDefine(c, "WDHk"_fc, Hnd<alertDHook>);
  ModDefineClass(c, "MKfS"_fc, Hnd<alertUIThdStarted>);
  ModDefineClass(c, "MKfE"_fc, Hnd<alertUIThdEnding>);
  Define("TRot"_fc, "DTmO"_fc, kTimeoutSeconds);
  // alertUIThdStarted sends "New " to this class, so it must exist before 'MKfS' arrives.
  gServerClass = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, "@Ars"_fc, 1, 0));
  ModDefine(gServerClass, "aRun"_fc, Hnd<serverRun>);
  c->send("poAd"_fc, "PKfS"_fc);
}

void AlertBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Alr"_fc, 1, sizeof(AlertData), AlertClassBuild, &gAlertClass);
}
// This initialiser is what hands AlertBootProc to MakeBoot; no code here calls the procedure
// directly.
Obj* gAlertBoot = MakeBoot("@pan"_fc, AlertBootProc);

}  // namespace

AlertData* AlertDataOf(ModuleData* pane) { return A(pane); }
