// The condition kinds' bases '@Cnd', '@Cin', '@CiA', '@CiD', '@CiP' and '@CiS'.
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "almo/almo.h"
#include "spine/kernel.h"
#include "tree/condint.h"
#include "tree/selector.h"
#include "tree/treeclass.h"

// Defines the condition kinds a selector tests tree nodes with, as classes of a message-based
// object system. The code goes from one stored block to one answer: the "ciSD" and "ciGD" handlers
// turn a C++ record into little-endian bytes in the store and back, "ciTs" tests a folder or file
// against those bytes, and "ciPM" fills a text template from them. '@Cnd' holds what the kinds
// share, '@Cin' adds the stored data, and the others replace single handlers. The test handlers
// read raw bytes without a length, so a block must first pass CondDataFits. Set-up runs through
// the parent classes before any other message, and the boots at the end build the classes.
ClassData* gCondClass = nullptr;
// These are filled by the boots at the end. The handlers pass a message on from the class named
// here, and find their own slice of a module's data by it, so the pointer must match the class the
// handler was written for.
ClassData* gCondDataClass = nullptr;
ClassData* gCondAttrClass = nullptr;
ClassData* gCondDateClass = nullptr;
ClassData* gCondPathClass = nullptr;
ClassData* gCondFolderClass = nullptr;
ClassData* gCondNameClass = nullptr;
ClassData* gCondSizeClass = nullptr;
ClassData* gCondAttrListClass = nullptr;
ClassData* gCondTreeNameClass = nullptr;
ClassData* gCondSavedClass = nullptr;
ClassData* gCondSelectorClass = nullptr;
ClassData* gCondFileSysClass = nullptr;

// Reads in two steps, the size and then that many bytes. On failure out is left empty, so a caller
// that ignores the result sees the same as for a record of no bytes; only the result tells the two
// apart.
bool CondStoredData(ModuleData* store, int32_t ref, std::vector<uint8_t>* out) {
  out->clear();
  const intptr_t n = store->send("TSBz"_fc, ref, kCondDataKey);
  if (n < 0) return false;
  out->resize(size_t(n));
  if (store->send("TSBR"_fc, ref, kCondDataKey, out->data(), int(n)) != 0) {
    out->clear();
    return false;
  }
  return true;
}

CondData* CondDataOf(ModuleData* cond) { return SliceOf<CondData>(cond, gCondClass); }

// Must come after the base's "Setu": cndSetup puts the text group back to 0, so a group set
// earlier would be lost and the name and description lookups would go to group 0.
void CondSetTexts(ModuleData* cond, int32_t group) { CondDataOf(cond)->textGroup = group; }

namespace {
// A special-folder kind's platform.
struct CondFolderData {
  uint32_t platform;
};

// The store comes from the database module's data. The data handlers use it without a null check,
// so the module must be set up with a store first; cndReady answers whether that is so.
ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

// Drops the result of CondStoredData: a record that cannot be read comes back as no bytes, which
// the size checks of the callers then turn down.
std::vector<uint8_t> StoredData(ModuleData* self, int32_t ref) {
  std::vector<uint8_t> b;
  CondStoredData(storeOf(self), ref, &b);
  return b;
}
// The size goes out as an int, so callers keep blocks below 2^31 bytes; csvSetData checks this for
// its list of free length.
int StoreData(ModuleData* self, int32_t ref, const std::vector<uint8_t>& b) {
  return int(storeOf(self)->send("TSBW"_fc, ref, kCondDataKey, b.data(), int(b.size())));
}

// '@Cnd'.
intptr_t cndSetup(ModuleData* self, ModuleData* owner, uint32_t type, intptr_t, uint32_t platform) {
  CondData* d = CondDataOf(self);
  // A module may be set up again, so the dictionary it owns goes first. This needs kinds to be
  // null or owned on entry, never left unset.
  delete d->kinds;
  *d = CondData{0, platform, nullptr};
  // Only owner and type go on to the parent. The platform stays in this class's slice, and the
  // text group is left 0 for the subclass to set afterwards.
  return gCondClass->pass("Setu"_fc, owner, type, 0);
}
intptr_t cndDispose(ModuleData* self) {
  CondData* d = CondDataOf(self);
  // Clearing the slice after the delete leaves kinds null, so a later "Setu" or a second "Dspo"
  // does not free the dictionary twice.
  delete d->kinds;
  *d = CondData{};
  return gCondClass->pass("Dspo"_fc);
}

// Reads the record shared by all kinds: five u32 words in the order kind, word, popup, disabled,
// flags, as cndSetCommon writes them. out is written only on success, so a caller's defaults
// survive a failure.
int cndGetCommon(ModuleData* self, int32_t ref, CndCommon* out) {
  uint8_t b[kCndCommonSize] = {};
  if (!out) return kErrBadArgument;
  ModuleData* st = storeOf(self);
  // The size must agree exactly. A missing, short or long record is answered with kAlmoNoKey
  // before any byte is read into the fixed buffer.
  if (st->send("TSBz"_fc, ref, kCondCommonKey) != intptr_t(kCndCommonSize)) return kAlmoNoKey;
  if (int e = int(st->send("TSBR"_fc, ref, kCondCommonKey, b, int(kCndCommonSize)))) return e;
  *out = CndCommon{GetLE32(b), GetLE32(b + 4), GetLE32(b + 8), GetLE32(b + 12), GetLE32(b + 16)};
  return 0;
}

int cndSetCommon(ModuleData* self, int32_t ref, const CndCommon* in) {
  if (!in) return kErrBadArgument;
  uint8_t b[kCndCommonSize];
  // This order is the stored format: word i lies at byte 4 * i, so popup is at 8 and flags at 16.
  // Changing it here without cndGetCommon would make stored conditions read wrongly.
  const uint32_t w[5] = {in->kind, in->word, in->popup, in->disabled, in->flags};
  for (int i = 0; i < 5; ++i) PutLE32(b + 4 * i, w[i]);
  return int(storeOf(self)->send("TSBW"_fc, ref, kCondCommonKey, b, int(kCndCommonSize)));
}

// The first word names the kind as its caller knows it (a type reference, a picker
// row): the kind is this controller's either way.
int32_t cndCreate(ModuleData* self, intptr_t, intptr_t) {
  // A new condition is a child of the module's own root record, so the kind must be installed:
  // with no store or no root there is nothing to hang it on.
  DbData* d = DbDataOf(self);
  if (!d->store || d->rootRef <= 0) return kAlmoNotInstalled;
  const int32_t ref = int32_t(d->store->send("TSDN"_fc, d->moduleSig, 0, d->rootRef));
  // References of conditions are positive. A negative answer is the store's code and goes back as
  // it is, while 0 carries no reason and becomes kAlmoNoMemory.
  if (ref <= 0) return ref < 0 ? ref : kAlmoNoMemory;
  CndCommon c;
  // Only the kind is set here; the other words keep CndCommon's own defaults. The data record is
  // not written, so until "ciSD" is sent the data handlers find none.
  c.kind = d->moduleSig;
  if (int e = cndSetCommon(self, ref, &c)) return e;
  return ref;
}

// 'ciTN' (ref, out, 0): the kind's name.
int cndTypeName(ModuleData* self, int32_t, TString* out, intptr_t) {
  // Gives 1 when the text was found and 0 otherwise, with out cleared first so that no old text
  // stays in it.
  if (!out) return 0;
  out->Clear();
  return FindKString(CondDataOf(self)->textGroup, "Name"_fc, out) ? 1 : 0;
}
// The description of condition ref: the template (text group, key) filled with its
// pop-up choice, its flag word and the kind's words. 1, or 0 with out empty.
int Describe(ModuleData* self, int32_t ref, TString* out, uint32_t key, std::initializer_list<intptr_t> kind) {
  if (!out) return 0;
  out->Clear();
  CndCommon c;
  TString tmpl;
  // The common record is asked for by message, not by calling cndGetCommon, so a subclass that
  // answers "ciGC" itself is described by its own words.
  if (self->send("ciGC"_fc, ref, &c) != 0 ||
      !FindKString(CondDataOf(self)->textGroup, key, &tmpl))
    return 0;
  // Slots 0 and 1 are the same for every kind, and the kind's words start at slot 2. With ten
  // slots a kind may pass at most eight; the date kind passes six, which take slots 2 to 7.
  // Templates count on these positions, so a kind's words must keep their order.
  intptr_t words[10] = {intptr_t(c.popup), intptr_t(c.flags)};
  size_t i = 2;
  for (intptr_t w : kind) words[i++] = w;
  out->ParseTemplate(tmpl, words);
  return 1;
}
// 'ciPM' (ref, out, controller, template key).
int cndDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  return Describe(self, ref, out, key, {});
}
// 'ciOp' (1): 0 when the kind's module is installed in its store.
int cndReady(ModuleData* self, intptr_t) {
  // The same condition cndCreate requires, so 0 here means that a create will at least reach the
  // store.
  const DbData* d = DbDataOf(self);
  return d->store && d->rootRef > 0 ? 0 : kAlmoNotInstalled;
}

