// '@Scr': the scripts module's controller: its life, the table of script types,
// names, parts, options and creation; '@Sco': the scripts' container.
#include "foreman/scripts.h"

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almodb.h"
#include "almo/almoopt.h"
#include "almo/almopro.h"
#include "almo/almoskr.h"
#include "almo/almotod.h"
#include "foreman/scrint.h"
#include "spine/kernel.h"

// Filled in by the boot procedures at the end of the file. The slice accessors and the passes to
// the base class go through these pointers, so no object can work before its class is built.
ClassData* gScriptsClass = nullptr;
ClassData* gScriptConClass = nullptr;

namespace {

// Both lookups take the first row that matches, so a type or option code must not occur twice in
// its column. No row has code 0, which is why the 0 that ScrType gives for a missing record finds
// no row. A choice of 0 or more must be the index of that type in the 'Whch' text: answer 3 gives
// 'STOR'.
constexpr ScriptTypeInfo kTypes[] = {
    {"BACK"_fc, "OPSB"_fc, 16674, "BkT0"_fc, 19110, 0, "ABk0"_fc, 0, 0, 0, "Exto"_fc},
    {"STOR"_fc, "OPSS"_fc, 16672, "ArT0"_fc, 16674, 0, "AAr0"_fc, 3, 0, 0, "Exto"_fc},
    {"ARCP"_fc, "OPSA"_fc, 16687, "AcT0"_fc, 19120, 0, "ATr0"_fc, 5, 0, 0, "Exac"_fc},
    {"DUPE"_fc, "OPSD"_fc, 16684, "DpT0"_fc, 19125, 0, "ADu0"_fc, 1, 0, 0, "Exdu"_fc},
    {"REST"_fc, "OPSR"_fc, 16677, "ReT0"_fc, 19105, 0, "ARe0"_fc, 4, 0, 0, "Exre"_fc},
    {"TRIG"_fc, "OPST"_fc, 16686, "TgT0"_fc, 16681, 0, "ATg0"_fc, 2, 0, 0, "Extg"_fc},
    {"UTIL"_fc, "OPSU"_fc, 16685, "UtT0"_fc, 16680, 0, "AUt0"_fc, 6, 0, 0, 0},
    {"RTRV"_fc, "OPSV"_fc, 16680, "RvT0"_fc, 16676, 0, 0, -1, 0, 0, 0},
    {"IBAK"_fc, "OPIB"_fc, 16673, "BkT1"_fc, 16671, "IBak"_fc, "ABk0"_fc, -1, "BACK"_fc, "OPSB"_fc, 0},
    {"ISTO"_fc, "OPIS"_fc, 16671, "ArT1"_fc, 16673, "ISto"_fc, "AAr0"_fc, -1, "STOR"_fc, "OPSS"_fc, 0},
    {"IACP"_fc, "OPIA"_fc, 16682, "AcT1"_fc, 16678, "IAcp"_fc, 0, -1, "ARCP"_fc, "OPSA"_fc, 0},
    {"IDUP"_fc, "OPID"_fc, 16683, "DpT1"_fc, 16679, "IDup"_fc, "ADu0"_fc, -1, "DUPE"_fc, "OPSD"_fc, 0},
    {"IRST"_fc, "OPIR"_fc, 16675, "ReT1"_fc, 16672, "IRes"_fc, 0, -1, "REST"_fc, "OPSR"_fc, 0},
    {"IRTV"_fc, "OPIV"_fc, 16678, "RvT1"_fc, 16675, "IRtv"_fc, 0, -1, 0, 0, 0},
    {"IFST"_fc, "OPIF"_fc, 16681, "FAT1"_fc, 16677, "IFst"_fc, 0, -1, 0, 0, 0},
};

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }
ModuleData* storeOf(ModuleData* self) { return sd(self)->store; }

const ScriptTypeInfo* rowOf(ModuleData* self, int32_t s) { return ScriptTypeOf(ScrType(self, s)); }

ModuleData* moduleBySig(ModuleData* self, uint32_t sig) {
  return storeOf(self) ? FromWord<ModuleData*>(storeOf(self)->send("TSGM"_fc, sig)) : nullptr;
}

// ---- Life ----

