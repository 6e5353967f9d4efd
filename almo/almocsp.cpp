// '@Csp': the controller of a module's container specs, named configuration
// items listed on the module record and shown under a container of their own.
#include "almo/almocsp.h"

#include <vector>

#include "almo/almo.h"
#include "almo/almopint.h"
#include "almo/almopro.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"

// Controls the specs of one module: their names, scope, editing and appearance with the modeler
// provider. The module record lists all specs under kCspAll and the shared ones also under
// kCspShared. cscMakeNew ties creation together: duplicate or create, find a name, enlist, set the
// scope. Editing works on a duplicate linked to the spec under kCspEdit, and a commit swaps the
// two records, so the spec keeps its refnum. Many steps go through self->send instead of direct
// calls, which lets a subclass such as '@CsL' replace them.
ClassData* gCSpecClass = nullptr;

namespace {

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

// A copy of the list, so that a loop over it is not upset by messages that add or remove specs.
std::vector<int32_t> specList(ModuleData* self, uint32_t key) {
  std::vector<int32_t> v;
  ModuleData* st = storeOf(self);
  int32_t mod = moduleOf(self);
  for (int32_t i = 0, n = int32_t(st->send("TSLC"_fc, mod, key)); i < n; ++i)
    v.push_back(int32_t(st->send("TSLE"_fc, mod, key, i)));
  return v;
}

bool inShared(ModuleData* self, int32_t s) {
  return storeOf(self)->send("TSLF"_fc, moduleOf(self), kCspShared, s) >= 0;
}

// The refnum of the duplicate being edited, or 0 when there is no edit; failure and a value that
// is not positive count as none.
int32_t editOf(ModuleData* self, int32_t s) {
  int e = 0;
  return storeOf(self)->send("TSAG"_fc, s, kCspEdit, &e) == 0 && e > 0 ? e : 0;
}

// Both records get the same value e. When commitEdit swaps them, s therefore still names e
// afterwards. The duplicate names itself, which doName has to allow for.
void setEdit(ModuleData* self, int32_t s, int32_t e) {
  storeOf(self)->send("TSAS"_fc, s, kCspEdit, e);
  storeOf(self)->send("TSAS"_fc, e, kCspEdit, e);
}

// Tells the views of the provider that s's edit window is now called so.
void announceName(ModuleData* self, int32_t s) {
  ModuleData* pro = modelerProvider(self);
  if (!pro) return;
  TString window;
  self->send("CSEW"_fc, s, &window);
  TransBlock(ToWord(pro), "Snam"_fc, s, &window);
}

TString cut(TString s, size_t n) { return s.Length() > n ? TString(s.GetBuffer(), n) : s; }

// The data is cleared before the parent's 'Setu', so whatever that sets off finds no container and
// no text group.
intptr_t cscSetup(ModuleData* self, ModuleData* store, uint32_t sig, int32_t size) {
  *CSpecDataOf(self) = CSpecData{};
  return gCSpecClass->pass("Setu"_fc, store, sig, size);
}

// Makes the controller for the container the specs appear under. It takes the sig one above the
// specs' own, so the two do not claim the same module. The object is handed out before it is set
// up, and a null one gives kAlmoNoMemory.
intptr_t cscMakeContainer(ModuleData* self, ModuleData** out, uint32_t sig, ModuleData* provider) {
  ModuleData* st = storeOf(self);
  auto* c = FromWord<ModuleData*>(gProConClass->send("New "_fc));
  if (out) *out = c;
  if (!c) return kAlmoNoMemory;
  c->send("Setu"_fc, st, sig + 1, 0);
  return c->send("PmSt"_fc, st, provider);
}

// May run more than once: the container controller is made if there is none yet, and the container
// itself waits for a call that brings a provider.
void cscStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  gCSpecClass->pass("PmSt"_fc, store, provider);
  CSpecData* c = CSpecDataOf(self);
  uint32_t sig = DbDataOf(self)->moduleSig;
  if (!c->containers) self->send("CSMC"_fc, &c->containers, sig, provider);
  // A container already made ends the call, which also keeps the specs below from being reported
  // to the provider twice.
  if (c->container > 0 || !c->containers || !provider) return;
  int32_t got = int32_t(c->containers->send("PoCC"_fc, 0, sig, c->textGroup, kCspContainerFlags));
  if (got <= 0) return;
  c->container = got;
  provider->send("PoSG"_fc, sig, got);
  provider->send("PcCT"_fc, sig, c->textGroup, 2);
  // Specs loaded with the store are reported with the same 'PmSR' that cscEnList sends for a new
  // one.
  for (int32_t s : specList(self, kCspAll)) provider->send("PmSR"_fc, got, s);
}

