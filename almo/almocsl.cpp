// '@CsL': container specs that hold a list of providers, each kept as an entry
// record of the module that names its provider.
#include <cstring>

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almopint.h"
#include "spine/kernel.h"

// Stores lists of providers inside container specs. A list does not hold provider refnums
// directly: it holds entry records, each with its provider as a value, so that an entry can carry
// further settings such as the destination mode. Callers of 'CSGH' and 'CSSH' deal in providers,
// and clisListToProvs and clisProvsToList translate at that border. Names are fetched through the
// provider object kept at the first 'PmSt' that brings one, so they cannot be had before then.
ClassData* gCSListClass = nullptr;

namespace {

// The list controller's data, built at 'Setu'; guarded, as the controller's, by
// its store's monitor.
struct CSListData {
  ModuleData* store;
  ModuleData* provider;  // kept at the first 'PmSt'
  TDict* dict;           // for subclasses; unused here
};

CSListData* cld(ModuleData* self) { return SliceOf<CSListData>(self, gCSListClass); }
ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

// The parent is set up first; the set-up flag is raised once the dictionary exists, and
// clisDispose relies on it.
intptr_t clisSetup(ModuleData* self, ModuleData* store, uint32_t sig) {
  intptr_t r = gCSListClass->pass("Setu"_fc, store, sig, 0);
  *cld(self) = CSListData{store, nullptr, new TDict()};
  SliceState(self, gCSListClass) |= kSliceSetUp;
  return r;
}

intptr_t clisDispose(ModuleData* self) {
  // An object disposed without its 'Setu' having run has no dictionary to delete, so its data is
  // left alone.
  if (SliceState(self, gCSListClass) & kSliceSetUp) {
    delete cld(self)->dict;
    *cld(self) = CSListData{};
  }
  SliceState(self, gCSListClass) |= kSliceTornDown;
  return gCSListClass->pass("Dspo"_fc);
}

// The first provider that is not null is kept for good and 'poAd' is sent once for it. A later
// 'PmSt' still reaches the parent but changes nothing here.
intptr_t clisStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  intptr_t r = gCSListClass->pass("PmSt"_fc, store, provider);
  CSListData* d = cld(self);
  if (!d->provider && provider) {
    d->store = store;
    d->provider = provider;
    self->send("poAd"_fc, ToWord(provider));
  }
  return r;
}

// Makes the record and at once its empty entry list, so that a new spec already has the list under
// kCslEntries. A failure comes back as 0 or less.
intptr_t clisCreate(ModuleData* self, uint32_t type) {
  ModuleData* st = storeOf(self);
  int32_t l = int32_t(st->send("TSDN"_fc, type, 0, moduleOf(self)));
  if (l > 0) st->send("TSLN"_fc, l, kCslEntries);
  return l;
}

// Gives 0 both when the value is missing and when it is not positive, so callers have one case to
// test.
intptr_t clisItemToProv(ModuleData* self, int32_t entry) {
  int p = 0;
  return storeOf(self)->send("TSAG"_fc, entry, kCslProvider, &p) == 0 && p > 0 ? p : 0;
}

// A failed read empties the list, which lets clisFindProv and clisProvsToList use it without
// looking at the result.
intptr_t clisGetList(ModuleData* self, int32_t l, RNList* list) {
  intptr_t r = storeOf(self)->send("TSLt"_fc, l, kCslEntries, list);
  if (r) list->SetSize(0);
  return r;
}

intptr_t clisSetList(ModuleData* self, int32_t l, RNList* list) {
  return storeOf(self)->send("TSLf"_fc, l, kCslEntries, list);
}

// Returns the entry's refnum, not the provider's; 0 means that no entry names it.
intptr_t clisFindProv(ModuleData* self, int32_t l, int32_t provider) {
  RNList entries;
  clisGetList(self, l, &entries);
  for (int32_t i = 0; i < entries.Count(); ++i) {
    if (clisItemToProv(self, entries.Enum(i)) == provider) return entries.Enum(i);
  }
  return 0;
}

