// '@Scr' execution events: kept in the store as items of the scripts module, the
// latest relevant one per script, storage set and volume, with the last event of
// all; storage sets that are renewed or truncated take their events along.
#include "foreman/scrint.h"
#include "spine/kernel.h"

namespace {

// scrAddEvent writes these values beside the raw block, so filters can test script, set and volume
// without importing it. scrFetchEvent lays them over the imported block, which makes the keyed
// value the one that counts when the two differ.
constexpr uint32_t kEvDate = "ExBD"_fc;
constexpr uint32_t kEvDuration = "ExBU"_fc;
constexpr uint32_t kEvIdle = "ExIT"_fc;
constexpr uint32_t kEvStart = "ExTi"_fc;
constexpr uint32_t kEvScript = "ExSc"_fc;
constexpr uint32_t kEvSet = "ExAr"_fc;
constexpr uint32_t kEvVolume = "ExVo"_fc;
constexpr uint32_t kClientAbility = 0x200;

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }
ModuleData* storeOf(ModuleData* self) { return sd(self)->store; }

int32_t eventCount(ModuleData* self) {
  const intptr_t n = storeOf(self)->send("TSLC"_fc, sd(self)->module, kScrEvents);
  return n > 0 ? int32_t(n) : 0;
}

int32_t eventAt(ModuleData* self, int32_t i) {
  return int32_t(storeOf(self)->send("TSLE"_fc, sd(self)->module, kScrEvents, i));
}

// A failed read gives 0, the same as no value. As a filter of 0 matches anything, an item without
// the value still passes an open filter but no filter that names a record.
int32_t valueOf(ModuleData* self, int32_t item, uint32_t key) {
  int v = 0;
  return storeOf(self)->send("TSVG"_fc, item, key, &v) == 0 ? v : 0;
}

intptr_t scrFetchEvent(ModuleData* self, int32_t item, ScriptEvent* ev) {
  ModuleData* st = storeOf(self);
  uint8_t block[ScriptEvent::kStoreSize] = {};
  // A record with less data than a full block is not read at all; the zeroed buffer is imported in
  // its place and the keyed values below fill in what they can.
  if (st->send("TSSD"_fc, item) >= ScriptEvent::kStoreSize) st->send("TSRD"_fc, item, block, ScriptEvent::kStoreSize);
  ev->Import(block, ScriptEvent::kStoreSize);
  st->send("TDtG"_fc, item, kEvDate, &ev->begin);
  st->send("TInG"_fc, item, kEvDuration, &ev->duration);
  st->send("TInG"_fc, item, kEvIdle, &ev->idleTime);
  st->send("TDtG"_fc, item, kEvStart, &ev->executionStart);
  // These three must follow Import: scrXRenew changes only the keyed set, so the block can still
  // hold the number from before the renewal.
  ev->script = valueOf(self, item, kEvScript);
  ev->storageSet = valueOf(self, item, kEvSet);
  ev->volume = valueOf(self, item, kEvVolume);
  return 0;
}

bool matches(int32_t filter, int32_t value) { return filter == 0 || filter == value; }

