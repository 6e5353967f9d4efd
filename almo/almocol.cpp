// '@PCL': collections, user-named groups of links, grouped by collection type.
#include <vector>

#include "almo/almo.h"
#include "almo/almopint.h"
#include "spine/kernel.h"

// Manages named collections, grouped by type, as records in a module of the store. A type record
// carries a text group, flags and a member list; a collection is a record of its own whose type
// sig is the key of that type record, which is how typeOf gets from one to the other.
// collCreateCollType must therefore have run for a key before collNewCollection can use it. New
// and changed names go through askName when the user is to choose them. The modeler provider may
// be absent, so calls to it are guarded.
ClassData* gCollectClass = nullptr;

namespace {

constexpr uint32_t kCollTypeType = "PCtn"_fc;
constexpr uint32_t kCollTypeTag = "PCt."_fc;
constexpr int kCollTypeSize = 24;
constexpr uint32_t kKeyMembers = "PCo#"_fc;
constexpr uint32_t kKeyName = "Name"_fc;

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

// The false argument makes this a pure lookup, where collCreateCollType passes true to have a
// missing record made. Callers take 0 to mean that the type is unknown.
int32_t typeOfKey(ModuleData* self, uint32_t key) {
  return typeRecord(storeOf(self), moduleOf(self), key, kCollTypeSize, false, 0);
}
// The type of a collection: the one registered under the collection's type sig.
int32_t typeOf(ModuleData* self, int32_t coll) {
  return typeOfKey(self, uint32_t(storeOf(self)->send("TSDT"_fc, coll)));
}
// The group is read at 8 and the flags at 12 in the type's 24 bytes, matching what
// collCreateCollType writes with writeHeaded.
uint32_t typeGroup(ModuleData* self, int32_t type) { return readWord(storeOf(self), type, kCollTypeSize, 8); }
uint32_t typeFlags(ModuleData* self, int32_t type) { return readWord(storeOf(self), type, kCollTypeSize, 12); }

// Copies the refnums out, so a caller can send messages that alter the list while it walks the
// result.
std::vector<int32_t> members(ModuleData* self, int32_t type) {
  std::vector<int32_t> v;
  ModuleData* st = storeOf(self);
  for (int32_t i = 0, n = int32_t(st->send("TSLC"_fc, type, kKeyMembers)); i < n; ++i)
    v.push_back(int32_t(st->send("TSLE"_fc, type, kKeyMembers, i)));
  return v;
}

// Puts a in the first message word and b in the second, the order the templates must expect; the
// other words are 0.
TString formatted(int group, uint32_t key, const TString& a, intptr_t b) {
  TString s;
  const intptr_t words[kMsgWords] = {ToWord(&a), b};
  s.SPrintf(LoadKString(group, key), words);
  return s;
}

intptr_t collSetup(ModuleData*, ModuleData* store) {
  return gCollectClass->pass("Setu"_fc, store, kCollectSig, 0);
}

// Answers with the module's refnum instead of the parent's result.
intptr_t collPrmStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  gCollectClass->pass("PmSt"_fc, store, provider);
  return moduleOf(self);
}

// Finds or makes the type, then writes group and flags in either case, so the latest call wins
// over values loaded with the store.
intptr_t collCreateCollType(ModuleData* self, uint32_t key, uint32_t group, uint32_t flags) {
  int32_t type = typeRecord(storeOf(self), moduleOf(self), key, kCollTypeSize, true, kCollTypeType);
  if (type <= 0) return type;
  writeHeaded(storeOf(self), type, kCollTypeSize, kCollTypeTag, group, &flags);
  if (ModuleData* pro = modelerProvider(self)) {
    // A type that came with the store may already have members. Those for which the provider
    // answers 0 to 'PmA?' are sent to it with 'PmSh'.
    for (int32_t c : members(self, type)) {
      if (pro->send("PmA?"_fc, c) == 0) pro->send("PmSh"_fc, 0, c);
    }
  }
  return type;
}

// This is the type sig, a key for typeOfKey, and not the refnum of the type record that typeOf
// returns.
intptr_t collGetCollType(ModuleData* self, int32_t dl) { return storeOf(self)->send("TSDT"_fc, dl); }

