// '@Opt': option records of the 'OPTS' module, their inheritance through 'Pare',
// enable rules, value texts and summaries, conversion and merging.
#include "almo/almoopt.h"

#include <cstring>
#include <vector>

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almopint.h"
#include "spine/kernel.h"
#include "spine/progstate.h"

// Stores option records as differences from their parents: a read starts at the record and climbs
// the kOptsParent threads until some record holds the key, and a setter writes only what differs
// from the inherited content. Templates, loaded once per record type, list categories, their
// groups and the groups' items; enumeration, enable rules, value texts, summaries and conversion
// all work from them. Conversion and merging fill a fresh record through transferKey and then swap
// contents, so existing references stay valid. The store and the template cache live in the slice
// set up by optSetup, which must run before the other handlers.
ClassData* gOptsClass = nullptr;

namespace {

constexpr int kMaxParents = 1000;  // parent chains are followed at most this far
constexpr size_t kRuleBlock = 128;

// The controller's data; guarded, as the controller's, by its store's monitor.
struct OptsData {
  ModuleData* store;
  ModuleData* provider;
  TDict* templates;  // option type -> TOptsTemplate*, filled on first use
};

OptsData* od(ModuleData* self) { return SliceOf<OptsData>(self, gOptsClass); }
ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t rootOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

// A failed lookup and a stored value of 0 or less both come back as 0, so callers can treat 0 as
// "no record".
int32_t thread(ModuleData* st, int32_t dl, uint32_t key) {
  int v = 0;
  return st->send("TSHG"_fc, dl, key, &v) == 0 && v > 0 ? v : 0;
}
int32_t attribute(ModuleData* st, int32_t dl, uint32_t key) {
  int v = 0;
  return st->send("TSAG"_fc, dl, key, &v) == 0 && v > 0 ? v : 0;
}
int32_t parentOf(ModuleData* st, int32_t dl) { return thread(st, dl, kOptsParent); }

// Calls find(d) on dl and then up its parents until it answers true.
template <class Find>
bool inherited(ModuleData* st, int32_t dl, Find find) {
  // The record itself is tried before its parents, and the step limit also ends the walk on a
  // chain that loops.
  for (int i = 0; dl > 0 && i < kMaxParents; ++i, dl = parentOf(st, dl)) {
    if (find(dl)) return true;
  }
  return false;
}

// v starts at 0 for a key that no record holds, so callers can't tell a missing key from a stored
// 0.
intptr_t getValue(ModuleData* st, int32_t dl, uint32_t key) {
  int v = 0;
  inherited(st, dl, [&](int32_t d) { return st->send("TSVG"_fc, d, key, &v) == 0; });
  return v;
}

// A record linked under key, as a thread or an attribute.
int32_t linked(ModuleData* st, int32_t d, uint32_t key, bool* asAttribute = nullptr) {
  if (int32_t t = thread(st, d, key)) {
    if (asAttribute) *asAttribute = false;
    return t;
  }
  int32_t a = attribute(st, d, key);
  if (a && asAttribute) *asAttribute = true;
  return a;
}

intptr_t getLinked(ModuleData* st, int32_t dl, uint32_t key) {
  int32_t t = 0;
  inherited(st, dl, [&](int32_t d) { return (t = linked(st, d, key)) != 0; });
  return t;
}

bool getString(ModuleData* st, int32_t dl, uint32_t key, TString* out) {
  return inherited(st, dl, [&](int32_t d) { return st->send("TSSg"_fc, d, key, out) == 0; });
}

// The nearest block under key: its record, or 0.
int32_t blockHolder(ModuleData* st, int32_t dl, uint32_t key) {
  int32_t holder = 0;
  // A block of size 0 counts as held. An empty block in a record therefore hides a longer one in
  // its parent, which optSetBlock relies on to override with nothing.
  inherited(st, dl, [&](int32_t d) { return st->send("TSBz"_fc, d, key) >= 0 && (holder = d); });
  return holder;
}

// ---- Templates ----

uint32_t typeOf(ModuleData* self, int32_t dl) { return uint32_t(storeOf(self)->send("TSDT"_fc, dl)); }

// The reference points to a heap object owned by the cache; it stays good while other types are
// added, but not past freeTemplates.
const TOptsTemplate& templateOf(ModuleData* self, uint32_t type) {
  TDict* d = od(self)->templates;
  intptr_t v = 0;
  if (d->LookupOwn(type, &v)) return *FromWord<TOptsTemplate*>(v);
  auto* t = new TOptsTemplate();
  int id = 0;
  TransBlock(intptr_t(kOptsPool), "OXGT"_fc, type, &id);
  // When no template id comes back, the empty template is still cached, so the type is not asked
  // for again.
  if (id) t->Load(id);
  d->Define(type, ToWord(t));
  return *t;
}

const TOptsTemplate& templateOfDL(ModuleData* self, int32_t dl) { return templateOf(self, typeOf(self, dl)); }

uint32_t categoryAt(const TOptsTemplate& t, uint32_t type, uint32_t n) {
  return TOptsTemplate::ListSig(t.Allow(type), n);
}

// Numbers the groups of all allowed categories in one run. With categories of 3 and 2 groups, n =
// 4 skips the first (4 - 3 = 1) and gives entry 1 of the second. A category without an entry
// counts as having no groups, and 0 marks the end.
uint32_t groupAt(const TOptsTemplate& t, uint32_t type, uint32_t n) {
  for (uint32_t c = 0;; ++c) {
    uint32_t cat = categoryAt(t, type, c);
    if (!cat) return 0;
    const uint8_t* entry = t.Category(cat);
    uint32_t count = entry ? GetLE32(entry + 4) : 0;
    if (n < count) return TOptsTemplate::ListSig(entry, n);
    n -= count;
  }
}

// Calls fn(group) for every group of type in order.
template <class Fn>
void eachGroup(const TOptsTemplate& t, uint32_t type, Fn fn) {
  for (uint32_t n = 0;; ++n) {
    uint32_t g = groupAt(t, type, n);
    // fn returns true to stop the walk early; callbacks that want every group return false.
    if (!g || fn(g)) return;
  }
}

// The item for key, rewritten for buttons: key the value's key, ref the digit.
bool itemInfo(const TOptsTemplate& t, uint32_t group, uint32_t key, TOptItem* out) {
  if (!t.FindItem(group, key, out)) {
    out->Reset();
    return false;
  }
  if (out->ValueUnderRef()) {
    // The value's key has to be taken out before kOptRef is overwritten. A button whose key ends
    // in '3' then gets ref 0x33 - 0x30 = 3, the value that turns it on.
    uint32_t valueKey = out->ref();
    out->SetWord(kOptRef, (key & 0xFF) - '0');
    out->SetWord(kOptKey, valueKey);
  }
  return true;
}

// True when key belongs to group (0: any group of type): an item has it, by key
// or (buttons) by ref, and is matched to its group.
bool keyInGroup(const TOptsTemplate& t, uint32_t type, uint32_t group, uint32_t key) {
  auto inOne = [&](uint32_t g) {
    TOptItem it;
    for (uint32_t i = 0; TOptsTemplate::GroupItem(t.Group(g), i, &it); ++i) {
      bool has = it.key() == key || (it.ValueUnderRef() && it.ref() == key);
      // A match flagged kOptNotInGroup doesn't end the search, as a later item of the group may
      // still claim the key.
      if (has && !(it.Word(kOptItemFlags) & kOptNotInGroup)) return true;
    }
    return false;
  };
  if (group) return inOne(group);
  bool found = false;
  eachGroup(t, type, [&](uint32_t g) { return found = inOne(g); });
  return found;
}

// Answers 1 or 0 by the item's rule: 2 to 8 test the option's own data, 10 to 16 combine the
// answers for one or two other items of the same template. An unknown item, an unknown rule and
// nesting beyond kOptsMaxRuleDepth give 0; the depth limit is what ends rules that refer to each
// other in a circle.
int enabled(ModuleData* self, const TOptsTemplate& t, int32_t dl, uint32_t group, uint32_t key, int depth) {
  TOptItem it;
  if (depth > kOptsMaxRuleDepth || !t.FindItem(group, key, &it)) return 0;
  ModuleData* st = storeOf(self);
  uint32_t condKey = it.Word(kOptCondKey);
  uint32_t arg = it.Word(kOptCondArg);
  uint32_t rule = it.Word(kOptCondRule);
  switch (rule) {
    case 0: return 1;
    case 2: return uint32_t(getValue(st, dl, condKey)) == arg;
    case 3: return uint32_t(getValue(st, dl, condKey)) != arg;
    case 4: {
      // arg is a bit mask of accepted values: 6 (bits 1 and 2) accepts 1 and 2. Values above 16
      // are refused, and so are negative ones, which become large when unsigned.
      uint32_t v = uint32_t(getValue(st, dl, condKey));
      return v <= 16 && (arg >> (v % 32) & 1);
    }
    case 5:
    case 6: {
      uint8_t buf[kRuleBlock];
      // Only the result counts, not the bytes: optGetBlock fails for a missing block and for an
      // empty one, so rule 5 means a block with content and rule 6 the opposite.
      bool found = self->send("OpgB"_fc, dl, condKey, buf, int(sizeof buf)) == 0;
      return found == (rule == 5);
    }
    case 7: return getLinked(st, dl, condKey) != 0;
    case 8: return getLinked(st, dl, condKey) == 0;
    default: break;
  }
  if (rule < 10 || rule > 16) return 0;
  // A zero group word means the group of the item being tested, so a rule names a group only when
  // it refers to another one.
  int a = enabled(self, t, dl, arg ? arg : group, condKey, depth + 1);
  if (rule == 10) return a;
  if (rule == 11) return !a;
  uint32_t group2 = it.Word(kOptCondGroup2);
  int b = enabled(self, t, dl, group2 ? group2 : group, it.Word(kOptCondKey2), depth + 1);
  switch (rule) {
    case 12: return a && b;
    case 13: return a || b;
    case 14: return a != b;
    case 15: return a && !b;
    default: return a || !b;
  }
}

// ---- Value texts ----

// The text and on value of item it (as itemInfo gives it) at dl: 0, or -1 for a
// type that has no text.
int valueText(ModuleData* self, int32_t dl, const TOptItem& it, TString* text, bool* on) {
  ModuleData* st = storeOf(self);
  text->Clear();
  *on = false;
  uint32_t key = it.key();
  uint32_t type = it.type();
  intptr_t v = 0;
  int unit = 0;
  switch (type) {
    case kOptCheck: *on = getValue(st, dl, key) != 0; return 0;
    case kOptNotCheck: *on = getValue(st, dl, key) == 0; return 0;
    case kOptRadio:
    // For a button, itemInfo has put the digit in ref and the shared value's key in key, so of
    // several buttons on one value the one whose digit matches is on.
    case kOptValueCheck: *on = uint32_t(getValue(st, dl, key)) == it.ref(); return 0;
    case kOptNumString: {
      v = getValue(st, dl, key);
      *on = v != 0;
      const intptr_t words[kMsgWords] = {intptr_t(uint32_t(v))};
      text->SPrintf(TString(u"%u"), words);
      return 0;
    }
    case kOptString:
      getString(st, dl, key, text);
      *on = text->Length() > 0;
      return 0;
    case kOptNumber:
    case kOptSeconds:
    case kOptMinutes:
    case kOptHours: {
      v = int32_t(getValue(st, dl, key));
      int base = type == kOptHours ? 2 : type == kOptMinutes ? 1 : 0;
      int per = type == kOptHours ? 24 : 60;
      unit = base;
      // Moves up at most one unit, and only when nothing is lost: 120 seconds become 2 with unit
      // 1, 90 stay 90 with unit 0, and 48 hours become 2 with unit 3. 3600 seconds stop at 60 with
      // unit 1. A plain number keeps unit 0.
      if (type != kOptNumber && v % per == 0) {
        v /= per;
        unit = base + 1;
      }
      *on = v != 0;
      const intptr_t words[kMsgWords] = {v, unit};
      text->ParseTemplate(LoadKString(kOptsTextGroup, "Ival"_fc), words);
      return 0;
    }
    case kOptLocation: {
      TMemory m;
      TLocHandle loc;
      *on = self->send("OpgM"_fc, dl, key, &m) == 0 &&
            loc.Import(m.MemPtr(), int(m.GetSize())) > 0;
      if (*on) loc.GetPath(text, 1);
      return 0;
    }
    case kOptSpec:
    case kOptSpecPopup: {
      int32_t t = int32_t(getLinked(st, dl, key));
      *on = t != 0;
      // ref holds the signature of the module whose controller can name the linked record. Without
      // that controller the item is still on, but its text stays empty.
      auto* ctl = FromWord<ModuleData*>(st->send("TSGM"_fc, it.ref()));
      if (t && ctl) ctl->send("CSNm"_fc, t, text);
      return 0;
    }
    default: return -1;
  }
}

// The four characters between two '#' as a key, or 0.
uint32_t keyAt(const std::u16string& s, size_t i) {
  // The length test comes first so that s[i + 5] is within the string. "#ABCD#" gives 0x41424344,
  // first character highest; a character above 0xFF makes it no key.
  if (i + 5 >= s.size() || s[i] != u'#' || s[i + 5] != u'#') return 0;
  uint32_t key = 0;
  for (size_t k = 1; k <= 4; ++k) {
    if (s[i + k] > 0xFF) return 0;
    key = key << 8 | uint32_t(s[i + k]);
  }
  return key;
}

// The value text of key: at dl, or the first record up its parents whose type
// has a group with the key.
TString keyText(ModuleData* self, int32_t dl, uint32_t key) {
  TString text;
  // Each record is judged by the template of its own type, since a parent may be of another type.
  // The search ends at the first type that knows the key, even if the text there is empty;
  // valueText then inherits from that record on.
  inherited(storeOf(self), dl, [&](int32_t d) {
    const TOptsTemplate& t = templateOfDL(self, d);
    bool found = false;
    eachGroup(t, typeOf(self, d), [&](uint32_t g) {
      TOptItem it;
      if (!itemInfo(t, g, key, &it)) return false;
      bool on;
      valueText(self, d, it, &text, &on);
      return found = true;
    });
    return found;
  });
  return text;
}

// Makes a single pass, so '#' keys inside an inserted text are not expanded again. A '#' that
// starts no key is copied as it is, and a key no type knows vanishes. The result is built apart
// because in refers to the string being replaced.
void substitute(ModuleData* self, int32_t dl, TString* s) {
  const std::u16string& in = s->Str();
  std::u16string out;
  for (size_t i = 0; i < in.size();) {
    if (uint32_t key = keyAt(in, i)) {
      out += keyText(self, dl, key).Str();
      i += 6;
    } else {
      out += in[i++];
    }
  }
  *s = TString(out);
}

TString filled(const TString& format, const TString& text) {
  TString s;
  const intptr_t words[kMsgWords] = {ToWord(&text)};
  s.SPrintf(format, words);
  return s;
}

// ---- Handlers ----

intptr_t optSetup(ModuleData* self, ModuleData* store) {
  *od(self) = OptsData{store, nullptr, new TDict()};
  // The slice is filled before the base class's setup runs, so the store and the template
  // dictionary are already there if that setup calls back. kSliceSetUp tells optDispose that there
  // is a dictionary to free.
  intptr_t r = gOptsClass->pass("Setu"_fc, store, kOptsSig, 0);
  CSpecDataOf(self)->textGroup = kOptsTextGroup;
  SliceState(self, gOptsClass) |= kSliceSetUp;
  return r;
}

// Runs at pre-dispose and again at dispose, which also catches templates loaded in between. The
// dictionary itself survives here and can be filled again.
void freeTemplates(ModuleData* self) {
  TDict* d = od(self)->templates;
  if (!d) return;
  while (d->Count() > 0) {
    delete FromWord<TOptsTemplate*>(d->ValueAt(0));
    d->Undefine(d->KeyAt(0));
  }
}

intptr_t optPreDispose(ModuleData* self) {
  freeTemplates(self);
  return gOptsClass->pass("PDsP"_fc);
}

intptr_t optDispose(ModuleData* self) {
  if (SliceState(self, gOptsClass) & kSliceSetUp) {
    freeTemplates(self);
    delete od(self)->templates;
    *od(self) = OptsData{};
  }
  SliceState(self, gOptsClass) |= kSliceTornDown;
  return gOptsClass->pass("Dspo"_fc);
}

intptr_t optStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  gOptsClass->pass("PmSt"_fc, store, provider);
  od(self)->provider = provider;
  // The answer is the root record; the provider is kept only for the PmSv message at the end of
  // optMerge.
  return rootOf(self);
}