// The base has no data of its own. A subclass that keeps '@Cin''s data handlers must answer "ciDS"
// with its real size, since cinGetData takes a size of 0 as no data.
int cndDataSize(ModuleData*) { return 0; }
// The default cost of a test. Kinds that ask the tree answer more: 2 for '@CTN', 10 for '@CiS' and
// 20 for '@CiP'.
int cndCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 1; }
// A kind without a test of its own holds for no node.
int cndTest(ModuleData*, const uint8_t*, TreeNodeInfo*, TreeNodeInfo*, ModuleData*) { return 0; }
// 'ciBF' (block, size): a platform kind's own layout, unless it says otherwise, takes any block.
int cndBlockFits(ModuleData*, const uint8_t*, size_t) { return 1; }

// '@Cin': the data record is ciDS bytes, stored as they are.
intptr_t cinSetup(ModuleData* self, ModuleData* owner, uint32_t type, intptr_t, int32_t group) {
  // The last 0 is the platform that cndSetup expects. It has to run before CondSetTexts, because
  // it resets the whole slice.
  const intptr_t r = gCondDataClass->pass("Setu"_fc, owner, type, 0, 0);
  CondSetTexts(self, group);
  return r;
}
int cinGetData(ModuleData* self, int32_t ref, uint8_t* out) {
  // The size is asked of the object, so one pair of handlers serves subclasses with records of
  // different sizes.
  const size_t n = size_t(self->send("ciDS"_fc));
  const std::vector<uint8_t> b = StoredData(self, ref);
  // Zeroed before the size check, so the caller has defined bytes even when the answer is 0. A
  // null out is allowed and just asks whether a fitting record exists.
  if (out && n) std::memset(out, 0, n);
  if (b.size() != n || n == 0) return 0;
  if (out) std::memcpy(out, b.data(), n);
  return 1;
}
int cinSetData(ModuleData* self, int32_t ref, const uint8_t* in) {
  // in must point to at least "ciDS" bytes: that many are copied, whatever the caller's structure
  // holds.
  const size_t n = size_t(self->send("ciDS"_fc));
  if (!in) return kErrBadArgument;
  return StoreData(self, ref, std::vector<uint8_t>(in, in + n));
}

// The node a test is about: the file when given, else the folder.
const TreeNodeInfo* Subject(const TreeNodeInfo* folder, const TreeNodeInfo* file) { return file ? file : folder; }

// '@CiA' and '@CiS': one word of data.
int oneGetWord(ModuleData* self, int32_t ref, uint32_t* out) {
  // A record of any length but 4 counts as absent: the word is 0 and the answer is 0. ciaDescribe
  // and cisDescribe rely on that 0 and do not look at the answer.
  const std::vector<uint8_t> b = StoredData(self, ref);
  if (out) *out = b.size() == 4 ? GetLE32(b.data()) : 0;
  return b.size() == 4 ? 1 : 0;
}
int oneSetWord(ModuleData* self, int32_t ref, const uint32_t* in) {
  if (!in) return kErrBadArgument;
  std::vector<uint8_t> b(4);
  PutLE32(b.data(), *in);
  return StoreData(self, ref, b);
}
int oneSize(ModuleData*) { return 4; }

int ciaDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  uint32_t mask = 0;
  oneGetWord(self, ref, &mask);
  return Describe(self, ref, out, key, {intptr_t(mask)});
}
int ciaTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  const TreeNodeInfo* n = Subject(folder, file);
  // One common bit is enough. With a mask of 0x3, a node whose word has 0x2 matches; a mask of 0
  // matches no node.
  return data && n && (n->words[1] & GetLE32(data)) != 0 ? 1 : 0;
}