// Returns the first member with a matching name, or 0 for no match, an unknown key or a null name.
// A member whose name cannot be read is passed over.
intptr_t collFindCollection(ModuleData* self, uint32_t key, const TString* name) {
  int32_t type = typeOfKey(self, key);
  if (!type || !name) return 0;
  for (int32_t c : members(self, type)) {
    TString have;
    if (storeOf(self)->send("TSSg"_fc, c, kKeyName, &have) == 0 && have.Compare(*name, 1) == 0) return c;
  }
  return 0;
}

// Asks for a name until the user gives one no other collection of key has.
// kQueryAccepted with *name, or the query's other answer.
int askName(ModuleData* self, uint32_t key, int32_t self_coll, const TString& typeName, const TString& prompt,
            TString* name) {
  for (;;) {
    const intptr_t words[kMsgWords] = {ToWord(name), kCollNameMax, ToWord(&prompt)};
    int r = Queryf(kQueryTextEntry, words);
    if (r != kQueryAccepted) return r;
    int32_t found = int32_t(collFindCollection(self, key, name));
    // The collection being renamed may keep its own name. For a new collection self_coll is 0, so
    // a hit on any member counts as a duplicate.
    if (!found || found == self_coll) return r;
    TString dup = LoadKString(kCollTextGroup, "DCNE"_fc);
    const intptr_t alertWords[kMsgWords] = {ToWord(&typeName), ToWord(name)};
    Alertf(17, &dup, alertWords);
  }
}

TString cut(TString s) {
  if (s.Length() > size_t(kCollNameMax)) s = TString(s.GetBuffer(), kCollNameMax);
  return s;
}

// A non-empty given name is used as it stands, neither cut nor compared with others. Otherwise a
// free name is suggested and the user asked. The record is made after the name is settled, so a
// cancelled query leaves nothing behind in the store.
intptr_t collNewCollection(ModuleData* self, uint32_t key, const TString* given) {
  ModuleData* st = storeOf(self);
  int32_t type = typeOfKey(self, key);
  if (!type) return 0;
  TString name;
  if (given && given->Length() > 0) {
    name = *given;
  } else {
    // The lower 16 bits of the group number the text group: 0x00010203 loads from 0x0203.
    int group = int(typeGroup(self, type) & 0xFFFF);
    TString typeName = LoadKString(group, "CoTN"_fc);
    TString prompt = formatted(kCollTextGroup, "NCPt"_fc, typeName, 0);
    name = cut(formatted(kCollTextGroup, "DCNm"_fc, typeName, 0));
    // Cut names may all be alike: past one try per collection the user decides.
    int tries = int(st->send("TSLC"_fc, type, kKeyMembers));
    // With two members there are three candidates: the plain name, then numbers 1 and 2. If the
    // first two are taken, n = 2 sets the third and the loop ends untested, since two members
    // cannot hold three different names.
    for (int n = 1; n <= tries && collFindCollection(self, key, &name); ++n)
      name = cut(formatted(kCollTextGroup, "DCNN"_fc, typeName, n));
    if (askName(self, key, 0, typeName, prompt, &name) != kQueryAccepted) return 0;
  }
  int32_t coll = int32_t(st->send("TSDN"_fc, key, 0, moduleOf(self)));
  if (coll <= 0) return 0;
  // Sharing, listing and naming follow in turn; until the collection is on the type's member list,
  // collFindCollection cannot see it.
  st->send("TSSS"_fc, coll);
  st->send("TSLA"_fc, type, kKeyMembers, coll);
  st->send("TSSs"_fc, coll, kKeyName, &name);
  return coll;
}