intptr_t cscGetContainer(ModuleData* self) { return CSpecDataOf(self)->container; }

// An open edit makes a spec busy even when the store itself does not call it so; cscForget and
// cscGetRefs refuse busy specs.
intptr_t cscTstBusy(ModuleData* self, int32_t s) {
  return storeOf(self)->send("TSTB"_fc, s) != 0 || editOf(self, s) != 0;
}

// Looks through all specs, shared or not, for an exactly equal name. The first match wins, and 0
// means the name is free.
intptr_t cscFind(ModuleData* self, const TString* name) {
  if (!name) return 0;
  for (int32_t s : specList(self, kCspAll)) {
    TString have;
    if (storeOf(self)->send("TSSg"_fc, s, kCspName, &have) == 0 && have == *name) return s;
  }
  return 0;
}

TString formatText(uint32_t key, const intptr_t* words) {
  TString s;
  s.SPrintf(LoadKString(kCspTextGroup, key), words);
  return s;
}

// Turns name into one that is free. An empty name leads to the 'Untd' and 'UntN' texts, a given
// one to the copy texts 'NmCy' and 'NCyN'. A name that already reads as a numbered copy is taken
// apart first, so that a copy of a copy counts on instead of piling up suffixes.
void cscNamer(ModuleData* self, TString* name) {
  bool had = name->Length() > 0;
  int32_t number = 0;
  TString base = *name;
  if (had) {
    TString scanned;
    const intptr_t words[kMsgWords] = {ToWord(&scanned), ToWord(&number)};
    if (name->SScanf(LoadKString(kCspTextGroup, "CyN?"_fc), words) < 2) {
      // Fewer than two fields means this is no numbered copy. A partial scan may have filled one
      // of the variables, so both are reset before the pattern without a number is tried.
      number = 0;
      scanned.Clear();
      name->SScanf(LoadKString(kCspTextGroup, "Cpy?"_fc), words);
    }
    // When neither pattern yields a base, the whole name serves as one.
    base = scanned.Length() > 0 ? scanned : *name;
  }
  // Every name in use may be met once before a free one: the bound only guards
  // against candidates that cannot differ.
  int tries = int(storeOf(self)->send("TSLC"_fc, moduleOf(self), kCspAll)) + 2;
  TString candidate;
  // Counting starts from the number scanned. A copy numbered 3 first tries 3 again, finds its
  // source there and moves on to 4; a plain name tries the text without a number, then 1, 2 and so
  // on.
  for (;; ++number) {
    uint32_t key = number ? (had ? "NCyN"_fc : "UntN"_fc) : (had ? "NmCy"_fc : "Untd"_fc);
    const intptr_t words[kMsgWords] = {ToWord(&base), number};
    candidate = formatText(key, words);
    if (number && candidate.Length() > size_t(kCspNameMax)) {
      // A numbered name is cut in its base, so that its number stays.
      size_t over = candidate.Length() - kCspNameMax;
      // If the limit were 31 and the candidate 34 long, over is 3 and the base loses 3 characters,
      // which brings the numbered text to 31.
      TString shorter = cut(base, base.Length() > over ? base.Length() - over : 0);
      const intptr_t w2[kMsgWords] = {ToWord(&shorter), number};
      candidate = formatText(key, w2);
    }
    // Also catches a text without a number, and a base too short to give up the whole excess.
    candidate = cut(candidate, kCspNameMax);
    if (!cscFind(self, &candidate) || --tries <= 0) break;
  }
  *name = candidate;
}