intptr_t optSetParent(ModuleData* self, int32_t dl, int32_t parent) {
  ModuleData* st = storeOf(self);
  if (!parent) {
    st->send("TSUk"_fc, dl, kOptsParent);
    return 0;
  }
  // Refuses a parent that would close a loop. If A is under B, putting B under A walks up from A's
  // parent, meets B and gives -1. The present parent is left alone in that case.
  if (parent == dl || inherited(st, parentOf(st, parent), [&](int32_t d) { return d == dl; })) return -1;
  return st->send("TSHS"_fc, dl, kOptsParent, parent) ? -1 : 0;
}

intptr_t optCreate(ModuleData* self, uint32_t type) {
  ModuleData* st = storeOf(self);
  int32_t root = rootOf(self);
  int32_t dl = int32_t(st->send("TSDN"_fc, type, 0, root));
  if (dl <= 0) return dl;
  // The root holds one default record per type, linked under the type itself. It is made when the
  // first record of that type is created and goes under the program's options, so an unset key is
  // looked for in the record, then its type's default, then the program's options.
  int32_t def = thread(st, root, type);
  if (!def) {
    def = int32_t(st->send("TSDN"_fc, type, 0, root));
    if (def <= 0) return def;
    if (int32_t host = int32_t(ProgGetOptRef(0)); host > 0) optSetParent(self, def, host);
    st->send("TSHS"_fc, root, type, def);
    // The default is linked to the root before TSDU lets go of it, so it is reachable at that
    // point.
    st->send("TSDU"_fc, def);
  }
  // The parent is linked directly, without the loop check of optSetParent: nothing can be under a
  // record that was just made.
  st->send("TSHS"_fc, dl, kOptsParent, def);
  return dl;
}