intptr_t cisSetup(ModuleData* self, ModuleData* owner, uint32_t type, intptr_t, uint32_t platform, int32_t group) {
  // The platform goes into this class's own slice, because cinSetup passes a platform of 0 down to
  // '@Cnd'. The call then goes on from '@CiS' to '@Cin' with the text group.
  SliceOf<CondFolderData>(self, gCondFolderClass)->platform = platform;
  return gCondFolderClass->pass("Setu"_fc, owner, type, 0, group);
}
int cisCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 10; }
int cisDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  uint32_t kind = 0;
  oneGetWord(self, ref, &kind);
  return Describe(self, ref, out, key, {intptr_t(kind)});
}
// Asks the tree whether the folder (the file's own, for a file) is of the kind.
int cisTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  if (!data || !tree) return 0;
  // Folder references are negative and files' positive. A file gives its parent from words[3], a
  // folder itself from words[8]; with neither, f stays 0 and the f < 0 check answers no before the
  // tree is asked.
  const int32_t f = file ? int32_t(file->words[3]) : folder ? int32_t(folder->words[8]) : 0;
  return f < 0 && tree->send("TTFd"_fc, f, GetLE32(data)) != 0 ? 1 : 0;
}

// '@CiD': u32 comparison, u32 word, u64 date.
constexpr size_t kDateSize = 16;
int cidSize(ModuleData*) { return int(kDateSize); }
// Only a block of exactly 16 bytes is taken. Otherwise out is CndDate{}, so cidDescribe can use it
// without looking at the answer.
int cidGetData(ModuleData* self, int32_t ref, CndDate* out) {
  const std::vector<uint8_t> b = StoredData(self, ref);
  if (!out) return 0;
  *out = CndDate{};
  if (b.size() != kDateSize) return 0;
  *out = CndDate{GetLE32(b.data()), GetLE32(b.data() + 4), TTreeDate{GetLE64(b.data() + 8)}};
  return 1;
}
int cidSetData(ModuleData* self, int32_t ref, const CndDate* in) {
  if (!in) return kErrBadArgument;
  std::vector<uint8_t> b(kDateSize);
  PutLE32(b.data(), in->compare);
  PutLE32(b.data() + 4, in->word);
  PutLE64(b.data() + 8, in->date.value);
  return StoreData(self, ref, b);
}
int cidDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  CndDate d;
  cidGetData(self, ref, &d);
  const TCalendar c = TCalendar::FromDate(d.date.ToTDate());
  // Six words, so the comparison is slot 2 of the template and the year to the minute are slots 3
  // to 7.
  return Describe(self, ref, out, key, {intptr_t(d.compare), c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute()});
}
// Kept apart from the test as message "cTDt", so a date kind can supply another date and keep
// cidTest's comparison. Here it is the node's own date.
int cidTestDate(ModuleData*, const uint8_t*, TreeNodeInfo* folder, TreeNodeInfo* file, TDate* out, ModuleData*) {
  const TreeNodeInfo* n = Subject(folder, file);
  if (!n || !out) return kErrBadArgument;
  *out = n->date.ToTDate();
  return 0;
}
int cidTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  if (!data) return 0;
  TDate d;
  if (self->send("cTDt"_fc, data, folder, file, &d, tree) != 0) return 0;
  // Both sides are compared as unsigned 64-bit values. The limit is read straight from byte 8 of
  // the block, where cidSetData put it.
  const uint64_t at = d.ToFileTime(), limit = GetLE64(data + 8);
  switch (GetLE32(data)) {
    // The two comparisons split all dates between them: a date equal to the limit is not before
    // it, so it falls to kCndNotBefore. An unknown comparison holds for nothing.
    case kCndBefore:
      return at < limit;
    case kCndNotBefore:
      return at >= limit;
    default:
      return 0;
  }
}

// '@CiP': u32 match kind, u32 word, u32 length n, n UTF-16 units padded to 4 bytes,
// then the match data (u32 0: nothing compiled).
size_t NameBytes(uint32_t n) { return 12 + ((2 * size_t(n) + 3) & ~size_t(3)); }
// The pattern of a stored block, or false when the block is too short for it.
bool ParseName(const std::vector<uint8_t>& b, CndName* out) {
  if (b.size() < 12) return false;
  const uint32_t n = GetLE32(b.data() + 8);
  // n comes from the block, so it is bounded by the bytes present before a string of that length
  // is made. The second check wants the exact total, padding and match data included, so trailing
  // bytes are refused too.
  if (n > (b.size() - 12) / 2 || NameBytes(n) + 4 != b.size()) return false;
  std::u16string s(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = char16_t(GetLE16(b.data() + 12 + 2 * i));
  *out = CndName{GetLE32(b.data()), GetLE32(b.data() + 4), TString(std::move(s))};
  return true;
}
int cipGetData(ModuleData* self, int32_t ref, CndName* out) {
  if (!out) return 0;
  *out = CndName{};
  return ParseName(StoredData(self, ref), out) ? 1 : 0;
}
int cipSetData(ModuleData* self, int32_t ref, const CndName* in) {
  // The limit of 0xFFFF units holds for writing; ParseName goes by the block's size alone.
  if (!in || in->text.Length() > 0xFFFF) return kErrBadArgument;
  const uint32_t n = uint32_t(in->text.Length());
  // Zero-filled, which supplies both the padding after an odd number of units and the final u32 0
  // of the match data.
  std::vector<uint8_t> b(NameBytes(n) + 4, 0);
  PutLE32(b.data(), in->match);
  PutLE32(b.data() + 4, in->word);
  PutLE32(b.data() + 8, n);
  for (uint32_t i = 0; i < n; ++i) PutLE16(b.data() + 12 + 2 * i, in->text.Str()[i]);
  return StoreData(self, ref, b);
}
// The size of the C++ object, not of the stored block, whose length follows the text. CondDataFits
// therefore parses blocks of these kinds and does not compare sizes.
int cipSize(ModuleData*) { return int(sizeof(CndName)); }
int cipDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  CndName n;
  cipGetData(self, ref, &n);
  // The text goes in as a pointer to the local n, which lives until Describe has filled the
  // template.
  return Describe(self, ref, out, key, {intptr_t(n.match), ToWord(&n.text)});
}
int cipCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 20; }