// Repeats the query until the name is free, unchanged or the user gives up. Any answer other than
// accepted is returned as kQueryCancelled.
intptr_t cscAskName(ModuleData* self, TString* name, const TString* prompt) {
  TString start = *name;
  TString ask = prompt ? *prompt : LoadKString(kCspTextGroup, "NmPt"_fc);
  TString kind;
  self->send("Gnam"_fc, &kind);
  for (;;) {
    const intptr_t words[kMsgWords] = {ToWord(name), kCspNameMax - 1, ToWord(&ask), ToWord(&kind)};
    if (Queryf(kQueryTextEntry, words) != kQueryAccepted) return kQueryCancelled;
    // The starting name passes without a search. In a rename it belongs to the spec itself, and a
    // search would report it as taken.
    if (*name == start || !cscFind(self, name)) return kQueryAccepted;
    TString inUse = LoadKString(kCspTextGroup, "NmIU"_fc);
    const intptr_t alert[kMsgWords] = {ToWord(name)};
    Alertf(17, &inUse, alert);
  }
}

intptr_t cscGetName(ModuleData* self, int32_t s, TString* out) {
  return storeOf(self)->send("TSSg"_fc, s, kCspName, out);
}

// Returns the new spec, or 0 for a failure as well as for a cancelled query. With a source the new
// spec is its duplicate and its name derives from the source's; without one 'CSRT' supplies the
// type. A non-zero quiet takes the name from 'CSNr' without asking.
intptr_t cscMakeNew(ModuleData* self, int32_t source, intptr_t quiet, const TString* prompt) {
  TString name;
  int32_t s;
  if (source) {
    cscGetName(self, source, &name);
    s = int32_t(self->send("CSDp"_fc, source));
  } else {
    intptr_t type = self->send("CSRT"_fc);
    if (type == kQueryCancelled) return 0;
    s = int32_t(self->send("CSCr"_fc, type));
  }
  self->send("CSNr"_fc, &name);
  if (s <= 0 || (!quiet && self->send("CSAN"_fc, &name, prompt) != kQueryAccepted)) return 0;
  // The spec is listed and made shared together: if either step fails, 'PFog' takes back what was
  // done.
  if (self->send("CSEL"_fc, s, &name) != 0 || self->send("CSSS"_fc, s, 1) != 0) {
    self->send("PFog"_fc, s, 0);
    return 0;
  }
  return s;
}

intptr_t cscEnum(ModuleData* self, int32_t n) { return storeOf(self)->send("TSLE"_fc, moduleOf(self), kCspShared, n); }
intptr_t cscEnumAll(ModuleData* self, int32_t n) { return storeOf(self)->send("TSLE"_fc, moduleOf(self), kCspAll, n); }

// Fills list with the whole set at once, where 'CSEn' and 'CSEA' give one entry by position.
intptr_t cscEnumHList(ModuleData* self, TMemory* list, intptr_t all) {
  return storeOf(self)->send("TSLt"_fc, moduleOf(self), all ? kCspAll : kCspShared, list);
}

// A busy spec gives -1. The search passes kCspEnlisted, the mark cscEnList puts on listed specs,
// and the name of the first record found goes to out.
intptr_t cscGetRefs(ModuleData* self, int32_t s, TString* out) {
  if (self->send("CSTB"_fc, s)) return -1;
  int32_t first = 0;
  intptr_t r = storeOf(self)->send("TSFR"_fc, s, kCspEnlisted, &first);
  if (first > 0 && out) cscGetName(self, first, out);
  return r;
}