// Converts in place and in order. An entry without a provider yields 0 instead of being left out,
// because clisProvsToList pairs the converted list with the original by position.
void clisListToProvs(ModuleData* self, RNList* list) {
  RNList provs;
  for (int32_t i = 0; i < list->Count(); ++i) provs.Add(int32_t(clisItemToProv(self, list->Enum(i))));
  provs.Copy(list);
}

// Turns providers into entries in place and reuses the entries l already has, which keeps their
// other values. With entries 41 and 42 for providers 7 and 9, the input 9, 12 finds 9 at position
// 1 and takes 42, then makes a new entry for 12. The stored list stays as it is until clisSetList.
void clisProvsToList(ModuleData* self, int32_t l, RNList* list) {
  ModuleData* st = storeOf(self);
  RNList old, oldProvs;
  clisGetList(self, l, &old);
  old.Copy(&oldProvs);
  clisListToProvs(self, &oldProvs);
  RNList entries;
  for (int32_t i = 0; i < list->Count(); ++i) {
    int32_t p = list->Enum(i);
    int32_t at = oldProvs.Find(p);
    int32_t e = at >= 0 ? old.Enum(at) : 0;
    if (!e) {
      e = int32_t(st->send("TSDN"_fc, kCslEntryType, 0, moduleOf(self)));
      // A provider whose entry cannot be made is left out, so the result may be shorter than the
      // input; clisSetDest compares counts to notice this.
      if (e <= 0) continue;
      st->send("TSAS"_fc, e, kCslProvider, p);
    }
    entries.Add(e);
  }
  entries.Copy(list);
}

intptr_t clisGetProvList(ModuleData* self, int32_t l, RNList* list) {
  intptr_t r = clisGetList(self, l, list);
  clisListToProvs(self, list);
  if (ModuleData* pro = cld(self)->provider) pro->send("PmLC"_fc, list);
  return r;
}

// The conversion overwrites its argument, so it works on a copy and the caller's list keeps its
// providers.
void clisSetProvList(ModuleData* self, int32_t l, const RNList* list) {
  RNList entries;
  list->Copy(&entries);
  clisProvsToList(self, l, &entries);
  clisSetList(self, l, &entries);
}

intptr_t clisGetSumText(ModuleData* self, int32_t l, intptr_t, intptr_t, intptr_t, uint32_t flags, TString* out) {
  out->Clear();
  RNList provs;
  self->send("CSGH"_fc, l, &provs);
  int32_t n = provs.Count();
  if (n == 0) return 0;
  // Long lists show the first kCslSummaryHead names and the last two, unless bit 0x1 of flags asks
  // for all. kCslSummaryMax must be at least kCslSummaryHead + 2 for skip to come out above 0.
  int32_t skip = n > kCslSummaryMax && !(flags & 0x1) ? n - (kCslSummaryHead + 2) : 0;
  for (int32_t i = 0; i < n; ++i) {
    out->Append(LoadKString(kCslTextGroup, i == 0 ? "SPfx"_fc : "SNmS"_fc));
    TString name;
    // 'PGNm' wants an entry, while 'CSGH' gave providers, hence the way back through clisFindProv.
    // Without an entry the name stays empty.
    if (int32_t e = int32_t(clisFindProv(self, l, provs.Enum(i)))) self->send("PGNm"_fc, e, &name, 51);
    out->Append(name);
    if (skip && i == kCslSummaryHead - 1) {
      // If the head were 3 and n 10, skip is 5: after name 2 the index becomes 7, the loop raises
      // it to 8, and names 8 and 9 follow the note about 5 omitted ones.
      i += skip;
      TString omitted;
      const intptr_t words[kMsgWords] = {skip};
      omitted.SPrintf(LoadKString(kCslTextGroup, "ONIt"_fc), words);
      out->Append(omitted);
    }
  }
  out->Append(LoadKString(kCslTextGroup, "SSfx"_fc));
  return 0;
}