intptr_t optDisplayString(ModuleData* self, int32_t dl, intptr_t n, TString* s) {
  s->Clear();
  TransBlock(intptr_t(kOptsPool), "OXGS"_fc, typeOf(self, dl), n, s);
  substitute(self, dl, s);
  return 0;
}

// Joins the texts of the enabled items in template order. An item adds nothing if its format for
// the current on state is empty, or if it is flagged kOptQuietDefault and its value is inherited.
intptr_t optSummary(ModuleData* self, int32_t dl, intptr_t, intptr_t, intptr_t, intptr_t, TString* s) {
  ModuleData* st = storeOf(self);
  uint32_t type = typeOf(self, dl);
  const TOptsTemplate& t = templateOf(self, type);
  s->Clear();
  bool first = true;
  eachGroup(t, type, [&](uint32_t g) {
    TOptItem raw;
    for (uint32_t i = 0; TOptsTemplate::GroupItem(t.Group(g), i, &raw); ++i) {
      uint32_t key = raw.key();
      if (enabled(self, t, dl, g, key, 0) != 1) continue;
      TOptItem it;
      itemInfo(t, g, key, &it);
      // TSLU is asked for the value's key, not the button's, and the value is the record's own
      // only when the answer is dl itself.
      bool own = st->send("TSLU"_fc, dl, it.key()) == dl;
      if (!own && (it.Word(kOptItemFlags) & kOptQuietDefault)) continue;
      TString text;
      bool on;
      valueText(self, dl, it, &text, &on);
      if (it.type() == kOptSpec) {
        auto* ctl = FromWord<ModuleData*>(st->send("TSGM"_fc, it.ref()));
        // For a linked record, being there is not enough to be on: its controller decides through
        // CSTT.
        if (int32_t th = int32_t(getLinked(st, dl, it.key())); ctl && th) on = ctl->send("CSTT"_fc, th) != 0;
      }
      TString format;
      TransBlock(intptr_t(kOptsPool), "OXSS"_fc, type, key, intptr_t(on), &format);
      if (format.Length() == 0) continue;
      substitute(self, dl, &format);
      s->Append(LoadKString(kOptsTextGroup, first ? "OFst"_fc : "OSep"_fc));
      s->Append(filled(format, text));
      // Cleared only after something was appended, so skipped items before it don't cost the first
      // text its OFst opening.
      first = false;
    }
    return false;
  });
  if (s->Length() == 0) *s = LoadKString(kOptsTextGroup, "Norm"_fc);
  return 0;
}