intptr_t cscGetMod(ModuleData* self, uint32_t sig) { return storeOf(self)->send("TSGM"_fc, sig); }
intptr_t cscGetType(ModuleData* self, int32_t s) { return storeOf(self)->send("TSDT"_fc, s); }
intptr_t cscTstWithin(ModuleData* self, int32_t a, int32_t b) { return storeOf(self)->send("TSTW"_fc, a, b); }

// Both must hold: the record is shared in the store and it stands on the module's shared list.
intptr_t cscGetScope(ModuleData* self, int32_t s) {
  return storeOf(self)->send("TSTS"_fc, s) && inShared(self, s);
}

// Changes the list, not the record's own shared state. An unchanged scope returns early, which
// avoids a second list entry and a needless message. 'PmSI' carries the reverse sense: 0 for
// shared, 1 for not shared.
intptr_t cscSetScope(ModuleData* self, int32_t s, intptr_t shared) {
  ModuleData* st = storeOf(self);
  bool pub = inShared(self, s);
  if (pub == (shared != 0)) return 0;
  if (pub)
    st->send("TSLD"_fc, moduleOf(self), kCspShared, s);
  else
    st->send("TSLA"_fc, moduleOf(self), kCspShared, s);
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmSI"_fc, s, shared ? 0 : 1);
  return 0;
}

// The copy is not on any list yet; cscEnList does that. If it carries an edit link, the record
// named there is also reported to the provider, under the copy.
intptr_t cscDupe(ModuleData* self, int32_t s) {
  ModuleData* st = storeOf(self);
  int32_t d = int32_t(st->send("TSDD"_fc, s));
  if (d <= 0) return d;
  if (ModuleData* pro = modelerProvider(self)) {
    pro->send("PmDF"_fc, d, 0);
    if (int32_t e = editOf(self, d)) pro->send("PmDF"_fc, e, d);
  }
  return d;
}

void doName(ModuleData* self, int32_t s, const TString* name) {
  ModuleData* st = storeOf(self);
  st->send("TSSs"_fc, s, kCspName, name);
  // The duplicate under edit gets the name too, or a later commit would swap the old name back
  // into s. The duplicate links to itself, and the second test saves writing it twice.
  if (int32_t e = editOf(self, s); e && e != s) st->send("TSSs"_fc, e, kCspName, name);
  // For a record not yet shared, storing the name is enough: neither the lists nor the views are
  // told.
  if (!st->send("TSTS"_fc, s)) return;
  st->send("TSSN"_fc, moduleOf(self), kCspAll);
  st->send("TSSN"_fc, moduleOf(self), kCspShared);
  announceName(self, s);
}

// The order counts: 'TSSS' comes before doName, which would otherwise stop before 'TSSN' and the
// announcement, and the provider hears of the spec last, when it has its name. The shared list is
// left to cscSetScope.
intptr_t cscEnList(ModuleData* self, int32_t s, const TString* name) {
  ModuleData* st = storeOf(self);
  st->send("TSLA"_fc, moduleOf(self), kCspAll, s);
  st->send("TSVS"_fc, s, kCspEnlisted, 1);
  st->send("TSSS"_fc, s);
  doName(self, s, name);
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmSR"_fc, CSpecDataOf(self)->container, s);
  return 0;
}

// Edits go to a duplicate, so s stays as it was until a commit. The link is set before 'PInO', so
// that code answering it already finds the edit. Without a duplicate the failing result is
// returned and nothing is linked.
intptr_t cscBeginEdit(ModuleData* self, int32_t s) {
  int32_t e = int32_t(storeOf(self)->send("TSDD"_fc, s));
  if (e <= 0) return e;
  setEdit(self, s, e);
  self->send("PInO"_fc, s, nullptr);
  return e;
}