intptr_t scrSetup(ModuleData* self, ModuleData* store) {
  // scrDone is reached from inside the pass below and compares its store with the one kept here,
  // so the data must be built and the store set first.
  new (sd(self)) ScrData();
  SliceState(self, gScriptsClass) |= kSliceSetUp;
  sd(self)->store = store;  // the base's set-up already tells the module record ('XTSD')
  const intptr_t r = gScriptsClass->pass("Setu"_fc, store, kScriptsSig, 0);
  CSpecDataOf(self)->textGroup = kScriptTextGroup;
  self->send("poAd"_fc, kOptsPool);
  return r;
}

intptr_t scrDispose(ModuleData* self) {
  // The destructor runs only if scrSetup built the data; an object disposed of before its set-up
  // has nothing here to destroy.
  if (SliceState(self, gScriptsClass) & kSliceSetUp) sd(self)->~ScrData();
  SliceState(self, gScriptsClass) |= kSliceTornDown;
  return gScriptsClass->pass("Dspo"_fc);
}

intptr_t scrStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const intptr_t r = gScriptsClass->pass("PmSt"_fc, store, provider);
  sd(self)->provider = provider;
  if (provider) self->send("poAd"_fc, ToWord(provider));
  return r;
}

void scrInteract(ModuleData* self, ModuleData* store) {
  ScrData* d = sd(self);
  // Notices about another store are ignored, as the module pointers below belong to this object's
  // store.
  if (store != d->store) return;
  d->volumes = moduleBySig(self, "VOL#"_fc);
  d->storageSets = moduleBySig(self, "ARC#"_fc);
  d->selectors = moduleBySig(self, "SELS"_fc);
  d->options = moduleBySig(self, kOptsSig);
  d->todSchedules = moduleBySig(self, kTodSig);
  // Looked up only while still null, so a repeated notice does not run the catch-up of the
  // schedules again. The other pointers are refreshed each time.
  if (!d->schedules && (d->schedules = moduleBySig(self, kSkruSig))) {
    TDate now;
    now.SetToCurrent();
    self->send("SSkU"_fc, &now);
  }
  if (ModuleData* sets = moduleBySig(self, "APR1"_fc)) self->send("poAd"_fc, ToWord(sets));
}

intptr_t scrDone(ModuleData* self, ModuleData* store) {
  const intptr_t mod = gScriptsClass->pass("XTSD"_fc, store);
  // The record is taken only from this object's own store and only when valid, so a failed pass
  // cannot overwrite a good number.
  if (store == sd(self)->store && mod > 0) sd(self)->module = int32_t(mod);
  return mod;
}

// A missing class and a failed creation both put null in *out and return kAlmoNoMemory. 'Setu' has
// to precede 'PmSt', because sconSetup clears the provider that sconPrmStart then sets.
intptr_t scrMakeContainer(ModuleData* self, ModuleData** out, uint32_t sig, ModuleData* provider) {
  ClassData* cls = SpineLookup("@Sco"_fc);
  auto* c = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (out) *out = c;
  if (!c) return kAlmoNoMemory;
  c->send("Setu"_fc, storeOf(self), sig + 1, 0);
  return c->send("PmSt"_fc, storeOf(self), provider);
}

// ---- Names ----

intptr_t scrGetIconID(ModuleData*) { return kScriptIconId; }

// Record 0 asks for help on scripts in general and gets the group number; a script whose type is
// not in the table gets 0.
intptr_t scrGetHelpID(ModuleData* self, int32_t s) {
  if (s == 0) return kScriptTextGroup;
  const ScriptTypeInfo* row = rowOf(self, s);
  return row ? row->helpId : 0;
}

void loadText(uint32_t key, TString* out) {
  if (out) *out = LoadKString(kScriptTextGroup, key);
}

void scrTName(ModuleData* self, int32_t s, TString* out) {
  const ScriptTypeInfo* row = rowOf(self, s);
  if (!out) return;
  if (row)
    *out = LoadKString(kScriptTextGroup, row->nameKey);
  else
    out->Clear();
}

void scrCName(ModuleData*, TString* out) { loadText("Scpt"_fc, out); }
void scrCNamePlural(ModuleData*, TString* out) { loadText("Scps"_fc, out); }