intptr_t optIconId(ModuleData* self, int32_t dl) {
  int id = 0;
  TransBlock(intptr_t(kOptsPool), "OXIc"_fc, typeOf(self, dl), &id);
  return id;
}

intptr_t optItemText(ModuleData* self, int32_t dl, uint32_t group, uint32_t key, TString* s) {
  s->Clear();
  uint32_t type = typeOf(self, dl);
  TOptItem it;
  itemInfo(templateOf(self, type), group, key, &it);
  TString text;
  bool on;
  valueText(self, dl, it, &text, &on);
  TString format;
  // The format is asked for under the caller's key, not the rewritten one, so each button on a
  // shared value can have its own wording. Unlike the summary, this neither checks the enable rule
  // nor expands '#' keys.
  TransBlock(intptr_t(kOptsPool), "OXSS"_fc, type, key, intptr_t(on), &format);
  *s = filled(format, text);
  return 0;
}

intptr_t optBanner(ModuleData* self, int32_t dl, intptr_t, TString* s) {
  s->Clear();
  TransBlock(intptr_t(kOptsPool), "OXBS"_fc, typeOf(self, dl), s);
  if (s->Length() == 0) *s = LoadKString(kOptsTextGroup, "Banr"_fc);
  return 0;
}

void optPrompt(ModuleData* self, int32_t dl, intptr_t n) {
  TransBlock(intptr_t(kOptsPool), "OXPm"_fc, typeOf(self, dl), n);
}