// Finds match number n, counted from 0, and keeps a cursor so that asking for 0, 1, 2 in turn
// scans the list once. With matches at positions 2, 5 and 9, n = 0 returns position 2 and saves 3,
// and n = 1 then resumes at 3 and finds 5. A jump in n or a changed filter counts again from the
// head. Without filters n is itself the position.
intptr_t scrEnumEvent(ModuleData* self, int32_t n, int32_t s, int32_t a, int32_t v, ScriptEvent* ev) {
  ScrData* d = sd(self);
  const int32_t previous = d->eventCursorIndex;
  d->eventCursorIndex = n;
  int32_t pos = 0, remaining = n;
  if (s == 0 && a == 0 && v == 0) {
    pos = n;
    remaining = 0;
  } else if (n == previous + 1 && s == d->eventCursorScript && a == d->eventCursorSet && v == d->eventCursorVolume) {
    pos = d->eventCursorPos;
    remaining = 0;
  }
  d->eventCursorScript = s;
  d->eventCursorSet = a;
  d->eventCursorVolume = v;
  for (const int32_t count = eventCount(self); pos >= 0 && pos < count; ++pos) {
    const int32_t item = eventAt(self, pos);
    if (!matches(v, valueOf(self, item, kEvVolume)) || !matches(s, valueOf(self, item, kEvScript)) ||
        !matches(a, valueOf(self, item, kEvSet)))
      continue;
    // Reached only for matches, so this counts down the matches still to be passed over, not the
    // list entries.
    if (remaining-- > 0) continue;
    d->eventCursorPos = pos + 1;
    if (ev) scrFetchEvent(self, item, ev);
    return item;
  }
  if (ev) ev->Reset();
  // Index -1 with position 0 makes a following request for n = 0 look like the next in sequence,
  // and it starts at the head.
  d->eventCursorIndex = -1;
  d->eventCursorPos = 0;
  return 0;
}

void scrDelEvent(ModuleData* self, int32_t item) {
  // Sent while the item still exists, so that receivers can read it.
  TransBlock(ToWord(self), "SXed"_fc, item);
  storeOf(self)->send("TSLD"_fc, sd(self)->module, kScrEvents, item);
}

// Removes the events of the filters that the new event replaces.
void dropReplaced(ModuleData* self, const ScriptEvent& ev, int32_t volume, int32_t client) {
  ScriptEvent old;
  // After a delete the same index is asked for again, because the next match has moved into its
  // place. Repeating the index also makes scrEnumEvent recount instead of resuming at the position
  // it saved before the delete.
  for (int32_t i = 0;;) {
    const int32_t item = int32_t(self->send("SEEv"_fc, i, ev.script, ev.storageSet, volume, &old));
    if (!item) return;
    if (ev.Replaces(old, client))
      self->send("SDEv"_fc, item);
    else
      ++i;
  }
}

// The nearest client station above the volume in the provider tree, or 0.
int32_t clientAbove(ModuleData* self, int32_t volume) {
  ModuleData* pro = sd(self)->provider;
  if (!pro || !volume) return 0;
  // The climb begins at the parent, so the volume itself is not returned even if it has the
  // ability.
  for (int32_t p = int32_t(pro->send("PoGP"_fc, volume)); p > 0; p = int32_t(pro->send("PoGP"_fc, p))) {
    if (uint32_t(pro->send("PGAb"_fc, p)) & kClientAbility) return p;
  }
  return 0;
}

intptr_t scrAddEvent(ModuleData* self, const ScriptEvent* given) {
  ModuleData* st = storeOf(self);
  ScriptEvent ev = *given;
  int parent = 0;
  // An event of a backup script made for a server script is filed under that server script. This
  // must come before dropReplaced, which looks for older events by ev.script.
  if (st->send("TSHG"_fc, ev.script, kScrParent, &parent) == 0 && parent > 0) ev.script = parent;
  const int32_t item = int32_t(st->send("TSDN"_fc, kScrEventType, ScriptEvent::kStoreSize, sd(self)->module));
  // Leaving here, before anything is removed, keeps the older events when no new record can be
  // made.
  if (item <= 0) return item;
  uint8_t block[ScriptEvent::kStoreSize] = {};
  st->send("TSRD"_fc, item, block, ScriptEvent::kStoreSize);
  ev.Export(block, ScriptEvent::kStoreSize);
  st->send("TSWD"_fc, item, block, ScriptEvent::kStoreSize);
  st->send("TDtS"_fc, item, kEvDate, &ev.begin);
  st->send("TInS"_fc, item, kEvDuration, &ev.duration);
  st->send("TInS"_fc, item, kEvIdle, &ev.idleTime);
  st->send("TDtS"_fc, item, kEvStart, &ev.executionStart);
  st->send("TSVS"_fc, item, kEvScript, ev.script);
  st->send("TSVS"_fc, item, kEvSet, ev.storageSet);
  st->send("TSVS"_fc, item, kEvVolume, ev.volume);
  // The new item joins the list only after this, so it cannot be found and compared with itself.
  dropReplaced(self, ev, ev.volume, 0);
  // A run with result 0 is also weighed against the events filed under the client station itself;
  // the station serves both as the volume filter and as the client given to Replaces.
  if (ev.result == 0) {
    if (const int32_t client = clientAbove(self, ev.volume)) dropReplaced(self, ev, client, client);
  }
  st->send("TSLA"_fc, sd(self)->module, kScrEvents, item);
  if (ev.BecomesLast()) {
    st->send("TSHS"_fc, sd(self)->module, kScrLastEvent, item);
    TransBlock("PrHk"_fc, "PoXS"_fc);
  }
  return item;
}