// Immediate scripts leave the window name to the base class. The others, including a script of
// unknown type, whose type name comes out empty, are named from the 'SGWN' pattern.
intptr_t scrGetEditWName(ModuleData* self, int32_t s, TString* out) {
  const ScriptTypeInfo* row = rowOf(self, s);
  if (row && row->interaction) return gScriptsClass->pass("CSEW"_fc, s, out);
  TString type, name;
  self->send("CSTN"_fc, s, &type);
  self->send("CSNm"_fc, s, &name);
  const intptr_t words[kMsgWords] = {ToWord(&type), ToWord(&name)};
  out->SPrintf(LoadKString(kScriptTextGroup, "SGWN"_fc), words);
  return 0;
}

void scrInterName(ModuleData*, uint32_t type, TString* out) {
  const ScriptTypeInfo* row = ScriptTypeOf(type);
  if (row && row->interaction)
    loadText(row->interaction, out);
  else if (out)
    out->Clear();
}

intptr_t scrTstInteract(ModuleData* self, int32_t s) {
  const ScriptTypeInfo* row = rowOf(self, s);
  return row && row->interaction ? 1 : 0;
}

// Accepts a script type or an option type: 'BACK' and 'OPSB' both lead to the first row and so to
// template 16674.
intptr_t scrGetTypeResID(ModuleData*, uint32_t code) {
  const ScriptTypeInfo* row = ScriptTypeOf(code);
  if (!row) row = ScriptOptionTypeOf(code);
  return row ? row->templateId : 0;
}

// ---- Options and templates ----

void scrGetOptTemplate(ModuleData*, uint32_t code, int* out) {
  // For an option type outside the table *out keeps its value, so a caller can tell from a preset
  // value that nothing answered.
  if (ScriptOptionTypeOf(code) && out) *out = kScriptOptTemplate;
}

void scrGetOptString(ModuleData*, uint32_t code, uint32_t key, TString* out) {
  if (ScriptOptionTypeOf(code)) loadText(key, out);
}

// The same key is looked up in either of two groups, so a new option needs its summary text in
// both.
void scrGetOptSumString(ModuleData*, uint32_t code, uint32_t key, intptr_t summary, TString* out) {
  if (ScriptOptionTypeOf(code) && out)
    *out = LoadKString(summary ? kScriptSumOnGroup : kScriptSumOffGroup, key);
}

// Leaves the text empty, and still returns 0, when there is no run or the type has no action
// texts. Otherwise the mode is added to the row's base key to select the pattern, and the run's
// data fills the words.
intptr_t scrGetActionText(ModuleData* self, int32_t s, TString* out, const RunInfo* run, int32_t mode) {
  out->Clear();
  const ScriptTypeInfo* row = rowOf(self, s);
  if (!row || !row->actionBase || !run) return 0;
  TString plain, full;
  if (run->thread) {
    if (ModuleData* pro = sd(self)->provider) {
      pro->send("PGNm"_fc, run->thread, &plain, 0);
      pro->send("PGNm"_fc, run->thread, &full, 0x40003);
    }
  }
  intptr_t words[kMsgWords] = {};
  // The four bytes of the action become separate words, lowest first: an action of 0x0302 gives 2,
  // 3, 0, 0. The patterns refer to words by index, so their order is fixed.
  for (int i = 0; i < 4; ++i) words[i] = intptr_t((run->action >> (8 * i)) & 0xFF);
  words[4] = run->thread;
  words[5] = ToWord(&plain);
  words[6] = ToWord(&full);
  out->ParseTemplate(LoadKString(kScriptTextGroup, row->actionBase + uint32_t(mode)), words);
  return 0;
}

// Short and long forms are the texts three and four keys above the row's action base.
intptr_t scrGetOpText(ModuleData* self, int32_t s, TString* out, const RunInfo* run, intptr_t shortForm) {
  return self->send("SGAT"_fc, s, out, run, shortForm ? 3 : 4);
}

// The 0 for a type without a template is also what scrCreate takes as success, so such a script is
// not treated as a failed load.
intptr_t scrGetDTemplate(ModuleData* self, int32_t s, TDescTemplate* tmpl) {
  const int32_t id = int32_t(self->send("SRID"_fc, ScrType(self, s)));
  return id ? tmpl->Load(id) : 0;
}