// Works like collNewCollection for the name, with the present name as the starting text. A query
// that is not accepted returns its answer and changes nothing.
intptr_t collRename(ModuleData* self, int32_t coll, const TString* given) {
  ModuleData* st = storeOf(self);
  ModuleData* pro = modelerProvider(self);
  int32_t type = typeOf(self, coll);
  if (!type) return kProNotFound;
  uint32_t key = uint32_t(st->send("TSDT"_fc, coll));
  TString name;
  if (given && given->Length() > 0) {
    name = *given;
  } else {
    if (pro) pro->send("PGNm"_fc, coll, &name, 0);
    TString typeName = LoadKString(int(typeGroup(self, type) & 0xFFFF), "CoTN"_fc);
    TString prompt = formatted(kCollTextGroup, "RCPt"_fc, typeName, 0);
    if (int r = askName(self, key, coll, typeName, prompt, &name); r != kQueryAccepted) return r;
    // askName lets through a free name or the collection's own. Finding coll itself means the name
    // did not change, so neither the store nor the provider is bothered.
    if (collFindCollection(self, key, &name) == coll) return 0;
  }
  st->send("TSSs"_fc, coll, kKeyName, &name);
  if (pro) pro->send("PmMd"_fc, coll);
  return 0;
}

// Bit 0x4 is added to 0xA, giving 0xE, under exactly the conditions in which collForget would go
// ahead. The two tests have to change together.
intptr_t collGetAbles(ModuleData* self, int32_t coll, intptr_t* out) {
  ModuleData* pro = modelerProvider(self);
  intptr_t ables = 0xA;
  if ((typeFlags(self, typeOf(self, coll)) & kProLinkMembers) || !pro || pro->send("PoGI"_fc, coll, 0) == 0)
    ables |= 0x4;
  if (out) *out = ables;
  return 0;
}

// Unless the type has kProLinkMembers, a collection for which the provider answers 'PoGI' with
// non-zero is refused. The provider gets 'PmHd' before the record is deleted, while the refnum
// still names something.
intptr_t collForget(ModuleData* self, int32_t coll) {
  ModuleData* pro = modelerProvider(self);
  bool linkMembers = typeFlags(self, typeOf(self, coll)) & kProLinkMembers;
  if (!linkMembers && pro && pro->send("PoGI"_fc, coll, 0) != 0) return kProStillShown;
  if (pro) pro->send("PmHd"_fc, coll);
  storeOf(self)->send("TSDR"_fc, coll);
  return 0;
}

intptr_t collGetAttrib(ModuleData* self, int32_t coll) {
  int32_t type = typeOf(self, coll);
  return type ? intptr_t(typeFlags(self, type)) : 0;
}

// The output is cleared first, so a collection without a type gives an empty name. loadKindText
// gets the whole group value here, not just its lower half.
void collGetName(ModuleData* self, int32_t coll, TString* out, int32_t kind) {
  out->Clear();
  int32_t type = typeOf(self, coll);
  if (!type) return;
  TString tmpl, name;
  loadKindText(int32_t(typeGroup(self, type)), "CoN0"_fc, kind, &tmpl);
  storeOf(self)->send("TSSg"_fc, coll, kKeyName, &name);
  const intptr_t words[kMsgWords] = {ToWord(&name)};
  out->SPrintf(tmpl, words);
}

void collGetSortName(ModuleData* self, int32_t coll, TString* out) { collGetName(self, coll, out, 0); }

void CollectClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<collSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<collPrmStart>);
  ModDefine(cls, "PcCT"_fc, Hnd<collCreateCollType>);
  ModDefine(cls, "PcGT"_fc, Hnd<collGetCollType>);
  ModDefine(cls, "PcNC"_fc, Hnd<collNewCollection>);
  ModDefine(cls, "PcFC"_fc, Hnd<collFindCollection>);
  ModDefine(cls, "PAbl"_fc, Hnd<collGetAbles>);
  ModDefine(cls, "PRen"_fc, Hnd<collRename>);
  ModDefine(cls, "PFog"_fc, Hnd<collForget>);
  ModDefine(cls, "PGAb"_fc, Hnd<collGetAttrib>);
  ModDefine(cls, "PGNm"_fc, Hnd<collGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<collGetSortName>);
}

void CollectBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size is 0 because the class keeps no data of its own; store and module come from
  // DbDataOf.
  ModBootClass(boot, parent, "@PCL"_fc, 0, 0, CollectClassBuild, &gCollectClass);
}

ModuleData* gCollectBoot = MakeBoot("@DMD"_fc, CollectBootProc);

}  // namespace