// Whether text[ti..] matches pattern[pi..] with '*' any run and '?' any one unit.
bool Wild(const std::u16string& p, const std::u16string& t) {
  size_t pi = 0, ti = 0, star = std::u16string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == u'*') {
      // Remembers the latest star and where its run begins, first trying an empty run. Only the
      // latest one is needed: a longer run for an earlier star could not make a match that this
      // one misses.
      star = pi++;
      mark = ti;
    } else if (star != std::u16string::npos) {
      // On a mismatch the star's run grows by one unit and the rest of the pattern starts over.
      // For pattern "a*bc" and text "abbc", the run is empty at first, "b" matches and "c" fails
      // on the second "b"; then mark goes from 1 to 2 and "bc" matches the end.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  // The text is used up here, so the match holds only if nothing but stars was left of the
  // pattern.
  return pi == p.size();
}

// Matches the text against the block's pattern; units compare exactly.
int cipMatch(ModuleData*, const uint8_t*, const uint8_t* data, const TString* text) {
  // data comes without a length: the block's own n decides how many bytes are copied, so the block
  // must have been checked beforehand. The first block pointer, the match data, is not used here.
  if (!data || !text) return 0;
  CndName c;
  const uint32_t n = GetLE32(data + 8);
  if (!ParseName(std::vector<uint8_t>(data, data + NameBytes(n) + 4), &c)) return 0;
  const std::u16string& p = c.text.Str();
  const std::u16string& t = text->Str();
  switch (c.match) {
    case kCndIs:
      return t == p;
    // An empty pattern is contained in every text, and likewise begins and ends it; with kCndIs it
    // matches only an empty text.
    case kCndContains:
      return t.find(p) != std::u16string::npos;
    case kCndBegins:
      // compare cuts its range at the end of the text, so a text shorter than the pattern compares
      // unequal and needs no length check. The test for kCndEnds does need one, as its start would
      // go below zero.
      return t.compare(0, p.size(), p) == 0;
    case kCndEnds:
      return t.size() >= p.size() && t.compare(t.size() - p.size(), p.size(), p) == 0;
    case kCndWildcard:
      return Wild(p, t);
    default:
      return 0;
  }
}

int cipTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  const TreeNodeInfo* n = Subject(folder, file);
  if (!data || !n || !tree) return 0;
  TString path;
  // A negative answer means the tree gave no path, and the condition then fails without being
  // matched.
  if (tree->send("Tmph"_fc, int32_t(n->words[8]), &path, 2) < 0) return 0;
  const uint32_t len = GetLE32(data + 8);
  // Sent as a message so that a subclass can match in its own way. It gets the match data behind
  // the pattern first, then the whole block.
  return self->send("cnmT"_fc, data + NameBytes(len), data, &path) ? 1 : 0;
}

// '@CNm': the node's own name.
intptr_t cnmSetup(ModuleData*, ModuleData* owner) {
  // The kind and its text group are fixed here, so the caller gives only the owner. The call goes
  // on from '@CNm' to cinSetup, which sets the group.
  return gCondNameClass->pass("Setu"_fc, owner, kNameKind, 0, kNameTexts);
}
int cnmTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  const TreeNodeInfo* n = Subject(folder, file);
  if (!data || !n) return 0;
  return self->send("cnmT"_fc, data + NameBytes(GetLE32(data + 8)), data, &n->name) ? 1 : 0;
}

// '@CSz', kind 'CSze': a file's size against a CndSize, stored as u64 size, u32
// which, u32 comparison, u32 unit.
constexpr size_t kSizeBytes = 20;
intptr_t cszSetup(ModuleData*, ModuleData* owner) {
  return gCondSizeClass->pass("Setu"_fc, owner, kSizeKind, 0, kSizeTexts);
}
int cszSize(ModuleData*) { return int(kSizeBytes); }
// A record of another length leaves out as CndSize{}, which cszDescribe then shows without
// checking the answer.
int cszGetData(ModuleData* self, int32_t ref, CndSize* out) {
  const std::vector<uint8_t> b = StoredData(self, ref);
  if (!out) return 0;
  *out = CndSize{};
  if (b.size() != kSizeBytes) return 0;
  *out = CndSize{GetLE64(b.data()), GetLE32(b.data() + 8), GetLE32(b.data() + 12), GetLE32(b.data() + 16)};
  return 1;
}
int cszSetData(ModuleData* self, int32_t ref, const CndSize* in) {
  if (!in) return kErrBadArgument;
  std::vector<uint8_t> b(kSizeBytes);
  PutLE64(b.data(), in->size);
  PutLE32(b.data() + 8, in->which);
  PutLE32(b.data() + 12, in->compare);
  PutLE32(b.data() + 16, in->unit);
  return StoreData(self, ref, b);
}
int cszDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  CndSize z;
  cszGetData(self, ref, &z);
  return Describe(self, ref, out, key, {intptr_t(z.which), intptr_t(z.compare), intptr_t(z.size), intptr_t(z.unit)});
}
// Files only: a folder has no size of its own.
int cszTest(ModuleData*, const uint8_t* data, TreeNodeInfo*, TreeNodeInfo* file, ModuleData*) {
  if (!data || !file) return 0;
  const uint32_t which = GetLE32(data + 8), compare = GetLE32(data + 12), unit = GetLE32(data + 16);
  // The unit is checked before it becomes a shift of 10 * unit bits. A size of 5 with unit 2 gives
  // 5 << 20, or 5,242,880 bytes. The 128-bit limit keeps a large stored size from wrapping round
  // to a small one.
  if (unit > kCndGigabytes || which > kCndSpace) return 0;
  // A file without file details counts as size 0. For kCndSpace the size comes from two words
  // instead, the low half in words[11] and the high half in words[12].
  uint64_t size = file->file ? file->file->size : 0;
  if (which == kCndSpace) size = uint64_t(file->words[11]) | uint64_t(file->words[12]) << 32;
  // The limit in bytes, 64 + 30 bits wide.
  const unsigned __int128 limit = static_cast<unsigned __int128>(GetLE64(data)) << (10 * unit);
  switch (compare) {
    case kCndLarger:
      return size > limit;
    case kCndSmaller:
      return size < limit;
    case kCndExactly:
      return size == limit;
    default:
      return 0;
  }
}