void scrGetDTString(ModuleData*, int32_t, uint32_t key, TString* out) { loadText(key, out); }

// Parts are handled by the module this returns, so a new kind of part needs a case here unless its
// kind is itself the signature of a module. A known kind gives null while its module has not been
// found.
ModuleData* scrGetDCMod(ModuleData* self, uint32_t kind) {
  ScrData* d = sd(self);
  switch (kind) {
    case "ARC#"_fc: case "ARC1"_fc: case "ARSN"_fc: case "DART"_fc: return d->storageSets;
    case "DVOL"_fc: case "DVoD"_fc: case "VOL#"_fc: case "VOL1"_fc: return d->volumes;
    case "SELR"_fc: case "mffd"_fc: case "mfpo"_fc: case "stan"_fc: return d->selectors;
    case "SSCH"_fc: return d->schedules;
    case "TOFU"_fc: case "TONF"_fc: return d->todSchedules;
    default: break;
  }
  if (ScriptOptionTypeOf(kind)) return d->options;
  return moduleBySig(self, kind);
}

intptr_t scrGetDCAttrib(ModuleData* self, int32_t s, uint32_t key) { return ScrPart(self, s, key); }

// Calling this again for the same key returns the part already linked and makes nothing. The link
// is written only after the part's module has returned a valid record, so a failure leaves the
// script as it was.
intptr_t scrMakeDCAttrib(ModuleData* self, int32_t s, uint32_t kind, uint32_t key) {
  if (int32_t part = ScrPart(self, s, key)) return part;
  auto* mod = FromWord<ModuleData*>(self->send("CSDM"_fc, kind));
  if (!mod) return 0;
  const int32_t part = int32_t(mod->send("CSCr"_fc, kind));
  if (part <= 0) return 0;
  storeOf(self)->send("TSAS"_fc, s, key, part);
  return part;
}

intptr_t scrGetDCSumText(ModuleData* self, int32_t s, uint32_t kind, uint32_t key, intptr_t a, intptr_t b) {
  const int32_t part = ScrPart(self, s, key);
  auto* mod = FromWord<ModuleData*>(self->send("CSDM"_fc, kind));
  if (!part || !mod) return -1;
  // The run order depends on the script's destinations, so it is installed with this object and
  // script before the schedule module composes its summary.
  if (mod == sd(self)->schedules) mod->send("SkSo"_fc, part, self, s, &ScrRunSortProc);
  return mod->send("CSST"_fc, part, key, self, s, a, b);
}

// ---- Creation and copies ----

intptr_t scrCreate(ModuleData* self, uint32_t type) {
  const int32_t s = int32_t(storeOf(self)->send("TSDN"_fc, type, 0, sd(self)->module));
  if (s <= 0) return s;
  TDescTemplate tmpl;
  if (self->send("CSDT"_fc, s, &tmpl) != 0) {
    DEBUG_FAIL();  // the script stays without parts
    return s;
  }
  // Walks from the last item to the first; testing before the decrement stops the unsigned index
  // from wrapping. A count of 3 visits 2, 1, 0, and a count of 0 visits nothing.
  for (uint32_t i = tmpl.Count(); i-- > 0;) {
    DescTemplateItem item;
    tmpl.Lookup(i, &item);
    // The template item holds the key in word 0 and the kind in word 1, the reverse of the order
    // 'CSMA' takes them in.
    self->send("CSMA"_fc, s, item.w[1], item.w[0]);
  }
  return s;
}

intptr_t scrReqType(ModuleData*) {
  TString question;
  if (!FindKString(kScriptTextGroup, "ScTy"_fc, &question)) return kQueryCancelled;
  TString choices = LoadKString(kScriptTextGroup, "Whch"_fc);
  // The query gets the address of this index among its words and reports the answer through it.
  int index = -1;
  const intptr_t words[kMsgWords] = {ToWord(&index), ToWord(&choices), ToWord(&question)};
  if (Queryf(0x10000 | kQueryChoice, words) != kQueryAccepted) return kQueryCancelled;
  for (const ScriptTypeInfo& row : kTypes) {
    // The test for 0 or more is needed because rows that are not offered hold -1: an index left at
    // -1 would otherwise match 'RTRV'.
    if (row.choice >= 0 && row.choice == index) return row.type;
  }
  return 0;
}