intptr_t optEnumCategory(ModuleData* self, int32_t dl, uint32_t n) {
  uint32_t type = typeOf(self, dl);
  return categoryAt(templateOf(self, type), type, n);
}

intptr_t optEnumGroup(ModuleData* self, int32_t dl, uint32_t n) {
  uint32_t type = typeOf(self, dl);
  return groupAt(templateOf(self, type), type, n);
}

intptr_t optGroupOfCategory(ModuleData* self, int32_t dl, uint32_t category, uint32_t n) {
  return TOptsTemplate::ListSig(templateOfDL(self, dl).Category(category), n);
}

intptr_t optEnumKey(ModuleData* self, int32_t dl, uint32_t group, uint32_t n) {
  TOptItem it;
  // Gives the key as the template lists it, which for a button is the button's key; optItemInfo
  // turns that into the value's key. 0 marks the end of the group.
  return TOptsTemplate::GroupItem(templateOfDL(self, dl).Group(group), n, &it) ? it.key() : 0;
}

intptr_t optItemInfo(ModuleData* self, int32_t dl, uint32_t group, uint32_t key, TOptItem* out) {
  return itemInfo(templateOfDL(self, dl), group, key, out) ? 0 : -1;
}

intptr_t optEnabled(ModuleData* self, int32_t dl, uint32_t group, uint32_t key) {
  return enabled(self, templateOfDL(self, dl), dl, group, key, 0);
}

intptr_t optGetValue(ModuleData* self, int32_t dl, uint32_t key) { return getValue(storeOf(self), dl, key); }
intptr_t optGetLinked(ModuleData* self, int32_t dl, uint32_t key) { return getLinked(storeOf(self), dl, key); }
// Looks at dl alone, while optGetLinked also climbs to the parents.
intptr_t optOwnLinked(ModuleData* self, int32_t dl, uint32_t key) { return linked(storeOf(self), dl, key); }

intptr_t optGetString(ModuleData* self, int32_t dl, uint32_t key, TString* out) {
  return getString(storeOf(self), dl, key, out) ? 0 : -1;
}

intptr_t optGetBlock(ModuleData* self, int32_t dl, uint32_t key, void* buf, int32_t n) {
  // Cleared before the lookup, so a caller that ignores the -1 for a missing or empty block reads
  // zeros.
  if (buf && n > 0) std::memset(buf, 0, size_t(n));
  ModuleData* st = storeOf(self);
  int32_t d = blockHolder(st, dl, key);
  if (!d || st->send("TSBz"_fc, d, key) <= 0) return -1;
  st->send("TSBR"_fc, d, key, buf, n);
  return 0;
}