intptr_t scrLastEvent(ModuleData* self, ScriptEvent* out, TString* text) {
  int item = 0;
  if (storeOf(self)->send("TSHG"_fc, sd(self)->module, kScrLastEvent, &item) != 0 || item <= 0) {
    if (out) out->Reset();
    return 0;
  }
  ScriptEvent ev;
  scrFetchEvent(self, item, &ev);
  if (out) *out = ev;
  if (text) {
    TString name;
    if (ModuleData* pro = sd(self)->provider) pro->send("PGNm"_fc, ev.script, &name, 0x40003);
    // These are text keys here, not selectors. The result outranks the error count: a nonzero
    // result gives 'SFEv' whatever the count, result 0 with 3 errors gives 'SEEv', and 0 with none
    // gives 'SOEv'.
    const uint32_t key = ev.result != 0 ? "SFEv"_fc : ev.errorCount != 0 ? "SEEv"_fc : "SOEv"_fc;
    const intptr_t words[kMsgWords] = {ToWord(&name), intptr_t(ev.begin.ToFileTime())};
    text->SPrintf(LoadKString(kScriptTextGroup, key), words);
  }
  return item;
}

// The flag is set on a match but not cleared otherwise, so the caller has to initialize it.
intptr_t scrVolKeep(ModuleData* self, intptr_t, int32_t volume, int* flag) {
  for (int32_t i = 0, n = eventCount(self); i < n; ++i) {
    const int32_t item = eventAt(self, i);
    if (valueOf(self, item, kEvVolume) == volume) {
      if (flag) *flag = 1;
      return item;
    }
  }
  return 0;
}

intptr_t scrXRenew(ModuleData* self, int32_t oldSet, int32_t newSet) {
  // One reading of the count is enough, since only values change and no item leaves the list.
  for (int32_t i = 0, n = eventCount(self); i < n; ++i) {
    const int32_t item = eventAt(self, i);
    if (valueOf(self, item, kEvSet) == oldSet) storeOf(self)->send("TSVS"_fc, item, kEvSet, newSet);
  }
  return 0;
}

void scrXTruncated(ModuleData* self, int32_t set, intptr_t flag) {
  if (flag != 0) return;
  // The count is read anew on each pass because 'SDEv' shortens the list; the index moves on only
  // past an item that stays.
  for (int32_t i = 0; i < eventCount(self);) {
    const int32_t item = eventAt(self, i);
    if (valueOf(self, item, kEvSet) == set)
      self->send("SDEv"_fc, item);
    else
      ++i;
  }
}

}  // namespace

void ScrDefineEvents(ClassData* cls) {
  ModDefine(cls, "SFEv"_fc, Hnd<scrFetchEvent>);
  ModDefine(cls, "SEEv"_fc, Hnd<scrEnumEvent>);
  ModDefine(cls, "SAEv"_fc, Hnd<scrAddEvent>);
  ModDefine(cls, "SDEv"_fc, Hnd<scrDelEvent>);
  ModDefine(cls, "SLEv"_fc, Hnd<scrLastEvent>);
  ModDefine(cls, "AxRe"_fc, Hnd<scrXRenew>);
  ModDefine(cls, "AxTr"_fc, Hnd<scrXTruncated>);
  ModDefine(cls, "VxKp"_fc, Hnd<scrVolKeep>);
}