// '@CAt', kind 'CAtt': the entry of the neutral attribute list, tested as its bit.
constexpr uint32_t kAttrBits[] = {0x1, 0x2, 0x20};  // read-only, hidden, archive
intptr_t catSetup(ModuleData*, ModuleData* owner) {
  return gCondAttrListClass->pass("Setu"_fc, owner, kAttrKind, 0, kAttrTexts);
}
int catTest(ModuleData*, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData*) {
  const TreeNodeInfo* n = Subject(folder, file);
  if (!data || !n) return 0;
  const uint32_t entry = GetLE32(data);
  // The stored word is an index, not a mask as in '@CiA': entry 2 tests bit 0x20. An index past
  // the table holds for nothing.
  return entry < std::size(kAttrBits) && (n->words[1] & kAttrBits[entry]) != 0 ? 1 : 0;
}

// '@CTN': a name of the tree the file is in, against a CndName: the kinds 'CLNm' (the
// user who made it, 'Tgun'), 'CRmt' (the client it came from, 'Tgre') and 'CVlN' (its
// volume's name).
struct CondTreeNameData {
  // Set by each kind's set-up and read by ctnTest, where it is either the special case
  // kTreeVolumeName or itself the message to send.
  uint32_t what;  // 'Tgun', 'Tgre' or 'VNam'
};
// The kind, the name to ask for and the text group are template values, so three classes share one
// set-up and differ only in their boot lines.
template <uint32_t Kind, uint32_t What, int32_t Texts>
intptr_t ctnSetup(ModuleData* self, ModuleData* owner) {
  SliceOf<CondTreeNameData>(self, gCondTreeNameClass)->what = What;
  return gCondTreeNameClass->pass("Setu"_fc, owner, Kind, 0, Texts);
}
int ctnTest(ModuleData* self, const uint8_t* data, TreeNodeInfo*, TreeNodeInfo*, ModuleData* tree) {
  // Neither folder nor file is looked at: the answer is the same for all nodes of one tree.
  if (!data || !tree) return 0;
  const uint32_t what = SliceOf<CondTreeNameData>(self, gCondTreeNameClass)->what;
  TString text;
  if (what == kTreeVolumeName) {
    TreeTopInfo top;
    // The message takes the address of a pointer, so p must be a variable of its own; it points at
    // the local structure to be filled.
    TreeTopInfo* p = &top;
    if (tree->send("Tpft"_fc, &p) != 0) return 0;
    text = top.volumeName;
  } else if (tree->send(what, &text) < 0) {
    return 0;
  }
  return self->send("cnmT"_fc, data + NameBytes(GetLE32(data + 8)), data, &text) ? 1 : 0;
}
int ctnCost(ModuleData*, int32_t, intptr_t, const CndCommon*) { return 2; }

// '@CDt', kind 'CDte': the node's backup date, the base's test.
intptr_t cdtSetup(ModuleData*, ModuleData* owner) {
  // Goes on from '@CiD', which has no "Setu" of its own, and so reaches cinSetup.
  return gCondDateClass->pass("Setu"_fc, owner, kDateKind, 0, kDateTexts);
}

// The node a test is about, as a reference.
int32_t SubjectRef(const TreeNodeInfo* folder, const TreeNodeInfo* file) {
  const TreeNodeInfo* n = Subject(folder, file);
  // 0 stands for no node, as references are negative for folders and positive for files.
  return n ? int32_t(n->words[8]) : 0;
}
// 'ciTs' of the kinds answered by 'ciTk'.
int takenTest(ModuleData* self, const uint8_t* data, TreeNodeInfo* folder, TreeNodeInfo* file, ModuleData* tree) {
  std::unordered_set<int32_t> taken;
  if (!data || !tree) return 0;
  // The answer has three forms: 1 takes every node and leaves the set aside, 0 takes the nodes in
  // the set, and another value is an error and takes none. The set is built anew for each node
  // tested, which is why CondTakesOnce marks these kinds.
  const intptr_t e = self->send("ciTk"_fc, data, tree, &taken, 0);
  return e == 1 || (e == 0 && taken.count(SubjectRef(folder, file))) ? 1 : 0;
}

// '@CSv', kind 'CSvS': u32 files, u32 folders, u32 n, n bytes of a flagged-node block.
constexpr size_t kSavedHead = 12;
intptr_t csvSetup(ModuleData*, ModuleData* owner) {
  return gCondSavedClass->pass("Setu"_fc, owner, kSavedKind, 0, kSavedTexts);
}
int csvSize(ModuleData*) { return int(sizeof(CndSavedSel)); }
bool SavedFits(const std::vector<uint8_t>& b) {
  // The order matters: the length word is read only once the 12-byte head is known to be there,
  // and the list is parsed only when n equals the bytes that follow. Without a tree the parser
  // only checks the block's form.
  return b.size() >= kSavedHead && GetLE32(b.data() + 8) == b.size() - kSavedHead &&
         TreeNodesFromBlock(nullptr, b.data() + kSavedHead, b.size() - kSavedHead, nullptr, nullptr) == 0;
}
int csvGetData(ModuleData* self, int32_t ref, CndSavedSel* out) {
  const std::vector<uint8_t> b = StoredData(self, ref);
  if (!out) return 0;
  // The counts and the list are emptied before the check, so csvDescribe shows zeros for a block
  // that does not fit.
  out->files = out->folders = 0;
  out->list.SetSize(0);
  if (!SavedFits(b) || !out->list.SetSize(b.size() - kSavedHead)) return 0;
  out->files = GetLE32(b.data());
  out->folders = GetLE32(b.data() + 4);
  std::memcpy(out->list.MemPtr(), b.data() + kSavedHead, b.size() - kSavedHead);
  return 1;
}
int csvSetData(ModuleData* self, int32_t ref, const CndSavedSel* in) {
  // Keeps head and list together within 0x7FFFFFFF bytes, the most StoreData can pass as an int.
  if (!in || in->list.GetSize() > 0x7FFFFFFF - kSavedHead) return kErrBadArgument;
  const size_t n = in->list.GetSize();
  std::vector<uint8_t> b(kSavedHead + n);
  PutLE32(b.data(), in->files);
  PutLE32(b.data() + 4, in->folders);
  PutLE32(b.data() + 8, uint32_t(n));
  // An empty list skips the copy, as its memory pointer need not be usable then.
  if (n) std::memcpy(b.data() + kSavedHead, in->list.MemPtr(), n);
  return StoreData(self, ref, b);
}
int csvDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  CndSavedSel v;
  csvGetData(self, ref, &v);
  return Describe(self, ref, out, key, {intptr_t(v.files), intptr_t(v.folders)});
}
// The listed nodes that are in the tree, and with the block's mode bit 0 all below a
// listed folder.
int csvTaken(ModuleData*, const uint8_t* data, ModuleData* tree, std::unordered_set<int32_t>* out, int) {
  if (!data || !tree || !out) return kErrBadArgument;
  const uint32_t n = GetLE32(data + 8);
  const TreeNodes* t = TreeNodeSpace(tree);
  std::vector<int32_t> found;
  uint32_t mode = 0;
  // A damaged block takes nothing and is not reported as an error, so the condition simply fails
  // for every node.
  if (TreeNodesFromBlock(t, data + kSavedHead, n, &found, &mode) == kTreeDamaged) return 0;
  for (int32_t r : found) {
    // Only folders, with negative references, are walked. A node that is listed and also lies
    // below a listed folder goes into the set once.
    if (r < 0 && (mode & 1))
      t->Walk(r, [&](int32_t x) { out->insert(x); });
    else
      out->insert(r);
  }
  return 0;
}