intptr_t optGetMemory(ModuleData* self, int32_t dl, uint32_t key, TMemory* m) {
  ModuleData* st = storeOf(self);
  int32_t d = blockHolder(st, dl, key);
  if (!d || st->send("TSBz"_fc, d, key) <= 0) return -1;
  return st->send("TSBT"_fc, d, key, m) ? -1 : 0;
}

// Drops the record's own value first so that getValue shows what would be inherited. With 5 in the
// parent, setting 5 stores nothing and the record follows later changes of the parent; setting 7
// stores 7. The other setters work the same way.
intptr_t optSetValue(ModuleData* self, int32_t dl, uint32_t key, int32_t value) {
  ModuleData* st = storeOf(self);
  st->send("TSUk"_fc, dl, key);
  if (getValue(st, dl, key) != value) st->send("TSVS"_fc, dl, key, value);
  return 0;
}

intptr_t optSetLinked(ModuleData* self, int32_t dl, uint32_t key, int32_t target, intptr_t asAttribute) {
  ModuleData* st = storeOf(self);
  st->send("TSUk"_fc, dl, key);
  // Only the record is compared: an inherited link to the same target counts as equal whether it
  // is a thread or an attribute.
  if (getLinked(st, dl, key) != target) st->send(asAttribute ? "TSAS"_fc : "TSHS"_fc, dl, key, target);
  return 0;
}

intptr_t optSetString(ModuleData* self, int32_t dl, uint32_t key, const TString* s) {
  ModuleData* st = storeOf(self);
  st->send("TSUk"_fc, dl, key);
  TString have;
  getString(st, dl, key, &have);
  TString want = s ? *s : TString();
  // A null string stands for an empty one. Over an inherited "abc" it stores an empty string that
  // hides it; with nothing inherited it stores nothing.
  if ((have.Length() > 0 || s) && !(have == want)) st->send("TSSs"_fc, dl, key, &want);
  return 0;
}

intptr_t optSetBlock(ModuleData* self, int32_t dl, uint32_t key, const void* buf, int32_t n) {
  ModuleData* st = storeOf(self);
  st->send("TSUk"_fc, dl, key);
  if (n < 0) n = 0;
  TMemory have;
  int32_t d = blockHolder(st, dl, key);
  if (d) st->send("TSBT"_fc, d, key, &have);
  // Sizes are compared first, so the bytes are read only when both blocks have n of them, and buf
  // may be null when n is 0. Setting nothing over an inherited block of 10 bytes writes an empty
  // block to hide it.
  bool differs = have.GetSize() != size_t(n) || (n > 0 && std::memcmp(have.MemPtr(), buf, size_t(n)) != 0);
  if ((d || n > 0) && differs) st->send("TSBW"_fc, dl, key, buf, n);
  return 0;
}

intptr_t optSetMemory(ModuleData* self, int32_t dl, uint32_t key, const TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return 0;
  }
  return optSetBlock(self, dl, key, m->MemPtr(), int32_t(m->GetSize()));
}

void optKeyDelete(ModuleData* self, int32_t dl, uint32_t key) { storeOf(self)->send("TSUk"_fc, dl, key); }

intptr_t optTypeHasGroup(ModuleData* self, int32_t dl, uint32_t group) {
  bool found = false;
  uint32_t type = typeOf(self, dl);
  eachGroup(templateOf(self, type), type, [&](uint32_t g) { return found = g == group; });
  return found;
}

// The keys dl holds itself.
std::vector<uint32_t> ownKeys(ModuleData* st, int32_t dl) {
  std::vector<uint32_t> keys;
  for (int32_t i = 0, n = int32_t(st->send("TSCt"_fc, dl)); i < n; ++i)
    keys.push_back(uint32_t(st->send("TSEn"_fc, dl, i)));
  return keys;
}

// Answers 1 unless the record itself holds a key that belongs to the group (0: any group of its
// type) and is enabled there. Own keys that no group claims, or whose item is disabled, don't
// count as changes.
intptr_t optTestDefaults(ModuleData* self, int32_t dl, uint32_t group) {
  uint32_t type = typeOf(self, dl);
  const TOptsTemplate& t = templateOf(self, type);
  for (uint32_t key : ownKeys(storeOf(self), dl)) {
    bool enabledHere = false;
    auto test = [&](uint32_t g) {
      return enabledHere = keyInGroup(t, type, g, key) && enabled(self, t, dl, g, key, 0) == 1;
    };
    if (group)
      test(group);
    else
      eachGroup(t, type, test);
    if (enabledHere) return 0;
  }
  return 1;
}

void optSetDefaults(ModuleData* self, int32_t dl, uint32_t group) {
  ModuleData* st = storeOf(self);
  uint32_t type = typeOf(self, dl);
  const TOptsTemplate& t = templateOf(self, type);
  for (uint32_t key : ownKeys(st, dl)) {
    // Deleting the own key is enough to bring the inherited value back. Unlike optTestDefaults,
    // this ignores the enable rules, so disabled items are reset too.
    if (keyInGroup(t, type, group, key)) st->send("TSUk"_fc, dl, key);
  }
}