// An entry answers with its provider's name; a list spec itself as any spec.
intptr_t clisPGetName(ModuleData* self, int32_t dl, TString* out, int32_t kind) {
  if (uint32_t(storeOf(self)->send("TSDT"_fc, dl)) != kCslEntryType)
    return gCSListClass->pass("PGNm"_fc, dl, out, kind);
  ModuleData* pro = cld(self)->provider;
  if (!pro) return kProNoController;
  // Kind 51, which clisGetSumText asks for, reaches the provider as kind 3; other kinds go through
  // unchanged.
  return pro->send("PGNm"_fc, clisItemToProv(self, dl), out, kind == 51 ? 3 : kind);
}

// A destination list: its one entry stands for the volume, the entry's mode value
// for how it is written. The record is two host-order 32-bit words: mode, volume.
intptr_t clisGetDest(ModuleData* self, int32_t l, uint8_t* out) {
  // Zeroed first, so a caller that ignores the -1 reads mode 0 and volume 0.
  std::memset(out, 0, kCslDestSize);
  RNList entries;
  if (clisGetList(self, l, &entries) || entries.Count() == 0) return -1;
  const int32_t e = entries.Enum(0);
  int mode = 0;
  const int32_t pair[2] = {0, int32_t(clisItemToProv(self, e))};
  if (pair[1] <= 0 || storeOf(self)->send("TSVG"_fc, e, kCslDestMode, &mode) != 0) return -1;
  const int32_t got[2] = {int32_t(mode), pair[1]};
  std::memcpy(out, got, kCslDestSize);
  return 0;
}

// A volume of 0 or less stores an empty list. The entry is made or reused and its mode written
// before the list is stored, so a failure on the way leaves the stored list as it was.
intptr_t clisSetDest(ModuleData* self, int32_t l, const uint8_t* rec) {
  int32_t pair[2];
  // Copied rather than cast, since a byte pointer need not be aligned for 32-bit words.
  std::memcpy(pair, rec, kCslDestSize);
  RNList entries;
  if (pair[1] > 0) entries.Add(pair[1]);
  clisProvsToList(self, l, &entries);
  if (entries.Count() != (pair[1] > 0 ? 1 : 0)) return -1;
  if (pair[1] > 0 && storeOf(self)->send("TSVS"_fc, entries.Enum(0), kCslDestMode, pair[0]) != 0) return -1;
  return clisSetList(self, l, &entries) == 0 ? 0 : -1;
}

void CSListClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<clisSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<clisDispose>);
  ModDefine(cls, "PmSt"_fc, Hnd<clisStart>);
  ModDefine(cls, "CSCr"_fc, Hnd<clisCreate>);
  ModDefine(cls, "CsIP"_fc, Hnd<clisItemToProv>);
  ModDefine(cls, "CsFP"_fc, Hnd<clisFindProv>);
  ModDefine(cls, "CsLP"_fc, Hnd<clisListToProvs>);
  ModDefine(cls, "CsPL"_fc, Hnd<clisProvsToList>);
  ModDefine(cls, "CSGH"_fc, Hnd<clisGetProvList>);
  ModDefine(cls, "CSSH"_fc, Hnd<clisSetProvList>);
  ModDefine(cls, "CsGL"_fc, Hnd<clisGetList>);
  ModDefine(cls, "CsSL"_fc, Hnd<clisSetList>);
  ModDefine(cls, "CSST"_fc, Hnd<clisGetSumText>);
  ModDefine(cls, "PGNm"_fc, Hnd<clisPGetName>);
  ModDefine(cls, "VGDs"_fc, Hnd<clisGetDest>);
  ModDefine(cls, "VSDs"_fc, Hnd<clisSetDest>);
}

void CSListBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CsL"_fc, 0, sizeof(CSListData), CSListClassBuild, &gCSListClass);
}

ModuleData* gCSListBoot = MakeBoot("@Csp"_fc, CSListBootProc);

}  // namespace