// Puts the edits of e into s: e made shared like s, then the two swapped.
void commitEdit(ModuleData* self, int32_t s, int32_t e) {
  // After the swap s keeps its refnum and holds the edited content, so references to it stay
  // valid, and e holds what s had before.
  ModuleData* st = storeOf(self);
  if (st->send("TSTS"_fc, s)) st->send("TSSS"_fc, e);
  st->send("TSSw"_fc, e, s);
}

void savedNotice(ModuleData* self, int32_t dl) {
  if (ModuleData* pro = modelerProvider(self)) TransBlock(ToWord(pro), "PoXS"_fc, dl, self);
}

// Ends the edit, and without commit simply drops the link, leaving s unchanged.
intptr_t cscEndEdit(ModuleData* self, int32_t s, intptr_t commit) {
  int32_t e = editOf(self, s);
  if (commit && e) commitEdit(self, s, e);
  // Must follow the commit, because the swap brings the duplicate's own link into s. Once it is
  // gone cscTstBusy no longer counts the spec as being edited.
  storeOf(self)->send("TSUk"_fc, s, kCspEdit);
  if (commit) savedNotice(self, s);
  self->send("PInC"_fc, s);
  return 0;
}

intptr_t cscGetEditRef(ModuleData* self, int32_t s) { return editOf(self, s); }

// Saves or reverts in the middle of an edit that goes on. With commit s takes the edits first; in
// both cases e is then refilled from s, so without commit the edits made so far are discarded.
// Calling it with no edit open trips DEBUG_FAIL.
intptr_t cscEditPoint(ModuleData* self, int32_t s, intptr_t commit) {
  ModuleData* st = storeOf(self);
  int32_t e = editOf(self, s);
  if (!e) {
    DEBUG_FAIL();
    return 0;
  }
  if (commit) commitEdit(self, s, e);
  st->send("TSDK"_fc, e);
  // Unlinked before the duplication, so that the fresh copy does not carry the old edit link.
  st->send("TSUk"_fc, s, kCspEdit);
  int32_t b = int32_t(st->send("TSDD"_fc, s));
  if (b > 0) {
    // The swap moves the fresh content into e while e keeps its refnum, so whoever edits e can go
    // on using it. setEdit below then restores the link on both records.
    st->send("TSSw"_fc, b, e);
    st->send("TSDU"_fc, b);
  }
  setEdit(self, s, e);
  // Names the record that took on saved content: s after a commit, e after a revert.
  savedNotice(self, commit ? s : e);
  return 0;
}

// Answers 1 for equal and 0 for different, the reverse of the 'TSDC' result it tests.
intptr_t cscCompare(ModuleData* self, int32_t a, int32_t b) { return storeOf(self)->send("TSDC"_fc, a, b) == 0; }

intptr_t cscGetEditWName(ModuleData* self, int32_t s, TString* out) { return self->send("CSNm"_fc, s, out); }

intptr_t cscEditingAs(ModuleData* self, intptr_t, int32_t s) {
  self->send("PInO"_fc, s, nullptr);
  announceName(self, s);
  return editOf(self, s);
}

// With s as 0 the window state of the module record is used instead; cscSaveWState follows the
// same rule.
intptr_t cscLoadWState(ModuleData* self, int32_t s, TMemory* m) {
  return storeOf(self)->send("TSBT"_fc, s ? s : moduleOf(self), kCspWindow, m);
}

intptr_t cscSaveWState(ModuleData* self, int32_t s, TMemory* m) {
  return storeOf(self)->send("TSBF"_fc, s ? s : moduleOf(self), kCspWindow, m);
}

intptr_t cscDone(ModuleData* self, ModuleData* store) {
  // Asked before the parent handles 'XTSD', which may make the module record; afterwards a new
  // module could not be told from a loaded one.
  bool existed = self->send("SdRR"_fc) != 0;
  intptr_t mod = gCSpecClass->pass("XTSD"_fc, store);
  if (store != storeOf(self) || mod <= 0) return mod;
  // A new module needs both lists created empty. A loaded one brings its own, and they must not be
  // made again.
  if (!existed) {
    store->send("TSLN"_fc, mod, kCspAll);
    store->send("TSLN"_fc, mod, kCspShared);
  }
  // Edits are never carried over a load.
  for (int32_t s : specList(self, kCspAll)) store->send("TSUk"_fc, s, kCspEdit);
  return mod;
}

