// The hex view: a block of bytes as lines of 16, selectable, printable and copyable.
#include "facade/hexedit.h"

#include <algorithm>
#include <new>

#include "facade/menu.h"
#include "facade/tclipbrd.h"

// Shows a copied block of bytes as numbered lines and serves as its own data source. The line
// numbers handed out by hxBegin are the refs that come back to the naming and copying handlers,
// where lineBytes turns them into a place in the block. The text of a line is made anew on each
// request from the bytes and the optional substitution table, so nothing but those two is kept.
// Setting a block ends in 'RbCt', sent to the view itself.
ClassData* gHxEditClass = nullptr;

#define HEX_FAIL() ::Debug("facade/hexedit", __LINE__)

HexSubstTable* HexBuildSubstTable(const void* bytes, size_t size) {
  if (!bytes || size < 8) {
    HEX_FAIL();
    return nullptr;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  const uint32_t count = GetLE32(p);
  // Whole pairs that fit after the 8-byte head. A 20-byte block holds 3: with count 5 it is
  // reported and 3 are kept, with count 2 it is reported as well and 2 are kept.
  const size_t inside = (size - 8) / 4;
  if (size != 8 + 4 * size_t(count)) HEX_FAIL();
  const size_t n = std::min<size_t>(count, inside);
  auto* t = new (std::nothrow) HexSubstTable();
  if (!t) return nullptr;
  // A count of 0 still gives a table, with null pairs; HexSubstitute leaves at once on it.
  if (n) {
    t->pairs = new (std::nothrow) HexSubst[n];
    if (!t->pairs) {
      delete t;
      return nullptr;
    }
  }
  t->count = int32_t(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* q = p + 8 + 4 * i;
    t->pairs[i].from = GetLE16(q);
    t->pairs[i].to = GetLE16(q + 2);
  }
  return t;
}

void HexFreeSubstTable(HexSubstTable* table) {
  if (!table) return;
  delete[] table->pairs;
  delete table;
}

void HexSubstitute(const HexSubstTable* table, TString* text) {
  if (!table || !text || table->count == 0) return;
  std::u16string s = text->Str();
  // There is no stop at the first match, so pairs chain: with a to b followed by b to c, an a ends
  // as c. In the opposite order it ends as b.
  for (char16_t& c : s)
    for (int32_t i = 0; i < table->count; ++i)
      if (c == table->pairs[i].from) c = table->pairs[i].to;
  *text = TString(std::move(s));
}

namespace {

using Obj = ModuleData;

HxEditData* D(Obj* o) { return SliceOf<HxEditData>(o, gHxEditClass); }

constexpr uint32_t kHexFeatures = 0xC40800;

void loadSubstTable(Obj* self) {
  TMemory m;
  if (RMGetRawResource(&m, kHexResources, kHexSubstType) != 0) return;  // none: shown as they are
  D(self)->subTable = HexBuildSubstTable(m.MemPtr(), m.GetSize());
}

intptr_t hxSetup(Obj* self, Obj* parent, const TMemory* block) {
  new (D(self)) HxEditData();
  SliceState(self, gHxEditClass) |= kSliceSetUp;
  // The view passes itself as its own source, so its handlers may be called from inside this
  // setup; the slice must be constructed before it.
  const intptr_t res = gHxEditClass->pass("Setu"_fc, parent, self, self, kHexFeatures);
  self->send("RbSM"_fc, kHexResources, 0);
  self->send("HSFl"_fc, 0, 4, 0);
  self->send("HSFl"_fc, 1, 4, 0);
  self->send("HxSt"_fc, block);
  // The 'RbCt' sent by 'HxSt' comes before this, with subTable still null; HexSubstitute then
  // leaves the text alone.
  loadSubstTable(self);
  return res;
}

intptr_t hxDispose(Obj* self) {
  int32_t& state = SliceState(self, gHxEditClass);
  // Frees and destroys once only: not before setup, and not again after the slice is torn down.
  if ((state & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    HxEditData* d = D(self);
    HexFreeSubstTable(d->subTable);
    d->~HxEditData();
    state |= kSliceTornDown;
  }
  return gHxEditClass->pass("Dspo"_fc);
}

intptr_t hxPreDispose(Obj* self) {
  HxEditData* d = D(self);
  HexFreeSubstTable(d->subTable);
  // Must be null again, because hxDispose frees the table too and would otherwise free it twice.
  d->subTable = nullptr;
  return gHxEditClass->pass("PDsP"_fc);
}

intptr_t hxSetBlock(Obj* self, const TMemory* block) {
  TMemory& bytes = D(self)->bytes;
  const size_t n = block ? block->GetSize() : 0;
  // The bytes are copied, so the caller keeps its own block. A null or empty block, or a failed
  // allocation, leaves the view empty; only the failure is reported.
  if (n && bytes.SetSize(n)) {
    BlockMove(block->MemPtr(), bytes.MemPtr(), n);
  } else {
    if (n) HEX_FAIL();
    bytes.SetSize(0);
  }
  return self->send("RbCt"_fc, 0);
}

intptr_t hxActivate(Obj* self, int32_t active) {
  const intptr_t res = gHxEditClass->pass("IVat"_fc, active);
  // The view is the target of 'Copy' only while it is active and has bytes to give.
  MenuEnable("Copy"_fc, active && D(self)->bytes.GetSize() ? self : nullptr);
  return res;
}

intptr_t hxMessage(Obj*, Obj*, TString* text, TRect*) {
  if (text) text->Clear();
  return 1;
}

// The bytes of line ref (from 1): their start and count (0 outside the block).
size_t lineBytes(Obj* self, uint32_t ref, const uint8_t** p) {
  const TMemory& bytes = D(self)->bytes;
  *p = nullptr;
  // Tested first, since ref is unsigned and ref - 1 would wrap round.
  if (ref == 0) return 0;
  // Ref 3 starts at byte 32; in a block of 40 bytes that line has 8.
  const size_t at = size_t(ref - 1) * 16;
  if (at >= bytes.GetSize()) return 0;
  *p = static_cast<const uint8_t*>(bytes.MemPtr()) + at;
  return std::min<size_t>(16, bytes.GetSize() - at);
}

intptr_t hxCopy(Obj* self) {
  RNList refs;
  // With no lines listed the clipboard is left untouched.
  if (self->send("RbGL"_fc, &refs, 0, 1, 1, 1) <= 0) return 0;
  TMemory out;
  size_t used = 0;
  for (int32_t i = 0; i < refs.Count(); ++i) {
    const uint8_t* p;
    const size_t n = lineBytes(self, uint32_t(refs.Enum(i)), &p);
    if (!n) continue;
    if (!out.SetSize(used + n)) return kErrNoMemory;
    BlockMove(p, static_cast<uint8_t*>(out.MemPtr()) + used, n);
    used += n;
  }
  // One byte more than was gathered: two full lines make a record of 33 bytes.
  if (!out.SetSize(used + 1)) return kErrNoMemory;
  TClipboard clip;
  int r = clip.Open(1);
  if (r == 0) {
    r = clip.Put(out, 1);
    // Closed even when Put failed; the error from Put is the one returned, and that of Close
    // counts only if Put went well.
    const int closed = clip.Close();
    if (r == 0) r = closed;
  }
  return r;
}

intptr_t hxBegin(Obj* self, uint32_t, RNList* list) {
  if (!list) return 0;
  list->SetSize(0);
  // Rounds up: 0 bytes give 0 lines, 16 give 1, 33 give 3. A failed Add ends the list early, and
  // the count returned is that of the lines listed.
  const size_t lines = (D(self)->bytes.GetSize() + 15) / 16;
  for (size_t n = 1; n <= lines; ++n)
    if (list->Add(int32_t(n))) return list->Count();
  return list->Count();
}

intptr_t hxEnum(Obj* self, int32_t index, RebItem* item, uint32_t parent, RNList* list) {
  return self->send("RpIF"_fc, item, uint32_t(list->Enum(index)), parent, 0);
}

intptr_t hxInitItem(Obj* self, RebItem* item, uint32_t ref, uint32_t parent, uint32_t flags) {
  return gHxEditClass->pass("RpIF"_fc, item, ref, parent, flags, D(self));
}

void hxLineText(Obj* self, uint32_t ref, TString* out) {
  if (!out) return;
  const uint8_t* p;
  const size_t n = lineBytes(self, ref, &p);
  // The line is split into halves of up to 8: 11 bytes give 8 and 3, and the padding counts in w
  // are then 0 and 5.
  const intptr_t first = intptr_t(std::min<size_t>(8, n));
  const intptr_t second = intptr_t(std::min<size_t>(8, n - size_t(first)));
  TString chars;
  for (intptr_t i = 0; i < first + second; ++i) chars.AppendAnsi(reinterpret_cast<const char*>(p + i), 1);
  // Only the character column is substituted; the halves are formatted from the raw bytes.
  HexSubstitute(D(self)->subTable, &chars);
  TString empty;
  const intptr_t w[10] = {first,  ToWord(p),          8 - first, ToWord(&empty), second,
                          ToWord(p ? p + first : p), 8 - second, ToWord(&empty), ToWord(&chars)};
  out->SPrintf(TString(kHexResources, "FmtS"_fc), w, 10);
}

intptr_t hxName(Obj* self, uint32_t ref, TString* out) {
  hxLineText(self, ref, out);
  return 1;
}

void HxEditClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<hxSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<hxDispose>);
  ModDefine(c, "HxSt"_fc, Hnd<hxSetBlock>);
  ModDefine(c, "PDsP"_fc, Hnd<hxPreDispose>);
  ModDefine(c, "IVat"_fc, Hnd<hxActivate>);
  ModDefine(c, "Bmhk"_fc, Hnd<hxMessage>);
  ModDefine(c, "Copy"_fc, Hnd<hxCopy>);
  ModDefine(c, "RcBE"_fc, Hnd<hxBegin>);
  ModDefine(c, "RcEn"_fc, Hnd<hxEnum>);
  ModDefine(c, "RpIF"_fc, Hnd<hxInitItem>);
  ModDefine(c, "RcGN"_fc, Hnd<hxName>);
  ModDefine(c, "RcMN"_fc, Hnd<hxName>);
}

void HxEditBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Hex"_fc, 1, sizeof(HxEditData), HxEditClassBuild, &gHxEditClass);
}

Obj* gHxEditBoot = MakeBoot("@RED"_fc, HxEditBootProc);

}  // namespace

HxEditData* HxEditDataOf(ModuleData* view) { return D(view); }