// '@CSl', kind 'CSlc': another selector's choice. One that is gone holds for nothing.
intptr_t cslSetup(ModuleData*, ModuleData* owner) {
  return gCondSelectorClass->pass("Setu"_fc, owner, kSelectorKind, 0, kSelectorTexts);
}
// Bounds how deep selectors may refer to one another. Each level adds one to the depth, so a loop
// of selectors ends at depth 16 with an error instead of going on without end.
constexpr int kMaxNesting = 16;
int cslTaken(ModuleData* self, const uint8_t* data, ModuleData* tree, std::unordered_set<int32_t>* out, int depth) {
  if (!data || !tree || !out) return kErrBadArgument;
  ModuleData* st = storeOf(self);
  const int32_t sel = int32_t(GetLE32(data));
  if (depth >= kMaxNesting) return kErrBadArgument;  // a selector that takes itself
  // The stored reference may point at a record since deleted or of another type, so the type is
  // checked before it is used as a selector. 0 with the set unchanged means that no node is taken.
  if (sel <= 0 || uint32_t(st->send("TSDT"_fc, sel)) != kSelectorType) return 0;
  return SelectorTakes(st, sel, tree, out, depth + 1);
}
int cslDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  uint32_t sel = 0;
  oneGetWord(self, ref, &sel);
  return Describe(self, ref, out, key, {intptr_t(sel)});
}