// The parent closes first, then 'PInB' tells whether the spec is still open. While it is, that
// answer is returned and the provider is not told.
intptr_t cscInstClose(ModuleData* self, int32_t s) {
  intptr_t r = gCSpecClass->pass("PInC"_fc, s);
  if (intptr_t open = self->send("PInB"_fc, s)) return open;
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmMd"_fc, s);
  return r;
}

// A busy spec is refused with -1. Both lists and the provider let go of s before the record is
// deleted, since those steps still need its refnum.
intptr_t cscForget(ModuleData* self, int32_t s) {
  if (self->send("CSTB"_fc, s)) return -1;
  ModuleData* st = storeOf(self);
  st->send("TSLD"_fc, moduleOf(self), kCspAll, s);
  st->send("TSLD"_fc, moduleOf(self), kCspShared, s);
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmHd"_fc, s);
  st->send("TSDR"_fc, s);
  return 0;
}

intptr_t cscPGetAbles(ModuleData* self, int32_t s, intptr_t* out, uint32_t b) {
  bool open = self->send("PInB"_fc, s) != 0;
  intptr_t ables = open ? kCspAblesOpen : kCspAblesClosed;
  // A caller passing kCspAblesAsk gets extra bits: 0x10001 for an open spec and 0x30001 for a
  // closed one, so 0x20000 is added just for the closed.
  if (b == kCspAblesAsk) ables |= open ? 0x10001 : 0x30001;
  if (out) *out = ables;
  return 0;
}

// A given name is stored without a search for duplicates and yields 0. Otherwise the user is
// asked, and success yields kQueryAccepted, so the two ways report success differently.
intptr_t cscRename(ModuleData* self, int32_t s, const TString* given) {
  TString name;
  if (given) {
    name = *given;
  } else {
    self->send("PGNm"_fc, s, &name, 0);
    TString prompt = LoadKString(kCspTextGroup, "RNPt"_fc);
    if (intptr_t r = self->send("CSAN"_fc, &name, &prompt); r != kQueryAccepted) return r;
  }
  doName(self, s, &name);
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmMd"_fc, s);
  return given ? 0 : kQueryAccepted;
}

// The low byte of kind selects the text, and 0 gives the bare name. Higher bits are options:
// 0x40000 suppresses the 'G' that marks a spec outside the shared scope. For 0x40003 the mark is a
// blank and the text key is 'Cs03'.
void cscPGetName(ModuleData* self, int32_t s, TString* out, int32_t kind) {
  TString name;
  self->send("CSNm"_fc, s, &name);
  if ((kind & 0xFF) == 0) {
    *out = name;
    return;
  }
  TString type;
  self->send("CSTN"_fc, s, &type);
  char16_t mark = (self->send("CSGS"_fc, s) || (kind & 0x40000)) ? u' ' : u'G';
  int group = int(CSpecDataOf(self)->textGroup & 0xFFFF);
  uint32_t key = "Cs00"_fc + uint32_t(kind & 0xFF);
  TString tmpl;
  if (FindKString(group, key, &tmpl)) {
    const intptr_t words[kMsgWords] = {mark, ToWord(&name), ToWord(&type)};
    out->SPrintf(tmpl, words);
  } else {
    // No text: the key that is missing, with the name.
    const intptr_t words[kMsgWords] = {mark, group, intptr_t(key), ToWord(&name)};
    out->SPrintf(TString(u"$[$%c ]%~d.%Y.\"%s\""), words);
  }
}