intptr_t scrDupe(ModuleData* self, int32_t s) {
  const intptr_t copy = gScriptsClass->pass("CSDp"_fc, s);
  // The copy gives up the link to the backup script made for the original; otherwise two server
  // scripts would name the same child.
  if (copy > 0) storeOf(self)->send("TSUk"_fc, int32_t(copy), kScrChild);
  return copy;
}

// ---- Parts ----

template <ModuleData* ScrData::*Module, uint32_t Key>
intptr_t partList(ModuleData* self, int32_t s, RNList* list) {
  ModuleData* mod = sd(self)->*Module;
  if (const int32_t part = ScrPart(self, s, Key); part && mod) mod->send("CSGH"_fc, part, list);
  return list ? list->Count() : 0;
}

intptr_t scrGetTheDestVol(ModuleData* self, int32_t s, uint8_t* out) {
  // Cleared before any check, so that a caller who ignores the -1 still reads zeros. The buffer
  // must hold 8 bytes.
  for (int i = 0; i < 8; ++i) out[i] = 0;
  ModuleData* vols = sd(self)->volumes;
  const int32_t part = ScrPart(self, s, kScrDestVols);
  if (!vols || !part) return -1;
  return vols->send("VGDs"_fc, part, out) == 0 ? 0 : -1;
}

intptr_t scrSetTheDestVol(ModuleData* self, int32_t s, const uint8_t* rec, uint32_t kind) {
  ModuleData* vols = sd(self)->volumes;
  if (!vols) return -1;
  // Makes the part if the script has none. The record is then written through the volumes module,
  // so kind must be one that scrGetDCMod maps to that module; it has no effect when the part
  // exists.
  const int32_t part = int32_t(self->send("CSMA"_fc, s, kind, kScrDestVols));
  if (!part) return -1;
  return vols->send("VSDs"_fc, part, rec) == 0 ? 0 : -1;
}

intptr_t scrGetTSelect(ModuleData* self, int32_t s, int32_t n, TMemory** handle) {
  return storeOf(self)->send("TSRR"_fc, s, kScrRawBlocks + uint32_t(n), handle, 0);
}

intptr_t scrSetTSelect(ModuleData* self, int32_t s, int32_t n, TMemory* handle) {
  return storeOf(self)->send("TSRW"_fc, s, kScrRawBlocks + uint32_t(n), handle, 1);
}

// The options record the value kind asks for: the script's, or its parent. 0 none.
int32_t optionsFor(ModuleData* self, int32_t s, uint32_t* kind) {
  if (!sd(self)->options) return 0;
  int32_t opts = ScrPart(self, s, kScrOptions);
  if (opts && (*kind & kScrParentOptions)) opts = int32_t(sd(self)->options->send("OpGP"_fc, opts));
  *kind &= ~kScrParentOptions;
  return opts;
}

// What out points to depends on the kind: an int32_t for words and links, a TString for texts. A
// mismatch is not detected, since the address arrives as a plain word.
intptr_t scrGetOptValue(ModuleData* self, int32_t s, uint32_t kind, uint32_t key, intptr_t out) {
  const int32_t opts = optionsFor(self, s, &kind);
  if (!opts) return -1;
  ModuleData* o = sd(self)->options;
  switch (kind) {
    case kScrOptWord: *FromWord<int32_t*>(out) = int32_t(o->send("OpgV"_fc, opts, key)); break;
    case kScrOptText: {
      auto* text = FromWord<TString*>(out);
      o->send("OpgS"_fc, opts, key, text);
      // Longer text is cut to its first 256 characters, so 300 come back as 256; the stored option
      // is not changed.
      if (text->Length() > 256) *text = TString(text->GetBuffer(), 256);
      break;
    }
    case kScrOptLink: *FromWord<int32_t*>(out) = int32_t(o->send("OpgT"_fc, opts, key)); break;
    default: DEBUG_FAIL();
  }
  return 0;
}