intptr_t optGetParent(ModuleData* self, int32_t dl) { return parentOf(storeOf(self), dl); }

// Copies key from src (in store from) to dst (in store to); a linked record is
// taken from ref when ref links the key the same way, else found by its name
// among the records of its module's controller in to.
intptr_t transferKey(uint32_t key, ModuleData* from, int32_t src, ModuleData* to, int32_t dst, int32_t ref) {
  bool asAttribute = false;
  // The kinds are tried in turn (link, value, string, block) and the first that src holds itself
  // is copied; its parents are not consulted. A key found as no kind is no error and gives 0.
  if (int32_t x = linked(from, src, key, &asAttribute)) {
    bool refAttribute = false;
    int32_t target = ref ? linked(to, ref, key, &refAttribute) : 0;
    if (target && refAttribute != asAttribute) target = 0;
    TString name;
    if (!target && from->send("TSSg"_fc, x, kCspName, &name) == 0) {
      // A reference means nothing in another store, so the name is looked up by the controller in
      // to that serves the same module signature.
      auto* ctl = FromWord<ModuleData*>(to->send("TSGM"_fc, uint32_t(from->send("TSCS"_fc, x))));
      if (ctl) target = int32_t(ctl->send("CSFd"_fc, &name));
    }
    if (target) return to->send(asAttribute ? "TSAS"_fc : "TSHS"_fc, dst, key, target);
    // A linked record with no counterpart is left out without an error, so one missing name
    // doesn't stop a merge.
    return 0;
  }
  int v = 0;
  if (from->send("TSVG"_fc, src, key, &v) == 0) return to->send("TSVS"_fc, dst, key, v);
  TString s;
  if (from->send("TSSg"_fc, src, key, &s) == 0) return to->send("TSSs"_fc, dst, key, &s);
  // A negative size means no block, while an empty block is copied as such, since it may be hiding
  // an inherited one.
  intptr_t size = from->send("TSBz"_fc, src, key);
  if (size < 0) return 0;
  // The block is copied through a private buffer: the source's space stays locked
  // only while its bytes are read.
  std::vector<uint8_t> bytes(size_t(size) + 1);
  from->send("TSLk"_fc);
  if (const void* p = FromWord<const void*>(from->send("TSBP"_fc, src, key))) std::memcpy(bytes.data(), p, size_t(size));
  from->send("TSUl"_fc);
  return to->send("TSBW"_fc, dst, key, bytes.data(), int32_t(size));
}

intptr_t optConvert(ModuleData* self, int32_t dl, uint32_t type) {
  ModuleData* st = storeOf(self);
  // The new record comes from CSCr, so it is already under the default of the new type.
  intptr_t d = self->send("CSCr"_fc, type);
  if (d <= 0) return d < 0 ? d : kAlmoNoMemory;
  const TOptsTemplate& t = templateOf(self, type);
  eachGroup(t, type, [&](uint32_t g) {
    TOptItem it;
    for (uint32_t i = 0; TOptsTemplate::GroupItem(t.Group(g), i, &it); ++i) {
      // Only keys listed by the new type are carried over, buttons by their value's key; whatever
      // else dl held is dropped. With dl as its own ref, links keep their present targets.
      uint32_t key = it.ValueUnderRef() ? it.ref() : it.key();
      transferKey(key, st, dl, st, int32_t(d), dl);
    }
    return false;
  });
  // The old content, now under d, is left for the collector; dl stays kept only when
  // it was (the keep moves with the content that is swapped).
  const bool kept = st->send("TSTk"_fc, dl) != 0;
  // Contents are swapped instead of handing out d, so whoever refers to dl now finds the converted
  // record there.
  st->send("TSSw"_fc, dl, int32_t(d));
  st->send("TSDU"_fc, int32_t(d));
  if (!kept) st->send("TSDU"_fc, dl);
  return 0;
}