intptr_t cscPGetSortName(ModuleData* self, int32_t s, TString* out) { return self->send("CSNm"_fc, s, out); }

intptr_t cscPGetAttrib(ModuleData*, int32_t) { return kProFirst; }

// 'CSRT', 'CSCr' and 'CSTN' are sent by methods above but not defined here, so a parent or
// subclass has to answer them; '@CsL' supplies 'CSCr'.
void CSpecClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cscSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<cscStart>);
  ModDefine(cls, "CSMC"_fc, Hnd<cscMakeContainer>);
  ModDefine(cls, "CSGC"_fc, Hnd<cscGetContainer>);
  ModDefine(cls, "CSTB"_fc, Hnd<cscTstBusy>);
  ModDefine(cls, "CSNr"_fc, Hnd<cscNamer>);
  ModDefine(cls, "CSAN"_fc, Hnd<cscAskName>);
  ModDefine(cls, "CSMN"_fc, Hnd<cscMakeNew>);
  ModDefine(cls, "CSFd"_fc, Hnd<cscFind>);
  ModDefine(cls, "CSEn"_fc, Hnd<cscEnum>);
  ModDefine(cls, "CSEA"_fc, Hnd<cscEnumAll>);
  ModDefine(cls, "CSHL"_fc, Hnd<cscEnumHList>);
  ModDefine(cls, "CSGR"_fc, Hnd<cscGetRefs>);
  ModDefine(cls, "CSGM"_fc, Hnd<cscGetMod>);
  ModDefine(cls, "CSGT"_fc, Hnd<cscGetType>);
  ModDefine(cls, "CSTW"_fc, Hnd<cscTstWithin>);
  ModDefine(cls, "CSGS"_fc, Hnd<cscGetScope>);
  ModDefine(cls, "CSSS"_fc, Hnd<cscSetScope>);
  ModDefine(cls, "CSDp"_fc, Hnd<cscDupe>);
  ModDefine(cls, "CSEL"_fc, Hnd<cscEnList>);
  ModDefine(cls, "CSNm"_fc, Hnd<cscGetName>);
  ModDefine(cls, "CSBE"_fc, Hnd<cscBeginEdit>);
  ModDefine(cls, "CSEE"_fc, Hnd<cscEndEdit>);
  ModDefine(cls, "CSGE"_fc, Hnd<cscGetEditRef>);
  ModDefine(cls, "CSEP"_fc, Hnd<cscEditPoint>);
  ModDefine(cls, "CSCo"_fc, Hnd<cscCompare>);
  ModDefine(cls, "CSEW"_fc, Hnd<cscGetEditWName>);
  ModDefine(cls, "CSEg"_fc, Hnd<cscEditingAs>);
  ModDefine(cls, "CSLW"_fc, Hnd<cscLoadWState>);
  ModDefine(cls, "CSSW"_fc, Hnd<cscSaveWState>);
  ModDefine(cls, "XTSD"_fc, Hnd<cscDone>);
  ModDefine(cls, "PInC"_fc, Hnd<cscInstClose>);
  ModDefine(cls, "PFog"_fc, Hnd<cscForget>);
  ModDefine(cls, "PAbl"_fc, Hnd<cscPGetAbles>);
  ModDefine(cls, "PRen"_fc, Hnd<cscRename>);
  ModDefine(cls, "PGNm"_fc, Hnd<cscPGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<cscPGetSortName>);
  ModDefine(cls, "PGAb"_fc, Hnd<cscPGetAttrib>);
}

void CSpecBootProc(ModuleData* boot, ClassData* parent) {
  // The slice is as large as CSpecData, which CSpecDataOf reads from each object of this class or
  // a subclass.
  ModBootClass(boot, parent, "@Csp"_fc, 0, sizeof(CSpecData), CSpecClassBuild, &gCSpecClass);
}

ModuleData* gCSpecBoot = MakeBoot("@DMD"_fc, CSpecBootProc);

}  // namespace