// Unlike in scrGetOptValue, a word or link is passed here as the value itself; only a text is
// passed by address.
intptr_t scrSetOptValue(ModuleData* self, int32_t s, uint32_t kind, uint32_t key, intptr_t value) {
  const int32_t opts = optionsFor(self, s, &kind);
  if (!opts) return -1;
  ModuleData* o = sd(self)->options;
  switch (kind) {
    case kScrOptWord: o->send("OpsV"_fc, opts, key, int32_t(value)); break;
    case kScrOptText: o->send("OpsS"_fc, opts, key, FromWord<const TString*>(value)); break;
    case kScrOptLink: o->send("OpsT"_fc, opts, key, int32_t(value), 0); break;
    default: DEBUG_FAIL();
  }
  return 0;
}

// An unreadable link and an empty one both mean that the script stands for itself, so the result
// can be used without a check.
intptr_t scrRealRef(ModuleData* self, int32_t s) {
  int parent = 0;
  return storeOf(self)->send("TSHG"_fc, s, kScrParent, &parent) == 0 && parent > 0 ? parent : s;
}

// Mode 0 reads, a positive mode switches on and a negative one off. Until a value has been stored,
// automatic runs count as on. Setting sends the notice even if the state stays the same.
intptr_t scrTrigGetSetED(ModuleData* self, int32_t mode) {
  ModuleData* st = storeOf(self);
  if (mode == 0) {
    int on = 0;
    return st->send("TSVG"_fc, sd(self)->module, kScrAutoRuns, &on) == 0 ? on : 1;
  }
  const int on = mode > 0 ? 1 : 0;
  st->send("TSVS"_fc, sd(self)->module, kScrAutoRuns, on);
  TransBlock("PrHk"_fc, "PoXS"_fc);
  return on;
}

// ---- '@Sco' ----

struct SconData {
  ModuleData* store;
  ModuleData* provider;
};
SconData* scd(ModuleData* self) { return SliceOf<SconData>(self, gScriptConClass); }

// The slice is filled before the pass, so that the base set-up already finds the store; the
// provider stays null until 'PmSt'.
intptr_t sconSetup(ModuleData* self, ModuleData* store, uint32_t sig, intptr_t) {
  *scd(self) = SconData{store, nullptr};
  return gScriptConClass->pass("Setu"_fc, store, sig, 0);
}

intptr_t sconPrmStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const intptr_t r = gScriptConClass->pass("PmSt"_fc, store, provider);
  scd(self)->provider = provider;
  return r;
}