void optMerge(ModuleData* self, ModuleData* other, int* result) {
  // An error already in result makes the merge do nothing, so a chain of merges stops at the first
  // failure.
  if (!result || *result) return;
  int32_t m = int32_t(other->send("TSDM"_fc, kOptsSig));
  if (m <= 0) return;
  ModuleData* st = storeOf(self);
  int32_t root = rootOf(self);
  // The parent chain of the program's options is noted before anything is swapped: merged records
  // arrive without a parent, so it could not be read afterwards.
  int32_t g0 = int32_t(ProgGetOptRef(0));
  int32_t g1 = g0 > 0 ? parentOf(st, g0) : 0;
  int32_t g2 = g1 ? parentOf(st, g1) : 0;
  int32_t g3 = g2 ? parentOf(st, g2) : 0;
  for (uint32_t k : ownKeys(other, m)) {
    // Only threads that lead to option records are merged; other keys of the other root are passed
    // over.
    int32_t x = thread(other, m, k);
    if (!x || uint32_t(other->send("TSCS"_fc, x)) != kOptsSig) continue;
    int32_t e = thread(st, root, k);
    int32_t f = int32_t(st->send("TSDN"_fc, k, 0, root));
    if (f <= 0) {
      *result = f ? f : kAlmoNoMemory;
      break;
    }
    for (uint32_t key : ownKeys(other, x)) {
      // These two keys stay behind: the parent is chosen again below, within this store.
      if (key == kCspWindow || key == kOptsParent) continue;
      if (intptr_t r = transferKey(key, other, x, st, f, e)) {
        *result = int(r);
        break;
      }
    }
    if (*result) break;
    // An existing default keeps its reference and gets the new content, and f takes the old one; a
    // type not yet known here has f itself linked to the root.
    if (e)
      st->send("TSSw"_fc, e, f);
    else
      st->send("TSHS"_fc, root, k, f);
    st->send("TSDU"_fc, f);
  }
  if (*result == 0) {
    for (uint32_t k : ownKeys(st, root)) {
      int32_t d = thread(st, root, k);
      if (!d || uint32_t(st->send("TSCS"_fc, d)) != kOptsSig || parentOf(st, d)) continue;
      // Option records left without a parent get one again: g1 goes back under g2, g3 stays at the
      // top and the rest go under g0. For g0 itself optSetParent refuses, since a record can't be
      // its own parent.
      int32_t parent = d == g1 ? g2 : d == g3 ? 0 : g0;
      if (parent > 0) optSetParent(self, d, parent);
    }
  }
  if (ModuleData* pro = od(self)->provider) pro->send("PmSv"_fc, 0, self);
}

// Senders pass plain words by selector, so the parameter order of a handler is part of its
// contract: enabled sends OpgB with record, key, buffer and size, just as optGetBlock takes them.
void OptsClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<optSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<optPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<optDispose>);
  ModDefine(cls, "PmSt"_fc, Hnd<optStart>);
  ModDefine(cls, "CSCr"_fc, Hnd<optCreate>);
  ModDefine(cls, "CSDS"_fc, Hnd<optDisplayString>);
  ModDefine(cls, "CSST"_fc, Hnd<optSummary>);
  ModDefine(cls, "PGII"_fc, Hnd<optIconId>);
  ModDefine(cls, "OpIT"_fc, Hnd<optItemText>);
  ModDefine(cls, "OpBn"_fc, Hnd<optBanner>);
  ModDefine(cls, "OpPm"_fc, Hnd<optPrompt>);
  ModDefine(cls, "OpEC"_fc, Hnd<optEnumCategory>);
  ModDefine(cls, "OpEG"_fc, Hnd<optEnumGroup>);
  ModDefine(cls, "OpGC"_fc, Hnd<optGroupOfCategory>);
  ModDefine(cls, "OpEK"_fc, Hnd<optEnumKey>);
  ModDefine(cls, "OpIK"_fc, Hnd<optItemInfo>);
  ModDefine(cls, "OptE"_fc, Hnd<optEnabled>);
  ModDefine(cls, "OpgV"_fc, Hnd<optGetValue>);
  ModDefine(cls, "OpgT"_fc, Hnd<optGetLinked>);
  ModDefine(cls, "OppT"_fc, Hnd<optOwnLinked>);
  ModDefine(cls, "OpgS"_fc, Hnd<optGetString>);
  ModDefine(cls, "OpgB"_fc, Hnd<optGetBlock>);
  ModDefine(cls, "OpgM"_fc, Hnd<optGetMemory>);
  ModDefine(cls, "OpsV"_fc, Hnd<optSetValue>);
  ModDefine(cls, "OpsT"_fc, Hnd<optSetLinked>);
  ModDefine(cls, "OpsS"_fc, Hnd<optSetString>);
  ModDefine(cls, "OpsB"_fc, Hnd<optSetBlock>);
  ModDefine(cls, "OpsM"_fc, Hnd<optSetMemory>);
  ModDefine(cls, "OpKD"_fc, Hnd<optKeyDelete>);
  ModDefine(cls, "OpTA"_fc, Hnd<optTypeHasGroup>);
  ModDefine(cls, "OpTD"_fc, Hnd<optTestDefaults>);
  ModDefine(cls, "OpSD"_fc, Hnd<optSetDefaults>);
  ModDefine(cls, "OpGP"_fc, Hnd<optGetParent>);
  ModDefine(cls, "OpSP"_fc, Hnd<optSetParent>);
  ModDefine(cls, "OpCv"_fc, Hnd<optConvert>);
  ModDefine(cls, "SdMg"_fc, Hnd<optMerge>);
}

void OptsBootProc(ModuleData* boot, ClassData* parent) {
  // The size given here reserves the OptsData slice that od reaches through gOptsClass.
  ModBootClass(boot, parent, "@Opt"_fc, 0, sizeof(OptsData), OptsClassBuild, &gOptsClass);
}

ModuleData* gOptsBoot = MakeBoot("@Csp"_fc, OptsBootProc);

}  // namespace