// '@CFS', kind 'CFSy': u32 entry, u32 n, n UTF-16 units padded to 4 bytes.
bool ParseFileSys(const std::vector<uint8_t>& b, CndFileSys* out) {
  if (b.size() < 8) return false;
  const uint32_t n = GetLE32(b.data() + 4);
  // The head here is 8 bytes, not 12, and no match data follows, hence NameBytes(n) - 4. For n =
  // 5, 10 bytes of text pad to 12 and the block is 20 bytes.
  if (n > (b.size() - 8) / 2 || NameBytes(n) - 4 != b.size()) return false;
  std::u16string s(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = char16_t(GetLE16(b.data() + 8 + 2 * i));
  *out = CndFileSys{GetLE32(b.data()), TString(std::move(s))};
  return true;
}
intptr_t cfsSetup(ModuleData*, ModuleData* owner) {
  return gCondFileSysClass->pass("Setu"_fc, owner, kFileSysKind, 0, kFileSysTexts);
}
// As with cipSize, the size of the C++ object; the stored length depends on the name.
int cfsSize(ModuleData*) { return int(sizeof(CndFileSys)); }
int cfsGetData(ModuleData* self, int32_t ref, CndFileSys* out) {
  if (!out) return 0;
  *out = CndFileSys{};
  return ParseFileSys(StoredData(self, ref), out) ? 1 : 0;
}
int cfsSetData(ModuleData* self, int32_t ref, const CndFileSys* in) {
  if (!in || in->name.Length() > 0xFFFF) return kErrBadArgument;
  const uint32_t n = uint32_t(in->name.Length());
  std::vector<uint8_t> b(NameBytes(n) - 4, 0);
  PutLE32(b.data(), in->entry);
  PutLE32(b.data() + 4, n);
  for (uint32_t i = 0; i < n; ++i) PutLE16(b.data() + 8 + 2 * i, in->name.Str()[i]);
  return StoreData(self, ref, b);
}
int cfsDescribe(ModuleData* self, int32_t ref, TString* out, intptr_t, uint32_t key) {
  CndFileSys f;
  cfsGetData(self, ref, &f);
  return Describe(self, ref, out, key, {intptr_t(f.entry), ToWord(&f.name)});
}
// Asks the entry's controller, through the provider tree, whether the tree is its.
int cfsTest(ModuleData* self, const uint8_t* data, TreeNodeInfo*, TreeNodeInfo*, ModuleData* tree) {
  if (!data || !tree) return 0;
  ModuleData* st = storeOf(self);
  auto* pro = FromWord<ModuleData*>(st->send("TSGM"_fc, "PRO1"_fc));
  const int32_t entry = int32_t(GetLE32(data));
  // Only an answer of exactly 1 counts as yes, so an error code from the provider does not pass
  // for a match. With no provider module or no positive entry it is not asked.
  return pro && entry > 0 && pro->send("PoMg"_fc, "FSCT"_fc, entry, tree) == 1 ? 1 : 0;
}
int cfsTaken(ModuleData* self, const uint8_t* data, ModuleData* tree, std::unordered_set<int32_t>*, int) {
  // The answer depends on the tree alone, so 1 takes every node, and 0 with the set untouched
  // takes none; no node has to be listed.
  return cfsTest(self, data, nullptr, nullptr, tree);
}

struct Entry {
  uint32_t sel;
  Handler h;
};
void Define(ClassData* cls, std::initializer_list<Entry> table) {
  for (const Entry& e : table) ModDefine(cls, e.sel, e.h);
}

void CondClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<cndSetup>}, {"Dspo"_fc, Hnd<cndDispose>}, {"ciCC"_fc, Hnd<cndCreate>}, {"ciGC"_fc, Hnd<cndGetCommon>},
               {"ciSC"_fc, Hnd<cndSetCommon>}, {"ciDS"_fc, Hnd<cndDataSize>}, {"ciCs"_fc, Hnd<cndCost>},
               {"ciTs"_fc, Hnd<cndTest>}, {"ciTN"_fc, Hnd<cndTypeName>}, {"ciPM"_fc, Hnd<cndDescribe>},
               {"ciOp"_fc, Hnd<cndReady>}, {"ciBF"_fc, Hnd<cndBlockFits>}});
  // Adds the handlers for condition lists to the same class, which is why CondData holds both a
  // kind's and a list's fields.
  CondListBuild(cls);
}
void CondDataClassBuild(ClassData* cls) {
  // "ciDS" is left to the subclasses; until one answers it, cndDataSize's 0 makes cinGetData
  // report no data.
  Define(cls, {{"Setu"_fc, Hnd<cinSetup>}, {"ciGD"_fc, Hnd<cinGetData>}, {"ciSD"_fc, Hnd<cinSetData>}});
}
void CondAttrClassBuild(ClassData* cls) {
  Define(cls, {{"ciDS"_fc, Hnd<oneSize>}, {"ciGD"_fc, Hnd<oneGetWord>}, {"ciSD"_fc, Hnd<oneSetWord>},
               {"ciTs"_fc, Hnd<ciaTest>}, {"ciPM"_fc, Hnd<ciaDescribe>}});
}
void CondDateClassBuild(ClassData* cls) {
  Define(cls, {{"ciDS"_fc, Hnd<cidSize>}, {"ciGD"_fc, Hnd<cidGetData>}, {"ciSD"_fc, Hnd<cidSetData>},
               {"cTDt"_fc, Hnd<cidTestDate>}, {"ciTs"_fc, Hnd<cidTest>}, {"ciPM"_fc, Hnd<cidDescribe>}});
}
// The handlers of the kinds whose data is a CndName.
void NameDataDefine(ClassData* cls) {
  // "ciTs" is not in this table: each class that uses it adds its own test, which picks the text
  // and then sends "cnmT".
  Define(cls, {{"ciDS"_fc, Hnd<cipSize>}, {"ciGD"_fc, Hnd<cipGetData>}, {"ciSD"_fc, Hnd<cipSetData>},
               {"cnmT"_fc, Hnd<cipMatch>}, {"ciPM"_fc, Hnd<cipDescribe>}});
}
void CondPathClassBuild(ClassData* cls) {
  NameDataDefine(cls);
  Define(cls, {{"ciCs"_fc, Hnd<cipCost>}, {"ciTs"_fc, Hnd<cipTest>}});
}
void CondNameClassBuild(ClassData* cls) {
  NameDataDefine(cls);
  Define(cls, {{"Setu"_fc, Hnd<cnmSetup>}, {"ciTs"_fc, Hnd<cnmTest>}});
  // Sent by the classes that are complete kinds; the bases '@CiA', '@CiD', '@CiP', '@CiS' and
  // '@CTN' do not send it.
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondSizeClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<cszSetup>}, {"ciDS"_fc, Hnd<cszSize>}, {"ciGD"_fc, Hnd<cszGetData>},
               {"ciSD"_fc, Hnd<cszSetData>}, {"ciTs"_fc, Hnd<cszTest>}, {"ciPM"_fc, Hnd<cszDescribe>}});
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondAttrListClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<catSetup>}, {"ciTs"_fc, Hnd<catTest>}});
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondTreeNameClassBuild(ClassData* cls) {
  NameDataDefine(cls);
  Define(cls, {{"ciTs"_fc, Hnd<ctnTest>}, {"ciCs"_fc, Hnd<ctnCost>}});
}
// A kind of '@CTN': its set-up names what it tests.
template <Handler Setup>
void TreeNameKindBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Setup);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondDateKindBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cdtSetup>);
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondSavedClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<csvSetup>}, {"ciDS"_fc, Hnd<csvSize>}, {"ciGD"_fc, Hnd<csvGetData>},
               {"ciSD"_fc, Hnd<csvSetData>}, {"ciTk"_fc, Hnd<csvTaken>}, {"ciTs"_fc, Hnd<takenTest>},
               {"ciPM"_fc, Hnd<csvDescribe>}});
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondSelectorClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<cslSetup>}, {"ciDS"_fc, Hnd<oneSize>}, {"ciGD"_fc, Hnd<oneGetWord>},
               {"ciSD"_fc, Hnd<oneSetWord>}, {"ciTk"_fc, Hnd<cslTaken>}, {"ciTs"_fc, Hnd<takenTest>},
               {"ciPM"_fc, Hnd<cslDescribe>}});
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondFileSysClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<cfsSetup>}, {"ciDS"_fc, Hnd<cfsSize>}, {"ciGD"_fc, Hnd<cfsGetData>},
               {"ciSD"_fc, Hnd<cfsSetData>}, {"ciTs"_fc, Hnd<cfsTest>}, {"ciTk"_fc, Hnd<cfsTaken>},
               {"ciPM"_fc, Hnd<cfsDescribe>}});
  cls->send("poAd"_fc, "@ALM"_fc);
}
void CondFolderClassBuild(ClassData* cls) {
  Define(cls, {{"Setu"_fc, Hnd<cisSetup>}, {"ciDS"_fc, Hnd<oneSize>}, {"ciGD"_fc, Hnd<oneGetWord>},
               {"ciSD"_fc, Hnd<oneSetWord>}, {"ciCs"_fc, Hnd<cisCost>}, {"ciTs"_fc, Hnd<cisTest>},
               {"ciPM"_fc, Hnd<cisDescribe>}});
}

// The boot procedure of one class: subclasses parent as Sig.
template <uint32_t Sig, int32_t Size, ClassBuildProc Build, ClassData** Out>
void Boot(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, Sig, 0, Size, Build, Out);
}

// MakeBoot takes the parent's signature and Boot the class's own, so these lines are the class
// tree. The size is that of the class's own slice; only '@Cnd', '@CiS' and '@CTN' have one. A
// class whose handlers call SliceOf must give its size here.
ModuleData* gCondBoot = MakeBoot("@DB "_fc, Boot<"@Cnd"_fc, sizeof(CondData), CondClassBuild, &gCondClass>);
ModuleData* gCondDataBoot = MakeBoot("@Cnd"_fc, Boot<"@Cin"_fc, 0, CondDataClassBuild, &gCondDataClass>);
ModuleData* gCondAttrBoot = MakeBoot("@Cin"_fc, Boot<"@CiA"_fc, 0, CondAttrClassBuild, &gCondAttrClass>);
ModuleData* gCondDateBoot = MakeBoot("@Cin"_fc, Boot<"@CiD"_fc, 0, CondDateClassBuild, &gCondDateClass>);
ModuleData* gCondPathBoot = MakeBoot("@Cin"_fc, Boot<"@CiP"_fc, 0, CondPathClassBuild, &gCondPathClass>);
ModuleData* gCondFolderBoot =
    MakeBoot("@Cin"_fc, Boot<"@CiS"_fc, sizeof(CondFolderData), CondFolderClassBuild, &gCondFolderClass>);