// Handlers reach one another by selector, not by direct call, so a code changed here must also
// change where it is sent: scrCreate needs 'CSDT' and 'CSMA', scrGetDTemplate needs 'SRID', and
// scrGetOpText needs 'SGAT'.
void ScrClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<scrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<scrDispose>);
  ModDefine(cls, "PGII"_fc, Hnd<scrGetIconID>);
  ModDefine(cls, "PGHI"_fc, Hnd<scrGetHelpID>);
  ModDefine(cls, "XTSD"_fc, Hnd<scrDone>);
  ModDefine(cls, "XTSI"_fc, Hnd<scrInteract>);
  ModDefine(cls, "PmSt"_fc, Hnd<scrStart>);
  ModDefine(cls, "CSMC"_fc, Hnd<scrMakeContainer>);
  ModDefine(cls, "CSCr"_fc, Hnd<scrCreate>);
  ModDefine(cls, "CSRT"_fc, Hnd<scrReqType>);
  ModDefine(cls, "CSEW"_fc, Hnd<scrGetEditWName>);
  ModDefine(cls, "CSTN"_fc, Hnd<scrTName>);
  ModDefine(cls, "Gnam"_fc, Hnd<scrCName>);
  ModDefine(cls, "CSNP"_fc, Hnd<scrCNamePlural>);
  ModDefine(cls, "CSDp"_fc, Hnd<scrDupe>);
  ModDefine(cls, "CSDT"_fc, Hnd<scrGetDTemplate>);
  ModDefine(cls, "CSDS"_fc, Hnd<scrGetDTString>);
  ModDefine(cls, "CSDM"_fc, Hnd<scrGetDCMod>);
  ModDefine(cls, "CSDA"_fc, Hnd<scrGetDCAttrib>);
  ModDefine(cls, "CSMA"_fc, Hnd<scrMakeDCAttrib>);
  ModDefine(cls, "CDST"_fc, Hnd<scrGetDCSumText>);
  ModDefine(cls, "OXGT"_fc, Hnd<scrGetOptTemplate>);
  ModDefine(cls, "OXGS"_fc, Hnd<scrGetOptString>);
  ModDefine(cls, "OXSS"_fc, Hnd<scrGetOptSumString>);
  ModDefine(cls, "SkOT"_fc, Hnd<scrGetOpText>);
  ModDefine(cls, "SINm"_fc, Hnd<scrInterName>);
  ModDefine(cls, "STIn"_fc, Hnd<scrTstInteract>);
  ModDefine(cls, "SRID"_fc, Hnd<scrGetTypeResID>);
  ScrDefineSchedules(cls);
  ModDefine(cls, "SGAT"_fc, Hnd<scrGetActionText>);
  ModDefine(cls, "SGSV"_fc, Hnd<partList<&ScrData::volumes, kScrSourceVols>>);
  ModDefine(cls, "SGSA"_fc, Hnd<partList<&ScrData::storageSets, kScrSourceSets>>);
  ModDefine(cls, "SGDV"_fc, Hnd<partList<&ScrData::volumes, kScrDestVols>>);
  ModDefine(cls, "SGDA"_fc, Hnd<partList<&ScrData::storageSets, kScrDestSets>>);
  ModDefine(cls, "SGtD"_fc, Hnd<scrGetTheDestVol>);
  ModDefine(cls, "SStD"_fc, Hnd<scrSetTheDestVol>);
  ModDefine(cls, "SGTS"_fc, Hnd<scrGetTSelect>);
  ModDefine(cls, "SSTS"_fc, Hnd<scrSetTSelect>);
  ModDefine(cls, "SGtO"_fc, Hnd<scrGetOptValue>);
  ModDefine(cls, "SStO"_fc, Hnd<scrSetOptValue>);
  ScrDefineEvents(cls);
  ScrDefineValidation(cls);
  ScrDefineRuns(cls);
  ScrDefineConversion(cls);
  ModDefine(cls, "STED"_fc, Hnd<scrTrigGetSetED>);
  ModDefine(cls, "SRRf"_fc, Hnd<scrRealRef>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void ScrBootProc(ModuleData* boot, ClassData* parent) {
  // The size given here reserves the slice in which scrSetup constructs ScrData, so it must stay
  // tied to that struct.
  ModBootClass(boot, parent, "@Scr"_fc, 0, sizeof(ScrData), ScrClassBuild, &gScriptsClass);
}

void SconClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<sconSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<sconPrmStart>);
}

void SconBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Sco"_fc, 0, sizeof(SconData), SconClassBuild, &gScriptConClass);
}

// Created during static initialization, each naming the parent class it waits for and the
// procedure that builds the subclass on it.
ModuleData* gScrBoot = MakeBoot("@Csp"_fc, ScrBootProc);
ModuleData* gSconBoot = MakeBoot("@PCO"_fc, SconBootProc);

}  // namespace

const ScriptTypeInfo* ScriptTypeOf(uint32_t t) {
  for (const ScriptTypeInfo& row : kTypes) {
    if (row.type == t) return &row;
  }
  return nullptr;
}

const ScriptTypeInfo* ScriptOptionTypeOf(uint32_t t) {
  for (const ScriptTypeInfo& row : kTypes) {
    if (row.optionType == t) return &row;
  }
  return nullptr;
}

// Folds a bad script number, a failed read and an empty link into 0, so callers test for one value
// only. A script number of 0 or less does not reach the store.
int32_t ScrPart(ModuleData* self, int32_t s, uint32_t key) {
  int v = 0;
  return s > 0 && ScrDataOf(self)->store->send("TSAG"_fc, s, key, &v) == 0 && v > 0 ? v : 0;
}

uint32_t ScrType(ModuleData* self, int32_t s) {
  // An error from the store is negative and becomes 0, which keeps it from being cast into
  // something that looks like a type code.
  const intptr_t t = s > 0 ? ScrDataOf(self)->store->send("TSDT"_fc, s) : 0;
  return t > 0 ? uint32_t(t) : 0;
}
