// File-match lists of the PC trees: the library's hash list (outside/tree/HASHLIST.md)
// with the PC times in the key and in the pair test.
#include "footing/footing.h"
#include "spine/words.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr uint32_t kModeMask = 0xFF;
constexpr uint64_t kSecond = 10'000'000;  // file-time units per second

PcNodeTimes TimesOf(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return p ? PcTimesOfRecord(p, size_t(t.Space().LmSize(ref < 0 ? -ref : ref))) : PcNodeTimes{};
}
uint64_t WholeSeconds(uint64_t time) { return time / kSecond * kSecond; }

// The key words the PC trees add: the last-write time (words 6 and 7) in the modes of
// size and time, the creation time in whole seconds (words 1 and 2) in mode 5.
void PcKeyWords(TreeNodes& t, int32_t ref, const uint8_t*, uint32_t mode, uint8_t key[32]) {
  switch (mode) {
    case 1: case 2: case 10: case 11: case 12: case 13:
      PutLE64(key + 24, TimesOf(t, ref).lastWrite);
      return;
    case 5:
      PutLE64(key + 4, WholeSeconds(TimesOf(t, ref).creation));
      return;
    default:
      return;
  }
}

// 'Thsv' (mask, value, out list, type): the library's list with the PC key words.
int tfatHSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t type) {
  return TreeHashSave(self, mask, value, out, type, PcKeyWords);
}

// Whether two files' creation times contradict each other: both known, different in
// whole seconds, and each no later than its last write (a copied file gets a creation
// time after its last write, which is not trusted).
bool CreationConflict(const PcNodeTimes& a, const PcNodeTimes& b) {
  const uint64_t ca = WholeSeconds(a.creation), cb = WholeSeconds(b.creation);
  return ca != 0 && cb != 0 && ca != cb && ca <= a.lastWrite && cb <= b.lastWrite;
}
std::u16string Text(ModuleData* tree, uint32_t sel, int32_t ref = 0) {
  TString out;
  if (sel == "Tmph"_fc)
    tree->send(sel, ref, &out, 6);
  else
    tree->send(sel, &out);
  return out.Str();
}

// 'TnHf' (file, other tree, its file, type, record, record): whether the pair agrees in
// its times under the mode (names and sizes are the caller's); 1 or 0. Mode 2 sent
// alone also asks for equal owner texts and paths; mode 12 (from 'Thld') for equal
// creation times; 5 for equal creation times alone. Other modes are a fault: 0.
int tfatNodeHashFile(ModuleData* self, int32_t a, ModuleData* other, int32_t b, uint32_t type) {
  TreeNodes* o = TreeOf(other);
  if (!o) return 0;
  const PcNodeTimes x = TimesOf(*TreeOf(self), a), y = TimesOf(*o, b);
  switch (type & kModeMask) {
    case 1: case 2: case 12:
      if (CreationConflict(x, y) || x.lastWrite != y.lastWrite) return 0;
      if ((type & kModeMask) == 12) return WholeSeconds(x.creation) == WholeSeconds(y.creation);
      if (type == 2)
        return Text(self, "Tgre"_fc) == Text(other, "Tgre"_fc) && Text(self, "Tmph"_fc, a) == Text(other, "Tmph"_fc, b);
      return 1;
    case 3: case 4: case 8:
      if (CreationConflict(x, y)) return 0;
      if (type == 8) return 1;
      return type == 3 ? x.lastWrite < y.lastWrite : x.lastWrite > y.lastWrite;
    case 5:
      return WholeSeconds(x.creation) == WholeSeconds(y.creation);
    case 6:
      return 1;
    default:
      DEBUG_FAIL();
      return 0;
  }
}
}  // namespace

void VFatTreeHashDefine(ClassData* cls) {
  ModDefine(cls, "Thsv"_fc, Hnd<tfatHSave>);
  ModDefine(cls, "TnHf"_fc, Hnd<tfatNodeHashFile>);
}