ModuleData* gCondNameBoot = MakeBoot("@Cin"_fc, Boot<"@CNm"_fc, 0, CondNameClassBuild, &gCondNameClass>);
ModuleData* gCondSizeBoot = MakeBoot("@Cin"_fc, Boot<"@CSz"_fc, 0, CondSizeClassBuild, &gCondSizeClass>);
ModuleData* gCondAttrListBoot =
    MakeBoot("@CiA"_fc, Boot<"@CAt"_fc, 0, CondAttrListClassBuild, &gCondAttrListClass>);
ModuleData* gCondTreeNameBoot =
    MakeBoot("@Cin"_fc, Boot<"@CTN"_fc, sizeof(CondTreeNameData), CondTreeNameClassBuild, &gCondTreeNameClass>);
// A null initialiser is a constant, set before any MakeBoot call runs, so it cannot wipe out a
// class pointer a boot has stored.
ClassData* gCondDateKindClass = nullptr;
ModuleData* gCondDateKindBoot = MakeBoot("@CiD"_fc, Boot<"@CDt"_fc, 0, CondDateKindBuild, &gCondDateKindClass>);
ModuleData* gCondSavedBoot = MakeBoot("@Cin"_fc, Boot<"@CSv"_fc, 0, CondSavedClassBuild, &gCondSavedClass>);
ModuleData* gCondSelectorBoot = MakeBoot("@Cin"_fc, Boot<"@CSl"_fc, 0, CondSelectorClassBuild, &gCondSelectorClass>);
ModuleData* gCondFileSysBoot = MakeBoot("@Cin"_fc, Boot<"@CFS"_fc, 0, CondFileSysClassBuild, &gCondFileSysClass>);
ClassData* gCondLoginClass = nullptr;
ClassData* gCondRemoteClass = nullptr;
ClassData* gCondVolumeClass = nullptr;
ModuleData* gCondLoginBoot = MakeBoot(
    "@CTN"_fc, Boot<"@CLN"_fc, 0, TreeNameKindBuild<Hnd<ctnSetup<kLoginKind, "Tgun"_fc, kLoginTexts>>>, &gCondLoginClass>);
ModuleData* gCondRemoteBoot = MakeBoot(
    "@CTN"_fc, Boot<"@CRm"_fc, 0, TreeNameKindBuild<Hnd<ctnSetup<kRemoteKind, "Tgre"_fc, kRemoteTexts>>>, &gCondRemoteClass>);
ModuleData* gCondVolumeBoot = MakeBoot("@CTN"_fc, Boot<"@CVN"_fc, 0,
                                                       TreeNameKindBuild<Hnd<ctnSetup<kVolumeKind, kTreeVolumeName, kVolumeTexts>>>,
                                                       &gCondVolumeClass>);
}  // namespace

bool CondDataFits(ModuleData* kind, const std::vector<uint8_t>& block) {
  CndName name;
  // Kinds with a text of free length are parsed, since their "ciDS" is the size of a C++ object.
  // Moved to the fixed-size list below, they would be measured against the wrong number.
  for (ClassData* named : {gCondPathClass, gCondNameClass, gCondTreeNameClass})
    if (IsKindOf(kind->cls, named)) return ParseName(block, &name);
  if (IsKindOf(kind->cls, gCondSavedClass)) return SavedFits(block);
  if (IsKindOf(kind->cls, gCondSelectorClass)) return block.size() == 4;
  CndFileSys fs;
  if (IsKindOf(kind->cls, gCondFileSysClass)) return ParseFileSys(block, &fs);
  // The subclasses '@CAt' and '@CDt' are covered through their bases. Here "ciDS" is the stored
  // size, so a block must have exactly that many bytes: 4 for a word, 16 for a date, 20 for a
  // size.
  for (ClassData* fixed : {gCondAttrClass, gCondDateClass, gCondFolderClass, gCondSizeClass})
    if (IsKindOf(kind->cls, fixed)) return block.size() == size_t(kind->send("ciDS"_fc));
  // A kind with none of these bases judges its own block; the handler in '@Cnd' takes any.
  return kind->send("ciBF"_fc, block.data(), block.size()) != 0;
}

bool CondTakesOnce(ModuleData* kind) {
  // The kinds that answer "ciTk": one call gives their nodes for a whole tree, where "ciTs" would
  // repeat that work for each node. A new kind with a "ciTk" handler belongs in this list.
  return IsKindOf(kind->cls, gCondSavedClass) || IsKindOf(kind->cls, gCondSelectorClass) ||
         IsKindOf(kind->cls, gCondFileSysClass);
}

CondScope CondScopeOf(ModuleData* kind, const CndCommon& common) {
  // Only the kinds listed here heed the flag word. '@CDt' stands in the table and not '@CiD', so
  // other date kinds get the fixed answer at the end.
  const struct {
    ClassData* cls;
    uint32_t flags;  // the editors' default for a flag word of 0
  } flagged[] = {{gCondNameClass, kCndNameFlags}, {gCondSizeClass, kCndFiles | kCndContents},
                 {gCondAttrListClass, kCndFiles | kCndContents}, {gCondSavedClass, kCndNameFlags},
                 {gCondDateKindClass, kCndFiles | kCndContents}};
  for (const auto& k : flagged) {
    if (!IsKindOf(kind->cls, k.cls)) continue;
    // A flag word of 0 means none was chosen and takes the default. For a size condition that is
    // kCndFiles with kCndContents: files are tested, but the second answer is false, as it needs
    // kCndFolders and kCndContents together.
    const uint32_t f = common.flags ? common.flags : k.flags;
    return CondScope{(f & kCndFiles) != 0, (f & (kCndFolders | kCndContents)) == (kCndFolders | kCndContents)};
  }
  // Path and special-folder kinds get true for both answers. The rest, such as the tree-name
  // kinds, get files only.
  const bool above = IsKindOf(kind->cls, gCondPathClass) || IsKindOf(kind->cls, gCondFolderClass);
  return CondScope{true, above};
}
